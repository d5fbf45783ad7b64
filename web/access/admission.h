#pragma once
// Which clients are admitted now: the white list as its live setting stands.
//
// The setting text is asked again wherever a client is judged, so a change
// holds at once however it was made: at every accepted connection, when a
// head is complete, before each piece of a reply (sendGateFor), and at each
// frame and idle slice of a WebSocket. A text that changed is parsed again;
// its malformed items and an item cut at the list's length limit are logged
// (they admit nobody).
//
// Thread use: any thread (the listener and every worker); the setting
// provider must return a consistent copy from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/access/client_whitelist.h"

namespace web::access {

class ClientAdmission {
public:
    using SettingText = std::function<std::string()>;
    using LogLine = std::function<void(int level, std::string_view text)>;

    ClientAdmission(SettingText settingText, LogLine log);

    // Reads the setting again; parses and reports it when its text changed.
    void refresh();
    // Whether `peer` (IPv4, host order) is admitted by the list as last read.
    bool admits(uint32_t peer) const;
    // refresh(), then admits(): the judgement of a client about to be served.
    bool admitsNow(uint32_t peer);
    // The gate a reply's connection asks before each piece it sends: a
    // client taken off the list loses the rest of a long reply at once.
    std::function<bool()> sendGateFor(uint32_t peer);

private:
    SettingText settingText_;
    LogLine log_;
    WhitelistGuard list_;
};

} // namespace web::access

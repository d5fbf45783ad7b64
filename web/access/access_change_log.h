#pragma once
// Every change of an access setting made through the web is logged with the
// address of the client that made it; a secret's value never.
//
// Thread use: the caller's (a worker holding the model mutex).
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "catalogue/parameter_ids.h"

class Param;

namespace web::access {

// The settings that decide who reaches the program and its stream.
struct AccessSetting {
    int32_t id;
    const char* name; // as the log line names it
    bool secret; // its value is never logged
};
inline constexpr std::array<AccessSetting, 5> kAccessSettings{{
    {catalogue::PARAM_WebServer_Whitelist, "the white list", false},
    {catalogue::PARAM_WebserverEnable, "the web interface switch", false},
    {catalogue::PARAM_WebserverPort, "the web port", false},
    {catalogue::PARAM_QMUX_Key, "the stream key", true},
    {catalogue::PARAM_QMUX_PasswordProtectStream, "stream protection", false},
}};

class AccessChangeLog {
public:
    using ParameterLookup = std::function<Param*(int id)>;
    using LogLine = std::function<void(std::string_view line)>;
    using Values = std::array<std::string, kAccessSettings.size()>;

    // `log` empty: nothing is written.
    AccessChangeLog(ParameterLookup lookup, LogLine log);

    // The settings' values now, taken before a set is applied.
    Values valuesNow() const;
    // Logs each setting that differs from `before` with the client `peer`
    // (IPv4, host order), then wipes the copies (one is the stream key).
    void logChangesSince(Values& before, uint32_t peer) const;

private:
    ParameterLookup lookup_;
    LogLine log_;
};

} // namespace web::access

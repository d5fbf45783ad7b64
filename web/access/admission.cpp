/*
 * Judges clients by a parsed list kept in step with the setting text. admitsNow() and the gates
 * from sendGateFor() refresh the list before judging; admits() takes it as it stands.
 */
#include "web/access/admission.h"

#include <vector>

#include <fmt/format.h>

#include "logging/logger.h"

namespace web::access {

ClientAdmission::ClientAdmission(SettingText settingText, LogLine log)
    : settingText_(std::move(settingText)), log_(std::move(log))
{
}

void ClientAdmission::refresh()
{
    std::vector<std::string> rejected;
    std::string cut;
    const std::string text = settingText_ ? settingText_() : std::string();
    // The refresh runs before log_ is tested, so the list stays current without a log. An
    // unchanged text returns here, so a bad item is not reported again for each client.
    if (!list_.refreshFrom(text, &rejected, &cut) || !log_)
        return;
    if (!cut.empty())
        log_(QuillLogger::kWarning, fmt::format("Web server white list: the last item \"{}\" may be cut at the "
                                                "list's 1,024 characters and admits nobody", cut));
    for (const auto& item : rejected) {
        log_(QuillLogger::kWarning, fmt::format("Web server white list: \"{}\" is not an address or subnet and "
                                                "admits nobody", item.substr(0, 64)));
    }
}

bool ClientAdmission::admits(uint32_t peer) const { return list_.admits(peer); }

bool ClientAdmission::admitsNow(uint32_t peer)
{
    refresh();
    return list_.admits(peer);
}

std::function<bool()> ClientAdmission::sendGateFor(uint32_t peer)
{
    // Holds a bare `this`: the gate must not outlive this object.
    return [this, peer] { return admitsNow(peer); };
}

} // namespace web::access

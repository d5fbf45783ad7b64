/*
 * Compares two snapshots of the access settings' texts, one from valuesNow() before a set and one
 * taken inside logChangesSince() after it, and logs the differences. Both follow the order of
 * kAccessSettings, so an index means the same setting in each.
 */
#include "web/access/access_change_log.h"

#include <sodium.h>

#include "params/param.h"
#include "web/access/client_whitelist.h"

namespace web::access {

AccessChangeLog::AccessChangeLog(ParameterLookup lookup, LogLine log)
    : lookup_(std::move(lookup)), log_(std::move(log))
{
}

AccessChangeLog::Values AccessChangeLog::valuesNow() const
{
    Values values;
    for (std::size_t i = 0; i < kAccessSettings.size(); ++i) {
        Param* param = lookup_(kAccessSettings[i].id);
        const char* text = param != nullptr ? param->valueText(0) : nullptr;
        values[i] = text != nullptr ? text : "";
    }
    return values;
}

void AccessChangeLog::logChangesSince(Values& before, uint32_t peer) const
{
    Values after = valuesNow();
    for (std::size_t i = 0; i < kAccessSettings.size(); ++i) {
        // Skips instead of returning when there is no log, so the wipe below still runs.
        if (before[i] == after[i] || !log_)
            continue;
        const AccessSetting& setting = kAccessSettings[i];
        std::string line = "Web: " + formatIpv4(peer) + " changed " + setting.name;
        if (!setting.secret)
            line += " from \"" + before[i].substr(0, 200) + "\" to \"" + after[i].substr(0, 200) + "\"";
        log_(line);
    }
    for (std::size_t i = 0; i < kAccessSettings.size(); ++i) {
        // Zeroes the bytes but keeps the length, so `before` cannot serve a second comparison.
        sodium_memzero(before[i].data(), before[i].size());
        sodium_memzero(after[i].data(), after[i].size());
    }
}

} // namespace web::access

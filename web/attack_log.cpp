/*
 * Counts unwanted connections per address in a small fixed table and turns the counts into one log
 * line. note() fills the table; takeReport() holds the line back until the interval has passed,
 * then leaves the work to takeFinalReport(), which clears the table and restarts the interval only
 * when it returns a line.
 */
#include "web/attack_log.h"

#include <fmt/format.h>

#include "web/access/client_whitelist.h"

namespace web {

// Dating the last report one interval back lets the first line go out without a wait.
AttackLog::AttackLog(std::chrono::milliseconds interval)
    : interval_(interval), lastReport_(std::chrono::steady_clock::now() - interval)
{
    counts_.reserve(kMaxAddresses);
}

void AttackLog::note(uint32_t address, Kind kind)
{
    Counts* entry = nullptr;
    for (auto& counts : counts_) {
        if (counts.address == address)
            entry = &counts;
    }
    if (entry == nullptr) {
        // With the table full, a new address is only counted in the common total, whatever the
        // kind.
        if (counts_.size() >= kMaxAddresses) {
            ++otherAddresses_;
            return;
        }
        entry = &counts_.emplace_back();
        entry->address = address;
    }
    switch (kind) {
    case Refused: ++entry->refused; break;
    case OverLimit: ++entry->overLimit; break;
    case Silent: ++entry->silent; break;
    }
}

std::string AttackLog::takeReport(std::chrono::steady_clock::time_point now)
{
    if (now - lastReport_ < interval_)
        return {};
    return takeFinalReport(now);
}

std::string AttackLog::takeFinalReport(std::chrono::steady_clock::time_point now)
{
    std::string parts;
    for (const auto& counts : counts_) {
        const std::string address = access::formatIpv4(counts.address);
        auto add = [&](int count, const char* what) {
            if (count == 0)
                return;
            parts += parts.empty() ? "" : "; ";
            parts += fmt::format("{} {} {} from {}", count, count == 1 ? "connection" : "connections", what, address);
        };
        add(counts.refused, "refused (not in the white list)");
        add(counts.overLimit, "dropped (too many at once)");
        if (counts.silent >= kSilentWorthReporting)
            add(counts.silent, "closed without a request");
    }
    if (otherAddresses_ > 0)
        parts += fmt::format("{}{} more {} from other addresses", parts.empty() ? "" : "; ", otherAddresses_,
                             otherAddresses_ == 1 ? "connection" : "connections");
    // Returning before the clearing keeps small silent counts, so 6 now and 4 later still reach
    // the 10 worth reporting.
    if (parts.empty())
        return {};
    // The span named in the line is capped at ten intervals, however long ago the last line was.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::min<std::chrono::steady_clock::duration>(now - lastReport_, 10 * interval_));
    counts_.clear();
    otherAddresses_ = 0;
    lastReport_ = now;
    return fmt::format("Web server: possible attack, in the last {} s: {}", seconds.count(), parts);
}

} // namespace web

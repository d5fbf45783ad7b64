#pragma once
// Sums up the connections the listener refused or dropped, per address, so
// that a flood is named in the log (once per interval) instead of passing
// silently or flooding the log itself. Used by the listener thread only.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace web {

class AttackLog {
public:
    enum Kind { Refused, OverLimit, Silent };
    static constexpr std::size_t kMaxAddresses = 32;
    static constexpr int kSilentWorthReporting = 10;

    explicit AttackLog(std::chrono::milliseconds interval);

    void note(uint32_t address, Kind kind);
    // The line for the log when the interval since the last line has passed
    // and something worth naming happened; else empty. Clears the counts it
    // reports.
    std::string takeReport(std::chrono::steady_clock::time_point now);
    // The line for what was counted since the last one, however recent that
    // was (the listener is stopping); empty when nothing worth naming happened.
    std::string takeFinalReport(std::chrono::steady_clock::time_point now);

private:
    struct Counts {
        uint32_t address = 0;
        int refused = 0;
        int overLimit = 0;
        int silent = 0;
    };

    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point lastReport_;
    std::vector<Counts> counts_;
    int otherAddresses_ = 0; // connections from addresses beyond the table
};

} // namespace web

#pragma once
// The lowest playout-buffer fill per period of 2040 samples over the last
// 1024 periods, drawn by the web interface. The receiver reports a level per
// packet, the sound-card side marks silence and the redundancy decoder counts
// recovery packets, each from its own thread; the period ring is guarded by a
// SpinLock so a jump that clears periods never meets a half-written one.
#include <array>
#include <atomic>
#include <cstdint>

#include "status/spin_lock.h"

struct BufferLevelPeriod {
    bool hasMinLevelReset = false;
    int32_t minLevelReset = 0;      // lowest level of reset packets
    bool hasMinLevel = false;
    int32_t minLevel = 0;           // lowest level of packets as received
    bool hasMinLevelRecovered = false;
    int32_t minLevelRecovered = 0;  // lowest level of packets rebuilt from redundancy
    bool silencePlayed = false;     // the sound-card side played silence in this period
    int32_t recoveryPackets = 0;    // recovery packets received for this period
};

class BufferLevelHistory {
public:
    static constexpr int kPeriodCount = 1024;
    static constexpr uint32_t kPeriodSamples = 2040;
    // Positions up to 30 s (at 192 kHz) behind the newest period count as
    // "behind"; anything else is a step forward.
    static constexpr uint32_t kMaxBehind = 5'760'000;

    BufferLevelHistory() = default;
    BufferLevelHistory(const BufferLevelHistory&) = delete;
    BufferLevelHistory& operator=(const BufferLevelHistory&) = delete;

    // The stream position the sound card is reading; set by the output
    // buffer's read path.
    std::atomic<uint64_t> readPosition{0};
    // Last position covered by the newest period: (periodEnd - 2040, periodEnd].
    std::atomic<uint64_t> periodEnd{0};
    // Set whenever a period is written; a reader may clear it.
    std::atomic<bool> changed{false};

    // Index of the period that holds `position`, or -1 when it is older than
    // the history. A position at or after periodEnd starts new periods (a
    // large step clears the whole history). Positions compare in 32 bits.
    int slotForTimestamp(uint64_t position);

    // Lowers the period's minimum for a packet with this timestamp; the level
    // is timestamp - readPosition (signed 32 bits).
    void recordLevel(uint64_t timestamp, bool recovered, bool reset);
    void markSilencePlayed(uint64_t position);
    // Marks every period from `first` to `last` (32-bit circle; at most the
    // whole history, the newest periods).
    void markSilencePlayed(uint64_t first, uint64_t last);
    void countRecoveryPacket(uint64_t position);

    BufferLevelPeriod period(int index) const;
    int newest() const;

private:
    int slotLocked(uint64_t position);

    mutable SpinLock lock_;
    std::array<BufferLevelPeriod, kPeriodCount> periods_{};
    int newest_ = 0;
};

#pragma once
// The demodulating half of the monitoring output: the composite the player
// sends out goes through the demodulator, and the demodulated stereo waits
// in the delay ring for the monitoring card, one decoder delay behind (the
// ring is twice the delay long and the writer restarts half of it ahead).
//
// The feed (receiver worker) writes; the monitoring card's callback takes
// frames through takeFrames. When the card stops taking frames (no device,
// a device being re-opened) the feed would lap the reader: instead it
// re-centres the ring, as after a stream reset, so the delay is right again
// as soon as the card comes back and the writer never writes slots the
// reader may be reading.
//
// Threads: feed on the receiver worker, takeFrames/fill on the monitoring
// callback; nothing blocks or allocates after construction.
#include <atomic>
#include <cstdint>

#include "platform/aligned_new.h"
#include "player/aligned_buffer.h"
#include "player/monitoring_delay_ring.h"
#include "player/mpx_demodulator.h"

class QuillmuxInstanceConfig;

namespace player {

class MonitoringPlayer : public platform::AlignedNew<MonitoringPlayer> {
public:
    static constexpr uint32_t kRecords = 4096;

    // delayFrames: ring capacity (tests build small ones).
    MonitoringPlayer(QuillmuxInstanceConfig& config, uint32_t sampleRate,
                     uint32_t delayFrames = MonitoringDelayRing::kMaxFrames);

    // One chunk of the composite the output stage sends out; streamReset
    // re-centres the delay ring.
    void feed(const float* composite, uint32_t count, bool streamReset);

    // Consumer side: the ring length for the current delay setting, the
    // frames waiting, and count frames out (silence where none was written).
    uint32_t delayLength() const;
    uint32_t fill() const;
    uint32_t takeFrames(StereoFrame* out, uint32_t count);

    MPXD& demodulator() { return demodulator_; }
    const MonitoringDelayRing& ring() const { return ring_; }
    // Re-centrings because the reader fell a whole ring behind.
    uint64_t overrunRecentres() const { return overrunRecentres_.load(std::memory_order_relaxed); }

private:
    QuillmuxInstanceConfig& config_;
    const uint32_t sampleRate_;
    MPXD demodulator_;
    MonitoringDelayRing ring_;
    AlignedBuffer<DemodulatedFrame> records_;
    AlignedBuffer<StereoFrame> stereo_;
    std::atomic<uint64_t> overrunRecentres_{0};
};

} // namespace player

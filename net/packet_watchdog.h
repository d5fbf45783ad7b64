#pragma once
// The watchdog that tells the operator when the stream stops and when it
// comes back. A timer thread wakes once a second; when no packet has been
// accepted for 5 s it tells the status object every tick and, once per
// silence and only while the receiver runs (armed), logs a warning and
// writes the "no stream" notification file. The packet that ends a silence
// reports the return.
//
// A tick and an accepted packet may meet: the silence is only declared when
// no packet was accepted since the tick read the time of the last one (an
// arrival counter packed with the receiving flag in one atomic word), so a
// tick never clears the flag right after a packet set it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "status/packet_reporter.h"

class QuillmuxInstanceConfig;

namespace TRP {

class PacketArrivalWatchDog {
public:
    static constexpr int32_t kPeriodSeconds = 5;

    // Starts the timer thread unless `startThread` is false (tests drive
    // tick() by hand).
    PacketArrivalWatchDog(QuillmuxInstanceConfig& config, PacketReporter reporter, bool startThread = true);
    ~PacketArrivalWatchDog();
    PacketArrivalWatchDog(const PacketArrivalWatchDog&) = delete;
    PacketArrivalWatchDog& operator=(const PacketArrivalWatchDog&) = delete;

    // Packet process thread, for every accepted packet.
    void packetArrived();
    // Packet process thread, for every datagram taken from the listening port.
    void countUselessPacket() { ++uselessPackets_; }

    void setArmed(bool armed) { armed_.store(armed); }
    bool receiving() const { return (state_.load() & kReceivingBit) != 0; }

    // One timer pass at the steady time `nowNs`.
    void tick(int64_t nowNs);

    int32_t uselessPackets() const { return uselessPackets_; }

private:
    static constexpr uint64_t kReceivingBit = 1;

    void run();

    QuillmuxInstanceConfig& config_;
    PacketReporter reporter_;
    std::atomic<int64_t> lastResetNs_;
    std::atomic<int64_t> elapsedSeconds_{0};
    // Bit 0: receiving; bits 1..63: packets accepted so far.
    std::atomic<uint64_t> state_{kReceivingBit};
    std::atomic<bool> firstPacket_{true};
    std::atomic<bool> armed_{false};
    int32_t uselessPackets_ = 0; // packet process thread only

    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool stopRequested_ = false;
    std::thread thread_;
};

} // namespace TRP

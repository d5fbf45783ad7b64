/*
 * Measures silence on the steady clock and reports where it begins and ends. run() calls tick()
 * about once a second, while packetArrived() stamps the time and then advances state_. The
 * receiving bit decides who reports: tick() clears it, and the packet that finds it cleared
 * announces the return.
 */
#include "net/packet_watchdog.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/program_thread.h"
#include "status/file_event_notifier.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace TRP {

PacketArrivalWatchDog::PacketArrivalWatchDog(QuillmuxInstanceConfig& config, PacketReporter reporter, bool startThread)
    : config_(config), reporter_(reporter), lastResetNs_(platform::steadyNowNs())
{
    if (!startThread)
        return;
    thread_ = platform::startProgramThread("Packet watchdog", [this] { run(); });
}

PacketArrivalWatchDog::~PacketArrivalWatchDog()
{
    {
        // Set under the mutex, so run() cannot miss the notification between testing the flag and
        // going to sleep.
        std::lock_guard lock(stopMutex_);
        stopRequested_ = true;
    }
    stopCondition_.notify_all();
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (const std::exception& e) {
            config_.logger().log(QuillLogger::kError, "Failed to join thread: {}", e.what());
        }
    }
}

void PacketArrivalWatchDog::run()
{
    config_.applyThreadPolicy(config_.threadPriorityNormal.load());
    std::unique_lock lock(stopMutex_);
    while (!stopRequested_) {
        lock.unlock();
        tick(platform::steadyNowNs());
        lock.lock();
        stopCondition_.wait_for(lock, std::chrono::seconds(1), [this] { return stopRequested_; });
    }
}

void PacketArrivalWatchDog::tick(int64_t nowNs)
{
    // Must be read before lastResetNs_: packetArrived() stores the time first, so a packet missed
    // by the time read changes state_ after this load, and the exchange below fails or the packet
    // sees the cleared bit.
    const uint64_t seen = state_.load();
    const int64_t elapsed = (nowNs - lastResetNs_.load()) / 1'000'000'000;
    elapsedSeconds_.store(elapsed);
    if (elapsed < kPeriodSeconds)
        return;
    if (const auto status = config_.status())
        status->noPacketsFor(elapsed);
    // While unarmed the bit stays set, so arming during a silence still lets a later tick declare
    // it.
    if ((seen & kReceivingBit) == 0 || !armed_.load())
        return;
    // Declared only when no packet came in since `seen` was read.
    uint64_t expected = seen;
    if (!state_.compare_exchange_strong(expected, seen & ~kReceivingBit))
        return;
    if (config_.qmuxFileNotifyReceivingNoStreamEnabled.load())
        config_.fileEvents.post(FileEventNotifier::kStreamLost);
    reporter_.log(QuillLogger::kWarning, "No packets in timestamp range received for at least {} seconds!",
                  kPeriodSeconds);
    firstPacket_.store(false);
}

void PacketArrivalWatchDog::packetArrived()
{
    if (firstPacket_.exchange(false))
        reporter_.log(QuillLogger::kInfo, "Receiving packets.");
    lastResetNs_.store(platform::steadyNowNs());
    uint64_t old = state_.load();
    // Adds one to the count and sets the bit: 6 (three packets, silent) becomes 9 (four,
    // receiving). A failed exchange reloads `old`, which ends as the value replaced.
    while (!state_.compare_exchange_weak(old, ((old >> 1) + 1) << 1 | kReceivingBit)) {
    }
    if ((old & kReceivingBit) == 0 && armed_.load()) {
        // The silence's length comes from the last tick, as lastResetNs_ is already overwritten.
        if (const auto status = config_.status())
            status->streamBack(elapsedSeconds_.load(), uselessPackets_);
        if (config_.qmuxFileNotifyReceivingStreamOkEnabled.load())
            config_.fileEvents.post(FileEventNotifier::kStreamBack);
        reporter_.log(QuillLogger::kInfo, "Receiving packets again (received {} useless packets in the meantime).",
                      uselessPackets_);
    }
    uselessPackets_ = 0;
}

} // namespace TRP

// Reports from a sound-card callback are handed off without a lock: the
// callback side finishes while the status side is stalled (as a preempted
// lower-priority thread would stall it), and the stream thread applies the
// reports afterwards to the status messages, the buffer-level history and
// the loss records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/semaphore.h"
#include "status/callback_report_queue.h"
#include "audio_out/speed_monitor.h"
#include "status/error_list.h"
#include "status/quillmux_status.h"
#include "support/audio_out/audio_out_fixture.h"

using namespace audio_out;
using namespace std::chrono_literals;
using testing_support::LoggedConfig;

TEST(CallbackReports, CallbackSideNeverWaitsOnAStalledStatusSide)
{
    LoggedConfig logged;
    ErrorList errors;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stalled{false};
    errors.setChangeListener([&] {
        stalled.store(true);
        released.wait(); // the status side is stuck until the test lets go
    });
    logged.config.statusMessages.attachErrorList(&errors);

    CallbackReportQueue reports;
    SpeedMonitor monitor(192000, &logged.config, &reports);

    // A status-side thread busy applying an earlier report, stuck in the
    // listener.
    reports.pushStatus(CallbackReport::AddStatus, kStatusWarning, kKeyPlain, "earlier report");
    std::thread statusSide([&] { reports.drainInto(logged.config); });
    ASSERT_TRUE(testing_support::eventually([&] { return stalled.load(); }));

    // The callback: speeds out of tolerance produce reports; it must finish
    // while the status side is still stuck.
    auto callback = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100; ++i)
            monitor.process(1000, 384000, 1024, i % 2 ? 1.01 : 1.0, i % 2 ? 1.01 : 1.0, true);
        return true;
    });
    ASSERT_EQ(callback.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(callback.get());
    EXPECT_GT(reports.dropped(), 0u); // a full ring drops, it never blocks

    release.set_value();
    statusSide.join();
    reports.drainInto(logged.config);
    bool found = false;
    for (int i = 0; i < ErrorList::kSlotCount; ++i)
        if (errors.entry(i).text.find("Incoming stream is too fast or too slow: 1.01x") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
}

TEST(CallbackReports, DrainAppliesSilenceToHistoryAndLossRecords)
{
    LoggedConfig logged;
    auto status = std::make_shared<QuillmuxStatus>(&logged.config);
    logged.config.setStatus(status);
    status->startStatisticsPeriod(10'000, 20'000);
    logged.config.bufferLevels.periodEnd.store(30'000);

    CallbackReportQueue reports;
    std::thread callback([&] {
        EXPECT_TRUE(reports.pushAddSilence(12.5f, 15'000));
        EXPECT_TRUE(reports.pushSilencePlayed(29'000));
        EXPECT_TRUE(reports.pushStatus(CallbackReport::ReplaceStatus, kStatusWarning, kKeyStreamSpeedWarning,
                                       "speed {}", 2));
    });
    callback.join();
    EXPECT_EQ(reports.drainInto(logged.config), 3);
    EXPECT_TRUE(reports.empty());
    EXPECT_FLOAT_EQ(status->lossRecord(0).silenceMs, 12.5f);
    const int newest = logged.config.bufferLevels.newest();
    EXPECT_TRUE(logged.config.bufferLevels.period(newest).silencePlayed);
    EXPECT_TRUE(logged.hasStatus("speed 2"));
    logged.config.setStatus(nullptr);
}

TEST(CallbackReports, SilenceMarksMergeIntoSpansThatMarkEveryPeriod)
{
    LoggedConfig logged;
    BufferLevelHistory& history = logged.config.bufferLevels;
    constexpr uint32_t kPeriod = BufferLevelHistory::kPeriodSamples;
    const uint64_t start = 100 * kPeriod;
    history.periodEnd.store(start);

    // Ten reads of 4096 samples of silence while the consumer sleeps: the
    // first read is handed over at once, the other nine merge behind it.
    CallbackReportQueue reports;
    for (uint64_t read = 0; read < 10; ++read)
        ASSERT_TRUE(reports.pushSilencePlayed(start + (read + 1) * 4096, start + read * 4096 + 1));
    std::vector<CallbackReport> spans;
    auto collect = [&](const CallbackReport& r) { spans.push_back(r); };
    EXPECT_EQ(reports.drain(collect), 1);
    EXPECT_TRUE(reports.empty());
    reports.flushPending(); // as the producer's next callback does
    EXPECT_EQ(reports.drain(collect), 1);
    EXPECT_EQ(reports.drain(collect), 0);

    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].kind, CallbackReport::SilencePlayed);
    EXPECT_EQ(spans[0].repeats, 1u);
    EXPECT_EQ(spans[0].firstPosition, start + 1);
    EXPECT_EQ(spans[0].position, start + 4096);
    EXPECT_EQ(spans[1].kind, CallbackReport::SilencePlayed);
    EXPECT_EQ(spans[1].repeats, 9u);
    EXPECT_EQ(spans[1].firstPosition, start + 4097);
    EXPECT_EQ(spans[1].position, start + 40960);

    // Applied, the spans mark each of the 21 periods they cover (the
    // newest holds start + 40960), and not the period before them.
    for (const CallbackReport& r : spans)
        history.markSilencePlayed(r.firstPosition, r.position);
    const int newest = history.newest();
    for (int back = 0; back <= 22; ++back)
        EXPECT_EQ(history.period(newest - back).silencePlayed, back <= 20) << back;
}

TEST(CallbackReports, AHalfFullRingWakesTheConsumer)
{
    LoggedConfig logged;
    platform::Semaphore wake;
    CallbackReportQueue reports;
    reports.setConsumerWake(&wake);
    std::atomic<int> applied{0};
    std::thread consumer([&] {
        // Far longer than the stream thread's pass: only the wake ends it.
        if (wake.waitFor(60.0))
            applied.store(reports.drainInto(logged.config));
    });
    for (uint32_t i = 0; i + 1 < CallbackReportQueue::kCapacity / 2; ++i)
        reports.pushStatus(CallbackReport::AddStatus, kStatusInfo, kKeyPlain, "report {}", i);
    EXPECT_EQ(wake.count(), 0);
    reports.pushStatus(CallbackReport::AddStatus, kStatusInfo, kKeyPlain, "report {}", 99);
    consumer.join();
    EXPECT_EQ(applied.load(), static_cast<int>(CallbackReportQueue::kCapacity / 2));
    EXPECT_TRUE(logged.hasStatus("report 99"));
}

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

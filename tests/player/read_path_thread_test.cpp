// The read path runs on the sound-card callback: when the stream returns and
// the backup stops, its status message is handed off without a lock, so the
// read finishes while the status side is stuck (as a preempted
// lower-priority thread holding the status lock would leave it), and the
// message arrives once the queue is applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "player/quillmux_player.h"
#include "status/error_list.h"
#include "support/platform/eventually.h"
#include "support/player/player_instance.h"

using namespace std::chrono_literals;

namespace {

struct StoppingBackup : player::BackupSource {
    bool active() const override { return isActive; }
    void start() override { isActive = true; }
    void stop() override { isActive = false, ++stops; }
    void clearRefusalReport() override {}
    void mix(float* samples, uint32_t count) override
    {
        if (isActive)
            std::fill(samples, samples + count, 0.7f);
    }
    bool isActive = true;
    int stops = 0;
};

} // namespace

TEST(ReadPathReports, BackupStopNeverWaitsOnAHeldStatusSide)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stalled{false};
    ErrorList errors;
    errors.setChangeListener([&] {
        stalled.store(true);
        released.wait(); // the status side is stuck until the test lets go
    });

    platform::ManualSteadyClock clock(1'000'000'000);
    platform::installSteadyClock(&clock);
    playertest::PlayerInstance instance;
    QuillmuxInstanceConfig& config = instance.config();
    config.qmuxDecoderDelay.store(0.05f);
    config.backupPlayerActive.store(true);
    config.statusMessages.attachErrorList(&errors);
    player::QuillmuxPlayer player(config, 192000, 20000);
    std::vector<float> out(1024);
    player.readSamples(out.data(), 0); // the reader has seen the delay
    StoppingBackup backup;              // playing while the stream was gone
    player.setBackup(&backup);
    std::vector<float> composite(8192, 0.3f), phase(8192, 0.0f);
    player.outputBuffer().write(0, composite.data(), phase.data(), 8192);

    std::thread statusSide([&] { config.statusMessages.addMessage(kStatusWarning, "earlier message"); });
    ASSERT_TRUE(testing_support::eventually([&] { return stalled.load(); }));

    auto read = std::async(std::launch::async, [&] { return player.readSamples(out.data(), 1024); });
    const bool finished = read.wait_for(10s) == std::future_status::ready;
    release.set_value();
    statusSide.join();
    ASSERT_TRUE(finished);
    EXPECT_GE(read.get(), 0);
    EXPECT_EQ(backup.stops, 1);

    EXPECT_EQ(player.callbackReports().drainInto(config), 1);
    bool found = false;
    for (int i = 0; i < ErrorList::kSlotCount; ++i)
        found |= errors.entry(i).text.find("Stopped backup file player") != std::string::npos;
    EXPECT_TRUE(found);
    config.statusMessages.detachErrorList();
    platform::installSteadyClock(nullptr);
}

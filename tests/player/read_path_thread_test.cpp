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
#include "player/backup_file_player.h"
#include "player/quillmux_player.h"
#include "status/error_list.h"
#include "support/platform/eventually.h"
#include "support/platform/temp_dir.h"
#include "support/player/player_instance.h"
#include "support/player/wav_file.h"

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

// A long outage on the callback while the stream thread does not drain (as
// when it is slow or the callbacks come faster than its once-a-second
// pass): the silence marks of every short read are merged, so the queue
// still has room for the backup's start, its stop and the silence
// accounting when the stream comes back.
TEST(ReadPathReports, AnOutageOfAnyLengthKeepsItsSilenceAndTheBackupStartAndStop)
{
    platform::ManualSteadyClock clock(1'000'000'000);
    platform::installSteadyClock(&clock);
    testing_support::TempDir dir;
    const std::string file = dir.path() + "/backup.wav";
    ASSERT_TRUE(playertest::writeFloatWav(file, std::vector<float>(50000, 0.5f), 1, 192000));

    playertest::PlayerInstance instance;
    QuillmuxInstanceConfig& config = instance.config();
    config.qmuxDecoderDelay.store(3.0f); // the outage stays within the buffer: its silence is accounted
    config.qmuxDecoderBackupFile.set(file);
    config.qmuxDecoderBackupTimeout.store(1);
    config.backupPlayerActive.store(true);
    player::QuillmuxPlayer player(config, 192000, 1'200'000);
    player::BackupFilePlayer backup(config, [&] { return &player.callbackReports(); }, {});
    player.setBackup(&backup);
    std::vector<float> out(4096);
    player.readSamples(out.data(), 0); // the reader has seen the delay

    constexpr uint32_t kFirst = 4096;
    constexpr uint32_t kRead = 512;
    constexpr uint32_t kOutageReads = 1500; // 4 s of pilot, in reads of 2.7 ms
    auto writeStream = [&](uint64_t from, uint32_t count) {
        std::vector<float> composite(count, 0.3f), phase(count, 0.0f);
        player.outputBuffer().write(from, composite.data(), phase.data(), count);
    };
    std::thread callback([&] {
        writeStream(0, kFirst);
        player.readSamples(out.data(), kFirst);
        for (uint32_t i = 0; i < kOutageReads; ++i) {
            clock.advance(int64_t{kRead} * 1'000'000'000 / 192000);
            player.readSamples(out.data(), kRead);
        }
        // The stream goes on with the timestamps it would have had.
        writeStream(kFirst + uint64_t{kOutageReads} * kRead, kFirst);
        player.readSamples(out.data(), kRead);
    });
    callback.join();

    CallbackReportQueue& reports = player.callbackReports();
    EXPECT_EQ(reports.dropped(), 0u);
    std::vector<std::string> statuses;
    int silenceMarks = 0;
    uint32_t mergedReads = 0;
    std::vector<float> silenceSeconds;
    auto apply = [&](const CallbackReport& r) {
        if (r.kind == CallbackReport::AddStatus)
            statuses.emplace_back(r.text, r.length);
        if (r.kind == CallbackReport::SilencePlayed) {
            ++silenceMarks;
            mergedReads += r.repeats;
        }
        if (r.kind == CallbackReport::AddSilence)
            silenceSeconds.push_back(r.silenceMs / 1000.0f);
    };
    reports.drain(apply);
    // The first short read's mark was handed over at once; the marks of
    // all the others wait merged in one span for the next callback.
    EXPECT_EQ(silenceMarks, 1);
    EXPECT_EQ(mergedReads, 1u);
    player.readSamples(out.data(), kRead);
    reports.drain(apply);
    EXPECT_EQ(silenceMarks, 2);
    EXPECT_EQ(mergedReads, kOutageReads);

    ASSERT_EQ(silenceSeconds.size(), 1u);
    EXPECT_NEAR(silenceSeconds[0], kOutageReads * kRead / 192000.0f, 0.05f);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Started backup file player", "Stopped backup file player"}));
    EXPECT_EQ(instance.count("Started backup file player"), 1u);
    EXPECT_EQ(instance.count("Stopped backup file player"), 1u);
    platform::installSteadyClock(nullptr);
}

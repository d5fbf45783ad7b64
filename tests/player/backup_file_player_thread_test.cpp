#include "player/backup_file_player.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "status/callback_report_queue.h"
#include "status/instance_config.h"
#include "support/platform/eventually.h"
#include "support/platform/temp_dir.h"
#include "support/player/wav_file.h"

namespace {

using player::BackupFileOptions;
using player::BackupFilePlayer;
using testing_support::eventually;

constexpr uint32_t kFade = 192000;

// A file whose every sample tells its position: sample i = (i + 1) / 4096.
std::vector<float> countingSamples(size_t frames)
{
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = static_cast<float>(i + 1) / 4096.0f;
    return v;
}

bool statusContains(const QuillmuxInstanceConfig& config, const std::string& text)
{
    for (int i = 0; i < StatusMessageRing::kSlotCount; ++i)
        if (std::strstr(config.statusMessages.slot(i).text, text.c_str()))
            return true;
    return false;
}

class BackupFile : public ::testing::Test {
protected:
    std::unique_ptr<BackupFilePlayer> make(const std::string& path, std::string library = player::kLibsndfileName)
    {
        config.qmuxDecoderBackupFile.set(path);
        BackupFileOptions options;
        options.libraryName = std::move(library);
        options.watchPeriod = std::chrono::milliseconds(10);
        options.settleTime = std::chrono::milliseconds(20);
        return std::make_unique<BackupFilePlayer>(config, [this] { return &reports; }, options);
    }
    std::string wav(const std::string& name, const std::vector<float>& samples, uint16_t channels = 1,
                    uint32_t rate = 192000)
    {
        const std::string path = dir.path() + "/" + name;
        EXPECT_TRUE(playertest::writeFloatWav(path, samples, channels, rate));
        return path;
    }
    // Mixes count samples over a stream path of constant `stream`.
    std::vector<float> mix(BackupFilePlayer& p, uint32_t count, float stream = 0.0f)
    {
        std::vector<float> out(count, stream);
        for (uint32_t at = 0; at < count; at += 4096)
            p.mix(out.data() + at, std::min<uint32_t>(4096, count - at));
        return out;
    }

    testing_support::TempDir dir;
    QuillmuxInstanceConfig config;
    CallbackReportQueue reports;
};

TEST_F(BackupFile, LoopsTheFileWithoutAGapBetweenFadesAndStops)
{
    const std::vector<float> file = countingSamples(2500);
    auto p = make(wav("loop.wav", file));
    p->start();
    // The fade-in begins once a whole call's worth of file audio is buffered.
    ASSERT_TRUE(eventually([&] { return p->buffer().available() >= 4096; }));
    // Each call of the fade finds a whole call's worth buffered, as the
    // sound card's calls would on a machine where the reader keeps up: a
    // call that finds less holds the fade where it is (a slow machine).
    std::vector<float> fadeIn;
    while (!p->playing()) {
        ASSERT_TRUE(eventually([&] { return p->buffer().available() >= 4096; }));
        const std::vector<float> part = mix(*p, 4096);
        fadeIn.insert(fadeIn.end(), part.begin(), part.end());
        ASSERT_LT(fadeIn.size(), 4u * kFade) << "never went on air";
    }
    // Linear fade from the stream (0 here) to the file over one second.
    EXPECT_EQ(fadeIn.size(), (kFade + 4095) / 4096 * 4096); // the fade ends inside the last call
    EXPECT_NEAR(fadeIn[kFade / 2], 0.5f * file[(kFade / 2) % 2500], 1e-6f);

    // On air: the file itself, looped, sample for sample.
    std::vector<float> onAir;
    while (onAir.size() < 3 * 2500 + 4096) {
        if (p->buffer().available() < 4096) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const std::vector<float> part = mix(*p, 4096, 0.25f);
        onAir.insert(onAir.end(), part.begin(), part.end());
    }
    const size_t offset = static_cast<size_t>(std::lround(onAir[0] * 4096.0f)) - 1;
    for (size_t i = 0; i < onAir.size(); ++i)
        ASSERT_EQ(onAir[i], file[(offset + i) % 2500]) << i;

    // Stream back: a one-second fade back to the stream path, then the stream alone.
    p->stop();
    EXPECT_FALSE(p->active());
    size_t faded = 0;
    std::vector<float> last;
    while (p->playing()) {
        if (p->buffer().available() < 4096) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        last = mix(*p, 4096, 0.25f);
        faded += 4096;
        ASSERT_LE(faded, 2u * kFade);
    }
    EXPECT_EQ(faded, (kFade + 4095) / 4096 * 4096);
    EXPECT_EQ(mix(*p, 512, 0.25f), std::vector<float>(512, 0.25f));
}

TEST_F(BackupFile, ARewindStartPlaysFromTheFirstSampleAndAResumeContinues)
{
    const std::vector<float> file = countingSamples(700000); // never wraps in this test
    config.qmuxDecoderBackupReset = 0; // always rewind
    auto p = make(wav("long.wav", file));
    auto playUntilOnAir = [&] {
        p->start();
        while (!p->playing()) {
            if (p->buffer().available() < 4096) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            mix(*p, 4096);
        }
    };
    playUntilOnAir();
    // Stop during the fade-out's first half and start again: the start
    // rewinds although the reader still has the file open.
    p->stop();
    mix(*p, 8192);
    config.qmuxDecoderBackupReset = 0;
    p->start();
    // Mixing nothing still discards what the rewind made stale. The ring's
    // count includes the block the reader may write just before it rewinds
    // until a mix after the rewind discards it, so the rewind is seen before
    // that mix, and the count taken after it is all from the file's start.
    ASSERT_TRUE(eventually([&] {
        const bool rewound = !p->rewindPending();
        float none = 0.0f;
        p->mix(&none, 0);
        return rewound && p->buffer().available() >= 4096;
    }));
    const std::vector<float> out = mix(*p, 4096, 0.0f);
    EXPECT_EQ(out[0], file[0]);
    EXPECT_EQ(out[4095], file[4095]);

    // Stopped for good: after the fade-out the reader closes the file. A
    // start within the reset time resumes where the reader stood.
    config.qmuxDecoderBackupReset = 3600;
    p->stop();
    while (p->playing())
        mix(*p, 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t stoodAt = p->filePosition();
    p->start();
    EXPECT_FALSE(p->rewindPending());
    ASSERT_TRUE(eventually([&] { return p->buffer().available() >= 4096; }));
    // The fade-in starts at gain 0 and rises by 1/192,000 per sample; the
    // file continues near where the reader stood (the read-ahead discarded
    // at the end of the fade-out is not replayed), not from its start.
    const std::vector<float> resumed = mix(*p, 4096, 0.0f);
    auto fileIndex = [&](size_t k) {
        return static_cast<int64_t>(std::lround(resumed[k] / (static_cast<float>(k) / kFade) * 4096.0f)) - 1;
    };
    EXPECT_EQ(fileIndex(4095) - fileIndex(2048), 2047);
    EXPECT_NEAR(static_cast<double>(fileIndex(2048) - 2048), static_cast<double>(stoodAt), 1024.0);
    EXPECT_GT(fileIndex(2048), 4096);
}

TEST_F(BackupFile, FailuresGiveTheirTextsLatchAndRefuseTheStartOnce)
{
    const std::string fifo = dir.path() + "/fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path;
        std::string library;
        const char* text;
    } cases[] = {
        {"missing library", wav("a.wav", countingSamples(100)), "libsndfile-not-here.so.1",
         "Failed to open backup file: Libsndfile not available"},
        {"missing file", dir.path() + "/nothing.wav", player::kLibsndfileName,
         "Failed to open backup file: No such file or directory"},
        {"wrong rate", wav("b.wav", countingSamples(100), 1, 48000), player::kLibsndfileName,
         "please provide a single-channel file at 192kHz samplerate (provided: 1 ch 48000 Hz)"},
        {"stereo", wav("c.wav", countingSamples(200), 2, 192000), player::kLibsndfileName,
         "(provided: 2 ch 192000 Hz)"},
        {"fifo", fifo, player::kLibsndfileName, "Failed to open backup file: Not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make(c.path, c.library);
        p->start();
        ASSERT_TRUE(eventually([&] { return p->errorLatched(); }));
        EXPECT_TRUE(statusContains(config, c.text));
        // Latched: the reader idles rather than spinning.
        const uint64_t passes = p->readerPasses();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(p->readerPasses() - passes, 12u);
        // The start is refused, reported once until re-armed.
        p->stop();
        p->start();
        p->start();
        EXPECT_FALSE(p->active());
        int refusals = 0;
        reports.drain([&](const CallbackReport& r) { refusals += std::strstr(r.text, "cannot start") != nullptr; });
        EXPECT_EQ(refusals, 1);
        p->clearRefusalReport();
        p->start();
        reports.drain([&](const CallbackReport& r) { refusals += std::strstr(r.text, "cannot start") != nullptr; });
        EXPECT_EQ(refusals, 2);
    }
}

TEST_F(BackupFile, AGoodPathSetLaterClearsTheLatch)
{
    config.backupPlayerActive = true;
    auto p = make(dir.path() + "/nothing.wav");
    EXPECT_TRUE(statusContains(config, "Failed to open backup file: No such file or directory"));
    p->start();
    ASSERT_TRUE(eventually([&] { return p->errorLatched(); }));
    config.qmuxDecoderBackupFile.set(wav("good.wav", countingSamples(5000)));
    ASSERT_TRUE(eventually([&] { return !p->errorLatched(); }));
    p->stop();
    p->start();
    EXPECT_TRUE(p->active());
}

TEST_F(BackupFile, AnEmptyFileNeitherSpinsNorFills)
{
    auto p = make(wav("empty.wav", {}));
    p->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t passes = p->readerPasses();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(p->readerPasses() - passes, 12u);
    EXPECT_EQ(p->buffer().available(), 0u);
    EXPECT_FALSE(p->errorLatched());
}

TEST_F(BackupFile, BothThreadsJoinWhileTheRingIsFullAndNobodyDrainsIt)
{
    auto p = make(wav("full.wav", countingSamples(200000)));
    p->start();
    ASSERT_TRUE(eventually([&] { return p->buffer().available() + 1024 > p->buffer().capacity(); }));
    const auto begin = std::chrono::steady_clock::now();
    p.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

} // namespace

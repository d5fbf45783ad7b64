#include "player/backup_mixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/player/ring_log.h"

namespace {

using player::BackupMixer;

struct CountingLink : player::BackupReaderLink {
    void wakeReader() override { ++wakes; }
    void stateChanged() override { ++changes; }
    int wakes = 0, changes = 0;
};

class MixerTest : public ::testing::Test {
protected:
    MixerTest() : ring("BackupFilePlayer.buffer", log.logger(), 102400), mixer(ring, link) {}
    // The reader's part: file audio of constant value 1.0.
    void buffer(uint32_t count)
    {
        std::vector<float> file(count, 1.0f);
        ASSERT_EQ(ring.write(file.data(), count), count);
    }
    std::vector<float> mixCall(uint32_t count)
    {
        std::vector<float> out(count, 0.0f); // the stream path's output
        mixer.mix(out.data(), count);
        return out;
    }

    playertest::LogCapture log;
    player::SampleRing ring;
    CountingLink link;
    BackupMixer mixer;
};

TEST_F(MixerTest, FadeInWaitsForAWholeCallThenRisesLinearlyOverOneSecond)
{
    mixer.start();
    buffer(1000);
    EXPECT_EQ(mixCall(4096)[4095], 0.0f); // too little file audio: untouched
    EXPECT_EQ(ring.available(), 1000u);
    uint32_t mixed = 0;
    std::vector<float> out;
    while (!mixer.playing()) {
        buffer(4096);
        out = mixCall(4096);
        if (mixed == 0) {
            EXPECT_FLOAT_EQ(out[1], 1.0f / 192000.0f);
        }
        mixed += 4096;
        ASSERT_LE(mixed, 200000u);
    }
    EXPECT_EQ(mixed, 192512u); // the fade ends inside the 47th call
    buffer(4096);
    EXPECT_EQ(mixCall(4096)[0], 1.0f); // on air
}

TEST_F(MixerTest, LongCallsAreMixedInPiecesWithoutOverrunningTheScratch)
{
    mixer.start();
    for (int i = 0; i < 20 && !mixer.playing(); ++i) {
        buffer(20000);
        mixCall(20000); // calls of the GPS output's size
    }
    ASSERT_TRUE(mixer.playing());
    buffer(20000);
    const auto out = mixCall(20000);
    for (float v : out)
        ASSERT_EQ(v, 1.0f);
}

TEST_F(MixerTest, FadeOutEndsIdleWithTheBufferedAudioDiscarded)
{
    mixer.start();
    buffer(8192);
    while (!mixer.playing()) {
        mixCall(4096);
        buffer(4096);
    }
    mixer.stop();
    while (mixer.playing()) {
        buffer(4096);
        mixCall(4096);
    }
    EXPECT_EQ(ring.available(), 0u);
    const auto out = mixCall(4096); // idle: the stream path's output stays
    EXPECT_EQ(out[0], 0.0f);
    // A stop during a fade-in is idle at once.
    mixer.start();
    buffer(8192);
    mixCall(4096);
    mixer.stop();
    EXPECT_FALSE(mixer.active() || mixer.playing());
    EXPECT_EQ(mixCall(4096)[100], 0.0f);
}

} // namespace

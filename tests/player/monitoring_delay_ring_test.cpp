/*
 * Checks a delay ring whose writer starts half the ring's length ahead of the reader, so audio is
 * heard that much later. A read fills the whole request, with silence where nothing was written
 * since the restart, and returns only the count of written frames. The length goes with each call
 * and stays the same throughout a test.
 */
#include "player/monitoring_delay_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using player::MonitoringDelayRing;
using player::StereoFrame;

std::vector<StereoFrame> frames(uint32_t count, float value)
{
    // Opposite signs make swapped channels show.
    return std::vector<StereoFrame>(count, StereoFrame{value, -value});
}

TEST(MonitoringDelayRing, StartsWithSilenceThenPlaysFramesOneHalfLengthLater)
{
    MonitoringDelayRing ring(1000);
    const uint32_t length = 1000;
    ring.restart(length); // writer 500 ahead
    ring.write(frames(100, 0.5f).data(), 100, length);
    std::vector<StereoFrame> out(600);
    EXPECT_EQ(ring.read(out.data(), 600, length), 100u);
    EXPECT_EQ(out[499].left, 0.0f);
    EXPECT_EQ(out[500].left, 0.5f);
    EXPECT_EQ(out[599].right, -0.5f);
}

TEST(MonitoringDelayRing, AfterAResetNeitherOldAudioNorUnwrittenSlotsPlay)
{
    MonitoringDelayRing ring(1000);
    const uint32_t length = 1000;
    std::vector<StereoFrame> out(1000);
    // A long run of old audio fills every slot.
    for (int i = 0; i < 10; ++i) {
        ring.write(frames(100, 0.9f).data(), 100, length);
        ring.read(out.data(), 100, length);
    }
    ring.restart(length);
    ring.write(frames(50, 0.25f).data(), 50, length);
    // The 600 frames are 500 of gap, 50 new ones and 50 not written since the restart; only the
    // new ones count.
    EXPECT_EQ(ring.read(out.data(), 600, length), 50u);
    for (uint32_t i = 0; i < 500; ++i)
        ASSERT_EQ(out[i].left, 0.0f) << i; // the gap: silence, not the old 0.9
    EXPECT_EQ(out[500].left, 0.25f);
    EXPECT_EQ(out[550].left, 0.0f); // not written yet
}

} // namespace

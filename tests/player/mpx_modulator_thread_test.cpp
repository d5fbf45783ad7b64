// The packet thread stores the stream's values (pilot level, 57 kHz carrier
// choice, extended type, half rate) while the receiver worker modulates:
// every such value is an atomic, so this runs clean under ThreadSanitizer and
// the composite stays finite and paired with its phases.
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "support/player/modulator_harness.h"

namespace {

TEST(MpxModulatorThreads, StreamValuesChangeWhileBlocksAreModulated)
{
    playertest::ModulatorHarness<1024> h;
    h.rdsBit = [](uint64_t k) { return (k * 5) % 3 == 0; };
    std::atomic<bool> done{false};
    std::thread packetThread([&] {
        for (int i = 0; !done.load(); ++i) {
            h.modulator->pilotLevel = (i & 1) ? 0.09f : 0.07f;
            h.modulator->rdsQuadrature = (i & 2) != 0;
            h.config->extendedStreamType = (i & 4) != 0;
            h.config->halfRate = (i & 8) != 0;
            std::this_thread::yield();
        }
    });
    h.feedRdsStream(0, 96000);
    done = true;
    packetThread.join();
    ASSERT_GT(h.output.size(), 80000u);
    EXPECT_TRUE(h.outputContiguous);
    EXPECT_EQ(h.output.size(), h.phases.size());
    for (float v : h.output)
        ASSERT_TRUE(std::isfinite(v));
}

} // namespace

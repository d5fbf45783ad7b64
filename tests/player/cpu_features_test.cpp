/*
 * Checks the processor probe and the process-wide override that lets tests pick a kernel form.
 */
#include "player/cpu_features.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuFeatures, ProbeFindsSse2OnX8664AndTestsCanForceAForm)
{
#if defined(__x86_64__)
    EXPECT_TRUE(player::detectCpuFeatures().cpuHasSse2);
#endif
    // The setting outlives this test, so it is put back last for tests that follow.
    const auto saved = player::cpuFeatures();
    player::setCpuFeatures({.cpuHasAvx2 = false, .cpuHasSse2 = false});
    EXPECT_FALSE(player::cpuFeatures().cpuHasAvx2);
    EXPECT_FALSE(player::cpuFeatures().cpuHasSse2);
    player::setCpuFeatures({.cpuHasAvx2 = true, .cpuHasSse2 = true});
    EXPECT_TRUE(player::cpuFeatures().cpuHasAvx2);
    player::setCpuFeatures(saved);
}

} // namespace

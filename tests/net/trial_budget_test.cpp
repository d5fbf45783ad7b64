#include "net/trial_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using TRP::TrialBudget;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kT0 = 7'000'000'000; // steady time of the first try
constexpr uint32_t kSize = TrialBudget::kPacketsPerSecond;

// A try the budget does not hold takes nothing: the smaller one after it
// still gets through.
TEST(TrialBudgetTest, ATryTheBudgetDoesNotHoldTakesNothing)
{
    TrialBudget budget;
    EXPECT_FALSE(budget.take(kSize + 1, kT0));
    ASSERT_TRUE(budget.take(kSize - 3, kT0));
    EXPECT_FALSE(budget.take(4, kT0));
    EXPECT_TRUE(budget.take(3, kT0));
    EXPECT_FALSE(budget.take(1, kT0));
}

// Spent, the budget comes back at its rate, and never holds more than a
// second's worth however long nothing was tried.
TEST(TrialBudgetTest, TheBudgetRefillsAtItsRateUpToItsSize)
{
    struct Case {
        const char* name;
        int64_t idleMs; // after the budget was spent
        uint32_t holds; // the most one try may take then
    };
    const Case cases[] = {
        {"a quarter of a second", 250, kSize / 4},
        {"half a second", 500, kSize / 2},
        {"a second", 1000, kSize},
        {"a minute", 60'000, kSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrialBudget budget;
        ASSERT_TRUE(budget.take(kSize, kT0));
        const int64_t nowNs = kT0 + c.idleMs * kMs;
        EXPECT_FALSE(budget.take(c.holds + 1, nowNs));
        EXPECT_TRUE(budget.take(c.holds, nowNs));
        EXPECT_FALSE(budget.take(1, nowNs));
    }
}

// Under a steady stream of tries (a forger's packets every millisecond for
// ten seconds), no more get through than the full budget and its rate.
TEST(TrialBudgetTest, SteadyTriesGetThroughAtTheBudgetsRate)
{
    TrialBudget budget;
    uint32_t taken = 0;
    constexpr int64_t kSeconds = 10;
    for (int64_t nowNs = kT0; nowNs < kT0 + kSeconds * 1000 * kMs; nowNs += kMs)
        taken += budget.take(1, nowNs) ? 1 : 0;
    EXPECT_GE(taken, kSize * kSeconds + kSize - 1);
    EXPECT_LE(taken, kSize * kSeconds + kSize);
}

} // namespace

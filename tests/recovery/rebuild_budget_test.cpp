#include "recovery/rebuild_budget.h"

#include <gtest/gtest.h>

namespace recovery {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1000 * kSecond;
constexpr std::uint64_t kBig = RebuildBudget::kWorkPerSecond / 8;

// Spends big decodes for a shape at one moment until the budget says no:
// how many went.
int spendUntilRefused(RebuildBudget& budget, bool vouched, std::int64_t nowNs)
{
    int decodes = 0;
    while (decodes < 100 && budget.allows(0, kBig, vouched, nowNs)) {
        budget.spend(kBig, nowNs);
        ++decodes;
    }
    return decodes;
}

TEST(RebuildBudgetTest, ForgedShapesTakeHalfASecondsWorkAndTheStreamsOwnTheRest)
{
    RebuildBudget budget;
    // Blocks the stream does not vouch for stop at half the budget ...
    EXPECT_EQ(spendUntilRefused(budget, false, kStart), 4);
    // ... and the stream's own blocks still find the other half.
    EXPECT_EQ(spendUntilRefused(budget, true, kStart), 4);
    EXPECT_FALSE(budget.allows(0, 1, true, kStart));
    // A second later it is all there again, never more.
    EXPECT_EQ(spendUntilRefused(budget, true, kStart + 5 * kSecond), 8);
    EXPECT_EQ(spendUntilRefused(budget, false, kStart + 5 * kSecond + kSecond / 4), 0);
    EXPECT_EQ(spendUntilRefused(budget, false, kStart + 5 * kSecond + kSecond * 3 / 4), 2);
}

TEST(RebuildBudgetTest, ABlockHasAFixedNumberOfDecodesOverItsLife)
{
    RebuildBudget budget;
    EXPECT_TRUE(budget.allows(RebuildBudget::kDecodesPerBlock - 1, 1, true, kStart));
    EXPECT_FALSE(budget.allows(RebuildBudget::kDecodesPerBlock, 1, true, kStart));
    // Without an arrival time only the block's own count holds.
    EXPECT_TRUE(budget.allows(0, 10 * RebuildBudget::kWorkPerSecond, false, 0));
    EXPECT_FALSE(budget.allows(RebuildBudget::kDecodesPerBlock, 1, false, 0));
}

TEST(RebuildBudgetTest, TheStreamsOwnBlockIsRebuiltEvenWhenOneDecodeCostsMoreThanTheBudget)
{
    RebuildBudget budget;
    budget.spend(RebuildBudget::kWorkPerSecond / 2, kStart);
    EXPECT_FALSE(budget.allows(0, 2 * RebuildBudget::kWorkPerSecond, false, kStart));
    ASSERT_TRUE(budget.allows(0, 2 * RebuildBudget::kWorkPerSecond, true, kStart));
    budget.spend(2 * RebuildBudget::kWorkPerSecond, kStart);
    // The debt is at most one second's work, paid off as time goes on.
    EXPECT_FALSE(budget.allows(0, 1, true, kStart + kSecond / 4));
    EXPECT_TRUE(budget.allows(0, 1, true, kStart + kSecond * 6 / 10));
}

} // namespace
} // namespace recovery

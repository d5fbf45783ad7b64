#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "stream/timestamp.h"

namespace {

struct OrderCase {
    uint64_t earlier;
    uint64_t later;
};

class TimestampOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TimestampOrder, EarlierIsBeforeLaterAndNotTheOtherWay)
{
    const Timestamp a(GetParam().earlier);
    const Timestamp b(GetParam().later);
    EXPECT_TRUE(Timestamp::isBefore(a, b));
    EXPECT_FALSE(Timestamp::isBefore(b, a));
    EXPECT_FALSE(Timestamp::isBefore(a, a));
}

INSTANTIATE_TEST_SUITE_P(
    Wrap, TimestampOrder,
    ::testing::Values(OrderCase{4'294'967'000, 100},        // near, split across the wrap
                      OrderCase{100, 3'000'000},            // far, plain order
                      OrderCase{4'294'967'295, 2'879'999},  // distance 2,880,000 across the wrap
                      // distance 2,880,001 across the wrap: by signed distance the
                      // value after the wrap is still the later one
                      OrderCase{4'294'967'295, 2'880'000},
                      OrderCase{0, 0x7FFFFFFF},             // just under half the circle
                      // exactly half the circle apart: plain order decides
                      OrderCase{0, 0x80000000}, OrderCase{0x7FFFFFFF, 0xFFFFFFFF},
                      OrderCase{5, 6}));

TEST(Timestamp, ExactlyOneOfTwoDistinctValuesIsEarlier)
{
    // Timestamps come off the network: a pair at any distance, the half
    // circle included, must order one way only, or a sort over them breaks.
    const uint32_t samples[] = {0u, 1u, 2'880'000u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu,
                                0xDEADBEEFu, 0x5EADBEEFu};
    for (uint32_t a : samples) {
        for (uint32_t b : samples) {
            const bool ab = Timestamp::isBefore(Timestamp(a), Timestamp(b));
            const bool ba = Timestamp::isBefore(Timestamp(b), Timestamp(a));
            EXPECT_EQ(ab + ba, a == b ? 0 : 1) << a << " " << b;
        }
    }
}

TEST(Timestamp, OrderingIsAStrictWeakOrderingAcrossTheWrap)
{
    // A set held around the wrap spanning more than the 15 s "near" distance
    // (current and played-up-to positions 20 s apart) must still sort
    // consistently.
    std::vector<uint64_t> values;
    for (uint64_t t = 4'294'967'296 - 3'000'000; t < 4'294'967'296; t += 250'000)
        values.push_back(t);
    for (uint64_t t = 0; t < 1'000'000; t += 250'000)
        values.push_back(t);
    std::vector<Timestamp> sorted;
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        sorted.emplace_back(*it);
    std::sort(sorted.begin(), sorted.end(), TimestampEarlier{});
    for (size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(sorted[i].value(), values[i]) << i;
    // Transitivity on every triple.
    for (const Timestamp& a : sorted) {
        for (const Timestamp& b : sorted) {
            for (const Timestamp& c : sorted) {
                if (Timestamp::isBefore(a, b) && Timestamp::isBefore(b, c)) {
                    EXPECT_TRUE(Timestamp::isBefore(a, c));
                }
            }
        }
    }
}

TEST(Timestamp, PlusWrapsModulo2To32)
{
    EXPECT_EQ(Timestamp(4'294'967'000).plus(2040).value(), 1744u);
    EXPECT_EQ(Timestamp(10).plus(5).value(), 15u);
}

TEST(Timestamp, NearMeansWithin15SecondsOnTheCircle)
{
    EXPECT_TRUE(Timestamp::isNear(Timestamp(2'879'999), Timestamp(4'294'967'295)));
    EXPECT_FALSE(Timestamp::isNear(Timestamp(2'880'000), Timestamp(4'294'967'295)));
    EXPECT_TRUE(Timestamp::isNear(Timestamp(100), Timestamp(2'880'100)));
    EXPECT_FALSE(Timestamp::isNear(Timestamp(100), Timestamp(2'880'101)));
}

TEST(Timestamp, WindowEndsAreIncludedAcrossTheWrap)
{
    const uint32_t w = 2'880'000;
    const Timestamp centre(1000); // window reaches back across the wrap
    EXPECT_TRUE(Timestamp::inWindow(Timestamp(1000 + w), centre, w));
    EXPECT_FALSE(Timestamp::inWindow(Timestamp(1000 + w + 1), centre, w));
    const Timestamp back(static_cast<uint32_t>(1000 - w)); // wraps below zero
    EXPECT_TRUE(Timestamp::inWindow(back, centre, w));
    EXPECT_FALSE(Timestamp::inWindow(back.plus(0xFFFFFFFF), centre, w)); // one further back

    EXPECT_TRUE(Timestamp::atOrAfterInWindow(centre, centre, w));
    EXPECT_TRUE(Timestamp::atOrAfterInWindow(Timestamp(1000 + w), centre, w));
    EXPECT_FALSE(Timestamp::beforeInWindow(centre, centre, w));
    EXPECT_TRUE(Timestamp::beforeInWindow(Timestamp(999), centre, w));
    EXPECT_TRUE(Timestamp::beforeInWindow(back, centre, w));
}

} // namespace

// The kept partial sums give the plain in-order loop's bits after any
// sequence of changes: values of mixed magnitudes (so the order of the
// additions shows in the last bits), an entry set to its own value, to
// the other zero, a refill, and the first and last entries.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

#include "audio_out/in_order_sum.h"

using audio_out::InOrderSum;

namespace {

template <int32_t N>
float plainSum(const InOrderSum<N>& values)
{
    float sum = 0.0f;
    for (int32_t i = 0; i < N; ++i)
        sum += values[i];
    return sum;
}

} // namespace

TEST(InOrderSum, KeptPartialSumsGiveThePlainLoopsBits)
{
    constexpr int32_t kN = 64;
    InOrderSum<kN> sum;
    std::mt19937 random(41);
    std::uniform_int_distribution<int32_t> index(0, kN - 1);
    std::uniform_real_distribution<float> unit(0.0f, 2.0f);
    std::uniform_int_distribution<int> action(0, 9);
    sum.fill(1.0f);
    EXPECT_EQ(sum.sum(), 64.0f); // worked out by hand
    sum.set(0, 1e8f);
    sum.set(kN - 1, 3.0f);
    // In order: 1e8 first, then each + 1 and the last + 3 round back to 1e8
    // (its float step is 8); the other way round it would be 1e8 + 64.
    EXPECT_EQ(sum.sum(), 1e8f);
    for (int step = 0; step < 20'000; ++step) {
        const int a = action(random);
        const int32_t i = a == 0 ? 0 : a == 1 ? kN - 1 : index(random);
        if (a == 2)
            sum.set(i, sum[i]); // no change
        else if (a == 3)
            sum.set(i, std::bit_cast<uint32_t>(sum[i]) == 0 ? -0.0f : 0.0f);
        else if (a == 4 && step % 97 == 0)
            sum.fill(unit(random));
        else
            sum.set(i, a == 5 ? unit(random) * 1e7f : unit(random));
        if (step % 3 != 0) { // some changes accumulate before a sum
            ASSERT_EQ(std::bit_cast<uint32_t>(sum.sum()), std::bit_cast<uint32_t>(plainSum(sum))) << "step " << step;
        }
    }
}

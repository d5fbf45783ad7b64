#include "recovery/xor_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace recovery {
namespace {

constexpr int kGuard = 32;
constexpr int kMaxCount = 530;
constexpr int kMaxOffset = 16;

// A buffer with guard bytes around the range under test.
struct Guarded {
    std::vector<std::uint8_t> bytes;
    int offset;

    Guarded(std::mt19937& rng, int off) : bytes(kGuard + kMaxOffset + kMaxCount + kGuard), offset(off)
    {
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(rng());
        }
    }
    std::uint8_t* at() { return bytes.data() + kGuard + offset; }
};

// Every count from 0 to past 512 (all tail shapes, all step boundaries) at
// every alignment of each pointer, against a byte loop; the guards show no
// byte outside the range is touched.
TEST(XorKernelsTest, ThreeOperandXorMatchesByteLoopForEveryCountAndAlignment)
{
    std::mt19937 rng(1);
    for (int count = -1; count <= kMaxCount; ++count) {
        for (int offset = 0; offset < kMaxOffset; ++offset) {
            // The three pointers at different alignments from each other.
            Guarded out(rng, offset), a(rng, (offset * 3 + 1) % kMaxOffset), b(rng, (offset * 7 + 5) % kMaxOffset);
            auto expected = out.bytes;
            for (int i = 0; i < count; ++i) {
                expected[static_cast<std::size_t>(kGuard + out.offset + i)] =
                    static_cast<std::uint8_t>(a.at()[i] ^ b.at()[i]);
            }
            const auto aBefore = a.bytes;
            const auto bBefore = b.bytes;
            xorBlocks(out.at(), a.at(), b.at(), count);
            ASSERT_EQ(out.bytes, expected) << "count " << count << " offset " << offset;
            ASSERT_EQ(a.bytes, aBefore);
            ASSERT_EQ(b.bytes, bBefore);
        }
    }
}

TEST(XorKernelsTest, InPlaceAndFusedXorMatchByteLoop)
{
    std::mt19937 rng(2);
    for (int count = -1; count <= kMaxCount; ++count) {
        for (int offset = 0; offset < kMaxOffset; ++offset) {
            Guarded dst(rng, offset), a(rng, (offset + 9) % kMaxOffset), b(rng, (offset * 5 + 3) % kMaxOffset);
            auto expectedInto = dst.bytes;
            auto expectedInto2 = dst.bytes;
            for (int i = 0; i < count; ++i) {
                const auto at = static_cast<std::size_t>(kGuard + dst.offset + i);
                expectedInto[at] = static_cast<std::uint8_t>(expectedInto[at] ^ a.at()[i]);
                expectedInto2[at] = static_cast<std::uint8_t>(expectedInto2[at] ^ a.at()[i] ^ b.at()[i]);
            }
            Guarded dst2 = dst;
            xorInto(dst.at(), a.at(), count);
            ASSERT_EQ(dst.bytes, expectedInto) << "count " << count << " offset " << offset;
            xorInto2(dst2.at(), a.at(), b.at(), count);
            ASSERT_EQ(dst2.bytes, expectedInto2) << "count " << count << " offset " << offset;
        }
    }
}

TEST(XorKernelsTest, SwapMatchesByteLoopForEveryCountAndAlignment)
{
    std::mt19937 rng(3);
    for (int count = -1; count <= kMaxCount; ++count) {
        for (int offset = 0; offset < kMaxOffset; ++offset) {
            Guarded first(rng, offset), second(rng, (offset * 11 + 8) % kMaxOffset);
            auto expectedFirst = first.bytes;
            auto expectedSecond = second.bytes;
            for (int i = 0; i < count; ++i) {
                std::swap(expectedFirst[static_cast<std::size_t>(kGuard + first.offset + i)],
                          expectedSecond[static_cast<std::size_t>(kGuard + second.offset + i)]);
            }
            swapBlocks(first.at(), second.at(), count);
            ASSERT_EQ(first.bytes, expectedFirst) << "count " << count << " offset " << offset;
            ASSERT_EQ(second.bytes, expectedSecond) << "count " << count << " offset " << offset;
        }
    }
}

TEST(XorKernelsTest, ExactAliasingOfOutputAndInputs)
{
    std::mt19937 rng(4);
    for (int count : {1, 7, 8, 13, 127, 128, 129, 255, 256, 512}) {
        for (int offset : {0, 1, 3, 8}) {
            Guarded x(rng, offset), y(rng, offset);
            const std::vector<std::uint8_t> xBefore(x.at(), x.at() + count);
            const std::vector<std::uint8_t> yBefore(y.at(), y.at() + count);

            xorBlocks(x.at(), x.at(), y.at(), count); // out == first input
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(x.at()[i], xBefore[static_cast<std::size_t>(i)] ^ yBefore[static_cast<std::size_t>(i)]);
            }
            xorBlocks(x.at(), y.at(), x.at(), count); // out == second input: back to the start
            ASSERT_EQ(std::vector<std::uint8_t>(x.at(), x.at() + count), xBefore);

            xorBlocks(x.at(), x.at(), x.at(), count); // all three equal: zero
            ASSERT_EQ(std::vector<std::uint8_t>(x.at(), x.at() + count), std::vector<std::uint8_t>(static_cast<std::size_t>(count), 0));

            swapBlocks(y.at(), y.at(), count); // same address twice: unchanged
            ASSERT_EQ(std::vector<std::uint8_t>(y.at(), y.at() + count), yBefore);
        }
    }
}

} // namespace
} // namespace recovery

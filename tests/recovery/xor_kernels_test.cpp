#include "recovery/xor_kernels.h"

#include "support/recovery/kernel_variants.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace recovery {
namespace {

// Each test runs once per XOR kernel variant.
class XorKernelsTest : public test::KernelVariantTest {};
QUILL_FOR_EVERY_KERNEL_VARIANT(XorKernelsTest);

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
TEST_P(XorKernelsTest, ThreeOperandXorMatchesByteLoopForEveryCountAndAlignment)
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

TEST_P(XorKernelsTest, InPlaceAndFusedXorMatchByteLoop)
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

// Zero to five sources (a source given twice cancels out), every count and
// alignment: the destination takes exactly the XOR of its sources and
// nothing else changes.
TEST_P(XorKernelsTest, AccumulateMatchesByteLoopForEveryCountAndAlignment)
{
    std::mt19937 rng(5);
    for (int count = -1; count <= kMaxCount; ++count) {
        for (int offset = 0; offset < kMaxOffset; ++offset) {
            const int sourceCount = (count + offset) % 6;
            Guarded dst(rng, offset);
            std::vector<Guarded> sources;
            std::vector<const std::uint8_t*> pointers;
            for (int s = 0; s < sourceCount; ++s) {
                sources.emplace_back(rng, (offset * (s + 3) + s) % kMaxOffset);
            }
            for (auto& source : sources) {
                pointers.push_back(source.at());
            }
            if (sourceCount == 5) {
                pointers[4] = pointers[1]; // cancels the second source
            }
            auto expected = dst.bytes;
            for (int i = 0; i < count; ++i) {
                for (const std::uint8_t* p : pointers) {
                    expected[static_cast<std::size_t>(kGuard + dst.offset + i)] ^= p[i];
                }
            }
            xorAccumulate(dst.at(), pointers.data(), sourceCount, count);
            ASSERT_EQ(dst.bytes, expected) << "count " << count << " offset " << offset << " sources " << sourceCount;
        }
    }
}

// The eleven combinations of four sources land in their own slots, every
// count and alignment, and neither the sources nor the guards change.
TEST_P(XorKernelsTest, WindowFillMatchesByteLoopForEveryCountAndAlignment)
{
    std::mt19937 rng(6);
    for (int count = 0; count <= kMaxCount; ++count) {
        const int offset = count % kMaxOffset;
        std::vector<Guarded> buffers;
        for (int v = 0; v < 16; ++v) {
            buffers.emplace_back(rng, (offset + 5 * v) % kMaxOffset);
        }
        std::vector<std::vector<std::uint8_t>> expected;
        std::uint8_t* slots[16];
        for (int v = 0; v < 16; ++v) {
            Guarded& buffer = buffers[static_cast<std::size_t>(v)];
            slots[v] = buffer.at();
            expected.push_back(buffer.bytes);
            if (v == 0 || (v & (v - 1)) == 0) {
                continue; // slot 0 is never written, slots 1, 2, 4, 8 only read
            }
            for (int i = 0; i < count; ++i) {
                std::uint8_t sum = 0;
                for (int bit = 0; bit < 4; ++bit) {
                    if ((v >> bit) & 1) {
                        sum ^= buffers[static_cast<std::size_t>(1 << bit)].at()[i];
                    }
                }
                expected.back()[static_cast<std::size_t>(kGuard + buffer.offset + i)] = sum;
            }
        }
        xorKernels().fillWindow(slots, count);
        for (int v = 0; v < 16; ++v) {
            ASSERT_EQ(buffers[static_cast<std::size_t>(v)].bytes, expected[static_cast<std::size_t>(v)])
                << "count " << count << " slot " << v;
        }
    }
}

TEST_P(XorKernelsTest, SwapMatchesByteLoopForEveryCountAndAlignment)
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

TEST_P(XorKernelsTest, ExactAliasingOfOutputAndInputs)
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

namespace recovery {
namespace {

// The processor probe: the variant it picks runs here, the portable one runs
// everywhere, and a selected variant is the one in use.
TEST(XorKernelDispatchTest, BestVariantRunsAndEverySupportedVariantCanBeSelected)
{
    const XorKernelVariant before = activeXorKernelVariant();
    EXPECT_TRUE(xorKernelVariantSupported(bestXorKernelVariant()));
    EXPECT_TRUE(xorKernelVariantSupported(XorKernelVariant::Portable));
    for (XorKernelVariant variant : {XorKernelVariant::Portable, XorKernelVariant::Avx2, XorKernelVariant::Avx512}) {
        const bool supported = xorKernelVariantSupported(variant);
        EXPECT_EQ(selectXorKernelVariant(variant), supported);
        if (supported) {
            EXPECT_EQ(activeXorKernelVariant(), variant);
        }
    }
    EXPECT_TRUE(selectXorKernelVariant(before));
}

} // namespace
} // namespace recovery

// The sample history and its hook: lengths, wrapping, growth, scaling.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "web/sample_history.h"
#include "web/sample_hook.h"

namespace {

using web::SampleHistory;

// The real-time side only touches atomics that never fall back to a lock.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic_ref<float>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// With a power-of-two step and a zero or -0.5 start the values are exact floats, so results can be
// compared with == after scaling by 32768.
std::vector<float> ramp(int n, float from = 0.0f, float step = 1.0f / 65536.0f)
{
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = from + step * static_cast<float>(i);
    return v;
}

// An unwritten sample reads 1e-11 rather than 0, which tells it apart from stored silence.
TEST(SampleHistory, FreshHistoryIsFirstLengthOfUnwrittenSamples)
{
    SampleHistory h(false);
    EXPECT_EQ(h.ringLength(), 52672);
    EXPECT_EQ(h.writePosition(), 0);
    EXPECT_EQ(h.capacity(), 2014224);
    std::vector<float> out(1000);
    // A start of -500 makes the window straddle index 0, so the copy has to take samples from both
    // ends of the ring.
    h.copyOut(-500, 1000, out.data());
    for (float v : out)
        ASSERT_EQ(v, 1e-11f);
    EXPECT_EQ(h.takeSampleCount(3), -1) << "no window was shown yet";
    EXPECT_EQ(h.takeSampleCount(3), 0) << "taken means reset";
}

// Full scale 1.0 is stored as 32768, and louder input keeps its size: 1.5 x 32768 = 49152.
TEST(SampleHistory, StoresScaledAndUnclamped)
{
    auto history = std::make_shared<SampleHistory>(false);
    web::InterfaceSampleHook hook(history);
    const float block[] = {1.5f, -1.0f, 0.25f};
    hook.onSamples(block, 3);
    EXPECT_EQ(history->sampleAt(0), 49152.0f);
    EXPECT_EQ(history->sampleAt(1), -32768.0f);
    EXPECT_EQ(history->sampleAt(2), 8192.0f);
    EXPECT_EQ(history->writePosition(), 3);
}

// With a length of 52672, 2.5 lengths are 131680 samples. From 0 they pass the end twice and stop
// at 26336; from 52662 they reach 184342, which is three passes and position 26326.
TEST(SampleHistory, WrapsAtTheLength)
{
    struct Case {
        const char* name;
        int before; // samples stored first
        int block;
        int wraps;
    };
    const int L = SampleHistory::kFirstLength;
    const Case cases[] = {
        {"count 0 stores nothing", 100, 0, 0},
        {"exactly up to the end", 100, L - 100, 1},
        {"2.5 lengths from 0", 0, L * 5 / 2, 2},
        {"2.5 lengths from near the end", L - 10, L * 5 / 2, 3},
    };
    for (const Case& c : cases) {
        SampleHistory h(false);
        const auto first = ramp(c.before, -0.5f);
        h.store(first.data(), c.before);
        // Taking the count resets it, so the check below sees the wraps of the second store alone.
        h.takeWrapCount();
        const auto block = ramp(c.block, 0.0f, 1.0f / 262144.0f);
        h.store(block.data(), c.block);
        EXPECT_EQ(h.takeWrapCount(), c.wraps) << c.name;
        const int head = static_cast<int>((std::int64_t{c.before} + c.block) % L);
        EXPECT_EQ(h.writePosition(), head) << c.name;
        // A shorter block leaves older samples in the ring, so this comparison would not hold for
        // it.
        if (c.block >= L) {
            // The ring holds the block's newest L samples, the newest just
            // before the write position.
            std::vector<float> out(static_cast<std::size_t>(L));
            // The write position is also where the oldest sample lies, so a full length read from
            // there comes out in time order.
            h.copyOut(head, L, out.data());
            for (int i = 0; i < L; i += 997)
                ASSERT_EQ(out[static_cast<std::size_t>(i)], block[static_cast<std::size_t>(c.block - L + i)] * 32768.0f)
                    << c.name << " sample " << i;
        }
    }
}

// Growth takes three steps: the request is recorded, the next store marks it pending, and
// finishPendingResizeIfIdle commits it. The 66560 asked for becomes 66576, and 28672 on top gives
// 95248.
TEST(SampleHistory, GrowsOnTheNextBlockAndCommitsOnTheNextRequest)
{
    SampleHistory h(false);
    const auto block = ramp(1024, 0.001f);
    h.requestLength(65536 + 1024); // an exact multiple of 16 still goes up by 16
    EXPECT_FALSE(h.growthPending());
    h.finishPendingResizeIfIdle();
    EXPECT_EQ(h.ringLength(), 52672) << "nothing is due before a block noted it";

    h.store(block.data(), 1024);
    EXPECT_TRUE(h.growthPending());
    EXPECT_EQ(h.ringLength(), 52672);
    // Until the commit the writer keeps wrapping at the old length.
    std::vector<float> filler(52672 - 1024, 0.0f);
    // 1024 + 51648 = 52672, so the position returns to 0 although a longer ring is already
    // pending. The filler starts at index 1024 and leaves sample 5 alone.
    h.store(filler.data(), static_cast<int>(filler.size()));
    EXPECT_EQ(h.writePosition(), 0);

    h.finishPendingResizeIfIdle();
    EXPECT_FALSE(h.growthPending());
    EXPECT_EQ(h.ringLength(), 66576 + 28672);
    // The first and last sample of the added part, 52672 to 95247, must both read as unwritten.
    EXPECT_EQ(h.sampleAt(52672), 1e-11f);
    EXPECT_EQ(h.sampleAt(95247), 1e-11f);
    EXPECT_EQ(h.sampleAt(5), block[5] * 32768.0f) << "growth keeps what was stored";

    // Never shrinks; a smaller request changes nothing.
    h.requestLength(1000);
    // Growth is noted in store, so without this block the smaller request would not have been
    // tried at all.
    h.store(block.data(), 16);
    h.finishPendingResizeIfIdle();
    EXPECT_EQ(h.ringLength(), 95248);
    EXPECT_EQ(h.requestedLength(), 66560);
}

// The third constructor argument caps the ring at 60000. A request of 2^30 is cut to that, and the
// request still being larger must not leave growth pending on later blocks.
TEST(SampleHistory, GrowthStopsAtTheReservedCapacity)
{
    SampleHistory h(false, 192000.0f, 60000);
    const float one = 0.5f;
    h.requestLength(1 << 30);
    h.store(&one, 1);
    h.commitGrowth();
    EXPECT_EQ(h.ringLength(), 60000);
    h.store(&one, 1);
    EXPECT_FALSE(h.growthPending()) << "nothing more can be due";
}

// The loud sample at index 3896 is among the newest 256 and is skipped, while index 2816 still
// counts. The peak is a magnitude, so -0.75 gives +24576.
TEST(SampleHistory, RecentPeakEndsTwoHundredFiftySixBeforeTheNewest)
{
    SampleHistory h(false);
    std::vector<float> block(4096, 0.0f);
    block[4096 - 256 - 1024] = -0.75f; // the oldest sample of the window
    block[4096 - 200] = 1.0f; // too new to count
    h.store(block.data(), 4096);
    EXPECT_EQ(h.recentPeak(), 0.75f * 32768.0f);
}

// The constructor flag decides whether a history has events. Each wait that succeeds uses up the
// signal for its own view, so view 5 still sees the block after view 4 took it.
TEST(SampleHistory, EventsReportABlockOncePerView)
{
    SampleHistory player(true);
    SampleHistory output(false);
    EXPECT_FALSE(player.waitForSamples(4)) << "no block yet: the wait times out";
    player.store(nullptr, 0); // a count of 0 still signals
    EXPECT_TRUE(player.waitForSamples(4));
    EXPECT_TRUE(player.waitForSamples(5)) << "each view sees the block";
    EXPECT_FALSE(player.waitForSamples(4)) << "consumed";
    EXPECT_FALSE(player.waitForSamples(31));
    output.store(nullptr, 0);
    EXPECT_FALSE(output.waitForSamples(4)) << "the output history has no events";
}

// Slots run from 0 to 30. Writes to 31 or -1 are dropped, and reads of 31 give 0 for the position
// and -1 for the count.
TEST(SampleHistory, SlotsOutsideTheViewsAreIgnored)
{
    SampleHistory h(false);
    h.setReadPosition(31, 77);
    h.setReadPosition(-1, 77);
    EXPECT_EQ(h.readPosition(31), 0);
    h.setReadPosition(30, 77);
    EXPECT_EQ(h.readPosition(30), 77);
    EXPECT_EQ(h.takeSampleCount(31), -1);
}

} // namespace

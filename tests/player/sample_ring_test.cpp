/*
 * Pins down how one-plane and multi-plane sample rings copy, slide, refuse and log. Each case
 * table feeds two parameterised tests, one through the copying call and one through the in-place
 * call, so both are held to the same counts and samples. A test sets the stream start with
 * resetCounters, fills the ring, makes the call in question, then compares counters, samples and
 * captured log. A sample's slot is its stream counter modulo the capacity, so starts near the last
 * slot exercise wrapping. Later tests chain overlap-add frames and plane-wise reads whose results
 * depend on what earlier calls left behind.
 */
#include "player/sample_ring.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/player/ring_log.h"

namespace {

using player::MultiChannelSampleRing;
using player::SampleRing;

// The expected log texts in both tables spell this name out, so changing it here means changing
// them too.
constexpr char kName[] = "Test.ring";

// Sample number k carries the value k (exact in float below 2^24), so a
// read shows which samples it got and in what order.
std::vector<float> sequence(uint64_t first, uint32_t count)
{
    std::vector<float> v(count);
    // The modulo keeps large counters exact in float. A stream starting at 2^32 - 10 yields
    // 16777206 to 16777215 and then 0, 1, 2, because 2^32 is a multiple of 2^24.
    for (uint32_t i = 0; i < count; ++i)
        v[i] = static_cast<float>((first + i) % (1u << 24));
    return v;
}

// One ring state, one read request and its outcome. The rows follow two rules: copied is the
// smaller of count and filled, and the advance is the smaller of slide and copied.
struct ReadCase {
    const char* name;
    uint32_t capacity;
    uint64_t startCounter; // where the stream starts (counters reset there)
    uint32_t filled;       // samples written before the read
    uint32_t count;
    // How far the read counter should move. Being smaller than count leaves an overlap that the
    // next read sees again.
    uint32_t slide;
    uint32_t expectCopied;
    uint32_t expectAdvance;
    const char* expectLog; // nullptr: nothing logged
};

// WrapAtSlot16000 takes 384 samples up to the end of the slots and 616 from slot 0. In
// NonPowerOfTwoPast2To32 the counter passes 2^32 at slot 119296; a counter cut to 32 bits would
// jump to slot 0 there, since 192000 does not divide 2^32.
const ReadCase kReadCases[] = {
    {"FreshRing", 16384, 0, 0, 100, 100, 0, 0,
     "Buffer empty, but 100 samples requested @ Test.ring (reading 0 instead, sliding size 100)"},
    {"CountZero", 16384, 0, 50, 0, 0, 0, 0, nullptr},
    {"SlidingWindow", 16384, 0, 5000, 4096, 3072, 4096, 3072, nullptr},
    {"ExactlyFull", 16384, 0, 8192, 8192, 7680, 8192, 7680, nullptr},
    {"ShortSlidingRead", 16384, 0, 2000, 4096, 3072, 2000, 2000,
     "Buffer empty, but 4096 samples requested @ Test.ring (reading 2000 instead, sliding size 3072)"},
    {"SlideBeyondCopied", 16384, 0, 5000, 8192, 7680, 5000, 5000,
     "Buffer empty, but 8192 samples requested @ Test.ring (reading 5000 instead, sliding size 7680)"},
    {"SlideZeroKeepsSamples", 16384, 0, 10, 10, 0, 10, 0, nullptr},
    {"WrapAtSlot16000", 16384, 16000, 1000, 1000, 1000, 1000, 1000, nullptr},
    {"FrameAcrossTheEnd", 16384, 16000, 9000, 8192, 7680, 8192, 7680, nullptr},
    {"NonPowerOfTwoPast2To32", 192000, (uint64_t{1} << 32) - 10, 20, 20, 20, 20, 20, nullptr},
    {"BackupRingWrap", 102400, 102300, 300, 300, 300, 300, 300, nullptr},
};

// Holds no state of its own; it only ties the two read tests to the same table, so a new row is
// run through both.
class RingRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RingRead, CopiesSlidesZeroFillsAndLogs)
{
    const ReadCase& c = GetParam();
    playertest::LogCapture log;
    SampleRing ring(kName, log.logger(), c.capacity);
    ring.resetCounters(c.startCounter);
    const auto source = sequence(c.startCounter, c.filled);
    // Rows must fit their ring: a short fill would log a line of its own and make the later counts
    // meaningless, so the test stops here.
    ASSERT_EQ(ring.write(source.data(), c.filled), c.filled);

    // Four extra elements stand behind the request. Neither a sample nor the zero fill is ever -1,
    // so a changed value at index count betrays an overrun.
    std::vector<float> destination(c.count + 4, -1.0f);
    EXPECT_EQ(ring.read(destination.data(), c.count, c.slide), c.expectCopied);
    EXPECT_EQ(ring.readCounter() - c.startCounter, c.expectAdvance);
    // Unread samples drop by the slide, not by the number copied. SlidingWindow copies 4096 of
    // 5000 but still has 5000 - 3072 = 1928 left.
    EXPECT_EQ(ring.available(), c.filled - c.expectAdvance);
    for (uint32_t i = 0; i < c.expectCopied; ++i)
        ASSERT_EQ(destination[i], source[i]) << "sample " << i;
    for (uint32_t i = c.expectCopied; i < c.count; ++i)
        ASSERT_EQ(destination[i], 0.0f) << "zero fill at " << i;
    EXPECT_EQ(destination[c.count], -1.0f) << "wrote past the request";

    // The samples beyond the slide open the next read.
    if (c.expectCopied > c.expectAdvance) {
        // At least one sample is still unread in this branch, so the extra read cannot run short
        // and add a log line to those checked below. For SlidingWindow it must deliver sample
        // 3072.
        std::vector<float> next(1);
        ring.read(next.data(), 1, 1);
        EXPECT_EQ(next[0], source[c.expectAdvance]);
    }

    const auto entries = log.entries();
    if (c.expectLog) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, QuillLogger::kError);
        // The raw entry text ends in a newline, whereas the strings from texts() used further down
        // compare without one.
        EXPECT_EQ(std::string(entries[0].text), std::string(c.expectLog) + "\n");
    } else {
        // The message is streamed only when the expectation fails, so entries[0] is not touched
        // while the list is empty.
        EXPECT_TRUE(entries.empty()) << entries[0].text;
    }
}

// The same table read in place: the same samples, slide, zero fill and log
// line; the ring's own slots are handed out only for a whole run that does
// not cross the end of the slots.
TEST_P(RingRead, InPlaceGivesWhatACopyGivesAndBorrowsOnlyWholeUnwrappedRuns)
{
    const ReadCase& c = GetParam();
    playertest::LogCapture log;
    SampleRing ring(kName, log.logger(), c.capacity);
    ring.resetCounters(c.startCounter);
    const auto source = sequence(c.startCounter, c.filled);
    ASSERT_EQ(ring.write(source.data(), c.filled), c.filled);

    std::vector<float> destination(c.count + 4, -1.0f);
    const float* window = ring.readInPlace(destination.data(), c.count, c.slide);
    const uint64_t startSlot = c.startCounter % c.capacity;
    // FrameAcrossTheEnd has all its samples, but 16000 + 8192 passes 16384, so it must be copied.
    // ExactlyFull ends at 8192 and is borrowed. CountZero also counts as borrowed: zero of zero
    // samples are there, and the pointer is the start slot.
    const bool borrowed = c.expectCopied == c.count && startSlot + c.count <= c.capacity;
    EXPECT_EQ(window, borrowed ? ring.slots() + startSlot : destination.data());
    EXPECT_EQ(ring.readCounter() - c.startCounter, c.expectAdvance);
    // A borrowed window is compared after the read counter has moved on. That holds only because
    // nothing is written in between; a later write may reuse slots that were given up.
    for (uint32_t i = 0; i < c.expectCopied; ++i)
        ASSERT_EQ(window[i], source[i]) << "sample " << i;
    for (uint32_t i = c.expectCopied; i < c.count; ++i)
        ASSERT_EQ(window[i], 0.0f) << "zero fill at " << i;
    if (!borrowed) {
        EXPECT_EQ(destination[c.count], -1.0f) << "wrote past the request";
    }

    const auto entries = log.entries();
    if (c.expectLog) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(std::string(entries[0].text), std::string(c.expectLog) + "\n");
    } else {
        EXPECT_TRUE(entries.empty()) << entries[0].text;
    }
}

// The row name becomes the test name, so it must be unique in its table and made of letters,
// digits or underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cases, RingRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One ring state and one write request. The expected count is the smaller of count and the free
// space, capacity minus unread; for FullRingKeepsWhatFits that is 1300 - 1000 = 300.
struct WriteCase {
    const char* name;
    uint32_t capacity;
    uint64_t startCounter;
    uint32_t unread; // samples already in the ring
    uint32_t count;
    uint32_t expectWritten;
    const char* expectLog;
};

// WrapAtSlot16380 puts four samples into slots 16380 to 16383 and six into slots 0 to 5. A partial
// write keeps the front of the source and drops its tail.
const WriteCase kWriteCases[] = {
    {"FullRingKeepsWhatFits", 1300, 0, 1000, 1000, 300,
     "Buffer too full: cannot write 1000 samples @ Test.ring (writing 300)"},
    {"WholeRing", 16384, 0, 0, 16384, 16384, nullptr},
    {"OneMoreThanTheRing", 16384, 0, 0, 16448, 16384,
     "Buffer too full: cannot write 16448 samples @ Test.ring (writing 16384)"},
    {"IntoAFullRing", 16384, 0, 16384, 1, 0, "Buffer too full: cannot write 1 samples @ Test.ring (writing 0)"},
    {"CountZero", 16384, 0, 5, 0, 0, nullptr},
    {"WrapAtSlot16380", 16384, 16380, 0, 10, 10, nullptr},
    {"NonPowerOfTwoPast2To32", 192000, (uint64_t{1} << 32) - 10, 0, 20, 20, nullptr},
};

class RingWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(RingWrite, StoresWhatFitsInStreamOrder)
{
    const WriteCase& c = GetParam();
    playertest::LogCapture log;
    SampleRing ring(kName, log.logger(), c.capacity);
    ring.resetCounters(c.startCounter);
    const auto old = sequence(c.startCounter, c.unread);
    ASSERT_EQ(ring.write(old.data(), c.unread), c.unread);

    // Numbering continues where the unread samples stop, so old and new values form one sequence
    // and a misplaced sample shows up by its value.
    const auto source = sequence(c.startCounter + c.unread, c.count);
    EXPECT_EQ(ring.write(source.data(), c.count), c.expectWritten);
    EXPECT_EQ(ring.writeCounter() - c.startCounter, c.unread + c.expectWritten);
    for (uint32_t i = 0; i < c.expectWritten; ++i) {
        // Slots are inspected directly rather than through a read, so a fault in reading cannot
        // hide one in writing.
        const uint64_t k = c.startCounter + c.unread + i;
        ASSERT_EQ(ring.slots()[k % c.capacity], source[i]) << "sample " << k;
    }
    // Nothing already unread was overwritten.
    for (uint32_t i = 0; i < c.unread; ++i)
        ASSERT_EQ(ring.slots()[(c.startCounter + i) % c.capacity], old[i]);

    const auto texts = log.texts();
    if (c.expectLog) {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.expectLog);
    } else {
        EXPECT_TRUE(texts.empty());
    }
}

// Slots filled in place and published hold what a write stores, or, when
// the whole count does not fit, nothing is offered, stored or logged.
TEST_P(RingWrite, InPlaceSlotsTakeWholeWritesInStreamOrder)
{
    const WriteCase& c = GetParam();
    playertest::LogCapture log;
    SampleRing ring(kName, log.logger(), c.capacity);
    ring.resetCounters(c.startCounter);
    const auto old = sequence(c.startCounter, c.unread);
    ASSERT_EQ(ring.write(old.data(), c.unread), c.unread);

    const auto source = sequence(c.startCounter + c.unread, c.count);
    const SampleRing::WriteSlots slots = ring.slotsToWrite(c.count);
    // Unlike write, the in-place path is all or nothing: FullRingKeepsWhatFits has 300 free slots
    // for 1000 samples and gets a null pointer. The return keeps the test from publishing slots it
    // never received.
    if (c.expectWritten < c.count) {
        EXPECT_EQ(slots.first, nullptr);
        EXPECT_EQ(ring.writeCounter() - c.startCounter, c.unread);
        EXPECT_TRUE(log.texts().empty());
        return;
    }
    // Also reached by CountZero, so a request for nothing must still give a non-null pointer; null
    // is kept for a refusal.
    ASSERT_NE(slots.first, nullptr);
    ASSERT_LE(slots.firstCount, c.count);
    std::copy_n(source.begin(), slots.firstCount, slots.first);
    // Whatever the first run does not take goes to the second. Without a wrap the remaining range
    // is empty and the second pointer is not dereferenced.
    std::copy(source.begin() + slots.firstCount, source.end(), slots.second);
    // Filling the slots must not move the counter. Only publish makes the samples visible, so a
    // reader never meets half-filled slots.
    EXPECT_EQ(ring.writeCounter() - c.startCounter, c.unread);
    ring.publish(c.count);
    EXPECT_EQ(ring.writeCounter() - c.startCounter, c.unread + c.count);
    std::vector<float> back(c.unread + c.count);
    ASSERT_EQ(ring.read(back.data(), c.unread + c.count, 0), c.unread + c.count);
    auto expected = old;
    expected.insert(expected.end(), source.begin(), source.end());
    EXPECT_EQ(back, expected);
    EXPECT_TRUE(log.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RingWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first frame has no predecessor, so its hop reads back as ones. After that the first frame -
// hop samples of a frame land on the previous tail and become 2.
TEST(RingOverlapAdd, FramesOfOnesGiveOnesAndTwosWhereTheyOverlap)
{
    playertest::LogCapture log;
    struct Shape {
        uint32_t capacity, frame, hop;
    };
    // The overlaps are 1024, 512 and 512 samples. In the last shape the overlap equals the hop, so
    // the later reads hold only twos. With 16384 slots and a hop of 7680, the third frame starts
    // at 15360 and crosses the end.
    for (const Shape s : {Shape{192000, 4096, 3072}, Shape{16384, 8192, 7680}, Shape{16384, 1024, 512}}) {
        SampleRing ring(kName, log.logger(), s.capacity);
        const std::vector<float> ones(s.frame, 1.0f);
        ring.writeOverlapAdd(ones.data(), s.frame, s.hop);
        std::vector<float> out(s.hop);
        ASSERT_EQ(ring.available(), s.hop);
        ring.read(out.data(), s.hop, s.hop);
        for (float v : out)
            ASSERT_EQ(v, 1.0f);
        for (int frame = 0; frame < 3; ++frame) {
            ring.writeOverlapAdd(ones.data(), s.frame, s.hop);
            ASSERT_EQ(ring.read(out.data(), s.hop, s.hop), s.hop);
            const uint32_t head = s.frame - s.hop;
            for (uint32_t i = 0; i < s.hop; ++i)
                ASSERT_EQ(out[i], i < head ? 2.0f : 1.0f) << "frame " << s.frame << " sample " << i;
        }
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST(RingOverlapAdd, RefusalCountsTheWholeFrameAndLeavesTheRingAsItWas)
{
    playertest::LogCapture log;
    // 190,000 unread on a 192,000 ring: the hop of 3,072 would fit, the
    // frame of 4,096 does not.
    SampleRing big(kName, log.logger(), 192000);
    const std::vector<float> filler(190000, 0.5f);
    big.write(filler.data(), 190000);
    const std::vector<float> frame(4096, 1.0f);
    big.writeOverlapAdd(frame.data(), 4096, 3072);
    EXPECT_EQ(big.writeCounter(), 190000u);

    // Exactly full is accepted, one more is refused.
    SampleRing ring(kName, log.logger(), 16384);
    // One sample more than half the ring: 8192 of them plus a frame of 8192 fill it exactly, 8193
    // do not leave enough room.
    const std::vector<float> some(8193, 0.25f);
    ring.write(some.data(), 16384 - 8192);
    const std::vector<float> f8192(8192, 1.0f);
    ring.writeOverlapAdd(f8192.data(), 8192, 7680);
    EXPECT_EQ(ring.writeCounter(), 8192u + 7680u);
    ring.resetCounters();
    ring.write(some.data(), 8193);
    // The snapshot covers the slots beyond the write counter too, where a frame's tail is kept. A
    // refused frame that disturbed only the tail would leave the counters looking right.
    const std::vector<float> before(ring.slots(), ring.slots() + 16384);
    ring.writeOverlapAdd(f8192.data(), 8192, 7680);
    EXPECT_EQ(ring.writeCounter(), 8193u);
    EXPECT_EQ(std::memcmp(before.data(), ring.slots(), sizeof(float) * 16384), 0);

    // A frame as long as the ring fits only into an empty ring.
    SampleRing pilot(kName, log.logger(), 4096);
    // The second frame finds 3072 samples unread, and 3072 + 4096 exceeds 4096. The tail slots
    // must be free as well, although only the hop is counted as available.
    pilot.writeOverlapAdd(frame.data(), 4096, 3072);
    EXPECT_EQ(pilot.available(), 3072u);
    pilot.writeOverlapAdd(frame.data(), 4096, 3072);
    EXPECT_EQ(pilot.available(), 3072u);

    const auto texts = log.texts();
    // One line for each refused frame, in call order; the accepted frames log nothing. The text
    // names the frame length, not the hop.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Buffer too full: cannot write 4096 samples in sliding window @ Test.ring");
    EXPECT_EQ(texts[1], "Buffer too full: cannot write 8192 samples in sliding window @ Test.ring");
    EXPECT_EQ(texts[2], "Buffer too full: cannot write 4096 samples in sliding window @ Test.ring");
}

TEST(RingOverlapAdd, AFrameAfterARefusedOneCompletesTheLastAcceptedTail)
{
    playertest::LogCapture log;
    SampleRing ring(kName, log.logger(), 2048);
    std::vector<float> a(1024, 1.0f), b(1024, 5.0f), c(1024, 2.0f), out(512);
    ring.writeOverlapAdd(a.data(), 1024, 512);
    ring.writeOverlapAdd(a.data(), 1024, 512);
    ring.writeOverlapAdd(a.data(), 1024, 512); // 1536 unread
    ring.writeOverlapAdd(b.data(), 1024, 512); // refused: 1536 + 1024 > 2048
    ring.read(out.data(), 512, 512);
    ring.read(out.data(), 512, 512);
    ring.read(out.data(), 512, 512);
    // Samples 1536 to 2047 still carry the third frame's tail of ones, so adding twos gives 3. Had
    // the refused fives been added or stored, the sum would differ.
    ring.writeOverlapAdd(c.data(), 1024, 512);
    ring.read(out.data(), 512, 512);
    for (float v : out)
        ASSERT_EQ(v, 3.0f) << "the refused frame left something behind";
}

TEST(RingOverlapAdd, WrappingGivesTheSameSamplesAsNotWrapping)
{
    playertest::LogCapture log;
    std::vector<float> frame(1024);
    // Multiples of one half up to 512.5, so each value and each sum is exact in float and the
    // results can be compared byte for byte.
    for (uint32_t i = 0; i < 1024; ++i)
        frame[i] = static_cast<float>(i) * 0.5f + 1.0f;
    auto run = [&](uint64_t start) {
        SampleRing ring(kName, log.logger(), 16384);
        ring.resetCounters(start);
        std::vector<float> out(512 * 4);
        for (int k = 0; k < 4; ++k) {
            ring.writeOverlapAdd(frame.data(), 1024, 512);
            ring.read(out.data() + 512 * k, 512, 512);
        }
        return out;
    };
    const auto plain = run(0);
    // Starting at 15684, the first frame reaches the end after 700 samples, inside its stored
    // half. The second starts at 16196 and reaches it after 188, inside its added half.
    const auto wrapped = run(16384 - 700); // both the added and the stored parts cross the end
    EXPECT_EQ(std::memcmp(plain.data(), wrapped.data(), plain.size() * sizeof(float)), 0);
}

// A plane occupies kStride floats of the block, and its values start at 1000 times the plane
// number, so a mix-up of planes or positions is visible in the value.
TEST(MultiChannelRing, PlanesMoveTogetherAndShortReadsZeroFillEveryPlane)
{
    playertest::LogCapture log;
    constexpr uint32_t kStride = 300;
    MultiChannelSampleRing ring("Test.planes", log.logger(), 16384, kStride);
    std::vector<float> block(kStride * MultiChannelSampleRing::kPlanes);
    for (uint32_t p = 0; p < MultiChannelSampleRing::kPlanes; ++p)
        for (uint32_t i = 0; i < 100; ++i)
            block[p * kStride + i] = static_cast<float>(p * 1000 + i);
    // Forty samples of each plane go before the end and sixty after it.
    ring.resetCounters(16384 - 40); // the block wraps in every plane
    EXPECT_EQ(ring.write(block.data(), 100), 100u);
    EXPECT_EQ(ring.writeCounter(), 16384u - 40 + 100);

    std::vector<float> out(kStride * MultiChannelSampleRing::kPlanes, -1.0f);
    EXPECT_EQ(ring.read(out.data(), 150, 150), 100u);
    for (uint32_t p = 0; p < MultiChannelSampleRing::kPlanes; ++p) {
        for (uint32_t i = 0; i < 100; ++i)
            ASSERT_EQ(out[p * kStride + i], static_cast<float>(p * 1000 + i)) << "plane " << p;
        for (uint32_t i = 100; i < 150; ++i)
            ASSERT_EQ(out[p * kStride + i], 0.0f) << "plane " << p;
        for (uint32_t i = 150; i < kStride; ++i)
            ASSERT_EQ(out[p * kStride + i], -1.0f) << "touched beyond the request, plane " << p;
    }
    // A short read logs once for the whole ring, not once per plane.
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "Buffer empty, but 150 samples requested @ Test.planes (reading 100 instead, sliding size 150)");
}

// A reader that takes only the first planes in some frames (ordinary
// streams leave the quantiser steps behind) must stay in step in all five:
// the next full read sees every plane at the same position.
TEST(MultiChannelRing, ReadingFewerPlanesLeavesTheRestUntouchedAndInStep)
{
    playertest::LogCapture log;
    constexpr uint32_t kStride = 64;
    MultiChannelSampleRing ring("Test.planes", log.logger(), 128, kStride);
    std::vector<float> block(kStride * MultiChannelSampleRing::kPlanes);
    for (uint32_t p = 0; p < MultiChannelSampleRing::kPlanes; ++p)
        for (uint32_t i = 0; i < kStride; ++i)
            block[p * kStride + i] = static_cast<float>(p * 1000 + i);
    // From slot 100 of 128, the 64 samples split into 28 and 36.
    ring.resetCounters(100); // the window wraps
    ASSERT_EQ(ring.write(block.data(), 64), 64u);

    std::vector<float> out(kStride * MultiChannelSampleRing::kPlanes, -1.0f);
    EXPECT_EQ(ring.read(out.data(), 40, 24, kStride, 3), 40u); // short of nothing; slides 24
    for (uint32_t p = 0; p < MultiChannelSampleRing::kPlanes; ++p)
        for (uint32_t i = 0; i < 40; ++i)
            ASSERT_EQ(out[p * kStride + i], p < 3 ? static_cast<float>(p * 1000 + i) : -1.0f) << p << " " << i;
    EXPECT_EQ(ring.readCounter(), 124u);

    // Short by 10: only the planes read are zero-filled.
    std::fill(out.begin(), out.end(), -1.0f);
    // After the slide of 24, 40 samples are left, so the slide of 50 is cut to 40 and the ring is
    // empty. Values now start at 24; plane 1 opens with 1024.
    EXPECT_EQ(ring.read(out.data(), 50, 50, kStride, 2), 40u);
    for (uint32_t p = 0; p < MultiChannelSampleRing::kPlanes; ++p)
        for (uint32_t i = 0; i < 50; ++i) {
            const float want = p >= 2 ? -1.0f : i < 40 ? static_cast<float>(p * 1000 + 24 + i) : 0.0f;
            ASSERT_EQ(out[p * kStride + i], want) << p << " " << i;
        }

    // Every plane continues where the counters stand.
    ASSERT_EQ(ring.write(block.data(), 8), 8u);
    std::fill(out.begin(), out.end(), -1.0f);
    // Planes 2 to 4 were skipped by the last read. If one kept a position of its own it would
    // deliver old samples here, instead of the new block from its first sample.
    EXPECT_EQ(ring.read(out.data(), 8, 8, kStride), 8u);
    for (uint32_t p = 0; p < MultiChannelSampleRing::kPlanes; ++p)
        for (uint32_t i = 0; i < 8; ++i)
            ASSERT_EQ(out[p * kStride + i], static_cast<float>(p * 1000 + i)) << p << " " << i;
}

// Five planes of stride 100 fill the 500 floats. After 50 samples, 64 - 50 = 14 slots remain, and
// that one count applies to the planes together.
TEST(MultiChannelRing, ShortWriteStoresTheSameCountInEveryPlane)
{
    playertest::LogCapture log;
    MultiChannelSampleRing ring("Test.planes", log.logger(), 64, 100);
    std::vector<float> block(500, 1.0f);
    EXPECT_EQ(ring.write(block.data(), 50), 50u);
    EXPECT_EQ(ring.write(block.data(), 50), 14u);
    EXPECT_EQ(ring.available(), 64u);
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Buffer too full: cannot write 50 samples @ Test.planes (writing 14)");
}

} // namespace

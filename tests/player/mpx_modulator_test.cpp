// The modulator's block driver, reset, frame gate, output read and RDS input
// against their edge cases; the composite itself is measured in
// mpx_composite_test.cpp.
#include "player/mpx_modulator.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "support/player/modulator_harness.h"

namespace {

// Timestamps are counted modulo this value, so it is no valid timestamp itself; the continuity
// table uses it to mark a row without a previous block.
constexpr uint64_t kWrap = uint64_t{1} << 32;

size_t countContaining(const std::vector<std::string>& texts, const std::string& part)
{
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(),
                                              [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

// Stops the logger before the texts are fetched, so a test calls this once it has finished feeding
// the harness.
template <uint32_t F>
std::vector<std::string> flushedTexts(playertest::ModulatorHarness<F>& h)
{
    h.config->logger().stop();
    return h.log->texts();
}

using Harness1024 = playertest::ModulatorHarness<1024>;
using Harness8192 = playertest::ModulatorHarness<8192>;

// The rings are viewed through their common counter base so that one list can hold them all. A
// write counter of 0 shows more than an empty ring: the next sample goes into slot 0, which
// several tests here rely on.
template <class M>
void expectAllRingsEmpty(M& m)
{
    for (const player::RingCounters* ring :
         {static_cast<const player::RingCounters*>(&m.rdsInputBuffer), static_cast<const player::RingCounters*>(&m.pilotPhaseBuffer),
          static_cast<const player::RingCounters*>(&m.pilot19Buffer), static_cast<const player::RingCounters*>(&m.pilot38Buffer),
          static_cast<const player::RingCounters*>(&m.pilot38ShiftedBuffer), static_cast<const player::RingCounters*>(&m.pilot57Buffer),
          static_cast<const player::RingCounters*>(&m.mpxAudioFrameInputBuffer),
          static_cast<const player::RingCounters*>(&m.mpxOutputBuffer), static_cast<const player::RingCounters*>(&m.phaseOutputBuffer)}) {
        SCOPED_TRACE(ring->name());
        EXPECT_EQ(ring->available(), 0u);
        EXPECT_EQ(ring->writeCounter(), 0u);
        EXPECT_EQ(ring->capacity(), 16384u);
    }
}

TEST(MpxModulator, FreshModulatorIsInTheResetState)
{
    Harness8192 h;
    auto& m = *h.modulator;
    expectAllRingsEmpty(m);
    EXPECT_TRUE(m.streamReset);
    EXPECT_TRUE(m.pilotLock.pilotSettling);
    EXPECT_EQ(m.expectedTimestamp, 0u);
    EXPECT_EQ(m.rdsExpectedTimestamp, 0u);
    EXPECT_EQ(m.outputTimestamp, 0u);
    EXPECT_FLOAT_EQ(m.pilotLevel.load(), 0.09f);
    // The step is in cycles per sample, 0.0989583, so pilotPhase runs from 0 to 1.
    EXPECT_DOUBLE_EQ(m.pilotLock.nominalStep(), 19000.0 / 192000.0);
}

TEST(MpxModulator, BlockContinuityTable)
{
    struct Row {
        const char* name;
        uint64_t previous; // a block of 1024 ending where the next is expected, or none (fresh)
        uint64_t timestamp;
        uint32_t count;
        double phaseAfterCarry; // pilot phase of the block's first sample
        uint64_t expectedAfter;
        bool warned;
    };
    const double none = -1.0;
    // A fresh modulator expects timestamp 0, so a first block at 1000 carries the phase over 1000
    // samples: 1000 x 19000 / 192000 = 98.9583 cycles, of which 0.9583 stays. 192000 samples are
    // exactly 19000 cycles and leave 0.
    const Row rows[] = {
        {"first block at 1000", kWrap, 1000, 2048, 0.9583333, 3048, true},
        {"first block one second in: whole cycles", kWrap, 192000, 1024, 0.0, 193024, true},
        {"chain across the 32-bit wrap", kWrap - 2048, kWrap - 1024, 1024, none, 0, false},
        {"from the wrap to 0", kWrap - 1024, 0, 1024, none, 1024, false},
        {"one sample early", 5000, 6023, 512, none, 6535, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness1024 h;
        auto& m = *h.modulator;
        double phaseBefore = 0.0;
        if (row.previous != kWrap) {
            h.feedBlock(static_cast<uint32_t>(row.previous), 1024);
            // Read after the previous block, this is the phase due at the expected timestamp, the
            // starting point for the carry checked below.
            phaseBefore = m.pilotLock.pilotPhase;
        }
        const uint64_t phaseSlotsBefore = m.pilotPhaseBuffer.writeCounter();
        m.pilotOn = true;
        m.processBlock(row.timestamp, h.block.plane(0), h.block.stride(), row.count, 0.0, row.timestamp + row.count,
                       1.0f);
        EXPECT_EQ(m.expectedTimestamp, row.expectedAfter);
        if (row.phaseAfterCarry != none) {
            // A warned block restarts the rings, so its first phase is in slot 0.
            const uint64_t first = row.warned ? 0 : phaseSlotsBefore;
            EXPECT_NEAR(m.pilotPhaseBuffer.slots()[first % 16384], row.phaseAfterCarry, 1e-6);
        }
        // The distance from 6024 back to 6023 counts as 2^32 - 1 samples forward. That is 63
        // modulo the 192 samples after which the pilot repeats, and 63 x 19 / 192 = 6.234375
        // cycles.
        if (std::string(row.name) == "one sample early") {
            // The carry over 2^32 - 1 samples moves the phase by 0.234375.
            const double expected = std::fmod(phaseBefore + 0.234375, 1.0);
            EXPECT_NEAR(m.pilotPhaseBuffer.slots()[0], expected, 1e-6);
        }
        const auto texts = flushedTexts(h);
        // The row's own timestamp is part of the text, because the previous block may have caused
        // a warning too: a fresh modulator does not expect 5000.
        const std::string warning = "Received unexpected timestamp " + std::to_string(row.timestamp) + " in modulator";
        EXPECT_EQ(countContaining(texts, warning), row.warned ? 1u : 0u);
    }
}

TEST(MpxModulator, EmptyMatchingBlockChangesNothing)
{
    Harness1024 h;
    auto& m = *h.modulator;
    h.feedBlock(0, 1024);
    const uint64_t written = m.pilot19Buffer.writeCounter();
    const uint32_t resets = m.resetCount;
    // The phase argument of 0.5 disagrees with the stream on purpose: a block without samples must
    // neither write to the rings nor cause a reset.
    m.processBlock(1024, h.block.plane(0), h.block.stride(), 0, 0.5, 1024, 1.0f);
    EXPECT_EQ(m.expectedTimestamp, 1024u);
    EXPECT_EQ(m.pilot19Buffer.writeCounter(), written);
    EXPECT_EQ(m.resetCount, resets);
}

TEST(MpxModulator, CarriersFollowThePilotPhase)
{
    Harness1024 h;
    auto& m = *h.modulator;
    // A block whose phase holds at its own start: one sample at phase 0.25.
    m.processBlock(0, h.block.plane(0), h.block.stride(), 0, 0.0, 0, 1.0f);
    m.pilotLock.pilotPhase = 0.25;
    // The phase argument equals the pilotPhase just set, so the lock has no error to correct. A
    // quarter cycle gives sin 90° = 1, sin 180° = 0, cos 180° = -1 and sin 270° = -1.
    m.processBlock(0, h.block.plane(0), h.block.stride(), 1, 0.25, 0, 1.0f);
    EXPECT_NEAR(m.pilot19Buffer.slots()[0], 1.0f, 1e-6);
    EXPECT_NEAR(m.pilot38Buffer.slots()[0], 0.0f, 1e-6);
    EXPECT_NEAR(m.pilot38ShiftedBuffer.slots()[0], -1.0f, 1e-6);
    EXPECT_NEAR(m.pilot57Buffer.slots()[0], -1.0f, 1e-6);
    m.rdsQuadrature = true;
    // The previous sample moved the phase on, so it is set back to 0.25. With rdsQuadrature the 57
    // kHz carrier is the cosine, and cos 270° is 0.
    m.pilotLock.pilotPhase = 0.25;
    m.processBlock(1, h.block.plane(0), h.block.stride(), 1, 0.25, 1, 1.0f);
    EXPECT_NEAR(m.pilot57Buffer.slots()[1], 0.0f, 1e-6);
}

TEST(MpxModulator, ShortRingWriteResetsToTheNextBlock)
{
    Harness1024 h;
    auto& m = *h.modulator;
    // Without RDS no frame runs, so the input rings fill up: 16,284 samples.
    uint64_t ts = 0;
    for (uint32_t count : {4096u, 4096u, 4096u, 3996u}) {
        m.processBlock(ts, h.block.plane(0), h.block.stride(), count, 0.0, ts + count, 1.0f);
        ts += count;
    }
    ASSERT_EQ(m.mpxAudioFrameInputBuffer.available(), 16284u);
    const uint32_t resets = m.resetCount;
    // Only 100 of the 16384 slots are free, so the block cannot be taken whole. The reset drops it
    // and restarts at its end, ts + 4096, which is why the following block matches without another
    // reset.
    m.processBlock(ts, h.block.plane(0), h.block.stride(), 4096, 0.0, ts + 4096, 1.0f);
    EXPECT_EQ(m.resetCount, resets + 1);
    EXPECT_EQ(m.expectedTimestamp, ts + 4096);
    EXPECT_EQ(m.outputTimestamp, ts + 4096);
    EXPECT_EQ(m.pilot19Buffer.writeCounter(), 0u);
    // The next block continues without a further reset.
    m.processBlock(ts + 4096, h.block.plane(0), h.block.stride(), 1024, 0.0, ts + 5120, 1.0f);
    EXPECT_EQ(m.resetCount, resets + 1);
    const auto texts = flushedTexts(h);
    EXPECT_EQ(countContaining(texts, "Buffer too full: cannot write 4096 samples @ MPXModulator.mpxAudioFrameInputBuffer "
                                     "(writing 100)"),
              1u);
    EXPECT_EQ(countContaining(texts, "One or more modulator buffers too full... resetting state"), 1u);
}

TEST(MpxModulator, ResetEmptiesRingsAndClearsTheOverlapTail)
{
    Harness1024 h;
    auto& m = *h.modulator;
    h.feedStream(0, 20000);
    const uint64_t expected = m.expectedTimestamp;
    const double phase = m.pilotLock.pilotPhase;
    // Both flags are cleared by hand first, so that finding them true afterwards proves that reset
    // sets them.
    m.pilotLock.pilotSettling = false;
    m.streamReset = false;
    m.reset(777);
    expectAllRingsEmpty(m);
    EXPECT_EQ(m.outputTimestamp, 777u);
    EXPECT_EQ(m.rdsExpectedTimestamp, 777u);
    EXPECT_TRUE(m.streamReset);
    EXPECT_TRUE(m.pilotLock.pilotSettling);
    // reset moves the output and RDS timestamps but leaves the block timestamp and the pilot phase
    // alone, so the next block is still judged against the stream as it was.
    EXPECT_EQ(m.expectedTimestamp, expected);
    EXPECT_EQ(m.pilotLock.pilotPhase, phase);
    // The write counter is back at 0, so the next frame overlaps into the first 512 slots. Old
    // samples left there would be mixed into the new output.
    const float* slots = m.mpxOutputBuffer.slots();
    EXPECT_TRUE(std::all_of(slots, slots + 512, [](float v) { return v == 0.0f; }));
}

TEST(MpxModulator, NoClickAfterAStreamReset)
{
    // Pilot only at 0.09: a timestamp jump restarts the modulator; the first
    // samples after the restart must stay a pilot, not a stale tail scaled
    // by the start gain.
    Harness1024 h;
    h.feedStream(0, 96000);
    const size_t before = h.output.size();
    h.feedStream(500000, 48000);
    // The start gain acts on the first 512 samples, so the check is worth something only if the
    // output goes beyond them.
    ASSERT_GT(h.output.size(), before + 512);
    float largest = 0.0f;
    for (size_t i = before; i < h.output.size(); ++i)
        largest = std::max(largest, std::fabs(h.output[i]));
    EXPECT_LT(largest, 0.1f);
}

TEST(MpxModulator, RefusedFrameKeepsCompositeAndPhaseInStep)
{
    // Nobody reads the output: the output ring fills and a frame is refused.
    Harness1024 h;
    auto& m = *h.modulator;
    uint64_t ts = 0;
    bool refused = false;
    for (int block = 0; block < 20; ++block) {
        // Block timestamps run on without a gap from 0, so a rise of this counter comes from a
        // full ring and not from a jump. The 20 blocks hold 40960 samples, far more than the 16384
        // the output ring can take.
        const uint32_t resets = m.resetCount;
        m.processBlock(ts, h.block.plane(0), h.block.stride(), 2048, 0.0, ts + 2048, 1.0f);
        std::vector<float> zeros(2048, 0.0f);
        m.writeRds(zeros.data(), 2048, ts, 1.0f);
        ts += 2048;
        refused = refused || m.resetCount > resets;
        // Checked after each block, including the one with the refusal: a frame that reached just
        // one of the two rings would pair later samples with the wrong phases.
        EXPECT_EQ(m.mpxOutputBuffer.available(), m.phaseOutputBuffer.available());
    }
    EXPECT_TRUE(refused);
}

TEST(MpxModulator, FrameGateAndRingAdvance)
{
    Harness8192 h;
    auto& m = *h.modulator;
    std::vector<float> zeros(8192, 0.0f);
    m.processBlock(0, h.block.plane(0), h.block.stride(), 4096, 0.0, 4096, 1.0f);
    m.processBlock(4096, h.block.plane(0), h.block.stride(), 4096, 0.0, 8192, 1.0f);
    // The audio for one frame is there, but RDS is one sample short, so no frame may run. The
    // single sample that follows completes it, and writeRds starts the frame itself.
    m.writeRds(zeros.data(), 8191, 0, 1.0f);
    EXPECT_FALSE(m.processFrame(1.0f));
    EXPECT_EQ(m.mpxOutputBuffer.writeCounter(), 0u);
    m.writeRds(zeros.data(), 1, 8191, 1.0f); // runs the frame
    // A frame of 8192 puts out 7680 samples and takes as many from the input rings; the remaining
    // 512 are the overlap that the next frame starts with.
    EXPECT_EQ(m.mpxOutputBuffer.writeCounter(), 7680u);
    EXPECT_EQ(m.phaseOutputBuffer.writeCounter(), 7680u);
    EXPECT_EQ(m.rdsInputBuffer.available(), 512u);
    EXPECT_EQ(m.pilot38ShiftedBuffer.available(), 512u);
    EXPECT_EQ(m.mpxAudioFrameInputBuffer.available(), 512u);
    EXPECT_EQ(m.pilotPhaseBuffer.available(), 512u);
}

// riseEnd is the first index where the rising ramp i / F has reached the pilot level, fallStart
// the first where the falling ramp (F - i) / F is below it. In between the gain is the level
// itself.
template <uint32_t F>
void expectPilotRamp(uint32_t riseEnd, uint32_t fallStart)
{
    // One frame per step: a block of a hop, then its RDS.
    playertest::ModulatorHarness<F> h;
    auto& m = *h.modulator;
    m.pilotLevel = 0.09035295f; // pilot byte 128
    constexpr uint32_t hop = player::MPXModulator<F>::kHop;
    uint64_t ts = 0;
    std::vector<float> zeros(F, 0.0f);
    codec::SamplePlanes silence(F);
    // The first call needs F samples to fill a frame; later ones need a hop, because the overlap
    // is still in the rings. The drain matters for F = 8192, where a third undrained hop of 7680
    // would not fit into 16384 slots.
    auto frame = [&](bool on, uint32_t count) {
        m.pilotOn = on;
        m.processBlock(ts, silence.plane(0), silence.stride(), count, 0.0, ts + count, 1.0f);
        const uint64_t written = m.mpxOutputBuffer.writeCounter();
        m.writeRds(zeros.data(), count, ts, 1.0f);
        ts += count;
        ASSERT_EQ(m.mpxOutputBuffer.writeCounter(), written + hop);
        h.drain();
    };
    frame(false, F);
    // Taken once and read after each later frame, so the modulator has to keep rewriting the same
    // gain buffer in place.
    const float* g = m.pilotGainFrame();
    frame(true, hop);
    for (uint32_t i = 0; i < F; ++i)
        ASSERT_EQ(g[i], i < riseEnd ? static_cast<float>(i) * (1.0f / F) : 0.09035295f) << i;
    frame(true, hop);
    EXPECT_TRUE(std::all_of(g, g + F, [](float v) { return v == 0.09035295f; }));
    frame(false, hop);
    for (uint32_t i = 0; i < F; ++i)
        ASSERT_EQ(g[i], i < fallStart ? 0.09035295f : static_cast<float>(F - i) * (1.0f / F)) << i;
    frame(false, hop);
    EXPECT_TRUE(std::all_of(g, g + F, [](float v) { return v == 0.0f; }));
}

TEST(MpxModulator, PilotRampsOnAndOffWithinOneFrame)
{
    // 0.09035295 x 1024 = 92.5, so the rise ends at 93 and the fall starts at 1024 - 92 = 932. For
    // 8192 the product is 740.2, giving 741 and 8192 - 740 = 7452.
    expectPilotRamp<1024>(93, 932);
    expectPilotRamp<8192>(741, 7452);
}

TEST(MpxModulator, ExtendedStreamsRefineBeforeTheBandLimit)
{
    for (bool extended : {false, true}) {
        Harness1024 h;
        h.config->extendedStreamType = extended;
        h.feedStream(0, 1024, 1024);
        // The extended stream doubles the filter calls from 3 to 6: its refinement is a pass of
        // its own ahead of the band limit.
        EXPECT_EQ(h.modulator->planeFilterCalls, extended ? 6u : 3u);
    }
}

TEST(MpxModulator, OutputReadPairsRingsShapesTheStartAndStampsModulo32Bits)
{
    Harness1024 h;
    auto& m = *h.modulator;
    // Starts 296 samples before the wrap, so reading 550 has to leave the timestamp at 254.
    m.outputTimestamp = 4294967000u;
    std::vector<float> composite(600, 0.5f), phase(600, 0.25f);
    // Dividing by the start gain makes the shaped values exactly 3.2 and -7.5, both outside the
    // range, so the limits of 1 and -1 become visible.
    composite[0] = 3.2f / m.frameWindows().startGain[0];
    composite[1] = -7.5f / m.frameWindows().startGain[1];
    composite[2] = std::numeric_limits<float>::quiet_NaN();
    m.mpxOutputBuffer.write(composite.data(), 600);
    // 50 phases fewer than composite samples: the read must stop at the shorter ring, and the 50
    // unpaired composite samples stay for later.
    m.phaseOutputBuffer.write(phase.data(), 550);

    std::vector<float> outC(4096), outP(4096);
    uint64_t ts = 0;
    // Asking for 0 samples reports the timestamp without moving it. It must not use up the start
    // shaping either, as the next read still expects it.
    ASSERT_EQ(m.readOutput(outC.data(), outP.data(), &ts, 0), 0u);
    EXPECT_EQ(ts, 4294967000u);
    ASSERT_EQ(m.readOutput(outC.data(), outP.data(), &ts, 4096), 550u);
    EXPECT_EQ(ts, 4294967000u);
    EXPECT_EQ(m.outputTimestamp, (4294967000u + 550u) % kWrap);
    EXPECT_EQ(outC[0], 1.0f);
    EXPECT_EQ(outC[1], -1.0f);
    EXPECT_EQ(outC[2], -1.0f); // NaN
    EXPECT_FLOAT_EQ(outC[511], std::min(1.0f, 0.5f * m.frameWindows().startGain[511]));
    EXPECT_EQ(outC[512], 0.5f); // past the first 512: untouched
    EXPECT_EQ(outP[0], 0.25f);  // phases never shaped
    EXPECT_EQ(m.mpxOutputBuffer.available(), 50u);
}

TEST(MpxModulator, RdsChunkClassificationAcrossTheWrap)
{
    struct Row {
        uint64_t expected, timestamp;
        bool late;
        uint32_t gap;
    };
    // What counts is the distance from expected to timestamp modulo 2^32. Up to 2880000 samples,
    // 15 s at 192 kHz, it is a gap; beyond that the chunk is late. So 5000 to 4999 is late with a
    // distance of 2^32 - 1, and kWrap - 100 to 50 is a gap of 150.
    const Row rows[] = {
        {5000, 5000, false, 0},
        {5000, 4999, true, 0},
        {kWrap - 100, 50, false, 150},
        {100, kWrap - 100, true, 0},
        {kWrap - 2000000, 1000000, true, 0},
        {kWrap - 1000000, 1880000, false, 2880000},
        {kWrap - 1000000, 1880001, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timestamp);
        Harness1024 h;
        auto& m = *h.modulator;
        m.reset(row.expected);
        std::vector<float> chunk(100, 0.0f);
        m.writeRds(chunk.data(), 100, row.timestamp, 1.0f);
        const auto texts = flushedTexts(h);
        if (row.late) {
            EXPECT_EQ(m.rdsExpectedTimestamp, row.expected);
            EXPECT_EQ(countContaining(texts, "Skipping RDS block " + std::to_string(row.timestamp) + ", expected "
                                                 + std::to_string(row.expected)),
                      1u);
        } else if (row.gap <= 16384) {
            EXPECT_EQ(m.rdsExpectedTimestamp, (row.timestamp + 100) % kWrap);
            EXPECT_EQ(m.rdsInputBuffer.available(), row.gap + 100);
        }
        // The message is expected even for the gap of 2880000, which is too long to fill; its
        // timestamp and ring content are left unchecked in this table.
        if (!row.late && row.gap > 0) {
            EXPECT_EQ(countContaining(texts, "priming " + std::to_string(row.gap) + " samples"), 1u);
        }
    }
}

TEST(MpxModulator, SwitchQuietsSkipAndPrimeMessages)
{
    Harness1024 h;
    auto& m = *h.modulator;
    m.reset(5000);
    m.switching = true;
    std::vector<float> chunk(100, 0.0f);
    m.writeRds(chunk.data(), 100, 4000, 1.0f); // late: skipped quietly
    m.writeRds(chunk.data(), 100, 6000, 1.0f); // early: primed quietly
    EXPECT_EQ(m.rdsExpectedTimestamp, 6100u);
    // 1000 zeros for the gap from 5000 to 6000 and the 100 samples of the chunk. The flag silences
    // the messages but not the handling, and the late chunk adds nothing.
    EXPECT_EQ(m.rdsInputBuffer.available(), 1100u);
    const auto texts = flushedTexts(h);
    EXPECT_EQ(countContaining(texts, "Skipping RDS block"), 0u);
    EXPECT_EQ(countContaining(texts, "Priming RDS block"), 0u);
}

TEST(MpxModulator, PrimingFillsAGapInPiecesBoundedByTheRing)
{
    Harness1024 h;
    auto& m = *h.modulator;
    m.reset(0);
    std::vector<float> chunk(100, 0.5f);
    m.writeRds(chunk.data(), 100, 5000, 1.0f);
    EXPECT_EQ(m.rdsInputBuffer.available(), 5100u);
    // The zeros end exactly where the chunk begins, so the chunk keeps its place at timestamp
    // 5000.
    EXPECT_EQ(m.rdsInputBuffer.slots()[4999], 0.0f);
    EXPECT_EQ(m.rdsInputBuffer.slots()[5000], 0.5f);

    // A gap longer than the rings can hold audio for is a lost stream, not a
    // gap to fill: the modulator restarts at the next block instead.
    Harness8192 big;
    auto& b = *big.modulator;
    b.reset(0);
    // Set by hand to a value that is neither the old RDS position 0 nor the chunk's 20000, so the
    // check below shows that the restart takes its timestamp from the audio side.
    b.expectedTimestamp = 4096;
    const uint32_t resets = b.resetCount;
    b.writeRds(chunk.data(), 100, 20000, 1.0f);
    EXPECT_EQ(b.resetCount, resets + 1);
    EXPECT_EQ(b.rdsExpectedTimestamp, 4096u);
    EXPECT_EQ(b.rdsInputBuffer.available(), 0u);
}

TEST(MpxModulator, PartlyAcceptedRdsChunkResets)
{
    Harness1024 h;
    auto& m = *h.modulator;
    m.reset(0);
    m.expectedTimestamp = 9000;
    std::vector<float> chunk(4096, 0.0f);
    for (uint64_t ts = 0; ts < 16384; ts += 4096)
        m.writeRds(chunk.data(), 4096, ts, 1.0f); // no pilot rings: no frames drain it
    ASSERT_EQ(m.rdsInputBuffer.available(), 16384u);
    const uint32_t resets = m.resetCount;
    // The four chunks before filled the ring to its last slot, so not even 10 samples fit. RDS
    // then restarts at the audio's expected 9000 rather than at 16394.
    m.writeRds(chunk.data(), 10, 16384, 1.0f);
    EXPECT_EQ(m.resetCount, resets + 1);
    EXPECT_EQ(m.rdsExpectedTimestamp, 9000u);
}

} // namespace

// Forged copies of a stream's packets on its own grid decode in its place:
// each carries the pilot phase of another moment, so the pilot moves at each
// of them and is back in lock at the next real block. 15 s of a stream with
// every third block forged: the shift's line is written once per period of
// the channel for repeating lines, with the count of the others.
TEST(MpxModulator, ForgedBlocksOnTheGridWriteThePilotShiftOncePerPeriod)
{
    platform::ManualSteadyClock clock(1'000'000'000);
    platform::installSteadyClock(&clock);
    // Removes the clock on leaving the test, also when an assertion returns early. It is declared
    // after clock and before the harness, so the harness goes first, then the installation, then
    // the clock object.
    struct Uninstall {
        ~Uninstall() { platform::installSteadyClock(nullptr); }
    } uninstall;
    Harness1024 h;
    constexpr uint32_t kBlock = 2040;
    // The clock moves by one block's duration, 10.625 ms for 2040 samples, so log periods pass in
    // step with the stream and without waiting.
    const int64_t blockNs = static_cast<int64_t>(kBlock * 1e9 / Harness1024::kRate);
    auto feed = [&](uint64_t& ts, double seconds, bool forged) {
        for (int b = 0; b < static_cast<int>(seconds * Harness1024::kRate / kBlock); ++b) {
            // The blocks with b % 3 == 2 are off by 0.25 to 0.45 of a cycle, changing from one to
            // the next; the others return to offset 0. Over 15 s that makes 470 displaced blocks.
            h.pilotOffset = forged && b % 3 == 2 ? 0.25 + 0.05 * (b % 5) : 0.0;
            h.feedBlock(ts, kBlock);
            ts += kBlock;
            clock.advance(blockNs);
        }
    };
    uint64_t ts = 10'000;
    feed(ts, 2.0, false); // past the settling second
    feed(ts, 15.0, true);
    const auto texts = flushedTexts(h);
    std::vector<std::string> shiftLines;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(shiftLines),
                 [](const std::string& t) { return t.starts_with("Pilot phase shift detected"); });
    // 15 s hold one full period of 10 s but not two, so a third line would mean that the limit on
    // repeats had failed.
    ASSERT_EQ(shiftLines.size(), 2u) << "the first, and one a period later with the count of the others";
    EXPECT_NE(shiftLines[1].find(" more like it in the last 10 s]"), std::string::npos) << shiftLines[1];
}

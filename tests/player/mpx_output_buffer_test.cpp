#include "player/mpx_output_buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <deque>
#include <numbers>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "player/cpu_features.h"
#include "support/player/player_instance.h"

namespace {

using player::MpxOutputBuffer;
using playertest::PlayerInstance;

constexpr uint32_t kRate = 192000;

// Composite value a test block carries for stream timestamp ts: unique
// enough to tell which sample came out, and never 0.
float sampleFor(uint64_t ts) { return 0.25f + static_cast<float>(ts % 1'000'000) / 2'000'000.0f; }
uint64_t timestampOf(float sample) { return static_cast<uint64_t>(std::lround((sample - 0.25f) * 2'000'000.0f)); }
float phaseFor(uint64_t ts) { return static_cast<float>((ts * 19) % 192) / 192.0f; }

// The sound card's time in one case of a test: a steady clock of the case's
// own, installed while it lives. Cases start 100 s apart (`start` moves on):
// the log's channel lets one line of a kind through every ten seconds.
class CardTime {
public:
    explicit CardTime(int64_t& start) : clock_(start += 100'000'000'000) { platform::installSteadyClock(&clock_); }
    ~CardTime() { platform::installSteadyClock(nullptr); }
    CardTime(const CardTime&) = delete;
    CardTime& operator=(const CardTime&) = delete;
    // `samples` of the card's reading pass.
    void pass(uint32_t samples) { clock_.advance(int64_t{samples} * 1'000'000'000 / kRate); }
    int64_t nowNs() const { return clock_.nowNs(); }

private:
    platform::ManualSteadyClock clock_;
};

class BufferFixture : public ::testing::Test {
protected:
    // delay in seconds; the slot array is kept just big enough.
    void build(float delay)
    {
        instance.config().qmuxDecoderDelay.store(delay);
        buffer = std::make_unique<MpxOutputBuffer>(instance.config(), kRate,
                                                   MpxOutputBuffer::capacityFor(delay, kRate, 5'760'000) + 16);
        cap = buffer->capacity();
    }
    void writeBlock(uint64_t ts, uint32_t count)
    {
        std::vector<float> composite(count), phase(count);
        for (uint32_t i = 0; i < count; ++i) {
            composite[i] = sampleFor(ts + i);
            phase[i] = phaseFor(ts + i);
        }
        buffer->write(ts, composite.data(), phase.data(), count);
        next = static_cast<uint32_t>(ts + count);
    }
    void writeNext(uint32_t count) { writeBlock(next, count); }
    uint32_t read(uint32_t count, std::vector<float>& out, uint64_t* first = nullptr)
    {
        out.assign(count, -9.0f);
        uint64_t ts = 0;
        const uint32_t n = buffer->read(out.data(), count, &ts, reports);
        // The test is the stream thread that applies the read's reports.
        reports.drainInto(instance.config());
        if (first)
            *first = ts;
        return n;
    }
    // The first read of a fresh buffer takes the delay-change path; done on
    // an empty buffer it moves nothing.
    void primeReader()
    {
        std::vector<float> none;
        read(0, none);
    }
    // A block of `count` samples from `ts` on that arrived at `arrivalNs`,
    // written now.
    void arrive(uint64_t ts, uint32_t count, int64_t arrivalNs)
    {
        buffer->noteBlockArrival(arrivalNs);
        writeBlock(ts, count);
    }
    // At the pace of the stream, `blocks` reads of `block + extra` samples,
    // each followed by the stream's next block of `block` as it arrives; true
    // if every read found all it asked for.
    bool inStep(CardTime& card, uint32_t blocks, uint32_t block, uint32_t extra = 0)
    {
        std::vector<float> chunk;
        bool whole = true;
        for (uint32_t i = 0; i < blocks; ++i) {
            whole &= read(block + extra, chunk) == block + extra;
            card.pass(block + extra);
            arrive(next, block, card.nowNs());
        }
        return whole;
    }
    // The stream pauses while the card reads `samples` in reads of `block`
    // (the last one shorter): when each whole block the stream would have
    // sent meanwhile was due.
    std::vector<int64_t> readThroughPause(CardTime& card, uint32_t samples, uint32_t block)
    {
        std::vector<float> chunk;
        std::vector<int64_t> due;
        for (uint32_t done = 0; done < samples; done += block) {
            const uint32_t n = std::min(block, samples - done);
            read(n, chunk);
            card.pass(n);
            if (n == block)
                due.push_back(card.nowNs());
        }
        return due;
    }
    std::vector<std::string> linesWith(const std::vector<std::string>& parts)
    {
        std::vector<std::string> out;
        for (const auto& line : instance.flushedLines())
            for (const auto& part : parts)
                if (line.second.find(part) != std::string::npos)
                    out.push_back(line.second.substr(0, part.size()));
        return out;
    }

    PlayerInstance instance;
    CallbackReportQueue reports;
    std::unique_ptr<MpxOutputBuffer> buffer;
    uint32_t cap = 0;
    uint64_t next = 0;
};

TEST(MpxOutputBufferCapacity, FollowsTheDelayWithinItsRange)
{
    struct Case {
        float delay;
        uint32_t cap;
    } cases[] = {
        {1.0f, 384000}, {0.022f, 8448}, {10.0f, 3840000},
        {0.0f, 8448},                 // below the range: held to 0.022 s
        {15.0f, 3840000},             // above the range: held to 10 s
        {std::nanf(""), 384000},      // not a number: the default delay
        {-3.0f, 8448},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MpxOutputBuffer::capacityFor(c.delay, kRate, 5'760'000), c.cap) << c.delay;
    EXPECT_EQ(MpxOutputBuffer::capacityFor(10.0f, kRate, 1000), 1000u);
}

TEST_F(BufferFixture, WrittenBlockPlaysExactlyOneDelayLaterWithContiguousTimestamps)
{
    build(0.05f); // cap 19,200
    ASSERT_EQ(cap, 19200u);
    primeReader();
    const uint64_t start = 100'003;
    buffer->moveRead(start);
    writeBlock(start, 4096);

    // A reader pulling callback-sized chunks while the writer keeps ahead.
    std::vector<float> played;
    std::vector<float> chunk;
    uint32_t fromStream = 0;
    while (played.size() < cap) {
        if (buffer->fill() < 8192)
            writeNext(4096);
        fromStream += read(1024, chunk);
        played.insert(played.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(fromStream, played.size()); // holes count as buffered range
    // Half a capacity of pilot (level 0: silence), then the stream from its first sample on.
    for (uint32_t k = 0; k < cap / 2; ++k)
        ASSERT_EQ(played[k], 0.0f) << k;
    for (uint32_t k = cap / 2; k < played.size(); ++k)
        ASSERT_EQ(played[k], sampleFor(start + k - cap / 2)) << k;

    uint64_t first = 0;
    read(1, chunk, &first);
    EXPECT_EQ(first, start + played.size() - cap / 2);
    EXPECT_EQ(chunk[0], sampleFor(first));
    EXPECT_EQ(instance.status().silenceReports().size(), 0u); // suppressed after the move
}

TEST_F(BufferFixture, WriterPlacementTable)
{
    build(1.0f);
    primeReader();
    // First write at t without a move: stored from slot t mod cap.
    writeBlock(1000, 100);
    EXPECT_EQ(buffer->fill(), 1100u);
    // Contiguous: no line, fill grows by the block.
    writeNext(100);
    EXPECT_EQ(buffer->fill(), 1200u);
    // A gap of 1000: the write position moves by 1000, the skipped slots stay empty.
    writeBlock(next + 1000, 100);
    EXPECT_EQ(buffer->fill(), 2300u);
    // A block that reaches the end of the slots continues at slot 0.
    writeBlock(cap - 50, 100);
    EXPECT_EQ(buffer->fill(), 50u);

    const auto lines = instance.flushedLines();
    std::vector<std::string> moves;
    for (const auto& line : lines)
        if (line.second.rfind("Received TS", 0) == 0)
            moves.push_back(line.second);
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0], "Received TS 1000, last written 0, moving write pos by 1000 samples");
    EXPECT_EQ(moves[1], "Received TS 2200, last written 1200, moving write pos by 1000 samples");
}

TEST_F(BufferFixture, EarlierTimestampStartsTheNewStreamOneDelayAheadOfPlayout)
{
    build(0.05f);
    primeReader();
    buffer->moveRead(50'000);
    std::vector<float> chunk;
    writeBlock(50'000, 4096);
    read(1024, chunk); // reader takes the move
    writeNext(4096);
    // The encoder restarts with earlier timestamps: the new stream is played
    // one delay after it was written, not at an arbitrary distance.
    const uint64_t restart = 7;
    writeBlock(restart, 4096);
    std::vector<float> played;
    while (played.size() < cap) {
        read(1024, chunk);
        played.insert(played.end(), chunk.begin(), chunk.end());
        if (buffer->fill() < 8192)
            writeNext(4096);
    }
    // One delay after the jump, the restarted stream plays from its first sample.
    size_t firstNew = played.size();
    for (size_t k = 0; k < played.size(); ++k)
        if (played[k] == sampleFor(restart)) {
            firstNew = k;
            break;
        }
    ASSERT_LT(firstNew, played.size());
    EXPECT_EQ(firstNew, cap / 2);
    EXPECT_EQ(played[firstNew + 1], sampleFor(restart + 1));
}

TEST_F(BufferFixture, StoppedReaderOverflowRaisesBufferFullEveryCapacityAndFullIsNotEmpty)
{
    build(1.0f);
    primeReader();
    // Exactly one capacity written: full, not empty.
    for (uint32_t written = 0; written < cap; written += 4000)
        writeNext(4000);
    EXPECT_EQ(buffer->fill(), cap);

    build(1.0f);
    primeReader();
    next = 0;
    int overwritingWrites = 0;
    for (int i = 0; i < 300; ++i) {
        const uint64_t before = next;
        writeNext(4096);
        overwritingWrites += before + 4096 > cap;
    }
    // 94 consecutive overwriting writes of 4096 exceed one capacity.
    EXPECT_EQ(instance.status().bufferFullEvents.load(), overwritingWrites / 94);
    // One line per 10 s for the kind, however many blocks overwrote.
    EXPECT_EQ(instance.count("MPX Output buffer full, output stream overwritten"), 1u);
}

TEST_F(BufferFixture, FillAverageIsLoggedEvery8192Writes)
{
    build(1.0f);
    primeReader();
    buffer->moveRead(0);
    writeBlock(0, 64);
    std::vector<float> chunk;
    read(64, chunk); // takes the move: fill now exactly half
    ASSERT_EQ(buffer->fill(), cap / 2);
    for (int i = 1; i < 2 * 8192; ++i) {
        read(64, chunk);
        writeNext(64);
    }
    std::vector<std::string> averages;
    for (const auto& line : instance.flushedLines())
        if (line.second.rfind("Buffer filling:", 0) == 0)
            averages.push_back(line.second);
    ASSERT_EQ(averages.size(), 2u);
    EXPECT_EQ(averages[1], "Buffer filling: 50.000000");
}

// Drives the fill to exactly `target` and lets one write judge it.
class LevelWatch : public BufferFixture {
protected:
    void judgeAt(uint32_t target)
    {
        const uint32_t fill = buffer->fill();
        if (fill < target) {
            writeNext(target - fill);
        } else {
            std::vector<float> chunk;
            read(fill - target + 1, chunk);
            writeNext(1);
        }
        ASSERT_EQ(buffer->fill(), target);
    }
};

TEST_F(LevelWatch, ThresholdsWithHysteresis)
{
    build(1.0f);
    primeReader();
    writeNext(200000);
    struct Step {
        uint32_t fill;
        const char* line; // "" for none
    } steps[] = {
        {288000, ""}, {288001, "Buffer level not optimal"}, {268800, "Buffer level not optimal"},
        {268799, "Buffer ok again"}, {96000, ""}, {95999, "Buffer level not optimal"},
        {115200, "Buffer level not optimal"}, {115201, "Buffer ok again"},
    };
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        judgeAt(s.fill);
        if (*s.line)
            expected.push_back(s.line);
    }
    EXPECT_EQ(linesWith({"Buffer level not optimal", "Buffer ok again"}), expected);
}

TEST_F(LevelWatch, OutOfBandTooLongRecentresTheReaderOnce)
{
    platform::ManualSteadyClock clock(1'000'000'000);
    platform::installSteadyClock(&clock);
    build(1.0f);
    primeReader();
    writeNext(300000); // out of band (above 0.75)
    clock.advance(11'000'000'000);
    writeNext(10); // 11 s: not more than grace + delay yet
    EXPECT_EQ(instance.status().outOfRangeEvents.load(), 0);
    clock.advance(1);
    writeNext(10);
    EXPECT_EQ(instance.status().outOfRangeEvents.load(), 1);
    writeNext(10); // out of band again
    clock.advance(20'000'000'000);
    writeNext(10); // the reader has not taken the jump yet: no second reset
    EXPECT_EQ(instance.status().outOfRangeEvents.load(), 1);

    // The reader moves half a capacity behind where the writer was at the reset.
    std::vector<float> chunk;
    read(100, chunk);
    EXPECT_EQ(buffer->fill(), cap / 2 + 20 - 100);
    platform::installSteadyClock(nullptr);
    EXPECT_EQ(instance.count("Buffer out of range ("), 1u);
}

TEST_F(LevelWatch, NothingWhenMonitoringIsOff)
{
    platform::ManualSteadyClock clock(0);
    platform::installSteadyClock(&clock);
    build(1.0f);
    buffer->setLevelMonitoring(false);
    primeReader();
    writeNext(300000);
    clock.advance(60'000'000'000);
    writeNext(10);
    platform::installSteadyClock(nullptr);
    EXPECT_EQ(instance.status().outOfRangeEvents.load(), 0);
    EXPECT_TRUE(linesWith({"Buffer level not optimal", "Buffer out of range"}).empty());
}

// ---- the read side ----

class ReadSide : public BufferFixture {
protected:
    void SetUp() override
    {
        build(1.0f);
        buffer->setPilotLevel(0.1f);
        primeReader();
    }
    float pilotAt(double phase) const
    {
        return 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
    }
};

TEST_F(ReadSide, FirstReadOfAnEmptyBufferPlaysPilotWithoutFade)
{
    std::vector<float> out;
    uint64_t first = 0;
    EXPECT_EQ(read(256, out, &first), 0u);
    EXPECT_EQ(first, 1u);
    for (uint32_t k = 0; k < 256; ++k)
        ASSERT_NEAR(out[k], pilotAt((k + 1) * 19000.0 / kRate), 2e-4) << k;
    EXPECT_EQ(instance.config().outputState.load(), 2);
    EXPECT_EQ(instance.count("WARNING: Too little samples for proper fade out"), 1u);
}

TEST_F(ReadSide, DryBufferFadesTheLastSamplesIntoPhaseContinuousPilot)
{
    writeNext(30);
    std::vector<float> out;
    EXPECT_EQ(read(256, out), 30u);
    const double lastPhase = phaseFor(29);
    // Sample 0 is pure stream, sample 29 is 1/30 stream, then pure pilot
    // continuing the phase of the last stream sample.
    EXPECT_FLOAT_EQ(out[0], sampleFor(0));
    EXPECT_NEAR(out[29], sampleFor(29) / 30.0f + (29.0f / 30.0f) * pilotAt(lastPhase), 2e-4);
    for (uint32_t k = 30; k < 256; ++k)
        ASSERT_NEAR(out[k], pilotAt(lastPhase + (k - 29) * 19000.0 / kRate), 2e-4) << k;
    EXPECT_EQ(instance.count("WARNING: Too little samples for proper fade out"), 1u);
}

// The generated pilot of a dry buffer, table read eight samples at a time
// with AVX2, has the portable reading's bits: reads of odd lengths (tails
// shorter than eight), at a rate whose pilot phases do not repeat every
// few samples, so they fall in the table's last interval (between its last
// point and its first) hundreds of times.
TEST_F(ReadSide, GeneratedPilotHasTheSameBitsWithAndWithoutAvx2)
{
    constexpr uint32_t kOddRate = 191'999;
    const player::CpuFeatures saved = player::cpuFeatures();
    auto pilotRun = [&](bool avx2) {
        player::setCpuFeatures({.cpuHasAvx2 = avx2, .cpuHasSse2 = saved.cpuHasSse2});
        buffer = std::make_unique<MpxOutputBuffer>(instance.config(), kOddRate, 400'000);
        buffer->setPilotLevel(0.37f);
        primeReader();
        std::vector<uint32_t> bits;
        std::vector<float> out;
        for (uint32_t count : {1u, 7u, 8u, 9u, 255u, 256u, 257u, 1023u})
            for (int repeat = 0; repeat < 200; ++repeat) {
                read(count, out);
                for (float v : out)
                    bits.push_back(std::bit_cast<uint32_t>(v));
            }
        return bits;
    };
    const std::vector<uint32_t> portable = pilotRun(false);
    const bool haveAvx2 = player::detectCpuFeatures().cpuHasAvx2;
    const std::vector<uint32_t> vector = haveAvx2 ? pilotRun(true) : portable;
    player::setCpuFeatures(saved);
    ASSERT_EQ(portable.size(), 363'200u);
    // The phase lands in the last of the table's 4,096 intervals about once
    // per 4,096 samples.
    uint32_t lastInterval = 0;
    for (uint64_t k = 1; k <= portable.size(); ++k) {
        const double phase = std::fmod(static_cast<double>(k) * 19000.0 / kOddRate, 1.0);
        lastInterval += phase * 4096.0 >= 4095.0 ? 1 : 0;
    }
    EXPECT_GT(lastInterval, 50u);
    // Pinned: the first samples, 0.37 sin(2 pi k 19000 / 191999), to the
    // precision of a table of 4,096 points read linearly.
    for (uint32_t k = 1; k <= 3; ++k)
        EXPECT_NEAR(std::bit_cast<float>(portable[k - 1]), 0.37 * std::sin(2.0 * std::numbers::pi * k * 19000.0 / kOddRate),
                    1e-6)
            << k;
    if (!haveAvx2)
        GTEST_SKIP() << "no AVX2 on this processor";
    ASSERT_EQ(vector.size(), portable.size());
    for (size_t k = 0; k < portable.size(); ++k)
        ASSERT_EQ(vector[k], portable[k]) << "sample " << k;
}

TEST_F(ReadSide, FullReadTakesNoPilot)
{
    writeNext(5000);
    std::vector<float> out;
    EXPECT_EQ(read(4096, out), 4096u);
    EXPECT_EQ(out[4095], sampleFor(4095));
    EXPECT_EQ(buffer->fill(), 904u);
    EXPECT_EQ(instance.config().outputState.load(), 0);
}

TEST_F(ReadSide, HoleInTheBufferedRangePlaysOnePilotSampleAndIsReported)
{
    writeNext(100);
    writeBlock(101, 99); // sample 100 never arrives
    std::vector<float> out;
    EXPECT_EQ(read(200, out), 200u);
    EXPECT_NEAR(out[100], pilotAt(phaseFor(99) + 19000.0 / kRate), 2e-4);
    EXPECT_EQ(out[101], sampleFor(101));
    const auto reports = instance.status().silenceReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FLOAT_EQ(reports[0].first, 1000.0f / kRate);
    EXPECT_EQ(reports[0].second, 199u);
}

TEST_F(ReadSide, ReturningStreamSkipsWhatPlayedAsPilotAndReportsTheSilence)
{
    writeNext(4096);
    std::vector<float> out;
    read(4096, out);
    // 19,200 samples of pilot (100 ms) while nothing arrives.
    for (int i = 0; i < 4; ++i)
        read(4800, out);
    // The stream goes on with the timestamps it would have had.
    writeBlock(4096, 30000);
    EXPECT_EQ(read(1000, out), 1000u);
    EXPECT_EQ(out[0], sampleFor(4096 + 19200));
    const auto reports = instance.status().silenceReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FLOAT_EQ(reports[0].first, 100.0f);
    EXPECT_EQ(instance.count("based on 19200 samples of generated pilot"), 1u);
}

TEST_F(ReadSide, MoveRequestDropsTheSilenceCountedSoFar)
{
    std::vector<float> out;
    read(1000, out); // 1000 samples of pilot, counted
    buffer->moveRead(500'000);
    writeBlock(500'000, 4096);
    read(cap / 2 + 10, out);
    EXPECT_EQ(out[cap / 2], sampleFor(500'000));
    EXPECT_TRUE(instance.status().silenceReports().empty());
}

TEST_F(ReadSide, DelayChangeRecentresWithoutPlayingStaleSamples)
{
    // About 1.2 s buffered at the default delay; the slots hold timestamp = index.
    buffer->moveRead(10'000);
    writeBlock(10'000, 4096);
    std::vector<float> out;
    read(4096, out);
    while (buffer->fill() < cap / 2 + 40000)
        writeNext(4096);
    // A much smaller delay: the read position lies beyond the new capacity,
    // and slots below it still hold older samples that are not on the new
    // stream line.
    instance.config().qmuxDecoderDelay.store(0.1f);
    const uint32_t small = buffer->capacity();
    ASSERT_EQ(small, 38400u);
    EXPECT_EQ(read(1024, out), 1024u);
    EXPECT_LT(buffer->readPosition(), small);
    EXPECT_EQ(buffer->fill(), small / 2 - 1024);
    std::vector<float> played(out);
    for (int i = 0; i < 100; ++i) {
        writeNext(1024);
        read(1024, out);
        played.insert(played.end(), out.begin(), out.end());
    }
    // Stream samples come out in timestamp order (older ones never after
    // newer ones), and the newest ones exactly one new delay late.
    uint64_t lastTs = 0;
    for (float v : played) {
        if (std::fabs(v) <= 0.1f)
            continue; // pilot
        ASSERT_GT(timestampOf(v), lastTs);
        lastTs = timestampOf(v);
    }
    EXPECT_EQ(played.back(), sampleFor(next - 1 - (small / 2 - 1024)));
    EXPECT_EQ(instance.count("Delay changed, moving read position to"), 1u);
}

} // namespace

TEST_F(BufferFixture, SamplesSkippedAfterPilotNeverMakeAnEmptyBufferReadAsFull)
{
    // Delay 0.05 s: the stream stops for 4,800 samples, returns late and is
    // played from where it would have been, skipping 4,800 unread samples.
    // When the reader later catches up with the writer exactly one capacity
    // on, those samples would match their slots' timestamps again.
    build(0.05f);
    ASSERT_EQ(cap, 19200u);
    primeReader();
    std::vector<float> out;
    writeNext(4096);
    ASSERT_EQ(read(4096, out), 4096u);
    EXPECT_EQ(read(4800, out), 0u); // the stream stops: pilot
    writeNext(9600);                // and returns, late
    EXPECT_EQ(read(1000, out), 1000u);
    EXPECT_EQ(out[0], sampleFor(4096 + 4800));
    // Lockstep until the writer is back at slot 4096, then nothing more comes.
    while (next < 4096 + cap) {
        const uint32_t step = std::min<uint32_t>(1000, static_cast<uint32_t>(4096 + cap - next));
        writeNext(step);
        read(buffer->fill(), out);
    }
    EXPECT_EQ(buffer->fill(), 0u);
    EXPECT_EQ(read(4800, out), 0u) << "an empty buffer played old audio";
}

namespace {

// Index in `played` of the first sample of the stream at `ts`, or its size.
size_t firstOf(const std::vector<float>& played, uint64_t ts)
{
    for (size_t k = 0; k < played.size(); ++k)
        if (played[k] == sampleFor(ts))
            return k;
    return played.size();
}

} // namespace

// A new stream line starts one delay after its first block arrived, not
// after it was written: a restarted encoder's packets held until the old
// stream had stopped come as a backlog, written at once. Both ways a line
// starts (the receiver's move, a timestamp that does not follow) and a wait
// beyond the whole delay (played at once, never before its first sample).
TEST_F(BufferFixture, NewLineStartsOneDelayAfterItsFirstBlockArrived)
{
    build(0.05f); // cap 19,200: a delay of 9,600 samples (50 ms)
    ASSERT_EQ(cap, 19200u);
    struct Case {
        bool moveRead;
        int64_t waitedNs;
        uint32_t heardAfter; // samples of reading before the first sample of the new line
    } cases[] = {
        {true, 0, 9600},         {true, 25'000'000, 4800}, {true, 50'000'000, 0},
        {true, 400'000'000, 0},  {false, 0, 9600},         {false, 25'000'000, 4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "moveRead " << c.moveRead << ", waited " << c.waitedNs << " ns");
        platform::ManualSteadyClock clock(10'000'000'000);
        platform::installSteadyClock(&clock);
        build(0.05f);
        primeReader();
        std::vector<float> chunk;
        // The old stream plays.
        buffer->moveRead(500'000);
        writeBlock(500'000, 4096);
        read(1024, chunk);
        writeNext(4096);
        // The new stream's first block arrived c.waitedNs ago; it and the
        // blocks that came after it are written now.
        const uint64_t start = 70'000;
        buffer->noteBlockArrival(clock.nowNs() - c.waitedNs);
        if (c.moveRead)
            buffer->moveRead(start);
        const uint32_t backlog = static_cast<uint32_t>(c.waitedNs * kRate / 1'000'000'000) / 1024 * 1024;
        writeBlock(start, 1024);
        for (uint32_t written = 1024; written < std::min(backlog, cap / 2); written += 1024)
            writeNext(1024);
        std::vector<float> played;
        while (played.size() < cap) {
            read(512, chunk);
            played.insert(played.end(), chunk.begin(), chunk.end());
            writeNext(512);
        }
        EXPECT_EQ(firstOf(played, start), c.heardAfter);
        EXPECT_EQ(played[c.heardAfter + 1], sampleFor(start + 1));
        platform::installSteadyClock(nullptr);
    }
    EXPECT_EQ(instance.count("Buffer out of range"), 0u);
}

// An encoder that stalled for longer than the buffer held and goes on from
// its last timestamp (or a little ahead) has fallen behind the time line
// the output kept with generated pilot. It plays one delay after what it
// has written, as a new start does, and then keeps playing in lockstep
// with no further underrun (played at once it would run dry every read).
TEST_F(BufferFixture, StalledStreamReturnsOneDelayBehindTheWriter)
{
    for (const uint32_t ahead : {0u, 960u}) {
        SCOPED_TRACE(testing::Message() << "back " << ahead << " samples ahead");
        build(0.05f);
        ASSERT_EQ(cap, 19200u);
        buffer->setPilotLevel(0.1f);
        primeReader();
        std::vector<float> chunk;
        buffer->moveRead(500'000);
        writeBlock(500'000, 4096);
        read(cap / 2 + 4096, chunk); // everything plays: the output runs dry
        EXPECT_EQ(buffer->fill(), 0u);
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(read(960, chunk), 0u); // the stall: 38,400 samples of pilot
        const uint64_t back = next + ahead;
        writeBlock(back, 1024);
        std::vector<float> played;
        uint32_t fromStream = 0;
        while (played.size() < 2 * cap) {
            fromStream += read(512, chunk);
            played.insert(played.end(), chunk.begin(), chunk.end());
            writeNext(512);
        }
        EXPECT_EQ(firstOf(played, back), cap / 2 - 1024);
        EXPECT_EQ(fromStream, played.size()) << "the output ran dry again";
        EXPECT_EQ(buffer->fill(), cap / 2);
        // Before it, pilot continues: no stream sample of the old line.
        for (size_t k = 0; k < cap / 2 - 1024; ++k)
            ASSERT_LE(std::fabs(played[k]), 0.1001f) << k;
    }
    // One return from an empty output each, nothing after.
    EXPECT_EQ(instance.count("Setting readpos"), 2u);
}

// A stream that only ran short (pilot for less than a quarter of the
// delay: a late packet, a sender slower than its clock) plays on at once,
// as before; only one that stopped waits out the delay.
TEST_F(BufferFixture, StreamThatRanShortPlaysOnAtOnce)
{
    build(0.05f); // delay 9,600 samples: a quarter is 2,400
    buffer->setPilotLevel(0.1f);
    primeReader();
    std::vector<float> chunk;
    buffer->moveRead(500'000);
    writeBlock(500'000, 4096);
    read(cap / 2 + 4096, chunk);
    EXPECT_EQ(read(2000, chunk), 0u); // short: pilot
    const uint64_t back = next;
    writeBlock(back, 1024);
    EXPECT_EQ(read(512, chunk), 512u);
    EXPECT_EQ(chunk[0], sampleFor(back));
}

// A stream that stopped and went on from its last timestamp has lost the
// pause from what the buffer held. With too little left for the level
// watch's band (what the reader has before a write under a quarter of the
// capacity and a block) it plays one delay after its arrival, the pause
// heard as one gap at the return (judged once it has gone on at its pace
// for a quarter of the delay, while a reader that ran dry stays in its
// pilot); with enough left it plays on without a gap. A wait shorter than
// a quarter of the delay (a late packet), blocks that waited in the
// program rather than on the network (written at once, or at the sound
// card's pace but late from their arrival, also blocks rebuilt by
// recovery, which carry the arrival of the packet that completed their
// group), packets the network held back and then delivered faster than the
// stream's pace, and an output without level watch (GPS-synchronised)
// leave the reader where it is. Nothing buffered is ever skipped, and once
// the stream sounds again the output never runs dry.
TEST_F(BufferFixture, StreamBackFromAPausePlaysOneDelayAfterItsArrivalWhenTooLittleIsLeft)
{
    enum Return {
        kGoesOn,          // the stream goes on at its pace
        kHeldInProgram,   // its blocks came at their pace during the pause (the first `ahead` samples of them
                          // lost) but were written at once after it
        kHeldUpInProgram, // its blocks came at their pace but are written at it only from the end of the pause on
        kRebuiltHeldUp,   // as kHeldUpInProgram, every block of the pause lost and rebuilt by recovery when
                          // the last packet of its group of four came
        kDeliveredAtOnce, // the network held back the blocks of the pause and delivered them at once
        kDrained,         // the network held back the blocks of the pause and then delivered two per block
                          // played until it had caught up
        kUnknownArrival,  // the returning block's arrival is not known
    };
    // Delay 0.05 s unless a row says otherwise: cap 19,200, a delay of 9,600
    // samples, a quarter of it 2,400, the band's edges 4,800 and 5,760; in
    // blocks of 512, so 10,112 are buffered (the delay and one block) when
    // the stream pauses, less what the reader gained on it before (`drift`).
    // At a delay of 1 s, in blocks of 2,040: cap 384,000, the band's edges
    // 96,000 and 115,200, 194,040 buffered; a pause of a block and s
    // seconds there is a stall of s seconds.
    struct Case {
        const char* name;
        uint32_t drift;
        uint32_t pause; // samples read while nothing came
        uint32_t ahead; // the stream comes back this far ahead of its last timestamp
        Return how;
        bool levelWatch;
        uint32_t heardAfter; // samples read from the return to its first sample (the delay: placed anew)
        float delay = 0.05f;
        uint32_t block = 512;
    } cases[] = {
        {"pause of the delay", 0, 9600, 0, kGoesOn, true, 9600},
        {"pause of 60 % of the delay", 0, 6000, 0, kGoesOn, true, 9600},
        {"pause of 60 % of the delay, back a little ahead", 0, 6000, 960, kGoesOn, true, 9600},
        // Pilot for a quarter of the delay already: the reader's own rule, one delay behind the writer.
        {"pause longer than the buffer held", 0, 20000, 0, kGoesOn, true, 9088},
        {"pause of 30 % of the delay: within the band", 0, 3000, 0, kGoesOn, true, 7112},
        {"late packet after the reader gained on the stream", 6000, 2000, 0, kGoesOn, true, 2112},
        {"blocks held in the program", 0, 6000, 0, kHeldInProgram, true, 4112},
        {"blocks held up in the program", 0, 6000, 0, kHeldUpInProgram, true, 4112},
        {"blocks rebuilt by recovery, held up in the program", 0, 6000, 0, kRebuiltHeldUp, true, 4112},
        // On the stream's time line, a block more than the delay buffered: kept at the delay.
        {"lost packets the program waited for until the output ran dry", 0, 12000, 3072, kHeldInProgram, true, 384},
        {"packets held back by the network", 0, 6000, 0, kDeliveredAtOnce, true, 4112},
        {"returning block of unknown arrival", 0, 6000, 0, kUnknownArrival, true, 9600},
        {"no level watch", 0, 6000, 0, kGoesOn, false, 4112},
        // Stalls that leave the buffer within the band, just above its
        // lower edge, and one that leaves it at the edge.
        {"stall of 0.42 s at a delay of 1 s", 0, 82680, 0, kGoesOn, true, 111360, 1.0f, 2040},
        {"stall of 0.48 s at a delay of 1 s", 0, 94200, 0, kGoesOn, true, 99840, 1.0f, 2040},
        {"stall of 0.5 s at a delay of 1 s", 0, 98040, 0, kGoesOn, true, 192000, 1.0f, 2040},
        // Behind by 0.3 s (as after a stall of 0.3 s), then a hold of 0.35 s.
        {"packets held back by the network, drained at twice the pace", 57600, 69240, 0, kDrained, true, 67200,
         1.0f, 2040},
    };
    int64_t start = 10'000'000'000;
    size_t placed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardTime card(start);
        build(c.delay);
        const uint32_t block = c.block;
        buffer->setPilotLevel(0.1f);
        buffer->setLevelMonitoring(c.levelWatch);
        primeReader();
        std::vector<float> chunk;
        buffer->moveRead(500'000);
        arrive(500'000, block, card.nowNs());
        inStep(card, 60, block); // the delay and one block buffered after each write
        EXPECT_EQ(buffer->fill(), cap / 2 + block);
        // A sound card faster than the stream, 100 samples a read, until it gained the drift.
        inStep(card, (c.drift + 99) / 100, block, 100);
        const uint32_t left = cap / 2 + block - c.drift > c.pause ? cap / 2 + block - c.drift - c.pause : 0;
        // Arrival of each block the stream sent meanwhile.
        const std::vector<int64_t> sentDuringPause = readThroughPause(card, c.pause, block);
        const uint64_t back = next + c.ahead;
        std::deque<int64_t> heldUp; // arrivals of the blocks still to write, oldest first
        size_t drainedBlocks = 0;   // still to deliver in the drain, beside the stream's own
        switch (c.how) {
        case kGoesOn:
            arrive(back, block, card.nowNs());
            break;
        case kHeldInProgram:
            for (size_t i = c.ahead / block; i < sentDuringPause.size(); ++i)
                arrive(back + (i - c.ahead / block) * block, block, sentDuringPause[i]);
            arrive(next, block, card.nowNs());
            break;
        case kHeldUpInProgram:
        case kRebuiltHeldUp:
            heldUp.assign(sentDuringPause.begin(), sentDuringPause.end());
            if (c.how == kRebuiltHeldUp)
                for (size_t i = 0; i < heldUp.size(); ++i)
                    heldUp[i] = sentDuringPause[std::min(i | 3, sentDuringPause.size() - 1)];
            heldUp.push_back(card.nowNs());
            arrive(back, block, heldUp.front());
            heldUp.pop_front();
            break;
        case kDeliveredAtOnce:
            for (size_t i = 0; i <= sentDuringPause.size(); ++i)
                arrive(next, block, card.nowNs());
            break;
        case kDrained:
            arrive(back, block, card.nowNs());
            drainedBlocks = sentDuringPause.size();
            break;
        case kUnknownArrival:
            arrive(back, block, 0);
            break;
        }

        std::vector<float> played;
        bool ranDry = false;
        while (played.size() < 2 * cap) {
            const uint32_t n = read(block, chunk);
            ranDry |= n < block && firstOf(played, back) < played.size();
            played.insert(played.end(), chunk.begin(), chunk.end());
            card.pass(block);
            heldUp.push_back(card.nowNs());
            arrive(next, block, heldUp.front());
            heldUp.pop_front();
            if (drainedBlocks > 0) {
                arrive(next, block, card.nowNs());
                --drainedBlocks;
            }
        }
        const size_t heard = firstOf(played, back);
        EXPECT_EQ(heard, c.heardAfter);
        // Before it, what was left of the stream, all of it; the rest pilot.
        size_t streamBefore = 0;
        for (size_t k = 0; k < std::min(heard, played.size()); ++k)
            streamBefore += std::fabs(played[k]) > 0.1001f ? 1 : 0;
        EXPECT_EQ(streamBefore, left);
        EXPECT_FALSE(ranDry);
        placed += c.heardAfter == cap / 2 ? 1u : 0u;
    }
    // One line for each stream placed anew.
    EXPECT_EQ(instance.count("Stream came back after a pause"), placed);
    EXPECT_EQ(instance.count("Buffer out of range"), 0u);
}

// A stream back from a pause that plays on just within the level watch's
// band (a stall of 0.48 s at a delay of 1 s leaves 0.52 s, a block or two
// above the band's lower edge) stays there: the pause rule judged that
// level fit to play on, and the watch judges it by the same measure. A
// block that comes late once takes the buffer past the edge for a moment,
// whether the network held it or the program wrote it late (a busy
// machine); the level comes back within the edge with the next blocks and
// the watch never cuts it, which would take out at once the delay the
// return kept. A level that stays beyond the edge (a sound card that gains
// on the stream) is still cut, once.
TEST_F(BufferFixture, LateBlockAfterAReturnPlayedOnJustWithinTheBandIsNeverCut)
{
    enum Late {
        kNetwork,   // four blocks held back by the network and delivered at once
        kProgram,   // four blocks that came at their pace, written at once after the last of them
        kCardGains, // no late block: the card reads faster than the stream until the level is under the band
    };
    struct Case {
        const char* name;
        Late how;
        int cuts;
    } cases[] = {
        {"blocks held back by the network", kNetwork, 0},
        {"blocks written late by the program", kProgram, 0},
        {"a sound card that gains on the stream", kCardGains, 1},
    };
    constexpr uint32_t block = 2040;
    int64_t start = 10'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardTime card(start);
        build(1.0f); // cap 384,000: the band's lower edge 96,000, its inner one 115,200
        buffer->setPilotLevel(0.1f);
        primeReader();
        const int cutsBefore = instance.status().outOfRangeEvents.load();
        std::vector<float> chunk;
        buffer->moveRead(500'000);
        arrive(500'000, block, card.nowNs());
        inStep(card, 60, block);
        readThroughPause(card, 94200, block); // the stall: 94,200 samples read while nothing came
        arrive(next, block, card.nowNs());
        EXPECT_TRUE(inStep(card, 200, block)); // a second, judged: it plays on
        EXPECT_EQ(buffer->fill(), 99840u + block);

        std::vector<int64_t> arrivals;
        switch (c.how) {
        case kNetwork:
        case kProgram:
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(read(block, chunk), block);
                card.pass(block);
                arrivals.push_back(card.nowNs());
            }
            for (const int64_t arrival : arrivals)
                arrive(next, block, c.how == kNetwork ? card.nowNs() : arrival);
            break;
        case kCardGains:
            inStep(card, 100, block, 100);
            break;
        }
        const bool whole = inStep(card, 1200, block); // 12.75 s: longer than the watch's grace and the delay
        EXPECT_EQ(instance.status().outOfRangeEvents.load() - cutsBefore, c.cuts);
        if (c.cuts == 0) {
            EXPECT_TRUE(whole) << "the output ran dry";
            EXPECT_EQ(buffer->fill(), 99840u + block);
        }
    }
    EXPECT_EQ(instance.count("Stream came back after a pause"), 0u);
}

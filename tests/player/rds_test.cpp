// The RDS waveform generator against its edge cases, and the whole RDS path:
// bits -> generator -> modulator -> composite -> the test's own demodulator
// and biphase slicer -> the same bits, in both frame sizes.
#include "player/rds_generator.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/player/composite_analysis.h"
#include "support/player/modulator_harness.h"
#include "support/player/ring_log.h"

namespace {

using player::RdsGenerator;
using playertest::kPi;

codec::RdsBlockData blockData(uint32_t bits, float phase, bool flagA = false, bool flagB = false)
{
    codec::RdsBlockData d;
    d.bitCount = bits;
    d.bitPhase = phase;
    d.phaseFlag7 = flagA;
    d.phaseFlag6 = flagB;
    for (uint32_t i = 0; i < bits; ++i)
        d.setBit(i, (i % 3) == 0);
    return d;
}

TEST(RdsGenerator, BitDelayTable)
{
    struct Row {
        bool a, b;
        float phase;
        uint32_t r;
        bool inverted;
    };
    const Row rows[] = {
        {false, false, 0.25f, 40, false}, {false, false, 0.5f, 0, true},  {true, true, 0.75f, 202, true},
        {true, false, 0.25f, 121, true},  {false, true, 0.75f, 121, false}, {true, true, 0.25f, 202, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.phase);
        const auto d = RdsGenerator::bitDelay(blockData(1, row.phase, row.a, row.b));
        EXPECT_EQ(d.rounded, row.r);
        EXPECT_EQ(d.inverted, row.inverted);
    }
}

TEST(RdsGenerator, ChainsBlocksAcrossTheWrapAndReadsInChunks)
{
    playertest::LogCapture log;
    RdsGenerator g(log.lines());
    // 24 bits of about 161.7 samples end in a 3880-sample block.
    const uint64_t start = (uint64_t{1} << 32) - 4000;
    g.generate(blockData(24, 0.25f), 0.045f, start, 3880);
    EXPECT_EQ(g.available(), 3880u - 40u);
    g.generate(blockData(24, 0.25f), 0.045f, (start + 3880) & 0xFFFFFFFFu, 3880);
    EXPECT_EQ(g.expectedTimestamp(), (start + 7760) & 0xFFFFFFFFu);
    std::vector<float> chunk(4096);
    uint64_t ts = 0;
    EXPECT_EQ(g.read(chunk.data(), &ts), 4096u);
    EXPECT_EQ(ts, start);
    EXPECT_EQ(g.read(chunk.data(), &ts), 7760u - 40u - 4096u);
    EXPECT_EQ(ts, (start + 4096) & 0xFFFFFFFFu);
    EXPECT_EQ(g.read(chunk.data(), &ts), 0u);
    const auto texts = log.texts();
    EXPECT_EQ(texts.size(), 1u); // only the first block's reset line
}

TEST(RdsGenerator, OutOfRangeIntervalsWarnFromThe22ndOn)
{
    playertest::LogCapture log;
    RdsGenerator g(log.lines());
    std::vector<float> chunk(4096);
    uint64_t ts = 0;
    uint64_t t = 0;
    // 2048-sample blocks with 10 bits: intervals of about 102 samples.
    for (int block = 0; block < 23; ++block) {
        g.generate(blockData(10, 0.0f), 0.045f, t, 2048);
        t += 2048;
        while (g.read(chunk.data(), &ts) == 4096) {
        }
    }
    const auto texts = log.texts();
    size_t warnings = 0;
    for (const auto& text : texts)
        warnings += text == "RDS decoder: interval out of range";
    // The first block's interval is nominal; 22 out-of-range intervals follow,
    // of which the 22nd warns.
    EXPECT_EQ(warnings, 1u);
}

// Forged blocks between the stream's own can put every block's spacing out
// of range, about 100 a second: the line goes through the channel for
// repeating lines, written once per 10 s with the count of those between.
TEST(RdsGenerator, OutOfRangeIntervalsOfAFloodAreSummedUpEveryTenSeconds)
{
    playertest::LogCapture log;
    RdsGenerator g(log.lines());
    std::vector<float> chunk(4096);
    uint64_t ts = 0;
    uint64_t t = 0;
    for (int block = 0; block < 4500; ++block) { // 45 s, a block every 10 ms
        g.generate(blockData(10, 0.0f), 0.045f, t, 2048);
        t += 2048;
        while (g.read(chunk.data(), &ts) == 4096) {
        }
        log.nowNs += 10'000'000;
    }
    std::vector<std::string> warnings;
    for (const auto& text : log.texts())
        if (text.starts_with("RDS decoder"))
            warnings.push_back(text);
    const std::string summary = "RDS decoder: interval out of range [and 999 more like it in the last 10 s]";
    EXPECT_EQ(warnings, (std::vector<std::string>{"RDS decoder: interval out of range", summary, summary, summary,
                                                  summary}));
}

TEST(RdsGenerator, UnplaceableBlockRestartsInsteadOfDrainingTwoToThe32)
{
    playertest::LogCapture log;
    RdsGenerator g(log.lines());
    g.generate(blockData(1, 0.75f, true, true), 0.045f, 0, 100); // shorter than its 202-sample delay
    EXPECT_EQ(g.available(), 0u);
    EXPECT_EQ(g.readTimestamp(), 100u);
    g.generate(blockData(24, 0.25f), 0.045f, 100, 9000); // span beyond the buffer
    EXPECT_EQ(g.available(), 0u);
    g.generate(blockData(24, 0.25f), 0.045f, 9100, 3880);
    EXPECT_EQ(g.available(), 3880u - 40u);
}

// The bits a receiver recovers from the composite: demodulate at 57 kHz with
// the stream's own pilot phase, low-pass, and compare the two half-bit
// centres of every bit.
template <uint32_t F>
struct RdsRoundTrip {
    playertest::ModulatorHarness<F> h;
    std::vector<bool> sent;
    std::vector<double> x;
    uint64_t start = 0;

    explicit RdsRoundTrip(bool quadrature)
    {
        std::mt19937 random(7);
        for (int i = 0; i < 4000; ++i)
            sent.push_back((random() & 1) != 0);
        h.modulator->rdsQuadrature = quadrature;
        h.rdsBit = [this](uint64_t k) { return sent[k % sent.size()]; };
        h.feedRdsStream(192000, 192000 * 2);
        x = h.tail(1 << 16, &start);
    }

    // The composite times 2 sin 3θ or 2 cos 3θ at the stream's pilot phase.
    std::vector<double> demodulated(bool cosine) const
    {
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const double cycles = 3.0 * 19000.0 * static_cast<double>(start + i) / 192000.0;
            const double a = 2 * kPi * (cycles - std::floor(cycles));
            y[i] = x[i] * 2.0 * (cosine ? std::cos(a) : std::sin(a));
        }
        return y;
    }

    // Low-passed (Hann-windowed sinc at 3 kHz) at output position n.
    static double baseband(const std::vector<double>& y, double n)
    {
        const int half = 400;
        const long centre = std::lround(n);
        double sum = 0.0;
        for (long k = centre - half; k <= centre + half; ++k) {
            const double u = static_cast<double>(k) - n;
            const double fc = 3000.0 / 192000.0;
            const double sinc = u == 0.0 ? 2 * fc : std::sin(2 * kPi * fc * u) / (kPi * u);
            const double w = 0.5 + 0.5 * std::cos(kPi * u / (half + 1));
            sum += y[static_cast<size_t>(k)] * sinc * w;
        }
        return sum;
    }

    // Returns the count of bits compared; mismatches counts the wrong ones.
    size_t compare(bool cosine, size_t* mismatches, double* largestSymbol) const
    {
        const double T = 192000.0 / 1187.5;
        const std::vector<double> y = demodulated(cosine);
        size_t compared = 0;
        *mismatches = 0;
        *largestSymbol = 0.0;
        const uint64_t firstBit = static_cast<uint64_t>(std::ceil((static_cast<double>(start) + 500.0) / T));
        const uint64_t lastBit = static_cast<uint64_t>((static_cast<double>(start + x.size()) - 500.0) / T) - 1;
        for (uint64_t k = firstBit; k < lastBit; ++k) {
            const double a = baseband(y, static_cast<double>(k) * T + T / 4 - static_cast<double>(start));
            const double b = baseband(y, static_cast<double>(k) * T + 3 * T / 4 - static_cast<double>(start));
            *largestSymbol = std::max(*largestSymbol, std::fabs(a - b) / 2);
            *mismatches += ((a - b) > 0) != sent[k % sent.size()];
            ++compared;
        }
        return compared;
    }
};

template <class T>
class RdsPathTest : public ::testing::Test {};
template <uint32_t F>
struct Frame {
    static constexpr uint32_t kFrame = F;
};
using Frames = ::testing::Types<Frame<1024>, Frame<8192>>;
TYPED_TEST_SUITE(RdsPathTest, Frames);

TYPED_TEST(RdsPathTest, BitsSurviveTheCompositeAndStayInTheirBand)
{
    for (bool quadrature : {false, true}) {
        SCOPED_TRACE(quadrature);
        RdsRoundTrip<TypeParam::kFrame> r(quadrature);
        ASSERT_TRUE(r.h.outputContiguous);
        size_t wrong = 0;
        double level = 0.0, other = 0.0;
        const size_t compared = r.compare(quadrature, &wrong, &level);
        EXPECT_GT(compared, 350u);
        EXPECT_EQ(wrong, 0u);
        // The other quadrature carries nothing.
        size_t ignored = 0;
        r.compare(!quadrature, &ignored, &other);
        EXPECT_LT(other, 0.02 * level);
        EXPECT_GT(level, 0.02);
        EXPECT_LT(level, 0.09);

        // Confined to 57 +- 2.4 kHz, with no 57 kHz carrier of its own.
        const double inBand = playertest::largestTone(r.x, 55000.0, 59000.0, 25.0, 192000.0);
        EXPECT_LT(playertest::decibels(playertest::largestTone(r.x, 60000.0, 64000.0, 25.0, 192000.0) / inBand), -40.0);
        EXPECT_LT(playertest::decibels(playertest::largestTone(r.x, 50000.0, 54000.0, 25.0, 192000.0) / inBand), -40.0);
        EXPECT_LT(playertest::decibels(std::abs(playertest::tonePhasor(r.x, 57000.0, 192000.0)) / inBand), -20.0);
    }
}

} // namespace

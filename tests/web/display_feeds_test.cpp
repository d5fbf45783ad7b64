// The scope and spectrum pictures, the analyser's window and the time zoom.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "params/param_wave.h"
#include "player/real_fft.h"
#include "support/params/fake_param_owner.h"
#include "web/display_feeds.h"
#include "web/sample_history.h"

namespace {

using web::DisplayFeeds;

// The brightness table as the display was tuned: one row per fy, each entry
// the four corner levels of one fx.
const char* const kDotTable[8][8] = {
    {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
    {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
    {"3010", "3010", "3110", "2100", "2200", "1200", "1301", "0301"},
    {"3010", "3010", "2010", "2110", "2211", "1201", "0201", "0301"},
    {"2020", "2020", "2020", "2121", "2222", "1212", "0202", "0202"},
    {"1030", "1030", "1020", "1021", "1122", "0112", "0102", "0103"},
    {"1030", "1030", "1031", "0021", "0022", "0012", "0113", "0103"},
    {"0030", "0030", "0031", "0031", "0022", "0013", "0013", "0003"},
};

TEST(DotBrightness, MatchesTheTunedTable)
{
    for (int fy = 0; fy < 8; ++fy)
        for (int fx = 0; fx < 8; ++fx) {
            const auto& levels = web::dotBrightness(fy, fx);
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(levels[static_cast<std::size_t>(c)], kDotTable[fy][fx][c] - '0')
                    << "fy " << fy << " fx " << fx << " corner " << c;
        }
}

// One column's runs: which rows each level 1..3 covers ("" when none).
std::string columnRuns(const DisplayFeeds& feeds, int column)
{
    std::string out;
    for (int level = 1; level <= 3; ++level) {
        if (level > 1)
            out += ' ';
        const int top = feeds.top(level, column);
        const int bottom = feeds.bottom(level, column);
        out += top == DisplayFeeds::kNone ? std::string("-") : std::to_string(top) + ".." + std::to_string(bottom);
    }
    return out;
}

TEST(ScopeColumns, GoldenColumnsForConstantFullScaleAndNaN)
{
    struct Case {
        const char* name;
        float sample;
        const char* runs; // every drawn column of a 7-pixel-high canvas
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Height 7: top row 1, inner 5, centre row 3, 4/65,536 rows per unit.
    const Case cases[] = {
        {"silence on the centre row", 0.0f, "- - 3..3"},
        {"positive full scale one seventh from the top", 32768.0f, "- - 1..1"},
        {"negative full scale one seventh from the bottom", -32768.0f, "- - 5..5"},
        {"NaN on the middle row", nan, "- - 3..3"},
        {"far beyond the canvas on the middle row", 1e30f, "- - 3..3"},
        {"a quarter row below the centre", -4096.0f, "4..4 - 3..3"},
    };
    for (const Case& c : cases) {
        DisplayFeeds feeds(64);
        for (int i = 0; i < 4; ++i)
            feeds.samples()[i] = c.sample;
        feeds.plotScopeColumns(5, 7, 4, 0); // one pixel per sample
        for (int col = 0; col < 4; ++col)
            EXPECT_EQ(columnRuns(feeds, col), c.runs) << c.name << " column " << col;
        EXPECT_EQ(columnRuns(feeds, 4), "- - -") << c.name;
        EXPECT_EQ(feeds.scrollPixels(), 1) << "a full redraw scrolls W - 4";
        EXPECT_EQ(feeds.startColumn(), 0);
        EXPECT_EQ(feeds.overRangeTop(0), 0);
        EXPECT_EQ(feeds.overRangeBottom(0), DisplayFeeds::kNone);
    }
}

TEST(ScopeColumns, SteepLinesAreFilledAndIncrementsStartAtTheirColumn)
{
    DisplayFeeds feeds(2000);
    feeds.samples()[0] = 32768.0f;
    feeds.samples()[1] = -32768.0f;
    feeds.plotScopeColumns(3, 70, 2, 0); // two points, 2 pixels apart
    // From row 9.5 at x 0 down to row 58.5 at x 2: interpolated dots cover
    // every row in between.
    int lowest = 0;
    int highest = DisplayFeeds::kNone;
    for (int col = 0; col < 3; ++col)
        for (int level = 1; level <= 3; ++level) {
            highest = std::min(highest, feeds.top(level, col));
            lowest = std::max(lowest, feeds.bottom(level, col));
        }
    EXPECT_EQ(highest, 9);
    EXPECT_GE(lowest, 59);

    // An update that adds the last tenth of a 1,000-sample window on a
    // 101-pixel canvas: scroll by what is new, send from column 90 on.
    feeds.plotScopeColumns(101, 70, 1000, 900);
    EXPECT_EQ(feeds.scrollPixels(), 101 - (90 + 4));
    EXPECT_EQ(feeds.startColumn(), 90);
}

class WaveFeedFixture : public ::testing::Test {
protected:
    player::RealFftSetup fft;
    FakeParamOwner owner;
    std::shared_ptr<web::SampleHistory> history = std::make_shared<web::SampleHistory>(false);
    DisplayFeeds feeds;

    std::unique_ptr<PWave> makeWave(int id, float span, OldSamples* h)
    {
        return std::make_unique<PWave>(&owner, owner.textBuffers(), id, h, nullptr, false, true, span, ShortKeys{},
                                       NameRecord::of(""), NameRecord::of(""), DisplayFormats::of());
    }
    void feed(const std::vector<float>& samples) { history->store(samples.data(), static_cast<int>(samples.size())); }
    // What an update request does before it draws: commit growth, take the
    // present moment for the view pair.
    void snapshot(int guiIndex)
    {
        history->finishPendingResizeIfIdle();
        history->setReadPosition(guiIndex, history->writePosition());
        history->setReadPosition(guiIndex + 1, history->writePosition());
    }
};

TEST_F(WaveFeedFixture, ScopeDrawsOnceTheHistoryHoldsTheWindow)
{
    auto wave = makeWave(10252, 0.025f, history.get());
    std::vector<float> block(8192, 0.5f);
    feed(block);
    snapshot(0);
    feeds.writeScopeData(0, 0.0f, 200, 70, *wave, true);
    EXPECT_EQ(feeds.scrollPixels(), 0) << "the first request only asks for a longer history";
    EXPECT_EQ(history->requestedLength(), 4800 + 65536);

    feed(block); // notes the growth
    snapshot(0); // commits it
    feed(block);
    snapshot(0);
    feeds.writeScopeData(0, 0.0f, 200, 70, *wave, true);
    EXPECT_EQ(feeds.scrollPixels(), 196);
    EXPECT_EQ(feeds.startColumn(), 0);
    // Half scale on a 70-pixel canvas: row 34 - 16,384 x 49/65,536 = 21.75.
    for (int col = 0; col < 199; ++col)
        EXPECT_EQ(columnRuns(feeds, col).find_first_not_of("-0123456789. "), std::string::npos);
    EXPECT_EQ(feeds.top(3, 100), 22);
    EXPECT_EQ(feeds.top(1, 100), 21);
    EXPECT_EQ(feeds.bottom(3, 100), 22);
}

TEST_F(WaveFeedFixture, ViewBeyondTheLastSlotIsNotDrawn)
{
    auto wave = makeWave(10172, 0.025f, history.get());
    wave->setHistorySlotOffset(1);
    std::vector<float> block(80000, 0.25f);
    feed(block);
    wave->requestWindow(0, 0.0f, 4800);
    feed(block);
    snapshot(29);
    feeds.writeScopeData(29, 0.0f, 200, 70, *wave, true);
    EXPECT_EQ(feeds.scrollPixels(), 196) << "GUI index 29 + offset 1 is slot 30";
    feeds.writeScopeData(30, 0.0f, 200, 70, *wave, true);
    EXPECT_EQ(feeds.scrollPixels(), 0) << "slot 31 does not exist";
}

TEST_F(WaveFeedFixture, TriggerCentresTheWindowOnThePeak)
{
    // A 50 Hz sine at 192 kHz: with a 0.025 s fade window the picture is
    // centred on a crest (the smoothing lags it by about 8 degrees), so the
    // middle column shows the top of the wave.
    auto wave = makeWave(10252, 0.025f, history.get());
    std::vector<float> block(192000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 50.0 * double(i) / 192000.0));
    wave->requestWindow(0, 0.0f, 4800);
    feed(block);
    snapshot(0);
    auto middleColumnTop = [&] {
        int highest = DisplayFeeds::kNone;
        for (int level = 1; level <= 3; ++level)
            highest = std::min(highest, feeds.top(level, 120));
        return highest;
    };
    feeds.writeScopeData(0, 0.0f, 241, 70, *wave, true);
    EXPECT_LE(middleColumnTop(), 22) << "a crest (row 21.75) sits in the middle column";
    // The next reply scans on from where this one ended.
    feed(std::vector<float>(block.begin(), block.begin() + 19200 + 1234));
    snapshot(0);
    feeds.writeScopeData(0, 0.0f, 241, 70, *wave, true);
    EXPECT_LE(middleColumnTop(), 22) << "and again after the signal moved on";
}

class SpectrumFixture : public WaveFeedFixture {
protected:
    std::unique_ptr<PMpx> mpx = std::make_unique<PMpx>(&owner, owner.textBuffers(), 10251, history.get(), nullptr, false,
                                                       false, -8192.0f, ShortKeys{}, NameRecord::of(""),
                                                       NameRecord::of(""), DisplayFormats::of());

    void feedTones(const std::vector<std::pair<double, double>>& tones)
    {
        std::vector<float> block(16384);
        for (std::size_t i = 0; i < block.size(); ++i) {
            double v = 0.0;
            for (const auto& [hz, amplitude] : tones)
                v += amplitude * std::sin(2.0 * M_PI * hz * double(i) / 192000.0);
            block[i] = static_cast<float>(v);
        }
        feed(block);
        snapshot(4);
    }
    // The highest row any level reaches in columns [from, to].
    int highestRow(int from, int to) const
    {
        int best = DisplayFeeds::kNone;
        for (int col = from; col <= to; ++col)
            for (int level = 1; level <= 3; ++level)
                best = std::min(best, feeds.top(level, col));
        return best;
    }
};

TEST_F(SpectrumFixture, PilotToneLightsItsColumn)
{
    feedTones({{19000.0, 0.1}});
    ASSERT_EQ(feeds.computeMpxSpectrum(4, 0.0f, 600, 100, *mpx), 600);
    EXPECT_EQ(feeds.analyser().order(), 13);
    // 19 kHz is bin 810.7 of 23.4375 Hz; 599/2,645 columns per bin.
    const float step = 599.0f / 2645.0f;
    const int expected = static_cast<int>(810.0f * step);
    int peakColumn = -1;
    int peakRow = DisplayFeeds::kNone;
    for (int col = 0; col < 600; ++col)
        if (highestRow(col, col) < peakRow) {
            peakRow = highestRow(col, col);
            peakColumn = col;
        }
    EXPECT_NEAR(peakColumn, expected, 1);
    // Amplitude 3,277 x 4,096 x 0.3636 (window gain) / 2, three bins summed:
    // about 29 dB below the reference, a third of the way down.
    EXPECT_GE(peakRow, 25);
    EXPECT_LE(peakRow, 40);
    EXPECT_GE(highestRow(300, 599), 98) << "nothing else above the floor";
}

TEST_F(SpectrumFixture, RdsBandShowsAroundFiftySevenKilohertz)
{
    // The RDS subcarrier's two sidebands 1.2 kHz either side of 57 kHz.
    feedTones({{55800.0, 0.01}, {58200.0, 0.01}});
    ASSERT_EQ(feeds.computeMpxSpectrum(4, 0.0f, 1024, 200, *mpx), 1024);
    const float step = 1023.0f / 2645.0f;
    const int centre = static_cast<int>(57000.0f / 23.4375f * step);
    // The sidebands lie 51 bins (20 columns) either side of the centre.
    EXPECT_LT(highestRow(centre - 22, centre - 18), 120);
    EXPECT_LT(highestRow(centre + 18, centre + 22), 120);
    EXPECT_GE(highestRow(0, centre - 35), 198) << "silence below the band";
    EXPECT_GE(highestRow(centre + 35, 1023), 198) << "and above it";
}

TEST_F(SpectrumFixture, SilenceLiesOnTheFloorAndWindowIsLimited)
{
    EXPECT_EQ(feeds.computeMpxSpectrum(4, 0.0f, 2000, 50, *mpx), 1024) << "at most 1,024 columns";
    for (int col = 0; col < 1024; ++col)
        ASSERT_GE(highestRow(col, col), 48) << "never-written history: rows trunc(H - 1.1) and below";
    EXPECT_EQ(feeds.computeMpxSpectrum(31, 0.0f, 100, 50, *mpx), 0) << "no such view";

    auto wide = std::make_unique<PMpx>(&owner, owner.textBuffers(), 10251, history.get(), nullptr, false, false,
                                       -100000.0f, ShortKeys{}, NameRecord::of(""), NameRecord::of(""),
                                       DisplayFormats::of());
    feeds.computeMpxSpectrum(4, 0.0f, 100, 50, *wide);
    EXPECT_EQ(feeds.analyser().order(), 13) << "a longer window stays within the analyser";
    wide->setValue(0.0025f); // the time value the tree stores for the display
    feeds.computeMpxSpectrum(4, 0.0f, 100, 50, *wide);
    EXPECT_EQ(feeds.analyser().order(), 13) << "shown with the display's 8,192 samples";
    wide->setValue(-1.0f);
    EXPECT_EQ(feeds.computeMpxSpectrum(4, 0.0f, 100, 50, *wide), 1) << "two samples at least: one bin, no plot";
    EXPECT_EQ(feeds.analyser().order(), 1);
}

TEST(SpectrumAnalyser, WindowFollowsTheOrder)
{
    web::BlackmanHarris analyser;
    EXPECT_EQ(analyser.order(), 11);
    EXPECT_EQ(analyser.size(), 2048);
    EXPECT_EQ(analyser.lastIndex(), 2047);
    EXPECT_EQ(analyser.taperLength(), 1024);
    EXPECT_NEAR(analyser.taper(0), 0.0003628f, 1e-7f);
    EXPECT_LT(analyser.taper(1023), 1.0f);
    EXPECT_GT(analyser.taper(1023), 0.9999f);
    const float at11 = analyser.taper(100);
    analyser.setSize(12);
    EXPECT_NE(analyser.taper(100), at11);
    analyser.setSize(11);
    EXPECT_EQ(analyser.taper(100), at11);
    analyser.setSize(20);
    EXPECT_EQ(analyser.order(), 13);
    analyser.setSize(0);
    EXPECT_EQ(analyser.order(), 1);
}

TEST_F(WaveFeedFixture, TimeZoomKeepsItsLimits)
{
    EXPECT_EQ(web::timeZoomFactor(0), 1.0f);
    EXPECT_EQ(web::timeZoomFactor(2), 1.0677778f);
    EXPECT_NEAR(web::timeZoomFactor(-1), 1.0f / 1.0333333f, 1e-6f);

    struct Case {
        float from;
        float factor;
        bool changed;
        float to;
    };
    const Case cases[] = {
        {4.9f, 1.0333333f, true, 6.4f}, // five seconds is stepped over
        {10.0f, 1.1f, false, 10.0f}, // already longest
        {0.0025f, 0.9f, false, 0.0025f}, // already shortest
        {1.0f, 2.0f, true, 2.0f},
        {0.004f, 0.5f, true, 0.0025f},
    };
    for (const Case& c : cases) {
        auto wave = makeWave(10252, c.from, history.get());
        EXPECT_EQ(web::zoomTime(*wave, c.factor), c.changed) << c.from << " x " << c.factor;
        EXPECT_EQ(wave->value(), c.to) << c.from << " x " << c.factor;
    }

    auto master = makeWave(10172, 0.5f, history.get());
    auto follower = makeWave(10173, 0.1f, history.get());
    follower->setLinkedWave(master.get());
    EXPECT_TRUE(web::zoomTime(*follower, 2.0f));
    EXPECT_EQ(master->value(), 1.0f) << "a follower zooms its master";
    EXPECT_EQ(follower->value(), 1.0f);

    auto mpx = std::make_unique<PMpx>(&owner, owner.textBuffers(), 10251, history.get(), nullptr, false, false, -8192.0f,
                                      ShortKeys{}, NameRecord::of(""), NameRecord::of(""), DisplayFormats::of());
    EXPECT_FALSE(web::zoomTime(*mpx, 2.0f));
    EXPECT_EQ(mpx->value(), -8192.0f);
}

} // namespace

// Meter values: the NaN guard and the dB scales.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "web/meter_data.h"

namespace {

using web::MeterReading;

// The reading is changed in place: a value v becomes 1 + 20*log10(v)/range, so 0.1 on a 40 dB span
// is 1 - 20/40 = 0.5.
TEST(MeterData, SingleMeterMapsToItsDbSpan)
{
    platform::ProblemReport report;
    web::MeterNanTags tags(report);
    struct Case {
        float dbRange;
        MeterReading in;
        MeterReading out;
    };
    // The fields run main, extra, overlay, gate, median. The span counts by its size, whatever its
    // sign. Negative input passes unchanged, and a zero overlay comes out as 1 - 220/40 = -4.5, so
    // the logarithm never sees a bare 0.
    const Case cases[] = {
        // -40 dB on a 40 dB meter is its bottom; -20 dB half way; 0 stops at
        // the bottom for the bar, the median mark may go below it.
        {-40.0f, {0.01f, 0.1f, 1.0f, -1.0f, 0.001f}, {0.0f, 0.5f, 1.0f, -1.0f, -0.5f}},
        {40.0f, {0.0f, 2.0f, 0.0f, 0.5f, 1.0f}, {0.0f, 1.150515f, -4.5f, 0.849485f, 1.0f}},
        {0.0f, {0.3f, -2.0f, 7.0f, 0.0f, 1e9f}, {0.3f, -2.0f, 7.0f, 0.0f, 1e9f}}, // raw
    };
    for (const Case& c : cases) {
        MeterReading v = c.in;
        web::takeDisplayOne(12345, c.dbRange, v, tags);
        EXPECT_NEAR(v.main, c.out.main, 1e-5f) << c.dbRange;
        EXPECT_NEAR(v.extra, c.out.extra, 1e-5f) << c.dbRange;
        EXPECT_NEAR(v.overlay, c.out.overlay, 1e-5f) << c.dbRange;
        EXPECT_NEAR(v.gate, c.out.gate, 1e-5f) << c.dbRange;
        EXPECT_NEAR(v.median, c.out.median, 1e-5f) << c.dbRange;
    }
    EXPECT_STREQ(tags.text(), "") << "no guard failed";
}

TEST(MeterData, NanIsReplacedAndReportedWithItsTag)
{
    // The tags write into this report later on, so it has to be declared first and outlive them.
    platform::ProblemReport report;
    web::MeterNanTags tags(report);
    MeterReading one{0.5f, std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.1f, 0.1f};
    web::takeDisplayOne(12345, 0.0f, one, tags);
    EXPECT_EQ(one.extra, 0.0f);
    EXPECT_EQ(one.main, 0.5f);
    EXPECT_STREQ(tags.text(), "1g12345 ");
    EXPECT_EQ(report.state(), platform::kProblemNanSeen);
    EXPECT_EQ(report.text(),
              "GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n1g12345 ");

    // Nothing here is NaN: 5e11 is replaced for its size alone, while the raw 1e9 in the test
    // above passes.
    MeterReading a{0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    MeterReading b{0.5f, 0.5f, 5e11f, 0.5f, 0.5f};
    web::takeDisplayTwo(777, 0.0f, 0.0f, false, a, b, tags);
    EXPECT_EQ(a.overlay, 0.0f) << "both values of the pair";
    EXPECT_EQ(b.overlay, 0.0f);
    EXPECT_STREQ(tags.text(), "1g12345 2bl777 ");

    // Forty seven-digit ids alone are 280 characters, so the list can only keep its limit by
    // leaving text out.
    for (int i = 0; i < 40; ++i) {
        MeterReading bad{std::numeric_limits<float>::infinity(), 0, 0, 0, 0};
        web::takeDisplayOne(1000000 + i, 0.0f, bad, tags);
    }
    EXPECT_LE(std::string(tags.text()).size(), 191u) << "the tag list stays within its room";
}

TEST(MeterData, PairMapsEachValueOnItsOwn)
{
    platform::ProblemReport report;
    web::MeterNanTags tags(report);
    // With this factor 20*ln(v)*factor equals dB/40, for example 20*ln(0.1)*factor = -0.5.
    const float factor = 1.0f / (std::log(10.0f) * 40.0f);
    MeterReading a{-1.0f, 0.01f, 0.5f, 0.3f, 0.001f};
    MeterReading b{0.1f, 1.0f, 0.5f, 0.2f, 1.0f};
    web::takeDisplayTwo(1, 40.0f, factor, true, a, b, tags);
    EXPECT_EQ(a.main, -1.0f) << "a negative value passes unchanged";
    EXPECT_NEAR(b.main, 0.5f, 1e-5f);
    EXPECT_NEAR(a.extra, 0.0f, 1e-5f);
    // 1 - 0.5 is about -6.02 dB, and 6.02/40 = 0.1505.
    EXPECT_NEAR(a.overlay, 0.150515f, 1e-5f) << "gain reduction of 1 - v";
    EXPECT_EQ(b.overlay, 0.5f) << "raw overlay";
    EXPECT_EQ(a.gate, 0.3f);
    EXPECT_NEAR(a.median, -0.5f, 1e-5f);

    // The held 20 is returned for two takes. After that overrideActive chooses between 5 and 9.
    web::MeterHold hold{1.5f, 20, true, 5, 9};
    EXPECT_EQ(hold.take(), 20);
    EXPECT_EQ(hold.take(), 20) << "0.5000001 still holds";
    EXPECT_EQ(hold.take(), 5) << "then the override";
    hold.overrideActive = false;
    EXPECT_EQ(hold.take(), 9);
}

} // namespace

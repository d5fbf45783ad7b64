// The NMEA time parser and its clock estimation, driven byte by byte with
// chosen arrival times (the reader thread and the serial device are tested
// over a pseudo-terminal in gps_nmea_reader_thread_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_out/gps_nmea_time_reader.h"
#include "audio_out/gps_sync_records.h"
#include "support/audio_out/audio_out_fixture.h"

using namespace audio_out;
using testing_support::LoggedConfig;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

struct Parser : ::testing::Test {
    void feed(const std::string& text, int64_t nowNs)
    {
        reader.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nowNs);
    }
    LoggedConfig logged;
    GpsNmeaTimeReader reader{&logged.config};
};

TEST(SmoothedValueTest, WarmUpEmptyMeanAndPrior)
{
    SmoothedValue v(0.99, 0.01);
    v.warmup = 5;
    for (int i = 0; i < 5; ++i)
        v.add(1000.0);
    EXPECT_EQ(v.mean(), 0.0); // weight sum 0
    v.add(7.0);
    EXPECT_DOUBLE_EQ(v.mean(), 7.0);
    v.set(192000.0);
    v.add(192100.0);
    EXPECT_NEAR(v.mean(), (192000.0 * 0.99 + 192100.0 * 0.01) / (0.99 + 0.01), 1e-9);
    EXPECT_NEAR(v.mean(), 192001.0, 1e-9);
}

TEST(SecondOfDayDistanceTest, OrderAcrossMidnight)
{
    EXPECT_EQ(secondOfDayDistance(86399, 0), 1);
    EXPECT_EQ(secondOfDayDistance(0, 86399), -1);
    EXPECT_EQ(secondOfDayDistance(100, 102), 2);
    EXPECT_EQ(secondOfDayDistance(5, 5), 0);
}

TEST_F(Parser, EveryTalkerAndSentenceTypePublishesItsSecondAtTheNextDollar)
{
    const char* talkers[] = {"GN", "GP", "GL", "GA"};
    const char* types[] = {"GGA", "RMC", "ZDA"};
    int64_t t = 10 * kSecond;
    uint32_t expected = 45319;
    for (const char* talker : talkers) {
        for (const char* type : types) {
            const std::string hhmmss = fmt::format("{:02d}{:02d}{:02d}", expected / 3600, expected / 60 % 60,
                                                   expected % 60);
            feed(fmt::format("${}{},{}.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", talker, type,
                             hhmmss),
                 t);
            EXPECT_NE(reader.nmeaSecond(), expected) << "parsed before the next sentence began";
            t += kSecond;
            feed("$", t);
            EXPECT_EQ(reader.nmeaSecond(), expected) << talker << type;
            feed("GPGSV,3,1,11*70\r\n", t); // completes the head so the next burst starts clean
            ++expected;
        }
    }
    // 12:35:19 is the pinned example.
    feed("$GPGGA,123519.00,4807.038,N*47\r\n", t + kSecond);
    feed("$", t + 2 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 45319u);
}

TEST_F(Parser, FirstTypeOfABurstLocksAndOtherSentencesLeaveNoTrace)
{
    feed("$GPRMC,100000.00,A,4807.038,N*00\r\n$GPGSV,3,1,11*70\r\n$GPGGA,100005.00,4807.038,N*00\r\n",
         1 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 36000u);
    // The GGA of the same burst is skipped: the next burst's first "$" does
    // not publish 36005.
    feed("$GPRMC,100001.00,A*00\r\n", 2 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 36000u);
    // Unmatched sentences (GSV) between matched ones are neither published
    // nor checked against the previous second.
    feed("$GPGSV,3,2,11*70\r\n$GPRMC,100002.00,A*00\r\n", 3 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 36001u);
    feed("$GPGSV,3,2,11*70\r\n", 4 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 36002u);
    EXPECT_EQ(logged.countLog("Unexpected GPS timestamp"), 0);
}

TEST_F(Parser, SequenceCheckRunsOnTheCircleOfTheDay)
{
    feed("$GPGGA,235959.00*00\r\n", 1 * kSecond);
    feed("$GPGGA,000000.00*00\r\n", 2 * kSecond);
    feed("$GPGGA,000001.00*00\r\n", 3 * kSecond);
    feed("$GPGGA,000003.00*00\r\n", 4 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 1u);
    feed("$GPGGA,", 5 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 3u);
    ASSERT_TRUE(logged.waitForLog("Unexpected GPS timestamp received, previous 1, new 3"));
    EXPECT_EQ(logged.countLog("Unexpected GPS timestamp"), 1); // 86,399 -> 0 is in order
}

TEST_F(Parser, EmptyFieldGarbageAndOverlongLinesStayInBounds)
{
    feed("$GPGGA,,4807.038,N*00\r\n$", 1 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 0u);
    std::string garbage(5000, '9');
    garbage += "$GPGGA,";
    garbage += std::string(3000, '7');
    for (int i = 0; i < 256; ++i)
        garbage.push_back(static_cast<char>(i));
    garbage += "$$$$GPGGA$GPGG\r\n";
    feed(garbage, 2 * kSecond);
    // A clean sentence afterwards is read as usual.
    feed("$GPGGA,010203.00,4807.038,N*00\r\n", 3 * kSecond);
    feed("$", 4 * kSecond);
    EXPECT_EQ(reader.nmeaSecond(), 3723u);
}

TEST_F(Parser, BurstIntervalsOutsideHalfToOneAndAHalfSecondsAreNotAveraged)
{
    // After reset the first five accepted intervals count down the warm-up.
    struct Case {
        int64_t intervalNs;
        bool accepted;
    };
    const Case cases[] = {{1'499'900'000, true}, {1'500'000'000, false}, {500'000'000, false},
                          {500'000'001, true}, {1'000'000'000, true}};
    int64_t t = 100 * kSecond;
    feed("$GPGGA,000010.00*00\r\n", t);
    uint32_t second = 11;
    feed(fmt::format("$GPGGA,0000{:02d}.00*00\r\n", second++), t += kSecond); // first interval is 1 s
    int32_t warmup = reader.secondLength().warmup;
    for (const Case& c : cases) {
        t += c.intervalNs;
        feed(fmt::format("$GPGGA,0000{:02d}.00*00\r\n", second++), t);
        const int32_t now = reader.secondLength().warmup;
        EXPECT_EQ(now, c.accepted ? warmup - 1 : warmup) << c.intervalNs;
        warmup = now;
    }
}

TEST_F(Parser, StampTimesFollowTheBurstsOnceTheRateHasWarmedUp)
{
    int64_t t = 50 * kSecond;
    for (uint32_t s = 0; s < 40; ++s) {
        // Bursts every GPS second on a clock 50 ppm fast, with jitter.
        t = 50 * kSecond + static_cast<int64_t>(s * 1.00005 * kSecond) + ((s * 7919) % 13) * 1'000'000;
        feed(fmt::format("$GPRMC,1200{:02d}.00,A*00\r\n$GPGGA,1200{:02d}.00*00\r\n", s, s), t);
    }
    EXPECT_NEAR(reader.clockRate().mean(), 1.00005, 0.002);
    // The stamp of the latest second lies near its burst's arrival.
    EXPECT_NEAR(reader.stampTime(), static_cast<double>(t) / 1e9, 0.05);
}

} // namespace

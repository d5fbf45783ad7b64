// The listener's attack summary as the operator reads it in the log: counts
// per address and kind, one word form for one connection and another for
// several, and nothing before the interval has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "web/attack_log.h"

namespace {

using namespace std::chrono_literals;
using Kind = web::AttackLog::Kind;

// Notes connections by address and kind, then asks the log for its report at chosen times and
// compares the whole text. Times are passed in as offsets from one start, so a minute's interval
// is tested without waiting. A first report is taken in both tests to start the interval and clear
// what was noted before it.
constexpr uint32_t kHost3 = 0x7F000003u; // 127.0.0.3
constexpr uint32_t kHost4 = 0x7F000004u; // 127.0.0.4

TEST(AttackLog, SummaryCountsEachKindInWords)
{
    struct Note {
        uint32_t address;
        Kind kind;
        int times;
    };
    struct Case {
        const char* name;
        std::vector<Note> notes;
        // The parts are joined by "; " within one report. An address with nine silent connections
        // adds no part, while one with ten does.
        const char* parts; // after "in the last 60 s: "
    };
    const Case cases[] = {
        {"one refused", {{kHost3, Kind::Refused, 1}}, "1 connection refused (not in the white list) from 127.0.0.3"},
        {"two refused", {{kHost3, Kind::Refused, 2}},
         "2 connections refused (not in the white list) from 127.0.0.3"},
        {"one dropped beside many refused",
         {{kHost3, Kind::Refused, 300}, {kHost3, Kind::OverLimit, 1}},
         "300 connections refused (not in the white list) from 127.0.0.3; "
         "1 connection dropped (too many at once) from 127.0.0.3"},
        {"silent ones only from ten on", {{kHost3, Kind::Silent, 9}, {kHost4, Kind::Silent, 10}},
         "10 connections closed without a request from 127.0.0.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::AttackLog log(60s);
        const auto start = std::chrono::steady_clock::now();
        log.note(kHost4, Kind::Refused);
        ASSERT_NE(log.takeReport(start), "") << "a first report starts the interval";
        for (const Note& note : c.notes)
            for (int i = 0; i < note.times; ++i)
                log.note(note.address, note.kind);
        EXPECT_EQ(log.takeReport(start + 59s), "") << "not before the interval has passed";
        EXPECT_EQ(log.takeReport(start + 60s),
                  std::string("Web server: possible attack, in the last 60 s: ") + c.parts);
        // This is 61 s after the last report, so the interval has passed and the empty text can
        // only come from having nothing left to count.
        EXPECT_EQ(log.takeReport(start + 121s), "") << "the counts went with the report";
    }
}

TEST(AttackLog, AddressesBeyondTheTableAreSummedInWords)
{
    // One and two addresses too many cover the singular and the plural wording.
    for (const int beyond : {1, 2}) {
        SCOPED_TRACE(beyond);
        web::AttackLog log(60s);
        const auto start = std::chrono::steady_clock::now();
        log.note(kHost4, Kind::Refused);
        ASSERT_NE(log.takeReport(start), "");
        // Each address is different and noted once, so the table fills up and exactly the surplus
        // is summed. The earlier entry for kHost4 must be gone by now, or one more address would
        // be left over.
        for (uint32_t i = 0; i < web::AttackLog::kMaxAddresses + static_cast<uint32_t>(beyond); ++i)
            log.note(0x0A000000u + i, Kind::Silent); // silent: below the reported count for each address
        EXPECT_EQ(log.takeReport(start + 60s),
                  std::string("Web server: possible attack, in the last 60 s: ") + std::to_string(beyond) +
                      (beyond == 1 ? " more connection" : " more connections") + " from other addresses");
    }
}

} // namespace

// The pace a client must take a reply at, judged over the time the server
// waits on it: windows of 10 s and 2 KB/s, as the server runs.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "web/access/reader_pace.h"

namespace {

using namespace std::chrono_literals;

// Plays each case as a list of steps against a fresh pace: bytes are reported as taken, then a
// wait may follow, and each wait returns whether the reader is kept. With a 10 s window and 2048
// bytes per second, a window asks for 20480 bytes, so 21000 are enough while nine takes of 1024
// (9216) are not. No real time passes, since the waits are plain numbers.
TEST(ReaderPace, ReadersAreCutWhenAWindowOfWaitingBringsTooLittle)
{
    struct Step {
        std::size_t taken; // bytes taken, then
        std::chrono::milliseconds waited; // a wait (0: none)
    };
    struct Case {
        const char* name;
        std::size_t bytesPerSecond;
        std::vector<Step> steps;
        bool keptAfterLastWait;
    };
    const Case cases[] = {
        {"takes nothing: kept while the window lasts", 2048, {{0, 9900ms}}, true},
        {"takes nothing: cut when the window closes", 2048, {{0, 9900ms}, {0, 100ms}}, false},
        {"64 KB every 5 s", 2048, {{0, 5000ms}, {65536, 5000ms}, {65536, 5000ms}, {65536, 5000ms}}, true},
        {"1 KB a second", 2048,
         {{0, 1000ms}, {1024, 1000ms}, {1024, 1000ms}, {1024, 1000ms}, {1024, 1000ms}, {1024, 1000ms},
          {1024, 1000ms}, {1024, 1000ms}, {1024, 1000ms}, {1024, 1000ms}},
         false},
        {"what went out before the first wait does not count", 2048, {{1 << 20, 0ms}, {0, 5000ms}, {1024, 5000ms}},
         false},
        {"bytes between waits count", 2048, {{0, 6000ms}, {21000, 0ms}, {0, 4000ms}}, true},
        {"a window met opens the next", 2048, {{0, 9000ms}, {30000, 1000ms}, {0, 5000ms}, {1024, 5000ms}}, false},
        {"a stall after a fast stretch is cut after one window", 2048,
         {{0, 5000ms}, {1 << 20, 4000ms}, {0, 5999ms}, {0, 1ms}}, false},
        {"no minimum rate: one byte a window is enough", 0, {{0, 9000ms}, {1, 1000ms}}, true},
        {"no minimum rate: nothing in a window is cut", 0, {{0, 9000ms}, {0, 1000ms}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::access::ReaderPace pace(10000ms, c.bytesPerSecond);
        bool kept = true;
        for (const Step& step : c.steps) {
            pace.taken(step.taken);
            // A step of 0 ms only reports bytes and leaves the last verdict standing, which lets a
            // case place bytes before the first wait or between two waits.
            if (step.waited > 0ms)
                kept = pace.waited(step.waited);
        }
        // Only the verdict of the last wait is compared, so a case has to end with the wait it is
        // about.
        EXPECT_EQ(kept, c.keptAfterLastWait);
    }
}

} // namespace

// Tests that misbehave on request, for gtest_share_test.py: the ways a test
// can end, or fail to end, its process. QUILLMUX_SHARE_FIXTURE lists the
// misdeeds wanted ("fail,crash,hang,exit,atexit"); without it every test
// passes or skips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

bool asked(const char* misdeed)
{
    const char* list = std::getenv("QUILLMUX_SHARE_FIXTURE");
    std::string_view rest = list != nullptr ? list : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == misdeed)
            return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

TEST(ShareFixture, Passes) { SUCCEED(); }
TEST(ShareFixture, Fails) { EXPECT_FALSE(asked("fail")); }
TEST(ShareFixture, Skips) { GTEST_SKIP() << "skipped on purpose"; }
// Passes, and fails its process as it ends with a leak report; neither the
// crash after it nor a test that fails beside it may hide that.
TEST(ShareFixture, FailsAtExit)
{
    if (asked("atexit"))
        std::atexit([] {
            std::fputs("==1==ERROR: LeakSanitizer: detected memory leaks (made up)\n", stderr);
            _exit(1);
        });
}
TEST(ShareFixture, Crashes)
{
    if (asked("crash"))
        std::abort();
}
TEST(ShareFixture, Hangs)
{
    if (asked("hang"))
        std::this_thread::sleep_for(std::chrono::seconds(60));
}
TEST(ShareFixture, ExitsTheProcess)
{
    if (asked("exit"))
        std::exit(0);
}
// Output that does not end its line before the test's result.
TEST(ShareFixture, PrintsHalfALine)
{
    std::printf("half a line");
    std::fflush(stdout);
}
TEST(ShareFixture, DISABLED_NeverRuns) { FAIL() << "a disabled test ran"; }

class ShareFixtureValues : public testing::TestWithParam<int> {};
TEST_P(ShareFixtureValues, Pass) { EXPECT_FALSE(GetParam() == 3 && asked("fail")); }
INSTANTIATE_TEST_SUITE_P(Several, ShareFixtureValues, testing::Range(0, 7));

template <class T>
class ShareFixtureTypes : public testing::Test {};
using FixtureTypes = testing::Types<int, double>;
TYPED_TEST_SUITE(ShareFixtureTypes, FixtureTypes);
TYPED_TEST(ShareFixtureTypes, Pass) { SUCCEED(); }

} // namespace

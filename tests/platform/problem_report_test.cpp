/*
 * Checks the text a crash produces and the record that keeps it. The table cases feed a filled-in
 * CrashInfo to formatCrashText and compare the whole text; one more case checks where overlong
 * text is cut. The record is tested on a local ProblemReport, so nothing leaks between tests. The
 * guard test goes through the shared platform::problemReport() instead, because that is where
 * runGuarded leaves its result, and so it clears that record before and after.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/problem_report.h"

namespace {

using platform::CrashInfo;

struct CrashCase {
    const char* name;
    CrashInfo info;
    const char* expected;
};

// Found by gtest through the argument's namespace, so it has to stay beside CrashCase; without it
// a failing case would be printed as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashTextTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTextTest, MatchesTheReportFormat)
{
    char text[platform::kProblemTextCapacity];
    const int length = platform::formatCrashText(GetParam().info, text);
    EXPECT_STREQ(text, GetParam().expected);
    // The returned length leaves out the terminating null, as std::string::size() does.
    EXPECT_EQ(length, static_cast<int>(std::string(GetParam().expected).size()));
}

// The exception code picks the layout: only the access violation prints the read/write flag and
// location, and the two missing-DLL codes replace the exception line with a sentence.
// signExtendAddress copies bit 31 upwards, so 0x80001234 prints as 0xffffffff80001234. The case
// names become test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Formats, CrashTextTest,
    ::testing::Values(
        CrashCase{"accessViolationWith32BitAddress",
                  {"HTTP Worker", platform::kAccessViolationCode, platform::signExtendAddress(0x80001234u),
                   "/usr/bin/quillmux", 1, 0x10, 0x401000},
                  "HTTP Worker\n(Exception 0xc0000005 at address 0xffffffff80001234 of /usr/bin/quillmux, "
                  "read/write=1, r/w location=0x10)\nOffset-info: 0x401000, version 4.1.2.\n"},
        CrashCase{"moduleNotFound",
                  {"HTTP AutoSave", platform::kDelayLoadModuleMissingCode, 0x7ff0, "-", 0, 0, 0x10},
                  "HTTP AutoSave:\nRequired DLL file not found. Some functions will not work properly.\n"
                  "Address 0x7ff0 of -).\nOffset-info: 0x10, version 4.1.2.\n"},
        CrashCase{"entryPointNotFound",
                  {"HTTP Server", platform::kDelayLoadEntryMissingCode, 0x20, "lib.so", 0, 0, 0x30},
                  "HTTP Server:\nDLL version mismatch (an unexpected DLL version was found).\n"
                  "Address 0x20 of lib.so).\nOffset-info: 0x30, version 4.1.2.\n"},
        CrashCase{"otherCode",
                  {"HTTP Worker", platform::kCxxExceptionCode, 0, "-", 0, 0, 0xabc},
                  "HTTP Worker\n(Exception 0xe06d7363 at address 0x0 of -)\nOffset-info: 0xabc, version 4.1.2.\n"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

TEST(CrashText, LongTextIsCutAt1023Characters)
{
    // The thread name opens the text, so 2000 characters of it fill the buffer and nothing of the
    // later fields survives the cut.
    const std::string longName(2000, 'n');
    CrashInfo info;
    info.threadName = longName.c_str();
    char text[platform::kProblemTextCapacity];
    EXPECT_EQ(platform::formatCrashText(info, text), 1023);
    EXPECT_EQ(std::string(text), longName.substr(0, 1023));
}

TEST(ProblemReport, RecordKeepsOnlyTheLastProblemAndCutsLongTexts)
{
    platform::ProblemReport report;
    report.record("TILT: GOT NAN INPUT.", platform::kProblemNanSeen);
    // The second record replaces both text and state: 1500 characters become 1023, with no trace
    // of the first message.
    report.record(std::string(1500, 'x'), platform::kProblemProtocol);
    EXPECT_EQ(report.text(), std::string(1023, 'x'));
    EXPECT_EQ(report.state(), platform::kProblemProtocol);
    EXPECT_FALSE(report.stopRequested());
    // A recorded protocol problem does not ask for a stop by itself; requestStop does, and raises
    // the state to fatal as well.
    report.requestStop();
    EXPECT_EQ(report.state(), platform::kProblemFatal);
    EXPECT_TRUE(report.stopRequested());
    report.clear();
    EXPECT_EQ(report.text(), "");
    EXPECT_EQ(report.state(), platform::kProblemNone);
    EXPECT_FALSE(report.stopRequested());
}

TEST(CrashGuard, AThrowingLoopIsReportedAndMayBeEnteredAgain)
{
    platform::problemReport().clear();
    int passes = 0;
    testing::internal::CaptureStderr();
    // A request worker enters its loop again after a crash and leaves only
    // when the loop returns normally.
    while (!platform::runGuarded("HTTP Worker", [&] {
        // Passes 1 and 2 throw, so runGuarded returns false and the loop enters again; pass 3
        // returns normally and ends it.
        if (++passes < 3)
            throw std::runtime_error("bad request");
    })) {
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(passes, 3);
    EXPECT_NE(printed.find("HTTP Worker\n(Exception 0xe06d7363 at address 0x0 of -)"), std::string::npos);
    // The normal third pass does not wipe the record: the fatal state and stop request from the
    // earlier crashes remain until clear().
    EXPECT_EQ(platform::problemReport().state(), platform::kProblemFatal);
    EXPECT_TRUE(platform::problemReport().stopRequested());
    EXPECT_EQ(platform::problemReport().text().rfind("HTTP Worker\n", 0), 0u);
    platform::problemReport().clear();
}

} // namespace

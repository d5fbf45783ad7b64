// A stack overflow on the decoder's worker thread: the fatal-signal reporter
// still runs (on the thread's own alternate stack) and its crash text on
// standard error names the thread. Without that stack the process would end
// without a word.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "codec/decoder_worker.h"
#include "platform/problem_report.h"
#include "support/platform/crash_child.h"

TEST(DecoderWorkerCrash, StackOverflowOnTheWorkerWritesTheCrashTextNamingIt)
{
    int status = 0;
    const std::string err = testing_support::runChild(
        [] {
            platform::installFatalSignalReporter(nullptr, 0);
            codec::DecoderWorker worker(nullptr, {}, [] { testing_support::overflowStack(0); });
            worker.post();
            worker.waitDone();
        },
        status);
    ASSERT_TRUE(WIFSIGNALED(status)) << err;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(err.find("Decoder worker\n(Exception 0x"), std::string::npos) << err;
}

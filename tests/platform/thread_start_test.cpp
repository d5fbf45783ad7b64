// The threads the program starts: a stack overflow in one of them still
// gives the crash text on standard error, naming the thread, and the thread
// carries its name in the process list.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/problem_report.h"
#include "platform/program_thread.h"
#include "support/platform/crash_child.h"

using testing_support::overflowStack;
using testing_support::runChild;

TEST(ProgramThread, StackOverflowInAWorkerThreadWritesTheCrashTextWithItsName)
{
    int status = 0;
    const std::string err = runChild(
        [] {
            platform::installFatalSignalReporter(nullptr, 0);
            auto thread = platform::startProgramThread("Receiver worker", [] { overflowStack(0); });
            thread.join();
        },
        status);
    ASSERT_TRUE(WIFSIGNALED(status)) << err;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(err.find("Receiver worker\n(Exception 0x"), std::string::npos) << err;
    EXPECT_NE(err.find("c0000005"), std::string::npos) << err;
}

TEST(ProgramThread, ThreadsCarryTheirNameInTheProcessList)
{
    std::string seen;
    auto thread = platform::startProgramThread("Sound card stream", [&seen] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    thread.join();
    EXPECT_EQ(seen, "Sound card stre"); // the system keeps 15 characters
}

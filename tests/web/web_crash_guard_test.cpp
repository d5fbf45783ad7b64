// The web server's threads run under the crash guard: a failure that leaves
// one of them reaches the process problem record and standard error as a
// crash text naming the thread, and asks the program to stop, instead of
// ending the process without a word.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/problem_report.h"
#include "support/platform/crash_child.h"
#include "web/http_server.h"

TEST(WebCrashGuard, FailureLeavingTheAutosaveThreadIsRecordedAndStopsTheProgram)
{
    int status = 0;
    const std::string err = testing_support::runChild(
        [] {
            platform::problemReport().clear();
            web::ServerConfig config;
            config.port = 0; // no listener
            config.workerCount = 1;
            config.autosaveQuietTime = std::chrono::milliseconds(1);
            config.settingsLoaded = []() -> bool { throw std::runtime_error("settings store gone"); };
            web::HttpServer server(config);
            server.start();
            server.markSettingsChanged();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!platform::problemReport().stopRequested() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            server.stop();
            const std::string recorded = platform::problemReport().text();
            if (platform::problemReport().stopRequested() && recorded.rfind("Autosave\n", 0) == 0)
                fputs("RECORDED\n", stderr);
        },
        status);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_NE(err.find("Autosave\n(Exception 0x"), std::string::npos) << err;
    EXPECT_NE(err.find("RECORDED"), std::string::npos) << err;
}

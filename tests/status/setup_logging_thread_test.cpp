// The whole logging path as the program sets it up: console, trace ring and
// daily file, through the logger thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "status/instance_config.h"
#include "status/setup_logging.h"
#include "support/platform/read_file.h"
#include "support/platform/scoped_time_zone.h"
#include "support/platform/scoped_wall_clock.h"
#include "support/platform/temp_dir.h"

using testing_support::ScopedTimeZone;
using testing_support::ScopedWallClock;
using testing_support::TempDir;
using testing_support::unix100nsUtc;

namespace {

using testing_support::readAll;

} // namespace

TEST(SetupLogging, RoutesEachLevelToConsoleAndFile)
{
    ScopedTimeZone utc("UTC");
    // The last argument is milliseconds; it appears as .005 in the line stamps but not in the file
    // name.
    ScopedWallClock wall(unix100nsUtc(2024, 5, 6, 7, 8, 9, 5));
    TempDir dir;
    // Despite its ending this is a folder; the dated log file is created inside it.
    const std::string folder = dir.file("Quillmux_Decoder.log");
    // Temporary files take the place of the two terminal streams so that their content can be read
    // back. They are opened outside the block because the logger inside it writes to them until it
    // stops.
    std::FILE* console = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    {
        QuillmuxInstanceConfig config(dir.path());
        config.logger().log(QuillLogger::kInfo, "dropped: logging is not set up yet");
        const LoggingSinks sinks = setupLogging(config, folder, {nullptr, console, errors});
        auto& log = config.logger();
        log.log(QuillLogger::kDebug, "debug goes nowhere");
        log.log(QuillLogger::kTrace, "kept back");
        log.log(QuillLogger::kInfo, "Starting Quillmux {} / build {}", "4.1.2", "0e66c97f");
        // The micro sign is a single Latin-1 byte here. The file keeps that byte, while the
        // console gets the two bytes C2 B5.
        log.log(QuillLogger::kWarning, "delay {} \xB5s", 5);
        // Stopping writes the trace lines held back so far, which is why "kept back" stands at the
        // end of the file although it was logged before the info line.
        log.stop();
        EXPECT_EQ(sinks.file->currentPath(), folder + "/quillmux_2024-05-06_07-08-09.log");
    }
    const std::string t = "2024-05-06 07:08:09.005 ";
    // Level names are right-aligned to eight characters. Neither the line logged before setup nor
    // the debug line may appear.
    EXPECT_EQ(TempDir::read(folder + "/quillmux_2024-05-06_07-08-09.log"),
              t + "    info: Starting Quillmux 4.1.2 / build 0e66c97f\n" + t + " warning: delay 5 \xB5s\n" + t
                  + "--------Trace: \n" + t + "   trace: kept back\n" + t + "--------End trace: \n");
    // The terminal gets UTF-8.
    EXPECT_EQ(readAll(console),
              t + "    info: Starting Quillmux 4.1.2 / build 0e66c97f\n" + t + " warning: delay 5 \xC2\xB5s\n");
    EXPECT_EQ(readAll(errors), "");
    std::fclose(console);
    std::fclose(errors);
}

TEST(SetupLogging, EachBurstReachesTheFileWithoutWaitingForStop)
{
    ScopedTimeZone utc("UTC");
    ScopedWallClock wall(unix100nsUtc(2024, 5, 6, 7, 8, 9));
    TempDir dir;
    const std::string folder = dir.file("Quillmux_Decoder.log");
    const std::string file = folder + "/quillmux_2024-05-06_07-08-09.log";
    std::FILE* console = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    QuillmuxInstanceConfig config(dir.path());
    setupLogging(config, folder, {nullptr, console, errors});
    // Whatever happens to the process next, what was logged is in the file
    // once the logger thread has gone idle.
    const auto waitForFile = [&](const std::string& expected) {
        // The deadline uses the real steady clock, since the wall clock stands still in this test.
        // After ten seconds the helper returns whatever the file holds, so a failed check shows
        // the actual content.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (TempDir::read(file) != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return TempDir::read(file);
    };
    const std::string t = "2024-05-06 07:08:09.000 ";
    // stop() has not been called when the file is compared, so the line can only have got there
    // through the running logger thread.
    config.logger().log(QuillLogger::kInfo, "first burst");
    EXPECT_EQ(waitForFile(t + "    info: first burst\n"), t + "    info: first burst\n");
    config.logger().log(QuillLogger::kError, "second burst");
    const std::string both = t + "    info: first burst\n" + t + "   error: second burst\n";
    EXPECT_EQ(waitForFile(both), both);
    // config lives until the end of the test, beyond the fclose calls, so the logger must be
    // stopped before its streams are closed.
    config.logger().stop();
    std::fclose(console);
    std::fclose(errors);
}

TEST(SetupLogging, AFullDiskIsSaidOnceOnTheConsoleAndInTheStatus)
{
    ScopedTimeZone utc("UTC");
    ScopedWallClock wall(unix100nsUtc(2024, 5, 6, 7, 8, 9));
    TempDir dir;
    const std::string folder = dir.file("Quillmux_Decoder.log");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // Today's log file is a device that is always full.
    const std::string file = folder + "/quillmux_2024-05-06_07-08-09.log";
    // The link must carry the exact name the logger derives from the fixed clock. Opening
    // /dev/full succeeds and writing to it fails with "No space left on device", so the error
    // shows up only once lines are written.
    ASSERT_EQ(::symlink("/dev/full", file.c_str()), 0);
    std::FILE* console = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    int failureMessages = 0;
    {
        QuillmuxInstanceConfig config(dir.path());
        setupLogging(config, folder, {nullptr, console, errors});
        // 1000 lines in twenty bursts with short pauses give the logger thread repeated chances to
        // fail, so a notice per failed write would show up as more than one.
        for (int burst = 0; burst < 20; ++burst) {
            for (int i = 0; i < 50; ++i)
                config.logger().log(QuillLogger::kInfo, "line {} of burst {}", i, burst);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        config.logger().stop();
        const std::string notice = "The log cannot be written: " + file;
        // Each slot containing the notice adds 1, so the sum is the number of status messages
        // about it. The ring is read inside the block, while config still exists.
        for (int i = 0; i < StatusMessageRing::kSlotCount; ++i)
            failureMessages += std::string(config.statusMessages.slot(i).text).find(notice) != std::string::npos;
    }
    EXPECT_EQ(failureMessages, 1);
    const std::string said = readAll(console);
    size_t times = 0;
    for (size_t at = said.find("The log cannot be written"); at != std::string::npos;
         at = said.find("The log cannot be written", at + 1))
        ++times;
    EXPECT_EQ(times, 1u);
    EXPECT_NE(said.find("The log cannot be written: " + file + ": No space left on device\n"), std::string::npos);
    std::fclose(console);
    std::fclose(errors);
}

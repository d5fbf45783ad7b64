// The NMEA reader thread on a pseudo-terminal as its serial device: seconds
// arrive, the terminal gets its settings back on stop, a pulled device is
// reported and read again once it is back, and a missing or unsuitable
// device is reported once without holding up the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "audio_out/gps_nmea_time_reader.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/platform/eventually.h"
#include "support/platform/pseudo_terminal.h"
#include "support/platform/temp_dir.h"

using namespace audio_out;
using testing_support::eventually;
using testing_support::LoggedConfig;
using testing_support::PseudoTerminal;

namespace {

std::string burst(uint32_t second)
{
    const std::string hhmmss =
        fmt::format("{:02d}{:02d}{:02d}", second / 3600, second / 60 % 60, second % 60);
    return fmt::format("$GNRMC,{}.00,A,4807.038,N,01131.000,E,,,230394,,*6A\r\n$GNGGA,{}.00,4807.038,N*47\r\n",
                       hhmmss, hhmmss);
}

struct ReaderOnPty : ::testing::Test {
    void useDevice(const std::string& path)
    {
        logged.config.qmuxGpsNmeaDeviceSelection.store(-1);
        logged.config.qmuxGpsNmeaDeviceName.set(path);
    }
    LoggedConfig logged;
    GpsNmeaTimeReader reader{&logged.config};
};

TEST_F(ReaderOnPty, ReadsSecondsAndRestoresTheTerminalOnStop)
{
    PseudoTerminal pty;
    pty.setCookedSlave();
    const termios before = pty.slaveSettings();
    useDevice(pty.slavePath());
    reader.start();
    ASSERT_TRUE(logged.waitForLog("Successfully opened NMEA device " + pty.slavePath()));
    EXPECT_FALSE(pty.slaveSettings().c_lflag & ECHO);
    for (uint32_t s = 45319; s < 45322; ++s) {
        ASSERT_TRUE(pty.write(burst(s)));
        ASSERT_TRUE(eventually([&] { return reader.nmeaSecond() == s; })) << s;
    }
    reader.stop();
    const termios after = pty.slaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(ReaderOnPty, DeviceUnpluggedAndBack)
{
    testing_support::TempDir dir;
    // The device name the user configured is a link, as udev makes for a
    // USB receiver; it points at a new terminal when the receiver returns.
    const std::string link = dir.file("gps0");
    auto first = std::make_unique<PseudoTerminal>();
    std::filesystem::create_symlink(first->slavePath(), link);
    useDevice(link);
    reader.start();
    ASSERT_TRUE(first->write(burst(100)));
    ASSERT_TRUE(eventually([&] { return reader.nmeaSecond() == 100; }));

    // Pulled: the terminal hangs up and the link goes (a freed terminal
    // number may be handed to another test's terminal at once).
    const std::string gone = dir.file("gps0.gone");
    std::filesystem::create_symlink(dir.file("absent"), gone);
    std::filesystem::rename(gone, link);
    first.reset();
    ASSERT_TRUE(logged.waitForLog("NMEA device " + link));
    EXPECT_TRUE(eventually([&] {
        return logged.countLog("Error reading NMEA device " + link) + logged.countLog("Unexpected EOF for NMEA device") > 0;
    }));
    ASSERT_TRUE(logged.waitForLog("Failed to open NMEA device " + link));
    EXPECT_TRUE(logged.hasStatus("Failed to open NMEA device " + link));

    PseudoTerminal second; // back
    const std::string fresh = dir.file("gps0.new");
    std::filesystem::create_symlink(second.slavePath(), fresh);
    std::filesystem::rename(fresh, link);
    ASSERT_TRUE(eventually([&] { return logged.countLog("Successfully opened NMEA device") == 2; },
                           std::chrono::seconds(5)));
    ASSERT_TRUE(eventually([&] {
        second.write(burst(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return reader.nmeaSecond() == 200;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(logged.countLog("Failed to open NMEA device"), 1) << "one report per series of failures";
}

TEST_F(ReaderOnPty, MissingOrUnsuitableDeviceIsReportedOnceAndStopsPromptly)
{
    testing_support::TempDir dir;
    const std::string file = dir.write("notes\x1b[2J.txt", "$GPGGA,123519.00*47\r\n$");
    useDevice(file);
    reader.start();
    ASSERT_TRUE(logged.waitForLog("Failed to open NMEA device"));
    // The name comes from the settings: control characters are not echoed.
    EXPECT_TRUE(logged.waitForLog("notes\\x1b[2J.txt"));
    EXPECT_EQ(logged.countLog("\x1b"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(logged.countLog("Failed to open NMEA device"), 1);
    EXPECT_EQ(reader.nmeaSecond(), 0u) << "an ordinary file is never read";
    const auto before = std::chrono::steady_clock::now();
    reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
}

TEST_F(ReaderOnPty, ChangedDeviceNameReopens)
{
    PseudoTerminal a;
    PseudoTerminal b;
    useDevice(a.slavePath());
    reader.start();
    ASSERT_TRUE(logged.waitForLog("Successfully opened NMEA device " + a.slavePath()));
    logged.config.qmuxGpsNmeaDeviceName.set(b.slavePath());
    ASSERT_TRUE(eventually([&] {
        b.write(burst(300));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return reader.nmeaSecond() == 300;
    }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged.waitForLog("Successfully opened NMEA device " + b.slavePath()));
}

} // namespace

// The serial device layer on a pseudo-terminal: raw mode and line settings
// while open, the previous settings back on close, refusal of anything that
// is not a character device, and escaped names.
#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <sys/stat.h>
#include <termios.h>

#include "platform/serial_port.h"
#include "support/platform/pseudo_terminal.h"
#include "support/platform/temp_dir.h"

using platform::SerialPort;
using testing_support::PseudoTerminal;

// The true passed to open applies the given rate; NamedDeviceKeepsItsBaudRate covers false.
TEST(SerialPortTest, LineSettingsWhileOpenAndRestoredOnClose)
{
    PseudoTerminal pty;
    pty.setCookedSlave();
    const termios before = pty.slaveSettings();
    // Echo must be on beforehand, or the checks for echo off while open and back on after close
    // would prove nothing.
    ASSERT_TRUE(before.c_lflag & ECHO);

    SerialPort port;
    ASSERT_EQ(port.open(pty.slavePath(), true, 4800), 0);
    const termios open = pty.slaveSettings();
    EXPECT_FALSE(open.c_lflag & (ECHO | ICANON)) << "no echo back to the receiver, no line editing";
    EXPECT_EQ(cfgetispeed(&open), static_cast<speed_t>(B4800));
    EXPECT_EQ(open.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(open.c_cflag & (PARENB | CSTOPB));

    // No newline is sent on purpose: with line editing still on, the read would wait for the end
    // of the line instead of delivering these six bytes.
    ASSERT_TRUE(pty.write("$GPGGA"));
    uint8_t buffer[64];
    size_t got = 0;
    int error = 0;
    EXPECT_EQ(port.read(buffer, sizeof buffer, 1000, got, error), SerialPort::ReadStatus::data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "$GPGGA");
    // The first read took all the bytes, so this one waits its 20 ms and reports a timeout, which
    // is distinct from an error or end of file.
    EXPECT_EQ(port.read(buffer, sizeof buffer, 20, got, error), SerialPort::ReadStatus::timeout);

    port.close();
    const termios after = pty.slaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
}

TEST(SerialPortTest, SpeedsWithoutABConstantAreSetToo)
{
    // The list offers these; B… constants exist only for the others.
    for (const int32_t rate : {14400, 56000, 128000, 256000, 115200}) {
        // A fresh terminal for each rate, so each pass starts from 9600 and the check after close
        // can't be satisfied by a previous pass.
        PseudoTerminal pty;
        pty.setCookedSlave();
        SerialPort port;
        ASSERT_EQ(port.open(pty.slavePath(), true, rate), 0) << rate;
        EXPECT_EQ(port.lineSpeedError(), 0) << rate;
        // Compared as a plain number through the port, since most of these rates have no constant
        // to hold against cfgetispeed.
        EXPECT_EQ(port.lineSpeed(), rate);
        port.close();
        const termios after = pty.slaveSettings();
        EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600)) << "put back on close";
    }
}

// With false the 4800 is ignored and the device stays at 9600, yet raw mode is still applied, as
// the missing echo shows.
TEST(SerialPortTest, NamedDeviceKeepsItsBaudRate)
{
    PseudoTerminal pty;
    pty.setCookedSlave();
    SerialPort port;
    ASSERT_EQ(port.open(pty.slavePath(), false, 4800), 0);
    const termios open = pty.slaveSettings();
    EXPECT_EQ(cfgetispeed(&open), static_cast<speed_t>(B9600));
    EXPECT_FALSE(open.c_lflag & ECHO);
}

TEST(SerialPortTest, RefusesFilesFifosAndMissingPathsWithoutBlocking)
{
    testing_support::TempDir dir;
    const std::string file = dir.write("secret.txt", "not a device");
    const std::string fifo = dir.file("fifo");
    // Mode 0600 lets the test itself open the fifo, so the refusal comes from its type and not
    // from permissions. A plain blocking open for reading would hang here until a writer appeared.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SerialPort port;
    EXPECT_EQ(port.open(file, false, 9600), ENODEV);
    EXPECT_EQ(port.open(fifo, false, 9600), ENODEV); // returns at once: no writer needed
    EXPECT_EQ(port.open(dir.file("missing"), false, 9600), ENOENT);
    // One port object goes through all three refusals; a failed open must not leave it holding a
    // descriptor.
    EXPECT_FALSE(port.isOpen());
}

TEST(SerialPortTest, HangUpReadsAsAFailure)
{
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.slavePath(), false, 9600), 0);
    pty.close();
    uint8_t buffer[64];
    size_t got = 0;
    int error = 0;
    const auto status = port.read(buffer, sizeof buffer, 1000, got, error);
    // After a hang-up the system may report either an I/O error or end of file, so both pass. A
    // timeout would not: the caller could not tell a lost device from a quiet one.
    EXPECT_TRUE(status == SerialPort::ReadStatus::error || status == SerialPort::ReadStatus::endOfFile);
}

// COM numbers count from 1 and ttyS numbers from 0, so port 4 is ttyS3. In printableName the
// backslash is escaped too, as \x5c, so a name that literally contains \x0a can't be mistaken for
// an escaped newline. Bytes above ASCII are escaped one by one: the two UTF-8 bytes of é give
// \xc3\xa9.
TEST(SerialPortTest, NamesAndPaths)
{
    EXPECT_EQ(platform::comPortDevicePath(1), "/dev/ttyS0");
    EXPECT_EQ(platform::comPortDevicePath(4), "/dev/ttyS3");
    EXPECT_EQ(platform::printableName("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(platform::printableName("a\x1b[31m\\b\n\xc3\xa9"), "a\\x1b[31m\\x5cb\\x0a\\xc3\\xa9");
}

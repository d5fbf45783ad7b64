/*
 * Opens a character device for reading, keeps its terminal settings and puts it in raw mode, then
 * delivers bytes through a poll followed by one read. The descriptor and the saved settings live
 * from open to close, which writes the settings back before giving up the descriptor. Standard
 * rates go in with the raw settings; other rates follow in a second step whose failure is kept
 * apart from the result of open.
 */
#include "platform/serial_port.h"

#include "platform/serial_line_speed.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

static_assert(sizeof(termios) <= 64, "the saved settings buffer must hold a termios");

namespace {

// B0 doubles as the answer for a rate without a constant, so 14400 gives B0 and open takes the
// arbitrary-rate route.
speed_t speedFor(int32_t baudRate)
{
    switch (baudRate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

} // namespace

std::string comPortDevicePath(int32_t portNumber)
{
    return "/dev/ttyS" + std::to_string(portNumber - 1);
}

std::string printableName(std::string_view name)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // Through unsigned char, a byte such as 0xE9 stays 233 rather than turning negative, so
        // the shift below indexes kHex with 14 and the name shows \xe9.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && u != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

std::string systemErrorText(int error)
{
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may not be in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

int SerialPort::open(const std::string& path, bool setLine, int32_t baudRate)
{
    close();
    lineSpeedError_ = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        ::close(fd);
        return ENODEV;
    }
    fd_ = fd;
    termios saved {};
    // A character device that is no terminal, such as /dev/null, skips this block: open still
    // returns 0, with nothing to restore and no speed error.
    if (isatty(fd) && tcgetattr(fd, &saved) == 0) {
        std::memcpy(savedSettings_, &saved, sizeof saved);
        savedSettingsValid_ = true;
        termios raw = saved;
        cfmakeraw(&raw);
        // CLOCAL ignores the modem control lines, so reading does not depend on carrier; CREAD
        // turns the receiver on.
        raw.c_cflag |= CREAD | CLOCAL;
        if (setLine) {
            raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
            raw.c_cflag |= CS8;
            const speed_t speed = speedFor(baudRate);
            if (speed != B0) {
                cfsetispeed(&raw, speed);
                cfsetospeed(&raw, speed);
            }
        }
        // A refusal leaves the line as it was; the reader still tries.
        (void)tcsetattr(fd, TCSANOW, &raw);
        // Speeds without a B… constant go through the arbitrary-rate
        // interface, after the settings above (which would reset them).
        if (setLine && baudRate > 0 && speedFor(baudRate) == B0)
            lineSpeedError_ = setArbitraryLineSpeed(fd, baudRate);
    }
    return 0;
}

int32_t SerialPort::lineSpeed() const
{
    return fd_ >= 0 ? platform::lineSpeed(fd_) : 0;
}

void SerialPort::close()
{
    if (fd_ >= 0) {
        // Only settings that were really read are written back; the flag is cleared below so that
        // they cannot reach the next device.
        if (savedSettingsValid_) {
            termios saved {};
            std::memcpy(&saved, savedSettings_, sizeof saved);
            (void)tcsetattr(fd_, TCSANOW, &saved);
        }
        ::close(fd_);
        fd_ = -1;
    }
    savedSettingsValid_ = false;
}

SerialPort::ReadStatus SerialPort::read(uint8_t* buffer, size_t capacity, int timeoutMs, size_t& got, int& error)
{
    got = 0;
    error = 0;
    if (fd_ < 0) {
        error = EBADF;
        return ReadStatus::error;
    }
    pollfd p {fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0) {
        // A signal during the wait counts as a timeout, so this result may come before timeoutMs
        // has passed.
        if (errno == EINTR)
            return ReadStatus::timeout;
        error = errno;
        return ReadStatus::error;
    }
    if (ready == 0)
        return ReadStatus::timeout;
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadStatus::data;
    }
    if (n == 0)
        return ReadStatus::endOfFile;
    if (errno == EAGAIN || errno == EINTR)
        return ReadStatus::timeout;
    error = errno;
    return ReadStatus::error;
}

} // namespace platform

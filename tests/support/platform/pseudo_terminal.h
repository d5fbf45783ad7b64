#pragma once
// A pseudo-terminal pair standing in for a serial device: the test writes
// to the master side, the code under test opens the slave path.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

class PseudoTerminal {
public:
    PseudoTerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            std::abort();
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0)
            std::abort();
        slavePath_ = name;
    }
    ~PseudoTerminal() { close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    bool write(const std::string& text) const
    {
        return master_ >= 0 && ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Hangs up: the slave side reads an error, as when a USB receiver is pulled.
    void close()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // The slave's terminal settings as another opener sees them.
    termios slaveSettings() const
    {
        termios t {};
        const int fd = ::open(slavePath_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            ::tcgetattr(fd, &t);
            ::close(fd);
        }
        return t;
    }
    // Canonical mode with echo, as a freshly plugged terminal has it.
    void setCookedSlave() const
    {
        const int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return;
        termios t {};
        ::tcgetattr(fd, &t);
        t.c_lflag |= ICANON | ECHO;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        ::tcsetattr(fd, TCSANOW, &t);
        ::close(fd);
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

} // namespace testing_support

/*
 * Sets a terminal's speed as a plain number through termios2, then judges success by the speed
 * read back, not by the ioctl's return alone.
 */
#include "platform/serial_line_speed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace platform {

int setArbitraryLineSpeed(int fd, int32_t baudRate)
{
    if (baudRate <= 0)
        return EINVAL;
    termios2 line {};
    if (::ioctl(fd, TCGETS2, &line) != 0)
        return errno;
    // Both speed fields must be emptied first: BOTHER in each makes the kernel take c_ispeed and
    // c_ospeed as numbers.
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = static_cast<speed_t>(baudRate);
    line.c_ospeed = static_cast<speed_t>(baudRate);
    if (::ioctl(fd, TCSETS2, &line) != 0)
        return errno;
    // A driver may round to what its clock can make, or ignore the request.
    return lineSpeed(fd) == baudRate ? 0 : EINVAL;
}

int32_t lineSpeed(int fd)
{
    termios2 line {};
    if (::ioctl(fd, TCGETS2, &line) != 0)
        return 0;
    return static_cast<int32_t>(line.c_ospeed);
}

} // namespace platform

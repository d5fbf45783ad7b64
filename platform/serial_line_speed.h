#pragma once
// Line speeds that have no B… constant (14400, 56000, 128000, 256000 baud
// and the like), set through the kernel's arbitrary-rate interface. Kept
// apart because its kernel header cannot share a file with <termios.h>.
#include <cstdint>

namespace platform {

// Sets input and output speed of the terminal `fd` to `baudRate` and reads
// it back. 0 on success, otherwise an errno value: the ioctl's own, or
// EINVAL when the driver kept another speed.
int setArbitraryLineSpeed(int fd, int32_t baudRate);

// The speed the terminal `fd` runs at (0 when it cannot be read).
int32_t lineSpeed(int fd);

} // namespace platform

#pragma once
// A serial device opened for reading, for the GPS receiver's NMEA sentences.
//
// The device is opened read-only, without becoming the controlling terminal
// and without blocking (a FIFO or a device that waits for carrier would
// otherwise hang the opening thread and, with it, the stop that joins it),
// and it must be a character device: a settings value naming an ordinary
// file or a FIFO is refused before anything is read from it.
//
// A terminal is put into raw mode (no echo back to the receiver, no line
// editing, no signals); with `setLine` it also gets the given baud rate,
// 8 data bits, no parity and 1 stop bit (any rate the driver takes, also
// those without a B… constant). Whatever was changed is put back
// on close.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// "COMn" names: COM1 is /dev/ttyS0, and so on.
std::string comPortDevicePath(int32_t portNumber);

// The name with every byte outside printable ASCII (and the backslash)
// written as \xNN, for log lines and status messages: a device name comes
// from the settings and may hold anything.
std::string printableName(std::string_view name);

// The system's text for an errno value.
std::string systemErrorText(int error);

class SerialPort {
public:
    enum class ReadStatus { data, timeout, endOfFile, error };

    SerialPort() = default;
    ~SerialPort() { close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Returns 0 on success, otherwise an errno value (ENODEV for a path that
    // is not a character device). An open port is closed first.
    int open(const std::string& path, bool setLine, int32_t baudRate);
    // After a successful open: 0, or the errno value with which the line
    // refused a speed that has no B… constant (the port stays open at the
    // speed it had; lineSpeed() tells which).
    int lineSpeedError() const { return lineSpeedError_; }
    // The line's speed in baud now (0 when closed or not a terminal).
    int32_t lineSpeed() const;
    // Restores the saved terminal settings and closes; nothing when closed.
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Waits up to `timeoutMs` for data and reads at most `capacity` bytes.
    // `got` receives the count, `error` the errno of a failed read.
    ReadStatus read(uint8_t* buffer, size_t capacity, int timeoutMs, size_t& got, int& error);

private:
    int fd_ = -1;
    int lineSpeedError_ = 0;
    bool savedSettingsValid_ = false;
    alignas(8) unsigned char savedSettings_[64] = {}; // struct termios, kept opaque here
};

} // namespace platform

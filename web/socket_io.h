#pragma once
// Socket input and output of the web server's threads.
//
// Every wait is a poll() over the socket and the server's stop signal (an
// eventfd), so a stop ends every read, send and idle wait at once and no
// thread ever closes a socket another thread waits on. Sends use
// MSG_NOSIGNAL (a peer that went away never raises SIGPIPE) and give up when
// the peer takes its reply too slowly (see access::ReaderPace), so a client that
// stops reading, or reads a few bytes now and then, cannot hold a worker for
// ever.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "web/access/reader_pace.h"

namespace web {

using SteadyTime = std::chrono::steady_clock::time_point;

// A flag that poll() can wait on (an eventfd): raised once for a stop, or
// raised and drained again as a wake-up.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    bool raised() const;
    void drain();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> raised_{false};
};

// Bytes in from somewhere: a socket, or a memory buffer in tests and fuzzing.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `capacity` bytes; > 0 bytes read, 0 the peer closed, < 0 failed,
    // timed out or stopped.
    virtual long readSome(uint8_t* buffer, std::size_t capacity) = 0;
};

// Reads exactly `length` bytes; false on anything short.
bool readExact(ByteSource& source, uint8_t* buffer, std::size_t length);

// One accepted connection, owned by the worker serving it.
class Connection : public ByteSource {
public:
    // A send that waits on the peer judges its pace over windows of
    // `sendTimeout` of waiting: it must take `minimumSendRate` bytes a second
    // on average (0: anything at all), or the connection is given up.
    Connection(int fd, const StopSignal& stop, std::chrono::milliseconds sendTimeout,
               std::size_t minimumSendRate = 0);

    // Reads wait until `readDeadline` (set by the caller per phase).
    void setReadDeadline(SteadyTime deadline) { readDeadline_ = deadline; }
    long readSome(uint8_t* buffer, std::size_t capacity) override;

    // Waits until the socket is readable, the deadline passes or the stop is
    // raised; true when readable. Used for idle WebSocket waits in slices.
    bool waitReadable(SteadyTime deadline);

    // Sends every byte unless the peer stops taking them, takes them too
    // slowly or is gone; once a send failed, later sends do nothing and
    // return false.
    bool sendAll(const void* data, std::size_t length);

    // Bytes go out in pieces of at most this many; the send gate is asked
    // before each one.
    static constexpr std::size_t kSendPiece = 65536;
    // While a send waits for the peer, the gate is asked again this often.
    static constexpr std::chrono::milliseconds kGateSlice{250};
    // Asked before each piece of every send and while a send waits: false
    // (the client lost its admission) resets the connection at once and
    // drops what is still queued for the peer. A long reply thus stops
    // within one piece of the change.
    void setSendGate(std::function<bool()> gate) { gate_ = std::move(gate); }
    // The send gate closed the connection.
    bool shutOut() const { return shutOut_; }
    bool sendText(std::string_view text) { return sendAll(text.data(), text.size()); }
    // One attempt without waiting, also after a stop: for the closing frame
    // of a WebSocket, which a stop must not hold up.
    void sendLast(const void* data, std::size_t length);
    bool broken() const { return broken_; }
    int fd() const { return fd_; }

private:
    int fd_;
    const StopSignal& stop_;
    access::ReaderPace pace_;
    SteadyTime readDeadline_;
    bool broken_ = false;
    bool shutOut_ = false;
    std::function<bool()> gate_;
    // Asks the gate; a closed gate breaks the connection.
    bool gateOpen();
    // Waits until the peer can take more; false when it took too little
    // meanwhile, the gate closed, the stop was raised or polling failed.
    bool waitForPeer();
};

// Reads from a memory buffer in pieces of at most `pieceSize` bytes.
class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, std::size_t size, std::size_t pieceSize = 0)
        : data_(data), size_(size), pieceSize_(pieceSize)
    {
    }
    long readSome(uint8_t* buffer, std::size_t capacity) override;

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pieceSize_;
    std::size_t position_ = 0;
};

} // namespace web

/*
 * Moves bytes over a non-blocking socket under deadlines, a stop signal and a send gate. Reads and
 * writes both sleep in waitFor(), which polls the socket together with the stop descriptor, so
 * raising the signal ends a wait early. sendAll() asks the gate before each piece and, when the
 * kernel takes no more, goes through waitForPeer(), which charges the waiting time to pace_. Once
 * broken_ is set, later sends do nothing. MemorySource offers the same kind of reads from a memory
 * block.
 */
#include "web/socket_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace web {
namespace {

// Milliseconds until `deadline`, for poll(); 0 once it passed.
int millisecondsUntil(SteadyTime deadline)
{
    // The cast cuts 0.4 ms down to 0; the added 1 makes poll() sleep instead of returning at once
    // in a tight loop. Waits over 60 s are split into several rounds by waitFor().
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
}

enum class WaitResult { Ready, TimedOut, Stopped, Failed };

// Waits for the socket, the stop signal or the deadline, and a stop wins over a ready socket. A
// deadline already past still gets one short poll, so data that is waiting is found. After EINTR
// the timeout is worked out again, so interruptions don't prolong the wait.
WaitResult waitFor(int fd, short events, const StopSignal& stop, SteadyTime deadline)
{
    for (;;) {
        if (stop.raised())
            return WaitResult::Stopped;
        pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
        const int timeout = millisecondsUntil(deadline);
        const int result = ::poll(fds, 2, timeout);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        if (fds[1].revents != 0)
            return WaitResult::Stopped;
        if (fds[0].revents != 0)
            return WaitResult::Ready; // errors and hang-ups surface in the next call
        if (std::chrono::steady_clock::now() >= deadline)
            return WaitResult::TimedOut;
    }
}

} // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void StopSignal::raise()
{
    // The flag goes first, so a thread woken through the descriptor finds raised() true. The
    // counter stays above zero until it is read, so it wakes all threads polling it, not just one.
    raised_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // A full counter is already "raised"; the result needs no check.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool StopSignal::raised() const { return raised_.load(std::memory_order_acquire); }

void StopSignal::drain()
{
    // Reading sets the counter back to zero, while raised_ stays set. The descriptor is
    // non-blocking, so an empty counter returns at once.
    uint64_t value = 0;
    [[maybe_unused]] const auto got = ::read(fd_, &value, sizeof value);
}

// Collects short reads until length bytes are there. End of data counts as failure too, and the
// buffer then holds just the part that came.
bool readExact(ByteSource& source, uint8_t* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const long got = source.readSome(buffer + done, length - done);
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

Connection::Connection(int fd, const StopSignal& stop, std::chrono::milliseconds sendTimeout,
                       std::size_t minimumSendRate)
    : fd_(fd), stop_(stop), pace_(sendTimeout, minimumSendRate), readDeadline_(std::chrono::steady_clock::now())
{
}

long Connection::readSome(uint8_t* buffer, std::size_t capacity)
{
    for (;;) {
        if (waitFor(fd_, POLLIN, stop_, readDeadline_) != WaitResult::Ready)
            return -1;
        // Returns 0 when the peer has closed its side and -1 on time-out, stop or error. Even
        // after poll() the socket may have nothing to give; the loop then waits again under the
        // same deadline.
        const ssize_t got = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

bool Connection::waitReadable(SteadyTime deadline)
{
    return waitFor(fd_, POLLIN, stop_, deadline) == WaitResult::Ready;
}

bool Connection::gateOpen()
{
    if (!gate_ || gate_())
        return true;
    // Dissolving the connection resets it at once and drops what the kernel
    // still holds for this peer (megabytes on a fast link) instead of
    // delivering it; the descriptor stays the worker's to close.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspecified, sizeof unspecified);
    shutOut_ = true;
    broken_ = true;
    return false;
}

bool Connection::sendAll(const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::size_t done = 0;
    if (stop_.raised())
        broken_ = true;
    while (!broken_ && done < length && gateOpen()) {
        const std::size_t piece = std::min(length - done, kSendPiece);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which
        // would by default end the process. The kernel may take part of a piece; the next round
        // goes on from there.
        const ssize_t sent = ::send(fd_, bytes + done, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            pace_.taken(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForPeer())
            continue;
        broken_ = true;
    }
    return !broken_;
}

bool Connection::waitForPeer()
{
    // The wait is cut into slices so the gate is asked meanwhile, and each
    // slice counts towards the peer's pace.
    for (;;) {
        if (!gateOpen())
            return false;
        const auto began = std::chrono::steady_clock::now();
        const WaitResult result = waitFor(fd_, POLLOUT, stop_, began + kGateSlice);
        // Time is charged before the result is looked at, so a slice that ends with a ready socket
        // counts too. A false return makes sendAll() mark the connection broken.
        if (!pace_.waited(std::chrono::steady_clock::now() - began))
            return false;
        if (result != WaitResult::TimedOut)
            return result == WaitResult::Ready;
    }
}

void Connection::sendLast(const void* data, std::size_t length)
{
    if (!broken_) {
        // One attempt without waiting: what the kernel does not take at once is dropped.
        [[maybe_unused]] const auto sent = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

long MemorySource::readSome(uint8_t* buffer, std::size_t capacity)
{
    if (position_ >= size_)
        return 0;
    // With 10 bytes, a piece size of 4 and a large enough buffer, the calls return 4, 4, 2 and
    // then 0. A piece size of 0 sets no limit.
    std::size_t count = std::min(capacity, size_ - position_);
    if (pieceSize_ > 0)
        count = std::min(count, pieceSize_);
    std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    return static_cast<long>(count);
}

} // namespace web

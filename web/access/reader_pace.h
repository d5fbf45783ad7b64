#pragma once
// Judges a client by the pace at which it takes a reply, so that a reader
// that takes a few bytes now and then cannot keep a request worker for hours.
//
// Only the time the server spends waiting on the client counts: time spent
// building a reply, or a WebSocket lying idle between messages, does not. The
// first wait opens a window (what went out before it filled the buffers on
// the way, it was not read); once the waits in a window add up to its length,
// the client must have taken at least the minimum rate times the window (and
// at least one byte) in it, or the reply is cut, and the next window begins.
// Apart from the windows, a client that takes nothing while the server waits
// a whole window's length on it is cut, however much it took before.
//
// Pure (the caller measures the waits); one per connection, used by the
// thread serving it.
#include <chrono>
#include <cstddef>

namespace web::access {

class ReaderPace {
public:
    // `window` > 0; `minimumBytesPerSecond` 0 asks only for some progress in
    // each window.
    ReaderPace(std::chrono::milliseconds window, std::size_t minimumBytesPerSecond);

    // The client took `bytes` of the reply.
    void taken(std::size_t bytes);
    // The server waited `waited` for the client to take more. False when the
    // window this closed brought less than the minimum: cut the reply.
    [[nodiscard]] bool waited(std::chrono::nanoseconds waited);

private:
    std::chrono::nanoseconds window_;
    std::size_t minimumBytes_;
    bool windowOpen_ = false;
    std::chrono::nanoseconds waitedInWindow_{0};
    std::size_t takenInWindow_ = 0;
    std::chrono::nanoseconds waitedSinceTaken_{0};
};

} // namespace web::access

/*
 * Keeps two tallies of the waits the caller reports: one since the client last took something, one
 * for the current window, which taken() credits with bytes.
 */
#include "web/access/reader_pace.h"

#include <algorithm>

namespace web::access {

// The rate is scaled to the window: 1000 bytes per second over 10 s asks for 10000 bytes a window.
ReaderPace::ReaderPace(std::chrono::milliseconds window, std::size_t minimumBytesPerSecond)
    : window_(std::max(window, std::chrono::milliseconds(1))),
      minimumBytes_(std::max<std::size_t>(
          1, static_cast<std::size_t>(minimumBytesPerSecond * static_cast<double>(window_.count()) / 1e9)))
{
}

void ReaderPace::taken(std::size_t bytes)
{
    if (bytes == 0)
        return;
    waitedSinceTaken_ = std::chrono::nanoseconds(0);
    if (windowOpen_)
        takenInWindow_ += bytes;
}

bool ReaderPace::waited(std::chrono::nanoseconds waited)
{
    windowOpen_ = true;
    waitedInWindow_ += waited;
    waitedSinceTaken_ += waited;
    if (waitedSinceTaken_ >= window_)
        return false;
    if (waitedInWindow_ < window_)
        return true;
    const bool enough = takenInWindow_ >= minimumBytes_;
    waitedInWindow_ = std::chrono::nanoseconds(0);
    takenInWindow_ = 0;
    return enough;
}

} // namespace web::access

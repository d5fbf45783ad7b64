#include "net/stream_takeover.h"

#include <algorithm>

namespace TRP {

bool StreamTakeover::offer(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port)
{
    if (header.reset) {
        if (size == 0 || size > kMaxDatagram || header.duration == 0)
            return false;
        std::copy_n(data, size, held_.begin());
        heldSize_ = size;
        heldTimestamp_ = header.timestamp;
        heldNext_ = static_cast<uint32_t>(header.timestamp + header.duration);
        heldArrivalNs_ = arrivalNs;
        heldPort_ = port;
        return false;
    }
    return holding() && port == heldPort_ && static_cast<uint32_t>(header.timestamp) == heldNext_;
}

bool StreamTakeover::continuesStoppedStream(uint64_t timestamp, int64_t nowNs, uint32_t sampleRate) const
{
    const double stoppedFor = static_cast<double>(nowNs - lastTakenNs_) * 1e-9;
    const auto resumeAt = static_cast<uint32_t>(lastTakenEnd_ + static_cast<uint64_t>(stoppedFor * sampleRate));
    const auto tolerance = static_cast<int64_t>(static_cast<double>(kQuietNs) * 1e-9 * sampleRate);
    const int64_t off = static_cast<int32_t>(static_cast<uint32_t>(timestamp) - resumeAt);
    return off >= -tolerance && off <= tolerance;
}

} // namespace TRP

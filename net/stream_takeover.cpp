#include "net/stream_takeover.h"

#include <algorithm>

namespace TRP {

StreamTakeover::StreamTakeover() : pool_(std::make_unique<uint8_t[]>(size_t{kMaxHeld} * kMaxDatagram)) {}

void StreamTakeover::hold(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port)
{
    if (header.reset) {
        count_ = 0;
        start_ = header.timestamp;
        port_ = port;
    } else if (!follows(header, port)) {
        return;
    }
    if (size == 0 || size > kMaxDatagram || header.duration == 0 || count_ == kMaxHeld) {
        count_ = 0; // cannot be held whole: the stream cannot be decoded from its start
        return;
    }
    // Each held packet follows the one before: its distance from the reset
    // packet is the audio held before it.
    heldSamples_ = static_cast<uint32_t>(header.timestamp - start_);
    std::copy_n(data, size, pool_.get() + size_t{count_} * kMaxDatagram);
    sizes_[count_] = size;
    arrivals_[count_] = arrivalNs;
    ++count_;
    next_ = static_cast<uint32_t>(header.timestamp + header.duration);
}

bool StreamTakeover::confirmed(uint32_t sampleRate) const
{
    if (count_ < 2 || sampleRate == 0)
        return false;
    const int64_t spanNs = arrivals_[count_ - 1] - arrivals_[0];
    // spanNs >= heldSamples / sampleRate / 2 seconds
    return spanNs > 0 && static_cast<double>(spanNs) * 2e-9 * sampleRate >= static_cast<double>(heldSamples_);
}

} // namespace TRP

#pragma once
// How long a waiting packet or a decoded block may wait for its turn. The
// output holds one decoder delay, so a stream's own packets wait at most
// about that long (for a missing one before them, until the output runs
// short). One that waited longer came early rather than late: a copy sent
// ahead of its stream with a forged timestamp, which would otherwise play in
// the stream's place once the stream reaches it, long after the copies
// stopped coming.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Networking {

inline constexpr float kMinTurnWaitSeconds = 0.5f;

// The longest wait for a decoder delay in seconds (range-checked: at least
// kMinTurnWaitSeconds, at most 10 s, 1 s when not a number).
inline int64_t maxTurnWaitNs(float decoderDelaySeconds)
{
    const float seconds =
        std::isfinite(decoderDelaySeconds) ? std::clamp(decoderDelaySeconds, kMinTurnWaitSeconds, 10.0f) : 1.0f;
    return static_cast<int64_t>(static_cast<double>(seconds) * 1e9);
}

// Whether something that arrived at arrivalNs has waited too long at nowNs;
// an arrival time of 0 is not stamped and never too old.
inline bool waitedTooLong(int64_t arrivalNs, int64_t nowNs, float decoderDelaySeconds)
{
    return arrivalNs > 0 && nowNs - arrivalNs > maxTurnWaitNs(decoderDelaySeconds);
}

} // namespace Networking

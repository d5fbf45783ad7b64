#pragma once
// How far off their pace a network brings a stream's own packets: a path
// that gets shorter or longer by up to half the decoder delay, and the
// slack its packets keep around their pace. A packet further off is no
// packet of the stream's (a restarted encoder's, or a forged one).
#include <algorithm>
#include <cstdint>

inline constexpr double kPaceSlackSeconds = 0.05;

inline double networkReachSeconds(double decoderDelaySeconds)
{
    return 0.5 * std::clamp(decoderDelaySeconds, 0.0, 10.0) + kPaceSlackSeconds;
}

// The same in samples at `sampleRate`, and in nanoseconds.
inline uint32_t networkReachSamples(double decoderDelaySeconds, uint32_t sampleRate)
{
    return static_cast<uint32_t>(networkReachSeconds(decoderDelaySeconds) * sampleRate);
}

inline int64_t networkReachNs(double decoderDelaySeconds)
{
    return static_cast<int64_t>(networkReachSeconds(decoderDelaySeconds) * 1e9);
}

#pragma once
// Stream positions in samples at 192 kHz. Wire timestamps are 32 bits wide
// and wrap about every 6.2 hours, so every ordering and window test works on
// the 2^32 circle.
//
// Ordering is by signed 32-bit distance: a is before b when b lies less than
// half the circle ahead of a. That keeps every sort and heap a strict weak
// ordering for any set of timestamps spanning less than about 3.1 hours,
// which the 15 s windows of the receiver always are. (An ordering that
// switches between wrap-aware and plain comparison by distance is cyclic
// for sets that straddle its threshold, and misorders heaps at the wrap.)
#include <cstdint>

class Timestamp {
public:
    // Half-width of the receiver's window and the "near" distance: 15 s.
    static constexpr uint64_t kNearSamples = 2'880'000;
    static constexpr uint64_t kWrap = uint64_t{1} << 32;

    constexpr Timestamp() = default;
    constexpr explicit Timestamp(uint64_t samples) : value_(samples) {}

    constexpr uint64_t value() const { return value_; }
    constexpr uint32_t low32() const { return static_cast<uint32_t>(value_); }

    // Advanced modulo 2^32, stored with the upper 32 bits zero.
    constexpr Timestamp plus(uint64_t samples) const
    {
        return Timestamp(static_cast<uint32_t>(value_ + samples));
    }

    // Signed distance from `from` to `to` on the 2^32 circle, in
    // [-2^31, 2^31).
    static constexpr int32_t distance(Timestamp from, Timestamp to)
    {
        return static_cast<int32_t>(to.low32() - from.low32());
    }

    // a is earlier than b: b lies less than half the circle ahead of a.
    // Two values exactly half the circle apart are each "ahead" of the
    // other; plain order decides between them, so that never both come out
    // earlier (a sort or heap handed such a pair would otherwise break).
    static constexpr bool isBefore(Timestamp a, Timestamp b)
    {
        constexpr uint32_t kHalfCircle = uint32_t{1} << 31;
        const uint32_t ahead = b.low32() - a.low32();
        if (ahead == kHalfCircle)
            return a.low32() < b.low32();
        return ahead != 0 && ahead < kHalfCircle;
    }

    // The two lie within 15 s of each other on the circle.
    static constexpr bool isNear(Timestamp a, Timestamp b)
    {
        const uint32_t d = a.low32() - b.low32();
        return d <= kNearSamples || d >= kWrap - kNearSamples;
    }

    // Window [centre - halfWidth, centre + halfWidth], both ends included.
    static constexpr bool inWindow(Timestamp t, Timestamp centre, uint32_t halfWidth)
    {
        const uint64_t offset = static_cast<uint32_t>(t.low32() - centre.low32() + halfWidth);
        return offset <= 2 * uint64_t{halfWidth};
    }
    // Inside the window: t is at or after the centre.
    static constexpr bool atOrAfterInWindow(Timestamp t, Timestamp centre, uint32_t halfWidth)
    {
        return static_cast<uint32_t>(t.low32() - centre.low32()) <= halfWidth;
    }
    // Inside the window: t is before the centre.
    static constexpr bool beforeInWindow(Timestamp t, Timestamp centre, uint32_t halfWidth)
    {
        const uint32_t back = centre.low32() - t.low32();
        return back >= 1 && back <= halfWidth;
    }

    friend constexpr bool operator==(Timestamp a, Timestamp b) { return a.value_ == b.value_; }

private:
    uint64_t value_ = 0;
};

// Comparator for sorted containers and heaps of timestamps.
struct TimestampEarlier {
    constexpr bool operator()(Timestamp a, Timestamp b) const { return Timestamp::isBefore(a, b); }
};

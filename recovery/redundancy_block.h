#pragma once
// One redundancy block being collected: k consecutive normal packets of one
// stream (one UDP port) and up to m recovery rows computed over them. Normal
// row i sits at entry i of the row table, recovery row j at entry k + j; a
// row points into a packet slot of the owning RedundancyDecoder, which also
// stores, recovers and releases the block.
//
// Timestamps here are the 32-bit wire values held in 64 bits. A block whose
// start lies near the top of the 32-bit range ends at 2^32 or above and
// continues at 0; covers() wraps it.
#include <array>
#include <cstdint>

namespace recovery {

enum class RowKind : std::int32_t { Recovery = 0, Normal = 1, Empty = 2 };

struct BlockRow {
    std::uint8_t* data = nullptr; // into a row slot; null while empty
    std::uint32_t size = 0;       // a normal packet's own length, or the recovery payload's
    RowKind kind = RowKind::Empty;
    std::int32_t row = -1;        // normal row i, or recovery row j (not k + j)
};

inline constexpr std::uint64_t kWireWrap = std::uint64_t{1} << 32;

// Last timestamp of the block that starts at `start` with k packets of
// `duration`: start + k * duration - 1, raised by 2^32 when that lies below
// the start (duration 0), so the end never lies below the start.
constexpr std::uint64_t blockEnd(std::uint64_t start, std::uint64_t duration, std::uint32_t k)
{
    const std::uint64_t end = start + duration * k - 1;
    return end < start ? end + kWireWrap : end;
}

struct RedundancyBlockDecoder {
    static constexpr int kRowCapacity = 256; // k + m never exceeds it

    bool isFree = true;
    std::uint64_t startTimestamp = 0;
    std::uint64_t endTimestamp = 0; // 2^32 or more when the range runs past the wrap
    std::uint32_t payloadBytes = 0; // every row's size: the recovery payload length
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    std::uint64_t duration = 0;     // of every normal packet: as the recovery packets that opened it give it
    std::uint32_t normalRowCount = 0;
    std::uint32_t recoveryRowCount = 0;
    std::int32_t port = -1;
    bool recovered = false;
    std::int64_t createdAtNs = 0;   // steady clock at opening; kept by reset
    std::array<BlockRow, kRowCapacity> rows{};

    // Back to the free state; createdAtNs stays.
    void reset();

    // Whether the block's range holds the wire timestamp t.
    bool covers(std::uint64_t t) const
    {
        if (endTimestamp >= kWireWrap)
            return t >= startTimestamp || t <= endTimestamp - kWireWrap;
        return startTimestamp <= t && t <= endTimestamp;
    }

    // Whether t is the timestamp of one of the block's own packets as its
    // recovery packets describe them: start + i x d, d the packet duration
    // their header gives (the range is k of them).
    bool lists(std::uint64_t t) const
    {
        if (k == 0 || !covers(t))
            return false;
        const std::uint64_t d = (endTimestamp - startTimestamp + 1) / k;
        const std::uint64_t offset = (t + kWireWrap - startTimestamp) % kWireWrap;
        return d != 0 && offset % d == 0;
    }
};

} // namespace recovery

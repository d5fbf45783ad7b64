#pragma once
// One redundancy block being collected: the recovery rows of one start of
// one stream (one UDP port) and the shape their headers give, the k
// consecutive normal packets of `duration` from the start (kept by the
// owning RedundancyDecoder, which gathers them when it rebuilds the block)
// and m recovery rows computed over them. Recovery row j sits at entry j of
// the row table and points into a row slot of the decoder, which also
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
    std::uint32_t size = 0;       // the recovery payload's length
    RowKind kind = RowKind::Empty;
    std::int32_t row = -1;        // recovery row j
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
    // The shape, as the recovery packets that opened the block give it.
    std::uint32_t payloadBytes = 0; // every row's size: the recovery payload length
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    std::uint64_t duration = 0;     // of every normal packet
    std::uint32_t recoveryRowCount = 0;
    std::int32_t port = -1;
    // Rebuilt, and its rebuilt packets were the stream's: the stream
    // confirmed its shape. Its m too only when a recovery row other than
    // row 0 (the plain parity, the same for every m) went into them.
    bool recovered = false;
    bool mConfirmed = false;
    // Rebuilt, but with a copy that may not be the stream's, or a copy of
    // one of its rows was refused since: it is rebuilt once more when its
    // rows allow (and a row to check with came).
    bool rebuildAgain = false;
    std::uint64_t rebuiltFingerprint = 0; // of the rebuilt packets handed on last
    // Rebuilt packets that were not the stream's: the shape is refused (its
    // rows are gone; the block stays to refuse further copies of it).
    bool refused = false;
    bool ageReported = false;       // the 3 s limit was reported for it
    // Steady clock at opening, or when the first recovery packet on the
    // stream's pace joined a block opened by copies that came ahead of it
    // (its age counts from when the stream got near it); kept by reset.
    std::int64_t createdAtNs = 0;
    bool paced = false;             // a recovery packet on the stream's pace joined it
    // A recovery row came when the stream's own packets were near its end.
    bool rowOnPace = false;
    // Why a block that could be rebuilt is not tried now, and when it is
    // tried again (at a normal packet of its stream):
    // - ForTheStream: its rows all came before the stream's own packets got
    //   near its end (an encoder sends its recovery packets after its last
    //   packet; copies sent ahead are not tried sooner): once they got to
    //   its last packet.
    // - ForARow: a row may still come that decides it (its rebuild is not
    //   of sure rows alone and no row was to spare to check it by, or its
    //   choices failed and those kept for when no row can come are left):
    //   once the stream came past it.
    // - ForTheBudget: the second's rebuild budget ran out: at once.
    // - ForTheAheadRowsOwn: its rebuild takes a copy that came ahead of the
    //   stream, whose own copy of that row the network may hold back: once
    //   the stream came past it and a while has gone since its rows came.
    enum class Wait : std::uint8_t { None, ForTheStream, ForARow, ForTheBudget, ForTheAheadRowsOwn };
    Wait waits = Wait::None;
    // Choices whose decodes failed (the rows they read, by the copies'
    // intake numbers): never decoded again.
    static constexpr std::size_t kFailedChoices = 32;
    std::array<std::uint64_t, kFailedChoices> failedChoices{};
    std::uint32_t failedCount = 0;
    std::uint32_t decodes = 0;      // erasure decodes spent on it (see RebuildBudget)
    // Checked rebuilds tried with copies that came ahead of the stream
    // before its place was due (see RedundancyDecoder::tryAheadChecked).
    std::uint32_t aheadChecks = 0;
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

    // Whether t is the timestamp of one of the block's own packets:
    // start + i x duration, i below k.
    bool lists(std::uint64_t t) const
    {
        if (k == 0 || duration == 0 || !covers(t))
            return false;
        const std::uint64_t offset = (t + kWireWrap - startTimestamp) % kWireWrap;
        return offset % duration == 0;
    }
};

} // namespace recovery

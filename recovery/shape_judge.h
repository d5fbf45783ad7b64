#pragma once
// The one judgement of how well the stream vouches for a block shape
// (start, packet duration, k, m): what its normal packets and its decoding
// say, and the shape of the stream's block rebuilt last. Only the stream
// confirms a shape: recovery packets are unauthenticated, and a copy with
// another duration, k or m would otherwise take a block from it.
#include <array>
#include <cstdint>

#include "recovery/slot_store.h"

namespace recovery {

// The packet durations the receiver decodes the stream at: those of the
// lines the stream's packets still decode on (a line an encoder left when it
// changed its duration counts no more). Empty while no stream decodes: then
// nothing is known.
class StreamDurations {
public:
    static constexpr std::size_t kCapacity = 4;

    // Durations of 0 and ones already held are passed over, and so are
    // those beyond the capacity.
    void add(std::uint64_t duration)
    {
        if (duration == 0 || contains(duration) || count_ == kCapacity)
            return;
        values_[count_++] = duration;
    }
    bool known() const { return count_ > 0; }
    bool contains(std::uint64_t duration) const
    {
        for (std::size_t i = 0; i < count_; ++i)
            if (values_[i] == duration)
                return true;
        return false;
    }
    // The first one added (0 when none is known): for the reports.
    std::uint64_t first() const { return count_ > 0 ? values_[0] : 0; }

private:
    std::array<std::uint64_t, kCapacity> values_{};
    std::size_t count_ = 0;
};

// How well the stream vouches for a block's shape, weakest first.
enum class ShapeStanding : std::uint8_t {
    // Normal packets of the port lie in its range with other durations and
    // none of its own on its grid, or the stream decodes at other durations
    // only, or a packet of its own that decoded is longer than its rows (or
    // the block's rebuilt packets were not the stream's).
    Contradicted,
    Unknown,   // no stream decodes and no normal packet says anything
    Decoded,   // the stream decodes at its duration
    Fed,       // normal packets of its duration lie on its grid
    // Decoded or fed, and the shape (duration, k, m) of the stream's block
    // rebuilt last, starting on its block grid: an encoder keeps its shape
    // from block to block, and its blocks follow one another without
    // overlapping (one of its shape that starts inside one of its blocks
    // is not its own).
    Usual,
    Confirmed, // its rebuilt packets were the stream's
};

class ShapeJudge {
public:
    explicit ShapeJudge(const SlotStore& pending) : pending_(pending) {}

    // What the receiver decodes the stream at, as of now.
    void setStreamDurations(const StreamDurations& durations) { streamDurations_ = durations; }
    const StreamDurations& streamDurations() const { return streamDurations_; }
    // The stream's block rebuilt last (its m only when a row other than the
    // plain parity went into it).
    void noteRebuilt(std::int32_t port, std::uint64_t start, std::uint64_t duration, std::uint32_t k, std::uint32_t m,
                     bool mKnown)
    {
        usual_ = UsualShape{port, duration, k, m, mKnown, start};
    }
    // Whether the stream of this port rebuilt a block yet: then a block of
    // another shape is a copy's (or the encoder changed its shape).
    bool knowsUsualShape(std::int32_t port) const { return usual_.port == port && usual_.k != 0; }
    void reset()
    {
        streamDurations_ = StreamDurations{};
        forgetUsualShape();
    }
    // The stream moved: its blocks' grid (and shape) is learnt anew from
    // the blocks it rebuilds from there, as at its start.
    void forgetUsualShape() { usual_ = UsualShape{}; }

    // rowBytes: the size of the block's rows, judged against its packets
    // that decoded (0: not judged).
    ShapeStanding standing(std::uint64_t start, std::uint64_t duration, std::uint32_t k, std::uint32_t m,
                           std::int32_t port, std::uint32_t rowBytes = 0) const;

private:
    // What the normal packets of a port say of a block of `duration` at
    // `start`: one of that duration lies on its grid (supports), or one of
    // another duration lies in its range (contradicts).
    struct PendingWitness {
        bool supports = false;
        bool contradicts = false;
        bool longerThanRows = false; // a packet on its grid that decoded does not fit its rows
    };
    PendingWitness pendingWitness(std::uint64_t start, std::uint64_t duration, std::uint32_t k, std::int32_t port,
                                  std::uint32_t rowBytes) const;

    struct UsualShape {
        std::int32_t port = -1;
        std::uint64_t duration = 0;
        std::uint32_t k = 0;
        std::uint32_t m = 0;
        bool mKnown = false;
        std::uint64_t start = 0; // of the block rebuilt last: where the grid of block starts lies
    };
    // Whether a block of the usual shape at `start` starts where one of the
    // stream's could: a whole number of block lengths from the one rebuilt
    // last, either way on the circle.
    bool onUsualGrid(std::uint64_t start) const;

    const SlotStore& pending_;
    // Forged copies of normal packets, which the receiver takes in too,
    // never set these.
    StreamDurations streamDurations_;
    UsualShape usual_;
};

} // namespace recovery

#pragma once
// What the retry buffer does with one more packet that must wait for its
// decoding context: insert it, insert it in place of a held one (which), or
// refuse it. The whole choice is taken here, before the buffer changes, so
// that it reads in one place and is tested without a receiver.
//
// Whether a decoding context will reach a timestamp is judged on the
// context's own packet grid (the timestamp it expects next and the duration
// of the packets it decodes), never on the waiting packet's duration field:
// that field is whatever the sender wrote, and copies forged with a
// duration of 1 would otherwise lie on a grid wherever they are.
//
// Not thread-safe: the packet process thread only. Nothing is allocated.
#include <cstddef>
#include <cstdint>
#include <span>

namespace Networking {

// One held packet in the retry buffer's index: its timestamp, the slot of
// its record and its duration field. The index is sorted by key, equal keys
// in arrival order.
struct RetryEntry {
    uint64_t key;
    uint32_t slot;
    int32_t duration = 0;
};

// Index of the first held packet timestamped `key` or later.
size_t firstRetryAt(std::span<const RetryEntry> held, uint64_t key);

// Whether `timestamp` lies on a stream's packet grid: a whole number of
// packets of `packetDuration` samples at or ahead of `position` (the
// timestamp its context expects next), no more than `window` samples ahead,
// on the 2^32 circle. A context that has decoded nothing (duration 0) has no
// grid.
constexpr bool onPacketGrid(uint64_t timestamp, uint64_t position, uint32_t packetDuration, uint32_t window)
{
    const uint32_t ahead = static_cast<uint32_t>(timestamp - position);
    return packetDuration > 0 && ahead <= window && ahead % packetDuration == 0;
}

struct RetryVerdict {
    enum class Action : uint8_t {
        Insert,  // room left: the packet goes in at insertAt
        Replace, // the held packet at `leaving` goes, then the packet goes in at insertAt
        Refuse,  // the buffer is full and nothing held gives way to it
    };
    Action action = Action::Refuse;
    size_t leaving = 0;  // Replace: index of the held packet that makes room
    size_t insertAt = 0; // Insert, Replace: index of the new entry, counted after `leaving` went
};

class RetryAdmission {
public:
    // Whether a decoding context will reach a timestamp (the decoding side
    // answers: its contexts' packet grids).
    class Reach {
    public:
        virtual bool willReach(uint64_t timestamp) const = 0;
        // Whether the context that will reach the timestamp decodes packets
        // of this duration there (the duration of the packets it decoded).
        virtual bool fits(uint64_t timestamp, int32_t duration) const = 0;

    protected:
        ~Reach() = default;
    };

    struct Limits {
        size_t capacity;           // packets the buffer holds, at least 1
        size_t copiesPerTimestamp; // different datagrams kept for one timestamp, at least 1
        size_t victimSearch;       // held packets looked at from each end when full
    };

    explicit RetryAdmission(Limits limits) : limits_(limits) {}

    // The verdict for a packet timestamped `key` with the duration field
    // `duration` against the buffer's sorted index `held`; `current` is the
    // decoding position, the one that "ahead" is measured from.
    [[nodiscard]] RetryVerdict judge(std::span<const RetryEntry> held, uint64_t key, int32_t duration,
                                     uint32_t current, const Reach& reach) const;

private:
    // A held packet that no context will reach, among the victimSearch
    // nearest to `current` and as many farthest from it; held.size() if none.
    size_t unreached(std::span<const RetryEntry> held, size_t nearest, size_t farthest, const Reach& reach) const;

    Limits limits_;
};

} // namespace Networking

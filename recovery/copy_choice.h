#pragma once
// Which copies of a redundancy block's rows a rebuild takes.
//
// Packets are unauthenticated: a row of a block (a normal packet of its
// range, or one of its recovery rows) may come in several copies with other
// bytes, one of them the stream's, and the stream's own may have been lost
// with a forged copy in its place. The rules, in the order they apply:
//
// 1. One ranking of the copies of a row, normal or recovery (betterCopy):
//    copies that came well ahead of the stream last; then recovery copies
//    that came before the stream's packets got near their block's end;
//    then the one nearest the stream's pace (a copy sent beside the stream
//    seldom keeps to it); then one the stream decoded; then the first come.
// 2. A row is doubtful when it has rivals (copies with other bytes that
//    did not come far off the stream's pace, or that came far off it
//    beside a best copy as far off, as all do after a network hold) or its
//    best copy came well
//    ahead of the stream. A single copy is sure wherever it came among the
//    block's packets and however late: a network reorders, delays and
//    drains held packets at once, and a stream may be sent faster than
//    real time.
// 3. Rows that are doubtful, or whose best copy came far off the stream's
//    pace either way (the stream's own lost, a copy in its place), are
//    rebuilt as well where the recovery rows suffice for them and the lost
//    ones; where they do not, those far off the pace are, while a recovery
//    row stays to check the rest with.
// 4. The first choice takes every row at its best copy; the next ones count
//    through the copies of the doubtful rows with rivals like digits (a
//    recovery row may also be left out; once every recovery row that will
//    come is in and none is to spare, so may one with a lone copy), and
//    then, once every recovery row that will come is in and with a row to
//    spare, leave out each row in turn, the worst copy first: a recovery
//    row (another row's bytes under its header), and in a block of the
//    stream's own shape a normal row (a stray copy that decodes alike but
//    is not the stream's). Every choice is one decode, or two where a
//    recovery row is to spare: they must agree. Last, once no row can come
//    in time any more, the choices with no row to spare: each set of just
//    as many recovery rows as rows to rebuild, the best ranked rows first,
//    at each of their copies in turn, one decode each (random bytes, or
//    another row's, may have come under the header of every row the
//    stream lost, and a row to check by is then never the stream's); where
//    rule 3 rebuilt rows, a second round takes them at their best copies
//    (under jitter the stream's own packets and rows come as far off its
//    pace as forged ones). Not sooner: a block of a forged shape may take
//    rows of the stream's under its header, and the stream's own block
//    rebuilds first. The rebuilt packets must be the stream's packets of
//    their places.
// 5. A choice checked by a spare row, or made of sure rows only, is
//    trusted. Any other choice that passes is kept to fall back on: it is
//    handed on once no row to check it with can come in time; one that
//    takes a copy that came well ahead of the stream, once the block's
//    first place is due to play (till then its own copy of that row may
//    still come).
//
// What a choice costs is bounded by the caller's budget (RebuildBudget):
// a block is tried again only when its rows changed.
#include <array>
#include <cstdint>

#include "recovery/redundancy_block.h"
#include "recovery/slot_store.h"

namespace recovery {

// What rule 1 reads of a copy.
struct CopyRank {
    std::uint8_t standing = 0; // a CopyStanding
    bool beforeItsBlock = false;
    std::uint32_t offPace = 0;
    std::uint64_t arrival = 0;

    static CopyRank of(const PacketSlot& copy)
    {
        return CopyRank{copy.standing, copy.beforeItsBlock, copy.offPace, copy.arrival};
    }
};

// Rule 1: whether copy a of a row is more likely the stream's than b.
bool betterCopy(const CopyRank& a, const CopyRank& b);
inline bool betterCopy(const PacketSlot& a, const PacketSlot& b)
{
    return betterCopy(CopyRank::of(a), CopyRank::of(b));
}

// The copies of one row, the best first (at most kListed; `all` counts
// every one).
struct RankedCopies {
    static constexpr std::uint32_t kListed = 4;
    std::array<PacketSlot*, kListed> copies{};
    std::uint8_t listed = 0;
    std::uint32_t all = 0;

    // Files a copy in rank order (the worst listed one drops out when full).
    void add(PacketSlot& copy);
    PacketSlot* best() const { return listed > 0 ? copies[0] : nullptr; }
};

// What the rows of a block hold at one try.
struct BlockCopies {
    std::uint32_t k = 0;
    std::uint32_t m = 0;
    std::array<RankedCopies, RedundancyBlockDecoder::kRowCapacity> normal{};
    std::array<RankedCopies, RedundancyBlockDecoder::kRowCapacity> recovery{};

    std::uint32_t missingNormalRows() const;
    std::uint32_t recoveryRowsPresent() const;
};

// The rows one decode takes: for each normal row its copy (null: rebuilt),
// for each recovery row its copy (null: left out).
struct RowChoice {
    std::array<PacketSlot*, RedundancyBlockDecoder::kRowCapacity> normal{};
    std::array<const PacketSlot*, RedundancyBlockDecoder::kRowCapacity> recovery{};
    std::uint32_t rebuilt = 0;        // normal rows left null
    std::uint32_t recoveryTaken = 0;  // recovery rows not null
    bool onlySure = true;             // no doubtful row's copy went in
    bool takesAhead = false;          // a copy that came well ahead of the stream went in
    bool noneToSpare = false;         // one of the choices kept for when no row can come in time

    // A decode reads `rebuilt` recovery rows; one more checks it.
    bool canBeChecked() const { return recoveryTaken > rebuilt; }
};

// Rules 2 to 4: the choices of one try, in order.
class CopyChooser {
public:
    // Which rows are left out in turn as strays.
    enum class Strays : std::uint8_t { None, RecoveryRows, AllRows };

    // farOffPace: samples off the stream's pace from which a copy is
    // doubtful. outOfTime: no row can come in time any more, and the
    // choices with no row to spare come last.
    CopyChooser(const BlockCopies& copies, std::uint32_t farOffPace, Strays strays, bool outOfTime);

    // Whether there is anything to rebuild and enough recovery rows for it.
    bool worthTrying() const { return missing_ > 0 && missing_ <= present_; }
    // The next choice into `out`; false when none is left.
    bool next(RowChoice& out);
    // Passes over what is left before the choices with no row to spare.
    void skipToNoneToSpare()
    {
        first_ = false;
        digitsDone_ = true;
        strayAt_ = strayCount_;
    }

private:
    // One doubtful row whose copies are counted through.
    struct Digit {
        bool recovery;
        std::uint32_t row;
        std::uint32_t options; // its listed copies, and for a recovery row one more: left out
        std::uint32_t at = 0;
    };
    static constexpr std::uint32_t kMaxDigits = 8;

    bool doubtful(const RankedCopies& row) const;
    bool farOff(const PacketSlot& copy) const;
    // Rule 3's rows: doubtful, or far off the pace.
    bool suspect(const RankedCopies& row) const;
    void fill(RowChoice& out, std::uint32_t leftOutNormal, std::uint32_t leftOutRecovery) const;
    // Counts what a filled choice takes.
    void tally(RowChoice& out) const;
    bool advanceDigits();
    // The choices with no row to spare (the last of rule 4).
    bool nextWithNoneToSpare(RowChoice& out);
    // The next set of recovery rows and copies for them; false when none
    // is left in the round.
    bool advanceSet();
    // Rows a choice with no row to spare rebuilds, in the round.
    std::uint32_t setSize() const { return suspectsTaken_ ? copies_.missingNormalRows() : missing_; }

    const BlockCopies& copies_;
    std::uint32_t farOffPace_;
    std::uint32_t missing_ = 0;
    std::uint32_t present_ = 0;
    std::array<bool, RedundancyBlockDecoder::kRowCapacity> rebuilt_{};
    std::array<Digit, kMaxDigits> digits_{};
    std::uint32_t digitCount_ = 0;
    bool digitsDone_ = false;
    bool first_ = true;
    // The stray-row choices: the rows that went in, each left out in turn,
    // recovery rows first (leaving one out rebuilds no more), the least
    // likely the stream's first.
    struct Stray {
        bool recovery;
        std::uint32_t row;
    };
    std::array<Stray, RedundancyBlockDecoder::kRowCapacity> strays_{};
    std::uint32_t strayCount_ = 0;
    std::uint32_t strayAt_ = 0;
    // The choices with no row to spare: the recovery rows that came, the
    // best ranked first; the set taken (positions in that order, rising)
    // and the copy taken of each.
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> ranked_{};
    std::uint32_t rankedCount_ = 0;
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> taken_{};
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> takenCopy_{};
    bool noneToSpareStarted_ = false;
    bool suspectsTaken_ = false; // the second round: rule 3's rows at their best copies
};

} // namespace recovery

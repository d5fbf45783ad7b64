#include "recovery/copy_choice.h"

namespace recovery {

namespace {

bool cameAheadOfStream(const PacketSlot& copy)
{
    return copy.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
}

} // namespace

bool betterCopy(const CopyRank& a, const CopyRank& b)
{
    const auto ahead = static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
    if ((a.standing == ahead) != (b.standing == ahead))
        return b.standing == ahead;
    if (a.beforeItsBlock != b.beforeItsBlock)
        return b.beforeItsBlock;
    if (a.offPace != b.offPace)
        return a.offPace < b.offPace;
    if (a.standing != b.standing)
        return a.standing > b.standing; // Decoded ranks above Unjudged
    return a.arrival < b.arrival;
}

void RankedCopies::add(PacketSlot& copy)
{
    ++all;
    std::uint32_t at = listed < kListed ? listed : kListed - 1;
    if (listed == kListed && !betterCopy(copy, *copies[at]))
        return;
    while (at > 0 && betterCopy(copy, *copies[at - 1])) {
        copies[at] = copies[at - 1];
        --at;
    }
    copies[at] = &copy;
    if (listed < kListed)
        ++listed;
}

std::uint32_t BlockCopies::missingNormalRows() const
{
    std::uint32_t missing = 0;
    for (std::uint32_t i = 0; i < k; ++i)
        missing += normal[i].listed == 0 ? 1u : 0u;
    return missing;
}

std::uint32_t BlockCopies::recoveryRowsPresent() const
{
    std::uint32_t present = 0;
    for (std::uint32_t j = 0; j < m; ++j)
        present += recovery[j].listed > 0 ? 1u : 0u;
    return present;
}

CopyChooser::CopyChooser(const BlockCopies& copies, std::uint32_t farOffPace, Strays strays, bool outOfTime)
    : copies_(copies), farOffPace_(farOffPace)
{
    const std::uint32_t k = copies.k;
    const std::uint32_t m = copies.m;
    missing_ = copies.missingNormalRows();
    present_ = copies.recoveryRowsPresent();
    // Rule 3: suspect rows rebuilt where the recovery rows suffice; else
    // those far off the pace, while a row stays to check the rest with.
    std::uint32_t suspects = 0;
    std::uint32_t farOffRows = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
        const RankedCopies& row = copies.normal[i];
        if (row.listed == 0 || !suspect(row))
            continue;
        ++suspects;
        farOffRows += farOff(*row.best()) ? 1u : 0u;
    }
    const bool rebuildSuspects = suspects > 0 && missing_ + suspects <= present_;
    const bool rebuildFarOff = !rebuildSuspects && farOffRows > 0 && missing_ + farOffRows < present_;
    for (std::uint32_t i = 0; i < k; ++i) {
        const RankedCopies& row = copies.normal[i];
        if (row.listed == 0 || !suspect(row))
            continue;
        if (rebuildSuspects || (rebuildFarOff && farOff(*row.best()))) {
            rebuilt_[i] = true;
            ++missing_;
        }
    }
    // Rule 4: the doubtful rows left with rivals, recovery rows first, each
    // counted through its copies (a lone doubtful copy is left out among
    // the stray rows).
    for (std::uint32_t j = 0; j < m && digitCount_ < kMaxDigits; ++j) {
        const RankedCopies& row = copies.recovery[j];
        if (row.listed > 1 && doubtful(row))
            digits_[digitCount_++] = Digit{true, j, row.listed + 1u};
    }
    for (std::uint32_t i = 0; i < k && digitCount_ < kMaxDigits; ++i) {
        const RankedCopies& row = copies.normal[i];
        if (row.listed > 1 && !rebuilt_[i] && doubtful(row))
            digits_[digitCount_++] = Digit{false, i, row.listed};
    }
    // With no recovery row to spare for a check, a lone copy may be another
    // row's bytes under this row's header while the stream's own was lost:
    // once every row that will come is in, such rows are left out in turn
    // too, with the rows above counted through beside them (left out one
    // at a time among the strays, they would leave too few rows).
    if (strays != Strays::None && missing_ + 1 >= present_) {
        for (std::uint32_t j = 0; j < m && digitCount_ < kMaxDigits; ++j) {
            const RankedCopies& row = copies.recovery[j];
            if (row.listed == 1)
                digits_[digitCount_++] = Digit{true, j, 2u};
        }
    }
    // The stray rows, recovery rows first, each kind the worst copy first.
    const auto addStrays = [&](bool recovery, std::uint32_t rows) {
        const std::uint32_t first = strayCount_;
        for (std::uint32_t r = 0; r < rows; ++r) {
            const RankedCopies& row = recovery ? copies.recovery[r] : copies.normal[r];
            if (row.listed == 0 || (!recovery && rebuilt_[r]))
                continue;
            std::uint32_t at = strayCount_++;
            while (at > first) {
                const RankedCopies& before =
                    recovery ? copies.recovery[strays_[at - 1].row] : copies.normal[strays_[at - 1].row];
                if (!betterCopy(*before.best(), *row.best()))
                    break;
                strays_[at] = strays_[at - 1];
                --at;
            }
            strays_[at] = Stray{recovery, r};
        }
    };
    if (strays != Strays::None)
        addStrays(true, m);
    if (strays == Strays::AllRows)
        addStrays(false, k);
    // The choices with no row to spare, once no row can come in time.
    if (!outOfTime || !worthTrying())
        return;
    for (std::uint32_t j = 0; j < m; ++j) {
        if (copies.recovery[j].listed == 0)
            continue;
        std::uint32_t at = rankedCount_++;
        while (at > 0 && betterCopy(*copies.recovery[j].best(), *copies.recovery[ranked_[at - 1]].best())) {
            ranked_[at] = ranked_[at - 1];
            --at;
        }
        ranked_[at] = static_cast<std::uint8_t>(j);
    }
}

bool CopyChooser::farOff(const PacketSlot& copy) const
{
    return cameAheadOfStream(copy) || copy.offPace > farOffPace_;
}

bool CopyChooser::doubtful(const RankedCopies& row) const
{
    // Rivals that came far off the pace cast no doubt on a copy that kept
    // to it; beside one that came as far off (the network held the stream
    // back, and a copy sent beside it came first), they do.
    if (row.listed == 0)
        return false;
    return cameAheadOfStream(*row.copies[0])
        || (row.listed > 1 && (!farOff(*row.copies[1]) || farOff(*row.copies[0])));
}

bool CopyChooser::suspect(const RankedCopies& row) const
{
    return row.listed > 0 && (doubtful(row) || farOff(*row.copies[0]));
}

void CopyChooser::fill(RowChoice& out, std::uint32_t leftOutNormal, std::uint32_t leftOutRecovery) const
{
    const std::uint32_t k = copies_.k;
    const std::uint32_t m = copies_.m;
    for (std::uint32_t i = 0; i < k; ++i) {
        const RankedCopies& row = copies_.normal[i];
        out.normal[i] = row.listed == 0 || rebuilt_[i] || i == leftOutNormal ? nullptr : row.copies[0];
    }
    for (std::uint32_t j = 0; j < m; ++j) {
        const RankedCopies& row = copies_.recovery[j];
        out.recovery[j] = row.listed == 0 || j == leftOutRecovery ? nullptr : row.copies[0];
    }
    for (std::uint32_t d = 0; d < digitCount_; ++d) {
        const Digit& digit = digits_[d];
        if (digit.recovery) {
            if (digit.row != leftOutRecovery)
                out.recovery[digit.row] =
                    digit.at < copies_.recovery[digit.row].listed ? copies_.recovery[digit.row].copies[digit.at] : nullptr;
        } else if (digit.row != leftOutNormal) {
            out.normal[digit.row] = copies_.normal[digit.row].copies[digit.at];
        }
    }
    tally(out);
}

void CopyChooser::tally(RowChoice& out) const
{
    const std::uint32_t k = copies_.k;
    const std::uint32_t m = copies_.m;
    out.rebuilt = 0;
    out.recoveryTaken = 0;
    out.onlySure = true;
    out.takesAhead = false;
    out.noneToSpare = false;
    for (std::uint32_t i = 0; i < k; ++i) {
        const PacketSlot* copy = out.normal[i];
        if (copy == nullptr) {
            ++out.rebuilt;
            continue;
        }
        out.onlySure = out.onlySure && !doubtful(copies_.normal[i]);
        out.takesAhead = out.takesAhead || cameAheadOfStream(*copy);
    }
    for (std::uint32_t j = 0; j < m; ++j) {
        const PacketSlot* copy = out.recovery[j];
        if (copy == nullptr)
            continue;
        ++out.recoveryTaken;
        out.onlySure = out.onlySure && !doubtful(copies_.recovery[j]);
        out.takesAhead = out.takesAhead || cameAheadOfStream(*copy);
    }
}

bool CopyChooser::advanceDigits()
{
    for (std::uint32_t d = 0; d < digitCount_; ++d) {
        if (++digits_[d].at < digits_[d].options)
            return true;
        digits_[d].at = 0;
    }
    return false;
}

bool CopyChooser::next(RowChoice& out)
{
    if (!worthTrying())
        return false;
    constexpr std::uint32_t kNone = RedundancyBlockDecoder::kRowCapacity;
    if (first_) {
        first_ = false;
        fill(out, kNone, kNone);
        return true;
    }
    if (!digitsDone_) {
        if (advanceDigits()) {
            fill(out, kNone, kNone);
            return true;
        }
        digitsDone_ = true;
    }
    // The stray rows: every row left at its best copy, and one more left
    // out, where a recovery row stays to check the rebuild by.
    while (strayAt_ < strayCount_) {
        const Stray stray = strays_[strayAt_++];
        if (missing_ + 1 >= present_)
            continue;
        fill(out, stray.recovery ? kNone : stray.row, stray.recovery ? stray.row : kNone);
        return true;
    }
    return nextWithNoneToSpare(out);
}

bool CopyChooser::nextWithNoneToSpare(RowChoice& out)
{
    // Two rounds: with the suspect rows rebuilt (rule 3), then, where any
    // were, with each at its best copy (under jitter the stream's own
    // packets come as far off its pace as a forged copy).
    const std::uint32_t suspects = missing_ - copies_.missingNormalRows();
    while (!advanceSet()) {
        if (suspectsTaken_ || suspects == 0)
            return false;
        suspectsTaken_ = true;
        noneToSpareStarted_ = false;
    }
    const std::uint32_t wanted = setSize();
    const auto rowAt = [this](std::uint32_t position) { return ranked_[taken_[position]]; };
    // The normal rows at their best copies, as in the first choice.
    constexpr std::uint32_t kNone = RedundancyBlockDecoder::kRowCapacity;
    for (std::uint32_t d = 0; d < digitCount_; ++d)
        digits_[d].at = 0;
    fill(out, kNone, kNone);
    if (suspectsTaken_)
        for (std::uint32_t i = 0; i < copies_.k; ++i)
            if (rebuilt_[i])
                out.normal[i] = copies_.normal[i].best();
    for (std::uint32_t j = 0; j < copies_.m; ++j)
        out.recovery[j] = nullptr;
    for (std::uint32_t p = 0; p < wanted; ++p)
        out.recovery[rowAt(p)] = copies_.recovery[rowAt(p)].copies[takenCopy_[p]];
    tally(out);
    out.noneToSpare = true;
    // Copies rule 3 doubted went in: a rebuild with them is no more than
    // one to fall back on.
    out.onlySure = out.onlySure && !suspectsTaken_;
    return true;
}

bool CopyChooser::advanceSet()
{
    const std::uint32_t wanted = setSize();
    if (rankedCount_ < wanted || wanted == 0)
        return false;
    const auto rowAt = [this](std::uint32_t position) { return ranked_[taken_[position]]; };
    if (!noneToSpareStarted_) {
        noneToSpareStarted_ = true;
        for (std::uint32_t p = 0; p < wanted; ++p) {
            taken_[p] = static_cast<std::uint8_t>(p);
            takenCopy_[p] = 0;
        }
        return true;
    }
    // The copies of the set taken count through like digits; then the
    // next set, in the order of the ranking.
    std::uint32_t p = 0;
    while (p < wanted && ++takenCopy_[p] >= copies_.recovery[rowAt(p)].listed)
        takenCopy_[p++] = 0;
    if (p < wanted)
        return true;
    std::uint32_t q = wanted;
    while (q > 0 && taken_[q - 1] == rankedCount_ - wanted + q - 1)
        --q;
    if (q == 0)
        return false;
    ++taken_[q - 1];
    for (std::uint32_t r = q; r < wanted; ++r)
        taken_[r] = static_cast<std::uint8_t>(taken_[r - 1] + 1);
    return true;
}

} // namespace recovery

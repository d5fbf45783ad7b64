/*
 * Rebuilds a block's missing first packet from the datagrams kept in the pool, which is only read.
 * `gather` takes the block's layout from one recovery packet and sorts the pool's slots into its
 * rows; `worthTrying` and `rebuildFirst` both start from it and ask `untried` which choice of rows
 * is left. `rebuildFirst` marks a choice as tried before `rebuildFrom` copies, decodes and checks
 * it, so a choice that failed is not decoded again until something new comes. `worthTrying` leaves
 * the tried state as it is.
 */
#include "net/held_block_rebuild.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "net/packet_header.h"
#include "recovery/erasure_decoder.h"
#include "recovery/recovery_header.h"
#include "recovery/row_padding.h"

namespace TRP {

// Holds slot numbers, not bytes, so it is good only while the pool keeps the same datagrams in
// those slots. It is gathered afresh in each call for that reason.
struct HeldBlockRebuild::Block {
    recovery::RecoveryHeader header;
    uint32_t rowBytes = 0;
    // Pool slots of the first kept copy of each row, and of its newest copy
    // of other bytes (kMaxHeld: none).
    std::array<uint32_t, kMaxRows> normal{};
    std::array<uint32_t, kMaxRows> recovery{};
    std::array<uint32_t, kMaxRows> otherNormal{};
    std::array<uint32_t, kMaxRows> otherRecovery{};
    uint32_t present = 0;       // normal rows kept
    uint32_t recoveryRows = 0;  // recovery rows kept
    uint64_t newest = 0;        // the newest datagram's order among them
    bool newestIsOther = false; // which is a row's other copy
    bool hasOthers = false;
};

HeldBlockRebuild::HeldBlockRebuild()
    : work_(std::make_unique<recovery::ErasureWorkArea>()),
      rows_(std::make_unique<uint8_t[]>(size_t{kMaxRows} * StreamTakeover::kMaxDatagram)),
      erasureBlocks_(std::make_unique<recovery::ErasureBlock[]>(kMaxRows))
{
}

// Defined here because the header only forward-declares the recovery types, and `unique_ptr` needs
// them complete to delete them.
HeldBlockRebuild::~HeldBlockRebuild() = default;

bool HeldBlockRebuild::gather(const StreamTakeover& pool, uint32_t slot, Block& block) const
{
    // The bounds on k and m keep the row numbers inside the kMaxRows arrays of `Block`.
    if (!pool.keeps(slot) || !pool.isRecovery(slot)
        || !recovery::parseRecoveryHeader(pool.heldData(slot), pool.heldSize(slot), block.header)
        || recovery::checkRecoveryHeader(block.header) != recovery::RecoveryRefusal::None || block.header.k > kMaxRows
        || block.header.m > kMaxRows)
        return false;
    const recovery::RecoveryHeader& header = block.header;
    // What follows the recovery header is the row itself, and its size is the row size of the
    // whole block. It must be a multiple of 8 and fit the stride of `rows_`.
    block.rowBytes = pool.heldSize(slot) - static_cast<uint32_t>(header.headerLength);
    if (block.rowBytes == 0 || block.rowBytes % 8 != 0 || block.rowBytes > StreamTakeover::kMaxDatagram)
        return false;
    // kMaxHeld is one past the last slot, so it can stand for "no copy"; a zero would name slot 0.
    for (auto* rows : {&block.normal, &block.recovery, &block.otherNormal, &block.otherRecovery})
        rows->fill(StreamTakeover::kMaxHeld);
    const int32_t port = pool.portOf(slot);
    const auto start = static_cast<uint32_t>(header.timestamp);
    // The row kept datagram `i` is of: its array, index in it, or nothing.
    auto rowOf = [&](uint32_t i, bool& isRecovery, uint32_t& row) {
        if (!pool.keeps(i) || pool.portOf(i) != port || pool.durationOf(i) != header.duration)
            return false;
        isRecovery = pool.isRecovery(i);
        if (isRecovery) {
            recovery::RecoveryHeader other;
            // A recovery packet carries the block's start as its own timestamp, so it must equal
            // `start`; its row number comes from its header.
            if (static_cast<uint32_t>(pool.timestampOf(i)) != start
                || !recovery::parseRecoveryHeader(pool.heldData(i), pool.heldSize(i), other) || other.k != header.k
                || other.m != header.m || other.row >= header.m
                || pool.heldSize(i) - static_cast<uint32_t>(other.headerLength) != block.rowBytes)
                return false;
            row = other.row;
            return true;
        }
        // A normal packet's row follows from its distance to the block's start, taken in 32 bits
        // so that it holds across a wrap. With a start of 10000 and a duration of 960, timestamp
        // 12880 gives offset 2880 and row 3, which counts if k is above 3. A timestamp before the
        // start wraps to a very large offset, which the bound on k turns away.
        const uint32_t offset = static_cast<uint32_t>(pool.timestampOf(i)) - start;
        if (offset % header.duration != 0 || offset / header.duration >= header.k
            || pool.heldSize(i) > block.rowBytes || pool.heldSize(i) < 2)
            return false;
        row = offset / header.duration;
        return true;
    };
    auto firstOf = [&block](bool isRecovery, uint32_t row) -> uint32_t& {
        return isRecovery ? block.recovery[row] : block.normal[row];
    };
    auto otherOf = [&block](bool isRecovery, uint32_t row) -> uint32_t& {
        return isRecovery ? block.otherRecovery[row] : block.otherNormal[row];
    };
    // Whether `candidate` takes the place of `taken`: the earlier for a
    // row's first copy, the later for its other.
    auto replaces = [&pool](uint32_t taken, uint32_t candidate, bool first) {
        // An empty place is taken at once. Between orders 5 and 9, `first` true keeps 5 and
        // `first` false keeps 9.
        return taken == StreamTakeover::kMaxHeld || (pool.orderOf(candidate) < pool.orderOf(taken)) == first;
    };
    bool isRecovery = false;
    uint32_t row = 0;
    // Slot numbers say nothing about age, so the whole pool is searched for each row's earliest
    // copy. This has to finish before the next loop, which compares bytes with those first copies.
    for (uint32_t i = 0; i < StreamTakeover::kMaxHeld; ++i)
        if (rowOf(i, isRecovery, row) && replaces(firstOf(isRecovery, row), i, true))
            firstOf(isRecovery, row) = i;
    for (uint32_t i = 0; i < StreamTakeover::kMaxHeld; ++i) {
        if (!rowOf(i, isRecovery, row))
            continue;
        const uint32_t first = firstOf(isRecovery, row);
        const bool sameBytes = pool.heldSize(i) == pool.heldSize(first)
            && std::memcmp(pool.heldData(i), pool.heldData(first), pool.heldSize(i)) == 0;
        // Identical bytes are left out, so a plain repeat neither fills the other place nor makes
        // the block look changed to `untried`.
        if (!sameBytes && replaces(otherOf(isRecovery, row), i, false))
            otherOf(isRecovery, row) = i;
    }
    // (A copy of a row's own bytes is nothing new.)
    auto note = [&pool, &block](uint32_t taken, bool other) {
        // Slots are noted in row order, not in order of arrival, so an older one must not pull
        // `newest` back.
        if (taken == StreamTakeover::kMaxHeld || pool.orderOf(taken) < block.newest)
            return;
        block.newest = pool.orderOf(taken);
        block.newestIsOther = other;
    };
    // A row with an other copy also has a first one, so `present` counts rows, not datagrams.
    for (uint32_t i = 0; i < header.k; ++i) {
        note(block.normal[i], false);
        note(block.otherNormal[i], true);
        block.present += block.normal[i] != StreamTakeover::kMaxHeld;
        block.hasOthers |= block.otherNormal[i] != StreamTakeover::kMaxHeld;
    }
    for (uint32_t j = 0; j < header.m; ++j) {
        note(block.recovery[j], false);
        note(block.otherRecovery[j], true);
        block.recoveryRows += block.recovery[j] != StreamTakeover::kMaxHeld;
        block.hasOthers |= block.otherRecovery[j] != StreamTakeover::kMaxHeld;
    }
    return true;
}

uint8_t HeldBlockRebuild::untried(const Block& block) const
{
    // The choices are bits: with other copies both are open (3), without them only the first
    // copies (1).
    const uint8_t choices = block.hasOthers ? (kFirstCopies | kOtherCopies) : kFirstCopies;
    // Another block, or a datagram newer than at the last try, opens all choices again. Otherwise
    // the tried ones are masked out: 3 with first copies tried leaves 2.
    if (!tried_ || triedStart_ != block.header.timestamp || triedNewest_ < block.newest)
        return choices;
    return static_cast<uint8_t>(choices & ~triedChoices_);
}

bool HeldBlockRebuild::worthTrying(const StreamTakeover& pool, uint32_t slot)
{
    Block block;
    // Each missing normal row needs one recovery row: with k of 8 and 5 present, at least 3 must
    // be kept. If the first packet did come, there is nothing to rebuild.
    if (!gather(pool, slot, block) || block.normal[0] != StreamTakeover::kMaxHeld
        || block.header.k - block.present > block.recoveryRows)
        return false;
    return untried(block) != 0;
}

bool HeldBlockRebuild::covers(const StreamTakeover& pool, uint32_t slot, uint64_t timestamp, int32_t port)
{
    recovery::RecoveryHeader header;
    // This skips the fuller header check in `gather`, so a zero duration is turned away here
    // before the division below.
    if (!pool.keeps(slot) || !pool.isRecovery(slot) || pool.portOf(slot) != port
        || !recovery::parseRecoveryHeader(pool.heldData(slot), pool.heldSize(slot), header) || header.duration == 0)
        return false;
    const uint32_t offset = static_cast<uint32_t>(timestamp) - static_cast<uint32_t>(header.timestamp);
    return offset % header.duration == 0 && offset / header.duration < header.k;
}

bool HeldBlockRebuild::rebuildFirst(const StreamTakeover& pool, uint32_t slot, uint32_t sampleRate, uint8_t* packet,
                                    uint32_t& size, int64_t& arrivalNs)
{
    Block block;
    if (!gather(pool, slot, block) || block.normal[0] != StreamTakeover::kMaxHeld
        || block.header.k - block.present > block.recoveryRows)
        return false;
    // Must be asked before the tried fields are updated below, since it compares the block with
    // them.
    const uint8_t choices = untried(block);
    if (choices == 0)
        return false;
    // The same test as in `untried`: what was tried with older datagrams no longer counts.
    if (!tried_ || triedStart_ != block.header.timestamp || triedNewest_ < block.newest)
        triedChoices_ = 0;
    tried_ = true;
    triedStart_ = block.header.timestamp;
    triedNewest_ = block.newest;
    // (The rows with the newest datagram first: a row's other copy that just
    // came is the likelier the block's own.)
    const bool others = (choices & kOtherCopies) != 0 && (block.newestIsOther || (choices & kFirstCopies) == 0);
    // Marked before the decode, so a failure uses up the choice too.
    triedChoices_ |= others ? kOtherCopies : kFirstCopies;
    return rebuildFrom(pool, block, others, sampleRate, packet, size, arrivalNs);
}

bool HeldBlockRebuild::rebuildFrom(const StreamTakeover& pool, const Block& block, bool otherCopies,
                                   uint32_t sampleRate, uint8_t* packet, uint32_t& size, int64_t& arrivalNs)
{
    const uint32_t k = block.header.k;
    const uint32_t m = block.header.m;
    // Rows without an other copy fall back to their first, so the second choice still has as many
    // rows as the first.
    auto copyOf = [otherCopies](uint32_t first, uint32_t other) {
        return otherCopies && other != StreamTakeover::kMaxHeld ? other : first;
    };
    // Copies of the rows, the normal ones padded as the encoder padded them;
    // the recovery rows take the missing ones' turns and are rebuilt in
    // place, the first missing row (the block's first packet) in the first.
    const uint32_t rowBytes = block.rowBytes;
    uint32_t n = 0;
    uint8_t* firstRebuilt = nullptr;
    // Row 0 is missing by the callers' check, so at least one recovery row is needed, and the
    // first one used gets the first packet.
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t from = copyOf(block.normal[i], block.otherNormal[i]);
        if (from == StreamTakeover::kMaxHeld)
            continue;
        // `n` stays below k, which is at most kMaxRows, so the row lies within `rows_`.
        uint8_t* row = rows_.get() + size_t{n} * StreamTakeover::kMaxDatagram;
        std::memcpy(row, pool.heldData(from), pool.heldSize(from));
        recovery::padNormalRow(row, pool.heldSize(from), rowBytes);
        erasureBlocks_[n++] = recovery::ErasureBlock{row, static_cast<uint8_t>(i)};
    }
    // Stops at k rows in total, as many as the decode needs; further recovery rows are left
    // unused.
    for (uint32_t j = 0; j < m && n < k; ++j) {
        const uint32_t from = copyOf(block.recovery[j], block.otherRecovery[j]);
        if (from == StreamTakeover::kMaxHeld)
            continue;
        uint8_t* row = rows_.get() + size_t{n} * StreamTakeover::kMaxDatagram;
        // Copies the last `rowBytes` bytes, which leaves out the recovery header: of 1040 bytes
        // with a row size of 1024, the copy starts at byte 16.
        std::memcpy(row, pool.heldData(from) + (pool.heldSize(from) - rowBytes), rowBytes);
        if (firstRebuilt == nullptr)
            firstRebuilt = row;
        // Recovery rows are numbered after the normal ones. With k and m at most 64, k + j is at
        // most 127 and fits the byte.
        erasureBlocks_[n++] = recovery::ErasureBlock{row, static_cast<uint8_t>(k + j)};
    }
    if (n < k || firstRebuilt == nullptr
        || recovery::decodeErasures(*work_, static_cast<int32_t>(k), static_cast<int32_t>(m), erasureBlocks_.get(),
                                    static_cast<int32_t>(rowBytes))
            != 0)
        return false;
    const int32_t length = recovery::restoredPacketLength(firstRebuilt, rowBytes);
    Header header;
    // A forged or foreign row still decodes, but to other bytes. The result is taken only if it
    // parses and carries the block's own start and duration; until then `packet` and `size` stay
    // untouched.
    if (length < 2 || static_cast<uint32_t>(length) > StreamTakeover::kMaxDatagram
        || decodeHeader(firstRebuilt, static_cast<uint32_t>(length), header) != HeaderStatus::Ok
        || static_cast<uint32_t>(header.timestamp) != static_cast<uint32_t>(block.header.timestamp)
        || header.duration != block.header.duration)
        return false;
    size = static_cast<uint32_t>(length);
    std::memcpy(packet, firstRebuilt, size);
    // The block's packets that came, each taken back to its first place by
    // the stream's pace: the middle of them (a copy by a faster path, or
    // one the network held back, moves it little).
    std::array<int64_t, kMaxRows> onPace{};
    uint32_t came = 0;
    // Row 0 is the one that never came, so the count starts at 1. A sample rate of 0 skips the
    // loop and leaves `arrivalNs` at 0.
    for (uint32_t i = 1; i < k && sampleRate > 0; ++i) {
        const uint32_t from = copyOf(block.normal[i], block.otherNormal[i]);
        if (from == StreamTakeover::kMaxHeld)
            continue;
        // Row 2 at 960 samples a packet and 48000 Hz is taken back 40,000,000 ns.
        const auto back = static_cast<int64_t>(static_cast<double>(i) * static_cast<double>(block.header.duration)
                                               * 1e9 / sampleRate);
        onPace[came++] = pool.heldArrivalNs(from) - back;
    }
    arrivalNs = 0;
    if (came > 0) {
        // Only the middle element needs its sorted place. Rows 1 to 3 arriving at 100, 125 and 160
        // ms with 20 ms packets go back to 80, 85 and 100, which gives 85. For an even number it
        // is the upper of the two middle ones.
        std::nth_element(onPace.begin(), onPace.begin() + came / 2, onPace.begin() + came);
        arrivalNs = onPace[came / 2];
    }
    // (The padding's length-byte count rides in byte 1 bits 3-2, which the
    // receive path ignores.)
    return true;
}

} // namespace TRP

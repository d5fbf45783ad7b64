/*
 * Rebuilds the missing normal rows of a block from a chosen set of rows. Where a recovery row is
 * to spare, a check decode runs before the main one; the two results are compared, and then each
 * rebuilt packet is held against the stamp its row should carry. Both decodes share one row list,
 * work area and staging buffer, so an instance handles one rebuild at a time. The packets handed
 * out point into staging and last until the next rebuild or reset.
 */
#include "recovery/block_rebuild.h"

#include <algorithm>
#include <cstring>

#include "recovery/erasure_decoder.h"
#include "recovery/row_padding.h"

namespace recovery {

namespace {

constexpr std::uint8_t kNewestPacketVersion = 3;
// The main decode fills slots 0 to rebuilt - 1 and the check decode the rebuilt slots after them,
// so at the cap of kMaxRebuiltPackets both sets just fit.
constexpr std::uint32_t kStagingSlots = 2 * BlockRebuild::kMaxRebuiltPackets;

} // namespace

BlockRebuild::BlockRebuild(const RebuiltPacketSink& sink)
    : sink_(sink),
      erasureBlocks_(std::make_unique<ErasureBlock[]>(RedundancyBlockDecoder::kRowCapacity)),
      work_(std::make_unique<ErasureWorkArea>()),
      staging_(std::make_unique<std::uint8_t[]>(std::size_t{kStagingSlots} * kPacketSlotBytes))
{
}

BlockRebuild::~BlockRebuild() = default;

void BlockRebuild::reset()
{
    decodesRun_ = 0;
    count_ = 0;
    beyondParity_ = false;
    mismatch_ = Mismatch{};
    // The buffers below are written only after rebuild() has set used_, so an instance that never
    // got that far skips the costly clearing.
    if (!used_)
        return;
    std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
    work_->matrixRows.fill(0);
    work_->bitMatrix.fill(0);
    work_->scratch.fill(0);
    std::memset(staging_.get(), 0, std::size_t{kStagingSlots} * kPacketSlotBytes);
    unpaddedByte1_.fill(0);
    lengths_.fill(0);
    used_ = false;
}

std::uint64_t BlockRebuild::cost(const RedundancyBlockDecoder& block, const RowChoice& choice)
{
    // With k = 10, 2 rows to rebuild and 1000 payload bytes, one decode counts 20000 and a checked
    // rebuild 40000. The 64-bit factors keep the product from wrapping at 32 bits.
    const std::uint64_t decodes = choice.canBeChecked() && choice.rebuilt <= kMaxRebuiltPackets ? 2 : 1;
    return decodes * std::uint64_t{block.k} * choice.rebuilt * block.payloadBytes;
}

const std::uint8_t* BlockRebuild::packet(std::uint32_t i) const
{
    return staging_.get() + std::size_t{i} * kPacketSlotBytes;
}

std::uint64_t BlockRebuild::fingerprint() const
{
    // 64-bit FNV-1a over the packets' restored lengths, without their padding; with no packets it
    // stays at the offset basis.
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint32_t i = 0; i < count_; ++i) {
        const std::uint8_t* bytes = packet(i);
        for (std::uint32_t b = 0; b < lengths_[i]; ++b)
            hash = (hash ^ bytes[b]) * 1099511628211ull;
    }
    return hash;
}

BlockRebuild::Result BlockRebuild::rebuild(const RedundancyBlockDecoder& block, const RowChoice& choice)
{
    // Stays 0 on every failing return, so count() and fingerprint() never cover packets that did
    // not pass.
    count_ = 0;
    const std::uint32_t rebuilt = choice.rebuilt;
    if (rebuilt == 0 || rebuilt > kMaxRebuiltPackets || choice.recoveryTaken < rebuilt)
        return Result::TooFewRows;
    used_ = true;
    bool checkBeyondParity = false;
    const bool checked = choice.canBeChecked();
    // With recovery rows 0, 1 and 2 taken and 2 to rebuild, the check uses rows 1 and 2 and the
    // main decode rows 0 and 1. The check's beyond-parity flag is dropped, because only the main
    // decode's packets are handed out.
    if (checked && !decode(block, choice, 1, rebuilt, checkBeyondParity))
        return Result::DecodeRefused;
    if (!decode(block, choice, 0, 0, beyondParity_))
        return Result::DecodeRefused;
    if (checked) {
        // Whole rows are compared, padding included, so a difference behind a packet's end counts
        // as well.
        for (std::uint32_t e = 0; e < rebuilt; ++e)
            if (std::memcmp(packet(e), packet(rebuilt + e), block.payloadBytes) != 0)
                return Result::Disagreed;
    }
    if (!areTheStreams(block, choice))
        return Result::NotTheStreams;
    count_ = rebuilt;
    return checked ? Result::Checked : Result::Unchecked;
}

bool BlockRebuild::decode(const RedundancyBlockDecoder& block, const RowChoice& choice, std::uint32_t skip,
                          std::uint32_t firstSlot, bool& beyondParity)
{
    const std::uint32_t k = block.k;
    const std::uint32_t m = block.m;
    const std::uint32_t rowBytes = block.payloadBytes;
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
        PacketSlot* slot = choice.normal[i];
        if (slot == nullptr)
            continue;
        // Padding may change byte 1 inside the packet, so it is kept here and written back after
        // the decode.
        unpaddedByte1_[i] = slot->data[1];
        padNormalRow(slot->data, slot->size, rowBytes);
        // Normal rows are numbered 0 to k - 1 and recovery rows k + j: with k = 10, recovery row 2
        // is 12. As k + m is at most 256, each number fits a byte.
        erasureBlocks_[n++] = ErasureBlock{slot->data, static_cast<std::uint8_t>(i)};
    }
    const std::uint32_t present = n;
    beyondParity = false;
    std::uint32_t skipped = 0;
    for (std::uint32_t j = 0; j < m && n < k; ++j) {
        const PacketSlot* row = choice.recovery[j];
        // Only rows present count towards skip, since the null test comes first.
        if (row == nullptr || skipped++ < skip)
            continue;
        beyondParity = beyondParity || j > 0;
        // Rebuilt in place, on a copy: the i-th rebuilt row lands where
        // its hand-over reads it.
        std::uint8_t* staged = staging_.get() + std::size_t{firstSlot + n - present} * kPacketSlotBytes;
        std::memcpy(staged, row->data, rowBytes);
        erasureBlocks_[n++] = ErasureBlock{staged, static_cast<std::uint8_t>(k + j)};
    }
    ++decodesRun_;
    // Too few rows count as a refusal without calling the decoder, and the restoring below still
    // runs.
    const std::int32_t decoded = n < k ? -1
                                       : decodeErasures(*work_, static_cast<std::int32_t>(k),
                                                        static_cast<std::int32_t>(m), erasureBlocks_.get(),
                                                        static_cast<std::int32_t>(rowBytes));
    for (std::uint32_t i = 0; i < k; ++i) {
        PacketSlot* slot = choice.normal[i];
        if (slot == nullptr)
            continue;
        slot->data[1] = unpaddedByte1_[i];
        if (slot->size < rowBytes)
            std::memset(slot->data + slot->size, 0, rowBytes - slot->size);
    }
    // Leaves no pointers to packet slots behind once the decode is over.
    std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
    return decoded == 0;
}

bool BlockRebuild::areTheStreams(const RedundancyBlockDecoder& block, const RowChoice& choice)
{
    std::uint32_t e = 0;
    for (std::uint32_t row = 0; row < block.k; ++row) {
        if (choice.normal[row] != nullptr)
            continue;
        const std::uint8_t* rebuilt = packet(e);
        // With start 1000 and duration 20, row 3 is expected at 1060, taken modulo the wire's
        // wrap.
        const std::uint64_t expected = (block.startTimestamp + block.duration * row) % kWireWrap;
        // Filled in before the tests, so a wrong stamp can return at once and the other failures
        // change only the kind.
        mismatch_ = Mismatch{Mismatch::Kind::OtherStamp, row, expected};
        const std::int32_t length = restoredPacketLength(rebuilt, block.payloadBytes);
        if (length < 0) {
            mismatch_.kind = Mismatch::Kind::NoLength;
            return false;
        }
        if (rebuilt[0] > kNewestPacketVersion) {
            mismatch_.kind = Mismatch::Kind::NotAPacket;
            return false;
        }
        std::uint64_t timestamp = 0;
        std::uint64_t duration = 0;
        if (!sink_.readStamp(rebuilt, static_cast<std::uint32_t>(length), timestamp, duration)
            || timestamp != expected || duration != block.duration)
            return false;
        lengths_[e++] = static_cast<std::uint32_t>(length);
    }
    return true;
}

} // namespace recovery

#pragma once
// One decode-and-check of a redundancy block: the rows of a choice go into
// the erasure decoder, a second decode with the next recovery rows checks
// the first where one is to spare (both agree only when every row that went
// in is the stream's), and each rebuilt packet must be the stream's packet
// of its place (it parses, with the timestamp and duration of its row).
//
// The normal rows are padded in place for the decode and put back as they
// came right after it: another block (another shape of the start) may take
// them too. The recovery rows are copied into the staging area and rebuilt
// there, so they stay as they came and the rebuilt packets wait in row
// order for their hand-over. Everything is allocated once, at construction.
#include <array>
#include <cstdint>
#include <memory>

#include "recovery/copy_choice.h"
#include "recovery/erasure_block.h"
#include "recovery/rebuilt_packet_sink.h"
#include "recovery/redundancy_block.h"

namespace recovery {

struct ErasureWorkArea;

class BlockRebuild {
public:
    // k + m never exceeds 256, so no block misses more than 128 normal rows.
    static constexpr std::uint32_t kMaxRebuiltPackets = RedundancyBlockDecoder::kRowCapacity / 2;

    enum class Result : std::uint8_t {
        TooFewRows,      // fewer recovery rows than rows to rebuild
        DecodeRefused,   // the erasure decoder refused the rows
        Disagreed,       // two decodes with other recovery rows gave other packets
        NotTheStreams,   // a rebuilt packet is not the stream's packet of its place
        Checked,         // the stream's packets, and two decodes agreed
        Unchecked,       // the stream's packets; no recovery row was to spare
    };
    // Why a rebuilt packet was not the stream's (for the reports).
    struct Mismatch {
        enum class Kind : std::uint8_t { NoLength, NotAPacket, OtherStamp };
        Kind kind = Kind::OtherStamp;
        std::uint32_t row = 0;
        std::uint64_t expected = 0; // the timestamp of its place
    };

    explicit BlockRebuild(const RebuiltPacketSink& sink);
    ~BlockRebuild();
    BlockRebuild(const BlockRebuild&) = delete;
    BlockRebuild& operator=(const BlockRebuild&) = delete;

    // The work a decode of the block with this choice costs (bytes of rows
    // combined), checked or not: what the rebuild budget counts.
    static std::uint64_t cost(const RedundancyBlockDecoder& block, const RowChoice& choice);

    Result rebuild(const RedundancyBlockDecoder& block, const RowChoice& choice);

    // After Checked or Unchecked: the rebuilt packets in row order.
    std::uint32_t count() const { return count_; }
    const std::uint8_t* packet(std::uint32_t i) const;
    std::uint32_t length(std::uint32_t i) const { return lengths_[i]; }
    // A recovery row other than row 0 (the plain parity, the same for every
    // m) went in: the rebuild vouches for the block's m too.
    bool beyondParity() const { return beyondParity_; }
    std::uint64_t fingerprint() const;
    // After NotTheStreams.
    const Mismatch& mismatch() const { return mismatch_; }

    std::uint64_t decodesRun() const { return decodesRun_; }
    // Back to the state of a new one.
    void reset();

private:
    // Decodes with the chosen recovery rows from the `skip`-th taken on;
    // the rebuilt rows go into staging from slot `firstSlot`.
    bool decode(const RedundancyBlockDecoder& block, const RowChoice& choice, std::uint32_t skip,
                std::uint32_t firstSlot, bool& beyondParity);
    bool areTheStreams(const RedundancyBlockDecoder& block, const RowChoice& choice);

    const RebuiltPacketSink& sink_;
    std::unique_ptr<ErasureBlock[]> erasureBlocks_;
    std::unique_ptr<ErasureWorkArea> work_;
    std::unique_ptr<std::uint8_t[]> staging_; // two sets of rebuilt rows: a decode and its check
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> unpaddedByte1_{};
    std::array<std::uint32_t, kMaxRebuiltPackets> lengths_{};
    std::uint32_t count_ = 0;
    bool beyondParity_ = false;
    Mismatch mismatch_;
    std::uint64_t decodesRun_ = 0;
    bool used_ = false;
};

} // namespace recovery

#pragma once
// What packet recovery says when it refuses recovery packets or a block's
// rows: one warning per block, not one per packet, however the refusals of
// several blocks interleave (every recovery packet of a bad block carries
// the same header fields), with the packet status set to a bitstream error
// where the stream's data is at fault.
#include <array>
#include <cstdint>

#include "recovery/block_rebuild.h"
#include "recovery/recovery_header.h"
#include "recovery/redundancy_block.h"
#include "status/packet_reporter.h"

namespace recovery {

class ShapeJudge;

class RefusalReports {
public:
    // `shapes` (the stream's durations, for the wording) is not owned and
    // must outlive the reports.
    RefusalReports(PacketReporter reporter, const ShapeJudge& shapes);

    // Forgets which blocks were reported (a decoder put back as new).
    void reset();

    void reportRecoveryRefusal(RecoveryRefusal refusal, const RecoveryHeader& header, std::int32_t port);
    // Rows whose length is no whole number of 8-byte words.
    void reportRowBytes(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes);
    void reportDurationRefusal(const RecoveryHeader& header, std::int32_t port, std::uint64_t blockDuration);
    // Rows too short for one of the block's packets that decoded.
    void reportRowSizeRefusal(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes);
    // A recovery packet of another shape than the block its stream
    // confirmed at its start.
    void reportShapeRefusal(const RedundancyBlockDecoder& confirmed, const RecoveryHeader& header,
                            std::uint32_t rowBytes, std::int32_t port);
    // A start that has as many blocks of other shapes as it may keep, none
    // weaker than the newcomer.
    void reportNoRoomAtStart(const RecoveryHeader& header, std::int32_t port, std::size_t shapes);
    // A recovery packet that opens a block of its own beside one of another
    // shape at its start, neither confirmed yet: both are kept, the stream's
    // packets decide. Said once per block, as its refusals are.
    void reportTwoShapes(const RedundancyBlockDecoder& other, const RecoveryHeader& header, std::uint32_t rowBytes);
    // A normal packet in the block's range with another duration.
    void reportNormalRefusal(const RedundancyBlockDecoder& block, std::uint64_t timestamp, std::uint64_t duration);
    // Why the block's rows rebuilt no packets of the stream's.
    void reportRebuildFailure(const RedundancyBlockDecoder& block, BlockRebuild::Result result,
                              const BlockRebuild::Mismatch& mismatch);

private:
    // Whether a refusal of this block is the first reported lately.
    bool firstRefusalOfBlock(std::uint64_t start, std::int32_t port);

    struct RefusedBlock {
        std::uint64_t start = 0;
        std::int32_t port = -1;
    };
    static constexpr std::size_t kRefusedBlocks = 8;

    PacketReporter reporter_;
    const ShapeJudge& shapes_;
    std::array<RefusedBlock, kRefusedBlocks> refusedBlocks_{};
    std::size_t refusedNext_ = 0;
};

} // namespace recovery

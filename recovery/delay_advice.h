#pragma once
// Decoder-delay advice: a redundancy block is rebuilt only once its last
// packets and recovery packets came, so the decoder delay must cover the
// stream's block length (k x duration). A block's length is vouched for
// when the stream's next block starts where it ends (kept for a while
// after the block itself has gone) or its rebuilt packets were the
// stream's; it is checked against the delay when its shape is the stream's,
// and not when a block of the stream's usual shape starts inside it
// (copies with another k vouch for each other's length as the stream's
// blocks do). The advice is given once per run of blocks too long for the
// delay.
#include <array>
#include <cstdint>

#include "status/packet_reporter.h"

class QuillmuxInstanceConfig;

namespace recovery {

class ShapeJudge;

class DelayAdvice {
public:
    // A block start and shape.
    struct Block {
        std::uint64_t start = 0;
        std::uint64_t duration = 0;
        std::uint32_t k = 0;
        std::uint32_t m = 0;
        std::int32_t port = -1;
    };

    // `config` (decoder delay, sample rate) and `shapes` are not owned and
    // must outlive the advice.
    DelayAdvice(QuillmuxInstanceConfig& config, PacketReporter reporter, const ShapeJudge& shapes)
        : config_(config), reporter_(reporter), shapes_(shapes)
    {
    }

    // The port of the playing stream: only its own blocks advise.
    void setStreamPort(std::int32_t port) { streamPort_ = port; }
    // A block opened: with the blocks seen lately, it may vouch for a length.
    void noteBlockStart(const Block& opened);
    // A block's length is vouched for.
    void adviseFor(const Block& block);
    void reset();

private:
    void checkDecoderDelay(std::uint64_t start, std::uint64_t end);

    static constexpr std::size_t kRecentBlocks = 32;

    QuillmuxInstanceConfig& config_;
    PacketReporter reporter_;
    const ShapeJudge& shapes_;
    std::int32_t streamPort_ = -1;
    bool warned_ = false;
    std::uint32_t lastDelaySamples_ = 0;
    std::array<Block, kRecentBlocks> recent_{};
    std::size_t recentNext_ = 0;
};

} // namespace recovery

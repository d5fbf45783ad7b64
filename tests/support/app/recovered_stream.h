#pragma once
// The test encoder's stream protected as an encoder sends it with
// `--recovery 8,3`, its recovery packets computed by the independent
// reference code, and a network that loses some of its datagrams.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "support/net/packet_builder.h"
#include "support/player/stream_sender.h"
#include "support/recovery/reference_code.h"

namespace apptest {

// After every eight normal packets three recovery packets computed over them.
class RecoveredStream {
public:
    explicit RecoveredStream(playertest::StreamSender& sender, uint16_t duration = 2040)
        : sender_(sender), duration_(duration)
    {
    }

    // The next normal packet and, after every eighth, the block's recovery
    // packets.
    std::vector<nettest::Bytes> next()
    {
        if (block_.empty())
            start_ = static_cast<uint32_t>(sender_.nextTimestamp());
        std::vector<nettest::Bytes> out{sender_.next()};
        block_.push_back(out.front());
        if (block_.size() == kK) {
            size_t longest = 0;
            for (const auto& packet : block_)
                longest = std::max(longest, packet.size());
            const size_t rowBytes = (longest + 7) / 8 * 8;
            std::vector<recovery::test::Row> rows;
            for (const auto& packet : block_)
                rows.push_back(recovery::test::padNormalPacket(packet, rowBytes));
            const auto parity = recovery::test::encodeBlock(rows, kM);
            for (int j = 0; j < kM; ++j) {
                nettest::Bytes packet = nettest::buildRecoveryHeader(3, start_, duration_, static_cast<uint8_t>(j),
                                                                     kK, kM);
                packet.insert(packet.end(), parity[static_cast<size_t>(j)].begin(),
                              parity[static_cast<size_t>(j)].end());
                out.push_back(std::move(packet));
            }
            block_.clear();
        }
        return out;
    }

    static constexpr uint8_t kK = 8;
    static constexpr uint8_t kM = 3;

private:
    playertest::StreamSender& sender_;
    uint16_t duration_;
    std::vector<nettest::Bytes> block_;
    uint32_t start_ = 0;
};

// Loses 2 % of a RecoveredStream's datagrams, never more in a block than
// its recovery repairs, and never the stream's first packet.
class BlockLoss {
public:
    explicit BlockLoss(uint32_t seed) : random_(seed) {}

    // Whether the next datagram of packet `packet` is lost.
    bool loses(int packet)
    {
        if (packet == 0 || random_() % 50 != 0 || lostInBlock_ >= RecoveredStream::kM)
            return false;
        ++lostInBlock_;
        ++lost;
        return true;
    }
    // A datagram of the block the sender leaves out itself (a restarted
    // encoder's first reset packet, never sent): the block spares one loss
    // less.
    void leftOut() { ++lostInBlock_; }
    // The datagrams of packet `packet` are through.
    void packetDone(int packet)
    {
        if (packet % RecoveredStream::kK == RecoveredStream::kK - 1)
            lostInBlock_ = 0;
    }

    size_t lost = 0;

private:
    std::mt19937 random_;
    int lostInBlock_ = 0;
};

} // namespace apptest

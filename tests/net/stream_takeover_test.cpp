#include "net/stream_takeover.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/arrival_offset.h"

namespace {

using TRP::StreamTakeover;

constexpr uint32_t kRate = 192'000;
constexpr uint32_t kD = 2040;
constexpr int64_t kPacketNs = 10'625'000; // 2,040 samples
constexpr int64_t kMs = 1'000'000;
constexpr int32_t kPort = 5000;
constexpr uint64_t kStart = 9'000'000; // where the held stream begins
constexpr int64_t kStartNs = 5'000'000'000;

uint64_t place(int packet) { return kStart + static_cast<uint64_t>(packet) * kD; }
int64_t sentNs(int packet) { return kStartNs + packet * kPacketNs; }

struct Held {
    StreamTakeover pool;

    // A normal packet (a reset packet with `reset`) of `packet`, held for
    // the held stream alone, or kept beside the playing stream.
    bool normal(int packet, int64_t arrivalNs, bool reset, bool alone, bool offStream = true)
    {
        TRP::Header header;
        header.timestamp = place(packet);
        header.duration = kD;
        header.reset = reset;
        return hold(header, arrivalNs, {false, alone, false, offStream, header.timestamp});
    }
    // A recovery packet of the block of 8 that starts at `packet`.
    void recovery(int packet, int64_t arrivalNs)
    {
        TRP::Header header;
        header.recovery = true;
        header.timestamp = place(packet);
        header.duration = kD;
        hold(header, arrivalNs, {false, false, false, false, place(packet + 7)});
    }
    bool hold(const TRP::Header& header, int64_t arrivalNs, StreamTakeover::HoldAs as)
    {
        const std::vector<uint8_t> bytes(64, 1);
        return pool.hold(bytes.data(), static_cast<uint32_t>(bytes.size()), header, arrivalNs, kPort, as);
    }
};

// An encoder starts its first block with a reset packet: where that one
// was lost, a held stream begins at the earliest recovery block kept on
// its grid before its next reset packet, where a packet none of the playing
// stream's follows the block's start (the takeover moves there, and packet
// recovery rebuilds the lost reset packet).
TEST(StreamTakeoverTest, AStreamWhoseFirstResetPacketWasLostStartsAtItsFirstBlock)
{
    struct Case {
        const char* name;
        bool rows;          // the first block's recovery packets were kept
        bool offPackets;    // its packets were none of the playing stream's
        uint64_t expected;  // where the held stream starts
    };
    const Case cases[] = {
        {"rows and packets of the first block kept", true, true, place(0)},
        {"no rows kept", false, true, place(48)},
        {"the packets kept were the playing stream's", true, false, place(48)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held held;
        for (int i = 1; i < 48; ++i) {
            held.normal(i, sentNs(i), false, false, c.offPackets);
            if (c.rows && i % 8 == 7)
                held.recovery(i - 7, sentNs(i) + 100'000);
        }
        ASSERT_TRUE(held.normal(48, sentNs(48), true, true));
        EXPECT_EQ(held.pool.startTimestamp(), c.expected);
        EXPECT_EQ(held.pool.heldTimestamp(), place(48));
        std::vector<uint32_t> slots(StreamTakeover::kMaxHeld);
        const uint32_t members = held.pool.members(slots.data());
        EXPECT_EQ(members, c.expected == place(0) ? 1u + 47u + 6u : 1u);
    }
}

// A restarted encoder's stream shows itself by its packets: a reset packet
// and at least 4 of the 8 packets after it, none of them the playing
// stream's, at an encoder's pace (within twice the time their audio lasts
// and near the reset packet's pace). Copies sent beside the stream at 10 a
// second, or at another pace, prove nothing.
TEST(StreamTakeoverTest, AHeldStreamIsProvenByItsPacketsAtAnEncodersPace)
{
    struct Case {
        const char* name;
        std::vector<int> packets; // after the reset packet
        int64_t everyNs;          // one after another this far apart
        int64_t lateMs;           // each one late against the reset packet's pace
        bool proven;
    };
    const Case cases[] = {
        {"4 of the first 8, on its pace", {1, 3, 4, 7}, kPacketNs, 0, true},
        {"8 of the first 8, 30 ms late", {1, 2, 3, 4, 5, 6, 7, 8}, kPacketNs, 30, true},
        {"3 of the first 8", {1, 2, 5}, kPacketNs, 0, false},
        {"4, but the fourth ninth", {1, 2, 3, 9}, kPacketNs, 0, false},
        {"4 at 10 a second", {1, 2, 3, 4}, 100 * kMs, 0, false},
        {"4 at another pace", {1, 2, 3, 4}, kPacketNs, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held held;
        ASSERT_TRUE(held.normal(0, sentNs(0), true, true));
        for (size_t k = 0; k < c.packets.size(); ++k) {
            // Each one arrives `everyNs` after the one before, `lateMs`
            // behind where the reset packet's pace puts its place.
            const int64_t arrivalNs = sentNs(0) + static_cast<int64_t>(k + 1) * c.everyNs;
            const int64_t paceNs = sentNs(c.packets[k]) + c.lateMs * kMs;
            held.normal(c.packets[k], std::max(arrivalNs, paceNs), false, true);
        }
        const auto spread = static_cast<int32_t>(50 * kMs * kRate / 1'000'000'000); // 50 ms
        EXPECT_EQ(held.pool.proven(kRate, spread), c.proven);
    }
}

} // namespace

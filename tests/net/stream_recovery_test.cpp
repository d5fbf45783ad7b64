// A protected stream through the whole receiver (intake, packet recovery,
// decoding contexts) in the orders and spacings a network delivers it, with
// synthetic arrival times: where the packets and recovery packets of a block
// that arrive are enough to repair its loss, the loss is rebuilt and every
// packet of the stream is decoded, with its own content.
//
// The stream: 60 blocks of 8 normal and 3 recovery packets of 2,040 samples
// at their pace, a reset packet every 6 blocks; each block's recovery
// packets are sent right after its last packet. Every third block from the
// second on loses some of its datagrams, never more than its recovery rows
// repair. The playout position follows the stream one decoder delay after
// its packets were sent (or, for a stream sent faster than real time, stays
// at the block being sent, as a busy receiver's worker leaves it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"
#include "support/net/receiver_fakes.h"
#include "support/recovery/protected_stream.h"

namespace {

using nettest::Bytes;
using recovery::test::ProtectedBlock;

constexpr uint16_t kD = 2040;
constexpr int kK = 8;
constexpr int kM = 3;
constexpr int kBlocks = 60;
constexpr int kPackets = kBlocks * kK;
constexpr int kResetEveryBlocks = 6;
constexpr uint32_t kStart = 6'000'000;
constexpr int32_t kPort = 5000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPacketNs = int64_t{kD} * kSecond / 192'000; // 10.625 ms
constexpr int64_t kClockStart = 1000 * kSecond;
constexpr size_t kRecoveryHeaderBytes = 11;

const std::vector<ProtectedBlock>& theStream()
{
    static const std::vector<ProtectedBlock> blocks = [] {
        std::vector<ProtectedBlock> made;
        for (int b = 0; b < kBlocks; ++b)
            made.push_back(recovery::test::makeProtectedBlock(kStart + static_cast<uint32_t>(b * kK) * kD, kD, kK, kM,
                                                              static_cast<uint32_t>(b + 1), 300,
                                                              b % kResetEveryBlocks == 0));
        return made;
    }();
    return blocks;
}

// ---- how the network delivers it ----

enum class Delivery : uint8_t {
    InOrder,
    LastFive60msLate,     // each block's rows 3-7 come 60 ms late, after its recovery packets
    Jitter,               // every datagram 0 to jitterMs late, uniformly: reordered
    FasterThanRealTime,   // 10 us apart, the playout position at the block being sent
    HeldAndDrained,       // held by the network, then all that it held at once, every 300 ms
};

// Recovery packets with the block's own header (start, duration, k, m, row
// size) sent after its 5th packet, before its own recovery packets.
enum class ForgedRowBytes : uint8_t { Random, AnotherBlocks };

struct Case {
    const char* name;
    Delivery delivery;
    int lostNormal;   // per losing block: normal packets lost
    int lostRecovery; // per losing block: recovery packets lost
    int forgedRows = 0;
    ForgedRowBytes forgedBytes = ForgedRowBytes::Random;
    int recoveryRowsSent = kM; // each block b sends only rows b, b + 1, ... (mod m): the others never leave the encoder
    float delaySeconds = 1.0f;
    int lossEvery = 3; // which blocks lose: 1 every one from the second on, 3 every third
    int jitterMs = 150;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

struct Datagram {
    Bytes bytes;
    int64_t arrivalNs;
    int block;
    int normalRow; // -1 for a recovery packet
};

int64_t sentNs(int block, int row) { return kClockStart + (block * kK + row) * kPacketNs; }

Bytes forgedRow(const ProtectedBlock& block, const ProtectedBlock& other, int row, ForgedRowBytes kind,
                std::mt19937& random)
{
    Bytes bytes = nettest::buildRecoveryHeader(3, block.start, kD, static_cast<uint8_t>(row), kK, kM);
    if (kind == ForgedRowBytes::Random) {
        for (uint32_t i = 0; i < block.rowBytes; ++i)
            bytes.push_back(static_cast<uint8_t>(random()));
        return bytes;
    }
    const Bytes& source = other.recovery[static_cast<size_t>(row)];
    bytes.insert(bytes.end(), source.begin() + kRecoveryHeaderBytes, source.end());
    bytes.resize(kRecoveryHeaderBytes + block.rowBytes, 0);
    return bytes;
}

struct Outcome {
    size_t lost = 0, notRebuilt = 0, notDecoded = 0, foreign = 0, twice = 0;
    uint64_t decodes = 0;
    std::string firstMissing;

    bool whole() const { return notRebuilt == 0 && notDecoded == 0 && foreign == 0 && twice == 0; }
    std::string describe() const
    {
        std::ostringstream text;
        text << notRebuilt << " of " << lost << " lost packets not rebuilt, " << notDecoded << " of " << kPackets
             << " stream packets not decoded" << (firstMissing.empty() ? "" : " (first: " + firstMissing + ")")
             << ", " << foreign << " decoded with content not their own, " << twice << " decoded twice; " << decodes
             << " erasure decodes";
        return text.str();
    }
};

class StreamRecovery : public ::testing::TestWithParam<Case> {
protected:
    StreamRecovery()
    {
        platform::installSteadyClock(&clock_);
        status_ = std::make_shared<nettest::SpyStatus>(&config_);
        config_.setStatus(status_);
        ReceiverOptions options;
        options.intake.watchdogThread = false;
        options.ringSlots = 4;
        options.contexts = 64;
        receiver_ = std::make_unique<QuillmuxReceiver>(config_, decoder_, playout_, PacketReporter(log_), options);
        decoder_.pool = &receiver_->context(0);
        receiver_->startIntake();
    }
    ~StreamRecovery() override
    {
        receiver_.reset();
        config_.setStatus(nullptr);
        platform::installSteadyClock(nullptr);
    }

    // The datagrams in arrival order; `lost` gets the normal packets lost.
    std::vector<Datagram> deliver(const Case& c, std::vector<bool>& lost)
    {
        const std::vector<ProtectedBlock>& stream = theStream();
        std::mt19937 random(7);
        std::vector<Datagram> order;
        for (int b = 0; b < kBlocks; ++b) {
            const ProtectedBlock& block = stream[static_cast<size_t>(b)];
            std::vector<int> rows(kK + kM); // 0-7 normal, 8-10 recovery
            for (int r = 0; r < kK + kM; ++r)
                rows[static_cast<size_t>(r)] = r;
            std::set<int> lostRows;
            if (b % c.lossEvery == 1 % c.lossEvery && b > 0) {
                std::shuffle(rows.begin(), rows.begin() + kK, random);
                std::shuffle(rows.begin() + kK, rows.begin() + kK + c.recoveryRowsSent, random);
                lostRows.insert(rows.begin(), rows.begin() + c.lostNormal);
                lostRows.insert(rows.begin() + kK, rows.begin() + kK + c.lostRecovery);
            }
            auto arrival = [&](int64_t sent, int normalRow) {
                switch (c.delivery) {
                case Delivery::InOrder:
                    return sent;
                case Delivery::LastFive60msLate:
                    return normalRow >= 3 ? sent + 60 * kMs : sent;
                case Delivery::Jitter:
                    return sent + static_cast<int64_t>(random() % static_cast<uint32_t>(c.jitterMs * kMs + 1));
                case Delivery::FasterThanRealTime:
                    return kClockStart + static_cast<int64_t>(order.size()) * 10'000;
                case Delivery::HeldAndDrained: {
                    constexpr int64_t kHold = 300 * kMs;
                    return kClockStart + ((sent - kClockStart) / kHold + 1) * kHold;
                }
                }
                return sent;
            };
            for (int row = 0; row < kK; ++row) {
                if (lostRows.count(row) != 0) {
                    lost[static_cast<size_t>(b * kK + row)] = true;
                } else {
                    order.push_back({block.normal[static_cast<size_t>(row)], arrival(sentNs(b, row), row), b, row});
                }
                if (row == 4 && b > 0) {
                    for (int n = 0; n < c.forgedRows; ++n)
                        order.push_back({forgedRow(block, stream[static_cast<size_t>(b - 1)], n, c.forgedBytes, random),
                                         arrival(sentNs(b, row) + (n + 1) * kMs, -1), b, -1});
                }
            }
            for (int j = 0; j < c.recoveryRowsSent; ++j)
                if (lostRows.count(kK + j) == 0)
                    order.push_back({block.recovery[static_cast<size_t>((b + j) % kM)],
                                     arrival(sentNs(b, kK - 1) + (j + 1) * 100'000, -1), b, -1});
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const Datagram& a, const Datagram& b) { return a.arrivalNs < b.arrivalNs; });
        return order;
    }

    // As the receiver's worker: the position follows the stream one decoder
    // delay after its packets were sent, once it plays.
    void followPlayout(int64_t nowNs)
    {
        playout_.buffered = decoder_.count() > 0;
        if (decoder_.count() == 0)
            return;
        const auto delayNs = static_cast<int64_t>(static_cast<double>(config_.qmuxDecoderDelay.load()) * 1e9);
        const int64_t played = nowNs - kClockStart - delayNs;
        if (played < 0)
            return;
        setPosition(kStart + static_cast<uint32_t>(played / kPacketNs) * kD);
    }
    void setPosition(uint64_t position)
    {
        if (Timestamp::isBefore(Timestamp(playout_.current.load()), Timestamp(position)))
            playout_.current = position;
        receiver_->setPlayoutPosition(Timestamp(playout_.current.load()));
    }

    Outcome play(const Case& c)
    {
        config_.qmuxDecoderDelay = c.delaySeconds;
        std::vector<bool> lost(kPackets, false);
        for (const Datagram& d : deliver(c, lost)) {
            clock_.set(d.arrivalNs);
            if (c.delivery == Delivery::FasterThanRealTime)
                playout_.current = theStream()[static_cast<size_t>(d.block)].start; // as the benchmark's worker
            else
                followPlayout(d.arrivalNs);
            receiver_->handlePacket(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), d.arrivalNs, kPort);
        }
        return judge(lost);
    }

    Outcome judge(const std::vector<bool>& lost) const
    {
        Outcome outcome;
        outcome.decodes = receiver_->redundancyDecoder().decodesRun();
        std::vector<int> decodes(kPackets, 0);
        std::vector<bool> rebuilt(kPackets, false);
        for (const nettest::DecodedPacket& d : decoder_.decoded()) {
            const uint64_t offset = d.timestamp - kStart;
            if (d.timestamp < kStart || offset % kD != 0 || offset / kD >= kPackets) {
                ++outcome.foreign;
                continue;
            }
            const auto packet = static_cast<size_t>(offset / kD);
            if (++decodes[packet] > 1)
                ++outcome.twice;
            rebuilt[packet] = rebuilt[packet] || d.recovered;
            // The stream's packet ends with its payload.
            const Bytes& own = theStream()[packet / kK].normal[packet % kK];
            if (d.payload.size() >= own.size()
                || !std::equal(d.payload.begin(), d.payload.end(),
                               own.end() - static_cast<std::ptrdiff_t>(d.payload.size())))
                ++outcome.foreign;
        }
        for (size_t packet = 0; packet < kPackets; ++packet) {
            outcome.lost += lost[packet] ? 1 : 0;
            if (lost[packet] && !rebuilt[packet])
                ++outcome.notRebuilt;
            if (decodes[packet] == 0 && outcome.notDecoded++ == 0)
                outcome.firstMissing = "packet " + std::to_string(packet) + (lost[packet] ? " (lost)" : "");
        }
        return outcome;
    }

    platform::ManualSteadyClock clock_{kClockStart};
    QuillmuxInstanceConfig config_;
    std::shared_ptr<nettest::SpyStatus> status_;
    recovery::test::RecordingReporter log_;
    nettest::RecordingDecoder decoder_;
    nettest::FakePlayout playout_;
    std::unique_ptr<QuillmuxReceiver> receiver_;
};

TEST_P(StreamRecovery, EveryLostPacketIsRebuiltAndEveryPacketDecoded)
{
    const Case& c = GetParam();
    const Outcome outcome = play(c);
    ASSERT_GT(outcome.lost, 0u) << "recovery was not put to work";
    EXPECT_TRUE(outcome.whole()) << c.name << ": " << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    NetworkOrder, StreamRecovery,
    ::testing::Values(
        // Recovery packets that overtake the block's last packets.
        Case{"RecoveryAheadOfTheLastFive_3Lost", Delivery::LastFive60msLate, 3, 0},
        Case{"RecoveryAheadOfTheLastFive_1Lost2RecoveryLost", Delivery::LastFive60msLate, 1, 2},
        Case{"RecoveryAheadOfTheLastFive_2Lost", Delivery::LastFive60msLate, 2, 0},
        Case{"RecoveryAheadOfTheLastFive_1Lost", Delivery::LastFive60msLate, 1, 0},
        // Jitter and reordering within the delay.
        Case{"Jitter150ms_3Lost", Delivery::Jitter, 3, 0},
        Case{"Jitter150ms_2Lost1RecoveryLost", Delivery::Jitter, 2, 1},
        Case{"Jitter150ms_1Lost", Delivery::Jitter, 1, 0},
        // (From the stream's first packet on: those right after its first
        // reset packet may overtake it.)
        Case{"Jitter30ms_3Lost_Delay250ms", Delivery::Jitter, 3, 0, 0, ForgedRowBytes::Random, kM, 0.25f, 3, 30},
        // A stream handed on faster than real time, one loss and one
        // recovery row a block.
        Case{"FasterThanRealTime_1Lost1Row", Delivery::FasterThanRealTime, 1, 0, 0, ForgedRowBytes::Random, 1, 1.0f, 1},
        Case{"FasterThanRealTime_3Lost", Delivery::FasterThanRealTime, 3, 0},
        // A hold drained at once.
        Case{"HeldAndDrained_3Lost", Delivery::HeldAndDrained, 3, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Up to m forged rows (rows 0, 1, 2) under the header of each block from
// the second on, after its 5th packet and before its own recovery packets:
// its own rows rebuild its loss.
INSTANTIATE_TEST_SUITE_P(
    TimedForgedRows, StreamRecovery,
    ::testing::Values(Case{"Random_1", Delivery::InOrder, 1, 0, 1, ForgedRowBytes::Random},
                      Case{"Random_2", Delivery::InOrder, 1, 0, 2, ForgedRowBytes::Random},
                      Case{"Random_3", Delivery::InOrder, 1, 0, 3, ForgedRowBytes::Random},
                      Case{"AnotherBlocks_1", Delivery::InOrder, 1, 0, 1, ForgedRowBytes::AnotherBlocks},
                      Case{"AnotherBlocks_2", Delivery::InOrder, 1, 0, 2, ForgedRowBytes::AnotherBlocks},
                      Case{"AnotherBlocks_3", Delivery::InOrder, 1, 0, 3, ForgedRowBytes::AnotherBlocks}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

// A station's network under attack: a real stream plays in real time through
// a simulated sound card while a second sender floods the same port with
// 10,000 datagrams a second of junk (random bytes, cut-short and forged
// copies of the stream's next packets, oversize datagrams, bogus recovery
// packets for the blocks the stream is about to send). The output must have
// no gap, every RDS bit must arrive, and the log must stay small.
//
// Runs 20 s of wall time: its own ctest entry (label "flood"), run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "support/net/packet_builder.h"
#include "support/net/udp_util.h"
#include "support/platform/sanitized_build.h"
#include "support/platform/temp_dir.h"
#include "support/player/decoding_side.h"
#include "support/player/stream_sender.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using playertest::StreamSender;

constexpr uint32_t kCallback = 1024;
constexpr int kSeconds = 20;
constexpr int kJunkPerSecond = 10'000;
constexpr uint32_t kDuration = 2040;

// A recovery packet header (version, flag, timestamp, duration, row, k, m,
// most significant bit first, every field after the flag one bit into its
// byte) followed by `rowBytes` random bytes.
Bytes bogusRecovery(uint32_t timestamp, uint8_t row, uint8_t k, uint8_t m, size_t rowBytes, std::mt19937& random)
{
    Bytes out(11 + rowBytes, 0);
    size_t bit = 0;
    auto put = [&](uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i, ++bit)
            if ((value >> i) & 1u)
                out[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    };
    put(3, 8);
    put(1, 1);
    put(timestamp, 32);
    put(kDuration, 16);
    put(row, 8);
    put(k, 8);
    put(m, 8);
    for (size_t i = 11; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(random());
    return out;
}

// The junk a hostile sender mixes, one kind after the other.
class JunkSender {
public:
    explicit JunkSender(int port) : port_(port) {}

    // `upcoming`: the stream's next packets, not yet sent.
    void send(const std::deque<Bytes>& upcoming, uint32_t nextTimestamp)
    {
        const Bytes& next = upcoming.front();
        Bytes junk;
        switch (kind_++ % 5) {
        case 0: // random bytes
            junk.resize(1 + random_() % 1400);
            for (uint8_t& b : junk)
                b = static_cast<uint8_t>(random_());
            break;
        case 1: // a cut-short copy of a packet the stream is about to send
            junk.assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(1 + random_() % (next.size() - 1)));
            break;
        case 2: // larger than any datagram of the stream may be
            junk.assign(4097 + random_() % 4000, static_cast<uint8_t>(random_()));
            junk[0] = 3;
            break;
        case 3: { // a packet for a coming timestamp (the stream's very next
                  // one, or one further ahead) with a payload of random bytes
            const uint32_t ahead = random_() % 2 == 0 ? 0 : kDuration * (1 + random_() % 600);
            nettest::HeaderFields fields;
            fields.version = 3;
            fields.pilotOn = true;
            fields.hasGain = true;
            fields.gainCode = 2047;
            fields.timestamp = nextTimestamp + ahead;
            fields.duration = static_cast<uint16_t>(kDuration);
            Bytes payload(next.size() - StreamSender::kHeaderLength);
            for (uint8_t& b : payload)
                b = static_cast<uint8_t>(random_());
            junk = nettest::buildPacket(fields, payload);
            break;
        }
        case 4: { // recovery rows for the blocks the stream sends next
            const uint32_t block = nextTimestamp + kDuration * static_cast<uint32_t>(random_() % 8);
            junk = bogusRecovery(block, static_cast<uint8_t>(random_() % 2), 4, 2, next.size(), random_);
            break;
        }
        }
        sent_ += nettest::sendUdp(port_, junk) ? 1 : 0;
    }

    uint64_t sent() const { return sent_; }

private:
    int port_;
    std::mt19937 random_{2027};
    uint64_t kind_ = 0;
    uint64_t sent_ = 0;
};

uint64_t folderBytes(const std::string& folder)
{
    uint64_t total = 0;
    if (!std::filesystem::exists(folder))
        return 0;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        total += static_cast<uint64_t>(item.file_size());
    return total;
}

TEST(Flood, RealStreamPlaysWithoutGapOrRdsLossWhileJunkFloodsItsPort)
{
#ifdef QUILLMUX_SANITIZED_BUILD
    // A real-time test: sanitizer builds cannot decode and modulate at the
    // stream's pace, so gaps there would say nothing about the junk.
    GTEST_SKIP() << "real-time flood test: not run in sanitizer builds";
#endif
    testing_support::TempDir dir;
    const std::string logFolder = dir.file("log");
    playertest::PlayerInstanceOptions options;
    options.keepFrom = QuillLogger::kInfo;
    options.logFolder = logFolder;
    playertest::DecodingSide c(options);
    std::vector<float> card(kCallback);
    c.player->readSamples(card.data(), 0);

    const int port = nettest::freeUdpPort();
    ASSERT_TRUE(c.listenOn(port));

    StreamSender sender(codec_test::StreamSettings{});
    const uint64_t first = sender.nextTimestamp();
    std::deque<Bytes> upcoming;
    while (upcoming.size() < 4)
        upcoming.push_back(sender.next());
    uint64_t sentSamples = 0;
    JunkSender junk(port);
    const uint64_t logBefore = folderBytes(logFolder);

    // Every step is one sound-card callback, paced by the wall clock; the
    // stream is sent at the pace it plays, a tenth of a second ahead.
    std::vector<double> played;
    uint64_t playedFrom = 0;
    bool streaming = false;
    int gaps = 0;
    uint64_t expectedNext = 0;
    const int steps = static_cast<int>(kSeconds * StreamSender::kRate / kCallback);
    const double junkPerStep = kJunkPerSecond * kCallback / StreamSender::kRate;
    double junkDue = 0.0;
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step < steps; ++step) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(
                                                  1e9 * step * kCallback / StreamSender::kRate)));
        const uint64_t readSamples = uint64_t{kCallback} * static_cast<uint64_t>(step);
        junkDue += junkPerStep;
        const auto junkNow = static_cast<int>(junkDue / 2);
        for (int j = 0; j < junkNow; ++j) // half the junk before the stream's packets
            junk.send(upcoming, static_cast<uint32_t>(first + sentSamples));
        junkDue -= junkNow;
        while (sentSamples < readSamples + 19200) {
            ASSERT_TRUE(nettest::sendUdp(port, upcoming.front()));
            upcoming.pop_front();
            upcoming.push_back(sender.next());
            sentSamples += kDuration;
        }
        const auto junkRest = static_cast<int>(junkDue);
        for (int j = 0; j < junkRest; ++j)
            junk.send(upcoming, static_cast<uint32_t>(first + sentSamples));
        junkDue -= junkRest;

        const int64_t ts = c.player->readSamples(card.data(), kCallback);
        if (!streaming && ts >= static_cast<int64_t>(first)) {
            streaming = true;
            playedFrom = static_cast<uint64_t>(ts);
            expectedNext = playedFrom;
        }
        if (!streaming)
            continue;
        gaps += ts != static_cast<int64_t>(expectedNext) ? 1 : 0;
        played.insert(played.end(), card.begin(), card.end());
        expectedNext += kCallback;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ASSERT_TRUE(streaming);
    EXPECT_EQ(gaps, 0);
    EXPECT_GE(played.size(), static_cast<size_t>((kSeconds - 2) * StreamSender::kRate));
    EXPECT_GE(static_cast<double>(junk.sent()), 0.9 * kJunkPerSecond * kSeconds);

    // Every RDS bit after the fade-in (the first half second) is there. A
    // forged payload of random bytes that happens to decode cannot be told
    // from the real packet on an unprotected stream (about one in 20,000
    // here): its dozen bits may be wrong, no more.
    const auto skip = static_cast<size_t>(StreamSender::kRate / 2);
    ASSERT_GT(played.size(), skip);
    const std::vector<double> tail(played.begin() + static_cast<std::ptrdiff_t>(skip), played.end());
    size_t compared = 0;
    const size_t wrong = playertest::wrongRdsBits(tail, playedFrom + skip, sender, compared);
    EXPECT_GT(static_cast<double>(compared), 1187.5 * (kSeconds - 3));
    EXPECT_LE(wrong, compared / 1000) << "RDS bits decoded wrong: " << wrong << " of " << compared;
    EXPECT_EQ(c.instance.count("Buffer empty: had to jump"), 0u);

    // flushedLines() stopped the logger: everything is on the disk.
    const uint64_t growth = folderBytes(logFolder) - logBefore;
    std::printf("Log growth under %d junk datagrams/s: %llu bytes in %.1f s (%.0f bytes a minute)\n",
                kJunkPerSecond, static_cast<unsigned long long>(growth), seconds, 60.0 * static_cast<double>(growth) / seconds);
    EXPECT_LT(growth, 1'000'000u);
}

} // namespace

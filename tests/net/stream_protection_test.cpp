/*
 * Checks the CRC-8 and AES code against fixed answers, then drives StreamDecryptor with datagrams
 * made by the test support's protectPacket. In the decryptor tests, keys reach the shared
 * instance's config either as the current key or, through setNextStreamKey, as the next one, and
 * run() passes each datagram through the decryptor, where an empty result means it was dropped.
 * The tests then read back what the decryptor changed on that instance: the two keys, the status
 * messages and the log. A next key becomes the current one only after kNextKeyCommitPasses good
 * datagrams, so many tests depend on the exact number and order of datagrams sent before a check.
 */
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "net/aes_ecb.h"
#include "net/crc8.h"
#include "net/stream_protector.h"
#include "support/net/packet_builder.h"
#include "support/net/test_instance.h"

using nettest::Bytes;
using nettest::fromHex;
using Networking::StreamDecryptor;

namespace {

// Each key is 32 hex digits, 16 bytes. B is in upper case on purpose of the comparisons below:
// after a takeover the config must give back the text exactly as it was entered, not a normalised
// form.
constexpr char kKeyA[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kKeyB[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
constexpr char kKeyC[] = "11111111111111111111111111111111";

// ---- CRC-8 and AES -----------------------------------------------------------

TEST(Crc8, TableAndCheckValues)
{
    // The table of polynomial 0x07: entry 1 is the polynomial itself, and entry 3 is entry 1 XOR
    // entry 2 (0x07 ^ 0x0E = 0x09). The loop bound may use sizeof because the elements are single
    // bytes.
    const uint8_t start[] = {0x00, 0x07, 0x0E, 0x09, 0x1C, 0x1B, 0x12, 0x15};
    for (size_t i = 0; i < sizeof start; ++i)
        EXPECT_EQ(Networking::Crc8::kTable[i], start[i]) << i;
    const char* digits = "123456789";
    // 0xF4 is the usual check value for this polynomial with a start value of 0 and no final XOR.
    // The empty input below gives 0x00 for the same reason, and its null pointer must not be read.
    EXPECT_EQ(Networking::Crc8::compute(reinterpret_cast<const uint8_t*>(digits), 9), 0xF4);
    EXPECT_EQ(Networking::Crc8::compute(reinterpret_cast<const uint8_t*>("abc"), 3), 0x5F);
    EXPECT_EQ(Networking::Crc8::compute(nullptr, 0), 0x00);
    // Goes beyond the eight entries spelt out above: each possible one-byte message is compared
    // with the test support's own CRC.
    for (int i = 0; i < 256; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        ASSERT_EQ(Networking::Crc8::compute(&b, 1), nettest::referenceCrc8(&b, 1)) << i;
    }
}

// The encrypting helper is held to the published answer first, because the datagrams of the later
// tests are made with it. The decryptor is then given the same published ciphertext, so a mistake
// shared by helper and decryptor can't cancel out.
TEST(AesEcb, Fips197KnownAnswer)
{
    const nettest::Key key = nettest::keyFromHex(kKeyA);
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes cipher = fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(nettest::toHex(nettest::encryptBlocks(plain, key)), nettest::toHex(cipher));

    Networking::StreamKey k;
    std::memcpy(k, key.data(), 16);
    Networking::AesEcbDecryptor decryptor;
    ASSERT_TRUE(decryptor.setKey(k));
    Bytes twoBlocks = cipher;
    twoBlocks.insert(twoBlocks.end(), cipher.begin(), cipher.end()); // ECB: blocks independent
    // Works in place, and the 2 counts blocks of 16 bytes, not bytes. Two equal cipher blocks must
    // give the same plain block twice; any chaining between blocks would spoil the second.
    decryptor.decryptBlocks(twoBlocks.data(), 2);
    EXPECT_EQ(nettest::toHex(twoBlocks), nettest::toHex(plain) + nettest::toHex(plain));
}

// ---- the decryptor -----------------------------------------------------------

class StreamDecryption : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so keys, messages and log don't carry over
    // from one to the next. Without this flag the decryptor hands datagrams on unchanged.
    void SetUp() override { instance.config().streamProtectionActive = true; }

    // A datagram of `size` bytes protecting a packet of size - 1 bytes: a
    // version-2 header (pilot on), the rest a ramp from `seed`.
    static Bytes protectedDatagram(size_t size, const char* keyText, uint8_t seed = 1)
    {
        // The size must be at least 3, as the first two bytes of the packet are overwritten below.
        // From packet[2] on the ramp stays as it was, so that byte is seed + 2, which the handover
        // test relies on.
        Bytes packet = nettest::rampPayload(size - 1, seed);
        packet[0] = 0x02;
        packet[1] = 0x02;
        return nettest::protectPacket(packet, nettest::keyFromHex(keyText));
    }

    // Runs a datagram through the decryptor; returns the packet or an empty
    // vector when it was dropped.
    Bytes run(StreamDecryptor& decryptor, const Bytes& datagram)
    {
        // The decryptor works in place, so the datagram is copied and the caller's stays intact. A
        // datagram may have at most 4096 bytes here. The packet is read from the start of the
        // slot, and a returned length of 0 gives the empty vector.
        uint8_t slot[4096] = {};
        std::memcpy(slot, datagram.data(), datagram.size());
        const uint32_t length = decryptor.decrypt(slot, static_cast<uint32_t>(datagram.size()));
        return Bytes(slot, slot + length);
    }

    nettest::TestInstance instance;
};

TEST_F(StreamDecryption, KnownProtectedDatagram)
{
    // v1 header, pilot on, timestamp 0x12345, duration 2040, 27 payload bytes.
    Bytes packet = fromHex("01 02 00 01 23 45 07 f8");
    const Bytes payload = nettest::rampPayload(27, 0x10);
    packet.insert(packet.end(), payload.begin(), payload.end());
    // 36 bytes for a packet of 35. The first byte stands outside the cipher blocks, two blocks of
    // 16 follow, and the last 3 bytes are too few for a block and stay in the clear: 28 29 2a, the
    // end of the payload ramp (0x10 + 26 = 0x2a).
    const Bytes datagram = fromHex(
        "01 a1 4c 93 11 a7 a8 b4 88 65 6e 77 cb 16 a0 43 25 a6 a5 e9 1e 0e 5c 0f 66 53 01 46 b8 18 2f 1a c6 28 29 2a");
    // Fixed bytes tie the helper to the wire format; a round trip alone would also succeed if both
    // sides had the same wrong layout.
    EXPECT_EQ(nettest::toHex(nettest::protectPacket(packet, nettest::keyFromHex(kKeyA))), nettest::toHex(datagram));

    Networking::setNextStreamKey(instance.config(), kKeyA);
    StreamDecryptor decryptor(instance.configPtr());
    EXPECT_EQ(nettest::toHex(run(decryptor, datagram)), nettest::toHex(packet));
}

TEST_F(StreamDecryption, RoundTripsOfEverySizeClass)
{
    Networking::setNextStreamKey(instance.config(), kKeyA);
    StreamDecryptor decryptor(instance.configPtr());
    std::mt19937 random(7);
    // Less the one byte outside the blocks, these leave 16, 17, 35, 4095, 9 and 32 bytes: exactly
    // one block, one block and a byte, two and 3, 255 and 15, less than a block, and exactly two.
    // 4096 also fills the slot in run().
    for (size_t size : {size_t{17}, size_t{18}, size_t{36}, size_t{4096}, size_t{10}, size_t{33}}) {
        Bytes packet(size - 1);
        for (uint8_t& b : packet)
            b = static_cast<uint8_t>(random());
        packet[0] = 0x01; // a version-1 header with a duration, the rest random
        packet[1] = 0x02;
        // Byte 7 is the low byte of the duration (07 f8 is 2040 in the datagram above). Setting a
        // bit keeps the random duration from being 0, which would get the packet dropped as not
        // sane.
        packet[7] |= 1;
        const Bytes datagram = nettest::protectPacket(packet, nettest::keyFromHex(kKeyA));
        ASSERT_EQ(datagram.size(), size);
        EXPECT_EQ(nettest::toHex(run(decryptor, datagram)), nettest::toHex(packet)) << size;
    }
    // One byte has no CRC: dropped.
    EXPECT_TRUE(run(decryptor, Bytes{0x01}).empty());
}

// A wrong key passes the CRC of one datagram in 256 and leaves garbage:
// what passes but is no sane packet is dropped like a failed check, with
// the current key and with the next, and never counts towards a new key.
TEST_F(StreamDecryption, PassesThatAreNoSanePacketAreDropped)
{
    auto header = [](uint16_t duration, bool reset, size_t payload) {
        nettest::HeaderFields fields;
        fields.duration = duration;
        fields.reset = reset;
        return nettest::buildPacket(fields, nettest::rampPayload(payload));
    };
    auto cut = [](Bytes packet, size_t size) {
        packet.resize(size);
        return packet;
    };
    // A row is sane when its index is below m and k + m is at most 256. Of the bad ones below, 107
    // + 252 = 359 breaks the second rule, and row 5 with m = 2 the first.
    auto recoveryRow = [](uint8_t row, uint8_t k, uint8_t m) {
        Bytes packet = nettest::buildRecoveryHeader(2, 806'864'100u, 2040, row, k, m);
        const Bytes rest = nettest::rampPayload(40);
        packet.insert(packet.end(), rest.begin(), rest.end());
        return packet;
    };
    const struct {
        const char* name;
        Bytes packet;
    } garbage[] = {
        {"one byte", Bytes{0x5A}},
        {"duration 0", header(0, false, 40)},
        {"header without payload", header(2040, false, 0)},
        {"reset data cut short", cut(header(2040, true, 0), 8 + 20)},
        {"recovery rows beyond 256", recoveryRow(3, 107, 252)},
        {"recovery row index past m", recoveryRow(5, 4, 2)},
    };
    // The same builders with good values must parse, which shows that the entries above fail for
    // their named fault and not because of how they are built.
    ASSERT_TRUE(StreamDecryptor::parsesAsPacket(header(2040, false, 1).data(), 9));
    ASSERT_TRUE(StreamDecryptor::parsesAsPacket(recoveryRow(1, 4, 2).data(), 51));

    instance.config().currentStreamKey.set(kKeyA);
    Networking::setNextStreamKey(instance.config(), kKeyB);
    StreamDecryptor decryptor(instance.configPtr());
    for (const auto& g : garbage) {
        SCOPED_TRACE(g.name);
        EXPECT_FALSE(StreamDecryptor::parsesAsPacket(g.packet.data(), static_cast<uint32_t>(g.packet.size())));
        // Made with the right key, so the CRC passes and only the check of the packet's shape can
        // drop it. The loop below sends as many as a takeover needs; if they counted, B would be
        // current after the first entry.
        EXPECT_TRUE(run(decryptor, nettest::protectPacket(g.packet, nettest::keyFromHex(kKeyA))).empty());
        // With the next key: never a pass, however many come.
        for (int i = 0; i < Networking::kNextKeyCommitPasses; ++i)
            EXPECT_TRUE(run(decryptor, nettest::protectPacket(g.packet, nettest::keyFromHex(kKeyB))).empty());
    }
    EXPECT_EQ(instance.config().currentStreamKey.get(), kKeyA);
    EXPECT_EQ(instance.config().nextStreamKey.get(), kKeyB);
    EXPECT_EQ(run(decryptor, protectedDatagram(40, kKeyA)).size(), 39u);
}

TEST_F(StreamDecryption, ProtectionOffPassesDatagramsUnchanged)
{
    instance.config().streamProtectionActive = false;
    StreamDecryptor decryptor(instance.configPtr());
    const Bytes datagram = nettest::rampPayload(100, 3);
    EXPECT_EQ(run(decryptor, datagram), datagram);
}

TEST_F(StreamDecryption, NoKeyDropsEveryDatagramWithOneKeyedMessage)
{
    StreamDecryptor decryptor(instance.configPtr());
    const Bytes plain = nettest::buildPacket(nettest::HeaderFields{}, nettest::rampPayload(40));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(run(decryptor, plain).empty()) << "fail closed";
    EXPECT_EQ(instance.statusCount("no valid stream key is set"), 1u);
    const StatusMessage keyed = instance.statusWithKey(Networking::kKeyStreamProtection);
    EXPECT_EQ(keyed.type, kStatusError);

    // A key set while datagrams arrive takes effect at the next one, and the
    // message is replaced in place.
    Networking::setNextStreamKey(instance.config(), kKeyA);
    EXPECT_EQ(run(decryptor, protectedDatagram(50, kKeyA)).size(), 49u);
    // The status list holds the message now in force, while the log keeps what was reported: the
    // error is gone from the one and still counted once in the other.
    EXPECT_EQ(instance.statusCount("no valid stream key is set"), 0u);
    EXPECT_EQ(instance.statusWithKey(Networking::kKeyStreamProtection).type, kStatusInfo);
    EXPECT_EQ(instance.flushedLog().count("no valid stream key is set"), 1u);
}

TEST_F(StreamDecryption, MalformedKeyFailsClosedAndIsReportedOnce)
{
    Networking::setNextStreamKey(instance.config(), "000102030405060708090a0b0c0d0e0"); // 31 digits
    StreamDecryptor decryptor(instance.configPtr());
    const Bytes plain = nettest::buildPacket(nettest::HeaderFields{}, nettest::rampPayload(40));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(run(decryptor, plain).empty());
    EXPECT_EQ(instance.statusCount("Failed to decode stream protection key, incorrect length"), 1u);
    EXPECT_EQ(instance.statusCount("no valid stream key is set"), 1u);
    const auto& log = instance.flushedLog();
    EXPECT_EQ(log.count("Failed to decode stream protection key, incorrect length"), 1u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("0a0b0c0d0e0"), std::string::npos) << "key text in the log: " << line.text;
}

TEST_F(StreamDecryption, StartUpKeyIsTakenOverAfterSeveralPasses)
{
    // At start-up the saved key arrives as the next key; the current key is
    // random and fails.
    Networking::setNextStreamKey(instance.config(), kKeyA);
    StreamDecryptor decryptor(instance.configPtr());
    for (int i = 0; i < Networking::kNextKeyCommitPasses; ++i) {
        // Read before each datagram, so even after all passes but the last the takeover must not
        // have happened. The datagrams are nevertheless delivered from the first one on, and the
        // stream loses nothing while the key is on trial.
        EXPECT_EQ(instance.config().currentStreamKey.get(), "") << i;
        EXPECT_EQ(run(decryptor, protectedDatagram(40, kKeyA, static_cast<uint8_t>(i))).size(), 39u);
    }
    EXPECT_EQ(instance.config().currentStreamKey.get(), kKeyA);
    EXPECT_EQ(instance.config().nextStreamKey.get(), "");
    EXPECT_EQ(run(decryptor, protectedDatagram(40, kKeyA)).size(), 39u);
}

TEST_F(StreamDecryption, SenderHandsOverToTheNextKeySetWhileRunning)
{
    instance.config().currentStreamKey.set(kKeyA);
    StreamDecryptor decryptor(instance.configPtr());
    EXPECT_EQ(run(decryptor, protectedDatagram(60, kKeyA)).size(), 59u);

    Networking::setNextStreamKey(instance.config(), kKeyB); // while the stream runs
    EXPECT_EQ(run(decryptor, protectedDatagram(60, kKeyA)).size(), 59u) << "old key still works";
    for (int i = 0; i < Networking::kNextKeyCommitPasses; ++i) {
        const Bytes packet = run(decryptor, protectedDatagram(60, kKeyB, static_cast<uint8_t>(10 + i)));
        ASSERT_EQ(packet.size(), 59u) << i;
        // Seed 10 + i plus 2 for the position. A length check alone would not notice a packet
        // decrypted to the wrong bytes.
        EXPECT_EQ(packet[2], static_cast<uint8_t>(12 + i)); // the ramp, decrypted
    }
    EXPECT_EQ(instance.config().currentStreamKey.get(), kKeyB);
    EXPECT_EQ(instance.config().nextStreamKey.get(), "");
    EXPECT_EQ(instance.flushedLog().count("the sender's new key is now in use"), 1u);
    EXPECT_EQ(run(decryptor, protectedDatagram(60, kKeyB)).size(), 59u);
    EXPECT_TRUE(run(decryptor, protectedDatagram(60, kKeyA)).empty()) << "old key retired";
}

TEST_F(StreamDecryption, StrayDatagramsPassingWithTheNextKeyDoNotRetireTheCurrentKey)
{
    instance.config().currentStreamKey.set(kKeyA);
    Networking::setNextStreamKey(instance.config(), kKeyB);
    StreamDecryptor decryptor(instance.configPtr());
    // B's passes must not add up to a takeover while datagrams made with A still pass between
    // them. Both kinds are delivered all the same.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(run(decryptor, protectedDatagram(30, kKeyA)).size(), 29u);
        // A datagram that happens to pass with the next key (here: truly
        // made with it) between the stream's own datagrams.
        EXPECT_EQ(run(decryptor, protectedDatagram(30, kKeyB)).size(), 29u);
    }
    EXPECT_EQ(instance.config().currentStreamKey.get(), kKeyA);
    EXPECT_EQ(instance.config().nextStreamKey.get(), kKeyB);
    EXPECT_EQ(run(decryptor, protectedDatagram(30, kKeyA)).size(), 29u);
}

TEST_F(StreamDecryption, DatagramFailingBothKeysIsDroppedAndChangesNoKey)
{
    instance.config().currentStreamKey.set(kKeyA);
    Networking::setNextStreamKey(instance.config(), kKeyB);
    StreamDecryptor decryptor(instance.configPtr());
    int passed = 0;
    for (uint8_t seed = 0; seed < 20; ++seed)
        passed += run(decryptor, protectedDatagram(45, kKeyC, seed)).empty() ? 0 : 1;
    // 20 datagrams tried with two keys give about 40 / 256, or 0.16, chance passes. Keys and seeds
    // are fixed, so the number is the same in each run.
    EXPECT_LE(passed, 2) << "a wrong key passes the CRC about once in 256";
    EXPECT_EQ(instance.config().currentStreamKey.get(), kKeyA);
    EXPECT_EQ(instance.config().nextStreamKey.get(), kKeyB);
}

TEST_F(StreamDecryption, NextKeyReplacedBeforeCommitIsNotThrownAway)
{
    // The settings thread sets key C between the decryptor loading B and
    // committing it: the commit must not wipe C.
    instance.config().currentStreamKey.set(kKeyA);
    Networking::setNextStreamKey(instance.config(), kKeyB);
    StreamDecryptor decryptor(instance.configPtr());
    EXPECT_EQ(run(decryptor, protectedDatagram(30, kKeyB)).size(), 29u); // B loaded, one pass
    // Leaves the decryptor working with B while the config already holds C, which plays the race
    // between the threads in a single one.
    instance.config().nextStreamKey.set(kKeyC); // written without the reload signal
    // Starts at 1 because the datagram above was the first pass; the last one here reaches the
    // number at which B would be committed.
    for (int i = 1; i < Networking::kNextKeyCommitPasses; ++i)
        EXPECT_EQ(run(decryptor, protectedDatagram(30, kKeyB)).size(), 29u);
    EXPECT_EQ(instance.config().nextStreamKey.get(), kKeyC);
    EXPECT_EQ(instance.config().currentStreamKey.get(), kKeyA);
}

// A wrong key entered while the sender uses another: the chance CRC passes
// (1 in 256) never make it current, and one keyed message names the problem
// until the right key is set.
TEST_F(StreamDecryption, WrongKeyIsNamedAndNeverTakenOver)
{
    Networking::setNextStreamKey(instance.config(), kKeyC);
    StreamDecryptor decryptor(instance.configPtr());
    // About 4000 / 256, or 15, chance CRC passes are to be expected, so the results of run() are
    // not checked one by one. Sizes repeat after 200 and seeds after 256, so a pair would return
    // only after 6400: no datagram is sent twice.
    for (int i = 0; i < 4000; ++i)
        run(decryptor, protectedDatagram(40 + static_cast<size_t>(i % 200), kKeyB, static_cast<uint8_t>(i)));
    EXPECT_EQ(instance.config().currentStreamKey.get(), "");
    EXPECT_EQ(instance.config().nextStreamKey.get(), kKeyC);
    EXPECT_EQ(instance.statusCount("most datagrams fail the stream key check: wrong key?"), 1u);
    EXPECT_EQ(instance.statusWithKey(Networking::kKeyStreamProtection).type, kStatusError);

    Networking::setNextStreamKey(instance.config(), kKeyB);
    // By the end of this run two things must have happened: B has been taken over, and the error
    // has given way to the info message.
    for (uint32_t i = 0; i < Networking::kKeyCheckWindow; ++i)
        ASSERT_EQ(run(decryptor, protectedDatagram(40, kKeyB, static_cast<uint8_t>(i))).size(), 39u) << i;
    EXPECT_EQ(instance.config().currentStreamKey.get(), kKeyB);
    EXPECT_EQ(instance.statusCount("wrong key?"), 0u);
    EXPECT_EQ(instance.statusWithKey(Networking::kKeyStreamProtection).type, kStatusInfo);
    const auto& log = instance.flushedLog();
    EXPECT_EQ(log.count("wrong key?"), 1u);
    // The sender never changed its key: the one entered now matches.
    EXPECT_EQ(log.count("the sender's new key is now in use"), 0u);
    // Unlike in the handover test, no current key had worked before, so the takeover is logged as
    // a match and not as a change made by the sender.
    EXPECT_EQ(log.count("the stream key matches again"), 1u);
}

} // namespace

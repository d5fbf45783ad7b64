/*
 * Assembles stream datagrams as byte vectors, field by field. Header builders push bit fields
 * through a BitWriter, and buildPacket joins a header, optional reset data and the payload.
 * protectPacket then takes such a finished packet, inserts a checksum after its first byte and
 * encrypts whole blocks. Recovery headers have a fixed bit layout, so the withRecovery functions
 * can patch a copy at known bit offsets. The functions share no state; hex and ramp helpers supply
 * keys and test bytes.
 */
#include "support/net/packet_builder.h"

#include <cstdio>
#include <stdexcept>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

namespace nettest {

void BitWriter::write(uint32_t value, int bits)
{
    // Bits of value above the requested width are dropped. A new byte starts as zero whenever the
    // count reaches a multiple of 8, so only one bits need storing. With 8 bits already written,
    // write(1, 1) appends a byte and sets it to 0x80.
    for (int i = bits - 1; i >= 0; --i) {
        if (bitCount_ % 8 == 0)
            bytes_.push_back(0);
        if (((value >> i) & 1u) != 0)
            bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> (bitCount_ % 8)));
        ++bitCount_;
    }
}

Bytes buildHeader(const HeaderFields& f)
{
    BitWriter w;
    w.write(f.version, 8);
    w.write(f.recovery, 1);
    w.write(f.reset, 1);
    w.write(f.twoHalves, 1);
    w.write(f.noQuad, 1);
    w.write(f.paddingSize, 2);
    w.write(f.pilotOn, 1);
    // The 15 bits so far are common to all versions. Version 0 ignores the extras and gain fields.
    if (f.version == 0) {
        // Byte 1 bit 0 is the timestamp's most significant bit.
        w.write(f.timestamp, 32);
        w.write(f.duration, 16);
        // Fills 15 + 32 + 16 = 63 bits up to 8 whole bytes.
        w.write(0, 1);
        return w.bytes();
    }
    w.write(f.hasExtras, 1);
    if (f.hasExtras) {
        w.write(f.extra17, 17);
        w.write(f.extra20, 20);
    }
    // The gain flag makes the header end off a byte boundary: without extras or gain, version 3
    // has 65 bits, so 9 bytes with seven zero bits at the end.
    if (f.version == 3) {
        w.write(f.hasGain, 1);
        if (f.hasGain)
            w.write(f.gainCode, 11);
    }
    w.write(f.timestamp, 32);
    w.write(f.duration, 16);
    return w.bytes();
}

namespace {

std::array<uint8_t, 41> flaggedBlock(const ResetFields& fields)
{
    std::array<uint8_t, 41> block = fields.block;
    // The three flags come from the options alone, whatever the caller's block holds there; the
    // other bits stay. 0xFF with only stepFloor set becomes 0x8F, then 0xAF.
    block[4] = static_cast<uint8_t>(block[4] & ~0x70);
    if (fields.compact)
        block[4] |= 0x40;
    if (fields.stepFloor)
        block[4] |= 0x20;
    if (fields.attached)
        block[4] |= 0x10;
    return block;
}

} // namespace

std::array<uint8_t, 41> expectedResetBlock(const ResetFields& fields, uint8_t version)
{
    std::array<uint8_t, 41> block = flaggedBlock(fields);
    // Other versions send the block whole, so there compact only sets its flag.
    if (version == 3 && fields.compact) {
        for (int i = 17; i <= 20; ++i)
            block[i] = 0;
        for (int i = 35; i <= 38; ++i)
            block[i] = 0;
    }
    return block;
}

Bytes buildResetData(const ResetFields& fields, uint8_t version)
{
    const std::array<uint8_t, 41> block = flaggedBlock(fields);
    // The whole block, then the compact form's gaps cut out (the later one
    // first). Built this way, not by inserts into an empty vector, which
    // GCC's flow analysis takes for writes past its end.
    Bytes out(block.begin(), block.end());
    if (version == 3 && fields.compact) {
        // Cutting 17-20 first would move byte 35 to index 31. The two cuts leave 41 - 4 - 4 = 33
        // bytes.
        out.erase(out.begin() + 35, out.begin() + 39);
        out.erase(out.begin() + 17, out.begin() + 21);
    }
    if (fields.stepFloor) {
        out.push_back(fields.stepFloor->code);
        // High byte first, unlike the attached length below.
        out.push_back(static_cast<uint8_t>(fields.stepFloor->rateOption >> 8));
        out.push_back(static_cast<uint8_t>(fields.stepFloor->rateOption));
    }
    // Attached data that is present but empty still sets its flag and sends two zero length bytes.
    if (fields.attached) {
        const size_t n = fields.attached->size();
        out.push_back(static_cast<uint8_t>(n));      // little-endian length
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), fields.attached->begin(), fields.attached->end());
    }
    return out;
}

Bytes buildPacket(const HeaderFields& fields, const Bytes& payload, const ResetFields& reset)
{
    Bytes out = buildHeader(fields);
    if (fields.reset) {
        // The header's version also picks the block form, so the two agree.
        const Bytes resetData = buildResetData(reset, fields.version);
        out.insert(out.end(), resetData.begin(), resetData.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes buildRecoveryHeader(uint8_t version, uint32_t timestamp, uint16_t duration, uint8_t row, uint8_t k,
                          uint8_t m)
{
    BitWriter w;
    w.write(version, 8);
    w.write(1, 1); // recovery flag
    w.write(timestamp, 32);
    w.write(duration, 16);
    w.write(row, 8);
    w.write(k, 8);
    w.write(m, 8);
    // Rounds 81 bits up to 88. The fields start at bits 9, 41, 57, 65 and 73, which the patching
    // functions below rely on.
    w.write(0, 7);
    return w.bytes();
}

namespace {

// Overwrites `width` bits of the header from bit `first` on (bit 0 the most
// significant of byte 0).
void writeHeaderBits(Bytes& recovery, int first, int width, uint32_t value)
{
    // Clears bits as well as setting them, since the old value is still there. Indexes are
    // unchecked, so the buffer must reach the last bit written. Bit 9 is mask 0x40 of byte 1.
    for (int i = 0; i < width; ++i) {
        const int bit = first + i;
        const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        uint8_t& byte = recovery[static_cast<size_t>(bit / 8)];
        byte = ((value >> (width - 1 - i)) & 1) != 0 ? static_cast<uint8_t>(byte | mask)
                                                     : static_cast<uint8_t>(byte & ~mask);
    }
}

} // namespace

Bytes withRecoveryStart(Bytes recovery, uint32_t timestamp)
{
    writeHeaderBits(recovery, 9, 32, timestamp);
    return recovery;
}

Bytes withRecoveryDuration(Bytes recovery, uint16_t duration)
{
    writeHeaderBits(recovery, 41, 16, duration);
    return recovery;
}

Bytes withRecoveryCounts(Bytes recovery, uint8_t k, uint8_t m)
{
    writeHeaderBits(recovery, 65, 8, k);
    writeHeaderBits(recovery, 73, 8, m);
    return recovery;
}

uint8_t referenceCrc8(const uint8_t* data, size_t length)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1) != 0;
            const bool top = (crc & 0x80) != 0;
            crc = static_cast<uint8_t>(crc << 1);
            // Comparing the input bit with the outgoing top bit spares eight trailing zero bits.
            // The single byte 0x01 gives 0x07; no bytes give 0.
            if (in != top)
                crc ^= 0x07;
        }
    }
    return crc;
}

Bytes encryptBlocks(const Bytes& plain, const Key& key)
{
    // Nothing is padded, so the output is as long as the input.
    if (plain.size() % 16 != 0)
        throw std::invalid_argument("encryptBlocks needs whole blocks");
    Bytes out(plain.size());
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption encryption(key.data(), key.size());
    if (!plain.empty())
        encryption.ProcessData(out.data(), plain.data(), plain.size());
    return out;
}

Bytes protectPacket(const Bytes& packet, const Key& key)
{
    if (packet.empty())
        return {};
    const size_t length = packet.size();
    Bytes out;
    out.push_back(packet[0]);
    // Taken over the plain bytes, before encryption. A one-byte packet gets the checksum of
    // nothing, 0.
    out.push_back(referenceCrc8(packet.data() + 1, length - 1));
    out.insert(out.end(), packet.begin() + 1, packet.end());
    // From byte 1 on, the output holds the checksum and length - 1 packet bytes, again length in
    // all. A 40-byte packet becomes 41 bytes: 1-32 are encrypted, 33-40 stay clear. Below 16 bytes
    // nothing is encrypted.
    const size_t blocks = length / 16;
    if (blocks > 0) {
        const Bytes plain(out.begin() + 1, out.begin() + 1 + static_cast<long>(blocks * 16));
        const Bytes cipher = encryptBlocks(plain, key);
        std::copy(cipher.begin(), cipher.end(), out.begin() + 1);
    }
    return out;
}

Bytes fromHex(std::string_view hex)
{
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Holds the first digit of a pair, or -1 when none is waiting. Skipped characters leave it
    // alone, so a pair may be split by a space.
    int high = -1;
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0)
            continue; // spaces between bytes
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string toHex(const Bytes& bytes)
{
    std::string out;
    // Two digits and the terminating zero.
    char buffer[3];
    for (uint8_t b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        out += buffer;
    }
    return out;
}

Key keyFromHex(std::string_view hex)
{
    const Bytes bytes = fromHex(hex);
    if (bytes.size() != 16)
        throw std::invalid_argument("a key has 16 bytes");
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

Bytes rampPayload(size_t length, uint8_t first)
{
    Bytes out(length);
    // Wraps after 255: from 250, ten bytes run 250 to 255, then 0 to 3.
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

} // namespace nettest

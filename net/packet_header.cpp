/*
 * Turns the untrusted bytes of a datagram into a Header, and the bytes after it into ResetData.
 * Both decoders check the remaining size before each read and report a short buffer through their
 * result. decodeHeader walks the bit fields in wire order with one BitReader, since each optional
 * field shifts those behind it; decodeResetData keeps a byte offset instead.
 */
#include "net/packet_header.h"

#include <cstring>

#include "stream/bit_reader.h"

namespace TRP {

namespace {

// Block byte 4 flags.
constexpr uint8_t kCompactFormFlag = 0x40; // version 3: block sent as 33 bytes
constexpr uint8_t kStepFloorFlag = 0x20;
constexpr uint8_t kAttachedDataFlag = 0x10;

} // namespace

float extraValue20FromRaw(uint32_t raw)
{
    // The divisor is 2^20 - 1, so the largest 20-bit raw value gives 65536.
    return static_cast<float>(raw) / 1048575.0f * 65536.0f;
}

float gainFromCode(uint32_t code)
{
    // Squaring spends more codes on small gains: 1024 gives about 0.25, 2047 gives exactly 1.
    const float g = static_cast<float>(code) / 2047.0f;
    return g * g;
}

HeaderStatus decodeHeader(const uint8_t* data, uint32_t size, Header& header)
{
    // Cleared first, so every early return leaves 0 even in a reused Header.
    header.headerLength = 0;
    if (size < kMinHeaderSize)
        return HeaderStatus::TooSmall;
    if (size > kMaxDatagramSize)
        return HeaderStatus::Oversized;

    header.version = data[0];
    if (header.version > kNewestVersion)
        return HeaderStatus::NewerVersion;

    const uint8_t flags = data[1];
    header.recovery = (flags & 0x80) != 0;
    header.reset = (flags & 0x40) != 0;
    header.twoHalves = (flags & 0x20) != 0;
    header.noQuad = (flags & 0x10) != 0;
    header.paddingSize = static_cast<uint8_t>((flags >> 2) & 0x03);
    header.pilotOn = (flags & 0x02) != 0;

    BitReader reader(data, size, 1, 7); // version 0: timestamp starts at byte 1 bit 0
    if (header.version != 0) {
        header.hasExtras = (flags & 0x01) != 0;
        reader = BitReader(data, size, 2, 0);
    }

    uint32_t value = 0;
    // The version is tested too, because version 0 never writes hasExtras and a reused Header may
    // still hold it set.
    if (header.version != 0 && header.hasExtras) {
        uint32_t raw20 = 0;
        if (!reader.read(17, value) || !reader.read(20, raw20))
            return HeaderStatus::TooSmall;
        header.extraValue17 = value;
        header.extraValue20 = extraValue20FromRaw(raw20);
    }

    header.gain = 1.0f;
    if (header.version == 3) {
        uint32_t hasGain = 0;
        if (!reader.read(1, hasGain))
            return HeaderStatus::TooSmall;
        if (hasGain != 0) {
            if (!reader.read(11, value))
                return HeaderStatus::TooSmall;
            header.gain = gainFromCode(value);
        }
    }

    uint32_t timestamp = 0;
    uint32_t duration = 0;
    // The 8-byte minimum does not cover the optional fields: with extras, versions 1 and 2 need 16
    // + 37 + 48 = 101 bits, so 13 bytes.
    if (!reader.read(32, timestamp) || !reader.read(16, duration))
        return HeaderStatus::TooSmall;
    header.timestamp = timestamp;
    header.duration = duration;
    header.headerLength = static_cast<int32_t>(reader.bytesUsed());
    return HeaderStatus::Ok;
}

int32_t expandStepFloorCode(uint8_t code)
{
    // Codes up to 32 stay as they are; above that the steps widen. Code 100 goes 168, 272, 416,
    // 576, 640 and stops, as 640 is below 1024.
    int32_t v = code;
    for (int32_t k = 32; k <= 8192; k *= 2) {
        if (v > k)
            v = 2 * v - k;
    }
    return v;
}

bool decodeResetData(const uint8_t* data, uint32_t size, uint8_t version, ResetData& out)
{
    out = ResetData{};
    // Byte 4 lies in the part sent unchanged in both forms, so the form is
    // known before the rest is read.
    if (size < 5)
        return false;
    const uint8_t flags = data[4];
    uint32_t r = 0;
    if (version == 3 && (flags & kCompactFormFlag) != 0) {
        if (size < kCompactResetBlockSize)
            return false;
        // The gaps, block bytes 17-20 and 35-38, are not sent and stay zero from the reset above.
        std::memcpy(out.block, data, 17);           // block 0-16
        std::memcpy(out.block + 21, data + 17, 14); // block 21-34
        std::memcpy(out.block + 39, data + 31, 2);  // block 39-40
        r = kCompactResetBlockSize;
    } else {
        if (size < kResetBlockSize)
            return false;
        std::memcpy(out.block, data, kResetBlockSize);
        r = kResetBlockSize;
    }

    out.rateExtension = (flags & kStepFloorFlag) != 0;
    if (out.rateExtension) {
        if (size - r < kStepFloorOptionSize)
            return false;
        out.floorFactor = expandStepFloorCode(data[r]);
        out.budgetBitrate = (uint32_t{data[r + 1]} << 8) | data[r + 2];
        r += kStepFloorOptionSize;
    }

    if ((flags & kAttachedDataFlag) != 0) {
        if (size - r < 2)
            return false;
        // Low byte first, unlike the bitrate above.
        const uint32_t n = uint32_t{data[r]} | (uint32_t{data[r + 1]} << 8);
        // Subtracting from size, already known to be at least r + 2, cannot wrap. The attached
        // data is only skipped, counted in bytesRead.
        if (size - r - 2 < n)
            return false;
        r += 2 + n;
    }

    out.bytesRead = static_cast<int32_t>(r);
    return true;
}

bool readPacketStamp(const uint8_t* data, uint32_t size, uint64_t& timestamp, uint64_t& duration)
{
    Header header;
    // On failure the caller's timestamp and duration stay untouched.
    if (decodeHeader(data, size, header) != HeaderStatus::Ok)
        return false;
    timestamp = header.timestamp;
    duration = header.duration;
    return true;
}

} // namespace TRP

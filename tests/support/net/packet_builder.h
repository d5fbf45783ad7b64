#pragma once
// Test-side builder of stream datagrams, written from the wire format alone
// (independent of the parser it tests): normal packet headers of every
// version with extras and gain, reset data (full and compact block,
// step-floor option, attached data), recovery headers, and protected
// datagrams (CRC-8 and AES-128-ECB under a chosen key).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nettest {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

// Appends bit fields most significant bit first.
class BitWriter {
public:
    void write(uint32_t value, int bits);
    // Pads the last byte with zero bits.
    Bytes bytes() const { return bytes_; }
    size_t bitCount() const { return bitCount_; }

private:
    Bytes bytes_;
    size_t bitCount_ = 0;
};

struct HeaderFields {
    uint8_t version = 1;
    bool recovery = false;
    bool reset = false;
    bool twoHalves = false;
    bool noQuad = false;
    uint8_t paddingSize = 0;
    bool pilotOn = false;
    bool hasExtras = false;  // versions 1-3
    uint32_t extra17 = 0;    // 17 bits
    uint32_t extra20 = 0;    // 20 bits, raw
    bool hasGain = false;    // version 3
    uint32_t gainCode = 0;   // 11 bits
    uint32_t timestamp = 0;
    uint16_t duration = 2040;
};

Bytes buildHeader(const HeaderFields& fields);

struct StepFloorOption {
    uint8_t code = 0;
    uint16_t rateOption = 0;
};

struct ResetFields {
    std::array<uint8_t, 41> block{}; // the full block; bits 6, 5, 4 of byte 4 are set from below
    bool compact = false;            // bit 6 of block byte 4 (extended stream type; compact form in v3)
    std::optional<StepFloorOption> stepFloor;
    std::optional<Bytes> attached;
};

// The reset data as sent after the header: in version 3 with `compact` the
// block goes out as 33 bytes (block bytes 17-20 and 35-38 left out).
Bytes buildResetData(const ResetFields& fields, uint8_t version);

// The block as the receiver must rebuild it (flags set, and in the compact
// form the left-out bytes zero).
std::array<uint8_t, 41> expectedResetBlock(const ResetFields& fields, uint8_t version);

// Header, reset data (when fields.reset), payload.
Bytes buildPacket(const HeaderFields& fields, const Bytes& payload, const ResetFields& reset = {});

// The 11-byte header of a recovery packet.
Bytes buildRecoveryHeader(uint8_t version, uint32_t timestamp, uint16_t duration, uint8_t row, uint8_t k,
                          uint8_t m);

// Copies of a recovery packet with one header field changed, everything
// else as in `recovery`: the block start (bits 9-40, most significant
// first), the duration (bits 41-56), k and m (bits 65-72 and 73-80).
Bytes withRecoveryStart(Bytes recovery, uint32_t timestamp);
Bytes withRecoveryDuration(Bytes recovery, uint16_t duration);
Bytes withRecoveryCounts(Bytes recovery, uint8_t k, uint8_t m);

// CRC-8/SMBUS computed bit by bit (no table).
uint8_t referenceCrc8(const uint8_t* data, size_t length);

// Protects a packet P of L bytes: P[0], CRC-8 of P[1..L-1], P[1..L-1], then
// AES-128-ECB over floor(L / 16) blocks from byte 1; the tail stays clear.
Bytes protectPacket(const Bytes& packet, const Key& key);

// AES-128-ECB encryption of whole blocks (for known-answer tests).
Bytes encryptBlocks(const Bytes& plain, const Key& key);

Bytes fromHex(std::string_view hex);
std::string toHex(const Bytes& bytes);
Key keyFromHex(std::string_view hex);

// Counting payload bytes first, first+1, ...
Bytes rampPayload(size_t length, uint8_t first = 0);

} // namespace nettest

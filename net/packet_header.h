#pragma once
// The header of a normal stream packet (versions 0 to 3), the reset data
// that follows it in reset packets, and their decoders.
//
// Byte 0 is the version. Byte 1 holds the flags (recovery, reset, twoHalves,
// noQuad, 2-bit padding count, pilotOn, hasExtras). Then, MSB first: the two
// extra values (17 and 20 bits) when hasExtras is set (versions 1-3), in
// version 3 a hasGain bit and an 11-bit gain code, then the 32-bit timestamp
// and the 16-bit duration. In version 0, bit 0 of byte 1 is the first bit of
// the timestamp. Headers are 8 to 15 bytes long.
#include <cstdint>

#include "stream/packet_record.h" // kMaxDatagramSize, kResetBlockSize

namespace TRP {

inline constexpr uint32_t kMinHeaderSize = 8;
inline constexpr uint8_t kNewestVersion = 3;

inline constexpr uint32_t kCompactResetBlockSize = 33;
inline constexpr uint32_t kStepFloorOptionSize = 3;

struct Header {
    uint8_t version = 0;
    bool recovery = false;
    bool reset = false;
    bool twoHalves = false;
    bool noQuad = false;
    uint8_t paddingSize = 0;
    bool pilotOn = false;
    bool hasExtras = false;
    float extraValue20 = 0.0f;
    uint32_t extraValue17 = 0;
    float gain = 1.0f;
    uint64_t timestamp = 0;
    uint64_t duration = 0;
    int32_t headerLength = 0; // 0 after a failed parse
};

enum class HeaderStatus {
    Ok,
    TooSmall,     // shorter than 8 bytes, or shorter than its own header
    NewerVersion, // version byte above 3
    Oversized,    // longer than a datagram slot
};

// Decodes the header without reporting. Writes every field it reads and
// leaves the others as given (callers pass a default Header: all zero,
// gain 1.0). headerLength is 0 unless the result is Ok.
HeaderStatus decodeHeader(const uint8_t* data, uint32_t size, Header& header);

// The timestamp and duration a packet's header gives; false when its bytes
// do not parse as a normal packet (what packet recovery checks a rebuilt
// packet by).
bool readPacketStamp(const uint8_t* data, uint32_t size, uint64_t& timestamp, uint64_t& duration);

// Scaled values of the raw fields.
float extraValue20FromRaw(uint32_t raw);
float gainFromCode(uint32_t code);

// Reset data of a reset packet, read from the bytes after the header.
struct ResetData {
    uint8_t block[kResetBlockSize] = {}; // always the full 41-byte form
    int32_t bytesRead = 0;               // the packet record's payloadOffset
    bool rateExtension = false;
    int32_t floorFactor = 1;
    uint32_t budgetBitrate = 0;
};

// Reads block, step-floor option and attached data from `data` (the bytes
// after the header, `size` of them). False when any part runs past the end.
bool decodeResetData(const uint8_t* data, uint32_t size, uint8_t version, ResetData& out);

// Expands the 8-bit step-floor code: for k = 32, 64, ..., 8192, v > k gives
// v = 2v - k.
int32_t expandStepFloorCode(uint8_t code);

} // namespace TRP

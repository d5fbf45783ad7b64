#pragma once
// One accepted stream packet as the decoder sees it. The intake fills one on
// its own stack per packet; the receiver copies it only when it must queue it.
// Shared by reception (which fills it), packet recovery (which rebuilds it)
// and the codec (which decodes it).
#include <cstdint>

#include "stream/timestamp.h"

namespace TRP {
// A datagram slot holds at most this many bytes; nothing longer is a packet.
inline constexpr uint32_t kMaxDatagramSize = 4096;
// The reset block of a reset packet, always in its full form.
inline constexpr uint32_t kResetBlockSize = 41;
} // namespace TRP

struct PacketRecord {
    uint8_t payload[TRP::kMaxDatagramSize] = {};  // the rest after the payload is zero
    uint8_t resetBlock[TRP::kResetBlockSize] = {}; // full 41-byte form; zero unless reset
    int32_t version = 0;
    int32_t headerLength = 0;
    int32_t payloadLength = 0;
    int32_t payloadOffset = 0; // reset-data bytes between header and payload
    Timestamp timestamp;
    int32_t duration = 0;
    bool reset = false;
    bool twoHalves = false;
    bool noQuad = false;
    bool pilotOn = false;
    bool recovered = false;
    bool hasExtras = false;
    float extraValue20 = 0.0f;
    uint32_t extraValue17 = 0;
    float gain = 1.0f;
    int64_t arrivalTime = 0; // steady-clock ns of the read (or of the recovery)
    int32_t port = 0;
    // Of the whole datagram: which copy of its timestamp this is (forged or
    // broken copies carry other bytes).
    uint64_t fingerprint = 0;
    // Of a rebuilt datagram as its encoder sent it (recovery leaves a mark
    // of its padding in its header); 0 for a received one.
    uint64_t sentFingerprint = 0;
    // A received copy that came ahead of its stream's pace, as judged when
    // it arrived: it stands for the stream's packet of its place only as
    // the last resort.
    bool beforePace = false;
    // It came while no pace of the stream was known (before its first
    // packets decoded as they came): beforePace is judged again once one is.
    bool paceUnknown = false;
    // A received copy that came where the stream's own may not: ahead of
    // the stream's pace, later than its own packets come lately, or while no
    // pace judged it (its packets catching up after a hold). One that does
    // not decode is most likely no packet of the stream's (forged or
    // foreign), and its failure no error of the stream's: not reported.
    bool doubtful = false;
    // The rate extension of a reset packet (flag bit 5 of the reset block):
    // the expanded step-floor factor and the bit-budget rate. Without it:
    // false, 1 and 0.
    bool rateExtension = false;
    int32_t floorFactor = 1;
    uint32_t budgetBitrate = 0; // kbit/s
};

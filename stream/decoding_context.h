#pragma once
// The per-stream decoding state. The receiver keeps a fixed pool of these
// with a free list and files each under the timestamp it expects next; the
// codec keeps everything that carries over from packet to packet here (its
// decoder objects serve every stream), so that one decoder can interleave
// the blocks of several streams.
//
// Only the codec writes the step states and histories; the receiver owns the
// pool fields (isFree, the timestamps) and releases a context with release().
#include <array>
#include <cstdint>

#include "stream/timestamp.h"

// Quantisation state of one coded channel (A, B, C at indices 0, 1, 2).
template <class T>
struct ChannelStepState {
    T energy = 0;
    T stepFactor = 0;
    int32_t tableIndex = 0; // level table 0 to 7 of the channel's quantizer
    int32_t levelCount = 0; // levels of that table (the version-0 tables set it per reset)
};

// Sample history and predictor carry-over of one coded channel.
template <class T>
struct ChannelHistory {
    static constexpr uint32_t kCapacity = 512;

    std::array<T, kCapacity> ring{}; // the first W slots are used (W by version and channel)
    uint32_t writePos = 0;           // next slot written; in version 0 the oldest value
    uint32_t storedCount = 0;        // samples written since the last reset
    std::array<double, 16> runningSums{}; // incremental correlation sums of the analysis
    bool rebuildSums = false;        // the running sums must be recomputed from the ring
    T lastPrediction = 0;
    T previousPrediction = 0;
};

struct DecodingContext {
    // ---- codec state, per channel A, B, C ----
    std::array<ChannelStepState<double>, 3> doubleStepStates{}; // versions 0 to 2
    std::array<ChannelHistory<double>, 3> doubleHistories{};
    std::array<ChannelStepState<float>, 3> floatStepStates{}; // version 3
    std::array<ChannelHistory<float>, 3> floatHistories{};

    // ---- stream values set by the last reset packet ----
    int32_t streamVersion = -1;          // version of the last reset packet; -1 before the first
    uint32_t bitrate = 0;                // kbit/s, the bitrate in force
    uint32_t budgetBitrate = UINT32_MAX; // kbit/s; read only after a reset has set it
    bool halfRate = false;               // the main block carries channel A only
    bool rateExtension = false;          // budget by budgetBitrate, no saved bits
    bool extendedStreamType = false;
    int32_t floorFactor = 1;             // step floor in units of 2^-15 under the rate extension
    int32_t bitReservoir = 0;            // bits: + saved, - overspent
    float pilotGain = 0.0f;
    float rdsGain = 0.0f;
    bool rdsQuadrature = false;

    // ---- pool and sequencing (receiver) ----
    bool isFree = true;
    // Where the line this context decodes began: its reset packet, or the
    // start of the line it carried on; the receiver keeps it within its
    // window behind expectedTimestamp.
    Timestamp startTimestamp;
    Timestamp expectedTimestamp; // the timestamp of the next packet this context accepts
    // Samples the last packet that decoded here moved expectedTimestamp on:
    // the stream's packet grid, on which its waiting packets lie. 0 until
    // one decoded.
    uint32_t packetDuration = 0;
    // Set by a decoding failure; the stream's later packets are ignored
    // until the context is released.
    bool errorLatched = false;
    // Set with the latch when a block parsed whole but decoded to samples
    // that are not finite numbers: the stream itself cannot be decoded (a
    // forged or cut-short copy fails the parse instead).
    bool audioUndecodable = false;
    // Receiver: arrival time (ns, steady clock) of the first copy of the
    // expected block that was refused as undecodable audio; 0 while none was.
    int64_t refusedSince = 0;
    int32_t refusedDuration = 0;
    int32_t refusedPort = 0;
    // Receiver: the arrival time (ns, steady clock) the last packet this
    // line decoded was handed on with; 0 before the first.
    int64_t handedArrivalNs = 0;

    // Back to the free list: the only place where the latch is cleared.
    // The step states and histories stay; the next reset packet seeds them.
    void release()
    {
        isFree = true;
        startTimestamp = Timestamp();
        expectedTimestamp = Timestamp();
        packetDuration = 0;
        errorLatched = false;
        audioUndecodable = false;
        refusedSince = 0;
        refusedDuration = 0;
        refusedPort = 0;
        handedArrivalNs = 0;
        pilotGain = 0.0f;
        rdsGain = 0.0f;
        rdsQuadrature = false;
        bitrate = 0;
        bitReservoir = 0;
        streamVersion = -1;
    }
};

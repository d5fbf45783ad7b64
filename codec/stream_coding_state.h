#pragma once
// The codec's share of a stream's decoding context: the rate-control fields
// that the reset handling, the bitrate set-up and the bit budget keep, and the
// per-channel step state of both precisions. The receiver's DecodingContext
// carries one of these per stream; nothing outside the codec writes it.
#include <array>
#include <cstdint>

namespace codec {

// Per-channel quantisation state (channels A, B, C at indices 0, 1, 2).
template <class T>
struct ChannelStepState {
    T energy = 0;
    T stepFactor = 0;
    int32_t tableIndex = 0; // level table 0 to 7 of the channel's quantizer
};

struct CodecStreamState {
    uint32_t bitrate = 0;                 // kbit/s, set by the bitrate set-up
    uint32_t budgetBitrate = UINT32_MAX;  // kbit/s; read only after a reset has set it
    bool halfRate = false;                // the main block carries channel A only
    bool rateExtension = false;           // budget by budgetBitrate, no saved bits
    int32_t bitReservoir = 0;             // bits: + saved, - overspent
    int32_t streamVersion = -1;           // version of the last reset packet
    std::array<ChannelStepState<double>, 3> doubleStepStates{};
    std::array<ChannelStepState<float>, 3> floatStepStates{};
};

} // namespace codec

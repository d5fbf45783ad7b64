#pragma once
// Rate control of stream versions 1 to 3: what a reset packet's bitrate sets
// up (level tables, nominal step, floors, escape width), and the per-block
// bit budget that rescales the step factors from the real packet size.
//
// Both are backward-adaptive: the encoder ran the same arithmetic, so every
// operation below keeps the precision and order of the stream format. The
// decoders' own setBitrate/trackBitBudget forward here with their quantizers.
#include <array>
#include <cstdint>

#include "codec/quantizer.h"
#include "stream/decoding_context.h"

namespace codec {

// 2^(k/64) for k = 0..65 (entry 65 serves the interpolation at j = 64).
const std::array<float, 66>& exp2FractionTableFloat();
const std::array<double, 66>& exp2FractionTableDouble();

// 2^x by table interpolation, in the precision of its argument. The integer
// power of two is a shift, exact for integer parts up to 31 either way, so
// every exponent strictly between -32 and 32 is computed as the stream format
// does (short blocks in ordinary packets do overshoot by 30 and more bits per
// code). Exponents at or beyond +-32 (a handful of codes in a large packet)
// and NaN saturate just inside that range instead of becoming an undefined
// shift; NaN goes to the low end.
float exp2Interpolated(float x);
double exp2Interpolated(double x);

// Level table index (0..7) for an effective rate h in kbit/s; the table's
// log2 N (its escape width) is 5 more.
int32_t levelTableClass(uint32_t effectiveRate);

// What a reset packet hands to the bitrate set-up.
struct BitrateSettings {
    uint32_t bitrate = 0;         // kbit/s, never 0 (the reset handling replaces a 0)
    bool extendedStream = false;  // version 3: flags byte bit 6
    bool rateExtension = false;   // version 3: the reset carries the rate extension
    int32_t floorFactor = 1;      // step floor in units of 2^-15 (with the extension)
    uint32_t budgetBitrate = 0;   // kbit/s (with the extension)
    bool halfRate = false;
};

// Version 3. Writes the stream's rate fields and the step state of channels
// A and B, the nominal step and floor of their quantizers; returns the escape
// width (log2 N of channel A's table).
uint32_t setBitrate(const BitrateSettings& settings, DecodingContext& stream, FloatQuantizer& quantizerA,
                    FloatQuantizer& quantizerB);
// Versions 1 and 2 (uses bitrate and halfRate only).
uint32_t setBitrate(const BitrateSettings& settings, DecodingContext& stream, DoubleQuantizer& quantizerA,
                    DoubleQuantizer& quantizerB);

// One decoded block, as the bit budget sees it.
struct BlockBudget {
    uint64_t blockMicroseconds = 0; // output-rate samples of the block x 1e6 / sample rate
    uint32_t packetBytes = 0;       // payload plus header
    uint32_t codeCount = 0;         // codes of the main block
    float sumOfSquares = 0.0f;      // channels A and B before the block filter
    uint32_t summedSamples = 0;
};

// The reservoir never falls below this: a stream that overspends for hours
// saturates here instead of overflowing (every use of the reservoir already
// saturates far above it).
inline constexpr int32_t kBitReservoirFloor = INT32_MIN / 2;

// Version 3 (single precision).
void trackBitBudget(const BlockBudget& block, DecodingContext& stream, const FloatQuantizer& quantizerA,
                    const FloatQuantizer& quantizerB);
// Versions 1 and 2 (double precision).
void trackBitBudget(const BlockBudget& block, DecodingContext& stream, const DoubleQuantizer& quantizerA,
                    const DoubleQuantizer& quantizerB);

// The block's step-factor multiplier g before it is applied (exposed so the
// stream format's worked values can be checked): the reservoir of `stream` is
// updated as trackBitBudget does. `effectiveOut` and `xOut` report the
// effective bit count and the overshoot per code.
float budgetGainFloat(const BlockBudget& block, DecodingContext& stream, int32_t* effectiveOut = nullptr,
                      float* xOut = nullptr);
double budgetGainDouble(const BlockBudget& block, DecodingContext& stream, int32_t* effectiveOut = nullptr,
                        double* xOut = nullptr);

} // namespace codec

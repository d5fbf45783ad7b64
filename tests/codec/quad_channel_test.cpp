// Channel C of a version 1-2 stream against values worked out apart from the
// decoder (tests/support/codec/channel_c_reference.py follows the written
// rules in Python): a closed-loop encoder shares the decoder's arithmetic and
// cannot see a misread constant, these values can.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decoded_audio_store.h"
#include "codec/predictive_decoder.h"
#include "stream/decoding_context.h"

namespace {
uint32_t floatBits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
} // namespace

// Channels A and B silent with zero energy, so both intervals sit at the
// quantizer's floor and channel C's step is its own floor of 0.02 on every
// sample; channel C's codes walk over -3..3 (levels equal to the codes).
TEST(ChannelC, StepFloorIsTheDoubleConstant)
{
    auto decoder = codec::DoubleDecoder::create(nullptr, {});
    ASSERT_NE(decoder, nullptr);
    auto context = std::make_unique<DecodingContext>();
    uint8_t records[36];
    std::memset(records, 128, sizeof records); // seeds of 0.0
    records[16] = records[34] = 0;               // energy 0
    records[17] = records[35] = 255;             // step factor 2
    decoder->resetStreamState(records, *context);

    constexpr uint32_t n = 2048;
    std::vector<int32_t> main(2 * n, 0);
    std::vector<int32_t> quad(n);
    for (uint32_t i = 0; i < n; ++i)
        quad[i] = static_cast<int32_t>((i * 5 + i / 7) % 7) - 3;
    codec::SamplePlanes planes(n);
    float energy = 0.0f;
    uint32_t samples = 0;
    ASSERT_TRUE(decoder->reconstruct({main.data(), main.data() + n, quad.data()}, planes, n, energy, samples,
                                     *context));
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_LT(planes.plane(3)[i], 0.02f) << i;
        ASSERT_LT(planes.plane(4)[i], 0.02f) << i;
    }

    struct Pin {
        uint32_t index;
        uint32_t bits;
    };
    // Sample 0 is -3 x 0.02 (prediction 0 on the primed zeros); from sample
    // 2 on the predictor amplifies a step that is off by one unit in the last
    // place, so 2, 6, 14 and 17 differ with 0.02 rounded to single precision.
    const Pin pins[] = {{0, 0xbd75c28fu},  {1, 0x3d23d70au},   {2, 0xbbbcdb93u},   {6, 0xbd1d4700u},  {14, 0xbd3ebfc7u},
                        {17, 0xbd4bc97bu}, {100, 0xbf874d47u}, {1000, 0x3fbc8cc2u}, {2047, 0x3f2c00afu}};
    for (const Pin& pin : pins)
        EXPECT_EQ(floatBits(planes.plane(2)[pin.index]), pin.bits) << pin.index;
}

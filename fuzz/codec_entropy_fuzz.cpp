// Fuzz target for the decoders of coded payload sections: the channel blocks
// of versions 1 to 3, the channel and quad blocks of version 0 and the RDS
// section. The first four input bytes choose the decoder and its stream
// parameters; the rest is the payload, copied into a buffer of exactly its
// size so that any read past it is caught. Beyond memory safety it checks
// the contracts callers rely on: never more bytes used than available, never
// more values written than asked for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/huffman_block_decoder.h"
#include "codec/huffman_block_decoder_v1.h"
#include "codec/rds_data_decoder.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    static codec::HuffmanBlockDecoderV1 decoderV1;
    static codec::HuffmanBlockDecoder decoderV0;
    static codec::RdsDataDecoder rds;

    const uint8_t selector = data[0];
    const uint8_t parameter = data[1];
    const uint32_t valueCount = ((uint32_t{data[2]} << 8) | data[3]) % 4097;
    std::vector<uint8_t> payload(data + 4, data + size);
    const uint8_t* bytes = payload.empty() ? nullptr : payload.data();
    const auto available = static_cast<uint32_t>(payload.size());

    // One guard value past the requested count shows any write beyond it.
    std::vector<int32_t> out(valueCount + 1, 0x5A5A5A5A);
    uint32_t used = 0;
    uint32_t written = 0;
    switch (selector % 4) {
    case 0: {
        decoderV1.setEscapeWidth(parameter % 33);
        const uint32_t version = 1 + (selector >> 2) % 3;
        const uint32_t bitrate = static_cast<uint32_t>(selector >> 4) * 137;
        written = decoderV1.decodeBlock(bytes, available, valueCount, out.data(), used, bitrate, version);
        require(written <= valueCount || (valueCount == 0 && written == 1));
        break;
    }
    case 1:
    case 2: {
        decoderV0.configure(1 << ((selector >> 2) % 9), parameter % 33);
        written = selector % 4 == 1 ? decoderV0.decodeBlock(bytes, available, valueCount, out.data(), used)
                                    : decoderV0.decodeQuadBlock(bytes, available, valueCount, out.data(), used);
        require(written <= valueCount || (valueCount == 0 && written == 1));
        break;
    }
    default: {
        codec::RdsBlockData result;
        if (rds.decodeRdsData(bytes, available, used, result))
            require(result.bitCount <= 63);
        break;
    }
    }
    require(used <= available);
    require(out[valueCount] == 0x5A5A5A5A);
    return 0;
}

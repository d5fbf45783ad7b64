#pragma once
// Test-only assembly of a coded payload from its sections: the encoder-side
// counterpart of the payload layout (pilot phase, RDS section, main block in
// one or two entropy blocks, quad block unless switched off).
#include <cstdint>
#include <vector>

#include "codec/payload_format.h"

namespace codec_test {

// The codes each main-block entropy block must carry so that the decoder's
// channel rule gives back channels A and B (B must be derivable: a copy or
// the double of A in half-rate layouts).
inline std::vector<std::vector<int32_t>> mainBlockCodes(const codec::MainBlockLayout& layout,
                                                        const std::vector<int32_t>& channelA,
                                                        const std::vector<int32_t>& channelB)
{
    switch (layout.rule) {
    case codec::ChannelBRule::SecondHalf: {
        std::vector<int32_t> all(channelA);
        all.insert(all.end(), channelB.begin(), channelB.end());
        return {all};
    }
    case codec::ChannelBRule::APlusSecond: {
        std::vector<int32_t> difference(channelA.size());
        for (size_t i = 0; i < channelA.size(); ++i)
            difference[i] = codec::addCodes(channelB[i], codec::addCodes(~channelA[i], 1)); // B - A, wrapping
        return {channelA, difference};
    }
    case codec::ChannelBRule::CopyOfA:
    case codec::ChannelBRule::TwiceA:
        return {channelA};
    }
    return {};
}

struct PayloadSections {
    uint16_t pilotPhase = 0;
    std::vector<uint8_t> rds;                     // a whole RDS section
    std::vector<std::vector<uint8_t>> mainBlocks; // one or two encoded blocks
    std::vector<uint8_t> quadBlock;               // empty with quad off
};

inline std::vector<uint8_t> assemblePayload(const PayloadSections& sections)
{
    size_t total = 2 + sections.rds.size() + sections.quadBlock.size();
    for (const auto& block : sections.mainBlocks)
        total += block.size();
    // Reserved up front: GCC's flow analysis otherwise takes the insert
    // after the two pilot bytes for a write past them.
    std::vector<uint8_t> payload;
    payload.reserve(total);
    payload.push_back(static_cast<uint8_t>(sections.pilotPhase >> 8));
    payload.push_back(static_cast<uint8_t>(sections.pilotPhase & 0xFF));
    payload.insert(payload.end(), sections.rds.begin(), sections.rds.end());
    for (const auto& block : sections.mainBlocks)
        payload.insert(payload.end(), block.begin(), block.end());
    payload.insert(payload.end(), sections.quadBlock.begin(), sections.quadBlock.end());
    return payload;
}

} // namespace codec_test

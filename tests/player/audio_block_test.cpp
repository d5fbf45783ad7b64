/*
 * Checks the state kept by two processing blocks. For Audio, process() copies a block from
 * blockSource into the circular history and moves historyPosition on; the caller owns both buffers
 * and sets the pointers first. Other cases pin which fields configure, setBlockBuffers and
 * setFftOrder touch and which they leave alone. For Tilt, reset() is checked the same way, field
 * by field.
 */
#include "player/audio.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using player::Audio;

// expectEnd is (startPosition + blocks * 14336) modulo 14338. From 14000, one block reaches 28336,
// which wraps to 13998; two blocks from 0 reach 28672, which wraps to 14334.
struct HistoryCase {
    const char* name;
    int32_t startPosition;
    int32_t blocks;
    int32_t expectEnd;
};

// Defaults: blocks of 14,336 values into a history of 14,338.
class AudioHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(AudioHistory, AppendsValueByValueAndWraps)
{
    const HistoryCase& c = GetParam();
    Audio block;
    ASSERT_EQ(block.blockLength, 14336);
    ASSERT_EQ(block.historyLength, 14338);
    // -1 never occurs in the source, so a slot that was not written can't pass for a copied value.
    std::vector<float> history(block.historyLength, -1.0f);
    std::vector<float> source(block.blockLength);
    for (int32_t i = 0; i < block.blockLength; ++i)
        source[i] = static_cast<float>(i);
    block.history = history.data();
    block.blockSource = source.data();
    block.historyPosition = c.startPosition;
    for (int32_t b = 0; b < c.blocks; ++b)
        block.process();
    EXPECT_EQ(block.historyPosition, c.expectEnd);
    // The last block's values sit behind the end position, in order.
    for (int32_t i = 0; i < block.blockLength; ++i) {
        // Adding twice the history length keeps the left side of % from going negative. With end
        // 13998 and i = 0 the sum is 13998 - 14336 + 28676 = 28338, which gives slot 14000, the
        // start position.
        const int32_t slot = (c.expectEnd - block.blockLength + i + 2 * block.historyLength) % block.historyLength;
        ASSERT_EQ(history[slot], source[i]) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioHistory,
                         ::testing::Values(HistoryCase{"WrapsInTheMiddle", 14000, 1, 13998},
                                           HistoryCase{"TwoBlocksFromZero", 0, 2, 14334},
                                           HistoryCase{"OneBlockFromZero", 0, 1, 14336}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioBlock, EmptyBlocksConfigureAndBuffersChangeOnlyWhatTheySay)
{
    Audio block;
    std::vector<float> history(8, 0.0f);
    const float source[2] = {1.0f, 2.0f};
    block.history = history.data();
    block.blockSource = source;
    block.blockLength = 0;
    block.process();
    EXPECT_EQ(block.historyPosition, 0);

    // None of the nine arguments reaches the fields checked here: order and hop keep their
    // defaults.
    block.configure(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(block.fftOrder, 13);
    EXPECT_EQ(block.hopSize, 1024);

    std::vector<float> shared(1052800 / sizeof(float));
    block.setBlockBuffers(player::AudioBlockBuffers{shared.data()});
    // Offsets are in bytes, hence the char casts. The second array starts 262,208 bytes after the
    // first, and the same distance again ends exactly at 1,052,800, the size of the shared buffer.
    EXPECT_EQ(reinterpret_cast<char*>(block.workArrayA) - reinterpret_cast<char*>(shared.data()), 528384);
    EXPECT_EQ(reinterpret_cast<char*>(block.workArrayB) - reinterpret_cast<char*>(shared.data()), 790592);
    // A null base must give null work arrays, not null plus an offset, which would look like a
    // usable pointer.
    block.setBlockBuffers(player::AudioBlockBuffers{});
    EXPECT_EQ(block.workArrayA, nullptr);
    EXPECT_EQ(block.workArrayB, nullptr);

    // Size is 2 to the order, and each mask is its size minus one: order 10 gives 1024 and 1023,
    // halves 512 and 511.
    block.setFftOrder(10);
    EXPECT_EQ(block.fftSize, 1024);
    EXPECT_EQ(block.fftMask, 1023);
    EXPECT_EQ(block.halfSize, 512);
    EXPECT_EQ(block.halfMask, 511);
    EXPECT_EQ(block.hopSize, 1024) << "a plain order change keeps the hop";
    EXPECT_EQ(block.historyLength, 14338);

    auto* heap = new Audio;
    // 64 bytes is more than ordinary new usually promises, so heap objects depend on the type's
    // own alignment being honoured.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap) % 64, 0u);
    delete heap;
}

TEST(TiltBlock, ResetMakesTheFirstPairTransparentAndKeepsTheSecond)
{
    player::Tilt tilt;
    EXPECT_EQ(tilt.pole1, 1.0);
    EXPECT_EQ(tilt.gain1, 0.0);
    EXPECT_TRUE(tilt.rc2LinkedToRc);
    // The values that reset() must restore are first set to something else, so a field it skips
    // shows up. pole2, gain2 and sampleRate get distinctive values because they must survive.
    tilt.rc = 3.0f;
    tilt.rc2LinkedToRc = false;
    tilt.cascadeFactor = 0.5f;
    tilt.pole1 = 0.7;
    tilt.gain1 = 0.2;
    tilt.pole2 = 0.9;
    tilt.gain2 = 0.1;
    tilt.sectionState[3][1] = 4.0;
    tilt.sampleRate = 192000.0f;
    tilt.reset();
    EXPECT_EQ(tilt.rc, 5.0f);
    EXPECT_EQ(tilt.combinedRc, 5.0f);
    EXPECT_EQ(tilt.rc2, 5.0f);
    EXPECT_TRUE(tilt.rc2LinkedToRc);
    EXPECT_EQ(tilt.cascadeFactor, 1.0f);
    EXPECT_EQ(tilt.pole1, 1.0);
    EXPECT_EQ(tilt.gain1, 0.0);
    EXPECT_EQ(tilt.sectionState[3][1], 0.0);
    EXPECT_EQ(tilt.pole2, 0.9) << "the second pair waits for the next coefficient update";
    EXPECT_EQ(tilt.gain2, 0.1);
    EXPECT_EQ(tilt.sampleRate, 192000.0f);
}

} // namespace

/*
 * Copies each incoming block into a wrapping history and derives block geometry and work-area
 * pointers; the tilt state adds its start values on top.
 */
#include "player/audio.h"

namespace player {

void Audio::process()
{
    const int32_t n = blockLength;
    if (n <= 0 || !blockSource || !history || historyLength <= 0)
        return;
    int32_t position = historyPosition;
    for (int32_t i = 0; i < n; ++i) {
        history[position] = blockSource[i];
        if (++position == historyLength)
            position = 0;
    }
    // This is the next slot to write: with length 4, position 3 and two new values it becomes 1.
    historyPosition = position;
}

void Audio::setBlockBuffers(const AudioBlockBuffers& buffers)
{
    sharedBlock = buffers.sharedBlock;
    workArrayA = sharedBlock ? sharedBlock + kWorkArrayAOffset : nullptr;
    workArrayB = sharedBlock ? sharedBlock + kWorkArrayBOffset : nullptr;
}

void Audio::setFftOrder(int32_t order)
{
    fftOrder = order;
    // Order 13 gives 8192, 8191, 4096 and 4095; the masks work because both sizes are powers of
    // two.
    fftSize = int32_t{1} << order;
    fftMask = fftSize - 1;
    halfSize = fftSize / 2;
    halfMask = halfSize - 1;
}

void Tilt::reset()
{
    Audio::reset();
    rc = 5.0f;
    combinedRc = 5.0f;
    rc2 = 5.0f;
    cascadeFactor = 1.0f;
    pole1 = 1.0;
    gain1 = 0.0;
    for (auto& section : sectionState)
        for (double& s : section)
            s = 0.0;
    rc2LinkedToRc = true;
}

} // namespace player

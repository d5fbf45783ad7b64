/*
 * Derives the peak control's window and band masks for frames at four times the rate; the stereo
 * band is merged only into compositeMask, so audioMask keeps the mono band alone.
 */
#include "player/peak_control_stage.h"

#include <bit>

#include "player/frame_window_set.h"

namespace player {
namespace {

constexpr uint32_t kWindowRampPeriod = 4096;
constexpr uint32_t kWindowSlack = 32;

} // namespace

PeakControlStage::PeakControlStage(uint32_t frameLength, uint32_t sampleRate)
    : window(4 * frameLength + kWindowSlack, 1.0f),
      inverseWindowSquared(frameLength, 0.0f),
      compositeMask(std::countr_zero(4 * frameLength), 0, 16500, 150),
      audioMask(std::countr_zero(4 * frameLength), 0, 16500, 150),
      frameLength_(frameLength)
{
    const uint32_t oversampledRate = 4 * sampleRate;
    compositeMask.build(oversampledRate);
    audioMask.build(oversampledRate);

    SpectralMask stereoBand(compositeMask.order(), 21500, 54500, 150);
    stereoBand.build(oversampledRate);
    compositeMask.merge(stereoBand);

    const uint32_t l = 4 * frameLength;
    const FrameWindowSet longWindows(l, kWindowRampPeriod);
    for (uint32_t i = 0; i < l; ++i)
        window[i] *= longWindows.analysis[i];
    for (uint32_t i = 0; i < frameLength; ++i) {
        // The window must not be zero here. A value of 0.5 gives 4, which makes the peak control's
        // release four times as steep at that sample.
        const float w = window[4 * i + 2];
        inverseWindowSquared[i] = 1.0f / (w * w);
    }
}

} // namespace player

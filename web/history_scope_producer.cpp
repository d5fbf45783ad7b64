/*
 * Turns the feeds' latest wave or MPX computation into the columns of an update reply. Each
 * drawing method clears the columns, lets the shared feeds_ compute the picture and only then
 * copies it out, since the copy reads whatever feeds_ computed last. The peak query and the player
 * wait bypass feeds_ and go straight to a sample history.
 */
#include "web/history_scope_producer.h"

#include <algorithm>

#include "params/param_wave.h"
#include "web/sample_history.h"

namespace web {

void HistoryScopeProducer::copyColumns(int count, bool withOverRange, ScopeColumns& columns) const
{
    // A negative count copies nothing, and one above the capacity is cut so that the column arrays
    // are not overrun.
    count = std::clamp(count, 0, ScopeColumns::kCapacity);
    for (int j = 0; j < count; ++j) {
        const auto k = static_cast<std::size_t>(j);
        columns.start2[k] = feeds_.top(1, j);
        columns.start3[k] = feeds_.top(2, j);
        columns.start4[k] = feeds_.top(3, j);
        columns.end4[k] = feeds_.bottom(3, j);
        columns.end3[k] = feeds_.bottom(2, j);
        columns.end2[k] = feeds_.bottom(1, j);
        // Without over-range data the pair is 0 and kNone, not left over from an earlier picture.
        columns.endRed1[k] = withOverRange ? feeds_.overRangeTop(j) : 0;
        columns.startRed2[k] = withOverRange ? feeds_.overRangeBottom(j) : DisplayFeeds::kNone;
    }
}

void HistoryScopeProducer::drawWave(PWave& wave, int viewSlot, float displayValue, int width, int height, bool forced,
                                    ScopeColumns& columns)
{
    columns.clear();
    feeds_.writeScopeData(viewSlot, displayValue, width, height, wave, forced);
    columns.scroll = feeds_.scrollPixels();
    columns.startColumn = feeds_.startColumn();
    copyColumns(width + 4, true, columns);
}

int HistoryScopeProducer::drawMpx(PMpx& mpx, int viewSlot, float displayValue, int width, int height,
                                  ScopeColumns& columns)
{
    columns.clear();
    const int filled = feeds_.computeMpxSpectrum(viewSlot, displayValue, width, height, mpx);
    copyColumns(filled, false, columns);
    return filled;
}

float HistoryScopeProducer::recentPeak(PWave& wave)
{
    // A wave without a SampleHistory, or with none at all, reads as silence.
    auto* history = dynamic_cast<SampleHistory*>(wave.history());
    return history ? history->recentPeak() : 0.0f;
}

void waitForPlayerBlock(SampleHistory* playerHistory, int32_t guiIndex, std::chrono::milliseconds limit)
{
    if (!playerHistory)
        return;
    (void)limit; // the history's own bound (150 ms) is the pacing the page expects
    playerHistory->waitForSamples(guiIndex);
}

} // namespace web

#pragma once
// The scope pictures of the update reply, drawn from the sample histories:
// the wave scope and the MPX spectrum of DisplayFeeds, handed over in the
// reply's column layout. Runs under the request lock.
#include <chrono>
#include <cstdint>

#include "web/display_feeds.h"
#include "web/update_records.h"

namespace web {

class SampleHistory;

class HistoryScopeProducer final : public ScopeProducer {
public:
    void drawWave(PWave& wave, int viewSlot, float displayValue, int width, int height, bool forced,
                  ScopeColumns& columns) override;
    int drawMpx(PMpx& mpx, int viewSlot, float displayValue, int width, int height, ScopeColumns& columns) override;
    float recentPeak(PWave& wave) override;

    const DisplayFeeds& feeds() const { return feeds_; }

private:
    void copyColumns(int count, bool withOverRange, ScopeColumns& columns) const;

    DisplayFeeds feeds_;
};

// Paces an update request on the next block the player history stores (at
// most `limit`). Each session waits on its own view of the history's block
// signal, so one browser's poll does not use up another's block.
void waitForPlayerBlock(SampleHistory* playerHistory, int32_t guiIndex, std::chrono::milliseconds limit);

} // namespace web

#pragma once
// The tap through which the audio path hands finished blocks to the web
// interface: every block goes into a sample history. Called on the
// sound-card callback; see SampleHistory::store for what that costs.
#include <memory>

#include "player/backup_source.h"
#include "web/sample_history.h"

namespace web {

class InterfaceSampleHook final : public player::SampleTap {
public:
    explicit InterfaceSampleHook(std::shared_ptr<SampleHistory> history) : history_(std::move(history)) {}

    void onSamples(const float* samples, uint32_t count) override;

    SampleHistory& history() { return *history_; }

private:
    std::shared_ptr<SampleHistory> history_;
};

} // namespace web

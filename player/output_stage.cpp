/*
 * Turns a chunk the header's template has read into its final form and hands it on. On a reset the
 * fade rewrites the composite in place first; then monitoring is fed and the output buffer written
 * from the same array, so both get the faded samples.
 */
#include "player/output_stage.h"

#include <algorithm>

#include "logging/log_entry.h"
#include "status/instance_config.h"

namespace player {

OutputStage::OutputStage(QuillmuxInstanceConfig& config, MpxOutputBuffer& outputBuffer)
    : config_(config),
      outputBuffer_(outputBuffer),
      mpxChunk_(kChunkSamples),
      phaseChunk_(kChunkSamples),
      pilotScratch_(kLongFade)
{
}

float OutputStage::pilotAt(float phase, float level) const
{
    const float x = static_cast<float>(CarrierTable::kPoints) * phase;
    // Phases below 1 keep the row inside the table; anything else is held to it.
    const uint32_t k = std::min(static_cast<uint32_t>(std::max(x, 0.0f)), CarrierTable::kPoints - 1);
    // A phase just under 1 can round x up to kPoints; k then stays on the last row and f is 1,
    // which yields row 0, the wrapped neighbour.
    const float f = x - static_cast<float>(k);
    const CarrierRow* rows = carriers_.rows();
    return level * ((1.0f - f) * rows[k].s1 + f * rows[(k + 1) % CarrierTable::kPoints].s1);
}

void OutputStage::fadeIn(uint32_t count, uint32_t fadeLength, float pilotLevel)
{
    // A fade never carries over into the next chunk: with a fade length of 8192 and a full chunk,
    // m is 4096.
    const uint32_t m = std::min({fadeLength, count, kLongFade});
    config_.logger().log(QuillLogger::kInfo, "Stream reset - Resuming playback");
    float* pilot = pilotScratch_.data();
    for (uint32_t i = 0; i < m; ++i)
        pilot[i] = pilotAt(phaseChunk_[i], pilotLevel);
    const float step = 1.0f / static_cast<float>(m);
    for (uint32_t i = 0; i < m; ++i) {
        // With m = 1024, sample 0 is pure pilot, sample 512 an even mix and sample 1023 has weight
        // 1023/1024.
        const float w = static_cast<float>(i) * step;
        mpxChunk_[i] = w * mpxChunk_[i] + (1.0f - w) * pilot[i];
    }
}

void OutputStage::driveMonitoring(uint32_t count, bool reset)
{
    if (!monitoring_)
        return;
    MonitoringOutput& monitor = *monitoring_;
    if (!config_.demOn.load(std::memory_order_relaxed)) {
        if (monitor.started())
            monitor.stop();
        return;
    }
    // A negative index neither starts a stopped monitor nor moves a running one; feed() is called
    // all the same.
    const int32_t device = config_.demDevice.load(std::memory_order_relaxed);
    bool change = false;
    if (!monitor.started()) {
        if (device >= 0) {
            monitor.start();
            change = device != monitor.deviceIndex();
        }
    } else {
        change = device >= 0 && device != monitor.deviceIndex();
    }
    if (change) {
        config_.logger().log(QuillLogger::kInfo, "Changing soundcard to index {}", device);
        monitor.setDeviceIndex(device);
        monitor.reopen();
    }
    monitor.feed(mpxChunk_.data(), count, reset);
}

void OutputStage::finish(uint64_t timestamp, uint32_t count, bool reset)
{
    driveMonitoring(count, reset);
    outputBuffer_.write(timestamp, mpxChunk_.data(), phaseChunk_.data(), count);
}

} // namespace player

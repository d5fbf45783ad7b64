#pragma once
// The last step of the decoding side: moves one chunk of finished composite
// (at most 4096 samples, with the pilot phase of each and the timestamp of
// the first) from the selected modulator into the MPX output buffer. After a
// modulator reset it crossfades the start of the first chunk from a pure
// pilot at the chunk's own phases into the composite, over min(L, n)
// samples (L = 8192 for the 8192-sample modulator, 1024 for the other). On
// the way it feeds the monitoring output and starts, stops or moves its
// sound card as the settings say, so those changes happen only while
// decoded blocks flow.
//
// Threads: receiver worker only. Nothing is allocated per call: the chunk
// arrays and the pilot scratch are members.
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/carrier_table.h"
#include "player/monitoring_output.h"
#include "player/mpx_output_buffer.h"

class QuillmuxInstanceConfig;

namespace player {

class OutputStage {
public:
    static constexpr uint32_t kChunkSamples = 4096;
    static constexpr uint32_t kLongFade = 8192;  // the 8192-sample modulator
    static constexpr uint32_t kShortFade = 1024; // the 1024-sample modulator

    OutputStage(QuillmuxInstanceConfig& config, MpxOutputBuffer& outputBuffer);

    // The monitoring output, or null while there is none.
    void setMonitoring(MonitoringOutput* monitoring) { monitoring_ = monitoring; }

    // One chunk from `modulator` (anything with readOutput(composite, phase,
    // &timestamp, max), a bool streamReset and a pilotLevel convertible to
    // float). Returns the number of samples moved; 0 leaves everything as it
    // was, a pending reset included.
    template <class Modulator>
    uint32_t move(Modulator& modulator, uint32_t fadeLength)
    {
        uint64_t timestamp = 0;
        const uint32_t count = modulator.readOutput(mpxChunk_.data(), phaseChunk_.data(), &timestamp, kChunkSamples);
        if (count == 0)
            return 0;
        const bool reset = modulator.streamReset;
        if (reset) {
            modulator.streamReset = false;
            fadeIn(count, fadeLength, static_cast<float>(modulator.pilotLevel));
        }
        finish(timestamp, count, reset);
        return count;
    }

    // The chunk last moved (for tests and the monitoring feed).
    const float* composite() const { return mpxChunk_.data(); }
    const float* phases() const { return phaseChunk_.data(); }

    // The generated pilot at a phase in cycles (0 <= phase < 1).
    float pilotAt(float phase, float level) const;

private:
    void fadeIn(uint32_t count, uint32_t fadeLength, float pilotLevel);
    void driveMonitoring(uint32_t count, bool reset);
    void finish(uint64_t timestamp, uint32_t count, bool reset);

    QuillmuxInstanceConfig& config_;
    MpxOutputBuffer& outputBuffer_;
    MonitoringOutput* monitoring_ = nullptr;
    CarrierTable carriers_;
    AlignedBuffer<float> mpxChunk_;
    AlignedBuffer<float> phaseChunk_;
    AlignedBuffer<float> pilotScratch_;
};

} // namespace player

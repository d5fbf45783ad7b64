#pragma once
// The per-block work the receiver worker hands to the player: the block goes
// through the selected modulator, its RDS waveform is generated and moved to
// that modulator in chunks of at most 4096 samples, and after every chunk the
// output stage moves the finished composite into the MPX output buffer.
// Every block makes at least one round (also with no RDS samples); the
// rounds end with the first chunk shorter than 4096.
//
// A template over the two modulator types and the RDS generator so the
// sequence can be tested with stand-ins. Receiver worker only; nothing is
// allocated per block.
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/quillmux_player.h"
#include "player/receiver_worker.h"

namespace player {

template <class ShortModulator, class LongModulator, class Rds>
class ModulatorChain final : public BlockPlayout {
public:
    static constexpr uint32_t kRdsChunk = 4096;

    ModulatorChain(QuillmuxPlayer& player, ShortModulator& modulator1024, LongModulator& modulator8192, Rds& rds)
        : player_(player), modulator1024_(modulator1024), modulator8192_(modulator8192), rds_(rds), rdsChunk_(kRdsChunk)
    {
    }

    void playBlock(const codec::DecodedBlockInfo& info, const codec::SamplePlanes& planes, float peakGain,
                   bool use8192, bool quietRdsLog) override
    {
        player_.useModulator8192.store(use8192, std::memory_order_relaxed);
        player_.outputBuffer().noteBlockArrival(info.arrivalTime);
        modulator1024_.pilotOn = info.pilotOn;
        modulator8192_.pilotOn = info.pilotOn;
        modulator1024_.switching = quietRdsLog;
        modulator8192_.switching = quietRdsLog;
        if (use8192)
            run(modulator8192_, OutputStage::kLongFade, info, planes, peakGain);
        else
            run(modulator1024_, OutputStage::kShortFade, info, planes, peakGain);
    }

    void publishIncomingSpeed(double speed) override
    {
        player_.incomingSpeed.store(speed, std::memory_order_relaxed);
    }

    // Rounds of the last block (for tests).
    uint32_t lastRounds() const { return lastRounds_; }

private:
    template <class Modulator>
    void run(Modulator& modulator, uint32_t fadeLength, const codec::DecodedBlockInfo& info,
             const codec::SamplePlanes& planes, float peakGain)
    {
        modulator.processBlock(info.timestamp, planes.plane(0), planes.stride(), info.sampleCount,
                               static_cast<double>(info.pilotPhase), info.pilotPhaseTimestamp, peakGain);
        rds_.generate(info.rds, info.rdsGain, info.timestamp, info.sampleCount);
        lastRounds_ = 0;
        uint32_t chunk = 0;
        do {
            uint64_t timestamp = 0;
            chunk = rds_.read(rdsChunk_.data(), &timestamp);
            modulator.writeRds(rdsChunk_.data(), chunk, timestamp, peakGain);
            player_.outputStage(modulator, fadeLength);
            ++lastRounds_;
        } while (chunk == kRdsChunk);
    }

    QuillmuxPlayer& player_;
    ShortModulator& modulator1024_;
    LongModulator& modulator8192_;
    Rds& rds_;
    AlignedBuffer<float> rdsChunk_;
    uint32_t lastRounds_ = 0;
};

} // namespace player

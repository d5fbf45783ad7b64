#pragma once
// Rebuilds the RDS baseband waveform of the stream at 192,000 Hz from the RDS
// bits each decoded block carries. Every bit becomes a pair of opposite
// impulses half a bit apart (biphase); the pairs are spaced evenly between
// the last bit boundary of the previous block and that of this block, which
// the block's bit-clock phase places with sub-sample precision, so the
// waveform follows the encoder's bit clock. The spacing is smoothed over the
// last 64 measurements. The modulator's RDS shaping filter turns the impulses
// into RDS symbols.
//
// Samples sit in an 8192-sample circular buffer indexed by stream time and
// are handed out in chunks of at most 4096 with the stream timestamp of the
// first. Receiver worker thread only; nothing is allocated after
// construction. A stream whose bit clock is off (or forged blocks between
// its own) can put every block's spacing out of range: that line goes
// through the instance's channel for repeating lines.
#include <array>
#include <cstdint>

#include "codec/decoded_audio_store.h"
#include "player/aligned_buffer.h"
#include "status/packet_error_channel.h"

namespace player {

class RdsGenerator {
public:
    static constexpr uint32_t kBufferLength = 8192;
    static constexpr uint32_t kChunkLength = 4096;
    static constexpr float kBitsPerSample = 0.0061848959f; // 1187.5 / 192,000
    static constexpr float kNominalInterval = 80.84210205f; // samples per half bit
    static constexpr int kHistoryLength = 64;

    explicit RdsGenerator(PacketErrorChannel& lines);

    // Adds the impulses of one block (its first sample at `timestamp`, its
    // span `length` samples) at amplitude avg x rdsGain.
    void generate(const codec::RdsBlockData& rds, float rdsGain, uint64_t timestamp, uint32_t length);

    // Moves up to 4096 finished samples into chunk; *timestamp receives the
    // stream time of the first. Returns the count.
    uint32_t read(float* chunk, uint64_t* timestamp);

    uint32_t available() const { return available_; }
    uint64_t readTimestamp() const { return readTimestamp_; }
    uint64_t expectedTimestamp() const { return expectedTimestamp_; }
    float impulsePosition() const { return impulsePosition_; }
    int32_t badIntervalCount() const { return badIntervalCount_; }
    const float* buffer() const { return buffer_.data(); }

    // The bit delay of a block in samples (rounded) and whether its bits are
    // inverted: the block's last bit boundary lies r samples before its end.
    struct BitDelay {
        float samples; // x, unrounded
        uint32_t rounded; // r
        bool inverted;
    };
    static BitDelay bitDelay(const codec::RdsBlockData& rds);

private:
    void restart(uint64_t timestamp);
    void place(float position, float value);

    PacketErrorChannel& lines_;
    bool needsReset_ = true;
    uint64_t writePosition_ = 0;
    float impulsePosition_ = 0.0f;
    uint64_t expectedTimestamp_ = 0;
    uint64_t readTimestamp_ = 0;
    AlignedBuffer<float> buffer_;
    uint32_t readIndex_ = 0;
    uint32_t available_ = 0;
    int32_t badIntervalCount_ = 0;
    std::array<float, kHistoryLength> intervalHistory_;
    int32_t historyIndex_ = 0;
};

} // namespace player

#pragma once
// Stand-ins around an MPX output for tests: a sound-card stream driven by
// hand (no PortAudio, no thread), a real player whose output buffer is fed
// a pattern that never repeats within a test, and a scope hook that keeps
// what it is given.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_out/audio_callback_provider.h"
#include "player/quillmux_player.h"

namespace testing_support {

class ManualStream final : public audio_out::AudioCallbackProvider {
public:
    ManualStream(int32_t channelCount, uint32_t rate) : AudioCallbackProvider(channelCount, rate) {}
    // One callback at steady time `timeNs`.
    void run(float* output, unsigned long frames, int64_t timeNs)
    {
        callbackTime.store(timeNs);
        invokeCallback(nullptr, output, frames);
        isFirstCallback.store(false);
        hasHadHickup.store(false);
    }
};

// Sample k of the stream.
inline float patternValue(uint64_t k)
{
    const uint32_t h = static_cast<uint32_t>(k) * 2654435761u;
    return static_cast<float>((h >> 8) & 0xFFFF) / 65536.0f - 0.5f;
}

// Feeds a player's MPX output buffer with the pattern. With `refill`, every
// read is answered at once by writing as many samples as it took, so the
// buffer's fill stays where prime() left it (the receiver keeping pace with
// the card exactly). Records the count of every read.
class PlayerFeed {
public:
    PlayerFeed(std::shared_ptr<player::QuillmuxPlayer> player, bool refill) : player_(std::move(player))
    {
        reads.reserve(1 << 16);
        scratch_.reserve(1 << 16);
        phase_.reserve(1 << 16);
        player_->setPlayoutPositionCallback([this, refill](uint64_t, uint32_t count, bool) {
            if (reads.size() < reads.capacity())
                reads.push_back(count);
            served.fetch_add(count, std::memory_order_relaxed);
            if (refill)
                write(count);
        });
    }
    void write(uint32_t count)
    {
        scratch_.resize(count);
        phase_.assign(count, 0.0f);
        for (uint32_t i = 0; i < count; ++i)
            scratch_[i] = patternValue(next_ + i);
        player_->outputBuffer().write(next_, scratch_.data(), phase_.data(), count);
        next_ += count;
    }
    // Fills the buffer to half its capacity.
    void prime() { write(player_->outputBuffer().capacity() / 2); }

    std::vector<uint32_t> reads;
    std::atomic<uint64_t> served{0};

private:
    std::shared_ptr<player::QuillmuxPlayer> player_;
    std::vector<float> scratch_;
    std::vector<float> phase_;
    uint64_t next_ = 0;
};

class CollectingHook final : public player::SampleTap {
public:
    void onSamples(const float* samples, uint32_t count) override
    {
        chunks.push_back(static_cast<int>(count));
        samplesSeen.insert(samplesSeen.end(), samples, samples + count);
    }
    std::vector<int> chunks;
    std::vector<float> samplesSeen;
};

} // namespace testing_support

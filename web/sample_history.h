#pragma once
// A sample history: a ring of the newest mono samples of one 192 kHz signal,
// written block by block on the sound-card callback and read by the web
// interface's scope, spectrum and level producers on the request workers.
//
// The program keeps two: the player history (what the player hands to the FM
// sound card; its writer signals waiting update requests after every block)
// and the output history (channel 0 as it leaves for the sound card).
//
// Real-time rules: the writer (store) never allocates, locks or waits, and
// makes no system call unless a request is waiting for a block. The ring is
// reserved once for the longest window any scope can ask for, so growing the
// history never allocates: the writer only notes that a reader asked for more
// (the next block after the request), and the next update request commits
// the larger length on its own thread, filling the new part first. The ring
// is never freed or replaced while the history lives, so a reader needs no
// registration: it reads the length once per copy and stays inside it.
// Samples near the writer may change under a copy; that only disturbs the
// newest pixels.
//
// Samples are stored scaled: digital full scale reads 32,768. Slots never
// written hold 1e-11.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "params/old_samples.h"
#include "platform/block_signal.h"

namespace web {

class SampleHistory final : public OldSamples {
public:
    static constexpr int kFirstLength = 52672; // 24,000 plus the growth margin
    static constexpr int kGrowthMargin = 28672;
    static constexpr float kUnwritten = 1e-11f;
    static constexpr float kScale = 32768.0f;
    static constexpr float kRate = 192000.0f;
    // The longest window a scope asks for: 10 s plus one unit of 65,536
    // samples, rounded as growth rounds, plus the margin.
    static constexpr int kLongestWindow = 10 * 192000 + kUnitSamples;
    static constexpr int kDefaultCapacity = ((kLongestWindow + 16) & ~15) + kGrowthMargin;
    static constexpr std::chrono::milliseconds kSampleWait{150};

    // `capacity` is the most samples the ring may ever hold (at least the
    // first length); memory beyond the current length is reserved, not touched.
    explicit SampleHistory(bool withEvents, float sampleRate = kRate, int capacity = kDefaultCapacity);
    ~SampleHistory() override;
    SampleHistory(const SampleHistory&) = delete;
    SampleHistory& operator=(const SampleHistory&) = delete;

    // Writer: the one sound-card callback thread. `samples` at full scale 1.0.
    void store(const float* samples, int count);

    // OldSamples (request workers).
    float sampleRate() const override { return sampleRate_; }
    int ringLength() const override { return size_.load(std::memory_order_acquire); }
    std::int32_t writePosition() const override { return headPos_.load(std::memory_order_acquire); }
    std::int32_t readPosition(int slot) const override;
    void setReadPosition(int slot, std::int32_t position) override;
    std::int32_t takeSampleCount(int slot) override;
    int requestedLength() const override { return requestedSize_.load(std::memory_order_relaxed); }
    void requestLength(int samples) override;
    int unitCount() const override { return kOversampling; }
    void finishPendingResizeIfIdle() override { commitGrowth(); }

    // Installs a length that the writer noted as due. Skipped (tried again on
    // the next request) when another commit holds the lock for a second.
    void commitGrowth();
    bool growthPending() const { return growPending_.load(std::memory_order_acquire); }
    int capacity() const { return capacity_; }

    // Waits at most 150 ms for the next stored block for a view; a time-out
    // is normal while no audio flows. False at once for a history without
    // events.
    bool waitForSamples(int guiIndex);
    bool hasEvents() const { return events_ != nullptr; }

    // Readers: copies n samples from ring index `start` on (any integer: it
    // is brought into the ring), wrapping at the current length.
    void copyOut(std::int64_t start, int n, float* out) const;
    float sampleAt(int index) const;
    // Peak magnitude of the 1,024 samples that end 256 before the newest one.
    float recentPeak() const;

    // Scope accounting (request workers, under the request mutex).
    std::int32_t writeIndex() const { return writePos_.load(std::memory_order_acquire); }
    std::int32_t takeWrapCount() { return wrapCount_.exchange(0, std::memory_order_acq_rel); }
    struct ViewState {
        std::int32_t triggerScanPos = 0;
        float triggerLevel = 0.0f;
        std::int32_t viewStart = -1;
    };
    ViewState& viewState(int slot) { return views_[static_cast<std::size_t>(slot)]; }
    std::int32_t wrapCheckPos = 0;
    std::int32_t viewAdvance(int slot) const;
    void setViewAdvance(int slot, std::int32_t value);

private:
    static constexpr int kOversampling = 1;
    struct FreeAligned {
        void operator()(float* p) const;
    };
    void prepareGrowth();
    static bool validSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

    const float sampleRate_;
    const int capacity_;
    std::unique_ptr<float[], FreeAligned> ring_;
    std::unique_ptr<platform::BlockSignal> events_;

    std::atomic<int> size_{0};
    std::atomic<std::int32_t> writePos_{0};
    std::atomic<std::int32_t> headPos_{0};
    std::atomic<std::int32_t> wrapCount_{0};
    std::atomic<int> requestedSize_{0};
    std::atomic<int> pendingSize_{0};
    std::atomic<bool> growPending_{false};
    std::mutex resizeMutex_; // serialises commits only

    std::array<std::atomic<std::int32_t>, kSlotCount> snapshotPos_{};
    std::array<std::atomic<std::int32_t>, kSlotCount> viewAdvance_{};
    std::array<ViewState, kSlotCount> views_{};
};

} // namespace web

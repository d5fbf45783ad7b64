/*
 * Keeps a float ring that one writer fills block by block while other threads copy from it, with
 * atomics instead of locks between them. store() scales and writes the samples, wakes waiting
 * requests, lets prepareGrowth() note a wanted length and publishes headPos_. Growth is a relay:
 * requestLength() raises the wish, the writer turns it into pendingSize_ and growPending_, and
 * commitGrowth() on a request thread fills the new cells and publishes size_. The copying readers
 * load size_ once per call and wrap at it, so a growth under way can't lead them out of the ring.
 */
#include "web/sample_history.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "platform/lock_within.h"

namespace web {

namespace {

constexpr std::size_t kRingAlignment = 64;

// Ring cells are read by the request workers while the callback writes them;
// relaxed atomic access keeps that defined (it costs nothing on x86).
inline void put(float* ring, std::int64_t i, float v) { std::atomic_ref<float>(ring[i]).store(v, std::memory_order_relaxed); }
inline float get(float* ring, std::int64_t i) { return std::atomic_ref<float>(ring[i]).load(std::memory_order_relaxed); }

} // namespace

// The ring comes from aligned_alloc, so it has to go back through free(); delete[] would not
// match.
void SampleHistory::FreeAligned::operator()(float* p) const { std::free(p); }

SampleHistory::SampleHistory(bool withEvents, float sampleRate, int capacity)
    : sampleRate_(sampleRate), capacity_(std::max(capacity, kFirstLength))
{
    std::size_t bytes = static_cast<std::size_t>(capacity_) * sizeof(float);
    // aligned_alloc wants a size that is a multiple of the alignment: 52,673 floats are 210,692
    // bytes and become 210,752.
    bytes = (bytes + kRingAlignment - 1) / kRingAlignment * kRingAlignment;
    // Left uninitialised on purpose: the reserve beyond the current length
    // is touched only when a commit grows into it.
    ring_.reset(static_cast<float*>(std::aligned_alloc(kRingAlignment, bytes)));
    if (!ring_)
        throw std::bad_alloc();
    if (withEvents)
        events_ = std::make_unique<platform::BlockSignal>();
    for (int i = 0; i < kFirstLength; ++i)
        put(ring_.get(), i, kUnwritten);
    pendingSize_.store(kFirstLength);
    size_.store(kFirstLength, std::memory_order_release);
    // -1 marks a view whose advance was not set yet, as distinct from the 0 that takeSampleCount()
    // leaves behind.
    for (auto& advance : viewAdvance_)
        advance.store(-1, std::memory_order_relaxed);
}

SampleHistory::~SampleHistory() = default;

void SampleHistory::store(const float* samples, int count)
{
    float* ring = ring_.get();
    std::int32_t w = writePos_.load(std::memory_order_relaxed);
    for (int done = 0; done < count;) {
        // Loaded again on each pass, so a length committed during the block counts from the next
        // pass on. With size 52,672 and w at 52,600, a block of 200 goes in as 72 samples up to
        // the end and 128 from index 0, and wrapCount_ rises by one.
        const int size = size_.load(std::memory_order_acquire);
        const int n = std::min(count - done, size - w);
        for (int i = 0; i < n; ++i)
            put(ring, w + i, samples[done + i] * kScale);
        w += n;
        done += n;
        if (w >= size) {
            w = 0;
            wrapCount_.fetch_add(1, std::memory_order_relaxed);
        }
        writePos_.store(w, std::memory_order_release);
    }
    if (events_)
        events_->signal();
    prepareGrowth();
    headPos_.store(w, std::memory_order_release);
}

void SampleHistory::prepareGrowth()
{
    const int requested = requestedSize_.load(std::memory_order_relaxed);
    const int size = size_.load(std::memory_order_acquire);
    // While a growth is pending, pendingSize_ must stay as it is, because commitGrowth() may be
    // reading it.
    if (requested <= size || growPending_.load(std::memory_order_acquire))
        return;
    // Rounded up to the next multiple of 16 above it (a multiple of 16 goes
    // up by 16), plus the margin; never beyond the reserve.
    const std::int64_t wanted = ((std::int64_t{requested} + 16) & ~std::int64_t{15}) + kGrowthMargin;
    // A request for 100,000 gives 100,016 + 28,672 = 128,688, cut to capacity_ if that is smaller.
    const int length = static_cast<int>(std::min<std::int64_t>(wanted, capacity_));
    if (length <= size)
        return;
    pendingSize_.store(length, std::memory_order_relaxed);
    growPending_.store(true, std::memory_order_release);
}

void SampleHistory::commitGrowth()
{
    if (!platform::lockWithin(resizeMutex_, std::chrono::seconds(1)))
        return;
    std::lock_guard lock(resizeMutex_, std::adopt_lock);
    // Another request may have committed the growth while this one waited for the lock.
    if (!growPending_.load(std::memory_order_acquire))
        return;
    const int size = size_.load(std::memory_order_relaxed);
    const int length = pendingSize_.load(std::memory_order_relaxed);
    // The writer wraps at the old length until the new one is published, so
    // nobody touches the new part while it is filled.
    for (int i = size; i < length; ++i)
        put(ring_.get(), i, kUnwritten);
    // Released after the fill, so a reader that sees the new length also sees the filled cells.
    // The flag is cleared last, which lets the writer note the next growth.
    size_.store(length, std::memory_order_release);
    growPending_.store(false, std::memory_order_release);
}

void SampleHistory::requestLength(int samples)
{
    // Keeps the largest request: after 100,000, a request for 60,000 changes nothing. A failed
    // exchange reloads current, so the loop ends once another thread has stored an equal or larger
    // value.
    int current = requestedSize_.load(std::memory_order_relaxed);
    while (samples > current && !requestedSize_.compare_exchange_weak(current, samples, std::memory_order_relaxed)) {
    }
}

std::int32_t SampleHistory::readPosition(int slot) const
{
    return validSlot(slot) ? snapshotPos_[static_cast<std::size_t>(slot)].load(std::memory_order_acquire) : 0;
}

void SampleHistory::setReadPosition(int slot, std::int32_t position)
{
    if (validSlot(slot))
        snapshotPos_[static_cast<std::size_t>(slot)].store(position, std::memory_order_release);
}

std::int32_t SampleHistory::takeSampleCount(int slot)
{
    // Reading and zeroing are one atomic step, so an advance set in between is not lost and none
    // is handed out twice.
    return validSlot(slot) ? viewAdvance_[static_cast<std::size_t>(slot)].exchange(0, std::memory_order_acq_rel) : -1;
}

std::int32_t SampleHistory::viewAdvance(int slot) const
{
    return validSlot(slot) ? viewAdvance_[static_cast<std::size_t>(slot)].load(std::memory_order_acquire) : -1;
}

void SampleHistory::setViewAdvance(int slot, std::int32_t value)
{
    if (validSlot(slot))
        viewAdvance_[static_cast<std::size_t>(slot)].store(value, std::memory_order_release);
}

bool SampleHistory::waitForSamples(int guiIndex)
{
    return events_ ? events_->waitFor(guiIndex, kSampleWait) : false;
}

void SampleHistory::copyOut(std::int64_t start, int n, float* out) const
{
    const int size = size_.load(std::memory_order_acquire);
    // The remainder keeps the sign of start: with size 52,672, start -100 gives -100 and then
    // 52,572.
    std::int64_t i = start % size;
    if (i < 0)
        i += size;
    for (int k = 0; k < n; ++k) {
        out[k] = get(ring_.get(), i) * kOversampling;
        if (++i >= size)
            i = 0;
    }
}

float SampleHistory::sampleAt(int index) const
{
    const int size = size_.load(std::memory_order_acquire);
    return index >= 0 && index < size ? get(ring_.get(), index) : 0.0f;
}

float SampleHistory::recentPeak() const
{
    const int size = size_.load(std::memory_order_acquire);
    const int r = static_cast<int>(sampleRate_ / kRate + 0.5f);
    // At 192 kHz r is 1, so the scan starts 1,280 behind headPos_. With headPos_ at 500 and size
    // 52,672 that is -780, brought to 51,892; the scan reads 780 cells to the end and then 0 to
    // 243.
    std::int64_t i = std::int64_t{headPos_.load(std::memory_order_acquire)} - 1024 * r - 256 * kOversampling;
    i = i % size;
    if (i < 0)
        i += size;
    float peak = 0.0f;
    for (int k = 0; k < 1024; ++k) {
        peak = std::max(peak, std::fabs(get(ring_.get(), i)));
        if (++i >= size)
            i = 0;
    }
    return peak * kOversampling;
}

} // namespace web

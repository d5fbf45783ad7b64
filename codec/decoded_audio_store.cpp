/*
 * Passes decoded blocks from one writing thread to a reader, with samples in a ring of planes and
 * one record per block in a binary heap. A write checks the size, turns the timestamp into an
 * unwrapped position and then a slot, copies each plane in up to two parts and pushes the record
 * last. A take copies the top record's slots out and pops it. The mutex covers the heap; the last
 * stream position belongs to the writer alone.
 */
#include "codec/decoded_audio_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace codec {

namespace {
constexpr std::align_val_t kPlaneAlignment{64};
}

void SamplePlanes::AlignedDelete::operator()(float* p) const
{
    ::operator delete[](p, kPlaneAlignment);
}

// The stride is rounded up to a multiple of 16 floats (64 bytes), so each plane starts aligned:
// length 100 gives 132, then (132 + 15) & ~15 = 144.
SamplePlanes::SamplePlanes(uint32_t planeLength)
    : length(planeLength), stride_(((planeLength + kSpareSlots) + 15u) & ~15u) // whole cache lines per plane
{
    const size_t slots = static_cast<size_t>(stride_) * kPlaneCount;
    float* raw = static_cast<float*>(::operator new[](slots * sizeof(float), kPlaneAlignment));
    std::fill_n(raw, slots, 0.0f);
    storage_.reset(raw);
}

bool DecodedBlockQueue::push(const QueuedBlock& record)
{
    if (size_ >= kCapacity)
        return false;
    uint32_t position = size_++;
    // Later parents move down into the gap until the record fits; one that starts together with
    // its parent stays below it.
    while (position > 0) {
        const uint32_t parent = (position - 1) / 2;
        if (!Timestamp::isBefore(record.info.start(), records_[parent].info.start()))
            break;
        records_[position] = records_[parent];
        position = parent;
    }
    records_[position] = record;
    return true;
}

void DecodedBlockQueue::pop()
{
    // The last record sinks from the root while earlier children move up. If it was the only one,
    // size_ is now 0 and nothing is written back.
    const QueuedBlock last = records_[--size_];
    uint32_t position = 0;
    for (;;) {
        uint32_t child = 2 * position + 1;
        if (child >= size_)
            break;
        if (child + 1 < size_ && Timestamp::isBefore(records_[child + 1].info.start(), records_[child].info.start()))
            ++child;
        if (!Timestamp::isBefore(records_[child].info.start(), last.info.start()))
            break;
        records_[position] = records_[child];
        position = child;
    }
    if (size_ > 0)
        records_[position] = last;
}

DecodedAudioStore::DecodedAudioStore(uint32_t capacity, CodecReporter reporter)
    : planes_(std::max(capacity, 1u)), reporter_(reporter) // a ring needs at least one slot
{
}

uint32_t DecodedAudioStore::ringSlot(uint64_t position, uint32_t index) const
{
    // Reducing the position first keeps the sum small: with 10 slots, position 23 and index 9 give
    // 3 + 9 = 12, so slot 2.
    const uint64_t capacity = planes_.length;
    return static_cast<uint32_t>((position % capacity + index) % capacity);
}

uint64_t DecodedAudioStore::streamPosition(uint64_t timestamp)
{
    // Positions start one circle up, so that a step back from the first
    // block (a late packet, or one from before a wrap) stays positive.
    const int32_t distance = Timestamp::distance(Timestamp(lastPosition_), Timestamp(timestamp));
    // From a last position of 2^32, timestamp 2^32 - 16 is a step of -16, not a jump almost a full
    // circle ahead. Each call moves the reference for the next block.
    lastPosition_ = static_cast<uint64_t>(static_cast<int64_t>(lastPosition_) + distance);
    return lastPosition_;
}

DecodedAudioStore::WriteResult DecodedAudioStore::writeBlock(const DecodedBlockInfo& info, const SamplePlanes& block)
{
    const uint32_t count = info.sampleCount;
    // Tested before streamPosition(), so a refused block leaves the writer's position alone.
    if (count > planes_.length || count > block.length) {
        reporter_.log(QuillLogger::kError, "Decoded block of {} samples does not fit the audio store ({} slots)", count,
                      std::min(planes_.length, block.length));
        return WriteResult::DoesNotFit;
    }
    // The ring first, without the lock: the record pushed below publishes it.
    const uint32_t start = ringSlot(streamPosition(info.timestamp), 0);
    // With 10 slots, start 7 and count 5, three samples go to slots 7 to 9 and two to slots 0 and
    // 1.
    const uint32_t firstPart = std::min(count, planes_.length - start);
    for (int p = 0; p < SamplePlanes::kPlaneCount; ++p) {
        std::memcpy(planes_.plane(p) + start, block.plane(p), firstPart * sizeof(float));
        std::memcpy(planes_.plane(p), block.plane(p) + firstPart, (count - firstPart) * sizeof(float));
    }
    return queueRecord(info, start);
}

namespace {

// Output samples [from, to) of a stuffed block into `ring` from `slot` on:
// every `upsampling`-th one (from output sample 0 on) is the next source
// sample, the rest are zeros.
void writeStuffedPart(float* ring, const float* source, uint32_t upsampling, uint32_t from, uint32_t to)
{
    std::memset(ring, 0, (to - from) * sizeof(float)); // all bits zero: +0.0f
    uint32_t i = (from + upsampling - 1) / upsampling; // the first source sample at or after `from`
    // For `from` 5 and upsampling 4, i is 8 / 4 = 2 and j starts at 8 - 5 = 3, so source sample 2
    // lands on output sample 8.
    for (uint32_t j = i * upsampling - from; j < to - from; j += upsampling)
        ring[j] = source[i++];
}

} // namespace

DecodedAudioStore::WriteResult DecodedAudioStore::writeStuffedBlock(const DecodedBlockInfo& info,
                                                                    const SamplePlanes& block, uint32_t upsampling)
{
    const uint32_t count = info.sampleCount;
    if (upsampling <= 1)
        return writeBlock(info, block);
    // The source samples needed are rounded up: 10 output samples at upsampling 4 take 13 / 4 = 3,
    // for outputs 0, 4 and 8.
    if (count > planes_.length || (count + upsampling - 1) / upsampling > block.length) {
        reporter_.log(QuillLogger::kError, "Decoded block of {} samples does not fit the audio store ({} slots)", count,
                      std::min(planes_.length, block.length * upsampling));
        return WriteResult::DoesNotFit;
    }
    const uint32_t start = ringSlot(streamPosition(info.timestamp), 0);
    const uint32_t firstPart = std::min(count, planes_.length - start);
    for (int p = 0; p < SamplePlanes::kPlaneCount; ++p) {
        writeStuffedPart(planes_.plane(p) + start, block.plane(p), upsampling, 0, firstPart);
        writeStuffedPart(planes_.plane(p), block.plane(p), upsampling, firstPart, count);
    }
    return queueRecord(info, start);
}

DecodedAudioStore::WriteResult DecodedAudioStore::queueRecord(const DecodedBlockInfo& info, uint32_t start)
{
    std::unique_lock lock(mutex_);
    if (!queue_.push(QueuedBlock{info, start})) {
        // Released before logging, so the reader does not wait for the log call.
        lock.unlock();
        reporter_.log(QuillLogger::kCritical, "Cannot store decoded audio metadata, no space left");
        return WriteResult::QueueFull;
    }
    return WriteResult::Stored;
}

bool DecodedAudioStore::takeBlock(DecodedBlockInfo& info, SamplePlanes& destination)
{
    std::lock_guard lock(mutex_);
    if (queue_.size() == 0)
        return false;
    info = queue_.top().info;
    // A short destination clips the copy, but info.sampleCount keeps the block's full count, and
    // the pop drops the rest.
    const uint32_t count = std::min(info.sampleCount, destination.length);
    const uint32_t start = queue_.top().ringStart;
    const uint32_t firstPart = std::min(count, planes_.length - start);
    for (int p = 0; p < SamplePlanes::kPlaneCount; ++p) {
        std::memcpy(destination.plane(p), planes_.plane(p) + start, firstPart * sizeof(float));
        std::memcpy(destination.plane(p) + firstPart, planes_.plane(p), (count - firstPart) * sizeof(float));
    }
    queue_.pop();
    return true;
}

std::optional<Timestamp> DecodedAudioStore::nextTimestamp() const
{
    std::lock_guard lock(mutex_);
    if (queue_.size() == 0)
        return std::nullopt;
    return queue_.top().info.start();
}

void DecodedAudioStore::clear()
{
    // lastPosition_ stays as it is, so the next block is still placed relative to the last one
    // written.
    std::lock_guard lock(mutex_);
    queue_.clear();
}

uint32_t DecodedAudioStore::queuedBlocks() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace codec

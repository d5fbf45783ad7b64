/*
 * Carries float samples between a writing and a reading side through rings of fixed capacity, with
 * one plane or several. The read and write positions are running 64-bit totals, turned into slots
 * only when the data is touched, so their difference is the fill. A transfer claims what fits or
 * is there, copies it in up to two pieces around the end of the slots, and then moves its counter.
 * A read may move by less than it copied, which gives overlapping windows, and overlap-add writing
 * is the counterpart: it keeps unfinished sums in the slots past the write position.
 */
#include "player/sample_ring.h"

#include <algorithm>
#include <cstring>

namespace player {
namespace {

// Copies n samples out of a ring plane starting at slot `start`, in at most
// two pieces (up to the end of the slots, then from slot 0).
void copyOut(const float* plane, uint32_t capacity, uint32_t start, float* destination, uint32_t n)
{
    if (n == 0)
        return; // the caller's pointer may be null for an empty request
    // With a capacity of 1000, start 900 and n 300, 100 samples come from slots 900 to 999 and 200
    // from slot 0 on. This needs start below capacity and n no larger than it.
    const uint32_t first = std::min(capacity - start, n);
    std::memcpy(destination, plane + start, first * sizeof(float));
    std::memcpy(destination + first, plane, (n - first) * sizeof(float));
}

void copyIn(float* plane, uint32_t capacity, uint32_t start, const float* source, uint32_t n)
{
    if (n == 0)
        return; // the caller's pointer may be null for an empty request
    const uint32_t first = std::min(capacity - start, n);
    std::memcpy(plane + start, source, first * sizeof(float));
    std::memcpy(plane, source + first, (n - first) * sizeof(float));
}

// Needs no early return for n of 0, as neither loop then touches source.
void addIn(float* plane, uint32_t capacity, uint32_t start, const float* source, uint32_t n)
{
    const uint32_t first = std::min(capacity - start, n);
    float* a = plane + start;
    for (uint32_t i = 0; i < first; ++i)
        a[i] += source[i];
    for (uint32_t i = first; i < n; ++i)
        plane[i - first] += source[i];
}

} // namespace

// A capacity of 0 is raised to 1: otherwise it would pass the power-of-two test and the mask would
// wrap to all ones.
RingCounters::RingCounters(std::string name, QuillLogger::Logger& logger, uint32_t capacity)
    : logger_(logger),
      name_(std::move(name)),
      capacity_(std::max<uint32_t>(capacity, 1)),
      isPowerOfTwo_((capacity_ & (capacity_ - 1)) == 0),
      mask_(capacity_ - 1u)
{
}

uint32_t RingCounters::available() const
{
    const uint64_t w = writeCounter_.load();
    const uint64_t r = readCounter_.load();
    // A read position ahead of the write position counts as empty; the unsigned difference would
    // otherwise wrap to a huge fill.
    return w > r ? static_cast<uint32_t>(w - r) : 0u;
}

// Empties the ring by making both positions equal. The samples stay in their slots, including sums
// pending past the write position.
void RingCounters::resetCounters(uint64_t position)
{
    writeCounter_.store(position);
    readCounter_.store(position);
}

RingCounters::Run RingCounters::claimWrite(uint32_t count)
{
    const uint64_t w = writeCounter_.load();
    const uint64_t r = readCounter_.load();
    const uint64_t used = w > r ? w - r : 0;
    const uint64_t free = used < capacity_ ? capacity_ - used : 0;
    // With capacity 1000, w 1500 and r 700, 800 are used and 200 free, so a request for 300 is cut
    // to 200 and logged.
    const uint32_t written = static_cast<uint32_t>(std::min<uint64_t>(count, free));
    if (written < count)
        logger_.log(QuillLogger::kError, "Buffer too full: cannot write {:d} samples @ {} (writing {})", count, name_,
                    written);
    return Run{w, written};
}

RingCounters::Run RingCounters::claimRead(uint32_t count) const
{
    const uint64_t w = writeCounter_.load();
    const uint64_t r = readCounter_.load();
    const uint64_t fill = w > r ? w - r : 0;
    return Run{r, static_cast<uint32_t>(std::min<uint64_t>(count, fill))};
}

void RingCounters::finishRead(uint32_t count, uint32_t copied, uint32_t slide)
{
    // Sliding stops at what was copied, so a read cannot carry the position past the written
    // samples. A full read of 1024 with slide 256 leaves 768 samples to be read again.
    readCounter_.fetch_add(std::min(slide, copied));
    if (copied < count)
        logger_.log(QuillLogger::kError,
                    "Buffer empty, but {:d} samples requested @ {} (reading {} instead, sliding size {})", count, name_,
                    copied, slide);
}

SampleRing::SampleRing(std::string name, QuillLogger::Logger& logger, uint32_t capacity)
    : RingCounters(std::move(name), logger, capacity), data_(capacity_, 0.0f)
{
}

uint32_t SampleRing::read(float* destination, uint32_t count, uint32_t slide)
{
    const Run run = claimRead(count);
    copyOut(data_.data(), capacity_, slotOf(run.first), destination, run.count);
    finishRead(count, run.count, slide);
    if (run.count < count)
        std::fill(destination + run.count, destination + count, 0.0f);
    return run.count;
}

const float* SampleRing::readInPlace(float* destination, uint32_t count, uint32_t slide)
{
    const Run run = claimRead(count);
    const uint32_t start = slotOf(run.first);
    // A short run or one that wraps cannot be handed out as one pointer; read() then copies, pads
    // with zeros and moves the position itself.
    if (run.count < count || count > capacity_ - start) {
        read(destination, count, slide);
        return destination;
    }
    // The slid samples count as free from here on, so the caller must finish with the returned
    // pointer before a write reaches those slots.
    finishRead(count, count, slide);
    return data_.data() + start;
}

uint32_t SampleRing::write(const float* source, uint32_t count)
{
    const Run run = claimWrite(count);
    copyIn(data_.data(), capacity_, slotOf(run.first), source, run.count);
    // Moved only after the copy, so the fill never includes slots still being written.
    writeCounter_.fetch_add(run.count);
    return run.count;
}

// All or nothing, and without a log entry: a null first pointer means count does not fit. The
// write position stays put; samples beyond the first piece belong at slot 0.
SampleRing::WriteSlots SampleRing::slotsToWrite(uint32_t count)
{
    const uint64_t w = writeCounter_.load();
    const uint64_t r = readCounter_.load();
    const uint64_t used = w > r ? w - r : 0;
    if (used + count > capacity_)
        return WriteSlots{nullptr, 0, nullptr};
    const uint32_t start = slotOf(w);
    return WriteSlots{data_.data() + start, std::min(capacity_ - start, count), data_.data()};
}

// Zeroes slots from the write position on, giving overlap-add a clean start. A count above the
// free room would erase unread samples.
void SampleRing::clearAhead(uint32_t count)
{
    const uint32_t start = slotOf(writeCounter_.load());
    const uint32_t n = std::min(count, capacity_);
    const uint32_t first = std::min(capacity_ - start, n);
    std::fill(data_.data() + start, data_.data() + start + first, 0.0f);
    std::fill(data_.data(), data_.data() + (n - first), 0.0f);
}

bool SampleRing::writeOverlapAdd(const float* frame, uint32_t count, uint32_t hop)
{
    if (hop > count)
        return false;
    const uint64_t w = writeCounter_.load();
    const uint64_t r = readCounter_.load();
    const uint64_t used = w > r ? w - r : 0;
    // The whole frame must fit, not just the hop, because its tail is also laid into slots past
    // the new write position.
    if (used + count > capacity_) {
        logger_.log(QuillLogger::kError, "Buffer too full: cannot write {:d} samples in sliding window @ {}", count,
                    name_);
        return false;
    }
    // For count 1024 and hop 256, 768 samples are added to the sums of earlier frames and the last
    // 256 overwrite stale slots. Only 256 then become readable; later frames still add to the
    // rest.
    const uint32_t head = count - hop;
    addIn(data_.data(), capacity_, slotOf(w), frame, head);
    copyIn(data_.data(), capacity_, slotOf(w + head), frame + head, hop);
    writeCounter_.fetch_add(hop);
    return true;
}

MultiChannelSampleRing::MultiChannelSampleRing(std::string name, QuillLogger::Logger& logger, uint32_t capacity,
                                               uint32_t blockStride)
    : RingCounters(std::move(name), logger, capacity),
      blockStride_(blockStride),
      planes_(static_cast<size_t>(capacity_) * kPlanes, 0.0f)
{
}

uint32_t MultiChannelSampleRing::write(const float* source, uint32_t count, uint32_t sourceStride)
{
    const Run run = claimWrite(count);
    const uint32_t start = slotOf(run.first);
    // The planes lie one after another, capacity_ floats apart, and share one pair of counters, so
    // they stay aligned.
    for (uint32_t p = 0; p < kPlanes; ++p)
        copyIn(planes_.data() + static_cast<size_t>(p) * capacity_, capacity_, start,
               source + static_cast<size_t>(p) * sourceStride, run.count);
    writeCounter_.fetch_add(run.count);
    return run.count;
}

uint32_t MultiChannelSampleRing::read(float* destination, uint32_t count, uint32_t slide,
                                      uint32_t destinationStride, uint32_t planes)
{
    // Reading fewer planes still moves the shared position, so the slid samples of the planes left
    // out are skipped too.
    planes = std::min(planes, kPlanes);
    const Run run = claimRead(count);
    const uint32_t start = slotOf(run.first);
    for (uint32_t p = 0; p < planes; ++p)
        copyOut(planes_.data() + static_cast<size_t>(p) * capacity_, capacity_, start,
                destination + static_cast<size_t>(p) * destinationStride, run.count);
    finishRead(count, run.count, slide);
    if (run.count < count) {
        for (uint32_t p = 0; p < planes; ++p) {
            float* plane = destination + static_cast<size_t>(p) * destinationStride;
            std::fill(plane + run.count, plane + count, 0.0f);
        }
    }
    return run.count;
}

} // namespace player

/*
 * Places impulse pairs block by block in a ring that a reader drains. generate() clears the
 * stretch from the previous block's last bit boundary to this block's, writes the impulses and
 * then adds the stretch to what read() may take. Ring index and stream time share their low 13
 * bits, so restart() moves them together. read() has to keep up, since generate() clears without
 * looking at unread samples.
 */
#include "player/rds_generator.h"

#include <algorithm>
#include <cmath>

namespace player {
namespace {

constexpr uint32_t kIndexMask = RdsGenerator::kBufferLength - 1;
// Tested before the increment, so the 22nd bad block since a restart is the first that can warn.
constexpr int32_t kSilentBadIntervals = 20;

uint64_t circle(uint64_t value)
{
    return value & 0xFFFFFFFFu;
}

// Reduces a buffer position into [0, 8192).
float wrapPosition(float position)
{
    const float length = static_cast<float>(RdsGenerator::kBufferLength);
    position -= length * std::floor(position / length);
    // A tiny negative position such as -0.00001 rounds to 8192.0 above, so it is folded to 0.
    return position >= length ? 0.0f : position;
}

} // namespace

RdsGenerator::RdsGenerator(PacketErrorChannel& lines) : lines_(lines), buffer_(kBufferLength, 0.0f)
{
    intervalHistory_.fill(kNominalInterval);
}

// Phase 0.75 with both flags set gives q = 1, h = 1 and d = 1.25 bits: x is about 202.1 samples, r
// is 202, and the odd h means inverted.
RdsGenerator::BitDelay RdsGenerator::bitDelay(const codec::RdsBlockData& rds)
{
    const float phase = rds.bitPhase;
    const int q = phase >= 0.5f ? 1 : 0;
    const int h = static_cast<int>(rds.phaseFlag7) + static_cast<int>(rds.phaseFlag6) - q;
    const float d = (phase - std::trunc(phase)) + static_cast<float>(h) / 2.0f;
    const float x = d / kBitsPerSample;
    return BitDelay{x, static_cast<uint32_t>(std::max(0.0f, std::round(x))), (h & 1) != 0};
}

void RdsGenerator::restart(uint64_t timestamp)
{
    needsReset_ = true;
    readIndex_ = static_cast<uint32_t>(timestamp) & kIndexMask;
    available_ = 0;
    badIntervalCount_ = 0;
    readTimestamp_ = timestamp;
    writePosition_ = timestamp;
}

// Splits the value linearly: 8 at position 100.25 stores 6 at 100 and 2 at 101.
void RdsGenerator::place(float position, float value)
{
    const float p = wrapPosition(position);
    const auto k = static_cast<uint32_t>(p);
    const float f = p - static_cast<float>(k);
    buffer_[k & kIndexMask] = (1.0f - f) * value;
    buffer_[(k + 1) & kIndexMask] = f * value;
}

void RdsGenerator::generate(const codec::RdsBlockData& rds, float rdsGain, uint64_t timestamp, uint32_t length)
{
    if (timestamp != expectedTimestamp_) {
        if (QuillLogger::Logger* logger = lines_.logger())
            logger->log(QuillLogger::kDebug, "Resetting RDS generator, received {}, expected {}", timestamp,
                        expectedTimestamp_);
        restart(timestamp);
    }
    expectedTimestamp_ = circle(timestamp + length);

    const BitDelay delay = bitDelay(rds);
    const uint64_t end = circle(timestamp + length - delay.rounded);
    // The 32-bit difference holds across the timestamp wrap. For a 1024-sample block whose delay
    // goes from 202 to 40, the span is 1024 + 202 - 40 = 1186.
    const uint32_t span = static_cast<uint32_t>(end - writePosition_);
    // A block not longer than its bit delay, or a span the buffer cannot
    // hold, cannot be placed: taken modulo 2^32 it would clear and hand out
    // about 2^32 samples. Such a block is a discontinuity: the generator
    // restarts where the next block begins.
    if (length <= delay.rounded || span >= kBufferLength) {
        if (QuillLogger::Logger* logger = lines_.logger())
            logger->log(QuillLogger::kDebug, "Resetting RDS generator, block of {} samples at {} cannot be placed",
                        length, timestamp);
        restart(expectedTimestamp_);
        return;
    }

    const uint32_t start = static_cast<uint32_t>(writePosition_) & kIndexMask;
    const uint32_t first = std::min(span, kBufferLength - start);
    std::fill(buffer_.data() + start, buffer_.data() + start + first, 0.0f);
    std::fill(buffer_.data(), buffer_.data() + (span - first), 0.0f);

    const uint32_t bitCount = std::min<uint32_t>(rds.bitCount, 63);
    // After a restart the span does not begin at a bit boundary, so the nominal value replaces the
    // measurement.
    float interval = 0.0f;
    if (bitCount != 0)
        interval = needsReset_ ? kNominalInterval : static_cast<float>(span) / static_cast<float>(2 * bitCount);
    if (!(interval > 80.0f && interval < 81.0f)) {
        if (badIntervalCount_ > kSilentBadIntervals && bitCount != 0)
            lines_.log(QuillLogger::kWarning, "RDS decoder: interval out of range");
        ++badIntervalCount_;
    }

    // Only history within 0.2 of this interval is averaged, which keeps outliers out; the interval
    // itself seeds the sum, so the divisor is at least 1.
    const float lo = interval - 0.2f;
    const float hi = interval + 0.2f;
    float sum = interval;
    float count = 1.0f;
    for (float v : intervalHistory_) {
        const bool near = v >= lo && v <= hi;
        sum += near ? v : 0.0f;
        count += near ? 1.0f : 0.0f;
    }
    const float average = sum / count;
    intervalHistory_[historyIndex_] = interval;
    historyIndex_ = (historyIndex_ + 1) % kHistoryLength;

    float position = impulsePosition_;
    if (bitCount != 0) {
        // Adding r - x restores the fraction lost in rounding; half an interval before the
        // boundary is where the last impulse lands.
        position = (static_cast<float>(delay.rounded) - delay.samples) + static_cast<float>(end & kIndexMask)
                   - average / 2.0f;
        const float length8192 = static_cast<float>(kBufferLength);
        // Adding the length first carries the distance over the ring's end: from 8100 to 1800 it
        // is 1892.
        const float distance = position + length8192 - impulsePosition_;
        const float step = (distance - length8192 * std::trunc(distance / length8192)) / static_cast<float>(2 * bitCount);
        const float amplitude = average * rdsGain;
        for (uint32_t i = 0; i < bitCount; ++i) {
            const bool bit = rds.bit(i) != delay.inverted;
            const float s = bit ? amplitude : -amplitude;
            place(impulsePosition_ + step * static_cast<float>(2 * i + 1), s);
            place(impulsePosition_ + step * static_cast<float>(2 * i + 2), -s);
        }
    }

    writePosition_ = end;
    available_ += span;
    impulsePosition_ = position;
    needsReset_ = false;
}

uint32_t RdsGenerator::read(float* chunk, uint64_t* timestamp)
{
    const uint32_t count = std::min(available_, kChunkLength);
    // The copy splits at the ring's end: 500 samples from index 8000 are 192, then 308 from index
    // 0.
    const uint32_t first = std::min(count, kBufferLength - readIndex_);
    std::copy(buffer_.data() + readIndex_, buffer_.data() + readIndex_ + first, chunk);
    std::copy(buffer_.data(), buffer_.data() + (count - first), chunk + first);
    readIndex_ = (readIndex_ + count) & kIndexMask;
    available_ -= count;
    *timestamp = readTimestamp_;
    readTimestamp_ = circle(readTimestamp_ + count);
    return count;
}

} // namespace player

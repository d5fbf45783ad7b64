#include "player/mpx_output_buffer.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "logging/log_entry.h"
#include "player/cpu_features.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace player {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }

// The decoder delay held to its range; a value that is not a number counts
// as the default, so a broken setting neither empties nor overruns the buffer.
float usableDelay(float seconds)
{
    if (!std::isfinite(seconds))
        return MpxOutputBuffer::kDefaultDelaySeconds;
    return std::clamp(seconds, MpxOutputBuffer::kMinDelaySeconds, MpxOutputBuffer::kMaxDelaySeconds);
}

template <class T>
T loadField(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(kRelaxed);
}
template <class T>
void storeField(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, kRelaxed);
}

// The level watch's band, as fractions of the capacity: a fill beyond the
// outer limits leaves it, one back within the inner limits returns to it.
// A level that stays beyond the outer limits for a grace time and the delay
// is re-centred.
constexpr double kLeaveBandBelow = 0.25;
constexpr double kLeaveBandAbove = 0.75;
constexpr double kBackInBandAbove = 0.3;
constexpr double kBackInBandBelow = 0.7;

// A stream whose sound card played less than this share of the stream time
// its blocks brought came faster than its own pace: packets that waited
// somewhere catching up, not a stream that goes on. One at its pace keeps
// within a few per cent of it over a quarter of the delay (jitter, the
// card's periods); a backlog drained at twice the pace shows a half.
constexpr double kSteadyPace = 0.8;

// A stream that sent nothing for a quarter of the decoder delay or more
// (an eighth of the capacity) has stopped; a shorter wait is a late packet.
uint32_t stoppedSamples(uint32_t cap) { return cap / 8; }

void emptySlot(MpxOutputSlot& slot)
{
    storeField(slot.composite, 0.0f);
    storeField(slot.pilotPhase, 0.0f);
    storeField(slot.timestamp, MpxOutputBuffer::kEmpty);
}

} // namespace

MpxOutputBuffer::MpxOutputBuffer(QuillmuxInstanceConfig& config, uint32_t sampleRate, uint32_t maxSlots)
    : config_(config),
      sampleRate_(sampleRate),
      maxSlots_(std::max<uint32_t>(maxSlots, 1)),
      pilotPhaseStep_(19000.0 / sampleRate),
      slots_(maxSlots_)
{
}

uint32_t MpxOutputBuffer::capacityFor(float delaySeconds, uint32_t sampleRate, uint32_t maxSlots)
{
    const float delay = usableDelay(delaySeconds);
    const float slots = (delay + delay) * static_cast<float>(sampleRate);
    const uint32_t cap = slots >= static_cast<float>(maxSlots) ? maxSlots : static_cast<uint32_t>(slots);
    return std::max<uint32_t>(cap, 1);
}

uint32_t MpxOutputBuffer::capacity() const
{
    return capacityFor(config_.qmuxDecoderDelay.load(kRelaxed), sampleRate_, maxSlots_);
}

MpxOutputBuffer::Mark MpxOutputBuffer::loadMark(uint32_t cap) const
{
    const uint64_t mark = writeMark_.load(std::memory_order_acquire);
    return {low32(mark) % cap, static_cast<uint32_t>(mark >> 32)};
}

uint32_t MpxOutputBuffer::expectedTimestamp(const Mark& mark, uint32_t position, uint32_t cap)
{
    uint32_t behind = (mark.position + cap - position) % cap;
    if (behind == 0)
        behind = cap;
    return mark.nextTimestamp - behind;
}

uint32_t MpxOutputBuffer::fillFor(uint32_t cap, const Mark& mark, uint32_t readPosition) const
{
    const uint32_t fill = (mark.position + cap - readPosition) % cap;
    if (fill != 0)
        return fill;
    // Equal positions: empty, unless the writer has gone a whole capacity
    // round and the slot to play next holds a current sample.
    const int64_t stamp = loadField(slots_[readPosition].timestamp);
    return stamp != kEmpty && low32(static_cast<uint64_t>(stamp)) == expectedTimestamp(mark, readPosition, cap) ? cap
                                                                                                              : 0;
}

uint32_t MpxOutputBuffer::fill() const
{
    const uint32_t cap = capacity();
    return fillFor(cap, loadMark(cap), readPosition_.load(std::memory_order_acquire) % cap);
}

uint32_t MpxOutputBuffer::readPosition() const
{
    return readPosition_.load(std::memory_order_acquire) % capacity();
}

int64_t MpxOutputBuffer::timestampAtReadPosition() const
{
    const uint32_t cap = capacity();
    const uint32_t position = readPosition_.load(std::memory_order_acquire) % cap;
    const int64_t stamp = loadField(slots_[position].timestamp);
    if (stamp == kEmpty || low32(static_cast<uint64_t>(stamp)) != expectedTimestamp(loadMark(cap), position, cap))
        return kEmpty;
    return stamp;
}

void MpxOutputBuffer::clear()
{
    for (auto& slot : slots_)
        emptySlot(slot);
}

void MpxOutputBuffer::moveRead(uint64_t timestamp)
{
    config_.logger().log(QuillLogger::kTrace, "Moving read in MPX buffer to {}", timestamp);
    moveReadTimestamp_.store(timestamp, kRelaxed);
    moveReadPending_.exchange(true);
}

void MpxOutputBuffer::requestReadJump(uint32_t target, bool clearsSilence)
{
    readJumpTarget_.store(target, kRelaxed);
    readJumpClearsSilence_.exchange(clearsSilence);
    readJumpRequested_.exchange(true);
}

void MpxOutputBuffer::abandonLine(uint32_t cap, uint32_t position)
{
    // The unread rest of the old line is never played: left in place, a
    // sample of it could match its slot's expected timestamp on the new line.
    const uint32_t reader = readPosition_.load(std::memory_order_acquire) % cap;
    emptySlots(reader, fillFor(cap, {position, low32(nextWriteTimestamp_)}, reader), cap);
}

uint64_t MpxOutputBuffer::samplesSince(int64_t arrivalNs) const
{
    if (arrivalNs <= 0)
        return 0;
    const int64_t ns = platform::steadyNowNs() - arrivalNs;
    return ns > 0 ? static_cast<uint64_t>(static_cast<double>(ns) * 1e-9 * sampleRate_) : 0;
}

uint32_t MpxOutputBuffer::lineStartRead(uint32_t position, uint32_t cap, int64_t arrivalNs) const
{
    // The reader starts half a capacity behind the block, less the time the
    // block has waited since its first packet arrived: a new stream plays
    // one decoder delay after its arrival, also when its first blocks come
    // late and all at once (a restarted encoder's packets held until the
    // old stream had stopped, datagrams that waited in the receive ring).
    // Started from the write instead, the delay would grow by that wait and
    // stay so until the level watch cut it back.
    const uint64_t waited = samplesSince(arrivalNs);
    return static_cast<uint32_t>((uint64_t{position} + cap / 2 + std::min<uint64_t>(waited, cap - cap / 2)) % cap);
}

void MpxOutputBuffer::write(uint64_t timestamp, const float* composite, const float* pilotPhase, uint32_t count)
{
    if (count == 0)
        return;
    auto& logger = config_.logger();
    const uint32_t cap = capacity();
    count = std::min(count, cap);
    uint32_t position = writePosition_ % cap;
    // What the reader has left of the stream line as written so far.
    const uint32_t left =
        fillFor(cap, {position, low32(nextWriteTimestamp_)}, readPosition_.load(std::memory_order_acquire) % cap);
    bool newLine = false;

    if (moveReadPending_.load()) {
        const uint32_t target = static_cast<uint32_t>(moveReadTimestamp_.load(kRelaxed) % cap);
        abandonLine(cap, position);
        logger.log(QuillLogger::kDebug, "Moving write pos from {} to {} after moveRead", position, target);
        moveReadPending_.exchange(false);
        position = target;
        requestReadJump(lineStartRead(target, cap, blockArrivalNs_), true);
        newLine = true;
    } else if (timestamp != nextWriteTimestamp_) {
        const uint32_t gap = low32(timestamp) - low32(nextWriteTimestamp_);
        logger.log(QuillLogger::kDebug, "Received TS {}, last written {}, moving write pos by {} samples", timestamp,
                   nextWriteTimestamp_, uint64_t{gap});
        if (uint64_t{gap} + count <= uint64_t{cap} - left) {
            // A gap in front of the reader: the skipped slots play as pilot.
            position = static_cast<uint32_t>((uint64_t{position} + gap) % cap);
        } else {
            // An earlier timestamp, or one so far ahead that the block would
            // land behind the reader: the stream line starts again, one
            // decoder delay ahead of playout, instead of at an arbitrary
            // distance from it.
            abandonLine(cap, position);
            position = static_cast<uint32_t>(low32(timestamp) % cap);
            config_.packetErrors.log(QuillLogger::kInfo,
                                     "Stream timestamp {} does not follow {}, playing it one delay from now",
                                     timestamp, nextWriteTimestamp_);
            requestReadJump(lineStartRead(position, cap, blockArrivalNs_), true);
            newLine = true;
        }
    }
    const uint32_t blockPosition = position;

    // Store the block in at most two runs; note unread samples of the current
    // stream line (written one or more capacities of stream time ago).
    const uint32_t first = std::min(count, cap - position);
    const uint32_t stamp0 = low32(timestamp);
    bool overwrote = false;
    auto store = [&](uint32_t slotIndex, uint32_t i) {
        MpxOutputSlot& slot = slots_[slotIndex];
        const uint32_t stamp = stamp0 + i;
        const int64_t previous = loadField(slot.timestamp);
        if (previous != kEmpty) {
            const uint32_t age = stamp - low32(static_cast<uint64_t>(previous));
            overwrote |= age != 0 && age % cap == 0;
        }
        storeField(slot.composite, composite[i]);
        storeField(slot.pilotPhase, pilotPhase[i]);
        storeField(slot.timestamp, int64_t{stamp});
    };
    for (uint32_t i = 0; i < first; ++i)
        store(position + i, i);
    for (uint32_t i = first; i < count; ++i)
        store(i - first, i);

    if (!overwrote) {
        overflowBlocks_ = 0;
    } else {
        ++overflowBlocks_;
        // Once per block while a sender runs ahead: through the rate-limited
        // channel, so the log cannot fill the disk.
        config_.packetErrors.log(QuillLogger::kWarning, "MPX Output buffer full, output stream overwritten");
        if (overflowBlocks_ * count > cap) {
            if (auto status = config_.status())
                status->outputBufferFull();
            overflowBlocks_ = 0;
        }
    }

    nextWriteTimestamp_ = low32(timestamp + count);
    writePosition_ = static_cast<uint32_t>((uint64_t{position} + count) % cap);
    const ReturnJudgement judged = judgeReturn({blockPosition, low32(timestamp), count, left}, cap, newLine);
    if (judged.holding)
        return; // published once the stream's pace is known
    writeMark_.exchange(packMark(writePosition_, low32(nextWriteTimestamp_)));

    // A return just placed: the reader has not taken its jump yet.
    const uint32_t filled = judged.placedFill > 0 ? judged.placedFill : fill();
    fillAverageBlocks_ = (fillAverageBlocks_ + 1) % kFillAverageWrites;
    fillAverageSum_ += static_cast<float>(filled) / static_cast<float>(cap);
    if (fillAverageBlocks_ == 0) {
        logger.log(QuillLogger::kInfo, "Buffer filling: {:.6f}", fillAverageSum_ * (100.0f / kFillAverageWrites));
        fillAverageSum_ = 0.0f;
    }

    if (levelMonitoring())
        watchLevel(cap, levelAtArrival(filled, cap));
}

MpxOutputBuffer::SinceLastWrite MpxOutputBuffer::noteWrite(const WrittenBlock& block, uint32_t cap)
{
    SinceLastWrite since;
    const uint64_t served = samplesServed_.load(kRelaxed);
    since.played = served - servedAtLastWrite_;
    since.fallenBehind =
        static_cast<int64_t>(since.played) - static_cast<int32_t>(block.timestamp - writtenTimestamp_);
    // Dry: the reader played all that was buffered after the last write, and pilot since.
    if (block.left == 0 && since.played > filledAtLastWrite_)
        since.dry = since.played - filledAtLastWrite_;
    since.buffered =
        fillFor(cap, {writePosition_, low32(nextWriteTimestamp_)}, readPosition_.load(std::memory_order_acquire) % cap);
    servedAtLastWrite_ = served;
    writtenTimestamp_ = block.timestamp;
    filledAtLastWrite_ = since.buffered;
    return since;
}

MpxOutputBuffer::ReturnJudgement MpxOutputBuffer::judgeReturn(const WrittenBlock& block, uint32_t cap, bool newLine)
{
    // A stream that stopped and went on from its last timestamp, or a
    // little ahead (a stalled input, an encoder restarted on its own time
    // line), comes back behind the time line the buffer kept: the reader
    // played on through the pause out of what was buffered. Left within the
    // level watch's band it plays on without a gap, the pause taken from the
    // delay. Left below it, it would play near-dry, running short at every
    // late packet, until the level watch cut a second out of it seconds
    // later; it plays one delay after its arrival instead, as a new start
    // does: one gap, at the return, while the listener hears the pause
    // anyway. (A reader that has played pilot for a quarter of the delay
    // places it so by itself, at once.)
    //
    // Fallen behind means by a quarter of the delay or more of the sound
    // card's time between two writes, with no more left than where the
    // level watch counts a buffer back in its band. A sender slower than
    // its clock falls behind a little at every block and is left to the
    // level watch. The writes also stop when the program falls behind (a
    // busy machine, a worker that waits for a missing block, a flood of
    // datagrams) or the network holds packets back; but then the blocks
    // come late from their arrival, or what waited comes faster than the
    // stream's pace to catch up. So the return is judged once the stream
    // has gone on for a quarter of the delay: it is placed only if it came
    // at the sound card's pace, with no block held up a quarter of the delay
    // in the program, and with the buffer's level (noteReturnBlock) on
    // average less than a block above the band's lower edge; otherwise it
    // plays on. The level is measured as the level watch measures it (as
    // of the block's arrival), so that the two never disagree about it: a
    // stream left under the edge would stay beyond it and be cut by the
    // watch later, so it is placed here; one played on keeps a block's
    // margin above it, and a late packet that takes it past the edge for a
    // moment is no cut (see watchLevel). A reader that would reach the
    // returning blocks before the judgement does not see them until then:
    // run dry, it stays in its pilot, and the gap is one.
    const SinceLastWrite since = noteWrite(block, cap);
    if (newLine || !levelMonitoring()) {
        returnCheck_.pending = false;
        return {};
    }
    const uint32_t stopped = stoppedSamples(cap);
    const bool heldUp = samplesWaited() >= stopped;
    if (!returnCheck_.pending) {
        const bool low = static_cast<double>(since.buffered) <= kBackInBandAbove * cap;
        if (since.fallenBehind < stopped || !low || heldUp || since.dry >= stopped || readJumpRequested_.load())
            return {};
        returnCheck_ = {true, block.left < stopped, servedAtLastWrite_, block.timestamp, block.left};
    } else if (heldUp) {
        returnCheck_.pending = false;
        return {};
    }
    noteReturnBlock(block, cap);
    const auto streamSince = static_cast<int32_t>(block.timestamp - returnCheck_.timestamp);
    if (streamSince < static_cast<int32_t>(stopped))
        return {returnCheck_.holding, 0};
    returnCheck_.pending = false;
    const uint64_t playedSince = servedAtLastWrite_ - returnCheck_.served;
    const double level = static_cast<double>(returnCheck_.levelSum) / returnCheck_.writes;
    if (static_cast<double>(playedSince) < kSteadyPace * streamSince)
        return {}; // catching up
    if (level >= kLeaveBandBelow * cap + block.count)
        return {};
    // This block plays one delay after its arrival; so does the stream
    // before it, which came at the same pace. Its arrival as the least late
    // of the blocks since the return puts it: a packet that happened to
    // come late would add its lateness to the delay for good.
    const int64_t onTimeNs =
        returnCheck_.earliestNs == 0 ? blockArrivalNs_ : returnCheck_.earliestNs + streamNs(streamSince);
    const uint32_t target = lineStartRead(block.position, cap, onTimeNs);
    const uint32_t ahead = (block.position + cap - target) % cap; // what the reader will find before the block
    if (uint64_t{ahead} + block.count <= since.buffered)
        return {};
    config_.packetErrors.log(QuillLogger::kInfo,
                             "Stream came back after a pause with {:.0f} ms buffered, playing it one delay after "
                             "its arrival",
                             1000.0 * returnCheck_.leftAtReturn / sampleRate_);
    requestReadJump(target, false);
    return {false, ahead + block.count};
}

uint32_t MpxOutputBuffer::levelAtArrival(uint32_t fill, uint32_t cap) const
{
    // With what the reader played while the block waited in the program:
    // a stream is judged by how far ahead of playout it comes, not by how
    // long the program took to write it (a busy machine, a block that
    // waited for its recovery).
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{fill} + samplesWaited(), cap));
}

void MpxOutputBuffer::noteReturnBlock(const WrittenBlock& block, uint32_t cap)
{
    // The level: the middle of the fill's swing from before the write to
    // after it, as of the block's arrival, the level watch's measure.
    returnCheck_.levelSum += levelAtArrival(block.left + block.count / 2, cap);
    ++returnCheck_.writes;
    // The arrival the returning block would have had, had it come as early
    // against the stream's time line as this one.
    if (blockArrivalNs_ <= 0)
        return;
    const int64_t projected =
        blockArrivalNs_ - streamNs(static_cast<int32_t>(block.timestamp - returnCheck_.timestamp));
    if (returnCheck_.earliestNs == 0 || projected < returnCheck_.earliestNs)
        returnCheck_.earliestNs = projected;
}

int64_t MpxOutputBuffer::streamNs(int32_t samples) const
{
    return static_cast<int64_t>(static_cast<double>(samples) * 1e9 / sampleRate_);
}

void MpxOutputBuffer::watchLevel(uint32_t cap, uint32_t filled)
{
    const double f = filled;
    const double c = cap;
    // The low check is always on in this system.
    const bool beyondEdges = f > kLeaveBandAbove * c || f < kLeaveBandBelow * c;
    if (!levelOutOfBand_) {
        if (!beyondEdges)
            return;
        levelOutOfBand_ = true;
        levelOutOfBandSinceNs_ = platform::steadyNowNs();
    } else if (!beyondEdges) {
        // Back within the band's outer edges, short of its inner ones: not
        // reported back yet, but the level no longer stays out. A stream
        // that came back from a pause and plays on just within the band
        // (see judgeReturn) passes its edge at every late packet; cut for
        // that, it would lose at once what the return kept. Only a level
        // that stays beyond the edges for the whole grace is re-centred.
        levelOutOfBandSinceNs_ = platform::steadyNowNs();
    }
    auto& logger = config_.logger();
    const float seconds = static_cast<float>(filled) / static_cast<float>(sampleRate_);
    const float percent = static_cast<float>(filled) / static_cast<float>(cap) * 100.0f;
    const float capacitySeconds = static_cast<float>(cap) / static_cast<float>(sampleRate_);
    if (f > kBackInBandAbove * c && f < kBackInBandBelow * c) {
        levelOutOfBand_ = false;
        logger.log(QuillLogger::kTrace, "Buffer ok again: {}s ({}%, capacity {}s)", seconds, percent, capacitySeconds);
        return;
    }
    logger.log(QuillLogger::kTrace, "Buffer level not optimal: {}s ({}%, capacity {}s)", seconds, percent,
               capacitySeconds);
    const double outOfBandSeconds = static_cast<double>(platform::steadyNowNs() - levelOutOfBandSinceNs_) * 1e-9;
    const float allowed =
        static_cast<float>(kOutOfRangeGraceSeconds) + usableDelay(config_.qmuxDecoderDelay.load(kRelaxed));
    if (outOfBandSeconds > allowed && !readJumpRequested_.load()) {
        const float msFull = static_cast<float>(filled) / static_cast<float>(sampleRate_) * 1000.0f;
        const float msCapacity = static_cast<float>(cap) / static_cast<float>(sampleRate_) * 1000.0f;
        logger.log(QuillLogger::kWarning, "Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting",
                   100.0f * msFull / msCapacity, msFull);
        if (auto status = config_.status())
            status->bufferOutOfRange(msFull, msCapacity);
        requestReadJump(static_cast<uint32_t>((uint64_t{writePosition_} + cap / 2) % cap), false);
        levelOutOfBand_ = false;
    }
}

namespace {

// The pilot's sine at `phase` (cycles, 0 <= phase < 1), read linearly
// between the carrier table's points.
inline float pilotSine(const CarrierRow* rows, double phase)
{
    const float x = static_cast<float>(phase) * static_cast<float>(CarrierTable::kPoints);
    const uint32_t i = std::min(static_cast<uint32_t>(x), CarrierTable::kPoints - 1);
    const float f = x - static_cast<float>(i);
    return (1.0f - f) * rows[i].s1 + f * rows[(i + 1) % CarrierTable::kPoints].s1;
}

// level * pilotSine(rows, phases[k]) for k < count, eight at a time: each
// lane runs pilotSine's operations in its order (no fused multiply-add) and
// reads the same two rows (the next row wraps to the first, not to the
// guard row, whose sine of a whole cycle is not exactly 0), so the bits are
// the same.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void avx2PilotSines(const CarrierRow* rows, const double* phases, uint32_t count,
                                                    float level, float* out)
{
    static_assert((CarrierTable::kPoints & (CarrierTable::kPoints - 1)) == 0);
    static_assert(sizeof(CarrierRow) == 4 * sizeof(float));
    const float* s1 = &rows[0].s1;
    const __m256 points = _mm256_set1_ps(static_cast<float>(CarrierTable::kPoints));
    const __m256i last = _mm256_set1_epi32(CarrierTable::kPoints - 1);
    const __m256i oneRow = _mm256_set1_epi32(1);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 vLevel = _mm256_set1_ps(level);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m128 low = _mm256_cvtpd_ps(_mm256_loadu_pd(phases + k));
        const __m128 high = _mm256_cvtpd_ps(_mm256_loadu_pd(phases + k + 4));
        const __m256 x = _mm256_mul_ps(_mm256_set_m128(high, low), points);
        const __m256i i = _mm256_min_epu32(_mm256_cvttps_epi32(x), last);
        const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(i));
        const __m256i next = _mm256_and_si256(_mm256_add_epi32(i, oneRow), last);
        // Four floats a row.
        const __m256 a = _mm256_i32gather_ps(s1, _mm256_slli_epi32(i, 2), 4);
        const __m256 b = _mm256_i32gather_ps(s1, _mm256_slli_epi32(next, 2), 4);
        const __m256 sine = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, f), a), _mm256_mul_ps(f, b));
        _mm256_storeu_ps(out + k, _mm256_mul_ps(vLevel, sine));
    }
    for (; k < count; ++k)
        out[k] = level * pilotSine(rows, phases[k]);
}
#endif

} // namespace

float MpxOutputBuffer::generatedPilot(double phase) const
{
    return pilotLevel() * pilotSine(carrierTable_.rows(), phase);
}

void MpxOutputBuffer::writeGeneratedPilot(float* out, uint32_t count)
{
    // The phase chain is serial; the table reads are not. Stepped apart
    // in runs, the table reads vectorise, with the same values as
    // generatedPilot() sample by sample.
    constexpr uint32_t kRun = 256;
    double phases[kRun];
    const float level = pilotLevel();
    const CarrierRow* rows = carrierTable_.rows();
    double phase = pilotPhase_;
    for (uint32_t done = 0; done < count;) {
        const uint32_t m = std::min(count - done, kRun);
        for (uint32_t k = 0; k < m; ++k) {
            phase += pilotPhaseStep_;
            if (phase >= 1.0)
                phase -= 1.0;
            phases[k] = phase;
        }
        float* run = out + done;
#if defined(__x86_64__)
        if (cpuFeatures().cpuHasAvx2) {
            avx2PilotSines(rows, phases, m, level, run);
            done += m;
            continue;
        }
#endif
        for (uint32_t k = 0; k < m; ++k)
            run[k] = level * pilotSine(rows, phases[k]);
        done += m;
    }
    pilotPhase_ = phase;
}

void MpxOutputBuffer::reportSilence(uint64_t lastTimestamp, CallbackReportQueue& reports)
{
    const float ms = 1000.0f * static_cast<float>(silenceSamples_) / static_cast<float>(sampleRate_);
    reports.pushAddSilence(ms, lastTimestamp);
}

void MpxOutputBuffer::emptySlots(uint32_t from, uint32_t count, uint32_t cap)
{
    uint32_t slot = from;
    for (uint32_t k = 0; k < count; ++k) {
        emptySlot(slots_[slot]);
        if (++slot == cap)
            slot = 0;
    }
}

void MpxOutputBuffer::emptySkippedSlots(uint32_t from, uint32_t target, uint32_t cap, const Mark& mark)
{
    // A move within the buffered range skips unread samples of the current
    // stream line; a move back (or beyond it) skips none that could match.
    const uint32_t distance = (target + cap - from) % cap;
    if (distance <= fillFor(cap, mark, from))
        emptySlots(from, distance, cap);
}

uint32_t MpxOutputBuffer::returnPosition(uint32_t position, uint32_t buffered, uint32_t cap, const Mark& mark) const
{
    // Stream samples are back after generated pilot: skip what played as
    // pilot meanwhile, so playout stays on the stream's time line (a stream
    // that went on after an outage lands one decoder delay ahead again).
    // A stream that came back ahead of that line (an encoder restarted a
    // little ahead) would leave more than the delay buffered: the gap
    // before it would play as pilot and the buffer stay overfull, so at
    // most the delay is kept.
    // A stream that stopped and came back behind its line (an encoder that
    // stalled and went on from its last timestamps) has less buffered than
    // played as pilot: played at once it would run dry again every few
    // reads, and the level watch would cut a second out of it later. It
    // plays one decoder delay after what it has written, as a new start
    // does: the reader steps back to half a capacity behind the writer, and
    // the slots in between, played already or never written, play as pilot.
    // A stream that only ran short (pilot for less than a quarter of the
    // delay: a late packet, a sender slower than its clock) plays on at
    // once; the level watch re-centres a buffer that stays low.
    const uint32_t delay = cap / 2;
    const bool stopped = generatedPilotSamples_ >= stoppedSamples(cap);
    if (generatedPilotSamples_ < buffered) {
        if (buffered - generatedPilotSamples_ <= delay)
            return static_cast<uint32_t>((uint64_t{position} + generatedPilotSamples_) % cap);
    } else if (!stopped) {
        return buffered > delay ? static_cast<uint32_t>((uint64_t{position} + buffered - delay) % cap) : position;
    }
    return static_cast<uint32_t>((uint64_t{mark.position} + cap - delay) % cap);
}

bool MpxOutputBuffer::playBuffered(float* out, uint32_t n, uint32_t position, uint32_t cap, const Mark& mark)
{
    // The reader's state in locals for the loop: as members, every store to
    // out[] could alias them and force them back to memory each sample.
    uint32_t expected = expectedTimestamp(mark, position, cap);
    uint32_t behind = (mark.position + cap - position) % cap;
    if (behind == 0)
        behind = cap;
    double phase = pilotPhase_;
    uint64_t lastStamp = lastReadTimestamp_;
    const uint64_t silenceBefore = silenceSamples_;
    uint64_t silence = silenceBefore;
    uint32_t slotIndex = position;
    for (uint32_t k = 0; k < n;) {
        // A run within which neither the slot index nor the expected
        // timestamp wraps.
        const uint32_t run = std::min({n - k, cap - slotIndex, behind});
        MpxOutputSlot* slot = &slots_[slotIndex];
        for (uint32_t i = 0; i < run; ++i, ++slot, ++expected) {
            // A slot holds its 32-bit timestamp with the upper half zero, or
            // kEmpty: one comparison of the whole word tells both.
            const int64_t stamp = loadField(slot->timestamp);
            if (stamp == int64_t{expected}) {
                out[k + i] = loadField(slot->composite);
                phase = loadField(slot->pilotPhase);
                lastStamp = static_cast<uint64_t>(stamp);
            } else {
                phase += pilotPhaseStep_;
                if (phase >= 1.0)
                    phase -= 1.0;
                out[k + i] = generatedPilot(phase);
                ++silence;
                lastStamp = low32(lastStamp + 1);
            }
            emptySlot(*slot);
        }
        k += run;
        behind -= run;
        if (behind == 0) {
            behind = cap;
            expected -= cap;
        }
        slotIndex += run;
        if (slotIndex == cap)
            slotIndex = 0;
    }
    pilotPhase_ = phase;
    lastReadTimestamp_ = lastStamp;
    silenceSamples_ = silence;
    return silence - silenceBefore < n; // not every slot played as pilot
}

uint32_t MpxOutputBuffer::read(float* out, uint32_t count, uint64_t* firstTimestamp, CallbackReportQueue& reports)
{
    auto& logger = config_.logger();
    reports.flushPending();
    samplesServed_.store(samplesServed_.load(kRelaxed) + count, kRelaxed);
    const float delay = usableDelay(config_.qmuxDecoderDelay.load(kRelaxed));
    const uint32_t cap = capacityFor(delay, sampleRate_, maxSlots_);
    uint32_t position = readPosition_.load(std::memory_order_acquire) % cap;
    bool moved = false;

    // A new decoder delay: re-centre half a capacity behind the writer.
    // Samples left from the old capacity no longer match their slots'
    // expected timestamps and play as holes, so nothing needs clearing here.
    if (delay != lastDelay_) {
        lastDelay_ = delay;
        const Mark mark = loadMark(cap);
        if (fillFor(cap, mark, position) > 0) {
            const uint32_t target = static_cast<uint32_t>((uint64_t{mark.position} + cap / 2) % cap);
            emptySkippedSlots(position, target, cap, mark);
            position = target;
            readPosition_.exchange(position);
            logger.log(QuillLogger::kInfo, "Delay changed, moving read position to {}", position);
            recentres_.fetch_add(1, kRelaxed);
            readJumpRequested_.exchange(false);
            generatedPilotSamples_ = 0;
            silenceSamples_ = 0;
            suppressSilenceReport_ = true;
            moved = true;
        }
    }

    if (readJumpRequested_.load()) {
        const uint32_t target = readJumpTarget_.load(kRelaxed) % cap;
        logger.log(QuillLogger::kDebug, "Moving read position as requested by writer - going to pos {}", target);
        // A new stream line was placed by the writer, which emptied the old
        // line's unread samples itself; a re-centre on the same line skips
        // them here.
        if (!readJumpClearsSilence_.load())
            emptySkippedSlots(position, target, cap, loadMark(cap));
        position = target;
        readPosition_.exchange(position);
        readJumpRequested_.exchange(false);
        recentres_.fetch_add(1, kRelaxed);
        generatedPilotSamples_ = 0;
        if (readJumpClearsSilence_.load()) {
            silenceSamples_ = 0;
            suppressSilenceReport_ = true;
            readJumpClearsSilence_.exchange(false);
        }
        moved = true;
    }

    *firstTimestamp = low32(lastReadTimestamp_ + 1);
    const Mark mark = loadMark(cap);
    uint32_t n = std::min(fillFor(cap, mark, position), count);

    if (n > 0) {
        if (playingGeneratedPilot_) {
            if (!moved) {
                const uint32_t buffered = fillFor(cap, mark, position);
                const uint32_t target = returnPosition(position, buffered, cap, mark);
                // Forward over unread samples: empty them. Back: what lies
                // between was played (and emptied) or never written.
                emptySkippedSlots(position, target, cap, mark);
                position = target;
                n = std::min(fillFor(cap, mark, position), count);
                readPosition_.exchange(position);
                recentres_.fetch_add(1, kRelaxed);
                logger.log(QuillLogger::kWarning,
                           "Setting readpos to {} based on {} samples of generated pilot, {} samples silence played",
                           position, generatedPilotSamples_, silenceSamples_);
                forceSilenceReport_ = true;
            }
            playingGeneratedPilot_ = false;
            generatedPilotSamples_ = 0;
        }

        const bool streamSeen = playBuffered(out, n, position, cap, mark);

        if (streamSeen) {
            if (forceSilenceReport_) {
                forceSilenceReport_ = false;
                reportSilence(lastReadTimestamp_, reports);
            } else if (silenceSamples_ > 0 && !suppressSilenceReport_) {
                reportSilence(lastReadTimestamp_, reports);
            }
            suppressSilenceReport_ = false;
            silenceSamples_ = 0;
        }
        config_.bufferLevels.readPosition.store(lastReadTimestamp_);
        readPosition_.exchange(static_cast<uint32_t>((uint64_t{position} + n) % cap));
    }

    const uint32_t rest = count - n;
    if (rest == 0)
        return n;

    if (!playingGeneratedPilot_) {
        // The buffer has just run dry: fade the last stream samples of this
        // read into a pilot that has each sample's own phase.
        if (n < kFadeOutSamples)
            logger.log(QuillLogger::kDebug, "WARNING: Too little samples for proper fade out");
        const uint32_t fade = std::min(n, kFadeOutSamples);
        for (uint32_t k = 1; k <= fade; ++k) {
            const float g = static_cast<float>(k) / static_cast<float>(fade);
            double q = pilotPhase_ - (k - 1) * pilotPhaseStep_;
            q -= std::floor(q);
            float& sample = out[n - k];
            sample = sample * g + (1.0f - g) * generatedPilot(q);
        }
    }
    playingGeneratedPilot_ = true;
    generatedPilotSamples_ += rest;
    silenceSamples_ += rest;
    writeGeneratedPilot(out + n, rest);
    lastReadTimestamp_ = low32(lastReadTimestamp_ + rest);

    auto& history = config_.bufferLevels;
    reports.pushSilencePlayed(lastReadTimestamp_, low32(lastReadTimestamp_ - rest + 1));
    history.changed.store(true);
    config_.outputState.store(2);
    history.readPosition.store(lastReadTimestamp_);
    return n;
}

} // namespace player

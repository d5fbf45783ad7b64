/*
 * Steers a local pilot oscillator towards the phase carried by each decoded block. lock() predicts
 * the oscillator's phase at the block's phase timestamp, wraps the difference according to
 * lockMode, updates the lock counters and then spreads a bounded correction over the samples it
 * writes. The phase, the counters and frequencyCompensation carry over between blocks, so blocks
 * must come in stream order, with carryAcrossGap() moving the phase over skipped samples before
 * the next lock().
 */
#include "player/pilot_lock.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/clock.h"

namespace player {
namespace {

constexpr char kShiftText[] = "Pilot phase shift detected ({}).";
constexpr char kCompensatingText[] =
    "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a {} Hz offset.";
constexpr char kTooFarText[] = "Pilot frequency is too far off from 19 kHz to compensate. Something may be wrong in "
                               "your stereo coder or with the samplerate of the Quillmux encoder.";
constexpr int32_t kScoreLimit = 1000;
constexpr int32_t kConfirmBlocks = 10000;
constexpr int32_t kReportAfterInLock = 1000;
constexpr float kCompensationStepHz = 0.5f;
constexpr float kCompensationCeilingHz = 8.0f;

// std::trunc(x), bit for bit (signed zero, infinities and NaN included), in
// operations the compiler can vectorise: below 2^23 a float may have a
// fraction and goes through an integer; from there on (and for infinities
// and NaN, whose bit patterns lie above) it stays as it is. Selected by
// masks, as the integer conversion is defined only for values in range.
inline float truncated(float x)
{
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const uint32_t sign = bits & 0x80000000u;
    const uint32_t size = bits & 0x7FFFFFFFu;
    const uint32_t small = size < 0x4B000000u ? 0xFFFFFFFFu : 0u; // 2^23
    const float inRange = std::bit_cast<float>(size & small);
    const uint32_t whole = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(inRange)));
    return std::bit_cast<float>(((whole & small) | (size & ~small)) | sign);
}

} // namespace

PilotLock::PilotLock(PacketErrorChannel& lines, StatusMessageRing& statusMessages, double rate)
    : sampleRate(rate), lines_(lines), statusMessages_(statusMessages)
{
}

void PilotLock::carryAcrossGap(uint32_t distance)
{
    // At 192,000 Hz a gap of 192 samples is 19 whole cycles, which leaves the phase where it was.
    const double p = pilotPhase + static_cast<double>(distance) * pilotFrequency / sampleRate;
    pilotPhase = p - std::trunc(p);
}

void PilotLock::startSettling()
{
    pilotSettling = true;
    settleStartNs = platform::steadyNowNs();
}

void PilotLock::lock(uint64_t timestamp, uint64_t expectedTimestamp, float* phases, uint32_t count,
                     double blockPilotPhase, uint64_t blockPilotPhaseTimestamp)
{
    const double s = nominalStep();
    const uint32_t distance = static_cast<uint32_t>(blockPilotPhaseTimestamp - timestamp);
    const double d = static_cast<double>(distance);
    const double p = pilotPhase + d * s;
    // With both phases in [0, 1) the difference lies between -1 and 1, so a single wrap is enough
    // below. A block phase of 0.95 against a predicted 0.05 gives 0.9, which kNearest turns into
    // -0.1 and kCorrectingUp leaves alone.
    double e = blockPilotPhase - (p - std::trunc(p));
    const double limit = static_cast<double>(frequencyCompensation + 2.0f) / sampleRate;

    switch (lockMode) {
    case kNearest:
        if (e >= 0.5)
            e -= 1.0;
        else if (e <= -0.5)
            e += 1.0;
        break;
    case kCorrectingUp:
        if (e < 0.0)
            e += 1.0;
        break;
    default:
        if (e > 0.0)
            e -= 1.0;
        break;
    }

    if (timestamp != expectedTimestamp)
        startSettling();

    // In lock means an error smaller than the phase of one nominal sample step, about 0.099 cycles
    // at 192,000 Hz.
    if (std::fabs(e) < s) {
        lockMode = kNearest;
        const int32_t score = std::max(outOfLockScore - 1, 0);
        const int32_t since = blocksSinceCompensation + 1;
        // A trial is settled only by an in-lock block more than 10,000 blocks after the last
        // widening. From 0.5 Hz this adds another step to 1.0 Hz, and 3 Hz is reported.
        if (compensationTrial && since > kConfirmBlocks && score < kScoreLimit) {
            frequencyCompensation += kCompensationStepHz;
            compensationTrial = false;
            inLockCount = 0;
            outOfLockScore = 0;
            blocksSinceCompensation = 0;
            const float offset = frequencyCompensation + 2.0f;
            statusMessages_.addFormatted(kStatusWarning, kKeyPlain, kCompensatingText, offset);
            if (QuillLogger::Logger* logger = lines_.logger())
                logger->log(QuillLogger::kWarning, kCompensatingText, offset);
        } else {
            blocksSinceCompensation = since;
            outOfLockScore = score;
            ++inLockCount;
        }
        // The division gives whole seconds, so settling lasts at least one full second and ends
        // only on an in-lock block.
        if (pilotSettling && (platform::steadyNowNs() - settleStartNs) / 1000000000 >= 1)
            pilotSettling = false;
        shiftReported = false;
    } else {
        const int32_t score = outOfLockScore + 1;
        const int32_t since = blocksSinceCompensation + 1;
        // In-lock blocks take one off the score, so only a surplus of more than 1,000 out-of-lock
        // blocks widens the limit.
        if (score <= kScoreLimit) {
            outOfLockScore = score;
            blocksSinceCompensation = since;
        } else if (frequencyCompensation < kCompensationCeilingHz) {
            frequencyCompensation += kCompensationStepHz;
            compensationTrial = true;
            outOfLockScore = 0;
            blocksSinceCompensation = 0;
        } else {
            outOfLockScore = score;
            blocksSinceCompensation = since;
            if (!compensationExhaustedReported) {
                compensationExhaustedReported = true;
                statusMessages_.addMessage(kStatusWarning, kTooFarText);
                if (QuillLogger::Logger* logger = lines_.logger())
                    logger->logText(QuillLogger::kWarning, kTooFarText);
            }
        }
        // One shift takes the correction many blocks to work off, all of
        // them out of lock: it is reported at its first block only.
        if (!pilotSettling && !shiftReported) {
            if (inLockCount > kReportAfterInLock)
                statusMessages_.addFormatted(kStatusWarning, kKeyPlain, kShiftText, e);
            lines_.log(QuillLogger::kWarning, kShiftText, e);
            inLockCount = 0;
            shiftReported = true;
        }
        // The direction is fixed at the first error out of lock; otherwise an error near half a
        // cycle could change sign between blocks and turn the correction back.
        if (lockMode == kNearest)
            lockMode = e > 0.0 ? kCorrectingUp : kCorrectingDown;
    }

    // Dividing by the longer span keeps a timestamp early in the block from causing an overshoot
    // by its end. At 192,000 Hz without compensation the limit is about 0.0000104 cycles per
    // sample, so 1,024 samples correct at most 0.0107 cycles.
    const double n = static_cast<double>(std::max(distance, count));
    double k;
    if (n == 0.0)
        k = e >= 0.0 ? limit : -limit;
    else
        k = e >= 0.0 ? std::min(e / n, limit) : std::max(e / n, -limit);
    const double step = s + k;
    // A signed index and the truncation spelt out let the loop run in
    // vectors (count is at most a ring's capacity).
    const int32_t samples = static_cast<int32_t>(count);
    for (int32_t i = 0; i < samples; ++i) {
        // Truncating after the conversion to float keeps the result below 1: a phase that rounds
        // up to 1.0f becomes 0.
        const float f = static_cast<float>(pilotPhase + static_cast<double>(i) * step);
        phases[i] = f - truncated(f);
    }
    const double y = pilotPhase + static_cast<double>(count) * step;
    pilotPhase = y - std::trunc(y);
}

} // namespace player

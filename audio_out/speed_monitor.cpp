/*
 * Turns two measured speeds and a buffer level into a resampler setting and a count of input
 * samples. Each process() call refreshes the gains, updates two independent out-of-range latches,
 * feeds the drift control, and then derives the count from the resampler's positions. The caller
 * has to write that many samples and read its frames before the next call, because the next count
 * starts from where those two steps left the positions.
 */
#include "audio_out/speed_monitor.h"

#include <cmath>

#include "status/instance_config.h"

namespace audio_out {
namespace {

// Negative speeds mean that there is no reading yet and pass as in tolerance. With a limit of
// 1/1900 the band runs from about 0.99947 to 1.00053, so 0.999 is out, and so is 0.
bool outOfTolerance(float speed, float limit)
{
    return speed >= 0.0f && (speed < 1.0f - limit || speed > 1.0f + limit);
}

} // namespace

SpeedMonitor::SpeedMonitor(uint32_t sampleRate, QuillmuxInstanceConfig* config, CallbackReportQueue* reports)
    : config_(config), reports_(reports), sampleRate_(sampleRate)
{
    const float gain = 0.0005f * (2.0f * config_->qmuxDecoderDelay.load());
    drift_.correctionGain = gain;
    drift_.fastCorrectionGain = gain;
    drift_.correctionLimit = kPilotSafeCorrection;
    drift_.speedMargin = kSpeedMargin;
}

int32_t SpeedMonitor::process(uint32_t bufferFill, uint32_t bufferCapacity, int32_t frames, double incomingSpeed,
                              double soundcardSpeed, bool hadStream)
{
    // Worked out again for each chunk because the delay setting can change while audio runs. A
    // delay of 2 gives a gain of 0.002.
    const float gain = 0.0005f * (2.0f * config_->qmuxDecoderDelay.load());
    drift_.correctionGain = gain;
    drift_.fastCorrectionGain = tenfoldFastGain ? 10.0f * gain : gain;
    drift_.correctionLimit = kPilotSafeCorrection;

    const float incoming = static_cast<float>(incomingSpeed);
    if (outOfTolerance(incoming, kTolerance)) {
        // The latch limits reports to the moment of change; without it each chunk would push
        // another one.
        if (!incomingOutOfRange_) {
            incomingOutOfRange_ = true;
            reports_->pushStatus(CallbackReport::ReplaceStatus, kStatusWarning, kKeyStreamSpeedWarning,
                                 "Incoming stream is too fast or too slow: {}x", incomingSpeed);
            config_->logger().log(QuillLogger::kWarning, "Incoming stream is too fast or too slow: {}x", incomingSpeed);
        }
    } else if (incomingOutOfRange_) {
        incomingOutOfRange_ = false;
        reports_->pushStatus(CallbackReport::ReplaceStatus, kStatusInfo, kKeyStreamSpeedOk,
                             "Incoming stream speed is now OK: {}x", incomingSpeed);
        config_->logger().log(QuillLogger::kInfo, "Incoming stream speed is now OK: {}x", incomingSpeed);
    }

    const float card = static_cast<float>(soundcardSpeed);
    if (outOfTolerance(card, kTolerance)) {
        if (!soundcardOutOfRange_) {
            soundcardOutOfRange_ = true;
            reports_->pushStatus(CallbackReport::AddStatus, kStatusWarning, kKeyPlain,
                                 "Soundcard playback rate is too fast or too slow: {}x the requested speed",
                                 soundcardSpeed);
            config_->logger().log(QuillLogger::kWarning,
                                  "Soundcard playback rate is too fast or too slow: {}x the requested speed",
                                  soundcardSpeed);
        }
    } else if (soundcardOutOfRange_) {
        soundcardOutOfRange_ = false;
        reports_->pushStatus(CallbackReport::AddStatus, kStatusWarning, kKeyPlain,
                             "Soundcard playback rate is now OK: {}x the requested speed", soundcardSpeed);
        config_->logger().log(QuillLogger::kWarning, "Soundcard playback rate is now OK: {}x the requested speed",
                              soundcardSpeed);
    }

    // A reading that is missing or zero on either side gives the neutral ratio 1.0. Incoming
    // 1.0002 over card 1.0001 gives about 1.0001.
    const double ratio = soundcardSpeed > 0.0 && incomingSpeed > 0.0 ? incomingSpeed / soundcardSpeed : 1.0;

    callCount_ = (callCount_ + 1) % kDebugPeriod;
    if (callCount_ == 0)
        config_->logger().log(QuillLogger::kDebug, "Packet speed: {:.14f}, Sound card speed: {:.14f}", incomingSpeed,
                              soundcardSpeed);

    // An empty buffer with no stream behind it is passed on as half full, so that silence does not
    // look like a drained buffer to the drift control. The inner condition keeps a zero capacity
    // from dividing by zero.
    const float fill = hadStream || bufferFill > 0
                           ? static_cast<float>(bufferFill) / static_cast<float>(bufferCapacity > 0 ? bufferCapacity : 1)
                           : 0.5f;
    drift_.process(static_cast<float>(sampleRate_), fill, static_cast<float>(ratio));

    const Resample& resample = drift_.resample();
    // Read after drift_.process(), so the count below uses the step that call left behind.
    const double step = resample.step();
    // Input already written but not yet consumed, less half the filter length. The positions wrap
    // at 32768, and the corrections undo one wrap: write position 100, read position 32700 and
    // half length 16 give -32616, which becomes 152.
    double ahead = static_cast<double>(resample.writePos()) - resample.readPos() - resample.halfLength();
    if (ahead < -16384.0)
        ahead += 32768.0;
    if (ahead > 16384.0)
        ahead -= 32768.0;
    // Frames times step, less what is already there, plus a margin. For 512 frames at step 1.0
    // with 152 ahead this is 361.5.
    const double needed = (static_cast<double>(frames) - ahead / step) * step + 1.5;
    // Bounded before the conversion: the owner clamps to its scratch size.
    if (needed > 1e9)
        return 1'000'000'000;
    if (needed < -1e9)
        return -1'000'000'000;
    // The cast cuts towards zero, so 361.5 becomes 361, still one more than the bare need of 360.
    // The bounds above matter because converting a double outside the int32_t range is undefined.
    return static_cast<int32_t>(needed);
}

} // namespace audio_out

/*
 * Holds what the sound-card outputs share: the hookup to the stream's callback and the corrections
 * made to each finished buffer. applyOutputCorrections() runs the tilt filter if it is on, then
 * the volume and full-scale limit, and last hands the first channel to the sample tap. Limiting
 * has to follow the tilt, whose output can exceed its input, and the tap comes last so that it
 * sees the corrected samples. Filter state and log counters carry over from one buffer to the
 * next.
 */
#include "audio_out/mpx_soundcard_output.h"

#include <algorithm>
#include <cmath>

#include "audio_out/full_scale_limit.h"
#include "audio_out/tilt_coefficients.h"
#include "platform/problem_report.h"
#include "status/instance_config.h"

namespace audio_out {

MPXSoundcardOutput::MPXSoundcardOutput(AudioCallbackProvider* stream, QuillmuxInstanceConfig* config)
    : stream_(stream), config_(config), tilt_(std::make_unique<player::Tilt>())
{
    tilt_->rc = config_->fmoutputtiltRc.load();
    tilt_->sampleRate = static_cast<float>(stream_->sampleRate);
    updateTiltCoefficients(*tilt_);
    // process() is virtual, so the callback reaches the derived output's version.
    stream_->setCallback([this](const float* input, float* output, unsigned long frames) {
        return process(input, output, frames);
    });
}

MPXSoundcardOutput::~MPXSoundcardOutput()
{
    MPXSoundcardOutput::stop();
}

void MPXSoundcardOutput::flagProblem(const char* text)
{
    // applyTilt() can call this for every bad sample, so the report is pushed only when set()
    // returns true.
    if (problem_.set(text, platform::kProblemNanSeen))
        stream_->reports().pushProblem(text, platform::kProblemNanSeen);
}

void MPXSoundcardOutput::reportHeldSamples(uint64_t held, unsigned frames)
{
    if (held > 0)
        heldSamples_.fetch_add(held, std::memory_order_relaxed);
    heldInWindow_ += held;
    windowFrames_ += frames;
    // The minute is measured in frames played, not by a clock: 11,520,000 frames at 192 kHz. The
    // lower bound of 1 keeps the window from being empty at a rate of 0.
    const uint64_t windowLength = uint64_t{60} * static_cast<uint64_t>(std::max<int32_t>(stream_->sampleRate, 1));
    // The first hold after a quiet minute is logged at once, then one line
    // a minute with the count while holding goes on. The logger only queues
    // (lock-free), so this is safe on the callback thread.
    if (held > 0 && !holdingLogged_) {
        holdingLogged_ = true;
        config_->logger().log(QuillLogger::kWarning,
                              "FM output beyond full scale: {} samples held within +/-1.0 (the stream's composite is "
                              "too loud or damaged)",
                              held);
        // These samples were just reported, so the next summary starts from 0. With 5 held now and
        // 6 later in the window, the log shows 5 at once and then 6.
        heldInWindow_ = 0;
        windowFrames_ = 0;
        return;
    }
    if (windowFrames_ < windowLength)
        return;
    if (heldInWindow_ > 0)
        config_->logger().log(QuillLogger::kWarning, "FM output beyond full scale: {} samples held within +/-1.0 "
                                                     "in the last minute",
                              heldInWindow_);
    else
        holdingLogged_ = false;
    heldInWindow_ = 0;
    windowFrames_ = 0;
}

void MPXSoundcardOutput::applyTilt(float* samples, unsigned frames, int32_t channels)
{
    player::Tilt& t = *tilt_;
    // Channels past the second are left unfiltered, but the frame step still counts them.
    const int32_t filtered = std::min(channels, 2);
    for (unsigned f = 0; f < frames; ++f) {
        float* frame = samples + static_cast<size_t>(f) * static_cast<size_t>(channels);
        for (int32_t ch = 0; ch < filtered; ++ch) {
            const float x = frame[ch];
            // Written as a negated range so that NaN fails it along with infinities and huge
            // values. The sample is muted before it reaches the filter, because a NaN in the
            // feedback state would stay there for good.
            if (!(x >= -4e9f && x <= 4e9f)) {
                flagProblem(kTiltNanInput);
                frame[ch] = 0.0f;
                continue;
            }
            const bool cascade = t.cascadeFactor > 0.99f;
            // The product must be taken from the old z before z is updated. From z = 0, an input
            // of 1 gives 1 and leaves z = b; a following 0 gives a * b.
            auto stage = [&](double a, double b, double& z, float in) {
                const double product = a * z;
                z = product + b * static_cast<double>(in);
                return in + static_cast<float>(product);
            };
            // Each section runs once, or twice with cascade on. The second pass has its own state,
            // so the four states per channel must not be shared.
            float y = stage(t.pole1, t.gain1, t.sectionState[0][ch], x);
            if (cascade)
                y = stage(t.pole1, t.gain1, t.sectionState[1][ch], y);
            y = stage(t.pole2, t.gain2, t.sectionState[2][ch], y);
            if (cascade)
                y = stage(t.pole2, t.gain2, t.sectionState[3][ch], y);
            frame[ch] = y;
        }
    }
}

void MPXSoundcardOutput::applyOutputCorrections(float* samples, unsigned frames)
{
    const int32_t channels = std::max(1, stream_->channels);
    if (config_->fmoutputtiltOn.load()) {
        const float rc = config_->fmoutputtiltRc.load();
        // Coefficients are recomputed only when the setting differs from the one in use, which
        // spares the callback that work on other buffers.
        if (!(rc == tilt_->rc)) {
            tilt_->rc = rc;
            updateTiltCoefficients(*tilt_);
        }
        applyTilt(samples, frames, channels);
    }

    const float level = config_->dsoVolume.load();
    const float g = level >= 0.0f ? std::min(level, 1.0f) : 0.0f; // NaN gives 0
    // Counts samples of all channels, so channels the tilt skipped are still limited.
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    // Whatever the tilt setting, nothing that is not a finite number leaves
    // for the transmitter, and nothing beyond full scale: a sample past it
    // would over-modulate.
    const LimitCounts limited = limitToFullScale(samples, count, g);
    if (limited.replaced)
        flagProblem(kNonFiniteOutput);
    reportHeldSamples(limited.held, frames);

    if (sampleTap_ == nullptr)
        return;
    // The tap gets pieces of at most kHookChunk samples. Interleaved output is first gathered into
    // hookBuffer_, taking index 0 of each frame; a single channel is already contiguous and needs
    // no copy.
    for (unsigned start = 0; start < frames;) {
        const unsigned n = std::min<unsigned>(frames - start, kHookChunk);
        if (channels == 1) {
            sampleTap_->onSamples(samples + start, n); // already the first channel, in order
        } else {
            for (unsigned j = 0; j < n; ++j)
                hookBuffer_[j] = samples[static_cast<size_t>(start + j) * static_cast<size_t>(channels)];
            sampleTap_->onSamples(hookBuffer_.data(), n);
        }
        start += n;
    }
}

} // namespace audio_out

#include "audio_out/gps_pulse_detector.h"

#include <algorithm>
#include <cmath>

#include "audio_out/gps_pulse_registration.h"
#include "logging/logger.h"
#include "player/real_fft.h"
#include "status/gps_sync_state.h"

namespace audio_out {

PulseDetector::PulseDetector(uint32_t sampleRate)
    : sampleRate_(sampleRate), peakDecay_(1.0f - 1.0f / static_cast<float>(sampleRate))
{
    for (int k = 0; k < kHistory; ++k)
        window_[static_cast<size_t>(k)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * k / (kHistory - 1))));
}

double PulseDetector::locateEdge(const float* held)
{
    for (int k = 0; k < kHistory; ++k)
        fftBuffer_[static_cast<size_t>(k)] = held[k] * window_[static_cast<size_t>(k)];
    std::fill(fftBuffer_.begin() + kHistory, fftBuffer_.end(), 0.0f);
    player::forwardFftInPlace(5, fftBuffer_.data());
    // Bins 0..16 of the 32-point spectrum stay; every higher bin of the
    // 512-point spectrum is zero: the inverse interpolates 16 times.
    std::fill(fftBuffer_.begin() + 34, fftBuffer_.end(), 0.0f);
    player::inverseFftInPlace(9, fftBuffer_.data());
    float maximum = 0.0f;
    for (int j = 0; j < 512; ++j)
        maximum = std::max(maximum, std::fabs(fftBuffer_[static_cast<size_t>(j)]));
    const float t = 0.5f * maximum;
    for (int j = 1; j < 512; ++j) {
        const float a = std::fabs(fftBuffer_[static_cast<size_t>(j - 1)]);
        const float b = std::fabs(fftBuffer_[static_cast<size_t>(j)]);
        if (b > t && t > a) {
            if (b - a > 0.0f) {
                const float x = static_cast<float>(j - 1) + (t - a) / (b - a);
                return 0.0625 * static_cast<double>(x);
            }
            return -1.0;
        }
    }
    return 0.0;
}

void PulseDetector::process(const float* input, unsigned long frames, int32_t channels, int32_t pulseChannel,
                            uint64_t framesPlayed, PulseRegistration& registration, GpsSyncState& state,
                            QuillLogger::Logger& logger)
{
    if (input == nullptr || channels <= pulseChannel)
        return;
    std::array<float, kHistory> held{};
    for (unsigned long i = 0; i < frames; ++i) {
        const float s = input[i * static_cast<unsigned long>(channels) + static_cast<unsigned long>(pulseChannel)];
        history_[static_cast<size_t>(historyPos_)] = s;
        historyPos_ = (historyPos_ + 1) & (kHistory - 1);
        const float mid = history_[static_cast<size_t>((historyPos_ + kLookAhead) & (kHistory - 1))];
        peak_ = std::max(peak_ * peakDecay_, std::fabs(mid));
        ++registration.samplesSinceLastPulse;
        const bool trigger = peak_ >= kMinimumLevel && mid > 0.0f && std::fabs(mid) > 0.5f * peak_ &&
                             (registration.samplesSinceLastPulse > sampleRate_ / 2 || registration.lastPulseMadeUp);
        if (trigger) {
            for (int k = 0; k < kHistory; ++k)
                held[static_cast<size_t>(k)] = history_[static_cast<size_t>((historyPos_ + k) & (kHistory - 1))];
            const double p = locateEdge(held.data());
            if (!(p >= 0.0 && p < kHistory)) { // also a non-finite input sample
                logger.log(QuillLogger::kWarning, "Failed to find pulse peak");
                state.hasPulses = false;
                state.pulsesMatchNmea = false;
                registration.forgetIntervals();
            } else {
                const int64_t n = p < 1.0 ? 0 : static_cast<int64_t>(p);
                // The registered position counts from frame i - 32, one
                // frame before the oldest held sample: every unit of a
                // single-frequency network registers its pulses on this
                // same base, so the transmitters' outputs line up to the
                // frame. A pulse, and with it the whole output, is
                // therefore registered one frame before the edge's
                // half-height crossing.
                const int64_t base =
                    static_cast<int64_t>(framesPlayed) + static_cast<int64_t>(i) - kHistory;
                registration.registerPulse(base + n, p - static_cast<double>(n), false);
            }
        }
        state.pulseLevelOk = peak_ >= kMinimumLevel;
        if (peak_ < kMinimumLevel) {
            state.hasPulses = false;
            state.pulsesMatchNmea = false;
            registration.forgetIntervals();
            registration.intervalAverage.warmup = 1;
        }
    }
}

} // namespace audio_out

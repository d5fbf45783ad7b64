/*
 * Turns the tilt's RC settings into a pole and a gain for each of two filter sections. The filter
 * states are bounded first, then the combined RC is stored, because section 1 is computed from it;
 * section 2 takes its RC straight from the settings.
 */
#include "audio_out/tilt_coefficients.h"

#include <algorithm>
#include <cmath>

namespace audio_out {
namespace {

struct Section {
    double a = 0.0;
    double b = 0.0;
};

Section sectionFor(float r, float order, float sampleRate)
{
    const float m = std::fabs(r);
    // Written negated so that a NaN RC also gets the all-zero section.
    if (!(m <= 4.5f))
        return {};
    const double f = static_cast<double>(order) > 0.99 ? 2.0 * m : m;
    const double t = 1.0 / static_cast<double>(sampleRate);
    // Equals t / (t + f): 1 at an RC of 0, smaller as the RC grows.
    const double d = 1.0 - f / (t + f);
    Section s;
    s.a = 1.0 - static_cast<double>(order) * d;
    s.b = r < 0.0f ? -d : d;
    return s;
}

} // namespace

void updateTiltCombinedRc(player::Tilt& tilt)
{
    const float p = tilt.rc;
    const float q = tilt.rc2LinkedToRc ? tilt.rc : tilt.rc2;
    const float u = std::fabs(p) < 4.5f ? 1.0f / p : 0.0f;
    const float w = std::fabs(q) < 4.5f ? 1.0f / q : 0.0f;
    const float diff = w - u;
    // Linked RCs make u equal w, so v is -1 / 1e-5 = -100,000, which sectionFor() answers with
    // zeros. With rc 0.5 and rc2 1, u is 2 and w is 1, so v is +1.
    const float v = u > w ? 1.0f / std::max(1e-5f, -diff) : -1.0f / std::max(1e-5f, diff);
    tilt.combinedRc = std::min(5.0f, v);
}

void updateTiltCoefficients(player::Tilt& tilt)
{
    for (auto& section : tilt.sectionState) {
        for (double& x : section) {
            if (!(x > -4e27 && x < 4e27))
                x = 0.0;
            else
                x = std::max(x, -3.9e27);
        }
    }
    updateTiltCombinedRc(tilt);
    const Section first = sectionFor(tilt.combinedRc, tilt.cascadeFactor, tilt.sampleRate);
    const Section second = sectionFor(tilt.rc2LinkedToRc ? tilt.rc : tilt.rc2, tilt.cascadeFactor, tilt.sampleRate);
    tilt.pole1 = first.a;
    tilt.gain1 = first.b;
    tilt.pole2 = second.a;
    tilt.gain2 = second.b;
}

} // namespace audio_out

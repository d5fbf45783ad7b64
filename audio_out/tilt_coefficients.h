#pragma once
// Coefficients of the FM output's tilt correction from its RC setting.
// Section 2 carries the whole correction (its second RC is the first), so
// section 1 always gets an RC outside the usable range and passes samples
// unchanged; an |RC| above 4.5 s also passes them unchanged.
#include "player/audio.h"

namespace audio_out {

// Clamps the filter states (NaN and |x| >= 4e27 become 0, the rest at least
// -3.9e27), then recomputes the combined RC and both sections' coefficients.
void updateTiltCoefficients(player::Tilt& tilt);

// The RC of section 1 from rc and rc2 (single precision).
void updateTiltCombinedRc(player::Tilt& tilt);

} // namespace audio_out

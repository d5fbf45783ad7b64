#pragma once
// The transform plans every benchmark runs on: estimated ones, or the
// measured ones of the wisdom file that QUILLMUX_FFT_WISDOM names (made with
// "quillmux --make-fft-wisdom"), so that the two can be compared.
#include <cstdlib>
#include <string>

#include "player/real_fft.h"

namespace benchsupport {

inline void useFftPlans()
{
    static const char* wisdom = std::getenv("QUILLMUX_FFT_WISDOM");
    static player::RealFftSetup setup(std::string(wisdom != nullptr ? wisdom : ""));
}

} // namespace benchsupport

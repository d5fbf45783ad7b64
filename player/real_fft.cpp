#include "player/real_fft.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fftw3.h>

#include "player/aligned_buffer.h"
#include "player/frame_kernels.h"

namespace player {
namespace {

// One plan per direction, placement and alignment class. Inverses out of
// place come in two kinds: one that leaves its spectrum as it was, and one
// free to use the spectrum as scratch (FFTW then skips copying it).
enum Placement { kOutOfPlace = 0, kInPlace = 1, kOutOfPlaceScratch = 2 };
enum Alignment { kAligned = 0, kUnaligned = 1 };

struct OrderPlans {
    fftwf_plan forward[2][2] = {};
    fftwf_plan inverse[2][3] = {};
};

std::mutex setupMutex;
int setupUsers = 0;
std::array<OrderPlans, kMaxFftOrder + 1> plans;

bool inRange(int order) { return order >= kMinFftOrder && order <= kMaxFftOrder; }

bool makePlans(int order, OrderPlans& out)
{
    const int n = static_cast<int>(fftLength(order));
    AlignedBuffer<float> a(spectrumFloats(order));
    AlignedBuffer<float> b(spectrumFloats(order));
    auto* ac = reinterpret_cast<fftwf_complex*>(a.data());
    auto* bc = reinterpret_cast<fftwf_complex*>(b.data());
    for (int alignment : {kAligned, kUnaligned}) {
        const unsigned extra = alignment == kUnaligned ? FFTW_UNALIGNED : 0u;
        out.forward[alignment][kOutOfPlace] = fftwf_plan_dft_r2c_1d(n, a.data(), bc, FFTW_ESTIMATE | extra);
        out.forward[alignment][kInPlace] = fftwf_plan_dft_r2c_1d(n, a.data(), ac, FFTW_ESTIMATE | extra);
        out.inverse[alignment][kOutOfPlace] =
            fftwf_plan_dft_c2r_1d(n, bc, a.data(), FFTW_ESTIMATE | FFTW_PRESERVE_INPUT | extra);
        out.inverse[alignment][kInPlace] = fftwf_plan_dft_c2r_1d(n, ac, a.data(), FFTW_ESTIMATE | extra);
        out.inverse[alignment][kOutOfPlaceScratch] =
            fftwf_plan_dft_c2r_1d(n, bc, a.data(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT | extra);
    }
    for (auto& row : out.forward)
        for (fftwf_plan p : row)
            if (!p)
                return false;
    for (auto& row : out.inverse)
        for (fftwf_plan p : row)
            if (!p)
                return false;
    return true;
}

void destroyPlan(fftwf_plan& plan)
{
    if (plan)
        fftwf_destroy_plan(plan);
    plan = nullptr;
}

void destroyPlans(OrderPlans& p)
{
    for (auto& row : p.forward)
        for (fftwf_plan& plan : row)
            destroyPlan(plan);
    for (auto& row : p.inverse)
        for (fftwf_plan& plan : row)
            destroyPlan(plan);
}

Alignment alignmentOf(const float* x, const float* y)
{
    const bool aligned = fftwf_alignment_of(const_cast<float*>(x)) == 0
        && fftwf_alignment_of(const_cast<float*>(y)) == 0;
    return aligned ? kAligned : kUnaligned;
}

void scaleInverse(int order, float* samples)
{
    const float scale = 1.0f / static_cast<float>(fftLength(order)); // exact: a power of two
    scaleSamples(samples, fftLength(order), scale);
}

} // namespace

RealFftSetup::RealFftSetup()
{
    std::lock_guard lock(setupMutex);
    if (setupUsers++ > 0)
        return;
    for (int order = kMinFftOrder; order <= kMaxFftOrder; ++order) {
        if (!makePlans(order, plans[order])) {
            destroyPlans(plans[order]);
            if (result_ == FftSetupResult::ok) {
                result_ = FftSetupResult::planFailed;
                failedOrder_ = order;
            }
        }
    }
}

RealFftSetup::~RealFftSetup()
{
    std::lock_guard lock(setupMutex);
    if (--setupUsers > 0)
        return;
    for (auto& p : plans)
        destroyPlans(p);
}

bool realFftReady(int order)
{
    return inRange(order) && plans[order].forward[kAligned][kInPlace] != nullptr;
}

void forwardFft(int order, const float* samples, float* spectrum)
{
    if (!realFftReady(order)) {
        std::fill_n(spectrum, spectrumFloats(order), 0.0f);
        return;
    }
    fftwf_execute_dft_r2c(plans[order].forward[alignmentOf(samples, spectrum)][kOutOfPlace],
                          const_cast<float*>(samples), reinterpret_cast<fftwf_complex*>(spectrum));
    spectrum[1] = 0.0f;
    spectrum[fftLength(order) + 1] = 0.0f;
}

void forwardFftInPlace(int order, float* data)
{
    if (!realFftReady(order)) {
        std::fill_n(data, spectrumFloats(order), 0.0f);
        return;
    }
    fftwf_execute_dft_r2c(plans[order].forward[alignmentOf(data, data)][kInPlace], data,
                          reinterpret_cast<fftwf_complex*>(data));
    data[1] = 0.0f;
    data[fftLength(order) + 1] = 0.0f;
}

void inverseFft(int order, const float* spectrum, float* samples)
{
    if (!realFftReady(order)) {
        std::fill_n(samples, fftLength(order), 0.0f);
        return;
    }
    // The plan preserves its input, so the cast never leads to a write.
    fftwf_execute_dft_c2r(plans[order].inverse[alignmentOf(spectrum, samples)][kOutOfPlace],
                          reinterpret_cast<fftwf_complex*>(const_cast<float*>(spectrum)), samples);
    scaleInverse(order, samples);
}

void inverseFftUsingSpectrum(int order, float* spectrum, float* samples)
{
    if (!realFftReady(order)) {
        std::fill_n(samples, fftLength(order), 0.0f);
        return;
    }
    fftwf_execute_dft_c2r(plans[order].inverse[alignmentOf(spectrum, samples)][kOutOfPlaceScratch],
                          reinterpret_cast<fftwf_complex*>(spectrum), samples);
    scaleInverse(order, samples);
}

void inverseFftInPlace(int order, float* data)
{
    if (!realFftReady(order)) {
        std::fill_n(data, fftLength(order), 0.0f);
        return;
    }
    fftwf_execute_dft_c2r(plans[order].inverse[alignmentOf(data, data)][kInPlace],
                          reinterpret_cast<fftwf_complex*>(data), data);
    scaleInverse(order, data);
}

} // namespace player

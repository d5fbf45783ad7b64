#include "player/real_fft.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <string>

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

// The complex pair transforms, kept apart so that wisdom made before they
// existed still gives the real transforms their measured plans.
struct ComplexPlans {
    fftwf_plan forward[2] = {};
    fftwf_plan inverse[2] = {};
};

std::mutex setupMutex; // also serialises every use of FFTW's planner and its wisdom
int setupUsers = 0;
std::array<OrderPlans, kMaxFftOrder + 1> plans;
std::array<ComplexPlans, kMaxFftOrder + 1> complexPlans;

bool inRange(int order) { return order >= kMinFftOrder && order <= kMaxFftOrder; }

bool plansComplete(const OrderPlans& p)
{
    for (auto& row : p.forward)
        for (fftwf_plan plan : row)
            if (!plan)
                return false;
    for (auto& row : p.inverse)
        for (fftwf_plan plan : row)
            if (!plan)
                return false;
    return true;
}

// planner: FFTW_ESTIMATE, or a measuring flag (with FFTW_WISDOM_ONLY to take
// the plans from imported wisdom only). The same problems in every mode, so
// wisdom measured here is found again by the start-up.
bool makePlans(int order, OrderPlans& out, unsigned planner)
{
    const int n = static_cast<int>(fftLength(order));
    AlignedBuffer<float> a(spectrumFloats(order));
    AlignedBuffer<float> b(spectrumFloats(order));
    auto* ac = reinterpret_cast<fftwf_complex*>(a.data());
    auto* bc = reinterpret_cast<fftwf_complex*>(b.data());
    for (int alignment : {kAligned, kUnaligned}) {
        const unsigned extra = alignment == kUnaligned ? FFTW_UNALIGNED : 0u;
        out.forward[alignment][kOutOfPlace] = fftwf_plan_dft_r2c_1d(n, a.data(), bc, planner | extra);
        out.forward[alignment][kInPlace] = fftwf_plan_dft_r2c_1d(n, a.data(), ac, planner | extra);
        out.inverse[alignment][kOutOfPlace] =
            fftwf_plan_dft_c2r_1d(n, bc, a.data(), planner | FFTW_PRESERVE_INPUT | extra);
        out.inverse[alignment][kInPlace] = fftwf_plan_dft_c2r_1d(n, ac, a.data(), planner | extra);
        out.inverse[alignment][kOutOfPlaceScratch] =
            fftwf_plan_dft_c2r_1d(n, bc, a.data(), planner | FFTW_DESTROY_INPUT | extra);
    }
    return plansComplete(out);
}

bool complexPlansComplete(const ComplexPlans& p)
{
    for (int alignment : {kAligned, kUnaligned})
        if (!p.forward[alignment] || !p.inverse[alignment])
            return false;
    return true;
}

bool makeComplexPlans(int order, ComplexPlans& out, unsigned planner)
{
    const int n = static_cast<int>(fftLength(order));
    AlignedBuffer<float> a(2 * fftLength(order));
    AlignedBuffer<float> b(2 * fftLength(order));
    auto* ac = reinterpret_cast<fftwf_complex*>(a.data());
    auto* bc = reinterpret_cast<fftwf_complex*>(b.data());
    for (int alignment : {kAligned, kUnaligned}) {
        const unsigned extra = alignment == kUnaligned ? FFTW_UNALIGNED : 0u;
        out.forward[alignment] = fftwf_plan_dft_1d(n, ac, bc, FFTW_FORWARD, planner | FFTW_PRESERVE_INPUT | extra);
        out.inverse[alignment] = fftwf_plan_dft_1d(n, bc, ac, FFTW_BACKWARD, planner | FFTW_DESTROY_INPUT | extra);
    }
    return complexPlansComplete(out);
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

void destroyComplexPlans(ComplexPlans& p)
{
    for (int alignment : {kAligned, kUnaligned}) {
        destroyPlan(p.forward[alignment]);
        destroyPlan(p.inverse[alignment]);
    }
}

Alignment alignmentOf(const float* x, const float* y)
{
    const bool aligned = fftwf_alignment_of(const_cast<float*>(x)) == 0
        && fftwf_alignment_of(const_cast<float*>(y)) == 0;
    return aligned ? kAligned : kUnaligned;
}

unsigned plannerFlag(FftPlanRigour rigour)
{
    return rigour == FftPlanRigour::patient ? FFTW_PATIENT : FFTW_MEASURE;
}

void scaleInverse(int order, float* samples)
{
    const float scale = 1.0f / static_cast<float>(fftLength(order)); // exact: a power of two
    scaleSamples(samples, fftLength(order), scale);
}

} // namespace

RealFftSetup::RealFftSetup() : RealFftSetup(std::string{}) {}

RealFftSetup::RealFftSetup(const std::string& wisdomPath)
{
    std::lock_guard lock(setupMutex);
    if (setupUsers++ > 0)
        return;
    // Measured plans only from wisdom that is already there: nothing is
    // measured here, so start-up takes no longer than with estimated plans.
    // The wisdom is forgotten once read, so that the estimated plans below
    // and those of any later setup are the same as without it.
    wisdomLoaded_ = !wisdomPath.empty() && fftwf_import_wisdom_from_filename(wisdomPath.c_str()) != 0;
    if (wisdomLoaded_) {
        for (int order = kMinFftOrder; order <= kMaxFftOrder; ++order) {
            if (makePlans(order, plans[order], FFTW_MEASURE | FFTW_WISDOM_ONLY))
                ++measuredOrders_;
            else
                destroyPlans(plans[order]);
            if (order <= kMaxComplexFftOrder
                && !makeComplexPlans(order, complexPlans[order], FFTW_MEASURE | FFTW_WISDOM_ONLY))
                destroyComplexPlans(complexPlans[order]);
        }
    }
    if (!wisdomPath.empty())
        fftwf_forget_wisdom(); // also whatever a failed read left
    for (int order = kMinFftOrder; order <= kMaxFftOrder; ++order) {
        if (order <= kMaxComplexFftOrder && !complexPlansComplete(complexPlans[order])
            && !makeComplexPlans(order, complexPlans[order], FFTW_ESTIMATE))
            destroyComplexPlans(complexPlans[order]);
        if (plansComplete(plans[order]))
            continue;
        if (!makePlans(order, plans[order], FFTW_ESTIMATE)) {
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
    for (auto& p : complexPlans)
        destroyComplexPlans(p);
}

bool makeFftWisdom(const std::string& path, FftPlanRigour rigour, int maxOrder)
{
    std::lock_guard lock(setupMutex);
    fftwf_forget_wisdom();
    bool made = true;
    for (int order = kMinFftOrder; order <= std::min(maxOrder, kMaxFftOrder); ++order) {
        OrderPlans measured;
        made = makePlans(order, measured, plannerFlag(rigour)) && made;
        destroyPlans(measured);
        if (order <= kMaxComplexFftOrder) {
            ComplexPlans measuredComplex;
            made = makeComplexPlans(order, measuredComplex, plannerFlag(rigour)) && made;
            destroyComplexPlans(measuredComplex);
        }
    }
    // Written beside the target and renamed over it, so that a start-up never
    // reads a half-written file.
    const std::string partial = path + ".NEW";
    made = made && fftwf_export_wisdom_to_filename(partial.c_str()) != 0;
    made = made && std::rename(partial.c_str(), path.c_str()) == 0;
    if (!made)
        std::remove(partial.c_str());
    fftwf_forget_wisdom();
    return made;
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

void inverseFftUnscaled(int order, const float* spectrum, float* samples)
{
    if (!realFftReady(order)) {
        std::fill_n(samples, fftLength(order), 0.0f);
        return;
    }
    // The plan preserves its input, so the cast never leads to a write.
    fftwf_execute_dft_c2r(plans[order].inverse[alignmentOf(spectrum, samples)][kOutOfPlace],
                          reinterpret_cast<fftwf_complex*>(const_cast<float*>(spectrum)), samples);
}

void inverseFftUsingSpectrumUnscaled(int order, float* spectrum, float* samples)
{
    if (!realFftReady(order)) {
        std::fill_n(samples, fftLength(order), 0.0f);
        return;
    }
    fftwf_execute_dft_c2r(plans[order].inverse[alignmentOf(spectrum, samples)][kOutOfPlaceScratch],
                          reinterpret_cast<fftwf_complex*>(spectrum), samples);
}

void inverseFft(int order, const float* spectrum, float* samples)
{
    inverseFftUnscaled(order, spectrum, samples);
    scaleInverse(order, samples);
}

void inverseFftUsingSpectrum(int order, float* spectrum, float* samples)
{
    inverseFftUsingSpectrumUnscaled(order, spectrum, samples);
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

void forwardComplexFft(int order, const float* signal, float* spectrum)
{
    const fftwf_plan plan = inRange(order) ? complexPlans[order].forward[alignmentOf(signal, spectrum)] : nullptr;
    if (!plan) {
        std::fill_n(spectrum, 2 * fftLength(order), 0.0f);
        return;
    }
    // The plan preserves its input, so the cast never leads to a write.
    fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(const_cast<float*>(signal)),
                      reinterpret_cast<fftwf_complex*>(spectrum));
}

void inverseComplexFftUsingSpectrumUnscaled(int order, float* spectrum, float* signal)
{
    const fftwf_plan plan = inRange(order) ? complexPlans[order].inverse[alignmentOf(spectrum, signal)] : nullptr;
    if (!plan) {
        std::fill_n(signal, 2 * fftLength(order), 0.0f);
        return;
    }
    fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(spectrum), reinterpret_cast<fftwf_complex*>(signal));
}

} // namespace player

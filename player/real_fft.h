#pragma once
// Real-input FFTs of orders 1 to 16 (2 to 65,536 points) for every spectral
// block of the player, the demodulator, the scope and the GPS side.
//
// Layout: a spectrum of an N-point transform is N + 2 floats, bin k (0 to
// N/2) with its real part at 2k and its imaginary part at 2k + 1. The forward
// transform is unscaled and writes exactly 0 into floats 1 and N + 1; the
// inverse ignores those two floats and divides by N, so inverse(forward(x))
// returns x. An out-of-place inverse leaves its spectrum untouched (several
// stages read a spectrum again after inverting it; inverseFftUsingSpectrum
// is the form for those that don't), and the first M + 2
// floats of a longer spectrum may be inverted as an M-point spectrum.
//
// Plans are made once, before any block runs, by the first RealFftSetup; the
// last one to go frees them. By default they are FFTW_ESTIMATE plans, so the
// same input always gives the same bits on one machine. Given a wisdom file
// (made beforehand by makeFftWisdom, never at start-up), the setup takes
// measured plans for every order the wisdom covers, about a third faster,
// and estimated ones for the rest: the bits then depend on that wisdom (the
// same from run to run with one file) and differ from the estimated plans'
// only in rounding. Between the two the transforms may
// be called from any number of threads at once: they only read the plans.
// FFTW needs no work buffer passed, so every caller keeps its own aligned
// arrays (AlignedBuffer); but the inverses that keep their spectrum or work
// in place (and, with measured plans, the forward in place) have FFTW
// allocate and free a buffer inside every call. forwardFft and the inverses
// using their spectrum as scratch allocate nothing: real-time frame steps
// use those. Arrays on a 16-byte
// boundary take the SIMD plans, others a plan made for unaligned data.
#include <cstdint>
#include <string>

namespace player {

inline constexpr int kMinFftOrder = 1;
inline constexpr int kMaxFftOrder = 16;

// The problem-record text when a transform cannot be set up.
inline constexpr char kFftSetupFailedText[] = "ippsFFTInitAlloc_R_32f failed, unable to proceed.";

constexpr uint32_t fftLength(int order) { return uint32_t{1} << order; }
// Floats of a spectrum (and of an in-place transform's array): N + 2.
constexpr uint32_t spectrumFloats(int order) { return fftLength(order) + 2; }

enum class FftSetupResult {
    ok,
    planFailed, // FFTW returned no plan for some order (see failedOrder)
};

// How long the planner may search when wisdom is made: measure takes some
// seconds for every order, patient some minutes, for slightly faster plans.
enum class FftPlanRigour { measure, patient };

class RealFftSetup {
public:
    // Estimated plans.
    RealFftSetup();
    // Measured plans from the wisdom file where it has them; a missing or
    // unreadable file gives estimated plans throughout.
    explicit RealFftSetup(const std::string& wisdomPath);
    ~RealFftSetup();
    RealFftSetup(const RealFftSetup&) = delete;
    RealFftSetup& operator=(const RealFftSetup&) = delete;

    // Whether every order got its plans. A failure is for the caller to put
    // into the problem record (kFftSetupFailedText); the orders that did get
    // plans still work, the others transform to zeros.
    [[nodiscard]] FftSetupResult result() const { return result_; }
    int failedOrder() const { return failedOrder_; }
    // What this setup made (both 0/false for one that shared the plans of an
    // earlier setup): whether the wisdom file was read, and for how many
    // orders its measured plans were taken.
    bool wisdomLoaded() const { return wisdomLoaded_; }
    int measuredOrders() const { return measuredOrders_; }

private:
    FftSetupResult result_ = FftSetupResult::ok;
    int failedOrder_ = 0;
    bool wisdomLoaded_ = false;
    int measuredOrders_ = 0;
};

// Measures the plans of orders 1 to maxOrder the way a setup asks for them
// and writes them as FFTW wisdom to path (through path + ".NEW", renamed).
// Takes seconds to minutes: for an installation step or a tool, never the
// start-up. False when a plan or the file could not be made.
bool makeFftWisdom(const std::string& path, FftPlanRigour rigour = FftPlanRigour::measure,
                   int maxOrder = kMaxFftOrder);

// True while a setup exists and the order has its plans.
bool realFftReady(int order);

// samples: N floats; spectrum: N + 2 floats; the two must not overlap.
void forwardFft(int order, const float* samples, float* spectrum);
// data: N samples in, N + 2 floats of spectrum out.
void forwardFftInPlace(int order, float* data);
// spectrum: N + 2 floats (left unchanged); samples: N floats out.
void inverseFft(int order, const float* spectrum, float* samples);
// The same for a spectrum no longer needed: its N + 2 floats are used as
// scratch and left undefined, which spares the transform a copy of them.
void inverseFftUsingSpectrum(int order, float* spectrum, float* samples);
// data: N + 2 floats of spectrum in, N samples out.
void inverseFftInPlace(int order, float* data);

// The two out-of-place inverses without the division by N: their samples
// are N times those above, bit for bit (a power-of-two factor changes no
// rounding). For callers that fold 1/N into a gain they apply anyway, which
// spares a pass over the samples.
void inverseFftUnscaled(int order, const float* spectrum, float* samples);
void inverseFftUsingSpectrumUnscaled(int order, float* spectrum, float* samples);

// Complex transforms of N points (2N floats, real and imaginary parts
// interleaved), for two real signals carried as one, x + i y: both
// unscaled; the forward keeps its input, the inverse uses its spectrum as
// scratch. Neither allocates. Planned for orders up to
// kMaxComplexFftOrder only (the modulator pairs planes of 1024 points;
// longer ones do not gain), so that start-up plans no more than that;
// other orders transform to zeros.
inline constexpr int kMaxComplexFftOrder = 10;
void forwardComplexFft(int order, const float* signal, float* spectrum);
void inverseComplexFftUsingSpectrumUnscaled(int order, float* spectrum, float* signal);

} // namespace player

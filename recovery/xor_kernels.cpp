/*
 * XORs, accumulates and swaps byte buffers in portable code, and picks at run time which table of
 * such routines is active. probeProcessor finds what the processor and the operating system allow,
 * kernelsOf turns that into a table or null, and the choosing functions at the end build on it.
 * The active table is one shared atomic pointer: installBestKernels stores the widest supported
 * table, selectXorKernelVariant a requested one.
 */
#include "recovery/xor_kernels.h"
#include "recovery/xor_window_fill.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace recovery {
namespace kernel_detail {
namespace {

// The portable variant: 128-byte steps of 16-byte vectors through the
// compiler's generic vector extension (loads and stores through memcpy, so
// unaligned- and alias-safe), then single vectors, 8-byte words and bytes.
typedef std::uint64_t Vec16 __attribute__((vector_size(16)));

inline Vec16 loadVec(const std::uint8_t* p)
{
    Vec16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeVec(std::uint8_t* p, Vec16 v) { std::memcpy(p, &v, sizeof v); }

inline std::uint64_t loadWord(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeWord(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

constexpr int kStep = 128;
constexpr int kVecPerStep = kStep / 16;

// Each loop takes what the wider one left: 157 bytes go as 128, 16, 8 and then 5 single bytes. A
// step loads both inputs before it stores, so out may be the same buffer as a or b.
void portableXorBlocks(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes)
{
    std::int32_t o = 0;
    for (; bytes - o >= kStep; o += kStep) {
        Vec16 v[kVecPerStep];
#pragma GCC unroll 8
        for (int i = 0; i < kVecPerStep; ++i) {
            v[i] = loadVec(a + o + 16 * i) ^ loadVec(b + o + 16 * i);
        }
#pragma GCC unroll 8
        for (int i = 0; i < kVecPerStep; ++i) {
            storeVec(out + o + 16 * i, v[i]);
        }
    }
    for (; bytes - o >= 16; o += 16) {
        storeVec(out + o, loadVec(a + o) ^ loadVec(b + o));
    }
    for (; bytes - o >= 8; o += 8) {
        storeWord(out + o, loadWord(a + o) ^ loadWord(b + o));
    }
    for (; o < bytes; ++o) {
        out[o] = static_cast<std::uint8_t>(a[o] ^ b[o]);
    }
}

// What dst holds on entry is one of the terms and stays in the result. The sources form the inner
// loop, so each stretch of dst is loaded and stored once however many sources there are. With a
// count of zero or less dst is left untouched.
void portableXorAccumulate(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                           std::int32_t bytes)
{
    if (count <= 0) {
        return;
    }
    std::int32_t o = 0;
    for (; bytes - o >= kStep; o += kStep) {
        Vec16 v[kVecPerStep];
#pragma GCC unroll 8
        for (int i = 0; i < kVecPerStep; ++i) {
            v[i] = loadVec(dst + o + 16 * i);
        }
        for (std::int32_t s = 0; s < count; ++s) {
#pragma GCC unroll 8
            for (int i = 0; i < kVecPerStep; ++i) {
                v[i] ^= loadVec(sources[s] + o + 16 * i);
            }
        }
#pragma GCC unroll 8
        for (int i = 0; i < kVecPerStep; ++i) {
            storeVec(dst + o + 16 * i, v[i]);
        }
    }
    for (; bytes - o >= 16; o += 16) {
        Vec16 v = loadVec(dst + o);
        for (std::int32_t s = 0; s < count; ++s) {
            v ^= loadVec(sources[s] + o);
        }
        storeVec(dst + o, v);
    }
    for (; bytes - o >= 8; o += 8) {
        std::uint64_t v = loadWord(dst + o);
        for (std::int32_t s = 0; s < count; ++s) {
            v ^= loadWord(sources[s] + o);
        }
        storeWord(dst + o, v);
    }
    for (; o < bytes; ++o) {
        unsigned v = dst[o];
        for (std::int32_t s = 0; s < count; ++s) {
            v ^= sources[s][o];
        }
        dst[o] = static_cast<std::uint8_t>(v);
    }
}

// Both sides are loaded before either is stored, so no scratch buffer is needed. There is no
// 16-byte loop here: a remainder of 100 bytes goes as twelve words and four single bytes.
void portableSwapBlocks(std::uint8_t* first, std::uint8_t* second, std::int32_t bytes)
{
    std::int32_t o = 0;
    for (; bytes - o >= kStep; o += kStep) {
        Vec16 f[kVecPerStep];
        Vec16 s[kVecPerStep];
#pragma GCC unroll 8
        for (int i = 0; i < kVecPerStep; ++i) {
            f[i] = loadVec(first + o + 16 * i);
            s[i] = loadVec(second + o + 16 * i);
        }
#pragma GCC unroll 8
        for (int i = 0; i < kVecPerStep; ++i) {
            storeVec(first + o + 16 * i, s[i]);
            storeVec(second + o + 16 * i, f[i]);
        }
    }
    for (; bytes - o >= 8; o += 8) {
        const std::uint64_t f = loadWord(first + o);
        storeWord(first + o, loadWord(second + o));
        storeWord(second + o, f);
    }
    for (; o < bytes; ++o) {
        const std::uint8_t f = first[o];
        first[o] = second[o];
        second[o] = f;
    }
}

// The inputs are slots 1, 2, 4 and 8, read into locals at each offset before the macro stores
// anything there. The store macro is redefined for each width, so that one list of combinations
// serves vectors, words and bytes.
void portableFillWindow(std::uint8_t* const* slot, std::int32_t bytes)
{
    std::int32_t o = 0;
    for (; bytes - o >= 16; o += 16) {
        const Vec16 a = loadVec(slot[1] + o), b = loadVec(slot[2] + o);
        const Vec16 c = loadVec(slot[4] + o), d = loadVec(slot[8] + o);
#define QUILL_STORE_SLOT(v, value) storeVec(slot[v] + o, value)
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
    for (; bytes - o >= 8; o += 8) {
        const std::uint64_t a = loadWord(slot[1] + o), b = loadWord(slot[2] + o), c = loadWord(slot[4] + o),
                            d = loadWord(slot[8] + o);
#define QUILL_STORE_SLOT(v, value) storeWord(slot[v] + o, value)
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
    for (; o < bytes; ++o) {
        const unsigned a = slot[1][o], b = slot[2][o], c = slot[4][o], d = slot[8][o];
#define QUILL_STORE_SLOT(v, value) slot[v][o] = static_cast<std::uint8_t>(value)
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
}

struct ProcessorFeatures {
    bool avx2 = false;
    bool avx512 = false; // F, BW and VL, with the registers enabled by the OS
};

#if defined(__x86_64__) || defined(__i386__)
// With ecx 0, xgetbv reads XCR0, the register states the operating system has enabled. It raises
// an invalid-opcode fault where OSXSAVE is clear, so probeProcessor has to test that bit first.
std::uint64_t readXcr0()
{
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

ProcessorFeatures probeProcessor()
{
    ProcessorFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return features;
    }
    const bool osSavesRegisters = (ecx & (1u << 27)) != 0; // OSXSAVE
    const bool avx = (ecx & (1u << 28)) != 0;
    if (!osSavesRegisters || !avx) {
        return features;
    }
    const std::uint64_t xcr0 = readXcr0();
    // An instruction set counts only if the system also enabled its registers. An XCR0 of 0x07
    // passes the first mask but not the second, as bits 5 to 7 are clear: AVX2 may then be used
    // and AVX-512 not.
    const bool ymmEnabled = (xcr0 & 0x6) == 0x6;          // SSE and AVX state
    const bool zmmEnabled = (xcr0 & 0xE6) == 0xE6;        // plus opmask and both ZMM halves
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return features;
    }
    features.avx2 = ymmEnabled && (ebx & (1u << 5)) != 0;
    const bool avx512f = (ebx & (1u << 16)) != 0;
    const bool avx512bw = (ebx & (1u << 30)) != 0;
    const bool avx512vl = (ebx & (1u << 31)) != 0;
    const bool bmi2 = (ebx & (1u << 8)) != 0;
    // Needs AVX2 and BMI2 as well, so avx512 is never true without avx2.
    features.avx512 = features.avx2 && zmmEnabled && avx512f && avx512bw && avx512vl && bmi2;
    return features;
}
#else
ProcessorFeatures probeProcessor() { return {}; }
#endif

const ProcessorFeatures& processorFeatures()
{
    // The static is initialised once, even when threads race to it, so the answer cannot change
    // during a run.
    static const ProcessorFeatures features = probeProcessor();
    return features;
}

// Null means the variant cannot be used here. A wide table pointer that is itself null counts the
// same, so callers need to test only the result.
const XorKernels* kernelsOf(XorKernelVariant variant)
{
    switch (variant) {
    case XorKernelVariant::Portable: return &portableKernels;
    case XorKernelVariant::Avx2: return processorFeatures().avx2 ? avx2Kernels : nullptr;
    case XorKernelVariant::Avx512: return processorFeatures().avx512 ? avx512Kernels : nullptr;
    }
    return nullptr;
}

} // namespace

const XorKernels portableKernels = {portableXorBlocks, portableXorAccumulate, portableSwapBlocks, portableFillWindow};

std::atomic<const XorKernels*> activeKernels{nullptr};

const XorKernels& installBestKernels()
{
    // Cannot be null: the best variant is either one just found supported or Portable, which has a
    // table whatever the processor.
    const XorKernels* best = kernelsOf(bestXorKernelVariant());
    activeKernels.store(best, std::memory_order_relaxed);
    return *best;
}

} // namespace kernel_detail

bool xorKernelVariantSupported(XorKernelVariant variant)
{
    return kernel_detail::kernelsOf(variant) != nullptr;
}

XorKernelVariant bestXorKernelVariant()
{
    for (XorKernelVariant variant : {XorKernelVariant::Avx512, XorKernelVariant::Avx2}) {
        if (xorKernelVariantSupported(variant)) {
            return variant;
        }
    }
    return XorKernelVariant::Portable;
}

XorKernelVariant activeXorKernelVariant()
{
    // Tables are told apart by address. The null of an unsupported variant matches nothing, since
    // active is the address of a real table.
    const XorKernels* active = &xorKernels();
    for (XorKernelVariant variant : {XorKernelVariant::Avx512, XorKernelVariant::Avx2}) {
        if (kernel_detail::kernelsOf(variant) == active) {
            return variant;
        }
    }
    return XorKernelVariant::Portable;
}

bool selectXorKernelVariant(XorKernelVariant variant)
{
    const XorKernels* kernels = kernel_detail::kernelsOf(variant);
    // A refusal leaves the active table as it was.
    if (kernels == nullptr) {
        return false;
    }
    kernel_detail::activeKernels.store(kernels, std::memory_order_relaxed);
    return true;
}

} // namespace recovery

// The AVX-512 variant of the XOR kernels: 64-byte registers, 256 bytes per
// step, and the last 1 to 63 bytes as one masked step, whose masked-off bytes
// are neither read nor written.
//
// Only the functions marked with the target attribute use AVX-512; this file
// is compiled for plain x86-64 like the rest, and the dispatcher calls into it
// only when the processor has AVX-512 F, BW and VL (and BMI2).
#include "recovery/xor_kernels.h"
#include "recovery/xor_window_fill.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Every helper carries the same target list as the kernels, because the compiler rejects these
// intrinsics in a function built for plain x86-64. BW supplies the byte-granular masks and BMI2
// the bit operation in tailMask.
#define QUILL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,bmi2")))

namespace recovery::kernel_detail {
namespace {

QUILL_AVX512 inline __m512i load64(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
QUILL_AVX512 inline void store64(std::uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
// The first `bytes` (0..64) bytes of a register.
QUILL_AVX512 inline __mmask64 tailMask(std::int32_t bytes)
{
    // Keeps the low `bytes` bits, one per register byte: 5 gives 0x1F, bytes 0 to 4. A count of 64
    // keeps all the bits, whereas building the mask with a 64-bit shift would be undefined there.
    return _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(bytes));
}
QUILL_AVX512 inline __m512i loadMasked(__mmask64 mask, const std::uint8_t* p)
{
    // Masked-off bytes come back as zero and cannot fault, so p may lie fewer than 64 bytes before
    // the end of a buffer.
    return _mm512_maskz_loadu_epi8(mask, p);
}
QUILL_AVX512 inline void storeMasked(std::uint8_t* p, __mmask64 mask, __m512i v)
{
    _mm512_mask_storeu_epi8(p, mask, v);
}

QUILL_AVX512 void avx512XorBlocks(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b,
                                  std::int32_t bytes)
{
    if (bytes <= 0) {
        return;
    }
    std::int32_t o = 0;
    // For 450 bytes, one step here covers 256, three 64-byte steps reach 448, and the masked step
    // does the last 2.
    for (; bytes - o >= 256; o += 256) {
        const __m512i v0 = _mm512_xor_si512(load64(a + o), load64(b + o));
        const __m512i v1 = _mm512_xor_si512(load64(a + o + 64), load64(b + o + 64));
        const __m512i v2 = _mm512_xor_si512(load64(a + o + 128), load64(b + o + 128));
        const __m512i v3 = _mm512_xor_si512(load64(a + o + 192), load64(b + o + 192));
        // Each step has read all its input before it stores, and later steps read only higher
        // offsets, so out may be exactly a or b.
        store64(out + o, v0);
        store64(out + o + 64, v1);
        store64(out + o + 128, v2);
        store64(out + o + 192, v3);
    }
    for (; bytes - o >= 64; o += 64) {
        store64(out + o, _mm512_xor_si512(load64(a + o), load64(b + o)));
    }
    if (o < bytes) {
        const __mmask64 mask = tailMask(bytes - o);
        storeMasked(out + o, mask, _mm512_xor_si512(loadMasked(mask, a + o), loadMasked(mask, b + o)));
    }
}

// The last 1 to 256 bytes in one pass over the sources: Regs - 1 full
// registers and a last, masked one.
template <int Regs>
QUILL_AVX512 inline void accumulateLastStep(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                                            std::int32_t o, std::int32_t rest)
{
    constexpr int kLast = Regs - 1;
    dst += o;
    // The caller picks Regs so that this count is 1 to 64. With rest = 200, Regs is 4: three full
    // registers take 192 bytes and the mask selects 8. With rest = 256 the mask is full.
    const __mmask64 last = tailMask(rest - 64 * kLast);
    __m512i v[Regs];
#pragma GCC unroll 4
    for (int i = 0; i < kLast; ++i) {
        v[i] = load64(dst + 64 * i);
    }
    // The masked register starts from dst like the full ones; unlike a step that reaches back, it
    // shares no bytes with them, so nothing is XORed in twice.
    v[kLast] = loadMasked(last, dst + 64 * kLast);
    for (std::int32_t s = 0; s < count; ++s) {
        const std::uint8_t* p = sources[s] + o;
#pragma GCC unroll 4
        for (int i = 0; i < kLast; ++i) {
            v[i] = _mm512_xor_si512(v[i], load64(p + 64 * i));
        }
        v[kLast] = _mm512_xor_si512(v[kLast], loadMasked(last, p + 64 * kLast));
    }
#pragma GCC unroll 4
    for (int i = 0; i < kLast; ++i) {
        store64(dst + 64 * i, v[i]);
    }
    storeMasked(dst + 64 * kLast, last, v[kLast]);
}

QUILL_AVX512 void avx512XorAccumulate(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                                      std::int32_t bytes)
{
    // The last step relies on this check: zero bytes would reach the default case below, which
    // loads and stores three full registers.
    if (count <= 0 || bytes <= 0) {
        return;
    }
    std::int32_t o = 0;
    // Strictly greater, so that 1 to 256 bytes always remain for the last step. For 512 bytes this
    // loop runs once and leaves 256, not 0.
    for (; bytes - o > 256; o += 256) {
        __m512i v0 = load64(dst + o);
        __m512i v1 = load64(dst + o + 64);
        __m512i v2 = load64(dst + o + 128);
        __m512i v3 = load64(dst + o + 192);
        // The destination stays in four registers across all the sources, so its loads and stores
        // do not grow with count.
        for (std::int32_t s = 0; s < count; ++s) {
            const std::uint8_t* p = sources[s] + o;
            v0 = _mm512_xor_si512(v0, load64(p));
            v1 = _mm512_xor_si512(v1, load64(p + 64));
            v2 = _mm512_xor_si512(v2, load64(p + 128));
            v3 = _mm512_xor_si512(v3, load64(p + 192));
        }
        store64(dst + o, v0);
        store64(dst + o + 64, v1);
        store64(dst + o + 128, v2);
        store64(dst + o + 192, v3);
    }
    const std::int32_t rest = bytes - o;
    // Rounds up to the number of registers needed: 64 bytes give 1, 65 give 2. The default case
    // takes 193 to 256.
    switch ((rest + 63) / 64) {
    case 1: accumulateLastStep<1>(dst, sources, count, o, rest); break;
    case 2: accumulateLastStep<2>(dst, sources, count, o, rest); break;
    case 3: accumulateLastStep<3>(dst, sources, count, o, rest); break;
    default: accumulateLastStep<4>(dst, sources, count, o, rest); break;
    }
}

QUILL_AVX512 void avx512SwapBlocks(std::uint8_t* first, std::uint8_t* second, std::int32_t bytes)
{
    if (bytes <= 0) {
        return;
    }
    std::int32_t o = 0;
    for (; bytes - o >= 128; o += 128) {
        const __m512i f0 = load64(first + o);
        const __m512i f1 = load64(first + o + 64);
        const __m512i s0 = load64(second + o);
        const __m512i s1 = load64(second + o + 64);
        // Both sides are already in registers, so neither store can destroy bytes still to be
        // exchanged, and identical addresses just get their own bytes back.
        store64(first + o, s0);
        store64(first + o + 64, s1);
        store64(second + o, f0);
        store64(second + o + 64, f1);
    }
    for (; bytes - o >= 64; o += 64) {
        const __m512i f = load64(first + o);
        const __m512i s = load64(second + o);
        store64(first + o, s);
        store64(second + o, f);
    }
    if (o < bytes) {
        const __mmask64 mask = tailMask(bytes - o);
        // Both masked loads must come before the first store, which overwrites the tail of first.
        const __m512i f = loadMasked(mask, first + o);
        const __m512i s = loadMasked(mask, second + o);
        storeMasked(first + o, mask, s);
        storeMasked(second + o, mask, f);
    }
}

QUILL_AVX512 void avx512FillWindow(std::uint8_t* const* slot, std::int32_t bytes)
{
    if (bytes <= 0) {
        return;
    }
    std::int32_t o = 0;
    for (; bytes - o >= 64; o += 64) {
        const __m512i a = load64(slot[1] + o), b = load64(slot[2] + o);
        const __m512i c = load64(slot[4] + o), d = load64(slot[8] + o);
// The recipe calls this once per output slot. It is defined anew for the tail, where the store
// needs the mask.
#define QUILL_STORE_SLOT(v, value) store64(slot[v] + o, value)
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
    if (o < bytes) {
        const __mmask64 mask = tailMask(bytes - o);
        const __m512i a = loadMasked(mask, slot[1] + o), b = loadMasked(mask, slot[2] + o),
                      c = loadMasked(mask, slot[4] + o), d = loadMasked(mask, slot[8] + o);
#define QUILL_STORE_SLOT(v, value) storeMasked(slot[v] + o, mask, value)
        // The XORs work on whole registers, but the masked store leaves the bytes past the end of
        // each output slot untouched.
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
}

// The initializers are positional and must follow the field order of XorKernels.
const XorKernels kAvx512Kernels = {avx512XorBlocks, avx512XorAccumulate, avx512SwapBlocks, avx512FillWindow};

} // namespace

// The extern declaration in the header gives this const pointer external linkage; the table itself
// stays private to this file.
const XorKernels* const avx512Kernels = &kAvx512Kernels;

} // namespace recovery::kernel_detail

#else

namespace recovery::kernel_detail {
// Defined on other architectures too, so that references to the name still link; users must test
// for null before dereferencing it.
const XorKernels* const avx512Kernels = nullptr;
}

#endif

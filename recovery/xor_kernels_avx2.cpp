// The AVX2 variant of the XOR kernels: 32-byte registers, 128 bytes per step.
// A tail of 1 to 31 bytes after at least 32 bytes is done as one 32-byte step
// ending at the last byte: the bytes it shares with the step before are
// already final and are written back unchanged (a blend keeps them), so no
// byte loop is needed. Counts below 16 go through 8-byte words and bytes.
//
// Only the functions marked with the target attribute use AVX2; this file is
// compiled for plain x86-64 like the rest, and the dispatcher calls into it
// only when the processor has AVX2.
#include "recovery/xor_kernels.h"
#include "recovery/xor_window_fill.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#define QUILL_AVX2 __attribute__((target("avx2")))

namespace recovery::kernel_detail {
namespace {

// Bytes 0..31 zero, 32..63 set: the 32 bytes from offset f have their last f
// bytes set, selecting the f bytes a tail step adds.
alignas(64) constexpr std::uint8_t kFreshBytes[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

QUILL_AVX2 inline __m256i load32(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QUILL_AVX2 inline void store32(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
QUILL_AVX2 inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
QUILL_AVX2 inline void store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Selects the last `fresh` bytes (1..32) of a 32-byte step.
QUILL_AVX2 inline __m256i freshMask32(std::int32_t fresh) { return load32(kFreshBytes + fresh); }
QUILL_AVX2 inline __m128i freshMask16(std::int32_t fresh) { return load16(kFreshBytes + 16 + fresh); }

inline std::uint64_t loadWord(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeWord(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Counts below 16.
void xorBlocksShort(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes)
{
    std::int32_t o = 0;
    for (; bytes - o >= 8; o += 8) {
        storeWord(out + o, loadWord(a + o) ^ loadWord(b + o));
    }
    for (; o < bytes; ++o) {
        out[o] = static_cast<std::uint8_t>(a[o] ^ b[o]);
    }
}

void xorAccumulateShort(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                        std::int32_t bytes)
{
    std::int32_t o = 0;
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

void swapBlocksShort(std::uint8_t* first, std::uint8_t* second, std::int32_t bytes)
{
    std::int32_t o = 0;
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

QUILL_AVX2 void avx2XorBlocks(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes)
{
    if (bytes < 32) {
        if (bytes < 16) {
            xorBlocksShort(out, a, b, bytes);
            return;
        }
        store16(out, _mm_xor_si128(load16(a), load16(b)));
        const std::int32_t t = bytes - 16;
        const __m128i fresh = _mm_xor_si128(load16(a + t), load16(b + t));
        store16(out + t, _mm_blendv_epi8(load16(out + t), fresh, freshMask16(bytes - 16)));
        return;
    }
    std::int32_t o = 0;
    for (; bytes - o >= 128; o += 128) {
        const __m256i v0 = _mm256_xor_si256(load32(a + o), load32(b + o));
        const __m256i v1 = _mm256_xor_si256(load32(a + o + 32), load32(b + o + 32));
        const __m256i v2 = _mm256_xor_si256(load32(a + o + 64), load32(b + o + 64));
        const __m256i v3 = _mm256_xor_si256(load32(a + o + 96), load32(b + o + 96));
        store32(out + o, v0);
        store32(out + o + 32, v1);
        store32(out + o + 64, v2);
        store32(out + o + 96, v3);
    }
    for (; bytes - o >= 32; o += 32) {
        store32(out + o, _mm256_xor_si256(load32(a + o), load32(b + o)));
    }
    if (o < bytes) {
        const std::int32_t t = bytes - 32;
        const __m256i fresh = _mm256_xor_si256(load32(a + t), load32(b + t));
        store32(out + t, _mm256_blendv_epi8(load32(out + t), fresh, freshMask32(bytes - o)));
    }
}

// Regs full registers from o in one pass over the sources.
template <int Regs>
QUILL_AVX2 inline void accumulateFullStep(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                                          std::int32_t o)
{
    __m256i v[Regs];
#pragma GCC unroll 8
    for (int i = 0; i < Regs; ++i) {
        v[i] = load32(dst + o + 32 * i);
    }
    for (std::int32_t s = 0; s < count; ++s) {
        const std::uint8_t* p = sources[s] + o;
#pragma GCC unroll 8
        for (int i = 0; i < Regs; ++i) {
            v[i] = _mm256_xor_si256(v[i], load32(p + 32 * i));
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < Regs; ++i) {
        store32(dst + o + 32 * i, v[i]);
    }
}

// The last 32 to 128 bytes (of at least 32 in all) in one pass over the
// sources: Regs - 1 full registers from o, and a last one ending at the last
// byte whose bytes shared with the others are masked out.
template <int Regs>
QUILL_AVX2 inline void accumulateLastStep(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                                          std::int32_t o, std::int32_t bytes)
{
    constexpr int kLast = Regs - 1;
    const std::int32_t t = bytes - 32;
    const __m256i fresh = freshMask32(bytes - o - 32 * kLast);
    __m256i v[Regs];
#pragma GCC unroll 4
    for (int i = 0; i < kLast; ++i) {
        v[i] = load32(dst + o + 32 * i);
    }
    v[kLast] = _mm256_setzero_si256();
    for (std::int32_t s = 0; s < count; ++s) {
        const std::uint8_t* p = sources[s];
#pragma GCC unroll 4
        for (int i = 0; i < kLast; ++i) {
            v[i] = _mm256_xor_si256(v[i], load32(p + o + 32 * i));
        }
        v[kLast] = _mm256_xor_si256(v[kLast], load32(p + t));
    }
#pragma GCC unroll 4
    for (int i = 0; i < kLast; ++i) {
        store32(dst + o + 32 * i, v[i]);
    }
    store32(dst + t, _mm256_xor_si256(load32(dst + t), _mm256_and_si256(v[kLast], fresh)));
}

QUILL_AVX2 void avx2XorAccumulate(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                                  std::int32_t bytes)
{
    if (count <= 0 || bytes <= 0) {
        return;
    }
    if (bytes < 32) {
        if (bytes < 16) {
            xorAccumulateShort(dst, sources, count, bytes);
            return;
        }
        const std::int32_t t = bytes - 16;
        __m128i head = load16(dst);
        __m128i tail = _mm_setzero_si128();
        for (std::int32_t s = 0; s < count; ++s) {
            head = _mm_xor_si128(head, load16(sources[s]));
            tail = _mm_xor_si128(tail, load16(sources[s] + t));
        }
        store16(dst, head);
        store16(dst + t, _mm_xor_si128(load16(dst + t), _mm_and_si128(tail, freshMask16(bytes - 16))));
        return;
    }
    std::int32_t o = 0;
    for (; bytes - o > 256; o += 256) {
        accumulateFullStep<8>(dst, sources, count, o);
    }
    if (bytes - o > 128) {
        accumulateFullStep<4>(dst, sources, count, o);
        o += 128;
    }
    // 1 to 128 bytes left; the last step reaches back into done bytes when
    // fewer than 32 are left, which bytes >= 32 allows.
    switch ((bytes - o + 31) / 32) {
    case 1: accumulateLastStep<1>(dst, sources, count, o, bytes); break;
    case 2: accumulateLastStep<2>(dst, sources, count, o, bytes); break;
    case 3: accumulateLastStep<3>(dst, sources, count, o, bytes); break;
    default: accumulateLastStep<4>(dst, sources, count, o, bytes); break;
    }
}

QUILL_AVX2 void avx2SwapBlocks(std::uint8_t* first, std::uint8_t* second, std::int32_t bytes)
{
    if (bytes < 32) {
        if (bytes < 16) {
            swapBlocksShort(first, second, bytes);
            return;
        }
        const __m128i f = load16(first);
        const __m128i s = load16(second);
        store16(first, s);
        store16(second, f);
        const std::int32_t t = bytes - 16;
        const __m128i mask = freshMask16(bytes - 16);
        const __m128i ft = load16(first + t);
        const __m128i st = load16(second + t);
        store16(first + t, _mm_blendv_epi8(ft, st, mask));
        store16(second + t, _mm_blendv_epi8(st, ft, mask));
        return;
    }
    std::int32_t o = 0;
    for (; bytes - o >= 64; o += 64) {
        const __m256i f0 = load32(first + o);
        const __m256i f1 = load32(first + o + 32);
        const __m256i s0 = load32(second + o);
        const __m256i s1 = load32(second + o + 32);
        store32(first + o, s0);
        store32(first + o + 32, s1);
        store32(second + o, f0);
        store32(second + o + 32, f1);
    }
    for (; bytes - o >= 32; o += 32) {
        const __m256i f = load32(first + o);
        const __m256i s = load32(second + o);
        store32(first + o, s);
        store32(second + o, f);
    }
    if (o < bytes) {
        const std::int32_t t = bytes - 32;
        const __m256i mask = freshMask32(bytes - o);
        const __m256i f = load32(first + t);
        const __m256i s = load32(second + t);
        store32(first + t, _mm256_blendv_epi8(f, s, mask));
        store32(second + t, _mm256_blendv_epi8(s, f, mask));
    }
}

void fillWindowShort(std::uint8_t* const* slot, std::int32_t bytes)
{
    for (std::int32_t o = 0; o < bytes; ++o) {
        const unsigned a = slot[1][o], b = slot[2][o], c = slot[4][o], d = slot[8][o];
#define QUILL_STORE_SLOT(v, value) slot[v][o] = static_cast<std::uint8_t>(value)
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
}

QUILL_AVX2 void avx2FillWindow(std::uint8_t* const* slot, std::int32_t bytes)
{
    if (bytes < 32) {
        fillWindowShort(slot, bytes);
        return;
    }
    std::int32_t o = 0;
    for (; bytes - o >= 32; o += 32) {
        const __m256i a = load32(slot[1] + o), b = load32(slot[2] + o);
        const __m256i c = load32(slot[4] + o), d = load32(slot[8] + o);
#define QUILL_STORE_SLOT(v, value) store32(slot[v] + o, value)
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
    if (o < bytes) {
        // The outputs overlap no source, so the step ending at the last byte
        // may simply write its 32 bytes again.
        const std::int32_t t = bytes - 32;
        const __m256i a = load32(slot[1] + t), b = load32(slot[2] + t);
        const __m256i c = load32(slot[4] + t), d = load32(slot[8] + t);
#define QUILL_STORE_SLOT(v, value) store32(slot[v] + t, value)
        QUILL_STORE_WINDOW_COMBINATIONS(a, b, c, d, QUILL_STORE_SLOT);
#undef QUILL_STORE_SLOT
    }
}

const XorKernels kAvx2Kernels = {avx2XorBlocks, avx2XorAccumulate, avx2SwapBlocks, avx2FillWindow};

} // namespace

const XorKernels* const avx2Kernels = &kAvx2Kernels;

} // namespace recovery::kernel_detail

#else

namespace recovery::kernel_detail {
const XorKernels* const avx2Kernels = nullptr;
}

#endif

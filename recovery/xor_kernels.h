#pragma once
// The byte kernels of the erasure decoder: every step on packet data is an XOR
// or an exchange of whole sub-blocks. They are the hot loop of recovery, so
// they work in 128-byte steps of 16-byte vectors, then 8-byte words, then the
// last bytes; no alignment is needed of any pointer and any count is exact.
// A count of zero or less touches nothing.
//
// Inline so each call site in the decoder gets the loop without a call.
#include <cstdint>
#include <cstring>

namespace recovery {
namespace kernel_detail {

// A 16-byte vector through the compiler's generic vector extension: loads and
// stores go through memcpy, so they are unaligned-safe and alias-safe.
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

inline std::uint32_t loadHalf(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeHalf(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline constexpr int kStep = 128;
inline constexpr int kVecPerStep = kStep / 16;

// Applies out = op(in...) over the range in the common loop shape. Every
// chunk is read completely before it is written, which keeps exact aliasing
// of the output with an input correct.
template <class VecOp, class WordOp, class HalfOp, class ByteOp>
inline void forEachChunk(std::int32_t bytes, VecOp vecOp, WordOp wordOp, HalfOp halfOp, ByteOp byteOp)
{
    if (bytes <= 0) {
        return;
    }
    std::int32_t offset = 0;
    for (; bytes - offset >= kStep; offset += kStep) {
        vecOp(offset);
    }
    for (; bytes - offset >= 8; offset += 8) {
        wordOp(offset);
    }
    const std::int32_t rest = bytes - offset;
    if (rest >= 4) {
        halfOp(offset);
        offset += 4;
    }
    for (; offset < bytes; ++offset) {
        byteOp(offset);
    }
}

} // namespace kernel_detail

// out[i] = a[i] ^ b[i]. out may be the very same buffer as a, b or both.
inline void xorBlocks(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes)
{
    using namespace kernel_detail;
    forEachChunk(
        bytes,
        [&](std::int32_t o) {
            Vec16 va[kVecPerStep];
            Vec16 vb[kVecPerStep];
            for (int v = 0; v < kVecPerStep; ++v) {
                va[v] = loadVec(a + o + 16 * v);
                vb[v] = loadVec(b + o + 16 * v);
            }
            for (int v = 0; v < kVecPerStep; ++v) {
                storeVec(out + o + 16 * v, va[v] ^ vb[v]);
            }
        },
        [&](std::int32_t o) { storeWord(out + o, loadWord(a + o) ^ loadWord(b + o)); },
        [&](std::int32_t o) { storeHalf(out + o, loadHalf(a + o) ^ loadHalf(b + o)); },
        [&](std::int32_t o) { out[o] = static_cast<std::uint8_t>(a[o] ^ b[o]); });
}

// dst[i] ^= src[i]. dst may be the same buffer as src (which zeroes it).
inline void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::int32_t bytes)
{
    xorBlocks(dst, dst, src, bytes);
}

// dst[i] ^= a[i] ^ b[i] in one pass: each destination byte is read and
// written once. dst must not overlap a or b.
inline void xorInto2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes)
{
    using namespace kernel_detail;
    forEachChunk(
        bytes,
        [&](std::int32_t o) {
            Vec16 vd[kVecPerStep];
            for (int v = 0; v < kVecPerStep; ++v) {
                vd[v] = loadVec(dst + o + 16 * v) ^ loadVec(a + o + 16 * v) ^ loadVec(b + o + 16 * v);
            }
            for (int v = 0; v < kVecPerStep; ++v) {
                storeVec(dst + o + 16 * v, vd[v]);
            }
        },
        [&](std::int32_t o) { storeWord(dst + o, loadWord(dst + o) ^ loadWord(a + o) ^ loadWord(b + o)); },
        [&](std::int32_t o) { storeHalf(dst + o, loadHalf(dst + o) ^ loadHalf(a + o) ^ loadHalf(b + o)); },
        [&](std::int32_t o) { dst[o] = static_cast<std::uint8_t>(dst[o] ^ a[o] ^ b[o]); });
}

// Exchanges the bytes of two ranges that do not overlap (the same address
// twice leaves the range unchanged).
inline void swapBlocks(std::uint8_t* first, std::uint8_t* second, std::int32_t bytes)
{
    using namespace kernel_detail;
    forEachChunk(
        bytes,
        [&](std::int32_t o) {
            Vec16 vf[kVecPerStep];
            Vec16 vs[kVecPerStep];
            for (int v = 0; v < kVecPerStep; ++v) {
                vf[v] = loadVec(first + o + 16 * v);
                vs[v] = loadVec(second + o + 16 * v);
            }
            for (int v = 0; v < kVecPerStep; ++v) {
                storeVec(first + o + 16 * v, vs[v]);
                storeVec(second + o + 16 * v, vf[v]);
            }
        },
        [&](std::int32_t o) {
            const std::uint64_t f = loadWord(first + o);
            storeWord(first + o, loadWord(second + o));
            storeWord(second + o, f);
        },
        [&](std::int32_t o) {
            const std::uint32_t f = loadHalf(first + o);
            storeHalf(first + o, loadHalf(second + o));
            storeHalf(second + o, f);
        },
        [&](std::int32_t o) {
            const std::uint8_t f = first[o];
            first[o] = second[o];
            second[o] = f;
        });
}

} // namespace recovery

#pragma once
// The byte kernels of the erasure decoder: every step on packet data is an XOR
// or an exchange of whole sub-blocks, so these loops are the hot path of
// recovery. Each kernel exists in up to three variants: a portable one (plain
// C++ with the compiler's 16-byte vectors), one with 32-byte AVX2 registers
// and one with 64-byte AVX-512 registers and masked tails. The variant is
// chosen once from what the processor reports; the rest of the program stays
// built for plain x86-64, so one binary runs everywhere.
//
// Every variant gives exactly the bytes of a byte-by-byte loop for any count
// and any alignment of every pointer, and touches no byte outside the ranges
// named. A count of zero or less touches nothing.
#include <atomic>
#include <cstdint>

namespace recovery {

// The kernels of one instruction-set variant.
struct XorKernels {
    // out[i] = a[i] ^ b[i]. out may be the very same buffer as a, b or both.
    void (*xorBlocks)(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes);
    // dst[i] ^= sources[0][i] ^ ... ^ sources[count - 1][i], reading and
    // writing each destination byte once. No source may overlap dst.
    void (*xorAccumulate)(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                          std::int32_t bytes);
    // Exchanges two ranges that do not overlap (the same address twice
    // leaves the range unchanged).
    void (*swapBlocks)(std::uint8_t* first, std::uint8_t* second, std::int32_t bytes);
    // Window table fill: slot[v] = XOR of the slots 1, 2, 4, 8 named by the
    // bits of v, for the eleven v with two or more bits, in one pass over the
    // four sources. The eleven outputs overlap nothing.
    void (*fillWindow)(std::uint8_t* const* slot, std::int32_t bytes);
};

enum class XorKernelVariant { Portable, Avx2, Avx512 };

// Whether this processor (and its operating system) can run the variant.
bool xorKernelVariantSupported(XorKernelVariant variant);

// The fastest variant this processor runs.
XorKernelVariant bestXorKernelVariant();

// The variant in use.
XorKernelVariant activeXorKernelVariant();

// Switches every later decode to the variant, for tests that run the decoder
// on each one; false (and nothing changed) when the processor cannot run it.
// Not for use while a decode runs on another thread.
bool selectXorKernelVariant(XorKernelVariant variant);

namespace kernel_detail {

// The tables of each variant; null when the build has no such variant.
extern const XorKernels portableKernels;
extern const XorKernels* const avx2Kernels;
extern const XorKernels* const avx512Kernels;

extern std::atomic<const XorKernels*> activeKernels;

// Probes the processor, installs the best variant and returns it.
const XorKernels& installBestKernels();

} // namespace kernel_detail

// The kernels of the variant in use; the first call picks it.
inline const XorKernels& xorKernels()
{
    const XorKernels* kernels = kernel_detail::activeKernels.load(std::memory_order_relaxed);
    return kernels != nullptr ? *kernels : kernel_detail::installBestKernels();
}

inline void xorBlocks(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes)
{
    xorKernels().xorBlocks(out, a, b, bytes);
}

// dst[i] ^= src[i]. dst may be the same buffer as src (which zeroes it).
inline void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::int32_t bytes)
{
    xorKernels().xorBlocks(dst, dst, src, bytes);
}

// dst[i] ^= a[i] ^ b[i] in one pass. dst must not overlap a or b.
inline void xorInto2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b, std::int32_t bytes)
{
    const std::uint8_t* const sources[2] = {a, b};
    xorKernels().xorAccumulate(dst, sources, 2, bytes);
}

inline void xorAccumulate(std::uint8_t* dst, const std::uint8_t* const* sources, std::int32_t count,
                          std::int32_t bytes)
{
    xorKernels().xorAccumulate(dst, sources, count, bytes);
}

inline void swapBlocks(std::uint8_t* first, std::uint8_t* second, std::int32_t bytes)
{
    xorKernels().swapBlocks(first, second, bytes);
}

// Gathers sources for one destination and applies them in passes of up to
// kCapacity sources, so that the destination is read and written once per
// pass however many sources it takes.
class XorAccumulator {
public:
    static constexpr std::int32_t kCapacity = 64;

    XorAccumulator(std::uint8_t* dst, std::int32_t bytes, const XorKernels& kernels)
        : dst_(dst), bytes_(bytes), kernels_(kernels)
    {
    }
    XorAccumulator(const XorAccumulator&) = delete;
    XorAccumulator& operator=(const XorAccumulator&) = delete;
    ~XorAccumulator() { flush(); }

    void add(const std::uint8_t* source)
    {
        sources_[count_++] = source;
        if (count_ == kCapacity) {
            flush();
        }
    }
    void flush()
    {
        if (count_ > 0) {
            kernels_.xorAccumulate(dst_, sources_, count_, bytes_);
            count_ = 0;
        }
    }

private:
    std::uint8_t* dst_;
    std::int32_t bytes_;
    const XorKernels& kernels_;
    std::int32_t count_ = 0;
    const std::uint8_t* sources_[kCapacity];
};

} // namespace recovery

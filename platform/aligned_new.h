#pragma once
// Base that gives a class 64-byte-aligned allocation (cache lines, SIMD
// loads). Large objects are made once at start-up through it.
#include <cstddef>
#include <new>

namespace platform {

inline constexpr std::size_t kAllocationAlignment = 64;

template <class T>
struct AlignedNew {
    static void* operator new(std::size_t size)
    {
        return ::operator new(size, std::align_val_t{kAllocationAlignment});
    }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept
    {
        return ::operator new(size, std::align_val_t{kAllocationAlignment}, std::nothrow);
    }
    static void* operator new[](std::size_t size)
    {
        return ::operator new[](size, std::align_val_t{kAllocationAlignment});
    }
    static void operator delete(void* p) noexcept
    {
        ::operator delete(p, std::align_val_t{kAllocationAlignment});
    }
    static void operator delete(void* p, const std::nothrow_t&) noexcept
    {
        ::operator delete(p, std::align_val_t{kAllocationAlignment});
    }
    static void operator delete[](void* p) noexcept
    {
        ::operator delete[](p, std::align_val_t{kAllocationAlignment});
    }
};

} // namespace platform

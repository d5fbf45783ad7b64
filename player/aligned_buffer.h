#pragma once
// An owned, 64-byte-aligned array of plain values, made once when its owner
// is built and never resized. Signal blocks keep their frames, tables and
// spectra in these so vector loads line up and nothing large sits on a
// thread's stack. A failed allocation throws std::bad_alloc from the
// constructor: the owner is never left with a null buffer to trip over later.
#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

#include "platform/aligned_new.h"

namespace player {

template <class T>
class AlignedBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t count, T fill = T{})
        : data_(static_cast<T*>(::operator new(std::max<std::size_t>(count, 1) * sizeof(T),
                                               std::align_val_t{platform::kAllocationAlignment}))),
          size_(count)
    {
        std::fill(data_, data_ + size_, fill);
    }
    ~AlignedBuffer() { release(); }

    AlignedBuffer(AlignedBuffer&& other) noexcept : data_(other.data_), size_(other.size_)
    {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept
    {
        if (this != &other) {
            release();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    void fill(T value) { std::fill(data_, data_ + size_, value); }

private:
    void release()
    {
        if (data_)
            ::operator delete(data_, std::align_val_t{platform::kAllocationAlignment});
        data_ = nullptr;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace player

#pragma once
// A vector for sorted lists that mostly lose their first entry (the oldest
// packet of a list sorted by timestamp): erasing the first entry only moves
// a start index; the entries released in front are dropped in one move once
// they are as many as the list, so each erase of the front costs a constant
// on average instead of a move of the whole list. Erasing elsewhere and
// inserting move entries as std::vector does.
//
// After reserve(n) it never allocates while it holds at most n entries: an
// insert that would grow the storage past n drops the released front first.
// Iterators are pointers; insert and erase invalidate them.
#include <cstddef>
#include <vector>

namespace platform {

template <class T>
class FrontTrimmedVector {
public:
    using iterator = T*;
    using const_iterator = const T*;

    void reserve(std::size_t capacity) { storage_.reserve(capacity); }

    std::size_t size() const { return storage_.size() - head_; }
    bool empty() const { return size() == 0; }
    void clear()
    {
        storage_.clear();
        head_ = 0;
    }

    iterator begin() { return storage_.data() + head_; }
    iterator end() { return storage_.data() + storage_.size(); }
    const_iterator begin() const { return storage_.data() + head_; }
    const_iterator end() const { return storage_.data() + storage_.size(); }
    T& operator[](std::size_t position) { return storage_[head_ + position]; }
    const T& operator[](std::size_t position) const { return storage_[head_ + position]; }

    // Inserts before `at`; returns the new entry's position.
    iterator insert(const_iterator at, const T& value)
    {
        const std::size_t position = static_cast<std::size_t>(at - begin());
        if (storage_.size() == storage_.capacity() && head_ > 0)
            dropReleased();
        const auto inserted = storage_.insert(storage_.begin() + static_cast<std::ptrdiff_t>(head_ + position), value);
        return storage_.data() + (inserted - storage_.begin());
    }

    void erase(const_iterator at)
    {
        const std::size_t position = static_cast<std::size_t>(at - begin());
        if (position != 0) {
            storage_.erase(storage_.begin() + static_cast<std::ptrdiff_t>(head_ + position));
            return;
        }
        ++head_;
        if (2 * head_ >= storage_.size())
            dropReleased();
    }

private:
    void dropReleased()
    {
        storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    std::vector<T> storage_;
    std::size_t head_ = 0; // entries before it are released
};

} // namespace platform

// A vector that grows by whole pages of items instead of moving them all
// into a block twice the size: the general solve's figures, whose largest
// size the cap decides, so that the moment the table grows never holds it
// twice (once in its old block, once in the new).
#pragma once

#include <bit>
#include <cstddef>
#include <vector>

#include "big_allocator.hpp"

namespace tandem::odds {

template <class T>
class PagedVector {
public:
    T& operator[](std::size_t i) { return pages_[i / page_size][i % page_size]; }
    const T& operator[](std::size_t i) const { return pages_[i / page_size][i % page_size]; }

    std::size_t size() const { return size_; }

    // The first page grows as a vector does, so that a small solve takes
    // little; every later one is a page from the start.
    void push_back(const T& item) {
        if (size_ % page_size == 0) {
            pages_.emplace_back();
            if (size_ != 0) pages_.back().reserve(page_size);
        }
        pages_.back().push_back(item);
        ++size_;
    }

private:
    // A power of two of items, 8 to 16 MiB a page: few pages for the cap,
    // and (for the items of 16 and 40 bytes the solve keeps) whole huge
    // pages where the system maps them (see portable::allocate_large).
    static constexpr std::size_t page_size = std::bit_floor((std::size_t{16} << 20) / sizeof(T));

    std::vector<BigVector<T>> pages_;
    std::size_t size_ = 0;
};

}  // namespace tandem::odds

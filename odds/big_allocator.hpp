// An allocator for the solve's tables, whose blocks come from
// portable::allocate_large: a large one straight from the system, given back
// to it when the solve ends (on huge pages where the system offers them).
// Every table a solve sizes by its states or its grid uses it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "../portable/compiler.hpp"

namespace tandem::odds {

template <class T>
struct BigAllocator {
    using value_type = T;

    BigAllocator() noexcept = default;
    template <class U>
    BigAllocator(const BigAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(portable::allocate_large(n * sizeof(T))); }

    void deallocate(T* p, std::size_t n) noexcept { portable::free_large(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const BigAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose storage comes from BigAllocator.
template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// A table of `size` zeros that is never resized, for marks a solve writes
// as it goes: its pages cost memory only once written.
template <class T>
class ZeroedTable {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit ZeroedTable(std::size_t size)
        : size_(size), items_(static_cast<T*>(portable::allocate_zeroed(bytes(size)))) {}
    ZeroedTable(const ZeroedTable&) = delete;
    ZeroedTable& operator=(const ZeroedTable&) = delete;
    ~ZeroedTable() { portable::free_zeroed(items_, bytes(size_)); }

    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }

private:
    // At least one byte, so that an empty table is a block like any other.
    static std::size_t bytes(std::size_t size) { return size == 0 ? 1 : size * sizeof(T); }

    std::size_t size_;
    T* items_;
};

}  // namespace tandem::odds

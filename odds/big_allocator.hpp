// An allocator for the solve's tables, whose blocks come from
// portable::allocate_large: a large one straight from the system, given back
// to it when the solve ends (on huge pages where the system offers them).
// Every table a solve sizes by its states or its grid uses it.
#pragma once

#include <cstddef>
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

}  // namespace tandem::odds

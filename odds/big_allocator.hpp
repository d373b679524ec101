// An allocator for the solve's large tables: on Linux, blocks of 2 MiB and
// more are aligned to 2 MiB and advised for transparent huge pages, which
// spares the page faults and address-translation misses of tables visited
// in no particular order. Elsewhere, and for small blocks, plain new/delete.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tandem::odds {

template <class T>
struct BigAllocator {
    using value_type = T;

    BigAllocator() noexcept = default;
    template <class U>
    BigAllocator(const BigAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
#if defined(__linux__)
        if (bytes >= huge_page) {
            const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
            void* block = std::aligned_alloc(huge_page, rounded);
            if (block == nullptr) throw std::bad_alloc{};
            madvise(block, rounded, MADV_HUGEPAGE);
            return static_cast<T*>(block);
        }
#endif
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(__linux__)
        if (n * sizeof(T) >= huge_page) {
            std::free(p);
            return;
        }
#endif
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const BigAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr std::size_t huge_page = std::size_t{2} << 20;
};

// A vector whose storage comes from BigAllocator.
template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace tandem::odds

// An allocator for the solve's large tables: on Linux, blocks of 2 MiB and
// more are mapped from the system on their own, aligned to 2 MiB and advised
// for transparent huge pages, which spares the page faults and
// address-translation misses of tables visited in no particular order. Each
// is unmapped when freed, so a solve's tables go back to the system at once,
// whichever thread solved: through malloc they would stay in that thread's
// arena, and a server whose request threads solve in turn would keep the
// peak of every one of them. Elsewhere, and for small blocks, plain
// new/delete.
#pragma once

#include <cstddef>
#include <cstdint>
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
            // Map one huge page more than asked, then unmap the ends that
            // lie outside the aligned block.
            const std::size_t rounded = round_up(bytes);
            void* mapped = mmap(nullptr, rounded + huge_page, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc{};
            const auto start = reinterpret_cast<std::uintptr_t>(mapped);
            const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
            if (aligned > start) munmap(mapped, aligned - start);
            const std::size_t tail = start + huge_page - aligned;
            if (tail > 0) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
            auto* block = reinterpret_cast<void*>(aligned);
            madvise(block, rounded, MADV_HUGEPAGE);
            return static_cast<T*>(block);
        }
#endif
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(__linux__)
        if (n * sizeof(T) >= huge_page) {
            munmap(p, round_up(n * sizeof(T)));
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

    static constexpr std::size_t round_up(std::size_t bytes) noexcept {
        return (bytes + huge_page - 1) / huge_page * huge_page;
    }
};

// A vector whose storage comes from BigAllocator.
template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace tandem::odds

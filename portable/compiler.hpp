// What depends on the compiler or the platform below the standard library:
// memory prefetch and blocks on huge pages. Each has a branch for MSVC, one
// for GCC and Clang, and a plain fallback that any C++20 compiler takes (and
// that changes only speed, never a result). No source file of the modules
// outside portable/ may use a compiler's builtin, type or pragma, a vendor's
// attribute, or a platform's macro or header; scripts/check-portability
// enforces it.
//
// TANDEM_PORTABLE_FALLBACK forces the fallback everywhere, which is how the
// fallback branch is compiled on this machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(TANDEM_PORTABLE_FALLBACK)
#define TANDEM_COMPILER_FALLBACK 1
#elif defined(_MSC_VER) && !defined(__clang__)
#define TANDEM_COMPILER_MSVC 1
#include <intrin.h>
#if defined(_M_X64) || defined(_M_IX86)
#include <xmmintrin.h>
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define TANDEM_COMPILER_GNU 1
#else
#define TANDEM_COMPILER_FALLBACK 1
#endif

#if defined(__linux__) && !defined(TANDEM_PORTABLE_FALLBACK)
#include <sys/mman.h>
#define TANDEM_HUGE_PAGES 1
#endif

namespace portable {

// Starts loading the cache line of `address` for a read soon after.
inline void prefetch(const void* address) noexcept {
#if defined(TANDEM_COMPILER_GNU)
    __builtin_prefetch(address);
#elif defined(TANDEM_COMPILER_MSVC) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#elif defined(TANDEM_COMPILER_MSVC) && defined(_M_ARM64)
    __prefetch(address);
#else
    static_cast<void>(address);
#endif
}

// Blocks for large tables visited in no particular order. Where the system
// has transparent huge pages (Linux), a block of `huge_page` bytes or more is
// mapped from the system on its own, aligned to `huge_page` and advised for
// them, which spares page faults and address-translation misses; and it is
// unmapped when freed, so a solve's tables go back to the system at once,
// whichever thread solved (through malloc they would stay in that thread's
// arena, and a server whose request threads solve in turn would keep the peak
// of every one of them). Elsewhere, and for smaller blocks, it is plain
// operator new. Free a block with the size it was asked for.
inline constexpr std::size_t huge_page = std::size_t{2} << 20;

inline constexpr std::size_t round_up_to_huge_page(std::size_t bytes) noexcept {
    return (bytes + huge_page - 1) / huge_page * huge_page;
}

inline void* allocate_large(std::size_t bytes) {
#if defined(TANDEM_HUGE_PAGES)
    if (bytes >= huge_page) {
        // Map one huge page more than asked, then unmap the ends that lie
        // outside the aligned block.
        const std::size_t rounded = round_up_to_huge_page(bytes);
        void* mapped = mmap(nullptr, rounded + huge_page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc{};
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
        if (aligned > start) munmap(mapped, aligned - start);
        const std::size_t tail = start + huge_page - aligned;
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
        void* block = reinterpret_cast<void*>(aligned);
        madvise(block, rounded, MADV_HUGEPAGE);
        return block;
    }
#endif
    return ::operator new(bytes);
}

inline void free_large(void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(TANDEM_HUGE_PAGES)
    if (bytes >= huge_page) {
        munmap(block, round_up_to_huge_page(bytes));
        return;
    }
#endif
    ::operator delete(block);
}

}  // namespace portable

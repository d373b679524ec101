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
#include <cstring>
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

// Blocks for large tables. On Linux a block of `mapped_block` bytes or more
// is mapped from the system on its own and unmapped when freed, so a
// table goes back to the system at once, whichever thread made it: through
// malloc it would stay in that thread's arena (glibc also raises its own
// threshold for mapping a block to the largest block freed, up to 32 MB),
// and a server whose request threads solve in turn would keep the peak of
// every one of them. A block of half a `huge_page` or more is mapped in
// whole huge pages, aligned and advised for transparent huge pages, which
// spares page faults (a fresh table of a megabyte would take 256 of them on
// every solve) and address-translation misses in a table visited in no
// particular order. Elsewhere it is plain operator new (the system heaps of
// Windows and macOS map their large blocks apart and unmap them when
// freed, and have no arena per thread). Free a block with the size it was
// asked for.
inline constexpr std::size_t huge_page = std::size_t{2} << 20;
inline constexpr std::size_t mapped_block = std::size_t{256} << 10;
inline constexpr std::size_t system_page = std::size_t{4} << 10;

inline constexpr std::size_t round_up(std::size_t bytes, std::size_t unit) noexcept {
    return (bytes + unit - 1) / unit * unit;
}

#if defined(TANDEM_HUGE_PAGES)
// `bytes` (a multiple of system_page) of fresh pages from the system.
inline void* map_pages(std::size_t bytes) {
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc{};
    return mapped;
}
#endif

inline void* allocate_large(std::size_t bytes) {
#if defined(TANDEM_HUGE_PAGES)
    if (bytes >= huge_page / 2) {
        // Map one huge page more than asked, then unmap the ends that lie
        // outside the aligned block.
        const std::size_t rounded = round_up(bytes, huge_page);
        void* mapped = map_pages(rounded + huge_page);
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
        if (aligned > start) munmap(mapped, aligned - start);
        const std::size_t tail = start + huge_page - aligned;
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
        void* block = reinterpret_cast<void*>(aligned);
        madvise(block, rounded, MADV_HUGEPAGE);
        return block;
    }
    if (bytes >= mapped_block) return map_pages(round_up(bytes, system_page));
#endif
    return ::operator new(bytes);
}

// A block of zeros for a table written in no particular order, most of it
// perhaps never: on Linux, from `mapped_block` bytes, mapped from the
// system on its own pages (zero from the system, each taken only when first
// written, and not advised for huge pages, which would take 2 MB at the
// first write). Free it with free_zeroed and the size it was asked for.
inline void* allocate_zeroed(std::size_t bytes) {
#if defined(TANDEM_HUGE_PAGES)
    if (bytes >= mapped_block) return map_pages(round_up(bytes, system_page));
#endif
    return std::memset(::operator new(bytes), 0, bytes);
}

inline void free_zeroed(void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(TANDEM_HUGE_PAGES)
    if (bytes >= mapped_block) {
        munmap(block, round_up(bytes, system_page));
        return;
    }
#endif
    ::operator delete(block);
}

inline void free_large(void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(TANDEM_HUGE_PAGES)
    if (bytes >= mapped_block) {
        munmap(block, round_up(bytes, bytes >= huge_page / 2 ? huge_page : system_page));
        return;
    }
#endif
    ::operator delete(block);
}

}  // namespace portable

#pragma once
// Counts calls of the global operator new, so that a benchmark can show that
// its loop allocates nothing. Replaces the global operators: include it in
// exactly one source file of a benchmark executable.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_support {
inline std::atomic<std::uint64_t> g_news{0};
inline std::uint64_t news() { return g_news.load(std::memory_order_relaxed); }
}  // namespace bench_support

// Out of line so that the compiler does not pair malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t n) {
    bench_support::g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

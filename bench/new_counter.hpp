#pragma once
// Counts calls of the global operator new, so that a benchmark can show that
// its loop allocates nothing, and the heap bytes held through it (now and at
// the most). Replaces the global operators: include it in exactly one source
// file of a benchmark executable.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_support {
inline std::atomic<std::uint64_t> g_news{0};
inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};
// Byte counting costs two size look-ups per block; a timed loop may turn it off.
inline std::atomic<bool> g_track_bytes{true};
// Off: nothing is counted, so that threads allocating at once do not meet on
// the counters. Once it has been off, live and peak bytes no longer add up.
inline std::atomic<bool> g_counting{true};
inline std::uint64_t news() { return g_news.load(std::memory_order_relaxed); }
// Bytes of the blocks operator new handed out and that are not yet freed.
inline std::int64_t live_bytes() { return g_live.load(std::memory_order_relaxed); }
// The most live bytes since the last reset_peak().
inline std::int64_t peak_bytes() { return g_peak.load(std::memory_order_relaxed); }
inline void reset_peak() { g_peak.store(live_bytes(), std::memory_order_relaxed); }

inline void count_block(void* p) {
    if (!g_track_bytes.load(std::memory_order_relaxed)) return;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
inline void uncount_block(void* p) {
    if (p && g_track_bytes.load(std::memory_order_relaxed))
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace bench_support

// Out of line so that the compiler does not pair malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t n) {
    const bool counting = bench_support::g_counting.load(std::memory_order_relaxed);
    if (counting) bench_support::g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        if (counting) bench_support::count_block(p);
        return p;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (bench_support::g_counting.load(std::memory_order_relaxed)) bench_support::uncount_block(p);
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    if (bench_support::g_counting.load(std::memory_order_relaxed)) bench_support::uncount_block(p);
    std::free(p);
}

#pragma once
// Counts the heap calls and lock calls made by one thread, and can make its
// allocations fail: include this in exactly one source of an executable. The hooks replace malloc and friends
// and pthread_mutex_lock/trylock and the condition waits for the whole
// process, and count only while the calling thread has counting on, so the
// library's own worker threads and the test framework are not counted.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace counting_hooks {

struct Counts {
    std::uint64_t allocations = 0;
    std::uint64_t frees = 0;
    std::uint64_t locks = 0;
    std::uint64_t waits = 0;
};

inline thread_local bool g_on = false;
inline thread_local Counts g_counts;

// Counts the calls of this thread while alive.
class Scope {
public:
    Scope() {
        g_counts = Counts{};
        g_on = true;
    }
    ~Scope() { g_on = false; }
    Counts counts() const { return g_counts; }
};

inline thread_local bool g_failing = false;
inline thread_local std::uint64_t g_fail_left = 0;
inline thread_local std::uint64_t g_failed = 0;

// While alive, the allocations of this thread after the first n fail (malloc
// answers null, so operator new throws std::bad_alloc).
class FailAfter {
public:
    explicit FailAfter(std::uint64_t n) {
        g_fail_left = n;
        g_failed = 0;
        g_failing = true;
    }
    ~FailAfter() { g_failing = false; }
    FailAfter(const FailAfter&) = delete;
    FailAfter& operator=(const FailAfter&) = delete;
    // How many allocations failed so far.
    std::uint64_t failed() const { return g_failed; }
};

// True when this allocation is to fail.
inline bool fail_now() {
    if (!g_failing) return false;
    if (g_fail_left > 0) {
        --g_fail_left;
        return false;
    }
    ++g_failed;
    return true;
}

template <class F>
F resolve(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace counting_hooks

extern "C" {

void* malloc(std::size_t n) {
    if (counting_hooks::g_on) ++counting_hooks::g_counts.allocations;
    if (counting_hooks::fail_now()) return nullptr;
    return __libc_malloc(n);
}
void free(void* p) {
    if (counting_hooks::g_on && p != nullptr) ++counting_hooks::g_counts.frees;
    __libc_free(p);
}
void* calloc(std::size_t a, std::size_t b) {
    if (counting_hooks::g_on) ++counting_hooks::g_counts.allocations;
    if (counting_hooks::fail_now()) return nullptr;
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
    if (counting_hooks::g_on) ++counting_hooks::g_counts.allocations;
    if (counting_hooks::fail_now()) return nullptr;
    return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
    if (counting_hooks::g_on) ++counting_hooks::g_counts.allocations;
    if (counting_hooks::fail_now()) return nullptr;
    return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
    if (counting_hooks::g_on) ++counting_hooks::g_counts.allocations;
    if (counting_hooks::fail_now()) return nullptr;
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
    if (counting_hooks::g_on) ++counting_hooks::g_counts.allocations;
    if (counting_hooks::fail_now()) return ENOMEM;
    void* p = __libc_memalign(a, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    static const auto real = counting_hooks::resolve<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    if (counting_hooks::g_on) ++counting_hooks::g_counts.locks;
    return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    static const auto real = counting_hooks::resolve<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    if (counting_hooks::g_on) ++counting_hooks::g_counts.locks;
    return real(m);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    static const auto real = counting_hooks::resolve<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    if (counting_hooks::g_on) ++counting_hooks::g_counts.waits;
    return real(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    static const auto real =
        counting_hooks::resolve<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
            "pthread_cond_timedwait");
    if (counting_hooks::g_on) ++counting_hooks::g_counts.waits;
    return real(c, m, t);
}

}  // extern "C"

#include "application/render/track_workers.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace offline {

namespace {

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins this many pauses before sleeping on a value. Between two blocks of a
// render the helpers wait only for the master chain of the last one, so they
// stay awake through it; a sleep and wake-up costs about as much as a block's
// tracks.
constexpr int kSpins = 20000;

}  // namespace

unsigned TrackWorkers::default_helpers() noexcept {
    // The cores this process may run on, not all the machine's.
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = std::min(cores, static_cast<unsigned>(CPU_COUNT(&set)));
    return cores <= 1 ? 0u : std::min(3u, cores - 1);
}

TrackWorkers::TrackWorkers(unsigned helpers) {
    threads_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads_.emplace_back([this] { helper_loop(); });
        } catch (const std::system_error&) {
            break;  // render with the helpers there are
        }
    }
}

TrackWorkers::~TrackWorkers() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& t : threads_) t.join();
}

void TrackWorkers::take_tasks() noexcept {
    std::uint64_t w = work_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t index = w & 0xffff, count = (w >> 16) & 0xffff;
        if (index >= count) return;
        if (!work_.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_acquire)) continue;
        task_(context_, static_cast<std::size_t>(index));
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_all();
        w = work_.load(std::memory_order_acquire);
    }
}

void TrackWorkers::helper_loop() noexcept {
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t now = generation_.load(std::memory_order_acquire);
        for (int s = 0; now == seen && s < kSpins; ++s) {
            relax();
            now = generation_.load(std::memory_order_acquire);
        }
        while (now == seen) {
            generation_.wait(seen, std::memory_order_acquire);
            now = generation_.load(std::memory_order_acquire);
        }
        seen = now;
        if (stop_.load(std::memory_order_relaxed)) return;
        take_tasks();
    }
}

void TrackWorkers::run(std::size_t count, void (*task)(void*, std::size_t), void* context) noexcept {
    if (threads_.empty() || count < 2 || count > 0xffff) {
        for (std::size_t i = 0; i < count; ++i) task(context, i);
        return;
    }
    task_ = task;
    context_ = context;
    remaining_.store(count, std::memory_order_relaxed);
    ++round_;
    work_.store((round_ << 32) | (static_cast<std::uint64_t>(count) << 16), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    take_tasks();
    std::size_t left = remaining_.load(std::memory_order_acquire);
    for (int s = 0; left != 0 && s < kSpins; ++s) {
        relax();
        left = remaining_.load(std::memory_order_acquire);
    }
    while (left != 0) {
        remaining_.wait(left, std::memory_order_acquire);
        left = remaining_.load(std::memory_order_acquire);
    }
}

}  // namespace offline

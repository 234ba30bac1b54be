#pragma once
// A fixed-capacity single-producer single-consumer ring for move-only
// values. Slots are built once; push and pop move values in and out and never
// allocate, lock or wait.

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace renderer {

template <class T, std::size_t N>
class SpscRing {
    static_assert(N > 0);

public:
    SpscRing() = default;
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    static constexpr std::size_t capacity() { return N; }

    // Producer side. Takes `value` (leaving it empty), or leaves it untouched
    // and answers false when full.
    bool try_push(T& value) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= N) return false;
        slots_[head % N] = std::move(value);
        value = T{};
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer side.
    std::optional<T> try_pop() noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == tail) return std::nullopt;
        std::optional<T> out(std::move(slots_[tail % N]));
        slots_[tail % N] = T{};
        tail_.store(tail + 1, std::memory_order_release);
        return out;
    }

    // Either side; a snapshot that the other side may change at once.
    std::size_t size() const noexcept {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }
    std::size_t free_slots() const noexcept { return N - size(); }

private:
    std::array<T, N> slots_{};
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace renderer

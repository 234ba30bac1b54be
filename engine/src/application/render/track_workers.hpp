#pragma once
// A few helper threads an offline render lends to its private renderer, so
// that independent tracks render side by side. The calling thread takes
// part and waits for the last track; the helpers allocate nothing per block.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "domain/renderer/renderer.hpp"

namespace offline {

class TrackWorkers final : public renderer::TrackRunner {
public:
    // Starts up to `helpers` threads (fewer when the system refuses one).
    explicit TrackWorkers(unsigned helpers);
    ~TrackWorkers();
    TrackWorkers(const TrackWorkers&) = delete;
    TrackWorkers& operator=(const TrackWorkers&) = delete;

    // Fewer than 2 tasks, more than 65535, or no helper: all on this thread.
    void run(std::size_t count, void (*task)(void*, std::size_t), void* context) noexcept override;

    unsigned helpers() const noexcept { return static_cast<unsigned>(threads_.size()); }

    // The helpers a render starts: up to 3, leaving a core to the rest, of
    // the cores the process may run on.
    static unsigned default_helpers() noexcept;

private:
    void helper_loop() noexcept;
    // Runs tasks until none is left.
    void take_tasks() noexcept;

    std::vector<std::thread> threads_;
    // Round (high 32 bits), task count (16) and next task (low 16): a task is
    // claimed by one compare-exchange of the whole word, so a helper late from
    // an earlier round can never claim one of the current round by mistake.
    std::atomic<std::uint64_t> work_{0};
    std::atomic<std::uint64_t> generation_{0};  // wakes the helpers
    std::atomic<std::size_t> remaining_{0};
    std::atomic<bool> stop_{false};
    std::uint64_t round_ = 0;
    // Written before a round is published, read after a claim in it.
    void (*task_)(void*, std::size_t) = nullptr;
    void* context_ = nullptr;
};

}  // namespace offline

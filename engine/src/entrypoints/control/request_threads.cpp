/*
 * Runs each body on a detached thread of its own, counted in running_ under lock_. One condition
 * variable serves both the sleepers, which wait for stopping_, and wait_idle, which waits for the
 * count to reach zero. shut_down only sets the flag and wakes them; a body learns of it through
 * stopping or sleep_for.
 */
#include "entrypoints/control/request_threads.hpp"

#include <thread>

namespace control {

bool RequestThreads::spawn(std::move_only_function<void()> body) {
    {
        std::lock_guard guard(lock_);
        if (running_ >= kThreadCap) return false;
        // The slot is taken before the thread starts, so concurrent callers cannot pass the cap
        // together; a failed start gives it back.
        ++running_;
    }
    try {
        std::thread([self = shared_from_this(), body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
            }
            body = nullptr;  // the request and its connection go before the count drops
            std::lock_guard guard(self->lock_);
            --self->running_;
            self->changed_.notify_all();
        }).detach();
        return true;
    } catch (...) {
        std::lock_guard guard(lock_);
        --running_;
        changed_.notify_all();
        return false;
    }
}

bool RequestThreads::stopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
}

bool RequestThreads::sleep_for(std::chrono::milliseconds period) {
    std::unique_lock guard(lock_);
    // Ending threads notify changed_ too; the predicate keeps such a wake-up from cutting the
    // sleep short.
    changed_.wait_for(guard, period, [this] { return stopping_; });
    return !stopping_;
}

void RequestThreads::shut_down() {
    std::lock_guard guard(lock_);
    stopping_ = true;
    changed_.notify_all();
}

bool RequestThreads::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return running_ == 0; });
}

int RequestThreads::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

ControlApiError busy() { return api_error(503, "busy", "too many streams and relays are open"); }

}  // namespace control

#pragma once
// The threads that answer off the workers: event streams and backend relays.
// At most kThreadCap run at once; beyond that, or when no thread starts, the
// caller answers 503 busy and its worker carries on. The server's shutdown
// wakes their sleeps and reads, and its release waits for them briefly.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "entrypoints/control/api_error.hpp"

namespace control {

inline constexpr int kThreadCap = 64;

// Held through a shared_ptr: each thread keeps it alive until it ends.
class RequestThreads : public std::enable_shared_from_this<RequestThreads> {
public:
    // Runs body on a detached thread; false when kThreadCap run already or
    // the thread cannot start (body is then dropped unrun).
    bool spawn(std::move_only_function<void()> body);

    bool stopping() const;
    // Sleeps for period unless the server shuts down first; false once it has.
    bool sleep_for(std::chrono::milliseconds period);
    void shut_down();
    // Waits at most limit for the running threads to end; whether they did.
    bool wait_idle(std::chrono::milliseconds limit);
    int running() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int running_ = 0;
    bool stopping_ = false;
};

// 503 busy "too many streams and relays are open"
ControlApiError busy();

}  // namespace control

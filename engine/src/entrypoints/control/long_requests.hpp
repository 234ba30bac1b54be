#pragma once
// The long routes (analyses, renders, exports, recording batches, scans)
// answered off the server's workers, so that /status, the transport and the
// meters never wait behind them. At most kLongRunners run at once on threads
// of their own; up to kLongWaiting more wait their turn in arrival order;
// past that the worker answers 503 busy. The threads end when nothing waits.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "entrypoints/control/api_error.hpp"
#include "entrypoints/control/http_server.hpp"

namespace control {

inline constexpr int kLongRunners = 4;
inline constexpr int kLongWaiting = 32;

// Whether method and path (without "/api") name a long route.
bool is_long_route(std::string_view method, std::string_view path);

// Held through a shared_ptr: each thread keeps it alive until it ends.
class LongRequests : public std::enable_shared_from_this<LongRequests> {
public:
    using Answer = std::move_only_function<void(Request&)>;

    // Takes the request and answers it with `answer` on a long thread, now
    // or once a runner is free. False, the request left with the caller,
    // when kLongWaiting wait already, no thread can start or it shut down.
    bool submit(Request& request, Answer answer);

    // Drops what waits (answered with an empty 500); running answers end
    // on their own.
    void shut_down();
    // Waits at most limit for the running threads to end; whether they did.
    bool wait_idle(std::chrono::milliseconds limit);
    int running() const;
    // Requests waiting for a runner to be free.
    int waiting() const;

private:
    struct Job {
        Job(Request&& r, Answer&& a) : request(std::move(r)), answer(std::move(a)) {}
        Request request;
        Answer answer;
    };
    void run();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Job>> waiting_;
    int running_ = 0;  // threads
    int busy_ = 0;     // threads answering a request
    bool stopping_ = false;
};

// 503 busy "too many long requests are waiting"
ControlApiError long_busy();

}  // namespace control

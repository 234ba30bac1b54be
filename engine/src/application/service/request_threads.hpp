#pragma once
// The threads of the control requests answered off the server's workers:
// the /mcp forward and the two event streams. Each takes over what the
// route copied, runs its one operation, which writes the whole answer, and
// releases everything when that returns. Also the message pump the offline
// render batch calls between blocks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/service/engine_service.hpp"
#include "application/service/engine_threads.hpp"

namespace request_threads {

template <class Request>
struct ForwardJob {
    Request request;
    std::string path;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string backend;
    std::shared_ptr<void> keep_alive;
};

template <class Request>
struct EngineEventsJob {
    Request request;
    std::shared_ptr<service::EngineService> service;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<std::uint64_t> limit;
};

template <class Request>
struct SongEventsJob {
    Request request;
    std::optional<std::filesystem::path> root;
    std::string song;
    std::shared_ptr<std::atomic<bool>> stop;
};

// Runs `operation(job)` on a detached thread named `name`; the job is
// released on that thread once the operation returns.
template <class Job, class Operation>
void spawn_request_thread(const char* name, Job job, Operation operation) {
    threads::spawn_detached(name, [job = std::make_unique<Job>(std::move(job)), op = std::move(operation)]() mutable {
        op(*job);
        job.reset();
    });
}

template <class Request, class Operation>
void spawn_forward(ForwardJob<Request> job, Operation proxy_to_sidecar) {
    spawn_request_thread("corvane-forward", std::move(job), std::move(proxy_to_sidecar));
}

template <class Request, class Operation>
void spawn_engine_events(EngineEventsJob<Request> job, Operation stream_transport_events) {
    spawn_request_thread("corvane-events", std::move(job), std::move(stream_transport_events));
}

template <class Request, class Operation>
void spawn_song_events(SongEventsJob<Request> job, Operation stream_session_events) {
    spawn_request_thread("corvane-song-ev", std::move(job), std::move(stream_session_events));
}

}  // namespace request_threads

// Hands on the calling thread's pending window messages without waiting.
// Linux has no window message queue: this only counts its calls.
void pump_window_messages();

// How many times pump_window_messages ran in this process.
std::uint64_t pump_window_messages_calls();

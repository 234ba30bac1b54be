/*
 * Runs long answers on up to four detached threads fed from one queue. submit queues a job and
 * starts a thread when too few are idle; run takes jobs until the queue is empty or shut_down has
 * been called, then ends. The queue, both counts and the stop flag are shared under lock_, while
 * answers run outside it.
 */
#include "entrypoints/control/long_requests.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <thread>

namespace control {

bool is_long_route(std::string_view method, std::string_view path) {
    if (method != "POST") return false;
    static constexpr std::array<std::string_view, 14> kLong{
        "/line/analyse",        "/line/isolate",        "/line/preview",        "/line/notes",
        "/render",              "/render_batch",        "/transport/export_by_song",
        "/record/stop_batch",   "/record/song_batch",   "/record/passage_batch",
        "/transport/batch_by_song", "/peaks",           "/calibrate",           "/plugins/rescan",
    };
    for (std::string_view p : kLong)
        if (path == p) return true;
    return false;
}

bool LongRequests::submit(Request& request, Answer answer) {
    std::lock_guard guard(lock_);
    // Queued and running jobs share one cap of 4 + 32: with 4 busy and 32 queued, the next is
    // refused.
    const std::size_t taken = waiting_.size() + static_cast<std::size_t>(busy_);
    if (stopping_ || taken >= static_cast<std::size_t>(kLongRunners + kLongWaiting)) return false;
    // A thread of its own unless an idle one will take it.
    if (running_ < kLongRunners && static_cast<std::size_t>(running_ - busy_) <= waiting_.size()) {
        ++running_;
        try {
            std::thread([self = shared_from_this()] { self->run(); }).detach();
        } catch (...) {
            --running_;
            changed_.notify_all();
            if (running_ == 0) return false;  // else a running thread takes it
        }
    }
    // lock_ is still held, so a new thread cannot look before the job is queued; it would find
    // nothing and end.
    waiting_.push_back(std::make_unique<Job>(std::move(request), std::move(answer)));
    return true;
}

void LongRequests::run() {
    ::pthread_setname_np(::pthread_self(), "corvane-long");
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::lock_guard guard(lock_);
            if (stopping_ || waiting_.empty()) {
                --running_;
                changed_.notify_all();
                return;
            }
            job = std::move(waiting_.front());
            waiting_.pop_front();
            ++busy_;
        }
        try {
            job->answer(job->request);
        } catch (...) {
            // Unanswered: the request's release sends an empty 500.
        }
        // Released before lock_ is taken, since dropping an unanswered request sends its 500; the
        // runner counts as busy until then.
        job.reset();
        std::lock_guard guard(lock_);
        --busy_;
    }
}

void LongRequests::shut_down() {
    // Declared outside the locked block so that the dropped requests are destroyed after lock_ is
    // free.
    std::deque<std::unique_ptr<Job>> dropped;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        dropped.swap(waiting_);
        changed_.notify_all();
    }
}

bool LongRequests::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return running_ == 0; });
}

int LongRequests::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

int LongRequests::waiting() const {
    std::lock_guard guard(lock_);
    // Idle threads will each take a queued job: 3 queued with 4 running and 2 busy leaves 1
    // waiting.
    return std::max(0, static_cast<int>(waiting_.size()) - (running_ - busy_));
}

ControlApiError long_busy() { return api_error(503, "busy", "too many long requests are waiting"); }

}  // namespace control

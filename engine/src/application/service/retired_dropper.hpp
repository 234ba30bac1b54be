#pragma once
// The retired-object dropper: a named thread that frees, away from the
// service lock, every object the audio thread handed back.

#include <functional>
#include <memory>
#include <thread>

#include "application/service/instrument_cache.hpp"

#include "domain/renderer/retired.hpp"

namespace service {

class RetiredDropper {
public:
    RetiredDropper(renderer::RetiredSender sender, std::thread thread)
        : sender_(std::move(sender)), thread_(std::move(thread)) {}
    RetiredDropper(RetiredDropper&&) = default;
    ~RetiredDropper() { join(); }

    // A sending end for a renderer handle.
    renderer::RetiredSender sender() const { return *sender_; }
    std::thread::id thread_id() const { return thread_.get_id(); }

    // Lets the thread run on by itself; it ends when its last sender goes.
    void detach() {
        if (thread_.joinable()) thread_.detach();
    }

    // Drops this end's sender and waits until every other sender is gone
    // and the channel is empty.
    void join() {
        sender_.reset();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::optional<renderer::RetiredSender> sender_;
    std::thread thread_;
};

// Called with each object's tag after it was freed, on the dropper thread.
using DroppedHook = std::function<void(renderer::RetiredTag)>;

RetiredDropper spawn_retired_dropper(DroppedHook hook = {});
// As above; usable hosted instruments of a retired project become spares.
RetiredDropper spawn_retired_dropper(std::shared_ptr<instrument_cache::InstrumentCache> cache,
                                     DroppedHook hook = {});

}  // namespace service

namespace instrument_cache {

// Receives until the channel closes; frees each object and logs the time it
// took. With a cache, each hosted instrument of a retired project that is
// not bypassed is kept under its track position (from 1) instead.
void run_retired_dropper(renderer::RetiredReceiver receiver, const std::shared_ptr<InstrumentCache>& cache,
                         const service::DroppedHook& hook);

// Moves the usable hosted instruments of `project` into `cache`; the count.
unsigned keep_project_instruments(renderer::RenderProject& project, InstrumentCache& cache);

}  // namespace instrument_cache

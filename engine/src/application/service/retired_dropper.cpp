/*
 * Destroys objects the renderer has retired on a thread of their own, so that slow destructors run
 * there. The spawn function makes the channel, gives the receiver to the thread and returns the
 * sender with it. For a retired project, the working VST3 instruments are first moved into the
 * cache, if there is one.
 */
#include "application/service/retired_dropper.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace instrument_cache {

unsigned keep_project_instruments(renderer::RenderProject& project, InstrumentCache& cache) {
    unsigned kept = 0;
    for (std::size_t i = 0; i < project.instruments.size(); ++i) {
        // Each slot is emptied; whatever is not kept is destroyed at the end of the iteration.
        auto slot = std::exchange(project.instruments[i].slot, renderer::InstrumentSlot{});
        auto* inst = std::get_if<instrument::Vst3Instrument>(&slot);
        if (inst == nullptr || inst->failed) continue;
        // Cache keys start at 1, so slot 0 is stored under 1.
        auto replaced = keep_spare(cache, static_cast<std::uint32_t>(i + 1), std::move(*inst));
        ++kept;
    }
    return kept;
}

void run_retired_dropper(renderer::RetiredReceiver receiver, const std::shared_ptr<InstrumentCache>& cache,
                         const service::DroppedHook& hook) {
    // Ends once recv yields nothing.
    while (auto obj = receiver.recv()) {
        const auto start = std::chrono::steady_clock::now();
        const bool known = !obj->empty();
        // The tag must be read before obj is reset.
        const auto tag = known ? obj->tag() : renderer::RetiredTag::Project;
        unsigned kept = 0;
        if (auto* project = std::get_if<std::unique_ptr<renderer::RenderProject>>(&obj->object);
            project != nullptr && *project && cache)
            kept = keep_project_instruments(**project, *cache);
        obj.reset();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::fprintf(stderr, "[engine] retired object dropped in %lld ms off the status lock (%u instrument(s) kept)\n",
                     static_cast<long long>(ms.count()), kept);
        // Called only after the object is gone.
        if (known && hook) hook(tag);
    }
}

}  // namespace instrument_cache

namespace service {

RetiredDropper spawn_retired_dropper(DroppedHook hook) { return spawn_retired_dropper(nullptr, std::move(hook)); }

RetiredDropper spawn_retired_dropper(std::shared_ptr<instrument_cache::InstrumentCache> cache, DroppedHook hook) {
    auto [sender, receiver] = renderer::retired_channel();
    std::thread thread;
    try {
        thread = std::thread([rx = std::move(receiver), cache = std::move(cache), hook = std::move(hook)]() mutable {
            ::pthread_setname_np(::pthread_self(), "corvane-dropper");
            instrument_cache::run_retired_dropper(std::move(rx), cache, hook);
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return RetiredDropper(std::move(sender), std::move(thread));
}

}  // namespace service

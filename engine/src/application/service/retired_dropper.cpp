#include "application/service/retired_dropper.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace instrument_cache {

void run_retired_dropper(renderer::RetiredReceiver receiver, const service::DroppedHook& hook) {
    while (auto obj = receiver.recv()) {
        const auto start = std::chrono::steady_clock::now();
        const bool known = !obj->empty();
        const auto tag = known ? obj->tag() : renderer::RetiredTag::Project;
        obj.reset();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "[engine] retired object dropped in %.3f ms off the status lock (%u instrument(s) kept)\n",
                     ms, 0u);
        if (known && hook) hook(tag);
    }
}

}  // namespace instrument_cache

namespace service {

RetiredDropper spawn_retired_dropper(DroppedHook hook) {
    auto [sender, receiver] = renderer::retired_channel();
    std::thread thread;
    try {
        thread = std::thread([rx = std::move(receiver), hook = std::move(hook)]() mutable {
            ::pthread_setname_np(::pthread_self(), "corvane-dropper");
            instrument_cache::run_retired_dropper(std::move(rx), hook);
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return RetiredDropper(std::move(sender), std::move(thread));
}

}  // namespace service

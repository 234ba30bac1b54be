/*
 * Runs the service's background work on detached threads that hold it only through a weak pointer,
 * so they never keep it alive while they sleep. The tick thread wakes periodically, runs one
 * locked cycle and then the registered steps with the lock released. The opener thread runs a
 * device opening once, then installs the result or records the fallback. Steps must be registered
 * before the tick thread starts, because it fetches them once.
 */
#include "application/service/engine_threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "adapters/engine_files.hpp"
#include "application/service/engine_log.hpp"

namespace threads {

// The pointer `name` is captured, not the text, so it must stay valid until the new thread has
// read it; a string literal does. The catch covers only starting the thread: an exception leaving
// `body` ends the process through std::terminate.
void spawn_detached(const char* name, std::move_only_function<void()> body) {
    try {
        std::thread([name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name);
            body();
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// The failure reports run even when there is no runtime, and they are printed while the lock is
// held.
void tick_cycle(service::EngineService& s) {
    auto state = service::lock_service(s);
    if (state->runtime) {
        renderer::commands::drain_returned(state->runtime->renderer);
        service::drain_midi_capture(*state->runtime);
    }
    // VST3 inserts the audio thread bypassed since the last cycle: described
    // as failed and reported once each.
    for (auto& [track, handles] : state->insert_registry)
        for (const auto& line : inserts::report_failures(handles)) std::fprintf(stderr, "%s\n", line.c_str());
}

namespace {

std::mutex steps_lock;
TickSteps registered_steps;

std::vector<TickStep> make_tick_steps() {
    // The factory runs under this non-recursive mutex, so it must not call register_tick_steps
    // itself.
    std::lock_guard lock(steps_lock);
    return registered_steps ? registered_steps() : std::vector<TickStep>{};
}

}  // namespace

void register_tick_steps(TickSteps make) {
    std::lock_guard lock(steps_lock);
    registered_steps = std::move(make);
}

void service_tick(std::weak_ptr<service::EngineService> weak) {
    auto steps = make_tick_steps();
    for (;;) {
        std::this_thread::sleep_for(kTickPeriod);
        // The strong pointer lasts for one iteration only. If it turns out to be the last owner,
        // the service is destroyed on this thread.
        auto strong = weak.lock();
        if (!strong) return;
        tick_cycle(*strong);
        for (auto& step : steps) step(*strong);
    }
}

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0) return 0;
    const auto secs = static_cast<std::uint64_t>(elapsed.count() / 1000000000);
    const auto nanos = static_cast<std::uint64_t>(elapsed.count() % 1000000000);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Tested before multiplying, since unsigned arithmetic would wrap. Ordinary case: 1234567890
    // ns is 1 s and 234567890 ns, giving 1234.
    if (secs > (max - nanos / 1000000) / 1000) return max;
    return secs * 1000 + nanos / 1000000;
}

// 1290 ms gives "1.2 s": 1290 / 1000 is 1 and 290 / 100 is 2.
std::string opened_line(std::string_view label, std::uint64_t ms) {
    // One decimal, truncated like the whole milliseconds.
    return std::string(label) + " opened after " + std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) +
           " s";
}

void open_real_device(service::DeviceOpening opening, service::DeviceInstall install,
                      std::weak_ptr<service::EngineService> weak) {
    const auto t0 = std::chrono::steady_clock::now();
    // No strong pointer is held during the opening, so the service may go away meanwhile; the
    // result is then dropped without a report.
    auto opened = opening();
    if (!opened) {
        if (auto s = weak.lock()) report_device_open(*s, opened.error().to_message());
    } else if (auto s = weak.lock()) {
        // Copied first, because the opened device is moved into `install` on the next line.
        const std::string label = opened->label;
        auto installed = install(*s, std::move(*opened));
        if (!installed) {
            report_device_open(*s, installed.error().to_message());
        } else if (*installed) {
            const auto ms = elapsed_ms(std::chrono::steady_clock::now() - t0);
            service::lock_service(*s)->device_open_ms = ms;
            engine_files::append_device_log(opened_line(label, ms));
        } else {
            engine_files::append_device_log(label + " opened but not installed (a device choice or a take came first)");
        }
    }
    while (weak.lock()) std::this_thread::sleep_for(kTickPeriod);
}

void report_device_open(service::EngineService& s, std::string_view message) {
    auto state = service::lock_service(s);
    // Once opening has been cleared, a late failure changes nothing and is not logged.
    if (!state->opening) return;
    state->opening = false;
    state->fallback_reason = std::string(message) + "; using the NullBackend";
    engine_files::append_device_log(std::string(message) + "; staying on the NullBackend (no sound)");
}

}  // namespace threads

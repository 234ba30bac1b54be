#pragma once
// The engine's long-lived background threads: the 200 ms service tick and
// the background device opener, with its failure report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/service/engine_service.hpp"

namespace threads {

inline constexpr auto kTickPeriod = std::chrono::milliseconds(200);

// Starts a detached thread named `name`; ends the process with "failed to
// spawn thread" when none can be started.
void spawn_detached(const char* name, std::move_only_function<void()> body);

// One tick cycle: under the lock, drains the renderer's return ring and the
// MIDI capture ring of the runtime.
void tick_cycle(service::EngineService& service);

// The steps a tick runs after its locked cycle, each taking the lock
// itself: the armed-pass finish, the device watch, the performance sample.
// Made once per tick thread, so a step may keep memory of its own.
using TickStep = std::function<void(service::EngineService&)>;
using TickSteps = std::function<std::vector<TickStep>()>;
// Set once by the engine main before the service starts.
void register_tick_steps(TickSteps make);

// Thread body: every 200 ms one cycle and the registered steps, until the
// service is gone.
void service_tick(std::weak_ptr<service::EngineService> service);

// Whole milliseconds of `elapsed`, saturating at the largest value.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);
// "<label> opened after <s.s> s".
std::string opened_line(std::string_view label, std::uint64_t ms);

// Thread body: runs the opening once, installs or reports, then lingers
// while the service exists.
void open_real_device(service::DeviceOpening opening, service::DeviceInstall install,
                      std::weak_ptr<service::EngineService> service);

// A failed background open: while opening, clears it and falls back.
void report_device_open(service::EngineService& service, std::string_view message);

}  // namespace threads

/*
 * Replaces the running audio runtime with another one and watches for a device that stops
 * responding. A swap copies the project under the service lock, builds and prepares the new
 * runtime without it, catches up with changes made meanwhile, and installs the result under the
 * lock. device_watch counts the audio callbacks; when they stall it finishes a running take, swaps
 * to the NullBackend and parks the dead runtime instead of destroying it.
 */
#include "application/service/device_swap.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "adapters/engine_files.hpp"
#include "application/service/device_open.hpp"
#include "application/service/engine_log.hpp"

namespace swap {

namespace rc = renderer::commands;
namespace cmd = renderer::command;
using service::EngineRuntime;
using service::EngineService;

namespace {

// Guards the registered function only. Readers get a copy and call it after the lock is released,
// so a slow preparation does not block registration.
std::mutex preparer_lock;
ProjectPreparer registered_preparer;

constexpr std::string_view kNoUsableDevice = "no usable audio device (";

ServiceResult<EngineRuntime> open_choice(service::RuntimeSeed seed, const service::BackendChoice& choice,
                                         renderer::RetiredSender retired) {
    if (const auto* null = std::get_if<service::NullChoice>(&choice)) {
        return service::build_null_runtime(std::move(seed), *null, std::move(retired));
    }
    if (const auto* named = std::get_if<service::NamedChoice>(&choice)) {
        return service::open_named_backend(std::move(seed), *named, std::move(retired));
    }
    // The remembered device, else the default output, else the NullBackend.
    auto opened = service::open_remembered_device(false);
    // Read only after a device has opened, and by then the build has replaced it.
    ServiceResult<EngineRuntime> built = std::unexpected(ServiceError::internal("no device"));
    if (opened) {
        std::optional<std::string> input_name;
        if (opened->input) input_name = opened->input->name;
        service::OpenedBackend backend{opened->host, opened->output, opened->input, opened->output.name, input_name};
        service::RuntimeSeed copy = std::move(seed);
        // The sender is copied here and not moved, because the NullBackend below needs it if this
        // build fails.
        built = service::build_device_runtime(std::move(copy), std::move(backend), retired);
        if (built) return built;
    }
    // Names the step that failed: the build if a device had opened, otherwise the opening.
    const std::string reason =
        std::string(kNoUsableDevice) + (opened ? built.error() : opened.error()).to_message() + "); using the NullBackend";
    engine_log::line(reason);
    // The first seed may have been moved into the failed build, so the NullBackend starts from a
    // default one. install_runtime sends it the current transport afterwards.
    service::RuntimeSeed fresh;
    auto null = service::build_null_runtime(std::move(fresh), service::engine_null_choice(), std::move(retired));
    if (null) null->fallback_reason = reason;
    return null;
}

}  // namespace

service::RuntimeSeed seed_of(const SeedCopy& copy, const service::BackendChoice& choice) {
    service::RuntimeSeed seed;
    seed.loop_region = copy.loop_region;
    seed.stop_at = copy.stop_at;
    seed.click = copy.click;
    seed.count_in_end = copy.count_in_end;
    seed.choice = choice;
    // A project without a sample rate falls back to 48000, so the seed never carries a rate of 0.
    seed.project->sample_rate = copy.project.sample_rate == 0 ? 48000 : copy.project.sample_rate;
    seed.position = copy.position;
    seed.playing = copy.playing;
    return seed;
}

// Call it with the service lock held. live_changes marks which state of the project the copy
// shows, and catch_up compares against it later.
SeedCopy current_project(const service::ServiceState& state) {
    SeedCopy copy;
    copy.project = state.project ? *state.project : service::empty_project();  // a project is always loaded
    copy.loop_region = state.loop_region;
    copy.stop_at = state.stop_at;
    copy.click = state.click;
    copy.count_in_end = state.count_in_end;
    copy.position = state.stored_position;
    copy.playing = state.playing;
    copy.live_changes = state.live_changes;
    return copy;
}

void register_project_preparer(ProjectPreparer prepare) {
    std::lock_guard lock(preparer_lock);
    registered_preparer = std::move(prepare);
}

ProjectPreparer project_preparer() {
    std::lock_guard lock(preparer_lock);
    return registered_preparer;
}

ServiceResult<RuntimeBundle> with_project(EngineService& s, const SeedCopy& copy, EngineRuntime runtime) {
    RuntimeBundle bundle{std::move(runtime), {}, {}, std::nullopt};
    // Without a registered preparer the bundle keeps empty registries and the renderer receives no
    // project.
    if (const auto prepare = project_preparer()) {
        auto prepared = prepare(s, copy.project);
        if (!prepared) return std::unexpected(prepared.error());
        if (prepared->send) {
            if (auto sent = prepared->send(bundle.runtime.renderer); !sent) return std::unexpected(sent.error());
        }
        bundle.insert_registry = std::move(prepared->insert_registry);
        bundle.instrument_status = std::move(prepared->instrument_status);
    }
    return bundle;
}

ServiceResult<RuntimeBundle> build_for(EngineService& s, const SeedCopy& copy, const service::BackendChoice& choice) {
    auto built = open_choice(seed_of(copy, choice), choice, s.retired_sender());
    if (!built) return std::unexpected(built.error());
    return with_project(s, copy, std::move(*built));
}

// Returns with the service lock held, so what the caller checks next stays true until it installs.
// If the project was at change 5 when prepared and is at 7 now, it is prepared again for 7 and
// stamped with 7.
ServiceResult<EngineService::Guard> catch_up(EngineService& s, RuntimeBundle& bundle, std::uint64_t prepared_for,
                                             const std::function<bool(service::ServiceState&)>& keep_going) {
    std::optional<EngineService::Guard> st(service::lock_service(s));
    const auto prepare = project_preparer();
    // The limit keeps a project that changes all the time from holding the swap up without end.
    for (int round = 0; round < kCatchUpRounds; ++round) {
        if (!keep_going(**st) || (*st)->live_changes == prepared_for || !prepare) return std::move(*st);
        control::ProjectRequest project = (*st)->project ? *(*st)->project : service::empty_project();
        prepared_for = (*st)->live_changes;
        // The lock is given up while the project is prepared, so edits can go on; that is why the
        // loop has to compare again afterwards.
        st.reset();
        auto prepared = prepare(s, project);
        if (!prepared) return std::unexpected(prepared.error());
        // The stamp lets install_runtime tell whether this preparation still matches the project.
        prepared->live_changes = prepared_for;
        bundle.latest = std::move(*prepared);
        st.emplace(service::lock_service(s));
    }
    return std::move(*st);
}

namespace {

// Sends the transport as it is now, since loop, click or position may have changed after the seed
// was copied. The first command that fails ends the sequence.
ServiceResult<void> push_transport(renderer::RendererHandle& h, const service::ServiceState& st) {
    std::vector<renderer::RenderCommand> commands{
        cmd::click(st.click, st.count_in_end),
        st.loop_region ? cmd::loop_region(true, st.loop_region->first, st.loop_region->second)
                       : cmd::loop_region(false, 0, 0),
        cmd::stop_at(st.stop_at),
        cmd::locate(st.stored_position),
    };
    // Play comes last, so the renderer already has its position, loop and stop point when it
    // starts.
    if (st.playing) commands.push_back(cmd::play());
    for (auto& c : commands) {
        if (auto sent = rc::push_command_blocking(h, std::move(c)); !sent) {
            return std::unexpected(ServiceError::project(sent.error().message()));
        }
    }
    return {};
}

}  // namespace

// Needs the service lock. All sends to the new renderer come before the first change to the state,
// so a failed send leaves the old runtime in place. The old runtime is returned, and the caller
// decides where it is destroyed.
ServiceResult<EngineRuntime> install_runtime(service::ServiceState& st, RuntimeBundle bundle) {
    // A preparation overtaken by another edit is not sent; the registries from with_project are
    // used in that case.
    if (bundle.latest && bundle.latest->live_changes == st.live_changes) {
        if (bundle.latest->send) {
            if (auto sent = bundle.latest->send(bundle.runtime.renderer); !sent) return std::unexpected(sent.error());
        }
        bundle.insert_registry = std::move(bundle.latest->insert_registry);
        bundle.instrument_status = std::move(bundle.latest->instrument_status);
    }
    if (auto pushed = push_transport(bundle.runtime.renderer, st); !pushed) return std::unexpected(pushed.error());
    std::optional<EngineRuntime> old = std::move(st.runtime);
    st.runtime = std::move(bundle.runtime);
    // Taken from the runtime and not from the request, because asking for the remembered device
    // can end on a different one.
    st.choice = st.runtime->choice;
    st.fallback_reason = st.runtime->fallback_reason;
    // Inserts present in both registries keep their watch flags. This has to run before the old
    // registry is overwritten.
    for (auto& [id, fresh] : bundle.insert_registry) {
        if (auto was = st.insert_registry.find(id); was != st.insert_registry.end()) {
            renderer::copy_watch_flags(fresh, was->second);
        }
    }
    st.insert_registry = std::move(bundle.insert_registry);
    st.instrument_status = std::move(bundle.instrument_status);
    // Rebuilt from the project: exactly the tracks with pitch data are in the set.
    st.pitch_tracks.clear();
    if (st.project) {
        for (const auto& t : st.project->tracks) {
            if (!t.pitch.empty()) st.pitch_tracks.insert(t.id);
        }
    }
    // Tells a device still being opened in the background that it came too late.
    st.opening = false;
    if (!old) return std::unexpected(ServiceError::internal("the engine always has a runtime"));
    return std::move(*old);
}

bool same_device(const service::NamedChoice& a, const service::NamedChoice& b) {
    // An input equal to the output means the same as no input, so a choice naming "X" twice
    // matches one naming "X" as output alone. Host names ignore case, device names do not.
    auto own_input = [](const service::NamedChoice& c) -> std::optional<std::string> {
        if (c.input && *c.input == c.output) return std::nullopt;
        return c.input;
    };
    return devices::equals_ignoring_case(a.host, b.host) && a.output == b.output && own_input(a) == own_input(b);
}

// Call it without the service lock, which it takes itself, twice. It ends in Failed, Same or
// Swapped, and Swapped hands the old runtime to the caller, so a slow close need not happen under
// the lock.
SwapOutcome swap_backend(EngineService& s, const service::BackendChoice& choice) {
    SeedCopy copy;
    {
        auto st = service::lock_service(s);
        if (st->take_running) return Failed{ServiceError::already_recording()};
        if (st->calibrating) return Failed{ServiceError::device(std::string(service::kCalibratingText))};
        const auto* now = std::get_if<service::NamedChoice>(&st->choice);
        const auto* asked = std::get_if<service::NamedChoice>(&choice);
        // Choosing the running device again is a no-op, but not after a loss, when the same choice
        // has to reopen it.
        if (now != nullptr && asked != nullptr && st->runtime && !st->device_lost && same_device(*now, *asked)) {
            return Same{};
        }
        copy = current_project(*st);
    }
    auto bundle = build_for(s, copy, choice);
    if (!bundle) return Failed{bundle.error()};
    // Unlike the background opener, an explicit choice has no reason to stop early, so the
    // condition is always true.
    auto held = catch_up(s, *bundle, copy.live_changes, [](service::ServiceState&) { return true; });
    if (!held) return Failed{held.error()};
    auto& st = *held;
    // A take that started while the new runtime was built stays on the old one.
    if (st->take_running) return Failed{ServiceError::already_recording()};
    st->audition_marker.reset();
    st->take_running = false;
    auto replaced = install_runtime(*st, std::move(*bundle));
    if (!replaced) return Failed{replaced.error()};
    return Swapped{std::move(*replaced)};
}

}  // namespace swap

namespace service {

namespace {

namespace fs = std::filesystem;

// Guards the list of parked runtimes; parked() itself takes no lock, so its callers have to hold
// this one.
std::mutex parked_lock;
// Never destroyed: a dead driver may hang in its close.
std::vector<std::unique_ptr<EngineRuntime>>& parked() {
    static auto* runtimes = new std::vector<std::unique_ptr<EngineRuntime>>();
    return *runtimes;
}

// How long ago the streams' latest callback ran, so that the loss counts
// from it rather than from the tick that saw the count move.
std::chrono::steady_clock::duration last_callback_age(const EngineRuntime& rt) {
    // Without streams, a time stamp or a first callback the age is zero, which makes the caller
    // count from now.
    if (!rt.device_streams || !rt.device_streams->last_callback_ns) return {};
    const std::int64_t at = rt.device_streams->last_callback_ns->load(std::memory_order_relaxed);
    if (at == 0) return {};
    const auto age = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(at);
    return std::max(std::chrono::duration_cast<std::chrono::steady_clock::duration>(age),
                    std::chrono::steady_clock::duration::zero());
}

// Rounds down to whole seconds, so 1.9 s still counts as 1.
bool whole_seconds_at_least(std::chrono::steady_clock::duration d, std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::seconds>(d) >= s;
}

// Lock held: the capture thread needs no device, so it finishes the take
// from what reached the recorder. The next record stop answers it.
void finish_take_at_loss(ServiceState& st) {
    if (!st.take_running) return;
    // Cleared before anything can fail, because swap_backend refuses to replace a runtime while a
    // take is running.
    st.take_running = false;
    // The armed pass names the folder if it has one; otherwise the take goes to the folder for
    // recovered takes.
    const std::string folder = st.armed_pass && st.armed_pass->capture_folder ? *st.armed_pass->capture_folder
                                                                              : recovered_takes_folder().string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!st.runtime || !st.runtime->capture) {
        engine_files::append_device_log("the take was lost with the device: no capture threads");
        return;
    }
    auto pass = capture::run_capture_pass(*st.runtime->capture, folder, {st.take_channels}, st.sample_rate,
                                          st.take_origin, static_cast<std::int64_t>(st.pass_counter));
    // An empty file list is turned into a failure, so that front() below always has an element.
    if (pass && pass->files.empty()) pass = std::unexpected("the capture thread wrote no take");
    if (!pass) {
        engine_files::append_device_log("the take was lost with the device: " + pass.error());
        return;
    }
    st.recovered_take =
        control::RecordResponse{pass->files.front(), pass->first_session_frame, pass->frames, pass->dropped_frames};
    engine_files::append_device_log("take finished at the loss: " + pass->files.front());
}

}  // namespace

// Uses the application's data folder, else the system's temporary folder, else /tmp when even that
// lookup fails.
fs::path recovered_takes_folder() {
    if (auto dir = engine_files::app_data_dir()) return *dir / "recovered-takes";
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : tmp) / "corvane-recovered-takes";
}

std::size_t parked_runtimes() {
    std::lock_guard lock(parked_lock);
    return parked().size();
}

// One tick of the watch. The memory has to be the same object from tick to tick, since it holds
// the time of the last checks and the callback count. The lock is taken in short stretches, and
// the checks of an awaited or lost device query the device list between them, without it.
void device_watch(EngineService& s, WatchMemory& memory, std::chrono::steady_clock::time_point now) {
    // 1. The awaited remembered device.
    std::optional<devices::LastDevice> awaited;
    {
        auto st = lock_service(s);
        awaited = st->awaited;
    }
    // The first tick checks at once; later ones wait for the list period to pass.
    if (awaited && (!memory.waiting_check_at || whole_seconds_at_least(now - *memory.waiting_check_at, kListCheckPeriod))) {
        memory.waiting_check_at = now;
        const bool listed = devices::remembered_device_listed(*awaited);
        auto st = lock_service(s);
        // Logged only when the device turns from absent to listed, not on every check.
        if (listed && !st->waiting_listed) engine_files::append_device_log(awaited->label + " is listed by Windows again");
        st->waiting_listed = listed;
    }
    // 2. The lost device.
    std::optional<std::string> lost;
    bool loss_recorded = false;
    {
        auto st = lock_service(s);
        loss_recorded = st->device_lost.has_value();
        if (loss_recorded) lost = st->lost_device;
    }
    if (lost && (!memory.lost_check_at || whole_seconds_at_least(now - *memory.lost_check_at, kListCheckPeriod))) {
        memory.lost_check_at = now;
        const auto trimmed = devices::trimmed_device_name(*lost);
        const bool back = trimmed && devices::is_device_listed(*trimmed);
        auto st = lock_service(s);
        if (back && !st->device_back) {
            engine_files::append_device_log(*lost + ", is listed by Windows again: restart the app");
        }
        st->device_back = back;
    }
    // After a recorded loss there are no callbacks of that device left to judge, and a second loss
    // must not be reported.
    if (loss_recorded) return;
    // 3. Callback progress of a named device.
    {
        auto st = lock_service(s);
        if (!st->runtime) return;
        // A calibration pauses the streams on purpose.
        if (!std::holds_alternative<NamedChoice>(st->choice) || st->opening || st->calibrating) {
            // Forgetting the start makes the next watched tick take a new baseline, so a
            // deliberate pause does not count as a stall.
            memory.callbacks_since.reset();
            return;
        }
        const std::uint64_t count = st->runtime->renderer.metrics->block_count.load(std::memory_order_relaxed);
        if (!memory.callbacks_since) {
            memory.callbacks_seen = count;
            memory.callbacks_since = now;
            return;
        }
        if (count != memory.callbacks_seen) {
            // The callbacks ran since the last look: count from the latest.
            memory.callbacks_seen = count;
            // With the start at 10.0 s, now at 11.0 s and the last callback 0.2 s ago, the new
            // start is 10.8 s. The maximum keeps an old time stamp from moving the start
            // backwards.
            memory.callbacks_since = std::max(now - last_callback_age(*st->runtime), *memory.callbacks_since);
            return;
        }
        // Reached only while the count stands still, so one callback in between starts the wait
        // over.
        if (now - *memory.callbacks_since < kLossAfter) return;
        const std::string name = st->runtime->output_device;
        st->device_lost = "the sound card " + name + " stopped responding";
        st->lost_device = name;
        const auto trimmed = devices::trimmed_device_name(name);
        st->device_back = trimmed && devices::is_device_listed(*trimmed);
        engine_files::append_device_log(*st->device_lost + " (" +
                                        (st->device_back ? "still listed by Windows: its driver stalled"
                                                         : "no longer listed by Windows: disconnected") +
                                        ")");
        // Has to come before the swap: the take needs the capture threads of the old runtime, and
        // a take still running would make swap_backend fail.
        finish_take_at_loss(*st);
        // Otherwise the swap would send play to the NullBackend and the transport would run on
        // without a device.
        st->playing = false;
        memory.callbacks_since.reset();
    }
    // The block above has released the service lock, which swap_backend takes itself.
    auto outcome = swap::swap_backend(s, engine_null_choice());
    if (auto* failed = std::get_if<swap::Failed>(&outcome)) {
        engine_files::append_device_log("NullBackend after the loss failed: " + failed->error.to_message());
    } else if (auto* swapped = std::get_if<swap::Swapped>(&outcome)) {
        swapped->replaced.capture.reset();  // the take is written; its thread needs no device
        {
            // Parking keeps the dead streams from being closed here, where a hanging driver would
            // stop the watch.
            std::lock_guard lock(parked_lock);
            parked().push_back(std::make_unique<EngineRuntime>(std::move(swapped->replaced)));
        }
        engine_files::append_device_log("dead streams parked, NullBackend running");
    }
}

}  // namespace service

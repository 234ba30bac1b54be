/*
 * Keeps one engine process running and announces its restarts. A loop sleeps one tick, checks
 * whether the child has ended and otherwise asks the engine for its status; small decision
 * functions turn crash times and status samples into a restart, and restart_engine carries it out:
 * kill, spawn, tell the backend, emit the event. Three mutexes split the shared state: child_lock
 * for the process, status_lock for the loss history, url_lock for the backend address. They are
 * taken one at a time, never nested.
 */
#include "supervisor.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "adapters/engine_files.hpp"

namespace supervisor {

std::string_view reason_text(RestartReason r) {
    switch (r) {
        case RestartReason::crashed: return "crashed";
        case RestartReason::device_lost: return "device_lost";
        case RestartReason::card_back: return "card_back";
        case RestartReason::requested: return "requested";
        case RestartReason::gave_up: return "gave_up";
    }
    return "crashed";
}

std::string_view reason_log_name(RestartReason r) {
    switch (r) {
        case RestartReason::crashed: return "Crashed";
        case RestartReason::device_lost: return "DeviceLost";
        case RestartReason::card_back: return "CardBack";
        case RestartReason::requested: return "Requested";
        case RestartReason::gave_up: return "GaveUp";
    }
    return "Crashed";
}

std::string restart_payload(RestartReason r) { return "{\"reason\":\"" + std::string(reason_text(r)) + "\"}"; }

// A lost or awaited device counts as soon as its key holds anything but null, whatever the type.
// The other keys must be a real boolean true, so a missing key or the number 1 reads as false.
StatusFacts read_status_facts(const json::Value& status) {
    auto present = [&](std::string_view key) {
        const json::Value* v = status.get(key);
        return v != nullptr && !v->is_null();
    };
    auto is_true = [&](std::string_view key) {
        const json::Value* v = status.get(key);
        return v != nullptr && v->is_bool() && v->as_bool();
    };
    StatusFacts f;
    f.lost = present("device_lost");
    f.waiting = present("waiting_for");
    f.listed = is_true("waiting_listed");
    f.busy = is_true("playing") || is_true("recording");
    return f;
}

namespace {

// The edge is exclusive: with a window of 120 s, a time exactly 120 s old is dropped and one 119 s
// old stays.
void forget_older(std::vector<Instant>& times, Instant now, std::chrono::seconds window) {
    std::erase_if(times, [&](Instant t) { return now - t >= window; });
}

}  // namespace

// A loss wins over everything else, even a busy engine. The first loss restarts with the same
// device; a second within the window skips it. Losses at 0 s and 60 s give skip false, then true,
// while losses at 0 s and 120 s give false both times.
std::optional<Restart> decide_status_restart(StatusHistory& h, const StatusFacts& facts, Instant now) {
    if (facts.lost) {
        forget_older(h.loss_times, now, kLossWindow);
        const bool skip = !h.loss_times.empty();
        h.loss_times.push_back(now);
        h.skipped_last_device = skip;
        h.card_seen_missing = false;
        return Restart{RestartReason::device_lost, skip};
    }
    if (!facts.waiting) return std::nullopt;
    if (!facts.listed) {
        h.card_seen_missing = true;
        return std::nullopt;
    }
    // After a skipped device, being listed is not enough: the card must have been absent from a
    // sample since the last loss. Otherwise the card that keeps failing would be taken up again at
    // once. A busy engine is left alone, and a later sample may still bring the restart.
    if (facts.busy || (h.skipped_last_device && !h.card_seen_missing)) return std::nullopt;
    if (h.last_card_back && now - *h.last_card_back < kCardBackSpacing) return std::nullopt;
    // The returned card starts with a clean record, so its next loss counts as a first one.
    h.skipped_last_device = false;
    h.loss_times.clear();
    h.last_card_back = now;
    return Restart{RestartReason::card_back, false};
}

// With crashes at 0, 10 and 20 s, one at 30 s finds three left and gives up. Had it come at 60 s,
// the one at 0 s would be forgotten, two would remain and the engine would be restarted.
bool note_crash(std::vector<Instant>& crashes, Instant now) {
    forget_older(crashes, now, kCrashWindow);
    const bool give_up = crashes.size() >= 3;
    crashes.push_back(now);
    return give_up;
}

// Members are initialised in the order the class declares them, client before child. The endpoint
// is therefore read before first is moved from; keep that order.
Supervisor::Supervisor(SupervisorSetup s, std::optional<std::filesystem::path> ui, std::uint16_t port, EngineChild first)
    : setup(std::move(s)), ui_dir(std::move(ui)), backend_port(port), client(first.endpoint), child(std::move(first)) {}

std::expected<std::shared_ptr<Supervisor>, std::string> start_supervisor(SupervisorSetup setup) {
    // Must precede ui_folder, which looks for the installed pages through the layout.
    setup.layout.resources = setup.resources;
    auto ui = backend::ui_folder(setup.layout);
    auto port = backend::read_backend_port();
    if (!port) return std::unexpected(port.error());
    auto first = spawn_engine(setup.engine, false, ui, *port);
    if (!first) return std::unexpected(first.error());
    return std::make_shared<Supervisor>(std::move(setup), std::move(ui), *port, std::move(*first));
}

std::uint16_t engine_port(const Supervisor& s) { return s.client.port(); }

void set_backend_url(Supervisor& s, std::string url) {
    std::lock_guard lock(s.url_lock);
    s.backend_url = std::move(url);
}

void spawn_supervisor_thread(std::shared_ptr<Supervisor> s) {
    try {
        // The captured shared_ptr keeps the Supervisor alive for as long as the detached thread
        // runs.
        std::thread([s] { run_supervisor(*s); }).detach();
    } catch (...) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void run_supervisor(Supervisor& s) {
    shell::Clock& clock = *s.setup.engine.clock;
    // Local to the loop, so a restart on request clears the loss history but not the crash count.
    std::vector<Instant> crashes;
    while (s.supervising.load()) {
        clock.sleep_for(s.setup.tick);
        // Checked again because supervision may have been stopped during the sleep, and the engine
        // killed with it would look like a crash.
        if (!s.supervising.load()) return;
        bool ended;
        {
            std::lock_guard lock(s.child_lock);
            ended = engine_exited(s.child);
        }
        if (ended) {
            if (note_crash(crashes, clock.now())) {
                engine_files::append_device_log("engine: crashed too often, automatic restarts stopped");
                s.setup.emitter->emit(kRestarted, restart_payload(RestartReason::gave_up));
                s.supervising.store(false);
                return;
            }
            bool skip;
            {
                std::lock_guard lock(s.status_lock);
                // A crash does not change which device to avoid: if the last loss skipped one, the
                // new engine skips it too.
                skip = s.history.skipped_last_device;
            }
            restart_engine(s, RestartReason::crashed, skip);
            continue;
        }
        if (auto r = poll_engine_status(s)) restart_engine(s, r->reason, r->skip_last_device);
    }
}

std::optional<Restart> poll_engine_status(Supervisor& s) {
    // The request runs before status_lock is taken, so a slow engine does not hold up a restart on
    // request.
    auto status = s.client.get("/status");
    if (!status) return std::nullopt;
    const StatusFacts facts = read_status_facts(*status);
    std::lock_guard lock(s.status_lock);
    return decide_status_restart(s.history, facts, s.setup.engine.clock->now());
}

namespace {

// The backend sends the open song to the new engine.
void notify_engine_restarted(const std::string& backend_url) {
    // The stored URL is "http://127.0.0.1:<port>/".
    constexpr std::string_view prefix = "http://127.0.0.1:";
    std::string error;
    if (!backend_url.starts_with(prefix)) {
        error = "unsupported backend address " + backend_url;
    } else {
        std::string_view rest = std::string_view(backend_url).substr(prefix.size());
        auto slash = rest.find('/');
        auto port = backend::parse_backend_port(rest.substr(0, slash));
        std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        target += "api/hardware/engine-restarted";
        if (!port) {
            error = "unsupported backend address " + backend_url;
        } else if (auto reply = engine_client::exchange(*port, "POST", target, std::nullopt, std::nullopt,
                                                        std::chrono::seconds(120));
                   !reply) {
            error = reply.error();
        } else if (reply->status >= 400 && reply->status <= 599) {
            error = "HTTP status " + std::to_string(reply->status) + " for url (" + backend_url +
                    "api/hardware/engine-restarted)";
        }
    }
    if (!error.empty())
        engine_files::append_device_log("engine restart: the project was not sent again (" + error + ")");
}

}  // namespace

void restart_engine(Supervisor& s, RestartReason reason, bool skip_last_device) {
    s.setup.emitter->emit(kRestarting, restart_payload(reason));
    {
        // Held from the kill until the new child is stored, so the loop cannot see the killed
        // engine in between and count it as a crash.
        std::unique_lock lock(s.child_lock);
        engine_files::append_device_log("engine restart (" + std::string(reason_log_name(reason)) + ")");
        kill_engine(s.child);
        auto next = spawn_engine(s.setup.engine, skip_last_device, s.ui_dir, s.backend_port);
        if (!next) {
            // The killed child stays in place here. While supervision runs, no closing event is
            // sent, and the loop goes on checking that child.
            lock.unlock();
            engine_files::append_device_log("engine restart failed: " + next.error());
            // Without supervision nothing would ever finish this restart.
            if (!s.supervising.load()) s.setup.emitter->emit(kRestarted, restart_payload(RestartReason::gave_up));
            return;
        }
        // The endpoint is taken before next is moved into child.
        s.client.set_endpoint(next->endpoint);
        s.child = std::move(*next);
    }
    // The address is copied so that neither lock is held during the backend request, which may
    // take long. The closing event comes after it, even if the backend could not be told.
    std::optional<std::string> url;
    {
        std::lock_guard lock(s.url_lock);
        url = s.backend_url;
    }
    if (url) notify_engine_restarted(*url);
    s.setup.emitter->emit(kRestarted, restart_payload(reason));
}

void restart_on_request(Supervisor& s) {
    {
        std::lock_guard lock(s.status_lock);
        // The user's restart tries the last device again, so earlier losses must not count against
        // it.
        s.history = StatusHistory{};
    }
    restart_engine(s, RestartReason::requested, false);
}

void stop_supervision(Supervisor& s) {
    // Lowered before the kill; with the flag still up, the loop would take the ended engine for a
    // crash.
    s.supervising.store(false);
    std::lock_guard lock(s.child_lock);
    kill_engine(s.child);
}

}  // namespace supervisor

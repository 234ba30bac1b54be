#pragma once
// Supervision of the one engine child: a thread that checks it every 500 ms
// and restarts it after a crash, a lost sound card or the card's return, the
// user's restart, and the events and backend notice of every restart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "engine_child.hpp"
#include "engine_client.hpp"
#include "json/value.hpp"
#include "platform.hpp"

namespace supervisor {

enum class RestartReason : std::uint8_t { crashed, device_lost, card_back, requested, gave_up };

// "crashed", "device_lost", ... as in the events.
std::string_view reason_text(RestartReason r);
// `Crashed`, `DeviceLost`, ... as in the log.
std::string_view reason_log_name(RestartReason r);
// {"reason":"<text>"}
std::string restart_payload(RestartReason r);

inline constexpr std::string_view kRestarting = "engine://restarting";
inline constexpr std::string_view kRestarted = "engine://restarted";

using Instant = shell::Clock::time_point;

struct StatusHistory {
    std::vector<Instant> loss_times;
    bool skipped_last_device = false;
    bool card_seen_missing = false;
    // The last card-back restart: a card that is listed but fails to open
    // would otherwise bring one every tick.
    std::optional<Instant> last_card_back;
};

inline constexpr std::chrono::seconds kCrashWindow{60};
inline constexpr std::chrono::seconds kLossWindow{120};
inline constexpr std::chrono::seconds kCardBackSpacing{120};

struct StatusFacts {
    bool lost = false;
    bool waiting = false;
    bool listed = false;
    bool busy = false;
};

StatusFacts read_status_facts(const json::Value& status);

struct Restart {
    RestartReason reason;
    bool skip_last_device;
    friend bool operator==(const Restart&, const Restart&) = default;
};

std::optional<Restart> decide_status_restart(StatusHistory& history, const StatusFacts& facts, Instant now);

// Forgets crashes kCrashWindow old or older, notes this one; true when three
// or more were left (give up).
bool note_crash(std::vector<Instant>& crashes, Instant now);

struct SupervisorSetup {
    supervisor::EngineLauncher engine;
    shell::Emitter* emitter = nullptr;
    std::optional<std::filesystem::path> resources;
    backend::Layout layout;
    std::chrono::milliseconds tick{500};
};

class Supervisor {
public:
    Supervisor(SupervisorSetup setup, std::optional<std::filesystem::path> ui_dir, std::uint16_t backend_port,
               EngineChild first);

    const SupervisorSetup setup;
    const std::optional<std::filesystem::path> ui_dir;
    const std::uint16_t backend_port;
    engine_client::EngineClient client;

    std::mutex child_lock;
    EngineChild child;
    std::mutex url_lock;
    std::optional<std::string> backend_url;
    std::mutex status_lock;
    StatusHistory history;
    std::atomic<bool> supervising{true};
};

std::expected<std::shared_ptr<Supervisor>, std::string> start_supervisor(SupervisorSetup setup);
std::uint16_t engine_port(const Supervisor& s);
void set_backend_url(Supervisor& s, std::string url);
// The thread runs run_supervisor detached.
void spawn_supervisor_thread(std::shared_ptr<Supervisor> s);
void run_supervisor(Supervisor& s);
// The /status sample; a failed request gives no restart.
std::optional<Restart> poll_engine_status(Supervisor& s);
void restart_engine(Supervisor& s, RestartReason reason, bool skip_last_device);
void restart_on_request(Supervisor& s);
void stop_supervision(Supervisor& s);

}  // namespace supervisor

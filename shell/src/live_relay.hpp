#pragma once
// The live relay: the watched feeds (meters, spectra of inserts, insert
// chains), the three watch commands, and the loop that polls the engine
// about thirty times a second and hands each answer on as a frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_client.hpp"
#include "platform.hpp"

namespace live {

inline constexpr std::string_view kMeters = "live://meters";
inline constexpr std::string_view kSpectrum = "live://spectrum";
inline constexpr std::string_view kInserts = "live://inserts";
inline constexpr std::chrono::milliseconds kPause{33};
inline constexpr std::chrono::milliseconds kWatchLimit{3000};

using Spectrum = std::pair<std::uint32_t, std::string>;  // track, insert id

struct LiveState {
    explicit LiveState(engine_client::EngineClient c) : client(std::move(c)) {}
    engine_client::EngineClient client;
    std::mutex watchers_lock;
    std::set<Spectrum> watchers;
    std::mutex rearmed_lock;
    std::map<Spectrum, shell::Clock::time_point> rearmed;
    std::mutex chains_lock;
    std::set<std::uint32_t> chains;
    std::atomic<bool> meters{false};
    std::atomic<bool> running{true};
};

// One event of the relay. key tells frames of one feed apart
// ("live://spectrum 2 eq-1"); a frame not yet delivered is replaced by the
// next one of its key.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void frame(std::string key, std::string_view event, std::string payload_json) = 0;
};

// Percent-encodes all but letters, digits, "-", "_" and "~", so the text is
// one path segment ("." too, so ".." stays a name).
std::string encode_segment(std::string_view text);

// "/track/<track>/insert/<encoded id>"
std::string insert_route(std::uint32_t track, std::string_view insert_id);

// The watch commands' work.
void watch_meters(LiveState& s, bool active);
void watch_inserts(LiveState& s, std::uint32_t track, bool watch);
std::expected<void, std::string> watch_spectrum(LiveState& s, std::uint32_t track, std::string_view insert_id,
                                                bool watch);

// One relay turn; answers the number of requests it made.
std::size_t poll_live(LiveState& s, FrameSink& sink, shell::Clock& clock);

// Turns until running is cleared, kPause between them.
void run_live_loop(LiveState& s, FrameSink& sink, shell::Clock& clock);

// Frames waiting for the loop that delivers them: one per key, the newest.
class FrameQueue {
public:
    struct Frame {
        std::string event;
        std::string payload;
    };
    // True when the queue was empty, so that a delivery must be scheduled;
    // false when a pending one will carry this frame too.
    bool offer(std::string key, std::string_view event, std::string payload);
    // Everything pending, in the order the keys first arrived.
    std::vector<Frame> take();
    std::size_t replaced() const { return replaced_.load(); }

private:
    std::mutex lock_;
    std::vector<std::string> order_;
    std::map<std::string, Frame, std::less<>> pending_;
    std::atomic<std::size_t> replaced_{0};
};

// The script that delivers frames to a page's listeners in one evaluation.
std::string delivery_script(const std::vector<FrameQueue::Frame>& frames);

}  // namespace live

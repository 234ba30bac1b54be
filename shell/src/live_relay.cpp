/*
 * Polls the engine for what the pages watch and prepares the answers for delivery. The watch
 * functions change sets in LiveState; poll_live copies them under short locks, so no request runs
 * with a lock held. Each answer goes to a FrameSink under a key, FrameQueue keeps the newest
 * payload per key until it is taken, and delivery_script turns the taken frames into one script.
 */
#include "live_relay.hpp"

#include "json/write.hpp"

namespace live {

std::string encode_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes above 127 index kHex correctly. The dot is encoded as well: "a/b.1"
    // becomes "a%2Fb%2E1", and an id of ".." cannot act as a path step.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string insert_route(std::uint32_t track, std::string_view insert_id) {
    return "/track/" + std::to_string(track) + "/insert/" + encode_segment(insert_id);
}

void watch_meters(LiveState& s, bool active) { s.meters.store(active); }

void watch_inserts(LiveState& s, std::uint32_t track, bool watch) {
    std::lock_guard lock(s.chains_lock);
    if (watch)
        s.chains.insert(track);
    else
        s.chains.erase(track);
}

namespace {

std::string watch_body(bool watch) { return watch ? R"({"watch":true})" : R"({"watch":false})"; }

}  // namespace

std::expected<void, std::string> watch_spectrum(LiveState& s, std::uint32_t track, std::string_view insert_id,
                                                bool watch) {
    // The engine is asked first; if it refuses, the watch set stays as it was.
    auto sent = s.client.post(insert_route(track, insert_id) + "/live", watch_body(watch), kWatchLimit);
    if (!sent) return std::unexpected(sent.error());
    Spectrum key{track, std::string(insert_id)};
    std::lock_guard lock(s.watchers_lock);
    if (watch) {
        s.watchers.insert(std::move(key));
    } else {
        s.watchers.erase(key);
        // Forgetting the time lets a new watch on the same insert re-arm at once.
        std::lock_guard rearm(s.rearmed_lock);
        s.rearmed.erase(key);
    }
    return {};
}

// Returns the number of requests sent, failed ones included. A failed read yields no frame.
std::size_t poll_live(LiveState& s, FrameSink& sink, shell::Clock& clock) {
    std::size_t requests = 0;
    if (s.meters.load()) {
        ++requests;
        if (auto m = s.client.get("/mix/meters")) sink.frame(std::string(kMeters), kMeters, json::to_compact(*m));
    }
    std::vector<Spectrum> spectra;
    {
        std::lock_guard lock(s.watchers_lock);
        spectra.assign(s.watchers.begin(), s.watchers.end());
    }
    for (const auto& key : spectra) {
        const std::string route = insert_route(key.first, key.second) + "/live";
        ++requests;
        if (auto v = s.client.get(route)) {
            // Track and insert are part of the key, so one spectrum never replaces another in the
            // queue, though they share an event name.
            sink.frame(std::string(kSpectrum) + " " + std::to_string(key.first) + " " + key.second, kSpectrum,
                       json::to_compact(*v));
            continue;
        }
        const auto now = clock.now();
        {
            std::lock_guard lock(s.rearmed_lock);
            auto it = s.rearmed.find(key);
            // After a failed read the watch is sent again, at most once a second per insert:
            // failures at 0, 400 and 1000 ms post at 0 and 1000.
            if (it != s.rearmed.end() && now - it->second < std::chrono::seconds(1)) continue;
            // Noted before the post, so a post that fails also counts towards the second.
            s.rearmed[key] = now;
        }
        ++requests;
        (void)s.client.post(route, watch_body(true), kWatchLimit);
    }
    std::vector<std::uint32_t> tracks;
    {
        std::lock_guard lock(s.chains_lock);
        tracks.assign(s.chains.begin(), s.chains.end());
    }
    for (std::uint32_t track : tracks) {
        ++requests;
        if (auto v = s.client.get("/track/" + std::to_string(track) + "/inserts"))
            sink.frame(std::string(kInserts) + " " + std::to_string(track), kInserts, json::to_compact(*v));
    }
    return requests;
}

void run_live_loop(LiveState& s, FrameSink& sink, shell::Clock& clock) {
    // Read between passes, so a stop takes effect after the current pass and its pause.
    while (s.running.load()) {
        poll_live(s, sink, clock);
        clock.sleep_for(kPause);
    }
}

// True only for a frame that finds the queue empty. Offering A, B, A returns true, false, false
// and leaves A with its second payload, still ahead of B.
bool FrameQueue::offer(std::string key, std::string_view event, std::string payload) {
    std::lock_guard lock(lock_);
    const bool was_empty = pending_.empty();
    auto it = pending_.find(key);
    if (it != pending_.end()) {
        it->second.payload = std::move(payload);
        replaced_.fetch_add(1);
        return false;
    }
    order_.push_back(key);
    pending_.emplace(std::move(key), Frame{std::string(event), std::move(payload)});
    return was_empty;
}

std::vector<FrameQueue::Frame> FrameQueue::take() {
    std::lock_guard lock(lock_);
    std::vector<Frame> out;
    out.reserve(order_.size());
    for (const auto& key : order_) {
        // Each key in order_ has its entry in pending_, as both change together under the lock;
        // extracting it lets the payload be moved out.
        auto node = pending_.extract(key);
        out.push_back(std::move(node.mapped()));
    }
    order_.clear();
    pending_.clear();
    return out;
}

std::string delivery_script(const std::vector<FrameQueue::Frame>& frames) {
    std::string s = "(function(d){if(!d)return;";
    for (const auto& f : frames) {
        s += "d(";
        json::append_escaped(s, f.event);
        s += ',';
        // Inserted as it stands, so the payload must already be JSON; event "x" with {"a":1} gives
        // d("x",{"a":1}). A page without the bridge returns before the first call.
        s += f.payload;
        s += ");";
    }
    s += "})(window.__CORVANE__&&window.__CORVANE__.event.__deliver)";
    return s;
}

}  // namespace live

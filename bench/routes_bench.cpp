// The control routes. Exact-path matching: operator new calls and ns per
// match of routes::find_exact_get/find_exact_post over every exact path,
// beside a std::unordered_map lookup (transparent hash, no key copies) of
// the same paths in the same run. Over HTTP on the real control server:
// GET /status p50 and p99 while three POST /line/analyse of a ten-minute
// line run (goal p99 <= 50 ms; with a fourth the API waits, shown beside);
// a session sub-route edit round trip beside the same editor calls made
// directly (goal <= 2 ms more); POST /project with a body of nearly 8 MiB
// answered 202 (goal < 150 ms) beside nlohmann-json's parse of that body.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#if CORVANE_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "adapters/wav.hpp"
#include "application/plevik/songs/registry.hpp"
#include "application/service/engine_service.hpp"
#include "bench_support.hpp"
#include "entrypoints/control/control_server.hpp"
#include "records/project.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "new_counter.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Environment switch for a short run. It cuts the generated line from 600 to 10 seconds, the edit
// rounds from 300 to 5 and the project rounds from 10 to 2, while the exact-match benchmarks
// ignore it.
bool smoke() { return bench_support::env_flag("CORVANE_ROUTES_BENCH_SMOKE"); }

// One exact path and the table it belongs to. The flag is part of the key in effect, because
// /sessions and /metrics are listed for both GET and POST. The view points at a string literal, so
// it stays valid for the whole run.
struct Target {
    bool get;
    std::string_view path;
};

// Builds the list once, on the first call, and hands out the same vector afterwards. Callers fetch
// it before they read the allocation counter, so the vector's own growth is not charged to the
// matches. A path listed here must be in the matching route table, or BM_RoutesExactMatch reports
// an error.
const std::vector<Target>& targets() {
    static const std::vector<Target> all = [] {
        std::vector<Target> t;
        for (std::string_view p : {"/status", "/sessions", "/transport", "/record/preview", "/transport/state",
                                   "/sessions/summary", "/transport/voice_state", "/project/held",
                                   "/transport/finished", "/metrics", "/devices", "/plugins", "/mix/meters",
                                   "/hardware/inputs", "/hardware/buffer", "/hardware/devices",
                                   "/transport/preview_by_name"})
            t.push_back({true, p});
        for (std::string_view p :
             {"/line/analyse", "/line/isolate", "/line/preview", "/line/notes", "/transport/play", "/transport/stop",
              "/transport/arm", "/transport/listen", "/transport/locate", "/transport/punch", "/transport/pass",
              "/transport/passage", "/click", "/tempo/bars", "/record/start", "/record/stop", "/input/meter",
              "/calibrate", "/latency", "/midi_capture/start", "/midi_capture/stop", "/voice/start", "/voice/stop",
              "/session/takes", "/session/midi_takes", "/project", "/project/sync", "/project/reorder",
              "/session/edit", "/peaks", "/device", "/metrics", "/plugins/rescan", "/tracks/mute_overrides/clear",
              "/master/gain", "/audition/play", "/audition/stop", "/audition/pause", "/audition/resume",
              "/mix/meters/reset", "/sessions", "/session/edit_by_song", "/session/line_apply", "/hardware/click",
              "/hardware/device", "/hardware/listen", "/hardware/input-device", "/record/stop_batch",
              "/record/song_batch", "/record/passage_batch", "/render_track", "/transport/prepare_by_song",
              "/transport/arm_by_song", "/transport/pass_by_song", "/transport/batch_by_song",
              "/transport/voice_by_song", "/transport/export_by_song", "/transport/track_live_by_song",
              "/audition/play_by_song", "/audition/resume_by_song"})
            t.push_back({false, p});
        return t;
    }();
    return all;
}

double ns_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Lets the map be searched with a string_view directly. Heterogeneous find needs both this
// is_transparent tag and the transparent std::equal_to<>; without either one, a lookup would need
// a std::string key built from the view, and the peer would pay for copies the comparison means to
// exclude.
struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PeerMap = std::unordered_map<std::string, routes::Route, Hash, std::equal_to<>>;

// Every listed path is looked up once before timing, so a missing route is reported as an error
// instead of being measured as a quick miss. SkipWithError ahead of the loop keeps the timed body
// from running at all.
void BM_RoutesExactMatch(benchmark::State& state) {
    const auto& all = targets();
    for (const auto& t : all)
        if ((t.get ? routes::find_exact_get(t.path) : routes::find_exact_post(t.path)) == nullptr)
            state.SkipWithError("a path of the table is not found");
    // The counter and the clock are read after the setup and the check above, so that only the
    // loop falls between the two readings.
    const auto before = bench_support::news();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& t : all) {
            routes::Route r = t.get ? routes::find_exact_get(t.path) : routes::find_exact_post(t.path);
            // The result is otherwise unused, so without this the compiler could drop the lookup.
            benchmark::DoNotOptimize(r);
        }
    }
    // Read before anything is written to state.counters, since adding an entry to that map can
    // itself allocate and would be counted as part of the matches.
    const auto news = bench_support::news() - before;
    // One benchmark iteration walks the whole list, so the totals are divided by iterations times
    // list size. With 1000 iterations over 77 paths the divisor would be 77,000.
    const double matches = static_cast<double>(state.iterations()) * static_cast<double>(all.size());
    state.counters["allocs_per_match"] = static_cast<double>(news) / matches;
    state.counters["ns_per_match"] = ns_since(t0) / matches;
}
BENCHMARK(BM_RoutesExactMatch);

// GET and POST paths go into separate maps, as the same path may occur under both methods. The
// stored routes are empty because only the cost of finding the key is measured. The key strings
// are allocated while filling, before the counter is read.
void BM_UnorderedMapPeer(benchmark::State& state) {
    const auto& all = targets();
    PeerMap gets, posts;
    for (const auto& t : all) (t.get ? gets : posts).emplace(std::string(t.path), routes::Route{});
    const auto before = bench_support::news();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& t : all) {
            auto& map = t.get ? gets : posts;
            auto it = map.find(t.path);
            benchmark::DoNotOptimize(it);
        }
    }
    const auto news = bench_support::news() - before;
    const double matches = static_cast<double>(state.iterations()) * static_cast<double>(all.size());
    state.counters["allocs_per_match"] = static_cast<double>(news) / matches;
    state.counters["ns_per_match"] = ns_since(t0) / matches;
}
BENCHMARK(BM_UnorderedMapPeer);

// Paths that are in no table (wrong case, final slash, prefixes): the miss path.
void BM_RoutesExactMiss(benchmark::State& state) {
    const std::vector<std::string_view> misses{"/Status", "/status/", "/session/Song", "/track/3/inserts",
                                               "/transport/plays", "/nowhere"};
    const auto before = bench_support::news();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (auto p : misses) {
            benchmark::DoNotOptimize(routes::find_exact_get(p));
            benchmark::DoNotOptimize(routes::find_exact_post(p));
        }
    // The factor of two is there because each path is asked of both tables: six paths make twelve
    // lookups per iteration.
    const double matches = static_cast<double>(state.iterations()) * static_cast<double>(misses.size()) * 2;
    // The right side of an assignment is evaluated first, so the counter is read before the new
    // entry is added to state.counters.
    state.counters["allocs_per_match"] = static_cast<double>(bench_support::news() - before) / matches;
    state.counters["ns_per_match"] = ns_since(t0) / matches;
}
BENCHMARK(BM_RoutesExactMiss);

// The engine's control server on the null device with the routes, a studio
// root holding one song, all in the run's scratch folder.
struct Engine {
    // The order matters: the environment variable and the song folder are in place before the
    // service and the server are created, so whatever these look up at start finds the scratch
    // folder. A failure to create either one aborts the program, as no HTTP benchmark can run
    // without them.
    Engine() {
        const fs::path& dir = bench_support::scratch_dir("routes-bench");
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        root = dir / "root";
        fs::create_directories(root / "Song" / "studio");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server starts. The folder name "Song" is the one the edit
        // benchmark uses in its route and in its direct calls.
        std::ofstream(root / "Song" / "studio" / "session.json")
            << R"({"bpm":120,"sample_rate":48000,"time_signature":"4/4","tracks":[{"name":"Bass","kind":"audio"}]})";
        auto made = service::create_engine_service(service::engine_null_choice());
        if (!made) std::abort();
        control::ServerConfig config;
        // Port 0 asks for any free port, so clients must take the real number from port() once the
        // server has started.
        config.port = 0;
        config.discovery = dir / "engine.json";
        config.service = *made;
        config.studio_root = root;
        // The dispatcher gets the same service and the same studio root as the server's config, so
        // the routes and the server work on one engine.
        auto dispatcher = std::make_shared<routes::RouteDispatcher>(routes::Services{*made}, root);
        auto started = control::start_control_server(config, std::move(dispatcher));
        if (!started) std::abort();
        server = std::move(*started);
    }
    // Builds the whole request as raw text, so that callers can prepare it before they start the
    // clock. Content-Length is the body's size in bytes and is sent even when it is 0; for
    // {"gain_db":-2} it is 14. No Connection header is sent, which in HTTP/1.1 leaves the
    // connection open for the next request.
    std::string request(std::string_view method, std::string_view target, std::string_view body = {}) const {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " +
               server->token() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    }
    std::uint16_t port() const { return server->port(); }

    fs::path root;
    std::unique_ptr<control::ControlServer> server;
};

// Started on first use and shared by the HTTP benchmarks, so a run filtered to the matching
// benchmarks starts no server. State left by one HTTP benchmark, such as the song's edits, is
// still there for the next.
Engine& engine() {
    static Engine e;
    return e;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Thirty minutes. It covers the analyses and also the status requests sent beside them, which may
// have to wait for an analysis to end when all workers are taken.
constexpr auto kLongWait = std::chrono::seconds(1800);

// A mono sung-like line of steps on a scale: ten minutes (ten seconds for a
// smoke run), 48 kHz, 24-bit.
const fs::path& long_line() {
    // Generated and written once, then reused by both runs of the status benchmark. The full
    // length is 28,800,000 samples held in memory as floats, the smoke length 480,000.
    static const fs::path path = [] {
        constexpr int kRate = 48000;
        const std::size_t frames = static_cast<std::size_t>(smoke() ? 10 : 600) * kRate;
        const int scale[] = {57, 59, 60, 62, 64, 65, 67, 69};
        std::vector<float> line(frames);
        double phase = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            // The note changes every 24,000 frames, that is every half second.
            const std::size_t step = i / (kRate / 2);
            // Stepping by 5 through 8 entries visits them all before repeating, in the order 0, 5,
            // 2, 7, 4, 1, 6, 3, so neighbouring notes leap instead of climbing the scale. The
            // entries are MIDI note numbers with 69 at 440 Hz; the first, 57, gives 220 Hz.
            const double hz = 440.0 * std::pow(2.0, (scale[(step * 5) % 8] - 69) / 12.0);
            // The phase is accumulated instead of computed from the frame index, which keeps the
            // wave continuous when the frequency changes between notes.
            phase += 2 * std::numbers::pi * hz / kRate;
            // A fundamental with a weaker second harmonic. The sum cannot exceed 0.4 * 1.3 = 0.52,
            // so the 24-bit file is never clipped.
            line[i] = static_cast<float>(0.4 * (std::sin(phase) + 0.3 * std::sin(2 * phase)));
        }
        fs::path p = bench_support::scratch_dir("routes-bench") / "line.wav";
        if (!wav::write_wav_24bit(p, line, 1, kRate)) std::abort();
        return p;
    }();
    return path;
}

// GET /status on its own keep-alive connection, every 10 ms, while
// `analyses` POST /line/analyse of the long line run on connections of
// their own; from the first analysis sent until the last answered.
void BM_StatusWhileLineAnalysesRun(benchmark::State& st) {
    auto& e = engine();
    bench_support::g_track_bytes = false;
    const int analyses = static_cast<int>(st.range(0));
    // The path goes through the JSON writer so that it is quoted and escaped; the braces around it
    // are plain text.
    const std::string analyse =
        e.request("POST", "/line/analyse", R"({"file":)" + json::to_compact(json::Value(long_line().string())) + "}");
    const std::string status = e.request("GET", "/status");
    std::vector<double> status_ms, sent_s;
    double analyse_s = 0;
    // Zero means that no analysis has been answered yet.
    std::atomic<double> first_answer_s{0};
    for (auto _ : st) {
        std::atomic<int> running{analyses};
        std::atomic<bool> refused{false};
        std::vector<std::thread> long_requests;
        const auto t0 = Clock::now();
        for (int i = 0; i < analyses; ++i)
            long_requests.emplace_back([&] {
                net_testing::Client c(e.port());
                c.send(analyse);
                auto r = c.reply(false, kLongWait);
                if (!r || r->status != 200) refused = true;
                double none = 0;
                // The exchange succeeds only while the value is still 0, so the first thread to
                // get its reply records its time and the later ones leave it alone.
                first_answer_s.compare_exchange_strong(none, bench_support::seconds_since(t0));
                // Comes last in the thread, so the polling loop cannot end before the refusal flag
                // and the first answer time have been written.
                --running;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the analyses reach the workers first
        net_testing::Client c(e.port());
        while (running.load() > 0) {
            const auto sent = Clock::now();
            c.send(status);
            auto r = c.reply(false, kLongWait);
            if (!r || r->status != 200) std::abort();
            status_ms.push_back(ms_since(sent));
            // Pushed together with the latency, so index i in both vectors belongs to the same
            // request. The search for the slowest status below depends on this.
            sent_s.push_back(std::chrono::duration<double>(sent - t0).count());
            // The pause follows the answer and lies outside the measured time. The interval
            // between two requests is therefore the answer time plus 10 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The threads hold references to locals of this iteration, so they must be joined before
        // it ends.
        for (auto& t : long_requests) t.join();
        analyse_s = bench_support::seconds_since(t0);
        if (refused) st.SkipWithError("an analysis was not answered 200");
    }
    st.counters["long_requests"] = analyses;
    st.counters["line_s"] = smoke() ? 10 : 600;
    st.counters["status_samples"] = static_cast<double>(status_ms.size());
    st.counters["status_p50_ms"] = percentile(status_ms, 0.5);
    st.counters["status_p99_ms"] = percentile(status_ms, 0.99);
    st.counters["status_max_ms"] = percentile(status_ms, 1.0);
    // When the slowest status was sent, beside the first analysis answered.
    if (!status_ms.empty())
        st.counters["status_max_sent_s"] =
            sent_s[static_cast<std::size_t>(std::max_element(status_ms.begin(), status_ms.end()) - status_ms.begin())];
    st.counters["first_answer_s"] = first_answer_s.load();
    // Three leave a worker free: the goal. A fourth takes the last worker,
    // and the API waits for an analysis to end: shown, not a goal.
    st.counters["goal_p99_ms"] = analyses < control::kWorkerCount ? 50 : 0;
    st.counters["analyses_s"] = analyse_s;
}
// One iteration is enough because it gathers many status samples itself. Real time is used because
// the work happens in other threads, which this thread's CPU time would not show.
BENCHMARK(BM_StatusWhileLineAnalysesRun)->Arg(3)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// POST /session/<song>/master over HTTP (the edit and the info read after
// it) beside the same two run_edit_by_song calls made directly, alternated.
void BM_SubRouteEditBesideDirectCall(benchmark::State& st) {
    auto& e = engine();
    bench_support::g_track_bytes = false;
    const int rounds = smoke() ? 5 : 300;
    // Makes the edit that the direct call needs. The route's body carries only the gain, since its
    // path already names the song and the master.
    auto gain_edit = [](int i) {
        const std::string text = R"({"family":"tracks","op":"master_gain","gain_db":)" + std::to_string(-(i % 12)) + "}";
        return plevik::edit_from_value(json::parse(text).value()).value();
    };
    auto request = [](plevik::Edit edit) {
        plevik::SongEditRequest r;
        r.song = "Song";
        r.edit = std::move(edit);
        return r;
    };
    plevik::Edit info;
    info.value = plevik::SongRead{plevik::SongRead::Info{}};
    const std::optional<fs::path> root = e.root;
    std::vector<double> route_ms, direct_ms;
    for (auto _ : st) {
        net_testing::Client c(e.port());
        for (int i = 0; i < rounds; ++i) {
            // The route takes the even steps and the direct call the odd ones, so the gains run 0,
            // -1, -2 and so on to -11 and then start again. Each edit thus differs from the one
            // before it and neither side repeats a value already set.
            const std::string body = R"({"gain_db":)" + std::to_string(-((2 * i) % 12)) + "}";
            const std::string sent = e.request("POST", "/session/Song/master", body);
            auto t0 = Clock::now();
            c.send(sent);
            auto r = c.reply();
            route_ms.push_back(ms_since(t0));
            // The master gain in the body shows that the info read after the edit was answered
            // too, so the route did both halves of the work that the direct side is timed for.
            if (!r || r->status != 200 || r->body.find("\"master_gain_db\"") == std::string::npos) std::abort();

            // Both requests are built before the clock is restarted, as the HTTP text was above,
            // so building them counts on neither side.
            auto edit = request(gain_edit(2 * i + 1));
            auto read = request(info);
            t0 = Clock::now();
            auto edited = plevik::run_edit_by_song(root, std::move(edit));
            auto answered = plevik::run_edit_by_song(root, std::move(read));
            direct_ms.push_back(ms_since(t0));
            if (!edited || edited->refused || !answered || answered->refused) std::abort();
            benchmark::DoNotOptimize(answered->detail);
        }
    }
    st.counters["route_p50_ms"] = percentile(route_ms, 0.5);
    st.counters["direct_p50_ms"] = percentile(direct_ms, 0.5);
    // This is the difference of the two medians, not the median of the differences per round.
    st.counters["extra_p50_ms"] = percentile(route_ms, 0.5) - percentile(direct_ms, 0.5);
    st.counters["extra_mean_ms"] = mean(route_ms) - mean(direct_ms);
    st.counters["goal_extra_ms"] = 2;
}
BENCHMARK(BM_SubRouteEditBesideDirectCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project of 32 MIDI tracks whose notes fill the body to just under the
// 8 MiB limit.
const std::string& project_body() {
    static const std::string text = [] {
        auto build = [](std::size_t notes_per_track) {
            control::ProjectRequest p = service::empty_project();
            p.sample_rate = 48000;
            p.bpm = 120;
            for (std::uint32_t t = 1; t <= 32; ++t) {
                control::TrackRequest track;
                track.id = t;
                track.name = "Track " + std::to_string(t);
                control::MidiClipRequest clip;
                clip.length = 48000 * 600;
                // The two whole-number values cycle with different periods, 36 to 83 and 64 to
                // 126, so both stay below 128 and neighbouring notes differ.
                for (std::size_t n = 0; n < notes_per_track; ++n)
                    clip.notes.push_back({0.25 * static_cast<double>(n) + 0.125, 0.2,
                                          static_cast<std::uint8_t>(36 + n % 48), static_cast<std::uint8_t>(64 + n % 63),
                                          0});
                track.midi_clips.push_back(std::move(clip));
                p.tracks.push_back(std::move(track));
            }
            return json::to_compact(json::to_value(p));
        };
        const std::size_t probe = 1000, target = control::kBodyLimit - 4096;
        // Scales the probe linearly: if 1000 notes per track gave 1,600,000 bytes, a target of
        // 8,384,512 would give 5240 notes. Later notes have longer start times, so the estimate
        // can come out too large. The loop below then removes about one percent at a time, 5240
        // becoming 5187, and the added 1 guarantees progress for small counts. The body that is
        // returned is never above the limit.
        std::size_t notes = probe * target / build(probe).size();
        std::string body = build(notes);
        while (body.size() > control::kBodyLimit) body = build(notes -= notes / 100 + 1);
        return body;
    }();
    return text;
}

// POST /project with that body until 202, on a fresh connection each time,
// beside nlohmann-json's parse of the same text.
void BM_ProjectBodyOf8MiB(benchmark::State& st) {
    auto& e = engine();
    bench_support::g_track_bytes = false;
    const std::string& body = project_body();
    const std::string sent = e.request("POST", "/project", body);
    const int rounds = smoke() ? 2 : 10;
    std::vector<double> ours, peer;
    for (auto _ : st) {
        for (int i = 0; i < rounds; ++i) {
            auto t0 = Clock::now();
            auto r = net_testing::exchange(e.port(), sent);
            ours.push_back(ms_since(t0));
            // Any other answer ends the benchmark at once, and none of the counters below are set.
            if (!r || r->status != 202) {
                st.SkipWithError("POST /project was not answered 202");
                return;
            }
#if CORVANE_HAVE_NLOHMANN
            t0 = Clock::now();
            // Parses the bare body, without the HTTP headers, on this thread.
            auto parsed = nlohmann::json::parse(body);
            peer.push_back(ms_since(t0));
            benchmark::DoNotOptimize(parsed);
#endif
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the previous load settles
        }
    }
    st.counters["body_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    st.counters["answered_202_p50_ms"] = percentile(ours, 0.5);
    st.counters["answered_202_max_ms"] = percentile(ours, 1.0);
    // Without nlohmann-json in the build the sample list stays empty and this counter shows 0,
    // which then means not measured.
    st.counters["nlohmann_parse_p50_ms"] = percentile(peer, 0.5);
    st.counters["goal_ms"] = 150;
}
BENCHMARK(BM_ProjectBodyOf8MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

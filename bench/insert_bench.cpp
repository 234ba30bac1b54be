// Insert edits and the described session on a large song, beside the edits
// and reads they are measured against, in one run:
// Requests go through the runner up to the answer text the tool prints.
// - an insert "configure" through the runner beside a tracks "configure"
//   (goal: ratio at most 1.1);
// - the "project" read beside the "session" read (goal: ratio at most 1.5);
// - rewriting one EQ entry with set_param: time and allocations per call
//   (goal: 0 allocations).
// The song: 200 tracks, each with 7 EQ inserts and an old high-pass field,
// about 7 MB written.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "adapters/session_store.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/core/runner.hpp"
#include "bench_support.hpp"
#include "new_counter.hpp"
#include "domain/insert_rules/params.hpp"
#include "json/value.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool smoke() { return std::getenv("CORVANE_INSERT_BENCH_SMOKE") != nullptr; }

json::Value make_song() {
    json::Object doc;
    doc.push_unique("name", "Banc");
    doc.push_unique("bpm", 120.0);
    doc.push_unique("sr", 48000);
    json::Array tracks;
    for (int t = 0; t < 200; ++t) {
        json::Object track;
        track.push_unique("name", "Piste " + std::to_string(t));
        track.push_unique("kind", "audio");
        track.push_unique("gain_db", 0.0);
        track.push_unique("highpass_hz", 80.0);
        track.push_unique("eq_q", 1.0);
        json::Array inserts;
        for (int k = 0; k < 7; ++k) {
            json::Object i;
            i.push_unique("id", "eq-" + std::to_string(t) + "-" + std::to_string(k));
            i.push_unique("kind", "eq");
            i.push_unique("path", "");
            i.push_unique("bypass", false);
            i.push_unique("params", json::Value(insert_rules::default_params("eq")));
            i.push_unique("key_track", "");
            i.push_unique("key_track_id", 0);
            i.push_unique("slot_b", json::Value());
            i.push_unique("active_slot", "a");
            inserts.push_back(json::Value(std::move(i)));
        }
        track.push_unique("inserts", json::Value(std::move(inserts)));
        tracks.push_back(json::Value(std::move(track)));
    }
    doc.push_unique("tracks", json::Value(std::move(tracks)));
    return json::Value(std::move(doc));
}

// A fresh studio folder holding the song; removed when the object goes.
struct Song {
    testing_support::TempDir temp{"corvane-insert-bench"};
    fs::path studio = temp.path() / "studio";
    bool ok = false;
    std::uintmax_t bytes = 0;

    Song() {
        fs::create_directories(studio);
        ok = static_cast<bool>(session_store::write_session_json(studio, make_song()));
        if (ok) bytes = fs::file_size(studio / "session.json");
    }

    // Seconds of one request through the runner up to its answer text, as
    // the tool prints it; negative when it failed.
    double run(const std::string& edit) const {
        auto request = plevik::read_edit_request(R"({"studio":")" + studio.string() + R"(","edit":)" + edit + "}");
        if (!request) return -1;
        const auto t0 = Clock::now();
        auto answer = plevik::run_edit(std::move(*request));
        if (!answer || answer->refused) return -1;
        const std::string text = plevik::response_to_text(*answer);
        benchmark::DoNotOptimize(text.data());
        return bench_support::seconds_since(t0);
    }

    // Runs a and b, a first when a_first (the first edit after a write pays
    // more), adding each one's seconds; false when either failed.
    bool run_pair(bool a_first, const std::string& a, const std::string& b, double& a_s, double& b_s) const {
        const double first = run(a_first ? a : b), second = run(a_first ? b : a);
        if (first < 0 || second < 0) return false;
        a_s += a_first ? first : second;
        b_s += a_first ? second : first;
        return true;
    }
};

// Mean milliseconds of the two requests, their ratio and the goal for it.
void report_pair(benchmark::State& state, const char* a_name, double a_s, const char* b_name, double b_s, double goal) {
    const double n = static_cast<double>(state.iterations());
    state.counters[a_name] = 1000 * a_s / n;
    state.counters[b_name] = 1000 * b_s / n;
    state.counters["ratio"] = a_s / b_s;
    state.counters["goal_ratio"] = goal;
}

void BM_InsertConfigureBesideTrackConfigure(benchmark::State& state) {
    Song song;
    if (!song.ok) return state.SkipWithError("cannot write the song");
    double insert_s = 0, track_s = 0;
    int i = 0;
    for (auto _ : state) {
        const bool odd = i++ % 2;
        const std::string v = std::to_string(odd ? 3 : -3);
        const std::string insert = R"({"family":"inserts","op":"configure","name":"Piste 100","id":"eq-100-3",)"
                                   R"("params":[["band_2_gain",)" + v + "]]}";
        const std::string track = R"({"family":"tracks","op":"configure","name":"Piste 101","gain_db":)" + v + "}";
        // Each goes first every other time.
        if (!song.run_pair(odd, insert, track, insert_s, track_s)) return state.SkipWithError("an edit failed");
    }
    report_pair(state, "insert_ms", insert_s, "tracks_ms", track_s, 1.1);
    state.counters["song_mb"] = static_cast<double>(song.bytes) / 1e6;
}

void BM_ProjectReadBesideSessionRead(benchmark::State& state) {
    Song song;
    if (!song.ok) return state.SkipWithError("cannot write the song");
    double project_s = 0, session_s = 0;
    const std::string project = R"({"family":"read","what":"project"})", session = R"({"family":"read","what":"session"})";
    int i = 0;
    for (auto _ : state) {
        const bool odd = i++ % 2;
        if (!song.run_pair(odd, project, session, project_s, session_s)) return state.SkipWithError("a read failed");
    }
    report_pair(state, "project_ms", project_s, "session_ms", session_s, 1.5);
}

void BM_SetParamRewritesAnEqEntry(benchmark::State& state) {
    json::Array list = insert_rules::default_params("eq");
    double v = 0;
    const std::uint64_t before = bench_support::news();
    for (auto _ : state) {
        v = v > 5 ? -5 : v + 0.5;
        auto r = insert_rules::set_param(list, "eq", "band_7_gain", v, insert_rules::NameKnown::no);
        benchmark::DoNotOptimize(r);
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(bench_support::news() - before) / static_cast<double>(state.iterations());
    state.counters["goal_allocs"] = 0;
}

}  // namespace

BENCHMARK(BM_InsertConfigureBesideTrackConfigure)->Iterations(smoke() ? 2 : 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectReadBesideSessionRead)->Iterations(smoke() ? 2 : 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetParamRewritesAnEqEntry);

BENCHMARK_MAIN();

// A cut, a comp and a zone on a track of 2000 clips through the runner (lock,
// read, copies, comparison, journal and write of the session), beside the
// clip editor's own part of the same edit (read the list, operate, store) on
// the same document in memory. Goal: the editor's part at most half of the
// rest of the runner's work.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "adapters/session_store.hpp"
#include "bench_support.hpp"
#include "application/plevik/clips/clips.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/core/runner.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kClips = 2000;

// One track of 2000 clips, each 1.5 s and one second after the previous, so
// that neighbours overlap by 0.5 s; 120 BPM in 4/4 (a bar is 2 s).
json::Value make_session() {
    json::Object doc;
    doc.push_unique("name", "Banc");
    doc.push_unique("bpm", 120.0);
    doc.push_unique("sr", 48000);
    json::Array clips, takes;
    for (int c = 0; c < kClips; ++c) {
        json::Object clip;
        clip.push_unique("take", c % 20);
        clip.push_unique("position_s", static_cast<double>(c));
        clip.push_unique("start_s", 0.25);
        clip.push_unique("duration_s", 1.5);
        clip.push_unique("gain_db", 0.0);
        clip.push_unique("fade_in_s", 0.0);
        clip.push_unique("fade_out_s", 0.0);
        clip.push_unique("name", "prise " + std::to_string(c));
        clip.push_unique("normalization_lufs", nullptr);
        clips.push_back(json::Value(std::move(clip)));
    }
    for (int k = 0; k < 20; ++k) {
        json::Object take;
        take.push_unique("file", "pistes/Voix/prise_" + std::to_string(k + 1) + ".wav");
        take.push_unique("start_bar", 1.0);
        take.push_unique("date", "2026-12-18T10:00:00Z");
        takes.push_back(json::Value(std::move(take)));
    }
    json::Object track;
    track.push_unique("name", "Voix");
    track.push_unique("takes", json::Value(std::move(takes)));
    track.push_unique("clips", json::Value(std::move(clips)));
    json::Array tracks;
    tracks.push_back(json::Value(std::move(track)));
    doc.push_unique("tracks", json::Value(std::move(tracks)));
    return json::Value(std::move(doc));
}

// Clip 1000 starts at 999 s (bar 500.5); clips 1000 and 1001 overlap from
// 1000 s to 1000.5 s (bars 501 to 501.25).
const char* const kEdits[] = {
    R"({"family":"clips","op":"clip","track":"Voix","clip":1000,"action":"cut","position_bar":500.875})",
    R"({"family":"clips","op":"comp","track":"Voix","a":1000,"b":1001,"blocks":[[501,501.25,"b"]]})",
    R"({"family":"clips","op":"zone","track":"Voix","start_bar":200.3,"end_bar":210.7,"mode":"erase"})",
};

using bench_support::seconds_since;

void BM_ClipEdit(benchmark::State& state) {
    const char* text = kEdits[state.range(0)];
    const testing_support::TempDir temp("corvane-clip-bench");
    const fs::path studio = temp.path() / "studio";
    const json::Value session = make_session();
    auto edit = plevik::edit_from_value(*json::parse(text));
    if (!edit) {
        state.SkipWithError("the edit does not read");
        return;
    }
    const std::string request = R"({"studio":")" + studio.string() + R"(","edit":)" + text + "}";
    double runner_s = 0, editor_s = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(studio);
        fs::create_directories(studio);
        if (!session_store::write_session_json(studio, session)) {
            state.SkipWithError("cannot write the session");
            break;
        }
        plevik::EditContext ctx{*plevik::session_tempo_map(session), session, json::Value(), studio};
        const auto& clip_edit = std::get<plevik::ClipEdit>(edit->value);
        const auto t0 = std::chrono::steady_clock::now();
        auto applied = plevik::clips::apply_clip_edit(clip_edit, ctx);
        editor_s += seconds_since(t0);
        if (!applied || !applied->is_applied()) {
            state.SkipWithError("the editor refused the edit");
            break;
        }
        benchmark::DoNotOptimize(ctx.document);
        state.ResumeTiming();

        const auto t1 = std::chrono::steady_clock::now();
        auto answer = plevik::run_edit(std::move(*plevik::read_edit_request(request)));
        runner_s += seconds_since(t1);
        if (!answer || !answer->changed) {
            state.SkipWithError(answer ? "the edit changed nothing" : answer.error().c_str());
            break;
        }
        ++runs;
    }
    if (runs == 0) return;
    const double editor = editor_s / runs, runner = runner_s / runs;
    state.counters["editor_ms"] = editor * 1e3;
    state.counters["runner_ms"] = runner * 1e3;
    state.counters["rest_ms"] = (runner - editor) * 1e3;
    state.counters["editor_over_rest"] = editor / (runner - editor);  // goal: <= 0.5
}

}  // namespace

BENCHMARK(BM_ClipEdit)->DenseRange(0, 2)->ArgNames({"cut_comp_zone"})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

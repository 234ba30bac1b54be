// One changing edit on a large session, through the whole runner: lock, one
// read, two copies, one comparison, the journal push and one write.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "adapters/session_store.hpp"
#include "application/plevik/edit.hpp"
#include "application/plevik/runner.hpp"
#include "json/value.hpp"

namespace fs = std::filesystem;

namespace {

// A session of roughly target_bytes: tracks with clips and takes.
json::Value make_session(std::size_t target_bytes) {
    json::Object doc;
    doc.push_unique("version", 2);
    doc.push_unique("name", "Banc");
    doc.push_unique("bpm", 120.0);
    doc.push_unique("sr", 48000);
    doc.push_unique("master_gain_db", 0.0);
    json::Array tracks;
    std::size_t bytes = 0;
    for (int t = 0; bytes < target_bytes; ++t) {
        json::Object track;
        track.push_unique("name", "Piste " + std::to_string(t));
        track.push_unique("kind", "audio");
        track.push_unique("gain_db", -3.5);
        json::Array clips;
        json::Array takes;
        for (int c = 0; c < 200; ++c) {
            json::Object clip;
            clip.push_unique("take", c % 8);
            clip.push_unique("position_s", c * 1.25);
            clip.push_unique("start_s", 0.5);
            clip.push_unique("duration_s", 1.2);
            clip.push_unique("gain_db", 0.0);
            clip.push_unique("name", "prise \"" + std::to_string(c) + "\"");
            clips.push_back(json::Value(std::move(clip)));
        }
        for (int k = 0; k < 8; ++k) {
            json::Object take;
            take.push_unique("file", "pistes/" + std::to_string(t) + "/prise_" + std::to_string(k + 1) + ".wav");
            take.push_unique("date", "2026-12-18T10:00:00Z");
            takes.push_back(json::Value(std::move(take)));
        }
        track.push_unique("clips", json::Value(std::move(clips)));
        track.push_unique("takes", json::Value(std::move(takes)));
        tracks.push_back(json::Value(std::move(track)));
        bytes += 200 * 200 + 8 * 140;  // about what one track takes written pretty
    }
    doc.push_unique("tracks", json::Value(std::move(tracks)));
    return json::Value(std::move(doc));
}

void BM_ChangingEdit(benchmark::State& state) {
    const fs::path studio = fs::temp_directory_path() / ("corvane-edit-bench-" + std::to_string(::getpid())) /
                            std::to_string(state.range(0)) / "studio";
    fs::remove_all(studio.parent_path());
    fs::create_directories(studio);
    if (!session_store::write_session_json(studio, make_session(static_cast<std::size_t>(state.range(0))))) {
        state.SkipWithError("cannot write the session");
        return;
    }
    const auto size = fs::file_size(studio / "session.json");
    int i = 0;
    for (auto _ : state) {
        const std::string text = R"({"studio":")" + studio.string() +
                                 R"(","edit":{"family":"tracks","op":"master_gain","gain_db":)" +
                                 std::to_string(-(i++ % 2) - 1) + "}}";
        auto request = plevik::read_edit_request(text);
        auto answer = plevik::run_edit(std::move(*request));
        if (!answer || !answer->changed) {
            state.SkipWithError(answer ? "the edit changed nothing" : answer.error().c_str());
            break;
        }
    }
    state.counters["session_bytes"] = static_cast<double>(size);
    fs::remove_all(studio.parent_path());
}

}  // namespace

BENCHMARK(BM_ChangingEdit)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

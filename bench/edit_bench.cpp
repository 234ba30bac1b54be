// One changing edit on a large session, through the whole runner: lock, one
// read, the comparison with the text as read, the journal push and one write; beside a bare
// parse and pretty write of the same document. Goal: 10 ms per MB.
// Edits follow each other in one process, as in the engine, so the session
// read is the document the store kept from the last edit; the same edit
// after another writer replaced the file (read and parsed) is shown beside,
// and the edit as a whole process on a full journal beside `jq`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/session_store.hpp"
#include "new_counter.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/core/runner.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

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

// A song of about `bytes` and the changing edit made on it, alternating
// between two gains.
class Song {
public:
    explicit Song(std::size_t bytes) : temp_("corvane-edit-bench"), studio_(temp_.path() / "studio") {
        fs::create_directories(studio_);
        if (session_store::write_session_json(studio_, make_session(bytes)))
            size_ = fs::file_size(studio_ / "session.json");
    }
    std::uintmax_t size() const { return size_; }
    const fs::path& studio() const { return studio_; }
    // Gives session.json another modification time, as a file another
    // process wrote would have: this process no longer knows it.
    void touch() const {
        const timespec times[2] = {{0, UTIME_OMIT}, {1577836800, 0}};
        ::utimensat(AT_FDCWD, (studio_ / "session.json").c_str(), times, 0);
    }
    // The next edit's request text.
    std::string request_text() {
        return R"({"studio":")" + studio_.string() + R"(","edit":{"family":"tracks","op":"master_gain","gain_db":)" +
               std::to_string(-(i_++ % 2) - 1) + "}}";
    }
    // False with the error given to state.
    bool edit(benchmark::State& state) {
        const std::string text = request_text();
        auto request = plevik::read_edit_request(text);
        auto answer = plevik::run_edit(std::move(*request));
        if (!answer || !answer->changed) {
            state.SkipWithError(answer ? "the edit changed nothing" : answer.error().c_str());
            return false;
        }
        return true;
    }

private:
    testing_support::TempDir temp_;
    fs::path studio_;
    std::uintmax_t size_ = 0;
    int i_ = 0;
};

// The edit's peak heap, over a few edits with every block counted. Counting
// costs time on every allocation of every thread, so the timed edit below
// counts nothing; this runs first, while the counts still add up.
void BM_ChangingEditHeap(benchmark::State& state) {
    if (!bench_support::g_counting) {
        state.SkipWithError("the heap is counted only before the timed edits");
        return;
    }
    Song song(static_cast<std::size_t>(state.range(0)));
    if (song.size() == 0) {
        state.SkipWithError("cannot write the session");
        return;
    }
    std::int64_t peak = 0;
    for (auto _ : state) {
        // What the last edit left to the background thread is freed first.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.ResumeTiming();
        const std::int64_t base = bench_support::live_bytes();
        bench_support::reset_peak();
        if (!song.edit(state)) break;
        peak = std::max(peak, bench_support::peak_bytes() - base);
    }
    const auto size = static_cast<double>(song.size());
    state.counters["session_bytes"] = size;
    state.counters["heap_x"] = static_cast<double>(peak) / size;  // peak heap / session bytes
    // The document the store keeps from one edit for the next (live before
    // each edit above, so not in heap_x): handed over and freed here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t with = bench_support::live_bytes();
    { auto kept = session_store::take_session_json(song.studio()); }
    state.counters["kept_x"] = static_cast<double>(with - bench_support::live_bytes()) / size;
}

void BM_ChangingEdit(benchmark::State& state) {
    bench_support::g_counting = false;
    Song song(static_cast<std::size_t>(state.range(0)));
    if (song.size() == 0) {
        state.SkipWithError("cannot write the session");
        return;
    }
    for (auto _ : state)
        if (!song.edit(state)) break;
    const auto size = static_cast<double>(song.size());
    state.counters["session_bytes"] = size;
    state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations()) * size / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["goal_s_per_MB"] = 0.010;
}

// The same edit on a session this process did not write last: every edit
// reads and parses session.json.
void BM_ChangingEditAfterOtherWriter(benchmark::State& state) {
    bench_support::g_counting = false;
    Song song(static_cast<std::size_t>(state.range(0)));
    if (song.size() == 0) {
        state.SkipWithError("cannot write the session");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        song.touch();
        state.ResumeTiming();
        if (!song.edit(state)) break;
    }
    const auto size = static_cast<double>(song.size());
    state.counters["session_bytes"] = size;
    state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations()) * size / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The edit as a whole `plevik` process, on a session whose journal is full
// (as many whole documents as it keeps), beside `jq` reading and rewriting
// the same session.json; both timed from the shell's start to its end.
void BM_WholeProcessEdit(benchmark::State& state) {
    bench_support::g_counting = false;
    Song song(static_cast<std::size_t>(state.range(0)));
    if (song.size() == 0) {
        state.SkipWithError("cannot write the session");
        return;
    }
    for (int i = 0; i < 60; ++i)
        if (!song.edit(state)) return;
    const fs::path request = song.studio().parent_path() / "request.json";
    const fs::path session = song.studio() / "session.json";
    const auto run = [](const std::string& command) {
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        return rc == 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1.0;
    };
    std::vector<double> ours, jq;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::FILE* f = std::fopen(request.c_str(), "w");
            const std::string text = song.request_text();
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        const double a = run(std::string("'") + PLEVIK_BINARY + "' < '" + request.string() + "' > /dev/null");
        const double b = run("jq . '" + session.string() + "' > '" + session.string() + ".jq' && mv '" +
                             session.string() + ".jq' '" + session.string() + "'");
        if (a < 0 || b < 0) {
            state.SkipWithError(a < 0 ? "plevik failed" : "jq is missing or failed");
            return;
        }
        ours.push_back(a);
        jq.push_back(b);
        state.ResumeTiming();
    }
    std::sort(ours.begin(), ours.end());
    std::sort(jq.begin(), jq.end());
    std::uintmax_t journal = 0;
    for (const auto& e : fs::directory_iterator(song.studio()))
        if (e.path().filename().string().starts_with("historique")) journal += e.file_size();
    const double mb = static_cast<double>(song.size()) / 1e6;
    state.counters["session_bytes"] = static_cast<double>(song.size());
    state.counters["journal_bytes"] = static_cast<double>(journal);
    state.counters["ours_ms"] = ours[ours.size() / 2] * 1e3;
    state.counters["jq_ms"] = jq[jq.size() / 2] * 1e3;
    state.counters["ours_ms_per_MB"] = ours[ours.size() / 2] * 1e3 / mb;
    state.counters["ours_ms_per_MB_min"] = ours.front() * 1e3 / mb;
    state.counters["ours_ms_per_MB_max"] = ours.back() * 1e3 / mb;
    state.counters["goal_ms_per_MB"] = 10;
}

// The JSON part alone: the session text read into a value and written pretty.
void BM_ParsePrettyWrite(benchmark::State& state) {
    const std::string text = json::to_pretty(make_session(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto doc = json::parse(text);
        if (!doc) {
            state.SkipWithError(doc.error().message.c_str());
            break;
        }
        std::string out;
        json::write_pretty(out, *doc);
        benchmark::DoNotOptimize(out);
    }
    state.counters["session_bytes"] = static_cast<double>(text.size());
    state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(text.size()) / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ChangingEditHeap)->Arg(1 << 20)->Arg(10 << 20)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangingEdit)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangingEditAfterOtherWriter)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeProcessEdit)->Arg(1 << 20)->Arg(10 << 20)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePrettyWrite)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

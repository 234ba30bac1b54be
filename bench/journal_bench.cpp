// Cost of one history push on an empty journal and on one that already holds
// 49 large entries. A push appends its line and nothing else, so the two
// should cost about the same: the history's length must not show.
//
// Between iterations (untimed) the journal is put back: removed for the
// empty case, cut back to its former length for the full one, with the
// process cache told the state that matches, as after the previous edit.
// Sizes are in KiB: the pushed document, and each of the 49 held ones. A
// small push shows the journal's own cost; a large one adds the
// serialisation of the document, which is the same in both cases.
//
// Then the whole process: a plevik edit on a session of about 10 MB with a
// full journal, beside jq rewriting the same session file (goal 10 ms/MB).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "adapters/history_journal.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kHeld = 49;

// A studio folder of its own, forgotten by the journal cache and removed.
class Studio : public testing_support::TempDir {
public:
    Studio() : TempDir("corvane-journal-bench") {}
    ~Studio() { history_journal::forget(path()); }
    fs::path journal() const { return history_journal::journal_path(path()); }
};

// A session of tracks holding clips, grown until its compact text reaches
// about kib KiB; seed tells documents apart.
json::Value session(std::size_t kib, int seed) {
    json::Object doc;
    doc.set("version", 2);
    doc.set("name", "bench " + std::to_string(seed));
    doc.set("bpm", 120.0);
    json::Array tracks;
    std::size_t bytes = 0;
    for (int t = 0; bytes < kib * 1024; ++t) {
        json::Object track;
        track.set("name", "Track " + std::to_string(t));
        track.set("gain_db", -3.5);
        track.set("pan", 0.0);
        json::Array clips;
        for (int c = 0; c < 32; ++c) {
            json::Object clip;
            clip.set("take", c % 4);
            clip.set("start_s", 0.25 * c + seed);
            clip.set("duration_s", 1.75);
            clip.set("offset_s", 0.125 * c);
            clip.set("gain_db", 0.0);
            clips.emplace_back(std::move(clip));
        }
        track.set("clips", std::move(clips));
        json::Value v(std::move(track));
        bytes += json::to_compact(v).size();
        tracks.push_back(std::move(v));
    }
    doc.set("tracks", std::move(tracks));
    return json::Value(std::move(doc));
}

void PushOnEmptyJournal(benchmark::State& state) {
    const auto pushed_kib = static_cast<std::size_t>(state.range(0));
    Studio studio;
    const json::Value doc = session(pushed_kib, 99);
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove(studio.journal(), ec);
        history_journal::forget(studio.path());
        state.ResumeTiming();
        if (!history_journal::push(studio.path(), doc)) state.SkipWithError("push failed");
    }
    state.counters["held"] = 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json::to_compact(doc).size()));
}

void PushOnFortyNineEntries(benchmark::State& state) {
    const auto held_kib = static_cast<std::size_t>(state.range(0));
    const auto pushed_kib = static_cast<std::size_t>(state.range(1));
    Studio studio;
    history_journal::JournalState held;
    for (int i = 0; i < kHeld; ++i) held.undo.emplace_back(json::to_compact(session(held_kib, i)));
    if (!history_journal::rewrite(studio.path(), held)) {
        state.SkipWithError("rewrite failed");
        return;
    }
    const auto held_size = fs::file_size(studio.journal());
    const json::Value doc = session(pushed_kib, 99);
    const std::string line = "push\t" + json::to_compact(doc) + "\n";
    for (auto _ : state) {
        state.PauseTiming();
        if (::truncate(studio.journal().c_str(), static_cast<off_t>(held_size)) != 0)
            state.SkipWithError("truncate failed");
        history_journal::remember(studio.journal(), held);
        state.ResumeTiming();
        if (!history_journal::push(studio.path(), doc)) state.SkipWithError("push failed");
    }
    if (fs::file_size(studio.journal()) != held_size + line.size())
        state.SkipWithError("the push did more than append its line");
    state.counters["held"] = kHeld;
    state.counters["journal_MiB"] = static_cast<double>(held_size) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (line.size() - 6)));
}

#ifdef PLEVIK_BINARY
// A whole plevik process making one changing edit on a session of about
// 10 MB whose journal is full (about 36 MB or more of whole documents), beside
// jq rewriting the same session file. Goal: 10 ms per MB of session.
// Between iterations (untimed) the journal is cut back to its full length.
class FullSong {
public:
    explicit FullSong(bool fill = true) : temp_("corvane-journal-process-bench"), studio_(temp_.path() / "studio") {
        fs::create_directories(studio_);
        json::Value doc = session(5 * 1024, 0);
        std::string pretty = json::to_pretty(doc);
        // About 10 MB written pretty: twice the compact text of a 5 MiB one.
        std::ofstream(studio_ / "session.json", std::ios::binary) << pretty;
        bytes_ = pretty.size();
        // Pushes until the undo stack holds its 32 MiB and the file is past 50 MB.
        // The smoke run (CORVANE_JOURNAL_BENCH_SMOKE) makes one push only.
        const int most = std::getenv("CORVANE_JOURNAL_BENCH_SMOKE") ? 1 : 16;
        while (fill && edits_ < most && (!fs::exists(journal()) || fs::file_size(journal()) < 50'000'000))
            if (!edit()) return;
        if (fill) full_ = fs::file_size(journal());
    }
    fs::path journal() const { return history_journal::journal_path(studio_); }
    const fs::path& studio() const { return studio_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t full() const { return full_; }
    // One edit with a gain never used before, by a plevik process.
    bool edit() {
        const fs::path request = temp_.path() / "request.json";
        std::ofstream(request) << R"({"studio":")" << studio_.string()
                               << R"(","edit":{"family":"tracks","op":"master_gain","gain_db":-)"
                               << (1.0 + 0.001 * ++edits_) << "}}";
        const std::string command = std::string("'") + PLEVIK_BINARY + "' < '" + request.string() + "' > '" +
                                    (temp_.path() / "answer.json").string() + "'";
        if (std::system(command.c_str()) != 0) return false;
        std::ifstream in(temp_.path() / "answer.json");
        const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return answer.starts_with(R"({"changed":true)");
    }
    void restore() const {
        // Synced, so that the next edit's sync writes only its own lines.
        const int fd = ::open(journal().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(full_)) != 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
    }

private:
    testing_support::TempDir temp_;
    fs::path studio_;
    std::uint64_t bytes_ = 0;
    std::uint64_t full_ = 0;
    int edits_ = 0;
};

void WholeProcessEditFullJournal(benchmark::State& state) {
    FullSong song;
    if (song.full() == 0) {
        state.SkipWithError("cannot fill the journal");
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        song.restore();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!song.edit()) {
            state.SkipWithError("the edit failed");
            break;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double mb = static_cast<double>(song.bytes()) / 1e6;
    const double ms = total_ms / static_cast<double>(state.iterations());
    state.counters["session_MB"] = mb;
    state.counters["journal_MB"] = static_cast<double>(song.full()) / 1e6;
    state.counters["ms"] = ms;
    state.counters["ms_per_MB"] = ms / mb;
    state.counters["goal_ms_per_MB"] = 10;
}

// The peer: jq reading the same session file and writing it pretty.
void JqRewritesTheSameSession(benchmark::State& state) {
    FullSong song(false);
    const fs::path out = song.studio().parent_path() / "jq.json";
    const std::string command =
        "jq . '" + (song.studio() / "session.json").string() + "' > '" + out.string() + "'";
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("jq failed or is missing");
            break;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double mb = static_cast<double>(song.bytes()) / 1e6;
    const double ms = total_ms / static_cast<double>(state.iterations());
    state.counters["session_MB"] = mb;
    state.counters["ms"] = ms;
    state.counters["ms_per_MB"] = ms / mb;
}
#endif

}  // namespace

#ifdef PLEVIK_BINARY
BENCHMARK(WholeProcessEditFullJournal)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(JqRewritesTheSameSession)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(PushOnEmptyJournal)->ArgName("pushed_kib")->Arg(4)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(PushOnFortyNineEntries)
    ->ArgNames({"held_kib", "pushed_kib"})
    ->Args({512, 4})
    ->Args({512, 512})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

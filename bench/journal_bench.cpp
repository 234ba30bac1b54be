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

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace

BENCHMARK(PushOnEmptyJournal)->ArgName("pushed_kib")->Arg(4)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(PushOnFortyNineEntries)
    ->ArgNames({"held_kib", "pushed_kib"})
    ->Args({512, 4})
    ->Args({512, 512})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

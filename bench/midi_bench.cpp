// MIDI edits: the clip check and a lane edit beside a plain stable sort of the
// same elements; a drum cell and a quantise through the runner, the editor's
// own part beside the runner's read, copy, compare and write; a block move
// over many clips (linear growth).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "adapters/session_store.hpp"
#include "bench_support.hpp"
#include "application/plevik/blocks/blocks.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/midi/midi.hpp"
#include "application/plevik/core/runner.hpp"
#include "json/value.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using bench_support::seconds_since;

// Starts on a 1/8 grid, shuffled.
std::vector<double> shuffled_starts(std::size_t n) {
    // The fixed seed gives the same order on every call with the same n, so repeated runs sort the
    // same data. Steps of 0.125 are exact in a double, so no two starts tie.
    std::vector<double> starts(n);
    for (std::size_t i = 0; i < n; ++i) starts[i] = static_cast<double>(i) * 0.125;
    std::shuffle(starts.begin(), starts.end(), std::mt19937(7));
    return starts;
}

json::Value big_clip(std::size_t notes, std::size_t points) {
    json::Array ns, cs;
    for (double s : shuffled_starts(notes)) {
        json::Object n;
        n.push_unique("start_beat", s);
        n.push_unique("duration_beats", 0.25);
        // s * 8 gives back the grid index, so pitches cycle through 36 to 75: the start 5.125 is
        // index 41, and 41 % 40 = 1 makes pitch 37. The same pitch returns 5 beats later, well
        // after the quarter-beat note has ended.
        n.push_unique("pitch", 36 + static_cast<int>(s * 8) % 40);
        n.push_unique("velocity", 100);  // no channel: every note is rebuilt
        ns.push_back(json::Value(std::move(n)));
    }
    for (double s : shuffled_starts(points)) {
        json::Object p;
        p.push_unique("start_beat", s);
        p.push_unique("kind", "cc");
        p.push_unique("value", 64.0);
        p.push_unique("number", 1);
        p.push_unique("channel", 0);
        cs.push_back(json::Value(std::move(p)));
    }
    json::Object clip;
    clip.push_unique("position_bar", 0.0);
    // Eight notes fill a beat and 32 a bar of four beats, so 10000 notes give 312.5 + 1 = 313.5
    // bars and the last note ends inside the clip.
    clip.push_unique("length_bars", static_cast<double>(notes) / 32.0 + 1.0);
    clip.push_unique("name", "banc");
    clip.push_unique("notes", json::Value(std::move(ns)));
    clip.push_unique("played", json::Value(json::Array{}));
    clip.push_unique("controllers", json::Value(std::move(cs)));
    return json::Value(std::move(clip));
}

// The peer: std::stable_sort of the same elements by their start.
double peer_sort_seconds(json::Array items) {
    // The items arrive by value, so any copy is made before the clock starts. The comparator reads
    // the key without a test, so every item needs a numeric start_beat.
    const auto t = Clock::now();
    std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
        return a.get("start_beat")->number().as_double() < b.get("start_beat")->number().as_double();
    });
    benchmark::DoNotOptimize(items);
    return seconds_since(t);
}

// Arg 0: the clip check of 10000 notes; arg 1: a lane edit that leaves 20000 points.
void BM_CheckBesideStableSort(benchmark::State& state) {
    const bool lane = state.range(0) == 1;
    const json::Value clip = lane ? big_clip(0, 10000) : big_clip(10000, 0);
    std::vector<std::pair<double, double>> points;
    // The shift of 0.0625 puts each new point half a grid step after an old one, such as 0.0625
    // between 0 and 0.125, so new and old share no start.
    for (double s : shuffled_starts(10000)) points.emplace_back(s + 0.0625, 10.0);
    // The clip's own points carry number 1 and this key says 7, so the edit leaves those 10000 in
    // place and adds 10000 more; the size test for 20000 below rests on that.
    const plevik::midi::LaneKey key{"cc", 7, 0};
    double ours = 0, peer = 0;
    for (auto _ : state) {
        json::Value copy = clip;
        const auto t = Clock::now();
        if (lane) {
            auto r = plevik::midi::replace_lane(copy, key, points);
            if (!r || r->size() != 20000) state.SkipWithError("lane edit failed");
            benchmark::DoNotOptimize(r);
        } else {
            auto r = plevik::midi::parse_midi_clip(std::move(copy));
            if (!r) state.SkipWithError("clip check refused");
            benchmark::DoNotOptimize(r);
        }
        const double s = seconds_since(t);
        // With manual time this is the whole reported time of the iteration, so the copy above and
        // the peer's sort below stay out of it.
        state.SetIterationTime(s);
        ours += s;
        json::Array same = clip.get(lane ? "controllers" : "notes")->as_array();
        // The peer must sort as many elements as the edit leaves. The added points carry just the
        // start, which is all the comparator reads.
        if (lane) {
            for (const auto& [beat, value] : points) {
                json::Object p;
                p.push_unique("start_beat", beat);
                same.push_back(json::Value(std::move(p)));
            }
        }
        peer += peer_sort_seconds(std::move(same));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["stable_sort_ms"] = peer / n * 1e3;
    state.counters["x_sort"] = ours / peer;
    state.counters["goal_x_sort"] = 5.0;
}

json::Value drum_session(std::size_t notes) {
    json::Object track;
    track.push_unique("name", "Drums");
    track.push_unique("kind", "instrument");
    json::Array clips;
    // The clip is stored as the check returns it. The result is used without a test, so big_clip
    // must keep building clips that the check accepts.
    clips.push_back(*plevik::midi::parse_midi_clip(big_clip(notes, 0)));
    track.push_unique("midi_clips", json::Value(std::move(clips)));
    json::Array tracks;
    tracks.push_back(json::Value(std::move(track)));
    json::Object doc;
    doc.push_unique("name", "Banc");
    doc.push_unique("bpm", 120.0);
    doc.push_unique("time_signature", "4/4");
    doc.push_unique("tracks", json::Value(std::move(tracks)));
    return json::Value(std::move(doc));
}

// Even and odd turns differ so that each edit has something to change. Turn 0 asks for velocity
// 100, or for the beat grid at strength 50; turn 1 asks for velocity 0, or for 1/16 at strength
// 51.
std::string edit_text(bool drum, int i) {
    if (drum)
        return R"({"family":"midi","op":"drum_cell","track":"Drums","clip":1,"sound":"kick","step":3,"velocity":)" +
               std::to_string(i % 2 ? 0 : 100) + "}";
    return R"({"family":"midi","op":"quantize","clips":[["Drums",1]],"grid":")" + std::string(i % 2 ? "1/16" : "beat") +
           R"(","strength":)" + std::to_string(50 + i % 2) + "}";
}

// Arg 0: a drum cell; arg 1: a quantise; on a clip of about 10000 notes.
void BM_EditorBesideRunner(benchmark::State& state) {
    const bool drum = state.range(0) == 0;
    const testing_support::TempDir temp("corvane-midi-bench");
    const fs::path studio = temp.path() / "studio";
    fs::create_directories(studio);
    // The drum cell takes the clip from 9999 notes to 10000 and back.
    const json::Value doc = drum_session(drum ? 9999 : 10000);
    if (!session_store::write_session_json(studio, doc)) {
        state.SkipWithError("cannot write the session");
        return;
    }
    plevik::EditContext ctx{*plevik::session_tempo_map(doc), doc, {}, {}};
    double editor = 0, runner = 0;
    int i = 0;
    for (auto _ : state) {
        // The editor alone, on the document as read.
        auto edit = plevik::edit_from_value(*json::parse(edit_text(drum, i)));
        // The editor starts from the same document on each turn, put back before the clock starts.
        // The session file is not put back: there each edit builds on the one before.
        ctx.document = doc;
        auto t = Clock::now();
        auto outcome = plevik::midi::apply_midi_edit(std::get<plevik::MidiEdit>(edit->value), ctx);
        editor += seconds_since(t);
        if (!outcome.is_applied()) state.SkipWithError("the edit was refused");
        // The whole edit through the runner.
        auto request = plevik::read_edit_request(R"({"studio":")" + studio.string() + R"(","edit":)" + edit_text(drum, i) + "}");
        t = Clock::now();
        auto answer = plevik::run_edit(std::move(*request));
        const double whole = seconds_since(t);
        runner += whole;
        state.SetIterationTime(whole);
        if (!answer || !answer->changed) {
            state.SkipWithError(answer ? "the edit changed nothing" : answer.error().c_str());
            break;
        }
        ++i;
    }
    const double n = static_cast<double>(state.iterations());
    // This takes the editor to cost the same inside the runner as alone. With 2 ms alone and 6 ms
    // for the whole edit, the rest is 4 ms and the ratio 0.5, just at the goal.
    const double rest = runner - editor;  // read, copy, compare, journal and write
    state.counters["editor_ms"] = editor / n * 1e3;
    state.counters["runner_rest_ms"] = rest / n * 1e3;
    state.counters["editor_x_rest"] = editor / rest;
    state.counters["goal_editor_x_rest"] = 0.5;
}

// N audio clips and N MIDI clips, one bar each; bars 1..N/2 moved past the end.
void BM_BlockMove(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    json::Array audio, midi;
    for (std::size_t i = 0; i < n; ++i) {
        json::Object a;
        a.push_unique("take", 0);
        // With four beats a bar, a bar at 120 bpm lasts 2 s. Clip i starts 0.5 s into its bar and
        // ends on the bar line; the MIDI clip runs from 0.25 to 0.75 of its bar. No clip crosses a
        // block edge.
        a.push_unique("position_s", static_cast<double>(i) * 2.0 + 0.5);
        a.push_unique("start_s", 0.0);
        a.push_unique("duration_s", 1.5);
        audio.push_back(json::Value(std::move(a)));
        json::Object m;
        m.push_unique("position_bar", static_cast<double>(i) + 0.25);
        m.push_unique("length_bars", 0.5);
        json::Array notes;
        json::Object note;
        note.push_unique("start_beat", 0.5);
        note.push_unique("duration_beats", 1.0);
        note.push_unique("pitch", 60);
        notes.push_back(json::Value(std::move(note)));
        m.push_unique("notes", json::Value(std::move(notes)));
        midi.push_back(json::Value(std::move(m)));
    }
    json::Object at, it;
    at.push_unique("name", "Voix");
    at.push_unique("takes", json::Value(json::Array{json::Value(json::Object{})}));
    at.push_unique("clips", json::Value(std::move(audio)));
    it.push_unique("name", "Keys");
    it.push_unique("kind", "instrument");
    it.push_unique("midi_clips", json::Value(std::move(midi)));
    json::Object doc;
    doc.push_unique("bpm", 120.0);
    doc.push_unique("tracks", json::Value(json::Array{json::Value(std::move(at)), json::Value(std::move(it))}));
    const json::Value document(std::move(doc));
    plevik::EditContext ctx{*plevik::session_tempo_map(document), document, {}, {}};
    const double half = static_cast<double>(n / 2);
    for (auto _ : state) {
        // Each turn moves the block in a fresh copy of the document, and the copying is kept out
        // of the time.
        state.PauseTiming();
        ctx.document = document;
        state.ResumeTiming();
        // Bars count from 1 and the block's end is exclusive. For n = 100 the block runs from 1 to
        // 51 and goes to 102, past the clips in bars 1 to 100, so it lands on free bars.
        auto r = plevik::blocks::apply_block_edit(ctx, "move", 1, 1 + half, 1 + 2 * half + 1, std::nullopt);
        if (!r.is_applied()) state.SkipWithError("the block edit was refused");
        benchmark::DoNotOptimize(ctx.document);
    }
    // Both kinds of clip count, hence 2n an iteration. Inverting the rate turns clips per second
    // into the time for one clip, which stays level when growth is linear.
    state.counters["ns_per_clip"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2.0 * static_cast<double>(n),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_CheckBesideStableSort)->Arg(0)->Arg(1)->ArgNames({"lane"})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorBesideRunner)->Arg(0)->Arg(1)->ArgNames({"quantize"})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockMove)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Offline renders against real time at 48 kHz: a 16-track song (each a
// stereo clip through EQ and compressor, a limiter on the master) through
// the range render, and the same song as master plus 16 stems in one batch
// beside the master and stems rendered one by one. Every figure is printed
// beside its goal or its peer. Renders lend their private renderer a few
// helper threads for the tracks (track_helpers); the results are those of
// one thread.
//
// Those two render in-memory noise with no WAV decode or write. The
// whole-process figure renders 16 stereo 16-bit WAV files of 3 minutes (EQ
// and compressor on every track, a limiter on the master) into a WAV file
// in a process of its own, as the engine does (files through its decoded-
// audio cache, the render file written at the end), on every core and on
// one core, beside `sox -m` of the same files into a float file; each with
// its wall time and peak resident size (the child's, from wait4).
//
// With CORVANE_BENCH_RENDERS=<folder> it writes the listening renders there
// instead and exits.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters/wav.hpp"
#include "application/render/offline.hpp"
#include "application/render/render_file.hpp"
#include "application/render/render_job.hpp"
#include "application/render/streamed_take.hpp"
#include "application/render/threads.hpp"
#include "application/render/track_workers.hpp"
#include "json/write.hpp"
#include "bench_support.hpp"
#include "testing/counting_hooks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTracks = 16;
constexpr std::size_t kBlock = offline::kBlockFrames;

bool smoke() { return bench_support::env_flag("CORVANE_OFFLINE_BENCH_SMOKE"); }

std::int64_t song_frames() { return static_cast<std::int64_t>(kRate) * (smoke() ? 1 : 60); }

// Interleaved noise from a xorshift generator. The same seed gives the same samples, and left and
// right take turns drawing from one sequence, so the two channels differ.
renderer::SharedBuffer stereo_noise(std::size_t frames, std::uint32_t seed) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = 2;
    b->samples.resize(2 * frames);
    // A xorshift state of 0 would stay 0 and give a constant signal. The added 1 makes seed 0
    // start from 1, and the multiplication spreads neighbouring seeds far apart.
    std::uint32_t x = seed * 2654435761u + 1u;
    for (float& s : b->samples) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The shift leaves 24 bits, which a float holds exactly, and 16777216 is 2 to the 24th.
        // The quotient runs from 0 to just under 1, so samples run from -0.2 to just under 0.2.
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.4f;
    }
    return b;
}

renderer::SharedBuffer sine(std::size_t frames, double hz, float amp, std::uint32_t channels = 1) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = channels;
    b->samples.resize(channels * frames);
    // The phase is worked out from the frame index in double and not added up step by step, so
    // rounding does not pile up over a long buffer. Each channel of a frame gets the same value.
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            b->samples[i * channels + c] =
                amp * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kRate));
    return b;
}

renderer::SharedBuffer constant(std::size_t frames, float v) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = 1;
    b->samples.assign(frames, v);
    return b;
}

renderer::RenderTrack track(std::uint32_t id, renderer::SharedBuffer clip, float gain_db = 0, float pan = 0) {
    renderer::RenderTrack t;
    t.id = id;
    t.gain_db = gain_db;
    t.pan = pan;
    // A null buffer gives a track without clips, which is how the bus in write_renders is made.
    if (clip) t.clips.push_back({std::move(clip), 0});
    return t;
}

// Takes the tracks over and adds one empty instrument slot for each, in the same order, so that
// both lists stay the same length. Chains, lanes and routing are left to the caller, who adds them
// by track id.
offline::PreparedRender prepared(std::vector<renderer::RenderTrack> tracks) {
    offline::PreparedRender p;
    p.project = std::make_unique<renderer::RenderProject>();
    p.project->sample_rate = kRate;
    for (auto& t : tracks) {
        p.project->tracks.push_back(std::move(t));
        p.project->instruments.emplace_back();
    }
    return p;
}

// Takes the result of an effect's create call, prepares the effect at the bench rate, then moves
// it into the insert. The result is used without a test, so the settings passed in must be ones
// that create accepts.
template <class E>
inserts::InsertProcessor insert(std::string id, std::expected<E, dsp::Error> made) {
    (void)made->prepare(kRate);
    return inserts::make_insert(std::move(id), std::move(*made), kRate);
}

std::unique_ptr<inserts::ProcessorChain> chain(std::vector<inserts::InsertProcessor> v) {
    auto c = std::make_unique<inserts::ProcessorChain>();
    c->inserts = std::move(v);
    return c;
}

// Does the same steps as insert(), with the release set between preparing the effect and moving it
// into the insert; after the move it could no longer be reached through c.
inserts::InsertProcessor default_compressor() {
    auto c = dsp::Compressor::create(2, -18, 4, 10);
    (void)c->prepare(kRate);
    c->set_release_ms(100);
    return inserts::make_insert("compressor", std::move(*c), kRate);
}

std::unique_ptr<inserts::ProcessorChain> master_limiter() {
    std::vector<inserts::InsertProcessor> v;
    v.push_back(insert("limiter", dsp::Limiter::create(2, -1, 100, 0)));
    return chain(std::move(v));
}

// The song, built fresh for every render (a render owns what it renders).
offline::PreparedRender song(std::int64_t frames) {
    // The noise is made once and kept between calls. It is made again when a longer song is asked
    // for; a shorter one reuses the long clips, since the render's own range ends it. Tracks share
    // these buffers, so a fresh song costs little once they exist.
    static std::vector<renderer::SharedBuffer> clips;
    if (clips.empty() || clips[0]->frames() < frames) {
        clips.clear();
        for (std::size_t i = 0; i < kTracks; ++i)
            clips.push_back(stereo_noise(static_cast<std::size_t>(frames), static_cast<std::uint32_t>(i)));
    }
    std::vector<renderer::RenderTrack> tracks;
    for (std::uint32_t i = 0; i < kTracks; ++i)
        tracks.push_back(track(i + 1, clips[i], -12.0f, -0.8f + 0.1f * static_cast<float>(i)));
    auto p = prepared(std::move(tracks));
    for (std::uint32_t i = 0; i < kTracks; ++i) {
        std::vector<inserts::InsertProcessor> v;
        v.push_back(insert("eq", dsp::Eq::create(2)));
        v.push_back(default_compressor());
        // Chains are keyed by track id, which counts from 1. Id 0 stands for the master, which
        // gets the limiter below.
        p.chains.emplace_back(i + 1, chain(std::move(v)));
    }
    p.chains.emplace_back(0, master_limiter());
    return p;
}

using bench_support::seconds_since;

// Heap calls of this thread per rendered block once the render is set up:
// the difference between two renders of different lengths.
double allocs_per_block() {
    auto count = [](std::int64_t frames) {
        auto p = song(frames);
        // The scope opens after the song is built, so making the noise and the chains is not
        // counted, even when the second, longer call has to make new noise.
        counting_hooks::Scope scope;
        auto out = offline::render_range(std::move(p), 0, frames, click::ClickMode::Off, kBlock, 0.0f);
        benchmark::DoNotOptimize(out);
        return scope.counts().allocations;
    };
    const std::int64_t blocks = 200;
    const auto a = count(blocks * kBlock), b = count(2 * blocks * kBlock);
    // What both lengths allocate while setting up cancels out. If 200 blocks made 1200 calls and
    // 400 blocks made 1400, the result would be 200 / 200 = 1 for each block; equal counts give 0.
    return (static_cast<double>(b) - static_cast<double>(a)) / blocks;
}

void BM_OfflineSong(benchmark::State& state) {
    const std::int64_t frames = song_frames();
    double wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = song(frames);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        auto out = offline::render_range(std::move(p), 0, frames, click::ClickMode::Off, kBlock, 0.0f);
        // This sum leaves out building the song, and x_realtime comes from it and not from the
        // library's own timer.
        wall += seconds_since(t0);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    // Seconds of audio made, so that dividing by the wall time gives the speed: a song of 60 s
    // rendered in 0.5 s reads 120.
    const double audio = static_cast<double>(frames) / kRate * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = audio / wall;
    state.counters["goal_x_realtime"] = 100.0;
    // Runs two more renders of its own, after the loop, so they add nothing to the times.
    state.counters["allocs_per_block"] = allocs_per_block();
    state.counters["goal_allocs_per_block"] = 0.0;
    // Threads that help the calling one with the tracks of each block.
    state.counters["track_helpers"] = offline::TrackWorkers::default_helpers();
}
BENCHMARK(BM_OfflineSong)->Iterations(1)->Unit(benchmark::kSecond);

std::vector<offline::RenderOutput> master_and_stems() {
    // The first entry is a default one and stands for the master; the stems follow by track id.
    // With 16 tracks that makes 17 outputs, and the batch returns its buffers in this order.
    std::vector<offline::RenderOutput> v{{}};
    for (std::uint32_t i = 1; i <= kTracks; ++i) v.push_back({i, false});
    return v;
}

void BM_OfflineBatch(benchmark::State& state) {
    const std::int64_t frames = song_frames();
    const auto outputs = master_and_stems();
    double batch_wall = 0, separate_wall = 0;
    for (auto _ : state) {
        // Built before the clock starts. It also makes sure the noise exists, so the songs built
        // inside the separate part below take it from the cache and add little to that time.
        auto p = song(frames);
        auto t0 = Clock::now();
        auto out = offline::render_batch(std::move(p), 0, frames, kBlock, outputs, 0.0f, threads::pump_messages);
        batch_wall += seconds_since(t0);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);

        t0 = Clock::now();
        auto master = offline::render_range(song(frames), 0, frames, click::ClickMode::Off, kBlock, 0.0f);
        benchmark::DoNotOptimize(master);
        // Each render uses up the song it is given, so every stem needs one of its own, and a new
        // progress context that starts now.
        for (std::uint32_t i = 1; i <= kTracks; ++i) {
            offline::ProgressContext ctx{0, frames, Clock::now(), nullptr};
            auto stem = offline_track::render_track(song(frames), 0, frames, i, false, kBlock, ctx);
            benchmark::DoNotOptimize(stem);
        }
        separate_wall += seconds_since(t0);
    }
    const double audio = static_cast<double>(frames) / kRate * static_cast<double>(state.iterations());
    // Both figures divide the same stretch of audio, counted once and not per output, so they
    // compare directly. For 60 s of audio, 1 s for the batch and 4 s one by one would read 60 and
    // 15.
    state.counters["x_realtime"] = audio / batch_wall;
    state.counters["separate_x_realtime"] = audio / separate_wall;
}
BENCHMARK(BM_OfflineBatch)->Iterations(1)->Unit(benchmark::kSecond);

// ---- whole process, WAV files to WAV file ----

// CORVANE_OFFLINE_BENCH_SECONDS sets another length (a disk short of room).
std::int64_t file_song_frames() {
    const char* seconds = std::getenv("CORVANE_OFFLINE_BENCH_SECONDS");
    // A value that is missing, not a number, zero or negative falls through to the default: 2 s
    // for a smoke run, else 180 s, which is 8640000 frames. A positive value wins over the smoke
    // setting.
    const long s = seconds != nullptr ? std::atol(seconds) : 0;
    return static_cast<std::int64_t>(kRate) * (s > 0 ? s : smoke() ? 2 : 180);
}

const std::vector<std::string>& song_files() {
    // Written on the first call and kept for the life of the process, so later benchmarks reuse
    // the files and their length stays the one read at that time.
    static const std::vector<std::string> files = [] {
        std::vector<std::string> v;
        const auto& dir = bench_support::scratch_dir("corvane-offline-bench");
        const auto frames = static_cast<std::size_t>(file_song_frames());
        std::vector<std::int16_t> pcm(2 * frames);
        for (std::uint32_t i = 0; i < kTracks; ++i) {
            const auto noise = stereo_noise(frames, i);
            // The noise stays within 0.2 of zero, so the scaled values stay within about 6554 and
            // fit 16 bits without clipping.
            for (std::size_t k = 0; k < pcm.size(); ++k)
                pcm[k] = static_cast<std::int16_t>(std::lround(noise->samples[k] * 32767.0f));
            const auto path = dir / ("track" + std::to_string(i + 1) + ".wav");
            // Header of a plain 16-bit stereo PCM file, then the samples.
            const std::uint32_t data = static_cast<std::uint32_t>(pcm.size() * 2);
            unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0,
                                   0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a'};
            // Writes a 32-bit value low byte first, as WAV wants it: 48000 becomes 80 BB 00 00 in
            // hex. The samples further down are written straight from memory, so they count on a
            // little-endian machine.
            auto put = [&](int at, std::uint32_t x) {
                for (int b = 0; b < 4; ++b) h[at + b] = static_cast<unsigned char>(x >> (8 * b));
            };
            // The first size counts what follows it: the 36 header bytes left plus the samples.
            // One frame is 4 bytes, so the byte rate is 48000 * 4 = 192000.
            put(4, 36 + data);
            put(24, kRate);
            put(28, kRate * 4);
            put(40, data);
            std::FILE* f = std::fopen(path.c_str(), "wb");
            // The close is part of the test because buffered bytes may fail to reach the disk
            // until then. Stopping here keeps a cut-off file from being timed as a full song.
            if (!f || std::fwrite(h, 1, 44, f) != 44 || std::fwrite(pcm.data(), 2, pcm.size(), f) != pcm.size() ||
                std::fclose(f) != 0)
                std::abort();
            v.push_back(path.string());
        }
        return v;
    }();
    return files;
}

// The child: argv = out, then the track files. `stream`: as the engine's
// offline renders, the takes read from their files and the mix written block
// by block; else the takes decoded whole and the mix written at the end.
int render_wav_files(int argc, char** argv, bool stream) {
    if (argc < 2) return 2;
    // Declared before the tracks and kept to the end of the function, so it outlives the render
    // that reads its samples.
    wav::DecodedWavCache cache;
    std::vector<renderer::RenderTrack> tracks;
    std::int64_t frames = 0;
    for (int i = 1; i < argc; ++i) {
        renderer::SharedBuffer buffer;
        if (stream) {
            auto take = streamed_take::open(argv[i], kRate);
            if (!take) {
                std::fprintf(stderr, "%s: %s\n", argv[i], take.error().display().c_str());
                return 1;
            }
            buffer = std::move(*take);
        } else {
            auto audio = wav::load_cached(cache, argv[i], kRate);
            if (!audio) {
                std::fprintf(stderr, "%s: %s\n", argv[i], audio.error().display().c_str());
                return 1;
            }
            // The clip reads the cache's samples.
            auto b = std::make_shared<renderer::AudioBuffer>();
            // Shares the samples and does not copy them, so a decoded take is held once in memory.
            b->shared = (*audio)->samples;
            b->channels = (*audio)->channels;
            buffer = std::move(b);
        }
        // The render is as long as the longest take. The length has to be read here, as the buffer
        // is moved into its track just below.
        frames = std::max(frames, buffer->frames());
        // The argument's place serves as the track id, so the first file is track 1 and the pan
        // formula takes one off to start at -0.8.
        const auto n = static_cast<std::uint32_t>(i);
        tracks.push_back(track(n, std::move(buffer), -12.0f, -0.8f + 0.1f * static_cast<float>(n - 1)));
    }
    auto p = prepared(std::move(tracks));
    for (std::uint32_t i = 1; i < static_cast<std::uint32_t>(argc); ++i) {
        std::vector<inserts::InsertProcessor> v;
        v.push_back(insert("eq", dsp::Eq::create(2)));
        v.push_back(default_compressor());
        p.chains.emplace_back(i, chain(std::move(v)));
    }
    p.chains.emplace_back(0, master_limiter());
    if (stream) {
        // The writer opens the file and calls back with a sink; the render pushes its samples into
        // it, so the mix is not held whole here. The song is moved inside the callback, so the
        // callback can run just once.
        auto w = offline::write_render_file(argv[0], kRate, [&](const offline::SampleSink& sink) {
            return offline::render_range_into(std::move(p), 0, frames, click::ClickMode::Off, kBlock, 0.0f, sink);
        });
        if (!w) std::fprintf(stderr, "%s\n", w.error().c_str());
        return w ? 0 : 1;
    }
    auto out = offline::render_range(std::move(p), 0, frames, click::ClickMode::Off, kBlock, 0.0f);
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().c_str());
        return 1;
    }
    if (auto w = offline::write_render_file(argv[0], *out, kRate); !w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        return 1;
    }
    return 0;
}

// The defaults describe a failure, so a fork or wait that fails can return an empty one.
struct ChildRun {
    bool ok = false;
    double wall_s = 0;
    double peak_mb = 0;
};

// Runs a program to its end; `one_core` pins it to the first core it may use.
ChildRun run_child(const std::vector<std::string>& args, bool one_core) {
    // The pointers borrow from args, which stays alive through the call. The list is built before
    // the fork so that the child has no need of the heap, which another thread may have held
    // locked at that moment. execv needs the null at the end.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        // The first allowed core is looked up because core 0 may be closed to this process. The
        // mask is kept across execv, so it holds for the program and the threads it starts.
        if (one_core) {
            cpu_set_t set;
            CPU_ZERO(&set);
            // The child leaves through _exit so that it neither runs the parent's exit handlers
            // nor writes out its buffered output a second time. The codes 126 and 127 reach the
            // parent as a failed run.
            if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(126);
            int first = 0;
            while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
            CPU_ZERO(&set);
            CPU_SET(first, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage use{};
    // wait4 reports the use of this one child. Asking for the children's total would give the
    // largest peak of any child so far, which would mix our render with sox.
    if (::wait4(pid, &status, 0, &use) != pid) return {};
    ChildRun r;
    r.wall_s = seconds_since(t0);
    // A child ended by a signal has no exit code, so both tests are needed.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.peak_mb = static_cast<double>(use.ru_maxrss) / 1024.0;  // kB
    return r;
}

// Follows the link to the running program, so the child is this same binary whatever name or
// folder it was started from; main then takes the render flag.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// one_core 0: every core; 1: one core. sox -m runs on one core either way.
// stream 1: the engine's offline path (takes and mix streamed); 0: whole buffers.
void BM_WholeProcessWavToWav(benchmark::State& state) {
    const bool one_core = state.range(0) == 1;
    const auto& files = song_files();
    const auto& dir = bench_support::scratch_dir("corvane-offline-bench");
    // The order is fixed by main and render_wav_files: the flag, the output file, then the tracks.
    std::vector<std::string> ours{self_exe(), state.range(1) == 1 ? "--stream-wav-files" : "--render-wav-files",
                                  (dir / "ours.wav").string()};
    std::vector<std::string> sox{"/usr/bin/sox", "-m"};
    for (const auto& f : files) {
        ours.push_back(f);
        sox.push_back(f);
    }
    // sox applies format options to the file named after them, so these must stand right before
    // the output.
    for (const char* a : {"-b", "32", "-e", "floating-point"}) sox.emplace_back(a);
    sox.push_back((dir / "sox.wav").string());
    // sox is optional. Without it the peer's runs and counters are left out and our own figures
    // still stand.
    const bool have_sox = ::access(sox[0].c_str(), X_OK) == 0;
    double wall = 0, sox_wall = 0, peak = 0, sox_peak = 0;
    for (auto _ : state) {
        // Both programs run inside the same iteration, so the library's time is their sum. The
        // figures below come from the wall time of each child.
        const ChildRun r = run_child(ours, one_core);
        if (!r.ok) {
            state.SkipWithError("the render process failed");
            return;
        }
        wall += r.wall_s;
        peak = std::max(peak, r.peak_mb);
        if (have_sox) {
            const ChildRun s = run_child(sox, one_core);
            if (!s.ok) {
                state.SkipWithError("sox failed");
                return;
            }
            sox_wall += s.wall_s;
            sox_peak = std::max(sox_peak, s.peak_mb);
        }
    }
    const double audio = static_cast<double>(file_song_frames()) / kRate * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = audio / wall;
    state.counters["goal_x_realtime"] = 100.0;
    state.counters["peak_MiB"] = peak;
    state.counters["goal_peak_MiB"] = 64.0;  // plus a fixed amount per track
    // The size of the takes decoded whole to float, for comparison with the peak: at 180 s it is
    // 8640000 * 2 * 4 * 16 bytes, about 1055 MiB.
    state.counters["decoded_MiB"] =
        static_cast<double>(file_song_frames()) * 2 * sizeof(float) * kTracks / (1024.0 * 1024.0);
    if (have_sox) {
        state.counters["sox_x_realtime"] = audio / sox_wall;
        // Above 1 our render is the faster one; 2 means that sox took twice as long.
        state.counters["sox_time_over_ours"] = sox_wall / wall;
        state.counters["sox_peak_MiB"] = sox_peak;
    }
}
BENCHMARK(BM_WholeProcessWavToWav)
    ->ArgNames({"one_core", "stream"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- listening renders ----

int write_renders(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Takes a render's result or its error, so that calls can pass it straight in. A failed render
    // is printed under its file name and leaves no file.
    auto write = [&](const char* name, const std::expected<std::vector<float>, std::string>& samples) {
        if (!samples) {
            std::fprintf(stderr, "%s: %s\n", name, samples.error().c_str());
            return false;
        }
        if (auto w = offline::write_render_file(folder / name, *samples, kRate); !w) {
            std::fprintf(stderr, "%s: %s\n", name, w.error().c_str());
            return false;
        }
        std::printf("wrote %s\n", (folder / name).c_str());
        return true;
    };
    const auto off = click::ClickMode::Off;
    // The clip is 2000 frames long and the range 1000, so the render ends in the middle of sound.
    bool ok = write("range1000.wav", offline::render_range(prepared({track(1, constant(2000, 0.25f))}), 0, 1000, off,
                                                           kBlock, 0.0f));
    // The new file is written before ok is looked at, so an earlier failure does not keep later
    // files from being made but still reaches the exit code.
    ok = write("song.wav", offline::render_range(song(kRate * 10), 0, kRate * 10, off, kBlock, 0.0f)) && ok;
    {
        std::vector<renderer::RenderTrack> tracks;
        // 128 tracks of 0.002 add up to 0.256 before the inserts and the lane. -6.0206 dB is a
        // gain of one half, so without the compressors and any pan effect the mix would be 0.128.
        for (std::uint32_t i = 1; i <= 128; ++i) tracks.push_back(track(i, constant(kRate, 0.002f)));
        auto p = prepared(std::move(tracks));
        for (std::uint32_t i = 1; i <= 128; ++i) {
            std::vector<inserts::InsertProcessor> v;
            v.push_back(default_compressor());
            p.chains.emplace_back(i, chain(std::move(v)));
            automation::AutomationLane lane;
            lane.target = automation::LaneTarget::volume;
            lane.points = {{0, -6.0206f}};
            p.lanes.emplace_back(i, std::make_unique<automation::LaneList>(automation::LaneList{lane}));
        }
        ok = write("big_setup.wav", offline::render_range(std::move(p), 0, kRate, off, kBlock, 0.0f)) && ok;
    }
    {
        // Master and two stems under a limiter.
        auto p = prepared({track(1, sine(kRate, 220.0, 0.5f)), track(2, sine(kRate, 330.0, 0.5f), -3.0f, 0.5f)});
        p.chains.emplace_back(0, master_limiter());
        // The lists come back in the order asked for: the default entry is the master, then tracks
        // 1 and 2.
        const std::vector<offline::RenderOutput> outs{{}, {1, false}, {2, false}};
        auto lists = offline::render_batch(std::move(p), 0, kRate, kBlock, outs, 0.0f, threads::pump_messages);
        if (!lists) {
            std::fprintf(stderr, "batch: %s\n", lists.error().c_str());
            return 1;
        }
        ok = write("batch_master.wav", (*lists)[0]) && write("batch_stem1.wav", (*lists)[1]) &&
             write("batch_stem2.wav", (*lists)[2]) && ok;
    }
    {
        // An impulse into a bus whose convolver is dry: both at frame 1000.
        std::vector<float> v(kRate, 0.0f);
        // A single sample that is not zero makes a shift easy to see: any delay on the way through
        // the bus would move it away from frame 1000.
        v[1000] = 0.25f;
        auto b = std::make_shared<renderer::AudioBuffer>();
        b->samples = std::move(v);
        auto p = prepared({track(1, b), track(2, nullptr)});
        std::vector<inserts::InsertProcessor> ins;
        ins.push_back(insert("convolver", dsp::Convolver::create(2, 0.0f, 0.0f, 1.0f)));
        p.chains.emplace_back(2, chain(std::move(ins)));
        const std::uint32_t ids[] = {1, 2};
        // Track 1 goes to track 2, which is marked as the bus and names no output of its own. The
        // bus has no clip, so all it carries is what track 1 feeds it.
        const routing::TrackRoutingSpec specs[] = {{1, false, 2u, {}}, {2, true, std::nullopt, {}}};
        p.routing = std::make_unique<routing::RoutingPlan>(*routing::build_routing_plan(ids, specs));
        const std::vector<offline::RenderOutput> outs{{}, {1, false}};
        auto lists = offline::render_batch(std::move(p), 0, kRate, kBlock, outs, 0.0f, threads::pump_messages);
        if (!lists) {
            std::fprintf(stderr, "bus batch: %s\n", lists.error().c_str());
            return 1;
        }
        ok = write("bus_master.wav", (*lists)[0]) && write("bus_stem.wav", (*lists)[1]) && ok;
    }
    {
        render_job::RenderJobs jobs;
        render_job::JobProject project;
        project.tracks = {{1, 0.0f, 0.0f, false, false, std::nullopt, {}},
                          {2, 0.0f, -1.0f, false, false, std::nullopt, {}}};
        project.prepare = [](const render_job::JobProject& copy, const std::atomic<bool>& cancel)
            -> std::expected<offline::PreparedRender, std::string> {
            // The wait on track 1 holds a job in preparation until the cancel below arrives;
            // without it the job could finish first. A job for track 2 must get a copy without
            // track 1, or it would wait here for good.
            std::vector<renderer::RenderTrack> tracks;
            for (const auto& t : copy.tracks) {
                // Track 1's preparation waits for the job's cancel.
                if (t.id == 1)
                    while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                auto r = track(t.id, constant(kRate, 0.25f), t.gain_db, t.pan);
                r.mute = t.mute;
                r.solo = t.solo;
                tracks.push_back(std::move(r));
            }
            return prepared(std::move(tracks));
        };
        // Four outcomes: a normal render, an output folder that does not exist, a job that is
        // cancelled, and a track number the project does not have. All four must be accepted when
        // started, as a refusal there ends the function.
        const render_job::JobRequest requests[] = {
            {0, kRate, folder / "job.wav", 2, true},
            {0, kRate, folder / "missing" / "job.wav", 2, true},
            {0, kRate, folder / "cancelled.wav", 1, false},
            {0, kRate, folder / "job99.wav", 99, false},
        };
        std::vector<render_job::RenderJobStatus> finals;
        for (const auto& request : requests) {
            auto s = render_job::spawn_job(jobs, request, project);
            if (!s) return 1;
            if (request.track == 1) {
                for (;;) {  // cancel once it prepares
                    // The text has to match the job's own message to the letter, as this loop has
                    // no other way out.
                    if (render_job::job_status(jobs, s->id)->message == "Préparation du projet") break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                (void)render_job::cancel_job(jobs, s->id);
            }
            for (;;) {
                auto now = render_job::job_status(jobs, s->id);
                // Any state but "queued" is taken as final, and the job's status is recorded as it
                // is then.
                if (now->state != "queued") {
                    finals.push_back(*now);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::string text = json::to_pretty(json::to_value(finals));
        text += '\n';
        std::FILE* f = std::fopen((folder / "jobs.json").c_str(), "wb");
        // The jobs that fail on purpose do not touch the exit code; their states are there to be
        // read in this file.
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) return 1;
        std::printf("wrote %s\n", (folder / "jobs.json").c_str());
        if (std::filesystem::exists(folder / "job.wav")) std::printf("wrote %s\n", (folder / "job.wav").c_str());
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The two render modes are taken before the benchmark library sees the arguments. Skipping the
    // program name and the flag puts the output file first, where render_wav_files looks for it.
    if (argc >= 2 && std::string_view(argv[1]) == "--render-wav-files") return render_wav_files(argc - 2, argv + 2, false);
    if (argc >= 2 && std::string_view(argv[1]) == "--stream-wav-files") return render_wav_files(argc - 2, argv + 2, true);
    return bench_support::renders_or_benchmarks(argc, argv, [](const char* folder) { return write_renders(folder); });
}

// The plug-in scan against its peers and budgets, each figure beside its
// goal in one run:
// - a rescan of 5000 unchanged single-file modules with a warm cache, beside
//   find stat-ing the same tree (goal: within 5 times); no child may start
//   and no moduleinfo.json may be read;
// - a probe of TestGain.vst3 through the runner beside "tarnel --probe" run
//   directly (budget: at most 25 ms more);
// - three hanging modules with a 200 ms time-out (budget: 3 x 500 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "adapters/process/child_process.hpp"
#include "adapters/vst3/scan_probe.hpp"
#include "bin/tarnel/cache_file.hpp"
#include "bench_support.hpp"
#include "bin/tarnel/scan.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kTarnel = TARNEL_BINARY;
const fs::path kPlugins = CORVANE_TEST_PLUGINS;

// A fresh folder for one benchmark, removed with it.
class Temp : public testing_support::TempDir {
public:
    Temp() : TempDir("corvane-scan-bench") {}
};

// Runs a program to its end with its output discarded; seconds taken.
double run_seconds(const fs::path& program, const std::vector<std::string>& args) {
    process::SpawnOptions o;
    o.stdout_mode = process::Stream::null;
    const auto t0 = Clock::now();
    auto child = process::Child::spawn(program, args, o);
    if (child) (void)child->wait();
    return bench_support::seconds_since(t0);
}

std::size_t lines_of(const fs::path& p) {
    std::ifstream in(p);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// 5000 single-file modules in 50 folders, a warm cache of them, and a probe
// executable that only counts its starts.
struct Tree {
    Temp temp;
    fs::path root = temp.path() / "vst3";
    fs::path cache = temp.path() / "vst3-cache.json";
    fs::path counter = temp.path() / "probes.log";
    fs::path probe = temp.path() / "count.sh";

    Tree() {
        vst3::ScanCache warm;
        for (int f = 0; f < 50; ++f) {
            const fs::path folder = root / ("Vendor " + std::to_string(f));
            fs::create_directories(folder);
            for (int m = 0; m < 100; ++m) {
                const fs::path module = folder / ("Module " + std::to_string(m) + ".vst3");
                std::ofstream(module).put('x');
                warm.entries.push_back(vst3::ScanEntry{module.string(), tarnel::modification_ms(module),
                                                       "Module " + std::to_string(m), "Vendor", "effect", "ok", ""});
            }
        }
        std::stable_sort(warm.entries.begin(), warm.entries.end(),
                         [](const auto& a, const auto& b) { return a.path < b.path; });
        tarnel::write_cache(cache, warm);
        std::ofstream(probe) << "#!/bin/sh\necho x >> '" << counter.string() << "'\nexit 1\n";
        fs::permissions(probe, fs::perms::owner_all);
    }
    std::vector<std::string> scan_args() const {
        return {"--scan", "--no-default", "--folder", root.string(), "--cache", cache.string(), "--probe-exe",
                probe.string()};
    }
};

void BM_RescanWarmCache(benchmark::State& state) {
    static Tree tree;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        const double t = run_seconds(kTarnel, tree.scan_args());
        peer += run_seconds("/usr/bin/find", {tree.root.string(), "-printf", "%T@ %s\\n"});
        ours += t;
        state.SetIterationTime(t);
    }
    // The same pass in this process, counting what it started and read.
    tarnel::ScanOptions o;
    o.folders = {tree.root};
    o.cache = tree.cache;
    o.probe_exe = tree.probe;
    o.no_default = true;
    tarnel::ScanStats stats;
    const auto entries = tarnel::scan_modules(o, &stats).entries.size();
    const double n = static_cast<double>(state.iterations());
    state.counters["modules"] = static_cast<double>(entries);
    state.counters["reused"] = static_cast<double>(stats.reused);
    state.counters["children"] = static_cast<double>(stats.probes + lines_of(tree.counter));
    state.counters["moduleinfo_reads"] = static_cast<double>(stats.module_info_lookups);
    state.counters["find_ms"] = peer / n * 1e3;
    state.counters["x_find"] = ours / peer;
    state.counters["goal_x"] = 5;
}
BENCHMARK(BM_RescanWarmCache)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProbeThroughRunner(benchmark::State& state) {
    const fs::path gain = kPlugins / "TestGain.vst3";
    double runner = 0, direct = 0;
    bool answered = true;
    for (auto _ : state) {
        direct += run_seconds(kTarnel, {"--probe", gain.string()});
        const auto t0 = Clock::now();
        auto outcome = scan_probe::run_probe(kTarnel, gain, scan_probe::Timeout(5000));
        const double t = bench_support::seconds_since(t0);
        answered = answered && std::holds_alternative<scan_probe::Answered>(outcome.value);
        runner += t;
        state.SetIterationTime(t);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["direct_ms"] = direct / n * 1e3;
    state.counters["extra_ms"] = (runner - direct) / n * 1e3;
    state.counters["budget_extra_ms"] = 25;
    state.counters["answered"] = answered ? 1 : 0;
}
BENCHMARK(BM_ProbeThroughRunner)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ThreeHangingModules(benchmark::State& state) {
    Temp temp;
    for (const char* n : {"H1", "H2", "H3"})
        fs::create_directory_symlink(kPlugins / "TestHang.vst3", temp.path() / (std::string(n) + ".vst3"));
    tarnel::ScanOptions o;
    o.folders = {temp.path()};
    o.probe_exe = kTarnel;
    o.timeout = scan_probe::Timeout(200);
    o.no_default = true;
    o.force = true;
    std::size_t timeouts = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto cache = tarnel::scan_modules(o);
        state.SetIterationTime(bench_support::seconds_since(t0));
        timeouts = static_cast<std::size_t>(std::count_if(cache.entries.begin(), cache.entries.end(),
                                                          [](const auto& e) { return e.status == "timeout"; }));
    }
    state.counters["timeouts"] = static_cast<double>(timeouts);
    state.counters["budget_ms"] = 1500;
}
BENCHMARK(BM_ThreeHangingModules)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

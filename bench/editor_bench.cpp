// The plug-in editor process against its peers and budgets, each figure
// beside its goal in one run:
// - a capture of a 64 MiB state (preset bytes, exclusive temporary file,
//   rename) beside cp of the same bytes (goal: within 3 times);
// - one parameter poll of a plug-in with 1000 parameters (goal: below 1 % of
//   the 60 ms poll interval, 600 us);
// - one protocol number written and one read, in ns.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include "adapters/atomic_file.hpp"
#include "adapters/process/child_process.hpp"
#include "adapters/vst3/plugin.hpp"
#include "adapters/vst3/preset_codec.hpp"
#include "bin/ostrel/editor.hpp"
#include "bin/ostrel/protocol.hpp"
#include "bench_support.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kVariants = CORVANE_TEST_PLUGIN_VARIANTS;

// A fresh folder for one benchmark, removed with it.
class Temp : public testing_support::TempDir {
public:
    Temp() : TempDir("corvane-editor-bench") {}
};

using bench_support::seconds_since;

void BM_Capture64MiB(benchmark::State& state) {
    Temp temp;
    const vst3::PluginState big{std::string(vst3::kStateLimit - 4096, 'c'), std::string(4096, 'k')};
    const fs::path source = temp.path() / "source.bin";
    {
        std::ofstream(source, std::ios::binary) << vst3::build_preset("69614754006E00000000000000000001", big);
    }
    const fs::path target = temp.path() / "patch.vstpreset";
    const fs::path copy = temp.path() / "copy.bin";
    double ours = 0, peer = 0;
    bool ok = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const std::string bytes = vst3::build_preset("69614754006E00000000000000000001", big);
        ok = ok && atomic_file::replace(target, bytes).has_value();
        const double t = seconds_since(t0);
        ours += t;
        state.SetIterationTime(t);
        const auto t1 = Clock::now();
        process::SpawnOptions o;
        o.stdout_mode = process::Stream::null;
        auto cp = process::Child::spawn("/bin/cp", {source.string(), copy.string()}, o);
        if (cp) (void)cp->wait();
        peer += seconds_since(t1);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cp_ms"] = peer / n * 1e3;
    state.counters["x_cp"] = ours / peer;
    state.counters["goal_x"] = 3;
    state.counters["written"] = ok ? 1 : 0;
}
BENCHMARK(BM_Capture64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Poll1000Parameters(benchmark::State& state) {
    auto setup = vst3::validate(vst3::HostSetup{});
    auto plugin = vst3::Plugin::load(*setup, kVariants / "ManyParams.vst3");
    if (!plugin) {
        state.SkipWithError(plugin.error().c_str());
        return;
    }
    std::unordered_map<std::uint32_t, double> last;
    (void)ostrel::poll_parameters(**plugin, last);
    std::size_t lines = 0;
    for (auto _ : state) lines += ostrel::poll_parameters(**plugin, last).size();
    state.counters["parameters"] = static_cast<double>(last.size());
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["budget_us"] = 600;
}
BENCHMARK(BM_Poll1000Parameters)->Unit(benchmark::kMicrosecond);

void BM_ProtocolNumberWritten(benchmark::State& state) {
    double v = 0.123456789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ostrel::format_value(v));
        v += 1e-9;
    }
}
BENCHMARK(BM_ProtocolNumberWritten)->Unit(benchmark::kNanosecond);

void BM_ProtocolNumberRead(benchmark::State& state) {
    const std::string text = ostrel::format_value(0.30000000000000004);
    for (auto _ : state) benchmark::DoNotOptimize(ostrel::parse_value(text));
}
BENCHMARK(BM_ProtocolNumberRead)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();

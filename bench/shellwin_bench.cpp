// The shell's embedded pages and update signatures:
// - lookup of every embedded page by key through the build-time perfect hash,
//   beside std::unordered_map<std::string_view, ...> over the same keys, with
//   the allocations per lookup and the table's stored and plain bytes;
// - decoding every page (libbrotlidec);
// - the minisign check of a 50 MB package, beside the minisign tool's -V.
// CORVANE_SHELLWIN_BENCH_SMOKE=1 uses a 1 MB package.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "embedded_files.hpp"
#include "minisign.hpp"
#include "new_counter.hpp"

// Times table lookups, page decoding and signature checks with Google Benchmark, keeping setup
// outside the timed loops. The two lookup benchmarks walk the same key list and read a global
// count of news before and after the loop, so their difference is what the loop allocated. The two
// signature benchmarks share one fixture, built on first use by running the minisign tool as a
// child process. Both check its ok flag before touching it, and report the run as skipped with an
// error when it is false.
extern char** environ;

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> keys() {
    std::vector<std::string_view> out;
    for (const auto& f : embedded_files::files()) out.push_back(f.key);
    return out;
}

// Sizes are summed as doubles and shown in units of 1000 bytes, unlike the MB counter of the
// signature benchmarks, which divides by 1 << 20.
void table_counters(benchmark::State& state) {
    double stored = 0, plain = 0;
    for (const auto& f : embedded_files::files()) {
        stored += static_cast<double>(f.stored.size());
        plain += static_cast<double>(f.plain_size);
    }
    state.counters["files"] = static_cast<double>(embedded_files::files().size());
    state.counters["stored_KB"] = stored / 1000.0;
    state.counters["plain_KB"] = plain / 1000.0;
}

void BM_EmbeddedLookup_PerfectHash(benchmark::State& state) {
    auto ks = keys();
    if (ks.empty()) ks.push_back("/index.html");  // an empty table: the miss path
    std::size_t i = 0, found = 0;
    // Read after the key list is built, so that the vector's own allocations stay out of
    // allocs_per_lookup.
    const auto before = bench_support::news();
    for (auto _ : state) {
        const auto* f = embedded_files::find(ks[i]);
        benchmark::DoNotOptimize(f);
        // Adds 1 for a hit and 0 for a miss, so hit_share is 1.0 when every key is found.
        found += f != nullptr;
        // Wraps by comparison, which spares the timed loop a division; with three keys i runs 0,
        // 1, 2, 0.
        if (++i == ks.size()) i = 0;
    }
    const auto news = bench_support::news() - before;
    state.counters["allocs_per_lookup"] = static_cast<double>(news) / static_cast<double>(state.iterations());
    state.counters["hit_share"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    table_counters(state);
}
BENCHMARK(BM_EmbeddedLookup_PerfectHash);

void BM_EmbeddedLookup_UnorderedMap(benchmark::State& state) {
    auto ks = keys();
    if (ks.empty()) ks.push_back("/index.html");
    // Filled before the count is read: the nodes and buckets allocated here are not charged to the
    // lookups.
    std::unordered_map<std::string_view, const embedded_files::EmbeddedFile*> map;
    for (const auto& f : embedded_files::files()) map.emplace(f.key, &f);
    std::size_t i = 0;
    const auto before = bench_support::news();
    for (auto _ : state) {
        auto it = map.find(ks[i]);
        benchmark::DoNotOptimize(it);
        if (++i == ks.size()) i = 0;
    }
    const auto news = bench_support::news() - before;
    state.counters["allocs_per_lookup"] = static_cast<double>(news) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EmbeddedLookup_UnorderedMap);

void BM_EmbeddedDecodeAll(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& f : embedded_files::files()) {
            auto plain = embedded_files::decode(f);
            if (!plain) state.SkipWithError(plain.error().c_str());
            // Counts decompressed bytes, so the reported throughput is that of the output and not
            // of the stored Brotli data.
            bytes += f.plain_size;
            benchmark::DoNotOptimize(plain);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    table_counters(state);
}
BENCHMARK(BM_EmbeddedDecodeAll)->Unit(benchmark::kMillisecond);

// Runs a program to its end with all three standard streams on /dev/null, so it can neither wait
// for typed input nor print into the results. Returns the exit code, or -1 when the spawn fails or
// a signal ends the child. argv must not be empty, and posix_spawn does no PATH search, so argv[0]
// has to be a path.
int run(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the call; the cast is there because
    // posix_spawn takes char* const[].
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A package signed by the minisign tool, made once.
struct Package {
    // Must stay declared before file and pub, whose initialisers use it.
    fs::path dir = bench_support::scratch_dir("shellwin-bench");
    fs::path file = dir / "package.tar.gz";
    fs::path pub = dir / "key.pub";
    std::string data;
    std::string signature;
    bool ok = false;
    Package() {
        const std::size_t size = (bench_support::env_flag("CORVANE_SHELLWIN_BENCH_SMOKE") ? 1u : 50u) << 20;
        data.resize(size);
        // The fixed seed gives the same package bytes on every run. Both sizes are multiples of 8,
        // so the loop below fills the buffer to its end.
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            auto v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before minisign reads it.
        std::ofstream(file, std::ios::binary) << data;
        fs::path sec = dir / "key.key";
        // Signing runs only if key generation succeeded. -W makes a key without a password, as
        // nobody can type one here, and -f overwrites keys left in the directory by an earlier
        // run.
        ok = run({MINISIGN_BIN, "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}) == 0 &&
             run({MINISIGN_BIN, "-S", "-s", sec.string(), "-m", file.string(), "-t", "version:0.2.0"}) == 0;
        signature = read_all(fs::path(file.string() + ".minisig"));
    }
};

// Built on the first call, so a run filtered to the lookup benchmarks never pays for the package
// or needs the tool.
Package& package() {
    static Package p;
    return p;
}

void BM_MinisignVerify_Ours(benchmark::State& state) {
    auto& p = package();
    if (!p.ok) {
        state.SkipWithError("minisign could not make the fixture");
        return;
    }
    // Key and signature are parsed once, ahead of the loop; only verify over the in-memory package
    // is timed.
    auto key = minisign::parse_public_key(read_all(p.pub));
    auto sig = minisign::parse_signature(p.signature);
    if (!key || !sig) {
        state.SkipWithError("fixture does not parse");
        return;
    }
    for (auto _ : state) {
        auto r = minisign::verify(*key, *sig, p.data);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.data.size()));
    state.counters["MB"] = static_cast<double>(p.data.size()) / (1 << 20);
}
// Wall time, to match the tool's benchmark below.
BENCHMARK(BM_MinisignVerify_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinisignVerify_Tool(benchmark::State& state) {
    auto& p = package();
    if (!p.ok) {
        state.SkipWithError("minisign could not make the fixture");
        return;
    }
    for (auto _ : state) {
        // Each iteration includes starting the process and reading the package, key and signature
        // files, which our in-memory check does not pay for. The tool finds the signature by
        // itself at the package path plus .minisig.
        int r = run({MINISIGN_BIN, "-V", "-q", "-p", p.pub.string(), "-m", p.file.string()});
        if (r != 0) state.SkipWithError("minisign -V failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.data.size()));
    state.counters["MB"] = static_cast<double>(p.data.size()) / (1 << 20);
}
// The tool works in a child process, whose CPU time the benchmark's own CPU clock would miss,
// hence real time.
BENCHMARK(BM_MinisignVerify_Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

#pragma once
// Small helpers the benchmarks share: smoke-run switches, timing, a scratch
// folder for the run and a main that can write listening renders instead.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench_support {

using Clock = std::chrono::steady_clock;

// True when the variable is set to something other than "" or "0".
inline bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && *v != '0';
}

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One folder for the whole run, made on first use and removed at exit.
inline const std::filesystem::path& scratch_dir(std::string_view prefix) {
    static const std::filesystem::path dir = [prefix] {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return std::filesystem::path(tmpl);
    }();
    // Registered once the path exists, so it runs before the path is gone.
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

// With CORVANE_BENCH_RENDERS=<folder> writes the renders there; otherwise runs
// the benchmarks.
template <class WriteRenders>
int renders_or_benchmarks(int argc, char** argv, WriteRenders&& write_renders) {
    if (const char* folder = std::getenv("CORVANE_BENCH_RENDERS"); folder != nullptr && *folder != '\0')
        return write_renders(folder);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_support

// A long audio import through the real engine and stand-in, as the page
// sends it: the wall time of the upload to the answer, and each process's
// peak resident memory beside the file's size (what holding the body alone
// would cost) and beside body plus decoded floats (the whole-file design).
// CORVANE_IMPORT_BENCH_SMOKE=1 takes 10 s of audio instead of 10 min.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "entrypoints/control/access.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the high-water mark the kernel keeps for the life of the process, so one reading at the
// end is enough and no sampling is needed. The value is in kB; -1 when the line is missing.
double peak_mib(pid_t pid) {
    const std::string status = testing_support::read_all("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1.0 : std::stod(status.substr(at + 6)) / 1024.0;
}

void BM_ImportLongStereo96k(benchmark::State& state) {
    // Being set is enough, whatever the value.
    const bool smoke = std::getenv("CORVANE_IMPORT_BENCH_SMOKE") != nullptr;
    const int seconds = smoke ? 10 : 600;
    testing_support::TempDir tmp{"corvane-import-bench"};
    const fs::path root = tmp.path() / "root", discovery = tmp.path() / "run" / "engine.json";
    fs::create_directories(root);
    fs::create_directories(discovery.parent_path());
    testing_support::write_text(tmp.path() / "sound.json", R"({"wasapi": []})");
    const fs::path source = tmp.path() / "long.wav";
    // 24-bit stereo at 96 kHz is 576,000 bytes a second, so 600 s make about 345.6 MB (330 MiB)
    // and the smoke run about 5.8 MB.
    const std::string make = "sox -n -r 96000 -c 2 -b 24 '" + source.string() + "' synth " + std::to_string(seconds) +
                             " sine 440 gain -6";
    if (std::system(make.c_str()) != 0) return state.SkipWithError("sox is not installed");
    const auto size = fs::file_size(source);

    std::vector<std::string> vars = {"HOME=" + tmp.path().string(), "LOCALAPPDATA=" + (tmp.path() / "local").string(),
                                     "CORVANE_APP_SETTINGS=" + (tmp.path() / "settings.json").string(),
                                     "CORVANE_ENGINE_DISCOVERY=" + discovery.string(),
                                     "CORVANE_ENGINE_ROOT=" + root.string(),
                                     "CORVANE_VIRTUAL_SOUND=" + (tmp.path() / "sound.json").string()};
    auto backend_vars = vars;
    backend_vars.push_back("CORVANE_UI_PORT=0");
    backend_vars.push_back("CORVANE_ROOT=" + root.string());
    // Started before the engine, whose sidecar URL needs the port printed here.
    net_testing::Child backend(CORVANE_BACKEND_BIN, {}, backend_vars, tmp.path() / "backend-err.txt");
    const auto studio_port = backend.port_after("[backend] listening on port ").value_or(0);
    auto engine_vars = vars;
    engine_vars.push_back("CORVANE_ENGINE_PORT=0");
    engine_vars.push_back("CORVANE_SIDECAR_URL=http://127.0.0.1:" + std::to_string(studio_port) + "/");
    net_testing::Child engine(CORVANE_BIN, {"--engine"}, engine_vars, tmp.path() / "engine-err.txt");
    const auto engine_port = engine.port_after("[engine] control API listening on port ").value_or(0);
    if (studio_port == 0 || engine_port == 0) return state.SkipWithError("the engine or the stand-in did not start");
    const std::string found = testing_support::read_all(discovery);
    // The marker is 9 characters long, so at lands on the first character of the token, which runs
    // to the next quote. This relies on the file having no blank after the colon.
    const auto at = found.find("\"token\":\"") + 9;
    const std::string token = found.substr(at, found.find('"', at) - at);
    // The requests carry a browser's cookie, derived from the token, instead of the token itself.
    // The text ends after a header, so each request adds its own and then the blank line.
    const std::string keyed = "User-Agent: Mozilla/5.0\r\nCookie: corvane_browser=" + auth::browser_key(token) + "\r\n";
    // The song must exist before the import, whose path names it. It takes the file's own sample
    // rate.
    const std::string create =
        R"({"song":"Demo","edit":{"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":96000}})";
    auto made = net_testing::exchange(engine_port, "POST /api/session/edit HTTP/1.1\r\nHost: 127.0.0.1\r\n" + keyed +
                                                       "Content-Type: application/json\r\nContent-Length: " +
                                                       std::to_string(create.size()) + "\r\n\r\n" + create);
    if (!made || made->status != 200) return state.SkipWithError("the song was not created");

    double wall_s = 0;
    int round = 0;
    for (auto _ : state) {
        // Started before the connect, so the time covers reading the file from disk, the upload
        // and the wait for the answer.
        const auto start = std::chrono::steady_clock::now();
        net_testing::Client c(engine_port);
        // Each round sends a new file name, so no import meets the name of an earlier one. The
        // announced length is the exact file size, which the loop below then sends.
        c.send("POST /api/session/Demo/import?file=long" + std::to_string(++round) +
               ".wav HTTP/1.1\r\nHost: 127.0.0.1\r\n" + keyed + "Content-Length: " + std::to_string(size) + "\r\n\r\n");
        // Read and sent in pieces of 1 MiB, so this process does not hold the whole file either.
        std::ifstream in(source, std::ios::binary);
        std::vector<char> piece(1 << 20);
        // The last read comes up short and fails, yet gcount still holds its bytes; testing it
        // sends that tail. The read after it gets 0 bytes and ends the loop.
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
            c.send(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
        auto r = c.reply(false, std::chrono::seconds(300));
        if (!r || r->status != 200) return state.SkipWithError("the import failed");
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The size also gives the whole-file figure below: 3-byte samples become 4-byte floats, hence
    // the 4/3. For 10 minutes that is about 330 + 439 = 769 MiB.
    const double file_mib = static_cast<double>(size) / (1024.0 * 1024.0);
    state.counters["wall_s"] = wall_s / static_cast<double>(round);
    state.counters["file_MiB"] = file_mib;
    // Both peaks must be read while the children still run, as their entries in /proc go with
    // them. They cover the whole life of each process, start and song creation included.
    state.counters["backend_peak_MiB"] = peak_mib(backend.pid());
    state.counters["engine_peak_MiB"] = peak_mib(engine.pid());
    // The whole-file design: the body, then every sample as a 32-bit float.
    state.counters["whole_file_MiB"] = file_mib + file_mib * 4.0 / 3.0;
    state.counters["MiB_per_s"] = file_mib / (wall_s / static_cast<double>(round));
}
// Real time, because the work is done in the two servers and this process's own CPU time would say
// little about it.
BENCHMARK(BM_ImportLongStereo96k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

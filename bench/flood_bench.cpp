// Hostile floods against the real engine and the stand-in backend: resident
// memory while 40 clients without credentials each announce and push an
// 8 MB body (the engine's port and the phone's port), and the time a
// legitimate request takes during a wave of 1100 idle connections at a
// 1024 open-file limit. Printed beside the figures measured before the
// servers checked credentials from the head (113 -> 418 MiB, ~10 s).

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_support::Clock;

// Set, it shrinks the runs to a quick check: 4 pushing connections instead of 40, held 200 ms
// instead of 3 s, and 50 idle connections instead of 1100, which is then below the servers'
// open-file limit.
bool smoke() { return bench_support::env_flag("CORVANE_FLOOD_BENCH_SMOKE"); }

// These three are only printed. Their growth, 418 - 113 = 305 MiB, is what 40 bodies of 8,000,000
// bytes come to when held whole (320 MB, or 305 MiB).
constexpr double kIssueRssBeforeMiB = 113, kIssueRssFloodMiB = 418, kIssueRssAfterMiB = 411;
// The one budget that decides a counter, within_budget. Shared among 40 connections it leaves
// about 0.4 MiB each, far less than one body.
constexpr double kGrowthBudgetMiB = 16;
constexpr double kIssueWaveSeconds = 10, kWaveBudgetSeconds = 1;

// Resident set of a process in MiB.
double rss_mib(pid_t pid) {
    // The kernel writes the line as a label, blanks, a number and "kB". Cutting the 6 characters
    // of the label is enough, since stod skips the blanks and stops at the unit: 115712 kB gives
    // 113.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    // Reached when the process is gone or its status has no such line; a real size is never
    // negative.
    return -1;
}

// Returns a connected, still blocking descriptor on loopback that the caller must close, or -1.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes its descriptor here, so callers have nothing to clean up on -1. A
    // failed socket call skips the connect and returns its own -1 below.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of the answer to request (0: none within wait).
int status_of(std::uint16_t port, const std::string& request, std::string* body = nullptr,
              std::chrono::milliseconds wait = 30s) {
    net_testing::Client c(port);
    c.send(request);
    auto r = c.reply(false, wait);
    // Written only when an answer came, so on a timeout the caller's string keeps what it held.
    if (r && body) *body = r->body;
    return r ? r->status : 0;
}

// The engine and the stand-in with its phone listener, in a temp home,
// optionally under prlimit's open-file limit.
struct Servers {
    // Declared before the two children so that it is destroyed after them: the folder must outlast
    // the processes that work in it.
    testing_support::TempDir tmp{"corvane-flood-bench"};
    std::unique_ptr<net_testing::Child> backend, engine;
    std::uint16_t engine_port = 0, studio_port = 0, phone_port = 0;
    std::string token, phone, authority;

    // The order matters: the backend starts first because the engine is given its port, the token
    // is read once the engine has announced its own port, and pairing needs the phone port. A step
    // that fails leaves its field 0 or empty instead of throwing from here, so callers must check
    // ready().
    explicit Servers(const std::string& nofile = {}) {
        const fs::path discovery = tmp.path() / "run" / "engine.json";
        fs::create_directories(tmp.path() / "root");
        fs::create_directories(discovery.parent_path());
        testing_support::write_text(tmp.path() / "sound.json", R"({"wasapi": []})");
        // Settings, discovery file, root and sound description all lie in the temp folder, which
        // keeps a run apart from the user's own and from other runs.
        std::vector<std::string> vars{"HOME=" + tmp.path().string(), "LOCALAPPDATA=" + (tmp.path() / "local").string(),
                                      "CORVANE_APP_SETTINGS=" + (tmp.path() / "config" / "settings.json").string(),
                                      "CORVANE_ENGINE_DISCOVERY=" + discovery.string(),
                                      "CORVANE_ENGINE_ROOT=" + (tmp.path() / "root").string(),
                                      "CORVANE_VIRTUAL_SOUND=" + (tmp.path() / "sound.json").string()};
        // With a limit the command becomes prlimit --nofile=LIMIT bin args, so the limit holds for
        // the server and not for this process. Without one the program is started directly.
        auto program = [&](std::string bin, std::vector<std::string> args) {
            if (nofile.empty()) return std::pair{bin, args};
            args.insert(args.begin(), {"--nofile=" + nofile, bin});
            return std::pair{std::string("/usr/bin/prlimit"), args};
        };
        auto backend_vars = vars;
        // Port 0 lets the system choose a free port; the real number is then read from the line
        // the server prints. These go into a copy because the engine must not receive them.
        for (std::string v : {"CORVANE_UI_PORT=0", "CORVANE_COMPANION_LISTEN=127.0.0.1:0"}) backend_vars.push_back(v);
        backend_vars.push_back("CORVANE_ROOT=" + (tmp.path() / "root").string());
        auto [bb, ba] = program(CORVANE_BACKEND_BIN, {});
        backend = std::make_unique<net_testing::Child>(bb, ba, backend_vars, tmp.path() / "backend-err.txt");
        // 0 stands for a start line that never came, and ready() then reports false.
        studio_port = backend->port_after("[backend] listening on port ").value_or(0);
        phone_port = backend->port_after("[backend] companion listening on 127.0.0.1:").value_or(0);
        vars.push_back("CORVANE_ENGINE_PORT=0");
        vars.push_back("CORVANE_SIDECAR_URL=http://127.0.0.1:" + std::to_string(studio_port) + "/");
        auto [eb, ea] = program(CORVANE_ENGINE_BIN, {"--engine"});
        engine = std::make_unique<net_testing::Child>(eb, ea, vars, tmp.path() / "engine-err.txt");
        engine_port = engine->port_after("[engine] control API listening on port ").value_or(0);
        if (auto found = json::parse(testing_support::read_all(discovery)); found && found->get("token"))
            token = found->get("token")->as_string();
        // Must be set before the first phone_head call below, which puts it in both Host and
        // Origin.
        authority = "127.0.0.1:" + std::to_string(phone_port);
        // The pairing record lies beside the discovery file. Its code is traded once for the
        // device key that later phone requests send as X-Corvane-Key; with no code the key stays
        // empty.
        auto record = json::parse(testing_support::read_all(discovery.parent_path() / "companion.json"));
        if (!record || !record->get("code")) return;
        const std::string body = R"({"code":")" + record->get("code")->as_string() + R"("})";
        std::string answer;
        if (status_of(phone_port, phone_head("POST", "/api/companion/pair", false) +
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body,
                      &answer) == 200)
            if (auto v = json::parse(answer); v && v->get("device")) phone = v->get("device")->as_string();
    }
    bool ready() const { return engine_port && studio_port && phone_port && !token.empty() && !phone.empty(); }

    // Ends after its last header without the blank line, so callers can add headers and must close
    // the head with one more CRLF. With paired false the key is left out, as for pairing itself
    // and for the flood.
    std::string phone_head(std::string_view method, std::string_view target, bool paired = true) const {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + authority +
               "\r\nUser-Agent: Mozilla/5.0\r\nOrigin: http://" + authority + "\r\n" +
               (paired ? "X-Corvane-Key: " + phone + "\r\n" : std::string());
    }
    // Unlike phone_head, a complete request, blank line included.
    std::string engine_status() const {
        return "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " + token + "\r\n\r\n";
    }
};

// Opens `count` connections that each send head (announcing 8 MB) and push
// as much of the body as the server takes for `hold`; the peak RSS of pid
// meanwhile. The connections close at the end.
double push_bodies(std::uint16_t port, const std::string& head, int count, std::chrono::milliseconds hold, pid_t pid) {
    struct Pusher {
        int fd;
        std::size_t sent;
    };
    // Must equal the Content-Length in the heads the callers pass. In full 64 KiB chunks a body
    // takes 122 sends and a last one of 4,608 bytes.
    constexpr std::size_t kBody = 8'000'000;
    const std::string chunk(64 * 1024, 'x');
    std::vector<Pusher> all;
    for (int i = 0; i < count; ++i) {
        // The connect blocks, but the socket is made non-blocking right after it, so a server that
        // stops reading cannot stall the loop for the other connections. A failed connect just
        // leaves one pusher fewer.
        const int fd = connect_to(port);
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        all.push_back({fd, 0});
    }
    double peak = rss_mib(pid);
    const auto until = Clock::now() + hold;
    while (Clock::now() < until) {
        // Built anew each round from the unfinished connections. The poll waits 20 ms at most, so
        // memory is still sampled while the server takes nothing.
        std::vector<pollfd> want;
        for (auto& p : all)
            if (p.sent < kBody) want.push_back({p.fd, POLLOUT, 0});
        // With nothing left to send, further rounds would only wait out the hold.
        if (want.empty()) break;
        ::poll(want.data(), want.size(), 20);
        for (auto& w : want)
            if (w.revents & POLLOUT)
                for (auto& p : all)
                    if (p.fd == w.fd) {
                        // MSG_NOSIGNAL turns a write to a connection the server has closed into an
                        // error return; the signal would otherwise end the benchmark.
                        const ssize_t n = ::send(p.fd, chunk.data(), std::min(chunk.size(), kBody - p.sent), MSG_NOSIGNAL);
                        p.sent = n > 0 ? p.sent + static_cast<std::size_t>(n) : kBody;  // an error: it is done
                    }
        peak = std::max(peak, rss_mib(pid));
    }
    peak = std::max(peak, rss_mib(pid));
    // Closed only after the last sample, so that whatever the server keeps per open connection is
    // counted.
    for (auto& p : all) ::close(p.fd);
    return peak;
}

void report_memory(benchmark::State& state, pid_t pid, std::uint16_t port, const std::string& head, bool& ok) {
    const int count = smoke() ? 4 : 40;
    const auto hold = smoke() ? 200ms : 3000ms;
    double before = 0, during = 0, after = 0;
    for (auto _ : state) {
        before = rss_mib(pid);
        during = push_bodies(port, head, count, hold, pid);
        // Gives the server time to notice the closed connections and release their memory before
        // the last reading.
        std::this_thread::sleep_for(smoke() ? 100ms : 1000ms);
        after = rss_mib(pid);
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_flood_MiB"] = during;
    state.counters["rss_after_MiB"] = after;
    state.counters["growth_MiB"] = during - before;
    state.counters["budget_growth_MiB"] = kGrowthBudgetMiB;
    state.counters["issue_before_MiB"] = kIssueRssBeforeMiB;
    state.counters["issue_flood_MiB"] = kIssueRssFloodMiB;
    state.counters["issue_after_MiB"] = kIssueRssAfterMiB;
    // Only ever lowers ok, so an earlier false from the caller is kept.
    ok = ok && during - before <= kGrowthBudgetMiB;
}

void BM_EngineRssUnderUnauthenticatedBodies(benchmark::State& state) {
    Servers s;
    if (!s.ready()) return state.SkipWithError("the servers did not start");
    bool ok = true;
    report_memory(state, s.engine->pid(), s.engine_port,
                  "POST /api/session/edit HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n"
                  "Content-Type: application/json\r\nContent-Length: 8000000\r\n\r\n",
                  ok);
    state.counters["within_budget"] = ok ? 1 : 0;
    // A server that died in the flood would show little growth and look within budget, so a
    // request with the token must still get 200.
    if (status_of(s.engine_port, s.engine_status()) != 200) state.SkipWithError("the engine stopped answering");
}
BENCHMARK(BM_EngineRssUnderUnauthenticatedBodies)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BackendRssUnderUnpairedBodiesOnThePhonePort(benchmark::State& state) {
    Servers s;
    if (!s.ready()) return state.SkipWithError("the servers did not start");
    bool ok = true;
    report_memory(state, s.backend->pid(), s.phone_port,
                  s.phone_head("POST", "/api/session/edit", false) +
                      "Content-Type: application/json\r\nContent-Length: 8000000\r\n\r\n",
                  ok);
    state.counters["within_budget"] = ok ? 1 : 0;
    // The paired head this time: the flood went without a key, and a phone that has one must still
    // be served.
    if (status_of(s.phone_port, s.phone_head("GET", "/api/preferences") + "\r\n") != 200)
        state.SkipWithError("the phone port stopped answering");
}
BENCHMARK(BM_BackendRssUnderUnpairedBodiesOnThePhonePort)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds a legitimate request takes while `idle` connections sit on port,
// the servers started at a 1024 open-file limit. Arg 0: the engine's port;
// 1: the phone's port.
void BM_LegitimateRequestDuringAnIdleWave(benchmark::State& state) {
    // This process holds the wave: its own soft limit up to the hard one.
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    // A process may raise its soft limit up to the hard one without privileges.
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
    const int idle = smoke() ? 50 : 1100;
    // The 64 on top leave room for this process's other descriptors, so the full wave needs 1164.
    if (nofile.rlim_cur < static_cast<rlim_t>(idle + 64)) return state.SkipWithError("too few open files for the wave");
    // Children inherit the limit raised above, so it is set back for them, soft and hard, to 1024:
    // 1100 connections are then more than a server can hold open at once.
    Servers s("1024:1024");
    if (!s.ready()) return state.SkipWithError("the servers did not start");
    const bool phone = state.range(0) == 1;
    const std::uint16_t port = phone ? s.phone_port : s.engine_port;
    const std::string request = phone ? s.phone_head("GET", "/api/preferences") + "\r\n" : s.engine_status();
    double seconds = 0;
    int status = 0;
    for (auto _ : state) {
        std::vector<int> wave;
        for (int i = 0; i < idle; ++i)
            if (const int fd = connect_to(port); fd >= 0) wave.push_back(fd);
        // Opening the wave is not timed; the new connection, the request and its answer are. No
        // answer shows as status 0 after about 30 s.
        const auto t0 = Clock::now();
        status = status_of(port, request, nullptr, 30s);
        seconds = bench_support::seconds_since(t0);
        for (int fd : wave) ::close(fd);
    }
    state.counters["answer_s"] = seconds;
    state.counters["budget_s"] = kWaveBudgetSeconds;
    state.counters["issue_s"] = kIssueWaveSeconds;
    state.counters["idle"] = idle;
    state.counters["status"] = status;
    if (status != 200) state.SkipWithError("no answer during the wave");
}
BENCHMARK(BM_LegitimateRequestDuringAnIdleWave)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The shell's children beside their budgets: spawn_engine over a stub that
// publishes after N ms (goal: overhead <= 55 ms), the backend's readiness
// seen after it listens (goal <= 200 ms), kill -9 to a published engine
// under supervision (goal <= 500 ms + one start), a GET through the engine
// client beside bare Beast (goal <= 1.2x) and, under Xvfb, exec to the
// first paint of a page that called the backend (goal < 3 s).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "backend.hpp"
#include "beast_peer.hpp"
#include "bench_support.hpp"
#include "engine_child.hpp"
#include "engine_client.hpp"
#include "fork_spawner.hpp"
#include "supervisor.hpp"
#include "testing/support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True shortens two benchmarks: the GET comparison runs 5 rounds a turn instead of 100, and the
// paint benchmark one iteration instead of three.
bool smoke() { return bench_support::env_flag("CORVANE_SHELL_BENCH_SMOKE"); }

// Keeps the fraction of a millisecond. Callers divide by 1000 before SetIterationTime, which takes
// seconds.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

const fs::path& scratch() { return bench_support::scratch_dir("corvane-shell-bench"); }

// The engine's files and the studio root in the scratch folder.
void point_files_at_scratch() {
    ::setenv("CORVANE_ENGINE_DISCOVERY", (scratch() / "data" / "Corvane" / "engine.json").c_str(), 1);
    ::setenv("LOCALAPPDATA", (scratch() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch() / "data").c_str(), 1);
    ::setenv("CORVANE_ENGINE_ROOT", (scratch() / "studio").c_str(), 1);
    ::setenv("CORVANE_APP_SETTINGS", (scratch() / "config" / "settings.json").c_str(), 1);
    // Does nothing when the folder already exists, so each benchmark can call this function again.
    fs::create_directories(scratch() / "data" / "Corvane");
}

// One clock for the whole process. The launchers keep its address, and a static outlives them all.
shell::SystemClock& clock_() {
    static shell::SystemClock c;
    return c;
}

// Measures what spawn_engine adds to the stub's own delay. The stub learns its delay from the
// environment, so the variables must be set before the first spawn.
void BM_SpawnEngineOverStub(benchmark::State& state) {
    point_files_at_scratch();
    // 0 or 200, from the Arg calls below. It is subtracted from each measured time: a start that
    // took 230 ms with a delay of 200 counts as 30 ms of overhead. The iteration time itself still
    // includes the delay.
    const int delay = static_cast<int>(state.range(0));
    ::setenv("FAKE_PUBLISH_DELAY_MS", std::to_string(delay).c_str(), 1);
    ::setenv("FAKE_RECORD_DIR", (scratch() / "records").c_str(), 1);
    fs::create_directories(scratch() / "records");
    shell::ForkSpawner spawner;
    supervisor::EngineLauncher launcher{&spawner, &clock_(), fs::path(SHELL_FAKE_CHILD)};
    double worst = 0, total = 0;
    int n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto child = supervisor::spawn_engine(launcher, false, std::nullopt, 0);
        // Read before kill_engine, so that ending the child is not part of the figure.
        const double took = ms_since(t0);
        state.SetIterationTime(took / 1000);
        // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        supervisor::kill_engine(*child);
        worst = std::max(worst, took - delay);
        total += took - delay;
        ++n;
    }
    ::unsetenv("FAKE_PUBLISH_DELAY_MS");
    // n is 0 when the very first start failed; the test avoids dividing by zero.
    state.counters["overhead_ms"] = n ? total / n : 0;
    state.counters["worst_overhead_ms"] = worst;
    state.counters["goal_ms"] = 55;
}
BENCHMARK(BM_SpawnEngineOverStub)->Arg(0)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Searches upwards from a start between 30000 and 49999 derived from the process id, so that two
// benchmark processes seldom try the same ports. Process 45678 starts at 35678.
std::uint16_t free_port() {
    for (std::uint16_t p = 30000 + static_cast<std::uint16_t>(::getpid() % 20000);; ++p)
        if (backend::check_port_free(p)) return p;
}

// One connection attempt to the loopback address, closed again at once. If no socket could be
// made, connect fails on the descriptor -1 and the answer is false.
bool connects(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The real backend stand-in: from its first accepted connection (probed every
// millisecond by a thread of ours) to start_backend's answer.
void BM_BackendReadySeenAfterListening(benchmark::State& state) {
    point_files_at_scratch();
    const fs::path res = scratch() / "res-ready";
    // The launcher gets this folder as its resources, with the backend linked inside it. The link
    // is made only when absent, because create_symlink throws on a path that exists.
    fs::create_directories(res / "corvane-backend");
    if (!fs::exists(res / "corvane-backend" / "corvane-backend"))
        fs::create_symlink(CORVANE_BACKEND_BIN, res / "corvane-backend" / "corvane-backend");
    shell::ForkSpawner spawner;
    backend::BackendLauncher launcher{&spawner, &clock_(), {}};
    launcher.layout.resources = res;
    double worst = 0, total = 0;
    int n = 0;
    for (auto _ : state) {
        // Picked again for each round, since the backend of the round before may still hold its
        // port.
        const std::uint16_t port = free_port();
        ::setenv("CORVANE_BACKEND_PORT", std::to_string(port).c_str(), 1);
        std::atomic<bool> stop{false};
        // Steady-clock ticks of the first accepted connection; 0 means that none was accepted yet.
        std::atomic<Clock::rep> listening{0};
        // Runs beside start_backend, which holds this thread until it has an answer. It starts
        // first so that it is already trying when the port opens, and it ends after one success or
        // once stop is set.
        std::thread probe([&] {
            while (!stop.load()) {
                if (connects(port)) {
                    listening = Clock::now().time_since_epoch().count();
                    return;
                }
                // Limits how late the opening of the port is noticed to about a millisecond, small
                // beside the goal of 200 ms.
                std::this_thread::sleep_for(1ms);
            }
        });
        auto b = backend::start_backend(launcher, std::nullopt);
        // Taken before the join, so that waiting for the probe thread does not count.
        const auto seen = Clock::now();
        stop = true;
        // The thread uses stop and listening by reference, so it must end before they go out of
        // scope at the end of this round.
        probe.join();
        if (!b || listening.load() == 0) {
            state.SkipWithError(b ? "the probe never connected" : b.error().c_str());
            break;
        }
        // Turns the stored ticks back into a time point of the same clock. A connection at 1000 ms
        // and an answer at 1040 ms give 40.
        const double after = std::chrono::duration<double, std::milli>(
                                 seen - Clock::time_point(Clock::duration(listening.load())))
                                 .count();
        state.SetIterationTime(after / 1000);
        worst = std::max(worst, after);
        total += after;
        ++n;
    }
    ::unsetenv("CORVANE_BACKEND_PORT");
    state.counters["seen_after_listen_ms"] = n ? total / n : 0;
    state.counters["worst_ms"] = worst;
    state.counters["goal_ms"] = 200;
}
BENCHMARK(BM_BackendReadySeenAfterListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Drops each event: the supervisor setup takes an emitter, and the benchmark has no use for what
// it reports.
class NullEmitter final : public shell::Emitter {
public:
    void emit(std::string_view, std::string_view) override {}
};

// Three kills under one supervisor (the fourth within a minute would end it).
void BM_KillToPublishedEngine(benchmark::State& state) {
    point_files_at_scratch();
    ::setenv("FAKE_RECORD_DIR", (scratch() / "records").c_str(), 1);
    ::unsetenv("CORVANE_BACKEND_PORT");
    shell::ForkSpawner spawner;
    NullEmitter emitter;
    // Holds plain pointers to the spawner, the clock and the emitter, so these must live until the
    // runner thread is joined.
    supervisor::SupervisorSetup setup;
    setup.engine = {&spawner, &clock_(), fs::path(SHELL_FAKE_CHILD)};
    setup.emitter = &emitter;

    // One plain start of the same stub, the "+ start" of the goal.
    auto t_start = Clock::now();
    auto plain = supervisor::spawn_engine(setup.engine, false, std::nullopt, 0);
    const double start_ms = ms_since(t_start);
    // Ended before the supervisor starts an engine of its own. A plain start of 80 ms makes the
    // goal 580 ms.
    if (plain) supervisor::kill_engine(*plain);

    auto sup = supervisor::start_supervisor(setup);
    if (!sup) {
        state.SkipWithError(sup.error().c_str());
        return;
    }
    // Supervision takes this thread for itself, with its own copy of the handle, while the
    // benchmark thread kills engines and watches the discovery file.
    std::thread runner([s = *sup] { supervisor::run_supervisor(*s); });
    const fs::path discovery = scratch() / "data" / "Corvane" / "engine.json";
    double worst = 0, total = 0;
    int n = 0;
    for (auto _ : state) {
        pid_t pid;
        {
            // The supervisor's thread replaces the child after a kill, so the process is read
            // under the lock. The lock is released before the kill, or it would stand in the way
            // of that replacement.
            std::lock_guard lock((*sup)->child_lock);
            pid = (*sup)->child.process->pid();
        }
        auto t0 = Clock::now();
        ::kill(pid, SIGKILL);
        bool published = false;
        // Gives up after 10 seconds, so a supervisor that never starts another engine ends in an
        // error instead of a hang.
        while (ms_since(t0) < 10000) {
            auto e = supervisor::read_endpoint(testing_support::read_all(discovery));
            // The file may still hold the killed engine's entry, so only a different process id
            // counts as published. Content that does not parse is simply read again a millisecond
            // later.
            if (e && static_cast<pid_t>(e->pid) != pid) {
                published = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        const double took = ms_since(t0);
        state.SetIterationTime(took / 1000);
        if (!published) {
            state.SkipWithError("no engine was published again");
            break;
        }
        worst = std::max(worst, took);
        total += took;
        ++n;
    }
    // Must come before the join, which waits for run_supervisor to return.
    supervisor::stop_supervision(**sup);
    runner.join();
    state.counters["kill_to_published_ms"] = n ? total / n : 0;
    state.counters["worst_ms"] = worst;
    state.counters["start_ms"] = start_ms;
    state.counters["goal_ms"] = 500 + start_ms;
}
BENCHMARK(BM_KillToPublishedEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A Beast server answering GET /status on keep-alive connections.
struct StatusServer : bench::BeastPeer {
    // Gives every request the same small fixed answer, so the differences measured come from the
    // client side.
    StatusServer()
        : BeastPeer([](const Request&, Response& res) {
              res.result(http::status::ok);
              res.set(http::field::content_type, "application/json");
              res.body() = R"({"state":"idle","device":"Studio","sample_rate":48000})";
          }) {}
};

// The engine client's GET (on its pool of kept-alive connections) beside bare
// Beast on one kept-alive connection, the goal's peer, and beside bare Beast
// opening a connection per exchange.
void BM_EngineClientGetBesideBareBeast(benchmark::State& state) {
    // Declared before the client and the kept connection, so it is destroyed after them.
    StatusServer server;
    const int rounds = smoke() ? 5 : 100;
    engine_client::EngineClient client(supervisor::Endpoint{server.port(), "tok", 1});
    // Calls the given exchange `rounds` times and returns the mean in microseconds for one call.
    auto time_rounds = [&](auto&& one) {
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) one();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    };
    auto bare_fresh = [&] {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()));
        http::request<http::empty_body> req(http::verb::get, "/status", 11);
        req.set(http::field::host, "127.0.0.1");
        req.set("X-Engine-Token", "tok");
        // Asks the server to close after the reply, as this connection serves a single exchange.
        req.keep_alive(false);
        http::write(stream, req);
        beast::flat_buffer b;
        http::response<http::string_body> res;
        http::read(stream, b, res);
        benchmark::DoNotOptimize(res.body().data());
    };
    asio::io_context kio;
    beast::tcp_stream kept(kio);
    // Connected ahead of the timed rounds, so the kept-alive figure holds no connection set-up.
    kept.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()));
    // Lives as long as the connection: a read may take in bytes beyond the current response, and
    // those belong to the next one.
    beast::flat_buffer kbuf;
    auto bare_kept = [&] {
        http::request<http::empty_body> req(http::verb::get, "/status", 11);
        req.set(http::field::host, "127.0.0.1");
        req.set("X-Engine-Token", "tok");
        http::write(kept, req);
        http::response<http::string_body> res;
        http::read(kept, kbuf, res);
        benchmark::DoNotOptimize(res.body().data());
    };
    // Ours and the kept-alive peer take turns in short rounds, so that a change
    // in the machine's load falls on both alike.
    double ours = 0, fresh = 0, alive = 0;
    // Ten turns of 100 rounds make 1000 exchanges for each side per iteration. The sums below add
    // ten means, so dividing by turns gives the mean again.
    const int turns = 10;
    for (auto _ : state) {
        double o = 0, a = 0;
        for (int t = 0; t < turns; ++t) {
            o += time_rounds([&] {
                auto r = client.get("/status");
                if (!r) state.SkipWithError(r.error().c_str());
            });
            a += time_rounds(bare_kept);
        }
        // Overwritten in each iteration, so the counters show the last one.
        ours = o / turns;
        alive = a / turns;
        // Timed once per iteration, outside the alternating turns, since the goal does not rest on
        // it.
        fresh = time_rounds(bare_fresh);
        state.SetIterationTime(ours / 1e6);
    }
    state.counters["client_us"] = ours;
    state.counters["bare_beast_us"] = fresh;
    state.counters["bare_beast_keepalive_us"] = alive;
    // Compared with the goal of 1.2: a client at 60 us beside a peer at 50 us just meets it.
    state.counters["ratio"] = alive > 0 ? ours / alive : 0;
    state.counters["ratio_to_fresh"] = fresh > 0 ? ours / fresh : 0;
    state.counters["goal_ratio"] = 1.2;
}
BENCHMARK(BM_EngineClientGetBesideBareBeast)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

// The page asks the backend for its config, then waits for two nested animation frames. The second
// callback runs one frame after the first, by when a frame has been drawn. Only then does it post
// the trace event, with the HTTP status of the config call in its text.
constexpr std::string_view kPaintPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:#2e8b57}</style></head>
<body><script>
fetch('/api/config').then(r => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch('/api/trace', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({events: [{at_ms: Date.now(), event: 'first paint ' + r.status}]})}))));
</script></body></html>
)";

// exec of corvane to the trace line its page posts after its first paint.
void BM_ExecToFirstPaint(benchmark::State& state) {
    shell::ForkSpawner spawner;
    int display = 0;
    // Takes the first display number, from 240 to 254 upwards by process id, that has neither a
    // socket nor a lock file. Process 4321 starts at 241.
    for (int n = 240 + ::getpid() % 15;; ++n)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            display = n;
            break;
        }
    shell::SpawnRequest x;
    x.program = "/usr/bin/Xvfb";
    x.args = {":" + std::to_string(display), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    x.env = shell::current_environment();
    // Takes the error output of Xvfb and of each shell started below, so it stays open until the
    // loop is over.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    x.stderr_fd = null;
    auto xvfb = spawner.spawn(x);
    auto t_x = Clock::now();
    // The display's socket file is the sign that Xvfb is up; the wait ends after 5 seconds at the
    // latest.
    while (!fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) && ms_since(t_x) < 5000)
        std::this_thread::sleep_for(10ms);
    if (!xvfb || !fs::exists("/tmp/.X11-unix/X" + std::to_string(display))) {
        ::close(null);
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const fs::path res = scratch() / "res-paint";
    fs::create_directories(res / "corvane-backend" / "ui" / "dist");
    if (!fs::exists(res / "corvane-backend" / "corvane-backend"))
        fs::create_symlink(CORVANE_BACKEND_BIN, res / "corvane-backend" / "corvane-backend");
    testing_support::write_text(res / "corvane-backend" / "ui" / "dist" / "index.html", std::string(kPaintPage));
    double worst = 0, total = 0;
    int n = 0;
    for (auto _ : state) {
        // A home for each start, so the trace line of one run cannot be taken for the next one's.
        const fs::path home = scratch() / ("paint-" + std::to_string(n));
        fs::create_directories(home / "data");
        testing_support::write_text(home / "sound.json", R"({"wasapi": []})");
        shell::SpawnRequest r;
        r.program = CORVANE_BIN;
        r.env = shell::current_environment();
        // The other benchmarks set this variable in our own environment to the shared scratch
        // folder, and the child would inherit it. The other paths set there are replaced below.
        r.env.erase("CORVANE_ENGINE_DISCOVERY");
        r.env["DISPLAY"] = ":" + std::to_string(display);
        // Makes GTK open its window on the X display above even when the benchmark is run from a
        // Wayland session.
        r.env["GDK_BACKEND"] = "x11";
        r.env["HOME"] = home.string();
        r.env["LOCALAPPDATA"] = (home / "data").string();
        r.env["XDG_RUNTIME_DIR"] = (home / "data").string();
        r.env["CORVANE_APP_SETTINGS"] = (home / "settings.json").string();
        r.env["CORVANE_ENGINE_ROOT"] = (home / "studio").string();
        r.env["CORVANE_RESOURCE_DIR"] = res.string();
        r.env["CORVANE_BACKEND_PORT"] = std::to_string(free_port());
        r.env["CORVANE_ENGINE_PORT"] = "0";
        r.env["CORVANE_VIRTUAL_SOUND"] = (home / "sound.json").string();
        r.stderr_fd = null;
        const fs::path trace = home / "data" / "Corvane" / "trace.log";
        auto t0 = Clock::now();
        auto shell_child = spawner.spawn(r);
        bool painted = false;
        // If the spawn failed, the loop is skipped and the run ends with the error below.
        // Otherwise it polls every 5 ms for at most 30 seconds.
        while (shell_child && ms_since(t0) < 30000) {
            // The 200 is part of the match, so a page whose config call got an error status does
            // not count as painted.
            if (testing_support::read_all(trace).find(" page first paint 200") != std::string::npos) {
                painted = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        const double took = ms_since(t0);
        state.SetIterationTime(took / 1000);
        if (shell_child) {
            (void)(*shell_child)->kill();
            (void)(*shell_child)->wait();
        }
        if (!painted) {
            state.SkipWithError("the page never reported its first paint");
            break;
        }
        worst = std::max(worst, took);
        total += took;
        ++n;
    }
    ::close(null);
    (void)(*xvfb)->kill();
    (void)(*xvfb)->wait();
    state.counters["exec_to_paint_ms"] = n ? total / n : 0;
    state.counters["worst_ms"] = worst;
    state.counters["goal_ms"] = 3000;
}

}  // namespace

// Written out instead of BENCHMARK_MAIN, because the environment must be cleaned first and one
// benchmark is registered only where Xvfb is installed.
int main(int argc, char** argv) {
    // Children are killed and connections closed during the runs; a write to a closed socket must
    // return an error, not end the whole benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("FAKE_ENGINE_MODE");
    ::unsetenv("FAKE_BACKEND_MODE");
    // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered
    // by then.
    if (fs::exists("/usr/bin/Xvfb"))
        benchmark::RegisterBenchmark("BM_ExecToFirstPaint", BM_ExecToFirstPaint)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(smoke() ? 1 : 3);
    else
        std::puts("BM_ExecToFirstPaint skipped: no Xvfb to open a display");
    // Removes the flags it knows from argv, so whatever is left for the next line is a mistyped or
    // unknown argument.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

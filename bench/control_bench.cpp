// The control server against a bare Beast server answering the same bytes,
// in one run, in alternating rounds: keep-alive GET /status round trips with
// the token (goal <= 1.5x the peer; medians and 99th percentiles printed
// beside), requests per second of GET /status on 16 connections (goal >= 1x
// the peer), p99 over
// 64 connections, 100 MB relayed from a backend (goal >= 200 MB/s and
// >= 0.5x a direct read), a stream change delivered (goal <= 140 ms plus one
// view) and the idle stream's bytes per minute (goal 0), idle shutdown (goal
// <= 250 ms) and a 100 MB file served (goal: RSS growth < 16 MB).

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "application/service/engine_service.hpp"
#include "beast_peer.hpp"
#include "bench_support.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/control/control_server.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "entrypoints/control/transport_view.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool smoke() { return bench_support::env_flag("CORVANE_CONTROL_BENCH_SMOKE"); }

constexpr std::string_view kBody = R"({"error":"unknown endpoint","code":"not_found"})";

// The peer: bare Beast giving the same answer.
struct BareBeast : bench::BeastPeer {
    BareBeast()
        : BeastPeer([](const Request&, Response& res) {
              res.result(http::status::not_found);
              res.version(11);
              // HTTP dates have a fixed length, so this constant keeps the reply at its real size
              // without a clock reading per request.
              res.set(http::field::date, "Sat, 19 Dec 2026 10:00:00 GMT");
              res.set(http::field::server, "corvane-engine");
              res.set(http::field::content_type, "application/json");
              res.body() = std::string(kBody);
          }) {}
};

// A backend that answers every connection with `size` bytes and a length.
class BulkBackend {
public:
    // Port 0 lets the system pick a free port, which is read back before the thread starts and so
    // is ready for callers of port(). Connections are served one after the other on that single
    // thread.
    explicit BulkBackend(std::size_t size) : size_(size), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            std::string block(1 << 16, 'x');
            for (;;) {
                beast::error_code ec;
                tcp::socket s(io_);
                acceptor_.accept(s, ec);
                // Accept fails once the destructor has shut the listening socket down; this return
                // is how the thread ends.
                if (ec) return;
                char in[8192];
                std::string got;
                while (got.find("\r\n\r\n") == std::string::npos) {
                    std::size_t n = s.read_some(asio::buffer(in), ec);
                    if (ec) break;
                    got.append(in, n);
                }
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(size_) + "\r\n\r\n";
                asio::write(s, asio::buffer(head), ec);
                // Sent in pieces of at most 65536 bytes, 1600 of them for 104857600, so the full
                // reply is never held in memory. A failed write ends the loop, as when the client
                // has gone.
                for (std::size_t left = size_; left > 0 && !ec;) {
                    std::size_t n = std::min(left, block.size());
                    asio::write(s, asio::buffer(block.data(), n), ec);
                    left -= n;
                }
                // The end of sending lets a client that reads until the close finish. Reading on
                // until the client closes then keeps this socket from being closed with unread
                // input, which could reset the connection and lose bytes still on their way.
                s.shutdown(tcp::socket::shutdown_send, ec);
                while (!ec) s.read_some(asio::buffer(in), ec);
            }
        });
    }
    // The order matters: wake the accept, wait for the thread, then close the acceptor, which the
    // thread no longer uses by then. A thread still serving a client goes on until that client
    // closes, so clients have to be gone before this runs or the join waits for them.
    ~BulkBackend() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
        thread_.join();
        beast::error_code ec;
        acceptor_.close(ec);
    }
    std::uint16_t port() const { return port_; }

private:
    std::size_t size_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One control server with its service, on a port the system picks. The constructor sets the
// environment before it creates the service, then starts the server, and last derives the browser
// key from the server's token. A step that fails aborts, because there would be nothing to
// measure.
struct Engine {
    explicit Engine(std::optional<std::string> backend = std::nullopt) {
        ::setenv("LOCALAPPDATA", bench_support::scratch_dir("control-bench").c_str(), 1);
        ::setenv("CORVANE_NO_JOURNAL", "1", 1);
        ui = bench_support::scratch_dir("control-bench") / "ui";
        fs::create_directories(ui);
        auto made = service::create_engine_service(service::engine_null_choice());
        if (!made) std::abort();
        service = *made;
        control::ServerConfig config;
        config.port = 0;
        config.discovery = bench_support::scratch_dir("control-bench") / "engine.json";
        config.ui_folder = ui;
        config.service = service;
        config.studio_root = bench_support::scratch_dir("control-bench") / "root";
        config.backend = std::move(backend);
        // The engine's own routes, so that GET /status is answered as it is there.
        auto dispatcher = std::make_shared<routes::RouteDispatcher>(routes::Services{service}, config.studio_root);
        auto started = control::start_control_server(config, std::move(dispatcher));
        if (!started) std::abort();
        server = std::move(*started);
        key = auth::browser_key(server->token());
    }
    // There is no Connection header: HTTP/1.1 keeps the connection open by default, which callers
    // that send this many times on one client rely on.
    std::string token_request(std::string_view target = "/nowhere") const {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " + server->token() +
               "\r\n\r\n";
    }
    std::string browser(std::string_view target) const {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvane-Key: " + key +
               "\r\n\r\n";
    }
    fs::path ui;
    std::shared_ptr<service::EngineService> service;
    std::unique_ptr<control::ControlServer> server;
    std::string key;
};

// The mean round trip; each one's time is added to `times`.
double round_trips(std::uint16_t port, const std::string& request, int count, std::vector<double>& times,
                   int status = 404) {
    // The client is made before the first clock reading, so the mean leaves out its set-up. The
    // requests follow one another on it, the next one sent after the last reply.
    net_testing::Client c(port);
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto t1 = Clock::now();
        c.send(request);
        auto r = c.reply();
        if (!r || r->status != status || (status == 404 && r->body != kBody)) std::abort();
        times.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / count;
}

// Takes a copy because it sorts, which leaves the caller's order alone. The index is q * (n - 1)
// rounded down: the median of 5 values is at index 2, the 0.99 quantile of 5000 values at index
// 4949. An empty list gives 0.
double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// Rounds of ours and the peer's alternate, so that a change in the machine's
// load during the run weighs on both alike.
constexpr int kRounds = 5;

// Bare Beast answering every request with the given status body.
struct StatusPeer : bench::BeastPeer {
    explicit StatusPeer(std::string body)
        : BeastPeer([body = std::move(body)](const Request&, Response& res) {
              res.result(http::status::ok);
              res.set(http::field::date, "Sat, 19 Dec 2026 10:00:00 GMT");
              res.set(http::field::server, "corvane-engine");
              res.set(http::field::content_type, "application/json");
              res.body() = body;
          }) {}
};

// GET /status with the engine token on one kept-alive connection, beside
// bare Beast answering it with the bytes of our status body.
void BM_TokenRoundTrip(benchmark::State& st) {
    Engine engine;
    const std::string request = engine.token_request("/status");
    // The peer has to repeat a real status body, so one is fetched first. Without a 200 there is
    // nothing to compare with, and the header is printed before the abort.
    const auto first = net_testing::exchange(engine.server->port(), request);
    if (!first || first->status != 200) {
        std::fprintf(stderr, "GET /status: %s\n", first ? first->head.c_str() : "no reply");
        std::abort();
    }
    StatusPeer peer(first->body);
    const int rounds = smoke() ? 1 : kRounds;
    const int n = smoke() ? 50 : 1000;
    const std::string peer_request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    double ours = 0, theirs = 0, lowest = 1e9, highest = 0;
    std::vector<double> our_times, their_times;
    for (auto _ : st) {
        for (int r = 0; r < rounds; ++r) {
            double a = 0, b = 0;
            // Even rounds begin with the engine and odd ones with the peer, so that neither side
            // gains from a fixed place in the order. Of 5 rounds the engine starts 3.
            if (r % 2 == 0) {
                a = round_trips(engine.server->port(), request, n, our_times, 200);
                b = round_trips(peer.port(), peer_request, n, their_times, 200);
            } else {
                b = round_trips(peer.port(), peer_request, n, their_times, 200);
                a = round_trips(engine.server->port(), request, n, our_times, 200);
            }
            // Dividing here makes the sum a mean of the round means. That holds for the single
            // iteration registered below; a second one would add its share on top.
            ours += a / rounds;
            theirs += b / rounds;
            lowest = std::min(lowest, a / b);
            highest = std::max(highest, a / b);
        }
    }
    st.counters["ours_us"] = ours * 1e6;
    st.counters["peer_us"] = theirs * 1e6;
    st.counters["ratio"] = ours / theirs;
    st.counters["round_ratio_min"] = lowest;
    st.counters["round_ratio_max"] = highest;
    st.counters["goal_ratio"] = 1.5;
    // Medians and tails beside the means: on a shared machine the means
    // move mostly with the few round trips that wait for a processor.
    st.counters["ours_p50_us"] = quantile(our_times, 0.5) * 1e6;
    st.counters["peer_p50_us"] = quantile(their_times, 0.5) * 1e6;
    st.counters["ours_p99_us"] = quantile(our_times, 0.99) * 1e6;
    st.counters["peer_p99_us"] = quantile(their_times, 0.99) * 1e6;
}
BENCHMARK(BM_TokenRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

double p99(std::uint16_t port, const std::string& request, int per_client) {
    // Each thread writes to its own inner vector, and the outer one has its full size before the
    // threads start, so no lock is needed. The threads take k by value because the loop goes on
    // changing it. The times are read after the joins.
    std::vector<std::vector<double>> times(64);
    std::vector<std::thread> clients;
    for (int k = 0; k < 64; ++k)
        clients.emplace_back([&, k] {
            net_testing::Client c(port);
            for (int i = 0; i < per_client; ++i) {
                auto t0 = Clock::now();
                c.send(request);
                if (!c.reply()) std::abort();
                times[k].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            }
        });
    for (auto& t : clients) t.join();
    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    // With 200 requests per client there are 12800 times and the index is 12672; a smoke run has
    // 320 and takes index 316. per_client must be at least 1, since an empty list has no element
    // to return.
    return all[all.size() * 99 / 100];
}

void BM_P99With64Connections(benchmark::State& st) {
    Engine engine;
    BareBeast peer;
    const int n = smoke() ? 5 : 200;
    double ours = 0, theirs = 0;
    for (auto _ : st) {
        ours = p99(engine.server->port(), engine.token_request(), n);
        theirs = p99(peer.port(), "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", n);
    }
    st.counters["ours_p99_us"] = ours * 1e6;
    st.counters["peer_p99_us"] = theirs * 1e6;
    st.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_P99With64Connections)->Iterations(1)->Unit(benchmark::kMillisecond);

// The process's processor time (all threads, user and system), in seconds.
double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Requests per second of `clients` kept-alive connections each sending
// `per_client` requests one after the other; `cpu_us` gets the processor
// time per request of the whole process (clients and server).
double requests_per_second(std::uint16_t port, const std::string& request, int clients, int per_client,
                           double* cpu_us = nullptr) {
    std::vector<std::thread> threads;
    // Both clocks start before the threads do, so unlike in round_trips the set-up of the clients
    // is part of the result.
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    for (int k = 0; k < clients; ++k)
        threads.emplace_back([&] {
            net_testing::Client c(port);
            for (int i = 0; i < per_client; ++i) {
                c.send(request);
                auto r = c.reply();
                if (!r || r->status != 200) std::abort();
            }
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (cpu_us) *cpu_us = (process_cpu_seconds() - cpu0) * 1e6 / (clients * per_client);
    return clients * per_client / seconds;
}

// GET /status with the token on 16 connections at once, beside bare Beast
// answering with our status body, in alternating rounds.
void BM_Status16Connections(benchmark::State& st) {
    Engine engine;
    const std::string request = engine.token_request("/status");
    const auto first = net_testing::exchange(engine.server->port(), request);
    if (!first || first->status != 200) {
        std::fprintf(stderr, "GET /status: %s\n", first ? first->head.c_str() : "no reply");
        std::abort();
    }
    StatusPeer peer(first->body);
    const std::string peer_request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int rounds = smoke() ? 1 : kRounds;
    const int n = smoke() ? 20 : 2000;
    std::vector<double> ours, theirs, ratios, our_cpu, their_cpu;
    for (auto _ : st) {
        for (int r = 0; r < rounds; ++r) {
            double a = 0, b = 0, ca = 0, cb = 0;
            if (r % 2 == 0) {
                a = requests_per_second(engine.server->port(), request, 16, n, &ca);
                b = requests_per_second(peer.port(), peer_request, 16, n, &cb);
            } else {
                b = requests_per_second(peer.port(), peer_request, 16, n, &cb);
                a = requests_per_second(engine.server->port(), request, 16, n, &ca);
            }
            ours.push_back(a);
            theirs.push_back(b);
            // Each ratio pairs two runs made back to back, so a change of load between rounds
            // disturbs the median of these ratios less than it would a ratio of two medians.
            ratios.push_back(a / b);
            our_cpu.push_back(ca);
            their_cpu.push_back(cb);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    st.counters["ours_req_s"] = quantile(ours, 0.5);
    st.counters["peer_req_s"] = quantile(theirs, 0.5);
    st.counters["ratio"] = quantile(ratios, 0.5);  // above 1: we answer more
    st.counters["ratio_min"] = ratios.front();
    st.counters["ratio_max"] = ratios.back();
    st.counters["goal_ratio"] = 1.0;
    // Processor time per request of the whole process (the 16 clients
    // included, the same on both sides), and the threads each side answers
    // on: on a crowded machine each thread gets about the same share, so
    // the rate follows the thread count more than the cost.
    st.counters["ours_cpu_us_per_req"] = quantile(our_cpu, 0.5);
    st.counters["peer_cpu_us_per_req"] = quantile(their_cpu, 0.5);
    st.counters["ours_threads"] = 1 + control::kWorkerCount;
    st.counters["peer_threads"] = 16;
}
BENCHMARK(BM_Status16Connections)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads until the peer closes; the bytes read.
std::size_t drain(int fd) {
    std::vector<char> buf(1 << 16);
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // 0 is the peer's orderly close and a negative value an error. Both end the reading, and
        // the callers notice a short transfer by comparing the total with the size.
        if (n <= 0) return total;
        total += static_cast<std::size_t>(n);
    }
}

void BM_Relay100MB(benchmark::State& st) {
    const std::size_t size = smoke() ? (4u << 20) : (100u << 20);
    // Made before the engine, which needs its port, and destroyed after it. The backend's
    // destructor waits for its thread, and the thread for its current client to close, so the
    // engine has to go first.
    BulkBackend backend(size);
    Engine engine("127.0.0.1:" + std::to_string(backend.port()));
    auto through_relay = [&] {
        net_testing::Client c(engine.server->port());
        auto t0 = Clock::now();
        c.send(engine.browser("/api/bulk"));
        std::size_t got = drain(c.fd());
        if (got < size) std::abort();
        return bench_support::seconds_since(t0);
    };
    auto read_directly = [&] {
        net_testing::Client c(backend.port());
        auto t0 = Clock::now();
        c.send("GET /api/bulk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::size_t got = drain(c.fd());
        if (got < size) std::abort();
        return bench_support::seconds_since(t0);
    };
    const int rounds = smoke() ? 1 : 3;
    double relayed = 0, direct = 0, lowest = 1e9, highest = 0;
    for (auto _ : st) {
        for (int r = 0; r < rounds; ++r) {
            double a = 0, b = 0;
            if (r % 2 == 0) {
                a = through_relay();
                b = read_directly();
            } else {
                b = read_directly();
                a = through_relay();
            }
            relayed += a;
            direct += b;
            // Both runs move the same body, so direct time over relayed time is the relay's share
            // of the direct speed: 0.4 s against 0.5 s gives 0.8.
            lowest = std::min(lowest, b / a);
            highest = std::max(highest, b / a);
        }
    }
    // Megabytes here are 10^6 bytes: three rounds of 104857600 bytes are 314.6 MB, and 1.5 s for
    // them would give 209.7 MB/s.
    const double mb = static_cast<double>(size) * rounds / 1e6;
    st.counters["relay_MB_per_s"] = mb / relayed;
    st.counters["direct_MB_per_s"] = mb / direct;
    st.counters["share_of_direct"] = direct / relayed;
    st.counters["round_share_min"] = lowest;
    st.counters["round_share_max"] = highest;
    st.counters["goal_MB_per_s"] = 200;
    st.counters["goal_share"] = 0.5;
}
BENCHMARK(BM_Relay100MB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StreamChangeAndIdleBytes(benchmark::State& st) {
    Engine engine;
    double delivered_ms = 0, view_ms = 0, idle_per_minute = 0;
    for (auto _ : st) {
        net_testing::Client c(engine.server->port());
        c.send(engine.browser("/api/events"));
        // An event ends with an empty line and a chunk of a chunked body with CRLF, so this
        // pattern marks the first whole event. Without this wait its bytes could be counted as
        // idle traffic.
        if (!c.wait_for("\n\n\r\n")) std::abort();
        // Idle: nothing changes, so nothing may arrive.
        const auto idle = smoke() ? std::chrono::milliseconds(300) : std::chrono::milliseconds(3000);
        const std::size_t before = c.pending().size();
        c.wait_for("never sent", idle);
        // Scaled from the watched time to a minute: for 3000 ms the factor is 20, so one stray
        // event of 50 bytes would show as 1000.
        idle_per_minute = static_cast<double>(c.pending().size() - before) * (60000.0 / idle.count());
        auto t0 = Clock::now();
        routes::transport_state_view(*engine.service);
        view_ms = bench_support::seconds_since(t0) * 1e3;
        t0 = Clock::now();
        // The clock starts before the lock is taken, so waiting for the lock counts as delivery
        // time. The temporary handle is gone at the end of this statement, before the wait for the
        // event begins.
        service::lock_service(*engine.service)->pass_view.song = "changed";
        if (!c.wait_for("\"song\":\"changed\"")) std::abort();
        delivered_ms = bench_support::seconds_since(t0) * 1e3;
    }
    st.counters["delivered_ms"] = delivered_ms;
    st.counters["goal_ms"] = 140 + view_ms;
    st.counters["idle_bytes_per_min"] = idle_per_minute;
}
BENCHMARK(BM_StreamChangeAndIdleBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleShutdown(benchmark::State& st) {
    double ms = 0;
    for (auto _ : st) {
        auto engine = std::make_unique<Engine>();
        std::vector<std::unique_ptr<net_testing::Client>> streams;
        for (int i = 0; i < 8; ++i) {
            streams.push_back(std::make_unique<net_testing::Client>(engine->server->port()));
            // Odd and even i split the eight streams evenly between the two event paths. Waiting
            // for the first event of each makes sure that the stream is open before the shutdown
            // is timed.
            streams.back()->send(engine->browser(i % 2 ? "/api/events" : "/api/session/s/events"));
            if (!streams.back()->wait_for("\n\n\r\n")) std::abort();
        }
        // Gives the streams time to fall idle after their first event.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto t0 = Clock::now();
        // Just the server is destroyed under the clock, with the eight clients still connected;
        // the rest of the engine goes after the reading.
        engine->server.reset();
        ms = bench_support::seconds_since(t0) * 1e3;
    }
    st.counters["shutdown_ms"] = ms;
    st.counters["goal_ms"] = 250;
}
BENCHMARK(BM_IdleShutdown)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first two fields of statm are the total and the resident size in pages, and the second is
// the one wanted: 5000 pages of 4096 bytes are 20480000 bytes. A file that cannot be read leaves
// 0.
std::int64_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_File100MB(benchmark::State& st) {
    Engine engine;
    const std::size_t size = smoke() ? (8u << 20) : (100u << 20);
    {
        // The inner block closes the file, which writes out its last bytes before the server is
        // asked for it. The size is a whole number of 1 MiB blocks, so the loop writes exactly
        // that much.
        std::ofstream f(engine.ui / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'f');
        for (std::size_t i = 0; i < size; i += block.size()) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::int64_t peak = 0, before = 0;
    double seconds = 0;
    for (auto _ : st) {
        net_testing::Client c(engine.server->port());
        before = rss_bytes();
        peak = before;
        auto t0 = Clock::now();
        // The close asked for here is what ends the reading loop below, which does not look at a
        // length.
        c.send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::vector<char> buf(1 << 16);
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
            // The mask gives total modulo 8 MiB. One read adds at most 65536 bytes, so a read that
            // crosses a multiple of 8 MiB leaves a remainder under 65536 and is caught, at 12
            // crossings in 100 MiB. Sampling after each read would add far more /proc reads to the
            // transfer time.
            if ((total & ((8u << 20) - 1)) < buf.size()) peak = std::max(peak, rss_bytes());
        }
        seconds = bench_support::seconds_since(t0);
        // Covers the stretch after the last crossing, from 96 to 100 MiB in a full run.
        peak = std::max(peak, rss_bytes());
        if (total < size) std::abort();
    }
    st.counters["rss_growth_MB"] = static_cast<double>(peak - before) / 1e6;
    st.counters["goal_MB"] = 16;
    st.counters["MB_per_s"] = static_cast<double>(size) / 1e6 / seconds;
}
BENCHMARK(BM_File100MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

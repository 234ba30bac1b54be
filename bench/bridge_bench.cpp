// The pages' bridge without its webview hop: transport_state through the
// dispatcher beside a direct GET of the route; the live relay's events per
// feed per second with meters, 4 spectra and 4 chains, and its requests with
// nothing watched; the per-event cost of the frame queue and the delivery
// script on the loop's side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "bench_support.hpp"
#include "bridge_script.hpp"
#include "commands.hpp"
#include "engine_client.hpp"
#include "live_relay.hpp"
#include "permissions.hpp"
#include "tests/fake_engine.hpp"

namespace {

using namespace std::chrono_literals;

bool smoke() { return bench_support::env_flag("CORVANE_BRIDGE_BENCH_SMOKE"); }

// Built once on first use and never deleted, so the server outlives the benchmarks that share it
// and no shutdown runs during static destruction. Both transport benchmarks go through this
// instance, which puts them beside each other on the same canned answer.
bridge_test::FakeEngine& engine() {
    static auto* e = [] {
        auto* f = new bridge_test::FakeEngine();
        f->set("GET /transport/state", {200, R"({"mode":"stopped","busy":false,"position_s":12.5,"punch":null})"});
        f->set("GET /mix/meters", {200, R"({"master":[-12.5,-13.0],"tracks":[[-20,-21],[-30,-31]]})"});
        return f;
    }();
    return *e;
}

// Takes the vector by value, so the sort leaves the caller's samples in their order. The index is
// p times the size, cut to a whole number: 10 samples at 0.5 give index 5, the sixth smallest. At
// p = 1 the index would be 10, and the min holds it at 9. There must be at least one sample.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_TransportStateDirectGet(benchmark::State& state) {
    auto& e = engine();
    std::vector<double> us;
    for (auto _ : state) {
        // Each exchange is timed on its own as well, because the framework reports a mean and a
        // few slow requests would shift that but hardly the median.
        auto t0 = bench_support::Clock::now();
        auto r = engine_client::exchange(e.port(), "GET", "/transport/state", "tok", std::nullopt, 3000ms);
        us.push_back(bench_support::seconds_since(t0) * 1e6);
        benchmark::DoNotOptimize(r);
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    e.clear();
}
BENCHMARK(BM_TransportStateDirectGet)->UseRealTime();

// Message text in, answer text out, as the webview handler does it.
void BM_TransportStateThroughDispatcher(benchmark::State& state) {
    auto& e = engine();
    // Declared before the dispatcher, whose context function holds it by reference, so it is
    // destroyed after it.
    auto live = e.live_state();
    commands::Dispatcher d(commands::build_command_table(), [&] {
        commands::CommandContext c;
        c.live = live;
        c.engine_origin = permissions::engine_origin(47615);
        return c;
    });
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = bench_support::Clock::now();
        auto m = bridge::read_message(R"({"kind":"command","cmd":"transport_state","args":{}})");
        // A promise can be fulfilled only once, so each message needs a new one.
        std::promise<std::string> done;
        d.dispatch({m->name, m->args_json, "main", "http://127.0.0.1:47615/"},
                   [&](commands::Outcome o) { done.set_value(bridge::answer_text(o)); });
        // Blocks until the callback has set the answer text, so the sample spans the whole way
        // from message to answer, whichever thread produces it.
        auto answer = done.get_future().get();
        us.push_back(bench_support::seconds_since(t0) * 1e6);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    e.clear();
}
// Wall time, because this thread's CPU time would leave out the wait for the answer.
BENCHMARK(BM_TransportStateThroughDispatcher)->UseRealTime();

struct CountingSink final : live::FrameSink {
    live::FrameQueue queue;
    std::mutex lock;
    std::map<std::string, std::size_t> delivered;
    void frame(std::string key, std::string_view event, std::string payload) override {
        queue.offer(std::move(key), event, std::move(payload));
    }
};

// The relay loop for a while with meters, 4 spectra and 4 chains watched; a
// consumer drains the queue as the GTK loop would.
void BM_RelayEventsPerFeedPerSecond(benchmark::State& state) {
    bridge_test::FakeEngine e;
    // The insert ids eq-1 to eq-4 must match those passed to watch_spectrum below.
    for (int t = 1; t <= 4; ++t) {
        e.set("GET /track/" + std::to_string(t) + "/insert/eq-" + std::to_string(t) + "/live",
              {200, R"({"bins":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8]})"});
        e.set("GET /track/" + std::to_string(t) + "/inserts", {200, R"([{"id":"eq","kind":"eq","live":{}}])"});
    }
    e.set("GET /mix/meters", {200, R"({"master":[-12.5,-13.0]})"});
    const auto run_for = smoke() ? 500ms : 5000ms;
    for (auto _ : state) {
        auto s = e.live_state();
        live::watch_meters(*s, true);
        for (std::uint32_t t = 1; t <= 4; ++t) {
            (void)live::watch_spectrum(*s, t, "eq-" + std::to_string(t), true);
            live::watch_inserts(*s, t, true);
        }
        CountingSink sink;
        std::atomic<bool> stop{false};
        // Plain counters are enough: the consumer alone writes them while it runs, and this thread
        // touches them only after the join.
        std::size_t scripts = 0, frames = 0;
        std::thread consumer([&] {
            while (!stop) {
                auto f = sink.queue.take();
                // Empty takes are not counted, so the 1 ms polling doesn't inflate the delivery
                // rate.
                if (!f.empty()) {
                    ++scripts;
                    frames += f.size();
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        auto t0 = bench_support::Clock::now();
        std::thread loop([&] { live::run_live_loop(*s, sink, shell::system_clock()); });
        std::this_thread::sleep_for(run_for);
        // The relay stops before the consumer, so no frame can be offered after the last take.
        // Both joins must come before the sink and the state go out of scope, since the threads
        // use them by reference.
        s->running = false;
        loop.join();
        double secs = bench_support::seconds_since(t0);
        stop = true;
        consumer.join();
        // Picks up what arrived after the consumer's last take; these frames count as events but
        // not as a delivery.
        frames += sink.queue.take().size();
        // Nine feeds: one of meters, 4 spectra and 4 chains. For example, 900 frames in 5 s give
        // 900 / 9 / 5 = 20 per feed per second.
        state.counters["events_per_feed_per_s"] = static_cast<double>(frames) / 9.0 / secs;
        state.counters["replaced"] = static_cast<double>(sink.queue.replaced());
        state.counters["deliveries_per_s"] = static_cast<double>(scripts) / secs;
    }
}
// One iteration, as the body sets its own duration and assigns the counters rather than summing
// them.
BENCHMARK(BM_RelayEventsPerFeedPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelayRequestsWithNothingWatched(benchmark::State& state) {
    // An engine of its own, so requests made by the other benchmarks don't enter the count.
    bridge_test::FakeEngine e;
    const auto run_for = smoke() ? 300ms : 10000ms;
    for (auto _ : state) {
        auto s = e.live_state();
        CountingSink sink;
        std::thread loop([&] { live::run_live_loop(*s, sink, shell::system_clock()); });
        std::this_thread::sleep_for(run_for);
        s->running = false;
        loop.join();
        state.counters["requests"] = static_cast<double>(e.count());
        state.counters["seconds"] = std::chrono::duration<double>(run_for).count();
    }
}
BENCHMARK(BM_RelayRequestsWithNothingWatched)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One frame offered, taken and turned into its delivery script: the loop
// thread's share of an event before the webview evaluates it.
void BM_EmissionPerEvent(benchmark::State& state) {
    live::FrameQueue q;
    const std::string payload = R"({"master":[-12.5,-13.0],"tracks":[[-20,-21],[-30,-31],[-40,-41],[-50,-51]]})";
    for (auto _ : state) {
        q.offer("live://meters", "live://meters", payload);
        auto frames = q.take();
        auto script = live::delivery_script(frames);
        benchmark::DoNotOptimize(script);
    }
}
// CPU time suits this one: everything happens on the calling thread, with no request to wait for.
BENCHMARK(BM_EmissionPerEvent);

}  // namespace

BENCHMARK_MAIN();

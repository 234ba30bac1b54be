/*
 * Checks when a load takes over a spare hosted instrument instead of loading the plug-in module
 * again. Spares are looked up by track id in an InstrumentCache, and each reuse test compares
 * runtime::prepare_counters before and after the step it examines, so only differences matter. The
 * first test goes through a whole service and its background work; the others drive the cache,
 * loader and preparation functions directly.
 */
#include <gtest/gtest.h>

#include "application/service/project/instrument_loader.hpp"
#include "application/service/project/project_assembly.hpp"
#include "application/service/project/project_load.hpp"
#include "project_test_support.hpp"

namespace instrument_cache {
namespace {

using namespace project_tests;

const std::string kSynth = (fs::path(CORVANE_TEST_PLUGINS) / "TestSynth.vst3").string();

// A handwritten scan result with the test synth as its one entry, marked ok, so the tests do not
// have to run a plug-in scan first.
std::shared_ptr<vst3::ScanGate> synth_gate() {
    vst3::ScanCache scan;
    scan.entries.push_back({kSynth, 0, "", "", "", "ok", ""});
    auto gate = std::make_shared<vst3::ScanGate>();
    gate->replace(scan);
    return gate;
}

control::TrackRequest instrument_track(std::uint32_t id, std::string kind, std::string path = {}) {
    auto t = track(id, "i" + std::to_string(id));
    t.instrument = control::InstrumentRequest{std::move(kind), std::move(path), {}, {}};
    return t;
}

TEST(InstrumentCache, AReloadReusesTheSparesAndTheDropperKeepsTheRetiredOnes) {
    auto service = null_service();
    ASSERT_TRUE(service);
    // The service's own gate must list the synth before the first load asks for it.
    service->scan_gate()->replace([] {
        vst3::ScanCache scan;
        scan.entries.push_back({kSynth, 0, "", "", "", "ok", ""});
        return scan;
    }());
    auto& cache = *service->instrument_cache();
    const auto project = project_of({instrument_track(1, ""), instrument_track(2, "vst3", kSynth),
                                     instrument_track(3, "vst3", kSynth)});
    // A failed ASSERT in here leaves only the lambda, not the test, so the checks after each call
    // still run.
    auto load = [&] {
        auto id = project_load::request_project_load(service, project);
        ASSERT_TRUE(id);
        ASSERT_TRUE(project_load::wait_until_settled(*service, *id));
        ASSERT_FALSE(service::lock_service(*service)->load_error);
    };
    load();
    // The loader hosts spares for the VST3 tracks 2 and 3, two seconds later.
    ASSERT_TRUE(eventually([&] { return has_spare(cache, 2) && has_spare(cache, 3); }, std::chrono::seconds(30)));
    // Track 1 names no instrument kind, so there is nothing to host for it.
    EXPECT_FALSE(has_spare(cache, 1));
    // Taken once both spares exist; earlier, the loader's own module loads could fall inside the
    // measured span.
    auto before = runtime::prepare_counters();
    load();
    auto after = runtime::prepare_counters();
    EXPECT_EQ(after.modules_loaded, before.modules_loaded);
    // One reuse each for tracks 2 and 3.
    EXPECT_EQ(after.spares_reused - before.spares_reused, 2u);
    EXPECT_EQ(service::lock_service(*service)->instrument_status.at(2).kind, "vst3");
    // The replaced project's instruments come back through the dropper.
    ASSERT_TRUE(eventually([&] { return has_spare(cache, 2) && has_spare(cache, 3); }));
    // A fresh starting point: the third load has to show that instruments already used by a
    // project can serve again.
    before = runtime::prepare_counters();
    load();
    after = runtime::prepare_counters();
    EXPECT_EQ(after.modules_loaded, before.modules_loaded);
    EXPECT_EQ(after.spares_reused - before.spares_reused, 2u);
}

// Each case hosts a spare at 48000, optionally spoils it, then asks for an instrument for the same
// track. A mismatch must cost one module load but still deliver an instrument.
TEST(InstrumentCache, SparesAreReusedOnlyWhenTheirSettingsMatch) {
    testing_support::TempDir dir;
    const fs::path preset = dir.path() / "p.vstpreset";
    // Not a valid preset, yet the cases naming it still expect a hosted instrument; what they vary
    // is the preset's path and modification time.
    testing_support::write_text(preset, "not a preset");
    const auto gate = synth_gate();
    auto cache = std::make_shared<InstrumentCache>();
    control::InstrumentRequest plain{"vst3", kSynth, {}, {}};
    control::InstrumentRequest with_preset{"vst3", kSynth, {}, preset.string()};
    struct Case {
        std::string what;
        control::InstrumentRequest spare;
        control::InstrumentRequest wanted;
        // The rate of the wanted instrument only; the spare is hosted at 48000 in each case.
        std::uint32_t rate;
        // Runs between hosting the spare and asking for the instrument; empty when the case
        // changes nothing.
        std::function<void(InstrumentCache&)> spoil;
        bool reused;
    };
    const std::vector<Case> cases{
        {"same settings", plain, plain, 48000, {}, true},
        {"another rate", plain, plain, 44100, {}, false},
        {"a preset now named", plain, with_preset, 48000, {}, false},
        {"bypassed", plain, plain, 48000, [](InstrumentCache& c) { c.spares.at(1).failed = true; }, false},
        {"preset touched", with_preset, with_preset, 48000,
         [&](InstrumentCache&) {
             // Five seconds is a clear step even where file times are coarse.
             fs::last_write_time(preset, fs::last_write_time(preset) + std::chrono::seconds(5));
         },
         false},
    };
    for (const Case& c : cases) {
        // With no delay, the spare is in place when the call returns, as the next line requires.
        // The previous case took its spare, so this one starts without any.
        run_loader(cache, 48000, {{1, c.spare}}, gate, std::chrono::milliseconds(0));
        ASSERT_TRUE(has_spare(*cache, 1)) << c.what;
        if (c.spoil) c.spoil(*cache);
        const auto before = runtime::prepare_counters();
        auto slot = load_instruments(*cache, 1, c.wanted, c.rate, 8192, gate);
        const auto after = runtime::prepare_counters();
        EXPECT_TRUE(std::holds_alternative<instrument::Vst3Instrument>(slot)) << c.what;
        // Exactly one of the two counters moves: a reuse gives 1 and 0, a rejected spare gives 0
        // and 1.
        EXPECT_EQ(after.spares_reused - before.spares_reused, c.reused ? 1u : 0u) << c.what;
        EXPECT_EQ(after.modules_loaded - before.modules_loaded, c.reused ? 0u : 1u) << c.what;
        EXPECT_FALSE(has_spare(*cache, 1)) << c.what;  // taken whatever followed
    }
}

// The spare belongs to track 2 while the project asks for the same plug-in on track 7, so the
// track id alone prevents the reuse.
TEST(InstrumentCache, AMovedTrackLoadsItsModuleAgain) {
    const auto gate = synth_gate();
    auto cache = std::make_shared<InstrumentCache>();
    control::InstrumentRequest plain{"vst3", kSynth, {}, {}};
    run_loader(cache, 48000, {{2, plain}}, gate, std::chrono::milliseconds(0));
    wav::DecodedWavCache wav;
    const auto before = runtime::prepare_counters();
    auto r = runtime::prepare_project(project_of({instrument_track(7, "vst3", kSynth)}), {&wav, cache.get(), gate});
    ASSERT_TRUE(r);
    EXPECT_EQ(runtime::prepare_counters().modules_loaded - before.modules_loaded, 1u);
    EXPECT_TRUE(has_spare(*cache, 2));  // left for a later project
}

// An empty kind and a sampler need no loader; adding one vst3 track is enough to start it, and
// only that track gets a spare.
TEST(InstrumentCache, OnlyHostedInstrumentsStartALoader) {
    auto cache = std::make_shared<InstrumentCache>();
    EXPECT_FALSE(spawn_loader(cache, 48000, {{1, {"", "", {}, {}}}, {2, {"sampler", "kits/a", {}, {}}}}, synth_gate(),
                              std::chrono::milliseconds(0)));
    EXPECT_TRUE(spawn_loader(cache, 48000, {{1, {"sampler", "kits/a", {}, {}}}, {2, {"vst3", kSynth, {}, {}}}},
                             synth_gate(), std::chrono::milliseconds(0)));
    // Polled, because the loader may still be working after spawn_loader returns.
    EXPECT_TRUE(eventually([&] { return has_spare(*cache, 2); }));
    EXPECT_EQ(spare_count(*cache), 1u);
}

}  // namespace
}  // namespace instrument_cache

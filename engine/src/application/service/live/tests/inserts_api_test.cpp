// Insert control on a running project (null device).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <functional>
#include <thread>

#include "application/service/engine_threads.hpp"
#include "application/service/live/inserts_api.hpp"
#include "application/service/live/tests/live_fixture.hpp"
#include "domain/renderer/spectrum_tap.hpp"

namespace {

using control::InsertKind;
using live_test::LiveService;
using live_test::spec;
using renderer::CommandKind;

// Builds a chain of delays with distinct ids d0, d1 and so on, so the ids never clash with an
// insert a test installed before.
control::InsertsRequest chain_of(std::size_t count) {
    control::InsertsRequest r;
    for (std::size_t i = 0; i < count; ++i) r.inserts.push_back(spec("d" + std::to_string(i), InsertKind::delay));
    return r;
}

// Looks the track up with at, so its chain must already be in the registry.
const inserts::ChainHandles& handles(LiveService& s, std::uint32_t track) {
    return s.lock()->insert_registry.at(track);
}

TEST(InsertControl, ChainSizesAndTheMaster) {
    struct Case {
        std::uint32_t track;
        std::size_t count;
        bool accepted;
    };
    // Eight inserts are the limit and nine the first refusal. Zero is a valid request that empties
    // the chain, and track 0 stands for the master.
    const Case cases[] = {{1, 9, false}, {1, 8, true}, {1, 0, true}, {0, 2, true}};
    for (const auto& c : cases) {
        LiveService s;
        // The existing insert gives a refused request something to preserve and an accepted one
        // something to replace.
        s.install_tracks({live_test::track(1, {spec("old", InsertKind::eq)})});
        const auto changes = s.lock()->live_changes;
        const auto r = inserts_api::set_track_inserts(*s, c.track, chain_of(c.count));
        ASSERT_EQ(r.has_value(), c.accepted) << c.count;
        const auto listed = inserts_api::track_inserts(*s, c.track);
        ASSERT_TRUE(listed);
        if (!c.accepted) {
            EXPECT_EQ(r.error().to_message(), "track 1: 9 inserts exceed the maximum of 8");
            EXPECT_STREQ(r.error().code(), "invalid_request");
            // Nothing changed.
            ASSERT_EQ(listed->inserts.size(), 1u);
            EXPECT_EQ(listed->inserts[0].id, "old");
            EXPECT_EQ(s.lock()->project->tracks[0].inserts.size(), 1u);
            EXPECT_EQ(s.lock()->live_changes, changes);
            continue;
        }
        EXPECT_EQ(listed->inserts.size(), c.count);
        EXPECT_EQ(s.lock()->live_changes, changes + 1);
        // The stored chain must match the listed one, and for id 0 it lives in master_inserts
        // rather than on a track.
        const auto& kept = c.track == 0 ? s.lock()->project->master_inserts : s.lock()->project->tracks[0].inserts;
        EXPECT_EQ(kept.size(), c.count);
    }
}

TEST(InsertControl, ReplacingKeepsTheSpectrumWatchAndStartsBandSoloOff) {
    LiveService s;
    s.install_tracks({live_test::track(2, {spec("eq", InsertKind::eq), spec("eq2", InsertKind::eq)})});
    ASSERT_TRUE(inserts_api::watch_spectrum(*s, 2, "eq", {true}));
    ASSERT_TRUE(inserts_api::solo_band(*s, 2, "eq", {3}));
    control::InsertsRequest next;
    // "eq" moves from slot 0 to slot 2 while "eq2" stays in slot 1, so a watch carried over by
    // position instead of by id would end up on the wrong insert.
    next.inserts = {spec("comp", InsertKind::compressor), spec("eq2", InsertKind::eq), spec("eq", InsertKind::eq)};
    ASSERT_TRUE(inserts_api::set_track_inserts(*s, 2, next));
    // Fetched after the replacement, so these are the handles of the new chain.
    const auto& h = handles(s, 2);
    ASSERT_EQ(h.taps.size(), 3u);
    // A compressor has no spectrum, so its place in the list is null; the lists stay aligned with
    // the chain.
    EXPECT_EQ(h.taps[0], nullptr);
    EXPECT_FALSE(h.taps[1]->watch.load());
    EXPECT_TRUE(h.taps[2]->watch.load());
    // The value -1 means no solo. Band 3 of "eq" was soloed before, so this shows that the solo
    // does not follow the insert as the watch does.
    for (const auto& cell : h.solo_bands) EXPECT_EQ(cell->load(), -1);
    const auto listed = inserts_api::track_inserts(*s, 2);
    ASSERT_TRUE(listed);
    for (const auto& i : listed->inserts) EXPECT_FALSE(i.solo_band) << i.id;
}

TEST(InsertControl, ListingReadsTheLiveCells) {
    LiveService s;
    s.install_tracks({live_test::track(4, {spec("c", InsertKind::compressor), spec("e", InsertKind::eq)})});
    {
        auto state = s.lock();
        auto& h = state->insert_registry.at(4);
        // The cell counts thousandths of a dB, so -3500 must be listed as -3.5.
        h.gain_reductions[0]->store(-3500);
        h.solo_bands[0]->store(-1);
        // Each cell is read by its own slot: -1 at the compressor becomes an empty value, 6 at the
        // EQ becomes band 6.
        h.solo_bands[1]->store(6);
    }
    const auto listed = inserts_api::track_inserts(*s, 4);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->inserts.size(), 2u);
    EXPECT_EQ(listed->track, 4u);
    EXPECT_DOUBLE_EQ(listed->inserts[0].gain_reduction_db, -3.5);
    EXPECT_FALSE(listed->inserts[0].solo_band);
    EXPECT_EQ(listed->inserts[1].solo_band, std::optional<std::uint64_t>(6));
    EXPECT_EQ(listed->inserts[0].kind, InsertKind::compressor);
    EXPECT_FALSE(listed->inserts[0].parameters.empty());
}

TEST(InsertControl, ListingTheMasterAndUnknownTracks) {
    LiveService s;
    s.install_tracks({live_test::track(1)});
    // The master and an existing track without inserts both answer an empty list; only an id the
    // project lacks is a 404.
    const auto master = inserts_api::track_inserts(*s, 0);
    ASSERT_TRUE(master);
    EXPECT_TRUE(master->inserts.empty());
    const auto plain = inserts_api::track_inserts(*s, 1);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->inserts.empty());
    const auto unknown = inserts_api::track_inserts(*s, 9);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().http_status(), 404);
    EXPECT_EQ(unknown.error().to_message(), "unknown track 9");
}

TEST(InsertControl, ParameterChanges) {
    struct Case {
        const char* insert;
        double value;
        const char* refusal;  // null: accepted
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The 0..1 limit holds for VST3 inserts only: 1.5 passes on the compressor and is refused on
    // "v", where 1.0 itself is still allowed. A value that is not finite is refused on the
    // compressor too.
    const Case cases[] = {
        {"c", 0.25, nullptr},
        {"c", 1.5, nullptr},
        {"v", 1.5, "VST3 parameter values are normalised 0..1"},
        {"v", -0.1, "VST3 parameter values are normalised 0..1"},
        {"v", 1.0, nullptr},
        {"c", nan, "parameter value must be finite"},
        {"zz", 0.5, "unknown insert zz"},
    };
    for (const auto& c : cases) {
        LiveService s;
        control::InsertSpec vst = spec("v", InsertKind::vst3);
        // No such plugin has to exist: the insert stays in the chain and accepts parameter changes
        // all the same.
        vst.path = "/nowhere/Missing.vst3";
        s.install_tracks({live_test::track(1, {spec("c", InsertKind::compressor), vst})});
        s.pause_clock();
        // The compressor's id comes from its description, so the test does not depend on how
        // parameters are numbered; for the others the name is arbitrary.
        const std::string param =
            std::string(c.insert) == "c" ? handles(s, 1).descriptions[0].parameters[0].id : std::string("gain");
        const auto r = inserts_api::set_insert_param(*s, 1, c.insert, {param, c.value});
        // Read once, ahead of both branches, because reading empties the queue.
        const auto sent = s.sent_of(CommandKind::InsertParam);
        if (c.refusal) {
            ASSERT_FALSE(r) << c.insert << " " << c.value;
            EXPECT_EQ(r.error().to_message(), c.refusal);
            EXPECT_TRUE(sent.empty());
            // A refusal may not leave a trace in the project either, whichever insert was meant.
            for (const auto& spec : s.lock()->project->tracks[0].inserts) EXPECT_TRUE(spec.params.empty());
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_message();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].insert_id(), c.insert);
        EXPECT_EQ(sent[0].name(), param);
        EXPECT_EQ(sent[0].number, c.value);
        // The project spec gains the parameter it did not list yet.
        const auto& specs = s.lock()->project->tracks[0].inserts;
        const auto& changed = std::string(c.insert) == "c" ? specs[0] : specs[1];
        ASSERT_EQ(changed.params.size(), 1u);
        EXPECT_EQ(changed.params[0].param, param);
        EXPECT_EQ(changed.params[0].value, c.value);
        if (std::string(c.insert) == "c") {
            const auto& p = handles(s, 1).descriptions[0].parameters[0];
            // The description keeps the value as given, 1.5 included, and its display text follows
            // with three decimals.
            EXPECT_EQ(p.value, c.value);
            EXPECT_EQ(p.display, c.value == 0.25 ? "0.250" : "1.500");
        }
    }
}

TEST(InsertControl, LookupRefusals) {
    LiveService s;
    s.install_tracks({live_test::track(1, {spec("e", InsertKind::eq), spec("c", InsertKind::compressor)}),
                      live_test::track(2)});
    struct Case {
        const char* what;
        service::ServiceResult<void> result;
        const char* text;
    };
    // The calls run while this table is built, one after the other; the loop only compares what
    // they answered.
    const Case cases[] = {
        {"bypass on a track without inserts", inserts_api::set_insert_bypass(*s, 2, "e", {true}),
         "track 2 has no inserts"},
        {"watch of an unknown insert", inserts_api::watch_spectrum(*s, 1, "E", {true}), "unknown insert E"},
        {"solo band 8", inserts_api::solo_band(*s, 1, "e", {8}), "band 8 out of range"},
        {"solo on a compressor", inserts_api::solo_band(*s, 1, "c", {1}),
         "band solo is only available on an EQ insert"},
        {"watch on a compressor", inserts_api::watch_spectrum(*s, 1, "c", {true}),
         "spectrum is only available on an EQ insert"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().to_message(), c.text) << c.what;
        EXPECT_STREQ(c.result.error().code(), "invalid_request") << c.what;
    }
    // Bands run from 0 to 7, so 7 is the last one accepted, next to the refused 8 above.
    EXPECT_TRUE(inserts_api::solo_band(*s, 1, "e", {7}));
    EXPECT_EQ(handles(s, 1).solo_bands[0]->load(), 7);
    // No band in the request means solo off, stored as -1.
    EXPECT_TRUE(inserts_api::solo_band(*s, 1, "e", {std::nullopt}));
    EXPECT_EQ(handles(s, 1).solo_bands[0]->load(), -1);
}

TEST(InsertControl, BypassReachesDescriptionProjectAndRenderer) {
    LiveService s;
    s.install_tracks({live_test::track(6, {spec("d", InsertKind::delay)})});
    // Keeps the bypass command in the queue for the check below.
    s.pause_clock();
    ASSERT_TRUE(inserts_api::set_insert_bypass(*s, 6, "d", {true}));
    // The flag has to agree in three places: the description that listings show, the project, and
    // the command to the renderer.
    EXPECT_TRUE(handles(s, 6).descriptions[0].bypass);
    EXPECT_TRUE(s.lock()->project->tracks[0].inserts[0].bypass);
    const auto sent = s.sent_of(CommandKind::InsertBypass);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].track, 6u);
    EXPECT_EQ(sent[0].insert_id(), "d");
    EXPECT_EQ(sent[0].flag, 1);
}

TEST(InsertControl, AnEditorValueForAGoneInsertChangesNothing) {
    LiveService s;
    s.install_tracks({live_test::track(1, {spec("c", InsertKind::compressor)})});
    s.pause_clock();
    // A copy, not a reference, so it still holds the old values when compared below.
    const auto before = handles(s, 1).descriptions[0].parameters;
    inserts_api::apply_editor_insert_param(*s, 1, "gone", "0", 0.5);
    // Here the insert and the parameter exist, so the value alone is what gets this change
    // ignored.
    inserts_api::apply_editor_insert_param(*s, 1, "c", before[0].id, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(s.sent().empty());
    EXPECT_EQ(handles(s, 1).descriptions[0].parameters[0].value, before[0].value);
    EXPECT_TRUE(s.lock()->project->tracks[0].inserts[0].params.empty());
    // A valid change does go out, which shows that the silence above came from the bad input and
    // not from a dead path.
    inserts_api::apply_editor_insert_param(*s, 1, "c", before[0].id, 0.5);
    EXPECT_EQ(s.sent_of(CommandKind::InsertParam).size(), 1u);
}

// Fills the tap's rings with a sine as the audio thread would.
void feed_tap(spectrum::SpectrumTap& tap, float amplitude) {
    // Interleaved stereo, two floats per frame and as many frames as the tap is long, so one call
    // covers a whole ring. At 48000 Hz the 1000 Hz sine repeats every 48 frames.
    std::vector<float> block(2 * spectrum::kTapLength);
    for (std::size_t i = 0; i < spectrum::kTapLength; ++i)
        block[2 * i] = block[2 * i + 1] = amplitude * std::sin(2.0f * 3.14159265f * 1000.0f * i / 48000.0f);
    // Both ends of the write get the same block, as if the insert had left the signal unchanged.
    spectrum::begin_write(tap, block);
    spectrum::end_write(tap, block);
}

TEST(InsertControl, SpectrumWatchReadingsAndSmoothing) {
    LiveService s;
    s.install_tracks({live_test::track(3, {spec("eq", InsertKind::eq)})});
    // With the clock stopped only feed_tap writes to the tap, so the readings can be compared
    // exactly.
    s.pause_clock();
    const auto none = inserts_api::insert_spectrum(*s, 3, "eq");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_message(), "no spectrum yet: is the track playing and the panel open?");

    ASSERT_TRUE(inserts_api::watch_spectrum(*s, 3, "eq", {true}));
    auto tap = handles(s, 3).taps[0];
    feed_tap(*tap, 0.5f);
    const auto first = inserts_api::insert_spectrum(*s, 3, "eq");
    ASSERT_TRUE(first) << first.error().to_message();
    EXPECT_EQ(first->hz.size(), 60u);
    EXPECT_EQ(first->sample_rate, 48000u);
    EXPECT_EQ(first->insert_id, "eq");
    // Reads the tap directly, past the service's cache. The first answer has nothing to be
    // smoothed with, so it must equal this measurement exactly.
    const auto measured = spectrum::read_tap(*tap, 48000);
    ASSERT_TRUE(measured);
    EXPECT_EQ(first->pre_db, measured->pre_db);

    // Within 50 ms the same answer, even when the signal changed.
    feed_tap(*tap, 0.05f);
    // The counter tells a cached answer from a fresh read that happens to give the same numbers.
    const auto reads = inserts_api::spectrum_tap_reads();
    const auto again = inserts_api::insert_spectrum(*s, 3, "eq");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pre_db, first->pre_db);
    EXPECT_EQ(inserts_api::spectrum_tap_reads(), reads);

    // Later: 40 % of the way from the last answer to the measurement.
    {
        auto state = s.lock();
        auto& cached = state->spectrum_cache.at({3, "eq"});
        // Ages the cached answer by 60 ms, past the 50 ms limit, without sleeping.
        cached.at -= std::chrono::milliseconds(60);
        // A known last answer makes the smoothing easy to check: with a measurement of -40 dB the
        // result is 0.6 * -20 + 0.4 * -40 = -28 dB.
        std::fill(cached.spectrum.pre_db.begin(), cached.spectrum.pre_db.end(), -20.0);
    }
    const auto now_measured = spectrum::read_tap(*tap, 48000);
    const auto smoothed = inserts_api::insert_spectrum(*s, 3, "eq");
    ASSERT_TRUE(smoothed);
    for (std::size_t i = 0; i < 60; ++i) {
        EXPECT_NEAR(smoothed->pre_db[i], 0.6 * -20.0 + 0.4 * now_measured->pre_db[i], 1e-9) << i;
        // The post values were not overwritten, so their smoothing starts from the first answer.
        EXPECT_NEAR(smoothed->post_db[i], 0.6 * first->post_db[i] + 0.4 * now_measured->post_db[i], 1e-9) << i;
    }
    EXPECT_EQ(smoothed->hz, first->hz);

    // Watch off clears the tap and the cache: nothing to answer at once.
    ASSERT_TRUE(inserts_api::watch_spectrum(*s, 3, "eq", {false}));
    EXPECT_EQ(tap->pre[5].load(), 0.0f);
    // If the cache entry survived, the call below could answer an old spectrum instead of
    // refusing.
    EXPECT_FALSE(s.lock()->spectrum_cache.contains({3, "eq"}));
    const auto off = inserts_api::insert_spectrum(*s, 3, "eq");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().to_message(), "no spectrum yet: is the track playing and the panel open?");
}

TEST(InsertControl, ManyPollersReadTheTapAtMostOncePer50Ms) {
    LiveService s;
    s.install_tracks({live_test::track(3, {spec("eq", InsertKind::eq)})});
    ASSERT_TRUE(inserts_api::watch_spectrum(*s, 3, "eq", {true}));
    // The counter runs on across tests, so only the difference from here counts.
    const auto reads = inserts_api::spectrum_tap_reads();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pollers;
    for (int t = 0; t < 6; ++t)
        pollers.emplace_back([&] {
            while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300))
                (void)inserts_api::insert_spectrum(*s, 3, "eq");
        });
    for (auto& p : pollers) p.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One read at the start and one per full 50 ms after it: 304 ms give 304 / 50 + 1 = 7. The
    // time is taken after the joins, so late pollers on a slow machine raise the bound too.
    const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 50 + 1;
    const auto done = inserts_api::spectrum_tap_reads() - reads;
    EXPECT_GE(done, 1u);
    EXPECT_LE(done, static_cast<std::uint64_t>(windows));
}

}  // namespace

namespace {

TEST(InsertControl, TheTickReportsAudioThreadFailuresOnce) {
    LiveService s;
    control::InsertSpec vst = spec("v", InsertKind::vst3);
    vst.path = "/nowhere/Gain.vst3";
    s.install_tracks({live_test::track(1, {spec("c", InsertKind::compressor), vst})});
    // A hand-made record plays the part of a plugin that failed in its process call; no plugin is
    // loaded.
    auto record = std::make_shared<hosted::FailureRecord>();
    record->status = {hosted::Outcome::panicked, 0};
    {
        auto state = s.lock();
        auto& h = state->insert_registry.at(1);
        // One entry per insert: the compressor's stays null and the VST3 insert in slot 1 gets the
        // record.
        h.failures.resize(2);
        h.failures[1] = record;
        // Stored last and with release order, so a reader that sees the call with acquire also
        // sees the status written before it.
        record->call.store(hosted::FailedCall::process, std::memory_order_release);
    }
    testing::internal::CaptureStderr();
    threads::tick_cycle(*s);
    // The failure is still set in the record at the second tick, which must not print it again.
    threads::tick_cycle(*s);
    const auto printed = testing::internal::GetCapturedStderr();
    // Other lines of the tick (objects the audio thread returned) may come between.
    const std::string line = "[engine] VST3 insert bypassed: process: plugin panicked\n";
    const auto first = printed.find(line);
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find(line, first + 1), std::string::npos) << printed;
    // Also rules out a second report with other words, not just a repeat of the same line.
    EXPECT_EQ(printed.find("bypassed", first + line.size()), std::string::npos) << printed;
    const auto listed = inserts_api::track_inserts(*s, 1);
    ASSERT_TRUE(listed);
    // The failure belongs to slot 1 alone. The listing goes on showing it after the report has
    // been printed, without the log's prefix.
    EXPECT_FALSE(listed->inserts[0].failed);
    EXPECT_TRUE(listed->inserts[1].failed);
    EXPECT_EQ(listed->inserts[1].error, std::optional<std::string>("process: plugin panicked"));
}

// A blocking send that finds the ring full for its whole wait (a stalled
// device) answers `Device` instead of hanging.
TEST(InsertControl, BlockingSendsThatGiveUpAnswerDevice) {
    LiveService s;
    s.install_tracks({live_test::track(1, {spec("e", InsertKind::eq)})});
    // Nothing may drain the queue, or a waiting send would find room and succeed.
    s.pause_clock();
    {
        auto state = s.lock();
        // Pushes until the ring refuses, whatever its size. The surrounding block then releases
        // the lock, so the calls under test can take it.
        while (state->runtime->renderer.commands->queue.push(renderer::command::play())) {
        }
    }
    struct Case {
        const char* what;
        std::function<service::ServiceResult<void>()> run;
    };
    const std::string param = handles(s, 1).descriptions[0].parameters[0].id;
    // Stored as lambdas, so each call runs inside the loop and its wait can be timed on its own.
    const Case cases[] = {
        {"param", [&] { return inserts_api::set_insert_param(*s, 1, "e", {param, 0.5}); }},
        {"bypass", [&] { return inserts_api::set_insert_bypass(*s, 1, "e", {true}); }},
        {"solo", [&] { return inserts_api::solo_band(*s, 1, "e", {2}); }},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = c.run();
        ASSERT_FALSE(r) << c.what;
        EXPECT_STREQ(r.error().code(), "device") << c.what;
        EXPECT_EQ(r.error().to_message(), "the command queue is full") << c.what;
        // An immediate refusal would carry the same text; the elapsed time shows that the send
        // waited before giving up.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450)) << c.what;
    }
}

}  // namespace

namespace {

TEST(InsertControl, RefusalsAfterTheLookupChangeNothing) {
    LiveService s;
    s.install_tracks({live_test::track(1, {spec("e", InsertKind::eq)})});
    s.pause_clock();
    const auto before = handles(s, 1).descriptions[0].parameters;
    // Texts too long for a render command.
    const std::string long_name(300, 'p');
    // The name is checked before the project is touched, so the spec gains no parameter that the
    // renderer never heard of.
    const auto r = inserts_api::set_insert_param(*s, 1, "e", {long_name, 0.5});
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "invalid_request");
    EXPECT_TRUE(s.lock()->project->tracks[0].inserts[0].params.empty());
    // A full ring refuses a new chain: registry, project and counter stay.
    {
        // Filled only now, since the parameter call above has to fail because of its name and not
        // because of a full ring.
        auto state = s.lock();
        while (state->runtime->renderer.commands->queue.push(renderer::command::play())) {
        }
    }
    const auto changes = s.lock()->live_changes;
    const auto chain = inserts_api::set_track_inserts(*s, 1, chain_of(2));
    ASSERT_FALSE(chain);
    // A new chain is sent without waiting, so a full ring gives "internal" here, while the
    // blocking sends in the test above give "device" with the same text.
    EXPECT_STREQ(chain.error().code(), "internal");
    EXPECT_EQ(chain.error().to_message(), "the command queue is full");
    // One insert is the old chain; the refused one had two, so any part of it taken over would
    // show in these counts.
    EXPECT_EQ(handles(s, 1).descriptions.size(), 1u);
    EXPECT_EQ(s.lock()->project->tracks[0].inserts.size(), 1u);
    EXPECT_EQ(s.lock()->live_changes, changes);
    EXPECT_EQ(handles(s, 1).descriptions[0].parameters.size(), before.size());
}

}  // namespace

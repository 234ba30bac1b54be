// Instrument control on a running project (null device): statuses keyed by
// track id, request and editor parameter changes.

#include <gtest/gtest.h>

#include <limits>

#include "application/service/live/instrument_api.hpp"
#include "application/service/live/tests/live_fixture.hpp"

namespace {

using live_test::LiveService;
using renderer::CommandKind;

// Order matters: the tests read "7" as parameters[0] and "9" as parameters[1]. The display
// "0.5000" has four decimals while a request writes three, as in "0.250", so a rewritten display
// can be told from the installed one.
renderer::InstrumentStatus vst3_status() {
    renderer::InstrumentStatus s;
    s.kind = "vst3";
    s.path = "/plugins/Synth.vst3";
    s.parameters = {{"7", "Cutoff", 0, 1, 0.5, 0.5, "", "0.5000"}, {"9", "Gain", 0, 1, 1, 1, " dB", "0 dB"}};
    return s;
}

// Track 2 plays a VST3 instrument, 3 a sampler, 4 the synth standing in
// for a VST3 that failed, 5 has no running instrument; ids on purpose not
// in position order.
void install(LiveService& s) {
    control::ProjectRequest p;
    for (std::uint32_t id : {5u, 2u, 3u, 4u}) {
        auto t = live_test::track(id);
        // The project stores 0.1 for "7" while the status above says 0.5, so a check can tell
        // which of the two records changed. "9" is left out so that a request for it has to
        // append.
        t.instrument = control::InstrumentRequest{"vst3", "/plugins/Synth.vst3", {{"7", 0.1}}, ""};
        p.tracks.push_back(t);
    }
    renderer::StatusMap statuses;
    // Track 5 gets no entry here although it is in the project; that gap is what makes it read as
    // "silent".
    statuses[2] = vst3_status();
    statuses[3] = {"sampler", "/kits/a", {}, std::nullopt, false};
    statuses[4] = {"builtin", "", {}, "the VST3 instrument could not be loaded; the synth is playing", true};
    s.install(std::move(p), std::move(statuses));
}

// The reference points into the service's own project record, so it goes stale once another
// install replaces the project. An unknown id throws, which gtest reports as a failure.
const control::TrackRequest& track_of(LiveService& s, std::uint32_t id) {
    for (const auto& t : s.lock()->project->tracks)
        if (t.id == id) return t;
    throw std::runtime_error("no track");
}

TEST(InstrumentControl, StatusByTrackId) {
    LiveService s;
    install(s);
    const auto vst = inserts_api::instrument_status(*s, 2);
    ASSERT_TRUE(vst);
    EXPECT_EQ(vst->track, 2u);
    EXPECT_EQ(vst->kind, "vst3");
    EXPECT_EQ(vst->path, "/plugins/Synth.vst3");
    ASSERT_EQ(vst->parameters.size(), 2u);
    EXPECT_EQ(vst->parameters[1].unit, " dB");
    // A track in the project without a status entry still succeeds, with an empty path even though
    // its request names a plugin. Track 1 below is not in the project at all and gives the 404.
    const auto silent = inserts_api::instrument_status(*s, 5);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->kind, "silent");
    EXPECT_EQ(silent->path, "");
    EXPECT_TRUE(silent->parameters.empty());
    const auto unknown = inserts_api::instrument_status(*s, 1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().http_status(), 404);
    EXPECT_EQ(unknown.error().to_message(), "unknown track 1");
}

TEST(InstrumentControl, RequestRefusals) {
    LiveService s;
    install(s);
    // With the clock running, commands would be taken off the ring and an empty ring would prove
    // nothing.
    s.pause_clock();
    struct Case {
        std::uint32_t track;
        double value;
        const char* code;
        const char* text;
    };
    // Infinity also lies outside 0..1, so its text shows that the finite check runs before the
    // range check. Track 4 requests a VST3 but is refused as the built-in synth: the running
    // status decides, not the request.
    const Case cases[] = {
        {2, std::numeric_limits<double>::infinity(), "invalid_request", "parameter value must be finite"},
        {1, 0.5, "not_found", "unknown track 1"},
        {5, 0.5, "invalid_request", "track 5 has no instrument"},
        {3, 0.5, "invalid_request", "track 3 hosts the built-in synth: it has no parameters"},
        {4, 0.5, "invalid_request", "track 4 hosts the built-in synth: it has no parameters"},
        {2, 1.5, "invalid_request", "VST3 parameter values are normalised 0..1"},
        {2, -0.01, "invalid_request", "VST3 parameter values are normalised 0..1"},
    };
    const auto changes = s.lock()->live_changes;
    for (const auto& c : cases) {
        const auto r = inserts_api::set_instrument_param(*s, c.track, {"7", c.value});
        ASSERT_FALSE(r) << c.text;
        EXPECT_STREQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().to_message(), c.text);
    }
    // A refusal leaves all four places untouched: the ring, the change counter, the status value
    // (0.5) and the project value (0.1).
    EXPECT_TRUE(s.sent().empty());
    EXPECT_EQ(s.lock()->live_changes, changes);
    EXPECT_EQ(s.lock()->instrument_status.at(2).parameters[0].value, 0.5);
    EXPECT_EQ(track_of(s, 2).instrument->params[0].value, 0.1);
}

TEST(InstrumentControl, RequestAndEditorChanges) {
    LiveService s;
    install(s);
    s.pause_clock();
    auto changes = s.lock()->live_changes;

    // A request: value and display in the status, the project's params
    // (a new id appended), one command, one live change.
    ASSERT_TRUE(inserts_api::set_instrument_param(*s, 2, {"7", 0.25}));
    ASSERT_TRUE(inserts_api::set_instrument_param(*s, 2, {"9", 0.75}));
    auto status = inserts_api::instrument_status(*s, 2);
    EXPECT_EQ(status->parameters[0].value, 0.25);
    EXPECT_EQ(status->parameters[0].display, "0.250");
    EXPECT_EQ(status->parameters[1].display, "0.750");
    // Taken after both requests, since appending "9" may move the vector's storage. The size is
    // asserted before params[1] is read.
    const auto& params = track_of(s, 2).instrument->params;
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].value, 0.25);
    EXPECT_EQ(params[1].param, "9");
    // This empties the ring, so the later count covers only what the editor changes send.
    auto sent = s.sent_of(CommandKind::InstrumentParam);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].track, 2u);
    EXPECT_EQ(sent[0].name(), "7");
    EXPECT_EQ(sent[0].number, 0.25);
    EXPECT_EQ(s.lock()->live_changes, changes + 2);
    changes += 2;

    // From the editor: value without display, no append, no range check;
    // a value that is not a number changes nothing.
    inserts_api::apply_editor_instrument_param(*s, 2, "7", 1.5);
    inserts_api::apply_editor_instrument_param(*s, 2, "11", 0.5);
    inserts_api::apply_editor_instrument_param(*s, 2, "7", std::numeric_limits<double>::quiet_NaN());
    status = inserts_api::instrument_status(*s, 2);
    EXPECT_EQ(status->parameters[0].value, 1.5);
    // The display still shows the 0.25 request although the value is now 1.5.
    EXPECT_EQ(status->parameters[0].display, "0.250");
    EXPECT_EQ(track_of(s, 2).instrument->params.size(), 2u);
    EXPECT_EQ(track_of(s, 2).instrument->params[0].value, 1.5);
    // These are two new commands, for "7" and "11": an id missing from both the status and the
    // project is still sent and counted, while the NaN is dropped.
    EXPECT_EQ(s.sent_of(CommandKind::InstrumentParam).size(), 2u);
    EXPECT_EQ(s.lock()->live_changes, changes + 2);
}

TEST(InstrumentControl, WithoutARuntimeTheValuesAreKept) {
    LiveService s;
    install(s);
    s.lock()->runtime.reset();
    // The call fails, yet 0.3 is already in the status and the project, so an error here does not
    // mean that nothing changed.
    const auto r = inserts_api::set_instrument_param(*s, 2, {"7", 0.3});
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "internal");
    EXPECT_EQ(r.error().to_message(), "no runtime");
    EXPECT_EQ(inserts_api::instrument_status(*s, 2)->parameters[0].value, 0.3);
    EXPECT_EQ(track_of(s, 2).instrument->params[0].value, 0.3);
    const auto changes = s.lock()->live_changes;
    // The editor path returns no error to check, so the counter shows that the change was taken
    // without a runtime.
    inserts_api::apply_editor_instrument_param(*s, 2, "9", 0.2);
    EXPECT_EQ(s.lock()->live_changes, changes + 1);
}

}  // namespace

// The piano roll's audition route in front of the real engine: the note goes
// to the engine's live notes of the track at the position its name has.

#include <gtest/gtest.h>

#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

// Sends notes over the preview route to a backend with the real engine behind it, then reads back
// which engine calls were made. SetUp puts "Key s" second in the song, after "Voice", so the name
// in the URL has to turn into position 2. Accepted notes are counted per track, and refused ones
// must leave no engine call behind.
class PianoPreview : public WithEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        ASSERT_NO_FATAL_FAILURE(add_track("Voice", "audio"));
        ASSERT_NO_FATAL_FAILURE(add_track("Key s", "instrument"));
        ASSERT_NO_FATAL_FAILURE(prepare());
    }
};

TEST_F(PianoPreview, ANoteReachesTheLiveNotesOfTheTrackByItsPosition) {
    auto played = ask("POST", "/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60,"velocity":100,"duration_ms":600})");
    EXPECT_EQ(played.status, 200) << played.body;
    // Only the pitch is given here, so velocity and length have to be optional.
    auto defaults = ask("POST", "/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":72})");
    EXPECT_EQ(defaults.status, 200) << defaults.body;
    // Two requests give exactly two calls, both on track 2: one engine call for each accepted
    // note.
    EXPECT_EQ(engine_track_calls(2), (std::vector<std::string>{"api /track/2/live_notes", "api /track/2/live_notes"}));
}

TEST_F(PianoPreview, BadInputIsRefusedBeforeTheEngine) {
    // Pitch 128 is one above the MIDI maximum of 127, and velocity 0 is refused rather than read
    // as a note-off.
    struct Case {
        std::string target, body;
        int status;
        std::string code;
    } cases[] = {
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":128})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60.5})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60,"velocity":0})", 400, "invalid_request"},
        {"/api/session/Demo/track/Key%20s/midi/preview", R"({"pitch":60,"duration_ms":"long"})", 400, "invalid_request"},
        {"/api/session/Demo/track/Nobody/midi/preview", R"({"pitch":60})", 404, "not_found"},
    };
    for (const auto& c : cases) {
        auto r = ask("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << c.body << " " << r.body;
    }
    EXPECT_TRUE(engine_track_calls(0).empty());
}

}  // namespace

// The browser's info read answered from a kept text: always the bytes the
// read itself gives, kept only while the session, its history and its take
// files are what the text was made from.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "adapters/wav.hpp"
#include "application/service/engine_service.hpp"
#include "entrypoints/control/json_body.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "entrypoints/control/routes/info_answers.hpp"
#include "entrypoints/control/routes/loose_routes.hpp"
#include "entrypoints/control/routes/tests/routes_fixture.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_text;

// The clip is spliced in as raw JSON. The text must keep opening with the bpm key, since a step
// below overwrites the three digits at offset 7. At 120 bpm in 4/4 a bar lasts 2 seconds, which
// the expected bar numbers rest on.
std::string session_with(std::string_view clip) {
    return R"({"bpm":120,"sr":48000,"time_signature":"4/4","tracks":[{"name":"Voice","kind":"audio","channels":1,)"
           R"("takes":[{"file":"takes/one.wav","start_bar":1}],"clips":[)" + std::string(clip) + "]}]}";
}
// Carries its own length: 1.5 s is 0.75 of a bar, and bars count from 1, so the clip ends at bar
// 1.75.
constexpr std::string_view kSized = R"({"take":0,"position_s":0,"start_s":0,"duration_s":1.5,"name":"a"})";
// Has no duration, so its end comes from the length of the take's WAV file, and the answer can
// change while session.json stays the same.
constexpr std::string_view kFromTake = R"({"take":0,"position_s":0,"start_s":0,"name":"a"})";

// Gives each test two songs with identical session files, and reads a song both through the
// dispatcher, which may reuse a kept text, and directly, so the two answers can be compared byte
// for byte.
class InfoAnswers : public routes_test::EngineAndRoot {
protected:
    void SetUp() override {
        EngineAndRoot::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the setup would go on without its root.
        if (HasFatalFailure()) return;
        for (std::string song : {"S", "T"}) {
            fs::create_directories(studio(song) / "takes");
            write_text(studio(song) / "session.json", session_with(kSized));
        }
    }

    static std::string read_of(std::string_view song) {
        return R"({"song":")" + std::string(song) + R"(","edit":{"family":"read","what":"info"}})";
    }

    // The browser route's answer, and the same read run without anything kept.
    struct Pair {
        control::AnswerText browser, fresh;
    };
    // Each call builds a new dispatcher, so a reuse seen between calls shows that kept texts
    // outlive the dispatcher. The second answer goes straight to apply_song_edit and does not
    // count as a reuse.
    Pair read(std::string_view song) {
        routes::RouteDispatcher dispatcher(services, root);
        Pair p;
        p.browser = control::answer_text(dispatcher.api_song_edit(read_of(song)));
        auto request = control::parse_json_body<plevik::SongEditRequest>(read_of(song));
        p.fresh = control::answer_text(routes::apply_song_edit(services, root, std::move(*request)));
        return p;
    }
    void edit(std::string_view body) {
        routes::RouteDispatcher dispatcher(services, root);
        auto answer = control::answer_text(dispatcher.api_song_edit(body));
        ASSERT_EQ(answer.status, 200) << answer.body;
        // The two positions match when the first refused key holds null, so a refusal sent with
        // status 200 fails here.
        ASSERT_EQ(answer.body.find(R"("refused":null)"), answer.body.find(R"("refused")")) << answer.body;
    }

};

// Each step changes the song's inputs (or not) and says whether the next read may be the kept one.
TEST_F(InfoAnswers, EveryReadGivesTheBytesOfAFreshReadAndOnlyUnchangedInputsReuseAText) {
    // At 48000 Hz mono these last 1 s and 2 s, so a clip sized by its take ends at bar 1.5 and
    // then at 2.0.
    const std::vector<float> second(48000, 0.1f), two(96000, 0.1f);
    ASSERT_TRUE(wav::write_wav_24bit(studio("S") / "takes/one.wav", second, 1, 48000));
    struct Step {
        std::string what;
        std::function<void()> change;
        bool reused;
        std::string expect;  // a piece of the answer
    };
    // The steps build on each other's files and history, so their order matters. The second write
    // keeps the file size, so a check of size alone would miss it. The undo restores the session's
    // earlier content but changes the undo and redo counts, so the earlier text must not come
    // back.
    const std::vector<Step> steps = {
        {"first read", [] {}, false, R"("bpm":120.0)"},
        {"same inputs", [] {}, true, R"("to_bar":1.75)"},
        {"same size, other bytes", [&] { write_text(studio("S") / "session.json", session_with(kSized).replace(7, 3, "121")); },
         false, R"("bpm":121.0)"},
        {"an edit: the history's counts", [&] { edit(R"({"song":"S","edit":{"family":"tracks","op":"add","name":"Keys","kind":"audio","channels":1}})"); },
         false, R"("undos_left":1)"},
        {"kept again", [] {}, true, R"("name":"Keys")"},
        {"undo gives the bytes of before with other counts", [&] { edit(R"({"song":"S","edit":{"family":"history","direction":"undo"}})"); },
         false, R"("redos_left":1)"},
        {"a clip sized by its take", [&] { write_text(studio("S") / "session.json", session_with(kFromTake)); }, false,
         R"("to_bar":1.5)"},
        {"is read again, not kept", [] {}, false, R"("to_bar":1.5)"},
        {"and follows its take", [&] { ASSERT_TRUE(wav::write_wav_24bit(studio("S") / "takes/one.wav", two, 1, 48000)); },
         false, R"("to_bar":2.0)"},
    };
    for (const Step& step : steps) {
        step.change();
        // The counter keeps growing over the run, so only the difference across this one read is
        // checked, taken after the change has been made.
        const std::size_t before = routes::info_answers_reused();
        Pair p = read("S");
        EXPECT_EQ(p.browser.status, 200) << step.what;
        EXPECT_EQ(p.browser.body, p.fresh.body) << step.what;
        EXPECT_NE(p.browser.body.find(step.expect), std::string::npos) << step.what << "\n" << p.browser.body;
        EXPECT_EQ(routes::info_answers_reused() - before, step.reused ? 1u : 0u) << step.what;
    }
}

// The first round makes both texts and the second reuses both, hence 0 and then 2.
TEST_F(InfoAnswers, SongsKeepTheirOwnTextsAndRefusalsAreNotKept) {
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = routes::info_answers_reused();
        Pair s = read("S"), t = read("T");
        EXPECT_EQ(s.browser.body, s.fresh.body);
        EXPECT_EQ(t.browser.body, t.fresh.body);
        // The session files are identical, so the studio path in the answer is what would reveal
        // one song's text being given for the other.
        EXPECT_NE(s.browser.body.find((root / "S" / "studio").string()), std::string::npos);
        EXPECT_NE(t.browser.body.find((root / "T" / "studio").string()), std::string::npos);
        EXPECT_EQ(routes::info_answers_reused() - before, round == 0 ? 0u : 2u);
    }
    // No such song was set up, so the read is refused; the second round shows that the first
    // refusal was not stored.
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = routes::info_answers_reused();
        Pair gone = read("Nope");
        EXPECT_EQ(gone.browser.status, gone.fresh.status);
        EXPECT_EQ(gone.browser.body, gone.fresh.body);
        EXPECT_NE(gone.browser.body.find("refused"), std::string::npos) << gone.browser.body;
        EXPECT_EQ(routes::info_answers_reused(), before);
    }
    // More songs than are kept: the oldest is made again, the answers stay the same.
    for (int n = 0; n < static_cast<int>(routes::kKeptInfoAnswers) + 1; ++n) {
        // One more new song than the limit is enough to push out S and T, whatever was kept
        // before.
        const std::string song = "N" + std::to_string(n);
        fs::create_directories(studio(song));
        write_text(studio(song) / "session.json", session_with(kSized));
        Pair p = read(song);
        EXPECT_EQ(p.browser.body, p.fresh.body) << song;
    }
    const std::size_t before = routes::info_answers_reused();
    // Had S still been kept, both reads would reuse it and the count would be 2. One reuse means
    // it was dropped, made again and then kept.
    EXPECT_EQ(read("S").browser.body, read("S").fresh.body);
    EXPECT_EQ(routes::info_answers_reused() - before, 1u);  // made again by the first of the two reads
}

}  // namespace

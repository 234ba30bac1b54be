// A take session and a plevik edit of the same song wait for each other on
// the studio lock; neither change is lost.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "adapters/history_journal.hpp"
#include "application/session_take/session_take.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SessionTakes, PlevikEditWaitsForTheTakeSession) {
    testing_support::TempDir dir("corvane-take-lock");
    const fs::path studio = dir.path() / "studio";
    fs::create_directories(studio);
    testing_support::write_text(studio / "session.json", R"({"bpm":120,"tracks":[{"name":"Voix"}]})");

    // The session holds the lock from here until it is committed below.
    auto session = session_take::open_take_session(studio, 48000, false);
    ASSERT_TRUE(session) << session.error();

    std::string request = "{\"studio\":";
    // Adds the path as a JSON string with its quotes, so special characters in the folder name
    // cannot break the request.
    json::append_escaped(request, studio.string());
    request += R"(,"edit":{"family":"tracks","op":"add","name":"Bass"}})";
    testing_support::write_text(dir.path() / "in.json", request);
    // Errors go to out.txt along with the output, so a failed edit can show its reason in the
    // status check below.
    const std::string cmd = "'" + std::string(PLEVIK_BINARY) + "' < '" + (dir.path() / "in.json").string() + "' > '" +
                            (dir.path() / "out.txt").string() + "' 2>&1";
    // Read while the tool thread may be writing it, hence atomic. The plain status is read after
    // the join.
    std::atomic<bool> finished{false};
    int status = -1;
    std::thread tool([&] {
        status = std::system(cmd.c_str());
        finished = true;
    });
    // Gives the edit time to run through if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load()) << "the edit ran while the take session held the lock";

    std::vector<float> audio(48000, 0.25f);
    control::PassSessionRequest pass;
    pass.levels = {"q", "c", "h", "o"};
    auto take = session_take::finish_take(*session, pass, "Voix", audio, 1, 0, tempo::constant_tempo_map(120, 4),
                                          std::nullopt);
    ASSERT_TRUE(take) << take.error();
    // The commit ends the session and frees the lock. It must come before the join, since the edit
    // being joined waits for that lock.
    ASSERT_TRUE(session_take::commit_take_session(std::move(*session), std::span(&*take, 1)));
    tool.join();
    EXPECT_EQ(status, 0) << testing_support::read_all(dir.path() / "out.txt");

    auto doc = *json::parse(testing_support::read_all(studio / "session.json"));
    const auto& tracks = doc.get("tracks")->as_array();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].get("takes")->as_array().size(), 1u);
    EXPECT_EQ(tracks[1].get("name")->as_string(), "Bass");
    // One step from the take and one from the edit: the later writer added to the journal instead
    // of replacing it.
    EXPECT_EQ(history_journal::load(studio)->undo.size(), 2u);
}

}  // namespace

// The messages of the pages' bridge and the answers it reads.

#include <gtest/gtest.h>

#include "bridge_script.hpp"

namespace {

// A message is split into its kind, a name taken from cmd or op, and either the raw JSON of args
// or the plain text of a window request.
TEST(BridgeMessages, ReadCommandsAndWindowRights) {
    auto m = bridge::read_message(R"({"kind":"command","cmd":"live_master","args":{"gainDb":1}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, bridge::Message::Kind::command);
    EXPECT_EQ(m->name, "live_master");
    EXPECT_EQ(m->args_json, R"({"gainDb":1})");
    auto bare = bridge::read_message(R"({"kind":"command","cmd":"x"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args_json, "null");  // refused later as a non-object payload
    auto title = bridge::read_message(R"({"kind":"window","op":"set_title","text":"Mix"})");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->kind, bridge::Message::Kind::window);
    EXPECT_EQ(title->name, "set_title");
    EXPECT_EQ(title->text, "Mix");
    // Refused in turn: no text, an array, no kind, a command without cmd, a cmd that is a number,
    // an unknown kind, a window message without op, and JSON cut short.
    for (std::string bad : {"", "[]", "{}", R"({"kind":"command"})", R"({"kind":"command","cmd":3})",
                            R"({"kind":"other","cmd":"x"})", R"({"kind":"window"})", "{\"kind\":"})
        EXPECT_FALSE(bridge::read_message(bad)) << bad;
}

TEST(BridgeMessages, AnswersCarryTheValueOrTheText) {
    EXPECT_EQ(bridge::answer_text(json::Value()), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge::answer_text(json::Value(json::Array{json::Value(1)})), R"({"ok":true,"value":[1]})");
    // The quotes inside the error have to come out escaped, or the page could not parse the
    // answer.
    EXPECT_EQ(bridge::answer_text(std::unexpected(std::string("x: \"bad\""))), R"({"ok":false,"error":"x: \"bad\""})");
    auto script = bridge::user_script();
    // The script is searched as text and is not run here.
    for (std::string_view part : {"window.__CORVANE__", "invoke", "listen", "setTitle", "close", "handlers.corvane"})
        EXPECT_NE(script.find(part), std::string_view::npos) << part;
}

}  // namespace

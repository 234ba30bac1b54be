// The command table's names and run modes, the argument readers, and the
// access tables made from the permission files.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "command_table.hpp"
#include "json/text_reader.hpp"
#include "permissions.hpp"

namespace {

// The full list of command names. The table and the permission grants are both compared with it,
// so a new command has to be added here, in the table and in the permissions.
const std::set<std::string> kAll = {
    "transport_state", "transport_query", "transport_command", "studio_edit", "live_capture_preview",
    "live_master", "live_track", "live_insert", "restart_engine", "live_watch_meters", "live_watch_spectrum",
    "live_watch_inserts", "open_effect_window", "close_effect_window", "close_all_effect_windows",
    "open_mix_window", "close_mix_window", "open_voice_window", "close_voice_window", "studio_folder_state",
    "choose_studio_folder", "restart_app"};

// The commands that must run as inline_call. Those of kAll that are missing here must have another
// run mode.
const std::set<std::string> kInline = {"live_watch_meters", "live_watch_inserts", "close_effect_window",
                                       "close_all_effect_windows", "close_mix_window", "close_voice_window",
                                       "studio_folder_state", "choose_studio_folder", "restart_app"};

TEST(CommandTable, HoldsTheTwentyTwoCommandsWithTheirRunModes) {
    auto table = commands::build_command_table();
    auto names = table.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kAll);
    for (const auto& name : kAll) {
        const commands::Command* c = table.find(name);
        ASSERT_NE(c, nullptr) << name;
        // The comparison works both ways: an inline command missing from kInline fails, and so
        // does a listed one that is no longer inline.
        EXPECT_EQ(c->runs == commands::Runs::inline_call, kInline.contains(name)) << name;
        EXPECT_TRUE(static_cast<bool>(c->handler)) << name;
    }
    // One command is checked for each kind of need: the supervisor, the live state, and none.
    EXPECT_EQ(table.find("restart_engine")->needs, commands::kSupervisor);
    EXPECT_EQ(table.find("live_master")->needs, commands::kLive);
    EXPECT_EQ(table.find("open_mix_window")->needs, commands::kNone);
}

TEST(CommandTable, NamesAreCaseSensitive) {
    auto table = commands::build_command_table();
    // Besides other letter cases, a trailing space, the empty name and a mere beginning of a name
    // must find nothing.
    for (std::string n : {"Transport_state", "TRANSPORT_STATE", "live_Master", "restart_app ", "", "restart"})
        EXPECT_EQ(table.find(n), nullptr) << n;
}

// Parses the JSON of a test case; value() throws on text that does not parse, so a mistyped case
// cannot pass unnoticed.
json::Value args(std::string_view text) { return json::parse(text).value(); }

// The bounds are tried on both sides: 4294967295 is the largest 32-bit value and is read,
// 4294967296 is one more and is refused. 2.0 is refused although it is a whole number, because it
// is written as a fraction. Null and a missing key have their own texts, and keys are
// case-sensitive, so "N" does not stand in for "n".
TEST(ArgumentReaders, UnsignedThirtyTwo) {
    struct Case {
        const char* args;
        std::optional<std::uint32_t> value;
        const char* why;
    } cases[] = {
        {R"({"n":0})", 0u, ""},
        {R"({"n":4294967295})", 4294967295u, ""},
        {R"({"n":4294967296})", {}, "expected an integer from 0 to 4294967295"},
        {R"({"n":-1})", {}, "expected an integer from 0 to 4294967295"},
        {R"({"n":1.5})", {}, "expected an integer from 0 to 4294967295"},
        {R"({"n":2.0})", {}, "expected an integer from 0 to 4294967295"},
        {R"({"n":"3"})", {}, "expected an integer from 0 to 4294967295"},
        {R"({"n":true})", {}, "expected an integer from 0 to 4294967295"},
        {R"({"n":null})", {}, "null"},
        {R"({})", {}, "missing"},
        {R"({"N":1})", {}, "missing"},
    };
    for (const auto& c : cases) {
        auto r = commands::read_u32(args(c.args), "n", "cmd");
        // A case without a value expects a refusal, and its text is then built from the command,
        // the argument name and the reason.
        if (c.value) {
            ASSERT_TRUE(r) << c.args;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.args;
            EXPECT_EQ(r.error(), std::string("cmd: argument n: ") + c.why) << c.args;
        }
    }
}

TEST(ArgumentReaders, OtherKinds) {
    // The value of i is the smallest signed 64-bit integer, while big is 2^63, one above the
    // largest, so read_i64 must refuse it.
    const json::Value a = args(
        R"({"t":"x","i":-9223372036854775808,"big":9223372036854775808,"f":1.5,"b":false,"nul":null,"int":3,"arr":[1]})");
    EXPECT_EQ(commands::read_text(a, "t", "c").value(), "x");
    EXPECT_EQ(commands::read_text(a, "int", "c").error(), "c: argument int: expected a text");
    EXPECT_EQ(commands::read_text(a, "nul", "c").error(), "c: argument nul: null");
    EXPECT_EQ(commands::read_i64(a, "i", "c").value(), INT64_MIN);
    EXPECT_EQ(commands::read_i64(a, "int", "c").value(), 3);
    EXPECT_FALSE(commands::read_i64(a, "big", "c"));
    EXPECT_EQ(commands::read_i64(a, "f", "c").error(), "c: argument f: expected a signed 64-bit integer");
    EXPECT_EQ(commands::read_f32(a, "f", "c").value(), 1.5f);
    // An integer is accepted where a float is wanted, so 3 reads as 3.0; the reverse, 1.5 as an
    // integer, is refused above.
    EXPECT_EQ(commands::read_f64(a, "int", "c").value(), 3.0);
    EXPECT_EQ(commands::read_f64(a, "t", "c").error(), "c: argument t: expected a number");
    EXPECT_EQ(commands::read_bool(a, "b", "c").value(), false);
    EXPECT_EQ(commands::read_bool(a, "int", "c").error(), "c: argument int: expected true or false");
    // read_any passes null on as a value, unlike the typed readers, which refuse it. A missing key
    // is an error for both.
    EXPECT_TRUE(commands::read_any(a, "nul", "c").value().is_null());
    EXPECT_EQ(commands::read_any(a, "arr", "c").value(), args("[1]"));
    EXPECT_EQ(commands::read_any(a, "none", "c").error(), "c: argument none: missing");
    // Optional: missing and null give none, a wrong kind is still refused.
    EXPECT_EQ(commands::read_opt_text(a, "none", "c").value(), std::nullopt);
    EXPECT_EQ(commands::read_opt_text(a, "nul", "c").value(), std::nullopt);
    EXPECT_EQ(commands::read_opt_text(a, "t", "c").value(), "x");
    EXPECT_FALSE(commands::read_opt_text(a, "int", "c"));
    // An optional reader gives the same text for a wrong kind as the required one.
    EXPECT_EQ(commands::read_opt_i64(a, "f", "c").error(), "c: argument f: expected a signed 64-bit integer");
    EXPECT_EQ(commands::read_opt_f32(a, "nul", "c").value(), std::nullopt);
    EXPECT_EQ(commands::read_opt_bool(a, "b", "c").value(), false);
    EXPECT_FALSE(commands::read_opt_bool(a, "t", "c"));
}

// The permission files and the command table must cover the same names, since both are held
// against kAll.
TEST(Permissions, GrantEveryCommandOfTheTableOnceWithItsPermission) {
    auto grants = permissions::granted_commands();
    std::set<std::string> names;
    // The set drops repeats, so the comparison of sizes below is what shows that no command is
    // granted twice.
    for (const auto& g : grants) names.insert(std::string(g.command));
    EXPECT_EQ(names, kAll);
    EXPECT_EQ(grants.size(), kAll.size());
    // The grants must come ordered by command name.
    EXPECT_TRUE(std::ranges::is_sorted(grants, {}, &permissions::CommandGrant::command));
    struct Case {
        const char* command;
        const char* permission;
    } cases[] = {{"open_effect_window", "effect-windows"}, {"transport_state", "live"},
                 {"live_capture_preview", "live"},       {"close_mix_window", "mix-window"},
                 {"restart_engine", "restart"},          {"restart_app", "restart"},
                 {"studio_edit", "studio"},              {"choose_studio_folder", "studio-folder"},
                 {"close_voice_window", "voice-window"}};
    for (const auto& c : cases) EXPECT_EQ(permissions::permission_of(c.command), c.permission) << c.command;
    // The lookup is case-sensitive and gives nothing for a command without a grant, rather than a
    // default permission.
    EXPECT_EQ(permissions::permission_of("Studio_edit"), std::nullopt);
    EXPECT_EQ(permissions::permission_of("plugin_dialog"), std::nullopt);
}

TEST(Permissions, LabelsOriginsAndVerdicts) {
    // main, mix and voice must match whole, whereas insert labels match by their beginning:
    // "insert-" alone is enough, but "insert" without the dash is not.
    for (std::string l : {"main", "mix", "voice", "insert-", "insert-eq-1", "insert-a/b:c_d"})
        EXPECT_TRUE(permissions::label_allowed(l)) << l;
    for (std::string l : {"", "Main", "mixer", "voice2", "insert", "xinsert-1", "other"})
        EXPECT_FALSE(permissions::label_allowed(l)) << l;

    // The origin keeps scheme, host and port, and drops path, query and fragment.
    EXPECT_EQ(permissions::origin_of("http://127.0.0.1:47615/?key=1#x"), "http://127.0.0.1:47615");
    // Scheme and host are put in lower case and port 80, the default of http, is left out, so
    // equal origins compare equal as text.
    EXPECT_EQ(permissions::origin_of("HTTP://LOCALHOST:80/a"), "http://localhost");
    // An address without a host gives no origin, so it can never equal the engine's.
    EXPECT_EQ(permissions::origin_of("about:blank"), std::nullopt);
    EXPECT_EQ(permissions::origin_of("/relative"), std::nullopt);
    EXPECT_EQ(permissions::origin_of("not a url"), std::nullopt);

    const std::string engine = permissions::engine_origin(47615);
    EXPECT_EQ(engine, "http://127.0.0.1:47615");
    using V = permissions::Verdict;
    struct Case {
        const char* command;
        const char* label;
        const char* url;
        V verdict;
    } cases[] = {
        {"studio_edit", "main", "http://127.0.0.1:47615/", V::allowed},
        {"restart_engine", "main", "http://127.0.0.1:47615/studio?x=1", V::allowed},
        {"live_insert", "insert-eq", "http://127.0.0.1:47615/insert.html", V::allowed},
        {"studio_edit", "popup", "http://127.0.0.1:47615/", V::label},
        {"studio_edit", "main", "http://127.0.0.1:47617/", V::origin},
        {"studio_edit", "main", "http://localhost:47615/", V::origin},
        {"studio_edit", "main", "https://127.0.0.1:47615/", V::origin},
        {"studio_edit", "main", "http://192.168.1.5:47615/", V::origin},
        {"studio_edit", "main", "about:blank", V::origin},
        {"studio_edit", "main", "http://127.0.0.1:47615.evil/", V::origin},
        {"no_such", "main", "http://127.0.0.1:47615/", V::command},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permissions::check_command(c.command, c.label, c.url, engine), c.verdict)
            << c.command << " " << c.label << " " << c.url;
    // Window rights go through the same label and origin rules as commands, and an operation that
    // is not granted, such as maximize, gives the command verdict.
    EXPECT_EQ(permissions::check_window_right("set_title", "mix", "http://127.0.0.1:47615/", engine), V::allowed);
    EXPECT_EQ(permissions::check_window_right("close", "voice", "http://127.0.0.1:1/", engine), V::origin);
    EXPECT_EQ(permissions::check_window_right("maximize", "main", "http://127.0.0.1:47615/", engine), V::command);
}

TEST(Refusals, NameTheCommand) {
    // These texts reach the page as the error of its call, so a change here changes what the pages
    // see.
    EXPECT_EQ(commands::unknown_command("x_y"), "unknown command: x_y");
    EXPECT_EQ(commands::not_allowed("studio_edit"), "studio_edit: not allowed here");
    EXPECT_EQ(commands::state_not_registered("live_master"), "live_master: state not registered");
}

}  // namespace

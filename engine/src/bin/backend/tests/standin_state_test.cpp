// The stand-in's own state: preferences beside the settings file, ui/state,
// configuration, folders, presets and the keyed errors.

#include <gtest/gtest.h>

#include "bin/backend/standin_files.hpp"
#include "bin/backend/tests/standin_support.hpp"
#include "json/write.hpp"

namespace {

using namespace standin_test;
using testing_support::read_all;
using testing_support::write_text;

class StandinState : public ::testing::Test {
protected:
    // The record and the script are in place before the process starts, since PATH is handed over
    // at its start. The real directories follow the script's own, so the script is found first
    // while the shell still finds its tools.
    void SetUp() override {
        token = publish_fake(home);
        fs::create_directories(home.tmp.path() / "bin");
        // xdg-open that notes its arguments.
        write_text(home.tmp.path() / "bin" / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (home.tmp.path() / "opened.txt").string() + "\n");
        fs::permissions(home.tmp.path() / "bin" / "xdg-open", fs::perms::owner_all);
        s = std::make_unique<Standin>(home, std::vector<std::string>{"PATH=" + (home.tmp.path() / "bin").string() +
                                                                     ":/usr/bin:/bin"});
        ASSERT_NE(s->port, 0) << s->err();
    }
    net_testing::Reply ask(std::string_view method, std::string_view target, std::string_view body = {}) {
        return s->ask(request(method, target, body, cookie(token)));
    }

    Home home;
    std::string token;
    std::unique_ptr<Standin> s;
};

TEST_F(StandinState, PreferencesBesideTheSettingsFileAndUiStateAsSent) {
    // Only the theme is kept: the language sent along is missing from the answer and from the
    // file.
    EXPECT_EQ(ask("POST", "/api/preferences", R"({"theme":"ember","language":"de"})").body, R"({"theme":"ember"})");
    EXPECT_EQ(read_all(home.settings.parent_path() / "preferences.json"), R"({"theme":"ember"})");

    EXPECT_EQ(ask("GET", "/api/ui/state").body, "{}");
    const std::string state = R"({"song":"Démo","clips":[{"track":"Gtr","n":1}],"range":null,"start_bar":3})";
    EXPECT_EQ(ask("POST", "/api/ui/state", state).status, 200);
    // The text comes back byte for byte, accented letter, null and key order included. The array
    // sent next is refused with 400 and must leave this state in place.
    EXPECT_EQ(ask("GET", "/api/ui/state").body, state);
    EXPECT_EQ(ask("POST", "/api/ui/state", "[1]").status, 400);
    EXPECT_EQ(ask("GET", "/api/ui/state").body, state);

    auto config = json::parse(ask("GET", "/api/config").body);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->get("version")->as_string(), "0.1.0");
    EXPECT_EQ(config->get("root")->as_string(), home.root.string());
    EXPECT_EQ(config->get("ui_port")->number().as_double(), s->port);
    EXPECT_EQ(config->get("engine_port")->number().as_double(), 9);
}

TEST_F(StandinState, FoldersAreListedMadeAndOpenedByBaseName) {
    // Made in the order b, a, so the expected answer also proves the sorting; the hidden folder
    // and the plain file must not appear in it.
    fs::create_directories(home.root / "b");
    fs::create_directories(home.root / "a");
    fs::create_directories(home.root / ".hidden");
    write_text(home.root / "file.txt", "x");
    const std::string root = home.root.string();
    EXPECT_EQ(ask("GET", "/api/fs/folders").body,
              R"({"path":")" + root + R"(","parent":")" + home.tmp.path().string() + R"(","folders":[{"name":"a","path":")" +
                  root + R"(/a"},{"name":"b","path":")" + root + R"(/b"}]})");
    // The decoded path is absolute, so it is looked up and not found, 404. A relative path is
    // refused for its form, 400.
    EXPECT_EQ(ask("GET", "/api/fs/folders?path=%2F..%2Fnowhere-at-all").status, 404);
    EXPECT_EQ(ask("GET", "/api/fs/folders?path=relative").status, 400);

    // The cases run in order: the first makes "new", so the second meets it and gets 409. The name
    // with a zero byte needs its explicit length of 3, as a plain literal would end at "x".
    struct Case {
        std::string name;
        int status;
    } names[] = {{"new", 200}, {"new", 409}, {"", 400}, {".", 400}, {"..", 400}, {"x/y", 400}, {"x\\y", 400},
                 {std::string("x\0y", 3), 400}, {"Éa b", 200}};
    for (const auto& c : names) {
        // Built with the JSON writer so that the backslash and the zero byte are escaped and reach
        // the name check, instead of breaking the request body.
        json::Object o;
        o.push_unique("path", json::Value(root));
        o.push_unique("name", json::Value(c.name));
        auto r = ask("POST", "/api/fs/mkdir", json::to_compact(json::Value(std::move(o))));
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    }
    EXPECT_TRUE(fs::is_directory(home.root / "new"));
    EXPECT_TRUE(fs::is_directory(home.root / "Éa b"));
    EXPECT_FALSE(fs::exists(home.tmp.path() / "y"));

    EXPECT_EQ(ask("POST", "/api/fs/open-folder", R"({"path":")" + root + R"(/file.txt"})").status, 404);
    EXPECT_EQ(ask("POST", "/api/fs/open-folder", R"({"path":")" + root + R"(/none"})").status, 404);
    EXPECT_FALSE(fs::exists(home.tmp.path() / "opened.txt"));
    EXPECT_EQ(ask("POST", "/api/fs/open-folder", R"({"path":")" + root + R"(/Éa b"})").body, R"({"opened":true})");
    // The answer may arrive before the script has written its file, so this polls for up to 2 s.
    for (int i = 0; i < 100 && read_all(home.tmp.path() / "opened.txt").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The script prints one line per argument, so a path split at its space would show as two
    // lines.
    EXPECT_EQ(read_all(home.tmp.path() / "opened.txt"), root + "/Éa b\n");  // one argument, no shell
}

TEST_F(StandinState, PresetFilesUnderTheRootByEncodedName) {
    const fs::path eq = home.root / "presets" / "effects" / "eq";
    fs::create_directories(eq);
    // A slash cannot stand in a file name, so the file is stored under the encoded name and the
    // list must show the decoded one.
    write_text(eq / (backend_standin::encode_name("Warm / dark") + ".json"), R"({"kind":"eq","params":[]})");
    write_text(eq / "Bright.json", R"({"kind":"eq","params":[]})");
    const std::string eq_list = ask("GET", "/api/presets/effects/eq").body;
    // Bright was written second but is listed first. The closing brackets in the expected text
    // show that these two end the list.
    EXPECT_NE(eq_list.find(R"({"name":"Bright","factory":false,"params":[]},{"name":"Warm / dark","factory":false,"params":[]}]})"),
              std::string::npos) << eq_list;
    EXPECT_EQ(ask("GET", "/api/presets/effects/reverb").body.find(R"("factory":false)"), std::string::npos);
    EXPECT_EQ(ask("PATCH", "/api/presets/rename", R"({"kind":"eq","name":"Bright","new_name":"Warm / dark"})").status,
              400);  // "/" is no base name
    EXPECT_EQ(ask("PATCH", "/api/presets/rename", R"({"kind":"eq","name":"Bright","new_name":"Clear"})").body,
              R"({"name":"Clear"})");
    EXPECT_TRUE(fs::exists(eq / "Clear.json"));
    EXPECT_EQ(ask("PATCH", "/api/presets/rename", R"({"kind":"..","name":"Clear","new_name":"x"})").status, 400);
    EXPECT_EQ(ask("DELETE", "/api/presets/effects/eq/Clear").body, R"({"deleted":"Clear"})");
    // The second delete of the same preset finds nothing and says so with 404. Names that would
    // lead out of the folder, plain or percent-encoded, get 400 instead.
    EXPECT_EQ(ask("DELETE", "/api/presets/effects/eq/Clear").status, 404);
    EXPECT_EQ(ask("DELETE", "/api/presets/effects/eq/..").status, 400);
    EXPECT_EQ(ask("DELETE", "/api/presets/effects/eq/%2E%2E%2Fsettings").status, 400);
    EXPECT_EQ(ask("GET", "/api/presets/chains").body, R"({"chains":[]})");
    EXPECT_EQ(ask("POST", "/api/presets/save", R"({"song":"S","track":"T","insert_id":"i1","name":"../x"})").status,
              400);
}

TEST_F(StandinState, KeyedErrorsWhereNothingHereCan) {
    // An empty `out` means that only the status is checked. No song S exists in this home, so the
    // 400 answers for the bars and the format show that these values are checked before the song
    // is missed.
    struct Case {
        std::string method, target, body;
        int status;
        std::string out;
    } cases[] = {
        {"POST", "/api/components/separator/install", "", 501,
         R"({"error":"component separator needs an engine component that is not installed","code":"line.engine_required","params":{}})"},
        // Separation answers the clip's own audio (line_test); a song that is not there is not found.
        {"POST", "/api/session/S/track/Voc/clip/1/line/separate", R"({"quality":"high"})", 404, ""},
        {"POST", "/api/session/S/drums/generate", R"({"bars":0})", 400,
         R"({"error":"bars must lie between 1 and 256","code":"menu.value_range","params":{"field":"bars","min":1,"max":256}})"},
        {"POST", "/api/session/S/export", R"({"format":"ogg"})", 400,
         R"({"error":"ogg export is not available here","code":"session.broken","params":{"detail":"ogg export"}})"},
        {"POST", "/api/diagnostics/send", "{}", 503,
         "No issue tracker credential is set (tracker_token in the settings or CORVANE_TRACKER_TOKEN): copy or export "
         "the report and attach it to an issue yourself."},
        {"GET", "/api/components", "", 200, R"({"components":[]})"},
        {"GET", "/api/session/S/nowhere", "", 502, ""},  // an engine path, and no engine listens on port 9
    };
    for (const auto& c : cases) {
        auto r = ask(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (!c.out.empty()) {
            EXPECT_EQ(r.body, c.out) << c.target;
        }
    }
}

}  // namespace

// device.json: its bytes, loads, the atomic save and the presence word.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "adapters/device/last_device.hpp"
#include "adapters/device/tests/device_test_support.hpp"
#include "testing/support.hpp"

namespace {

using device_test::ScopedHost;
using devices::LastDevice;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line loads it.
void write_all(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The names differ in case on purpose: "Acme" occurs only in the first endpoint and "acme" only in
// the second, which lets the tests tell exact matching from loose matching. "Zeta" is on an input
// alone.
constexpr std::string_view kAcme = R"js({
  "wasapi": [
    {"name": "Speakers (Acme Pro)", "id": "{a1}", "output": {}},
    {"name": "Speakers (acme lite)", "id": "{a2}", "output": {}},
    {"name": "Mic (Zeta)", "id": "{z1}", "input": {}}
  ],
  "asio_drivers": [{"name": "Acme Pro ASIO"}]
})js";
// The same machine with the Acme endpoints and the ASIO driver gone.
constexpr std::string_view kUnplugged = R"js({"wasapi": [{"name": "Mic (Zeta)", "id": "{z1}", "input": {}}]})js";

TEST(DeviceChoice, WrittenBytes) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "device.json";
    // The whole text is compared: key order, two-space indent, null for an absent value and no
    // newline at the end. A change to any of these changes the file format.
    devices::save_last_device_to(path, LastDevice{"WASAPI", "{a1}", std::nullopt, "Speakers (Acme Pro)", std::nullopt});
    EXPECT_EQ(read_all(path),
              "{\n  \"host\": \"WASAPI\",\n  \"output\": \"{a1}\",\n  \"input\": null,\n  \"label\": \"Speakers (Acme "
              "Pro)\",\n  \"presence\": null\n}");
    // Saves over the first file, so this also checks replacement, and the quotes in the input name
    // check escaping.
    devices::save_last_device_to(path, LastDevice{"ASIO", "Acme Pro ASIO", "In \"2\"", "Acme Pro ASIO", "Acme"});
    EXPECT_EQ(read_all(path),
              "{\n  \"host\": \"ASIO\",\n  \"output\": \"Acme Pro ASIO\",\n  \"input\": \"In \\\"2\\\"\",\n  \"label\": "
              "\"Acme Pro ASIO\",\n  \"presence\": \"Acme\"\n}");
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // Reading back must undo the escaping and keep the presence word.
    auto back = devices::load_last_device_from(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->input, "In \"2\"");
    EXPECT_EQ(back->presence, "Acme");
}

TEST(DeviceChoice, Loads) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "device.json";
    const struct {
        std::string text;
        // An empty string here means the file loads with an empty label, which is not the same as
        // failing to load. Host and output are required, a missing label is fine and unknown keys
        // are ignored. A repeated key, a wrong type, a null label, cut-off text, an empty file or
        // a 70,000-character label makes the whole load give none.
        std::optional<std::string> label;  // none: loads as none
    } cases[] = {
        {R"({"host":"WASAPI","output":"{a1}"})", ""},
        {R"({"host":"ASIO","output":"X","input":null,"label":"Acme Pro","presence":null})", "Acme Pro"},
        {R"({"output":"X","host":"WASAPI","extra":1,"label":"L"})", "L"},
        {R"({"host":"WASAPI"})", std::nullopt},
        {R"({"host":"WASAPI","output":"X","output":"Y"})", std::nullopt},
        {R"({"host":"WASAPI","output":7})", std::nullopt},
        {R"({"host":"WASAPI","output":"X","label":null})", std::nullopt},
        {R"({"host":"WASAPI","output":"X")", std::nullopt},
        {"", std::nullopt},
        {R"({"host":"WASAPI","output":"X","label":")" + std::string(70000, 'a') + "\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        write_all(path, c.text);
        auto got = devices::load_last_device_from(path);
        EXPECT_EQ(got.has_value(), c.label.has_value()) << c.text.substr(0, 80);
        // The label is compared only when both sides have a value; the check above already reports
        // a mismatch.
        if (got && c.label) {
            EXPECT_EQ(got->label, *c.label);
        }
    }
    EXPECT_FALSE(devices::load_last_device_from(dir.path() / "missing.json"));
    EXPECT_FALSE(devices::load_last_device_from(dir.path()));  // a folder
    ::mkfifo((dir.path() / "fifo").c_str(), 0600);
    // Opening a FIFO for reading normally waits for a writer, so a loader that opened it would
    // hang this test instead of failing it.
    EXPECT_FALSE(devices::load_last_device_from(dir.path() / "fifo"));  // not regular: never opened
}

TEST(DeviceChoice, PathFromDiscoveryFileAndFailedSaveKeepsOldFile) {
    testing_support::TempDir dir;
    testing_support::TempDir logs;
    testing_support::ScopedEnv env;
    // Sends the device log into a folder of its own, where the end of the test reads it back.
    env.set("LOCALAPPDATA", logs.path().string());
    env.unset("CORVANE_NO_JOURNAL");
    // Only the folder of the given path is used: engine.json there puts device.json beside it. The
    // second call names another folder and must change nothing.
    devices::init_last_device_path(dir.path() / "engine.json");
    devices::init_last_device_path(logs.path() / "engine.json");  // set once
    ASSERT_EQ(devices::last_device_path(), dir.path() / "device.json");
    EXPECT_FALSE(devices::load_last_device());

    const LastDevice first{"WASAPI", "{a1}", std::nullopt, "Speakers", std::nullopt};
    devices::save_last_device(first);
    // Kept as raw bytes, so that the later comparison also catches a file that was rewritten or
    // cut short.
    const std::string before = read_all(dir.path() / "device.json");
    EXPECT_EQ(devices::load_last_device()->output, "{a1}");

    // A folder the engine cannot write to: the old choice stays, one log line.
    ::chmod(dir.path().c_str(), 0555);
    {
        // Root ignores the folder's permission bits, so the failed save has to run as an ordinary
        // user. The inner scope ends that before the mode is restored and the files are read.
        testing_support::Unprivileged user;
        // GTEST_SKIP returns from the test at once, so the folder is made writable again before
        // it.
        if (!user.ok()) {
            ::chmod(dir.path().c_str(), 0777);
            GTEST_SKIP() << "no unprivileged user";
        }
        devices::save_last_device(LastDevice{"WASAPI", "{a2}", std::nullopt, "Other", std::nullopt});
    }
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(read_all(dir.path() / "device.json"), before);
    const std::string log = read_all(logs.path() / "Corvane" / "device.log");
    // The search stops at the colon because the reason that follows depends on the system's error.
    EXPECT_NE(log.find("the device choice was not saved to " + (dir.path() / "device.json").string() + ": "),
              std::string::npos)
        << log;
}

// The presence word is the first word of the label. Leading blanks are skipped, including the wide
// Unicode spaces U+3000 and U+2003, and a two-letter word such as "XY" is too short while the
// three letters of "Ünï" are enough.
TEST(DeviceChoice, PresenceWord) {
    const struct {
        std::string_view label;
        std::optional<std::string> want;
    } cases[] = {{"Acme Pro ASIO", "Acme"},  {"   Acme Pro", "Acme"}, {"XY Interface 2", std::nullopt},
                 {"Ünï x", "Ünï"},          {"Ü x", std::nullopt},   {"\u3000Zeta\u2003Mk2", "Zeta"},
                 {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(devices::presence_word(c.label), c.want) << c.label;
}

// The same kinds of record are checked against three hosts: everything plugged in, the Acme
// devices gone, and a host that fails.
TEST(DeviceChoice, RecordsAndPresence) {
    {
        ScopedHost host(kAcme);
        // The word comes from the label, but it is recorded only because a listed endpoint,
        // "Speakers (Acme Pro)", contains it.
        const LastDevice asio = devices::resolve_remembered_device("ASIO", "Acme Pro ASIO", std::nullopt, "Acme Pro ASIO");
        EXPECT_EQ(asio.presence, "Acme");
        EXPECT_TRUE(devices::remembered_device_listed(asio));
        // Case-sensitive: "acme" endpoints do not count for "Zeta"-less words.
        EXPECT_EQ(devices::resolve_remembered_device("asio", "x", std::nullopt, "acme lite").presence, "acme");
        // "ACME" is long enough, but no endpoint spells it that way, so nothing is recorded.
        EXPECT_EQ(devices::resolve_remembered_device("ASIO", "x", std::nullopt, "ACME Pro").presence, std::nullopt);
        // A WASAPI device is recognised by its identifier, so it gets no presence word even though
        // "Acme" is among the endpoints.
        EXPECT_EQ(devices::resolve_remembered_device("WASAPI", "{a1}", std::nullopt, "Speakers (Acme Pro)").presence,
                  std::nullopt);
        const LastDevice short_word = devices::resolve_remembered_device("ASIO", "x", std::nullopt, "XY Interface");
        EXPECT_EQ(short_word.presence, std::nullopt);
        // Without a presence word there is nothing to look for, so an ASIO record counts as
        // listed, even with "x" as its output.
        EXPECT_TRUE(devices::remembered_device_listed(short_word));

        // The host name is matched without regard to case.
        const LastDevice wasapi{"wasapi", "{a1}", std::nullopt, "Speakers (Acme Pro)", std::nullopt};
        EXPECT_TRUE(devices::remembered_device_listed(wasapi));
        // Same display name, another identifier: not listed.
        EXPECT_FALSE(devices::remembered_device_listed({"WASAPI", "{a9}", std::nullopt, "Speakers (Acme Pro)", {}}));
        // A host that is neither ASIO nor WASAPI cannot be checked and counts as listed.
        EXPECT_TRUE(devices::remembered_device_listed({"Jack", "x", std::nullopt, "", {}}));
        // The word is looked for inside the endpoint names, and an input such as "Mic (Zeta)"
        // counts.
        EXPECT_TRUE(devices::is_device_listed("Zeta"));
        EXPECT_FALSE(devices::is_device_listed("zeta"));
        EXPECT_EQ(devices::wasapi_endpoints().size(), 3u);
        // Pairs are identifier first, then name, in the order of the script, with inputs and
        // outputs in one list.
        EXPECT_EQ(devices::wasapi_endpoints()[2], (std::pair<std::string, std::string>{"{z1}", "Mic (Zeta)"}));
    }
    {
        ScopedHost host(kUnplugged);
        // The ASIO record carries the word "Acme", which no endpoint contains any more, so the
        // device counts as absent.
        EXPECT_FALSE(devices::remembered_device_listed({"ASIO", "Acme Pro ASIO", std::nullopt, "Acme Pro ASIO", "Acme"}));
        EXPECT_FALSE(devices::remembered_device_listed({"WASAPI", "{a1}", std::nullopt, "Speakers", {}}));
        // The word passes the length rule but has no endpoint to match, so resolving now records
        // none.
        EXPECT_EQ(devices::resolve_remembered_device("ASIO", "x", std::nullopt, "Acme Pro").presence, std::nullopt);
    }
    {
        // A failing host gives an empty endpoint list, not an error. Both records then count as
        // not listed: one finds no identifier, the other no presence word.
        ScopedHost host(virtual_sound::VirtualHost::failing("no host"));
        EXPECT_TRUE(devices::wasapi_endpoints().empty());
        EXPECT_FALSE(devices::remembered_device_listed({"WASAPI", "{a1}", std::nullopt, "Speakers", {}}));
        EXPECT_FALSE(devices::remembered_device_listed({"ASIO", "A", std::nullopt, "Acme", "Acme"}));
    }
}

}  // namespace

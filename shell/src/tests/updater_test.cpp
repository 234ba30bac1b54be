/*
 * Tests the updater from its small parts up to a whole update. The first tests call the parsing
 * and text functions directly with tables of good and bad input. The later ones set up a Release,
 * which packs a folder, signs it and offers it on a local server, and run check_and_install
 * against it. Counting stands in for the question, the install and the restart, so a test can tell
 * how far an update got. The last two tests swap real folders, and the final one also runs a
 * separate probe program that replaces and relaunches itself.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <thread>

#include "route_server.hpp"
#include "signing_fixture.hpp"
#include "updater.hpp"

namespace {

namespace fs = std::filesystem;
using shell_test::KeyPair;
using shell_test::RouteServer;

const std::string kTar = TAR_BIN;

// The values are put into the JSON text as they are, so they must not hold quotes, backslashes or
// line breaks.
std::string answer(const std::string& version, const std::string& url, const std::string& signature,
                   const std::string& notes = "") {
    return R"({"version":")" + version + R"(","notes":")" + notes + R"(","pub_date":"2026-01-01T00:00:00Z","url":")" +
           url + R"(","signature":")" + signature + R"("})";
}

TEST(Updater, VersionsCompareAsSemanticVersions) {
    struct Case {
        const char *a, *b;
        int sign;
    };
    // Numbers compare as numbers, so 0.10.0 is above 0.9.9 and rc.10 above rc.2. A pre-release
    // ranks below its release, a numeric identifier below a word, and a shorter list of
    // identifiers below a longer one that begins the same way. Build metadata after the plus sign
    // does not count.
    const Case cases[] = {
        {"0.2.0", "0.1.0", 1},  {"0.1.0", "0.1.0", 0},         {"0.1.0", "0.2.0", -1},
        {"0.10.0", "0.9.9", 1}, {"1.0.0-rc.1", "1.0.0", -1},   {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.5", "1.0.0", 0}, {"1.0.0-a.b", "1.0.0-a", 1},
    };
    for (const auto& c : cases) {
        auto a = updates::parse_version(c.a), b = updates::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        int r = updates::compare_versions(*a, *b);
        // Only the sign of the result matters. A result of -7, for example, becomes 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // Exactly three numbers are required, without a leading "v" or leading zeros, and a
    // pre-release must not be empty or have an empty part.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b"})
        EXPECT_FALSE(updates::parse_version(bad).has_value()) << bad;
}

// The result has two layers: the outer one holds an error, the inner one is empty when there is
// nothing to install. Having no update is therefore a success and not an error.
TEST(Updater, AnswersOfTheServer) {
    auto none = updates::read_answer(204, "", "0.1.0");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // An older version is treated like no update at all, so a server cannot move the program
    // backwards.
    auto older = updates::read_answer(200, answer("0.0.9", "https://x/p", "s"), "0.1.0");
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(older->has_value());
    auto same = updates::read_answer(200, answer("0.1.0", "https://x/p", "s"), "0.1.0");
    EXPECT_FALSE(same->has_value());
    auto newer = updates::read_answer(200, answer("0.2.0", "https://x/p", "sig", "  notes  "), "0.1.0");
    ASSERT_TRUE(newer.has_value() && newer->has_value());
    EXPECT_EQ((*newer)->version, "0.2.0");
    EXPECT_EQ((*newer)->url, "https://x/p");
    EXPECT_EQ((*newer)->signature, "sig");
    // The notes keep their blanks here; they are trimmed only when the message is put together.
    EXPECT_EQ((*newer)->notes, "  notes  ");

    struct Case {
        unsigned status;
        std::string body;
        std::string error_part;
    };
    // Each body breaks one rule, and a part of the error text shows that this rule was the one
    // that refused it. Notes may be missing, as in the rows about other fields, but when present
    // they must be a text.
    const Case bad[] = {
        {500, "oops", "update server answered 500"},
        {404, "", "answered 404"},
        {200, "<html>", "update answer: not JSON"},
        {200, "[1]", "not a JSON object"},
        {200, R"({"url":"https://x","signature":"s"})", "missing version"},
        {200, R"({"version":"0.2.0","signature":"s"})", "missing url"},
        {200, R"({"version":"0.2.0","url":"https://x"})", "missing signature"},
        {200, R"({"version":2,"url":"https://x","signature":"s"})", "version is not a text"},
        {200, R"({"version":"0.2.0","url":"https://x","signature":"s","notes":5})", "notes is not a text"},
        {200, R"({"version":"latest","url":"https://x","signature":"s"})", "is not a version number"},
    };
    for (const auto& c : bad) {
        auto r = updates::read_answer(c.status, c.body, "0.1.0");
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

TEST(Updater, EndpointPlaceholdersAndItsOverride) {
    testing_support::ScopedEnv env;
    // A value set in the surrounding environment would replace the template under test.
    env.unset("CORVANE_UPDATE_ENDPOINT");
    utsname u{};
    ::uname(&u);
    // The architecture is the machine name that uname reports, so the expected text is built from
    // the same source.
    EXPECT_EQ(updates::fill_endpoint("https://h/api/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}",
                                     "0.1.0"),
              std::string("https://h/api/updates/linux/") + u.machine + "/tar.gz/0.1.0");
    // The override replaces the whole template, and its own placeholders are filled in as well.
    env.set("CORVANE_UPDATE_ENDPOINT", "http://127.0.0.1:9/u/{{current_version}}");
    EXPECT_EQ(updates::fill_endpoint("https://h/{{target}}", "0.1.0"), "http://127.0.0.1:9/u/0.1.0");
    // An empty override counts as none, and the template is used again.
    env.set("CORVANE_UPDATE_ENDPOINT", "");
    EXPECT_EQ(updates::fill_endpoint("https://h/{{target}}", "0.1.0"), "https://h/linux");
}

TEST(Updater, OnlyHttpsOrLoopbackHttp) {
    for (const char* ok : {"https://updates.example/x", "http://127.0.0.1:5/x", "http://localhost/x",
                           "http://[::1]:80/x", "http://127.8.0.1/"}) {
        auto u = updates::parse_url(ok);
        EXPECT_TRUE(u.has_value()) << ok << ": " << (u ? "" : u.error());
    }
    // The host is put into lower case, the query stays part of the target, and the fragment is
    // dropped because it is never sent to a server.
    auto https = *updates::parse_url("https://Updates.Example:8443/a?b=1#frag");
    EXPECT_TRUE(https.tls);
    EXPECT_EQ(https.host, "updates.example");
    EXPECT_EQ(https.port, 8443);
    EXPECT_EQ(https.target, "/a?b=1");
    // The first two are plain http to other hosts. The rest are another scheme even on loopback,
    // no scheme at all, a user name, an empty host, a port above 65535 and a blank in the path.
    for (const char* bad : {"http://updates.example/x", "http://192.168.1.2/x", "ftp://127.0.0.1/x", "/relative",
                            "https://user@host/x", "https:///x", "https://h:99999/x", "https://h/a b"})
        EXPECT_FALSE(updates::parse_url(bad).has_value()) << bad;
}

TEST(Updater, PromptTextsByLanguageAndTheMessage) {
    for (const char* en : {"en", "EN", "eN"}) EXPECT_EQ(updates::prompt_texts(en).title, "Update available") << en;
    // French is the fallback for everything that is not exactly "en" in upper or lower case. Even
    // "en-US", "english" and the lone "e" get it, so the language is not matched by its beginning.
    for (std::optional<std::string_view> fr :
         {std::optional<std::string_view>{}, {""}, {"english"}, {"en-US"}, {"fr"}, {"de"}, {"e"}}) {
        auto t = updates::prompt_texts(fr);
        EXPECT_EQ(t.title, "Mise à jour disponible");
        EXPECT_EQ(t.install, "Installer");
        EXPECT_EQ(t.later, "Plus tard");
    }
    auto en = updates::prompt_texts("en");
    EXPECT_EQ(en.install, "Install");
    EXPECT_EQ(en.later, "Later");
    // Notes lose the blanks around them and follow the message after an empty line. Notes made of
    // blanks alone, as in the French text below, add neither.
    EXPECT_EQ(updates::fill_version(en.message, "0.2.0", std::string("  \tFixes\n ")),
              "corvane 0.2.0 is available. Install it now? The studio restarts afterwards.\n\nFixes");
    EXPECT_EQ(updates::fill_version(updates::prompt_texts("fr").message, "0.2.0", std::string(" \n\t")),
              "corvane 0.2.0 est disponible. L'installer maintenant ? Le studio redémarre ensuite.");
    // Each placeholder is filled in, not just the first one.
    EXPECT_EQ(updates::fill_version("{version}/{version}", "1.0.0", std::nullopt), "1.0.0/1.0.0");
}

TEST(Updater, SignedVersionOfTheTrustedComment) {
    // The version is read from a field of the signed comment and ends at the first blank, so
    // "version:1.2.3 x" gives 1.2.3. The name must stand at the beginning of a field, which is why
    // "myversion:" does not count.
    EXPECT_EQ(updates::signed_version("version:0.2.0"), "0.2.0");
    EXPECT_EQ(updates::signed_version("timestamp:1\tfile:p.tar.gz\tversion:1.2.3 x"), "1.2.3");
    EXPECT_FALSE(updates::signed_version("timestamp:1\tfile:p.tar.gz").has_value());
    EXPECT_FALSE(updates::signed_version("myversion:1.0.0").has_value());
}

// A package folder, packed with the tar tool, signed with the minisign tool.
struct Release {
    // Members are built in this order: the key pair is made inside the folder, and the package
    // path lies in it too. The constructor body then finds the server ready to give its address.
    testing_support::TempDir dir{"shellwin-release"};
    KeyPair key{dir.path()};
    RouteServer server;
    testing_support::ScopedEnv env;
    updates::UpdaterConfig config;
    fs::path package = dir.path() / "corvane.tar.gz";

    Release() {
        // The override sends the check to the local server while the template below names a host
        // under .invalid, which never resolves. A check that ignored the override would fail.
        env.set("CORVANE_UPDATE_ENDPOINT", server.base() + "/api/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}");
        env.unset("CORVANE_LANGUAGE");
        config.endpoint_template = "https://updates.invalid/{{current_version}}";
        config.pubkey = key.public_base64();
    }
    std::string check_target() const { return "/api/updates/linux/" + updates::machine_arch() + "/tar.gz/0.1.0"; }
    // Packs folder `app` holding `files` into the package and offers it.
    std::string pack(const std::vector<std::pair<std::string, std::string>>& files) {
        fs::path src = dir.path() / "pkg" / "app";
        // A test may pack more than once, and files left from the pack before would end up in the
        // new package.
        fs::remove_all(dir.path() / "pkg");
        fs::create_directories(src);
        for (auto& [name, text] : files) {
            // Names may contain folders, as "share/new-only" does, so the parent is made first.
            fs::create_directories((src / name).parent_path());
            testing_support::write_text(src / name, text);
        }
        auto r = shell_test::run_tool({kTar, "-czf", package.string(), "-C", (dir.path() / "pkg").string(), "app"});
        // ASSERT_EQ can only be used in functions that return nothing, hence EXPECT_EQ in this
        // one.
        EXPECT_EQ(r.status, 0) << r.out;
        return testing_support::read_all(package);
    }
    void offer(const std::string& version, const std::string& signed_for, const std::string& bytes) {
        // The signing tool works on a file, so the bytes are written out before they are signed.
        // What the server hands out is set separately, which lets a test change it afterwards
        // while the signature stays the same.
        testing_support::write_text(package, bytes);
        std::string sig = key.sign(package, "timestamp:1\tversion:" + signed_for);
        server.set("/pkg.tar.gz", {200, bytes, "application/gzip"});
        server.set(check_target(), {200, answer(version, server.base() + "/pkg.tar.gz", shell_test::base64_of(sig))});
    }
};

// Stands in for the user, the installer and the restart. The functions that flow() returns point
// back to this object, so it must outlive them.
struct Counting {
    int asked = 0, installed = 0, restarted = 0;
    std::string title, message;
    updates::Choice choice = updates::Choice::install;
    updates::Flow flow() {
        updates::Flow f;
        f.ask = [this](const updates::PromptTexts& t, const std::string& m) {
            ++asked;
            title = t.title;
            message = m;
            return choice;
        };
        f.install = [this](std::string_view) -> std::expected<void, std::string> {
            ++installed;
            return {};
        };
        // Only counts, so the test process is not replaced by a relaunch.
        f.restart = [this] {
            ++restarted;
            return std::string("restart stopped by the test");
        };
        return f;
    }
};

TEST(Updater, CheckAgainstALocalServer) {
    Release r;
    // Nothing new, then a server error, a truncated answer, an older version.
    r.server.set(r.check_target(), {204, ""});
    // One counter serves all four checks, so the zero at the end covers them together.
    Counting c;
    EXPECT_TRUE(updates::check_and_install(r.config, c.flow()).has_value());
    r.server.set(r.check_target(), {503, "busy"});
    auto busy = updates::check_and_install(r.config, c.flow());
    ASSERT_FALSE(busy.has_value());
    // An error status is passed on as an error with its number, unlike 204, which is a success.
    EXPECT_EQ(busy.error(), "update server answered 503");
    // The last value makes the server cut its answer short, so the check must notice an incomplete
    // body.
    r.server.set(r.check_target(), {200, answer("0.2.0", "x", "y"), "application/json", true});
    auto truncated = updates::check_and_install(r.config, c.flow());
    ASSERT_FALSE(truncated.has_value());
    EXPECT_NE(truncated.error().find("update check"), std::string::npos) << truncated.error();
    // The url "x" could not be fetched, yet the check succeeds: an offer that is not newer is
    // dropped before its url matters.
    r.server.set(r.check_target(), {200, answer("0.0.1", "x", "y")});
    EXPECT_TRUE(updates::check_and_install(r.config, c.flow()).has_value());
    EXPECT_EQ(c.asked, 0);
    // No request went anywhere but to the check itself.
    for (auto& target : r.server.asked()) EXPECT_EQ(target, r.check_target());
}

TEST(Updater, DeclinedAsksOnceAndFetchesNothingElse) {
    Release r;
    // The package is complete and rightly signed, so only the answer to the question keeps it from
    // being installed.
    r.offer("0.2.0", "0.2.0", r.pack({{"corvane", "new"}}));
    r.env.set("CORVANE_LANGUAGE", "en");
    Counting c;
    c.choice = updates::Choice::later;
    ASSERT_TRUE(updates::check_and_install(r.config, c.flow()).has_value());
    EXPECT_EQ(c.asked, 1);
    EXPECT_EQ(c.title, "Update available");
    EXPECT_EQ(c.message, "corvane 0.2.0 is available. Install it now? The studio restarts afterwards.");
    EXPECT_EQ(c.installed, 0);
    // The package is not fetched ahead of the answer: declining costs one request.
    EXPECT_EQ(r.server.asked(), std::vector<std::string>{r.check_target()});
}

// In each case the user accepts the update and the package is refused afterwards. The cases run in
// order on one server, and what one of them sets stays until a later one replaces it.
TEST(Updater, RefusedPackagesAreNeverInstalled) {
    Release r;
    const std::string bytes = r.pack({{"corvane", "new"}});
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error_part;
    };
    // The second key pair gets a folder of its own, which keeps its files apart from those of the
    // release.
    testing_support::TempDir other_dir("shellwin-other-key");
    KeyPair other(other_dir.path());
    const Case cases[] = {
        {"signed for an older version (replay)", [&] { r.offer("0.2.0", "0.0.5", bytes); }, "signed for version 0.0.5"},
        {"bytes changed after signing",
         [&] {
             // The offer is correct at first; then one byte is added to what the server sends,
             // while the signature still belongs to the shorter file.
             r.offer("0.2.0", "0.2.0", bytes);
             r.server.set("/pkg.tar.gz", {200, bytes + "x", "application/gzip"});
         },
         "does not match the file"},
        {"download truncated",
         [&] {
             // Signature and bytes match here, but the transfer breaks off. The error must name
             // the download and not the signature.
             r.offer("0.2.0", "0.2.0", bytes);
             r.server.set("/pkg.tar.gz", {200, bytes, "application/gzip", true});
         },
         "update download"},
        {"signature not base64",
         [&] {
             // The package path still holds the cut-off answer from the case before. Getting the
             // base64 error and not a download error shows that the signature is decoded before
             // anything is fetched.
             r.server.set(r.check_target(), {200, answer("0.2.0", r.server.base() + "/pkg.tar.gz", "%%%")});
         },
         "invalid base64"},
        {"another key",
         [&] {
             // The signature is made correctly and for the right version, but with a key other
             // than the one in the configuration.
             testing_support::write_text(r.package, bytes);
             std::string sig = other.sign(r.package, "version:0.2.0");
             r.server.set("/pkg.tar.gz", {200, bytes, "application/gzip"});
             r.server.set(r.check_target(), {200, answer("0.2.0", r.server.base() + "/pkg.tar.gz",
                                                         shell_test::base64_of(sig))});
         },
         "made with key"},
        {"package over plain http elsewhere",
         [&] {
             testing_support::write_text(r.package, bytes);
             std::string sig = r.key.sign(r.package, "version:0.2.0");
             // The check itself is allowed to use http on loopback, but the package url is judged
             // by the same rule and names another host.
             r.server.set(r.check_target(), {200, answer("0.2.0", "http://updates.example/pkg.tar.gz",
                                                         shell_test::base64_of(sig))});
         },
         "plain http is refused"},
    };
    for (const auto& c : cases) {
        c.arrange();
        // A fresh counter for each case makes the counts below belong to that case alone.
        Counting counting;
        auto outcome = updates::check_and_install(r.config, counting.flow());
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_NE(outcome.error().find(c.error_part), std::string::npos) << c.name << ": " << outcome.error();
        // The question comes first and the package is examined after it, so even a refused package
        // has been asked about once.
        EXPECT_EQ(counting.asked, 1) << c.name;
        EXPECT_EQ(counting.installed, 0) << c.name;
        EXPECT_EQ(counting.restarted, 0) << c.name;
    }
}

// Calls install_package directly, without server or signature, on a small program folder. Refused
// packages come first and must leave the folder as it was; then a good one replaces it.
TEST(Updater, InstallSwapsTheFolderAndRefusesBadPackages) {
    Release r;
    fs::path program = r.dir.path() / "install" / "corvane-app";
    fs::create_directories(program / "share");
    // The program file is in both the old and the new version, while "old-only" exists only in the
    // old one. The second shows whether the folder was replaced or merely written over.
    testing_support::write_text(program / "corvane", "old");
    testing_support::write_text(program / "share" / "old-only", "x");

    // A package without the program, and one that climbs out, change nothing.
    auto no_program = updates::install_package(r.pack({{"other", "x"}}), program, "corvane");
    // A package is refused when it lacks the program file the caller names, since swapping it in
    // would leave nothing to start.
    ASSERT_FALSE(no_program.has_value());
    EXPECT_NE(no_program.error().find("no corvane"), std::string::npos);
    auto not_gzip = updates::install_package("plain text", program, "corvane");
    EXPECT_FALSE(not_gzip.has_value());
    EXPECT_EQ(testing_support::read_all(program / "corvane"), "old");

    // The file lies one level above the folder that is packed, so its name in the archive is
    // "../corvane". Unpacked without a check, it would land outside the target folder.
    fs::path evil = r.dir.path() / "evil";
    fs::create_directories(evil / "a");
    testing_support::write_text(evil / "corvane", "evil");
    // The -P option makes tar keep the leading "../", which it would otherwise strip from the
    // name.
    auto made = shell_test::run_tool({kTar, "-P", "-czf", (r.dir.path() / "evil.tar.gz").string(), "-C",
                                      (evil / "a").string(), "../corvane"});
    ASSERT_EQ(made.status, 0) << made.out;
    auto climbed =
        updates::install_package(testing_support::read_all(r.dir.path() / "evil.tar.gz"), program, "corvane");
    ASSERT_FALSE(climbed.has_value());
    EXPECT_NE(climbed.error().find("refused entry"), std::string::npos) << climbed.error();
    EXPECT_EQ(testing_support::read_all(program / "corvane"), "old");

    auto leftover = updates::install_package(r.pack({{"corvane", "new"}, {"share/new-only", "y"}}), program, "corvane");
    ASSERT_TRUE(leftover.has_value()) << leftover.error();
    EXPECT_EQ(testing_support::read_all(program / "corvane"), "new");
    EXPECT_TRUE(fs::exists(program / "share" / "new-only"));
    // A file that only the old version had is gone, so the folder was exchanged as a whole.
    EXPECT_FALSE(fs::exists(program / "share" / "old-only"));
    // The old folder waits beside it for removal.
    EXPECT_EQ(leftover->parent_path(), program.parent_path());
    // The search goes through all levels, so the test does not depend on how the old files are
    // arranged inside the leftover folder.
    bool old_found = false;
    for (auto& e : fs::recursive_directory_iterator(*leftover))
        if (e.path().filename() == "old-only") old_found = true;
    EXPECT_TRUE(old_found);
}

// Runs the update as a process of its own: the probe checks, installs over its own folder and
// starts the new copy, and both copies write to one record file. The test reads that file to learn
// what happened in which copy.
TEST(Updater, FullInstallAndRelaunchOfARunningProgram) {
    Release r;
    const fs::path probe = SHELL_UPDATE_PROBE;
    const std::string exe_name = probe.filename().string();
    // The parent folder "programs" holds nothing but the program, so at the end anything left over
    // from the swap would show up there.
    fs::path program = r.dir.path() / "programs" / "app";
    fs::create_directories(program);
    fs::copy_file(probe, program / exe_name);
    testing_support::write_text(program / "marker.txt", "0.1.0");
    // The new version: the same program, another marker.
    fs::path next = r.dir.path() / "next" / "app";
    fs::create_directories(next);
    // Both versions are the same binary, and only marker.txt tells which folder a copy was started
    // from.
    fs::copy_file(probe, next / exe_name);
    testing_support::write_text(next / "marker.txt", "0.2.0");
    auto packed = shell_test::run_tool({kTar, "-czf", r.package.string(), "-C", (r.dir.path() / "next").string(), "app"});
    ASSERT_EQ(packed.status, 0) << packed.out;
    r.offer("0.2.0", "0.2.0", testing_support::read_all(r.package));

    fs::path record = r.dir.path() / "record.txt";
    // These variables reach the probe because run_tool passes on the current environment. The
    // relaunched copy needs PROBE_RECORD too, as it writes nothing without it.
    r.env.set("PROBE_RECORD", record.string());
    r.env.set("PROBE_ANSWER", "install");
    r.env.set("LOCALAPPDATA", (r.dir.path() / "data").string());
    r.env.set("CORVANE_LANGUAGE", "en");
    // The public key is the only argument; the probe refuses to run with any other number of them.
    auto run = shell_test::run_tool({(program / exe_name).string(), r.key.public_base64()});
    EXPECT_EQ(run.status, 0) << run.out;
    std::string text;
    // The relaunched copy is not a child of this test and cannot be waited for, so its line is
    // polled for: 400 rounds of 50 ms, 20 s at most.
    for (int i = 0; i < 400 && text.find("relaunched") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = testing_support::read_all(record);
    }
    EXPECT_NE(text.find("marker 0.1.0"), std::string::npos) << text;
    EXPECT_NE(text.find("asked Update available | corvane 0.2.0 is available."), std::string::npos) << text;
    EXPECT_NE(text.find("installed"), std::string::npos) << text;
    // The relaunched copy is the new one, given only "--after-pid <old pid>".
    auto started = text.find("started ");
    ASSERT_NE(started, std::string::npos) << text;
    // The pid begins 8 characters after the start of "started " and ends at the next blank. In
    // "started 1234 marker" the blank is at 12, so the length is 12 - 0 - 8 = 4.
    std::string old_pid = text.substr(started + 8, text.find(' ', started + 8) - started - 8);
    // The count of 2 arguments is the option and the pid, so the public key was not handed on. The
    // marker was read by the new copy from its own folder.
    EXPECT_NE(text.find("relaunched " + old_pid + " args 2 marker 0.2.0"), std::string::npos) << text;
    EXPECT_EQ(testing_support::read_all(program / "marker.txt"), "0.2.0");
    // Only the program folder is left.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(program.parent_path())) left.push_back(e.path().filename().string());
    // The old folder that the swap sets aside must be gone by the time the new copy has written
    // its line.
    EXPECT_EQ(left, std::vector<std::string>{"app"});
}

}  // namespace

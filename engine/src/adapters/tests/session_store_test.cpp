/*
 * Checks, on real temporary folders, how a session document reaches disk and comes back, and how a
 * studio folder is locked against other users of it. A json::Value becomes a pretty and a compact
 * text, is staged in a temporary file, and is then either committed as session.json or discarded.
 * After a commit the module may hold the compact text and the document itself in memory, so
 * several tests change the file and check that the next answer follows the disk. Others provoke
 * failures with links, permissions, size limits and failing allocations, and check the error text
 * and the absence of leftovers.
 */
#include "adapters/session_store.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support.hpp"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/atomic_file.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/counting_hooks.hpp"

namespace session_store {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::Unprivileged;
using testing_support::read_all;
using testing_support::write_text;
using namespace std::chrono_literals;

// Copies the text out of its shared holder, so that the tests compare contents and not handles. If
// no text is held for the folder, the answer is nullopt, which is unequal to every string.
std::optional<std::string> written_compact(const fs::path& studio) {
    auto text = written_compact_shared(studio);
    if (!text) return std::nullopt;
    return *text;
}

// Text that does not parse is recorded as a failure and replaced by a default Value, so the test
// goes on without dereferencing an empty result.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value{};
}

// A one-byte signal between a test and its child process.
using testing_support::Pipe;
using testing_support::wait_child;

// The names of the folder's temporary files.
std::vector<std::string> temporaries(const fs::path& folder) {
    // Only the ".tmp" ending counts, whatever the rest of the name, so leftovers of any writer are
    // found. A folder that does not exist gives an empty list.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
}

TEST(SessionStore, WritesPrettyTextInDocumentOrder) {
    struct Case {
        const char* doc;
        const char* file;
    };
    // Empty arrays and objects stay on one line, and other containers put each element on its own
    // line, two spaces deeper. The gain of 0.0 beside the pan of 0 checks that a float does not
    // turn into an integer on the way.
    const Case cases[] = {
        {R"({"b": 1, "a": [], "c": {}})", "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {}\n}"},
        {R"({"name": "Chœur", "tracks": [{"gain": 0.0, "pan": 0}], "x": [1, [true, null]]})",
         "{\n  \"name\": \"Chœur\",\n  \"tracks\": [\n    {\n      \"gain\": 0.0,\n      \"pan\": 0\n    }\n  ],\n"
         "  \"x\": [\n    1,\n    [\n      true,\n      null\n    ]\n  ]\n}"},
        {"{}", "{}"},
    };
    for (const Case& c : cases) {
        TempDir t;
        const json::Value doc = parsed(c.doc);
        ASSERT_TRUE(write_session_json(t.path(), doc)) << c.doc;
        EXPECT_EQ(read_all(t.path() / "session.json"), c.file);
        EXPECT_TRUE(temporaries(t.path()).empty());
        auto back = read_session_json(t.path());
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, doc);  // order and number kinds survive
    }
}

TEST(SessionStore, KeepsTheCompactTextOfWhatItWrote) {
    // Strings that look like layout, escapes before quotes, empties, and nesting
    // deeper than the writer's ready-made indentation.
    std::string deep = R"({"k": "v"})";
    // Each round wraps the text in one more array with a string after it, so the object ends up
    // inside 70 arrays.
    for (int i = 0; i < 70; ++i) deep = "[" + deep + ", \"x: y\"]";
    const char* docs[] = {
        R"({"a: b": "c: d", "e": ["f: ", " g ", "h\\", "i\"j\\\": k"], "l": {}, "m": [], "n": {"o": [1, -2, 0.5]}})",
        R"(["a", "b: c", {"d": " : "}, [[]], {"e": {"f": null}}])",
        R"("a: b")",
        "3",
        deep.c_str(),
    };
    for (const char* text : docs) {
        TempDir t;
        const json::Value doc = parsed(text);
        // session_text makes both forms together. Comparing them with the plain JSON writers
        // catches a compact form that drops blanks inside strings, such as the one in "c: d",
        // along with the layout.
        const SessionText made = session_text(doc);
        EXPECT_EQ(made.pretty, json::to_pretty(doc)) << text;
        EXPECT_EQ(made.compact, json::to_compact(doc)) << text;
        ASSERT_TRUE(write_session_json(t.path(), doc)) << text;
        EXPECT_EQ(written_compact(t.path()), json::to_compact(doc)) << text;
        auto back = read_session_json(t.path());
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, doc);
    }
}

// Texts are written and read through room kept from the last one: a smaller
// session after a larger one is written and read whole, and nothing more.
TEST(SessionStore, ASmallerSessionAfterALargerOneIsWrittenAndReadExactly) {
    json::Array big;
    for (int i = 0; i < 200000; ++i) big.push_back(json::Value(i));
    json::Object large;
    large.push_unique("big", json::Value(std::move(big)));
    const json::Value small = parsed(R"({"a": [1, 2.5, "x"]})");
    const json::Value larger(std::move(large));
    TempDir t;
    // The third pass matters most: if the length of the larger text were still in effect, its tail
    // would follow the small session in the file or in what is read back.
    for (const json::Value* doc : {&small, &larger, &small}) {
        ASSERT_TRUE(write_session_text(t.path(), session_text(*doc)));
        EXPECT_EQ(read_all(t.path() / "session.json"), json::to_pretty(*doc));
        EXPECT_EQ(written_compact(t.path()), json::to_compact(*doc));
        auto back = read_session_json(t.path());
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, *doc);
    }
}

// The write in two halves: a staged text is in place only once committed; a
// discarded one leaves neither it nor its temporary file.
TEST(SessionStore, StagedSessionsLandOnlyWhenCommitted) {
    TempDir t;
    const json::Value first = parsed(R"({"a": 1})"), second = parsed(R"({"a": [2, {"b": "c"}]})");
    ASSERT_TRUE(write_session_json(t.path(), first));
    const std::string before = read_all(t.path() / "session.json");
    // Staging writes the new text beside session.json, which readers still see unchanged until the
    // commit.
    auto staged = stage_session_text(t.path(), session_text(second));
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_TRUE(fs::exists(staged->temporary));
    EXPECT_EQ(read_all(t.path() / "session.json"), before);
    discard_session(std::move(*staged));
    EXPECT_EQ(read_all(t.path() / "session.json"), before);
    // One entry is left in the folder, session.json itself, so the temporary file is gone whatever
    // its name was.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
    staged = stage_session_text(t.path(), session_text(second));
    ASSERT_TRUE(staged);
    ASSERT_TRUE(commit_session(t.path(), std::move(*staged)));
    EXPECT_EQ(read_all(t.path() / "session.json"), json::to_pretty(second));
    EXPECT_EQ(written_compact(t.path()), json::to_compact(second));
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

// Writes doc in two halves, offering it to be kept; whether it was kept.
bool write_keeping(const fs::path& studio, json::Value& doc) {
    // The document is offered to both halves: staging sees it together with its text, and the
    // commit may move it out. The text is made from doc here, while doc is still whole.
    auto staged = stage_session_text(studio, session_text(doc), &doc);
    EXPECT_TRUE(staged) << staged.error().text();
    if (!staged) return false;
    auto c = commit_session(studio, std::move(*staged), &doc);
    EXPECT_TRUE(c) << c.error().text();
    // A kept document has been moved out, which leaves null behind; one that was refused is still
    // in doc.
    return doc.is_null();
}

// take_session_json answers as read_session_json does for the file in place.
void expect_taken_as_read(const fs::path& studio, const std::string& label) {
    // The plain read supplies the reference for whatever is on disk now, failures included. A
    // document kept in memory that no longer matches the file shows up as a difference, and so
    // does a wrong error text.
    auto expected = read_session_json(studio);
    auto got = take_session_json(studio);
    ASSERT_EQ(got.has_value(), expected.has_value()) << label;
    if (got) EXPECT_EQ(*got, *expected) << label;
    else EXPECT_EQ(got.error().text(), expected.error().text()) << label;
}

// The document kept from a write stands for session.json only while that
// write's file is in place, and is handed over once.
TEST(SessionStore, AKeptDocumentStandsForTheFileItWroteAndNothingElse) {
    const json::Value ours = parsed(R"({"name": "A", "bpm": 120.0, "tracks": [{"clips": [1, 2.5, "x"]}]})");
    // The two documents differ only in one letter of the name, so their texts have equal length
    // and the file size cannot reveal the change.
    const std::string theirs = json::to_pretty(parsed(R"({"name": "B", "bpm": 120.0, "tracks": [{"clips": [1, 2.5, "x"]}]})"));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}},
        {"replaced by another writer",
         [&](const fs::path& f) {
             // Writing elsewhere and renaming puts a different file under the same name, as a
             // writer that replaces files atomically would.
             write_text(f.parent_path() / "elsewhere", theirs);
             fs::rename(f.parent_path() / "elsewhere", f);
         }},
        {"rewritten in place, same length, modification time set back",
         [&](const fs::path& f) {
             struct stat st {};
             ASSERT_EQ(::stat(f.c_str(), &st), 0);
             // A later clock tick, as any other writer's would be.
             std::this_thread::sleep_for(50ms);
             // Opened without O_TRUNC, so the same file stays in place and its length never
             // changes.
             const int fd = ::open(f.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
             ::close(fd);
             // Puts access and modification time back as they were. The status change time cannot
             // be set this way and moves on instead, so size, identity and modification time all
             // look untouched while that one differs.
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
        {"removed", [](const fs::path& f) { fs::remove(f); }},
    };
    for (const Case& c : cases) {
        TempDir t;
        // Works on a copy, because a kept document is moved out and ours is needed for the next
        // case.
        json::Value doc = ours;
        ASSERT_TRUE(write_keeping(t.path(), doc)) << c.name;
        c.change(t.path() / "session.json");
        expect_taken_as_read(t.path(), c.name);
        // The kept document was handed over by the first take, so this one has to give the same
        // answer without it.
        expect_taken_as_read(t.path(), std::string(c.name) + ", taken again");
    }
}

// A document whose written text would not read back as itself is not kept:
// the next edit reads the file and meets what a fresh read meets.
TEST(SessionStore, ADocumentWhoseTextReadsOtherwiseIsNotKept) {
    // Puts depth arrays around a small object: nested(2) is [[{"k": 1}]].
    const auto nested = [](int depth) {
        json::Value v = parsed(R"({"k": 1})");
        for (int i = 0; i < depth; ++i) {
            json::Array a;
            a.push_back(std::move(v));
            v = json::Value(std::move(a));
        }
        return v;
    };
    json::Object ill_formed;
    ill_formed.push_unique("name", json::Value(std::string("\xC3(")));
    // The first document holds bytes that are not UTF-8 and the last is nested deeper than the
    // reader's limit. The 40 arrays in between are well within what the reader accepts, as the 70
    // in an earlier test show, yet such a document is not kept either; the limit for keeping is
    // lower than the one for reading.
    const json::Value docs[] = {json::Value(std::move(ill_formed)), nested(40), nested(json::TextReader::kMaxDepth + 2)};
    for (const json::Value& d : docs) {
        TempDir t;
        json::Value doc = d;
        EXPECT_FALSE(write_keeping(t.path(), doc));
        // A refused document must come back unchanged, since the caller still owns it.
        EXPECT_EQ(doc, d);
        expect_taken_as_read(t.path(), json::to_compact(d).substr(0, 40));
    }
}

// Allocations failing anywhere in a commit: the answer tells what is in
// place, no temporary file is left, and the next edit starts from the file.
TEST(SessionStore, ACommitRunningOutOfMemoryAnswersWhatIsInPlace) {
    const json::Value first = parsed(R"({"a": 1})"), second = parsed(R"({"a": [2, {"b": "c"}]})");
    std::uint64_t allocations = 0;
    {
        TempDir t;
        ASSERT_TRUE(write_session_json(t.path(), first));
        json::Value keep = second;
        auto staged = stage_session_text(t.path(), session_text(second), &keep);
        ASSERT_TRUE(staged);
        // Counting starts after staging, so the total covers the commit alone and gives the range
        // of failure points for the loop below.
        counting_hooks::Scope scope;
        ASSERT_TRUE(commit_session(t.path(), std::move(*staged), &keep));
        allocations = scope.counts().allocations;
    }
    ASSERT_GT(allocations, 2u);
    int failed = 0;
    // Every round starts with a new folder and the first document in place, then lets allocations
    // fail from a later point than the round before.
    for (std::uint64_t after = 0; after <= allocations; ++after) {
        TempDir t;
        ASSERT_TRUE(write_session_json(t.path(), first));
        json::Value keep = second;
        auto staged = stage_session_text(t.path(), session_text(second), &keep);
        ASSERT_TRUE(staged);
        std::expected<void, IoError> r;
        {
            // The failure is confined to this block. The checks below allocate memory themselves
            // and would otherwise fail for the wrong reason.
            counting_hooks::FailAfter fail(after);
            r = commit_session(t.path(), std::move(*staged), &keep);
        }
        failed += r ? 0 : 1;
        // Success must mean that the second document is on disk, failure that the first still is;
        // an answer that contradicts the file is the fault this looks for.
        EXPECT_EQ(read_all(t.path() / "session.json"), json::to_pretty(r ? second : first)) << after;
        EXPECT_TRUE(temporaries(t.path()).empty()) << after;
        // After a failed commit the offered document must not be handed out in place of the older
        // file.
        auto now = take_session_json(t.path());
        ASSERT_TRUE(now) << after;
        EXPECT_EQ(*now, r ? second : first) << after;
    }
    // At least one round has to report failure, or the loop has tested nothing. No exact number is
    // demanded, because a commit may succeed despite a failed allocation.
    EXPECT_GT(failed, 0);
}

// Background jobs run in the order given, each once.
TEST(SessionStore, LaterJobsRunInOrder) {
    std::mutex m;
    std::condition_variable done;
    std::vector<int> ran;
    // i is captured by value because the loop has moved on by the time a job runs; the rest is
    // shared by reference. Notifying with the lock still held keeps the test from seeing the
    // fiftieth entry and destroying done while notify_one is running.
    for (int i = 0; i < 50; ++i)
        run_later([&, i] {
            std::lock_guard lock(m);
            ran.push_back(i);
            done.notify_one();
        });
    std::unique_lock lock(m);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(SessionStore, ReadFailuresNameThePathUnlessTheJsonIsBad) {
    struct Case {
        const char* name;
        const char* content;  // null: no session.json
        IoKind kind;
        std::string after_path;  // the text after "<path>: ", or the whole text for JSON faults
    };
    // The expected text for malformed JSON comes from the parser itself, so this test does not
    // depend on its wording. That case carries no path, while the other two begin with the path of
    // session.json.
    const std::string bad_json = "{\"a\": [1,}";
    const Case cases[] = {
        {"missing", nullptr, IoKind::not_found, "No such file or directory"},
        {"not utf-8", "{\"a\": \"\xC3\x28\"}", IoKind::invalid_data, "stream did not contain valid UTF-8"},
        {"malformed", bad_json.c_str(), IoKind::other, json::parse(bad_json).error().message},
    };
    for (const Case& c : cases) {
        TempDir t;
        if (c.content) write_text(t.path() / "session.json", c.content);
        const auto started = std::chrono::steady_clock::now();
        auto r = read_session_json(t.path());
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        if (c.kind == IoKind::other)
            EXPECT_EQ(r.error().text(), c.after_path) << c.name;
        else
            EXPECT_EQ(r.error().text(), (t.path() / "session.json").string() + ": " + c.after_path) << c.name;
        // Twenty waits of 25 ms would take 500 ms, so staying below 400 ms shows that these
        // failures are not retried.
        EXPECT_LT(took, 400ms) << c.name << ": answered before 20 retries could pass";
    }
}

TEST(SessionStore, ReadOfAMissingStudioFolderIsNotFound) {
    TempDir t;
    auto r = read_session_json(t.path() / "nowhere");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::not_found);
    // Unlike lock_studio, reading must not create the folder it was asked about.
    EXPECT_FALSE(fs::exists(t.path() / "nowhere"));
}

TEST(SessionStore, FailedRenameNamesTheTargetAndLeavesNoTemporaryFile) {
    // A folder in the target's place makes the rename fail at once.
    for (const char* name : {"projects.json", "session.json", "plain"}) {
        TempDir t;
        const fs::path target = t.path() / name;
        // A file cannot be renamed over a folder, which gives EISDIR. The folder inside lets the
        // test see that the target was not cleared away to make room.
        fs::create_directories(target / "inside");
        auto r = write_json_atomic(target, "{\"v\":1}");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().text(), target.string() + ": " + std::system_category().message(EISDIR));
        EXPECT_TRUE(temporaries(t.path()).empty()) << name;
        EXPECT_TRUE(fs::is_directory(target / "inside")) << name;
    }
}

// The accepted form is the stem, two decimal numbers, an optional part of exactly 16 lowercase hex
// digits, and ".tmp". The stem has to match whole, so "sessions.12.0.tmp" does not pass for
// "session". Old fixed names such as "session.json.tmp" are not recognised.
TEST(SessionStore, TemporaryNamesAreKnownByTheirForm) {
    const std::pair<const char*, bool> cases[] = {
        {"session.12.0.tmp", true},           {"session.12.3.00ff00ff00ff00ff.tmp", true},
        {"historique.9.1.tmp", false},        {"session.json.tmp", false},
        {"session.12.tmp", false},            {"session.12.3.00FF00FF00FF00FF.tmp", false},
        {"session.12.3.abc.tmp", false},      {"session..3.tmp", false},
        {"session.12.3.00ff00ff00ff00ff.7.tmp", false}, {"sessions.12.0.tmp", false},
    };
    for (const auto& [name, yes] : cases) EXPECT_EQ(atomic_file::is_temporary_name(name, "session"), yes) << name;
    // Ties the generator to the recogniser: a name made for "session.json" must be known under the
    // stem "session", without the extension.
    EXPECT_TRUE(atomic_file::is_temporary_name(atomic_file::temporary_name("session.json"), "session"));
    EXPECT_TRUE(atomic_file::is_temporary_name("historique.9.1.tmp", "historique"));
}

TEST(SessionStore, LinksPlantedAtTemporaryNamesAreNeverWrittenThrough) {
    // A writer of the same process id planted links at the names its next
    // temporary files could take; the old fixed names are links too.
    TempDir t;
    const fs::path studio = t.path() / "studio";
    const fs::path outside = t.path() / "outside.txt";
    fs::create_directory(studio);
    write_text(outside, "precious");
    write_text(studio / "session.json", "{}");
    for (const char* fixed : {"session.json.tmp", "projects.json.tmp"})
        fs::create_symlink(outside, studio / fixed);
    // Drawing one name reveals the process id and the current counter. In "session.12.3.ab.tmp"
    // the pid starts at 8, after "session.", so pid is "12", at is 11 and n is 3.
    const std::string next = atomic_file::temporary_name("session.json");
    // "session.<pid>.<n>.<random>.tmp"
    const std::string pid = next.substr(8, next.find('.', 8) - 8);
    const std::size_t at = 8 + pid.size() + 1;
    const std::uint64_t n = std::stoull(next.substr(at, next.find('.', at) - at));
    // Plants links for the next 49 counter values, in the form without the random part.
    for (std::uint64_t k = n + 1; k < n + 50; ++k)
        fs::create_symlink(outside, studio / ("session." + pid + "." + std::to_string(k) + ".tmp"));
    int written = 0;
    // A write that meets a planted link may fail, so up to 60 attempts are allowed, more than
    // there are links. The loop stops at the first success, which is why written must be exactly
    // 1.
    for (int i = 0; i < 60; ++i) {
        if (write_session_json(studio, parsed(R"({"n": 1})"))) {
            ++written;
            break;
        }
    }
    EXPECT_EQ(written, 1);
    // An open that followed a link would have overwritten this file.
    EXPECT_EQ(read_all(outside), "precious");
    EXPECT_EQ(read_all(studio / "session.json"), "{\n  \"n\": 1\n}");
    EXPECT_FALSE(fs::is_symlink(studio / "session.json"));
}

TEST(SessionStore, FailedTemporaryWriteLeavesTargetAndNoTemporaryFile) {
    // A file size limit cuts the write short after part of it went out.
    TempDir t;
    write_text(t.path() / "session.json", "{\"old\": true}");
    struct sigaction ignore {}, old_action {};
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
    // write fail with EFBIG, which the test can examine.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so it can be raised again afterwards. The blob of 100000
    // characters is far larger than 4096, so the file is cut off partway.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    json::Object big;
    big.set("blob", std::string(100000, 'x'));
    auto r = write_session_json(t.path(), json::Value(big));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    // The checks start after limit and signal action are restored, because a failing ASSERT
    // returns at once and would leave both in force for later tests.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::system_category().message(EFBIG));  // no path: returned as it is
    EXPECT_EQ(read_all(t.path() / "session.json"), "{\"old\": true}");
    EXPECT_TRUE(temporaries(t.path()).empty());
}

TEST(SessionStore, ReadOnlyFolderRefusesTheTemporaryWrite) {
    TempDir t;
    // Root is not bound by the folder's mode bits, so the refusal can only be seen as an ordinary
    // user.
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "cannot run as an ordinary user";
    const fs::path studio = t.path() / "song";
    fs::create_directory(studio);
    write_text(studio / "session.json", "{\"old\": true}");
    ::chmod(studio.c_str(), 0555);
    auto r = write_session_json(studio, parsed(R"({"new": 1})"));
    // No temporary file can be created here, so the write fails before any rename; the error has
    // no path in front, as with the other failed temporary write.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::permission_denied);
    EXPECT_EQ(r.error().text(), std::system_category().message(EACCES));
    EXPECT_EQ(read_all(studio / "session.json"), "{\"old\": true}");
    EXPECT_TRUE(temporaries(studio).empty());
}

// A folder that refuses renames, holding a file to rename.
fs::path locked_folder(const fs::path& root) {
    // Both files are written before the mode changes, since 0555 afterwards forbids adding,
    // removing or renaming entries. Callers must already be running as an ordinary user.
    const fs::path studio = root / "song";
    fs::create_directory(studio);
    write_text(studio / "session.json", "{\"old\": true}");
    write_text(studio / "new.tmp", "{\"new\": 1}");
    ::chmod(studio.c_str(), 0555);
    return studio;
}

TEST(SessionStore, RenameDeniedThroughEveryRetryFails) {
    TempDir t;
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "cannot run as an ordinary user";
    const fs::path studio = locked_folder(t.path());
    const auto started = std::chrono::steady_clock::now();
    auto r = rename_retry(studio / "new.tmp", studio / "session.json");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    // A denied rename is tried again until the attempts run out, and the last refusal is what the
    // caller gets.
    EXPECT_EQ(r.error().kind, IoKind::permission_denied);
    EXPECT_EQ(r.error().text(), std::system_category().message(EACCES));
    EXPECT_GE(took, 20 * 25ms);  // 21 attempts, 25 ms apart
    EXPECT_EQ(read_all(studio / "session.json"), "{\"old\": true}");
}

TEST(SessionStore, RenameSucceedsOnceTheDenialEnds) {
    TempDir t;
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "cannot run as an ordinary user";
    const fs::path studio = locked_folder(t.path());
    // Permission returns after about 60 ms. With attempts 25 ms apart, those near 0, 25 and 50 ms
    // are refused and one near 75 ms can succeed.
    std::thread opener([&] {
        std::this_thread::sleep_for(60ms);
        ::chmod(studio.c_str(), 0755);
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = rename_retry(studio / "new.tmp", studio / "session.json");
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before any ASSERT can return, because destroying a thread that is still joinable ends
    // the program.
    opener.join();
    ASSERT_TRUE(r) << r.error().text();
    // The opener starts before the clock is read, so the measured time can be a little under 60
    // ms; the bound of 50 leaves room for that.
    EXPECT_GE(took, 50ms);
    EXPECT_EQ(read_all(studio / "session.json"), "{\"new\": 1}");
}

TEST(SessionStore, RetriedOperationsAnswerWithoutPath) {
    TempDir t;
    const fs::path d = t.path();
    write_text(d / "file", "a");
    fs::create_directories(d / "full" / "x");
    fs::create_directory(d / "empty");
    struct Case {
        const char* name;
        std::expected<void, IoError> result;
        std::optional<IoKind> kind;  // none: success
        int code = 0;
    };
    // The operations run while this array is being filled, and a braced list is evaluated in
    // order. The entries build on each other: "file" is renamed and so is missing for the next
    // rename, "moved" is removed and then missing, and "empty" is refused as a file before it is
    // removed as a folder. Reordering them changes the results.
    const Case cases[] = {
        {"rename", rename_retry(d / "file", d / "moved"), std::nullopt},
        {"rename missing", rename_retry(d / "file", d / "again"), IoKind::not_found, ENOENT},
        {"remove file", remove_file_retry(d / "moved"), std::nullopt},
        {"remove missing file", remove_file_retry(d / "moved"), IoKind::not_found, ENOENT},
        {"remove folder as file", remove_file_retry(d / "empty"), IoKind::other, EISDIR},
        {"remove empty folder", remove_dir_retry(d / "empty"), std::nullopt},
        {"remove full folder", remove_dir_retry(d / "full"), IoKind::other, ENOTEMPTY},
        {"append into missing folder", append_retry(d / "none" / "log", "x"), IoKind::not_found, ENOENT},
    };
    for (const Case& c : cases) {
        if (!c.kind) {
            EXPECT_TRUE(c.result) << c.name << ": " << c.result.error().text();
            continue;
        }
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().kind, *c.kind) << c.name;
        // The whole text is the system's message, so the caller has to add the path if it wants
        // one.
        EXPECT_EQ(c.result.error().text(), std::system_category().message(c.code)) << c.name;
    }
    EXPECT_FALSE(fs::exists(d / "file"));
    EXPECT_TRUE(fs::exists(d / "full" / "x"));
    EXPECT_FALSE(fs::exists(d / "empty"));
}

TEST(SessionStore, AppendCreatesThenExtends) {
    TempDir t;
    const fs::path f = t.path() / "log";
    ASSERT_TRUE(append_retry(f, "one\n"));
    ASSERT_TRUE(append_retry(f, "two\n"));
    // Appending nothing succeeds and leaves the content as it was.
    ASSERT_TRUE(append_retry(f, ""));
    EXPECT_EQ(read_all(f), "one\ntwo\n");
}

TEST(SessionStore, AppendIntoReadOnlyFolderIsDenied) {
    TempDir t;
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "cannot run as an ordinary user";
    const fs::path studio = t.path() / "song";
    fs::create_directory(studio);
    ::chmod(studio.c_str(), 0555);
    // The log does not exist yet, so appending has to create it, and that is what the read-only
    // folder refuses.
    auto r = append_retry(studio / "log", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::permission_denied);
    EXPECT_EQ(r.error().text(), std::system_category().message(EACCES));
    EXPECT_FALSE(fs::exists(studio / "log"));
}

// Ill-formed bytes become U+FFFD, while valid text, four-byte characters included, passes
// unchanged. A lone \xC3 gives one replacement and the three bytes of a surrogate give three, as
// in the rule for peak file names.
TEST(SessionStore, PathTextReplacesIllFormedBytes) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"/songs/Chœur/studio", "/songs/Chœur/studio"},
        {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
        {"/\xC3", "/\xEF\xBF\xBD"},
        {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"/\xF0\x9F\x8E\xB5", "/\xF0\x9F\x8E\xB5"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_text(fs::path(c.bytes)), c.text) << c.bytes;
}

// Taking the lock creates the studio folder with all its parents, here three levels. The lock file
// carries no data; only the lock on it counts.
TEST(StudioLock, CreatesTheFolderAndAnEmptyLockFile) {
    TempDir t;
    const fs::path studio = t.path() / "a" / "b" / "studio";
    auto lock = lock_studio(studio);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(fs::is_regular_file(studio / ".session.lock"));
    EXPECT_EQ(fs::file_size(studio / ".session.lock"), 0u);
}

// The lock belongs to the handle and not to the process, so two threads of one program exclude
// each other just as two programs do.
TEST(StudioLock, SecondHandleInTheSameProcessIsExcluded) {
    TempDir t;
    auto first = lock_studio(t.path());
    ASSERT_TRUE(first);
    auto probe = try_lock_studio(t.path());
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind, IoKind::would_block);

    StudioLock moved = std::move(*first);  // moving keeps the lock
    // After the move just one object answers for the lock, so destroying the old one cannot
    // release it; the next probe shows the folder is still locked.
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(try_lock_studio(t.path()));

    auto waiter = std::async(std::launch::async, [&] { return lock_studio(t.path()); });
    // A timeout means the other thread is still waiting inside lock_studio. Releasing the lock is
    // what lets it return, and the handle it brings back then shuts out further attempts.
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    moved.release();
    auto second = waiter.get();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(try_lock_studio(t.path()));
    second->release();
    auto free = try_lock_studio(t.path());
    EXPECT_TRUE(free && free->held());
}

// Nobody calls release here: the end of the inner block destroys the handle, and that alone must
// free the lock.
TEST(StudioLock, ClosingTheHandleReleases) {
    TempDir t;
    { auto lock = lock_studio(t.path()); ASSERT_TRUE(lock); }
    EXPECT_TRUE(try_lock_studio(t.path()));
}

// Unlike lock_studio, the trying form leaves a folder that does not exist alone and answers
// not_found, so a mere probe has no effect on disk.
TEST(StudioLock, TryOnAMissingFolderFailsAndCreatesNothing) {
    TempDir t;
    auto r = try_lock_studio(t.path() / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::not_found);
    EXPECT_FALSE(fs::exists(t.path() / "missing"));
}

// Both ways of locking must refuse a symbolic link with ELOOP and name the lock file. With a
// dangling link, following it would create a file outside the studio; with a live one, it would
// lock and perhaps alter an unrelated file.
TEST(StudioLock, ALinkInTheLockFilesPlaceIsAnErrorNamingIt) {
    for (const bool dangling : {true, false}) {
        TempDir t;
        const fs::path studio = t.path() / "studio";
        const fs::path outside = t.path() / "elsewhere";
        fs::create_directory(studio);
        if (!dangling) write_text(outside, "x");
        fs::create_symlink(outside, studio / ".session.lock");
        const std::string named = (studio / ".session.lock").string() + ": " + std::system_category().message(ELOOP);
        auto waiting = lock_studio(studio);
        ASSERT_FALSE(waiting) << dangling;
        EXPECT_EQ(waiting.error().text(), named);
        auto trying = try_lock_studio(studio);
        ASSERT_FALSE(trying) << dangling;
        EXPECT_EQ(trying.error().text(), named);
        EXPECT_EQ(fs::exists(outside), !dangling);
        if (!dangling) {
            EXPECT_EQ(read_all(outside), "x");
        }
    }
}

TEST(SessionStore, AppendRefusesALinkInTheFilesPlace) {
    TempDir t;
    write_text(t.path() / "target", "keep");
    fs::create_symlink(t.path() / "target", t.path() / "log");
    // The link leads to a writable file, so only the refusal to follow links can make this append
    // fail.
    auto r = append_retry(t.path() / "log", "x\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::system_category().message(ELOOP));
    EXPECT_EQ(read_all(t.path() / "target"), "keep");
}

TEST(StudioLock, LockUnderAFileFails) {
    TempDir t;
    write_text(t.path() / "file", "");
    // A plain file stands where a parent folder is needed, so the studio cannot be created. The
    // test asks only for some error text, not for a particular wording.
    auto r = lock_studio(t.path() / "file" / "studio");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
}

TEST(StudioLock, ExcludesAnotherProcessBothWays) {
    TempDir t;
    const fs::path studio = t.path();
    // The child holds the lock until told to let go.
    Pipe locked, let_go;
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto lock = lock_studio(studio);
        // The child leaves through _exit, which runs no destructors, so its copy of the TempDir
        // does not act on the folder the parent is still using. Exit code 1 makes the parent's
        // wait_child check fail.
        if (!lock) ::_exit(1);
        locked.send();
        // The wait has a limit, so the child ends by itself if the parent stops at a failed check.
        let_go.wait(10s);
        ::_exit(0);
    }
    // Probing begins only once the child has reported that it holds the lock; an earlier probe
    // could succeed simply because the child had not got that far.
    ASSERT_TRUE(locked.wait(10s));
    auto probe = try_lock_studio(studio);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind, IoKind::would_block);
    let_go.send();
    EXPECT_EQ(wait_child(holder), 0);
    {
        // The child ended without calling release, so this also shows that the end of a process
        // frees its lock.
        auto free = try_lock_studio(studio);
        EXPECT_TRUE(free);
    }

    // The child waits while this process holds the lock.
    auto mine = lock_studio(studio);
    ASSERT_TRUE(mine);
    Pipe got;
    const pid_t waiter = ::fork();
    if (waiter == 0) {
        auto lock = lock_studio(studio);
        if (!lock) ::_exit(1);
        got.send();
        ::_exit(0);
    }
    // No signal within 150 ms means that the child has not obtained the lock while mine holds it.
    // After the release the signal must arrive.
    EXPECT_FALSE(got.wait(150ms));
    mine->release();
    EXPECT_TRUE(got.wait(10s));
    EXPECT_EQ(wait_child(waiter), 0);
}

}  // namespace
}  // namespace session_store

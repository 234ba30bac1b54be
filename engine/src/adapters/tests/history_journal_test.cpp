/*
 * Checks the undo and redo journal, a text file beside session.json that grows by appended lines,
 * and the cached view of it kept for a studio folder. An edit runs reconcile, record_push, the
 * session write and settle, in that order; a step uses record_step in place of record_push, and a
 * failed session write calls take_back with the mark. The helpers edit and step follow this path.
 * Many tests compare the file byte for byte, and expect_consistent requires the cache, the file
 * and a fresh parse to agree. Writers in several processes take lock_studio around each push.
 */
#include "adapters/history_journal.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace history_journal {
namespace {
namespace fs = std::filesystem;
using testing_support::Unprivileged;
using testing_support::read_all;
using testing_support::write_text;

// A temporary studio whose cached journal state goes with it.
class TempDir : public testing_support::TempDir {
public:
    TempDir() : testing_support::TempDir("corvane-journal") {}
    // The body of this destructor runs before the base class is destroyed, so path() can still be
    // used. Without forget, a later folder with the same path could meet this one's cached state.
    ~TempDir() { forget(path()); }
};
using namespace std::chrono_literals;
using session_store::IoKind;

// The line a journal has to open with. A file that starts otherwise parses as empty and not clean,
// so the expected texts in these tests begin with it.
const std::string M = "corvane-history\t1\n";

using testing_support::Pipe;
using testing_support::wait_child;

// Keys keep the order in which they are set, which matters because texts are compared byte for
// byte: doc(3) is written as {"version":2,"n":3}.
json::Value doc(int n) {
    json::Object o;
    o.set("version", 2);
    o.set("n", n);
    return json::Value(std::move(o));
}

std::string text(int n) { return json::to_compact(doc(n)); }

// A document whose compact text is exactly bytes long.
json::Value sized(std::size_t bytes, int n = 0) {
    json::Object o;
    const std::string tag = std::to_string(n);
    o.set("n", tag);
    // The fixed characters are 6 before the tag, 10 between tag and blob and 2 at the end, 18 in
    // all. sized(100000, 7) thus holds 99981 "x". bytes must be at least 18 plus the tag's length,
    // or the unsigned subtraction wraps.
    o.set("blob", std::string(bytes - 18 - tag.size(), 'x'));  // {"n":"<tag>","blob":"<x...>"}
    return json::Value(std::move(o));
}

std::vector<std::string> texts(const std::vector<Entry>& list) {
    std::vector<std::string> out;
    for (const Entry& e : list) out.push_back(e.text());
    return out;
}

std::vector<std::string> texts_of(std::initializer_list<int> ns) {
    std::vector<std::string> out;
    for (int n : ns) out.push_back(text(n));
    return out;
}

fs::path journal(const fs::path& studio) { return studio / "historique.journal"; }

// The cached view, the file and a fresh reading of it agree.
void expect_consistent(const fs::path& studio) {
    // The file is read before load, because load may itself rewrite a damaged or oversized
    // journal. The check therefore also demands that load had nothing to change.
    const std::string file = read_all(journal(studio));
    auto state = load(studio);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->size, file.size());
    const Parsed fresh = parse(file);
    EXPECT_TRUE(fresh.clean);
    EXPECT_EQ(texts(fresh.state.undo), texts(state->undo));
    EXPECT_EQ(texts(fresh.state.redo), texts(state->redo));
}

// The runner's order: reconcile, the journal, then session.json; a failed
// write takes the journal back. Answers whether the write landed.
bool edit(const fs::path& studio, const json::Value& after) {
    // The document from before the edit goes into the journal, since that is what an undo has to
    // bring back; the new one goes only to session.json.
    auto before = session_store::read_session_json(studio);
    EXPECT_TRUE(before) << before.error().text();
    if (!before) return false;
    const std::string text = entry_text(*before);
    // A group left by a write that did not land has to be gone before a new line is put on top of
    // it, as reconcile looks at the last group.
    EXPECT_TRUE(reconcile(studio, *before, text));
    auto mark = record_push(studio, text);
    EXPECT_TRUE(mark) << mark.error().text();
    if (!mark) return false;
    // The journal line is already on disk here. If session.json cannot be replaced, the mark lets
    // take_back cut exactly that group off again.
    if (!session_store::write_session_json(studio, after)) {
        EXPECT_TRUE(take_back(studio, *mark));
        return false;
    }
    // From here on the group can no longer be taken back, which is what allows settle to compact
    // the file.
    EXPECT_TRUE(settle(studio));
    return true;
}

// Answers whether there was a step to take (and its write landed).
bool step(const fs::path& studio, bool redo) {
    auto current = session_store::read_session_json(studio);
    EXPECT_TRUE(current);
    if (!current) return false;
    const std::string text = entry_text(*current);
    EXPECT_TRUE(reconcile(studio, *current, text));
    // The current document moves to the opposite stack, and the entry taken from the chosen one
    // comes back as the document to write. An error means the step failed, whereas an empty
    // optional means the stack had nothing to give.
    auto pending = record_step(studio, redo, text);
    EXPECT_TRUE(pending) << pending.error().text();
    if (!pending || !*pending) return false;
    if (!session_store::write_session_json(studio, (*pending)->document)) {
        EXPECT_TRUE(take_back(studio, (*pending)->mark));
        return false;
    }
    EXPECT_TRUE(settle(studio));
    return true;
}

// No temporary file is left in the folder.
bool no_temporary(const fs::path& folder) {
    // With the error code, a folder that cannot be opened gives an empty listing instead of an
    // exception, and the answer is then true.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".tmp") return false;
    return true;
}

json::Value session(const fs::path& studio) {
    auto d = session_store::read_session_json(studio);
    EXPECT_TRUE(d);
    return d ? *d : json::Value{};
}

TEST(JournalParse, ReadsOpsInFileOrder) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> undo;
        std::vector<std::string> redo;
        bool clean;
    };
    // These payloads are not JSON. That is enough here, because parse accepts a payload on its
    // opening brace and leaves the JSON unread.
    const std::string a = "{a}", b = "{b}", c = "{c}";
    // "push" adds to undo and empties redo, while "u" and "r" add to one stack and leave the other
    // alone. "undo" removes the newest undo entry and puts its own payload on redo: after u {a}, u
    // {b}, undo {c}, undo holds {a} and redo {c}. "redo" is the mirror image. Reading stops at the
    // first line that does not fit; the entries before it are kept and clean becomes false.
    const Case cases[] = {
        {"magic only", M, {}, {}, true},
        {"empty file", "", {}, {}, false},
        {"magic without line feed", "corvane-history\t1", {}, {}, false},
        {"other version", "corvane-history\t2\npush\t{a}\n", {}, {}, false},
        {"magic with a blank", "corvane-history\t1 \npush\t{a}\n", {}, {}, false},
        {"pushes", M + "push\t{a}\npush\t{b}\n", {a, b}, {}, true},
        {"unfinished last line", M + "push\t{a}\npush\t{b}", {a}, {}, false},
        {"crlf", "corvane-history\t1\r\npush\t{a}\r\n\r\nu\t{b}\r\n", {a, b}, {}, true},
        {"empty lines", M + "\n\npush\t{a}\n\n", {a}, {}, true},
        {"compact form", M + "u\t{a}\nu\t{b}\nr\t{c}\n", {a, b}, {c}, true},
        {"push empties redo", M + "u\t{a}\nr\t{b}\npush\t{c}\n", {a, c}, {}, true},
        {"undo", M + "u\t{a}\nu\t{b}\nundo\t{c}\n", {a}, {c}, true},
        {"redo", M + "r\t{a}\nredo\t{b}\n", {b}, {}, true},
        {"undo on empty undo", M + "undo\t{a}\npush\t{b}\n", {}, {}, false},
        {"redo on empty redo", M + "u\t{a}\nredo\t{b}\nu\t{c}\n", {a}, {}, false},
        {"unknown op", M + "u\t{a}\npop\t{b}\nu\t{c}\n", {a}, {}, false},
        {"no tab", M + "u\t{a}\npush\nu\t{c}\n", {a}, {}, false},
        {"empty payload", M + "u\t{a}\npush\t\n", {a}, {}, false},
        {"payload not an object", M + "u\t{a}\npush\t[1]\n", {a}, {}, false},
        {"payload JSON not checked", M + "u\t{broken\n", {"{broken"}, {}, true},
        {"payload keeps later tabs", M + "u\t{\"k\":\"\t\"}\n", {"{\"k\":\"\t\"}"}, {}, true},
        {"drop 0", M + "u\t{a}\ndrop\t0\n", {a}, {}, true},
        {"drop +1", M + "u\t{a}\nu\t{b}\ndrop\t+1\n", {b}, {}, true},
        {"drop more than held", M + "u\t{a}\nr\t{b}\ndrop\t99\n", {}, {b}, true},
        {"drop max", M + "u\t{a}\ndrop\t18446744073709551615\n", {}, {}, true},
        {"drop overflow", M + "u\t{a}\ndrop\t18446744073709551616\nu\t{b}\n", {a}, {}, false},
        {"drop -1", M + "u\t{a}\ndrop\t-1\nu\t{b}\n", {a}, {}, false},
        {"drop lone plus", M + "u\t{a}\ndrop\t+\nu\t{b}\n", {a}, {}, false},
        {"drop empty", M + "u\t{a}\ndrop\t\nu\t{b}\n", {a}, {}, false},
        {"drop with text", M + "u\t{a}\ndrop\t1x\nu\t{b}\n", {a}, {}, false},
        {"drop with blank", M + "u\t{a}\ndrop\t 1\nu\t{b}\n", {a}, {}, false},
    };
    for (const Case& k : cases) {
        // A drop count is an unsigned 64-bit number with an optional plus sign.
        // 18446744073709551615 is accepted and simply empties undo, one more overflows and stops
        // the reading, and a minus sign, a blank or trailing text does so too. Drop takes the
        // oldest undo entries and leaves redo as it is.
        const Parsed p = parse(k.file);
        EXPECT_EQ(texts(p.state.undo), k.undo) << k.name;
        EXPECT_EQ(texts(p.state.redo), k.redo) << k.name;
        EXPECT_EQ(p.clean, k.clean) << k.name;
    }
}

// Reading a journal file (in blocks, entries read only when asked for)
// gives what parse gives for its text, entries short or long, with a
// sequence of several bytes cut by the reader's block; UTF-8 is checked on
// every complete line and only there.
TEST(JournalRead, TheFileReadsAsParseReadsItsText) {
    // Has to match the block size of the reader, or the two-byte character below would not fall
    // across a block border.
    constexpr std::size_t kBlock = 1 << 20;
    // A long entry whose "é" starts one byte before the reader's first block ends.
    const auto long_entry = [](char tag, std::size_t at) {
        // The first line takes 18 bytes and "u\t" two, so the entry starts at offset 20. Its
        // brace, the tag and at - 22 filler bytes put the first byte of "é" at offset at: with
        // kBlock - 1 that byte ends one block and the second byte opens the next.
        const std::size_t head = M.size() + 2;  // "u\t" before it
        return "{" + std::string(1, tag) + std::string(at - head - 2, 'x') + "\xC3\xA9}";
    };
    // B comes after A in the files, so its argument sets just its length, 9983 bytes; its "é" is
    // not meant to meet a border.
    const std::string A = long_entry('a', kBlock - 1), B = long_entry('b', 10000), C = "{c}";
    // Clean files, bad lines, an unfinished end and a foreign first line are mixed on purpose: the
    // block reader must stop at the same place as parse, not merely agree on good input.
    const std::vector<std::string> files = {
        M + "u\t" + A + "\npush\t" + B + "\npush\t" + C + "\n",
        M + "u\t" + A + "\r\nu\t" + B + "\r\n\r\nundo\t" + C + "\r\n",
        M + "u\t" + A + "\nr\t" + B + "\nredo\t" + C + "\ndrop\t1\n",
        M + "u\t" + A + "\npop\t" + B + "\nu\t" + C + "\n",
        M + "u\t" + A + "\nredo\t" + B + "\nu\t" + C + "\n",
        M + "u\t" + A + "\npush\t" + B,
        M + "u\t" + A + "\npush\t[" + B + "\n",
        "corvane-history\t2\nu\t" + A + "\n",
        M + "u\t" + A + "\nu\t" + B + "\xC3",  // a cut sequence in the unfinished last line
        M + "u\t" + A + "\n" + std::string(5000, 'z') + "\tq\n",
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        TempDir t;
        write_text(journal(t.path()), files[i]);
        const Parsed p = parse(files[i]);
        auto state = load_cached(t.path());
        ASSERT_TRUE(state) << i << ": " << state.error().text();
        EXPECT_EQ(texts(state->undo), texts(p.state.undo)) << i;
        EXPECT_EQ(texts(state->redo), texts(p.state.redo)) << i;
        EXPECT_EQ(state->last.op, p.state.last.op) << i;
        // A byte offset is compared along with the texts, because a reader that miscounted at a
        // block border could still return the right entries.
        EXPECT_EQ(state->last.start, p.state.last.start) << i;
        EXPECT_EQ(state->size, files[i].size()) << i;
    }
    // Bad UTF-8 in a complete line fails the whole load with invalid_data. The same cut byte in an
    // unfinished last line, as in the list above, does no harm. The third file shows that encoding
    // counts even in a line that has no tab and would be rejected anyway.
    for (const std::string& bad : {M + "u\t" + A + "\nu\t{\xC3}\n", M + "u\t" + A + "\xC3\nu\t{b}\n",
                                   M + "u\t{a}\n" + std::string(kBlock, 'y') + "\xFF\n"}) {
        TempDir t;
        write_text(journal(t.path()), bad);
        auto state = load_cached(t.path());
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind, IoKind::invalid_data);
    }
}

TEST(JournalTrim, KeepsFiftyEntriesAndThirtyTwoMiB) {
    constexpr std::size_t MiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::optional<std::string> line;
        std::size_t kept;
    };
    // The oldest entries go until at most 50 entries and 32 MiB remain, but the newest one stays
    // whatever its size, so a lone 40 MiB entry is kept. Four of 10 MiB are 40 MiB; dropping one
    // leaves 30 and three entries. The answer is the journal line to append, without its line
    // feed, or nothing if no entry went.
    const Case cases[] = {
        {"fifty small", std::vector<std::size_t>(50, 10), std::nullopt, 50},
        {"fifty-one small", std::vector<std::size_t>(51, 10), "drop\t1", 50},
        {"sixty small", std::vector<std::size_t>(60, 10), "drop\t10", 50},
        {"two of 20 MiB", {20 * MiB, 20 * MiB}, "drop\t1", 1},
        {"one of 40 MiB", {40 * MiB}, std::nullopt, 1},
        {"exactly 32 MiB", {16 * MiB, 16 * MiB}, std::nullopt, 2},
        {"four of 10 MiB", {10 * MiB, 10 * MiB, 10 * MiB, 10 * MiB}, "drop\t1", 3},
        {"empty", {}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        JournalState s;
        // The index at the front makes entries of equal size distinguishable, so the newest can be
        // recognised after trimming; the filler brings each to its exact size.
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            s.undo.emplace_back(std::to_string(i) + std::string(c.sizes[i] - std::to_string(i).size(), 'x'));
        s.redo.emplace_back(std::string(64 * MiB, 'r'));  // redo has no limit and does not count
        const auto newest = s.undo.empty() ? std::string() : s.undo.back().text();
        EXPECT_EQ(trim_undo(s), c.line) << c.name;
        EXPECT_EQ(s.undo.size(), c.kept) << c.name;
        if (!s.undo.empty()) {
            EXPECT_EQ(s.undo.back().text(), newest) << c.name;
        }
        EXPECT_EQ(s.redo.size(), 1u) << c.name;
    }
}

TEST(Journal, FirstPushCreatesMagicAndPushLine) {
    TempDir t;
    ASSERT_TRUE(push(t.path(), doc(0)));
    // push creates the journal and its first line by itself; there is no separate call to set up a
    // history.
    EXPECT_EQ(read_all(journal(t.path())), M + "push\t" + text(0) + "\n");
    auto c = counts(t.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->undo, 1u);
    EXPECT_EQ(c->redo, 0u);
    expect_consistent(t.path());
}

TEST(Journal, FiftyFirstPushAppendsADropLine) {
    TempDir t;
    // Documents 0 to 50 make 51 pushes, one above the limit. The last push must therefore be
    // followed at once by its drop line, which removes document 0 and leaves 1 as the oldest.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(push(t.path(), doc(i)));
    const std::string file = read_all(journal(t.path()));
    const std::string tail = "push\t" + text(50) + "\ndrop\t1\n";
    ASSERT_GE(file.size(), tail.size());
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
    auto state = load_cached(t.path());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->undo.size(), 50u);
    EXPECT_EQ(state->undo.front().text(), text(1));
    EXPECT_EQ(state->undo.back().text(), text(50));
    expect_consistent(t.path());
}

TEST(Journal, LargeDocumentsAreTrimmedByBytes) {
    constexpr std::size_t MiB = 1 << 20;
    {
        TempDir t;
        ASSERT_TRUE(push(t.path(), sized(20 * MiB, 1)));
        ASSERT_TRUE(push(t.path(), sized(20 * MiB, 2)));
        const std::string file = read_all(journal(t.path()));
        // The expected ending is 8 bytes long. Two documents of 20 MiB exceed the 32 MiB limit, so
        // the second push drops the first.
        EXPECT_EQ(file.substr(file.size() - 8), "\ndrop\t1\n");
        auto state = load_cached(t.path());
        ASSERT_TRUE(state);
        ASSERT_EQ(state->undo.size(), 1u);
        EXPECT_EQ(state->undo[0].text(), json::to_compact(sized(20 * MiB, 2)));
    }
    {
        TempDir t;
        ASSERT_TRUE(push(t.path(), sized(40 * MiB)));
        auto c = counts(t.path());
        ASSERT_TRUE(c);
        EXPECT_EQ(c->undo, 1u);
        // The payload is filler, so the word could come from nothing but a drop line. None is
        // written, since the only entry is also the newest.
        EXPECT_EQ(read_all(journal(t.path())).find("drop"), std::string::npos);
    }
}

TEST(Journal, UndoAndRedoWalkTheStacks) {
    TempDir t;
    const fs::path s = t.path();
    ASSERT_TRUE(session_store::write_session_json(s, doc(0)));
    edit(s, doc(1));
    edit(s, doc(2));
    auto state = load_cached(s);
    ASSERT_TRUE(state);
    EXPECT_EQ(texts(state->undo), texts_of({0, 1}));

    // Undo takes document 1 from the undo stack, makes it the session and puts the current
    // document 2 on redo.
    ASSERT_TRUE(step(s, false));
    EXPECT_EQ(session(s), doc(1));
    state = load_cached(s);
    EXPECT_EQ(texts(state->undo), texts_of({0}));
    EXPECT_EQ(texts(state->redo), texts_of({2}));

    ASSERT_TRUE(step(s, true));
    EXPECT_EQ(session(s), doc(2));
    state = load_cached(s);
    EXPECT_EQ(texts(state->undo), texts_of({0, 1}));
    EXPECT_TRUE(state->redo.empty());

    ASSERT_TRUE(step(s, false));
    // The session is document 1 again after the undo, so the edit records 1 a second time, and its
    // push line empties redo.
    edit(s, doc(3));  // a new edit instead of the redo
    state = load_cached(s);
    EXPECT_EQ(texts(state->undo), texts_of({0, 1}));
    EXPECT_TRUE(state->redo.empty());

    // Lines are added and not edited: the six operations so far stand as six lines in the order
    // they ran, including those whose effect was undone later.
    EXPECT_EQ(read_all(journal(s)), M + "push\t" + text(0) + "\npush\t" + text(1) + "\nundo\t" + text(2) +
                                        "\nredo\t" + text(1) + "\nundo\t" + text(2) + "\npush\t" + text(1) + "\n");
    expect_consistent(s);

    ASSERT_TRUE(step(s, false));
    ASSERT_TRUE(step(s, false));
    EXPECT_FALSE(step(s, false));  // nothing left to undo
    EXPECT_EQ(session(s), doc(0));
    auto docs = entries(s);
    ASSERT_TRUE(docs);
    EXPECT_TRUE(docs->undo.empty());
    // The newest redo entry is last. The first undo left document 3 there, the second document 1,
    // so a redo would bring back 1 before 3.
    EXPECT_EQ(docs->redo, (std::vector<json::Value>{doc(3), doc(1)}));
}

TEST(Journal, EmptyStacksGiveNoStepAndWriteNothing) {
    TempDir t;
    for (bool redo : {false, true}) {
        auto r = record_step(t.path(), redo, text(1));
        // Having nothing to undo or redo is a success with an empty optional, not an error, and it
        // must not create a journal either.
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_FALSE(fs::exists(journal(t.path())));
    ASSERT_TRUE(push(t.path(), doc(0)));
    const std::string before = read_all(journal(t.path()));
    auto r = record_step(t.path(), true, text(1));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(read_all(journal(t.path())), before);
}

TEST(Journal, StepRecordsDropWhenRedoFillsUndo) {
    TempDir t;
    const fs::path s = t.path();
    // rewrite stores a ready-made state in one go, which gives a full undo stack together with a
    // redo entry; pushes could not do that, as they empty redo.
    JournalState full;
    for (int i = 0; i < 50; ++i) full.undo.emplace_back(text(i));
    full.redo.emplace_back(text(100));
    ASSERT_TRUE(rewrite(s, full));
    // The redo puts document 50 on an undo stack that already holds 50 entries, so the oldest has
    // to go in the same group.
    auto pending = record_step(s, true, text(50));
    ASSERT_TRUE(pending && *pending);
    EXPECT_EQ((*pending)->document, doc(100));
    // This count is taken after trimming: 50 entries plus the new one, less the dropped one.
    EXPECT_EQ((*pending)->undo, 50u);
    const std::string file = read_all(journal(s));
    const std::string tail = "\nredo\t" + text(50) + "\ndrop\t1\n";
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
    auto state = load_cached(s);
    EXPECT_EQ(state->undo.size(), 50u);
    EXPECT_EQ(state->undo.front().text(), text(1));
    EXPECT_TRUE(state->redo.empty());
}

TEST(Journal, FailedSessionWriteTakesTheJournalBack) {
    // session.json can no longer be replaced once a folder stands in its
    // place: each push or step is recorded, then taken back byte for byte.
    struct Case {
        const char* name;
        bool undone_first;  // an undo happened before, so a redo entry exists
        bool undo;          // the failing operation is an undo (else an edit)
    };
    const Case cases[] = {
        {"edit", false, false},
        {"edit that would empty redo", true, false},
        {"undo", false, true},
        {"redo", true, true},
    };
    for (const Case& c : cases) {
        TempDir t;
        const fs::path s = t.path();
        ASSERT_TRUE(session_store::write_session_json(s, doc(0)));
        ASSERT_TRUE(edit(s, doc(1)));
        ASSERT_TRUE(edit(s, doc(2)));
        if (c.undone_first) {
            ASSERT_TRUE(step(s, false));
        }
        const std::string before = read_all(journal(s));
        // From here session.json cannot be read, which is why the record calls are made directly:
        // edit and step start by reading it.
        fs::remove(s / "session.json");
        fs::create_directories(s / "session.json" / "x");
        // The text session.json held before it was replaced: document 2 after the two edits, or
        // document 1 if an undo followed them.
        const std::string current = text(c.undone_first ? 1 : 2);
        bool landed = true;
        if (c.undo) {
            // undone_first also serves as the redo flag, so the row with both flags set is the
            // failing redo.
            auto pending = record_step(s, c.undone_first, current);
            ASSERT_TRUE(pending && *pending) << c.name;
            landed = bool(session_store::write_session_json(s, (*pending)->document));
            if (!landed) {
                ASSERT_TRUE(take_back(s, (*pending)->mark)) << c.name;
            }
        } else {
            auto mark = record_push(s, current);
            ASSERT_TRUE(mark) << c.name;
            landed = bool(session_store::write_session_json(s, doc(9)));
            if (!landed) {
                ASSERT_TRUE(take_back(s, *mark)) << c.name;
            }
        }
        EXPECT_FALSE(landed) << c.name;
        EXPECT_EQ(read_all(journal(s)), before) << c.name;
        const Parsed fresh = parse(before);
        // The cached state must have gone back along with the bytes; it is held against a parse of
        // the text saved before the operation.
        auto state = load(s);
        ASSERT_TRUE(state) << c.name;
        EXPECT_EQ(texts(state->undo), texts(fresh.state.undo)) << c.name;
        EXPECT_EQ(texts(state->redo), texts(fresh.state.redo)) << c.name;
        EXPECT_TRUE(no_temporary(s)) << c.name;
    }
}

TEST(Journal, TakeBackRemovesAJournalThePushCreated) {
    TempDir t;
    const fs::path s = t.path();
    auto mark = record_push(s, text(0));
    ASSERT_TRUE(mark);
    ASSERT_TRUE(fs::exists(journal(s)));
    // The mark covers the case where no journal existed: the file is deleted, not cut back to a
    // bare first line.
    ASSERT_TRUE(take_back(s, *mark));
    EXPECT_FALSE(fs::exists(journal(s)));
    auto c = counts(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->undo, 0u);
}

// A push or step prepared (the journal opened) but never written, or written
// from another thread, as the editor does beside the session's write.
TEST(Journal, PreparedPushesAndStepsLandOnlyWhenWritten) {
    // Both starts matter. Without a journal, preparing may have to open a new file, which must be
    // gone again if the push is not written.
    for (bool existed : {false, true}) {
        TempDir t;
        const fs::path s = t.path();
        if (existed) {
            ASSERT_TRUE(push(s, doc(0)));
        }
        const bool had = fs::exists(journal(s));
        const std::string before = had ? read_all(journal(s)) : "";
        {
            auto p = prepare_push(s, std::make_shared<const std::string>(text(1)));
            ASSERT_TRUE(p) << existed;
            // Dropped unwritten: nothing appended.
        }
        {
            auto p = prepare_push(s, std::make_shared<const std::string>(text(1)));
            ASSERT_TRUE(p) << existed;
            // The empty braces are a successful result, yet complete refuses: a push that was not
            // written cannot be passed off as done by its caller.
            auto m = complete(s, *p, {});  // never written
            EXPECT_FALSE(m) << existed;
        }
        EXPECT_EQ(fs::exists(journal(s)), had) << existed;
        if (had) {
            EXPECT_EQ(read_all(journal(s)), before) << existed;
        }
        auto p = prepare_push(s, std::make_shared<const std::string>(text(1)));
        ASSERT_TRUE(p);
        std::expected<void, session_store::IoError> written;
        // The join comes before written is read, so the result has safely crossed from the other
        // thread when complete gets it.
        std::thread([&] { written = write_pending(*p); }).join();
        auto m = complete(s, *p, std::move(written));
        ASSERT_TRUE(m) << existed;
        EXPECT_EQ(read_all(journal(s)), (had ? before : M) + "push\t" + text(1) + "\n") << existed;
        auto step = prepare_step(s, false, std::make_shared<const std::string>(text(2)));
        ASSERT_TRUE(step && *step) << existed;
        // The step finds document 1, which shows that complete put the push into the cached state
        // and not just into the file.
        EXPECT_EQ((*step)->second.document, doc(1)) << existed;
        auto w = write_pending((*step)->first);
        ASSERT_TRUE(complete(s, (*step)->first, std::move(w))) << existed;
        auto c = counts(s);
        ASSERT_TRUE(c);
        // With an earlier push undo held 0 and 1, and the step took 1 away; without one it held 1
        // alone.
        EXPECT_EQ(c->undo, existed ? 1u : 0u);
        EXPECT_EQ(c->redo, 1u);
        expect_consistent(s);
    }
}

// The journal a process left when it died between recording a step and
// writing session.json (or after the write), and what reconcile makes of it.
TEST(Journal, ReconcileTakesBackTheLastGroupWhoseWriteNeverLanded) {
    const std::string d0 = text(0), d1 = text(1), d2 = text(2);
    struct Case {
        const char* name;
        std::string file;  // the journal left behind
        int current;       // session.json as left behind
        std::string after;
    };
    const std::string base = M + "push\t" + d0 + "\npush\t" + d1 + "\n";  // undo [0, 1], session 2
    const std::string undone = base + "undo\t" + d2 + "\n";                // undo [0], redo [2], session 1
    // A push, undo or redo line holds the session as it was before the write. If session.json
    // still equals that payload, the write did not land and the group goes: with "undo" of
    // document 2 last, a session of 2 means killed and a session of 1 means landed. Cutting off a
    // push also brings back the redo entries it had emptied.
    const Case cases[] = {
        {"killed edit", base + "push\t" + d2 + "\n", 2, base},
        {"killed edit that emptied redo", undone + "push\t" + d1 + "\n", 1, undone},
        {"killed undo", undone, 2, base},
        {"killed redo", undone + "redo\t" + d1 + "\n", 1, undone},
        {"landed edit stays", base + "push\t" + d2 + "\n", 3, base + "push\t" + d2 + "\n"},
        {"landed undo stays", undone, 1, undone},
    };
    for (const Case& c : cases) {
        TempDir t;
        write_text(journal(t.path()), c.file);
        ASSERT_TRUE(reconcile(t.path(), doc(c.current), text(c.current))) << c.name;
        EXPECT_EQ(read_all(journal(t.path())), c.after) << c.name;
        expect_consistent(t.path());
    }
}

TEST(Journal, ReconcileDropsTopEntriesEqualToTheDocument) {
    // Left by a writer that wrote session.json before its journal line: a
    // step to such an entry would change nothing.
    TempDir t;
    const fs::path s = t.path();
    // Undo holds 0 and 1, redo holds 3 and 1, and the session is 1. Both top entries equal it, so
    // both go and 0 and 3 remain. With "u" and "r" lines there is no recorded push or step to take
    // back, so this is the other duty of reconcile.
    write_text(journal(s), M + "u\t" + text(0) + "\nu\t" + text(1) + "\nr\t" + text(3) + "\nr\t" + text(1) + "\n");
    ASSERT_TRUE(reconcile(s, doc(1), text(1)));
    auto state = load_cached(s);
    EXPECT_EQ(texts(state->undo), texts_of({0}));
    EXPECT_EQ(texts(state->redo), texts_of({3}));
    expect_consistent(s);
}

TEST(Journal, ReconcileRestoresEntriesDroppedByTheTakenBackGroup) {
    TempDir t;
    const fs::path s = t.path();
    JournalState full;
    for (int i = 0; i < 50; ++i) full.undo.emplace_back(text(i));
    full.redo.emplace_back(text(100));
    ASSERT_TRUE(rewrite(s, full));
    const std::string before = read_all(journal(s));
    auto pending = record_step(s, true, text(50));  // a redo with a drop line, whose write never lands
    ASSERT_TRUE(pending && *pending);
    // The session still equals the recorded document 50, so the redo did not land. Its drop line
    // belongs to the same group and goes with it, which brings back document 0 as the oldest entry
    // and 100 as the redo entry.
    ASSERT_TRUE(reconcile(s, doc(50), text(50)));
    EXPECT_EQ(read_all(journal(s)), before);
    auto state = load(s);
    EXPECT_EQ(state->undo.size(), 50u);
    EXPECT_EQ(state->undo.front().text(), text(0));
    EXPECT_EQ(texts(state->redo), texts_of({100}));
}

TEST(Journal, ReconcileSeesTheSameDocumentWithKeysInAnotherOrder) {
    TempDir t;
    const fs::path s = t.path();
    ASSERT_TRUE(push(s, doc(0)));
    // The recorded text has "n" before "version" and the session the other way round. Comparing
    // bytes would call them different and keep a group whose write did not land, so equality has
    // to be that of documents.
    ASSERT_TRUE(record_push(s, R"({"n":7,"version":2})"));
    json::Object reordered;
    reordered.set("version", 2);
    reordered.set("n", 7);
    ASSERT_TRUE(reconcile(s, json::Value(reordered), json::to_compact(json::Value(reordered))));
    EXPECT_EQ(read_all(journal(s)), M + "push\t" + text(0) + "\n");
}

// The text an edit records for the session it read is the compact text of
// that document, whether it comes from this process's last write or not.
TEST(Journal, EntryTextOfTheSessionIsItsCompactText) {
    TempDir t;
    const fs::path s = t.path();
    // Escaped quotes, backslashes, brackets and blanks inside strings are where a shortcut that
    // merely strips layout from JSON text would go wrong.
    const char* cases[] = {
        R"({"version":2,"name":"a b  c","tracks":[]})",
        R"({"k":"quote \" and \\ backslash, ] } : ,","e":{},"a":[[],{},[1,2.5,-0.0,1e300]]})",
        R"({"lf":"line\nfeed\ttab \u0001","u":"\u00e9t\u00e9 \ud83c\udfb5","n":null,"b":[true,false]})",
        R"({"end \\":"\\","q":"\\\" x \\\\","": [ " " ]})",
    };
    for (const char* c : cases) {
        auto d = json::parse(c);
        ASSERT_TRUE(d) << c;
        ASSERT_TRUE(session_store::write_session_json(s, *d));
        const json::Value read = session(s);
        EXPECT_EQ(*entry_text_shared(s, read), json::to_compact(read)) << c;
        EXPECT_EQ(*entry_text_shared(s, read), json::to_compact(*d)) << c;
    }
    // session.json put in place by someone else: its own document's text.
    const std::string other = R"({"version":2,"name":"autre","tracks":[]})";
    // Written without write_session_json, so a text remembered from the process's own last write
    // must not be handed out for this document.
    write_text(s / "session.json", other);
    EXPECT_EQ(*entry_text_shared(s, session(s)), other);
}

TEST(Journal, CompactionWaitsForSettle) {
    TempDir t;
    const fs::path s = t.path();
    // 6 MiB of dead text ahead of one live entry: oversized.
    std::string dead = M;
    // Each pair pushes 1 MiB and undoes it at once, and the next push clears the redo entry the
    // undo left. In the end one small entry is live behind some 6 MiB of dead lines.
    for (int i = 0; i < 6; ++i) dead += "push\t{\"x\":\"" + std::string(1 << 20, 'x') + "\"}\nundo\t{}\n";
    dead += "push\t" + text(1) + "\n";
    write_text(journal(s), dead);
    ASSERT_TRUE(reconcile(s, doc(5), text(5)));
    EXPECT_EQ(fs::file_size(journal(s)), dead.size());
    auto mark = record_push(s, text(2));
    ASSERT_TRUE(mark);
    // The 6 bytes are "push\t" and the line feed. The file has grown although it was oversized
    // already, since a rewrite now would get in the way of taking the group back.
    EXPECT_EQ(fs::file_size(journal(s)), dead.size() + 6 + text(2).size());  // the group still in the file
    ASSERT_TRUE(settle(s));
    EXPECT_LT(fs::file_size(journal(s)), 1u << 20);
    expect_consistent(s);
}

TEST(Journal, BrokenEntryFailsTheStepAndEntriesWithoutChangingTheFile) {
    TempDir t;
    const fs::path s = t.path();
    // The second payload is broken JSON, but its opening brace is enough for it to count as an
    // entry. The fault shows only once the document itself is needed.
    const std::string file = M + "u\t" + text(0) + "\nu\t{\"a\":\n";
    write_text(journal(s), file);
    auto pending = record_step(s, false, text(5));
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().text(), json::parse("{\"a\":").error().message);
    auto docs = entries(s);
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().text(), json::parse("{\"a\":").error().message);
    EXPECT_EQ(read_all(journal(s)), file);
    auto c = counts(s);
    // Counting does not parse the payloads, so the broken entry is still counted.
    EXPECT_EQ(c->undo, 2u);
}

TEST(Journal, LoadRepairsDamagedFiles) {
    struct Case {
        const char* name;
        std::string file;
        std::string after_load;
    };
    // A damaged file is rewritten in compact form from the entries before the first bad line, so
    // "push" of a kept entry returns as "u". A wrong first line leaves nothing to keep and gives a
    // bare journal. Clean files stay as they are, even with carriage returns or undo lines.
    const std::string a = text(1), b = text(2);
    const Case cases[] = {
        {"unfinished last line", M + "push\t" + a + "\npush\t" + b.substr(0, 5), M + "u\t" + a + "\n"},
        {"other version", "corvane-history\t2\npush\t" + a + "\n", M},
        {"foreign file", "{\"undo\": []}\n", M},
        {"empty file", "", M},
        {"undo on empty undo", M + "undo\t" + a + "\npush\t" + b + "\n", M},
        {"bad line", M + "push\t" + a + "\nredo\t" + b + "\npush\t" + b + "\n", M + "u\t" + a + "\n"},
        {"clean file stays", M + "push\t" + a + "\npush\t" + b + "\nundo\t" + a + "\n",
         M + "push\t" + a + "\npush\t" + b + "\nundo\t" + a + "\n"},
        {"crlf file stays", "corvane-history\t1\r\npush\t" + a + "\r\n", "corvane-history\t1\r\npush\t" + a + "\r\n"},
        {"truncated character in the unfinished line", M + "push\t" + a + "\npush\t{\"n\":\"\xC5", M + "u\t" + a + "\n"},
    };
    for (const Case& c : cases) {
        TempDir t;
        write_text(journal(t.path()), c.file);
        auto state = load(t.path());
        ASSERT_TRUE(state) << c.name << ": " << state.error().text();
        EXPECT_EQ(read_all(journal(t.path())), c.after_load) << c.name;
        // The state must describe the repaired file, not the one that was read, or a later append
        // would be measured from the wrong length.
        EXPECT_EQ(state->size, c.after_load.size()) << c.name;
        EXPECT_TRUE(no_temporary(t.path())) << c.name;
    }
}

TEST(Journal, NextPushAfterDamageWritesCompactFormThenItsLine) {
    TempDir t;
    write_text(journal(t.path()), M + "push\t" + text(1) + "\npush\t" + text(2) + "\nundo\t" + text(3) + "\npush\t{");
    ASSERT_TRUE(push(t.path(), doc(4)));
    // The complete lines leave 1 on undo and 3 on redo. These are written out first, then the push
    // is appended as a line of its own; the "r" line stays in the file, and reading the push after
    // it empties redo.
    EXPECT_EQ(read_all(journal(t.path())), M + "u\t" + text(1) + "\nr\t" + text(3) + "\npush\t" + text(4) + "\n");
    expect_consistent(t.path());
}

TEST(Journal, NonUtf8LinesFailEveryOperationAndAreNotRepaired) {
    TempDir t;
    // The bad byte is in a complete line, so this is an error and not a tail to be cut off.
    // Repairing it would throw away content, so the operations fail and the file keeps its bytes.
    const std::string file = M + "push\t{\"n\":\"\xFF\"}\n";
    write_text(journal(t.path()), file);
    auto l = load(t.path());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, IoKind::invalid_data);
    EXPECT_FALSE(push(t.path(), doc(1)));
    EXPECT_FALSE(record_step(t.path(), false, text(2)));
    EXPECT_FALSE(counts(t.path()));
    EXPECT_FALSE(entries(t.path()));
    EXPECT_EQ(read_all(journal(t.path())), file);
}

TEST(Journal, RewriteCompactsAnOversizedJournalOnAppend) {
    TempDir t;
    const fs::path s = t.path();
    bool rewritten = false;
    std::uint64_t last = 0;
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(push(s, sized(100000, i)));
        const auto size = fs::file_size(journal(s));
        // Appending can only make the file longer, so a smaller size than last time proves that a
        // rewrite took place.
        if (size < last) rewritten = true;
        last = size;
        auto state = load_cached(s);
        // Up to twice the live text plus a fixed slack is tolerated; a push that goes past this
        // bound must have compacted the file before it returns.
        ASSERT_LE(state->size, 2 * state->live_bytes() + kCompactSlack) << i;
    }
    EXPECT_TRUE(rewritten);
    const std::string file = read_all(journal(s));
    EXPECT_EQ(file.substr(M.size(), 2), "u\t");
    auto state = load_cached(s);
    ASSERT_EQ(state->undo.size(), 50u);
    // Of the documents 0 to 149 the last 50 are kept, so 100 is the oldest.
    EXPECT_EQ(state->undo.front().text(), json::to_compact(sized(100000, 100)));
    expect_consistent(s);
}

TEST(Journal, LoadCompactsACleanOversizedJournal) {
    TempDir t;
    std::string file = M;
    for (int i = 0; i < 10; ++i) file += "push\t" + json::to_compact(sized(1 << 20, i)) + "\n";
    // The file is clean, so its size is the sole reason for load to rewrite it here.
    file += "drop\t9\n";  // 10 MiB of file for 1 MiB of history
    write_text(journal(t.path()), file);
    auto state = load(t.path());
    ASSERT_TRUE(state);
    EXPECT_EQ(read_all(journal(t.path())), M + "u\t" + json::to_compact(sized(1 << 20, 9)) + "\n");
    EXPECT_EQ(state->size, fs::file_size(journal(t.path())));
}

TEST(JournalLegacy, ReadsOnlyDocumentsOfVersionTwo) {
    struct Case {
        const char* name;
        std::string file;
        std::size_t undo;
        std::size_t redo;
    };
    std::string many = "{\"undo\": [";
    for (int i = 0; i < 55; ++i) many += (i ? "," : "") + text(i);
    many += "], \"redo\": [" + text(99) + "]}";
    // The old file counts as a whole or not at all: one element that is not an object with the
    // integer 2 as its version empties both stacks, even beside a valid document. 2.0 and "2" do
    // not pass as that integer. The long row has 55 undo entries and is trimmed to 50.
    const Case cases[] = {
        {"two and none", "{\"undo\": [" + text(0) + "," + text(1) + "], \"redo\": []}", 2, 0},
        {"trimmed", many, 50, 1},
        {"version 1", "{\"undo\": [" + text(0) + ",{\"version\":1}], \"redo\": []}", 0, 0},
        {"version 2.0", "{\"undo\": [{\"version\":2.0}], \"redo\": []}", 0, 0},
        {"version text", "{\"undo\": [], \"redo\": [{\"version\":\"2\"}]}", 0, 0},
        {"element not an object", "{\"undo\": [" + text(0) + ",3], \"redo\": []}", 0, 0},
        {"redo missing", "{\"undo\": [" + text(0) + "]}", 0, 0},
        {"undo not an array", "{\"undo\": {}, \"redo\": []}", 0, 0},
        {"not an object", "[]", 0, 0},
        {"malformed", "{\"undo\": [", 0, 0},
        {"not utf-8", "{\"undo\": [{\"version\":2,\"s\":\"\xFF\"}], \"redo\": []}", 0, 0},
    };
    for (const Case& c : cases) {
        TempDir t;
        write_text(t.path() / "historique.json", c.file);
        // The result is a plain state with no error channel, so a file that is malformed, badly
        // encoded or absent is simply an empty history.
        const JournalState s = read_legacy_json(t.path());
        EXPECT_EQ(s.undo.size(), c.undo) << c.name;
        EXPECT_EQ(s.redo.size(), c.redo) << c.name;
    }
    TempDir none;
    EXPECT_TRUE(read_legacy_json(none.path()).undo.empty());
}

TEST(JournalLegacy, CountsReadItWithoutMigrating) {
    TempDir t;
    const std::string legacy = "{\"undo\": [{\"version\": 2, \"n\": 0}, {\"version\": 2, \"n\": 1}], \"redo\": []}";
    write_text(t.path() / "historique.json", legacy);
    auto c = counts(t.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->undo, 2u);
    EXPECT_EQ(c->redo, 0u);
    auto docs = entries(t.path());
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->undo, (std::vector<json::Value>{doc(0), doc(1)}));
    // Reading must not migrate: the old file keeps its bytes and no journal appears until
    // something is recorded.
    EXPECT_EQ(read_all(t.path() / "historique.json"), legacy);
    EXPECT_FALSE(fs::exists(journal(t.path())));
}

TEST(JournalLegacy, FirstPushOrStepMigratesAndRemovesIt) {
    const std::string two = "{\"undo\": [{\"version\": 2, \"n\": 0}, {\"version\": 2, \"n\": 1}], \"redo\": []}";
    const std::string old = "{\"undo\": [{\"version\": 2, \"n\": 0}, {\"version\": 1}], \"redo\": []}";
    {
        TempDir t;
        write_text(t.path() / "historique.json", two);
        ASSERT_TRUE(push(t.path(), doc(2)));
        // The old entries become "u" lines in compact text, without the blanks they had in the
        // JSON file, and the push follows as an ordinary line.
        EXPECT_EQ(read_all(journal(t.path())),
                  M + "u\t" + text(0) + "\nu\t" + text(1) + "\npush\t" + text(2) + "\n");
        EXPECT_FALSE(fs::exists(t.path() / "historique.json"));
        expect_consistent(t.path());
    }
    {
        TempDir t;
        write_text(t.path() / "historique.json", two);
        ASSERT_TRUE(session_store::write_session_json(t.path(), doc(2)));
        ASSERT_TRUE(step(t.path(), false));
        EXPECT_EQ(session(t.path()), doc(1));
        EXPECT_EQ(read_all(journal(t.path())),
                  M + "u\t" + text(0) + "\nu\t" + text(1) + "\nundo\t" + text(2) + "\n");
        EXPECT_FALSE(fs::exists(t.path() / "historique.json"));
    }
    {
        TempDir t;
        write_text(t.path() / "historique.json", old);
        // One version 1 document spoils the old history, so none of it is carried over, yet the
        // old file is removed all the same and the journal starts with this push.
        ASSERT_TRUE(push(t.path(), doc(2)));
        EXPECT_EQ(read_all(journal(t.path())), M + "push\t" + text(2) + "\n");
        EXPECT_FALSE(fs::exists(t.path() / "historique.json"));
    }
}

TEST(Journal, MissingStudioFolderAnswersEmptyAndCreatesNothing) {
    TempDir t;
    // Reading a studio that does not exist gives an empty history, while a push fails with
    // not_found. Neither may create the folder.
    const fs::path s = t.path() / "gone";
    auto c = counts(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->undo + c->redo, 0u);
    auto docs = entries(s);
    ASSERT_TRUE(docs);
    EXPECT_TRUE(docs->undo.empty() && docs->redo.empty());
    auto pending = record_step(s, false, text(0));
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->has_value());
    auto p = push(s, doc(0));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, IoKind::not_found);
    EXPECT_FALSE(fs::exists(s));
}

TEST(Journal, ReadOnlyFolderKeepsTheJournalWhole) {
    TempDir t;
    // Permission bits do not hold back root, so the test needs an ordinary user. user is declared
    // after t and destroyed first, so its effect ends before the folder goes away.
    Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "cannot run as an ordinary user";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no journal yet
        bool read_only_file;
    };
    const std::string clean = M + "push\t" + text(0) + "\n";
    // In a read-only folder no file can be created, which stops a new journal and the temporary
    // file of a rewrite. Appending to an existing file needs no right on the folder, so the last
    // row makes the file itself read-only.
    const Case cases[] = {
        {"no journal yet", std::nullopt, false},
        {"damaged journal needs a rewrite", M + "push\t" + text(0) + "\npush\t{", false},
        {"read-only journal file", clean, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path s = t.path() / std::to_string(n++);
        fs::create_directory(s);
        if (c.file) write_text(journal(s), *c.file);
        if (c.read_only_file) ::chmod(journal(s).c_str(), 0444);
        // Taken while the folder can still be written, so that the later count shows whether the
        // failed push left an entry behind in memory.
        const auto before = counts(s);
        ::chmod(s.c_str(), 0555);
        auto r = push(s, doc(1));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, IoKind::permission_denied) << c.name;
        EXPECT_EQ(fs::exists(journal(s)), c.file.has_value()) << c.name;
        if (c.file) {
            EXPECT_EQ(read_all(journal(s)), *c.file) << c.name;
        }
        EXPECT_TRUE(no_temporary(s)) << c.name;
        auto after = counts(s);
        ASSERT_TRUE(before && after) << c.name;
        EXPECT_EQ(after->undo, before->undo) << c.name;
    }
}

TEST(JournalCache, AnotherFileOfTheSameLengthIsReadAfresh) {
    // As after a song was deleted and made again, or its journal rewritten
    // in place: same path, same length, other content.
    for (const bool recreate : {true, false}) {
        TempDir t;
        const fs::path s = t.path();
        ASSERT_TRUE(push(s, doc(1)));
        // "push\t" and one line feed take 6 bytes, as do "r\t" and four line feeds, so the new
        // content has exactly the old length and size cannot reveal the change.
        const std::string same_length = M + "r\t" + text(2) + "\n\n\n\n";
        ASSERT_EQ(same_length.size(), fs::file_size(journal(s)));
        // Gives the file's time stamps a chance to differ, since its path and length will not.
        std::this_thread::sleep_for(10ms);
        if (recreate) fs::remove(journal(s));
        write_text(journal(s), same_length);
        auto fresh = entries(s);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->undo.empty()) << recreate;
        EXPECT_EQ(fresh->redo, std::vector<json::Value>{doc(2)}) << recreate;
        auto state = load(s);
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->undo.empty()) << recreate;
    }
}

TEST(JournalCache, SeesAppendsOfAnotherProcess) {
    TempDir t;
    const fs::path s = t.path();
    ASSERT_TRUE(push(s, doc(0)));
    Pipe go;
    // The fork comes after the first push, so the child starts with a cache that knows document 0
    // and nothing of what the parent adds next. Its exit codes 10 to 13 tell which step failed,
    // and _exit keeps it from running the parent's destructors, which would take the shared folder
    // away.
    const pid_t child = ::fork();
    if (child == 0) {
        // Starts with this process's cache as it was at the fork.
        if (!go.wait(10s)) ::_exit(10);
        auto lock = session_store::lock_studio(s);
        if (!lock) ::_exit(11);
        if (!push(s, doc(2))) ::_exit(12);
        lock->release();
        auto c = counts(s);
        ::_exit(c && c->undo == 3 ? 0 : 13);
    }
    {
        // The inner block lets go of the lock before the child is told to go. Held any longer, the
        // child would wait for the lock while the parent waits for the child.
        auto lock = session_store::lock_studio(s);
        ASSERT_TRUE(lock);
        ASSERT_TRUE(push(s, doc(1)));
    }
    go.send();
    ASSERT_EQ(wait_child(child), 0);
    // The parent's cache ends at document 1, so it has to notice the child's append in the file.
    auto docs = entries(s);
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->undo, (std::vector<json::Value>{doc(0), doc(1), doc(2)}));
    {
        auto lock = session_store::lock_studio(s);
        ASSERT_TRUE(lock);
        // A push on top of the other process's line must continue from the new end of the file and
        // keep all four documents in order.
        ASSERT_TRUE(push(s, doc(3)));
    }
    auto state = load_cached(s);
    EXPECT_EQ(texts(state->undo), texts_of({0, 1, 2, 3}));
    expect_consistent(s);
}

TEST(JournalCache, ProcessesAndThreadsPushingUnderTheLockLoseNothing) {
    TempDir t;
    const fs::path s = t.path();
    // 4 x 2 x 6 makes 48 pushes, just under the limit of 50, so trimming cannot hide a lost entry.
    constexpr int kProcesses = 4, kThreads = 2, kPushes = 6;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Both threads of the child may write this flag, hence the atomic; the exit code
            // carries it to the parent.
            std::atomic<bool> ok = true;
            std::vector<std::thread> threads;
            for (int th = 0; th < kThreads; ++th)
                threads.emplace_back([&, th] {
                    for (int i = 0; i < kPushes; ++i) {
                        // Taken anew for each push and released at the end of the loop body, so
                        // pushes of different threads and processes can alternate.
                        auto lock = session_store::lock_studio(s);
                        // Gives each push its own number from 0 to 47: process 3, thread 1, push 5
                        // is (3 x 2 + 1) x 6 + 5 = 47.
                        const int n = (p * kThreads + th) * kPushes + i;
                        if (!lock || !push(s, doc(n))) ok = false;
                    }
                });
            for (auto& th : threads) th.join();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t c : children) EXPECT_EQ(wait_child(c), 0);
    auto docs = entries(s);
    ASSERT_TRUE(docs);
    std::set<std::string> seen;
    for (const json::Value& d : docs->undo) seen.insert(json::to_compact(d));
    // The size shows that no push was lost, the set that none was recorded twice in place of
    // another.
    EXPECT_EQ(docs->undo.size(), std::size_t{kProcesses * kThreads * kPushes});
    EXPECT_EQ(seen.size(), std::size_t{kProcesses * kThreads * kPushes});
    expect_consistent(s);
}

}  // namespace
}  // namespace history_journal

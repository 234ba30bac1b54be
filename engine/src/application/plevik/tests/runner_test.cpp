// The runner in this process: each edit, undo and redo starts from the
// session.json in place, also when another writer replaced it since this
// process last wrote it, and an answer never claims more than is on disk,
// even when memory runs out during the edit.

#include "application/plevik/core/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "application/plevik/core/edit.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/counting_hooks.hpp"
#include "testing/support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_all;
using testing_support::TempDir;
using testing_support::write_text;

// Pasted unchanged into the request by run(), so each must be a complete JSON object.
constexpr std::string_view kUndo = R"({"family":"history","direction":"undo"})";
constexpr std::string_view kRedo = R"({"family":"history","direction":"redo"})";

// Gives a complete edit object as text. The integer is written without a decimal point, yet the
// gain is read back from disk with one: gain(-2) is checked as "-2.0".
std::string gain(int db) {
    return R"({"family":"tracks","op":"master_gain","gain_db":)" + std::to_string(db) + "}";
}

// Sends an edit through the same two steps as a request given as text: read_edit_request, then
// run_edit. A request that cannot be read comes back as its message alone, so callers handle one
// kind of error.
std::expected<plevik::EditResponse, std::string> run(const fs::path& studio, std::string_view edit) {
    // The path goes through the JSON writer so that quotes or backslashes in it are escaped, while
    // the edit is pasted as it is and must already be valid JSON.
    const std::string text =
        R"({"studio":)" + json::to_compact(json::Value(studio.string())) + R"(,"edit":)" + std::string(edit) + "}";
    auto request = plevik::read_edit_request(text);
    if (!request) return std::unexpected(request.error().message);
    return plevik::run_edit(std::move(*request));
}

// Reads the file anew on each call, so a check sees what is stored and not what an answer claims.
// Text that does not parse is recorded as a failure and gives a default value, which lets the test
// go on.
json::Value on_disk(const fs::path& studio) {
    auto doc = json::parse(read_all(studio / "session.json"));
    EXPECT_TRUE(doc);
    return doc ? std::move(*doc) : json::Value();
}

// "<name> <gain>" of a session document.
std::string state_of(const json::Value& doc) {
    // A field that is missing or of the wrong type shows as "?", so a damaged document fails a
    // comparison with a readable text.
    const json::Value* name = doc.get("name");
    const json::Value* g = doc.get("master_gain_db");
    return (name && name->is_string() ? name->as_string() : "?") + " " +
           (g && g->is_number() ? json::format_double(g->number().as_double()) : "?");
}

// ASSERT_TRUE returns from this helper only. The calling test goes on after a failed edit, and the
// label tells which round it was.
void expect_changed(const fs::path& studio, std::string_view edit, const std::string& label) {
    auto answer = run(studio, edit);
    ASSERT_TRUE(answer) << label << ": " << answer.error();
    EXPECT_TRUE(answer->changed) << label;
}

TEST(Runner, EditsUndoAndRedoStartFromTheFileInPlace) {
    // An empty write function stands for the round in which nobody else touches the file.
    struct Writer {
        const char* name;
        std::function<void(const fs::path&, const std::string&)> write;
    };
    const Writer writers[] = {
        {"none", nullptr},
        {"another writer's rename",
         [](const fs::path& f, const std::string& text) {
             // Written beside the target and then renamed over it, so session.json becomes a
             // different file in one step.
             write_text(f.parent_path() / "elsewhere.json", text);
             fs::rename(f.parent_path() / "elsewhere.json", f);
         }},
        {"a rewrite in place of the same length",
         [](const fs::path& f, const std::string& text) {
             // A later clock tick, as any other writer's would be.
             std::this_thread::sleep_for(50ms);
             // O_TRUNC without a rename keeps the same file, so a new file identity cannot give
             // the change away.
             const int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             // A short write must fail here, or the later checks would run on half a document.
             ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
             ::close(fd);
         }},
    };
    for (const Writer& w : writers) {
        // A new folder for each writer, so that no history passes from one round to the next.
        TempDir t;
        const fs::path studio = t.path() / "studio";
        fs::create_directories(studio);
        write_text(studio / "session.json", R"({"name":"A","bpm":120,"master_gain_db":0.0,"tracks":[]})");
        expect_changed(studio, gain(-1), w.name);
        // Between two edits of this process, the other writer names the song B.
        json::Value theirs = on_disk(studio);
        if (w.write) {
            // One letter replaces another, which leaves the length of the document as it was.
            theirs.as_object()["name"] = json::Value("B");
            w.write(studio / "session.json", json::to_pretty(theirs));
        }
        // The state the second edit must start from: "B -1.0" with another writer, "A -1.0"
        // without.
        const std::string between = state_of(theirs);
        const std::string b = w.write ? "B" : "A";
        expect_changed(studio, gain(-2), w.name);
        EXPECT_EQ(state_of(on_disk(studio)), b + " -2.0") << w.name;
        expect_changed(studio, kUndo, w.name);
        // The whole document is compared here, not just name and gain, so the first undo must
        // bring back everything the other writer left.
        EXPECT_EQ(on_disk(studio), theirs) << w.name;
        expect_changed(studio, kUndo, w.name);
        // The second undo goes back past the other writer's change to the document from before the
        // first edit.
        EXPECT_EQ(state_of(on_disk(studio)), "A 0.0") << w.name;
        expect_changed(studio, kRedo, w.name);
        // Redo leads to the other writer's version, "B -1.0", and not to the "A -1.0" that the
        // first edit wrote.
        EXPECT_EQ(state_of(on_disk(studio)), between) << w.name;
        expect_changed(studio, kRedo, w.name);
        EXPECT_EQ(state_of(on_disk(studio)), b + " -2.0") << w.name;
        expect_changed(studio, gain(-3), w.name);
        EXPECT_EQ(state_of(on_disk(studio)), b + " -3.0") << w.name;
    }
}

// Allocations failing from each point of an edit, an undo or a redo on: the
// answer tells what is on disk, and the history then walks through every
// acknowledged state once, bottom to top.
TEST(Runner, AnEditRunningOutOfMemoryAnswersWhatIsOnDisk) {
    // Leaves "A -1.0" on disk with one state below it and one above, so an edit, an undo and a
    // redo each have something to change.
    const auto setup = [](const fs::path& studio) {
        fs::create_directories(studio);
        write_text(studio / "session.json", R"({"name":"A","bpm":120,"master_gain_db":0.0,"tracks":[]})");
        expect_changed(studio, gain(-1), "setup");
        expect_changed(studio, gain(-2), "setup");
        expect_changed(studio, kUndo, "setup");  // at -1, -2 to redo
    };
    // The expected walks for one step. Which one applies depends on the answer given, not on where
    // the allocation failed.
    struct Step {
        std::string edit;
        std::vector<std::string> acknowledged;  // the walk when the step is answered as a change
        std::vector<std::string> otherwise;
    };
    // A new edit at -1 drops the -2 that could be redone, so its two walks differ: -5 is on top if
    // acknowledged, -2 if not. Undo and redo only move within the history, so their walks are the
    // same either way.
    const Step steps[] = {
        {gain(-5), {"A 0.0", "A -1.0", "A -5.0"}, {"A 0.0", "A -1.0", "A -2.0"}},
        {std::string(kUndo), {"A 0.0", "A -1.0", "A -2.0"}, {"A 0.0", "A -1.0", "A -2.0"}},
        {std::string(kRedo), {"A 0.0", "A -1.0", "A -2.0"}, {"A 0.0", "A -1.0", "A -2.0"}},
    };
    // Undoes to the bottom, notes that state, then redoes to the top and notes each state reached.
    // The limit of 10 is well above the two steps the history holds here and keeps a faulty
    // history from looping forever.
    const auto walk = [](const fs::path& studio) {
        std::vector<std::string> seen;
        for (int i = 0; i < 10; ++i) {
            auto a = run(studio, kUndo);
            if (!a || !a->changed) break;
        }
        seen.push_back(state_of(on_disk(studio)));
        for (int i = 0; i < 10; ++i) {
            auto a = run(studio, kRedo);
            if (!a || !a->changed) break;
            seen.push_back(state_of(on_disk(studio)));
        }
        return seen;
    };
    for (const Step& step : steps) {
        // A first run without faults counts the allocations of the step. The setup comes before
        // the counting scope, so its allocations are left out.
        std::uint64_t allocations = 0;
        {
            TempDir t;
            setup(t.path() / "studio");
            counting_hooks::Scope scope;
            ASSERT_TRUE(run(t.path() / "studio", step.edit));
            allocations = scope.counts().allocations;
        }
        // With a count near zero the loop below would try almost no points of failure and prove
        // little.
        ASSERT_GT(allocations, 10u) << step.edit;
        int faults = 0;
        // The end is included, so the last round allows as many allocations as the measured run
        // made.
        for (std::uint64_t after = 0; after <= allocations; ++after) {
            TempDir t;
            const fs::path studio = t.path() / "studio";
            setup(studio);
            const std::string before = state_of(on_disk(studio));
            bool changed = false;
            // The fault ends with this block, so reading the file and walking the history below
            // have memory again. Running out may show as an error answer or as bad_alloc, and both
            // count as a fault. When it throws, changed stays false, so the file must still hold
            // the earlier state.
            try {
                counting_hooks::FailAfter fail(after);
                auto answer = run(studio, step.edit);
                changed = answer && answer->changed;
                faults += answer ? 0 : 1;
            } catch (const std::bad_alloc&) {
                ++faults;
            }
            const std::string now = state_of(on_disk(studio));
            const std::string label = step.edit + " failing after " + std::to_string(after);
            if (!changed) EXPECT_EQ(now, before) << label;
            else EXPECT_NE(now, before) << label;
            EXPECT_EQ(walk(studio), changed ? step.acknowledged : step.otherwise) << label;
        }
        // Shows that the faults reached the step at all; otherwise each round could pass as an
        // ordinary edit.
        EXPECT_GT(faults, 0) << step.edit;
    }
}

}  // namespace

// Links planted in a studio folder or beside the project registry: the tool
// never writes through them, and no file outside the folder changes.

#include <system_error>

#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

constexpr std::string_view kUndo = R"({"family":"history","direction":"undo"})";
constexpr std::string_view kRedo = R"({"family":"history","direction":"redo"})";

std::string set_bpm(int bpm) {
    return R"({"family":"project","op":"settings","bpm":)" + std::to_string(bpm) + "}";
}

// Two folders side by side: the song's studio, where links are planted, and outside_, which holds
// what they point at. A write that goes through a link shows up as changed bytes in a victim or as
// an extra entry in outside_.
class Links : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
        outside_ = root_ / "outside";
        fs::create_directories(outside_);
        spit(studio_ / "session.json", R"({"version":2,"bpm":100,"time_signature":"4/4","tracks":[]})");
    }

    // A file outside the song, with the bytes it must keep.
    fs::path victim(std::string_view name) {
        const fs::path p = outside_ / name;
        // The bytes are made from the file's own name, so expect_untouched can rebuild them from
        // the path alone: "lock" holds "outside: lock". A victim that is renamed fails that
        // comparison.
        spit(p, "outside: " + std::string(name));
        return p;
    }

    void expect_untouched(const fs::path& p) {
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_EQ(slurp(p), "outside: " + p.filename().string()) << p;
    }

    std::size_t outside_count() const {
        // Entries of any kind count, so a file created through a dangling link, or a temporary
        // left behind, raises the total above the victims the test made.
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside_)) ++n;
        return n;
    }

    fs::path studio_;
    fs::path outside_;
};

TEST_F(Links, TemporaryNamesPlantedAsLinksAreNotFollowed) {
    // The names the temporary files once had, as links to files outside.
    const fs::path a = victim("session-tmp"), b = victim("journal-tmp");
    fs::create_symlink(a, studio_ / "session.json.tmp");
    fs::create_symlink(b, studio_ / "historique.journal.tmp");
    EXPECT_EQ(answer(studio_, set_bpm(110)), kChanged);
    EXPECT_EQ(answer(studio_, set_bpm(120)), kChanged);
    // The two edits leave the states 100 and 110 behind 120. The undo steps back to 110, with one
    // state on either side, and the redo returns to 120 with two undos and nothing left to redo.
    EXPECT_EQ(answer(studio_, kUndo), R"({"changed":true,"refused":null,"detail":{"undo":1,"redo":1}})");
    EXPECT_EQ(answer(studio_, kRedo), R"({"changed":true,"refused":null,"detail":{"undo":2,"redo":0}})");
    expect_untouched(a);
    expect_untouched(b);
    EXPECT_TRUE(fs::is_symlink(studio_ / "session.json.tmp"));
    // Renaming a link moves the link itself, so a tool that wrote through session.json.tmp and
    // then renamed it would leave session.json as a link.
    EXPECT_FALSE(fs::is_symlink(studio_ / "session.json"));
    EXPECT_EQ(json::to_compact(*parsed(slurp(studio_ / "session.json")).get("bpm")), "120.0");
    EXPECT_EQ(outside_count(), 2u);
}

TEST_F(Links, ALinkAsTheLockFileFailsTheEditNamingIt) {
    const fs::path kept = victim("lock");
    const std::string before = slurp(studio_ / "session.json");
    // The second target does not exist: an open that creates files and follows links would make
    // it, which the checks after the loop would show.
    for (const fs::path& target : {kept, outside_ / "dangling"}) {
        // fs::remove takes the link and not its target, and an absent name is no error, so the
        // line serves both passes.
        fs::remove(studio_ / ".session.lock");
        fs::create_symlink(target, studio_ / ".session.lock");
        const std::string e = error(studio_, set_bpm(110));
        EXPECT_TRUE(e.starts_with((studio_ / ".session.lock").string() + ": ")) << e;
        EXPECT_EQ(slurp(studio_ / "session.json"), before);
    }
    expect_untouched(kept);
    EXPECT_FALSE(fs::exists(outside_ / "dangling"));
    EXPECT_EQ(outside_count(), 1u);
}

TEST_F(Links, ALinkAsTheJournalIsNeverAppendedThrough) {
    // A target that is no journal is repaired away: the link is replaced by
    // a journal of the song's own. One that reads as a journal cannot be
    // appended to: the edit fails and session.json stays.
    const fs::path garbage = victim("garbage");
    fs::create_symlink(garbage, studio_ / "historique.journal");
    EXPECT_EQ(answer(studio_, set_bpm(110)), kChanged);
    EXPECT_FALSE(fs::is_symlink(studio_ / "historique.journal"));
    expect_untouched(garbage);

    const fs::path journal = outside_ / "journal";
    // A header line with no entries is enough to be read as a journal, so the repair seen above
    // does not apply.
    spit(journal, "corvane-history\t1\n");
    fs::remove(studio_ / "historique.journal");
    fs::create_symlink(journal, studio_ / "historique.journal");
    // Taken after the first edit, so it holds 110, and the failed edit to 120 must leave exactly
    // that.
    const std::string before = slurp(studio_ / "session.json");
    EXPECT_EQ(error(studio_, set_bpm(120)), std::system_category().message(ELOOP));
    EXPECT_EQ(slurp(studio_ / "session.json"), before);
    EXPECT_EQ(slurp(journal), "corvane-history\t1\n");
}

TEST_F(Links, ALinkAsTheSessionIsNeitherReadNorWrittenThrough) {
    const fs::path elsewhere = outside_ / "session.json";
    // The link leads to the song's own valid document, so the refusal comes from the link and not
    // from bad content.
    fs::rename(studio_ / "session.json", elsewhere);
    fs::create_symlink(elsewhere, studio_ / "session.json");
    const std::string before = slurp(elsewhere);
    EXPECT_EQ(error(studio_, set_bpm(110)),
              (studio_ / "session.json").string() + ": " + std::system_category().message(ELOOP));
    EXPECT_EQ(slurp(elsewhere), before);
    EXPECT_TRUE(fs::is_symlink(studio_ / "session.json"));
}

TEST_F(Links, RegistryLinksAreNotFollowed) {
    const fs::path index = root_ / "projects.json";
    const fs::path tmp = victim("registry-tmp");
    fs::create_symlink(tmp, root_ / "projects.json.tmp");
    const std::string create = R"({"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":48000,)"
                               R"("register":{"index":)" + jstr(index.string()) + R"(,"project_dir":)" +
                               jstr((root_ / "Demo").string()) + "}}";
    EXPECT_EQ(answer(root_ / "Demo" / "studio", create), kChanged);
    expect_untouched(tmp);
    EXPECT_EQ(slurp(index), "{\n  \"Demo\": " + jstr((root_ / "Demo").string()) + "\n}");

    // The registry's lock file as a link: the registration fails and names it.
    const fs::path lock = victim("registry-lock");
    // create_symlink fails on a name that exists, so a lock file left by the first registration
    // has to go first.
    fs::remove(root_ / ".projects.json.lock");
    fs::create_symlink(lock, root_ / ".projects.json.lock");
    const std::string again = R"({"family":"song","op":"create","name":"Zed","bpm":120,"sample_rate":48000,)"
                              R"("register":{"index":)" + jstr(index.string()) + R"(,"project_dir":)" +
                              jstr((root_ / "Zed").string()) + "}}";
    const std::string e = error(root_ / "Zed" / "studio", again);
    EXPECT_TRUE(e.starts_with((root_ / ".projects.json.lock").string() + ": ")) << e;
    expect_untouched(lock);
    EXPECT_EQ(outside_count(), 2u);
}

}  // namespace

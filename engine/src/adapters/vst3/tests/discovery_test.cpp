/*
 * Builds small folder trees in a temporary directory, runs the module search over them and
 * compares the complete result, so order and duplicates matter as much as content. The trees hold
 * empty files and bare folders, which shows that the search goes by names and folder structure and
 * does not load anything. The last test covers the fixed system folders and the folder derived
 * from HOME.
 */
#include "adapters/vst3/discovery.hpp"

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    testing_support::write_text(p, "");
}

TEST(Vst3Discovery, FindsModulesAtAnyDepthWithoutEnteringThem) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    touch(root / "Lone.vst3");
    // A folder named with the extension is a module in itself, so Synth.vst3 is listed and
    // Inner.vst3 inside it is not.
    fs::create_directories(root / "Vendor" / "Synth.vst3" / "Contents" / "Inner.vst3");
    touch(root / "Vendor" / "Deep" / "Deeper" / "Fx.vst3");
    touch(root / "Upper.VST3" / "Inside.vst3");  // not a module: walked
    touch(root / ".vst3");                        // a name that is only an extension
    touch(root / "notes.txt");
    touch(root / "a.b.vst3");
    const auto found = vst3::discover_modules({root});
    const std::vector<fs::path> expected{root / "Lone.vst3", root / "Upper.VST3" / "Inside.vst3",
                                         root / "Vendor" / "Deep" / "Deeper" / "Fx.vst3",
                                         root / "Vendor" / "Synth.vst3", root / "a.b.vst3"};
    // The result must come back sorted by path. The comparison is by character code, so the names
    // in capitals come before "a.b.vst3".
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(found, sorted);
}

TEST(Vst3Discovery, EachFolderIsWalkedOnceUnderItsFirstPath) {
    TempDir dir;
    const fs::path a = dir.path() / "a";
    touch(a / "sub" / "M.vst3");
    fs::create_symlink(a, a / "sub" / "loop");             // a loop back to the top
    fs::create_symlink(a / "sub", dir.path() / "link");    // another way in
    const auto found = vst3::discover_modules({a, dir.path() / "link", a / "sub", a, dir.path() / "missing",
                                               a / "sub" / "M.vst3"});
    // Six starting points give one entry: the link and the repeated folders lead to places already
    // walked, the missing folder is ignored, and naming the module itself adds no second copy.
    EXPECT_EQ(found, std::vector<fs::path>{a / "sub" / "M.vst3"});

    // Reached first through the link, the module keeps that path.
    EXPECT_EQ(vst3::discover_modules({dir.path() / "link", a}), std::vector<fs::path>{dir.path() / "link" / "M.vst3"});
}

TEST(Vst3Discovery, UnreadableFoldersAreSkipped) {
    TempDir dir;
    touch(dir.path() / "open" / "A.vst3");
    touch(dir.path() / "closed" / "B.vst3");
    fs::permissions(dir.path() / "closed", fs::perms::none);
    // Permission bits do not stop root, so privileges are dropped after the folder has been
    // closed. Where that cannot be done the test proves nothing and is skipped.
    testing_support::Unprivileged user;
    if (!user.ok()) GTEST_SKIP() << "needs an unprivileged user";
    EXPECT_EQ(vst3::discover_modules({dir.path()}), std::vector<fs::path>{dir.path() / "open" / "A.vst3"});
}

TEST(Vst3Discovery, FoldersOfTheSystemAndTheUser) {
    EXPECT_EQ(vst3::default_folders(), (std::vector<fs::path>{"/usr/lib/vst3", "/usr/local/lib/vst3"}));
    testing_support::ScopedEnv env;
    env.set("HOME", "/home/someone");
    EXPECT_EQ(vst3::user_folder(), fs::path("/home/someone/.vst3"));
    // HOME counts only as an absolute path. An empty or relative value gives no user folder, the
    // same as an unset variable.
    for (const char* bad : {"", "relative/home", "."}) {
        env.set("HOME", bad);
        EXPECT_EQ(vst3::user_folder(), std::nullopt) << bad;
    }
    env.unset("HOME");
    EXPECT_EQ(vst3::user_folder(), std::nullopt);
}

}  // namespace

/*
 * Checks that listing, opening and emptying a folder treat symbolic links as entries in their own
 * right: they are listed and can be removed, but not entered. SetUp builds "top" with a file, a
 * folder and two links that lead to siblings outside it. The tests work through a Folder opened on
 * "top" and then use std::filesystem to see what is left on both sides.
 */
#include "adapters/folder_tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class FolderTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("folder-tree-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "top" / "sub");
        std::ofstream(dir_ / "top" / "file.txt") << "f";
        std::ofstream(dir_ / "outside.txt") << "o";
        fs::create_directories(dir_ / "elsewhere");
        fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "top" / "dir-link");
        fs::create_symlink(dir_ / "outside.txt", dir_ / "top" / "file-link");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FolderTree, LinksAreEntriesNotFolders) {
    auto top = folder_tree::Folder::open(dir_ / "top");
    ASSERT_TRUE(top);
    auto entries = top->entries();
    ASSERT_TRUE(entries);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& e : *entries) seen.emplace_back(e.name, e.is_folder);
    // Folder listings come in no fixed order, so the pairs are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"dir-link", false}, {"file-link", false}, {"file.txt", false}, {"sub", true}}));
    EXPECT_TRUE(top->has("dir-link"));
    EXPECT_FALSE(top->has("none"));
    EXPECT_FALSE(top->open_child("dir-link"));  // never entered
    EXPECT_TRUE(top->open_child("sub"));
    EXPECT_FALSE(folder_tree::Folder::open(dir_ / "top" / "dir-link"));
    EXPECT_TRUE(folder_tree::is_real_folder(dir_ / "top" / "sub"));
    EXPECT_FALSE(folder_tree::is_real_folder(dir_ / "top" / "dir-link"));
    EXPECT_FALSE(folder_tree::is_real_folder(dir_ / "top" / "file.txt"));
}

TEST_F(FolderTree, RemovingLinksLeavesTheirTargets) {
    auto top = folder_tree::Folder::open(dir_ / "top");
    ASSERT_TRUE(top);
    // A link to a folder goes through the file removal, since the link itself is what has to
    // disappear.
    EXPECT_TRUE(top->remove_file_retry("dir-link"));
    EXPECT_TRUE(top->remove_file_once("file-link"));
    EXPECT_TRUE(top->remove_file_retry("file.txt"));
    EXPECT_TRUE(top->remove_folder_retry("sub"));
    EXPECT_TRUE(fs::is_empty(dir_ / "top"));
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));
    EXPECT_TRUE(fs::exists(dir_ / "outside.txt"));
    // A second removal of the same name is an error of its own kind, not a silent success.
    auto gone = top->remove_file_retry("file.txt");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, session_store::IoKind::not_found);
    std::ofstream(dir_ / "top" / "busy" ) << "";
    fs::create_directories(dir_ / "top" / "full");
    std::ofstream(dir_ / "top" / "full" / "x") << "";
    EXPECT_FALSE(top->remove_folder_retry("full"));  // not empty: not retried, not removed
    EXPECT_TRUE(fs::exists(dir_ / "top" / "full" / "x"));
}

}  // namespace

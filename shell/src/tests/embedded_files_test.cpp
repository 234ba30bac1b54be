/*
 * Compares the table of embedded pages with the build folder in both directions, then decodes each
 * entry and compares its bytes with the file. A damaged entry must give an error instead of data.
 */
#include <gtest/gtest.h>

#include <set>

#include "embedded_files.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// The table holds exactly the built pages, each decoding to its file.
TEST(EmbeddedFiles, TableIsTheBuiltPages) {
    const fs::path dist = CORVANE_UI_DIST_DIR;
    std::set<std::string> on_disk;
    // With the error code a missing folder does not throw; the set stays empty and the table must
    // then be empty too.
    std::error_code ec;
    if (fs::is_directory(dist, ec))
        for (auto& e : fs::recursive_directory_iterator(dist))
            if (e.is_regular_file()) on_disk.insert("/" + e.path().lexically_relative(dist).generic_string());
    std::set<std::string> embedded;
    for (const auto& f : embedded_files::files()) embedded.insert(std::string(f.key));
    EXPECT_EQ(embedded, on_disk);
    for (const auto& key : on_disk) {
        const auto* file = embedded_files::find(key);
        ASSERT_NE(file, nullptr) << key;
        EXPECT_EQ(file->key, key);
        auto plain = embedded_files::decode(*file);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        // The leading slash is cut off, because joining an absolute path would replace the folder.
        EXPECT_EQ(*plain, testing_support::read_all(dist / key.substr(1))) << key;
        // Storing may add at most 16 bytes to a file.
        EXPECT_LE(file->stored.size(), plain->size() + 16) << key;
    }
    for (const char* missing : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "/nope.js"})
        EXPECT_EQ(embedded_files::find(missing), nullptr) << missing;
}

TEST(EmbeddedFiles, DamagedStreamsAreRefused) {
    static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
    embedded_files::EmbeddedFile file{"/junk.js", junk, 100};
    auto r = embedded_files::decode(file);
    ASSERT_FALSE(r.has_value());
    // The error names the file.
    EXPECT_NE(r.error().find("/junk.js"), std::string::npos);
    EXPECT_EQ(embedded_files::content_type("/assets/main.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(embedded_files::content_type("/index.html"), "text/html; charset=utf-8");
    // An unlisted extension falls back to plain bytes.
    EXPECT_EQ(embedded_files::content_type("/x.bin"), "application/octet-stream");
}

}  // namespace

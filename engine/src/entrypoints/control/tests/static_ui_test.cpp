/*
 * Checks how a request path is turned into a file of a web folder, or refused. A fixture builds a
 * fresh folder tree for each test, and the tests pass serve_file raw paths that are still
 * percent-encoded. A hit comes back as an open descriptor with a size and a content type, so its
 * body is read through content_of. The last test needs no files and asks for types by name alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "entrypoints/control/static_ui.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Reads at offset 0 without using or moving the file position. A short or failed read fails the
// expectation, because the result must equal the full size.
std::string content_of(const static_ui::OpenFile& f) {
    std::string out(f.size(), '\0');
    EXPECT_EQ(::pread(f.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

class StaticUi : public ::testing::Test {
protected:
    void SetUp() override {
        ui = tmp.path() / "ui";
        fs::create_directories(ui / "assets");
        fs::create_directories(ui / "a");
        write_text(ui / "index.html", "INDEX");
        write_text(ui / "assets" / "main.js", "JS");
        write_text(ui / "a" / "b", "AB");
        write_text(ui / "FILE.JS", "UPPER");
        write_text(ui / "my file.png", "PNG");
        write_text(ui / "notes.txt", "NOTES");
        write_text(tmp.path() / "secret.txt", "SECRET");
        // The two links differ in where they lead: this target lies beside ui, so the link must be
        // refused, while alias.txt points back inside and is served.
        fs::create_symlink(tmp.path() / "secret.txt", ui / "leak.txt");
        fs::create_symlink(ui / "notes.txt", ui / "alias.txt");
    }
    TempDir tmp;
    fs::path ui;
};

TEST_F(StaticUi, ServesFilesAndFallsBackToIndexForPages) {
    struct Case {
        std::string_view path, body, type;
    } cases[] = {
        {"/", "INDEX", "text/html; charset=utf-8"},
        {"", "INDEX", "text/html; charset=utf-8"},
        {"/studio/song-1", "INDEX", "text/html; charset=utf-8"},
        {"/assets", "INDEX", "text/html; charset=utf-8"},
        {"/assets/main.js", "JS", "text/javascript; charset=utf-8"},
        {"/a//b", "AB", "application/octet-stream"},
        {"/a/b/", "AB", "application/octet-stream"},
        {"/FILE.JS", "UPPER", "application/octet-stream"},
        {"/my%20file.png", "PNG", "image/png"},
        {"/alias.txt", "NOTES", "application/octet-stream"},  // a link that stays inside
    };
    for (const auto& c : cases) {
        auto f = static_ui::serve_file(ui, c.path);
        ASSERT_TRUE(f.has_value()) << c.path;
        EXPECT_EQ(content_of(*f), c.body) << c.path;
        EXPECT_EQ(f->content_type(), c.type) << c.path;
    }
}

// A missing name with an extension gets no index page, unlike /studio/song-1 above. The escapes
// %2e, %5C and %00 stand for a dot, a backslash and a NUL, so a check of the undecoded text would
// not see them.
TEST_F(StaticUi, RefusesPathsThatCouldLeaveTheFolderAndMissingAssets) {
    for (std::string_view path : {"/assets/missing.js", "/assets/../index.html", "/%2e%2e/secret.txt",
                                  "/a/%2E%2E/b", "/..%5Cnotes.txt", "/C:/x", "/notes.txt%00.html",
                                  "/a%00b", "/leak.txt"})
        EXPECT_FALSE(static_ui::serve_file(ui, path).has_value()) << path;
}

TEST_F(StaticUi, NoIndexMeansNoPage) {
    fs::remove(ui / "index.html");
    EXPECT_FALSE(static_ui::serve_file(ui, "/").has_value());
    EXPECT_FALSE(static_ui::serve_file(ui, "/studio").has_value());
    EXPECT_FALSE(static_ui::serve_file(tmp.path() / "absent", "/notes.txt").has_value());
}

// Names without a listed extension get the generic binary type; the leading dot of .bashrc does
// not start an extension.
TEST(ContentType, ByExtension) {
    struct Case {
        std::string_view name, type;
    } cases[] = {
        {"x.mjs", "text/javascript; charset=utf-8"}, {"x.css", "text/css; charset=utf-8"},
        {"x.json", "application/json"},              {"x.svg", "image/svg+xml"},
        {"x.jpeg", "image/jpeg"},                    {"x.ico", "image/x-icon"},
        {"x.woff2", "font/woff2"},                   {"x.wasm", "application/wasm"},
        {".bashrc", "application/octet-stream"},     {"page.htm", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(static_ui::content_type_for(c.name), c.type) << c.name;
}

}  // namespace

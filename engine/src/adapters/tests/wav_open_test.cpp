// Opening something that is not a plain file answers at once: a FIFO without
// a writer, a device, a folder and a dangling link are unreadable.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/wav_io.hpp"
#include "adapters/wav_probe.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;

namespace {

// The open's error text, from a forked child that is killed after 5 s, so a
// stalled open fails the test instead of hanging it.
std::string open_error(const fs::path& p) {
    testing_support::TempDir out("corvane-wav-open");
    const fs::path text = out.path() / "error";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);
        auto reader = wav::WavFileReader::open(p);
        auto header = wav::probe_header(p);
        testing_support::write_text(text, reader ? std::string("opened") : reader.error() + "|" +
                                                                               (header ? "probed" : header.error()));
        ::_exit(0);
    }
    if (testing_support::wait_child(pid) != 0) return "stalled";
    return testing_support::read_all(text);
}

TEST(WavOpen, NonPlainFilesAreUnreadableAtOnce) {
    testing_support::TempDir dir("corvane-wav-open");
    const fs::path fifo = dir.path() / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.wav");
    fs::create_symlink(dir.path() / "gone.wav", dir.path() / "dangling.wav");
    struct Case {
        fs::path path;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {fifo, "not a regular file|not a regular file"},
             {"/dev/null", "not a regular file|not a regular file"},
             {dir.path() / "folder.wav", "not a regular file|not a regular file"},
             {dir.path() / "dangling.wav", "No such file or directory|No such file or directory"},
         }) {
        EXPECT_EQ(open_error(c.path), c.error) << c.path;
    }
}

}  // namespace

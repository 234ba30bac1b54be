/*
 * Writes straight to the descriptors without stream buffers, so no flush is needed. print_line
 * reports its own failure through print_error; failures on standard error are dropped, as there is
 * nowhere left to report them.
 */
#include "bin/tarnel/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tarnel {

namespace {

bool write_all(int fd, std::string_view text, int& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in to give the message an error to
            // name.
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void print_stderr_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    int e = 0;
    write_all(STDERR_FILENO, text, e);
}

void print_error(std::string_view message) { print_stderr_line("error: " + std::string(message)); }

// Adds no line end: the caller's text must already carry it.
bool print_line(std::string_view text) {
    int e = 0;
    if (write_all(STDOUT_FILENO, text, e)) return true;
    print_error("cannot write to standard output: " + std::system_category().message(e) + " (os error " +
                std::to_string(e) + ")");
    return false;
}

}  // namespace tarnel

/*
 * Lets one process at a time hold a run folder by means of an flock on a file. take either returns
 * the held lock or reports who has it; a refused start can then pass that process id to
 * bring_forward and put the outcome into words with already_running_text and notice_page. The lock
 * itself decides, while the id in the file merely tells whom to signal.
 */
#include "single_copy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "config/engine_config.hpp"
#include "plain_page.hpp"
#include "resources.hpp"

namespace single_copy {

namespace fs = std::filesystem;

namespace {

pid_t read_holder(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    // An empty or unreadable file gives 0, the value for a holder not known.
    if (n <= 0) return 0;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(buf, buf + n, pid);
    return ec == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

Taken take(const fs::path& file) {
    Taken t;
    fs::path made;
    for (const auto& part : file.parent_path()) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return t;
    }
    // Close-on-exec matters because an inherited descriptor would keep the lock held after this
    // process ends.
    process::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return t;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        t.held_elsewhere = errno == EWOULDBLOCK;
        if (t.held_elsewhere) t.holder = read_holder(fd.get());
        return t;
    }
    const std::string pid = std::to_string(::getpid());
    // Emptied first so that no old digits remain: "123" written over "98765" would read "12365". A
    // failed write does not cost the lock.
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    // The lock lasts as long as this descriptor, so the caller must keep the result.
    t.lock = std::move(fd);
    return t;
}

std::optional<fs::path> lock_path() {
    auto config = config::load_engine_config();
    if (!config) return std::nullopt;
    return config->discovery_path.parent_path() / "corvane.lock";
}

bool bring_forward(pid_t pid, int signal_number) {
    // kill reads zero and negative ids as process groups.
    if (pid <= 0) return false;
    auto mine = shell::executable_path();
    std::error_code ec;
    const fs::path theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // The id may since have passed to another program, so the executables must match before a
    // signal is sent.
    if (!mine || ec || theirs != *mine) return false;
    return ::kill(pid, signal_number) == 0;
}

std::string already_running_text(std::optional<std::string_view> language, pid_t holder, const fs::path& file,
                                 bool forwarded) {
    // Setting bit 0x20 lowers ASCII letters, so "EN" counts too; "en-US" has the wrong length and
    // gets French.
    const bool english = language && language->size() == 2 && (((*language)[0] | 0x20) == 'e') &&
                         (((*language)[1] | 0x20) == 'n');
    const std::string who = holder > 0 ? std::to_string(holder) : std::string("?");
    const std::string folder = file.parent_path().string();
    if (english) {
        if (forwarded) return "corvane is already running (process " + who + "): its window was brought forward.";
        return "corvane cannot start: another copy (process " + who + ") is using the run folder " + folder +
               ". Close it, or go back to its window.";
    }
    if (forwarded) return "corvane est déjà ouvert (processus " + who + ") : sa fenêtre passe au premier plan.";
    return "corvane ne peut pas démarrer : une autre copie (processus " + who +
           ") utilise le dossier d'exécution " + folder + ". Fermez-la ou revenez à sa fenêtre.";
}

std::string notice_page(std::string_view text) {
    return shell::plain_page("corvane", "<p>" + shell::html_escaped(text) + "</p>");
}

}  // namespace single_copy

#pragma once
// One shell per run folder: a lock on corvane.lock beside engine.json, held
// for the shell's life and naming its process. A second start finds it held
// and leaves the running copy's files alone.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/process/child_process.hpp"

namespace single_copy {

struct Taken {
    process::Fd lock;       // held when this copy is the first; empty when the file cannot be opened
    pid_t holder = 0;       // the running copy when the lock is held elsewhere (0: not known)
    bool held_elsewhere = false;
};

// Takes the lock at `file`, making its folder; writes this process's id in it.
Taken take(const std::filesystem::path& file);

// The lock file of the run folder of this environment's discovery file.
std::optional<std::filesystem::path> lock_path();

// True when `pid` runs the same executable as this process and was sent the
// signal that brings its main window forward.
bool bring_forward(pid_t pid, int signal_number);

// What a second start says: its window was brought forward, or why it
// cannot start. French unless `language` is "en".
std::string already_running_text(std::optional<std::string_view> language, pid_t holder,
                                 const std::filesystem::path& file, bool forwarded);

// A plain page holding the text (escaped).
std::string notice_page(std::string_view text);

}  // namespace single_copy

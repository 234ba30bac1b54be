#pragma once
// Replacing the shell by a fresh copy, and that copy's wait for the old one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform.hpp"

namespace corvane_lib {

// The value after the first "--after-pid": a u32 in decimal with an
// optional "+"; none when absent or not such a number.
std::optional<std::uint32_t> after_pid(std::span<const char* const> args);

struct PreviousCopyWait {
    std::chrono::milliseconds limit{15000};
    std::chrono::milliseconds settle{1000};
};

// Logs, waits (by pidfd) up to the limit for that process to end, sleeps the
// settle time; returns at once without "--after-pid <pid>".
void wait_for_previous_copy(std::span<const char* const> args, const PreviousCopyWait& times = {});

// Starts this executable with "--after-pid <own pid>" (no death signal, same
// folder and environment) and ends this process with status 0; returns only
// the error text.
std::string relaunch(shell::ProcessSpawner& spawner);

}  // namespace corvane_lib

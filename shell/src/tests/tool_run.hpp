/*
 * Starts a program with both output streams on one pipe, reads the pipe to its end and then
 * collects the exit status.
 */
#pragma once
// Runs a real tool as a process (no shell): argument vector in, exit status
// and standard output back.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace shell_test {

// A status of -1 means that the tool could not be started or did not exit by itself, for example
// because a signal ended it.
struct ToolResult {
    int status = -1;
    std::string out;
};

// `argv` must not be empty, and its first entry must be a path, since posix_spawn does not search
// PATH. An empty `cwd` keeps the current folder.
inline ToolResult run_tool(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    // The parent also has to close its write end below, or read() would never see the end of the
    // output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ToolResult result;
    if (r != 0) {
        ::close(out[0]);
        return result;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting comes after draining, because a tool that fills the pipe would block and never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace shell_test

#pragma once
// One failed call, injected by strace into a test of this executable run
// again on its own: the numbers of the calls that touch a folder, and a run
// with one of them failing.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace strace_faults {

inline bool have_strace() { return std::system("strace -V > /dev/null 2>&1") == 0; }

inline const std::string kCalls = "openat,write,fsync,fdatasync,close,rename,renameat,renameat2";

// Runs the gtest named filter of this executable under strace with env
// (NAME=value words); its standard error goes to err.
inline void run_self(const std::string& filter, const std::string& env, const std::string& strace_args,
                     const std::filesystem::path& err) {
    const std::string cmd = env + " timeout -s KILL 60 strace -f -qq " + strace_args + " /proc/" +
                            std::to_string(::getpid()) + "/exe --gtest_filter=" + filter + " > /dev/null 2>'" +
                            err.string() + "'";
    std::system(cmd.c_str());
}

// The strace arguments of a first run that logs the calls to log.
inline std::string trace_args(const std::filesystem::path& log) {
    return "-y -o '" + log.string() + "' -e trace=" + kCalls;
}

// Each logged call naming needle, with its number among the main thread's
// calls of that name (strace counts per thread).
inline std::vector<std::pair<std::string, int>> calls_on(const std::filesystem::path& log, const std::string& needle) {
    std::vector<std::pair<std::string, int>> out;
    std::map<std::string, int> counts;
    std::string main_pid;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string pid = line.substr(0, line.find_first_not_of("0123456789"));
        if (main_pid.empty()) main_pid = pid;
        if (pid != main_pid) continue;
        const auto from = line.find_first_not_of(' ', pid.size());
        if (from == std::string::npos) continue;
        line = line.substr(from);
        const auto paren = line.find('(');
        if (paren == std::string::npos) continue;
        const std::string name = line.substr(0, paren);
        if (name.empty() || ("," + kCalls + ",").find("," + name + ",") == std::string::npos) continue;
        const int n = ++counts[name];
        if (line.find(needle) != std::string::npos) out.emplace_back(name, n);
    }
    return out;
}

inline std::string inject_args(const std::string& name, int n) {
    return "-o /dev/null -e inject=" + name + ":error=EIO:when=" + std::to_string(n);
}

}  // namespace strace_faults

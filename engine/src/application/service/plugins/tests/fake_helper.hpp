#pragma once
// Small helper programs written by the tests: shell scripts made executable
// in a temporary folder, and checks on the processes they leave.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fake_helper {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes `body` after a "#!/bin/sh" line to dir/name, mode 0755.
inline fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ok();
}

// Whether the process of the pid written to `pid_file` still runs (a
// zombie waiting to be reaped counts as ended).
inline bool alive(const fs::path& pid_file) {
    const std::string text = read_text(pid_file);
    if (text.empty()) return false;
    const std::string stat = read_text(fs::path("/proc") / std::to_string(std::stol(text)) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z';
}

}  // namespace fake_helper

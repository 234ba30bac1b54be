// The update flow in a process of its own, as the shell runs it but with a
// test key and answers from the environment:
//   shell_update_probe <base64 public key>   checks, asks, installs, relaunches
//   shell_update_probe --after-pid <pid>     the relaunched copy: records itself
// PROBE_RECORD names the record file; PROBE_ANSWER is "install" or "later".

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "fork_spawner.hpp"
#include "relaunch.hpp"
#include "resources.hpp"
#include "updater.hpp"

namespace {

void record(const std::string& line) {
    const char* path = std::getenv("PROBE_RECORD");
    if (path == nullptr) return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

std::string marker(const std::filesystem::path& folder) {
    std::ifstream in(folder / "marker.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    auto exe = shell::executable_path();
    if (!exe) return 2;
    if (auto pid = corvane_lib::after_pid(args)) {
        corvane_lib::wait_for_previous_copy(args, {std::chrono::milliseconds(15000), std::chrono::milliseconds(0)});
        record("relaunched " + std::to_string(*pid) + " args " + std::to_string(argc - 1) + " marker " +
               marker(exe->parent_path()));
        return 0;
    }
    if (argc != 2) return 2;
    record("started " + std::to_string(::getpid()) + " marker " + marker(exe->parent_path()));
    updates::UpdaterConfig config;
    config.endpoint_template = "https://updates.invalid/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}";
    config.pubkey = argv[1];
    const auto folder = exe->parent_path();
    const std::string name = exe->filename().string();
    std::filesystem::path leftover;
    updates::Flow flow;
    flow.ask = [](const updates::PromptTexts& texts, const std::string& message) {
        record("asked " + texts.title + " | " + message);
        const char* a = std::getenv("PROBE_ANSWER");
        return a && std::string(a) == "install" ? updates::Choice::install : updates::Choice::later;
    };
    flow.install = [&](std::string_view package) -> std::expected<void, std::string> {
        auto old = updates::install_package(package, folder, name);
        if (!old) return std::unexpected(old.error());
        leftover = *old;
        record("installed");
        return {};
    };
    flow.restart = [&] { return updates::relaunch_installed(shell::shared_spawner(), folder / name, leftover); };
    auto outcome = updates::check_and_install(config, flow);
    updates::report(outcome);
    record(outcome ? "done" : "failed " + outcome.error());
    return outcome ? 0 : 3;
}

/*
 * Starts the built program, collects what it prints, and turns a scan's output back into records
 * that tests can compare. A typical test makes modules with touch, writes a probe script, passes
 * both to run, and hands the result to scanned. The scripts and their call log share the folder
 * given by the test, so counts add up over its scans.
 */
#pragma once
// Running the real tarnel on temporary folders, and probe scripts that force
// each outcome.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/process/child_process.hpp"
#include "adapters/vst3/scan_records.hpp"
#include "testing/support.hpp"

namespace tarnel_test {

namespace fs = std::filesystem;

inline const fs::path kTarnel = TARNEL_BINARY;
inline const fs::path kPlugins = CORVANE_TEST_PLUGINS;

struct ToolRun {
    process::ExitStatus status;
    std::string out;
    std::string err;
};

// Reads both pipes to their ends together.
inline ToolRun run(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt) {
    process::SpawnOptions o;
    o.stdout_mode = process::Stream::pipe;
    o.stderr_mode = process::Stream::pipe;
    o.working_dir = cwd;
    auto child = process::Child::spawn(kTarnel, args, o);
    EXPECT_TRUE(child);
    // EXPECT does not leave the function, so this return keeps the failed spawn from being used
    // below.
    if (!child) return {};
    process::Fd out = *child->take_stdout(), err = *child->take_stderr();
    ToolRun r;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    // Reading one pipe to its end first could block forever once the child fills the other. The
    // loop ends when both write ends are closed, including copies held by the child's own
    // children.
    while (open > 0) {
        ::poll(fds, 2, -1);
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else {
                // poll skips negative descriptors and clears their revents, so a finished pipe is
                // not read again.
                fds[k].fd = -1;
                --open;
            }
        }
    }
    r.status = *child->wait();
    return r;
}

inline const process::ExitStatus kOk{process::ExitStatus::Kind::exited, 0};
// Status 2 means a rejected command line; status 1 below is a probe that failed.
inline const process::ExitStatus kUsage{process::ExitStatus::Kind::exited, 2};
inline const process::ExitStatus kFailed{process::ExitStatus::Kind::exited, 1};

// A probe executable; its body sees the module path as $2.
inline fs::path probe_script(const fs::path& dir, const std::string& body, const std::string& name = "probe.sh") {
    const fs::path p = dir / name;
    testing_support::write_text(p, "#!/bin/sh\n" + body + "\n");
    // The execute bits are needed because the script is started directly as a program through its
    // #! line.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                           fs::perms::group_exec | fs::perms::others_exec);
    return p;
}

// A script that appends each module to calls.log, then answers with the
// module's file name.
inline fs::path answering_script(const fs::path& dir) {
    // The log path sits in single quotes and the file name goes into the JSON unescaped, so
    // neither may contain characters special there, such as quotes.
    return probe_script(dir, "echo \"$2\" >> '" + (dir / "calls.log").string() +
                                 "'\nprintf '{\"name\":\"%s\",\"vendor\":\"S\",\"kind\":\"effect\"}\\n' \"${2##*/}\"");
}

inline std::size_t calls(const fs::path& dir) {
    // Each call adds one line, so newlines are counted; a log not yet written counts as 0.
    const std::string log = testing_support::read_all(dir / "calls.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

inline void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    testing_support::write_text(p, "");
}

// The scan's printed cache; the line must be one compact line.
inline vst3::ScanCache scanned(const ToolRun& r) {
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    auto c = vst3::ScanCache::deserialize(r.out);
    EXPECT_TRUE(c) << r.out;
    if (c) {
        // Serializing the parsed cache again must give the same bytes, which catches extra blanks,
        // changed field order and unknown fields that parsing alone might accept.
        std::string again;
        c->serialize(again);
        EXPECT_EQ(again + "\n", r.out);
    }
    // On a parse failure the caller gets an empty cache, so check the number of entries before
    // indexing.
    return c ? *c : vst3::ScanCache{};
}

}  // namespace tarnel_test

/*
 * Each test gets its own temp folder, and the tool runs there as a separate process through the
 * shell. The request text goes to a file that becomes the tool's standard input; both output
 * streams land in files that are read back into a ToolRun with the exit status. answer() and
 * error() build on request() and run(): one expects exit 0 and returns stdout, the other expects
 * exit 1 and returns stderr. root_ is set in SetUp, so a derived fixture must call that before it
 * uses the folder.
 */
#pragma once
// Running the plevik tool as a process on studio folders in a temp folder.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace tool_harness {

namespace fs = std::filesystem;

// Built from the path the compiler saw, so the source tree must still be in place when the tests
// run.
inline const fs::path kSongFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "songs";

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, std::string_view text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A bad text fails the test but does not stop it: the caller gets a default json::Value and goes
// on.
inline json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// append_escaped adds the surrounding quotes as well, which request() relies on.
inline std::string jstr(std::string_view text) {
    std::string s;
    json::append_escaped(s, text);
    return s;
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A fresh temp folder per test, removed afterwards.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps two runs of the same test at the same time apart.
        root_ = fs::temp_directory_path() /
                ("plevik-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // With an error_code the removal does not throw, so a leftover folder cannot fail the
        // test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The tool on input; args such as "--serve". With a time-out in seconds,
    // a run that takes longer is killed and its status is 137.
    ToolRun run(std::string_view input, const std::string& args = "", int timeout_s = 0) {
        const fs::path in = root_ / ".stdin", out = root_ / ".stdout", err = root_ / ".stderr";
        spit(in, input);
        const std::string limit = timeout_s > 0 ? "timeout -s KILL " + std::to_string(timeout_s) + " " : "";
        const std::string cmd = limit + "'" + PLEVIK_BINARY + "' " + args + " < '" + in.string() + "' > '" +
                                out.string() + "' 2> '" + err.string() + "'";
        const int raw = std::system(cmd.c_str());
        ToolRun r;
        // A shell that ended by a signal gives -1, a value no exit code can have.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        fs::remove(in);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    static std::string request(const fs::path& studio, std::string_view edit) {
        return "{\"studio\":" + jstr(studio.string()) + ",\"edit\":" + std::string(edit) + "}";
    }

    // The answer line of one edit, which must not fail.
    std::string answer(const fs::path& studio, std::string_view edit) {
        ToolRun r = run(request(studio, edit));
        EXPECT_EQ(r.status, 0) << edit << "\n" << r.err;
        EXPECT_EQ(r.err, "") << edit;
        // Cuts the last character, the newline that ends the answer line.
        return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
    }

    // The error text of one edit, which must fail.
    std::string error(const fs::path& studio, std::string_view edit) {
        ToolRun r = run(request(studio, edit));
        EXPECT_EQ(r.status, 1) << edit << "\n" << r.out;
        EXPECT_EQ(r.out, "") << edit;
        const std::string prefix = "plevik: ";
        if (r.err.starts_with(prefix) && r.err.ends_with("\n")) return r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
        return r.err;
    }

    // Copies a fixture folder of fixtures/songs into the temp folder.
    fs::path copy_fixture(std::string_view name, std::string_view as = {}) {
        const fs::path to = root_ / (as.empty() ? name : as);
        fs::copy(kSongFixtures / name, to, fs::copy_options::recursive);
        return to;
    }

    fs::path root_;
};

// params must already be JSON text. kind and key go between quotes as they are, so they must not
// need escaping.
inline std::string refused(std::string_view kind, std::string_view key, std::string_view params) {
    return "{\"changed\":false,\"refused\":{\"kind\":\"" + std::string(kind) + "\",\"key\":\"" + std::string(key) +
           "\",\"params\":" + std::string(params) + "},\"detail\":null}";
}

inline std::string detail(std::string_view value) {
    return "{\"changed\":false,\"refused\":null,\"detail\":" + std::string(value) + "}";
}

inline constexpr std::string_view kChanged = R"({"changed":true,"refused":null,"detail":null})";
inline constexpr std::string_view kUnchanged = R"({"changed":false,"refused":null,"detail":null})";

}  // namespace tool_harness

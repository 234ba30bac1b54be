// One failed call (strace injects it) in the save of the remembered device:
// device.json is the new record, or it is the older one untouched and the
// failure is in the device log; nothing is left beside it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "adapters/device/last_device.hpp"
#include "testing/strace_faults.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using devices::LastDevice;
using testing_support::TempDir;

// The two records differ in every field, so a file holding either one cannot be mistaken for the
// other.
const LastDevice kOlder{"WASAPI", "{older}", std::nullopt, "Older speakers", std::nullopt};
const LastDevice kNewer{"ASIO", "Acme Pro ASIO", "In 2", "Acme Pro ASIO", "Acme"};

// The child half of the test below: it does one save in a process of its own, which strace can
// watch. In an ordinary run the variable is unset and it skips.
TEST(LastDeviceFaults, FaultedSaveRun) {
    const char* folder = std::getenv("CORVANE_DEVICE_FAULT_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "run by LastDeviceFaults.AFailedSaveIsLoggedAndKeepsTheOlderChoice";
    devices::save_last_device_to(fs::path(folder) / "device.json", kNewer);
}

// A first run only records the calls that touch the folder. Then the save is repeated once per
// recorded call, with just that call made to fail.
TEST(LastDeviceFaults, AFailedSaveIsLoggedAndKeepsTheOlderChoice) {
    if (!strace_faults::have_strace()) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path err = dir.path() / "err";
    const std::string older = devices::last_device_bytes(kOlder);
    // Rebuilds the folder with the older record, so no run sees what the last one left. Returns
    // whether the child reported a failed save.
    auto run = [&](const std::string& args) {
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directories(out);
        testing_support::write_text(out / "device.json", older);
        strace_faults::run_self("LastDeviceFaults.FaultedSaveRun",
                                "CORVANE_NO_JOURNAL=1 CORVANE_DEVICE_FAULT_FOLDER='" + out.string() + "'", args, err);
        std::ifstream in(err);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str().find("the device choice was not saved to") != std::string::npos;
    };
    // Lists everything in the folder, so a temporary file left by a broken save would show. The
    // trace and error files lie outside `out` for that reason.
    auto names = [&] {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(out)) v.push_back(e.path().filename().string());
        return v;
    };
    auto is_newer = [&] {
        auto got = devices::load_last_device_from(out / "device.json");
        return got && devices::last_device_bytes(*got) == devices::last_device_bytes(kNewer);
    };
    // The run without a fault must succeed silently, or the recorded calls would not be those of a
    // complete save.
    ASSERT_FALSE(run(strace_faults::trace_args(dir.path() / "trace")));
    ASSERT_TRUE(is_newer());
    const auto targets = strace_faults::calls_on(dir.path() / "trace", out.string());
    // Guards against an empty or nearly empty trace, with which the loop would pass without
    // testing anything.
    ASSERT_GE(targets.size(), 4u);
    int logged = 0;
    for (const auto& [name, n] : targets) {
        const bool failed = run(strace_faults::inject_args(name, n));
        const std::string what = name + " #" + std::to_string(n) + (failed ? " logged a failure" : " logged nothing");
        EXPECT_EQ(names(), std::vector<std::string>{"device.json"}) << what;
        // Some faults can be survived. The rule is that silence means the new record is in place,
        // and a logged failure means the older bytes are unchanged.
        if (failed) {
            ++logged;
            EXPECT_EQ(testing_support::read_all(out / "device.json"), older) << what;
        } else {
            EXPECT_TRUE(is_newer()) << what;
        }
    }
    // If no fault was ever reported, the injection had no effect and the checks above proved
    // little.
    EXPECT_GT(logged, 0);
}

}  // namespace

/*
 * Checks an exclusive lock held through a file: a second handle waits for the first, even within
 * one process, and a symbolic link at the lock's path is refused. Failures come back as an error
 * whose message is the path and the system's text. Both tests work in a folder named after the
 * process id and clear it before and after.
 */
#include "adapters/file_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(FileLock, ExcludesOtherHandlesUntilReleased) {
    const fs::path dir = fs::temp_directory_path() / ("file-lock-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path lock_file = dir / ".projects.json.lock";

    auto first = file_lock::lock_exclusive(lock_file);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->held());
    EXPECT_TRUE(fs::exists(lock_file));

    std::atomic<bool> second_held{false};
    std::thread waiter([&] {
        auto second = file_lock::lock_exclusive(lock_file);  // another handle in this process waits too
        second_held = second && second->held();
    });
    // Gives the waiter time to reach the lock call; a lock that did not exclude would have set
    // second_held by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(second_held);
    first->release();
    EXPECT_FALSE(first->held());
    waiter.join();
    EXPECT_TRUE(second_held);

    // The lock file is created when needed, its parent folder is not.
    auto missing = file_lock::lock_exclusive(dir / "none" / "x.lock");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, (dir / "none" / "x.lock").string() + ": No such file or directory");
    fs::remove_all(dir);
}

TEST(FileLock, ALinkInTheLockFilesPlaceIsRefused) {
    const fs::path dir = fs::temp_directory_path() / ("file-lock-link-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    const fs::path lock_file = dir / "root" / ".projects.json.lock";
    // The dangling link must not bring its target into being, and the other target must keep its
    // one byte.
    for (const bool dangling : {true, false}) {
        const fs::path outside = dir / (dangling ? "gone" : "kept");
        if (!dangling) std::ofstream(outside) << "x";
        fs::remove(lock_file);
        fs::create_symlink(outside, lock_file);
        auto r = file_lock::lock_exclusive(lock_file);
        ASSERT_FALSE(r) << dangling;
        EXPECT_EQ(r.error().message, lock_file.string() + ": " + std::system_category().message(ELOOP));
        EXPECT_EQ(fs::exists(outside), !dangling);
        if (!dangling) {
            EXPECT_EQ(fs::file_size(outside), 1u);
        }
    }
    fs::remove_all(dir);
}

}  // namespace

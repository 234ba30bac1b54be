#include "adapters/insert_ids.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace {

// The first value a fresh process draws, read back through a pipe.
std::uint32_t first_value_of_new_process() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::uint32_t v = insert_ids::next_value();
        const bool ok = ::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::uint32_t v = 0;
    EXPECT_EQ(::read(fds[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
    ::close(fds[0]);
    EXPECT_EQ(testing_support::wait_child(pid), 0);
    return v;
}

TEST(InsertIds, EachProcessIsSeededAfresh) {
    // Forked before this process draws, so the children share no state but the seed source.
    std::set<std::uint32_t> firsts;
    for (int i = 0; i < 4; ++i) firsts.insert(first_value_of_new_process());
    EXPECT_EQ(firsts.size(), 4u);
}

TEST(InsertIds, ValuesSpreadOverAllBitsFromManyThreads) {
    std::vector<std::vector<std::uint32_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& out : drawn)
        threads.emplace_back([&out] {
            for (int i = 0; i < 2000; ++i) out.push_back(insert_ids::next_value());
        });
    for (std::thread& t : threads) t.join();
    std::uint32_t any = 0, all = ~0u;
    std::set<std::uint32_t> distinct;
    for (const auto& out : drawn) {
        EXPECT_EQ(out.size(), 2000u);
        for (std::uint32_t v : out) {
            any |= v;
            all &= v;
            distinct.insert(v);
        }
    }
    EXPECT_EQ(any, ~0u);  // every bit is set somewhere
    EXPECT_EQ(all, 0u);   // and clear somewhere
    EXPECT_GT(distinct.size(), 7900u);
}

}  // namespace

#pragma once
// The shell's spawner: one thread that lives as long as the spawner and
// forks every child, so a child's death signal (sent when the forking thread
// ends) means "the shell is gone". The child asks for SIGKILL on that event,
// checks that its parent did not already go, leads its own process group,
// marks every other descriptor close-on-exec and execs.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform.hpp"

namespace shell {

class ForkSpawner final : public ProcessSpawner {
public:
    ForkSpawner();
    ~ForkSpawner() override;
    ForkSpawner(const ForkSpawner&) = delete;
    ForkSpawner& operator=(const ForkSpawner&) = delete;

    std::expected<std::unique_ptr<Child>, std::string> spawn(const SpawnRequest& request) override;

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// The process-wide spawner; its thread is never ended.
ProcessSpawner& shared_spawner();

// Forks and execs from the calling thread (used by the spawner thread).
std::expected<std::unique_ptr<Child>, std::string> fork_exec(const SpawnRequest& request);

}  // namespace shell

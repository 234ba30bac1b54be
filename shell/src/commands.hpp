#pragma once
// The dispatcher of webview calls: the access check, the shared states, the
// argument payload, then the command inline or as a task on a worker pool.

#include <functional>
#include <memory>
#include <string>

#include "command_table.hpp"

namespace commands {

// One call as the bridge received it.
struct Call {
    std::string command;
    std::string args_json;  // the page's payload as JSON text
    std::string label;      // the calling window
    std::string page_url;   // the calling page's address
};

// Called once per call, from the calling thread (inline commands and
// refusals) or a worker (tasks).
using Reply = std::function<void(Outcome)>;

class Dispatcher {
public:
    // context_source gives the shared part of every call's context.
    Dispatcher(CommandTable table, std::function<CommandContext()> context_source, std::size_t workers = 4);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void dispatch(Call call, Reply reply);
    // Waits for the tasks in flight.
    void drain();

private:
    struct Pool;
    CommandTable table_;
    std::function<CommandContext()> context_source_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace commands

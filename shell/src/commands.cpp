/*
 * Fills the command table and runs the calls that pages make. dispatch finds the command, builds
 * its context, checks permission, and then runs it either on the calling thread or on the pool.
 * Both ways go through run_command, which checks the needed states, parses the arguments and calls
 * the handler. The pool's in_flight count ties dispatch to drain, which the destructor uses to let
 * posted work finish.
 */
#include "commands.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "effect_windows.hpp"
#include "engine_commands.hpp"
#include "json/text_reader.hpp"
#include "live_relay.hpp"
#include "permissions.hpp"
#include "studio_folder.hpp"
#include "supervisor.hpp"

namespace commands {

namespace {

// Declares var in the handler's own scope, so later lines can use *var, and leaves the handler
// with the error when reading failed. It expands to several statements and so cannot be the body
// of an if without braces. The first argument that fails is the one reported; later ones are not
// read.
#define READ(var, expr)                                   \
    auto var = (expr);                                    \
    if (!var) return std::unexpected(std::move(var.error()))

Outcome null_answer() { return json::Value(); }

// These handlers dereference c.live or c.supervisor without a test. That relies on the needs flag
// given beside each name, which run_command checks first, so a handler that starts using another
// state must have its flag added too.
void add_engine_commands(CommandTable& t) {
    t.add("transport_state", Runs::task, kLive,
          [](const json::Value&, CommandContext& c) { return engine_commands::transport_state(*c.live); });
    t.add("transport_query", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(path, read_text(a, "path", c.command));
        return engine_commands::transport_query(*c.live, *path);
    });
    t.add("transport_command", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(path, read_text(a, "path", c.command));
        READ(body, read_any(a, "body", c.command));
        return engine_commands::transport_command(*c.live, *path, *body);
    });
    t.add("studio_edit", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        // song may be left out or null, and none is then passed on; edit must be present, though
        // null is accepted as its value.
        READ(song, read_opt_text(a, "song", c.command));
        READ(edit, read_any(a, "edit", c.command));
        return engine_commands::studio_edit(*c.live, *song, *edit);
    });
    t.add("live_capture_preview", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(since, read_u32(a, "since", c.command));
        READ(from, read_opt_i64(a, "fromFrame", c.command));
        READ(channels, read_text(a, "channels", c.command));
        return engine_commands::live_capture_preview(*c.live, *since, *from, *channels);
    });
    t.add("live_master", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(gain, read_f32(a, "gainDb", c.command));
        return engine_commands::live_master(*c.live, *gain);
    });
    t.add("live_track", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(track, read_u32(a, "track", c.command));
        // Each setting is optional: {track: 2, mute: true} passes a mute and none for gain, pan
        // and solo.
        READ(gain, read_opt_f32(a, "gainDb", c.command));
        READ(pan, read_opt_f32(a, "pan", c.command));
        READ(mute, read_opt_bool(a, "mute", c.command));
        READ(solo, read_opt_bool(a, "solo", c.command));
        return engine_commands::live_track(*c.live, *track, *gain, *pan, *mute, *solo);
    });
    t.add("live_insert", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(track, read_u32(a, "track", c.command));
        READ(id, read_text(a, "insertId", c.command));
        READ(param, read_text(a, "param", c.command));
        READ(value, read_f64(a, "value", c.command));
        return engine_commands::live_insert(*c.live, *track, *id, *param, *value);
    });
    t.add("restart_engine", Runs::task, kSupervisor, [](const json::Value&, CommandContext& c) -> Outcome {
        supervisor::restart_on_request(*c.supervisor);
        return null_answer();
    });
}

void add_watch_commands(CommandTable& t) {
    // Runs on the thread that called dispatch, so its work holds that thread up until the answer
    // is given.
    t.add("live_watch_meters", Runs::inline_call, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(active, read_bool(a, "active", c.command));
        live::watch_meters(*c.live, *active);
        return null_answer();
    });
    t.add("live_watch_spectrum", Runs::task, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(track, read_u32(a, "track", c.command));
        READ(id, read_text(a, "insertId", c.command));
        READ(watch, read_bool(a, "watch", c.command));
        if (auto done = live::watch_spectrum(*c.live, *track, *id, *watch); !done)
            return std::unexpected(done.error());
        return null_answer();
    });
    t.add("live_watch_inserts", Runs::inline_call, kLive, [](const json::Value& a, CommandContext& c) -> Outcome {
        READ(track, read_u32(a, "track", c.command));
        READ(watch, read_bool(a, "watch", c.command));
        live::watch_inserts(*c.live, *track, *watch);
        return null_answer();
    });
}

// The handlers are named functions that get the raw arguments and the context. With kNone no
// shared state is checked for them beforehand.
void add_window_commands(CommandTable& t) {
    t.add("open_effect_window", Runs::task, kNone, windows::open_effect_window_command);
    t.add("close_effect_window", Runs::inline_call, kNone, windows::close_effect_window_command);
    t.add("close_all_effect_windows", Runs::inline_call, kNone, windows::close_all_effect_windows_command);
    t.add("open_mix_window", Runs::task, kNone, windows::open_mix_window_command);
    t.add("close_mix_window", Runs::inline_call, kNone, windows::close_mix_window_command);
    t.add("open_voice_window", Runs::task, kNone, windows::open_voice_window_command);
    t.add("close_voice_window", Runs::inline_call, kNone, windows::close_voice_window_command);
}

void add_studio_commands(CommandTable& t) {
    t.add("studio_folder_state", Runs::inline_call, kNone, studio::studio_folder_state_command);
    t.add("choose_studio_folder", Runs::inline_call, kNone, studio::choose_studio_folder_command);
    t.add("restart_app", Runs::inline_call, kNone, studio::restart_app_command);
}

#undef READ

}  // namespace

CommandTable build_command_table() {
    CommandTable t;
    add_engine_commands(t);
    add_watch_commands(t);
    add_window_commands(t);
    add_studio_commands(t);
    return t;
}

// in_flight counts posted tasks whose reply has not yet returned; it is read and changed under
// lock.
struct Dispatcher::Pool {
    explicit Pool(std::size_t n) : threads(n) {}
    boost::asio::thread_pool threads;
    std::mutex lock;
    std::condition_variable idle;
    std::size_t in_flight = 0;
};

Dispatcher::Dispatcher(CommandTable table, std::function<CommandContext()> context_source, std::size_t workers)
    : table_(std::move(table)), context_source_(std::move(context_source)), pool_(std::make_unique<Pool>(workers)) {}

// Posted tasks hold a pointer to this dispatcher, so they must end before its members are
// destroyed.
Dispatcher::~Dispatcher() {
    drain();
    pool_->threads.join();
}

// Must not be called from a pool task: that task is itself counted, so the wait would never end.
void Dispatcher::drain() {
    std::unique_lock lock(pool_->lock);
    pool_->idle.wait(lock, [&] { return pool_->in_flight == 0; });
}

namespace {

Outcome run_command(const Command& command, const std::string& args_json, CommandContext& ctx) {
    // needs is a set of bits, so a command may ask for both states; kNone passes at once. This
    // comes before parsing, so a missing state is reported even when the arguments are bad too.
    if (((command.needs & kLive) && !ctx.live) || ((command.needs & kSupervisor) && !ctx.supervisor))
        return std::unexpected(state_not_registered(command.name));
    auto args = json::parse(args_json);
    if (!args || !args->is_object())
        return std::unexpected(command.name + ": the arguments are not a JSON object");
    // A handler's exception becomes an error answer, so the page still gets a reply and the pool
    // task goes on to lower its count.
    try {
        return command.handler(*args, ctx);
    } catch (const std::exception& e) {
        return std::unexpected(command.name + ": " + e.what());
    } catch (...) {
        return std::unexpected(command.name + ": the command ended abnormally");
    }
}

}  // namespace

void Dispatcher::dispatch(Call call, Reply reply) {
    const Command* command = table_.find(call.command);
    if (command == nullptr) return reply(std::unexpected(unknown_command(call.command)));
    // The context is made anew for each call, so a state registered since the last call is seen.
    // It must come before the permission check, which compares against its engine_origin.
    CommandContext ctx = context_source_ ? context_source_() : CommandContext{};
    ctx.command = command->name;
    ctx.label = call.label;
    if (permissions::check_command(call.command, call.label, call.page_url, ctx.engine_origin) !=
        permissions::Verdict::allowed)
        return reply(std::unexpected(not_allowed(call.command)));
    // An inline command has been answered by the time dispatch returns.
    if (command->runs == Runs::inline_call) return reply(run_command(*command, call.args_json, ctx));
    {
        // Counted before posting: a fast worker could otherwise lower the count below zero, and
        // drain could miss the task.
        std::lock_guard lock(pool_->lock);
        ++pool_->in_flight;
    }
    // The task owns its arguments, context and reply, as dispatch returns before it runs. The
    // command pointer refers into table_, so that entry must stay in place. The lambda is mutable
    // because the handler takes the context by non-const reference.
    boost::asio::post(pool_->threads, [this, command, args = std::move(call.args_json), ctx = std::move(ctx),
                                       reply = std::move(reply)]() mutable {
        // The reply comes before the count is lowered, so once drain returns no counted task is
        // still replying.
        reply(run_command(*command, args, ctx));
        std::lock_guard lock(pool_->lock);
        if (--pool_->in_flight == 0) pool_->idle.notify_all();
    });
}

}  // namespace commands

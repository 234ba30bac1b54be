/*
 * Runs plugin editors in helper processes and talks to them in text lines over stdin and stdout.
 * open_editor starts a helper and a reader thread, waits for the first line and stores an
 * EditorSession; from then on the reader turns lines into parameter changes, saved marks and
 * capture answers. capture_preset writes a request and waits for a promise that the reader
 * fulfils. An editor is closed by destroying its session. The editors lock guards which sessions
 * exist, the input lock guards writes to a helper, and the slot lock guards the pending capture.
 */
#include "application/service/plugins/ostrel_client.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "application/service/engine_log.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/plugins/helper_paths.hpp"
#include "json/error.hpp"
#include "json/utf8.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrel_client {

namespace {

constexpr auto kFirstLineWait = 30s;
constexpr auto kCaptureWait = 10s;
constexpr auto kClosePoll = 50ms;
// 20 polls of 50 ms give a helper about one second to end by itself after "close" before it is
// killed.
constexpr int kClosePolls = 20;
constexpr auto kOutputEndWait = 2s;

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// One whole line to a pipe whose reader may be gone: SIGPIPE is held back on
// this thread and a pending one consumed, so only the error comes back.
std::expected<void, process::IoError> write_line(int fd, std::string_view line) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending_before;
    sigpending(&pending_before);
    // A SIGPIPE that was pending before the write is not ours to consume, so it is remembered and
    // left in place.
    const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;

    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    int err = 0;
    // A pipe may take only part of the line, so the loop goes on from what was written. A signal
    // that interrupts the write only repeats it.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The failed write left a SIGPIPE pending on this thread. It has to be taken before the old
    // mask returns, or it would be delivered then and by default end the process. The zero timeout
    // only polls.
    if (err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) return std::unexpected(process::IoError{EBADF});
    if (err != 0) return std::unexpected(process::IoError{err});
    return {};
}

// The kill comes first because wait would otherwise block on a helper that keeps running; the wait
// then reaps it, so no zombie stays behind.
void end_process(process::Child& child) {
    (void)child.kill();
    (void)child.wait();
}

using FirstLine = std::promise<std::optional<std::string>>;

// Expects "id value" split by white space; further pieces are ignored. A line with fewer pieces,
// or a value that is not a number to its last character such as "0.5x", is dropped without a
// message.
void handle_param(const std::string& rest, const std::weak_ptr<service::EngineService>& weak,
                  const EditorTarget& target) {
    std::vector<std::string_view> pieces;
    std::string_view r = rest;
    while (!r.empty() && pieces.size() < 2) {
        const auto b = r.find_first_not_of(" \t\r\n\v\f");
        if (b == std::string_view::npos) break;
        r.remove_prefix(b);
        const auto e = r.find_first_of(" \t\r\n\v\f");
        pieces.push_back(r.substr(0, e));
        r = e == std::string_view::npos ? std::string_view{} : r.substr(e);
    }
    if (pieces.size() < 2) return;
    const std::string value_text(pieces[1]);
    double value = 0;
    const char* first = value_text.data();
    const char* last = first + value_text.size();
    if (first != last && *first == '+') ++first;  // a leading plus reads as well
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (first == last || ec != std::errc{} || ptr != last) return;
    // The strong reference keeps the service alive during the sink call. When the service is
    // already gone, the change has no receiver.
    auto svc = weak.lock();
    if (!svc) return;
    ParamSink sink;
    {
        auto& t = tables(*svc);
        std::lock_guard g(t.sink_lock);
        // The sink is copied so that it runs without sink_lock: it may take its time or call
        // set_param_sinks without blocking on this lock.
        sink = target.kind == EditorTarget::Kind::Insert ? t.insert_sink : t.instrument_sink;
    }
    if (sink) sink(*svc, target, std::string(pieces[0]), value);
}

// Answers carry no id and are matched by order. If capture A gave up, owed is 1: A's late answer
// only brings it back to 0, and the next one goes to capture B.
void handle_capture(std::string_view rest, CaptureSlot& slot) {
    std::shared_ptr<std::promise<CaptureAnswer>> sender;
    {
        std::lock_guard g(slot.lock);
        if (slot.owed > 0) {
            --slot.owed;  // the answer of a capture that gave up
            return;
        }
        // Taking the sender under the lock settles the race with the timeout in capture_preset:
        // whoever finds it in the slot decides the outcome.
        sender = std::move(slot.sender);
        slot.sender.reset();
    }
    if (!sender) return;
    std::string_view t = trim(rest);
    CaptureAnswer answer;
    // Whatever is not "ok" is a failure: "err disk full" comes out as "disk full", and text
    // without the prefix is passed on as it is.
    if (t != "ok") {
        while (t.starts_with("err ")) t.remove_prefix(4);
        answer = std::unexpected(std::string(t));
    }
    try {
        sender->set_value(std::move(answer));
    } catch (const std::future_error&) {
    }
}

// Body of the reader thread, which is detached and so holds its own references to all it uses. It
// ends at the end of the output, on a read error or at a line that is not valid UTF-8.
void read_editor_output(process::Fd out, std::shared_ptr<FirstLine> first, std::shared_ptr<CaptureSlot> slot,
                        std::shared_ptr<OutputEnd> output_end, std::weak_ptr<service::EngineService> weak,
                        EditorTarget target, std::string rendering) {
    std::string pending;
    char buf[8192];
    bool first_sent = false;
    bool stop = false;
    auto handle = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!utf8::valid(line)) {
            stop = true;
            return;
        }
        // The first line is the helper's answer to being started and belongs to open_editor,
        // whatever it says. first is empty afterwards, so the flag also guards the use after the
        // loop.
        if (!first_sent) {
            first_sent = true;
            first->set_value(std::move(line));
            first.reset();
            return;
        }
        if (line.starts_with("param ")) {
            handle_param(line.substr(6), weak, target);
        } else if (line.starts_with("saved ")) {
            const std::string rest = line.substr(6);
            if (trim(rest) == "ok") {
                if (auto svc = weak.lock()) mark_saved(*svc, target);
            } else {
                engine_log::line(rendering + ": patch not saved on close: " + rest);
            }
        } else if (line.starts_with("capture ")) {
            handle_capture(std::string_view(line).substr(8), *slot);
        }
    };
    while (!stop) {
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A last line without a newline still counts when the output ends regularly, but not
            // after a read error.
            if (n == 0 && !pending.empty()) handle(std::move(pending));
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // One read may hold several lines or part of one: "param 1 0.5\npar" handles the first and
        // keeps "par" for the next read. Whole lines are erased together after the loop.
        for (std::size_t nl; !stop && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            handle(pending.substr(start, nl - start));
        pending.erase(0, start);
    }
    // A helper that ends without a line still settles the promise, so open_editor gets its empty
    // answer at once instead of a broken promise.
    if (!first_sent) first->set_value(std::nullopt);
    out.reset();
    // Marked only after the last line has been handled: find_editor relies on this to have a
    // "saved ok" recorded before it reports the editor as gone.
    output_end->mark();
    engine_log::line("editor host for " + rendering + " closed its output (process gone)");
}

}  // namespace

std::string debug_text(const EditorTarget& target) {
    if (target.kind == EditorTarget::Kind::Instrument) return "Instrument(" + std::to_string(target.track) + ")";
    std::string out = "Insert { track: " + std::to_string(target.track) + ", insert: ";
    out += json::debug_quoted(target.insert);
    out += " }";
    return out;
}

// Fixed notation avoids exponents: 1e-7 is written as 0.0000001. The digits are the shortest that
// read back as the same double, without regard to the locale, and the buffer holds even the
// longest finite value.
std::string protocol_number(double value) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return std::string(buf, end);
}

// The whole text must be a decimal number up to 4294967295. An empty text, "-1", "12a" and
// 4294967296 are all refused.
bool is_u32_id(std::string_view id) {
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    return !id.empty() && ec == std::errc{} && ptr == id.data() + id.size();
}

void OutputEnd::mark() {
    {
        // The flag changes under the lock, so a waiter cannot miss it between its check and its
        // sleep. It is never set back, and later waits return at once.
        std::lock_guard g(lock);
        ended = true;
    }
    reached.notify_all();
}

bool OutputEnd::wait(std::chrono::milliseconds within) {
    std::unique_lock g(lock);
    return reached.wait_for(g, within, [this] { return ended; });
}

EditorSession::EditorSession(process::Child child, SharedInput input, std::shared_ptr<CaptureSlot> slot,
                             std::shared_ptr<OutputEnd> output_end)
    : child_(std::move(child)), input_(std::move(input)), slot_(std::move(slot)), output_end_(std::move(output_end)) {}

// Dropping a session from the tables is what closes an editor, so destroying one may block while
// the helper ends.
EditorSession::~EditorSession() { send_close(); }

bool EditorSession::exited() {
    if (!child_) return true;
    auto r = child_->try_wait();
    // A status that cannot be read counts as still running; only a reported exit says otherwise.
    return r && r->has_value();
}

// Asks first, then waits, then kills. The child is reset at the end, so a second call returns at
// once.
void EditorSession::send_close() {
    if (!child_) return;
    {
        // A capture in progress holds this lock until its answer or timeout, so the close waits
        // for it. With a recovered lock or a closed pipe nothing is sent, and the helper is only
        // polled and then killed.
        auto g = input_->lock();
        if (!g.recovered() && g->fd) (void)write_line(g->fd.get(), "close");
    }
    bool gone = false;
    for (int i = 0; i < kClosePolls; ++i) {
        auto r = child_->try_wait();
        // When the status cannot be read, gone stays false and the helper is killed without
        // further polling.
        if (!r) break;
        if (r->has_value()) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(kClosePoll);
    }
    if (!gone) end_process(*child_);
    child_.reset();
    input_.reset();
    slot_.reset();
    output_end_.reset();
}

EditorTables::~EditorTables() {
    std::map<EditorTarget, std::unique_ptr<EditorSession>> all;
    {
        // The sessions are moved out first, so the slow closes below run without the editors lock.
        auto g = editors.lock();
        all.swap(*g);
    }
    all.clear();
}

EditorTables& tables(service::EngineService& service) {
    return service.editor_tables([] { return std::make_shared<EditorTables>(); });
}

void set_param_sinks(service::EngineService& service, ParamSink insert_sink, ParamSink instrument_sink) {
    auto& t = tables(service);
    std::lock_guard g(t.sink_lock);
    t.insert_sink = std::move(insert_sink);
    t.instrument_sink = std::move(instrument_sink);
}

void connect_param_entries(service::EngineService& service, InsertParamEntry insert_entry,
                           InstrumentParamEntry instrument_entry) {
    set_param_sinks(
        service,
        [insert_entry](service::EngineService& s, const EditorTarget& t, const std::string& id, double v) {
            insert_entry(s, t.track, t.insert, id, v);
        },
        [instrument_entry](service::EngineService& s, const EditorTarget& t, const std::string& id, double v) {
            instrument_entry(s, t.track, id, v);
        });
}

std::optional<fs::path> find_helper() {
    // A set variable decides alone: if its path does not exist, there is no helper, and the usual
    // search is not tried.
    if (const char* env = std::getenv("CORVANE_OSTREL")) {
        std::error_code ec;
        const fs::path p(env);
        if (fs::exists(p, ec)) return p;
        return std::nullopt;
    }
    return paths::locate_helper_binary("ostrel");
}

// Yields true with a window open, false when the plugin has none, and an error otherwise. It does
// not look for an editor already open on the target, so callers ask find_editor first. It blocks
// for up to 30 s on the helper's first line.
ServiceResult<bool> open_editor(const std::shared_ptr<service::EngineService>& service, const OpenRequest& request) {
    const auto helper = find_helper();
    if (!helper) return std::unexpected(ServiceError::internal(std::string(kNoHelperText)));
    auto& t = tables(*service);
    // Erased before the helper starts, so that a mark found later stems from this run and not from
    // an earlier one.
    t.saved_editors.lock()->erase(request.target);

    std::vector<std::string> args{"--plugin", request.plugin_path, "--preset", request.preset_path, "--title",
                                  request.title};
    if (!request.save_on_close.empty()) {
        args.emplace_back("--save-on-close");
        args.push_back(request.save_on_close);
    }
    process::SpawnOptions options;
    options.stdin_mode = process::Stream::pipe;
    options.stdout_mode = process::Stream::pipe;
    options.stderr_mode = process::Stream::inherit;
    // Its own process group: ending the helper ends whatever it started.
    options.group = process::Group::own;
    auto spawned = process::Child::spawn(*helper, args, options);
    if (!spawned) return std::unexpected(ServiceError::internal("starting the editor host: " + spawned.error().text()));
    process::Child child = std::move(*spawned);
    // Until the session is built the pipe belongs to this local, so each early return below closes
    // it.
    auto in = child.take_stdin();
    if (!in) {
        end_process(child);
        return std::unexpected(ServiceError::internal("the editor host has no input pipe"));
    }
    auto out = child.take_stdout();
    if (!out) {
        end_process(child);
        return std::unexpected(ServiceError::internal("the editor host has no output pipe"));
    }
    const std::string rendering = debug_text(request.target);
    engine_log::line("editor host started for " + rendering + " (pid " + std::to_string(child.pid()) + ")");

    auto first = std::make_shared<FirstLine>();
    auto answer = first->get_future();
    auto slot = std::make_shared<CaptureSlot>();
    auto output_end = std::make_shared<OutputEnd>();
    // The reader may outlive this call and the service; a strong reference in it would keep the
    // service alive as long as the helper runs.
    std::weak_ptr<service::EngineService> weak = service;
    std::thread reader;
    try {
        reader = std::thread(
            [out = std::move(*out), first, slot, output_end, weak, target = request.target, rendering]() mutable {
                std::string name = "plugin-editor-" + rendering;
                // Linux accepts thread names of at most 15 characters and refuses longer ones,
                // which would leave the thread without this name.
                name.resize(std::min<std::size_t>(name.size(), 15));
                pthread_setname_np(pthread_self(), name.c_str());
                read_editor_output(std::move(out), std::move(first), std::move(slot), std::move(output_end),
                                   std::move(weak), std::move(target), std::move(rendering));
            });
    } catch (const std::system_error& e) {
        // The input closes with the handles, which the helper reads as "close".
        return std::unexpected(ServiceError::internal(std::string("starting the reader: ") + e.what()));
    }
    // Leaves the reader as the only holder of the promise, so a reader that went away would break
    // it instead of leaving the wait to run out.
    first.reset();

    std::optional<std::string> line;
    if (answer.wait_for(kFirstLineWait) == std::future_status::ready) line = answer.get();
    // Has to come before the returns below: destroying a std::thread that is still joinable ends
    // the whole process. The reader stops by itself once the helper's output closes.
    reader.detach();
    if (!line) {
        end_process(child);
        return std::unexpected(ServiceError::internal(std::string(kNoAnswerText)));
    }
    const std::string trimmed(trim(*line));
    // "ready 1" means that the window is open and "ready 0" that the plugin has none, which is a
    // plain false. Any other line is taken as the helper's own error text.
    if (trimmed != "ready 1") {
        end_process(child);
        if (trimmed == "ready 0") return false;
        return std::unexpected(ServiceError::internal(trimmed));
    }

    auto input = std::make_shared<service::PoisonableLock<EditorInput>>(EditorInput{std::move(*in)});
    // Sent before the session is in the tables, so no capture or close can get its line in
    // between. A failed write is ignored here; a helper that has ended is noticed by the next
    // find_editor.
    if (!request.initial.empty()) {
        auto g = input->lock();
        for (const auto& [id, value] : request.initial) {
            if (!is_u32_id(id)) continue;  // only ids the helper can read
            (void)write_line(g->fd.get(), "param " + id + " " + protocol_number(value));
        }
    }
    insert_editor_session(*service, request.target,
                          std::make_unique<EditorSession>(std::move(child), std::move(input), std::move(slot),
                                                          std::move(output_end)));
    return true;
}

// Blocks for up to 10 s on the helper's answer. The folder is created beforehand, and it stays
// even when no editor turns out to be open.
ServiceResult<void> capture_preset(service::EngineService& service, const EditorTarget& target,
                                   const fs::path& path) {
    const std::string text = path.string();
    // The protocol has one command per line, so a newline in the path would end the command early
    // and start another.
    if (has_control(text))
        return std::unexpected(ServiceError::invalid_request("the preset path holds a control character"));
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return std::unexpected(ServiceError::internal("creating " + path.parent_path().string() + ": " +
                                                          process::IoError{ec.value()}.text()));
    }
    // Shared copies let the editors lock go before the long wait and keep the pipe and the slot
    // alive even if the session leaves the tables meanwhile.
    SharedInput input;
    std::shared_ptr<CaptureSlot> slot;
    {
        auto g = tables(service).editors.lock();
        auto it = g->find(target);
        if (it == g->end())
            return std::unexpected(ServiceError::invalid_request("no editor is open for " + debug_text(target)));
        input = it->second->input();
        slot = it->second->slot();
    }
    auto in = input->lock();  // held to the end: a close of this editor waits
    auto promise = std::make_shared<std::promise<CaptureAnswer>>();
    auto answer = promise->get_future();
    {
        std::lock_guard g(slot->lock);
        // In place before the command is written; an answer that came back faster than that would
        // find no sender and be lost.
        slot->sender = promise;
    }
    if (auto w = write_line(in->fd.get(), "capture " + text); !w) {
        std::lock_guard g(slot->lock);
        if (slot->sender == promise) slot->sender.reset();
        return std::unexpected(ServiceError::internal("the editor pipe: " + w.error().text()));
    }
    // On a timeout the slot tells two cases apart. With our promise still there the capture gives
    // up and its answer is owed; with it gone the reader has claimed it, and the get below waits
    // for the value.
    if (answer.wait_for(kCaptureWait) != std::future_status::ready) {
        std::unique_lock g(slot->lock);
        if (slot->sender == promise) {
            slot->sender.reset();
            ++slot->owed;  // its answer may still come: it is not the next capture's
            return std::unexpected(ServiceError::internal(std::string(kCaptureTimeoutText)));
        }
        // The reader took it at the deadline; its answer is on the way.
    }
    auto result = answer.get();
    if (!result) return std::unexpected(ServiceError::internal(result.error()));
    return {};
}

// Also clears away an editor whose helper has ended. It may then wait up to 2 s for the reader to
// finish, so that a saved mark is set by the time the answer is false.
bool find_editor(service::EngineService& service, const EditorTarget& target) {
    auto& t = tables(service);
    std::shared_ptr<OutputEnd> output_end;
    {
        auto g = t.editors.lock();
        auto it = g->find(target);
        if (it == g->end()) return false;
        if (!it->second->exited()) return true;
        output_end = it->second->output_end();
        if (!output_end) {
            g->erase(it);  // closes it; the process has ended, so at once
            return false;
        }
    }
    // Its last lines may still be on their way to the reader; the entry stays
    // meanwhile, so another look waits for them as well.
    (void)output_end->wait(kOutputEndWait);
    std::unique_ptr<EditorSession> gone;
    {
        auto g = t.editors.lock();
        auto it = g->find(target);
        // The lock was released during the wait, so another thread may have removed the entry or
        // put a new editor in its place. The same OutputEnd proves that it is still the session
        // seen above.
        if (it != g->end() && it->second->output_end() == output_end) {
            gone = std::move(it->second);
            g->erase(it);
        }
    }
    gone.reset();  // the process has ended, so it closes at once
    return false;
}

bool editor_saved(service::EngineService& service, const EditorTarget& target) {
    return tables(service).saved_editors.lock()->contains(target);
}

void close_editor(service::EngineService& service, const EditorTarget& target) {
    // Moved out of the map so that the close, which can take a second or more, does not block the
    // other editors.
    std::unique_ptr<EditorSession> session;
    {
        auto g = tables(service).editors.lock();
        auto it = g->find(target);
        if (it == g->end()) return;
        session = std::move(it->second);
        g->erase(it);
    }
    session.reset();
}

namespace {

template <class Pick>
void close_where(service::EngineService& service, Pick pick) {
    // Picked sessions are collected under the lock and closed one after another after it, so the
    // waits add up for the caller but do not hold up the tables.
    std::vector<std::unique_ptr<EditorSession>> picked;
    {
        auto g = tables(service).editors.lock();
        for (auto it = g->begin(); it != g->end();) {
            if (pick(it->first)) {
                picked.push_back(std::move(it->second));
                it = g->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : picked) s.reset();
}

}  // namespace

void close_track_editors(service::EngineService& service, std::uint32_t track, const std::vector<std::string>& kept) {
    // With inserts a and b open and only a kept, b is closed. Instrument editors and those of
    // other tracks are left alone.
    close_where(service, [&](const EditorTarget& t) {
        if (t.kind != EditorTarget::Kind::Insert || t.track != track) return false;
        for (const auto& k : kept)
            if (k == t.insert) return false;
        return true;
    });
}

void close_insert_editors(service::EngineService& service) {
    close_where(service, [](const EditorTarget& t) { return t.kind == EditorTarget::Kind::Insert; });
}

void close_every_editor(service::EngineService& service) {
    std::map<EditorTarget, std::unique_ptr<EditorSession>> all;
    {
        auto g = tables(service).editors.lock();
        // The swap takes the instrument editors along with the insert ones and leaves an empty
        // map, in which new sessions can be stored while the old ones close.
        all.swap(*g);
    }
    all.clear();
}

void insert_editor_session(service::EngineService& service, const EditorTarget& target,
                           std::unique_ptr<EditorSession> session) {
    auto g = tables(service).editors.lock();
    // A target without an entry gets an empty one, so after the swap session is null and the reset
    // does nothing.
    auto& place = (*g)[target];
    place.swap(session);
    session.reset();  // the replaced one closes while the lock is held
}

// Called by the reader on "saved ok". The mark outlives the session, so editor_saved can still
// report it after the close, until the next open_editor on the target erases it.
void mark_saved(service::EngineService& service, const EditorTarget& target) {
    tables(service).saved_editors.lock()->insert(target);
}

}  // namespace ostrel_client

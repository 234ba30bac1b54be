/*
 * Answers the routes the backend serves itself: own_route matches path and method and hands the
 * call to one handler, which returns a finished Reply. Preferences and trace lines live on disk
 * and are written under file_lock, while the pages' state lives in memory under the Standin's own
 * lock. The configuration and the report ask the engine over call_engine at the time of the call
 * and still give an answer when it is down. The folder handlers work directly on the file system
 * and report failures with a code and the path concerned.
 */
#include "bin/backend/own_state.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "adapters/app_settings.hpp"
#include "adapters/atomic_file.hpp"
#include "adapters/engine_files.hpp"
#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

// POSIX leaves this declaration to the program. open_folder passes it on so that xdg-open inherits
// the environment, which it needs to find the desktop session.
extern char** environ;

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLanguages[] = {"fr", "en"};
constexpr std::string_view kThemes[] = {"night", "ember", "forest"};

std::mutex file_lock;  // the preferences' read-merge-write and the trace appends

Reply ok(const json::Value& v) { return Reply{200, json::to_compact(v)}; }

std::string text_of(const fs::path& p) { return app_settings::path_text(p); }

template <std::size_t N>
bool known(const json::Value* v, const std::string_view (&names)[N]) {
    // A missing member arrives as a null pointer and counts as unknown, so callers can pass the
    // result of get straight in.
    if (v == nullptr || !v->is_string()) return false;
    for (auto n : names)
        if (v->as_string() == n) return true;
    return false;
}

std::string path_params(const fs::path& p) {
    json::Object o;
    o.push_unique("path", json::Value(text_of(p)));
    return json::to_compact(json::Value(std::move(o)));
}

// The body as a JSON object (the front door already refused other JSON).
json::Value object_body(const Call& call) {
    // A body that does not parse or is not an object becomes an empty object. The handlers then
    // find their members missing and answer 400 from that one check.
    auto v = json::parse(call.body);
    if (v && v->is_object()) return std::move(*v);
    return json::Value(json::Object{});
}

// The pointer leads into v, so v must outlive it; the callers keep the parsed body in a local for
// that reason.
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// The stored preferences with only known values kept.
json::Object read_preferences(const fs::path& file) {
    // A missing file, broken JSON or a value that is no longer known is no error here: the key is
    // simply left out, and the next POST writes the file without it unless the page sends a known
    // value.
    json::Object out;
    auto text = read_text(file);
    if (!text) return out;
    auto stored = json::parse(*text);
    if (!stored || !stored->is_object()) return out;
    if (const json::Value* l = stored->get("language"); known(l, kLanguages)) out.push_unique("language", *l);
    if (const json::Value* t = stored->get("theme"); known(t, kThemes)) out.push_unique("theme", *t);
    return out;
}

Reply preferences(const Standin& st, const Call& call) {
    auto file = preferences_path(st.config);
    if (!file) return failure(503, "no folder for the settings file", "root_missing");
    // Held from the read to the write. If two POSTs could both read first, the later write would
    // undo the other's change.
    std::lock_guard guard(file_lock);
    json::Object prefs = read_preferences(*file);
    if (call.method == "GET") return ok(json::Value(std::move(prefs)));
    auto sent = json::parse(call.body);
    if (!sent || !sent->is_object()) return failure(400, "the preferences must be an object", "invalid_json");
    json::Object merged;
    // A sent value wins if it is known, else the stored one stays, and other keys in the body are
    // dropped. With {"language":"fr","theme":"night"} stored, sending {"theme":"ember"} writes fr
    // and ember; sending {"theme":"blue"} leaves both as they were.
    for (std::string_view key : {"language", "theme"}) {
        const json::Value* given = sent->get(key);
        bool fits = key == "language" ? known(given, kLanguages) : known(given, kThemes);
        if (fits)
            merged.push_unique(std::string(key), *given);
        else if (const json::Value* old = prefs.find(key))
            merged.push_unique(std::string(key), *old);
    }
    std::error_code ec;
    // The error is not looked at here, because a folder that could not be made shows up as a
    // failed write just below, with its reason.
    fs::create_directories(file->parent_path(), ec);
    json::Value result(std::move(merged));
    if (auto written = atomic_file::replace(*file, json::to_compact(result)); !written)
        return failure(500, written.error().error.text(), "write_failed");
    return ok(result);
}

Reply ui_state(Standin& st, const Call& call) {
    std::lock_guard guard(st.lock);
    if (call.method == "GET") return Reply{200, st.ui_state};
    auto sent = json::parse(call.body);
    if (!sent || !sent->is_object()) return failure(400, "the state must be an object", "invalid_json");
    // The text is kept exactly as sent once it has proved to be an object, so a later GET returns
    // the same bytes without writing JSON again. Each POST replaces the whole state; nothing is
    // merged.
    st.ui_state = std::string(call.body);
    return Reply{200, "{}"};
}

Reply trace(const Standin& st, const Call& call) {
    auto sent = json::parse(call.body);
    if (!sent) return failure(400, sent.error().message, "invalid_json");
    const json::Value* events = sent->is_object() ? sent->get("events") : nullptr;
    if (events == nullptr || !events->is_array()) return failure(400, "events must be a list", "invalid_json");
    const auto& list = events->as_array();
    if (list.size() > kTraceBatch) return failure(413, "at most 256 events per batch", "too_many_events");
    // The lines are gathered first and written in one go after the loop, so a single bad event
    // refuses the batch without leaving half of it in the file.
    std::string lines;
    for (const auto& e : list) {
        const std::string* text = string_member(e, "event");
        if (text == nullptr) return failure(400, "each event needs an event text", "invalid_json");
        if (text->size() > kTraceEvent)
            return failure(413, "an event text must stay within 1024 bytes", "event_too_long");
        const json::Value* at = e.get("at_ms");
        // llround has no specified result for NaN or infinity, so such a time is refused before it
        // gets there.
        if (at == nullptr || !at->is_number() || !std::isfinite(at->number().as_double()))
            return failure(400, "each event needs a number at_ms", "invalid_json");
        // Rounds to whole milliseconds, halves away from zero: at_ms 12.5 with the text "open"
        // starts its line with "13 page ".
        lines += std::to_string(std::llround(at->number().as_double()));
        lines += " page ";
        lines += escape_trace(*text);
        lines += "\n";
    }
    auto file = engine_files::log_path(engine_files::kTraceLog);
    if (!file && st.config.root) file = state_folder(*st.config.root) / engine_files::kTraceLog;
    if (!file) return Reply{200, "{}"};  // no folder to keep it in
    // Taken only now, as checking and formatting touch nothing shared. It keeps the lines of two
    // batches from mixing in the file.
    std::lock_guard guard(file_lock);
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (!append_text(*file, lines)) return failure(500, "the trace file cannot be written", "write_failed");
    return Reply{200, "{}"};
}

json::Value optional_path(const std::optional<fs::path>& p) {
    return p ? json::Value(text_of(*p)) : json::Value();
}

// Missing and non-string members both give an empty text. It returns a copy, unlike string_member,
// so the result does not depend on v staying alive.
std::string text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

json::Value text_or_null(const std::string& t) { return t.empty() ? json::Value() : json::Value(t); }

// The sound device as the audio settings read it, from the engine's status;
// empty texts and a note when the engine does not answer.
json::Value audio_status() {
    // Starts as an empty object so that the reads below need no separate path for a silent engine:
    // texts come out empty, ids null and flags false, and note carries the reason.
    json::Value status{json::Object{}};
    std::string note;
    auto reply = call_engine("GET", "/status", std::nullopt, std::chrono::seconds(3));
    if (!reply) note = reply.error();
    else if (reply->status != 200) note = "engine status " + std::to_string(reply->status);
    else if (auto v = json::parse(reply->body); v && v->is_object()) status = std::move(*v);
    const std::string host = text_member(status, "host");
    // The ids as the device list gives them (the status may name a device instead).
    json::Value devices{json::Array{}};
    if (auto listed = call_engine("GET", "/hardware/devices", std::nullopt, std::chrono::seconds(3));
        listed && listed->status == 200)
        if (auto v = json::parse(listed->body); v && v->is_array()) devices = std::move(*v);
    // Finds the listed id of a device by its id or by its name with the host in front: for host
    // "alsa" and device "Main" it looks for the name "alsa/Main". The first match wins. Without
    // one, as when the device list could not be read, the id from the status is returned
    // unchanged.
    auto listed_id = [&](std::string_view id, std::string_view name, std::string_view channels) {
        for (const auto& d : devices.as_array()) {
            const json::Value* n = d.get(channels);
            // channels is "outputs" or "inputs". Entries of another host, or with no channels in
            // that direction, are passed over, so an output-only device is not taken for the input
            // of the same name.
            if (text_member(d, "host") != host || n == nullptr || !n->is_number() || n->number().as_double() <= 0) continue;
            if (text_member(d, "id") == id || text_member(d, "name") == host + "/" + std::string(name))
                return text_member(d, "id");
        }
        return std::string(id);
    };
    const std::string output = listed_id(text_member(status, "device_id"), text_member(status, "device"), "outputs");
    const std::string input =
        listed_id(text_member(status, "input_device_id"), text_member(status, "input_device"), "inputs");
    const std::string fallback = text_member(status, "fallback_reason");
    json::Object o;
    o.push_unique("api", json::Value(host));
    o.push_unique("asio", json::Value(host == "asio"));
    o.push_unique("driver", json::Value(text_member(status, "device")));
    o.push_unique("fallback", json::Value(!fallback.empty()));
    const json::Value* latency = status.get("latency_frames");
    // A latency that is present and not null counts as calibrated, even when it is zero.
    o.push_unique("calibrated", json::Value(latency != nullptr && !latency->is_null()));
    // Host and id joined under the prefix "engine:", so host "alsa" with id "hw:1" gives
    // "engine:alsa/hw:1". It is null if either part is empty, as half a name would point at no
    // device.
    o.push_unique("input_device", input.empty() || host.empty() ? json::Value() : json::Value("engine:" + host + "/" + input));
    // A failed status call has the first say; otherwise the note repeats why the engine fell back
    // to another device, if it did.
    o.push_unique("note", json::Value(note.empty() ? fallback : note));
    o.push_unique("host", json::Value(host));
    o.push_unique("output_device", json::Value(text_member(status, "device")));
    o.push_unique("output_device_id", text_or_null(output));
    o.push_unique("input_device_id", text_or_null(input));
    const json::Value* r = status.get("remembered");
    const json::Value remembered = r != nullptr && r->is_object() ? *r : json::Value(json::Object{});
    o.push_unique("remembered_host", json::Value(text_member(remembered, "host")));
    o.push_unique("remembered_output", text_or_null(text_member(remembered, "output")));
    o.push_unique("remembered_input", text_or_null(text_member(remembered, "input")));
    o.push_unique("remembered_label", json::Value(text_member(remembered, "label")));
    // Either member name is accepted, and lost_device wins when both hold text.
    std::string lost = text_member(status, "lost_device");
    if (lost.empty()) lost = text_member(status, "device_lost");
    o.push_unique("device_lost", json::Value(lost));
    const json::Value* back = status.get("device_back");
    o.push_unique("device_back", json::Value(back != nullptr && back->is_bool() && back->as_bool()));
    o.push_unique("waiting_for", json::Value(text_member(status, "waiting_for")));
    const json::Value* rate = status.get("sample_rate");
    o.push_unique("sample_rate", rate != nullptr && rate->is_number() ? *rate : json::Value());
    return json::Value(std::move(o));
}

// False when the studio folder exists and a file cannot be made in it.
bool folder_writable(const std::optional<fs::path>& root) {
    std::error_code ec;
    // No root, or a root that is not a folder yet, is not reported as unwritable.
    if (!root || !fs::is_directory(*root, ec)) return true;
    const fs::path probe = *root / (".corvane-write-check-" + std::to_string(::getpid()));
    // Really creating a file also notices a read-only mount, which permission bits would not show.
    // O_EXCL makes sure that an existing file is neither opened nor removed.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // EEXIST means the name is taken, for instance by another worker probing at the same moment,
    // since the name differs only by process. It says nothing against writing, so it counts as
    // writable.
    if (fd < 0) return errno == EEXIST;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

Reply config(const Standin& st) {
    json::Object o;
    o.push_unique("version", json::Value(kVersion));
    o.push_unique("root", optional_path(st.config.root));
    o.push_unique("root_writable", json::Value(folder_writable(st.config.root)));
    o.push_unique("ui_port", json::Value(static_cast<unsigned>(st.config.ui_port)));
    auto engine = current_endpoint();
    o.push_unique("engine_port", engine ? json::Value(static_cast<unsigned>(engine->port)) : json::Value());
    o.push_unique("plevik", optional_path(st.config.plevik));
    o.push_unique("rubberband", optional_path(st.config.rubberband));
    o.push_unique("audio", audio_status());
    return ok(json::Value(std::move(o)));
}

std::optional<fs::path> default_folder(const Standin& st) {
    if (st.config.root) return st.config.root;
    // A relative HOME is ignored, because folders accepts absolute paths only.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return fs::path(home);
    return std::nullopt;
}

Reply folders(const Standin& st, const Call& call) {
    std::optional<fs::path> asked;
    if (auto q = control::query_piece(call.query, "path"); q && !q->empty())
        asked = fs::path(control::percent_decode(*q));
    else
        asked = default_folder(st);
    if (!asked || !asked->is_absolute()) return failure(400, "the folder must be an absolute path", "fs.path_invalid");
    std::error_code ec;
    // canonical follows links, removes ".." and fails for a path that does not exist. The path and
    // parent sent back therefore name the real folder, which may differ from the one asked for.
    fs::path dir = fs::canonical(*asked, ec);
    if (ec || !fs::is_directory(dir, ec)) return failure(404, "no such folder", "fs.not_found", path_params(*asked));
    std::vector<std::string> names;
    // increment(ec) is used because ++ would throw. An error ends the loop and is answered with
    // 403 below, instead of passing a partial list off as complete.
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Has its own error code, so an entry that cannot be examined, such as a broken link, is
        // left out without ending the listing.
        std::error_code e2;
        std::string name = it->path().filename().string();
        if (!name.starts_with('.') && it->is_directory(e2)) names.push_back(name);
    }
    if (ec) return failure(403, ec.message(), "fs.unreadable", path_params(dir));
    // The iterator gives no particular order. This one is by byte value, so "Zoo" comes before
    // "apple".
    std::sort(names.begin(), names.end());
    json::Array list;
    for (const auto& n : names) {
        json::Object f;
        f.push_unique("name", json::Value(n));
        f.push_unique("path", json::Value(text_of(dir / n)));
        list.push_back(json::Value(std::move(f)));
    }
    json::Object o;
    o.push_unique("path", json::Value(text_of(dir)));
    // The parent path of "/" is "/" itself, so the comparison with root_path is what gives null at
    // the top and stops the pages from climbing further.
    o.push_unique("parent", dir.has_parent_path() && dir != dir.root_path() ? json::Value(text_of(dir.parent_path()))
                                                                           : json::Value());
    o.push_unique("folders", json::Value(std::move(list)));
    return ok(json::Value(std::move(o)));
}

Reply make_folder(const Call& call) {
    json::Value body = object_body(call);
    const std::string* where = string_member(body, "path");
    const std::string* name = string_member(body, "name");
    if (where == nullptr || name == nullptr) return failure(400, "path and name are needed", "invalid_json");
    if (!is_base_name(*name)) return failure(400, "not a folder name", "fs.name_invalid");
    fs::path parent(*where);
    std::error_code ec;
    if (!parent.is_absolute() || !fs::is_directory(parent, ec))
        return failure(404, "no such folder", "fs.not_found", path_params(parent));
    fs::path made = parent / *name;
    // A second check on the joined path, made before anything is created.
    if (!stays_under(made, parent)) return failure(400, "not a folder name", "fs.name_invalid");
    if (fs::exists(made, ec)) return failure(409, "the folder exists", "fs.exists", path_params(made));
    // create_directory returns false without an error when the folder is already there, so both
    // are tested. A folder made by someone else after the exists check is thus not reported as
    // created here.
    if (!fs::create_directory(made, ec) || ec) return failure(500, ec.message(), "fs.write_failed", path_params(made));
    json::Object o;
    o.push_unique("path", json::Value(text_of(made)));
    return ok(json::Value(std::move(o)));
}

Reply open_folder(const Call& call) {
    json::Value body = object_body(call);
    const std::string* where = string_member(body, "path");
    if (where == nullptr) return failure(400, "path is needed", "invalid_json");
    fs::path dir(*where);
    std::error_code ec;
    // An absolute path starts with "/", so xdg-open cannot take it for an option. Program
    // arguments end at the first NUL, so a path containing one would arrive cut short and is
    // refused.
    if (!dir.is_absolute() || where->find('\0') != std::string::npos || !fs::is_directory(dir, ec))
        return failure(404, "no such folder", "fs.not_found", path_params(dir));
    // argv needs writable text, hence the two strings. No shell is involved, so spaces and quotes
    // in the folder name reach the program unchanged.
    std::string program = "xdg-open", arg = dir.string();
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so e is used for the message and not errno.
    if (int e = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); e != 0)
        return failure(500, std::string("xdg-open: ") + std::strerror(e), "fs.open_failed", path_params(dir));
    // Collects the child when it ends, which would otherwise stay as a zombie, without making the
    // page wait. "opened" therefore means that the program was started, not that it succeeded.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    json::Object o;
    o.push_unique("opened", json::Value(true));
    return ok(json::Value(std::move(o)));
}

}  // namespace

json::Value report_value(const Standin& st) {
    json::Object o;
    o.push_unique("version", json::Value(kVersion));
    o.push_unique("root", optional_path(st.config.root));
    json::Value engine;
    if (auto status = call_engine("GET", "/status", std::nullopt, std::chrono::seconds(5));
        status && status->status == 200) {
        // The engine's whole status is passed on unchanged. If a 200 answer does not parse, engine
        // stays null; a failed call or another status gives an object with an error text instead.
        if (auto v = json::parse(status->body)) engine = std::move(*v);
    } else {
        json::Object e;
        e.push_unique("error", json::Value(status ? "engine status " + std::to_string(status->status) : status.error()));
        engine = json::Value(std::move(e));
    }
    o.push_unique("engine", std::move(engine));
    return json::Value(std::move(o));
}

std::optional<fs::path> preferences_path(const BackendConfig& config) {
    if (auto settings = app_settings::settings_path()) return settings->parent_path() / "preferences.json";
    if (config.root) return state_folder(*config.root) / "preferences.json";
    return std::nullopt;
}

std::optional<Reply> own_route(Standin& st, const Call& call) {
    const bool get = call.method == "GET", post = call.method == "POST";
    const std::string_view p = call.path;
    if (p == "/preferences" && (get || post)) return preferences(st, call);
    if (p == "/ui/state" && (get || post)) return ui_state(st, call);
    if (p == "/trace" && post) return trace(st, call);
    if (p == "/config" && get) return config(st);
    if (p == "/fs/folders" && get) return folders(st, call);
    if (p == "/fs/mkdir" && post) return make_folder(call);
    if (p == "/fs/open-folder" && post) return open_folder(call);
    if (p == "/diagnostics/report" && get) return ok(report_value(st));
    // Also reached for a path listed above with another method, such as DELETE on /preferences.
    return std::nullopt;
}

}  // namespace backend_standin

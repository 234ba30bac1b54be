/*
 * Takes each HTTP request from its head to its answer. handle checks the head, serves /mcp and the
 * UI files, and asks for a key or a local program before going on with /api. There it hands over
 * the companion socket, starts streamed uploads, or reads the body and lets route offer the call
 * to the groups of endpoints in turn. The result is a finished reply or a stream, and streams and
 * uploads run on detached threads that hold a place in a budget. Once a connection is taken over
 * from the server, answers are written to it by hand.
 */
#include "bin/backend/backend.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "bin/backend/api_access.hpp"
#include "bin/backend/companion/companion_listener.hpp"
#include "bin/backend/companion/companion_routes.hpp"
#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/routes/hardware_routes.hpp"
#include "bin/backend/routes/insert_routes.hpp"
#include "bin/backend/routes/instrument_routes.hpp"
#include "bin/backend/routes/focus_routes.hpp"
#include "bin/backend/routes/import_routes.hpp"
#include "bin/backend/routes/menu_routes.hpp"
#include "bin/backend/routes/mix_routes.hpp"
#include "bin/backend/routes/line_routes.hpp"
#include "bin/backend/own_state.hpp"
#include "bin/backend/routes/pitch_routes.hpp"
#include "bin/backend/routes/piano_routes.hpp"
#include "bin/backend/routes/render_routes.hpp"
#include "bin/backend/routes/peaks_routes.hpp"
#include "bin/backend/routes/takes_routes.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/control/static_ui.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

// A text shorter than the prefix is no problem: substr stops at its end and the comparison fails.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    // Without the size test the subtraction would wrap for a short text and substr would throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so no path is ever empty.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return fs::path(v);
}

void log_line(std::string_view method, std::string_view path, unsigned status) {
    // The views need not end in a zero byte, so their lengths are passed along.
    std::fprintf(stderr, "corvane-backend: %.*s %.*s %u\n", static_cast<int>(method.size()), method.data(),
                 static_cast<int>(path.size()), path.data(), status);
}

// Raw uploads: the body is the file, not JSON.
bool is_raw_upload(std::string_view api_path) {
    // The path comes without its /api prefix, as in /session/x/import.
    return starts_with(api_path, "/session/") && (ends_with(api_path, "/import") || ends_with(api_path, "/midi/import"));
}

// Needed where the status line is written by hand; a status not listed still gets a word, since
// clients go by the number.
std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Where an answer goes: the server's connection, or one taken over from it.
struct Out {
    // Null when an Out is built around a connection alone; raw must then be set, as send falls
    // back to the request without it.
    control::Request* request = nullptr;
    std::optional<control::RawConnection> raw;

    void send(const Reply& r) {
        if (raw) {
            // The connection serves this one answer, so the head announces its close. The body is
            // not tried when the head could not be written.
            std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status)) +
                               "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " +
                               std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
            (void)(raw->write_all(head) && raw->write_all(r.body));
            raw->close();
        } else {
            request->send(r.status, r.content_type, r.body);
        }
    }
    // Takes the connection over on the first call and returns the same one afterwards; null if the
    // server does not give it up. The pointer leads into raw, so it is good until raw is reset or
    // this Out ends. After a takeover send writes to raw.
    control::RawConnection* connection() {
        if (!raw)
            if (auto taken = request->take_over()) raw.emplace(std::move(*taken));
        return raw ? &*raw : nullptr;
    }
};

// The streams one side holds open at once, each on a thread of its own: the
// phone's listener has a budget apart from the studio's, so that a phone
// cannot take the studio's streams, nor the engine's stream threads behind
// the relayed ones.
class StreamBudget {
public:
    explicit StreamBudget(int cap) : cap_(cap) {}
    // Claims a place without waiting. A failed exchange reloads n, so the limit is tested again on
    // the fresh count. With a cap of 2 and one stream open, two callers may both read 1; one sets
    // 2, the other then sees 2 and is refused. Adding first and testing later would let the count
    // pass the cap for a moment.
    bool take() {
        int n = open_.load();
        do {
            if (n >= cap_) return false;
        } while (!open_.compare_exchange_weak(n, n + 1));
        return true;
    }
    // Must follow a successful take exactly once; StreamSlot sees to that.
    void give() { open_.fetch_sub(1); }

private:
    std::atomic<int> open_{0};
    const int cap_;
};

// Global because detached threads give their places back after the request that started them has
// returned.
StreamBudget studio_streams{kStudioStreams};
StreamBudget phone_streams{kPhoneStreams};

// A stream's place in its budget, given back when the stream ends.
class StreamSlot {
public:
    // Does not claim the place itself: the caller must have had true from take, or the count would
    // drop too low.
    explicit StreamSlot(StreamBudget* budget) : budget_(budget) {}
    // The source forgets its budget, so the place is given back once however often the slot moves.
    StreamSlot(StreamSlot&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    // Assigning over a slot in use would have to give back its old place first, so it is ruled
    // out.
    StreamSlot& operator=(StreamSlot&&) = delete;
    ~StreamSlot() {
        if (budget_) budget_->give();
    }

private:
    StreamBudget* budget_;
};

// Answers call; a stream goes on on a thread of its own, which logs it at its end.
void answer(Standin& st, Out& out, const Call& call, const std::string& method, const std::string& path,
            StreamBudget& budget) {
    Answer a = route(st, call);
    if (auto* r = std::get_if<Reply>(&a)) {
        log_line(method, path, r->status);
        return out.send(*r);
    }
    // Claimed before the connection is taken over, so a refusal is an ordinary reply and starts no
    // thread.
    if (!budget.take()) {
        log_line(method, path, 503);
        return out.send(failure(503, "too many streams are open", "busy"));
    }
    // Owns the place from here on, so the early return below gives it back as well.
    StreamSlot slot(&budget);
    control::RawConnection* c = out.connection();
    if (c == nullptr) return log_line(method, path, 500);
    // The thread outlives this call, so it owns what it uses: the connection, the answer, copies
    // of the two strings and the slot. The slot goes with the closure, which frees the place when
    // the stream has ended.
    std::thread([connection = std::move(*c), a = std::move(a), method, path, slot = std::move(slot)]() mutable {
        unsigned status = 200;
        if (auto* s = std::get_if<EngineStream>(&a)) {
            auto relayed = relay_stream(connection, s->target);
            if (!relayed) {
                // Without a relayed status the client is still owed a whole answer. This send also
                // closes the connection, hence the return before the close below.
                Out raw{nullptr, std::move(connection)};
                raw.send(failure(502, "the engine cannot be reached", "engine.unreachable"));
                return log_line(method, path, 502);
            }
            status = *relayed;
        } else {
            status = mix_stream(connection, std::get<MeterStream>(a).song);
        }
        connection.close();
        log_line(method, path, status);
    }).detach();
    // Drops the moved-from connection, so that out cannot write to it.
    out.raw.reset();
}

}  // namespace

BackendConfig config_from_environment() {
    BackendConfig c;
    c.root = env_path("CORVANE_ROOT");
    c.ui_folder = env_path("CORVANE_UI_FOLDER");
    c.plevik = env_path("CORVANE_PLEVIK");
    c.rubberband = env_path("CORVANE_RUBBERBAND");
    return c;
}

fs::path state_folder(const fs::path& root) { return root / ".backend"; }

// The params text must be JSON; text that does not parse becomes an empty object. It is added only
// together with a code, so a failure without one has just the error field.
Reply failure(std::uint16_t status, std::string_view message, std::optional<std::string_view> code,
              std::string params) {
    json::Object o;
    o.push_unique("error", json::Value(message));
    if (code) {
        o.push_unique("code", json::Value(*code));
        auto p = json::parse(params);
        o.push_unique("params", p ? std::move(*p) : json::Value(json::Object{}));
    }
    return Reply{status, json::to_compact(json::Value(std::move(o)))};
}

// Answers a JSON-RPC call with an error that repeats the caller's id, so the client can match it:
// a body with "id":7 gets 7 back. A body that does not parse gets -32700 instead of -32601. In
// that case, and for an empty body or one that is no object, the id keeps its default.
std::string mcp_error(std::string_view body) {
    json::Value id;
    int code = -32601;
    std::string message = "no tools are served by this backend";
    if (!body.empty()) {
        auto parsed = json::parse(body);
        if (!parsed) {
            code = -32700;
            message = "Parse error";
        } else if (const json::Value* given = parsed->is_object() ? parsed->get("id") : nullptr) {
            id = *given;
        }
    }
    json::Object error;
    error.push_unique("code", json::Value(static_cast<long long>(code)));
    error.push_unique("message", json::Value(message));
    json::Object o;
    o.push_unique("jsonrpc", json::Value("2.0"));
    o.push_unique("id", std::move(id));
    o.push_unique("error", json::Value(std::move(error)));
    return json::to_compact(json::Value(std::move(o)));
}

std::string escape_trace(std::string_view text) {
    std::string quoted = json::to_compact(json::Value(text));
    // The writer escapes the text and puts a quote at each end; cutting both leaves a piece that
    // fits inside a JSON string. For example a"b becomes a\"b. The two quotes are there even for
    // an empty text, so the length cannot wrap.
    return quoted.substr(1, quoted.size() - 2);
}

// The first group that returns something wins and the later ones are not asked. Order therefore
// matters wherever two groups know the same path, and a new group should be placed with that in
// mind.
Answer route(Standin& st, const Call& call) {
    if (auto h = hardware_route(st, call)) return std::move(*h);
    if (auto im = import_route(st, call)) return std::move(*im);
    if (auto k = instrument_route(st, call)) return std::move(*k);
    if (auto t = takes_route(st, call)) return std::move(*t);
    if (auto w = peaks_route(st, call)) return std::move(*w);
    if (auto j = render_route(st, call)) return std::move(*j);
    if (auto n = piano_route(st, call)) return std::move(*n);
    if (auto m = mix_route(st, call)) return std::move(*m);
    if (auto i = insert_route(st, call)) return std::move(*i);
    if (auto f = focus_route(st, call)) return std::move(*f);
    if (auto c = companion_route(st, call)) return std::move(*c);
    if (auto p = pairing_route(st, call)) return std::move(*p);
    if (auto a = menu_route(st, call)) return std::move(*a);
    if (auto p = pitch_route(st, call)) return std::move(*p);
    if (auto l = line_route(st, call)) return std::move(*l);
    if (auto r = own_route(st, call)) return std::move(*r);
    if (auto a = engine_route(st, call)) return std::move(*a);
    return failure(404, "unknown endpoint");
}

// Skips the checks of handle, so the caller must have admitted the request already. Its streams
// count against the phone's budget.
void answer_request(control::Request& request, Standin& st, const Call& call) {
    Out out{&request, std::nullopt};
    answer(st, out, call, request.head().method, std::string(request.head().path()), phone_streams);
}

// Decides from the head alone, before a body is read, and follows the same rules as handle: a
// change to who gets in there belongs here too. /mcp passes without a key because handle answers
// it without one; other paths outside /api have no use for a body.
bool may_send_body(const control::RequestHead& head, int fd) {
    if (!auth::check_browser_request(head)) return false;
    const std::string_view path = head.path();
    if (path == "/mcp" || starts_with(path, "/mcp/")) return true;
    if (!starts_with(path, "/api/")) return false;
    auto engine = current_endpoint();
    if (holds_key(head, engine ? std::string_view(engine->token) : std::string_view())) return true;
    // The descriptor is given, so unlike handle this needs no takeover to ask for the peer's user.
    return !looks_like_browser(head) && peer_uid(fd) == ::getuid();
}

std::optional<std::uint64_t> streamed_body(const control::RequestHead& head) {
    const std::string_view path = head.path();
    // Cutting four characters removes /api but keeps the next slash: /api/session/x becomes
    // /session/x.
    if (!starts_with(path, "/api/") || !is_streamed_import(head.method, path.substr(4))) return std::nullopt;
    return control::kUploadLimit;
}

void handle(control::Request request, Standin& st) {
    const auto& head = request.head();
    // Copies, because the threads started below outlive the request, and api_path is a view into
    // path.
    const std::string method = head.method;
    const std::string path(head.path());
    Out out{&request, std::nullopt};
    auto finish = [&](const Reply& r) {
        log_line(method, path, r.status);
        out.send(r);
    };
    // Comes first, so it covers /mcp and the UI files as well as /api.
    if (auto ok = auth::check_browser_request(head); !ok) {
        const auto& e = ok.error();
        return finish(failure(e.status, e.message, e.code));
    }
    // The second test needs the slash, so that a path such as /mcpx is not caught. A body that
    // cannot be read is treated as an empty one.
    if (path == "/mcp" || starts_with(path, "/mcp/")) {
        auto body = control::read_body(request);
        return finish(Reply{200, mcp_error(body ? *body : std::string_view())});
    }
    if (!starts_with(path, "/api/")) {
        if (st.config.ui_folder && (method == "GET" || method == "HEAD")) {
            if (auto file = static_ui::serve_file(*st.config.ui_folder, path)) {
                log_line(method, path, 200);
                return request.send_file(std::move(*file));
            }
        }
        return finish(failure(404, "unknown endpoint"));
    }

    // The key, or a local program of our own user that is no browser.
    auto engine = current_endpoint();
    // The endpoint is asked for anew on each request, so the token of a newly published engine
    // counts at once. The view points into engine, which must stay alive during the call.
    const bool keyed = holds_key(head, engine ? std::string_view(engine->token) : std::string_view());
    if (!keyed) {
        // A browser without the key is refused before its connection is touched. For other callers
        // the takeover is needed to reach the descriptor, so from here on their answers, the 401
        // included, go out through raw.
        control::RawConnection* c = looks_like_browser(head) ? nullptr : out.connection();
        const bool trusted = c != nullptr && peer_uid(c->fd()) == ::getuid();
        if (!trusted) return finish(failure(401, "invalid engine token", "unauthorized"));
    }

    // Stands after the key check, so the socket has the same rule as the other paths, and before
    // the body is read, as the connection now belongs to the companion code.
    if (path == kCompanionSocketPath && is_socket_upgrade(head)) {
        control::RawConnection* c = out.connection();
        if (c == nullptr) return log_line(method, path, 500);
        const std::string host(head.header("Host").value_or(""));
        return serve_companion_socket(st, head, std::move(*c), host);
    }

    const std::string_view api_path = std::string_view(path).substr(4);
    // A length here means the body is still arriving. Only the streamed imports can take it that
    // way; other paths get 404.
    if (auto length = request.streamed_length()) {
        if (!is_streamed_import(method, api_path)) return finish(failure(404, "unknown endpoint"));
        // Uploads share the studio's budget with its streams, as each holds a thread for as long
        // as it lasts.
        if (!studio_streams.take()) return finish(failure(503, "too many uploads are open", "busy"));
        StreamSlot slot(&studio_streams);
        // The part of the body that came in along with the head; BodyStream must begin with it, or
        // the file would lose its first bytes.
        std::string arrived = request.raw_body();
        auto expect = head.header("Expect");
        // Such a client holds its body back until it is told to go on, so the stream has to know.
        const bool go_on = expect && control::iequals_ascii(*expect, "100-continue");
        std::string query(head.query());
        control::RawConnection* c = out.connection();
        if (c == nullptr) return log_line(method, path, 500);
        std::thread([connection = std::move(*c), arrived = std::move(arrived), length = *length, go_on,
                     query = std::move(query), method, path, slot = std::move(slot)]() mutable {
            control::BodyStream stream(connection, std::move(arrived), length, go_on);
            // The path is cut again from the thread's own copy, since api_path points into a
            // string that is gone once handle returns.
            Reply r = import_upload(std::string_view(path).substr(4), query, stream);
            log_line(method, path, r.status);
            std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status)) +
                               "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " +
                               std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
            // Closing a socket with unread input can reset it and lose the reply on its way, so
            // the rest of the body is read off for up to 2 s.
            if (connection.write_all(head) && connection.write_all(r.body)) stream.drain(std::chrono::seconds(2));
            connection.close();
        }).detach();
        return;
    }
    // An uploaded file comes as it is; every other body must be text.
    auto body = is_raw_upload(api_path) ? control::read_body(request) : control::read_body_text(request);
    if (!body) return finish(failure(body.error().status, body.error().message, body.error().code));
    // Checks the syntax only: the parsed value is dropped and the call gets the text. GET
    // requests, empty bodies and raw files are not checked.
    if (!body->empty() && head.method != "GET" && !is_raw_upload(api_path)) {
        auto parsed = json::parse(*body);
        if (!parsed) return finish(failure(400, parsed.error().message, "invalid_json"));
    }
    // The last value tells the routes that the caller got in as a local program, without a key.
    Call call{method, api_path, head.query(), *body, !keyed};
    answer(st, out, call, method, path, studio_streams);
}

}  // namespace backend_standin

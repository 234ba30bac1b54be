#include "bin/backend/backend.hpp"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "adapters/atomic_file.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLanguages[] = {"fr", "en"};
constexpr std::string_view kThemes[] = {"night", "ember", "forest"};

std::mutex file_lock;  // the preferences' read-merge-write and the trace appends

void reply(control::Request& request, std::uint16_t status, const json::Value& body) {
    request.send(status, "application/json", json::to_compact(body));
}

json::Value failure(std::string_view message, std::optional<std::string_view> code = std::nullopt) {
    json::Object o;
    o.push_unique("error", json::Value(message));
    if (code) {
        o.push_unique("code", json::Value(*code));
        o.push_unique("params", json::Value(json::Object{}));
    }
    return json::Value(std::move(o));
}

template <std::size_t N>
bool known(const json::Value* v, const std::string_view (&names)[N]) {
    if (v == nullptr || !v->is_string()) return false;
    for (auto n : names)
        if (v->as_string() == n) return true;
    return false;
}

// The stored preferences with only known values kept.
json::Object read_preferences(const fs::path& file) {
    json::Object out;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return out;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    auto stored = json::parse(text);
    if (!stored || !stored->is_object()) return out;
    if (const json::Value* l = stored->get("language"); known(l, kLanguages)) out.push_unique("language", *l);
    if (const json::Value* t = stored->get("theme"); known(t, kThemes)) out.push_unique("theme", *t);
    return out;
}

void preferences(control::Request& request, const fs::path& root) {
    const fs::path file = state_folder(root) / "preferences.json";
    std::lock_guard guard(file_lock);
    json::Object prefs = read_preferences(file);
    if (request.head().method == "GET") return reply(request, 200, json::Value(std::move(prefs)));
    auto body = control::read_body_text(request);
    if (!body) return reply(request, body.error().status, failure(body.error().message, body.error().code));
    auto sent = json::parse(*body);
    if (!sent) return reply(request, 400, failure(sent.error().message, "invalid_json"));
    if (!sent->is_object()) return reply(request, 400, failure("the preferences must be an object", "invalid_json"));
    json::Object merged;
    for (std::string_view key : {"language", "theme"}) {
        const json::Value* given = sent->get(key);
        bool ok = key == "language" ? known(given, kLanguages) : known(given, kThemes);
        if (ok)
            merged.push_unique(std::string(key), *given);
        else if (const json::Value* old = prefs.find(key))
            merged.push_unique(std::string(key), *old);
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    json::Value result(std::move(merged));
    if (auto written = atomic_file::replace(file, json::to_compact(result)); !written)
        return reply(request, 500, failure(written.error().error.text(), "write_failed"));
    reply(request, 200, result);
}

void trace(control::Request& request, const fs::path& root) {
    auto body = control::read_body_text(request);
    if (!body) return reply(request, body.error().status, failure(body.error().message, body.error().code));
    auto sent = json::parse(*body);
    if (!sent) return reply(request, 400, failure(sent.error().message, "invalid_json"));
    const json::Value* events = sent->is_object() ? sent->get("events") : nullptr;
    if (events == nullptr || !events->is_array())
        return reply(request, 400, failure("events must be a list", "invalid_json"));
    const auto& list = events->as_array();
    if (list.size() > kTraceBatch)
        return reply(request, 413, failure("at most 256 events per batch", "too_many_events"));
    std::string lines;
    for (const auto& e : list) {
        const json::Value* text = e.is_object() ? e.get("event") : nullptr;
        if (text == nullptr || !text->is_string())
            return reply(request, 400, failure("each event needs an event text", "invalid_json"));
        if (text->as_string().size() > kTraceEvent)
            return reply(request, 413, failure("an event text must stay within 1024 bytes", "event_too_long"));
        const json::Value* at = e.get("at_ms");
        lines += "ui ";
        lines += at != nullptr && at->is_number() ? json::to_compact(*at) : std::string("-");
        lines += " ";
        lines += escape_trace(text->as_string());
        lines += "\n";
    }
    const fs::path file = state_folder(root) / "trace.log";
    std::lock_guard guard(file_lock);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return reply(request, 500, failure("the trace file cannot be opened", "write_failed"));
    bool ok = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    ::close(fd);
    if (!ok) return reply(request, 500, failure("the trace file cannot be written", "write_failed"));
    reply(request, 200, json::Value(json::Object{}));
}

}  // namespace

fs::path state_folder(const fs::path& root) { return root / ".backend"; }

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
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void handle(control::Request request, const BackendConfig& config) {
    const auto& head = request.head();
    if (auto ok = auth::check_browser_request(head); !ok) {
        const auto& e = ok.error();
        return reply(request, e.status, failure(e.message, e.code));
    }
    std::string_view path = head.path();
    if (path == "/mcp" || path.starts_with("/mcp/")) {
        auto body = control::read_body(request);
        return request.send(200, "application/json", mcp_error(body ? *body : std::string_view()));
    }
    const bool get = head.method == "GET", post = head.method == "POST";
    if (path == "/api/preferences" && (get || post)) {
        if (!config.root) return reply(request, 503, failure("CORVANE_ROOT is not set", "root_missing"));
        return preferences(request, *config.root);
    }
    if (path == "/api/trace" && post) {
        if (!config.root) return reply(request, 503, failure("CORVANE_ROOT is not set", "root_missing"));
        return trace(request, *config.root);
    }
    reply(request, 404, failure("unknown endpoint"));
}

}  // namespace backend_standin

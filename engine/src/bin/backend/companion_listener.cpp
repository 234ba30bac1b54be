/*
 * Runs a small HTTP listener through which a phone gets the companion page and a chosen part of
 * the backend's API. start_companion_listener binds the address, draws a token, writes link and
 * token to companion.json and starts four threads that hand requests to handle_companion. A
 * request must name the listener's own Host; the link trades its token for a cookie, and other
 * requests need that cookie. companion_path_kind then sorts them into page, asset, note socket or
 * API, and what it does not know gets a 404. The threads share one Listener that does not change
 * after the start, while the list of page files has a mutex.
 */
#include "bin/backend/companion_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "bin/backend/companion_routes.hpp"
#include "bin/backend/engine_link.hpp"
#include "bin/backend/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/control/http_server.hpp"
#include "entrypoints/control/static_ui.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPage = "/companion.html";

// Shared by the worker threads and the body check, and read without a lock because nothing changes
// it once it is built. authority is what Host and Origin must name, token what the cookie must
// hold.
struct Listener {
    CompanionAddress at;
    std::string authority;
    std::string token;
};

void log_line(std::string_view method, std::string_view path, unsigned status) {
    std::fprintf(stderr, "corvane-backend: companion %.*s %.*s %u\n", static_cast<int>(method.size()), method.data(),
                 static_cast<int>(path.size()), path.data(), status);
}

// The files companion.html loads, and those they load in turn, by name
// under assets/; read again when the page changes.
class PageFiles {
public:
    // The list is kept until the folder or the modification time of companion.html differs from
    // the last call; a change to an asset alone does not renew it. Without a readable page nothing
    // is held.
    bool holds(const fs::path& ui, std::string_view name) {
        std::error_code ec;
        const auto stamp = fs::last_write_time(ui / "companion.html", ec);
        if (ec) return false;
        // Kept through collect(), so requests that come together wait for one scan instead of each
        // making their own.
        std::lock_guard guard(lock_);
        if (ui != ui_ || stamp != stamp_) {
            ui_ = ui;
            stamp_ = stamp;
            names_ = collect(ui);
        }
        return names_.contains(std::string(name));
    }

private:
    // Follows mentions from file to file: the page's text is searched for each asset name, and an
    // asset that is found adds its own text to the stack. If the page names a.js and a.js names
    // b.css, both are found, while a c.js that no found text names is left out. The search is
    // plain, so a name inside a comment counts too.
    static std::set<std::string> collect(const fs::path& ui) {
        std::vector<std::string> all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ui / "assets", ec))
            if (entry.is_regular_file()) all.push_back(entry.path().filename().string());
        std::set<std::string> found;
        std::vector<std::string> texts{read_text(ui / "companion.html").value_or("")};
        while (!texts.empty()) {
            std::string text = std::move(texts.back());
            texts.pop_back();
            for (const auto& name : all)
                if (!found.contains(name) && text.find(name) != std::string::npos) {
                    // Entered before its own text is searched, so files that name each other are
                    // read once and the loop ends.
                    found.insert(name);
                    texts.push_back(read_text(ui / "assets" / name).value_or(""));
                }
        }
        return found;
    }

    std::mutex lock_;
    fs::path ui_;
    fs::file_time_type stamp_{};
    std::set<std::string> names_;
};

PageFiles page_files;

bool is_unspecified(const CompanionAddress& at) {
    if (at.v6) {
        // An all-zero IPv6 address can be spelled in several ways, so it is parsed instead of
        // compared as text.
        in6_addr a{};
        return ::inet_pton(AF_INET6, at.address.c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    return at.address == "0.0.0.0";
}

void serve_page_file(control::Request& request, Standin& st, std::string_view path) {
    const auto& head = request.head();
    if (st.config.ui_folder)
        if (auto file = static_ui::serve_file(*st.config.ui_folder, path)) {
            log_line(head.method, path, 200);
            // no-store makes the browser ask again each time, so the phone gets the files as they
            // are now.
            return request.send_file(std::move(*file), {{"Cache-Control", "no-store"}});
        }
    log_line(head.method, path, 404);
    auto r = failure(404, "unknown endpoint");
    request.send(r.status, r.content_type, r.body);
}

// The order of the checks matters: Host, pairing link, cookie, Origin, path. The link has to come
// before the cookie test, because a browser that is still to be paired has no cookie.
void handle_companion(control::Request request, Standin& st, const Listener& l) {
    const auto& head = request.head();
    const std::string method = head.method;
    const std::string path(head.path());
    auto finish = [&](const Reply& r, const std::vector<control::Header>& extra = {}) {
        // path leaves out the query, so the token of a pairing link does not get into the log.
        log_line(method, path, r.status);
        request.send(r.status, r.content_type, r.body, extra);
    };
    const auto host = head.header("Host");
    // The port is part of the comparison. A page that reaches this listener under another host
    // name sends that name here and is refused.
    if (!host || !control::iequals_ascii(*host, l.authority)) return finish(failure(400, "Host not allowed", "web.host"));
    const bool reading = method == "GET" || method == "HEAD";

    if (reading && path == kPage)
        if (auto pair = control::query_piece(head.query(), "pair")) {
            if (!auth::same_secret(control::percent_decode(*pair), l.token))
                return finish(failure(401, "the pairing code is not this listener's", "unauthorized"));
            // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it off requests
            // begun by other sites. The token is hex, so it needs no escaping here.
            const std::string cookie =
                std::string(kCompanionCookie) + "=" + l.token + "; Path=/; HttpOnly; SameSite=Strict";
            // The redirect leads to the page without its query, so the token does not stay in the
            // address bar and a reload does not pair again.
            return finish(Reply{303, "", "text/plain"}, {{"Location", std::string(kPage)}, {"Set-Cookie", cookie}});
        }
    if (!holds_companion_cookie(head, l.token)) return finish(failure(401, "pair this browser first", "unauthorized"));
    // Browsers leave Origin out of ordinary same-origin GETs, so plain reads are not asked for it.
    // An upgrade is a GET too, but can be opened from a foreign page, so it must name this
    // listener's origin like a POST.
    if ((!reading || is_socket_upgrade(head)) && !origin_is(head, l.authority))
        return finish(failure(403, "Origin not allowed", "web.origin"));

    switch (companion_path_kind(method, path)) {
        case CompanionPath::page:
            return serve_page_file(request, st, path);
        case CompanionPath::asset: {
            // Decoded for the lookup, so a%20b.js is sought as "a b.js". The known names are bare
            // file names, so an escaped slash matches none of them.
            const std::string name = control::percent_decode(std::string_view(path).substr(std::string_view("/assets/").size()));
            if (!st.config.ui_folder || !page_files.holds(*st.config.ui_folder, name))
                return finish(failure(404, "unknown endpoint"));
            return serve_page_file(request, st, path);
        }
        case CompanionPath::socket: {
            // companion_path_kind sees only method and path, so the upgrade header is tested here.
            if (!is_socket_upgrade(head)) return finish(failure(400, "a WebSocket upgrade is expected", "invalid_request"));
            auto connection = request.take_over();
            if (!connection) return log_line(method, path, 500);
            return serve_companion_socket(st, head, std::move(*connection), l.authority);
        }
        case CompanionPath::api: {
            auto body = control::read_body_text(request);
            if (!body) return finish(failure(body.error().status, body.error().message, body.error().code));
            // An empty body is let through; only a POST that carries text must hold JSON.
            if (!body->empty() && !reading && !json::parse(*body))
                return finish(failure(400, "the body is not JSON", "invalid_json"));
            const std::string_view api_path = std::string_view(path).substr(4);
            // The path alone does not tell which edit is asked for, so the body decides, and a
            // refused edit looks like an unknown path.
            if (api_path == "/session/edit" && !companion_edit_allowed(*body))
                return finish(failure(404, "unknown endpoint"));
            Call call{method, api_path, head.query(), *body, false};
            return answer_request(request, st, call);
        }
        case CompanionPath::none:
            break;
    }
    finish(failure(404, "unknown endpoint"));
}

}  // namespace

// IPv6 is split at "]:" and IPv4 at its last colon. An IPv6 text without brackets takes the second
// branch and is refused there as not IPv4. Port 0 is accepted; start_companion_listener then
// reports the port the system chose.
std::expected<CompanionAddress, std::string> parse_companion_address(std::string_view text) {
    CompanionAddress at;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::unexpected("expected [<IPv6>]:<port>");
        at.address = std::string(text.substr(1, close - 1));
        at.v6 = true;
        port_text = text.substr(close + 2);
        in6_addr a{};
        if (::inet_pton(AF_INET6, at.address.c_str(), &a) != 1) return std::unexpected("not an IPv6 address: " + at.address);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected("expected <address>:<port>");
        at.address = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        in_addr a{};
        if (::inet_pton(AF_INET, at.address.c_str(), &a) != 1) return std::unexpected("not an IPv4 address: " + at.address);
    }
    // With one to five digits and nothing else, stoul can neither throw nor overflow. 99999 passes
    // here and is refused by the range check that follows.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected("not a port: " + std::string(port_text));
    const unsigned long port = std::stoul(std::string(port_text));
    if (port > 65535) return std::unexpected("not a port: " + std::string(port_text));
    at.port = static_cast<std::uint16_t>(port);
    // An unspecified address could be bound, but the link and the Host check need one that the
    // phone can name.
    if (is_unspecified(at)) return std::unexpected("name the address the phone reaches, not " + at.address);
    return at;
}

// Gives IPv6 its brackets back. The same text goes into the link and is what Host and Origin are
// compared with, so all three must come from here.
std::string authority_of(const CompanionAddress& at) {
    return (at.v6 ? "[" + at.address + "]" : at.address) + ":" + std::to_string(at.port);
}

// Sixteen bytes become 32 hex digits; on failure the text is empty, which the caller notices by
// its length. The byte 0xa7 gives kHex[10], an a, and then kHex[7], a 7.
std::string pairing_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Fills a .tmp file beside the target and renames it over the target, so a reader finds the old
// record or the whole new one. On failure the .tmp is removed and the old record stays.
std::expected<void, std::string> write_companion_record(const fs::path& file, std::string_view url,
                                                        std::string_view token) {
    json::Object o;
    o.push_unique("url", json::Value(url));
    o.push_unique("token", json::Value(token));
    const std::string text = json::to_compact(json::Value(std::move(o))) + "\n";
    std::error_code ec;
    // ec is not read: if the folder cannot be made, open() below fails and reports it.
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = file.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(tmp.string() + ": " + std::strerror(errno));
    // The mode given to open() counts only for a file it creates, so one left from before is
    // narrowed to its owner here, before the token is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write() may take only a part or be interrupted by a signal, so it goes on from done. A
    // result of 0 counts as failure and does not loop.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // close() stands first, so it runs even after a failed write, and its own failure counts as
    // well.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        // Copied before the removal, which may change errno.
        const std::string why = std::strerror(errno);
        fs::remove(tmp, ec);
        return std::unexpected(file.string() + ": " + why);
    }
    return {};
}

// Cuts the header at semicolons, trims blanks and splits each piece at its first equals sign. The
// walk goes on after a match, so one fitting value is enough when the name occurs more than once.
// An empty token matches nothing.
bool holds_companion_cookie(const control::RequestHead& head, std::string_view token) {
    auto cookies = head.header("Cookie");
    if (!cookies || token.empty()) return false;
    std::string_view rest = *cookies;
    bool found = false;
    while (!rest.empty()) {
        const std::size_t semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == kCompanionCookie)
            found = auth::same_secret(pair.substr(eq + 1), token) || found;
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return found;
}

// A list of what is allowed: whatever is not named here becomes none. HEAD is accepted for the
// page and its assets, but not for the socket or the API.
CompanionPath companion_path_kind(std::string_view method, std::string_view path) {
    const bool get = method == "GET" || method == "HEAD", post = method == "POST";
    if (get && path == kPage) return CompanionPath::page;
    // 8 is the length of "/assets/". A name must follow and hold no further slash: /assets/app.js
    // passes, /assets/ and /assets/x/app.js do not.
    if (get && path.starts_with("/assets/") && path.size() > 8 && path.find('/', 8) == std::string_view::npos)
        return CompanionPath::asset;
    if (method == "GET" && path == kCompanionSocketPath) return CompanionPath::socket;
    if (!path.starts_with("/api/")) return CompanionPath::none;
    const std::string_view api = path.substr(4);
    if (method == "GET")
        for (std::string_view p : {"/preferences", "/transport/state", "/events"})
            if (api == p) return CompanionPath::api;
    if (post)
        for (std::string_view p : {"/preferences", "/session/edit", "/transport/pass_by_song", "/transport/stop",
                                   "/click", "/transport/locate", "/transport/track_live_by_song", "/master/gain",
                                   "/trace"})
            if (api == p) return CompanionPath::api;
    // These paths have one free piece in second place, which must not be empty. A POST to
    // /api/session/demo/mix/meters/reset gives five pieces and passes.
    const auto p = path_pieces(api);
    if (p.size() >= 3 && p[0] == "session" && !p[1].empty()) {
        if (method == "GET" && p.size() == 3 && p[2] == "events") return CompanionPath::api;
        if (method == "GET" && p.size() == 4 && p[2] == "inserts" && p[3] == "events") return CompanionPath::api;
        if (post && p.size() == 5 && p[2] == "mix" && p[3] == "meters" && p[4] == "reset") return CompanionPath::api;
    }
    return CompanionPath::none;
}

// A missing field reads as empty text, which equals no allowed value, so incomplete edits are
// refused. Family "tracks" with op "configure" passes, the same family with op "remove" does not;
// "read" is judged by its "what" instead of an op.
bool companion_edit_allowed(std::string_view body) {
    auto v = json::parse(body);
    const json::Value* edit = v && v->is_object() ? v->get("edit") : nullptr;
    if (edit == nullptr || !edit->is_object()) return false;
    const auto family = string_member(*edit, "family").value_or("");
    if (family == "read") return string_member(*edit, "what").value_or("") == "info";
    const auto op = string_member(*edit, "op").value_or("");
    if (family == "tracks") return op == "configure" || op == "master_gain";
    if (family == "midi") return op == "content";
    return false;
}

// The order is fixed by what each step needs: the socket is bound first to learn the port, the
// port goes into the link, and the link is on disk before the server starts. wanted must have
// passed parse_companion_address.
std::expected<CompanionAddress, std::string> start_companion_listener(Standin& st, const CompanionAddress& wanted) {
    auto discovery = discovery_path();
    if (!discovery) return std::unexpected(std::string("no folder for companion.json"));
    const int fd = ::socket(wanted.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Lets a restarted backend bind again while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (wanted.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(wanted.port);
        ::inet_pton(AF_INET6, wanted.address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(wanted.port);
        ::inet_pton(AF_INET, wanted.address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Copied before close(), which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return std::unexpected(authority_of(wanted) + ": " + why);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    CompanionAddress at = wanted;
    // Read back from the socket, because for port 0 the system picks one, and the link and the
    // Host check need the real number.
    at.port = ntohs(wanted.v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);

    auto listener = std::make_shared<Listener>(Listener{at, authority_of(at), pairing_token()});
    if (listener->token.size() != 32) {
        ::close(fd);
        return std::unexpected(std::string("no random bytes for the pairing token"));
    }
    const std::string url = "http://" + listener->authority + std::string(kPage) + "?pair=" + listener->token;
    if (auto written = write_companion_record(discovery->parent_path() / "companion.json", url, listener->token);
        !written) {
        ::close(fd);
        return std::unexpected(written.error());
    }
    // A body only from a paired phone; a phone shares its address with no other client.
    control::ServerLimits limits;
    // Makes the Host and cookie tests on the head alone, before a body is accepted;
    // handle_companion repeats them for each request. The captured pointer keeps the Listener
    // alive with the callback.
    limits.may_send_body = [listener](const control::RequestHead& head, int) {
        const auto host = head.header("Host");
        return host && control::iequals_ascii(*host, listener->authority) && holds_companion_cookie(head, listener->token);
    };
    limits.per_peer = kCompanionConnectionsPerPeer;
    auto server = control::HttpServer::start(fd, {}, std::move(limits));
    if (!server) return std::unexpected(server.error());
    std::shared_ptr<control::HttpServer> shared(std::move(*server));
    // Each thread holds its own reference to the server and loops without end, so st must outlive
    // them all. next() gives nothing when no request came in time, and the loop asks again.
    for (int i = 0; i < 4; ++i)
        std::thread([&st, shared, listener] {
            for (;;)
                if (auto request = shared->next(std::chrono::milliseconds(200))) {
                    // An exception that left a thread would end the whole process, so it costs
                    // only the one request.
                    try {
                        handle_companion(std::move(*request), st, *listener);
                    } catch (...) {
                    }
                }
        }).detach();
    return at;
}

}  // namespace backend_standin

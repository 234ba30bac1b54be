/*
 * Opens a second HTTP listener for a phone and decides, request by request, what that phone may
 * reach. start_companion_listener binds the socket, records a pairing code and starts four
 * workers, which share one Listener and pass each request to handle_companion. There the checks
 * run in a fixed order: Host, then Origin, then the kind of path, then the phone's secret, and for
 * a POST to the API its body's members; only then is a file served, a socket handed over or a call
 * passed to answer_request. The studio's side enters through pairing_route, which finds the same
 * Listener through a global guarded by its own lock.
 */
#include "bin/backend/companion/companion_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bin/backend/companion/companion_pairing.hpp"
#include "bin/backend/companion/companion_routes.hpp"
#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/links/song_link.hpp"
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

// The note sockets open per phone secret; a hold is one of them until it is
// destroyed.
class SocketBudget {
public:
    // Counts one more socket for this phone, or returns null when either cap is reached. Looking
    // the phone up creates an entry at 0, so a refusal by the total alone erases it again and the
    // map keeps only phones with open sockets. With caps of 8 and 24, three phones holding 8 each
    // leave no place for a fourth.
    std::shared_ptr<void> take(const std::string& phone) {
        std::lock_guard guard(lock_);
        int& mine = open_[phone];
        if (mine >= kSocketsPerPhone || total_ >= kCompanionSockets) {
            if (mine == 0) open_.erase(phone);
            return nullptr;
        }
        ++mine;
        ++total_;
        // shared_ptr<void> remembers how to delete the Hold it was made from, so the caller can
        // keep it without knowing the type and the count still falls when the last copy goes.
        return std::shared_ptr<void>(new Hold{this, phone});
    }

private:
    // Points back to its budget without owning it, so the budget must outlive each hold. It does,
    // since the worker threads never leave their loop and each keeps the Listener.
    struct Hold {
        SocketBudget* budget;
        std::string phone;
        ~Hold() { budget->give(phone); }
    };
    // Runs from the destructor of a Hold, on whichever thread drops it, hence the lock. The entry
    // goes when its count reaches 0, so secrets of phones without sockets do not pile up in the
    // map.
    void give(const std::string& phone) {
        std::lock_guard guard(lock_);
        --total_;
        if (auto at = open_.find(phone); at != open_.end() && --at->second <= 0) open_.erase(at);
    }

    std::mutex lock_;
    std::map<std::string, int> open_;
    int total_ = 0;
};

// State shared by the four workers, the body check and the pairing routes. The address, authority
// and record path are set before the server starts and are only read afterwards, so they need no
// lock.
struct Listener {
    CompanionAddress at;
    std::string authority;
    std::filesystem::path record;
    CompanionPairing pairing;
    SocketBudget sockets;
};

// The listener this backend opened, for the studio's pairing routes.
std::mutex opened_lock;
// Null until start_companion_listener has a running server. Read and write it only under
// opened_lock.
std::shared_ptr<Listener> opened;

// The code follows a #, and browsers do not send that part of an address to the server, so opening
// the page puts no code in the request path that log_line prints.
std::string pairing_url(const Listener& l, std::string_view code) {
    return "http://" + l.authority + std::string(kPage) + "#pair=" + std::string(code);
}

// A new code, written with its address to companion.json; the address, else why not.
std::expected<std::string, std::string> give_code(Listener& l) {
    // A code of any length but 32 characters means that none could be made, and nothing is written
    // then.
    const std::string code = l.pairing.new_code();
    if (code.size() != 32) return std::unexpected(std::string("no random bytes for the pairing code"));
    const std::string url = pairing_url(l, code);
    if (auto written = write_companion_record(l.record, url, code); !written) return std::unexpected(written.error());
    return url;
}

// Takes views, which need not end in a null byte, so each is printed with its explicit length.
void log_line(std::string_view method, std::string_view path, unsigned status) {
    std::fprintf(stderr, "corvane-backend: companion %.*s %.*s %u\n", static_cast<int>(method.size()), method.data(),
                 static_cast<int>(path.size()), path.data(), status);
}

// The files companion.html loads, and those they load in turn, by name
// under assets/; read again when the page changes.
class PageFiles {
public:
    // Answers from a cached set of names, rebuilt when the folder or the modification time of
    // companion.html differs from the last call. An asset replaced while the page keeps its time
    // is therefore not read again. Without a readable companion.html no asset is held. The lock
    // stays held during the rebuild, so other workers wait for its result instead of scanning too.
    bool holds(const fs::path& ui, std::string_view name) {
        std::error_code ec;
        const auto stamp = fs::last_write_time(ui / "companion.html", ec);
        if (ec) return false;
        std::lock_guard guard(lock_);
        if (ui != ui_ || stamp != stamp_) {
            ui_ = ui;
            stamp_ = stamp;
            names_ = collect(ui);
        }
        return names_.contains(std::string(name));
    }

private:
    // Follows mentions from the page outwards: a file of the assets folder belongs to the set when
    // its name occurs anywhere in the text of the page or of a file already found. If the page
    // names a.js and a.js names b.js, both are found, while a c.js that neither mentions stays
    // out.
    static std::set<std::string> collect(const fs::path& ui) {
        std::vector<std::string> all;
        std::error_code ec;
        // With ec, a missing assets folder gives an empty loop instead of an exception, and so an
        // empty set.
        for (const auto& entry : fs::directory_iterator(ui / "assets", ec))
            if (entry.is_regular_file()) all.push_back(entry.path().filename().string());
        std::set<std::string> found;
        std::vector<std::string> texts{read_text(ui / "companion.html").value_or("")};
        while (!texts.empty()) {
            std::string text = std::move(texts.back());
            texts.pop_back();
            for (const auto& name : all)
                if (!found.contains(name) && text.find(name) != std::string::npos) {
                    // Recording the name before its text is queued means each file is read at most
                    // once, so two files that name each other do not loop for ever.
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

// The IPv6 form is parsed rather than compared as text, because the all-zero address can be spelt
// in several ways.
bool is_unspecified(const CompanionAddress& at) {
    if (at.v6) {
        in6_addr a{};
        return ::inet_pton(AF_INET6, at.address.c_str(), &a) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    return at.address == "0.0.0.0";
}

// Serves the page as well as its assets; a missing UI folder and a missing file give the same 404.
// With no-store the browser keeps no copy and asks again on the next load.
void serve_page_file(control::Request& request, Standin& st, std::string_view path) {
    const auto& head = request.head();
    if (st.config.ui_folder)
        if (auto file = static_ui::serve_file(*st.config.ui_folder, path)) {
            log_line(head.method, path, 200);
            return request.send_file(std::move(*file), {{"Cache-Control", "no-store"}});
        }
    log_line(head.method, path, 404);
    auto r = failure(404, "unknown endpoint");
    request.send(r.status, r.content_type, r.body);
}

// Answers one request on a worker thread. Each branch must either answer through the request or
// hand its connection on, and return.
void handle_companion(control::Request request, Standin& st, Listener& l) {
    const auto& head = request.head();
    const std::string method = head.method;
    const std::string path(head.path());
    auto finish = [&](const Reply& r, const std::vector<control::Header>& extra = {}) {
        log_line(method, path, r.status);
        request.send(r.status, r.content_type, r.body, extra);
    };
    const auto host = head.header("Host");
    // The whole authority, port included, must match, ignoring ASCII case. A page from another
    // site whose name resolves to this address still sends its own name as Host, and stops here.
    if (!host || !control::iequals_ascii(*host, l.authority)) return finish(failure(400, "Host not allowed", "web.host"));
    const bool reading = method == "GET" || method == "HEAD";

    // A socket upgrade is a GET but needs the Origin check too, since browsers let a page of one
    // origin open a WebSocket to another.
    if ((!reading || is_socket_upgrade(head)) && !origin_is(head, l.authority))
        return finish(failure(403, "Origin not allowed", "web.origin"));
    const CompanionPath kind = companion_path_kind(method, path);
    // The page and its files hold no secret; everything else needs a paired phone's secret.
    if (kind == CompanionPath::pair) {
        auto body = control::read_body_text(request);
        if (!body) return finish(failure(body.error().status, body.error().message, body.error().code));
        auto v = json::parse(*body);
        const auto code = v ? string_member(*v, "code") : std::nullopt;
        const auto secret = code ? l.pairing.pair(*code) : std::nullopt;
        if (!secret) return finish(failure(401, "this pairing code is used, expired or wrong: ask the studio for a new one", "unauthorized"));
        json::Object o;
        o.push_unique("device", json::Value(*secret));
        return finish(Reply{200, json::to_compact(json::Value(std::move(o)))}, {{"Cache-Control", "no-store"}});
    }
    std::string phone;
    // Paths of kind none are checked as well, so an unpaired client gets 401 for an unknown path
    // and only a paired one learns that it is 404.
    if (kind != CompanionPath::page && kind != CompanionPath::asset) {
        const auto sent = auth::sent_page_key(head);
        if (!sent || !l.pairing.is_paired(*sent)) return finish(failure(401, "pair this phone first", "unauthorized"));
        // The secret doubles as the phone's name in the socket budget.
        phone = std::string(*sent);
    }

    switch (kind) {
        case CompanionPath::page:
            return serve_page_file(request, st, path);
        case CompanionPath::asset: {
            // Decoded, because the set holds names as they are on disk. A %2F that turns into a
            // slash here matches nothing, as no file name contains one.
            const std::string name = control::percent_decode(std::string_view(path).substr(std::string_view("/assets/").size()));
            if (!st.config.ui_folder || !page_files.holds(*st.config.ui_folder, name))
                return finish(failure(404, "unknown endpoint"));
            return serve_page_file(request, st, path);
        }
        case CompanionPath::socket: {
            if (!is_socket_upgrade(head)) return finish(failure(400, "a WebSocket upgrade is expected", "invalid_request"));
            // The place is taken before the connection is, while the request can still be answered
            // with a plain 503. From take_over on, a failure is only logged.
            auto hold = l.sockets.take(phone);
            if (!hold) return finish(failure(503, "too many sockets are open", "busy"));
            auto connection = request.take_over();
            if (!connection) return log_line(method, path, 500);
            // The hold travels with the socket, so the phone's place is freed when the socket's
            // side lets go of it, not when this function returns.
            return serve_companion_socket(st, head, std::move(*connection), l.authority, std::move(hold));
        }
        case CompanionPath::api: {
            auto body = control::read_body_text(request);
            if (!body) return finish(failure(body.error().status, body.error().message, body.error().code));
            // An empty body passes, as some operations need no members; companion_body_allowed
            // reads it as {}.
            if (!body->empty() && !reading && !json::parse(*body))
                return finish(failure(400, "the body is not JSON", "invalid_json"));
            // Drops "/api", so "/api/click" becomes "/click". The prefix is certain here, since
            // companion_path_kind gives api only to paths that start with "/api/".
            const std::string_view api_path = std::string_view(path).substr(4);
            if (!reading && !companion_body_allowed(api_path, *body)) return finish(failure(404, "unknown endpoint"));
            // The call only views method, path and body, which are locals of this function and
            // must stay alive until answer_request returns. It is not marked relayed, because this
            // client did send a key.
            Call call{method, api_path, head.query(), *body, false};
            return answer_request(request, st, call);
        }
        case CompanionPath::pair:
        case CompanionPath::none:
            break;
    }
    finish(failure(404, "unknown endpoint"));
}

}  // namespace

// Splits the text into address and port and checks each, so the caller gets either a usable
// address or a message saying what is wrong. The address is kept as typed, not normalised.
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
        // Splits at the last colon, so an IPv6 address without brackets leaves colons in the
        // address part and is refused as not IPv4.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected("expected <address>:<port>");
        at.address = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        in_addr a{};
        if (::inet_pton(AF_INET, at.address.c_str(), &a) != 1) return std::unexpected("not an IPv4 address: " + at.address);
    }
    // At most five characters, all digits, so stoul can neither throw nor accept a sign or a
    // space. A value such as 70000 passes here and is stopped by the range check below.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected("not a port: " + std::string(port_text));
    const unsigned long port = std::stoul(std::string(port_text));
    if (port > 65535) return std::unexpected("not a port: " + std::string(port_text));
    at.port = static_cast<std::uint16_t>(port);
    // The address also becomes the authority that each Host is compared with, so it has to be one
    // the phone really uses.
    if (is_unspecified(at)) return std::unexpected("name the address the phone reaches, not " + at.address);
    return at;
}

std::string authority_of(const CompanionAddress& at) {
    return (at.v6 ? "[" + at.address + "]" : at.address) + ":" + std::to_string(at.port);
}

// Writes the whole text to a sibling and renames it over the record, so a reader finds either the
// old record or the complete new one. On failure the sibling is removed and the old record stays.
std::expected<void, std::string> write_companion_record(const fs::path& file, std::string_view url,
                                                        std::string_view code) {
    json::Object o;
    o.push_unique("url", json::Value(url));
    o.push_unique("code", json::Value(code));
    const std::string text = json::to_compact(json::Value(std::move(o))) + "\n";
    std::error_code ec;
    // The result is ignored on purpose: if the folder is still missing, the open below fails and
    // reports it.
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = file.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(tmp.string() + ": " + std::strerror(errno));
    // The mode given to open counts only when the file is created. A temporary file left from an
    // earlier run would keep its old mode without this.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may take only part of the text, so the loop goes on from what is done. An interrupted
    // call is tried again; any other error, or a write of 0 bytes, ends it as a failure.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // close stands first so that it runs even after a failed write. Its own failure also counts,
    // and then the rename is skipped.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        // The message is copied before the removal, which may change errno.
        const std::string why = std::strerror(errno);
        fs::remove(tmp, ec);
        return std::unexpected(file.string() + ": " + why);
    }
    return {};
}

// The list of what a phone can reach: anything not named here is none. A new POST operation of the
// page needs an entry here and one in companion_body_allowed, or it is answered 404.
CompanionPath companion_path_kind(std::string_view method, std::string_view path) {
    const bool get = method == "GET" || method == "HEAD", post = method == "POST";
    if (get && path == kPage) return CompanionPath::page;
    // "/assets/" is 8 characters long, so the size check asks for a name after it and the search
    // from position 8 refuses subfolders.
    if (get && path.starts_with("/assets/") && path.size() > 8 && path.find('/', 8) == std::string_view::npos)
        return CompanionPath::asset;
    if (method == "GET" && path == kCompanionSocketPath) return CompanionPath::socket;
    if (post && path == kPairPath) return CompanionPath::pair;
    if (!path.starts_with("/api/")) return CompanionPath::none;
    const std::string_view api = path.substr(4);
    // GET alone: HEAD is accepted for the page and its assets, not for the API.
    if (method == "GET")
        for (std::string_view p : {"/preferences", "/transport/state", "/events"})
            if (api == p) return CompanionPath::api;
    if (post)
        for (std::string_view p : {"/preferences", "/session/edit", "/transport/pass_by_song", "/transport/stop",
                                   "/click", "/transport/locate", "/transport/track_live_by_song", "/master/gain",
                                   "/trace"})
            if (api == p) return CompanionPath::api;
    const auto p = path_pieces(api);
    // Session paths carry the song as their second piece, which may be any text but not empty. The
    // exact piece counts keep longer paths with the same start out.
    if (p.size() >= 3 && p[0] == "session" && !p[1].empty()) {
        if (method == "GET" && p.size() == 3 && p[2] == "events") return CompanionPath::api;
        if (method == "GET" && p.size() == 4 && p[2] == "inserts" && p[3] == "events") return CompanionPath::api;
        if (post && p.size() == 5 && p[2] == "mix" && p[3] == "meters" && p[4] == "reset") return CompanionPath::api;
    }
    return CompanionPath::none;
}

namespace {

// An object whose every member is one of these (its page sends no others).
bool holds_only(const json::Value& v, std::initializer_list<std::string_view> members) {
    if (!v.is_object()) return false;
    for (const auto& [key, value] : v.as_object()) {
        bool known = false;
        for (std::string_view m : members) known = known || key == m;
        if (!known) return false;
    }
    return true;
}

}  // namespace

// Picks the allowed members by the edit's family and op, and refuses any edit it does not know.
// Missing or non-object edits are refused before that.
bool companion_edit_allowed(std::string_view body) {
    auto v = json::parse(body);
    if (!v || !holds_only(*v, {"song", "edit"})) return false;
    const json::Value* edit = v->get("edit");
    if (edit == nullptr || !edit->is_object()) return false;
    const auto family = string_member(*edit, "family").value_or("");
    const auto op = string_member(*edit, "op").value_or("");
    // A read is chosen by "what" and has no op in its list, so a read that carries an op is
    // refused.
    if (family == "read") return string_member(*edit, "what").value_or("") == "info" && holds_only(*edit, {"family", "what"});
    if (family == "tracks" && op == "configure")
        return holds_only(*edit, {"family", "op", "name", "gain_db", "pan", "mute", "solo"});
    if (family == "tracks" && op == "master_gain") return holds_only(*edit, {"family", "op", "gain_db"});
    if (family == "midi" && op == "content") return holds_only(*edit, {"family", "op", "track", "clip", "notes"});
    return false;
}

// Each route has its own list of members, and a route without a line here is refused even if
// companion_path_kind lets its path through.
bool companion_body_allowed(std::string_view api_path, std::string_view body) {
    if (api_path == "/session/edit") return companion_edit_allowed(body);
    // An empty body counts as {}, so a stop without a body passes while one with any member does
    // not.
    auto parsed = json::parse(body.empty() ? std::string_view("{}") : body);
    if (!parsed) return false;
    const json::Value& v = *parsed;
    if (api_path == "/transport/pass_by_song") return holds_only(v, {"song"});
    if (api_path == "/transport/stop") return holds_only(v, {});
    if (api_path == "/click") return holds_only(v, {"mode", "frame"});
    if (api_path == "/transport/locate") return holds_only(v, {"frame"});
    if (api_path == "/transport/track_live_by_song") return holds_only(v, {"song", "track", "gain_db", "pan"});
    if (api_path == "/master/gain") return holds_only(v, {"gain_db"});
    if (api_path == "/preferences") return holds_only(v, {"language", "theme"});
    // Matched by its end, since the song's name stands in the middle of the path.
    if (api_path.ends_with("/mix/meters/reset")) return holds_only(v, {"track"});
    if (api_path == "/trace") return holds_only(v, {"events"});
    return false;
}

// Returns nullopt for a call that is not one of its two routes, which leaves the caller free to
// try others; an Answer, even a 404, means the call is settled.
std::optional<Answer> pairing_route(Standin&, const Call& call) {
    if (call.method != "POST" || (call.path != "/companion/pairing" && call.path != "/companion/forget"))
        return std::nullopt;
    // The pointer is copied under the lock and used outside it, so writing the record does not
    // keep others waiting on opened_lock.
    std::shared_ptr<Listener> l;
    {
        std::lock_guard guard(opened_lock);
        l = opened;
    }
    if (!l) return failure(404, "the companion listener is not open", "companion.not_listening");
    if (call.path == "/companion/forget") {
        l->pairing.forget();
        return Reply{200, "{}"};
    }
    auto url = give_code(*l);
    if (!url) return failure(500, url.error());
    json::Object o;
    o.push_unique("url", json::Value(*url));
    o.push_unique("expires_in_s",
                  json::Value(static_cast<std::uint64_t>(std::chrono::seconds(CompanionPairing::kCodeLife).count())));
    return Reply{200, json::to_compact(json::Value(std::move(o)))};
}

// The order matters: the real port is known only after the bind, the authority needs the port, and
// the code's address needs the authority. A failure at any step returns before the listener is
// published in opened. The workers keep a reference to st and never end, so st must live as long
// as the process.
std::expected<CompanionAddress, std::string> start_companion_listener(Standin& st, const CompanionAddress& wanted) {
    auto discovery = discovery_path();
    if (!discovery) return std::unexpected(std::string("no folder for companion.json"));
    const int fd = ::socket(wanted.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Lets a restarted backend bind the same port while old connections still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough and suitably aligned for either address family, so bind and getsockname share
    // it.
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
        // Copied before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return std::unexpected(authority_of(wanted) + ": " + why);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    // Port 0 asks the system for any free port, so the number it chose is read back from the
    // socket. The address, and later the Host check, would otherwise say 0.
    CompanionAddress at = wanted;
    at.port = ntohs(wanted.v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);

    auto listener = std::make_shared<Listener>();
    listener->at = at;
    listener->authority = authority_of(at);
    listener->record = discovery->parent_path() / "companion.json";
    // Runs only once the port is bound, so a failed bind leaves an existing companion.json as it
    // was. Connections that arrive before the server starts wait in the socket's backlog.
    if (auto given = give_code(*listener); !given) {
        ::close(fd);
        return std::unexpected(given.error());
    }
    // A body only from a paired phone, or the pairing itself (its body is the code); a phone
    // shares its address with no other client.
    control::ServerLimits limits;
    // Decides from the head alone, before a body is read, with the same Host and secret rules as
    // handle_companion. Origin is left to that function. The lambda owns a share of the listener,
    // so it stays valid for as long as the server keeps the limits.
    limits.may_send_body = [listener](const control::RequestHead& head, int) {
        const auto host = head.header("Host");
        if (!host || !control::iequals_ascii(*host, listener->authority)) return false;
        if (companion_path_kind(head.method, head.path()) == CompanionPath::pair) return true;
        const auto sent = auth::sent_page_key(head);
        return sent && listener->pairing.is_paired(*sent);
    };
    limits.per_peer = kCompanionConnectionsPerPeer;
    auto server = control::HttpServer::start(fd, {}, std::move(limits));
    if (!server) return std::unexpected(server.error());
    std::shared_ptr<control::HttpServer> shared(std::move(*server));
    {
        // Published only after the server has started; until then pairing_route answers that no
        // listener is open.
        std::lock_guard guard(opened_lock);
        opened = listener;
    }
    // Each worker waits up to 200 ms for a request, then asks again. The threads are detached, and
    // their copies of the two pointers keep server and listener alive after this function returns.
    for (int i = 0; i < 4; ++i)
        std::thread([&st, shared, listener] {
            for (;;)
                if (auto request = shared->next(std::chrono::milliseconds(200))) {
                    // An exception that left the thread's function would end the whole process.
                    // Here it costs only the request at hand, and the worker goes on.
                    try {
                        handle_companion(std::move(*request), st, *listener);
                    } catch (...) {
                    }
                }
        }).detach();
    return at;
}

}  // namespace backend_standin

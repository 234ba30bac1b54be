/*
 * Tells from a request's headers and its socket whether the caller holds the key, looks like a
 * browser, or runs as a certain user. The three answers are independent; the callers combine them.
 */
#include "bin/backend/api_access.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "entrypoints/control/access.hpp"

namespace backend_standin {

bool holds_key(const control::RequestHead& head, std::string_view token) {
    // Callers pass an empty token when no engine is published, and then no key may match.
    if (token.empty()) return false;
    return auth::has_browser_key(head, auth::browser_key(token), token);
}

bool looks_like_browser(const control::RequestHead& head) {
    for (const auto& h : head.headers) {
        std::string_view n = h.name;
        for (std::string_view mark : {"user-agent", "origin", "referer", "cookie"})
            if (control::iequals_ascii(n, mark)) return true;
        // The prefix has 10 characters; the size test asks for at least one more after it.
        if (n.size() > 10 && control::iequals_ascii(n.substr(0, 10), "sec-fetch-")) return true;
    }
    return false;
}

std::optional<uid_t> peer_uid(int fd) {
    sockaddr_in ours{}, theirs{};
    socklen_t a = sizeof ours, b = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || ours.sin_family != AF_INET)
        return std::nullopt;
    // The peer's socket: its local end is our remote end, its remote end ours.
    char want_local[32], want_remote[32];
    std::snprintf(want_local, sizeof want_local, "%08X:%04X", theirs.sin_addr.s_addr, ntohs(theirs.sin_port));
    std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", ours.sin_addr.s_addr, ntohs(ours.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, l, r, state, queues, timer, retr;
        unsigned long uid = 0;
        if (!(in >> slot >> l >> r >> state >> queues >> timer >> retr >> uid)) continue;
        if (l == want_local && r == want_remote) return static_cast<uid_t>(uid);
    }
    // An empty result equals no user id, so a caller's comparison fails.
    return std::nullopt;
}

}  // namespace backend_standin

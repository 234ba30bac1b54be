/*
 * Serves HTTP on a loopback port from one worker thread, which runs from the end of construction
 * until the destructor joins it. For each request the worker records what came in and looks up the
 * reply under one lock, then sends the reply with the lock released. Tests share that record and
 * the reply table with the worker, so the methods that touch them take the same mutex.
 */
#pragma once
// An engine stand-in on 127.0.0.1 for the command and relay tests: answers
// by method and path (default 200 "{}"), keeps every request it was sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entrypoints/control/http_server.hpp"
#include "live_relay.hpp"

namespace bridge_test {

class FakeEngine {
public:
    struct Seen {
        std::string method;
        std::string target;
        std::string body;
        std::string token;
    };
    struct Answer {
        int status = 200;
        std::string body = "{}";
    };

    FakeEngine() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 64);
        // The bind asked for port 0, so the kernel picked a free one; getsockname writes it back
        // into a.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        server_ = std::move(control::HttpServer::start(fd).value());
        // Started last, because the worker uses server_ at once. The 50 ms limit on next lets it
        // look at stop_ regularly.
        worker_ = std::thread([this] {
            while (!stop_)
                if (auto r = server_->next(std::chrono::milliseconds(50))) answer(std::move(*r));
        });
    }
    ~FakeEngine() {
        // The worker has to leave its loop before the server it polls is stopped.
        stop_ = true;
        worker_.join();
        server_->stop();
    }
    std::uint16_t port() const { return port_; }
    // key: "GET /path" (target without the query) or the whole target.
    void set(const std::string& key, Answer a) {
        std::lock_guard lock(mutex_);
        answers_[key] = std::move(a);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    // Forgets the requests only; replies given to set stay in force.
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    std::shared_ptr<live::LiveState> live_state(std::string token = "tok") {
        return std::make_shared<live::LiveState>(engine_client::EngineClient(control::Endpoint{port_, token, 1}));
    }

private:
    void answer(control::Request r) {
        const auto& head = r.head();
        Seen s{head.method, head.target, r.raw_body(), std::string(head.header("X-Engine-Token").value_or(""))};
        Answer a;
        {
            // Recorded before the reply goes out, so a test whose call has returned already finds
            // the request in seen().
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
            // The whole target wins over the bare path: "GET /a?x=1" is tried before "GET /a".
            if (auto it = answers_.find(s.method + " " + s.target); it != answers_.end())
                a = it->second;
            else if (auto it2 = answers_.find(s.method + " " + std::string(head.path())); it2 != answers_.end())
                a = it2->second;
        }
        if (a.status == 204 || a.body.empty())
            r.send_empty(static_cast<std::uint16_t>(a.status));
        else
            r.send(static_cast<std::uint16_t>(a.status), "application/json", a.body);
    }
    std::uint16_t port_ = 0;
    std::unique_ptr<control::HttpServer> server_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Seen> seen_;
    std::thread worker_;
};

}  // namespace bridge_test

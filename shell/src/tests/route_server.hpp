/*
 * Answers HTTP requests from a table of prepared answers, so that a test can run client code
 * against a real socket. The constructor lets the kernel pick a port and starts one thread, which
 * takes a connection, reads a single request, replies and closes. The test's thread fills the
 * table and reads the log of requests while that thread runs, so both sides take the same mutex
 * around the table and the logs. A target without a prepared answer gets a 404 with a JSON body.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the shell's tests: fixed answers
// by request target, the targets it was asked for, one connection at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

class RouteServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        bool truncate = false;  // announce the length, send half, close
    };

    RouteServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The address was bound with port 0, so the kernel chose the port; it has to be read back
        // before port() and base() can name it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RouteServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Shutting the listening socket down wakes a blocked accept4, which then fails and makes
        // serve() return; without that the join would wait forever.
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& target, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[target] = std::move(answer);
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    void clear_asked() {
        std::lock_guard lock(mutex_);
        asked_.clear();
    }
    // Heads and bodies of every request, in order.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string data;
            char buf[4096];
            while (data.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            auto head_end = data.find("\r\n\r\n");
            std::size_t want = 0;
            // Only a header before the blank line counts, not the same text inside a body. The
            // name and its space are 16 characters, and stoul stops at the line end. Without the
            // header no body is awaited.
            if (auto cl = data.find("Content-Length: "); cl != std::string::npos && cl < head_end)
                want = std::stoul(data.substr(cl + 16));
            while (head_end != std::string::npos && data.size() < head_end + 4 + want) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            auto sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
            // For "GET /songs?x=1 HTTP/1.1" the spaces are at 3 and 14, giving the 10 characters
            // "/songs?x=1". The query is thus part of the key given to set().
            std::string target = sp1 == std::string::npos ? "" : data.substr(sp1 + 1, sp2 - sp1 - 1);
            Answer answer{404, "{\"error\":\"not found\"}"};
            {
                // The request is logged before the reply goes out, so a client that has its answer
                // finds its request in asked().
                std::lock_guard lock(mutex_);
                asked_.push_back(target);
                requests_.push_back(data);
                if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
            }
            std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " +
                              answer.content_type + "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                              "\r\nConnection: close\r\n\r\n";
            out += answer.truncate ? answer.body.substr(0, answer.body.size() / 2) : answer.body;
            std::size_t sent = 0;
            while (sent < out.size()) {
                // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // client that has hung up into an error here instead of a SIGPIPE that would end
                // the test process.
                ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> asked_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace shell_test

/*
 * Client collects received bytes in one buffer: reply() takes whole replies off its front and
 * leaves any surplus for the next call, while wait_for() and closed_within() only append, so that
 * pending() shows the raw wire. Child forks and executes a program, polls its error file for the
 * port it reports, and later signals and reaps it. Its pid_ goes back to -1 once the process is
 * reaped, which turns a later stop() into a no-op.
 */
#pragma once
// Test support for HTTP on 127.0.0.1: a raw-socket client that reads whole
// answers (plain or chunked), and a child program whose standard error is
// followed and which is stopped by its pid.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace net_testing {

struct Reply {
    int status = 0;
    std::string status_line;
    std::string head;                            // as received, up to the blank line
    std::map<std::string, std::string> headers;  // lower-case names, first of each
    std::string body;                            // chunked bodies joined
};

class Client {
public:
    // receive_buffer > 0 sets a small SO_RCVBUF before connecting, so that
    // the server's writes back up while the client does not read.
    explicit Client(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed peer into an error instead of a SIGPIPE that would end the test
            // program; the caller notices the failure by the reply that does not come.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One whole reply (the head, then Content-Length bytes or the chunks up to
    // the end chunk), or none.
    std::optional<Reply> reply(bool head_request = false, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        // The wait bounds each single read, not the whole reply, so a peer that trickles bytes can
        // keep this going for longer.
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(wait)) return std::nullopt;
        Reply r;
        r.head = buf_.substr(0, end + 4);
        // This copy stops before the blank line, so the last header line ends at the end of the
        // string and needs the npos case below.
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        r.status_line = head.substr(0, line_end);
        // "HTTP/1.1 " is nine characters, so in "HTTP/1.1 200 OK" the three from index 9 are
        // "200".
        r.status = std::stoi(head.substr(9, 3));
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            // The cast to unsigned char matters: tolower is undefined for negative values, which a
            // plain char above 127 can be.
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(name, value);
            pos = e + 2;
        }
        // Chunked framing wins over any Content-Length, as HTTP/1.1 requires.
        if (r.headers.count("transfer-encoding")) {
            for (;;) {
                auto size = chunk_size(wait);
                if (!size) return std::nullopt;
                // The two extra bytes are the line end after the data. For "5\r\nhello\r\n",
                // chunk_size() takes off three bytes, this waits for seven, five are kept and
                // seven erased. For the end chunk of size 0 the two bytes are the closing blank
                // line.
                while (buf_.size() < *size + 2)
                    if (!fill(wait)) return std::nullopt;
                r.body += buf_.substr(0, *size);
                buf_.erase(0, *size + 2);
                if (*size == 0) return r;
            }
        }
        std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        // A reply to HEAD may state the length of a body that is not sent; waiting for it would
        // run into the timeout.
        if (head_request) length = 0;
        while (buf_.size() < length)
            if (!fill(wait)) return std::nullopt;
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // Reads until `text` has arrived (kept in pending()), or the wait ends.
    bool wait_for(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        // Here the deadline is fixed once and each read gets only the time left, so the wait
        // bounds the whole call.
        auto until = std::chrono::steady_clock::now() + wait;
        while (buf_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) return false;
        }
        return true;
    }

    // Whether the server closes the connection within the time.
    bool closed_within(std::chrono::milliseconds within) {
        auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Short polls let the loop look at the deadline again at least about every 50 ms.
            if (::poll(&p, 1, 50) <= 0) continue;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            // An orderly end (0) and an error such as a reset (-1) both count as closed. Data that
            // comes first is kept, so pending() holds everything sent before the close.
            if (n <= 0) return true;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
        return false;
    }
    const std::string& pending() const { return buf_; }
    int fd() const { return fd_; }

private:
    std::optional<std::size_t> chunk_size(std::chrono::milliseconds wait) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
            if (!fill(wait)) return std::nullopt;
        // The size is hexadecimal, so "1f4" is 500. Parsing stops at the first other character,
        // which skips an extension such as ";x=1".
        std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        return size;
    }

    // One poll and one read. False stands for timeout, close and error alike, so callers can't
    // tell them apart.
    bool fill(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string buf_;
};

// One request on a fresh connection and its reply (none when it fails).
inline std::optional<Reply> exchange(std::uint16_t port, std::string_view request, bool head_request = false) {
    Client c(port);
    c.send(request);
    return c.reply(head_request);
}

// A program run in a clean environment (vars plus PATH) with its standard
// error in a file; stopped with SIGTERM by its pid when dropped.
class Child {
public:
    Child(const std::filesystem::path& program, std::vector<std::string> args, std::vector<std::string> vars,
          const std::filesystem::path& err_file)
        : err_(err_file) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<std::string> env_text = std::move(vars);
            env_text.push_back("PATH=/usr/bin:/bin");
            std::vector<char*> envp;
            // Pointers are taken only after the last push_back, since a growing vector would move
            // its strings and leave them dangling.
            for (auto& e : env_text) envp.push_back(e.data());
            // execve finds the end of both arrays by a null pointer.
            envp.push_back(nullptr);
            std::string path = program.string();
            std::vector<char*> argv{path.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            FILE* f = std::fopen(err_file.c_str(), "w");
            ::dup2(::fileno(f), 2);
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return testing_support::read_all(err_); }

    // The number after `prefix` in standard error, once it shows.
    std::optional<std::uint16_t> port_after(std::string_view prefix,
                                            std::chrono::milliseconds wait = std::chrono::seconds(15)) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            std::string text = err();
            if (auto at = text.find(prefix); at != std::string::npos) {
                // The number counts only once its line is complete, so a half-written port is not
                // parsed. With the prefix "port " and the text "port 4711\n", the part between
                // prefix and newline is "4711".
                auto end = text.find('\n', at);
                if (end != std::string::npos)
                    return static_cast<std::uint16_t>(std::stoul(text.substr(at + prefix.size(), end - at - prefix.size())));
            }
            int status = 0;
            // WNOHANG asks without blocking whether the program has exited. That also reaps it,
            // after which the system may reuse the pid, so it is forgotten here and stop() can't
            // signal a stranger.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Threads of the running program.
    std::size_t threads() const {
        std::size_t n = 0;
        std::error_code ec;
        // Linux lists one entry per thread in this directory. If it can't be opened, because the
        // process is gone for example, the error code ends the loop and the count is 0.
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    void stop() {
        // This guard covers a failed fork (-1) and a program already reaped. It must stay: kill()
        // with -1 or 0 addresses whole groups of processes.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::filesystem::path err_;
    pid_t pid_ = -1;
};

}  // namespace net_testing

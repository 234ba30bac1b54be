// A stand-in engine (with --engine) or studio backend for the shell's tests,
// steered by FAKE_* variables. It records its argv, environment, descriptors
// and process facts to FAKE_RECORD_DIR, publishes engine.json like the engine
// and answers HTTP with the body of FAKE_STATUS_FILE.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The fallback applies only to an unset variable; one that is set but empty comes back as an empty
// string.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// The fallback stands in for a file that cannot be opened, while an empty file gives an empty
// string.
std::string slurp(const std::string& path, const std::string& fallback) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fallback;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Does nothing without FAKE_RECORD_DIR. The file is named after role and pid, such as
// engine-123.txt, so each start leaves its own and tests can find the pid in the name.
void record(const char* role, int argc, char** argv) {
    const char* dir = std::getenv("FAKE_RECORD_DIR");
    if (dir == nullptr) return;
    std::ostringstream out;
    for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
    for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        // Listing the folder opens a descriptor of its own, which has to be left out or every
        // record would show one too many.
        int own = ::dirfd(d);
        while (dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd != own) out << "fd " << fd << "\n";
        }
        ::closedir(d);
    }
    int sig = 0;
    ::prctl(PR_GET_PDEATHSIG, &sig);
    out << "pdeathsig " << sig << "\n";
    // Writes 1 when the process leads its own process group, and 0 when it still belongs to
    // another one.
    out << "group_leader " << (::getpgid(0) == ::getpid() ? 1 : 0) << "\n";
    std::string path = std::string(dir) + "/" + role + "-" + std::to_string(::getpid()) + ".txt";
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename. Readers of the final name never meet half a record.
    std::ofstream(path + ".tmp") << out.str();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// Port 0 lets the kernel choose, and bound receives the actual number. Failing to bind or listen
// ends the process with status 9.
int listen_on(std::uint16_t port, std::uint16_t& bound) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted process bind a fixed port while old connections on it are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) std::exit(9);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
    return s;
}

struct Request {
    std::string head;
    std::string body;
};

// Returns false if the peer closes before the head or the announced body is complete; the caller
// then still has to close the descriptor.
bool read_request(int c, Request& r) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    auto end = data.find("\r\n\r\n");
    r.head = data.substr(0, end);
    r.body = data.substr(end + 4);
    std::size_t length = 0;
    // Both spellings are 16 characters long, so the number starts at at + 16, and stoul stops at
    // the line end. Without the header the length stays 0 and no body is awaited.
    for (const char* key : {"Content-Length: ", "content-length: "})
        if (auto at = r.head.find(key); at != std::string::npos) length = std::stoul(r.head.substr(at + 16));
    while (r.body.size() < length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return false;
        r.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Also closes the descriptor, so callers must not use or close it afterwards.
void answer(int c, int status, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto n = ::write(c, out.data(), out.size());
    ::close(c);
}

[[noreturn]] void sleep_forever() {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
}

// The record and the output lines come before every early exit, so a start that fails still leaves
// its traces.
int run_engine(int argc, char** argv) {
    record("engine", argc, argv);
    std::fprintf(stderr, "fake engine %d on stderr\n", static_cast<int>(::getpid()));
    std::fprintf(stdout, "fake engine %d on stdout\n", static_cast<int>(::getpid()));
    // Output to a pipe or file is buffered, and a process ended by SIGKILL would lose what was not
    // yet flushed.
    std::fflush(nullptr);
    // The file is looked for at each start, so creating or removing it changes later starts under
    // the same environment.
    if (const char* fail = std::getenv("FAKE_FAIL_FILE"); fail && ::access(fail, F_OK) == 0) return 4;
    std::string mode = env_or("FAKE_ENGINE_MODE", "publish");
    if (mode == "exit") return 3;
    if (mode == "silent") sleep_forever();
    std::string discovery = env_or("CORVANE_ENGINE_DISCOVERY", "");
    std::uint16_t port = 0;
    // Listening begins before the endpoint is published, so a client can connect as soon as it has
    // read the record.
    int s = listen_on(0, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(env_or("FAKE_PUBLISH_DELAY_MS", "0").c_str())));
    std::string token = "tok-" + std::to_string(::getpid());
    long pid = mode == "stale" ? 1 : static_cast<long>(::getpid());
    // The extra member makes readers prove that they tolerate fields they do not know.
    std::string record_text = "{\"port\":" + std::to_string(port) + ",\"token\":\"" + token +
                              "\",\"pid\":" + std::to_string(pid) + ",\"extra\":[1,2]}\n";
    std::ofstream(discovery + ".tmp") << record_text;
    // The rename replaces an older record in one step, so a polling reader sees either the old
    // text or the new.
    std::rename((discovery + ".tmp").c_str(), discovery.c_str());
    for (;;) {
        int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Request r;
        if (!read_request(c, r)) {
            ::close(c);
            continue;
        }
        if (r.head.find("X-Engine-Token: " + token) == std::string::npos) {
            answer(c, 401, "{\"error\":\"token\"}");
            continue;
        }
        // The file is read again for each request, so a test can change the answer while the
        // process runs.
        answer(c, 200, slurp(env_or("FAKE_STATUS_FILE", "/nonexistent"), "{}"));
    }
}

int run_backend(int argc, char** argv) {
    record("backend", argc, argv);
    std::string mode = env_or("FAKE_BACKEND_MODE", "listen");
    if (mode == "exit") return 5;
    // The backend lives only as long as its standard input: end of file or a read error ends the
    // process. The thread starts before the never mode goes to sleep, so closing the pipe stops
    // that mode too.
    std::thread([] {
        char b[64];
        while (::read(0, b, sizeof b) > 0) {
        }
        std::_Exit(0);
    }).detach();
    if (mode == "never") sleep_forever();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(env_or("FAKE_LISTEN_DELAY_MS", "0").c_str())));
    std::uint16_t port = 0;
    int s = listen_on(static_cast<std::uint16_t>(std::atoi(env_or("CORVANE_UI_PORT", "0").c_str())), port);
    for (;;) {
        int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Request r;
        if (!read_request(c, r)) {
            ::close(c);
            continue;
        }
        // The space after the path keeps longer routes with the same beginning from matching.
        if (r.head.starts_with("POST /api/hardware/engine-restarted ")) {
            // Adds one line per notice, and the stream is closed before the answer goes out, so a
            // caller with its reply finds the line in the file.
            std::ofstream(env_or("FAKE_NOTICE_FILE", "/dev/null"), std::ios::app) << "engine-restarted\n";
            answer(c, 200, "{}");
        } else {
            answer(c, 404, "{\"error\":\"no route\"}");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a peer that has already hung up then returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--engine") == 0) return run_engine(argc, argv);
    return run_backend(argc, argv);
}

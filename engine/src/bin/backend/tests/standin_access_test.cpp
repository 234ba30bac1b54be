// Who reaches the stand-in's /api paths, and what it writes on standard error.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;
using namespace std::chrono_literals;

// Checks who gets an answer from the backend's /api paths, what it prints about each request, and
// when it stops. The access tests publish a token in a temporary home before starting the backend,
// then vary the headers or the user of the calling program. The last test starts the program by
// hand with fork and execve, because it needs to hold the other end of its standard input.
TEST(StandinAccess, BrowsersNeedTheKeyOrTheToken) {
    Home home;
    const std::string token = publish_fake(home);
    Standin s(home);
    ASSERT_NE(s.port, 0) << s.err();
    const std::string ua(kBrowser);
    // Each row adds headers to the same request. A browser is recognised by its user agent, or by
    // Sec-Fetch-Site alone, and then needs valid proof: a key lacking its first character is
    // refused like no key at all. The last row has no browser header and passes without any.
    struct Case {
        std::string extra;
        int status;
        std::string body;
    } cases[] = {
        {ua, 401, R"({"error":"invalid engine token","code":"unauthorized","params":{}})"},
        {ua + "Cookie: corvane_browser=" + std::string(64, 'a') + "\r\n", 401,
         R"({"error":"invalid engine token","code":"unauthorized","params":{}})"},
        {ua + "X-Engine-Token: 0123456789abcdef0123456789abcdee\r\n", 401,
         R"({"error":"invalid engine token","code":"unauthorized","params":{}})"},
        {"Sec-Fetch-Site: same-origin\r\n", 401, R"({"error":"invalid engine token","code":"unauthorized","params":{}})"},
        {ua + cookie(token), 200, R"({"language":"en"})"},
        // The key's old cookie alone is refused.
        {ua + "Cookie: corvane_browser=" + auth::browser_key(token) + "\r\n", 401,
         R"({"error":"invalid engine token","code":"unauthorized","params":{}})"},
        {ua + "Cookie: a=b; corvane_browser=" + auth::browser_key(token) + "\r\n", 401,
         R"({"error":"invalid engine token","code":"unauthorized","params":{}})"},
        {ua + "X-Corvane-Key: " + auth::browser_key(token).substr(1) + "\r\n", 401,
         R"({"error":"invalid engine token","code":"unauthorized","params":{}})"},
        {ua + "X-Engine-Token: " + token + "\r\n", 200, R"({"language":"en"})"},
        // A local program of ours that is no browser: the relay and the shell's notice.
        {"", 200, R"({"language":"en"})"},
    };
    for (const auto& c : cases) {
        auto r = s.ask(request("POST", "/api/preferences", R"({"language":"en"})", c.extra));
        EXPECT_EQ(r.status, c.status) << c.extra;
        EXPECT_EQ(r.body, c.body) << c.extra;
    }
    // Bodies must be JSON; checks of host and origin come first.
    auto bad = s.ask(request("POST", "/api/ui/state", "song=x", cookie(token)));
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find(R"("code":"invalid_json")"), std::string::npos) << bad.body;
    // Both this and the next request carry a valid cookie too: a foreign Host gives 400 and a
    // foreign Origin 403 in spite of it.
    EXPECT_EQ(s.ask("GET /api/config HTTP/1.1\r\nHost: evil.example\r\n" + cookie(token) + "\r\n").status, 400);
    EXPECT_EQ(s.ask(request("POST", "/api/ui/state", "{}", cookie(token) + "Origin: http://evil.example\r\n")).status,
              403);
    EXPECT_EQ(s.ask(request("GET", "/api/config", {}, "Host: 127.0.0.1\r\n")).status, 200);
    auto unknown = s.ask(request("GET", "/api/nowhere", {}, cookie(token)));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"unknown endpoint"})");
}

TEST(StandinAccess, AnotherUsersProgramNeedsTheToken) {
    // Switching to another user with setpriv takes root.
    if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/curl"))
        GTEST_SKIP() << "needs root, setpriv and curl";
    Home home;
    const std::string token = publish_fake(home);
    Standin s(home);
    ASSERT_NE(s.port, 0) << s.err();
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/config";
    // The empty -A drops curl's User-Agent header, and -w prints just the status code, which is
    // what run returns for comparison.
    auto curl = [&](const std::string& who, const std::string& args) {
        return run(who + "/usr/bin/curl -s -A '' -o /dev/null -w '%{http_code}' " + args + " '" + url + "'");
    };
    const std::string nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // The same request without a token passes for the user who runs the backend and fails for user
    // 65534, so the difference lies in who is calling, not in the headers.
    EXPECT_EQ(curl("", ""), "200");
    EXPECT_EQ(curl(nobody, ""), "401");
    EXPECT_EQ(curl(nobody, "-H 'X-Engine-Token: " + token + "'"), "200");
}

TEST(StandinAccess, OneLinePerRequestWithoutQueryOrToken) {
    Home home;
    const std::string token = publish_fake(home);
    Standin s(home);
    ASSERT_NE(s.port, 0) << s.err();
    // The five requests cover success, a malformed body, an unknown path, a refused browser and a
    // path outside /api, so failed requests have to be logged as well.
    s.ask(request("GET", "/api/fs/folders?path=%2Ftmp", {}, "X-Engine-Token: " + token + "\r\n"));
    s.ask(request("POST", "/api/trace", "{", cookie(token)));
    s.ask(request("GET", "/api/nowhere?x=1", {}, cookie(token)));
    s.ask(request("GET", "/api/config", {}, kBrowser));
    s.ask(request("POST", "/mcp", "{}"));
    const std::string err = s.err();
    for (std::string line : {"corvane-backend: GET /api/fs/folders 200\n", "corvane-backend: POST /api/trace 400\n",
                             "corvane-backend: GET /api/nowhere 404\n", "corvane-backend: GET /api/config 401\n",
                             "corvane-backend: POST /mcp 200\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    // No question mark anywhere means that no query string was printed, even for the two requests
    // that had one.
    EXPECT_EQ(err.find('?'), std::string::npos) << err;
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    auto config = s.ask(request("GET", "/api/config", {}, cookie(token)));
    EXPECT_EQ(config.body.find(token), std::string::npos);
    // The command line of a process can normally be read by other users through /proc, so the
    // token must not be passed as an argument.
    EXPECT_EQ(testing_support::read_all("/proc/" + std::to_string(s.child->pid()) + "/cmdline").find(token),
              std::string::npos);
}

// Started by the shell, the stand-in ends within a second of its standard
// input closing.
TEST(StandinLife, EndsWhenStandardInputCloses) {
    Home home;
    int fds[2];
    // O_CLOEXEC closes the child's copies of both pipe ends at execve, while the dup2 copy on
    // descriptor 0 stays open. If the child kept the write end, its input would not reach end of
    // file when the parent closes its own.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const fs::path err = home.tmp.path() / "err.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
        // The child gets these three variables and nothing from the test's own environment. The
        // strings must live until execve because envp points into them.
        std::string a = "CORVANE_UI_PORT=0", b = "CORVANE_STOP_WITH_PARENT=1", c = "CORVANE_ROOT=" + home.root.string();
        char* envp[] = {a.data(), b.data(), c.data(), nullptr};
        char* argv[] = {const_cast<char*>(CORVANE_BACKEND_BIN), nullptr};
        ::execve(CORVANE_BACKEND_BIN, argv, envp);
        ::_exit(127);
    }
    ::close(fds[0]);
    // The child's standard error goes to a file, and its "listening" line is the sign that it is
    // up.
    auto listening = [&] { return testing_support::read_all(err).find("listening on port") != std::string::npos; };
    // Waits at most 250 times 20 ms, which is 5 s.
    for (int i = 0; i < 250 && !listening(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(listening());
    // Gives a process that would end by itself the time to do so before the next check.
    std::this_thread::sleep_for(200ms);
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is running.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still serving while the pipe is open
    // Taken before the pipe is closed, so the measured time cannot come out too short.
    const auto closed = std::chrono::steady_clock::now();
    ::close(fds[1]);
    pid_t done = 0;
    // Watches for 3 s although only 1 s is allowed, so a late exit can be told from no exit: the
    // first fails only the time check, the second the pid check as well.
    while (done == 0 && std::chrono::steady_clock::now() - closed < 3s) {
        done = ::waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(done, pid);
    EXPECT_LE(std::chrono::steady_clock::now() - closed, 1s);
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

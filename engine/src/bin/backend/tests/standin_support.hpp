#pragma once
// The stand-in as a process for the tests: its environment under a temp
// folder, a published engine record (fake or from a real engine), and
// requests with or without the browser key.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "testing/support.hpp"

namespace standin_test {

namespace fs = std::filesystem;

inline std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                           std::string_view extra = {}) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A temp home: settings, data folder (discovery file, trace.log), studio root.
struct Home {
    testing_support::TempDir tmp{"corvane-standin"};
    fs::path root = tmp.path() / "root";
    fs::path local = tmp.path() / "local";
    fs::path discovery = tmp.path() / "run" / "engine.json";
    fs::path settings = tmp.path() / "config" / "settings.json";

    Home() {
        fs::create_directories(root);
        fs::create_directories(discovery.parent_path());
    }
    std::vector<std::string> vars() const {
        return {"HOME=" + tmp.path().string(), "LOCALAPPDATA=" + local.string(),
                "CORVANE_APP_SETTINGS=" + settings.string(), "CORVANE_ENGINE_DISCOVERY=" + discovery.string(),
                "CORVANE_ENGINE_ROOT=" + root.string(), "CORVANE_VIRTUAL_SOUND=" + (tmp.path() / "sound.json").string()};
    }
};

class Standin {
public:
    Standin(const Home& home, std::vector<std::string> extra = {}) {
        auto v = home.vars();
        v.push_back("CORVANE_UI_PORT=0");
        v.push_back("CORVANE_ROOT=" + home.root.string());
        for (auto& e : extra) v.push_back(std::move(e));
        child = std::make_unique<net_testing::Child>(CORVANE_BACKEND_BIN, std::vector<std::string>{}, v,
                                                     home.tmp.path() / "standin-err.txt");
        if (auto p = child->port_after("[backend] listening on port ")) port = *p;
    }
    net_testing::Reply ask(const std::string& text) {
        auto r = net_testing::exchange(port, text);
        EXPECT_TRUE(r) << text;
        return r.value_or(net_testing::Reply{});
    }
    std::string err() const { return child->err(); }

    std::unique_ptr<net_testing::Child> child;
    std::uint16_t port = 0;
};

// The real engine on a free port, publishing into the home's discovery file.
class Engine {
public:
    explicit Engine(const Home& home, std::vector<std::string> extra = {}) {
        testing_support::write_text(home.tmp.path() / "sound.json", R"({"wasapi": []})");
        auto v = home.vars();
        v.push_back("CORVANE_ENGINE_PORT=0");
        for (auto& e : extra) v.push_back(std::move(e));
        static int started = 0;  // each its own error file
        child = std::make_unique<net_testing::Child>(CORVANE_ENGINE_BIN, std::vector<std::string>{"--engine"}, v,
                                                     home.tmp.path() / ("engine-err-" + std::to_string(++started) + ".txt"));
        if (auto p = child->port_after("[engine] control API listening on port ")) port = *p;
        if (auto found = json::parse(testing_support::read_all(home.discovery)); found && found->get("token"))
            token = found->get("token")->as_string();
    }
    std::string key() const { return auth::browser_key(token); }

    std::unique_ptr<net_testing::Child> child;
    std::uint16_t port = 0;
    std::string token;
};

// engine.json naming a process that is not an engine, with a known token.
inline std::string publish_fake(const Home& home, std::uint16_t port = 9) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    testing_support::write_text(home.discovery, R"({"port":)" + std::to_string(port) + R"(,"token":")" + token +
                                                    R"(","pid":)" + std::to_string(::getpid()) + "}");
    return token;
}

inline std::string cookie(const std::string& token) {
    return "Cookie: corvane_browser=" + auth::browser_key(token) + "\r\n";
}

// A browser's request: it names itself.
inline constexpr std::string_view kBrowser = "User-Agent: Mozilla/5.0\r\n";

}  // namespace standin_test

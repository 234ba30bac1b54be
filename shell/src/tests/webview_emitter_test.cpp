// The window layer's event emitter: engine://restarted puts the new key in
// place before emit returns, so the restart's answer reaches a page that can
// already call the new engine; other events are not held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef SHELL_WINDOW_PROBE

#include "gtk_webview.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WebviewEmitter, RestartedReturnsOnlyOnceTheNewKeyIsInPlace) {
    struct Case {
        std::string event;
        std::vector<std::string> keys_put;
    };
    for (const Case& c : std::vector<Case>{{"engine://restarted", {"key-2"}}, {"engine://restarting", {}}}) {
        std::vector<std::string> keys;
        std::atomic<bool> in_place{false};
        std::thread cookie_store;
        gtk_shell::WebviewEmitter emitter([] { return std::string("key-2"); },
                                          [&](std::string_view key, std::function<void()> done) {
                                              keys.emplace_back(key);
                                              // The store answers late, as a busy web process does.
                                              cookie_store = std::thread([&in_place, done = std::move(done)] {
                                                  std::this_thread::sleep_for(300ms);
                                                  in_place = true;
                                                  done();
                                              });
                                          });
        emitter.emit(c.event, R"({"reason":"requested"})");
        EXPECT_EQ(in_place.load(), !c.keys_put.empty()) << c.event;
        EXPECT_EQ(keys, c.keys_put) << c.event;
        if (cookie_store.joinable()) cookie_store.join();
    }
}

}  // namespace

#endif

#pragma once
// The shell's client of the engine's control API on 127.0.0.1. Copies share
// the endpoint, so re-pointing after a restart reaches every holder, and a
// pool of kept-alive connections to it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine_child.hpp"
#include "json/value.hpp"

namespace engine_client {

struct Reply {
    unsigned status = 0;
    std::string body;
};

// One exchange on a fresh connection to 127.0.0.1:port; the time limit
// (none: no limit) covers connect, request and reply. Errors are the
// client's text.
std::expected<Reply, std::string> exchange(std::uint16_t port, std::string_view method, std::string_view target,
                                           std::optional<std::string_view> token,
                                           std::optional<std::string_view> json_body,
                                           std::optional<std::chrono::milliseconds> limit);

// "engine <path> (<status>): <message>", the message being the body's
// string `error` when there is one, else the whole body.
std::string error_from_reply(std::string_view path, unsigned status, std::string_view body);

class EngineClient {
public:
    explicit EngineClient(const supervisor::Endpoint& endpoint);

    void set_endpoint(const supervisor::Endpoint& endpoint);
    std::uint16_t port() const;
    std::uint32_t pid() const;
    std::string token() const;

    std::expected<json::Value, std::string> post(std::string_view path, std::optional<std::string_view> json_body,
                                                 std::optional<std::chrono::milliseconds> limit) const;
    // 3 s limit.
    std::expected<json::Value, std::string> get(std::string_view path) const;

private:
    std::expected<json::Value, std::string> request(std::string_view method, std::string_view path,
                                                    std::optional<std::string_view> body,
                                                    std::optional<std::chrono::milliseconds> limit) const;
    struct Pool;
    struct Shared {
        mutable std::shared_mutex lock;
        supervisor::Endpoint endpoint;
        std::shared_ptr<Pool> pool;
    };
    std::shared_ptr<Shared> shared_;
};

inline EngineClient new_client(const supervisor::Endpoint& endpoint) { return EngineClient(endpoint); }

}  // namespace engine_client

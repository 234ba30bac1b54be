#include "engine_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>

#include "json/text_reader.hpp"

namespace engine_client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::expected<Reply, std::string> exchange(std::uint16_t port, std::string_view method, std::string_view target,
                                           std::optional<std::string_view> token,
                                           std::optional<std::string_view> json_body,
                                           std::optional<std::chrono::milliseconds> limit) {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code failure;
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    http::request<http::string_body> req(http::string_to_verb(beast::string_view(method.data(), method.size())), std::string(target), 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    if (token) req.set("X-Engine-Token", std::string(*token));
    if (json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::string(*json_body);
    }
    req.prepare_payload();

    if (limit) stream.expires_after(*limit);
    tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), port);
    stream.async_connect(at, [&](beast::error_code ec) {
        if (ec) {
            failure = ec;
            return;
        }
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec;
                return;
            }
            http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { failure = ec; });
        });
    });
    io.run();
    if (failure) return std::unexpected(failure.message());
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return Reply{res.result_int(), std::move(res.body())};
}

std::string error_from_reply(std::string_view path, unsigned status, std::string_view body) {
    std::string message(body);
    if (auto v = json::parse(body); v && v->is_object()) {
        if (const json::Value* e = v->get("error"); e != nullptr && e->is_string()) message = e->as_string();
    }
    return "engine " + std::string(path) + " (" + std::to_string(status) + "): " + message;
}

EngineClient::EngineClient(const supervisor::Endpoint& endpoint) : shared_(std::make_shared<Shared>()) {
    shared_->endpoint = endpoint;
}

void EngineClient::set_endpoint(const supervisor::Endpoint& endpoint) {
    std::unique_lock lock(shared_->lock);
    shared_->endpoint = endpoint;
}

std::uint16_t EngineClient::port() const {
    std::shared_lock lock(shared_->lock);
    return shared_->endpoint.port;
}

std::uint32_t EngineClient::pid() const {
    std::shared_lock lock(shared_->lock);
    return shared_->endpoint.pid;
}

std::string EngineClient::token() const {
    std::shared_lock lock(shared_->lock);
    return shared_->endpoint.token;
}

std::expected<json::Value, std::string> EngineClient::request(std::string_view method, std::string_view path,
                                                              std::optional<std::string_view> body,
                                                              std::optional<std::chrono::milliseconds> limit) const {
    std::uint16_t port;
    std::string token;
    {
        std::shared_lock lock(shared_->lock);
        port = shared_->endpoint.port;
        token = shared_->endpoint.token;
    }
    auto reply = exchange(port, method, path, token, body, limit);
    if (!reply) return std::unexpected("engine " + std::string(path) + ": " + reply.error());
    if (reply->status < 200 || reply->status > 299) return std::unexpected(error_from_reply(path, reply->status, reply->body));
    if (reply->body.empty()) return json::Value();
    auto v = json::parse(reply->body);
    if (!v) return std::unexpected("engine " + std::string(path) + ": " + v.error().text());
    return std::move(*v);
}

std::expected<json::Value, std::string> EngineClient::post(std::string_view path,
                                                           std::optional<std::string_view> json_body,
                                                           std::optional<std::chrono::milliseconds> limit) const {
    return request("POST", path, json_body, limit);
}

std::expected<json::Value, std::string> EngineClient::get(std::string_view path) const {
    return request("GET", path, std::nullopt, std::chrono::milliseconds(3000));
}

}  // namespace engine_client

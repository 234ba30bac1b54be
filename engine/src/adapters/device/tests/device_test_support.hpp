/*
 * Puts a scripted virtual host behind the sound layer for the lifetime of one guard object, and
 * builds small device scripts in code. Each way of constructing the guard ends in
 * `install_backend`, so it must exist before the test's first device call. Its destructor installs
 * null instead of an earlier backend, so two guards must not overlap.
 */
#pragma once
// Scripted virtual hosts for the device tests.

#include <memory>
#include <string>
#include <string_view>

#include "adapters/device/sound.hpp"
#include "adapters/device/virtual_host.hpp"

namespace device_test {

// Installs a virtual host for one test and takes it out again.
class ScopedHost {
public:
    explicit ScopedHost(virtual_sound::Script script)
        : host_(std::make_shared<virtual_sound::VirtualHost>(std::move(script))) {
        sound::install_backend(host_);
    }
    // Needs text that parses, since the result is dereferenced directly; tests of unreadable
    // scripts pass a ready-made host instead.
    explicit ScopedHost(std::string_view json) : ScopedHost(*virtual_sound::parse_script(json)) {}
    explicit ScopedHost(std::shared_ptr<virtual_sound::VirtualHost> host) : host_(std::move(host)) {
        sound::install_backend(host_);
    }
    // A copy's destructor would remove the backend while the first guard is still in use.
    ScopedHost(const ScopedHost&) = delete;
    ScopedHost& operator=(const ScopedHost&) = delete;
    ~ScopedHost() { sound::install_backend(nullptr); }
    virtual_sound::VirtualHost& host() { return *host_; }

private:
    std::shared_ptr<virtual_sound::VirtualHost> host_;
};

inline virtual_sound::DirectionScript dir(std::uint16_t channels, std::string format = "f32", std::uint32_t buffer = 512,
                                        std::uint32_t rate = 48000) {
    return {channels, rate, std::move(format), buffer, std::nullopt};
}

// An endpoint or driver with both directions.
inline virtual_sound::DeviceScript duplex(std::string name, std::string id, std::uint16_t out = 2, std::uint16_t in = 2,
                                        std::string format = "f32") {
    virtual_sound::DeviceScript d;
    d.name = std::move(name);
    d.id = std::move(id);
    // `format` is copied here, not moved, because the input side needs it again.
    d.output = dir(out, format);
    d.input = dir(in, format);
    return d;
}

}  // namespace device_test

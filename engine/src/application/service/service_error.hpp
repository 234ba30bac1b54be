#pragma once
// The error of every engine service operation: a kind, its code and HTTP
// status, and a display text; and the debug renderings used in log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "adapters/device/devices.hpp"
#include "adapters/wav.hpp"
#include "application/recorder/input_channels.hpp"
#include "domain/renderer/click.hpp"
#include "json/value.hpp"

namespace service {

class ServiceError {
public:
    // In tag order.
    enum class Kind : std::uint8_t {
        Project = 0,
        Device = 1,
        InvalidRequest = 2,
        NotFound = 3,
        NotRecording = 4,
        AlreadyRecording = 5,
        Recording = 6,
        Internal = 7,
    };

    static ServiceError project(std::string m) { return {Kind::Project, std::move(m)}; }
    static ServiceError device(std::string m) { return {Kind::Device, std::move(m)}; }
    static ServiceError invalid_request(std::string m) { return {Kind::InvalidRequest, std::move(m)}; }
    static ServiceError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static ServiceError not_recording() { return {Kind::NotRecording, {}}; }
    static ServiceError already_recording() { return {Kind::AlreadyRecording, {}}; }
    static ServiceError recording() { return {Kind::Recording, {}}; }
    static ServiceError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
    // A refusal by its key (then the code) and params.
    static ServiceError refused(Kind k, std::string key, json::Value params, std::string m) {
        ServiceError e{k, std::move(m)};
        e.key_ = std::move(key);
        e.params_ = std::move(params);
        return e;
    }

    // A `Device` error with the device error's display text.
    static ServiceError from_device_error(const devices::DeviceError& e);
    // A `Project` error with the WAV error's display text.
    static ServiceError from_wav_error(const wav::WavError& e);

    Kind kind() const { return kind_; }
    std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
    // The refusal's key, else "project", "device", ... "internal".
    const char* code() const;
    // The refusal's params (null when none).
    const json::Value& params() const { return params_; }
    // 404 for NotFound, 409 for the three recording conflicts, else 400.
    int http_status() const;
    // The message, or the fixed text of a recording conflict.
    std::string to_message() const;
    std::string into_message() &&;

    friend bool operator==(const ServiceError&, const ServiceError&) = default;

private:
    ServiceError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
    std::string key_;
    json::Value params_;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

inline constexpr const char* kNotRecordingText = "no take is being recorded";
inline constexpr const char* kAlreadyRecordingText = "a take is already being recorded";
inline constexpr const char* kRecordingText =
    "cannot load a project while a take is being recorded: stop the take first";

}  // namespace service

namespace debug_text {

// "Off", "On", "CountInUntil(<frame>)".
std::string click_mode(click::ClickMode mode, std::int64_t count_in_end);
// "Stereo(<l>, <r>)" or "Mono(<c>)", zero-based.
std::string input_channels(const recorder::InputChannels& channels);
// "None" or "Some(<value>)".
std::string optional_frame(const std::optional<std::int64_t>& value);
// "None" or "Some((<a>, <b>))".
std::string optional_pair(const std::optional<std::pair<std::int64_t, std::int64_t>>& value);

}  // namespace debug_text

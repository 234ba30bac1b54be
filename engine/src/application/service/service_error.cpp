/*
 * Turns a service error into what callers report: a code, an HTTP status and a display text, each
 * picked from the error's kind, and renders a few engine values as text. Device and WAV errors
 * enter through two converters that flatten them to a message at once. The three recording
 * conflicts are built with an empty message, so their text comes from the fixed constants instead
 * of the stored string.
 */
#include "application/service/service_error.hpp"

#include <string>

namespace service {

ServiceError ServiceError::from_device_error(const devices::DeviceError& e) {
    return device(devices::format_device_error(e));
}

ServiceError ServiceError::from_wav_error(const wav::WavError& e) { return project(e.display()); }

const char* ServiceError::code() const {
    // A key set by refused() wins over the kind. The pointer then refers to this object's own
    // string and must not outlive it, unlike the literals below.
    if (!key_.empty()) return key_.c_str();
    switch (kind_) {
        case Kind::Project: return "project";
        case Kind::Device: return "device";
        case Kind::InvalidRequest: return "invalid_request";
        case Kind::NotFound: return "not_found";
        case Kind::NotRecording: return "not_recording";
        case Kind::AlreadyRecording: return "already_recording";
        case Kind::Recording: return "recording";
        case Kind::Internal: return "internal";
    }
    return "internal";
}

int ServiceError::http_status() const {
    switch (kind_) {
        case Kind::NotFound: return 404;
        case Kind::NotRecording:
        case Kind::AlreadyRecording:
        case Kind::Recording: return 409;
        default: return 400;
    }
}

std::string ServiceError::to_message() const {
    switch (kind_) {
        case Kind::NotRecording: return kNotRecordingText;
        case Kind::AlreadyRecording: return kAlreadyRecordingText;
        case Kind::Recording: return kRecordingText;
        default: return message_;
    }
}

// Moves the stored message out, so the error is spent afterwards. The conflicts go through
// to_message() because their message_ is empty.
std::string ServiceError::into_message() && {
    switch (kind_) {
        case Kind::NotRecording:
        case Kind::AlreadyRecording:
        case Kind::Recording: return to_message();
        default: return std::move(message_);
    }
}

}  // namespace service

namespace debug_text {

// count_in_end matters only for CountIn: 96000 gives "CountInUntil(96000)".
std::string click_mode(click::ClickMode mode, std::int64_t count_in_end) {
    switch (mode) {
        case click::ClickMode::Off: return "Off";
        case click::ClickMode::On: return "On";
        case click::ClickMode::CountIn: return "CountInUntil(" + std::to_string(count_in_end) + ")";
    }
    return "Off";
}

std::string input_channels(const recorder::InputChannels& c) {
    if (c.is_stereo()) return "Stereo(" + std::to_string(c.first) + ", " + std::to_string(c.second) + ")";
    return "Mono(" + std::to_string(c.first) + ")";
}

std::string optional_frame(const std::optional<std::int64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::string optional_pair(const std::optional<std::pair<std::int64_t, std::int64_t>>& value) {
    return value ? "Some((" + std::to_string(value->first) + ", " + std::to_string(value->second) + "))"
                 : std::string("None");
}

}  // namespace debug_text

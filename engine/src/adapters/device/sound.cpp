/*
 * Names sample formats and error kinds through two constant tables and chooses the one backend
 * that serves the process. Going from enum to text indexes a table by the enum's value, and going
 * from text to enum scans that table and casts the index back, so row order ties both directions
 * together. The backend choice lives in two shared pointers behind one mutex: an installed backend
 * wins, otherwise a default is made on first use and kept.
 */
#include "adapters/device/sound.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

#include "adapters/device/portaudio_host.hpp"
#include "adapters/device/virtual_host.hpp"

namespace sound {

namespace {

// Must stay in the order of SampleFormat: "i24" sits at index 2, the value of SampleFormat::I24.
constexpr std::array<std::string_view, 15> kFormatNames = {"i8",  "i16", "i24", "i32", "i64",   "u8",     "u16",   "u24",
                                                           "u32", "u64", "f32", "f64", "dsdu8", "dsdu16", "dsdu32"};

struct KindRow {
    std::string_view word;
    std::string_view text;
};
// One row per ErrorKind, in enum order: "backend error" is row 12, as is ErrorKind::BackendError.
// A swapped row would change both the text shown and the kind parsed from a word.
constexpr std::array<KindRow, kErrorKinds> kKinds = {{
    {"device busy", "The requested device is temporarily busy. Another application or stream may be using it."},
    {"route changed", "The audio route changed. The stream was automatically rerouted to a different device."},
    {"device not available", "The requested audio device is not available. It may have been disconnected."},
    {"host not available",
     "The requested audio host is not available. The subsystem or daemon may not be installed or running."},
    {"invalid argument", "Invalid input or argument."},
    {"permission denied", "Permission denied. Grant the required access and retry."},
    {"real-time scheduling refused",
     "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches "
     "under load."},
    {"resource limit", "An OS resource limit was reached. Freeing resources and retrying may succeed."},
    {"stream invalidated", "The stream configuration is no longer valid and must be rebuilt."},
    {"configuration not supported", "The requested stream configuration is not supported by the device."},
    {"operation not supported", "The requested operation is not supported."},
    {"underrun or overrun", "A buffer underrun or overrun occurred."},
    {"backend error", "The audio backend returned an unclassified error."},
    {"other", "An error occurred."},
}};

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_installed;
std::shared_ptr<Backend> g_default;

}  // namespace

std::string_view host_id_text(HostId host) { return host == HostId::Asio ? "Asio" : "Wasapi"; }

std::string_view format_name(SampleFormat format) { return kFormatNames[static_cast<std::size_t>(format)]; }

// The match is exact and case-sensitive: "f32" gives F32, "F32" gives none.
std::optional<SampleFormat> format_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kFormatNames.size(); ++i)
        if (kFormatNames[i] == name) return static_cast<SampleFormat>(i);
    return std::nullopt;
}

std::string_view kind_word(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].word; }
std::string_view kind_text(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].text; }

std::optional<ErrorKind> kind_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].word == word) return static_cast<ErrorKind>(i);
    return std::nullopt;
}

std::string Error::display() const { return message ? *message : std::string(kind_text(kind)); }

std::shared_ptr<Backend> backend() {
    // Held while the default is made, so two first callers cannot each build one.
    std::lock_guard lock(g_backend_mutex);
    if (g_installed) return g_installed;
    if (!g_default) {
        // A variable set to an empty string counts as unset.
        const char* script = std::getenv("CORVANE_VIRTUAL_SOUND");
        if (script != nullptr && *script != '\0')
            g_default = virtual_sound::VirtualHost::from_script_file(script);
        else
            g_default = portaudio_host::make_backend();
    }
    return g_default;
}

void install_backend(std::shared_ptr<Backend> b) {
    std::lock_guard lock(g_backend_mutex);
    // The default is left alone, so installing null brings back the one already made.
    g_installed = std::move(b);
}

}  // namespace sound

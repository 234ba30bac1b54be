#pragma once
// The sound layer over PortAudio: host "WASAPI" serves its ALSA devices, host
// "ASIO" its JACK devices (the installed drivers while a JACK server runs).
// Devices are known by name, never by PortAudio's index. ALSA's and JACK's
// own diagnostics are kept off standard error.

#include <memory>

#include "adapters/device/sound.hpp"

namespace portaudio_host {

std::shared_ptr<sound::Backend> make_backend();

}  // namespace portaudio_host

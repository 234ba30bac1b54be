#pragma once
// Instruments built off the audio thread: a sampler kit from its folder
// (every sample decoded, laid out as stereo frames and resampled to the
// engine rate), a hosted instrument from a scanned module, or the synth.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/vst3/hosted_plugin.hpp"
#include "domain/renderer/project.hpp"

namespace sampler {

// "kit {}: {}" for the manifest, "kit {} note {}: {}" for a zone.
std::expected<SamplerKit, std::string> load_kit(const std::filesystem::path& folder, std::uint32_t sample_rate);

}  // namespace sampler

namespace instrument {

struct LoadRequest {
    std::string kind;  // exact: "vst3", "sampler", else the synth
    std::string path;
    std::uint32_t sample_rate = 48000;
    std::uint32_t block_capacity = 8192;
    ParamValues values{};
    std::string preset{};
};

// Never fails: problems are logged ("[engine] ..." lines) and give the
// synth (hosted instruments) or an unavailable kit (samplers).
renderer::InstrumentSlot load_instrument(const LoadRequest& request, std::shared_ptr<const vst3::ScanGate> gate,
                                         const std::function<void(const std::string&)>& log);

// Before an offline render: a hosted instrument runs 128-frame calls for
// 1.5 s of warm-up unless it fails first or the timeout ends, which fail
// with its last error ("the plugin failed" without one) or
// "VST3 instrument {} ({}) did not become ready within {:.1}s".
std::expected<void, std::string> wait_until_ready(renderer::InstrumentSlot& slot, std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds warm_up = std::chrono::milliseconds(1500));

}  // namespace instrument

#pragma once
// Building insert chains from insert specs off the audio thread: each
// insert's processor with its values, impulse or hosted plug-in, its
// preparation, shared cells, tap and history, and its description; the
// handles the control side keeps of a chain; failures reported once.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/impulse.hpp"
#include "domain/renderer/hosted.hpp"
#include "domain/renderer/insert_records.hpp"
#include "domain/renderer/inserts.hpp"

namespace inserts {

// Reads an impulse file: its channels (at most 10 s) and rate, or the text
// "impulse response {}: {}".
using ImpulseLoader = std::function<std::expected<LoadedImpulse, std::string>(std::string_view path)>;

// What a chain build reaches outside the domain through.
struct InsertLoaders {
    ImpulseLoader impulse;
    hosted::Loader vst3;
};

// What the control side keeps of one chain, one element per insert.
struct ChainHandles {
    std::vector<InsertDescription> descriptions;
    std::vector<std::shared_ptr<std::atomic<std::int32_t>>> gain_reductions;
    std::vector<std::shared_ptr<std::atomic<std::int32_t>>> solo_bands;
    std::vector<spectrum::SharedTap> taps;                     // eq only
    std::vector<std::shared_ptr<meter::MeterHistory>> histories;  // compressors only
    std::vector<InsertSpec> specs;
    std::vector<std::shared_ptr<hosted::FailureRecord>> failures;  // vst3 only
};

struct BuiltChain {
    ProcessorChain chain;
    ChainHandles handles;
};

std::expected<dsp::ImpulseResponse, std::string> load_impulse(const std::optional<std::string>& path,
                                                              std::uint32_t sample_rate, const ImpulseLoader& loader);

// A stereo processor of a built-in kind with its kind's construction values.
InsertEffect default_processor(InsertKind kind);

// Prepares a built-in processor (values applied before or after, by kind).
std::expected<void, std::string> prepare(InsertEffect& effect, std::span<const double> values,
                                         std::uint32_t sample_rate);

}  // namespace inserts

namespace inserts::builtin {

// The first 8 specs, each built; a failing one becomes unavailable.
BuiltChain build_insert_chain(std::span<const InsertSpec> specs, std::uint32_t sample_rate, std::uint32_t max_block,
                              const InsertLoaders& loaders);

std::vector<ParameterInfo> describe_vst3_params(hosted::Plugin& plugin, std::span<const hosted::Param> params);

}  // namespace inserts::builtin

namespace inserts {

// Failures the audio thread recorded since the last look: marks their
// descriptions failed with the message and gives each message once, as the
// line "[engine] VST3 insert bypassed: {}".
std::vector<std::string> report_failures(ChainHandles& handles);

}  // namespace inserts

namespace renderer {

// One track's chain (0: the master) for a 8192-frame block capacity, or
// "track {}: {} inserts exceed the maximum of {}".
std::expected<std::pair<std::unique_ptr<inserts::ProcessorChain>, inserts::ChainHandles>, std::string>
build_track_insert_chain(std::uint32_t track, std::span<const inserts::InsertSpec> specs, std::uint32_t sample_rate,
                         const inserts::InsertLoaders& loaders = {});

// Sets the watch flag of each new tap whose insert id had a watched tap in
// the old chain; flags are never cleared.
void copy_watch_flags(inserts::ChainHandles& fresh, const inserts::ChainHandles& old);

}  // namespace renderer

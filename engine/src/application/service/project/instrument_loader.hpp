#pragma once
// Hosted VST3 instruments reused across loads of a project: a preparation
// takes the spare of a track number when its settings still match, and
// after each install a loader thread hosts the spares that are missing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "adapters/vst3/hosted_plugin.hpp"
#include "application/service/instrument_cache.hpp"
#include "domain/renderer/project.hpp"
#include "records/inserts.hpp"

namespace instrument_cache {

// The track's instrument: anything but kind "vst3" is created afresh; a
// "vst3" one reuses the spare of `track` (position from 1) when it is not
// bypassed and has the same module, preset, preset time, rate and block
// size, with the request's parameter values set on it.
renderer::InstrumentSlot load_instruments(InstrumentCache& cache, std::uint32_t track,
                                          const control::InstrumentRequest& request, std::uint32_t sample_rate,
                                          std::uint32_t block_size, const std::shared_ptr<const vst3::ScanGate>& gate);

using LoaderEntries = std::vector<std::pair<std::uint32_t, control::InstrumentRequest>>;

// Starts the loader thread when `entries` hold a "vst3" instrument.
// Answers whether it started.
bool spawn_loader(std::shared_ptr<InstrumentCache> cache, std::uint32_t sample_rate, const LoaderEntries& entries,
                  std::shared_ptr<const vst3::ScanGate> gate, std::chrono::milliseconds delay = std::chrono::seconds(2));

// The loader's body: after `delay`, hosts a spare for each entry whose
// track number has none.
void run_loader(const std::shared_ptr<InstrumentCache>& cache, std::uint32_t sample_rate, const LoaderEntries& entries,
                const std::shared_ptr<const vst3::ScanGate>& gate, std::chrono::milliseconds delay);

// The parameter values of a request, by name.
instrument::ParamValues param_values(const std::vector<control::InsertParamValue>& params);

}  // namespace instrument_cache

#pragma once
// The cache of hosted VST3 instruments kept for the next load of a project:
// at most one spare per track number (the track's position counted from 1).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "domain/renderer/instrument_vst3.hpp"

namespace instrument_cache {

struct InstrumentCache {
    std::mutex lock;
    std::map<std::uint32_t, instrument::Vst3Instrument> spares;
};

// Removes and answers the spare of `track`, if any.
inline std::optional<instrument::Vst3Instrument> take_spare(InstrumentCache& cache, std::uint32_t track) {
    std::lock_guard guard(cache.lock);
    const auto it = cache.spares.find(track);
    if (it == cache.spares.end()) return std::nullopt;
    std::optional<instrument::Vst3Instrument> out(std::move(it->second));
    cache.spares.erase(it);
    return out;
}

// Stores `inst` under `track`; answers the instrument it replaced, to be
// dropped by the caller outside the lock.
inline std::optional<instrument::Vst3Instrument> keep_spare(InstrumentCache& cache, std::uint32_t track,
                                                           instrument::Vst3Instrument inst) {
    std::optional<instrument::Vst3Instrument> old;
    std::lock_guard guard(cache.lock);
    if (auto it = cache.spares.find(track); it != cache.spares.end()) {
        old.emplace(std::move(it->second));
        it->second = std::move(inst);
    } else {
        cache.spares.emplace(track, std::move(inst));
    }
    return old;
}

inline bool has_spare(InstrumentCache& cache, std::uint32_t track) {
    std::lock_guard guard(cache.lock);
    return cache.spares.contains(track);
}

inline std::size_t spare_count(InstrumentCache& cache) {
    std::lock_guard guard(cache.lock);
    return cache.spares.size();
}

}  // namespace instrument_cache

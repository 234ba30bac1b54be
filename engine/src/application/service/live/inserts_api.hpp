#pragma once
// Insert control on a running project: replacing a track's chain, listing it
// with its live readings, parameters, bypass, EQ band solo, and the EQ
// spectrum view. Track 0 is the master chain. The registry of chain access
// and the service's project are kept in step; the session on disk is not
// written.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "application/service/engine_service.hpp"
#include "records/insert_views.hpp"
#include "records/inserts.hpp"

namespace inserts_api {

using service::EngineService;
using service::ServiceResult;

// A spectrum younger than this is answered again from the cache.
inline constexpr auto kSpectrumReuse = std::chrono::milliseconds(50);
// The weight of the previous answer when a fresh reading is smoothed.
inline constexpr double kSpectrumKeep = 0.6;

// Builds the chain without the lock, sends it, then records it.
ServiceResult<void> set_track_inserts(EngineService& service, std::uint32_t track, const control::InsertsRequest& request);
ServiceResult<control::InsertsResponse> track_inserts(EngineService& service, std::uint32_t track);
ServiceResult<void> set_insert_param(EngineService& service, std::uint32_t track, const std::string& insert_id,
                                     const control::InsertParamRequest& request);
ServiceResult<void> set_insert_bypass(EngineService& service, std::uint32_t track, const std::string& insert_id,
                                      const control::InsertBypassRequest& request);
ServiceResult<void> solo_band(EngineService& service, std::uint32_t track, const std::string& insert_id,
                              const control::InsertSoloRequest& request);
ServiceResult<void> watch_spectrum(EngineService& service, std::uint32_t track, const std::string& insert_id,
                                   const control::InsertWatchRequest& request);
// Read from the tap at most once per 50 ms and insert, then smoothed.
ServiceResult<control::SpectrumResponse> insert_spectrum(EngineService& service, std::uint32_t track,
                                                         const std::string& insert_id);

// A parameter moved in an insert's editor: applied like a request, the
// result dropped; a value that is not finite is dropped.
void apply_editor_insert_param(EngineService& service, std::uint32_t track, const std::string& insert_id,
                               const std::string& param, double value);

// How many times a spectrum tap was read in this process.
std::uint64_t spectrum_tap_reads();

// Domain descriptions as the control answers carry them.
control::ParameterInfo parameter_info(const inserts::ParameterInfo& p);
std::vector<control::ParameterInfo> parameter_infos(const std::vector<inserts::ParameterInfo>& params);

}  // namespace inserts_api

/*
 * Each writer turns its record into a JSON value, as the field tables in the header declare it,
 * and prints that into out; each reader hands its text to the typed parser and returns the result,
 * errors included.
 */
#include "adapters/vst3/scan_records.hpp"

#include "json/write.hpp"

namespace vst3 {

void ProbeMeta::serialize(std::string& out) const { json::write_compact(out, json::to_value(*this)); }

json::Result<ProbeMeta> ProbeMeta::deserialize(std::string_view text) { return json::from_text<ProbeMeta>(text); }

json::Result<ScanEntry> ScanEntry::deserialize(std::string_view text) { return json::from_text<ScanEntry>(text); }

void ScanCache::serialize(std::string& out) const { json::write_compact(out, json::to_value(*this)); }

void ScanCache::serialize_pretty(std::string& out) const { json::write_pretty(out, json::to_value(*this)); }

json::Result<ScanCache> ScanCache::deserialize(std::string_view text) { return json::from_text<ScanCache>(text); }

}  // namespace vst3

#pragma once
// The plug-in scan records and their three JSON texts: the cache file (pretty
// layout), the scan line and the probe answer (compact layout). Declared once
// as field tables; the readers accept the object form and the array form of
// each record, with the JSON core's messages and positions.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/error.hpp"
#include "json/record.hpp"

namespace vst3 {

struct ProbeMeta {
    std::string name;
    std::string vendor;
    std::string kind;

    void serialize(std::string& out) const;  // compact
    static json::Result<ProbeMeta> deserialize(std::string_view text);
    friend bool operator==(const ProbeMeta&, const ProbeMeta&) = default;
};

struct ScanEntry {
    std::string path;
    std::uint64_t mtime = 0;
    std::string name;
    std::string vendor;
    std::string kind;
    std::string status;
    std::string reason;

    static json::Result<ScanEntry> deserialize(std::string_view text);
    friend bool operator==(const ScanEntry&, const ScanEntry&) = default;
};

struct ScanCache {
    std::uint32_t version = 1;
    std::vector<ScanEntry> entries;

    void serialize(std::string& out) const;         // compact: the scan line
    void serialize_pretty(std::string& out) const;  // the cache file
    static json::Result<ScanCache> deserialize(std::string_view text);
    friend bool operator==(const ScanCache&, const ScanCache&) = default;
};

// Fixed texts of entries.
namespace scan_status {
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kCrashed = "crashed";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kError = "error";
}  // namespace scan_status
inline constexpr std::string_view kReasonModuleInfo = "moduleinfo";
inline constexpr std::string_view kReasonTimedOut = "probe timed out";
inline constexpr std::uint32_t kCacheVersion = 1;

}  // namespace vst3

template <>
struct json::Record<vst3::ProbeMeta> {
    static constexpr std::string_view name = "struct ProbeMeta";
    static constexpr auto fields = std::tuple{
        json::field("name", &vst3::ProbeMeta::name, json::required),
        json::field("vendor", &vst3::ProbeMeta::vendor, json::required),
        json::field("kind", &vst3::ProbeMeta::kind, json::required),
    };
};

template <>
struct json::Record<vst3::ScanEntry> {
    static constexpr std::string_view name = "struct ScanEntry";
    static constexpr auto fields = std::tuple{
        json::field("path", &vst3::ScanEntry::path, json::required),
        json::field("mtime", &vst3::ScanEntry::mtime, json::required),
        json::field("name", &vst3::ScanEntry::name, json::required),
        json::field("vendor", &vst3::ScanEntry::vendor, json::required),
        json::field("kind", &vst3::ScanEntry::kind, json::required),
        json::field("status", &vst3::ScanEntry::status, json::required),
        json::field("reason", &vst3::ScanEntry::reason, json::defaulted),
    };
};

template <>
struct json::Record<vst3::ScanCache> {
    static constexpr std::string_view name = "struct ScanCache";
    static constexpr auto fields = std::tuple{
        json::field("version", &vst3::ScanCache::version, json::defaulted),
        json::field("entries", &vst3::ScanCache::entries, json::defaulted),
    };
};

#pragma once
// The peak cache: an in-memory cache of peak pyramids bounded by size (least
// recently used out first), in front of an optional folder of `.peaks` files,
// in front of the computation from the WAV file.
//
// A `.peaks` file (little-endian): "CVPK", version 1, sample rate, channels,
// frames (u64), bucket frames 40, count (u64) = channels x ceil(frames / 40),
// then count unsigned 16-bit steps of level 0. Its name is the FNV-1a 64-bit
// hash of the audio path's text, length and last-write time in 16 lowercase
// hex digits, so a changed audio file gets a new name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapters/wav.hpp"
#include "domain/peaks.hpp"

namespace peak_cache {

inline constexpr std::uint64_t kMaxBytes = 0x10000000;  // 256 MiB of values, 4 bytes each
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 36;

using SharedPeaks = std::shared_ptr<const peaks::WaveformPeaks>;

class PeakCache {
public:
    // max_bytes bounds the values held, counted as 4 bytes each.
    explicit PeakCache(std::uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}
    PeakCache(const PeakCache&) = delete;
    PeakCache& operator=(const PeakCache&) = delete;

    std::size_t size() const;
    std::uint64_t total_bytes() const;
    bool contains(const std::filesystem::path& path) const;

private:
    friend wav::WavResult<SharedPeaks> get_peaks(PeakCache&, const std::filesystem::path&,
                                                 const std::optional<std::filesystem::path>&);
    struct Entry {
        SharedPeaks peaks;
        wav::FileStamp stamp;
        std::uint64_t last_use = 0;
        std::uint64_t bytes = 0;
    };
    void insert(std::string key, SharedPeaks peaks, const wav::FileStamp& stamp);

    std::uint64_t max_bytes_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t use_counter_ = 0;
    std::uint64_t total_bytes_ = 0;
};

// The pyramid of the audio file, from memory, the store folder or the file.
wav::WavResult<SharedPeaks> get_peaks(PeakCache& cache, const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& store);

// The FNV-1a 64-bit hash of bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The bytes hashed for a file name: path text (UTF-8, invalid parts as
// U+FFFD), length (u64 LE), last-write time in ns since the epoch (u128 LE,
// 0 before 1970).
std::string name_bytes(std::string_view path_text, const wav::FileStamp& stamp);
// "<16 lowercase hex digits>.peaks".
std::string peaks_file_name(std::string_view path_text, const wav::FileStamp& stamp);

// The temporary file a write goes through: "<16 hex digits>.<pid>.<n>.tmp",
// n counting the writes of this process, so two writers never share one.
std::string temporary_name(std::string_view final_name);

// The whole `.peaks` file of a pyramid (level 0 quantised).
std::string encode_peaks_file(const peaks::WaveformPeaks& peaks);
// The pyramid of a `.peaks` file, or none when any check fails.
std::optional<peaks::WaveformPeaks> decode_peaks_file(std::string_view bytes);

// Path text as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_text(std::string_view bytes);

}  // namespace peak_cache

/*
 * Answers a request for the waveform peaks of several files. peaks checks the resolution, splits
 * the items into chunks and has worker threads run peaks_item on them. A file without peaks costs
 * only its own item, while a worker that cannot start fails the whole request.
 */
#include "application/service/peaks_api.hpp"

#include <cmath>

namespace peaks_api {

std::size_t chunk_size(std::size_t items, unsigned hardware_threads) {
    // 20 items on 16 hardware threads give 8 workers and (20 + 7) / 8 = 3 items per chunk, so 7
    // chunks. An empty request still gets a size of 1.
    const std::size_t workers = std::min<std::size_t>(std::max(hardware_threads, 1u), kMaxWorkers);
    return std::max<std::size_t>(1, (items + workers - 1) / workers);
}

std::string failure_text(std::string_view what) { return "peaks: " + std::string(what); }

PeaksItemResultDto peaks_item(peak_cache::PeakCache& cache, const PeaksItemDto& item, double pps,
                              const std::optional<std::string>& store) {
    std::optional<std::filesystem::path> folder;
    if (store) folder = std::filesystem::path(*store);
    auto pyramid = peak_cache::get_peaks(cache, std::filesystem::path(item.file), folder);
    PeaksItemResultDto result;
    if (!pyramid) {
        result.error = pyramid.error().display();
        return result;
    }
    const peaks::WaveformPeaks& p = **pyramid;
    std::optional<std::uint64_t> largest;
    // 1.5 s at 333 points per second gives floor(499.5) = 499 points. A negative duration counts
    // as 0, and without a duration no limit is passed.
    if (item.duration_s) largest = peaks::saturate_u64(std::floor(std::max(*item.duration_s, 0.0) * pps));
    result.channels = peaks::peaks_view(p, pps, item.from_s, largest);
    for (auto& channel : result.channels)
        for (float& v : channel) v = std::round(v * 1000.0f) / 1000.0f;
    result.duration_s = static_cast<double>(p.frames) / static_cast<double>(std::max<std::uint32_t>(p.sample_rate, 1));
    return result;
}

std::expected<PeaksResponseDto, std::string> peaks(peak_cache::PeakCache& cache, const PeaksRequestDto& request) {
    const double pps = request.pps;
    // The first test is written as a negation so that NaN, which fails every comparison, is
    // refused too.
    if (!(pps > 0.0) || !std::isfinite(pps) || pps > 2000.0)
        return std::unexpected(std::string("pps must be in ]0, 2000]"));
    const std::size_t chunk = chunk_size(request.items.size(), std::thread::hardware_concurrency());
    // Capturing by reference works because compute_items_parallel joins its workers before it
    // returns.
    const std::function<PeaksItemResultDto(const PeaksItemDto&)> compute = [&](const PeaksItemDto& item) {
        return peaks_item(cache, item, pps, request.store);
    };
    const std::function<PeaksItemResultDto(const PeaksItemDto&, std::string_view)> on_failure =
        [](const PeaksItemDto&, std::string_view text) {
            PeaksItemResultDto r;
            r.error = std::string(text);
            return r;
        };
    auto results = compute_items_parallel<PeaksItemDto, PeaksItemResultDto>(request.items, chunk, compute, on_failure);
    if (!results) return std::unexpected(results.error());
    return PeaksResponseDto{pps, std::move(*results)};
}

}  // namespace peaks_api

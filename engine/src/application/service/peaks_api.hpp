#pragma once
// The peaks request: waveform peaks of several files at one resolution,
// computed by at most 8 scoped worker threads, each taking a contiguous chunk
// of the items, the answers in the request's order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "adapters/peak_cache.hpp"
#include "records/peaks.hpp"

namespace peaks_api {

using control::PeaksItemDto;
using control::PeaksItemResultDto;
using control::PeaksRequestDto;
using control::PeaksResponseDto;

inline constexpr std::size_t kMaxWorkers = 8;

// max(1, ceil(items / min(hardware threads, 8))), a thread count of 0 (unknown)
// counting as 1.
std::size_t chunk_size(std::size_t items, unsigned hardware_threads);

// One item: its peaks from the cache, viewed from from_s at pps, at most
// floor(duration_s x pps) points when a duration is given, each rounded to 3
// decimals. A failure is the item's `error` with empty channels and duration 0.
PeaksItemResultDto peaks_item(peak_cache::PeakCache& cache, const PeaksItemDto& item, double pps,
                              const std::optional<std::string>& store);

// The whole request. A pps that is not in ]0, 2000] fails with
// "pps must be in ]0, 2000]" before anything is computed (an invalid request);
// a worker that cannot be started fails it after the started ones ended.
std::expected<PeaksResponseDto, std::string> peaks(peak_cache::PeakCache& cache, const PeaksRequestDto& request);

// The text of an item whose computation ended by an unexpected failure.
std::string failure_text(std::string_view what);

// Runs `compute` over the items in consecutive chunks of `chunk` items, one
// scoped thread per chunk, and returns one result per item in item order.
// An item whose computation throws gets `on_failure(item, text)` in its
// place, so no result ever moves onto another item.
template <class Item, class Result>
std::expected<std::vector<Result>, std::string> compute_items_parallel(
    std::span<const Item> items, std::size_t chunk, const std::function<Result(const Item&)>& compute,
    const std::function<Result(const Item&, std::string_view)>& on_failure) {
    chunk = std::max<std::size_t>(chunk, 1);
    std::vector<std::optional<Result>> slots(items.size());
    const auto run_one = [&](std::size_t i) noexcept {
        try {
            slots[i] = compute(items[i]);
        } catch (const std::exception& e) {
            try {
                slots[i] = on_failure(items[i], failure_text(e.what()));
            } catch (...) {
                // Left empty; filled in after the join.
            }
        } catch (...) {
            try {
                slots[i] = on_failure(items[i], failure_text("unknown failure"));
            } catch (...) {
            }
        }
    };
    std::string start_error;
    {
        std::vector<std::jthread> workers;  // joined, in order, when the scope ends
        try {
            workers.reserve((items.size() + chunk - 1) / chunk);
            for (std::size_t begin = 0; begin < items.size(); begin += chunk) {
                const std::size_t end = std::min(items.size(), begin + chunk);
                workers.emplace_back([&run_one, begin, end] {
                    for (std::size_t i = begin; i < end; ++i) run_one(i);
                });
            }
        } catch (const std::exception& e) {
            start_error = std::string("could not start a peaks worker: ") + e.what();
        }
    }
    if (!start_error.empty()) return std::unexpected(std::move(start_error));
    std::vector<Result> results;
    results.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (slots[i]) results.push_back(std::move(*slots[i]));
        else results.push_back(on_failure(items[i], failure_text("the worker ended early")));
    }
    return results;
}

}  // namespace peaks_api

/*
 * Summarizes a list of numbers by sorting a copy and reading its ends and middle.
 */
#include "domain/analysis.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace analysis {

namespace {

// A key whose integer order is the IEEE 754 total order of the doubles.
std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    // Flipping the low 63 bits of negatives reverses their order; -0.0 becomes -1, just below the
    // 0 of +0.0.
    return bits < 0 ? bits ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : bits;
}

}  // namespace

std::optional<ValueSummary> summarize_values(std::span<const double> values) {
    if (values.empty()) return std::nullopt;
    std::vector<double> v(values.begin(), values.end());
    std::stable_sort(v.begin(), v.end(),
                     [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    ValueSummary s;
    s.min = v.front();
    s.max = v.back();
    const std::size_t n = v.size();
    // An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
    s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    s.spread = s.max - s.min;
    return s;
}

}  // namespace analysis

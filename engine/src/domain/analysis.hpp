#pragma once
// Minimum, maximum, median and spread of a list of numbers.

#include <optional>
#include <span>

namespace analysis {

struct ValueSummary {
    double min = 0.0;
    double max = 0.0;
    double median = 0.0;
    double spread = 0.0;  // max - min
};

// None for an empty list. Sorted in the IEEE 754 total order, so -0.0 comes
// before +0.0 and NaNs sit at the ends by their sign.
std::optional<ValueSummary> summarize_values(std::span<const double> values);

}  // namespace analysis

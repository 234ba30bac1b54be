#pragma once
// Sample-rate conversion of interleaved audio with a Hann-windowed sinc.
// The weights are not normalised: near the ends of the input, where part of
// the window falls outside it, the output is attenuated.

#include <cstdint>
#include <span>
#include <vector>

namespace resample {

// A copy of the input when either rate is 0 or both are equal. Only the first
// two channels are filtered; further channels of the output stay 0.0.
std::vector<float> resample_sinc(std::span<const float> samples, unsigned channels, std::uint32_t from_rate,
                                 std::uint32_t to_rate);

}  // namespace resample

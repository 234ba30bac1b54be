/*
 * Computes the 20 ms glide coefficient; 48000 Hz gives about 0.00104.
 */
#include "dsp/src/smoothing.hpp"

namespace dsp {

double smoothing_coefficient(double sample_rate) noexcept { return 1.0 - std::exp(-1.0 / (0.020 * sample_rate)); }

}  // namespace dsp

/*
 * Maps each error value to a fixed English sentence through one switch; the views refer to string
 * literals, so they stay valid for the whole run and nothing is allocated.
 */
#include "dsp/src/error.hpp"

namespace dsp {

std::string_view message(Error error) noexcept {
    switch (error) {
        case Error::unsupported_channels: return "only mono and stereo are supported";
        case Error::non_positive_rate: return "sample rate must be positive";
        case Error::rate_above_maximum: return "sample rate exceeds the preallocated buffer maximum";
        case Error::limiter_not_prepared: return "prepare the limiter first";
        case Error::convolver_not_prepared: return "prepare the convolver first";
        case Error::delay_not_prepared: return "prepare the delay first";
        case Error::reverb_not_prepared: return "prepare the reverb first";
        case Error::band_out_of_range: return "band index out of range";
        case Error::fft_size: return "FFT size must be a power of two";
        case Error::fft_arrays_too_short: return "FFT arrays are shorter than the plan";
        case Error::key_too_short: return "side-chain key is shorter than the block";
    }
    // Reached only when the value matches no enumerator, such as an integer cast to Error.
    return "unknown effects error";
}

}  // namespace dsp

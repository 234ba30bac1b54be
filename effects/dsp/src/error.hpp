#pragma once
// Errors of the effects library. Every broken call contract is answered with
// one of these values and a fixed text; nothing in the library aborts.

#include <cstdint>
#include <string_view>

namespace dsp {

enum class Error : std::uint8_t {
    unsupported_channels,    // a processor made for other than 1 or 2 channels
    non_positive_rate,       // prepare with a rate of 0 or below (or NaN)
    rate_above_maximum,      // the reverb asked for a rate above its maximum
    limiter_not_prepared,    // process before any prepare
    convolver_not_prepared,
    delay_not_prepared,
    reverb_not_prepared,
    band_out_of_range,       // equaliser band index above 7
    fft_size,                // FFT plan of a size that is not a power of two >= 2
    fft_arrays_too_short,    // FFT arrays shorter than the plan's size
    key_too_short,           // side-chain key shorter than the block's frames
};

// The fixed text of an error.
std::string_view message(Error error) noexcept;

}  // namespace dsp

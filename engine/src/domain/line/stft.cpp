/*
 * Converts a signal to overlapping windowed spectra and back. stft_frames centres frame i on
 * sample i * hop and stores only the non-redundant half of each spectrum, frame after frame in
 * flat arrays. istft rebuilds the other half, overlap-adds the inverse frames and divides out the
 * accumulated window. Both rely on the same hann_window and the same half-frame shift, so a change
 * to either must be made on both sides.
 */
#include "domain/line/stft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/fft.hpp"

namespace line::stft {

// Divides by n, not n - 1, which makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5.
std::vector<float> hann_window(std::size_t n) {
    std::vector<float> w(n);
    for (std::size_t k = 0; k < n; ++k)
        w[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                                      static_cast<double>(n)));
    return w;
}

Stft stft_frames(std::span<const float> samples, std::size_t size, std::size_t hop) {
    Stft out;
    out.size = size;
    out.hop = std::max<std::size_t>(hop, 1);
    out.bins = size / 2 + 1;
    auto fft = dsp::Fft::create(size);
    // Reached when no transform can be created for this size; frames, re and im have not been
    // filled in by then.
    if (!fft) return out;

    const std::size_t n = size;
    const std::size_t len = samples.size();
    out.frames = len / out.hop + 1;
    out.re.assign(out.frames * out.bins, 0.0f);
    out.im.assign(out.frames * out.bins, 0.0f);
    const std::vector<float> w = hann_window(n);
    std::vector<float> re(n), im(n);
    const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(n / 2);
    const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(len);
    for (std::size_t i = 0; i < out.frames; ++i) {
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(i * out.hop) - half;
        // Samples first + k for k in [k0, k1) lie inside the signal.
        const std::ptrdiff_t k0 = std::clamp<std::ptrdiff_t>(-first, 0, static_cast<std::ptrdiff_t>(n));
        // The lower bound k0 gives an empty range when nothing overlaps. With size 8, frame 0
        // starts at -4, so k0 is 4 and the first four slots stay zero.
        const std::ptrdiff_t k1 = std::clamp<std::ptrdiff_t>(length - first, k0, static_cast<std::ptrdiff_t>(n));
        std::fill(re.begin(), re.end(), 0.0f);
        // The transform works in place, so im still holds the previous spectrum.
        std::fill(im.begin(), im.end(), 0.0f);
        for (std::ptrdiff_t k = k0; k < k1; ++k) re[static_cast<std::size_t>(k)] = samples[first + k] * w[k];
        (void)fft->forward(re, im);
        std::copy_n(re.begin(), out.bins, out.re.begin() + static_cast<std::ptrdiff_t>(i * out.bins));
        std::copy_n(im.begin(), out.bins, out.im.begin() + static_cast<std::ptrdiff_t>(i * out.bins));
    }
    return out;
}

std::vector<float> istft(const Stft& transform, std::size_t out_len) {
    std::vector<float> out(out_len, 0.0f);
    const std::size_t n = transform.size;
    auto fft = dsp::Fft::create(n);
    // A missing transform or arrays too small for the stated shape yield silence of the requested
    // length.
    if (!fft || transform.bins != n / 2 + 1 || transform.re.size() < transform.frames * transform.bins ||
        transform.im.size() < transform.frames * transform.bins)
        return out;

    const std::size_t hop = std::max<std::size_t>(transform.hop, 1);
    const std::size_t frames = transform.frames;
    const std::size_t bins = transform.bins;
    const std::size_t total = frames == 0 ? n : n + (frames - 1) * hop;
    std::vector<double> signal(total, 0.0), power(total, 0.0);
    const std::vector<float> w = hann_window(n);
    std::vector<float> re(n), im(n);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* fre = transform.re.data() + i * bins;
        const float* fim = transform.im.data() + i * bins;
        std::copy_n(fre, bins, re.begin());
        std::copy_n(fim, bins, im.begin());
        // A real signal's upper bins are the complex conjugates of the lower ones: with n = 8, bin
        // 7 mirrors bin 1 and bin 5 mirrors bin 3. Bins 0 and n / 2 have no partner.
        for (std::size_t j = 1; j < n / 2; ++j) {
            re[n - j] = fre[j];
            im[n - j] = -fim[j];
        }
        (void)fft->inverse(re, im);
        double* sig = signal.data() + i * hop;
        double* pw = power.data() + i * hop;
        for (std::size_t k = 0; k < n; ++k) {
            const double wk = w[k];
            // The window is applied a second time here, so each sample carries its square; power
            // sums those squares for the division below.
            sig[k] += static_cast<double>(re[k]) * wk;
            pw[k] += wk * wk;
        }
    }
    const std::size_t half = n / 2;
    for (std::size_t t = 0; t < out_len; ++t) {
        const std::size_t p = t + half;
        // Skips the half frame that lies before sample 0. Samples with almost no window weight, or
        // past the last frame, stay 0 instead of being divided by a tiny number.
        if (p < total && power[p] > 1e-8) out[t] = static_cast<float>(signal[p] / power[p]);
    }
    return out;
}

}  // namespace line::stft

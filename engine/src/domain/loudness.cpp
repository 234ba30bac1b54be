#include "domain/loudness.hpp"

#include <algorithm>
#include <cmath>

namespace loudness {

namespace {

struct Biquad {
    double b0, b1, b2, a1, a2;

    void run(std::vector<double>& x) const {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& s : x) {
            const double in = s;
            const double out = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = out;
            s = out;
        }
    }
};

Biquad high_shelf(double fs) {
    const double k = std::tan(5284.078578647628 / fs);
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double q = 0.7071752369554196;
    const double a0 = 1.0 + k / q + k * k;
    return Biquad{(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

Biquad high_pass(double fs) {
    const double k = std::tan(119.8061151453059 / fs);
    const double q = 0.5003270373238773;
    const double a0 = 1.0 + k / q + k * k;
    return Biquad{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

double block_loudness(double z) { return -0.691 + 10.0 * std::log10(z); }

}  // namespace

std::vector<double> k_weight_channel(const float* samples, std::size_t frames, std::size_t channels,
                                     std::size_t channel, std::uint32_t sample_rate) {
    std::vector<double> y(frames);
    for (std::size_t f = 0; f < frames; ++f) y[f] = static_cast<double>(samples[f * channels + channel]);
    const double fs = static_cast<double>(sample_rate);
    high_shelf(fs).run(y);
    high_pass(fs).run(y);
    return y;
}

std::vector<double> square_prefix_sums(const std::vector<double>& y) {
    std::vector<double> p(y.size() + 1, 0.0);
    for (std::size_t j = 1; j <= y.size(); ++j) p[j] = p[j - 1] + y[j - 1] * y[j - 1];
    return p;
}

std::vector<double> block_energies(const std::vector<std::vector<double>>& prefix_sums, std::size_t frames,
                                   std::size_t block) {
    std::vector<double> z;
    if (block == 0 || frames < block) return z;
    const std::size_t step = block < 4 ? 1 : block / 4;
    const double length = static_cast<double>(block);
    for (std::size_t s = 0; s <= frames - block; s += step) {
        double sum = 0;
        for (const std::vector<double>& p : prefix_sums) sum += (p[s + block] - p[s]) / length;
        z.push_back(sum);
    }
    return z;
}

std::optional<double> gate_blocks(const std::vector<double>& energies) {
    double kept = 0;
    std::size_t count = 0;
    for (double z : energies)
        if (block_loudness(z) > -70.0) {
            kept += z;
            ++count;
        }
    if (count == 0) return std::nullopt;
    const double relative = std::max(block_loudness(kept / static_cast<double>(count)) - 10.0, -70.0);
    double sum = 0;
    std::size_t passed = 0;
    for (double z : energies)
        if (block_loudness(z) > relative) {
            sum += z;
            ++passed;
        }
    if (passed == 0) return std::nullopt;
    return block_loudness(sum / static_cast<double>(passed));
}

std::optional<double> integrated_lufs(const float* samples, std::size_t sample_count, std::size_t channels,
                                      std::uint32_t sample_rate) {
    if (channels == 0) channels = 1;
    const std::size_t frames = sample_count / channels;
    const auto block = static_cast<std::size_t>(static_cast<double>(sample_rate) * 0.4);
    if (block == 0 || frames < block) return std::nullopt;
    std::vector<std::vector<double>> sums;
    sums.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c)
        sums.push_back(square_prefix_sums(k_weight_channel(samples, frames, channels, c, sample_rate)));
    return gate_blocks(block_energies(sums, frames, block));
}

}  // namespace loudness

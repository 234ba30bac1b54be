/*
 * Convolves one or two channels with an impulse response by partitioned overlap-save in the
 * frequency domain. prepare resamples the stored impulse, cuts it into partitions and keeps their
 * spectra. process then works frame by frame, filling an input window while playing a block
 * rendered earlier, and whenever a partition is full partition_boundary transforms the window,
 * sums the products of past input spectra and impulse partitions, and renders the next block. The
 * wet signal is therefore one partition late, and the dry signal is delayed to match. A new
 * impulse is heard after the next prepare, which must also precede the first process call.
 */
#include "dsp/src/convolver.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/src/simd.hpp"

namespace dsp {

namespace {

using convolver::kBins;
using convolver::kFftSize;
using convolver::kPartition;

// Bins 0..512 padded to a whole number of 8-wide vectors.
constexpr std::size_t kStride = 520;

// sum += h x x over the padded bins.
DSP_TARGETS
void multiply_add(float* __restrict sum_re, float* __restrict sum_im, const float* __restrict h_re,
                  const float* __restrict h_im, const float* __restrict x_re, const float* __restrict x_im) noexcept {
    using simd::V8;
    // The padding is zero in the spectra and in the history, so running over it adds nothing and
    // no scalar tail loop is needed.
    for (std::size_t b = 0; b < kStride; b += 8) {
        const V8 hr = simd::load<V8>(h_re + b), hi = simd::load<V8>(h_im + b);
        const V8 xr = simd::load<V8>(x_re + b), xi = simd::load<V8>(x_im + b);
        // Real part of the complex product; the next line adds the imaginary part.
        simd::store(sum_re + b, simd::load<V8>(sum_re + b) + (hr * xr - hi * xi));
        simd::store(sum_im + b, simd::load<V8>(sum_im + b) + (hr * xi + hi * xr));
    }
}

// sum += w x h x x over the padded bins.
DSP_TARGETS
void multiply_add_weighted(float* __restrict sum_re, float* __restrict sum_im, const float* __restrict h_re,
                           const float* __restrict h_im, const float* __restrict x_re, const float* __restrict x_im,
                           float weight) noexcept {
    using simd::V8;
    // Adding a scalar to a zero vector copies the weight into all eight lanes.
    const V8 w = V8{} + weight;
    for (std::size_t b = 0; b < kStride; b += 8) {
        const V8 hr = simd::load<V8>(h_re + b), hi = simd::load<V8>(h_im + b);
        const V8 xr = simd::load<V8>(x_re + b), xi = simd::load<V8>(x_im + b);
        simd::store(sum_re + b, simd::load<V8>(sum_re + b) + w * (hr * xr - hi * xi));
        simd::store(sum_im + b, simd::load<V8>(sum_im + b) + w * (hr * xi + hi * xr));
    }
}

}  // namespace

// Linear interpolation at the new rate. Going from 44100 to 48000 Hz, 441 source frames become
// 480, and output frame 2 lies at 2 * 0.91875 = 1.8375, that is 83.75% of the way from source[1]
// to source[2].
std::vector<float> convolver::resample_channel(std::span<const float> source, double impulse_rate,
                                               double sample_rate) {
    const double ratio = impulse_rate / sample_rate;
    const double limit = std::floor(kMaxImpulseSeconds * sample_rate);
    double frames = std::floor(static_cast<double>(source.size()) * sample_rate / impulse_rate);
    // The negated test also catches NaN. An empty source ends up as a single zero frame.
    if (!(frames >= 1.0)) frames = 1.0;
    // The outer maximum matters at very low rates, where the limit itself can fall below one
    // frame.
    frames = std::max(1.0, std::min(frames, limit));
    std::vector<float> out(static_cast<std::size_t>(frames));
    const std::size_t len = source.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double f = static_cast<double>(i) * ratio;
        const double base = std::floor(f);
        const auto j = static_cast<std::size_t>(base);
        const float a = j < len ? source[j] : 0.0f;
        // Past the end the source reads as zero, so the last sample fades towards silence.
        const float b = j + 1 < len ? source[j + 1] : 0.0f;
        out[i] = a + (b - a) * static_cast<float>(f - base);
    }
    return out;
}

// Rounds up and keeps at least one partition: of 100 partitions, length 0.25 uses 25.
std::size_t convolver::used_partitions(std::size_t partitions, float length) noexcept {
    const double k = std::ceil(static_cast<double>(partitions) * static_cast<double>(length));
    return static_cast<std::size_t>(std::clamp(k, 1.0, static_cast<double>(std::max<std::size_t>(partitions, 1))));
}

// Fades out the last quarter of a shortened impulse, so that it does not stop abruptly. With 16 of
// 40 partitions used, the fade spans 4: partitions 0 to 11 weigh 1, and 12 to 15 weigh 0.8, 0.6,
// 0.4 and 0.2.
double convolver::partition_weight(std::size_t j, std::size_t used, std::size_t partitions) noexcept {
    // The full impulse is not cut short, so it needs no fade.
    if (used >= partitions) return 1.0;
    const std::size_t fade = std::max<std::size_t>(1, used / 4);
    const std::size_t start = used - std::min(fade, used);
    if (j < start) return 1.0;
    return 1.0 - static_cast<double>(j - start + 1) / static_cast<double>(fade + 1);
}

std::expected<Convolver, Error> Convolver::create(unsigned channels, float mix, float pre_delay_ms, float length) {
    if (channels != 1 && channels != 2) return std::unexpected(Error::unsupported_channels);
    return Convolver(channels, mix, pre_delay_ms, length);
}

// The initial impulse is a single unit sample at 48000 Hz, so prepare has something to transform
// before set_impulse is called.
Convolver::Convolver(unsigned channels, float mix, float pre_delay_ms, float length) noexcept
    : channels_(channels),
      impulse_{{{1.0f}}, 48000.0f},
      mix_(std::clamp(mix, 0.0f, 1.0f), 0.01),
      pre_delay_ms_(std::clamp(pre_delay_ms, 0.0f, 200.0f)),
      length_(std::clamp(length, 0.05f, 1.0f)),
      low_cut_(channels, FilterKind::high_pass, 0.0f),
      high_cut_(channels, FilterKind::low_pass, 0.0f) {}

// Validates its own copy before storing it, so a refused impulse leaves the previous one in place.
// The running spectra do not change until prepare.
bool Convolver::set_impulse(ImpulseResponse impulse) {
    if (impulse.channels.empty()) return false;
    // Further channels are dropped before the check for empty ones, so an empty third channel does
    // not cause a refusal.
    if (impulse.channels.size() > 2) impulse.channels.resize(2);
    for (const auto& channel : impulse.channels)
        if (channel.empty()) return false;
    // Catches zero, negative and NaN rates, by which resample_channel would otherwise divide.
    if (!(impulse.sample_rate >= 1.0f)) impulse.sample_rate = 1.0f;
    impulse_ = std::move(impulse);
    return true;
}

void Convolver::set_mix(float mix) noexcept { mix_.set_target(std::clamp(mix, 0.0f, 1.0f)); }
// The upper bound of 200 ms matches the 0.2 s of delay line that prepare allocates. The value is
// not smoothed; process picks it up at its next call.
void Convolver::set_pre_delay_ms(float ms) noexcept { pre_delay_ms_ = std::clamp(ms, 0.0f, 200.0f); }
// Takes effect at the next partition boundary, where the number of used partitions is computed.
void Convolver::set_length(float length) noexcept { length_ = std::clamp(length, 0.05f, 1.0f); }
void Convolver::set_low_cut_hz(float hz) noexcept { low_cut_.set_frequency(std::max(hz, 0.0f)); }
void Convolver::set_high_cut_hz(float hz) noexcept { high_cut_.set_frequency(std::max(hz, 0.0f)); }

std::expected<void, Error> Convolver::prepare(float sample_rate) {
    if (!(sample_rate > 0.0f)) return std::unexpected(Error::non_positive_rate);
    sample_rate_ = sample_rate;
    fft_ = *Fft::create(kFftSize);

    std::vector<std::vector<float>> resampled;
    resampled.reserve(impulse_.channels.size());
    impulse_frames_ = 0;
    for (const auto& channel : impulse_.channels) {
        resampled.push_back(convolver::resample_channel(channel, impulse_.sample_rate, sample_rate_));
        // The longest channel sets the partition count for all of them.
        impulse_frames_ = std::max(impulse_frames_, resampled.back().size());
    }
    impulse_channels_ = resampled.size();
    // Rounds up, so one frame beyond a whole partition takes another.
    partitions_ = std::max<std::size_t>(1, (impulse_frames_ + kPartition - 1) / kPartition);

    const std::size_t P = partitions_;
    spectra_re_.assign(impulse_channels_ * P * kStride, 0.0f);
    spectra_im_.assign(impulse_channels_ * P * kStride, 0.0f);
    std::vector<float> re(kFftSize), im(kFftSize);
    for (std::size_t c = 0; c < impulse_channels_; ++c) {
        const std::vector<float>& samples = resampled[c];
        for (std::size_t j = 0; j < P; ++j) {
            // Each partition fills the first half of the transform and leaves the second at zero,
            // which overlap-save needs for half of the circular result to equal the linear
            // convolution.
            std::fill(re.begin(), re.end(), 0.0f);
            std::fill(im.begin(), im.end(), 0.0f);
            // Clamping both ends makes the range empty past the end of a shorter channel, whose
            // remaining partitions are then silent.
            const std::size_t begin = std::min(samples.size(), j * kPartition);
            const std::size_t end = std::min(samples.size(), begin + kPartition);
            std::copy(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                      samples.begin() + static_cast<std::ptrdiff_t>(end), re.begin());
            (void)fft_->forward(re, im);
            // Spectra lie channel by channel, then partition by partition, kStride floats apiece.
            float* dst_re = spectra_re_.data() + (c * P + j) * kStride;
            float* dst_im = spectra_im_.data() + (c * P + j) * kStride;
            // A real signal's upper bins mirror the lower ones, so these suffice; the padding
            // keeps its zeros from assign.
            std::copy_n(re.begin(), kBins, dst_re);
            std::copy_n(im.begin(), kBins, dst_im);
        }
    }

    // A ring of the last P input spectra for each channel.
    history_re_.assign(channels_ * P * kStride, 0.0f);
    history_im_.assign(channels_ * P * kStride, 0.0f);
    window_.assign(channels_ * kFftSize, 0.0f);
    output_block_.assign(channels_ * kPartition, 0.0f);
    dry_line_.assign(channels_ * kPartition, 0.0f);
    // The extra frame lets the longest delay fit: 200 ms at 48000 Hz is 9600 frames, and in a ring
    // of 9600 its read slot would coincide with the write slot.
    pre_delay_frames_ = static_cast<std::size_t>(std::floor(0.2 * sample_rate_)) + 1;
    pre_delay_.assign(pre_delay_frames_ * channels_, 0.0f);
    scratch_re_.assign(kFftSize, 0.0f);
    scratch_im_.assign(kFftSize, 0.0f);
    sum_re_.assign(kStride, 0.0f);
    sum_im_.assign(kStride, 0.0f);
    filter_block_.assign(kPartition * channels_, 0.0f);

    low_cut_.prepare(sample_rate_);
    high_cut_.prepare(sample_rate_);
    mix_.prepare(sample_rate_);
    // The positions must restart, as an old history position could lie beyond a ring that has
    // become shorter.
    reset();
    return {};
}

// Clears the signal state but keeps the impulse spectra, the buffer sizes and the mix smoother.
void Convolver::reset() noexcept {
    std::fill(history_re_.begin(), history_re_.end(), 0.0f);
    std::fill(history_im_.begin(), history_im_.end(), 0.0f);
    std::fill(window_.begin(), window_.end(), 0.0f);
    std::fill(output_block_.begin(), output_block_.end(), 0.0f);
    std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
    std::fill(pre_delay_.begin(), pre_delay_.end(), 0.0f);
    low_cut_.reset();
    high_cut_.reset();
    history_position_ = 0;
    block_position_ = 0;
    pre_delay_write_ = 0;
}

void Convolver::partition_boundary() noexcept {
    const std::size_t P = partitions_;
    const std::size_t h = history_position_;
    const std::size_t used = convolver::used_partitions(P, length_);
    float* re = scratch_re_.data();
    float* im = scratch_im_.data();
    for (std::size_t c = 0; c < channels_; ++c) {
        // The window holds the previous partition followed by the one just filled; after the
        // transform the newer half moves to the front.
        float* window = window_.data() + c * kFftSize;
        float* hist_re = history_re_.data() + c * P * kStride;
        float* hist_im = history_im_.data() + c * P * kStride;
        // The window's spectrum into the history.
        std::copy_n(window, kFftSize, re);
        // The transform works in place, so the imaginary part left by the previous inverse has to
        // be cleared.
        std::fill_n(im, kFftSize, 0.0f);
        (void)fft_->forward(scratch_re_, scratch_im_);
        std::copy_n(re, kBins, hist_re + h * kStride);
        std::copy_n(im, kBins, hist_im + h * kStride);
        // Accumulate the used partitions against the history.
        const std::size_t ic = std::min<std::size_t>(c, impulse_channels_ - 1);
        // A mono impulse serves both channels; with a stereo impulse on a mono convolver, its
        // first channel is used.
        const float* spec_re = spectra_re_.data() + ic * P * kStride;
        const float* spec_im = spectra_im_.data() + ic * P * kStride;
        std::fill(sum_re_.begin(), sum_re_.end(), 0.0f);
        std::fill(sum_im_.begin(), sum_im_.end(), 0.0f);
        for (std::size_t j = 0; j < used; ++j) {
            // Impulse partition j meets the input from j partitions ago. With P = 4, h = 1 and j =
            // 3 the slot is (1 + 4 - 3) % 4 = 2; adding P first keeps the unsigned difference from
            // wrapping.
            const std::size_t m = (h + P - j) % P;
            const double w = convolver::partition_weight(j, used, P);
            // The comparison is exact because partition_weight returns the literal 1.0 outside the
            // fade.
            if (w == 1.0)
                multiply_add(sum_re_.data(), sum_im_.data(), spec_re + j * kStride, spec_im + j * kStride,
                             hist_re + m * kStride, hist_im + m * kStride);
            else
                multiply_add_weighted(sum_re_.data(), sum_im_.data(), spec_re + j * kStride, spec_im + j * kStride,
                                      hist_re + m * kStride, hist_im + m * kStride, static_cast<float>(w));
        }
        // Hermitian extension, inverse, keep the second half (overlap-save).
        std::copy_n(sum_re_.data(), kBins, re);
        std::copy_n(sum_im_.data(), kBins, im);
        // The conjugate mirror makes the inverse real. With bins 0 to 512 stored, bin 513 is taken
        // from bin 511 and bin 1023 from bin 1.
        for (std::size_t b = kBins; b < kFftSize; ++b) {
            re[b] = sum_re_[kFftSize - b];
            im[b] = -sum_im_[kFftSize - b];
        }
        (void)fft_->inverse(scratch_re_, scratch_im_);
        // The first half is spoiled by circular wrap-around and is discarded.
        std::copy_n(re + kPartition, kPartition, output_block_.data() + c * kPartition);
        // Slide the window.
        std::copy_n(window + kPartition, kPartition, window);
    }
    // Low and high cut over the new block, interleaved.
    const std::size_t ch = channels_;
    // The filters take interleaved frames, while the output block is stored channel after channel,
    // hence the copy there and back.
    for (std::size_t i = 0; i < kPartition; ++i)
        for (std::size_t c = 0; c < ch; ++c) filter_block_[i * ch + c] = output_block_[c * kPartition + i];
    // Filtering here affects the wet signal alone; the dry line never passes through it.
    low_cut_.process(filter_block_);
    high_cut_.process(filter_block_);
    for (std::size_t i = 0; i < kPartition; ++i)
        for (std::size_t c = 0; c < ch; ++c) output_block_[c * kPartition + i] = filter_block_[i * ch + c];
    history_position_ = h + 1 == P ? 0 : h + 1;
    block_position_ = 0;
}

std::expected<void, Error> Convolver::process(std::span<float> samples) noexcept {
    if (!fft_) return std::unexpected(Error::convolver_not_prepared);
    const std::size_t ch = channels_;
    const std::size_t frames = samples.size() / ch;
    const std::size_t B = pre_delay_frames_;
    // Capped at B - 1, the oldest frame still in the ring.
    const std::size_t delay =
        std::min(static_cast<std::size_t>(std::floor(pre_delay_ms_ * 0.001 * sample_rate_)), B - 1);
    float* p = samples.data();
    for (std::size_t f = 0; f < frames; ++f, p += ch) {
        mix_.step();
        const float mix = mix_.value();
        const std::size_t pos = block_position_;
        // Steps back with wrap-around: in a ring of 10, write position 2 and delay 5 read slot 2 +
        // 10 - 5 = 7.
        const std::size_t read = pre_delay_write_ >= delay ? pre_delay_write_ - delay : pre_delay_write_ + B - delay;
        for (std::size_t c = 0; c < ch; ++c) {
            const float x = p[c];
            // Input goes into the second half of the window; the first still holds the previous
            // partition.
            window_[c * kFftSize + kPartition + pos] = x;
            // Stored before the read below, so that a delay of zero returns this very sample.
            pre_delay_[pre_delay_write_ * ch + c] = output_block_[c * kPartition + pos];
            const float delayed = pre_delay_[read * ch + c];
            float& dry_slot = dry_line_[c * kPartition + pos];
            // Taken before the slot is overwritten, this is the input from one partition ago, in
            // time with the wet block now playing.
            const float dry = dry_slot;
            dry_slot = x;
            p[c] = flush(delayed * mix + dry * (1.0f - mix));
        }
        pre_delay_write_ = pre_delay_write_ + 1 == B ? 0 : pre_delay_write_ + 1;
        // Renders the next block as soon as the window is full and returns block_position_ to 0,
        // without which the next frame would index past the partition.
        if (++block_position_ == kPartition) partition_boundary();
    }
    return {};
}

}  // namespace dsp

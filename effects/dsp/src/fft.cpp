#include "dsp/src/fft.hpp"

#include "dsp/src/simd.hpp"

#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

namespace dsp {

namespace {

using simd::I4;
using simd::load;
using simd::store;
using simd::V4;
using simd::V8;

// In place 4x4 transpose: vector k ends up holding element k of each input.
DSP_INLINE void transpose(V4& a, V4& b, V4& c, V4& d) noexcept {
    const V4 t0 = __builtin_shuffle(a, b, I4{0, 4, 1, 5});
    const V4 t1 = __builtin_shuffle(a, b, I4{2, 6, 3, 7});
    const V4 t2 = __builtin_shuffle(c, d, I4{0, 4, 1, 5});
    const V4 t3 = __builtin_shuffle(c, d, I4{2, 6, 3, 7});
    a = __builtin_shuffle(t0, t2, I4{0, 1, 4, 5});
    b = __builtin_shuffle(t0, t2, I4{2, 3, 6, 7});
    c = __builtin_shuffle(t1, t3, I4{0, 1, 4, 5});
    d = __builtin_shuffle(t1, t3, I4{2, 3, 6, 7});
}

// The first two stages (half sizes 1 and 2) on groups of four elements; the
// twiddles are 1 and -i (forward) or +i (inverse). Elements are given per
// position in the group: x0 holds element 0 of each group, and so on.
template <class T>
DSP_INLINE void radix4_first(T& r0, T& i0, T& r1, T& i1, T& r2, T& i2, T& r3, T& i3, bool inverse) noexcept {
    const T ar = r0 + r1, ai = i0 + i1;
    const T br = r0 - r1, bi = i0 - i1;
    const T cr = r2 + r3, ci = i2 + i3;
    const T dr = r2 - r3, di = i2 - i3;
    const T tr = inverse ? -di : di;
    const T ti = inverse ? dr : -dr;
    r0 = ar + cr;
    i0 = ai + ci;
    r2 = ar - cr;
    i2 = ai - ci;
    r1 = br + tr;
    i1 = bi + ti;
    r3 = br - tr;
    i3 = bi - ti;
}

// The bit reversal and the first two stages in one pass (n >= 16), in
// place. Seen as four quarters of q = n/4, the reversed array's groups of
// four at offset 4 rev(c) of every quarter (rev over log2(n) - 4 bits) come
// from the columns at offset 4c of every quarter, one group per lane; c and
// rev(c) are therefore done together.
DSP_INLINE void column(const float* __restrict re, const float* __restrict im, std::size_t q, std::size_t from,
                       V4 (&r)[4], V4 (&i)[4], bool inverse) noexcept {
    // Position k of a group comes from quarter rev2(k).
    r[0] = load<V4>(re + from), r[1] = load<V4>(re + 2 * q + from);
    r[2] = load<V4>(re + q + from), r[3] = load<V4>(re + 3 * q + from);
    i[0] = load<V4>(im + from), i[1] = load<V4>(im + 2 * q + from);
    i[2] = load<V4>(im + q + from), i[3] = load<V4>(im + 3 * q + from);
    radix4_first(r[0], i[0], r[1], i[1], r[2], i[2], r[3], i[3], inverse);
    transpose(r[0], r[1], r[2], r[3]);
    transpose(i[0], i[1], i[2], i[3]);
}

DSP_INLINE void store_column(float* __restrict re, float* __restrict im, std::size_t q, std::size_t to,
                             const V4 (&r)[4], const V4 (&i)[4]) noexcept {
    // Lane j's group lands in quarter rev2(j).
    store(re + to, r[0]), store(re + 2 * q + to, r[1]), store(re + q + to, r[2]), store(re + 3 * q + to, r[3]);
    store(im + to, i[0]), store(im + 2 * q + to, i[1]), store(im + q + to, i[2]), store(im + 3 * q + to, i[3]);
}

DSP_INLINE void reverse_and_first_two_stages(float* __restrict re, float* __restrict im, std::size_t n,
                                             const std::uint32_t* columns, std::size_t count, bool inverse) noexcept {
    const std::size_t q = n / 4;
    for (std::size_t k = 0; k < count; k += 2) {
        const std::size_t a = 4 * std::size_t{columns[k]}, b = 4 * std::size_t{columns[k + 1]};
        V4 ra[4], ia[4];
        column(re, im, q, a, ra, ia, inverse);
        if (a == b) {
            store_column(re, im, q, a, ra, ia);
            continue;
        }
        V4 rb[4], ib[4];
        column(re, im, q, b, rb, ib, inverse);
        store_column(re, im, q, b, ra, ia);
        store_column(re, im, q, a, rb, ib);
    }
}

// The first two stages alone, after a separate bit reversal (n of 4 or 8).
void first_two_stages(float* re, float* im, std::size_t n, bool inverse) noexcept {
    for (std::size_t g = 0; g < n; g += 4) {
        float r0 = re[g], r1 = re[g + 1], r2 = re[g + 2], r3 = re[g + 3];
        float i0 = im[g], i1 = im[g + 1], i2 = im[g + 2], i3 = im[g + 3];
        radix4_first(r0, i0, r1, i1, r2, i2, r3, i3, inverse);
        re[g] = r0, re[g + 1] = r1, re[g + 2] = r2, re[g + 3] = r3;
        im[g] = i0, im[g + 1] = i1, im[g + 2] = i2, im[g + 3] = i3;
    }
}

// The outputs of the last pass of an inverse carry its 1/n scaling.
template <bool Scaled, class V>
DSP_INLINE V scaled(V v, V factor) noexcept {
    if constexpr (Scaled)
        return v * factor;
    else
        return v;
}

// One radix-2 stage of half size h, h a multiple of the vector width.
template <class V, bool Scaled = false>
DSP_INLINE void stage(float* __restrict re, float* __restrict im, std::size_t n, std::size_t h,
                      const float* __restrict wc, const float* __restrict ws, float scale = 1.0f) noexcept {
    constexpr std::size_t w = sizeof(V) / sizeof(float);
    const V f = V{} + scale;
    for (std::size_t g = 0; g < n; g += 2 * h) {
        for (std::size_t i = 0; i < h; i += w) {
            const V c = load<V>(wc + h + i), s = load<V>(ws + h + i);
            float* ar = re + g + i;
            float* ai = im + g + i;
            float* br = ar + h;
            float* bi = ai + h;
            const V xr = load<V>(br), xi = load<V>(bi);
            const V tr = c * xr - s * xi;
            const V ti = c * xi + s * xr;
            const V yr = load<V>(ar), yi = load<V>(ai);
            store(br, scaled<Scaled>(yr - tr, f));
            store(bi, scaled<Scaled>(yi - ti, f));
            store(ar, scaled<Scaled>(yr + tr, f));
            store(ai, scaled<Scaled>(yi + ti, f));
        }
    }
}

// Two radix-2 stages of half sizes h and 2h in one pass, h a multiple of the
// vector width.
template <class V, bool Scaled = false>
DSP_INLINE void two_stages(float* __restrict re, float* __restrict im, std::size_t n, std::size_t h,
                           const float* __restrict wc, const float* __restrict ws, float scale = 1.0f) noexcept {
    constexpr std::size_t w = sizeof(V) / sizeof(float);
    const V f = V{} + scale;
    for (std::size_t g = 0; g < n; g += 4 * h) {
        for (std::size_t i = 0; i < h; i += w) {
            float* r0 = re + g + i;
            float* i0 = im + g + i;
            float* r1 = r0 + h;
            float* i1 = i0 + h;
            float* r2 = r1 + h;
            float* i2 = i1 + h;
            float* r3 = r2 + h;
            float* i3 = i2 + h;
            // Stage h: (0, 1) and (2, 3) with twiddle h + i.
            const V c1 = load<V>(wc + h + i), s1 = load<V>(ws + h + i);
            const V ar = load<V>(r0), ai = load<V>(i0);
            const V br = load<V>(r1), bi = load<V>(i1);
            const V cr = load<V>(r2), ci = load<V>(i2);
            const V dr = load<V>(r3), di = load<V>(i3);
            const V tbr = c1 * br - s1 * bi, tbi = c1 * bi + s1 * br;
            const V tdr = c1 * dr - s1 * di, tdi = c1 * di + s1 * dr;
            const V ar1 = ar + tbr, ai1 = ai + tbi;
            const V br1 = ar - tbr, bi1 = ai - tbi;
            const V cr1 = cr + tdr, ci1 = ci + tdi;
            const V dr1 = cr - tdr, di1 = ci - tdi;
            // Stage 2h: (0, 2) with twiddle 2h + i, (1, 3) with 2h + h + i.
            const V c2 = load<V>(wc + 2 * h + i), s2 = load<V>(ws + 2 * h + i);
            const V c3 = load<V>(wc + 3 * h + i), s3 = load<V>(ws + 3 * h + i);
            const V tcr = c2 * cr1 - s2 * ci1, tci = c2 * ci1 + s2 * cr1;
            const V ter = c3 * dr1 - s3 * di1, tei = c3 * di1 + s3 * dr1;
            store(r0, scaled<Scaled>(ar1 + tcr, f));
            store(i0, scaled<Scaled>(ai1 + tci, f));
            store(r2, scaled<Scaled>(ar1 - tcr, f));
            store(i2, scaled<Scaled>(ai1 - tci, f));
            store(r1, scaled<Scaled>(br1 + ter, f));
            store(i1, scaled<Scaled>(bi1 + tei, f));
            store(r3, scaled<Scaled>(br1 - ter, f));
            store(i3, scaled<Scaled>(bi1 - tei, f));
        }
    }
}

// Every stage for n >= 16: the reversal with the first two, pairs of stages,
// then a single one when the count is odd. Half size 4 uses 4-wide vectors,
// the rest 8. With Scaled, the last pass multiplies its outputs by scale.
template <bool Scaled>
DSP_INLINE void all_stages(float* __restrict re, float* __restrict im, std::size_t n, const float* __restrict wc,
                           const float* __restrict ws, const std::uint32_t* columns, std::size_t count,
                           bool inverse, float scale) noexcept {
    reverse_and_first_two_stages(re, im, n, columns, count, inverse);
    if (n == 16) return two_stages<V4, Scaled>(re, im, n, 4, wc, ws, scale);
    two_stages<V4>(re, im, n, 4, wc, ws);
    std::size_t h = 16;
    for (; 4 * h < n; h *= 4) two_stages<V8>(re, im, n, h, wc, ws);
    if (4 * h == n)
        two_stages<V8, Scaled>(re, im, n, h, wc, ws, scale);
    else
        stage<V8, Scaled>(re, im, n, h, wc, ws, scale);
}

DSP_TARGETS
void butterflies(float* __restrict re, float* __restrict im, std::size_t n, const float* __restrict wc,
                 const float* __restrict ws, const std::uint32_t* columns, std::size_t count, bool inverse,
                 float scale) noexcept {
    if (scale != 1.0f)
        all_stages<true>(re, im, n, wc, ws, columns, count, inverse, scale);
    else
        all_stages<false>(re, im, n, wc, ws, columns, count, inverse, scale);
}

// x[i] *= factor for i < n.
DSP_TARGETS
void scale(float* __restrict x, std::size_t n, float factor) noexcept {
    std::size_t i = 0;
    const V8 f8 = V8{} + factor;
    for (; i + 8 <= n; i += 8) store(x + i, load<V8>(x + i) * f8);
    for (; i < n; ++i) x[i] *= factor;
}

void scalar_stage(float* re, float* im, std::size_t n, std::size_t h, const float* wc, const float* ws) noexcept {
    for (std::size_t g = 0; g < n; g += 2 * h) {
        for (std::size_t i = 0; i < h; ++i) {
            const float c = wc[h + i], s = ws[h + i];
            const std::size_t a = g + i, b = a + h;
            const float tr = c * re[b] - s * im[b];
            const float ti = c * im[b] + s * re[b];
            re[b] = re[a] - tr;
            im[b] = im[a] - ti;
            re[a] += tr;
            im[a] += ti;
        }
    }
}

}  // namespace

std::expected<Fft, Error> Fft::create(std::size_t size) {
    if (size < 2 || !std::has_single_bit(size) || size > (std::size_t{1} << 31)) return std::unexpected(Error::fft_size);
    Fft plan;
    plan.size_ = size;
    plan.log2_size_ = static_cast<unsigned>(std::countr_zero(size));
    const std::size_t half = size / 2;
    plan.cos_table_.resize(half);
    plan.sin_table_.resize(half);
    for (std::size_t k = 0; k < half; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
        plan.cos_table_[k] = static_cast<float>(std::cos(angle));
        plan.sin_table_[k] = static_cast<float>(std::sin(angle));
    }
    plan.bit_reverse_.resize(size);
    for (std::size_t j = 0; j < size; ++j) {
        std::uint32_t r = 0;
        for (unsigned b = 0; b < plan.log2_size_; ++b)
            if (j & (std::size_t{1} << b)) r |= std::uint32_t{1} << (plan.log2_size_ - 1 - b);
        plan.bit_reverse_[j] = r;
        if (j < r && size < 16) {
            plan.swaps_.push_back(static_cast<std::uint32_t>(j));
            plan.swaps_.push_back(r);
        }
    }
    for (std::size_t c = 0; 16 <= size && c < size / 16; ++c) {
        const std::uint32_t r = plan.bit_reverse_[c] >> 4;
        if (c <= r) {
            plan.columns_.push_back(static_cast<std::uint32_t>(c));
            plan.columns_.push_back(r);
        }
    }
    plan.stage_cos_.assign(size, 0.0f);
    plan.stage_sin_forward_.assign(size, 0.0f);
    plan.stage_sin_inverse_.assign(size, 0.0f);
    for (std::size_t h = 1; h < size; h *= 2) {
        const std::size_t stride = size / (2 * h);
        for (std::size_t i = 0; i < h; ++i) {
            plan.stage_cos_[h + i] = plan.cos_table_[i * stride];
            plan.stage_sin_forward_[h + i] = plan.sin_table_[i * stride];
            plan.stage_sin_inverse_[h + i] = -plan.sin_table_[i * stride];
        }
    }
    return plan;
}

void Fft::run(float* re, float* im, fft::Direction direction, float factor) const noexcept {
    const std::size_t n = size_;
    const bool inverse = direction == fft::Direction::inverse;
    const float* wc = stage_cos_.data();
    const float* ws = inverse ? stage_sin_inverse_.data() : stage_sin_forward_.data();
    if (16 <= n) {
        butterflies(re, im, n, wc, ws, columns_.data(), columns_.size(), inverse, factor);
        return;
    }
    const std::uint32_t* swaps = swaps_.data();
    for (std::size_t s = 0, count = swaps_.size(); s < count; s += 2) {
        std::swap(re[swaps[s]], re[swaps[s + 1]]);
        std::swap(im[swaps[s]], im[swaps[s + 1]]);
    }
    if (n < 4) {
        scalar_stage(re, im, n, 1, wc, ws);
    } else {
        first_two_stages(re, im, n, inverse);
        if (n == 8) scalar_stage(re, im, n, 4, wc, ws);
    }
    if (factor != 1.0f) {
        scale(re, n, factor);
        scale(im, n, factor);
    }
}

std::expected<void, Error> Fft::transform(std::span<float> re, std::span<float> im,
                                          fft::Direction direction) const noexcept {
    if (re.size() < size_ || im.size() < size_) return std::unexpected(Error::fft_arrays_too_short);
    run(re.data(), im.data(), direction, 1.0f);
    return {};
}

std::expected<void, Error> Fft::forward(std::span<float> re, std::span<float> im) const noexcept {
    return transform(re, im, fft::Direction::forward);
}

std::expected<void, Error> Fft::inverse(std::span<float> re, std::span<float> im) const noexcept {
    if (re.size() < size_ || im.size() < size_) return std::unexpected(Error::fft_arrays_too_short);
    run(re.data(), im.data(), fft::Direction::inverse, 1.0f / static_cast<float>(size_));
    return {};
}

}  // namespace dsp

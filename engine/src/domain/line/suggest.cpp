/*
 * Reduces the voiced pitches of a track to one or two frequency bands. The pitches become MIDI
 * numbers, are sorted once, and from then on are handled as spans of that one vector. A two-means
 * split cuts the sorted run at index j, and both parts become bands only if they are large and far
 * enough apart; otherwise the whole run gives one band.
 */
#include "domain/line/suggest.hpp"

#include <algorithm>
#include <cmath>

#include "domain/line/numeric.hpp"

namespace line::suggest {

namespace {

float hz_of_midi(float p) { return 440.0f * std::exp2((p - 69.0f) / 12.0f); }

// Divides by the size, so the run must not be empty; suggest_bands checks j before it calls this.
float mean_of(std::span<const float> v) {
    double sum = 0.0;
    for (float x : v) sum += x;
    return static_cast<float>(sum / static_cast<double>(v.size()));
}

}  // namespace

std::vector<float> voiced_midi(const PitchTrack& track) {
    std::vector<float> out;
    for (float f : track.f0_hz)
        if (f > 0.0f) out.push_back(num::midi_of_hz(f));
    return out;
}

float percentile(std::span<const float> sorted, float q) {
    if (sorted.empty()) return 0.0f;
    const std::size_t m = sorted.size();
    const float pos = q * static_cast<float>(m - 1);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::max(std::floor(pos), 0.0f)), m - 1);
    const std::size_t j = std::min(i + 1, m - 1);
    return sorted[i] + (pos - static_cast<float>(i)) * (sorted[j] - sorted[i]);
}

LineSuggestion band_of(std::span<const float> sorted, std::size_t total) {
    const float lowest = std::floor(percentile(sorted, 0.03f)) - 1.0f;
    const float highest = std::max(std::ceil(percentile(sorted, 0.97f)) + 1.0f, lowest);
    const float median = percentile(sorted, 0.5f);
    return {hz_of_midi(lowest), hz_of_midi(highest), hz_of_midi(median),
            static_cast<float>(sorted.size()) / static_cast<float>(std::max<std::size_t>(total, 1))};
}

std::vector<LineSuggestion> suggest_bands(const PitchTrack& track) {
    std::vector<float> p = voiced_midi(track);
    if (p.empty()) return {};
    std::stable_sort(p.begin(), p.end(), [](float a, float b) { return num::total_less(a, b); });
    const std::size_t n = p.size();
    const std::span<const float> all(p);

    float low = percentile(all, 0.25f), high = percentile(all, 0.75f);
    std::size_t j = 0;
    for (int round = 0; round < 64; ++round) {
        const float t = (low + high) * 0.5f;
        // A pitch equal to the midpoint goes to the lower group. If the pitches are all equal, j
        // is n and high keeps its old value.
        j = static_cast<std::size_t>(std::upper_bound(p.begin(), p.end(), t) - p.begin());
        const float new_low = j > 0 ? mean_of(all.first(j)) : low;
        const float new_high = j < n ? mean_of(all.subspan(j)) : high;
        const bool same = new_low == low && new_high == high;
        low = new_low;
        high = new_high;
        if (same) break;
    }
    const float nf = static_cast<float>(n);
    const bool both_large = static_cast<float>(j) / nf >= 0.15f && static_cast<float>(n - j) / nf >= 0.15f;
    if (both_large) {
        const std::span<const float> lower = all.first(j), upper = all.subspan(j);
        // Medians less than 4 semitones apart count as one register.
        if (percentile(upper, 0.5f) - percentile(lower, 0.5f) >= 4.0f) return {band_of(upper, n), band_of(lower, n)};
    }
    return {band_of(all, n)};
}

}  // namespace line::suggest

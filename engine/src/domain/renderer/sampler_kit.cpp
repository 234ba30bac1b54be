/*
 * Plays a kit's zones as voices mixed into a stereo block. render_block gathers the note starts
 * that fall inside the block, sorts them by frame and calls note_on at each one's frame while it
 * mixes. Voices live in the kit and carry on across blocks until their zone runs out or stop_all
 * cuts them.
 */
#include "domain/renderer/sampler_kit.hpp"

#include <algorithm>

namespace sampler {

SamplerKit unavailable_kit(std::string name, std::string error) {
    SamplerKit k;
    k.name = std::move(name);
    k.load_error = std::move(error);
    k.unavailable = true;
    return k;
}

void note_on(SamplerKit& kit, std::uint8_t pitch, std::uint8_t velocity) noexcept {
    if (kit.unavailable) return;
    // The zone count stands for "not found"; a pitch without a zone triggers nothing.
    std::size_t zone = kit.zones.size();
    for (std::size_t z = 0; z < kit.zones.size(); ++z)
        if (kit.zones[z].note == pitch) {
            zone = z;
            break;
        }
    if (zone == kit.zones.size()) return;
    SamplerVoice* v = nullptr;
    for (auto& candidate : kit.voices)
        if (!candidate.active) {
            v = &candidate;
            break;
        }
    if (!v) {
        // With all 16 voices busy, one is taken over in rotation; the counter moves only on such a
        // takeover.
        v = &kit.voices[kit.counter];
        kit.counter = static_cast<std::uint8_t>((kit.counter + 1) % 16);
    }
    v->zone = zone;
    v->position = 0;
    v->gain = static_cast<float>(std::min<int>(velocity, 127)) / 127.0f;
    // A zone without frames leaves the voice free.
    v->active = !kit.zones[zone].frames.empty();
}

void render_block(SamplerKit& kit, std::span<float> block, std::int64_t start,
                  std::span<const synth::InstrumentClip> clips) noexcept {
    if (kit.unavailable) return;
    const std::int64_t frames = static_cast<std::int64_t>(block.size() / 2);
    struct Start {
        std::int64_t offset;
        std::uint8_t pitch, velocity;
    };
    std::array<Start, kMaxStarts> starts;
    std::size_t n = 0;
    for (const auto& clip : clips)
        for (const auto& note : clip.notes) {
            const std::int64_t off = note.start_frame - start;
            // A note on the block's end belongs to the next block: from start 1000 with 512
            // frames, frame 1512 gives offset 512 and is left out. Once the array is full, further
            // starts are dropped in collection order, whatever their time.
            if (off >= 0 && off < frames && n < kMaxStarts) starts[n++] = {off, note.pitch, note.velocity};
        }
    // Insertion sort keeps the collection order among equal offsets.
    for (std::size_t i = 1; i < n; ++i) {
        const Start s = starts[i];
        std::size_t j = i;
        for (; j > 0 && starts[j - 1].offset > s.offset; --j) starts[j] = starts[j - 1];
        starts[j] = s;
    }
    std::size_t next = 0;
    for (std::int64_t j = 0; j < frames; ++j) {
        // Starts fire before the voices are mixed, so a note sounds from its exact frame. This
        // forward walk depends on the sort above.
        while (next < n && starts[next].offset == j) {
            note_on(kit, starts[next].pitch, starts[next].velocity);
            ++next;
        }
        for (auto& v : kit.voices) {
            if (!v.active) continue;
            const auto& z = kit.zones[v.zone].frames;
            // Needs a complete left and right pair, so a stray last sample is never read past.
            if (2 * v.position + 1 < z.size()) {
                block[2 * j] += z[2 * v.position] * v.gain;
                block[2 * j + 1] += z[2 * v.position + 1] * v.gain;
                ++v.position;
            } else {
                v.active = false;
            }
        }
    }
}

void stop_all(SamplerKit& kit) noexcept {
    for (auto& v : kit.voices) v.active = false;
}

}  // namespace sampler

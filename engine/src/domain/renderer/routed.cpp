// Routed buses and sends: tracks in the plan's order, each through its fader
// once, then to the master or its bus and up to four sends, every path with
// its own ramp and a delay that aligns paths of different latency.

#include <cmath>
#include <cstring>

#include "domain/renderer/renderer.hpp"

namespace renderer::routed {

// The size check lets the other functions index the plan's per-track tables with track numbers; a
// plan of another size, or one without a bus, does not count as bus mode.
bool bus_mode(const Renderer& r) {
    return r.plan && r.track_count > 0 && r.plan->track_count() == r.track_count && r.plan->has_bus();
}

std::int64_t chain_latency(const Renderer& r, std::size_t track) {
    const auto* c = track < kMaxTracks ? r.chains[track].get() : nullptr;
    return c ? inserts::chain_latency(*c) : 0;
}

// Clearing the whole table first makes empty slots and tracks beyond the plan read as zero. A
// pre-fader send bypasses the envelope in mix_routed, so the audible factor has to be multiplied
// in here.
void send_gains(const Renderer& r, const std::array<float, kMaxTracks>& audible, SendTable& out) {
    for (auto& row : out) row.fill(0.0f);
    if (!r.plan) return;
    const std::size_t n = std::min(r.track_count, r.plan->sends.size());
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t k = 0; k < routing::kSendSlots; ++k) {
            const auto& slot = r.plan->sends[t][k];
            if (!slot) continue;
            const float g = r.send_linear[t][k];
            out[t][k] = slot->pre_fader ? g * audible[t] : g;
        }
}

// Finds, per track, the largest chain latency on any route from it to the master, its own chain
// excluded. Walking the order backwards means each destination's value is final before its feeders
// read it. A track feeding a bus with a 256-frame chain that goes straight to the master gets 256,
// the bus 0.
void latency_to_master(const Renderer& r, std::array<std::int64_t, kMaxTracks>& out) {
    out.fill(0);
    if (!bus_mode(r)) return;
    const auto& plan = *r.plan;
    for (auto it = plan.order.rbegin(); it != plan.order.rend(); ++it) {
        const std::size_t t = *it;
        if (t >= kMaxTracks) continue;
        std::int64_t best = 0;
        auto visit = [&](std::size_t d) { best = std::max(best, out[d] + chain_latency(r, d)); };
        if (plan.outputs[t]) visit(*plan.outputs[t]);
        for (const auto& s : plan.sends[t])
            if (s) visit(s->target);
        out[t] = std::max<std::int64_t>(0, best);
    }
}

namespace {

// Adds src x ramp into dst, through the path's delay line when d > 0.
void add_path(Renderer& r, std::size_t source, std::size_t path, float* dst, const float* src, std::size_t n,
              std::int64_t delay, float g0, float g1, std::size_t offset, std::size_t block_frames) {
    // The ramp spans the whole block, not this segment: from 0 to 1 over 512 frames, a segment at
    // offset 256 starts at 0.5.
    const float step = (g1 - g0) / static_cast<float>(block_frames);
    if (delay <= 0) {
        if (g0 == g1) {
            if (g0 == 0.0f) return;
            for (std::size_t k = 0; k < 2 * n; ++k) dst[k] += src[k] * g0;
            return;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const float g = g0 + step * static_cast<float>(offset + k);
            dst[2 * k] += src[2 * k] * g;
            dst[2 * k + 1] += src[2 * k + 1] * g;
        }
        return;
    }
    // Each source owns kPaths consecutive lines, path 0 for its output and k + 1 for send k, so no
    // two paths share history.
    const std::size_t line_index = source * kPaths + path;
    float* line = r.delay_lines.data() + line_index * 2 * kDelayFrames;
    std::size_t w = r.delay_write[line_index];
    const auto d = static_cast<std::size_t>(delay);
    for (std::size_t k = 0; k < n; ++k) {
        const float g = g0 + step * static_cast<float>(offset + k);
        // The gain is applied on the way in, so delayed audio keeps the gain of its own moment.
        // Zero gain gets no shortcut here, because earlier samples still have to come out of the
        // line.
        line[2 * w] = src[2 * k] * g;
        line[2 * w + 1] = src[2 * k + 1] * g;
        // Adding kDelayFrames before subtracting keeps the unsigned index from wrapping below
        // zero: w = 1 and d = 3 read slot kDelayFrames - 2.
        const std::size_t rd = (w + kDelayFrames - d) % kDelayFrames;
        dst[2 * k] += line[2 * rd];
        dst[2 * k + 1] += line[2 * rd + 1];
        w = (w + 1) % kDelayFrames;
    }
    r.delay_write[line_index] = static_cast<std::uint16_t>(w);
}

}  // namespace

// Needs an installed plan, which is dereferenced unchecked. Send ramps run from u to w; u is not
// advanced here, as that would restart the ramp for a later segment of the same block.
void mix_routed(Renderer& r, float* out, std::size_t n, const MixRecord& mix) {
    SendTable& w = r.path_gain_new;
    send_gains(r, *mix.audible, w);
    const SendTable& u = r.send_gain;
    latency_to_master(r, r.latency);
    const auto& plan = *r.plan;
    for (std::size_t g : plan.order) {
        if (g >= kMaxTracks) continue;
        float* scratch = r.scratch(g);
        // A bus chain can run only now, when all its feeders, earlier in the order, have added
        // their audio to its scratch.
        if (plan.bus[g]) {
            auto* chain = r.chains[g].get();
            if (chain && chain->block_capacity >= n) inserts::process_chain(*chain, std::span<float>(scratch, 2 * n));
        }
        // The scratch itself is the pre-fader copy: paths only ever add into
        // other tracks' scratch (no track feeds itself).
        const float* pre = scratch;
        float* post = r.postfader.data();
        // The envelope is read latency[g] frames further along, since this audio reaches the
        // master that much later.
        automated::gain_envelope(r, g, mix, mix.lane_position + r.latency[g], n);
        const float* env = r.envelope.data();
        auto& acc = r.meters.entries[g];
        for (std::size_t k = 0; k < 2 * n; ++k) post[k] = pre[k] * env[k];
        if (mix.meters)
            for (std::size_t k = 0; k < n; ++k) mix_meters::accumulate_pair(acc, post[2 * k], post[2 * k + 1]);
        // Delays a path by what it lacks against the slowest one. If g has latency 256 through one
        // bus, its send to a bus with no latency waits 256 frames and the slow path 0. Beyond
        // kMaxDelay the paths are no longer fully aligned.
        auto delay_to = [&](std::size_t d) {
            const std::int64_t l = r.latency[d] + chain_latency(r, d);
            return std::min<std::int64_t>(kMaxDelay, std::max<std::int64_t>(0, r.latency[g] - l));
        };
        if (plan.outputs[g]) {
            const std::size_t d = *plan.outputs[g];
            add_path(r, g, 0, r.scratch(d), post, n, delay_to(d), 1.0f, 1.0f, mix.segment_offset, mix.block_frames);
        } else {
            // Nothing follows on the way to the master, so this path waits for the track's entire
            // latency.
            add_path(r, g, 0, out, post, n, std::min<std::int64_t>(kMaxDelay, std::max<std::int64_t>(0, r.latency[g])),
                     1.0f, 1.0f, mix.segment_offset, mix.block_frames);
        }
        for (std::size_t k = 0; k < routing::kSendSlots; ++k) {
            const auto& slot = plan.sends[g][k];
            if (!slot) continue;
            const std::size_t d = slot->target;
            add_path(r, g, k + 1, r.scratch(d), slot->pre_fader ? pre : post, n, delay_to(d), u[g][k], w[g][k],
                     mix.segment_offset, mix.block_frames);
        }
    }
}

}  // namespace renderer::routed

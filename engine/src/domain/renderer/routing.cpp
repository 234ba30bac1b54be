/*
 * Turns track ids and routing specs into a plan of table indices, and works out which tracks a
 * solo leaves audible. Building a plan resolves each output and send to a bus index, then sorts
 * the graph, and the first error ends the build. The resulting order carries the rest: walked
 * forwards it reaches feeders before their buses, walked backwards the reverse. The solo functions
 * rely on both directions to follow whole chains of buses in single passes.
 */
#include "domain/renderer/routing.hpp"

#include "domain/renderer/text.hpp"

namespace routing {

bool RoutingPlan::has_bus() const {
    for (auto b : bus)
        if (b) return true;
    return false;
}

// The bus check comes before the self check, so an ordinary track that targets itself is told it
// is not a bus. With a repeated id the first entry decides.
std::expected<std::size_t, std::string> resolve_bus(std::span<const std::uint8_t> bus_flags,
                                                    std::span<const std::uint32_t> track_ids, std::uint32_t target,
                                                    std::size_t resolving) {
    for (std::size_t i = 0; i < track_ids.size(); ++i) {
        if (track_ids[i] != target) continue;
        if (!bus_flags[i]) return std::unexpected(renderer::text::cat("track ", target, " is not a bus"));
        if (i == resolving) return std::unexpected(std::string("a track cannot feed itself"));
        return i;
    }
    return std::unexpected(renderer::text::cat("unknown bus ", target));
}

// Topological sort by counting incoming edges, then a stable regrouping. With bus 0 fed by tracks
// 1 and 2 the counts are 2, 0, 0; the stack yields 2, 1, 0, and the result is 1, 2, 0.
std::expected<std::vector<std::size_t>, std::string> processing_order(
    std::span<const std::uint8_t> bus_flags, std::span<const std::optional<std::size_t>> outputs,
    std::span<const SendSlots> sends) {
    const std::size_t n = bus_flags.size();
    std::vector<std::size_t> in_degree(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
        // Every edge counts, so an output and a send to the same bus add two, matched by two
        // visits below.
        if (outputs[t]) ++in_degree[*outputs[t]];
        for (const auto& s : sends[t])
            if (s) ++in_degree[s->target];
    }
    std::vector<std::size_t> stack;
    for (std::size_t t = 0; t < n; ++t)
        if (in_degree[t] == 0) stack.push_back(t);
    std::vector<std::size_t> sorted;
    auto visit = [&](std::size_t target) {
        if (--in_degree[target] == 0) stack.push_back(target);
    };
    while (!stack.empty()) {
        const std::size_t t = stack.back();
        stack.pop_back();
        sorted.push_back(t);
        if (outputs[t]) visit(*outputs[t]);
        for (const auto& s : sends[t])
            if (s) visit(s->target);
    }
    // Tracks on a cycle, or fed from one, never drop to zero and are missing from the sorted list.
    if (sorted.size() < n) return std::unexpected(std::string("the routing contains a cycle"));
    std::vector<std::size_t> order;
    order.reserve(n);
    // Ordinary tracks can go first in table order because resolve_bus admits only buses as
    // targets; the buses keep their sorted order.
    for (std::size_t t = 0; t < n; ++t)
        if (!bus_flags[t]) order.push_back(t);
    for (std::size_t t : sorted)
        if (bus_flags[t]) order.push_back(t);
    return order;
}

std::expected<RoutingPlan, std::string> build_routing_plan(std::span<const std::uint32_t> track_ids,
                                                           std::span<const TrackRoutingSpec> specs) {
    if (track_ids.size() > kMaxTracks)
        return std::unexpected(renderer::text::cat(track_ids.size(), " tracks exceed the maximum of ", kMaxTracks));
    const std::size_t n = track_ids.size();
    RoutingPlan plan;
    plan.bus.assign(n, 0);
    plan.outputs.assign(n, std::nullopt);
    plan.sends.assign(n, SendSlots{});
    auto index_of = [&](std::uint32_t id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < n; ++i)
            if (track_ids[i] == id) return i;
        return std::nullopt;
    };
    // Bus flags are all set in this first pass, so that a spec can target a bus whose own spec
    // comes later. Tracks without a spec stay ordinary tracks going to the master.
    std::vector<std::size_t> spec_index(specs.size());
    for (std::size_t s = 0; s < specs.size(); ++s) {
        const auto i = index_of(specs[s].id);
        if (!i) return std::unexpected(renderer::text::cat("unknown track ", specs[s].id));
        spec_index[s] = *i;
        plan.bus[*i] = specs[s].bus ? 1 : 0;
    }
    for (std::size_t s = 0; s < specs.size(); ++s) {
        const auto& spec = specs[s];
        const std::size_t i = spec_index[s];
        if (spec.output) {
            auto r = resolve_bus(plan.bus, track_ids, *spec.output, i);
            if (!r) return std::unexpected(r.error());
            plan.outputs[i] = *r;
        }
        // Must precede the loop below, which writes into a fixed array of kSendSlots entries.
        if (spec.sends.size() > kSendSlots)
            return std::unexpected(renderer::text::cat("track ", spec.id, ": more than ", kSendSlots, " sends"));
        for (std::size_t j = 0; j < spec.sends.size(); ++j) {
            auto r = resolve_bus(plan.bus, track_ids, spec.sends[j].target, i);
            if (!r) return std::unexpected(r.error());
            plan.sends[i][j] = SendSlot{*r, spec.sends[j].level_db, spec.sends[j].pre_fader};
        }
    }
    auto order = processing_order(plan.bus, plan.outputs, plan.sends);
    if (!order) return std::unexpected(order.error());
    plan.order = std::move(*order);
    return plan;
}

// Looks one step ahead only; longer routes are found because the caller fills upstream from the
// master end backwards.
bool feeds_soloed(const RoutingPlan& plan, std::size_t t, const TrackFlags& solo, const TrackFlags& upstream) {
    auto hit = [&](std::size_t d) { return d < kMaxTracks && (solo[d] || upstream[d]); };
    if (plan.outputs[t] && hit(*plan.outputs[t])) return true;
    for (const auto& s : plan.sends[t])
        if (s && hit(s->target)) return true;
    return false;
}

// Marks soloed tracks, everything they feed and everything feeding them. With A and D going to
// buses B and C, and B into C, a solo on B keeps A, B and C; D stays unmarked, since feeding a
// merely downstream bus is not enough.
TrackFlags audible_under_solo(const RoutingPlan& plan, const TrackFlags& solo) {
    TrackFlags audible{};
    const std::size_t n = std::min(plan.track_count(), kMaxTracks);
    bool any = false;
    for (std::size_t t = 0; t < n; ++t) any = any || solo[t];
    // All false here means that no solo is active, so callers must not take it as silence for
    // every track.
    if (!any) return audible;
    TrackFlags down{}, up{};
    for (std::size_t t : plan.order) {
        // Feeders come earlier in the order, so down[t] is final when t is reached.
        if (t >= n || !(solo[t] || down[t])) continue;
        if (plan.outputs[t] && *plan.outputs[t] < n) down[*plan.outputs[t]] = true;
        for (const auto& s : plan.sends[t])
            if (s && s->target < n) down[s->target] = true;
    }
    for (auto it = plan.order.rbegin(); it != plan.order.rend(); ++it)
        if (*it < n && feeds_soloed(plan, *it, solo, up)) up[*it] = true;
    for (std::size_t t = 0; t < n; ++t) audible[t] = solo[t] || down[t] || up[t];
    return audible;
}

}  // namespace routing

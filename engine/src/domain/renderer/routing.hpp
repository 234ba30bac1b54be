#pragma once
// The checked, index-based routing of one installed project: bus flags,
// outputs, up to four sends per track and a processing order in which every
// feeder comes before the buses it feeds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace routing {

inline constexpr std::size_t kMaxTracks = 128;
inline constexpr std::size_t kSendSlots = 4;

struct SendSpec {
    std::uint32_t target = 0;
    float level_db = 0.0f;
    bool pre_fader = false;
};

struct TrackRoutingSpec {
    std::uint32_t id = 0;
    bool bus = false;
    std::optional<std::uint32_t> output;  // absent: the master
    std::vector<SendSpec> sends;
};

struct SendSlot {
    std::size_t target = 0;  // table index of a bus
    float level_db = 0.0f;
    bool pre_fader = false;
};

using SendSlots = std::array<std::optional<SendSlot>, kSendSlots>;

struct RoutingPlan {
    std::vector<std::uint8_t> bus;                   // per track
    std::vector<std::optional<std::size_t>> outputs;  // per track; absent: the master
    std::vector<SendSlots> sends;                    // per track
    std::vector<std::size_t> order;                  // every track once
    std::size_t track_count() const { return bus.size(); }
    bool has_bus() const;
};

std::expected<RoutingPlan, std::string> build_routing_plan(std::span<const std::uint32_t> track_ids,
                                                           std::span<const TrackRoutingSpec> specs);

std::expected<std::size_t, std::string> resolve_bus(std::span<const std::uint8_t> bus_flags,
                                                    std::span<const std::uint32_t> track_ids, std::uint32_t target,
                                                    std::size_t resolving);

std::expected<std::vector<std::size_t>, std::string> processing_order(
    std::span<const std::uint8_t> bus_flags, std::span<const std::optional<std::size_t>> outputs,
    std::span<const SendSlots> sends);

using TrackFlags = std::array<bool, kMaxTracks>;

// Whether track t feeds, directly or through buses, a track that is soloed
// or already marked upstream.
bool feeds_soloed(const RoutingPlan& plan, std::size_t t, const TrackFlags& solo, const TrackFlags& upstream);

// Per track: audible while some track is soloed. Nothing is marked without a
// solo. No allocation.
TrackFlags audible_under_solo(const RoutingPlan& plan, const TrackFlags& solo);

}  // namespace routing

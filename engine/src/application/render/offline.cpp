/*
 * Renders a project to stereo float samples by driving a private renderer on the calling thread.
 * create_offline_renderer installs the prepared routing, lanes, chains and shifters through the
 * command ring and empties it before handing the renderer over. From there render_range_into keeps
 * the handle and runs complete blocks, while render_batch and render_track drop it, seek the
 * tracks and call the source and mix steps themselves. Ranges are half-open, counted in frames,
 * and hold two samples per frame. Remaining helpers copy soloed bands between chains and read gain
 * reduction through shared handles.
 */
#include "application/render/offline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "application/render/render_job.hpp"
#include "application/render/threads.hpp"
#include "application/render/track_workers.hpp"
#include "application/service/block_clock.hpp"
#include "domain/renderer/text.hpp"

namespace offline {

namespace {

using renderer::RendererHandle;
using renderer::RendererQueueError;
using Kind = RendererQueueError::Kind;

// Shared by the overflow checks and the failed allocations, so a caller sees one text whichever
// limit the range hits.
constexpr const char* kTooLong = "render range is too long";
// Far more 0-frame blocks than any setup needs to make room.
constexpr int kMostDrains = 4096;

// For broken preconditions in the calling code, which end the process; conditions that can arise
// from a project or a range come back as std::expected errors instead.
[[noreturn]] void programming_error(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

// Zero would keep the block loops from advancing, since each adds its frame count to the position.
void check_block_frames(std::size_t block_frames) {
    if (block_frames == 0) programming_error("block_frames must be positive");
    // The renderer's scratch holds no more.
    if (block_frames > renderer::kMaxBlockFrames)
        programming_error(renderer::oversized_block_text(block_frames).c_str());
}

// Three conditions block a send: a retired object still pending, kRingSlots or more entries
// waiting in the return list, or no free slot in the command queue. A free queue slot alone is
// therefore not enough to go ahead.
bool full(const RendererHandle& h) {
    return h.retired_pending->load(std::memory_order_acquire) || h.returns->size() >= renderer::kRingSlots ||
           h.commands->queue.write_available() == 0;
}

// Applies what waits with 0-frame blocks until the next command fits; the
// ring is private, so nothing else would ever make room.
std::expected<void, RendererQueueError> make_room(RendererHandle& h, renderer::Renderer& r) {
    // Drained before the first test because waiting returns alone can make full() true; if that
    // clears it, no block has to run.
    renderer::commands::drain_returned(h);
    for (int i = 0; full(h); ++i) {
        // The cap turns a ring that never frees up into an error instead of an endless loop.
        if (i == kMostDrains) return std::unexpected(RendererQueueError{Kind::CommandQueueFull});
        // With no buffer and a count of 0 the block produces no audio, so making room costs
        // nothing of the range to be rendered.
        renderer::mix::render_block(r, nullptr, 0);
        renderer::commands::drain_returned(h);
    }
    return {};
}

// Used for the small transport commands that carry no owned object. The push result is still
// checked after make_room, so a refused command is reported and not lost.
std::expected<void, RendererQueueError> push_plain(RendererHandle& h, renderer::Renderer& r,
                                                   renderer::RenderCommand c) {
    if (auto room = make_room(h, r); !room) return room;
    if (!h.commands->queue.push(c)) return std::unexpected(RendererQueueError{Kind::CommandQueueFull});
    return {};
}

// Applies everything still queued.
std::expected<void, RendererQueueError> apply_all(RendererHandle& h, renderer::Renderer& r) {
    // An empty queue is not enough to stop: a retired object may still be pending after the last
    // command was read, so the loop runs until both are clear.
    for (int i = 0; h.commands->queue.read_available() > 0 || r.retired_pending->load(); ++i) {
        if (i == kMostDrains) return std::unexpected(RendererQueueError{Kind::CommandQueueFull});
        renderer::mix::render_block(r, nullptr, 0);
        renderer::commands::drain_returned(h);
    }
    return {};
}

// Reserves without resizing, so the vector comes back empty and callers append to it. Taking the
// memory up front makes a range too large to hold fail before the long render, and both allocation
// exceptions become the ordinary error text.
std::expected<std::vector<float>, std::string> reserve_samples(std::size_t samples) {
    std::vector<float> v;
    try {
        v.reserve(samples);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kTooLong));
    } catch (const std::length_error&) {
        return std::unexpected(std::string(kTooLong));
    }
    return v;
}

// Looks no further than kMaxTracks because the result indexes tables of that size; a track beyond
// the limit counts as absent. With duplicate ids the first one wins.
std::optional<std::size_t> index_of(const renderer::RenderProject& p, std::uint32_t id) {
    const std::size_t n = std::min(p.tracks.size(), renderer::kMaxTracks);
    for (std::size_t i = 0; i < n; ++i)
        if (p.tracks[i].id == id) return i;
    return std::nullopt;
}

void append(std::vector<float>& out, const float* block, std::size_t samples) {
    out.insert(out.end(), block, block + samples);
}

}  // namespace

// The pan only lowers the opposite side and never lifts the near one above the level. At -20 dB
// and pan 0.5 the level is 0.1, and the pair is 0.1 x min(1, 0.5) = 0.05 on the left and 0.1 x
// min(1, 1.5) = 0.1 on the right.
std::pair<float, float> track_pair(float gain_db, float pan, bool centre_pan) {
    const float p = centre_pan ? 0.0f : std::clamp(pan, -1.0f, 1.0f);
    const auto level = static_cast<float>(std::pow(10.0, static_cast<double>(gain_db) / 20.0));
    return {level * std::min(1.0f, 1.0f - p), level * std::min(1.0f, 1.0f + p)};
}

std::expected<std::size_t, std::string> range_samples(std::int64_t start, std::int64_t end) {
    std::int64_t frames = 0;
    // The subtraction itself can overflow when start is very negative and end very large, so it is
    // checked along with the sign.
    if (__builtin_sub_overflow(end, start, &frames) || frames < 0)
        return std::unexpected(std::string(kTooLong));
    std::size_t samples = 0;
    // Two samples per frame: -48000 to 48000 gives 96000 frames and 192000 samples. The max_size
    // test rejects counts that fit the integer but that no float vector could hold.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(frames), std::uint64_t{2}, &samples) ||
        samples > std::vector<float>().max_size())
        return std::unexpected(std::string(kTooLong));
    return samples;
}

// At p = 0.25 after 1000 ms the result is 0.75 x 1000 / 0.25 = 3000 ms.
std::optional<std::uint64_t> estimate_ms(float p, double elapsed_ms) {
    // Written as a negated range test so that a NaN p also gives nothing; it also keeps the
    // division away from zero.
    if (!(p > 0.0f && p < 1.0f)) return std::nullopt;
    const double v = (1.0 - static_cast<double>(p)) * elapsed_ms / static_cast<double>(p);
    // Catches zero, negative and NaN results, which must not reach the integer cast.
    if (!(v > 0.0)) return std::uint64_t{0};
    // The literal rounds to 2^64 as a double, one past the largest value, so >= is needed: casting
    // that value would be undefined.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::expected<std::pair<RendererHandle, std::unique_ptr<renderer::Renderer>>, RendererQueueError>
create_offline_renderer(PreparedRender prepared) {
    auto made = renderer::create_renderer(std::move(prepared.project), service::steady_block_clock());
    if (!made) return std::unexpected(made.error());
    // These names refer into `made`, so they stay valid until the pair is moved out on the last
    // line.
    auto& [h, r] = *made;
    namespace rc = renderer::commands;
    // Room is made before `send` runs. The std::move calls sit inside the lambdas, so an object
    // leaves `prepared` only once its turn has come.
    auto step = [&](auto send) -> std::expected<void, RendererQueueError> {
        if (auto room = make_room(h, *r); !room) return room;
        return send();
    };
    if (prepared.routing)
        if (auto s = step([&] { return rc::send_routing(h, std::move(prepared.routing)); }); !s)
            return std::unexpected(s.error());
    for (auto& [id, lanes] : prepared.lanes)
        if (auto s = step([&] { return rc::send_automation(h, id, std::move(lanes)); }); !s)
            return std::unexpected(s.error());
    for (auto& [id, chain] : prepared.chains)
        if (auto s = step([&] { return rc::send_insert_chain(h, id, std::move(chain)); }); !s)
            return std::unexpected(s.error());
    for (auto& [id, shifter] : prepared.shifters)
        if (auto s = step([&] { return rc::send_pitch_shifter(h, id, std::move(shifter)); }); !s)
            return std::unexpected(s.error());
    // The ring has to be empty here: render_batch and render_track discard the handle right after
    // this call and run no command-applying blocks, so a command left queued would not take
    // effect.
    if (auto a = apply_all(h, *r); !a) return std::unexpected(a.error());
    return std::move(*made);
}

std::expected<std::vector<float>, std::string> render_range(PreparedRender prepared, std::int64_t start,
                                                            std::int64_t end, click::ClickMode click,
                                                            std::size_t block_frames, float master_db) {
    check_block_frames(block_frames);
    if (end < start) programming_error("end must not precede start");
    // Counting and reserving come before the renderer is built, so an impossible range fails
    // cheaply.
    auto samples = range_samples(start, end);
    if (!samples) return std::unexpected(samples.error());
    auto out = reserve_samples(*samples);
    if (!out) return std::unexpected(out.error());
    auto done = render_range_into(std::move(prepared), start, end, click, block_frames, master_db,
                                  [&](std::span<const float> piece) -> std::expected<void, std::string> {
                                      // Appending stays within the reserved capacity, because the
                                      // pieces add up to exactly the counted samples.
                                      append(*out, piece.data(), piece.size());
                                      return {};
                                  });
    if (!done) return std::unexpected(done.error());
    return std::move(*out);
}

// An empty range succeeds without calling the sink. The span passed to the sink points into one
// reused buffer, so a sink that wants the samples later must copy them.
std::expected<void, std::string> render_range_into(PreparedRender prepared, std::int64_t start, std::int64_t end,
                                                   click::ClickMode click, std::size_t block_frames, float master_db,
                                                   const SampleSink& sink) {
    check_block_frames(block_frames);
    if (end < start) programming_error("end must not precede start");
    auto made = create_offline_renderer(std::move(prepared));
    if (!made) return std::unexpected(made.error().message());
    auto& [h, r] = *made;
    TrackWorkers workers(TrackWorkers::default_helpers());
    // The renderer gets just the address, so `workers` must live until the last block has been
    // rendered.
    r->track_runner = &workers;
    r->master_db = master_db;
    // The linear value of the same gain, for example about 0.501 for -6 dB. Setting it together
    // with master_db starts the render at the target level.
    r->master_reached = static_cast<float>(std::pow(10.0, static_cast<double>(master_db) / 20.0));
    // Queue order matters: the locate goes in ahead of play, so playback starts from `start`.
    for (auto c : {renderer::command::click(click), renderer::command::locate(start), renderer::command::play()})
        if (auto p = push_plain(h, *r, c); !p) return std::unexpected(p.error().message());

    std::vector<float> block(2 * block_frames);
    for (std::int64_t position = start; position < end;) {
        // The last block is cut to what remains: 1000 frames in blocks of 512 give 512 and then
        // 488.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(end - position,
                                                                       static_cast<std::int64_t>(block_frames)));
        renderer::mix::render_block(*r, block.data(), 2 * n);
        renderer::commands::drain_returned(h);
        if (auto w = sink(std::span<const float>(block.data(), 2 * n)); !w) return std::unexpected(w.error());
        position += static_cast<std::int64_t>(n);
    }
    return {};
}

TrackGains output_gains(const RenderOutput& output, const renderer::RenderProject& project) {
    // Starts at zero for all indices, so tracks that are not chosen below stay silent.
    TrackGains g{};
    const std::size_t n = std::min(project.tracks.size(), renderer::kMaxTracks);
    bool any_solo = false;
    // Needs a full pass first, because one soloed track anywhere changes the rule for the tracks
    // before it as well.
    for (std::size_t i = 0; i < n; ++i) any_solo = any_solo || project.tracks[i].solo;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& t = project.tracks[i];
        // A stem ignores mute and solo, and it alone honours the centre-pan flag. In the master
        // mix solo outranks mute: if A is both soloed and muted and B is neither, A plays and B is
        // silent.
        if (output.stem) {
            if (t.id == *output.stem) g[i] = track_pair(t.gain_db, t.pan, output.centre_pan);
        } else if (any_solo ? t.solo : !t.mute) {
            g[i] = track_pair(t.gain_db, t.pan, false);
        }
    }
    return g;
}

// Keeps the order of `outputs`; render_batch indexes both with the same number.
std::vector<TrackGains> output_gain_tables(std::span<const RenderOutput> outputs,
                                           const renderer::RenderProject& project) {
    std::vector<TrackGains> v;
    v.reserve(outputs.size());
    for (const auto& o : outputs) v.push_back(output_gains(o, project));
    return v;
}

// Renders the track sources once per block and mixes them once per output, so extra stems cost a
// mix and not another render. An output without a stem takes the master path with gain and master
// chain. Alignment happens at the end: the master loses its leading latency and stems gain leading
// silence.
std::expected<std::vector<std::vector<float>>, std::string> render_batch(PreparedRender prepared, std::int64_t start,
                                                                         std::int64_t end, std::size_t block_frames,
                                                                         std::span<const RenderOutput> outputs,
                                                                         float master_db,
                                                                         const std::function<void()>& hook) {
    check_block_frames(block_frames);
    if (end < start) programming_error("end must not precede start");
    auto samples = range_samples(start, end);
    if (!samples) return std::unexpected(samples.error());
    const std::size_t frames = *samples / 2;
    // The tables below read the project, so a null one is replaced by an empty one. They must be
    // built before `prepared` is moved away.
    if (!prepared.project) prepared.project = std::make_unique<renderer::RenderProject>();
    const auto tables = output_gain_tables(outputs, *prepared.project);

    auto made = create_offline_renderer(std::move(prepared));
    if (!made) return std::unexpected(made.error().message());
    auto r = std::move(made->second);
    made->first = RendererHandle{};  // the handle goes; the renderer is driven directly
    TrackWorkers workers(TrackWorkers::default_helpers());
    r->track_runner = &workers;
    // No locate command is sent on this path, so the tracks are positioned directly.
    renderer::mix::seek_tracks(*r, start);

    const auto* master_chain = r->master_chain.get();
    // The master chain delays its output, so that many extra frames are rendered past `end` and
    // the same number cut from the front later. With 1000 frames and a latency of 64, 1064 are
    // rendered. A chain whose capacity is below the block size counts as no latency.
    const std::int64_t latency =
        master_chain && master_chain->block_capacity >= block_frames ? inserts::chain_latency(*master_chain) : 0;
    std::int64_t stop = 0;
    if (__builtin_add_overflow(end, latency, &stop)) return std::unexpected(std::string(kTooLong));
    // Counted again because the extended range can be too long even when the requested one was
    // not.
    auto rendered = range_samples(start, stop);
    if (!rendered) return std::unexpected(rendered.error());
    const auto gain = static_cast<float>(std::pow(10.0, static_cast<double>(master_db) / 20.0));
    std::optional<std::size_t> master;
    // Stops at the first output without a stem, which becomes the master.
    for (std::size_t i = 0; i < outputs.size() && !master; ++i)
        if (!outputs[i].stem) master = i;

    std::vector<std::vector<float>> lists;
    lists.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto v = reserve_samples(*rendered);
        if (!v) return std::unexpected(v.error());
        lists.push_back(std::move(*v));
    }
    std::vector<float> master_buf(2 * block_frames), out_buf(2 * block_frames);
    // One flag per track, 1 when either side of its master gain is non-zero; it stays all 0
    // without a master output.
    std::array<float, renderer::kMaxTracks> audible{};
    if (master)
        for (std::size_t i = 0; i < renderer::kMaxTracks; ++i)
            audible[i] = (tables[*master][i].first != 0.0f || tables[*master][i].second != 0.0f) ? 1.0f : 0.0f;

    for (std::int64_t position = start; position < stop;) {
        if (hook) hook();
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(stop - position,
                                                                       static_cast<std::int64_t>(block_frames)));
        // Runs before the mixes because they all draw on the sources rendered for this block.
        renderer::mix::render_sources(*r, n, position, 0);
        const bool routed = master && renderer::routed::bus_mode(*r);
        if (routed) {
            renderer::routed::send_gains(*r, audible, r->send_gain);
            const renderer::MixRecord rec{&tables[*master], &tables[*master], &audible, 0, n, position, false};
            std::memset(master_buf.data(), 0, 2 * n * sizeof(float));
            renderer::routed::mix_routed(*r, master_buf.data(), n, rec);
        }
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            float* buf = out_buf.data();
            if (master && o == *master && routed) {
                buf = master_buf.data();
            } else {
                // out_buf is shared by the outputs and still holds the previous one's samples
                // here.
                std::memset(buf, 0, 2 * n * sizeof(float));
                renderer::mix::mix_direct(*r, buf, n, tables[o], position);
            }
            if (master && o == *master) {
                // Gain goes in ahead of the chain, so the master inserts work on the signal at its
                // final fader level.
                for (std::size_t k = 0; k < 2 * n; ++k) buf[k] *= gain;
                if (r->master_chain && r->master_chain->block_capacity >= n)
                    inserts::process_chain(*r->master_chain, std::span<float>(buf, 2 * n));
            }
            append(lists[o], buf, 2 * n);
        }
        position += static_cast<std::int64_t>(n);
    }

    std::array<std::int64_t, renderer::kMaxTracks> to_master{};
    renderer::routed::latency_to_master(*r, to_master);
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        auto& v = lists[o];
        if (master && o == *master) {
            // Drops the delayed lead-in, two samples per frame, leaving exactly the requested
            // length.
            v.erase(v.begin(), v.begin() + 2 * latency);
        } else if (outputs[o].stem) {
            // A stem comes out early by its track's latency to the master:
            // silence first lines it up with the master mix.
            const auto i = index_of(*r->project, *outputs[o].stem);
            // Limited to the length of the range, so a latency longer than the render gives pure
            // silence instead of writing past the list. A stem whose track is not found is not
            // shifted.
            const auto d = static_cast<std::size_t>(std::min<std::int64_t>(
                i ? to_master[*i] : 0, static_cast<std::int64_t>(frames)));
            if (d > 0) {
                // Source and destination overlap, hence memmove. With 1000 frames and d = 64, the
                // first 1872 samples move up by 128, and the 128 in front are then cleared.
                std::memmove(v.data() + 2 * d, v.data(), 2 * (frames - d) * sizeof(float));
                std::fill(v.begin(), v.begin() + 2 * static_cast<std::ptrdiff_t>(d), 0.0f);
            }
        }
        // Stems still carry the extra frames rendered for the master's latency; this cuts them
        // off.
        v.resize(2 * frames);
    }
    return lists;
}

// The three lists grow together, null pointers included, so one index means the same insert in
// each. The cells and histories are shared, not cloned: they stay readable after the chain itself
// is gone and show what the chain's inserts write.
ChainHandles chain_handles(const inserts::ProcessorChain& chain) {
    ChainHandles h;
    for (const auto& ins : chain.inserts) {
        h.ids.push_back(ins.id);
        h.solo_bands.push_back(ins.solo_band);
        h.histories.push_back(ins.history);
    }
    return h;
}

namespace {
// Returns a pointer into `all`, valid while that list is not changed; null when the track has no
// entry.
const ChainHandles* handles_of(const HandlesByTrack& all, std::uint32_t track) {
    for (const auto& [id, h] : all)
        if (id == track) return &h;
    return nullptr;
}
}  // namespace

// Pairs inserts by position, not by id: the live cell at index i goes to the render insert whose
// id stands at index i. Tracks lacking handles on either side, or a chain, are passed over.
void copy_band_solo_state(std::span<std::pair<std::uint32_t, std::unique_ptr<inserts::ProcessorChain>>> chains,
                          const HandlesByTrack& render, const HandlesByTrack& live) {
    for (auto& [track, chain] : chains) {
        const auto* mine = handles_of(render, track);
        const auto* theirs = handles_of(live, track);
        if (!mine || !theirs || !chain) continue;
        // Stops at the shorter list, so a render chain of three inserts against two live ones has
        // its first two considered.
        const std::size_t n = std::min(mine->ids.size(), theirs->solo_bands.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto& cell = theirs->solo_bands[i];
            // A missing cell reads as -1, the same as no soloed band, and leaves the render insert
            // as it was.
            const std::int32_t band = cell ? cell->load() : -1;
            if (band < 0) continue;
            auto* ins = inserts::find_insert(*chain, mine->ids[i]);
            if (!ins) continue;
            // The equaliser and the shared cell are both set, so the sound and the reported state
            // agree from the first block.
            if (auto* eq = std::get_if<dsp::Eq>(&ins->effect)) (void)eq->solo_band(true, static_cast<unsigned>(band));
            if (ins->solo_band) ins->solo_band->store(band);
        }
    }
}

std::pair<bool, float> insert_gain_reduction_db(const HandlesByTrack& render, std::uint32_t track,
                                                std::optional<std::string_view> insert_id) {
    const auto* h = handles_of(render, track);
    if (!h || h->ids.empty()) return {false, 0.0f};
    // Kept apart from the value so that the first usable reading is taken even when it is
    // negative: -3 and then -1 give -1, where a plain maximum starting from 0 would give 0.
    bool found = false;
    float best = 0.0f;
    for (std::size_t i = 0; i < h->ids.size() && i < h->histories.size(); ++i) {
        // Inserts without a history have nothing to measure and do not count as found.
        if (!h->histories[i] || (insert_id && h->ids[i] != *insert_id)) continue;
        const auto readings = meter::collect_readings(*h->histories[i]);
        if (readings.empty()) continue;
        for (const auto& s : readings) {
            // A NaN taken as the first reading would stay for good, since no later comparison
            // against it is true.
            if (std::isnan(s.gain_reduction_db)) continue;
            if (!found || s.gain_reduction_db > best) best = s.gain_reduction_db;
            found = true;
        }
    }
    return {found, found ? best : 0.0f};
}

}  // namespace offline

namespace offline_track {

std::expected<std::vector<float>, std::string> render_track(offline::PreparedRender prepared, std::int64_t start,
                                                            std::int64_t end, std::uint32_t track_id,
                                                            bool centre_pan, std::size_t block_frames,
                                                            offline::ProgressContext& progress) {
    using renderer::text::cat;
    offline::check_block_frames(block_frames);
    // Unlike the range render, which returns no samples for an empty range, this one reports it as
    // an error.
    if (start >= end) return std::unexpected(std::string("render range must be non-empty"));
    if (!prepared.project) prepared.project = std::make_unique<renderer::RenderProject>();
    // Looked up before `prepared` is moved, as are the gain and pan just below.
    const auto index = offline::index_of(*prepared.project, track_id);
    if (!index) return std::unexpected(cat("track ", track_id, " is not in the project"));
    offline::TrackGains gains{};
    {
        const auto& t = prepared.project->tracks[*index];
        gains[*index] = offline::track_pair(t.gain_db, t.pan, centre_pan);
    }
    auto samples = offline::range_samples(start, end);
    if (!samples) return std::unexpected(samples.error());
    auto out = offline::reserve_samples(*samples);
    if (!out) return std::unexpected(out.error());

    auto made = offline::create_offline_renderer(std::move(prepared));
    if (!made) return std::unexpected(made.error().message());
    auto r = std::move(made->second);
    made->first = renderer::RendererHandle{};
    offline::TrackWorkers workers(offline::TrackWorkers::default_helpers());
    r->track_runner = &workers;
    renderer::mix::seek_tracks(*r, start);
    threads::pump_messages();

    // Progress is measured against the context's range, not this call's start and end. The floor
    // of 1 avoids dividing by zero for an empty context.
    const double job_frames =
        std::max(static_cast<double>(progress.end) - static_cast<double>(progress.start), 1.0);
    // Returns false once the job is cancelled, which the callers turn into an error; without a job
    // there is nothing to report and the render goes on.
    auto report = [&](float p, std::optional<std::int64_t> frames) -> bool {
        const double e =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - progress.began).count();
        if (progress.job) {
            render_job::report_progress(*progress.job, p, "Rendu audio", offline::estimate_ms(p, e), frames);
            return !progress.job->cancel.load();
        }
        return true;
    };
    // Setup counts as the first 5 percent. Checking here lets a cancel made during setup stop the
    // render before its first block.
    if (!report(0.05f, 0)) return std::unexpected(std::string("render cancelled"));

    std::vector<float> block(2 * block_frames);
    for (std::int64_t position = start; position < end;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(end - position,
                                                                       static_cast<std::int64_t>(block_frames)));
        renderer::mix::render_sources(*r, n, position, 0);
        std::memset(block.data(), 0, 2 * n * sizeof(float));
        renderer::mix::mix_direct(*r, block.data(), n, gains, position);
        offline::append(*out, block.data(), 2 * n);
        threads::pump_messages();
        position += static_cast<std::int64_t>(n);
        const std::int64_t done = position - start;
        // The remaining 95 percent follows the frames done: 512 of 1024 gives 0.05 + 0.95 x 0.5 =
        // 0.525, and the last block reaches 1.
        const auto p = static_cast<float>(0.05 + 0.95 * static_cast<double>(done) / job_frames);
        if (!report(p, done)) return std::unexpected(std::string("render cancelled"));
    }
    out->resize(*samples);
    return std::move(*out);
}

}  // namespace offline_track

/*
 * Turns a project request into everything the renderer needs. Preparation settles the tempo, reads
 * the session document if a track asks for it, loads the clips of all tracks and then their
 * instruments, reporting progress on the way. Assembly runs that first, then converts the request
 * into the renderer's own types and builds routing, automation lanes, insert chains and pitch
 * shifters from it. Tracks are matched by position throughout, so the lists made here keep the
 * request's order. The first error ends the work and is returned.
 */
#include "application/service/project/project_assembly.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "adapters/engine_files.hpp"
#include "adapters/session_store.hpp"
#include "application/instruments/instrument_loading.hpp"
#include "application/render/streamed_take.hpp"
#include "application/service/engine_log.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/project/instrument_loader.hpp"
#include "application/service/project/prepare_counters.hpp"
#include "application/service/project/session_clips.hpp"
#include "domain/impulse.hpp"

namespace runtime {

namespace {

// Totals for the whole process, bumped from loader threads as well as from preparation. Relaxed
// order is enough because no other data is published through them.
std::atomic<std::uint64_t> modules_loaded{0};
std::atomic<std::uint64_t> spares_reused{0};

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Gives "B.vst3" for "/a/B.vst3", but an empty name for a path that ends in a slash, which is why
// the progress list falls back to the kind.
std::string final_component(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Adds one instrument entry per track that has an instrument, in track order. The preparation loop
// steps through these entries by the same condition, so the two must change together. Buses
// without an instrument appear in neither figure.
control::ProjectProgress initial_progress(const control::ProjectRequest& project) {
    control::ProjectProgress p;
    for (const auto& t : project.tracks) {
        if (!t.bus && !t.instrument) ++p.audio_tracks;
        if (!t.instrument) continue;
        std::string name = final_component(t.instrument->path);
        if (name.empty()) name = t.instrument->kind;
        p.instruments.push_back({t.name, std::move(name), false, std::nullopt});
    }
    return p;
}

// Steps under 20 ms are left out to keep the trace log short. The index counts from 0 and is
// written from 1, so index 2 appears as track 3.
void slow_step(std::size_t index, const std::string& what, std::uint64_t ms) {
    if (ms < 20) return;
    engine_files::append_trace_log("project build track " + std::to_string(index + 1) + ": " + what + " " +
                                   std::to_string(ms) + " ms");
}

renderer::InstrumentSlot load_slot(const control::TrackRequest& track, std::size_t index,
                                   const control::ProjectRequest& project, const PrepareContext& context) {
    // Works on a copy, so the resolved path stays out of the caller's request. A relative sampler
    // path such as "kit/a.wav" is taken from the song folder; other kinds keep their path as
    // given.
    control::InstrumentRequest request = *track.instrument;
    if (request.kind == "sampler" && project.song_dir && !request.path.empty() &&
        !std::filesystem::path(request.path).is_absolute())
        request.path = (std::filesystem::path(*project.song_dir) / request.path).string();
    // Spares are filed under track numbers from 1, hence the added one. The block size must stay
    // equal to the loader's 8192 for a spare to match.
    if (context.instruments != nullptr)
        return instrument_cache::load_instruments(*context.instruments, static_cast<std::uint32_t>(index + 1), request,
                                                  project.sample_rate, 8192, context.gate);
    // Counted here only on the way without an instrument cache; the cached way above does its own
    // counting, and a second count would double the figure.
    if (request.kind == "vst3") count_module_load();
    instrument::LoadRequest load{request.kind, request.path, project.sample_rate, 8192,
                                 instrument_cache::param_values(request.params), request.preset};
    return instrument::load_instrument(load, context.gate, [](const std::string& line) {
        std::string_view text(line);
        if (text.starts_with("[engine] ")) text.remove_prefix(9);
        engine_log::line(text);
    });
}


}  // namespace

void count_module_load() noexcept { modules_loaded.fetch_add(1, std::memory_order_relaxed); }
void count_spare_reused() noexcept { spares_reused.fetch_add(1, std::memory_order_relaxed); }

// The three values are read one after another, so work running meanwhile can show in one and not
// yet in another.
PrepareCounters prepare_counters() {
    return {wav::decode_count(), modules_loaded.load(std::memory_order_relaxed),
            spares_reused.load(std::memory_order_relaxed)};
}

// Builds the callbacks that insert chains use to fetch impulse files and VST3 plug-ins. The
// impulse callback holds its own copy of the song folder, so it does not depend on the request
// staying alive.
inserts::InsertLoaders insert_loaders(const std::optional<std::string>& song_dir,
                                      std::shared_ptr<const vst3::ScanGate> gate) {
    inserts::InsertLoaders loaders;
    std::optional<std::filesystem::path> studio;
    if (song_dir) studio = std::filesystem::path(*song_dir);
    loaders.impulse = [studio](std::string_view path) {
        std::filesystem::path file(path);
        // Without a song folder a relative path is left as it is and resolves against the working
        // directory.
        if (file.is_relative() && studio) file = *studio / file;
        return inserts::read_impulse_file(file.string(), [](std::string_view p)
                                                             -> std::expected<inserts::DecodedWav, std::string> {
            // Reads the file directly and not through the WAV cache, and reduces a read error to
            // its text, the error type this callback has to return.
            auto read = wav::read_wav_f32(std::filesystem::path(p));
            if (!read) return std::unexpected(read.error().display());
            return inserts::DecodedWav{read->samples, read->channels, read->sample_rate};
        });
    };
    loaders.vst3 = vst3::insert_loader(std::move(gate));
    return loaders;
}

// The WAV and instrument caches go in as plain pointers that keep nothing alive, so the context
// must not be used after the service is gone.
PrepareContext service_context(service::EngineService& service) {
    return {&service.audio_cache(), service.instrument_cache().get(), service.scan_gate()};
}

// A tempo map in the request wins over the single tempo and the beats per bar.
std::expected<tempo::TempoMap, std::string> project_tempo_map(const control::ProjectRequest& project) {
    if (project.tempo_map) return tempo::build_tempo_map(*project.tempo_map);
    // NaN is handled first because clamp would hand it back unchanged. Other values are held to 1
    // to 1000: 0 becomes 1 and 5000 becomes 1000. Beats per bar are at least 1, and 4 when absent.
    const double bpm = std::isnan(project.bpm) ? 1.0 : std::clamp(project.bpm, 1.0, 1000.0);
    const std::int32_t numerator = project.beats_per_bar ? std::max<std::int32_t>(*project.beats_per_bar, 1) : 4;
    return tempo::constant_tempo_map(bpm, numerator);
}

std::vector<inserts::InsertSpec> insert_specs(const std::vector<control::InsertSpec>& specs) {
    std::vector<inserts::InsertSpec> out;
    out.reserve(specs.size());
    for (const auto& s : specs) {
        inserts::InsertSpec o;
        o.id = s.id;
        // Converts by number, so both enumerations must list their kinds with the same values; a
        // kind added to one alone would turn into a different insert.
        o.kind = static_cast<inserts::InsertKind>(s.kind);
        o.path = s.path;
        o.bypass = s.bypass;
        o.params.reserve(s.params.size());
        for (const auto& p : s.params) o.params.push_back({p.param, p.value});
        o.key_track = s.key_track;
        o.key_track_id = s.key_track_id;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<automation::AutomationLaneRequest> lane_requests(const std::vector<control::AutomationLaneRequest>& lanes) {
    std::vector<automation::AutomationLaneRequest> out;
    out.reserve(lanes.size());
    for (const auto& l : lanes) {
        automation::AutomationLaneRequest o{l.target, l.insert_id, l.param, {}};
        o.points.reserve(l.points.size());
        for (const auto& p : l.points) o.points.push_back({p.frame, p.value});
        out.push_back(std::move(o));
    }
    return out;
}

renderer::PitchPointList pitch_points(const std::vector<control::PitchPoint>& points) {
    renderer::PitchPointList out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back({p.frame, p.semitones});
    // Runs on the finished list, so each user of the converted points gets the sanitized form.
    renderer::sanitize_pitch_points(out);
    return out;
}

// Converts each clip's events to frames with the tempo map and sample rate, so the result holds
// for that pair alone and must be rebuilt when either changes. A clip without events still yields
// an empty entry, which keeps the count equal to the request's.
renderer::MidiClipList midi_clip_list(const std::vector<control::MidiClipRequest>& clips, const tempo::TempoMap& map,
                                      std::uint32_t rate) {
    renderer::MidiClipList out;
    out.reserve(clips.size());
    for (const auto& clip : clips) {
        const auto events = tempo::midi_clip_events(clip, map, rate);
        synth::InstrumentClip c;
        c.notes.reserve(events.notes.size());
        for (const auto& n : events.notes) c.notes.push_back({n.frame, n.length, n.pitch, n.velocity, n.channel});
        c.controllers.reserve(events.controllers.size());
        // The kind is converted by number here too, so the two controller enumerations must agree.
        for (const auto& e : events.controllers)
            c.controllers.push_back({e.frame, e.value, e.channel, static_cast<synth::ControllerKind>(e.kind), e.number});
        out.push_back(std::move(c));
    }
    return out;
}

// Makes the one converted copy of the request that the lane, chain, pitch shifter and status steps
// of the assembly all read. Clips and tempo are not part of it; those go into the render project.
renderer::PreparedProject assembly_input(const control::ProjectRequest& project) {
    renderer::PreparedProject out;
    out.sample_rate = project.sample_rate;
    out.master_inserts = insert_specs(project.master_inserts);
    out.tracks.reserve(project.tracks.size());
    for (const auto& t : project.tracks) {
        renderer::PreparedTrack p;
        p.id = t.id;
        p.inserts = insert_specs(t.inserts);
        if (t.instrument)
            p.instrument = renderer::InstrumentRequest{t.instrument->kind, t.instrument->path,
                                                       instrument_cache::param_values(t.instrument->params),
                                                       t.instrument->preset};
        p.pitch_points = pitch_points(t.pitch);
        p.lanes = lane_requests(t.automation);
        p.route.id = t.id;
        p.route.bus = t.bus;
        p.route.output = t.output;
        for (const auto& s : t.sends) p.route.sends.push_back({s.target, s.level_db, s.pre_fader});
        out.tracks.push_back(std::move(p));
    }
    return out;
}

// Ids and routes are filled in the same pass, so entry n of both belongs to track n. A plan that
// cannot be built comes back as an error text.
std::expected<routing::RoutingPlan, std::string> build_routing(const control::ProjectRequest& project) {
    std::vector<std::uint32_t> ids;
    std::vector<routing::TrackRoutingSpec> routes;
    for (const auto& t : project.tracks) {
        ids.push_back(t.id);
        routing::TrackRoutingSpec r{t.id, t.bus, t.output, {}};
        for (const auto& s : t.sends) r.sends.push_back({s.target, s.level_db, s.pre_fader});
        routes.push_back(std::move(r));
    }
    return routing::build_routing_plan(ids, routes);
}

// Gives one shared clip per request, in the same order. The first file that cannot be opened or
// read ends the whole list with its error, so a caller never gets a partial one.
service::ServiceResult<std::vector<renderer::SharedClip>> load_all_clip_audio(
    const std::vector<control::ClipRequest>& clips, wav::DecodedWavCache& cache,
    const control::ProjectRequest& project, bool stream) {
    std::vector<renderer::SharedClip> out;
    out.reserve(clips.size());
    for (const auto& clip : clips) {
        if (stream) {
            // A streamed take is opened for each clip and bypasses the WAV cache.
            auto take = streamed_take::open(std::filesystem::path(clip.file), project.sample_rate);
            if (!take) return std::unexpected(service::ServiceError::from_wav_error(take.error()));
            out.push_back({std::move(*take), clip.position});
            continue;
        }
        auto audio = wav::load_cached(cache, std::filesystem::path(clip.file), project.sample_rate);
        if (!audio) return std::unexpected(service::ServiceError::from_wav_error(audio.error()));
        auto buffer = std::make_shared<renderer::AudioBuffer>();
        buffer->shared = (*audio)->samples;  // the cache's samples, not a copy
        // A channel count of 0 is raised to 1, so later code can divide by it.
        buffer->channels = (*audio)->channels == 0 ? 1 : (*audio)->channels;
        out.push_back({std::move(buffer), clip.position});
    }
    return out;
}

// Checks the tempo and reads the session document before the first progress call, so a request
// refused there reports no progress. After that it reports once at the start, once when all clips
// are read and twice per instrument: a project with 2 instruments makes 2 + 4 = 6 calls. The
// callback may be empty.
service::ServiceResult<std::unique_ptr<renderer::RenderProject>> prepare_project(
    const control::ProjectRequest& project, const PrepareContext& context, const ProgressCallback& progress) {
    using service::ServiceError;
    if (context.wav == nullptr) return std::unexpected(ServiceError::internal("project preparation without a WAV cache"));
    control::ProjectProgress state = initial_progress(project);
    auto map = project_tempo_map(project);
    if (!map) return std::unexpected(ServiceError::invalid_request(map.error()));

    std::optional<json::Value> document;
    // The document is read once for the whole project, and only if some track takes its clips from
    // it.
    const bool wants_session = std::ranges::any_of(project.tracks, [](const auto& t) { return t.session_clips; });
    if (wants_session) {
        if (!project.song_dir) return std::unexpected(ServiceError::invalid_request("session_clips needs the project's song_dir"));
        auto read = session_store::read_session_json(*project.song_dir);
        if (!read) return std::unexpected(ServiceError::project(read.error().text()));
        document = std::move(*read);
    }
    if (progress) progress(state);
    const auto audio_start = Clock::now();

    auto render = std::make_unique<renderer::RenderProject>();
    render->sample_rate = project.sample_rate;
    render->tempo = *map;
    render->tracks.reserve(project.tracks.size());
    std::optional<session_clips::SessionContext> session;
    // The context exists exactly when the document does, and a track with session clips guarantees
    // both, so the loop below may dereference them.
    if (document) session = session_clips::session_context(*project.song_dir, project.sample_rate, *document);
    for (std::size_t i = 0; i < project.tracks.size(); ++i) {
        const auto& t = project.tracks[i];
        const auto start = Clock::now();
        std::vector<renderer::SharedClip> clips;
        if (t.session_clips) {
            const json::Value* tracks = document->get("tracks");
            // The request's track i is looked up at the same place in the song. With 2 tracks in
            // the document, i = 2 fails and is reported as track 3.
            if (tracks == nullptr || !tracks->is_array() || tracks->as_array().size() <= i)
                return std::unexpected(ServiceError::project("the song has no track " + std::to_string(i + 1)));
            auto source = session_clips::build_track_source(*session, tracks->as_array()[i], *context.wav);
            if (!source) return std::unexpected(ServiceError::project(source.error()));
            clips = std::move(*source);
        } else {
            auto loaded = load_all_clip_audio(t.clips, *context.wav, project, context.stream_takes);
            if (!loaded) return std::unexpected(loaded.error());
            clips = std::move(*loaded);
        }
        slow_step(i, std::to_string(clips.size()) + " clip(s) read", ms_since(start));
        render->tracks.push_back({t.id, t.gain_db, t.pan, t.mute, t.solo, std::move(clips)});
    }
    state.audio_ms = ms_since(audio_start);
    if (progress) progress(state);

    render->instruments.reserve(project.tracks.size());
    std::size_t entry = 0;
    for (std::size_t i = 0; i < project.tracks.size(); ++i) {
        const auto& t = project.tracks[i];
        // Tracks without an instrument get an entry as well, so instruments and tracks share one
        // index.
        renderer::InstrumentEntry slot;
        *slot.clips = midi_clip_list(t.midi_clips, *map, project.sample_rate);
        if (t.instrument) {
            // Moves on only for tracks with an instrument: if those are tracks 1 and 3 counted
            // from 0, they use entries 0 and 1. The reference stays valid because the list does
            // not grow during the loop.
            auto& mine = state.instruments[entry++];
            mine.loading = true;
            if (progress) progress(state);
            const auto start = Clock::now();
            // Loading returns a slot and no error, so an instrument that fails does not stop the
            // preparation here.
            slot.slot = load_slot(t, i, project, context);
            const auto ms = ms_since(start);
            mine.loading = false;
            mine.ms = ms;
            if (progress) progress(state);
            slow_step(i, "instrument " + t.instrument->kind + " " + final_component(t.instrument->path), ms);
        }
        render->instruments.push_back(std::move(slot));
    }
    return render;
}

// Takes the request by value because it ends up in the result. It is moved there last, since the
// steps before still read from it.
service::ServiceResult<AssembledProject> assemble_project(control::ProjectRequest project,
                                                          const PrepareContext& context,
                                                          const ProgressCallback& progress,
                                                          std::chrono::milliseconds* build_time) {
    using service::ServiceError;
    const auto start = Clock::now();
    auto render = prepare_project(project, context, progress);
    // Set before the error check, so a failed preparation has a time too. It covers the
    // preparation alone, not the routing and chains below.
    if (build_time) *build_time = std::chrono::milliseconds(ms_since(start));
    if (!render) return std::unexpected(render.error());
    AssembledProject out;
    out.render = std::move(*render);
    const renderer::PreparedProject input = assembly_input(project);
    auto plan = build_routing(project);
    // Routing and lane errors are reported as an invalid request, chain and shifter errors as a
    // project error.
    if (!plan) return std::unexpected(ServiceError::invalid_request(plan.error()));
    out.routing = std::move(*plan);
    auto lanes = automation::collect_track_lanes(input);
    if (!lanes) return std::unexpected(ServiceError::invalid_request(lanes.error()));
    out.lanes = std::move(*lanes);
    auto chains = renderer::build_insert_chains(input, insert_loaders(project.song_dir, context.gate));
    if (!chains) return std::unexpected(ServiceError::project(chains.error()));
    out.chains = std::move(*chains);
    auto shifters = renderer::build_pitch_shifters(input);
    if (!shifters) return std::unexpected(ServiceError::project(shifters.error()));
    out.shifters = std::move(*shifters);
    // Needs both the prepared render project and the converted input, so it follows the
    // preparation and reads the instruments as they were actually loaded.
    out.instrument_status = renderer::instrument_status_map(*out.render, input);
    out.request = std::move(project);
    return out;
}

}  // namespace runtime

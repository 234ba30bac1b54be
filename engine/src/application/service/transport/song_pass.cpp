/*
 * Turns a pass request given in bars into running playback: the song is synchronised, its load
 * awaited, the passage planned in frames, the click and mutes set, and then play is started. That
 * order matters, because planning reads the tempo map and held project under the service lock, and
 * both must belong to the loaded song first. The helpers that read service state take that lock
 * themselves for a short block, so the start routine holds it across none of them. A failing step
 * ends the start with its error. The snapping and bar conversions beside it work on their own,
 * outside this sequence.
 */
#include "application/service/transport/song_pass.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "adapters/engine_files.hpp"
#include "adapters/session_store.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/service/capture/session_helpers.hpp"
#include "application/service/engine_threads.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/project/project_sync.hpp"
#include "application/service/transport/operations.hpp"
#include "domain/tempo.hpp"

namespace snapping {

// Compares the whole text exactly, so an empty or differently cased text falls through to the
// error, which quotes it.
std::expected<take_cut::Snapping, std::string> parse_snapping(std::string_view text) {
    using take_cut::Snapping;
    if (text == "free") return Snapping::none();
    if (text == "bar") return Snapping::bar();
    // Grid steps are in beats with a quarter note as one beat, so an eighth is 0.5 and a sixteenth
    // 0.25.
    if (text == "beat") return Snapping::grid(1.0);
    if (text == "1/8") return Snapping::grid(0.5);
    if (text == "1/16") return Snapping::grid(0.25);
    // Triplets put three eighths or six sixteenths into one beat, hence steps of 1/3 and 1/6.
    if (text == "1/8T") return Snapping::grid(1.0 / 3.0);
    if (text == "1/16T") return Snapping::grid(1.0 / 6.0);
    return std::unexpected("unknown snapping " + std::string(text));
}

}  // namespace snapping

namespace service {

// Converts all frames under one lock, so they share one tempo map and one rate; results keep the
// order of the input.
std::vector<double> bars_at_frames(EngineService& service, std::span<const std::int64_t> frames) {
    auto st = lock_service(service);
    // A rate of 0 would divide by zero; with 1 instead, a frame counts as a second.
    const double rate = st->sample_rate == 0 ? 1.0 : static_cast<double>(st->sample_rate);
    std::vector<double> bars;
    bars.reserve(frames.size());
    for (auto f : frames) bars.push_back(tempo::seconds_to_bar(st->tempo_map, static_cast<double>(f) / rate));
    return bars;
}

}  // namespace service

namespace song_pass {

using service::ServiceError;

namespace {

// Shortest form that reads back as the same double, without a forced decimal: 3.0 gives "3" and
// 2.5 gives "2.5". The 64 characters are ample for that form, so the conversion result is not
// checked.
std::string bar_text(double bar) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, bar);
    return std::string(buf, r.ptr);
}

// Gives a frame above zero or nothing. A missing, fractional, zero or negative value counts as no
// end, which lets the planner keep its default length.
std::optional<std::int64_t> natural_end(const json::Value& project) {
    const auto* v = project.get("natural_end");
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    if (v->is_u64()) {
        const auto u = v->number().u;
        if (u == 0) return std::nullopt;
        // Compared while still unsigned, because a value above the signed maximum would not
        // survive the cast; it saturates instead.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    const auto i = v->number().i;
    if (i <= 0) return std::nullopt;
    return i;
}

// The song's name is the folder that holds the studio: ".../Song/studio" gives "Song". A path
// without such a parent gives an empty name.
std::string song_name_of(const std::string& studio) {
    const std::filesystem::path parent = std::filesystem::path(studio).parent_path();
    return capture::path_file_name(parent).value_or(std::string());
}

}  // namespace

std::int64_t round_frames(double value) {
    // NaN and the two range checks must come before the cast, since converting a double that does
    // not fit the integer is undefined.
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    // As a double this literal is 2^63, one above the largest integer, so "greater or equal"
    // catches the first value that does not fit.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// The end is the given bar, else the held song's natural end, else eight bars after the start. The
// lock is held throughout, so rate, project and tempo map belong together.
ServiceResult<control::PassageResponse> plan_passage(EngineService& service, double from_bar, double count_in_bars,
                                                     std::optional<double> to_bar) {
    auto st = service::lock_service(service);
    const double rate = st->sample_rate == 0 ? 1.0 : static_cast<double>(st->sample_rate);
    double end_bar = from_bar + 8;
    if (to_bar) {
        end_bar = *to_bar;
    } else if (st->held) {
        if (auto n = natural_end(st->held->project)) {
            // Rounded up so the last bar plays whole: an end at bar 16.3 becomes bar 17.
            end_bar = std::ceil(tempo::seconds_to_bar(st->tempo_map, static_cast<double>(*n) / rate));
        }
    }
    // The negated comparison refuses an empty passage (bar 5 to bar 5) and also NaN, which a plain
    // "greater or equal" would let through.
    if (!(from_bar < end_bar)) {
        return std::unexpected(ServiceError::invalid_request("the pass ends (bar " + bar_text(end_bar) +
                                                             ") before it starts (bar " + bar_text(from_bar) + ")"));
    }
    if (count_in_bars < 0) return std::unexpected(ServiceError::invalid_request("negative count-in"));
    const auto frames_at = [&](double bar) { return round_frames(tempo::bar_to_seconds(st->tempo_map, bar) * rate); };
    // The first frame includes the count-in, the second is the requested bar. With one 4/4 bar of
    // count-in at a steady 120 bpm and 48000 Hz they lie 96000 frames apart.
    return control::PassageResponse{frames_at(from_bar - count_in_bars), frames_at(from_bar), frames_at(end_bar),
                                    end_bar};
}

// Polls until nothing is loading and the load number has reached the one asked for, then reports
// that state's error, if there is one.
ServiceResult<void> wait_project_load(EngineService& service, std::uint64_t load_id) {
    const auto deadline = std::chrono::steady_clock::now() + kLoadWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            auto st = service::lock_service(service);
            // A later load also satisfies the wait: a caller waiting for 7 returns once 8 is in,
            // rather than running into the time limit.
            if (!st->loading && st->load_id >= load_id) {
                if (st->load_error) {
                    return std::unexpected(
                        ServiceError::invalid_request("the project could not be loaded: " + *st->load_error));
                }
                return {};
            }
        }
        // Sleeps outside the inner block, so the service lock is free between two looks.
        std::this_thread::sleep_for(kLoadWaitPoll);
    }
    // The 180 in the text is written out by hand and has to follow kLoadWaitLimit.
    return std::unexpected(
        ServiceError::internal("project load " + std::to_string(load_id) + " still running after 180 s"));
}

// The first track with exactly this name wins; entries whose name is missing or not a string are
// passed over. Without a usable id the default 0 stays.
ServiceResult<ArmedTrack> find_armed_track(const json::Value& project, std::string_view name) {
    if (const auto* tracks = project.get("tracks"); tracks != nullptr && tracks->is_array()) {
        for (const auto& t : tracks->as_array()) {
            const auto* n = t.get("name");
            if (n == nullptr || !n->is_string() || n->as_string() != name) continue;
            ArmedTrack found;
            if (const auto* id = t.get("id"); id != nullptr) {
                if (id->is_u64()) found.id = static_cast<std::uint32_t>(id->number().u);
                if (id->is_i64() && id->number().i >= 0) {
                    found.id = static_cast<std::uint32_t>(id->number().i);
                }
            }
            // An absent instrument and a null one mean the same: the track records audio, not
            // notes.
            const auto* inst = t.get("instrument");
            found.instrument = inst != nullptr && !inst->is_null();
            return found;
        }
    }
    return std::unexpected(ServiceError::invalid_request("unknown armed track " + std::string(name)));
}

// Nothing means there is no track array; an empty array still gives an empty list. The result is a
// copy and may outlive the session.
std::optional<json::Array> session_tracks(const json::Value& session) {
    const auto* tracks = session.get("tracks");
    if (tracks == nullptr || !tracks->is_array()) return std::nullopt;
    return tracks->as_array();
}

std::vector<std::string> audible_track_names(const json::Array& tracks, std::string_view armed) {
    return plevik::info::audible_tracks(tracks, armed);
}

std::string armed_label(std::optional<ArmedTrack> armed) {
    if (!armed) return "nothing armed";
    return "track " + std::to_string(armed->id) + " armed" + (armed->instrument ? " (notes)" : "");
}

// Sync and load wait come first because the plan depends on the installed tempo map. Click and
// mutes are set before play, so they apply from the first frame.
ServiceResult<control::SongPassResponse> start_song_pass(const std::shared_ptr<EngineService>& service,
                                                         const control::SongPassRequest& request) {
    const auto started_at = std::chrono::steady_clock::now();
    control::ProjectSyncRequest sync_request;
    sync_request.studio = request.studio;
    sync_request.dry_run = false;
    sync_request.reload = true;
    auto synced = project_sync::sync_project(service, sync_request);
    if (!synced) return std::unexpected(synced.error());
    if (synced->load_id) {
        if (auto waited = wait_project_load(*service, *synced->load_id); !waited) {
            return std::unexpected(waited.error());
        }
    }
    auto plan = plan_passage(*service, request.from_bar, request.count_in_bars, request.to_bar);
    if (!plan) return std::unexpected(plan.error());
    // The metronome wins over the count-in. A count-in alone clicks up to the requested bar, and
    // the last case switches the click off explicitly so that no earlier setting carries over.
    if (request.metronome) {
        if (auto c = operations::set_click(*service, "on", std::nullopt); !c) return std::unexpected(c.error());
    } else if (request.count_in_bars > 0) {
        if (auto c = operations::set_click(*service, "count_in_until", plan->record_start); !c) {
            return std::unexpected(c.error());
        }
    } else if (auto c = operations::set_click(*service, "off", std::nullopt); !c) {
        return std::unexpected(c.error());
    }

    std::uint32_t rate = 1;
    {
        auto st = service::lock_service(*service);
        rate = st->sample_rate == 0 ? 1 : st->sample_rate;
    }
    std::int64_t end = plan->end;
    bool armed = false;
    bool punched_in = false;
    bool open_pass = false;
    std::optional<ArmedTrack> armed_track;
    std::optional<control::PassCaptureRequest> capture;
    if (request.armed) {
        auto found = find_armed_track(synced->project, request.armed->track);
        if (!found) return std::unexpected(found.error());
        armed_track = *found;
        // A copy, because the passage and segments are filled in below while the request stays as
        // it came.
        capture = request.armed->capture;
        // A take plays unarmed to its planned end, and its passage starts at the requested bar,
        // leaving the count-in out.
        if (request.armed->take) {
            if (capture && capture->session) {
                capture->session->passage = {plan->record_start, plan->end};
                capture->session->segments = std::vector<control::FramePair>{{plan->record_start, plan->end}};
            }
        } else {
            armed = true;
            punched_in = request.armed->punch_at_start;
            // Without a loop an armed pass has no planned stop: the end moves six hours on,
            // 1036800000 frames at 48000 Hz, and play gets no end at all.
            if (!request.loop) {
                end = std::max(plan->start, plan->end) + kOpenPassSeconds * static_cast<std::int64_t>(rate);
                open_pass = true;
            }
            // An audio track stays audible only with hear_previous and without a punch at the
            // start; otherwise it is muted. An instrument is never muted here.
            const bool audible = found->instrument || (request.armed->hear_previous && !request.armed->punch_at_start);
            if (!audible) {
                if (auto m = operations::set_mute_override(*service, found->id, true); !m) {
                    return std::unexpected(m.error());
                }
            }
            if (capture && capture->session) capture->session->passage = {plan->start, end};
        }
        // Notes are recorded by the MIDI capture started after play, so the audio capture is
        // dropped.
        if (found->instrument) capture.reset();
    }

    control::PlayRequest play;
    play.from = plan->start;
    if (!request.loop && !open_pass) play.to = end;
    if (request.loop) play.loop = control::FramePair{plan->start, end};
    play.armed = armed;
    play.punched_in = punched_in;
    play.capture = capture;
    auto pass_id = operations::play(*service, play);
    // The mute set above must not outlast a pass that never started. The result of clearing is
    // ignored, as the play error is the one to report.
    if (!pass_id) {
        (void)operations::clear_mute_overrides(*service);
        return std::unexpected(pass_id.error());
    }
    if (armed_track && armed_track->instrument) {
        control::MidiCaptureRequest midi;
        midi.tracks = {armed_track->id};
        if (auto m = capture_api::start_midi_capture(*service, midi); !m) return std::unexpected(m.error());
    }

    std::vector<std::string> audible;
    // The pass already runs, so an unreadable session only leaves the list of audible tracks
    // empty.
    if (auto session = session_store::read_session_json(request.studio)) {
        if (auto tracks = session_tracks(*session)) {
            audible = plevik::info::audible_tracks(*tracks, request.armed ? std::optional<std::string_view>(
                                                                                request.armed->track)
                                                                          : std::nullopt);
        }
    }
    transport::PassView view;
    view.from_bar = request.from_bar;
    view.to_bar = plan->to_bar;
    if (request.count_in_bars > 0) view.count_in_bars = request.count_in_bars;
    view.start_frame = plan->start;
    view.end_frame = end;
    view.audible_tracks = std::move(audible);
    view.song = song_name_of(request.studio);
    if (request.armed) {
        view.armed_track = request.armed->track;
        view.hear_previous = request.armed->hear_previous;
        // Read from the request, not the local capture, which is reset for instruments; a note
        // pass thus keeps its snapping in the view.
        if (request.armed->capture && request.armed->capture->session) {
            view.snapping = request.armed->capture->session->snapping;
        }
    }
    view.metronome = request.metronome;
    view.loop = request.loop;
    // The view is built without the lock and moved in as one step, so a reader under the lock sees
    // it whole.
    service::lock_service(*service)->pass_view = std::move(view);

    const std::string mode = request.loop ? "loop"
                             : (request.armed && request.armed->take)
                                 ? "take after " + bar_text(request.count_in_bars) + " count-in bar(s)"
                                 : "once";
    // Counted from before the sync, so the time includes waiting for the load.
    const auto ms = threads::elapsed_ms(std::chrono::steady_clock::now() - started_at);
    engine_files::append_trace_log("song pass " + std::to_string(*pass_id) + ": bars " + bar_text(request.from_bar) +
                                   " → " + bar_text(plan->to_bar) + " (" + mode + "), " + armed_label(armed_track) +
                                   (synced->reloaded ? ", after a reload" : "") + " in " + std::to_string(ms) + " ms");
    return control::SongPassResponse{*pass_id, plan->start, plan->record_start, end, plan->to_bar,
                                     armed_track && armed_track->instrument, synced->reloaded, synced->project};
}

}  // namespace song_pass

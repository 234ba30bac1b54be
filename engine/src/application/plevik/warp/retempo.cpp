/*
 * Carries a session from one tempo map to another in three stages, run in order by apply_retempo.
 * Planning groups the clips into spans, checks what can be refused and lists the stretch jobs; the
 * jobs then render their files; after that the new takes are appended, the clips stored and the
 * automation moved. The stages are tied together by index: span k of a track is remapped[k],
 * jobs[first_job + k] and, once appended, take base + k, while clip_span[i] leads from clip i to
 * its span. These lists must therefore keep their order from planning to the end.
 */
#include "application/plevik/warp/retempo.hpp"

#include <algorithm>
#include <utility>

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/warp/frames.hpp"
#include "application/plevik/warp/stretch_jobs.hpp"
#include "application/plevik/warp/take_files.hpp"

namespace plevik::retempo {

namespace {

// Seconds of extra source audio taken on both sides of a span, as far as the take has them. A span
// reading 2.0 to 5.0 s of a 5.2 s take is rendered from 1.5 to 5.2 s.
constexpr double kMargin = 0.5;

EditOutcome refused(RefusalDto r) { return EditOutcome::refused(std::move(r)); }

// What planning leaves for the document stage of one track. The clip_span inside spans has one
// entry per clip and remapped has one per span, so nothing may be filtered or sorted between the
// two stages. first_job points into the job list shared by all tracks.
struct TrackPlan {
    std::size_t track = 0;
    std::vector<Clip> clips;
    TrackSpans spans;
    std::vector<tempo::RemappedSpan> remapped;
    std::size_t first_job = 0;
};

// A missing or non-string name gives an empty string, which check_track_folder refuses before any
// job is planned.
std::string track_name(const json::Value& track) {
    const json::Value* n = track.get("name");
    return n && n->is_string() ? n->as_string() : std::string();
}

// Clips count takes from 0 and the message counts from 1, so a clip with take 0 on a track without
// takes reports missing take 1. An entry without a string "file" is answered the same way.
std::expected<std::string, RefusalDto> span_take_file(const json::Array& takes, std::uint64_t take) {
    const json::Value* file = take < takes.size() ? takes[take].get("file") : nullptr;
    if (file && file->is_string()) return file->as_string();
    return std::unexpected(broken_refusal("clip reads a missing take " + std::to_string(take + 1)));
}

// The spans of one track remapped, and one job per span.
std::expected<void, RefusalDto> plan_jobs(const EditContext& ctx, const tempo::TempoMap& old_map,
                                          const tempo::TempoMap& new_map, const std::string& name,
                                          TrackPlan& plan, std::vector<StretchJob>& jobs) {
    const json::Array& takes = track_takes(ctx, plan.track);
    for (const TakeSpan& s : plan.spans.spans) {
        auto file = span_take_file(takes, s.take);
        if (!file) return std::unexpected(std::move(file.error()));
        auto length = studio_wav_seconds(ctx, *file);
        if (!length) return std::unexpected(broken_refusal(length.error()));
        const double start = std::max(s.first_source_s - kMargin, 0.0);
        const double end = std::min(s.last_source_s + kMargin, *length);
        // A span that begins beyond the end of the file would put end below start; the max turns
        // that into a width of 0 instead of a negative one.
        const double width = std::max(end, start) - start;
        // The anchor is position minus source time, so anchor plus start is where the widened
        // slice begins on the old timeline: anchor 2.0 and start 2.5 give 4.5 s.
        plan.remapped.push_back(tempo::remap_span(old_map, new_map, s.take, start, s.anchor_s + start, width));
    }
    // Taken before this track's jobs are pushed, so that jobs[first_job + k] belongs to
    // remapped[k].
    plan.first_job = jobs.size();
    std::uint64_t n = takes.size();
    for (const tempo::RemappedSpan& r : plan.remapped) {
        // Each search starts one past the number just planned, because the files of planned jobs
        // do not exist yet and their numbers would still look free. With 3 takes and prise_5 on
        // disk, two spans get 4 and 6.
        n = free_take_number(ctx.studio, name, n + 1);
        auto file = span_take_file(takes, r.take);
        if (!file) return std::unexpected(std::move(file.error()));
        StretchJob job;
        job.source_file = std::move(*file);
        job.track = name;
        job.number = n;
        job.new_file = take_file_name(name, n);
        job.key_points = r.key_points;
        job.take = r.take;
        job.source_start_s = r.source_start_s;
        job.old_position_s = r.start_s;
        job.new_position_s = r.new_start_s;
        job.old_duration_s = r.duration_s;
        job.new_duration_s = r.new_duration_s;
        jobs.push_back(std::move(job));
    }
    return {};
}

json::Value copy_or_null(const json::Value& object, std::string_view key) {
    const json::Value* v = object.get(key);
    return v ? *v : json::Value();
}

}  // namespace

RefusalDto broken_refusal(std::string_view text) { return broken_session_refusal(std::string(text)); }

TrackSpans take_spans(const std::vector<Clip>& clips) {
    TrackSpans out;
    // Rounded anchors, parallel to out.spans. Only the comparison uses them; the span keeps the
    // unrounded origin of its first clip.
    std::vector<std::int64_t> keys;
    for (const Clip& c : clips) {
        const std::int64_t key = warp::round_i64(c.origin() * 1'000'000.0);
        std::size_t k = 0;
        while (k < out.spans.size() && !(out.spans[k].take == c.take && keys[k] == key)) ++k;
        if (k == out.spans.size()) {
            out.spans.push_back({c.take, c.origin(), c.start_s, c.start_s + c.length()});
            keys.push_back(key);
        } else {
            out.spans[k].first_source_s = std::min(out.spans[k].first_source_s, c.start_s);
            out.spans[k].last_source_s = std::max(out.spans[k].last_source_s, c.start_s + c.length());
        }
        out.clip_span.push_back(k);
    }
    return out;
}

json::Value retime_pitch_edits(const tempo::TempoMap& old_map, const tempo::TempoMap& new_map, const Clip& before,
                               const Clip& after, json::Value pitch) {
    json::Value* edits = pitch.get("edits");
    if (!edits || !edits->is_array()) return pitch;
    // Edit times count from the clip's start, so they are shifted to session time by the old
    // position, remapped, and shifted back by the new one. From 120 to 60 bpm, with the clip going
    // from 2 to 4 s, an edit at 0.5 s lasting 0.25 s covers 2.5 to 2.75 s, then 5.0 to 5.5 s, and
    // is stored as start 1.0 and duration 0.5.
    const double c = before.position_s;
    const double p = after.position_s;
    // An absent or non-numeric time counts as 0, and the result is still written back as a number.
    auto number = [](const json::Value& e, std::string_view key) {
        const json::Value* v = e.get(key);
        return v && v->is_number() ? v->number().as_double() : 0.0;
    };
    for (json::Value& e : edits->as_array()) {
        if (!e.is_object()) continue;
        const double s = number(e, "start_s");
        const double d = number(e, "duration_s");
        const double a = tempo::remap_seconds(old_map, new_map, c + s) - p;
        // The end is remapped by itself rather than scaling the duration, which keeps the length
        // right when an edit crosses a tempo change.
        const double b = tempo::remap_seconds(old_map, new_map, c + s + d);
        e.as_object().set("start_s", json::Value(a));
        e.as_object().set("duration_s", json::Value(std::max(b - p - a, 0.0)));
    }
    return pitch;
}

Clip retime_clip(const Clip& clip, const tempo::RemappedSpan& span, std::size_t first_new_take, std::size_t k,
                 const tempo::TempoMap& old_map, const tempo::TempoMap& new_map) {
    const double p = tempo::remap_seconds(old_map, new_map, clip.position_s);
    const double e = tempo::remap_seconds(old_map, new_map, clip.position_s + clip.length());
    Clip out = clip;
    out.take = first_new_take + k;
    out.position_s = p;
    // The new take begins at new_start_s on the new timeline, so the distance from there is the
    // offset to read from: a clip at 4.0 s in a span starting at 3.0 s reads from 1.0 s.
    out.start_s = std::max(p - span.new_start_s, 0.0);
    out.duration_s = std::max(e - p, 0.0);
    // Fades keep their length in seconds but are cut to half of the new clip, so the two cannot
    // overlap. A 0.8 s fade on a clip shrunk to 0.5 s becomes 0.25 s.
    const double half = std::max((e - p) / 2.0, 0.0);
    out.fade_in_s = std::min(clip.fade_in_s, half);
    out.fade_out_s = std::min(clip.fade_out_s, half);
    // Needs out.position_s to be set already, since the edits are rebased onto it.
    if (clip.pitch) out.pitch = retime_pitch_edits(old_map, new_map, clip, out, *clip.pitch);
    return out;
}

std::vector<Clip> retime_clips(const std::vector<Clip>& clips, const std::vector<std::size_t>& clip_span,
                               const std::vector<tempo::RemappedSpan>& spans, std::size_t first_new_take,
                               const tempo::TempoMap& old_map, const tempo::TempoMap& new_map) {
    std::vector<Clip> out;
    out.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i)
        out.push_back(retime_clip(clips[i], spans[clip_span[i]], first_new_take, clip_span[i], old_map, new_map));
    return out;
}

void retime_automation(EditContext& ctx, const tempo::TempoMap& old_map, const tempo::TempoMap& new_map) {
    json::Value* tracks = ctx.document.get("tracks");
    if (!tracks || !tracks->is_array()) return;
    for (json::Value& track : tracks->as_array()) {
        json::Value* lanes = track.get("automation");
        if (!lanes || !lanes->is_array()) continue;
        for (json::Value& lane : lanes->as_array()) {
            json::Value* points = lane.get("points");
            if (!points || !points->is_array()) continue;
            for (json::Value& point : points->as_array()) {
                json::Value* x = point.get("position_s");
                if (x && x->is_number())
                    *x = json::Value(std::max(tempo::remap_seconds(old_map, new_map, x->number().as_double()), 0.0));
            }
        }
    }
}

EditOutcome apply_retempo(EditContext& ctx, const tempo::TempoMap& old_map_in) {
    const tempo::TempoMap old_map = old_map_in;  // the caller may lend the context's own map
    auto built = session_tempo_map(ctx.document);
    if (!built) return refused(broken_refusal(built.error()));
    // new_map refers to this member and is read until the end of the call, so the context's map
    // must not be assigned again below.
    ctx.tempo_map = std::move(*built);
    const tempo::TempoMap& new_map = ctx.tempo_map;
    if (new_map.spec() == old_map.spec()) return EditOutcome::applied();

    std::vector<TrackPlan> plans;
    std::vector<StretchJob> jobs;
    const json::Value* tracks = ctx.document.get("tracks");
    const std::size_t count = tracks && tracks->is_array() ? tracks->as_array().size() : 0;
    for (std::size_t t = 0; t < count; ++t) {
        const json::Value& track = track_at(ctx, t);
        if (!track.is_object()) continue;
        auto clips = parse_track_clips_at(ctx, t);
        if (!clips) return refused(std::move(clips.error()));
        // Stands before the frozen test, so a frozen instrument track or a frozen track without
        // clips does not refuse the retempo.
        if (clips->empty() || track_is_instrument(ctx, t)) continue;
        const std::string name = track_name(track);
        if (const json::Value* frozen = track.get("frozen"); frozen && frozen->is_bool() && frozen->as_bool()) {
            json::Object params;
            params.push_unique("track", json::Value(name));
            return refused(session_refusal("track.frozen", std::move(params)));
        }
        if (auto ok = check_track_folder(name, track_takes(ctx, t).size() + 1); !ok)
            return refused(std::move(ok.error()));
        TrackPlan plan;
        plan.track = t;
        // Must come before the next line moves the clips away.
        plan.spans = take_spans(*clips);
        plan.clips = std::move(*clips);
        if (auto ok = plan_jobs(ctx, old_map, new_map, name, plan, jobs); !ok) return refused(std::move(ok.error()));
        plans.push_back(std::move(plan));
    }

    // The document is still unchanged here, so a failing stretch leaves its takes, clips and
    // automation as they were.
    if (auto ran = run_all_stretch_jobs(jobs, ctx.studio); !ran) return refused(broken_refusal(ran.error()));

    for (TrackPlan& plan : plans) {
        // The take count before the append, which makes base + k the index of span k's new take.
        const std::size_t base = track_takes(ctx, plan.track).size();
        json::Array added;
        const json::Array& takes = track_takes(ctx, plan.track);
        for (std::size_t k = 0; k < plan.remapped.size(); ++k) {
            const tempo::RemappedSpan& r = plan.remapped[k];
            const json::Value source = r.take < takes.size() ? takes[r.take] : json::Value();
            json::Object take;
            // Read only after the run, because a job whose planned number was taken meanwhile now
            // holds a different file name.
            take.push_unique("file", json::Value(jobs[plan.first_job + k].new_file));
            take.push_unique("start_bar", json::Value(warp::round4_away(tempo::seconds_to_bar(new_map, r.new_start_s))));
            take.push_unique("date", copy_or_null(source, "date"));
            take.push_unique("latency_samples", json::Value(0u));
            take.push_unique("analysis", json::Value(json::Object{}));
            take.push_unique("engine", json::Value(""));
            take.push_unique("retempo_of", copy_or_null(source, "file"));
            added.push_back(json::Value(std::move(take)));
        }
        json::Array& list = track_takes_mut(ctx, plan.track);
        for (json::Value& v : added) list.push_back(std::move(v));
        std::vector<Clip> clips =
            retime_clips(plan.clips, plan.spans.clip_span, plan.remapped, base, old_map, new_map);
        clips = clips::collect_sized_clips(std::move(clips));
        if (auto ok = store_track_clips_checked(ctx, plan.track, std::move(clips)); !ok)
            return refused(std::move(ok.error()));
    }

    // Outside the loop over the plans, because tracks without a plan have automation to move too.
    retime_automation(ctx, old_map, new_map);
    json::Object detail;
    detail.push_unique("stretched_takes", json::Value(static_cast<std::uint64_t>(jobs.size())));
    ctx.detail = json::Value(std::move(detail));
    return EditOutcome::applied();
}

}  // namespace plevik::retempo

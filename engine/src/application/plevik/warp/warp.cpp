/*
 * Applies warp markers, pairs of source and target seconds, to a clip by rendering a stretched
 * take and pointing the clip at it. A record kept in the clip remembers the source region, so a
 * later edit renders from that source again and an empty marker list restores it. The markers are
 * checked and turned into key frames, the source audio is cut and stretched, and the result is
 * written under a free take number. Only then are the take list and the clip changed. Each failure
 * comes back as a refusal.
 */
#include "application/plevik/warp/warp.hpp"

#include <algorithm>
#include <cmath>

#include "adapters/wav.hpp"
#include "application/plevik/clips/clips.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/warp/frames.hpp"
#include "application/plevik/warp/take_files.hpp"
#include "domain/tempo.hpp"
#include "domain/time_stretch.hpp"

namespace plevik::warp {

namespace {

// Least distance in seconds between neighbouring points, required on the source line and on the
// target line.
constexpr double kMinGap = 0.005;
// Ratios are target time over source time, so 0.25 is four times faster and 4.0 four times slower.
// Both limits are allowed.
constexpr double kMinRatio = 0.25;
constexpr double kMaxRatio = 4.0;
constexpr double kTailStep = 0.5;
// Largest difference in seconds at which a stored marker still counts as equal to a given one.
constexpr double kSame = 1e-6;

EditOutcome refused(RefusalDto r) { return EditOutcome::refused(std::move(r)); }

// The argument already counts from 1, so callers add one to a take index before passing it.
json::Value take_number(std::uint64_t index_plus_one) { return json::Value(json::Number::from_u64(index_plus_one)); }

json::Value detail_of(std::uint64_t take, std::size_t markers, bool rendered) {
    json::Object d;
    d.push_unique("take", take_number(take));
    d.push_unique("markers", json::Value(static_cast<std::uint64_t>(markers)));
    // The key is written only when no new audio was made; its absence is the usual case.
    if (!rendered) d.push_unique("rendered", json::Value(false));
    return json::Value(std::move(d));
}

json::Value numbers_json(const std::vector<double>& v) {
    json::Array a;
    a.reserve(v.size());
    for (double x : v) a.push_back(json::Value(x));
    return json::Value(std::move(a));
}

// The op's list, else the stored one, else none.
std::vector<double> user_list(const std::optional<std::vector<double>>& given, const json::Value* stored,
                              std::string_view key) {
    // A given list wins even when it is empty, which is how an edit clears the stored one. Only an
    // absent list falls back to the record.
    if (given) return *given;
    const json::Value* list = stored ? stored->get(key) : nullptr;
    return list && list->is_array() ? numbers_from_json(list->as_array()) : std::vector<double>{};
}

// Markers are compared by position, so the same pairs in another order count as different and lead
// to a new render. Stored entries that are not number pairs are left out before the sizes are
// compared.
bool same_markers(const json::Value& record, std::span<const WarpMarker> markers) {
    const json::Value* stored = record.get("markers");
    if (!stored || !stored->is_array()) return false;
    const std::vector<WarpMarker> pairs = marker_pairs_from_json(stored->as_array());
    if (pairs.size() != markers.size()) return false;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        if (std::fabs(pairs[i].first - markers[i].first) > kSame ||
            std::fabs(pairs[i].second - markers[i].second) > kSame)
            return false;
    return true;
}

std::vector<time_stretch::KeyFrame> stretch_keys(const std::vector<KeyFrame>& keys) {
    std::vector<time_stretch::KeyFrame> out;
    out.reserve(keys.size());
    // The source index becomes unsigned here, so a negative one is raised to 0; converted as it
    // is, it would wrap to a huge position.
    for (const KeyFrame& k : keys)
        out.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(k.source, 0)), k.target});
    return out;
}

}  // namespace

// Returns the take, start and duration to render from. For a clip still as the last warp left it,
// that is the region in the record; otherwise it is the clip's own region.
std::tuple<std::uint64_t, double, double> warp_source(const Clip& clip) {
    const double duration = clip.duration_s.value_or(0.0);
    std::tuple<std::uint64_t, double, double> own{clip.take, clip.start_s, duration};
    const json::Value* warp = clip.other.find("warp");
    if (!warp) return own;
    const json::Value* rendered = warp->get("rendered_s");
    // A missing rendered length becomes -1, which no duration of zero or more can match, so such a
    // record is not used.
    const double r = rendered && rendered->is_number() ? rendered->number().as_double() : -1.0;
    // A warp leaves the clip starting at 0 with exactly the rendered length. If either has
    // changed, say a 2 s render trimmed to 1.5 s, the recorded region no longer matches what the
    // clip plays, and the clip is taken as its own source.
    if (std::fabs(clip.start_s) > 1e-6 || std::fabs(duration - r) > 0.001) return own;
    const json::Value* take = warp->get("take");
    const json::Value* start = warp->get("start_s");
    const json::Value* length = warp->get("duration_s");
    if (!take || !take->is_u64() || !start || !start->is_number() || !length || !length->is_number()) return own;
    return {take->number().u, start->number().as_double(), length->number().as_double()};
}

std::expected<WarpPlan, RefusalDto> warp_key_frames(std::span<const WarpMarker> markers, double duration_s,
                                                    std::uint32_t sample_rate) {
    // The origin is added as a fixed point so that the first marker is checked against the start
    // of the region like any other pair.
    std::vector<WarpMarker> points{{0.0, 0.0}};
    for (const WarpMarker& m : markers)
        if (!(m.first < kMinGap && m.second < kMinGap)) points.push_back(m);
    // The values are copied, not bound by reference, because adding the end point below may move
    // the vector's storage.
    const auto [last_s, last_t] = points.back();
    const std::size_t kept = points.size() - 1;
    // Past the last marker the audio keeps its own speed, so the end is shifted by that marker's
    // offset. With a duration of 10 and a last marker (1, 2), the end point is (10, 11).
    points.emplace_back(duration_s, duration_s - last_s + last_t);

    for (std::size_t i = 1; i < points.size(); ++i) {
        const double ds = points[i].first - points[i - 1].first;
        const double dt = points[i].second - points[i - 1].second;
        // The floor avoids dividing by zero when two points share a source time. The gap test
        // refuses that pair anyway, as it does unordered markers, whose difference is negative.
        const double ratio = dt / std::max(ds, 1e-9);
        if (ds < kMinGap || dt < kMinGap || ratio < kMinRatio || ratio > kMaxRatio) {
            json::Object params;
            params.push_unique("at_s", json::Value(points[i].second));
            return std::unexpected(RefusalDto{"clip", "clip.warp_markers", json::Value(std::move(params))});
        }
    }

    const double rate = static_cast<double>(sample_rate);
    WarpPlan plan;
    // Runs over the kept markers only; the origin at index 0 and the end point after them are not
    // key frames.
    for (std::size_t i = 1; i <= kept; ++i)
        plan.key_frames.push_back({round_i64(points[i].first * rate), round_i64(points[i].second * rate)});
    // Pins the tail to normal speed with a key frame every half second, stopping 0.25 s before the
    // end. For a duration of 4 and a last marker (2, 3), source times 2.5, 3.0 and 3.5 go to 3.5,
    // 4.0 and 4.5.
    for (double t = last_s + kTailStep; t < duration_s - 0.25; t += kTailStep)
        plan.key_frames.push_back({round_i64(t * rate), round_i64((last_t + t - last_s) * rate)});
    plan.target_s = duration_s - last_s + last_t;
    return plan;
}

std::vector<WarpMarker> marker_pairs_from_json(const json::Array& array) {
    std::vector<WarpMarker> out;
    for (const json::Value& e : array) {
        if (!e.is_array()) continue;
        const json::Array& p = e.as_array();
        if (p.size() < 2 || !p[0].is_number() || !p[1].is_number()) continue;
        out.emplace_back(p[0].number().as_double(), p[1].number().as_double());
    }
    return out;
}

std::vector<double> numbers_from_json(const json::Array& array) {
    std::vector<double> out;
    for (const json::Value& e : array)
        if (e.is_number()) out.push_back(e.number().as_double());
    return out;
}

json::Array markers_to_json(std::span<const WarpMarker> markers) {
    json::Array out;
    out.reserve(markers.size());
    for (const auto& [s, t] : markers) out.push_back(json::Value(json::Array{json::Value(s), json::Value(t)}));
    return out;
}

RefusalDto broken_from_error(std::string_view text) { return broken_session_refusal(std::string(text)); }

// Works on the parsed clips, which go back to the track only through store(). There are three ways
// to finish: no markers restores the source, unchanged markers keep the present render, and
// anything else makes a new take.
EditOutcome apply_warp(EditContext& ctx, std::string_view track, std::int64_t number,
                       std::span<const WarpMarker> markers, const std::optional<std::vector<double>>& added,
                       const std::optional<std::vector<double>>& ignored) {
    auto t = find_unfrozen_track(ctx, track);
    if (!t) return refused(std::move(t.error()));
    auto clips = parse_track_clips_at(ctx, *t);
    if (!clips) return refused(std::move(clips.error()));
    auto index = clips::resolve_clip_ref(clips->size(), number, track);
    if (!index) return refused(std::move(index.error()));
    Clip& clip = (*clips)[*index];
    // These are copies taken before the clip is changed, so they still describe the source when
    // the new record is written.
    const auto [source, s0, d0] = warp_source(clip);

    // Moves the clip list away, so it may run only once and as the last step; the clip reference
    // must not be used afterwards.
    auto store = [&]() -> EditOutcome {
        if (auto ok = store_track_clips_checked(ctx, *t, std::move(*clips)); !ok) return refused(std::move(ok.error()));
        return EditOutcome::applied();
    };

    // The user lists belong to the source region.
    const json::Value* stored_marks = clip.other.find("warp_marks");
    const json::Value marks_copy = stored_marks ? *stored_marks : json::Value();
    const std::vector<double> new_added = user_list(added, stored_marks ? &marks_copy : nullptr, "added");
    const std::vector<double> new_ignored = user_list(ignored, stored_marks ? &marks_copy : nullptr, "ignored");
    // This comes before the choice between the three endings, so changed lists are saved even when
    // nothing is rendered. When both are empty, the record is removed.
    if (!new_added.empty() || !new_ignored.empty()) {
        json::Object m;
        m.push_unique("take", json::Value(source));
        m.push_unique("start_s", json::Value(s0));
        m.push_unique("duration_s", json::Value(d0));
        m.push_unique("added", numbers_json(new_added));
        m.push_unique("ignored", numbers_json(new_ignored));
        clip.other.set("warp_marks", json::Value(std::move(m)));
    } else {
        clip.other.remove("warp_marks");
    }

    if (markers.empty()) {
        clip.other.remove("warp");
        clip.take = source;
        clip.start_s = s0;
        clip.duration_s = d0;
        ctx.detail = detail_of(source + 1, 0, true);
        return store();
    }

    // A source other than the clip's own take means warp_source accepted the record, so the clip
    // still shows that render uncut. With equal markers as well, rendering again would only add
    // another take.
    if (const json::Value* record = clip.other.find("warp"); record && source != clip.take &&
                                                              same_markers(*record, markers)) {
        ctx.detail = detail_of(clip.take + 1, markers.size(), false);
        return store();
    }

    // This is the first number to try; the writer goes higher when a file of that name is already
    // there, so a file's number can be above its place in the take list.
    const std::uint64_t first = track_takes(ctx, *t).size() + 1;
    // The track name becomes part of a path, so it is checked before any audio is read or written.
    if (auto ok = retempo::check_track_folder(track, first); !ok) return refused(std::move(ok.error()));
    auto file = clips::take_file_of(ctx, *t, source);
    if (!file) return refused(std::move(file.error()));
    auto audio = wav::read_wav_f32(ctx.studio / *file);
    if (!audio) return refused(broken_from_error(audio.error().display()));
    // Keeps the division by the channel count below from dividing by zero.
    const std::uint16_t channels = std::max<std::uint16_t>(audio->channels, 1);
    const std::uint32_t rate = audio->sample_rate;

    auto plan = warp_key_frames(markers, d0, rate);
    if (!plan) return refused(std::move(plan.error()));

    const std::vector<float>& samples = *audio->samples;
    const std::uint64_t frames = samples.size() / channels;
    // Keeps the start within the file, so the subtraction of a from frames below cannot wrap.
    const std::uint64_t a = std::min(round_u64(s0 * rate), frames);
    const std::uint64_t length = round_u64(d0 * rate);
    // The length is compared with what remains, since a + length could overflow. With 96000
    // frames, a start of 72000 and a length of 48000, b becomes 96000 and the slice has 24000
    // frames.
    const std::uint64_t b = std::min(length > frames - a ? frames : a + length, frames);
    // Frame positions are multiplied by the channel count because samples are interleaved. The
    // span owns nothing, so the audio must live until the stretch is done.
    const std::span<const float> slice(samples.data() + a * channels, (b - a) * channels);

    const std::uint64_t target = round_u64(plan->target_s * rate);
    const auto keys = stretch_keys(plan->key_frames);
    auto stretched = time_stretch::stretch_with_key_frames(slice, channels, rate, keys, target);
    if (!stretched) return refused(broken_from_error(stretched.error()));

    auto written = retempo::write_new_take(ctx.studio, track, first, *stretched, channels, rate);
    if (!written) return refused(broken_from_error(written.error()));

    const json::Array& takes_before = track_takes(ctx, *t);
    // Points into the take list, so the date is copied into the new take before that list grows,
    // which could move its elements.
    const json::Value* date = source < takes_before.size() ? takes_before[source].get("date") : nullptr;
    json::Object take;
    take.push_unique("file", json::Value(written->file));
    take.push_unique("start_bar", json::Value(round4_away(tempo::seconds_to_bar(ctx.tempo_map, clip.position_s))));
    take.push_unique("date", date ? *date : json::Value());
    take.push_unique("latency_samples", json::Value(0u));
    json::Object analysis;
    analysis.push_unique("edit", json::Value("warp"));
    take.push_unique("analysis", json::Value(std::move(analysis)));
    take.push_unique("engine", json::Value(""));
    take.push_unique("warp_of", json::Value(*file));
    json::Array& takes = track_takes_mut(ctx, *t);
    takes.push_back(json::Value(std::move(take)));
    const std::uint64_t count = takes.size();

    // Taken from the whole number of frames and not from the plan, so it is the true length of the
    // file. The same value goes into the clip and the record, which lets warp_source recognise the
    // render later.
    const double rendered_s = static_cast<double>(target) / static_cast<double>(rate);
    // The new take was added last, so its index is count - 1, while the detail reports count, its
    // number from 1.
    clip.take = count - 1;
    clip.start_s = 0.0;
    clip.duration_s = rendered_s;
    json::Object record;
    // Records the original region and not the take just rendered, so repeated warps do not stretch
    // audio that is already stretched.
    record.push_unique("take", json::Value(source));
    record.push_unique("start_s", json::Value(s0));
    record.push_unique("duration_s", json::Value(d0));
    record.push_unique("rendered_s", json::Value(rendered_s));
    record.push_unique("markers", json::Value(markers_to_json(markers)));
    clip.other.set("warp", json::Value(std::move(record)));
    ctx.detail = detail_of(count, markers.size(), true);
    return store();
}

EditOutcome apply_clip_warp(const ClipEdit::Warp& edit, EditContext& ctx) {
    return apply_warp(ctx, edit.track, edit.clip, edit.markers, edit.added, edit.ignored);
}

}  // namespace plevik::warp

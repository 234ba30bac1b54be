/*
 * Applies settings, marker, period and block edits to a song document, choosing the branch by the
 * variant held in the request, and puts such an edit into a short text. Settings deal with tempo
 * and time signature first, because these can move audio clips, and then with key, sample rate and
 * fades. Clip times are kept in seconds, so a new tempo either rescales them here or, when the
 * audio is to follow, goes through the retempo step with the old tempo map. Marker edits share the
 * list and the text helpers of the periods module.
 */
#include "application/plevik/songs/project.hpp"

#include <charconv>
#include <cmath>

#include "application/plevik/blocks/blocks.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/songs/periods.hpp"
#include "application/plevik/warp/retempo.hpp"
#include "domain/music_keys.hpp"

namespace plevik::project {

namespace {

constexpr double kMinBpm = 20.0;
constexpr double kMaxBpm = 400.0;
// Counts as the fade length when the document holds none, so the range check in apply_settings has
// a value to test.
constexpr double kDefaultFadeMs = 10.0;

bool bpm_in_range(double bpm) { return bpm >= kMinBpm && bpm <= kMaxBpm; }  // false for NaN

RefusalDto bpm_refusal(double bpm) {
    json::Object params;
    params.push_unique("bpm", json::Value(bpm));
    return session_refusal("session.bpm_out_of_range", std::move(params));
}

// A whole decimal number with at most one leading sign, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    // std::from_chars accepts a minus but not a plus, so the plus is taken off by hand. What
    // follows could still start with a minus, so "+-3" has to be ruled out separately.
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Parsing stops at the first character that does not fit, so the end pointer must be checked
    // to refuse "4x"; the error code covers overflow and text without digits.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Scaling all times of a clip by one ratio keeps it on the same bars when the bar length changes.
// From 120 to 60 bpm the ratio is 2, and a clip at 4 s moves to 8 s. MIDI clips are placed in bars
// and need no change.
void rescale_clips(json::Value& document, double ratio) {
    json::Value* tracks = document.get("tracks");
    if (!tracks || !tracks->is_array()) return;
    for (json::Value& track : tracks->as_array()) {
        json::Value* clips = track.get("clips");
        if (!clips || !clips->is_array()) continue;
        for (json::Value& clip : clips->as_array()) {
            for (std::string_view key : {"position_s", "start_s", "duration_s", "fade_in_s", "fade_out_s"}) {
                json::Value* v = clip.get(key);
                // Fields that are missing stay missing; none is created here.
                if (v && v->is_number()) *v = json::Value(v->number().as_double() * ratio);
            }
        }
    }
}

EditOutcome apply_marker(EditContext& ctx, const ProjectEdit::Marker& m) {
    json::Array markers = periods::markers_of(ctx.document);
    // The predicate keeps only a view of the name, so the string passed in must outlive the call
    // that uses it.
    auto named = [](std::string_view name) {
        return [name](const json::Value& e) {
            const json::Value* n = e.get("name");
            return n && n->is_string() && n->as_string() == name;
        };
    };
    if (m.action == "remove") {
        if (std::none_of(markers.begin(), markers.end(), named(m.name))) {
            json::Object params;
            params.push_unique("marker", json::Value(m.name));
            return EditOutcome::refused(session_refusal("session.marker_unknown", std::move(params)));
        }
        // Takes out every entry with this name, a period included, since both kinds share the
        // list.
        std::erase_if(markers, named(m.name));
    } else if (m.action == "add") {
        if (!m.bar) {
            json::Object params;
            params.push_unique("action", json::Value("add"));
            return EditOutcome::refused(session_refusal("session.bar_required", std::move(params)));
        }
        const std::string name = periods::trim_unicode(m.name);
        // The length is measured in characters after trimming, with the same limit as for periods.
        if (name.empty() || periods::char_count(name) > periods::kMaxNameLength)
            return EditOutcome::refused(session_refusal("session.marker_empty", {}));
        if (*m.bar < 1.0) return EditOutcome::refused(session_refusal("session.marker_before_start", {}));
        // Adding a name that exists moves it: "Chorus" at bar 9, added again at 17, leaves one
        // entry at 17.
        std::erase_if(markers, named(name));
        json::Object entry;
        entry.push_unique("name", json::Value(name));
        entry.push_unique("bar", json::Value(*m.bar));
        markers.push_back(json::Value(std::move(entry)));
        periods::sort_by_bar(markers);
    } else {
        json::Object params;
        params.push_unique("action", json::Value(m.action));
        return EditOutcome::refused(session_refusal("session.unknown_action", std::move(params)));
    }
    ctx.document.as_object().set("markers", json::Value(std::move(markers)));
    return EditOutcome::applied();
}

std::expected<EditOutcome, std::string> apply_settings(EditContext& ctx, const ProjectEdit::Settings& s) {
    if (s.bpm && s.audio_follows) {
        // Passing no bpm makes this call rescale clips only for a changed numerator; the tempo
        // change is left to the retempo step below.
        if (auto r = apply_tempo_settings(ctx, std::nullopt, s.time_signature); !r.is_applied()) return r;
        // The call above has checked only the stored tempo, so the new one needs its own test.
        if (!bpm_in_range(*s.bpm)) return EditOutcome::refused(bpm_refusal(*s.bpm));
        // Has to be built before the new bpm is written, because afterwards the document no longer
        // holds the old tempo.
        auto old_map = session_tempo_map(ctx.document);
        if (!old_map) return EditOutcome::refused(broken_session_refusal(old_map.error()));
        if (*s.bpm != session_bpm(ctx.document)) ctx.document.as_object().set("bpm", json::Value(*s.bpm));
        if (auto r = retempo::apply_retempo(ctx, *old_map); !r.is_applied()) return r;
    } else if (auto r = apply_tempo_settings(ctx, s.bpm, s.time_signature); !r.is_applied()) {
        return r;
    }

    json::Object& doc = ctx.document.as_object();
    if (s.key) {
        auto key = music_keys::parse_key(*s.key);
        if (!key) {
            json::Object params;
            params.push_unique("key", json::Value(key.error().text));
            return EditOutcome::refused(session_refusal("session.key_invalid", std::move(params)));
        }
        // Stores what parse_key returns, not the text as it was given.
        doc.set("key", json::Value(std::move(*key)));
    }
    if (s.sample_rate) {
        const std::int64_t sr = *s.sample_rate;
        if (sr != 22050 && sr != 44100 && sr != 48000 && sr != 96000) {
            json::Object params;
            params.push_unique("sample_rate", json::Value(json::Number::from_i64(sr)));
            return EditOutcome::refused(session_refusal("session.sample_rate_unsupported", std::move(params)));
        }
        doc.set("sr", json::Value(json::Number::from_i64(sr)));
    }
    for (auto [key, given] : {std::pair{"auto_fade_in_ms", s.auto_fade_in_ms},
                              std::pair{"auto_fade_out_ms", s.auto_fade_out_ms}}) {
        if (given) doc.set(key, json::Value(*given));
        // The test runs on what the document now holds, whether or not the edit set it: a stored
        // fade of 2000 is refused even if only the key was to change.
        const json::Value* stored = doc.find(key);
        const double ms = stored && stored->is_number() ? stored->number().as_double() : kDefaultFadeMs;
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(ms >= 0.0 && ms <= 1000.0)) return EditOutcome::refused(session_refusal("session.auto_fade_range", {}));
    }
    return EditOutcome::applied();
}

}  // namespace

// Only builds the refusal; the test itself is parse_strict_signature.
RefusalDto check_time_signature(std::string_view signature) {
    json::Object params;
    params.push_unique("signature", json::Value(signature));
    return session_refusal("session.time_signature_invalid", std::move(params));
}

// Splits at the first slash, so a second one ends up in the denominator text and fails the number
// parse. "6/8" gives (6, 8), while "17/4", "4/3", "3/4/4" and " 3/4" with its leading space give
// nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_strict_signature(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto n = parse_i64(text.substr(0, slash));
    auto d = parse_i64(text.substr(slash + 1));
    if (!n || !d) return std::nullopt;
    if (*n < 1 || *n > 16) return std::nullopt;
    if (*d != 2 && *d != 4 && *d != 8 && *d != 16) return std::nullopt;
    return std::pair{*n, *d};
}

// All checks come before the first change, so a refusal from here leaves the document as it was. A
// stored signature that does not parse is refused too, even when only the bpm is new.
EditOutcome apply_tempo_settings(EditContext& ctx, std::optional<double> bpm,
                                 const std::optional<std::string>& time_signature) {
    json::Object& doc = ctx.document.as_object();
    const double old_bpm = session_bpm(ctx.document);
    const double new_bpm = bpm.value_or(old_bpm);
    if (!bpm_in_range(new_bpm)) return EditOutcome::refused(bpm_refusal(new_bpm));

    std::string text = "4/4";
    if (time_signature) {
        text = *time_signature;
    } else if (const json::Value* stored = doc.find("time_signature"); stored && stored->is_string()) {
        text = stored->as_string();
    }
    auto signature = parse_strict_signature(text);
    if (!signature) return EditOutcome::refused(check_time_signature(text));

    // The ratio is the new bar length over the old one. From 4/4 at 120 to 4/4 at 100 it is
    // (4/100) / (4/120) = 1.2, so a clip at 10 s moves to 12 s. From 4/4 at 120 to 3/4 at 90 it is
    // 1 and nothing moves.
    const double old_numerator = static_cast<double>(parse_time_signature(ctx.document).first);
    const double ratio =
        (static_cast<double>(signature->first) / new_bpm) / (old_numerator / old_bpm);
    // A stored numerator of 0 gives no bar length to follow.
    if (ratio != 1.0 && std::isfinite(ratio)) rescale_clips(ctx.document, ratio);

    // Must come after the old bpm and numerator have been read from the document, or the ratio
    // would compare the new values with themselves.
    if (bpm && *bpm != old_bpm) doc.set("bpm", json::Value(*bpm));
    if (time_signature) doc.set("time_signature", json::Value(*time_signature));
    return EditOutcome::applied();
}

// The branch is picked at compile time from the type of the edit. The last one takes whatever type
// is left, so a new kind of edit needs its own branch before it.
std::expected<EditOutcome, std::string> apply_project_edit(EditContext& ctx, const ProjectEdit& edit) {
    return std::visit(
        [&](const auto& op) -> std::expected<EditOutcome, std::string> {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, ProjectEdit::Settings>) {
                return apply_settings(ctx, op);
            } else if constexpr (std::is_same_v<T, ProjectEdit::Marker>) {
                return apply_marker(ctx, op);
            } else if constexpr (std::is_same_v<T, ProjectEdit::Period>) {
                return periods::apply_period_edit(ctx, op.action, op.name, op.new_name, op.start, op.end);
            } else {
                return blocks::apply_block_edit(ctx, op.action, op.from_bar, op.to_bar, op.destination_bar, op.tracks);
            }
        },
        edit.value);
}

}  // namespace plevik::project

namespace plevik {

namespace {
// Shortest text that reads back exactly, without a fraction for whole values.
std::string shortest(double v) {
    // The shortest form of a double fits easily into 64 characters, so the result needs no error
    // check. 3.0 gives "3" and 2.5 gives "2.5".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
}  // namespace

// Reads only the request, so it tells what was asked for, whether or not the edit was applied.
std::string describe_project_edit(const ProjectEdit& edit) {
    return std::visit(
        [](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, ProjectEdit::Settings>) return "settings";
            else if constexpr (std::is_same_v<T, ProjectEdit::Marker>) return "marker " + op.action + " (" + op.name + ")";
            else if constexpr (std::is_same_v<T, ProjectEdit::Period>) return "period " + op.action + " (" + op.name + ")";
            else
                return "block " + op.action + " (" + shortest(op.from_bar) + " \u2192 " + shortest(op.to_bar) +
                       " at " + shortest(op.destination_bar) + ")";
        },
        edit.value);
}

}  // namespace plevik

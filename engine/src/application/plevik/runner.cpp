/*
 * Runs one edit request against a studio folder and turns the outcome into an answer. run_edit
 * obtains the lock, run_locked chooses a path by the edit's family, and the lock is released once
 * the answer is built. Song and read requests go straight to their own handlers; history and the
 * remaining families work on a session document read first. Failures travel as an error string,
 * while a refused edit is an ordinary answer built by refusal_response. Where the session file is
 * written here, the journal commit follows the write.
 */
#include "application/plevik/runner.hpp"

#include <optional>

#include "adapters/history_journal.hpp"
#include "adapters/session_store.hpp"
#include "application/plevik/context.hpp"
#include "application/plevik/dispatch.hpp"
#include "application/plevik/document.hpp"
#include "application/plevik/read.hpp"
#include "application/plevik/song.hpp"
#include "json/compare.hpp"

namespace plevik {

namespace {

using Answer = std::expected<EditResponse, std::string>;

// The lock for this edit. A caller that says it holds the lock is believed
// only when a non-blocking attempt fails because somebody holds it; when the
// lock is free, the edit takes it like any other.
std::expected<session_store::StudioLock, std::string> take_lock(const EditRequest& request) {
    const std::filesystem::path studio(request.studio);
    // A default-constructed StudioLock stands for holding nothing, so a read does not take the
    // lock at all.
    if (request.edit.family() == Edit::Family::read) return session_store::StudioLock{};
    if (request.caller_holds_lock) {
        auto probe = session_store::try_lock_studio(studio);
        // The attempt succeeded, so nobody held the lock whatever the caller said. Keep it, or the
        // edit would run unlocked.
        if (probe) return std::move(*probe);
        // Only would_block confirms the caller's claim. Any other error falls through to
        // lock_studio, whose result or message then counts.
        if (probe.error().kind == session_store::IoKind::would_block) return session_store::StudioLock{};
    }
    auto lock = session_store::lock_studio(studio);
    if (!lock) return std::unexpected(lock.error().message);
    return std::move(*lock);
}

// Looks at the next journal step, writes its document, then commits the step together with
// `current`, the document read before the write. A failed write returns before the commit.
Answer run_history(const std::filesystem::path& studio, const Edit::History& history, const json::Value& current) {
    const std::string& direction = history.direction;
    if (direction != "undo" && direction != "redo") return std::unexpected("unknown history direction " + direction);
    const bool redo = direction == "redo";
    // The step is recorded only once the restored document is on disk.
    auto step = history_journal::peek_step(studio, redo);
    if (!step) return std::unexpected(step.error().message);
    // Two layers: an error was handled above, and an empty optional here means there is no step
    // left, which is a refusal and not a failure.
    if (!*step)
        return refusal_response(RefusalDto{"nothing", redo ? "error.nothing_to_redo" : "error.nothing_to_undo",
                                           json::Value(json::Object{})});
    if (auto w = session_store::write_session_json(studio, (*step)->document); !w)
        return std::unexpected(w.error().message);
    if (auto c = history_journal::commit_step(studio, **step, current); !c) return std::unexpected(c.error().message);
    // Counted after the commit, so the answer gives the undo and redo numbers as they stand after
    // this step.
    auto counts = history_journal::counts(studio);
    if (!counts) return std::unexpected(counts.error().message);
    json::Object detail;
    detail.push_unique("undo", json::Value(static_cast<std::uint64_t>(counts->undo)));
    detail.push_unique("redo", json::Value(static_cast<std::uint64_t>(counts->redo)));
    return EditResponse{true, std::nullopt, json::Value(std::move(detail))};
}

// Gives every clip without `duration_s` the length of its take file past its
// start, and drops clips of 0.01 s or less.
std::expected<void, std::string> fill_clip_durations(json::Value& document, const std::filesystem::path& studio) {
    // Needs an object, which run_locked has checked before any document edit starts.
    json::Value& tracks = document.as_object()["tracks"];
    if (!tracks.is_array()) return {};
    for (json::Value& track : tracks.as_array()) {
        if (!track.is_object()) continue;
        auto clips = parse_track_clips(track);
        if (!clips) return std::unexpected(clips.error());
        bool all_sized = true;
        for (const Clip& c : *clips) all_sized = all_sized && c.duration_s.has_value();
        // A track whose clips all have a duration, or that has no clips, is left as it is; the
        // 0.01 s limit below applies only to tracks that get rewritten.
        if (all_sized) continue;
        const json::Value* takes_v = track.get("takes");
        // Used when `takes` is missing or not an array; every index is then out of range, so the
        // first unsized clip ends in the missing take error.
        static const json::Array kNoTakes;
        const json::Array& takes = takes_v && takes_v->is_array() ? takes_v->as_array() : kNoTakes;
        for (Clip& c : *clips) {
            if (c.duration_s) continue;
            // `take` counts from 0 in the clip but from 1 in the message: index 2 in a track with
            // two takes reports take 3.
            const json::Value* file = c.take < takes.size() ? takes[c.take].get("file") : nullptr;
            if (!file || !file->is_string())
                return std::unexpected("clip reads a missing take " + std::to_string(c.take + 1));
            auto seconds = probe_wav_seconds(studio / std::filesystem::path(file->as_string()));
            if (!seconds) return std::unexpected(seconds.error());
            // A 10 s file with start 2.5 gives 7.5 s. Start 9.995 gives about 0.005 s and start 12
            // gives -2 s, and both are dropped below.
            c.duration_s = *seconds - c.start_s;
        }
        std::vector<Clip> sized;
        for (Clip& c : *clips)
            if (c.duration_s && *c.duration_s > 0.01) sized.push_back(std::move(c));
        write_clips(track.as_object(), sized);
    }
    return {};
}

// Edits a filled-in copy and keeps `read_copy` as it was read, because that is the document handed
// to the journal. An error, a refusal or an edit without effect returns before anything is written
// here.
Answer run_document_edit(const std::filesystem::path& studio, const Edit& edit, json::Value read_copy) {
    json::Value working = read_copy;
    auto map = session_tempo_map(working);
    if (!map) return std::unexpected(map.error());
    if (auto f = fill_clip_durations(working, studio); !f) return std::unexpected(f.error());
    EditContext ctx{std::move(*map), std::move(working), json::Value(), studio};
    // Copied after the durations are filled in, so that filling alone does not count as a change.
    // Compared with `read_copy`, an edit without effect could look like one and be saved.
    const json::Value before = ctx.document;
    auto outcome = dispatch_edit(edit, ctx);
    if (!outcome) return std::unexpected(outcome.error());
    if (!outcome->is_applied()) return refusal_response(*outcome->refusal);
    if (json::deep_equal(ctx.document, before)) return EditResponse{false, std::nullopt, std::move(ctx.detail)};
    // The previous document enters the journal only after the new one is written.
    auto pending = history_journal::prepare_push(studio, read_copy);
    // The push is prepared before the write, so a failure at this point leaves the session file
    // untouched.
    if (!pending) return std::unexpected(pending.error().message);
    if (auto w = session_store::write_session_json(studio, ctx.document); !w) return std::unexpected(w.error().message);
    if (auto c = history_journal::commit_push(studio, *pending); !c) return std::unexpected(c.error().message);
    return EditResponse{true, std::nullopt, std::move(ctx.detail)};
}

// Song edits read and write the song's files themselves.
Answer run_song(const std::filesystem::path& studio, const SongEdit& edit) {
    auto outcome = song::apply_song_edit(edit, studio);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->refusal) return refusal_response(*outcome->refusal);
    return EditResponse{outcome->changed, std::nullopt, json::Value()};
}

Answer run_read(const std::filesystem::path& studio, const SongRead& read) {
    auto outcome = read::apply_read(read, studio);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->refusal) return refusal_response(*outcome->refusal);
    return EditResponse{false, std::nullopt, std::move(outcome->value)};
}

// Song and read requests branch off before the session document is loaded, so a missing or
// malformed one cannot stop them here. What follows may rely on the document being an object.
Answer run_locked(const EditRequest& request) {
    const std::filesystem::path studio(request.studio);
    const Edit& edit = request.edit;
    if (edit.family() == Edit::Family::song) return run_song(studio, std::get<SongEdit>(edit.value));
    if (edit.family() == Edit::Family::read) return run_read(studio, std::get<SongRead>(edit.value));
    auto document = session_store::read_session_json(studio);
    if (!document) return std::unexpected(document.error().message);
    if (!document->is_object())
        return std::unexpected(session_store::path_text(studio / session_store::kSessionFile) +
                               ": the session document is not a JSON object");
    if (edit.family() == Edit::Family::history)
        return run_history(studio, std::get<Edit::History>(edit.value), *document);
    return run_document_edit(studio, edit, std::move(*document));
}

}  // namespace

std::expected<EditResponse, std::string> run_edit(EditRequest request) {
    auto lock = take_lock(request);
    if (!lock) return std::unexpected(lock.error());
    Answer answer = run_locked(request);
    // Also runs for the empty lock of a read or of a caller that holds the lock itself; that
    // caller's own lock is not in this object and stays with it.
    lock->release();
    return answer;
}

}  // namespace plevik

#include "application/plevik/core/runner.hpp"

#include <exception>
#include <optional>
#include <thread>

#include "adapters/history_journal.hpp"
#include "adapters/session_store.hpp"
#include "application/plevik/clips/clips.hpp"
#include "application/plevik/core/context.hpp"
#include "application/plevik/core/dispatch.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/reads/read.hpp"
#include "application/plevik/songs/song.hpp"
#include "json/compare.hpp"

namespace plevik {

namespace {

using Answer = std::expected<EditResponse, std::string>;

// The lock for this edit. A caller that says it holds the lock is believed
// only when a non-blocking attempt fails because somebody holds it; when the
// lock is free, the edit takes it like any other.
std::expected<session_store::StudioLock, std::string> take_lock(const EditRequest& request) {
    const std::filesystem::path studio(request.studio);
    if (request.edit.family() == Edit::Family::read) return session_store::StudioLock{};
    if (request.caller_holds_lock) {
        auto probe = session_store::try_lock_studio(studio);
        if (probe) return std::move(*probe);
        if (probe.error().kind == session_store::IoKind::would_block) return session_store::StudioLock{};
    }
    auto lock = session_store::lock_studio(studio);
    if (!lock) return std::unexpected(lock.error().message);
    return std::move(*lock);
}

// A large document is freed on the background thread, after the answer.
void free_later(json::Value document) noexcept {
    if (document.is_null()) return;
    try {
        session_store::run_later([d = std::move(document)]() mutable { json::Value gone = std::move(d); });
    } catch (...) {
        // Freed here.
    }
}

// The journal's lines are written and synced on a thread of their own while
// the session's text is made, written to its temporary file and synced here;
// the rename waits for both, and a failure of either leaves both files as
// they were (the journal first, when no thread can be started). Once the
// rename landed, the store keeps written (the document the text was made of)
// for the next edit, or leaves it.
template <class MakeText>
std::expected<void, std::string> land(const std::filesystem::path& studio, history_journal::Pending& pending,
                                      MakeText make_text, json::Value& written) {
    std::expected<void, session_store::IoError> journal;
    std::expected<session_store::StagedSession, session_store::IoError> staged =
        std::unexpected(session_store::IoError{});
    std::exception_ptr fault;
    {
        std::jthread beside;
        try {
            beside = std::jthread([&] { journal = history_journal::write_pending(pending); });
        } catch (...) {
            journal = history_journal::write_pending(pending);
        }
        try {
            staged = session_store::stage_session_text(studio, make_text(), &written);
        } catch (...) {
            fault = std::current_exception();
        }
    }
    auto mark = history_journal::complete(studio, pending, std::move(journal));
    if (!mark) {
        if (staged) session_store::discard_session(std::move(*staged));
        if (fault) std::rethrow_exception(fault);
        return std::unexpected(mark.error().message);
    }
    if (fault || !staged) {
        [[maybe_unused]] auto back = history_journal::take_back(studio, *mark);
        if (fault) std::rethrow_exception(fault);
        return std::unexpected(staged.error().message);
    }
    if (auto c = session_store::commit_session(studio, std::move(*staged), &written); !c) {
        [[maybe_unused]] auto back = history_journal::take_back(studio, *mark);
        return std::unexpected(c.error().message);
    }
    [[maybe_unused]] auto settled = history_journal::settle(studio);
    return {};
}

Answer run_history(const std::filesystem::path& studio, const Edit::History& history, const json::Value& current) {
    const std::string& direction = history.direction;
    if (direction != "undo" && direction != "redo") return std::unexpected("unknown history direction " + direction);
    const bool redo = direction == "redo";
    // The journal records the step beside the session's write; a failed write takes it back.
    auto text = history_journal::entry_text_shared(studio, current);
    if (auto r = history_journal::reconcile(studio, current, *text); !r) return std::unexpected(r.error().message);
    const std::size_t size = text->size();
    auto prepared = history_journal::prepare_step(studio, redo, std::move(text));
    if (!prepared) return std::unexpected(prepared.error().message);
    if (!*prepared)
        return refusal_response(RefusalDto{"nothing", redo ? "error.nothing_to_redo" : "error.nothing_to_undo",
                                           json::Value(json::Object{})});
    auto& [pending, step] = **prepared;
    // The answer is made first: nothing may fail once the step has landed.
    json::Object detail;
    detail.push_unique("undo", json::Value(static_cast<std::uint64_t>(step.undo)));
    detail.push_unique("redo", json::Value(static_cast<std::uint64_t>(step.redo)));
    EditResponse done{true, std::nullopt, json::Value(std::move(detail))};
    if (auto l = land(studio, pending, [&] { return session_store::session_text(step.document, size); },
                      step.document);
        !l)
        return std::unexpected(l.error());
    free_later(std::move(step.document));
    return done;
}

// True when every clip of the track gives a duration: nothing to fill in,
// whatever the rest of the clips reads as.
bool clips_give_durations(const json::Value& track) {
    const json::Value* clips = track.get("clips");
    if (!clips || !clips->is_array()) return true;
    for (const json::Value& clip : clips->as_array()) {
        const json::Value* d = clip.get("duration_s");
        if (!d || d->is_null()) return false;
    }
    return true;
}

// Gives every clip without `duration_s` the length of its take file past its
// start, and drops clips of 0.01 s or less. True when the document changed.
std::expected<bool, std::string> fill_clip_durations(json::Value& document, const std::filesystem::path& studio) {
    bool changed = !document.get("tracks");
    json::Value& tracks = document.as_object()["tracks"];
    if (!tracks.is_array()) return changed;
    for (json::Value& track : tracks.as_array()) {
        if (!track.is_object() || clips_give_durations(track)) continue;
        auto clips = parse_track_clips(track);
        if (!clips) return std::unexpected(clips.error());
        bool all_sized = true;
        for (const Clip& c : *clips) all_sized = all_sized && c.duration_s.has_value();
        if (all_sized) continue;
        const json::Value* takes_v = track.get("takes");
        static const json::Array kNoTakes;
        const json::Array& takes = takes_v && takes_v->is_array() ? takes_v->as_array() : kNoTakes;
        for (Clip& c : *clips) {
            if (c.duration_s) continue;
            const json::Value* file = c.take < takes.size() ? takes[c.take].get("file") : nullptr;
            if (!file || !file->is_string())
                return std::unexpected("clip reads a missing take " + std::to_string(c.take + 1));
            auto seconds = probe_wav_seconds(studio / std::filesystem::path(file->as_string()));
            if (!seconds) return std::unexpected(seconds.error());
            c.duration_s = *seconds - c.start_s;
        }
        write_clips(track.as_object(), clips::collect_sized_clips(std::move(*clips)));
        changed = true;
    }
    return changed;
}

Answer run_document_edit(const std::filesystem::path& studio, const Edit& edit, json::Value document) {
    // The compact text of the document as read: the journal's entry, and what
    // the result is compared with, so the edit can work on the document itself.
    auto text = history_journal::entry_text_shared(studio, document);
    auto map = session_tempo_map(document);
    if (!map) return std::unexpected(map.error());
    auto filled = fill_clip_durations(document, studio);
    if (!filled) return std::unexpected(filled.error());
    EditContext ctx{std::move(*map), std::move(document), json::Value(), studio};
    // The document as read stands for the one before the edit unless durations were filled in.
    const json::Value filled_copy = *filled ? ctx.document : json::Value();
    auto outcome = dispatch_edit(edit, ctx);
    if (!outcome) return std::unexpected(outcome.error());
    if (!outcome->is_applied()) return refusal_response(*outcome->refusal);
    // The text to write is made first: its compact form tells most changes
    // from the text as read without reading that again.
    session_store::SessionText next = session_store::session_text(ctx.document, text->size());
    const bool same = *filled ? json::deep_equal(ctx.document, filled_copy)
                              : json::deep_equal_compact(ctx.document, next.compact, *text);
    if (same) return EditResponse{false, std::nullopt, std::move(ctx.detail)};
    // The journal records the previous document beside the session's write; a failed write takes it back.
    if (auto r = history_journal::reconcile(studio, *text); !r) return std::unexpected(r.error().message);
    auto pending = history_journal::prepare_push(studio, std::move(text));
    if (!pending) return std::unexpected(pending.error().message);
    if (auto l = land(studio, *pending, [&] { return std::move(next); }, ctx.document); !l)
        return std::unexpected(l.error());
    free_later(std::move(ctx.document));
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

Answer run_locked(const EditRequest& request) {
    const std::filesystem::path studio(request.studio);
    const Edit& edit = request.edit;
    if (edit.family() == Edit::Family::song) return run_song(studio, std::get<SongEdit>(edit.value));
    if (edit.family() == Edit::Family::read) return run_read(studio, std::get<SongRead>(edit.value));
    // The document this process wrote last, when it is still the one in place.
    auto document = session_store::take_session_json(studio);
    if (!document) return std::unexpected(document.error().message);
    if (!document->is_object())
        return std::unexpected(session_store::path_text(studio / session_store::kSessionFile) +
                               ": the session document is not a JSON object");
    if (edit.family() == Edit::Family::history) {
        Answer answer = run_history(studio, std::get<Edit::History>(edit.value), *document);
        free_later(std::move(*document));
        return answer;
    }
    return run_document_edit(studio, edit, std::move(*document));
}

}  // namespace

std::expected<EditResponse, std::string> run_edit(EditRequest request) {
    // Before the lock, which makes the studio folder: a refused song writes nothing.
    if (request.edit.family() == Edit::Family::song)
        if (auto refused = song::check_new_song(std::get<SongEdit>(request.edit.value), request.studio))
            return refusal_response(*refused);
    auto lock = take_lock(request);
    if (!lock) return std::unexpected(lock.error());
    Answer answer = run_locked(request);
    lock->release();
    return answer;
}

}  // namespace plevik

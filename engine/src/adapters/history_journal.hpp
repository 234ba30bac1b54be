#pragma once
// A song's undo and redo history: two stacks of whole session documents kept
// in <studio>/historique.journal, an append-only text file of lines.
//
//   corvane-history\t1          magic line, format version 1
//   push\t<doc>                 append to undo, empty redo
//   undo\t<doc>                 pop undo, append <doc> (the document undone) to redo
//   redo\t<doc>                 pop redo, append <doc> to undo
//   u\t<doc> / r\t<doc>         append to undo / redo (written by a rewrite)
//   drop\t<n>                   remove the n oldest undo entries
//
// Documents are compact JSON, so they start with "{" and hold no line break.
// The undo stack keeps at most 50 entries and 32 MiB of text (the newest
// entry always stays). A push or step appends one or two lines; the file is
// rewritten compactly when it is damaged or grows beyond twice its live text
// plus 4 MiB. An older historique.json is migrated at the first load.
//
// Each process caches the last state of every journal it touched, valid
// while the file's length is unchanged, so another process's append is seen.
//
// Order of calls, all under the studio lock (session_store::lock_studio):
//
//   edit:      p = prepare_push(studio, doc_as_read)
//              session_store::write_session_json(studio, new_doc)
//              commit_push(studio, *p)
//   undo/redo: s = peek_step(studio, redo)      // none: nothing to undo/redo
//              session_store::write_session_json(studio, s->document)
//              commit_step(studio, *s, doc_as_read)
//
// Nothing of a push or step is in the journal before its commit, so a failed
// session write leaves the journal as it was. A prepare or peek may still
// rewrite the file (migration, repair, compaction) without changing the
// history it holds. push() is prepare_push and commit_push in one call, for
// callers that order it after their own write.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/session_store.hpp"
#include "json/value.hpp"

namespace history_journal {

using session_store::IoError;

inline constexpr std::string_view kJournalFile = "historique.journal";
inline constexpr std::string_view kJournalTemp = "historique.journal.tmp";
inline constexpr std::string_view kLegacyFile = "historique.json";
inline constexpr std::string_view kMagicLine = "corvane-history\t1";
inline constexpr std::size_t kMaxUndoEntries = 50;
inline constexpr std::uint64_t kMaxUndoBytes = 33554432;  // 32 MiB
inline constexpr std::uint64_t kCompactSlack = 4194304;   // 4 MiB

// One entry text. Copies share the text, so copying a state stays cheap
// however large its documents are.
class Entry {
public:
    Entry() : text_(empty()) {}
    explicit Entry(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

    const std::string& text() const { return *text_; }
    std::size_t size() const { return text_->size(); }

    friend bool operator==(const Entry& a, const Entry& b) {
        return a.text_ == b.text_ || *a.text_ == *b.text_;
    }

private:
    static const std::shared_ptr<const std::string>& empty();
    std::shared_ptr<const std::string> text_;
};

struct JournalState {
    std::vector<Entry> undo;  // oldest first; back() is the next undo
    std::vector<Entry> redo;  // oldest first; back() is the next redo
    std::uint64_t size = 0;   // the file's length as last read or written

    // Bytes of entry text in both stacks.
    std::uint64_t live_bytes() const;
};

struct Parsed {
    JournalState state;  // size left 0
    bool clean = false;  // every line read, and the text ends with a line feed
};

// Reads the complete lines of a journal text (bytes after the last line feed
// are ignored). A foreign first line gives an empty state; reading stops at
// the first bad line, keeping what was read. Never checks the entries' JSON.
Parsed parse(std::string_view text);

std::filesystem::path journal_path(const std::filesystem::path& studio);

// The studio's state for changing it: migrates historique.json, rewrites a
// damaged or oversized journal, and caches the result. A journal whose
// complete lines are not UTF-8 fails with IoKind::invalid_data.
std::expected<JournalState, IoError> load(const std::filesystem::path& studio);

// The state for reading only: cache, file or historique.json; writes nothing
// and stores nothing.
std::expected<JournalState, IoError> load_cached(const std::filesystem::path& studio);

// The previous document serialised and the journal loaded; not yet recorded.
struct PendingPush {
    Entry entry;
};

std::expected<PendingPush, IoError> prepare_push(const std::filesystem::path& studio,
                                                 const json::Value& previous);
// Appends the entry to undo, empties redo, trims, and writes its lines.
std::expected<void, IoError> commit_push(const std::filesystem::path& studio, const PendingPush& push);
std::expected<void, IoError> push(const std::filesystem::path& studio, const json::Value& previous);

// An undo (redo false) or redo step read from the journal and not recorded.
struct PendingStep {
    bool redo = false;
    json::Value document;  // the document to restore
    Entry entry;           // its journal text
};

// The newest entry of the chosen stack, parsed; none when the stack is empty.
// An entry that is not valid JSON fails here and the journal is unchanged.
std::expected<std::optional<PendingStep>, IoError> peek_step(const std::filesystem::path& studio, bool redo);

// Records the step: pops its entry and puts current (the document it
// replaced) on the other stack. Fails without writing when the chosen stack's
// newest entry is no longer the one peeked.
std::expected<void, IoError> commit_step(const std::filesystem::path& studio, const PendingStep& step,
                                         const json::Value& current);

struct Counts {
    std::size_t undo = 0;
    std::size_t redo = 0;
};
std::expected<Counts, IoError> counts(const std::filesystem::path& studio);

// Both stacks as documents, oldest first; the first entry that is not valid
// JSON fails with the reader's message.
struct Documents {
    std::vector<json::Value> undo;
    std::vector<json::Value> redo;
};
std::expected<Documents, IoError> entries(const std::filesystem::path& studio);

// Drops the studio's cache entry (a deleted song).
void forget(const std::filesystem::path& studio);

// Appends "<line>\n" for each line (after the magic line when the file is
// new), then caches state, or rewrites when the file outgrew its live text.
// On failure the cache is left as it was.
std::expected<void, IoError> append_lines(const std::filesystem::path& studio, JournalState& state,
                                          std::span<const std::string> lines);

// Writes the compact form to historique.journal.tmp and renames it over the
// journal; on failure the old journal stays.
std::expected<void, IoError> rewrite(const std::filesystem::path& studio, JournalState& state);

// Stores a copy of state for the journal file, when that file exists.
void remember(const std::filesystem::path& journal, const JournalState& state);

// Applies the undo limits; "drop\t<n>" when n entries went.
std::optional<std::string> trim_undo(JournalState& state);

// The history of historique.json, trimmed; empty for any fault of the file.
JournalState read_legacy_json(const std::filesystem::path& studio);

}  // namespace history_journal

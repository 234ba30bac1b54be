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
// while the file is the same one (device, inode) with the same length and
// modification time, so another process's append or a journal made anew is
// seen.
//
// The journal is written first, under the studio lock
// (session_store::lock_studio), with doc the document as read:
//
//   text = *entry_text_shared(studio, doc)
//   reconcile(studio, doc, text)
//   edit:      m = record_push(studio, text)
//              session_store::write_session_json(studio, new_doc)
//   undo/redo: s = record_step(studio, redo, text)  // none: nothing to undo/redo
//              session_store::write_session_json(studio, s->document)
//   a failed write:  take_back(studio, mark)    // the journal as before the push or step
//   then:            settle(studio)             // the compaction put off above
//
// Or, with the push or step made by prepare_push / prepare_step, its lines
// written and synced (write_pending) while the session's temporary file is
// written and synced (session_store::stage_session_text), and the rename
// (session_store::commit_session) only after complete() answered the mark.
//
// A process killed between the journal and the session write leaves a last
// group whose document is still session.json; reconcile takes it back.
// The compaction of an oversized file waits for settle (or the next load) so
// that this last group stays in the file until the write has landed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/session_store.hpp"
#include "json/value.hpp"

namespace history_journal {

using session_store::IoError;

inline constexpr std::string_view kJournalFile = "historique.journal";
inline constexpr std::string_view kLegacyFile = "historique.json";
inline constexpr std::string_view kMagicLine = "corvane-history\t1";
inline constexpr std::size_t kMaxUndoEntries = 50;
inline constexpr std::uint64_t kMaxUndoBytes = 33554432;  // 32 MiB
inline constexpr std::uint64_t kCompactSlack = 4194304;   // 4 MiB

// One entry text. Copies share the text, so copying a state stays cheap
// however large its documents are. An entry read from the journal holds only
// where its text is in the file, read when first asked for; a read that
// fails throws (every caller of text() here turns that into an error).
class Entry {
public:
    // The open journal an entry's text is read from, and what an entry holds.
    struct Source;
    struct Node;

    Entry();
    explicit Entry(std::string text);
    explicit Entry(std::shared_ptr<const std::string> text);
    Entry(std::shared_ptr<const Source> source, std::uint64_t offset, std::size_t size);

    const std::string& text() const;
    std::size_t size() const { return size_; }

    friend bool operator==(const Entry& a, const Entry& b) {
        return a.node_ == b.node_ || (a.size_ == b.size_ && a.text() == b.text());
    }

private:
    std::shared_ptr<Node> node_;
    std::size_t size_ = 0;
};

struct JournalState {
    std::vector<Entry> undo;  // oldest first; back() is the next undo
    std::vector<Entry> redo;  // oldest first; back() is the next redo
    std::uint64_t size = 0;   // the file's length as last read or written

    // The file's last push, undo or redo line (with the drop line after it):
    // its op and the offset where it starts; none after a rewrite.
    enum class Op : std::uint8_t { none, push, undo, redo };
    struct Last {
        Op op = Op::none;
        std::uint64_t start = 0;
    };
    Last last;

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
// complete lines are not UTF-8 fails with IoKind::invalid_data. Only a
// journal that does not exist (ENOENT) is no journal: any other failure to
// stat or read it, a journal that is not a regular file, or an entry past
// session_store::most_document_bytes(), is an error.
std::expected<JournalState, IoError> load(const std::filesystem::path& studio);

// The state for reading only: cache, file or historique.json; writes nothing
// and stores nothing.
std::expected<JournalState, IoError> load_cached(const std::filesystem::path& studio);

// The compact text a document is recorded as.
std::string entry_text(const json::Value& doc);
// The same for doc as read from the studio's session.json: the text this
// process wrote there (shared, not copied) when that file is still in place.
std::shared_ptr<const std::string> entry_text_shared(const std::filesystem::path& studio, const json::Value& doc);

// Under the lock, before a push or step, with the document as read and its
// entry text: a last push, undo or redo whose recorded document is that
// document (its session write never landed) is taken back, restoring the
// journal as it was before it; then entries equal to the document on top of
// either stack are dropped, since a step to them would change nothing.
std::expected<void, IoError> reconcile(const std::filesystem::path& studio, const json::Value& current,
                                       std::string_view current_text);
// The same with only the text, which stands for the document.
std::expected<void, IoError> reconcile(const std::filesystem::path& studio, std::string_view current_text);

// Where the journal stood before a push or step.
struct Mark {
    JournalState before;
    std::optional<std::uint64_t> length;  // none: there was no journal file
};

// Appends the push of the previous document's entry text (undo gains it,
// redo empties, the undo limits apply). An oversized file is compacted only
// by settle.
std::expected<Mark, IoError> record_push(const std::filesystem::path& studio, std::string previous_text);
// record_push and settle in one call.
std::expected<void, IoError> push(const std::filesystem::path& studio, const json::Value& previous);

struct Step {
    json::Value document;  // the document to restore
    Mark mark;
    std::size_t undo = 0;  // the stacks' lengths after the step
    std::size_t redo = 0;
};

// A push or step in three calls, so that its lines can be written and synced
// on another thread while the session's temporary file is written:
//   p = prepare_push(...) or prepare_step(...)  // the journal opened for appending
//   w = write_pending(*p)                       // any thread
//   m = complete(studio, *p, w)                 // the mark, or the error with the journal as before
class Pending {
public:
    Pending() = default;
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&& other) noexcept;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending();

private:
    friend std::expected<Pending, IoError> prepare_push(const std::filesystem::path&,
                                                        std::shared_ptr<const std::string>);
    friend std::expected<std::optional<std::pair<Pending, Step>>, IoError> prepare_step(
        const std::filesystem::path&, bool, std::shared_ptr<const std::string>);
    friend std::expected<void, IoError> write_pending(Pending&) noexcept;
    friend std::expected<Mark, IoError> complete(const std::filesystem::path&, Pending&,
                                                 std::expected<void, IoError>);
    // The lines' bytes, in order.
    struct Pieces {
        std::array<std::string_view, 6> list;
        std::size_t count = 0;
        std::span<const std::string_view> span() const { return {list.data(), count}; }
    };
    Pieces pieces() const;

    JournalState state;  // once the lines are in
    Mark mark;
    JournalState::Op op = JournalState::Op::none;
    Entry entry;
    std::string drop;  // the drop line, or empty
    std::optional<std::uint64_t> before;  // the file's length before; none: no file
    std::filesystem::path journal;
    session_store::OpenAppend file;  // open until written; dropped unwritten, the journal goes back
};

// The push record_push makes, the journal opened for appending.
std::expected<Pending, IoError> prepare_push(const std::filesystem::path& studio,
                                             std::shared_ptr<const std::string> previous_text);
// The step record_step makes (none when the chosen stack is empty), with the document to restore.
std::expected<std::optional<std::pair<Pending, Step>>, IoError> prepare_step(
    const std::filesystem::path& studio, bool redo, std::shared_ptr<const std::string> current_text);
// Writes and syncs the lines; on failure the file is cut back.
std::expected<void, IoError> write_pending(Pending& pending) noexcept;
// After write_pending: a write that failed with an access-denied or busy
// error is tried again like append_retry; then the state is cached, or the
// journal is returned to where it stood and the error answered.
std::expected<Mark, IoError> complete(const std::filesystem::path& studio, Pending& pending,
                                      std::expected<void, IoError> written);

// An undo (redo false) or redo step: the newest entry of the chosen stack is
// parsed (one that is not JSON fails with nothing recorded), then the step is
// appended with current_text (the document it replaces) going to the other
// stack. None when the chosen stack is empty.
std::expected<std::optional<Step>, IoError> record_step(const std::filesystem::path& studio, bool redo,
                                                        std::string current_text);

// Returns the journal to its mark: cut back to its old length, or removed
// when the push or step created it (never otherwise).
std::expected<void, IoError> take_back(const std::filesystem::path& studio, const Mark& mark);

// Compacts the journal when it outgrew twice its live text plus 4 MiB.
std::expected<void, IoError> settle(const std::filesystem::path& studio);

// counts and entries see the stacks as the next changing edit's reconcile
// will leave them (a last group whose session write never landed taken
// back), writing nothing.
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

// One line to append, "<head><body>" without its line feed; the body (an
// entry's text) is written from where it is.
struct Line {
    std::string_view head;
    std::string_view body;
};

// Appends "<line>\n" for each line (after the magic line when the file is
// new), synced, then caches state, or (when compact) rewrites when the file
// outgrew its live text. On failure the file is cut back to its old length
// and the cache is left as it was.
std::expected<void, IoError> append_lines(const std::filesystem::path& studio, JournalState& state,
                                          std::span<const Line> lines, bool compact = true);

// Writes the compact form through atomic_file::replace (a fresh temporary
// sibling, synced, renamed over the journal); on failure the old journal stays.
std::expected<void, IoError> rewrite(const std::filesystem::path& studio, JournalState& state);

// Stores a copy of state for the journal file, when that file exists.
void remember(const std::filesystem::path& journal, const JournalState& state);

// Applies the undo limits; "drop\t<n>" when n entries went.
std::optional<std::string> trim_undo(JournalState& state);

// The history of historique.json, trimmed; empty for any fault of the file.
JournalState read_legacy_json(const std::filesystem::path& studio);

}  // namespace history_journal

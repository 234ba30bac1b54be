#pragma once
// A song's studio folder on disk: reading session.json, replacing it
// atomically through a temporary sibling, and the folder's lock .session.lock.
// Also the retried file operations the song's files go through: renames,
// appends and removals that meet an access-denied or busy error are tried
// again, up to 20 times 25 ms apart.
//
// The lock is an flock() on .session.lock: exclusive, whole file, and held by
// the open file, so a second handle in the same process waits like another
// process does. It is advisory; session.json itself is never locked.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "json/value.hpp"

namespace session_store {

inline constexpr std::string_view kSessionFile = "session.json";
inline constexpr std::string_view kLockFile = ".session.lock";

enum class IoKind : std::uint8_t {
    not_found,
    permission_denied,
    busy,          // EBUSY or ETXTBSY: the file is in use
    would_block,   // a non-blocking lock that someone else holds
    invalid_data,  // not UTF-8
    other,         // every other system error, and JSON faults
};

struct IoError {
    IoKind kind = IoKind::other;
    std::error_code code;  // the system error; empty for data faults
    std::string message;   // display text

    const std::string& text() const { return message; }
};

// The error of errno value e: its kind and the system's message.
IoError os_error(int e);
// The error for a pipe, device or folder where a song's file should be.
IoError not_regular();

// Text of a path: its bytes as UTF-8, each ill-formed sequence as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Reads and parses <studio>/session.json. The read is retried; a read failure
// is "<path>: <system message>" (not found is not retried), a parse failure
// the JSON reader's message alone. A link, pipe or anything but a regular
// file in its place, or a file past most_document_bytes(), is refused
// unread (session_rules).
std::expected<json::Value, IoError> read_session_json(const std::filesystem::path& studio);

// Writes doc pretty-printed (two-space indent, no final line feed) through
// write_json_atomic to <studio>/session.json.
std::expected<void, IoError> write_session_json(const std::filesystem::path& studio,
                                                const json::Value& doc);

// A document as write_session_json writes it: its pretty text, and the
// compact text (json::write_compact) of the same document.
struct SessionText {
    std::string pretty;
    std::string compact;
};
// expected_bytes: about how long its compact text is (0: unknown); a large
// document is written on several threads.
SessionText session_text(const json::Value& doc, std::size_t expected_bytes = 0);
// Writes text.pretty as write_session_json does, keeping text.compact for
// written_compact_shared.
std::expected<void, IoError> write_session_text(const std::filesystem::path& studio, SessionText text);

// The compact text (json::write_compact) of the document this process last
// wrote to <studio>/session.json, while the file in place is still that one
// (device, inode, length, modification and change times); none otherwise. Only the last
// session written is kept. Shared rather than copied; null when none.
std::shared_ptr<const std::string> written_compact_shared(const std::filesystem::path& studio);

// write_session_text in two halves, so that other work can be done between
// them: the text written to a fresh temporary sibling and synced, then
// renamed over session.json (the folder synced) or removed.
struct StagedSession {
    std::filesystem::path temporary;
    SessionText text;
    bool keepable = false;  // see stage_session_text
};
// A failure removes the temporary file and is returned as it is. With
// keep, the document the text was made of: while the file syncs, it is
// checked to be what reading the text back gives (UTF-8, shallow nesting)
// and small enough (kKeptDocumentUpTo) to be kept.
std::expected<StagedSession, IoError> stage_session_text(const std::filesystem::path& studio, SessionText text,
                                                         const json::Value* keep = nullptr);
// A failed rename is "<session.json>: <system message>" and removes the temporary file.
// With keep (the document given to stage_session_text, unchanged since):
// once the rename landed, a keepable one is moved from and kept for
// take_session_json.
std::expected<void, IoError> commit_session(const std::filesystem::path& studio, StagedSession staged,
                                            json::Value* keep = nullptr);
void discard_session(StagedSession staged) noexcept;

// The document of <studio>/session.json for an edit: the one kept by
// commit_session, handed over (and no longer kept) while the file in place
// is still the one it wrote (as for written_compact_shared);
// otherwise read_session_json's answer. Only the last session written is kept.
inline constexpr std::size_t kKeptDocumentUpTo = 16 * 1024 * 1024;
std::expected<json::Value, IoError> take_session_json(const std::filesystem::path& studio);

// Writes bytes through atomic_file::replace: a fresh temporary sibling
// ("session.<pid>.<n>.<random>.tmp"), synced, renamed over the target (retried), the
// folder synced. A failed temporary write is returned as it is; a failed
// rename is "<target>: <system message>". Either leaves no temporary file and
// the target as it was. Readers see the old or the new file, never a part.
std::expected<void, IoError> write_json_atomic(const std::filesystem::path& target,
                                               std::string_view bytes);

// An exclusive lock on a studio's .session.lock. Moving passes the lock on;
// release() or destruction unlocks and closes (errors ignored).
class StudioLock {
public:
    StudioLock() = default;
    StudioLock(StudioLock&& other) noexcept;
    StudioLock& operator=(StudioLock&& other) noexcept;
    StudioLock(const StudioLock&) = delete;
    StudioLock& operator=(const StudioLock&) = delete;
    ~StudioLock();

    bool held() const { return fd_ >= 0; }
    void release() noexcept;

private:
    friend std::expected<StudioLock, IoError> lock_studio(const std::filesystem::path&);
    friend std::expected<StudioLock, IoError> try_lock_studio(const std::filesystem::path&);
    explicit StudioLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Creates the studio folder (and parents) and .session.lock when missing, and
// waits without limit for the exclusive lock; then removes the temporary
// files of session.json and the journal that a crashed writer left. A link in the lock file's
// place fails with "<lock file>: <system message>".
std::expected<StudioLock, IoError> lock_studio(const std::filesystem::path& studio);

// Takes the lock only when it is free at once. A lock held by anyone (another
// process, or another handle in this process) fails with IoKind::would_block.
// Creates .session.lock when missing but not the folder: a missing folder
// fails with IoKind::not_found. Answers whether a caller's claim to hold the
// lock can be true: it can only when this fails with would_block.
std::expected<StudioLock, IoError> try_lock_studio(const std::filesystem::path& studio);

// The most bytes a session.json or one history entry may hold: the
// environment variable CORVANE_SESSION_MAX_MB in MiB when it is a positive
// whole number, else 512 MiB. A larger file is refused before it is read.
inline constexpr const char* kMostDocumentVariable = "CORVANE_SESSION_MAX_MB";
std::uint64_t most_document_bytes();
// "<what> is larger than <n> MiB, ..." naming the variable.
IoError too_large(std::string_view what);

inline constexpr std::uint64_t kNoLimit = UINT64_MAX;
struct ReadRules {
    bool follow_links = true;              // false: a link in the file's place fails with ELOOP
    std::uint64_t most_bytes = kNoLimit;   // a longer file is refused, unread
    std::uint64_t longest_line = kNoLimit;  // a longer line stops the read with an error
};

// How session.json is read: no link followed, no more than most_document_bytes().
ReadRules session_rules();

// The whole file, one attempt; errors carry no path. A pipe, device or
// folder in its place is refused at once (not_regular), never waited on.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, const ReadRules& rules = {});

// The retried plain operations; their errors carry no path.
std::expected<void, IoError> rename_retry(const std::filesystem::path& from,
                                          const std::filesystem::path& to);
std::expected<void, IoError> remove_file_retry(const std::filesystem::path& path);
std::expected<void, IoError> remove_dir_retry(const std::filesystem::path& path);  // one empty folder
// Runs job on this process's background thread, after the jobs given
// before it, or here at once when it cannot be queued. For work nobody waits
// for (freeing a large document, the last close of a replaced file); the
// thread finishes its jobs before the program ends.
void run_later(std::move_only_function<void()> job) noexcept;

// Whether a failure is an access-denied or busy error, which the retried
// operations try again after kRetryPause.
bool worth_retrying(const IoError& e);
inline constexpr int kRetries = 20;
inline constexpr std::chrono::milliseconds kRetryPause{25};

// An append in two halves: the file opened for appending (retried like
// append_retry; created when missing, a link in its place refused), then its
// bytes written with writev, synced and the file closed, which may be done
// on another thread. A failed write cuts the file back to its length at the
// open.
struct OpenAppend {
    int fd = -1;
    std::uint64_t length = 0;  // at the open
    bool created = false;      // the open made the file
};
std::expected<OpenAppend, IoError> open_append(const std::filesystem::path& path);
std::expected<void, IoError> append_open(OpenAppend file, std::span<const std::string_view> pieces) noexcept;

// Each attempt opens for appending (creating the file, refusing a link in its
// place), writes all bytes, syncs and closes; a failed attempt is repeated
// whole.
std::expected<void, IoError> append_retry(const std::filesystem::path& path, std::string_view bytes);
// The same with the bytes in pieces, written in turn (never joined in memory).
std::expected<void, IoError> append_retry(const std::filesystem::path& path, std::span<const std::string_view> pieces);

}  // namespace session_store

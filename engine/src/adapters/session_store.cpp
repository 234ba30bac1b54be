#include "adapters/session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "adapters/atomic_file.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace session_store {
namespace fs = std::filesystem;

namespace {

IoKind kind_of(int e) {
    switch (e) {
        case ENOENT: return IoKind::not_found;
        case EACCES:
        case EPERM: return IoKind::permission_denied;
        case EBUSY:
        case ETXTBSY: return IoKind::busy;
        case EWOULDBLOCK: return IoKind::would_block;
        default: return IoKind::other;
    }
}

}  // namespace

// Access denied, or the file in use: the POSIX faces of a sharing or lock
// violation.
bool worth_retrying(const IoError& e) {
    return e.kind == IoKind::permission_denied || e.kind == IoKind::busy;
}

namespace {

template <class Op>
auto retried(Op op) -> decltype(op()) {
    auto r = op();
    for (int i = 0; i < kRetries && !r && worth_retrying(r.error()); ++i) {
        std::this_thread::sleep_for(kRetryPause);
        r = op();
    }
    return r;
}

std::unexpected<IoError> fail_errno() { return std::unexpected(os_error(errno)); }

IoError with_path(const fs::path& p, IoError e) {
    e.message = path_text(p) + ": " + e.message;
    return e;
}

// Turns whatever a library call throws into an error of the "other" kind.
template <class Body>
auto guarded(Body body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(IoError{IoKind::other, {}, e.what()});
    } catch (...) {
        return std::unexpected(IoError{IoKind::other, {}, "unknown failure"});
    }
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, IoError> close_checked(int fd) {
    if (::close(fd) != 0 && errno != EINTR) return fail_errno();
    return {};
}

// A link in the file's place is refused (ELOOP), never appended through. A
// failed attempt cuts the file back to its length before it.
// Opened for appending without following a link, with the length it has now.
// Never waits on a pipe in the file's place, and refuses what is not a
// regular file; a file it made and cannot use is removed again.
std::expected<OpenAppend, IoError> open_appending(const fs::path& path) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    bool created = false;
    int fd = ::open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0) return fail_errno();
    struct stat st {};
    IoError failure;
    if (::fstat(fd, &st) != 0) failure = os_error(errno);
    else if (!S_ISREG(st.st_mode)) failure = not_regular();
    else return OpenAppend{fd, static_cast<std::uint64_t>(st.st_size), created};
    if (created) ::unlink(path.c_str());
    ::close(fd);
    return std::unexpected(std::move(failure));
}

std::expected<void, IoError> append_once(const fs::path& path, std::span<const std::string_view> pieces) {
    auto opened = open_appending(path);
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->fd;
    std::expected<void, IoError> w;
    for (std::string_view bytes : pieces)
        if (w) w = write_all(fd, bytes);
    if (w && ::fdatasync(fd) != 0) w = fail_errno();
    if (!w) {
        // What went out of this attempt goes again, so a retry never doubles it.
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(opened->length));
        ::close(fd);
        return w;
    }
    return close_checked(fd);
}

std::expected<void, IoError> syscall_result(int rc) {
    if (rc != 0) return fail_errno();
    return {};
}

// A link in the lock file's place (dangling or not) is an error naming it.
std::expected<int, IoError> open_lock_file(const fs::path& studio) {
    const fs::path path = studio / kLockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(with_path(path, os_error(ELOOP)));
        return fail_errno();
    }
    return fd;
}

// Length of the sequence at s[i] when it is well-formed UTF-8, else 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t length = 0;
    std::int64_t mtime_s = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_s = 0;  // also changed by a write whose modification time was set back
    std::int64_t ctime_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev,         st.st_ino,         st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The last session.json written by this process, its compact text and
// (when kept) the document it was written from.
struct Written {
    std::mutex mutex;
    fs::path path;
    FileStamp stamp;
    std::shared_ptr<const std::string> compact;
    std::optional<json::Value> document;
};

Written& written() {
    static Written w;
    return w;
}

// A large document is freed on the background thread.
void free_later(std::optional<json::Value> document) noexcept {
    if (!document) return;
    try {
        run_later([d = std::move(document)]() mutable { d.reset(); });
    } catch (...) {
        // Freed here.
    }
}

// Whether no path through v passes more than `left` arrays and objects.
bool nests_within(const json::Value& v, int left) {
    if (!v.is_array() && !v.is_object()) return true;
    if (left == 0) return false;
    if (v.is_array()) {
        for (const json::Value& e : v.as_array())
            if ((e.is_array() || e.is_object()) && !nests_within(e, left - 1)) return false;
        return true;
    }
    for (const auto& [key, e] : v.as_object())
        if ((e.is_array() || e.is_object()) && !nests_within(e, left - 1)) return false;
    return true;
}

// Whether reading the text written from doc gives doc again: text in UTF-8
// (the read checks it) and nested far less deep than the reader allows.
bool reads_back_as_itself(const json::Value& doc, std::string_view compact) {
    constexpr int kKeptDepth = 32;
    static_assert(kKeptDepth < json::TextReader::kMaxDepth);
    return json::valid_utf8(compact) && nests_within(doc, kKeptDepth);
}

}  // namespace

std::shared_ptr<const std::string> written_compact_shared(const fs::path& studio) {
    try {
        const fs::path path = studio / kSessionFile;
        const auto stamp = stamp_of(path);
        if (!stamp) return nullptr;
        Written& w = written();
        std::lock_guard lock(w.mutex);
        if (w.path != path || !(w.stamp == *stamp)) return nullptr;
        return w.compact;
    } catch (...) {
        return nullptr;
    }
}

IoError os_error(int e) {
    return IoError{kind_of(e), std::error_code(e, std::system_category()),
                   std::system_category().message(e)};
}

std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

IoError not_regular() { return IoError{IoKind::other, {}, "not a regular file"}; }

std::uint64_t most_document_bytes() {
    static const std::uint64_t most = [] {
        constexpr std::uint64_t kDefaultMiB = 512;
        const char* text = std::getenv(kMostDocumentVariable);
        std::uint64_t mib = 0;
        if (text && *text) {
            const std::string_view t(text);
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mib);
            if (ec != std::errc{} || end != t.data() + t.size() || mib > (std::uint64_t{1} << 40)) mib = 0;
        }
        return (mib == 0 ? kDefaultMiB : mib) * 1024 * 1024;
    }();
    return most;
}

IoError too_large(std::string_view what) {
    return IoError{IoKind::other, {},
                   std::string(what) + " is larger than " + std::to_string(most_document_bytes() / (1024 * 1024)) +
                       " MiB, the most a song's file may hold (" + kMostDocumentVariable + ")"};
}

// A link in its place is not followed: the document outside would become the song.
ReadRules session_rules() { return ReadRules{.follow_links = false, .most_bytes = most_document_bytes()}; }

namespace {
// Reads the file into out, whose room is used as it is and grown as needed.
// A pipe or device in the file's place is refused without waiting on it.
std::expected<void, IoError> read_file_into(const fs::path& path, std::string& out, const ReadRules& rules) {
    return guarded([&]() -> std::expected<void, IoError> {
        out.clear();
        const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (rules.follow_links ? 0 : O_NOFOLLOW);
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0) return fail_errno();
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(os_error(e));
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::unexpected(not_regular());
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > rules.most_bytes) {
            ::close(fd);
            return std::unexpected(too_large("the file"));
        }
        std::size_t have = 0;
        std::size_t line_start = 0;  // after the last line feed read
        int failure = 0;
        // Read straight into the string's storage, never filled beforehand.
        const auto fill = [&](char* data, std::size_t capacity) {
            for (;;) {
                const ssize_t n = ::read(fd, data + have, capacity - have);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failure = errno;
                    break;
                }
                if (n == 0) break;
                have += static_cast<std::size_t>(n);
                if (have == capacity) break;
            }
            return have;
        };
        // With a line limit the room grows as lines come, never to the file's length at once.
        constexpr std::size_t kFirstRoom = 64 * 1024 * 1024;
        std::size_t capacity = size > 0 ? static_cast<std::size_t>(size) + 1 : 4096;
        if (rules.longest_line != kNoLimit) capacity = std::min(capacity, kFirstRoom);
        std::optional<IoError> refused;
        for (;;) {
            const std::size_t before = have;
            out.resize_and_overwrite(capacity, fill);
            if (have > rules.most_bytes) {
                refused = too_large("the file");
                break;
            }
            if (rules.longest_line != kNoLimit) {
                const void* lf = have > before ? ::memrchr(out.data() + before, '\n', have - before) : nullptr;
                if (lf) line_start = static_cast<std::size_t>(static_cast<const char*>(lf) - out.data()) + 1;
                if (have - line_start > rules.longest_line) {
                    refused = too_large("an entry");
                    break;
                }
            }
            if (failure != 0 || have < capacity || have == before) break;
            capacity *= 2;
        }
        ::close(fd);
        if (refused) {
            out.clear();
            return std::unexpected(std::move(*refused));
        }
        if (failure != 0) return std::unexpected(os_error(failure));
        return {};
    });
}
}  // namespace

std::expected<std::string, IoError> read_file(const fs::path& path, const ReadRules& rules) {
    std::string out;
    if (auto r = read_file_into(path, out, rules); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<json::Value, IoError> take_session_json(const fs::path& studio) {
    try {
        const fs::path path = studio / kSessionFile;
        const auto stamp = stamp_of(path);
        std::optional<json::Value> kept;
        bool current = false;
        {
            Written& w = written();
            std::lock_guard lock(w.mutex);
            if (w.document && w.path == path) {
                kept = std::exchange(w.document, std::nullopt);
                current = stamp && w.stamp == *stamp;
            }
        }
        if (kept && current) return std::move(*kept);
        // Another file in place: what was kept is no longer its document.
        free_later(std::move(kept));
    } catch (...) {
        // Read below.
    }
    return read_session_json(studio);
}

std::expected<json::Value, IoError> read_session_json(const fs::path& studio) {
    return guarded([&]() -> std::expected<json::Value, IoError> {
        const fs::path path = studio / kSessionFile;
        // The text's room is kept on each thread from one read to the next.
        thread_local std::string text;
        const ReadRules rules = session_rules();
        auto read = retried([&] { return read_file_into(path, text, rules); });
        if (!read) return std::unexpected(with_path(path, std::move(read.error())));
        if (!json::valid_utf8(text))
            return std::unexpected(
                with_path(path, IoError{IoKind::invalid_data, {}, "stream did not contain valid UTF-8"}));
        // A large session's tracks are read on a few threads.
        auto doc = json::parse_on_threads(text, 4);
        if (!doc) return std::unexpected(IoError{IoKind::other, {}, std::move(doc.error().message)});
        return std::move(*doc);
    });
}

namespace {
// The pretty text's room, kept from one write to the next on each thread, so
// a large session is written into memory already in use.
std::string& pretty_room() {
    thread_local std::string room;
    return room;
}
}  // namespace

SessionText session_text(const json::Value& doc, std::size_t expected_bytes) {
    // Large documents are written on a few threads.
    constexpr std::size_t kSplitFrom = 256 * 1024;
    const unsigned threads = expected_bytes >= kSplitFrom ? 4 : 1;
    SessionText out;
    out.pretty = std::move(pretty_room());
    out.pretty.clear();
    json::write_pretty_and_compact(out.pretty, out.compact, doc, threads);
    return out;
}

std::expected<void, IoError> write_session_text(const fs::path& studio, SessionText text) {
    return guarded([&]() -> std::expected<void, IoError> {
        auto staged = stage_session_text(studio, std::move(text));
        if (!staged) return std::unexpected(std::move(staged.error()));
        return commit_session(studio, std::move(*staged));
    });
}

std::expected<StagedSession, IoError> stage_session_text(const fs::path& studio, SessionText text,
                                                         const json::Value* keep) {
    return guarded([&]() -> std::expected<StagedSession, IoError> {
        std::optional<json::Value> gone;
        {
            Written& w = written();
            std::lock_guard lock(w.mutex);
            w.path.clear();
            w.compact = nullptr;
            gone = std::exchange(w.document, std::nullopt);
        }
        free_later(std::move(gone));
        const fs::path path = studio / kSessionFile;
        bool keepable = false;
        const std::function<void()> check = [&]() noexcept {
            keepable = keep && text.pretty.size() <= kKeptDocumentUpTo && reads_back_as_itself(*keep, text.compact);
        };
        const std::string_view pretty = text.pretty;
        auto staged = atomic_file::write_temporary(path, std::span<const std::string_view>(&pretty, 1),
                                                   keep ? check : std::function<void()>());
        if (!staged) {
            pretty_room() = std::move(text.pretty);
            return std::unexpected(std::move(staged.error()));
        }
        return StagedSession{std::move(*staged), std::move(text), keepable};
    });
}

namespace {

// The background thread of run_later and its queue.
class Later {
public:
    ~Later() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void add(std::move_only_function<void()>& job) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            std::move_only_function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Nobody waits for these jobs: a failure has nobody to tell.
            }
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

void run_later(std::move_only_function<void()> job) noexcept {
    try {
        static Later later;
        later.add(job);
        return;
    } catch (...) {
        // Not queued: done here.
    }
    try {
        if (job) job();
    } catch (...) {
    }
}

namespace {

// Notes the session commit_session just put in place, with its compact text
// and the document keep, when given. Never fails: the file is in place by
// then, and a failure here keeps nothing.
void note_written(const fs::path& path, SessionText& text, json::Value* keep) noexcept {
    try {
        const auto stamp = stamp_of(path);
        if (!stamp || static_cast<std::uint64_t>(stamp->length) != text.pretty.size()) return;
        std::optional<json::Value> document;
        if (keep) document = std::exchange(*keep, json::Value());
        auto compact = std::make_shared<const std::string>(std::move(text.compact));
        fs::path where = path;
        {
            Written& w = written();
            std::lock_guard lock(w.mutex);
            w.path = std::move(where);
            w.stamp = *stamp;
            w.compact = std::move(compact);
            std::swap(w.document, document);
        }
        free_later(std::move(document));
    } catch (...) {
        // Nothing kept: the next edit reads the file.
    }
}

}  // namespace

std::expected<void, IoError> commit_session(const fs::path& studio, StagedSession staged, json::Value* keep) {
    try {
        const fs::path path = studio / kSessionFile;
        // The replaced file's last close, which frees it, comes after the answer.
        const int replaced = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        auto r = atomic_file::commit(staged.temporary, path);
        if (replaced >= 0) run_later([replaced] { ::close(replaced); });
        if (!r) {
            pretty_room() = std::move(staged.text.pretty);
            return std::unexpected(with_path(path, std::move(r.error())));
        }
        // Kept for the next edit: its history entry is this document's compact text.
        note_written(path, staged.text, staged.keepable ? keep : nullptr);
        pretty_room() = std::move(staged.text.pretty);
        return {};
    } catch (...) {
        // Before the rename (nothing after it throws): the temporary file goes too.
        ::unlink(staged.temporary.c_str());
        return guarded([]() -> std::expected<void, IoError> { throw; });
    }
}

void discard_session(StagedSession staged) noexcept {
    ::unlink(staged.temporary.c_str());
    pretty_room() = std::move(staged.text.pretty);
}

std::expected<OpenAppend, IoError> open_append(const fs::path& path) {
    return guarded([&]() -> std::expected<OpenAppend, IoError> {
        return retried([&] { return open_appending(path); });
    });
}

std::expected<void, IoError> append_open(OpenAppend file, std::span<const std::string_view> pieces) noexcept {
    // At most a few pieces: one writev per round, resumed after a short write.
    constexpr std::size_t kMostPieces = 16;
    iovec parts[kMostPieces];
    std::size_t count = 0;
    for (std::string_view p : pieces)
        if (!p.empty() && count < kMostPieces) parts[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    int failure = count < pieces.size() && pieces.size() > kMostPieces ? EINVAL : 0;
    for (std::size_t at = 0; failure == 0 && at < count;) {
        const ssize_t n = ::writev(file.fd, parts + at, static_cast<int>(count - at));
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        for (auto left = static_cast<std::size_t>(n); left > 0 && at < count;) {
            const std::size_t take = std::min(left, parts[at].iov_len);
            parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + take;
            parts[at].iov_len -= take;
            left -= take;
            if (parts[at].iov_len == 0) ++at;
        }
    }
    if (failure == 0 && ::fdatasync(file.fd) != 0) failure = errno;
    if (failure != 0) {
        // What went out of this attempt goes again, so a retry never doubles it.
        [[maybe_unused]] const int cut = ::ftruncate(file.fd, static_cast<off_t>(file.length));
        ::close(file.fd);
        return std::unexpected(os_error(failure));
    }
    return close_checked(file.fd);
}

std::expected<void, IoError> write_session_json(const fs::path& studio, const json::Value& doc) {
    return guarded([&]() -> std::expected<void, IoError> { return write_session_text(studio, session_text(doc)); });
}

std::expected<void, IoError> write_json_atomic(const fs::path& target, std::string_view bytes) {
    return guarded([&]() -> std::expected<void, IoError> {
        auto r = atomic_file::replace(target, bytes);
        if (r) return {};
        if (r.error().step == atomic_file::ReplaceError::Step::rename)
            return std::unexpected(with_path(target, std::move(r.error().error)));
        return std::unexpected(std::move(r.error().error));
    });
}

namespace {
// Temporaries of session.json and the journal that a process left when it
// died before their rename. Every writer of them holds the lock, held here.
void remove_stale_temporaries(const fs::path& studio) noexcept {
    DIR* dir = ::opendir(studio.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (atomic_file::is_temporary_name(name, "session") || atomic_file::is_temporary_name(name, "historique"))
            ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}
}  // namespace

StudioLock::StudioLock(StudioLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StudioLock& StudioLock::operator=(StudioLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StudioLock::~StudioLock() { release(); }

void StudioLock::release() noexcept {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

std::expected<StudioLock, IoError> lock_studio(const fs::path& studio) {
    return guarded([&]() -> std::expected<StudioLock, IoError> {
        std::error_code ec;
        fs::create_directories(studio, ec);
        if (ec) return std::unexpected(os_error(ec.value()));
        auto fd = open_lock_file(studio);
        if (!fd) return std::unexpected(std::move(fd.error()));
        while (::flock(*fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(*fd);
            return std::unexpected(os_error(e));
        }
        remove_stale_temporaries(studio);
        return StudioLock(*fd);
    });
}

std::expected<StudioLock, IoError> try_lock_studio(const fs::path& studio) {
    return guarded([&]() -> std::expected<StudioLock, IoError> {
        auto fd = open_lock_file(studio);
        if (!fd) return std::unexpected(std::move(fd.error()));
        while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(*fd);
            return std::unexpected(os_error(e));
        }
        return StudioLock(*fd);
    });
}

std::expected<void, IoError> rename_retry(const fs::path& from, const fs::path& to) {
    return guarded([&] { return retried([&] { return syscall_result(::rename(from.c_str(), to.c_str())); }); });
}

std::expected<void, IoError> remove_file_retry(const fs::path& path) {
    return guarded([&] { return retried([&] { return syscall_result(::unlink(path.c_str())); }); });
}

std::expected<void, IoError> remove_dir_retry(const fs::path& path) {
    return guarded([&] { return retried([&] { return syscall_result(::rmdir(path.c_str())); }); });
}

std::expected<void, IoError> append_retry(const fs::path& path, std::string_view bytes) {
    return append_retry(path, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, IoError> append_retry(const fs::path& path, std::span<const std::string_view> pieces) {
    return guarded([&] { return retried([&] { return append_once(path, pieces); }); });
}

}  // namespace session_store

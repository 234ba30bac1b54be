/*
 * Keeps a studio's undo and redo stacks in a text file of one operation per line and gets them
 * back by replaying it. Loading tries a process-wide cache, then reads the file; a damaged or
 * oversized one is written anew. A change runs prepare_push or prepare_step, then write_pending,
 * then complete, whose Mark lets take_back revoke it while the session is not yet written. settle
 * compacts afterwards, since a rewrite loses the group to take back. reconcile compares the stack
 * tops with the document in place to remove steps whose session write never landed.
 */
#include "adapters/history_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "adapters/atomic_file.hpp"
#include "json/compare.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace history_journal {
namespace fs = std::filesystem;
using session_store::IoKind;

// Owns the journal's descriptor on behalf of the long entries read from it. They share it, so it
// closes when the last of them has been read or dropped, and until then they can still be read
// even if the path has come to name another file.
struct Entry::Source {
    Source(int fd, std::string path) : fd(fd), path(std::move(path)) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { ::close(fd); }
    int fd;
    std::string path;  // for messages
};

// Holds either text or source. The mutex guards the one change from source to text; text is not
// replaced after that, so the reference Entry::text returns stays good as long as the node lives.
struct Entry::Node {
    std::mutex mutex;
    std::shared_ptr<const std::string> text;  // once read
    std::shared_ptr<const Source> source;     // until read
    std::uint64_t offset = 0;
};

namespace {

// Which file a state was read from: a journal deleted and made anew, even
// with the same length, is another file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t length = 0;
    std::int64_t mtime_s = 0;
    std::int64_t mtime_ns = 0;

    friend bool operator==(const FileId&, const FileId&) = default;
};

// The state holds only for the file as it was when id was taken; a differing id makes it a miss.
struct Cached {
    FileId id;
    JournalState state;
};

struct Cache {
    std::mutex mutex;
    std::map<fs::path, Cached> states;  // path order is component by component
};

Cache& cache() {
    static Cache c;
    return c;
}

// None when there is no such file; any other failure of stat is an error,
// never taken for a missing journal.
std::expected<std::optional<FileId>, IoError> file_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(session_store::os_error(errno));
    }
    return FileId{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec};
}

std::expected<std::optional<std::uint64_t>, IoError> file_length(const fs::path& p) {
    auto id = file_id(p);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return std::nullopt;
    return (*id)->length;
}

// A hit needs the same path and an equal FileId, so lines added by another process lead to a fresh
// read. The state is returned by value, which lets callers change their stacks without touching
// the cached ones.
std::optional<JournalState> cached(const fs::path& journal, const FileId& id) {
    std::lock_guard lock(cache().mutex);
    auto it = cache().states.find(journal);
    if (it == cache().states.end() || !(it->second.id == id)) return std::nullopt;
    return it->second.state;
}

IoError data_error(std::string message) { return IoError{IoKind::other, {}, std::move(message)}; }

// Turns what body throws, such as the runtime_error of Entry::text or a failed allocation, into an
// IoError. body must therefore return a std::expected with that error type.
template <class Body>
auto guarded(Body body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(data_error(e.what()));
    } catch (...) {
        return std::unexpected(data_error("unknown failure"));
    }
}

// The magic line with its line feed.
constexpr std::string_view kMagic = "corvane-history\t1\n";
// Writers use kMagic with its line feed while readers compare a stripped line with kMagicLine;
// this keeps the two in step.
static_assert(kMagic.substr(0, kMagic.size() - 1) == kMagicLine);

// Looks at the first byte only. Whether the rest is JSON shows when the entry is parsed.
bool entry_payload(std::string_view payload) { return !payload.empty() && payload.front() == '{'; }

// "+"? digits, within 64 bits.
std::optional<std::uint64_t> drop_count(std::string_view payload) {
    // from_chars takes no plus sign, so it is removed first: "+3" and "3" both give 3, while "+"
    // alone, an empty text and a number beyond 64 bits give none.
    if (!payload.empty() && payload.front() == '+') payload.remove_prefix(1);
    if (payload.empty()) return std::nullopt;
    for (char c : payload)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
    if (ec != std::errc{} || ptr != payload.data() + payload.size()) return std::nullopt;
    return n;
}

// Applies one complete line (no line feed, no final CR) to s, with payload
// its text after the tab (or what is known of it) and make() giving its entry;
// false for a bad line.
template <class MakeEntry>
bool apply_line(JournalState& s, std::string_view op, std::string_view payload, std::uint64_t start,
                MakeEntry make) {
    if (op == "drop") {
        const auto n = drop_count(payload);
        if (!n) return false;
        // Drops from the oldest end and no more than there is: 5 on a stack of 3 removes 3. s.last
        // stays as it is, so a drop written after a push belongs to that push's group and goes
        // with it when the group is taken back.
        const auto k = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(*n, s.undo.size()));
        s.undo.erase(s.undo.begin(), s.undo.begin() + k);
        return true;
    }
    if (!entry_payload(payload)) return false;
    if (op == "push") {
        s.undo.push_back(make());
        // A new edit makes the undone steps unreachable; prepare_push clears its redo stack in the
        // same way, so replay and memory agree.
        s.redo.clear();
        s.last = {JournalState::Op::push, start};
    } else if (op == "u") {
        // "u" and "r" lines are what rewrite produces: plain stack contents, oldest first. They
        // record no step, so there is no last group to take back.
        s.undo.push_back(make());
        s.last = {};
    } else if (op == "r") {
        s.redo.push_back(make());
        s.last = {};
    } else if (op == "undo") {
        // The entry popped here is the document that was restored, and the payload is the one it
        // replaced, which goes to the other stack. With nothing to pop the line cannot be true and
        // counts as bad.
        if (s.undo.empty()) return false;
        s.undo.pop_back();
        s.redo.push_back(make());
        s.last = {JournalState::Op::undo, start};
    } else if (op == "redo") {
        if (s.redo.empty()) return false;
        s.redo.pop_back();
        s.undo.push_back(make());
        s.last = {JournalState::Op::redo, start};
    } else {
        return false;
    }
    return true;
}

// Whether the lead byte c starts a sequence longer than the n bytes left.
bool cut_sequence(unsigned char c, std::size_t n) {
    // A lead byte 0xE2 starts 3 bytes, so with 2 left the sequence is cut and with 3 it is whole.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > n;
}

// The journal's first `limit` bytes read in blocks as parse reads its text,
// without keeping the text: each complete line is checked for UTF-8 and for
// the documents' limit, and an entry holds only where its text is (read
// when first asked for). The state's size is the bytes read.
std::expected<Parsed, IoError> scan_journal(const std::shared_ptr<const Entry::Source>& source, int fd,
                                            std::uint64_t limit, const fs::path& journal) {
    constexpr std::size_t kBlock = 1 << 20;
    // A line no longer than this is kept whole and read as parse reads it.
    constexpr std::size_t kHead = 4096;
    // A line also holds its op, a tab and perhaps a CR beside the document, so the line limit lies
    // a little above the document limit.
    const std::uint64_t longest = session_store::most_document_bytes() + 16;
    // A cut sequence carries over at most 3 bytes, which fit in front of a full block.
    std::unique_ptr<char[]> buffer(new char[kBlock + 4]);
    char* const buf = buffer.get();
    Parsed out;
    JournalState& s = out.state;
    // Once stopped, no further line is applied, yet the reading goes on: the remaining lines are
    // still checked for length and UTF-8, and total ends as the number of bytes read. The steps
    // before the bad line are kept.
    enum class Phase : std::uint8_t { magic, lines, stopped } phase = Phase::magic;
    std::uint64_t total = 0;       // bytes read
    std::uint64_t line_start = 0;  // the current line's offset
    std::uint64_t line_length = 0;
    std::string head;  // its first kHead bytes
    head.reserve(kHead);
    char last = 0;
    std::size_t carry = 0;  // bytes of a sequence cut by the block's end, at buf[0]
    // Adds a stretch of the current line. A line may come in many stretches, so head keeps its
    // start, line_length counts all of it and last remembers the final byte for the CR test.
    const auto add = [&](const char* p, std::size_t n) {
        if (n == 0) return;
        if (head.size() < kHead) head.append(p, std::min(n, kHead - head.size()));
        line_length += n;
        last = p[n - 1];
    };
    const auto end_line = [&] {
        std::uint64_t length = line_length;
        // Only a CR right before the line feed is dropped, as parse does.
        if (length > 0 && last == '\r') --length;
        const std::string_view h = std::string_view(head).substr(0, std::min<std::uint64_t>(length, head.size()));
        if (phase == Phase::magic) {
            phase = length == kMagicLine.size() && h == kMagicLine ? Phase::lines : Phase::stopped;
        } else if (phase == Phase::lines && length > 0) {
            bool ok = false;
            // The whole line is in head, so the entry gets its own copy of the text and does not
            // need the file again.
            if (length <= kHead) {
                const std::size_t tab = h.find('\t');
                const std::string_view payload = tab == std::string_view::npos ? std::string_view{} : h.substr(tab + 1);
                ok = apply_line(s, h.substr(0, tab), payload, line_start, [&] { return Entry(std::string(payload)); });
            } else if (const std::size_t tab = h.find('\t'); tab != std::string_view::npos && h.substr(0, tab) != "drop") {
                // The magic line takes 18 bytes, so a first line "push", tab and document starts
                // at 18, has its tab at 4 and its document at 23. With a line length of 5000 the
                // size is 5000 - 4 - 1 = 4995.
                const std::uint64_t at = line_start + tab + 1;
                const auto size = static_cast<std::size_t>(length - tab - 1);
                ok = apply_line(s, h.substr(0, tab), h.substr(tab + 1), line_start,
                                [&] { return Entry(source, at, size); });
            }
            if (!ok) phase = Phase::stopped;
        }
        head.clear();
        line_length = 0;
        last = 0;
    };
    const auto too_long = [&] {
        IoError e = session_store::too_large("an entry");
        e.message = session_store::path_text(journal) + ": " + e.message;
        return std::unexpected(std::move(e));
    };
    const auto not_utf8 = [] {
        return std::unexpected(IoError{IoKind::invalid_data, {}, "stream did not contain valid UTF-8"});
    };
    // A bad byte becomes an error only when the line's feed arrives. A last line without one may
    // be the rest of a broken append, so it is left out and makes the journal unclean instead of
    // failing the read.
    bool line_valid = true;  // the current line's bytes so far are UTF-8
    for (;;) {
        // At the limit want is 0, n stays 0 and the loop ends as at the end of the file. This is
        // how the state before a given offset is replayed.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit - total));
        ssize_t n = 0;
        if (want > 0) {
            n = ::read(fd, buf + carry, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(session_store::os_error(errno));
            }
        }
        if (n == 0) break;
        // The carried bytes were already counted by an earlier read, so they are taken off again;
        // line_start depends on this.
        const std::uint64_t base = total - carry;  // the file offset of buf[0]
        total += static_cast<std::uint64_t>(n);
        const std::size_t len = carry + static_cast<std::size_t>(n);
        carry = 0;
        std::size_t p = 0;
        while (p < len) {
            const char* nl = static_cast<const char*>(std::memchr(buf + p, '\n', len - p));
            if (nl) {
                const auto e = static_cast<std::size_t>(nl - buf);
                if (!line_valid || !json::valid_utf8(std::string_view(buf + p, e - p))) return not_utf8();
                add(buf + p, e - p);
                if (line_length > longest) return too_long();
                end_line();
                p = e + 1;
                line_start = base + p;
                line_valid = true;
                continue;
            }
            // The line goes on in the next block; a sequence cut at the end waits for it.
            std::size_t cut = len;
            // Looks back over at most three bytes for the lead byte of the last character. If the
            // block ends in E2 82, the start of a 3-byte sequence, the search stops at E2 with 2
            // bytes left, cut moves there and both bytes are carried over.
            for (std::size_t i = len; i > p && len - i < 3;) {
                const auto c = static_cast<unsigned char>(buf[--i]);
                if (c < 0x80) break;
                if (c >= 0xC0) {
                    if (cut_sequence(c, len - i)) cut = i;
                    break;
                }
            }
            if (line_valid && !json::valid_utf8(std::string_view(buf + p, cut - p))) line_valid = false;
            add(buf + p, cut - p);
            carry = len - cut;
            std::memmove(buf, buf + cut, carry);
            // Tested here too, so that a huge line with no line feed is refused early and not read
            // to its end.
            if (line_length + carry > longest) return too_long();
            p = len;
        }
    }
    // Clean means that the magic line was right, each line could be applied and the last one is
    // complete. An empty file is not clean, since its phase is still magic.
    out.clean = phase == Phase::lines && total > 0 && line_length == 0 && carry == 0;
    s.size = total;
    return out;
}

// The journal's first `limit` bytes (all by default), parsed as scan_journal
// does; what is not a regular file is refused, never waited on.
std::expected<JournalState, IoError> read_journal(const fs::path& journal, bool* clean,
                                                  std::uint64_t limit = UINT64_MAX) {
    const int fd = ::open(journal.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(session_store::os_error(errno));
    // From here source owns fd: the early returns close it, and long entries keep it open after
    // this function is done.
    auto source = std::make_shared<Entry::Source>(fd, session_store::path_text(journal));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(session_store::os_error(errno));
    if (!S_ISREG(st.st_mode)) {
        IoError e = session_store::not_regular();
        e.message = source->path + ": " + e.message;
        return std::unexpected(std::move(e));
    }
    auto parsed = scan_journal(source, fd, limit, journal);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (clean) *clean = parsed->clean;
    return std::move(parsed->state);
}

std::string compact(const json::Value& doc) {
    std::string out;
    json::write_compact(out, doc);
    return out;
}

std::vector<Entry>& chosen(JournalState& s, bool redo) { return redo ? s.redo : s.undo; }

// live_bytes counts the entries' text alone. With 1000 live bytes the file may grow to 2000 plus
// the slack before it is rewritten, so the cost of a rewrite is spread over many appends.
bool oversized(const JournalState& s) { return s.size > 2 * s.live_bytes() + kCompactSlack; }

// Returns the journal to length bytes, or removes it when it did not exist.
std::expected<void, IoError> cut_back(const fs::path& journal, std::optional<std::uint64_t> length) {
    // No length means that the journal did not exist before, so an empty file must not stay
    // behind; one that has already gone is fine. Otherwise cutting is enough, because lines are
    // added at the end and the bytes before them stay as they were.
    if (!length) {
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return std::unexpected(session_store::os_error(errno));
        return {};
    }
    // Never waits on a pipe in the journal's place.
    const int fd = ::open(journal.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(session_store::os_error(errno));
    std::expected<void, IoError> r;
    struct stat st {};
    if (::fstat(fd, &st) != 0) r = std::unexpected(session_store::os_error(errno));
    else if (!S_ISREG(st.st_mode)) r = std::unexpected(session_store::not_regular());
    else if (::ftruncate(fd, static_cast<off_t>(*length)) != 0 || ::fdatasync(fd) != 0)
        r = std::unexpected(session_store::os_error(errno));
    ::close(fd);
    return r;
}

// Whether an entry holds the document whose compact text is text: the same
// text, or (rarely) the same values with the keys in another order.
// Bytes a and b (of one length) share at their start, or at their end.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    // memcmp passes over equal blocks, then the byte loop finds the exact place in the first
    // differing one. Only a's size bounds the reads, so b must not be shorter.
    constexpr std::size_t kBlock = 256;
    std::size_t i = 0;
    while (i + kBlock <= a.size() && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
    while (i < a.size() && a[i] == b[i]) ++i;
    return i;
}

std::size_t common_suffix(std::string_view a, std::string_view b) {
    constexpr std::size_t kBlock = 256;
    std::size_t n = a.size();
    while (n >= kBlock && std::memcmp(a.data() + n - kBlock, b.data() + n - kBlock, kBlock) == 0) n -= kBlock;
    while (n > 0 && a[n - 1] == b[n - 1]) --n;
    return a.size() - n;
}

bool same_document(const Entry& entry, std::string_view text) {
    // Reordering keys does not change the length of compact text, so a different size settles it
    // without reading a long entry from the file.
    if (entry.size() != text.size()) return false;
    const std::string_view a = entry.text();
    // Keys in another order only permute bytes, and only between the first
    // and the last byte where the texts differ.
    const std::size_t head = common_prefix(a, text);
    if (head == a.size()) return true;
    const std::size_t tail = common_suffix(a.substr(head), text.substr(head));
    const std::string_view da = a.substr(head, a.size() - head - tail);
    const std::string_view db = text.substr(head, da.size());
    // Counts each byte value up for one text and down for the other. "1" against "2" leaves a
    // balance of 1 and -1, which rules out a mere reordering and saves the parse; equal counts
    // still need the full comparison below.
    std::array<std::int64_t, 256> balance{};
    for (std::size_t i = 0; i < da.size(); ++i) {
        ++balance[static_cast<unsigned char>(da[i])];
        --balance[static_cast<unsigned char>(db[i])];
    }
    for (std::int64_t n : balance)
        if (n != 0) return false;
    auto parsed = json::parse(entry.text());
    return parsed && json::deep_equal_text(*parsed, text);
}

}  // namespace

namespace {
std::shared_ptr<Entry::Node> text_node(std::shared_ptr<const std::string> text) {
    // Empty entries share one node. Its text is set even for a null pointer, which the constructor
    // below relies on when it takes the size.
    static const auto empty = [] {
        auto n = std::make_shared<Entry::Node>();
        n->text = std::make_shared<const std::string>();
        return n;
    }();
    if (!text) return empty;
    auto n = std::make_shared<Entry::Node>();
    n->text = std::move(text);
    return n;
}
}  // namespace

Entry::Entry() : node_(text_node(nullptr)) {}

Entry::Entry(std::string text) : Entry(std::make_shared<const std::string>(std::move(text))) {}

// The size is read through node_, so node_ must be initialised first.
Entry::Entry(std::shared_ptr<const std::string> text) : node_(text_node(std::move(text))), size_(node_->text->size()) {}

Entry::Entry(std::shared_ptr<const Source> source, std::uint64_t offset, std::size_t size)
    : node_(std::make_shared<Node>()), size_(size) {
    node_->source = std::move(source);
    node_->offset = offset;
}

const std::string& Entry::text() const {
    Node& n = *node_;
    // Held during the read, so threads asking for the same entry at once cause one read, and the
    // later ones find the text.
    std::lock_guard lock(n.mutex);
    if (n.text) return *n.text;
    // The entry's bytes and the line feed (or CR) after them.
    std::string t;
    std::size_t got = 0;
    int failure = 0;
    t.resize_and_overwrite(size_ + 1, [&](char* p, std::size_t room) {
        while (got < room) {
            // pread takes its own offset and leaves the shared descriptor's position alone, so
            // entries of one journal can be read at the same time.
            const ssize_t r = ::pread(n.source->fd, p + got, room - got, static_cast<off_t>(n.offset + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                failure = errno;
                break;
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    });
    if (failure != 0) throw std::runtime_error(n.source->path + ": " + std::system_category().message(failure));
    // The one byte read past the entry serves this test: a short read, a start other than "{" or a
    // missing line end shows that the file no longer holds the entry at this place.
    if (got != size_ + 1 || !entry_payload(t) || (t.back() != '\n' && t.back() != '\r'))
        throw std::runtime_error(n.source->path + ": changed while it was read");
    t.pop_back();
    n.text = std::make_shared<const std::string>(std::move(t));
    // The text is kept from now on, so this entry stops holding the journal open.
    n.source.reset();
    return *n.text;
}

std::uint64_t JournalState::live_bytes() const {
    std::uint64_t n = 0;
    for (const Entry& e : undo) n += e.size();
    for (const Entry& e : redo) n += e.size();
    return n;
}

Parsed parse(std::string_view text) {
    Parsed out;
    // Without a line feed rfind gives npos, and npos + 1 is 0, so nothing counts as complete. Text
    // after the last line feed is an unfinished line: it is left out and makes clean false.
    const std::size_t complete = text.rfind('\n') + 1;
    const bool ends_with_lf = complete == text.size() && !text.empty();
    std::string_view rest = text.substr(0, complete);

    const auto next_line = [&rest]() -> std::string_view {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };

    if (rest.empty() || next_line() != kMagicLine) return out;

    JournalState& s = out.state;
    while (!rest.empty()) {
        // The line's offset in the whole text, which becomes last.start and so the length the
        // journal would be cut to.
        const auto start = static_cast<std::uint64_t>(rest.data() - text.data());
        const std::string_view line = next_line();
        if (line.empty()) continue;
        const std::size_t tab = line.find('\t');
        const std::string_view payload = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
        if (!apply_line(s, line.substr(0, tab), payload, start, [&] { return Entry(std::string(payload)); }))
            return out;
    }
    out.clean = ends_with_lf;
    return out;
}

fs::path journal_path(const fs::path& studio) { return studio / kJournalFile; }

std::optional<std::string> trim_undo(JournalState& state) {
    auto& undo = state.undo;
    const std::size_t a = undo.size();
    // The count limit comes first, then the oldest entries go until the bytes fit. If the byte
    // limit were 80, sizes 40, 30 and 50 would total 120, drop to 80 after the first and give
    // "drop", tab, 1. k + 1 < a keeps the newest entry even when it alone is over the limit.
    std::size_t k = a > kMaxUndoEntries ? a - kMaxUndoEntries : 0;
    std::uint64_t total = 0;
    for (std::size_t i = k; i < a; ++i) total += undo[i].size();
    while (k + 1 < a && total > kMaxUndoBytes) {
        total -= undo[k].size();
        ++k;
    }
    if (k == 0) return std::nullopt;
    undo.erase(undo.begin(), undo.begin() + static_cast<std::ptrdiff_t>(k));
    return "drop\t" + std::to_string(k);
}

void remember(const fs::path& journal, const JournalState& state) {
    const auto id = file_id(journal);
    // Another process may have written in between. If the file is not as long as the state says,
    // nothing is cached and the next load reads the file; a failure here costs only that shortcut.
    if (!id || !*id || (*id)->length != state.size) return;
    std::lock_guard lock(cache().mutex);
    cache().states.insert_or_assign(journal, Cached{**id, state});
}

void forget(const fs::path& studio) {
    const fs::path journal = journal_path(studio);
    std::lock_guard lock(cache().mutex);
    cache().states.erase(journal);
}

JournalState read_legacy_json(const fs::path& studio) {
    try {
        JournalState state;
        auto text = session_store::read_file(studio / kLegacyFile);
        if (!text || !json::valid_utf8(*text)) return state;
        auto doc = json::parse(*text);
        if (!doc || !doc->is_object()) return state;
        const json::Value* undo = doc->get("undo");
        const json::Value* redo = doc->get("redo");
        if (!undo || !redo || !undo->is_array() || !redo->is_array()) return state;
        // All or nothing: one entry without version 2 in either list gives an empty history, as a
        // gap in the middle of a stack would make later steps wrong.
        const auto usable = [](const json::Value& v) {
            const json::Value* version = v.get("version");
            return version && version->is_u64() && version->number().u == 2;
        };
        for (const json::Value* list : {undo, redo})
            for (const json::Value& v : list->as_array())
                if (!usable(v)) return state;
        for (const json::Value& v : undo->as_array()) state.undo.emplace_back(compact(v));
        for (const json::Value& v : redo->as_array()) state.redo.emplace_back(compact(v));
        trim_undo(state);
        return state;
    } catch (...) {
        return JournalState{};
    }
}

// Replaces the journal with the magic line and one "u" or "r" line per entry. A Mark taken earlier
// must not be used after this, since its length belongs to the old file.
std::expected<void, IoError> rewrite(const fs::path& studio, JournalState& state) {
    return guarded([&]() -> std::expected<void, IoError> {
        // The entries are written from where they are, never joined into one text.
        std::vector<std::string_view> pieces;
        pieces.reserve(1 + 3 * (state.undo.size() + state.redo.size()));
        pieces.push_back(kMagic);
        std::uint64_t size = kMagic.size();
        for (const auto& [op, list] : {std::pair{std::string_view("u\t"), &state.undo},
                                       std::pair{std::string_view("r\t"), &state.redo}}) {
            for (const Entry& e : *list) {
                // The pieces are views into the entries, so the stacks must not change until
                // replace has returned.
                pieces.insert(pieces.end(), {op, e.text(), "\n"});
                // A single undo entry of 100 bytes gives 18 + 2 + 100 + 1 = 121 bytes in all.
                size += op.size() + e.size() + 1;
            }
        }
        const fs::path journal = journal_path(studio);
        if (auto r = atomic_file::replace(journal, pieces); !r) return std::unexpected(std::move(r.error().error));
        state.size = size;
        state.last = {};
        remember(journal, state);
        return {};
    });
}

// The caller has already applied the lines to the stacks; here only size and last are brought up
// to date.
std::expected<void, IoError> append_lines(const fs::path& studio, JournalState& state,
                                          std::span<const Line> lines, bool compact) {
    return guarded([&]() -> std::expected<void, IoError> {
        const fs::path journal = journal_path(studio);
        const auto length = file_length(journal);
        if (!length) return std::unexpected(std::move(length.error()));
        const std::optional<std::uint64_t> before = *length;
        std::vector<std::string_view> pieces;
        pieces.reserve(1 + 3 * lines.size());
        std::uint64_t bytes = 0;
        // A missing and an empty journal both need the magic line, but before keeps them apart: on
        // failure the first is removed and the second cut to 0.
        if (before.value_or(0) == 0) {
            pieces.push_back(kMagic);
            bytes += kMagic.size();
        }
        // The offset of the first line itself: 18 in a new journal, 500 in one that was 500 bytes
        // long.
        const std::uint64_t start = before.value_or(0) + bytes;
        for (const Line& l : lines) {
            pieces.insert(pieces.end(), {l.head, l.body, "\n"});
            bytes += l.head.size() + l.body.size() + 1;
        }
        if (auto a = session_store::append_retry(journal, pieces); !a) {
            // What the system wrote of it goes again, so the file ends on a whole line.
            [[maybe_unused]] auto cut = cut_back(journal, before);
            return a;
        }
        if (!before) atomic_file::sync_folder(studio);
        state.size = (before ? *before : 0) + bytes;
        // The first line names the group. A drop that follows a push is part of it and must not
        // become the last step.
        const std::string_view op = lines.empty() ? std::string_view{} : lines.front().head;
        if (op.starts_with("push\t")) state.last = {JournalState::Op::push, start};
        else if (op.starts_with("undo\t")) state.last = {JournalState::Op::undo, start};
        else if (op.starts_with("redo\t")) state.last = {JournalState::Op::redo, start};
        else state.last = {};
        if (compact && oversized(state)) return rewrite(studio, state);
        remember(journal, state);
        return {};
    });
}

namespace {

// Load, with the compaction of a clean but oversized file left out when
// compact_oversized is false (a last group that may need taking back stays).
std::expected<JournalState, IoError> load_state(const fs::path& studio, bool compact_oversized) {
    const fs::path journal = journal_path(studio);
    const auto id = file_id(journal);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) {
        const fs::path legacy = studio / kLegacyFile;
        const auto legacy_id = file_id(legacy);
        if (!legacy_id) return std::unexpected(std::move(legacy_id.error()));
        if (!*legacy_id) return JournalState{};
        JournalState state = read_legacy_json(studio);
        // The journal is written before the old file goes. If the process ends in between, both
        // exist and the journal wins, because the old file is looked at only when there is no
        // journal.
        if (auto r = rewrite(studio, state); !r) return std::unexpected(std::move(r.error()));
        if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) return std::unexpected(session_store::os_error(errno));
        return state;
    }
    if (auto hit = cached(journal, **id)) return std::move(*hit);
    bool clean = false;
    auto state = read_journal(journal, &clean);
    if (!state) return state;
    // An unclean file is rewritten whatever compact_oversized says: new lines must follow a whole,
    // valid line, or replay would stop before reaching them.
    if (clean && (!compact_oversized || !oversized(*state))) {
        remember(journal, *state);
        return state;
    }
    if (auto r = rewrite(studio, *state); !r) return std::unexpected(std::move(r.error()));
    return state;
}

}  // namespace

std::expected<JournalState, IoError> load(const fs::path& studio) {
    return guarded([&] { return load_state(studio, true); });
}

// Does no writing at all: an old-format history is not converted, and a damaged journal is read as
// far as it goes and left as it is.
std::expected<JournalState, IoError> load_cached(const fs::path& studio) {
    return guarded([&]() -> std::expected<JournalState, IoError> {
        const fs::path journal = journal_path(studio);
        const auto id = file_id(journal);
        if (!id) return std::unexpected(std::move(id.error()));
        if (!*id) return read_legacy_json(studio);
        if (auto hit = cached(journal, **id)) return std::move(*hit);
        return read_journal(journal, nullptr);
    });
}

std::string entry_text(const json::Value& doc) { return compact(doc); }

std::shared_ptr<const std::string> entry_text_shared(const fs::path& studio, const json::Value& doc) {
    if (auto text = session_store::written_compact_shared(studio)) return text;
    // A large session's text is made on a few threads, by way of its pretty text.
    constexpr std::uint64_t kSplitFrom = 256 * 1024;
    struct stat st {};
    const fs::path session = studio / session_store::kSessionFile;
    // The session file's size stands in for the document's. If it cannot be read or is below
    // 262144 bytes, the text is made in the plain way.
    if (::stat(session.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kSplitFrom)
        return std::make_shared<const std::string>(compact(doc));
    std::string pretty, text;
    json::write_pretty_and_compact(pretty, text, doc, 4);
    return std::make_shared<const std::string>(std::move(text));
}

std::expected<void, IoError> reconcile(const fs::path& studio, const json::Value&,
                                       std::string_view current_text) {
    // The parsed document is not needed, as the entries are compared by compact text.
    return reconcile(studio, current_text);
}

namespace {

bool on_top(const std::vector<Entry>& stack, std::string_view text) {
    return !stack.empty() && same_document(stack.back(), text);
}

// The last push, undo or redo recorded the document still in place: its
// session write never landed, so the state goes back to where it stood
// before that group. The length the file goes back to, or none.
std::expected<std::optional<std::uint64_t>, IoError> take_back_unlanded(const fs::path& journal, JournalState& state,
                                                                       std::string_view current_text) {
    using Op = JournalState::Op;
    // A push or redo puts the replaced document on the undo stack, an undo puts it on the redo
    // stack. If that top still equals the current document, the replacement never came: C was
    // pushed to make way for D, but C is still in place.
    if (state.last.op == Op::none || !on_top(state.last.op == Op::undo ? state.redo : state.undo, current_text))
        return std::nullopt;
    const std::uint64_t start = state.last.start;
    // Replaying the bytes before the group also brings back what it removed, such as redo entries
    // cleared by a push or undo entries taken by a drop. Popping the top alone would not.
    auto before = read_journal(journal, nullptr, start);
    if (!before) return std::unexpected(std::move(before.error()));
    // The file ends before the group's start, so it has changed since the state was loaded and
    // there is nothing to go back to.
    if (before->size < start) return std::nullopt;
    state = std::move(*before);
    return start;
}

// What is still on top and equal to the document is a step that would
// change nothing (left by a write that never landed): dropped.
bool drop_equal_tops(JournalState& state, std::string_view current_text) {
    bool dropped = false;
    for (std::vector<Entry>* stack : {&state.undo, &state.redo})
        while (on_top(*stack, current_text)) {
            stack->pop_back();
            dropped = true;
        }
    return dropped;
}

}  // namespace

std::expected<void, IoError> reconcile(const fs::path& studio, std::string_view current_text) {
    return guarded([&]() -> std::expected<void, IoError> {
        const fs::path journal = journal_path(studio);
        // Compaction is held off because rewrite clears last, which the next step needs.
        auto state = load_state(studio, false);
        if (!state) return std::unexpected(std::move(state.error()));
        auto cut = take_back_unlanded(journal, *state, current_text);
        if (!cut) return std::unexpected(std::move(cut.error()));
        if (*cut) {
            // The file is cut first and the state remembered afterwards, as remember accepts it
            // only when the lengths agree.
            if (auto c = cut_back(journal, **cut); !c) return c;
            remember(journal, *state);
        }
        // A "drop" line removes the oldest undo entries, not the top ones, so this change cannot
        // be appended and needs a rewrite.
        if (drop_equal_tops(*state, current_text)) return rewrite(studio, *state);
        return {};
    });
}

namespace {
// The state for reading, as the next edit's reconcile would leave it, with
// nothing written: a session that cannot be read leaves it as it is.
std::expected<JournalState, IoError> reconciled_view(const fs::path& studio) {
    auto state = load_cached(studio);
    if (!state || (state->undo.empty() && state->redo.empty())) return state;
    auto current = session_store::written_compact_shared(studio);
    if (!current) {
        auto doc = session_store::read_session_json(studio);
        if (!doc) return state;
        current = std::make_shared<const std::string>(compact(*doc));
    }
    // The length returned is not used: the state goes back in memory and the file keeps its lines.
    auto cut = take_back_unlanded(journal_path(studio), *state, *current);
    if (!cut) return std::unexpected(std::move(cut.error()));
    drop_equal_tops(*state, *current);
    return state;
}
}  // namespace

namespace {
// A pending push or step given up unwritten: closed, the journal as it was.
void give_up(const fs::path& journal, std::optional<std::uint64_t> before, session_store::OpenAppend& file) noexcept {
    // No descriptor means that nothing is pending: never opened, moved away or already handed to
    // the writer. Taking file out below makes a second call do nothing, so complete and the
    // destructor can both call this.
    if (file.fd < 0) return;
    ::close(std::exchange(file, session_store::OpenAppend{}).fd);
    try {
        [[maybe_unused]] auto cut = cut_back(journal, before);
    } catch (...) {
    }
}
}  // namespace

// Takes the descriptor out of other, so that only one object closes it and cuts the journal back.
Pending::Pending(Pending&& other) noexcept
    : state(std::move(other.state)),
      mark(std::move(other.mark)),
      op(other.op),
      entry(std::move(other.entry)),
      drop(std::move(other.drop)),
      before(other.before),
      journal(std::move(other.journal)),
      file(std::exchange(other.file, session_store::OpenAppend{})) {}

Pending& Pending::operator=(Pending&& other) noexcept {
    if (this != &other) {
        // What this object still had pending is given up before the new values overwrite the
        // journal and length needed for that.
        give_up(journal, before, file);
        state = std::move(other.state);
        mark = std::move(other.mark);
        op = other.op;
        entry = std::move(other.entry);
        drop = std::move(other.drop);
        before = other.before;
        journal = std::move(other.journal);
        file = std::exchange(other.file, session_store::OpenAppend{});
    }
    return *this;
}

Pending::~Pending() { give_up(journal, before, file); }

// Lists the pending bytes in file order, up to six pieces: magic line, op, document, line feed,
// drop and its line feed. They are views into this object, so it must stay in place and unchanged
// while they are used.
Pending::Pieces Pending::pieces() const {
    using Op = JournalState::Op;
    Pieces out;
    const auto add = [&](std::string_view piece) { out.list[out.count++] = piece; };
    if (before.value_or(0) == 0) add(kMagic);
    add(op == Op::push ? "push\t" : op == Op::undo ? "undo\t" : "redo\t");
    add(entry.text());
    add("\n");
    if (!drop.empty()) {
        add(drop);
        add("\n");
    }
    return out;
}

namespace {

// Opens the journal for the pending lines, loaded as state (of the length
// it had then); a failure leaves it as it was. The journal's length before
// is none only when this open created the file.
std::expected<void, IoError> open_pending(const fs::path& studio, const JournalState& state,
                                          std::optional<std::uint64_t>& before, session_store::OpenAppend& file) {
    const fs::path journal = journal_path(studio);
    auto opened = session_store::open_append(journal);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // A journal made or changed since it was loaded is not the one the lines follow.
    if (opened->created ? state.size != 0 : opened->length != state.size) {
        ::close(opened->fd);
        if (opened->created) ::unlink(journal.c_str());
        return std::unexpected(data_error(session_store::path_text(journal) + ": changed while it was read"));
    }
    // A file that existed but was empty gives 0, not none, so that giving up leaves it there.
    before = opened->created ? std::nullopt : std::optional<std::uint64_t>(opened->length);
    // From here the caller's Pending owns the descriptor, and its destructor undoes the opening if
    // nothing is written.
    file = *opened;
    return {};
}

}  // namespace

std::expected<Pending, IoError> prepare_push(const fs::path& studio, std::shared_ptr<const std::string> previous_text) {
    return guarded([&]() -> std::expected<Pending, IoError> {
        auto state = load(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        Pending p;
        // The full state before the push, which take_back can put into the cache again without
        // replaying the file.
        p.mark.before = *state;
        p.op = JournalState::Op::push;
        p.entry = Entry(std::move(previous_text));
        state->undo.push_back(p.entry);
        state->redo.clear();
        // The drop line goes out in the same append as the push, so replay trims exactly as memory
        // did here.
        if (auto drop = trim_undo(*state)) p.drop = std::move(*drop);
        p.state = std::move(*state);
        p.journal = journal_path(studio);
        // Opening comes last, so an earlier failure leaves no trace on disk. It is checked against
        // the loaded state, not the changed one, since that is what the file still holds.
        if (auto o = open_pending(studio, p.mark.before, p.before, p.file); !o)
            return std::unexpected(std::move(o.error()));
        p.mark.length = p.before;
        return p;
    });
}

std::expected<std::optional<std::pair<Pending, Step>>, IoError> prepare_step(
    const fs::path& studio, bool redo, std::shared_ptr<const std::string> current_text) {
    return guarded([&]() -> std::expected<std::optional<std::pair<Pending, Step>>, IoError> {
        auto state = load(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        std::vector<Entry>& from = chosen(*state, redo);
        if (from.empty()) return std::nullopt;
        // A restored entry that is not JSON fails before anything is recorded.
        auto doc = json::parse_on_threads(from.back().text(), 4);
        if (!doc) return std::unexpected(data_error(std::move(doc.error().message)));
        Pending p;
        p.mark.before = *state;
        p.op = redo ? JournalState::Op::redo : JournalState::Op::undo;
        // With undo A, B and the document C, an undo takes B as the new document, leaves A on the
        // undo stack and puts C on the redo stack, so the Step reports 1 and 1.
        from.pop_back();
        p.entry = chosen(*state, !redo).emplace_back(std::move(current_text));  // the trim may move it
        // A redo makes the undo stack grow, so it may pass a limit here as after a push.
        if (auto drop = trim_undo(*state)) p.drop = std::move(*drop);
        p.state = std::move(*state);
        p.journal = journal_path(studio);
        if (auto o = open_pending(studio, p.mark.before, p.before, p.file); !o)
            return std::unexpected(std::move(o.error()));
        p.mark.length = p.before;
        Step step{std::move(*doc), p.mark, p.state.undo.size(), p.state.redo.size()};
        return std::optional<std::pair<Pending, Step>>(std::in_place, std::move(p), std::move(step));
    });
}

std::expected<void, IoError> write_pending(Pending& p) noexcept {
    // The entry was made from text in memory, so listing the pieces reads no journal.
    const Pending::Pieces pieces = p.pieces();
    // The descriptor leaves p here, which is how complete knows that a write was tried. The
    // destructor then no longer cleans up, so complete must follow even after a failure.
    return session_store::append_open(std::exchange(p.file, session_store::OpenAppend{}), pieces.span());
}

std::expected<Mark, IoError> complete(const fs::path& studio, Pending& p, std::expected<void, IoError> written) {
    const Pending::Pieces pieces = p.pieces();
    bool landed = false;
    try {
        const fs::path journal = journal_path(studio);
        if (p.file.fd >= 0) {
            // Never written: closed unwritten, and the journal stays as it was.
            give_up(journal, p.before, p.file);
            return std::unexpected(written ? data_error("the history entry was not written") : written.error());
        }
        // A passing error gets one pause and then a new append that opens the journal itself, as
        // the first descriptor has been given away.
        if (!written && session_store::worth_retrying(written.error())) {
            std::this_thread::sleep_for(session_store::kRetryPause);
            written = session_store::append_retry(journal, pieces.span());
        }
        if (!written) {
            // What the system wrote of it goes again, so the file ends on a whole line.
            [[maybe_unused]] auto cut = cut_back(journal, p.before);
            return std::unexpected(std::move(written.error()));
        }
        landed = true;
        // A journal made by these lines has its name on disk before any session needs it.
        if (!p.before) atomic_file::sync_folder(studio);
        std::uint64_t bytes = 0;
        for (std::string_view piece : pieces.span()) bytes += piece.size();
        // With 500 bytes before and a push of 100, the pieces add 5 + 100 + 1, so size is 606 and
        // start 500. In a new or empty journal start is 18, after the magic line.
        const std::uint64_t length = p.before.value_or(0);
        const std::uint64_t start = length == 0 ? kMagic.size() : length;
        p.state.size = length + bytes;
        p.state.last = {p.op, start};
        remember(journal, p.state);
        return std::move(p.mark);
    } catch (...) {
        // Lines that landed but cannot be answered for are taken back.
        if (landed) {
            try {
                [[maybe_unused]] auto cut = cut_back(journal_path(studio), p.before);
                forget(studio);
            } catch (...) {
            }
        }
        // Throws the exception being handled once more, inside guarded, which makes an IoError of
        // it. This works only within a catch block.
        return guarded([]() -> std::expected<Mark, IoError> { throw; });
    }
}

std::expected<Mark, IoError> record_push(const fs::path& studio, std::string previous_text) {
    auto p = prepare_push(studio, std::make_shared<const std::string>(std::move(previous_text)));
    if (!p) return std::unexpected(std::move(p.error()));
    auto written = write_pending(*p);
    return complete(studio, *p, std::move(written));
}

std::expected<void, IoError> push(const fs::path& studio, const json::Value& previous) {
    auto mark = record_push(studio, compact(previous));
    if (!mark) return std::unexpected(std::move(mark.error()));
    // The Mark is dropped, so the step will not be taken back through it and the journal may be
    // compacted at once.
    return settle(studio);
}

std::expected<std::optional<Step>, IoError> record_step(const fs::path& studio, bool redo,
                                                        std::string current_text) {
    auto prepared = prepare_step(studio, redo, std::make_shared<const std::string>(std::move(current_text)));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!*prepared) return std::nullopt;
    auto& [p, step] = **prepared;
    auto written = write_pending(p);
    if (auto m = complete(studio, p, std::move(written)); !m) return std::unexpected(std::move(m.error()));
    return std::move(step);
}

// Valid only while the marked step is the last thing written: cutting to mark.length removes
// whatever came after it too.
std::expected<void, IoError> take_back(const fs::path& studio, const Mark& mark) {
    return guarded([&]() -> std::expected<void, IoError> {
        const fs::path journal = journal_path(studio);
        auto c = cut_back(journal, mark.length);
        // Cut to its old length, the file fits the old state again. When the cut failed or the
        // journal was removed, the cached state is forgotten and the next load looks at the disk.
        if (c && mark.length) remember(journal, mark.before);
        else forget(studio);
        return c;
    });
}

std::expected<void, IoError> settle(const fs::path& studio) {
    return guarded([&]() -> std::expected<void, IoError> {
        auto state = load(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        // Tested again because load returns a cached state without looking at its size.
        if (oversized(*state)) return rewrite(studio, *state);
        return {};
    });
}

std::expected<Counts, IoError> counts(const fs::path& studio) {
    auto state = guarded([&] { return reconciled_view(studio); });
    if (!state) return std::unexpected(std::move(state.error()));
    return Counts{state->undo.size(), state->redo.size()};
}

std::expected<Documents, IoError> entries(const fs::path& studio) {
    return guarded([&]() -> std::expected<Documents, IoError> {
        auto state = reconciled_view(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        Documents out;
        for (const auto& [list, docs] : {std::pair{&state->undo, &out.undo}, std::pair{&state->redo, &out.redo}}) {
            docs->reserve(list->size());
            for (const Entry& e : *list) {
                // Long entries are read from the journal at this point, and the first one that
                // cannot be parsed fails the whole call, so no partial list is returned.
                auto doc = json::parse(e.text());
                if (!doc) return std::unexpected(data_error(std::move(doc.error().message)));
                docs->push_back(std::move(*doc));
            }
        }
        return out;
    });
}

}  // namespace history_journal

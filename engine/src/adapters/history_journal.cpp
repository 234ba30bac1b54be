#include "adapters/history_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace history_journal {
namespace fs = std::filesystem;
using session_store::IoKind;

namespace {

struct Cache {
    std::mutex mutex;
    std::map<fs::path, JournalState> states;  // path order is component by component
};

Cache& cache() {
    static Cache c;
    return c;
}

std::optional<std::uint64_t> file_length(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<JournalState> cached(const fs::path& journal, std::uint64_t length) {
    std::lock_guard lock(cache().mutex);
    auto it = cache().states.find(journal);
    if (it == cache().states.end() || it->second.size != length) return std::nullopt;
    return it->second;
}

IoError data_error(std::string message) { return IoError{IoKind::other, {}, std::move(message)}; }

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

bool entry_payload(std::string_view payload) { return !payload.empty() && payload.front() == '{'; }

// "+"? digits, within 64 bits.
std::optional<std::uint64_t> drop_count(std::string_view payload) {
    if (!payload.empty() && payload.front() == '+') payload.remove_prefix(1);
    if (payload.empty()) return std::nullopt;
    for (char c : payload)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
    if (ec != std::errc{} || ptr != payload.data() + payload.size()) return std::nullopt;
    return n;
}

// The complete lines of a journal file, checked for UTF-8 and parsed.
std::expected<JournalState, IoError> read_journal(const fs::path& journal, bool* clean) {
    auto text = session_store::read_file(journal);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::size_t complete = text->rfind('\n') + 1;  // 0 without any line feed
    if (!json::valid_utf8(std::string_view(*text).substr(0, complete)))
        return std::unexpected(IoError{IoKind::invalid_data, {}, "stream did not contain valid UTF-8"});
    Parsed parsed = parse(*text);
    parsed.state.size = text->size();
    if (clean) *clean = parsed.clean;
    return std::move(parsed.state);
}

std::string compact(const json::Value& doc) {
    std::string out;
    json::write_compact(out, doc);
    return out;
}

std::vector<Entry>& chosen(JournalState& s, bool redo) { return redo ? s.redo : s.undo; }

}  // namespace

const std::shared_ptr<const std::string>& Entry::empty() {
    static const auto e = std::make_shared<const std::string>();
    return e;
}

std::uint64_t JournalState::live_bytes() const {
    std::uint64_t n = 0;
    for (const Entry& e : undo) n += e.size();
    for (const Entry& e : redo) n += e.size();
    return n;
}

Parsed parse(std::string_view text) {
    Parsed out;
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
        const std::string_view line = next_line();
        if (line.empty()) continue;
        const std::size_t tab = line.find('\t');
        const std::string_view op = line.substr(0, tab);
        const std::string_view payload = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
        if (op == "drop") {
            const auto n = drop_count(payload);
            if (!n) return out;
            const auto k = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(*n, s.undo.size()));
            s.undo.erase(s.undo.begin(), s.undo.begin() + k);
            continue;
        }
        if (!entry_payload(payload)) return out;
        Entry entry{std::string(payload)};
        if (op == "push") {
            s.undo.push_back(std::move(entry));
            s.redo.clear();
        } else if (op == "u") {
            s.undo.push_back(std::move(entry));
        } else if (op == "r") {
            s.redo.push_back(std::move(entry));
        } else if (op == "undo") {
            if (s.undo.empty()) return out;
            s.undo.pop_back();
            s.redo.push_back(std::move(entry));
        } else if (op == "redo") {
            if (s.redo.empty()) return out;
            s.redo.pop_back();
            s.undo.push_back(std::move(entry));
        } else {
            return out;
        }
    }
    out.clean = ends_with_lf;
    return out;
}

fs::path journal_path(const fs::path& studio) { return studio / kJournalFile; }

std::optional<std::string> trim_undo(JournalState& state) {
    auto& undo = state.undo;
    const std::size_t a = undo.size();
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
    if (!file_length(journal)) return;
    std::lock_guard lock(cache().mutex);
    cache().states.insert_or_assign(journal, state);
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

std::expected<void, IoError> rewrite(const fs::path& studio, JournalState& state) {
    return guarded([&]() -> std::expected<void, IoError> {
        std::string buffer;
        buffer.reserve(kMagicLine.size() + 1 + state.live_bytes() + 3 * (state.undo.size() + state.redo.size()));
        buffer += kMagicLine;
        buffer += '\n';
        for (const auto& [op, list] : {std::pair{"u\t", &state.undo}, std::pair{"r\t", &state.redo}}) {
            for (const Entry& e : *list) {
                buffer += op;
                buffer += e.text();
                buffer += '\n';
            }
        }
        const fs::path temp = studio / kJournalTemp;
        const fs::path journal = journal_path(studio);
        if (auto w = session_store::write_file(temp, buffer); !w) return w;
        if (auto r = session_store::rename_retry(temp, journal); !r) return r;
        state.size = buffer.size();
        remember(journal, state);
        return {};
    });
}

std::expected<void, IoError> append_lines(const fs::path& studio, JournalState& state,
                                          std::span<const std::string> lines) {
    return guarded([&]() -> std::expected<void, IoError> {
        const fs::path journal = journal_path(studio);
        std::string buffer;
        std::size_t need = kMagicLine.size() + 1;
        for (const std::string& l : lines) need += l.size() + 1;
        buffer.reserve(need);
        if (!file_length(journal)) {
            buffer += kMagicLine;
            buffer += '\n';
        }
        for (const std::string& l : lines) {
            buffer += l;
            buffer += '\n';
        }
        if (auto a = session_store::append_retry(journal, buffer); !a) return a;
        state.size += buffer.size();
        if (state.size > 2 * state.live_bytes() + kCompactSlack) return rewrite(studio, state);
        remember(journal, state);
        return {};
    });
}

std::expected<JournalState, IoError> load(const fs::path& studio) {
    return guarded([&]() -> std::expected<JournalState, IoError> {
        const fs::path journal = journal_path(studio);
        const auto length = file_length(journal);
        if (!length) {
            const fs::path legacy = studio / kLegacyFile;
            if (!file_length(legacy)) return JournalState{};
            JournalState state = read_legacy_json(studio);
            if (auto r = rewrite(studio, state); !r) return std::unexpected(std::move(r.error()));
            if (::unlink(legacy.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(session_store::os_error(errno));
            return state;
        }
        if (auto hit = cached(journal, *length)) return std::move(*hit);
        bool clean = false;
        auto state = read_journal(journal, &clean);
        if (!state) return state;
        if (clean && state->size <= 2 * state->live_bytes() + kCompactSlack) {
            remember(journal, *state);
            return state;
        }
        if (auto r = rewrite(studio, *state); !r) return std::unexpected(std::move(r.error()));
        return state;
    });
}

std::expected<JournalState, IoError> load_cached(const fs::path& studio) {
    return guarded([&]() -> std::expected<JournalState, IoError> {
        const fs::path journal = journal_path(studio);
        const auto length = file_length(journal);
        if (!length) return read_legacy_json(studio);
        if (auto hit = cached(journal, *length)) return std::move(*hit);
        return read_journal(journal, nullptr);
    });
}

std::expected<PendingPush, IoError> prepare_push(const fs::path& studio, const json::Value& previous) {
    return guarded([&]() -> std::expected<PendingPush, IoError> {
        if (auto state = load(studio); !state) return std::unexpected(std::move(state.error()));
        return PendingPush{Entry(compact(previous))};
    });
}

std::expected<void, IoError> commit_push(const fs::path& studio, const PendingPush& push) {
    return guarded([&]() -> std::expected<void, IoError> {
        auto state = load(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        state->undo.push_back(push.entry);
        state->redo.clear();
        std::vector<std::string> lines;
        lines.reserve(2);
        lines.push_back("push\t" + push.entry.text());
        if (auto drop = trim_undo(*state)) lines.push_back(std::move(*drop));
        return append_lines(studio, *state, lines);
    });
}

std::expected<void, IoError> push(const fs::path& studio, const json::Value& previous) {
    auto pending = prepare_push(studio, previous);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return commit_push(studio, *pending);
}

std::expected<std::optional<PendingStep>, IoError> peek_step(const fs::path& studio, bool redo) {
    return guarded([&]() -> std::expected<std::optional<PendingStep>, IoError> {
        auto state = load(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        const std::vector<Entry>& stack = chosen(*state, redo);
        if (stack.empty()) return std::nullopt;
        auto doc = json::parse(stack.back().text());
        if (!doc) return std::unexpected(data_error(std::move(doc.error().message)));
        return PendingStep{redo, std::move(*doc), stack.back()};
    });
}

std::expected<void, IoError> commit_step(const fs::path& studio, const PendingStep& step,
                                         const json::Value& current) {
    return guarded([&]() -> std::expected<void, IoError> {
        auto state = load(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        std::vector<Entry>& from = chosen(*state, step.redo);
        if (from.empty() || !(from.back() == step.entry))
            return std::unexpected(data_error("the history changed since the step was read"));
        from.pop_back();
        std::string text = compact(current);
        std::vector<std::string> lines;
        lines.reserve(2);
        lines.push_back((step.redo ? "redo\t" : "undo\t") + text);
        chosen(*state, !step.redo).emplace_back(std::move(text));
        if (auto drop = trim_undo(*state)) lines.push_back(std::move(*drop));
        return append_lines(studio, *state, lines);
    });
}

std::expected<Counts, IoError> counts(const fs::path& studio) {
    auto state = load_cached(studio);
    if (!state) return std::unexpected(std::move(state.error()));
    return Counts{state->undo.size(), state->redo.size()};
}

std::expected<Documents, IoError> entries(const fs::path& studio) {
    return guarded([&]() -> std::expected<Documents, IoError> {
        auto state = load_cached(studio);
        if (!state) return std::unexpected(std::move(state.error()));
        Documents out;
        for (const auto& [list, docs] : {std::pair{&state->undo, &out.undo}, std::pair{&state->redo, &out.redo}}) {
            docs->reserve(list->size());
            for (const Entry& e : *list) {
                auto doc = json::parse(e.text());
                if (!doc) return std::unexpected(data_error(std::move(doc.error().message)));
                docs->push_back(std::move(*doc));
            }
        }
        return out;
    });
}

}  // namespace history_journal

/*
 * Turns .vstpreset bytes into component and controller state and back, and loads a preset file
 * into a plug-in. Loading runs in one direction: read_preset_file fetches the bytes, read_preset
 * parses them, the class rule compares ids, check_state_sizes limits the payloads, and only then
 * does apply_preset call the plug-in. build_preset goes the other way and lays out a file in
 * memory without writing it. Refusals come back as text in std::unexpected, and no state is kept
 * between calls.
 */
#include "adapters/vst3/preset_codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "adapters/vst3/plugin.hpp"
#include "adapters/vst3/texts.hpp"
#include "json/utf8.hpp"

namespace vst3 {

namespace {

// 2^32, an exclusive bound for each part. Testing the parts against it first also keeps their
// 64-bit sum from wrapping.
constexpr std::uint64_t kPartLimit = std::uint64_t{1} << 32;

// Does no bounds check: the caller must already know that at + sizeof(T) lies within bytes.
// Copying with memcpy allows any alignment, which matters because chunk-list entries are 20 bytes
// long and their 64-bit fields can fall on odd boundaries.
template <class T>
T load_le(std::string_view bytes, std::size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);  // the host is little-endian
    return v;
}

template <class T>
void store_le(std::string& out, T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hex_id(std::string_view s) { return s.size() == 32 && std::all_of(s.begin(), s.end(), hex_digit); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// The id with its first eight bytes in the order 3, 2, 1, 0, 5, 4, 7, 6.
std::string swapped(std::string_view s) {
    // Each number is a byte position, so two hex digits move at a time: 00112233445566778899...
    // becomes 33221100554477668899.... The order is its own inverse, so swapping twice restores
    // the id.
    static constexpr int order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
    std::string out;
    for (int b : order) out.append(s.substr(static_cast<std::size_t>(b) * 2, 2));
    out.append(s.substr(16));
    return out;
}

std::string byte_list(std::string_view four) {
    std::string out = "[";
    for (std::size_t i = 0; i < four.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(four[i]));
    }
    return out + "]";
}

// Where the first ill-formed sequence starts, for the refusal text.
std::string utf8_problem(std::string_view s) {
    // Walks the text one sequence at a time, taking the length from the lead byte. A stray
    // continuation byte gives n = 0, and a sequence running past the end is caught before substr
    // could shorten it. For the bytes 41 C3 28 the first step passes, then C3 asks for two bytes
    // that are not valid together, so the index reported is 1.
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size() || !utf8::valid(s.substr(i, n)))
            return "invalid utf-8 sequence from index " + std::to_string(i);
        i += n;
    }
    return "invalid utf-8";
}

std::string os_error(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

// The order matters: both parts are limited before they are added. The combined limit is
// inclusive, so exactly 67108864 bytes pass, while 40 MiB with 30 MiB gives 73400320 and is
// refused.
std::expected<void, std::string> check_state_sizes(std::uint64_t component, std::uint64_t controller) {
    if (component >= kPartLimit) return std::unexpected(std::string("component state is too large"));
    if (controller >= kPartLimit) return std::unexpected(std::string("controller state is too large"));
    if (component + controller > kStateLimit)
        return std::unexpected("combined plugin state payload is too large (" + std::to_string(component + controller) +
                               " bytes, maximum " + std::to_string(kStateLimit) + ")");
    return {};
}

// Checks run from the header to the chunk list to the entries, each one making the next read safe
// to perform. The first check guarantees 48 bytes, which covers the version at 4, the id at 8 to
// 39 and the list offset at 40 to 47.
std::expected<PresetContents, std::string> read_preset(std::string_view bytes) {
    auto refuse = [](std::string e) { return std::unexpected(std::move(e)); };
    const std::uint64_t len = bytes.size();
    if (len < kPresetHeaderSize) return refuse("vstpreset too short for header");
    if (bytes.substr(0, 4) != "VST3")
        return refuse("bad vstpreset magic: expected [86, 83, 84, 51], got " + byte_list(bytes.substr(0, 4)));
    if (const auto version = load_le<std::int32_t>(bytes, 4); version != 1)
        return refuse("unsupported vstpreset version " + std::to_string(version) + " (expected 1)");
    const std::string_view id = bytes.substr(8, 32);
    if (!utf8::valid(id)) return refuse("vstpreset class id not UTF-8: " + utf8_problem(id));
    if (!hex_id(id)) return refuse("vstpreset class id is not 32 ASCII hex characters");
    const auto list = load_le<std::int64_t>(bytes, 40);
    // The signed comparison comes first, so a negative offset is refused before the cast could
    // turn it into a huge positive one. An offset equal to len gets through here and is refused by
    // the 8-byte check that follows.
    if (list < static_cast<std::int64_t>(kPresetHeaderSize) || static_cast<std::uint64_t>(list) > len)
        return refuse("vstpreset chunk-list offset " + std::to_string(list) + " out of bounds (len " +
                      std::to_string(len) + ")");
    const std::uint64_t at = static_cast<std::uint64_t>(list);
    if (len - at < 8 || bytes.substr(at, 4) != "List") return refuse("vstpreset chunk list missing or malformed");
    const auto count = load_le<std::int32_t>(bytes, at + 4);
    if (count < 0) return refuse("vstpreset negative entry count");
    // An entry takes 20 bytes: 4 for the kind, 8 for the offset and 8 for the size. The product is
    // computed in 64 bits, so even the largest 32-bit count cannot wrap. Two entries need 8 + 40 =
    // 48 bytes from the list's start; further bytes after them are ignored.
    if (len - at < 8 + 20 * static_cast<std::uint64_t>(count)) return refuse("vstpreset chunk-list entry truncated");

    PresetContents out{std::string(id), {}, std::nullopt};
    // Half-open: end is the first byte after the chunk.
    struct Range {
        std::uint64_t start, end;
    };
    std::vector<Range> seen;
    std::optional<Range> comp, cont;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint64_t e = at + 8 + 20 * static_cast<std::uint64_t>(i);
        const std::string_view kind = bytes.substr(e, 4);
        const auto offset = load_le<std::int64_t>(bytes, e + 4);
        const auto size = load_le<std::int64_t>(bytes, e + 12);
        if (offset < static_cast<std::int64_t>(kPresetHeaderSize) || size < 0)
            return refuse("vstpreset chunk has invalid offset/size");
        // Both are below 2^63, so the sum fits in 64 unsigned bits.
        const Range r{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size)};
        // Payloads must end at or before the chunk list, which also keeps the later substr calls
        // inside the file.
        if (r.end > at)
            return refuse("vstpreset chunk [" + std::to_string(r.start) + ".." + std::to_string(r.end) +
                          "] is outside the payload body [" + std::to_string(kPresetHeaderSize) + ".." +
                          std::to_string(at) + "]");
        // Chunks that merely touch are fine: 48..148 and 148..168 do not overlap. An empty chunk
        // strictly inside another one is refused, but one at its edge is not.
        for (const Range& s : seen)
            if (r.start < s.end && s.start < r.end) return refuse("vstpreset chunk payloads overlap");
        // Entries of other kinds are recorded too, so they must obey the same range and overlap
        // rules although their payloads are then ignored.
        seen.push_back(r);
        if (kind == "Comp") {
            if (comp) return refuse("vstpreset has duplicate component chunks");
            comp = r;
        } else if (kind == "Cont") {
            if (cont) return refuse("vstpreset has duplicate controller chunks");
            cont = r;
        }
    }
    if (!comp) return refuse("vstpreset has no component (\"Comp\") chunk");
    out.component.assign(bytes.substr(comp->start, comp->end - comp->start));
    // A controller chunk of size zero yields an empty string, which stays distinct from having no
    // controller chunk.
    if (cont) out.controller.emplace(bytes.substr(cont->start, cont->end - cont->start));
    return out;
}

// Payloads follow the header directly, component first, so all offsets can be computed before
// anything is appended. With 100 component bytes and 20 controller bytes, Comp starts at 48, Cont
// at 148 and the list at 168, for 216 bytes in total.
std::string build_preset(std::string_view class_id, const PluginState& state) {
    const std::uint64_t comp = state.component.size();
    const std::uint64_t cont = state.controller ? state.controller->size() : 0;
    std::string out;
    // The extra 48 bytes are the list at its largest: 8 for its head and 20 for each of two
    // entries.
    out.reserve(kPresetHeaderSize + comp + cont + 48);
    out += "VST3";
    store_le<std::int32_t>(out, 1);
    // The id field must be exactly 32 characters or every offset after it would shift, so a longer
    // id is cut and a shorter one is filled with '0' at the end.
    std::string id(class_id.substr(0, 32));
    id.resize(32, '0');
    std::transform(id.begin(), id.end(), id.begin(), upper);
    out += id;
    store_le<std::int64_t>(out, static_cast<std::int64_t>(kPresetHeaderSize + comp + cont));
    out += state.component;
    if (state.controller) out += *state.controller;
    out += "List";
    store_le<std::int32_t>(out, state.controller ? 2 : 1);
    out += "Comp";
    store_le<std::int64_t>(out, static_cast<std::int64_t>(kPresetHeaderSize));
    store_le<std::int64_t>(out, static_cast<std::int64_t>(comp));
    if (state.controller) {
        out += "Cont";
        store_le<std::int64_t>(out, static_cast<std::int64_t>(kPresetHeaderSize + comp));
        store_le<std::int64_t>(out, static_cast<std::int64_t>(cont));
    }
    return out;
}

// Swapping only one side is enough because the byte order is its own inverse. Ids that are not 32
// hex digits match nothing, not even an identical text.
bool same_class(std::string_view a, std::string_view b) {
    if (!hex_id(a) || !hex_id(b)) return false;
    return equal_ignoring_case(a, b) || equal_ignoring_case(swapped(a), b);
}

// Only entries whose new class is this plug-in count, and several such entries may contribute old
// ids. The lookup goes one step: an old id's own predecessors are not followed.
bool preset_accepted(std::string_view plugin_id, std::string_view preset_id,
                     const std::vector<Compatibility>& compatibility) {
    if (same_class(plugin_id, preset_id)) return true;
    for (const Compatibility& c : compatibility) {
        if (!same_class(c.new_cid, plugin_id)) continue;
        for (const std::string& old : c.old_cids)
            if (same_class(old, preset_id)) return true;
    }
    return false;
}

std::expected<std::string, std::string> read_preset_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("read vstpreset: " + os_error(errno));
    std::string bytes;
    struct stat st {};
    // The size only reserves memory. The loop reads to the end regardless, so a failed fstat, a
    // pipe or a file that changes length still works.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::unexpected("read vstpreset: " + os_error(e));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::expected<void, std::string> apply_preset(Plugin& plugin, const std::filesystem::path& path, ClassRule rule) {
    auto bytes = read_preset_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto preset = read_preset(*bytes);
    if (!preset) return std::unexpected(preset.error());
    bool accepted = false;
    if (rule == ClassRule::editor) {
        accepted = preset_accepted(plugin.class_id(), preset->class_id, plugin.compatibility());
    } else {
        // The engine rule compares the texts exactly, so a difference in case or in byte order is
        // a mismatch here, unlike under the editor rule.
        accepted = preset->class_id == plugin.class_id();
        for (const Compatibility& c : plugin.compatibility())
            if (c.new_cid == plugin.class_id() &&
                std::find(c.old_cids.begin(), c.old_cids.end(), preset->class_id) != c.old_cids.end())
                accepted = true;
    }
    if (!accepted)
        return std::unexpected(std::string(rule == ClassRule::engine ? "." : "") +
                               "vstpreset is for a different plugin (class id " + preset->class_id + ", expected " +
                               plugin.class_id() + ")");
    if (auto sizes = check_state_sizes(preset->component.size(), preset->controller ? preset->controller->size() : 0);
        !sizes)
        return std::unexpected(sizes.error());
    // The payloads are moved out, so preset must not be read for its state after this call.
    return plugin.apply_state({std::move(preset->component), std::move(preset->controller)}, path_text(path));
}

}  // namespace vst3

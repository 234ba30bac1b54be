/*
 * Loads a plug-in and runs it as a stereo insert between interleaved blocks and the planar buffers
 * the plug-in works on. Buffers are sized once at creation, so processing does not allocate them.
 * When the plug-in refuses a call, the insert is marked failed and later set_param and process
 * calls return early. The first failure is kept in a shared record, whose `call` field is written
 * last and read first, so another thread can turn it into a message.
 */
#include "domain/renderer/vst3_insert.hpp"

#include <algorithm>
#include <charconv>

namespace inserts::vst3 {

namespace {

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass through as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void record(Vst3Insert& insert, hosted::FailedCall call, std::uint32_t param, double value, hosted::Status s) {
    insert.failed = true;
    auto& r = *insert.failure;
    // The first failure stays. Once `call` is set the other fields are not written again, so a
    // reader that has seen it cannot meet a half-changed record.
    if (r.call.load(std::memory_order_relaxed) != hosted::FailedCall::none) return;
    r.param = param;
    r.value = value;
    r.status = s;
    // The release store comes last and publishes the three fields above to the acquire load in
    // failure_message.
    r.call.store(call, std::memory_order_release);
}

}  // namespace

std::expected<Vst3Insert, std::string> create(const std::string& path, std::uint32_t sample_rate,
                                              std::uint32_t capacity, const hosted::Loader& loader) {
    if (!loader) return std::unexpected("loading " + path + ": VST3 hosting is not available");
    auto plugin = loader(path, sample_rate, capacity);
    if (!plugin) return std::unexpected(plugin.error());
    auto params = (*plugin)->parameters();
    if (!params) return std::unexpected("listing parameters: " + params.error());
    Vst3Insert v;
    v.plugin = std::move(*plugin);
    v.params = std::move(*params);
    v.capacity = capacity;
    v.sample_rate = sample_rate;
    v.path = path;
    v.latency = v.plugin->latency_samples();
    // The record gets its own text function, so a message can be built from the record alone,
    // without the insert.
    v.failure->text = v.plugin->failure_text();
    for (auto& b : v.inputs) b.assign(capacity, 0.0f);
    for (auto& b : v.outputs) b.assign(capacity, 0.0f);
    return v;
}

// "12" and "+12" both look for id 12 first. If no parameter has that id, the whole text is
// compared with the titles, plus sign included, and the first match wins.
std::optional<std::uint32_t> find_param(std::span<const hosted::Param> params, std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint32_t id = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // A number too large for 32 bits, such as 4294967296, gives an error here and falls
        // through to the titles.
        if (ec == std::errc() && end == digits.data() + digits.size())
            for (const auto& p : params)
                if (p.id == id) return id;
    }
    for (const auto& p : params)
        if (equal_ascii_case(p.title, text)) return p.id;
    return std::nullopt;
}

bool set_param(Vst3Insert& insert, std::uint32_t id, double value) noexcept {
    if (insert.failed || !insert.plugin) return false;
    const hosted::Status s = insert.plugin->set_param(id, value);
    if (!s.ok()) {
        record(insert, hosted::FailedCall::set_param, id, value, s);
        return false;
    }
    // The cached value follows only after the plug-in has accepted the change, so the list does
    // not show a refused one.
    for (auto& p : insert.params)
        if (p.id == id) p.value = value;
    return true;
}

void process(Vst3Insert& insert, std::span<float> block) noexcept {
    const std::size_t frames = block.size() / 2;
    // Returning here leaves the block as it came, so a failed insert passes its input through. The
    // same happens when a block has more frames than the buffers hold.
    if (insert.failed || !insert.plugin || frames == 0 || frames > insert.capacity) return;
    for (std::size_t i = 0; i < frames; ++i) {
        insert.inputs[0][i] = block[2 * i];
        insert.inputs[1][i] = block[2 * i + 1];
    }
    // A plug-in that leaves an output unwritten then gives silence instead of the previous block's
    // audio.
    std::fill_n(insert.outputs[0].begin(), frames, 0.0f);
    std::fill_n(insert.outputs[1].begin(), frames, 0.0f);
    const float* in[2] = {insert.inputs[0].data(), insert.inputs[1].data()};
    float* out[2] = {insert.outputs[0].data(), insert.outputs[1].data()};
    const hosted::Status s = insert.plugin->process({in, out, static_cast<std::uint32_t>(frames)}, {});
    if (!s.ok()) {
        record(insert, hosted::FailedCall::process, 0, 0.0, s);
        // Leaving before the copy back keeps the dry input in the block.
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        block[2 * i] = insert.outputs[0][i];
        block[2 * i + 1] = insert.outputs[1][i];
    }
    if ((insert.plugin->take_restart_flags() & hosted::kLatencyChanged) != 0)
        insert.latency = insert.plugin->latency_samples();
}

std::uint32_t counted_latency(const Vst3Insert& insert) {
    if (insert.failed) return 0;
    // The 64-bit type holds both the signed latency and the unsigned rate: at 48000 Hz, -5 counts
    // as 0 and 60000 as 48000.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(insert.latency, 0, insert.sample_rate));
}

std::string describe_failure(hosted::FailedCall call, std::uint32_t param, double value, hosted::Status status,
                             hosted::FailureText text) {
    const bool panicked = status.outcome == hosted::Outcome::panicked;
    // The plug-in's text function is not asked after a panic. Without one, code 5 on parameter 7
    // reads "set parameter 7: error 5".
    const std::string detail = panicked ? std::string("plugin panicked")
                               : text   ? text(call, param, value, status)
                                        : "error " + std::to_string(status.code);
    if (call == hosted::FailedCall::set_param) return "set parameter " + std::to_string(param) + ": " + detail;
    return "process: " + detail;
}

std::optional<std::string> failure_message(const hosted::FailureRecord& r) {
    const auto call = r.call.load(std::memory_order_acquire);
    if (call == hosted::FailedCall::none) return std::nullopt;
    return describe_failure(call, r.param, r.value, r.status, r.text);
}

}  // namespace inserts::vst3

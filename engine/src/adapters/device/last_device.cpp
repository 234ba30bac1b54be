/*
 * Stores one device choice as JSON and checks whether the chosen card still appears among the
 * WASAPI endpoints. A choice passes through resolve_remembered_device, which may add a presence
 * word, and then save_last_device writes it. A record read back by load_last_device can be given
 * to remembered_device_listed, which compares it with a fresh endpoint list. Loading and saving
 * share one path, set once by init_last_device_path.
 */
#include "adapters/device/last_device.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "adapters/atomic_file.hpp"
#include "adapters/device/devices.hpp"
#include "adapters/engine_files.hpp"
#include "adapters/session_store.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"

namespace devices {

namespace {
std::once_flag g_path_once;
// Written under g_path_once but read without it, so init_last_device_path must finish before
// another thread loads or saves. While this is empty, saves do nothing.
std::optional<std::filesystem::path> g_path;
}  // namespace

void init_last_device_path(const std::filesystem::path& discovery_path) {
    std::call_once(g_path_once, [&] {
        if (discovery_path.has_parent_path()) g_path = discovery_path.parent_path() / "device.json";
    });
}

std::optional<std::filesystem::path> last_device_path() { return g_path; }

std::optional<LastDevice> load_last_device() {
    if (!g_path) return std::nullopt;
    return load_last_device_from(*g_path);
}

std::optional<LastDevice> load_last_device_from(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte over the limit is requested, so a file of 65536 bytes passes and a longer one shows
    // itself by filling the buffer with 65537.
    std::string bytes(kLastDeviceMaxBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short file sets the end and fail flags but not bad, so only a real read error stops here.
    if (in.bad()) return std::nullopt;
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kLastDeviceMaxBytes) return std::nullopt;
    bytes.resize(got);
    auto record = json::from_text<LastDevice>(bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::string last_device_bytes(const LastDevice& record) { return json::to_pretty(json::to_value(record)); }

void save_last_device(const LastDevice& record) {
    if (!g_path) return;
    save_last_device_to(*g_path, record);
}

void save_last_device_to(const std::filesystem::path& path, const LastDevice& record) {
    auto done = atomic_file::replace(path, last_device_bytes(record));
    if (!done)
        engine_files::append_device_log("the device choice was not saved to " + session_store::path_text(path) + ": " +
                                        done.error().error.message);
}

std::optional<std::string> presence_word(std::string_view label) {
    const std::u32string cps = utf8::decode(label);
    std::size_t a = 0;
    while (a < cps.size() && utf8::is_space(cps[a])) ++a;
    std::size_t b = a;
    while (b < cps.size() && !utf8::is_space(cps[b])) ++b;
    std::string word = utf8::encode(std::u32string_view(cps).substr(a, b - a));
    // The length counts UTF-8 bytes, not characters: "HD" is refused, while "é1" has 3 bytes and
    // passes.
    if (word.size() < 3) return std::nullopt;
    return word;
}

std::vector<std::pair<std::string, std::string>> wasapi_endpoints() {
    std::vector<std::pair<std::string, std::string>> out;
    auto b = sound::backend();
    if (!b->host_available(sound::HostId::Wasapi)) return out;
    auto all = b->devices(sound::HostId::Wasapi);
    if (!all) return out;
    for (const sound::Device& d : *all) {
        auto desc = d->describe();
        if (!desc) continue;
        out.emplace_back(device_id(d, desc->name), desc->name);
    }
    return out;
}

bool is_device_listed(std::string_view word) {
    for (const auto& [id, name] : wasapi_endpoints())
        if (name.find(word) != std::string::npos) return true;
    return false;
}

LastDevice resolve_remembered_device(std::string_view host, std::string_view output,
                                     std::optional<std::string> input, std::string_view label) {
    LastDevice r{std::string(host), std::string(output), std::move(input), std::string(label), std::nullopt};
    // With the label "Studio USB", the word "Studio" is kept only if an endpoint name contains it
    // in the same case. Otherwise presence stays empty, and remembered_device_listed has nothing
    // to test later.
    if (equals_ignoring_case(host, "asio"))
        if (auto word = presence_word(label); word && is_device_listed(*word)) r.presence = std::move(word);
    return r;
}

bool remembered_device_listed(const LastDevice& record) {
    if (equals_ignoring_case(record.host, "wasapi")) {
        for (const auto& [id, name] : wasapi_endpoints())
            if (id == record.output) return true;
        return false;
    }
    if (equals_ignoring_case(record.host, "asio") && record.presence) return is_device_listed(*record.presence);
    // Without a presence word, or on another host, absence cannot be shown, so the device counts
    // as listed.
    return true;
}

}  // namespace devices

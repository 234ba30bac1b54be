/*
 * Makes MP3 and FLAC mixes out of the WAV files the engine renders. export_encoded checks that the
 * library can write the format and that the name is free, has the engine render under a passing
 * name, converts each WAV to a staged file in the same folder, and gives out the final names once
 * all are converted. Two Leftovers objects hold the WAV and staged paths, so that later returns,
 * failed or not, clear those files away.
 */
#include "bin/backend/routes/export_formats.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

// Any format but flac counts as MP3 here, so callers must have checked the name.
int major_of(std::string_view format) { return format == "flac" ? SF_FORMAT_FLAC : SF_FORMAT_MPEG; }
int format_of(std::string_view format) {
    return format == "flac" ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_24) : (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
}

// The engine's rule for an export name.
bool plain_name(const std::string& name) {
    // The name becomes a single file name beside the WAV, so an empty one, a dot name or either
    // slash is refused.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

Reply conflict(const fs::path& p) {
    json::Object params;
    params.push_unique("path", json::Value(p.string()));
    return failure(400, "write.exists path=" + p.string(), "write.exists", json::to_compact(json::Value(std::move(params))));
}

// One of the two is filled: detail leads to keyed_broken, message to a 500 write_failed.
struct Keyed {
    std::string detail;  // for session.broken, else empty
    std::string message;
};

// wav read as floats and written to out in format; out must not exist.
std::expected<void, Keyed> convert(const fs::path& wav, const fs::path& out, std::string_view format) {
    SF_INFO in_info{};
    SNDFILE* in = sf_open(wav.c_str(), SFM_READ, &in_info);
    if (in == nullptr) return std::unexpected(Keyed{{}, wav.string() + ": " + sf_strerror(nullptr)});
    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = in_info.channels;
    out_info.format = format_of(format);
    // Asked before out is created, so an unsupported rate or channel count leaves no file behind.
    if (sf_format_check(&out_info) == 0) {
        sf_close(in);
        return std::unexpected(Keyed{std::string(format) + " export at " + std::to_string(in_info.samplerate) + " Hz, " +
                                         std::to_string(in_info.channels) + " channels",
                                     {}});
    }
    SNDFILE* o = sf_open(out.c_str(), SFM_WRITE, &out_info);
    if (o == nullptr) {
        sf_close(in);
        return std::unexpected(Keyed{{}, out.string() + ": " + sf_strerror(nullptr)});
    }
    // Samples beyond full scale are clamped when turned into integers; without this they could
    // wrap around.
    sf_command(o, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    std::vector<float> block(4096 * static_cast<std::size_t>(in_info.channels));
    std::string failed;
    for (;;) {
        // The end of the file and a read error both end the loop here; sf_error tells them apart
        // afterwards.
        const sf_count_t n = sf_readf_float(in, block.data(), 4096);
        if (n <= 0) break;
        if (sf_writef_float(o, block.data(), n) != n) {
            failed = out.string() + ": " + sf_strerror(o);
            break;
        }
    }
    // Asked before sf_close(in), as the handle is gone afterwards.
    if (failed.empty() && sf_error(in) != SF_ERR_NO_ERROR) failed = wav.string() + ": " + sf_strerror(in);
    sf_close(in);
    // Closing can still write data, so its failure counts, unless an earlier one is already noted.
    if (sf_close(o) != 0 && failed.empty()) failed = out.string() + ": the file could not be finished";
    if (!failed.empty()) return std::unexpected(Keyed{{}, failed});
    return {};
}

// Removes the listed files when it goes.
struct Leftovers {
    std::vector<fs::path> files;
    ~Leftovers() {
        // The error code keeps remove from throwing in the destructor, and a file already renamed
        // away is no trouble.
        std::error_code ec;
        for (const auto& f : files) fs::remove(f, ec);
    }
};

}  // namespace

// Looks for the major format among those the library lists, then tests the exact subtype at 44100
// Hz stereo; convert still checks the real rate and channels.
bool can_encode(std::string_view format) {
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The index goes in through format, and the major format comes back in the same field.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.format == major_of(format)) {
            SF_INFO probe{};
            probe.samplerate = 44100;
            probe.channels = 2;
            probe.format = format_of(format);
            return sf_format_check(&probe) != 0;
        }
    }
    return false;
}

Reply export_encoded(std::string_view song, const json::Value& options, std::string_view format) {
    if (!can_encode(format)) return keyed_broken(std::string(format) + " export");
    std::string name = std::string(song) + "_mix";
    if (const json::Value* n = options.get("name"); n != nullptr && n->is_string()) name = n->as_string();
    json::Object sent;
    sent.push_unique("song", json::Value(song));
    // The engine is asked for WAV under another name, so the format, name and overwrite members
    // are held back.
    for (const auto& [k, v] : options.as_object())
        if (k != "song" && k != "format" && k != "mix_format" && k != "name" && k != "overwrite") sent.push_unique(k, v);
    // A name the engine refuses: its refusal, as for WAV.
    if (!plain_name(name)) {
        sent.push_unique("name", json::Value(name));
        return engine_answer("POST", "/transport/export_by_song", json::to_compact(json::Value(std::move(sent))));
    }
    const json::Value* overwrite_member = options.get("overwrite");
    // Just a JSON true overwrites; 1 or "true" counts as false.
    const bool overwrite = overwrite_member != nullptr && overwrite_member->is_bool() && overwrite_member->as_bool();
    // The mix's file already there: refused before rendering.
    if (!overwrite) {
        json::Object check;
        check.push_unique("family", json::Value("read"));
        check.push_unique("what", json::Value("export_check"));
        check.push_unique("root", json::Value(""));
        check.push_unique("name", json::Value(name));
        check.push_unique("mix_format", json::Value(format));
        if (const json::Value* d = options.get("destination"); d != nullptr && d->is_string())
            check.push_unique("destination", *d);
        // A failed or unreadable check does not stop the export: the final names are tested again
        // before placing.
        Reply checked = song_edit(song, std::move(check));
        auto v = json::parse(checked.body);
        const json::Value* detail = checked.status == 200 && v ? v->get("detail") : nullptr;
        const json::Value* existing = detail != nullptr ? detail->get("existing") : nullptr;
        if (existing != nullptr && existing->is_array())
            for (const auto& p : existing->as_array())
                if (p.is_string() && fs::path(p.as_string()).extension() == "." + std::string(format))
                    return conflict(p.as_string());
    }
    // The process id and the shared counter keep exports running at once apart: mix in process 812
    // becomes mix.render-812-1 the first time.
    static std::atomic<unsigned> counter{0};
    const std::string passing = name + ".render-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    sent.push_unique("name", json::Value(passing));
    Reply rendered = engine_answer("POST", "/transport/export_by_song", json::to_compact(json::Value(std::move(sent))));
    if (rendered.status != 200) return rendered;
    auto answer = json::parse(rendered.body);
    const json::Value* files = answer && answer->is_object() ? answer->get("files") : nullptr;
    if (files == nullptr || !files->is_object()) return keyed_broken("export answer without files");
    Leftovers wavs, staged;
    struct Placed {
        std::string label;
        fs::path staged, final;
    };
    std::vector<Placed> out;
    // All WAV files are listed before any is converted, so an early return removes the later ones
    // too.
    for (const auto& [label, path] : files->as_object())
        if (path.is_string()) wavs.files.emplace_back(path.as_string());
    for (const auto& [label, path] : files->as_object()) {
        if (!path.is_string()) continue;
        const fs::path wav(path.as_string());
        const std::string file = wav.filename().string();
        if (!file.starts_with(passing) || wav.extension() != ".wav")
            return keyed_broken("export file " + file + " not named as asked");
        // For the name mix, mix.render-812-1_drums.wav leaves _drums.wav, then _drums, and becomes
        // mix_drums.mp3. The passing name ends in a digit, so the four characters cut are exactly
        // the .wav.
        std::string rest = file.substr(passing.size());
        rest.resize(rest.size() - 4);
        const fs::path final = wav.parent_path() / (name + rest + "." + std::string(format));
        fs::path part = wav;
        part.replace_extension("." + std::string(format));
        // Listed before convert runs, so a half-written file is removed as well.
        staged.files.push_back(part);
        if (auto made = convert(wav, part, format); !made) {
            if (!made.error().detail.empty()) return keyed_broken(made.error().detail);
            return failure(500, made.error().message, "write_failed");
        }
        out.push_back({label, part, final});
    }
    if (!overwrite)
        for (const auto& p : out) {
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link also counts as existing.
            if (fs::exists(fs::symlink_status(p.final, ec))) return conflict(p.final);
        }
    // Placed all or none: a file appearing meanwhile undoes the others.
    std::vector<fs::path> placed;
    for (const auto& p : out) {
        std::error_code ec;
        if (overwrite) {
            // rename replaces an old file, while link fails with EEXIST when the name is taken,
            // even if that happened after the check above.
            fs::rename(p.staged, p.final, ec);
        } else if (::link(p.staged.c_str(), p.final.c_str()) != 0) {
            // Saved first because removing files may change errno.
            const int e = errno;
            for (const auto& f : placed) fs::remove(f, ec);
            if (e == EEXIST) return conflict(p.final);
            return failure(500, p.final.string() + ": " + std::strerror(e), "write_failed");
        }
        if (ec) return failure(500, p.final.string() + ": " + ec.message(), "write_failed");
        if (!overwrite) placed.push_back(p.final);
    }
    json::Object written;
    for (const auto& p : out) written.push_unique(p.label, json::Value(p.final.string()));
    // The rest of the engine's answer is kept as it came.
    answer->as_object().set("files", json::Value(std::move(written)));
    return Reply{200, json::to_compact(*answer)};
}

}  // namespace backend_standin

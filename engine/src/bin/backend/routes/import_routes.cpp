#include "bin/backend/routes/import_routes.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "adapters/wav.hpp"
#include "bin/backend/links/song_link.hpp"
#include "entrypoints/control/url_decode.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFolder = "imports";
constexpr int kNameTries = 10000;

Reply bad_name() {
    json::Object p;
    p.push_unique("field", json::Value("file"));
    return failure(400, "the file name cannot be kept", "menu.value_invalid", json::to_compact(json::Value(std::move(p))));
}

Reply unreadable(std::string_view name, std::string_view detail) {
    json::Object p;
    p.push_unique("name", json::Value(name));
    p.push_unique("detail", json::Value(detail));
    return failure(400, std::string(name) + " cannot be read as audio: " + std::string(detail), "import.audio_unreadable",
                   json::to_compact(json::Value(std::move(p))));
}

std::optional<std::string> query_text(std::string_view query, std::string_view key) {
    auto piece = control::query_piece(query, key);
    if (!piece) return std::nullopt;
    return control::percent_decode(*piece);
}

std::string stem_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

bool is_wav(std::string_view bytes) {
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

// ---------------------------------------------------------------- other formats through libsndfile

struct Memory {
    std::string_view bytes;
    sf_count_t at = 0;
};

sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size()); }
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<Memory*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
    sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : size + offset;
    m->at = std::clamp<sf_count_t>(to, 0, size);
    return m->at;
}
sf_count_t memory_read(void* out, sf_count_t count, void* user) {
    auto* m = static_cast<Memory*>(user);
    const sf_count_t left = static_cast<sf_count_t>(m->bytes.size()) - m->at;
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, left);
    std::memcpy(out, m->bytes.data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
}
sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t memory_tell(void* user) { return static_cast<Memory*>(user)->at; }

struct Decoded {
    std::vector<float> samples;  // interleaved
    int channels = 0;
    int rate = 0;
};

// The audio of bytes when libsndfile reads them, else why not.
std::expected<Decoded, std::string> decode_other(std::string_view bytes) {
    Memory memory{bytes};
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (f == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));
    Decoded d;
    d.channels = info.channels;
    d.rate = info.samplerate;
    if (d.channels < 1 || d.channels > 2 || d.rate < 1000 || d.rate > 384000) {
        sf_close(f);
        return std::unexpected(d.channels < 1 || d.channels > 2
                                   ? std::to_string(d.channels) + " channels (1 or 2 expected)"
                                   : "sample rate " + std::to_string(d.rate));
    }
    std::vector<float> block(4096 * static_cast<std::size_t>(d.channels));
    for (sf_count_t n; (n = sf_readf_float(f, block.data(), 4096)) > 0;)
        d.samples.insert(d.samples.end(), block.begin(), block.begin() + n * d.channels);
    sf_close(f);
    if (d.samples.empty()) return std::unexpected("it holds no samples");
    return d;
}

// ---------------------------------------------------------------- the file

// An open descriptor closed at the end of its scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Placed {
    int fd = -1;
    std::string name;
};

// <studio>/imports, opened without following a link there.
std::expected<int, Reply> imports_folder(const fs::path& studio) {
    Fd song{::open(studio.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
    if (song.fd < 0) return std::unexpected(keyed_broken("the song's studio folder"));
    if (::mkdirat(song.fd, std::string(kFolder).c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(keyed_broken("the imports folder (" + std::string(std::strerror(errno)) + ")"));
    int dir = ::openat(song.fd, std::string(kFolder).c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return std::unexpected(keyed_broken("the imports folder (not a plain folder)"));
    return dir;
}

// The first of name, "<stem>-2<ext>", ... that does not exist yet, created
// there by us alone (an existing link counts as taken and is left alone).
std::expected<Placed, Reply> create_free(int dir, const std::string& name) {
    const std::string stem = stem_of(name), ext = name.substr(stem.size());
    for (int i = 1; i <= kNameTries; ++i) {
        std::string candidate = i == 1 ? name : stem + "-" + std::to_string(i) + ext;
        int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return Placed{fd, std::move(candidate)};
        if (errno != EEXIST) return std::unexpected(keyed_broken("writing " + candidate + " (" + std::strerror(errno) + ")"));
    }
    return std::unexpected(keyed_broken("a free name for " + name));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(fd) == 0;
}

// The decoded audio as 24-bit WAV on fd, which the writer then owns.
std::expected<void, std::string> write_converted(int fd, const Decoded& d) {
    wav::WavFormat format{static_cast<std::uint16_t>(d.channels), static_cast<std::uint32_t>(d.rate), 24,
                          wav::SampleFormat::Int};
    auto writer = wav::WavFileWriter::create_on(fd, format);
    if (!writer) return std::unexpected(writer.error());
    for (float s : d.samples) {
        const double v = std::clamp(static_cast<double>(s), -1.0, 1.0) * 8388607.0;
        if (auto w = writer->write_sample(static_cast<std::int32_t>(std::lround(v))); !w) return w;
    }
    return writer->finish();
}

std::string free_track_name(const json::Value& info, const std::string& base) {
    if (track_of(info, base) == nullptr) return base;
    for (int i = 2;; ++i) {
        std::string name = base + " " + std::to_string(i);
        if (track_of(info, name) == nullptr) return name;
    }
}

// The session's refusal of an answered edit, if it refused.
std::optional<Reply> refusal_of(const Reply& r) {
    if (r.status != 200) return r;
    auto answer = json::parse(r.body);
    const json::Value* refused = answer && answer->is_object() ? answer->get("refused") : nullptr;
    if (refused == nullptr || !refused->is_object()) return std::nullopt;
    auto key = string_member(*refused, "key").value_or("session.broken");
    const json::Value* params = refused->get("params");
    return failure(400, "the session refused the import: " + key, key,
                   params ? json::to_compact(*params) : std::string("{}"));
}

Reply import_file(std::string_view song, std::string_view query, std::string_view bytes) {
    const auto name = query_text(query, "file");
    if (!name || !is_upload_name(*name)) return bad_name();
    if (bytes.empty()) return unreadable(*name, "the file is empty");

    // Only audio is written: a WAV as it came, another format as WAV.
    std::optional<Decoded> converted;
    if (!is_wav(bytes)) {
        auto d = decode_other(bytes);
        if (!d) return unreadable(*name, d.error());
        converted = std::move(*d);
    }

    auto info = song_info(song);
    if (!info) return info.error();
    const auto studio = string_member(*info, "folder");
    if (!studio || studio->empty()) return keyed_broken("the song's folder");
    const std::string wanted = trimmed(query_text(query, "name").value_or(""));
    const std::string track = free_track_name(*info, wanted.empty() ? stem_of(*name) : wanted);

    auto dir = imports_folder(fs::path(*studio));
    if (!dir) return dir.error();
    Fd folder{*dir};
    auto placed = create_free(folder.fd, converted ? stem_of(*name) + ".wav" : *name);
    if (!placed) return placed.error();
    const fs::path written = fs::path(*studio) / kFolder / placed->name;
    auto discard = [&] { ::unlinkat(folder.fd, placed->name.c_str(), 0); };

    if (converted) {
        if (auto w = write_converted(placed->fd, *converted); !w) {
            discard();
            return keyed_broken("writing " + placed->name + " (" + w.error() + ")");
        }
    } else {
        const bool ok = write_all(placed->fd, bytes);
        ::close(placed->fd);
        if (!ok) {
            discard();
            return keyed_broken("writing " + placed->name);
        }
    }

    // Read back with the engine's own reader: what it cannot play is not kept.
    auto audio = wav::read_wav_f32(written);
    if (!audio || audio->channels == 0 || audio->sample_rate == 0) {
        discard();
        return unreadable(*name, audio ? "no samples" : audio.error().display());
    }
    const double duration_s =
        static_cast<double>(audio->samples->size() / audio->channels) / static_cast<double>(audio->sample_rate);

    json::Object take;
    take.push_unique("file", json::Value(std::string(kFolder) + "/" + placed->name));
    take.push_unique("date", json::Value(utc_now_text()));
    take.push_unique("analysis", json::Value(json::Object{}));
    take.push_unique("duration_s", json::Value(duration_s));
    take.push_unique("position_s", json::Value(0.0));
    json::Object edit;
    edit.push_unique("family", json::Value("tracks"));
    edit.push_unique("op", json::Value("add"));
    edit.push_unique("name", json::Value(track));
    edit.push_unique("kind", json::Value("audio"));
    edit.push_unique("channels", json::Value(json::Number::from_i64(audio->channels)));
    edit.push_unique("input", json::Value());
    edit.push_unique("take", json::Value(std::move(take)));
    Reply done = song_edit(song, std::move(edit));
    if (auto refused = refusal_of(done)) {
        discard();
        return *refused;
    }

    // The page takes the answer as the session.
    auto after = song_info(song);
    if (!after) return after.error();
    return Reply{200, json::to_compact(*after)};
}

Reply unavailable() {
    return failure(501, "recording imports are not available in this backend", "backend.unavailable");
}

}  // namespace

bool is_upload_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::optional<Answer> import_route(Standin&, const Call& call) {
    if (call.path == "/imports" || call.path.starts_with("/imports/")) return unavailable();
    if (call.method != "POST") return std::nullopt;
    const auto p = path_pieces(call.path);
    // session/{song}/import
    if (p.size() != 3 || p[0] != "session" || p[1].empty() || p[2] != "import") return std::nullopt;
    return import_file(p[1], call.query, call.body);
}

}  // namespace backend_standin

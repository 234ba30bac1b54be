/*
 * Takes an uploaded audio file into a song's imports folder and adds it to the session as a take
 * on a new track. Both entry points, one for a body already in memory and one for a stream, wrap
 * it in a BodySource and meet in import_file. There the bytes go to a hidden file, anything that
 * is not a WAV is converted into a second hidden file, and the result is probed before it is
 * linked under its final name. The session edit comes last, because it names the kept file. Until
 * that link is made, early returns rely on destructors to remove the hidden files; afterwards a
 * refused edit removes the file by hand.
 */
#include "bin/backend/routes/import_routes.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
constexpr std::size_t kPiece = 262144;  // bytes written to the upload at a time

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

// Cuts at the last dot, so "take.v2.wav" gives "take.v2". A name whose only dot comes first, such
// as ".wav", is all stem, which leaves callers with an empty extension.
std::string stem_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Looks only at the two tags of the 12-byte RIFF head and skips the size in bytes 4 to 7; whether
// the content can be used is left to probe_wav.
bool is_wav(std::string_view bytes) {
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

// ---------------------------------------------------------------- the file

// An open descriptor closed at the end of its scope.
struct Fd {
    // -1 means there is nothing to close. The holder is the single owner of the descriptor, since
    // a copy would close the same number twice.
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
    // Held open so that the folder below is made and opened relative to this very directory, even
    // if its path changes meanwhile.
    Fd song{::open(studio.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
    if (song.fd < 0) return std::unexpected(keyed_broken("the song's studio folder"));
    // A folder left by an earlier import is the normal case, so EEXIST is not an error.
    if (::mkdirat(song.fd, std::string(kFolder).c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(keyed_broken("the imports folder (" + std::string(std::strerror(errno)) + ")"));
    // O_NOFOLLOW makes this fail when imports is a symbolic link, and O_DIRECTORY when it is a
    // plain file. The caller owns the descriptor returned.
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
    // write may take only part of the bytes, so the loop goes on with the rest. A signal before
    // anything was written just means another try, while a result of 0 counts as failure and so
    // cannot loop forever.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A file of our own under a hidden name in the imports folder, removed at the
// end of its scope unless it was kept under its final name.
class Upload {
public:
    static std::expected<Upload, Reply> create(int dir, std::string_view purpose) {
        // Shared by the uploads of this process, so two imports running at once get different
        // numbers; the process id and the clock set the name apart from other processes and
        // leftovers.
        static std::atomic<unsigned> made{0};
        for (int i = 0; i < 100; ++i) {
            std::string name = ".upload-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1)) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000) +
                               std::string(purpose);
            // O_EXCL is what guarantees a new file, the name only makes a clash unlikely. The
            // descriptor is readable too, because import_file reads the first bytes back and the
            // converter reads the whole upload through it.
            int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) return Upload(dir, fd, std::move(name));
            if (errno != EEXIST) return std::unexpected(keyed_broken("the upload (" + std::string(std::strerror(errno)) + ")"));
        }
        return std::unexpected(keyed_broken("a free name for the upload"));
    }
    // The source must end up with no descriptor and an empty name, or its destructor would close
    // and delete the file the new object now owns. The explicit clear is needed because a
    // moved-from string has no guaranteed content.
    Upload(Upload&& o) noexcept : dir_(o.dir_), fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) { o.name_.clear(); }
    Upload& operator=(Upload&&) = delete;
    ~Upload() {
        if (fd_ >= 0) ::close(fd_);
        // dir_ is borrowed, not owned, so the folder's descriptor has to outlive the Upload. In
        // import_file it is declared earlier and therefore closed later.
        if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
    }
    int fd() const { return fd_; }
    // Gives the descriptor up (the caller closes it).
    int release() { return std::exchange(fd_, -1); }
    std::string path_in(const fs::path& folder) const { return (folder / name_).string(); }

    // Kept under the first free name of wanted ("<stem>-2<ext>", ...), never
    // over an existing file or link; the hidden name goes.
    std::expected<std::string, Reply> keep_as(const std::string& wanted) {
        const std::string stem = stem_of(wanted), ext = wanted.substr(stem.size());
        ::fchmodat(dir_, name_.c_str(), 0644, 0);
        // With "take.wav" and "take-2.wav" present, the third try links "take-3.wav".
        for (int i = 1; i <= kNameTries; ++i) {
            std::string candidate = i == 1 ? wanted : stem + "-" + std::to_string(i) + ext;
            // A hard link fails with EEXIST when the name is taken, where a rename would replace
            // the file. Testing and claiming the name are thus one step, even with another import
            // running.
            if (::linkat(dir_, name_.c_str(), dir_, candidate.c_str(), 0) == 0) {
                ::unlinkat(dir_, name_.c_str(), 0);
                // An empty name tells the destructor that there is no hidden file left to remove.
                name_.clear();
                return candidate;
            }
            if (errno != EEXIST)
                return std::unexpected(keyed_broken("writing " + candidate + " (" + std::strerror(errno) + ")"));
        }
        return std::unexpected(keyed_broken("a free name for " + wanted));
    }

private:
    Upload(int dir, int fd, std::string name) : dir_(dir), fd_(fd), name_(std::move(name)) {}
    int dir_;
    int fd_;
    std::string name_;
};

struct Probed {
    std::uint16_t channels = 0;
    double duration_s = 0;
};

// The WAV as the engine's reader opens it: its header only, never its samples.
std::expected<Probed, std::string> probe_wav(const std::string& path) {
    auto reader = wav::WavFileReader::open(path);
    if (!reader) return std::unexpected(wav::WavError{wav::WavError::Wav{reader.error()}}.display());
    const auto f = reader->format();
    // The format is checked by hand because opening succeeds for layouts that the import does not
    // accept: more than two channels, or sample sizes outside the list below.
    if (f.channels != 1 && f.channels != 2) return std::unexpected(wav::WavError{wav::WavError::Channels{f.channels}}.display());
    const bool known = f.sample_format == wav::SampleFormat::Float
                           ? f.bits_per_sample == 32
                           : (f.bits_per_sample == 8 || f.bits_per_sample == 16 || f.bits_per_sample == 24 ||
                              f.bits_per_sample == 32);
    if (!known)
        return std::unexpected(
            wav::WavError{wav::WavError::UnsupportedFormat{f.sample_format, f.bits_per_sample}}.display());
    // Demands at least one whole frame, and keeps the division below from meeting a zero rate.
    if (f.sample_rate == 0 || reader->sample_count() < f.channels) return std::unexpected(std::string("no samples"));
    // Samples are counted over all channels, so 96000 samples in stereo at 48000 Hz are 48000
    // frames, or 1.0 s. The integer division drops an incomplete last frame.
    return Probed{f.channels, static_cast<double>(reader->sample_count() / f.channels) / f.sample_rate};
}

// Another format libsndfile reads, converted block by block into a 24-bit
// WAV on out (which the writer then owns); else why not.
std::expected<void, std::string> convert_other(int in, int out) {
    SF_INFO info{};
    // This function takes over both descriptors. SF_FALSE below tells libsndfile not to close in,
    // so this holder does it, after Closer has run because it is declared later.
    Fd input{in};
    ::lseek(in, 0, SEEK_SET);  // libsndfile starts where the descriptor stands
    SNDFILE* f = sf_open_fd(in, SFM_READ, &info, SF_FALSE);
    if (f == nullptr) {
        ::close(out);
        return std::unexpected(std::string(sf_strerror(nullptr)));
    }
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{f};
    // The writer does not own out yet, so the early returns up to here close it themselves.
    if (info.channels < 1 || info.channels > 2 || info.samplerate < 1000 || info.samplerate > 384000) {
        ::close(out);
        return std::unexpected(info.channels < 1 || info.channels > 2
                                   ? std::to_string(info.channels) + " channels (1 or 2 expected)"
                                   : "sample rate " + std::to_string(info.samplerate));
    }
    wav::WavFormat format{static_cast<std::uint16_t>(info.channels), static_cast<std::uint32_t>(info.samplerate), 24,
                          wav::SampleFormat::Int};
    auto writer = wav::WavFileWriter::create_on(out, format);
    if (!writer) return std::unexpected("writing: " + writer.error());
    constexpr sf_count_t kFrames = 8192;
    // Sized in samples while sf_readf_float counts frames: 8192 stereo frames need 16384 floats.
    std::vector<float> block(static_cast<std::size_t>(kFrames * info.channels));
    sf_count_t frames = 0;
    for (sf_count_t n; (n = sf_readf_float(f, block.data(), kFrames)) > 0; frames += n)
        for (sf_count_t i = 0; i < n * info.channels; ++i)
            if (auto w = writer->write_sample(wav::to_24bit(block[static_cast<std::size_t>(i)])); !w)
                return std::unexpected("writing: " + w.error());
    // A file can open well and still decode to nothing; it is refused rather than kept as an empty
    // WAV.
    if (frames == 0) return std::unexpected(std::string("it holds no samples"));
    if (auto done = writer->finish(); !done) return std::unexpected("writing: " + done.error());
    return {};
}

std::string free_track_name(const json::Value& info, const std::string& base) {
    // With "Bass" and "Bass 2" in the song, "Bass" becomes "Bass 3". The loop ends because a song
    // has a finite number of tracks.
    if (track_of(info, base) == nullptr) return base;
    for (int i = 2;; ++i) {
        std::string name = base + " " + std::to_string(i);
        if (track_of(info, name) == nullptr) return name;
    }
}

// The session's refusal of an answered edit, if it refused.
std::optional<Reply> refusal_of(const Reply& r) {
    // The session can refuse an edit inside a 200 answer, through a refused object. That is turned
    // into a 400 carrying the session's own key and params; other failures pass through unchanged,
    // and an empty result means the edit was taken.
    if (r.status != 200) return r;
    auto answer = json::parse(r.body);
    const json::Value* refused = answer && answer->is_object() ? answer->get("refused") : nullptr;
    if (refused == nullptr || !refused->is_object()) return std::nullopt;
    auto key = string_member(*refused, "key").value_or("session.broken");
    const json::Value* params = refused->get("params");
    return failure(400, "the session refused the import: " + key, key,
                   params ? json::to_compact(*params) : std::string("{}"));
}

Reply import_file(std::string_view song, std::string_view query, const BodySource& body) {
    const auto name = query_text(query, "file");
    // The name becomes part of a path below, so it is checked after percent decoding, when an
    // encoded slash has become a real one.
    if (!name || !is_upload_name(*name)) return bad_name();
    if (body.length == 0) return unreadable(*name, "the file is empty");

    auto info = song_info(song);
    if (!info) return info.error();
    const auto studio = string_member(*info, "folder");
    if (!studio || studio->empty()) return keyed_broken("the song's folder");
    const std::string wanted = trimmed(query_text(query, "name").value_or(""));
    // A missing or blank name falls back to the file's stem, so "drums.flac" becomes the track
    // "drums".
    const std::string track = free_track_name(*info, wanted.empty() ? stem_of(*name) : wanted);

    auto dir = imports_folder(fs::path(*studio));
    if (!dir) return dir.error();
    // Owns the folder's descriptor from here on and, being declared before the uploads, outlives
    // their cleanup.
    Fd folder{*dir};
    const fs::path imports = fs::path(*studio) / kFolder;

    // The body goes to a file of our own as it comes, piece by piece.
    auto upload = Upload::create(folder.fd, ".part");
    if (!upload) return upload.error();
    {
        std::vector<char> piece(kPiece);
        for (;;) {
            // A read error, such as a stream that breaks off, returns its own answer, and the
            // Upload's destructor removes the partial file.
            auto n = body.read(piece);
            if (!n) return n.error();
            if (*n == 0) break;
            if (!write_all(upload->fd(), std::string_view(piece.data(), *n)))
                return keyed_broken("writing the upload (" + std::string(std::strerror(errno)) + ")");
        }
    }
    char magic[12] = {};
    // pread takes its own offset, so it reads the start although the descriptor stands at the end
    // after writing. A file under 12 bytes counts as not WAV and goes to libsndfile.
    const bool wav_file = ::pread(upload->fd(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                          is_wav(std::string_view(magic, sizeof magic));

    // Only audio is kept: a WAV as it came, another format as WAV.
    std::optional<Upload> converted;
    if (!wav_file) {
        auto made = Upload::create(folder.fd, ".wav.part");
        if (!made) return made.error();
        converted.emplace(std::move(*made));
        // Both descriptors are given up, but the two Uploads keep their names, so the hidden files
        // are still removed on failure.
        if (auto c = convert_other(upload->release(), converted->release()); !c) return unreadable(*name, c.error());
    }
    Upload& audio = converted ? *converted : *upload;
    // Only a WAV kept as it came still has its descriptor here; a converted file's went to the
    // writer.
    if (audio.fd() >= 0 && ::fsync(audio.fd()) != 0) return keyed_broken("writing the upload");
    // The converted file is probed as well, so channels and duration come from the file that is
    // kept.
    auto probed = probe_wav(audio.path_in(imports));
    if (!probed) return unreadable(*name, probed.error());
    auto kept = audio.keep_as(converted ? stem_of(*name) + ".wav" : *name);
    if (!kept) return kept.error();
    // Once kept, the file is no longer removed by the Upload's destructor, so a refused edit has
    // to delete it explicitly.
    auto discard = [&] { ::unlinkat(folder.fd, kept->c_str(), 0); };

    json::Object take;
    // Stored relative to the studio folder, as in "imports/take.wav".
    take.push_unique("file", json::Value(std::string(kFolder) + "/" + *kept));
    take.push_unique("date", json::Value(utc_now_text()));
    take.push_unique("analysis", json::Value(json::Object{}));
    take.push_unique("duration_s", json::Value(probed->duration_s));
    take.push_unique("position_s", json::Value(0.0));
    json::Object edit;
    edit.push_unique("family", json::Value("tracks"));
    edit.push_unique("op", json::Value("add"));
    edit.push_unique("name", json::Value(track));
    edit.push_unique("kind", json::Value("audio"));
    edit.push_unique("channels", json::Value(json::Number::from_i64(probed->channels)));
    edit.push_unique("input", json::Value());
    edit.push_unique("take", json::Value(std::move(take)));
    Reply done = song_edit(song, std::move(edit));
    // Without this the file would stay in the folder with no track using it.
    if (auto refused = refusal_of(done)) {
        discard();
        return *refused;
    }

    // The page takes the answer as the session.
    auto after = song_info(song);
    // The session already refers to the file at this point, so a failed reading returns its error
    // and leaves the file in place.
    if (!after) return after.error();
    return Reply{200, json::to_compact(*after)};
}

Reply unavailable() {
    return failure(501, "recording imports are not available in this backend", "backend.unavailable");
}

}  // namespace

bool is_upload_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, are not taken for negative
    // values below 0x20 and refused.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::optional<Answer> import_route(Standin&, const Call& call) {
    // Answered for every method, ahead of the POST test, so these paths get a clear 501 instead of
    // falling through.
    if (call.path == "/imports" || call.path.starts_with("/imports/")) return unavailable();
    if (call.method != "POST") return std::nullopt;
    const auto p = path_pieces(call.path);
    // session/{song}/import
    if (p.size() != 3 || p[0] != "session" || p[1].empty() || p[2] != "import") return std::nullopt;
    std::string_view left = call.body;
    // Gives out the body in pieces by shortening left, which the lambda holds by reference. Once
    // left is empty, n is 0, which import_file takes as the end.
    BodySource whole{left.size(), [&left](std::span<char> out) -> std::expected<std::size_t, Reply> {
        const std::size_t n = std::min(out.size(), left.size());
        std::memcpy(out.data(), left.data(), n);
        left.remove_prefix(n);
        return n;
    }};
    return import_file(p[1], call.query, whole);
}

bool is_streamed_import(std::string_view method, std::string_view api_path) {
    if (method != "POST") return false;
    // The same path test as in import_route, so that a streamed body and one held in memory are
    // accepted under the same address.
    const auto p = path_pieces(api_path);
    return p.size() == 3 && p[0] == "session" && !p[1].empty() && p[2] == "import";
}

Reply import_upload(std::string_view api_path, std::string_view query, control::BodyStream& stream) {
    // Expects a path that is_streamed_import accepted, since p[1] is used without another check.
    const auto p = path_pieces(api_path);
    BodySource source{stream.length(), [&stream](std::span<char> out) -> std::expected<std::size_t, Reply> {
        auto n = stream.read(out);
        if (n) return *n;
        return std::unexpected(failure(n.error().status, n.error().message, n.error().code));
    }};
    return import_file(p[1], query, source);
}

}  // namespace backend_standin

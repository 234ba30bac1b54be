/*
 * Asks an update server for a newer version and, on consent, downloads, verifies, installs and
 * relaunches. check_and_install runs the steps in order: check fills the endpoint and hands the
 * reply to read_answer, the flow's ask callback puts the question, and download_verified gives
 * back package bytes only after verify_package has accepted them. The install and restart
 * callbacks take over from there; install_package and relaunch_installed do that kind of work, and
 * the folder answered by the first is the leftover the second removes. The steps share no state in
 * memory, and a failure travels up as an error text that ends the run.
 */
#include "updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "minisign.hpp"
#include "relaunch.hpp"

#ifndef CORVANE_UPDATE_ENDPOINT_TEMPLATE
#define CORVANE_UPDATE_ENDPOINT_TEMPLATE ""
#endif
#ifndef CORVANE_UPDATE_PUBKEY
#define CORVANE_UPDATE_PUBKEY ""
#endif

namespace updates {

namespace fs = std::filesystem;

namespace {

// Text of nothing but blanks gives an empty string, which fill_version relies on to drop blank
// notes.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would find a match at every
// step and not advance past it properly.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// Digits only: no sign, no blanks, and empty text is not a number. The length is not limited, so a
// caller that converts must bound it first, as parse_version does.
bool numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A missing member and a JSON null give the same error; another type gets its own. An empty string
// passes.
std::expected<std::string, std::string> member_text(const json::Value& doc, std::string_view key) {
    const json::Value* v = doc.get(key);
    if (v == nullptr || v->is_null()) return std::unexpected("update answer: missing " + std::string(key));
    if (!v->is_string()) return std::unexpected("update answer: " + std::string(key) + " is not a text");
    return v->as_string();
}

// Takes the error number as an argument because errno may change between the failing call and the
// making of the text.
std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

// Both the key and the endpoint must be non-empty, else there are no settings at all. The endpoint
// is wrapped in an array because config_from_settings expects that shape.
std::optional<std::string> plugin_settings() {
    std::string_view key = CORVANE_UPDATE_PUBKEY;
    std::string_view endpoint = CORVANE_UPDATE_ENDPOINT_TEMPLATE;
    if (key.empty() || endpoint.empty()) return std::nullopt;
    json::Object o;
    json::Array endpoints;
    endpoints.emplace_back(std::string(endpoint));
    o.push_unique("endpoints", json::Value(std::move(endpoints)));
    o.push_unique("pubkey", json::Value(std::string(key)));
    o.push_unique("requireSignedVersion", json::Value(true));
    return json::to_compact(json::Value(std::move(o)));
}

std::expected<UpdaterConfig, std::string> config_from_settings(std::string_view json_text) {
    auto doc = json::parse(json_text);
    if (!doc || !doc->is_object()) return std::unexpected(std::string("updater settings: not a JSON object"));
    const json::Value* endpoints = doc->get("endpoints");
    // The order matters: each test makes the next one valid, so front() is reached only on a
    // non-empty array. Just the first endpoint is used; further ones are ignored.
    if (endpoints == nullptr || !endpoints->is_array() || endpoints->as_array().empty() ||
        !endpoints->as_array().front().is_string())
        return std::unexpected(std::string("updater settings: no endpoint"));
    const json::Value* key = doc->get("pubkey");
    if (key == nullptr || !key->is_string() || key->as_string().empty())
        return std::unexpected(std::string("updater settings: no public key"));
    // current_version is not read from the settings and keeps its default, kCurrentVersion.
    UpdaterConfig c;
    c.endpoint_template = endpoints->as_array().front().as_string();
    c.pubkey = key->as_string();
    return c;
}

std::string machine_arch() {
    utsname u{};
    // A failed uname does not stop the check: "unknown" is put into the endpoint instead.
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

std::string fill_endpoint(std::string_view templ, std::string_view current_version) {
    std::string out(templ);
    // The override replaces the template before the placeholders are filled, so it may use them
    // too. On an x86_64 machine running 0.1.0, "/{{target}}/{{arch}}/{{current_version}}" becomes
    // "/linux/x86_64/0.1.0".
    if (const char* v = std::getenv("CORVANE_UPDATE_ENDPOINT"); v != nullptr && *v != '\0') out = v;
    replace_all(out, "{{target}}", "linux");
    replace_all(out, "{{arch}}", machine_arch());
    replace_all(out, "{{bundle_type}}", "tar.gz");
    replace_all(out, "{{current_version}}", current_version);
    return out;
}

std::optional<Version> parse_version(std::string_view text) {
    // Build data is cut off first because it may itself hold a "-": in "1.0.0+x-y" that dash must
    // not start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    Version v;
    std::string_view core = text;
    // The first dash splits the text and later ones stay in the pre-release. "1.2.0-rc.1" gives
    // core {1, 2, 0} and pre {"rc", "1"}; "1.0.0-a-b" gives pre {"a-b"}.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        std::string_view pre = text.substr(dash + 1);
        while (true) {
            auto dot = pre.find('.');
            // Without a further dot the count is npos, so substr takes all that is left and the
            // loop ends after this part. An empty part is refused, which rules out "1.0.0-" and
            // "1.0.0-a..b".
            std::string_view part = pre.substr(0, dot);
            if (part.empty() ||
                part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                    std::string_view::npos)
                return std::nullopt;
            v.pre.emplace_back(part);
            if (dot == std::string_view::npos) break;
            pre = pre.substr(dot + 1);
        }
    }
    while (true) {
        auto dot = core.find('.');
        std::string_view part = core.substr(0, dot);
        // At most 18 digits keeps the value below 10^18, which fits unsigned long long, so stoull
        // cannot throw. "0" is accepted, "01" is not.
        if (!numeric(part) || part.size() > 18 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
        v.core.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos) break;
        core = core.substr(dot + 1);
    }
    // compare_versions indexes core 0 to 2 without a check and depends on this test.
    if (v.core.size() != 3) return std::nullopt;
    return v;
}

// Both versions must come from parse_version or otherwise hold three core numbers. The first
// difference decides.
int compare_versions(const Version& a, const Version& b) {
    for (std::size_t i = 0; i < 3; ++i)
        if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
    // With equal cores, a version without a pre-release is the newer one: 1.0.0 comes after
    // 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string &x = a.pre[i], &y = b.pre[i];
        if (x == y) continue;
        bool xn = numeric(x), yn = numeric(y);
        if (xn && yn) {
            // Compares numbers as text, so their length cannot overflow anything. Without leading
            // zeros the longer one is larger, which puts "9" before "10"; at equal length text
            // order is number order.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        // A numeric part ranks below one with letters, so 1.0.0-1 is older than 1.0.0-alpha. Two
        // parts with letters compare by character code, capitals first.
        if (xn != yn) return xn ? -1 : 1;
        return x < y ? -1 : 1;
    }
    // All shared parts are equal here, so the longer list is newer: 1.0.0-rc is older than
    // 1.0.0-rc.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

// There are three outcomes: an error, a success holding an empty optional (no update), and a
// success holding the update. Callers must test both layers.
std::expected<std::optional<Update>, std::string> read_answer(unsigned status, std::string_view body,
                                                              std::string_view current_version) {
    if (status == 204) return std::optional<Update>{};
    if (status != 200) return std::unexpected("update server answered " + std::to_string(status));
    auto doc = json::parse(body);
    if (!doc) return std::unexpected("update answer: not JSON: " + doc.error().text());
    if (!doc->is_object()) return std::unexpected(std::string("update answer: not a JSON object"));
    Update u;
    auto version = member_text(*doc, "version");
    if (!version) return std::unexpected(version.error());
    auto url = member_text(*doc, "url");
    if (!url) return std::unexpected(url.error());
    auto signature = member_text(*doc, "signature");
    if (!signature) return std::unexpected(signature.error());
    // Notes are the one optional member: absent or null leaves them unset, but another type
    // refuses the whole answer.
    if (const json::Value* notes = doc->get("notes"); notes != nullptr && !notes->is_null()) {
        if (!notes->is_string()) return std::unexpected(std::string("update answer: notes is not a text"));
        u.notes = notes->as_string();
    }
    u.version = std::move(*version);
    u.url = std::move(*url);
    u.signature = std::move(*signature);
    auto offered = parse_version(u.version);
    if (!offered) return std::unexpected("update answer: \"" + u.version + "\" is not a version number");
    auto running = parse_version(current_version);
    if (!running) return std::unexpected("running version \"" + std::string(current_version) + "\" is not a version number");
    // Equal counts as no update, and so does older: a server offering 0.1.0, or 0.1.0+b2, to a
    // running 0.1.0 leads to no question. An older version is thus not installed through this
    // path.
    if (compare_versions(*offered, *running) <= 0) return std::optional<Update>{};
    return std::optional<Update>{std::move(u)};
}

std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config) {
    auto url = parse_url(fill_endpoint(config.endpoint_template, config.current_version));
    if (!url) return std::unexpected(url.error());
    // The answer is capped at kAnswerLimit, 1 MiB, far below the limit for a package.
    auto reply = http_get(*url, kAnswerLimit);
    if (!reply) return std::unexpected("update check: " + reply.error());
    return read_answer(reply->status, reply->body, config.current_version);
}

// The first matching token wins: "timestamp:1 version:0.2.0" gives "0.2.0". A bare "version:"
// gives an empty string rather than nullopt, and then fails the comparison in verify_package.
std::optional<std::string> signed_version(std::string_view comment) {
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
        // Trailing blanks leave an empty token here; it matches nothing, and the loop ends because
        // i has reached the end.
        std::string_view token = comment.substr(start, i - start);
        if (token.starts_with("version:")) return std::string(token.substr(8));
    }
    return std::nullopt;
}

namespace {

// Used both before the download and again in verify_package. Matching key ids only show which key
// is claimed; the proof is minisign::verify. Comparing them first gives an error that names both
// keys.
std::expected<std::pair<minisign::PublicKey, minisign::Signature>, std::string> read_signature(
    const UpdaterConfig& config, const Update& update) {
    auto key = minisign::parse_public_key_base64(config.pubkey);
    if (!key) return std::unexpected("update key: " + key.error());
    auto sig = minisign::parse_signature_base64(update.signature);
    if (!sig) return std::unexpected("update " + sig.error());
    if (sig->key_id != key->key_id)
        return std::unexpected("update signature: made with key " + minisign::key_id_text(sig->key_id) +
                               ", expected key " + minisign::key_id_text(key->key_id));
    return std::make_pair(*key, std::move(*sig));
}

}  // namespace

std::expected<void, std::string> verify_package(const UpdaterConfig& config, const Update& update,
                                                std::string_view package) {
    auto pair = read_signature(config, update);
    if (!pair) return std::unexpected(pair.error());
    if (auto ok = minisign::verify(pair->first, pair->second, package); !ok) return std::unexpected("update " + ok.error());
    // The trusted comment is read only after verify has succeeded, since minisign's global
    // signature is what vouches for its text.
    auto version = signed_version(pair->second.trusted_comment);
    if (!version) return std::unexpected(std::string("update signature: the trusted comment names no version"));
    // Ties the offered version to the signed one; without this, an old package with a valid
    // signature could be offered under a newer number. The texts must match exactly, so "0.2.0"
    // and "0.2.0+a" differ although compare_versions calls them equal.
    if (*version != update.version)
        return std::unexpected("update signature: signed for version " + *version + ", offered as " + update.version);
    return {};
}

std::expected<std::string, std::string> download_verified(const UpdaterConfig& config, const Update& update) {
    // A signature that cannot be ours is refused before anything is fetched.
    if (auto pair = read_signature(config, update); !pair) return std::unexpected(pair.error());
    // The package URL comes from the server's answer and passes the same scheme and host rules as
    // the endpoint.
    auto url = parse_url(update.url);
    if (!url) return std::unexpected("update package: " + url.error());
    auto reply = http_get(*url, kPackageLimit);
    if (!reply) return std::unexpected("update download: " + reply.error());
    // Only 200 will do here; a 204, which read_answer takes as no update, is an error for a
    // package.
    if (reply->status != 200) return std::unexpected("update download answered " + std::to_string(reply->status));
    if (auto ok = verify_package(config, update, reply->body); !ok) return std::unexpected(ok.error());
    // Moves the body out, as it may be up to 512 MiB and is held wholly in memory.
    return std::move(reply->body);
}

namespace {

// Frees the handle on each early return of unpack; ArchiveWriter does the same for the writing
// side.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
    archive* a = archive_write_disk_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// An entry path inside the package: relative, without "." or ".." parts;
// "" for the root itself.
std::optional<std::string> entry_path(std::string_view p) {
    // Rebuilds the path from its parts: "./bin//x" becomes "bin/x", "./" becomes "", and "a/../b"
    // is refused even though it would stay inside. An empty name or a leading slash is refused as
    // well.
    if (p.empty() || p.front() == '/') return std::nullopt;
    std::string out;
    while (!p.empty()) {
        auto slash = p.find('/');
        std::string_view part = p.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return out;
}

std::expected<void, std::string> unpack(std::string_view package, const fs::path& into) {
    ArchiveReader reader;
    ArchiveWriter writer;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    // Entry paths are checked here and put under the folder as absolute
    // paths; links are never written through.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_memory(reader.a, package.data(), package.size()) != ARCHIVE_OK)
        return std::unexpected("update package: " + archive_text(reader.a));
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK stops the unpacking, so a mere warning from libarchive also
        // refuses the package.
        if (r != ARCHIVE_OK) return std::unexpected("update package: " + archive_text(reader.a));
        const char* name = archive_entry_pathname(entry);
        auto rel = entry_path(name ? name : "");
        if (!rel) return std::unexpected("update package: refused entry " + std::string(name ? name : ""));
        // The entry stands for the package root; the staging folder already exists and keeps its
        // own mode and times.
        if (rel->empty()) continue;
        auto kind = archive_entry_filetype(entry);
        // Only files, folders and symbolic links are accepted, which keeps out devices, pipes and
        // sockets.
        if (kind != AE_IFREG && kind != AE_IFDIR && kind != AE_IFLNK)
            return std::unexpected("update package: refused entry " + *rel);
        // A hard link names its target by its path in the archive. The target gets the same check
        // and the same prefix as the entry path, or it would be looked up from the working
        // directory instead.
        if (const char* link = archive_entry_hardlink(entry)) {
            auto target = entry_path(link);
            if (!target || target->empty()) return std::unexpected("update package: refused link " + *rel);
            archive_entry_copy_hardlink(entry, (into / *target).c_str());
        }
        archive_entry_copy_pathname(entry, (into / *rel).c_str());
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK)
            return std::unexpected("update package: " + archive_text(writer.a));
        const void* block;
        size_t size;
        la_int64_t offset;
        // Copies block by block with the offset, which keeps the holes of sparse files in place.
        // The loop must end with ARCHIVE_EOF; another result is a read error.
        while ((r = archive_read_data_block(reader.a, &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
                return std::unexpected("update package: " + archive_text(writer.a));
        if (r != ARCHIVE_EOF) return std::unexpected("update package: " + archive_text(reader.a));
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK)
            return std::unexpected("update package: " + archive_text(writer.a));
    }
    // Closing applies the folder modes and times that libarchive holds back until the content is
    // written. It is called here because the destructor would drop its result.
    if (archive_write_close(writer.a) != ARCHIVE_OK) return std::unexpected("update package: " + archive_text(writer.a));
    return {};
}

}  // namespace

std::expected<fs::path, std::string> install_package(std::string_view package, const fs::path& program_folder,
                                                     std::string_view exe_name) {
    fs::path folder = program_folder.lexically_normal();
    // A trailing slash leaves an empty file name: "/opt/corvane/" becomes "/opt/corvane", so that
    // staging is "/opt/.corvane.update". It lies beside the program folder because a rename cannot
    // cross file systems.
    if (folder.filename().empty()) folder = folder.parent_path();
    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    const fs::path staging = parent / ("." + name + ".update");
    std::error_code ec;
    // Clears what an earlier run may have left. The error is not tested, but create_directory
    // answers false if the folder is still there, so new files are not mixed with old ones.
    fs::remove_all(staging, ec);
    if (!fs::create_directory(staging, ec) || ec)
        return std::unexpected("update: cannot make " + staging.string() + ": " + ec.message());
    // The argument is built before the body runs, so an errno text is made before remove_all can
    // change errno.
    auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(text));
    };
    if (auto unpacked = unpack(package, staging); !unpacked) return fail(unpacked.error());
    // The folder itself, or its content.
    fs::path root = staging;
    // The package may hold the program directly or inside a single top folder. With two or more
    // entries and no exe_name among them, it is refused.
    if (!fs::is_regular_file(staging / std::string(exe_name), ec)) {
        std::vector<fs::path> entries;
        for (auto& e : fs::directory_iterator(staging, ec)) entries.push_back(e.path());
        if (entries.size() == 1 && fs::is_directory(entries[0], ec) &&
            fs::is_regular_file(entries[0] / std::string(exe_name), ec))
            root = entries[0];
        else
            return fail("update package: no " + std::string(exe_name) + " in it");
    }
    // One atomic exchange where the file system offers it, else two renames.
    if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return staging;
    // EINVAL and ENOSYS mean that the file system or kernel offers no exchange, so plain renames
    // are tried. Any other error ends the install with the program folder untouched.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno_text("update: cannot swap the program folder", errno));
    const fs::path previous = staging / ".previous";
    if (::rename(folder.c_str(), previous.c_str()) != 0)
        return fail(errno_text("update: cannot move the program folder", errno));
    if (::rename(root.c_str(), folder.c_str()) != 0) {
        // Saved first, because the rename back may overwrite errno and hide the real cause.
        int err = errno;
        ::rename(previous.c_str(), folder.c_str());
        return fail(errno_text("update: cannot put the new program folder in place", err));
    }
    return staging;
}

PromptTexts prompt_texts(std::optional<std::string_view> language) {
    // Needs exactly two letters, so "EN" gives English while "en_US", an empty value or none gives
    // French.
    bool english = language && language->size() == 2 && ((*language)[0] == 'e' || (*language)[0] == 'E') &&
                   ((*language)[1] == 'n' || (*language)[1] == 'N');
    if (english)
        return {"Update available", "corvane {version} is available. Install it now? The studio restarts afterwards.",
                "Install", "Later"};
    return {"Mise à jour disponible",
            "corvane {version} est disponible. L'installer maintenant ? Le studio redémarre ensuite.", "Installer",
            "Plus tard"};
}

PromptTexts prompt_texts() {
    const char* v = std::getenv("CORVANE_LANGUAGE");
    return prompt_texts(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::string fill_version(std::string_view templ, std::string_view version, const std::optional<std::string>& notes) {
    std::string out(templ);
    // The version goes in before the notes are added, so a "{version}" inside the notes stays as
    // written.
    replace_all(out, "{version}", version);
    if (notes) {
        std::string trimmed = trim(*notes);
        if (!trimmed.empty()) out += "\n\n" + trimmed;
    }
    return out;
}

// Success means no update was found or the user did not choose to install. Once installing is
// chosen, the function can only return an error.
std::expected<void, std::string> check_and_install(const UpdaterConfig& config, const Flow& flow) {
    auto found = check(config);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    // Refers into found, which must stay alive to the end of the function.
    const Update& update = **found;
    PromptTexts texts = prompt_texts();
    std::string message = fill_version(texts.message, update.version, update.notes);
    // Without an ask callback nothing is installed: it counts as a refusal, not an error.
    if (!flow.ask || flow.ask(texts, message) != Choice::install) return {};
    auto package = download_verified(config, update);
    if (!package) return std::unexpected(package.error());
    if (!flow.install) return std::unexpected(std::string("update: no installer"));
    if (auto installed = flow.install(*package); !installed) return std::unexpected(installed.error());
    if (!flow.restart) return std::unexpected(std::string("update: no restart"));
    // restart answers only when it has failed, so its return is an error in any case.
    return std::unexpected(flow.restart());
}

namespace {

// Starts the installed program in place of the running one's path.
class InstalledSpawner final : public shell::ProcessSpawner {
public:
    // Keeps only a reference to the inner spawner, which must outlive this object.
    InstalledSpawner(shell::ProcessSpawner& inner, fs::path exe, fs::path leftover)
        : inner_(inner), exe_(std::move(exe)), leftover_(std::move(leftover)) {}
    std::expected<std::unique_ptr<shell::Child>, std::string> spawn(const shell::SpawnRequest& request) override {
        shell::SpawnRequest r = request;
        r.program = exe_;
        std::error_code ec;
        if (r.working_dir) {
            // After the swap, a working directory in the old folder would lie under leftover,
            // which is about to be removed. Such a path moves to the new program's folder: under
            // "/opt/.corvane.update", "bin" is inside, while "/home/me" gives "../../home/me" and
            // is kept. The comparison is on text only; the empty test must come before begin() is
            // read.
            auto rel = r.working_dir->lexically_relative(leftover_);
            if (!rel.empty() && *rel.begin() != "..") r.working_dir = exe_.parent_path();
        }
        auto started = inner_.spawn(r);
        // Removed only once the new copy has started, so a failed start leaves the old files on
        // disk. Linux keeps files still in use by this process until it lets go of them. A failed
        // removal is ignored; install_package clears its staging folder on the next update.
        if (started) fs::remove_all(leftover_, ec);
        return started;
    }

private:
    shell::ProcessSpawner& inner_;
    fs::path exe_;
    fs::path leftover_;
};

}  // namespace

std::string relaunch_installed(shell::ProcessSpawner& spawner, const fs::path& exe, const fs::path& leftover) {
    // Lives on this stack frame, so relaunch must be done with the spawner when it returns.
    InstalledSpawner installed(spawner, exe, leftover);
    return corvane_lib::relaunch(installed);
}

// Prints nothing on success, which includes a check that found no update.
void report(const std::expected<void, std::string>& outcome) {
    if (!outcome) std::fprintf(stderr, "[updates] %s\n", outcome.error().c_str());
}

}  // namespace updates

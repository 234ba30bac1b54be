/*
 * Finds free take numbers and places rendered audio under them. The number search is only a
 * forecast, since another job or program can create the file before the new one is ready. The link
 * or rename in place_without_replacing decides in one atomic step, and write_new_take goes back to
 * the search whenever it answers EEXIST. No lock is held, so writers to the same track settle
 * their order by that answer alone.
 */
#include "application/plevik/warp/take_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "adapters/atomic_file.hpp"
#include "adapters/wav.hpp"
#include "application/plevik/core/context.hpp"

namespace fs = std::filesystem;

namespace plevik::retempo {

namespace {

// Consecutive unreadable names looked past before the search gives up and
// answers the number reached (the placement then reports the real error).
constexpr std::uint64_t kMaxUnreadable = 4096;

bool not_found(const fs::path& p) {
    // The link itself is examined, so a dangling symbolic link counts as an existing file. A
    // missing file may show in the type or in the error code, and both are accepted.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (!ec) return st.type() == fs::file_type::not_found;
    return ec == std::errc::no_such_file_or_directory;
}

std::string wav_text(const std::string& text) { return "wav: " + text; }

// Links tmp to target when no file has that name; a file system without hard
// links falls back to a rename that does not replace. 0 or the errno.
int place_without_replacing(const fs::path& tmp, const fs::path& target, bool& moved) {
    moved = false;
    if (::link(tmp.c_str(), target.c_str()) == 0) return 0;
    const int e = errno;
    // Only errors that can mean a hard link is not possible here go on to the rename. Others,
    // EEXIST among them, go straight back to the caller.
    if (e != EPERM && e != EXDEV && e != ENOTSUP && e != EOPNOTSUPP && e != EMLINK) return e;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        // Tells the caller that the temporary name is gone; after a link, both names still exist.
        moved = true;
        return 0;
    }
    return errno;
}

}  // namespace

std::string take_file_name(std::string_view track, std::uint64_t n) {
    return "pistes/" + std::string(track) + "/prise_" + std::to_string(n) + ".wav";
}

std::uint64_t free_take_number(const fs::path& studio, std::string_view track, std::uint64_t first) {
    std::uint64_t n = first;
    std::uint64_t unreadable = 0;
    // The largest number is answered without a look at the disk, so the increment cannot wrap.
    while (n < std::numeric_limits<std::uint64_t>::max()) {
        const fs::path p = studio / take_file_name(track, n);
        if (not_found(p)) return n;
        std::error_code ec;
        (void)fs::symlink_status(p, ec);
        // If every name from 1 on is unreadable, the 4097th failure ends the search with the
        // answer 4097. One readable name sets the count back to 0.
        if (ec && ++unreadable > kMaxUnreadable) return n;
        if (!ec) unreadable = 0;
        ++n;
    }
    return n;
}

std::expected<void, RefusalDto> check_track_folder(std::string_view track, std::uint64_t first) {
    const bool drive = track.size() >= 2 && track[1] == ':' &&
                       ((track[0] >= 'A' && track[0] <= 'Z') || (track[0] >= 'a' && track[0] <= 'z'));
    // The explicit length 3 keeps the NUL in the set of refused characters; without it the view
    // would end before the NUL.
    const bool plain = !track.empty() && track != "." && track != ".." && !drive &&
                       track.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    if (plain) return {};
    json::Object params;
    params.push_unique("track", json::Value(track));
    params.push_unique("file", json::Value(take_file_name(track, first)));
    return std::unexpected(session_refusal("track.file_outside_song", std::move(params)));
}

std::expected<WrittenTake, std::string> write_new_take(const fs::path& studio, std::string_view track,
                                                       std::uint64_t first, std::span<const float> samples,
                                                       std::uint16_t channels, std::uint32_t sample_rate) {
    std::uint64_t n = free_take_number(studio, track, first);
    const fs::path folder = studio / "pistes" / std::string(track);
    // In the same folder as the target, since neither a hard link nor a rename can cross file
    // systems.
    const fs::path tmp = folder / atomic_file::temporary_name("prise_" + std::to_string(n) + ".wav");
    if (auto w = wav::write_wav_24bit(tmp, samples, channels, sample_rate); !w) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return std::unexpected(wav_text(w.error()));
    }
    for (;;) {
        const std::string file = take_file_name(track, n);
        bool moved = false;
        const int e = place_without_replacing(tmp, studio / file, moved);
        if (e == 0) {
            std::error_code ec;
            if (!moved) fs::remove(tmp, ec);
            atomic_file::sync_folder(folder);
            return WrittenTake{n, file};
        }
        // Only a taken name is worth another try. The audio is already complete in tmp, so a retry
        // places the same file under a later number without writing it again.
        if (e != EEXIST || n == std::numeric_limits<std::uint64_t>::max()) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return std::unexpected(wav_text((studio / file).string() + ": " + wav::os_error_text(e)));
        }
        n = free_take_number(studio, track, n + 1);
    }
}

}  // namespace plevik::retempo

#pragma once
// Replacing a file whole: the bytes go to a new sibling created exclusively
// (O_CREAT | O_EXCL | O_NOFOLLOW, a name no other writer uses), are flushed
// to disk, and the sibling is renamed over the target; the folder is then
// flushed too. A link planted at any of these names is never written
// through, and readers see the old or the new file, never a part.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "adapters/session_store.hpp"

namespace atomic_file {

// "<final name up to its first point>.<pid>.<n>.<16 random hex digits>.tmp",
// n counting this process's writes; open_temporary draws another name when
// one is taken.
std::string temporary_name(std::string_view final_name);
// Whether name is one temporary_name gives (or gave, without the random
// part) for a final name starting with stem, such as "session".
bool is_temporary_name(std::string_view name, std::string_view stem);

struct ReplaceError {
    enum class Step : std::uint8_t { temporary, rename };
    Step step = Step::temporary;
    session_store::IoError error;  // without a path
};

// A fresh temporary sibling of target, open for writing: created
// exclusively with the given mode, links not followed.
struct Temporary {
    int fd = -1;
    std::filesystem::path path;
};
std::expected<Temporary, session_store::IoError> open_temporary(const std::filesystem::path& target,
                                                                unsigned mode = 0666);

// Writes bytes to a fresh temporary sibling of target and syncs it: its
// path, or the error with no file left.
std::expected<std::filesystem::path, session_store::IoError> write_temporary(const std::filesystem::path& target,
                                                                            std::string_view bytes);
std::expected<std::filesystem::path, session_store::IoError> write_temporary(
    const std::filesystem::path& target, std::span<const std::string_view> pieces);
// The same, running meanwhile (which must not throw) once the bytes are
// written and on their way to disk, before waiting for them to land.
std::expected<std::filesystem::path, session_store::IoError> write_temporary(
    const std::filesystem::path& target, std::span<const std::string_view> pieces,
    const std::function<void()>& meanwhile);

// Renames a written (and synced) temporary over target and syncs the folder;
// the temporary is removed when the rename fails. Nothing fails after the
// rename landed.
std::expected<void, session_store::IoError> commit(const std::filesystem::path& temporary,
                                                   const std::filesystem::path& target);

// Writes bytes to a fresh temporary sibling of target, syncs it, renames it
// over target (retried like session_store::rename_retry) and syncs the
// folder. On any failure the temporary file is removed and target is as it
// was. A failed sync of the folder after the rename is not an error: the new
// file is in place by then.
std::expected<void, ReplaceError> replace(const std::filesystem::path& target, std::string_view bytes);
// The same with the bytes in pieces, written in turn (never joined in memory).
std::expected<void, ReplaceError> replace(const std::filesystem::path& target,
                                          std::span<const std::string_view> pieces);

// Flushes a folder's entries (after a rename or removal in it); errors ignored.
void sync_folder(const std::filesystem::path& folder) noexcept;

}  // namespace atomic_file

/*
 * Answers a song's info read, reusing the text of an earlier answer while the session file and the
 * undo and redo counts are unchanged. The inputs are read first and looked up in a short list
 * shared by all requests under one lock. On a miss the normal edit path runs, and its text is kept
 * only if the inputs are the same afterwards.
 */
#include "entrypoints/control/routes/info_answers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "adapters/history_journal.hpp"
#include "adapters/session_store.hpp"
#include "adapters/wav_probe.hpp"
#include "application/plevik/songs/registry.hpp"
#include "entrypoints/control/routes/loose_routes.hpp"
#include "entrypoints/control/routes/session_requests.hpp"
#include "json/write.hpp"

namespace routes {
namespace {

namespace fs = std::filesystem;

// What an info answer is made from, besides the code.
struct Inputs {
    std::string folder;
    std::string session;
    std::size_t undo = 0;
    std::size_t redo = 0;
    // Compares every member, so an input added to the struct takes part in the reuse test at once.
    bool operator==(const Inputs&) const = default;
};

// nullopt if either read fails; the answer is then made the normal way and not kept.
std::optional<Inputs> inputs_of(const fs::path& studio) {
    auto session = session_store::read_file(studio / session_store::kSessionFile, session_store::session_rules());
    if (!session) return std::nullopt;
    auto counts = history_journal::counts(studio);
    if (!counts) return std::nullopt;
    return Inputs{studio.string(), std::move(*session), counts->undo, counts->redo};
}

struct Kept {
    Inputs inputs;
    std::shared_ptr<const std::string> text;
};

// Guards the list and is held only for lookups and updates, not while an answer is made. The reuse
// count is atomic because it is changed outside the lock.
std::mutex kept_lock;
std::list<Kept> kept;  // the latest first
std::atomic<std::size_t> reused{0};

std::shared_ptr<const std::string> find(const Inputs& now) {
    std::lock_guard guard(kept_lock);
    for (auto at = kept.begin(); at != kept.end(); ++at) {
        if (at->inputs.folder != now.folder) continue;
        // keep leaves at most one entry per folder, so a mismatch here ends the search.
        if (!(at->inputs == now)) return nullptr;
        // splice relinks the node without copying it, so at stays valid for the next line.
        kept.splice(kept.begin(), kept, at);
        return at->text;
    }
    return nullptr;
}

void keep(Inputs inputs, std::shared_ptr<const std::string> text) {
    std::lock_guard guard(kept_lock);
    // Runs before the moves below, while inputs.folder still has its text.
    std::erase_if(kept, [&](const Kept& k) { return k.inputs.folder == inputs.folder; });
    kept.push_front(Kept{std::move(inputs), std::move(text)});
    while (kept.size() > kKeptInfoAnswers) kept.pop_back();
}

// A plain answer: not refused, its detail present.
bool plain(const json::Value& answer) {
    const json::Value* refused = answer.get("refused");
    const json::Value* detail = answer.get("detail");
    return refused != nullptr && refused->is_null() && detail != nullptr && detail->is_object();
}

}  // namespace

bool is_info_read(const plevik::Edit& edit) {
    // Reached only for the read family, as std::get throws on another alternative.
    return edit.family() == plevik::Edit::Family::read &&
           std::holds_alternative<plevik::SongRead::Info>(std::get<plevik::SongRead>(edit.value).value);
}

control::RouteAnswer info_read_answer(const Services& services, const std::optional<fs::path>& studio_root,
                                      plevik::SongEditRequest request) {
    if (!request.song || !studio_root || request.caller_holds_lock)
        return apply_song_edit(services, studio_root, std::move(request));
    auto studio = plevik::resolve_song_studio(*studio_root, *studio_root / plevik::kRegistryFile, *request.song);
    if (!studio) return apply_song_edit(services, studio_root, std::move(request));

    std::optional<Inputs> before = inputs_of(*studio);
    if (before) {
        if (auto text = find(*before)) {
            reused.fetch_add(1);
            // A reused answer bypasses apply_song_edit, so the synchronisation step is called
            // here.
            sync_if_session_changed(services.engine, *studio);
            return control::JsonReply{200, json::Value(), std::move(text)};
        }
    }
    // A count that has moved by the end shows that the answer drew on WAV headers, which Inputs
    // does not cover, so it is not kept.
    const std::uint64_t probes = wav::headers_probed_here();
    control::RouteAnswer answer = apply_song_edit(services, studio_root, std::move(request));
    if (!answer || answer->status != 200 || !before || !plain(answer->value)) return answer;
    auto text = std::make_shared<const std::string>(json::to_compact(answer->value));
    // Hands the tree to a later task, so that freeing a large one does not delay this reply.
    session_store::run_later([tree = std::move(answer->value)]() mutable { tree = json::Value(); });
    answer->value = json::Value();
    answer->text = text;
    // Kept only when made from the inputs alone, and those stayed the same throughout.
    if (wav::headers_probed_here() == probes && inputs_of(*studio) == before) keep(std::move(*before), std::move(text));
    return answer;
}

std::size_t info_answers_reused() { return reused.load(); }

}  // namespace routes

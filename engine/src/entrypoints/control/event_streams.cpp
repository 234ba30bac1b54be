/*
 * Serves two server-sent event streams, one for the transport state and one for changes to a
 * song's files. The spawn functions settle refusals while a plain JSON response is still possible,
 * then move the request to a RequestThreads thread, which takes over the connection. There a loop
 * polls the source, sends an event when the text differs from the last one sent, and ends when the
 * client hangs up or the threads are stopping.
 */
#include "entrypoints/control/event_streams.hpp"

#include <sys/stat.h>

#include "application/plevik/songs/registry.hpp"
#include "entrypoints/control/transport_view.hpp"
#include "json/write.hpp"

namespace control {
namespace fs = std::filesystem;

// The blank line ends the event. state_json has to be a single line, since a line break inside it
// would end the data field early; compact JSON meets this.
std::string transport_event(std::string_view state_json) {
    std::string out = "event: transport\ndata: ";
    out.append(state_json);
    out.append("\n\n");
    return out;
}

std::string session_event(std::string_view song, std::string_view revision) {
    std::string out = "event: session\ndata: {\"song\":";
    json::append_escaped(out, song);
    out.append(",\"revision\":");
    json::append_escaped(out, revision);
    out.append("}\n\n");
    return out;
}

// A file that cannot be read by stat gives {0, 0}. Otherwise 1700000000 s and 5 ns become
// 1700000000000000005, and a time before 1970 counts as 0 while the size is kept.
std::pair<std::uint64_t, std::uint64_t> file_mtime_ns(const fs::path& folder, std::string_view file_name) {
    struct stat st {};
    if (::stat((folder / file_name).c_str(), &st) != 0) return {0, 0};
    std::uint64_t ns = 0;
    if (st.st_mtim.tv_sec >= 0)
        ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return {ns, static_cast<std::uint64_t>(st.st_size)};
}

// Times and sizes of both files make up the text, so a change to either shows. Size also catches a
// write that leaves the time the same. With both files missing it is "0:0:0:0", which is still not
// empty.
std::string revision_text(const fs::path& studio) {
    auto [s_time, s_size] = file_mtime_ns(studio, "session.json");
    auto [j_time, j_size] = file_mtime_ns(studio, "historique.journal");
    return std::to_string(s_time) + ":" + std::to_string(s_size) + ":" + std::to_string(j_time) + ":" +
           std::to_string(j_size);
}

void stream_transport_events(RawConnection connection, const StateText& state, RequestThreads& threads,
                             std::optional<std::uint64_t> limit) {
    if (!connection.write_all(kStreamHead)) return;
    std::string last;
    std::uint64_t sent = 0;
    for (;;) {
        // limit counts events sent, not polls; without one the stream runs until it is stopped or
        // the client leaves. A limit of 0 sends just the head and the end chunk.
        if (threads.stopping() || (limit && sent >= *limit)) {
            connection.write_all(kEndChunk);
            return;
        }
        std::string text = state();
        if (text == last) {
            // Nothing is written while the state stands still, so a closed connection has to be
            // asked for here.
            if (connection.hung_up()) return;
            threads.sleep_for(kTransportPoll);
            continue;
        }
        if (!connection.write_chunk(transport_event(text))) return;
        last = std::move(text);
        ++sent;
    }
}

void stream_session_events(RawConnection connection, const fs::path& studio, std::string song,
                           RequestThreads& threads) {
    if (!connection.write_all(kStreamHead)) return;
    std::string last;
    for (;;) {
        if (threads.stopping()) {
            connection.write_all(kEndChunk);
            return;
        }
        std::string revision = revision_text(studio);
        // last starts empty and a revision is not, so the client gets one event at once as its
        // starting point.
        if (revision != last) {
            if (!connection.write_chunk(session_event(song, revision))) return;
            last = std::move(revision);
        } else if (connection.hung_up()) {
            return;
        }
        threads.sleep_for(kSessionPoll);
    }
}

void spawn_transport_events(Request request, std::shared_ptr<service::EngineService> service,
                            std::shared_ptr<RequestThreads> threads, std::optional<std::uint64_t> limit) {
    if (!service) return send_json_response(request, std::unexpected(api_error(404, "not_found", "unknown endpoint")));
    // The request is shared with the thread's function, so it is still at hand for the busy answer
    // when spawn refuses.
    auto shared = std::make_shared<Request>(std::move(request));
    bool started = threads->spawn([shared, service, threads, limit] {
        auto connection = shared->take_over();
        if (!connection) return;
        // Capturing service by reference is enough, as the stream ends before the enclosing
        // function and its copy of the pointer do.
        StateText state = [&service] { return json::to_compact(routes::transport_state_view(*service)); };
        stream_transport_events(std::move(*connection), state, *threads, limit);
    });
    if (!started) send_json_response(*shared, std::unexpected(busy()));
}

void spawn_session_events(Request request, const std::optional<fs::path>& studio_root, std::string song,
                          std::shared_ptr<RequestThreads> threads) {
    if (!studio_root)
        return send_json_response(request,
                                  std::unexpected(api_error(503, "engine.root_missing", plevik::kNoEngineRoot)));
    // The song is resolved before the thread starts, so an unknown one gets a 400 with the error's
    // key as both code and message, not an opened stream.
    auto studio = plevik::resolve_song_studio(*studio_root, *studio_root / "projects.json", song);
    if (!studio)
        return send_json_response(request, std::unexpected(api_error(400, studio.error().key, studio.error().key)));
    auto shared = std::make_shared<Request>(std::move(request));
    bool started = threads->spawn([shared, studio = std::move(*studio), song = std::move(song), threads]() mutable {
        auto connection = shared->take_over();
        if (!connection) return;
        stream_session_events(std::move(*connection), studio, std::move(song), *threads);
    });
    // song and studio have been moved away by now; the refusal needs neither.
    if (!started) send_json_response(*shared, std::unexpected(busy()));
}

}  // namespace control

/*
 * Carries notes from a phone's WebSocket to the engine and sends status messages back.
 * serve_companion_socket checks the Origin, then gives the connection a detached thread with an
 * io_context of its own, where a Session accepts the upgrade, starts and runs until that context
 * stops. Text frames pass through read_companion_message to Session::arrive, which forwards notes
 * only after a target was accepted. A timer compares the studio's song and tracks with the
 * remembered ones and drops the target when they differ. The session's handlers share that one
 * thread, so its fields need no lock, while the studio's state is copied under the Standin's lock.
 */
#include "bin/backend/companion/companion_routes.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <thread>

#include "bin/backend/links/engine_link.hpp"
#include "bin/backend/links/song_link.hpp"
#include "entrypoints/control/access.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Longest a held note may sound when its `off` never comes.
constexpr std::uint32_t kHeldNoteLimitMs = 10000;
// How often the studio's song and the song's track list are looked at.
constexpr auto kWatchEvery = 1000ms;
// Frames past this end the connection (those past the frame limit are only dropped).
constexpr std::size_t kMessageCeiling = 65536;

// The length goes with the pointer because a string_view need not end in a null character.
void log_line(std::string_view what, unsigned status) {
    std::fprintf(stderr, "corvane-backend: GET %.*s %u\n", static_cast<int>(what.size()), what.data(), status);
}

// The range is tested before the cast, so the value fits a byte as long as low and high lie within
// 0..255. With 0..127, 60.0 gives 60, while 60.5 and 128 give nothing.
std::optional<std::uint8_t> whole_in(const json::Value* v, int low, int high) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->number().as_double();
    if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high) return std::nullopt;
    return static_cast<std::uint8_t>(d);
}

std::string message_text(json::Object o) { return json::to_compact(json::Value(std::move(o))); }

std::string typed(std::string_view type) {
    json::Object o;
    o.push_unique("type", json::Value(type));
    return message_text(std::move(o));
}

std::string error_text(std::string_view code, std::string_view message) {
    json::Object o;
    o.push_unique("type", json::Value("error"));
    o.push_unique("code", json::Value(code));
    o.push_unique("message", json::Value(message));
    return message_text(std::move(o));
}

// The song the studio shows: the `song` of the last ui/state.
std::optional<std::string> studio_song(Standin& st) {
    // Copied under the lock and parsed after it, so other users of the lock do not wait for the
    // JSON.
    std::string state;
    {
        std::lock_guard guard(st.lock);
        state = st.ui_state;
    }
    auto v = json::parse(state);
    auto song = v ? string_member(*v, "song") : std::nullopt;
    // An empty name counts as no song, so callers need to test only the optional.
    if (song && song->empty()) song.reset();
    return song;
}

// Names and kinds of a song's tracks, in order: what tells the page to reload.
std::string track_signature(const json::Value& info) {
    std::string out;
    const json::Value* tracks = info.get("tracks");
    if (tracks == nullptr || !tracks->is_array()) return out;
    for (const auto& t : tracks->as_array()) {
        // The separators keep the borders of the fields visible: without them, name "ab" with kind
        // "c" and name "a" with kind "bc" would give the same text, and look() would miss the
        // change.
        out += string_member(t, "name").value_or("") + '\x1f' + string_member(t, "kind").value_or("") + '\x1e';
    }
    return out;
}

// One socket: reads on one thread, writes queued on the same thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    // timer_ takes its executor from ws_, so ws_ must stay declared before it.
    Session(Standin& st, tcp::socket socket) : st_(st), ws_(std::move(socket)), timer_(ws_.get_executor()) {}

    // The HTTP server has already read the upgrade request, so it is rebuilt from its head and
    // handed to Beast, which then does not wait for it on the socket. 11 means HTTP/1.1. This
    // blocks, and must succeed before start().
    bool accept(const control::RequestHead& head) {
        http::request<http::empty_body> req{http::verb::get, head.target, 11};
        for (const auto& h : head.headers) req.insert(h.name, h.value);
        ws_.read_message_max(kMessageCeiling);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // A page offers "corvane" beside the subprotocol that carries its key; "corvane" is chosen.
        if (head.header("Sec-WebSocket-Protocol"))
            ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
                res.set(http::field::sec_websocket_protocol, std::string(auth::kSocketProtocol));
            }));
        beast::error_code ec;
        ws_.accept(req, ec);
        return !ec;
    }

    // Song and tracks are remembered before the timer starts, so the first look() has something to
    // compare with and reports only a real change. read() and watch() then each queue their own
    // next round.
    void start() {
        song_ = studio_song(st_);
        remember_tracks();
        send(song_message());
        read();
        watch();
    }

    // Ends every note still held; called once the socket is gone.
    void end_held() {
        // send_note does not touch held_, so the set can be walked here and emptied afterwards.
        // drop_target also comes through here while the socket is still open.
        for (auto [position, pitch] : held_) send_note(position, pitch, 0, false);
        held_.clear();
    }

private:
    // Reads in pieces instead of whole messages, so that an overlong one can be thrown away while
    // it arrives. Room for one byte past the limit makes the excess visible: 4096 bytes are still
    // delivered, 4097 are not. The captured shared pointer keeps the session alive until the
    // handler has run.
    void read() {
        ws_.async_read_some(frame_.prepare(kCompanionFrameLimit + 1), [self = shared_from_this()](beast::error_code ec,
                                                                                                std::size_t n) {
            self->frame_.commit(n);
            if (ec) return self->closed();
            if (self->frame_.size() > kCompanionFrameLimit) self->oversized_ = true;
            // Emptied piece by piece, so the buffer does not grow with a long message. oversized_
            // stays set until the message is done; otherwise its short last piece would be taken
            // for a message of its own.
            if (self->oversized_) self->frame_.consume(self->frame_.size());
            if (self->ws_.is_message_done()) {
                if (!self->oversized_ && self->ws_.got_text()) self->arrive(beast::buffers_to_string(self->frame_.data()));
                self->frame_.consume(self->frame_.size());
                self->oversized_ = false;
            }
            self->read();
        });
    }

    // The socket's own context ends with it: the stream's idle timer would
    // otherwise keep it running until the timeout.
    void closed() {
        // Set first, so that the note-offs of end_held still go to the engine but queue no error
        // for a socket that is gone.
        gone_ = true;
        timer_.cancel();
        end_held();
        // The cast holds because serve_companion_socket builds the socket on a net::io_context.
        static_cast<net::io_context&>(ws_.get_executor().context()).stop();
    }

    // The timer fires once and is set again only after look() returns, so two looks never overlap.
    void watch() {
        timer_.expires_after(kWatchEvery);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // ec covers a wait that was cancelled, gone_ one that had already expired when
            // closed() cancelled the timer.
            if (ec || self->gone_) return;
            self->look();
            self->watch();
        });
    }

    // A change of the studio's song or of its track list: held notes end and
    // the target must be sent again.
    void look() {
        auto song = studio_song(st_);
        if (song != song_) {
            song_ = song;
            drop_target();
            remember_tracks();
            // Returns before the track comparison: the new song's list is already remembered, so
            // one change of song gives one message.
            return send(song_message());
        }
        const std::string before = tracks_;
        remember_tracks();
        if (tracks_ != before) {
            drop_target();
            send(typed("tracks"));
        }
    }

    void remember_tracks() {
        tracks_.clear();
        if (!song_) return;
        // If the song cannot be read, tracks_ stays empty, which look() takes for a changed list
        // when there were tracks before.
        if (auto info = song_info(*song_)) tracks_ = track_signature(*info);
    }

    void drop_target() {
        end_held();
        position_.reset();
    }

    std::string song_message() const {
        json::Object o;
        o.push_unique("type", json::Value("song"));
        o.push_unique("song", song_ ? json::Value(*song_) : json::Value());
        return message_text(std::move(o));
    }

    void arrive(const std::string& text) {
        auto message = read_companion_message(text);
        if (!message) return;
        if (auto* ping = std::get_if<PingMessage>(&*message)) {
            json::Object o;
            o.push_unique("type", json::Value("pong"));
            // Echoed as sent: a whole number stays one.
            const bool whole = ping->t == std::floor(ping->t) && std::fabs(ping->t) < 9.0e15;
            // 9.0e15 lies below 2^53 (about 9.007e15), up to which a double holds whole numbers
            // exactly, so the cast neither rounds nor overflows. 5.0 goes back as the integer 5,
            // 5.5 as a double.
            o.push_unique("t", whole ? json::Value(static_cast<long long>(ping->t)) : json::Value(ping->t));
            return send(message_text(std::move(o)));
        }
        if (auto* target = std::get_if<TargetMessage>(&*message)) return aim(*target);
        // Until aim() has succeeded, notes are dropped without an answer.
        if (!position_) return;
        if (auto* on = std::get_if<NoteOnMessage>(&*message)) {
            // Recorded before the engine is called, so the note is ended later even if this call
            // fails. A repeated on for the same pitch keeps a single entry.
            held_.insert({*position_, on->pitch});
            return send_note(*position_, on->pitch, on->velocity, true);
        }
        // The other three kinds have returned above, so std::get cannot throw. An off is forwarded
        // even when its pitch is not held.
        const auto pitch = std::get<NoteOffMessage>(*message).pitch;
        held_.erase({*position_, pitch});
        send_note(*position_, pitch, 0, false);
    }

    // Begins by dropping the old target, so each failure below leaves the socket without one. The
    // studio's song is read afresh, because the one remembered by the last look() may be out of
    // date.
    void aim(const TargetMessage& target) {
        drop_target();
        song_ = studio_song(st_);
        if (!song_ || *song_ != target.song)
            return send(error_text("companion.song_not_loaded", "the song is not open in the studio"));
        auto info = song_info(target.song);
        if (!info) return send(error_text("session.broken", "the song's session cannot be read"));
        tracks_ = track_signature(*info);
        const json::Value* track = track_of(*info, target.track);
        if (track == nullptr) return send(error_text("not_found", "no such track"));
        if (string_member(*track, "kind").value_or("") != "instrument")
            return send(error_text("invalid_request", "the track is not an instrument track"));
        auto position = track_position(*info, target.track);
        if (!position) return send(error_text("not_found", "no such track"));
        // The engine numbers tracks from 1 in the session's order.
        position_ = *position + 1;
        json::Object o;
        o.push_unique("type", json::Value("ready"));
        o.push_unique("song", json::Value(target.song));
        o.push_unique("track", json::Value(target.track));
        send(message_text(std::move(o)));
    }

    // Waits for the engine's answer on the socket's thread, so nothing else of this session runs
    // meanwhile. Success is silent; the phone hears only of a missing answer or a status outside
    // 200..299, with the engine's own code and error text where the body has them.
    void send_note(std::uint32_t position, std::uint8_t pitch, std::uint8_t velocity, bool on) {
        auto r = call_engine("POST", "/track/" + std::to_string(position) + "/live_notes",
                             live_note_body(pitch, velocity, on), 2s);
        if (gone_) return;
        if (!r) return send(error_text("engine.unreachable", "the engine cannot be reached"));
        if (r->status < 200 || r->status > 299) {
            auto v = json::parse(r->body);
            auto code = v ? string_member(*v, "code") : std::nullopt;
            auto why = v ? string_member(*v, "error") : std::nullopt;
            send(error_text(code.value_or("invalid_request"), why.value_or("the engine refused the note")));
        }
    }

    // Beast allows one pending write of a message at a time. Only a text that finds the queue
    // empty starts write(); later ones wait until its handler reaches them.
    void send(std::string text) {
        if (gone_) return;
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) write();
    }

    void write() {
        ws_.text(true);
        // The buffer points into the front string, so that string is popped only after the write.
        // Appending to a deque leaves references to its elements valid.
        ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->write();
        });
    }

    // Used from a detached thread, so the Standin must outlive the session.
    Standin& st_;
    websocket::stream<tcp::socket> ws_;
    net::steady_timer timer_;
    beast::flat_buffer frame_;
    bool oversized_ = false;
    bool gone_ = false;
    std::deque<std::string> queue_;
    std::optional<std::string> song_;
    std::string tracks_;
    // The engine's number of the chosen track; empty means no target.
    std::optional<std::uint32_t> position_;
    // Track position and pitch of notes begun and not yet ended. The position is kept with each,
    // so a note ends on the track where it began.
    std::set<std::pair<std::uint32_t, std::uint8_t>> held_;
};

// The connection has already left the HTTP server's request object, so the response is written by
// hand. The body is tried only if the head went out.
void refuse(control::RawConnection& c, std::uint16_t status, std::string_view reason_phrase, const Reply& r) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    (void)(c.write_all(head) && c.write_all(r.body));
    c.close();
}

}  // namespace

std::optional<CompanionMessage> read_companion_message(std::string_view text) {
    if (text.size() > kCompanionFrameLimit) return std::nullopt;
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto type = string_member(*v, "type");
    if (!type) return std::nullopt;
    if (*type == "ping") {
        const json::Value* t = v->get("t");
        if (t == nullptr || !t->is_number() || !std::isfinite(t->number().as_double())) return std::nullopt;
        return PingMessage{t->number().as_double()};
    }
    if (*type == "target") {
        auto song = string_member(*v, "song");
        auto track = string_member(*v, "track");
        if (!song || !track) return std::nullopt;
        return TargetMessage{*song, *track};
    }
    // The kinds that are left both need a pitch, so it is read before the type is told apart.
    auto pitch = whole_in(v->get("pitch"), 0, 127);
    if (!pitch) return std::nullopt;
    if (*type == "off") return NoteOffMessage{*pitch};
    if (*type != "on") return std::nullopt;
    // Starts at 1 because in MIDI a note-on with velocity 0 means a note-off.
    auto velocity = whole_in(v->get("velocity"), 1, 127);
    if (!velocity) return std::nullopt;
    return NoteOnMessage{*pitch, *velocity};
}

// Joined without escaping, which holds because only numbers and a boolean go in. Pitch 60,
// velocity 100 and on give
// {"events":[{"pitch":60,"velocity":100,"channel":0,"on":true}],"max_ms":10000}.
std::string live_note_body(std::uint8_t pitch, std::uint8_t velocity, bool on) {
    return R"({"events":[{"pitch":)" + std::to_string(pitch) + R"(,"velocity":)" + std::to_string(velocity) +
           R"(,"channel":0,"on":)" + (on ? "true" : "false") + R"(}],"max_ms":)" + std::to_string(kHeldNoteLimitMs) +
           "}";
}

bool is_socket_upgrade(const control::RequestHead& head) {
    auto upgrade = head.header("Upgrade");
    return head.method == "GET" && upgrade && control::iequals_ascii(*upgrade, "websocket");
}

bool origin_is(const control::RequestHead& head, std::string_view authority) {
    auto origin = head.header("Origin");
    if (!origin || authority.empty()) return false;
    for (std::string_view scheme : {"http://", "https://"})
        if (origin->size() == scheme.size() + authority.size() && control::iequals_ascii(origin->substr(0, scheme.size()), scheme) &&
            control::iequals_ascii(origin->substr(scheme.size()), authority))
            return true;
    return false;
}

void serve_companion_socket(Standin& st, const control::RequestHead& head, control::RawConnection connection,
                            std::string_view authority, std::shared_ptr<void> hold) {
    if (!origin_is(head, authority)) {
        refuse(connection, 403, "Forbidden", failure(403, "Origin not allowed", "web.origin"));
        return log_line(kCompanionSocketPath, 403);
    }
    // The head is copied and the connection moved in, since the caller returns while the thread
    // runs. Capturing hold ties its release to the end of the thread.
    std::thread([&st, head, connection = std::move(connection), hold = std::move(hold)]() mutable {
        // The address family is asked for while connection still owns the descriptor; assign()
        // below needs the protocol that matches it.
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        const bool v6 = ::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                        local.ss_family == AF_INET6;
        net::io_context io;
        tcp::socket socket(io);
        beast::error_code ec;
        // From here the descriptor belongs to the Asio socket if assign() succeeds, and is closed
        // by hand if it fails.
        const int fd = connection.release();
        socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return log_line(kCompanionSocketPath, 500);
        }
        auto session = std::make_shared<Session>(st, std::move(socket));
        if (!session->accept(head)) return log_line(kCompanionSocketPath, 400);
        session->start();
        io.run();
        // Written when the connection has ended, not when it opened, since run() blocks until
        // then.
        log_line(kCompanionSocketPath, 101);
    }).detach();
}

std::optional<Answer> companion_route(Standin&, const Call& call) {
    // Call paths come without their /api prefix, so its four characters are cut from the constant:
    // /companion/midi is what is compared.
    if (call.path != kCompanionSocketPath.substr(4)) return std::nullopt;
    return failure(400, "a WebSocket upgrade is expected", "invalid_request");
}

}  // namespace backend_standin

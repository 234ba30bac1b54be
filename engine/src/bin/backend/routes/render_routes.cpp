/*
 * Turns a bounce or freeze call into a render by the engine and keeps a job record of its own for
 * it. render_route refreshes the stored jobs, refuses a second render while one runs, and
 * otherwise lets start prepare the song's project, check the track in it and post the render. No
 * thread follows a job: it moves on when a later call runs refresh, which polls the engine and
 * hands a finished render to settle_done for the session edit. The job table is one static object
 * behind a mutex that render_route holds while start and refresh use it.
 */
#include "bin/backend/routes/render_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "bin/backend/standin_files.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace fs = std::filesystem;
namespace {

// state begins as running and ends as done, failed or cancelled; refresh leaves an ended job
// alone, so these are final.
struct TrackJob {
    std::string id, song, track, action;
    std::string engine_id;
    fs::path file;             // where the engine writes
    std::string file_in_song;  // the same, from the song's folder
    // Computed from the frame count in start and kept because the take of a bounce records it when
    // the job settles.
    double duration_s = 0;
    std::string state = "running";
    double progress = 0;
    std::optional<std::string> error;
    std::optional<json::Value> session;
};

// The backend's own jobs; the engine's ids are only kept inside them.
struct Jobs {
    // Guards the map and the counter, and stays locked over the engine calls and the session edit,
    // so two calls can't settle the same job.
    std::mutex lock;
    // Keyed by the backend's id; entries are added and not erased, so an ended job can still be
    // read.
    std::map<std::string, TrackJob> jobs;
    std::uint64_t counter = 0;
};
Jobs& jobs() {
    static Jobs j;
    return j;
}

TrackJob new_job(std::string id, std::string song, std::string track, std::string action) {
    TrackJob j;
    j.id = std::move(id);
    j.song = std::move(song);
    j.track = std::move(track);
    j.action = std::move(action);
    return j;
}

bool ok(const Reply& r) { return r.status >= 200 && r.status < 300; }

double number_of(const json::Value* v, double fallback) {
    return v != nullptr && v->is_number() ? v->number().as_double() : fallback;
}

json::Value job_value(const TrackJob& j) {
    json::Object o;
    o.push_unique("id", json::Value(j.id));
    o.push_unique("song", json::Value(j.song));
    o.push_unique("track", json::Value(j.track));
    o.push_unique("action", json::Value(j.action));
    o.push_unique("state", json::Value(j.state));
    o.push_unique("progress", json::Value(j.progress));
    o.push_unique("error", j.error ? json::Value(*j.error) : json::Value());
    if (j.session) o.push_unique("session", *j.session);
    return json::Value(std::move(o));
}
Reply job_reply(const TrackJob& j, std::uint16_t status = 200) { return Reply{status, json::to_compact(job_value(j))}; }

// The error text of a failed answer, else its body.
std::string error_text(const Reply& r) {
    // The error member wins over the key of a refusal; a body that doesn't parse is returned as it
    // came.
    auto v = json::parse(r.body);
    if (v) {
        if (auto e = string_member(*v, "error")) return *e;
        if (const json::Value* refused = v->get("refused"); refused && refused->is_object())
            if (auto k = string_member(*refused, "key")) return *k;
    }
    return r.body;
}

// One session edit; the song's info after it, or the refusal as a reply.
std::expected<json::Value, Reply> edit_then_info(std::string_view song, json::Object edit) {
    Reply r = song_edit(song, std::move(edit));
    auto v = json::parse(r.body);
    const json::Value* refused = v ? v->get("refused") : nullptr;
    // A failed status passes on unchanged; a successful one can still hold a refusal, which
    // becomes a 400 with the key as its text.
    if (!ok(r)) return std::unexpected(std::move(r));
    if (refused != nullptr && refused->is_object()) {
        const std::string key = string_member(*refused, "key").value_or("session.broken");
        const json::Value* params = refused->get("params");
        return std::unexpected(failure(400, key, key, params ? json::to_compact(*params) : "{}"));
    }
    return song_info(song);
}

// The song's end bar: the largest clip end, at least 2.
double song_end_bar(const json::Value& info) {
    // Bars count from 1, so 2 means one bar of music and an empty song still renders one bar.
    double end = 2;
    const json::Value* tracks = info.get("tracks");
    if (tracks == nullptr || !tracks->is_array()) return end;
    for (const auto& t : tracks->as_array())
        for (std::string_view list : {"clips", "midi_clips"})
            if (const json::Value* clips = t.get(list); clips && clips->is_array())
                for (const auto& c : clips->as_array()) end = std::max(end, number_of(c.get("to_bar"), end));
    return end;
}

// A name for the bounced track that no track of the song has.
std::string bounce_name(const json::Value& info, const std::string& track) {
    const std::string base = track + " bounce";
    if (track_of(info, base) == nullptr) return base;
    // With "Bass bounce" taken the next tries are "Bass bounce 2" and "Bass bounce 3"; the song
    // has finitely many tracks, so the loop ends.
    for (int n = 2;; ++n) {
        std::string name = base + " " + std::to_string(n);
        if (track_of(info, name) == nullptr) return name;
    }
}

// Records a finished job's file in the session.
void settle_done(TrackJob& j) {
    // The info is read when the render ends, not when it starts, so tracks added meanwhile count
    // for the free name; if it can't be read, the plain name goes to the session as it is.
    auto info = song_info(j.song);
    json::Object e;
    e.push_unique("family", json::Value("tracks"));
    if (j.action == "freeze") {
        e.push_unique("op", json::Value("freeze"));
        e.push_unique("name", json::Value(j.track));
        e.push_unique("file", json::Value(j.file_in_song));
    } else {
        json::Object take;
        take.push_unique("file", json::Value(j.file_in_song));
        take.push_unique("date", json::Value(utc_now_text()));
        take.push_unique("analysis", json::Value(json::Object{}));
        take.push_unique("duration_s", json::Value(j.duration_s));
        // The render began at frame 0, so the take lies at the start of the song.
        take.push_unique("position_s", json::Value(0.0));
        e.push_unique("op", json::Value("bounce"));
        e.push_unique("source", json::Value(j.track));
        e.push_unique("name", json::Value(info ? bounce_name(*info, j.track) : j.track + " bounce"));
        e.push_unique("channels", json::Value(2));
        e.push_unique("take", json::Value(std::move(take)));
    }
    auto session = edit_then_info(j.song, std::move(e));
    // A refused edit makes the job failed although the engine finished; refresh then removes the
    // rendered file.
    if (!session) {
        j.state = "failed";
        j.error = error_text(session.error());
        return;
    }
    j.state = "done";
    j.progress = 1;
    j.session = std::move(*session);
}

// Reads the engine's job into ours while it runs; a finished one settles once.
void refresh(TrackJob& j) {
    if (j.state != "running") return;
    Reply r = engine_answer("GET", "/render/job/" + encode_name(j.engine_id), std::nullopt);
    auto v = json::parse(r.body);
    if (!ok(r) || !v || !v->is_object()) {
        j.state = "failed";
        j.error = error_text(r);
    } else {
        // An answer without a state counts as failed; a state other than the three named here
        // leaves the job running.
        const std::string state = string_member(*v, "state").value_or("failed");
        j.progress = std::clamp(number_of(v->get("progress"), j.progress), 0.0, 1.0);
        if (state == "done") {
            settle_done(j);
        } else if (state == "cancelled" || state == "failed") {
            j.state = state;
            j.error = string_member(*v, "error");
        }
    }
    // Checked after the branches above because a failure can come from the poll, the engine's
    // state or settle_done. The error code keeps a removal that fails from throwing.
    if (j.state == "cancelled" || j.state == "failed") {
        std::error_code ec;
        fs::remove(j.file, ec);
    }
}

bool is_job_id(std::string_view id) { return id.substr(0, kTrackJobPrefix.size()) == kTrackJobPrefix; }

Reply unfreeze(const std::string& song, const std::string& track) {
    json::Object e;
    e.push_unique("family", json::Value("tracks"));
    e.push_unique("op", json::Value("freeze"));
    e.push_unique("name", json::Value(track));
    // A null file is what lifts the freeze; settle_done sends the same op with a path.
    e.push_unique("file", json::Value());
    auto session = edit_then_info(song, std::move(e));
    if (!session) return session.error();
    // The reply has the shape of a finished job, but its id is empty and it isn't stored, so there
    // is nothing to poll.
    TrackJob done = new_job("", song, track, "freeze");
    done.state = "done";
    done.progress = 1;
    done.session = std::move(*session);
    return job_reply(done);
}

// Starts the engine's render of the track over the song's project as the
// engine prepares it from session.json, so that the track ids are the song's.
Reply start(const std::string& song, const std::string& track, const std::string& action) {
    auto info = song_info(song);
    if (!info) return info.error();
    const json::Value* t = track_of(*info, track);
    if (t == nullptr) return failure(404, "no such track", "not_found");
    if (string_member(*t, "kind") == std::optional<std::string>("bus")) return keyed_broken(action + " of a bus");
    auto id = engine_track(song, track);
    if (!id) return id.error();
    const auto folder = string_member(*info, "folder");
    if (!folder || folder->empty()) return keyed_broken("the folder of " + song);

    json::Object prepare_body;
    prepare_body.push_unique("song", json::Value(song));
    Reply prepared = engine_answer("POST", "/transport/prepare_by_song", json::to_compact(json::Value(std::move(prepare_body))));
    if (!ok(prepared)) return prepared;
    auto answer = json::parse(prepared.body);
    const json::Value* project = answer ? answer->get("project") : nullptr;
    const json::Value* tracks = project ? project->get("tracks") : nullptr;
    // Id and name must both match, so a project numbered differently from the song can't get
    // another track rendered. A match also proves project non-null for the lines below.
    bool known = false;
    if (tracks != nullptr && tracks->is_array())
        for (const auto& p : tracks->as_array())
            known = known || (number_of(p.get("id"), 0) == *id && string_member(p, "name") == std::optional(track));
    if (!known) return keyed_broken("track " + track + " in the engine's project of " + song);

    const double rate = number_of(project->get("sample_rate"), 48000);
    const double bpm = number_of(project->get("bpm"), 120);
    const double beats = number_of(project->get("beats_per_bar"), 4);
    // Written as negated comparisons so that NaN is refused along with zero and negative values
    // before the division.
    if (!(rate > 0) || !(bpm > 0) || !(beats > 0)) return keyed_broken("the tempo of " + song);
    // The end bar is exclusive: with the last clip ending at bar 9, 4 beats, 120 bpm and 48000 Hz
    // this is 8 * 4 * 0.5 * 48000 = 768000 frames, or 16 s.
    const auto frames = static_cast<std::int64_t>(std::llround((song_end_bar(*info) - 1) * beats * 60.0 / bpm * rate));

    auto& all = jobs();
    const std::string number = std::to_string(++all.counter);
    // The counter starts again with the process, so the time keeps file names apart from those of
    // earlier runs.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    TrackJob j = new_job(std::string(kTrackJobPrefix) + number, song, track, action);
    j.file_in_song = "renders/" + action + "-" + std::to_string(*id) + "-" + std::to_string(ms) + "-" + number + ".wav";
    j.file = fs::path(*folder) / j.file_in_song;
    j.duration_s = static_cast<double>(frames) / rate;
    std::error_code ec;
    fs::create_directories(j.file.parent_path(), ec);
    if (ec) return keyed_broken("the renders folder of " + song);

    json::Object render;
    render.push_unique("from", json::Value(0));
    render.push_unique("to", json::Value(static_cast<long long>(frames)));
    render.push_unique("file", json::Value(j.file.string()));
    render.push_unique("track", json::Value(*id));
    render.push_unique("project", *project);
    Reply started = engine_answer("POST", "/render_track", json::to_compact(json::Value(std::move(render))));
    auto status = json::parse(started.body);
    const auto engine_id = status ? string_member(*status, "id") : std::nullopt;
    if (!ok(started)) return started;
    // Without the engine's id the job could be neither polled nor cancelled, so it isn't stored.
    if (!engine_id) return keyed_broken("the engine's render job");
    j.engine_id = *engine_id;
    Reply out = job_reply(j);
    all.jobs.emplace(j.id, std::move(j));
    return out;
}

bool running(const Jobs& all) {
    return std::any_of(all.jobs.begin(), all.jobs.end(), [](const auto& e) { return e.second.state == "running"; });
}

}  // namespace

std::optional<Answer> render_route(Standin&, const Call& call) {
    const bool get = call.method == "GET", post = call.method == "POST";
    const auto p = path_pieces(call.path);

    // /session/<song>/track/<track>/<bounce|freeze>
    if (post && p.size() == 5 && p[0] == "session" && p[2] == "track" && (p[4] == "bounce" || p[4] == "freeze")) {
        const json::Value body = object_body(call.body);
        bool frozen = true;
        if (const json::Value* f = body.get("frozen"); p[4] == "freeze" && f != nullptr) {
            if (!f->is_bool()) return keyed_broken("frozen other than true or false");
            frozen = f->as_bool();
        }
        if (p[1].empty() || p[3].empty()) return failure(404, "no such track", "not_found");
        // Lifting a freeze needs no render, so it passes before the lock and the busy check.
        if (!frozen) return unfreeze(p[1], p[3]);
        auto& all = jobs();
        std::lock_guard guard(all.lock);
        // Refresh comes first because nothing else polls: a render that has ended since the last
        // call would otherwise still block this one.
        for (auto& [id, j] : all.jobs) refresh(j);
        if (running(all)) return failure(409, "a render job is already running", "render.busy");
        return start(p[1], p[3], p[4]);
    }

    // /render/jobs/<id> and /render/jobs/<id>/cancel for the backend's own ids.
    const bool read = get && p.size() == 3, cancel = post && p.size() == 4 && p[3] == "cancel";
    // An id without the prefix falls through to none, leaving the call to other routes.
    if ((read || cancel) && p[0] == "render" && p[1] == "jobs" && is_job_id(p[2])) {
        auto& all = jobs();
        std::lock_guard guard(all.lock);
        const auto it = all.jobs.find(p[2]);
        if (it == all.jobs.end()) return failure(404, "no such render job", "not_found");
        TrackJob& j = it->second;
        if (cancel && j.state == "running") {
            Reply r = engine_answer("POST", "/render/job/" + encode_name(j.engine_id) + "/cancel", "{}");
            if (!ok(r)) return r;
        }
        // The state after a cancel is read from the engine, not assumed, so a render that finished
        // first still settles as done.
        refresh(j);
        return job_reply(j);
    }
    return std::nullopt;
}

}  // namespace backend_standin

// The transport state document, the service error answers, the body parser
// and responder, and the small path and input readers of the routes.

#include <gtest/gtest.h>

#include "application/service/engine_status.hpp"
#include "entrypoints/control/event_streams.hpp"
#include "entrypoints/control/json_body.hpp"
#include "entrypoints/control/route_helpers.hpp"
#include "entrypoints/control/service_errors.hpp"
#include "entrypoints/control/transport_view.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

using testing_support::TempDir;
using testing_support::write_text;

// Calls the helpers of the control routes directly, with no server or socket, and compares what
// they return with exact values, often as compact JSON text. Only the transport view needs an
// engine: this fixture makes a new service for each of its tests, which write state under the
// service lock and read it back through the view once the lock is gone. The remaining tests share
// no state.
class TransportView : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = service::create_engine_service(service::engine_null_choice());
        ASSERT_TRUE(made.has_value());
        svc = *made;
    }
    // Comparing the text rather than single values also pins the order of the keys and the number
    // format.
    std::string view() { return json::to_compact(routes::transport_state_view(*svc)); }
    std::shared_ptr<service::EngineService> svc;
};

TEST_F(TransportView, AStoppedEngineWithNothingToTell) {
    // One string for the whole document, so a key that is added, dropped, renamed or moved fails
    // here. An idle engine reports empty lists and a zero pass, not null, for those keys.
    EXPECT_EQ(view(),
              R"({"mode":"stopped","busy":false,"loading":null,"song":null,"track":null,"from_bar":null,)"
              R"("to_bar":null,"metronome":null,"audible_tracks":[],"punch":null,"loop":null,"takes_made":[],)"
              R"("count_in_bars":null,"takes_requested":null,"input":null,"pass":0,"error":null,)"
              R"("measure_marks":[],"position_bar":null,"position_s":null,"input_level_dbfs":null,)"
              R"("audition":null,"playback_updated":null,"device_lost":null,"device_back":false})");
}

TEST_F(TransportView, PassLocateMarksDeviceAndAudition) {
    // The loading and device_lost expectations below are built from this name, so the test holds
    // for whatever the null engine calls its device.
    const std::string device = status::engine_status(*svc).device;
    {
        // The lock lives only to the end of this block, so the view is built after it is released.
        auto st = service::lock_service(*svc);
        st->pass_view.song = "Song";
        st->pass_view.armed_track = "Voix";
        st->pass_view.from_bar = 2.5;
        st->pass_view.audible_tracks = {"a", "b"};
        st->pass_view.listen_input = 3;
        st->pass_view.position_bar = 2.125;
        st->pass_view.position_seconds = 1.5;
        st->pass_view.audition = transport::PassAudition{"Song", "Voix", 2, 1.25};
        // At 120 BPM a beat is 24000 samples and a bar of four beats 96000. 224000 / 96000 =
        // 2.3333 and 384000 / 96000 = 4, and bars count from 1.
        st->punch_marks = {224000, 384000};  // bars 3.3333 and 5 at 120 BPM, 48000 Hz
        // This flag alone makes the view busy and fills its loading object. No project load is
        // under way, so "project" stays false.
        st->opening = true;
        st->device_lost = "the device went away";
    }
    json::Value v = routes::transport_state_view(*svc);
    EXPECT_EQ(json::to_compact(*v.get("busy")), "true");
    EXPECT_EQ(json::to_compact(*v.get("loading")),
              R"({"device":true,"device_name":)" + json::to_compact(json::Value(device)) +
                  R"(,"device_ms":null,"project":false,"progress":null})");
    EXPECT_EQ(json::to_compact(*v.get("song")), R"("Song")");
    EXPECT_EQ(json::to_compact(*v.get("track")), R"("Voix")");
    EXPECT_EQ(json::to_compact(*v.get("from_bar")), "2.5");
    EXPECT_EQ(json::to_compact(*v.get("audible_tracks")), R"(["a","b"])");
    EXPECT_EQ(json::to_compact(*v.get("input")), "3");
    EXPECT_EQ(json::to_compact(*v.get("measure_marks")), "[3.33,5.0]");
    EXPECT_EQ(json::to_compact(*v.get("position_bar")), "2.12");  // ties go to the even neighbour
    EXPECT_EQ(json::to_compact(*v.get("position_s")), "1.5");
    // The take and its length come from the stored audition. Nothing is playing it, so the
    // position reads 0.0.
    EXPECT_EQ(json::to_compact(*v.get("audition")),
              R"({"song":"Song","track":"Voix","take":2,"playing":false,"position_s":0.0,"duration_s":1.25})");
    EXPECT_EQ(json::to_compact(*v.get("device_lost")), json::to_compact(json::Value(device)));  // no lost name
    EXPECT_EQ(json::to_compact(*v.get("device_back")), "false");
}

TEST(RoundTo, HalfToEven) {
    // 2.125, 0.125 and 0.375 are exact in binary, so they are real ties: 212.5 goes to 212, 12.5
    // to 12 and 37.5 to 38. -1.005 is stored slightly nearer to zero than written, so it is no tie
    // and gives -1.0.
    const std::tuple<double, int, double> cases[] = {
        {2.126, 2, 2.13}, {2.125, 2, 2.12}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1.5, 3, 1.5}, {0.0005, 3, 0.0}, {-1.005, 2, -1.0}};
    for (auto [in, places, out] : cases) EXPECT_DOUBLE_EQ(routes::round_to(in, places), out) << in;
}

TEST(ServiceErrorResponse, Table) {
    using E = service::ServiceError;
    // Only an unknown thing is a 404, and only the three clashes with the recording state are 409.
    // Every other kind here, internal included, answers 400.
    const std::tuple<E, int, std::string, std::string> cases[] = {
        {E::project("no such file"), 400, "project", "no such file"},
        {E::device("device lost"), 400, "device", "device lost"},
        {E::invalid_request(""), 400, "invalid_request", ""},
        {E::not_found("unknown track"), 404, "not_found", "unknown track"},
        {E::not_recording(), 409, "not_recording", "no take is being recorded"},
        {E::already_recording(), 409, "already_recording", "a take is already being recorded"},
        {E::recording(), 409, "recording", "cannot load a project while a take is being recorded: stop the take first"},
        {E::internal("no runtime"), 400, "internal", "no runtime"},
    };
    for (const auto& [error, status, code, message] : cases) {
        auto e = routes::service_error_response(error);
        EXPECT_EQ(e.status, status) << code;
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.message, message);
    }
}

// One required and one optional field, enough to tell a missing field that is an error from one
// that is not.
struct Gain {
    double gain_db = 0;
    std::optional<std::string> name;
};

}  // namespace

// An explicit specialization must stand in a namespace that encloses json, so the unnamed
// namespace is closed before it and opened again after.
template <>
struct json::Record<Gain> {
    static constexpr std::string_view name = "struct Gain";
    static constexpr auto fields = std::tuple{field("gain_db", &Gain::gain_db, required),
                                              field("name", &Gain::name, optional)};
};

namespace {

TEST(ParseJsonBody, RecordsAndAnyValue) {
    auto ok = control::parse_json_body<Gain>("{\"gain_db\": -3.5}\r\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->gain_db, -3.5);
    // Blank text, a wrong type, a missing field, text after the value and a cut-off value all take
    // the same error path, and each message must give a position.
    for (std::string_view bad : {"", "  ", "null", "{}", "{\"gain_db\": 1} x", "{\"gain_db\": "}) {
        auto e = control::parse_json_body<Gain>(bad);
        ASSERT_FALSE(e.has_value()) << bad;
        EXPECT_EQ(e.error().status, 400);
        EXPECT_EQ(e.error().code, "invalid_json");
        EXPECT_NE(e.error().message.find(" at line "), std::string::npos) << e.error().message;
    }
    // The field is known to be missing only at the closing brace, which is column 2.
    EXPECT_EQ(control::parse_json_body<Gain>("{}").error().message, "missing field `gain_db` at line 1 column 2");
    for (std::string_view any : {"null", "[]", "3"}) EXPECT_TRUE(control::parse_json_body<json::Value>(any)) << any;
    // 127 nested arrays are accepted. The wrapped text below has 128 and is refused.
    std::string deep(127, '[');
    deep += std::string(127, ']');
    EXPECT_TRUE(control::parse_json_body<json::Value>(deep));
    EXPECT_FALSE(control::parse_json_body<json::Value>("[" + deep + "]"));
}

TEST(JsonReply, RecordsListsAndNothing) {
    auto r = control::json_reply(Gain{1.0, std::nullopt});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::to_compact(r->value), R"({"gain_db":1.0,"name":null})");
    EXPECT_EQ(json::to_compact(control::json_reply(std::optional<Gain>())->value), "null");
    EXPECT_EQ(json::to_compact(control::json_reply(std::vector<Gain>{})->value), "[]");
    // JSON has no NaN, so it is written as null.
    EXPECT_EQ(json::to_compact(control::json_reply(std::vector<double>{1.5, std::nan("")})->value), "[1.5,null]");
}

TEST(TrackFromPath, Table) {
    // A plus sign, leading zeros and trailing slashes are accepted. 4294967295 is the largest
    // 32-bit value, and one more is refused instead of wrapping to 0.
    const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
        {"/track/12", 12},          {"/track/12//", 12},        {"/track/+12", 12},       {"/track/007", 7},
        {"/track/4294967295", 4294967295u}, {"/track/4294967296", std::nullopt}, {"/track/-1", std::nullopt},
        {"/track/", std::nullopt},  {"/track", std::nullopt},   {"/track/1a", std::nullopt}, {"/track/+", std::nullopt},
        {"/tracks/1", std::nullopt}};
    for (auto [path, want] : cases) {
        auto got = routes::track_from_path(path);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, want) << path;
        if (!got) {
            EXPECT_EQ(got.error().status, 404);
            EXPECT_EQ(got.error().message, "unknown track");
        }
    }
    EXPECT_EQ(routes::first_slash("ab/c/d"), 2u);
    EXPECT_EQ(routes::first_slash("abc"), std::nullopt);
}

TEST(CaptureInputs, FirstBadTextDecides) {
    auto ok = control::parse_capture_inputs({"1", "3+4", "stereo"});
    ASSERT_TRUE(ok.has_value());
    // The texts count channels from 1 and the values from 0, so "3+4" becomes the pair 2 and 3.
    // Plain "stereo" is the first pair.
    EXPECT_EQ(*ok, (std::vector{capture::InputChannels::mono(0), capture::InputChannels::stereo(2, 3),
                                capture::InputChannels::stereo(0, 1)}));
    auto bad = control::parse_capture_inputs({"1", "x", "17"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(bad.error().code, "invalid_request");
    // The message must be the one for "x", not for the later "17".
    EXPECT_EQ(bad.error().message, routes::parse_input_channels("x").error());
    EXPECT_TRUE(control::parse_capture_inputs({})->empty());
}

TEST(Revision, FileTimesAndSizes) {
    TempDir dir;
    EXPECT_EQ(control::revision_text(dir.path() / "missing"), "0:0:0:0");
    write_text(dir.path() / "session.json", "{}");
    auto [t, size] = control::file_mtime_ns(dir.path(), "session.json");
    // The bound is in nanoseconds since 1970. A time in seconds or milliseconds would fall far
    // below it.
    EXPECT_GT(t, 1600000000ull * 1000000000ull);
    EXPECT_EQ(size, 2u);
    // The text is two time:size pairs. Only session.json exists, so the second pair stays 0:0.
    EXPECT_EQ(control::revision_text(dir.path()), std::to_string(t) + ":2:0:0");
    // The quote and the backslash are escaped, while é goes out as plain UTF-8. The empty line
    // ends the event.
    EXPECT_EQ(control::session_event("a\"b\\é", "1:2:0:0"),
              "event: session\ndata: {\"song\":\"a\\\"b\\\\é\",\"revision\":\"1:2:0:0\"}\n\n");
}

}  // namespace

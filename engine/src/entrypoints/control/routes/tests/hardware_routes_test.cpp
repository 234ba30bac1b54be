// The hardware page's answers built from status and device records.

#include <gtest/gtest.h>

#include "entrypoints/control/routes/hardware_routes.hpp"
#include "json/write.hpp"

namespace {

// Compares the whole compact JSON text, so key order, number formatting and the choice between
// null and zero are all pinned, not just the values.
TEST(HardwareAnswers, Buffer) {
    struct Case {
        std::uint32_t rate, frames;
        std::optional<std::string> note;
        std::string answer;
    };
    // The ms field is frames / rate * 1000 to two decimals: 256 / 48000 gives 5.33. Zero frames
    // still give 0.0 but turn preferred into null, while a zero rate leaves no duration to
    // compute, so ms is null and preferred keeps 512.
    for (const auto& c : std::vector<Case>{
             {48000, 256, std::nullopt,
              R"({"driver":"Out","api":"Null","sample_rate":48000.0,"current":256,"min":null,"max":null,"preferred":256,"ms":5.33,"note":""})"},
             {44100, 0, std::string("fell back"),
              R"({"driver":"Out","api":"Null","sample_rate":44100.0,"current":0,"min":null,"max":null,"preferred":null,"ms":0.0,"note":"fell back"})"},
             {0, 512, std::nullopt,
              R"({"driver":"Out","api":"Null","sample_rate":0.0,"current":512,"min":null,"max":null,"preferred":512,"ms":null,"note":""})"},
         }) {
        control::StatusResponse status;
        status.device = "Out";
        status.host = "Null";
        status.sample_rate = c.rate;
        status.buffer_frames = c.frames;
        // An absent reason must come out as an empty string, not as null.
        status.fallback_reason = c.note;
        EXPECT_EQ(json::to_compact(routes::buffer_entry(status)), c.answer);
    }
}

TEST(HardwareAnswers, InputsAndDevices) {
    std::vector<control::DeviceResponse> devices{
        {"ALSA", "hw:1", "Card", 2, 2, 48000, 256, false},
        {"ALSA", "", "Out only", 0, 2, 44100, 512, true},
        {"Pulse", "", "Mic", 1, 0, 48000, 1024, true},
    };
    // Out only has no inputs and is left out. The id joins host and device id, and falls back to
    // the device name when the id is empty, as in engine:Pulse/Mic.
    EXPECT_EQ(json::to_compact(routes::input_entries(devices)),
              R"([{"id":"engine:ALSA/hw:1","name":"ALSA/Card","inputs":2,"busy":false},)"
              R"({"id":"engine:Pulse/Mic","name":"Pulse/Mic","inputs":1,"busy":true}])");
    // Here each device is listed, index is its position in the vector, and an empty id stays
    // empty.
    EXPECT_EQ(json::to_compact(routes::device_entries(devices)),
              R"([{"index":0,"name":"ALSA/Card","inputs":2,"outputs":2,"default_sample_rate":48000,"host":"ALSA","id":"hw:1","busy":false},)"
              R"({"index":1,"name":"ALSA/Out only","inputs":0,"outputs":2,"default_sample_rate":44100,"host":"ALSA","id":"","busy":true},)"
              R"({"index":2,"name":"Pulse/Mic","inputs":1,"outputs":0,"default_sample_rate":48000,"host":"Pulse","id":"","busy":true}])");
    EXPECT_EQ(json::to_compact(routes::input_entries({})), "[]");
}

}  // namespace

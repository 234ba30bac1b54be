/*
 * Answers POST /hardware/calibrate by having the engine measure its loopback latency and turning
 * the frame count into whole samples and milliseconds. The request's input is checked before
 * anything is measured. The measurement yields only frames, so the buffer route is asked for the
 * sample rate afterwards. A failed measurement goes back just as the engine answered it, and any
 * other call gets no answer from here.
 */
#include "bin/backend/routes/hardware_routes.hpp"

#include <cmath>
#include <string>

#include "bin/backend/routes/engine_routes.hpp"
#include "bin/backend/links/song_link.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace backend_standin {
namespace {

// The number member key of a JSON object text, if there is one.
std::optional<double> number_in(std::string_view text, std::string_view key) {
    auto v = json::parse(text);
    const json::Value* m = v && v->is_object() ? v->get(key) : nullptr;
    if (m == nullptr || !m->is_number()) return std::nullopt;
    return m->number().as_double();
}

Reply calibrate(std::string_view body) {
    // An empty body counts as {}, so leaving the input out is accepted.
    auto parsed = json::parse(body.empty() ? std::string_view("{}") : body);
    if (!parsed || !parsed->is_object()) return failure(400, "the body must be a JSON object", "invalid_request");
    // The engine measures output 1 into input 1; the page names its input, which must be a channel number.
    if (const json::Value* input = parsed->get("input"); input != nullptr && !input->is_null()) {
        // A number, or its text as the page sends it.
        double n = -1;
        if (input->is_number()) n = input->number().as_double();
        else if (input->is_string() && !input->as_string().empty() && input->as_string().size() <= 2 &&
                 input->as_string().find_first_not_of("0123456789") == std::string::npos)
            n = std::stod(input->as_string());
        // n is still -1 when input was of another type or unusable text, so those fail here
        // together with 0, 65 and 1.5.
        if (!(n >= 1 && n <= 64 && std::floor(n) == n))
            return failure(400, "input must be a whole number from 1 to 64", "invalid_request");
    }
    Reply measured = engine_answer("POST", "/calibrate", R"({"input":[]})");
    if (measured.status != 200) return measured;
    auto frames = number_in(measured.body, "latency_frames");
    if (!frames) return keyed_broken("the engine's latency measurement");
    Reply buffer = engine_answer("GET", "/hardware/buffer", std::nullopt);
    auto rate = buffer.status == 200 ? number_in(buffer.body, "sample_rate") : std::nullopt;
    // The rate divides below, so zero has to stop here.
    if (!rate || !(*rate > 0)) return keyed_broken("the sample rate of the open device");
    json::Object out;
    // Rounded to a tenth of a millisecond: 512 frames at 48000 Hz give 106.67, rounded to 107, so
    // 10.7 ms.
    out.push_unique("latency_ms", json::Value(std::round(*frames * 10000.0 / *rate) / 10.0));
    out.push_unique("latency_samples", json::Value(static_cast<long long>(std::llround(*frames))));
    out.push_unique("quality", json::Value(std::to_string(kCalibrationRuns) + "/" + std::to_string(kCalibrationRuns)));
    return Reply{200, json::to_compact(json::Value(std::move(out)))};
}

}  // namespace

std::optional<Answer> hardware_route(Standin&, const Call& call) {
    if (call.method == "POST" && call.path == "/hardware/calibrate") return calibrate(call.body);
    return std::nullopt;
}

}  // namespace backend_standin

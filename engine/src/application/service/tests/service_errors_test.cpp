// Service error kinds, codes, statuses and texts, and the log renderings.

#include <gtest/gtest.h>

#include "application/service/service_error.hpp"

namespace {

using service::ServiceError;

// Runs each error through the same checks, so a new kind needs a row here with its tag, code,
// status and text. The rows follow the tags from 0 to 7.
TEST(ServiceErrors, KindsCodesStatusesAndTexts) {
    struct Case {
        ServiceError error;
        std::uint8_t tag;
        const char* code;
        int status;
        std::string text;
    };
    // The status does not simply follow the kind's name: the three recording conflicts give 409
    // and an unknown item 404, while an internal error gives 400 like the request errors.
    const Case cases[] = {
        {ServiceError::project("p"), 0, "project", 400, "p"},
        {ServiceError::device("d"), 1, "device", 400, "d"},
        {ServiceError::invalid_request("voice input is 1-based"), 2, "invalid_request", 400, "voice input is 1-based"},
        {ServiceError::not_found("unknown track 4"), 3, "not_found", 404, "unknown track 4"},
        {ServiceError::not_recording(), 4, "not_recording", 409, "no take is being recorded"},
        {ServiceError::already_recording(), 5, "already_recording", 409, "a take is already being recorded"},
        {ServiceError::recording(), 6, "recording", 409,
         "cannot load a project while a take is being recorded: stop the take first"},
        {ServiceError::internal("no runtime"), 7, "internal", 400, "no runtime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.tag(), c.tag);
        EXPECT_STREQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.http_status(), c.status) << c.code;
        EXPECT_EQ(c.error.to_message(), c.text);
        // The table is const and `into_message` is called on an rvalue, so a copy is made to be
        // consumed.
        auto copy = c.error;
        EXPECT_EQ(std::move(copy).into_message(), c.text);
    }
    // The lengths pin the fixed texts a second time: "no take is being recorded" has 25
    // characters, so a changed word or stray space shows up here as well.
    EXPECT_EQ(ServiceError(ServiceError::not_recording()).to_message().size(), 25u);
    EXPECT_EQ(ServiceError(ServiceError::already_recording()).to_message().size(), 32u);
    EXPECT_EQ(ServiceError(ServiceError::recording()).to_message().size(), 73u);
}

TEST(ServiceErrors, FromDeviceAndWavErrors) {
    // The device error's own rendering must come through unchanged, so the expected text is built
    // with the same formatter and not written out.
    auto d = ServiceError::from_device_error(devices::DeviceError::no_device("Speakers"));
    EXPECT_EQ(d.kind(), ServiceError::Kind::Device);
    EXPECT_EQ(d.to_message(), devices::format_device_error(devices::DeviceError::no_device("Speakers")));

    // Wav errors all become project errors, and the text carries the offending values, such as the
    // file's 44100 against the project's 48000.
    const std::pair<wav::WavError, const char*> wavs[] = {
        {{wav::WavError::SampleRate{44100, 48000}}, "wav sample rate 44100 != project 48000"},
        {{wav::WavError::UnsupportedFormat{wav::SampleFormat::Float, 16}}, "unsupported wav format Float/16"},
        {{wav::WavError::Channels{3}}, "wav has 3 channels (1 or 2 expected)"},
    };
    for (const auto& [w, text] : wavs) {
        auto e = ServiceError::from_wav_error(w);
        EXPECT_EQ(e.kind(), ServiceError::Kind::Project);
        EXPECT_EQ(e.to_message(), text);
    }
}

TEST(ServiceErrors, DebugRenderings) {
    // The frame appears only for a count-in: the 5 passed with Off leaves no trace in the text,
    // while -96000 keeps its sign.
    EXPECT_EQ(debug_text::click_mode(click::ClickMode::Off, 5), "Off");
    EXPECT_EQ(debug_text::click_mode(click::ClickMode::On, 0), "On");
    EXPECT_EQ(debug_text::click_mode(click::ClickMode::CountIn, -96000), "CountInUntil(-96000)");
    EXPECT_EQ(debug_text::input_channels(recorder::InputChannels::stereo(0, 1)), "Stereo(0, 1)");
    EXPECT_EQ(debug_text::input_channels(recorder::InputChannels::mono(3)), "Mono(3)");
    EXPECT_EQ(debug_text::optional_frame(std::nullopt), "None");
    EXPECT_EQ(debug_text::optional_frame(-12), "Some(-12)");
    // A present pair shows two sets of parentheses, one for the optional and one for the pair, so
    // it differs from a single frame such as Some(-12).
    EXPECT_EQ(debug_text::optional_pair(std::pair<std::int64_t, std::int64_t>{0, 48000}), "Some((0, 48000))");
    EXPECT_EQ(debug_text::optional_pair(std::nullopt), "None");
}

}  // namespace

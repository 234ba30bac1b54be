// Kits loaded from real folders (manifests, WAV decoding, resampling, links
// leaving the folder) and instruments with their fallbacks.

#include <gtest/gtest.h>

#include "adapters/wav_io.hpp"
#include "application/instruments/instrument_loading.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Writes a file of constant samples, so a test can predict the decoded values. ASSERT leaves only
// this helper when it fails; the calling test carries on.
void write_wav(const fs::path& p, std::uint16_t channels, std::uint32_t rate, std::size_t frames, float v) {
    auto w = wav::WavFileWriter::create(p, {channels, rate, 32, wav::SampleFormat::Float});
    ASSERT_TRUE(w) << w.error();
    std::vector<float> s(frames * channels, v);
    ASSERT_TRUE(w->write_floats(s));
    ASSERT_TRUE(w->finish());
}

TEST(KitLoad, ZonesAreStereoAtTheEngineRate) {
    TempDir dir;
    const fs::path kit = dir.path() / "Drums";
    fs::create_directories(kit / "sub");
    // Both files last 0.1 s: 4800 frames at 48000 Hz and 4410 at 44100 Hz, so each should end up
    // near 4800 frames at the engine rate.
    write_wav(kit / "kick.wav", 1, 48000, 4800, 0.5f);
    write_wav(kit / "sub" / "snare.WAV", 1, 44100, 4410, 0.25f);
    // Note 38 is listed first, so the check of zone 0 below also covers the sorting by note. The
    // upper-case extension must be accepted as well.
    write_text(kit / "kit.json", R"({"notes":{"38":"sub/snare.WAV","36":"kick.wav"}})");
    auto k = sampler::load_kit(kit, 48000);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->name, "Drums");
    ASSERT_EQ(k->zones.size(), 2u);
    EXPECT_EQ(k->zones[0].note, 36);
    EXPECT_EQ(k->zones[0].frames.size(), 2u * 4800);
    // Index 1 is the right channel of the first frame, which shows that mono was copied to both
    // sides. This file is float and already at 48000 Hz, so the value is exact.
    EXPECT_EQ(k->zones[0].frames[1], 0.5f);
    EXPECT_NEAR(static_cast<double>(k->zones[1].frames.size()) / 2, 4800.0, 2.0);
    // Frame 2000 lies well inside the sound, away from the ends, where the resampling filter runs
    // out of input. The +1 picks the right channel.
    EXPECT_NEAR(k->zones[1].frames[2 * 2000 + 1], 0.25f, 1e-3);
}

TEST(KitLoad, ErrorsNameTheManifestOrTheZone) {
    TempDir dir;
    const fs::path kit = dir.path() / "K";
    fs::create_directories(kit);
    write_text(dir.path() / "outside.wav", "");
    write_wav(dir.path() / "outside.wav", 1, 48000, 10, 0.5f);
    // The link's own name is a plain .wav inside the folder, so it passes the manifest check and
    // only load_zone can refuse it.
    fs::create_symlink(dir.path() / "outside.wav", kit / "link.wav");
    struct Case {
        const char* manifest;
        std::string error;
    };
    const std::string m = (kit / "kit.json").string();
    const std::string f = kit.string();
    // The first three fail in the manifest parser, so their messages carry the path of kit.json.
    // The link gets as far as its zone, so its message carries the folder, the note and the sample
    // path.
    const Case cases[] = {
        {R"({"notes":{}})", "kit " + m + ": no notes mapped"},
        {R"({"notes":{"40":"tom.mp3"}})", "kit " + m + ": note 40: tom.mp3 is not a .wav file"},
        {R"({"notes":{"40":"../outside.wav"}})", "kit " + m + ": note 40: ../outside.wav is not a file inside the kit folder"},
        {R"({"notes":{"36":"link.wav"}})", "kit " + f + " note 36: " + (kit / "link.wav").string() + ": outside the kit folder"},
    };
    for (const auto& c : cases) {
        write_text(kit / "kit.json", c.manifest);
        const auto k = sampler::load_kit(kit, 48000);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error(), c.error);
    }
    // The name and place of this file are fine, so loading reaches the channel check.
    write_wav(kit / "six.wav", 6, 48000, 10, 0.5f);
    write_text(kit / "kit.json", R"({"notes":{"42":"six.wav"}})");
    EXPECT_EQ(sampler::load_kit(kit, 48000).error(),
              "kit " + f + " note 42: " + (kit / "six.wav").string() + ": 6 channels (mono or stereo only)");
}

TEST(LoadInstrument, FallbacksAreLoggedAndStillSound) {
    std::vector<std::string> log;
    auto sink = [&](const std::string& l) { log.push_back(l); };
    auto gate = std::make_shared<vst3::ScanGate>();
    auto slot = instrument::load_instrument({"vst3", "/nowhere/Synth.vst3"}, gate, sink);
    EXPECT_TRUE(std::holds_alternative<synth::BuiltinSynth>(slot));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "[engine] instrument unavailable (instrument not found: /nowhere/Synth.vst3); using the built-in synth");
    // The upper-case kind does not match "vst3", so this takes the synth branch without trying to
    // host anything.
    EXPECT_TRUE(std::holds_alternative<synth::BuiltinSynth>(instrument::load_instrument({"VST3", "x"}, gate, sink)));
    TempDir dir;
    log.clear();
    // The folder does not exist, so reading its kit.json fails. The slot must still be a sampler,
    // marked unavailable, and not the synth.
    auto kit = instrument::load_instrument({"sampler", (dir.path() / "None").string()}, gate, sink);
    ASSERT_TRUE(std::holds_alternative<sampler::SamplerKit>(kit));
    EXPECT_TRUE(std::get<sampler::SamplerKit>(kit).unavailable);
    ASSERT_EQ(log.size(), 1u);
    // Only the start is compared, since the rest holds the temporary path and the text of the read
    // error.
    EXPECT_TRUE(log[0].starts_with("[engine] sampler unavailable (kit ")) << log[0];
}

}  // namespace

namespace {

TEST(ReadinessWait, WarmsUpOrTimesOut) {
    const auto path = (std::filesystem::path(CORVANE_TEST_PLUGINS) / "TestSynth.vst3").string();
    vst3::ScanCache scan;
    // Enters the test plugin as an "ok" scan result by hand, so the gate knows it without a scan
    // being run.
    scan.entries.push_back({path, 0, "", "", "", "ok", ""});
    auto gate = std::make_shared<vst3::ScanGate>();
    gate->replace(scan);
    std::vector<std::string> log;
    auto slot = instrument::load_instrument({"vst3", path}, gate, [&](const std::string& l) { log.push_back(l); });
    ASSERT_TRUE(std::holds_alternative<instrument::Vst3Instrument>(slot)) << (log.empty() ? "" : log[0]);
    const auto t0 = std::chrono::steady_clock::now();
    // The warm-up ends long before the 10 s timeout, so this succeeds, and the next check shows
    // that it did not return early.
    EXPECT_TRUE(instrument::wait_until_ready(slot, std::chrono::seconds(10), std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    // The durations are swapped: the deadline comes at 100 ms, long before the warm-up would end,
    // and is printed as 0.1s.
    const auto late = instrument::wait_until_ready(slot, std::chrono::milliseconds(100), std::chrono::seconds(10));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "VST3 instrument TestSynth (" + path + ") did not become ready within 0.1s");
    renderer::InstrumentSlot synth = synth::make_synth(48000);
    // A slot that is not hosted returns before any deadline is worked out, so even a zero timeout
    // passes.
    EXPECT_TRUE(instrument::wait_until_ready(synth, std::chrono::milliseconds(0)));
}

}  // namespace

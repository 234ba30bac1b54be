// Hosted plug-ins in the renderer's chains and instrument slots, loaded
// through dlopen from the test bundles: processing, parameters, latency,
// contained failures, the scan gate and multi-bus instruments.

#include <gtest/gtest.h>

#include <cstdlib>

#include "adapters/vst3/hosted_plugin.hpp"
#include "adapters/vst3/tests/vst3_test_support.hpp"
#include "domain/renderer/insert_build.hpp"
#include "domain/renderer/instrument.hpp"

namespace {

using vst3_test::plugin;
using vst3_test::variant;

// Builds a gate from a made-up scan in which the given modules are "ok". NoEntry is added to every
// scan as "error", so a test can tell a module that was scanned and failed from one that was not
// scanned at all.
std::shared_ptr<vst3::ScanGate> gate_for(std::vector<std::filesystem::path> ok) {
    vst3::ScanCache scan;
    for (const auto& p : ok) scan.entries.push_back({p.string(), 0, "", "", "", "ok", ""});
    scan.entries.push_back({variant("NoEntry").string(), 0, "", "", "", "error", ""});
    auto g = std::make_shared<vst3::ScanGate>();
    g->replace(scan);
    return g;
}

// The first loader stays null, which is enough here because the specs in these tests are of kind
// vst3.
inserts::InsertLoaders loaders(std::shared_ptr<vst3::ScanGate> gate) {
    return {nullptr, vst3::insert_loader(std::move(gate))};
}

// The parameter is given by name, not by id. The plug-in's own title is "Gain" with id 5, so the
// build has to find it without regard to case.
inserts::InsertSpec gain_spec(std::string path, double gain) {
    inserts::InsertSpec s;
    s.id = "g";
    s.kind = inserts::InsertKind::vst3;
    s.path = std::move(path);
    s.params = {{"gain", gain}};
    return s;
}

// Sets an environment variable of the test plug-in for one scope.
struct Env {
    // Keeps the pointer and does not copy the name, so the name must outlive the object; the tests
    // pass literals. The destructor removes the variable and does not bring back an earlier value.
    Env(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
    ~Env() { ::unsetenv(name); }
    const char* name;
};

// Samples are interleaved stereo, hence two floats for each frame. Frame n has its left sample at
// 2 * n and its right one at 2 * n + 1.
std::vector<float> constant(std::size_t frames, float v) { return std::vector<float>(2 * frames, v); }

TEST(HostedInsert, GainPluginProcessesAndDescribesItsParameters) {
    const auto path = plugin("TestGain").string();
    auto built = inserts::builtin::build_insert_chain(std::vector{gain_spec(path, 0.5)}, 48000, 8192,
                                                      loaders(gate_for({plugin("TestGain")})));
    const auto& d = built.handles.descriptions[0];
    ASSERT_FALSE(d.failed) << d.error.value_or("");
    ASSERT_GE(d.parameters.size(), 1u);
    EXPECT_EQ(d.parameters[0].id, "5");
    EXPECT_EQ(d.parameters[0].name, "Gain");
    EXPECT_EQ(d.parameters[0].display, "50%");
    // With a gain of 0.5 each sample of 0.25 must come out as 0.125.
    auto block = constant(256, 0.25f);
    inserts::process_chain(built.chain, block);
    for (float x : block) ASSERT_FLOAT_EQ(x, 0.125f);
    // Blocks of 0 and of 8193 frames pass untouched.
    auto big = constant(8193, 0.25f);
    // The chain was built for at most 8192 frames, so this block is one frame too long and must
    // come back at 0.25, not at 0.125.
    inserts::process_chain(built.chain, big);
    EXPECT_EQ(big.front(), 0.25f);
    std::vector<float> none;
    inserts::process_chain(built.chain, none);
    // At build a value above 1 is clamped; from a command it fails the insert.
    auto clamped = inserts::builtin::build_insert_chain(std::vector{gain_spec(path, 1.5)}, 48000, 8192,
                                                        loaders(gate_for({plugin("TestGain")})));
    EXPECT_FALSE(clamped.handles.descriptions[0].failed);
    // The call returns nothing to check here. The failure is stored with the insert and surfaces
    // when report_failures is called on the handles, which also marks the description as failed.
    inserts::set_param_by_name(clamped.chain.inserts[0], "GAIN", 1.5);
    const auto lines = inserts::report_failures(clamped.handles);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[engine] VST3 insert bypassed: set parameter 5: parameter value out of range: 1.500000");
    EXPECT_TRUE(clamped.handles.descriptions[0].failed);
}

TEST(HostedInsert, ModulesOutsideTheLastScanAreNotLoaded) {
    struct Case {
        std::string path;
        std::vector<std::filesystem::path> scanned;
        std::string error;
    };
    const auto gain = plugin("TestGain").string();
    // The third path is absent from the scan as well, yet its error is "plugin not found", so a
    // missing file is reported ahead of the scan check. NoEntry is listed in the scan, but with
    // status "error", and is refused just like a module that is not listed.
    const Case cases[] = {
        {gain, {}, "loading " + gain + ": not a scanned VST3 module"},
        {gain, {plugin("TestSynth")}, "loading " + gain + ": not a scanned VST3 module"},
        {"/nowhere/Gone.vst3", {plugin("TestGain")}, "plugin not found: /nowhere/Gone.vst3"},
        {variant("NoEntry").string(), {plugin("TestGain")},
         "loading " + variant("NoEntry").string() + ": not a scanned VST3 module"},
    };
    for (const auto& c : cases) {
        auto built = inserts::builtin::build_insert_chain(std::vector{gain_spec(c.path, 0.5)}, 48000, 8192,
                                                          loaders(gate_for(c.scanned)));
        const auto& d = built.handles.descriptions[0];
        EXPECT_TRUE(d.failed);
        // A refused insert does not fail the whole build. It keeps its place in the chain as a
        // bypass, and the block below must leave it unchanged at 0.25.
        EXPECT_TRUE(d.bypass);
        EXPECT_EQ(d.error, c.error);
        auto block = constant(64, 0.25f);
        inserts::process_chain(built.chain, block);
        EXPECT_EQ(block[0], 0.25f);
    }
}

TEST(HostedInsert, AThrowOnTheThirdBlockIsContainedAndReportedOnce) {
    Env env("CORVANE_TEST_GAIN_THROW_AT", "3");
    Env lat("CORVANE_TEST_GAIN_LATENCY", "256");
    auto built = inserts::builtin::build_insert_chain(std::vector{gain_spec(plugin("TestGain").string(), 0.5)}, 48000,
                                                      8192, loaders(gate_for({plugin("TestGain")})));
    ASSERT_FALSE(built.handles.descriptions[0].failed);
    // The announced latency does not count before the first block has been processed; after block
    // 1 it reads 256.
    EXPECT_EQ(inserts::chain_latency(built.chain), 0u);
    for (int b = 1; b <= 4; ++b) {
        auto block = constant(128, 0.25f);
        inserts::process_chain(built.chain, block);
        // Blocks 1 and 2 are halved to 0.125. Block 3 throws and must carry the dry input of 0.25,
        // not a half-written buffer, and block 4 passes through the insert that is now bypassed.
        EXPECT_FLOAT_EQ(block[7], b < 3 ? 0.125f : 0.25f) << b;
        if (b == 1) {
            EXPECT_EQ(inserts::chain_latency(built.chain), 256u);
        }
        // The failure is handed out once, after block 3. Block 4 must not report it again.
        EXPECT_EQ(inserts::report_failures(built.handles).size(), b == 3 ? 1u : 0u);
    }
    EXPECT_EQ(built.handles.descriptions[0].error, "process: plugin panicked");
    // A bypassed insert adds no delay, so its 256 frames must leave the sum, or the chain would be
    // compensated for a delay that is no longer there.
    EXPECT_EQ(inserts::chain_latency(built.chain), 0u);
}

TEST(HostedInsert, AbsurdLatenciesAreClampedToOneSecond) {
    // At 48000 Hz one second is 48000 frames, so an announcement of 1000000000 counts as 48000,
    // and -5 counts as 0.
    for (const auto& [announced, counted] : {std::pair{"-5", 0u}, std::pair{"1000000000", 48000u}}) {
        Env lat("CORVANE_TEST_GAIN_LATENCY", announced);
        // Eight inserts of the same module check the sum as well: with the large value it may
        // reach 8 * 48000 = 384000 and no more.
        std::vector specs(8, gain_spec(plugin("TestGain").string(), 0.5));
        auto built = inserts::builtin::build_insert_chain(specs, 48000, 8192, loaders(gate_for({plugin("TestGain")})));
        auto block = constant(16, 0.25f);
        inserts::process_chain(built.chain, block);
        // One module: the first insert's call announced it for every instance.
        EXPECT_LE(inserts::chain_latency(built.chain), 8 * counted);
        // The sum has only an upper bound, so the exact clamped value is checked on the first
        // insert.
        EXPECT_EQ(inserts::vst3::counted_latency(std::get<inserts::Vst3Insert>(built.chain.inserts[0].effect)), counted);
    }
}

TEST(HostedInstrument, BusesMixToStereoAndNotesLandAtTheirOffsets) {
    std::vector<std::string> log;
    const auto path = variant("TestInstrument").string();
    // The loader's log and the one given to create_vst3 write to the same list, so the size check
    // below covers lines from both.
    auto loader = vst3::instrument_loader(gate_for({variant("TestInstrument")}), "",
                                          [&](const std::string& l) { log.push_back(l); });
    auto inst = instrument::create_vst3(path, 48000, 8192, {}, "", std::nullopt, loader,
                                        [&](std::string_view l) { log.emplace_back(l); });
    ASSERT_TRUE(inst) << inst.error();
    ASSERT_EQ(log.size(), 1u);
    // Bus 3 refuses activation, which costs one log line and not the instrument. The three
    // remaining buses have 1, 2 and 4 channels.
    EXPECT_EQ(log[0], "[engine] cannot activate VST3 audio output bus 3: 0x1");
    EXPECT_TRUE(inst->bus_mode);
    EXPECT_EQ(inst->bus_channels, (std::vector<std::uint32_t>{1, 2, 4}));
    renderer::InstrumentSlot slot = std::move(*inst);
    synth::InstrumentClip clip;
    // The note starts at frame 1000 and lasts 200 frames, so it ends at frame 1200.
    clip.notes.push_back({1000, 200, 60, 100, 0});
    const std::vector clips{clip};
    std::vector<float> block(2 * 128, 0.0f);
    // The block starts at frame 896, so the note begins at offset 1000 - 896 = 104. Frame 103 must
    // still be silent.
    instrument::render_block(slot, block, 896, clips);
    EXPECT_EQ(block[2 * 103], 0.0f);
    // The mono bus gives its 0.1 to both sides, the stereo bus gives one channel to each side, and
    // the four-channel bus gives two channels to each side.
    EXPECT_FLOAT_EQ(block[2 * 104], 0.1f + 0.2f + 0.3f + 0.32f);
    EXPECT_FLOAT_EQ(block[2 * 104 + 1], 0.1f + 0.21f + 0.31f + 0.33f);
    std::fill(block.begin(), block.end(), 0.0f);
    // This block starts at 1152, so the note ends at offset 1200 - 1152 = 48: frame 47 still
    // sounds and frame 48 is silent.
    instrument::render_block(slot, block, 1152, clips);
    EXPECT_GT(block[2 * 47], 0.0f);
    EXPECT_EQ(block[2 * 48], 0.0f);
}

TEST(HostedInstrument, ARefusedSetupValueSilencesItWithOneLine) {
    const auto path = variant("TestInstrument").string();
    std::vector<std::string> log;
    auto inst = instrument::create_vst3(path, 48000, 8192, {{"tone", 1.5}}, "", std::nullopt,
                                        vst3::instrument_loader(gate_for({variant("TestInstrument")}), "", nullptr),
                                        [&](std::string_view l) { log.emplace_back(l); });
    // Creation succeeds although the value is refused. The caller gets an instrument marked as
    // failed and one log line, whereas an insert clamps the same value when it is built.
    ASSERT_TRUE(inst);
    EXPECT_TRUE(inst->failed);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "[engine] VST3 instrument bypassed: set parameter 3: parameter value out of range: 1.500000");
    // A missing module is a different case: there is no instrument at all, only an error for the
    // caller.
    const auto missing = instrument::create_vst3("/nowhere/X.vst3", 48000, 8192, {}, "", std::nullopt,
                                                 vst3::instrument_loader(gate_for({}), "", nullptr), nullptr);
    EXPECT_EQ(missing.error(), "instrument not found: /nowhere/X.vst3");
}

}  // namespace

namespace {

TEST(HostedInstrument, ACommandValueOutOfRangeIsReportedFromTheControlSide) {
    auto inst = instrument::create_vst3(variant("TestInstrument").string(), 48000, 8192, {}, "", std::nullopt,
                                        vst3::instrument_loader(gate_for({variant("TestInstrument")}), "", nullptr),
                                        nullptr);
    ASSERT_TRUE(inst);
    // The failure record is kept apart from the instrument so that the control side can ask for
    // the message without going through the instrument.
    auto record = inst->failure;
    ASSERT_TRUE(instrument::set_param(*inst, 3, 0.25));
    EXPECT_EQ(instrument::report_failure(*record), std::nullopt);
    // The name is found regardless of case and leads to id 3. The value 1.5 is not clamped: the
    // call returns false and the instrument fails.
    EXPECT_FALSE(instrument::set_param(*inst, *instrument::find_param(*inst, "TONE"), 1.5));
    EXPECT_EQ(instrument::report_failure(*record),
              "[engine] VST3 instrument bypassed: set parameter 3: parameter value out of range: 1.500000");
    // Reading the report consumes it, so a second call has nothing to say although the instrument
    // is still failed.
    EXPECT_EQ(instrument::report_failure(*record), std::nullopt);
    EXPECT_FALSE(instrument::set_param(*inst, 3, 0.5));  // failed for good
}

}  // namespace

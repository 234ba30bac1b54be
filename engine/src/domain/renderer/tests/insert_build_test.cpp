// Built-in insert parameters, chains built from specs, spectrum taps and
// watch-flag carry-over.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "domain/renderer/insert_build.hpp"
#include "domain/renderer/insert_params.hpp"

namespace {

using inserts::InsertKind;
using inserts::InsertSpec;

// Parameters and path may be left out, in which case the insert is built from its defaults. Only
// the convolver cases here pass a path.
InsertSpec spec(std::string id, InsertKind kind, std::vector<inserts::InsertParamValue> params = {},
                std::optional<std::string> path = std::nullopt) {
    InsertSpec s;
    s.id = std::move(id);
    s.kind = kind;
    s.params = std::move(params);
    s.path = std::move(path);
    return s;
}

// Interleaved stereo, so the vector holds two samples for each frame.
std::vector<float> constant(std::size_t frames, float v) { return std::vector<float>(2 * frames, v); }

// Each case starts from the defaults of its kind, sets one value and reads back what was stored
// after clamping, such as a ratio of 0 raised to 1 or kept at the table's lower limit.
TEST(BuiltinParams, TableKindsClampByExactName) {
    struct Case {
        InsertKind kind;
        const char* name;
        double value;
        double stored;
    };
    const Case cases[] = {
        {InsertKind::compressor, "threshold", -80, -60}, {InsertKind::compressor, "ratio", 0, 0},
        {InsertKind::compressor, "Threshold", -30, -18},  // names are case-sensitive
        {InsertKind::delay, "feedback", 2, 0.95},        {InsertKind::limiter, "ceiling_db", 3, 0},
        {InsertKind::convolver, "length", 0, 0.05},      {InsertKind::reverb, "pre_delay_ms", 500, 200},
    };
    for (const auto& c : cases) {
        auto values = inserts::builtin::default_values(c.kind);
        inserts::builtin::set_param({c.kind, values}, c.name, c.value);
        // The wrong-case name is read back under its proper spelling, which shows that the default
        // of -18 was left in place.
        const char* read = std::string_view(c.name) == "Threshold" ? "threshold" : c.name;
        EXPECT_EQ(inserts::builtin::param_value(c.kind, values, read), c.stored) << c.name;
    }
    auto values = inserts::builtin::default_values(InsertKind::compressor);
    EXPECT_EQ(inserts::builtin::param_value(InsertKind::compressor, values, "nope"), std::nullopt);
}

// Index 0 is the band count and each band then takes six places, so a field sits at 1 + 6 * band +
// offset. For band_7_q that is 1 + 42 + 4 = 47.
TEST(BuiltinParams, EqualiserNamesAndClamps) {
    EXPECT_EQ(eq_params::index_of("band_count"), 0u);
    EXPECT_EQ(eq_params::index_of("band_0_type"), 1u);
    EXPECT_EQ(eq_params::index_of("band_7_q"), 47u);
    // The band number is read as a number and not compared as text, so "00" means band 0 and "+1"
    // means band 1.
    EXPECT_EQ(eq_params::index_of("band_00_freq"), 3u);
    EXPECT_EQ(eq_params::index_of("band_+1_freq"), 9u);
    // These fail in turn on a band above 7, a sign without digits, a field in the wrong case, an
    // empty band number and a missing field.
    for (const char* bad : {"band_8_freq", "band_+_freq", "band_1_Freq", "band__freq", "band_1"})
        EXPECT_EQ(eq_params::index_of(bad), std::nullopt) << bad;

    auto eq = dsp::Eq::create(2);
    ASSERT_TRUE(eq);
    auto v = eq_params::defaults();
    // The setter gets both the value array and the equaliser and has to keep them in step. A slope
    // of 18 lies between 12 and 24 and is stored as 12, while 30 is stored as 24.
    eq_params::set_by_name(v, *eq, "band_3_slope", 18);
    EXPECT_EQ(v[*eq_params::index_of("band_3_slope")], 12);
    eq_params::set_by_name(v, *eq, "band_3_slope", 30);
    EXPECT_EQ(v[*eq_params::index_of("band_3_slope")], 24);
    eq_params::set_by_name(v, *eq, "band_2_type", 7.6);
    EXPECT_EQ(v[*eq_params::index_of("band_2_type")], 4);
    // This name has no place of its own in the array and acts on band 0. A value of 0 is stored as
    // a frequency of 20, with the band disabled and its slope at 24.
    eq_params::set_by_name(v, *eq, "hp_hz", 0);
    EXPECT_EQ(v[*eq_params::index_of("band_0_freq")], 20);
    EXPECT_EQ(v[*eq_params::index_of("band_0_enabled")], 0);
    EXPECT_EQ(v[*eq_params::index_of("band_0_slope")], 24);
    // The count is cut to eight in the array, and the equaliser itself must report the same
    // number.
    eq_params::set_by_name(v, *eq, "band_count", 12);
    EXPECT_EQ(v[0], 8);
    EXPECT_EQ(eq->band_count(), 8u);
}

// Rows are positions in the compressor's table, so reordering that table breaks these cases.
// Switches read as on only above 0.5: 0.6 gives On and 0.5 gives Off.
TEST(BuiltinParams, DisplayTextsAndDescriptions) {
    const auto table = inserts::param_table(InsertKind::compressor);
    struct Case {
        std::size_t row;
        double value;
        const char* text;
    };
    for (const Case c : {Case{1, 0, "\xE2\x88\x9E"}, Case{1, 4, "4.00"}, Case{2, 10, "10.0 ms"}, Case{9, 120, "120 Hz"},
                         Case{0, -18, "-18.00 dB"}, Case{8, 0.6, "On"}, Case{7, 0.5, "Off"}})
        EXPECT_EQ(inserts::format_param_value(table[c.row], c.value), c.text);
    const auto lim = inserts::builtin::describe_params(InsertKind::limiter, inserts::builtin::default_values(InsertKind::limiter));
    ASSERT_EQ(lim.size(), 3u);
    EXPECT_EQ(lim[0].id, "ceiling_db");
    EXPECT_EQ(lim[0].name, "Ceiling");
    EXPECT_EQ(lim[0].display, "-1.00 dBTP");
    const auto eq = eq_params::describe(eq_params::defaults());
    // One band count plus eight bands of six fields make 49. Ids count bands from 0 and display
    // names from 1, so band_0_freq is shown as "Band 1 freq".
    ASSERT_EQ(eq.size(), 49u);
    EXPECT_EQ(eq[3].id, "band_0_freq");
    EXPECT_EQ(eq[3].name, "Band 1 freq");
    EXPECT_EQ(eq[3].display, "80");
    EXPECT_EQ(eq[8].display, "1.00");  // band 1 enabled
}

// The two builders treat nine inserts differently. The track builder refuses them with an error,
// while the lower one keeps the first eight and cuts the handles to match the chain.
TEST(ChainBuild, SizeLimitAndFirstEight) {
    std::vector<InsertSpec> nine(9, spec("d", InsertKind::delay));
    const auto refused = renderer::build_track_insert_chain(3, nine, 48000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "track 3: 9 inserts exceed the maximum of 8");
    EXPECT_TRUE(renderer::build_track_insert_chain(3, std::span(nine).first(8), 48000));
    const auto built = inserts::builtin::build_insert_chain(nine, 48000, 8192, {});
    EXPECT_EQ(built.chain.inserts.size(), 8u);
    EXPECT_EQ(built.handles.specs.size(), 8u);
}

TEST(ChainBuild, UnavailableConvolversPassAudioAndSayWhy) {
    struct Case {
        std::optional<std::string> path;
        const char* error;  // null: builds
    };
    inserts::InsertLoaders loaders;
    // This loader replaces file access. "empty.wav" loads without an error but has no samples, so
    // the builder itself must notice that; other paths fail here, and this text must reach the
    // description word for word.
    loaders.impulse = [](std::string_view p) -> std::expected<inserts::LoadedImpulse, std::string> {
        if (p == "empty.wav") return inserts::LoadedImpulse{{{}}, 48000};
        return std::unexpected("impulse response " + std::string(p) + ": wav: no such file");
    };
    const Case cases[] = {
        {std::nullopt, nullptr},
        {"builtin:plate", nullptr},
        {"builtin:cave", "unknown built-in space cave (expected one of room, plate, hall)"},
        {"gone.wav", "impulse response gone.wav: wav: no such file"},
        {"empty.wav", "impulse response empty.wav is empty"},
    };
    for (const auto& c : cases) {
        // The convolver stands between two limiters, so audio has to pass through it to reach the
        // end of the chain.
        std::vector<InsertSpec> specs{spec("a", InsertKind::limiter), spec("conv", InsertKind::convolver, {}, c.path),
                                      spec("b", InsertKind::limiter)};
        auto built = inserts::builtin::build_insert_chain(specs, 48000, 8192, loaders);
        const auto& d = built.handles.descriptions[1];
        // With no path or a known built-in space the convolver builds, and its five parameters are
        // described.
        if (!c.error) {
            EXPECT_FALSE(d.failed);
            EXPECT_EQ(d.parameters.size(), 5u);
            continue;
        }
        // A failed insert does not fail the chain. It keeps its index as a bypassed placeholder,
        // so the handles and the limiter after it still line up.
        EXPECT_TRUE(d.failed);
        EXPECT_TRUE(d.bypass);
        EXPECT_EQ(d.error, c.error);
        EXPECT_TRUE(d.parameters.empty());
        EXPECT_TRUE(std::holds_alternative<inserts::Unavailable>(built.chain.inserts[1].effect));
        // The limiters only delay a signal below their ceiling.
        auto block = constant(512, 0.25f);
        inserts::process_chain(built.chain, block);
        // Latency is in frames, so it is doubled for interleaved samples. Eight more frames are
        // skipped as a margin before the output must equal the input.
        const std::size_t delay = 2 * (inserts::chain_latency(built.chain) + 8);
        for (std::size_t i = delay; i < block.size(); ++i) ASSERT_NEAR(block[i], 0.25f, 1e-5f) << i;
    }
}

// The processor's refusal of 384000 does not stop the build. It is recorded in the insert's
// description with the message from the dsp library.
TEST(ChainBuild, ReverbAboveItsMaximumRateIsUnavailable) {
    auto built = inserts::builtin::build_insert_chain(std::vector{spec("r", InsertKind::reverb)}, 384000, 8192, {});
    const auto& d = built.handles.descriptions[0];
    EXPECT_TRUE(d.failed);
    EXPECT_EQ(d.error, std::string(dsp::message(dsp::Error::rate_above_maximum)));
}

// Parameters take effect in different ways: release and band gain are in place once the chain is
// built, while the compressor's threshold glides to its value as blocks are processed.
TEST(ChainBuild, ValuesReachTheProcessorsByTheirLaws) {
    auto built = inserts::builtin::build_insert_chain(
        std::vector{spec("c", InsertKind::compressor, {{"threshold", -40}, {"Threshold", -10}}),
                    spec("l", InsertKind::limiter, {{"release_ms", 500}}),
                    spec("e", InsertKind::eq, {{"band_1_gain", 6}})},
        48000, 8192, {});
    auto& ch = built.chain;
    auto& comp = std::get<dsp::Compressor>(ch.inserts[0].effect);
    // No block has run yet, so the glide still stands at the default of -18 although -40 is
    // already stored as the value.
    EXPECT_FLOAT_EQ(static_cast<float>(comp.threshold().current), -18.0f);
    auto& lim = std::get<dsp::Limiter>(ch.inserts[1].effect);
    EXPECT_FLOAT_EQ(lim.release_ms(), 500.0f);
    auto& eq = std::get<dsp::Eq>(ch.inserts[2].effect);
    EXPECT_FLOAT_EQ(eq.band(1).settings.gain, 6.0f);
    EXPECT_EQ(ch.inserts[0].values[0], -40);  // the wrong-case name was ignored
    // At most 0.01 dB a frame, then settling on -40.
    auto block = constant(100, 0.0f);
    inserts::process_chain(ch, block);
    // A hundred frames at 0.01 dB each move the threshold by 1 dB, from -18 to -19.
    EXPECT_NEAR(comp.threshold().current, -19.0, 1e-6);
    block = constant(8000, 0.0f);
    // The remaining 21 dB need at least 2100 frames. Six blocks of 8000 give 48000, which leaves
    // ample time to settle.
    for (int i = 0; i < 6; ++i) inserts::process_chain(ch, block);
    EXPECT_NEAR(comp.threshold().current, -40.0, 1e-3);
}

// The limiter adds its lookahead plus 4 frames and the convolver adds 512. Bypassing the convolver
// takes its 512 out of the sum again.
TEST(ChainBuild, InsertParamsByNameAndChainLatency) {
    auto built = inserts::builtin::build_insert_chain(
        std::vector{spec("l", InsertKind::limiter), spec("conv", InsertKind::convolver)}, 48000, 8192, {});
    auto& ch = built.chain;
    auto& lim = std::get<dsp::Limiter>(ch.inserts[0].effect);
    EXPECT_EQ(inserts::chain_latency(ch), lim.lookahead() + 4 + 512);
    ch.inserts[1].bypassed = true;
    EXPECT_EQ(inserts::chain_latency(ch), lim.lookahead() + 4);
    inserts::set_param_by_name(ch.inserts[0], "ceiling_db", -6);
    inserts::set_param_by_name(ch.inserts[0], "unknown", 1);
    // The ceiling is checked after a processed block, so the test does not ask the setter to
    // change the limiter at once.
    auto block = constant(64, 0.0f);
    inserts::process_chain(ch, block);
    EXPECT_FLOAT_EQ(lim.ceiling_db(), -6.0f);
}

// An unwatched tap costs no ring writes and gives no reading. Once it is watched but not yet
// written, it reads as silence at the floor of -120 dB.
TEST(SpectrumTap, WatchedEqFillsTheRingsUnwatchedLeavesThem) {
    auto built = inserts::builtin::build_insert_chain(std::vector{spec("e", InsertKind::eq)}, 48000, 8192, {});
    auto tap = built.handles.taps[0];
    ASSERT_TRUE(tap);
    auto block = constant(3000, 0.5f);
    inserts::process_chain(built.chain, block);
    EXPECT_EQ(tap->sequence.load(), 0u);
    EXPECT_EQ(spectrum::read_tap(*tap, 48000), std::nullopt);
    tap->watch = true;
    const auto silent = spectrum::read_tap(*tap, 48000);
    ASSERT_TRUE(silent);
    for (double db : silent->pre_db) EXPECT_EQ(db, -120.0);
    EXPECT_EQ(silent->hz[0], 20.0);
    // The points are six to an octave from 20 Hz, so index 6 is 40 Hz and index 59 is about 18246
    // Hz.
    EXPECT_EQ(silent->hz[6], 40.0);
    EXPECT_NEAR(silent->hz[59], 20.0 * std::pow(2.0, 59.0 / 6.0), 1e-9);
    inserts::process_chain(built.chain, block);
    // One watched block raises the sequence by two, once as the write begins and once as it ends,
    // so an even number means that no write is under way.
    EXPECT_EQ(tap->sequence.load(), 2u);
    // The ring holds 2048 frames, so 3000 frames wrap once and the next write position is 952.
    EXPECT_EQ(tap->write_index, 3000u % 2048u);
    EXPECT_FLOAT_EQ(tap->pre[5].load(), 0.5f);
    tap->watch = false;
    inserts::process_chain(built.chain, block);
    EXPECT_EQ(tap->sequence.load(), 2u);
}

// Each write fills all 2048 frames with a single value that differs from the one before, so a copy
// that mixes two writes shows up as unequal samples.
TEST(SpectrumTap, ReaderRacingAWriterNeverSeesATornCopy) {
    auto tap = spectrum::new_tap();
    tap->watch = true;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<float> block(2 * 2048);
        for (float v = 1; !stop.load(); v += 1) {
            std::fill(block.begin(), block.end(), v);
            // The same block goes in before and after, which makes both rings hold the same value
            // and lets the test compare post with pre.
            spectrum::begin_write(*tap, block);
            spectrum::end_write(*tap, block);
        }
    });
    std::array<float, spectrum::kTapLength> pre{}, post{};
    int consistent = 0;
    for (int i = 0; i < 2000; ++i) {
        // A copy may fail while the writer is busy, and such attempts are skipped. How many
        // succeed depends on timing, so the number is not checked.
        if (!spectrum::copy_rings(*tap, pre, post)) continue;
        ++consistent;
        for (std::size_t k = 0; k < pre.size(); ++k) {
            ASSERT_EQ(pre[k], pre[0]);
            ASSERT_EQ(post[k], pre[0]);
        }
    }
    stop = true;
    // The writer must be finished before the counter is changed by hand, or its next write would
    // move the counter again.
    writer.join();
    // Mid-write attempts are discarded; a held odd counter gives none.
    tap->sequence.fetch_add(1);
    // The tap is still watched, so the missing result comes from the odd counter alone. The reader
    // gives up here and does not wait for a write that never ends.
    EXPECT_EQ(spectrum::read_tap(*tap, 48000), std::nullopt);
    (void)consistent;
}

TEST(SpectrumTap, WatchFlagsFollowInsertIds) {
    auto old = inserts::builtin::build_insert_chain(std::vector{spec("eq1", InsertKind::eq), spec("eq2", InsertKind::eq)},
                                                    48000, 8192, {});
    old.handles.taps[0]->watch = true;
    auto fresh = inserts::builtin::build_insert_chain(
        std::vector{spec("eq1", InsertKind::eq), spec("renamed", InsertKind::eq)}, 48000, 8192, {});
    // Taps of a newly built chain start unwatched, so the flags have to be copied after the build.
    // "eq1" finds its old tap by id, and "renamed" has no counterpart.
    renderer::copy_watch_flags(fresh.handles, old.handles);
    EXPECT_TRUE(fresh.handles.taps[0]->watch.load());
    EXPECT_FALSE(fresh.handles.taps[1]->watch.load());
}

}  // namespace

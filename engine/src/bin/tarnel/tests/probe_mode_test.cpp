/*
 * Exercises the mode in which the program loads one module and prints a single JSON line about it.
 * One test calls the kind rule directly; the others start the real program on built test plug-ins
 * or bad paths. Success means status 0 with the line on standard output, failure means status 1
 * with the message on standard error.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "bin/tarnel/probe_mode.hpp"
#include "tarnel_harness.hpp"

namespace {

using namespace tarnel_test;
using testing_support::TempDir;

TEST(TarnelProbe, KindRule) {
    // The rule looks for "instrument" anywhere in the text, ignoring ASCII case, so "Instrumental"
    // matches but "Instr|ument", split by a separator, does not. The last row starts with U+0130,
    // a dotted capital I, which is not folded to a plain i.
    const struct {
        const char* subs;
        const char* kind;
    } cases[] = {
        {"", "effect"},
        {"Instrument|Synth", "instrument"},
        {"Fx|Delay", "effect"},
        {"INSTRUMENT", "instrument"},
        {"Fx|Instrument", "instrument"},
        {"Instrumental", "instrument"},
        {"Instr|ument", "effect"},
        {" instrument ", "instrument"},
        {"\xc4\xb0nstrument", "effect"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarnel::classify_kind(c.subs), c.kind) << c.subs;
}

TEST(TarnelProbe, TheTestPlugins) {
    const struct {
        const char* module;
        const char* line;
    } cases[] = {
        {"TestGain", R"({"name":"Test Gain","vendor":"Corvane Tests","kind":"effect"})"},
        {"TestSynth", R"({"name":"Test Synth","vendor":"Corvane Tests","kind":"instrument"})"},
    };
    for (const auto& c : cases) {
        // Adding --scan must change nothing: --probe takes precedence, and the unusable cache path
        // causes no error.
        for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--scan"}}) {
            std::vector<std::string> args = extra;
            args.insert(args.end(), {"--probe", (kPlugins / (std::string(c.module) + ".vst3")).string(), "--cache", "/nonexistent/c.json"});
            ToolRun r = run(args);
            EXPECT_EQ(r.status, kOk) << r.err;
            EXPECT_EQ(r.out, std::string(c.line) + "\n");
            EXPECT_EQ(r.err, "");
        }
    }
    ToolRun crash = run({"--probe", (kPlugins / "TestCrash.vst3").string()});
    // The module is loaded in the probing process itself, so its crash ends that process by
    // signal. This is why a scan runs probes as separate processes.
    EXPECT_EQ(crash.status, (process::ExitStatus{process::ExitStatus::Kind::signaled, SIGSEGV}));
    EXPECT_EQ(crash.out, "");
}

TEST(TarnelProbe, FailuresGoToStandardError) {
    TempDir dir;
    const fs::path missing = dir.path() / "Nothing.vst3";
    const fs::path malformed = kPlugins / "TestMalformed.vst3";
    const struct {
        fs::path module;
        std::string err;
    } cases[] = {
        {missing, "probe failed for " + missing.string() + ": Plugin not found: Could not find VST3 binary in bundle: " +
                      missing.string() + "\n"},
        {malformed, "probe failed for " + malformed.string() + ": Failed to load plugin: " + malformed.string() +
                        " has no binary this x86_64 process can load (Contents folders searched: " +
                        (malformed / "Contents" / "x86_64-linux").string() + ")\n"},
        {dir.path() / "\xff.vst3", "probe failed for " + dir.path().string() +
                                       "/\xef\xbf\xbd.vst3: Plugin not found: Could not find VST3 binary in bundle: " +
                                       dir.path().string() + "/\xef\xbf\xbd.vst3\n"},
    };
    // The module argument keeps its raw bytes while the message replaces \xff with U+FFFD.
    for (const auto& c : cases) {
        ToolRun r = run({"--probe", c.module.string()});
        EXPECT_EQ(r.status, kFailed);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(TarnelProbe, ARelativeModulePath) {
    // The child starts in the plug-in folder, so the bare file name resolves there.
    ToolRun r = run({"--probe", "TestGain.vst3"}, kPlugins);
    EXPECT_EQ(r.out, "{\"name\":\"Test Gain\",\"vendor\":\"Corvane Tests\",\"kind\":\"effect\"}\n");
}

}  // namespace

/*
 * Follows a module from its path to its description: finding the binary in a bundle, loading the
 * factory, reading its classes and merging in the optional moduleinfo.json. The compiled test
 * bundles cover modules that load, while damaged or odd layouts are built in temporary folders.
 * Error texts are mostly compared whole, so a change of wording in the adapter shows up here. The
 * module information tests use read_module_info alone and need no loadable binary.
 */
#include "adapters/vst3/module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/vst3/module_description.hpp"
#include "adapters/vst3/module_info.hpp"
#include "vst3_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using vst3_test::plugin;
using vst3_test::variant;

TEST(Vst3Module, ResolvesABundleToItsFirstBinaryByName) {
    auto gain = vst3::resolve_binary(plugin("TestGain"));
    ASSERT_TRUE(gain) << gain.error();
    EXPECT_EQ(*gain, plugin("TestGain") / "Contents" / "x86_64-linux" / "TestGain.so");
    // A single file is its own binary.
    EXPECT_EQ(vst3::resolve_binary(*gain), *gain);

    TempDir dir;
    const fs::path b = dir.path() / "Two.vst3";
    // A folder whose name merely contains ".so" must not be taken for a binary, although it would
    // sort before b.so.
    fs::create_directories(b / "Contents" / "x86_64-linux" / "a.so.d");
    testing_support::write_text(b / "Contents" / "x86_64-linux" / "b.so", "");
    testing_support::write_text(b / "Contents" / "x86_64-linux" / "Z.so", "");
    testing_support::write_text(b / "Contents" / "x86_64-linux" / "a.txt", "");
    // Names are compared by character code, so "Z.so" comes before "b.so". An order that ignored
    // case would pick b.so.
    EXPECT_EQ(vst3::resolve_binary(b), b / "Contents" / "x86_64-linux" / "Z.so");
}

TEST(Vst3Module, ResolveErrors) {
    TempDir dir;
    const fs::path missing = dir.path() / "Missing.vst3";
    EXPECT_EQ(vst3::resolve_binary(missing).error(),
              "Plugin not found: Could not find VST3 binary in bundle: " + missing.string());
    const fs::path empty = dir.path() / "Empty.vst3";
    // The bundle has a folder for another platform only. The error names the Linux folder that was
    // searched, not the one that exists.
    fs::create_directories(empty / "Contents" / "x86_64-win");
    EXPECT_EQ(vst3::resolve_binary(empty).error(),
              "Failed to load plugin: " + empty.string() +
                  " has no binary this x86_64 process can load (Contents folders searched: " +
                  (empty / "Contents" / "x86_64-linux").string() + ")");
}

TEST(Vst3Module, DescribesTheTestPlugins) {
    const struct {
        fs::path module;
        std::string name, vendor, subs;
    } cases[] = {
        {plugin("TestGain"), "Test Gain", "Corvane Tests", "Fx|Dynamics"},
        {plugin("TestSynth"), "Test Synth", "Corvane Tests", "Instrument|Synth"},
        {plugin("TestGain") / "Contents" / "x86_64-linux" / "TestGain.so", "Test Gain", "Corvane Tests", "Fx|Dynamics"},
        // Class 0 is not an audio class: its name, no sub-categories.
        {variant("NoAudioClass"), "Only Controller", "Corvane Tests", ""},
        {variant("EmptyVendor"), "No Vendor", "", "Fx"},
        // No Unicode description: the plain name and the extended sub-categories.
        {variant("PlainName"), "Plain Name", "Corvane Tests", "Instrument|Piano"},
        // No class at all: the bundle's file stem.
        {variant("NoClasses"), "NoClasses", "Corvane Tests", ""},
    };
    // One table covers the order of fallbacks for the name: the audio class, then class 0, then
    // the file stem. The vendor is the factory's in each row and stays empty when the factory
    // gives none.
    for (const auto& c : cases) {
        auto d = vst3::describe_module(c.module);
        ASSERT_TRUE(d) << c.module << ": " << d.error();
        EXPECT_EQ(d->name, c.name) << c.module;
        EXPECT_EQ(d->vendor, c.vendor);
        EXPECT_EQ(d->factory_vendor, c.vendor);
        EXPECT_EQ(d->subcategories, c.subs);
    }
    auto synth = vst3::describe_module(plugin("TestSynth"));
    // TestSynth comes with a moduleinfo.json, so its two classes are seen twice: once from the
    // factory and once from the file.
    ASSERT_TRUE(synth && synth->module_info);
    EXPECT_EQ(synth->classes.size(), 2u);
    EXPECT_EQ(synth->module_info->classes.size(), 2u);
}

TEST(Vst3Module, DescriptionErrors) {
    TempDir dir;
    const fs::path malformed = plugin("TestMalformed");
    auto m = vst3::describe_module(malformed);
    ASSERT_FALSE(m);
    // The search for a binary fails first, so this bundle's module information plays no part in
    // the message.
    EXPECT_TRUE(m.error().starts_with("Failed to load plugin: " + malformed.string() + " has no binary")) << m.error();

    // A loadable bundle whose module information cannot be used.
    const fs::path broken = dir.path() / "Broken.vst3";
    // The test works on a copy because it is about to damage the bundle, and the original is used
    // by other tests.
    fs::copy(plugin("TestGain"), broken, fs::copy_options::recursive);
    // A folder with the name of the information file is an error. It is not treated as though the
    // file were missing.
    fs::create_directories(broken / "Contents" / "Resources" / "moduleinfo.json");
    EXPECT_EQ(vst3::describe_module(broken).error(),
              "Failed to load plugin: " + (broken / "Contents/Resources/moduleinfo.json").string() +
                  " is not a regular file");
    // Contents/Resources is looked up before Contents, so the folder has to go or the broken file
    // written next would not be reached.
    fs::remove(broken / "Contents" / "Resources" / "moduleinfo.json");
    // The text stops after 8 characters, in the place where a value should follow, which is the
    // column 8 in the message.
    testing_support::write_text(broken / "Contents" / "moduleinfo.json", "{\"Name\":");
    EXPECT_EQ(vst3::describe_module(broken).error(), "Failed to load plugin: invalid " +
                                                         (broken / "Contents/moduleinfo.json").string() +
                                                         ": EOF while parsing a value at line 1 column 8");

    // This module can be loaded as a library but has no factory entry point, so the failure comes
    // from the step after loading.
    EXPECT_EQ(vst3::describe_module(variant("NoEntry")).error(), "Failed to load plugin: Failed to create factory ComPtr");
    const fs::path not_elf = dir.path() / "Text.vst3";
    testing_support::write_text(not_elf, "not a library");
    auto t = vst3::describe_module(not_elf);
    ASSERT_FALSE(t);
    // Only the start of the message is compared, which leaves the wording of the underlying load
    // error open.
    EXPECT_TRUE(t.error().starts_with("Failed to load plugin: ")) << t.error();
}

TEST(Vst3Module, ComponentsComeFromTheFactoryAndAreReleased) {
    auto binary = vst3::resolve_binary(plugin("TestGain"));
    ASSERT_TRUE(binary);
    auto f = vst3::Factory::load(*binary);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->count_classes(), 2);
    auto c = f->class_info(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->category, "Audio Module Class");
    EXPECT_EQ(c->version, "1.0.0");
    EXPECT_EQ(f->class_info(1)->category, "Component Controller Class");
    // Two classes make 0 and 1 the valid indices, so index 2 gives no class.
    EXPECT_FALSE(f->class_info(2));
    auto component = f->create_component(c->cid);
    ASSERT_TRUE(component) << component.error();
    // The test owns the reference that create_component hands out. It has to call initialize,
    // terminate and release in this order, since release may destroy the object.
    EXPECT_EQ((*component)->table->initialize(*component), cv_ok);
    EXPECT_EQ((*component)->table->terminate(*component), cv_ok);
    (*component)->table->release(*component);
    // The remaining 15 bytes are zero. No class of the factory has this id, so creation must fail
    // and not return a null component as a success.
    const std::uint8_t unknown[16] = {9};
    EXPECT_FALSE(f->create_component(unknown));
}

TEST(Vst3Module, FileStems) {
    const struct {
        const char* path;
        std::optional<std::string> stem;
    } cases[] = {
        {"/a/Synth.vst3", "Synth"}, {"/a/Synth.vst3/", "Synth"}, {"x.tar.vst3", "x.tar"}, {"/a/.hidden", ".hidden"},
        {"/a/noext", "noext"},      {"/", std::nullopt},         {".", std::nullopt},     {"/a/..", std::nullopt},
    };
    // Only the last extension is cut, so "x.tar.vst3" gives "x.tar". A leading dot does not start
    // an extension and a closing slash is ignored. Paths without a file name, such as "/" or "..",
    // have no stem.
    for (const auto& c : cases) EXPECT_EQ(vst3::file_stem_bytes(c.path), c.stem) << c.path;
}

TEST(Vst3ModuleInfo, PlacesAndAnswers) {
    TempDir dir;
    // The class vendor is V1 and the factory vendor V0, so the check below would notice if the two
    // were mixed up.
    const std::string info = vst3_test::one_class_info("Audio Module Class", "Alpha", "V1", "\"Fx\",\"Instrument\"", "V0");
    // Contents/Resources comes first.
    const fs::path both = vst3_test::bundle_with_info(dir.path(), "Both", "Contents/Resources", info);
    // This text is not valid JSON, so reading the wrong file would turn the result into an error.
    testing_support::write_text(both / "Contents" / "moduleinfo.json", "not read");
    auto read = vst3::read_module_info(both);
    // The result has two layers: the outer one tells whether reading failed, the inner one whether
    // the module has any information. Both are tested before the value is used.
    ASSERT_TRUE(read && *read) << (read ? "" : read.error());
    EXPECT_EQ((*read)->name, "Module");
    EXPECT_EQ((*read)->factory_info.vendor, "V0");
    ASSERT_EQ((*read)->classes.size(), 1u);
    EXPECT_EQ(vst3::joined_sub_categories((*read)->classes[0]), "Fx|Instrument");

    const fs::path second = vst3_test::bundle_with_info(dir.path(), "Second", "Contents", info);
    EXPECT_TRUE(vst3::read_module_info(second).value());
    // A file inside a bundle finds the bundle's information; a lone file has none.
    fs::create_directories(second / "Contents" / "x86_64-linux");
    testing_support::write_text(second / "Contents" / "x86_64-linux" / "Second.so", "");
    // The search goes upwards from the binary to the bundle that contains it.
    EXPECT_TRUE(vst3::read_module_info(second / "Contents" / "x86_64-linux" / "Second.so").value());
    testing_support::write_text(dir.path() / "Lone.vst3", "");
    // Having no information is a success with an empty value, not an error.
    EXPECT_FALSE(vst3::read_module_info(dir.path() / "Lone.vst3").value());
    EXPECT_FALSE(vst3::read_module_info(vst3_test::plugin("TestGain")).value());
}

TEST(Vst3ModuleInfo, Errors) {
    TempDir dir;
    // The text around the name takes 11 characters, so this file has 4194304 + 11 = 4194315 bytes
    // and is over the limit.
    const fs::path big = vst3_test::bundle_with_info(dir.path(), "Big", "Contents/Resources",
                                                    "{\"Name\":\"" + std::string(4194304, 'x') + "\"}");
    EXPECT_EQ(vst3::read_module_info(big).error(),
              (big / "Contents/Resources/moduleinfo.json").string() + " exceeds the 4194304 byte moduleinfo.json limit");
    // Exactly at the limit is read.
    const std::string at_limit = "{\"Name\":\"" + std::string(4194304 - 11, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 4194304u);
    EXPECT_TRUE(vst3::read_module_info(vst3_test::bundle_with_info(dir.path(), "AtLimit", "Contents", at_limit)));

    const fs::path fifo_bundle = dir.path() / "Fifo.vst3";
    fs::create_directories(fifo_bundle / "Contents");
    // Opening a FIFO for reading blocks until a writer appears. The file type therefore has to be
    // checked first, or this test would hang.
    ASSERT_EQ(::mkfifo((fifo_bundle / "Contents" / "moduleinfo.json").c_str(), 0600), 0);
    EXPECT_EQ(vst3::read_module_info(fifo_bundle).error(),
              (fifo_bundle / "Contents/moduleinfo.json").string() + " is not a regular file");

    // The JSON is well formed but Classes has the wrong type. The 11 characters up to and
    // including the colon give the column in the message.
    const fs::path wrong = vst3_test::bundle_with_info(dir.path(), "Wrong", "Contents", R"({"Classes":{}})");
    EXPECT_EQ(vst3::read_module_info(wrong).error(),
              "invalid " + (wrong / "Contents/moduleinfo.json").string() +
                  ": invalid type: map, expected a sequence at line 1 column 11");

    const fs::path locked = vst3_test::bundle_with_info(dir.path(), "Locked", "Contents", "{}");
    ::chmod((locked / "Contents" / "moduleinfo.json").c_str(), 0);
    testing_support::Unprivileged user;
    // Root could read the file in spite of mode 0. The test is not skipped as a whole, because the
    // checks above have already run.
    if (user.ok()) {
        EXPECT_EQ(vst3::read_module_info(locked).error(),
                  "cannot read " + (locked / "Contents/moduleinfo.json").string() + ": Permission denied (os error 13)");
    }
}

}  // namespace

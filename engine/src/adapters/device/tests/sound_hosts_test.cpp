// Hosts by name, device lookup, listing, the one loaded ASIO driver and the
// default stream configuration, over scripted virtual hosts.

#include <gtest/gtest.h>

#include "adapters/device/devices.hpp"
#include "adapters/device/tests/device_test_support.hpp"
#include "testing/support.hpp"

namespace {

using device_test::duplex;
using device_test::ScopedHost;
using devices::DeviceListing;

// The order of the entries matters, as several lookups take the first match. "Speakers" comes
// after a longer name that contains it, two devices share the name "Line In", and the default
// devices are not the first of their kind.
constexpr std::string_view kEndpoints = R"js({
  "wasapi": [
    {"name": "Speakers (Acme Pro)", "id": "{0.0.0}.{a1}", "driver": "Acme Pro", "direction": "output",
     "output": {"channels": 2, "rate": 48000, "format": "f32", "buffer": 480}},
    {"name": "Headphones (Acme Pro)", "id": "{0.0.0}.{a2}", "direction": "output",
     "output": {"channels": 2, "rate": 44100, "format": "i16", "buffer": 0}},
    {"id": "{0.0.1}.{broken}", "direction": "both"},
    {"name": "Speakers", "id": "{0.0.0}.{b1}", "direction": "output", "output": {"channels": 6}},
    {"name": "Line In", "id": "{0.0.1}.{c1}", "direction": "input", "input": {"channels": 1, "rate": 96000}},
    {"name": "Line In", "id": "{0.0.1}.{c2}", "direction": "input", "input": {"channels": 2}},
    {"name": "Busy Card", "id": "busy", "direction": "both",
     "output": {"error": "device busy"}, "input": {"error": "device busy"}},
    {"name": "Half Busy", "id": "half", "direction": "both", "output": {"channels": 4}, "input": {"error": "device busy"}},
    {"name": "Mono Out", "id": "mono", "direction": "both", "output": {"channels": 1}, "input": {"channels": 1}}
  ],
  "asio_drivers": [{"name": "Acme ASIO", "id": "Acme ASIO"}, {"name": "Other ASIO", "id": "Other ASIO"}],
  "default_output": "{0.0.0}.{b1}",
  "default_input": "{0.0.1}.{c2}"
})js";

TEST(SoundHosts, LookupRules) {
    ScopedHost host(kEndpoints);
    // An exact name beats a partial one, and list order settles the rest. "Acme" is contained in
    // the first two names, so the first wins; "Speakers" is also contained in the first, but the
    // fourth entry equals it.
    const struct {
        std::string_view host, name, want_id;
    } cases[] = {
        {"WASAPI", "Acme", "{0.0.0}.{a1}"},          // first display name containing it
        {"wasapi", "Speakers", "{0.0.0}.{b1}"},      // an exact display name wins though later
        {"WASAPI", "Acme Pro", "{0.0.0}.{a1}"},      // exact driver name
        {"WASAPI", "{0.0.0}.{a2}", "{0.0.0}.{a2}"},  // the identifier without its host
        {"WASAPI", "", "{0.0.0}.{a1}"},              // the empty name: first describable device
        {"Wasapi", "In", "{0.0.1}.{c1}"},
        {"asio", "Other ASIO", "Other ASIO"},
        {"ASIO", "Other", "Other ASIO"},
    };
    for (const auto& c : cases) {
        auto found = devices::find_device(c.host, c.name);
        ASSERT_TRUE(found) << c.name << ": " << devices::format_device_error(found.error());
        EXPECT_EQ(found->id, c.want_id) << c.name;
        // The length tells the hosts apart in this table: "ASIO" has four letters in either case,
        // "WASAPI" has six.
        EXPECT_EQ(found->device->host(), c.host.size() == 4 ? sound::HostId::Asio : sound::HostId::Wasapi);
    }
}

TEST(SoundHosts, LookupErrors) {
    ScopedHost host(kEndpoints);
    // The messages quote the name asked for: inner quotes are escaped, while letters outside ASCII
    // stay readable.
    const struct {
        std::string_view host, name, text;
    } cases[] = {
        {"Core Audio", "x", R"(host: "Core Audio" not in [Asio, Wasapi])"},
        {"WASAPI", "Nowhere \"7\"", R"(no device matching "Nowhere \"7\"")"},
        {"WASAPI", "Ünï", R"(no device matching "Ünï")"},
        {"ASIO", "speakers", R"(no device matching "speakers")"},  // containing is case-sensitive
    };
    for (const auto& c : cases) {
        auto found = devices::find_device(c.host, c.name);
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(devices::format_device_error(found.error()), c.text);
    }
}

TEST(SoundHosts, HostNamesAndDefaults) {
    ScopedHost host(kEndpoints);
    EXPECT_EQ(devices::host_names(), (std::vector<std::string>{"ASIO", "WASAPI"}));
    EXPECT_EQ(devices::default_host_name(), "WASAPI");
    // The defaults follow the identifiers named in the script, not the list order; the default
    // output is the fourth entry.
    auto out = devices::default_output_device();
    auto in = devices::default_input_device();
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->name, "Speakers");
    EXPECT_EQ(out->id, "{0.0.0}.{b1}");
    EXPECT_EQ(in->id, "{0.0.1}.{c2}");
}

TEST(SoundHosts, WasapiListing) {
    ScopedHost host(kEndpoints);
    auto listed = devices::list_all_devices("wasapi");
    ASSERT_TRUE(listed);
    // Where the script is silent, the buffer is 512 and the rate 48000. A buffer of 0 clears the
    // flag before it. Devices with equal names all get their identifier in brackets. If neither
    // side can be read, the channels are given as 2 and 2; for "Half Busy", the unreadable input
    // takes the output's 4. The last flag marks a side that reported busy.
    const std::vector<DeviceListing> want = {
        {"{0.0.0}.{a1}", "Speakers (Acme Pro)", true, 480, 48000, 0, 2, false, true, false},
        {"{0.0.0}.{a2}", "Headphones (Acme Pro)", false, 0, 44100, 0, 2, false, true, false},
        // Undescribable: empty name, identifier kept; no configuration, so 2 and 2.
        {"{0.0.1}.{broken}", "", false, 0, 0, 2, 2, true, true, false},
        {"{0.0.0}.{b1}", "Speakers", true, 512, 48000, 0, 6, false, true, false},
        {"{0.0.1}.{c1}", "Line In [{0.0.1}.{c1}]", true, 512, 96000, 1, 0, true, false, false},
        {"{0.0.1}.{c2}", "Line In [{0.0.1}.{c2}]", true, 512, 48000, 2, 0, true, false, false},
        {"busy", "Busy Card", false, 0, 0, 2, 2, true, true, true},
        {"half", "Half Busy", true, 512, 48000, 4, 4, true, true, true},
        {"mono", "Mono Out", true, 512, 48000, 1, 1, true, true, false},
    };
    EXPECT_EQ(*listed, want);
}

TEST(SoundHosts, AsioListingReadsInstalledDriversOnly) {
    ScopedHost host(kEndpoints);
    auto listed = devices::list_all_devices("ASIO");
    ASSERT_TRUE(listed);
    const std::vector<DeviceListing> want = {
        {"Acme ASIO", "Acme ASIO", false, 0, 0, 2, 2, true, true, false},
        {"Other ASIO", "Other ASIO", false, 0, 0, 2, 2, true, true, false},
    };
    EXPECT_EQ(*listed, want);
    // Listing must not use up the one driver slot of the process, or the user could no longer
    // choose another driver.
    EXPECT_TRUE(host.host().loaded_drivers().empty());
    EXPECT_EQ(devices::format_device_error(devices::list_all_devices("Jack").error()),
              R"(host: "Jack" not in [Asio, Wasapi])");
}

// The loaded-driver slot is process-wide, so one test holds every step.
TEST(SoundHosts, OneAsioDriverPerProcess) {
    ScopedHost host(kEndpoints);
    // A name without a driver gives the value false and leaves the slot free for the next call.
    EXPECT_EQ(devices::match_device_name("Missing ASIO"), false);
    // This match loads the driver and takes the slot. The next line asks for the same driver in
    // other letters and is accepted, since it is already the loaded one.
    EXPECT_EQ(devices::match_device_name("acme asio"), true);
    EXPECT_EQ(devices::match_device_name("ACME ASIO"), true);
    auto second = devices::match_device_name("Other ASIO");
    // Checks for an error, not for the value false: the driver is installed, but the slot is
    // taken.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Other ASIO: the ASIO driver Acme ASIO is already loaded in this engine (one per process)");
    // The refused driver must not have been loaded on the way to the error.
    EXPECT_EQ(host.host().loaded_drivers(), std::vector<std::string>{"Acme ASIO"});
}

TEST(SoundHosts, DefaultStreamConfig) {
    ScopedHost host(kEndpoints);
    // The two-channel minimum applies to outputs only: the same device is refused for output and
    // accepted with one input channel.
    auto mono = devices::find_device("WASAPI", "Mono Out");
    ASSERT_TRUE(mono);
    auto out = devices::default_stream_config(mono->device, 44100, sound::Direction::Output);
    ASSERT_FALSE(out);
    EXPECT_EQ(devices::format_device_error(out.error()), "output device needs at least two channels");
    auto in = devices::default_stream_config(mono->device, 44100, sound::Direction::Input);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->channels, 1);
    EXPECT_EQ(in->sample_rate, 44100u);  // the rate asked for, not the device's

    auto speakers = devices::find_device("WASAPI", "{0.0.0}.{a2}");
    auto none = devices::default_stream_config(speakers->device, 48000, sound::Direction::Input);
    ASSERT_FALSE(none);
    EXPECT_EQ(devices::format_device_error(none.error()), "stream: Device does not support input");
    // The sample format is the device's own, even though the rate asked for differs from its
    // 44100.
    auto i16 = devices::default_stream_config(speakers->device, 48000, sound::Direction::Output);
    EXPECT_EQ(i16->format, sound::SampleFormat::I16);

    // A busy device can still be found by name; the error appears only when its configuration is
    // read.
    auto busy = devices::find_device("WASAPI", "Busy Card");
    EXPECT_EQ(devices::format_device_error(
                  devices::default_stream_config(busy->device, 48000, sound::Direction::Output).error()),
              std::string("stream: ") + std::string(sound::kind_text(sound::ErrorKind::DeviceBusy)) +
                  std::string(devices::kBusyHint));
}

TEST(SoundHosts, ErrorTextsAndHint) {
    // Relies on the kinds being numbered from 0 without gaps. Each kind must survive the trip to
    // its word and back, and only the busy one may end with the hint.
    for (std::size_t k = 0; k < sound::kErrorKinds; ++k) {
        const auto kind = static_cast<sound::ErrorKind>(k);
        EXPECT_EQ(sound::kind_from_word(sound::kind_word(kind)), kind);
        const std::string text = devices::describe_stream_error({kind, std::nullopt});
        EXPECT_EQ(text.ends_with(devices::kBusyHint), kind == sound::ErrorKind::DeviceBusy) << text;
    }
    // A text that comes with the error replaces the general wording of its kind.
    EXPECT_EQ(devices::describe_stream_error({sound::ErrorKind::Other, "card gone"}), "card gone");
    EXPECT_EQ(devices::format_device_error(devices::DeviceError::unsupported(sound::SampleFormat::I24)),
              "unsupported sample format i24");
    EXPECT_EQ(devices::format_device_error(devices::DeviceError::message("as is")), "as is");
}

TEST(SoundHosts, UnreadableScriptFailsEveryHost) {
    testing_support::TempDir dir;
    const auto missing = dir.path() / "none.json";
    const auto bad = dir.path() / "bad.json";
    testing_support::ScopedEnv env;
    { std::ofstream(bad) << R"({"wasapi": [{"name": "x", "output": {"format": "i20"}}]})"; }
    // One path has no file, the other holds valid JSON with a sample format the parser refuses.
    // Constructing the host still works; the error is kept and reported by the calls that follow.
    for (const auto& path : {missing, bad}) {
        ScopedHost host(virtual_sound::VirtualHost::from_script_file(path));
        for (std::string_view h : {"ASIO", "WASAPI"}) {
            auto listed = devices::list_all_devices(h);
            ASSERT_FALSE(listed);
            const std::string text = devices::format_device_error(listed.error());
            EXPECT_TRUE(text.starts_with("host: virtual sound script " + path.string())) << text;
        }
        EXPECT_FALSE(devices::find_device("WASAPI", "x"));
        EXPECT_FALSE(devices::default_output_device());
        // Driver matching gives the plain value false here, as for a driver that is not installed,
        // and not an error.
        EXPECT_EQ(devices::match_device_name("x"), false);
    }
}

TEST(SoundHosts, NamesTrimmedAndAliased) {
    // Trimming covers Unicode spaces such as U+3000 as well. A blank name becomes no name at all,
    // which matters because a lookup with an empty string would pick the first device.
    const struct {
        std::string_view in;
        std::optional<std::string> want;
    } cases[] = {{"  Speakers  ", "Speakers"}, {"\t\u3000Acme Pro\n", "Acme Pro"}, {"   ", std::nullopt}, {"", std::nullopt},
                 {"Ünï", "Ünï"}};
    for (const auto& c : cases) EXPECT_EQ(devices::trimmed_device_name(c.in), c.want) << c.in;
    // The alias needs both the host and the name to match; the next two lines change one at a time
    // and get the name back unchanged.
    EXPECT_EQ(devices::alias_device_name("pipewire", "output_default"), "sink_default");
    EXPECT_EQ(devices::alias_device_name("WASAPI", "output_default"), "output_default");
    EXPECT_EQ(devices::alias_device_name("pipewire", "Speakers"), "Speakers");
}

}  // namespace

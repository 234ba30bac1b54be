// The kit manifests and the sync plan as the real tool reads and writes them.

#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

// The body is inserted as it stands and needs its own leading comma. The unnamed namespace lets
// this helper share its name with one in another test file.
std::string read_of(std::string_view what, std::string_view body = "") {
    return R"({"family":"read","what":")" + std::string(what) + "\"" + std::string(body) + "}";
}

// The expected entry of one kit; the name appears twice, as itself and as the end of the sampler
// path.
std::string kit(std::string_view name, std::size_t samples) {
    return R"({"name":")" + std::string(name) + R"(","path":"sampler:kits/)" + std::string(name) +
           R"(","samples":)" + std::to_string(samples) + "}";
}

// Starts from an empty root: no song is copied, and each test writes the files it needs.
class RecordReads : public ToolTest {};

TEST_F(RecordReads, KitsListTheManifestsThatRead) {
    const fs::path studio = root_ / "Kits" / "studio";
    // In the last four the only key is not a usable note number (a word, too large, negative, with
    // a trailing space), so the whole kit drops out. Twice would have no wav if its first entry
    // counted.
    for (const auto& [name, manifest] : std::vector<std::pair<std::string, std::string>>{
             {"Ok", R"({"notes":{"38":"s.wav","36":"k.wav"}})"},
             {"Arr", R"([{"36":"a.wav"}])"},                          // the array form
             {"Twice", R"({"notes":{"36":"a.mp3","36":"b.wav"}})"},  // the later entry holds
             {"Empty", R"({"notes":{}})"},                            // reads; no kit without notes
             {"Words", R"({"notes":{"kick":"a.wav"}})"},
             {"Wide", R"({"notes":{"300":"a.wav"}})"},
             {"Minus", R"({"notes":{"-1":"a.wav"}})"},
             {"Padded", R"({"notes":{"36 ":"a.wav"}})"},
         })
        spit(studio / "kits" / name / "kit.json", manifest);
    // The list is sorted by name, not in the order the folders were written.
    EXPECT_EQ(answer(studio, read_of("kits")),
              detail(R"({"kits":[)" + kit("Arr", 1) + "," + kit("Ok", 2) + "," + kit("Twice", 1) + "]}"));
}

TEST_F(RecordReads, SyncWritesSinglePrecisionValuesWidened) {
    const fs::path studio = root_ / "Small" / "studio";
    const std::string session = R"({"name":"Small","sr":44100,"bpm":100,"tracks":[)"
                                R"({"name":"Bass","gain_db":-2,"pan":0,"clips":[]}]})";
    spit(studio / "session.json", session);
    const json::Value fresh = *parsed(answer(studio, read_of("sync"))).get("detail");
    const std::string held = R"(,"held":{"fingerprint":)" + json::to_compact(*fresh.get("fingerprint")) +
                             R"(,"project":)" + json::to_compact(*fresh.get("project")) + "}";
    std::string changed = session;
    // 0.1 has no exact binary form, so its single-precision value widens to 0.10000000149011612.
    // -0.5 is exact and stays as it is, which shows that the digits come from the widening alone.
    changed.replace(changed.find("-2"), 2, "0.1");
    changed.replace(changed.find("\"pan\":0"), 7, "\"pan\":-0.5");
    spit(studio / "session.json", changed);
    const json::Value plan = *parsed(answer(studio, read_of("sync", held))).get("detail");
    EXPECT_EQ(json::to_compact(*plan.get("reload")), "false");
    EXPECT_EQ(json::to_compact(*plan.get("changes")),
              R"([{"kind":"track","id":1,"gain_db":0.10000000149011612,"pan":-0.5,"mute":null,"solo":null}])");
    // The order of the keys is part of the format: the fingerprint comes first and the project
    // somewhere after it.
    const std::string text = json::to_compact(plan);
    EXPECT_TRUE(text.starts_with(R"({"fingerprint":)")) << text;
    EXPECT_NE(text.find(R"(,"project":{)"), std::string::npos);
}

}  // namespace

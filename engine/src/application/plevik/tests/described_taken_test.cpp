// The described session from a document the caller gives up must read the
// same as from one it keeps.

#include <gtest/gtest.h>

#include "application/plevik/reads/described.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::described {
namespace {

TEST(DescribedTaken, MovingTheDocumentChangesNothingInTheAnswer) {
    // The fixture mixes parameter entries already in final form, such as drive_db with 2.0, with
    // ones that need work: integer values, reversed keys, an extra key, a text value and a bare 7.
    // Both kinds have to survive the document being moved from.
    auto doc = json::parse(
        R"({"sr":44100,"tracks":[)"
        R"({"name":"A","highpass_hz":90,"comp_threshold_db":-8,"inserts":[)"
        R"({"id":"e","kind":"eq","params":[{"param":"hp_hz","value":120},{"param":"bell_q","value":3}]},)"
        R"({"id":"c","kind":"compressor","params":[{"param":"ratio","value":2},{"value":1.5,"param":"knee"},)"
        R"({"param":"mix","value":0.5,"extra":true},7,{"param":"attack","value":"x"}],)"
        R"("active_slot":"b","slot_b":{"params":[{"param":"ratio","value":6.0}],"key_track":"B"}},)"
        R"({"id":"d","kind":"delay","params":[{"param":"mix","value":1},{"value":0.5,"param":"feedback"},)"
        R"({"param":"time_ms","value":9.0,"extra":1},7,{"param":"mix","value":"x"},{"param":"mix","value":0.25}]},)"
        R"({"id":"j","kind":"delay","params":"junk"},3]},)"
        R"({"name":"B","frozen":true,"freeze_file":"f.wav","inserts":[{"id":"x","kind":"eq","params":[]}]},)"
        R"({"name":"","inserts":[{"id":"k","kind":"limiter","params":[{"param":"drive_db","value":2.0}]}]}],)"
        R"("master_inserts":[{"id":"m","kind":"eq","params":[{"param":"lp_hz","value":8000}],"key_track":""},)"
        R"({"id":"n","kind":"reverb","params":[{"param":"size","value":0.25}]}]})");
    ASSERT_TRUE(doc);
    // This copy must be made before the move below, which may leave the original document emptied.
    const json::Value kept = *doc;
    auto from_kept = describe_session("/s", kept);
    auto from_taken = describe_session("/s", std::move(*doc));
    ASSERT_TRUE(from_kept && from_taken);
    EXPECT_EQ(json::to_compact(*from_taken), json::to_compact(*from_kept));
    // Integers and other shapes are still brought to {"param", "value": real}.
    const json::Value& c = from_kept->get("tracks")->as_array()[0].get("inserts")->as_array()[3];
    // highpass_hz and comp_threshold_db put two generated inserts ahead of the stored ones, so the
    // stored compressor is at index 3. Its active slot is b, hence the ratio of 6.0 from slot_b
    // instead of 2.
    EXPECT_EQ(json::to_compact(*c.get("params")), R"([{"param":"ratio","value":6.0}])");
    // The key track also comes from slot_b; "B" is the second track, so its id is 2.
    EXPECT_EQ(json::to_compact(*c.get("key_track_id")), "2");
    const json::Value& d = from_kept->get("tracks")->as_array()[0].get("inserts")->as_array()[4];
    // Six entries go in and six come out, in order and with the repeated mix kept. The bare 7
    // becomes an empty name with 0.0, and the text value "x" becomes 0.0.
    EXPECT_EQ(json::to_compact(*d.get("params")),
              R"([{"param":"mix","value":1.0},{"param":"feedback","value":0.5},{"param":"time_ms","value":9.0},)"
              R"({"param":"","value":0.0},{"param":"mix","value":0.0},{"param":"mix","value":0.25}])");
    const json::Value& limiter = from_kept->get("tracks")->as_array()[2].get("inserts")->as_array()[0];
    EXPECT_EQ(json::to_compact(*limiter.get("params")), R"([{"param":"drive_db","value":2.0}])");
}

}  // namespace
}  // namespace plevik::described

/*
 * Checks the one-line label given to an edit, by reading each edit from JSON and comparing its
 * description with the expected text.
 */
#include "application/plevik/reads/describe.hpp"

#include <gtest/gtest.h>

namespace plevik {
namespace {

TEST(DescribeEdit, LabelsByFamily) {
    struct Case {
        const char* edit;
        const char* label;
    };
    // A name goes in parentheses at the end when the edit has one, and undo and redo appear
    // without their family. Reordering shows the number of member_ids rather than the ids, so
    // three give "3 track(s)". A batch labels its edits recursively inside brackets, and an empty
    // batch nested in another still appears, as "batch []".
    for (const Case& c : {
             Case{R"({"family":"mix","op":"routing","name":"Basse","action":"output"})", "mix routing output (Basse)"},
             Case{R"({"family":"mix","op":"automation","name":"Voix","action":"clear"})", "mix automation clear (Voix)"},
             Case{R"({"family":"mix","op":"tempo","action":"add"})", "mix tempo add"},
             Case{R"({"family":"history","direction":"undo"})", "undo"},
             Case{R"({"family":"read","what":"export_check","root":"/r"})", "read export_check"},
             Case{R"({"family":"project","op":"settings"})", "project settings"},
             Case{R"({"family":"project","op":"marker","action":"add","name":"Chorus"})", "project marker add (Chorus)"},
             Case{R"({"family":"song","op":"delete","name":"Ballade","index":"i","root":"r"})", "song delete (Ballade)"},
             Case{R"({"family":"tracks","op":"reorder","member_ids":["a","b","c"]})", "tracks reorder 3 track(s)"},
             Case{R"({"family":"batch","edits":[{"family":"history","direction":"redo"},{"family":"batch","edits":[]},
                  {"family":"mix","op":"tempo","action":"remove"}]})",
                  "batch [redo, batch [], mix tempo remove]"},
         }) {
        auto edit = edit_from_value(*json::parse(c.edit));
        // The edit must be readable before it is dereferenced below; the message gives both the
        // input and the reading error.
        ASSERT_TRUE(edit) << c.edit << ": " << edit.error().message;
        EXPECT_EQ(describe_edit(*edit), c.label) << c.edit;
    }
}

}  // namespace
}  // namespace plevik

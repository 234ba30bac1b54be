// Serve mode when memory runs out inside an edit. The loop runs in this
// process with the real editor, so that its allocations can be made to fail.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "application/plevik/core/runner.hpp"
#include "bin/plevik/tests/tool_harness.hpp"
#include "bin/plevik/tool.hpp"
#include "json/text_reader.hpp"
#include "testing/counting_hooks.hpp"

namespace {

using tool_harness::slurp;
using tool_harness::spit;

class ServeFault : public tool_harness::ToolTest {};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(ServeFault, FailedAllocationIsAnsweredAsAFaultAndTheLoopGoesOn) {
    const auto studio = root_ / "song" / "studio";
    spit(studio / "session.json", R"({"bpm":120,"master_gain_db":0.0,"tracks":[{"name":"Basse","clips":[]}]})");
    auto edit = [&](int gain) {
        return "{\"studio\":" + tool_harness::jstr(studio.string()) +
               ",\"edit\":{\"family\":\"tracks\",\"op\":\"master_gain\",\"gain_db\":" + std::to_string(gain) + "}}\n";
    };
    // How many allocations one such edit makes.
    std::uint64_t allocations = 0;
    {
        auto request = plevik::read_edit_request(edit(-9));
        ASSERT_TRUE(request);
        counting_hooks::Scope scope;
        auto answer = plevik::run_edit(std::move(*request));
        allocations = scope.counts().allocations;
        ASSERT_TRUE(answer && answer->changed);
    }
    ASSERT_GT(allocations, 10u);

    // Fail the first edit's allocations from each point on; the second edit
    // of the same run must go through.
    int faults = 0;
    for (std::uint64_t after = 0; after <= allocations; ++after) {
        int calls = 0;
        const plevik::tool::Runner run = [&](plevik::EditRequest request) {
            if (calls++ > 0) return plevik::run_edit(std::move(request));
            counting_hooks::FailAfter fail(after);
            return plevik::run_edit(std::move(request));
        };
        const int second = -2 - static_cast<int>(after % 2);  // differs from the last run's
        std::istringstream in(edit(-1) + edit(second));
        std::ostringstream out, err;
        EXPECT_EQ(plevik::tool::serve(in, out, err, run), 0);
        const auto replies = lines_of(out.str());
        ASSERT_EQ(replies.size(), 2u) << after << ": " << out.str();
        if (replies[0] == R"x({"error":"the edit panicked (see stderr)"})x") {
            ++faults;
            EXPECT_EQ(err.str(), "plevik: the edit panicked: std::bad_alloc\n") << after;
        } else {
            EXPECT_TRUE(err.str().empty()) << after << ": " << err.str();
        }
        EXPECT_EQ(replies[1].rfind(R"({"ok":{"changed":true)", 0), 0u) << after << ": " << replies[1];
        auto now = json::parse(slurp(studio / "session.json"));
        ASSERT_TRUE(now) << after;
        const json::Value* gain = now->get("master_gain_db");
        ASSERT_TRUE(gain && gain->is_number()) << after;
        EXPECT_EQ(gain->number().as_double(), second) << after;
    }
    EXPECT_GT(faults, 0);
}

// A stream buffer that ends the failing allocations before it stores a byte,
// so that the loop's reply reaches the test whatever failed before it.
class Unfailing : public std::stringbuf {
protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        counting_hooks::g_failing = false;
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        counting_hooks::g_failing = false;
        return std::stringbuf::overflow(c);
    }
};

TEST_F(ServeFault, AnEditThatLandedIsAnsweredAsLandedWhenItsReplyRunsOutOfMemory) {
    const auto studio = root_ / "song" / "studio";
    spit(studio / "session.json", R"({"bpm":120,"master_gain_db":0.0,"tracks":[]})");
    auto edit = [&](int gain) {
        return "{\"studio\":" + tool_harness::jstr(studio.string()) +
               ",\"edit\":{\"family\":\"tracks\",\"op\":\"master_gain\",\"gain_db\":" + std::to_string(gain) + "}}\n";
    };
    // Allocations fail from the n-th one after the edit returned: while the
    // loop makes the reply.
    int faults = 0;
    for (std::uint64_t after = 0; after < 64; ++after) {
        std::optional<counting_hooks::FailAfter> fail;
        const plevik::tool::Runner run = [&](plevik::EditRequest request) {
            fail.reset();
            auto answer = plevik::run_edit(std::move(request));
            fail.emplace(after);
            return answer;
        };
        const int gain = -1 - static_cast<int>(after % 2);
        std::istringstream in(edit(gain));
        Unfailing out_buf, err_buf;
        std::ostream out(&out_buf), err(&err_buf);
        EXPECT_EQ(plevik::tool::serve(in, out, err, run), 0);
        const bool failed = fail && fail->failed() > 0;
        fail.reset();
        const auto replies = lines_of(out_buf.str());
        ASSERT_EQ(replies.size(), 1u) << after << ": " << out_buf.str();
        auto now = json::parse(slurp(studio / "session.json"));
        ASSERT_TRUE(now) << after;
        EXPECT_EQ(now->get("master_gain_db")->number().as_double(), gain) << after;
        // What landed is what the reply says, whole or without its detail.
        EXPECT_EQ(replies[0].rfind(R"({"ok":{"changed":true)", 0), 0u) << after << ": " << replies[0];
        if (failed) ++faults;
        if (!failed) break;
    }
    EXPECT_GT(faults, 0);
}

}  // namespace

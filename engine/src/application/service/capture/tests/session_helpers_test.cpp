/*
 * Checks three small helpers of a capture session: the last component of a path, one step of a
 * search for the most recently written file, and one step of parsing a list of channel texts. The
 * two step functions carry their state from call to call, so the tests chain them the way a loop
 * would.
 */
#include "application/service/capture/session_helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SessionHelpers, LastComponentOfAPath) {
    struct Case {
        const char* path;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"/music/Song A", "Song A"}, {"/music/Song A/", "Song A"}, {"/", std::nullopt},
        {"", std::nullopt},          {"/music/..", std::nullopt}, {"rel/b.wav", "b.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(capture::path_file_name(c.path), c.name) << c.path;
    // The byte 0xff is not valid UTF-8 and comes back as the replacement character.
    EXPECT_EQ(capture::path_file_name(fs::path(std::string("/x/a\xff"))), "a\xEF\xBF\xBD");
}

TEST(SessionHelpers, NewestPathStep) {
    testing_support::TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b";
    testing_support::write_text(a, "1");
    testing_support::write_text(b, "2");
    // Both files get the same write time, so that only the order of the calls can decide between
    // them.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, a.c_str(), times, 0);
    ::utimensat(AT_FDCWD, b.c_str(), times, 0);
    auto best = files::metadata_or_none({}, a);
    EXPECT_EQ(best.path, a);
    // Write times count in units of 100 ns from a fixed offset, hence 1000 s times 10000000.
    EXPECT_EQ(best.last_write, 116444736000000000 + 1000LL * 10000000);
    EXPECT_EQ(files::metadata_or_none(best, b).path, b) << "equal times: the later candidate wins";
    EXPECT_EQ(files::metadata_or_none(best, dir.path() / "missing").path, a);
    struct timespec older[2] = {{10, 0}, {10, 0}};
    ::utimensat(AT_FDCWD, b.c_str(), older, 0);
    EXPECT_EQ(files::metadata_or_none(best, b).path, a);
}

TEST(SessionHelpers, OutputListStopsAtTheFirstBadText) {
    // The state points at the local error, which the parser fills when a text is bad; both an
    // error and the end of the list end the loop, so the error tells them apart.
    auto collect = [](std::vector<std::string> texts) {
        std::optional<service::ServiceError> error;
        by_song_transport::OutputList state{texts, 0, &error};
        std::vector<capture::InputChannels> out;
        while (auto c = by_song_transport::parse_input_channels_step(state)) out.push_back(*c);
        return std::pair{out, error};
    };
    auto [ok, none] = collect({"1", "3+4"});
    // The texts count channels from 1 and the parsed values from 0, so "3+4" becomes the pair 2
    // and 3.
    EXPECT_EQ(ok, (std::vector{capture::InputChannels::mono(0), capture::InputChannels::stereo(2, 3)}));
    EXPECT_FALSE(none);
    auto [empty, no_error] = collect({});
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(no_error);
    auto [partial, error] = collect({"2", "0", "1"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), service::ServiceError::Kind::InvalidRequest);
    EXPECT_EQ(partial.size(), 1u);  // "1" is never parsed
}

}  // namespace

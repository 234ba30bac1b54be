// Value statistics.

#include "domain/analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace analysis {
namespace {

// Expected figures are compared with no tolerance; spread is max minus min.
struct Case {
    std::vector<double> values;
    double min, max, median, spread;
};

class Summaries : public ::testing::TestWithParam<Case> {};

TEST_P(Summaries, OfTheList) {
    const Case& c = GetParam();
    const auto s = summarize_values(c.values);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->min, c.min);
    EXPECT_EQ(s->max, c.max);
    EXPECT_EQ(s->median, c.median);
    EXPECT_EQ(s->spread, c.spread);
}

// An even count takes the mean of the two middle values: 1, 2, 3, 4 gives 2.5. In the last row the
// spread, 2e308, is past the largest double and becomes infinity, while the median still comes out
// as 0.
INSTANTIATE_TEST_SUITE_P(Table, Summaries,
                         ::testing::Values(Case{{3.0}, 3.0, 3.0, 3.0, 0.0}, Case{{4.0, 1.0, 3.0, 2.0}, 1.0, 4.0, 2.5, 3.0},
                                           Case{{5.0, -2.0, 9.0}, -2.0, 9.0, 5.0, 11.0},
                                           Case{{1.5, 1.5}, 1.5, 1.5, 1.5, 0.0},
                                           Case{{-1e308, 1e308}, -1e308, 1e308, 0.0,
                                                std::numeric_limits<double>::infinity()}));

TEST(Summaries, EmptyListIsAbsent) { EXPECT_FALSE(summarize_values({})); }

// 0.0 == -0.0, so only the sign bit tells them apart. The positive zero comes first, so a sort by
// < alone could leave the list as it is.
TEST(Summaries, SignedZerosSortInTotalOrder) {
    const std::vector<double> v = {0.0, -0.0};
    const auto s = summarize_values(v);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::signbit(s->min));
    EXPECT_FALSE(std::signbit(s->max));
}

// The order is -nan, 1, 2, 3, nan, which leaves 2 in the middle.
TEST(Summaries, NansSitAtTheEndsByTheirSign) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> v = {2.0, nan, 1.0, -nan, 3.0};
    const auto s = summarize_values(v);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::isnan(s->min));
    EXPECT_TRUE(std::signbit(s->min));
    EXPECT_TRUE(std::isnan(s->max));
    EXPECT_FALSE(std::signbit(s->max));
    EXPECT_EQ(s->median, 2.0);
}

}  // namespace
}  // namespace analysis

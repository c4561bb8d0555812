#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <compare>
#include <limits>
#include <vector>

namespace {

TEST(FeeFracTest, OrderingTable)
{
    struct Case {
        FeeFrac a, b;
        std::strong_ordering order;
        bool a_higher_rate;
    };
    constexpr int64_t MAXFEE = std::numeric_limits<int64_t>::max();
    constexpr int32_t MAXSIZE = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {{10, 5}, {10, 5}, std::strong_ordering::equal, false},
        {{10, 5}, {9, 5}, std::strong_ordering::greater, true},
        {{10, 5}, {10, 6}, std::strong_ordering::greater, true},
        // Equal rates: the smaller size is greater, but neither rate is higher.
        {{10, 5}, {20, 10}, std::strong_ordering::greater, false},
        {{20, 10}, {10, 5}, std::strong_ordering::less, false},
        {{0, 0}, {0, 1}, std::strong_ordering::greater, false},
        {{-5, 10}, {0, 10}, std::strong_ordering::less, false},
        // Products beyond 64 bits.
        {{MAXFEE, MAXSIZE}, {MAXFEE - 1, MAXSIZE}, std::strong_ordering::greater, true},
        {{MAXFEE, MAXSIZE}, {MAXFEE, MAXSIZE - 1}, std::strong_ordering::less, false},
        {{MAXFEE, 1}, {1, MAXSIZE}, std::strong_ordering::greater, true},
        {{std::numeric_limits<int64_t>::min(), 1}, {MAXFEE, 1}, std::strong_ordering::less, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a <=> c.b, c.order) << c.a.fee << "/" << c.a.size << " vs " << c.b.fee << "/" << c.b.size;
        EXPECT_EQ(c.b <=> c.a, 0 <=> (c.a <=> c.b));
        EXPECT_EQ(c.a >> c.b, c.a_higher_rate);
        EXPECT_EQ(HasHigherFeeRate(c.a, c.b), c.a_higher_rate);
        EXPECT_EQ(c.a == c.b, c.order == std::strong_ordering::equal);
    }
    EXPECT_EQ(FeeFrac(10, 5) + FeeFrac(3, 2), FeeFrac(13, 7));
    EXPECT_EQ(FeeFrac(10, 5) - FeeFrac(3, 2), FeeFrac(7, 3));
    FeeFrac acc;
    acc += {4, 1};
    acc -= {1, 1};
    EXPECT_EQ(acc, FeeFrac(3, 0));
}

TEST(FeeFracTest, SizeFromVsize)
{
    EXPECT_EQ(FeeFracSizeFromVsize(0), 0);
    EXPECT_EQ(FeeFracSizeFromVsize(std::numeric_limits<int32_t>::max()), std::numeric_limits<int32_t>::max());
    EXPECT_DEATH(FeeFracSizeFromVsize(-1), "vsize >= 0");
    EXPECT_DEATH(FeeFracSizeFromVsize(int64_t{1} << 31), "vsize <= std::numeric_limits<int32_t>::max\\(\\)");
}

TEST(FeeFracTest, CompareFeeChunks)
{
    using V = std::vector<FeeFrac>;
    struct Case {
        V a, b;
        std::partial_ordering order;
    };
    const Case cases[] = {
        {{}, {}, std::partial_ordering::equivalent},
        {{{10, 10}}, {{10, 10}}, std::partial_ordering::equivalent},
        // The same line cut into different chunks.
        {{{10, 10}, {5, 10}}, {{5, 5}, {5, 5}, {5, 10}}, std::partial_ordering::equivalent},
        // More fee everywhere.
        {{{20, 10}}, {{10, 10}}, std::partial_ordering::greater},
        {{{10, 10}}, {{20, 10}}, std::partial_ordering::less},
        // An extra chunk adds fee past the end of the other diagram, which stays flat.
        {{{10, 10}, {1, 10}}, {{10, 10}}, std::partial_ordering::greater},
        {{}, {{1, 1}}, std::partial_ordering::less},
        // Higher rate first but lower total: each is above the other somewhere.
        {{{10, 1}}, {{5, 1}, {20, 10}}, std::partial_ordering::unordered},
        // Crossing inside a segment: a starts steeper, b ends higher.
        {{{10, 2}, {1, 8}}, {{12, 10}}, std::partial_ordering::unordered},
        // Equal at both ends and below in between.
        {{{6, 3}, {6, 6}}, {{6, 2}, {6, 7}}, std::partial_ordering::less},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareFeeChunks(c.a, c.b), c.order);
        // Swapping the sides reverses the answer.
        const auto rev = CompareFeeChunks(c.b, c.a);
        if (c.order == std::partial_ordering::greater) {
            EXPECT_EQ(rev, std::partial_ordering::less);
        } else if (c.order == std::partial_ordering::less) {
            EXPECT_EQ(rev, std::partial_ordering::greater);
        } else {
            EXPECT_EQ(rev, c.order);
        }
    }
}

} // namespace

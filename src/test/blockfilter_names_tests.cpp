/*
 * Checks block filter types against their names in both directions, and the two listings of the
 * named types. BASIC and V0 are the types expected to have a name, so another named type has to be
 * added to the expectations of both tests.
 */
#include <blockfilter.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

TEST(BlockFilterNamesTest, NamesByTypeAndTypesByName)
{
    struct Case {
        BlockFilterType type;
        std::string name;
    };
    const std::vector<Case> named{{BlockFilterType::BASIC, "basic"}, {BlockFilterType::V0, "v0"}};
    for (const auto& [type, name] : named) {
        EXPECT_EQ(BlockFilterTypeName(type), name);
        // Starts as INVALID, so the comparison below passes only if the lookup wrote its result.
        BlockFilterType parsed{BlockFilterType::INVALID};
        EXPECT_TRUE(BlockFilterTypeByName(name, parsed)) << name;
        EXPECT_EQ(parsed, type) << name;
    }
    // Types without a name.
    for (const auto type : {BlockFilterType::INVALID, static_cast<BlockFilterType>(1), static_cast<BlockFilterType>(3)}) {
        EXPECT_EQ(BlockFilterTypeName(type), "") << static_cast<int>(type);
    }
    // Names match exactly, case included; a failed lookup leaves the output alone.
    for (const std::string& name : std::vector<std::string>{"Basic", "BASIC", "basic ", " basic", "v1", "", "invalid", std::string{"basic\0", 6}}) {
        BlockFilterType parsed{BlockFilterType::V0};
        EXPECT_FALSE(BlockFilterTypeByName(name, parsed)) << name;
        EXPECT_EQ(parsed, BlockFilterType::V0);
    }
    EXPECT_EQ(ListBlockFilterTypes(), "basic, v0");
    // Addresses are compared, not text: repeated calls must return the same object.
    EXPECT_EQ(&ListBlockFilterTypes(), &ListBlockFilterTypes());
}

TEST(BlockFilterNamesTest, AllTypesAreTheNamedOnes)
{
    const std::set<BlockFilterType> want{BlockFilterType::BASIC, BlockFilterType::V0};
    EXPECT_EQ(AllBlockFilterTypes(), want);
    EXPECT_EQ(&AllBlockFilterTypes(), &AllBlockFilterTypes());
}

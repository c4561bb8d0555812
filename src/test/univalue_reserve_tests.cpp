// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace univalue_reserve_tests {

TEST(UniValueReserve, ContainersKeepTheirMembersAndOrder)
{
    UniValue obj{UniValue::VOBJ};
    obj.append_kv("a", 1);
    obj.reserve(100);
    // Less than the size already held changes nothing either.
    obj.reserve(0);
    EXPECT_EQ(obj.size(), 1U);
    obj.append_kv("b", "x");
    obj.push_kv("a", 2);
    EXPECT_EQ(obj.write(), R"({"a":2,"b":"x"})");

    UniValue arr{UniValue::VARR};
    arr.reserve(3);
    EXPECT_TRUE(arr.empty());
    for (int i = 0; i < 5; ++i) arr.push_back(i);
    EXPECT_EQ(arr.write(), "[0,1,2,3,4]");
}

TEST(UniValueReserve, OtherKindsAreLeftAlone)
{
    for (UniValue v : {UniValue{}, UniValue{"text"}, UniValue{7}, UniValue{true}}) {
        const std::string before{v.write()};
        const UniValue::VType type{v.getType()};
        v.reserve(16);
        EXPECT_EQ(v.write(), before);
        EXPECT_EQ(v.getType(), type);
        EXPECT_TRUE(v.empty());
    }
}

} // namespace univalue_reserve_tests

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/killed_child.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace killed_child_tests {
//! Process-wide state that only the child changes.
int g_changed_in_child{0};
} // namespace killed_child_tests

TEST(RunTestInChildTest, WhatTheChildChangesStaysInTheChild)
{
    RunTestInChild([] {
        killed_child_tests::g_changed_in_child = 1;
        EXPECT_EQ(killed_child_tests::g_changed_in_child, 1);
    });
    EXPECT_EQ(killed_child_tests::g_changed_in_child, 0);
}

TEST(RunTestInChildTest, AChildThatDiesFailsTheTest)
{
    EXPECT_NONFATAL_FAILURE(RunTestInChild([] { std::_Exit(3); }), "how it ended");
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/killed_child.h>

#include <test/util/tempdir.h>
#include <util/fs.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace killed_child_tests {
//! Process-wide state that only the child changes.
int g_changed_in_child{0};
//! Process-wide state that only the parent changes: a forked child would see the change.
uint32_t g_changed_in_parent{0};

/** Reports each argument as a number, then what it sees of the parent's change, then stands still. */
void ReportArgsAndWait(const std::vector<std::string>& args, const ChildReport& report)
{
    for (const std::string& arg : args) report(static_cast<uint32_t>(std::stoul(arg)));
    report(g_changed_in_parent);
    for (;;) pause();
}
const ChildPartRegistration REPORT_ARGS_AND_WAIT{"KilledChildTest.ReportArgsAndWait", &ReportArgsAndWait};

/** Reports each argument as a number and ends. */
void ReportArgs(const std::vector<std::string>& args, const ChildReport& report)
{
    for (const std::string& arg : args) report(static_cast<uint32_t>(std::stoul(arg)));
}
const ChildPartRegistration REPORT_ARGS{"KilledChildTest.ReportArgs", &ReportArgs};

/** Never reports. */
void Silent(const std::vector<std::string>&, const ChildReport&)
{
    for (;;) pause();
}
const ChildPartRegistration SILENT{"KilledChildTest.Silent", &Silent};

/** Its arguments joined by "+", a large text after them (more than a pipe holds at once), and what
 *  it sees of the parent's change. */
std::string JoinArgs(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& arg : args) out += arg + "+";
    out += std::string(1 << 17, 'x');
    return out + std::to_string(g_changed_in_parent);
}
const ChildTextPartRegistration JOIN_ARGS{"KilledChildTest.JoinArgs", &JoinArgs};

/** Never ends. */
std::string NeverEnds(const std::vector<std::string>&)
{
    for (;;) pause();
}
const ChildTextPartRegistration NEVER_ENDS{"KilledChildTest.NeverEnds", &NeverEnds};

/** Makes a temporary directory with a file in it, as the code under test would, and leaves it. */
fs::path LeaveATemporaryDirectory()
{
    const fs::path dir{fs::temp_directory_path() / "left" / "behind"};
    fs::create_directories(dir);
    std::ofstream{dir / "file"} << "written by the child";
    return dir;
}

/** Leaves a temporary directory, reports, and waits for the kill. */
void LeaveTemporaryDirectoryAndWait(const std::vector<std::string>&, const ChildReport& report)
{
    LeaveATemporaryDirectory();
    report(1);
    for (;;) pause();
}
const ChildPartRegistration LEAVE_TEMPORARY_AND_WAIT{"KilledChildTest.LeaveTemporaryDirectoryAndWait",
                                                     &LeaveTemporaryDirectoryAndWait};

/** Leaves a temporary directory and names it. */
std::string LeaveTemporaryDirectory(const std::vector<std::string>&)
{
    return fs::PathToString(LeaveATemporaryDirectory());
}
const ChildTextPartRegistration LEAVE_TEMPORARY{"KilledChildTest.LeaveTemporaryDirectory", &LeaveTemporaryDirectory};
} // namespace killed_child_tests

TEST(KilledChildTest, ChildStartsFreshWithItsArgsAndIsKilledAfterTheReportsAsked)
{
    killed_child_tests::g_changed_in_parent = 9;
    const KilledChild child{RunAndKillChild(ChildCall{.part = "KilledChildTest.ReportArgsAndWait", .args = {"7", "11"}},
                                            /*reports_before_kill=*/3, std::chrono::microseconds{0})};
    killed_child_tests::g_changed_in_parent = 0;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGKILL);
    // The last report is the parent's global as the child saw it: a new process, not a copy of this one.
    EXPECT_EQ(child.reports, (std::vector<uint32_t>{7, 11, 0}));
    EXPECT_EQ(child.last_report, 0u);
}

TEST(KilledChildTest, KillOnAReportAndAChildThatEndsFirst)
{
    const KilledChild on_report{RunAndKillChildOnReport(ChildCall{.part = "KilledChildTest.ReportArgsAndWait", .args = {"1", "2", "3"}},
                                                        [](uint32_t n) { return n == 2; }, std::chrono::microseconds{0})};
    EXPECT_TRUE(WIFSIGNALED(on_report.status)) << "status " << on_report.status;
    ASSERT_GE(on_report.reports.size(), 2u);
    EXPECT_EQ(on_report.reports[1], 2u);

    const KilledChild ended{RunAndKillChild(ChildCall{.part = "KilledChildTest.ReportArgs", .args = {"5", "6"}},
                                            /*reports_before_kill=*/10, std::chrono::microseconds{0})};
    ASSERT_TRUE(WIFEXITED(ended.status)) << "status " << ended.status;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);
    EXPECT_EQ(ended.reports, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(ended.last_report, 6u);
}

TEST(KilledChildTest, UnknownPartEndsTheChildWithAFailure)
{
    const KilledChild child{RunAndKillChild(ChildCall{.part = "KilledChildTest.NoSuchPart"}, 1, std::chrono::microseconds{0})};
    ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
    EXPECT_NE(WEXITSTATUS(child.status), 0);
    EXPECT_TRUE(child.reports.empty());
}

TEST(KilledChildTest, SilentChildIsKilledAtTheDeadlineAndFailsTheTest)
{
    KilledChild child;
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_NONFATAL_FAILURE(child = RunAndKillChild(ChildCall{.part = "KilledChildTest.Silent", .report_deadline = std::chrono::seconds{1}},
                                                    1, std::chrono::microseconds{0}),
                            "sent no report");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{60});
    EXPECT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
    EXPECT_TRUE(child.reports.empty());
}

TEST(KilledChildTest, TextChildReturnsItsWholeTextAndAStuckOneFailsTheTest)
{
    killed_child_tests::g_changed_in_parent = 4;
    const std::string text{RunChildForText(ChildCall{.part = "KilledChildTest.JoinArgs", .args = {"a b", "", "c"}})};
    killed_child_tests::g_changed_in_parent = 0;
    // Compared in pieces: a failure prints the pieces, not the whole text.
    const size_t large{size_t{1} << 17};
    ASSERT_EQ(text.size(), 7 + large + 1);
    EXPECT_EQ(text.substr(0, 7), "a b++c+");
    EXPECT_EQ(text.find_first_not_of('x', 7), 7 + large);
    EXPECT_EQ(text.substr(7 + large), "0");

    std::string stuck{"unset"};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_NONFATAL_FAILURE(stuck = RunChildForText(ChildCall{.part = "KilledChildTest.NeverEnds", .report_deadline = std::chrono::seconds{1}}),
                            "did not end");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{60});
    EXPECT_EQ(stuck, "");
}

// A killed child never removes what it made under its temporary directory: the parent does, once the
// test holds nothing of the child, so that a run of the tests leaves no directories behind.
TEST(KilledChildTest, WhatAChildLeavesInItsTemporaryDirectoryGoesWithIt)
{
    fs::path killed_dir;
    {
        const KilledChild child{RunAndKillChild(ChildCall{.part = "KilledChildTest.LeaveTemporaryDirectoryAndWait"},
                                                /*reports_before_kill=*/1, std::chrono::microseconds{0})};
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
        ASSERT_NE(child.temp_dir, nullptr);
        killed_dir = child.temp_dir->path();
        EXPECT_EQ(killed_dir.parent_path(), fs::temp_directory_path());
        // Still there for the test to look into.
        EXPECT_TRUE(fs::exists(killed_dir / "left" / "behind" / "file"));
    }
    EXPECT_FALSE(fs::exists(killed_dir));

    const fs::path text_dir{fs::PathFromString(RunChildForText(ChildCall{.part = "KilledChildTest.LeaveTemporaryDirectory"}))};
    ASSERT_FALSE(text_dir.empty());
    const fs::path text_child_dir{text_dir.parent_path().parent_path()};
    EXPECT_EQ(text_child_dir.parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(fs::exists(text_child_dir));

    RunTestInChild([] { EXPECT_TRUE(fs::PathToString(fs::temp_directory_path().filename()).starts_with("tw_child_")); });
}

/** A fixture whose temporary directory a death test's child makes again and never removes. */
class TempDirDeathTest : public ::testing::Test
{
protected:
    const TempDir m_dir{"tw_death_fixture"};
};

// The child of a death test makes its temporary directories under one that the test process
// removes once the test ended: the child itself dies before its fixture goes.
TEST_F(TempDirDeathTest, AChildMakesItsTemporaryDirectoriesWhereTheTestProcessRemovesThem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path children{fs::temp_directory_path() / ("tw_death_children_" + std::to_string(getpid()))};
    EXPECT_DEATH(
        {
            std::fprintf(stderr, "child fixture at %s\n", fs::PathToString(m_dir.path()).c_str());
            std::abort();
        },
        "child fixture at " + fs::PathToString(children) + "/tw_death_fixture_");
    EXPECT_EQ(m_dir.path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(fs::is_directory(children));
}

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

// Each call of a test runs its own body in its child: the second child does not die in the first body.
TEST(RunTestInChildTest, EachCallRunsItsOwnBodyAndAFailedCheckFailsTheTest)
{
    EXPECT_NONFATAL_FAILURE(RunTestInChild([] { std::_Exit(3); }), "how it ended");
    EXPECT_NONFATAL_FAILURE(RunTestInChild([] { ADD_FAILURE() << "a check of the child"; }), "how it ended");
    RunTestInChild([] { EXPECT_EQ(killed_child_tests::g_changed_in_child, 0); });
}

/** A fixture with a thread of its own, joined at tear-down, which also checks what the body left. */
class RunTestInChildTearDownTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_thread = std::thread{[] {}};
    }
    void TearDown() override
    {
        m_thread.join();
        EXPECT_EQ(killed_child_tests::g_changed_in_child, 0) << "checked at tear-down";
    }
    std::thread m_thread;
};

// The child runs the fixture's tear-down after the body, as any test does (a thread the fixture
// started is joined before the child ends), and a check failing there fails the calling test.
TEST_F(RunTestInChildTearDownTest, TheChildRunsTheTearDownWhoseChecksCount)
{
    EXPECT_NONFATAL_FAILURE(RunTestInChild([] { killed_child_tests::g_changed_in_child = 2; }), "how it ended");
    RunTestInChild([] { EXPECT_EQ(killed_child_tests::g_changed_in_child, 0); });
    EXPECT_EQ(killed_child_tests::g_changed_in_child, 0);
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/warnings.h>

#include <common/interface_ui.h>
#include <test/util/logcapture.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

/** Counts AlertChanged signals while it lives. */
class WarningsAlertCounter
{
public:
    // Members are initialised in declaration order, so count is zero before m_conn attaches the
    // lambda. The lambda holds a pointer to this object, which must stay at one address while
    // connected.
    WarningsAlertCounter() : m_conn{g_ui_notifier.AlertChanged_connect([this] { ++count; })} {}
    // Disconnecting here keeps a later signal from reaching a counter that no longer exists.
    ~WarningsAlertCounter() { m_conn.disconnect(); }
    std::atomic<int> count{0};

private:
    boost::signals2::connection m_conn;
};

// Copies out the untranslated texts in the order AllMessages gives them, so a test can compare
// content and order in one step.
std::vector<std::string> WarningsOriginals(const node::Warnings& w)
{
    std::vector<std::string> out;
    for (const bilingual_str& m : w.AllMessages()) out.push_back(m.original);
    return out;
}

} // namespace

TEST(NodeWarningsTest, StallWarningThresholdsLogsAndSignals)
{
    node::Warnings warnings;
    WarningsAlertCounter alerts;
    LogCapture log;

    // The limit itself, 2160 = 36 * 60, still counts as normal: no message and no signal.
    node::UpdateStallWarning(warnings, 2160);
    EXPECT_TRUE(warnings.AllMessages().empty());
    EXPECT_EQ(alerts.count, 0);

    // One past the limit raises the warning. The minutes are rounded down, so 2161 / 60 gives 36.
    node::UpdateStallWarning(warnings, 2161);
    EXPECT_EQ(WarningsOriginals(warnings), (std::vector<std::string>{"Tarnwick node: tip has stood still for 36 minutes"}));
    EXPECT_EQ(alerts.count, 1);
    // ASSERT rather than EXPECT, because the next check indexes into the captured lines.
    ASSERT_EQ(log.lines.size(), 1U);
    EXPECT_NE(log.lines[0].find("Tarnwick node: tip has stood still for 36 minutes\n"), std::string::npos);

    // 2219 / 60 is still 36, so the text is unchanged and the call neither logs nor signals again.
    node::UpdateStallWarning(warnings, 2219);
    EXPECT_EQ(alerts.count, 1);
    EXPECT_EQ(log.lines.size(), 1U);

    // 2220 / 60 is 37: the new text replaces the old one instead of joining it, with one more
    // signal and log line.
    node::UpdateStallWarning(warnings, 2220);
    EXPECT_EQ(WarningsOriginals(warnings), (std::vector<std::string>{"Tarnwick node: tip has stood still for 37 minutes"}));
    EXPECT_EQ(alerts.count, 2);
    ASSERT_EQ(log.lines.size(), 2U);
    EXPECT_NE(log.lines[1].find("37 minutes\n"), std::string::npos);

    // Falling back to the limit removes the warning, and the removal signals too.
    node::UpdateStallWarning(warnings, 2160);
    EXPECT_TRUE(warnings.AllMessages().empty());
    EXPECT_EQ(alerts.count, 3);
}

TEST(NodeWarningsTest, InsertOnlyKeepsFirstTextAndUpdateReplaces)
{
    node::Warnings warnings;
    WarningsAlertCounter alerts;
    // Both SetWarning and UnsetWarning return whether the stored set changed. Four calls in this
    // test return true, which is the signal count expected at the end.
    EXPECT_TRUE(warnings.SetWarning(node::WarningKind::ClockOutOfSync, Untranslated("first")));
    EXPECT_FALSE(warnings.SetWarning(node::WarningKind::ClockOutOfSync, Untranslated("second")));
    EXPECT_EQ(WarningsOriginals(warnings), (std::vector<std::string>{"first"}));
    EXPECT_TRUE(warnings.SetWarning(node::WarningKind::ClockOutOfSync, Untranslated("second"), /*update=*/true));
    // Even with update set, storing an equal text is no change.
    EXPECT_FALSE(warnings.SetWarning(node::WarningKind::ClockOutOfSync, Untranslated("second"), /*update=*/true));
    EXPECT_EQ(WarningsOriginals(warnings), (std::vector<std::string>{"second"}));
    EXPECT_TRUE(warnings.UnsetWarning(node::WarningKind::ClockOutOfSync));
    EXPECT_FALSE(warnings.UnsetWarning(node::WarningKind::ClockOutOfSync));
    EXPECT_TRUE(warnings.SetWarning(node::WarningKind::ClockOutOfSync, Untranslated("third")));
    EXPECT_EQ(WarningsOriginals(warnings), (std::vector<std::string>{"third"}));
    // One signal per change: three sets, one replacement, one removal.
    EXPECT_EQ(alerts.count, 4);
}

TEST(NodeWarningsTest, KernelKindsFirstAndListForms)
{
    node::Warnings warnings;
    EXPECT_TRUE(warnings.ListMessages(false).isArray());
    EXPECT_EQ(warnings.ListMessages(false).size(), 0U);
    EXPECT_EQ(warnings.ListMessages(true).get_str(), "");

    // The clock warning goes in first on purpose: the expected order "fork", "clock" then shows
    // that the kernel kind leads whatever the order of insertion.
    warnings.SetWarning(node::WarningKind::ClockOutOfSync, Untranslated("clock"));
    warnings.SetWarning(kernel::WarningKind::LargeWorkInvalidChain, Untranslated("fork"));
    EXPECT_EQ(WarningsOriginals(warnings), (std::vector<std::string>{"fork", "clock"}));

    const UniValue list = warnings.ListMessages(false);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].get_str(), "fork");
    EXPECT_EQ(list[1].get_str(), "clock");
    EXPECT_EQ(warnings.ListMessages(true).get_str(), "fork\nclock");
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/abort.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>

#include <chain.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <logging.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/threads.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** The node-context pieces the notifications refer to, with a countable shutdown request. */
struct KnNode {
    std::atomic<int> requests{0};
    bool accept{true};
    std::function<bool()> shutdown_request{[this] { ++requests; return accept; }};
    std::atomic<int> exit_status{0};
    node::Warnings warnings;
    node::KernelNotifications notifications{shutdown_request, exit_status, warnings};
};

void KnParse(ArgsManager& args, std::vector<const char*> argv)
{
    args.AddArg("-stopatheight=<n>", "stop", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args.AddArg("-alertnotify=<cmd>", "alert", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    argv.insert(argv.begin(), "tarnwickd");
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
}

std::string KnReadFile(const fs::path& path)
{
    std::ifstream f{path};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/** Waits (bounded) until the file holds `lines` lines. */
std::string KnWaitLines(const fs::path& path, size_t lines)
{
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text = KnReadFile(path);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
        std::this_thread::sleep_for(10ms);
    }
    return text;
}

/** The ids of this process's threads. One that an earlier test joined may still leave the list
 *  meanwhile, so a new thread is one not there before, not a larger count. */
std::set<std::string> KnThreadIds()
{
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator{"/proc/self/task"}) ids.insert(e.path().filename().string());
    return ids;
}

} // namespace

TEST(KernelNotificationsTest, StopAtHeightInterruptsAtAndAfterIt)
{
    KnNode node;
    ArgsManager args;
    KnParse(args, {"-stopatheight=100"});
    node::ReadNotificationOptions(args, node.notifications);
    EXPECT_EQ(node.notifications.m_stop_height, 100);

    uint256 hash{uint256::ONE};
    CBlockIndex index;
    index.phashBlock = &hash;
    const auto state = static_cast<SynchronizationState>(2);

    int tip_signals = 0;
    auto conn = g_ui_notifier.BlockTipChanged_connect([&](SynchronizationState, const CBlockIndex* tip) {
        EXPECT_EQ(tip, &index);
        ++tip_signals;
    });
    EXPECT_FALSE(WITH_LOCK(node.notifications.m_tip_mutex, return node.notifications.TipHash()).has_value());

    index.nHeight = 99;
    EXPECT_EQ(node.notifications.blockTip(state, index), kernel::InterruptResult{});
    EXPECT_EQ(node.requests, 0);
    EXPECT_EQ(WITH_LOCK(node.notifications.m_tip_mutex, return node.notifications.TipHash()), hash);

    index.nHeight = 100;
    EXPECT_EQ(node.notifications.blockTip(state, index), kernel::InterruptResult{kernel::Interrupted{}});
    EXPECT_EQ(node.requests, 1);
    index.nHeight = 101;
    EXPECT_EQ(node.notifications.blockTip(state, index), kernel::InterruptResult{kernel::Interrupted{}});
    EXPECT_EQ(node.requests, 2);
    EXPECT_EQ(tip_signals, 3);

    // A refused request is logged and the answer stays interrupted.
    LogCapture log;
    node.accept = false;
    EXPECT_EQ(node.notifications.blockTip(state, index), kernel::InterruptResult{kernel::Interrupted{}});
    EXPECT_TRUE(log.Contains("Failed to send shutdown signal after reaching stop height\n")) << log.Text();
    conn.disconnect();
}

TEST(KernelNotificationsTest, NoStopHeightNeverInterrupts)
{
    KnNode node;
    ArgsManager args;
    KnParse(args, {});
    node::ReadNotificationOptions(args, node.notifications);
    uint256 hash{uint256::ONE};
    CBlockIndex index;
    index.phashBlock = &hash;
    index.nHeight = 1'000'000;
    EXPECT_EQ(node.notifications.blockTip(static_cast<SynchronizationState>(2), index), kernel::InterruptResult{});
    EXPECT_EQ(node.requests, 0);
}

TEST(KernelNotificationsTest, AlertNotifyGetsOnlySafeCharactersOncePerChange)
{
    TempDir dir{"tw_alertnotify"};
    const fs::path script = dir / "record.sh";
    {
        std::ofstream f{script};
        f << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$2\"\n";
    }
    const fs::path out1 = dir / "out1";
    const fs::path out2 = dir / "out2";
    const std::string cmd1 = "/bin/sh " + fs::PathToString(script) + " %s " + fs::PathToString(out1);
    const std::string cmd2 = "/bin/sh " + fs::PathToString(script) + " %s " + fs::PathToString(out2);

    KnNode node;
    ArgsManager args;
    const std::string arg1 = "-alertnotify=" + cmd1;
    const std::string arg2 = "-alertnotify=" + cmd2;
    KnParse(args, {arg1.c_str(), arg2.c_str()});
    node::ReadNotificationOptions(args, node.notifications);

    const std::string hostile = "evil \"quote\" $HOME `id` back\\slash %s it's fine.";
    node.notifications.warningSet(kernel::WarningKind::UnknownBlockVersions, Untranslated(hostile), /*update=*/true);
    EXPECT_EQ(KnWaitLines(out1, 1), "evil quote HOME id backslash s its fine.\n");
    EXPECT_EQ(KnWaitLines(out2, 1), "evil quote HOME id backslash s its fine.\n");

    // The same text again, and an insert-only set of a warning in force: no command.
    node.notifications.warningSet(kernel::WarningKind::UnknownBlockVersions, Untranslated(hostile), /*update=*/true);
    node.notifications.warningSet(kernel::WarningKind::UnknownBlockVersions, Untranslated("other"), /*update=*/false);
    // A changed text runs both commands again; its line comes after any stray one would have.
    node.notifications.warningSet(kernel::WarningKind::UnknownBlockVersions, Untranslated("second (text)"), /*update=*/true);
    EXPECT_EQ(KnWaitLines(out1, 2), "evil quote HOME id backslash s its fine.\nsecond (text)\n");
    EXPECT_EQ(KnWaitLines(out2, 2), "evil quote HOME id backslash s its fine.\nsecond (text)\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(KnReadFile(out1), "evil quote HOME id backslash s its fine.\nsecond (text)\n");

    node.notifications.warningUnset(kernel::WarningKind::UnknownBlockVersions);
    EXPECT_TRUE(node.warnings.AllMessages().empty());
}

TEST(KernelNotificationsTest, NoAlertNotifyStartsNoThread)
{
    KnNode node;
    ArgsManager args;
    KnParse(args, {});
    node::ReadNotificationOptions(args, node.notifications);
    const std::set<std::string> before{KnThreadIds()};
    node.notifications.warningSet(kernel::WarningKind::UnknownRulesActivated, Untranslated("rules"), false);
    for (const std::string& id : KnThreadIds()) EXPECT_TRUE(before.contains(id)) << "a new thread " << id;
    EXPECT_EQ(node.warnings.AllMessages().size(), 1U);
}

TEST(KernelNotificationsTest, AlertNotifyWithoutAThreadIsDroppedAndTheWarningStays)
{
    KnNode node;
    ArgsManager args;
    KnParse(args, {"-alertnotify=echo %s"});
    node::ReadNotificationOptions(args, node.notifications);
    LogCapture log;
    {
        NoNewThreads no_threads;
        node.notifications.warningSet(kernel::WarningKind::SoftwareExpiry, Untranslated("expires soon"), /*update=*/false);
    }
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "[warning] Dropped -alertnotify command (cannot start a thread: Resource temporarily unavailable (11)): echo \"expires soon\"\n"});
    ASSERT_EQ(node.warnings.AllMessages().size(), 1U);
    EXPECT_EQ(node.warnings.AllMessages()[0].original, "expires soon");
}

TEST(KernelNotificationsTest, BlocksLostBeforeThePeersExistAreHandedToThemAndNoneAfterThey)
{
    KnNode node;
    CBlockIndex lost_early, stored_again, lost_later, after_shutdown;
    lost_early.nHeight = 5;
    stored_again.nHeight = 6;
    lost_later.nHeight = 7;
    after_shutdown.nHeight = 8;
    {
        LOCK(cs_main);
        // A host that creates no peers: nobody can download it, the loss is fatal at once.
        EXPECT_FALSE(node.notifications.blockDataLost(lost_early, Untranslated("five")));
        node.notifications.m_refetcher_follows = true;
        // While the chainstate loads there is no refetcher yet: the blocks are kept for it.
        EXPECT_TRUE(node.notifications.blockDataLost(lost_early, Untranslated("five")));
        EXPECT_TRUE(node.notifications.blockDataLost(stored_again, Untranslated("six")));
        stored_again.nStatus |= BLOCK_HAVE_DATA;
    }
    std::vector<std::pair<int, std::string>> handed;
    node.notifications.SetBlockRefetcher([&](const CBlockIndex& index, const bilingual_str& error) {
        handed.emplace_back(index.nHeight, error.original);
        return true;
    });
    EXPECT_EQ(handed, (std::vector<std::pair<int, std::string>>{{5, "five"}})) << "the one stored again meanwhile is left out";
    {
        LOCK(cs_main);
        EXPECT_TRUE(node.notifications.blockDataLost(lost_later, Untranslated("seven")));
    }
    EXPECT_EQ(handed.size(), 2u);
    // Cleared at shutdown: nobody downloads a block any more, and the loss is fatal at once.
    node.notifications.SetBlockRefetcher({});
    LOCK(cs_main);
    EXPECT_FALSE(node.notifications.blockDataLost(after_shutdown, Untranslated("eight")));
    EXPECT_EQ(handed.size(), 2u);
}

TEST(AbortNodeTest, ReportsStopsAndSetsFatalWarning)
{
    LogCapture log;
    const fs::path saved = GetLogger().m_file_path;
    GetLogger().m_file_path = fs::path{"/data/dir"} / "debug.log";
    std::vector<std::string> shown;
    auto conn = g_ui_notifier.ThreadSafeMessageBox_connect([&](const bilingual_str& m, const std::string&, unsigned int) {
        shown.push_back(m.original);
        return false;
    });

    KnNode node;
    node.notifications.fatalError(Untranslated("disk full"));
    const std::string expected = "A fatal internal error occurred, see debug.log for details: disk full";
    EXPECT_EQ(shown, (std::vector<std::string>{expected}));
    EXPECT_EQ(node.exit_status, 1);
    EXPECT_EQ(node.requests, 1);
    ASSERT_EQ(node.warnings.AllMessages().size(), 1U);
    EXPECT_EQ(node.warnings.AllMessages()[0].original, "disk full");

    // A refused request is logged; without shutdown on fatal errors none is made. The stop under way
    // says what its cause led to in the log only: the first message stays the one on standard error.
    node.accept = false;
    node.notifications.flushError(Untranslated("write failed"));
    EXPECT_EQ(node.requests, 2);
    EXPECT_TRUE(log.Contains("Failed to send shutdown signal\n")) << log.Text();
    EXPECT_EQ(shown, (std::vector<std::string>{expected}));
    EXPECT_TRUE(log.Contains("A fatal internal error occurred, see debug.log for details: write failed\n")) << log.Text();
    node.notifications.m_shutdown_on_fatal = false;
    node.notifications.fatalError(Untranslated("again"));
    EXPECT_EQ(node.requests, 2);
    // The first fatal text stays in force.
    EXPECT_EQ(node.warnings.AllMessages()[0].original, "disk full");

    // No warnings object and no request: only the report and the exit status.
    std::atomic<int> status{0};
    node::AbortNode({}, status, Untranslated("bare"), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(shown.back(), "A fatal internal error occurred, see debug.log for details: bare");

    // A stop that is no internal error says its message as it stands, once as well.
    std::atomic<int> stop_status{0};
    int stop_requests{0};
    const auto request{[&] { return ++stop_requests > 0; }};
    node::StopNode(request, stop_status, Untranslated("Disk space is too low for \"/x\": 3 MiB free, at least 100 MiB needed."));
    node::StopNode(request, stop_status, Untranslated("Disk space is too low for \"/x\": 3 MiB free, at least 50 MiB needed."));
    EXPECT_EQ(stop_status, 1);
    EXPECT_EQ(stop_requests, 2);
    EXPECT_EQ(shown.back(), "Disk space is too low for \"/x\": 3 MiB free, at least 100 MiB needed.");
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& m) { return m.starts_with("Disk space"); }), 1);

    conn.disconnect();
    GetLogger().m_file_path = saved;
}

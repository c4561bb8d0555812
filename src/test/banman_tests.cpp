// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <banman.h>
#include <common/interface_ui.h>
#include <logging.h>
#include <net_types.h>
#include <netaddress.h>
#include <netbase.h>
#include <scheduler.h>
#include <sync.h>
#include <test/util/banman.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int64_t BANMAN_T0{1'700'000'000};
constexpr int64_t BANMAN_INT64_MAX{std::numeric_limits<int64_t>::max()};

std::string BanManReadFile(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

/** Waits up to ten seconds for the condition, which another thread makes true. */
bool BanManWaitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 10'000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

class BanManTest : public ::testing::Test
{
protected:
    TempDir dir;
    fs::path base{dir / "banlist"};
    fs::path json{dir / "banlist.json"};
    UiNotifier ui;
    std::atomic<int> notifications{0};
    boost::signals2::scoped_connection connection;

    void SetUp() override
    {
        SetMockTime(BANMAN_T0);
        connection = ui.BanListChanged_connect([this] { ++notifications; });
    }
    void TearDown() override { SetMockTime(0); }

    CNetAddr Addr(const std::string& ip) const { return LookupNumeric(ip, 0); }
    CSubNet Net(const std::string& text) const { return LookupSubNet(text); }
};

} // namespace

TEST_F(BanManTest, BansAreNeverShortened)
{
    BanMan banman{base, &ui, 86400};
    const CSubNet net = Net("1.2.3.4");
    banman.Ban(net, 1000);
    EXPECT_EQ(notifications, 1);
    banmap_t bans;
    banman.GetBanned(bans);
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[net].m_ban_until, BANMAN_T0 + 1000);
    EXPECT_EQ(bans[net].m_create_time, BANMAN_T0);

    // Equal or earlier end: nothing changes, nothing is said, nothing is written.
    fs::remove(json);
    SetMockTime(BANMAN_T0 + 10);
    banman.Ban(net, 990);
    banman.Ban(net, 500);
    banman.Ban(net, BANMAN_T0 + 1000, /*since_unix_epoch=*/true);
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(fs::exists(json));
    banman.GetBanned(bans);
    EXPECT_EQ(bans[net].m_ban_until, BANMAN_T0 + 1000);

    // A later end replaces the entry with its creation time.
    banman.Ban(net, 991);
    EXPECT_EQ(notifications, 2);
    banman.GetBanned(bans);
    EXPECT_EQ(bans[net].m_ban_until, BANMAN_T0 + 1001);
    EXPECT_EQ(bans[net].m_create_time, BANMAN_T0 + 10);
    EXPECT_NE(BanManReadFile(json).find(strprintf("\"banned_until\": %d", BANMAN_T0 + 1001)), std::string::npos);
}

TEST_F(BanManTest, EndTimes)
{
    BanMan banman{base, &ui, 3600};
    struct Case {
        std::string subnet;
        int64_t offset;
        bool since_epoch;
        int64_t until;
    };
    const std::vector<Case> cases{
        {"1.0.0.1", 0, false, BANMAN_T0 + 3600},
        {"1.0.0.2", -50, true, BANMAN_T0 + 3600}, // a non-positive offset ignores the epoch flag
        {"1.0.0.3", 0, true, BANMAN_T0 + 3600},
        {"1.0.0.4", 200, false, BANMAN_T0 + 200},
        {"1.0.0.5", BANMAN_T0 + 5000, true, BANMAN_T0 + 5000},
        {"1.0.0.6", BANMAN_INT64_MAX, false, BANMAN_INT64_MAX}, // saturates
        {"1.0.0.7", BANMAN_INT64_MAX - 5, false, BANMAN_INT64_MAX},
        {"1.0.0.8", BANMAN_INT64_MAX, true, BANMAN_INT64_MAX},
    };
    for (const Case& c : cases) banman.Ban(Net(c.subnet), c.offset, c.since_epoch);
    banmap_t bans;
    banman.GetBanned(bans);
    ASSERT_EQ(bans.size(), cases.size());
    for (const Case& c : cases) EXPECT_EQ(bans[Net(c.subnet)].m_ban_until, c.until) << c.subnet;
    for (const Case& c : cases) EXPECT_TRUE(banman.IsBanned(Net(c.subnet))) << c.subnet;

    // A default duration that overflows saturates too.
    BanMan forever{dir / "other", nullptr, BANMAN_INT64_MAX};
    forever.Ban(Addr("2.2.2.2"));
    forever.GetBanned(bans);
    EXPECT_EQ(bans.begin()->second.m_ban_until, BANMAN_INT64_MAX);

    // A past end time since the epoch is stored, never in force, and swept by the dump that follows.
    const int before = notifications;
    banman.Ban(Net("3.3.3.3"), BANMAN_T0 - 10, /*since_unix_epoch=*/true);
    EXPECT_EQ(notifications, before + 2); // the ban, then the sweep that removed it
    EXPECT_FALSE(banman.IsBanned(Net("3.3.3.3")));
    EXPECT_FALSE(BanManTestAccess{banman}.Map().contains(Net("3.3.3.3")));
}

TEST_F(BanManTest, InForceWhileNowIsBeforeTheEnd)
{
    BanMan banman{base, &ui, 86400};
    banman.Ban(Net("10.0.0.0/8"), 100);
    EXPECT_TRUE(banman.IsBanned(Addr("10.1.2.3")));
    EXPECT_FALSE(banman.IsBanned(Net("10.1.2.3/32")));
    EXPECT_TRUE(banman.IsBanned(Net("10.0.0.0/8")));
    EXPECT_FALSE(banman.IsBanned(Addr("11.1.2.3")));

    SetMockTime(BANMAN_T0 + 99);
    EXPECT_TRUE(banman.IsBanned(Addr("10.1.2.3")));
    EXPECT_TRUE(banman.IsBanned(Net("10.0.0.0/8")));

    SetMockTime(BANMAN_T0 + 100);
    EXPECT_FALSE(banman.IsBanned(Addr("10.1.2.3")));
    EXPECT_FALSE(banman.IsBanned(Net("10.0.0.0/8")));
    // Checks do not sweep; reports do, and never show an expired ban.
    EXPECT_EQ(BanManTestAccess{banman}.Map().size(), 1u);
    GetLogger().EnableCategory(VLog::NET);
    LogCapture log;
    banmap_t bans;
    banman.GetBanned(bans);
    GetLogger().DisableCategory(VLog::NET);
    EXPECT_TRUE(bans.empty());
    EXPECT_TRUE(log.Contains("Removed banned node address/subnet: 10.0.0.0/8\n"));
    EXPECT_TRUE(BanManTestAccess{banman}.Dirty());
}

TEST_F(BanManTest, UnbanClearAndNotificationOrder)
{
    BanMan banman{base, &ui, 86400};
    // What the file holds when each notification arrives.
    std::vector<std::string> seen;
    boost::signals2::scoped_connection reader = ui.BanListChanged_connect([&] { seen.push_back(BanManReadFile(json)); });

    EXPECT_FALSE(banman.Unban(Addr("5.5.5.5")));
    EXPECT_TRUE(seen.empty());

    banman.Ban(Addr("5.5.5.5"), 100);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].find("5.5.5.5"), std::string::npos); // notified before the dump
    EXPECT_NE(BanManReadFile(json).find("5.5.5.5/32"), std::string::npos);

    EXPECT_TRUE(banman.Unban(Addr("5.5.5.5")));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find("5.5.5.5"), std::string::npos); // notified before the dump
    EXPECT_EQ(BanManReadFile(json).find("5.5.5.5"), std::string::npos);
    EXPECT_FALSE(banman.Unban(Addr("5.5.5.5")));

    banman.Ban(Addr("6.6.6.6"), 100);
    banman.ClearBanned();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].find("6.6.6.6"), std::string::npos); // dumped before the notification

    // Clearing an empty list still writes once and notifies.
    fs::remove(json);
    banman.ClearBanned();
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_TRUE(fs::exists(json));
}

TEST_F(BanManTest, LoadSweepsAndAFailedDumpIsRetried)
{
    {
        LogCapture log;
        std::vector<std::string> messages;
        boost::signals2::scoped_connection init = ui.InitMessage_connect([&](const std::string& m) { messages.push_back(m); });
        BanMan banman{base, &ui, 86400};
        EXPECT_EQ(messages, std::vector<std::string>{"Loading banlist…"});
        EXPECT_TRUE(log.Contains("Recreating the banlist database\n"));
        EXPECT_TRUE(fs::exists(json));
        banman.Ban(Addr("7.7.7.7"), 50);
        banman.Ban(Addr("8.8.8.8"), 5000);

        // The file cannot be replaced: the dump fails and the list stays dirty.
        fs::remove(json);
        fs::create_directories(json / "inside");
        banman.Ban(Addr("9.9.9.9"), 5000);
        EXPECT_TRUE(BanManTestAccess{banman}.Dirty());
        fs::remove_all(json);
        banman.DumpBanlist();
        EXPECT_FALSE(BanManTestAccess{banman}.Dirty());
        EXPECT_NE(BanManReadFile(json).find("9.9.9.9/32"), std::string::npos);
    }

    // At the next start one ban has expired: it is swept at load and the file rewritten.
    SetMockTime(BANMAN_T0 + 60);
    GetLogger().EnableCategory(VLog::NET);
    LogCapture log;
    BanMan banman{base, nullptr, 86400};
    GetLogger().DisableCategory(VLog::NET);
    EXPECT_TRUE(log.Contains("Loaded 2 banned node addresses/subnets  "));
    EXPECT_TRUE(log.Contains("Flushed 2 banned node addresses/subnets to disk  "));
    EXPECT_EQ(BanManReadFile(json).find("7.7.7.7"), std::string::npos);
    EXPECT_TRUE(banman.IsBanned(Addr("8.8.8.8")));
}

TEST_F(BanManTest, Discouragement)
{
    BanMan banman{base, &ui, 86400};
    EXPECT_FALSE(banman.IsDiscouraged(Addr("1.2.3.4")));
    banman.Discourage(Addr("1.2.3.4"));
    EXPECT_TRUE(banman.IsDiscouraged(Addr("1.2.3.4")));
    EXPECT_FALSE(banman.IsDiscouraged(Addr("1.2.3.5")));
    EXPECT_FALSE(banman.IsBanned(Addr("1.2.3.4")));
    EXPECT_EQ(notifications, 0);
    // Not kept across a restart.
    BanMan restarted{dir / "second", &ui, 86400};
    EXPECT_FALSE(restarted.IsDiscouraged(Addr("1.2.3.4")));
}

TEST_F(BanManTest, TimedSweepsOnlyOnceStarted)
{
    CScheduler scheduler;
    BanMan banman{base, &ui, 86400};
    BanManTestAccess access{banman};
    banman.Ban(Addr("1.1.1.1"), 100);
    EXPECT_EQ(access.Generation(), 0u);

    // Without a scheduler nothing starts.
    banman.StartScheduledSweeps();
    EXPECT_FALSE(access.SweepsStarted());
    EXPECT_EQ(access.Generation(), 0u);

    banman.SetScheduler(&scheduler);
    banman.StartScheduledSweeps();
    EXPECT_TRUE(access.SweepsStarted());
    EXPECT_EQ(access.Generation(), 1u);
    EXPECT_EQ(access.NextSweep(), BANMAN_T0 + 100);
    // A second start does nothing.
    banman.StartScheduledSweeps();
    EXPECT_EQ(access.Generation(), 1u);
    // A ban ending later does not reschedule; one ending earlier does.
    banman.Ban(Addr("1.1.1.2"), 200);
    EXPECT_EQ(access.Generation(), 1u);
    banman.Ban(Addr("1.1.1.3"), BANMAN_INT64_MAX);
    EXPECT_EQ(access.Generation(), 1u);
    banman.Ban(Addr("1.1.1.4"), 10);
    EXPECT_EQ(access.Generation(), 2u);
    EXPECT_EQ(access.NextSweep(), BANMAN_T0 + 10);
}

TEST_F(BanManTest, OneCurrentTimedSweep)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.RunServiceLoop(); }};
    {
        BanMan banman{base, &ui, 86400};
        BanManTestAccess access{banman};
        banman.SetScheduler(&scheduler);
        banman.StartScheduledSweeps();
        EXPECT_EQ(access.Generation(), 0u);
        EXPECT_EQ(access.NextSweep(), BANMAN_INT64_MAX);

        banman.Ban(Addr("1.1.1.1"), 100); // A: task 1 for t+100
        EXPECT_EQ(access.Generation(), 1u);
        banman.Ban(Addr("2.2.2.2"), 50); // B: task 2 for t+50
        EXPECT_EQ(access.Generation(), 2u);
        const int before = notifications;

        // At t+50 task 2 sweeps B and queues task 3 for t+100.
        SetMockTime(BANMAN_T0 + 50);
        scheduler.MockForward(50s);
        ASSERT_TRUE(BanManWaitFor([&] { return access.Generation() == 3; }));
        EXPECT_EQ(notifications, before + 1);
        EXPECT_EQ(access.Map().size(), 1u);
        EXPECT_TRUE(access.Map().contains(Net("1.1.1.1")));
        EXPECT_EQ(access.NextSweep(), BANMAN_T0 + 100);

        // At t+100 task 1 is stale and does nothing; task 3 sweeps A and queues nothing more.
        SetMockTime(BANMAN_T0 + 100);
        scheduler.MockForward(50s);
        ASSERT_TRUE(BanManWaitFor([&] { return access.Map().empty(); }));
        ASSERT_TRUE(BanManWaitFor([&] { return access.NextSweep() == BANMAN_INT64_MAX; }));
        EXPECT_EQ(notifications, before + 2);
        EXPECT_EQ(access.Generation(), 3u);

        // A ban to the end of time needs no sweep; one just short of it is queued beyond the steady
        // clock's reach, where it never fires.
        banman.Ban(Addr("3.3.3.3"), BANMAN_INT64_MAX);
        EXPECT_EQ(access.Generation(), 3u);
        banman.Ban(Addr("3.3.3.4"), BANMAN_INT64_MAX - 1, /*since_unix_epoch=*/true);
        EXPECT_EQ(access.Generation(), 4u);
        EXPECT_EQ(access.NextSweep(), BANMAN_INT64_MAX - 1);
        scheduler.MockForward(3600s);
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(access.Map().contains(Net("3.3.3.3")));
        EXPECT_TRUE(access.Map().contains(Net("3.3.3.4")));
        // The scheduler stops before the ban manager goes.
        scheduler.stop();
    }
}

TEST_F(BanManTest, ConcurrentUse)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.RunServiceLoop(); }};
    {
        BanMan banman{base, &ui, 86400};
        banman.SetScheduler(&scheduler);
        banman.StartScheduledSweeps();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 30; ++i) {
                    const CNetAddr addr = LookupNumeric(strprintf("%d.%d.1.1", 10 + t, i), 0);
                    banman.Ban(addr, 1 + i % 5);
                    banman.Discourage(addr);
                    EXPECT_TRUE(banman.IsDiscouraged(addr));
                    (void)banman.IsBanned(addr);
                    if (i % 3 == 0) banman.Unban(addr);
                    if (i % 10 == 0) {
                        banmap_t bans;
                        banman.GetBanned(bans);
                        banman.DumpBanlist();
                    }
                }
            });
        }
        SetMockTime(BANMAN_T0 + 3);
        scheduler.MockForward(3s);
        for (auto& thread : threads) thread.join();
        SetMockTime(BANMAN_T0 + 10);
        scheduler.MockForward(10s);
        ASSERT_TRUE(BanManWaitFor([&] { return BanManTestAccess{banman}.Map().empty(); }));
        scheduler.stop();
    }
    EXPECT_NE(BanManReadFile(json).find("\"banned_nets\": [\n    ]"), std::string::npos);
}

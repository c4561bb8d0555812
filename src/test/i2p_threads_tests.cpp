// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <i2p.h>

#include <logging.h>
#include <test/util/fake_sam.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both tests dial this one peer, on port 0. A failed parse is recorded as a test failure, but an
// address is still returned.
CService I2pThreadsPeer()
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecial("caepgktmelgd47vxo3xhcfqr4wdvyd77hfcg4ng2snopukspybta.b32.i2p"));
    return CService{addr, 0};
}

TEST(I2pThreadsTest, ConnectFromSeveralThreadsWhileListeningAndAccepting)
{
    LogCapture capture;
    // The search for keys at the end only means something if the I2P category's messages reach the
    // captured log.
    GetLogger().EnableCategory(VLog::I2P);
    FakeSamBridge bridge;
    bridge.Command(R"({"cmd": "accept", "mode": "peer", "delay": 0.01})");
    TempDir dir{"tw_i2p_threads"};
    // Declared before the session, which is given its address, so it is destroyed after the
    // session even when the test leaves early.
    CThreadInterrupt interrupt;
    // On the heap, so that no later test's lock takes its address.
    auto session{std::make_unique<i2p::sam::Session>(dir / "i2p_private_key", bridge.Endpoint(), &interrupt)};

    constexpr int CONNECTS{8};
    constexpr int ACCEPTS{8};
    // Atomic because three threads add to the first count; with 8 connects each it must end at 24.
    std::atomic<int> connected{0}, accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CONNECTS; ++i) {
                i2p::Connection conn;
                bool proxy_error{false};
                if (session->Connect(I2pThreadsPeer(), conn, proxy_error) && conn.stream) ++connected;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < ACCEPTS; ++i) {
            i2p::Connection conn;
            if (session->Listen(conn) && session->Accept(conn) && conn.remote.ToStringAddr() == bridge.PeerName()) {
                ++accepted;
            }
        }
    });
    // The threads hold references to the session and the counters, so all must finish before the
    // totals are read and the session is reset.
    for (auto& t : threads) t.join();

    EXPECT_EQ(connected.load(), 3 * CONNECTS);
    EXPECT_EQ(accepted.load(), ACCEPTS);
    // All of it on one session, created once however the threads raced for it.
    EXPECT_EQ(bridge.Sessions().size(), 1u);
    EXPECT_EQ(bridge.RequestsStartingWith("DEST GENERATE").size(), 1u);
    // Ending the session before the log text is taken lets the key search also cover anything
    // logged during teardown.
    session.reset();
    GetLogger().DisableCategory(VLog::I2P);
    const std::string text{capture.Text()};
    for (const std::string& key : bridge.KnownKeys()) EXPECT_EQ(text.find(key), std::string::npos);
}

TEST(I2pThreadsTest, AStalledConnectDoesNotHoldUpOthers)
{
    LogCapture capture;
    FakeSamBridge bridge;
    CThreadInterrupt interrupt;
    auto session{std::make_unique<i2p::sam::Session>(bridge.Endpoint(), &interrupt)};
    {
        // This first connect gets the session set up and accounts for one lookup, so the override
        // below catches the lookup of the stalled thread.
        i2p::Connection conn;
        bool proxy_error{false};
        ASSERT_TRUE(session->Connect(I2pThreadsPeer(), conn, proxy_error));
    }
    // The next lookup is never answered.
    bridge.Command(R"({"cmd": "override", "match": "NAMING LOOKUP", "reply": null, "times": 1})");
    // Starts as true, so the final check for false passes only if the stalled call has returned
    // failure.
    std::atomic<bool> stalled_result{true};
    std::thread stalled{[&] {
        i2p::Connection conn;
        bool proxy_error{false};
        stalled_result = session->Connect(I2pThreadsPeer(), conn, proxy_error);
    }};
    // Wait until the stalled lookup has reached the bridge, then connect beside it.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    // One lookup came from the first connect, so a count of 2 shows that the stalled thread has
    // used up the single override. Connecting sooner could let this thread take it instead.
    while (bridge.RequestsStartingWith("NAMING LOOKUP").size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    ASSERT_EQ(bridge.RequestsStartingWith("NAMING LOOKUP").size(), 2u);
    i2p::Connection conn;
    bool proxy_error{false};
    EXPECT_TRUE(session->Connect(I2pThreadsPeer(), conn, proxy_error));

    // Triggered only after the second connect has succeeded, since the whole session shares this
    // interrupt. It makes the unanswered call give up so that the join can return.
    interrupt.Trigger();
    stalled.join();
    EXPECT_FALSE(stalled_result.load());
    session.reset();
}

} // namespace

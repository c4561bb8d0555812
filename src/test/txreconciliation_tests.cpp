// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <logging.h>
#include <node/txreconciliation.h>
#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TxReconciliationTest, RegisterOutcomes)
{
    GetLogger().EnableCategory(VLog::TXRECONCILIATION);
    LogCapture log;
    TxReconciliationTracker tracker(TXRECONCILIATION_VERSION);
    // Never pre-registered: nothing is created.
    EXPECT_EQ(tracker.RegisterPeer(0, true, 1, 1), ReconciliationRegisterResult::NotFound);
    // The failed call must leave no trace, or a peer that skipped pre-registration would count as
    // registered.
    EXPECT_FALSE(tracker.IsRegistered(0));

    tracker.PreRegisterPeer(1);
    EXPECT_TRUE(log.Contains("Pre-register peer=1"));
    EXPECT_FALSE(tracker.IsRegistered(1));
    // Version 0: a violation, and the peer stays pre-registered so a valid offer still works.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 0, 1), ReconciliationRegisterResult::ProtocolViolation);
    EXPECT_FALSE(tracker.IsRegistered(1));
    // A version of 7 is accepted where 0 was refused, so a peer may offer a high number without
    // being treated as faulty.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 7, 1), ReconciliationRegisterResult::Success);
    EXPECT_TRUE(log.Contains("Register peer=1 (inbound=1)"));
    EXPECT_TRUE(tracker.IsRegistered(1));
    const auto first = tracker.GetPeerState(1);
    ASSERT_TRUE(first.has_value());
    // The second argument of RegisterPeer says whether the peer is inbound. For an inbound peer
    // the other side initiates.
    EXPECT_FALSE(first->m_is_initiator);
    // Registering again keeps the first state.
    EXPECT_EQ(tracker.RegisterPeer(1, false, 1, 999), ReconciliationRegisterResult::AlreadyRegistered);
    // The repeated call passed the opposite direction and a different salt. Had it overwritten the
    // state, the salts or the role compared here would differ.
    const auto again = tracker.GetPeerState(1);
    EXPECT_EQ(again->m_salt_k0, first->m_salt_k0);
    EXPECT_EQ(again->m_salt_k1, first->m_salt_k1);
    EXPECT_FALSE(again->m_is_initiator);

    // Outbound peers: we initiate.
    tracker.PreRegisterPeer(2);
    EXPECT_EQ(tracker.RegisterPeer(2, false, 1, 5), ReconciliationRegisterResult::Success);
    EXPECT_TRUE(tracker.GetPeerState(2)->m_is_initiator);

    tracker.ForgetPeer(1);
    EXPECT_TRUE(log.Contains("Forget txreconciliation state of peer=1"));
    EXPECT_FALSE(tracker.IsRegistered(1));
    // NotFound, and not AlreadyRegistered, shows that forgetting also removes the
    // pre-registration. The peer would have to start again with PreRegisterPeer.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 1, 1), ReconciliationRegisterResult::NotFound);
    // Forgetting an unknown peer logs nothing.
    const size_t lines = log.lines.size();
    tracker.ForgetPeer(42);
    EXPECT_EQ(log.lines.size(), lines);
}

TEST(TxReconciliationTest, BothSidesDeriveTheSameSalt)
{
    TxReconciliationTracker a(TXRECONCILIATION_VERSION), b(TXRECONCILIATION_VERSION);
    // Each tracker returns its own salt, which the test hands to the other one as the remote salt.
    // The peer ids 1 and 9 differ on purpose: the derived keys must not depend on local ids or on
    // who initiates.
    const uint64_t salt_a = a.PreRegisterPeer(1);
    const uint64_t salt_b = b.PreRegisterPeer(9);
    ASSERT_EQ(a.RegisterPeer(1, false, 1, salt_b), ReconciliationRegisterResult::Success);
    ASSERT_EQ(b.RegisterPeer(9, true, 1, salt_a), ReconciliationRegisterResult::Success);
    // The ASSERT lines above must pass first, since dereferencing an empty optional is undefined
    // behaviour.
    const auto sa = *a.GetPeerState(1), sb = *b.GetPeerState(9);
    EXPECT_EQ(sa.m_salt_k0, sb.m_salt_k0);
    EXPECT_EQ(sa.m_salt_k1, sb.m_salt_k1);
    EXPECT_TRUE(sa.m_is_initiator);
    EXPECT_FALSE(sb.m_is_initiator);
}

TEST(TxReconciliationTest, SaltKnownAnswers)
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/txreconciliation_salts.txt"};
    ASSERT_TRUE(in.good());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields{line};
        std::string a, b, full, k0, k1;
        // Columns are split on whitespace and read in order. The third is read just to reach k0
        // and k1 and is not compared.
        fields >> a >> b >> full >> k0 >> k1;
        // Values are parsed as hexadecimal. A malformed or absent field makes stoull throw, which
        // fails the test instead of skipping the row.
        const auto state = ComputeReconciliationSalt(true, std::stoull(a, nullptr, 16), std::stoull(b, nullptr, 16));
        EXPECT_EQ(state.m_salt_k0, std::stoull(k0, nullptr, 16)) << line;
        EXPECT_EQ(state.m_salt_k1, std::stoull(k1, nullptr, 16)) << line;
        ++rows;
    }
    // Without this check a data file holding nothing but comments would pass.
    EXPECT_GT(rows, 0);
}

TEST(TxReconciliationTest, ConcurrentCalls)
{
    TxReconciliationTracker tracker(TXRECONCILIATION_VERSION);
    std::vector<std::thread> threads;
    std::atomic<int> registered{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while threads run. The
        // rest is captured by reference, which holds because all threads are joined before those
        // objects go away.
        threads.emplace_back([&, t] {
            for (NodeId i = 0; i < 200; ++i) {
                // Threads get separate ranges, 0 to 199, 1000 to 1199 and so on, so no two compete
                // for the same id. The shared peer 99999 lies outside all of them.
                const NodeId peer = t * 1000 + i;
                tracker.PreRegisterPeer(peer);
                // Every thread also touches a shared peer.
                tracker.PreRegisterPeer(99999);
                if (tracker.RegisterPeer(peer, i % 2 == 0, 1, static_cast<uint64_t>(i)) == ReconciliationRegisterResult::Success) {
                    ++registered;
                }
                // The result is ignored because one thread wins the registration and later calls
                // find the peer already there.
                tracker.RegisterPeer(99999, true, 1, 3);
                if (tracker.IsRegistered(peer) && i % 3 == 0) tracker.ForgetPeer(peer);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each of the 4 x 200 private peers registers once, before it may be forgotten, so the total
    // does not depend on scheduling.
    EXPECT_EQ(registered.load(), 800);
    EXPECT_TRUE(tracker.IsRegistered(99999));
    // Peers 1 and 3 both belong to thread 0. Index 3 is a multiple of 3 and was forgotten, while
    // index 1 was kept.
    EXPECT_TRUE(tracker.IsRegistered(1));
    EXPECT_FALSE(tracker.IsRegistered(3));
}

} // namespace

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/validation.h>
#include <logging.h>
#include <node/txdownloadman_impl.h>
#include <policy/packages.h>
#include <random.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <test/util/policy_pool.h>
#include <txmempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TxValidationState TxDlState(TxValidationResult result)
{
    TxValidationState state;
    state.Invalid(result, "test");
    return state;
}

uint256 TxDlHash(uint32_t n)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    h.data()[31] = 0xd1;
    return h;
}

/** A download manager over a real (empty) mempool, with mock time. */
class TxDownloadTest : public ::testing::Test
{
protected:
    PolicyPool m_pool;
    FastRandomContext m_rng{true};
    node::TxDownloadManagerImpl m_dl{node::TxDownloadSettings{*m_pool.pool, m_rng, 100, true}};
    const microseconds m_now{seconds{1'700'000'000}};
    uint32_t m_counter{0};

    void SetUp() override { SetMockTime(std::chrono::duration_cast<seconds>(m_now)); }
    void TearDown() override { SetMockTime(0); }

    /** A transaction spending the outpoints; with_witness puts a witness item on input 0. */
    CTransactionRef MakeTx(const std::vector<COutPoint>& prevouts, bool with_witness = false, uint32_t n_out = 1)
    {
        CMutableTransaction mtx;
        for (const auto& p : prevouts) mtx.vin.emplace_back(p, CScript{}, 0xffffffff);
        for (uint32_t i = 0; i < n_out; ++i) mtx.vout.emplace_back(1000, CScript() << OP_2);
        if (with_witness) mtx.vin[0].scriptWitness.stack.push_back({0x01, 0x02});
        mtx.nLockTime = ++m_counter;
        return MakeTransactionRef(mtx);
    }
    COutPoint Missing()
    {
        uint256 h = TxDlHash(++m_counter);
        h.data()[30] = 0x77;
        return COutPoint{Txid::FromUint256(h), 0};
    }
};

TEST_F(TxDownloadTest, RequestDelays)
{
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    m_dl.OnPeerConnected(2, {.m_preferred = false, .m_has_relay_permission = false, .m_uses_wtxid = false});

    // By txid from a preferred peer while a witness-id peer is connected: 2 s.
    const uint256 h = TxDlHash(1);
    EXPECT_FALSE(m_dl.OnTxAnnounced(1, GenTxid::Txid(h), m_now));
    EXPECT_TRUE(m_dl.GetRequestsToSend(1, m_now + seconds{2} - microseconds{1}).empty());
    EXPECT_EQ(m_dl.GetRequestsToSend(1, m_now + seconds{2}), std::vector<GenTxid>{GenTxid::Txid(h)});

    // Make peer 2 overloaded: 100 requests in flight.
    for (uint32_t i = 0; i < 100; ++i) m_dl.OnTxAnnounced(2, GenTxid::Wtxid(TxDlHash(1000 + i)), m_now);
    EXPECT_EQ(m_dl.GetRequestsToSend(2, m_now + seconds{5}).size(), 100u);
    EXPECT_EQ(m_dl.TxRequest().InFlightCount(2), 100u);
    // By txid, non-preferred, overloaded: 6 s.
    const uint256 h2 = TxDlHash(2);
    const auto t = m_now + seconds{5};
    m_dl.OnTxAnnounced(2, GenTxid::Txid(h2), t);
    EXPECT_TRUE(m_dl.GetRequestsToSend(2, t + seconds{6} - microseconds{1}).empty());
    EXPECT_EQ(m_dl.GetRequestsToSend(2, t + seconds{6}), std::vector<GenTxid>{GenTxid::Txid(h2)});

    m_dl.OnPeerDisconnected(1);
    m_dl.OnPeerDisconnected(2);
    m_dl.CheckIsEmpty(1);
    m_dl.CheckIsEmpty(2);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, AnnouncementLimit)
{
    for (bool relay : {false, true}) {
        const NodeId peer = relay ? 11 : 10;
        m_dl.OnPeerConnected(peer, {.m_preferred = true, .m_has_relay_permission = relay, .m_uses_wtxid = true});
        for (uint32_t i = 0; i < 5000; ++i) m_dl.OnTxAnnounced(peer, GenTxid::Wtxid(TxDlHash(i + peer * 100'000)), m_now);
        EXPECT_EQ(m_dl.TxRequest().Count(peer), 5000u);
        EXPECT_FALSE(m_dl.OnTxAnnounced(peer, GenTxid::Wtxid(TxDlHash(99'999 + peer * 100'000)), m_now));
        EXPECT_EQ(m_dl.TxRequest().Count(peer), relay ? 5001u : 5000u);
        m_dl.OnPeerDisconnected(peer);
    }
    // A peer without flags is refused.
    EXPECT_FALSE(m_dl.OnTxAnnounced(12, GenTxid::Wtxid(TxDlHash(3)), m_now));
    EXPECT_EQ(m_dl.TxRequest().Size(), 0u);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, ReconsiderableParentWithChildPackage)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    m_dl.OnPeerConnected(2, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    const auto parent = MakeTx({m_pool.Fund()});
    const auto child = MakeTx({COutPoint{parent->GetHash(), 0}}, true);
    const auto other_child = MakeTx({COutPoint{parent->GetHash(), 0}}, true);

    EXPECT_EQ(m_dl.ReceivedTx(1, parent).first, true);
    auto todo = m_dl.MempoolRejectedTx(parent, TxDlState(TxValidationResult::TX_PACKAGE_RETRY), 1, true);
    EXPECT_FALSE(todo.m_package.has_value());
    EXPECT_TRUE(m_dl.ReconsiderableRejectsContains(parent->GetWitnessHash().ToUint256()));
    EXPECT_FALSE(m_dl.RecentRejectsContains(parent->GetWitnessHash().ToUint256()));

    // The child arrives: an orphan whose reconsiderable parent is tolerated; the parent is still wanted.
    todo = m_dl.MempoolRejectedTx(child, TxDlState(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(todo.m_keep_for_compact);
    EXPECT_EQ(todo.m_parent_txids, std::vector<Txid>{parent->GetHash()});
    EXPECT_TRUE(m_dl.Orphanage().HasOrphan(child->GetWitnessHash()));
    // Another peer's child of the same parent.
    m_dl.MempoolRejectedTx(other_child, TxDlState(TxValidationResult::TX_INPUTS_MISSING), 2, true);

    LogCapture log;
    auto [submit, package] = m_dl.ReceivedTx(1, parent);
    EXPECT_FALSE(submit);
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->m_transactions, (Package{parent, child}));
    EXPECT_EQ(package->m_sender_ids, (std::vector<NodeId>{1, 1}));
    EXPECT_TRUE(log.Contains("found tx " + parent->GetHash().ToString()));
    EXPECT_EQ(package->ToString(),
              "parent " + parent->GetHash().ToString() + " (wtxid=" + parent->GetWitnessHash().ToString() +
                  ", sender=1) + child " + child->GetHash().ToString() + " (wtxid=" + child->GetWitnessHash().ToString() +
                  ", sender=1)");

    // Once that package failed it is not proposed again; peer 2's child is never proposed to peer 1.
    m_dl.OnPackageRejected(package->m_transactions);
    EXPECT_FALSE(m_dl.ReceivedTx(1, parent).second.has_value());
    auto from2 = m_dl.ReceivedTx(2, parent).second;
    ASSERT_TRUE(from2.has_value());
    EXPECT_EQ(from2->m_transactions.back(), other_child);

    m_dl.OnPeerDisconnected(1);
    m_dl.OnPeerDisconnected(2);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, HopelessOrphans)
{
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    const auto p1 = MakeTx({m_pool.Fund()});
    const auto p2 = MakeTx({m_pool.Fund()});
    m_dl.MempoolRejectedTx(p1, TxDlState(TxValidationResult::TX_PACKAGE_RETRY), 1, true);
    m_dl.MempoolRejectedTx(p2, TxDlState(TxValidationResult::TX_PACKAGE_RETRY), 1, true);
    const auto child = MakeTx({COutPoint{p1->GetHash(), 0}, COutPoint{p2->GetHash(), 0}}, true);
    m_dl.OnTxAnnounced(1, GenTxid::Wtxid(child->GetWitnessHash().ToUint256()), m_now);
    auto todo = m_dl.MempoolRejectedTx(child, TxDlState(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(todo.m_parent_txids.empty());
    EXPECT_FALSE(m_dl.Orphanage().HasOrphan(child->GetWitnessHash()));
    EXPECT_TRUE(m_dl.RecentRejectsContains(child->GetHash().ToUint256()));
    EXPECT_TRUE(m_dl.RecentRejectsContains(child->GetWitnessHash().ToUint256()));
    EXPECT_EQ(m_dl.TxRequest().Size(), 0u);

    // One parent plainly rejected is enough.
    const auto p3 = MakeTx({m_pool.Fund()});
    m_dl.MempoolRejectedTx(p3, TxDlState(TxValidationResult::TX_CONSENSUS), 1, true);
    const auto child3 = MakeTx({COutPoint{p3->GetHash(), 0}, Missing()}, true);
    todo = m_dl.MempoolRejectedTx(child3, TxDlState(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(todo.m_parent_txids.empty());
    EXPECT_TRUE(m_dl.RecentRejectsContains(child3->GetWitnessHash().ToUint256()));
    EXPECT_EQ(m_dl.Orphanage().Size(), 0u);
    m_dl.OnPeerDisconnected(1);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, OrphanResolutionAndReconsideration)
{
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    m_dl.OnPeerConnected(2, {.m_preferred = false, .m_has_relay_permission = false, .m_uses_wtxid = true});
    const auto parent = MakeTx({m_pool.Fund()});
    const auto orphan = MakeTx({COutPoint{parent->GetHash(), 0}});
    auto todo = m_dl.MempoolRejectedTx(orphan, TxDlState(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(todo.m_keep_for_compact);
    EXPECT_TRUE(m_dl.Orphanage().HasOrphanFromPeer(orphan->GetWitnessHash(), 1));
    EXPECT_EQ(m_dl.TxRequest().Count(1), 1u); // the parent, by txid

    // Reconsidered from a work set and still missing inputs: nothing changes.
    const auto before = m_dl.OrphanEntries();
    todo = m_dl.MempoolRejectedTx(orphan, TxDlState(TxValidationResult::TX_INPUTS_MISSING), 1, false);
    EXPECT_FALSE(todo.m_keep_for_compact);
    EXPECT_TRUE(todo.m_parent_txids.empty());
    EXPECT_EQ(m_dl.OrphanEntries().size(), before.size());
    EXPECT_FALSE(m_dl.RecentRejectsContains(orphan->GetWitnessHash().ToUint256()));

    // Another peer announcing the orphan becomes a resolution candidate for its parent.
    EXPECT_TRUE(m_dl.OnTxAnnounced(2, GenTxid::Wtxid(orphan->GetWitnessHash().ToUint256()), m_now));
    EXPECT_TRUE(m_dl.Orphanage().HasOrphanFromPeer(orphan->GetWitnessHash(), 2));
    std::vector<NodeId> peers;
    m_dl.TxRequest().CandidatePeers(parent->GetHash().ToUint256(), peers);
    EXPECT_EQ(peers.size(), 2u);

    // The parent is accepted: the orphan is queued for one of its announcers.
    m_pool.Add(parent);
    m_dl.OnMempoolAccepted(parent);
    EXPECT_EQ(m_dl.TxRequest().Size(), 0u);
    EXPECT_TRUE(m_dl.HasOrphanWork(1) || m_dl.HasOrphanWork(2));
    const NodeId worker = m_dl.HasOrphanWork(1) ? 1 : 2;
    EXPECT_EQ(m_dl.NextOrphanToReconsider(worker), orphan);
    m_dl.OnMempoolAccepted(orphan);
    EXPECT_EQ(m_dl.Orphanage().Size(), 0u);

    m_dl.OnPeerDisconnected(1);
    m_dl.OnPeerDisconnected(2);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, WitnessStrippedAndInputsNotStandard)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    // Witness stripped: no filter learns anything, but the orphan with that wtxid goes.
    const auto orphan = MakeTx({Missing()}, true);
    m_dl.MempoolRejectedTx(orphan, TxDlState(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    ASSERT_TRUE(m_dl.Orphanage().HasOrphan(orphan->GetWitnessHash()));
    LogCapture log;
    auto todo = m_dl.MempoolRejectedTx(orphan, TxDlState(TxValidationResult::TX_WITNESS_MISSING), 1, false);
    EXPECT_FALSE(todo.m_keep_for_compact);
    EXPECT_FALSE(m_dl.Orphanage().HasOrphan(orphan->GetWitnessHash()));
    EXPECT_TRUE(log.Contains("   removed orphan tx " + orphan->GetHash().ToString()));
    for (const uint256& h : {orphan->GetHash().ToUint256(), orphan->GetWitnessHash().ToUint256()}) {
        EXPECT_FALSE(m_dl.RecentRejectsContains(h));
        EXPECT_FALSE(m_dl.ReconsiderableRejectsContains(h));
    }

    // Inputs not standard: without witness only the (equal) wtxid; with witness both ids.
    const auto plain = MakeTx({m_pool.Fund()});
    const auto witness = MakeTx({m_pool.Fund()}, true);
    m_dl.MempoolRejectedTx(plain, TxDlState(TxValidationResult::TX_INPUTS_NOT_STANDARD), 1, true);
    m_dl.MempoolRejectedTx(witness, TxDlState(TxValidationResult::TX_INPUTS_NOT_STANDARD), 1, true);
    EXPECT_TRUE(m_dl.RecentRejectsContains(plain->GetWitnessHash().ToUint256()));
    EXPECT_TRUE(m_dl.RecentRejectsContains(witness->GetWitnessHash().ToUint256()));
    EXPECT_TRUE(m_dl.RecentRejectsContains(witness->GetHash().ToUint256()));

    // Any other kind rejects only the wtxid of a witness transaction.
    const auto other = MakeTx({m_pool.Fund()}, true);
    m_dl.MempoolRejectedTx(other, TxDlState(TxValidationResult::TX_POLICY), 1, true);
    EXPECT_TRUE(m_dl.RecentRejectsContains(other->GetWitnessHash().ToUint256()));
    EXPECT_FALSE(m_dl.RecentRejectsContains(other->GetHash().ToUint256()));

    // The tip changes: rejections are forgotten.
    m_dl.OnTipChange();
    EXPECT_FALSE(m_dl.RecentRejectsContains(witness->GetHash().ToUint256()));
    m_dl.OnPeerDisconnected(1);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, ConfirmedAndKnownHashes)
{
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    const auto tx = MakeTx({m_pool.Fund()}, true);
    auto block = std::make_shared<CBlock>();
    block->vtx.push_back(tx);
    m_dl.OnTxAnnounced(1, GenTxid::Wtxid(tx->GetWitnessHash().ToUint256()), m_now);
    m_dl.OnBlockConnected(block);
    EXPECT_EQ(m_dl.TxRequest().Size(), 0u);
    EXPECT_TRUE(m_dl.OnTxAnnounced(1, GenTxid::Wtxid(tx->GetWitnessHash().ToUint256()), m_now));
    EXPECT_TRUE(m_dl.OnTxAnnounced(1, GenTxid::Txid(tx->GetHash().ToUint256()), m_now));
    m_dl.OnBlockDisconnected();
    EXPECT_FALSE(m_dl.OnTxAnnounced(1, GenTxid::Wtxid(tx->GetWitnessHash().ToUint256()), m_now));

    // A hash that became known (entered the mempool) before its request time is dropped, never requested.
    const auto pooled = MakeTx({m_pool.Fund()});
    m_dl.OnTxAnnounced(1, GenTxid::Wtxid(pooled->GetWitnessHash().ToUint256()), m_now);
    m_pool.Add(pooled);
    const auto req = m_dl.GetRequestsToSend(1, m_now + seconds{1});
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].GetHash(), tx->GetWitnessHash().ToUint256());
    EXPECT_EQ(m_dl.TxRequest().Count(1), 1u);
    EXPECT_TRUE(m_dl.OnTxAnnounced(1, GenTxid::Txid(pooled->GetHash().ToUint256()), m_now));

    // A received transaction known by wtxid is not submitted; its request is completed.
    EXPECT_FALSE(m_dl.ReceivedTx(1, pooled).first);
    EXPECT_TRUE(m_dl.ReceivedTx(1, tx).first);
    EXPECT_EQ(m_dl.TxRequest().Size(), 0u);
    m_dl.OnPeerDisconnected(1);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, TimeoutsAndNotFound)
{
    GetLogger().EnableCategory(VLog::NET);
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    m_dl.OnPeerConnected(2, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    const uint256 h = TxDlHash(77);
    m_dl.OnTxAnnounced(1, GenTxid::Wtxid(h), m_now);
    m_dl.OnTxAnnounced(2, GenTxid::Wtxid(h), m_now);
    LogCapture log;
    const NodeId first = m_dl.GetRequestsToSend(1, m_now).empty() ? 2 : 1;
    const NodeId second = 3 - first;
    if (first == 2) {
        EXPECT_EQ(m_dl.GetRequestsToSend(2, m_now).size(), 1u);
    }
    EXPECT_TRUE(log.Contains("Requesting wtx " + h.ToString() + " peer=" + std::to_string(first)));
    // No answer within 60 s: the other peer is asked.
    EXPECT_TRUE(m_dl.GetRequestsToSend(second, m_now + seconds{60} - microseconds{1}).empty());
    EXPECT_EQ(m_dl.GetRequestsToSend(second, m_now + seconds{60}).size(), 1u);
    EXPECT_TRUE(log.Contains("timeout of inflight wtx " + h.ToString() + " from peer=" + std::to_string(first)));
    m_dl.OnNotFound(second, {h});
    EXPECT_EQ(m_dl.TxRequest().Size(), 0u);
    m_dl.OnPeerDisconnected(1);
    m_dl.OnPeerDisconnected(2);
    m_dl.CheckIsEmpty();
}

TEST_F(TxDownloadTest, EmptinessChecksNameWhatIsLeft)
{
    m_dl.OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
    m_dl.OnTxAnnounced(1, GenTxid::Wtxid(TxDlHash(5)), m_now);
    EXPECT_NE(CheckFailureText([&] { m_dl.CheckIsEmpty(1); }).find("m_txrequest.Count(nodeid) == 0"), std::string::npos);
    EXPECT_NE(CheckFailureText([&] { m_dl.CheckIsEmpty(); }).find("m_txrequest.Size() == 0"), std::string::npos);
    m_dl.OnPeerDisconnected(1);
    EXPECT_EQ(CheckFailureText([&] { m_dl.CheckIsEmpty(1); }), "");
    EXPECT_EQ(CheckFailureText([&] { m_dl.CheckIsEmpty(); }), "");
}

} // namespace

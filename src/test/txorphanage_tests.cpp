// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <logging.h>
#include <policy/policy.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <test/util/logcapture.h>
#include <txorphanage.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

/** Mock time for the pool's clock, restored when the test ends. */
class OrphanageTest : public ::testing::Test
{
protected:
    // The clock stands still until a test moves it, so expiry times can be checked to the second.
    // Zero in TearDown gives the clock back.
    void SetUp() override { SetMockTime(1'700'000'000); }
    void TearDown() override { SetMockTime(0); }

    // Shared by MakeTx and Fresh, so a value used for a lock time is not used again for an
    // outpoint. The framework builds a new fixture per test, so counting restarts at zero.
    uint32_t m_counter{0};

    /** A transaction spending the outpoints, with n_out outputs; optional witness bytes on input 0. */
    CTransactionRef MakeTx(const std::vector<COutPoint>& prevouts, uint32_t n_out = 1, size_t script_len = 1,
                           size_t witness_len = 0)
    {
        CMutableTransaction mtx;
        for (const auto& p : prevouts) mtx.vin.emplace_back(p, CScript{}, 0xffffffff);
        const std::vector<unsigned char> script_bytes(script_len, 0x51);
        for (uint32_t i = 0; i < n_out; ++i) mtx.vout.emplace_back(1000, CScript(script_bytes.begin(), script_bytes.end()));
        // The witness goes on input 0, so prevouts must not be empty when witness_len is above
        // zero. Witness bytes change the witness hash but leave the txid alone.
        if (witness_len > 0) mtx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(witness_len, 0x07));
        // A different lock time gives a different txid even when the outpoints are the same. Tests
        // rely on this to build several conflicting children of one output.
        mtx.nLockTime = ++m_counter;
        return MakeTransactionRef(mtx);
    }
    COutPoint Fresh()
    {
        uint256 h;
        h.data()[0] = 0xee;
        // The increment must come before the next line, which stores the high byte of the same
        // value. A counter of 300 (0x012c) gives bytes 0x2c and 0x01, so outpoints stay distinct
        // for 65536 counter values.
        h.data()[1] = static_cast<uint8_t>(++m_counter);
        h.data()[2] = static_cast<uint8_t>(m_counter >> 8);
        return COutPoint{Txid::FromUint256(h), 0};
    }
};

TEST_F(OrphanageTest, AnnouncersAndUsage)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    LogCapture log;
    TxOrphanage orphanage;
    const auto tx = MakeTx({Fresh()});
    const auto w = static_cast<uint32_t>(GetTransactionWeight(*tx));
    EXPECT_TRUE(orphanage.AddTx(tx, 1));
    EXPECT_TRUE(log.Contains("stored orphan tx " + tx->GetHash().ToString()));
    // False here means that no new orphan was stored, not that nothing happened: peer 2 is still
    // recorded as an announcer, as the log line shows.
    EXPECT_FALSE(orphanage.AddTx(tx, 2));
    EXPECT_TRUE(log.Contains("added peer=2 as announcer of orphan tx " + tx->GetWitnessHash().ToString()));
    EXPECT_FALSE(orphanage.AddTx(tx, 2));
    EXPECT_FALSE(orphanage.AddAnnouncer(tx->GetWitnessHash(), 2));
    EXPECT_EQ(orphanage.Size(), 1u);
    EXPECT_EQ(orphanage.UsageByPeer(1), w);
    // Each announcer is charged the full weight, while the total counts the transaction once. The
    // two peers add up to 2w, yet TotalOrphanUsage stays at w.
    EXPECT_EQ(orphanage.UsageByPeer(2), w);
    EXPECT_EQ(orphanage.UsageByPeer(3), 0u);
    EXPECT_EQ(orphanage.TotalOrphanUsage(), w);
    EXPECT_TRUE(orphanage.HasOrphanFromPeer(tx->GetWitnessHash(), 2));
    EXPECT_FALSE(orphanage.HasOrphanFromPeer(tx->GetWitnessHash(), 3));
    const auto entries = orphanage.ListEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].announcers, (std::set<NodeId>{1, 2}));
    EXPECT_EQ(entries[0].expiry, GetTime<std::chrono::seconds>() + std::chrono::seconds{1200});
}

TEST_F(OrphanageTest, WeightBoundary)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    // Find an output script length that brings the weight (with a 2-byte witness item) close under the
    // limit, then set the witness length to land exactly on it and one above it.
    // Each output script byte adds 4 weight units (the length prefix keeps its size in this range).
    const int64_t w0 = GetTransactionWeight(*MakeTx({Fresh()}, 1, 590'000, 2));
    // The 8 units of slack keep the next subtraction positive, and the division rounds down, so
    // base ends 8 to 11 units under the limit. With w0 = 2360262, (2392000 - 8 - 2360262) / 4 =
    // 7932 extra bytes, and base is 2391990.
    const size_t script_len = 590'000 + static_cast<size_t>((MAX_ORPHAN_TX_WEIGHT - 8 - w0) / 4);
    const int64_t base = GetTransactionWeight(*MakeTx({Fresh()}, 1, script_len, 2));
    // A witness byte weighs one unit, so the remaining gap can be closed exactly, which steps of 4
    // could not do. A gap of 10 gives a 12-byte item, since base already holds 2 bytes.
    const size_t wit = 2 + static_cast<size_t>(MAX_ORPHAN_TX_WEIGHT - base);
    const auto at_limit = MakeTx({Fresh()}, 1, script_len, wit);
    const auto above = MakeTx({Fresh()}, 1, script_len, wit + 1);
    // These two checks stop the test if the tuning missed, because the results below mean
    // something only at exactly the limit and one above it.
    ASSERT_EQ(GetTransactionWeight(*at_limit), MAX_ORPHAN_TX_WEIGHT);
    ASSERT_EQ(GetTransactionWeight(*above), MAX_ORPHAN_TX_WEIGHT + 1);
    LogCapture log;
    TxOrphanage orphanage;
    EXPECT_TRUE(orphanage.AddTx(at_limit, 1));
    EXPECT_FALSE(orphanage.AddTx(above, 1));
    // The size in the message is the weight, one above the limit of 2392000. A transaction exactly
    // at the limit is accepted.
    EXPECT_TRUE(log.Contains("ignoring large orphan tx (size: 2392001, txid: " + above->GetHash().ToString()));
    EXPECT_EQ(orphanage.Size(), 1u);
    EXPECT_EQ(orphanage.TotalOrphanUsage(), 2'392'000u);
}

TEST_F(OrphanageTest, ChildrenNewestFirstAndBlockRemoval)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    TxOrphanage orphanage;
    const auto parent = MakeTx({Fresh()}, 2);
    const COutPoint out0{parent->GetHash(), 0}, out1{parent->GetHash(), 1};
    const auto older = MakeTx({out0});
    const auto both = MakeTx({out0, out1}); // spends two outputs of the parent
    orphanage.AddTx(older, 5);
    // The clock moves between additions so that the entries get different times to be ordered by.
    // "both" is built before "newer" but added after it, which shows that the order follows the
    // time of adding, not of creation.
    SetMockTime(1'700'000'001);
    const auto newer = MakeTx({out0});
    orphanage.AddTx(newer, 5);
    SetMockTime(1'700'000'002);
    orphanage.AddTx(both, 5);
    const auto other_peer = MakeTx({out1});
    orphanage.AddTx(other_peer, 6);

    const auto children = orphanage.ChildrenFromPeer(parent, 5);
    // "both" is reachable through out0 and out1 but must appear once, so peer 5 has three children
    // and not four.
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0], both);
    EXPECT_EQ(children[1], newer);
    EXPECT_EQ(children[2], older);
    EXPECT_EQ(orphanage.ChildrenFromPeer(parent, 6), std::vector<CTransactionRef>{other_peer});

    // A block spending both outputs: "both" is listed twice but counted once.
    LogCapture log;
    CBlock block;
    // This is a new transaction with its own lock time, so the block contains none of the orphans.
    // All four go because they spend the same outpoints: out0 matches three and out1 matches two,
    // which is five hits for four orphans.
    block.vtx.push_back(MakeTx({out0, out1}));
    orphanage.EraseForBlock(block);
    EXPECT_EQ(orphanage.Size(), 0u);
    EXPECT_EQ(orphanage.TotalOrphanUsage(), 0u);
    EXPECT_TRUE(log.Contains("Erased 4 orphan transaction(s) included or conflicted by block"));
}

TEST_F(OrphanageTest, EraseForPeer)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    TxOrphanage orphanage;
    const auto solo = MakeTx({Fresh()});
    const auto shared = MakeTx({Fresh()});
    orphanage.AddTx(solo, 1);
    orphanage.AddTx(shared, 1);
    orphanage.AddTx(shared, 2);
    // Peer 2 announced just the shared orphan, so this is that orphan's weight. It must not change
    // when peer 1 goes.
    const uint32_t usage2 = orphanage.UsageByPeer(2);
    LogCapture log;
    orphanage.EraseForPeer(1);
    // Only "solo" counts as erased. "shared" loses peer 1 as an announcer but stays while peer 2
    // still vouches for it, and goes when peer 2 is erased too.
    EXPECT_TRUE(log.Contains("Erased 1 orphan transaction(s) from peer=1"));
    EXPECT_FALSE(orphanage.HasOrphan(solo->GetWitnessHash()));
    EXPECT_TRUE(orphanage.HasOrphan(shared->GetWitnessHash()));
    EXPECT_FALSE(orphanage.HasOrphanFromPeer(shared->GetWitnessHash(), 1));
    EXPECT_EQ(orphanage.UsageByPeer(1), 0u);
    EXPECT_EQ(orphanage.UsageByPeer(2), usage2);
    EXPECT_EQ(orphanage.TotalOrphanUsage(), usage2);
    orphanage.EraseForPeer(2);
    EXPECT_EQ(orphanage.Size(), 0u);
    EXPECT_EQ(orphanage.TotalOrphanUsage(), 0u);
}

TEST_F(OrphanageTest, LimitZeroEmpties)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    TxOrphanage orphanage;
    FastRandomContext rng(true);
    for (int i = 0; i < 30; ++i) orphanage.AddTx(MakeTx({Fresh(), Fresh()}), i % 4);
    orphanage.LimitOrphans(10, rng);
    EXPECT_EQ(orphanage.Size(), 10u);
    // Which ten orphans survive is not fixed by the test, so the expected total is recomputed from
    // the entries that remain.
    uint32_t sum = 0;
    for (const auto& e : orphanage.ListEntries()) sum += static_cast<uint32_t>(GetTransactionWeight(*e.tx));
    EXPECT_EQ(orphanage.TotalOrphanUsage(), sum);
    // Capture starts after the first trim, so the message checked below can only come from
    // removing the last ten.
    LogCapture log;
    orphanage.LimitOrphans(0, rng);
    EXPECT_TRUE(log.Contains("orphanage overflow, removed 10 tx"));
    EXPECT_EQ(orphanage.Size(), 0u);
    EXPECT_EQ(orphanage.TotalOrphanUsage(), 0u);
    for (NodeId p = 0; p < 4; ++p) EXPECT_EQ(orphanage.UsageByPeer(p), 0u);
}

TEST_F(OrphanageTest, ExpirySweepSchedule)
{
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    FastRandomContext rng(true);
    const int64_t t = 1'700'000'000;
    TxOrphanage orphanage;
    // First sweep on an empty pool: the next one is due 1200 s later.
    orphanage.LimitOrphans(100, rng);
    const auto tx = MakeTx({Fresh()});
    orphanage.AddTx(tx, 1);
    // Both the sweep and the orphan's expiry fall at t + 1200, so one second earlier nothing is
    // removed. At t + 1200 exactly both apply, which shows that the two limits are inclusive.
    SetMockTime(t + 1199);
    orphanage.LimitOrphans(100, rng); // not yet due: nothing happens
    EXPECT_EQ(orphanage.Size(), 1u);
    SetMockTime(t + 1200);
    LogCapture log;
    orphanage.LimitOrphans(100, rng);
    EXPECT_EQ(orphanage.Size(), 0u);
    EXPECT_TRUE(log.Contains("Erased 1 orphan tx due to expiration"));
    EXPECT_TRUE(log.Contains("after 1200s"));

    // A sweep that finds an orphan not yet expired runs again 300 s after that orphan's expiry.
    TxOrphanage pool2;
    // The clock is at t + 1200 by now and must go back, so that the new orphan expires at t + 1200
    // and not at t + 2400.
    SetMockTime(t);
    pool2.AddTx(MakeTx({Fresh()}), 1);
    SetMockTime(t + 1199);
    pool2.LimitOrphans(100, rng); // due (first sweep): keeps it, next sweep at t + 1500
    EXPECT_EQ(pool2.Size(), 1u);
    // The orphan expired 299 seconds ago but is still held, because expiry takes effect only when
    // a sweep runs. The next one is due at 1200 + 300 = 1500 seconds after t.
    SetMockTime(t + 1499);
    pool2.LimitOrphans(100, rng);
    EXPECT_EQ(pool2.Size(), 1u);
    SetMockTime(t + 1500);
    pool2.LimitOrphans(100, rng);
    EXPECT_EQ(pool2.Size(), 0u);
}

TEST_F(OrphanageTest, WorkSets)
{
    TxOrphanage orphanage;
    FastRandomContext rng(true);
    const auto parent = MakeTx({Fresh()}, 2);
    const auto c1 = MakeTx({COutPoint{parent->GetHash(), 0}});
    const auto c2 = MakeTx({COutPoint{parent->GetHash(), 1}});
    orphanage.AddTx(c1, 3);
    orphanage.AddTx(c2, 3);
    // Adding orphans queues no work by itself. TakeWork on an empty set returns null.
    EXPECT_FALSE(orphanage.HasWork(3));
    EXPECT_EQ(orphanage.TakeWork(3), nullptr);
    orphanage.AddChildrenToWorkSet(*parent, rng);
    EXPECT_TRUE(orphanage.HasWork(3));
    const auto first = orphanage.TakeWork(3);
    ASSERT_NE(first, nullptr);
    // Work is handed out by smallest witness hash, not in the order of adding, so the expected
    // child is computed and not assumed to be c1.
    EXPECT_EQ(first->GetWitnessHash(), std::min(c1->GetWitnessHash(), c2->GetWitnessHash()));
    EXPECT_TRUE(orphanage.HasWork(3));

    // Orphans erased after being queued are skipped; the set ends empty.
    orphanage.AddChildrenToWorkSet(*parent, rng);
    orphanage.EraseTx(c1->GetWitnessHash());
    orphanage.EraseTx(c2->GetWitnessHash());
    EXPECT_EQ(orphanage.TakeWork(3), nullptr);
    EXPECT_FALSE(orphanage.HasWork(3));
}

} // namespace

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mini_miner.h>

#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <test/util/policy_pool.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

/** Virtual size of a pool entry. */
int64_t MiniMinerVsize(PolicyPool& p, const CTransactionRef& tx)
{
    // The lock is taken anew for each call and held while the entry is looked up and its size
    // read.
    LOCK(p.pool->cs_pool);
    // The transaction must already be in the pool: Assert stops the run on an empty lookup, so
    // call this only after the matching Add.
    return (*Assert(p.pool->FindEntry(tx->GetHash())))->GetTxSize();
}

/** A transaction with the given txid byte, for entries given by hand. */
CTransactionRef MiniMinerManualTx(uint32_t lock_time, const std::vector<COutPoint>& ins)
{
    CMutableTransaction mtx;
    for (const COutPoint& in : ins) mtx.vin.emplace_back(in);
    mtx.vout.emplace_back(1'000, CScript() << OP_1);
    // The output is the same for every call, so only the inputs and this lock time set the txid.
    // Two calls with equal inputs need different lock times, or they yield the same txid and
    // collide as map keys.
    mtx.nLockTime = lock_time;
    return MakeTransactionRef(mtx);
}

} // namespace

TEST(MiniMiner, SelectionMinFeeNeverAsksLessThanTheConsensusMinimum)
{
    // Zero and negative sizes ask nothing, whatever the rate.
    EXPECT_EQ(node::SelectionMinFee(CFeeRate{5'000}, 0), 0);
    EXPECT_EQ(node::SelectionMinFee(CFeeRate{5'000}, -3), 0);
    // 1 unit per kvB asks 1 for 1200 vbytes; the minimum asks 100.
    EXPECT_EQ(node::SelectionMinFee(CFeeRate{1}, 1'200), 100);
    // The minimum is size / 12 rounded down, so 11 vbytes ask 0 and 12 are the first to ask 1,
    // even at a zero rate.
    EXPECT_EQ(node::SelectionMinFee(CFeeRate{0}, 11), 0);
    EXPECT_EQ(node::SelectionMinFee(CFeeRate{0}, 12), 1);
    // The larger of the two demands wins: the rate asks 10'000 * 1'200 / 1'000 = 12'000, the
    // minimum only 100.
    EXPECT_EQ(node::SelectionMinFee(CFeeRate{10'000}, 1'200), 12'000);
}

TEST(MiniMiner, OutpointsOfConfirmedOrSelectedTransactionsNeedNoBump)
{
    PolicyPool p;
    const COutPoint confirmed{p.Fund()};
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 3};
    const CTransactionRef rich{p.Make({p.Fund(70'000)}, {.outputs = {10'000, 10'000}})};
    p.Add(rich, 50'000);
    const CFeeRate target{10'000};
    // A precondition of the zero bumps below: a fee of 50'000 meets 10'000 per kvB up to 5'000
    // vbytes. A failure here would mean the setup is off, not the miner.
    ASSERT_GE(CFeeRate(50'000, static_cast<uint32_t>(MiniMinerVsize(p, rich))), target);

    node::MiniMiner miner{*p.pool, {confirmed, unknown, PolicyPoolOut(rich, 0), PolicyPoolOut(rich, 1)}};
    ASSERT_TRUE(miner.IsReadyToCalculate());
    // Outpoints that need nothing still get an entry of 0, so a caller can look up each requested
    // outpoint.
    const std::map<COutPoint, CAmount> expected{{confirmed, 0}, {unknown, 0}, {PolicyPoolOut(rich, 0), 0}, {PolicyPoolOut(rich, 1), 0}};
    EXPECT_EQ(miner.BumpFeesPerOutpoint(target), expected);
    // One calculation per object.
    EXPECT_FALSE(miner.IsReadyToCalculate());
    EXPECT_TRUE(miner.BumpFeesPerOutpoint(target).empty());
    // This checks for a missing value, not for an amount of 0.
    EXPECT_FALSE(miner.TotalBumpFee(target));

    // The first miner is used up, so the total needs a fresh one. Its answer is a present 0,
    // unlike the missing value above.
    node::MiniMiner total{*p.pool, {confirmed, PolicyPoolOut(rich, 0)}};
    EXPECT_EQ(total.TotalBumpFee(target), 0);
}

TEST(MiniMiner, BumpsCoverAncestorsOnceAndTheOwnRateShortfall)
{
    PolicyPool p;
    const CFeeRate target{10'000};
    // A poor grandparent with two outputs; a middle child spends one; both outputs of the child are requested.
    const CTransactionRef grandparent{p.Make({p.Fund(40'100)}, {.outputs = {20'000, 20'000}})};
    p.Add(grandparent, 100);
    const CTransactionRef parent{p.Make({PolicyPoolOut(grandparent, 0)}, {.outputs = {5'000, 5'000}})};
    p.Add(parent, 300);
    const CTransactionRef sibling{p.Make({PolicyPoolOut(grandparent, 1)})};
    p.Add(sibling, 200);
    const int64_t size_gp{MiniMinerVsize(p, grandparent)}, size_parent{MiniMinerVsize(p, parent)}, size_sibling{MiniMinerVsize(p, sibling)};

    node::MiniMiner per_outpoint{*p.pool, {PolicyPoolOut(parent, 0), PolicyPoolOut(parent, 1), PolicyPoolOut(sibling, 0)}};
    const auto bumps{per_outpoint.BumpFeesPerOutpoint(target)};
    // The 400 already paid is 100 from the grandparent plus 300 from the parent. If both were 100
    // vbytes, the target would ask 2'000 and the bump would be 1'600. Both outputs of the parent
    // get this same amount, since it depends on the transaction and not on the output.
    const CAmount parent_bump{node::SelectionMinFee(target, size_gp + size_parent) - 400};
    const CAmount sibling_bump{node::SelectionMinFee(target, size_gp + size_sibling) - 300};
    ASSERT_EQ(bumps.size(), 3U);
    EXPECT_EQ(bumps.at(PolicyPoolOut(parent, 0)), parent_bump);
    EXPECT_EQ(bumps.at(PolicyPoolOut(parent, 1)), parent_bump);
    EXPECT_EQ(bumps.at(PolicyPoolOut(sibling, 0)), sibling_bump);

    // Together the grandparent counts once.
    node::MiniMiner together{*p.pool, {PolicyPoolOut(parent, 0), PolicyPoolOut(parent, 1), PolicyPoolOut(sibling, 0)}};
    // The fees paid are 100 + 300 + 200 = 600. Adding parent_bump and sibling_bump instead would
    // charge the grandparent's shortfall twice.
    EXPECT_EQ(together.TotalBumpFee(target), node::SelectionMinFee(target, size_gp + size_parent + size_sibling) - 600);

    // A rich ancestor but a poor transaction of its own: the own-rate shortfall decides.
    PolicyPool q;
    const CTransactionRef rich{q.Make({q.Fund(110'000)})};
    q.Add(rich, 100'000);
    const CTransactionRef poor{q.Make({PolicyPoolOut(rich, 0)})};
    q.Add(poor, 10);
    const int64_t size_poor{MiniMinerVsize(q, poor)};
    node::MiniMiner own{*q.pool, {PolicyPoolOut(poor, 0)}};
    const auto own_bumps{own.BumpFeesPerOutpoint(target)};
    // With its ancestor the package is far above the target, so the ancestor shortfall alone would
    // give 0. The surplus of the rich parent does not carry over: at 100 vbytes the poor
    // transaction would owe 1'000 - 10 = 990.
    EXPECT_EQ(own_bumps.at(PolicyPoolOut(poor, 0)), node::SelectionMinFee(target, size_poor) - 10);
}

TEST(MiniMiner, TargetBelowTheConsensusMinimumStillAsksSizeOverTwelve)
{
    PolicyPool p;
    const CTransactionRef free_tx{p.Make({p.Fund(10'000)})};
    p.Add(free_tx, 0);
    const int64_t size{MiniMinerVsize(p, free_tx)};
    node::MiniMiner miner{*p.pool, {PolicyPoolOut(free_tx, 0)}};
    // Nothing was paid, so the whole minimum is due. At 120 vbytes that would be 10, far more than
    // one unit per kvB asks.
    EXPECT_EQ(miner.TotalBumpFee(CFeeRate{1}), size / 12);
}

TEST(MiniMiner, SpendersOfRequestedOutpointsCountAsReplaced)
{
    PolicyPool p;
    const CFeeRate target{10'000};
    const CTransactionRef parent{p.Make({p.Fund(20'100)}, {.outputs = {10'000, 10'000}})};
    p.Add(parent, 100);
    // A rich child that would pay for the parent, and its own child: both are replaced.
    const CTransactionRef spender{p.Make({PolicyPoolOut(parent, 0)})};
    p.Add(spender, 90'000);
    const CTransactionRef grandchild{p.Make({PolicyPoolOut(spender, 0)})};
    p.Add(grandchild, 1'000);
    const int64_t size_parent{MiniMinerVsize(p, parent)};

    node::MiniMiner miner{*p.pool, {PolicyPoolOut(parent, 0), PolicyPoolOut(spender, 0)}};
    const auto bumps{miner.BumpFeesPerOutpoint(target)};
    ASSERT_EQ(bumps.size(), 2U);
    // Only the parent's own 100 is credited. If the spender's 90'000 still counted, the parent
    // would be selected along with it and need no bump.
    EXPECT_EQ(bumps.at(PolicyPoolOut(parent, 0)), node::SelectionMinFee(target, size_parent) - 100);
    // The spender's own outpoint goes with it.
    EXPECT_EQ(bumps.at(PolicyPoolOut(spender, 0)), 0);
}

TEST(MiniMiner, GivenEntriesAndSelectionOrder)
{
    // a (poor) <- b (rich child); c alone at a middling rate.
    const CTransactionRef a{MiniMinerManualTx(1, {COutPoint{Txid::FromUint256(uint256::ONE), 0}})};
    const CTransactionRef b{MiniMinerManualTx(2, {COutPoint{a->GetHash(), 0}})};
    const CTransactionRef c{MiniMinerManualTx(3, {COutPoint{Txid::FromUint256(uint256::ONE), 1}})};
    // The numbers are own size, size with ancestors, own fee and fee with ancestors. For b that is
    // 100 + 100 = 200 and 10'000 + 100 = 10'100.
    const std::vector<node::MiniMinerEntry> entries{
        {a, 100, 100, 100, 100},
        {b, 100, 200, 10'000, 10'100},
        {c, 100, 100, 2'000, 2'000},
    };
    // Each set holds the transaction itself as well as its descendants.
    const std::map<Txid, std::set<Txid>> descendants{
        {a->GetHash(), {a->GetHash(), b->GetHash()}}, {b->GetHash(), {b->GetHash()}}, {c->GetHash(), {c->GetHash()}}};
    node::MiniMiner order_miner{entries, descendants};
    ASSERT_TRUE(order_miner.IsReadyToCalculate());
    // With its ancestor b pays 10'100 / 200 = 50.5 per vbyte, c pays 20 and a alone 1. So a and b
    // are taken together in step 0, and c follows in step 1.
    const std::map<Txid, uint32_t> expected{{a->GetHash(), 0}, {b->GetHash(), 0}, {c->GetHash(), 1}};
    EXPECT_EQ(order_miner.SelectionOrder(), expected);
    EXPECT_FALSE(order_miner.IsReadyToCalculate());

    // Equal fee fractions: the smaller txid is selected first.
    const std::vector<node::MiniMinerEntry> twins{{a, 100, 100, 500, 500}, {c, 100, 100, 500, 500}};
    node::MiniMiner twin_miner{twins, {{a->GetHash(), {a->GetHash()}}, {c->GetHash(), {c->GetHash()}}}};
    const auto twin_order{twin_miner.SelectionOrder()};
    // The txids are hashes, so the expected order is worked out here rather than written down.
    const bool a_first{a->GetHash() < c->GetHash()};
    EXPECT_EQ(twin_order.at(a->GetHash()), a_first ? 0U : 1U);
    EXPECT_EQ(twin_order.at(c->GetHash()), a_first ? 1U : 0U);

    // Inconsistent data leaves the object not ready.
    EXPECT_FALSE((node::MiniMiner{entries, {{a->GetHash(), {a->GetHash()}}}}.IsReadyToCalculate()));
    // A set that lacks its own transaction is rejected.
    EXPECT_FALSE((node::MiniMiner{{entries[2]}, {{c->GetHash(), {}}}}.IsReadyToCalculate()));
    // This set names a, which is not among the entries.
    EXPECT_FALSE((node::MiniMiner{{entries[2]}, {{c->GetHash(), {c->GetHash(), a->GetHash()}}}}.IsReadyToCalculate()));
}

TEST(MiniMiner, ClusterOverFiveHundredLeavesTheObjectNotReady)
{
    PolicyPool p;
    const CTransactionRef tip{p.Make({p.Fund(1'001'000)}, {.outputs = {1'000'000}})};
    p.Add(tip, 1'000);
    // A fan of 500 children of one root: 501 transactions in one cluster.
    std::vector<CAmount> outs(500, 1'000);
    const CTransactionRef root{p.Make({p.Fund(501'000)}, {.outputs = outs})};
    {
        const auto stage = p.pool->StartStagedChanges();
        p.Stage(*stage, root, 1'000);
        // Children take outputs 0 to 498, which makes 500 transactions with the root. Output 499
        // stays unspent for the last child.
        for (uint32_t n = 0; n < 499; ++n) p.Stage(*stage, p.Make({PolicyPoolOut(root, n)}, {.outputs = {900}}), 100);
        stage->Commit();
        p.Check();
    }
    // Exactly 500 is still accepted; the next Add brings the cluster to 501.
    node::MiniMiner small{*p.pool, {PolicyPoolOut(root, 499)}};
    EXPECT_TRUE(small.IsReadyToCalculate());
    p.Add(p.Make({PolicyPoolOut(root, 499)}, {.outputs = {900}}), 100);
    // The tip is unrelated to the fan, yet one cluster over the limit leaves the whole object
    // without results.
    node::MiniMiner big{*p.pool, {PolicyPoolOut(root, 0), PolicyPoolOut(tip, 0)}};
    EXPECT_FALSE(big.IsReadyToCalculate());
    EXPECT_TRUE(big.BumpFeesPerOutpoint(CFeeRate{1'000}).empty());
    EXPECT_FALSE(big.TotalBumpFee(CFeeRate{1'000}));
}

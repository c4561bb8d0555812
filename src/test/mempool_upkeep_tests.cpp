// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <logging.h>
#include <memusage.h>
#include <policy/coin_age_priority.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <test/util/policy_pool.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t UPKEEP_TIP_HEIGHT{200};
constexpr int UPKEEP_COIN_HEIGHT{150};
//! Mock clock start: after the regtest genesis block.
constexpr int64_t UPKEEP_NOW{1'800'000'000};

/** Records removals and removed-for-block lists as the pool announces them. */
class UpkeepListener final : public CValidationInterface
{
public:
    std::vector<std::pair<Txid, std::string>> removals;
    std::vector<std::pair<std::vector<RemovedMempoolTransactionInfo>, unsigned int>> blocks;

protected:
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        removals.emplace_back(tx->GetHash(), RemovalReasonToString(reason));
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs,
                                            unsigned int height) override
    {
        blocks.emplace_back(txs, height);
    }
};

/** Turns "mempool" debug lines on for its lifetime. */
struct UpkeepMempoolLogging {
    UpkeepMempoolLogging() { GetLogger().EnableCategory(VLog::MEMPOOL); }
    ~UpkeepMempoolLogging() { GetLogger().DisableCategory(VLog::MEMPOOL); }
};

/**
 * A pool with signals delivered on demand, a chain view for the coins root transactions spend, and
 * a maker of transactions; entries enter through the staged changes. The clock is mocked.
 */
class UpkeepTest : public ::testing::Test
{
protected:
    CScheduler scheduler; // never started: FlushCallbacks delivers on the test's thread
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    UpkeepListener listener;
    CCoinsView chain_base;
    CCoinsViewCache chain{&chain_base};
    std::unique_ptr<CTxMemPool> pool;
    uint32_t counter{0};

    void SetUp() override
    {
        SetMockTime(UPKEEP_NOW);
        signals.RegisterValidationInterface(&listener);
        kernel::MemPoolOptions opts;
        opts.check_ratio = 1;
        MakePool(opts);
    }
    void TearDown() override
    {
        signals.FlushCallbacks();
        signals.UnregisterAll();
        SetMockTime(0);
    }

    void MakePool(kernel::MemPoolOptions opts)
    {
        opts.signals = &signals;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
        ASSERT_TRUE(error.empty());
    }

    COutPoint Fund(CAmount value = 1'000'000)
    {
        return AddTestFundingCoin(chain, counter, 0xd5, value, UPKEEP_COIN_HEIGHT);
    }

    //! Every transaction made, so that spends of ones not (yet) in the pool know their input values.
    std::map<Txid, CTransactionRef> made;

    CAmount ValueOf(const COutPoint& prevout)
    {
        if (const auto tx = made.find(prevout.hash); tx != made.end()) return tx->second->vout.at(prevout.n).nValue;
        return chain.LookupCoin(prevout).out.nValue;
    }

    /** Spends the outpoints into `outputs` equal outputs, leaving `fee`. */
    CTransactionRef Make(const std::vector<COutPoint>& prevouts, size_t outputs = 1, CAmount fee = 1000)
    {
        CMutableTransaction mtx;
        CAmount in{0};
        for (const COutPoint& prevout : prevouts) {
            mtx.vin.emplace_back(prevout);
            in += ValueOf(prevout);
        }
        const CAmount each = (in - fee) / static_cast<CAmount>(outputs);
        for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(each, CScript() << OP_2);
        mtx.vout[0].nValue += in - fee - each * static_cast<CAmount>(outputs);
        mtx.nLockTime = ++counter;
        CTransactionRef tx = MakeTransactionRef(mtx);
        made.emplace(tx->GetHash(), tx);
        return tx;
    }
    /** The same at a fee rate of `per_vbyte` per virtual byte (values do not change the size). */
    CTransactionRef MakeAtRate(const std::vector<COutPoint>& prevouts, CAmount per_vbyte, size_t outputs = 1)
    {
        const int64_t size = SizeOf(Make(prevouts, outputs, 0));
        return Make(prevouts, outputs, per_vbyte * size);
    }
    CAmount FeeOf(const CTransaction& tx)
    {
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) in += ValueOf(txin.prevout);
        return in - tx.GetValueOut();
    }

    /** Enters the transaction with its fee and the entry time; returns its virtual size. */
    int64_t Add(const CTransactionRef& tx, int64_t time = 1000, LockPoints lp = {})
    {
        return AddWithFee(tx, FeeOf(*tx), time, lp);
    }
    int64_t AddWithFee(const CTransactionRef& tx, CAmount fee, int64_t time = 1000, LockPoints lp = {})
    {
        const auto stage = pool->StartStagedChanges();
        const auto [in_chain, value_age] = CoinAgeOfInputs(*tx, chain, static_cast<int32_t>(UPKEEP_TIP_HEIGHT + 1));
        const auto it = stage->StageEntry(tx, fee, time, UPKEEP_TIP_HEIGHT, 1, CoinAgeCache{value_age, in_chain},
                                          false, 0, 4, lp);
        const int64_t vsize = it->GetTxSize();
        stage->Commit();
        return vsize;
    }
    /** The virtual size the transaction will have in the pool. */
    int64_t SizeOf(const CTransactionRef& tx)
    {
        const auto stage = pool->StartStagedChanges();
        return stage->StageEntry(tx, 0, 0, UPKEEP_TIP_HEIGHT, 1, CoinAgeCache{}, false, 0, 4, {})->GetTxSize();
    }

    const CTxMemPoolEntry* Entry(const CTransactionRef& tx)
    {
        LOCK(pool->cs_pool);
        return pool->GetEntry(tx->GetHash());
    }
    void Check() { pool->check(chain, UPKEEP_TIP_HEIGHT + 1); }

    std::vector<std::pair<Txid, std::string>> Removed()
    {
        signals.FlushCallbacks();
        return std::exchange(listener.removals, {});
    }

    /** Sets the rolling rate by eviction's path and starts the decay clock with an empty block. */
    void RaiseThenBlock(CAmount rate)
    {
        LOCK(pool->cs_pool);
        pool->RaiseRollingMinFee(CFeeRate{rate});
        pool->RemoveForConnectedBlock({}, UPKEEP_TIP_HEIGHT + 1);
    }
};

/** A branch of block index entries with the given times, each on the one before. */
class UpkeepChain
{
public:
    explicit UpkeepChain(const std::vector<int64_t>& times, CBlockIndex* fork_from = nullptr)
    {
        m_entries.reserve(times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            auto entry = std::make_unique<CBlockIndex>();
            entry->pprev = i == 0 ? fork_from : m_entries.back().get();
            entry->nHeight = entry->pprev ? entry->pprev->nHeight + 1 : 0;
            entry->nTime = static_cast<uint32_t>(times[i]);
            entry->LinkSkip();
            m_entries.push_back(std::move(entry));
        }
        chain.RebuildToTip(m_entries.back().get());
    }
    CBlockIndex* Tip() const { return m_entries.back().get(); }
    CBlockIndex* At(size_t i) const { return m_entries[i].get(); }
    CChain chain;

private:
    std::vector<std::unique_ptr<CBlockIndex>> m_entries;
};

std::vector<int64_t> UpkeepTimes(size_t count, int64_t start = 1'790'000'000)
{
    std::vector<int64_t> times;
    for (size_t i = 0; i < count; ++i) times.push_back(start + static_cast<int64_t>(i) * 600);
    return times;
}

} // namespace

// Memory estimate.

TEST_F(UpkeepTest, MemoryEstimateCountsEntriesSpentOutpointsDeltasAndTheRandomArray)
{
    EXPECT_EQ(pool->DynamicMemoryUsage(), 0U);
    // A prioritisation record of an absent transaction.
    pool->PrioritiseTransaction(Make({Fund()})->GetHash(), 1.0, CAmount{0});
    EXPECT_EQ(pool->DynamicMemoryUsage(), 96U);

    const CTransactionRef tx = Make({Fund(), Fund()});
    Add(tx);
    LOCK(pool->cs_pool);
    const uint64_t entry_usage = pool->GetEntry(tx->GetHash())->DynamicMemoryUsage();
    // One entry, two spent outpoints, one 16-byte slot (a 32-byte heap block).
    EXPECT_EQ(pool->DynamicMemoryUsage(), 96U + 512U + 2 * 64U + 32U + entry_usage);
}

// Rolling minimum fee.

TEST_F(UpkeepTest, RollingFeeHalfLifeFollowsHowFullThePoolIs)
{
    // Usage against limits in the proportions of 70, 100 and 150 MB of a 300 MB pool, and the
    // boundary where usage is exactly a quarter of the limit.
    Add(Make({Fund()}));
    const int64_t usage = static_cast<int64_t>(pool->DynamicMemoryUsage());
    struct Case {
        int64_t limit;
        int64_t half_life;
    };
    const Case cases[]{
        {usage * 30 / 7, 10'800},
        {usage * 3, 21'600},
        {usage * 2, 43'200},
        {usage * 4, 21'600},
    };
    for (const Case& c : cases) {
        SetMockTime(UPKEEP_NOW);
        RaiseThenBlock(10'000);
        SetMockTime(UPKEEP_NOW + c.half_life);
        EXPECT_EQ(pool->RollingMinFeeRate(c.limit), CFeeRate{5000}) << c.limit;
        // Decayed away before the next case raises it again.
        SetMockTime(UPKEEP_NOW + 100 * 43'200);
        EXPECT_EQ(pool->RollingMinFeeRate(c.limit), CFeeRate{0});
    }
}

TEST_F(UpkeepTest, RollingFeeDecaysOnlyAfterABlockAndAtMostOnceInTenSeconds)
{
    Add(Make({Fund()}));
    const int64_t over_half = static_cast<int64_t>(pool->DynamicMemoryUsage()) * 2;
    {
        LOCK(pool->cs_pool);
        pool->RaiseRollingMinFee(CFeeRate{10'000});
    }
    // No block since the raise: 12 hours change nothing, and the incremental rate is not applied.
    SetMockTime(UPKEEP_NOW + 43'200);
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), CFeeRate{10'000});

    RaiseThenBlock(10'000);
    SetMockTime(UPKEEP_NOW + 2 * 43'200);
    // 12 hours with the pool over half full: one half-life.
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), CFeeRate{5000});
    // Within 10 seconds of the last decay nothing moves; at 11 seconds it decays again.
    SetMockTime(UPKEEP_NOW + 2 * 43'200 + 10);
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), CFeeRate{5000});
    SetMockTime(UPKEEP_NOW + 2 * 43'200 + 11);
    EXPECT_LT(pool->RollingMinFeeRate(over_half), CFeeRate{5000});
}

TEST_F(UpkeepTest, RollingFeeBelowHalfTheIncrementalRateSnapsToZero)
{
    Add(Make({Fund()}));
    const int64_t over_half = static_cast<int64_t>(pool->DynamicMemoryUsage()) * 2;
    RaiseThenBlock(998);
    // Before any decay the raised rate is below the incremental rate, which then applies.
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), CFeeRate{1000});
    SetMockTime(UPKEEP_NOW + 43'200);
    // 998 halves to 499, under 1000 / 2: 0, not the incremental rate.
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), CFeeRate{0});
    SetMockTime(UPKEEP_NOW + 43'200 + 60);
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), CFeeRate{0});
}

// Size limit and expiry.

TEST_F(UpkeepTest, TrimEvictsTheLowestDescendantScoreAndBumpsTheRollingFee)
{
    UpkeepMempoolLogging logging;
    // Three independent transactions at 5000, 2000 and 8000 per kvB; the 2000 one goes.
    const CTransactionRef low = MakeAtRate({Fund(), Fund()}, 2);
    Add(MakeAtRate({Fund()}, 5));
    Add(low);
    Add(MakeAtRate({Fund()}, 8));
    Check();

    std::vector<COutPoint> uncache;
    {
        LogCapture log;
        LOCK(pool->cs_pool);
        pool->TrimToSize(static_cast<int64_t>(pool->DynamicMemoryUsage()) - 1, &uncache);
        EXPECT_EQ(log.lines, std::vector<std::string>{
                                 "[mempool:debug] Removed 1 txn, rolling minimum fee bumped to 0.00003000 COIN/kvB\n"});
    }
    EXPECT_EQ(Removed(), (std::vector<std::pair<Txid, std::string>>{{low->GetHash(), "sizelimit"}}));
    EXPECT_EQ(uncache, (std::vector<COutPoint>{low->vin[0].prevout, low->vin[1].prevout}));
    // Still no block since the raise: the raised rate stands as it is.
    EXPECT_EQ(pool->RollingMinFeeRate(1), CFeeRate{3000});
    Check();
}

TEST_F(UpkeepTest, TrimTakesWholePackagesAndKeepsCoinsThatPoolParentsStillCreate)
{
    // A well-paying parent with a cheap child: the child's own score is lowest, so it goes alone,
    // and its input from the parent stays cached.
    const CTransactionRef parent = MakeAtRate({Fund()}, 20, 2);
    const CTransactionRef child = Make({COutPoint{parent->GetHash(), 0}, Fund()}, 1, 50);
    Add(parent);
    Add(child);
    Add(MakeAtRate({Fund()}, 10));
    std::vector<COutPoint> uncache;
    {
        LOCK(pool->cs_pool);
        pool->TrimToSize(static_cast<int64_t>(pool->DynamicMemoryUsage()) - 1, &uncache);
    }
    EXPECT_EQ(Removed(), (std::vector<std::pair<Txid, std::string>>{{child->GetHash(), "sizelimit"}}));
    EXPECT_EQ(uncache, std::vector<COutPoint>{child->vin[1].prevout});
    Check();

    // A limit of 0 empties the pool; the parent's package with its remaining descendants goes whole.
    {
        LOCK(pool->cs_pool);
        pool->TrimToSize(0);
        EXPECT_EQ(pool->mapTx.size(), 0U);
    }
    Check();
}

TEST_F(UpkeepTest, ExpiryRemovesEntriesStrictlyOlderWithTheirDescendants)
{
    const CTransactionRef old_parent = Make({Fund()});
    const CTransactionRef young_child = Make({COutPoint{old_parent->GetHash(), 0}});
    const CTransactionRef old_other = Make({Fund()});
    const CTransactionRef young = Make({Fund()});
    Add(old_parent, 1000);
    Add(young_child, 3000);
    Add(old_other, 1000);
    Add(young, 2000);
    LOCK(pool->cs_pool);
    EXPECT_EQ(pool->ExpireOlderThan(std::chrono::seconds{1000}), 0U);
    EXPECT_EQ(pool->ExpireOlderThan(std::chrono::seconds{1001}), 3U);
    EXPECT_EQ(pool->mapTx.size(), 1U);
    EXPECT_NE(pool->GetEntry(young->GetHash()), nullptr);
    const auto removed = Removed();
    ASSERT_EQ(removed.size(), 3U);
    for (const auto& [txid, reason] : removed) EXPECT_EQ(reason, "expiry");
}

// Dynamic dust fee rate.

TEST_F(UpkeepTest, DustRateFromThePoolDepthScaledAndFloored)
{
    UpkeepMempoolLogging logging;
    struct Case {
        bool reach_target; //!< whether the pool holds more than the 1 kvB target
        int32_t multiplier;
        CAmount expected;
        std::vector<std::string> log;
    };
    // Entries at 4000 per kvB. A pool smaller than the target gives no estimate: the floor, unchanged.
    const Case cases[]{
        {false, 3000, 250, {}},
        {true, 3000, 12'000, {"[mempool:debug] Updating dust feerate to 12.000 token/vB\n"}},
        {true, 1000, 4000, {"[mempool:debug] Updating dust feerate to 4.000 token/vB\n"}},
        {true, 10, 250, {}},
    };
    for (const Case& c : cases) {
        kernel::MemPoolOptions opts;
        opts.scheduler = &scheduler;
        opts.dust_relay_target = 1;
        opts.dust_relay_multiplier = c.multiplier;
        MakePool(opts);
        int64_t total{0};
        for (int i = 0; i < 2 || (c.reach_target && total < 1000); ++i) {
            total += Add(MakeAtRate({Fund()}, 4));
        }
        LogCapture log;
        pool->UpdateDynamicDustFeerate();
        // Unchanged on a second run: no second line.
        pool->UpdateDynamicDustFeerate();
        EXPECT_EQ(log.lines, c.log) << c.multiplier;
        LOCK(pool->cs_pool);
        EXPECT_EQ(pool->m_opts.dust_relay_feerate, CFeeRate{c.expected}) << c.multiplier;
    }
}

TEST_F(UpkeepTest, DustRateSaturatesInsteadOfOverflowing)
{
    kernel::MemPoolOptions opts;
    opts.scheduler = &scheduler;
    opts.dust_relay_target = 1;
    opts.dust_relay_multiplier = std::numeric_limits<int32_t>::max();
    MakePool(opts);
    // One entry of more than 1000 virtual bytes at nearly half the 64-bit limit per kvB: the product
    // with the largest multiplier stays at the limit.
    const CTransactionRef tx = Make({Fund()}, 100, 1);
    ASSERT_GT(AddWithFee(tx, std::numeric_limits<CAmount>::max() / 2), 1000);
    pool->UpdateDynamicDustFeerate();
    LOCK(pool->cs_pool);
    EXPECT_EQ(pool->m_opts.dust_relay_feerate, CFeeRate{std::numeric_limits<CAmount>::max()});
}

TEST_F(UpkeepTest, NegativeDustTargetAsksTheFeeEstimator)
{
    TempDir dir{"tw_upkeep_est"};
    CBlockPolicyEstimator estimator{dir / "fee_estimates.dat", false};
    // Ten transactions at 20000 per kvB a block, each confirmed in the next block, for 40 blocks.
    std::vector<RemovedMempoolTransactionInfo> due;
    for (unsigned int height = 1; height <= 40; ++height) {
        estimator.processBlock(due, height);
        due.clear();
        for (int i = 0; i < 10; ++i) {
            const CTransactionRef tx = Make({Fund()});
            estimator.processTransaction(NewMempoolTransactionInfo{tx, 20'000, 1000, static_cast<int32_t>(height), {},
                                                                   false, true, true});
            due.emplace_back(tx, 20'000, 1000, height);
        }
    }
    const CFeeRate estimate = estimator.estimateRawFee(24, 0.8, FeeEstimateHorizon::Long);
    ASSERT_GT(estimate, CFeeRate{0});

    kernel::MemPoolOptions opts;
    opts.scheduler = &scheduler;
    opts.estimator = &estimator;
    opts.dust_relay_target = -24;
    opts.dust_relay_multiplier = 3000;
    MakePool(opts);
    pool->UpdateDynamicDustFeerate();
    {
        LOCK(pool->cs_pool);
        EXPECT_EQ(pool->m_opts.dust_relay_feerate, CFeeRate{estimate.GetFeePerK() * 3});
    }

    // A target beyond every horizon, and no estimator at all: no estimate, so the floor.
    for (const int32_t target : {-2000, std::numeric_limits<int32_t>::min()}) {
        opts.dust_relay_target = target;
        MakePool(opts);
        pool->UpdateDynamicDustFeerate();
        LOCK(pool->cs_pool);
        EXPECT_EQ(pool->m_opts.dust_relay_feerate, CFeeRate{DUST_RELAY_TX_FEE});
    }
    opts.estimator = nullptr;
    opts.dust_relay_target = -24;
    MakePool(opts);
    pool->UpdateDynamicDustFeerate();
    LOCK(pool->cs_pool);
    EXPECT_EQ(pool->m_opts.dust_relay_feerate, CFeeRate{DUST_RELAY_TX_FEE});
}

// Upkeep on connected blocks.

TEST_F(UpkeepTest, ConnectedBlockRemovesItsTransactionsKeepsChildrenAndSignalsOnce)
{
    const CTransactionRef parent = Make({Fund()}, 2, 3000);
    const CTransactionRef child = Make({COutPoint{parent->GetHash(), 0}});
    const CTransactionRef grandchild = Make({COutPoint{child->GetHash(), 0}});
    const int64_t parent_size = Add(parent);
    Add(child);
    Add(grandchild);
    ASSERT_EQ(Entry(grandchild)->GetCountWithAncestors(), 3);

    {
        LOCK(pool->cs_pool);
        pool->RemoveForConnectedBlock({parent}, UPKEEP_TIP_HEIGHT + 1);
    }
    // The parent's outputs are coins now.
    AddCoins(chain, *parent, static_cast<int>(UPKEEP_TIP_HEIGHT + 1));
    EXPECT_EQ(Removed(), (std::vector<std::pair<Txid, std::string>>{}));
    ASSERT_EQ(listener.blocks.size(), 1U);
    ASSERT_EQ(listener.blocks[0].first.size(), 1U);
    const RemovedMempoolTransactionInfo& info = listener.blocks[0].first[0];
    EXPECT_EQ(info.m_tx, parent);
    EXPECT_EQ(info.m_fee, 3000);
    EXPECT_EQ(info.m_virtual_transaction_size, parent_size);
    EXPECT_EQ(info.m_entry_height, UPKEEP_TIP_HEIGHT);
    EXPECT_EQ(listener.blocks[0].second, UPKEEP_TIP_HEIGHT + 1);
    EXPECT_EQ(Entry(child)->GetCountWithAncestors(), 1);
    EXPECT_EQ(Entry(grandchild)->GetCountWithAncestors(), 2);
    Check();
}

TEST_F(UpkeepTest, ConnectedBlockEvictsConflictsAndClearsDeltas)
{
    // The block spends an outpoint that a pool transaction (with a child) spends too; the block's
    // own transaction was never in the pool but had a prioritisation record.
    const COutPoint shared = Fund();
    const CTransactionRef pool_spend = Make({shared});
    const CTransactionRef pool_child = Make({COutPoint{pool_spend->GetHash(), 0}});
    const CTransactionRef bystander = Make({Fund()});
    Add(pool_spend);
    Add(pool_child);
    Add(bystander);
    const CTransactionRef mined = Make({shared});
    pool->PrioritiseTransaction(mined->GetHash(), 0.0, CAmount{500});
    pool->PrioritiseTransaction(pool_spend->GetHash(), 0.0, CAmount{700});

    {
        LOCK(pool->cs_pool);
        pool->RemoveForConnectedBlock({mined}, UPKEEP_TIP_HEIGHT + 1);
    }
    chain.SpendCoin(shared);
    const auto removed = Removed();
    ASSERT_EQ(removed.size(), 2U);
    for (const auto& [txid, reason] : removed) EXPECT_EQ(reason, "conflict");
    EXPECT_TRUE(pool->ListPrioritised().empty());
    ASSERT_EQ(listener.blocks.size(), 1U);
    EXPECT_TRUE(listener.blocks[0].first.empty());
    EXPECT_NE(Entry(bystander), nullptr);
    Check();
}

TEST_F(UpkeepTest, BlockOnAnEmptyPoolStillSignalsAndStartsTheRollingFeeDecay)
{
    Add(Make({Fund()}));
    const int64_t over_half = static_cast<int64_t>(pool->DynamicMemoryUsage()) * 2;
    {
        LOCK(pool->cs_pool);
        pool->TrimToSize(0);
    }
    Removed();
    const CFeeRate raised = pool->RollingMinFeeRate(over_half);
    ASSERT_GT(raised, CFeeRate{2000});
    SetMockTime(UPKEEP_NOW + 43'200);
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), raised);
    {
        LOCK(pool->cs_pool);
        pool->RemoveForConnectedBlock({Make({Fund()})}, UPKEEP_TIP_HEIGHT + 1);
    }
    signals.FlushCallbacks();
    ASSERT_EQ(listener.blocks.size(), 1U);
    EXPECT_TRUE(listener.blocks[0].first.empty());
    // The decay clock started at the block, not at the raise; the empty pool halves it in 3 hours.
    SetMockTime(UPKEEP_NOW + 43'200 + 10'800);
    EXPECT_EQ(pool->RollingMinFeeRate(over_half), CFeeRate{std::llround(static_cast<double>(raised.GetFeePerK()) / 2)});
}

// Reorganisations.

TEST_F(UpkeepTest, ReturnedTransactionsAreLinkedToChildrenAlreadyInThePool)
{
    // p1 -> p2 were confirmed; c spends p2 and entered while p2 was a coin. The block goes away and
    // p1, p2 come back in block order; c keeps its place and the totals are repaired.
    const COutPoint root = Fund();
    const CTransactionRef p1 = Make({root}, 2, 1000);
    const CTransactionRef p2 = Make({COutPoint{p1->GetHash(), 0}}, 2, 2000);
    const CTransactionRef c = Make({COutPoint{p2->GetHash(), 0}, COutPoint{p2->GetHash(), 1}}, 1, 1500);
    AddCoins(chain, *p1, static_cast<int>(UPKEEP_TIP_HEIGHT));
    AddCoins(chain, *p2, static_cast<int>(UPKEEP_TIP_HEIGHT));
    const int64_t c_size = Add(c);
    ASSERT_EQ(Entry(c)->GetCountWithAncestors(), 1);

    // Disconnection: the coins the block created go, the one it spent comes back.
    for (uint32_t n = 0; n < 2; ++n) {
        chain.SpendCoin(COutPoint{p1->GetHash(), n});
        chain.SpendCoin(COutPoint{p2->GetHash(), n});
    }
    chain.AddCoin(root, Coin{CTxOut{1'000'000, CScript() << OP_1}, UPKEEP_COIN_HEIGHT, false}, true);
    // Their spenders lose the coin age of in-chain inputs, last transaction of the block first.
    pool->UpdateSpenderPriorities(*p2, UPKEEP_TIP_HEIGHT, /*connected=*/false);
    pool->UpdateSpenderPriorities(*p1, UPKEEP_TIP_HEIGHT, /*connected=*/false);
    const int64_t p1_size = Add(p1);
    const int64_t p2_size = Add(p2);
    {
        LOCK(pool->cs_pool);
        pool->UpdateTransactionsFromBlock({p1->GetHash(), p2->GetHash()});
    }
    const CTxMemPoolEntry& ce = *Entry(c);
    EXPECT_EQ(ce.GetCountWithAncestors(), 3);
    EXPECT_EQ(ce.GetSizeWithAncestors(), c_size + p1_size + p2_size);
    EXPECT_EQ(ce.GetModFeesWithAncestors(), 4500);
    EXPECT_EQ(Entry(p1)->GetCountWithDescendants(), 3);
    EXPECT_EQ(Entry(p1)->GetModFeesWithDescendants(), 4500);
    EXPECT_EQ(Entry(p2)->GetCountWithDescendants(), 2);
    EXPECT_EQ(Entry(p2)->GetSizeWithDescendants(), p2_size + c_size);
    EXPECT_EQ(Entry(p2)->GetMemPoolChildrenConst().size(), 1U);
    Check();
}

TEST_F(UpkeepTest, ReturnedTransactionsPushingChildrenOverTheLimitsRemoveThem)
{
    kernel::MemPoolOptions opts;
    opts.check_ratio = 1;
    opts.limits.ancestor_count = 2;
    MakePool(opts);
    const COutPoint root = Fund();
    const CTransactionRef p = Make({root});
    const CTransactionRef c1 = Make({COutPoint{p->GetHash(), 0}});
    const CTransactionRef c2 = Make({COutPoint{c1->GetHash(), 0}});
    const CTransactionRef sibling = Make({Fund()});
    AddCoins(chain, *p, static_cast<int>(UPKEEP_TIP_HEIGHT));
    Add(c1);
    Add(c2);
    Add(sibling);
    chain.SpendCoin(COutPoint{p->GetHash(), 0});
    chain.AddCoin(root, Coin{CTxOut{1'000'000, CScript() << OP_1}, UPKEEP_COIN_HEIGHT, false}, true);
    pool->UpdateSpenderPriorities(*p, UPKEEP_TIP_HEIGHT, /*connected=*/false);
    Add(p);
    {
        LOCK(pool->cs_pool);
        pool->UpdateTransactionsFromBlock({p->GetHash()});
    }
    EXPECT_EQ(Removed(), (std::vector<std::pair<Txid, std::string>>{{c2->GetHash(), "sizelimit"}}));
    EXPECT_EQ(Entry(c1)->GetCountWithAncestors(), 2);
    EXPECT_EQ(Entry(p)->GetCountWithDescendants(), 2);
    Check();
}

TEST_F(UpkeepTest, ReorgRemovesMarkedEntriesWithDescendantsAndInsistsOnValidLockPoints)
{
    UpkeepChain main{UpkeepTimes(5)};
    UpkeepChain fork{UpkeepTimes(2, 1'790'100'000), main.At(2)};
    const CTransactionRef marked = Make({Fund()});
    const CTransactionRef marked_child = Make({COutPoint{marked->GetHash(), 0}});
    const CTransactionRef kept = Make({Fund()});
    Add(marked, 1000, LockPoints{0, 0, fork.At(0)});
    Add(marked_child);
    Add(kept, 1000, LockPoints{0, 0, main.At(3)});
    std::vector<Txid> asked;
    {
        LOCK(pool->cs_pool);
        pool->removeForReorg(main.chain, [&](CTxMemPool::txiter it) {
            asked.push_back(it->GetTx().GetHash());
            return it->GetTx().GetHash() == marked->GetHash();
        });
    }
    // Every entry is asked once, in txid order.
    ASSERT_EQ(asked.size(), 3U);
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    const auto removed = Removed();
    ASSERT_EQ(removed.size(), 2U);
    for (const auto& [txid, reason] : removed) EXPECT_EQ(reason, "reorg");
    Check();

    // A kept entry whose highest input block left the chain is a broken promise of the predicate.
    const std::string text = CheckFailureText([&] {
        LOCK(pool->cs_pool);
        pool->removeForReorg(fork.chain, [](CTxMemPool::txiter) { return false; });
    });
    EXPECT_NE(text.find("TestLockPointValidity(chain, it->GetLockPoints())"), std::string::npos) << text;
}

// Finality and relative locks for the next block.

TEST(UpkeepLocks, FinalityForTheNextBlock)
{
    UpkeepChain chain{UpkeepTimes(10)};
    const CBlockIndex* tip = chain.Tip(); // height 9
    struct Case {
        uint32_t lock_time;
        uint32_t sequence;
        bool final;
    };
    const int64_t mtp = tip->MedianTimePast();
    const Case cases[]{
        {0, 0, true},
        {10, 0, false}, // the next block's height is 10: a lock until 10 is not yet met
        {9, 0, true},
        {10, CTxIn::SEQUENCE_FINAL, true},
        {static_cast<uint32_t>(mtp), 0, false},
        {static_cast<uint32_t>(mtp - 1), 0, true},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, c.sequence);
        mtx.nLockTime = c.lock_time;
        EXPECT_EQ(IsFinalForNextBlock(tip, CTransaction{mtx}), c.final) << c.lock_time;
    }

    // Three blocks near genesis: the median of their three times, whatever their order.
    UpkeepChain short_chain{{1'790'000'300, 1'790'000'100, 1'790'000'200}};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0}, CScript{}, 0);
    mtx.nLockTime = 1'790'000'200;
    EXPECT_FALSE(IsFinalForNextBlock(short_chain.Tip(), CTransaction{mtx}));
    mtx.nLockTime = 1'790'000'199;
    EXPECT_TRUE(IsFinalForNextBlock(short_chain.Tip(), CTransaction{mtx}));
}

TEST(UpkeepLocks, LockPointsOfPoolAndChainCoins)
{
    UpkeepChain chain{UpkeepTimes(20)};
    CBlockIndex* tip = chain.Tip(); // height 19
    CCoinsView base;
    CCoinsViewCache view{&base};
    const COutPoint pool_coin{Txid::FromUint256(uint256::ONE), 0};
    const COutPoint chain_coin{Txid::FromUint256(uint256::ONE), 1};
    view.AddCoin(pool_coin, Coin{CTxOut{1000, CScript() << OP_1}, static_cast<int>(MEMPOOL_COIN_HEIGHT), false}, false);
    view.AddCoin(chain_coin, Coin{CTxOut{1000, CScript() << OP_1}, 12, false}, false);

    struct Case {
        COutPoint prevout;
        uint32_t sequence;
        bool passes;
        int32_t max_input_height;
    };
    const Case cases[]{
        // A pool coin with a relative height lock of 1 cannot be spent in the next block; with 0 it can.
        {pool_coin, 1, false, 0},
        {pool_coin, 0, true, 0},
        // A coin of block 12 with a lock of 8 blocks: heights up to 19 still locked, so the next
        // block (20) may take it; with 9 it may not.
        {chain_coin, 8, true, 12},
        {chain_coin, 9, false, 12},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(c.prevout, CScript{}, c.sequence);
        const auto lp = CalculateLockPointsAtTip(tip, view, CTransaction{mtx});
        ASSERT_TRUE(lp.has_value());
        EXPECT_EQ(CheckSequenceLocksAtTip(tip, *lp), c.passes) << c.sequence;
        EXPECT_EQ(lp->maxInputBlock, chain.At(static_cast<size_t>(c.max_input_height)));
        EXPECT_TRUE(TestLockPointValidity(chain.chain, *lp));
    }

    // A missing coin: no lock points and one line naming the input.
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(chain_coin, CScript{}, 0);
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 7}, CScript{}, 0);
    const CTransaction tx{mtx};
    LogCapture log;
    EXPECT_FALSE(CalculateLockPointsAtTip(tip, view, tx).has_value());
    EXPECT_EQ(log.lines, std::vector<std::string>{"ERROR: CalculatePrevHeights: Missing input 1 in transaction '" +
                                                  tx.GetHash().ToString() + "'\n"});
}

TEST(UpkeepLocks, LockPointValidityFollowsTheChain)
{
    UpkeepChain main{UpkeepTimes(5)};
    UpkeepChain fork{UpkeepTimes(3, 1'790'100'000), main.At(1)};
    EXPECT_TRUE(TestLockPointValidity(main.chain, LockPoints{}));
    EXPECT_TRUE(TestLockPointValidity(main.chain, LockPoints{0, 0, main.At(4)}));
    EXPECT_FALSE(TestLockPointValidity(main.chain, LockPoints{0, 0, fork.At(0)}));
    EXPECT_TRUE(TestLockPointValidity(fork.chain, LockPoints{0, 0, main.At(1)}));
    EXPECT_FALSE(TestLockPointValidity(fork.chain, LockPoints{0, 0, main.At(2)}));
}

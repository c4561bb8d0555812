// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <txmempool.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** Transactions of one input and one output, all of the same size, with distinct txids. */
class MempoolTestTxFactory
{
public:
    /** Spends the given outpoints (a fresh unconfirmed-nowhere outpoint when none), one output each. */
    CTransactionRef Make(const std::vector<COutPoint>& prevouts = {}, size_t outputs = 1, bool witness = false)
    {
        CMutableTransaction mtx;
        ++m_counter;
        if (prevouts.empty()) {
            uint256 id;
            id.data()[0] = static_cast<unsigned char>(m_counter);
            id.data()[1] = static_cast<unsigned char>(m_counter >> 8);
            id.data()[31] = 0xee;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
        } else {
            for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        }
        if (witness) mtx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(8, 0x01));
        for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(100'000 + m_counter, CScript() << OP_1);
        return MakeTransactionRef(mtx);
    }

private:
    uint32_t m_counter{0};
};

COutPoint MempoolTestOut(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

/** Options of a pool without a scheduler and without dynamic dust. */
kernel::MemPoolOptions MempoolTestOptions() { return kernel::MemPoolOptions{}; }

/**
 * Puts the transaction into the pool the way the pool links entries: parents found through the inputs,
 * child links and descendant totals of every ancestor, the entry's ancestor totals, the spent outpoints.
 */
CTxMemPool::txiter MempoolTestAdd(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, int64_t time = 0,
                                  int32_t extra_weight = 0) EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool)
{
    const auto [it, inserted] = pool.mapTx.emplace(tx, fee, time, /*entry_height=*/100u, /*entry_sequence=*/1u,
                                                   CoinAgeCache{}, false, extra_weight, /*sigop_cost=*/1, LockPoints{});
    EXPECT_TRUE(inserted);
    for (const CTxIn& txin : tx->vin) {
        if (const auto parent = pool.FindEntry(txin.prevout.hash)) pool.SetParentLink(it, *parent, true);
    }
    const auto ancestors = pool.CalculateMemPoolAncestors(*it, CTxMemPool::Limits::Unlimited, false);
    EXPECT_TRUE(ancestors.has_value());
    pool.UpdateAncestorsForEntry(true, it, *ancestors);
    pool.AddAncestorTotals(it, *ancestors);
    for (const CTxIn& txin : tx->vin) pool.mapNextTx.emplace(&txin.prevout, tx.get());
    return it;
}

/** An entry outside any pool, for the checks that look at a candidate. */
CTxMemPoolEntry MempoolTestCandidateEntry(const CTransactionRef& tx, int32_t extra_weight = 0)
{
    return CTxMemPoolEntry{tx, 1000, 0, 100u, 1u, CoinAgeCache{}, false, extra_weight, 1, LockPoints{}};
}

std::vector<Txid> MempoolTestTxids(const std::vector<CTxMemPool::txiter>& its)
{
    std::vector<Txid> txids;
    for (const auto& it : its) txids.push_back(it->GetTx().GetHash());
    return txids;
}

template <typename Index>
std::vector<Txid> MempoolTestOrder(const Index& index)
{
    std::vector<Txid> txids;
    for (const CTxMemPoolEntry& entry : index) txids.push_back(entry.GetTx().GetHash());
    return txids;
}

std::string MempoolTestError(const util::Result<CTxMemPool::setEntries>& result)
{
    return result ? "" : util::ErrorString(result).original;
}
std::string MempoolTestError(const util::Result<void>& result)
{
    return result ? "" : util::ErrorString(result).original;
}

} // namespace

TEST(TxMemPool, ConstructionClampsTheCheckRatio)
{
    const std::pair<int32_t, int32_t> cases[] = {{-5, 0}, {0, 0}, {7, 7}, {1'000'000, 1'000'000}, {2'000'000, 1'000'000}};
    for (const auto& [given, kept] : cases) {
        kernel::MemPoolOptions opts = MempoolTestOptions();
        opts.check_ratio = given;
        bilingual_str error;
        CTxMemPool pool{opts, error};
        EXPECT_EQ(pool.m_opts.check_ratio, kept) << given;
        EXPECT_TRUE(error.empty());
    }
}

TEST(TxMemPool, ConstructionRefusesASizeLimitBelowFortyDescendantPackages)
{
    struct Case {
        int64_t max_size;
        int64_t descendant_size;
        std::string error;
    };
    const Case cases[] = {
        {4'000'000, 101'000, "-maxmempool must be at least 5 MB"},
        {4'039'999, 101'000, "-maxmempool must be at least 5 MB"},
        {4'040'000, 101'000, ""},
        {300'000'000, 598'000, ""},
        {23'919'999, 598'000, "-maxmempool must be at least 24 MB"},
        // A negative descendant limit asks for nothing.
        {0, -1, ""},
    };
    for (const Case& c : cases) {
        kernel::MemPoolOptions opts = MempoolTestOptions();
        opts.max_size_bytes = c.max_size;
        opts.limits.descendant_size_vbytes = c.descendant_size;
        bilingual_str error;
        CTxMemPool pool{opts, error};
        EXPECT_EQ(error.original, c.error) << c.max_size;
        EXPECT_EQ(pool.size(), 0u);
    }
}

TEST(TxMemPool, DustTargetWithoutASchedulerAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kernel::MemPoolOptions opts = MempoolTestOptions();
    opts.dust_relay_target = 10;
    bilingual_str error;
    EXPECT_DEATH(CTxMemPool(opts, error), "m_opts.scheduler \\|\\| !m_opts.dust_relay_target");
}

TEST(TxMemPool, ConstructionSetsTheDustFloorAndStartingState)
{
    kernel::MemPoolOptions opts = MempoolTestOptions();
    opts.dust_relay_feerate = CFeeRate{777};
    opts.dust_relay_feerate_floor = CFeeRate{1};
    bilingual_str error;
    CTxMemPool pool{opts, error};
    EXPECT_EQ(pool.m_opts.dust_relay_feerate_floor, CFeeRate{777});
    EXPECT_EQ(pool.TransactionsUpdatedCount(), 0u);
    pool.BumpUpdateCounter(3);
    EXPECT_EQ(pool.TransactionsUpdatedCount(), 3u);
    EXPECT_FALSE(pool.IsLoadFinished());
    pool.SetLoadFinished(true);
    EXPECT_TRUE(pool.IsLoadFinished());
    LOCK(pool.cs_pool);
    EXPECT_EQ(pool.GetTotalTxSize(), 0u);
    EXPECT_EQ(pool.GetTotalFee(), 0);
    EXPECT_EQ(pool.GetCachedInnerUsage(), 0u);
    // The two hashed indexes are salted independently.
    const uint256 probe = uint256::ONE;
    EXPECT_NE(pool.mapTx.get<0>().hash_function()(probe), pool.mapTx.get<index_by_wtxid>().hash_function()(probe));
}

TEST(TxMemPool, DynamicDustUpdateRunsEvery900Seconds)
{
    CScheduler scheduler;
    kernel::MemPoolOptions opts = MempoolTestOptions();
    opts.scheduler = &scheduler;
    opts.dust_relay_target = 1; // the rate 1000 virtual bytes deep
    opts.dust_relay_feerate = CFeeRate{250};
    bilingual_str error;
    CTxMemPool pool{opts, error};
    MempoolTestTxFactory txs;
    {
        LOCK(pool.cs_pool);
        // About 1,060 virtual bytes at 10,000: the first entry walked already uses up the budget.
        MempoolTestAdd(pool, txs.Make(), 10'000, 0, /*extra_weight=*/4000);
    }
    CFeeRate expected;
    {
        LOCK(pool.cs_pool);
        const CTxMemPoolEntry& entry = *pool.mapTx.begin();
        expected = CFeeRate{CFeeRate(10'000, static_cast<uint32_t>(entry.GetTxSize())).GetFeePerK() * 3};
    }
    const auto dust_rate = [&] {
        LOCK(pool.cs_pool);
        return pool.m_opts.dust_relay_feerate;
    };
    const auto wait_for = [&](CFeeRate rate) {
        for (int i = 0; i < 500 && dust_rate() != rate; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
        return dust_rate() == rate;
    };

    std::thread service{[&] { scheduler.RunServiceLoop(); }};
    // Not before 900 seconds have passed.
    scheduler.MockForward(std::chrono::seconds{899});
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_EQ(dust_rate(), CFeeRate{250});
    scheduler.MockForward(std::chrono::seconds{1});
    EXPECT_TRUE(wait_for(expected));

    // And again 900 seconds after that: a better transaction now sets the rate.
    {
        LOCK(pool.cs_pool);
        MempoolTestAdd(pool, txs.Make(), 40'000, 0, /*extra_weight=*/4000);
    }
    CFeeRate expected_second;
    {
        LOCK(pool.cs_pool);
        const CTxMemPoolEntry& best = *pool.mapTx.get<ancestor_score>().begin();
        EXPECT_EQ(best.GetFee(), 40'000);
        expected_second = CFeeRate{CFeeRate(40'000, static_cast<uint32_t>(best.GetTxSize())).GetFeePerK() * 3};
    }
    // Let the service thread queue the next run before moving the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    scheduler.MockForward(std::chrono::seconds{899});
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_EQ(dust_rate(), expected);
    scheduler.MockForward(std::chrono::seconds{1});
    EXPECT_TRUE(wait_for(expected_second));

    scheduler.stop();
    service.join();
}

TEST(TxMemPool, DynamicDustRateFromThePoolWithFloorAndMultiplier)
{
    CScheduler scheduler; // never run: the update is called directly
    struct Case {
        int32_t target;
        int32_t multiplier;
        int64_t floor;
        bool from_second; // the second entry walked ends the budget
        bool at_floor;
    };
    const Case cases[] = {
        {1, 1000, 250, false, false},   // the best entry alone fills 1000 vB
        {2, 1000, 250, true, false},    // 2000 vB reach into the second
        {3, 3000, 250, false, true},    // deeper than the pool: no estimate, the floor
        {1, 3000, 250, false, false},   // tripled
        {1, 1000, 1'000'000, false, true}, // an estimate below the floor gives the floor
    };
    for (const Case& c : cases) {
        kernel::MemPoolOptions opts = MempoolTestOptions();
        opts.scheduler = &scheduler;
        opts.dust_relay_target = c.target;
        opts.dust_relay_multiplier = c.multiplier;
        opts.dust_relay_feerate = CFeeRate{c.floor};
        bilingual_str error;
        // On the heap, as the update logs under the pool lock (see ChainLimitTexts).
        const auto pool_owner = std::make_unique<CTxMemPool>(opts, error);
        CTxMemPool& pool = *pool_owner;
        MempoolTestTxFactory txs;
        CFeeRate first, second;
        {
            LOCK(pool.cs_pool);
            const auto a = MempoolTestAdd(pool, txs.Make(), 30'000, 0, 4000);
            const auto b = MempoolTestAdd(pool, txs.Make(), 20'000, 0, 4000);
            first = CFeeRate(30'000, static_cast<uint32_t>(a->GetTxSize()));
            second = CFeeRate(20'000, static_cast<uint32_t>(b->GetTxSize()));
        }
        LogCapture log;
        GetLogger().EnableCategory(VLog::MEMPOOL);
        pool.UpdateDynamicDustFeerate();
        GetLogger().DisableCategory(VLog::MEMPOOL);
        const CFeeRate estimate = c.from_second ? second : first;
        const CFeeRate expected = c.at_floor ? CFeeRate{c.floor} : CFeeRate{estimate.GetFeePerK() * c.multiplier / 1000};
        LOCK(pool.cs_pool);
        EXPECT_EQ(pool.m_opts.dust_relay_feerate, expected) << c.target << " " << c.multiplier;
        EXPECT_EQ(log.Contains("Updating dust feerate to " + expected.ToString(FeeEstimateMode::TOKEN_VB)), !c.at_floor);
    }
}

TEST(TxMemPool, ExistsByTxidOrWitnessTxid)
{
    bilingual_str error;
    CTxMemPool pool{MempoolTestOptions(), error};
    MempoolTestTxFactory txs;
    const CTransactionRef tx = txs.Make({}, 1, /*witness=*/true);
    ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    EXPECT_FALSE(pool.exists(GenTxid::Txid(tx->GetHash())));
    {
        LOCK(pool.cs_pool);
        MempoolTestAdd(pool, tx, 1000);
        EXPECT_EQ(pool.GetEntry(tx->GetHash()), &*pool.mapTx.begin());
        EXPECT_EQ(pool.GetEntry(Txid::FromUint256(tx->GetWitnessHash().ToUint256())), nullptr);
        ASSERT_TRUE(pool.FindEntryByWtxid(tx->GetWitnessHash()).has_value());
        EXPECT_EQ(&**pool.FindEntryByWtxid(tx->GetWitnessHash()), &*pool.mapTx.begin());
    }
    EXPECT_TRUE(pool.exists(GenTxid::Txid(tx->GetHash())));
    EXPECT_TRUE(pool.exists(GenTxid::Wtxid(tx->GetWitnessHash())));
    // The kind matters: a txid is not looked up among witness txids, nor the other way.
    EXPECT_FALSE(pool.exists(GenTxid::Wtxid(tx->GetHash().ToUint256())));
    EXPECT_FALSE(pool.exists(GenTxid::Txid(tx->GetWitnessHash().ToUint256())));
}

TEST(TxMemPool, ScoreComparatorsAreStrictAndBreakTiesByTxid)
{
    MempoolTestTxFactory txs;
    const CTransactionRef tx_a = txs.Make();
    const CTransactionRef tx_b = txs.Make();
    CTxMemPoolEntry a{tx_a, 1000, 50, 100u, 1u, CoinAgeCache{}, false, 0, 1, LockPoints{}};
    CTxMemPoolEntry b{tx_b, 1000, 50, 100u, 1u, CoinAgeCache{}, false, 0, 1, LockPoints{}};
    ASSERT_EQ(a.GetTxSize(), b.GetTxSize());
    const bool a_first = tx_a->GetHash() < tx_b->GetHash();
    const CompareTxMemPoolEntryByDescendantScore by_descendants;
    const CompareTxMemPoolEntryByAncestorFee by_ancestors;
    const CompareTxMemPoolEntryByEntryTime by_time;

    EXPECT_FALSE(by_descendants(a, a));
    EXPECT_FALSE(by_ancestors(a, a));
    EXPECT_FALSE(by_time(a, a));
    // Equal scores and times: the smaller txid bytes first, in both score orders.
    EXPECT_EQ(by_descendants(a, b), a_first);
    EXPECT_EQ(by_descendants(b, a), !a_first);
    EXPECT_EQ(by_ancestors(a, b), a_first);
    EXPECT_EQ(by_ancestors(b, a), !a_first);
    // Equal times are equivalent in the age order.
    EXPECT_FALSE(by_time(a, b));
    EXPECT_FALSE(by_time(b, a));

    // Equal descendant scores: the newer entry first, whatever the txids.
    CTxMemPoolEntry newer{tx_b, 1000, 51, 100u, 1u, CoinAgeCache{}, false, 0, 1, LockPoints{}};
    EXPECT_TRUE(by_descendants(newer, a));
    EXPECT_FALSE(by_descendants(a, newer));
}

TEST(TxMemPool, IndexesKeepTheirOrders)
{
    bilingual_str error;
    CTxMemPool pool{MempoolTestOptions(), error};
    MempoolTestTxFactory txs;
    LOCK(pool.cs_pool);
    // All transactions have the same size, so fee rates follow the fees.
    const auto a = MempoolTestAdd(pool, txs.Make(), 1000, 10);
    const auto b = MempoolTestAdd(pool, txs.Make(), 500, 20);
    const auto c = MempoolTestAdd(pool, txs.Make({MempoolTestOut(b->GetSharedTx())}), 5000, 20);
    const auto d = MempoolTestAdd(pool, txs.Make(), 2000, 30);
    const auto e = MempoolTestAdd(pool, txs.Make(), 2000, 40);
    CTransactionRef tx_f = txs.Make();
    CTransactionRef tx_g = txs.Make();
    // Insert the larger txid first, so that insertion order and txid order differ.
    if (tx_f->GetHash() < tx_g->GetHash()) std::swap(tx_f, tx_g);
    const auto f = MempoolTestAdd(pool, tx_f, 3000, 50);
    const auto g = MempoolTestAdd(pool, tx_g, 3000, 50);
    ASSERT_EQ(a->GetTxSize(), c->GetTxSize());
    const auto id = [](CTxMemPool::txiter it) { return it->GetTx().GetHash(); };
    const auto by_txid = [&](CTxMemPool::txiter x, CTxMemPool::txiter y) {
        return id(x) < id(y) ? std::vector<Txid>{id(x), id(y)} : std::vector<Txid>{id(y), id(x)};
    };
    const auto concat = [](std::vector<std::vector<Txid>> parts) {
        std::vector<Txid> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };

    // Eviction order: b is ranked by its package with c (5500 over two sizes), e is newer than d.
    EXPECT_EQ(MempoolTestOrder(pool.mapTx.get<descendant_score>()),
              concat({{id(a), id(e), id(d), id(b)}, {id(g), id(f)}, {id(c)}}));
    // Mining order: c is held down by b (5500 over two sizes), equal rates by txid.
    EXPECT_EQ(MempoolTestOrder(pool.mapTx.get<ancestor_score>()),
              concat({by_txid(f, g), {id(c)}, by_txid(d, e), {id(a), id(b)}}));
    // Age: equal times in insertion order.
    EXPECT_EQ(MempoolTestOrder(pool.mapTx.get<entry_time>()),
              (std::vector<Txid>{id(a), id(b), id(c), id(d), id(e), id(f), id(g)}));

    // A fee change through modify() moves the entry in both score orders.
    pool.mapTx.modify(a, [](CTxMemPoolEntry& entry) { entry.UpdateFeeDelta(100'000); });
    EXPECT_EQ(pool.mapTx.get<ancestor_score>().begin()->GetTx().GetHash(), id(a));
    EXPECT_EQ(pool.mapTx.get<descendant_score>().rbegin()->GetTx().GetHash(), id(a));
    EXPECT_EQ(pool.mapTx.get<entry_time>().begin()->GetTx().GetHash(), id(a));
}

TEST(TxMemPool, LinksMoveTheInnerUsageOnlyWhenASetChanges)
{
    bilingual_str error;
    CTxMemPool pool{MempoolTestOptions(), error};
    MempoolTestTxFactory txs;
    LOCK(pool.cs_pool);
    const auto parent = MempoolTestAdd(pool, txs.Make({}, 2), 1000);
    const auto other = MempoolTestAdd(pool, txs.Make(), 1000);
    EXPECT_EQ(pool.GetCachedInnerUsage(), 0u);
    const auto child = MempoolTestAdd(pool, txs.Make({MempoolTestOut(parent->GetSharedTx(), 0)}), 3000);
    // One parent link and one child link.
    EXPECT_EQ(pool.GetCachedInnerUsage(), 128u);
    EXPECT_EQ(parent->GetCountWithDescendants(), 2);
    EXPECT_EQ(parent->GetModFeesWithDescendants(), 4000);
    EXPECT_EQ(parent->GetSizeWithDescendants(), parent->GetTxSize() + child->GetTxSize());
    EXPECT_EQ(child->GetCountWithAncestors(), 2);
    EXPECT_EQ(child->GetModFeesWithAncestors(), 4000);
    EXPECT_EQ(child->GetSigOpCostWithAncestors(), 2);

    pool.SetParentLink(child, parent, true); // already there
    pool.SetChildLink(parent, other, false); // never there
    EXPECT_EQ(pool.GetCachedInnerUsage(), 128u);
    pool.SetChildLink(other, child, true);
    EXPECT_EQ(pool.GetCachedInnerUsage(), 192u);
    pool.SetChildLink(other, child, false);
    EXPECT_EQ(pool.GetCachedInnerUsage(), 128u);

    // Taking the child away: its ancestors lose it from their totals, the links go.
    const auto ancestors = pool.AssumeCalculateMemPoolAncestors("test", *child, CTxMemPool::Limits::Unlimited, false);
    pool.UpdateAncestorsForEntry(false, child, ancestors);
    EXPECT_EQ(parent->GetCountWithDescendants(), 1);
    EXPECT_EQ(parent->GetModFeesWithDescendants(), 1000);
    EXPECT_EQ(parent->GetSizeWithDescendants(), parent->GetTxSize());
    EXPECT_TRUE(parent->GetMemPoolChildrenConst().empty());
    EXPECT_EQ(pool.GetCachedInnerUsage(), 64u);
    pool.UnlinkFromChildren(parent); // no children left: nothing changes
    EXPECT_EQ(pool.GetCachedInnerUsage(), 64u);

    // Unlinking a parent from its children drops it from their parent sets.
    const auto child2 = MempoolTestAdd(pool, txs.Make({MempoolTestOut(parent->GetSharedTx(), 1)}), 10);
    EXPECT_EQ(pool.GetCachedInnerUsage(), 192u);
    pool.UnlinkFromChildren(parent);
    EXPECT_FALSE(child2->GetMemPoolParentsConst().count(*parent));
    EXPECT_EQ(pool.GetCachedInnerUsage(), 128u);
}

TEST(TxMemPool, ChainLimitTexts)
{
    MempoolTestTxFactory txs;
    struct Fixture {
        bilingual_str error;
        CTxMemPool pool{MempoolTestOptions(), error};
    };

    // 25 in-pool parents against an ancestor count of 25, then 24.
    for (const size_t parents : {25u, 24u}) {
        Fixture fx;
        LOCK(fx.pool.cs_pool);
        std::vector<COutPoint> prevouts;
        for (size_t i = 0; i < parents; ++i) prevouts.push_back(MempoolTestOut(MempoolTestAdd(fx.pool, txs.Make(), 100)->GetSharedTx()));
        const CTxMemPoolEntry candidate = MempoolTestCandidateEntry(txs.Make(prevouts));
        CTxMemPool::Limits limits;
        limits.ancestor_count = 25;
        limits.descendant_count = 25;
        const auto result = fx.pool.CalculateMemPoolAncestors(candidate, limits);
        if (parents == 25) {
            EXPECT_EQ(MempoolTestError(result), "too many unconfirmed parents [limit: 25]");
        } else {
            ASSERT_TRUE(result.has_value()) << MempoolTestError(result);
            EXPECT_EQ(result->size(), 24u);
        }
    }

    // A chain a <- b; candidates spend b. The walk checks, per ancestor: descendant size, descendant
    // count, ancestor size; then after each parent the ancestor count.
    // On the heap: this test logs under the pool lock, and a lock at a reused stack address would look
    // to the thread checker like a lock of an earlier test.
    const auto fixture = std::make_unique<Fixture>();
    Fixture& fx = *fixture;
    LOCK(fx.pool.cs_pool);
    const auto a = MempoolTestAdd(fx.pool, txs.Make(), 100);
    const auto b = MempoolTestAdd(fx.pool, txs.Make({MempoolTestOut(a->GetSharedTx())}), 100);
    const CTxMemPoolEntry candidate = MempoolTestCandidateEntry(txs.Make({MempoolTestOut(b->GetSharedTx())}));
    const int64_t size = candidate.GetTxSize();
    ASSERT_EQ(size, a->GetTxSize());
    const std::string a_hex = a->GetTx().GetHash().ToString();
    const std::string b_hex = b->GetTx().GetHash().ToString();
    struct Case {
        CTxMemPool::Limits limits; // ancestor count, ancestor size, descendant count, descendant size
        std::string error;
    };
    const int64_t big = 1'000'000;
    const Case cases[] = {
        {{25, big, 25, big}, ""},
        // b with the candidate is 2 sizes: over a limit of 2 sizes − 1, named before b's count, which
        // breaks a limit of 1 too.
        {{25, big, 1, 2 * size - 1}, "exceeds descendant size limit for tx " + b_hex + " [limit: " + std::to_string(2 * size - 1) + "]"},
        {{25, big, 25, 3 * size - 1}, "exceeds descendant size limit for tx " + a_hex + " [limit: " + std::to_string(3 * size - 1) + "]"},
        {{25, big, 1, big}, "too many descendants for tx " + b_hex + " [limit: 1]"},
        {{25, big, 2, big}, "too many descendants for tx " + a_hex + " [limit: 2]"},
        // A negative count limit never triggers: the comparison is unsigned.
        {{25, big, -1, big}, ""},
        {{25, 2 * size, 25, big}, "exceeds ancestor size limit [limit: " + std::to_string(2 * size) + "]"},
        {{25, 3 * size - 1, 25, big}, "exceeds ancestor size limit [limit: " + std::to_string(3 * size - 1) + "]"},
        {{2, big, 25, big}, "too many unconfirmed ancestors [limit: 2]"},
        {{1, big, 25, big}, "too many unconfirmed parents [limit: 1]"},
        // Every figure exactly at its limit passes.
        {{3, 3 * size, 3, 3 * size}, ""},
    };
    for (const Case& c : cases) {
        const auto result = fx.pool.CalculateMemPoolAncestors(candidate, c.limits);
        EXPECT_EQ(MempoolTestError(result), c.error);
        if (result) {
            EXPECT_EQ(*result, (CTxMemPool::setEntries{a, b}));
        }
    }

    // The pool's own callers get an empty set and a log line instead.
    LogCapture log;
    const auto none = fx.pool.AssumeCalculateMemPoolAncestors("addNewTransaction", candidate, {2, big, 25, big});
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(log.Contains("addNewTransaction: CalculateMemPoolAncestors failed unexpectedly, continuing with empty "
                             "ancestor set (too many unconfirmed ancestors [limit: 2])"))
        << log.Text();
    // Without a search the entry's own parent links are used.
    const auto from_links = fx.pool.AssumeCalculateMemPoolAncestors("check", *b, CTxMemPool::Limits::Unlimited, false);
    EXPECT_EQ(from_links, (CTxMemPool::setEntries{a}));
}

TEST(TxMemPool, PackageChainLimitTexts)
{
    MempoolTestTxFactory txs;
    struct Case {
        CTxMemPool::Limits limits;
        size_t count;
        int64_t total_size;
        bool spends_pool; // the first package transaction spends the pool chain's tip
        std::string error;
    };
    const int64_t big = 1'000'000;
    std::vector<Case> cases = {
        {{25, big, 25, big}, 26, 1000, false, "package count 26 exceeds ancestor count limit [limit: 25]"},
        {{30, big, 25, big}, 26, 1000, false, "package count 26 exceeds descendant count limit [limit: 25]"},
        {{25, 999, 25, big}, 2, 1000, false, "package size 1000 exceeds ancestor size limit [limit: 999]"},
        {{25, big, 25, 999}, 2, 1000, false, "package size 1000 exceeds descendant size limit [limit: 999]"},
        {{25, big, 25, big}, 25, 1000, false, ""},
        {{2, big, 25, big}, 2, 1000, true, "too many unconfirmed parents [limit: 2]"},
        {{3, big, 25, big}, 2, 1000, true, "possibly too many unconfirmed ancestors [limit: 3]"},
        {{4, big, 25, big}, 2, 1000, true, "possibly too many unconfirmed ancestors [limit: 4]"},
        {{25, big, 25, 1050}, 2, 1000, true, "possibly exceeds descendant size limit for tx TIP [limit: 1050]"},
        {{25, 1050, 25, big}, 2, 1000, true, "possibly exceeds ancestor size limit [limit: 1050]"},
        {{25, big, 2, big}, 2, 1000, true, "possibly too many descendants for tx TIP [limit: 2]"},
        {{25, big, 25, big}, 2, 1000, true, ""},
    };
    for (const Case& c : cases) {
        kernel::MemPoolOptions opts = MempoolTestOptions();
        opts.limits = c.limits;
        bilingual_str error;
        CTxMemPool pool{opts, error};
        LOCK(pool.cs_pool);
        // A pool chain of three, then a package whose first transaction spends the chain's tip twice over.
        const auto p1 = MempoolTestAdd(pool, txs.Make(), 100);
        const auto p2 = MempoolTestAdd(pool, txs.Make({MempoolTestOut(p1->GetSharedTx())}), 100);
        const auto p3 = MempoolTestAdd(pool, txs.Make({MempoolTestOut(p2->GetSharedTx())}, 2), 100);
        std::vector<CTransactionRef> package;
        package.push_back(c.spends_pool ? txs.Make({MempoolTestOut(p3->GetSharedTx(), 0), MempoolTestOut(p3->GetSharedTx(), 1)})
                                        : txs.Make());
        while (package.size() < c.count) package.push_back(txs.Make({MempoolTestOut(package.back())}));
        std::string expected = c.error;
        if (const size_t pos = expected.find("TIP"); pos != std::string::npos) {
            expected.replace(pos, 3, p3->GetTx().GetHash().ToString());
        }
        EXPECT_EQ(MempoolTestError(pool.CheckPackageChainLimits(package, c.total_size)), expected);
    }
}

TEST(TxMemPool, DescendantsAndRootDescendantCounts)
{
    bilingual_str error;
    CTxMemPool pool{MempoolTestOptions(), error};
    MempoolTestTxFactory txs;
    LOCK(pool.cs_pool);
    // Two roots r1 (with 3 descendants) and r2; x spends both; y spends x; z spends r1.
    const auto r1 = MempoolTestAdd(pool, txs.Make({}, 2), 100);
    const auto r2 = MempoolTestAdd(pool, txs.Make(), 100);
    const auto x = MempoolTestAdd(pool, txs.Make({MempoolTestOut(r1->GetSharedTx(), 0), MempoolTestOut(r2->GetSharedTx())}), 100);
    const auto y = MempoolTestAdd(pool, txs.Make({MempoolTestOut(x->GetSharedTx())}), 100);
    const auto z = MempoolTestAdd(pool, txs.Make({MempoolTestOut(r1->GetSharedTx(), 1)}), 100);

    CTxMemPool::setEntries descendants;
    pool.CollectDescendants(r1, descendants);
    EXPECT_EQ(descendants, (CTxMemPool::setEntries{r1, x, y, z}));
    // An entry already present is taken to bring its descendants along: nothing is added.
    CTxMemPool::setEntries partial{r2};
    pool.CollectDescendants(r2, partial);
    EXPECT_EQ(partial, (CTxMemPool::setEntries{r2}));
    pool.CollectDescendants(x, partial);
    EXPECT_EQ(partial, (CTxMemPool::setEntries{r2, x, y}));

    EXPECT_EQ(r1->GetCountWithDescendants(), 4);
    EXPECT_EQ(r2->GetCountWithDescendants(), 3);
    EXPECT_EQ(pool.LargestRootDescendantCount(y), 4u);
    EXPECT_EQ(pool.LargestRootDescendantCount(r2), 3u);
    EXPECT_EQ(pool.LargestRootDescendantCount(z), 4u);

    EXPECT_EQ(pool.FindEntrySet({r1->GetTx().GetHash(), Txid::FromUint256(uint256::ONE), y->GetTx().GetHash()}),
              (CTxMemPool::setEntries{r1, y}));
    EXPECT_EQ(pool.FindAllEntries({y->GetTx().GetHash(), r1->GetTx().GetHash()}), (std::vector<CTxMemPool::txiter>{y, r1}));
    EXPECT_TRUE(pool.FindAllEntries({y->GetTx().GetHash(), Txid::FromUint256(uint256::ONE)}).empty());
}

TEST(TxMemPool, ClustersComeInDiscoveryOrderAndStopPast500)
{
    bilingual_str error;
    CTxMemPool pool{MempoolTestOptions(), error};
    MempoolTestTxFactory txs;
    LOCK(pool.cs_pool);
    // p has children c1, c2; c1 also spends q; lone is unrelated.
    const auto p = MempoolTestAdd(pool, txs.Make({}, 2), 100);
    const auto q = MempoolTestAdd(pool, txs.Make(), 100);
    const auto c1 = MempoolTestAdd(pool, txs.Make({MempoolTestOut(p->GetSharedTx(), 0), MempoolTestOut(q->GetSharedTx())}), 100);
    const auto c2 = MempoolTestAdd(pool, txs.Make({MempoolTestOut(p->GetSharedTx(), 1)}), 100);
    const auto lone = MempoolTestAdd(pool, txs.Make(), 100);

    // From c2: its parent p, then p's children in txid order (c2 already seen), then c1's other parent q.
    const auto cluster = pool.CollectClusters({c2->GetTx().GetHash()});
    EXPECT_EQ(MempoolTestTxids(cluster), MempoolTestTxids({c2, p, c1, q}));
    // Given transactions come first, in the given order.
    const auto two = pool.CollectClusters({lone->GetTx().GetHash(), q->GetTx().GetHash()});
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(two[0], lone);
    EXPECT_EQ(two[1], q);
    EXPECT_EQ(two[2], c1);
    EXPECT_EQ(two[3], p);
    EXPECT_EQ(two[4], c2);
    // A missing txid empties the answer.
    EXPECT_TRUE(pool.CollectClusters({q->GetTx().GetHash(), Txid::FromUint256(uint256::ONE)}).empty());
    // Consecutive calls each open a fresh walk.
    EXPECT_EQ(pool.CollectClusters({c2->GetTx().GetHash()}).size(), 4u);

    // A root with 499 children is a cluster of 500; one more child makes it too large.
    const auto root = MempoolTestAdd(pool, txs.Make({}, 500), 100);
    for (uint32_t i = 0; i < 499; ++i) MempoolTestAdd(pool, txs.Make({MempoolTestOut(root->GetSharedTx(), i)}), 100);
    EXPECT_EQ(pool.CollectClusters({root->GetTx().GetHash()}).size(), 500u);
    MempoolTestAdd(pool, txs.Make({MempoolTestOut(root->GetSharedTx(), 499)}), 100);
    EXPECT_TRUE(pool.CollectClusters({root->GetTx().GetHash()}).empty());
}

TEST(TxMemPool, ConflictShapeTexts)
{
    bilingual_str error;
    CTxMemPool pool{MempoolTestOptions(), error};
    MempoolTestTxFactory txs;
    LOCK(pool.cs_pool);
    const auto hex = [](CTxMemPool::txiter it) { return it->GetTx().GetHash().ToString(); };
    // Chain x <- y <- z.
    const auto x = MempoolTestAdd(pool, txs.Make(), 100);
    const auto y = MempoolTestAdd(pool, txs.Make({MempoolTestOut(x->GetSharedTx())}), 100);
    const auto z = MempoolTestAdd(pool, txs.Make({MempoolTestOut(y->GetSharedTx())}), 100);
    // Fan-out: f with children f1, f2.
    const auto f = MempoolTestAdd(pool, txs.Make({}, 2), 100);
    const auto f1 = MempoolTestAdd(pool, txs.Make({MempoolTestOut(f->GetSharedTx(), 0)}), 100);
    MempoolTestAdd(pool, txs.Make({MempoolTestOut(f->GetSharedTx(), 1)}), 100);
    // p's only child c also spends o.
    const auto p = MempoolTestAdd(pool, txs.Make(), 100);
    const auto o = MempoolTestAdd(pool, txs.Make(), 100);
    const auto c = MempoolTestAdd(pool, txs.Make({MempoolTestOut(p->GetSharedTx()), MempoolTestOut(o->GetSharedTx())}), 100);
    // A lone transaction and a simple pair.
    const auto lone = MempoolTestAdd(pool, txs.Make(), 100);
    const auto pair_parent = MempoolTestAdd(pool, txs.Make(), 100);
    const auto pair_child = MempoolTestAdd(pool, txs.Make({MempoolTestOut(pair_parent->GetSharedTx())}), 100);

    const std::pair<CTxMemPool::setEntries, std::optional<std::string>> cases[] = {
        {{z}, hex(z) + " has 2 ancestors, max 1 allowed"},
        {{x}, hex(x) + " has 2 descendants, max 1 allowed"},
        {{f}, hex(f) + " has 2 descendants, max 1 allowed"},
        {{y}, hex(y) + " has both ancestor and descendant, exceeding cluster limit of 2"},
        {{p}, hex(p) + " is not the only parent of child " + hex(c)},
        {{f1}, hex(f1) + " is not the only child of parent " + hex(f)},
        {{lone}, std::nullopt},
        {{pair_parent}, std::nullopt},
        {{pair_child}, std::nullopt},
        {{lone, pair_parent, pair_child}, std::nullopt},
    };
    for (const auto& [conflicts, expected] : cases) {
        EXPECT_EQ(pool.CheckConflictShape(conflicts), expected);
    }
    // The first failing conflict in txid order is reported.
    const auto both = pool.CheckConflictShape({z, x});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(*both, x->GetTx().GetHash() < z->GetTx().GetHash() ? hex(x) + " has 2 descendants, max 1 allowed"
                                                                 : hex(z) + " has 2 ancestors, max 1 allowed");
}

TEST(TxMemPool, SpenderPrioritiesFollowConfirmedParents)
{
    bilingual_str error;
    CTxMemPool pool{MempoolTestOptions(), error};
    MempoolTestTxFactory txs;
    // A transaction outside the pool with three outputs; pool transactions spend outputs 0 and 2.
    const CTransactionRef confirmed = txs.Make({}, 3);
    const CTransactionRef spend_a = txs.Make({MempoolTestOut(confirmed, 0)});
    const CTransactionRef spend_b = txs.Make({MempoolTestOut(confirmed, 2)});
    CTxMemPool::txiter a, b;
    {
        LOCK(pool.cs_pool);
        a = MempoolTestAdd(pool, spend_a, 100);
        b = MempoolTestAdd(pool, spend_b, 100);
    }
    ASSERT_EQ(a->GetCachedPriorityHeight(), 101u);
    pool.UpdateSpenderPriorities(*confirmed, 150, /*connected=*/true);
    EXPECT_EQ(a->GetInChainInputValue(), confirmed->vout[0].nValue);
    EXPECT_EQ(b->GetInChainInputValue(), confirmed->vout[2].nValue);
    EXPECT_EQ(a->GetCachedPriorityHeight(), 150u);
    EXPECT_EQ(a->GetCachedPriority(), 0.0); // nothing was in the chain before

    const double size = static_cast<double>(a->GetPrioritySize());
    EXPECT_EQ(a->PriorityAtHeight(160), 10.0 * confirmed->vout[0].nValue / size);
    pool.UpdateSpenderPriorities(*confirmed, 160, /*connected=*/false);
    EXPECT_EQ(a->GetInChainInputValue(), 0);
    EXPECT_EQ(a->GetCachedPriority(), 10.0 * confirmed->vout[0].nValue / size);
    EXPECT_EQ(a->PriorityAtHeight(170), a->GetCachedPriority());

    // A transaction whose outputs nobody in the pool spends changes nothing.
    pool.UpdateSpenderPriorities(*txs.Make(), 170, true);
    EXPECT_EQ(a->GetCachedPriorityHeight(), 160u);
}

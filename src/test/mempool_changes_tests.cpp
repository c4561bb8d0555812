// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <logging.h>
#include <policy/coin_age_priority.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/policy_pool.h>
#include <txmempool.h>
#include <util/feefrac.h>
#include <util/moneystr.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Entries are staged as having entered at this height, while coin age and the consistency check
// use the block after it, 201.
constexpr uint32_t POOL_CHANGES_TIP_HEIGHT{200};
// Fifty blocks below the tip, so funding coins are already confirmed when a transaction spending
// them enters the pool.
constexpr int POOL_CHANGES_COIN_HEIGHT{150};

/** Records every removal a pool announces. */
class PoolChangesListener final : public CValidationInterface
{
public:
    struct Removal {
        Txid txid;
        std::string reason;
        // The number the pool gave this removal. Tests use it to prove the order of removals and
        // that none was skipped.
        uint64_t sequence;
    };
    std::vector<Removal> removals;

protected:
    // Runs when the queue is flushed, not at the moment of removal, so a test has to drain the
    // queue before reading the vector. The reason is kept as text, so the expectations also pin
    // its wording.
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override
    {
        removals.push_back({tx->GetHash(), RemovalReasonToString(reason), mempool_sequence});
    }
};

/**
 * A pool (on the heap: it logs under its lock) with validation signals delivered on demand, a chain
 * view holding the coins that root transactions spend, and a maker of transactions. Entries enter
 * through the staged changes, as acceptance puts them in.
 */
class PoolChangesTest : public ::testing::Test
{
protected:
    CScheduler scheduler; // never started: FlushCallbacks delivers on the test's thread
    // Its task runner is bound to the scheduler above. Members are built in declaration order and
    // destroyed in reverse, so the scheduler has to stay declared first.
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    PoolChangesListener listener;
    CCoinsView chain_base;
    // Holds the address of chain_base, which therefore has to be declared before it. Tests put
    // coins straight into this cache to play the confirmed chain.
    CCoinsViewCache chain{&chain_base};
    // Its options carry a pointer to signals, so it is declared after them and destroyed before
    // them. MakePool replaces it in the middle of some tests, and entry references or iterators
    // taken from the old pool end there.
    std::unique_ptr<CTxMemPool> pool;
    // Shared by Fund, Make and the tests that build a transaction by hand, so that lock times do
    // not repeat within a test.
    uint32_t counter{0};

    void SetUp() override
    {
        // Registered by plain pointer: the listener is a member of the fixture, and TearDown
        // unregisters it before the members are destroyed.
        signals.RegisterValidationInterface(&listener);
        // With a ratio of 1 each call of Check really runs the check, so a test that calls it
        // after a step verifies the state that step left.
        MakePool(/*check_ratio=*/1);
    }
    void TearDown() override
    {
        // Queued callbacks are delivered while the listener is still registered and alive. After
        // that nothing in the queue refers to this fixture's transactions.
        signals.FlushCallbacks();
        signals.UnregisterAll();
    }

    // Builds an empty pool and drops any earlier one with its entries. The chain view, the signals
    // and the counter carry on, so coins funded before the call can still be spent.
    void MakePool(int32_t check_ratio)
    {
        kernel::MemPoolOptions opts;
        opts.check_ratio = check_ratio;
        opts.signals = &signals;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
        // ASSERT_TRUE leaves the enclosing function by a plain return, so this helper has to
        // return void. It ends the helper, not the calling test.
        ASSERT_TRUE(error.empty());
    }

    /** A confirmed coin of the given value, in the chain view. */
    COutPoint Fund(CAmount value = 1'000'000)
    {
        return AddTestFundingCoin(chain, counter, 0xc0, value, POOL_CHANGES_COIN_HEIGHT);
    }

    /** Spends the outpoints into `outputs` outputs of `value` each, paying to `script`. */
    CTransactionRef Make(const std::vector<COutPoint>& prevouts, size_t outputs = 1, CAmount value = 10'000,
                         const CScript& script = CScript() << OP_2)
    {
        // The caller keeps the sum of the outputs within the inputs. With the defaults, one funded
        // coin of 1,000,000 and one output of 10,000 leave a fee of 990,000.
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(value, script);
        // Distinct txids for otherwise equal transactions.
        mtx.nLockTime = ++counter;
        return MakeTransactionRef(mtx);
    }

    /** Fee from the chain view and the pool: what the inputs hold less what the outputs pay. */
    CAmount FeeOf(const CTransaction& tx)
    {
        // The view is built afresh for each call, so it reflects the pool as it stands now.
        // Looking through the pool as well as the chain lets a child's fee count the outputs of
        // its pool parents.
        CCoinsViewMemPool view{&chain, *pool};
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) in += view.GetCoin(txin.prevout)->out.nValue;
        return in - tx.GetValueOut();
    }

    // The entry lives in the staged changes, and the pool does not list it until Commit. The
    // returned iterator lets a test inspect or modify the entry before that.
    CTxMemPool::txiter Stage(MempoolStagedChanges& stage, const CTransactionRef& tx, uint64_t sequence = 1)
    {
        // Unlike the fee, the coin age is taken from the chain view alone, not from a view over
        // the pool, and for the height of the next block.
        const auto [in_chain, value_age] =
            CoinAgeOfInputs(*tx, chain, static_cast<int32_t>(POOL_CHANGES_TIP_HEIGHT + 1));
        // CoinAgeCache is filled with value_age first, the reverse of the order in which the pair
        // above delivers the two. Tests rely on the fixed entry time of 1000 and on the sigop cost
        // of 4.
        return stage.StageEntry(tx, FeeOf(*tx), /*entry_time=*/1000, POOL_CHANGES_TIP_HEIGHT, sequence,
                                CoinAgeCache{value_age, in_chain}, false, /*extra_data_weight=*/0,
                                /*sigop_cost=*/4, LockPoints{});
    }

    /** Stages and commits one transaction; returns its pool entry. */
    const CTxMemPoolEntry& Add(const CTransactionRef& tx, uint64_t sequence = 1)
    {
        // Each transaction gets its own set of changes, so a parent has to be added before its
        // child. The reference returned outlives the lock and stays good while the entry is in the
        // pool and the pool is not replaced.
        const auto stage = pool->StartStagedChanges();
        Stage(*stage, tx, sequence);
        stage->Commit();
        LOCK(pool->cs_pool);
        return *Assert(pool->GetEntry(tx->GetHash()));
    }

    /** Runs the consistency check as validation does after a change. */
    void Check() { pool->check(chain, POOL_CHANGES_TIP_HEIGHT + 1); }

    // Draining the queue first and then swapping in an empty vector means that each call returns
    // just the removals since the previous call.
    std::vector<PoolChangesListener::Removal> Delivered()
    {
        signals.FlushCallbacks();
        return std::exchange(listener.removals, {});
    }
};

// The index is not compared with the number of outputs. Some tests name an output past the end on
// purpose.
COutPoint PoolChangesOut(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }

// Inside a template, a call that does not compile makes the requires expression false instead of
// stopping the build. That is what allows the assertions below to state that a pair of argument
// types is refused.
template <typename P, typename F>
constexpr bool PoolChangesPrioritisable = requires(CTxMemPool& pool, const Txid& txid, P priority, F fee) {
    pool.PrioritiseTransaction(txid, priority, fee);
};

} // namespace

// Prioritisation and queries.

// Swapped deltas would convert silently; only (priority as double, fee as CAmount) compiles.
static_assert(PoolChangesPrioritisable<double, CAmount>);
static_assert(!PoolChangesPrioritisable<CAmount, double>);
// A plain int fee is refused too, which is why fee arguments in the tests are spelled out, as in
// CAmount{1000}.
static_assert(!PoolChangesPrioritisable<double, int>);

TEST_F(PoolChangesTest, PrioritisingAnAbsentTransactionLogsNotAndAppliesWhenItArrives)
{
    // The transaction is built but not added, so the delta is recorded against a txid the pool
    // does not hold yet.
    const CTransactionRef tx = Make({Fund()});
    const CAmount fee = FeeOf(*tx);
    {
        LogCapture log;
        pool->PrioritiseTransaction(tx->GetHash(), 0.0, CAmount{1000});
        // Amounts print in whole coins: 1000 / 100,000,000 is 0.00001, with the trailing zeros
        // dropped. The priority prints with six decimals.
        EXPECT_EQ(log.lines, std::vector<std::string>{"PrioritiseTransaction: " + tx->GetHash().ToString() +
                                                      " (not in mempool) priority += 0.000000, fee += 0.00001, "
                                                      "new delta=0.00001\n"});
    }
    const auto stage = pool->StartStagedChanges();
    const auto staged = Stage(*stage, tx);
    // The delta is in the staged entry before it enters the pool.
    EXPECT_EQ(staged->GetModifiedFee(), fee + 1000);
    // A lone entry counts itself among its ancestors and its descendants, so both sums have to
    // carry the delta as well. Were one of them left at the base fee, later updates of relatives
    // would start from a wrong figure.
    EXPECT_EQ(staged->GetModFeesWithAncestors(), fee + 1000);
    EXPECT_EQ(staged->GetModFeesWithDescendants(), fee + 1000);
    // The base fee is what the transaction really pays, and prioritisation leaves it alone.
    EXPECT_EQ(staged->GetFee(), fee);
    stage->Commit();
    Check();

    LOCK(pool->cs_pool);
    // The pool's total adds up base fees, so the 1000 does not show here.
    EXPECT_EQ(pool->GetTotalFee(), fee);
    const auto records = pool->ListPrioritised();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(records[0].in_mempool);
    EXPECT_EQ(records[0].delta, 1000);
    EXPECT_EQ(records[0].priority_delta, 0.0);
    EXPECT_EQ(records[0].modified_fee, std::optional<CAmount>{fee + 1000});
    EXPECT_EQ(records[0].txid, tx->GetHash());
    EXPECT_EQ(pool->LookupInfo(GenTxid::Txid(tx->GetHash())).nFeeDelta, 1000);
}

// The delta goes to the middle of a chain of three, so it has to travel up into the parent's
// descendant sum and down into the child's ancestor sum.
TEST_F(PoolChangesTest, FeeDeltaMovesRelativesTotalsAndBackToZeroClearsTheRecord)
{
    const CTransactionRef a = Make({Fund()});
    const CTransactionRef b = Make({PoolChangesOut(a)}, 1, 9'000);
    const CTransactionRef c = Make({PoolChangesOut(b)}, 1, 8'000);
    for (const auto& tx : {a, b, c}) Add(tx);
    Check();
    // Takes one figure from each member of the chain: what a sees below it, what b itself counts
    // for, and what c sees above it.
    const auto figures = [&] {
        LOCK(pool->cs_pool);
        return std::make_tuple(pool->GetEntry(a->GetHash())->GetModFeesWithDescendants(),
                               pool->GetEntry(b->GetHash())->GetModifiedFee(),
                               pool->GetEntry(c->GetHash())->GetModFeesWithAncestors());
    };
    const auto before = figures();
    const uint32_t updates = pool->TransactionsUpdatedCount();

    LogCapture log;
    // The fees are 990,000 for a and 1,000 each for b and c. Raising b by 500 takes b to 1,500,
    // and both a's sum with descendants and c's sum with ancestors from 992,000 to 992,500.
    pool->PrioritiseTransaction(b->GetHash(), 0.0, CAmount{500});
    const auto raised = figures();
    EXPECT_EQ(std::get<0>(raised), std::get<0>(before) + 500);
    EXPECT_EQ(std::get<1>(raised), std::get<1>(before) + 500);
    EXPECT_EQ(std::get<2>(raised), std::get<2>(before) + 500);
    // One call counts as one update, although three entries had figures changed.
    EXPECT_EQ(pool->TransactionsUpdatedCount(), updates + 1);
    Check();

    // The opposite delta brings the recorded sum to zero. The record is then dropped rather than
    // kept with a zero in it, and the figures return exactly to where they began.
    pool->PrioritiseTransaction(b->GetHash(), 0.0, CAmount{-500});
    EXPECT_EQ(figures(), before);
    Check();
    EXPECT_TRUE(pool->ListPrioritised().empty());
    const std::string prefix = "PrioritiseTransaction: " + b->GetHash().ToString() + " (in mempool) ";
    // An exact list of lines: 500 units print as 0.000005, and the second call reports the
    // clearing instead of a new delta. The checks in between add no line, since their message
    // belongs to a debug category that is not enabled here.
    EXPECT_EQ(log.lines, (std::vector<std::string>{prefix + "priority += 0.000000, fee += 0.000005, new delta=0.000005\n",
                                                   prefix + "delta cleared\n"}));
}

TEST_F(PoolChangesTest, PriorityDeltaIsOnlyRecorded)
{
    const CTransactionRef in_pool = Make({Fund()});
    const CTransactionRef later = Make({Fund()});
    // The reference is kept across the prioritisation, so the comparisons below read the very
    // entry that could have been changed.
    const CTxMemPoolEntry& entry = Add(in_pool);
    const CAmount modified = entry.GetModifiedFee();
    // Taken before any delta is set, as the baseline that must still hold afterwards.
    const double priority = entry.PriorityAtHeight(POOL_CHANGES_TIP_HEIGHT + 1);

    LogCapture log;
    pool->PrioritiseTransaction(in_pool->GetHash(), 1e6, CAmount{0});
    pool->PrioritiseTransaction(later->GetHash(), 2.5, CAmount{0});
    EXPECT_EQ(log.lines.at(0), "PrioritiseTransaction: " + in_pool->GetHash().ToString() +
                                   " (in mempool) priority += 1000000.000000, fee += 0.00, new delta=0.00\n");
    EXPECT_EQ(entry.GetModifiedFee(), modified);
    EXPECT_EQ(entry.GetModFeesWithAncestors(), modified);
    EXPECT_EQ(entry.PriorityAtHeight(POOL_CHANGES_TIP_HEIGHT + 1), priority);

    // A staged entry with only a priority delta is unchanged as well.
    const auto stage = pool->StartStagedChanges();
    // Checks the other path: here the delta is recorded before the entry exists, so it is staging
    // that could have applied it.
    const auto staged = Stage(*stage, later);
    EXPECT_EQ(staged->GetModifiedFee(), staged->GetFee());
    stage->Commit();
    Check();

    LOCK(pool->cs_pool);
    // The starting values are not zero, to show that the deltas are added to what the caller
    // passes: 1.0 + 1,000,000 and 7 + 0.
    double priority_total{1.0};
    CAmount fee_total{7};
    pool->AccumulateDeltas(in_pool->GetHash(), priority_total, fee_total);
    EXPECT_EQ(priority_total, 1e6 + 1.0);
    EXPECT_EQ(fee_total, 7);
    // A txid without a record leaves both running totals as they were.
    pool->AccumulateDeltas(Txid::FromUint256(uint256::ONE), priority_total, fee_total);
    EXPECT_EQ(priority_total, 1e6 + 1.0);

    const auto records = pool->ListPrioritised();
    ASSERT_EQ(records.size(), 2U);
    // By txid bytes.
    const bool in_pool_first = in_pool->GetHash() < later->GetHash();
    const auto& first = records[in_pool_first ? 0 : 1];
    EXPECT_EQ(first.txid, in_pool->GetHash());
    EXPECT_EQ(first.priority_delta, 1e6);
    EXPECT_EQ(first.delta, 0);
    EXPECT_EQ(records[in_pool_first ? 1 : 0].priority_delta, 2.5);
    // This field reports the fee delta alone. Both entries have a fee delta of zero, so it does
    // not matter which one comes first.
    EXPECT_EQ(pool->AllTxInfo().at(0).nFeeDelta, 0);

    // Drops the whole record of one transaction, the priority part included, and leaves the other
    // transaction's record in place.
    pool->ClearDeltas(in_pool->GetHash());
    EXPECT_EQ(pool->ListPrioritised().size(), 1U);
}

TEST_F(PoolChangesTest, DepthAndScoreOrder)
{
    // Two parents of different fee rates and two equal children: depth first, then the base-fee rate,
    // then the larger txid first.
    const CTransactionRef rich = Make({Fund(1'000'000)}, 1, 900'000);
    const CTransactionRef poor = Make({Fund(1'000'000)}, 1, 990'000);
    // The fees are 100,000 for rich and 10,000 for poor, and 10,000 for each child. The children
    // are also of equal size, so they tie on depth and rate and the txid has to decide.
    const CTransactionRef child1 = Make({PoolChangesOut(rich)}, 1, 890'000);
    const CTransactionRef child2 = Make({PoolChangesOut(poor)}, 1, 980'000);
    for (const auto& tx : {rich, poor, child1, child2}) Add(tx);
    // A fee delta does not move the order: it ranks base fees.
    pool->PrioritiseTransaction(poor->GetHash(), 0.0, CAmount{10'000'000});
    Check();

    // Which child has the larger txid follows from their hashes, so the expected order is worked
    // out here rather than written down.
    const auto [high_child, low_child] = child1->GetHash() < child2->GetHash() ? std::make_pair(child2, child1)
                                                                                 : std::make_pair(child1, child2);
    // The delta lifts the modified fee of poor to 10,010,000, far above the 100,000 of rich. Rich
    // still comes first, which shows that the ranking reads base fees.
    const std::vector<Txid> expected{rich->GetHash(), poor->GetHash(), high_child->GetHash(), low_child->GetHash()};
    std::vector<Txid> info_order;
    for (const MempoolTxInfo& info : pool->AllTxInfo()) info_order.push_back(info.tx->GetHash());
    EXPECT_EQ(info_order, expected);
    {
        LOCK(pool->cs_pool);
        std::vector<Txid> sorted;
        for (const CTxMemPoolEntry& entry : pool->AllEntriesSorted()) sorted.push_back(entry.GetTx().GetHash());
        EXPECT_EQ(sorted, expected);
        std::vector<Txid> iters;
        for (const auto& it : pool->IteratorsByDepthAndScore()) iters.push_back(it->GetTx().GetHash());
        EXPECT_EQ(iters, expected);
    }

    const uint256 absent1{uint256::ONE};
    // A second unknown hash, different from the first, so that the comparison of two absent ones
    // below is not one of a hash with itself.
    uint256 absent2;
    absent2.data()[5] = 9;
    EXPECT_TRUE(pool->CompareByDepthAndScore(high_child->GetHash().ToUint256(), low_child->GetHash().ToUint256()));
    EXPECT_FALSE(pool->CompareByDepthAndScore(low_child->GetHash().ToUint256(), high_child->GetHash().ToUint256()));
    EXPECT_TRUE(pool->CompareByDepthAndScore(poor->GetHash().ToUint256(), child1->GetHash().ToUint256()));
    // A hash the pool does not hold sorts before one it holds, and the swapped call below has to
    // say the opposite.
    EXPECT_TRUE(pool->CompareByDepthAndScore(absent1, rich->GetHash().ToUint256()));
    EXPECT_FALSE(pool->CompareByDepthAndScore(rich->GetHash().ToUint256(), absent1));
    // Two absent hashes compare as equivalent. Answering true here and for the swapped pair would
    // break the ordering that a sort relies on.
    EXPECT_FALSE(pool->CompareByDepthAndScore(absent1, absent2));
    // The flag makes the pool look the hashes up as witness hashes. These transactions carry no
    // witness, so the bytes equal the txids and the order has to be the same.
    EXPECT_TRUE(pool->CompareByDepthAndScore(rich->GetWitnessHash().ToUint256(), poor->GetWitnessHash().ToUint256(),
                                             /*wtxid=*/true));
}

TEST_F(PoolChangesTest, RelayOrderOfAFullPoolIsTheEntryOrder)
{
    // Chains of one to three transactions whose sizes vary with their script and whose fees are one of
    // three rates times their size: many entries tie on depth and rate, across different sizes, and
    // fall to the txid.
    std::vector<CTransactionRef> added;
    CTransactionRef previous;
    CAmount previous_value{0};
    // Makes 80 chains of three. The remainder of i by 3 is the place in the chain, and it sets the
    // rate too, so all entries of one depth share one rate.
    for (int i = 0; i < 240; ++i) {
        const bool starts_chain{i % 3 == 0};
        const COutPoint prevout{starts_chain ? Fund(1'000'000) : PoolChangesOut(previous)};
        // The first of a chain spends a fresh coin; the others spend the whole output of the
        // transaction before them.
        const CAmount in{starts_chain ? 1'000'000 : previous_value};
        // The data pushed runs from 1 byte, when i % 7 is 0, to 55 bytes, when it is 6. As 3 and 7
        // share no factor, each place in a chain meets all seven sizes.
        const CScript script{CScript() << std::vector<unsigned char>(1 + (i % 7) * 9, 0x51)};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(prevout);
        mtx.vout.emplace_back(0, script);
        mtx.nLockTime = ++counter;
        // The value is fixed-width, so the size measured with a zero value is the final one.
        const int64_t vsize{TxVirtualSize(CTransaction{mtx}, 4, g_bytes_per_sigop)};
        // For i = 4 the remainder is 1, so the fee is twice the size. The fee is paid by lowering
        // the single output.
        mtx.vout[0].nValue = in - (1 + i % 3) * vsize;
        previous = MakeTransactionRef(mtx);
        previous_value = mtx.vout[0].nValue;
        Add(previous);
        added.push_back(previous);
    }
    // Deltas do not move the order but appear in the records.
    pool->PrioritiseTransaction(added[4]->GetHash(), 0.0, CAmount{50'000});
    pool->PrioritiseTransaction(added[9]->GetHash(), 0.0, CAmount{-700});
    Check();

    LOCK(pool->cs_pool);
    std::vector<const CTxMemPoolEntry*> expected;
    for (const CTransactionRef& tx : added) expected.push_back(pool->GetEntry(tx->GetHash()));
    // The reference order comes from sorting the entries with the comparator itself, independently
    // of how the pool produces its lists.
    std::sort(expected.begin(), expected.end(),
              [](const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) { return CompareTxMemPoolEntryByDepthAndScore()(*a, *b); });
    // Counts neighbours that tie, to prove that the data really exercises the txid rule. Three
    // depths of 80 entries at one rate each give up to 3 * 79 = 237 such pairs.
    size_t ties{0};
    for (size_t i = 1; i < expected.size(); ++i) {
        const CTxMemPoolEntry& a{*expected[i - 1]};
        const CTxMemPoolEntry& b{*expected[i]};
        // Rates are compared by cross-multiplying, which avoids the rounding of a division:
        // 200/100 and 300/150 tie because 200 * 150 equals 300 * 100.
        if (a.GetCountWithAncestors() == b.GetCountWithAncestors() && a.GetFee() * b.GetTxSize() == b.GetFee() * a.GetTxSize()) {
            ++ties;
        }
    }
    EXPECT_GT(ties, 100U);

    // All four lists are taken under one lock, so they describe the same state and can be compared
    // position by position.
    const auto iters{pool->IteratorsByDepthAndScore()};
    const auto entries{pool->AllEntriesSorted()};
    const auto infos{pool->AllTxInfo()};
    const auto txids{pool->TxidsSorted()};
    ASSERT_EQ(iters.size(), expected.size());
    ASSERT_EQ(txids.size(), expected.size());
    ASSERT_EQ(entries.size(), expected.size());
    ASSERT_EQ(infos.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const CTxMemPoolEntry& entry{*expected[i]};
        // Compares addresses, not contents: the lists have to refer to the pool's own entries.
        EXPECT_EQ(&*iters[i], &entry) << i;
        EXPECT_EQ(&entries[i].get(), &entry) << i;
        EXPECT_EQ(infos[i].tx, entry.GetSharedTx()) << i;
        EXPECT_EQ(txids[i], entry.GetTx().GetHash()) << i;
        EXPECT_EQ(infos[i].m_time, entry.GetTime()) << i;
        EXPECT_EQ(infos[i].fee, entry.GetFee()) << i;
        EXPECT_EQ(infos[i].vsize, entry.GetTxSize()) << i;
        EXPECT_EQ(infos[i].nFeeDelta, entry.GetFeeDelta()) << i;
    }
    // Finds a record by the identity of the shared transaction. The result is dereferenced without
    // a test for the end, which holds because the loop above matched each entry to its record.
    const auto at{[&](const CTransactionRef& tx) {
        return std::find_if(infos.begin(), infos.end(), [&](const MempoolTxInfo& info) { return info.tx == tx; });
    }};
    EXPECT_EQ(at(added[4])->nFeeDelta, 50'000);
    EXPECT_EQ(at(added[9])->nFeeDelta, -700);
}

TEST_F(PoolChangesTest, LookupsAndRelayVisibility)
{
    CMutableTransaction with_witness;
    with_witness.vin.emplace_back(Fund());
    // The witness is what makes the two hashes differ. Without it a lookup by the wrong kind of
    // hash would succeed unnoticed.
    with_witness.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    with_witness.vout.emplace_back(50'000, CScript() << OP_2);
    const CTransactionRef tx = MakeTransactionRef(with_witness);
    ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    const CTxMemPoolEntry& entry = Add(tx, /*sequence=*/42);

    for (const GenTxid& id : {GenTxid::Txid(tx->GetHash()), GenTxid::Wtxid(tx->GetWitnessHash())}) {
        const MempoolTxInfo info = pool->LookupInfo(id);
        EXPECT_EQ(info.tx, tx);
        EXPECT_EQ(info.m_time, 1000);
        EXPECT_EQ(info.fee, entry.GetFee());
        EXPECT_EQ(info.vsize, entry.GetTxSize());
        EXPECT_EQ(info.nFeeDelta, 0);
        // The entry came in at sequence 42, and a caller at 42 does not see it, while one at 43
        // does. The entry's sequence has to be strictly below the one asked with.
        EXPECT_EQ(pool->LookupInfoForRelay(id, 42).tx, nullptr);
        EXPECT_EQ(pool->LookupInfoForRelay(id, 43).tx, tx);
    }
    // A witness hash is not a txid.
    const MempoolTxInfo empty = pool->LookupInfo(GenTxid::Txid(tx->GetWitnessHash().ToUint256()));
    EXPECT_EQ(empty.tx, nullptr);
    // A failed lookup gives a record with zeros, so the null transaction is the sign of absence
    // and not any of the numbers.
    EXPECT_EQ(std::make_tuple(empty.m_time, empty.fee, empty.vsize, empty.nFeeDelta), std::make_tuple(0, 0, 0, 0));
    EXPECT_EQ(pool->get(tx->GetHash()), tx);
    EXPECT_EQ(pool->get(Txid::FromUint256(uint256::ONE)), nullptr);
}

TEST_F(PoolChangesTest, SpendQueriesCountsAndOutputsToScripts)
{
    const CScript watched = CScript() << OP_3;
    // Three outputs of 100,000 from a coin of 1,000,000 leave a fee of 700,000. All three pay the
    // watched script, but just the middle one gets spent.
    const CTransactionRef parent = Make({Fund()}, 3, 100'000, watched);
    const CTransactionRef child = Make({PoolChangesOut(parent, 1)}, 1, 90'000);
    const CTransactionRef grandchild = Make({PoolChangesOut(child)}, 1, 80'000, watched);
    for (const auto& tx : {parent, child, grandchild}) Add(tx);
    Check();

    EXPECT_TRUE(pool->IsOutpointSpent(PoolChangesOut(parent, 1)));
    EXPECT_FALSE(pool->IsOutpointSpent(PoolChangesOut(parent, 0)));
    {
        LOCK(pool->cs_pool);
        // The spender comes back as a plain pointer to the transaction the pool holds, so it can
        // be compared with the one that was added.
        EXPECT_EQ(pool->SpenderOf(PoolChangesOut(parent, 1)), child.get());
        EXPECT_EQ(pool->SpenderOf(PoolChangesOut(parent, 2)), nullptr);
    }
    // One pool input is enough for the answer to be false, even beside a confirmed coin. The
    // output named here does not exist, so the decision rests on the txid alone.
    EXPECT_FALSE(pool->SpendsNoPoolOutputs(*Make({Fund(), PoolChangesOut(child, 5)})));
    EXPECT_TRUE(pool->SpendsNoPoolOutputs(*Make({Fund(), Fund()})));

    // Starting values that cannot be right answers show that the call really writes its results.
    size_t ancestors{99}, descendants{99}, ancestor_size{0};
    CAmount ancestor_fees{0};
    pool->AncestryCounts(grandchild->GetHash(), ancestors, descendants, &ancestor_size, &ancestor_fees);
    EXPECT_EQ(ancestors, 3U);
    EXPECT_EQ(descendants, 3U); // the root's count, which the descendant limit applies to
    {
        LOCK(pool->cs_pool);
        const CTxMemPoolEntry* entry = pool->GetEntry(grandchild->GetHash());
        // The size and fees cover the ancestors and the transaction itself, and have to agree with
        // the sums kept in the entry.
        EXPECT_EQ(ancestor_size, static_cast<size_t>(entry->GetSizeWithAncestors()));
        EXPECT_EQ(ancestor_fees, entry->GetModFeesWithAncestors());
    }
    size_t size_untouched{7};
    CAmount fees_untouched{8};
    pool->AncestryCounts(Txid::FromUint256(uint256::ONE), ancestors, descendants, &size_untouched, &fees_untouched);
    // For an absent transaction the two counts are set to zero, while the optional size and fees
    // keep the caller's values.
    EXPECT_EQ(std::make_tuple(ancestors, descendants, size_untouched, fees_untouched),
              std::make_tuple(size_t{0}, size_t{0}, size_t{7}, CAmount{8}));

    std::map<COutPoint, Coin> coins;
    // This coin sits in the map before the search, under an outpoint the search will also match.
    // It differs in script and value, so an overwrite would show.
    const Coin kept{CTxOut{1, CScript() << OP_4}, 5, true};
    coins.emplace(PoolChangesOut(parent, 2), kept);
    pool->FindOutputsToScripts({watched}, coins);
    // Four are the coin that was there before, outputs 0 and 1 of the parent, and the grandchild's
    // output. The child pays another script and is not among them.
    ASSERT_EQ(coins.size(), 4U);
    // Output 1 of the parent is reported although a pool transaction already spends it: the search
    // goes by script and leaves spends out of account.
    for (const COutPoint& found : {PoolChangesOut(parent, 0), PoolChangesOut(parent, 1), PoolChangesOut(grandchild)}) {
        const Coin& coin = coins.at(found);
        EXPECT_EQ(coin.nHeight, MEMPOOL_COIN_HEIGHT);
        EXPECT_FALSE(coin.IsCoinBase());
        EXPECT_EQ(coin.out.scriptPubKey, watched);
    }
    EXPECT_EQ(coins.at(PoolChangesOut(parent, 2)).out, kept.out);
}

TEST_F(PoolChangesTest, SubDustPenaltyIsNoOperatorDelta)
{
    const CTransactionRef tx = Make({Fund()});
    const CAmount fee = FeeOf(*tx);
    // The operator's delta is set before staging, so the staged entry carries it before the
    // penalty is applied on top.
    pool->PrioritiseTransaction(tx->GetHash(), 0.0, CAmount{300});
    const auto stage = pool->StartStagedChanges();
    const auto staged = Stage(*stage, tx);
    // The change goes through the stage, not straight to the entry. The modified fee and both sums
    // then move together: 990,000 + 300 - 200 = 990,100.
    stage->ModifyStagedEntry(staged, [](CTxMemPoolEntry& e) { e.ApplySubDustPenalty(200); });
    EXPECT_EQ(staged->GetModifiedFee(), fee + 100);
    EXPECT_EQ(staged->GetModFeesWithAncestors(), fee + 100);
    EXPECT_EQ(staged->GetModFeesWithDescendants(), fee + 100);
    stage->Commit();
    Check();

    // What persistence dumps and a reload gives back to PrioritiseTransaction: the prioritisation only.
    EXPECT_EQ(pool->LookupInfo(GenTxid::Txid(tx->GetHash())).nFeeDelta, 300);
    EXPECT_EQ(pool->AllTxInfo().at(0).nFeeDelta, 300);
    // Taking the 300 back has to leave the penalty standing, so the modified fee ends at 990,000 -
    // 200 = 989,800. If the penalty were stored in the operator's delta, it would be dumped and
    // then applied again after a reload.
    pool->PrioritiseTransaction(tx->GetHash(), 0.0, CAmount{-300});
    EXPECT_EQ(pool->AllTxInfo().at(0).nFeeDelta, 0);
    LOCK(pool->cs_pool);
    EXPECT_EQ(pool->GetEntry(tx->GetHash())->GetModifiedFee(), fee - 200);
    EXPECT_EQ(pool->GetEntry(tx->GetHash())->GetSubDustPenalty(), 200);
}

// Staged changes, adding and removing.

TEST_F(PoolChangesTest, CommitRemovesFirstThenMovesEntriesInWithoutACopy)
{
    const COutPoint contested = Fund();
    const CTransactionRef old_tx = Make({contested}, 1, 500'000);
    Add(old_tx);
    Delivered();

    const CTransactionRef parent = Make({contested}, 2, 400'000);
    const CTransactionRef child = Make({PoolChangesOut(parent, 0)}, 1, 300'000);
    pool->PrioritiseTransaction(child->GetHash(), 0.0, CAmount{1000});
    const auto stage = pool->StartStagedChanges();
    const auto staged_parent = Stage(*stage, parent);
    const auto staged_child = Stage(*stage, child);
    // The addresses are remembered to show after the commit that the very same objects are in the
    // pool, so pointers to an entry stay good across the move.
    const CTxMemPoolEntry* parent_address = &*staged_parent;
    const CTxMemPoolEntry* child_address = &*staged_child;
    {
        LOCK(pool->cs_pool);
        // Marking changes nothing in the pool by itself; the entry leaves when Commit runs.
        stage->MarkForRemoval(*pool->FindEntry(old_tx->GetHash()));
        ASSERT_TRUE(stage->AncestorsOf(staged_parent, CTxMemPool::Limits::Unlimited));
        // Entries are listed in the order they were staged, which puts the parent before the
        // child.
        EXPECT_EQ(stage->GetEntryOrder(), (std::vector<CTxMemPool::txiter>{staged_parent, staged_child}));
    }
    stage->Commit();
    // A commit empties both lists, so the same changes cannot be applied a second time.
    EXPECT_TRUE(stage->GetEntryOrder().empty());
    EXPECT_TRUE(stage->GetRemovals().empty());
    Check();

    const auto removals = Delivered();
    ASSERT_EQ(removals.size(), 1U);
    EXPECT_EQ(removals[0].txid, old_tx->GetHash());
    EXPECT_EQ(removals[0].reason, "replaced");
    // The first removal takes number 1, so adding the old transaction did not use up a number.
    EXPECT_EQ(removals[0].sequence, 1U);

    LOCK(pool->cs_pool);
    EXPECT_EQ(pool->mapTx.size(), 2U);
    EXPECT_EQ(pool->GetEntry(parent->GetHash()), parent_address);
    EXPECT_EQ(pool->GetEntry(child->GetHash()), child_address);
    // The replacement's record of the contested outpoint survived the removal of the old spender.
    EXPECT_EQ(pool->SpenderOf(contested), parent.get());
    EXPECT_EQ(child_address->GetModifiedFee(), child_address->GetFee() + 1000);
    // Counts include the entry itself, so one child makes two, and the child with its one parent
    // makes two as well.
    EXPECT_EQ(parent_address->GetCountWithDescendants(), 2);
    EXPECT_EQ(parent_address->GetModFeesWithDescendants(), parent_address->GetFee() + child_address->GetFee() + 1000);
    EXPECT_EQ(child_address->GetCountWithAncestors(), 2);
    EXPECT_EQ(pool->txns_randomized.size(), 2U);
    for (size_t i = 0; i < pool->txns_randomized.size(); ++i) {
        // Each entry stores its own position in the randomized vector. Both directions have to
        // agree, since a removal uses the index to find the slot.
        EXPECT_EQ(pool->GetEntry(pool->txns_randomized[i]->GetHash())->m_random_index, i);
    }
}

TEST_F(PoolChangesTest, AncestorsOfCachesSuccessOnly)
{
    const CTransactionRef parent = Make({Fund()});
    Add(parent);
    const CTransactionRef child = Make({PoolChangesOut(parent)}, 1, 9'000);
    const auto stage = pool->StartStagedChanges();
    const auto staged = Stage(*stage, child);
    CTxMemPool::Limits tight;
    // The count includes the transaction itself, so with one pool parent it is 2 and passes a
    // limit of 1.
    tight.ancestor_count = 1;

    // A refusal is not kept, so the next call with wider limits searches again and can succeed.
    const auto refused = stage->AncestorsOf(staged, tight);
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "too many unconfirmed parents [limit: 1]");
    const auto found = stage->AncestorsOf(staged, CTxMemPool::Limits::Unlimited);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1U);
    EXPECT_EQ((*found->begin())->GetTx().GetHash(), parent->GetHash());
    // Now cached: the same set comes back whatever the limits.
    const auto cached = stage->AncestorsOf(staged, tight);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *found);
}

TEST_F(PoolChangesTest, CommitAbortsRatherThanUseACachedAncestorThatLeaves)
{
    // In this style the statement under test runs in a freshly started process that repeats the
    // test up to that point, so the abort does not end the run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CTransactionRef parent = Make({Fund()});
    Add(parent);
    const CTransactionRef child = Make({PoolChangesOut(parent)}, 1, 9'000);
    const auto stage = pool->StartStagedChanges();
    const auto staged = Stage(*stage, child);
    // Fills the cached ancestor set with the parent. This step is needed: the abort is about a
    // cached set naming an entry that the same commit takes out.
    ASSERT_TRUE(stage->AncestorsOf(staged, CTxMemPool::Limits::Unlimited));
    {
        LOCK(pool->cs_pool);
        stage->MarkForRemoval(*pool->FindEntry(parent->GetHash()));
    }
    // The pattern is matched against the text the failed assertion prints, which ties the test to
    // that assertion and not to just any crash.
    EXPECT_DEATH(stage->Commit(), "std::none_of");
}

TEST_F(PoolChangesTest, LaterStagedEntriesFindTheirInPackageParents)
{
    // Three staged in a chain: only the first has cached ancestors; the others search again and
    // find the entries that moved in before them.
    const CTransactionRef root = Make({Fund()});
    Add(root);
    const CTransactionRef a = Make({PoolChangesOut(root)}, 1, 9'000);
    const CTransactionRef b = Make({PoolChangesOut(a)}, 1, 8'000);
    const CTransactionRef c = Make({PoolChangesOut(b), Fund()}, 1, 7'000);
    const auto stage = pool->StartStagedChanges();
    // Parents are staged before their children, and entries move in by that order, so a child
    // finds its parent already in the pool.
    for (const auto& tx : {a, b, c}) Stage(*stage, tx);
    stage->Commit();
    Check();
    LOCK(pool->cs_pool);
    // The four are root, a, b and c itself. The second input of c is a confirmed coin and adds no
    // ancestor.
    EXPECT_EQ(pool->GetEntry(c->GetHash())->GetCountWithAncestors(), 4);
    EXPECT_EQ(pool->GetEntry(root->GetHash())->GetCountWithDescendants(), 4);
}

TEST_F(PoolChangesTest, RemovingTheLastTransactionLeavesEveryTotalAtZero)
{
    const CTransactionRef parent = Make({Fund()}, 2);
    // Spends both outputs of the parent, 20,000 in and 15,000 out. Two inputs from the same parent
    // are still one parent link, which the removal has to undo once.
    const CTransactionRef child = Make({PoolChangesOut(parent, 0), PoolChangesOut(parent, 1)}, 1, 15'000);
    Add(parent);
    Add(child);
    // Puts the child in a further set, to show that removal as a descendant cleans that up as
    // well.
    pool->AddUnbroadcast(child->GetHash());
    {
        LOCK(pool->cs_pool);
        EXPECT_GT(pool->GetCachedInnerUsage(), 0U);
        EXPECT_EQ(pool->UnbroadcastSize(), 1U);
    }
    pool->removeRecursive(*parent, MemPoolRemovalReason::Expiry);
    Check();
    LOCK(pool->cs_pool);
    EXPECT_TRUE(pool->mapTx.empty());
    EXPECT_TRUE(pool->txns_randomized.empty());
    EXPECT_TRUE(pool->mapNextTx.empty());
    EXPECT_EQ(pool->GetTotalTxSize(), 0U);
    EXPECT_EQ(pool->GetTotalFee(), 0);
    // The usage is kept by adding and subtracting, so exactly zero means that each addition was
    // undone by the same amount. A leftover would grow with each transaction that passes through.
    EXPECT_EQ(pool->GetCachedInnerUsage(), 0U);
    EXPECT_EQ(pool->UnbroadcastSize(), 0U);
}

TEST_F(PoolChangesTest, RemoveRecursiveOfAnAbsentTransactionTakesItsSpenders)
{
    const CTransactionRef gone = Make({Fund()}, 2);
    Add(gone);
    const CTransactionRef spender0 = Make({PoolChangesOut(gone, 0)}, 1, 9'000);
    const CTransactionRef spender1 = Make({PoolChangesOut(gone, 1)}, 1, 9'000);
    const CTransactionRef grandchild = Make({PoolChangesOut(spender1)}, 1, 8'000);
    const CTransactionRef bystander = Make({Fund()});
    for (const auto& tx : {spender0, spender1, grandchild, bystander}) Add(tx);
    // The parent leaves alone, as for a block at the tip, and its outputs become chain coins.
    {
        LOCK(pool->cs_pool);
        // Only the parent is in the set. The flag has the staying descendants drop it from their
        // ancestor figures; without that their counts and sums would still include an entry that
        // has left.
        pool->RemoveSet({*pool->FindEntry(gone->GetHash())}, /*update_descendants=*/true, MemPoolRemovalReason::Block);
    }
    // With the parent out of the pool, the spenders' inputs can be found only in the chain view.
    // The coins therefore have to be there before the check runs.
    AddCoins(chain, *gone, static_cast<int>(POOL_CHANGES_TIP_HEIGHT));
    pool->UpdateSpenderPriorities(*gone, POOL_CHANGES_TIP_HEIGHT, /*connected=*/true);
    Check();
    {
        LOCK(pool->cs_pool);
        // It had three with gone, spender1 and itself, and now has two.
        EXPECT_EQ(pool->GetEntry(grandchild->GetHash())->GetCountWithAncestors(), 2);
        EXPECT_TRUE(pool->GetEntry(spender1->GetHash())->GetMemPoolParentsConst().empty());
    }

    // The transaction itself is not in the pool, so the spenders are found through its outpoints,
    // and their descendants go with them.
    pool->removeRecursive(*gone, MemPoolRemovalReason::Conflict);
    Check();
    {
        LOCK(pool->cs_pool);
        EXPECT_EQ(pool->mapTx.size(), 1U);
        EXPECT_NE(pool->GetEntry(bystander->GetHash()), nullptr);
    }
    // The block removal took sequence 1 and told no one; the three others follow in txid order.
    std::vector<Txid> expected{spender0->GetHash(), spender1->GetHash(), grandchild->GetHash()};
    // Removal follows the txid order of the set, not the order of entry or of descent, so the
    // expected list is sorted too.
    std::sort(expected.begin(), expected.end());
    const auto removals = Delivered();
    ASSERT_EQ(removals.size(), 3U);
    for (size_t i = 0; i < removals.size(); ++i) {
        EXPECT_EQ(removals[i].txid, expected[i]);
        EXPECT_EQ(removals[i].reason, "conflict");
        // The three take the numbers 2, 3 and 4.
        EXPECT_EQ(removals[i].sequence, 2 + i);
    }
}

TEST_F(PoolChangesTest, ListenerSeesEveryReasonWithConsecutiveSequences)
{
    // Block is left out, since a removal for a block is not announced through this callback. The
    // order has to match the texts below.
    const MemPoolRemovalReason reasons[] = {MemPoolRemovalReason::Expiry, MemPoolRemovalReason::SizeLimit,
                                            MemPoolRemovalReason::Reorg, MemPoolRemovalReason::Conflict,
                                            MemPoolRemovalReason::Replaced};
    std::vector<CTransactionRef> txs;
    // Each spends its own coin, so a recursive removal takes exactly one transaction and the
    // reasons stay paired with the removals.
    for (size_t i = 0; i < std::size(reasons); ++i) txs.push_back(Make({Fund()}));
    for (const auto& tx : txs) Add(tx);
    for (size_t i = 0; i < txs.size(); ++i) pool->removeRecursive(*txs[i], reasons[i]);
    const auto removals = Delivered();
    const std::vector<std::string> texts{"expiry", "sizelimit", "reorg", "conflict", "replaced"};
    ASSERT_EQ(removals.size(), texts.size());
    for (size_t i = 0; i < removals.size(); ++i) {
        EXPECT_EQ(removals[i].txid, txs[i]->GetHash());
        EXPECT_EQ(removals[i].reason, texts[i]);
        EXPECT_EQ(removals[i].sequence, removals[0].sequence + i);
    }
}

TEST_F(PoolChangesTest, ScriptUsersFollowTheLatestPayerAndSpender)
{
    const uint160 key = ScriptUseKey(CScript() << OP_5);
    // Writes the usage bits into the staged entry before the commit, because the pool's record of
    // users is filled from the entry as it comes in.
    const auto add_with_states = [&](const CTransactionRef& tx, uint32_t bits) {
        const auto stage = pool->StartStagedChanges();
        const auto staged = Stage(*stage, tx);
        stage->ModifyStagedEntry(staged, [&](CTxMemPoolEntry& e) { e.m_script_states[key] = bits; });
        stage->Commit();
    };
    // The first of the pair is the payer and the second the spender. An empty optional means that
    // the key has no record, which is not the same as a record holding two null pointers.
    const auto users = [&]() -> std::optional<std::pair<const CTransaction*, const CTransaction*>> {
        LOCK(pool->cs_pool);
        const auto it = pool->m_script_users.find(key);
        if (it == pool->m_script_users.end()) return std::nullopt;
        return it->second;
    };
    const CTransactionRef earlier = Make({Fund()});
    const CTransactionRef later = Make({Fund()});
    const CTransactionRef spender = Make({Fund()});
    add_with_states(earlier, ScriptUse::PAID_TO);
    add_with_states(later, ScriptUse::PAID_TO);
    add_with_states(spender, ScriptUse::SPENT);
    // The second payer has taken the place of the first, while the spender has a slot of its own.
    // Users are compared by address.
    EXPECT_EQ(users(), std::make_pair(later.get(), spender.get()));

    // The earlier payer no longer names the key: leaving changes nothing.
    pool->removeRecursive(*earlier, MemPoolRemovalReason::Expiry);
    EXPECT_EQ(users(), std::make_pair(later.get(), spender.get()));
    pool->removeRecursive(*later, MemPoolRemovalReason::Expiry);
    // The payer's slot becomes null, but the record stays because the spender still needs it.
    EXPECT_EQ(users(), std::make_pair(static_cast<const CTransaction*>(nullptr), spender.get()));
    pool->removeRecursive(*spender, MemPoolRemovalReason::Expiry);
    // Once both slots are empty the record goes, so the map does not collect dead keys.
    EXPECT_EQ(users(), std::nullopt);
    Check();
}

TEST_F(PoolChangesTest, RandomizedVectorSwapRemovesAndGivesBackCapacity)
{
    std::vector<CTransactionRef> txs;
    for (int i = 0; i < 16; ++i) txs.push_back(Make({Fund()}));
    for (const auto& tx : txs) Add(tx);
    {
        LOCK(pool->cs_pool);
        // Rests on a vector that doubles as it grows: 1, 2, 4, 8, 16. The arithmetic on capacity
        // below starts from this value.
        ASSERT_EQ(pool->txns_randomized.capacity(), 16U);
    }
    // Remove from the front, the middle and the back; every slot must stay named by its entry.
    const size_t order[] = {0, 15, 7, 3, 11, 1, 2, 4, 5, 6};
    for (const size_t victim : order) {
        pool->removeRecursive(*txs[victim], MemPoolRemovalReason::Expiry);
        LOCK(pool->cs_pool);
        for (size_t i = 0; i < pool->txns_randomized.size(); ++i) {
            // A removal fills the freed slot with the last element, so the moved entry's stored
            // index has to be updated with it. A stale index would make a later removal take out
            // the wrong transaction.
            EXPECT_EQ(pool->GetEntry(pool->txns_randomized[i]->GetHash())->m_random_index, i);
        }
        EXPECT_EQ(pool->txns_randomized.size(), pool->mapTx.size());
        // Capacity is given back once the vector is less than half full.
        EXPECT_LE(pool->txns_randomized.capacity(), 2 * pool->txns_randomized.size());
        // Down to 8 elements the capacity of 16 is still within twice the size. The ninth removal
        // leaves 7, and as 2 * 7 = 14 is less than 16 the vector shrinks to exactly 7. The last
        // one leaves 6, again within the bound.
        if (pool->txns_randomized.size() == 7) {
            EXPECT_EQ(pool->txns_randomized.capacity(), 7U);
        }
    }
    Check();
}

TEST_F(PoolChangesTest, UnbroadcastSetAndItsLogLine)
{
    const CTransactionRef tx = Make({Fund()});
    const CTransactionRef other = Make({Fund()});
    Add(tx);
    Add(other);
    // A transaction the pool does not hold is not taken into the set, so the set cannot name
    // something that will never be removed from it.
    pool->AddUnbroadcast(Txid::FromUint256(uint256::ONE));
    EXPECT_EQ(pool->UnbroadcastSize(), 0U);
    pool->AddUnbroadcast(tx->GetHash());
    pool->AddUnbroadcast(other->GetHash());
    EXPECT_EQ(pool->UnbroadcastCopy(), (std::set<Txid>{tx->GetHash(), other->GetHash()}));

    LogCapture log;
    // The messages below belong to this debug category. It is switched on after the set-up and off
    // again afterwards, because the logger is shared by the whole process.
    GetLogger().EnableCategory(VLog::MEMPOOL);
    pool->RemoveUnbroadcastTx(other->GetHash());
    // The second call finds nothing to remove and logs nothing, hence two expected lines for three
    // calls.
    pool->RemoveUnbroadcastTx(other->GetHash());
    // Leaving the pool also takes the transaction out of the set, with a different text that says
    // it had not been confirmed as sent.
    pool->removeRecursive(*tx, MemPoolRemovalReason::Expiry);
    GetLogger().DisableCategory(VLog::MEMPOOL);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[mempool:debug] Removed " + other->GetHash().ToString() + " from set of unbroadcast txns\n",
                             "[mempool:debug] Removed " + tx->GetHash().ToString() +
                                 " from set of unbroadcast txns before confirmation that txn was sent out\n"}));
    EXPECT_EQ(pool->UnbroadcastSize(), 0U);
}

TEST_F(PoolChangesTest, ChunksBeforeAndAfterAReplacement)
{
    const auto chunk = [](const CTxMemPoolEntry& e) { return FeeFrac{e.GetModifiedFee(), static_cast<int32_t>(e.GetTxSize())}; };
    // A lone conflict, and a conflict whose pool parent pays less than it (the parent stays).
    const CTransactionRef lone = Make({Fund(100'000)}, 1, 90'000);
    const CTransactionRef cheap_parent = Make({Fund(100'000)}, 1, 99'000);
    const CTransactionRef rich_child = Make({PoolChangesOut(cheap_parent)}, 1, 60'000);
    for (const auto& tx : {lone, cheap_parent, rich_child}) Add(tx);
    // Takes lone's coin and the output that rich_child spends, so it conflicts with both while
    // cheap_parent becomes its own parent. Its fee is 100,000 + 99,000 - 100,000 = 99,000.
    const CTransactionRef replacement = Make({lone->vin[0].prevout, PoolChangesOut(cheap_parent)}, 1, 100'000);

    // None of the changes staged in this test is committed, so the pool keeps its entries and the
    // later parts build on the same state.
    const auto stage = pool->StartStagedChanges();
    const auto staged = Stage(*stage, replacement);
    FeeFrac lone_chunk, parent_chunk, child_chunk;
    {
        LOCK(pool->cs_pool);
        lone_chunk = chunk(*pool->GetEntry(lone->GetHash()));
        parent_chunk = chunk(*pool->GetEntry(cheap_parent->GetHash()));
        child_chunk = chunk(*pool->GetEntry(rich_child->GetHash()));
        stage->MarkForRemoval(*pool->FindEntry(lone->GetHash()));
        stage->MarkForRemoval(*pool->FindEntry(rich_child->GetHash()));
    }
    // Confirms the premise of the first part, that the child has the strictly higher rate.
    // Otherwise the package would not be a single chunk.
    ASSERT_TRUE(child_chunk >> parent_chunk);
    const auto chunks = stage->ChunksBeforeAndAfter();
    ASSERT_TRUE(chunks);
    // The child's rate beats its package's, so the package is one chunk.
    std::vector<FeeFrac> old_expected{lone_chunk, parent_chunk + child_chunk};
    // Chunks are reported from the highest rate down, so the expected lists are sorted the same
    // way.
    std::sort(old_expected.begin(), old_expected.end(), std::greater{});
    EXPECT_EQ(chunks->first, old_expected);
    // The parent is not removed, so it appears on both sides: merged with its child before, and as
    // a chunk of its own after.
    std::vector<FeeFrac> new_expected{parent_chunk, chunk(*staged)};
    std::sort(new_expected.begin(), new_expected.end(), std::greater{});
    EXPECT_EQ(chunks->second, new_expected);

    // A conflict paying less than its package splits into the package less itself, then itself.
    const CTransactionRef rich_parent = Make({Fund(100'000)}, 1, 50'000);
    const CTransactionRef poor_child = Make({PoolChangesOut(rich_parent)}, 1, 49'900);
    Add(rich_parent);
    Add(poor_child);
    const auto split_stage = pool->StartStagedChanges();
    Stage(*split_stage, Make({PoolChangesOut(rich_parent)}, 1, 40'000));
    {
        LOCK(pool->cs_pool);
        split_stage->MarkForRemoval(*pool->FindEntry(poor_child->GetHash()));
        const CTxMemPoolEntry& child_entry = *pool->GetEntry(poor_child->GetHash());
        const FeeFrac package{child_entry.GetModFeesWithAncestors(), static_cast<int32_t>(child_entry.GetSizeWithAncestors())};
        const auto split = split_stage->ChunksBeforeAndAfter();
        ASSERT_TRUE(split);
        // The package pays 50,100 and the child 100, so the chunks are 50,000 for the parent's
        // part and then 100. The child's rate is the lower one, so merging the two would hide that
        // the parent does better alone.
        EXPECT_EQ(split->first, (std::vector<FeeFrac>{package - chunk(child_entry), chunk(child_entry)}));
    }

    // A conflict with two descendants is refused with the shape's text.
    const CTransactionRef deep = Make({PoolChangesOut(poor_child)}, 1, 49'000);
    // Now rich_parent has poor_child and this one below it, which is one descendant more than the
    // diagram accepts.
    Add(deep);
    const auto bad_stage = pool->StartStagedChanges();
    {
        LOCK(pool->cs_pool);
        bad_stage->MarkForRemoval(*pool->FindEntry(rich_parent->GetHash()));
    }
    // Nothing is staged for entry here: marking the removal alone is enough to be refused.
    const auto refused = bad_stage->ChunksBeforeAndAfter();
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, rich_parent->GetHash().ToString() + " has 2 descendants, max 1 allowed");
}

// The coins view over the pool.

TEST_F(PoolChangesTest, CoinsViewServesPoolOutputsAboveTheChain)
{
    const COutPoint chain_coin = Fund(777);
    const CTransactionRef pooled = Make({Fund()}, 2, 20'000);
    Add(pooled);
    // The chain view also claims an output the pool transaction does not have.
    const COutPoint past_end = PoolChangesOut(pooled, 2);
    chain.AddCoin(past_end, Coin{CTxOut{5, CScript() << OP_1}, 3, false}, false);

    CCoinsViewMemPool view{&chain, *pool};
    // The pool holds the transaction, so its output count decides: it has outputs 0 and 1, and
    // index 2 does not exist. The chain's claim to that outpoint is not consulted.
    EXPECT_EQ(view.GetCoin(past_end), std::nullopt);
    EXPECT_TRUE(view.HaveCoin(past_end)); // the backing view's answer

    const auto from_chain = view.GetCoin(chain_coin);
    ASSERT_TRUE(from_chain);
    EXPECT_EQ(from_chain->out.nValue, 777);
    EXPECT_EQ(from_chain->nHeight, static_cast<uint32_t>(POOL_CHANGES_COIN_HEIGHT));
    // A coin that came from the chain is not noted down; the set is for coins that did not come
    // from the backing view.
    EXPECT_EQ(view.GetNonBaseCoins().count(chain_coin), 0U);

    const auto from_pool = view.GetCoin(PoolChangesOut(pooled, 1));
    ASSERT_TRUE(from_pool);
    EXPECT_EQ(from_pool->out, pooled->vout[1]);
    EXPECT_EQ(from_pool->nHeight, MEMPOOL_COIN_HEIGHT);
    EXPECT_FALSE(from_pool->IsCoinBase());
    // Just the output that was asked for is recorded, not all the outputs of its transaction.
    EXPECT_EQ(view.GetNonBaseCoins(), (std::unordered_set<COutPoint, SaltedPrevoutHasher>{PoolChangesOut(pooled, 1)}));
    // HaveCoin sees only the backing view, which has no pool outputs; a cache on top asks GetCoin.
    EXPECT_FALSE(view.HaveCoin(PoolChangesOut(pooled, 1)));
    CCoinsViewCache layered{&view};
    EXPECT_TRUE(layered.HaveCoin(PoolChangesOut(pooled, 1)));
    // The cache reaches the view through GetCoin, so it follows the pool's answer here and not the
    // backing view's, which HaveCoin gave above.
    EXPECT_FALSE(layered.HaveCoin(past_end));
}

TEST_F(PoolChangesTest, CoinsViewTemporaryCoinsShadowUntilCleared)
{
    // A transaction outside the pool whose first outpoint the chain also claims, with another value.
    const CTransactionRef outside = Make({Fund()}, 2, 1'234);
    // Sets up two answers for one outpoint, 5 from the chain and 1,234 from the temporary outputs,
    // so the value read tells which source won.
    chain.AddCoin(PoolChangesOut(outside, 0), Coin{CTxOut{5, CScript() << OP_1}, 3, false}, false);
    const CTransactionRef pooled = Make({Fund()}, 1, 20'000);
    Add(pooled);

    CCoinsViewMemPool view{&chain, *pool};
    view.AddTemporaryOutputs(*outside);
    // The pool already serves this output. Adding it as temporary too gives it a life independent
    // of the pool entry.
    view.AddTemporaryOutputs(*pooled);
    const auto shadowing = view.GetCoin(PoolChangesOut(outside, 0));
    ASSERT_TRUE(shadowing);
    EXPECT_EQ(shadowing->out.nValue, 1'234);
    EXPECT_EQ(shadowing->nHeight, MEMPOOL_COIN_HEIGHT);
    EXPECT_FALSE(shadowing->IsCoinBase());
    EXPECT_EQ(view.GetCoin(PoolChangesOut(outside, 1))->out.nValue, 1'234);
    // A temporary transaction does not rule out further indexes by itself; here no source has the
    // outpoint, so the answer is empty.
    EXPECT_EQ(view.GetCoin(PoolChangesOut(outside, 2)), std::nullopt);
    // Two outputs from outside and one from pooled, recorded when they were added and without
    // being read.
    EXPECT_EQ(view.GetNonBaseCoins().size(), 3U);
    // The temporary coin answers before the pool: it stays after the pool transaction leaves.
    pool->removeRecursive(*pooled, MemPoolRemovalReason::Expiry);
    EXPECT_EQ(view.GetCoin(PoolChangesOut(pooled))->out, pooled->vout[0]);

    view.ClearTemporaryCoins();
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
    // With the temporary coin cleared and the transaction out of the pool, no source is left.
    EXPECT_EQ(view.GetCoin(PoolChangesOut(pooled)), std::nullopt);
    const auto from_chain = view.GetCoin(PoolChangesOut(outside, 0));
    ASSERT_TRUE(from_chain);
    // The chain's coin was hidden, not replaced, so it shows again with its own value and height.
    EXPECT_EQ(from_chain->out.nValue, 5);
    EXPECT_EQ(from_chain->nHeight, 3U);
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
}

// The consistency check.

TEST_F(PoolChangesTest, CheckPassesOnAnEmptyPoolAndLogsItsLine)
{
    LogCapture log;
    GetLogger().EnableCategory(VLog::MEMPOOL);
    Check();
    GetLogger().DisableCategory(VLog::MEMPOOL);
    // The list has to match exactly, so the check says nothing else on an empty pool.
    EXPECT_EQ(log.lines, std::vector<std::string>{"[mempool:debug] Checking mempool with 0 transactions and 0 inputs\n"});
    LOCK(pool->cs_pool);
    EXPECT_EQ(pool->GetTotalTxSize(), 0U);
    EXPECT_EQ(pool->GetTotalFee(), 0);
    EXPECT_EQ(pool->GetCachedInnerUsage(), 0U);
}

TEST_F(PoolChangesTest, CheckRunsOnEveryCallAtRatioOneAndNeverAtZero)
{
    // Counts the runs by their log line, as the check returns nothing. Check goes through the
    // fixture's pool member, so the lambda follows the pool when MakePool replaces it.
    const auto count_runs = [&](int calls) {
        LogCapture log;
        GetLogger().EnableCategory(VLog::MEMPOOL);
        for (int i = 0; i < calls; ++i) Check();
        GetLogger().DisableCategory(VLog::MEMPOOL);
        return std::count_if(log.lines.begin(), log.lines.end(),
                             [](const std::string& line) { return line.find("Checking mempool") != std::string::npos; });
    };
    EXPECT_EQ(count_runs(20), 20);
    MakePool(/*check_ratio=*/0);
    EXPECT_EQ(count_runs(20), 0);
    // A ratio of 2 runs about every other call: never all, never none, over 200 calls.
    MakePool(/*check_ratio=*/2);
    const auto runs = count_runs(200);
    // About 100 runs are expected. For independent even draws the standard deviation over 200
    // calls is about 7, so the bounds lie some seven deviations away and do not fail by chance.
    EXPECT_GT(runs, 50);
    EXPECT_LT(runs, 150);
}

TEST_F(PoolChangesTest, CheckHoldsThroughAScriptedSequence)
{
    // Chains, fans, prioritisations, replacements, block removals and recursive removals, checked
    // after every step.
    FastRandomContext rng{/*deterministic=*/true};
    // The test's own model of the state: outpoints, in the chain or the pool, that no pool
    // transaction spends. Each action below has to keep it in step with the pool.
    std::vector<COutPoint> unspent;
    for (int i = 0; i < 12; ++i) unspent.push_back(Fund(2'000'000));
    int adds{0}, prioritisations{0}, replacements{0}, confirmations{0}, removals{0};
    for (int step = 0; step < 150; ++step) {
        // Seven draws of twelve add a transaction, 7 prioritises, 8 replaces, 9 confirms, and 10
        // and 11 remove. With no outpoint left to spend, an adding draw falls through to a
        // removal.
        const uint64_t action = rng.randrange(12);
        if (action < 7 && !unspent.empty()) {
            // Spend one or two unspent outputs (pool or chain) into one to three outputs.
            std::vector<COutPoint> ins;
            const size_t n_in = std::min<size_t>(unspent.size(), 1 + rng.randrange(2));
            for (size_t i = 0; i < n_in; ++i) {
                const size_t pick = rng.randrange(unspent.size());
                ins.push_back(unspent[pick]);
                // Erasing each pick at once keeps a transaction from spending the same outpoint
                // twice.
                unspent.erase(unspent.begin() + static_cast<std::ptrdiff_t>(pick));
            }
            // A throwaway transaction used to learn what the inputs hold: its fee plus its output
            // is their total.
            const CTransactionRef probe = Make(ins);
            const CAmount in_value = FeeOf(*probe) + probe->GetValueOut();
            // The picked outpoints are not given back, so small amounts drop out of play.
            if (in_value < 20'000) continue;
            const size_t outs = 1 + rng.randrange(3);
            // At most 5,999 is held back for the fee, so even 20,000 leaves 14,001 to divide. The
            // remainder of the division goes to the fee: 19,000 over three outputs is 6,333 each,
            // and the fee becomes 1,001.
            const CTransactionRef tx = Make(ins, outs, (in_value - 1'000 - static_cast<CAmount>(rng.randrange(5'000))) / outs);
            Add(tx, static_cast<uint64_t>(step));
            ++adds;
            for (uint32_t n = 0; n < outs; ++n) unspent.push_back(PoolChangesOut(tx, n));
        } else if (action == 7) {
            LOCK(pool->cs_pool);
            if (!pool->mapTx.empty()) {
                const Txid txid = pool->txns_randomized[rng.randrange(pool->txns_randomized.size())]->GetHash();
                // The delta runs from -10,000 to 9,999, so modified fees can also fall below zero.
                pool->PrioritiseTransaction(txid, 1.5, static_cast<CAmount>(rng.randrange(20'000)) - 10'000);
                ++prioritisations;
            }
        } else if (action == 8) {
            // A replacement of a random pool transaction without descendants, by a one-output spend
            // of its first input.
            CTransactionRef victim;
            {
                LOCK(pool->cs_pool);
                for (const CTransactionRef& tx : pool->txns_randomized) {
                    // A count of one is the entry alone. The loop runs to the end, so the last
                    // match in the vector is taken.
                    if (pool->GetEntry(tx->GetHash())->GetCountWithDescendants() == 1) victim = tx;
                }
            }
            if (!victim) continue;
            // The payment of 1,000 is no more than any output made in this test, so the fee cannot
            // be negative.
            const CTransactionRef replacement = Make({victim->vin[0].prevout}, 1, 1'000);
            const auto stage = pool->StartStagedChanges();
            Stage(*stage, replacement, static_cast<uint64_t>(step));
            {
                LOCK(pool->cs_pool);
                stage->MarkForRemoval(*pool->FindEntry(victim->GetHash()));
            }
            stage->Commit();
            ++replacements;
            for (auto it = unspent.begin(); it != unspent.end();) {
                // The victim's outputs vanish with it, so they must not be picked again. Erasing
                // returns the next position, which keeps the walk valid.
                it = it->hash == victim->GetHash() ? unspent.erase(it) : it + 1;
            }
            // The victim's other inputs are free again.
            for (size_t i = 1; i < victim->vin.size(); ++i) unspent.push_back(victim->vin[i].prevout);
            unspent.push_back(PoolChangesOut(replacement));
        } else if (action == 9) {
            // A block confirms a pool transaction without pool parents.
            CTransactionRef confirmed;
            {
                LOCK(pool->cs_pool);
                for (const CTransactionRef& tx : pool->txns_randomized) {
                    // With parents still in the pool a transaction could not be confirmed alone,
                    // so the count has to be one.
                    if (pool->GetEntry(tx->GetHash())->GetCountWithAncestors() == 1) confirmed = tx;
                }
                if (confirmed) {
                    pool->RemoveSet({*pool->FindEntry(confirmed->GetHash())}, true, MemPoolRemovalReason::Block);
                }
            }
            if (confirmed) {
                // Confirmed in the tip block: its spenders' priorities count the new chain coins from there.
                for (const CTxIn& txin : confirmed->vin) chain.SpendCoin(txin.prevout);
                // The outputs keep their outpoints and merely change from pool to chain, so the
                // model needs no update.
                AddCoins(chain, *confirmed, static_cast<int>(POOL_CHANGES_TIP_HEIGHT));
                pool->UpdateSpenderPriorities(*confirmed, POOL_CHANGES_TIP_HEIGHT, /*connected=*/true);
                ++confirmations;
            }
        } else {
            CTransactionRef doomed;
            {
                LOCK(pool->cs_pool);
                if (!pool->txns_randomized.empty()) {
                    doomed = pool->txns_randomized[rng.randrange(pool->txns_randomized.size())];
                }
            }
            if (!doomed) continue;
            std::set<Txid> gone;
            std::vector<CTransactionRef> gone_txs;
            {
                LOCK(pool->cs_pool);
                CTxMemPool::setEntries descendants;
                // Collected before the removal, while the iterators are valid. The shared pointers
                // keep the transactions readable after their entries have gone.
                pool->CollectDescendants(*pool->FindEntry(doomed->GetHash()), descendants);
                for (const auto& it : descendants) {
                    gone.insert(it->GetTx().GetHash());
                    gone_txs.push_back(it->GetSharedTx());
                }
            }
            pool->removeRecursive(*doomed, MemPoolRemovalReason::Expiry);
            ++removals;
            // Their outputs are no longer spendable; the inputs they spent from elsewhere are free.
            std::erase_if(unspent, [&](const COutPoint& o) { return gone.count(o.hash) != 0; });
            for (const CTransactionRef& tx : gone_txs) {
                for (const CTxIn& txin : tx->vin) {
                    // An input is free again when its source stays. One that spent another removed
                    // transaction points to nothing now.
                    if (gone.count(txin.prevout.hash) == 0) unspent.push_back(txin.prevout);
                }
            }
        }
        Check();
    }
    // Guards against a test that passes without doing its work: each kind of action has to have
    // happened at least five times.
    for (const int count : {adds, prioritisations, replacements, confirmations, removals}) EXPECT_GE(count, 5);
    LOCK(pool->cs_pool);
    EXPECT_GT(pool->mapTx.size(), 10U);
    EXPECT_EQ(pool->txns_randomized.size(), pool->mapTx.size());
}

TEST_F(PoolChangesTest, CheckAbortsOnTheFirstCorruptedFigure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CTransactionRef parent = Make({Fund()});
    const CTransactionRef child = Make({PoolChangesOut(parent)}, 1, 9'000);
    Add(parent);
    Add(child);
    Check();
    struct Case {
        // A regular expression matched against the output of the dying process, which is why the
        // parentheses are escaped.
        const char* assertion;
        // Spoils one figure and leaves the others right, so that the matching assertion is the one
        // that stops the check.
        std::function<void()> corrupt;
    };
    const Case cases[] = {
        {"it->GetSizeWithAncestors\\(\\) == nSizeCheck",
         [&] {
             LOCK(pool->cs_pool);
             // Adds 10 to the child's size with ancestors and nothing else. The check adds the
             // sizes up again from the links and finds 10 too few.
             pool->mapTx.modify(*pool->FindEntry(child->GetHash()),
                                [](CTxMemPoolEntry& e) { e.UpdateAncestorState(10, 0, 0, 0); });
         }},
        {"it->GetModFeesWithAncestors\\(\\) == nFeesCheck",
         [&] {
             LOCK(pool->cs_pool);
             pool->mapTx.modify(*pool->FindEntry(child->GetHash()),
                                [](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, 1, 0, 0); });
         }},
        {"it->GetCountWithAncestors\\(\\) == nCountCheck",
         [&] {
             LOCK(pool->cs_pool);
             pool->mapTx.modify(*pool->FindEntry(child->GetHash()),
                                [](CTxMemPoolEntry& e) { e.UpdateAncestorState(0, 0, 1, 0); });
         }},
        {"setChildrenCheck.size\\(\\) == it->GetMemPoolChildrenConst\\(\\).size\\(\\)",
         [&] {
             LOCK(pool->cs_pool);
             // Makes the parent a child of its own child. No pool transaction spends the child's
             // output, so the check rebuilds an empty set and compares it with one link.
             pool->SetChildLink(*pool->FindEntry(child->GetHash()), *pool->FindEntry(parent->GetHash()), true);
         }},
        {"cachedInnerUsage == innerUsage",
         [&] {
             LOCK(pool->cs_pool);
             // The link is put back behind the bookkeeping's back: every link check passes, the usage is off.
             const auto p = *pool->FindEntry(parent->GetHash());
             const auto c = *pool->FindEntry(child->GetHash());
             // Dropping the link through the pool lowers the recorded usage. Inserting it straight
             // into the entry's set restores the link without raising the usage again.
             pool->SetParentLink(c, p, false);
             c->GetMemPoolParents().insert(*p);
         }},
    };
    for (const Case& c : cases) {
        // The corruption happens in the separate process of the death test, so the pool here stays
        // intact and each case starts from the same good state.
        EXPECT_DEATH(
            {
                c.corrupt();
                Check();
            },
            c.assertion);
    }
    // At ratio 0 nothing is checked, so nothing aborts.
    MakePool(/*check_ratio=*/0);
    Add(Make({Fund()}));
    {
        LOCK(pool->cs_pool);
        // The same kind of corruption as in the first case, now in a pool that does not check
        // itself.
        pool->mapTx.modify(pool->mapTx.begin(), [](CTxMemPoolEntry& e) { e.UpdateAncestorState(10, 0, 0, 0); });
    }
    Check();
}

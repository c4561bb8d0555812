// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <kernel/disconnected_transactions.h>

#include <memusage.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

/** Reaches the index and counters the accounting rule is stated over. */
class DisconnectedPoolTestPool : public DisconnectedBlockTransactions
{
public:
    using DisconnectedBlockTransactions::DisconnectedBlockTransactions;
    size_t Buckets() const { return iters_by_txid.bucket_count(); }
    uint64_t Inner() const { return cachedInnerUsage; }
    void DropListOnly() { queuedTx.clear(); }
    void DropListAndIndexOnly()
    {
        queuedTx.clear();
        iters_by_txid.clear();
    }
};

CScript DisconnectedPoolTestScript(size_t len, uint8_t fill)
{
    const std::vector<unsigned char> bytes(len, fill);
    return CScript(bytes.begin(), bytes.end());
}

/** A transaction made unique by tag, with an output script of script_len bytes. */
CTransactionRef DisconnectedPoolTestTx(uint32_t tag, size_t script_len = 1)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid{}, tag);
    mtx.vout.emplace_back(CAmount{1}, DisconnectedPoolTestScript(script_len, 0x51));
    return MakeTransactionRef(std::move(mtx));
}

std::vector<CTransactionRef> DisconnectedPoolTestBlock(uint32_t first_tag, size_t n)
{
    std::vector<CTransactionRef> block;
    for (size_t i = 0; i < n; ++i) block.push_back(DisconnectedPoolTestTx(first_tag + uint32_t(i)));
    return block;
}

/** The usage a pool reports after taking the block, measured on a pool with no effective limit. */
size_t DisconnectedPoolTestUsageOf(const std::vector<std::vector<CTransactionRef>>& blocks)
{
    DisconnectedBlockTransactions probe{SIZE_MAX};
    for (const auto& b : blocks) EXPECT_TRUE(probe.AddTransactionsFromBlock(b).empty());
    const size_t usage = probe.DynamicMemoryUsage();
    probe.TakeAll();
    return usage;
}

} // namespace

TEST(DisconnectedPoolTest, TransactionUsageFollowsTheFixedRule)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid{}, 0);
    mtx.vin[0].scriptSig = DisconnectedPoolTestScript(40, 1);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 2), std::vector<unsigned char>(33, 3)};
    mtx.vin.emplace_back(Txid{}, 1); // short script and no witness: nothing on the heap
    mtx.vout.emplace_back(CAmount{5}, DisconnectedPoolTestScript(36, 4));
    mtx.vout.emplace_back(CAmount{6}, DisconnectedPoolTestScript(37, 4));
    const CTransaction tx{mtx};
    ASSERT_EQ(tx.vin.capacity(), 2u);
    ASSERT_EQ(tx.vout.capacity(), 2u);
    const uint64_t expected = 192 + memusage::MallocUsage(2 * sizeof(CTxIn)) + memusage::MallocUsage(2 * sizeof(CTxOut)) +
                              64 /* 40-byte script */ + 64 /* two stack items' array */ + 96 /* 72 bytes */ +
                              64 /* 33 bytes */ + 0 /* 36 bytes fit inline */ + memusage::MallocUsage(tx.vout[1].scriptPubKey.allocated_memory());
    EXPECT_EQ(DisconnectedBlockTransactions::TransactionUsage(tx), expected);
    EXPECT_EQ(memusage::MallocUsage(37), 64u);

    DisconnectedPoolTestPool pool{SIZE_MAX};
    const CTransactionRef ref{MakeTransactionRef(mtx)};
    EXPECT_TRUE(pool.AddTransactionsFromBlock({ref}).empty());
    EXPECT_EQ(pool.Inner(), expected);
    EXPECT_EQ(pool.DynamicMemoryUsage(), expected + 48 + 64 + memusage::MallocUsage(8 * pool.Buckets()));
    pool.TakeAll();
}

TEST(DisconnectedPoolTest, OrderTakeAllAndDrop)
{
    const auto b1 = DisconnectedPoolTestBlock(10, 2), b2 = DisconnectedPoolTestBlock(20, 2);
    DisconnectedPoolTestPool pool{SIZE_MAX};
    // Disconnected from the tip down: B2 first.
    EXPECT_TRUE(pool.AddTransactionsFromBlock(b2).empty());
    EXPECT_TRUE(pool.AddTransactionsFromBlock(b1).empty());
    EXPECT_TRUE(pool.AddTransactionsFromBlock({}).empty());

    // Dropping what is not held changes nothing; dropping never evicts.
    const size_t usage = pool.DynamicMemoryUsage();
    pool.DropBlockTransactions(DisconnectedPoolTestBlock(90, 3));
    EXPECT_EQ(pool.DynamicMemoryUsage(), usage);

    const std::list<CTransactionRef> all = pool.TakeAll();
    const std::vector<CTransactionRef> got{all.begin(), all.end()};
    EXPECT_EQ(got, (std::vector<CTransactionRef>{b2[1], b2[0], b1[1], b1[0]}));
    // Only the bucket array is left, and the pool may be destroyed.
    EXPECT_EQ(pool.Inner(), 0u);
    EXPECT_EQ(pool.DynamicMemoryUsage(), memusage::MallocUsage(8 * pool.Buckets()));
    EXPECT_TRUE(pool.TakeAll().empty());

    // A connected block takes its own transactions back out, wherever they stand.
    DisconnectedPoolTestPool pool2{SIZE_MAX};
    EXPECT_TRUE(pool2.AddTransactionsFromBlock(b2).empty());
    EXPECT_TRUE(pool2.AddTransactionsFromBlock(b1).empty());
    pool2.DropBlockTransactions({b1[0], b2[1]});
    EXPECT_EQ(pool2.Inner(), DisconnectedBlockTransactions::TransactionUsage(*b2[0]) + DisconnectedBlockTransactions::TransactionUsage(*b1[1]));
    const std::list<CTransactionRef> rest = pool2.TakeAll();
    EXPECT_EQ(std::vector<CTransactionRef>(rest.begin(), rest.end()), (std::vector<CTransactionRef>{b2[0], b1[1]}));

    // An empty pool ignores drops.
    DisconnectedPoolTestPool empty{SIZE_MAX};
    empty.DropBlockTransactions(b1);
    EXPECT_EQ(empty.DynamicMemoryUsage(), memusage::MallocUsage(8 * empty.Buckets()));
}

TEST(DisconnectedPoolTest, EvictsFromTheFrontOnlyAboveTheLimit)
{
    const auto b1 = DisconnectedPoolTestBlock(10, 2), b2 = DisconnectedPoolTestBlock(20, 2);
    const size_t both = DisconnectedPoolTestUsageOf({b2, b1});

    {
        // Usage exactly at the limit is within it.
        DisconnectedPoolTestPool pool{both};
        EXPECT_TRUE(pool.AddTransactionsFromBlock(b2).empty());
        EXPECT_TRUE(pool.AddTransactionsFromBlock(b1).empty());
        EXPECT_EQ(pool.DynamicMemoryUsage(), both);
        // An empty block evicts nothing while the pool is not above its limit.
        EXPECT_TRUE(pool.AddTransactionsFromBlock({}).empty());
        pool.TakeAll();
    }
    {
        // One byte less: eviction starts at the front, B2.t1, and stops once within the limit.
        DisconnectedPoolTestPool pool{both - 1};
        EXPECT_TRUE(pool.AddTransactionsFromBlock(b2).empty());
        const auto evicted = pool.AddTransactionsFromBlock(b1);
        EXPECT_EQ(evicted, (std::vector<CTransactionRef>{b2[1]}));
        EXPECT_LE(pool.DynamicMemoryUsage(), both - 1);
        const auto rest = pool.TakeAll();
        EXPECT_EQ(std::vector<CTransactionRef>(rest.begin(), rest.end()), (std::vector<CTransactionRef>{b2[0], b1[1], b1[0]}));
    }
    {
        // A transaction larger than the limit on its own goes with everything before it, front first,
        // in the very call that added it.
        DisconnectedPoolTestPool pool{both + 1000};
        EXPECT_TRUE(pool.AddTransactionsFromBlock(b2).empty());
        const CTransactionRef huge = DisconnectedPoolTestTx(99, 4000);
        ASSERT_GT(DisconnectedBlockTransactions::TransactionUsage(*huge), both + 1000);
        const auto evicted = pool.AddTransactionsFromBlock({b1[0], huge, b1[1]});
        EXPECT_EQ(evicted, (std::vector<CTransactionRef>{b2[1], b2[0], b1[1], huge}));
        const auto rest = pool.TakeAll();
        EXPECT_EQ(std::vector<CTransactionRef>(rest.begin(), rest.end()), (std::vector<CTransactionRef>{b1[0]}));
    }
}

TEST(DisconnectedPoolDeathTest, BrokenInvariantsStopTheProcess)
{
    const auto block = DisconnectedPoolTestBlock(1, 2);
    EXPECT_DEATH(
        {
            DisconnectedPoolTestPool pool{SIZE_MAX};
            (void)pool.AddTransactionsFromBlock({block[0], block[1], block[0]});
        },
        "inserted");
    const std::string dtor{"DisconnectedBlockTransactions::~DisconnectedBlockTransactions\\(\\): Assertion `"};
    // The destructor checks the list, then the index, then the usage total.
    EXPECT_DEATH(
        {
            DisconnectedPoolTestPool pool{SIZE_MAX};
            (void)pool.AddTransactionsFromBlock(block);
        },
        dtor + "queuedTx.empty\\(\\)'");
    EXPECT_DEATH(
        {
            DisconnectedPoolTestPool pool{SIZE_MAX};
            (void)pool.AddTransactionsFromBlock(block);
            pool.DropListOnly();
        },
        dtor + "iters_by_txid.empty\\(\\)'");
    EXPECT_DEATH(
        {
            DisconnectedPoolTestPool pool{SIZE_MAX};
            (void)pool.AddTransactionsFromBlock(block);
            pool.DropListAndIndexOnly();
        },
        dtor + "cachedInnerUsage == 0'");
}

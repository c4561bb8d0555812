// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/coin.h>

#include <chain.h>
#include <coins.h>
#include <kernel/mempool_removal_reason.h>
#include <consensus/amount.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/policy_pool.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace {

/** A regtest chain of three blocks and a pool, both handed to a node context. */
struct CoinLookupEnv {
    TempDir dir{"tw_coinlookup"};
    RegtestTestNode chain{dir / "node"};
    PolicyPool pool;
    CBlock block1;
    node::NodeContext node;

    CoinLookupEnv()
    {
        SetMockTime(1'800'000'000);
        EXPECT_TRUE(chain.Start());
        const CBlockIndex* tip{chain.Mine(3, RegtestNodeScript(0x44))};
        EXPECT_NE(tip, nullptr);
        EXPECT_TRUE(chain.chainman->m_blockman.ReadBlock(block1, *tip->GetAncestor(1)));
    }
    ~CoinLookupEnv()
    {
        node.mempool.reset();
        node.chainman.reset();
        SetMockTime(0);
    }

    /** Moves the pool and the manager into the node context; the fixture keeps no other use of them. */
    void Publish()
    {
        node.mempool = std::move(pool.pool);
        node.chainman = std::move(chain.chainman);
        chain.chainstate = nullptr;
    }
    CCoinsViewCache& Tip() EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return node.chainman->ActiveChainstate().CoinsTip(); }
};

/** A coin that no lookup answers with, to show that every entry is overwritten. */
Coin CoinLookupJunk()
{
    return Coin{CTxOut{777, CScript() << OP_2 << OP_3}, 99, true};
}

void ExpectCoinLookupCleared(const Coin& coin)
{
    EXPECT_TRUE(coin.IsSpent());
    EXPECT_EQ(coin.out.nValue, -1);
    EXPECT_TRUE(coin.out.scriptPubKey.empty());
    EXPECT_EQ(coin.nHeight, 0U);
    EXPECT_FALSE(coin.fCoinBase);
}

} // namespace

TEST(FindCoins, PoolOutputsChainCoinsAndMissingOutpoints)
{
    CoinLookupEnv env;
    // One pool transaction of two outputs, and a child in the pool that spends its first output.
    const COutPoint funding{env.pool.Fund()};
    PolicyPool::Shape two_outputs;
    two_outputs.outputs = {30'000, 40'000};
    const CTransactionRef parent{env.pool.Make({funding}, two_outputs)};
    env.pool.Add(parent);
    const CTransactionRef child{env.pool.Make({PolicyPoolOut(parent, 0)})};
    env.pool.Add(child);
    env.Publish();

    const COutPoint chain_coinbase{env.block1.vtx[0]->GetHash(), 0};
    uint256 unknown_id;
    unknown_id.data()[3] = 0x5a;
    const COutPoint unknown{Txid::FromUint256(unknown_id), 0};

    std::map<COutPoint, Coin> coins;
    for (const COutPoint& out : {PolicyPoolOut(parent, 0), PolicyPoolOut(parent, 1), chain_coinbase, unknown, funding}) {
        coins.emplace(out, CoinLookupJunk());
    }
    node::FindCoins(env.node, coins);
    ASSERT_EQ(coins.size(), 5U) << "no key is added or removed";

    // Pool outputs carry the pool height and no coinbase flag; a spender in the pool does not hide one.
    for (const uint32_t n : {0U, 1U}) {
        const Coin& coin{coins.at(PolicyPoolOut(parent, n))};
        EXPECT_EQ(coin.out, parent->vout[n]);
        EXPECT_EQ(coin.nHeight, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
        EXPECT_EQ(coin.nHeight, 2'147'483'647U);
        EXPECT_FALSE(coin.fCoinBase);
    }
    // The chain answers for its own outputs.
    const Coin& mined{coins.at(chain_coinbase)};
    EXPECT_EQ(mined.out, env.block1.vtx[0]->vout[0]);
    EXPECT_EQ(mined.nHeight, 1U);
    EXPECT_TRUE(mined.fCoinBase);
    // Never created, and a coin the node's chain does not have (the pool's funding lives elsewhere).
    ExpectCoinLookupCleared(coins.at(unknown));
    ExpectCoinLookupCleared(coins.at(funding));

    // An empty map stays empty.
    std::map<COutPoint, Coin> none;
    node::FindCoins(env.node, none);
    EXPECT_TRUE(none.empty());
}

TEST(FindCoins, APoolTxidSettlesTheAnswerAndSpentCoinsClear)
{
    CoinLookupEnv env;
    const CTransactionRef in_pool{env.pool.Make({env.pool.Fund()})};
    env.pool.Add(in_pool);
    env.Publish();

    // The chain's view holds an outpoint of the pool's txid beyond its outputs, and a coin that the
    // coins cache has spent while the database still has it.
    const COutPoint beyond{in_pool->GetHash(), 5};
    uint256 spent_id;
    spent_id.data()[7] = 0x6b;
    const COutPoint spent{Txid::FromUint256(spent_id), 2};
    {
        LOCK(cs_main);
        env.Tip().AddCoin(beyond, Coin{CTxOut{5'000, CScript() << OP_1}, 2, false}, false);
        env.Tip().AddCoin(spent, Coin{CTxOut{6'000, CScript() << OP_1}, 2, false}, false);
        env.node.chainman->ActiveChainstate().ForceFlushStateToDisk();
        ASSERT_TRUE(env.Tip().SpendCoin(spent));
        ASSERT_TRUE(env.Tip().GetCoin(beyond).has_value());
        ASSERT_TRUE(env.node.chainman->ActiveChainstate().CoinsDB().GetCoin(spent).has_value());
    }

    std::map<COutPoint, Coin> coins{{beyond, CoinLookupJunk()}, {spent, CoinLookupJunk()}, {PolicyPoolOut(in_pool, 0), Coin{}}};
    node::FindCoins(env.node, coins);
    ASSERT_EQ(coins.size(), 3U);
    ExpectCoinLookupCleared(coins.at(beyond));
    ExpectCoinLookupCleared(coins.at(spent));
    EXPECT_EQ(coins.at(PolicyPoolOut(in_pool, 0)).out, in_pool->vout[0]);

    // Once the transaction has left the pool, the chain's coin of that outpoint is found.
    {
        LOCK2(cs_main, env.node.mempool->cs_pool);
        env.node.mempool->removeRecursive(*in_pool, MemPoolRemovalReason::Replaced);
    }
    node::FindCoins(env.node, coins);
    EXPECT_EQ(coins.at(beyond).out.nValue, 5'000);
    EXPECT_EQ(coins.at(beyond).nHeight, 2U);
    ExpectCoinLookupCleared(coins.at(PolicyPoolOut(in_pool, 0)));
}

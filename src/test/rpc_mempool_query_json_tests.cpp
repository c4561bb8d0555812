// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mempool_query.h>

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <node/context.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rpc_mempool_query_json_tests {

/** A pool at genesis with `parents` lone transactions and one child spending an output of each. */
struct JsonQueryPool {
    ::TempDir dir{"tw_rpc_mempool_query_json"};
    // The node is built from dir's path, so dir must stay declared above it: members are built top
    // down and destroyed bottom up, which keeps the directory object alive until the node is gone.
    std::unique_ptr<MiningTestNode> test_node{std::make_unique<MiningTestNode>(dir.path())};
    std::vector<CTransactionRef> parents;
    CTransactionRef child;

    CTxMemPool& Pool() { return *test_node->node.mempool; }

    // Skips acceptance, which is why made-up coins can be spent here. The entry is staged first
    // and reaches the pool at Commit(). Parents and child share one fee of 1,000 and one entry
    // time.
    void Add(const CTransactionRef& tx)
    {
        const auto stage{Pool().StartStagedChanges()};
        stage->StageEntry(tx, 1000, 1'789'700'000, 0, 0, CoinAgeCache{}, false, 0, 0, LockPoints{});
        stage->Commit();
    }

    /** `child_inputs` lists, in input order, the index of the parent each child input spends. */
    JsonQueryPool(uint32_t parent_count, const std::vector<uint32_t>& child_inputs)
    {
        for (uint32_t i = 0; i < parent_count; ++i) {
            uint256 coin;
            // The index fills a single byte, so the coins stay distinct for up to 256 parents; the
            // largest case here uses 16.
            coin.data()[0] = static_cast<unsigned char>(i);
            coin.data()[31] = 0x7e;
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(coin), 0}, CScript{}, 0xffffffff);
            mtx.vout.emplace_back(10'000, CScript() << OP_1);
            mtx.vout.emplace_back(20'000, CScript() << OP_2);
            mtx.nLockTime = 1000 + i;
            parents.push_back(MakeTransactionRef(mtx));
            Add(parents.back());
        }
        CMutableTransaction mtx;
        for (size_t i = 0; i < child_inputs.size(); ++i) {
            // Counts the earlier inputs that name the same parent and takes that as the output
            // number, so no output is spent twice. For {0, 0} the inputs take outputs 0 and 1.
            // Parents have two outputs, so an index may appear at most twice in child_inputs.
            const uint32_t vout{static_cast<uint32_t>(std::count(child_inputs.begin(), child_inputs.begin() + i, child_inputs[i]))};
            mtx.vin.emplace_back(COutPoint{parents[child_inputs[i]]->GetHash(), vout}, CScript{}, 0xffffffff);
        }
        // An input whose parent is not in the pool adds nothing to "depends".
        mtx.vin.emplace_back(COutPoint{Txid{}, 3}, CScript{}, 0xffffffff);
        mtx.vout.emplace_back(5'000, CScript() << OP_1);
        child = MakeTransactionRef(mtx);
        Add(child);
    }

    // Calls the entry builder directly, without the listing, so that the listing can be compared
    // with it. The pool lock covers both the lookup and the build.
    UniValue ChildJson()
    {
        UniValue info{UniValue::VOBJ};
        LOCK(Pool().cs_pool);
        MempoolEntryToJSON(Pool(), info, *Assert(Pool().GetEntry(child->GetHash())), 1);
        return info;
    }
};

std::vector<std::string> JsonQueryStrings(const UniValue& array)
{
    std::vector<std::string> out;
    for (const UniValue& v : array.get_values()) out.push_back(v.get_str());
    return out;
}

TEST(RpcMempoolQueryJson, DependsAreTheDistinctParentTextsInTextOrder)
{
    struct Case {
        uint32_t parents;
        std::vector<uint32_t> child_inputs;
    };
    // Neither input order nor repeats may show in the reply. In the fourth case parents 3 and 11
    // appear twice, so 14 inputs must give 12 texts.
    const std::vector<Case> cases{
        {1, {0}},
        {1, {0, 0}},
        {2, {1, 0}},
        {12, {11, 3, 0, 7, 3, 5, 1, 9, 2, 10, 4, 8, 6, 11}},
        {16, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        JsonQueryPool pool{c.parents, c.child_inputs};
        std::vector<std::string> expected;
        for (const uint32_t i : c.child_inputs) expected.push_back(pool.parents[i]->GetHash().GetHex());
        // The hex text is sorted, not the ids: the text shows the stored bytes in reverse, so the
        // two orders differ. std::unique drops only equal neighbours, hence the sort before it.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

        const UniValue info{pool.ChildJson()};
        EXPECT_EQ(JsonQueryStrings(info["depends"]), expected) << c.parents << " parents";
        EXPECT_EQ(info["spentby"].size(), 0U);
        EXPECT_EQ(info.size(), 17U);
        EXPECT_EQ(info["hash"].get_str(), info["wtxid"].get_str());
    }
}

TEST(RpcMempoolQueryJson, ListingKeepsPoolOrderAndEntries)
{
    // The child spends parents 4, 2 and 0, which leaves 1 and 3 without a spender; five parents
    // and the child make the six entries expected below.
    JsonQueryPool pool{5, {4, 2, 0}};
    ChainstateManager& chainman{*pool.test_node->node.chainman};
    const UniValue listing{MempoolToJSON(chainman, pool.Pool(), /*verbose=*/true, /*include_mempool_sequence=*/false)};
    const UniValue plain{MempoolToJSON(chainman, pool.Pool(), /*verbose=*/false, /*include_mempool_sequence=*/false)};
    ASSERT_EQ(listing.size(), 6U);
    EXPECT_EQ(listing.get_keys(), JsonQueryStrings(plain));
    // The child follows its parents, and its entry is the one the entry builder gives.
    EXPECT_EQ(listing.get_keys().back(), pool.child->GetHash().GetHex());
    // Comparing written text covers key order and number formatting as well as the values.
    EXPECT_EQ(listing[pool.child->GetHash().GetHex()].write(), pool.ChildJson().write());
    // The listing's text, written as it is built, is that of the tree of its entries.
    UniValue tree{UniValue::VOBJ};
    {
        LOCK(pool.Pool().cs_pool);
        // The tree is put together by hand under one lock, so the order and the entries come from
        // the same state of the pool.
        for (const CTxMemPoolEntry& e : pool.Pool().AllEntriesSorted()) {
            UniValue info{UniValue::VOBJ};
            MempoolEntryToJSON(pool.Pool(), info, e, 1);
            tree.pushKV(e.GetTx().GetHash().GetHex(), std::move(info));
        }
    }
    EXPECT_EQ(MempoolToJSON(chainman, pool.Pool(), /*verbose=*/true, /*include_mempool_sequence=*/false).write(), tree.write());
}

} // namespace rpc_mempool_query_json_tests

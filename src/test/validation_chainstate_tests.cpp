// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/check_failure.h>
#include <uint256.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

const uint256 CS_TEST_SNAPSHOT_HASH{uint256{0x5a}};

/** A coin worth the amount, at height 1. */
Coin CsTestCoin(CAmount amount)
{
    return Coin{CTxOut{amount, CScript{} << OP_1}, /*nHeightIn=*/1, /*fCoinBaseIn=*/false};
}

} // namespace

TEST(ChainstateCoinsDB, OpensChainstateAndSnapshotDirectories)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& normal = chainman->AddChainstate();
    EXPECT_FALSE(normal.CanFlushToDisk());

    normal.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
    EXPECT_TRUE(fs::is_directory(env.dir / "chainstate"));
    EXPECT_FALSE(fs::exists(env.dir / "chainstate_snapshot"));
    EXPECT_EQ(normal.m_coinsdb_cache_bytes, size_t{1} << 20);
    EXPECT_EQ(normal.m_coinstip_cache_bytes, 0U);
    EXPECT_TRUE(normal.CoinsDB().GetBestBlock().IsNull());
    EXPECT_FALSE(normal.CanFlushToDisk());

    // The caller passes "chainstate"; a snapshot chainstate gets a directory of its own.
    Chainstate& snapshot = chainman->AddChainstate(CS_TEST_SNAPSHOT_HASH);
    snapshot.InitCoinsDB(2 << 20, /*in_memory=*/false, /*should_wipe=*/false, "chainstate");
    EXPECT_TRUE(fs::is_directory(env.dir / "chainstate_snapshot"));
    EXPECT_EQ(snapshot.m_coinsdb_cache_bytes, size_t{2} << 20);

    // In memory nothing is created on disk.
    TestChainmanEnv mem_env;
    auto mem_chainman = mem_env.Make();
    Chainstate& mem = mem_chainman->AddChainstate();
    mem.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    EXPECT_FALSE(fs::exists(mem_env.dir / "chainstate"));
}

TEST(ChainstateCoinsDB, CacheWritesThroughAndASecondCallReplacesTheViews)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    cs.InitCoinsDB(1 << 20, false, false);
    cs.InitCoinsCache(4 << 20);
    ASSERT_TRUE(cs.CanFlushToDisk());
    EXPECT_EQ(cs.m_coinstip_cache_bytes, size_t{4} << 20);

    const COutPoint outpoint{Txid::FromUint256(uint256{7}), 3};
    const uint256 best{uint256{0x42}};
    cs.CoinsTip().AddCoin(outpoint, CsTestCoin(5000), /*possible_overwrite=*/false);
    cs.CoinsTip().SetBestBlock(best);
    ASSERT_TRUE(cs.CoinsTip().Flush());
    // The cache sits on the catcher, which reads from the database.
    EXPECT_TRUE(cs.CoinsErrorCatcher().HaveCoin(outpoint));
    EXPECT_EQ(cs.CoinsDB().GetBestBlock(), best);

    // Reopening the same directory: new views without a cache, the stored coins still there.
    cs.InitCoinsDB(3 << 20, false, false);
    EXPECT_FALSE(cs.CanFlushToDisk());
    EXPECT_EQ(cs.m_coinsdb_cache_bytes, size_t{3} << 20);
    EXPECT_EQ(cs.CoinsDB().GetBestBlock(), best);
    auto coin = cs.CoinsDB().GetCoin(outpoint);
    ASSERT_TRUE(coin.has_value());
    EXPECT_EQ(coin->out.nValue, 5000);
    cs.InitCoinsCache(1 << 20);
    EXPECT_TRUE(cs.CoinsTip().HaveCoin(outpoint));
    EXPECT_EQ(cs.CoinsTip().GetBestBlock(), best);

    // With wipe the database starts empty.
    cs.InitCoinsDB(1 << 20, false, /*should_wipe=*/true);
    EXPECT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
    EXPECT_FALSE(cs.CoinsDB().HaveCoin(outpoint));
}

TEST(ChainstateCoinsDB, MissingViewsAreBrokenInvariants)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    EXPECT_NE(CheckFailureText([&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.InitCoinsCache(1 << 20); }).find("m_coins_views != nullptr"), std::string::npos);
    EXPECT_NE(CheckFailureText([&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.CoinsDB(); }).find("m_coins_views"), std::string::npos);
    EXPECT_NE(CheckFailureText([&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.CoinsErrorCatcher(); }).find("CoinsErrorCatcher"), std::string::npos);
    cs.InitCoinsDB(1 << 20, true, false);
    const std::string tip_failure = CheckFailureText([&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { cs.CoinsTip(); });
    EXPECT_NE(tip_failure.find("m_coins_views->m_cacheview"), std::string::npos);
    EXPECT_NE(tip_failure.find("CoinsTip"), std::string::npos);
}

TEST(Chainstate, ToStringNamesRoleHeightAndTip)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& normal = chainman->AddChainstate();
    EXPECT_EQ(normal.ToString(), "Chainstate [ibd] @ height -1 (null)");

    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 4);
    normal.m_chain.RebuildToTip(chain.back());
    EXPECT_EQ(normal.ToString(), "Chainstate [ibd] @ height 3 (" + chain.back()->GetBlockHash().ToString() + ")");

    Chainstate& snapshot = chainman->AddChainstate(chain[2]->GetBlockHash());
    EXPECT_EQ(snapshot.ToString(), "Chainstate [snapshot] @ height -1 (null)");
    snapshot.m_chain.RebuildToTip(chain[2]);
    EXPECT_EQ(snapshot.ToString(), "Chainstate [snapshot] @ height 2 (" + chain[2]->GetBlockHash().ToString() + ")");
}

TEST(Chainstate, SnapshotBaseIsLookedUpOnce)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& normal = chainman->AddChainstate();
    EXPECT_EQ(normal.SnapshotBase(), nullptr);

    // A base the block index does not know is a broken invariant.
    Chainstate& unknown = chainman->AddChainstate(CS_TEST_SNAPSHOT_HASH);
    EXPECT_NE(CheckFailureText([&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { unknown.SnapshotBase(); }).find("m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash)"),
              std::string::npos);

    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 2);
    Chainstate& snapshot = chainman->AddChainstate(chain[1]->GetBlockHash());
    EXPECT_EQ(snapshot.SnapshotBase(), chain[1]);
    // Once cached, the entry is not looked up again: taking it out of the index changes nothing.
    const uint256 base_hash = chain[1]->GetBlockHash();
    const CBlockIndex* cached = snapshot.SnapshotBase();
    chainman->m_best_header = chain[0];
    chainman->m_blockman.m_dirty_index_entries.erase(chain[1]);
    chainman->m_blockman.m_block_index.erase(base_hash);
    EXPECT_EQ(snapshot.SnapshotBase(), cached);
}

TEST(Chainstate, FindForkFromLocator)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    // An empty chain has no genesis to fall back to.
    EXPECT_EQ(cs.FindForkFromLocator(CBlockLocator{}), nullptr);

    // Main branch of heights 0..5 (tip at 3), a side branch forking after height 1.
    const std::vector<CBlockIndex*> main = TestChainmanExtend(*chainman, nullptr, 6);
    const std::vector<CBlockIndex*> side = TestChainmanExtend(*chainman, main[1], 3, /*salt=*/9);
    cs.m_chain.RebuildToTip(main[3]);

    const uint256 unknown{uint256{0xee}};
    struct Case {
        std::vector<uint256> have;
        const CBlockIndex* expected;
    };
    const std::vector<Case> cases{
        {{}, main[0]},
        {{unknown}, main[0]},
        {{main[2]->GetBlockHash(), main[1]->GetBlockHash()}, main[2]},
        // Above the tip on the tip's own branch: the tip.
        {{main[5]->GetBlockHash(), main[1]->GetBlockHash()}, main[3]},
        {{unknown, main[4]->GetBlockHash()}, main[3]},
        // On another branch: passed over for the next entry.
        {{side[2]->GetBlockHash(), side[0]->GetBlockHash(), main[1]->GetBlockHash()}, main[1]},
        {{side[2]->GetBlockHash()}, main[0]},
        {{main[3]->GetBlockHash()}, main[3]},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<uint256> have = cases[i].have;
        EXPECT_EQ(cs.FindForkFromLocator(CBlockLocator{std::move(have)}), cases[i].expected) << "case " << i;
    }
    // A locator built from the side branch's tip meets the main chain at the fork.
    EXPECT_EQ(cs.FindForkFromLocator(CBlockLocator{LocatorHashes(side.back())}), main[1]);
}

TEST(Chainstate, NeedsWitnessRevalidation)
{
    TestChainmanEnv env{CChainParams::RegTestOptions{.activation_heights = {{Consensus::DEPLOYMENT_SEGWIT, 3}}}};
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    EXPECT_FALSE(cs.NeedsWitnessRevalidation());

    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 6);
    // Below the activation height flags are not looked at.
    cs.m_chain.RebuildToTip(chain[2]);
    EXPECT_FALSE(cs.NeedsWitnessRevalidation());

    cs.m_chain.RebuildToTip(chain[5]);
    EXPECT_TRUE(cs.NeedsWitnessRevalidation());
    for (int h = 3; h <= 5; ++h) chain[h]->nStatus |= BLOCK_OPT_WITNESS;
    EXPECT_FALSE(cs.NeedsWitnessRevalidation());
    // One entry at the activation height without the flag is enough.
    chain[3]->nStatus &= ~static_cast<uint32_t>(BLOCK_OPT_WITNESS);
    EXPECT_TRUE(cs.NeedsWitnessRevalidation());
}

TEST(Chainstate, CandidatesOrderByWorkThenArrival)
{
    TestChainmanEnv env;
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& cs = chainman->AddChainstate();
    const std::vector<CBlockIndex*> main = TestChainmanExtend(*chainman, nullptr, 3);
    const std::vector<CBlockIndex*> side = TestChainmanExtend(*chainman, main[1], 1, /*salt=*/4);
    main[2]->nSequenceId = 5;
    side[0]->nSequenceId = 3;
    for (CBlockIndex* e : {main[0], main[1], main[2], side[0]}) cs.setBlockIndexCandidates.insert(e);
    // Equal work: the one received first (lower sequence id) is tried first.
    EXPECT_EQ(*cs.setBlockIndexCandidates.rbegin(), side[0]);
    EXPECT_EQ(*cs.setBlockIndexCandidates.begin(), main[0]);
    cs.ClearBlockIndexCandidates();
    EXPECT_TRUE(cs.setBlockIndexCandidates.empty());
}

TEST(Chainstate, CalculateHeadersWork)
{
    const TestChainmanParams params;
    const Consensus::Params& consensus = params.GetConsensus();
    EXPECT_EQ(CalculateHeadersWork({}, consensus), arith_uint256{0});

    CBlockHeader valid = TestChainmanHeader(nullptr);
    const arith_uint256 one = HeaderWorkFromBits(valid, consensus);
    ASSERT_GT(one, arith_uint256{0});
    CBlockHeader harder = valid;
    harder.nBits = 0x1f7fffff;
    const arith_uint256 two = HeaderWorkFromBits(harder, consensus);
    ASSERT_GT(two, one);
    // A version-1 header names no work kind and counts zero.
    CBlockHeader no_kind;
    no_kind.nVersion = 4;
    no_kind.nBits = valid.nBits;
    ASSERT_EQ(HeaderWorkFromBits(no_kind, consensus), arith_uint256{0});

    EXPECT_EQ(CalculateHeadersWork({valid, no_kind, harder, valid}, consensus), one + two + one);
    EXPECT_EQ(CalculateHeadersWork({no_kind, no_kind}, consensus), arith_uint256{0});
}

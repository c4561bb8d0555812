// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockstorage.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t PRUNE_TEST_MIB{1024 * 1024};

/** Enables the prune and blockstorage debug lines while alive. */
struct PruneTestDebugLines {
    PruneTestDebugLines()
    {
        GetLogger().EnableCategory(VLog::PRUNE);
        GetLogger().EnableCategory(VLog::BLOCKSTORAGE);
    }
    ~PruneTestDebugLines()
    {
        GetLogger().DisableCategory(VLog::PRUNE);
        GetLogger().DisableCategory(VLog::BLOCKSTORAGE);
    }
};

/** Counts file `file` as holding heights first..last in size bytes (no undo data), as if written. */
void PruneTestFile(node::BlockManager& blockman, int file, uint32_t first, uint32_t last, uint64_t size)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CBlock block;
    const uint64_t block_size{GetSerializeSize(TX_WITH_WITNESS(block))};
    blockman.UpdateBlockInfo(block, first, FlatFilePos{file, 0});
    blockman.UpdateBlockInfo(block, last, FlatFilePos{file, size - block_size});
}

/** A chain of `height` + 1 header entries, the chainstate's chain ending at its top, coins on disk
 *  at `coins_height` (none when negative), and five block files of 200 MiB each:
 *  [0, 20], [21, 50], [51, 100], [101, 150], [151, height]; the last is the cursor's. */
std::vector<CBlockIndex*> PruneTestSetup(TestChainstateManager& chainman, Chainstate& chainstate, int height, int coins_height)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::vector<CBlockIndex*> chain = TestChainmanExtend(chainman, nullptr, height + 1);
    chainstate.m_chain.RebuildToTip(chain.back());
    TestChainstateOpenCoins(chainstate, /*in_memory=*/true);
    if (coins_height >= 0) {
        chainstate.CoinsTip().SetBestBlock(chain[size_t(coins_height)]->GetBlockHash());
        EXPECT_TRUE(chainstate.CoinsTip().Flush());
    }
    const uint32_t bounds[][2]{{0, 20}, {21, 50}, {51, 100}, {101, 150}, {151, uint32_t(height)}};
    for (int f = 0; f < 5; ++f) PruneTestFile(chainman.m_blockman, f, bounds[f][0], bounds[f][1], 200 * PRUNE_TEST_MIB);
    return chain;
}

std::set<int> PruneTestAuto(TestChainstateManager& chainman, Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::set<int> files;
    chainman.m_blockman.FindFilesToPrune(files, chainstate.m_chain.Height(), chainstate, chainman);
    return files;
}

} // namespace

TEST(Prune, TargetPerChainstate)
{
    struct Case {
        uint64_t prune_mib;
        uint64_t initial_mib;
        bool two_chainstates;
        bool in_ibd;
        uint64_t normal_or_background_mib;
        uint64_t snapshot_mib;
    };
    const uint64_t NONE{std::numeric_limits<uint64_t>::max()};
    const std::vector<Case> cases{
        // One chainstate: -prune alone, then lowered or raised during initial download.
        {1000, NONE, false, true, 1000, 0},
        {1000, 600, false, true, 600, 0},
        {1000, 2000, false, true, 2000, 0},
        {1000, 2000, false, false, 1000, 0},
        // Lowered, but never below the floor.
        {1000, 550, false, true, 550, 0},
        // Two chainstates share at least 550 MiB each.
        {800, NONE, true, true, 550, 550},
        {2000, NONE, true, true, 1000, 1000},
        // A raise goes wholly to the chainstate validating from genesis.
        {1100, 2000, true, true, 550 + 900, 550},
        {1100, 2000, true, false, 550, 550},
    };
    const int64_t now{1'900'000'000};
    SetMockTime(now);
    for (const Case& c : cases) {
        TestChainmanEnv env{{.fastprune = true}};
        const uint64_t prune = c.prune_mib * PRUNE_TEST_MIB;
        const uint64_t initial = c.initial_mib == NONE ? NONE : c.initial_mib * PRUNE_TEST_MIB;
        auto chainman = env.Make(prune, initial);
        LOCK(cs_main);
        Chainstate& normal = chainman->InitializeChainstate(nullptr);
        std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 3);
        normal.m_chain.RebuildToTip(chain.back());
        Chainstate* snapshot{nullptr};
        if (c.two_chainstates) {
            snapshot = &chainman->AddChainstate(chain[1]->GetBlockHash());
            snapshot->m_chain.RebuildToTip(chain.back());
        }
        if (!c.in_ibd) {
            chain.back()->nTime = uint32_t(now);
            EXPECT_FALSE(chainman->UpdateIBDStatus());
        }
        const std::string label{strprintf("prune=%d init=%d two=%d ibd=%d", c.prune_mib, c.initial_mib, c.two_chainstates, c.in_ibd)};
        EXPECT_EQ(chainman->m_blockman.PruneTargetForChainstate(normal, *chainman), c.normal_or_background_mib * PRUNE_TEST_MIB) << label;
        if (snapshot) {
            EXPECT_EQ(snapshot->GetRole(), kernel::ChainstateRole::ASSUMEDVALID);
            EXPECT_EQ(normal.GetRole(), kernel::ChainstateRole::BACKGROUND);
            EXPECT_EQ(chainman->m_blockman.PruneTargetForChainstate(*snapshot, *chainman), c.snapshot_mib * PRUNE_TEST_MIB) << label;
        } else {
            EXPECT_EQ(normal.GetRole(), kernel::ChainstateRole::NORMAL);
        }
    }
    SetMockTime(0);
}

TEST(Prune, ManualOnlyPrunesAutomaticallyOnlyWithAnInitialSyncTarget)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make(PRUNE_TARGET_MANUAL_ONLY, 1000 * PRUNE_TEST_MIB);
    LOCK(cs_main);
    Chainstate& cs = chainman->InitializeChainstate(nullptr);
    TestChainmanExtend(*chainman, nullptr, 2);
    EXPECT_TRUE(chainman->m_blockman.IsPruneMode());
    EXPECT_EQ(chainman->m_blockman.PruneTargetForChainstate(cs, *chainman), 1000 * PRUNE_TEST_MIB);
}

TEST(Prune, GetPruneRange)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make();
    LOCK(cs_main);
    Chainstate& normal = chainman->InitializeChainstate(nullptr);
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 301);
    EXPECT_EQ(chainman->GetPruneRange(normal, 1000), (std::pair<int, int>{0, 0}));
    normal.m_chain.RebuildToTip(chain[0]);
    EXPECT_EQ(chainman->GetPruneRange(normal, 1000), (std::pair<int, int>{0, 0}));
    normal.m_chain.RebuildToTip(chain[300]);
    EXPECT_EQ(chainman->GetPruneRange(normal, 1000), (std::pair<int, int>{0, 12}));
    EXPECT_EQ(chainman->GetPruneRange(normal, 5), (std::pair<int, int>{0, 5}));

    Chainstate& snapshot = chainman->AddChainstate(chain[200]->GetBlockHash());
    snapshot.m_chain.RebuildToTip(chain[300]);
    EXPECT_EQ(chainman->GetPruneRange(snapshot, 1000), (std::pair<int, int>{201, 12}));
    // The background chainstate keeps no blocks of its own beyond the newest 288.
    EXPECT_EQ(chainman->GetPruneRange(normal, 1000), (std::pair<int, int>{0, 12}));
    // Once the background is done, the snapshot chainstate is the only one left.
    normal.m_disabled = true;
    EXPECT_EQ(chainman->GetPruneRange(snapshot, 1000), (std::pair<int, int>{0, 12}));
}

TEST(Prune, AutomaticSelection)
{
    PruneTestDebugLines debug;
    struct Case {
        const char* name;
        uint64_t target_mib;
        int coins_height;
        int best_header_lead;
        std::set<int> selected;
        const char* line;
    };
    const std::vector<Case> cases{
        // Oldest first until usage with the 17 MiB buffer falls below the target; heights above
        // 400 - 288 = 112 are kept.
        {"to target", 550, 400, 0, {0, 1, 2},
         "[normal] target=550MiB actual=400MiB diff=150MiB min_height=0 max_prune_height=112 removed 3 blk/rev pairs"},
        {"buffer stops", 650, 400, 0, {0, 1},
         "[normal] target=650MiB actual=600MiB diff=50MiB min_height=0 max_prune_height=112 removed 2 blk/rev pairs"},
        // 100 headers ahead in initial download: 100 MB more room, one more file.
        {"ibd allowance", 650, 400, 100, {0, 1, 2},
         "[normal] target=650MiB actual=400MiB diff=250MiB min_height=0 max_prune_height=112 removed 3 blk/rev pairs"},
        // Under target with the buffer: nothing.
        {"under target", 1100, 400, 0, {},
         "[normal] target=1100MiB actual=1000MiB diff=100MiB min_height=0 max_prune_height=112 removed 0 blk/rev pairs"},
        // The coins on disk stand at height 40: blocks above it are kept for the replay.
        {"coins cap", 550, 40, 0, {0},
         "[normal] target=550MiB actual=800MiB diff=-250MiB min_height=0 max_prune_height=40 removed 1 blk/rev pairs"},
        // No coins on disk: nothing may go.
        {"no coins", 550, -1, 0, {},
         "[normal] target=550MiB actual=1000MiB diff=-450MiB min_height=0 max_prune_height=112 removed 0 blk/rev pairs"},
    };
    for (const Case& c : cases) {
        TestChainmanEnv env{{.fastprune = true}};
        auto chainman = env.Make(c.target_mib * PRUNE_TEST_MIB);
        LogCapture log;
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        std::vector<CBlockIndex*> chain = PruneTestSetup(*chainman, cs, 400, c.coins_height);
        if (c.best_header_lead > 0) TestChainmanExtend(*chainman, chain.back(), c.best_header_lead);
        EXPECT_EQ(PruneTestAuto(*chainman, cs), c.selected) << c.name;
        EXPECT_TRUE(log.Contains(c.line)) << c.name << "\n" << log.Text();
        uint64_t expected_usage{1000 * PRUNE_TEST_MIB - 200 * PRUNE_TEST_MIB * c.selected.size()};
        EXPECT_EQ(chainman->m_blockman.CurrentUsageBytes(), expected_usage) << c.name;
    }
}

TEST(Prune, AutomaticSelectionLimits)
{
    PruneTestDebugLines debug;
    {
        // A chain not above the prune-start height (100 with -fastprune): nothing, and no line.
        TestChainmanEnv env{{.fastprune = true}};
        auto chainman = env.Make(550 * PRUNE_TEST_MIB);
        LogCapture log;
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        std::vector<CBlockIndex*> chain = PruneTestSetup(*chainman, cs, 400, 400);
        cs.m_chain.RebuildToTip(chain[100]);
        EXPECT_TRUE(PruneTestAuto(*chainman, cs).empty());
        EXPECT_FALSE(log.Contains("blk/rev pairs"));
    }
    {
        // Every file but the cursor's lies below the prune height; the cursor's file stays.
        TestChainmanEnv env{{.fastprune = true}};
        auto chainman = env.Make(550 * PRUNE_TEST_MIB);
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 1001);
        cs.m_chain.RebuildToTip(chain.back());
        TestChainstateOpenCoins(cs, /*in_memory=*/true);
        cs.CoinsTip().SetBestBlock(chain.back()->GetBlockHash());
        ASSERT_TRUE(cs.CoinsTip().Flush());
        for (int f = 0; f < 5; ++f) PruneTestFile(chainman->m_blockman, f, uint32_t(f * 10), uint32_t(f * 10 + 9), 400 * PRUNE_TEST_MIB);
        EXPECT_EQ(PruneTestAuto(*chainman, cs), (std::set<int>{0, 1, 2, 3}));
        std::set<int> manual;
        chainman->m_blockman.FindFilesToPruneManual(manual, 1000, cs, *chainman);
        EXPECT_TRUE(manual.empty());
    }
    {
        // A prune lock keeps the file that holds its heights (and the margin around them).
        TestChainmanEnv env{{.fastprune = true}};
        auto chainman = env.Make(550 * PRUNE_TEST_MIB);
        LogCapture log;
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        PruneTestSetup(*chainman, cs, 400, 400);
        ASSERT_TRUE(chainman->m_blockman.UpdatePruneLock("txindex", node::PruneLockInfo{.desc = "", .height_first = 35, .height_last = 40,
                                                                                       .temporary = true}));
        EXPECT_EQ(PruneTestAuto(*chainman, cs), (std::set<int>{0, 2}));
        EXPECT_TRUE(log.Contains("txindex limited pruning to height 24"));
    }
}

TEST(Prune, ManualSelection)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make(PRUNE_TARGET_MANUAL_ONLY);
    LogCapture log;
    LOCK(cs_main);
    Chainstate& cs = chainman->InitializeChainstate(nullptr);
    PruneTestSetup(*chainman, cs, 400, 400);

    // Height 0 asks for nothing (a flush on a chain of height 0 passes it).
    std::set<int> files;
    chainman->m_blockman.FindFilesToPruneManual(files, 0, cs, *chainman);
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(log.Contains("Prune (Manual)"));

    // Files wholly at or below the height; sizes and targets play no part.
    chainman->m_blockman.FindFilesToPruneManual(files, 60, cs, *chainman);
    EXPECT_EQ(files, (std::set<int>{0, 1}));
    EXPECT_TRUE(log.Contains("[normal] Prune (Manual): prune_height=60 removed 2 blk/rev pairs"));
    // The newest 288 blocks stay whatever the height asked for.
    chainman->m_blockman.FindFilesToPruneManual(files, 10'000, cs, *chainman);
    EXPECT_EQ(files, (std::set<int>{0, 1, 2}));
    EXPECT_TRUE(log.Contains("[normal] Prune (Manual): prune_height=112 removed 1 blk/rev pairs"));
}

TEST(Prune, PassesWorkFromTheCurrentChain)
{
    struct Case {
        const char* name;
        //! Pruning to the target instead of by hand.
        bool automatic;
        uint64_t target_mib;
        int height;
        //! Where the coins on disk stand (none when negative); the cache holds the coins at the tip.
        int coins_height;
        int request;
        //! A lock over these heights, when the first is not 0.
        uint64_t lock_first;
        uint64_t lock_last;
        std::set<int> selected;
        //! The pass wanted blocks above the coins on disk, so the flush wrote the coins first.
        bool waits_for_coins;
        const char* line;
    };
    // Files [0, 20], [21, 50], [51, 100], [101, 150] and the cursor's [151, height].
    const std::vector<Case> cases{
        // A fresh data directory whose coins were never written.
        {"never written", false, 0, 400, -1, 60, 0, 0, {0, 1}, true, "[normal] Prune (Manual): prune_height=60 removed 2 blk/rev pairs"},
        // Coins written at start-up, the chain grown since: the tip less 288 counts, not the start-up tip.
        {"start-up tip", false, 0, 500, 100, 300, 0, 0, {0, 1, 2, 3}, true, "[normal] Prune (Manual): prune_height=212 removed 4 blk/rev pairs"},
        {"coins at the tip", false, 0, 500, 500, 300, 0, 0, {0, 1, 2, 3}, false, "[normal] Prune (Manual): prune_height=212 removed 4 blk/rev pairs"},
        // Nothing wanted above the coins on disk: they are not written before the pass (the prune
        // flush writes them after it), nor at all when nothing is pruned.
        {"nothing to prune", false, 0, 500, 100, 15, 0, 0, {}, false, "[normal] Prune (Manual): prune_height=15 removed 0 blk/rev pairs"},
        {"wanted below the coins", false, 0, 500, 100, 90, 0, 0, {0, 1}, false, "[normal] Prune (Manual): prune_height=90 removed 2 blk/rev pairs"},
        // A lock keeps the only file above the coins: nothing to write the coins for either.
        {"locked above the coins", false, 0, 500, 100, 300, 120, 130, {0, 1, 2}, false, "[normal] Prune (Manual): prune_height=100 removed 3 blk/rev pairs"},
        {"automatic, never written", true, 550, 400, -1, 0, 0, 0, {0, 1, 2}, true,
         "[normal] target=550MiB actual=400MiB diff=150MiB min_height=0 max_prune_height=112 removed 3 blk/rev pairs"},
        {"automatic, start-up tip", true, 550, 400, 40, 0, 0, 0, {0, 1, 2}, true,
         "[normal] target=550MiB actual=400MiB diff=150MiB min_height=0 max_prune_height=112 removed 3 blk/rev pairs"},
        // Under the target: nothing wanted, nothing written.
        {"automatic, under target", true, 1100, 400, -1, 0, 0, 0, {}, false,
         "[normal] target=1100MiB actual=1000MiB diff=100MiB min_height=0 max_prune_height=112 removed 0 blk/rev pairs"},
    };
    PruneTestDebugLines debug;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestChainmanEnv env{{.fastprune = true}};
        auto chainman = env.Make(c.automatic ? c.target_mib * PRUNE_TEST_MIB : PRUNE_TARGET_MANUAL_ONLY);
        node::BlockManager& blockman{chainman->m_blockman};
        LogCapture log;
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        const std::vector<CBlockIndex*> chain{PruneTestSetup(*chainman, cs, c.height, c.coins_height)};
        cs.CoinsTip().SetBestBlock(chain.back()->GetBlockHash());
        const uint256 disk_before{cs.CoinsDB().GetBestBlock()};
        if (c.lock_first != 0) {
            ASSERT_TRUE(blockman.UpdatePruneLock("index", node::PruneLockInfo{.desc = "", .height_first = c.lock_first, .height_last = c.lock_last,
                                                                              .temporary = true}));
        }
        const int last_prune{c.automatic ? c.height : c.request};
        EXPECT_EQ(blockman.PruneWaitsForCoins(last_prune, !c.automatic, cs, *chainman), c.waits_for_coins);

        const auto prune = [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            if (c.automatic) {
                blockman.SetPruneCheckPending(true);
                BlockValidationState state;
                EXPECT_TRUE(cs.FlushStateToDisk(state, FlushStateMode::None));
            } else {
                PruneBlockFilesManual(cs, c.request);
            }
        };
        prune();
        const std::vector<CBlockFileInfo> infos{blockman.BlockFileInfos()};
        for (int f = 0; f < 5; ++f) EXPECT_EQ(infos.at(size_t(f)).nSize == 0, c.selected.contains(f)) << f;
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_EQ(cs.CoinsDB().GetBestBlock(), c.waits_for_coins || !c.selected.empty() ? chain.back()->GetBlockHash() : disk_before);
        EXPECT_EQ(blockman.m_have_pruned, !c.selected.empty());

        // The same request again finds nothing more, and nothing to write the coins for.
        EXPECT_FALSE(blockman.PruneWaitsForCoins(last_prune, !c.automatic, cs, *chainman));
        const uint256 disk_after{cs.CoinsDB().GetBestBlock()};
        prune();
        EXPECT_EQ(blockman.BlockFileInfos().size(), infos.size());
        for (int f = 0; f < 5; ++f) EXPECT_EQ(blockman.BlockFileInfos().at(size_t(f)).nSize, infos.at(size_t(f)).nSize) << f;
        EXPECT_EQ(cs.CoinsDB().GetBestBlock(), disk_after);
        EXPECT_TRUE(env.notifications.Fatal().empty());
    }
}

TEST(Prune, LockProtection)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make(PRUNE_TARGET_MANUAL_ONLY);
    LOCK(cs_main);
    const uint64_t NONE{std::numeric_limits<uint64_t>::max()};
    struct Case {
        uint64_t first;
        uint64_t last;
        uint32_t file_first;
        uint32_t file_last;
        bool protects;
    };
    const std::vector<Case> cases{
        {100, 200, 85, 89, false}, {100, 200, 85, 90, true}, {100, 200, 210, 300, true}, {100, 200, 211, 300, false},
        {NONE, NONE, 0, 1000, false}, {NONE, 200, 0, 1000, false},
        // Open-ended: every file whose last height is above the lower bound.
        {100, NONE, 90, 5000, true}, {100, NONE, 80, 89, false},
        // Low first heights: the lower bound is 1.
        {5, 6, 1, 2, true}, {5, 6, 0, 1, false},
    };
    for (const Case& c : cases) {
        chainman->m_blockman.m_named_prune_locks.clear();
        chainman->m_blockman.m_named_prune_locks["lock"] = node::PruneLockInfo{.desc = "", .height_first = c.first, .height_last = c.last};
        CBlockFileInfo info;
        info.nHeightFirst = c.file_first;
        info.nHeightLast = c.file_last;
        EXPECT_EQ(chainman->m_blockman.DoPruneLocksForbidPruning(info), c.protects)
            << c.first << "-" << c.last << " file " << c.file_first << "-" << c.file_last;
    }
}

TEST(Prune, LocksInTheDatabase)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make(PRUNE_TARGET_MANUAL_ONLY);
    LOCK(cs_main);
    node::BlockManager& blockman = chainman->m_blockman;
    const auto stored = [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        node::PruneLockMap locks;
        EXPECT_TRUE(blockman.m_tree_db->LoadPruneLocks(locks, env.interrupt));
        return locks;
    };
    // Written at once with sync.
    ASSERT_TRUE(blockman.UpdatePruneLock("wallet", node::PruneLockInfo{.desc = "w", .height_first = 5, .height_last = 9}, /*sync=*/true));
    ASSERT_EQ(stored().count("wallet"), 1U);
    EXPECT_EQ(stored().at("wallet").height_first, 5U);
    // A temporary lock is never written, with or without sync.
    ASSERT_TRUE(blockman.UpdatePruneLock("index", node::PruneLockInfo{.desc = "i", .height_first = 1, .temporary = true}, /*sync=*/true));
    EXPECT_EQ(stored().count("index"), 0U);
    EXPECT_TRUE(blockman.PruneLockExists("index"));
    // Without sync a lasting lock reaches the database with the next index write.
    ASSERT_TRUE(blockman.UpdatePruneLock("rpc", node::PruneLockInfo{.desc = "r", .height_first = 7, .height_last = 8}));
    EXPECT_EQ(stored().count("rpc"), 0U);
    ASSERT_TRUE(blockman.WriteBlockIndexDB());
    EXPECT_EQ(stored().count("rpc"), 1U);
    EXPECT_EQ(stored().count("index"), 0U);
    // Turning a stored lock temporary erases its record.
    ASSERT_TRUE(blockman.UpdatePruneLock("wallet", node::PruneLockInfo{.desc = "w", .height_first = 6, .temporary = true}));
    EXPECT_EQ(stored().count("wallet"), 0U);
    EXPECT_EQ(blockman.m_named_prune_locks.at("wallet").height_first, 6U);
    EXPECT_TRUE(blockman.m_named_prune_locks.at("wallet").temporary);
    // Deleting erases, also for a name that was never there.
    EXPECT_TRUE(blockman.DeletePruneLock("rpc"));
    EXPECT_EQ(stored().count("rpc"), 0U);
    EXPECT_FALSE(blockman.PruneLockExists("rpc"));
    EXPECT_TRUE(blockman.DeletePruneLock("never"));
}

TEST(Prune, MarkBlockFilePruned)
{
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make(PRUNE_TARGET_MANUAL_ONLY);
    LOCK(cs_main);
    node::BlockManager& blockman = chainman->m_blockman;
    std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 4);
    for (size_t i = 0; i < chain.size(); ++i) {
        chain[i]->nFile = i < 2 ? 0 : 1;
        chain[i]->nDataOffset = 100 + i;
        chain[i]->nUndoOffset = 200 + i;
        chain[i]->nTx = 1;
        chain[i]->nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
    }
    blockman.AddUnlinkedBlock(chain[3]);
    blockman.AddUnlinkedBlock(chain[1]);
    PruneTestFile(blockman, 0, 0, 1, 1000);
    PruneTestFile(blockman, 1, 2, 3, 1000);
    blockman.m_dirty_index_entries.clear();

    blockman.MarkBlockFilePruned(1);
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_FALSE(chain[i]->nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO));
        EXPECT_EQ(chain[i]->nFile, 0);
        EXPECT_EQ(chain[i]->nDataOffset, 0U);
        EXPECT_EQ(chain[i]->nUndoOffset, 0U);
    }
    EXPECT_TRUE(chain[1]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(blockman.m_dirty_index_entries, (std::set<CBlockIndex*>{chain[2], chain[3]}));
    EXPECT_EQ(blockman.m_unlinked_blocks.size(), 1U);
    EXPECT_EQ(blockman.m_unlinked_blocks.begin()->second, chain[1]);
    EXPECT_EQ(blockman.BlockFileInfos().at(1).nSize, 0U);
    EXPECT_EQ(blockman.BlockFileInfos().at(1).nBlocks, 0U);
    EXPECT_EQ(blockman.BlockFileInfos().at(0).nSize, 1000U);

    // Missing data counts as pruned only once the node has pruned.
    EXPECT_FALSE(blockman.BlockDataMissing(*chain[3]));
    blockman.m_have_pruned = true;
    EXPECT_TRUE(blockman.BlockDataMissing(*chain[3]));
    EXPECT_FALSE(blockman.BlockDataMissing(*chain[1]));
}

TEST(Prune, UnlinkAndLeftoverFilesOnDisk)
{
    PruneTestDebugLines debug;
    TestChainmanEnv env{{.fastprune = true}};
    auto chainman = env.Make(PRUNE_TARGET_MANUAL_ONLY);
    LogCapture log;
    LOCK(cs_main);
    node::BlockManager& blockman = chainman->m_blockman;
    const fs::path blocks{env.datadir / "blocks"};
    const auto touch = [&](const std::string& name) { std::ofstream{blocks / name} << "x"; };
    for (int f = 0; f < 4; ++f) {
        touch(strprintf("blk%05d.dat", f));
        touch(strprintf("rev%05d.dat", f));
        PruneTestFile(blockman, f, uint32_t(f), uint32_t(f), 1000);
    }
    // Only the blk file of 3 exists.
    fs::remove(blocks / "rev00003.dat");
    blockman.UnlinkPrunedFiles({0, 3, 7});
    EXPECT_FALSE(fs::exists(blocks / "blk00000.dat"));
    EXPECT_FALSE(fs::exists(blocks / "rev00000.dat"));
    EXPECT_FALSE(fs::exists(blocks / "blk00003.dat"));
    EXPECT_TRUE(fs::exists(blocks / "blk00001.dat"));
    EXPECT_TRUE(log.Contains("Prune: UnlinkPrunedFiles deleted blk/rev (00000)"));
    EXPECT_TRUE(log.Contains("Prune: UnlinkPrunedFiles deleted blk/rev (00003)"));
    EXPECT_FALSE(log.Contains("(00007)"));

    // Statistics emptied by a prune whose unlink never happened: removed at the next start, but only
    // once the node has pruned, and never the cursor's file.
    touch("blk00000.dat");
    blockman.MarkBlockFilePruned(1);
    blockman.MarkBlockFilePruned(3);
    touch("blk00003.dat");
    blockman.RemoveLeftoverPrunedFiles();
    EXPECT_TRUE(fs::exists(blocks / "blk00000.dat"));
    EXPECT_TRUE(fs::exists(blocks / "blk00001.dat"));
    blockman.m_have_pruned = true;
    blockman.RemoveLeftoverPrunedFiles();
    EXPECT_FALSE(fs::exists(blocks / "blk00001.dat"));
    EXPECT_FALSE(fs::exists(blocks / "rev00001.dat"));
    EXPECT_TRUE(fs::exists(blocks / "blk00002.dat"));
    EXPECT_TRUE(fs::exists(blocks / "blk00003.dat"));
    // File 0's statistics still count its data, so it stays.
    EXPECT_TRUE(fs::exists(blocks / "blk00000.dat"));
}

namespace {

/** The child: in the data directory args[0], a coins write towards height 400 that ends the process
 *  (exit 0) after its first partial batch. */
void PrunePartialCoinsWrite(const std::vector<std::string>& args, const ChildReport&)
{
    if (args.size() != 1) _exit(2);
    TestChainmanEnv env{{.fastprune = true}};
    // The parent's directory; the env's own is left empty, and removed now since the child ends by _exit.
    fs::remove_all(env.dir.path());
    env.datadir = fs::u8path(args[0]);
    env.blocksdir = env.datadir / "blocks";
    env.coins_write_options = CoinsDBWriteOptions{.batch_write_limit = 1, .crash_ratio = 1};
    auto chainman = env.Make(550 * PRUNE_TEST_MIB);
    LOCK(cs_main);
    Chainstate& cs = chainman->InitializeChainstate(nullptr);
    TestChainstateOpenCoins(cs);
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 401);
    cs.CoinsTip().SetBestBlock(chain[400]->GetBlockHash());
    TestChainstateAddCoins(cs.CoinsTip(), 100, /*salt=*/3);
    (void)cs.CoinsTip().Flush();
    _exit(3);
}
const ChildPartRegistration PRUNE_PARTIAL_COINS_WRITE{"Prune.PartialCoinsWrite", &PrunePartialCoinsWrite};

} // namespace

TEST(Prune, InterruptedCoinsWriteCapsAtTheOlderHeadBlock)
{
    TestChainmanEnv env{{.fastprune = true}};
    {
        // Coins written at height 40.
        auto chainman = env.Make(550 * PRUNE_TEST_MIB);
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        TestChainstateOpenCoins(cs);
        const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 401);
        cs.CoinsTip().SetBestBlock(chain[40]->GetBlockHash());
        TestChainstateAddCoins(cs.CoinsTip(), 10);
        ASSERT_TRUE(cs.CoinsTip().Flush());
    }
    // A write towards height 400 that ends after its first partial batch.
    const KilledChild child = RunAndKillChild(ChildCall{.part = "Prune.PartialCoinsWrite", .args = {fs::PathToString(env.datadir)}},
                                              /*reports_before_kill=*/1, std::chrono::microseconds{0});
    ASSERT_TRUE(WIFEXITED(child.status));
    ASSERT_EQ(WEXITSTATUS(child.status), 0) << "the write did not stop after a partial batch";

    env.coins_write_options = CoinsDBWriteOptions{};
    auto chainman = env.Make(550 * PRUNE_TEST_MIB);
    LOCK(cs_main);
    Chainstate& cs = chainman->InitializeChainstate(nullptr);
    std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 401);
    cs.m_chain.RebuildToTip(chain.back());
    TestChainstateOpenCoins(cs);
    ASSERT_TRUE(cs.CoinsDB().GetBestBlock().IsNull());
    ASSERT_EQ(cs.CoinsDB().GetHeadBlocks().size(), 2U);
    const uint32_t bounds[][2]{{0, 20}, {21, 50}, {51, 100}, {101, 150}, {151, 400}};
    for (int f = 0; f < 5; ++f) PruneTestFile(chainman->m_blockman, f, bounds[f][0], bounds[f][1], 200 * PRUNE_TEST_MIB);
    // Replaying onto the coins at height 40 needs every block above it.
    EXPECT_EQ(PruneTestAuto(*chainman, cs), (std::set<int>{0}));
    std::set<int> manual;
    chainman->m_blockman.FindFilesToPruneManual(manual, 400, cs, *chainman);
    EXPECT_TRUE(manual.empty());
}

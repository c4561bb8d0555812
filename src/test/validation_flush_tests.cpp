// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <consensus/validation.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <util/durable_steps.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** Runs each event at once on the raising thread. */
class FlushTestImmediateRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

/** Counts the flush events. */
class FlushTestListener : public CValidationInterface
{
public:
    std::vector<std::pair<kernel::ChainstateRole, CBlockLocator>> flushed;

protected:
    void ChainStateFlushed(kernel::ChainstateRole role, const CBlockLocator& locator) override { flushed.emplace_back(role, locator); }
};

/** The durable steps in order, as "sync blk00000.dat", "batch index", "unlink blk00000.dat". */
StdMutex g_flush_test_steps_mutex;
std::vector<std::string> g_flush_test_steps;

void FlushTestRecordStep(util::DurableStep step, const fs::path& path)
{
    const char* kind{step == util::DurableStep::FILE_SYNC ? "sync" : step == util::DurableStep::SYNCED_BATCH ? "batch" : "unlink"};
    std::lock_guard<std::mutex> lock{g_flush_test_steps_mutex};
    g_flush_test_steps.push_back(std::string{kind} + " " + fs::PathToString(path.filename()));
}

struct FlushTestStepRecorder {
    FlushTestStepRecorder()
    {
        std::lock_guard<std::mutex> lock{g_flush_test_steps_mutex};
        g_flush_test_steps.clear();
        util::SetDurableStepObserver(FlushTestRecordStep);
    }
    ~FlushTestStepRecorder() { util::SetDurableStepObserver(nullptr); }
    std::vector<std::string> Steps()
    {
        std::lock_guard<std::mutex> lock{g_flush_test_steps_mutex};
        return g_flush_test_steps;
    }
};

/** A manager with its validation signals and one chainstate on disk, whose chain has `height` + 1
 *  header entries. */
struct FlushTestNode {
    TestChainmanEnv env{{.fastprune = true}};
    ValidationSignals signals{std::make_unique<FlushTestImmediateRunner>()};
    FlushTestListener listener;
    std::unique_ptr<TestChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    std::vector<CBlockIndex*> chain;

    explicit FlushTestNode(int height, uint64_t prune_target = 0, bool separate_blocksdir = false)
    {
        // A data directory of its own inside the temporary one, so that a test can move it away.
        env.datadir = env.dir / "data";
        env.blocksdir = separate_blocksdir ? env.dir / "blocksdir" : env.datadir / "blocks";
        env.signals = &signals;
        signals.RegisterValidationInterface(&listener);
        chainman = env.Make(prune_target);
        LOCK(cs_main);
        chainstate = &chainman->InitializeChainstate(nullptr);
        TestChainstateOpenCoins(*chainstate);
        chain = TestChainmanExtend(*chainman, nullptr, height + 1);
        chainstate->m_chain.RebuildToTip(chain.back());
    }
    ~FlushTestNode() { signals.UnregisterAll(); }

    CCoinsViewCache& Tip() EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return chainstate->CoinsTip(); }
    uint256 DiskBest() EXCLUSIVE_LOCKS_REQUIRED(cs_main) { return chainstate->CoinsDB().GetBestBlock(); }
    bool Flush(FlushStateMode mode, int manual_prune_height = 0)
    {
        BlockValidationState state;
        return chainstate->FlushStateToDisk(state, mode, manual_prune_height);
    }
};

/** Restores real time when the test ends. */
struct FlushTestMockTime {
    explicit FlushTestMockTime(int64_t seconds) { SetMockTime(seconds); }
    ~FlushTestMockTime() { SetMockTime(0); }
    FlushTestMockTime(const FlushTestMockTime&) = delete;
    FlushTestMockTime& operator=(const FlushTestMockTime&) = delete;
};

} // namespace

TEST(Flush, LargeThreshold)
{
    constexpr int64_t MIB{1024 * 1024};
    // A tenth below the total, or 10 MiB when a tenth is more.
    EXPECT_EQ(CoinsCacheLargeThreshold(80 * MIB), 72 * MIB);
    EXPECT_EQ(CoinsCacheLargeThreshold(300 * MIB), 290 * MIB);
    EXPECT_EQ(CoinsCacheLargeThreshold(100 * MIB), 90 * MIB);
}

TEST(Flush, CacheSizeStates)
{
    FlushTestNode node{3};
    LogCapture log;
    LOCK(cs_main);
    TestChainstateAddCoins(node.Tip(), 200);
    const int64_t usage{int64_t(node.Tip().DynamicMemoryUsage())};
    ASSERT_GT(usage, 0);
    // The smallest total space whose large threshold is the usage: then the cache is not yet large.
    int64_t total{usage * 10 / 9};
    while (CoinsCacheLargeThreshold(total) < usage) ++total;
    EXPECT_EQ(node.chainstate->GetCoinsCacheSizeState(size_t(total), 0), CoinsCacheSizeState::Ok);
    EXPECT_EQ(node.chainstate->GetCoinsCacheSizeState(size_t(total - 1), 0), CoinsCacheSizeState::Large);
    EXPECT_EQ(node.chainstate->GetCoinsCacheSizeState(size_t(usage), 0), CoinsCacheSizeState::Large);
    EXPECT_FALSE(log.Contains("exceeds total space"));
    EXPECT_EQ(node.chainstate->GetCoinsCacheSizeState(size_t(usage - 1), 0), CoinsCacheSizeState::Critical);
    EXPECT_TRUE(log.Contains(strprintf("Cache size (%d) exceeds total space (%d)", usage, usage - 1)));
    // Spare mempool allowance lends room (no pool here: all of it is spare).
    EXPECT_EQ(node.chainstate->GetCoinsCacheSizeState(size_t(usage - 1), size_t(total)), CoinsCacheSizeState::Ok);
    // The form without arguments uses the chainstate's own budget.
    node.chainstate->m_coinstip_cache_bytes = size_t(usage - 1);
    EXPECT_EQ(node.chainstate->GetCoinsCacheSizeState(), CoinsCacheSizeState::Critical);
}

TEST(Flush, Modes)
{
    const int64_t now{1'900'000'000};
    FlushTestMockTime mock{now};
    FlushTestNode node{3};
    LOCK(cs_main);
    const uint256 tip_hash{node.chain.back()->GetBlockHash()};
    TestChainstateAddCoins(node.Tip(), 50);
    node.Tip().SetBestBlock(tip_hash);
    ASSERT_EQ(node.chainstate->m_next_write_time, NodeClock::time_point::max());

    // The first call, mode None: nothing written, the next write 50 to 70 minutes ahead.
    ASSERT_TRUE(node.Flush(FlushStateMode::None));
    EXPECT_TRUE(node.DiskBest().IsNull());
    EXPECT_EQ(node.Tip().CacheEntryCount(), 50U);
    const NodeClock::time_point start{std::chrono::seconds{now}};
    const NodeClock::time_point first_due{node.chainstate->m_next_write_time};
    EXPECT_GE(first_due, start + std::chrono::minutes{50});
    EXPECT_LT(first_due, start + std::chrono::minutes{70});
    // Only a write moves it afterwards.
    ASSERT_TRUE(node.Flush(FlushStateMode::Periodic));
    EXPECT_EQ(node.chainstate->m_next_write_time, first_due);
    EXPECT_TRUE(node.DiskBest().IsNull());
    EXPECT_TRUE(node.listener.flushed.empty());

    // IfNeeded with a large (not critical) cache writes nothing.
    node.chainstate->m_coinstip_cache_bytes = node.Tip().DynamicMemoryUsage();
    ASSERT_EQ(node.chainstate->GetCoinsCacheSizeState(), CoinsCacheSizeState::Large);
    ASSERT_TRUE(node.Flush(FlushStateMode::IfNeeded));
    EXPECT_TRUE(node.DiskBest().IsNull());

    // Periodic with a large cache before the due time writes and empties the cache.
    ASSERT_TRUE(node.Flush(FlushStateMode::Periodic));
    EXPECT_EQ(node.DiskBest(), tip_hash);
    EXPECT_EQ(node.Tip().CacheEntryCount(), 0U);
    EXPECT_NE(node.chainstate->m_next_write_time, first_due);
    ASSERT_EQ(node.listener.flushed.size(), 1U);
    EXPECT_EQ(node.listener.flushed[0].first, kernel::ChainstateRole::NORMAL);
    EXPECT_EQ(node.listener.flushed[0].second.vHave.front(), tip_hash);

    // The periodic write when due keeps the unspent coins hot.
    node.chainstate->m_coinstip_cache_bytes = 64 << 20;
    TestChainstateAddCoins(node.Tip(), 10, /*salt=*/1);
    ASSERT_TRUE(node.Flush(FlushStateMode::Periodic));
    EXPECT_EQ(node.Tip().CacheEntryCount(), 10U);
    SetMockTime(now + 71 * 60);
    ASSERT_TRUE(node.Flush(FlushStateMode::Periodic));
    EXPECT_EQ(node.Tip().CacheEntryCount(), 10U);
    EXPECT_TRUE(node.chainstate->CoinsDB().HaveCoin(COutPoint{Txid::FromUint256(ArithToUint256(arith_uint256{(uint64_t{1} << 32) + 1})), 0}));
    EXPECT_EQ(node.listener.flushed.size(), 2U);

    // Always empties it.
    ASSERT_TRUE(node.Flush(FlushStateMode::Always));
    EXPECT_EQ(node.Tip().CacheEntryCount(), 0U);
    EXPECT_EQ(node.listener.flushed.size(), 3U);
}

TEST(Flush, NullBestBlockWritesTheIndexOnly)
{
    FlushTestNode node{3};
    FlushTestStepRecorder steps;
    LOCK(cs_main);
    TestChainstateAddCoins(node.Tip(), 5);
    ASSERT_FALSE(node.chainman->m_blockman.m_dirty_index_entries.empty());
    ASSERT_TRUE(node.Flush(FlushStateMode::Always));
    EXPECT_TRUE(node.chainman->m_blockman.m_dirty_index_entries.empty());
    EXPECT_EQ(steps.Steps(), std::vector<std::string>{"batch index"});
    EXPECT_EQ(node.Tip().CacheEntryCount(), 5U);
    EXPECT_TRUE(node.listener.flushed.empty());
}

TEST(Flush, ResizeCoinsCaches)
{
    FlushTestNode node{3};
    LogCapture log;
    LOCK(cs_main);
    node.Tip().SetBestBlock(node.chain.back()->GetBlockHash());
    TestChainstateAddCoins(node.Tip(), 20);
    node.chainstate->m_coinstip_cache_bytes = 8 << 20;
    node.chainstate->m_coinsdb_cache_bytes = 1 << 20;
    // Unchanged sizes: nothing at all.
    EXPECT_TRUE(node.chainstate->ResizeCoinsCaches(8 << 20, 1 << 20));
    EXPECT_FALSE(log.Contains("resized"));
    // Growing: a flush only if needed, so the coins stay cached.
    EXPECT_TRUE(node.chainstate->ResizeCoinsCaches(16 << 20, 2 << 20));
    EXPECT_TRUE(log.Contains("] resized coinsdb cache to 2.0 MiB"));
    EXPECT_TRUE(log.Contains("] resized coinstip cache to 16.0 MiB"));
    EXPECT_EQ(node.Tip().CacheEntryCount(), 20U);
    // Shrinking: written and emptied at once.
    EXPECT_TRUE(node.chainstate->ResizeCoinsCaches(4 << 20, 1 << 20));
    EXPECT_EQ(node.Tip().CacheEntryCount(), 0U);
    EXPECT_EQ(node.DiskBest(), node.chain.back()->GetBlockHash());
    EXPECT_EQ(node.chainstate->m_coinstip_cache_bytes, size_t{4 << 20});
}

TEST(Flush, FullDiskIsFatal)
{
    // A directory vanishing under the open databases: its free space cannot be read, which counts
    // as a full disk.
    FlushTestNode node{3, /*prune_target=*/0, /*separate_blocksdir=*/true};
    LOCK(cs_main);
    node.Tip().SetBestBlock(node.chain.back()->GetBlockHash());
    TestChainstateAddCoins(node.Tip(), 5);
    const fs::path datadir{node.env.datadir};
    fs::rename(datadir, node.env.dir / "moved");

    // The data directory: the index is written, the coins are not. The message names the directory
    // and what the coins' write needs with the 50 MiB kept free.
    BlockValidationState state;
    EXPECT_FALSE(node.chainstate->FlushStateToDisk(state, FlushStateMode::Always));
    EXPECT_TRUE(state.IsError());
    const std::string too_low{"Disk space is too low for " + QuotePath(fs::PathToString(datadir)) +
                              ": its free space cannot be read (No such file or directory), at least 51 MiB needed."};
    EXPECT_EQ(state.GetRejectReason(), too_low);
    EXPECT_EQ(node.env.notifications.Fatal(), std::vector<std::string>{too_low});
    EXPECT_TRUE(node.chainman->m_blockman.m_dirty_index_entries.empty());
    EXPECT_EQ(node.Tip().CacheEntryCount(), 5U);
    EXPECT_TRUE(node.listener.flushed.empty());
}

TEST(Flush, ABlocksDirectoryThatWentAwayStopsTheFlushBeforeTheIndexIsWritten)
{
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "moved away");
        FlushTestNode node{3, /*prune_target=*/0, /*separate_blocksdir=*/true};
        LOCK(cs_main);
        node.Tip().SetBestBlock(node.chain.back()->GetBlockHash());
        TestChainstateAddCoins(node.Tip(), 5);
        ASSERT_TRUE(node.Flush(FlushStateMode::Always));
        TestChainstateAddCoins(node.Tip(), 5, /*salt=*/1);
        TestChainmanExtend(*node.chainman, node.chain.back(), 1);
        if (removed) {
            fs::remove_all(node.env.blocksdir);
        } else {
            fs::rename(node.env.blocksdir, node.env.dir / "gone");
        }
        // Not taken for a full disk: the directory is named for what happened to it, once, and nothing
        // is written, the index entries that point into it least of all.
        for (int flush = 0; flush < 2; ++flush) {
            BlockValidationState state;
            EXPECT_FALSE(node.chainstate->FlushStateToDisk(state, FlushStateMode::Always));
            EXPECT_TRUE(state.IsError());
        }
        ASSERT_EQ(node.env.notifications.Fatal().size(), 1U);
        EXPECT_TRUE(node.env.notifications.Fatal()[0].starts_with("The blocks directory " + QuotePath(fs::PathToString(node.env.blocksdir)) +
                                                                  " is no longer the directory the node started with"))
            << node.env.notifications.Fatal()[0];
        EXPECT_EQ(node.chainman->m_blockman.m_dirty_index_entries.size(), 1U);
        EXPECT_EQ(node.Tip().CacheEntryCount(), 5U);
        EXPECT_FALSE(fs::exists(node.env.blocksdir));
    }
}

TEST(Flush, PruningUnlinksOnlyAfterIndexAndCoinsAreDurable)
{
    struct Case {
        const char* name;
        //! The coins at the tip were written before the prune flush; else only the cache holds them.
        bool coins_on_disk;
        //! Block index batches the prune flush writes: with the coins behind, one before the coins
        //! reach the tip and one that forgets the pruned files.
        size_t index_batches;
        size_t cached_coins;
    };
    for (const Case& c : {Case{"coins on disk at the tip", true, 1, 30}, Case{"coins only in the cache", false, 2, 60}}) {
        SCOPED_TRACE(c.name);
        FlushTestNode node{400, /*prune_target=*/550ULL << 20};
        LOCK(cs_main);
        node::BlockManager& blockman = node.chainman->m_blockman;
        const fs::path blocks{node.env.datadir / "blocks"};
        CBlock block;
        const uint64_t block_size{GetSerializeSize(TX_WITH_WITNESS(block))};
        const uint32_t bounds[][2]{{0, 20}, {21, 50}, {51, 100}, {101, 150}, {151, 400}};
        for (int f = 0; f < 5; ++f) {
            blockman.UpdateBlockInfo(block, bounds[f][0], FlatFilePos{f, 0});
            blockman.UpdateBlockInfo(block, bounds[f][1], FlatFilePos{f, (200ULL << 20) - block_size});
            std::ofstream{blocks / strprintf("blk%05d.dat", f)} << "x";
            std::ofstream{blocks / strprintf("rev%05d.dat", f)} << "x";
        }
        node.chain[5]->nFile = 0;
        node.chain[5]->nStatus |= BLOCK_HAVE_DATA;

        node.Tip().SetBestBlock(node.chain.back()->GetBlockHash());
        TestChainstateAddCoins(node.Tip(), 30);
        if (c.coins_on_disk) {
            ASSERT_TRUE(node.Flush(FlushStateMode::Always));
        }
        TestChainstateAddCoins(node.Tip(), 30, /*salt=*/2);
        FlushTestStepRecorder steps;
        node.chainstate->PruneAndFlush();
        EXPECT_FALSE(blockman.PruneCheckPending());
        EXPECT_TRUE(blockman.m_have_pruned);
        bool flag{false};
        EXPECT_TRUE(blockman.m_tree_db->ReadFlag("prunedblockfiles", flag));
        EXPECT_TRUE(flag);
        for (int f = 0; f < 3; ++f) EXPECT_FALSE(fs::exists(blocks / strprintf("blk%05d.dat", f))) << f;
        EXPECT_TRUE(fs::exists(blocks / "blk00003.dat"));
        EXPECT_FALSE(node.chain[5]->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(node.DiskBest(), node.chain.back()->GetBlockHash());
        // A prune flush keeps the cache hot.
        EXPECT_EQ(node.Tip().CacheEntryCount(), c.cached_coins);

        // Order: data synced, then the index batch, then the coins' final batch, then the unlinks;
        // with the coins behind, they reach the tip before the index batch that forgets the files.
        const std::vector<std::string> recorded{steps.Steps()};
        std::vector<size_t> index_batches;
        std::vector<size_t> coins_batches;
        std::vector<size_t> unlinks;
        for (size_t i = 0; i < recorded.size(); ++i) {
            if (recorded[i] == "batch index") index_batches.push_back(i);
            if (recorded[i] == "batch chainstate") coins_batches.push_back(i);
            if (recorded[i].starts_with("unlink")) unlinks.push_back(i);
        }
        ASSERT_EQ(index_batches.size(), c.index_batches);
        ASSERT_EQ(coins_batches.size(), c.index_batches);
        ASSERT_EQ(unlinks.size(), 6U);
        for (size_t b = 0; b < c.index_batches; ++b) {
            const size_t data_sync{static_cast<size_t>(std::find(recorded.begin() + (b ? index_batches[b - 1] : 0), recorded.end(), "sync blk00004.dat") -
                                                       recorded.begin())};
            EXPECT_LT(data_sync, index_batches[b]) << b;
            EXPECT_LT(index_batches[b], coins_batches[b]) << b;
        }
        EXPECT_GT(unlinks.front(), coins_batches.back());
    }

    // Manual pruning through the flush; a height of 0 is no request.
    FlushTestNode node{400, PRUNE_TARGET_MANUAL_ONLY};
    const fs::path blocks{node.env.datadir / "blocks"};
    std::ofstream{blocks / "blk00000.dat"} << "x";
    {
        LOCK(cs_main);
        CBlock block;
        node.chainman->m_blockman.UpdateBlockInfo(block, 0, FlatFilePos{0, 0});
        node.chainman->m_blockman.UpdateBlockInfo(block, 100, FlatFilePos{1, 0});
        node.Tip().SetBestBlock(node.chain.back()->GetBlockHash());
    }
    PruneBlockFilesManual(*node.chainstate, 0);
    EXPECT_TRUE(fs::exists(blocks / "blk00000.dat"));
    PruneBlockFilesManual(*node.chainstate, 50);
    EXPECT_FALSE(fs::exists(blocks / "blk00000.dat"));
    EXPECT_TRUE(node.env.notifications.Fatal().empty());
}

namespace {

/** The child: in the data directory args[0], a chain of 11 headers and 1000 coins flushed, then more
 *  coins that never reach the disk; it waits to be killed. */
void FlushThenWait(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 1) _exit(2);
    TestChainmanEnv env{{.fastprune = true}};
    // The parent's directory; the env's own is removed now since the child ends by a kill.
    fs::remove_all(env.dir.path());
    env.datadir = fs::u8path(args[0]);
    env.blocksdir = env.datadir / "blocks";
    auto chainman = env.Make();
    {
        LOCK(cs_main);
        Chainstate& cs = chainman->InitializeChainstate(nullptr);
        TestChainstateOpenCoins(cs);
        std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 11);
        cs.m_chain.RebuildToTip(chain.back());
        cs.CoinsTip().SetBestBlock(chain.back()->GetBlockHash());
        TestChainstateAddCoins(cs.CoinsTip(), 1000);
    }
    chainman->ActiveChainstate().ForceFlushStateToDisk();
    report(1);
    {
        LOCK(cs_main);
        TestChainstateAddCoins(chainman->ActiveChainstate().CoinsTip(), 1000, /*salt=*/9);
    }
    while (true) std::this_thread::sleep_for(std::chrono::seconds{1});
}
const ChildPartRegistration FLUSH_THEN_WAIT{"Flush.FlushThenWait", &FlushThenWait};

} // namespace

TEST(Flush, AlwaysFlushSurvivesSigkill)
{
    TestChainmanEnv env{{.fastprune = true}};
    const KilledChild child = RunAndKillChild(ChildCall{.part = "Flush.FlushThenWait", .args = {fs::PathToString(env.datadir)}},
                                              /*reports_before_kill=*/1, std::chrono::microseconds{0});
    ASSERT_EQ(child.last_report, 1U);
    ASSERT_TRUE(WIFSIGNALED(child.status));

    // The same headers again, in memory only: their records must be on disk.
    auto chainman = env.Make();
    LOCK(cs_main);
    const std::vector<CBlockIndex*> chain = TestChainmanExtend(*chainman, nullptr, 11);
    for (const CBlockIndex* entry : chain) {
        EXPECT_TRUE(chainman->m_blockman.m_tree_db->Exists(std::make_pair(uint8_t{'b'}, entry->GetBlockHash()))) << entry->nHeight;
    }
    Chainstate& cs = chainman->InitializeChainstate(nullptr);
    TestChainstateOpenCoins(cs);
    EXPECT_EQ(cs.CoinsDB().GetBestBlock(), chain.back()->GetBlockHash());
    EXPECT_TRUE(cs.CoinsDB().HaveCoin(COutPoint{Txid::FromUint256(ArithToUint256(arith_uint256{1000})), 999 % 3}));
    EXPECT_FALSE(cs.CoinsDB().HaveCoin(COutPoint{Txid::FromUint256(ArithToUint256(arith_uint256{(uint64_t{9} << 32) + 1})), 0}));
}

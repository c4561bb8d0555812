// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/chainstate.h>

#include <arith_uint256.h>
#include <chain.h>
#include <dbwrapper.h>
#include <kernel/caches.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <pow.h>
#include <primitives/block.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/logcapture.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

/** A data directory that a regtest node fills and a chainstate manager then loads through the
 *  start-up loader. */
struct ChainstateLoadEnv {
    // Declared first and so destroyed last: the directory outlives the manager that keeps files
    // open in it.
    TempDir dir{"tw_csload"};
    fs::path datadir{dir / "node"};
    // The interrupt, the notifications and the parameters are handed to the manager by Make and
    // shared by all managers of one environment. They are declared before chainman so that they
    // outlive it.
    util::SignalInterrupt interrupt;
    RegtestNodeNotifications notifications;
    TestChainmanParams params;
    std::unique_ptr<TestChainstateManager> chainman;

    ChainstateLoadEnv()
    {
        // A fixed clock keeps block times, and the check for a tip from the future, independent of
        // the real date.
        SetMockTime(1'800'000'000);
        fs::create_directories(datadir / "blocks");
    }
    ~ChainstateLoadEnv()
    {
        // The manager goes first, while the mocked clock still applies. The clock is shared by the
        // whole process, so it is then reset to keep the next test from inheriting it.
        chainman.reset();
        SetMockTime(0);
    }

    /** Mines n blocks in the data directory with a node of its own and stops it cleanly; the tip. */
    uint256 MineChain(int n)
    {
        // The node works on the same directory that Make later opens, so call this while no
        // manager is held, and let the node stop before the next Make.
        RegtestTestNode node{datadir};
        EXPECT_TRUE(node.Start());
        const CBlockIndex* tip{node.Mine(n, RegtestNodeScript(0x21))};
        EXPECT_NE(tip, nullptr);
        // If mining failed, the null tip has already been recorded as a failure; a zero hash is
        // returned instead of dereferencing it.
        const uint256 hash{tip ? tip->GetBlockHash() : uint256{}};
        node.Stop();
        return hash;
    }

    /** A new manager without chainstates (wipe_index: a reindex). */
    TestChainstateManager& Make(bool wipe_index = false, uint64_t prune_target = 0,
                                std::optional<arith_uint256> min_work = std::nullopt,
                                std::optional<uint256> assumed_valid = std::nullopt)
    {
        // The old manager must be gone before the new one opens the same databases. Assigning to
        // chainman alone would not do, since make_unique builds the new object before the old one
        // is released. References and block pointers from the earlier manager are invalid from
        // here on.
        chainman.reset();
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        options.minimum_chain_work = min_work;
        options.assumed_valid_block = assumed_valid;
        // wipe_index reaches the block tree database only. Wiping the coins is a separate choice,
        // made through wipe_coins_db in the options given to Load.
        node::BlockManager::Options blockman{
            .chainparams = params,
            .use_xor = false,
            .prune_target_bytes = prune_target,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20, .wipe_existing = wipe_index},
        };
        chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
        return *chainman;
    }

    static node::ChainstateLoadOptions Options()
    {
        node::ChainstateLoadOptions options;
        // Six blocks are enough to cover everything mined in the longest chain used here, and
        // level 3 is the level whose need for coins cache
        // LevelThreeSkipFailsOnlyWhenAFullCheckIsRequired relies on.
        options.verify_depth = 6;
        options.verify_level = 3;
        return options;
    }
    static kernel::CacheSizes Sizes(size_t coins_cache = 8 << 20)
    {
        return kernel::CacheSizes{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 2 << 20, .coins_cache_bytes = coins_cache};
    }

    // Needs a manager from Make, because chainman is dereferenced without a check. It runs the
    // loading step alone; CheckLoadedChainstate, which verifies the blocks, is called by the tests
    // themselves.
    node::ChainstateLoadResult Load(const node::ChainstateLoadOptions& options = Options(), const kernel::CacheSizes& sizes = Sizes())
    {
        return node::LoadChainstate(*chainman, sizes, options);
    }

    // The lock is held just for the lookup. The returned pointer belongs to the current manager
    // and must not be used after the next Make or a reset of chainman.
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainman->ActiveChain().Tip()); }
};

/** The status and both halves of a result's message, for one comparison. */
std::pair<node::ChainstateLoadStatus, std::string> ChainstateLoadSummary(const node::ChainstateLoadResult& result)
{
    // No translation is installed in the tests, so the two texts must agree, and returning one of
    // them loses nothing.
    EXPECT_EQ(result.second.original, result.second.translated);
    return {result.first, result.second.original};
}

} // namespace

TEST(ChainstateLoad, FreshStartWritesAndConnectsGenesis)
{
    ChainstateLoadEnv env;
    env.Make();
    // Capture starts after Make, so the lines examined below come from the loading.
    LogCapture log;
    EXPECT_EQ(ChainstateLoadSummary(env.Load()), std::make_pair(node::ChainstateLoadStatus::SUCCESS, std::string{}));
    EXPECT_TRUE(log.Contains("Validating signatures for all blocks."));
    EXPECT_TRUE(log.Contains("Setting nMinimumChainWork=" + arith_uint256{}.GetHex()));
    // The work in force equals the network's default here, and equal does not count as below.
    EXPECT_FALSE(log.Contains("nMinimumChainWork set below default value"));
    EXPECT_FALSE(log.Contains("Block pruning enabled"));
    EXPECT_FALSE(log.Contains("Prune configured"));
    EXPECT_TRUE(log.Contains("Initializing chainstate "));
    // Loading writes the genesis block to disk and adds it to the index, but does not connect it:
    // the tip stays null until ActivateBestChain runs further down.
    EXPECT_TRUE(fs::exists(env.datadir / "blocks" / "blk00000.dat"));
    EXPECT_TRUE(fs::exists(env.datadir / "chainstate"));
    const uint256 genesis{env.params.GetConsensus().hashGenesisBlock};
    {
        LOCK(cs_main);
        EXPECT_NE(env.chainman->m_blockman.LookupBlockIndex(genesis), nullptr);
        // The two totals are the coins figures from Sizes, carried over unchanged.
        EXPECT_EQ(env.chainman->m_total_coinstip_cache, 8 << 20);
        EXPECT_EQ(env.chainman->m_total_coinsdb_cache, 2 << 20);
        // No coins yet: nothing to verify, no tip loaded.
        EXPECT_TRUE(env.chainman->ActiveChainstate().CoinsTip().GetBestBlock().IsNull());
    }
    EXPECT_EQ(env.Tip(), nullptr);
    EXPECT_EQ(node::CheckLoadedChainstate(*env.chainman, ChainstateLoadEnv::Options()).first, node::ChainstateLoadStatus::SUCCESS);
    // The check succeeded without reporting progress: with no best block in the coins there is
    // nothing to verify.
    EXPECT_TRUE(env.notifications.TakeProgress().empty());

    BlockValidationState state;
    ASSERT_TRUE(env.chainman->ActiveChainstate().ActivateBestChain(state));
    ASSERT_NE(env.Tip(), nullptr);
    EXPECT_EQ(env.Tip()->GetBlockHash(), genesis);
    // The next Make destroys this manager, and the second start sees what is on disk. Without the
    // flush it could find the coins still without a best block.
    WITH_LOCK(cs_main, env.chainman->ActiveChainstate().ForceFlushStateToDisk());

    // The second start finds genesis as the coins' best block and loads it as the tip.
    env.Make();
    EXPECT_EQ(env.Load().first, node::ChainstateLoadStatus::SUCCESS);
    ASSERT_NE(env.Tip(), nullptr);
    EXPECT_EQ(env.Tip()->GetBlockHash(), genesis);
    EXPECT_EQ(node::CheckLoadedChainstate(*env.chainman, ChainstateLoadEnv::Options()).first, node::ChainstateLoadStatus::SUCCESS);
}

TEST(ChainstateLoad, LogsTheValidationSettingsAndPruneMode)
{
    ChainstateLoadEnv env;
    // Set before any manager is made, this becomes the default that the work of each case is
    // measured against.
    env.params.SetMinimumChainWork(arith_uint256{0x1000});
    uint256 assumed;
    // A uint256 prints its bytes from last to first, so byte 31 supplies the leading 01 and byte 0
    // the closing ab, with 30 zero bytes, or 60 digits, between them.
    assumed.data()[0] = 0xab;
    assumed.data()[31] = 0x01;
    struct Case {
        uint64_t prune_target;
        arith_uint256 min_work;
        std::string prune_line;
        bool below_default;
    };
    // The work values lie around the default of 0x1000: equal gives no warning, 0xfff is one below
    // and gives it, 0x2000 is above and does not. The prune targets cover pruning off, manual
    // pruning and a size in MiB.
    const Case cases[] = {
        {0, arith_uint256{0x1000}, "", false},
        {PRUNE_TARGET_MANUAL_ONLY, arith_uint256{0xfff},
         "Block pruning enabled.  Use RPC call pruneblockchain(height) to manually prune block and undo files.", true},
        {600ULL << 20, arith_uint256{0x2000}, "Prune configured to target 600 MiB on disk for block and undo files.", false},
    };
    for (const Case& c : cases) {
        env.Make(/*wipe_index=*/false, c.prune_target, c.min_work, assumed);
        LogCapture log;
        node::ChainstateLoadOptions options{ChainstateLoadEnv::Options()};
        // Pruning is told in two places, as a byte target to the block manager and as this flag to
        // the loader. Both come from the same case value so that they agree.
        options.prune_enabled = c.prune_target != 0;
        EXPECT_EQ(env.Load(options).first, node::ChainstateLoadStatus::SUCCESS);
        EXPECT_TRUE(log.Contains("Assuming ancestors of block 01" + std::string(60, '0') + "ab have valid signatures.")) << log.Text();
        EXPECT_TRUE(log.Contains("Setting nMinimumChainWork=" + c.min_work.GetHex()));
        EXPECT_EQ(log.Contains("nMinimumChainWork set below default value of " + arith_uint256{0x1000}.GetHex()), c.below_default);
        if (c.prune_line.empty()) {
            EXPECT_FALSE(log.Contains("Block pruning enabled"));
            EXPECT_FALSE(log.Contains("Prune configured"));
        } else {
            EXPECT_TRUE(log.Contains(c.prune_line)) << log.Text();
        }
    }
}

TEST(ChainstateLoad, AnotherNetworksIndexIsIncompatible)
{
    ChainstateLoadEnv env;
    // A network of its own: a root header that is not this network's genesis, with valid work.
    CBlockHeader foreign_root;
    // Each salt gives a different header, and the search ends at the first whose hash meets the
    // network's target. With valid work, the foreign genesis is what remains to be rejected.
    for (uint32_t salt = 1;; ++salt) {
        foreign_root = TestChainmanHeader(nullptr, salt);
        if (CheckProofOfWork(foreign_root, env.params.GetConsensus())) break;
    }
    {
        TestChainstateManager& chainman{env.Make()};
        LOCK(cs_main);
        chainman.m_blockman.AddToBlockIndex(foreign_root, chainman.m_best_header);
        // The entry has to reach the database, since the next Make discards this manager and the
        // loader reads the index from disk. The block scope also ends the lock and the reference
        // before that happens.
        ASSERT_TRUE(chainman.m_blockman.WriteBlockIndexDB());
    }
    env.Make();
    EXPECT_EQ(ChainstateLoadSummary(env.Load()),
              std::make_pair(node::ChainstateLoadStatus::INCOMPATIBLE_DATABASE,
                             std::string{"Incorrect or no genesis block found. Wrong datadir for network?"}));
    EXPECT_FALSE(fs::exists(env.datadir / "blocks" / "blk00000.dat")) << "nothing of this network is written";
}

TEST(ChainstateLoad, OldCoinsFormatAsksForAChainstateReindex)
{
    ChainstateLoadEnv env;
    // Mining first creates a chainstate in the current format, so the test covers a single old
    // record among valid ones.
    env.MineChain(2);
    {
        // A record of the older per-transaction format beside the current ones.
        CDBWrapper db{DBParams{.db_path = env.datadir / "chainstate", .cache_size = 1 << 20, .obfuscate_values = true}};
        uint256 txid;
        txid.data()[5] = 0x77;
        // The key is the byte 'c' followed by a transaction id. The wrapper is closed at the end
        // of this scope, which has to happen before the loader opens the same directory, as
        // LevelDB lets one owner at a time hold a database.
        db.Write(std::make_pair(uint8_t{'c'}, txid), uint8_t{1}, /*fSync=*/true);
    }
    env.Make();
    EXPECT_EQ(ChainstateLoadSummary(env.Load()),
              std::make_pair(node::ChainstateLoadStatus::INCOMPATIBLE_DATABASE,
                             std::string{"Unsupported chainstate database format found. Please restart with -reindex-chainstate. "
                                         "This will rebuild the chainstate database."}));

    // Rebuilding the chainstate wipes the old records.
    env.Make();
    node::ChainstateLoadOptions wipe{ChainstateLoadEnv::Options()};
    // The old record lies in the coins database, so wiping that is enough; the block index is
    // kept.
    wipe.wipe_coins_db = true;
    EXPECT_EQ(env.Load(wipe).first, node::ChainstateLoadStatus::SUCCESS);
}

TEST(ChainstateLoad, UnprunedRestartAfterPruningNeedsAReindex)
{
    ChainstateLoadEnv env;
    env.MineChain(3);
    {
        TestChainstateManager& chainman{env.Make()};
        LOCK(cs_main);
        // Marks the data as pruned without deleting any block file. The chain is still complete,
        // which is why the pruned start below can reach height 3.
        ASSERT_TRUE(chainman.m_blockman.m_tree_db->WriteFlag("prunedblockfiles", true));
    }
    env.Make();
    EXPECT_EQ(ChainstateLoadSummary(env.Load()),
              std::make_pair(node::ChainstateLoadStatus::FAILURE,
                             std::string{"You need to rebuild the database using -reindex to go back to unpruned mode.  "
                                         "This will redownload the entire blockchain"}));

    // The same data loads once pruning is enabled, both in the block manager's target and in the
    // loader's options. The refused start must not have damaged anything.
    env.Make(/*wipe_index=*/false, /*prune_target=*/PRUNE_TARGET_MANUAL_ONLY);
    node::ChainstateLoadOptions pruned{ChainstateLoadEnv::Options()};
    pruned.prune_enabled = true;
    EXPECT_EQ(env.Load(pruned).first, node::ChainstateLoadStatus::SUCCESS);
    ASSERT_NE(env.Tip(), nullptr);
    EXPECT_EQ(env.Tip()->nHeight, 3);
}

TEST(ChainstateLoad, TipFromTheFutureBoundary)
{
    ChainstateLoadEnv env;
    const uint256 tip_hash{env.MineChain(4)};
    env.Make();
    ASSERT_EQ(env.Load().first, node::ChainstateLoadStatus::SUCCESS);
    ASSERT_NE(env.Tip(), nullptr);
    ASSERT_EQ(env.Tip()->GetBlockHash(), tip_hash);
    // The cases are placed relative to the tip's own time, so they hold whatever times the miner
    // gave the blocks.
    const int64_t tip_time{env.Tip()->GetBlockTime()};
    struct Case {
        int64_t now;
        node::ChainstateLoadStatus status;
        std::string message;
    };
    // The tip may lie up to 7200 seconds, two hours, ahead of the clock. At exactly 7200 the check
    // passes, at 7201 it fails, and a tip older than the clock is accepted.
    const Case cases[] = {
        {tip_time - 7200, node::ChainstateLoadStatus::SUCCESS, ""},
        {tip_time - 7201, node::ChainstateLoadStatus::FAILURE,
         "The block database contains a block which appears to be from the future. This may be due to your computer's date and "
         "time being set incorrectly. Only rebuild the block database if you are sure that your computer's date and time are correct"},
        {tip_time + 100'000, node::ChainstateLoadStatus::SUCCESS, ""},
    };
    for (const Case& c : cases) {
        // Just the clock changes between cases. The same loaded manager is checked each time, so a
        // failed check must not prevent a later one from succeeding.
        SetMockTime(c.now);
        EXPECT_EQ(ChainstateLoadSummary(node::CheckLoadedChainstate(*env.chainman, ChainstateLoadEnv::Options())),
                  std::make_pair(c.status, c.message))
            << c.now - tip_time;
    }
}

TEST(ChainstateLoad, ChainstateReindexLoadsNoTipAndVerifiesNothing)
{
    ChainstateLoadEnv env;
    env.MineChain(5);

    // The ordinary start verifies the last blocks.
    env.Make();
    ASSERT_EQ(env.Load().first, node::ChainstateLoadStatus::SUCCESS);
    ASSERT_NE(env.Tip(), nullptr);
    // TakeProgress also empties the record. What loading reported is dropped here, so the progress
    // seen after the next call stems from the verification.
    env.notifications.TakeProgress();
    EXPECT_EQ(node::CheckLoadedChainstate(*env.chainman, ChainstateLoadEnv::Options()).first, node::ChainstateLoadStatus::SUCCESS);
    EXPECT_FALSE(env.notifications.TakeProgress().empty());

    env.Make();
    node::ChainstateLoadOptions wipe{ChainstateLoadEnv::Options()};
    wipe.wipe_coins_db = true;
    ASSERT_EQ(env.Load(wipe).first, node::ChainstateLoadStatus::SUCCESS);
    // The index still knows the chain, but the tip is taken from the coins' best block, which the
    // wipe removed.
    EXPECT_EQ(env.Tip(), nullptr);
    {
        LOCK(cs_main);
        EXPECT_TRUE(env.chainman->ActiveChainstate().CoinsTip().GetBestBlock().IsNull());
        // The index is kept: only the coins are rebuilt.
        EXPECT_EQ(env.chainman->m_blockman.m_block_index.size(), 6U);
        // The block files still count as indexed, which separates a rebuild of the coins from a
        // full reindex.
        EXPECT_TRUE(env.chainman->m_blockman.m_files_indexed.load());
    }
    env.notifications.TakeProgress();
    // The options used for loading are passed again, wipe_coins_db included. Having no best block
    // in the coins, the check succeeds and, as the next line shows, reports no progress.
    EXPECT_EQ(node::CheckLoadedChainstate(*env.chainman, wipe).first, node::ChainstateLoadStatus::SUCCESS);
    EXPECT_TRUE(env.notifications.TakeProgress().empty());
}

TEST(ChainstateLoad, LevelThreeSkipFailsOnlyWhenAFullCheckIsRequired)
{
    ChainstateLoadEnv env;
    env.MineChain(6);
    // Both passes use the same chain and the same tiny cache, so the flag alone accounts for the
    // different status.
    for (const bool require_full_check : {true, false}) {
        env.Make();
        // A coins cache too small to hold what disconnecting the blocks needs.
        ASSERT_EQ(env.Load(ChainstateLoadEnv::Options(), ChainstateLoadEnv::Sizes(/*coins_cache=*/64)).first,
                  node::ChainstateLoadStatus::SUCCESS);
        // The flag is given to the check and not to Load, which ran with the ordinary options and
        // succeeded despite the small cache.
        node::ChainstateLoadOptions options{ChainstateLoadEnv::Options()};
        options.require_full_check = require_full_check;
        LogCapture log;
        const auto result{ChainstateLoadSummary(node::CheckLoadedChainstate(*env.chainman, options))};
        // The skip is logged in both passes. require_full_check decides whether it is returned as
        // INSUFFICIENT_DBCACHE or accepted as success.
        EXPECT_TRUE(log.Contains("Skipped verification of level >=3")) << log.Text();
        if (require_full_check) {
            EXPECT_EQ(result, std::make_pair(node::ChainstateLoadStatus::INSUFFICIENT_DBCACHE,
                                             std::string{"Insufficient dbcache for block verification"}));
        } else {
            EXPECT_EQ(result, std::make_pair(node::ChainstateLoadStatus::SUCCESS, std::string{}));
        }
    }
    // With room enough the same check runs in full.
    env.Make();
    // The default of 8 MiB for the coins cache replaces the 64 bytes used above.
    ASSERT_EQ(env.Load().first, node::ChainstateLoadStatus::SUCCESS);
    LogCapture log;
    EXPECT_EQ(node::CheckLoadedChainstate(*env.chainman, ChainstateLoadEnv::Options()).first, node::ChainstateLoadStatus::SUCCESS);
    EXPECT_FALSE(log.Contains("Skipped verification of level >=3"));
}

TEST(ChainstateLoad, CorruptedBlocksAndInterruptsMapToTheirStatuses)
{
    ChainstateLoadEnv env;
    env.MineChain(3);

    // A shutdown requested before loading: interrupted, without a message.
    env.Make();
    // Calling the interrupt object requests the shutdown, and the result tells whether that
    // worked.
    ASSERT_TRUE(env.interrupt());
    EXPECT_EQ(ChainstateLoadSummary(env.Load()), std::make_pair(node::ChainstateLoadStatus::INTERRUPTED, std::string{}));
    // The interrupt belongs to the environment and not to the manager, so the request would
    // outlast the next Make and stop the later loads as well.
    ASSERT_TRUE(env.interrupt.Reset());

    // A damaged tip block fails the re-verification.
    uint64_t tip_offset{0};
    {
        env.Make();
        ASSERT_EQ(env.Load().first, node::ChainstateLoadStatus::SUCCESS);
        LOCK(cs_main);
        // Confirms that the tip is stored in the file damaged below. Tip() takes cs_main again
        // while this scope holds it, which relies on the mutex being recursive.
        ASSERT_EQ(env.Tip()->nFile, 0);
        // The offset is copied out because the index entry disappears with the manager.
        tip_offset = env.Tip()->nDataOffset;
    }
    // Closes the databases and block files before the file is changed from outside.
    env.chainman.reset();
    {
        FILE* file{fsbridge::fopen(env.datadir / "blocks" / "blk00000.dat", "rb+")};
        ASSERT_NE(file, nullptr);
        // Skips the four bytes of the block's version, so the eight junk bytes replace the start
        // of the previous block's hash. The header then no longer hashes to what the index
        // recorded.
        ASSERT_EQ(std::fseek(file, static_cast<long>(tip_offset + 4), SEEK_SET), 0);
        const unsigned char junk[8]{0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 0xbe, 0xef};
        ASSERT_EQ(std::fwrite(junk, 1, sizeof(junk), file), sizeof(junk));
        ASSERT_EQ(std::fclose(file), 0);
    }
    env.Make();
    // Loading still succeeds: it goes by the index and the coins, and the damage shows when
    // CheckLoadedChainstate reads the tip block back from its file.
    ASSERT_EQ(env.Load().first, node::ChainstateLoadStatus::SUCCESS);
    EXPECT_EQ(ChainstateLoadSummary(node::CheckLoadedChainstate(*env.chainman, ChainstateLoadEnv::Options())),
              std::make_pair(node::ChainstateLoadStatus::FAILURE, std::string{"Corrupted block database detected"}));
}

TEST(ChainstateLoad, SnapshotChainstatesAreValidatedCleanedUpOrDeleted)
{
    // The cases are a snapshot whose expected coins hash cannot match, one whose hash does match,
    // and a matching one loaded while the coins are being wiped. Each gets a fresh environment,
    // since the load changes or deletes the directories.
    enum class Kind { WRONG_HASH, RIGHT_HASH, REINDEX };
    for (const Kind kind : {Kind::WRONG_HASH, Kind::RIGHT_HASH, Kind::REINDEX}) {
        ChainstateLoadEnv env;
        uint256 base;
        uint256 set_hash;
        {
            // The chain validated from genesis reaches the snapshot's base block.
            RegtestTestNode miner{env.datadir};
            ASSERT_TRUE(miner.Start());
            const CBlockIndex* tip{miner.Mine(3, RegtestNodeScript(0x21))};
            ASSERT_NE(tip, nullptr);
            base = tip->GetBlockHash();
            // Brings the coins database up to the tip before the hash is taken, so the hash
            // describes the same state that the loader later finds on disk.
            WITH_LOCK(cs_main, miner.chainstate->ForceFlushStateToDisk());
            set_hash = miner.UtxoHash();
            miner.Stop();
        }
        const fs::path snapshot_dir{env.datadir / "chainstate_snapshot"};
        fs::create_directories(snapshot_dir);
        // Records which block the snapshot was taken at, so that the loader treats this directory
        // as a snapshot chainstate. No coins are put in it. As the ordinary chainstate already
        // reaches that block, the load can settle the validation at once.
        ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(snapshot_dir, base));
        // The network knows a snapshot at that block (genesis and three blocks of one transaction each).
        env.params.SetAssumeutxoData({AssumeutxoSnapshot{.height = 3, .blockhash = base,
                                                         .hash_serialized = kind == Kind::WRONG_HASH ? uint256::ONE : set_hash,
                                                         .m_chain_tx_count = 4}});
        env.Make();
        node::ChainstateLoadOptions options{ChainstateLoadEnv::Options()};
        // The reindex case carries the right hash as well, so its different outcome comes from the
        // wipe and not from the snapshot data.
        options.wipe_coins_db = kind == Kind::REINDEX;
        LogCapture log;
        const auto result{env.Load(options)};
        size_t initialized{0};
        // The comparison adds 1 for each line containing the text. The sum shows how many
        // chainstates were opened, repeated openings included.
        for (const std::string& line : log.lines) initialized += line.find("Initializing chainstate ") != std::string::npos;
        switch (kind) {
        case Kind::WRONG_HASH:
            EXPECT_EQ(result.first, node::ChainstateLoadStatus::FATAL);
            EXPECT_EQ(result.second.original, "UTXO snapshot failed to validate. Restart to resume normal initial block download, "
                                              "or try loading a different snapshot.");
            // The ordinary chainstate and the snapshot one were both opened before the hashes were
            // found to differ, and no second initialization follows.
            EXPECT_EQ(initialized, 2U) << log.Text();
            break;
        case Kind::RIGHT_HASH:
            EXPECT_EQ(result.first, node::ChainstateLoadStatus::SUCCESS) << result.second.original;
            EXPECT_TRUE(log.Contains("[snapshot] cleaning up unneeded background chainstate, then reinitializing")) << log.Text();
            // Both before the clean-up, then the one left.
            EXPECT_EQ(initialized, 3U) << log.Text();
            // The matching hash makes the two chainstates redundant: a single ordinary one remains
            // and the snapshot directory is gone.
            EXPECT_FALSE(fs::exists(snapshot_dir));
            EXPECT_EQ(env.chainman->GetAll().size(), 1U);
            EXPECT_FALSE(env.chainman->IsSnapshotActive());
            break;
        case Kind::REINDEX:
            EXPECT_EQ(result.first, node::ChainstateLoadStatus::SUCCESS) << result.second.original;
            EXPECT_TRUE(log.Contains("[snapshot] deleting snapshot chainstate due to reindexing"));
            // The snapshot was deleted before it could be opened, so the ordinary chainstate is
            // the single one initialized.
            EXPECT_EQ(initialized, 1U) << log.Text();
            EXPECT_FALSE(fs::exists(snapshot_dir));
            EXPECT_EQ(env.chainman->GetAll().size(), 1U);
            EXPECT_FALSE(env.chainman->IsSnapshotActive());
            // The coins were wiped with the snapshot, so no tip is loaded although the block index
            // still holds the mined chain.
            EXPECT_EQ(env.Tip(), nullptr);
            break;
        }
    }
}

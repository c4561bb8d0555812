// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <coins.h>
#include <compressor.h>
#include <consensus/amount.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <node/chainstate.h>
#include <node/utxo_snapshot.h>
#include <policy/coin_age_priority.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <test/util/chainman.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/snapshot_writer.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

//! The source chain: 20 blocks, the snapshot taken at height 15.
constexpr int SNAPSHOT_TEST_BASE_HEIGHT{15};
// Leaves five blocks, heights 16 to 20, above the snapshot base, so the tests can connect blocks
// on top of it and offer headers that run past it.
constexpr int SNAPSHOT_TEST_HEIGHT{20};

/** A mined regtest chain and the coins at its snapshot base. */
struct SnapshotTestSource {
    // Genesis is not stored, so the block at height h is blocks[h - 1].
    std::vector<CBlock> blocks; // heights 1 to SNAPSHOT_TEST_HEIGHT
    // Read from the coins database when the tip stood at the base. Tests pick entries by index,
    // such as coins[3], and change them in a copy.
    std::vector<TestSnapshotCoin> coins;
    uint256 base;
    // Hash of the coins at the base height. The node under test pins it in its assumeutxo entry
    // unless another hash is given.
    uint256 set_hash;
    uint64_t chain_tx{0};
};

// Mines block by block on the current tip and records the coins, hash and transaction count while
// the tip is at the base. Two calls with different salts give two chains that share only genesis,
// which the forked headers case needs.
SnapshotTestSource SnapshotTestMine(const fs::path& dir, int64_t salt = 0)
{
    SnapshotTestSource source;
    RegtestTestNode node{dir};
    Assert(node.Start());
    for (int height = 1; height <= SNAPSHOT_TEST_HEIGHT; ++height) {
        CBlock block{TestMineBlock(*node.Tip(), node.params.GetConsensus(), RegtestNodeScript(0x21), {}, {.salt = salt})};
        Assert(node.chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr));
        source.blocks.push_back(block);
        if (height == SNAPSHOT_TEST_BASE_HEIGHT) {
            LOCK(cs_main);
            // The flush has to come first: the coins are read from the database below, and those
            // still held in the cache would be missing from the list.
            node.chainstate->ForceFlushStateToDisk();
            source.coins = TestSnapshotCoins(node.chainstate->CoinsDB());
            source.base = node.chainstate->m_chain.Tip()->GetBlockHash();
            source.chain_tx = node.chainstate->m_chain.Tip()->m_chain_tx_count;
        }
        // Taken once the scope above has released cs_main, and before the next round connects
        // height 16 and changes the coins.
        if (height == SNAPSHOT_TEST_BASE_HEIGHT) source.set_hash = node.UtxoHash();
    }
    node.Stop();
    return source;
}

/** A node started from genesis in a data directory of its own, to which a snapshot is offered. */
struct SnapshotTestNode {
    fs::path datadir;
    // Requested by two refusal cases before the load begins. It is declared ahead of chainman, as
    // are the notifications and the params, so the manager is destroyed before them.
    util::SignalInterrupt interrupt;
    RegtestNodeNotifications notifications;
    TestChainmanParams params;
    std::unique_ptr<TestChainstateManager> chainman;
    // Not owned. Load hands it to the chainstate, so a test has to set it before Start and keep
    // the pool alive longer than the node.
    CTxMemPool* mempool{nullptr};
    // Total for the coins cache, 8 MiB by default. Load reads it, so a change takes effect only if
    // made before Start.
    size_t coins_cache_bytes{8 << 20};

    // Only prepares the directory and the chain parameters; chainman stays null until Make.
    // Without a pinned hash the entry expects the source's own coins hash, so the unchanged
    // snapshot matches it.
    SnapshotTestNode(fs::path dir, const SnapshotTestSource& source, std::optional<uint256> pinned_hash = std::nullopt)
        : datadir{std::move(dir)}
    {
        fs::create_directories(datadir / "blocks");
        // One assumeutxo entry, known to this node only; a second one shows the order of the list.
        params.SetAssumeutxoData({AssumeutxoSnapshot{.height = SNAPSHOT_TEST_BASE_HEIGHT, .blockhash = source.base,
                                                     .hash_serialized = pinned_hash.value_or(source.set_hash),
                                                     .m_chain_tx_count = source.chain_tx},
                                  AssumeutxoSnapshot{.height = 7, .blockhash = uint256::ONE, .hash_serialized = uint256::ONE,
                                                     .m_chain_tx_count = 8}});
    }
    ~SnapshotTestNode() { chainman.reset(); }

    // Builds a manager over the same data directory. Calling it again, followed by Load, acts as a
    // restart of the node.
    void Make()
    {
        // The old manager must be gone before the new one is built. LevelDB lets a database
        // directory be opened once at a time, and assigning the new pointer would destroy the old
        // manager only after the new one had been constructed.
        chainman.reset();
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options blockman{
            .chainparams = params,
            .use_xor = false,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20},
        };
        chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
    }

    // Opens the chainstate found in the data directory and returns the status with an error text.
    // No block is connected here; Start does that in a separate step.
    node::ChainstateLoadResult Load()
    {
        node::ChainstateLoadOptions options;
        options.mempool = mempool;
        options.verify_depth = 6;
        options.verify_level = 3;
        return node::LoadChainstate(*chainman, kernel::CacheSizes{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 2 << 20,
                                                                  .coins_cache_bytes = coins_cache_bytes},
                                    options);
    }

    /** A started node that knows the headers of the first n blocks. */
    void Start(const SnapshotTestSource& source, size_t n)
    {
        // The order matters: the manager must exist before it is loaded, and it must be loaded
        // before a chain can be activated. The function returns void because the ASSERT macros
        // need that; a failed one leaves this function, not the calling test.
        Make();
        ASSERT_EQ(Load().first, node::ChainstateLoadStatus::SUCCESS);
        BlockValidationState state;
        // Connects genesis in the fresh directory, so the active chain has a tip before the
        // headers on top of it arrive.
        ASSERT_TRUE(chainman->ActiveChainstate().ActivateBestChain(state));
        Headers(source.blocks, n);
    }

    void Headers(const std::vector<CBlock>& blocks, size_t n)
    {
        // Copies just the header part of the first n blocks, so the node learns the chain without
        // its block data. With n = 14 it knows heights 1 to 14 and the base at 15 stays unknown. n
        // must not exceed blocks.size().
        std::vector<CBlockHeader> headers(blocks.begin(), blocks.begin() + n);
        BlockValidationState state;
        ASSERT_TRUE(chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) << state.ToString();
    }

    // Goes through a real file: the bytes are written out, reopened, and passed to the manager as
    // an open stream.
    util::Result<CBlockIndex*> Activate(const DataStream& bytes)
    {
        const fs::path path{datadir / "utxo.dat"};
        Assert(TestSnapshotWriteFile(path, bytes));
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{params.MessageStart()};
        // Reading the metadata first leaves the file at the first group of coins, which is where
        // the activation goes on reading.
        file >> metadata;
        // Kept on disk, because the tests look for the chainstate_snapshot directory afterwards.
        return chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false);
    }

    // Share of the active chainstate alone. Read before a load and compared afterwards, it shows
    // whether the caches were divided or given back.
    size_t CoinstipBytes() { return WITH_LOCK(cs_main, return chainman->ActiveChainstate().m_coinstip_cache_bytes); }
    size_t CoinsdbBytes() { return WITH_LOCK(cs_main, return chainman->ActiveChainstate().m_coinsdb_cache_bytes); }
    fs::path SnapshotDir() const { return datadir / "chainstate_snapshot"; }
};

/** The whole snapshot file of the source. */
DataStream SnapshotTestFile(const SnapshotTestNode& node, const SnapshotTestSource& source)
{
    return TestSnapshotBytes(node.params.MessageStart(), source.base, source.coins);
}

/** Synthetic coins below the base height, each in a group of its own. */
std::vector<TestSnapshotCoin> SnapshotTestFillerCoins(size_t n)
{
    std::vector<TestSnapshotCoin> coins(n);
    for (size_t i = 0; i < n; ++i) {
        // Counting from i + 1 keeps the ids distinct and never zero: the first coin gets 1, the
        // last gets n.
        coins[i].outpoint = COutPoint{Txid::FromUint256(ArithToUint256(arith_uint256{i + 1})), 0};
        // Height 1 and a small amount pass the checks made on each coin, so a load of these coins
        // gets as far as the interrupt check, the cache flush or the final hash.
        coins[i].coin = Coin{CTxOut{1000, CScript() << OP_1}, 1, false};
    }
    return coins;
}

} // namespace

// Follows one snapshot through four stages that build on each other: activation, blocks above the
// base, proof by the background chainstate, and the restart that leaves a single chainstate
// directory.
TEST(SnapshotActivation, LoadsValidatesAndCompletesTheWholeCycle)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_snapshot_cycle"};
    const SnapshotTestSource source{SnapshotTestMine(dir / "source")};
    SnapshotTestNode node{dir / "node", source};
    node.Start(source, SNAPSHOT_TEST_HEIGHT);
    const size_t coinstip_before{node.CoinstipBytes()};

    {
        LogCapture log;
        const auto result{node.Activate(SnapshotTestFile(node, source))};
        ASSERT_TRUE(result) << util::ErrorString(result).original;
        EXPECT_EQ((*result)->GetBlockHash(), source.base);
        EXPECT_TRUE(log.Contains("[snapshot] loading " + std::to_string(source.coins.size()) + " coins from snapshot " + source.base.ToString()));
        EXPECT_TRUE(log.Contains("FlushSnapshotToDisk: saving snapshot chainstate (")) << log.Text();
        EXPECT_TRUE(log.Contains("[snapshot] successfully activated snapshot " + source.base.ToString()));
    }
    {
        LOCK(cs_main);
        ChainstateManager& chainman{*node.chainman};
        EXPECT_TRUE(chainman.IsSnapshotActive());
        // The snapshot chainstate, now active, and the original one, which goes on from genesis in
        // the background.
        EXPECT_EQ(chainman.GetAll().size(), 2U);
        Chainstate& snapshot{chainman.ActiveChainstate()};
        ASSERT_NE(snapshot.m_chain.Tip(), nullptr);
        EXPECT_EQ(snapshot.m_chain.Tip()->GetBlockHash(), source.base);
        // No block below the base has been received yet, so the count has to come from the
        // assumeutxo entry, not from adding up blocks.
        EXPECT_EQ(snapshot.m_chain.Tip()->m_chain_tx_count, source.chain_tx);
        EXPECT_EQ(chainman.m_blockman.m_snapshot_height, SNAPSHOT_TEST_BASE_HEIGHT);
        // Only headers were known below the base: the snapshot marks them checked with witnesses.
        EXPECT_FALSE(snapshot.m_chain[0]->nStatus & BLOCK_OPT_WITNESS);
        for (int h = 1; h <= SNAPSHOT_TEST_BASE_HEIGHT; ++h) EXPECT_TRUE(snapshot.m_chain[h]->nStatus & BLOCK_OPT_WITNESS) << h;
        EXPECT_FALSE(snapshot.NeedsWitnessRevalidation());
        // The coins are the base block's, and the snapshot chainstate's cache takes 95% during the download.
        for (const TestSnapshotCoin& c : source.coins) EXPECT_TRUE(snapshot.CoinsTip().HaveCoin(c.outpoint));
        // Uses the same floating-point product and truncation as the expected split, so the sizes
        // can be compared exactly. For a total of 8 MiB, 8388608 * 0.95 is cut to 7969177.
        EXPECT_EQ(snapshot.m_coinstip_cache_bytes, static_cast<size_t>(chainman.m_total_coinstip_cache * 0.95));
        EXPECT_LE(snapshot.m_coinstip_cache_bytes, coinstip_before);
    }
    // This file records which block the snapshot stands on, so the base can be read back from the
    // directory alone.
    EXPECT_TRUE(fs::exists(node.SnapshotDir() / "base_blockhash"));
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(node.SnapshotDir()), source.base);

    // A second activation is refused.
    const auto again{node.Activate(SnapshotTestFile(node, source))};
    ASSERT_FALSE(again);
    EXPECT_EQ(util::ErrorString(again).original, "Can't activate a snapshot-based chainstate more than once");

    // Blocks beyond the base connect on the snapshot chainstate.
    for (int h = SNAPSHOT_TEST_BASE_HEIGHT + 1; h <= SNAPSHOT_TEST_HEIGHT; ++h) {
        // The upper blocks go in first: height 16 is blocks[15]. The active chain reaches 20 while
        // the blocks from 1 to 15 are still absent.
        ASSERT_TRUE(node.chainman->ProcessNewBlock(std::make_shared<const CBlock>(source.blocks[h - 1]), true, true, nullptr));
    }
    EXPECT_EQ(node.chainman->ActiveHeight(), SNAPSHOT_TEST_HEIGHT);

    // The background chainstate connects the blocks up to the base and proves the snapshot.
    {
        LogCapture log;
        // Given in height order so that each block finds its parent connected. The one at height
        // 15 brings the background chainstate to the base, where its coins can be compared with
        // the pinned hash.
        for (int h = 1; h <= SNAPSHOT_TEST_BASE_HEIGHT; ++h) {
            ASSERT_TRUE(node.chainman->ProcessNewBlock(std::make_shared<const CBlock>(source.blocks[h - 1]), true, true, nullptr));
        }
        // Block processing moves the background chainstate on as well.
        LOCK(cs_main);
        EXPECT_TRUE(log.Contains("[snapshot] snapshot beginning at " + source.base.ToString() + " has been fully validated")) << log.Text();
        EXPECT_TRUE(log.Contains("[snapshot] allocating all cache to the snapshot chainstate"));
        EXPECT_TRUE(node.chainman->IsSnapshotValidated());
        // Once the snapshot is proven, the background chainstate drops out of the list, though its
        // directory stays on disk until the restart below.
        EXPECT_EQ(node.chainman->GetAll().size(), 1U);
        EXPECT_EQ(node.chainman->ActiveChain().Height(), SNAPSHOT_TEST_HEIGHT);
        // Writes the coins at height 20 to disk before Make replaces the manager, since the
        // restart reads its state from there.
        node.chainman->ActiveChainstate().ForceFlushStateToDisk();
    }
    EXPECT_TRUE(node.notifications.Fatal().empty());

    // A restart hashes the background chainstate again, then keeps one chainstate in "chainstate".
    {
        LogCapture log;
        // Make and Load are called without Start: the headers and blocks are already on disk, and
        // the test wants to see what loading alone does.
        node.Make();
        const auto loaded{node.Load()};
        ASSERT_EQ(loaded.first, node::ChainstateLoadStatus::SUCCESS) << loaded.second.original;
        EXPECT_TRUE(log.Contains("[snapshot] cleaning up unneeded background chainstate, then reinitializing")) << log.Text();
        EXPECT_TRUE(log.Contains("[snapshot] deleted background chainstate directory"));
    }
    // The snapshot's directory has taken over the plain chainstate name, and the temporary name
    // used for the old one is gone too.
    EXPECT_FALSE(fs::exists(node.SnapshotDir()));
    EXPECT_FALSE(fs::exists(node.datadir / "chainstate_todelete"));
    EXPECT_TRUE(fs::exists(node.datadir / "chainstate"));
    {
        LOCK(cs_main);
        EXPECT_EQ(node.chainman->GetAll().size(), 1U);
        // After the clean-up the chainstate counts as an ordinary one, although its coins began as
        // a snapshot.
        EXPECT_FALSE(node.chainman->IsSnapshotActive());
        EXPECT_EQ(node.chainman->ActiveChain().Height(), SNAPSHOT_TEST_HEIGHT);
        // Blocks 16 to 20 were mined without extra transactions, so they spend none of the base
        // coins.
        for (const TestSnapshotCoin& c : source.coins) EXPECT_TRUE(node.chainman->ActiveChainstate().CoinsTip().HaveCoin(c.outpoint));
    }
    // The mock clock is global to the process; zero returns it to real time for the tests that
    // follow.
    SetMockTime(0);
}

// Runs a table of bad snapshots and bad starting states, each against a fresh node. Whatever the
// reason for the refusal, the directory, the chainstate list and the cache sizes must be as they
// were before.
TEST(SnapshotActivation, RefusalsLeaveNothingBehind)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_snapshot_refuse"};
    const SnapshotTestSource source{SnapshotTestMine(dir / "source")};
    // Its 20 headers compete with the source chain's first 15, which gives the fork more work than
    // the chain holding the base.
    const SnapshotTestSource fork{SnapshotTestMine(dir / "fork", /*salt=*/7)};

    struct Case {
        std::string name;
        //! Headers the node knows before the load (of the source chain).
        size_t headers{SNAPSHOT_TEST_HEIGHT};
        // Runs after the headers are known and before the load. An empty function is skipped.
        std::function<void(SnapshotTestNode&)> prepare{};
        std::function<DataStream(const SnapshotTestNode&)> bytes;
        std::string error;
        //! The refusal comes after the new chainstate was created.
        bool created{true};
    };
    const auto whole = [&](const SnapshotTestNode& n) { return SnapshotTestFile(n, source); };
    // Serialized size of one coin, without its group's id or its output index. Used to cut the
    // file in the middle of a coin.
    const auto coin_bytes = [&](size_t i) {
        DataStream s;
        s << source.coins[i].coin;
        return s.size();
    };
    const std::vector<Case> cases{
        {.name = "unknown base hash",
         .bytes = [&](const SnapshotTestNode& n) { return TestSnapshotBytes(n.params.MessageStart(), uint256::ZERO, source.coins); },
         .error = "assumeutxo block hash in snapshot metadata not recognized (hash: " + uint256::ZERO.ToString() +
                  "). The following snapshot heights are available: 15, 7",
         .created = false},
        {.name = "base not among the headers",
         .headers = SNAPSHOT_TEST_BASE_HEIGHT - 1,
         .bytes = whole,
         .error = "The base block header (" + source.base.ToString() + ") must appear in the headers chain. Make sure all headers "
                  "are syncing, and call loadtxoutset again",
         .created = false},
        {.name = "base on an invalid chain",
         .prepare = [&](SnapshotTestNode& n) {
             LOCK(cs_main);
             // Index 15 - 3 = 12 is the block at height 13, two below the base. It is marked as
             // failed itself; heights 14 to 20 are then marked as its descendants, which puts the
             // base on the invalid chain.
             CBlockIndex* parent{n.chainman->m_blockman.LookupBlockIndex(source.blocks[SNAPSHOT_TEST_BASE_HEIGHT - 3].GetHash())};
             parent->nStatus |= BLOCK_FAILED_VALID;
             for (int h = SNAPSHOT_TEST_BASE_HEIGHT - 1; h <= SNAPSHOT_TEST_HEIGHT; ++h) {
                 n.chainman->m_blockman.LookupBlockIndex(source.blocks[h - 1].GetHash())->nStatus |= BLOCK_FAILED_CHILD;
             }
             // The best header was the tip at height 20, which has just been marked failed, so it
             // has to be chosen again.
             n.chainman->RecomputeBestHeader();
         },
         .bytes = whole,
         .error = "The base block header (" + source.base.ToString() + ") is part of an invalid chain",
         .created = false},
        {.name = "a forked headers chain with more work",
         .headers = SNAPSHOT_TEST_BASE_HEIGHT,
         .prepare = [&](SnapshotTestNode& n) { n.Headers(fork.blocks, SNAPSHOT_TEST_HEIGHT); },
         .bytes = whole,
         .error = "A forked headers-chain with more work than the chain with the snapshot base block header exists. Please proceed "
                  "to sync without AssumeUtxo.",
         .created = false},
        {.name = "a group announcing more coins than remain",
         .bytes = [&](const SnapshotTestNode& n) {
             DataStream s;
             // Announces two coins in total, while the group that follows claims three. The
             // refusal comes from the counts alone, so the stream can end without any coin in it.
             s << node::SnapshotMetadata{n.params.MessageStart(), source.base, 2};
             s << source.coins[0].outpoint.hash;
             WriteCompactSize(s, 3);
             return s;
         },
         .error = "Population failed: Mismatch in coins count in snapshot metadata and actual snapshot data"},
        {.name = "a coin above the base height",
         .bytes = [&](const SnapshotTestNode& n) {
             std::vector<TestSnapshotCoin> coins{source.coins};
             // Height 16 is one above the base. Index 3 is the fourth coin, so three have been
             // accepted when it is refused.
             coins[3].coin.nHeight = SNAPSHOT_TEST_BASE_HEIGHT + 1;
             return TestSnapshotBytes(n.params.MessageStart(), source.base, coins);
         },
         .error = "Population failed: Bad snapshot data after deserializing 3 coins"},
        {.name = "an amount above the money range",
         .bytes = [&](const SnapshotTestNode& n) {
             std::vector<TestSnapshotCoin> coins{source.coins};
             // The smallest amount outside the range. Index 5 gives the five good coins named in
             // the message.
             coins[5].coin.out.nValue = MAX_MONEY + 1;
             return TestSnapshotBytes(n.params.MessageStart(), source.base, coins);
         },
         .error = "Population failed: Bad snapshot data after deserializing 5 coins - bad tx out value"},
        {.name = "a file cut inside a coin",
         .bytes = [&](const SnapshotTestNode& n) {
             // Four whole coins (one group each), then the fifth's group, index and half its coin.
             DataStream s{TestSnapshotBytes(n.params.MessageStart(), source.base, std::span{source.coins}.first(5), source.coins.size())};
             // The fifth coin is the last thing in the stream, so dropping half its size leaves it
             // incomplete while the four before it stay whole.
             s.resize(s.size() - coin_bytes(4) / 2);
             return s;
         },
         .error = "Population failed: Bad snapshot format or truncated snapshot after deserializing 4 coins"},
        {.name = "one byte too many",
         .bytes = [&](const SnapshotTestNode& n) {
             DataStream s{SnapshotTestFile(n, source)};
             // The announced number of coins is met exactly, so the extra byte is found only when
             // the loader checks that the file has ended.
             s << uint8_t{0};
             return s;
         },
         .error = "Population failed: Bad snapshot - coins left over after deserializing " + std::to_string(source.coins.size()) + " coins"},
        {.name = "a wrong content hash",
         .bytes = [&](const SnapshotTestNode& n) {
             std::vector<TestSnapshotCoin> coins{source.coins};
             // The changed coin is still valid by height and amount, so the load runs to the end
             // and the comparison of the hash is what fails.
             coins[2].coin.out.nValue -= 1;
             return TestSnapshotBytes(n.params.MessageStart(), source.base, coins);
         },
         .error = "Population failed: Bad snapshot content hash: expected " + source.set_hash.ToString() + ", got "},
        {.name = "an interrupt while hashing",
         .prepare = [&](SnapshotTestNode& n) { ASSERT_TRUE(n.interrupt()); },
         .bytes = whole,
         .error = "Population failed: Aborting after an interrupt was requested"},
        {.name = "an interrupt at the next 120,000 coins",
         .prepare = [&](SnapshotTestNode& n) { ASSERT_TRUE(n.interrupt()); },
         .bytes = [&](const SnapshotTestNode& n) {
             // The file holds 120,000 coins but announces 130,000. The interrupt must be noticed
             // at the 120,000th coin, or the load would go on and report a truncated file.
             return TestSnapshotBytes(n.params.MessageStart(), source.base, SnapshotTestFillerCoins(120'000), 130'000);
         },
         .error = "Population failed: Aborting after an interrupt was requested"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position of the case in the table names its directory, so no case sees what another
        // left on disk.
        SnapshotTestNode node{dir / ("node_" + std::to_string(&c - cases.data())), source};
        node.Start(source, c.headers);
        if (c.prepare) c.prepare(node);
        const size_t coinstip_before{node.CoinstipBytes()};
        const size_t coinsdb_before{node.CoinsdbBytes()};
        LogCapture log;
        const auto result{node.Activate(c.bytes(node))};
        ASSERT_FALSE(result);
        // Compares only the start of the message, because the wrong hash case leaves out the
        // computed hash that follows its text.
        EXPECT_EQ(util::ErrorString(result).original.substr(0, c.error.size()), c.error);
        EXPECT_FALSE(fs::exists(node.SnapshotDir()));
        // The removal must be logged exactly when a directory had been created. Cases refused by
        // the early checks never get that far and must not log it.
        EXPECT_EQ(log.Contains("Removing leveldb dir at " + fs::PathToString(node.SnapshotDir())), c.created) << log.Text();
        LOCK(cs_main);
        EXPECT_FALSE(node.chainman->IsSnapshotActive());
        EXPECT_EQ(node.chainman->GetAll().size(), 1U);
        // Activation divides the caches between two chainstates, so a refusal has to give the
        // original one its full sizes back.
        EXPECT_EQ(node.chainman->ActiveChainstate().m_coinstip_cache_bytes, coinstip_before);
        EXPECT_EQ(node.chainman->ActiveChainstate().m_coinsdb_cache_bytes, coinsdb_before);
        EXPECT_TRUE(node.notifications.Fatal().empty());
    }
    SetMockTime(0);
}

TEST(SnapshotActivation, AFullCacheIsWrittenOutWhileLoading)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_snapshot_flush"};
    const SnapshotTestSource source{SnapshotTestMine(dir / "source")};
    SnapshotTestNode node{dir / "node", source};
    // 99% of this is far less than 120,000 coins take.
    node.coins_cache_bytes = 2 << 20;
    node.Start(source, SNAPSHOT_TEST_HEIGHT);
    LogCapture log;
    // One coin more than 120,000, so the load has to continue after the flush. The made-up coins
    // cannot match the pinned hash, which means the refusal comes only after the whole file has
    // been read and written out.
    const auto result{node.Activate(TestSnapshotBytes(node.params.MessageStart(), source.base, SnapshotTestFillerCoins(120'001)))};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original.substr(0, 43), "Population failed: Bad snapshot content has");
    EXPECT_TRUE(log.Contains("FlushSnapshotToDisk: flushing coins cache (")) << log.Text();
    EXPECT_TRUE(log.Contains("FlushSnapshotToDisk: saving snapshot chainstate ("));
    EXPECT_FALSE(fs::exists(node.SnapshotDir()));
    SetMockTime(0);
}

TEST(SnapshotActivation, EmptyGroupsAreAccepted)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_snapshot_groups"};
    const SnapshotTestSource source{SnapshotTestMine(dir / "source")};
    SnapshotTestNode node{dir / "node", source};
    node.Start(source, SNAPSHOT_TEST_HEIGHT);
    // Groups of zero coins between the real ones contribute nothing.
    DataStream bytes;
    // The count covers the real coins only; the empty groups add nothing to it.
    bytes << node::SnapshotMetadata{node.params.MessageStart(), source.base, source.coins.size()};
    for (const TestSnapshotCoin& c : source.coins) {
        // The id is the same in each empty group and belongs to no coin in it. Success below also
        // means the coins hash was not affected.
        bytes << Txid::FromUint256(uint256::ONE);
        WriteCompactSize(bytes, 0);
        TestSnapshotWriteGroups(bytes, std::span{&c, 1});
    }
    const auto result{node.Activate(bytes)};
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    EXPECT_EQ(WITH_LOCK(cs_main, return node.chainman->ActiveChain().Height()), SNAPSHOT_TEST_BASE_HEIGHT);
    SetMockTime(0);
}

// The pool is checked both before the coins are read and after. The test holds the load between
// the two checks and adds an entry there, so only the later check can refuse.
TEST(SnapshotActivation, MempoolEntryAddedDuringTheLoadIsRefused)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_snapshot_pool"};
    const SnapshotTestSource source{SnapshotTestMine(dir / "source")};
    kernel::MemPoolOptions pool_options{};
    bilingual_str pool_error;
    // Declared before the node, so it is destroyed after the chainstate that points to it.
    CTxMemPool pool{pool_options, pool_error};
    ASSERT_TRUE(pool_error.empty());
    SnapshotTestNode node{dir / "node", source};
    node.mempool = &pool;
    node.Start(source, SNAPSHOT_TEST_HEIGHT);

    // The file comes through a pipe: the load waits for its coins while a transaction enters the
    // pool, after the first check of the pool has passed.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const DataStream bytes{SnapshotTestFile(node, source)};
    // Has to cover the serialized metadata in full. With fewer bytes in the pipe the read below
    // would wait forever, as the thread that sends the rest has not started yet.
    constexpr size_t metadata_size{51};
    ASSERT_EQ(write(fds[1], bytes.data(), metadata_size), static_cast<ssize_t>(metadata_size));
    AutoFile file{fdopen(fds[0], "rb")};
    node::SnapshotMetadata metadata{node.params.MessageStart()};
    file >> metadata;

    LogCapture log;
    // Written by the feeder thread and read only after join, so it needs no lock of its own.
    bool entered{false};
    std::thread feeder{[&] {
        // The log line shows that the first check of the pool has passed. The wait gives up after
        // 1000 * 10 ms, about ten seconds, and then sends the rest anyway, so the load is not left
        // hanging.
        for (int i = 0; i < 1000 && !log.Contains("[snapshot] loading "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{source.coins[0].outpoint});
        mtx.vout.emplace_back(1000, CScript() << OP_1);
        {
            // Held just for the pool change and released before the write below, which may block
            // until the loader, itself a user of cs_main, has drained the pipe.
            LOCK(cs_main);
            const auto stage{pool.StartStagedChanges()};
            // Puts the entry straight into the pool, without the checks a submitted transaction
            // would go through.
            stage->StageEntry(MakeTransactionRef(mtx), 1000, 1'800'000'000, SNAPSHOT_TEST_HEIGHT, 1, CoinAgeCache{}, false, 0, 4, LockPoints{});
            stage->Commit();
            entered = pool.size() == 1;
        }
        const auto rest{std::span{bytes}.subspan(metadata_size)};
        // Sent only after the commit: the load cannot finish without these coins, so the entry is
        // in place by the time the pool is checked again.
        Assert(write(fds[1], rest.data(), rest.size()) == static_cast<ssize_t>(rest.size()));
        // Closing the write end gives the reader its end of file. Without it, the check for data
        // after the last coin would block.
        close(fds[1]);
    }};
    // Runs in the test's own thread and waits on the pipe until the feeder delivers the coins.
    const auto result{node.chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false)};
    feeder.join();
    ASSERT_TRUE(entered);
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "Can't activate a snapshot when mempool not empty");
    // Proves that the coins were loaded in full, so the refusal did not come from the first check.
    EXPECT_TRUE(log.Contains("[snapshot] loaded " + std::to_string(source.coins.size())));
    EXPECT_FALSE(fs::exists(node.SnapshotDir()));
    LOCK(cs_main);
    EXPECT_FALSE(node.chainman->IsSnapshotActive());
    EXPECT_EQ(node.chainman->GetAll().size(), 1U);
    // The pool stays with the original chainstate after the refusal.
    EXPECT_EQ(node.chainman->ActiveChainstate().GetMempool(), &pool);
    SetMockTime(0);
}

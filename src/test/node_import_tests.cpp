// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockstorage.h>

#include <chain.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <kernel/caches.h>
#include <kernel/coinstats.h>
#include <key.h>
#include <pubkey.h>
#include <logging.h>
#include <node/chainstate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/** A node brought up through the start-up loader over its own data directory. */
struct ImportTestNode {
    fs::path datadir;
    util::SignalInterrupt interrupt;
    RegtestNodeNotifications notifications;
    TestChainmanParams params;
    std::unique_ptr<TestChainstateManager> chainman;

    explicit ImportTestNode(fs::path dir) : datadir{std::move(dir)} { fs::create_directories(datadir / "blocks"); }
    ~ImportTestNode() { chainman.reset(); }

    /** Builds the manager and loads the chainstate as start-up does for -reindex (reindex) or
     *  -reindex-chainstate (reindex_chainstate). */
    node::ChainstateLoadStatus Boot(bool reindex = false, bool reindex_chainstate = false)
    {
        chainman.reset();
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        options.check_block_index = 1;
        node::BlockManager::Options blockman{
            .chainparams = params,
            .use_xor = false,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20, .wipe_existing = reindex},
        };
        chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
        node::ChainstateLoadOptions load;
        load.wipe_coins_db = reindex || reindex_chainstate;
        load.verify_depth = 6;
        load.verify_level = 3;
        const kernel::CacheSizes sizes{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_cache_bytes = 8 << 20};
        auto [status, message] = node::LoadChainstate(*chainman, sizes, load);
        if (status != node::ChainstateLoadStatus::SUCCESS) return status;
        return node::CheckLoadedChainstate(*chainman, load).first;
    }

    void Import(std::vector<fs::path> paths = {}) { node::ImportBlocks(*chainman, paths); }

    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainman->ActiveChain().Tip()); }
    const CBlockIndex* Lookup(const uint256& hash)
    {
        return WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(hash));
    }
    size_t IndexSize() { return WITH_LOCK(cs_main, return chainman->m_blockman.m_block_index.size()); }
    bool Marker()
    {
        LOCK(cs_main);
        bool reindexing{false};
        chainman->m_blockman.m_tree_db->HasReindexMarker(reindexing);
        return reindexing;
    }
    /** The serialized-coins hash of everything connected so far. */
    uint256 UtxoHash()
    {
        LOCK(cs_main);
        chainman->ActiveChainstate().ForceFlushStateToDisk();
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainman->ActiveChainstate().CoinsDB(),
                                                  chainman->m_blockman)};
        return stats ? stats->set_hash : uint256{};
    }
};

/** What the index stores of an entry and of its block's place on disk. */
using ImportStoredFields = std::tuple<int32_t, int32_t, uint64_t, uint64_t, uint32_t, uint32_t, uint256, uint256, uint32_t>;

std::map<uint256, ImportStoredFields> ImportIndexFields(ChainstateManager& chainman)
{
    LOCK(cs_main);
    std::map<uint256, ImportStoredFields> fields;
    for (const auto& [hash, entry] : chainman.m_blockman.m_block_index) {
        const CBlockHeader header{entry.GetBlockHeader()};
        fields.emplace(hash, ImportStoredFields{entry.nHeight, entry.nFile, entry.nDataOffset, entry.nUndoOffset, entry.nTx,
                                                entry.nStatus, header.hashPrevBlock, header.hashMerkleRoot, header.nTime});
    }
    return fields;
}

/** A regtest chain mined by the test, and its blocks as stored records for hand-made block files. */
struct ImportChainEnv {
    TempDir dir{"tw_nodeimport"};
    TestChainmanParams params;
    std::vector<CBlock> blocks; // genesis first
    //! The miner's coins once the blocks were connected.
    uint256 utxo_hash;

    ImportChainEnv() { SetMockTime(1'800'000'000); }
    ~ImportChainEnv() { SetMockTime(0); }

    /** Mines n blocks on a scratch node and keeps them; with every_kind, block h has work kind
     *  (h - 1) mod 4, else all are blake2b. */
    void Mine(int n, bool every_kind = false)
    {
        RegtestTestNode node{dir / "miner"};
        ASSERT_TRUE(node.Start());
        const CBlockIndex* tip{node.Tip()};
        for (int h = 1; h <= n && tip != nullptr; ++h) {
            tip = node.Mine(1, RegtestNodeScript(0x31), tip, every_kind ? static_cast<uint8_t>((h - 1) % WORK_KIND_COUNT) : 0);
        }
        ASSERT_NE(tip, nullptr);
        for (int h = 0; h <= n; ++h) {
            CBlock block;
            ASSERT_TRUE(node.chainman->m_blockman.ReadBlock(block, *tip->GetAncestor(h)));
            blocks.push_back(block);
        }
        WITH_LOCK(cs_main, node.chainstate->ForceFlushStateToDisk());
        utxo_hash = node.UtxoHash();
        node.Stop();
    }

    std::vector<std::byte> Record(const CBlock& block) const
    {
        DataStream ss;
        DataStream body;
        body << TX_WITH_WITNESS(block);
        ss << params.MessageStart() << uint64_t{body.size()};
        ss.write(std::span<const std::byte>{body.data(), body.size()});
        return {ss.begin(), ss.end()};
    }
    /** A block file holding the blocks of the heights, in that order. */
    void WriteFile(const fs::path& path, const std::vector<int>& heights) const
    {
        AutoFile file{fsbridge::fopen(path, "wb")};
        for (const int h : heights) file.write(std::span<const std::byte>{Record(blocks[static_cast<size_t>(h)])});
        ASSERT_EQ(file.fclose(), 0);
    }
    uint256 Hash(int height) const { return GetBlockIdentity(blocks[static_cast<size_t>(height)]); }
};

/** Pauses the calling process for good once a log line contains the text, after reporting. */
struct ImportPauseAtLine {
    std::string text;
    const std::function<void(uint32_t)>* report;
};
ImportPauseAtLine* g_import_pause{nullptr};

/** The child: reindexes the node in args[0] and stops for good at the first log line holding args[1]. */
void ImportReindexUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    SetMockTime(1'800'000'000);
    ImportTestNode doomed{fs::u8path(args[0])};
    if (doomed.Boot(/*reindex=*/true) != node::ChainstateLoadStatus::SUCCESS) _exit(3);
    ImportPauseAtLine pause{args[1], &report};
    g_import_pause = &pause;
    LogCapture log;
    GetLogger().PushBackCallback([](const std::string& line) {
        if (g_import_pause == nullptr || line.find(g_import_pause->text) == std::string::npos) return;
        (*g_import_pause->report)(1);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
    });
    doomed.Import();
    _exit(4);
}
const ChildPartRegistration IMPORT_REINDEX_UNTIL_KILLED{"ImportBlocks.ReindexUntilKilled", &ImportReindexUntilKilled};

} // namespace

TEST(ImportBlocks, ReindexAndChainstateReindexRebuildTheSameIndexAndCoins)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_nodeimport"};
    ImportTestNode node{dir / "node"};
    ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
    node.Import();
    ASSERT_NE(node.Tip(), nullptr);

    // Coinbases pay a fixed key, so that a later block can spend a matured one.
    SigningContextGuard signing;
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x5c), true);
    const CKeyID key_id{key.GetPubKey().GetID()};
    const CScript payout{CScript() << OP_0 << std::vector<unsigned char>(key_id.begin(), key_id.end())};
    const auto mine = [&](const CBlockIndex* from, std::vector<CTransactionRef> txs, int64_t salt = 0) -> const CBlockIndex* {
        const auto block{std::make_shared<const CBlock>(TestMineBlock(*from, node.params.GetConsensus(), payout, std::move(txs), {.salt = salt}))};
        if (!node.chainman->ProcessNewBlock(block, true, true, nullptr)) return nullptr;
        return node.Lookup(GetBlockIdentity(*block));
    };
    const CBlockIndex* tip{node.Tip()};
    for (int i = 0; i < COINBASE_MATURITY + 1; ++i) {
        tip = mine(tip, {});
        ASSERT_NE(tip, nullptr) << i;
    }
    ASSERT_NE(tip, nullptr);
    CBlock first;
    ASSERT_TRUE(node.chainman->m_blockman.ReadBlock(first, *tip->GetAncestor(1)));
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{first.vtx[0]->GetHash(), 0});
    for (int i = 0; i < 4; ++i) spend.vout.emplace_back(first.vtx[0]->vout[0].nValue / 5, payout);
    SignKeyHashWitnessInputs(spend, {first.vtx[0]->vout[0]}, key);
    tip = mine(tip, {MakeTransactionRef(spend)});
    ASSERT_NE(tip, nullptr);
    const CBlockIndex* fork_point{tip->GetAncestor(tip->nHeight - 3)};
    tip = mine(tip, {});
    // A shorter side branch stays in the files and in the index, never connected.
    const CBlockIndex* side{mine(fork_point, {}, /*salt=*/7)};
    ASSERT_NE(side, nullptr);
    ASSERT_NE(mine(side, {}, 7), nullptr);
    ASSERT_EQ(node.Tip(), tip);
    const uint256 tip_hash{tip->GetBlockHash()};
    const int tip_height{tip->nHeight};
    const uint256 utxo_hash{node.UtxoHash()};
    const auto fields{ImportIndexFields(*node.chainman)};
    ASSERT_EQ(fields.size(), static_cast<size_t>(tip_height + 1 + 2));
    const uint256 genesis{node.params.GetConsensus().hashGenesisBlock};

    struct Case {
        bool reindex;
        bool reindex_chainstate;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        ASSERT_EQ(node.Boot(c.reindex, c.reindex_chainstate), node::ChainstateLoadStatus::SUCCESS);
        EXPECT_EQ(node.Tip(), nullptr);
        EXPECT_EQ(node.chainman->m_blockman.m_files_indexed.load(), !c.reindex);
        EXPECT_EQ(node.Marker(), c.reindex);
        LogCapture log;
        node.Import();
        EXPECT_EQ(log.Contains("Reindexing block file blk00000.dat..."), c.reindex) << log.Text();
        EXPECT_EQ(log.Contains("Reindexing finished"), c.reindex);
        EXPECT_FALSE(log.Contains("Reindexing block file blk00001.dat..."));
        EXPECT_TRUE(node.notifications.Fatal().empty());
        EXPECT_FALSE(node.chainman->m_blockman.m_importing.load());
        EXPECT_TRUE(node.chainman->m_blockman.m_files_indexed.load());
        EXPECT_FALSE(node.Marker());
        ASSERT_NE(node.Tip(), nullptr);
        EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
        EXPECT_EQ(node.UtxoHash(), utxo_hash);
        EXPECT_EQ(ImportIndexFields(*node.chainman), fields);
        {
            LOCK(cs_main);
            const CBlockIndex* root{node.chainman->m_blockman.LookupBlockIndex(genesis)};
            ASSERT_NE(root, nullptr);
            // Connected: in the active chain, with its data and no failure mark.
            EXPECT_TRUE(root->IsValid(BLOCK_VALID_TRANSACTIONS));
            EXPECT_EQ(root->nStatus & BLOCK_FAILED_MASK, 0U);
            EXPECT_TRUE(root->nStatus & BLOCK_HAVE_DATA);
            EXPECT_EQ(node.chainman->ActiveChain().Genesis(), root);
        }
        // An ordinary restart finds everything in place.
        ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
        ASSERT_NE(node.Tip(), nullptr);
        EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    }
    SetMockTime(0);
}

TEST(ImportBlocks, ThePassStopsAtTheFirstMissingBlockFile)
{
    ImportChainEnv env;
    env.Mine(4);
    ImportTestNode node{env.dir / "gap"};
    const fs::path blocks{node.datadir / "blocks"};
    // File 1 stores block 2 before its parent in file 0 would be read again: the multimap links them.
    env.WriteFile(blocks / "blk00000.dat", {0, 2});
    env.WriteFile(blocks / "blk00001.dat", {1});
    env.WriteFile(blocks / "blk00003.dat", {3, 4});
    ASSERT_EQ(node.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
    LogCapture log;
    node.Import();
    EXPECT_TRUE(log.Contains("Reindexing block file blk00000.dat..."));
    EXPECT_TRUE(log.Contains("Reindexing block file blk00001.dat..."));
    EXPECT_FALSE(log.Contains("blk00002.dat"));
    EXPECT_FALSE(log.Contains("Reindexing block file blk00003.dat"));
    // The file after the gap is not read, and the blocks written from now on go after its bytes.
    const uint64_t after_gap{fs::file_size(blocks / "blk00003.dat")};
    EXPECT_TRUE(log.Contains(strprintf("Keeping bytes 0 to %u of blk00003.dat, which the reindex could not use", after_gap)));
    EXPECT_TRUE(log.Contains("Reindexing finished"));
    for (int h = 0; h <= 2; ++h) EXPECT_NE(node.Lookup(env.Hash(h)), nullptr) << h;
    EXPECT_EQ(node.Lookup(env.Hash(3)), nullptr);
    EXPECT_EQ(node.Lookup(env.Hash(4)), nullptr);
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(2));
    EXPECT_FALSE(node.Marker());
}

TEST(ImportBlocks, BytesThePassCannotUseStayAndAnotherReindexRecoversThem)
{
    ImportChainEnv env;
    env.Mine(4);
    ImportTestNode node{env.dir / "damaged"};
    const fs::path blocks{node.datadir / "blocks"};
    // The genesis record's message start is damaged, so its children wait for a parent that never
    // comes; file 1 ends in bytes that are no record at all.
    env.WriteFile(blocks / "blk00000.dat", {0, 1, 2});
    env.WriteFile(blocks / "blk00001.dat", {3, 4});
    {
        AutoFile file{fsbridge::fopen(blocks / "blk00000.dat", "r+b")};
        file.write(std::as_bytes(std::span{"XXXX", 4}));
        AutoFile tail{fsbridge::fopen(blocks / "blk00001.dat", "ab")};
        const std::string garbage(50, 't');
        tail.write(std::as_bytes(std::span{garbage}));
        ASSERT_EQ(file.fclose(), 0);
        ASSERT_EQ(tail.fclose(), 0);
    }
    const auto [read0, before0]{ReadFileBytes(blocks / "blk00000.dat")};
    const auto [read1, before1]{ReadFileBytes(blocks / "blk00001.dat")};
    ASSERT_TRUE(read0 && read1);

    ASSERT_EQ(node.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
    LogCapture log;
    node.Import();
    EXPECT_TRUE(log.Contains(strprintf("Keeping bytes 0 to %u of blk00000.dat, which the reindex could not use: new blocks go after them",
                                       before0.size())));
    EXPECT_TRUE(log.Contains(strprintf("Keeping bytes 0 to %u of blk00001.dat, which the reindex could not use", before1.size())));
    // Only the genesis block is known, written again after the bytes of file 0; nothing was overwritten.
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->nHeight, 0);
    EXPECT_EQ(node.Tip()->nFile, 0);
    EXPECT_EQ(node.Tip()->nDataOffset, before0.size() + STORAGE_HEADER_BYTES);
    EXPECT_EQ(ReadFileBytes(blocks / "blk00000.dat").second.substr(0, before0.size()), before0);
    EXPECT_EQ(ReadFileBytes(blocks / "blk00001.dat").second, before1);

    // The blocks were never lost: a second reindex finds the new genesis record and every child.
    ASSERT_EQ(node.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
    node.Import();
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(4));
    EXPECT_EQ(node.UtxoHash(), env.utxo_hash);
    EXPECT_TRUE(node.notifications.Fatal().empty());
}

TEST(ImportBlocks, AFileThatHoldsDataButNoReadableBlockStopsTheReindexNamingIt)
{
    ImportChainEnv env;
    env.Mine(4);
    struct Case {
        const char* name;
        std::string second_file; //!< blk00001.dat after a first file of blocks 0 to 2
        bool stops;
    };
    std::string foreign;
    for (int h = 3; h <= 4; ++h) {
        std::vector<std::byte> record{env.Record(env.blocks[static_cast<size_t>(h)])};
        record[0] ^= std::byte{0x5a}; // another network's message start
        foreign.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
    const std::vector<Case> cases{
        {"bytes that are no record", std::string(300, 'g'), true},
        {"records of another network", foreign, true},
        {"unwritten space only", std::string(4096, '\0'), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportTestNode node{env.dir / c.name};
        const fs::path blocks{node.datadir / "blocks"};
        env.WriteFile(blocks / "blk00000.dat", {0, 1, 2});
        ASSERT_TRUE(WriteFileBytes(blocks / "blk00001.dat", c.second_file));
        ASSERT_EQ(node.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
        LogCapture log;
        node.Import();
        if (!c.stops) {
            EXPECT_TRUE(node.notifications.Fatal().empty());
            EXPECT_TRUE(log.Contains("Reindexing finished"));
            ASSERT_NE(node.Tip(), nullptr);
            EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(2));
            continue;
        }
        ASSERT_EQ(node.notifications.Fatal().size(), 1U);
        EXPECT_EQ(node.notifications.Fatal()[0],
                  "Reindexing found no block in " + fs::PathToString(blocks / "blk00001.dat") +
                      ", though it holds data: the key in xor.dat does not fit it, or the file is damaged or belongs to another "
                      "network. Put the original xor.dat or a sound copy of the file back, then start again to continue the reindex.");
        // Nothing after the file: the reindex has not finished, so the next start goes on with it.
        EXPECT_FALSE(log.Contains("Reindexing finished"));
        EXPECT_FALSE(log.Contains("which the reindex could not use"));
        EXPECT_FALSE(node.chainman->m_blockman.m_files_indexed.load());
        EXPECT_TRUE(node.Marker());
        EXPECT_EQ(ReadFileBytes(blocks / "blk00001.dat").second, c.second_file);

        // A sound file in its place: the next plain start finishes the reindex with every block.
        env.WriteFile(blocks / "blk00001.dat", {3, 4});
        ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
        node.Import();
        EXPECT_EQ(node.notifications.Fatal().size(), 1U);
        EXPECT_FALSE(node.Marker());
        ASSERT_NE(node.Tip(), nullptr);
        EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(4));
        EXPECT_EQ(node.UtxoHash(), env.utxo_hash);
    }
}

TEST(ImportBlocks, NoBlockFilesWritesTheGenesisBlock)
{
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_nodeimport"};
    ImportTestNode node{dir / "empty"};
    ASSERT_EQ(node.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
    ASSERT_TRUE(node.Marker());
    ASSERT_FALSE(fs::exists(node.datadir / "blocks" / "blk00000.dat"));
    EXPECT_EQ(node.IndexSize(), 0U);
    LogCapture log;
    node.Import();
    EXPECT_FALSE(log.Contains("Reindexing block file"));
    EXPECT_TRUE(log.Contains("Reindexing finished"));
    EXPECT_FALSE(node.Marker());
    EXPECT_TRUE(node.chainman->m_blockman.m_files_indexed.load());
    EXPECT_TRUE(fs::exists(node.datadir / "blocks" / "blk00000.dat"));
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), node.params.GetConsensus().hashGenesisBlock);
    SetMockTime(0);
}

TEST(ImportBlocks, AnInterruptLeavesTheMarkerAndSkipsActivation)
{
    ImportChainEnv env;
    env.Mine(3);
    ImportTestNode node{env.dir / "interrupt"};
    env.WriteFile(node.datadir / "blocks" / "blk00000.dat", {0, 1});
    env.WriteFile(node.datadir / "blocks" / "blk00001.dat", {2, 3});
    ASSERT_EQ(node.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
    ASSERT_TRUE(node.interrupt());
    {
        LogCapture log;
        node.Import();
        EXPECT_TRUE(log.Contains("Interrupt requested. Exit ImportBlocks"));
        EXPECT_TRUE(log.Contains("Reindexing block file blk00000.dat..."));
        EXPECT_FALSE(log.Contains("Reindexing block file blk00001.dat..."));
        EXPECT_FALSE(log.Contains("Reindexing finished"));
    }
    EXPECT_TRUE(node.Marker());
    EXPECT_FALSE(node.chainman->m_blockman.m_files_indexed.load());
    EXPECT_FALSE(node.chainman->m_blockman.m_importing.load());
    EXPECT_EQ(node.Tip(), nullptr);
    ASSERT_TRUE(node.interrupt.Reset());

    // The next start resumes the pass from the first file.
    ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
    EXPECT_FALSE(node.chainman->m_blockman.m_files_indexed.load());
    node.Import();
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(3));
    EXPECT_FALSE(node.Marker());

    // An interrupt during the -loadblock files also stops before activation.
    ImportTestNode other{env.dir / "loadblock_interrupt"};
    env.WriteFile(env.dir / "chain.dat", {1, 2, 3});
    ASSERT_EQ(other.Boot(), node::ChainstateLoadStatus::SUCCESS);
    ASSERT_TRUE(other.interrupt());
    LogCapture log;
    other.Import({env.dir / "chain.dat"});
    EXPECT_TRUE(log.Contains("Importing blocks file " + fs::PathToString(env.dir / "chain.dat") + "..."));
    EXPECT_TRUE(log.Contains("Interrupt requested. Exit ImportBlocks"));
    EXPECT_EQ(other.Tip(), nullptr);
}

TEST(ImportBlocks, AnUnreadableLoadblockFileIsSkipped)
{
    ImportChainEnv env;
    env.Mine(3);
    // A bootstrap file starts with the genesis block, which activates the chain that follows it.
    env.WriteFile(env.dir / "chain.dat", {0, 1, 2, 3});
    ImportTestNode node{env.dir / "loadblock"};
    ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
    const fs::path missing{env.dir / "missing.dat"};
    LogCapture log;
    node.Import({missing, env.dir / "chain.dat"});
    EXPECT_TRUE(log.Contains("Could not open blocks file " + fs::PathToString(missing))) << log.Text();
    EXPECT_FALSE(log.Contains("Importing blocks file " + fs::PathToString(missing)));
    EXPECT_TRUE(log.Contains("Importing blocks file " + fs::PathToString(env.dir / "chain.dat") + "..."));
    EXPECT_TRUE(log.Contains("Loaded 3 blocks from external file in "));
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(3));
    EXPECT_TRUE(node.notifications.Fatal().empty());
}

TEST(ImportBlocks, AFailingActivationIsFatal)
{
    ImportChainEnv env;
    env.Mine(3);
    ImportTestNode node{env.dir / "fatal"};
    env.WriteFile(node.datadir / "blocks" / "blk00000.dat", {0, 1, 2, 3});
    ASSERT_EQ(node.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
    node.Import();
    ASSERT_EQ(node.Tip()->GetBlockHash(), env.Hash(3));

    // Rebuilding the coins must read block 2 again, whose stored bytes are now damaged.
    uint64_t offset{WITH_LOCK(cs_main, return node.Lookup(env.Hash(2))->nDataOffset)};
    node.chainman.reset();
    {
        FILE* file{fsbridge::fopen(node.datadir / "blocks" / "blk00000.dat", "rb+")};
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fseek(file, static_cast<long>(offset + 40), SEEK_SET), 0);
        const unsigned char junk[4]{0x01, 0x02, 0x03, 0x04};
        ASSERT_EQ(std::fwrite(junk, 1, sizeof(junk), file), sizeof(junk));
        ASSERT_EQ(std::fclose(file), 0);
    }
    ASSERT_EQ(node.Boot(/*reindex=*/false, /*reindex_chainstate=*/true), node::ChainstateLoadStatus::SUCCESS);
    node.Import();
    const std::vector<std::string> fatal{node.notifications.Fatal()};
    ASSERT_EQ(fatal.size(), 2U);
    const std::string damaged{strprintf("Block %s at height 2 cannot be read back from %s: the data there is damaged or missing, and "
                                        "no connected peer has the block. Its stored copy is set aside: restart the node connected "
                                        "to a peer that has the block to download it again.",
                                        env.Hash(2).GetHex(), fs::PathToString(node.datadir / "blocks" / "blk00000.dat"))};
    EXPECT_EQ(fatal[0], damaged);
    EXPECT_EQ(fatal[1], "Failed to connect best block (" + damaged + ").");
    EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(1));
    EXPECT_FALSE(node.chainman->m_blockman.m_importing.load());

    // Damage is not invalidity: nothing is marked, and the next start waits for the block from a peer
    // instead of stopping again.
    node.chainman->ActiveChainstate().ForceFlushStateToDisk();
    ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
    node.Import();
    EXPECT_EQ(node.notifications.Fatal().size(), 2U);
    EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(1));
    LOCK(cs_main);
    for (int height : {2, 3}) {
        const CBlockIndex* entry{node.Lookup(env.Hash(height))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0U) << height;
        EXPECT_EQ(entry->m_chain_tx_count, 0U) << height;
    }
    EXPECT_FALSE(node.Lookup(env.Hash(2))->nStatus & BLOCK_HAVE_DATA);
    EXPECT_TRUE(node.Lookup(env.Hash(3))->nStatus & BLOCK_HAVE_DATA);
}

TEST(ImportBlocksDeathTest, ASecondImportStopsOnTheGuard)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetMockTime(1'800'000'000);
    TempDir dir{"tw_nodeimport"};
    ImportTestNode node{dir / "twice"};
    ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
    node.chainman->m_blockman.m_importing = true;
    EXPECT_DEATH(node.Import(), "m_importing == false");
    node.chainman->m_blockman.m_importing = false;
    node.Import();
    EXPECT_FALSE(node.chainman->m_blockman.m_importing.load());
    SetMockTime(0);
}

TEST(ImportBlocks, KilledDuringOrJustAfterThePassRestartsWithAWholeIndex)
{
    ImportChainEnv env;
    env.Mine(15);
    uint256 utxo_hash;
    {
        ImportTestNode whole{env.dir / "whole"};
        env.WriteFile(whole.datadir / "blocks" / "blk00000.dat", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
        ASSERT_EQ(whole.Boot(/*reindex=*/true), node::ChainstateLoadStatus::SUCCESS);
        whole.Import();
        utxo_hash = whole.UtxoHash();
    }

    struct Case {
        std::string name;
        //! The log line at which the child stops for good.
        std::string pause_at;
        bool marker_after_kill;
    };
    const Case cases[] = {
        {"during", "Reindexing block file blk00002.dat...", true},
        {"after", "Reindexing finished", false},
    };
    for (const Case& c : cases) {
        ImportTestNode node{env.dir / c.name};
        const fs::path blocks{node.datadir / "blocks"};
        env.WriteFile(blocks / "blk00000.dat", {0, 1, 2, 3});
        env.WriteFile(blocks / "blk00001.dat", {5, 4, 6, 7});
        env.WriteFile(blocks / "blk00002.dat", {8, 9, 10, 11});
        env.WriteFile(blocks / "blk00003.dat", {12, 13, 14, 15});
        const KilledChild child{RunAndKillChild(ChildCall{.part = "ImportBlocks.ReindexUntilKilled", .args = {fs::PathToString(node.datadir), c.pause_at}},
                                                /*reports_before_kill=*/1, std::chrono::microseconds{2000})};
        ASSERT_EQ(child.last_report, 1U) << c.name;
        ASSERT_TRUE(WIFSIGNALED(child.status)) << c.name;

        ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS) << c.name;
        EXPECT_EQ(node.Marker(), c.marker_after_kill) << c.name;
        if (!c.marker_after_kill) {
            // The pass completed: the whole rebuilt index is on disk.
            EXPECT_EQ(node.IndexSize(), 16U) << c.name;
            EXPECT_TRUE(node.chainman->m_blockman.m_files_indexed.load());
        } else {
            EXPECT_FALSE(node.chainman->m_blockman.m_files_indexed.load());
        }
        LogCapture log;
        node.Import();
        EXPECT_EQ(log.Contains("Reindexing block file blk00003.dat..."), c.marker_after_kill) << c.name;
        ASSERT_NE(node.Tip(), nullptr) << c.name;
        EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(15)) << c.name;
        EXPECT_EQ(node.UtxoHash(), utxo_hash) << c.name;
        EXPECT_FALSE(node.Marker()) << c.name;
        // Nothing was written over the old files: each still holds the records it was given.
        EXPECT_EQ(fs::file_size(blocks / "blk00000.dat"), env.Record(env.blocks[0]).size() + env.Record(env.blocks[1]).size() +
                                                             env.Record(env.blocks[2]).size() + env.Record(env.blocks[3]).size())
            << c.name;
    }
}

TEST(ImportBlocks, EveryKindIsDigestedOnceByLoadblockAndReindex)
{
    // Blocks of all four work kinds: -loadblock onto a fresh node, then a -reindex of what that node
    // stored, each reach the miner's tip and coins. The work of a block is checked in a batch ahead
    // of its acceptance and then met again by header acceptance, CheckBlock and ConnectBlock's
    // CheckBlock: every later check is answered from the memo. The read on connection finds the
    // entry's own header, whose work is known, and asks nothing.
    constexpr int BLOCKS{12};
    ImportChainEnv env;
    env.Mine(BLOCKS, /*every_kind=*/true);
    std::vector<int> heights;
    for (int h = 0; h <= BLOCKS; ++h) heights.push_back(h);
    env.WriteFile(env.dir / "all.dat", heights);
    const std::array<uint64_t, WORK_KIND_COUNT> per_kind{BLOCKS / 4, BLOCKS / 4, BLOCKS / 4, BLOCKS / 4};

    ImportTestNode node{env.dir / "fresh"};
    struct Case {
        const char* name;
        bool reindex;
    };
    for (const Case c : {Case{"-loadblock", false}, Case{"-reindex", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(node.Boot(c.reindex), node::ChainstateLoadStatus::SUCCESS);
        if (c.reindex) {
            node.Import();
        } else {
            node.Import({env.dir / "all.dat"});
        }
        ASSERT_NE(node.Tip(), nullptr);
        EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(BLOCKS));
        EXPECT_EQ(node.UtxoHash(), env.utxo_hash);
        EXPECT_TRUE(node.notifications.Fatal().empty());
        const VerifiedWorkMemo::Counts counts{node.chainman->m_blockman.WorkMemo().GetCounts()};
        EXPECT_EQ(counts.computed, per_kind);
        EXPECT_GE(counts.answered, 3u * BLOCKS);
    }
}

TEST(ImportBlocks, ALoadblockFileWithoutGenesisConnectsOnAFreshNode)
{
    // The file starts above genesis: the genesis block must be connected before the file's first
    // block is accepted, with the block index checks on.
    ImportChainEnv env;
    env.Mine(4);
    env.WriteFile(env.dir / "tail.dat", {1, 2, 3, 4});
    ImportTestNode node{env.dir / "fresh"};
    ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
    ASSERT_EQ(node.Tip(), nullptr);
    node.Import({env.dir / "tail.dat"});
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->GetBlockHash(), env.Hash(4));
    EXPECT_TRUE(node.notifications.Fatal().empty());

    // After a shutdown's flush the restart resumes on the imported tip.
    WITH_LOCK(cs_main, node.chainman->ActiveChainstate().ForceFlushStateToDisk());
    ASSERT_EQ(node.Boot(), node::ChainstateLoadStatus::SUCCESS);
    node.Import();
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->nHeight, 4);
}

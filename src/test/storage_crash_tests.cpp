// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Kills a node's storage in the middle of its work and restarts it: at each durable step of a flush
// (block and undo syncs, the index write, the coins batches, the unlinks of pruned files), inside the
// creation of xor.dat, at random moments and around a reindex. Every restart must load without a
// reindex, keep what a completed flush wrote, and end on the UTXO set of a run never killed.

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/caches.h>
#include <kernel/coinstats.h>
#include <key.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/chainstate.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <undo.h>
#include <util/durable_steps.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

//! Reports of the child besides the heights of its completed flushes.
constexpr uint32_t CRASH_REPORT_STARTED{0x80000000};
constexpr uint32_t CRASH_REPORT_PARKED{0x80000001};

//! The chain: a prefix written once into a template directory, and the tail every case writes.
constexpr int CRASH_PREFIX_HEIGHT{300};
constexpr int CRASH_TIP_HEIGHT{400};
//! Each coinbase pays this many outputs, so that a block fills about 2 KB and the 64 KiB block
//! files of -fastprune hold a few dozen blocks.
constexpr int CRASH_COINBASE_OUTPUTS{40};
//! Matured coinbase outputs each block spends.
constexpr int CRASH_SPENT_OUTPUTS{4};
//! The tail flushes every this many blocks, and prunes by hand at these heights.
constexpr int CRASH_FLUSH_EVERY{25};
constexpr int CRASH_PRUNE_HEIGHTS[]{360, 385, 400};
//! A coins cache small enough to fill several times in the tail, written in batches of a few KiB.
constexpr size_t CRASH_COINS_CACHE_BYTES{384 << 10};
constexpr size_t CRASH_BATCH_LIMIT{4 << 10};
//! The LevelDB caches of both databases: a quarter of this holds whatever a child writes, so that
//! a case's kill lands in the node's own steps rather than in a compaction.
constexpr size_t CRASH_LEVELDB_CACHE_BYTES{32 << 20};
//! The prune far above the coins on disk: the coins flushed at this height, every later block
//! connected into a cache big enough never to flush by itself, then one manual prune at the tip.
constexpr int CRASH_FAR_FLUSH_HEIGHT{80};
constexpr size_t CRASH_FAR_COINS_CACHE_BYTES{64 << 20};

/** The key every coinbase pays, so that later blocks can spend matured outputs. */
const CKey& CrashKey()
{
    static const CKey key{[] {
        CKey k;
        k.SetSecret(std::vector<unsigned char>(32, 0x68), true);
        return k;
    }()};
    return key;
}

const CScript& CrashPayScript()
{
    static const CScript script{[] {
        const CKeyID id{CrashKey().GetPubKey().GetID()};
        return CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
    }()};
    return script;
}

/** A block on prev whose coinbase splits the subsidy over many outputs, with the given transactions. */
CBlock CrashMineBlock(const CBlockIndex& prev, const Consensus::Params& params, std::vector<CTransactionRef> txs)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.SetWorkKind(0);
    block.hashPrevBlock = prev.GetBlockHash();
    block.nHeight = prev.nHeight + 1;
    block.nTime = prev.nTime + 720;
    block.nBits = NextWorkRequired(&prev, block, params);

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig.PushInteger(block.nHeight);
    coinbase.vin[0].scriptSig.PushInteger(0);
    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    const CAmount subsidy{GetBlockSubsidy(block.nHeight, params)};
    for (int i = 0; i < CRASH_COINBASE_OUTPUTS; ++i) {
        coinbase.vout.emplace_back(subsidy / CRASH_COINBASE_OUTPUTS, CrashPayScript());
    }
    coinbase.vout.emplace_back(0, CScript{});
    block.vtx.push_back(MakeTransactionRef(coinbase));
    for (CTransactionRef& tx : txs) block.vtx.push_back(std::move(tx));

    const uint256 commitment{Hash(WitnessMerkleRootOfBlock(block), std::vector<unsigned char>(32, 0))};
    std::vector<unsigned char> bytes{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    bytes.insert(bytes.end(), commitment.begin(), commitment.end());
    coinbase.vout.back().scriptPubKey = CScript(bytes.begin(), bytes.end());
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    block.nTxCount = static_cast<uint32_t>(block.vtx.size());
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    GrindHeaderNonce(block, params);
    return block;
}

/** A node over its data directory, started as the daemon starts it: manual pruning, -fastprune
 *  block files, XORed block files, a small coins cache and small coins batches. */
struct CrashTestNode {
    fs::path datadir;
    util::SignalInterrupt interrupt;
    RegtestNodeNotifications notifications;
    TestChainmanParams params{CChainParams::RegTestOptions{.fastprune = true}};
    std::unique_ptr<TestChainstateManager> chainman;
    size_t coins_cache_bytes{CRASH_COINS_CACHE_BYTES};

    explicit CrashTestNode(fs::path dir) : datadir{std::move(dir)} { fs::create_directories(datadir / "blocks"); }
    ~CrashTestNode() { chainman.reset(); }

    /** Builds the manager and loads the chainstate; the status and its message. */
    node::ChainstateLoadResult Boot(bool reindex = false)
    {
        chainman.reset();
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        options.coins_write_options = CoinsDBWriteOptions{.batch_write_limit = CRASH_BATCH_LIMIT};
        node::BlockManager::Options blockman{
            .chainparams = params,
            .use_xor = true,
            .prune_target_bytes = PRUNE_TARGET_MANUAL_ONLY,
            .fast_prune = true,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = CRASH_LEVELDB_CACHE_BYTES,
                                      .wipe_existing = reindex},
        };
        chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
        node::ChainstateLoadOptions load;
        load.wipe_coins_db = reindex;
        load.prune_enabled = true;
        load.verify_depth = 6;
        load.verify_level = 3;
        load.require_full_check = false;
        const kernel::CacheSizes sizes{.block_tree_db_bytes = CRASH_LEVELDB_CACHE_BYTES, .coins_db_bytes = CRASH_LEVELDB_CACHE_BYTES,
                                       .coins_cache_bytes = coins_cache_bytes};
        auto result{node::LoadChainstate(*chainman, sizes, load)};
        if (result.first != node::ChainstateLoadStatus::SUCCESS) return result;
        return node::CheckLoadedChainstate(*chainman, load);
    }

    Chainstate& Active() { return chainman->ActiveChainstate(); }
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return Active().m_chain.Tip()); }
    int Height() { return WITH_LOCK(cs_main, return Active().m_chain.Height()); }

    bool Activate()
    {
        BlockValidationState state;
        return Active().ActivateBestChain(state) && state.IsValid();
    }
    bool Submit(const CBlock& block)
    {
        return chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true, /*min_pow_checked=*/true, nullptr);
    }
    void Flush() { WITH_LOCK(cs_main, Active().ForceFlushStateToDisk()); }

    /** The serialized-coins hash of the coins written so far (the cache written out first). */
    uint256 UtxoHash()
    {
        LOCK(cs_main);
        Active().ForceFlushStateToDisk();
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &Active().CoinsDB(), chainman->m_blockman)};
        return stats ? stats->set_hash : uint256{};
    }
    bool Marker()
    {
        LOCK(cs_main);
        bool reindexing{false};
        chainman->m_blockman.m_tree_db->HasReindexMarker(reindexing);
        return reindexing;
    }
    size_t IndexSize() { return WITH_LOCK(cs_main, return chainman->m_blockman.m_block_index.size()); }
};

/** The chain every case writes, mined once, with the UTXO hashes of a run never killed. */
struct CrashChain {
    TempDir dir{"tw_storagecrash"};
    //! blocks[h] is the block at height h (blocks[0] unused).
    std::vector<CBlock> blocks;
    //! The UTXO set hashes of a run never killed, by height, as far as CrashExpectedUtxoHash made them.
    std::map<int, uint256> utxo_hash;
    //! The template: the chain up to the prefix height, cleanly stopped.
    fs::path prefix_dir{dir / "prefix"};
    //! The blocks above genesis in one file, for the children that connect them.
    fs::path blocks_file{dir / "chain.blocks"};
    //! The durable steps of the tail, as "sync blk00009.dat", in order.
    std::vector<std::string> tail_steps;
    //! How long the tail takes when nothing kills it.
    std::chrono::microseconds tail_duration{0};
    //! Why the chain could not be prepared (empty when it was).
    std::string error;
};

//! Steps recorded, or the one step a child stops at.
std::vector<std::string>* g_crash_recorded_steps{nullptr};
std::string g_crash_park_step;
int g_crash_park_occurrence{-1};
int g_crash_park_seen{0};
const std::function<void(uint32_t)>* g_crash_report{nullptr};

std::string CrashStepName(util::DurableStep step, const fs::path& path)
{
    const char* kind{"?"};
    switch (step) {
    case util::DurableStep::FILE_SYNC: kind = "sync"; break;
    case util::DurableStep::SYNCED_BATCH: kind = "batch"; break;
    case util::DurableStep::UNLINK: kind = "unlink"; break;
    case util::DurableStep::PARTIAL_BATCH: kind = "partial"; break;
    case util::DurableStep::RENAME: kind = "rename"; break;
    case util::DurableStep::DIRECTORY_SYNC: kind = "dirsync"; break;
    }
    return std::string{kind} + " " + fs::PathToString(path.filename());
}

/** The kind of a step with its file's number dropped: "sync blk", "unlink rev", "batch index". */
std::string CrashStepCategory(const std::string& step)
{
    std::string category{step};
    const size_t digits{category.find_first_of("0123456789")};
    if (digits != std::string::npos) category.erase(digits);
    return category;
}

void CrashObserveStep(util::DurableStep step, const fs::path& path)
{
    const std::string name{CrashStepName(step, path)};
    if (g_crash_recorded_steps) g_crash_recorded_steps->push_back(name);
    if (g_crash_park_occurrence >= 0 && CrashStepCategory(name) == g_crash_park_step && g_crash_park_seen++ == g_crash_park_occurrence) {
        (*g_crash_report)(CRASH_REPORT_PARKED);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
    }
}

/** Installs the observer for its lifetime. */
struct CrashStepObserver {
    CrashStepObserver() { util::SetDurableStepObserver(CrashObserveStep); }
    ~CrashStepObserver() { util::SetDurableStepObserver(nullptr); }
    CrashStepObserver(const CrashStepObserver&) = delete;
    CrashStepObserver& operator=(const CrashStepObserver&) = delete;
};

void CrashCopyDir(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

/**
 * The tail of the chain: boot on the template's copy, connect the blocks above the prefix with a
 * flush every few blocks and manual prunes, each completed flush reported with its height, and a
 * clean stop. Returns false at the first failure.
 */
bool CrashRunTail(CrashTestNode& node, const std::vector<CBlock>& blocks, const std::function<void(uint32_t)>& report)
{
    if (node.Boot().first != node::ChainstateLoadStatus::SUCCESS) return false;
    if (!node.Activate()) return false;
    report(CRASH_REPORT_STARTED);
    for (int h = node.Height() + 1; h <= CRASH_TIP_HEIGHT; ++h) {
        if (!node.Submit(blocks[static_cast<size_t>(h)]) || node.Height() != h) return false;
        if (std::find(std::begin(CRASH_PRUNE_HEIGHTS), std::end(CRASH_PRUNE_HEIGHTS), h) != std::end(CRASH_PRUNE_HEIGHTS)) {
            PruneBlockFilesManual(node.Active(), h);
        }
        if (h % CRASH_FLUSH_EVERY == 0) {
            node.Flush();
            report(static_cast<uint32_t>(h));
        }
    }
    node.Flush();
    report(CRASH_TIP_HEIGHT);
    return true;
}

/** Writes blocks[1..] to path, for CrashReadBlocks. */
bool CrashWriteBlocks(const std::vector<CBlock>& blocks, const fs::path& path)
{
    AutoFile file{fsbridge::fopen(path, "wb")};
    if (file.IsNull()) return false;
    const std::vector<CBlock> above_genesis(blocks.begin() + 1, blocks.end());
    file << TX_WITH_WITNESS(above_genesis);
    return file.fclose() == 0;
}

/** The blocks CrashWriteBlocks wrote, indexed by height (blocks[0] unused); ends the child on a failure. */
std::vector<CBlock> CrashReadBlocks(const fs::path& path)
{
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) _exit(6);
    std::vector<CBlock> above_genesis;
    try {
        file >> TX_WITH_WITNESS(above_genesis);
    } catch (const std::exception&) {
        _exit(7);
    }
    std::vector<CBlock> blocks(1);
    blocks.insert(blocks.end(), above_genesis.begin(), above_genesis.end());
    return blocks;
}

CrashChain& CrashSharedChain()
{
    // Destroyed at the exit of the test process (children end with _exit), which removes the files.
    static const std::unique_ptr<CrashChain> chain{[] {
        auto c = std::make_unique<CrashChain>();
        // Mine on a scratch node, then write the prefix template with the same blocks.
        {
            CrashTestNode miner{c->dir / "miner"};
            if (miner.Boot().first != node::ChainstateLoadStatus::SUCCESS || !miner.Activate()) {
                c->error = "the mining node did not start";
                return c;
            }
            LogCapture log;
            c->blocks.resize(1);
            for (int h = 1; h <= CRASH_TIP_HEIGHT; ++h) {
                std::vector<CTransactionRef> txs;
                if (h > COINBASE_MATURITY) {
                    // Spend a few outputs of a matured coinbase into two coins.
                    const CTransaction& matured{*c->blocks[static_cast<size_t>(h - COINBASE_MATURITY)].vtx[0]};
                    CMutableTransaction spend;
                    CAmount total{0};
                    for (int i = 0; i < CRASH_SPENT_OUTPUTS; ++i) {
                        spend.vin.emplace_back(COutPoint{matured.GetHash(), static_cast<uint32_t>(i)});
                        total += matured.vout[static_cast<size_t>(i)].nValue;
                    }
                    // A fee well above the minimum rate the block rules ask for.
                    total -= 100'000;
                    spend.vout.emplace_back(total / 2, CrashPayScript());
                    spend.vout.emplace_back(total - total / 2, CrashPayScript());
                    SignKeyHashWitnessInputs(spend, std::vector<CTxOut>(CRASH_SPENT_OUTPUTS, matured.vout[0]), CrashKey());
                    txs.push_back(MakeTransactionRef(std::move(spend)));
                }
                c->blocks.push_back(CrashMineBlock(*miner.Tip(), miner.params.GetConsensus(), std::move(txs)));
                const CBlock& block{c->blocks.back()};
                if (!miner.Submit(block) || miner.Height() != h) {
                    const std::string text{log.Text()};
                    c->error = strprintf("block %d refused: %s", h, text.substr(text.size() - std::min<size_t>(text.size(), 900)));
                    c->blocks.clear();
                    return c;
                }
            }
        }
        {
            CrashTestNode prefix{c->prefix_dir};
            if (prefix.Boot().first != node::ChainstateLoadStatus::SUCCESS || !prefix.Activate()) {
                c->error = "the prefix node did not start";
                return c;
            }
            for (int h = 1; h <= CRASH_PREFIX_HEIGHT; ++h) prefix.Submit(c->blocks[static_cast<size_t>(h)]);
            if (prefix.Height() != CRASH_PREFIX_HEIGHT) c->error = "the prefix did not connect";
            prefix.Flush();
        }
        if (!CrashWriteBlocks(c->blocks, c->blocks_file)) c->error = "the blocks file was not written";
        // The tail once without a kill: its steps and its duration.
        CrashCopyDir(c->prefix_dir, c->dir / "reference");
        CrashTestNode reference{c->dir / "reference"};
        g_crash_recorded_steps = &c->tail_steps;
        const auto start{std::chrono::steady_clock::now()};
        {
            CrashStepObserver observer;
            if (!CrashRunTail(reference, c->blocks, [](uint32_t) {})) c->error = "the tail did not connect";
        }
        c->tail_duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        g_crash_recorded_steps = nullptr;
        return c;
    }()};
    return *chain;
}

/**
 * The UTXO set hash of a run never killed at height: the coin updates of blocks 1 to height applied
 * to an in-memory database, so that it owes nothing to the node's flushes. Made the first time a
 * case asks for the height: hashing the whole set costs far more than replaying the updates, and
 * the cases ask for a few dozen of the heights. blockman must know the block at height.
 */
uint256 CrashExpectedUtxoHash(CrashChain& chain, int height, node::BlockManager& blockman)
{
    if (const auto known{chain.utxo_hash.find(height)}; known != chain.utxo_hash.end()) return known->second;
    CCoinsViewDB model_db{DBParams{.db_path = chain.dir / "model", .cache_size = 1 << 20, .in_memory = true}, CoinsDBWriteOptions{}};
    CCoinsViewCache model{&model_db};
    for (int h = 1; h <= height; ++h) {
        for (const CTransactionRef& tx : chain.blocks.at(static_cast<size_t>(h)).vtx) {
            CTxUndo undo;
            UpdateCoins(*tx, model, undo, h);
        }
    }
    model.SetBestBlock(GetBlockIdentity(chain.blocks.at(static_cast<size_t>(height))));
    model.Sync();
    const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &model_db, blockman)};
    const uint256 hash{stats ? stats->set_hash : uint256{}};
    chain.utxo_hash.emplace(height, hash);
    return hash;
}

/** Loads the directory a killed child left and checks every rule of a restart; then connects the
 *  rest of the chain and compares its UTXO set with the run never killed. */
void CrashCheckRestart(const fs::path& datadir, const KilledChild& child, const std::string& name,
                       int floor_height = CRASH_PREFIX_HEIGHT)
{
    SCOPED_TRACE(name);
    CrashChain& chain{CrashSharedChain()};
    ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << "child status " << child.status;
    int last_flush{0};
    for (uint32_t report : child.reports) {
        if (report < CRASH_REPORT_STARTED) last_flush = static_cast<int>(report);
    }

    CrashTestNode node{datadir};
    LogCapture log;
    const auto [status, message]{node.Boot()};
    ASSERT_EQ(status, node::ChainstateLoadStatus::SUCCESS) << message.original;
    for (const char* text : {"Corrupted block database", "Unable to replay blocks", "Error loading block database"}) {
        EXPECT_FALSE(log.Contains(text)) << text;
    }
    EXPECT_TRUE(node.notifications.Fatal().empty());
    EXPECT_FALSE(node.Marker());

    // The loaded tip: the coins' best block, at or above the last completed flush, with the UTXO
    // set of the run never killed at that height.
    const CBlockIndex* loaded{node.Tip()};
    ASSERT_NE(loaded, nullptr);
    const int loaded_height{loaded->nHeight};
    EXPECT_GE(loaded_height, std::max(last_flush, floor_height));
    EXPECT_EQ(loaded->GetBlockHash(), GetBlockIdentity(chain.blocks[static_cast<size_t>(loaded_height)]));
    EXPECT_EQ(node.UtxoHash(), CrashExpectedUtxoHash(chain, loaded_height, node.chainman->m_blockman)) << "at height " << loaded_height;

    {
        LOCK(cs_main);
        node::BlockManager& blockman{node.chainman->m_blockman};
        const std::vector<CBlockFileInfo> infos{blockman.BlockFileInfos()};
        for (const auto& [hash, entry] : blockman.m_block_index) {
            // Every block and undo record the index names reads back, checksums included.
            if (entry.nStatus & BLOCK_HAVE_DATA) {
                CBlock block;
                EXPECT_TRUE(blockman.ReadBlock(block, entry)) << "block " << entry.nHeight;
            }
            if (entry.nStatus & BLOCK_HAVE_UNDO) {
                CBlockUndo undo;
                EXPECT_TRUE(blockman.ReadBlockUndo(undo, entry)) << "undo " << entry.nHeight;
            }
            // Nothing above the coins tip was pruned: the restart needs all of it.
            if (entry.nHeight > loaded_height && entry.nTx > 0) {
                EXPECT_TRUE(entry.nStatus & BLOCK_HAVE_DATA) << "pruned above the coins tip: " << entry.nHeight;
            }
        }
        // Files pruned in the index are gone from the disk.
        for (size_t f = 0; f < infos.size(); ++f) {
            if (infos[f].nSize != 0 || infos[f].nUndoSize != 0) continue;
            EXPECT_FALSE(fs::exists(datadir / "blocks" / strprintf("blk%05d.dat", f))) << f;
            EXPECT_FALSE(fs::exists(datadir / "blocks" / strprintf("rev%05d.dat", f))) << f;
        }
    }

    // Whatever the index kept connects, the rest comes again, and the end is the run never killed.
    ASSERT_TRUE(node.Activate());
    for (int h = node.Height() + 1; h <= CRASH_TIP_HEIGHT; ++h) {
        ASSERT_TRUE(node.Submit(chain.blocks[static_cast<size_t>(h)])) << h;
    }
    ASSERT_EQ(node.Height(), CRASH_TIP_HEIGHT);
    EXPECT_EQ(node.UtxoHash(), CrashExpectedUtxoHash(chain, CRASH_TIP_HEIGHT, node.chainman->m_blockman));
    EXPECT_TRUE(node.notifications.Fatal().empty());
}

/** Parks the child's storage at the given occurrence of a step's category, reporting through report. */
void CrashParkAt(const std::string& category, int occurrence, const ChildReport& report)
{
    g_crash_report = &report;
    g_crash_park_step = category;
    g_crash_park_occurrence = occurrence;
    g_crash_park_seen = 0;
}

/** The child of a step case: args are the data directory, the blocks file, the step's category and
 *  its occurrence; runs the tail and stops for good at that step. */
void CrashTailUntilStep(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 4) _exit(2);
    ECC_Start();
    const std::vector<CBlock> blocks{CrashReadBlocks(fs::u8path(args[1]))};
    CrashParkAt(args[2], std::stoi(args[3]), report);
    CrashStepObserver observer;
    CrashTestNode doomed{fs::u8path(args[0])};
    if (!CrashRunTail(doomed, blocks, report)) _exit(3);
    _exit(4);
}
const ChildPartRegistration CRASH_TAIL_UNTIL_STEP{"StorageCrash.TailUntilStep", &CrashTailUntilStep};

/** Runs the tail in a child that stops for good at the given occurrence of a step's category. */
KilledChild CrashKillTailAtStep(const fs::path& datadir, const std::string& category, int occurrence)
{
    const ChildCall call{.part = "StorageCrash.TailUntilStep",
                         .args = {fs::PathToString(datadir), fs::PathToString(CrashSharedChain().blocks_file), category, std::to_string(occurrence)}};
    return RunAndKillChildOnReport(call, [](uint32_t report) { return report == CRASH_REPORT_PARKED; }, std::chrono::microseconds{0});
}

/** The child of a random moment: args are the data directory and the blocks file; runs the tail
 *  and waits to be killed. */
void CrashTailUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    ECC_Start();
    const std::vector<CBlock> blocks{CrashReadBlocks(fs::u8path(args[1]))};
    CrashTestNode doomed{fs::u8path(args[0])};
    if (!CrashRunTail(doomed, blocks, report)) _exit(3);
    // Done before the kill came: wait for it.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
}
const ChildPartRegistration CRASH_TAIL_UNTIL_KILLED{"StorageCrash.TailUntilKilled", &CrashTailUntilKilled};

/** The child of a new node's key: args are the data directory and the step's category; boots and
 *  stops for good at the first step of that category. */
void CrashBootUntilStep(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    CrashParkAt(args[1], 0, report);
    CrashStepObserver observer;
    CrashTestNode doomed{fs::u8path(args[0])};
    (void)doomed.Boot();
    _exit(4);
}
const ChildPartRegistration CRASH_BOOT_UNTIL_STEP{"StorageCrash.BootUntilStep", &CrashBootUntilStep};

//! The log line a reindexing child stops at, and where it reports.
const std::string* g_crash_pause_text{nullptr};
const ChildReport* g_crash_pause_report{nullptr};

/** The child of a reindex: args are the data directory and a log line's text; reindexes and stops
 *  for good at the first log line holding the text. */
void CrashReindexUntilLine(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    ECC_Start();
    g_crash_pause_text = &args[1];
    g_crash_pause_report = &report;
    LogCapture log;
    GetLogger().PushBackCallback([](const std::string& line) {
        if (g_crash_pause_text == nullptr || line.find(*g_crash_pause_text) == std::string::npos) return;
        (*g_crash_pause_report)(CRASH_REPORT_PARKED);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
    });
    CrashTestNode doomed{fs::u8path(args[0])};
    if (doomed.Boot(/*reindex=*/true).first != node::ChainstateLoadStatus::SUCCESS) _exit(3);
    node::ImportBlocks(*doomed.chainman, {});
    _exit(4);
}
const ChildPartRegistration CRASH_REINDEX_UNTIL_LINE{"StorageCrash.ReindexUntilLine", &CrashReindexUntilLine};

/** Signing and verifying for the suite (its children start their own); the suites after it in the
 *  same process start their own. */
class StorageCrash : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
};

} // namespace

TEST_F(StorageCrash, KilledAtEachStepOfAFlush)
{
    CrashChain& chain{CrashSharedChain()};
    ASSERT_EQ(chain.error, "");
    ASSERT_FALSE(chain.tail_steps.empty());

    // The occurrences of each kind of step to stop at: the first, the last, and the last before the
    // first unlink (the prune flush, whose coins must be durable before its files go).
    std::map<std::string, std::vector<int>> seen;
    std::map<std::string, int> before_unlink;
    bool unlinked{false};
    for (const std::string& step : chain.tail_steps) {
        const std::string category{CrashStepCategory(step)};
        if (category.starts_with("unlink")) unlinked = true;
        std::vector<int>& list{seen[category]};
        list.push_back(static_cast<int>(list.size()));
        if (!unlinked) before_unlink[category] = list.back();
    }
    // The tail covers each step the flush takes.
    for (const char* category : {"sync blk", "sync rev", "batch index", "partial chainstate", "batch chainstate", "unlink blk", "unlink rev"}) {
        ASSERT_TRUE(seen.contains(category)) << category;
    }
    EXPECT_GE(seen["unlink blk"].size(), 2U);

    int case_number{0};
    for (const auto& [category, list] : seen) {
        std::set<int> picks{0, list.back()};
        if (before_unlink.contains(category)) picks.insert(before_unlink[category]);
        if (category.starts_with("unlink")) picks.insert(1); // between the unlinks of one prune
        for (const int occurrence : picks) {
            const fs::path datadir{chain.dir / strprintf("step%d", case_number++)};
            CrashCopyDir(chain.prefix_dir, datadir);
            const KilledChild child{CrashKillTailAtStep(datadir, category, occurrence)};
            ASSERT_EQ(child.last_report, CRASH_REPORT_PARKED) << category << " #" << occurrence;
            CrashCheckRestart(datadir, child, strprintf("%s #%d", category, occurrence));
            fs::remove_all(datadir);
        }
    }
}

TEST_F(StorageCrash, KilledAtRandomMoments)
{
    CrashChain& chain{CrashSharedChain()};
    ASSERT_EQ(chain.error, "");
    ASSERT_GT(chain.tail_duration.count(), 0);
    for (const uint64_t seed : {1, 2, 3, 4, 5}) {
        std::mt19937_64 rng{seed};
        const std::chrono::microseconds delay{static_cast<int64_t>(rng() % static_cast<uint64_t>(chain.tail_duration.count()))};
        const fs::path datadir{chain.dir / strprintf("random%d", seed)};
        CrashCopyDir(chain.prefix_dir, datadir);
        const KilledChild child{RunAndKillChildOnReport(
            ChildCall{.part = "StorageCrash.TailUntilKilled", .args = {fs::PathToString(datadir), fs::PathToString(chain.blocks_file)}},
            [](uint32_t report) { return report == CRASH_REPORT_STARTED; }, delay)};
        CrashCheckRestart(datadir, child, strprintf("seed %d, %d us", seed, delay.count()));
        fs::remove_all(datadir);
    }
}

TEST_F(StorageCrash, KilledWhileCreatingTheXorKey)
{
    CrashChain& chain{CrashSharedChain()};
    ASSERT_EQ(chain.error, "");
    for (const char* category : {"sync .xor.dat.tmp", "rename xor.dat", "dirsync blocks"}) {
        SCOPED_TRACE(category);
        const fs::path datadir{chain.dir / "xor"};
        fs::remove_all(datadir);
        const KilledChild child{RunAndKillChildOnReport(ChildCall{.part = "StorageCrash.BootUntilStep", .args = {fs::PathToString(datadir), category}},
                                                        [](uint32_t report) { return report == CRASH_REPORT_PARKED; }, std::chrono::microseconds{0})};
        ASSERT_EQ(child.last_report, CRASH_REPORT_PARKED);
        ASSERT_TRUE(WIFSIGNALED(child.status));

        // The restart keeps a complete key or writes a new one, and drops the temporary.
        CrashTestNode node{datadir};
        const auto [status, message]{node.Boot()};
        ASSERT_EQ(status, node::ChainstateLoadStatus::SUCCESS) << message.original;
        EXPECT_FALSE(fs::exists(datadir / "blocks" / node::XOR_KEY_TEMP_NAME));
        ASSERT_EQ(fs::file_size(datadir / "blocks" / "xor.dat"), 8U);
        EXPECT_TRUE(static_cast<bool>(node.chainman->m_blockman.XorKey()));
        ASSERT_TRUE(node.Activate());
        for (int h = 1; h <= 5; ++h) ASSERT_TRUE(node.Submit(chain.blocks[static_cast<size_t>(h)]));
        node.Flush();
        // The blocks written with the key read back after another start.
        ASSERT_EQ(node.Boot().first, node::ChainstateLoadStatus::SUCCESS);
        ASSERT_EQ(node.Height(), 5);
        EXPECT_EQ(node.UtxoHash(), CrashExpectedUtxoHash(chain, 5, node.chainman->m_blockman));
        node.chainman.reset();
        fs::remove_all(datadir);
    }
}

TEST_F(StorageCrash, KilledDuringAndJustAfterAReindex)
{
    CrashChain& chain{CrashSharedChain()};
    ASSERT_EQ(chain.error, "");
    struct ReindexCase {
        const char* name;
        //! The log line at which the child stops for good.
        const char* pause_at;
        bool marker_after_kill;
    };
    for (const ReindexCase& c : {ReindexCase{"during", "Reindexing block file blk00004.dat...", true},
                                 ReindexCase{"after", "Reindexing finished", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path datadir{chain.dir / strprintf("reindex_%s", c.name)};
        CrashCopyDir(chain.prefix_dir, datadir);
        const KilledChild child{RunAndKillChildOnReport(ChildCall{.part = "StorageCrash.ReindexUntilLine", .args = {fs::PathToString(datadir), c.pause_at}},
                                                        [](uint32_t report) { return report == CRASH_REPORT_PARKED; }, std::chrono::microseconds{0})};
        ASSERT_EQ(child.last_report, CRASH_REPORT_PARKED);
        ASSERT_TRUE(WIFSIGNALED(child.status));

        // Without -reindex the restart resumes the pass (the marker is still there) or finds the
        // whole rebuilt index.
        CrashTestNode node{datadir};
        LogCapture log;
        const auto [status, message]{node.Boot()};
        ASSERT_EQ(status, node::ChainstateLoadStatus::SUCCESS) << message.original;
        EXPECT_EQ(node.Marker(), c.marker_after_kill);
        if (!c.marker_after_kill) {
            EXPECT_EQ(node.IndexSize(), size_t{CRASH_PREFIX_HEIGHT + 1});
            EXPECT_TRUE(node.chainman->m_blockman.m_files_indexed.load());
        }
        node::ImportBlocks(*node.chainman, {});
        EXPECT_EQ(log.Contains("Reindexing block file blk00000.dat..."), c.marker_after_kill);
        ASSERT_NE(node.Tip(), nullptr);
        EXPECT_EQ(node.Height(), CRASH_PREFIX_HEIGHT);
        EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(chain.blocks[CRASH_PREFIX_HEIGHT]));
        EXPECT_EQ(node.UtxoHash(), CrashExpectedUtxoHash(chain, CRASH_PREFIX_HEIGHT, node.chainman->m_blockman));
        EXPECT_FALSE(node.Marker());
        EXPECT_EQ(node.IndexSize(), size_t{CRASH_PREFIX_HEIGHT + 1});
        EXPECT_TRUE(node.notifications.Fatal().empty());
        node.chainman.reset();
        fs::remove_all(datadir);
    }
}

namespace {

/**
 * On a copy of the template: connects every block up to the tip without a flush, so that the coins
 * on disk stay at CRASH_FAR_FLUSH_HEIGHT, then prunes by hand at the tip with the observer installed.
 * Returns false at the first failure (a flush of its own included, which would void the case).
 */
bool CrashRunFarPrune(CrashTestNode& node, const std::vector<CBlock>& blocks, const std::function<void(uint32_t)>& report)
{
    node.coins_cache_bytes = CRASH_FAR_COINS_CACHE_BYTES;
    if (node.Boot().first != node::ChainstateLoadStatus::SUCCESS || !node.Activate()) return false;
    if (node.Height() != CRASH_FAR_FLUSH_HEIGHT) return false;
    for (int h = CRASH_FAR_FLUSH_HEIGHT + 1; h <= CRASH_TIP_HEIGHT; ++h) {
        if (!node.Submit(blocks[static_cast<size_t>(h)]) || node.Height() != h) return false;
    }
    const uint256 on_disk{WITH_LOCK(cs_main, return node.Active().CoinsDB().GetBestBlock())};
    if (on_disk != GetBlockIdentity(blocks[CRASH_FAR_FLUSH_HEIGHT])) return false;
    report(CRASH_REPORT_STARTED);
    CrashStepObserver observer;
    PruneBlockFilesManual(node.Active(), CRASH_TIP_HEIGHT);
    report(CRASH_TIP_HEIGHT);
    return true;
}

/** The child of a far prune: args are the data directory, the blocks file, the step's category and
 *  its occurrence; connects and prunes, and stops for good at that step. */
void CrashFarPruneUntilStep(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 4) _exit(2);
    ECC_Start();
    const std::vector<CBlock> blocks{CrashReadBlocks(fs::u8path(args[1]))};
    CrashParkAt(args[2], std::stoi(args[3]), report);
    CrashTestNode doomed{fs::u8path(args[0])};
    if (!CrashRunFarPrune(doomed, blocks, report)) _exit(3);
    _exit(4);
}
const ChildPartRegistration CRASH_FAR_PRUNE_UNTIL_STEP{"StorageCrash.FarPruneUntilStep", &CrashFarPruneUntilStep};

} // namespace

TEST_F(StorageCrash, KilledInAPruneFlushFarAboveTheCoinsOnDisk)
{
    CrashChain& chain{CrashSharedChain()};
    ASSERT_EQ(chain.error, "");
    const fs::path template_dir{chain.dir / "far_template"};
    {
        CrashTestNode node{template_dir};
        ASSERT_EQ(node.Boot().first, node::ChainstateLoadStatus::SUCCESS);
        ASSERT_TRUE(node.Activate());
        for (int h = 1; h <= CRASH_FAR_FLUSH_HEIGHT; ++h) ASSERT_TRUE(node.Submit(chain.blocks[static_cast<size_t>(h)]));
        node.Flush();
    }

    // The prune wants blocks far above the coins on disk, so the coins go down first. Killed after
    // the index batch before them, between the coins batches, after the last one, after the index
    // batch that forgot the pruned files, and between the unlinks: each restart keeps every block
    // above the coins it loads. Each child stops for good at its step; that it gets there shows the
    // flush takes it.
    int case_number{0};
    const std::pair<const char*, int> steps[]{{"batch index", 0}, {"partial chainstate", 0}, {"batch chainstate", 0}, {"batch index", 1}, {"unlink blk", 0}};
    for (const auto& [category, occurrence] : steps) {
        const std::string name{strprintf("%s #%d", category, occurrence)};
        const fs::path datadir{chain.dir / strprintf("far%d", case_number++)};
        CrashCopyDir(template_dir, datadir);
        const KilledChild child{RunAndKillChildOnReport(
            ChildCall{.part = "StorageCrash.FarPruneUntilStep",
                      .args = {fs::PathToString(datadir), fs::PathToString(chain.blocks_file), category, std::to_string(occurrence)}},
            [](uint32_t report) { return report == CRASH_REPORT_PARKED; }, std::chrono::microseconds{0})};
        ASSERT_EQ(child.last_report, CRASH_REPORT_PARKED) << name << ", child status " << child.status;
        CrashCheckRestart(datadir, child, name, CRASH_FAR_FLUSH_HEIGHT);
        fs::remove_all(datadir);
    }
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockstorage.h>

#include <chain.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <threadsafety.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/tempdir.h>
#include <undo.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct BlockStoreNotifications : kernel::Notifications {
    std::vector<std::string> fatal;
    std::vector<std::string> flush;
    void fatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
    void flushError(const bilingual_str& message) override { flush.push_back(message.original); }
};

/** Reaches the statistics and cursors that the file code keeps to itself. */
class BlockStoreManager : public node::BlockManager
{
public:
    using node::BlockManager::BlockManager;

    void SetFileInfo(int file, const CBlockFileInfo& info)
    {
        LOCK(cs_LastBlockFile);
        if (m_blockfile_info.size() <= size_t(file)) m_blockfile_info.resize(size_t(file) + 1);
        m_blockfile_info[size_t(file)] = info;
    }
    CBlockFileInfo FileInfo(int file)
    {
        LOCK(cs_LastBlockFile);
        return m_blockfile_info.at(size_t(file));
    }
    void SetCursor(node::BlockfileType type, std::optional<node::BlockfileCursor> cursor)
    {
        LOCK(cs_LastBlockFile);
        m_blockfile_cursors[size_t(type)] = cursor;
    }
    std::set<int> DirtyFiles()
    {
        LOCK(cs_LastBlockFile);
        return m_dirty_blockfiles;
    }
    bool PruneCheckPending() const { return m_prune_check_pending; }
};

/** The options of a manager over the blocks directory blocks. */
node::BlockManager::Options BlockStoreOptions(const fs::path& blocks, const CChainParams& params, kernel::Notifications& notifications,
                                              bool fast_prune = false, uint64_t prune = 0)
{
    return node::BlockManager::Options{
        .chainparams = params,
        .prune_target_bytes = prune,
        .fast_prune = fast_prune,
        .blocks_dir = blocks,
        .notifications = notifications,
        .block_tree_db = DBParams{.db_path = blocks / "index", .cache_size = 8 << 20},
    };
}

/** A blocks directory and what a block manager needs around it. */
struct BlockStoreEnv {
    TempDir dir{"tw_blockstore"};
    fs::path blocks{dir / "blocks"};
    util::SignalInterrupt interrupt;
    BlockStoreNotifications notifications;
    CRegTestParams params{CRegTestParams::RegTestOptions{}};

    BlockStoreEnv() { fs::create_directories(blocks); }

    node::BlockManager::Options Opts(bool fast_prune = false, uint64_t prune = 0)
    {
        return BlockStoreOptions(blocks, params, notifications, fast_prune, prune);
    }
    std::unique_ptr<BlockStoreManager> Make(bool fast_prune = false, uint64_t prune = 0)
    {
        return std::make_unique<BlockStoreManager>(interrupt, Opts(fast_prune, prune));
    }
};

/** The whole file, de-obfuscated by hand with the key bytes of xor.dat. */
std::vector<uint8_t> BlockStorePlainFile(const fs::path& blocks, const std::string& name)
{
    const auto [key_ok, key] = ReadFileBytes(blocks / "xor.dat");
    const auto [ok, bytes] = ReadFileBytes(blocks / name);
    EXPECT_TRUE(key_ok && ok) << name;
    EXPECT_EQ(key.size(), 8u);
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    for (size_t p = 0; p < out.size(); ++p) out[p] ^= uint8_t(key[p % 8]);
    return out;
}

/** Overwrites bytes of a file at an offset, obfuscating them as the node stores them. */
void BlockStorePatch(const fs::path& blocks, const std::string& name, uint64_t offset, const std::vector<uint8_t>& plain)
{
    const auto [key_ok, key] = ReadFileBytes(blocks / "xor.dat");
    ASSERT_TRUE(key_ok);
    std::fstream f{blocks / name, std::ios::in | std::ios::out | std::ios::binary};
    ASSERT_TRUE(f.good());
    f.seekp(std::streamoff(offset));
    for (size_t i = 0; i < plain.size(); ++i) f.put(char(plain[i] ^ uint8_t(key[(offset + i) % 8])));
}

/** Overwrites the length a record states (the 8 bytes at offset, after its message start). */
void BlockStorePatchLength(const fs::path& blocks, const std::string& name, uint64_t offset, uint64_t length)
{
    std::vector<uint8_t> le(8);
    for (int i = 0; i < 8; ++i) le[size_t(i)] = uint8_t(length >> (8 * i));
    BlockStorePatch(blocks, name, offset, le);
}

std::vector<uint8_t> BlockStoreSerialized(const CBlock& block)
{
    DataStream s;
    s << TX_WITH_WITNESS(block);
    const auto bytes = MakeUCharSpan(s);
    return {bytes.begin(), bytes.end()};
}

/** A block on top of prev (genesis parent when null) with one coinbase carrying `pad` bytes, mined
 *  on regtest for its work kind unless told not to. */
CBlock BlockStoreBlock(const CBlockIndex* prev, const Consensus::Params& params, uint8_t kind = 0, size_t pad = 0, bool mine = true,
                       uint32_t salt = 0)
{
    CBlock block;
    block.nVersion = 0x20000004;
    block.SetWorkKind(kind);
    if (prev) block.hashPrevBlock = prev->GetBlockHash();
    block.nHeight = prev ? prev->nHeight + 1 : 0;
    block.nTime = 1'800'000'000 + 600 * uint32_t(block.nHeight) + salt;
    block.nBits = 0x207fffff;
    CMutableTransaction cb;
    cb.vin.resize(1);
    cb.vin[0].scriptSig = CScript() << std::vector<uint8_t>{uint8_t(block.nHeight), uint8_t(block.nHeight >> 8), uint8_t(salt)};
    cb.vout.resize(1);
    cb.vout[0].nValue = 50;
    cb.vout[0].scriptPubKey = CScript() << OP_RETURN << std::vector<uint8_t>(pad, 0xab);
    block.vtx.push_back(MakeTransactionRef(std::move(cb)));
    block.hashMerkleRoot = block.vtx[0]->GetHash().ToUint256();
    block.nTxCount = 1;
    if (mine) {
        for (int tries = 0; tries < 100000 && !CheckProofOfWork(block, params); ++tries) ++block.nNonce;
        EXPECT_TRUE(CheckProofOfWork(block, params)) << int(kind);
    }
    return block;
}

/** Adds the block to the index as stored at pos, as block acceptance does. */
CBlockIndex* BlockStoreAccept(node::BlockManager& man, const CBlock& block, const FlatFilePos& pos) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CBlockIndex* best{nullptr};
    CBlockIndex* entry = man.AddToBlockIndex(block, best);
    entry->nTx = uint32_t(block.vtx.size());
    entry->nFile = pos.nFile;
    entry->nDataOffset = pos.nPos;
    entry->nStatus |= BLOCK_HAVE_DATA;
    entry->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
    man.m_dirty_index_entries.insert(entry);
    return entry;
}

/** Undo data of n transactions, each spending coins of varied heights and kinds. */
CBlockUndo BlockStoreUndo(int n, uint32_t salt)
{
    CBlockUndo undo;
    for (int t = 0; t < n; ++t) {
        CTxUndo tx;
        for (int i = 0; i <= t % 3; ++i) {
            CTxOut out{CAmount(1000 * (t + 1) + i + salt), CScript() << OP_DUP << std::vector<uint8_t>(20 + i, uint8_t(t + salt))};
            tx.vprevout.emplace_back(out, int(salt + t * 7 + i), (t + i) % 2 == 0);
        }
        undo.vtxundo.push_back(std::move(tx));
    }
    return undo;
}

std::vector<uint8_t> BlockStoreBytes(const CBlockUndo& undo)
{
    DataStream s;
    s << undo;
    const auto bytes = MakeUCharSpan(s);
    return {bytes.begin(), bytes.end()};
}

uint64_t BlockStoreLE64(const std::vector<uint8_t>& v, size_t at)
{
    uint64_t x{0};
    for (int i = 7; i >= 0; --i) x = (x << 8) | v.at(at + size_t(i));
    return x;
}

} // namespace

TEST(BlockStorageTest, GenesisRecordOnDiskAndReadBack)
{
    for (const bool fast_prune : {false, true}) {
        BlockStoreEnv env;
        auto man = env.Make(fast_prune);
        const CBlock& genesis = env.params.GenesisBlock();
        const Consensus::Params& consensus = env.params.GetConsensus();
        // The genesis block misses its own target: only the exemption lets it be read back.
        const std::optional<uint8_t> kind = WorkKindIndexOf(genesis, consensus);
        ASSERT_TRUE(kind.has_value());
        EXPECT_FALSE(Consensus::WorkKindByIndex(*kind)->CheckWork(genesis, genesis.nBits, consensus));

        LOCK(cs_main);
        const FlatFilePos pos = man->WriteBlock(genesis, 0);
        EXPECT_EQ(pos, (FlatFilePos{0, 12}));
        EXPECT_EQ(fs::file_size(env.blocks / "blk00000.dat"), fast_prune ? 16384u : 16777216u);
        EXPECT_FALSE(fs::exists(env.blocks / "blk00001.dat"));

        const std::vector<uint8_t> plain = BlockStorePlainFile(env.blocks, "blk00000.dat");
        const std::vector<uint8_t> expected = BlockStoreSerialized(genesis);
        const auto magic = env.params.MessageStart();
        ASSERT_EQ(HexStr(std::span{plain}.first(4)), HexStr(magic));
        EXPECT_EQ(HexStr(magic), "fce71ec7");
        EXPECT_EQ(BlockStoreLE64(plain, 4), expected.size());
        EXPECT_EQ(HexStr(std::span{plain}.subspan(12, expected.size())), HexStr(expected));
        // The pre-allocated tail is zeros on disk, not obfuscated data.
        const auto [raw_ok, raw_file] = ReadFileBytes(env.blocks / "blk00000.dat");
        ASSERT_TRUE(raw_ok);
        for (size_t p = 12 + expected.size(); p < raw_file.size(); p += 997) ASSERT_EQ(raw_file[p], '\0') << p;
        const CBlockFileInfo info = man->FileInfo(0);
        EXPECT_EQ(info.nSize, expected.size() + 12);
        EXPECT_EQ(info.nBlocks, 1u);
        EXPECT_EQ(info.nTimeFirst, genesis.nTime);
        EXPECT_EQ(man->DirtyFiles(), (std::set<int>{0}));

        CBlock by_pos;
        ASSERT_TRUE(man->ReadBlock(by_pos, pos, GetBlockIdentity(genesis)));
        EXPECT_EQ(BlockStoreSerialized(by_pos), expected);
        std::vector<std::byte> raw;
        ASSERT_TRUE(man->ReadRawBlock(raw, pos));
        EXPECT_EQ(HexStr(raw), HexStr(expected));

        CBlockIndex* entry = BlockStoreAccept(*man, genesis, pos);
        CBlock by_entry;
        {
                    ASSERT_TRUE(man->ReadBlock(by_entry, *entry));
        }
        EXPECT_EQ(BlockStoreSerialized(by_entry), expected);
    }
}

TEST(BlockStorageTest, RollOverLimitsAndFinalization)
{
    struct Case {
        const char* name;
        bool fast_prune;
        uint64_t used;     // used size of the current file 0
        uint64_t add;      // record size
        bool undo_caught_up;
        int expect_file;
    };
    const Case cases[]{
        {"reaches the limit exactly", false, 134'217'000, 728, true, 1},
        {"one byte below the limit", false, 134'217'000, 727, true, 0},
        {"undo lagging", false, 134'217'000, 728, false, 1},
        {"over-sized into a used file", false, 1000, 200'000'000, true, 1},
        {"over-sized into an empty file", false, 0, 200'000'000, true, 0},
        {"fast prune over-sized", true, 100, 70'000, true, 1},
        {"fast prune fits", true, 100, 65'000, true, 0},
    };
    for (const Case& c : cases) {
        BlockStoreEnv env;
        auto man = env.Make(c.fast_prune);
        CBlockFileInfo info;
        info.nBlocks = c.used ? 3 : 0;
        info.nSize = c.used;
        info.nUndoSize = 300;
        info.nHeightFirst = c.used ? 1 : 0;
        info.nHeightLast = c.used ? 3 : 0;
        man->SetFileInfo(0, info);
        man->SetCursor(node::BlockfileType::NORMAL, node::BlockfileCursor{0, c.undo_caught_up ? 3 : 2});
        // A rev file with pre-allocated space beyond the 300 bytes in use.
        bool out_of_space{false};
        ASSERT_EQ(man->UndoFileSeq().Allocate(FlatFilePos{0, 0}, 300, out_of_space), UNDOFILE_CHUNK_SIZE);

        LogCapture log;
        LOCK(cs_main);
        const FlatFilePos pos = man->FindNextBlockPos(c.add, 4, 1'800'000'000);
        EXPECT_EQ(pos, (FlatFilePos{c.expect_file, c.expect_file == 0 ? c.used : 0})) << c.name;
        EXPECT_TRUE(env.notifications.fatal.empty()) << c.name;
        EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->file_num, c.expect_file) << c.name;
        const CBlockFileInfo now = man->FileInfo(c.expect_file);
        EXPECT_EQ(now.nSize, (c.expect_file == 0 ? c.used : 0) + c.add) << c.name;
        EXPECT_EQ(now.nHeightLast, 4u) << c.name;
        EXPECT_TRUE(man->DirtyFiles().contains(c.expect_file)) << c.name;
        if (c.expect_file == 1) {
            // The left file is cut to its used size; its undo file only when undo had caught up.
            EXPECT_EQ(fs::file_size(env.blocks / "blk00000.dat"), c.used) << c.name;
            EXPECT_EQ(fs::file_size(env.blocks / "rev00000.dat"), c.undo_caught_up ? 300u : UNDOFILE_CHUNK_SIZE) << c.name;
            EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->undo_height, 0) << c.name;
            // Every used size stays below the limit, except a record too big for any file alone.
            const uint64_t chunk = c.fast_prune ? BLOCKFILE_CHUNK_SIZE_FAST_PRUNE : BLOCKFILE_CHUNK_SIZE;
            EXPECT_EQ(fs::file_size(env.blocks / "blk00001.dat"), (c.add + chunk - 1) / chunk * chunk) << c.name;
        } else {
            EXPECT_EQ(fs::file_size(env.blocks / "rev00000.dat"), UNDOFILE_CHUNK_SIZE) << c.name;
            EXPECT_FALSE(fs::exists(env.blocks / "blk00001.dat")) << c.name;
        }
    }
}

TEST(BlockStorageTest, RollOverFlushFailureIsReportedNotPassedOn)
{
    BlockStoreEnv env;
    auto man = env.Make();
    CBlockFileInfo info;
    info.nBlocks = 1;
    info.nSize = 134'217'000;
    info.nUndoSize = 10;
    info.nHeightLast = 3;
    man->SetFileInfo(0, info);
    man->SetCursor(node::BlockfileType::NORMAL, node::BlockfileCursor{0, 3});
    // Neither file of number 0 can be opened as a file.
    fs::create_directories(env.blocks / "blk00000.dat");
    fs::create_directories(env.blocks / "rev00000.dat");
    LogCapture log;
    LOCK(cs_main);
    EXPECT_EQ(man->FindNextBlockPos(728, 4, 1), (FlatFilePos{1, 0}));
    EXPECT_EQ(env.notifications.flush,
              (std::vector<std::string>{"Flushing block file to disk failed. This is likely the result of an I/O error.",
                                        "Flushing undo file to disk failed. This is likely the result of an I/O error."}));
    EXPECT_TRUE(env.notifications.fatal.empty());
    EXPECT_TRUE(log.Contains("Failed to flush previous block file 00000 (finalize=1, finalize_undo=1) before opening new block file 00001"));
    EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->file_num, 1);
}

TEST(BlockStorageTest, FatalSizesAndFullDisk)
{
    BlockStoreEnv env;
    auto man = env.Make(/*fast_prune=*/false, /*prune=*/600 << 20);
    LOCK(cs_main);
    EXPECT_TRUE(man->FindNextBlockPos(std::numeric_limits<uint64_t>::max(), 1, 1).IsNull());
    ASSERT_EQ(env.notifications.fatal, (std::vector<std::string>{"Block is too large to store on this platform."}));

    // A record no disk can hold: the free-space check refuses its pre-allocation.
    EXPECT_TRUE(man->FindNextBlockPos(uint64_t{1} << 62, 1, 1).IsNull());
    ASSERT_EQ(env.notifications.fatal.size(), 2u);
    // Naming the directory, what it has and what the chunks of the record would take with the 50 MiB kept free.
    const std::string too_low{"Disk space is too low for " + QuotePath(fs::PathToString(env.blocks)) + ": "};
    EXPECT_TRUE(env.notifications.fatal[1].starts_with(too_low)) << env.notifications.fatal[1];
    EXPECT_TRUE(env.notifications.fatal[1].ends_with(" MiB free, at least 4398046511154 MiB needed.")) << env.notifications.fatal[1];
    EXPECT_FALSE(fs::exists(env.blocks / "blk00000.dat"));
    EXPECT_FALSE(man->PruneCheckPending());

    // A block that fits: pre-allocation in prune mode asks for a pruning check.
    const FlatFilePos pos = man->WriteBlock(BlockStoreBlock(nullptr, env.params.GetConsensus()), 1);
    EXPECT_FALSE(pos.IsNull());
    EXPECT_TRUE(man->PruneCheckPending());

    BlockValidationState state;
    FlatFilePos undo_pos;
    EXPECT_FALSE(man->FindUndoPos(state, pos.nFile, undo_pos, uint64_t{1} << 62));
    EXPECT_TRUE(state.IsError());
    EXPECT_TRUE(state.GetRejectReason().starts_with(too_low)) << state.GetRejectReason();
    EXPECT_TRUE(state.GetRejectReason().ends_with(" MiB free, at least 4398046511154 MiB needed.")) << state.GetRejectReason();
    EXPECT_EQ(env.notifications.fatal.back(), state.GetRejectReason());
    EXPECT_FALSE(fs::exists(env.blocks / "rev00000.dat"));
}

TEST(BlockStorageTest, UpdateBlockInfoAndFlushesWithoutFiles)
{
    BlockStoreEnv env;
    auto man = env.Make();
    // Nothing stored yet: flushing has nothing to do, and no snapshot cursor exists.
    EXPECT_TRUE(man->FlushBlockFile(0, true, true));
    {
        LOCK(cs_main);
        man->m_snapshot_height = 100;
        EXPECT_TRUE(man->FlushCursorBlockFile(150));
        EXPECT_EQ(man->BlockFileInfoAt(0), nullptr);
        man->m_snapshot_height.reset();
    }
    EXPECT_TRUE(env.notifications.flush.empty());

    const CBlock block = BlockStoreBlock(nullptr, env.params.GetConsensus());
    const uint64_t size = BlockStoreSerialized(block).size();
    man->SetCursor(node::BlockfileType::NORMAL, node::BlockfileCursor{3, 7});
    LOCK(cs_main);
    man->UpdateBlockInfo(block, 10, FlatFilePos{5, 112});
    EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->ToString(), "BlockfileCursor(file_num=5, undo_height=0)");
    CBlockFileInfo five = man->FileInfo(5);
    EXPECT_EQ(five.nBlocks, 1u);
    EXPECT_EQ(five.nSize, 112 + size);
    EXPECT_EQ(five.nHeightFirst, 10u);
    EXPECT_EQ(five.nHeightLast, 10u);

    man->UpdateBlockInfo(block, 4, FlatFilePos{2, 12});
    EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->ToString(), "BlockfileCursor(file_num=5, undo_height=0)");
    EXPECT_EQ(man->FileInfo(2).nSize, 12 + size);
    // An earlier block of the same file: the used size keeps its maximum, the lowest height drops.
    man->UpdateBlockInfo(block, 9, FlatFilePos{5, 12});
    five = man->FileInfo(5);
    EXPECT_EQ(five.nBlocks, 2u);
    EXPECT_EQ(five.nSize, 112 + size);
    EXPECT_EQ(five.nHeightFirst, 9u);
    EXPECT_EQ(man->DirtyFiles(), (std::set<int>{2, 5}));
    ASSERT_NE(man->BlockFileInfoAt(5), nullptr);
    EXPECT_EQ(man->BlockFileInfoAt(5)->nBlocks, 2u);
    EXPECT_EQ(man->BlockFileInfoAt(6), nullptr);

    // The snapshot cursor comes into being with its first block.
    man->m_snapshot_height = 100;
    man->UpdateBlockInfo(block, 100, FlatFilePos{1, 12});
    EXPECT_EQ(man->GetCursor(node::BlockfileType::ASSUMED)->file_num, 1);
    EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->file_num, 5);
    // A stored block counts only once some file has been pruned.
    CBlockIndex gone;
    gone.nTx = 1;
    EXPECT_FALSE(man->BlockDataMissing(gone));
    man->m_have_pruned = true;
    EXPECT_TRUE(man->BlockDataMissing(gone));
    gone.nStatus |= BLOCK_HAVE_DATA;
    EXPECT_FALSE(man->BlockDataMissing(gone));
}

TEST(BlockStorageTest, ReadRawBlockRejectsBadRecords)
{
    BlockStoreEnv env;
    auto man = env.Make();
    const CBlock block = BlockStoreBlock(nullptr, env.params.GetConsensus());
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = man->WriteBlock(block, 1);
    }
    ASSERT_EQ(pos, (FlatFilePos{0, 12}));
    std::vector<std::byte> raw;

    {
        LogCapture log;
        EXPECT_FALSE(man->ReadRawBlock(raw, FlatFilePos{0, 8}));
        EXPECT_TRUE(log.Contains("ReadRawBlock: OpenBlockFile failed for FlatFilePos(nFile=0, nPos=8)"));
        EXPECT_FALSE(log.Contains("Unable to open file"));
        EXPECT_FALSE(man->ReadRawBlock(raw, FlatFilePos{}));
        EXPECT_TRUE(log.Contains("ReadRawBlock: OpenBlockFile failed for FlatFilePos(nFile=-1, nPos=0)"));
        EXPECT_FALSE(man->ReadRawBlock(raw, FlatFilePos{7, 12}));
        EXPECT_TRUE(log.Contains("ReadRawBlock: OpenBlockFile failed for FlatFilePos(nFile=7, nPos=12)"));
    }
    {
        LogCapture log;
        BlockStorePatch(env.blocks, "blk00000.dat", 0, {0xde, 0xad, 0xbe, 0xef});
        EXPECT_FALSE(man->ReadRawBlock(raw, pos));
        EXPECT_TRUE(log.Contains("ReadRawBlock: Block magic mismatch for FlatFilePos(nFile=0, nPos=12): deadbeef versus expected fce71ec7"));
        BlockStorePatch(env.blocks, "blk00000.dat", 0, {0xfc, 0xe7, 0x1e, 0xc7});
        ASSERT_TRUE(man->ReadRawBlock(raw, pos));
    }
    {
        // A length far beyond the file fails before anything of that size is allocated.
        LogCapture log;
        BlockStorePatch(env.blocks, "blk00000.dat", 4, {0, 0, 0, 0, 0, 0, 0, 0x40});
        EXPECT_FALSE(man->ReadRawBlock(raw, pos));
        EXPECT_TRUE(log.Contains("ReadRawBlock: Block length 4611686018427387904 exceeds remaining file bytes for FlatFilePos(nFile=0, nPos=12)"));
        // The pre-allocated tail counts as file bytes; one byte past the physical end does not.
        const uint64_t rest = BLOCKFILE_CHUNK_SIZE - 12;
        BlockStorePatchLength(env.blocks, "blk00000.dat", 4, rest);
        EXPECT_TRUE(man->ReadRawBlock(raw, pos));
        EXPECT_EQ(raw.size(), rest);
        BlockStorePatchLength(env.blocks, "blk00000.dat", 4, rest + 1);
        EXPECT_FALSE(man->ReadRawBlock(raw, pos));
    }
    {
        // A record cut short by the end of its file, once finalized.
        const uint64_t size = BlockStoreSerialized(block).size();
        BlockStorePatchLength(env.blocks, "blk00000.dat", 4, size);
        fs::resize_file(env.blocks / "blk00000.dat", 12 + size - 1);
        LogCapture log;
        EXPECT_FALSE(man->ReadRawBlock(raw, pos));
        EXPECT_TRUE(log.Contains(strprintf("ReadRawBlock: Block length %u exceeds remaining file bytes for FlatFilePos(nFile=0, nPos=12)", size)));
        CBlock out;
        EXPECT_FALSE(man->ReadBlock(out, pos));
        EXPECT_TRUE(out.IsNull());
    }
}

TEST(BlockStorageTest, ReadRawBlockAcrossTheEndOfItsFirstRead)
{
    // The storage header comes with the bytes after it up to RAW_READ_AHEAD: records that end within
    // that read, exactly at its end, and after it read the same, and a file that ends before the
    // record does is found so on either side.
    const size_t fits{RAW_READ_AHEAD - STORAGE_HEADER_BYTES};
    for (const size_t length : {size_t{1}, fits - 1, fits, fits + 1, fits + 1000}) {
        SCOPED_TRACE(length);
        BlockStoreEnv env;
        auto man = env.Make();
        const CBlock block = BlockStoreBlock(nullptr, env.params.GetConsensus());
        const FlatFilePos pos{WITH_LOCK(cs_main, return man->WriteBlock(block, 1))};
        const std::vector<uint8_t> serialized{BlockStoreSerialized(block)};
        BlockStorePatchLength(env.blocks, "blk00000.dat", 4, length);
        std::vector<std::byte> raw;
        ASSERT_TRUE(man->ReadRawBlock(raw, pos));
        ASSERT_EQ(raw.size(), length);
        const size_t shared{std::min(length, serialized.size())};
        EXPECT_TRUE(std::equal(serialized.begin(), serialized.begin() + shared, UCharCast(raw.data())));

        fs::resize_file(env.blocks / "blk00000.dat", STORAGE_HEADER_BYTES + length - 1);
        {
            LogCapture log;
            EXPECT_FALSE(man->ReadRawBlock(raw, pos));
            EXPECT_TRUE(log.Contains(strprintf("ReadRawBlock: Block length %u exceeds remaining file bytes for FlatFilePos(nFile=0, nPos=12)", length)));
        }
        // A storage header cut short cannot be read at all.
        fs::resize_file(env.blocks / "blk00000.dat", STORAGE_HEADER_BYTES - 1);
        {
            LogCapture log;
            EXPECT_FALSE(man->ReadRawBlock(raw, pos));
            EXPECT_TRUE(log.Contains("ReadRawBlock: Read from block file failed: end of file for FlatFilePos(nFile=0, nPos=12)"));
        }
    }
}

TEST(BlockStorageTest, ReadBlockChecks)
{
    BlockStoreEnv env;
    auto man = env.Make();
    const Consensus::Params& consensus = env.params.GetConsensus();
    LOCK(cs_main);
    CBlockIndex* best{nullptr};
    CBlockIndex* genesis = man->AddToBlockIndex(env.params.GenesisBlock(), best);
    const CBlock good = BlockStoreBlock(genesis, consensus);
    const FlatFilePos good_pos = man->WriteBlock(good, 1);

    // A block whose work does not meet its target.
    CBlock weak = BlockStoreBlock(genesis, consensus, 0, 0, /*mine=*/false, /*salt=*/1);
    weak.nBits = 0x1d00ffff;
    ASSERT_FALSE(CheckProofOfWork(weak, consensus));
    const FlatFilePos weak_pos = man->WriteBlock(weak, 1);

    // Bytes that do not decode as a block, behind a valid storage header.
    const FlatFilePos junk_pos = man->FindNextBlockPos(12 + 5, 1, 1);
    {
        AutoFile f{man->OpenBlockFile(junk_pos)};
        f << env.params.MessageStart() << uint64_t{5} << uint8_t{1} << uint8_t{2} << uint8_t{3} << uint8_t{4} << uint8_t{5};
        ASSERT_EQ(f.fclose(), 0);
    }

    LogCapture log;
    CBlock out;
    EXPECT_TRUE(man->ReadBlock(out, good_pos, GetBlockIdentity(good)));
    EXPECT_TRUE(man->ReadBlock(out, good_pos));
    const uint256 other{uint8_t{7}};
    EXPECT_FALSE(man->ReadBlock(out, good_pos, other));
    EXPECT_TRUE(log.Contains(strprintf("GetHash() doesn't match index at %s while reading block (%s != %s)", good_pos.ToString(),
                                       GetBlockIdentity(good).ToString(), other.ToString())));

    EXPECT_FALSE(man->ReadBlock(out, weak_pos));
    EXPECT_TRUE(log.Contains(strprintf("ReadBlock: Errors in block header at %s", weak_pos.ToString())));

    EXPECT_FALSE(man->ReadBlock(out, FlatFilePos{junk_pos.nFile, junk_pos.nPos + 12}));
    EXPECT_TRUE(log.Contains(strprintf("ReadBlock: Deserialize or I/O error - SpanReader::read(): end of data at %s",
                                       FlatFilePos{junk_pos.nFile, junk_pos.nPos + 12}.ToString())));
}

TEST(BlockStorageTest, ReadBlockByEntryRefusesAMutatedHeader)
{
    BlockStoreEnv env;
    auto man = env.Make();
    const Consensus::Params& consensus = env.params.GetConsensus();
    LOCK(cs_main);
    CBlockIndex* best{nullptr};
    CBlockIndex* genesis = man->AddToBlockIndex(env.params.GenesisBlock(), best);
    // Kind 1: its id covers only the first 80 header bytes.
    const CBlock honest = BlockStoreBlock(genesis, consensus, /*kind=*/1);
    ASSERT_TRUE(honest.fHeaderV2);
    CBlockIndex* entry = BlockStoreAccept(*man, honest, man->WriteBlock(honest, 1));
    const uint32_t status_before = entry->nStatus;

    // The same first 80 bytes with another height field: same id, same work, different header.
    CBlock mutated = honest;
    mutated.nHeight = 77;
    ASSERT_EQ(GetBlockIdentity(mutated), GetBlockIdentity(honest));
    ASSERT_TRUE(CheckProofOfWork(mutated, consensus));
    CBlockIndex* twin = man->AddToBlockIndex(honest, best);
    ASSERT_EQ(twin, entry);
    const FlatFilePos mutated_pos = man->WriteBlock(mutated, 1);

    // A count in the entry's header other than the stored block's is no mutation: acceptance keeps
    // the checked count.
    const FlatFilePos recounted_pos = man->WriteBlock(honest, 1);

    const size_t dirty_before = man->m_dirty_index_entries.size();
    CBlock out;
    {
            EXPECT_TRUE(man->ReadBlock(out, *entry));
        EXPECT_EQ(GetBlockIdentity(out), GetBlockIdentity(honest));
    }
    entry->nDataOffset = recounted_pos.nPos;
    entry->nTxCount = 9;
    {
            EXPECT_TRUE(man->ReadBlock(out, *entry));
        EXPECT_EQ(out.nTxCount, 1u);
    }
    entry->nTxCount = honest.nTxCount;
    entry->nDataOffset = mutated_pos.nPos;
    {
            LogCapture log;
        EXPECT_FALSE(man->ReadBlock(out, *entry));
        EXPECT_TRUE(log.Contains("bad-header-mutated"));
        EXPECT_TRUE(log.Contains(mutated_pos.ToString()));
        // By position alone the stored block reads fine: only the entry knows the honest header.
        EXPECT_TRUE(man->ReadBlock(out, mutated_pos, GetBlockIdentity(honest)));
    }
    EXPECT_EQ(entry->nStatus, status_before);
    EXPECT_EQ(man->m_dirty_index_entries.size(), dirty_before);

    // An entry without data fails at the position check.
    entry->nStatus &= ~uint32_t{BLOCK_HAVE_DATA};
    LogCapture log;
    EXPECT_FALSE(man->ReadBlock(out, *entry));
    EXPECT_TRUE(log.Contains("ReadRawBlock: OpenBlockFile failed for FlatFilePos(nFile=-1, nPos=0)"));
}

/** The genesis entry of a fresh store, with data, and two blocks on it: one with a payment carrying
 *  witness data that its coinbase commits to, and another of its coinbase alone. */
struct WitnessBlockOnGenesis {
    CBlockIndex* genesis;
    CBlock block;
    CBlock other;
};

WitnessBlockOnGenesis MakeWitnessBlockOnGenesis(BlockStoreManager& man, const CChainParams& params) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CBlockIndex* best{nullptr};
    CBlockIndex* genesis = man.AddToBlockIndex(params.GenesisBlock(), best);
    genesis->nStatus |= BLOCK_HAVE_DATA;
    CMutableTransaction payment;
    payment.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{uint8_t{5}}), 0});
    payment.vin[0].scriptWitness.stack = {std::vector<uint8_t>(71, 0x5a), std::vector<uint8_t>(33, 0x02)};
    payment.vout.emplace_back(1000, CScript() << OP_0 << std::vector<uint8_t>(20, 0x33));
    const CScript payout{CScript() << OP_0 << std::vector<uint8_t>(20, 0x44)};
    const Consensus::Params& consensus = params.GetConsensus();
    return {genesis, TestMineBlock(*genesis, consensus, payout, {MakeTransactionRef(std::move(payment))}),
            TestMineBlock(*genesis, consensus, payout, {}, {.salt = 1})};
}

TEST(BlockStorageTest, ReadBlockByEntryChecksTheTransactionsAgainstTheHeader)
{
    BlockStoreEnv env;
    auto man = env.Make();
    const Consensus::Params& consensus = env.params.GetConsensus();
    LOCK(cs_main);
    const WitnessBlockOnGenesis stored{MakeWitnessBlockOnGenesis(*man, env.params)};
    const CBlock& block = stored.block;
    const CBlock& other = stored.other;
    ASSERT_GE(1, consensus.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT));
    CBlockIndex* entry = BlockStoreAccept(*man, block, man->WriteBlock(block, 1));
    const FlatFilePos other_pos = man->WriteBlock(other, 1);
    const std::vector<uint8_t> plain = BlockStoreSerialized(block);
    const auto offset_of = [&](const std::vector<uint8_t>& part) {
        const auto at = std::search(plain.begin(), plain.end(), part.begin(), part.end());
        EXPECT_NE(at, plain.end());
        return uint64_t(at - plain.begin());
    };
    const CScript& coinbase_script = block.vtx[0]->vin[0].scriptSig;
    const int64_t coinbase_byte = int64_t(offset_of({coinbase_script.begin(), coinbase_script.end()}) + coinbase_script.size() - 1);
    const int64_t witness_byte = int64_t(offset_of(block.vtx[1]->vin[0].scriptWitness.stack[0]) + 10);
    // The coinbase's witness reserved value ends just before its lock time; the txids do not cover it.
    const int64_t reserved_byte = int64_t(GetSerializeSize(static_cast<const CBlockHeader&>(block)) + 1 + GetSerializeSize(TX_WITH_WITNESS(*block.vtx[0])) - 5);
    ASSERT_EQ(block.vtx[0]->vin[0].scriptWitness.stack.at(0).size(), 32u);
    const std::string damaged_line = strprintf("ReadBlock: block %s at height 1 is damaged on disk in %s", GetBlockIdentity(block).ToString(),
                                               fs::PathToString(env.blocks / "blk00000.dat"));

    struct Case {
        std::string what;
        //! Bytes of the stored copy to flip, from its data position; empty for none.
        std::vector<int64_t> flips;
        //! Where the entry says the data lies, when not at its own copy.
        std::optional<FlatFilePos> elsewhere;
        bool have_data{true};
        node::BlockReadStatus status;
        std::string log;
    };
    const Case cases[]{
        {"intact", {}, {}, true, node::BlockReadStatus::OK, ""},
        {"a coinbase input script byte", {coinbase_byte}, {}, true, node::BlockReadStatus::DAMAGED, "bad-txnmrklroot, hashMerkleRoot mismatch"},
        {"a witness byte", {witness_byte}, {}, true, node::BlockReadStatus::DAMAGED, "bad-witness-merkle-match"},
        {"the coinbase's witness reserved value", {reserved_byte}, {}, true, node::BlockReadStatus::DAMAGED, "bad-witness-nonce-size"},
        {"the record's message start", {-12}, {}, true, node::BlockReadStatus::DAMAGED, "Block magic mismatch"},
        {"another block's position", {}, other_pos, true, node::BlockReadStatus::DAMAGED, "GetHash() doesn't match index"},
        {"a file that is not there", {}, FlatFilePos{9, 12}, true, node::BlockReadStatus::UNREADABLE, "OpenBlockFile failed"},
        {"no data recorded", {}, {}, false, node::BlockReadStatus::UNREADABLE, "OpenBlockFile failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FlatFilePos pos = man->WriteBlock(block, 1);
        for (const int64_t flip : c.flips) {
            // The stored byte: of the block, or of the storage header in front of it.
            const uint8_t was{flip >= 0 ? plain.at(size_t(flip)) : uint8_t(env.params.MessageStart().at(size_t(flip + 12)))};
            BlockStorePatch(env.blocks, "blk00000.dat", uint64_t(int64_t(pos.nPos) + flip), {uint8_t(was ^ 0x01)});
        }
        const FlatFilePos at = c.elsewhere.value_or(pos);
        entry->nFile = at.nFile;
        entry->nDataOffset = at.nPos;
        entry->nStatus = c.have_data ? (entry->nStatus | BLOCK_HAVE_DATA) : (entry->nStatus & ~uint32_t{BLOCK_HAVE_DATA});

        LogCapture log;
        CBlock out;
        node::BlockReadStatus status{node::BlockReadStatus::OK};
        EXPECT_EQ(man->ReadBlock(out, *entry, /*low_priority=*/false, &status), c.status == node::BlockReadStatus::OK);
        EXPECT_EQ(status, c.status);
        std::vector<std::byte> raw{std::byte{1}};
        node::BlockReadStatus raw_status{node::BlockReadStatus::OK};
        EXPECT_EQ(man->ReadRawBlock(raw, *entry, /*low_priority=*/false, &raw_status), c.status == node::BlockReadStatus::OK);
        EXPECT_EQ(raw_status, c.status);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        EXPECT_EQ(log.Contains(damaged_line), c.status == node::BlockReadStatus::DAMAGED) << log.Text();
        if (c.status == node::BlockReadStatus::OK) {
            EXPECT_EQ(GetBlockIdentity(out), GetBlockIdentity(block));
            // Validation does not compute the roots again for a block read back.
            EXPECT_TRUE(out.m_merkle_root_checked);
            EXPECT_TRUE(out.m_witness_commitment_checked);
            EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), reinterpret_cast<const uint8_t*>(raw.data()) + raw.size()),
                      plain);
        } else {
            EXPECT_TRUE(out.IsNull());
            EXPECT_TRUE(raw.empty());
        }
    }
    // Nothing about the entry changes: damage is for the caller to handle.
    EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0u);
}

TEST(BlockStorageTest, CheckedRawReadOfBlocksWithManyTransactions)
{
    // Around the count of ids a read holds in place, and well past it: the ids of the last
    // transaction still count towards both roots.
    BlockStoreEnv env;
    auto man = env.Make();
    const Consensus::Params& consensus = env.params.GetConsensus();
    LOCK(cs_main);
    const CBlockIndex* genesis{MakeWitnessBlockOnGenesis(*man, env.params).genesis};
    const CScript payout{CScript() << OP_0 << std::vector<uint8_t>(20, 0x44)};
    for (const size_t payments : {size_t{WIRE_BLOCK_INLINE_IDS} - 1, size_t{WIRE_BLOCK_INLINE_IDS}, size_t{40}}) {
        SCOPED_TRACE(payments);
        std::vector<CTransactionRef> txs;
        for (size_t i = 0; i < payments; ++i) {
            CMutableTransaction payment;
            payment.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{uint8_t(i + 1)}), uint32_t(i)});
            payment.vin[0].scriptWitness.stack = {std::vector<uint8_t>(71, uint8_t(i)), std::vector<uint8_t>(33, 0x02)};
            payment.vout.emplace_back(1000 + CAmount(i), CScript() << OP_0 << std::vector<uint8_t>(20, 0x33));
            txs.push_back(MakeTransactionRef(std::move(payment)));
        }
        const CBlock block{TestMineBlock(*genesis, consensus, payout, txs, {.salt = int64_t(payments)})};
        ASSERT_EQ(block.vtx.size(), payments + 1);
        const std::vector<uint8_t> plain = BlockStoreSerialized(block);
        const CTransaction& last{*block.vtx.back()};
        // The last transaction's bytes end the block: its lock time, its witness stacks before it,
        // and its output's value before those.
        const uint64_t last_start{plain.size() - GetSerializeSize(TX_WITH_WITNESS(last))};
        const int64_t witness_byte{int64_t(plain.size() - 4 - 33 - 2)};
        const int64_t value_byte{int64_t(last_start + 4 + 2 + 1 + 36 + 1 + 4 + 1)};
        ASSERT_EQ(plain.at(size_t(value_byte)), uint8_t((1000 + payments - 1) & 0xff));
        struct Case {
            std::string what;
            std::optional<int64_t> flip;
            std::string log;
        };
        const Case cases[]{
            {"intact", {}, ""},
            {"the last transaction's witness", witness_byte, "bad-witness-merkle-match"},
            {"the last transaction's output value", value_byte, "bad-txnmrklroot, hashMerkleRoot mismatch"},
        };
        CBlockIndex* entry = BlockStoreAccept(*man, block, man->WriteBlock(block, 1));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const FlatFilePos pos = man->WriteBlock(block, 1);
            entry->nFile = pos.nFile;
            entry->nDataOffset = pos.nPos;
            if (c.flip) BlockStorePatch(env.blocks, "blk00000.dat", pos.nPos + uint64_t(*c.flip), {uint8_t(plain.at(size_t(*c.flip)) ^ 0x01)});
            LogCapture log;
            std::vector<std::byte> raw;
            node::BlockReadStatus status{node::BlockReadStatus::OK};
            EXPECT_EQ(man->ReadRawBlock(raw, *entry, /*low_priority=*/false, &status), !c.flip);
            EXPECT_EQ(status, c.flip ? node::BlockReadStatus::DAMAGED : node::BlockReadStatus::OK);
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
            if (!c.flip) {
                EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), reinterpret_cast<const uint8_t*>(raw.data()) + raw.size()),
                          plain);
            }
            // The decoded read agrees.
            CBlock out;
            EXPECT_EQ(man->ReadBlock(out, *entry), !c.flip);
        }
    }
}

TEST(BlockStorageTest, ARecordWhoseLengthIsNotItsBlocksIsDamaged)
{
    BlockStoreEnv env;
    auto man = env.Make();
    LOCK(cs_main);
    // next: another record, written right after the block's, as blocks follow one another in a file.
    const WitnessBlockOnGenesis stored{MakeWitnessBlockOnGenesis(*man, env.params)};
    const CBlock& block = stored.block;
    const CBlock& next = stored.other;
    const uint64_t size = BlockStoreSerialized(block).size();
    CBlockIndex* entry = BlockStoreAccept(*man, block, man->WriteBlock(block, 1));
    const std::string damaged_line = strprintf("ReadBlock: block %s at height 1 is damaged on disk in %s", GetBlockIdentity(block).ToString(),
                                               fs::PathToString(env.blocks / "blk00000.dat"));

    struct Case {
        std::string what;
        //! The length the record states, against the block's size.
        int64_t delta;
        //! What the read logs; empty for a sound read.
        std::vector<std::string> log;
    };
    const auto longer = [&](int64_t delta, const FlatFilePos& pos) {
        return strprintf("ReadBlock: the record at %s states %u block bytes, but its block takes %u", pos.ToString(), size + delta, size);
    };
    const Case cases[]{
        {"the block's length", 0, {}},
        {"69 bytes more: the start of the next record", 69, {"@longer"}},
        {"one byte more", 1, {"@longer"}},
        {"one byte less", -1, {"Deserialize or I/O error - SpanReader::", "end of data"}},
        {"half the block", -int64_t(size / 2), {"Deserialize or I/O error - SpanReader::", "end of data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The block, then another record right after it, as blocks follow one another in a file.
        const FlatFilePos pos = man->WriteBlock(block, 1);
        man->WriteBlock(next, 1);
        BlockStorePatchLength(env.blocks, "blk00000.dat", pos.nPos - 8, size + c.delta);
        entry->nFile = pos.nFile;
        entry->nDataOffset = pos.nPos;
        const bool sound{c.log.empty()};
        std::vector<std::string> expected;
        for (const std::string& line : c.log) expected.push_back(line == "@longer" ? longer(c.delta, pos) : line);

        LogCapture log;
        CBlock out;
        node::BlockReadStatus status{node::BlockReadStatus::OK};
        EXPECT_EQ(man->ReadBlock(out, *entry, /*low_priority=*/false, &status), sound);
        EXPECT_EQ(status, sound ? node::BlockReadStatus::OK : node::BlockReadStatus::DAMAGED);
        std::vector<std::byte> raw;
        node::BlockReadStatus raw_status{node::BlockReadStatus::OK};
        EXPECT_EQ(man->ReadRawBlock(raw, *entry, /*low_priority=*/false, &raw_status), sound);
        EXPECT_EQ(raw_status, status);
        EXPECT_EQ(raw.size(), sound ? size : 0u);
        CBlock by_pos;
        EXPECT_EQ(man->ReadBlock(by_pos, pos, GetBlockIdentity(block)), sound);
        for (const std::string& line : expected) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
        EXPECT_EQ(log.Contains(damaged_line), !sound) << log.Text();
    }
}

TEST(BlockStorageTest, LowPriorityReadRestoresTheIoClass)
{
    BlockStoreEnv env;
    auto man = env.Make();
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = man->WriteBlock(BlockStoreBlock(nullptr, env.params.GetConsensus()), 1);
    }
    const int best_effort_4 = (2 << 13) | 4;
    if (SetIoPriority(best_effort_4) != 0 || GetIoPriority() != best_effort_4) GTEST_SKIP() << "I/O priorities not available";
    std::vector<std::byte> raw;
    EXPECT_TRUE(man->ReadRawBlock(raw, pos, /*low_priority=*/true));
    EXPECT_EQ(GetIoPriority(), best_effort_4);
    // Restored on a failing way out as well.
    EXPECT_FALSE(man->ReadRawBlock(raw, FlatFilePos{9, 12}, /*low_priority=*/true));
    EXPECT_EQ(GetIoPriority(), best_effort_4);
    CBlock out;
    EXPECT_FALSE(man->ReadBlock(out, pos, uint256{uint8_t{1}}, /*low_priority=*/true));
    EXPECT_EQ(GetIoPriority(), best_effort_4);
}

TEST(BlockStorageUndoTest, UndoFormBytes)
{
    struct Case {
        const char* name;
        Coin coin;
        std::string prefix; // hex of the coin's first bytes
    };
    const CTxOut out{CAmount{100000000}, CScript() << OP_1};
    const Case cases[]{
        {"height 100, not coinbase", Coin{out, 100, false}, "804800"},
        {"height 100, coinbase", Coin{out, 100, true}, "804900"},
        {"height 0, coinbase", Coin{out, 0, true}, "01"},
        {"height 0, not coinbase", Coin{out, 0, false}, "00"},
        {"height 63", Coin{out, 63, false}, "7e00"},
    };
    for (const Case& c : cases) {
        CBlockUndo undo;
        undo.vtxundo.resize(1);
        undo.vtxundo[0].vprevout.push_back(c.coin);
        const std::string hex = HexStr(BlockStoreBytes(undo));
        // One transaction, one coin; the compressed output (amount code 9, then a 1-byte script) ends it.
        EXPECT_EQ(hex, "0101" + c.prefix + "09" + "0751") << c.name;

        CBlockUndo back;
        DataStream s{BlockStoreBytes(undo)};
        s >> back;
        ASSERT_EQ(back.vtxundo.size(), 1u);
        ASSERT_EQ(back.vtxundo[0].vprevout.size(), 1u);
        EXPECT_EQ(back.vtxundo[0].vprevout[0].nHeight, c.coin.nHeight) << c.name;
        EXPECT_EQ(back.vtxundo[0].vprevout[0].fCoinBase, c.coin.fCoinBase) << c.name;
        EXPECT_EQ(back.vtxundo[0].vprevout[0].out, out) << c.name;
    }
    // The byte after the code is read as a VARINT whatever its value, and ignored.
    CBlockUndo back;
    DataStream s{ParseHex("01018048" "8123" "09" "0751")};
    s >> back;
    EXPECT_EQ(back.vtxundo.at(0).vprevout.at(0).nHeight, 100u);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(HexStr(BlockStoreBytes(CBlockUndo{})), "00");
}

namespace {

/** A manager with a stored chain genesis -> b1 -> b2, each entry holding its block's data. */
struct BlockStoreUndoChain {
    BlockStoreEnv env;
    std::unique_ptr<BlockStoreManager> man{env.Make()};
    std::vector<CBlockIndex*> entries;

    BlockStoreUndoChain()
    {
        LOCK(cs_main);
        const CBlock& genesis = env.params.GenesisBlock();
        entries.push_back(BlockStoreAccept(*man, genesis, man->WriteBlock(genesis, 0)));
        for (int h = 1; h <= 2; ++h) {
            const CBlock b = BlockStoreBlock(entries.back(), env.params.GetConsensus());
            entries.push_back(BlockStoreAccept(*man, b, man->WriteBlock(b, h)));
        }
    }
};

} // namespace

TEST(BlockStorageUndoTest, CoinbaseOnlyRecordBytes)
{
    BlockStoreUndoChain chain;
    BlockStoreManager& man = *chain.man;
    CBlockIndex* b1 = chain.entries[1];
    BlockValidationState state;
    LOCK(cs_main);
    ASSERT_TRUE(man.WriteBlockUndo(CBlockUndo{}, state, *b1));
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(man.FileInfo(0).nUndoSize, 45u);
    EXPECT_EQ(b1->nUndoOffset, 12u);
    EXPECT_TRUE(b1->nStatus & BLOCK_HAVE_UNDO);
    EXPECT_TRUE(man.m_dirty_index_entries.contains(b1));
    EXPECT_EQ(man.GetCursor(node::BlockfileType::NORMAL)->undo_height, 1);
    EXPECT_EQ(fs::file_size(chain.env.blocks / "rev00000.dat"), UNDOFILE_CHUNK_SIZE);

    const std::vector<uint8_t> plain = BlockStorePlainFile(chain.env.blocks, "rev00000.dat");
    // Checksum: double SHA-256 of the regtest genesis id (internal order) and the byte 0x00,
    // computed independently of this code base.
    EXPECT_EQ(chain.entries[0]->GetBlockHash().ToString(), "f884e2cb3c7ac471f28b0e908acea468e5a5fa0ebfd2b4fc196c9b33371cbcf0");
    EXPECT_EQ(HexStr(std::span{plain}.first(45)),
              "fce71ec7" "0100000000000000" "00" "9428528d0c447a604799832cf5a0442f64ad58cc328d61d8f55cebea93985fc7");
    EXPECT_EQ(ReadFileBytes(chain.env.blocks / "rev00000.dat").second.at(45), '\0');

    // Written once: a second call changes nothing.
    ASSERT_TRUE(man.WriteBlockUndo(BlockStoreUndo(3, 1), state, *b1));
    EXPECT_EQ(man.FileInfo(0).nUndoSize, 45u);
    EXPECT_EQ(b1->nUndoOffset, 12u);
    CBlockUndo back;
    ASSERT_TRUE(man.ReadBlockUndo(back, *b1));
    EXPECT_TRUE(back.vtxundo.empty());
}

TEST(BlockStorageUndoTest, RoundTripAndReadFailures)
{
    BlockStoreUndoChain chain;
    BlockStoreManager& man = *chain.man;
    CBlockIndex* b1 = chain.entries[1];
    CBlockIndex* b2 = chain.entries[2];
    BlockValidationState state;
    // A script too long to be stored whole reads back as an unspendable placeholder, and its
    // skipped bytes still count into the checksum.
    CBlockUndo undo1 = BlockStoreUndo(5, 3);
    const std::vector<uint8_t> long_script(10'001, 0x61);
    undo1.vtxundo[0].vprevout.emplace_back(CTxOut{CAmount{5}, CScript(long_script.begin(), long_script.end())}, 9, false);
    const CBlockUndo undo2 = BlockStoreUndo(2, 9);
    {
        LOCK(cs_main);
        ASSERT_TRUE(man.WriteBlockUndo(undo1, state, *b1));
        ASSERT_TRUE(man.WriteBlockUndo(undo2, state, *b2));
        EXPECT_EQ(b2->nUndoOffset, b1->nUndoOffset + BlockStoreBytes(undo1).size() + 44);
        EXPECT_EQ(man.FileInfo(0).nUndoSize, BlockStoreBytes(undo1).size() + BlockStoreBytes(undo2).size() + 88);
    }
    CBlockUndo back;
    ASSERT_TRUE(man.ReadBlockUndo(back, *b2));
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(undo2));
    ASSERT_TRUE(man.ReadBlockUndo(back, *b1));
    ASSERT_EQ(back.vtxundo[0].vprevout.size(), undo1.vtxundo[0].vprevout.size());
    EXPECT_EQ(back.vtxundo[0].vprevout.back().out.scriptPubKey, CScript() << OP_RETURN);
    back.vtxundo[0].vprevout.pop_back();
    undo1.vtxundo[0].vprevout.pop_back();
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(undo1));

    // The same record read for an entry with another parent.
    CBlockIndex stranger;
    const uint256 stranger_id{uint8_t{5}};
    stranger.phashBlock = &stranger_id;
    stranger.pprev = chain.entries[2];
    stranger.nStatus = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
    stranger.nFile = b2->nFile;
    stranger.nUndoOffset = b2->nUndoOffset;
    {
        LogCapture log;
        EXPECT_FALSE(man.ReadBlockUndo(back, stranger));
        EXPECT_TRUE(log.Contains(strprintf("ReadBlockUndo: Checksum mismatch at FlatFilePos(nFile=0, nPos=%u)", b2->nUndoOffset)));
    }
    {
        LogCapture log;
        CBlockIndex without_undo;
        without_undo.phashBlock = &stranger_id;
        without_undo.nStatus = BLOCK_HAVE_DATA;
        EXPECT_FALSE(man.ReadBlockUndo(back, without_undo));
        EXPECT_TRUE(log.Contains("OpenUndoFile failed for FlatFilePos(nFile=-1, nPos=0) while reading block undo"));
    }
    {
        // Cut inside the last record's checksum.
        const uint64_t used = man.FileInfo(0).nUndoSize;
        fs::resize_file(chain.env.blocks / "rev00000.dat", used - 10);
        LogCapture log;
        EXPECT_FALSE(man.ReadBlockUndo(back, *b2));
        EXPECT_TRUE(log.Contains(strprintf("Deserialize or I/O error - AutoFile::read: end of file at FlatFilePos(nFile=0, nPos=%u) while reading block undo",
                                           b2->nUndoOffset)));
        EXPECT_FALSE(log.Contains("Checksum mismatch"));
    }
}

TEST(BlockStorageUndoTest, RecordsLargerThanTheReadBufferReadBackWhole)
{
    BlockStoreUndoChain chain;
    BlockStoreManager& man = *chain.man;
    CBlockIndex* b1 = chain.entries[1];
    CBlockIndex* b2 = chain.entries[2];
    BlockValidationState state;
    // About 700 KB: read in several pieces of growing size, the last ones at the largest, with the
    // checksum over all of them; a small record follows in the same file.
    const CBlockUndo large = BlockStoreUndo(12'000, 4);
    ASSERT_GT(BlockStoreBytes(large).size(), 512U * 1024);
    const CBlockUndo small = BlockStoreUndo(2, 8);
    {
        LOCK(cs_main);
        ASSERT_TRUE(man.WriteBlockUndo(large, state, *b1));
        ASSERT_TRUE(man.WriteBlockUndo(small, state, *b2));
    }
    CBlockUndo back;
    ASSERT_TRUE(man.ReadBlockUndo(back, *b1));
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(large));
    ASSERT_TRUE(man.ReadBlockUndo(back, *b2));
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(small));

    // A changed byte deep in the large record fails the read (its checksum, or the data it breaks).
    const fs::path rev{chain.env.blocks / "rev00000.dat"};
    const uint64_t at{b1->nUndoOffset + 600'000};
    {
        std::fstream file{rev, std::ios::in | std::ios::out | std::ios::binary};
        file.seekg(static_cast<std::streamoff>(at));
        char byte{0};
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x01);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(&byte, 1);
        ASSERT_TRUE(file.good());
    }
    LogCapture log;
    EXPECT_FALSE(man.ReadBlockUndo(back, *b1));
    EXPECT_TRUE(log.Contains(strprintf("at FlatFilePos(nFile=0, nPos=%u)", b1->nUndoOffset))) << log.Text();
}

TEST(BlockStorageUndoTest, HugeStoredCountFailsAtTheEndOfTheData)
{
    BlockStoreUndoChain chain;
    BlockStoreManager& man = *chain.man;
    CBlockIndex* b1 = chain.entries[1];
    BlockValidationState state;
    {
        LOCK(cs_main);
        ASSERT_TRUE(man.WriteBlockUndo(BlockStoreUndo(1, 0), state, *b1));
    }
    // Overwrite the record's data with a transaction count of 2^25 (the largest a reader takes):
    // one transaction entry in memory per count would be some 800 MB.
    // Then 100 empty transaction entries, and the end of the file.
    std::vector<uint8_t> data{0xfe, 0x00, 0x00, 0x00, 0x02};
    data.resize(data.size() + 100, 0x00);
    BlockStorePatch(chain.env.blocks, "rev00000.dat", b1->nUndoOffset, data);
    fs::resize_file(chain.env.blocks / "rev00000.dat", b1->nUndoOffset + 5 + 100);

    const auto read_fails_at_end = [&] {
        LogCapture log;
        CBlockUndo back;
        const bool ok = !man.ReadBlockUndo(back, *b1) && log.Contains("Deserialize or I/O error - AutoFile::read: end of file");
        if (!ok) std::fprintf(stderr, "%s\n", log.Text().c_str());
        return ok;
    };
#if defined(__SANITIZE_ADDRESS__) || defined(TW_SANITIZE_THREAD)
    // The sanitizers' own address-space reservations rule out a limit on it.
    EXPECT_TRUE(read_fails_at_end());
#else
    // In a child whose address space cannot take such an allocation: a reader that sized its vector
    // from the count would fail with an allocation error instead.
    RunTestInChild([&] {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::FILE* status = std::fopen("/proc/self/statm", "r");
        unsigned long pages{0};
        ASSERT_TRUE(status != nullptr && std::fscanf(status, "%lu", &pages) == 1);
        std::fclose(status);
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        EXPECT_TRUE(read_fails_at_end());
    });
#endif
}

namespace {

/** Scripts of the kinds the undo check tells apart. */
const CScript UNDO_KEY_HASH_WITNESS{CScript() << OP_0 << std::vector<uint8_t>(20, 0x21)};
const CScript UNDO_KEY_HASH{CScript() << OP_DUP << OP_HASH160 << std::vector<uint8_t>(20, 0x22) << OP_EQUALVERIFY << OP_CHECKSIG};
const CScript UNDO_SCRIPT_HASH{CScript() << OP_HASH160 << std::vector<uint8_t>(20, 0x23) << OP_EQUAL};
constexpr int32_t UNDO_CHECK_HEIGHT{200};

/**
 * A block at UNDO_CHECK_HEIGHT and its undo data: transaction 1 spends a key-hash witness coin, a
 * mature coinbase coin through a key hash and a script-hash-wrapped witness program; transaction 2
 * spends output 0 of transaction 1 and one more witness coin. change_tx2 edits transaction 2 first.
 */
std::pair<CBlock, CBlockUndo> UndoCheckBlock(const std::function<void(CMutableTransaction&)>& change_tx2 = {})
{
    const auto outside = [](uint8_t n) { return COutPoint{Txid::FromUint256(uint256{n}), 0}; };
    const std::vector<uint8_t> signature(71, 0x30);
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vout.emplace_back(50, CScript() << OP_RETURN);

    CMutableTransaction tx1;
    tx1.vin.emplace_back(outside(1));
    tx1.vin[0].scriptWitness.stack = {signature};
    tx1.vin.emplace_back(outside(2), CScript() << signature);
    tx1.vin.emplace_back(outside(3), CScript() << std::vector<uint8_t>(UNDO_KEY_HASH_WITNESS.begin(), UNDO_KEY_HASH_WITNESS.end()));
    tx1.vin[2].scriptWitness.stack = {signature};
    tx1.vout.emplace_back(1000, UNDO_KEY_HASH_WITNESS);
    tx1.vout.emplace_back(500, UNDO_KEY_HASH);
    const CTransactionRef first{MakeTransactionRef(tx1)};

    CMutableTransaction tx2;
    tx2.vin.emplace_back(COutPoint{first->GetHash(), 0});
    tx2.vin[0].scriptWitness.stack = {signature};
    tx2.vin.emplace_back(outside(4));
    tx2.vin[1].scriptWitness.stack = {signature};
    tx2.vout.emplace_back(900, UNDO_KEY_HASH_WITNESS);
    if (change_tx2) change_tx2(tx2);

    CBlock block;
    block.vtx = {MakeTransactionRef(std::move(coinbase)), first, MakeTransactionRef(std::move(tx2))};
    CBlockUndo undo;
    undo.vtxundo.resize(2);
    undo.vtxundo[0].vprevout = {Coin{CTxOut{2000, UNDO_KEY_HASH_WITNESS}, 150, false},
                                // Mature exactly at the block's height.
                                Coin{CTxOut{3000, UNDO_KEY_HASH}, UNDO_CHECK_HEIGHT - COINBASE_MATURITY, true},
                                Coin{CTxOut{700, UNDO_SCRIPT_HASH}, 120, false}};
    undo.vtxundo[1].vprevout = {Coin{CTxOut{1000, UNDO_KEY_HASH_WITNESS}, UNDO_CHECK_HEIGHT, false},
                                Coin{CTxOut{5000, UNDO_KEY_HASH_WITNESS}, 10, false}};
    return {block, undo};
}

} // namespace

TEST(BlockStorageUndoTest, UndoMisfitTellsDataTheBlockCannotHaveSpent)
{
    const auto [block, undo] = UndoCheckBlock();
    const std::string tx1{block.vtx[1]->GetHash().ToString()}, tx2{block.vtx[2]->GetHash().ToString()};
    using Undo = CBlockUndo;
    struct Case {
        std::string name;
        std::function<void(Undo&)> change;
        //! Empty: the data fits.
        std::string misfit;
        bool witness_rules{true};
        std::function<void(CMutableTransaction&)> change_tx2{};
    };
    const auto coin = [](Undo& u, size_t tx, size_t in) -> Coin& { return u.vtxundo[tx].vprevout[in]; };
    //! The values of the three coins transaction 1 spends.
    const auto set_values = [&](Undo& u, CAmount a, CAmount b, CAmount c) {
        coin(u, 0, 0).out.nValue = a;
        coin(u, 0, 1).out.nValue = b;
        coin(u, 0, 2).out.nValue = c;
    };
    const std::vector<Case> cases{
        {"as spent", [](Undo&) {}, ""},
        {"a record too few", [](Undo& u) { u.vtxundo.pop_back(); }, "1 transaction records for 2 transactions after the coinbase"},
        {"a record too many", [](Undo& u) { u.vtxundo.emplace_back(); }, "3 transaction records for 2 transactions after the coinbase"},
        {"a coin too few", [](Undo& u) { u.vtxundo[0].vprevout.pop_back(); }, "2 coins for the 3 inputs of transaction " + tx1},
        {"a value above the money range", [&](Undo& u) { coin(u, 0, 1).out.nValue = MAX_MONEY + 1; },
         "input 1 of transaction " + tx1 + ": a value out of range"},
        {"values adding up beyond the money range", [&](Undo& u) { coin(u, 0, 0).out.nValue = coin(u, 0, 1).out.nValue = MAX_MONEY; },
         "input 1 of transaction " + tx1 + ": a value out of range"},
        {"a negative value", [&](Undo& u) { coin(u, 1, 1).out.nValue = -1; }, "input 1 of transaction " + tx2 + ": a value out of range"},
        {"a coin above the block", [&](Undo& u) { coin(u, 0, 0).nHeight = UNDO_CHECK_HEIGHT + 1; },
         "input 0 of transaction " + tx1 + ": a coin of height 201, above the block"},
        {"a coinbase coin one block short of mature", [&](Undo& u) { coin(u, 0, 1).nHeight = UNDO_CHECK_HEIGHT - COINBASE_MATURITY + 1; },
         "input 1 of transaction " + tx1 + ": a coinbase coin of height 101, not mature at the block's height"},
        {"a coin of the old form, without height or origin", [&](Undo& u) { coin(u, 0, 1).nHeight = 0; }, ""},
        {"another value for the block's own output", [&](Undo& u) { coin(u, 1, 0).out.nValue = 999; },
         "input 0 of transaction " + tx2 + ": a coin of the block's height that is not the output of the block the input names"},
        {"another script for the block's own output", [&](Undo& u) { coin(u, 1, 0).out.scriptPubKey = UNDO_KEY_HASH; },
         "input 0 of transaction " + tx2 + ": a coin of the block's height that is not the output of the block the input names"},
        {"a coin of the block's height for an outside transaction", [&](Undo& u) { coin(u, 1, 1).nHeight = UNDO_CHECK_HEIGHT; },
         "input 1 of transaction " + tx2 + ": a coin of the block's height that is not the output of the block the input names"},
        {"spent values below the outputs", [&](Undo& u) { set_values(u, 1, 1, 1); },
         "the coins transaction " + tx1 + " spends (3) pay less than its outputs (1500)"},
        {"spent values that just pay for the outputs", [&](Undo& u) { set_values(u, 1, 1, 1498); }, ""},
        {"fees adding up beyond the money range", [&](Undo& u) { coin(u, 0, 0).out.nValue = MAX_MONEY - 3700; },
         "fees beyond the money range"},
        {"an output value out of range", [](Undo&) {}, "an output value of transaction", true,
         [](CMutableTransaction& tx) { tx.vout.emplace_back(MAX_MONEY + 1, UNDO_KEY_HASH); }},
        {"a witness program spent with an input script", [&](Undo& u) { coin(u, 0, 1).out.scriptPubKey = UNDO_KEY_HASH_WITNESS; },
         "input 1 of transaction " + tx1 + ": a witness program spent with an input script"},
        {"a witness spending a key hash", [&](Undo& u) { coin(u, 0, 0).out.scriptPubKey = UNDO_KEY_HASH; },
         "input 0 of transaction " + tx1 + ": a witness on a spend of a script that runs no witness program"},
        {"a witness spending a script hash without an input script", [&](Undo& u) { coin(u, 0, 0).out.scriptPubKey = UNDO_SCRIPT_HASH; },
         "input 0 of transaction " + tx1 + ": a witness on a script hash spend that wraps no witness program"},
        {"a witness for a wrapped witness program spending a key hash", [&](Undo& u) { coin(u, 0, 2).out.scriptPubKey = UNDO_KEY_HASH; },
         "input 2 of transaction " + tx1 + ": a witness on a spend of a script that runs no witness program"},
        {"a witness spending a post-quantum script",
         [&](Undo& u) { coin(u, 0, 0).out.scriptPubKey = ModernSigScript(uint256{uint8_t{7}}, 1, 1); }, ""},
        {"script kinds left alone without the witness rules", [&](Undo& u) { coin(u, 0, 0).out.scriptPubKey = UNDO_KEY_HASH; }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [case_block, case_undo] = [&] {
            auto made{UndoCheckBlock(c.change_tx2)};
            c.change(made.second);
            return made;
        }();
        const std::optional<std::string> misfit{node::UndoMisfit(case_block, case_undo, UNDO_CHECK_HEIGHT, c.witness_rules)};
        if (c.misfit.empty()) {
            EXPECT_FALSE(misfit) << *misfit;
        } else {
            ASSERT_TRUE(misfit);
            EXPECT_NE(misfit->find(c.misfit), std::string::npos) << *misfit;
        }
    }
    // The coinbase alone spends nothing; a block without one fits no undo data.
    CBlock coinbase_only;
    coinbase_only.vtx = {block.vtx[0]};
    EXPECT_FALSE(node::UndoMisfit(coinbase_only, CBlockUndo{}, UNDO_CHECK_HEIGHT, true));
    EXPECT_EQ(node::UndoMisfit(CBlock{}, CBlockUndo{}, UNDO_CHECK_HEIGHT, true),
              "0 transaction records for 0 transactions after the coinbase");
}

TEST(BlockStorageUndoTest, ARecordTwoEntriesNameIsTakenForNeither)
{
    BlockStoreUndoChain chain;
    const Consensus::Params& params{chain.env.params.GetConsensus()};
    // b2 and its sibling s2 share b1 as parent, so each one's record passes the other's checksum.
    CBlockIndex* b2{chain.entries[2]};
    const CBlock sibling{BlockStoreBlock(chain.entries[1], params, 0, 0, true, /*salt=*/1)};
    CBlockIndex* s2{WITH_LOCK(cs_main, return BlockStoreAccept(*chain.man, sibling, chain.man->WriteBlock(sibling, 2)))};
    const CBlockUndo undo_b2{BlockStoreUndo(2, 3)}, undo_s2{BlockStoreUndo(1, 4)};
    uint64_t s2_own{0};
    {
        LOCK(cs_main);
        BlockValidationState state;
        ASSERT_TRUE(chain.man->WriteBlockUndo(undo_b2, state, *b2));
        ASSERT_TRUE(chain.man->WriteBlockUndo(undo_s2, state, *s2));
        s2_own = s2->nUndoOffset;
        // The damage: the sibling's entry rewritten to name b2's record.
        s2->nUndoOffset = b2->nUndoOffset;
    }
    const uint64_t record{b2->nUndoOffset};
    const std::string rev{fs::PathToString(chain.env.blocks / "rev00000.dat")};
    const auto expect_refused = [&](node::BlockManager& man, const CBlockIndex& entry, const CBlockIndex& other) {
        LogCapture log;
        CBlockUndo back;
        EXPECT_FALSE(man.ReadBlockUndo(back, entry));
        EXPECT_TRUE(back.vtxundo.empty());
        EXPECT_TRUE(log.Contains(strprintf("ReadBlockUndo: blocks %s at height 2 and %s at height 2 both name the undo record at "
                                           "FlatFilePos(nFile=0, nPos=%u) in %s: the block index is damaged, and the record is taken "
                                           "for neither",
                                           entry.GetBlockHash().ToString(), other.GetBlockHash().ToString(), record, rev)))
            << log.Text();
    };
    // In memory b2 still lists itself alone at its record, so only the rewritten entry is refused.
    expect_refused(*chain.man, *s2, *b2);
    CBlockUndo back;
    ASSERT_TRUE(chain.man->ReadBlockUndo(back, *b2));
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(undo_b2));

    // Stored so and loaded again: both entries name the record, and it is taken for neither.
    const uint256 b2_hash{b2->GetBlockHash()}, s2_hash{s2->GetBlockHash()};
    ASSERT_TRUE(WITH_LOCK(cs_main, return chain.man->WriteBlockIndexDB()));
    chain.man.reset();
    std::unique_ptr<BlockStoreManager> man{chain.env.Make()};
    ASSERT_TRUE(WITH_LOCK(cs_main, return man->LoadBlockIndexDB(std::nullopt)));
    CBlockIndex* loaded_b2{WITH_LOCK(cs_main, return man->LookupBlockIndex(b2_hash))};
    CBlockIndex* loaded_s2{WITH_LOCK(cs_main, return man->LookupBlockIndex(s2_hash))};
    ASSERT_NE(loaded_b2, nullptr);
    ASSERT_NE(loaded_s2, nullptr);
    expect_refused(*man, *loaded_b2, *loaded_s2);
    expect_refused(*man, *loaded_s2, *loaded_b2);

    // Connected again, the sibling gets a fresh record of the data it computes, and each entry
    // reads its own.
    {
        LOCK(cs_main);
        BlockValidationState state;
        ASSERT_TRUE(man->WriteBlockUndo(undo_s2, state, *loaded_s2));
        EXPECT_GT(loaded_s2->nUndoOffset, s2_own);
        // Its own entry alone names a record: written once.
        const uint64_t fresh{loaded_s2->nUndoOffset};
        ASSERT_TRUE(man->WriteBlockUndo(undo_s2, state, *loaded_s2));
        EXPECT_EQ(loaded_s2->nUndoOffset, fresh);
    }
    ASSERT_TRUE(man->ReadBlockUndo(back, *loaded_b2));
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(undo_b2));
    ASSERT_TRUE(man->ReadBlockUndo(back, *loaded_s2));
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(undo_s2));

    // Once b2 no longer has undo data, its record passes for the sibling's as far as the record
    // goes; only its misfit to the sibling's block, a coinbase alone, gives it away.
    WITH_LOCK(cs_main, loaded_s2->nUndoOffset = record);
    WITH_LOCK(cs_main, man->SetBlockDataAside(*loaded_b2));
    ASSERT_TRUE(man->ReadBlockUndo(back, *loaded_s2));
    EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(undo_b2));
    LogCapture log;
    EXPECT_FALSE(man->ReadBlockUndo(back, *loaded_s2, sibling));
    EXPECT_TRUE(back.vtxundo.empty());
    EXPECT_TRUE(log.Contains(strprintf("ReadBlockUndo: the undo data at FlatFilePos(nFile=0, nPos=%u) in %s does not fit block %s at "
                                       "height 2, so it is not that block's: 2 transaction records for 0 transactions after the coinbase",
                                       record, rev, s2_hash.ToString())))
        << log.Text();
}

TEST(BlockStorageUndoTest, DelayedFinalizationOfALeftUndoFile)
{
    BlockStoreEnv env;
    auto man = env.Make();
    LOCK(cs_main);
    CBlockIndex* best{nullptr};
    std::vector<CBlockIndex*> entries{man->AddToBlockIndex(env.params.GenesisBlock(), best)};
    for (int h = 1; h <= 12; ++h) entries.push_back(man->AddToBlockIndex(BlockStoreBlock(entries.back(), env.params.GetConsensus()), best));
    // File 3 holds heights 10 to 12; the cursor has moved on to file 4.
    CBlockFileInfo three;
    three.nBlocks = 3;
    three.nSize = 3000;
    three.nHeightFirst = 10;
    three.nHeightLast = 12;
    man->SetFileInfo(3, three);
    man->SetFileInfo(4, CBlockFileInfo{});
    man->SetCursor(node::BlockfileType::NORMAL, node::BlockfileCursor{4, 0});
    for (int h = 10; h <= 12; ++h) {
        entries[size_t(h)]->nFile = 3;
        entries[size_t(h)]->nStatus |= BLOCK_HAVE_DATA;
    }
    BlockValidationState state;
    ASSERT_TRUE(man->WriteBlockUndo(BlockStoreUndo(2, 10), state, *entries[10]));
    ASSERT_TRUE(man->WriteBlockUndo(BlockStoreUndo(2, 11), state, *entries[11]));
    EXPECT_EQ(fs::file_size(env.blocks / "rev00003.dat"), UNDOFILE_CHUNK_SIZE);
    // Records for a left file do not move the cursor's undo height.
    EXPECT_EQ(man->GetCursor(node::BlockfileType::NORMAL)->undo_height, 0);
    ASSERT_TRUE(man->WriteBlockUndo(BlockStoreUndo(2, 12), state, *entries[12]));
    const uint64_t used = man->FileInfo(3).nUndoSize;
    EXPECT_EQ(fs::file_size(env.blocks / "rev00003.dat"), used);
    EXPECT_TRUE(env.notifications.flush.empty());

    for (int h = 10; h <= 12; ++h) {
        CBlockUndo back;
        ASSERT_TRUE(man->ReadBlockUndo(back, *entries[size_t(h)])) << h;
        EXPECT_EQ(BlockStoreBytes(back), BlockStoreBytes(BlockStoreUndo(2, uint32_t(h)))) << h;
    }
}

namespace {

/** The killed writer's blocks: 60 from genesis, about 10 kB each so that the 64 kB files of
 *  -fastprune roll over every few blocks. */
std::vector<CBlock> BlockStoreKillBlocks(const CChainParams& params)
{
    std::vector<CBlock> blocks{params.GenesisBlock()};
    CBlockIndex prev_entry;
    uint256 prev_id = GetBlockIdentity(blocks[0]);
    prev_entry.phashBlock = &prev_id;
    std::vector<uint256> ids;
    ids.reserve(60);
    for (int h = 1; h < 60; ++h) {
        prev_entry.nHeight = h - 1;
        blocks.push_back(BlockStoreBlock(&prev_entry, params.GetConsensus(), 0, 9000 + 97 * size_t(h)));
        ids.push_back(GetBlockIdentity(blocks.back()));
        prev_entry.phashBlock = &ids.back();
    }
    return blocks;
}

/** A -fastprune manager over blocks whose write buffer holds everything the writer writes. */
node::BlockManager::Options BlockStoreKillOptions(const fs::path& blocks, const CChainParams& params, kernel::Notifications& notifications)
{
    node::BlockManager::Options opts{BlockStoreOptions(blocks, params, notifications, /*fast_prune=*/true)};
    opts.block_tree_db.cache_size = 64 << 20;
    return opts;
}

//! Blocks the writer stores between two index writes.
constexpr size_t BLOCK_STORE_KILL_BATCH{3};

/** The child: stores the blocks, their undo data and their index entries in the blocks directory
 *  args[0], reporting the blocks done after each index write. */
void BlockStoreWriteUntilKilled(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 1) _exit(2);
    util::SignalInterrupt interrupt;
    BlockStoreNotifications notifications;
    const CRegTestParams params{CRegTestParams::RegTestOptions{}};
    const std::vector<CBlock> blocks{BlockStoreKillBlocks(params)};
    node::BlockManager man{interrupt, BlockStoreKillOptions(fs::u8path(args[0]), params, notifications)};
    LOCK(cs_main);
    for (size_t done = 0; done < blocks.size();) {
        for (size_t i = 0; i < BLOCK_STORE_KILL_BATCH && done < blocks.size(); ++i, ++done) {
            const FlatFilePos pos = man.WriteBlock(blocks[done], int(done));
            if (pos.IsNull()) _exit(4);
            CBlockIndex* e = BlockStoreAccept(man, blocks[done], pos);
            BlockValidationState state;
            if (done > 0 && !man.WriteBlockUndo(BlockStoreUndo(int(done % 5) + 1, uint32_t(done)), state, *e)) _exit(5);
        }
        if (!man.WriteBlockIndexDB()) _exit(3);
        report(uint32_t(done));
    }
}
const ChildPartRegistration BLOCK_STORE_WRITE_UNTIL_KILLED{"BlockStorageKillTest.WriteUntilKilled", &BlockStoreWriteUntilKilled};

} // namespace

TEST(BlockStorageKillTest, KilledWriterLeavesWhatItsLastIndexWriteNames)
{
    BlockStoreEnv env;
    const std::vector<CBlock> blocks{BlockStoreKillBlocks(env.params)};
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        const node::BlockManager::Options opts{BlockStoreKillOptions(env.blocks / ("run" + std::to_string(seed)), env.params, env.notifications)};
        fs::create_directories(opts.blocks_dir);
        std::mt19937_64 rng{seed};
        const uint32_t reports_before_kill = uint32_t(1 + rng() % 12);
        const std::chrono::microseconds delay{rng() % 3000};
        const KilledChild child = RunAndKillChild(
            ChildCall{.part = "BlockStorageKillTest.WriteUntilKilled", .args = {fs::PathToString(opts.blocks_dir)}}, reports_before_kill, delay);
        ASSERT_FALSE(WIFEXITED(child.status) && WEXITSTATUS(child.status) != 0) << "child failed with " << WEXITSTATUS(child.status);
        const uint32_t completed = child.last_report;
        ASSERT_GT(completed, 0u);

        node::BlockManager man{env.interrupt, opts};
        {
            LOCK(cs_main);
            ASSERT_TRUE(man.LoadBlockIndexDB(std::nullopt)) << seed;
        }
        for (size_t i = 0; i < completed; ++i) {
            const CBlockIndex* e = WITH_LOCK(cs_main, return man.LookupBlockIndex(GetBlockIdentity(blocks[i])));
            ASSERT_NE(e, nullptr) << seed << " block " << i;
            CBlock back;
            ASSERT_TRUE(man.ReadBlock(back, *e)) << seed << " block " << i;
            EXPECT_EQ(BlockStoreSerialized(back), BlockStoreSerialized(blocks[i])) << seed << " block " << i;
            if (i == 0) continue;
            CBlockUndo undo;
            ASSERT_TRUE(man.ReadBlockUndo(undo, *e)) << seed << " undo " << i;
            EXPECT_EQ(BlockStoreBytes(undo), BlockStoreBytes(BlockStoreUndo(int(i % 5) + 1, uint32_t(i)))) << seed << " undo " << i;
        }
        // The files went past the first roll-over in at least the runs that lived long enough.
        if (completed > 12) {
            EXPECT_TRUE(fs::exists(opts.blocks_dir / "blk00001.dat")) << seed;
        }
    }
}

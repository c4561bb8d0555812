// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Start-up takes in the blocks stored after the last flush of the block index: the block files'
// unrecorded tails are read record by record, on temporary data directories "killed" by dropping the
// chainstate manager without a flush.

#include <validation.h>

#include <chain.h>
#include <flatfile.h>
#include <kernel/caches.h>
#include <node/blockstorage.h>
#include <node/chainstate.h>
#include <primitives/block.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace blockfile_recovery_tests {

//! Blocks above genesis that the last flush wrote into the block index.
constexpr int FLUSHED_HEIGHT{5};

/** Where a block's record lies in its block file: the record's start and its length. */
struct Record {
    FlatFilePos start;
    uint64_t size;
    uint64_t End() const { return start.nPos + size; }
};

/** A regtest node on a temporary directory that can be killed (its chainstate manager dropped
 *  without a flush, the files left as written) and started again through start-up's own loading. */
struct RecoveryEnv {
    TempDir dir{"tw_recovery"};
    RegtestTestNode node{dir / "node"};
    const CScript script{RegtestNodeScript(0x21)};

    explicit RecoveryEnv(bool use_xor)
    {
        SetMockTime(1'800'000'000);
        node.use_xor = use_xor;
    }
    ~RecoveryEnv() { SetMockTime(0); }

    /** Mines FLUSHED_HEIGHT blocks and flushes. */
    void StartFlushed()
    {
        ASSERT_TRUE(node.Start());
        ASSERT_NE(node.Mine(FLUSHED_HEIGHT, script), nullptr);
        node.chainstate->ForceFlushStateToDisk();
    }

    /** Mines n blocks on the tip; the records of the new blocks, lowest first. */
    std::vector<Record> Mine(int n)
    {
        std::vector<Record> records;
        for (int i = 0; i < n; ++i) {
            const CBlockIndex* entry{node.Mine(1, script)};
            EXPECT_NE(entry, nullptr);
            if (entry == nullptr) break;
            records.push_back(RecordOf(*entry));
        }
        return records;
    }

    Record RecordOf(const CBlockIndex& entry)
    {
        CBlock block;
        EXPECT_TRUE(node.chainman->m_blockman.ReadBlock(block, entry));
        LOCK(cs_main);
        return {FlatFilePos{entry.nFile, entry.nDataOffset - STORAGE_HEADER_BYTES},
                STORAGE_HEADER_BYTES + GetSerializeSize(TX_WITH_WITNESS(block))};
    }

    /** What SIGKILL leaves: nothing flushed, everything written still in the files. */
    void Kill()
    {
        node.chainstate = nullptr;
        node.chainman.reset();
    }

    /** Start-up's loading (block index, genesis block and coins under cs_main), the recovery that follows
     *  it, then activation of the best chain. */
    bool Restart()
    {
        node.Create();
        {
            LOCK(cs_main);
            node.chainman->m_total_coinstip_cache = 8 << 20;
            node.chainman->m_total_coinsdb_cache = 1 << 20;
            const auto [status, error]{node::CompleteChainstateInitialization(*node.chainman, node::ChainstateLoadOptions{})};
            if (status != node::ChainstateLoadStatus::SUCCESS) {
                ADD_FAILURE() << error.original;
                return false;
            }
        }
        if (!node.chainman->RecoverUnflushedBlocks()) {
            ADD_FAILURE() << "recovery failed";
            return false;
        }
        return node.Activate();
    }

    /** Block file n opened at pos for reading and writing (created when missing) through the
     *  blocks-directory key from xor.dat, as the node reads and writes it; works on a killed node. */
    AutoFile OpenKeyed(const FlatFilePos& pos)
    {
        std::array<std::byte, Obfuscation::KEY_SIZE> key{};
        AutoFile key_file{fsbridge::fopen(node.datadir / "blocks" / "xor.dat", "rb")};
        key_file.read(key);
        if (!fs::exists(BlockFile(pos.nFile))) (void)AutoFile{fsbridge::fopen(BlockFile(pos.nFile), "wb")}.fclose();
        std::FILE* file{fsbridge::fopen(BlockFile(pos.nFile), "rb+")};
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(std::fseek(file, static_cast<long>(pos.nPos), SEEK_SET), 0);
        return AutoFile{file, Obfuscation{key}};
    }
    std::vector<std::byte> Read(const FlatFilePos& pos, uint64_t n)
    {
        std::vector<std::byte> bytes(n);
        OpenKeyed(pos).read(bytes);
        return bytes;
    }
    void Write(const FlatFilePos& pos, std::span<const std::byte> bytes)
    {
        AutoFile file{OpenKeyed(pos)};
        file.write(bytes);
        EXPECT_EQ(file.fclose(), 0);
    }
    /** Puts n zero bytes on disk at pos: space that reads as never written. */
    void Unwrite(const FlatFilePos& pos, uint64_t n)
    {
        std::FILE* file{fsbridge::fopen(BlockFile(pos.nFile), "rb+")};
        ASSERT_NE(file, nullptr);
        const std::vector<char> zeros(n, 0);
        ASSERT_EQ(std::fseek(file, static_cast<long>(pos.nPos), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), file), zeros.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    fs::path BlockFile(int n) const { return node.datadir / "blocks" / strprintf("blk%05u.dat", n); }

    int Height() { return node.Tip()->nHeight; }

    /** Mines one block after a restart and checks where it went; a clean stop and start must then
     *  read it back. */
    void MineAfterRestart(const FlatFilePos& expected_record)
    {
        // Paid elsewhere: not a copy of a block mined before the kill.
        const CBlockIndex* entry{node.Mine(1, RegtestNodeScript(0x77))};
        ASSERT_NE(entry, nullptr);
        const Record next{RecordOf(*entry)};
        EXPECT_EQ(next.start.nFile, expected_record.nFile);
        EXPECT_EQ(next.start.nPos, expected_record.nPos) << "the next block goes right after the last recovered record";
        const uint256 tip{node.Tip()->GetBlockHash()};
        node.Stop();
        ASSERT_TRUE(Restart());
        EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
        CBlock block;
        EXPECT_TRUE(node.chainman->m_blockman.ReadBlock(block, *node.Tip()));
    }
};

std::string RecoveredLine(int n, const std::string& files)
{
    return strprintf("Recovered %d blocks written after the last flush (%s)", n, files);
}

TEST(BlockFileRecovery, NothingToRecoverSaysNothing)
{
    for (const bool use_xor : {false, true}) {
        SCOPED_TRACE(use_xor);
        RecoveryEnv env{use_xor};
        env.StartFlushed();
        const uint256 tip{env.node.Tip()->GetBlockHash()};
        env.Kill();
        LogCapture log;
        ASSERT_TRUE(env.Restart());
        EXPECT_EQ(env.node.Tip()->GetBlockHash(), tip);
        EXPECT_FALSE(log.Contains("after the last flush")) << log.Text();
        EXPECT_TRUE(env.node.chainman->m_blockman.UnflushedTailStarts().empty());
    }
}

TEST(BlockFileRecovery, BlocksStoredAfterTheLastFlushComeBack)
{
    struct Case {
        int after_flush;
        bool use_xor;
    };
    for (const Case& c : {Case{1, false}, Case{1, true}, Case{40, false}, Case{40, true}}) {
        SCOPED_TRACE(strprintf("%d blocks, xor %d", c.after_flush, c.use_xor));
        RecoveryEnv env{c.use_xor};
        env.StartFlushed();
        const std::vector<Record> records{env.Mine(c.after_flush)};
        const uint256 tip{env.node.Tip()->GetBlockHash()};
        env.Kill();

        LogCapture log;
        ASSERT_TRUE(env.Restart());
        EXPECT_TRUE(log.Contains(RecoveredLine(c.after_flush, "blk00000.dat"))) << log.Text();
        EXPECT_FALSE(log.Contains("Stopped reading")) << log.Text();
        EXPECT_EQ(env.node.Tip()->GetBlockHash(), tip);
        const std::optional<CBlockFileInfo> info{env.node.chainman->m_blockman.BlockFileInfoCopy(0)};
        ASSERT_TRUE(info);
        EXPECT_EQ(info->nBlocks, static_cast<unsigned>(1 + FLUSHED_HEIGHT + c.after_flush));
        EXPECT_EQ(info->nSize, records.back().End());
        EXPECT_EQ(info->nHeightLast, static_cast<unsigned>(FLUSHED_HEIGHT + c.after_flush));

        // Killed again before any flush: the recovered blocks are in the index now.
        env.Kill();
        LogCapture again;
        ASSERT_TRUE(env.Restart());
        EXPECT_EQ(env.node.Tip()->GetBlockHash(), tip);
        EXPECT_FALSE(again.Contains("after the last flush")) << again.Text();

        // The coins are those of a node that mined the same blocks and was never killed.
        RecoveryEnv reference{c.use_xor};
        reference.StartFlushed();
        (void)reference.Mine(c.after_flush);
        ASSERT_EQ(reference.node.Tip()->GetBlockHash(), tip) << "the same blocks";
        reference.node.chainstate->ForceFlushStateToDisk();
        env.node.chainstate->ForceFlushStateToDisk();
        EXPECT_EQ(env.node.UtxoHash(), reference.node.UtxoHash());

        env.MineAfterRestart(FlatFilePos{0, records.back().End()});
    }
}

TEST(BlockFileRecovery, KilledBeforeTheFirstFlush)
{
    RecoveryEnv env{/*use_xor=*/true};
    ASSERT_TRUE(env.node.Start());
    const std::vector<Record> records{env.Mine(4)};
    const uint256 tip{env.node.Tip()->GetBlockHash()};
    env.Kill();
    // The empty index has the genesis block written again where it lay; without recovery the next
    // block would then go over block 1.
    LogCapture log;
    ASSERT_TRUE(env.Restart());
    EXPECT_TRUE(log.Contains(RecoveredLine(4, "blk00000.dat"))) << log.Text();
    EXPECT_EQ(env.node.Tip()->GetBlockHash(), tip);
    env.MineAfterRestart(FlatFilePos{0, records.back().End()});
}

TEST(BlockFileRecovery, ChildStoredBeforeItsParent)
{
    RecoveryEnv env{/*use_xor=*/true};
    env.StartFlushed();
    const std::vector<Record> records{env.Mine(3)};
    const uint256 tip{env.node.Tip()->GetBlockHash()};
    const std::vector<std::byte> parent{env.Read(records[0].start, records[0].size)};
    const std::vector<std::byte> child{env.Read(records[1].start, records[1].size)};
    env.Kill();
    // The first two records swap places: the child now comes first.
    env.Write(records[0].start, child);
    env.Write(FlatFilePos{0, records[0].start.nPos + child.size()}, parent);

    LogCapture log;
    ASSERT_TRUE(env.Restart());
    EXPECT_TRUE(log.Contains(RecoveredLine(3, "blk00000.dat"))) << log.Text();
    EXPECT_FALSE(log.Contains("parent is unknown")) << log.Text();
    EXPECT_EQ(env.node.Tip()->GetBlockHash(), tip);
    env.MineAfterRestart(FlatFilePos{0, records.back().End()});
}

TEST(BlockFileRecovery, DamagedTailsStopTheScanAndStartUpGoesOn)
{
    constexpr int MINED{4};
    struct Case {
        std::string name;
        //! Damages the tail of the killed node, given the records of the blocks after the flush.
        std::function<void(RecoveryEnv&, const std::vector<Record>&)> damage;
        //! Blocks after the flush that come back, and the record the next block is written at.
        int recovered;
        std::string log_text;
        //! The scan stopped at damage: the file is cut behind the last recovered block.
        bool cut{true};
    };
    const auto truncate{[](RecoveryEnv& env, uint64_t size) { fs::resize_file(env.BlockFile(0), size); }};
    const std::vector<Case> cases{
        {"a record torn inside its block", [&](RecoveryEnv& env, const std::vector<Record>& r) { truncate(env, r[3].start.nPos + r[3].size / 2); },
         3, "more than the file holds"},
        {"a record torn inside its header", [&](RecoveryEnv& env, const std::vector<Record>& r) { truncate(env, r[3].start.nPos + 6); },
         3, "the record header is cut short by the end of the file"},
        {"a size field running past the end of the file",
         [](RecoveryEnv& env, const std::vector<Record>& r) {
             DataStream size;
             size << (uint64_t{1} << 40);
             env.Write(FlatFilePos{0, r[2].start.nPos + 4}, std::span<const std::byte>{size.data(), size.size()});
         },
         2, "more than the file holds"},
        {"a block that does not deserialize",
         [](RecoveryEnv& env, const std::vector<Record>& r) {
             // The transaction count after the header becomes a huge CompactSize.
             const std::vector<std::byte> junk(9, std::byte{0xff});
             env.Write(FlatFilePos{0, r[1].start.nPos + STORAGE_HEADER_BYTES + BLOCK_HEADER_V2_SERIALIZED_SIZE}, junk);
         },
         1, "the block cannot be read"},
        {"no record where one should start",
         [](RecoveryEnv& env, const std::vector<Record>& r) {
             const std::vector<std::byte> junk(4, std::byte{0x5a});
             env.Write(r[1].start, junk);
         },
         1, "no block record starts there"},
        {"an invalid block, and children whose parent is then unknown",
         [](RecoveryEnv& env, const std::vector<Record>& r) {
             // A header field changed: another block, refused, that its children do not name.
             std::vector<std::byte> bytes{env.Read(r[1].start, r[1].size)};
             CBlockHeader header;
             SpanReader{std::span{bytes}.subspan(STORAGE_HEADER_BYTES)} >> header;
             header.nBits ^= 0x00010000;
             DataStream out;
             out << header;
             env.Write(FlatFilePos{0, r[1].start.nPos + STORAGE_HEADER_BYTES}, std::span<const std::byte>{out.data(), out.size()});
         },
         1, "Skipped 2 blocks written after the last flush whose parent is unknown", /*cut=*/false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryEnv env{/*use_xor=*/true};
        env.StartFlushed();
        const std::vector<Record> records{env.Mine(MINED)};
        ASSERT_EQ(records.size(), static_cast<size_t>(MINED));
        env.Kill();
        c.damage(env, records);

        LogCapture log;
        ASSERT_TRUE(env.Restart());
        EXPECT_TRUE(log.Contains(c.log_text)) << log.Text();
        EXPECT_TRUE(log.Contains(RecoveredLine(c.recovered, "blk00000.dat"))) << log.Text();
        EXPECT_EQ(env.Height(), FLUSHED_HEIGHT + c.recovered);
        const uint64_t used{records[static_cast<size_t>(c.recovered)].start.nPos};
        EXPECT_EQ(log.Contains(strprintf("Truncated blk00000.dat to %u bytes", used)), c.cut) << log.Text();
        if (c.cut) {
            EXPECT_EQ(fs::file_size(env.BlockFile(0)), used);
        }
        // Written over the damage, never behind it.
        env.MineAfterRestart(records[static_cast<size_t>(c.recovered)].start);
        EXPECT_EQ(env.Height(), FLUSHED_HEIGHT + c.recovered + 1);
    }
}

TEST(BlockFileRecovery, BlocksInABlockFileTheIndexDoesNotKnow)
{
    RecoveryEnv env{/*use_xor=*/true};
    env.StartFlushed();
    const std::vector<Record> records{env.Mine(3)};
    const uint256 tip{env.node.Tip()->GetBlockHash()};
    const std::vector<std::byte> second{env.Read(records[1].start, records[1].size)};
    const std::vector<std::byte> third{env.Read(records[2].start, records[2].size)};
    env.Kill();
    // The last two records move to a new file, as when the first one filled up after the flush.
    env.Unwrite(records[1].start, records[1].size + records[2].size);
    env.Write(FlatFilePos{1, 0}, second);
    env.Write(FlatFilePos{1, second.size()}, third);

    LogCapture log;
    ASSERT_TRUE(env.Restart());
    EXPECT_TRUE(log.Contains(RecoveredLine(3, "blk00000.dat to blk00001.dat"))) << log.Text();
    EXPECT_EQ(env.node.Tip()->GetBlockHash(), tip);
    EXPECT_EQ(WITH_LOCK(cs_main, return env.node.Tip()->nFile), 1);
    EXPECT_EQ(env.node.chainman->m_blockman.GetCursor(node::BlockfileType::NORMAL)->file_num, 1);
    env.MineAfterRestart(FlatFilePos{1, second.size() + third.size()});
}

TEST(BlockFileRecovery, ACopyWrittenAgainAfterTheFlushReplacesTheDamagedOneTheIndexNames)
{
    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "the copy the index names is damaged" : "the copy the index names is sound");
        RecoveryEnv env{/*use_xor=*/true};
        env.StartFlushed();
        // A stored block beside the tip, in the flushed index.
        const CBlockIndex* side{env.node.Mine(1, RegtestNodeScript(0x31), env.node.Tip()->pprev, /*kind=*/0, /*salt=*/7)};
        ASSERT_NE(side, nullptr);
        const uint256 hash{side->GetBlockHash()};
        env.node.chainstate->ForceFlushStateToDisk();
        const Record stored{env.RecordOf(*side)};
        const uint64_t end{env.node.chainman->m_blockman.BlockFileInfoCopy(0)->nSize};
        std::vector<std::byte> bytes{env.Read(stored.start, stored.size)};
        env.Kill();
        // Downloaded again after its stored copy was set aside, and killed before the index heard of
        // the new copy.
        env.Write(FlatFilePos{0, end}, bytes);
        if (damaged) {
            // A byte of the coinbase: the header stays whole.
            bytes[STORAGE_HEADER_BYTES + BLOCK_HEADER_V2_SERIALIZED_SIZE + 20] ^= std::byte{0x01};
            env.Write(stored.start, bytes);
        }

        LogCapture log;
        ASSERT_TRUE(env.Restart());
        const std::string taken{strprintf("Block %s at height %d is taken from its copy written after the last flush: the copy the "
                                          "index names is damaged",
                                          hash.ToString(), FLUSHED_HEIGHT)};
        EXPECT_EQ(log.Contains(taken), damaged) << log.Text();
        EXPECT_EQ(log.Contains(RecoveredLine(1, "blk00000.dat")), damaged) << log.Text();
        const CBlockIndex* entry{WITH_LOCK(cs_main, return env.node.chainman->m_blockman.LookupBlockIndex(hash))};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(WITH_LOCK(cs_main, return entry->nDataOffset), (damaged ? end : stored.start.nPos) + STORAGE_HEADER_BYTES);
        CBlock block;
        EXPECT_TRUE(env.node.chainman->m_blockman.ReadBlock(block, *entry));
        EXPECT_TRUE(WITH_LOCK(cs_main, return entry->m_chain_tx_count != 0)) << "a candidate again";
    }
}

TEST(BlockFileRecovery, PendingReindexReadsNoTail)
{
    RecoveryEnv env{/*use_xor=*/false};
    env.StartFlushed();
    env.Mine(2);
    env.Kill();
    env.node.Create(/*reindex=*/true);
    LogCapture log;
    EXPECT_TRUE(env.node.chainman->RecoverUnflushedBlocks());
    EXPECT_TRUE(WITH_LOCK(cs_main, return env.node.chainman->m_blockman.m_block_index.empty()));
    EXPECT_FALSE(log.Contains("after the last flush")) << log.Text();
}

} // namespace blockfile_recovery_tests

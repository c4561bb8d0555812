// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <index/base.h>
#include <index/txindex.h>
#include <init.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <interfaces/chain.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/mempool_persist.h>
#include <node/utxo_snapshot.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/file_damage.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/snapshot_writer.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** A transaction index that records what its hooks saw and can run a test's action in its append. */
class TxIndexProbe : public TxIndex
{
public:
    using TxIndex::TxIndex;
    // A notification already running when the index unregisters must end before the index goes.
    ~TxIndexProbe() override
    {
        Interrupt();
        Stop();
        m_chain->context()->validation_signals->SyncWithValidationInterfaceQueue();
    }
    using TxIndex::BlockConnected;
    using TxIndex::ChainStateFlushed;

    bool Append(const interfaces::BlockInfo& block) { return CustomAppend(block); }

    //! Runs on the hook's thread before the block is appended.
    std::function<void(const interfaces::BlockInfo&)> on_append;

    std::vector<int> Appended()
    {
        std::lock_guard<std::mutex> lock{m_probe_mutex};
        return m_appended;
    }
    std::vector<std::pair<interfaces::BlockRef, interfaces::BlockRef>> Rewinds()
    {
        std::lock_guard<std::mutex> lock{m_probe_mutex};
        return m_rewinds;
    }
    //! The first hash of the stored locator; none without a record.
    std::optional<uint256> Stored() const
    {
        CBlockLocator locator;
        if (!GetDB().ReadBestBlock(locator)) return std::nullopt;
        return locator.vHave.front();
    }
    TxIndex::DB& Db() const { return static_cast<TxIndex::DB&>(GetDB()); }
    void StoreBestBlock(const uint256& hash)
    {
        CDBBatch batch{GetDB()};
        GetDB().WriteBestBlock(batch, CBlockLocator{std::vector<uint256>{hash}});
        ASSERT_TRUE(GetDB().WriteBatch(batch));
    }

protected:
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        if (on_append) on_append(block);
        {
            std::lock_guard<std::mutex> lock{m_probe_mutex};
            m_appended.push_back(block.height);
        }
        return TxIndex::CustomAppend(block);
    }
    bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip) override
    {
        std::lock_guard<std::mutex> lock{m_probe_mutex};
        m_rewinds.emplace_back(current_tip, new_tip);
        return true;
    }

private:
    StdMutex m_probe_mutex;
    std::vector<int> m_appended;
    std::vector<std::pair<interfaces::BlockRef, interfaces::BlockRef>> m_rewinds;
};

/** Waits (bounded) until pred holds. */
bool TxIndexWaitFor(const std::function<bool()>& pred)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

/** Starts the index's sync and waits until its thread has logged its last line. */
void TxIndexSyncToEnd(TxIndexProbe& index, const LogCapture& log)
{
    ASSERT_TRUE(index.StartBackgroundSync());
    ASSERT_TRUE(TxIndexWaitFor([&] { return index.GetSummary().synced && log.Contains("txindex is enabled"); })) << log.Text();
}

std::unique_ptr<TxIndexProbe> MakeTxIndexProbe(TxIndexTestNode& n, bool wipe = false)
{
    // The notifications of blocks mined so far run before the index registers: one still queued
    // would step a synced index back for a block it holds, a rewind the test did not cause.
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    return std::make_unique<TxIndexProbe>(interfaces::CreateChainInterface(n.node), 1 << 20, /*f_memory=*/false, wipe);
}

/** Every mined transaction is found, intact, with its block. */
void TxIndexExpectAllFound(const TxIndex& index, const TxIndexTestNode& n)
{
    for (const auto& [txid, block_hash] : n.tx_blocks) {
        uint256 found_block;
        CTransactionRef tx;
        ASSERT_TRUE(index.FindTx(txid, found_block, tx)) << txid.ToString();
        EXPECT_EQ(tx->GetHash().ToUint256(), txid);
        EXPECT_EQ(found_block, block_hash) << txid.ToString();
    }
}

// ---- Independent reading of the database files, from the record tables alone. ----

uint64_t TxIndexDecodeVarInt(const std::string& bytes, size_t& pos)
{
    uint64_t n{0};
    while (true) {
        const auto byte{static_cast<unsigned char>(bytes.at(pos++))};
        n = (n << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return n;
        ++n;
    }
}

struct TxIndexRawRecords {
    std::map<std::string, std::string> records;
};

TxIndexRawRecords TxIndexReadRaw(const fs::path& path)
{
    TxIndexRawRecords out;
    leveldb::DB* raw{nullptr};
    leveldb::Options options;
    const leveldb::Status status{leveldb::DB::Open(options, fs::PathToString(path), &raw)};
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok()) return out;
    std::unique_ptr<leveldb::DB> db{raw};
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator(leveldb::ReadOptions{})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) out.records[it->key().ToString()] = it->value().ToString();
    return out;
}

struct TxIndexRawPos {
    uint64_t file, pos, offset;
};

std::string TxIndexKey(const uint256& txid)
{
    return std::string{"t"} + std::string{reinterpret_cast<const char*>(txid.begin()), 32};
}

TxIndexRawPos TxIndexDecodePos(const std::string& value)
{
    size_t pos{0};
    TxIndexRawPos out{};
    out.file = TxIndexDecodeVarInt(value, pos);
    out.pos = TxIndexDecodeVarInt(value, pos);
    out.offset = TxIndexDecodeVarInt(value, pos);
    EXPECT_EQ(pos, value.size());
    return out;
}

fs::path TxIndexDbPath() { return g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "txindex"; }

CTransactionRef TxIndexSyntheticTx(uint32_t n, size_t script_bytes)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), n});
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(n % 7, 0xAB)};
    const std::vector<unsigned char> script(script_bytes, OP_1);
    mtx.vout.emplace_back(1000 + n, CScript(script.begin(), script.end()));
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST(TxIndexRecords, OffsetsAndRecordBytesReadByIndependentDecoder)
{
    ::TempDir dir{"tw_txindex_records"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.LoadWithoutImport());

    struct Case {
        int height;
        int32_t file;
        uint32_t data_pos;
        size_t tx_count;
        uint64_t first_offset;
    };
    const std::vector<Case> cases{{0, 0, 8, 1, 0}, {5, 3, 123456, 2, 1}, {6, 70000, 0xFFFFFFF0, 300, 3}};
    std::vector<std::pair<Case, CBlock>> blocks;
    {
        auto index{MakeTxIndexProbe(n)};
        for (const Case& c : cases) {
            CBlock block;
            for (size_t i = 0; i < c.tx_count; ++i) {
                block.vtx.push_back(TxIndexSyntheticTx(static_cast<uint32_t>(c.height * 1000 + i), 1 + i % 40));
            }
            const uint256 hash{uint256::ONE};
            interfaces::BlockInfo info{hash};
            info.height = c.height;
            info.fileNumber = c.file;
            info.dataPos = c.data_pos;
            info.blockData = &block;
            ASSERT_TRUE(index->Append(info));
            blocks.emplace_back(c, std::move(block));
        }
        EXPECT_EQ(index->GetDisableHint().original, "set -txindex=0");
    }

    const TxIndexRawRecords raw{TxIndexReadRaw(TxIndexDbPath())};
    size_t expected_records{0};
    for (const auto& [c, block] : blocks) {
        uint64_t offset{c.first_offset};
        for (const CTransactionRef& tx : block.vtx) {
            const auto it{raw.records.find(TxIndexKey(tx->GetHash().ToUint256()))};
            if (c.height == 0) {
                // The genesis block adds nothing.
                EXPECT_EQ(it, raw.records.end());
                continue;
            }
            ASSERT_NE(it, raw.records.end());
            ++expected_records;
            const TxIndexRawPos pos{TxIndexDecodePos(it->second)};
            EXPECT_EQ(pos.file, static_cast<uint64_t>(c.file));
            EXPECT_EQ(pos.pos, c.data_pos);
            EXPECT_EQ(pos.offset, offset);
            offset += ::GetSerializeSize(TX_WITH_WITNESS(*tx));
        }
    }
    EXPECT_EQ(raw.records.size(), expected_records);
}

TEST(TxIndexRecords, VarIntValueBytes)
{
    // The VARINT form of the table: 7-bit groups, most significant first, one subtracted per shift.
    const std::vector<std::pair<TxDiskPos, std::string>> cases{
        {TxDiskPos{FlatFilePos{0, 0}, 0}, std::string{"\x00\x00\x00", 3}},
        {TxDiskPos{FlatFilePos{127, 128}, 1}, std::string{"\x7f\x80\x00\x01", 4}},
        {TxDiskPos{FlatFilePos{255, 16511}, 3}, std::string{"\x80\x7f\xff\x7f\x03", 5}},
    };
    for (const auto& [pos, bytes] : cases) {
        DataStream s;
        s << pos;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), s.size()), bytes);
        TxDiskPos back;
        s >> back;
        EXPECT_TRUE(back == pos);
    }
}

class TxIndexWorkKindTest : public ::testing::TestWithParam<uint8_t>
{
};

TEST_P(TxIndexWorkKindTest, SyncUnderMockedClockCommitsEveryThirtySecondsAndFindsEveryTransaction)
{
    ::TempDir dir{"tw_txindex_sync"};
    TxIndexTestNode n{dir.path()};
    n.work_kind = GetParam();
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 12));
    n.Flush();
    const int tip_height{n.Tip()->nHeight};

    LogCapture log;
    const std::chrono::milliseconds start{std::chrono::hours{1000}};
    MockSteadyClock::SetMockTime(start);
    std::map<int, std::optional<uint256>> stored_before;
    auto index{MakeTxIndexProbe(n)};
    index->on_append = [&](const interfaces::BlockInfo& block) {
        stored_before[block.height] = index->Stored();
        // Exactly 30 seconds is not enough; 30 seconds and one millisecond is.
        if (block.height == 40) MockSteadyClock::SetMockTime(start + std::chrono::seconds{30});
        if (block.height == 60) MockSteadyClock::SetMockTime(start + std::chrono::milliseconds{60'001});
    };
    ASSERT_TRUE(index->Init());
    EXPECT_FALSE(index->GetSummary().synced);
    EXPECT_FALSE(index->BlockUntilSyncedToCurrentChain());
    TxIndexSyncToEnd(*index, log);
    MockSteadyClock::SetMockTime(std::chrono::milliseconds{0});

    // The genesis block reports at once (the last report is the clock's zero point), block 60 a
    // clock step of more than 30 seconds later; block 40 was exactly 30 seconds and does not.
    EXPECT_TRUE(log.Contains("Syncing txindex with block chain from height 0\n"));
    EXPECT_TRUE(log.Contains("Syncing txindex with block chain from height 60\n"));
    EXPECT_FALSE(log.Contains("Syncing txindex with block chain from height 40\n"));
    EXPECT_FALSE(log.Contains("Syncing txindex with block chain from height 1\n"));
    EXPECT_FALSE(stored_before[0].has_value());
    EXPECT_EQ(stored_before[1], n.At(0)->GetBlockHash());
    EXPECT_EQ(stored_before[59], n.At(0)->GetBlockHash());
    EXPECT_EQ(stored_before[61], n.At(60)->GetBlockHash());
    EXPECT_TRUE(log.Contains(strprintf("txindex is enabled at height %d", tip_height)));
    // The loop's end committed the tip.
    EXPECT_EQ(index->Stored(), n.Tip()->GetBlockHash());

    const IndexSummary summary{index->GetSummary()};
    EXPECT_EQ(summary.name, "txindex");
    EXPECT_TRUE(summary.synced);
    EXPECT_EQ(summary.best_block_height, tip_height);
    EXPECT_EQ(summary.best_block_hash, n.Tip()->GetBlockHash());
    EXPECT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ASSERT_GT(n.tx_blocks.size(), static_cast<size_t>(tip_height + 40));
    TxIndexExpectAllFound(*index, n);

    // Genesis adds nothing; a missing txid is no error.
    uint256 block_hash;
    CTransactionRef tx;
    CBlock genesis;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(genesis, *n.At(0)));
    EXPECT_FALSE(index->FindTx(genesis.vtx[0]->GetHash().ToUint256(), block_hash, tx));
    EXPECT_FALSE(index->FindTx(uint256::ONE, block_hash, tx));

    // Once synced it follows new blocks through notifications.
    n.Mine(3);
    EXPECT_TRUE(index->BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index->GetSummary().best_block_height, tip_height + 3);
    TxIndexExpectAllFound(*index, n);

    // A restart resumes where it was: synced at once, nothing appended again.
    n.Flush();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(index->Stored(), n.Tip()->GetBlockHash());
    index.reset();
    auto again{MakeTxIndexProbe(n)};
    ASSERT_TRUE(again->Init());
    EXPECT_TRUE(again->GetSummary().synced);
    TxIndexExpectAllFound(*again, n);
}

INSTANTIATE_TEST_SUITE_P(AllWorkKinds, TxIndexWorkKindTest, ::testing::Values(0, 1, 2, 3));

TEST(TxIndexSync, CommitsOnlyFlushedBlocksAndOnChainStateFlushed)
{
    ::TempDir dir{"tw_txindex_flush"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(5));
    n.Flush();
    // Mined but not flushed: a restarted node would not know these blocks.
    ASSERT_TRUE(n.Mine(4));

    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    TxIndexSyncToEnd(*index, log);
    EXPECT_TRUE(log.Contains("txindex waits for the chainstate to flush block " + n.Tip()->GetBlockHash().ToString()));
    // The first report, at genesis, was flushed and committed; the end was not.
    EXPECT_EQ(index->Stored(), n.At(0)->GetBlockHash());

    // The flush notification commits the index's best block.
    n.Flush();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(index->Stored(), n.Tip()->GetBlockHash());
}

TEST(TxIndexSync, ReorganisationWhileSyncedRewindsOnceAndKeepsOldRecords)
{
    ::TempDir dir{"tw_txindex_reorg"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    CBlockIndex* fork{n.Mine(COINBASE_MATURITY + 2)};
    ASSERT_TRUE(fork);
    n.Flush();
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    TxIndexSyncToEnd(*index, log);

    CBlockIndex* old_tip{n.Mine(2)};
    ASSERT_TRUE(old_tip);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    const std::map<uint256, uint256> old_blocks{n.tx_blocks};
    CBlock old_block;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(old_block, *old_tip));

    // A longer branch from the fork point; its coinbases differ, its other transactions repeat.
    CBlockIndex* new_tip{n.Mine(3, fork, /*salt=*/7)};
    ASSERT_TRUE(new_tip);
    ASSERT_EQ(n.Tip(), new_tip);
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index->GetSummary().best_block_hash, new_tip->GetBlockHash());
    const auto rewinds{index->Rewinds()};
    ASSERT_EQ(rewinds.size(), 1u);
    EXPECT_EQ(rewinds[0].first.hash, old_tip->GetBlockHash());
    EXPECT_EQ(rewinds[0].second.hash, fork->GetBlockHash());

    // The disconnected coinbase still leads to its old block; a txid of both branches to the new one.
    uint256 block_hash;
    CTransactionRef tx;
    ASSERT_TRUE(index->FindTx(old_block.vtx[0]->GetHash().ToUint256(), block_hash, tx));
    EXPECT_EQ(block_hash, old_tip->GetBlockHash());
    ASSERT_GT(old_block.vtx.size(), 1u);
    ASSERT_TRUE(index->FindTx(old_block.vtx[1]->GetHash().ToUint256(), block_hash, tx));
    EXPECT_EQ(block_hash, n.At(old_tip->nHeight)->GetBlockHash());
    EXPECT_NE(block_hash, old_tip->GetBlockHash());
}

TEST(TxIndexSync, StaleBestBlockAtInitRewindsToForkPointThenAppends)
{
    ::TempDir dir{"tw_txindex_stale"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    CBlockIndex* fork{n.Mine(3)};
    CBlockIndex* stale_tip{n.Mine(2)};
    ASSERT_TRUE(stale_tip);
    n.Flush();
    {
        LogCapture log;
        auto index{MakeTxIndexProbe(n)};
        ASSERT_TRUE(index->Init());
        TxIndexSyncToEnd(*index, log);
        EXPECT_EQ(index->Stored(), stale_tip->GetBlockHash());
        index->Stop();
    }
    // The chain moves to another branch while the index is not running.
    CBlockIndex* new_tip{n.Mine(4, fork, /*salt=*/3)};
    ASSERT_EQ(n.Tip(), new_tip);
    n.Flush();

    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    EXPECT_EQ(index->GetSummary().best_block_hash, stale_tip->GetBlockHash());
    TxIndexSyncToEnd(*index, log);
    const auto rewinds{index->Rewinds()};
    ASSERT_EQ(rewinds.size(), 1u);
    EXPECT_EQ(rewinds[0].first.hash, stale_tip->GetBlockHash());
    EXPECT_EQ(rewinds[0].second.hash, fork->GetBlockHash());
    EXPECT_EQ(index->Appended(), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(index->Stored(), new_tip->GetBlockHash());
}

TEST(TxIndexSync, AssumedValidNotificationsAreIgnored)
{
    ::TempDir dir{"tw_txindex_assumed"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(2));
    n.Flush();
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    TxIndexSyncToEnd(*index, log);
    const uint256 best{index->GetSummary().best_block_hash};

    // Mine a block with the index unregistered, then hand it over only in the assumed-valid role.
    n.node.validation_signals->UnregisterValidationInterface(index.get());
    CBlockIndex* next{n.Mine(1)};
    n.Flush();
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    CBlock block;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, *next));
    const auto shared{std::make_shared<const CBlock>(block)};
    index->BlockConnected(kernel::ChainstateRole::ASSUMEDVALID, shared, next);
    index->ChainStateFlushed(kernel::ChainstateRole::ASSUMEDVALID, CBlockLocator{LocatorHashes(next)});
    EXPECT_EQ(index->GetSummary().best_block_hash, best);
    EXPECT_EQ(index->Appended().back(), 2);

    // The same block in the normal role is appended.
    index->BlockConnected(kernel::ChainstateRole::NORMAL, shared, next);
    EXPECT_EQ(index->GetSummary().best_block_hash, next->GetBlockHash());
    // A block that does not connect to the index's chain is refused with a warning.
    // A block whose parent is off the index's chain is refused with a warning.
    CBlockIndex* side{n.Mine(2, n.At(1), /*salt=*/5)};
    ASSERT_TRUE(side);
    ASSERT_EQ(n.Tip(), next);
    CBlock side_block;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(side_block, *side));
    index->BlockConnected(kernel::ChainstateRole::NORMAL, std::make_shared<const CBlock>(side_block), side);
    EXPECT_TRUE(log.Contains("BlockConnected: WARNING: Block " + side->GetBlockHash().ToString() +
                             " does not connect to an ancestor of known best chain (tip=" + next->GetBlockHash().ToString() + ")"))
        << log.Text();
    EXPECT_EQ(index->GetSummary().best_block_hash, next->GetBlockHash());
}

// A connection notification still queued from before the index caught up names a block the index
// already holds: the synced index steps back to that block's parent and appends it, and the
// notifications queued after it bring the index to the tip again.
TEST(TxIndexSync, LateNotificationOfAHeldBlockStepsBackThenReplays)
{
    ::TempDir dir{"tw_txindex_late"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    CBlockIndex* tip{n.Mine(3)};
    ASSERT_TRUE(tip);
    n.Flush();
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    TxIndexSyncToEnd(*index, log);
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    ASSERT_EQ(index->GetSummary().best_block_hash, tip->GetBlockHash());
    const size_t rewinds_before{index->Rewinds().size()};

    std::vector<std::shared_ptr<const CBlock>> blocks;
    for (int height = 1; height <= 3; ++height) {
        CBlock block;
        ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, *n.At(height)));
        blocks.push_back(std::make_shared<const CBlock>(block));
    }
    index->BlockConnected(kernel::ChainstateRole::NORMAL, blocks[0], n.At(1));
    EXPECT_EQ(index->GetSummary().best_block_height, 1);
    EXPECT_EQ(index->GetSummary().best_block_hash, n.At(1)->GetBlockHash());
    const auto rewinds{index->Rewinds()};
    ASSERT_EQ(rewinds.size(), rewinds_before + 1);
    EXPECT_EQ(rewinds.back().first.hash, tip->GetBlockHash());
    EXPECT_EQ(rewinds.back().second.hash, n.At(0)->GetBlockHash());
    EXPECT_EQ(index->Appended().back(), 1);

    index->BlockConnected(kernel::ChainstateRole::NORMAL, blocks[1], n.At(2));
    index->BlockConnected(kernel::ChainstateRole::NORMAL, blocks[2], n.At(3));
    EXPECT_EQ(index->GetSummary().best_block_hash, tip->GetBlockHash());
    EXPECT_EQ(index->Rewinds().size(), rewinds_before + 1);
    TxIndexExpectAllFound(*index, n);
}

TEST(TxIndexSync, InterruptStoresLastBlockAndRestartResumes)
{
    ::TempDir dir{"tw_txindex_interrupt"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(20));
    n.Flush();
    {
        LogCapture log;
        auto index{MakeTxIndexProbe(n)};
        index->on_append = [&](const interfaces::BlockInfo& block) {
            if (block.height == 8) index->Interrupt();
        };
        ASSERT_TRUE(index->Init());
        ASSERT_TRUE(index->StartBackgroundSync());
        index->Stop();
        EXPECT_TRUE(log.Contains("txindex: m_interrupt set; exiting ThreadSync"));
        EXPECT_FALSE(log.Contains("txindex is enabled"));
        EXPECT_EQ(index->Stored(), n.At(8)->GetBlockHash());
        EXPECT_FALSE(index->GetSummary().synced);
    }
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    TxIndexSyncToEnd(*index, log);
    const std::vector<int> appended{index->Appended()};
    ASSERT_FALSE(appended.empty());
    EXPECT_EQ(appended.front(), 9);
    EXPECT_EQ(appended.back(), 20);
    TxIndexExpectAllFound(*index, n);
}

TEST(TxIndexSync, CommitWithoutBestBlockWritesNothing)
{
    ::TempDir dir{"tw_txindex_nobest"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(3));
    n.Flush();
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    // Interrupted before its first block: the interrupt's commit has no best block.
    index->Interrupt();
    ASSERT_TRUE(index->StartBackgroundSync());
    index->Stop();
    EXPECT_TRUE(log.Contains("Commit: Failed to commit latest txindex state"));
    EXPECT_FALSE(index->Stored().has_value());
    EXPECT_TRUE(index->Appended().empty());
}

TEST(TxIndexInit, UnknownLocatorBlockFailsInit)
{
    ::TempDir dir{"tw_txindex_unknown"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    {
        auto index{MakeTxIndexProbe(n)};
        index->StoreBestBlock(uint256::ONE);
    }
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    EXPECT_FALSE(index->Init());
    EXPECT_TRUE(n.UiShown("txindex: best block of the index not found. Please rebuild the index."));
    EXPECT_THROW(
        {
            try {
                (void)index->StartBackgroundSync();
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Error: Cannot start a non-initialized index");
                throw;
            }
        },
        std::logic_error);
}

TEST(TxIndexInit, EmptyChainSummaryAndBuildFromNotifications)
{
    ::TempDir dir{"tw_txindex_empty"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.LoadWithoutImport());
    ASSERT_EQ(n.Tip(), nullptr);
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    // No block anywhere yet: synced, height 0 and the network's genesis hash, nothing dereferenced.
    IndexSummary summary{index->GetSummary()};
    EXPECT_TRUE(summary.synced);
    EXPECT_EQ(summary.best_block_height, 0);
    EXPECT_EQ(summary.best_block_hash, GetBlockIdentity(n.Chainman().GetParams().GenesisBlock()));
    EXPECT_TRUE(index->BlockUntilSyncedToCurrentChain());
    TxIndexSyncToEnd(*index, log);
    EXPECT_TRUE(log.Contains("txindex is enabled\n") || log.Contains("txindex is enabled"));
    EXPECT_FALSE(log.Contains("txindex is enabled at height"));

    // Genesis arrives as the first notification, then the chain grows.
    node::ImportBlocks(n.Chainman(), {});
    ASSERT_TRUE(n.Mine(2));
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    summary = index->GetSummary();
    EXPECT_EQ(summary.best_block_height, 2);
    EXPECT_EQ(index->Appended(), (std::vector<int>{0, 1, 2}));
    TxIndexExpectAllFound(*index, n);
}

TEST(TxIndexFindTx, DamagedPositionsFailWithTheirMessages)
{
    ::TempDir dir{"tw_txindex_damaged"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    n.txs_per_block = 3;
    ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 1));
    n.Flush();
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    TxIndexSyncToEnd(*index, log);

    CBlock block;
    ASSERT_TRUE(n.Chainman().m_blockman.ReadBlock(block, *n.Tip()));
    ASSERT_GE(block.vtx.size(), 2u);
    const uint256 txid{block.vtx[1]->GetHash().ToUint256()};
    TxDiskPos pos;
    ASSERT_TRUE(index->Db().ReadTxPosition(txid, pos));
    EXPECT_EQ(pos.nFile, n.Tip()->nFile);
    EXPECT_EQ(pos.nPos, n.Tip()->nDataOffset);
    EXPECT_EQ(pos.nTxOffset, 1 + ::GetSerializeSize(TX_WITH_WITNESS(*block.vtx[0])));

    struct Case {
        TxDiskPos pos;
        std::string message;
    };
    const std::vector<Case> cases{
        {TxDiskPos{FlatFilePos{pos.nFile, pos.nPos}, 1}, "FindTx: txid mismatch"},
        {TxDiskPos{FlatFilePos{pos.nFile, pos.nPos}, 1u << 30}, "FindTx: Deserialize or I/O error - "},
        {TxDiskPos{FlatFilePos{pos.nFile + 50, 0}, 0}, "FindTx: OpenBlockFile failed"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(index->Db().WriteTxPositions({{txid, c.pos}}));
        LogCapture case_log;
        uint256 block_hash;
        CTransactionRef tx;
        EXPECT_FALSE(index->FindTx(txid, block_hash, tx)) << c.message;
        EXPECT_TRUE(case_log.Contains(c.message)) << case_log.Text();
    }
    // The last write of a txid replaces the earlier one.
    ASSERT_TRUE(index->Db().WriteTxPositions({{txid, pos}}));
    uint256 block_hash;
    CTransactionRef tx;
    EXPECT_TRUE(index->FindTx(txid, block_hash, tx));
    EXPECT_EQ(block_hash, n.Tip()->GetBlockHash());

    // The transaction read back whole under a header that is not the stored block's: the header
    // damaged on disk, or the block's entry now pointing elsewhere. Neither names a block.
    const std::string not_stored{strprintf("FindTx: the header at %s is not that of the block stored there (damaged on disk in %s)",
                                           FlatFilePos{pos.nFile, pos.nPos}.ToString(),
                                           fs::PathToString(n.Chainman().m_blockman.BlockFileName(FlatFilePos{pos.nFile, pos.nPos})))};
    {
        CBlockIndex* tip{n.Tip()};
        WITH_LOCK(cs_main, ++tip->nDataOffset);
        LogCapture case_log;
        EXPECT_FALSE(index->FindTx(txid, block_hash, tx));
        EXPECT_TRUE(case_log.Contains(not_stored)) << case_log.Text();
        WITH_LOCK(cs_main, --tip->nDataOffset);
    }
    FlipStoredBit(n.Chainman().m_blockman.OpenBlockFile(FlatFilePos{pos.nFile, pos.nPos}), 4);
    {
        LogCapture case_log;
        EXPECT_FALSE(index->FindTx(txid, block_hash, tx));
        EXPECT_TRUE(case_log.Contains(not_stored)) << case_log.Text();
    }
}

TEST(TxIndexSync, ThrowingHookRaisesTheFatalErrorInsteadOfTerminating)
{
    ::TempDir dir{"tw_txindex_throw"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(4));
    n.Flush();
    LogCapture log;
    auto index{MakeTxIndexProbe(n)};
    index->on_append = [](const interfaces::BlockInfo& block) {
        if (block.height == 3) throw std::runtime_error("index disk unreadable");
    };
    ASSERT_TRUE(index->Init());
    ASSERT_TRUE(index->StartBackgroundSync());
    ASSERT_TRUE(TxIndexWaitFor([&] { return n.shutdown.IsInterrupted(); }));
    index->Stop();
    EXPECT_EQ(n.node.exit_status.load(), EXIT_FAILURE);
    EXPECT_TRUE(n.UiShown("A fatal internal error occurred, see "));
    EXPECT_TRUE(n.UiShown(": index disk unreadable"));
    EXPECT_FALSE(index->GetSummary().synced);
}

// ---- Start-up and shutdown steps. ----

TEST(TxIndexStartup, TxindexOptionBuildsIndexAndShutdownReleasesIt)
{
    ::TempDir dir{"tw_txindex_startup"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(6));
    n.Flush();
    g_args_manager.ForceSetting("-txindex", true);
    LogCapture log;
    ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/false));
    ASSERT_TRUE(g_tx_index);
    ASSERT_EQ(n.node.indexes.size(), 1u);
    EXPECT_TRUE(fs::exists(TxIndexDbPath()));
    ASSERT_TRUE(StartIndexBackgroundSync(n.node));
    ASSERT_TRUE(TxIndexWaitFor([&] { return log.Contains("txindex is enabled at height 6"); }));
    TxIndexExpectAllFound(*g_tx_index, n);

    // The snapshot-completion handler restarts every index on the chain it should follow.
    SnapshotValidatedHandler(n.node);
    EXPECT_TRUE(log.Contains("[snapshot] restarting indexes"));
    EXPECT_FALSE(log.Contains("[snapshot] Failed to restart index"));
    ASSERT_TRUE(TxIndexWaitFor([&] { return g_tx_index->GetSummary().synced; }));

    // Shutdown interrupts the index early and releases it after the chainstates are flushed.
    InterruptNode(n.node);
    Shutdown(n.node);
    EXPECT_FALSE(g_tx_index);
    EXPECT_TRUE(n.node.indexes.empty());
    g_args_manager.ForceSetting("-txindex", false);
}

TEST(TxIndexStartup, FailedInitFailsStartupAndReindexRebuilds)
{
    ::TempDir dir{"tw_txindex_startup_fail"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(3));
    n.Flush();
    {
        auto index{MakeTxIndexProbe(n)};
        index->StoreBestBlock(uint256::ONE);
    }
    g_args_manager.ForceSetting("-txindex", true);
    LogCapture log;
    EXPECT_FALSE(InitIndexes(n.node, 1 << 20, /*wipe=*/false));
    EXPECT_TRUE(n.UiShown("txindex: best block of the index not found. Please rebuild the index."));
    for (auto* index : n.node.indexes) index->Stop();
    n.node.indexes.clear();

    // A reindex wipes the index database and builds it again.
    ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/true));
    ASSERT_TRUE(StartIndexBackgroundSync(n.node));
    ASSERT_TRUE(TxIndexWaitFor([&] { return log.Contains("txindex is enabled at height 3"); }));
    TxIndexExpectAllFound(*g_tx_index, n);
    for (auto* index : n.node.indexes) index->Stop();
    g_tx_index.reset();
    n.node.indexes.clear();
    g_args_manager.ForceSetting("-txindex", false);
}

TEST(TxIndexStartup, PrunedBlockDataStopsTheStart)
{
    ::TempDir dir{"tw_txindex_pruned"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(5));
    n.Flush();
    g_args_manager.ForceSetting("-txindex", true);
    ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/false));
    // As if the data of block 2 had been pruned.
    WITH_LOCK(cs_main, n.At(2)->nStatus &= ~BLOCK_HAVE_DATA);
    LogCapture log;
    EXPECT_FALSE(StartIndexBackgroundSync(n.node));
    EXPECT_TRUE(n.UiShown("Index \"txindex\" needs block data that has been pruned.\nRestart with -reindex to rebuild (re-downloading the "
                          "entire blockchain), or set -txindex=0 to disable."));
    WITH_LOCK(cs_main, n.At(2)->nStatus |= BLOCK_HAVE_DATA);
    for (auto* index : n.node.indexes) index->Stop();
    g_tx_index.reset();
    n.node.indexes.clear();
    g_args_manager.ForceSetting("-txindex", false);
}

// The initial load thread stops at indexes that cannot start: the mempool file, which the start set
// aside until loaded, is not loaded, so it stays aside for no later start to take it for the current
// mempool.
TEST(TxIndexStartup, FailedIndexStartLoadsNoMempoolAndSetsTheFileAside)
{
    ::TempDir dir{"tw_txindex_pruned_mempool"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(5));
    n.Flush();
    const fs::path mempool_file{node::MempoolFilePath(g_args_manager)};
    const std::string contents{"a file from an earlier run"};
    std::ofstream{mempool_file, std::ios::binary} << contents;
    g_args_manager.ForceSetting("-txindex", true);
    ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/false));
    WITH_LOCK(cs_main, n.At(2)->nStatus &= ~BLOCK_HAVE_DATA);
    LogCapture log;
    const util::Result<bool> set_aside{SetMempoolFileAsideAtStart(g_args_manager)};
    ASSERT_TRUE(set_aside && *set_aside);
    EXPECT_TRUE(log.Contains("Renamed " + fs::PathToString(mempool_file) + " to " + fs::PathToString(mempool_file + ".old") +
                             " until this start has loaded it"));
    InitLoadThreadBody(n.Chainman(), g_args_manager, n.node, {}, *set_aside);
    EXPECT_TRUE(n.UiShown("Failed to start indexes, shutting down.."));
    EXPECT_EQ(n.node.exit_status.load(), EXIT_FAILURE);
    EXPECT_FALSE(n.node.mempool->IsLoadFinished());
    EXPECT_FALSE(fs::exists(mempool_file));
    std::ifstream old_file{mempool_file + ".old", std::ios::binary};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{old_file}, std::istreambuf_iterator<char>{}), contents);
    EXPECT_FALSE(log.Contains("back to")) << log.Text();
    EXPECT_FALSE(log.Contains("mempool transactions from file")) << log.Text();
    WITH_LOCK(cs_main, n.At(2)->nStatus |= BLOCK_HAVE_DATA);
    for (auto* index : n.node.indexes) index->Stop();
    g_tx_index.reset();
    n.node.indexes.clear();
    g_args_manager.ForceSetting("-txindex", false);
}

namespace {

//! The snapshot's source chain: its base, and the blocks the node receives after the snapshot.
constexpr int TXINDEX_SNAPSHOT_BASE_HEIGHT{15};
constexpr int TXINDEX_SNAPSHOT_TIP_HEIGHT{21};

} // namespace

TEST(TxIndexStartup, SnapshotCompletionRestartsTheIndexOnTheValidatedChain)
{
    SetMockTime(1'800'000'000);
    ::TempDir dir{"tw_txindex_snapshot"};

    // A chain mined elsewhere, and its coins at the base block.
    std::vector<CBlock> blocks; // blocks[h - 1] is at height h
    std::vector<TestSnapshotCoin> coins;
    uint256 set_hash;
    uint64_t chain_tx{0};
    {
        RegtestTestNode source{dir / "source"};
        ASSERT_TRUE(source.Start());
        for (int h = 1; h <= TXINDEX_SNAPSHOT_TIP_HEIGHT; ++h) {
            blocks.push_back(TestMineBlock(*source.Tip(), source.params.GetConsensus(), RegtestNodeScript(0x79), {}));
            ASSERT_TRUE(source.chainman->ProcessNewBlock(std::make_shared<const CBlock>(blocks.back()), true, true, nullptr));
            if (h == TXINDEX_SNAPSHOT_BASE_HEIGHT) {
                LOCK(cs_main);
                source.chainstate->ForceFlushStateToDisk();
                coins = TestSnapshotCoins(source.chainstate->CoinsDB());
                chain_tx = source.Tip()->m_chain_tx_count;
                set_hash = source.UtxoHash();
            }
        }
        source.Stop();
    }
    const uint256 base{GetBlockIdentity(blocks[TXINDEX_SNAPSHOT_BASE_HEIGHT - 1])};

    // The node: a context as start-up builds it, whose chainstate manager knows the snapshot and
    // runs the snapshot-completion handler that start-up installs.
    TestChainmanParams params;
    params.SetAssumeutxoData({AssumeutxoSnapshot{.height = TXINDEX_SNAPSHOT_BASE_HEIGHT, .blockhash = base,
                                                 .hash_serialized = set_hash, .m_chain_tx_count = chain_tx}});
    RegtestNodeNotifications notifications;
    fs::create_directories(dir / "node");
    TxIndexTestNode n{dir / "node"};
    const fs::path datadir{g_args_manager.DataDirPath(/*net_specific=*/true)};
    ASSERT_FALSE(datadir.empty());
    {
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .signals = n.node.validation_signals.get(), .script_cache_bytes = 1 << 20,
                                           .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options blockman{
            .chainparams = params,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20},
        };
        n.node.chainman = std::make_unique<TestChainstateManager>(n.shutdown, std::move(options), std::move(blockman));
    }
    ChainstateManager& chainman{n.Chainman()};
    chainman.m_snapshot_done_callback = [&n] { SnapshotValidatedHandler(n.node); };
    node::ChainstateLoadOptions load;
    load.verify_depth = 6;
    load.verify_level = 3;
    ASSERT_EQ(node::LoadChainstate(chainman, kernel::CacheSizes{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20,
                                                                .coins_cache_bytes = 8 << 20},
                                   load)
                  .first,
              node::ChainstateLoadStatus::SUCCESS);
    {
        BlockValidationState state;
        ASSERT_TRUE(chainman.ActiveChainstate().ActivateBestChain(state));
        const std::vector<CBlockHeader> headers(blocks.begin(), blocks.end());
        ASSERT_TRUE(chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) << state.ToString();
    }
    {
        const fs::path path{datadir / "utxo.dat"};
        ASSERT_TRUE(TestSnapshotWriteFile(path, TestSnapshotBytes(params.MessageStart(), base, coins)));
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{params.MessageStart()};
        file >> metadata;
        const auto activated{chainman.ActivateSnapshot(file, metadata, /*in_memory=*/false)};
        ASSERT_TRUE(activated) << util::ErrorString(activated).original;
    }

    // The index starts while the background chainstate is still at genesis, and follows it.
    LogCapture log;
    TxIndex index{interfaces::CreateChainInterface(n.node), 1 << 20, /*f_memory=*/false, /*f_wipe=*/false};
    ASSERT_TRUE(index.Init());
    n.node.indexes.push_back(&index);
    ASSERT_TRUE(StartIndexBackgroundSync(n.node));
    ASSERT_TRUE(TxIndexWaitFor([&] { return index.GetSummary().synced; }));
    EXPECT_EQ(index.GetSummary().best_block_height, 0);

    // The blocks above the base connect on the snapshot chainstate; those below it on the background
    // chainstate, whose arrival at the base validates the snapshot and runs the handler.
    const auto submit{[&](int h) {
        return chainman.ProcessNewBlock(std::make_shared<const CBlock>(blocks[static_cast<size_t>(h - 1)]), true, true, nullptr);
    }};
    for (int h = TXINDEX_SNAPSHOT_BASE_HEIGHT + 1; h < TXINDEX_SNAPSHOT_TIP_HEIGHT; ++h) ASSERT_TRUE(submit(h)) << h;
    for (int h = 1; h <= TXINDEX_SNAPSHOT_BASE_HEIGHT; ++h) ASSERT_TRUE(submit(h)) << h;
    EXPECT_TRUE(log.Contains("[snapshot] snapshot beginning at " + base.ToString() + " has been fully validated")) << log.Text();
    EXPECT_TRUE(WITH_LOCK(::cs_main, return chainman.IsSnapshotValidated()));
    EXPECT_TRUE(log.Contains("[snapshot] restarting indexes"));
    EXPECT_FALSE(log.Contains("[snapshot] Failed to restart index"));

    // Restarted on the validated chain, the index reaches its tip and finds the transactions of
    // blocks below and above the snapshot base.
    ASSERT_TRUE(TxIndexWaitFor([&] {
        const IndexSummary summary{index.GetSummary()};
        return summary.synced && summary.best_block_height == TXINDEX_SNAPSHOT_TIP_HEIGHT - 1;
    })) << log.Text();
    const auto expect_found{[&](int h) {
        const CBlock& block{blocks[static_cast<size_t>(h - 1)]};
        uint256 found_block;
        CTransactionRef tx;
        ASSERT_TRUE(index.FindTx(block.vtx[0]->GetHash().ToUint256(), found_block, tx)) << h;
        EXPECT_EQ(found_block, GetBlockIdentity(block)) << h;
        EXPECT_EQ(tx->GetHash(), block.vtx[0]->GetHash()) << h;
    }};
    for (int h = 1; h < TXINDEX_SNAPSHOT_TIP_HEIGHT; ++h) expect_found(h);

    // A new block on the validated chain reaches the index through its notifications.
    ASSERT_TRUE(submit(TXINDEX_SNAPSHOT_TIP_HEIGHT));
    EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain());
    EXPECT_EQ(index.GetSummary().best_block_height, TXINDEX_SNAPSHOT_TIP_HEIGHT);
    expect_found(TXINDEX_SNAPSHOT_TIP_HEIGHT);
    EXPECT_TRUE(notifications.Fatal().empty());
    EXPECT_EQ(n.node.exit_status.load(), EXIT_SUCCESS);

    index.Interrupt();
    index.Stop();
    n.node.indexes.clear();
    n.Close();
    SetMockTime(0);
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <txdb.h>

#include <logging.h>
#include <pow.h>
#include <random.h>
#include <serialize.h>
#include <util/check.h>
#include <util/durable_steps.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/threadnames.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

static constexpr uint8_t DB_COIN{'C'};
static constexpr uint8_t DB_BEST_BLOCK{'B'};
static constexpr uint8_t DB_HEAD_BLOCKS{'H'};
// Records of the older per-transaction coin format.
static constexpr uint8_t DB_COINS{'c'};

namespace {

/** The key of a coin record: 'C', the txid, VARINT of the output index. */
struct CoinEntry {
    COutPoint* outpoint;
    uint8_t key{DB_COIN};
    explicit CoinEntry(const COutPoint* ptr) : outpoint(const_cast<COutPoint*>(ptr)) {}

    SERIALIZE_METHODS(CoinEntry, obj) { READWRITE(obj.key, obj.outpoint->hash, VARINT(obj.outpoint->n)); }
};

/** The crash-simulation generator, one for all coins databases of the process. */
uint64_t CrashDraw(uint32_t range)
{
    static std::mutex mutex;
    static FastRandomContext rng;
    std::lock_guard<std::mutex> lock{mutex};
    return rng.randrange<uint64_t>(range);
}

} // namespace

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsDBWriteOptions options)
    : m_open_params{std::move(db_params)}, m_write_options{std::move(options)},
      m_wrapper{std::make_unique<CDBWrapper>(m_open_params)}
{
}

CCoinsViewDB::~CCoinsViewDB()
{
    if (m_compaction_future) {
        if (m_compaction_future->wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            LogInfo("Waiting for background chainstate compaction of %s", fs::PathToString(m_open_params.db_path));
        }
        m_compaction_future->wait();
    }
    m_compaction_future.reset();
    m_wrapper.reset();
}

CDBWrapper& CCoinsViewDB::Wrapper() const
{
    if (!m_wrapper) {
        throw dbwrapper_error("Fatal LevelDB error: the database at " + fs::PathToString(m_open_params.db_path) +
                              " is not open after a failed reopen");
    }
    return *m_wrapper;
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    std::shared_lock lock{m_wrapper_mutex};
    Coin coin;
    if (Wrapper().Read(CoinEntry(&outpoint), coin)) return coin;
    return std::nullopt;
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    std::shared_lock lock{m_wrapper_mutex};
    return Wrapper().Exists(CoinEntry(&outpoint));
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    std::shared_lock lock{m_wrapper_mutex};
    uint256 hashBestChain;
    if (!Wrapper().Read(DB_BEST_BLOCK, hashBestChain)) return uint256();
    return hashBestChain;
}

std::vector<uint256> CCoinsViewDB::GetHeadBlocks() const
{
    std::shared_lock lock{m_wrapper_mutex};
    std::vector<uint256> vhashHeadBlocks;
    if (!Wrapper().Read(DB_HEAD_BLOCKS, vhashHeadBlocks)) return std::vector<uint256>();
    return vhashHeadBlocks;
}

bool CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock)
{
    std::shared_lock lock{m_wrapper_mutex};
    CDBWrapper& db = Wrapper();
    CDBBatch batch(db);
    size_t count = 0;
    size_t changed = 0;
    Assert(!hashBlock.IsNull());

    uint256 old_tip;
    if (!db.Read(DB_BEST_BLOCK, old_tip)) old_tip.SetNull();
    if (old_tip.IsNull()) {
        // A previous write was interrupted: it may only be completed towards the same block.
        std::vector<uint256> old_heads;
        if (!db.Read(DB_HEAD_BLOCKS, old_heads)) old_heads.clear();
        if (old_heads.size() == 2) {
            if (old_heads[0] != hashBlock) {
                LogPrintLevel(VLog::COINDB, VLog::Level::Error,
                              "The coins database detected an inconsistent state, likely due to a previous crash "
                              "or shutdown. You will need to restart tarnwickd with the -reindex-chainstate or "
                              "-reindex configuration option.\n");
                std::_Exit(EXIT_FAILURE);
            }
            old_tip = old_heads[1];
        }
    }

    // The first batch to reach the disk drops 'B' and leaves the marker, so coin changes never
    // land while 'B' still names the old tip.
    batch.Erase(DB_BEST_BLOCK);
    batch.Write(DB_HEAD_BLOCKS, std::vector<uint256>{hashBlock, old_tip});

    for (auto it{cursor.First()}; it != cursor.End();) {
        if (it->second.IsDirty()) {
            CoinEntry entry(&it->first);
            if (it->second.coin.IsSpent()) {
                batch.Erase(entry);
            } else {
                batch.Write(entry, it->second.coin);
            }
            changed++;
        }
        count++;
        it = cursor.NextEntry(*it);
        if (batch.SizeEstimate() > m_write_options.batch_write_limit) {
            LogDebug(VLog::COINDB, "Writing partial batch of %.2f MiB\n", batch.SizeEstimate() * (1.0 / 1048576.0));
            db.WriteBatch(batch);
            batch.Clear();
            // Crash tests stop here to show that a write cut between its batches is completed at the next start.
            util::NoteDurableStep(util::DurableStep::PARTIAL_BATCH, m_open_params.db_path.stem());
            if (m_write_options.crash_ratio) {
                if (CrashDraw(static_cast<uint32_t>(m_write_options.crash_ratio)) == 0) {
                    LogError("Simulating a crash. Goodbye.");
                    std::_Exit(0);
                }
            }
        }
    }

    batch.Erase(DB_HEAD_BLOCKS);
    batch.Write(DB_BEST_BLOCK, hashBlock);

    LogDebug(VLog::COINDB, "Writing final batch of %.2f MiB\n", batch.SizeEstimate() * (1.0 / 1048576.0));
    // Synced, once per flush: a flush that prunes block files has its coins durable before any
    // file goes, and the synced write also makes every earlier partial batch durable.
    const bool ret = db.WriteBatch(batch, /*fSync=*/true);
    LogDebug(VLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n",
             static_cast<unsigned int>(changed), static_cast<unsigned int>(count));
    return ret;
}

size_t CCoinsViewDB::EstimateSize() const
{
    std::shared_lock lock{m_wrapper_mutex};
    return Wrapper().EstimateSize(DB_COIN, uint8_t(DB_COIN + 1));
}

bool CCoinsViewDB::NeedsUpgrade()
{
    std::shared_lock lock{m_wrapper_mutex};
    std::unique_ptr<CDBIterator> cursor{Wrapper().NewIterator()};
    // The older format's keys were 'c' and a txid; any of them sorts at or after this one.
    cursor->Seek(std::make_pair(DB_COINS, uint256{}));
    return cursor->Valid();
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::Cursor() const
{
    // Counted first, so that a resize from now on waits for this cursor.
    {
        LOCK(m_cursor_mutex);
        ++m_live_cursors;
    }
    try {
        std::shared_lock lock{m_wrapper_mutex};
        std::unique_ptr<CDBIterator> it{Wrapper().NewIterator()};
        // 'B' is read through the cursor's own iterator, so the best block names exactly the
        // coins that the cursor walks.
        uint256 best_block;
        it->Seek(DB_BEST_BLOCK);
        uint8_t kind{0};
        if (!it->Valid() || !it->GetKey(kind) || kind != DB_BEST_BLOCK || !it->GetValue(best_block)) {
            best_block.SetNull();
        }
        auto cursor{std::unique_ptr<CCoinsViewDBCursor>(new CCoinsViewDBCursor(*this, std::move(it), best_block))};
        cursor->pcursor->Seek(DB_COIN);
        cursor->CacheKey();
        return cursor;
    } catch (...) {
        CursorGone();
        throw;
    }
}

void CCoinsViewDB::CursorGone() const noexcept
{
    {
        LOCK(m_cursor_mutex);
        Assume(m_live_cursors > 0);
        --m_live_cursors;
        if (m_live_cursors > 0 || !m_pending_cache_size) return;
    }
    // The last cursor is gone and a resize waits for it.
    auto& self = const_cast<CCoinsViewDB&>(*this);
    try {
        LOCK2(self.m_compaction_mutex, self.m_cursor_mutex);
        if (self.m_live_cursors > 0 || !self.m_pending_cache_size) return;
        const size_t size = *self.m_pending_cache_size;
        self.m_pending_cache_size.reset();
        self.Reopen(size);
    } catch (const std::exception& e) {
        LogError("Failed to reopen the coins database %s with its new cache size: %s",
                 fs::PathToString(m_open_params.db_path), e.what());
    }
}

void CCoinsViewDB::Reopen(size_t new_cache_size)
{
    std::unique_lock lock{m_wrapper_mutex};
    // The old database must be closed first: LevelDB locks its directory.
    m_wrapper.reset();
    m_open_params.cache_size = new_cache_size;
    m_open_params.wipe_existing = false;
    m_wrapper = std::make_unique<CDBWrapper>(m_open_params);
}

void CCoinsViewDB::ResizeCache(size_t new_cache_size)
{
    if (m_open_params.in_memory) return;
    LOCK2(m_compaction_mutex, m_cursor_mutex);
    if (m_live_cursors > 0) {
        // A cursor still walks the open database: keep it, and apply the size when the last
        // cursor is gone.
        m_pending_cache_size = new_cache_size;
        return;
    }
    m_pending_cache_size.reset();
    Reopen(new_cache_size);
}

std::shared_future<void> CCoinsViewDB::CompactFull()
{
    if (m_compaction_future &&
        m_compaction_future->wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        return *m_compaction_future;
    }
    std::packaged_task<void()> task{[this] {
        util::ThreadRename("utxocompact");
        try {
            LOCK(m_compaction_mutex);
            std::shared_lock lock{m_wrapper_mutex};
            LogDebug(VLog::COINDB, "Starting chainstate compaction of %s", fs::PathToString(m_open_params.db_path));
            Wrapper().CompactAll();
            LogDebug(VLog::COINDB, "Finished chainstate compaction of %s", fs::PathToString(m_open_params.db_path));
        } catch (const std::exception& e) {
            LogWarning("Failed chainstate compaction (%s)", e.what());
        }
    }};
    std::shared_future<void> future{task.get_future().share()};
    std::thread{std::move(task)}.detach();
    m_compaction_future = future;
    return future;
}

std::optional<std::string> CCoinsViewDB::QueryProperty(const std::string& name) const
{
    std::shared_lock lock{m_wrapper_mutex};
    return Wrapper().QueryProperty(name);
}

CCoinsViewDBCursor::CCoinsViewDBCursor(const CCoinsViewDB& view, std::unique_ptr<CDBIterator> it,
                                       const uint256& hashBlockIn)
    : CCoinsViewCursor(hashBlockIn), m_view{view}, pcursor{std::move(it)}
{
    keyTmp.first = 0;
}

CCoinsViewDBCursor::~CCoinsViewDBCursor()
{
    // The iterator goes before the database may be replaced.
    pcursor.reset();
    m_view.CursorGone();
}

void CCoinsViewDBCursor::CacheKey()
{
    CoinEntry entry(&keyTmp.second);
    if (!pcursor->Valid() || !pcursor->GetKey(entry) || entry.key != DB_COIN) {
        keyTmp.first = 0;
    } else {
        keyTmp.first = static_cast<char>(entry.key);
    }
}

bool CCoinsViewDBCursor::GetKey(COutPoint& key) const
{
    if (keyTmp.first == DB_COIN) {
        key = keyTmp.second;
        return true;
    }
    return false;
}

bool CCoinsViewDBCursor::GetValue(Coin& coin) const
{
    return pcursor->GetValue(coin);
}

bool CCoinsViewDBCursor::Valid() const
{
    return keyTmp.first == DB_COIN;
}

void CCoinsViewDBCursor::Next()
{
    pcursor->Next();
    CacheKey();
}

// Block index database.

static constexpr uint8_t DB_BLOCK_FILES{'f'};
static constexpr uint8_t DB_BLOCK_INDEX{'b'};
static constexpr uint8_t DB_FLAG{'F'};
static constexpr uint8_t DB_REINDEX_FLAG{'R'};
static constexpr uint8_t DB_LAST_BLOCK{'l'};
static constexpr uint8_t DB_PRUNE_LOCK{'L'};
static constexpr uint8_t DB_TEMPORARY_ROLLBACK{'T'};

namespace {

//! Written in front of every block index record; readers skip it.
constexpr int32_t DISK_BLOCK_INDEX_MARKER{259900};

//! Records decoded before their proof of work is checked in one batch.
constexpr size_t POW_CHECK_CHUNK{4096};

/** The stored part of a prune lock: the description and the height range. */
struct PruneLockRecord {
    node::PruneLockInfo* lock;
    SERIALIZE_METHODS(PruneLockRecord, obj) { READWRITE(obj.lock->desc, VARINT(obj.lock->height_first), VARINT(obj.lock->height_last)); }
};

/** Writes the 'b' value of an entry. cs_main is held while the entry is read. */
struct DiskBlockIndexWriter {
    const CBlockIndex& entry;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        LOCK(cs_main);
        const uint32_t status{entry.nStatus};
        WriteVarInt<Stream, VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s, DISK_BLOCK_INDEX_MARKER);
        WriteVarInt<Stream, VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s, entry.nHeight);
        WriteVarInt<Stream, VarIntMode::DEFAULT, uint32_t>(s, status);
        WriteVarInt<Stream, VarIntMode::DEFAULT, uint32_t>(s, entry.nTx);
        if (status & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) WriteVarInt<Stream, VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s, entry.nFile);
        if (status & BLOCK_HAVE_DATA) WriteVarInt<Stream, VarIntMode::DEFAULT, uint64_t>(s, entry.nDataOffset);
        if (status & BLOCK_HAVE_UNDO) WriteVarInt<Stream, VarIntMode::DEFAULT, uint64_t>(s, entry.nUndoOffset);
        ::Serialize(s, entry.nFlexCap);
        ::Serialize(s, entry.nFlexNearFullCount);
        ::Serialize(s, entry.nFlexSmallCount);
        ::Serialize(s, ArithToUint256(entry.nWorkScale));
        // The parent's id and, for version 2, the entry's own height complete the header.
        ::Serialize(s, entry.GetBlockHeader());
    }
};

/** The decoded 'b' value: everything an entry takes from it, and its header. */
struct DiskBlockIndexRecord {
    int32_t height{0};
    uint32_t status{0};
    uint32_t tx{0};
    int32_t file{0};
    uint64_t data_pos{0};
    uint64_t undo_pos{0};
    uint64_t flex_cap{0};
    uint32_t flex_full{0};
    uint32_t flex_small{0};
    uint256 work_scale;
    CBlockHeader header;

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        (void)ReadVarInt<Stream, VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s);
        height = ReadVarInt<Stream, VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s);
        status = ReadVarInt<Stream, VarIntMode::DEFAULT, uint32_t>(s);
        tx = ReadVarInt<Stream, VarIntMode::DEFAULT, uint32_t>(s);
        if (status & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) file = ReadVarInt<Stream, VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s);
        if (status & BLOCK_HAVE_DATA) data_pos = ReadVarInt<Stream, VarIntMode::DEFAULT, uint64_t>(s);
        if (status & BLOCK_HAVE_UNDO) undo_pos = ReadVarInt<Stream, VarIntMode::DEFAULT, uint64_t>(s);
        ::UnserializeMany(s, flex_cap, flex_full, flex_small, work_scale, header);
        // The stored header height is not trusted: the record's own height names the block.
        header.nHeight = header.fHeaderV2 ? height : 0;
    }
};

/** Fills the entry from a decoded record. cs_main is held. */
void CopyRecordToEntry(const DiskBlockIndexRecord& rec, CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const CBlockHeader& h = rec.header;
    entry.nHeight = rec.height;
    entry.nFile = rec.file;
    entry.nDataOffset = rec.data_pos;
    entry.nUndoOffset = rec.undo_pos;
    entry.fHeaderV2 = h.fHeaderV2;
    entry.nVersion = h.nVersion;
    entry.hashMerkleRoot = h.hashMerkleRoot;
    entry.nTime = h.nTime;
    entry.nBits = h.nBits;
    entry.nNonce = h.nNonce;
    entry.nNonce2 = h.nNonce2;
    entry.nNonce3 = h.nNonce3;
    entry.extraNonce = h.extraNonce;
    entry.nTimeOffset = h.nTimeOffset;
    entry.nTxCount = h.nTxCount;
    entry.nHeaderFlags = h.nHeaderFlags;
    entry.nXorKeyMaskClearBits = h.nXorKeyMaskClearBits;
    entry.xorKey = h.xorKey;
    entry.mmRhs = h.mmRhs;
    entry.nStatus = rec.status;
    entry.nTx = rec.tx;
    entry.nFlexCap = rec.flex_cap;
    entry.nFlexNearFullCount = rec.flex_full;
    entry.nFlexSmallCount = rec.flex_small;
    entry.nWorkScale = UintToArith256(rec.work_scale);
    if (entry.nWorkScale == arith_uint256{0}) entry.nWorkScale = UnitWorkScale();
}

} // namespace

namespace kernel {

bool BlockTreeDB::WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info, int last_file,
                                 const std::vector<const CBlockIndex*>& entries, const node::PruneLockMap& prune_locks)
{
    CDBBatch batch(*this);
    for (const auto& [file, info] : file_info) {
        batch.Write(std::make_pair(DB_BLOCK_FILES, int32_t{file}), *info);
    }
    batch.Write(DB_LAST_BLOCK, int32_t{last_file});
    for (const CBlockIndex* entry : entries) {
        batch.Write(std::make_pair(DB_BLOCK_INDEX, entry->GetBlockHash()), DiskBlockIndexWriter{*entry});
    }
    for (const auto& [name, lock] : prune_locks) {
        if (lock.temporary) continue;
        node::PruneLockInfo copy{lock};
        batch.Write(std::make_pair(DB_PRUNE_LOCK, name), PruneLockRecord{&copy});
    }
    return WriteBatch(batch, /*fSync=*/true);
}

bool BlockTreeDB::ReadFileInfo(int file, CBlockFileInfo& info)
{
    return Read(std::make_pair(DB_BLOCK_FILES, int32_t{file}), info);
}

bool BlockTreeDB::ReadLastFileNumber(int& file)
{
    int32_t value{0};
    if (!Read(DB_LAST_BLOCK, value)) return false;
    file = value;
    return true;
}

bool BlockTreeDB::WriteReindexMarker(bool reindexing)
{
    // Both directions synced: a reindex must resume after any crash, and once its rebuilt index is
    // durable the erase must be too, or a crash would redo the whole pass.
    if (reindexing) return Write(DB_REINDEX_FLAG, uint8_t{'1'}, /*fSync=*/true);
    return Erase(DB_REINDEX_FLAG, /*fSync=*/true);
}

void BlockTreeDB::HasReindexMarker(bool& reindexing)
{
    reindexing = Exists(DB_REINDEX_FLAG);
}

bool BlockTreeDB::WriteFlag(const std::string& name, bool value)
{
    return Write(std::make_pair(DB_FLAG, name), value ? uint8_t{'1'} : uint8_t{'0'});
}

bool BlockTreeDB::ReadFlag(const std::string& name, bool& value)
{
    uint8_t stored{0};
    if (!Read(std::make_pair(DB_FLAG, name), stored)) return false;
    value = stored == uint8_t{'1'};
    return true;
}

bool BlockTreeDB::WritePruneLock(const std::string& name, const node::PruneLockInfo& lock, bool fsync)
{
    if (lock.temporary) return true;
    node::PruneLockInfo copy{lock};
    return Write(std::make_pair(DB_PRUNE_LOCK, name), PruneLockRecord{&copy}, fsync);
}

bool BlockTreeDB::ErasePruneLock(const std::string& name)
{
    return Erase(std::make_pair(DB_PRUNE_LOCK, name));
}

bool BlockTreeDB::LoadPruneLocks(node::PruneLockMap& prune_locks, const util::SignalInterrupt& interrupt)
{
    std::unique_ptr<CDBIterator> cursor{NewIterator()};
    cursor->Seek(DB_PRUNE_LOCK);
    for (; cursor->Valid(); cursor->Next()) {
        if (interrupt) return false;
        std::pair<uint8_t, std::string> key;
        if (!cursor->GetKey(key) || key.first != DB_PRUNE_LOCK) break;
        node::PruneLockInfo& lock = prune_locks[key.second];
        PruneLockRecord record{&lock};
        if (!cursor->GetValue(record)) {
            LogError("%s: failed to %s prune lock '%s'\n", "LoadPruneLocks", "read", key.second);
            return false;
        }
        lock.temporary = false;
    }
    return true;
}

bool BlockTreeDB::WriteTemporaryRollback(const uint256& first, const uint256& tip)
{
    return Write(std::make_pair(DB_TEMPORARY_ROLLBACK, first), tip, /*fSync=*/true);
}

bool BlockTreeDB::EraseTemporaryRollback(const uint256& first)
{
    return Erase(std::make_pair(DB_TEMPORARY_ROLLBACK, first), /*fSync=*/true);
}

bool BlockTreeDB::ReadTemporaryRollbacks(std::vector<std::pair<uint256, uint256>>& rollbacks)
{
    std::unique_ptr<CDBIterator> cursor{NewIterator()};
    cursor->Seek(DB_TEMPORARY_ROLLBACK);
    for (; cursor->Valid(); cursor->Next()) {
        std::pair<uint8_t, uint256> key;
        if (!cursor->GetKey(key) || key.first != DB_TEMPORARY_ROLLBACK) break;
        uint256 tip;
        if (!cursor->GetValue(tip)) {
            LogError("%s: failed to read the temporary rollback record of block %s\n", "ReadTemporaryRollbacks", key.second.ToString());
            return false;
        }
        rollbacks.emplace_back(key.second, tip);
    }
    return true;
}

bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& params, const InsertFn& insert, const util::SignalInterrupt& interrupt,
                                     VerifiedWorkMemo* memo)
{
    return LoadBlockIndexGuts(params, insert, interrupt, std::max(1u, std::thread::hardware_concurrency()), memo);
}

bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& params, const InsertFn& insert, const util::SignalInterrupt& interrupt,
                                     unsigned pow_threads, VerifiedWorkMemo* memo)
{
    std::vector<DiskBlockIndexRecord> records;
    std::vector<CBlockHeader> headers;
    records.reserve(POW_CHECK_CHUNK);
    headers.reserve(POW_CHECK_CHUNK);

    // Inserts the first count records of the chunk into the index.
    auto insert_records = [&](size_t count) {
        LOCK(cs_main);
        for (size_t i = 0; i < count; ++i) {
            const DiskBlockIndexRecord& rec = records[i];
            CBlockIndex* entry = insert(GetBlockIdentity(rec.header));
            entry->pprev = insert(rec.header.hashPrevBlock);
            CopyRecordToEntry(rec, *entry);
        }
    };
    // Checks the chunk's proof of work and inserts it; on a failure inserts up to the first failing
    // record in key order, logs it and returns false.
    auto flush_chunk = [&]() -> bool {
        if (records.empty()) return true;
        if (pow_detail::CheckProofOfWorkBatchWith(headers, params, pow_threads, /*workers_used=*/nullptr, memo)) {
            insert_records(records.size());
        } else {
            size_t bad = 0;
            while (bad + 1 < headers.size() && CheckProofOfWork(headers[bad], params, memo)) ++bad;
            insert_records(bad + 1);
            LOCK(cs_main);
            const CBlockIndex* entry = insert(GetBlockIdentity(headers[bad]));
            LogError("%s: CheckProofOfWork failed: %s\n", "LoadBlockIndexGuts", entry->ToString());
            return false;
        }
        records.clear();
        headers.clear();
        return true;
    };

    std::unique_ptr<CDBIterator> cursor{NewIterator()};
    cursor->Seek(std::make_pair(DB_BLOCK_INDEX, uint256{}));
    for (; cursor->Valid(); cursor->Next()) {
        if (interrupt) return false;
        std::pair<uint8_t, uint256> key;
        if (!cursor->GetKey(key) || key.first != DB_BLOCK_INDEX) break;
        DiskBlockIndexRecord& rec = records.emplace_back();
        if (!cursor->GetValue(rec)) {
            records.pop_back();
            // Records already decoded are inserted, as a one-by-one reader would have done.
            if (!flush_chunk()) return false;
            LogError("%s: failed to read value\n", "LoadBlockIndexGuts");
            return false;
        }
        headers.push_back(rec.header);
        if (records.size() == POW_CHECK_CHUNK && !flush_chunk()) return false;
    }
    return flush_chunk();
}

} // namespace kernel

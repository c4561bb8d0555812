// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TXDB_H
#define TARNWICK_TXDB_H

#include <chain.h>
#include <coins.h>
#include <consensus/params.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class VerifiedWorkMemo;

namespace util {
class SignalInterrupt;
} // namespace util

//! Default -dbbatchsize: partial batches of the coins database are written from this size on.
static constexpr int64_t nDefaultDbBatchSize = 64 << 20;
//! Default -dbcrashratio (off).
static constexpr int DEFAULT_DB_CRASH_RATIO = 0;

//! How the coins database writes a flush.
struct CoinsDBWriteOptions {
    //! A batch whose size estimate exceeds this many bytes is written at once as a partial batch.
    size_t batch_write_limit = nDefaultDbBatchSize;
    //! 0 = off; otherwise each partial batch ends the process with probability 1 / crash_ratio.
    int32_t crash_ratio = DEFAULT_DB_CRASH_RATIO;
};

class CCoinsViewDBCursor;

/**
 * The UTXO set on disk: one record per unspent output, the best block, and the head-blocks marker
 * of an interrupted write.
 *
 * Reads, cursors and writes may run on several threads at once. ResizeCache replaces the open
 * database; while a cursor of this view exists it keeps the database open and applies the new
 * size when the last cursor is gone. A view whose reopening failed throws dbwrapper_error from
 * every operation. Cursors must be destroyed before the view.
 */
class CCoinsViewDB final : public CCoinsView
{
    friend class CCoinsViewDBCursor;

protected:
    DBParams m_open_params;
    CoinsDBWriteOptions m_write_options;
    //! Held while the database is reopened and while a background compaction runs.
    Mutex m_compaction_mutex;
    //! Guards the pointer m_wrapper: shared by every use, exclusive while it is replaced.
    mutable std::shared_mutex m_wrapper_mutex;
    std::unique_ptr<CDBWrapper> m_wrapper;
    std::optional<std::shared_future<void>> m_compaction_future;

    //! Cursors alive and a cache size waiting for the last of them to go.
    mutable Mutex m_cursor_mutex;
    mutable size_t m_live_cursors GUARDED_BY(m_cursor_mutex){0};
    mutable std::optional<size_t> m_pending_cache_size GUARDED_BY(m_cursor_mutex);

    //! The open wrapper; throws dbwrapper_error when a reopen left none. Hold m_wrapper_mutex.
    CDBWrapper& Wrapper() const;
    //! Closes and reopens with the cache size; m_compaction_mutex and m_cursor_mutex are held.
    void Reopen(size_t new_cache_size) EXCLUSIVE_LOCKS_REQUIRED(m_compaction_mutex, m_cursor_mutex);
    //! Called by a cursor that goes away.
    void CursorGone() const noexcept;

public:
    //! Opens the database; throws dbwrapper_error.
    explicit CCoinsViewDB(DBParams db_params, CoinsDBWriteOptions options);
    ~CCoinsViewDB() override;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    size_t EstimateSize() const override;

    //! Whether records of the older per-transaction format remain.
    bool NeedsUpgrade();

    //! The database's directory; nothing for a database held in memory.
    std::optional<fs::path> StoragePath() const
    {
        if (m_open_params.in_memory) return std::nullopt;
        return m_open_params.db_path;
    }

    //! Reopens the database with a new cache size (nothing for an in-memory database). Throws
    //! dbwrapper_error when the reopen fails.
    void ResizeCache(size_t new_cache_size) EXCLUSIVE_LOCKS_REQUIRED(!m_compaction_mutex, !m_cursor_mutex);

    //! Starts (or returns the running) background compaction of the whole database.
    std::shared_future<void> CompactFull() EXCLUSIVE_LOCKS_REQUIRED(!m_compaction_mutex);

    std::optional<std::string> QueryProperty(const std::string& name) const;
};

/** A cursor over the coin records of a CCoinsViewDB, in key order, on one consistent snapshot. */
class CCoinsViewDBCursor : public CCoinsViewCursor
{
public:
    ~CCoinsViewDBCursor() override;

    bool GetKey(COutPoint& key) const override;
    bool GetValue(Coin& coin) const override;
    bool Valid() const override;
    void Next() override;

private:
    friend class CCoinsViewDB;
    CCoinsViewDBCursor(const CCoinsViewDB& view, std::unique_ptr<CDBIterator> it, const uint256& hashBlockIn);

    const CCoinsViewDB& m_view;
    std::unique_ptr<CDBIterator> pcursor;
    std::pair<char, COutPoint> keyTmp;

    //! Caches the key when the iterator stands on a coin record; otherwise kind byte 0.
    void CacheKey();
};

namespace node {
/** A named range of heights whose block data pruning must keep. */
struct PruneLockInfo {
    //! Free description.
    std::string desc;
    //! First protected height; the maximum value makes the lock inactive.
    uint64_t height_first{std::numeric_limits<uint64_t>::max()};
    //! Last protected height; the maximum value leaves the range open.
    uint64_t height_last{std::numeric_limits<uint64_t>::max()};
    //! Kept in memory only, never written to the database.
    bool temporary{false};
};
using PruneLockMap = std::unordered_map<std::string, PruneLockInfo>;
} // namespace node

namespace kernel {
/**
 * The block index database: one record per block index entry ('b'), per block file ('f'), the last
 * block file ('l'), named flags ('F'), the reindex marker ('R'), persisted prune locks ('L') and
 * temporary rollbacks of the active chain not yet undone ('T').
 *
 * No lock of its own: callers hold cs_main (except for the reindex marker written while the block
 * manager is built); record building and reading take cs_main themselves.
 */
class BlockTreeDB : public CDBWrapper
{
public:
    using CDBWrapper::CDBWrapper;

    //! Writes the file infos, the last file number, the entries and the non-temporary prune locks
    //! in one synced batch.
    bool WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info, int last_file,
                        const std::vector<const CBlockIndex*>& entries, const node::PruneLockMap& prune_locks);
    //! False when absent or undecodable; info may then be partly written.
    bool ReadFileInfo(int file, CBlockFileInfo& info);
    //! False when absent or shorter than 4 bytes; file is written only on success.
    bool ReadLastFileNumber(int& file);
    //! true writes the marker, false erases it; both synced.
    bool WriteReindexMarker(bool reindexing);
    void HasReindexMarker(bool& reindexing);
    bool WriteFlag(const std::string& name, bool value);
    //! On success value is true exactly for a stored '1'; otherwise value is left alone.
    bool ReadFlag(const std::string& name, bool& value);
    //! Nothing is written for a temporary lock (true). With fsync the write is durable on return.
    bool WritePruneLock(const std::string& name, const node::PruneLockInfo& lock, bool fsync = false);
    bool ErasePruneLock(const std::string& name);
    //! Reads every 'L' record into the map (existing names overwritten field by field).
    bool LoadPruneLocks(node::PruneLockMap& prune_locks, const util::SignalInterrupt& interrupt);
    //! Records, synced, a temporary rollback of the active chain that invalidates first, started at tip.
    bool WriteTemporaryRollback(const uint256& first, const uint256& tip);
    //! Removes the record of the rollback that invalidates first, synced.
    bool EraseTemporaryRollback(const uint256& first);
    //! Every recorded rollback as (first, tip), in key order; false when a record cannot be read.
    bool ReadTemporaryRollbacks(std::vector<std::pair<uint256, uint256>>& rollbacks);

    using InsertFn = std::function<CBlockIndex*(const uint256&)>;
    /**
     * Reads every 'b' record in key order into the entries the callback gives (null only for the zero
     * id), linking each to its parent. Every record's proof of work is checked, in batches on all
     * hardware threads; false on an interrupt, an undecodable record or a failed check (logged for the
     * first failing record in key order, whose entry and all before it are then filled in). With a
     * memo, the headers found valid are remembered there, and headers it holds are not digested again.
     */
    bool LoadBlockIndexGuts(const Consensus::Params& params, const InsertFn& insert, const util::SignalInterrupt& interrupt,
                            VerifiedWorkMemo* memo = nullptr);
    //! The same with the proof-of-work batches checked on pow_threads threads.
    bool LoadBlockIndexGuts(const Consensus::Params& params, const InsertFn& insert, const util::SignalInterrupt& interrupt,
                            unsigned pow_threads, VerifiedWorkMemo* memo = nullptr);
};
} // namespace kernel

#endif // TARNWICK_TXDB_H

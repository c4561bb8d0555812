// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TXDB_H
#define TARNWICK_TXDB_H

#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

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

#endif // TARNWICK_TXDB_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_DB_H
#define TARNWICK_WALLET_DB_H

#include <streams.h>
#include <support/allocators/secure.h>
#include <util/fs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;

namespace wallet {

/** The file formats a wallet may be stored in. Only SQLITE is written; the B-tree kinds are read only. */
enum class DatabaseFormat : int32_t {
    BERKELEY = 0,      //!< legacy B-tree file, read-write: not supported, asking for it fails
    SQLITE = 1,        //!< SQLite wallet file
    BERKELEY_RO = 2,   //!< legacy B-tree file read once into memory, for migration and dumps
    BERKELEY_SWAP = 3, //!< legacy B-tree file in the other byte order; named only by the dump import
};

/** The writes of a store that failed: how many so far, and the reason the store gave for the latest
 *  (SQLite's text, such as "database or disk is full"). A caller compares the counts taken before and
 *  after a step to tell whether that step's writes failed, and why. */
struct WriteFailures {
    uint64_t count{0};
    std::string last_reason;
};

/** The outcome of opening, creating, loading or restoring a wallet. The wallet RPC maps each failure
 *  to a fixed JSON-RPC error code, so the values are part of the contract. */
enum class DatabaseStatus {
    SUCCESS = 0,
    FAILED_BAD_PATH = 1,
    FAILED_BAD_FORMAT = 2,
    FAILED_ALREADY_LOADED = 3,
    FAILED_ALREADY_EXISTS = 4,
    FAILED_NOT_FOUND = 5,
    FAILED_CREATE = 6,
    FAILED_LOAD = 7,
    FAILED_VERIFY = 8,
    FAILED_ENCRYPT = 9,
    FAILED_INVALID_BACKUP_FILE = 10,
};

/** What every opening of a wallet database takes. */
struct DatabaseOptions {
    bool require_existing{false};                 //!< fail unless a database already exists
    bool require_create{false};                   //!< fail if a database already exists
    std::optional<DatabaseFormat> require_format; //!< open only this format; the format to create
    uint64_t create_flags{0};                     //!< wallet flags of a new wallet
    SecureString create_passphrase;               //!< passphrase of a new wallet
    bool verify{true};                            //!< verify an SQLite database after opening it
    bool use_unsafe_sync{false};                  //!< SQLite writes without waiting for the disk
};

/** An iterator over the records of a batch. It must not outlive its batch. */
class DatabaseCursor
{
public:
    enum class Status {
        FAIL = 0, //!< a read error; the cursor is only destroyed afterwards
        MORE = 1, //!< key and value hold the next record
        DONE = 2, //!< no record left
    };

    DatabaseCursor() = default;
    virtual ~DatabaseCursor() = default;
    DatabaseCursor(const DatabaseCursor&) = delete;
    DatabaseCursor& operator=(const DatabaseCursor&) = delete;

    /** Moves to the next record and hands out its key and value. */
    virtual Status Next(DataStream& key, DataStream& value) = 0;
};

/**
 * A handle on a database that reads, writes, deletes and runs transactions. Keys are the unread
 * bytes of a DataStream. Record-level failures are reported by false or a null cursor, never thrown.
 * A batch must not outlive its database and is used by one thread at a time.
 */
class DatabaseBatch
{
public:
    DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    /** Replaces value with the record's value; false when the key is absent or on an error. */
    virtual bool ReadKey(DataStream&& key, DataStream& value) = 0;
    /** Inserts the record, or with overwrite replaces it; false on failure. */
    virtual bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) = 0;
    /** Deletes one record; erasing a missing key succeeds. */
    virtual bool EraseKey(DataStream&& key) = 0;
    /** Whether the record exists. */
    virtual bool HasKey(DataStream&& key) = 0;
    /** Ends the batch (aborting a transaction left open). */
    virtual ~DatabaseBatch() = default;
    virtual void Flush() = 0;
    /** Ends the batch: an open transaction is rolled back, statements are released. */
    virtual void Close() = 0;
    /** Deletes every record whose key begins with prefix (an empty prefix: every record). */
    virtual bool ErasePrefix(std::span<const std::byte> prefix) = 0;
    /** A cursor over all records, or null when none can be made. */
    virtual std::unique_ptr<DatabaseCursor> GetNewCursor() = 0;
    /** A cursor over the records whose key begins with prefix, in key order, or null. */
    virtual std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) = 0;
    virtual bool TxnBegin() = 0;
    virtual bool TxnCommit() = 0;
    virtual bool TxnAbort() = 0;
    /** Whether this batch has a transaction open. */
    virtual bool HasActiveTxn() = 0;

    /** The signed 32-bit value stored under a record type with no key fields ("version", "minversion");
     *  false when absent or too short. */
    bool Read(const std::string& type, int32_t& value);
    /** Stores a signed 32-bit value under a record type with no key fields; not counted as a change. */
    bool Write(const std::string& type, int32_t value, bool overwrite = true);
};

/**
 * A wallet's key/value store. The owner (the wallet, or the migration or dump code) keeps it for as
 * long as it needs it; every batch and cursor made on it must be gone before it is destroyed.
 * Opening failures are thrown as std::runtime_error; record operations report by their results.
 */
class WalletDatabase
{
public:
    WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;

    /** Closes what the implementation holds. */
    virtual ~WalletDatabase() = default;
    /** Opens the store if it is not open; throws std::runtime_error on failure. */
    virtual void Open() = 0;
    /** Counting users of the store is not used by this system. */
    virtual void AddRef() = 0;
    virtual void RemoveRef() = 0;
    /** Rewrites the store compactly; records whose key begins with skip may be dropped (null: keep all). */
    virtual bool Rewrite(const char* skip = nullptr) = 0;
    /** Copies the whole store to the destination file; the store itself is not changed. */
    virtual bool Backup(const std::string& dest) const = 0;
    virtual void Flush() = 0;
    /** Closes the store. */
    virtual void Close() = 0;
    /** A flush attempt of the periodic task; true when a flush happened. */
    virtual bool PeriodicFlush() = 0;
    /** Counts one change; any thread. */
    virtual void IncrementUpdateCounter() = 0;
    virtual void Reload() = 0;
    /** Path text of the main database file. */
    virtual std::string Filename() const = 0;
    /** Every file that makes up the store. */
    virtual std::vector<fs::path> Files() const = 0;
    /** "sqlite" or "bdb_ro". */
    virtual std::string Format() const = 0;
    /** A new batch on this store. */
    virtual std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) = 0;

    //! Count of changes; raised atomically by IncrementUpdateCounter, read by the periodic flush.
    std::atomic<uint32_t> update_counter{0};
    //! The periodic flush's own bookkeeping: only that task, which never runs twice at once, touches these.
    uint32_t last_seen{0};
    uint32_t last_flushed{0};
    int64_t last_wallet_update{0};
};

/** Sets use_unsafe_sync from -unsafesqlitesync, its current value being the default. */
void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options);

/** The SQLite database file of a wallet path: the path joined with "wallet.dat". */
fs::path SqliteWalletFile(const fs::path& path);
/** Where a wallet being created is built, beside its SQLite database file: "wallet.dat.creating". It takes
 *  the database file's name only once it is whole, so a file of this name alone in a wallet path was
 *  left by a creation that did not finish. */
fs::path CreatingWalletFile(const fs::path& path);
/** The legacy file of a wallet path: the path itself when it is a regular file (links followed),
 *  otherwise the path joined with "wallet.dat". */
fs::path LegacyWalletFile(const fs::path& path);

/** Whether the file is a legacy B-tree file: at least 4096 bytes with the B-tree magic at byte 12, in
 *  either byte order. Never fails: any problem gives false. */
bool IsBDBFile(const fs::path& path);
/** Whether the file is an SQLite wallet file of the selected network: at least 512 bytes, the SQLite
 *  header text, and the network's message start as application id. Never fails. */
bool IsSQLiteFile(const fs::path& path);

/**
 * Every wallet database below wallet_dir, as (path relative to wallet_dir, "bdb" or "sqlite") in the
 * order the walk meets them: subdirectories at any depth holding a recognised "wallet.dat", a top-level
 * "wallet.dat" (the empty name), and other top-level legacy files. Only reads the file system: directory
 * links are listed but never descended into, and the node's own directories are skipped. Never fails:
 * problems are logged as warnings and the walk ends at its first error with what it found so far.
 */
std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir);

} // namespace wallet

#endif // TARNWICK_WALLET_DB_H

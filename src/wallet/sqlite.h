// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_SQLITE_H
#define TARNWICK_WALLET_SQLITE_H

#include <support/allocators/zeroafterfree.h>
#include <sync.h>
#include <util/fs.h>
#include <util/semaphore.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wallet {

//! The only wallet schema version: the user version of every wallet file.
static constexpr int32_t SQLITE_WALLET_SCHEMA_VERSION{0};

class SQLiteDatabase;

/** Runs the statements that begin and end transactions on a database's connection. */
class SQliteExecHandler
{
public:
    virtual ~SQliteExecHandler() = default;
    /** Executes the statement text (no row callback); SQLite's result code. */
    virtual int Exec(SQLiteDatabase& database, const std::string& statement);
};

/** A cursor over all records, or over the records of one key prefix (in key order). */
class SQLiteCursor : public DatabaseCursor
{
public:
    //! The SELECT statement, owned; finalized when the cursor goes away.
    sqlite3_stmt* m_stmt{nullptr};
    //! Bounds of a prefix cursor, bound to m_stmt for the cursor's whole life; empty end: no upper bound.
    SerializeData m_range_start;
    SerializeData m_range_end;

    SQLiteCursor() = default;
    SQLiteCursor(SerializeData start, SerializeData end) : m_range_start{std::move(start)}, m_range_end{std::move(end)} {}
    ~SQLiteCursor() override;

    /** The next row; FAIL (logged) on a step error. Only destroyed after DONE or FAIL. */
    Status Next(DataStream& key, DataStream& value) override;
};

/**
 * Reads and writes single records of one database through five statements prepared once. All batches
 * of a database share its connection; its write permit lets one batch write at a time: each write
 * outside a transaction holds it for the write, a transaction for its whole life. So a batch that
 * writes through any other batch while its own transaction is open waits for ever: all writes of a
 * transaction go through the batch that began it. One thread uses a batch at a time.
 */
class SQLiteBatch : public DatabaseBatch
{
private:
    SQLiteDatabase& m_database;
    std::unique_ptr<SQliteExecHandler> m_exec_handler{std::make_unique<SQliteExecHandler>()};

    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_delete_stmt{nullptr};
    sqlite3_stmt* m_delete_prefix_stmt{nullptr};

    //! This batch began a transaction that is not yet committed or aborted (and holds the permit).
    bool m_in_txn{false};

    //! A statement of the batch: where it is kept, its label in log lines, its text.
    struct Statement {
        sqlite3_stmt** stmt;
        const char* label;
        const char* text;
    };
    /** The five statements, in the order they are prepared and finalized. */
    std::array<Statement, 5> Statements();

    /** Prepares the statements not yet prepared; throws std::runtime_error (none left prepared). */
    void SetupSQLStatements();
    /** Binds bytes to the statement's first parameter and runs it under the write permit. */
    bool ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob);
    /** Runs a bound write statement once under the write permit and resets it; SQLite's result code. */
    int StepWrite(sqlite3_stmt* stmt);
    /** Ends the batch's transaction with the statement (commit or rollback). */
    bool EndTxn(const char* statement, const char* failure_warning, bool commit);

public:
    /**
     * Prepares the statements on the database's open connection; throws std::runtime_error when that
     * fails. A batch made while the database is closed (only after a failed reset of the connection)
     * holds no statements and answers every call with false or null.
     */
    explicit SQLiteBatch(SQLiteDatabase& database);
    /** Closes the batch; a failure to reopen the connection after a failed abort is logged, not thrown. */
    ~SQLiteBatch() override;

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override;
    bool EraseKey(DataStream&& key) override;
    bool HasKey(DataStream&& key) override;
    void Flush() override {}
    /**
     * Rolls back a transaction left open, finalizes the statements. When the rollback fails the
     * connection is closed and opened again; whatever that reopening throws is passed on, the
     * database then staying closed. The write permit comes back either way.
     */
    void Close() override;
    bool ErasePrefix(std::span<const std::byte> prefix) override;
    /** Null while the connection is closed; throws std::runtime_error when the statement cannot be prepared. */
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    /** Waits for the write permit, then begins a transaction of the connection. */
    bool TxnBegin() override;
    /**
     * Commits. A failed commit keeps the transaction and the permit, so the caller can still abort;
     * a transaction that SQLite already ended by itself (after an I/O error inside it) is over: false,
     * its changes are gone, and the permit comes back.
     */
    bool TxnCommit() override;
    /** Rolls back; true also when SQLite had already ended the transaction. */
    bool TxnAbort() override;
    bool HasActiveTxn() override { return m_in_txn; }
};

/**
 * A wallet's records in one SQLite file: one table "main" of key and value blobs, the network's
 * message start as application id and user version 0. The file is locked exclusively for as long as
 * the connection is open, so no other process or object can use it meanwhile.
 *
 * Opening and closing throw std::runtime_error; the record operations are the batches'. Every batch
 * and cursor must be gone before the database is destroyed. Open and Close must not run while another
 * thread uses a batch of the database.
 */
class SQLiteDatabase : public WalletDatabase
{
private:
    const fs::path m_directory;
    const std::string m_file;
    //! The SQLite connection; null while closed.
    sqlite3* m_db{nullptr};
    const bool m_unsafe_sync;
    mutable Mutex m_write_failures_mutex;
    WriteFailures m_write_failures GUARDED_BY(m_write_failures_mutex);

    /** Closes (a failure is logged) and gives back this object's hold on the library. Never throws. */
    void Cleanup() noexcept;
    /** Whether path names this database's own file or its journal. */
    bool IsOwnFile(const fs::path& path) const;

public:
    //! One batch writes at a time; see SQLiteBatch.
    CSemaphore m_write_permit{1};

    /**
     * Sets up the SQLite library when this is the first live instance, then opens the file (created
     * with its schema when new). Throws std::runtime_error, after giving everything back, on failure.
     */
    SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options);
    ~SQLiteDatabase() override;

    /** Opens and configures the connection unless open; creates the schema of a new file. Throws std::runtime_error. */
    void Open() override;
    /** Not supported: an internal error. */
    void AddRef() override;
    void RemoveRef() override;
    /** Rebuilds the file compactly ("VACUUM"); every record is kept, whatever skip says. */
    bool Rewrite(const char* skip = nullptr) override;
    /**
     * Copies the whole database into the file dest, which is replaced in one step: the copy goes to a
     * temporary file beside it, synced, then renamed over it, so a crash never leaves a partial file
     * under dest. A relative dest is taken from the working directory and is always a plain file name
     * (never an SQLite URI). The database's own file and journal are refused. The copy is built in
     * memory, so it costs about twice the database's size for its duration. False on any failure;
     * the database stays open and unchanged.
     */
    bool Backup(const std::string& dest) const override;
    void Flush() override {}
    /** Closes the connection; throws std::runtime_error, keeping it open, when statements are still alive. */
    void Close() override;
    bool PeriodicFlush() override { return false; }
    void IncrementUpdateCounter() override { ++update_counter; }
    void Reload() override {}
    std::string Filename() const override { return m_file; }
    std::vector<fs::path> Files() const override;
    std::string Format() const override { return "sqlite"; }
    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;

    /** Checks the application id, the schema version and the file's integrity; on false, error says why. */
    bool Verify(bilingual_str& error);
    /** Counts a failed write, begin or commit of a batch, with SQLite's text for its result code; an
     *  insert refused because its key exists is not counted. */
    void NoteWriteFailure(int code);
    /** The failed writes counted so far and the reason of the latest. */
    WriteFailures GetWriteFailures() const;
    /** Whether a transaction is open on the connection, begun through any batch. */
    bool HasActiveTxn();

    /** The connection, for batches; null while closed. */
    sqlite3* Connection() const { return m_db; }
};

/**
 * While alive, the page cache of a connection may grow to hold the whole file (up to
 * WHOLE_FILE_CACHE_MAX_BYTES), so that a pass over every record reads each page from the file once: the
 * integrity check and a wallet's load visit the key index and the table in two different orders, and a
 * cache smaller than the file reads the table's pages again and again. The size set before comes back
 * when it goes, and with it the memory. Nothing is stored: the setting belongs to the connection. A
 * failure to read or change the setting leaves it as it was (only speed is at stake). The connection
 * must stay open for the guard's life; a null connection is left alone.
 */
class SQLiteWholeFileCache
{
public:
    //! Beyond this a file is read with a cache of this size: the memory is held for the whole pass.
    static constexpr int64_t WHOLE_FILE_CACHE_MAX_BYTES{256 << 20};

    explicit SQLiteWholeFileCache(sqlite3* db);
    ~SQLiteWholeFileCache();
    SQLiteWholeFileCache(const SQLiteWholeFileCache&) = delete;
    SQLiteWholeFileCache& operator=(const SQLiteWholeFileCache&) = delete;

private:
    sqlite3* const m_db;
    //! The "cache_size" value to put back; none when the guard changed nothing.
    std::optional<int64_t> m_previous;
};

/**
 * Opens (creating when missing) the SQLite file of a wallet path and verifies it when options.verify is
 * set. Null on failure, with FAILED_LOAD (opening threw; the error is its text) or FAILED_VERIFY.
 */
std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error);

/** The SQLite library's version text. */
std::string SQLiteVersionString();

/** Where the test hook below is consulted. */
enum class SQLiteTestPoint {
    WRITE,       //!< a batch's insert, overwrite, delete or prefix delete
    TXN_BEGIN,   //!< a batch's transaction begin
    TXN_COMMIT,  //!< a batch's commit
    TXN_ABORT,   //!< a batch's rollback
    CURSOR_STEP, //!< a cursor's step to the next row
    BACKUP,      //!< a backup whose pages are copied, before its file is written
};

/**
 * Test-only fault injection; never set in normal runs. While a hook is set it is called at each point
 * (from whatever thread reaches it); when it returns true the operation fails there as on an I/O error
 * of SQLite, with the operation's own warning and result and nothing changed by it. A hook may also
 * block, so that a test can kill the process at that step. An empty function removes it.
 */
void SetSQLiteTestHook(std::function<bool(SQLiteTestPoint)> hook);

} // namespace wallet

#endif // TARNWICK_WALLET_SQLITE_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/sqlite.h>

#include <chainparams.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <logging.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/fs_writable.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace wallet {

namespace {

//! Guards the library's set-up and shut-down and the count of live instances.
Mutex g_sqlite_init_mutex;
int g_sqlite_instances GUARDED_BY(g_sqlite_init_mutex){0};

Mutex g_test_hook_mutex;
std::function<bool(SQLiteTestPoint)> g_test_hook GUARDED_BY(g_test_hook_mutex);
//! Lets the normal run skip the hook's mutex on every write.
std::atomic<bool> g_test_hook_set{false};

/** Whether the test hook asks the operation at point to fail. */
bool TestFault(SQLiteTestPoint point)
{
    if (!g_test_hook_set.load(std::memory_order_acquire)) return false;
    std::function<bool(SQLiteTestPoint)> hook;
    {
        LOCK(g_test_hook_mutex);
        hook = g_test_hook;
    }
    return hook && hook(point);
}

/** The result code of a step, or the I/O error the test hook asks for instead of stepping. */
int StepOrFault(sqlite3_stmt* stmt, SQLiteTestPoint point)
{
    return TestFault(point) ? SQLITE_IOERR : sqlite3_step(stmt);
}

void ErrorLogCallback(void* arg, int code, const char* msg)
{
    // Registered with a null context; anything else is not ours.
    Assert(arg == nullptr);
    LogWarning("SQLite Error. Code: %d. Message: %s", code, msg);
}

int TraceSqlCallback(unsigned code, void* context, void* param1, void* param2)
{
    if (code != SQLITE_TRACE_STMT) return 0;
    const auto* database = static_cast<const SQLiteDatabase*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(param1);
    // Only statements that change nothing show their bound values: written keys and values (keys and
    // secrets among them) never reach the log.
    char* expanded = sqlite3_stmt_readonly(stmt) ? sqlite3_expanded_sql(stmt) : nullptr;
    const char* text = expanded != nullptr ? expanded : sqlite3_sql(stmt);
    LogTrace(VLog::WALLETDB, "[%s] SQLite Statement: %s\n", database->Filename(), text != nullptr ? text : "");
    sqlite3_free(expanded);
    return 0;
}

/** Executes "PRAGMA key = value"; throws std::runtime_error naming err_msg on failure. */
void SetPragma(sqlite3* db, const std::string& key, const std::string& value, const std::string& err_msg)
{
    const std::string statement{strprintf("PRAGMA %s = %s", key, value)};
    const int ret = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: %s: %s\n", err_msg, sqlite3_errstr(ret)));
    }
}

/** Sets the journal mode; throws std::runtime_error when SQLite refuses it or keeps another mode. */
void SetJournalMode(sqlite3* db, const std::string& mode)
{
    std::string result;
    const auto read_mode = [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
        return 0;
    };
    const std::string statement{strprintf("PRAGMA journal_mode = %s", mode)};
    const int ret = sqlite3_exec(db, statement.c_str(), read_mode, &result, nullptr);
    if (ret != SQLITE_OK || result != mode) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to set the journal mode to %s: %s\n", mode,
                                           ret != SQLITE_OK ? sqlite3_errstr(ret) : result));
    }
}

/** The integer value of "PRAGMA key"; nothing, with error set, on failure. */
std::optional<int> ReadPragmaInteger(sqlite3* db, const std::string& key, const std::string& description,
                                     bilingual_str& error)
{
    const std::string statement{strprintf("PRAGMA %s", key)};
    sqlite3_stmt* stmt{nullptr};
    int ret = sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = Untranslated(strprintf("SQLiteDatabase: Failed to prepare the statement to fetch %s: %s", description,
                                       sqlite3_errstr(ret)));
        return std::nullopt;
    }
    ret = sqlite3_step(stmt);
    if (ret != SQLITE_ROW) {
        sqlite3_finalize(stmt);
        error = Untranslated(strprintf("SQLiteDatabase: Failed to fetch %s: %s", description, sqlite3_errstr(ret)));
        return std::nullopt;
    }
    const int result{sqlite3_column_int(stmt, 0)};
    sqlite3_finalize(stmt);
    return result;
}

/** The application id of the selected network: its message start read as a big-endian number. */
uint32_t ExpectedApplicationId()
{
    return ReadBE32(Params().MessageStart().data());
}

/** Whether a result code (extended or not) means another connection or process holds the file. */
bool IsLockedElsewhere(int code)
{
    const int primary{code & 0xff};
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

/** Sets up the library for the first live instance; throws std::runtime_error. */
void ConfigureLibrary() EXCLUSIVE_LOCKS_REQUIRED(g_sqlite_init_mutex)
{
    int ret = sqlite3_config(SQLITE_CONFIG_LOG, ErrorLogCallback, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to setup error log: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to configure serialized threading mode: %s\n",
                                           sqlite3_errstr(ret)));
    }
    // File names are always paths: a name beginning with "file:" (a backup destination typed by a
    // user, say) must never be read as a URI that opens something else, such as a memory database.
    ret = sqlite3_config(SQLITE_CONFIG_URI, 0);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to turn off URI file names: %s\n",
                                           sqlite3_errstr(ret)));
    }
}

/** Binds bytes as a blob, without copying; an empty span is an empty blob, never NULL. */
bool BindBlobToStatement(sqlite3_stmt* stmt, int index, std::span<const std::byte> blob, const std::string& description)
{
    // A null data pointer would bind SQL NULL, which no key or value may be.
    static constexpr char EMPTY_BLOB[]{""};
    const void* data = blob.empty() ? static_cast<const void*>(EMPTY_BLOB) : static_cast<const void*>(blob.data());
    const int res = sqlite3_bind_blob(stmt, index, data, static_cast<int>(blob.size()), SQLITE_STATIC);
    if (res != SQLITE_OK) {
        LogWarning("Unable to bind %s to statement: %s", description, sqlite3_errstr(res));
        sqlite3_clear_bindings(stmt);
        sqlite3_reset(stmt);
        return false;
    }
    return true;
}

/** The unread bytes of a stream. */
std::span<const std::byte> Unread(const DataStream& stream)
{
    return {stream.data(), stream.size()};
}

/** Replaces the stream's contents with the bytes of column col of the statement's current row. */
void ColumnInto(sqlite3_stmt* stmt, int col, DataStream& stream)
{
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt, col));
    const int size = sqlite3_column_bytes(stmt, col);
    stream.clear();
    if (data != nullptr && size > 0) stream.write({data, static_cast<size_t>(size)});
}

/** The smallest byte string above every string that begins with prefix, as a big-endian increment of
 *  the same length; empty when there is none (every byte 0xff, or no byte). */
SerializeData PrefixEnd(std::span<const std::byte> prefix)
{
    SerializeData end(prefix.begin(), prefix.end());
    while (!end.empty()) {
        if (end.back() != std::byte{0xff}) {
            end.back() = std::byte(std::to_integer<uint8_t>(end.back()) + 1);
            return end;
        }
        end.pop_back();
    }
    return end;
}

} // namespace

std::string SQLiteVersionString()
{
    return sqlite3_libversion();
}

void SetSQLiteTestHook(std::function<bool(SQLiteTestPoint)> hook)
{
    LOCK(g_test_hook_mutex);
    g_test_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    g_test_hook = std::move(hook);
}

// ---- Database ----

SQLiteDatabase::SQLiteDatabase(const fs::path& dir_path, const fs::path& file_path, const DatabaseOptions& options)
    : m_directory{dir_path}, m_file{fs::PathToString(file_path)}, m_unsafe_sync{options.use_unsafe_sync}
{
    {
        LOCK(g_sqlite_init_mutex);
        LogInfo("Using SQLite Version %s\n", SQLiteVersionString());
        LogInfo("Using wallet %s\n", fs::PathToString(m_directory));
        const bool first{g_sqlite_instances++ == 0};
        try {
            if (first) ConfigureLibrary();
            const int ret = sqlite3_initialize();
            if (ret != SQLITE_OK) {
                throw std::runtime_error(strprintf("SQLiteDatabase: Failed to initialize SQLite: %s\n", sqlite3_errstr(ret)));
            }
        } catch (const std::runtime_error&) {
            // No object is made: its count goes back, so the next instance sets the library up again.
            --g_sqlite_instances;
            throw;
        }
    }
    try {
        Open();
    } catch (const std::runtime_error&) {
        Cleanup();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase()
{
    Cleanup();
}

void SQLiteDatabase::Cleanup() noexcept
{
    try {
        Close();
    } catch (const std::runtime_error& e) {
        LogWarning("%s", e.what());
    }
    LOCK(g_sqlite_init_mutex);
    if (m_db != nullptr) {
        // Statements are still alive on the connection: it stays open, and the library stays up under
        // it for the rest of the process.
        return;
    }
    if (--g_sqlite_instances == 0) {
        const int ret = sqlite3_shutdown();
        if (ret != SQLITE_OK) LogWarning("SQLiteDatabase: Failed to shutdown SQLite: %s", sqlite3_errstr(ret));
    }
}

void SQLiteDatabase::Open()
{
    if (m_db == nullptr) {
        CreateDirectoriesIfMissing(m_directory);
        if (!IsDirectoryWritable(m_directory)) {
            throw std::runtime_error(strprintf(
                "SQLiteDatabase: Failed to open database in directory '%s': directory is not writable",
                fs::PathToString(m_directory)));
        }
        sqlite3* db{nullptr};
        int ret = sqlite3_open_v2(m_file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                  nullptr);
        if (ret != SQLITE_OK) {
            // SQLite hands out a handle even when opening fails; it holds nothing worth keeping.
            sqlite3_close(db);
            throw std::runtime_error(strprintf("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)));
        }
        m_db = db;
        ret = sqlite3_extended_result_codes(m_db, 1);
        if (ret != SQLITE_OK) {
            throw std::runtime_error(
                strprintf("SQLiteDatabase: Failed to enable extended result codes: %s\n", sqlite3_errstr(ret)));
        }
        if (GetLogger().ShouldLog(VLog::WALLETDB, VLog::Level::Trace)) {
            ret = sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, TraceSqlCallback, this);
            if (ret != SQLITE_OK) LogWarning("Failed to enable SQL tracing for %s", Filename());
        }
    }

    if (sqlite3_db_readonly(m_db, "main") != 0) {
        throw std::runtime_error("SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
    }

    // The lock taken by this transaction is kept until the connection closes: no other process or
    // connection can use the file meanwhile.
    SetPragma(m_db, "locking_mode", "exclusive", "Unable to change database locking mode to exclusive");
    int ret = sqlite3_exec(m_db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    if (IsLockedElsewhere(ret)) {
        throw std::runtime_error("SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Tarnwick?\n");
    }
    // Taking the lock reads the file's header: a damaged file fails here too, and says so.
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Unable to begin exclusive lock transaction: %s\n", sqlite3_errstr(ret)));
    }
    ret = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n", sqlite3_errstr(ret)));
    }

    SetPragma(m_db, "fullfsync", "true", "Failed to enable fullfsync");
    // Erased records (plain keys among them, once a wallet is encrypted) are overwritten with zeros in
    // the file at once instead of lingering on free pages.
    SetPragma(m_db, "secure_delete", "ON", "Failed to enable secure delete");
    // The rollback journal holds the pages a transaction changed as they were before it. With the
    // exclusive lock SQLite would keep the journal and only zero its header after a commit, so the old
    // pages (plain keys replaced by encrypted ones among them) would stay in the file: truncate it.
    SetJournalMode(m_db, "truncate");
    if (m_unsafe_sync) {
        LogWarning("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.");
        SetPragma(m_db, "synchronous", "OFF", "Failed to set synchronous mode to OFF");
    }

    sqlite3_stmt* check_main_stmt{nullptr};
    ret = sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_master WHERE type='table' AND name='main'", -1,
                             &check_main_stmt, nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to prepare statement to check table existence: %s\n",
                                           sqlite3_errstr(ret)));
    }
    ret = sqlite3_step(check_main_stmt);
    if (sqlite3_finalize(check_main_stmt) != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to finalize statement checking table existence: %s\n",
                                           sqlite3_errstr(ret)));
    }
    if (ret == SQLITE_ROW) return;
    if (ret != SQLITE_DONE) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to execute statement to check table existence: %s\n",
                                           sqlite3_errstr(ret)));
    }

    // A new file: its table and header fields, written only now.
    ret = sqlite3_exec(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)", nullptr, nullptr,
                       nullptr);
    if (ret != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to create new database: %s\n", sqlite3_errstr(ret)));
    }
    SetPragma(m_db, "application_id", strprintf("%d", static_cast<int32_t>(ExpectedApplicationId())),
              "Failed to set the application id");
    SetPragma(m_db, "user_version", strprintf("%d", SQLITE_WALLET_SCHEMA_VERSION), "Failed to set the wallet schema version");
}

void SQLiteDatabase::AddRef()
{
    Assert(!"SQLiteDatabase::AddRef is not supported");
}

void SQLiteDatabase::RemoveRef()
{
    Assert(!"SQLiteDatabase::RemoveRef is not supported");
}

bool SQLiteDatabase::Verify(bilingual_str& error)
{
    Assert(m_db);

    const std::optional<int> read_app_id{ReadPragmaInteger(m_db, "application_id", "the application id", error)};
    if (!read_app_id) return false;
    const uint32_t app_id{static_cast<uint32_t>(*read_app_id)};
    if (app_id != ExpectedApplicationId()) {
        error = FormatBilingual(_("SQLiteDatabase: Unexpected application id. Expected %u, got %u"),
                                ExpectedApplicationId(), app_id);
        return false;
    }

    const std::optional<int> user_ver{ReadPragmaInteger(m_db, "user_version", "sqlite wallet schema version", error)};
    if (!user_ver) return false;
    if (*user_ver != SQLITE_WALLET_SCHEMA_VERSION) {
        error = FormatBilingual(_("SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported"),
                                *user_ver, SQLITE_WALLET_SCHEMA_VERSION);
        return false;
    }

    // The check looks up every row's index entry: with the file in the cache each page is read once.
    const SQLiteWholeFileCache whole_file{m_db};
    sqlite3_stmt* stmt{nullptr};
    int ret = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error = FormatBilingual(_("SQLiteDatabase: Failed to prepare statement to verify database: %s"),
                                sqlite3_errstr(ret));
        return false;
    }
    while (true) {
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            error = FormatBilingual(_("SQLiteDatabase: Failed to execute statement to verify database: %s"),
                                    sqlite3_errstr(ret));
            break;
        }
        const char* msg = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (msg == nullptr) {
            error = FormatBilingual(_("SQLiteDatabase: Failed to read database verification error: %s"),
                                    sqlite3_errmsg(m_db));
            break;
        }
        if (std::string_view{msg} == "ok") continue;
        if (error.empty()) error = _("Failed to verify database") + Untranslated("\n");
        error += Untranslated(strprintf("%s\n", msg));
    }
    sqlite3_finalize(stmt);
    return error.empty();
}

void SQLiteDatabase::Close()
{
    // A truncated journal stays behind as an empty file; in delete mode closing removes it. Switch only
    // when the close can succeed: an open connection must go on truncating its journal.
    const bool switch_mode{m_db != nullptr && sqlite3_next_stmt(m_db, nullptr) == nullptr && sqlite3_get_autocommit(m_db) != 0};
    if (switch_mode && sqlite3_exec(m_db, "PRAGMA journal_mode = delete", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogWarning("Failed to switch the journal of %s to delete mode before closing it", Filename());
    }
    const int res = sqlite3_close(m_db);
    if (res != SQLITE_OK) {
        if (switch_mode) SetJournalMode(m_db, "truncate");
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to close database: %s\n", sqlite3_errstr(res)));
    }
    m_db = nullptr;
}

void SQLiteDatabase::NoteWriteFailure(int code)
{
    // An insert refused because its key exists is an answer, not a failure of the store.
    if ((code & 0xff) == SQLITE_CONSTRAINT) return;
    LOCK(m_write_failures_mutex);
    ++m_write_failures.count;
    m_write_failures.last_reason = sqlite3_errstr(code);
}

WriteFailures SQLiteDatabase::GetWriteFailures() const
{
    LOCK(m_write_failures_mutex);
    return m_write_failures;
}

bool SQLiteDatabase::HasActiveTxn()
{
    return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0;
}

bool SQLiteDatabase::Rewrite(const char* /*skip*/)
{
    if (m_db == nullptr) return false;
    return sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<fs::path> SQLiteDatabase::Files() const
{
    return {m_directory / m_file, m_directory / (m_file + "-journal")};
}

bool SQLiteDatabase::IsOwnFile(const fs::path& path) const
{
    for (const fs::path& own : Files()) {
        if (path.lexically_normal() == own.lexically_normal()) return true;
        std::error_code ec;
        if (fs::equivalent(path, own, ec)) return true;
    }
    return false;
}

bool SQLiteDatabase::Backup(const std::string& dest) const
{
    if (m_db == nullptr) return false;
    std::error_code ec;
    const fs::path target{fs::absolute(fs::PathFromString(dest), ec)};
    if (ec) return false;
    if (IsOwnFile(target)) {
        LogWarning("cannot backup to wallet source file %s", fs::PathToString(target));
        return false;
    }

    // The pages are copied into a memory database first; its bytes are then written as a new file
    // and renamed over the destination.
    sqlite3* mem{nullptr};
    int res = sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (res != SQLITE_OK) {
        sqlite3_close(mem);
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(mem, "main", m_db, "main");
    if (backup == nullptr) {
        LogWarning("Unable to begin sqlite backup: %s", sqlite3_errmsg(mem));
        sqlite3_close(mem);
        return false;
    }
    // All pages in one step.
    res = sqlite3_backup_step(backup, -1);
    if (res != SQLITE_DONE) {
        LogWarning("Unable to continue sqlite backup: %s", sqlite3_errstr(res));
        sqlite3_backup_finish(backup);
        sqlite3_close(mem);
        return false;
    }
    res = sqlite3_backup_finish(backup);
    bool ok{res == SQLITE_OK && !TestFault(SQLiteTestPoint::BACKUP)};
    if (ok) {
        sqlite3_int64 size{0};
        unsigned char* bytes = sqlite3_serialize(mem, "main", &size, 0);
        ok = bytes != nullptr &&
             WriteFileDurably(target, {reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)}, /*private_file=*/true);
        if (bytes != nullptr) {
            // The copy holds every record, secrets among them.
            CleanseMemory(bytes, static_cast<size_t>(size));
            sqlite3_free(bytes);
        }
    }
    sqlite3_close(mem);
    return ok;
}

std::unique_ptr<DatabaseBatch> SQLiteDatabase::MakeBatch(bool /*flush_on_close*/)
{
    return std::make_unique<SQLiteBatch>(*this);
}

std::unique_ptr<SQLiteDatabase> MakeSQLiteDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    try {
        // Absolute, so that SQLite never sees a name relative to whatever directory is current later.
        const fs::path file{fs::absolute(SqliteWalletFile(path))};
        auto db = std::make_unique<SQLiteDatabase>(file.parent_path(), file, options);
        if (options.verify && !db->Verify(error)) {
            status = DatabaseStatus::FAILED_VERIFY;
            return nullptr;
        }
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::runtime_error& e) {
        status = DatabaseStatus::FAILED_LOAD;
        error = Untranslated(e.what());
        return nullptr;
    }
}

// ---- Whole-file cache ----

SQLiteWholeFileCache::SQLiteWholeFileCache(sqlite3* db) : m_db{db}
{
    if (m_db == nullptr) return;
    bilingual_str unused;
    const std::optional<int> previous{ReadPragmaInteger(m_db, "cache_size", "the cache size", unused)};
    const std::optional<int> page_size{ReadPragmaInteger(m_db, "page_size", "the page size", unused)};
    const std::optional<int> page_count{ReadPragmaInteger(m_db, "page_count", "the page count", unused)};
    if (!previous || !page_size || !page_count || *page_size <= 0) return;
    // A negative setting is a size in KiB, a positive one a number of pages.
    const int64_t previous_pages{*previous >= 0 ? int64_t{*previous} : -int64_t{*previous} * 1024 / *page_size};
    const int64_t wanted{std::min<int64_t>(*page_count, WHOLE_FILE_CACHE_MAX_BYTES / *page_size)};
    if (wanted <= previous_pages) return;
    try {
        SetPragma(m_db, "cache_size", strprintf("%d", wanted), "Failed to enlarge the page cache");
        m_previous = *previous;
    } catch (const std::runtime_error& e) {
        LogWarning("%s", e.what());
    }
}

SQLiteWholeFileCache::~SQLiteWholeFileCache()
{
    if (!m_previous) return;
    try {
        SetPragma(m_db, "cache_size", strprintf("%d", *m_previous), "Failed to restore the page cache size");
    } catch (const std::runtime_error& e) {
        LogWarning("%s", e.what());
    }
}

// ---- Exec handler ----

int SQliteExecHandler::Exec(SQLiteDatabase& database, const std::string& statement)
{
    sqlite3* db = database.Connection();
    if (db == nullptr) return SQLITE_MISUSE;
    return sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
}

// ---- Cursor ----

SQLiteCursor::~SQLiteCursor()
{
    sqlite3_clear_bindings(m_stmt);
    sqlite3_reset(m_stmt);
    const int res = sqlite3_finalize(m_stmt);
    if (res != SQLITE_OK) LogWarning("Cursor closed but could not finalize cursor statement: %s", sqlite3_errstr(res));
}

DatabaseCursor::Status SQLiteCursor::Next(DataStream& key, DataStream& value)
{
    const int res = StepOrFault(m_stmt, SQLiteTestPoint::CURSOR_STEP);
    if (res == SQLITE_DONE) return Status::DONE;
    if (res != SQLITE_ROW) {
        LogWarning("Unable to execute cursor step: %s", sqlite3_errstr(res));
        return Status::FAIL;
    }
    ColumnInto(m_stmt, 0, key);
    ColumnInto(m_stmt, 1, value);
    return Status::MORE;
}

// ---- Batch ----

std::array<SQLiteBatch::Statement, 5> SQLiteBatch::Statements()
{
    return {{
        {&m_read_stmt, "read", "SELECT value FROM main WHERE key = ?"},
        {&m_insert_stmt, "insert", "INSERT INTO main VALUES(?, ?)"},
        {&m_overwrite_stmt, "overwrite", "INSERT or REPLACE into main values(?, ?)"},
        {&m_delete_stmt, "delete", "DELETE FROM main WHERE key = ?"},
        {&m_delete_prefix_stmt, "delete prefix", "DELETE FROM main WHERE instr(key, ?) = 1"},
    }};
}

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database) : m_database{database}
{
    // Only a failed reset of the connection leaves a database closed; until its owner opens it again
    // there is nothing to prepare.
    if (m_database.Connection() == nullptr) {
        LogWarning("SQLiteBatch: database %s is closed; the batch can neither read nor write", m_database.Filename());
        return;
    }
    SetupSQLStatements();
}

void SQLiteBatch::SetupSQLStatements()
{
    const auto statements{Statements()};
    for (const Statement& s : statements) {
        if (*s.stmt != nullptr) continue;
        const int res = sqlite3_prepare_v2(m_database.Connection(), s.text, -1, s.stmt, nullptr);
        if (res != SQLITE_OK) {
            for (const Statement& done : statements) {
                sqlite3_finalize(*done.stmt);
                *done.stmt = nullptr;
            }
            throw std::runtime_error(strprintf("SQLiteDatabase: Failed to setup SQL statements: %s\n", sqlite3_errstr(res)));
        }
    }
}

SQLiteBatch::~SQLiteBatch()
{
    try {
        Close();
    } catch (const std::runtime_error& e) {
        // A destructor cannot pass the reopening failure on: the database stays closed, and every later
        // call on it answers false or null.
        LogWarning("SQLiteBatch: could not reopen database %s after a failed abort: %s", m_database.Filename(), e.what());
    }
}

void SQLiteBatch::Close()
{
    bool force_conn_refresh{false};
    if (m_in_txn) {
        if (TxnAbort()) {
            LogWarning("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted");
        } else {
            LogWarning("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection..");
            force_conn_refresh = true;
        }
    }

    for (const Statement& s : Statements()) {
        const int res = sqlite3_finalize(*s.stmt);
        if (res != SQLITE_OK) {
            LogWarning("SQLiteBatch: Batch closed but could not finalize %s statement: %s", s.label, sqlite3_errstr(res));
        }
        *s.stmt = nullptr;
    }

    if (force_conn_refresh) {
        // Closing the connection ends the transaction; the permit that the failed abort kept comes back
        // however the reset ends, or every later writer would wait for ever.
        m_in_txn = false;
        struct PermitBack {
            CSemaphore& permit;
            ~PermitBack() { permit.post(); }
        } permit_back{m_database.m_write_permit};
        try {
            m_database.Close();
            m_database.Open();
        } catch (const std::runtime_error&) {
            try {
                m_database.Close();
            } catch (const std::runtime_error&) {
                // Still open: the first failure is the one worth passing on.
            }
            throw;
        }
    }
}

bool SQLiteBatch::ReadKey(DataStream&& key, DataStream& value)
{
    if (m_database.Connection() == nullptr) return false;
    Assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Unread(key), "key")) return false;
    const int res = sqlite3_step(m_read_stmt);
    if (res == SQLITE_ROW) ColumnInto(m_read_stmt, 0, value);
    if (res != SQLITE_ROW && res != SQLITE_DONE) LogWarning("Unable to execute read statement: %s", sqlite3_errstr(res));
    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    return res == SQLITE_ROW;
}

bool SQLiteBatch::HasKey(DataStream&& key)
{
    if (m_database.Connection() == nullptr) return false;
    Assert(m_read_stmt);
    if (!BindBlobToStatement(m_read_stmt, 1, Unread(key), "key")) return false;
    const int res = sqlite3_step(m_read_stmt);
    sqlite3_clear_bindings(m_read_stmt);
    sqlite3_reset(m_read_stmt);
    return res == SQLITE_ROW;
}

bool SQLiteBatch::WriteKey(DataStream&& key, DataStream&& value, bool overwrite)
{
    if (m_database.Connection() == nullptr) return false;
    Assert(m_insert_stmt && m_overwrite_stmt);
    sqlite3_stmt* stmt = overwrite ? m_overwrite_stmt : m_insert_stmt;
    if (!BindBlobToStatement(stmt, 1, Unread(key), "key")) return false;
    if (!BindBlobToStatement(stmt, 2, Unread(value), "value")) return false;

    const int res{StepWrite(stmt)};
    if (res != SQLITE_DONE) LogWarning("Unable to execute write statement: %s", sqlite3_errstr(res));
    return res == SQLITE_DONE;
}

int SQLiteBatch::StepWrite(sqlite3_stmt* stmt)
{
    // Taken after binding, so that a bind failure never blocks; a transaction of this batch holds it already.
    if (!m_in_txn) m_database.m_write_permit.wait();
    const int res = StepOrFault(stmt, SQLiteTestPoint::WRITE);
    if (res != SQLITE_DONE) m_database.NoteWriteFailure(res);
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
    if (!m_in_txn) m_database.m_write_permit.post();
    return res;
}

bool SQLiteBatch::ExecStatement(sqlite3_stmt* stmt, std::span<const std::byte> blob)
{
    if (m_database.Connection() == nullptr) return false;
    Assert(stmt);
    if (!BindBlobToStatement(stmt, 1, blob, "key")) return false;

    const int res{StepWrite(stmt)};
    if (res != SQLITE_DONE) LogWarning("Unable to execute exec statement: %s", sqlite3_errstr(res));
    return res == SQLITE_DONE;
}

bool SQLiteBatch::EraseKey(DataStream&& key)
{
    return ExecStatement(m_delete_stmt, Unread(key));
}

bool SQLiteBatch::ErasePrefix(std::span<const std::byte> prefix)
{
    return ExecStatement(m_delete_prefix_stmt, prefix);
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewCursor()
{
    if (m_database.Connection() == nullptr) return nullptr;
    auto cursor = std::make_unique<SQLiteCursor>();
    const int res = sqlite3_prepare_v2(m_database.Connection(), "SELECT key, value FROM main", -1, &cursor->m_stmt, nullptr);
    if (res != SQLITE_OK) {
        throw std::runtime_error(
            strprintf("%s: Failed to setup cursor SQL statement: %s\n", "GetNewCursor", sqlite3_errstr(res)));
    }
    return cursor;
}

std::unique_ptr<DatabaseCursor> SQLiteBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    if (m_database.Connection() == nullptr) return nullptr;
    auto cursor = std::make_unique<SQLiteCursor>(SerializeData(prefix.begin(), prefix.end()), PrefixEnd(prefix));
    const bool bounded{!cursor->m_range_end.empty()};
    const char* text = bounded ? "SELECT key, value FROM main WHERE key >= ? AND key < ?"
                               : "SELECT key, value FROM main WHERE key >= ?";
    const int res = sqlite3_prepare_v2(m_database.Connection(), text, -1, &cursor->m_stmt, nullptr);
    if (res != SQLITE_OK) {
        throw std::runtime_error(strprintf("SQLiteDatabase: Failed to setup cursor SQL statement: %s\n", sqlite3_errstr(res)));
    }
    if (!BindBlobToStatement(cursor->m_stmt, 1, cursor->m_range_start, "prefix_start")) return nullptr;
    if (bounded && !BindBlobToStatement(cursor->m_stmt, 2, cursor->m_range_end, "prefix_end")) return nullptr;
    return cursor;
}

bool SQLiteBatch::TxnBegin()
{
    if (m_database.Connection() == nullptr || m_in_txn) return false;
    m_database.m_write_permit.wait();
    Assert(!m_database.HasActiveTxn());
    Assert(m_exec_handler);
    const int res = TestFault(SQLiteTestPoint::TXN_BEGIN) ? SQLITE_IOERR
                                                          : m_exec_handler->Exec(m_database, "BEGIN TRANSACTION");
    if (res != SQLITE_OK) {
        m_database.NoteWriteFailure(res);
        LogWarning("SQLiteBatch: Failed to begin the transaction");
        m_database.m_write_permit.post();
        return false;
    }
    m_in_txn = true;
    return true;
}

bool SQLiteBatch::EndTxn(const char* statement, const char* failure_warning, bool commit)
{
    if (m_database.Connection() == nullptr || !m_in_txn) return false;
    Assert(m_exec_handler);
    if (!m_database.HasActiveTxn()) {
        // SQLite rolled the transaction back by itself (after an I/O error inside it, say): it is over,
        // and nothing of it was kept.
        LogWarning("SQLiteBatch: the transaction had already been rolled back by SQLite");
        m_in_txn = false;
        m_database.m_write_permit.post();
        return !commit;
    }
    const int res = TestFault(commit ? SQLiteTestPoint::TXN_COMMIT : SQLiteTestPoint::TXN_ABORT)
                        ? SQLITE_IOERR
                        : m_exec_handler->Exec(m_database, statement);
    if (res != SQLITE_OK) {
        m_database.NoteWriteFailure(res);
        LogWarning("%s", failure_warning);
        return false;
    }
    m_in_txn = false;
    m_database.m_write_permit.post();
    return true;
}

bool SQLiteBatch::TxnCommit()
{
    return EndTxn("COMMIT TRANSACTION", "SQLiteBatch: Failed to commit the transaction", /*commit=*/true);
}

bool SQLiteBatch::TxnAbort()
{
    return EndTxn("ROLLBACK TRANSACTION", "SQLiteBatch: Failed to abort the transaction", /*commit=*/false);
}

} // namespace wallet

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <dbwrapper.h>

#include <logging.h>
#include <random.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/durable_steps.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

// On the limit of memory-mapped table files: the shared LevelDB library offers no public setter
// for it (the only one is a test helper of the static archive). With max_open_files left at its
// default of 1000 the database never keeps more tables open than LevelDB's own 64-bit allowance
// maps, and a table beyond the allowance is read with plain reads: speed may change, results never.

static auto CharCast(const std::byte* data) { return reinterpret_cast<const char*>(data); }

// The explicit length keeps the leading NUL, at which a plain C string would end: 1 + 13
// characters make 14.
const std::string CDBWrapper::OBFUSCATION_RECORD_KEY{"\000obfuscate_key", 14};

namespace {
Mutex g_write_test_hook_mutex;
std::function<bool(const fs::path&)> g_write_test_hook GUARDED_BY(g_write_test_hook_mutex);
//! Lets the normal run skip the hook's mutex on every write.
std::atomic<bool> g_write_test_hook_set{false};

//! Whether the test hook asks the write to the database at path to fail.
bool WriteTestFault(const fs::path& path)
{
    // The acquire load pairs with the release store in SetDBWriteTestHook.
    if (!g_write_test_hook_set.load(std::memory_order_acquire)) return false;
    // The hook is copied under the mutex and called after it is released, so a hook may itself
    // call SetDBWriteTestHook without deadlock.
    const std::function<bool(const fs::path&)> hook{WITH_LOCK(g_write_test_hook_mutex, return g_write_test_hook)};
    // The hook may have been cleared between the flag check and the copy, hence the test for an
    // empty function.
    return hook && hook(path);
}
} // namespace

void SetDBWriteTestHook(std::function<bool(const fs::path& db_path)> hook)
{
    LOCK(g_write_test_hook_mutex);
    // The flag must be taken before the move, which leaves hook in an unspecified state. A writer
    // that sees the flag early waits for the mutex and then copies the new hook.
    g_write_test_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    g_write_test_hook = std::move(hook);
}

bool DestroyDatabaseFiles(const fs::path& path)
{
    return leveldb::DestroyDB(fs::PathToString(path), {}).ok();
}

bool DatabaseSanityCheck()
{
    return true;
}

// Turns a failed status into a dbwrapper_error. Callers rely on it returning only when the status
// is ok, and do not test the status again afterwards.
void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    const std::string errmsg = "Fatal LevelDB error: " + status.ToString();
    LogError("%s", errmsg);
    LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
    throw dbwrapper_error(errmsg);
}

std::array<std::byte, Obfuscation::KEY_SIZE> NewObfuscationKeyBytes()
{
    std::array<std::byte, Obfuscation::KEY_SIZE> ret;
    FastRandomContext{}.FillBytes(ret);
    return ret;
}

void CVeldrinLevelDBLogger::Logv(const char* format, va_list ap)
{
    if (!GetLogger().ShouldLog(VLog::LEVELDB, VLog::Level::Debug)) return;
    // The first pass usually fits; a longer message is formatted again from a copy of the
    // arguments, since the first pass consumed them.
    char small[500];
    va_list backup;
    va_copy(backup, ap);
    const int needed = std::vsnprintf(small, sizeof(small), format, ap);
    std::string text;
    // A negative result is a formatting error and yields an empty message.
    if (needed < 0) {
        text.clear();
    } else if (static_cast<size_t>(needed) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(needed));
    } else {
        constexpr size_t LARGE = 30000;
        std::vector<char> large(LARGE);
        const int again = std::vsnprintf(large.data(), LARGE, format, backup);
        // vsnprintf returns the length the full text would have had, so it is capped at what fits:
        // a message of 40000 characters is cut to 29999.
        const size_t len = again < 0 ? 0 : std::min(static_cast<size_t>(again), LARGE - 1);
        text.assign(large.data(), len);
    }
    va_end(backup);
    // Appending a newline if there is none and then removing one drops a single trailing newline
    // at most, and keeps pop_back off an empty string. The log call adds the newline back.
    if (text.empty() || text.back() != '\n') text += '\n';
    text.pop_back();
    LogDebug(VLog::LEVELDB, "%s\n", text);
}

// Holds raw pointers and has no destructor that frees them. CDBWrapper's destructor, or the
// constructor's Cleanup on failure, must delete the database first, then the option objects, then
// the environment.
struct LevelDBContext {
    //! Present only for in-memory databases.
    leveldb::Env* penv{nullptr};
    leveldb::Options options;
    leveldb::ReadOptions readoptions;
    leveldb::ReadOptions iteroptions;
    leveldb::WriteOptions writeoptions;
    leveldb::WriteOptions syncoptions;
    leveldb::DB* pdb{nullptr};
};

// Splits the cache budget: half for cached blocks and a quarter for the write buffer, as LevelDB
// can hold two write buffers at once while one is flushed. A budget of 8 MiB gives 4 MiB and 2
// MiB.
static leveldb::Options GetOptions(size_t nCacheSize, uint64_t file_size)
{
    leveldb::Options options;
    options.block_cache = leveldb::NewLRUCache(nCacheSize / 2);
    options.write_buffer_size = nCacheSize / 4;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    options.compression = leveldb::kNoCompression;
    options.info_log = new CVeldrinLevelDBLogger();
    options.paranoid_checks = true;
    options.max_file_size = file_size;
    options.create_if_missing = true;
    return options;
}

// LevelDB does not take ownership of these three objects, so they are freed here, and only once
// the database that uses them is gone. The pointers are nulled so that a second call does nothing.
static void FreeOptions(leveldb::Options& options)
{
    delete options.filter_policy;
    options.filter_policy = nullptr;
    delete options.info_log;
    options.info_log = nullptr;
    delete options.block_cache;
    options.block_cache = nullptr;
}

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<LevelDBContext>()}, m_name{fs::PathToString(params.db_path.stem())},
      m_path{params.db_path}, m_is_memory{params.in_memory}
{
    auto& ctx = DBContext();
    ctx.readoptions.verify_checksums = true;
    ctx.iteroptions.verify_checksums = true;
    // Long scans would otherwise push the blocks used by point reads out of the cache.
    ctx.iteroptions.fill_cache = false;
    ctx.syncoptions.sync = true;
    ctx.options = GetOptions(params.cache_size, params.db_options.file_size);
    // Whatever fails below, the objects made so far are freed with the context.
    struct Cleanup {
        // The destructor of CDBWrapper does not run when its constructor throws, and the context
        // holds plain pointers, so this guard has to free them.
        LevelDBContext& ctx;
        bool armed{true};
        ~Cleanup()
        {
            if (!armed) return;
            delete ctx.pdb;
            ctx.pdb = nullptr;
            FreeOptions(ctx.options);
            delete ctx.penv;
            ctx.penv = nullptr;
        }
    } cleanup{ctx};

    const int default_open_files = leveldb::Options{}.max_open_files;
    LogDebug(VLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n", ctx.options.max_open_files,
             default_open_files);

    if (params.in_memory) {
        // The in-memory environment belongs to the caller and must outlive the database opened on
        // it.
        ctx.penv = leveldb::NewMemEnv(leveldb::Env::Default());
        ctx.options.env = ctx.penv;
    } else {
        if (params.wipe_existing) {
            LogInfo("Wiping LevelDB in %s\n", fs::PathToString(params.db_path));
            // A failed wipe throws, so old data is never opened as if it had been removed.
            HandleError(leveldb::DestroyDB(fs::PathToString(params.db_path), ctx.options));
        }
        CreateDirectoriesIfMissing(params.db_path);
        LogInfo("Opening LevelDB in %s\n", fs::PathToString(params.db_path));
    }
    HandleError(leveldb::DB::Open(ctx.options, fs::PathToString(params.db_path), &ctx.pdb));
    LogInfo("Opened LevelDB successfully\n");

    if (params.db_options.compact_on_open) {
        LogInfo("Starting database compaction of %s\n", fs::PathToString(params.db_path));
        CompactAll();
        LogInfo("Finished database compaction of %s\n", fs::PathToString(params.db_path));
    }

    Assert(!obfuscate_key);
    const bool key_exists = Read(OBFUSCATION_RECORD_KEY, obfuscate_key);
    if (!key_exists) obfuscate_key = Obfuscation{};
    if (!key_exists && params.obfuscate_values && IsEmpty()) {
        // The key is still zero, so the record itself is stored in the clear.
        const Obfuscation new_key{NewObfuscationKeyBytes()};
        Write(OBFUSCATION_RECORD_KEY, new_key);
        // The member takes its key from the stored record, not from new_key, so later values use
        // what the next opening will read.
        if (!Read(OBFUSCATION_RECORD_KEY, obfuscate_key)) obfuscate_key = Obfuscation{};
        LogInfo("Wrote new obfuscation key for %s: %s", fs::PathToString(params.db_path), obfuscate_key.HexKey());
    }
    LogInfo("Using obfuscation key for %s: %s", fs::PathToString(params.db_path), obfuscate_key.HexKey());
    // Nothing after this can fail; from here the destructor does the freeing.
    cleanup.armed = false;
}

CDBWrapper::~CDBWrapper()
{
    auto& ctx = DBContext();
    // Closing the database comes first because it still uses the cache, filter, logger and
    // environment released below.
    delete ctx.pdb;
    ctx.pdb = nullptr;
    FreeOptions(ctx.options);
    delete ctx.penv;
    ctx.penv = nullptr;
}

LevelDBContext& CDBWrapper::DBContext() const
{
    return *Assert(m_db_context);
}

// Applies the batch atomically. It returns true or throws, never false, and it does not clear the
// batch, so a caller that reuses one must call Clear first.
bool CDBWrapper::WriteBatch(CDBBatch& batch, bool fSync)
{
    const bool log_memory = GetLogger().ShouldLog(VLog::LEVELDB, VLog::Level::Debug);
    double mem_before = 0;
    if (log_memory) mem_before = DynamicMemoryUsage() / 1024.0 / 1024;
    auto& ctx = DBContext();
    // The injected failure takes the same throwing path as a real one, before anything reaches
    // LevelDB.
    if (WriteTestFault(m_path)) HandleError(leveldb::Status::IOError(fs::PathToString(m_path), "injected write failure"));
    HandleError(ctx.pdb->Write(fSync ? ctx.syncoptions : ctx.writeoptions, batch.m_batch.get()));
    // Reached only when the synced write succeeded, since HandleError throws otherwise.
    if (fSync) util::NoteDurableStep(util::DurableStep::SYNCED_BATCH, fs::u8path(m_name));
    if (log_memory) {
        const double mem_after = DynamicMemoryUsage() / 1024.0 / 1024;
        LogDebug(VLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n", m_name,
                 mem_before, mem_after);
    }
    return true;
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    const std::optional<std::string> memory = QueryProperty("leveldb.approximate-memory-usage");
    uint64_t parsed = 0;
    // LevelDB reports the figure as decimal text. A missing or malformed value gives 0, which
    // callers cannot tell from a real zero.
    if (!memory || !ParseUInt64(*memory, &parsed)) {
        LogDebug(VLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    return static_cast<size_t>(parsed);
}

std::optional<std::string> CDBWrapper::QueryProperty(const std::string& name) const
{
    std::string value;
    if (!DBContext().pdb->GetProperty(name, &value)) return std::nullopt;
    return value;
}

std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    const leveldb::Slice slKey(CharCast(key.data()), key.size());
    std::string strValue;
    const leveldb::Status status = DBContext().pdb->Get(DBContext().readoptions, slKey, &strValue);
    if (!status.ok()) {
        // A missing key is a normal result. Other failures, such as a checksum mismatch, are
        // logged and thrown.
        if (status.IsNotFound()) return std::nullopt;
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return strValue;
}

// Does a full lookup including the value, so it costs as much as a read and throws on the same
// errors.
bool CDBWrapper::ExistsImpl(std::span<const std::byte> key) const
{
    const leveldb::Slice slKey(CharCast(key.data()), key.size());
    std::string strValue;
    const leveldb::Status status = DBContext().pdb->Get(DBContext().readoptions, slKey, &strValue);
    if (!status.ok()) {
        if (status.IsNotFound()) return false;
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return true;
}

// Estimates the file space used by keys from key1 up to but not including key2. Recently written
// data still in memory may not be counted.
size_t CDBWrapper::EstimateSizeImpl(std::span<const std::byte> key1, std::span<const std::byte> key2) const
{
    const leveldb::Slice slKey1(CharCast(key1.data()), key1.size());
    const leveldb::Slice slKey2(CharCast(key2.data()), key2.size());
    uint64_t size = 0;
    const leveldb::Range range(slKey1, slKey2);
    DBContext().pdb->GetApproximateSizes(&range, 1, &size);
    return static_cast<size_t>(size);
}

// The caller owns the iterator and must delete it before this wrapper, because LevelDB iterators
// may not outlive their database. It sees the data as of its creation, not later writes.
CDBIterator* CDBWrapper::NewIterator()
{
    return new CDBIterator{*this, std::unique_ptr<leveldb::Iterator>{DBContext().pdb->NewIterator(DBContext().iteroptions)}};
}

bool CDBWrapper::IsEmpty()
{
    std::unique_ptr<CDBIterator> it(NewIterator());
    it->SeekToFirst();
    return !it->Valid();
}

void CDBWrapper::CompactAll()
{
    // Null bounds stand for before the first key and after the last, so the whole database is
    // compacted.
    DBContext().pdb->CompactRange(nullptr, nullptr);
}

// The batch keeps a reference to its parent and uses its key on each write, so the parent must
// outlive it.
CDBBatch::CDBBatch(const CDBWrapper& _parent) : parent{_parent}, m_batch{std::make_unique<leveldb::WriteBatch>()}
{
    Clear();
}

CDBBatch::~CDBBatch() = default;

void CDBBatch::Clear()
{
    m_batch->Clear();
    // LevelDB's batch header: an 8-byte sequence number and a 4-byte count.
    size_estimate = 12;
}

void CDBBatch::WriteImpl(std::span<const std::byte> key, DataStream& value)
{
    const leveldb::Slice slKey(CharCast(key.data()), key.size());
    value.ApplyObfuscation(parent.obfuscate_key);
    const leveldb::Slice slValue(CharCast(value.data()), value.size());
    // Put copies both slices, so the caller may reuse its buffers. A 33-byte key with a 200-byte
    // value adds 3 + 33 + 1 + 200 = 237 to the estimate.
    m_batch->Put(slKey, slValue);
    // One tag byte, then a length prefix (one byte below 128, two up to 16383) and the bytes of
    // key and value.
    size_estimate += 3 + (slKey.size() > 127) + slKey.size() + (slValue.size() > 127) + slValue.size();
}

void CDBBatch::EraseImpl(std::span<const std::byte> key)
{
    const leveldb::Slice slKey(CharCast(key.data()), key.size());
    m_batch->Delete(slKey);
    // A deletion has a tag and a key but no value: a 33-byte key adds 35.
    size_estimate += 2 + (slKey.size() > 127) + slKey.size();
}

CDBIterator::CDBIterator(const CDBWrapper& _parent, std::unique_ptr<leveldb::Iterator> _piter)
    : parent{_parent}, m_iter{std::move(_piter)}
{
}

CDBIterator::~CDBIterator() = default;

bool CDBIterator::Valid() const { return m_iter->Valid(); }
void CDBIterator::SeekToFirst() { m_iter->SeekToFirst(); }
void CDBIterator::Next() { m_iter->Next(); }

// Moves to the first key at or after the given one; check Valid, as there may be none.
void CDBIterator::SeekImpl(std::span<const std::byte> key)
{
    const leveldb::Slice slKey(CharCast(key.data()), key.size());
    m_iter->Seek(slKey);
}

// The span points into the iterator's own memory: it needs a valid position and must not be used
// after the iterator moves or is destroyed.
std::span<const std::byte> CDBIterator::GetKeyImpl() const
{
    const leveldb::Slice key = m_iter->key();
    return {reinterpret_cast<const std::byte*>(key.data()), key.size()};
}

std::span<const std::byte> CDBIterator::GetValueImpl() const
{
    const leveldb::Slice value = m_iter->value();
    return {reinterpret_cast<const std::byte*>(value.data()), value.size()};
}

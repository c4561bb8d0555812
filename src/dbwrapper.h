// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_DBWRAPPER_H
#define TARNWICK_DBWRAPPER_H

#include <attributes.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs.h>

#include <leveldb/env.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace leveldb {
class Iterator;
class Status;
class WriteBatch;
} // namespace leveldb

//! Bytes reserved in the scratch streams, so that typical records serialize without reallocation.
static constexpr size_t DBWRAPPER_PREALLOC_KEY_SIZE = 64;
static constexpr size_t DBWRAPPER_PREALLOC_VALUE_SIZE = 1024;

//! How a database is opened beyond its path and cache.
struct DBOpenOptions {
    //! Compact the whole database right after opening.
    bool compact_on_open = false;
    //! LevelDB's target table-file size in bytes.
    uint64_t file_size = 32 << 20;
};

//! What a database is opened with.
struct DBParams {
    fs::path db_path;
    //! Bytes LevelDB may use for its block cache (half) and write buffer (a quarter).
    size_t cache_size;
    //! Keep the whole database in memory; nothing touches the disk.
    bool in_memory = false;
    //! Destroy any database at the path before opening.
    bool wipe_existing = false;
    //! Create a value obfuscation key when the database is empty at opening.
    bool obfuscate_values = false;
    DBOpenOptions db_options{};
};

/** Every LevelDB failure other than a missing record; the message begins "Fatal LevelDB error: "
 *  when it comes from LevelDB. */
class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error(msg) {}
};

class CDBWrapper;

/** Forwards LevelDB's own messages to the "leveldb" category, one log line each. Runs on any
 *  LevelDB thread, including its background compaction. */
class CVeldrinLevelDBLogger : public leveldb::Logger
{
public:
    //! Messages of 500 bytes or more are formatted a second time and cut at 29,999 bytes.
    void Logv(const char* format, va_list ap) override;
};

/** Nothing for a success; otherwise logs two lines and throws dbwrapper_error. */
void HandleError(const leveldb::Status& status);

/**
 * Test-only fault injection; never set in normal runs. While a hook is set, every batch write first
 * calls it, on the writing thread, with the database's path; when it returns true the write fails
 * there as on an I/O error of LevelDB with the text "injected write failure" (logged and thrown as
 * dbwrapper_error), nothing written. An empty function removes it.
 */
void SetDBWriteTestHook(std::function<bool(const fs::path& db_path)> hook);

/** Deletes the LevelDB database at the path; true on success. */
bool DestroyDatabaseFiles(const fs::path& path);

/** The database part of the start-up self-tests: nothing to check. */
bool DatabaseSanityCheck();

/** 8 fresh random bytes for a new value obfuscation key. */
std::array<std::byte, Obfuscation::KEY_SIZE> NewObfuscationKeyBytes();

/** Puts and erases for one wrapper, applied atomically by CDBWrapper::WriteBatch. Used by one
 *  thread at a time; the wrapper must outlive it. */
class CDBBatch
{
    friend class CDBWrapper;

private:
    const CDBWrapper& parent;
    std::unique_ptr<leveldb::WriteBatch> m_batch;

    DataStream ssKey{};
    DataStream ssValue{};

    size_t size_estimate{0};

    void WriteImpl(std::span<const std::byte> key, DataStream& value);
    void EraseImpl(std::span<const std::byte> key);

public:
    explicit CDBBatch(const CDBWrapper& _parent);
    ~CDBBatch();
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    void Clear();

    template <typename K, typename V>
    void Write(const K& key, const V& value)
    {
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssValue.reserve(DBWRAPPER_PREALLOC_VALUE_SIZE);
        ssKey << key;
        ssValue << value;
        WriteImpl(ssKey, ssValue);
        ssKey.clear();
        ssValue.clear();
    }

    template <typename K>
    void Erase(const K& key)
    {
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        EraseImpl(ssKey);
        ssKey.clear();
    }

    //! Approximate bytes of the batch as LevelDB stores it (12 when empty).
    size_t SizeEstimate() const { return size_estimate; }
};

/** A LevelDB iterator over one wrapper (created with checksums on and without filling the block
 *  cache). Used by one thread at a time; must be destroyed before its wrapper. */
class CDBIterator
{
private:
    const CDBWrapper& parent;
    const std::unique_ptr<leveldb::Iterator> m_iter;

    void SeekImpl(std::span<const std::byte> key);
    std::span<const std::byte> GetKeyImpl() const;
    std::span<const std::byte> GetValueImpl() const;

public:
    CDBIterator(const CDBWrapper& _parent, std::unique_ptr<leveldb::Iterator> _piter);
    ~CDBIterator();
    CDBIterator(const CDBIterator&) = delete;
    CDBIterator& operator=(const CDBIterator&) = delete;

    bool Valid() const;
    void SeekToFirst();

    template <typename K>
    void Seek(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        SeekImpl(ssKey);
    }

    void Next();

    //! Decodes the current key; false when it does not decode. Trailing bytes are ignored.
    template <typename K>
    bool GetKey(K& key) const
    {
        try {
            SpanReader ssKey{GetKeyImpl()};
            ssKey >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    //! Removes the obfuscation from the current value and decodes it; false when it does not decode.
    template <typename V>
    bool GetValue(V& value) const;
};

struct LevelDBContext;

/** One LevelDB database with fixed options, value obfuscation and thrown errors. Open from
 *  construction to destruction. Safe for concurrent reads, iterators and batch writes. */
class CDBWrapper
{
    friend class CDBBatch;
    friend class CDBIterator;

private:
    //! The owned LevelDB objects; present from construction to destruction.
    std::unique_ptr<LevelDBContext> m_db_context;

    //! Last path component, for log lines.
    std::string m_name;

    //! All zero (no obfuscation) until the key record is read.
    Obfuscation obfuscate_key{};

    //! The key of the record holding the obfuscation key: "\0obfuscate_key", serialized with its
    //! length (15 bytes).
    static const std::string OBFUSCATION_RECORD_KEY;

    fs::path m_path;
    bool m_is_memory;

    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    bool ExistsImpl(std::span<const std::byte> key) const;
    size_t EstimateSizeImpl(std::span<const std::byte> key1, std::span<const std::byte> key2) const;

    LevelDBContext& DBContext() const LIFETIMEBOUND;

public:
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();

    //! The database's directory, as given at construction.
    const fs::path& GetPath() const LIFETIMEBOUND { return m_path; }

    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    //! False when absent or when the value does not decode (value may then be partly written).
    template <typename K, typename V>
    bool Read(const K& key, V& value) const
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        std::optional<std::string> strValue{ReadImpl(ssKey)};
        if (!strValue) return false;
        try {
            // The value is de-obfuscated in the buffer LevelDB filled: no second copy.
            const std::span<std::byte> bytes{reinterpret_cast<std::byte*>(strValue->data()), strValue->size()};
            obfuscate_key(bytes);
            SpanReader ssValue{bytes};
            ssValue >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename K, typename V>
    bool Write(const K& key, const V& value, bool fSync = false)
    {
        CDBBatch batch(*this);
        batch.Write(key, value);
        return WriteBatch(batch, fSync);
    }

    template <typename K>
    bool Exists(const K& key) const
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        return ExistsImpl(ssKey);
    }

    template <typename K>
    bool Erase(const K& key, bool fSync = false)
    {
        CDBBatch batch(*this);
        batch.Erase(key);
        return WriteBatch(batch, fSync);
    }

    //! Applies the batch atomically; true (failures throw). The batch is not cleared.
    bool WriteBatch(CDBBatch& batch, bool fSync = false);

    //! LevelDB's approximate memory use in bytes; 0 when it does not report it.
    size_t DynamicMemoryUsage() const;

    //! The property's text, or nothing when LevelDB does not know it.
    std::optional<std::string> QueryProperty(const std::string& name) const;

    CDBIterator* NewIterator();

    //! Whether the database holds no record at all.
    bool IsEmpty();

    //! Approximate bytes on disk of the key range [key_begin, key_end).
    template <typename K>
    size_t EstimateSize(const K& key_begin, const K& key_end) const
    {
        DataStream ssKey1{}, ssKey2{};
        ssKey1.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey2.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey1 << key_begin;
        ssKey2 << key_end;
        return EstimateSizeImpl(ssKey1, ssKey2);
    }

    //! Compacts the whole key range.
    void CompactAll();

    const Obfuscation& ObfuscationKey() const { return obfuscate_key; }
};

template <typename V>
bool CDBIterator::GetValue(V& value) const
{
    try {
        DataStream ssValue{GetValueImpl()};
        ssValue.ApplyObfuscation(parent.obfuscate_key);
        ssValue >> value;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

#endif // TARNWICK_DBWRAPPER_H

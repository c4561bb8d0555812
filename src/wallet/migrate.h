// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_MIGRATE_H
#define TARNWICK_WALLET_MIGRATE_H

#include <support/allocators/zeroafterfree.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

class AutoFile;

namespace wallet {

// ---- Legacy B-tree pages ----
//
// Wallets of older installations are single files of fixed-size pages in a B-tree format; page n
// starts at byte n * page size. They are only ever read, once, to migrate or dump them. Every
// integer is little-endian unless the meta page's magic shows the other byte order, which then holds
// for every 16- and 32-bit field of the pages read under it. The parsers below raise
// std::runtime_error with a message naming the failed test (or the file's own read error); they keep
// no state.

enum class BdbPageType : uint8_t {
    Internal = 3,
    Leaf = 5,
    Overflow = 7,
    BtreeMeta = 9,
};

enum class BdbRecordType : uint8_t {
    KeyData = 1,
    Overflow = 3,
};

//! The first 512 bytes of a meta page, all that is read of one.
struct BdbMetaPage {
    uint32_t lsn_file{0};
    uint32_t lsn_offset{0};
    uint32_t page_num{0};
    uint32_t magic{0};
    uint32_t version{0};
    uint32_t pagesize{0};
    uint8_t encrypt_algo{0};
    uint8_t type{0};
    uint8_t metaflags{0};
    uint32_t free_list{0};
    uint32_t last_page{0};
    uint32_t partitions{0};
    uint32_t key_count{0};
    uint32_t record_count{0};
    uint32_t flags{0};
    std::array<uint8_t, 20> uid{};
    uint32_t minkey{0};
    uint32_t re_len{0};
    uint32_t re_pad{0};
    uint32_t root{0};
    uint32_t crypto_magic{0};
    std::array<uint8_t, 20> iv{};
    std::array<uint8_t, 16> chksum{};

    //! The caller's expected page number, and whether the magic showed the other byte order.
    uint32_t expected_page_num{0};
    bool other_endian{false};
};

//! The 26 bytes that start every page that is not a meta page.
struct BdbPageHeader {
    uint32_t lsn_file{0};
    uint32_t lsn_offset{0};
    uint32_t page_num{0};
    uint32_t prev_page{0};
    uint32_t next_page{0};
    uint16_t entries{0};
    //! On an overflow page: the number of item bytes that follow the header.
    uint16_t hf_offset{0};
    uint8_t level{0};
    uint8_t type{0};

    //! Given by the caller: the expected page number, the byte order and the file's page size.
    uint32_t expected_page_num{0};
    bool other_endian{false};
    uint32_t page_size{0};
};

//! A key or data item stored in its leaf page.
struct BdbDataRecord {
    uint16_t len{0};
    BdbRecordType type{BdbRecordType::KeyData};
    bool deleted{false};
    bool other_endian{false};
    SerializeData data;
};

//! A leaf record whose item lies in a chain of overflow pages.
struct BdbOverflowRecord {
    uint16_t len{0};
    BdbRecordType type{BdbRecordType::Overflow};
    bool deleted{false};
    bool other_endian{false};
    uint32_t page_number{0};
    uint32_t item_len{0};
};

//! A record of an internal page: a child page and the key that separates it (read, not used).
struct BdbInternalRecord {
    uint16_t len{0};
    bool deleted{false};
    uint32_t page_num{0};
    uint32_t records{0};
    SerializeData data;
};

//! A leaf page: its header, index entries and records in index order.
struct BdbRecordsPage {
    BdbPageHeader header;
    std::vector<uint16_t> indexes;
    std::vector<std::variant<BdbDataRecord, BdbOverflowRecord>> records;
};

//! An internal page: its header, index entries and records in index order.
struct BdbInternalPage {
    BdbPageHeader header;
    std::vector<uint16_t> indexes;
    std::vector<BdbInternalRecord> records;
};

/** Parses the meta page at the file's position (the byte order comes from its own magic). */
BdbMetaPage ParseBdbMetaPage(AutoFile& f, uint32_t expected_page);
/**
 * Parses the page header at the file's position, which must be the start of a page of page_size
 * bytes; the file is left just after the header.
 */
BdbPageHeader ParseBdbPageHeader(AutoFile& f, uint32_t expected_page, bool other_endian, uint32_t page_size);
/**
 * Parses the leaf page whose header was just read. Index entries and records must lie inside the
 * page. The file is left just after the index entries.
 */
BdbRecordsPage ParseBdbRecordsPage(AutoFile& f, const BdbPageHeader& header);
/** Parses the internal page whose header was just read; as ParseBdbRecordsPage. */
BdbInternalPage ParseBdbInternalPage(AutoFile& f, const BdbPageHeader& header);

// ---- The read-only legacy wallet database ----

using BerkeleyROData = std::map<SerializeData, SerializeData, std::less<>>;

/**
 * A legacy wallet file read once into memory, for migration and dumps. It never writes: the batch
 * reports writes as successful and stores nothing. Complete once constructed; afterwards it only
 * reads its map, so batches and cursors may be used from several threads (each by one at a time).
 */
class BerkeleyRODatabase : public WalletDatabase
{
private:
    const fs::path m_path;
    //! Every record of the file; each key once, the first pair read for it. Written only by Open.
    BerkeleyROData m_record_map;

    friend class BerkeleyROBatch;
    friend class BerkeleyROCursor;

public:
    /** Reads the whole file: throws std::runtime_error naming what is wrong with it. */
    explicit BerkeleyRODatabase(const fs::path& path);
    ~BerkeleyRODatabase() override = default;

    /**
     * Reads and parses the whole file into the map. Hostile files are bounded: every tree and
     * overflow page is read at most once, every page number lies within the file, every record within
     * its page; so work and memory stay within a small multiple of the file's size.
     */
    void Open() override;
    void AddRef() override {}
    void RemoveRef() override {}
    bool Rewrite(const char* skip = nullptr) override { return false; }
    /**
     * Copies the file to dest ("wallet.dat" inside it when it is a directory), replacing it in one step
     * through a synced temporary file beside it. The file itself is refused.
     */
    bool Backup(const std::string& dest) const override;
    void Flush() override {}
    void Close() override {}
    bool PeriodicFlush() override { return false; }
    void IncrementUpdateCounter() override {}
    void Reload() override {}
    std::string Filename() const override { return fs::PathToString(m_path); }
    std::vector<fs::path> Files() const override { return {m_path}; }
    std::string Format() const override { return "bdb_ro"; }
    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;
};

/** Iterates the map over the keys that begin with a prefix (all keys for an empty one), in key order. */
class BerkeleyROCursor : public DatabaseCursor
{
private:
    const BerkeleyRODatabase& m_database;
    BerkeleyROData::const_iterator m_current;
    BerkeleyROData::const_iterator m_end;

public:
    explicit BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix = {});
    /** Appends the next key and value to the (empty) streams; never FAIL. */
    Status Next(DataStream& key, DataStream& value) override;
};

/** Reads the map; writes succeed and store nothing, the rest of writing and transactions fail. */
class BerkeleyROBatch : public DatabaseBatch
{
private:
    const BerkeleyRODatabase& m_database;

public:
    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database{database} {}

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite = true) override { return true; }
    bool EraseKey(DataStream&& key) override { return false; }
    bool HasKey(DataStream&& key) override;
    void Flush() override {}
    void Close() override {}
    bool ErasePrefix(std::span<const std::byte> prefix) override { return false; }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
    bool HasActiveTxn() override { return false; }
};

/**
 * Reads the legacy file of path (the path itself when it is a regular file, else its "wallet.dat").
 * Null on any failure, with FAILED_LOAD and the reason as the error's untranslated text.
 */
std::unique_ptr<BerkeleyRODatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options,
                                                           DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // TARNWICK_WALLET_MIGRATE_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/migrate.h>

#include <crypto/common.h>
#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace wallet {

namespace {

// Reads a legacy Berkeley DB wallet file without the Berkeley DB library and serves its records
// read-only from memory. Opening a BerkeleyRODatabase runs LegacyFileReader, which checks the
// outer database, finds the "main" subdatabase and walks its tree, copying key and value pairs
// into a map. The parse functions read from the current file position, so their callers seek
// first. A broken rule throws a runtime_error, which MakeBerkeleyRODatabase turns into a status
// and an error text. Batches and cursors then use just the map, while Backup goes back to the
// file.
constexpr uint32_t BTREE_MAGIC{0x00053162};
//! The magic as read when the file is in the other byte order.
constexpr uint32_t BTREE_MAGIC_OTHER_ENDIAN{0x62310500};
constexpr uint32_t BTREE_VERSION{9};
constexpr uint32_t MIN_PAGE_SIZE{512};
constexpr uint32_t MAX_PAGE_SIZE{65536};
//! The only database flags accepted: the file holds named subdatabases.
constexpr uint32_t SUBDB_FLAGS{0x20};
// Equal to the smallest page size, so this read fits inside a page of any accepted size. The last
// field parsed, 16 bytes at offset 496, ends exactly at 512.
constexpr size_t META_PAGE_SIZE{512};
// Five four-byte fields from offset 0, two two-byte fields at 20 and 22, and single bytes at 24
// and 25 make 26.
constexpr size_t PAGE_HEADER_SIZE{26};
//! Bytes before the item of a data record (length and type byte), and the size of an overflow record
//! and of an internal record before its key.
constexpr size_t DATA_RECORD_HEADER{3};
// The record header takes 3 bytes, one byte is skipped, and four-byte fields at 4 and 8 end at 12.
constexpr size_t OVERFLOW_RECORD_SIZE{12};
constexpr size_t INTERNAL_RECORD_HEADER{12};
//! The sequence number every page of a completely flushed file carries.
constexpr uint32_t RESET_LSN_FILE{0};
constexpr uint32_t RESET_LSN_OFFSET{1};
constexpr std::string_view SUBDB_NAME{"main"};
// The low seven bits of a type byte give the type and the top bit marks deletion: 0x81 is type 1,
// deleted.
constexpr uint8_t RECORD_TYPE_MASK{0x7f};
constexpr uint8_t RECORD_DELETED{0x80};

/** Fields of a page held in memory, in the page's byte order. Positions are checked by the caller. */
class PageFields
{
    // A view, so the page buffer must outlive this object.
    std::span<const std::byte> m_bytes;
    bool m_other_endian;

public:
    PageFields(std::span<const std::byte> bytes, bool other_endian) : m_bytes{bytes}, m_other_endian{other_endian} {}

    uint8_t U8(size_t pos) const { return std::to_integer<uint8_t>(m_bytes[pos]); }
    uint16_t U16(size_t pos) const
    {
        // Reads little-endian on any host, then swaps if needed. The bytes 01 02 give 0x0201, or
        // 0x0102 after the swap, so other_endian means a big-endian file whatever machine runs
        // this.
        const uint16_t v = ReadLE16(reinterpret_cast<const unsigned char*>(m_bytes.data() + pos));
        return m_other_endian ? __builtin_bswap16(v) : v;
    }
    uint32_t U32(size_t pos) const
    {
        const uint32_t v = ReadLE32(reinterpret_cast<const unsigned char*>(m_bytes.data() + pos));
        return m_other_endian ? __builtin_bswap32(v) : v;
    }
    template <size_t N>
    std::array<uint8_t, N> Bytes(size_t pos) const
    {
        std::array<uint8_t, N> out;
        std::memcpy(out.data(), m_bytes.data() + pos, N);
        return out;
    }
    SerializeData Item(size_t pos, size_t len) const
    {
        // Copies the bytes, so a record stays valid after the page buffer is gone.
        return SerializeData(m_bytes.begin() + pos, m_bytes.begin() + pos + len);
    }
};

/**
 * The rest of the page whose header was just read, as one buffer holding the whole page (the header's
 * bytes left zero): one read per page, and every record can be checked against the page's end.
 */
SerializeData ReadPageBody(AutoFile& f, const BdbPageHeader& header)
{
    // A size below the 26 header bytes would make the subspan below start beyond the buffer. Page
    // size is passed in by the caller, not read from the header, so it is checked again here.
    if (header.page_size < MIN_PAGE_SIZE) throw std::runtime_error("Bad page size");
    SerializeData page(header.page_size);
    f.read(std::span{page}.subspan(PAGE_HEADER_SIZE));
    return page;
}

/**
 * Parses the leaf or internal page whose header was just read, with one read of the rest of the page.
 * Each index entry must point at or beyond the end of the entries read so far; read_record(fields,
 * offset, records) parses the record at an entry's offset, checking that it lies inside the page. The
 * file is left just after the index entries.
 */
template <typename Page, typename ReadRecord>
Page ParseIndexedPage(AutoFile& f, const BdbPageHeader& header, const char* position_error, ReadRecord read_record)
{
    const SerializeData bytes{ReadPageBody(f, header)};
    const PageFields fields{bytes, header.other_endian};
    // The whole page has been read, so the file position is at its end and one page size back is
    // its start.
    const int64_t page_start{f.tell() - static_cast<int64_t>(header.page_size)};
    Page page;
    page.header = header;
    size_t pos{PAGE_HEADER_SIZE};
    for (uint32_t i = 0; i < header.entries; ++i) {
        // Inside the page: the record of the entry before lies at or beyond here and ends inside it, so
        // the index, however many entries the header claims, never runs past the page.
        const uint16_t entry{fields.U16(pos)};
        page.indexes.push_back(entry);
        pos += 2;
        // pos is already past this entry. The first entry takes bytes 26 and 27, so its record
        // must start at 28 or later, and the second entry's record at 30 or later.
        if (entry < pos) throw std::runtime_error(position_error);
        read_record(fields, size_t{entry}, page.records);
    }
    f.seek(page_start + static_cast<int64_t>(pos), SEEK_SET);
    return page;
}

/** Throws unless [pos, pos + len) lies inside a page of page_size bytes. */
void CheckInPage(size_t pos, size_t len, uint32_t page_size, const char* breach)
{
    // A record may end exactly at the page end: in a 512-byte page, 12 bytes at 500 pass and 13
    // throw. The sum is a size_t built from 16-bit positions and lengths, so it cannot wrap.
    if (pos + len > page_size) throw std::runtime_error(breach);
}

} // namespace

// Used for the outer database at page 0 and for the subdatabase. The fields are decoded before the
// checks run, and nothing is returned unless the checks pass.
BdbMetaPage ParseBdbMetaPage(AutoFile& f, uint32_t expected_page)
{
    std::array<std::byte, META_PAGE_SIZE> raw;
    f.read(raw);
    BdbMetaPage meta;
    meta.expected_page_num = expected_page;
    // The magic tells the byte order, so it is read before the order is known. A big-endian file
    // holds 00 05 31 62 here, which reads as 0x62310500; the second read below swaps it back to
    // 0x00053162.
    meta.magic = ReadLE32(reinterpret_cast<const unsigned char*>(raw.data()) + 12);
    meta.other_endian = meta.magic == BTREE_MAGIC_OTHER_ENDIAN;
    const PageFields fields{raw, meta.other_endian};
    meta.lsn_file = fields.U32(0);
    meta.lsn_offset = fields.U32(4);
    meta.page_num = fields.U32(8);
    meta.magic = fields.U32(12);
    meta.version = fields.U32(16);
    meta.pagesize = fields.U32(20);
    meta.encrypt_algo = fields.U8(24);
    meta.type = fields.U8(25);
    meta.metaflags = fields.U8(26);
    meta.free_list = fields.U32(28);
    meta.last_page = fields.U32(32);
    meta.partitions = fields.U32(36);
    meta.key_count = fields.U32(40);
    meta.record_count = fields.U32(44);
    meta.flags = fields.U32(48);
    meta.uid = fields.Bytes<20>(52);
    meta.minkey = fields.U32(76);
    meta.re_len = fields.U32(80);
    meta.re_pad = fields.U32(84);
    meta.root = fields.U32(88);
    meta.crypto_magic = fields.U32(460);
    meta.iv = fields.Bytes<20>(476);
    meta.chksum = fields.Bytes<16>(496);

    if (meta.page_num != expected_page) throw std::runtime_error("Meta page number mismatch");
    if (meta.magic != BTREE_MAGIC) throw std::runtime_error("Not a BDB file");
    if (meta.version != BTREE_VERSION) throw std::runtime_error("Unsupported BDB data file version number");
    // The last test accepts powers of two alone, as n & (n - 1) clears the lowest set bit: 4096 &
    // 4095 is 0, but 5000 & 4999 is 4992.
    if (meta.pagesize < MIN_PAGE_SIZE || meta.pagesize > MAX_PAGE_SIZE || (meta.pagesize & (meta.pagesize - 1)) != 0) {
        throw std::runtime_error("Bad page size");
    }
    if (meta.type != static_cast<uint8_t>(BdbPageType::BtreeMeta)) {
        throw std::runtime_error("Unexpected page type, should be 9 (BTree Metadata)");
    }
    if (meta.flags != SUBDB_FLAGS) throw std::runtime_error("Unexpected database flags, should only be 0x20 (subdatabases)");
    return meta;
}

// Leaves the file just after the header, where the page parsers and the overflow reader carry on.
BdbPageHeader ParseBdbPageHeader(AutoFile& f, uint32_t expected_page, bool other_endian, uint32_t page_size)
{
    std::array<std::byte, PAGE_HEADER_SIZE> raw;
    f.read(raw);
    const PageFields fields{raw, other_endian};
    BdbPageHeader header;
    header.lsn_file = fields.U32(0);
    header.lsn_offset = fields.U32(4);
    header.page_num = fields.U32(8);
    header.prev_page = fields.U32(12);
    header.next_page = fields.U32(16);
    header.entries = fields.U16(20);
    header.hf_offset = fields.U16(22);
    header.level = fields.U8(24);
    header.type = fields.U8(25);
    // These three are not stored in the page; they travel with the header so that the page parsers
    // need no other arguments.
    header.expected_page_num = expected_page;
    header.other_endian = other_endian;
    header.page_size = page_size;

    if (header.page_num != expected_page) throw std::runtime_error("Page number mismatch");
    const bool overflow{header.type == static_cast<uint8_t>(BdbPageType::Overflow)};
    // Overflow pages lie outside the tree and carry level 0; tree pages count up from 1 at the
    // leaves.
    if (overflow ? header.level != 0 : header.level == 0) throw std::runtime_error("Bad btree level");
    return header;
}

// Produces exactly one record for each index entry, or throws, so the number of records equals
// header.entries.
BdbRecordsPage ParseBdbRecordsPage(AutoFile& f, const BdbPageHeader& header)
{
    const uint32_t size{header.page_size};
    return ParseIndexedPage<BdbRecordsPage>(
        f, header, "Data record position not in page", [&](const PageFields& fields, size_t pos, auto& records) {
            // Checked in two steps: the length and type must lie in the page before they can be
            // read, and only they tell how long the whole record is.
            CheckInPage(pos, DATA_RECORD_HEADER, size, "Data record lies beyond the page");
            const uint16_t len{fields.U16(pos)};
            const uint8_t type_byte{fields.U8(pos + 2)};
            const auto type{static_cast<BdbRecordType>(type_byte & RECORD_TYPE_MASK)};
            const bool deleted{(type_byte & RECORD_DELETED) != 0};
            if (type == BdbRecordType::KeyData) {
                CheckInPage(pos, DATA_RECORD_HEADER + len, size, "Data record lies beyond the page");
                records.emplace_back(
                    BdbDataRecord{len, type, deleted, header.other_endian, fields.Item(pos + DATA_RECORD_HEADER, len)});
            } else if (type == BdbRecordType::Overflow) {
                // The size is fixed here; len plays no part in it, because the item itself is
                // stored on other pages.
                CheckInPage(pos, OVERFLOW_RECORD_SIZE, size, "Overflow record lies beyond the page");
                records.emplace_back(
                    BdbOverflowRecord{len, type, deleted, header.other_endian, fields.U32(pos + 4), fields.U32(pos + 8)});
            } else {
                throw std::runtime_error("Unknown record type in records page");
            }
        });
}

// The records name the child pages of a tree node: four-byte fields at 4 and 8, then the key at
// 12.
BdbInternalPage ParseBdbInternalPage(AutoFile& f, const BdbPageHeader& header)
{
    const uint32_t size{header.page_size};
    return ParseIndexedPage<BdbInternalPage>(
        f, header, "Internal record position not in page", [&](const PageFields& fields, size_t pos, auto& records) {
            CheckInPage(pos, DATA_RECORD_HEADER, size, "Internal record lies beyond the page");
            const uint16_t len{fields.U16(pos)};
            const uint8_t type_byte{fields.U8(pos + 2)};
            // Internal pages accept inline keys alone; an overflow key is refused.
            if ((type_byte & RECORD_TYPE_MASK) != static_cast<uint8_t>(BdbRecordType::KeyData)) {
                throw std::runtime_error("Unknown record type in internal page");
            }
            // With 512-byte pages, a 20-byte key in a record at 480 just fits, since 480 + 12 + 20
            // is 512.
            CheckInPage(pos, INTERNAL_RECORD_HEADER + len, size, "Internal record lies beyond the page");
            records.push_back(BdbInternalRecord{len, (type_byte & RECORD_DELETED) != 0, fields.U32(pos + 4),
                                                fields.U32(pos + 8), fields.Item(pos + INTERNAL_RECORD_HEADER, len)});
        });
}

namespace {

/**
 * One reading of a legacy file: the outer database, then the "main" subdatabase's tree, depth first.
 * Every page number is checked against the outer last page, and every tree and overflow page may be
 * read once only: a damaged or hostile file cannot loop, repeat work or read outside itself.
 */
class LegacyFileReader
{
    AutoFile& m_file;
    BerkeleyROData& m_records;
    // Zero until ReadOuter has run, as is m_last_page; seeking to a page depends on both.
    uint32_t m_page_size{0};
    uint32_t m_last_page{0};
    // Applies to the pages of the subdatabase, which has a meta page and so a byte order of its
    // own. The outer root is read with the outer order.
    bool m_inner_other_endian{false};
    //! The most bytes an overflow item can have: every page of the file.
    int64_t m_overflow_limit{0};
    // One flag for each page from 0 to the last, sized in ReadOuter.
    std::vector<bool> m_visited;

    void SeekPage(uint32_t page, const char* what)
    {
        if (page > m_last_page) throw std::runtime_error(strprintf("%s page number is greater than database last page", what));
        // Widened before the product: page 1048576 of 4096 bytes starts at 4294967296, which would
        // wrap to 0 in 32 bits.
        m_file.seek(int64_t{page} * m_page_size, SEEK_SET);
    }

    // Has no range check of its own. Callers run ReadHeader for the same page first, and that
    // rejects numbers beyond m_last_page.
    void Visit(uint32_t page, const char* what)
    {
        if (m_visited[page]) throw std::runtime_error(strprintf("%s page %u is referenced more than once", what, page));
        m_visited[page] = true;
    }

    BdbPageHeader ReadHeader(uint32_t page, bool other_endian, const char* what)
    {
        SeekPage(page, what);
        return ParseBdbPageHeader(m_file, page, other_endian, m_page_size);
    }

    BdbMetaPage ReadOuter();
    uint32_t ReadSubdatabasePage(const BdbMetaPage& outer);
    SerializeData ReadOverflowItem(const BdbOverflowRecord& record);
    void AddLeafRecords(const BdbRecordsPage& page);
    void WalkTree(uint32_t root);

public:
    LegacyFileReader(AutoFile& file, BerkeleyROData& records) : m_file{file}, m_records{records} {}
    void Read();
};

// Has to run first, since it sets the page size, the last page and the visited flags that the
// other steps use.
BdbMetaPage LegacyFileReader::ReadOuter()
{
    const BdbMetaPage outer{ParseBdbMetaPage(m_file, 0)};
    m_page_size = outer.pagesize;
    m_last_page = outer.last_page;

    m_file.seek(0, SEEK_END);
    const int64_t file_size{m_file.tell()};
    // A trailing partial page is tolerated.
    if (file_size / m_page_size - 1 != int64_t{outer.last_page}) {
        throw std::runtime_error("Last page number could not fit in file");
    }
    if (outer.encrypt_algo != 0) throw std::runtime_error("BDB builtin encryption is not supported");

    const PageFields none{{}, false};
    // Covers each page of the file, including pages the tree does not use. The size check above
    // guarantees that these reads stay inside the file.
    for (uint32_t page = 0; page <= outer.last_page; ++page) {
        std::array<std::byte, 8> lsn;
        m_file.seek(int64_t{page} * m_page_size, SEEK_SET);
        m_file.read(lsn);
        const PageFields fields{lsn, outer.other_endian};
        if (fields.U32(0) != RESET_LSN_FILE || fields.U32(4) != RESET_LSN_OFFSET) {
            throw std::runtime_error("LSNs are not reset, this database is not completely flushed. Please reopen then close "
                                     "the database with a version that has BDB support");
        }
    }
    // Allocated after the size check, so the real file size bounds it, not just a number claimed
    // in the file. The sum is done in size_t so that it cannot wrap at 32 bits.
    m_visited.assign(size_t{m_last_page} + 1, false);
    // Page 0 holds the outer metadata and is not counted: last page 9 with 4096-byte pages gives
    // 36864 bytes.
    m_overflow_limit = int64_t{outer.last_page} * m_page_size;
    return outer;
}

// The outer database must be a single leaf with one pair: the subdatabase name and the number of
// its meta page.
uint32_t LegacyFileReader::ReadSubdatabasePage(const BdbMetaPage& outer)
{
    const BdbPageHeader header{ReadHeader(outer.root, outer.other_endian, "Outer root")};
    if (header.type != static_cast<uint8_t>(BdbPageType::Leaf)) throw std::runtime_error("Unexpected outer database root page type");
    if (header.entries != 2) throw std::runtime_error("Unexpected number of entries in outer database root page");
    const BdbRecordsPage page{ParseBdbRecordsPage(m_file, header)};
    // An overflow record gives a null pointer here and is refused like a wrong name.
    const auto* name{std::get_if<BdbDataRecord>(&page.records[0])};
    if (name == nullptr || std::string_view{reinterpret_cast<const char*>(name->data.data()), name->data.size()} != SUBDB_NAME) {
        throw std::runtime_error("Subdatabase has an unexpected name");
    }
    const auto* number{std::get_if<BdbDataRecord>(&page.records[1])};
    // Exactly four bytes are needed, since the read below takes four without looking at the
    // length.
    if (number == nullptr || number->len != 4) throw std::runtime_error("Subdatabase page number has unexpected length");
    // Big-endian whatever the file's byte order.
    return ReadBE32(reinterpret_cast<const unsigned char*>(number->data.data()));
}

// Follows next_page from page to page until it is 0 and joins their data. With 4096-byte pages
// each holds up to 4070 bytes, so an item of 9000 bytes takes at least three pages, for example
// 4070 + 4070 + 860.
SerializeData LegacyFileReader::ReadOverflowItem(const BdbOverflowRecord& record)
{
    if (int64_t{record.item_len} > m_overflow_limit) throw std::runtime_error("Overflow record has an impossible length");
    SerializeData item;
    for (uint32_t page = record.page_number; page != 0;) {
        const BdbPageHeader header{ReadHeader(page, m_inner_other_endian, "Overflow")};
        // Ends a chain that loops back on itself, and also stops two items from sharing a page.
        Visit(page, "Overflow");
        if (header.type != static_cast<uint8_t>(BdbPageType::Overflow)) throw std::runtime_error("Bad overflow record page type");
        // On an overflow page hf_offset is the number of data bytes that follow the header.
        CheckInPage(PAGE_HEADER_SIZE, header.hf_offset, m_page_size, "Overflow page data lies beyond the page");
        const size_t have{item.size()};
        item.resize(have + header.hf_offset);
        m_file.read(std::span{item}.subspan(have));
        // Tested after each page, so a chain that runs too long stops at the first page beyond the
        // stated size.
        if (item.size() > record.item_len) throw std::runtime_error("Overflow record data is larger than stated size");
        page = header.next_page;
    }
    return item;
}

// Records alternate between key and value. A deleted record is skipped without changing whose turn
// it is, so pairs form from the remaining records in order.
void LegacyFileReader::AddLeafRecords(const BdbRecordsPage& page)
{
    bool key_next{true};
    SerializeData pending_key;
    for (const auto& record : page.records) {
        SerializeData item;
        if (const auto* data = std::get_if<BdbDataRecord>(&record)) {
            if (data->deleted) continue;
            item = data->data;
        } else {
            const auto& overflow{std::get<BdbOverflowRecord>(record)};
            if (overflow.deleted) continue;
            // Moves the file position, which does no harm because the leaf was parsed into memory
            // before.
            item = ReadOverflowItem(overflow);
        }
        if (key_next) {
            pending_key = std::move(item);
        } else {
            // The first pair read for a key stays.
            m_records.try_emplace(std::move(pending_key), std::move(item));
            // try_emplace may have moved the key away, or left it in place if the key was already
            // known; clearing gives a known empty state in both cases.
            pending_key.clear();
        }
        key_next = !key_next;
    }
}

void LegacyFileReader::WalkTree(uint32_t root)
{
    // Read here just to learn the level of the root. The page is marked visited in the loop, where
    // it is read again, so it counts once.
    const BdbPageHeader root_header{ReadHeader(root, m_inner_other_endian, "Root")};
    // Children are pushed in index order and taken last first: the tree is read from its highest keys.
    std::vector<std::pair<uint32_t, uint8_t>> stack{{root, root_header.level}};
    while (!stack.empty()) {
        const auto [page_num, expected_level] = stack.back();
        stack.pop_back();
        const BdbPageHeader header{ReadHeader(page_num, m_inner_other_endian, "BTree")};
        Visit(page_num, "BTree");
        // The level falls by one at each step down: a root at 3 needs children at 2 and leaves at
        // 1. This bounds the depth by the one-byte level of the root.
        if (header.level != expected_level) throw std::runtime_error("BTree page has an unexpected level");
        if (header.type == static_cast<uint8_t>(BdbPageType::Internal)) {
            const BdbInternalPage page{ParseBdbInternalPage(m_file, header)};
            // Only the child page numbers matter for a full read; the keys, which serve to search
            // the tree, are not used.
            for (const BdbInternalRecord& record : page.records) {
                // Below level 1 this asks for level 0, which just overflow pages may carry, and
                // those end in "Unexpected page type".
                if (!record.deleted) stack.emplace_back(record.page_num, static_cast<uint8_t>(expected_level - 1));
            }
        } else if (header.type == static_cast<uint8_t>(BdbPageType::Leaf)) {
            if (header.level != 1) throw std::runtime_error("BTree Leaf page is not at level 1");
            const BdbRecordsPage page{ParseBdbRecordsPage(m_file, header)};
            // Deleted records are counted too, as the test runs before they are skipped.
            if (page.records.size() % 2 != 0) throw std::runtime_error("Records page has odd number of records");
            AddLeafRecords(page);
        } else {
            throw std::runtime_error("Unexpected page type");
        }
    }
}

void LegacyFileReader::Read()
{
    const BdbMetaPage outer{ReadOuter()};
    const uint32_t subdb_page{ReadSubdatabasePage(outer)};
    // Checked by hand, because a meta page has its own parser and does not go through SeekPage.
    if (subdb_page > outer.last_page) throw std::runtime_error("Page number is greater than database last page");
    m_file.seek(int64_t{subdb_page} * m_page_size, SEEK_SET);
    const BdbMetaPage inner{ParseBdbMetaPage(m_file, subdb_page)};
    // Page offsets are computed with the outer page size throughout, so a subdatabase with another
    // size could not be located.
    if (inner.pagesize != m_page_size) throw std::runtime_error("Unexpected page size");
    if (inner.last_page > outer.last_page) throw std::runtime_error("Subdatabase last page is greater than database last page");
    if (inner.encrypt_algo != 0) throw std::runtime_error("BDB builtin encryption is not supported");
    // Must be set before WalkTree, which decodes each header, and through it each record, in this
    // order.
    m_inner_other_endian = inner.other_endian;
    WalkTree(inner.root);
}

/** The text of the last system error, as file-system errors are shown. */
std::string LastErrorText()
{
    return std::generic_category().message(errno);
}

/** Reads a whole file into wiped memory; false when it cannot be read. */
bool ReadWholeFile(const fs::path& path, SerializeData& out)
{
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) return false;
    try {
        out.resize(static_cast<size_t>(file.size()));
        file.read(out);
    } catch (const std::ios_base::failure&) {
        // Covers a short read as well. Backup catches file-system errors alone, so without this
        // the failure would leave it as an exception.
        return false;
    }
    return true;
}

} // namespace

BerkeleyRODatabase::BerkeleyRODatabase(const fs::path& path) : m_path{path}
{
    // An exception from here leaves the constructor, so no object with a half-read map can exist.
    Open();
}

void BerkeleyRODatabase::Open()
{
    // Open just while the records are read; lookups afterwards need no file.
    AutoFile db_file{fsbridge::fopen(m_path, "rb")};
    if (db_file.IsNull()) throw std::runtime_error("BerkeleyRODatabase: Failed to open database file");
    LegacyFileReader{db_file, m_record_map}.Read();
}

// Copies the bytes of the file, not the records in memory, so the copy also keeps what the reader
// skipped, such as deleted records. The whole file is held in memory on the way.
bool BerkeleyRODatabase::Backup(const std::string& dest) const
{
    const fs::path src{m_path};
    fs::path dst{fs::PathFromString(dest)};
    try {
        if (fs::is_directory(dst)) dst = LegacyWalletFile(dst);
        // The copy is written beside the target first; neither may be the source itself.
        const fs::path tmp{dst + ".tmp"};
        // exists goes first because equivalent reports an error for a file that is not there.
        // Comparing the files rather than the names also catches a link that leads back to the
        // source.
        if ((fs::exists(dst) && fs::equivalent(src, dst)) || (fs::exists(tmp) && fs::equivalent(src, tmp))) {
            LogWarning("cannot backup to wallet source file %s", fs::PathToString(dst));
            return false;
        }
        SerializeData bytes;
        if (!ReadWholeFile(src, bytes) ||
            !WriteFileDurably(dst, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, /*private_file=*/true)) {
            LogInfo("error copying %s to %s - %s\n", fs::PathToString(src), fs::PathToString(dst), LastErrorText());
            return false;
        }
        LogInfo("copied %s to %s\n", fs::PathToString(src), fs::PathToString(dst));
        return true;
    } catch (const fs::filesystem_error& e) {
        LogInfo("error copying %s to %s - %s\n", fs::PathToString(src), fs::PathToString(dst), FilesystemErrorMessage(e));
        return false;
    }
}

// The flag has no effect, since a read-only batch has nothing to flush.
std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::MakeBatch(bool /*flush_on_close*/)
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

// Holds iterators into the map of the database, so the database must outlive the cursor.
BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix)
    : m_database{database}
{
    const BerkeleyROData& map{m_database.m_record_map};
    auto begins_with_prefix = [&](const BerkeleyROData::value_type& entry) {
        return entry.first.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), entry.first.begin());
    };
    // Keys that share a prefix lie next to each other in byte order, so the range is fixed once
    // here. With keys 01, 02 01, 02 05 and 03, the prefix 02 starts at 02 01 and ends before 03.
    // An empty prefix matches every key, and one without a match gives an empty range.
    m_current = map.lower_bound(SerializeData(prefix.begin(), prefix.end()));
    m_end = std::find_if_not(m_current, map.end(), begins_with_prefix);
}

// Appends to both streams without clearing them, so the caller passes empty ones. Once DONE is
// returned, further calls return it again.
DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    if (m_current == m_end) return Status::DONE;
    key.write(m_current->first);
    value.write(m_current->second);
    ++m_current;
    return Status::MORE;
}

bool BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it{m_database.m_record_map.find(SerializeData(key.begin(), key.end()))};
    if (it == m_database.m_record_map.end()) return false;
    // Cleared only after the key is found, so a miss leaves the caller's value untouched.
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::HasKey(DataStream&& key)
{
    return m_database.m_record_map.contains(SerializeData(key.begin(), key.end()));
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewCursor()
{
    return std::make_unique<BerkeleyROCursor>(m_database);
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    return std::make_unique<BerkeleyROCursor>(m_database, prefix);
}

// Reports a failure through status and error instead of an exception.
std::unique_ptr<BerkeleyRODatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& /*options*/,
                                                           DatabaseStatus& status, bilingual_str& error)
{
    try {
        auto db = std::make_unique<BerkeleyRODatabase>(LegacyWalletFile(path));
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::runtime_error& e) {
        // File-system and stream errors derive from runtime_error too, so a truncated file ends
        // here like a malformed one.
        error.original = e.what();
        status = DatabaseStatus::FAILED_LOAD;
        return nullptr;
    }
}

} // namespace wallet

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The legacy wallet reader over fixtures made by src/test/util/legacy_wallet_writer.py, written from the
// page tables alone; hostile variants are those fixtures patched at the offsets listed here.

#include <wallet/migrate.h>

#include <crypto/common.h>
#include <streams.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>


namespace wallet_migrate_tests {

// Patch offsets are worked out as page number times page size plus an offset in the page, so a
// case must use its own fixture's size: 4096 for simple_le.dat, simple_be.dat and spare_pages.dat,
// 512 for pages.dat, many.dat and the overflow_ and deleted_ files.
constexpr uint32_t SMALL_PAGE{512};
constexpr uint32_t LARGE_PAGE{4096};

fs::path Fixture(const std::string& name)
{
    return fs::PathFromString(TW_TEST_DATA_DIR "/legacy_wallet/" + name);
}

std::string FixtureBytes(const std::string& name)
{
    const auto [ok, bytes] = ReadFileBytes(Fixture(name));
    // A failed read is recorded without ending the test: gtest's fatal ASSERT macros need a
    // function that returns void.
    EXPECT_TRUE(ok) << name;
    return bytes;
}

/** Bytes to write over a fixture at an offset; expect, when given, what must be there first. */
struct Patch {
    // Counted from the start of the file, not of a page.
    size_t offset;
    std::string bytes;
    // Left empty, nothing is checked before the bytes are overwritten.
    std::string expect{};
};

std::string LE16(uint16_t v)
{
    // The braces build the string from two chars, so a zero byte is kept: 600 (0x0258) gives 58
    // 02, and 3 gives 03 00.
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string LE32(uint32_t v)
{
    // Low half first: 0x00053163 gives 63 31 05 00.
    return LE16(static_cast<uint16_t>(v & 0xffff)) + LE16(static_cast<uint16_t>(v >> 16));
}
std::string BE32(uint32_t v)
{
    unsigned char b[4];
    WriteBE32(b, v);
    // The explicit length of 4 keeps the leading zeros; BE32(2) is 00 00 00 02, which as a C
    // string would be empty. It is needed for the subdatabase page number, which is big-endian
    // even in the little-endian fixture.
    return {reinterpret_cast<const char*>(b), 4};
}

/** A copy of the fixture with the patches applied. */
std::string Patched(const std::string& name, const std::vector<Patch>& patches)
{
    std::string bytes{FixtureBytes(name)};
    // Applied in order, so a later patch's expect sees what earlier ones wrote. An offset past the
    // end makes substr or replace throw std::out_of_range.
    for (const Patch& p : patches) {
        if (!p.expect.empty()) {
            // Catches a fixture whose layout has moved: without it the patch would land on some
            // other field and the case would test something else.
            EXPECT_EQ(bytes.substr(p.offset, p.expect.size()), p.expect) << "at " << p.offset;
        }
        // The patches here replace as many bytes as they write, which keeps the file size and the
        // later offsets valid. The file size matters, since opening compares it with the last page
        // number.
        bytes.replace(p.offset, p.bytes.size(), p.bytes);
    }
    return bytes;
}

/** Opens a file positioned at page n. */
AutoFile AtPage(const fs::path& file, uint32_t page_size, uint32_t page)
{
    AutoFile f{fsbridge::fopen(file, "rb")};
    // Widening page first makes the product 64-bit. The parsers read from the current position, so
    // this seek is what selects the page: page 2 of 512 bytes starts at 1024.
    f.seek(int64_t{page} * page_size, SEEK_SET);
    return f;
}

/** The message a call throws, or "" when it returns. */
template <typename F>
std::string ErrorOf(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception are turned into text; others pass through to
        // gtest.
        return e.what();
    }
    return "";
}

std::string Text(const SerializeData& d)
{
    // Built with the size, so zero bytes inside a record stay part of the text.
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

using Records = std::vector<std::pair<std::string, std::string>>;

Records ReadAll(wallet::WalletDatabase& db)
{
    return ReadAllWalletDbRecords(db).records;
}

/** Opens a file as a legacy database: the records, or the error text. */
struct Opened {
    // Null when opening failed; tests check it before they dereference it, and error then holds
    // the reason.
    std::unique_ptr<wallet::BerkeleyRODatabase> db;
    wallet::DatabaseStatus status{wallet::DatabaseStatus::SUCCESS};
    bilingual_str error;
};
Opened Open(const fs::path& path)
{
    Opened o;
    // The call fills status and error through references to the members of o, so one returned
    // object carries the whole outcome.
    o.db = wallet::MakeBerkeleyRODatabase(path, {}, o.status, o.error);
    return o;
}

/** What reading a file cost, measured in a child process of its own. */
struct ReadCost {
    std::string error;
    double seconds{0};
    long peak_growth_kib{0};
};

long StatusKiB(const char* field)
{
    std::ifstream in{"/proc/self/status"};
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test, so field must include the colon. For a line such
        // as "VmRSS:   5120 kB", stol skips the blanks, reads 5120 and stops at the unit.
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string{field}.size()));
    }
    // No line starts with the field, or the file could not be opened.
    return -1;
}

/** The child of a measured read: args are the file; its error, the seconds the read took and the
 *  growth of the peak memory in KiB, a line each. */
std::string MeasureReadInChild(const std::vector<std::string>& args)
{
    // The empty text makes MeasureRead report 1e9 seconds and a growth of -1, values that fail the
    // limits of the test.
    if (args.size() != 1) return {};
    // Restart the peak at the current size, so that its growth is the reading's alone.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        // Writing 5 resets VmHWM to the present VmRSS. If the file can't be opened the old peak
        // stands, which can only make the growth look larger.
        std::fputs("5", f);
        std::fclose(f);
    }
    // Taken after the reset and before the open, so what the child used to start up is subtracted.
    const long before{StatusKiB("VmRSS:")};
    // A steady clock can't be moved by a change of the system time during the read.
    const auto start{std::chrono::steady_clock::now()};
    const Opened o{Open(fs::u8path(args[0]))};
    const double seconds{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    // The order of the three lines is the format MeasureRead parses; a line break inside the error
    // text would shift the two numbers. VmHWM is a peak, so memory already released by the read
    // still counts.
    return o.error.original + "\n" + std::to_string(seconds) + "\n" + std::to_string(StatusKiB("VmHWM:") - before) + "\n";
}
// The name must equal the part that MeasureRead asks for. The registration runs during static
// initialisation, so it is in place before main starts.
const ChildTextPartRegistration MEASURE_READ{"WalletMigrateTest.MeasureRead", &MeasureReadInChild};

ReadCost MeasureRead(const fs::path& path)
{
    const std::string text{RunChildForText(ChildCall{.part = "WalletMigrateTest.MeasureRead", .args = {fs::PathToString(path)}})};
    ReadCost cost;
    std::istringstream lines{text};
    std::string seconds, growth;
    // An empty first line means the file opened without an error.
    std::getline(lines, cost.error);
    std::getline(lines, seconds);
    std::getline(lines, growth);
    // A missing line must not pass for a fast read, so it becomes a time far above any limit.
    cost.seconds = seconds.empty() ? 1e9 : std::stod(seconds);
    // Likewise -1, which the lower bound of 0 in the test rejects.
    cost.peak_growth_kib = growth.empty() ? -1 : std::stol(growth);
    return cost;
}

class WalletMigrateTest : public ::testing::Test
{
protected:
    // gtest builds a new fixture object for each test, so each test gets its own directory and
    // files of the same name in two tests don't meet.
    TempDir dir{"tw_wallet_migrate"};

    /** Writes bytes as a file in the test's directory. */
    fs::path Write(const std::string& name, const std::string& bytes)
    {
        const fs::path path{dir / name};
        // Cases in a loop reuse one file name, so a write has to replace the previous contents
        // entirely.
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        return path;
    }
};

} // namespace wallet_migrate_tests

using wallet_migrate_tests::WalletMigrateTest;

// Looks at the raw bytes without the reader. If this test fails, the offsets used by the patches
// elsewhere are in doubt, so read its result first.
TEST_F(WalletMigrateTest, FixtureBytesMatchTheTables)
{
    using wallet_migrate_tests::FixtureBytes;
    const std::string le{FixtureBytes("simple_le.dat")};
    const std::string be{FixtureBytes("simple_be.dat")};
    // The magic at byte 12 in either order, the meta page type at byte 25, the outer root a leaf.
    EXPECT_EQ(le.substr(12, 4), std::string("\x62\x31\x05\x00", 4));
    // The same number, 0x00053162, with its most significant byte first.
    EXPECT_EQ(be.substr(12, 4), std::string("\x00\x05\x31\x62", 4));
    EXPECT_EQ(le[25], 9);
    // Page 1 starts at 4096 and its type byte is at 25, as on the meta page; 5 is a leaf.
    EXPECT_EQ(le[4096 + 25], 5);
    // The outer root's second record is the last one written from the page's end: length 4 (in the
    // file's order), type 1, then page 2 big-endian in both files.
    EXPECT_EQ(le.substr(8192 - 14, 7), std::string("\x04\x00\x01\x00\x00\x00\x02", 7));
    // Only the length is swapped. The page number is data inside the record and so has the same
    // bytes in both files.
    EXPECT_EQ(be.substr(8192 - 14, 7), std::string("\x00\x04\x01\x00\x00\x00\x02", 7));
    // Two records of 7 bytes (length 2, type 1, data 4) end the page: the page number's at 8178
    // and the name's at 8185, whose text fills 8188 to 8191.
    EXPECT_EQ(le.substr(8192 - 4, 4), "main");
}

TEST_F(WalletMigrateTest, MetaPageTests)
{
    using namespace wallet_migrate_tests;
    // The page size here only places the read. Cases that patch the size field read page 0, which
    // starts at byte 0 whatever the size.
    const auto parse = [&](const std::string& bytes, uint32_t page, uint32_t expected) {
        const fs::path file{Write("meta.dat", bytes)};
        AutoFile f{AtPage(file, LARGE_PAGE, page)};
        return wallet::ParseBdbMetaPage(f, expected);
    };
    // Both byte orders give the same fields.
    for (const uint32_t page : {0U, 2U}) {
        // Page 0 is the outer meta page and page 2 the subdatabase's; both have the same layout.
        const wallet::BdbMetaPage le{parse(FixtureBytes("simple_le.dat"), page, page)};
        const wallet::BdbMetaPage be{parse(FixtureBytes("simple_be.dat"), page, page)};
        EXPECT_FALSE(le.other_endian);
        EXPECT_TRUE(be.other_endian);
        for (const auto* m : {&le, &be}) {
            EXPECT_EQ(m->lsn_file, 0U);
            // File 0 with offset 1 is the reset sequence number, the only state the reader accepts
            // when it opens a file.
            EXPECT_EQ(m->lsn_offset, 1U);
            EXPECT_EQ(m->page_num, page);
            EXPECT_EQ(m->magic, 0x00053162U);
            EXPECT_EQ(m->version, 9U);
            EXPECT_EQ(m->pagesize, LARGE_PAGE);
            EXPECT_EQ(m->type, 9);
            EXPECT_EQ(m->last_page, 4U);
            EXPECT_EQ(m->flags, 0x20U);
            EXPECT_EQ(m->minkey, 2U);
            // A byte array has no byte order, so the first and last bytes are the same in both
            // files; a wrongly swapped field would show 20 first.
            EXPECT_EQ(m->uid[0], 1);
            EXPECT_EQ(m->uid[19], 20);
        }
        // The outer tree starts at page 1, whose record names the subdatabase; the subdatabase's
        // own tree, with the wallet records, starts at page 3.
        EXPECT_EQ(le.root, page == 0 ? 1U : 3U);
        EXPECT_EQ(be.root, le.root);
    }

    struct Case {
        const char* name;
        std::vector<Patch> patches;
        std::string error; // empty: parses
    };
    // Offsets in the meta page: 8 page number, 12 magic, 16 version, 20 page size, 25 type, 48
    // flags. The case with two bad fields fixes the order of the checks, page number first. Page
    // sizes must be powers of two from 512 to 65536, which is why 768 fails inside the range. The
    // flags must equal 0x20, so 0x21 fails although the required bit is set.
    const std::vector<Case> cases{
        {"page number", {{8, LE32(1)}}, "Meta page number mismatch"},
        {"page number before magic", {{8, LE32(1)}, {12, LE32(0x00053163)}}, "Meta page number mismatch"},
        {"magic", {{12, LE32(0x00053163)}}, "Not a BDB file"},
        {"magic 62 31 05 01", {{12, std::string("\x62\x31\x05\x01", 4)}}, "Not a BDB file"},
        {"version", {{16, LE32(8)}}, "Unsupported BDB data file version number"},
        {"page size 512", {{20, LE32(512)}}, ""},
        {"page size 65536", {{20, LE32(65536)}}, ""},
        {"page size 511", {{20, LE32(511)}}, "Bad page size"},
        {"page size 65537", {{20, LE32(65537)}}, "Bad page size"},
        {"page size 768", {{20, LE32(768)}}, "Bad page size"},
        {"page size 0", {{20, LE32(0)}}, "Bad page size"},
        {"page type", {{25, std::string(1, '\x05')}}, "Unexpected page type, should be 9 (BTree Metadata)"},
        {"flags 0", {{48, LE32(0)}}, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"flags 0x21", {{48, LE32(0x21)}}, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"flags 0x22", {{48, LE32(0x22)}}, "Unexpected database flags, should only be 0x20 (subdatabases)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes{Patched("simple_le.dat", c.patches)};
        EXPECT_EQ(ErrorOf([&] { parse(bytes, 0, 0); }), c.error);
    }
    // A field of a big-endian page is read the other way round.
    EXPECT_EQ(ErrorOf([&] { parse(Patched("simple_be.dat", {{20, std::string("\x00\x00\x02\x00", 4)}}), 0, 0); }), "");
    // Read big-endian, 00 02 00 00 is 131072, above the limit of 65536. Read little-endian it
    // would be 512 and pass, so the error shows that the swap happens before the check.
    EXPECT_EQ(ErrorOf([&] { parse(Patched("simple_be.dat", {{20, std::string("\x00\x02\x00\x00", 4)}}), 0, 0); }),
              "Bad page size");
    // Too short to hold a meta page.
    EXPECT_EQ(ErrorOf([&] { parse(FixtureBytes("simple_le.dat").substr(0, 100), 0, 0); }), "AutoFile::read: end of file");
}

TEST_F(WalletMigrateTest, PageParsers)
{
    using namespace wallet_migrate_tests;
    // pages.dat: 1 a leaf whose one record starts at byte 28, 2 an overflow page, 3 an internal page at
    // level 2, 4 a leaf of a deleted data record, a deleted overflow record and an empty item, 6 page 4
    // big-endian.
    const fs::path pages{Fixture("pages.dat")};
    // Reading the header moves the file on by 26 bytes to the index entries, where the record
    // parsers begin. It must therefore run before either of them.
    const auto header = [&](AutoFile& f, uint32_t expected, bool other_endian) {
        return wallet::ParseBdbPageHeader(f, expected, other_endian, SMALL_PAGE);
    };
    {
        AutoFile f{AtPage(pages, SMALL_PAGE, 2)};
        const wallet::BdbPageHeader h{header(f, 2, false)};
        EXPECT_EQ(h.type, 7);
        EXPECT_EQ(h.level, 0);
        // On an overflow page this field counts the data bytes; 14 is also the item length stated
        // by the record on page 4 that points here.
        EXPECT_EQ(h.hf_offset, 14);
        EXPECT_EQ(h.next_page, 0U);
        // 2 * 512 + 26 = 1050, just after the header.
        EXPECT_EQ(f.tell(), 2 * SMALL_PAGE + 26);
    }
    {
        AutoFile f{AtPage(pages, SMALL_PAGE, 1)};
        const wallet::BdbRecordsPage leaf{wallet::ParseBdbRecordsPage(f, header(f, 1, false))};
        // 28 is the lowest valid start: 26 bytes of header and one index entry of 2 bytes.
        EXPECT_EQ(leaf.indexes, std::vector<uint16_t>{28});
        ASSERT_EQ(leaf.records.size(), 1U);
        EXPECT_EQ(Text(std::get<wallet::BdbDataRecord>(leaf.records[0]).data), "packed");
        // Left just after the index entries.
        EXPECT_EQ(f.tell(), SMALL_PAGE + 28);
    }
    // Both pages hold the same records, so one set of expectations covers both byte orders.
    for (const auto& [page, other_endian] : {std::pair{4U, false}, std::pair{6U, true}}) {
        SCOPED_TRACE(page);
        AutoFile f{AtPage(pages, SMALL_PAGE, page)};
        const wallet::BdbRecordsPage leaf{wallet::ParseBdbRecordsPage(f, header(f, page, other_endian))};
        // Records are packed down from the page's end: "gone" takes 3 + 4 bytes from 505 to 512,
        // the overflow record 12 bytes from 493, and the empty item only its 3 bytes of length and
        // type from 490.
        EXPECT_EQ(leaf.indexes, (std::vector<uint16_t>{505, 493, 490}));
        ASSERT_EQ(leaf.records.size(), 3U);
        // std::get throws if the record was parsed as another kind, which fails the test.
        const auto& gone{std::get<wallet::BdbDataRecord>(leaf.records[0])};
        // Deletion is the top bit of the type byte: 0x81 is a deleted data record, 0x83 a deleted
        // overflow record.
        EXPECT_TRUE(gone.deleted);
        EXPECT_EQ(Text(gone.data), "gone");
        const auto& overflow{std::get<wallet::BdbOverflowRecord>(leaf.records[1])};
        EXPECT_TRUE(overflow.deleted);
        EXPECT_EQ(overflow.page_number, 2U);
        EXPECT_EQ(overflow.item_len, 14U);
        const auto& empty{std::get<wallet::BdbDataRecord>(leaf.records[2])};
        EXPECT_FALSE(empty.deleted);
        EXPECT_EQ(empty.len, 0);
        // An empty item is still a record; dropping it would shift the pairing of keys and values.
        EXPECT_TRUE(empty.data.empty());
    }
    {
        AutoFile f{AtPage(pages, SMALL_PAGE, 3)};
        const wallet::BdbInternalPage internal{wallet::ParseBdbInternalPage(f, header(f, 3, false))};
        ASSERT_EQ(internal.records.size(), 2U);
        EXPECT_EQ(internal.header.level, 2);
        EXPECT_EQ(internal.records[0].page_num, 1U);
        EXPECT_EQ(internal.records[1].page_num, 4U);
        EXPECT_EQ(internal.records[1].records, 3U);
        EXPECT_EQ(Text(internal.records[1].data), "key");
    }

    // Patches of pages.dat: page p starts at byte 512 * p; its first index entry is at + 26.
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        // Both the page to seek to and the number the header must carry, apart from 99.
        uint32_t page;
        std::string error;
    };
    // The bounds in numbers: page 3 has two entries, so its index ends at 26 + 4 = 30 and a record
    // at 27 overlaps it. With 65,535 entries the index would end at 131096, beyond any record of
    // the page. The record at 505 has 7 bytes left, too few for the 12 of an overflow record. The
    // internal key at 485 has a 12-byte head, so 40 bytes of key would end at 537, past 512.
    const std::vector<Case> cases{
        {"expected another page number", {}, 99, "Page number mismatch"},
        {"overflow page at level 1", {{2 * 512 + 24, std::string(1, '\x01'), std::string(1, '\x00')}}, 2, "Bad btree level"},
        {"leaf page at level 0", {{512 + 24, std::string(1, '\x00'), std::string(1, '\x01')}}, 1, "Bad btree level"},
        {"first record at 27", {{512 + 26, LE16(27), LE16(28)}}, 1, "Data record position not in page"},
        {"record type 0x02", {{4 * 512 + 505 + 2, std::string(1, '\x02'), std::string(1, '\x81')}}, 4,
         "Unknown record type in records page"},
        {"internal record before the index end", {{3 * 512 + 26, LE16(27), LE16(500)}}, 3, "Internal record position not in page"},
        {"internal record type", {{3 * 512 + 500 + 2, std::string(1, '\x03'), std::string(1, '\x01')}}, 3,
         "Unknown record type in internal page"},
        // Bounds against hostile pages: nothing is read beyond the page.
        {"65,535 index entries", {{4 * 512 + 20, LE16(0xffff), LE16(3)}}, 4, "Data record position not in page"},
        {"data record longer than its page", {{4 * 512 + 505, LE16(0xffff), LE16(4)}}, 4, "Data record lies beyond the page"},
        {"overflow record cut by the page end", {{4 * 512 + 505 + 2, std::string(1, '\x83'), std::string(1, '\x81')}}, 4,
         "Overflow record lies beyond the page"},
        {"internal key longer than its page", {{3 * 512 + 485, LE16(40), LE16(3)}}, 3, "Internal record lies beyond the page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file{Write("pages.dat", Patched("pages.dat", c.patches))};
        EXPECT_EQ(ErrorOf([&] {
                      // 99 is not a page of the file: page 1 is read while 99 is expected, so that
                      // the number check fails and not the seek.
                      AutoFile f{AtPage(file, SMALL_PAGE, c.page == 99 ? 1 : c.page)};
                      const wallet::BdbPageHeader h{header(f, c.page, false)};
                      // The parser is chosen by the type found in the header. An overflow page,
                      // type 7, gets only the header checks.
                      if (h.type == 5) wallet::ParseBdbRecordsPage(f, h);
                      if (h.type == 3) wallet::ParseBdbInternalPage(f, h);
                  }),
                  c.error);
    }
}

TEST_F(WalletMigrateTest, WellFormedFiles)
{
    using namespace wallet_migrate_tests;
    // The five records of the simple fixtures, in key order (see the writer).
    const Opened le{Open(Fixture("simple_le.dat"))};
    const Opened be{Open(Fixture("simple_be.dat"))};
    ASSERT_TRUE(le.db) << le.error.original;
    ASSERT_TRUE(be.db) << be.error.original;
    const Records all{ReadAll(*le.db)};
    // The byte order of the file must not reach the records.
    EXPECT_EQ(ReadAll(*be.db), all);
    ASSERT_EQ(all.size(), 5U);
    std::string tx_value;
    for (int i = 0; i < 3; ++i) {
        // 768 bytes that run through all byte values three times, so a zero byte or one above 127
        // that gets lost or altered shows up.
        for (int b = 0; b < 256; ++b) tx_value += static_cast<char>(b);
    }
    EXPECT_EQ(all[0], (std::pair{std::string("\x02tx") + std::string(32, '\0'), tx_value}));
    EXPECT_EQ(all[2].first, std::string("\x04name") + "bcrt1qexample");
    // A key with an empty value is kept and is not the same as a missing key.
    EXPECT_EQ(all[2].second, "");
    EXPECT_EQ(all[4].first, "\x07version");
    // The value is stored little-endian: 169900 is 0x000297ac, so its bytes are ac 97 02 00.
    EXPECT_EQ(all[4].second, LE32(169900));
    EXPECT_EQ(le.db->Format(), "bdb_ro");
    EXPECT_EQ(le.db->Filename(), fs::PathToString(Fixture("simple_le.dat")));
    EXPECT_EQ(le.db->Files(), std::vector<fs::path>{Fixture("simple_le.dat")});

    // A directory is read through its "wallet.dat".
    fs::create_directories(dir / "w");
    fs::copy_file(Fixture("simple_le.dat"), dir / "w" / "wallet.dat");
    // The directory itself is passed; the reader adds the file name.
    const Opened in_dir{Open(dir / "w")};
    ASSERT_TRUE(in_dir.db);
    EXPECT_EQ(ReadAll(*in_dir.db), all);

    // Three levels of internal pages above the leaves.
    const Opened many{Open(Fixture("many.dat"))};
    ASSERT_TRUE(many.db) << many.error.original;
    const Records many_records{ReadAll(*many.db)};
    EXPECT_EQ(many_records.size(), 300U);
    // The leaves are not read in key order, so the order seen here comes from how the records are
    // held after loading.
    EXPECT_TRUE(std::is_sorted(many_records.begin(), many_records.end()));

    const Opened empty{Open(Fixture("empty.dat"))};
    ASSERT_TRUE(empty.db);
    // The batch is a temporary that is gone when this statement ends, so a cursor has to remain
    // usable without it.
    auto cursor = empty.db->MakeBatch()->GetNewCursor();
    DataStream k, v;
    // An empty database ends at the first step; that is not a failure.
    EXPECT_EQ(cursor->Next(k, v), wallet::DatabaseCursor::Status::DONE);
}

TEST_F(WalletMigrateTest, RecordPairing)
{
    using namespace wallet_migrate_tests;
    struct Case {
        const char* file;
        Records expected;
    };
    std::string block;
    // 200 bytes, the share of one overflow page in these fixtures; three pages make up the
    // 600-byte value.
    for (int b = 0; b < 200; ++b) block += static_cast<char>(b);
    // Index entries alternate key, value. A deleted entry is removed before pairing, so what
    // follows moves up by one place. For a key met twice the first pair read wins, hence the order
    // in which leaves and entries are visited decides the result.
    const std::vector<Case> cases{
        // Key A deleted: value A pairs with key B; value B is left over and dropped.
        {"deleted_pairing.dat", {{"valA", "keyB"}}},
        // The right leaf is read first: its pair for the key stays.
        {"duplicate_key.dat", {{"a", "1"}, {"dup", "right"}, {"z", "26"}}},
        // Within one leaf the first pair in index order stays.
        {"duplicate_in_page.dat", {{"k", "first"}}},
        {"overflow_exact.dat", {{"k", block + block + block}}},
        // A chain shorter than its stated length is accepted.
        {"overflow_short.dat", {{"k", block + block + block}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Opened o{Open(Fixture(c.file))};
        ASSERT_TRUE(o.db) << o.error.original;
        EXPECT_EQ(ReadAll(*o.db), c.expected);
    }
}

TEST_F(WalletMigrateTest, FileTests)
{
    using namespace wallet_migrate_tests;
    const std::string simple{FixtureBytes("simple_le.dat")};
    // simple_le.dat: pages 0 outer meta, 1 outer root, 2 subdatabase meta, 3 leaf, 4 overflow page.
    // spare_pages.dat has the same tree and two unused pages, 5 and 6, after it.
    struct Case {
        const char* name;
        std::string bytes;
        std::string error; // empty: opens
    };
    // The last page is 4, so the file must hold five pages, 20480 bytes; 100 extra bytes still
    // divide to five, while a whole page more or less does not. Subdatabase page 5 is one past the
    // last, and 2 written little-endian reads as 33554432. An overflow length of 7 * 512 + 1 is
    // one byte more than the whole file. Sequence numbers are checked on unused pages too, not
    // just on those in the tree.
    const std::vector<Case> cases{
        {"exact size", simple, ""},
        {"a few trailing bytes", simple + std::string(100, '\0'), ""},
        {"one page short", simple.substr(0, simple.size() - LARGE_PAGE), "Last page number could not fit in file"},
        {"one page more", simple + std::string(LARGE_PAGE, '\0'), "Last page number could not fit in file"},
        {"encrypted", Patched("simple_le.dat", {{24, std::string(1, '\x01')}}), "BDB builtin encryption is not supported"},
        {"sequence number of a tree page", Patched("simple_le.dat", {{3 * LARGE_PAGE + 4, LE32(2), LE32(1)}}),
         "LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a "
         "version that has BDB support"},
        {"sequence number of an unused page", Patched("spare_pages.dat", {{6 * LARGE_PAGE, LE32(1), LE32(0)}}),
         "LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a "
         "version that has BDB support"},
        {"outer root of 1 entry", Patched("simple_le.dat", {{LARGE_PAGE + 20, LE16(1), LE16(2)}}),
         "Unexpected number of entries in outer database root page"},
        {"outer root of 3 entries", Patched("simple_le.dat", {{LARGE_PAGE + 20, LE16(3), LE16(2)}}),
         "Unexpected number of entries in outer database root page"},
        {"outer root an internal page", Patched("simple_le.dat", {{LARGE_PAGE + 25, std::string(1, '\x03')}}),
         "Unexpected outer database root page type"},
        {"subdatabase \"mainx\"", FixtureBytes("name_mainx.dat"), "Subdatabase has an unexpected name"},
        {"subdatabase \"maim\"", Patched("simple_le.dat", {{2 * LARGE_PAGE - 4, "maim", "main"}}), "Subdatabase has an unexpected name"},
        {"subdatabase page number of 3 bytes", Patched("simple_le.dat", {{2 * LARGE_PAGE - 14, LE16(3), LE16(4)}}),
         "Subdatabase page number has unexpected length"},
        {"subdatabase page beyond the last", Patched("simple_le.dat", {{2 * LARGE_PAGE - 11, BE32(5), BE32(2)}}),
         "Page number is greater than database last page"},
        {"subdatabase page read little-endian", Patched("simple_le.dat", {{2 * LARGE_PAGE - 11, LE32(2), BE32(2)}}),
         "Page number is greater than database last page"},
        {"subdatabase page size", Patched("simple_le.dat", {{2 * LARGE_PAGE + 20, LE32(8192)}}), "Unexpected page size"},
        {"subdatabase last page", Patched("simple_le.dat", {{2 * LARGE_PAGE + 32, LE32(5), LE32(4)}}),
         "Subdatabase last page is greater than database last page"},
        {"leaf at level 2", Patched("simple_le.dat", {{3 * LARGE_PAGE + 24, std::string(1, '\x02')}}),
         "BTree Leaf page is not at level 1"},
        {"root of another type", Patched("simple_le.dat", {{3 * LARGE_PAGE + 25, std::string(1, '\x04')}}), "Unexpected page type"},
        {"odd number of records", Patched("deleted_pairing.dat", {{3 * SMALL_PAGE + 20, LE16(3), LE16(4)}}),
         "Records page has odd number of records"},
        {"overflow chain longer than stated", FixtureBytes("overflow_long.dat"), "Overflow record data is larger than stated size"},
        {"overflow longer than the file", Patched("overflow_exact.dat", {{3 * SMALL_PAGE + 504, LE32(7 * 512 + 1), LE32(600)}}),
         "Overflow record has an impossible length"},
        {"overflow page of another type", Patched("overflow_exact.dat", {{5 * SMALL_PAGE + 24, std::string("\x01\x05", 2)}}),
         "Bad overflow record page type"},
        {"not a legacy file", std::string(LARGE_PAGE, 'x'), "Meta page number mismatch"},
        {"empty file", "", "AutoFile::read: end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened o{Open(Write("case.dat", c.bytes))};
        EXPECT_EQ(o.error.original, c.error);
        // A database comes back exactly when no error is expected; a partly read one is not handed
        // out.
        EXPECT_EQ(o.db != nullptr, c.error.empty());
        EXPECT_EQ(o.status, c.error.empty() ? wallet::DatabaseStatus::SUCCESS : wallet::DatabaseStatus::FAILED_LOAD);
    }
    // Only the untranslated text is set.
    wallet::DatabaseStatus status;
    // The translated text is preset so that an overwrite of it would be noticed.
    bilingual_str error{"", "kept"};
    // A file that can't be opened gives a null result with status and error set, not an exception.
    EXPECT_FALSE(wallet::MakeBerkeleyRODatabase(dir / "missing.dat", {}, status, error));
    EXPECT_EQ(status, wallet::DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(error.original, "BerkeleyRODatabase: Failed to open database file");
    EXPECT_EQ(error.translated, "kept");
}

TEST_F(WalletMigrateTest, HostileFilesFailFast)
{
    using namespace wallet_migrate_tests;
    // many.dat: root page 137 (level 5) holds children 135 and 136, its second record's child number at
    // byte 70636; page 135 holds children 128 to 131 at bytes 69624, 69612, 69600 and 69588. Leaf page 3
    // has 6 entries (count at byte 1556), its first record at byte 1536 + 490.
    // overflow_exact.dat: the value's chain is pages 4, 5, 6 (next page at byte 16 of each, byte count
    // at 22).
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // In the loop, pages 4, 5 and 6 add no bytes, so the stated length is never exceeded and only
    // the check for repeated pages ends it. In the shared tree the root names 135 twice and 135
    // names 128 four times, eight paths to one page, and the number multiplies with each level.
    // The error names 128 because the walk goes down one reference to 135 before it meets the
    // other. The 65,535 records would claim about 4 GB if copied unchecked.
    const std::vector<Case> cases{
        {"a looping overflow chain that adds nothing",
         Patched("overflow_exact.dat", {{6 * 512 + 16, LE32(4), LE32(0)},
                                        {4 * 512 + 22, LE16(0), LE16(200)},
                                        {5 * 512 + 22, LE16(0), LE16(200)},
                                        {6 * 512 + 22, LE16(0), LE16(200)}}),
         "Overflow page 4 is referenced more than once"},
        {"internal records sharing children at every level",
         Patched("many.dat", {{70636, LE32(135), LE32(136)},
                              {69612, LE32(128), LE32(129)},
                              {69600, LE32(128), LE32(130)},
                              {69588, LE32(128), LE32(131)}}),
         "BTree page 128 is referenced more than once"},
        {"a 512-byte page claiming 65,535 records of 65,535 bytes",
         Patched("many.dat", {{1556, LE16(0xffff), LE16(6)}, {1536 + 490, LE16(0xffff)}}), "Data record lies beyond the page"},
        {"a child beyond the file", Patched("many.dat", {{70636, LE32(0x7fffffff), LE32(136)}}),
         "BTree page number is greater than database last page"},
        {"an overflow page beyond the file", Patched("overflow_exact.dat", {{4 * 512 + 16, LE32(1000), LE32(5)}}),
         "Overflow page number is greater than database last page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is opened in the child, so memory the test process has already used doesn't
        // hide or inflate the growth.
        const ReadCost cost{MeasureRead(Write("hostile.dat", c.bytes))};
        EXPECT_EQ(cost.error, c.error);
        // The right error alone is not enough: it must also come before the work or memory grows
        // with what the file claims.
        EXPECT_LT(cost.seconds, 1.0);
        // Rejects the -1 that stands for a missing measurement.
        EXPECT_GE(cost.peak_growth_kib, 0);
        // 64 MiB in KiB, ample for a fixture of some 70 KB and far below what the false counts ask
        // for.
        EXPECT_LT(cost.peak_growth_kib, 64 * 1024);
    }
}

TEST_F(WalletMigrateTest, BatchAndCursors)
{
    using namespace wallet_migrate_tests;
    const Opened o{Open(Fixture("duplicate_key.dat"))};
    ASSERT_TRUE(o.db);
    auto batch = o.db->MakeBatch();

    // Writes report success and store nothing; everything else that changes fails.
    EXPECT_TRUE(batch->WriteKey(WalletDbStream("dup"), WalletDbStream("new")));
    EXPECT_TRUE(batch->WriteKey(WalletDbStream("fresh"), WalletDbStream("new"), /*overwrite=*/false));
    DataStream value{WalletDbStream("junk")};
    // Leaves the stream with contents and a read position past its start. ReadKey must replace
    // both, or "right" would come back with leftovers or without its first letter.
    value.ignore(1);
    EXPECT_TRUE(batch->ReadKey(WalletDbStream("dup"), value));
    EXPECT_EQ(WalletDbText(value), "right");
    EXPECT_FALSE(batch->ReadKey(WalletDbStream("fresh"), value));
    // A failed lookup leaves the caller's stream as it was.
    EXPECT_EQ(WalletDbText(value), "right");
    EXPECT_TRUE(batch->HasKey(WalletDbStream("a")));
    // The earlier write of this key returned true, yet the key is not there.
    EXPECT_FALSE(batch->HasKey(WalletDbStream("fresh")));
    EXPECT_FALSE(batch->EraseKey(WalletDbStream("a")));
    // An empty prefix matches every key, so this asks for the widest erase and must still change
    // nothing.
    EXPECT_FALSE(batch->ErasePrefix({}));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());
    EXPECT_FALSE(batch->HasActiveTxn());
    EXPECT_FALSE(o.db->Rewrite());
    EXPECT_FALSE(o.db->PeriodicFlush());
    // Checked after all the writes and erases above, to show that none had an effect.
    EXPECT_EQ(ReadAll(*o.db), (Records{{"a", "1"}, {"dup", "right"}, {"z", "26"}}));

    struct Case {
        std::string prefix;
        std::vector<std::string> keys;
    };
    // The empty prefix selects everything, and a key counts as its own prefix. "dupe" is longer
    // than the key it resembles, "b" falls between two keys and "zz" after the last, so these
    // three must end at once and not return the next key.
    const std::vector<Case> cases{
        {"", {"a", "dup", "z"}},
        {"d", {"dup"}},
        {"dup", {"dup"}},
        {"dupe", {}},
        {"b", {}},
        {"zz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto cursor = batch->GetNewPrefixCursor(WalletDbSpan(c.prefix));
        std::vector<std::string> keys;
        for (const auto& [k, v] : ReadWalletDbRecords(*cursor).records) keys.push_back(k);
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(WalletMigrateTest, Backups)
{
    using namespace wallet_migrate_tests;
    const std::string source_bytes{FixtureBytes("simple_le.dat")};
    const fs::path source_dir{dir / "source"};
    fs::create_directories(source_dir);
    const fs::path source{source_dir / "wallet.dat"};
    ASSERT_TRUE(WriteFileBytes(source, source_bytes));
    // Opened through the directory, so the source path the backup compares with is the wallet.dat
    // inside it.
    const Opened o{Open(source_dir)};
    ASSERT_TRUE(o.db);

    {
        SCOPED_TRACE("into the directory of the source");
        LogCapture log;
        // A directory as target stands for the wallet.dat in it, which here is the source itself.
        // The copy must be refused, as it could destroy the only file.
        EXPECT_FALSE(o.db->Backup(fs::PathToString(source_dir)));
        EXPECT_TRUE(log.Contains("cannot backup to wallet source file " + fs::PathToString(source)));
    }
    {
        SCOPED_TRACE("into another directory");
        const fs::path other{dir / "other"};
        fs::create_directories(other);
        // A capture for this block alone, so a message logged by an earlier backup can't satisfy
        // the check.
        LogCapture log;
        EXPECT_TRUE(o.db->Backup(fs::PathToString(other)));
        EXPECT_EQ(ReadFileBytes(other / "wallet.dat").second, source_bytes);
        EXPECT_TRUE(log.Contains("copied " + fs::PathToString(source) + " to " + fs::PathToString(other / "wallet.dat")));
    }
    {
        SCOPED_TRACE("onto an existing file");
        const fs::path target{dir / "existing.dat"};
        ASSERT_TRUE(WriteFileBytes(target, "old contents"));
        EXPECT_TRUE(o.db->Backup(fs::PathToString(target)));
        // The old contents must be replaced as a whole, not appended to or partly kept.
        EXPECT_EQ(ReadFileBytes(target).second, source_bytes);
        // No temporary file may stay beside the target, since it would be a second copy of the
        // wallet.
        EXPECT_FALSE(fs::exists(fs::PathToString(target) + ".tmp"));
        // The mask leaves only the permission bits for owner, group and others. They must be
        // exactly 0600, because a wallet file can hold private keys.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        SCOPED_TRACE("into a missing directory");
        LogCapture log;
        // The parent directory is not created on demand, so the copy fails and the system's reason
        // goes to the log.
        EXPECT_FALSE(o.db->Backup(fs::PathToString(dir / "missing" / "x.dat")));
        EXPECT_TRUE(log.Contains("error copying " + fs::PathToString(source) + " to ")) << log.Text();
        EXPECT_TRUE(log.Contains("No such file or directory")) << log.Text();
    }
    // The source is untouched throughout.
    EXPECT_EQ(ReadFileBytes(source).second, source_bytes);
}

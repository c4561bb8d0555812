// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <txdb.h>

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <pow.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/powparams.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <leveldb/db.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the block index database by writing records through kernel::BlockTreeDB, then judging
// them in two ways. One way reads the raw LevelDB values and decodes them with a small
// hand-written reader, so the disk layout is checked without the production deserializer. The
// other loads them back through the loader into a map of entries and compares those with the
// originals. Raw reads open the same directory themselves, so a BlockTreeDB on that path has to be
// closed first, which is why many tests keep the writing handle in an inner scope.
DBParams BlockTreeTestParams(const fs::path& path, bool wipe = false)
{
    return DBParams{.db_path = path, .cache_size = 1 << 20, .wipe_existing = wipe, .obfuscate_values = true};
}

/** A record value as it lies on disk, read with LevelDB's own API and de-obfuscated by hand with
 *  the bytes of the database's key record. Empty optional when absent. */
std::optional<std::string> BlockTreeTestRaw(const fs::path& path, const std::string& key)
{
    leveldb::DB* db = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(leveldb::Options{}, fs::PathToString(path), &db).ok());
    std::string xor_record, value;
    // The length 15 is passed explicitly because the key holds a zero byte, where a plain C string
    // would end. The first byte, 0x0e, is a length of 14: the zero byte plus the 13 letters of the
    // name.
    const bool have_key = db->Get({}, std::string{"\x0e\x00obfuscate_key", 15}, &xor_record).ok();
    const bool found = db->Get({}, key, &value).ok();
    // Closing the handle releases LevelDB's lock on the directory, so the caller can open the
    // database again. It comes before the early return so that an absent key does not leave the
    // lock held.
    delete db;
    if (!found) return std::nullopt;
    if (have_key) {
        EXPECT_EQ(xor_record.size(), 9u);
        EXPECT_EQ(xor_record[0], '\x08');
        // Byte 0 of the key record is its length, 8, so the key bytes sit at 1 to 8 and repeat
        // over the value. For example, value byte 9 is combined with record byte 2.
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(value[i] ^ xor_record[1 + i % 8]);
    }
    return value;
}

// Builds the key as the kind byte followed directly by the raw bytes, with no length between them.
// A 'b' key is therefore 33 bytes long, and zero bytes inside the id survive because the size is
// given explicitly.
std::string BlockTreeTestKey(char kind, std::span<const unsigned char> rest)
{
    return std::string(1, kind) + std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
}

/** Bytes written as a value with no length prefix. */
struct BlockTreeTestRawValue {
    std::string s;
    template <typename Stream>
    void Serialize(Stream& st) const
    {
        st.write(std::as_bytes(std::span{s}));
    }
};

/** Reads the fields of a stored record from its bytes, by the record tables alone. */
struct BlockTreeTestReader {
    std::string b;
    // Offset of the next unread byte. Each read moves it forward, so fields must be asked for in
    // their stored order.
    size_t p{0};
    uint8_t U8()
    {
        if (p >= b.size()) throw std::runtime_error("end of record");
        return static_cast<uint8_t>(b[p++]);
    }
    // Decodes base-128 groups, most significant first, where a set high bit means more bytes
    // follow. For 81 2c: the first byte gives 1, which becomes 2, and then 2 * 128 + 44 = 300.
    uint64_t VarInt()
    {
        uint64_t n = 0;
        while (true) {
            const uint8_t c = U8();
            n = (n << 7) | (c & 0x7f);
            if (!(c & 0x80)) return n;
            // Adding one per continuation gives each number a single encoding. Without it 80 00
            // would read as 0, the same as 00, whereas here it reads as 128.
            ++n;
        }
    }
    // Reads a fixed-width integer with the lowest byte first, so 02 00 00 00 gives 2. The result
    // has room for at most 8 bytes.
    uint64_t LE(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{U8()} << (8 * i);
        return v;
    }
    // Returns the next n bytes as hex in the order they are stored, without reversing them. If
    // fewer than n remain it throws before moving the position.
    std::string Hex(size_t n)
    {
        if (p + n > b.size()) throw std::runtime_error("end of record");
        const std::string out = HexStr(std::span{reinterpret_cast<const uint8_t*>(b.data() + p), n});
        p += n;
        return out;
    }
    bool AtEnd() const { return p == b.size(); }
};

// These overloads print bytes in memory order, the same order BlockTreeTestReader::Hex uses for
// stored bytes, so the two strings can be compared directly.
std::string BlockTreeTestHex(const uint256& h) { return HexStr(std::span{h.begin(), h.size()}); }
std::string BlockTreeTestHex(const arith_uint256& a) { return BlockTreeTestHex(ArithToUint256(a)); }
template <size_t N>
std::string BlockTreeTestHex(const std::array<uint8_t, N>& a) { return HexStr(std::span{a.data(), N}); }

/** Checks a stored 'b' value against the entry it came from, field by field. */
void BlockTreeTestCheckRecord(const std::string& value, const CBlockIndex& e)
{
    BlockTreeTestReader r{value};
    EXPECT_EQ(r.Hex(3), "8eed3c"); // VARINT 259900
    EXPECT_EQ(r.VarInt(), uint64_t(e.nHeight));
    EXPECT_EQ(r.VarInt(), e.nStatus);
    EXPECT_EQ(r.VarInt(), e.nTx);
    // The file number is shared by block data and undo data, so either flag is enough for it to be
    // stored. Each position below depends on its own flag, and reading a field that was not stored
    // would shift everything after it.
    if (e.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) {
        EXPECT_EQ(r.VarInt(), uint64_t(e.nFile));
    }
    if (e.nStatus & BLOCK_HAVE_DATA) {
        EXPECT_EQ(r.VarInt(), e.nDataOffset);
    }
    if (e.nStatus & BLOCK_HAVE_UNDO) {
        EXPECT_EQ(r.VarInt(), e.nUndoOffset);
    }
    EXPECT_EQ(r.LE(8), e.nFlexCap);
    EXPECT_EQ(r.LE(4), e.nFlexNearFullCount);
    EXPECT_EQ(r.LE(4), e.nFlexSmallCount);
    EXPECT_EQ(r.Hex(32), BlockTreeTestHex(e.nWorkScale));
    // One 32-bit word carries two things: the top bit tells whether the header is version 2, and
    // the low 31 bits hold nVersion.
    const uint64_t version_word = r.LE(4);
    EXPECT_EQ((version_word >> 31) != 0, e.fHeaderV2);
    EXPECT_EQ(version_word & 0x7fffffff, uint64_t(uint32_t(e.nVersion)));
    // The parent is stored as its id, and an entry without a parent stores 32 zero bytes.
    EXPECT_EQ(r.Hex(32), e.pprev ? BlockTreeTestHex(e.pprev->GetBlockHash()) : std::string(64, '0'));
    EXPECT_EQ(r.Hex(32), BlockTreeTestHex(e.hashMerkleRoot));
    // The time word is only kept here, since its meaning depends on the header flags, which come
    // later in a version 2 record.
    const uint32_t wire_time = uint32_t(r.LE(4));
    EXPECT_EQ(r.LE(4), e.nBits);
    EXPECT_EQ(r.LE(4), e.nNonce);
    // A version 1 header ends after the nonce, at 80 bytes, so nothing may follow it.
    if (!e.fHeaderV2) {
        EXPECT_EQ(wire_time, e.nTime);
        EXPECT_TRUE(r.AtEnd());
        EXPECT_EQ(r.p, value.size());
        return;
    }
    EXPECT_EQ(r.LE(4), e.nNonce2);
    EXPECT_EQ(r.LE(4), e.nNonce3);
    EXPECT_EQ(r.Hex(16), BlockTreeTestHex(e.extraNonce));
    const uint32_t offset = uint32_t(r.LE(4));
    EXPECT_EQ(offset, e.nTimeOffset);
    EXPECT_EQ(r.LE(4), e.nTxCount);
    const uint8_t flags = r.U8();
    EXPECT_EQ(flags, e.nHeaderFlags);
    // With flag bit 4 set, the stored word is the time minus the offset, modulo 2^32; otherwise it
    // is the time itself. The cast keeps the subtraction at 32 bits when the offset is larger than
    // the time.
    EXPECT_EQ(wire_time, (flags & 4) ? uint32_t(e.nTime - offset) : e.nTime);
    EXPECT_EQ(r.U8(), e.nXorKeyMaskClearBits);
    EXPECT_EQ(r.Hex(16), BlockTreeTestHex(e.xorKey));
    EXPECT_EQ(r.LE(4), uint64_t(uint32_t(e.nHeight)));
    EXPECT_EQ(r.Hex(32), BlockTreeTestHex(e.mmRhs));
    EXPECT_TRUE(r.AtEnd()) << "trailing bytes";
}

/** Entries kept outside any manager, found by id; the loaders' insert callback. */
struct BlockTreeTestIndex {
    // Entries are held by pointer and std::map nodes do not move, so both pprev links and the
    // phashBlock pointers into the keys stay valid while more entries are added.
    std::map<uint256, std::unique_ptr<CBlockIndex>> entries;

    // Finds the entry for an id or creates an empty one. The loader may ask for a parent before it
    // reaches the parent's own record; the later request then returns the same object, so the link
    // already made stays right.
    CBlockIndex* Insert(const uint256& hash)
    {
        // A null id stands for "no parent", so a first block gets a null pprev and no entry is
        // created under the zero id.
        if (hash.IsNull()) return nullptr;
        auto& slot = entries[hash];
        if (!slot) {
            slot = std::make_unique<CBlockIndex>();
            // The hash pointer must refer to the key stored in the map, not to the argument, which
            // may be gone once the call returns.
            slot->phashBlock = &entries.find(hash)->first;
        }
        return slot.get();
    }
    // The callback captures this object by pointer, so the index must outlive the load and stay
    // where it is.
    kernel::BlockTreeDB::InsertFn Fn()
    {
        return [this](const uint256& h) { return Insert(h); };
    }
    /** An entry for the header (its id as key) under the given parent. */
    CBlockIndex* Add(const CBlockHeader& h, CBlockIndex* parent)
    {
        CBlockIndex* e = Insert(GetBlockIdentity(h));
        e->fHeaderV2 = h.fHeaderV2;
        e->nVersion = h.nVersion;
        e->hashMerkleRoot = h.hashMerkleRoot;
        e->nTime = h.nTime;
        e->nBits = h.nBits;
        e->nNonce = h.nNonce;
        e->nNonce2 = h.nNonce2;
        e->nNonce3 = h.nNonce3;
        e->extraNonce = h.extraNonce;
        e->nTimeOffset = h.nTimeOffset;
        e->nTxCount = h.nTxCount;
        e->nHeaderFlags = h.nHeaderFlags;
        e->nXorKeyMaskClearBits = h.nXorKeyMaskClearBits;
        e->xorKey = h.xorKey;
        e->mmRhs = h.mmRhs;
        // The header's hashPrevBlock is not copied; the parent link alone carries it. The caller
        // must therefore set hashPrevBlock to the parent's id, or a header rebuilt from the entry
        // will differ from the one that gave its id.
        e->pprev = parent;
        // A version 2 header states its own height, which lets tests place an entry at any height
        // without a parent. A version 1 height is counted from the parent, so a parent at 1 gives
        // 2, and no parent gives 0.
        e->nHeight = h.fHeaderV2 ? h.nHeight : (parent ? parent->nHeight + 1 : 0);
        return e;
    }
};

/** A version-2 header of the kind at the height that passes its work under the easy parameters. */
CBlockHeader BlockTreeTestMined(uint8_t kind, int32_t height, const uint256& prev, const Consensus::Params& params,
                                uint8_t flags = 0)
{
    CBlockHeader h;
    h.nVersion = 0x20000004;
    h.SetWorkKind(kind);
    h.hashPrevBlock = prev;
    // The root varies with the height so that headers differ in more than their time.
    h.hashMerkleRoot = uint256{static_cast<uint8_t>(height + 1)};
    h.nTime = 1'700'000'000 + uint32_t(height);
    h.nBits = test_pow::EASY_BITS;
    h.nHeight = height;
    h.nHeaderFlags = flags;
    // The offset exceeds the time by 77, so the wire word is -77 modulo 2^32, or 0xffffffb3. It
    // must be set before the nonce search, because the search has to run on the final header.
    if (flags & CBlockHeader::HEADER_FLAG_TIME_OFFSET) h.nTimeOffset = h.nTime + 77; // wraps on the wire
    // The search is bounded so that a header which cannot pass ends in a failed expectation below
    // instead of an endless loop.
    for (int tries = 0; tries < 200 && !CheckProofOfWork(h, params); ++tries) ++h.nNonce;
    EXPECT_TRUE(CheckProofOfWork(h, params));
    return h;
}

// Compares a loaded entry with its original. File number and positions are compared only when the
// status says they were stored, since the originals may hold values that never reach the disk.
void BlockTreeTestExpectSameEntry(const CBlockIndex& got, const CBlockIndex& want)
{
    EXPECT_EQ(got.GetBlockHash(), want.GetBlockHash());
    EXPECT_EQ(got.nHeight, want.nHeight);
    EXPECT_EQ(got.nStatus, want.nStatus);
    EXPECT_EQ(got.nTx, want.nTx);
    if (want.nStatus & BLOCK_HAVE_MASK) {
        EXPECT_EQ(got.nFile, want.nFile);
    }
    if (want.nStatus & BLOCK_HAVE_DATA) {
        EXPECT_EQ(got.nDataOffset, want.nDataOffset);
    }
    if (want.nStatus & BLOCK_HAVE_UNDO) {
        EXPECT_EQ(got.nUndoOffset, want.nUndoOffset);
    }
    EXPECT_EQ(got.nFlexCap, want.nFlexCap);
    EXPECT_EQ(got.nFlexNearFullCount, want.nFlexNearFullCount);
    EXPECT_EQ(got.nFlexSmallCount, want.nFlexSmallCount);
    EXPECT_EQ(got.nWorkScale, want.nWorkScale);
    EXPECT_EQ(got.GetBlockHeader(), want.GetBlockHeader());
    // Parents are compared by id because the two entries belong to different indexes and their
    // pointers differ. A missing parent counts as the zero id, so null matches only null.
    EXPECT_EQ(got.pprev ? got.pprev->GetBlockHash() : uint256{}, want.pprev ? want.pprev->GetBlockHash() : uint256{});
}

} // namespace

// Covers four record shapes: no parent, version 1 without data, undo only, and version 2 with
// everything. The headers are not mined, since this test never runs the loader and so no work is
// judged.
TEST(BlockTreeDBTest, IndexRecordsByteByByte)
{
    TempDir dir{"tw_btdb"};
    BlockTreeTestIndex idx;

    // Genesis: v1, no data, zero previous id.
    CBlockHeader g;
    g.nVersion = 1;
    g.hashMerkleRoot = uint256{0x11};
    g.nTime = 1234;
    g.nBits = 0x207fffff;
    g.nNonce = 42;
    CBlockIndex* genesis = idx.Add(g, nullptr);
    genesis->nStatus = BLOCK_VALID_TREE;

    // Version 1 without block data.
    CBlockHeader h1 = g;
    h1.hashPrevBlock = genesis->GetBlockHash();
    h1.nNonce = 7;
    CBlockIndex* v1 = idx.Add(h1, genesis);
    v1->nStatus = BLOCK_VALID_TREE;
    v1->nFlexCap = 2'400'000;
    v1->nFlexNearFullCount = 3;
    v1->nFlexSmallCount = 4;
    // The shift spreads set bits over the middle of the 256-bit number, so a scale cut to 64 bits
    // or stored in the wrong byte order would show.
    v1->nWorkScale = arith_uint256{0x0102030405060708ULL} << 100;

    // Undo data only: file number and undo position, no data position.
    CBlockHeader h2 = h1;
    h2.hashPrevBlock = v1->GetBlockHash();
    CBlockIndex* undo_only = idx.Add(h2, v1);
    undo_only->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_UNDO;
    undo_only->nFile = 7;
    undo_only->nUndoOffset = 300;
    undo_only->nDataOffset = 999; // not stored

    // Version 2 with both positions and a time offset larger than the time.
    CBlockHeader h3;
    h3.fHeaderV2 = true;
    h3.nVersion = 0x20000104;
    h3.hashPrevBlock = undo_only->GetBlockHash();
    h3.hashMerkleRoot = uint256{0x33};
    h3.nTime = 100;
    h3.nTimeOffset = 1000;
    h3.nHeaderFlags = CBlockHeader::HEADER_FLAG_TIME_OFFSET | 1;
    h3.nBits = 0x1d00ffff;
    h3.nNonce = 5;
    h3.nNonce2 = 6;
    h3.nNonce3 = 7;
    // Single bytes are set at the start of one array and at the end of the other, so a reversed or
    // shifted array would not match.
    h3.extraNonce[0] = 0xee;
    h3.nTxCount = 12;
    h3.nXorKeyMaskClearBits = 9;
    h3.xorKey[15] = 0xaa;
    h3.nHeight = 3;
    h3.mmRhs = uint256{0x44};
    CBlockIndex* v2 = idx.Add(h3, undo_only);
    v2->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
    v2->nTx = 12;
    v2->nFile = 200;
    // 2^32 does not fit in 32 bits and takes five VARINT bytes, which the size check below counts.
    v2->nDataOffset = 0x1'0000'0000ULL;
    v2->nUndoOffset = 8;

    const std::vector<const CBlockIndex*> all{genesis, v1, undo_only, v2};
    const fs::path path = dir / "index";
    {
        kernel::BlockTreeDB db{BlockTreeTestParams(path)};
        ASSERT_TRUE(db.WriteBatchSync({}, 0, all, {}));
    }
    for (const CBlockIndex* e : all) {
        const auto value = BlockTreeTestRaw(path, BlockTreeTestKey('b', std::span{e->GetBlockHash().begin(), 32}));
        ASSERT_TRUE(value) << e->nHeight;
        BlockTreeTestCheckRecord(*value, *e);
    }
    // Sizes: three VARINTs of one byte after the marker, 48 fixed bytes and the header.
    EXPECT_EQ(BlockTreeTestRaw(path, BlockTreeTestKey('b', std::span{v1->GetBlockHash().begin(), 32}))->size(), 3u + 3 + 48 + 80);
    // 300 is the VARINT 81 2c; the undo-only record holds the file number and it, nothing else.
    const std::string undo_rec = *BlockTreeTestRaw(path, BlockTreeTestKey('b', std::span{undo_only->GetBlockHash().begin(), 32}));
    // Read in order: the marker 8eed3c, height 02, status 15, transaction count 00, file 07, then
    // the undo position 812c. The 999 set as data position leaves no trace.
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(undo_rec.data()), 9}), "8eed3c02150007812c");
    EXPECT_EQ(undo_rec.size(), 3u + 3 + 1 + 2 + 48 + 80);
    // The time offset wraps on disk: 100 - 1000 = 0xfffffc7c.
    const std::string v2_rec = *BlockTreeTestRaw(path, BlockTreeTestKey('b', std::span{v2->GetBlockHash().begin(), 32}));
    // The parts are the marker, then height 3, status and transaction count at one byte each, file
    // 200 at two bytes (80 48), data position at five, undo position at one, 48 fixed bytes and
    // the 166-byte header.
    EXPECT_EQ(v2_rec.size(), 3u + 1 + 1 + 1 + 2 + 5 + 1 + 48 + 166);
    // Within the header the time follows the 4-byte version word and two 32-byte hashes, which
    // puts it at offset 68.
    const size_t time_at = v2_rec.size() - 166 + 68;
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(v2_rec.data() + time_at), 4}), "7cfcffff");
}

// Builds a chain of 40 mined entries, closes the database and loads it into a fresh index through
// a new handle. Because the loader checks work, these headers have to be really mined, unlike
// those of the byte test.
TEST(BlockTreeDBTest, WriteReopenLoadRestoresEveryField)
{
    TempDir dir{"tw_btdb"};
    const Consensus::Params params = test_pow::EasyPowParams();
    BlockTreeTestIndex idx;
    std::vector<const CBlockIndex*> written;
    CBlockIndex* prev = nullptr;
    for (int32_t height = 0; height < 40; ++height) {
        const uint8_t kind = static_cast<uint8_t>(height % 2); // blake2b, sha256d
        const uint8_t flags = kind == 0 && height % 4 == 0 ? CBlockHeader::HEADER_FLAG_TIME_OFFSET : 0;
        CBlockIndex* e = idx.Add(BlockTreeTestMined(kind, height, prev ? prev->GetBlockHash() : uint256{}, params, flags), prev);
        // The two remainders give all four combinations of the flags: height 1 has both, 3 only
        // undo, 5 only data, and 0, 15 and 30 neither.
        e->nStatus = BLOCK_VALID_TRANSACTIONS | (height % 3 ? uint32_t{BLOCK_HAVE_DATA} : 0u) | (height % 5 ? uint32_t{BLOCK_HAVE_UNDO} : 0u);
        e->nTx = uint32_t(height + 1);
        e->nFile = height / 10;
        e->nDataOffset = 8 + 1000 * uint64_t(height);
        e->nUndoOffset = 8 + 300 * uint64_t(height);
        e->nFlexCap = 2'400'000 + uint64_t(height);
        e->nFlexNearFullCount = uint32_t(height);
        e->nFlexSmallCount = uint32_t(2 * height);
        // The scale grows with the height but stays in range: at height 39 it is 40 << 195, which
        // needs 201 of the 256 bits.
        e->nWorkScale = arith_uint256{uint64_t(height + 1)} << (height * 5);
        written.push_back(e);
        prev = e;
    }
    const fs::path path = dir / "index";
    {
        kernel::BlockTreeDB db{BlockTreeTestParams(path)};
        ASSERT_TRUE(db.WriteBatchSync({}, 0, written, {}));
    }
    kernel::BlockTreeDB db{BlockTreeTestParams(path)};
    util::SignalInterrupt interrupt;
    BlockTreeTestIndex loaded;
    ASSERT_TRUE(db.LoadBlockIndexGuts(params, loaded.Fn(), interrupt));
    // Equal counts also show that parent lookups landed on the entries of the parents' own records
    // and left no extra ones behind.
    ASSERT_EQ(loaded.entries.size(), written.size());
    for (const CBlockIndex* want : written) {
        const auto it = loaded.entries.find(want->GetBlockHash());
        ASSERT_NE(it, loaded.entries.end());
        BlockTreeTestExpectSameEntry(*it->second, *want);
    }

    // An interrupt stops the scan.
    ASSERT_TRUE(interrupt());
    BlockTreeTestIndex stopped;
    EXPECT_FALSE(db.LoadBlockIndexGuts(params, stopped.Fn(), interrupt));
}

TEST(BlockTreeDBTest, LoaderEdgeCases)
{
    TempDir dir{"tw_btdb"};
    const Consensus::Params params = test_pow::EasyPowParams();
    util::SignalInterrupt interrupt;

    // No records: success, nothing inserted.
    {
        kernel::BlockTreeDB db{BlockTreeTestParams(dir / "empty")};
        BlockTreeTestIndex loaded;
        EXPECT_TRUE(db.LoadBlockIndexGuts(params, loaded.Fn(), interrupt));
        EXPECT_TRUE(loaded.entries.empty());
    }

    // A zero work scale loads as 1; a v2 record's stored header height is ignored for its own.
    BlockTreeTestIndex idx;
    CBlockIndex* e = idx.Add(BlockTreeTestMined(0, 6, uint256{}, params), nullptr);
    e->nWorkScale = arith_uint256{0};
    e->nStatus = BLOCK_VALID_TREE;
    const fs::path path = dir / "index";
    {
        kernel::BlockTreeDB db{BlockTreeTestParams(path)};
        ASSERT_TRUE(db.WriteBatchSync({}, 0, {e}, {}));
    }
    {
        // Rewrite the header-height field (the 4 bytes before the last 32) on disk, keeping the key.
        const std::string key = BlockTreeTestKey('b', std::span{e->GetBlockHash().begin(), 32});
        // The raw read has to come before the database is opened on the next lines, as LevelDB
        // allows one open handle per directory.
        std::string value = *BlockTreeTestRaw(path, key);
        // This is the lowest byte of the little-endian height, so 6 becomes 99 while the height at
        // the front of the record stays 6. The checks below expect 6 and the unchanged id, so the
        // front value must be the one used.
        value[value.size() - 36] = 99;
        kernel::BlockTreeDB db{BlockTreeTestParams(path)};
        ASSERT_TRUE(db.Write(std::make_pair(uint8_t{'b'}, e->GetBlockHash()), BlockTreeTestRawValue{value}));
        BlockTreeTestIndex loaded;
        ASSERT_TRUE(db.LoadBlockIndexGuts(params, loaded.Fn(), interrupt));
        ASSERT_EQ(loaded.entries.size(), 1u);
        const CBlockIndex& got = *loaded.entries.begin()->second;
        EXPECT_EQ(got.nWorkScale, arith_uint256{1});
        EXPECT_EQ(got.nHeight, 6);
        EXPECT_EQ(got.GetBlockHash(), e->GetBlockHash());

        // A record cut short does not decode.
        ASSERT_TRUE(db.Write(std::make_pair(uint8_t{'b'}, e->GetBlockHash()), BlockTreeTestRawValue{value.substr(0, 60)}));
        LogCapture log;
        BlockTreeTestIndex broken;
        // The first 54 bytes are the marker, three one-byte VARINTs and the 48 fixed bytes, so a
        // cut at 60 falls six bytes into the header.
        EXPECT_FALSE(db.LoadBlockIndexGuts(params, broken.Fn(), interrupt));
        EXPECT_TRUE(log.Contains("LoadBlockIndexGuts: failed to read value"));
    }
}

// Puts one failing record among 30 and expects the loader to fill the 11 records before it, name
// it in the log and add nothing after it, with one thread as well as with four.
TEST(BlockTreeDBTest, FailedWorkStopsAtTheFirstFailingRecordInKeyOrder)
{
    TempDir dir{"tw_btdb"};
    const Consensus::Params params = test_pow::EasyPowParams();
    BlockTreeTestIndex idx;
    std::vector<const CBlockIndex*> written;
    for (int32_t i = 0; i < 30; ++i) {
        // No entry has a parent, so the loader inserts nothing on behalf of another record. An id
        // found in the loaded index therefore means its own record was reached.
        CBlockIndex* e = idx.Add(BlockTreeTestMined(static_cast<uint8_t>(i % 2 ? 3 : 0), i, uint256{}, params), nullptr);
        e->nStatus = BLOCK_VALID_TREE;
        written.push_back(e);
    }
    // Break the record that sorts 12th by key: a target of 1 that no digest meets.
    std::vector<const CBlockIndex*> by_key = written;
    std::sort(by_key.begin(), by_key.end(), [](auto* a, auto* b) {
        const uint256 ha = a->GetBlockHash();
        const uint256 hb = b->GetBlockHash();
        // Ids are compared as raw bytes from the first one on, which is the order in which
        // LevelDB's default comparator keeps the keys.
        return std::memcmp(ha.begin(), hb.begin(), ha.size()) < 0;
    });
    CBlockIndex* bad = const_cast<CBlockIndex*>(by_key[11]);
    // Changing nBits changes the id computed from the header, while GetBlockHash still returns the
    // key the entry was created under. The two are used separately below.
    bad->nBits = 0x03000001;
    const fs::path path = dir / "index";
    {
        kernel::BlockTreeDB db{BlockTreeTestParams(path)};
        // Written under its old key: the loader names records by the id it recomputes.
        ASSERT_TRUE(db.WriteBatchSync({}, 0, written, {}));
    }
    kernel::BlockTreeDB db{BlockTreeTestParams(path)};
    util::SignalInterrupt interrupt;
    for (unsigned threads : {1u, 4u}) {
        LogCapture log;
        BlockTreeTestIndex loaded;
        EXPECT_FALSE(db.LoadBlockIndexGuts(params, loaded.Fn(), interrupt, threads));
        // The failing entry is looked up by its recomputed id, and at() throws if the loader did
        // not create it. Its text must match the log exactly, so its fields must be filled in
        // before the failure is reported.
        const CBlockIndex* bad_loaded = loaded.entries.at(GetBlockIdentity(bad->GetBlockHeader())).get();
        EXPECT_TRUE(log.Contains("LoadBlockIndexGuts: CheckProofOfWork failed: " + bad_loaded->ToString())) << log.Text();
        // The records before it in key order were filled in; none after it.
        for (size_t k = 0; k < by_key.size(); ++k) {
            // The broken record is skipped because its loaded entry sits under the recomputed id,
            // not under the key used here.
            if (k == 11) continue;
            const auto it = loaded.entries.find(by_key[k]->GetBlockHash());
            if (k < 11) {
                ASSERT_NE(it, loaded.entries.end()) << k;
                BlockTreeTestExpectSameEntry(*it->second, *by_key[k]);
            } else {
                EXPECT_EQ(it, loaded.entries.end()) << k;
            }
        }
    }
}

// Loads the same record twice, changing only the genesis id in the parameters. The work check is
// waived by id, not by height or by a missing parent, so the second load has to fail.
TEST(BlockTreeDBTest, GenesisPassesItsWork)
{
    TempDir dir{"tw_btdb"};
    // A network whose genesis does not meet its own target: it still loads.
    Consensus::Params params = test_pow::MainPowParams();
    CBlockHeader g;
    g.nVersion = 1;
    g.nTime = 1'600'000'000;
    g.nBits = 0x1b0961eb;
    g.hashMerkleRoot = uint256{0x5a};
    ASSERT_FALSE(CheckProofOfWork(g, params));
    params.hashGenesisBlock = GetBlockIdentity(g);
    BlockTreeTestIndex idx;
    CBlockIndex* e = idx.Add(g, nullptr);
    e->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA;
    e->nTx = 1;
    e->nDataOffset = 12;
    const fs::path path = dir / "index";
    kernel::BlockTreeDB db{BlockTreeTestParams(path)};
    ASSERT_TRUE(db.WriteBatchSync({}, 0, {e}, {}));
    util::SignalInterrupt interrupt;
    BlockTreeTestIndex loaded;
    ASSERT_TRUE(db.LoadBlockIndexGuts(params, loaded.Fn(), interrupt));
    ASSERT_EQ(loaded.entries.size(), 1u);
    EXPECT_EQ(loaded.entries.begin()->second->pprev, nullptr);
    BlockTreeTestExpectSameEntry(*loaded.entries.begin()->second, *e);

    // The same header under another network's genesis id is judged by its work and fails.
    params.hashGenesisBlock = uint256{1};
    LogCapture log;
    BlockTreeTestIndex refused;
    EXPECT_FALSE(db.LoadBlockIndexGuts(params, refused.Fn(), interrupt));
    EXPECT_TRUE(log.Contains("LoadBlockIndexGuts: CheckProofOfWork failed: CBlockIndex("));
}

TEST(BlockTreeDBTest, FileInfoLastFileFlagsMarkerAndPruneLocks)
{
    TempDir dir{"tw_btdb"};
    const fs::path path = dir / "index";
    CBlockFileInfo info;
    info.nBlocks = 3;
    info.nSize = 300;
    info.nUndoSize = 128;
    info.nHeightFirst = 1;
    info.nHeightLast = 200;
    info.nTimeFirst = 1'000;
    info.nTimeLast = 0x1'0000'0000ULL;
    node::PruneLockMap locks;
    // This lock and "scratch" go through the same batch write; only the one without the temporary
    // flag should reach the disk.
    locks["txindex"] = node::PruneLockInfo{.desc = "tx", .height_first = 5, .height_last = 300};
    locks["scratch"] = node::PruneLockInfo{.desc = "tmp", .height_first = 1, .height_last = 2, .temporary = true};
    {
        kernel::BlockTreeDB db{BlockTreeTestParams(path)};
        ASSERT_TRUE(db.WriteBatchSync({{2, &info}}, 2, {}, locks));
        ASSERT_TRUE(db.WriteFlag("prunedblockfiles", true));
        ASSERT_TRUE(db.WriteFlag("other", false));
        ASSERT_TRUE(db.WriteReindexMarker(true));
        // A temporary lock is never written.
        EXPECT_TRUE(db.WritePruneLock("temp2", node::PruneLockInfo{.desc = "x", .height_first = 0, .temporary = true}));
        ASSERT_TRUE(db.WritePruneLock("coinstats", node::PruneLockInfo{.desc = "", .height_first = 128, .height_last = UINT64_MAX}));
    }
    // Raw records: 'f' + LE32 file, 'l', 'F' + name, 'R', 'L' + name.
    auto raw_hex = [&](const std::string& key) {
        const auto v = BlockTreeTestRaw(path, key);
        return v ? HexStr(std::span{reinterpret_cast<const uint8_t*>(v->data()), v->size()}) : std::string{"absent"};
    };
    // The value is a run of VARINTs: 3 blocks, size 300 (812c), undo size 128 (8000), heights 1
    // and 200 (8048), times 1000 (8668) and 2^32 (8efefeff00).
    EXPECT_EQ(raw_hex(std::string{"f\x02\x00\x00\x00", 5}), "03812c800001804886688efefeff00");
    EXPECT_EQ(raw_hex("l"), "02000000");
    // Flags are stored as the characters '1' and '0', bytes 0x31 and 0x30, and the name in the key
    // is preceded by its length, here 16.
    EXPECT_EQ(raw_hex("F\x10prunedblockfiles"), "31");
    EXPECT_EQ(raw_hex("F\x05other"), "30");
    EXPECT_EQ(raw_hex("R"), "31");
    // The value is the description with its length, then the first and last height: 02 "tx", 05,
    // 812c. The temporary flag is not part of it.
    EXPECT_EQ(raw_hex("L\x07txindex"), "02747805812c");
    // The literal is split because a hex escape takes in every hex digit that follows, so the 'c'
    // of the name would join \x09. In the value, UINT64_MAX takes the longest form, ten bytes.
    EXPECT_EQ(raw_hex("L\x09" "coinstats"), "00800080fefefefefefefefe7f");
    EXPECT_EQ(raw_hex("L\x07scratch"), "absent");
    EXPECT_EQ(raw_hex("L\x05temp2"), "absent");

    kernel::BlockTreeDB db{BlockTreeTestParams(path)};
    CBlockFileInfo back;
    ASSERT_TRUE(db.ReadFileInfo(2, back));
    EXPECT_EQ(back.ToString(), info.ToString());
    EXPECT_EQ(back.nUndoSize, 128u);
    EXPECT_FALSE(db.ReadFileInfo(3, back));
    int last{-5};
    ASSERT_TRUE(db.ReadLastFileNumber(last));
    EXPECT_EQ(last, 2);

    bool flag{false};
    ASSERT_TRUE(db.ReadFlag("prunedblockfiles", flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(db.ReadFlag("other", flag));
    EXPECT_FALSE(flag);
    // Set to true first, so that a failed read which wrote false would be noticed.
    flag = true;
    EXPECT_FALSE(db.ReadFlag("absent", flag));
    EXPECT_TRUE(flag);
    // Any byte other than '1' reads as false.
    ASSERT_TRUE(db.Write(std::make_pair(uint8_t{'F'}, std::string{"odd"}), uint8_t{'x'}));
    ASSERT_TRUE(db.ReadFlag("odd", flag));
    EXPECT_FALSE(flag);

    bool reindexing{false};
    db.HasReindexMarker(reindexing);
    EXPECT_TRUE(reindexing);
    ASSERT_TRUE(db.WriteReindexMarker(false));
    db.HasReindexMarker(reindexing);
    EXPECT_FALSE(reindexing);

    // A last-file record shorter than 4 bytes reads as absent and leaves the output alone.
    ASSERT_TRUE(db.Write(uint8_t{'l'}, uint16_t{7}));
    last = -5;
    EXPECT_FALSE(db.ReadLastFileNumber(last));
    EXPECT_EQ(last, -5);

    util::SignalInterrupt interrupt;
    node::PruneLockMap loaded;
    // The map starts with an old entry under a stored name and another that is only in memory.
    // Loading replaces the first, clears its temporary flag and keeps the second, so with
    // "coinstats" there are three.
    loaded["txindex"] = node::PruneLockInfo{.desc = "old", .height_first = 1, .height_last = 1, .temporary = true};
    loaded["memory-only"] = node::PruneLockInfo{.desc = "m", .height_first = 9, .height_last = 9, .temporary = true};
    ASSERT_TRUE(db.LoadPruneLocks(loaded, interrupt));
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded["txindex"].desc, "tx");
    EXPECT_EQ(loaded["txindex"].height_first, 5u);
    EXPECT_EQ(loaded["txindex"].height_last, 300u);
    EXPECT_FALSE(loaded["txindex"].temporary);
    EXPECT_EQ(loaded["coinstats"].height_first, 128u);
    EXPECT_EQ(loaded["coinstats"].height_last, UINT64_MAX);
    EXPECT_TRUE(loaded["memory-only"].temporary);

    ASSERT_TRUE(db.ErasePruneLock("txindex"));
    // Erasing a name that has no record still succeeds.
    ASSERT_TRUE(db.ErasePruneLock("never-there"));
    node::PruneLockMap after;
    ASSERT_TRUE(db.LoadPruneLocks(after, interrupt));
    EXPECT_EQ(after.size(), 1u);
    EXPECT_TRUE(after.contains("coinstats"));

    // An undecodable lock names itself.
    ASSERT_TRUE(db.Write(std::make_pair(uint8_t{'L'}, std::string{"broken"}), uint8_t{3}));
    LogCapture log;
    node::PruneLockMap partial;
    EXPECT_FALSE(db.LoadPruneLocks(partial, interrupt));
    EXPECT_TRUE(log.Contains("LoadPruneLocks: failed to read prune lock 'broken'"));
}

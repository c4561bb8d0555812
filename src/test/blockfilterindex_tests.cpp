// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <blockfilter.h>
#include <chain.h>
#include <common/args.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <init.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/blockfilterindex.h>
#include <test/util/file_damage.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The path is resolved through the global argument manager at the time of the call, so it follows
// the data directory set there at that moment. The numbered fltr files and the "db" subdirectory
// of the type lie directly below it.
fs::path BlockFilterIndexTestDir(const std::string& type_name)
{
    return g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "blockfilter" / fs::u8path(type_name);
}

// Nothing is wiped, so a second probe over the same directory carries on with what the first one
// stored. The restart and damage tests depend on this. LevelDB locks an on-disk database, so the
// earlier probe has to be destroyed before the next one is made.
std::unique_ptr<BlockFilterIndexProbe> MakeBlockFilterIndexProbe(TxIndexTestNode& n, BlockFilterType type = BlockFilterType::BASIC,
                                                                 bool memory = false)
{
    return std::make_unique<BlockFilterIndexProbe>(interfaces::CreateChainInterface(n.node), type, 1 << 20, memory, /*f_wipe=*/false);
}

// The capture must exist before the call, because the wait also needs the "is enabled" line and
// callers go on to check the log text. An ASSERT that fails in here returns from this helper
// alone; the calling test runs on with its failure recorded.
void BlockFilterIndexSyncToEnd(BlockFilterIndex& index, const LogCapture& log)
{
    ASSERT_TRUE(index.Init()) << log.Text();
    ASSERT_TRUE(index.StartBackgroundSync());
    ASSERT_TRUE(BlockFilterIndexWaitFor([&] { return index.GetSummary().synced && log.Contains(index.GetName() + " is enabled"); }))
        << log.Text();
}

// A file that cannot be opened gives an empty string instead of an error, so callers find out
// through their size and content checks.
std::string BlockFilterIndexFileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

/** The VARINT of the record tables: 7-bit groups, most significant first, one added back per continuation. */
std::string BlockFilterIndexVarInt(uint64_t n)
{
    std::string tmp;
    int len{0};
    while (true) {
        // Groups are produced from the lowest upwards and each is put in front, so the first one
        // made ends up last and is the one without the continuation bit. For 300, the first pass
        // stores 0x2C and leaves n = 1, the second puts 0x81 before it: 81 2C.
        tmp.insert(tmp.begin(), static_cast<char>((n & 0x7F) | (len ? 0x80 : 0x00)));
        if (n <= 0x7F) break;
        // Subtracting one gives each number a single encoding. 128 becomes 80 00 here; without the
        // subtraction 80 00 would be a second way to write 0.
        n = (n >> 7) - 1;
        ++len;
    }
    return tmp;
}

// These are the 32 bytes in memory order, as they are serialized, not the reversed order that
// ToString() prints.
std::string BlockFilterIndexBytes(const uint256& hash) { return std::string{reinterpret_cast<const char*>(hash.begin()), 32}; }

std::string BlockFilterIndexHeightKeyBytes(uint32_t height)
{
    // The height is written big-endian, so LevelDB's bytewise key order is also height order. Each
    // cast keeps the low 8 bits of the shifted value: height 300 gives 't' 00 00 01 2C.
    return std::string{"t"} + static_cast<char>(height >> 24) + static_cast<char>(height >> 16) + static_cast<char>(height >> 8) +
           static_cast<char>(height);
}

// Opens the database with plain LevelDB, past the index's own wrapper, so that keys and values can
// be compared byte for byte. The index must be closed first because of LevelDB's lock. With the
// default options a missing database is not created: the expectation fails and the map comes back
// empty.
std::map<std::string, std::string> BlockFilterIndexReadRawDb(const fs::path& path)
{
    std::map<std::string, std::string> out;
    leveldb::DB* raw{nullptr};
    const leveldb::Status status{leveldb::DB::Open(leveldb::Options{}, fs::PathToString(path), &raw)};
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok()) return out;
    // The database is declared before the iterator so that it is destroyed after it; LevelDB
    // requires iterators to be gone before their database is deleted.
    const std::unique_ptr<leveldb::DB> db{raw};
    const std::unique_ptr<leveldb::Iterator> it{db->NewIterator(leveldb::ReadOptions{})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    return out;
}

/** A raw key of the index database, written as it stands. */
struct BlockFilterIndexRawKey {
    std::string bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // Writes the characters without the length prefix that serializing a std::string would
        // add, since a prefix would make a different key.
        s.write(MakeByteSpan(bytes));
    }
};

/** The value of a height entry: block hash, filter hash, header, position. */
struct BlockFilterIndexHeightRecord {
    uint256 block_hash;
    BlockFilterIndex::DBVal val;
    // The block hash comes first, then the three parts of the value. The position therefore starts
    // at byte 96 of a raw entry, after three 32-byte hashes.
    SERIALIZE_METHODS(BlockFilterIndexHeightRecord, obj) { READWRITE(obj.block_hash, obj.val); }
};

// Overwrites whatever the key held. The value may be of any serializable type, which lets a test
// store one that the index cannot decode under that key.
void BlockFilterIndexPut(BlockFilterIndexProbe::IndexDB& db, const std::string& key, const auto& value)
{
    CDBBatch batch{db};
    batch.Write(BlockFilterIndexRawKey{key}, value);
    ASSERT_TRUE(db.WriteBatch(batch));
}

} // namespace

// For each filter type the index is synced and queried, then destroyed at the end of the inner
// scope. Only after that are its file and database opened directly and compared with records
// serialized here from the expected filters.
TEST(BlockFilterIndexBuild, FilesRecordsAndLookupsMatchAnIndependentBuild)
{
    ::TempDir dir{"tw_bfi_build"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    // Past coinbase maturity, so that blocks spend coins and the undo data counts.
    ASSERT_TRUE(n.Mine(COINBASE_MATURITY + 4));
    n.Flush();

    for (const BlockFilterType type : {BlockFilterType::BASIC, BlockFilterType::V0}) {
        const std::string& type_name{BlockFilterTypeName(type)};
        SCOPED_TRACE(type_name);
        const BlockFilterIndexExpected expected{BlockFilterIndexExpectedChain(n, type)};
        {
            LogCapture log;
            auto index{MakeBlockFilterIndexProbe(n, type)};
            EXPECT_EQ(index->GetName(), type_name + " block filter index");
            EXPECT_EQ(index->GetDisableHint().original, "remove \"" + type_name + "\" from -blockfilterindex");
            BlockFilterIndexSyncToEnd(*index, log);
            BlockFilterIndexExpectChain(*index, n, type_name);

            std::vector<BlockFilter> range;
            ASSERT_TRUE(index->LookupFilterRange(3, n.Tip(), range));
            ASSERT_EQ(range.size(), expected.filters.size() - 3);
            // The range includes both ends and starts at height 3, while the expected filters are
            // numbered from genesis, so range[0] belongs to expected.filters[3].
            for (size_t i = 0; i < range.size(); ++i) EXPECT_EQ(range[i].GetHash(), expected.filters[i + 3].GetHash());
            // Every output and spent coin pays to the node's version-0 key hash: one element in both types.
            EXPECT_EQ(expected.filters.back().GetFilter().GetN(), 1U);
            EXPECT_TRUE(expected.filters.back().GetFilter().Match(GCSFilter::Element(n.script.begin(), n.script.end())));
        }

        // The files hold the records back to back from fltr00000.dat offset 0; the database names
        // each one with its hash and header, and 'P' the end.
        const std::string file{BlockFilterIndexFileBytes(BlockFilterIndexTestDir(type_name) / "fltr00000.dat")};
        const auto raw{BlockFilterIndexReadRawDb(BlockFilterIndexTestDir(type_name) / "db")};
        // Running sum of the record sizes so far. It predicts where the next record starts, and
        // after the loop it is the end position that 'P' must name.
        uint64_t offset{0};
        for (size_t height = 0; height < expected.filters.size(); ++height) {
            const BlockFilter& filter{expected.filters[height]};
            DataStream record;
            // A record is the 32-byte block hash followed by the encoded filter, which as a byte
            // vector carries its length in front.
            record << filter.GetBlockHash() << filter.GetEncodedFilter();
            ASSERT_GE(file.size(), offset + record.size());
            EXPECT_EQ(file.substr(offset, record.size()), std::string(reinterpret_cast<const char*>(record.data()), record.size()))
                << height;
            const auto entry{raw.find(BlockFilterIndexHeightKeyBytes(static_cast<uint32_t>(height)))};
            ASSERT_NE(entry, raw.end()) << height;
            // The entry is built from raw bytes instead of being deserialized, so a change in
            // field order or in number encoding fails here even if reading and writing still agree
            // with each other.
            EXPECT_EQ(entry->second, BlockFilterIndexBytes(filter.GetBlockHash()) + BlockFilterIndexBytes(filter.GetHash()) +
                                         BlockFilterIndexBytes(expected.headers[height]) + BlockFilterIndexVarInt(0) +
                                         BlockFilterIndexVarInt(offset))
                << height;
            offset += record.size();
        }
        ASSERT_TRUE(raw.contains("P"));
        EXPECT_EQ(raw.at("P"), BlockFilterIndexVarInt(0) + BlockFilterIndexVarInt(offset));
        // The pre-allocated tail is only zeros.
        EXPECT_EQ(file.size() % FLTR_FILE_CHUNK_SIZE, 0U);
        // The search starts at the end position, so nonzero bytes of the records before it do not
        // count. npos means that no other byte than zero follows.
        EXPECT_EQ(file.find_first_not_of('\0', offset), std::string::npos);
    }
}

// Blocks 6 to 9 are mined while no index is open. The second index has to find them at its start,
// append after the stored end position and chain the header of block 6 to the stored header of
// block 5.
TEST(BlockFilterIndexBuild, RestartResumesFromTheCommittedPositionAndHeader)
{
    ::TempDir dir{"tw_bfi_restart"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(5));
    n.Flush();
    {
        LogCapture log;
        auto index{MakeBlockFilterIndexProbe(n)};
        BlockFilterIndexSyncToEnd(*index, log);
    }
    ASSERT_TRUE(n.Mine(4));
    n.Flush();
    LogCapture log;
    auto index{MakeBlockFilterIndexProbe(n)};
    BlockFilterIndexSyncToEnd(*index, log);
    EXPECT_TRUE(log.Contains("basic block filter index is enabled at height 9"));
    BlockFilterIndexExpectChain(*index, n, "after restart");
}

// Each case uses three probes in turn: one to damage the database, one to run Init() on it and one
// to put the saved records back. They never overlap, since each has to open the same database.
TEST(BlockFilterIndexInit, PositionRecordAndLastHeaderAtStart)
{
    ::TempDir dir{"tw_bfi_init"};
    {
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Mine(4));
        n.Flush();
        {
            LogCapture log;
            auto index{MakeBlockFilterIndexProbe(n)};
            BlockFilterIndexSyncToEnd(*index, log);
        }
        const uint256 tip_hash{n.Tip()->GetBlockHash()};
        const std::string tip_key{BlockFilterIndexHeightKeyBytes(4)};
        BlockFilterIndexHeightRecord tip_record;
        FlatFilePos saved_pos;
        {
            // A probe gives access to its database without Init(), so the intact tip entry and
            // position can be copied here before any case changes them.
            auto index{MakeBlockFilterIndexProbe(n)};
            ASSERT_TRUE(index->Db().Read(BlockFilterIndexRawKey{tip_key}, tip_record));
            ASSERT_TRUE(index->Db().Read(BlockFilterIndexRawKey{"P"}, saved_pos));
        }
        BlockFilterIndexHeightRecord other{tip_record};
        // Only the block hash differs; filter hash, header and position stay valid. What Init()
        // reacts to is thus the name in the entry alone.
        other.block_hash = uint256::ONE;

        struct Case {
            std::string name;
            std::function<void(BlockFilterIndexProbe::IndexDB&)> damage;
            bool init_ok;
            std::vector<std::string> lines;
        };
        // The one case that starts successfully stands last, because it mines a block and moves
        // the tip. The failing cases name height 4 and its hash, so a new one of that kind belongs
        // before it. The empty vector of the first case serializes to a single zero byte, too
        // short for a position of two numbers, so decoding runs out of data.
        const std::vector<Case> cases{
            {"an undecodable position", [](BlockFilterIndexProbe::IndexDB& db) { BlockFilterIndexPut(db, "P", std::vector<unsigned char>{}); }, false,
             {"CustomInit: Cannot read current basic block filter index state; index may be corrupted"}},
            {"a height entry of another block",
             [&](BlockFilterIndexProbe::IndexDB& db) { BlockFilterIndexPut(db, tip_key, other); },
             false,
             {"ReadFilterHeader: previous block header belongs to unexpected block " + uint256::ONE.ToString() + "; expected " +
                  tip_hash.ToString(),
              "Cannot read last block filter header; index may be corrupted"}},
            // As after a kill between a rewind and the next commit: the rewind kept the block under its hash.
            {"a height entry of another block with the hash entry",
             [&](BlockFilterIndexProbe::IndexDB& db) {
                 BlockFilterIndexPut(db, tip_key, other);
                 // An entry under 's' holds just the value, without a block hash, because the key
                 // already names the block.
                 BlockFilterIndexPut(db, "s" + BlockFilterIndexBytes(tip_hash), tip_record.val);
             },
             true,
             {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            {
                auto index{MakeBlockFilterIndexProbe(n)};
                // The damage is done in a scope of its own so that this probe releases the
                // database before the index under test opens it.
                c.damage(index->Db());
            }
            LogCapture log;
            auto index{MakeBlockFilterIndexProbe(n)};
            EXPECT_EQ(index->Init(), c.init_ok);
            for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << log.Text();
            if (c.init_ok) {
                // The header chain goes on from the one found.
                ASSERT_TRUE(index->StartBackgroundSync());
                ASSERT_TRUE(n.Mine(1));
                ASSERT_TRUE(BlockFilterIndexWaitFor([&] { return index->GetSummary().best_block_hash == n.Tip()->GetBlockHash(); }));
                BlockFilterIndex& idx{*index};
                uint256 header;
                ASSERT_TRUE(idx.LookupFilterHeader(n.Tip(), header));
                // The new block's header commits to the header before it, so a match shows that
                // Init() took the right one from the hash entry and not something from the foreign
                // height entry.
                EXPECT_EQ(header, BlockFilterIndexExpectedChain(n, BlockFilterType::BASIC).headers.back());
            }
            // Closes the database, whether or not Init() succeeded, so that the repairing probe
            // can open it.
            index.reset();
            auto repair{MakeBlockFilterIndexProbe(n)};
            BlockFilterIndexPut(repair->Db(), tip_key, tip_record);
            BlockFilterIndexPut(repair->Db(), "P", saved_pos);
        }

    }

    // A new index without a position record starts at file 0, offset 0.
    ::TempDir fresh_dir{"tw_bfi_init_fresh"};
    TxIndexTestNode fresh{fresh_dir.path()};
    ASSERT_TRUE(fresh.Load());
    LogCapture log;
    auto index{MakeBlockFilterIndexProbe(fresh)};
    BlockFilterIndexSyncToEnd(*index, log);
    BlockFilter genesis;
    ASSERT_TRUE(index->LookupFilter(fresh.At(0), genesis));
    const std::string file{BlockFilterIndexFileBytes(BlockFilterIndexTestDir("basic") / "fltr00000.dat")};
    EXPECT_EQ(file.substr(0, 32), BlockFilterIndexBytes(fresh.At(0)->GetBlockHash()));
    uint256 header;
    ASSERT_TRUE(index->LookupFilterHeader(fresh.At(0), header));
    // A header is the hash of the filter hash and the previous header. Genesis has no predecessor,
    // so a zero hash stands in that place.
    EXPECT_EQ(header, Hash(genesis.GetHash(), uint256{}));
}

// The index is initialized but its sync is never started, so the lock that is found can only come
// from Init().
TEST(BlockFilterIndexInit, FreshIndexHoldsItsPruneLockFromTheStart)
{
    ::TempDir dir{"tw_bfi_fresh_lock"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(30));
    auto index{MakeBlockFilterIndexProbe(n)};
    LogCapture log;
    ASSERT_TRUE(index->Init()) << log.Text();
    // Taken after Init() and held to the end of the test, because the block manager's prune state
    // is read under this lock.
    LOCK(cs_main);
    node::BlockManager& blockman{n.node.chainman->m_blockman};
    // Before its sync has taken a block, the index already keeps every block file with data above
    // its start from being pruned.
    ASSERT_TRUE(blockman.PruneLockExists(index->GetName()));
    CBlockFileInfo file;
    // Describes a block file that spans genesis to the tip at height 30. It is only a description
    // handed to the check; no file is touched.
    file.nHeightFirst = 0;
    file.nHeightLast = 30;
    EXPECT_TRUE(blockman.DoPruneLocksForbidPruning(file));
}

// Filling a file up to the limit would take a huge chain. Instead a position just below the limit
// is stored in the still empty index, which then starts appending there.
TEST(BlockFilterIndexFiles, RecordPastTheSizeLimitStartsTheNextFile)
{
    // The genesis record ends exactly at the limit (it stays) or one byte before it; block 1's does not fit.
    for (const uint64_t slack : {0U, 1U}) {
        SCOPED_TRACE(slack);
        ::TempDir dir{"tw_bfi_switch"};
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Mine(2));
        n.Flush();
        const BlockFilterIndexExpected expected{BlockFilterIndexExpectedChain(n, BlockFilterType::BASIC)};
        const uint64_t genesis_size{32 + GetSerializeSize(expected.filters[0].GetEncodedFilter())};
        // The genesis record ends at the limit less the slack. With slack 0 nothing is left, with
        // slack 1 a single byte, and the next record needs 32 bytes for its block hash alone. Both
        // runs must therefore switch files at block 1.
        const uint64_t start{MAX_FLTR_FILE_SIZE - genesis_size - slack};
        {
            auto index{MakeBlockFilterIndexProbe(n)};
            BlockFilterIndexPut(index->Db(), "P", FlatFilePos{0, start});
        }
        {
            LogCapture log;
            auto index{MakeBlockFilterIndexProbe(n)};
            BlockFilterIndexSyncToEnd(*index, log);
            BlockFilterIndexExpectChain(*index, n, "across the switch");
        }
        const fs::path type_dir{BlockFilterIndexTestDir("basic")};
        // The finished file ends exactly with its last record, so the switch leaves no
        // pre-allocated tail behind.
        EXPECT_EQ(fs::file_size(type_dir / "fltr00000.dat"), start + genesis_size);
        const std::string second{BlockFilterIndexFileBytes(type_dir / "fltr00001.dat")};
        EXPECT_EQ(second.substr(0, 32), BlockFilterIndexBytes(n.At(1)->GetBlockHash()));
        const auto raw{BlockFilterIndexReadRawDb(type_dir / "db")};
        // Skips the three hashes of the entry and compares the position alone: file 1, offset 0.
        EXPECT_EQ(raw.at(BlockFilterIndexHeightKeyBytes(1)).substr(96), BlockFilterIndexVarInt(1) + BlockFilterIndexVarInt(0));
        const uint64_t block1_size{32 + GetSerializeSize(expected.filters[1].GetEncodedFilter())};
        const uint64_t block2_size{32 + GetSerializeSize(expected.filters[2].GetEncodedFilter())};
        EXPECT_EQ(raw.at("P"), BlockFilterIndexVarInt(1) + BlockFilterIndexVarInt(block1_size + block2_size));
    }
}

TEST(BlockFilterIndexReorg, HashEntriesKeepReplacedBlocksFound)
{
    ::TempDir dir{"tw_bfi_reorg"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(6));
    n.Flush();
    LogCapture log;
    auto index{MakeBlockFilterIndexProbe(n)};
    BlockFilterIndexSyncToEnd(*index, log);
    // Built before the reorganisation, as the helper works from the node's current chain.
    // Afterwards it is the reference for the replaced blocks 5 and 6.
    const BlockFilterIndexExpected old_chain{BlockFilterIndexExpectedChain(n, BlockFilterType::BASIC)};
    CBlockIndex* old_tip{n.Tip()};

    // A longer branch from height 4 replaces blocks 5 and 6.
    ASSERT_TRUE(n.Mine(3, n.At(4), /*salt=*/77));
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    ASSERT_EQ(n.Tip()->nHeight, 7);
    BlockFilterIndexExpectChain(*index, n, "new branch");

    // The replaced blocks, alone and as a range ending on their branch.
    for (const CBlockIndex* block = old_tip; block->nHeight > 4; block = block->pprev) {
        BlockFilter filter;
        ASSERT_TRUE(index->LookupFilter(block, filter)) << block->nHeight;
        EXPECT_EQ(filter.GetHash(), old_chain.filters[block->nHeight].GetHash());
        uint256 header;
        ASSERT_TRUE(index->LookupFilterHeader(block, header));
        EXPECT_EQ(header, old_chain.headers[block->nHeight]);
    }
    std::vector<BlockFilter> range;
    // Height entries 5 and 6 now name blocks of the new branch. The range to the old tip takes
    // heights 2 to 4 from entries that both branches share and 5 and 6 from the hash entries, five
    // results in all.
    ASSERT_TRUE(index->LookupFilterRange(2, old_tip, range));
    ASSERT_EQ(range.size(), 5U);
    for (size_t i = 0; i < range.size(); ++i) EXPECT_EQ(range[i].GetHash(), old_chain.filters[i + 2].GetHash()) << i;
    std::vector<uint256> hashes;
    ASSERT_TRUE(index->LookupFilterHashRange(5, old_tip, hashes));
    EXPECT_EQ(hashes, (std::vector<uint256>{old_chain.filters[5].GetHash(), old_chain.filters[6].GetHash()}));

    // Without a height entry the hash entry is not tried.
    CBlockIndex moved;
    // Height 50 lies far above the tip at 7, so no height entry exists, while the hash is one
    // whose hash entry was just found. The lookup can thus fail for the missing height entry
    // alone.
    moved.nHeight = 50;
    moved.phashBlock = old_tip->phashBlock;
    BlockFilter unused;
    EXPECT_FALSE(index->LookupFilter(&moved, unused));

    // A side block that was never indexed.
    const CBlockIndex* side{n.Mine(1, n.At(2), /*salt=*/91)};
    ASSERT_TRUE(side);
    // The side block has height 3 and does not become the tip, so the index is never asked to
    // append it. Height entry 3 names the active block, and no entry under the side block's own
    // hash exists.
    ASSERT_EQ(n.Tip()->nHeight, 7);
    BlockFilter filter;
    EXPECT_FALSE(index->LookupFilter(side, filter));
    EXPECT_FALSE(index->LookupFilterRange(1, side, range));
    EXPECT_TRUE(log.Contains("LookupRange: unable to read value in basic block filter index at key (s, " + side->GetBlockHash().ToString() +
                             ")"));

    // Bad ranges.
    EXPECT_FALSE(index->LookupFilterHashRange(-1, n.Tip(), hashes));
    EXPECT_TRUE(log.Contains("LookupRange: start height (-1) is negative"));
    EXPECT_FALSE(index->LookupFilterHashRange(8, n.Tip(), hashes));
    EXPECT_TRUE(log.Contains("LookupRange: start height (8) is greater than stop height (7)"));

    // A changed byte of a stored filter, then a missing file.
    BlockFilterIndexHeightRecord record;
    ASSERT_TRUE(index->Db().Read(BlockFilterIndexRawKey{BlockFilterIndexHeightKeyBytes(3)}, record));
    const fs::path file{BlockFilterIndexTestDir("basic") / "fltr00000.dat"};
    {
        std::fstream f{file, std::ios::in | std::ios::out | std::ios::binary};
        // Skips the 32-byte block hash, the filter's one-byte length and its first byte, the
        // element count. The byte hit is number 1 of the encoded filter, which is the one read on
        // the next line. This holds while the filter is shorter than 253 bytes, so that its length
        // takes one byte.
        f.seekp(static_cast<std::streamoff>(record.val.pos.nPos + 32 + 2));
        const char flipped{static_cast<char>(old_chain.filters[3].GetEncodedFilter()[1] ^ 0x01)};
        f.write(&flipped, 1);
    }
    {
        LogCapture damaged;
        EXPECT_FALSE(index->LookupFilter(n.At(3), filter));
        EXPECT_TRUE(damaged.Contains("Checksum mismatch in filter decode.")) << damaged.Text();
        EXPECT_FALSE(index->LookupFilterRange(0, n.Tip(), range));
    }
    // The database is released before the file is renamed and a new probe opened. That probe
    // answers lookups from the stored entries without Init().
    index.reset();
    fs::rename(file, file.string() + ".gone");
    index = MakeBlockFilterIndexProbe(n);
    LogCapture missing;
    EXPECT_FALSE(index->LookupFilter(n.At(4), filter));
    // The height entry is still there, so the lookup gets as far as the file. It must fail because
    // the file cannot be read, not because of a bad decode.
    EXPECT_FALSE(missing.Contains("Checksum mismatch")) << missing.Text();
}

TEST(BlockFilterIndexReorg, ARecordAtTheForkNamingAnotherBlockStopsTheIndexAndNotTheNode)
{
    ::TempDir dir{"tw_bfi_fork_damage"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(6));
    LogCapture log;
    auto index{MakeBlockFilterIndexProbe(n)};
    BlockFilterIndexSyncToEnd(*index, log);
    const CBlockIndex& fork{*n.At(4)};
    BlockFilterIndexHeightRecord record;
    ASSERT_TRUE(index->Db().Read(BlockFilterIndexRawKey{BlockFilterIndexHeightKeyBytes(4)}, record));
    record.block_hash = uint256::ONE;
    // Written through the running index's own handle after it has synced, so Init() never sees the
    // entry and the rewind is the first to meet it.
    BlockFilterIndexPut(index->Db(), BlockFilterIndexHeightKeyBytes(4), record);

    // A longer branch from height 4: the rewind to it finds a record there that names another block.
    ASSERT_TRUE(n.Mine(3, &fork, /*salt=*/78));
    // The index learns of the reorganisation through the validation queue. Without draining it,
    // the checks below could run before the rewind was tried.
    n.node.validation_signals->SyncWithValidationInterfaceQueue();
    const std::string text{strprintf("its record at height 4 does not name block %s, to which it was rewound: the index is damaged. "
                                     "Remove %s and restart the node so that the index is built again.",
                                     fork.GetBlockHash().ToString(), fs::PathToString(BlockFilterIndexTestDir("basic")))};
    EXPECT_EQ(index->DamageText(), text);
    EXPECT_TRUE(log.Contains("basic block filter index is stopped: " + text)) << log.Text();
    EXPECT_FALSE(n.shutdown.IsInterrupted());
    EXPECT_FALSE(n.UiShown("A fatal internal error occurred"));
    EXPECT_FALSE(index->GetSummary().synced);
    // The rewind failed, so the index still reports the old tip at height 6 although the node has
    // moved to height 7.
    EXPECT_EQ(index->GetSummary().best_block_height, 6);
}

TEST(BlockFilterIndexLookups, ARecordNamingAnotherBlockIsDamagedAndNeverServed)
{
    ::TempDir dir{"tw_bfi_record_hash"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(6));
    n.Flush();
    LogCapture log;
    auto index{MakeBlockFilterIndexProbe(n)};
    BlockFilterIndexSyncToEnd(*index, log);
    const BlockFilterIndexExpected expected{BlockFilterIndexExpectedChain(n, BlockFilterType::BASIC)};

    // Byte 5 of the stored block hash of the genesis record, and of block 3's: the filter bytes, which
    // the record's check covers, stay as they were.
    const fs::path file{BlockFilterIndexTestDir("basic") / "fltr00000.dat"};
    for (const int height : {0, 3}) {
        BlockFilterIndexHeightRecord record;
        ASSERT_TRUE(index->Db().Read(BlockFilterIndexRawKey{BlockFilterIndexHeightKeyBytes(static_cast<uint32_t>(height))}, record));
        // A record starts with its block hash, so offset 5 lies within those 32 bytes. The
        // database is left alone and still names the right block at this position.
        ASSERT_TRUE(XorFileByte(file, record.val.pos.nPos + 5, 0x20));
    }
    for (const int height : {0, 3}) {
        SCOPED_TRACE(height);
        LogCapture damaged;
        BlockFilter filter;
        EXPECT_FALSE(index->LookupFilter(n.At(height), filter));
        uint256 stored{n.At(height)->GetBlockHash()};
        // Repeats the change in memory to get the hash that the file now holds, which the message
        // has to print beside the expected one.
        stored.begin()[5] ^= 0x20;
        EXPECT_TRUE(damaged.Contains("ReadFilterFromDisk: the filter record of block " + n.At(height)->GetBlockHash().ToString() + " in " +
                                     fs::PathToString(file) + " names block " + stored.ToString() + ": the record is damaged"))
            << damaged.Text();
        // Its header comes from the database, which still holds it.
        uint256 header;
        ASSERT_TRUE(index->LookupFilterHeader(n.At(height), header));
        EXPECT_EQ(header, expected.headers[static_cast<size_t>(height)]);
    }
    // A range that holds a damaged record fails as a whole (peers asking with getcfilters get nothing);
    // one without does not.
    std::vector<BlockFilter> range;
    EXPECT_FALSE(index->LookupFilterRange(0, n.Tip(), range));
    // Heights 2 to 4 include the damaged record of block 3, although both ends of the range are
    // intact.
    EXPECT_FALSE(index->LookupFilterRange(2, n.At(4), range));
    ASSERT_TRUE(index->LookupFilterRange(4, n.Tip(), range));
    ASSERT_EQ(range.size(), 3U);
    for (size_t i = 0; i < range.size(); ++i) {
        EXPECT_EQ(range[i].GetBlockHash(), n.At(static_cast<int>(i) + 4)->GetBlockHash());
        EXPECT_EQ(range[i].GetHash(), expected.filters[i + 4].GetHash());
    }
    BlockFilter sound;
    ASSERT_TRUE(index->LookupFilter(n.At(1), sound));
    EXPECT_EQ(sound.GetEncodedFilter(), expected.filters[1].GetEncodedFilter());
}

// The database is written behind the index's back with a second version of a header. A lookup that
// still gives version 1 was answered from the cache, and one that gives version 2 came from the
// database.
TEST(BlockFilterIndexHeaderCache, CheckpointHeadersAreCachedUpToTwoThousand)
{
    ::TempDir dir{"tw_bfi_cache"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.LoadWithoutImport());
    auto index{MakeBlockFilterIndexProbe(n, BlockFilterType::BASIC, /*memory=*/true)};

    // Entries of made-up blocks at heights 2001 and 1000 * k for k = 1..2001.
    std::vector<int> heights{2001};
    // Entry 0 is height 2001 and entry k is height 1000 * k, so the position in the vector tells
    // the checkpoint number. The highest is entry 2001 at height 2001000.
    for (int k = 1; k <= 2001; ++k) heights.push_back(1000 * k);
    // Sized once and never resized, because each block entry keeps a pointer to its hash in this
    // vector.
    std::vector<uint256> hashes(heights.size());
    std::vector<CBlockIndex> entries(heights.size());
    const auto put{[&](size_t i, uint8_t version) {
        BlockFilterIndexHeightRecord record;
        record.block_hash = hashes[i];
        record.val.header = uint256{version};
        record.val.pos = FlatFilePos{0, 0};
        BlockFilterIndexPut(index->Db(), BlockFilterIndexHeightKeyBytes(static_cast<uint32_t>(heights[i])), record);
    }};
    for (size_t i = 0; i < heights.size(); ++i) {
        // Two bytes of the number are enough to give each of the 2002 entries its own hash.
        hashes[i] = Hash(std::vector<unsigned char>{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)});
        entries[i].nHeight = heights[i];
        entries[i].phashBlock = &hashes[i];
        put(i, 1);
    }
    const auto header_of{[&](size_t i) {
        uint256 header;
        EXPECT_TRUE(index->LookupFilterHeader(&entries[i], header));
        return header;
    }};

    // Height 2000 (entry 2) is cached, height 2001 (entry 0) never is.
    EXPECT_EQ(header_of(2), uint256{1});
    EXPECT_EQ(header_of(0), uint256{1});
    put(2, 2);
    put(0, 2);
    EXPECT_EQ(header_of(2), uint256{1});
    EXPECT_EQ(header_of(0), uint256{2});

    // 2000 checkpoints fill the cache; the 2001st is read from the database every time.
    for (size_t i = 1; i < heights.size(); ++i) (void)header_of(i);
    const size_t last{heights.size() - 1};
    put(last, 2);
    put(1, 2);
    EXPECT_EQ(header_of(last), uint256{2});
    // Entry 1 was rewritten like the last one but still answers with version 1: a full cache keeps
    // what it has and evicts nothing for newcomers.
    EXPECT_EQ(header_of(1), uint256{1});
}

TEST(BlockFilterIndexRegistry, InitGetForEachAndDestroy)
{
    ::TempDir dir{"tw_bfi_registry"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.LoadWithoutImport());
    const auto make_chain{[&n] { return interfaces::CreateChainInterface(n.node); }};
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    ASSERT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::V0, 1 << 20, /*f_memory=*/true));
    ASSERT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    EXPECT_FALSE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    std::vector<BlockFilterType> seen;
    ForEachBlockFilterIndex([&](BlockFilterIndex& index) { seen.push_back(index.GetFilterType()); });
    // V0 was registered first, yet BASIC is visited first, so the order follows the type and not
    // the order of registration.
    EXPECT_EQ(seen, (std::vector<BlockFilterType>{BlockFilterType::BASIC, BlockFilterType::V0}));
    // A type value without a name is refused by the constructor, before any index of it can be
    // registered.
    EXPECT_THROW(BlockFilterIndex(make_chain(), static_cast<BlockFilterType>(1), 0, true), std::invalid_argument);
    EXPECT_TRUE(DestroyBlockFilterIndex(BlockFilterType::V0));
    EXPECT_FALSE(DestroyBlockFilterIndex(BlockFilterType::V0));
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::V0), nullptr);
    DestroyAllBlockFilterIndexes();
    EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
}

TEST(BlockFilterIndexStartup, OptionBuildsEachTypeAndPrunedDataStopsTheStart)
{
    ::TempDir dir{"tw_bfi_startup"};
    // A global that InitIndexes() reads, so it has to be set beforehand. It outlives the test and
    // is cleared at the end to keep later tests from building these indexes.
    g_enabled_filter_types = {BlockFilterType::BASIC, BlockFilterType::V0};
    {
        TxIndexTestNode n{dir.path()};
        ASSERT_TRUE(n.Load());
        ASSERT_TRUE(n.Mine(5));
        n.Flush();
        LogCapture log;
        ASSERT_TRUE(InitIndexes(n.node, 1 << 20, /*wipe=*/false, 1 << 20));
        ASSERT_EQ(n.node.indexes.size(), 2U);
        EXPECT_TRUE(fs::is_directory(BlockFilterIndexTestDir("basic") / "db"));
        EXPECT_TRUE(fs::is_directory(BlockFilterIndexTestDir("v0") / "db"));
        ASSERT_TRUE(StartIndexBackgroundSync(n.node));
        ASSERT_TRUE(BlockFilterIndexWaitFor([&] {
            return log.Contains("basic block filter index is enabled at height 5") && log.Contains("v0 block filter index is enabled at height 5");
        })) << log.Text();
        ASSERT_TRUE(GetBlockFilterIndex(BlockFilterType::V0));
        BlockFilterIndexExpectChain(*GetBlockFilterIndex(BlockFilterType::V0), n, "v0");

        InterruptNode(n.node);
        Shutdown(n.node);
        // Shutdown() both empties the node's list and destroys the registered indexes, so the
        // second half of the test starts with a clear registry.
        EXPECT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
        EXPECT_TRUE(n.node.indexes.empty());
    }

    // Pruned block data: the hint names the option value to remove.
    ::TempDir pruned_dir{"tw_bfi_startup_pruned"};
    TxIndexTestNode p{pruned_dir.path()};
    ASSERT_TRUE(p.Load());
    ASSERT_TRUE(p.Mine(5));
    p.Flush();
    g_enabled_filter_types = {BlockFilterType::BASIC};
    ASSERT_TRUE(InitIndexes(p.node, 1 << 20, /*wipe=*/false, 1 << 20));
    // Clearing the flag makes block 2 look pruned although its data is still on disk. The status
    // is guarded by cs_main, and it is put back after the check.
    WITH_LOCK(cs_main, p.At(2)->nStatus &= ~BLOCK_HAVE_DATA);
    EXPECT_FALSE(StartIndexBackgroundSync(p.node));
    EXPECT_TRUE(p.UiShown("Index \"basic block filter index\" needs block data that has been pruned.\nRestart with -reindex to rebuild "
                          "(re-downloading the entire blockchain), or remove \"basic\" from -blockfilterindex to disable."));
    WITH_LOCK(cs_main, p.At(2)->nStatus |= BLOCK_HAVE_DATA);
    for (auto* index : p.node.indexes) index->Stop();
    // The list holds plain pointers to indexes that the registry owns. They are stopped first,
    // then dropped from the list, and only then destroyed, so no pointer to a dead index is left.
    p.node.indexes.clear();
    DestroyAllBlockFilterIndexes();
    g_enabled_filter_types.clear();
}

TEST(BlockFilterIndexThreads, LookupsRunBesideTheSync)
{
    ::TempDir dir{"tw_bfi_threads"};
    TxIndexTestNode n{dir.path()};
    ASSERT_TRUE(n.Load());
    ASSERT_TRUE(n.Mine(30));
    n.Flush();
    const BlockFilterIndexExpected expected{BlockFilterIndexExpectedChain(n, BlockFilterType::BASIC)};
    std::vector<const CBlockIndex*> blocks;
    // The readers get a fixed list of blocks and so never walk the chain while this thread mines.
    // Blocks added later are not in it, which keeps each h within the expected filters.
    for (int h = 0; h <= n.Tip()->nHeight; ++h) blocks.push_back(n.At(h));

    auto index{MakeBlockFilterIndexProbe(n)};
    ASSERT_TRUE(index->Init());
    std::atomic<bool> stop{false};
    // The readers only count, and the main thread judges the total after joining them.
    std::atomic<int> mismatches{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            while (!stop) {
                // A block not appended yet has no entry: only answers are checked.
                for (int h = 0; h < static_cast<int>(blocks.size()); ++h) {
                    if (t == 0) {
                        BlockFilter filter;
                        if (index->LookupFilter(blocks[h], filter)) {
                            if (filter.GetHash() != expected.filters[h].GetHash()) ++mismatches;
                            ++answered;
                        }
                    } else if (t == 1) {
                        uint256 header;
                        if (index->LookupFilterHeader(blocks[h], header)) {
                            if (header != expected.headers[h]) ++mismatches;
                            ++answered;
                        }
                    } else {
                        std::vector<uint256> hashes;
                        // Succeeds once heights 0 to h are all indexed. The last hash belongs to
                        // blocks[h], so it is compared with the expected filter of the same
                        // height.
                        if (index->LookupFilterHashRange(0, blocks[h], hashes)) {
                            if (hashes.back() != expected.filters[h].GetHash()) ++mismatches;
                            ++answered;
                        }
                    }
                }
                std::this_thread::yield();
            }
        });
    }
    ASSERT_TRUE(index->StartBackgroundSync());
    // New blocks reach the index through notifications while the readers run.
    ASSERT_TRUE(BlockFilterIndexWaitFor([&] { return index->GetSummary().synced; }));
    ASSERT_TRUE(n.Mine(3));
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());
    // Without a minimum number of answers, zero mismatches could also mean that each lookup had
    // failed and nothing was compared.
    ASSERT_TRUE(BlockFilterIndexWaitFor([&] { return answered.load() > 300; }));
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    BlockFilterIndexExpectChain(*index, n, "after the readers");
}

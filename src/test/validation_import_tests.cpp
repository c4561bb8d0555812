// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <chain.h>
#include <flatfile.h>
#include <logging.h>
#include <primitives/block.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

/** One node mines the blocks, others import them from files the test writes. */
struct ImportTestEnv {
    // Declared before source because the node's data directory lies beneath it. Members are built
    // in this order and destroyed in reverse, so the node goes before the directory object.
    TempDir dir{"tw_import"};
    RegtestTestNode source{dir / "source"};
    std::vector<CBlock> blocks; // genesis first
    const CScript script{RegtestNodeScript(0x11)};

    // Mines n blocks on the source node and reads each one back from its storage, so that
    // blocks[h] is the block at height h. The vector ends up with n + 1 entries: ImportTestEnv
    // env{4} gives blocks[0], the genesis, to blocks[4], the tip.
    explicit ImportTestEnv(int n)
    {
        // Mock time and the log category are settings outside this object. The destructor puts
        // both back so that the next test doesn't inherit them.
        SetMockTime(1'800'000'000);
        GetLogger().EnableCategory(VLog::REINDEX);
        EXPECT_TRUE(source.Start());
        const CBlockIndex* tip{source.Mine(n, script)};
        EXPECT_NE(tip, nullptr);
        // The bound is inclusive, because height 0 is stored as well.
        for (int h = 0; h <= n; ++h) {
            CBlock block;
            EXPECT_TRUE(source.chainman->m_blockman.ReadBlock(block, *tip->GetAncestor(h)));
            blocks.push_back(block);
        }
    }
    ~ImportTestEnv()
    {
        GetLogger().DisableCategory(VLog::REINDEX);
        SetMockTime(0);
    }

    // Builds an intact record: the stated size is exactly that of the block serialised with its
    // witness data. Tests that need a wrong size call RawRecord directly.
    std::vector<std::byte> Record(const CBlock& block) const
    {
        DataStream body;
        body << TX_WITH_WITNESS(block);
        return RawRecord(body.size(), std::span<const std::byte>{body.data(), body.size()});
    }
    // The stated size is a separate argument and is never compared with the body, which lets a
    // test write a record that lies about its length.
    std::vector<std::byte> RawRecord(uint64_t size, std::span<const std::byte> body) const
    {
        DataStream ss;
        // The size goes out as eight bytes because it is a uint64_t. With the four magic bytes
        // before it, the block data begins 12 bytes into the record, which is where the 12 in the
        // offset checks below comes from.
        ss << source.params.MessageStart() << size;
        ss.write(body);
        return {ss.begin(), ss.end()};
    }
    /** Writes the pieces one after the other; returns the offset at which each began. */
    std::vector<uint64_t> WriteFile(const fs::path& path, const std::vector<std::vector<std::byte>>& pieces) const
    {
        std::vector<uint64_t> offsets;
        // Mode "wb" truncates, so a path used again, as zeros.dat is in a loop below, holds only
        // the pieces of the latest call.
        AutoFile file{fsbridge::fopen(path, "wb")};
        uint64_t pos{0};
        for (const auto& piece : pieces) {
            // Noted before the test for an empty piece, so offsets[i] belongs to pieces[i] in
            // every case. An empty piece shares its offset with the piece after it.
            offsets.push_back(pos);
            if (piece.empty()) continue;
            file.write(piece);
            pos += piece.size();
        }
        // Closed by hand because a buffered write may fail only at this point, and because the
        // importer opens the same path next and must find all the bytes there.
        EXPECT_EQ(file.fclose(), 0);
        return offsets;
    }
    // Runs one import. With dbp and unknown_parent left null it acts as -loadblock does, on a file
    // foreign to the node. With both given it acts as a reindex over the node's own file. The cap
    // limits the read buffer and is lowered by the window test.
    static void Import(RegtestTestNode& node, const fs::path& path, FlatFilePos* dbp = nullptr,
                       std::multimap<uint256, FlatFilePos>* unknown_parent = nullptr, uint64_t cap = MAX_EXTERNAL_BLOCK_FILE_BUFFER)
    {
        AutoFile file{fsbridge::fopen(path, "rb")};
        // A fatal failure here returns from this helper only; the calling test carries on with its
        // own checks.
        ASSERT_FALSE(file.IsNull());
        node.chainman->LoadExternalBlockFile(file, dbp, unknown_parent, cap);
        EXPECT_TRUE(file.IsNull()) << "the file is handed back to the system";
    }
    /** A started node that knows the genesis only. */
    std::unique_ptr<RegtestTestNode> Importer(const std::string& name)
    {
        auto node{std::make_unique<RegtestTestNode>(dir / name)};
        EXPECT_TRUE(node->Start());
        return node;
    }
    // True only when the index has an entry for the block and that entry also has block data. An
    // unknown hash and an entry known by its header alone both give false.
    bool Has(RegtestTestNode& node, int height)
    {
        LOCK(cs_main);
        const CBlockIndex* entry{node.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(blocks[height]))};
        return entry && (entry->nStatus & BLOCK_HAVE_DATA);
    }
};

// The vector value-initialises its elements, so every byte is zero.
std::vector<std::byte> ImportZeros(size_t n) { return std::vector<std::byte>(n); }

} // namespace

// The three sizes cover an empty file, one too short for the 12 bytes that precede a block, and a
// long run without any magic. Each must end in a normal summary of zero blocks, with no complaint
// about the data and no fatal notification.
TEST(Import, ZerosAndEmptyFilesLoadNothing)
{
    ImportTestEnv env{1};
    auto node{env.Importer("zeros")};
    // Read before the imports so that the check at the end can show that they leave the I/O
    // priority as they found it.
    const int prio_before{GetIoPriority()};
    for (const size_t size : {size_t{0}, size_t{7}, size_t{100'000}}) {
        env.WriteFile(env.dir / "zeros.dat", {ImportZeros(size)});
        // A new capture for each size, so that the summary of an earlier round can't satisfy this
        // round's check.
        LogCapture log;
        ImportTestEnv::Import(*node, env.dir / "zeros.dat");
        EXPECT_TRUE(log.Contains("Loaded 0 blocks from external file in ")) << size;
        EXPECT_FALSE(log.Contains("unexpected data")) << size;
        EXPECT_TRUE(node->notifications.Fatal().empty());
    }
    EXPECT_EQ(GetIoPriority(), prio_before);
}

// Mixes four bad records with blocks 1 to 4 and expects all four blocks to arrive. Each kind of
// damage has its own way of being passed over, and only the undecodable block may be logged as
// unexpected data.
TEST(Import, DamagedRecordsAreSkippedAndTheScanGoesOn)
{
    ImportTestEnv env{4};
    auto node{env.Importer("damaged")};
    const auto rec = [&](int h) { return env.Record(env.blocks[h]); };
    const std::vector<std::byte> body300(300, std::byte{0x55});

    // A header of block 1 followed by a transaction count that cannot be decoded.
    DataStream undecodable;
    undecodable << static_cast<const CBlockHeader&>(env.blocks[1]);
    // The byte 0xff announces that the count follows in eight bytes, and the value given is far
    // above any count that could be read. Decoding therefore fails after a valid header, not at
    // the header itself.
    undecodable << uint8_t{0xff} << uint64_t{0xffffffffffffULL};
    undecodable.write(std::span<const std::byte>{body300.data(), 100});
    // A version-1 header stating a size above its 2,400,000-byte bound, with the bytes there.
    CBlockHeader v1{env.blocks[1]};
    v1.fHeaderV2 = false;
    DataStream oversize;
    // Only the header is serialised. The remaining bytes of the stated 2,400,001 are supplied by
    // the pieces that follow it, block 2 and the zeros, so the record doesn't run past the end of
    // the file.
    oversize << v1;

    std::vector<std::vector<std::byte>> pieces{
        env.RawRecord(165, std::span<const std::byte>{body300.data(), 165}),              // 0: size 165
        env.RawRecord(uint64_t{1} << 40, std::span<const std::byte>{body300.data(), 200}), // 1: beyond the file
        env.RawRecord(undecodable.size(), std::span<const std::byte>{undecodable.data(), undecodable.size()}), // 2
        rec(1),                                                                              // 3
        env.RawRecord(2'400'001, std::span<const std::byte>{oversize.data(), oversize.size()}), // 4: oversize
        rec(2),                                                                              // 5: inside its span
        ImportZeros(2'400'001),
        rec(3),
        rec(4),
    };
    // The offsets are kept because the expected log line is computed from where the third piece
    // begins and how long it is.
    const std::vector<uint64_t> offsets{env.WriteFile(env.dir / "damaged.dat", pieces)};
    LogCapture log;
    ImportTestEnv::Import(*node, env.dir / "damaged.dat");
    EXPECT_TRUE(log.Contains("Loaded 4 blocks from external file in ")) << log.Text();
    // Block 2 matters most here. It lies within the length claimed by the oversize record, so it
    // is found only if the scan resumes inside that span instead of jumping over it.
    for (int h = 1; h <= 4; ++h) EXPECT_TRUE(env.Has(*node, h)) << h;
    // The undecodable block is passed over as a whole: the line names its last byte.
    const uint64_t undecodable_end{offsets[2] + pieces[2].size()};
    EXPECT_TRUE(log.Contains(strprintf("LoadExternalBlockFile: unexpected data at file offset 0x%x - ", undecodable_end - 1))) << log.Text();
    // Equal first and last positions mean a single occurrence, since the check above has already
    // shown that there is one. The records with size 165, with size 2^40 and with the oversize
    // header were thus skipped without this message.
    EXPECT_EQ(log.Text().find("unexpected data"), log.Text().rfind("unexpected data")) << "only one record was undecodable";
    EXPECT_TRUE(node->notifications.Fatal().empty());
    // The accepted blocks activate like any other.
    ASSERT_TRUE(node->Activate());
    EXPECT_EQ(node->Tip()->nHeight, 4);
}

// Forces the buffer to move many times. The two zero runs and the filler record alone make 40 + 40
// + 12 = 92 KiB, above the 64 KiB that the size assertion asks for with a 16 KiB cap.
TEST(Import, LargeFileIsReadThroughAWindow)
{
    ImportTestEnv env{6};
    auto node{env.Importer("window")};
    const uint64_t cap{16 * 1024};
    const std::vector<std::byte> filler(40 * 1024, std::byte{0});
    std::vector<std::vector<std::byte>> pieces;
    pieces.push_back(env.Record(env.blocks[1]));
    pieces.push_back(env.Record(env.blocks[2]));
    // A record too big to re-read within the window: skipped, the scan resumes after its magic.
    pieces.push_back(env.RawRecord(12 * 1024, std::span<const std::byte>{filler.data(), 12 * 1024}));
    pieces.push_back(env.Record(env.blocks[3]));
    // This run is longer than the whole window, so block 3 and block 4 can never be in the buffer
    // together. The run at the end does the same for the tail of the file.
    pieces.push_back(filler);
    for (int h = 4; h <= 6; ++h) pieces.push_back(env.Record(env.blocks[h]));
    pieces.push_back(filler);
    const std::vector<uint64_t> offsets{env.WriteFile(env.dir / "big.dat", pieces)};
    ASSERT_GT(fs::file_size(env.dir / "big.dat"), 4 * cap);

    LogCapture log;
    // The two nulls keep the import in -loadblock mode; they are spelled out only because the cap
    // is the last parameter.
    ImportTestEnv::Import(*node, env.dir / "big.dat", nullptr, nullptr, cap);
    EXPECT_TRUE(log.Contains("Loaded 6 blocks from external file in ")) << log.Text();
    // The line names the start of the skipped record, unlike the undecodable block in the test
    // above, whose last byte is named.
    EXPECT_TRUE(log.Contains(strprintf("LoadExternalBlockFile: unexpected data at file offset 0x%x - ", offsets[2]))) << log.Text();
    ASSERT_TRUE(node->Activate());
    EXPECT_EQ(node->Tip()->nHeight, 6);
}

// Two imports into the same node. The first file has block 2 before block 1, so only block 1 is
// taken. The second starts with the genesis and block 1, both known by then, and adds blocks 2 and
// 3.
TEST(Import, LoadblockSkipsUnknownParentsAndKnownBlocksAreNotReread)
{
    ImportTestEnv env{3};
    auto node{env.Importer("loadblock")};
    env.WriteFile(env.dir / "a.dat", {env.Record(env.blocks[2]), env.Record(env.blocks[1])});
    {
        LogCapture log;
        ImportTestEnv::Import(*node, env.dir / "a.dat");
        EXPECT_TRUE(log.Contains("Loaded 1 blocks from external file in "));
        EXPECT_TRUE(log.Contains(strprintf("LoadExternalBlockFile: Out of order block %s, parent %s not known",
                                           GetBlockIdentity(env.blocks[2]).ToString(), GetBlockIdentity(env.blocks[1]).ToString())));
        // Without an unknown_parent map nothing remembers block 2, so the arrival of its parent
        // later in the same file doesn't bring it back.
        EXPECT_FALSE(log.Contains("Processing out of order child"));
    }
    EXPECT_TRUE(env.Has(*node, 1));
    EXPECT_FALSE(env.Has(*node, 2));

    // Known blocks are judged by their header alone: their damaged bodies are never read.
    std::vector<std::byte> damaged{env.Record(env.blocks[1])};
    // Leaves the 12 bytes of magic and size and the first 166 bytes of the block alone and
    // overwrites everything from offset 178 on. The stated size stays right, so the scan can still
    // step to the next record.
    for (size_t i = 12 + 166; i < damaged.size(); ++i) damaged[i] = std::byte{0xff};
    env.WriteFile(env.dir / "b.dat", {env.Record(env.blocks[0]), damaged, env.Record(env.blocks[2]), env.Record(env.blocks[3])});
    LogCapture log;
    ImportTestEnv::Import(*node, env.dir / "b.dat");
    EXPECT_TRUE(log.Contains("Loaded 2 blocks from external file in ")) << log.Text();
    EXPECT_FALSE(log.Contains("unexpected data"));
    EXPECT_FALSE(log.Contains("Block Import: already had block")) << "neither the genesis nor height 1 is reported";
}

// In the first file 0 is taken, 2 waits, 1 is taken and releases 2, and 4 waits: three loaded. In
// the second file 5 waits, then 3 is taken and releases 4 from the first file, which releases 5:
// again three loaded.
TEST(Import, ReindexAcceptsChildrenBeforeParentsWithinAndAcrossFiles)
{
    ImportTestEnv env{5};
    // The node's own block files, written out of order, and no block index.
    RegtestTestNode node{env.dir / "reindex"};
    const fs::path blocks{node.datadir / "blocks"};
    const auto rec = [&](int h) { return env.Record(env.blocks[h]); };
    env.WriteFile(blocks / "blk00000.dat", {rec(0), rec(2), rec(1), rec(4)});
    env.WriteFile(blocks / "blk00001.dat", {rec(5), rec(3)});
    // Load, unlike the Start used by the other tests, leaves the node with its files unindexed and
    // without a tip, as the next two lines confirm. The test then makes the import calls itself.
    ASSERT_TRUE(node.Load(/*reindex=*/true));
    ASSERT_FALSE(node.chainman->m_blockman.m_files_indexed.load());
    ASSERT_EQ(node.Tip(), nullptr);

    // Shared by both calls on purpose: block 4 is left waiting by the first file and finds its
    // parent only in the second. It must be empty at the end, or a child was never picked up.
    std::multimap<uint256, FlatFilePos> unknown_parent;
    LogCapture log;
    for (int n = 0; n < 2; ++n) {
        // Tells the import which block file it is reading, so that entries can point into that
        // file. Each file starts at offset 0.
        FlatFilePos pos{n, 0};
        ImportTestEnv::Import(node, blocks / strprintf("blk%05u.dat", n), &pos, &unknown_parent);
    }
    EXPECT_TRUE(unknown_parent.empty());
    size_t summaries{0};
    // The comparison binds tighter than the addition, so each matching line adds one.
    for (const std::string& line : log.lines) summaries += line.find("Loaded 3 blocks from external file in ") != std::string::npos;
    EXPECT_EQ(summaries, 2U) << log.Text();
    const auto hash = [&](int h) { return GetBlockIdentity(env.blocks[h]).ToString(); };
    EXPECT_TRUE(log.Contains(strprintf("LoadExternalBlockFile: Out of order block %s, parent %s not known", hash(2), hash(1))));
    EXPECT_TRUE(log.Contains(strprintf("LoadExternalBlockFile: Processing out of order child %s of %s", hash(2), hash(1))));
    EXPECT_TRUE(log.Contains(strprintf("LoadExternalBlockFile: Processing out of order child %s of %s", hash(4), hash(3))));
    EXPECT_TRUE(log.Contains(strprintf("LoadExternalBlockFile: Processing out of order child %s of %s", hash(5), hash(4))));
    // The genesis came first on an empty chain: it was activated at once.
    ASSERT_NE(node.Tip(), nullptr);
    EXPECT_EQ(node.Tip()->nHeight, 0);
    {
        LOCK(cs_main);
        // Recorded where they lie, not written again.
        const CBlockIndex* b3{node.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(env.blocks[3]))};
        ASSERT_NE(b3, nullptr);
        EXPECT_EQ(b3->nFile, 1);
        // In the second file block 3 follows block 5, so its data begins after the whole record of
        // block 5 and the 12 bytes of its own magic and size.
        EXPECT_EQ(b3->nDataOffset, env.Record(env.blocks[5]).size() + 12);
        EXPECT_FALSE(fs::exists(blocks / "blk00002.dat"));
    }
    // Load left this flag false. Both files have been read by now, so the test sets it itself
    // before activating.
    node.chainman->m_blockman.m_files_indexed = true;
    ASSERT_TRUE(node.Activate());
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(env.blocks[5]));
}

TEST(Import, ARecordWhoseLengthIsNotItsBlocksIsPassedOver)
{
    ImportTestEnv env{3};
    DataStream body;
    body << TX_WITH_WITNESS(env.blocks[2]);
    // Unsigned, while the delta of a case is signed. Adding -1 wraps to one less, as intended: a
    // block of 300 bytes gets a record stating 299.
    const uint64_t size{body.size()};
    const std::span<const std::byte> bytes{body.data(), body.size()};
    struct Case {
        std::string what;
        bool reindex;
        //! The length the damaged record of block 2 states, against the block's size.
        int64_t delta;
        std::string why;
    };
    const std::string longer{strprintf("the record states %u block bytes, but its block takes %u", size + 69, size)};
    // Each kind of wrong length is tried in both modes. A length too great decodes the block and
    // then finds bytes left over; one too small stops the decoder at the limit.
    const Case cases[]{
        {"-loadblock, 69 bytes more", false, 69, longer},
        {"-loadblock, one byte less", false, -1, "past buffer limit"},
        {"reindex, 69 bytes more", true, 69, longer},
        {"reindex, one byte less", true, -1, "past buffer limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The damaged record, then the block's intact one: the scan passes over the first and takes the second.
        const std::vector<std::vector<std::byte>> pieces{env.Record(env.blocks[0]), env.Record(env.blocks[1]),
                                                         env.RawRecord(size + c.delta, bytes), env.Record(env.blocks[2]),
                                                         env.Record(env.blocks[3])};
        std::unique_ptr<RegtestTestNode> node;
        fs::path file;
        std::multimap<uint256, FlatFilePos> unknown_parent;
        FlatFilePos pos{0, 0};
        LogCapture log;
        if (c.reindex) {
            // The delta is part of the name, giving reindex69 and reindex-1, so that no case
            // starts from the data directory of another.
            node = std::make_unique<RegtestTestNode>(env.dir / strprintf("reindex%d", c.delta));
            file = node->datadir / "blocks" / "blk00000.dat";
            env.WriteFile(file, pieces);
            ASSERT_TRUE(node->Load(/*reindex=*/true));
            ImportTestEnv::Import(*node, file, &pos, &unknown_parent);
        } else {
            node = env.Importer(strprintf("loadblock%d", c.delta));
            file = env.dir / strprintf("loadblock%d.dat", c.delta);
            env.WriteFile(file, pieces);
            ImportTestEnv::Import(*node, file);
        }
        // A reindex begins with an empty index and counts the genesis as loaded, which makes 4. A
        // started node knows the genesis already and counts only blocks 1 to 3.
        EXPECT_TRUE(log.Contains(strprintf("Loaded %d blocks from external file in ", c.reindex ? 4 : 3))) << log.Text();
        EXPECT_TRUE(log.Contains("LoadExternalBlockFile: unexpected data at file offset ")) << log.Text();
        EXPECT_TRUE(log.Contains(c.why)) << log.Text();
        for (int h = 1; h <= 3; ++h) EXPECT_TRUE(env.Has(*node, h)) << h;
        if (c.reindex) {
            // The entry names the intact record, never the damaged one.
            LOCK(cs_main);
            const CBlockIndex* b2{node->chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(env.blocks[2]))};
            ASSERT_NE(b2, nullptr);
            // Sums the bytes really written for the genesis, block 1 and the damaged record, not
            // the length that record states, then adds the 12 bytes ahead of the intact block.
            EXPECT_EQ(b2->nDataOffset, pieces[0].size() + pieces[1].size() + pieces[2].size() + 12);
        }
    }
}

// The interrupt is raised before the import starts, so not even the first block may be stored. The
// I/O priority must be restored on this early way out too.
TEST(Import, ShutdownEndsTheImportWithoutTheSummary)
{
    ImportTestEnv env{2};
    auto node{env.Importer("interrupt")};
    env.WriteFile(env.dir / "a.dat", {env.Record(env.blocks[1]), env.Record(env.blocks[2])});
    const int prio_before{GetIoPriority()};
    ASSERT_TRUE(node->interrupt());
    LogCapture log;
    ImportTestEnv::Import(*node, env.dir / "a.dat");
    EXPECT_FALSE(log.Contains("Loaded "));
    EXPECT_FALSE(env.Has(*node, 1));
    EXPECT_EQ(GetIoPriority(), prio_before);
    ASSERT_TRUE(node->interrupt.Reset());
}

// With 1001 blocks there is exactly one reportable height, 1000, and one more block above it.
// Height 0 is also a multiple of 1000 but isn't reported, so the count must be 1.
TEST(Import, KnownBlocksReportEveryThousandthHeight)
{
    ImportTestEnv env{1001};
    std::vector<std::vector<std::byte>> pieces;
    for (const CBlock& block : env.blocks) pieces.push_back(env.Record(block));
    env.WriteFile(env.dir / "all.dat", pieces);
    // The source has every block already.
    LogCapture log;
    ImportTestEnv::Import(env.source, env.dir / "all.dat");
    EXPECT_TRUE(log.Contains("Loaded 0 blocks from external file in "));
    EXPECT_TRUE(log.Contains(strprintf("Block Import: already had block %s at height 1000", GetBlockIdentity(env.blocks[1000]).ToString())));
    size_t reported{0};
    for (const std::string& line : log.lines) reported += line.find("Block Import: already had block") != std::string::npos;
    EXPECT_EQ(reported, 1U);
}

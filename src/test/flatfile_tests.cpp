// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <flatfile.h>

#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

constexpr size_t FLATFILE_TEST_CHUNK{16'777'216};

uint64_t FlatFileTestSize(const fs::path& p) { return fs::file_size(p); }

std::string FlatFileTestContent(const fs::path& p)
{
    const auto [ok, bytes] = ReadFileBytes(p);
    EXPECT_TRUE(ok) << fs::PathToString(p);
    return bytes;
}

} // namespace

TEST(FlatFilePosTest, NullTextAndRecordForm)
{
    const FlatFilePos null_pos;
    EXPECT_TRUE(null_pos.IsNull());
    EXPECT_EQ(null_pos.nFile, -1);
    EXPECT_EQ(null_pos.ToString(), "FlatFilePos(nFile=-1, nPos=0)");

    const FlatFilePos pos{7, 0x1'0000'0000ULL};
    EXPECT_FALSE(pos.IsNull());
    EXPECT_EQ(pos.ToString(), "FlatFilePos(nFile=7, nPos=4294967296)");

    // VARINT digits worked by hand: 128 -> 80 00, 2^32 -> 8e fe fe ff 00.
    struct Case {
        FlatFilePos pos;
        std::string hex;
    };
    for (const Case& c : {Case{{0, 0}, "0000"}, Case{{128, 127}, "80007f"}, Case{{1, 0x1'0000'0000ULL}, "018efefeff00"}}) {
        DataStream s;
        s << c.pos;
        EXPECT_EQ(HexStr(s), c.hex);
        FlatFilePos back;
        s >> back;
        EXPECT_EQ(back, c.pos);
    }
    DataStream neg;
    EXPECT_THROW(neg << FlatFilePos(-1, 0), std::ios_base::failure);
}

TEST(FlatFileSeqTest, NamesAndChunkSize)
{
    TempDir dir{"tw_flatfile"};
    const FlatFileSeq seq{dir.path(), "blk", FLATFILE_TEST_CHUNK};
    EXPECT_EQ(seq.FileName(FlatFilePos{7, 999}), dir / "blk00007.dat");
    EXPECT_EQ(seq.FileName(FlatFilePos{123456, 0}), dir / "blk123456.dat");
    EXPECT_EQ(FlatFileSeq(dir.path(), "rev", 1).FileName(FlatFilePos{0, 0}), dir / "rev00000.dat");

    try {
        FlatFileSeq bad{dir.path(), "blk", 0};
        FAIL() << "a zero chunk size was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
}

TEST(FlatFileSeqTest, OpenCases)
{
    TempDir dir{"tw_flatfile"};
    const fs::path seq_dir = dir / "nested" / "blocks";
    const FlatFileSeq seq{seq_dir, "blk", FLATFILE_TEST_CHUNK};

    {
        LogCapture log;
        EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
        EXPECT_EQ(seq.Open(FlatFilePos{}, /*read_only=*/true), nullptr);
        EXPECT_TRUE(log.lines.empty());
    }
    {
        LogCapture log;
        EXPECT_EQ(seq.Open(FlatFilePos{3, 0}, /*read_only=*/true), nullptr);
        EXPECT_TRUE(log.Contains("Unable to open file " + fs::PathToString(seq_dir / "blk00003.dat")));
        EXPECT_FALSE(fs::exists(seq_dir / "blk00003.dat"));
    }

    // Read-write creates the file and its missing directories.
    std::FILE* f = seq.Open(FlatFilePos{3, 0});
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, f), 10u);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(FlatFileTestContent(seq_dir / "blk00003.dat"), "0123456789");

    // Opening an existing file for writing keeps its bytes and stands at the offset.
    f = seq.Open(FlatFilePos{3, 4});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::ftell(f), 4);
    ASSERT_EQ(std::fwrite("ab", 1, 2, f), 2u);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(FlatFileTestContent(seq_dir / "blk00003.dat"), "0123ab6789");

    f = seq.Open(FlatFilePos{3, 8}, /*read_only=*/true);
    ASSERT_NE(f, nullptr);
    char buf[4]{};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 2u);
    EXPECT_EQ(std::string(buf, 2), "89");
    std::fclose(f);

    // A path that cannot be a file (a directory of that name) fails and logs.
    fs::create_directories(seq_dir / "blk00004.dat");
    LogCapture log;
    EXPECT_EQ(seq.Open(FlatFilePos{4, 0}), nullptr);
    EXPECT_TRUE(log.Contains("Unable to open file " + fs::PathToString(seq_dir / "blk00004.dat")));
}

TEST(FlatFileSeqTest, AllocateInWholeChunksFromTheOffset)
{
    TempDir dir{"tw_flatfile"};
    const FlatFileSeq seq{dir.path(), "blk", FLATFILE_TEST_CHUNK};
    const fs::path file = dir / "blk00000.dat";

    struct Case {
        uint64_t offset;
        size_t add;
        size_t grown;
        uint64_t size_after;
    };
    const Case cases[]{
        {0, 1, 16'777'216, 16'777'216},
        {100, 1000, 0, 16'777'216},
        {16'777'000, 1000, 16'777'432, 33'554'432},
        {33'554'432, 0, 0, 33'554'432},
    };
    for (const Case& c : cases) {
        bool out_of_space{true};
        EXPECT_EQ(seq.Allocate(FlatFilePos{0, c.offset}, c.add, out_of_space), c.grown) << c.offset;
        EXPECT_FALSE(out_of_space);
        EXPECT_EQ(FlatFileTestSize(file), c.size_after) << c.offset;
    }
}

TEST(FlatFileSeqTest, AllocateRefusedForSpaceLeavesTheFile)
{
    TempDir dir{"tw_flatfile"};
    // A chunk no disk can hold.
    const FlatFileSeq seq{dir.path(), "rev", size_t{1} << 62};
    const fs::path file = dir / "rev00001.dat";
    ASSERT_TRUE(WriteFileBytes(file, "undo"));
    bool out_of_space{false};
    EXPECT_EQ(seq.Allocate(FlatFilePos{1, 0}, 10, out_of_space), 0u);
    EXPECT_TRUE(out_of_space);
    EXPECT_EQ(FlatFileTestContent(file), "undo");

    // A missing file refused for space is not created either.
    EXPECT_EQ(seq.Allocate(FlatFilePos{2, 0}, 1, out_of_space), 0u);
    EXPECT_TRUE(out_of_space);
    EXPECT_FALSE(fs::exists(dir / "rev00002.dat"));
}

TEST(FlatFileSeqTest, FlushWithAndWithoutFinalize)
{
    TempDir dir{"tw_flatfile"};
    const FlatFileSeq seq{dir.path(), "blk", 16384};
    bool out_of_space{false};
    ASSERT_EQ(seq.Allocate(FlatFilePos{0, 0}, 5000, out_of_space), 16384u);
    std::FILE* f = seq.Open(FlatFilePos{0, 0});
    ASSERT_NE(f, nullptr);
    const std::string data(5000, 'B');
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(std::fclose(f), 0);

    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 5000}));
    EXPECT_EQ(FlatFileTestSize(dir / "blk00000.dat"), 16384u);
    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 5000}, /*finalize=*/true));
    EXPECT_EQ(FlatFileTestContent(dir / "blk00000.dat"), data);

    // A missing file is created; finalized at offset 0 it stays empty.
    EXPECT_TRUE(seq.Flush(FlatFilePos{9, 0}, /*finalize=*/true));
    ASSERT_TRUE(fs::exists(dir / "blk00009.dat"));
    EXPECT_EQ(FlatFileTestSize(dir / "blk00009.dat"), 0u);

    // A file that cannot be opened fails with its line.
    fs::create_directories(dir / "blk00010.dat");
    LogCapture log;
    EXPECT_FALSE(seq.Flush(FlatFilePos{10, 0}));
    EXPECT_TRUE(log.Contains("Flush: failed to open file 10"));
}

TEST(FlatFileSeqTest, TheWriteGuardIsAskedBeforeEveryWritableOpenByName)
{
    TempDir dir{"tw_flatfile"};
    const fs::path blocks{dir / "blocks"};
    fs::create_directories(blocks);
    bool allowed{true};
    int asked{0};
    const FlatFileSeq seq{blocks, "blk", 16384, [&] {
                              ++asked;
                              return allowed;
                          }};
    bool out_of_space{false};
    ASSERT_EQ(seq.Allocate(FlatFilePos{0, 0}, 100, out_of_space), 16384u);
    EXPECT_EQ(asked, 1);
    // Within the chunk nothing is opened, and nothing asked.
    EXPECT_EQ(seq.Allocate(FlatFilePos{0, 100}, 100, out_of_space), 0u);
    EXPECT_EQ(asked, 1);

    // Refused: no writable open, growth or sync makes anything, not even the directory; reads go on.
    allowed = false;
    fs::rename(blocks, dir / "away");
    LogCapture log;
    EXPECT_EQ(seq.Open(FlatFilePos{0, 0}), nullptr);
    EXPECT_FALSE(log.Contains("Unable to open file"));
    // Asked before the free space: a refusal is never taken for a full disk, even for a size no disk holds.
    EXPECT_EQ(seq.Allocate(FlatFilePos{1, 0}, size_t{1} << 62, out_of_space), 0u);
    EXPECT_FALSE(out_of_space);
    EXPECT_FALSE(seq.Flush(FlatFilePos{0, 100}));
    EXPECT_EQ(asked, 4);
    EXPECT_FALSE(fs::exists(blocks));
    fs::rename(dir / "away", blocks);
    std::FILE* read{seq.Open(FlatFilePos{0, 0}, /*read_only=*/true)};
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::fclose(read), 0);
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(FlatFileTestSize(blocks / "blk00000.dat"), 16384u);
}

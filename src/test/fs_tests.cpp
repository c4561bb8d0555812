// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/fs.h>

#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(FsTest, PathArithmetic)
{
    const fs::path dir = fs::PathFromString("/data/node");
    const fs::path joined = dir / "settings.json";
    EXPECT_EQ(fs::PathToString(joined), "/data/node/settings.json");
    // An absolute right-hand operand replaces the left side, so nothing of /data/node survives
    // this join.
    EXPECT_EQ(fs::PathToString(dir / fs::PathFromString("/etc/x.conf")), "/etc/x.conf");
    // Suffixes extend the file name and keep the path type.
    const fs::path tmp = joined + ".bak" + ".tmp";
    EXPECT_EQ(fs::PathToString(tmp), "/data/node/settings.json.bak.tmp");
    // Appending with += changes the path in place, so it runs on a copy; joined must stay intact
    // for the parent_path check below.
    fs::path p = joined;
    p += ".new";
    EXPECT_EQ(fs::PathToString(p), "/data/node/settings.json.new");
    EXPECT_EQ(fs::PathToString(joined.parent_path()), "/data/node");
    // Normalizing drops "." and cancels "b/.." but keeps the trailing separator.
    EXPECT_EQ(fs::PathToString(fs::PathFromString("a/./b/../c/").lexically_normal()), "a/c/");
    EXPECT_TRUE(dir.has_root_directory());
    EXPECT_FALSE(fs::PathFromString("rel/x").has_root_directory());
    EXPECT_EQ(fs::u8path("caf\xc3\xa9").utf8string(), "caf\xc3\xa9");
    EXPECT_EQ(fs::PathToString(fs::MakePathFromString("w/\xe2\x82\xac")), "w/\xe2\x82\xac");
}

TEST(FsTest, AbsPathJoin)
{
    struct Case {
        std::string base, path, out;
    };
    // A base ending in a separator gains no second one, and an absolute path discards the base.
    const std::vector<Case> cases{
        {"/base", "", "/base"},
        {"/base", "file", "/base/file"},
        {"/base/", "sub/file", "/base/sub/file"},
        {"/base", "/abs/file", "/abs/file"},
        {"/", "x", "/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::PathToString(fsbridge::AbsPathJoin(fs::PathFromString(c.base), fs::PathFromString(c.path))), c.out);
    }
}

TEST(FsDeathTest, AbsPathJoinNeedsAnAbsoluteBase)
{
    // The threadsafe style runs the test binary afresh for the child instead of only forking, so
    // other threads' state cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fsbridge::AbsPathJoin(fs::PathFromString("relative"), fs::PathFromString("x")), "");
}

TEST(FsTest, QuotePath)
{
    // Both the double quote and & get an & in front, then the whole is wrapped in quotes: &"&
    // turns into &&, &" and &&. A single quote passes unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "\"\""},
        {"/tmp/wallet", "\"/tmp/wallet\""},
        {"a\"b", "\"a&\"b\""},
        {"a&b", "\"a&&b\""},
        {"&\"&", "\"&&&\"&&\""},
        {"it's", "\"it's\""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(QuotePath(in), out);
        EXPECT_EQ(QuotePath(fs::PathToString(fs::PathFromString(in))), out);
    }
}

TEST(FsTest, OpenFile)
{
    TempDir dir;
    const fs::path file = dir / "f.dat";
    EXPECT_EQ(fsbridge::fopen(file, "rb"), nullptr); // missing

    FILE* f = fsbridge::fopen(file, "wbx");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("abc", 1, 3, f), 3U);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(fsbridge::OpenFile(file, "wbx"), nullptr); // exclusive creation refuses an existing file

    f = fsbridge::OpenFile(file, "rb");
    ASSERT_NE(f, nullptr);
    // Zero-filled and larger than the content: the read stops at end of file after 3 bytes, and
    // the zeros left terminate the string built below.
    char buf[8]{};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 3U);
    EXPECT_EQ(std::string(buf), "abc");
    std::fclose(f);

    const fsbridge::FopenFn opener = fsbridge::fopen;
    // Append mode does not truncate, so the size stays 3.
    f = opener(file, "ab");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(fs::file_size(file), 3U);
    // Opening for writing creates no missing parent directories.
    EXPECT_EQ(fsbridge::fopen(dir / "no" / "such" / "dir", "wb"), nullptr);
}

} // namespace

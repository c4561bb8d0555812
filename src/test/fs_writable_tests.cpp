/*
 * Checks IsDirectoryWritable on a fresh temporary directory, a plain file, a missing path and a
 * read-only directory; directories must yield a bool, the others a std::runtime_error.
 */
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/fs_writable.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

TEST(IsDirectoryWritable, WritableReadOnlyAndNotADirectory)
{
    TempDir dir;
    EXPECT_TRUE(IsDirectoryWritable(dir.path()));
    // The probe file is removed again.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const fs::path file = dir / "plain";
    FILE* f = fsbridge::fopen(file, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Caught by hand because the exact message is compared, which EXPECT_THROW cannot do.
    try {
        IsDirectoryWritable(file);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Path " + fs::PathToString(file) + " is not a directory");
    }
    EXPECT_THROW(IsDirectoryWritable(dir / "missing"), std::runtime_error);

    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    // The superuser may write anywhere; the answer must then be true, otherwise false.
    EXPECT_EQ(IsDirectoryWritable(ro), geteuid() == 0);
    // The emptiness check covers both outcomes, including a probe the superuser managed to create.
    fs::permissions(ro, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(ro));
}

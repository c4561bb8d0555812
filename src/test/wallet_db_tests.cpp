// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wallet_db_tests {

/** A file of size bytes, zero but for patch at offset. */
void WriteWithBytesAt(const fs::path& path, size_t size, size_t offset, const std::vector<uint8_t>& patch)
{
    std::string bytes(size, '\0');
    // Writing stops at the end of the file, so a patch never makes the file longer than size. An
    // empty patch leaves it all zero.
    for (size_t i = 0; i < patch.size() && offset + i < size; ++i) bytes[offset + i] = static_cast<char>(patch[i]);
    ASSERT_TRUE(WriteFileBytes(path, bytes));
}

/** An SQLite-looking file: the header text, then the message start at offset 68. */
void WriteSQLiteHead(const fs::path& path, size_t size, const std::string& header, const MessageStartChars& start)
{
    std::string bytes(size, '\0');
    // The replaced range is as long as the header, so the total size stays as asked. This holds
    // while size is at least the header length, which is true of the calls here, 511 bytes being
    // the smallest.
    bytes.replace(0, header.size(), header);
    for (size_t i = 0; i < start.size() && 68 + i < size; ++i) bytes[68 + i] = static_cast<char>(start[i]);
    ASSERT_TRUE(WriteFileBytes(path, bytes));
}

} // namespace wallet_db_tests

TEST(WalletDbTest, LegacyFileTest)
{
    using wallet_db_tests::WriteWithBytesAt;
    TempDir dir{"tw_walletdb"};
    struct Case {
        const char* name;
        size_t size;
        std::vector<uint8_t> magic;
        bool expected;
    };
    // Both byte orders spell the same number: 62 31 05 00 read little-endian and 00 05 31 62 read
    // big-endian are 0x00053162. The size limit is a minimum, as 4095 fails while 8192 passes.
    const std::vector<Case> cases{
        {"4096 bytes, little-endian magic", 4096, {0x62, 0x31, 0x05, 0x00}, true},
        {"4096 bytes, big-endian magic", 4096, {0x00, 0x05, 0x31, 0x62}, true},
        {"4095 bytes", 4095, {0x62, 0x31, 0x05, 0x00}, false},
        {"larger file", 8192, {0x00, 0x05, 0x31, 0x62}, true},
        {"one byte off", 4096, {0x62, 0x31, 0x05, 0x01}, false},
        {"no magic", 4096, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One path is reused, so each write has to replace the file before it. The 4095-byte row
        // follows 4096-byte ones and would wrongly pass if the old length remained.
        const fs::path file{dir / "legacy"};
        WriteWithBytesAt(file, c.size, 12, c.magic);
        EXPECT_EQ(wallet::IsBDBFile(file), c.expected);
    }
    EXPECT_FALSE(wallet::IsBDBFile(dir / "missing"));
    // A directory's size cannot be read: that is logged, and the read that follows fails.
    fs::create_directories(dir / "adir");
    // Capturing starts only now, so the lines checked below come from the directory probe and not
    // from the table or the missing file.
    LogCapture log;
    EXPECT_FALSE(wallet::IsBDBFile(dir / "adir"));
    EXPECT_TRUE(log.Contains("Error reading file_size: "));
    EXPECT_TRUE(log.Contains("[" + fs::PathToString(dir / "adir") + "]"));
}

TEST(WalletDbTest, SQLiteFileTestIsPerNetwork)
{
    using wallet_db_tests::WriteSQLiteHead;
    // The chain must be selected before Params() is read below, since the message start belongs to
    // the selected network.
    const SelectedChain regtest{ChainType::REGTEST};
    TempDir dir{"tw_walletdb"};
    // The text has 15 characters, and the length 16 takes in its terminating zero byte, which is
    // part of the SQLite header. The row ending in "3X" has a letter in that place and must fail.
    const std::string header{"SQLite format 3", 16};
    const MessageStartChars ours{Params().MessageStart()};
    const MessageStartChars main_net{0xfc, 0xe1, 0x1e, 0xc1};
    struct Case {
        const char* name;
        size_t size;
        std::string header;
        MessageStartChars start;
        bool expected;
    };
    // Size, header and message start are each broken alone while the other two stay right, so
    // every failing row points to one check.
    const std::vector<Case> cases{
        {"512 bytes of this network", 512, header, ours, true},
        {"511 bytes", 511, header, ours, false},
        {"another network", 512, header, main_net, false},
        {"header without its zero byte", 512, "SQLite format 3X", ours, false},
        {"another header", 4096, std::string{"SQLite format 4", 16}, ours, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file{dir / "wallet.dat"};
        WriteSQLiteHead(file, c.size, c.header, c.start);
        EXPECT_EQ(wallet::IsSQLiteFile(file), c.expected);
    }
    EXPECT_FALSE(wallet::IsSQLiteFile(dir / "missing"));

    // The same bytes are a wallet of the main network there.
    const SelectedChain main{ChainType::MAIN};
    // The table above refused these same header and start bytes under regtest. IsSQLiteFile
    // compares with the network selected when it is called, so the chain has to be switched first.
    WriteSQLiteHead(dir / "main.dat", 512, header, main_net);
    EXPECT_TRUE(wallet::IsSQLiteFile(dir / "main.dat"));
}

TEST(WalletDbTest, WalletFileNames)
{
    TempDir dir{"tw_walletdb"};
    const fs::path wallet_dir{dir / "w"};
    fs::create_directories(wallet_dir);
    ASSERT_TRUE(WriteFileBytes(dir / "plain.dat", "x"));
    fs::create_symlink(dir / "plain.dat", dir / "link.dat");
    fs::create_symlink(wallet_dir, dir / "dirlink");

    EXPECT_EQ(wallet::SqliteWalletFile(wallet_dir), wallet_dir / "wallet.dat");
    // SqliteWalletFile appends the file name without looking at what the path is, even below a
    // regular file. LegacyWalletFile, tested next, does look.
    EXPECT_EQ(wallet::SqliteWalletFile(dir / "plain.dat"), dir / "plain.dat" / "wallet.dat");

    struct Case {
        fs::path path;
        fs::path expected;
    };
    // A path to a regular file is returned as it is, and anything else, a missing path included,
    // gets wallet.dat appended. Links are followed to decide the kind, but the returned path keeps
    // the link's own name.
    const std::vector<Case> cases{
        {dir / "plain.dat", dir / "plain.dat"},
        {dir / "link.dat", dir / "link.dat"},
        {wallet_dir, wallet_dir / "wallet.dat"},
        {dir / "dirlink", dir / "dirlink" / "wallet.dat"},
        {dir / "missing", dir / "missing" / "wallet.dat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wallet::LegacyWalletFile(c.path), c.expected) << c.path;
    }
}

TEST(WalletDbTest, ApplyDatabaseArgs)
{
    struct Case {
        const char* name;
        // Three states are needed: an unset option must leave the field alone, while an explicit
        // false must overwrite it.
        std::optional<bool> setting;
        bool field_before;
        bool expected;
    };
    const std::vector<Case> cases{
        {"unset keeps false", std::nullopt, false, false},
        {"unset keeps true", std::nullopt, true, true},
        {"set", true, false, true},
        {"negated", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForcedSettings settings;
        // The condition asks whether a setting is present, not whether it is true; the "negated"
        // row holds false and still gets forced.
        if (c.setting) settings.Force("-unsafesqlitesync", *c.setting);
        wallet::DatabaseOptions options;
        options.use_unsafe_sync = c.field_before;
        wallet::ApplyDatabaseArgs(g_args_manager, options);
        EXPECT_EQ(options.use_unsafe_sync, c.expected);
    }
}

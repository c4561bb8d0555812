// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/db.h>
#include <wallet/walletutil.h>

#include <common/args.h>
#include <logging.h>
#include <test/util/chainselect.h>
#include <test/util/debuglogfile.h>
#include <test/util/forced_settings.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace wallet_discovery_tests {

using Listing = std::vector<std::pair<std::string, std::string>>;

/** The warning lines of a debug log file, each from its "[warning] " marker on, without the newline. */
std::vector<std::string> Warnings(const fs::path& log)
{
    const auto [ok, text] = ReadFileBytes(log);
    EXPECT_TRUE(ok);
    std::vector<std::string> out;
    size_t start{0};
    while (start < text.size()) {
        const size_t end{std::min(text.find('\n', start), text.size())};
        const std::string line{text.substr(start, end - start)};
        if (const size_t at{line.find("[warning] ")}; at != std::string::npos) out.push_back(line.substr(at + 10));
        start = end + 1;
    }
    return out;
}

Listing List(const fs::path& wallet_dir)
{
    Listing out;
    for (const auto& [path, format] : wallet::ListDatabases(wallet_dir)) out.emplace_back(fs::PathToString(path), format);
    return out;
}

Listing Sorted(Listing l)
{
    std::sort(l.begin(), l.end());
    return l;
}

fs::path LegacyFixture()
{
    return fs::PathFromString(TW_TEST_DATA_DIR "/legacy_wallet/simple_le.dat");
}

void CopyLegacy(const fs::path& to)
{
    fs::create_directories(to.parent_path());
    ASSERT_TRUE(fs::copy_file(LegacyFixture(), to));
}

void MakeSQLiteWallet(const fs::path& path)
{
    ASSERT_NE(OpenTestSQLiteDatabase(path), nullptr);
}

/** Hands everything below root to the unprivileged user a child switches to (see AsUnprivileged). */
void GiveToUnprivileged(const fs::path& root)
{
    if (geteuid() != 0) return;
    ASSERT_EQ(::lchown(fs::PathToString(root).c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator{root}) {
        ASSERT_EQ(::lchown(fs::PathToString(entry.path()).c_str(), 65534, 65534), 0);
    }
}

/** Drops to an unprivileged user when running as root (permissions do not bind root); false on failure. */
bool AsUnprivileged()
{
    if (geteuid() != 0) return true;
    return setgid(65534) == 0 && setuid(65534) == 0;
}

/** The child of an unprivileged walk: args are the wallet directory, a debug log file and the data
 *  directory (the walk leaves out its blocks); the wallets listed, "|", and the warnings logged, each
 *  ended by ";". */
std::string ListUnprivileged(const std::vector<std::string>& args)
{
    if (args.size() != 3) return "bad arguments";
    if (!AsUnprivileged()) return "cannot drop privileges";
    const SelectedChain chain{ChainType::REGTEST};
    ForcedSettings settings;
    settings.Force("-datadir", args[2]);
    g_args_manager.ResetPathCache();
    const fs::path log_file{fs::u8path(args[1])};
    std::string out;
    {
        DebugLogFile log{log_file};
        for (const auto& [name, format] : List(fs::u8path(args[0]))) out += name + "=" + format + ";";
    }
    out += "|";
    for (const std::string& w : Warnings(log_file)) out += w + ";";
    return out;
}
const ChildTextPartRegistration LIST_UNPRIVILEGED{"WalletDiscoveryTest.ListUnprivileged", &ListUnprivileged};

/** A regtest data directory set with -datadir for the test's life, and a debug log file beside it. */
class WalletDiscoveryTest : public ::testing::Test, public WalletDbTestDir
{
protected:
    TempDir top{"tw_walletdisc"};
    fs::path datadir{top / "data"};
    fs::path log_file{top / "debug.log"};
    ForcedSettings settings;

    void SetUp() override
    {
        fs::create_directories(datadir);
        settings.Force("-datadir", fs::PathToString(datadir));
        g_args_manager.ResetPathCache();
    }
    void TearDown() override
    {
        settings.Clear();
        g_args_manager.ResetPathCache();
    }
    fs::path NetDir() const { return g_args_manager.DataDirPath(/*net_specific=*/true); }
};

} // namespace wallet_discovery_tests

using wallet_discovery_tests::WalletDiscoveryTest;

TEST_F(WalletDiscoveryTest, MissingDirectoryGivesOneWarning)
{
    using namespace wallet_discovery_tests;
    const fs::path missing{top / "no-such-dir"};
    {
        DebugLogFile log{log_file};
        EXPECT_TRUE(List(missing).empty());
    }
    EXPECT_EQ(Warnings(log_file), std::vector<std::string>{"Error scanning directory entries under " +
                                                           fs::PathToString(missing) + ": No such file or directory"});
}

TEST_F(WalletDiscoveryTest, WalletsDirectoryContents)
{
    using namespace wallet_discovery_tests;
    const fs::path wallets{top / "wallets"};
    MakeSQLiteWallet(wallets);                       // top-level "wallet.dat": the empty name
    CopyLegacy(wallets / "old.dat");                 // a legacy file under another name
    CopyLegacy(wallets / "old.dat.bak");             // backups are never listed
    MakeSQLiteWallet(top / "elsewhere");
    fs::copy_file(top / "elsewhere" / "wallet.dat", wallets / "other.sqlite"); // SQLite under another name: not listed
    MakeSQLiteWallet(wallets / "A" / "B");           // nested: only A/B
    CopyLegacy(wallets / "C" / "wallet.dat");        // a legacy wallet directory
    fs::create_directories(wallets / "empty");
    ASSERT_TRUE(WriteFileBytes(wallets / "notes.txt", "not a wallet"));
    fs::create_directory_symlink(wallets / "A" / "B", wallets / "L");     // a link to a wallet directory
    fs::create_symlink(wallets / "old.dat", wallets / "linked.dat");       // a link to a legacy file: not listed
    fs::create_symlink(wallets / "loop", wallets / "loop");               // cannot be examined: skipped with a warning
    Listing found;
    {
        DebugLogFile log{log_file};
        found = List(wallets);
    }
    EXPECT_EQ(Sorted(found), (Listing{{"", "sqlite"}, {"A/B", "sqlite"}, {"C", "bdb"}, {"L", "sqlite"}, {"old.dat", "bdb"}}));
    // The link is listed once: never descended into, so nothing below it shows up again.
    const std::vector<std::string> warnings{Warnings(log_file)};
    EXPECT_EQ(warnings.size(), 4U);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Not recursively searching symlink/reparse point at '" + fs::PathToString(wallets / "L") + "'"),
              1);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Not recursively searching symlink/reparse point at '" + fs::PathToString(wallets / "linked.dat") + "'"),
              1);
    const std::string loop{fs::PathToString(wallets / "loop")};
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Not recursively searching symlink/reparse point at '" + loop + "'"), 1);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
                  return w.starts_with("Error while scanning wallet dir item: ") && w.ends_with(" [" + loop + "].");
              }),
              1);
}

TEST_F(WalletDiscoveryTest, DataDirectoryWithoutWalletsSkipsNodeDirectories)
{
    using namespace wallet_discovery_tests;
    const fs::path net{NetDir()};
    for (const char* name : {"blktree", "blocks", "chainstate", "coins", "database", "indexes", "regtest", "signet", "testnet3"}) {
        SCOPED_TRACE(name);
        MakeSQLiteWallet(net / name / "w");
        MakeSQLiteWallet(net / name);
    }
    MakeSQLiteWallet(net / "mine");
    MakeSQLiteWallet(net / "deep" / "blocks");  // a "blocks" elsewhere is no node directory
    // No "wallets" subdirectory: the network's data directory is the wallets directory.
    EXPECT_EQ(GetWalletDir(), net);
    Listing found;
    {
        DebugLogFile log{log_file};
        found = List(GetWalletDir());
    }
    EXPECT_EQ(Sorted(found), (Listing{{"deep/blocks", "sqlite"}, {"mine", "sqlite"}}));
    EXPECT_TRUE(Warnings(log_file).empty());
}

TEST_F(WalletDiscoveryTest, UnreadableSubdirectoryEndsTheWalk)
{
    using namespace wallet_discovery_tests;
    const fs::path wallets{top / "wallets"};
    for (const char* name : {"w1", "w2", "w3", "w4", "w5"}) MakeSQLiteWallet(wallets / name);
    MakeSQLiteWallet(wallets / "locked");
    // What the walk meets before the unreadable directory, in the order the directory gives.
    Listing before;
    for (const auto& entry : fs::directory_iterator{wallets}) {
        const std::string name{fs::PathToString(entry.path().filename())};
        if (name == "locked") break;
        before.emplace_back(name, "sqlite");
    }
    ASSERT_EQ(::chmod(fs::PathToString(top.path()).c_str(), 0755), 0);
    GiveToUnprivileged(wallets);
    GiveToUnprivileged(top.path());
    ASSERT_EQ(::chmod(fs::PathToString(wallets / "locked").c_str(), 0), 0);
    const std::string result{RunChildForText(ChildCall{.part = "WalletDiscoveryTest.ListUnprivileged",
                                                       .args = {fs::PathToString(wallets), fs::PathToString(log_file), fs::PathToString(datadir)}})};
    ::chmod(fs::PathToString(wallets / "locked").c_str(), 0755);
    std::string expected;
    for (const auto& [name, format] : before) expected += name + "=" + format + ";";
    expected += "|Error scanning directory entries under " + fs::PathToString(wallets) + ": Permission denied;";
    EXPECT_EQ(result, expected);
}

TEST_F(WalletDiscoveryTest, WalletDirectoryChoice)
{
    using namespace wallet_discovery_tests;
    const fs::path net{NetDir()};
    fs::create_directories(net);
    // Neither -walletdir nor a "wallets" subdirectory: the data directory itself.
    EXPECT_EQ(GetWalletDir(), net);
    fs::create_directories(net / "wallets");
    EXPECT_EQ(GetWalletDir(), net / "wallets");

    const fs::path custom{top / "custom"};
    fs::create_directories(custom);
    ASSERT_TRUE(WriteFileBytes(top / "a-file", "x"));
    struct Case {
        const char* name;
        fs::path walletdir;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"an existing directory", custom, custom},
        {"a file", top / "a-file", {}},
        {"a missing directory", top / "missing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForcedSettings walletdir;
        walletdir.Force("-walletdir", fs::PathToString(c.walletdir));
        EXPECT_EQ(GetWalletDir(), c.expected);
        // Nothing is created.
        EXPECT_EQ(fs::exists(c.walletdir), c.name != std::string{"a missing directory"});
    }
}

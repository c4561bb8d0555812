// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletdb.h>

#include <chainparams.h>
#include <common/args.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wallet_open_tests {

using wallet::DatabaseFormat;
using wallet::DatabaseOptions;
using wallet::DatabaseStatus;

fs::path LegacyFixture()
{
    return fs::PathFromString(TW_TEST_DATA_DIR "/legacy_wallet/simple_le.dat");
}

/** Makes an SQLite wallet of the selected network at path and closes it. */
void MakeSQLiteWallet(const fs::path& path)
{
    ASSERT_NE(OpenTestSQLiteDatabase(path), nullptr);
}

/** Writes bytes over the file at offset. */
void Patch(const fs::path& file, size_t offset, const std::string& bytes)
{
    auto [ok, data] = ReadFileBytes(file);
    ASSERT_TRUE(ok);
    ASSERT_LE(offset + bytes.size(), data.size());
    data.replace(offset, bytes.size(), bytes);
    ASSERT_TRUE(WriteFileBytes(file, data));
}

void CopyLegacy(const fs::path& to)
{
    fs::create_directories(to.parent_path());
    ASSERT_TRUE(fs::copy_file(LegacyFixture(), to));
}

struct Opened {
    bool opened{false};
    std::string format;
    DatabaseStatus status{DatabaseStatus::SUCCESS};
    std::string error;
    //! Both texts of the error are the same.
    bool untranslated{false};
};

Opened Open(const fs::path& path, const DatabaseOptions& options)
{
    Opened out;
    bilingual_str error;
    // Marks what the call must set, so an unset status or error shows.
    out.status = DatabaseStatus::FAILED_ALREADY_LOADED;
    auto db = wallet::MakeWalletDatabase(path, options, out.status, error);
    out.opened = db != nullptr;
    if (db) out.format = db->Format();
    out.error = error.original;
    out.untranslated = error.original == error.translated;
    return out;
}

DatabaseOptions Options(bool existing, bool create, std::optional<DatabaseFormat> format)
{
    DatabaseOptions options;
    options.require_existing = existing;
    options.require_create = create;
    options.require_format = format;
    return options;
}

/** The child of a path that cannot be examined: args are the test's directory, the directory it
 *  locks and the wallet path below it; opens as an unprivileged user, "opened" or "refused", the
 *  status and the error, split by "|". */
std::string OpenUnprivileged(const std::vector<std::string>& args)
{
    if (args.size() != 3) return "bad arguments";
    const SelectedChain chain{ChainType::REGTEST};
    ::chmod(args[0].c_str(), 0755);
    ::chmod(args[1].c_str(), 0);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return "cannot drop privileges";
    const Opened got{Open(fs::u8path(args[2]), Options(false, false, {}))};
    std::string out{got.opened ? "opened" : "refused"};
    out += "|" + std::to_string(static_cast<int>(got.status)) + "|" + got.error;
    return out;
}
const ChildTextPartRegistration OPEN_UNPRIVILEGED{"WalletOpenTest.OpenUnprivileged", &OpenUnprivileged};

class WalletOpenTest : public ::testing::Test, public WalletDbTestDir
{
};

} // namespace wallet_open_tests

using wallet_open_tests::WalletOpenTest;

TEST_F(WalletOpenTest, DecisionTable)
{
    using namespace wallet_open_tests;
    struct Case {
        const char* name;
        //! Lays out what is at the path before opening.
        std::function<void(const fs::path&)> setup;
        DatabaseOptions options;
        bool opened;
        std::string format;
        DatabaseStatus status;
        //! The error, "%s" standing for the path's text; empty when none is expected.
        std::string error;
    };
    const auto nothing = [](const fs::path&) {};
    const auto empty_dir = [](const fs::path& p) { fs::create_directories(p); };
    const auto sqlite = [](const fs::path& p) { MakeSQLiteWallet(p); };
    const auto other_network = [](const fs::path& p) {
        MakeSQLiteWallet(p);
        const MessageStartChars main_start{CreateChainParams(g_args_manager, ChainType::MAIN)->MessageStart()};
        Patch(p / "wallet.dat", 68, std::string(main_start.begin(), main_start.end()));
    };
    const auto legacy_dir = [](const fs::path& p) { CopyLegacy(p / "wallet.dat"); };
    const auto legacy_file = [](const fs::path& p) { CopyLegacy(p); };
    const std::string not_found{"Failed to load database path '%s'. Path does not exist."};
    const std::string exists{"Failed to create database path '%s'. Database already exists."};
    const std::string not_required{"Failed to load database path '%s'. Data is not in required format."};
    const std::string no_berkeley{"Failed to open database path '%s'. Build does not support Berkeley DB database format."};
    const std::string unrecognized{"Failed to load database path '%s'. Data is not in recognized format."};
    using F = DatabaseFormat;
    using S = DatabaseStatus;
    const std::vector<Case> cases{
        {"missing path is created as SQLite", nothing, Options(false, false, {}), true, "sqlite", S::SUCCESS, ""},
        {"missing path, SQLite asked for", nothing, Options(false, true, F::SQLITE), true, "sqlite", S::SUCCESS, ""},
        {"missing path, existing required", nothing, Options(true, false, {}), false, "", S::FAILED_NOT_FOUND, not_found},
        {"missing path, both required", nothing, Options(true, true, {}), false, "", S::FAILED_NOT_FOUND, not_found},
        {"missing path, read-write legacy", nothing, Options(false, false, F::BERKELEY), false, "", S::FAILED_BAD_FORMAT, no_berkeley},
        {"missing path, swapped legacy", nothing, Options(false, true, F::BERKELEY_SWAP), false, "", S::FAILED_BAD_FORMAT, no_berkeley},
        {"empty directory becomes SQLite", empty_dir, Options(false, false, {}), true, "sqlite", S::SUCCESS, ""},
        {"empty directory, existing required", empty_dir, Options(true, false, {}), false, "", S::FAILED_BAD_FORMAT, unrecognized},
        {"empty directory, creation required", empty_dir, Options(false, true, {}), true, "sqlite", S::SUCCESS, ""},
        {"SQLite wallet opens", sqlite, Options(true, false, {}), true, "sqlite", S::SUCCESS, ""},
        {"SQLite wallet, creation required", sqlite, Options(false, true, {}), false, "", S::FAILED_ALREADY_EXISTS, exists},
        {"SQLite wallet, creation required, other format", sqlite, Options(false, true, F::BERKELEY_RO), false, "", S::FAILED_ALREADY_EXISTS, exists},
        {"SQLite wallet, both required", sqlite, Options(true, true, {}), false, "", S::FAILED_ALREADY_EXISTS, exists},
        {"SQLite wallet, legacy required", sqlite, Options(true, false, F::BERKELEY_RO), false, "", S::FAILED_BAD_FORMAT, not_required},
        {"SQLite wallet of another network", other_network, Options(true, false, {}), false, "", S::FAILED_BAD_FORMAT, unrecognized},
        {"legacy wallet, default options", legacy_dir, Options(false, false, {}), false, "", S::FAILED_BAD_FORMAT, no_berkeley},
        {"legacy wallet, read-write legacy", legacy_dir, Options(true, false, F::BERKELEY), false, "", S::FAILED_BAD_FORMAT, no_berkeley},
        {"legacy wallet, read-only", legacy_dir, Options(true, false, F::BERKELEY_RO), true, "bdb_ro", S::SUCCESS, ""},
        {"legacy wallet, SQLite required", legacy_dir, Options(true, false, F::SQLITE), false, "", S::FAILED_BAD_FORMAT, not_required},
        {"legacy wallet, swapped legacy", legacy_dir, Options(true, false, F::BERKELEY_SWAP), false, "", S::FAILED_BAD_FORMAT, not_required},
        {"legacy wallet, creation required", legacy_dir, Options(false, true, F::BERKELEY_RO), false, "", S::FAILED_ALREADY_EXISTS, exists},
        {"legacy wallet as a plain file", legacy_file, Options(true, false, F::BERKELEY_RO), true, "bdb_ro", S::SUCCESS, ""},
        {"legacy plain file, default options", legacy_file, Options(false, false, {}), false, "", S::FAILED_BAD_FORMAT, no_berkeley},
    };
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path{dir / ("w" + std::to_string(n++))};
        c.setup(path);
        const bool existed{fs::exists(fs::symlink_status(path))};
        const Opened got{wallet_open_tests::Open(path, c.options)};
        EXPECT_EQ(got.opened, c.opened);
        EXPECT_EQ(got.format, c.format);
        EXPECT_EQ(got.status, c.status);
        std::string expected_error{c.error};
        if (const size_t at{expected_error.find("%s")}; at != std::string::npos) {
            expected_error.replace(at, 2, fs::PathToString(path));
        }
        EXPECT_EQ(got.error, expected_error);
        EXPECT_TRUE(got.untranslated);
        // A refusal leaves nothing new behind.
        if (!got.opened && !existed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        }
    }
    // The empty directory that was opened holds its new database now.
    EXPECT_TRUE(wallet::IsSQLiteFile(dir / "w6" / "wallet.dat"));
}

TEST_F(WalletOpenTest, BothFormatsAreAmbiguous)
{
    using namespace wallet_open_tests;
    // One file cannot carry both heads (the B-tree magic lies inside the SQLite header text), so the
    // wallet file is a pipe whose writer shows the legacy head to the first reader and an SQLite head
    // of this network to the second: each format test then passes on its own read.
    fs::create_directories(wallet_path);
    ASSERT_EQ(::mkfifo(fs::PathToString(wallet_file).c_str(), 0600), 0);
    std::string legacy_head(16, '\0');
    legacy_head.replace(12, 4, std::string{"\x62\x31\x05\x00", 4});
    std::string sqlite_head(72, '\0');
    sqlite_head.replace(0, 16, std::string{"SQLite format 3\0", 16});
    const MessageStartChars start{Params().MessageStart()};
    sqlite_head.replace(68, 4, std::string(start.begin(), start.end()));
    // Tells when the pipe is opened and when a reader closes it.
    const int notify{::inotify_init1(IN_NONBLOCK)};
    ASSERT_GE(notify, 0);
    ASSERT_GE(::inotify_add_watch(notify, fs::PathToString(wallet_file).c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    std::thread writer{[&] {
        // Every wait ends by this time, so that a missing reader fails the test instead of hanging it.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
        std::deque<uint32_t> events;
        const auto wait_for = [&](uint32_t mask) {
            while (std::chrono::steady_clock::now() < deadline) {
                while (!events.empty()) {
                    const uint32_t got{events.front()};
                    events.pop_front();
                    if (got & mask) return true;
                }
                pollfd pfd{notify, POLLIN, 0};
                if (::poll(&pfd, 1, 10) != 1) continue;
                alignas(inotify_event) char buf[4096];
                const ssize_t n{::read(notify, buf, sizeof(buf))};
                for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                    const auto* ev{reinterpret_cast<const inotify_event*>(buf + at)};
                    events.push_back(ev->mask);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            return false;
        };
        int fd{-1};
        while ((fd = ::open(fs::PathToString(wallet_file).c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        if (fd < 0) return;
        // The writer stays open between the two readers, so the second one finds it there and reads
        // only what is written after the first one has gone.
        if (::write(fd, legacy_head.data(), legacy_head.size()) == static_cast<ssize_t>(legacy_head.size()) &&
            wait_for(IN_CLOSE_NOWRITE) && wait_for(IN_OPEN)) {
            const ssize_t written{::write(fd, sqlite_head.data(), sqlite_head.size())};
            (void)written;
        }
        ::close(fd);
    }};
    const Opened got{Open(wallet_path, Options(false, false, {}))};
    writer.join();
    ::close(notify);
    EXPECT_FALSE(got.opened);
    EXPECT_EQ(got.status, DatabaseStatus::FAILED_BAD_FORMAT);
    EXPECT_EQ(got.error, "Failed to load database path '" + fs::PathToString(wallet_path) + "'. Data is in ambiguous format.");
    EXPECT_TRUE(got.untranslated);
}

TEST_F(WalletOpenTest, FactoryOutcomePassesThrough)
{
    using namespace wallet_open_tests;
    // An SQLite wallet whose schema version is not ours fails the factory's verification.
    const fs::path bad_version{dir / "bad_version"};
    MakeSQLiteWallet(bad_version);
    Patch(bad_version / "wallet.dat", 60, std::string{"\0\0\0\x07", 4});
    Opened got{Open(bad_version, Options(true, false, {}))};
    EXPECT_FALSE(got.opened);
    EXPECT_EQ(got.status, DatabaseStatus::FAILED_VERIFY);
    EXPECT_EQ(got.error, "SQLiteDatabase: Unknown sqlite wallet schema version 7. Only version 0 is supported");
    // Without verification the same file opens.
    DatabaseOptions no_verify{Options(true, false, {})};
    no_verify.verify = false;
    EXPECT_TRUE(Open(bad_version, no_verify).opened);

    // A file with the B-tree magic but no valid pages: the legacy reader fails to load it.
    const fs::path broken{dir / "broken"};
    std::string bytes(4096, '\0');
    bytes.replace(12, 4, std::string{"\x62\x31\x05\x00", 4});
    fs::create_directories(broken);
    ASSERT_TRUE(WriteFileBytes(broken / "wallet.dat", bytes));
    got = Open(broken, Options(true, false, DatabaseFormat::BERKELEY_RO));
    EXPECT_FALSE(got.opened);
    EXPECT_EQ(got.status, DatabaseStatus::FAILED_LOAD);
    EXPECT_FALSE(got.error.empty());
    // The reader's own reason comes through, not a message of the opening.
    EXPECT_EQ(got.error.find("Failed to"), std::string::npos);
}

TEST_F(WalletOpenTest, PathThatCannotBeExaminedIsABadPath)
{
    using namespace wallet_open_tests;
    const fs::path locked{dir / "locked"};
    fs::create_directories(locked);
    const fs::path path{locked / "w"};
    // The checks run in a child as an unprivileged user: root may look into any directory.
    const std::string result{RunChildForText(ChildCall{.part = "WalletOpenTest.OpenUnprivileged",
                                                       .args = {fs::PathToString(dir.path()), fs::PathToString(locked), fs::PathToString(path)}})};
    ::chmod(fs::PathToString(locked).c_str(), 0755);
    EXPECT_EQ(result, "refused|" + std::to_string(static_cast<int>(DatabaseStatus::FAILED_BAD_PATH)) +
                          "|Failed to access database path '" + fs::PathToString(path) + "': Permission denied");
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A wallet creation killed at any moment, with or without a passphrase, leaves either nothing under the
// wallet's name or the whole wallet: a load then finds the wallet whole, or reports it missing, and a
// second creation of the name makes it (replacing what the killed one left) or finds it made.

#include <wallet/wallet.h>

#include <test/util/killed_child.h>
#include <test/util/wallet_requests.h>
#include <test/util/walletdb.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace wallet_create_kill_tests {
namespace {

using wallet::CWallet;
using wallet::DatabaseStatus;

/**
 * args: the wallets directory, the wallet's name, its passphrase ("" for none) and where the child
 * stops: "write:N" or "commit:N" (the Nth write or commit of the SQLite layer), "rename" or "dirsync"
 * (the new file's move to its name and the sync of its directory), each reporting 1 and held there;
 * "run" reports 1 as the creation starts and runs on. Report 2 once the creation returned; held there.
 */
void CreateInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 4) _exit(2);
    WalletRequestFixture fixture{/*blocks=*/0};
    const fs::path wallet_dir{fs::u8path(args[0])};
    fixture.settings.Force("-walletdir", fs::PathToString(wallet_dir));
    const std::string& stop{args[3]};
    int writes{0};
    int commits{0};
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) {
        std::string point;
        if (p == wallet::SQLiteTestPoint::WRITE) point = "write:" + std::to_string(++writes);
        if (p == wallet::SQLiteTestPoint::TXN_COMMIT) point = "commit:" + std::to_string(++commits);
        if (point == stop) {
            report(1);
            HoldChildForKill();
        }
        return false;
    }};
    if (stop == "rename" || stop == "dirsync") StopChildAtDurableStep(stop, wallet_dir, report);
    if (stop == "run") report(1);
    if (!fixture.CreateNew(args[1], wallet::WALLET_FLAG_DESCRIPTORS, args[2])) _exit(3);
    report(2);
    HoldChildForKill();
}
const ChildPartRegistration CREATE_CHILD{"WalletCreateKill.Create", &CreateInChild};

class WalletCreateKillTest : public ::testing::Test, public WalletRequestFixture
{
protected:
    WalletCreateKillTest() : WalletRequestFixture{/*blocks=*/0} {}
};

TEST_F(WalletCreateKillTest, AKilledCreationLeavesNoWalletOrTheWholeOne)
{
    struct Case {
        std::string passphrase;
        std::string stop;
        //! The report the kill follows, and how long after it.
        uint32_t kill_on;
        std::chrono::microseconds delay;
        //! Whether the wallet must be there after the kill (none: either).
        std::optional<bool> made;
    };
    using std::chrono::microseconds;
    const std::string pass{"kill pass"};
    const std::vector<Case> cases{
        // The first records, the default descriptors' transaction, the version and best block after it.
        {"", "write:1", 1, microseconds{0}, false},
        {"", "write:20", 1, microseconds{0}, false},
        {"", "commit:1", 1, microseconds{0}, false},
        {"", "rename", 1, microseconds{0}, true},
        {"", "dirsync", 1, microseconds{0}, true},
        {"", "done", 2, microseconds{0}, true},
        // Encrypted: the blank wallet's records, the encryption's commit, the keys made encrypted.
        {pass, "write:2", 1, microseconds{0}, false},
        {pass, "commit:1", 1, microseconds{0}, false},
        {pass, "write:30", 1, microseconds{0}, false},
        {pass, "commit:2", 1, microseconds{0}, false},
        {pass, "rename", 1, microseconds{0}, true},
        {pass, "done", 2, microseconds{0}, true},
        // At moments after the start that fall where they fall.
        {pass, "run", 1, microseconds{100000}, std::nullopt},
        {pass, "run", 1, microseconds{400000}, std::nullopt},
        {"", "run", 1, microseconds{200000}, std::nullopt},
    };
    int n{0};
    for (const Case& c : cases) {
        const std::string name{"w" + std::to_string(n++)};
        SCOPED_TRACE(name + " " + (c.passphrase.empty() ? "unencrypted " : "encrypted ") + c.stop + " +" +
                     std::to_string(c.delay.count()) + "us");
        const ChildCall call{.part = "WalletCreateKill.Create", .args = {fs::PathToString(wallet_dir), name, c.passphrase, c.stop}};
        const KilledChild killed{RunAndKillChildOnReport(call, [&](uint32_t r) { return r >= c.kill_on; }, c.delay)};
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;
        ASSERT_GE(killed.last_report, c.kill_on);

        std::shared_ptr<CWallet> w{Load(name)};
        if (c.made) {
            EXPECT_EQ(bool{w}, *c.made) << error.original;
        }
        if (w) {
            // Whole: its keys, encrypted when asked, and no trace of the building left beside it.
            EXPECT_EQ(w->IsCrypted(), !c.passphrase.empty());
            EXPECT_EQ(WITH_LOCK(w->cs_wallet, return w->GetActiveScriptPubKeyMans().size()), 6U);
            if (!c.passphrase.empty()) {
                EXPECT_TRUE(w->Unlock(SecureString{c.passphrase.begin(), c.passphrase.end()}));
            }
            EXPECT_FALSE(fs::exists(wallet::CreatingWalletFile(wallet_dir / name)));
            Unload(std::move(w));
            EXPECT_FALSE(CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS, c.passphrase));
            EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
            EXPECT_TRUE(error.original.ends_with("Database already exists.")) << error.original;
            continue;
        }
        EXPECT_EQ(status, DatabaseStatus::FAILED_NOT_FOUND) << error.original;
        EXPECT_FALSE(fs::exists(wallet::SqliteWalletFile(wallet_dir / name)));
        // The creation is made again, replacing what the killed one left (and saying so).
        const bool left{fs::exists(wallet::CreatingWalletFile(wallet_dir / name))};
        w = CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS, c.passphrase);
        ASSERT_TRUE(w) << error.original;
        EXPECT_EQ(warnings.size(), left ? 1U : 0U);
        EXPECT_EQ(w->IsCrypted(), !c.passphrase.empty());
        EXPECT_FALSE(fs::exists(wallet::CreatingWalletFile(wallet_dir / name)));
        Unload(std::move(w));
    }
}

} // namespace
} // namespace wallet_create_kill_tests

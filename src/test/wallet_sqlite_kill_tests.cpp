// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// What a wallet file holds after its process is killed: every committed transaction and acknowledged
// single write, nothing of an uncommitted transaction, and a backup name that holds a whole file.

#include <wallet/sqlite.h>

#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <wallet/db.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace wallet_sqlite_kill_tests {

using Report = ChildReport;

constexpr int RECORDS{10000};

std::string RecordKey(int i)
{
    return strprintf("key%06d", i);
}

/** A 100-byte value that names its record. */
std::string RecordValue(int i)
{
    std::string v{strprintf("value%06d-", i)};
    v.resize(100, static_cast<char>('a' + i % 26));
    return v;
}

/** Ends the child: a failure of its own is an exit code the parent sees instead of a kill. */
[[noreturn]] void ChildFail(int code)
{
    _exit(code);
}

/** The child waits here to be killed. */
[[noreturn]] void ChildHold()
{
    while (true) pause();
}

/** Writes records [from, to) through the batch, each checked. */
void ChildWrite(wallet::DatabaseBatch& batch, int from, int to)
{
    for (int i = from; i < to; ++i) {
        if (!batch.WriteKey(WalletDbStream(RecordKey(i)), WalletDbStream(RecordValue(i)))) ChildFail(4);
    }
}

/** Opens the wallet again after the kill and returns how many records it holds, checking that they are
 *  exactly the first n in order with their values. -1 when it cannot be opened or a record is wrong. */
int CountIntactRecords(const fs::path& wallet_path)
{
    bilingual_str error;
    auto db = OpenTestSQLiteDatabase(wallet_path, {}, nullptr, &error);
    if (!db) {
        ADD_FAILURE() << "reopening failed: " << error.original;
        return -1;
    }
    const WalletDbRecords all{ReadAllWalletDbRecords(*db)};
    if (all.failed) return -1;
    for (size_t i = 0; i < all.records.size(); ++i) {
        if (all.records[i] != std::pair{RecordKey(static_cast<int>(i)), RecordValue(static_cast<int>(i))}) {
            ADD_FAILURE() << "record " << i << " is not what was written";
            return -1;
        }
    }
    return static_cast<int>(all.records.size());
}

/** The child of a transaction case: args are the wallet path and 1 to commit; writes every record in
 *  one transaction and waits to be killed. */
void ChildTransaction(const std::vector<std::string>& args, const Report& report)
{
    if (args.size() != 2) ChildFail(2);
    const SelectedChain chain{ChainType::REGTEST};
    auto db = OpenTestSQLiteDatabase(fs::u8path(args[0]));
    if (!db) ChildFail(3);
    auto batch = db->MakeBatch();
    if (!batch->TxnBegin()) ChildFail(5);
    ChildWrite(*batch, 0, RECORDS);
    if (args[1] == "1" && !batch->TxnCommit()) ChildFail(6);
    report(1);
    ChildHold();
}
const ChildPartRegistration CHILD_TRANSACTION{"WalletSQLiteKillTest.Transaction", &ChildTransaction};

/** The child of a random kill: args are the wallet path and the records per transaction (0: single
 *  writes); writes every record, reporting the count acknowledged after each write or transaction. */
void ChildWrites(const std::vector<std::string>& args, const Report& report)
{
    if (args.size() != 2) ChildFail(2);
    const SelectedChain chain{ChainType::REGTEST};
    const int per_txn{std::stoi(args[1])};
    auto db = OpenTestSQLiteDatabase(fs::u8path(args[0]));
    if (!db) ChildFail(3);
    auto batch = db->MakeBatch();
    const int step{per_txn ? per_txn : 1};
    for (int done = 0; done < RECORDS; done += step) {
        if (per_txn && !batch->TxnBegin()) ChildFail(5);
        ChildWrite(*batch, done, done + step);
        if (per_txn && !batch->TxnCommit()) ChildFail(6);
        report(static_cast<uint32_t>(done + step));
    }
    ChildHold();
}
const ChildPartRegistration CHILD_WRITES{"WalletSQLiteKillTest.Writes", &ChildWrites};

/** The child of a held backup: args are the wallet path and the backup's file; backs up and waits
 *  to be killed with the pages copied, before the file is written. */
void ChildBackupHeld(const std::vector<std::string>& args, const Report& report)
{
    if (args.size() != 2) ChildFail(2);
    const SelectedChain chain{ChainType::REGTEST};
    auto db = OpenTestSQLiteDatabase(fs::u8path(args[0]));
    if (!db) ChildFail(3);
    ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint p) {
        if (p == wallet::SQLiteTestPoint::BACKUP) {
            report(1);
            ChildHold();
        }
        return false;
    }};
    db->Backup(args[1]);
    ChildFail(7);
}
const ChildPartRegistration CHILD_BACKUP_HELD{"WalletSQLiteKillTest.BackupHeld", &ChildBackupHeld};

/** The child of backups killed at random: args are the wallet path and the backup's file; reports
 *  once the database is open and after each backup. */
void ChildBackupLoop(const std::vector<std::string>& args, const Report& report)
{
    if (args.size() != 2) ChildFail(2);
    const SelectedChain chain{ChainType::REGTEST};
    auto db = OpenTestSQLiteDatabase(fs::u8path(args[0]));
    if (!db) ChildFail(3);
    report(1);
    for (uint32_t n = 2;; ++n) {
        if (!db->Backup(args[1])) ChildFail(8);
        report(n);
    }
}
const ChildPartRegistration CHILD_BACKUP_LOOP{"WalletSQLiteKillTest.BackupLoop", &ChildBackupLoop};

class WalletSQLiteKillTest : public ::testing::Test, protected WalletDbTestDir
{
};

} // namespace wallet_sqlite_kill_tests

using wallet_sqlite_kill_tests::WalletSQLiteKillTest;

TEST_F(WalletSQLiteKillTest, TransactionKilledBeforeOrAfterCommit)
{
    using namespace wallet_sqlite_kill_tests;
    struct Case {
        const char* name;
        bool commit;
        int expected;
    };
    for (const Case& c : {Case{"before commit", false, 0}, Case{"after commit", true, RECORDS}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(wallet_path);
        const ChildCall call{.part = "WalletSQLiteKillTest.Transaction", .args = {fs::PathToString(wallet_path), c.commit ? "1" : "0"}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r == 1; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 1U) << "child status " << killed.status;
        EXPECT_EQ(CountIntactRecords(wallet_path), c.expected);
    }
}

TEST_F(WalletSQLiteKillTest, KilledAtRandomMomentsKeepsWhatWasAcknowledged)
{
    using namespace wallet_sqlite_kill_tests;
    struct Case {
        const char* name;
        int per_txn; // 0: single writes, each its own commit
    };
    for (const Case& c : {Case{"single writes", 0}, Case{"transactions of 1000", 1000}}) {
        for (const uint32_t seed : {1U, 2U, 3U}) {
            SCOPED_TRACE(std::string{c.name} + ", seed " + std::to_string(seed));
            fs::remove_all(wallet_path);
            std::mt19937 rng{seed};
            const uint32_t reports{std::uniform_int_distribution<uint32_t>{1, c.per_txn ? 4U : 40U}(rng)};
            const std::chrono::microseconds delay{std::uniform_int_distribution<int>{0, 3000}(rng)};
            const ChildCall call{.part = "WalletSQLiteKillTest.Writes", .args = {fs::PathToString(wallet_path), std::to_string(c.per_txn)}};
            const KilledChild killed{RunAndKillChild(call, reports, delay)};
            ASSERT_GE(killed.last_report, 1U) << "child status " << killed.status;
            const int count{CountIntactRecords(wallet_path)};
            // Everything acknowledged is there; beyond it at most the one write or transaction that
            // was completing when the kill came, whole.
            const int step{c.per_txn ? c.per_txn : 1};
            EXPECT_GE(count, static_cast<int>(killed.last_report));
            EXPECT_LE(count, static_cast<int>(killed.last_report) + step);
            EXPECT_EQ(count % step, 0);
        }
    }
}

TEST_F(WalletSQLiteKillTest, BackupNameHoldsTheOldOrTheNewFile)
{
    using namespace wallet_sqlite_kill_tests;
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        ChildWrite(*batch, 0, RECORDS);
        ASSERT_TRUE(batch->TxnCommit());
    }
    const fs::path backup_dir{dir / "backup"};
    const fs::path target{backup_dir / "wallet.dat"};
    auto make_old_backup = [&] {
        fs::remove_all(backup_dir);
        auto old = OpenTestSQLiteDatabase(backup_dir);
        ASSERT_TRUE(old);
        ASSERT_TRUE(old->MakeBatch()->WriteKey(WalletDbStream(RecordKey(0)), WalletDbStream(RecordValue(0))));
    };
    // The backup is either the old one-record file or a whole copy.
    auto check_target = [&] {
        const int count{CountIntactRecords(backup_dir)};
        EXPECT_TRUE(count == 1 || count == RECORDS) << count;
        return count;
    };

    {
        SCOPED_TRACE("killed with the pages copied, before the file is written");
        make_old_backup();
        const auto old_bytes{ReadFileBytes(target)};
        const ChildCall call{.part = "WalletSQLiteKillTest.BackupHeld", .args = {fs::PathToString(wallet_path), fs::PathToString(target)}};
        const KilledChild killed{RunAndKillChildOnReport(call, [](uint32_t r) { return r == 1; }, std::chrono::microseconds{0})};
        ASSERT_EQ(killed.last_report, 1U) << "child status " << killed.status;
        EXPECT_EQ(ReadFileBytes(target), old_bytes);
        EXPECT_EQ(check_target(), 1);
    }

    // Kills land anywhere within the first few backups, whose length is measured here first.
    std::chrono::microseconds backup_time;
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        const auto start{std::chrono::steady_clock::now()};
        ASSERT_TRUE(db->Backup(fs::PathToString(dir / "timing.dat")));
        backup_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    int new_copies{0};
    for (const uint32_t seed : {1U, 2U, 3U, 4U, 5U, 6U}) {
        SCOPED_TRACE("killed at a random moment, seed " + std::to_string(seed));
        make_old_backup();
        std::mt19937 rng{seed};
        // One report once the database is open, one after each backup.
        const uint32_t reports{std::uniform_int_distribution<uint32_t>{1, 3}(rng)};
        const std::chrono::microseconds delay{
            std::uniform_int_distribution<int64_t>{0, backup_time.count() * 3 / 2}(rng)};
        const ChildCall call{.part = "WalletSQLiteKillTest.BackupLoop", .args = {fs::PathToString(wallet_path), fs::PathToString(target)}};
        const KilledChild killed{RunAndKillChild(call, reports, delay)};
        ASSERT_GE(killed.last_report, 1U) << "child status " << killed.status;
        if (check_target() == RECORDS) ++new_copies;
        if (killed.last_report > 1) {
            EXPECT_EQ(check_target(), RECORDS);
        }
    }
    // Kills that came once a copy was in place found it whole.
    EXPECT_GT(new_copies, 0);
}

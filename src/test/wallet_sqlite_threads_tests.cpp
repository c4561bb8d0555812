// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/sqlite.h>

#include <test/util/chainselect.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wallet_sqlite_threads_tests {

/** How long a call must stay blocked to count as waiting. */
constexpr auto BLOCKED_FOR{std::chrono::milliseconds{200}};

/** Runs op on a thread; true when it was still running after BLOCKED_FOR and finished once release ran. */
bool BlocksUntil(const std::function<bool()>& op, const std::function<bool()>& release, bool& op_result)
{
    std::atomic<bool> done{false};
    std::thread t{[&] {
        op_result = op();
        done = true;
    }};
    std::this_thread::sleep_for(BLOCKED_FOR);
    const bool was_blocked{!done.load()};
    const bool released{release()};
    t.join();
    return was_blocked && released && done.load();
}

} // namespace wallet_sqlite_threads_tests

TEST(WalletSQLiteThreadsTest, AtMostOneOfManyOpeningThreadsHasTheFile)
{
    const SelectedChain chain{ChainType::REGTEST};
    TempDir dir{"tw_wallet_threads"};
    constexpr int THREADS{4};
    const std::string lock_message{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being "
                                   "used by another instance of Tarnwick?\n"};
    // Openers that meet halfway through taking the lock may all be refused; never do two get it.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<wallet::SQLiteDatabase>> opened(THREADS);
        std::vector<std::string> errors(THREADS);
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < THREADS; ++i) {
                threads.emplace_back([&, i] {
                    bilingual_str e;
                    opened[i] = OpenTestSQLiteDatabase(dir / "w", {}, nullptr, &e);
                    errors[i] = e.original;
                });
            }
            for (auto& t : threads) t.join();
        }
        int winners{0};
        for (int i = 0; i < THREADS; ++i) {
            if (opened[i]) {
                ++winners;
            } else {
                EXPECT_EQ(errors[i], lock_message);
            }
        }
        EXPECT_LE(winners, 1);
        // Whoever has it keeps it; once nobody does, the file opens.
        bilingual_str error;
        const bool reopened{OpenTestSQLiteDatabase(dir / "w", {}, nullptr, &error) != nullptr};
        EXPECT_EQ(reopened, winners == 0) << error.original;
    }
}

TEST(WalletSQLiteThreadsTest, SecondBatchWaitsForTheTransaction)
{
    using wallet_sqlite_threads_tests::BlocksUntil;
    const SelectedChain chain{ChainType::REGTEST};
    TempDir dir{"tw_wallet_threads"};
    auto db = OpenTestSQLiteDatabase(dir / "w");
    ASSERT_TRUE(db);
    auto first = db->MakeBatch();
    auto second = db->MakeBatch();

    // A single write of another batch waits for the commit.
    ASSERT_TRUE(first->TxnBegin());
    ASSERT_TRUE(first->WriteKey(WalletDbStream("a"), WalletDbStream("1")));
    bool written{false};
    EXPECT_TRUE(BlocksUntil([&] { return second->WriteKey(WalletDbStream("b"), WalletDbStream("2")); },
                            [&] { return first->TxnCommit(); }, written));
    EXPECT_TRUE(written);

    // Another batch's transaction waits for an abort, and an erase for that transaction's commit.
    ASSERT_TRUE(first->TxnBegin());
    ASSERT_TRUE(first->WriteKey(WalletDbStream("c"), WalletDbStream("3")));
    bool begun{false};
    EXPECT_TRUE(BlocksUntil([&] { return second->TxnBegin(); }, [&] { return first->TxnAbort(); }, begun));
    ASSERT_TRUE(begun);
    bool erased{false};
    EXPECT_TRUE(BlocksUntil([&] { return first->EraseKey(WalletDbStream("a")); }, [&] { return second->TxnCommit(); }, erased));
    EXPECT_TRUE(erased);

    // Reads never wait.
    ASSERT_TRUE(first->TxnBegin());
    EXPECT_TRUE(second->HasKey(WalletDbStream("b")));
    EXPECT_FALSE(second->HasKey(WalletDbStream("c")));
    ASSERT_TRUE(first->TxnCommit());
    EXPECT_EQ(ReadAllWalletDbRecords(*db).records, (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
}

TEST(WalletSQLiteThreadsTest, BatchesOnManyThreads)
{
    const SelectedChain chain{ChainType::REGTEST};
    TempDir dir{"tw_wallet_threads"};
    auto db = OpenTestSQLiteDatabase(dir / "w");
    ASSERT_TRUE(db);
    constexpr int THREADS{4};
    constexpr int PER_THREAD{50};
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                auto batch = db->MakeBatch();
                for (int i = 0; i < PER_THREAD; ++i) {
                    const std::string key{"t" + std::to_string(t) + "-" + std::to_string(i)};
                    // Every other record in a transaction of its own, the rest single writes.
                    const bool txn{i % 2 == 0};
                    if (txn && !batch->TxnBegin()) ++failures;
                    if (!batch->WriteKey(WalletDbStream(key), WalletDbStream("v"))) ++failures;
                    if (txn && !batch->TxnCommit()) ++failures;
                    DataStream value;
                    if (!batch->ReadKey(WalletDbStream(key), value)) ++failures;
                    db->IncrementUpdateCounter();
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ReadAllWalletDbRecords(*db).records.size(), size_t{THREADS * PER_THREAD});
    EXPECT_EQ(db->update_counter.load(), uint32_t{THREADS * PER_THREAD});
}

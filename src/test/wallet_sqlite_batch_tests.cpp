// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/sqlite.h>

#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <wallet/db.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet_sqlite_batch_tests {

using Records = std::vector<std::pair<std::string, std::string>>;

// The list is taken by value, so the caller's copy keeps its order. Pairs compare by key first and
// then by value, which is why the tests write their expected records in key order.
Records Sorted(Records records)
{
    std::sort(records.begin(), records.end());
    return records;
}

// The directory base class is constructed before the members and destroyed after them, so
// wallet_path is ready when db is opened from it and db is gone before the base is torn down.
// GoogleTest builds a new fixture object for each test, so no records carry over from one test to
// the next.
class WalletSQLiteBatchTest : public ::testing::Test, protected WalletDbTestDir
{
protected:
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};

    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, hence the
    // null check there.
    void SetUp() override { ASSERT_TRUE(db); }
    void TearDown() override
    {
        // Every test leaves the write permit free.
        if (db) {
            // By now the locals of the test body are destroyed, so this also covers whatever the
            // destructors of its batches did. A successful try_wait takes the permit, and the post
            // gives it back.
            EXPECT_TRUE(db->m_write_permit.try_wait());
            db->m_write_permit.post();
        }
    }

    // Reads through the database rather than through a batch of the test, so the result is what is
    // stored and not what one batch believes.
    Records All() { return Sorted(ReadAllWalletDbRecords(*db).records); }

    // Replaces the whole contents: the empty prefix matches every key. The return type has to stay
    // void because ASSERT_TRUE expands to a plain return.
    void Reset(const Records& records)
    {
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->ErasePrefix({}));
        for (const auto& [k, v] : records) ASSERT_TRUE(batch->WriteKey(WalletDbStream(k), WalletDbStream(v)));
    }

    // Asks without blocking and leaves the permit as it was, so it can be called in the middle of
    // a transaction, where it answers false.
    bool PermitFree()
    {
        if (!db->m_write_permit.try_wait()) return false;
        db->m_write_permit.post();
        return true;
    }
};

} // namespace wallet_sqlite_batch_tests

using wallet_sqlite_batch_tests::Records;
using wallet_sqlite_batch_tests::WalletSQLiteBatchTest;

TEST_F(WalletSQLiteBatchTest, SingleRecordOperations)
{
    // Pasted into a statement as text, this would close a string literal and start a second
    // statement. Coming back unchanged shows it was handled as data.
    const std::string sql_key{"'); DROP TABLE main;--"};
    // The operation receives its batch as an argument, so the table can be built before any batch
    // exists. The after field is the entire expected contents, so an unwanted change to another
    // record also fails the case.
    struct Case {
        const char* name;
        std::function<bool(wallet::DatabaseBatch&)> op;
        bool result;
        Records after;
        const char* warning; // empty: nothing logged
    };
    // The inner lambdas capture by copy because the strings are parameters that end when the outer
    // lambda returns; a reference would dangle by the time the case runs.
    auto write = [](std::string k, std::string v, bool overwrite) {
        return [=](wallet::DatabaseBatch& b) { return b.WriteKey(WalletDbStream(k), WalletDbStream(v), overwrite); };
    };
    auto erase = [](std::string k) { return [=](wallet::DatabaseBatch& b) { return b.EraseKey(WalletDbStream(k)); }; };
    auto erase_prefix = [](std::string p) { return [=](wallet::DatabaseBatch& b) { return b.ErasePrefix(WalletDbSpan(p)); }; };
    auto has = [](std::string k) { return [=](wallet::DatabaseBatch& b) { return b.HasKey(WalletDbStream(k)); }; };
    // Only the return value matters here; the bytes that are read are checked in
    // StreamsUseTheirUnreadBytes.
    auto read = [](std::string k) {
        return [=](wallet::DatabaseBatch& b) {
            DataStream value;
            return b.ReadKey(WalletDbStream(k), value);
        };
    };
    // The key "ab" begins with "a" and contains "b" without beginning with it. Erasing the key "a"
    // therefore leaves "ab" and "b", erasing the prefix "a" leaves only "b", and erasing the
    // prefix "b" leaves "a" and "ab".
    const Records start{{"a", "1"}, {"ab", "2"}, {"b", "3"}};
    // Erasing something absent counts as success, while a refused insert returns false and leaves
    // the old value. In an SQL LIKE pattern "%" would match every key; here it must match none,
    // since no key begins with that byte.
    const std::vector<Case> cases{
        {"insert a new key", write("c", "4", false), true, {{"a", "1"}, {"ab", "2"}, {"b", "3"}, {"c", "4"}}, ""},
        {"insert over an existing key", write("a", "9", false), false, start,
         "Unable to execute write statement: constraint failed"},
        {"overwrite an existing key", write("a", "9", true), true, {{"a", "9"}, {"ab", "2"}, {"b", "3"}}, ""},
        {"empty key and value", write("", "", false), true, {{"", ""}, {"a", "1"}, {"ab", "2"}, {"b", "3"}}, ""},
        {"key and value holding SQL", write(sql_key, "x'00'); --", false), true,
         {{sql_key, "x'00'); --"}, {"a", "1"}, {"ab", "2"}, {"b", "3"}}, ""},
        {"read a missing key", read("zz"), false, start, ""},
        {"read a present key", read("ab"), true, start, ""},
        {"has a missing key", has("zz"), false, start, ""},
        {"has a present key", has("b"), true, start, ""},
        {"has the empty key", has(""), false, start, ""},
        {"erase a missing key", erase("zz"), true, start, ""},
        {"erase a key", erase("a"), true, {{"ab", "2"}, {"b", "3"}}, ""},
        {"erase a prefix", erase_prefix("a"), true, {{"b", "3"}}, ""},
        {"erase the empty prefix", erase_prefix(""), true, {}, ""},
        {"erase a prefix that only occurs inside keys", erase_prefix("b"), true, {{"a", "1"}, {"ab", "2"}}, ""},
        {"a pattern character is just a byte", erase_prefix("%"), true, start, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the same three records before each case, so the cases don't depend on their
        // order.
        Reset(start);
        auto batch = db->MakeBatch();
        // Capturing starts after the reset and the creation of the batch, so their messages don't
        // count. The read in All() is still captured, so a case without a warning requires that
        // read to be silent too.
        LogCapture log;
        EXPECT_EQ(c.op(*batch), c.result);
        EXPECT_EQ(All(), c.after);
        if (*c.warning == '\0') {
            EXPECT_TRUE(log.lines.empty()) << log.Text();
        } else {
            EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
        }
    }
}

TEST_F(WalletSQLiteBatchTest, StreamsUseTheirUnreadBytes)
{
    auto batch = db->MakeBatch();
    // Skipping two of the five bytes leaves "key" unread, and that is what has to be stored; the
    // value is cut to "value" in the same way.
    DataStream key{WalletDbStream("xxkey")};
    key.ignore(2);
    DataStream value{WalletDbStream("--value")};
    value.ignore(2);
    ASSERT_TRUE(batch->WriteKey(std::move(key), std::move(value)));
    EXPECT_EQ(All(), (Records{{"key", "value"}}));

    // A value read replaces the whole destination, read position included.
    DataStream out{WalletDbStream("old contents")};
    // Moves the read position to 4. Were the bytes replaced but the position kept, only the "e" of
    // "value" would remain to be read.
    out.ignore(4);
    ASSERT_TRUE(batch->ReadKey(WalletDbStream("key"), out));
    EXPECT_EQ(WalletDbText(out), "value");
    // An absent key leaves the destination alone.
    EXPECT_FALSE(batch->ReadKey(WalletDbStream("nokey"), out));
    EXPECT_EQ(WalletDbText(out), "value");

    // A stored value of zero length differs from an absent key: the read returns true and must
    // clear the "value" still held in out.
    ASSERT_TRUE(batch->WriteKey(WalletDbStream("empty"), DataStream{}));
    ASSERT_TRUE(batch->ReadKey(WalletDbStream("empty"), out));
    EXPECT_TRUE(out.empty());
}

TEST_F(WalletSQLiteBatchTest, PrefixCursors)
{
    // Building the string from iterators keeps zero bytes, which would end a plain C string
    // literal early.
    auto bytes = [](std::vector<uint8_t> v) { return std::string(v.begin(), v.end()); };
    // Listed in ascending unsigned byte order, a shorter key before its extensions. The cases
    // compare keys in sequence and refer to them by index, so a new key must go in its sorted
    // place and the indexes after it must be adjusted.
    const std::vector<std::string> keys{bytes({}),           bytes({0x01}),       bytes({0x01, 0x00}),
                                        bytes({0x01, 0xfe}), bytes({0x01, 0xff}), bytes({0x01, 0xff, 0x00}),
                                        bytes({0x02}),       bytes({0x02, 0x00}), bytes({0xff}),
                                        bytes({0xff, 0xff}), bytes({0xff, 0xff, 0x01})};
    {
        auto batch = db->MakeBatch();
        // Written out of order: the cursor gives key order whatever the order of writing.
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            // The value is derived from the key, so the loop below can tell whether a cursor pairs
            // each key with its own value. The empty key gets the value "v".
            ASSERT_TRUE(batch->WriteKey(WalletDbStream(*it), WalletDbStream("v" + *it)));
        }
    }
    struct Case {
        const char* name;
        std::string prefix;
        std::vector<std::string> expected;
    };
    // The prefix 01 ff expects keys[4] and keys[5] only. The next key, 02, sorts before 02 00 but
    // does not begin with 01 ff, so it must stay out. For ff ff no byte can be raised to form an
    // upper limit, so the scan runs to the last key.
    const std::vector<Case> cases{
        {"empty prefix: every key", "", keys},
        {"01", bytes({0x01}), {keys[1], keys[2], keys[3], keys[4], keys[5]}},
        {"01 ff: up to 02 00 exclusive", bytes({0x01, 0xff}), {keys[4], keys[5]}},
        {"a whole key is included", bytes({0x02, 0x00}), {keys[7]}},
        {"ff ff: no upper bound", bytes({0xff, 0xff}), {keys[9], keys[10]}},
        {"ff", bytes({0xff}), {keys[8], keys[9], keys[10]}},
        {"no key begins with it", bytes({0x03}), {}},
        {"longer than every key", bytes({0x01, 0xff, 0x00, 0x00}), {}},
    };
    auto batch = db->MakeBatch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cursor = batch->GetNewPrefixCursor(WalletDbSpan(c.prefix));
        ASSERT_TRUE(cursor);
        const WalletDbRecords got{ReadWalletDbRecords(*cursor)};
        // An empty result is only meaningful together with this check, which separates a scan that
        // found nothing from one that broke off.
        EXPECT_FALSE(got.failed);
        std::vector<std::string> got_keys;
        for (const auto& [k, v] : got.records) {
            EXPECT_EQ(v, "v" + k);
            got_keys.push_back(k);
        }
        EXPECT_EQ(got_keys, c.expected);
    }
    auto all = batch->GetNewCursor();
    ASSERT_TRUE(all);
    EXPECT_EQ(ReadWalletDbRecords(*all).records.size(), keys.size());
}

TEST_F(WalletSQLiteBatchTest, Transactions)
{
    // Both batches work on the same database, so one can be used to observe the transaction of the
    // other.
    auto batch = db->MakeBatch();
    auto other = db->MakeBatch();
    // Without a begin there is nothing to end, so both calls report failure.
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());

    ASSERT_TRUE(batch->TxnBegin());
    // A second begin is refused and leaves the first transaction running, as the following checks
    // show.
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_TRUE(batch->HasActiveTxn());
    // A batch answers for its own transaction only, while the database answers for one opened by
    // any batch.
    EXPECT_FALSE(other->HasActiveTxn());
    EXPECT_TRUE(db->HasActiveTxn());
    // The permit is held from the begin until the commit or abort, not just during a single write.
    EXPECT_FALSE(PermitFree());
    ASSERT_TRUE(batch->WriteKey(WalletDbStream("a"), WalletDbStream("1")));
    // Other batches read what the open transaction wrote.
    EXPECT_TRUE(other->HasKey(WalletDbStream("a")));
    ASSERT_TRUE(batch->TxnAbort());
    EXPECT_FALSE(db->HasActiveTxn());
    EXPECT_TRUE(PermitFree());
    EXPECT_EQ(All(), Records{});

    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->WriteKey(WalletDbStream("b"), WalletDbStream("2")));
    // Erasing an absent key must not spoil the transaction; the commit still keeps "b".
    ASSERT_TRUE(batch->EraseKey(WalletDbStream("nothing")));
    ASSERT_TRUE(batch->TxnCommit());
    EXPECT_FALSE(batch->HasActiveTxn());
    EXPECT_EQ(All(), (Records{{"b", "2"}}));

    // A batch that goes away inside its transaction rolls it back, and says so.
    {
        LogCapture log;
        auto doomed = db->MakeBatch();
        ASSERT_TRUE(doomed->TxnBegin());
        ASSERT_TRUE(doomed->WriteKey(WalletDbStream("c"), WalletDbStream("3")));
        // Destroyed explicitly so that the rollback message is already in the log when it is
        // checked.
        doomed.reset();
        EXPECT_TRUE(log.Contains("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted"));
    }
    EXPECT_EQ(All(), (Records{{"b", "2"}}));
    EXPECT_TRUE(PermitFree());
}

TEST_F(WalletSQLiteBatchTest, TransactionEndedBySQLite)
{
    // SQLite may roll a transaction back by itself after an error inside it; the batch then learns
    // at its commit or abort that it is over.
    struct Case {
        const char* name;
        bool commit;
        bool result;
    };
    // The commit fails because the write is lost. The abort succeeds because the state it asks for
    // already holds.
    for (const Case& c : {Case{"commit", true, false}, Case{"abort", false, true}}) {
        SCOPED_TRACE(c.name);
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->WriteKey(WalletDbStream("lost"), WalletDbStream("v")));
        // Sent straight to the connection, behind the back of the batch, to imitate a rollback by
        // SQLite itself.
        ASSERT_EQ(sqlite3_exec(db->Connection(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        LogCapture log;
        EXPECT_EQ(c.commit ? batch->TxnCommit() : batch->TxnAbort(), c.result);
        EXPECT_TRUE(log.Contains("had already been rolled back by SQLite"));
        EXPECT_FALSE(batch->HasActiveTxn());
        // Even the failed commit gives the permit back here, since no transaction is left to
        // abort.
        EXPECT_TRUE(PermitFree());
        EXPECT_EQ(All(), Records{});
        // The batch can begin again.
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->TxnAbort());
    }
}

TEST_F(WalletSQLiteBatchTest, InjectedFaults)
{
    using wallet::SQLiteTestPoint;
    SQLiteTestPoint failing{SQLiteTestPoint::WRITE};
    int countdown{-1}; // the number of hits at the failing point to let through first (negative: none fails)
    // The countdown moves only on hits at the failing point. With 0 the first hit fails and the
    // counter drops to -1, so later hits pass; with 1 the first hit passes and the second fails.
    // Each arming thus yields at most one fault. The two variables are captured by reference and
    // must be declared before the hook, so that they outlive it.
    ScopedSQLiteTestHook hook{[&](SQLiteTestPoint p) { return p == failing && countdown-- == 0; }};
    auto arm = [&](SQLiteTestPoint p, int skip) {
        failing = p;
        countdown = skip;
    };
    auto batch = db->MakeBatch();
    ASSERT_TRUE(batch->WriteKey(WalletDbStream("a"), WalletDbStream("1")));
    ASSERT_TRUE(batch->WriteKey(WalletDbStream("b"), WalletDbStream("2")));

    struct Case {
        const char* name;
        SQLiteTestPoint point;
        std::function<bool()> op;
        const char* warning;
    };
    const std::vector<Case> cases{
        {"write", SQLiteTestPoint::WRITE, [&] { return batch->WriteKey(WalletDbStream("c"), WalletDbStream("3")); },
         "Unable to execute write statement: disk I/O error"},
        {"erase", SQLiteTestPoint::WRITE, [&] { return batch->EraseKey(WalletDbStream("a")); },
         "Unable to execute exec statement: disk I/O error"},
        {"erase prefix", SQLiteTestPoint::WRITE, [&] { return batch->ErasePrefix({}); },
         "Unable to execute exec statement: disk I/O error"},
        {"begin", SQLiteTestPoint::TXN_BEGIN, [&] { return batch->TxnBegin(); }, "SQLiteBatch: Failed to begin the transaction"},
    };
    // A failed operation must change nothing: both records stay, no transaction is left open, and
    // a begin that failed does not keep the permit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        arm(c.point, 0);
        EXPECT_FALSE(c.op());
        EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
        EXPECT_EQ(All(), (Records{{"a", "1"}, {"b", "2"}}));
        EXPECT_FALSE(batch->HasActiveTxn());
        EXPECT_TRUE(PermitFree());
    }

    {
        SCOPED_TRACE("a failed commit keeps the transaction for an abort");
        LogCapture log;
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->WriteKey(WalletDbStream("c"), WalletDbStream("3")));
        // Armed after the begin and the write, so that only the commit meets the fault.
        arm(SQLiteTestPoint::TXN_COMMIT, 0);
        EXPECT_FALSE(batch->TxnCommit());
        EXPECT_TRUE(log.Contains("SQLiteBatch: Failed to commit the transaction"));
        // Unlike after a rollback by SQLite, the transaction still exists, so the batch keeps it
        // and the permit until the abort ends both.
        EXPECT_TRUE(batch->HasActiveTxn());
        EXPECT_FALSE(PermitFree());
        EXPECT_TRUE(batch->TxnAbort());
        EXPECT_TRUE(PermitFree());
        EXPECT_EQ(All(), (Records{{"a", "1"}, {"b", "2"}}));
    }
    {
        SCOPED_TRACE("a failed step ends a cursor in FAIL");
        LogCapture log;
        // Lets one step through, so the cursor delivers one of the two records and fails on the
        // second step, in the middle of the scan.
        arm(SQLiteTestPoint::CURSOR_STEP, 1);
        auto cursor = batch->GetNewCursor();
        ASSERT_TRUE(cursor);
        const WalletDbRecords got{ReadWalletDbRecords(*cursor)};
        EXPECT_TRUE(got.failed);
        EXPECT_EQ(got.records.size(), 1U);
        EXPECT_TRUE(log.Contains("Unable to execute cursor step: disk I/O error"));
    }
}

TEST_F(WalletSQLiteBatchTest, FailedAbortResetsTheConnection)
{
    using wallet::SQLiteTestPoint;
    // Fails every abort for the whole test, so a batch destroyed inside its transaction cannot
    // roll back normally and the connection has to be reset.
    ScopedSQLiteTestHook hook{[](SQLiteTestPoint p) { return p == SQLiteTestPoint::TXN_ABORT; }};
    {
        LogCapture log;
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->WriteKey(WalletDbStream("a"), WalletDbStream("1")));
        batch.reset();
        EXPECT_TRUE(log.Contains("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection.."));
    }
    // Opened again: the transaction died with the old connection, the permit came back.
    ASSERT_NE(db->Connection(), nullptr);
    EXPECT_FALSE(db->HasActiveTxn());
    EXPECT_TRUE(PermitFree());
    EXPECT_EQ(All(), Records{});

    // When the reopening fails the database stays closed; calls answer false or null, nothing blocks.
    const fs::path moved{dir / "moved"};
    {
        LogCapture log;
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        // Moves the wallet directory away and puts a plain file in its place, so the reopening
        // that follows the failed abort cannot succeed.
        fs::rename(wallet_path, moved);
        ASSERT_TRUE(WriteFileBytes(wallet_path, "a file where the directory was"));
        batch.reset();
        EXPECT_TRUE(log.Contains("SQLiteBatch: could not reopen database")) << log.Text();
    }
    EXPECT_EQ(db->Connection(), nullptr);
    // The permit must come back even though the database stays closed; otherwise a later writer
    // would wait for it forever.
    EXPECT_TRUE(PermitFree());
    {
        LogCapture log;
        // A closed database still hands out a batch, so callers get a usable pointer and learn of
        // the closure from the results of its calls.
        auto batch = db->MakeBatch();
        EXPECT_TRUE(log.Contains("is closed; the batch can neither read nor write"));
        DataStream value;
        EXPECT_FALSE(batch->WriteKey(WalletDbStream("a"), WalletDbStream("1")));
        EXPECT_FALSE(batch->ReadKey(WalletDbStream("a"), value));
        EXPECT_FALSE(batch->HasKey(WalletDbStream("a")));
        EXPECT_FALSE(batch->EraseKey(WalletDbStream("a")));
        EXPECT_FALSE(batch->ErasePrefix({}));
        EXPECT_FALSE(batch->GetNewCursor());
        EXPECT_FALSE(batch->GetNewPrefixCursor({}));
        EXPECT_FALSE(batch->TxnBegin());
        EXPECT_FALSE(db->HasActiveTxn());
        EXPECT_FALSE(db->Rewrite());
        EXPECT_FALSE(db->Backup(fs::PathToString(dir / "backup.dat")));
    }
    // The plain file has to go first, because a directory cannot be renamed onto it.
    fs::remove(wallet_path);
    fs::rename(moved, wallet_path);
    db->Open();
    // The same database object works again after Open. The hook is still in place, but a single
    // write outside a transaction needs no abort. Finding only this record also shows that none of
    // the refused or rolled back writes was kept.
    ASSERT_TRUE(db->MakeBatch()->WriteKey(WalletDbStream("after"), WalletDbStream("reopen")));
    EXPECT_EQ(All(), (Records{{"after", "reopen"}}));
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet database transactions (listeners, the transaction runner) and the record-loading walk, over
// real SQLite wallet files and the read-only legacy reader.

#include <wallet/walletdb.h>

#include <logging.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet_dbtxn_tests {

/** Whether the store holds a "name" record for the address. */
bool HasName(wallet::WalletDatabase& db, const std::string& address)
{
    return ReadWalletRecord(db, wallet::DBKeys::NAME, address).has_value();
}

/** Turns the "walletdb" debug category on or off for the object's life, restoring it afterwards. */
class ScopedWalletDbCategory
{
public:
    // The old state is read in the initializer list, before the body changes the category. Read
    // any later, it would be the new state and the destructor would restore nothing.
    explicit ScopedWalletDbCategory(bool on) : m_was_on{LogCategoryEnabled(VLog::WALLETDB)}
    {
        Set(on);
    }
    ~ScopedWalletDbCategory() { Set(m_was_on); }
    // A copy would run the restoring destructor a second time, possibly while another object still
    // relies on the category.
    ScopedWalletDbCategory(const ScopedWalletDbCategory&) = delete;
    ScopedWalletDbCategory& operator=(const ScopedWalletDbCategory&) = delete;

private:
    static void Set(bool on)
    {
        if (on) {
            GetLogger().EnableCategory(VLog::WALLETDB);
        } else {
            GetLogger().DisableCategory(VLog::WALLETDB);
        }
    }
    bool m_was_on;
};

/** Lines of the capture that contain text. */
size_t CountLines(const LogCapture& log, const std::string& text)
{
    size_t n{0};
    // The comparison adds 1 or 0 for a line, so a line that contains the text twice still counts
    // once.
    for (const std::string& line : log.lines) n += line.find(text) != std::string::npos;
    return n;
}

} // namespace wallet_dbtxn_tests

// The directory is a base class, so wallet_path is ready before db is opened from it, and the
// database is closed before the directory's own cleanup. Opening can yield null, which is why the
// tests begin by asserting db.
class WalletDbTxnTest : public ::testing::Test, protected WalletDbTestDir
{
protected:
    std::unique_ptr<wallet::SQLiteDatabase> db{OpenTestSQLiteDatabase(wallet_path)};
};

// ---------------------------------------------------------------------------------------------
// Listeners

TEST_F(WalletDbTxnTest, ListenersRunOnceInOrderAfterTheirOutcome)
{
    using namespace wallet_dbtxn_tests;
    ASSERT_TRUE(db);
    wallet::WalletBatch batch{*db};
    std::vector<std::string> ran;
    // Builds a listener that notes its outcome in ran. The name is captured by value because the
    // parameter is gone when the callback runs, while ran is captured by reference and must
    // outlive the transaction. Without with_abort the abort callback stays an empty std::function.
    const auto listener = [&ran](const std::string& name, bool with_abort) {
        wallet::DbTxnListener l{[&ran, name] { ran.push_back(name + " commit"); }, {}};
        if (with_abort) l.abort_callback = [&ran, name] { ran.push_back(name + " abort"); };
        return l;
    };

    // Two listeners, committed: both commit callbacks in registration order, no abort callback.
    ASSERT_TRUE(batch.TxnBegin());
    batch.RegisterTxnListener(listener("first", true));
    batch.RegisterTxnListener(listener("second", true));
    EXPECT_TRUE(batch.TxnCommit());
    EXPECT_EQ(ran, (std::vector<std::string>{"first commit", "second commit"}));

    // The list was emptied: neither a commit without a transaction nor a later transaction runs them.
    ran.clear();
    // The commit fails because no transaction is open. The begin and commit after it succeed with
    // no listener registered, so a leftover from the first transaction would show up in ran.
    EXPECT_FALSE(batch.TxnCommit());
    ASSERT_TRUE(batch.TxnBegin());
    EXPECT_TRUE(batch.TxnCommit());
    EXPECT_TRUE(ran.empty());

    // An empty abort callback beside others: the others run, nothing fails.
    ASSERT_TRUE(batch.TxnBegin());
    // Calling an empty std::function throws std::bad_function_call, so the abort has to test for
    // one before calling it. Registering the quiet listener first shows that it does not keep the
    // next from running.
    batch.RegisterTxnListener(listener("quiet", false));
    batch.RegisterTxnListener(listener("loud", true));
    EXPECT_TRUE(batch.TxnAbort());
    EXPECT_EQ(ran, std::vector<std::string>{"loud abort"});

    // A failed commit neither runs nor drops them; the abort that follows runs their abort callbacks.
    ran.clear();
    ASSERT_TRUE(batch.TxnBegin());
    // Gives the transaction a real change, so that the final check can tell a rollback from a
    // transaction that wrote nothing.
    ASSERT_TRUE(batch.WriteName("kept", "x"));
    batch.RegisterTxnListener(listener("first", true));
    batch.RegisterTxnListener(listener("second", true));
    {
        // The hook makes the commit step fail while this block lasts. It must be gone before the
        // abort, and the transaction is still open at that point, so TxnAbort can succeed.
        ScopedSQLiteTestHook fail{[](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::TXN_COMMIT; }};
        EXPECT_FALSE(batch.TxnCommit());
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(batch.TxnAbort());
    EXPECT_EQ(ran, (std::vector<std::string>{"first abort", "second abort"}));
    EXPECT_FALSE(HasName(*db, "kept"));
}

TEST(WalletDbTxnDeathTest, ListenerWithoutTransactionStopsTheProcess)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork. The database is opened inside the death statement, so only the child ever opens
    // it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WalletTestDir dir;
    EXPECT_DEATH(
        {
            const auto db{dir.MakeDatabase("nolistener")};
            wallet::WalletBatch batch{*db};
            batch.RegisterTxnListener(wallet::DbTxnListener{});
        },
        "HasActiveTxn");
}

// ---------------------------------------------------------------------------------------------
// The transaction runner

TEST_F(WalletDbTxnTest, RunWithinTxnKeepsAllOrNothing)
{
    using namespace wallet_dbtxn_tests;
    ASSERT_TRUE(db);
    // The fault names the SQLite step to break, or none. expect_called is separate from
    // expect_result because a failed begin must skip the function, whereas a failed commit comes
    // after it has run.
    struct Case {
        std::string label;
        bool func_result;
        std::optional<wallet::SQLiteTestPoint> fault;
        bool expect_called;
        bool expect_result;
        bool expect_records;
        std::string expect_line; // the debug line, "" for none
    };
    const std::vector<Case> cases{
        {"committed", true, std::nullopt, true, true, true, ""},
        {"refused", false, std::nullopt, true, false, false, "Error: refused failed"},
        {"unbegun", true, wallet::SQLiteTestPoint::TXN_BEGIN, false, false, false, "Error: cannot create db txn for unbegun"},
        {"uncommitted", true, wallet::SQLiteTestPoint::TXN_COMMIT, true, false, false, "Error: cannot commit db txn for uncommitted"},
    };
    for (const bool batch_form : {true, false}) {
        for (const bool category_on : {true, false}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.label + (batch_form ? " batch" : " database") + (category_on ? " logged" : " quiet"));
                // All rounds share one database, so the record names carry the round:
                // "committed-b-l1" is not "committed-d-l1". Otherwise records kept by an earlier
                // round would satisfy the checks of a later one.
                const std::string a{c.label + (batch_form ? "-b" : "-d") + (category_on ? "-l" : "-q")};
                ScopedWalletDbCategory category{category_on};
                LogCapture log;
                bool called{false};
                const auto func = [&](wallet::WalletBatch& b) {
                    called = true;
                    // Both writes happen before the result is returned, so a false result or a
                    // failed commit has two records to take back. Checking the two names
                    // separately would reveal a partial rollback.
                    EXPECT_TRUE(b.WriteName(a + "1", "one"));
                    EXPECT_TRUE(b.WriteName(a + "2", "two"));
                    return c.func_result;
                };
                bool result;
                {
                    // An empty optional never equals a test point, so rows without a fault run
                    // undisturbed. The hook ends before the records are read back.
                    ScopedSQLiteTestHook hook{[&c](wallet::SQLiteTestPoint p) { return c.fault == p; }};
                    if (batch_form) {
                        wallet::WalletBatch batch{*db};
                        result = wallet::RunWithinTxn(batch, c.label, func);
                    } else {
                        result = wallet::RunWithinTxn(*db, c.label, func);
                    }
                }
                EXPECT_EQ(called, c.expect_called);
                EXPECT_EQ(result, c.expect_result);
                EXPECT_EQ(HasName(*db, a + "1"), c.expect_records);
                EXPECT_EQ(HasName(*db, a + "2"), c.expect_records);
                // With the category off, even the failing rows may log no error line. With it on,
                // a failure gives exactly one, and the committed row gives none.
                EXPECT_EQ(CountLines(log, "Error: "), (category_on && !c.expect_line.empty()) ? 1U : 0U) << log.Text();
                if (category_on && !c.expect_line.empty()) {
                    EXPECT_TRUE(log.Contains(c.expect_line)) << log.Text();
                }
            }
        }
    }
}

TEST_F(WalletDbTxnTest, RunWithinTxnLetsExceptionsThroughAndRollsBack)
{
    using namespace wallet_dbtxn_tests;
    ASSERT_TRUE(db);
    const auto throwing = [](const std::string& address) {
        // The return type has to be written out: the body only throws, so it would be deduced as
        // void and would not fit a function that returns bool.
        return [address](wallet::WalletBatch& b) -> bool {
            EXPECT_TRUE(b.WriteName(address, "lost"));
            throw std::runtime_error{"thrown"};
        };
    };
    EXPECT_THROW(wallet::RunWithinTxn(*db, "throws", throwing("database form")), std::runtime_error);
    EXPECT_FALSE(HasName(*db, "database form"));

    {
        // The inner block matters: here the caller owns the batch, and the rollback is checked
        // only after the batch has been destroyed.
        wallet::WalletBatch batch{*db};
        EXPECT_THROW(wallet::RunWithinTxn(batch, "throws", throwing("batch form")), std::runtime_error);
    }
    // Releasing the batch rolled the open transaction back, and the database takes new ones.
    EXPECT_FALSE(HasName(*db, "batch form"));
    EXPECT_TRUE(wallet::RunWithinTxn(*db, "after", [](wallet::WalletBatch& b) { return b.WriteName("after", "x"); }));
    EXPECT_TRUE(HasName(*db, "after"));
}

TEST(WalletDbTxnLegacy, RunWithinTxnOnTheReadOnlyReaderNeverCallsTheFunction)
{
    using namespace wallet_dbtxn_tests;
    SelectedChain chain{ChainType::REGTEST};
    wallet::DatabaseStatus status;
    bilingual_str error;
    const auto db{wallet::MakeBerkeleyRODatabase(fs::PathFromString(TW_TEST_DATA_DIR "/legacy_wallet/simple_le.dat"), {}, status, error)};
    ASSERT_TRUE(db) << error.original;
    ScopedWalletDbCategory category{true};
    LogCapture log;
    bool called{false};
    // The assignment also serves as the result, so a run would both set the flag and report
    // success; the false results below can then only mean that the function was not reached.
    const auto func = [&called](wallet::WalletBatch&) { return called = true; };
    EXPECT_FALSE(wallet::RunWithinTxn(*db, "read only", func));
    {
        wallet::WalletBatch batch{*db};
        EXPECT_FALSE(wallet::RunWithinTxn(batch, "read only", func));
    }
    EXPECT_FALSE(called);
    // One line comes from the database form and one from the batch form. Both stop at beginning
    // the transaction, which the read-only reader refuses.
    EXPECT_EQ(CountLines(log, "Error: cannot create db txn for read only"), 2U) << log.Text();
}

// ---------------------------------------------------------------------------------------------
// Record loading

namespace wallet_dbtxn_tests {

/** A record of the loaded kind: its key field, and the result and error text its loader gives. */
struct Record {
    // Last field of the key, a single byte, so records of one type and middle part are walked in
    // the order of n whatever order they were written in.
    uint8_t n;
    wallet::DBErrors result;
    std::string error;
};

constexpr const char* TYPE{"t1"};

// The key is the length-prefixed type, the middle bytes as they are, then n; type "t1" with no
// middle and n = 1 gives 02 74 31 01. The value is the result as an int32 followed by the error
// text, which is the order Loader reads back.
void WriteRecord(wallet::DatabaseBatch& batch, const std::string& type, const std::vector<unsigned char>& middle, const Record& r)
{
    DataStream key;
    key << type;
    // The bytes go in raw, without a length prefix, so they match a field of fixed size such as a
    // uint256 streamed into a search prefix.
    key.write(std::as_bytes(std::span{middle}));
    key << r.n;
    DataStream value;
    value << static_cast<int32_t>(r.result) << r.error;
    ASSERT_TRUE(batch.WriteKey(std::move(key), std::move(value)));
}

/** A loader that reads the record's key field and its stated result; notes the fields it saw. */
wallet::LoadFunc Loader(std::vector<int>& seen)
{
    // The walk has already read the type from the key when it calls this, so n comes first and
    // nothing may follow it. The error text must arrive empty, or the message of one record could
    // leak into the next.
    return [&seen](wallet::CWallet* w, DataStream& key, DataStream& value, std::string& error) {
        EXPECT_NE(w, nullptr);
        EXPECT_TRUE(error.empty());
        uint8_t n;
        key >> n;
        EXPECT_TRUE(key.empty());
        int32_t result;
        value >> result >> error;
        // Noted only after the value has been read, so a record whose value cannot be parsed does
        // not appear in seen.
        seen.push_back(n);
        return static_cast<wallet::DBErrors>(result);
    };
}

} // namespace wallet_dbtxn_tests

TEST(WalletLoadRecords, CombinesCountsAndLogsEachKind)
{
    using namespace wallet_dbtxn_tests;
    using E = wallet::DBErrors;
    struct Case {
        std::string label;
        std::string wallet_name;
        std::vector<Record> records;
        E expect_result;
        std::vector<std::string> expect_lines;
    };
    // The combined result is the gravest one, not the last: a noncritical error followed by a
    // rescan and a clean record stays noncritical, while a later corrupt record does raise it. A
    // failing record logs a line even when its text is empty, and a loaded one logs nothing
    // although it carries the text "unused".
    const std::vector<Case> cases{
        {"no records", "w", {}, E::LOAD_OK, {}},
        {"all loaded", "w", {{1, E::LOAD_OK, ""}, {2, E::LOAD_OK, ""}}, E::LOAD_OK, {}},
        {"noncritical then corrupt", "w", {{1, E::NONCRITICAL_ERROR, "first bad"}, {2, E::CORRUPT, "second bad"}}, E::CORRUPT,
         {"[w] first bad\n", "[w] second bad\n"}},
        {"rescan after noncritical", "w", {{1, E::NONCRITICAL_ERROR, "odd"}, {2, E::NEED_RESCAN, "missing"}, {3, E::LOAD_OK, "unused"}},
         E::NONCRITICAL_ERROR, {"[w] odd\n", "[w] missing\n"}},
        {"failure without words", "w", {{1, E::LOAD_FAIL, ""}}, E::LOAD_FAIL, {"[w] \n"}},
        {"unnamed wallet", "", {{1, E::TOO_NEW, "too new"}}, E::TOO_NEW, {"[default wallet] too new\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WalletTestDir dir;
        const auto wallet{dir.MakeWallet(c.wallet_name)};
        ASSERT_TRUE(wallet);
        const auto batch{wallet->GetDatabase().MakeBatch()};
        for (const Record& r : c.records) WriteRecord(*batch, TYPE, {}, r);
        // Neighbouring kinds that the walk must not hand over.
        WriteRecord(*batch, "t", {}, {9, E::CORRUPT, "other"});
        // The length byte keeps the types apart: "t1" is stored as 02 74 31 and "t10" as 03 74 31
        // 30, so the longer name does not match although its letters begin the same way.
        WriteRecord(*batch, "t10", {}, {9, E::CORRUPT, "other"});
        WriteRecord(*batch, "t2", {}, {9, E::CORRUPT, "other"});

        LogCapture log;
        std::vector<int> seen;
        const wallet::LoadResult got{wallet::LoadRecords(wallet.get(), *batch, TYPE, Loader(seen))};
        EXPECT_EQ(got.result, c.expect_result);
        // Failing records count as well: the rescan row holds three records, two with errors, and
        // reports three.
        EXPECT_EQ(got.records, static_cast<int32_t>(c.records.size()));
        std::vector<int> expect_seen;
        for (const Record& r : c.records) expect_seen.push_back(r.n);
        EXPECT_EQ(seen, expect_seen);
        // The whole list is compared, so a line with the neighbours' text "other" would fail the
        // test as surely as a missing line.
        EXPECT_EQ(log.lines, c.expect_lines);
    }
}

TEST(WalletLoadRecords, PrefixWithFurtherKeyFields)
{
    using namespace wallet_dbtxn_tests;
    using E = wallet::DBErrors;
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    ASSERT_TRUE(wallet);
    const auto batch{wallet->GetDatabase().MakeBatch()};
    const uint256 mine{uint8_t{0x11}};
    const uint256 other{uint8_t{0x12}};
    const std::vector<unsigned char> mine_bytes(mine.begin(), mine.end());
    const std::vector<unsigned char> other_bytes(other.begin(), other.end());
    WriteRecord(*batch, TYPE, mine_bytes, {1, E::LOAD_OK, ""});
    // Same type but another id, and its CORRUPT result would win over the expected NEED_RESCAN if
    // the walk selected by type alone.
    WriteRecord(*batch, TYPE, other_bytes, {2, E::CORRUPT, "not mine"});
    WriteRecord(*batch, TYPE, mine_bytes, {3, E::NEED_RESCAN, "rescan"});

    DataStream prefix;
    prefix << std::string{TYPE} << mine;
    // Only the unread bytes of the prefix select.
    DataStream read_past;
    // Puts one byte in front of a copy of the prefix and reads it off again. The unread rest
    // equals the plain prefix, so both streams must select the same records; using the buffer from
    // its beginning would search for a key starting with ff and find none.
    read_past << uint8_t{0xff};
    read_past.write(std::as_bytes(std::span{prefix}));
    uint8_t skipped;
    read_past >> skipped;

    for (DataStream* p : {&prefix, &read_past}) {
        std::vector<int> seen;
        // Only the type is taken off the key before the loader runs, even when the search prefix
        // was longer. The id is therefore still there and must be read first, or Loader would take
        // its first byte for n and find bytes left over.
        const auto load = [&seen](wallet::CWallet* w, DataStream& key, DataStream& value, std::string& error) {
            uint256 id;
            key >> id;
            return Loader(seen)(w, key, value, error);
        };
        LogCapture log;
        const wallet::LoadResult got{wallet::LoadRecords(wallet.get(), *batch, TYPE, *p, load)};
        EXPECT_EQ(got.result, E::NEED_RESCAN);
        EXPECT_EQ(got.records, 2);
        EXPECT_EQ(seen, (std::vector<int>{1, 3}));
        EXPECT_EQ(log.lines, std::vector<std::string>{"[w] rescan\n"});
    }
}

TEST(WalletLoadRecords, CursorFailures)
{
    using namespace wallet_dbtxn_tests;
    using E = wallet::DBErrors;
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    ASSERT_TRUE(wallet);
    const auto batch{wallet->GetDatabase().MakeBatch()};
    for (const uint8_t n : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) WriteRecord(*batch, TYPE, {}, {n, E::LOAD_OK, ""});

    {
        // The third step of the cursor fails: the two records before it count, the rest is not read.
        int steps{0};
        // The && stops at other test points, so only cursor steps are counted. Steps one and two
        // deliver records 1 and 2, and step three fails in place of record 3.
        ScopedSQLiteTestHook hook{[&steps](wallet::SQLiteTestPoint p) { return p == wallet::SQLiteTestPoint::CURSOR_STEP && ++steps == 3; }};
        LogCapture log;
        std::vector<int> seen;
        const wallet::LoadResult got{wallet::LoadRecords(wallet.get(), *batch, TYPE, Loader(seen))};
        EXPECT_EQ(got.result, E::CORRUPT);
        EXPECT_EQ(got.records, 2);
        EXPECT_EQ(seen, (std::vector<int>{1, 2}));
        // The storage layer's own warning comes first; the wallet adds one line of its own.
        EXPECT_EQ(CountLines(log, "[w] "), 1U) << log.Text();
        // The line names the type, which is passed beside the prefix so that messages can show it
        // as text.
        EXPECT_EQ(log.lines.back(), "[w] Error reading next 't1' record for wallet database\n");
    }
    {
        // A closed database gives no cursor.
        const auto closed{dir.MakeDatabase("closed")};
        ASSERT_TRUE(closed);
        // Closed before the batch is made, so the walk fails at getting the cursor, ahead of any
        // record. The wallet passed along is a working one and supplies the "[w]" name for the log
        // line.
        closed->Close();
        const auto closed_batch{closed->MakeBatch()};
        LogCapture log;
        std::vector<int> seen;
        const wallet::LoadResult got{wallet::LoadRecords(wallet.get(), *closed_batch, TYPE, Loader(seen))};
        EXPECT_EQ(got.result, E::CORRUPT);
        EXPECT_EQ(got.records, 0);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(CountLines(log, "[w] Error getting database cursor for 't1' records\n"), 1U) << log.Text();
    }
}

TEST(WalletLoadRecords, LoaderExceptionsPassThrough)
{
    using namespace wallet_dbtxn_tests;
    using E = wallet::DBErrors;
    WalletTestDir dir;
    const auto wallet{dir.MakeWallet("w")};
    ASSERT_TRUE(wallet);
    const auto batch{wallet->GetDatabase().MakeBatch()};
    WriteRecord(*batch, TYPE, {}, {1, E::NONCRITICAL_ERROR, "before"});
    // A record too short for its value: the loader's read throws.
    DataStream key;
    key << std::string{TYPE} << uint8_t{2};
    // The key is well formed and sorts after record 1, but the value is empty. Loader reads n,
    // then fails on the int32, and DataStream throws std::ios_base::failure.
    ASSERT_TRUE(batch->WriteKey(std::move(key), DataStream{}));

    std::vector<int> seen;
    // The exception must reach the caller and not be turned into a result. Record 1 was handled
    // before it, and its noncritical error did not stop the walk.
    EXPECT_THROW(wallet::LoadRecords(wallet.get(), *batch, TYPE, Loader(seen)), std::ios_base::failure);
    EXPECT_EQ(seen, std::vector<int>{1});
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/sqlite.h>

#include <chainparams.h>
#include <logging.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/python.h>
#include <test/util/tempdir.h>
#include <test/util/walletdb.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/db.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wallet_sqlite_tests {

/** Reads a closed wallet file with Python's own sqlite3 module: header fields, schema, rows. */
const char* const PY_DESCRIBE = R"py(
import json, sqlite3, sys
path = sys.argv[1]
con = sqlite3.connect(path)
out = {
    "application_id": con.execute("PRAGMA application_id").fetchone()[0],
    "user_version": con.execute("PRAGMA user_version").fetchone()[0],
    "journal_mode": con.execute("PRAGMA journal_mode").fetchone()[0],
    "schema": [[t, n, tbl, sql] for (t, n, tbl, sql) in
               con.execute("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name")],
    "rows": [[k.hex(), v.hex()] for (k, v) in con.execute("SELECT key, value FROM main ORDER BY key")],
}
con.close()
with open(path, "rb") as f:
    out["header_app_id"] = f.read(72)[68:72].hex()
print(json.dumps(out))
)py";

// Python's connection needs the file to itself, so the wallet must be closed first: an open one
// holds an exclusive lock. A script that fails or prints no valid JSON is a non-fatal failure, and
// the caller then goes on with whatever the value holds.
UniValue Describe(const fs::path& file)
{
    const PythonResult r{RunPython(PY_DESCRIBE, {fs::PathToString(file)})};
    UniValue v;
    // The exit code is tested first, so the output is parsed only after a run that succeeded.
    if (r.exit_code != 0 || !v.read(r.out)) ADD_FAILURE() << "python: " << r.exit_code << " " << r.out;
    return v;
}

/** Gives the key index the root of another table's two-entry index: most rows then miss their entry. */
constexpr const char* SWAP_KEY_INDEX{R"py(
con.execute("CREATE TABLE t2(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
con.executemany("INSERT INTO t2 VALUES(?, ?)", [(b"a", b"1"), (b"b", b"2")])
con.commit()
con.execute("PRAGMA writable_schema = ON")
ours = con.execute("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_main_1'").fetchone()[0]
theirs = con.execute("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_t2_1'").fetchone()[0]
con.execute("UPDATE sqlite_master SET rootpage = ? WHERE name = 'sqlite_autoindex_main_1'", (theirs,))
con.execute("UPDATE sqlite_master SET rootpage = ? WHERE name = 'sqlite_autoindex_t2_1'", (ours,))
con.commit()
con.close()
con = sqlite3.connect(sys.argv[1])
con.execute("DROP TABLE t2"))py"};

/** Runs a Python edit of a closed wallet file (sys.argv[1] is its path). */
void PythonEdit(const fs::path& file, const std::string& program)
{
    // The program is pasted between connect and commit at column zero, so its own lines must start
    // there too. The closing commit and close act on whatever con names by then, which lets
    // SWAP_KEY_INDEX close its connection and open a second one.
    const std::string full{"import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\n" + program + "\ncon.commit()\ncon.close()\n"};
    const PythonResult r{RunPython(full, {fs::PathToString(file)})};
    // A failed ASSERT leaves only this helper. The calling test carries on, with the failure
    // recorded.
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

// Returns void because ASSERT_TRUE needs it. A refused write is recorded as a failure but does not
// stop the caller.
void Write(wallet::DatabaseBatch& batch, const std::string& key, const std::string& value)
{
    ASSERT_TRUE(batch.WriteKey(WalletDbStream(key), WalletDbStream(value)));
}

/** Writes count records of about a page each in one transaction: a file larger than the default cache
 *  (2000 KiB) from 600 records on. */
void WritePages(wallet::DatabaseBatch& batch, int count)
{
    // One transaction spares a commit per record. 600 records of 4000 bytes are 2,400,000 bytes,
    // above the 2,048,000 of a 2000 KiB cache.
    ASSERT_TRUE(batch.TxnBegin());
    for (int i = 0; i < count; ++i) Write(batch, "page" + std::to_string(i), std::string(4000, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(batch.TxnCommit());
}

/** Whether the SQLite library is set up right now: configuring it is refused while it is. */
bool LibraryInitialized()
{
    // SQLite accepts sqlite3_config only before initialization or after shutdown, and answers
    // SQLITE_MISUSE in between. The probe is not a pure read: when the library is down, the call
    // selects the serialized threading mode.
    return sqlite3_config(SQLITE_CONFIG_SERIALIZED) == SQLITE_MISUSE;
}

// Compared with the whole error text, so the trailing newline counts. The same text is expected
// whether the holder is in this process or another.
const std::string LOCK_MESSAGE{
    "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Tarnwick?\n"};

/** Drops to an unprivileged user when this process is the superuser; false on a failure. */
bool DropPrivileges()
{
    // The order matters: supplementary groups and the group id go first, because after setuid the
    // process no longer has the right to change them. A process that is not the superuser stops at
    // the first test and keeps its identity.
    return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
}

/** The child of the read-only cases, an unprivileged user: args are the directories to open; for
 *  each, "opened" or the error, ended by "|". */
std::string OpenEachUnprivileged(const std::vector<std::string>& args)
{
    // Must come before the first opening, since the superuser is not held back by permission bits
    // and the read-only cases would then open.
    if (!DropPrivileges()) return "could not drop privileges";
    // The application id an opening expects follows the selected chain, so the chain has to be set
    // before the loop.
    const SelectedChain chain{ChainType::REGTEST};
    std::string text;
    for (const std::string& p : args) {
        bilingual_str error;
        // The database is a temporary that is destroyed at the end of this statement, so its lock
        // is gone before the next directory is tried.
        const bool opened{OpenTestSQLiteDatabase(fs::u8path(p), {}, nullptr, &error) != nullptr};
        // The separator follows every entry, the last included: two failures read "first
        // error|second error|".
        text += (opened ? "opened" : error.original) + "|";
    }
    return text;
}
// Registered during static initialization. The part name given in a ChildCall has to match this
// string exactly.
const ChildTextPartRegistration OPEN_EACH_UNPRIVILEGED{"WalletSQLiteTest.OpenEachUnprivileged", &OpenEachUnprivileged};

/** The child of the lock case: opens the wallet at args[0], reports 1 (0 when it could not) and
 *  holds the file until killed. */
void HoldOpen(const std::vector<std::string>& args, const ChildReport& report)
{
    // _exit ends the child at once, without destructors or exit handlers. The parent sees the code
    // in the child's status.
    if (args.size() != 1) _exit(2);
    const SelectedChain chain{ChainType::REGTEST};
    auto db = OpenTestSQLiteDatabase(fs::u8path(args[0]));
    // A failed opening is reported as well, as 0, so the parent can tell it from a child that
    // ended before reporting.
    report(db ? 1 : 0);
    // pause returns after a handled signal, hence the loop. Since the function does not return, db
    // is not destroyed and the lock lasts until the process dies.
    for (;;) pause();
}
const ChildPartRegistration HOLD_OPEN{"WalletSQLiteTest.HoldOpen", &HoldOpen};

// gtest builds a new fixture object for each test. The directory members come from
// WalletDbTestDir, and protected inheritance is enough for the test bodies, which are classes
// derived from this one.
class WalletSQLiteTest : public ::testing::Test, protected WalletDbTestDir
{
};

} // namespace wallet_sqlite_tests

using wallet_sqlite_tests::WalletSQLiteTest;

TEST_F(WalletSQLiteTest, NewFileHoldsTheSchemaAndHeaderFieldsOnly)
{
    // The application id written into a new file comes from the chain selected at that moment, so
    // this has to precede the opening.
    const SelectedChain main{ChainType::MAIN};
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->Format(), "sqlite");
        EXPECT_EQ(db->Filename(), fs::PathToString(wallet_file));
        // The journal is listed by name whether or not it exists; further down the test finds no
        // such file after the close.
        EXPECT_EQ(db->Files(), (std::vector<fs::path>{wallet_file, fs::PathFromString(fs::PathToString(wallet_file) + "-journal")}));
    }
    const UniValue d{wallet_sqlite_tests::Describe(wallet_file)};
    // The main network's message start fc e1 1e c1, as the header stores it and as SQLite reports it.
    EXPECT_EQ(d["header_app_id"].get_str(), "fce11ec1");
    // SQLite reads the four bytes as a signed big-endian number: 0xfce11ec1 is 4242611905, and
    // less 4294967296 that is -52355391.
    EXPECT_EQ(d["application_id"].getInt<int64_t>(), -52355391);
    EXPECT_EQ(d["user_version"].getInt<int>(), 0);
    // WAL mode would be stored in the file and show up here even through Python's separate
    // connection.
    EXPECT_EQ(d["journal_mode"].get_str(), "delete");
    // SQLite makes the index itself to enforce the BLOB primary key, so it has no SQL text and the
    // last field is null.
    EXPECT_EQ(d["schema"].write(),
              R"x([["table","main","main","CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)"],)x"
              R"x(["index","sqlite_autoindex_main_1","main",null]])x");
    EXPECT_EQ(d["rows"].size(), 0U);
    EXPECT_FALSE(fs::exists(fs::PathToString(wallet_file) + "-journal"));
    EXPECT_TRUE(wallet::IsSQLiteFile(wallet_file));

    // Opening an existing file writes nothing to it.
    const auto before{ReadFileBytes(wallet_file)};
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
    }
    // Equality of all bytes covers the header too, where SQLite keeps a change counter that a
    // committed write would move.
    EXPECT_EQ(ReadFileBytes(wallet_file), before);
}

TEST_F(WalletSQLiteTest, VerifyRejectsFilesEditedOutside)
{
    using wallet_sqlite_tests::PythonEdit;
    using wallet_sqlite_tests::SWAP_KEY_INDEX;
    // An empty edit leaves the file as created. In the first case the creating chain alone makes
    // the mismatch: the file holds 0xfce11ec1, which is 4242611905, while regtest expects
    // 0xfce71ec7, which is 4243005127.
    struct Case {
        const char* name;
        ChainType created_on;
        std::string edit;
        std::string error;
    };
    // Regtest's message start fc e7 1e c7 and the main network's fc e1 1e c1, read as unsigned numbers.
    const std::vector<Case> cases{
        {"another network", ChainType::MAIN, "",
         "SQLiteDatabase: Unexpected application id. Expected 4243005127, got 4242611905"},
        {"application id never written", ChainType::REGTEST, "con.execute('PRAGMA application_id = 0')",
         "SQLiteDatabase: Unexpected application id. Expected 4243005127, got 0"},
        {"user version 1", ChainType::REGTEST, "con.execute('PRAGMA user_version = 1')",
         "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported"},
        // The key index loses one entry: its root becomes that of another table's two-entry index.
        {"two integrity problems", ChainType::REGTEST, SWAP_KEY_INDEX,
         "Failed to verify database\nrow 3 missing from index sqlite_autoindex_main_1\n"
         "wrong # of entries in index sqlite_autoindex_main_1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(wallet_path);
        // Changes the process-wide selection without a guard. Each round sets regtest again before
        // it opens the file for the check, and so regtest is what the test leaves selected.
        SelectChainParams(c.created_on);
        {
            auto db = OpenTestSQLiteDatabase(wallet_path);
            ASSERT_TRUE(db);
            auto batch = db->MakeBatch();
            // The keys matter to the index case. The swapped-in index has entries for "a" and "b"
            // in rows 1 and 2, which match this table's first two rows, so only row 3 is missing
            // and the entry count is 2 instead of 3.
            for (const char* k : {"a", "b", "c"}) wallet_sqlite_tests::Write(*batch, k, "value");
        }
        SelectChainParams(ChainType::REGTEST);
        if (!c.edit.empty()) PythonEdit(wallet_file, c.edit);

        wallet::DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(OpenTestSQLiteDatabase(wallet_path, {}, &status, &error));
        EXPECT_EQ(status, wallet::DatabaseStatus::FAILED_VERIFY);
        EXPECT_EQ(error.original, c.error);
        // The translated text equals the original, so these messages reach the user untranslated.
        EXPECT_EQ(error.translated, c.error);

        // Without verification the same file opens.
        wallet::DatabaseOptions no_verify;
        no_verify.verify = false;
        // The file is still the rejected one. The status variable is reused, so the opening has to
        // replace FAILED_VERIFY with SUCCESS.
        EXPECT_TRUE(OpenTestSQLiteDatabase(wallet_path, no_verify, &status, &error));
        EXPECT_EQ(status, wallet::DatabaseStatus::SUCCESS);
    }
}

TEST_F(WalletSQLiteTest, SecondObjectIsLockedOut)
{
    auto first = OpenTestSQLiteDatabase(wallet_path);
    ASSERT_TRUE(first);
    wallet::DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(OpenTestSQLiteDatabase(wallet_path, {}, &status, &error));
    // The lock is met while loading, before the integrity checks, which is why this is not
    // FAILED_VERIFY.
    EXPECT_EQ(status, wallet::DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(error.original, wallet_sqlite_tests::LOCK_MESSAGE);
    // An independent reader in another process is locked out too.
    const PythonResult r{RunPython("import sqlite3, sys\n"
                                   "try:\n"
                                   "    sqlite3.connect(sys.argv[1], timeout=0).execute('SELECT count(*) FROM main').fetchall()\n"
                                   "    print('read')\n"
                                   "except sqlite3.OperationalError as e:\n"
                                   "    print(e)\n",
                                   {fs::PathToString(wallet_file)})};
    // With timeout=0 Python gives up at once instead of waiting for the lock. The script catches
    // the error and prints it, so a successful read would show as "read" here.
    EXPECT_EQ(r.out, "database is locked\n");
    first.reset();
}

TEST_F(WalletSQLiteTest, DamagedFileReportsTheDamageNotALock)
{
    // A wallet file of about 70 pages, cut short at several points.
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        auto batch = db->MakeBatch();
        wallet_sqlite_tests::WritePages(*batch, 60);
    }
    const auto whole{ReadFileBytes(wallet_file)};
    ASSERT_TRUE(whole.first);
    const size_t size{whole.second.size()};
    // 60 records of 4000 bytes come to 240,000 bytes before any overhead. The bound makes the
    // fixed cut at 100,000 bytes a real shortening, and puts the 4% cut at 8,000 bytes or more,
    // well past the 100-byte database header.
    ASSERT_GT(size, 200'000U);
    // With the header intact, SQLite finds fewer pages than the header records and calls the image
    // malformed. A cut at 10 bytes falls inside the 16-byte magic, so that file is not recognised
    // as a database at all.
    const std::string malformed{"SQLiteDatabase: Unable to begin exclusive lock transaction: database disk image is malformed\n"};
    struct Case {
        std::string name;
        size_t length;
        std::string error;
    };
    const std::vector<Case> cases{
        {"4%", size * 4 / 100, malformed},
        {"10%", size / 10, malformed},
        {"half", size / 2, malformed},
        {"90%", size * 9 / 10, malformed},
        {"100,000 bytes", 100'000, malformed},
        {"part of the header's magic", 10, "SQLiteDatabase: Unable to begin exclusive lock transaction: file is not a database\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each cut is taken from the saved whole file, so the cases do not build on one another.
        ASSERT_TRUE(WriteFileDurably(wallet_file, whole.second.substr(0, c.length)));
        wallet::DatabaseStatus status;
        bilingual_str error;
        EXPECT_FALSE(OpenTestSQLiteDatabase(wallet_path, {}, &status, &error));
        EXPECT_EQ(status, wallet::DatabaseStatus::FAILED_LOAD);
        EXPECT_EQ(error.original, c.error);
    }
}

TEST_F(WalletSQLiteTest, SecondProcessIsLockedOut)
{
    // The child opens first and holds the file; this process tries while the child is at its
    // report, before the kill.
    bool checked{false};
    // The callback runs while the child sits in its pause loop with the file open. It uses EXPECT
    // rather than ASSERT because it returns a bool, and ASSERT would need a void return.
    const KilledChild holder{RunAndKillChildOnReport(
        ChildCall{.part = "WalletSQLiteTest.HoldOpen", .args = {fs::PathToString(wallet_path)}},
        [&](uint32_t opened) {
            EXPECT_EQ(opened, 1U);
            wallet::DatabaseStatus status;
            bilingual_str error;
            EXPECT_FALSE(OpenTestSQLiteDatabase(wallet_path, {}, &status, &error));
            EXPECT_EQ(status, wallet::DatabaseStatus::FAILED_LOAD);
            EXPECT_EQ(error.original, wallet_sqlite_tests::LOCK_MESSAGE);
            // Without this flag, a child that died before reporting would skip every expectation
            // in the callback and the test would still pass.
            checked = true;
            return true;
        },
        std::chrono::microseconds{0})};
    EXPECT_TRUE(checked) << "the holder ended with status " << holder.status << " before it reported";
    // Once the holder is gone the file opens.
    EXPECT_TRUE(OpenTestSQLiteDatabase(wallet_path));
}

TEST_F(WalletSQLiteTest, ReadOnlyDirectoryOrFile)
{
    // The unprivileged child must reach both directories.
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path ro_dir{dir / "rodir"};
    fs::create_directories(ro_dir);
    const fs::path ro_file_dir{dir / "rofile"};
    // Creates the wallet while its directory is still writable. The temporary database closes at
    // the end of the statement, before the permissions change.
    ASSERT_TRUE(OpenTestSQLiteDatabase(ro_file_dir));
    // Read and execute for everyone lets the child enter the directory but create nothing in it.
    fs::permissions(ro_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The directory is opened to everyone so that the file's own mode is the one obstacle in the
    // second case.
    fs::permissions(ro_file_dir, fs::perms::all);
    // SQLite falls back to a read-only connection when a file is write-protected, so the refusal
    // expected below comes from the wallet code's own check after the opening.
    fs::permissions(ro_file_dir / "wallet.dat", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const std::string out{RunChildForText(
        ChildCall{.part = "WalletSQLiteTest.OpenEachUnprivileged", .args = {fs::PathToString(ro_dir), fs::PathToString(ro_file_dir)}})};
    // The entries come in the order of the arguments: the read-only directory first, then the
    // read-only file.
    EXPECT_EQ(out, "SQLiteDatabase: Failed to open database in directory '" + fs::PathToString(ro_dir) +
                       "': directory is not writable|"
                       "SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed|");
}

TEST_F(WalletSQLiteTest, LibrarySetUpFollowsTheLiveInstances)
{
    using wallet_sqlite_tests::LibraryInitialized;
    // The test counts from zero, so no database object may be alive in this process when it
    // starts.
    ASSERT_FALSE(LibraryInitialized());
    auto first = OpenTestSQLiteDatabase(dir / "a");
    auto second = OpenTestSQLiteDatabase(dir / "b");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(LibraryInitialized());
    first.reset();
    // The second object still needs the library, so closing the first must not shut it down.
    EXPECT_TRUE(LibraryInitialized());
    second.reset();
    EXPECT_FALSE(LibraryInitialized());

    // A third object sets the library up again, its error log included.
    auto third = OpenTestSQLiteDatabase(dir / "c");
    ASSERT_TRUE(third);
    EXPECT_TRUE(LibraryInitialized());
    LogCapture log;
    sqlite3_log(SQLITE_WARNING, "probe %d", 7);
    // SQLITE_WARNING is code 28. sqlite3_log formats the text and hands it to the callback
    // installed at setup, so finding the line shows that the callback was installed again after
    // the shutdown.
    EXPECT_TRUE(log.Contains("SQLite Error. Code: 28. Message: probe 7"));
    third.reset();
    EXPECT_FALSE(LibraryInitialized());

    // An object whose opening fails gives its hold back as well.
    ASSERT_TRUE(WriteFileBytes(dir / "file", "x"));
    // The path names a plain file where a wallet directory is expected, so the opening fails. If
    // its hold stayed, the library would still count as initialized on the next line.
    EXPECT_FALSE(OpenTestSQLiteDatabase(dir / "file"));
    EXPECT_FALSE(LibraryInitialized());
}

TEST_F(WalletSQLiteTest, ConnectionSettingsAtEveryOpening)
{
    // SQLite reports synchronous as a number: 2 is FULL, 0 is OFF. Like the other two settings
    // checked here, it belongs to the connection and is not stored in the file, so every opening
    // has to make it again.
    struct Case {
        const char* name;
        bool unsafe;
        const char* synchronous;
    };
    for (const Case& c : {Case{"default", false, "2"}, Case{"unsafe sync", true, "0"}}) {
        SCOPED_TRACE(c.name);
        wallet::DatabaseOptions options;
        options.use_unsafe_sync = c.unsafe;
        LogCapture log;
        auto db = OpenTestSQLiteDatabase(wallet_path, options);
        ASSERT_TRUE(db);
        EXPECT_EQ(SQLitePragmaText(*db, "locking_mode"), "exclusive");
        EXPECT_EQ(SQLitePragmaText(*db, "secure_delete"), "1");
        EXPECT_EQ(SQLitePragmaText(*db, "synchronous"), c.synchronous);
        // Compared with the flag itself, so the warning has to appear in the unsafe case and stay
        // away in the default one.
        EXPECT_EQ(log.Contains("SQLite is configured to not wait for data to be flushed to disk."), c.unsafe);
        EXPECT_TRUE(log.Contains("Using SQLite Version " + wallet::SQLiteVersionString()));
        EXPECT_TRUE(log.Contains("Using wallet " + fs::PathToString(wallet_path)));
        // Closed and opened again, the connection is set up the same way.
        db->Close();
        // A batch can be made and asked while the database is closed; the answer is simply false.
        EXPECT_FALSE(db->MakeBatch()->HasKey(WalletDbStream("k")));
        db->Open();
        EXPECT_EQ(SQLitePragmaText(*db, "secure_delete"), "1");
        EXPECT_EQ(SQLitePragmaText(*db, "synchronous"), c.synchronous);
    }
}

TEST_F(WalletSQLiteTest, ErasedRecordsLeaveNoBytesBehind)
{
    const std::string secret(200, 'S');
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        auto batch = db->MakeBatch();
        wallet_sqlite_tests::Write(*batch, "keep", "kept value");
        wallet_sqlite_tests::Write(*batch, "secret", secret);
        ASSERT_TRUE(batch->EraseKey(WalletDbStream("secret")));
    }
    const auto [ok, bytes] = ReadFileBytes(wallet_file);
    ASSERT_TRUE(ok);
    // The kept value shows that values lie in the file as plain bytes, which gives the search for
    // the erased one its meaning.
    EXPECT_NE(bytes.find("kept value"), std::string::npos);
    // Searching for 16 bytes instead of all 200 also catches a record that was only partly
    // overwritten.
    EXPECT_EQ(bytes.find(std::string(16, 'S')), std::string::npos);
}

TEST_F(WalletSQLiteTest, WholeFileCacheHoldsTheFileForItsLifeOnly)
{
    struct Case {
        const char* name;
        int records;
        //! The setting made before the guard; empty: the library's default.
        std::string before;
        //! Whether the guard raises the setting to the file's page count.
        bool grows;
    };
    // SQLite reads a positive cache_size as pages and a negative one as KiB. 1200 records are
    // 4,800,000 bytes: "-100" is 102,400 bytes and too small, while "-100000" is 102,400,000 and
    // already enough.
    const std::vector<Case> cases{
        {"file within the default cache", 3, "", false},
        {"file beyond the default cache", 1200, "", true},
        {"smaller setting in pages", 1200, "10", true},
        {"smaller setting in KiB", 1200, "-100", true},
        {"larger setting kept", 1200, "100000", false},
        {"larger setting in KiB kept", 1200, "-100000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(wallet_path);
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        wallet_sqlite_tests::WritePages(*db->MakeBatch(), c.records);
        if (!c.before.empty()) {
            // cache_size belongs to the connection, so it must be set through the database's own
            // handle for the guard to meet it.
            ASSERT_EQ(sqlite3_exec(db->Connection(), ("PRAGMA cache_size = " + c.before).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        // Read back from SQLite instead of taken from the case, so the two default cases compare
        // with the library's real default.
        const std::string before{SQLitePragmaText(*db, "cache_size")};
        const std::string pages{SQLitePragmaText(*db, "page_count")};
        // Each record needs about a page of its own, so 1200 records make more than 1200 pages.
        ASSERT_GT(std::stoi(pages), c.records);
        const auto cache_used = [&db] {
            int used{0};
            int highwater{0};
            // Gives the bytes this connection's page cache uses now. The last argument, 0, asks
            // for no reset of the high-water mark.
            EXPECT_EQ(sqlite3_db_status(db->Connection(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0), SQLITE_OK);
            return used;
        };
        int used_while{0};
        {
            // The inner scope is the guard's life: the setting is raised here and put back at the
            // closing brace.
            const wallet::SQLiteWholeFileCache whole_file{db->Connection()};
            EXPECT_EQ(SQLitePragmaText(*db, "cache_size"), c.grows ? pages : before);
            // Every page read while the guard lives stays in the cache.
            EXPECT_EQ(ReadAllWalletDbRecords(*db).records.size(), static_cast<size_t>(c.records));
            used_while = cache_used();
            if (c.grows) {
                // 1200 times 4000 is 4,800,000 bytes, more than twice the 2000 KiB default, so
                // pages must have stayed beyond the old limit.
                EXPECT_GT(used_while, c.records * 4000);
            }
        }
        // The text must match exactly, so a setting given in KiB comes back negative and not
        // converted to pages.
        EXPECT_EQ(SQLitePragmaText(*db, "cache_size"), before);
        // The memory goes back with the setting.
        if (c.grows) {
            EXPECT_LT(cache_used(), used_while / 2);
        }
    }
    // A closed database has no connection: nothing is touched.
    auto db = OpenTestSQLiteDatabase(wallet_path);
    ASSERT_TRUE(db);
    db->Close();
    // The guard is destroyed before db at the end of the test, so its destructor has to cope with
    // the absent connection as well.
    const wallet::SQLiteWholeFileCache closed{db->Connection()};
}

TEST_F(WalletSQLiteTest, VerificationOfALargeFilePutsTheCacheBackAndStillFindsDamage)
{
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        wallet_sqlite_tests::WritePages(*db->MakeBatch(), 1200);
    }
    wallet::DatabaseOptions no_verify;
    no_verify.verify = false;
    std::string unverified;
    {
        auto db = OpenTestSQLiteDatabase(wallet_path, no_verify);
        ASSERT_TRUE(db);
        // An opening without verification shows the setting no check has touched. The verified
        // opening below must end with the same one.
        unverified = SQLitePragmaText(*db, "cache_size");
    }
    {
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        EXPECT_EQ(SQLitePragmaText(*db, "cache_size"), unverified);
    }
    // The key index is swapped for another table's: most rows miss their entry.
    wallet_sqlite_tests::PythonEdit(wallet_file, wallet_sqlite_tests::SWAP_KEY_INDEX);
    wallet::DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(OpenTestSQLiteDatabase(wallet_path, {}, &status, &error));
    EXPECT_EQ(status, wallet::DatabaseStatus::FAILED_VERIFY);
    // Only the start is compared, because the list of missing rows is long. The keys here begin
    // with "page", so none matches the entries "a" and "b", and row 1 is already missing.
    EXPECT_TRUE(error.original.starts_with("Failed to verify database\nrow 1 missing from index sqlite_autoindex_main_1\n"))
        << error.original;
}

TEST_F(WalletSQLiteTest, RewriteKeepsEveryRecord)
{
    auto db = OpenTestSQLiteDatabase(wallet_path);
    ASSERT_TRUE(db);
    {
        auto batch = db->MakeBatch();
        // The hex escape ends at "04" because "p" is not a hex digit.
        for (const char* k : {"\x04pool1", "\x04pool2", "other"}) wallet_sqlite_tests::Write(*batch, k, "v");
    }
    // Even with a prefix that two of the keys start with, no record is dropped: the count below is
    // still three.
    EXPECT_TRUE(db->Rewrite("\x04pool"));
    EXPECT_TRUE(db->Rewrite());
    EXPECT_EQ(ReadAllWalletDbRecords(*db).records.size(), 3U);
    EXPECT_FALSE(db->PeriodicFlush());
    db->IncrementUpdateCounter();
    db->IncrementUpdateCounter();
    // The count is exactly the two calls above, so the opening, the writes and the rewrites do not
    // raise it.
    EXPECT_EQ(db->update_counter.load(), 2U);
}

TEST_F(WalletSQLiteTest, UnsupportedReferenceCounting)
{
    auto db = OpenTestSQLiteDatabase(wallet_path);
    ASSERT_TRUE(db);
    // EXPECT_DEATH runs the statement in a child process, so this process and its database survive
    // for the second check.
    EXPECT_DEATH(db->AddRef(), "AddRef is not supported");
    EXPECT_DEATH(db->RemoveRef(), "RemoveRef is not supported");
}

TEST_F(WalletSQLiteTest, TraceShowsReadsButNeverWrittenBytes)
{
    VLog::Logger& logger{GetLogger()};
    // The logger is shared by the whole process, so its category and level are noted here and put
    // back at the end.
    const bool was_enabled{logger.CategoryEnabled(VLog::WALLETDB)};
    const VLog::Level saved_level{logger.LogLevel()};
    logger.EnableCategory(VLog::WALLETDB);
    logger.SetLogLevel(VLog::Level::Trace);
    {
        LogCapture log;
        auto db = OpenTestSQLiteDatabase(wallet_path);
        ASSERT_TRUE(db);
        auto batch = db->MakeBatch();
        wallet_sqlite_tests::Write(*batch, "k1", "secretvalue");
        DataStream value;
        EXPECT_TRUE(batch->ReadKey(WalletDbStream("k1"), value));
        const std::string prefix{"[" + fs::PathToString(wallet_file) + "] SQLite Statement: "};
        // A write is logged with its placeholders unfilled, which is what keeps keys and values
        // out of the log.
        EXPECT_TRUE(log.Contains(prefix + "INSERT or REPLACE into main values(?, ?)")) << log.Text();
        // A read is logged with the key filled in: 6b and 31 are the bytes of "k1".
        EXPECT_TRUE(log.Contains(prefix + "SELECT value FROM main WHERE key = x'6b31'")) << log.Text();
        EXPECT_FALSE(log.Contains("secretvalue"));
        // The same value in hex, the form in which SQLite prints a bound blob. The plain-text
        // check above would miss it.
        EXPECT_FALSE(log.Contains("73656372657476616c7565"));
    }
    logger.SetLogLevel(saved_level);
    if (!was_enabled) logger.DisableCategory(VLog::WALLETDB);
}

TEST_F(WalletSQLiteTest, Backup)
{
    auto db = OpenTestSQLiteDatabase(wallet_path);
    ASSERT_TRUE(db);
    {
        auto batch = db->MakeBatch();
        wallet_sqlite_tests::Write(*batch, "a", "1");
        wallet_sqlite_tests::Write(*batch, "b", "2");
    }
    const std::vector<std::pair<std::string, std::string>> expected{{"a", "1"}, {"b", "2"}};

    {
        SCOPED_TRACE("missing directory: false, and silent");
        LogCapture log;
        EXPECT_FALSE(db->Backup(fs::PathToString(dir / "missing" / "backup.dat")));
        EXPECT_TRUE(log.lines.empty()) << log.Text();
    }
    {
        SCOPED_TRACE("over another SQLite wallet");
        const fs::path other{dir / "other"};
        {
            auto other_db = OpenTestSQLiteDatabase(other);
            ASSERT_TRUE(other_db);
            wallet_sqlite_tests::Write(*other_db->MakeBatch(), "z", "old");
        }
        const fs::path target{other / "wallet.dat"};
        EXPECT_TRUE(db->Backup(fs::PathToString(target)));
        EXPECT_FALSE(fs::exists(fs::PathToString(target) + ".tmp"));
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        auto copy = OpenTestSQLiteDatabase(other);
        ASSERT_TRUE(copy);
        // The record "z" is gone: the backup replaces the old wallet and does not merge into it.
        EXPECT_EQ(ReadAllWalletDbRecords(*copy).records, expected);
    }
    {
        SCOPED_TRACE("onto itself, its journal, or a link to it: refused");
        fs::create_symlink(wallet_file, dir / "link.dat");
        // The last spelling leaves the wallet directory and comes back in, so it differs as text
        // but reaches the same file. The link needs resolving as well, so comparing names alone
        // would not refuse these two.
        for (const fs::path& target : {wallet_file, fs::PathFromString(fs::PathToString(wallet_file) + "-journal"),
                                       dir / "link.dat", wallet_path / ".." / "w" / "wallet.dat"}) {
            LogCapture log;
            EXPECT_FALSE(db->Backup(fs::PathToString(target)));
            EXPECT_TRUE(log.Contains("cannot backup to wallet source file ")) << target;
        }
        EXPECT_EQ(ReadAllWalletDbRecords(*db).records, expected);
    }
    {
        SCOPED_TRACE("a name that reads as a URI is a plain file");
        const fs::path cwd{fs::current_path()};
        // The name must stay relative to begin with "file:", so the working directory is moved for
        // the call and put back before anything is checked.
        fs::current_path(dir.path());
        const bool ok{db->Backup("file:x?mode=memory")};
        fs::current_path(cwd);
        EXPECT_TRUE(ok);
        const fs::path plain{dir / "file:x?mode=memory"};
        // Read as a URI, mode=memory would have given an in-memory database and left no file here.
        ASSERT_TRUE(fs::is_regular_file(plain));
        EXPECT_TRUE(wallet::IsSQLiteFile(plain));
        EXPECT_EQ(wallet_sqlite_tests::Describe(plain)["rows"].size(), 2U);
    }
}

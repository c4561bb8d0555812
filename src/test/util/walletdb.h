// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLETDB_H
#define TARNWICK_TEST_UTIL_WALLETDB_H

#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** A stream holding the bytes of text (any bytes: text is only the handiest way to write them). */
DataStream WalletDbStream(std::string_view bytes);
/** The unread bytes of a stream as text. */
std::string WalletDbText(const DataStream& stream);
/** The bytes of text as a span, for prefixes. */
std::span<const std::byte> WalletDbSpan(std::string_view bytes);

/** The records a cursor gave, in its order, and whether it ended in FAIL rather than DONE. */
struct WalletDbRecords {
    std::vector<std::pair<std::string, std::string>> records;
    bool failed{false};
};
/** Steps the cursor to its end. */
WalletDbRecords ReadWalletDbRecords(wallet::DatabaseCursor& cursor);
/** Every record of the database, in its cursor's order (empty when no cursor can be made). */
WalletDbRecords ReadAllWalletDbRecords(wallet::WalletDatabase& db);

/** Opens (creating when missing) the SQLite wallet at path with the options; null with status and
 *  error when that fails. */
std::unique_ptr<wallet::SQLiteDatabase> OpenTestSQLiteDatabase(const fs::path& path,
                                                               const wallet::DatabaseOptions& options = {},
                                                               wallet::DatabaseStatus* status = nullptr,
                                                               bilingual_str* error = nullptr);

/** The value of "PRAGMA name" read through the database's own connection; empty when it cannot be read. */
std::string SQLitePragmaText(const wallet::SQLiteDatabase& db, const std::string& pragma);

/** What wallet database tests start from: the regtest network selected, and an empty directory with
 *  the wallet path "w" in it. */
class WalletDbTestDir
{
protected:
    SelectedChain chain{ChainType::REGTEST};
    TempDir dir{"tw_walletdb"};
    fs::path wallet_path{dir / "w"};
    fs::path wallet_file{wallet_path / "wallet.dat"};
};

/** Installs the SQLite layer's test hook for the object's life. */
class ScopedSQLiteTestHook
{
public:
    explicit ScopedSQLiteTestHook(std::function<bool(wallet::SQLiteTestPoint)> hook)
    {
        wallet::SetSQLiteTestHook(std::move(hook));
    }
    ~ScopedSQLiteTestHook() { wallet::SetSQLiteTestHook({}); }
    ScopedSQLiteTestHook(const ScopedSQLiteTestHook&) = delete;
    ScopedSQLiteTestHook& operator=(const ScopedSQLiteTestHook&) = delete;
};

/** Counts the SQLite layer's writes while it lives and refuses those whose 1-based number is in refuse. */
class SQLiteWriteCounter : public ScopedSQLiteTestHook
{
public:
    explicit SQLiteWriteCounter(std::set<int> refuse = {})
        : ScopedSQLiteTestHook{[this, refuse](wallet::SQLiteTestPoint point) {
              if (point != wallet::SQLiteTestPoint::WRITE) return false;
              return refuse.count(++m_writes) > 0;
          }} {}
    int Writes() const { return m_writes; }

private:
    std::atomic<int> m_writes{0};
};

#endif // TARNWICK_TEST_UTIL_WALLETDB_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/walletdb.h>

#include <util/translation.h>

#include <sqlite3.h>

DataStream WalletDbStream(std::string_view bytes)
{
    return DataStream{WalletDbSpan(bytes)};
}

std::string WalletDbText(const DataStream& stream)
{
    return stream.str();
}

std::span<const std::byte> WalletDbSpan(std::string_view bytes)
{
    return std::as_bytes(std::span{bytes.data(), bytes.size()});
}

WalletDbRecords ReadWalletDbRecords(wallet::DatabaseCursor& cursor)
{
    WalletDbRecords out;
    while (true) {
        // Fresh streams on each round, so nothing of the previous record can remain in them.
        DataStream key, value;
        const auto status = cursor.Next(key, value);
        if (status == wallet::DatabaseCursor::Status::DONE) break;
        if (status == wallet::DatabaseCursor::Status::FAIL) {
            // Records read before the failure are kept: two good steps and then FAIL give two
            // records with failed set.
            out.failed = true;
            break;
        }
        out.records.emplace_back(key.str(), value.str());
    }
    return out;
}

WalletDbRecords ReadAllWalletDbRecords(wallet::WalletDatabase& db)
{
    // Declared before the cursor so that it is destroyed after it, since the cursor was obtained
    // from this batch.
    const auto batch = db.MakeBatch();
    const auto cursor = batch->GetNewCursor();
    // The failed flag tells a store without a cursor from one that is merely empty.
    if (!cursor) return {{}, true};
    return ReadWalletDbRecords(*cursor);
}

std::unique_ptr<wallet::SQLiteDatabase> OpenTestSQLiteDatabase(const fs::path& path, const wallet::DatabaseOptions& options,
                                                               wallet::DatabaseStatus* status, bilingual_str* error)
{
    // The factory is given plain locals because callers may pass null for either result; both are
    // copied out on success as well as on failure.
    wallet::DatabaseStatus s;
    bilingual_str e;
    auto db = wallet::MakeSQLiteDatabase(path, options, s, e);
    if (status) *status = s;
    if (error) *error = e;
    return db;
}

std::string SQLitePragmaText(const wallet::SQLiteDatabase& db, const std::string& pragma)
{
    // Starts null because sqlite3_finalize accepts null, which lets the cleanup below run on every
    // path.
    sqlite3_stmt* stmt{nullptr};
    std::string out;
    if (sqlite3_prepare_v2(db.Connection(), ("PRAGMA " + pragma).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        // Copied into a string before the statement is finalized, as SQLite frees the column text
        // with it.
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
}

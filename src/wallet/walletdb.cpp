// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletdb.h>

#include <tinyformat.h>
#include <util/syserror.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>

#include <filesystem>
#include <string>

namespace wallet {

namespace {

/** Sets a refusal: the message (with the path's text for "%s"), the status, and the null result. */
std::unique_ptr<WalletDatabase> Refuse(const char* message, const fs::path& path, DatabaseStatus refusal,
                                       DatabaseStatus& status, bilingual_str& error)
{
    error = Untranslated(strprintf(message, fs::PathToString(path)));
    status = refusal;
    return nullptr;
}

constexpr const char* MSG_NOT_FOUND{"Failed to load database path '%s'. Path does not exist."};
constexpr const char* MSG_AMBIGUOUS{"Failed to load database path '%s'. Data is in ambiguous format."};
constexpr const char* MSG_EXISTS{"Failed to create database path '%s'. Database already exists."};
constexpr const char* MSG_NOT_REQUIRED{"Failed to load database path '%s'. Data is not in required format."};
constexpr const char* MSG_NO_BERKELEY{"Failed to open database path '%s'. Build does not support Berkeley DB database format."};
constexpr const char* MSG_UNRECOGNIZED{"Failed to load database path '%s'. Data is not in recognized format."};

/** Opening by the required format where nothing recognised is there yet (or the legacy reader is asked for). */
std::unique_ptr<WalletDatabase> OpenByFormat(const fs::path& path, const DatabaseOptions& options,
                                             DatabaseStatus& status, bilingual_str& error)
{
    const DatabaseFormat format{options.require_format.value_or(DatabaseFormat::SQLITE)};
    switch (format) {
    case DatabaseFormat::SQLITE:
        return MakeSQLiteDatabase(path, options, status, error);
    case DatabaseFormat::BERKELEY_RO:
        return MakeBerkeleyRODatabase(path, options, status, error);
    case DatabaseFormat::BERKELEY:
    case DatabaseFormat::BERKELEY_SWAP:
        break;
    }
    return Refuse(MSG_NO_BERKELEY, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
}

} // namespace

std::unique_ptr<WalletDatabase> MakeWalletDatabase(const fs::path& path, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    // The path itself: a final symbolic link counts as something that exists, wherever it points.
    bool exists{false};
    try {
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const std::filesystem::filesystem_error& e) {
        error = Untranslated(strprintf("Failed to access database path '%s': %s", fs::PathToString(path),
                                       FilesystemErrorMessage(e)));
        status = DatabaseStatus::FAILED_BAD_PATH;
        return nullptr;
    }

    if (!exists) {
        if (options.require_existing) return Refuse(MSG_NOT_FOUND, path, DatabaseStatus::FAILED_NOT_FOUND, status, error);
        return OpenByFormat(path, options, status, error);
    }

    const bool legacy{IsBDBFile(LegacyWalletFile(path))};
    const bool sqlite{IsSQLiteFile(SqliteWalletFile(path))};
    const std::optional<DatabaseFormat>& wanted{options.require_format};
    if (legacy && sqlite) return Refuse(MSG_AMBIGUOUS, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    if (legacy || sqlite) {
        // An existing database is refused for creation before its format is looked at.
        if (options.require_create) return Refuse(MSG_EXISTS, path, DatabaseStatus::FAILED_ALREADY_EXISTS, status, error);
    }
    if (sqlite) {
        if (!wanted || *wanted == DatabaseFormat::SQLITE) return MakeSQLiteDatabase(path, options, status, error);
        return Refuse(MSG_NOT_REQUIRED, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    }
    if (legacy) {
        if (wanted == DatabaseFormat::BERKELEY_RO) return MakeBerkeleyRODatabase(path, options, status, error);
        if (!wanted || *wanted == DatabaseFormat::BERKELEY) {
            return Refuse(MSG_NO_BERKELEY, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
        }
        return Refuse(MSG_NOT_REQUIRED, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    }
    if (options.require_existing) return Refuse(MSG_UNRECOGNIZED, path, DatabaseStatus::FAILED_BAD_FORMAT, status, error);
    return OpenByFormat(path, options, status, error);
}

} // namespace wallet

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/db.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <set>
#include <string_view>
#include <system_error>

namespace wallet {

namespace {

//! Smallest legacy B-tree file: one page of the smallest page size the format's files use here.
constexpr uintmax_t BDB_MIN_FILE_SIZE{4096};
//! Offset and both stored forms of the B-tree magic number 0x00053162.
constexpr size_t BDB_MAGIC_OFFSET{12};
constexpr std::array<uint8_t, 4> BDB_MAGIC_LE{0x62, 0x31, 0x05, 0x00};
constexpr std::array<uint8_t, 4> BDB_MAGIC_BE{0x00, 0x05, 0x31, 0x62};

//! Smallest SQLite file: one page of SQLite's smallest page size.
constexpr uintmax_t SQLITE_MIN_FILE_SIZE{512};
//! The header text, with its terminating zero byte, and where the application id lies.
constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};
constexpr size_t SQLITE_APP_ID_OFFSET{68};

/**
 * Whether something is at path and it is at least min_size bytes long. A size that cannot be read is
 * logged and taken as large enough: the read that follows decides.
 */
bool ExistsWithSize(const fs::path& path, uintmax_t min_size)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    try {
        return fs::file_size(path) >= min_size;
    } catch (const fs::filesystem_error& e) {
        LogWarning("Error reading file_size: %s [%s]", FilesystemErrorMessage(e), fs::PathToString(path));
        return true;
    }
}

/** Whether the bytes at offset of data equal expected (false when data is too short). */
bool BytesAt(std::string_view data, size_t offset, std::span<const uint8_t> expected)
{
    if (data.size() < offset + expected.size()) return false;
    return std::memcmp(data.data() + offset, expected.data(), expected.size()) == 0;
}

//! Subdirectories of the network's data directory that hold the node's own data, never wallets.
constexpr std::array<const char*, 9> NODE_DIRECTORIES{
    "blktree", "blocks", "chainstate", "coins", "database", "indexes", "regtest", "signet", "testnet3"};

/** The node's directories the discovery walk must not descend into, each exactly as the arguments give it. */
std::set<fs::path> SkippedDirectories()
{
    std::set<fs::path> skipped{g_args_manager.BlocksDirPath()};
    const fs::path net_datadir{g_args_manager.DataDirPath(/*net_specific=*/true)};
    for (const char* name : NODE_DIRECTORIES) skipped.insert(net_datadir / name);
    return skipped;
}

/** The wallet an entry met by the walk names, if any; may throw what the file-system queries throw. */
std::optional<std::pair<fs::path, std::string>> WalletAt(const fs::recursive_directory_iterator& it,
                                                          const fs::path& wallet_dir)
{
    const fs::path path{it->path()};
    const fs::path rel{path.lexically_relative(wallet_dir)};
    if (it->is_directory()) {
        if (IsBDBFile(LegacyWalletFile(path))) return std::make_pair(rel, std::string{"bdb"});
        if (IsSQLiteFile(SqliteWalletFile(path))) return std::make_pair(rel, std::string{"sqlite"});
        return std::nullopt;
    }
    // Below the top level only directories name wallets; a linked file never does.
    if (it.depth() != 0 || it->is_symlink() || !it->is_regular_file() || path.extension() == ".bak") return std::nullopt;
    if (path.filename() == "wallet.dat") {
        if (IsBDBFile(path)) return std::make_pair(fs::path{}, std::string{"bdb"});
        if (IsSQLiteFile(path)) return std::make_pair(fs::path{}, std::string{"sqlite"});
        return std::nullopt;
    }
    if (IsBDBFile(path)) return std::make_pair(rel, std::string{"bdb"});
    return std::nullopt;
}

} // namespace

std::vector<std::pair<fs::path, std::string>> ListDatabases(const fs::path& wallet_dir)
{
    const std::set<fs::path> skipped{SkippedDirectories()};
    std::vector<std::pair<fs::path, std::string>> wallets;
    std::error_code ec;
    for (fs::recursive_directory_iterator it{wallet_dir, ec}; !ec && it != fs::recursive_directory_iterator{};
         it.increment(ec)) {
        if (skipped.contains(fs::path{it->path()})) {
            it.disable_recursion_pending();
            continue;
        }
        try {
            if (it->is_symlink()) {
                LogWarning("Not recursively searching symlink/reparse point at '%s'", fs::PathToString(it->path()));
                it.disable_recursion_pending();
            }
            if (auto wallet{WalletAt(it, wallet_dir)}) wallets.push_back(std::move(*wallet));
        } catch (const std::exception& e) {
            LogWarning("Error while scanning wallet dir item: %s [%s].", e.what(), fs::PathToString(it->path()));
            it.disable_recursion_pending();
        }
    }
    if (ec) {
        LogWarning("Error scanning directory entries under %s: %s", fs::PathToString(wallet_dir), ec.message());
    }
    return wallets;
}

void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options)
{
    options.use_unsafe_sync = args.GetBool("-unsafesqlitesync", options.use_unsafe_sync);
}

fs::path SqliteWalletFile(const fs::path& path)
{
    return path / "wallet.dat";
}

fs::path CreatingWalletFile(const fs::path& path)
{
    return path / "wallet.dat.creating";
}

fs::path LegacyWalletFile(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return path / "wallet.dat";
}

bool IsBDBFile(const fs::path& path)
{
    if (!ExistsWithSize(path, BDB_MIN_FILE_SIZE)) return false;
    const auto [ok, head] = ReadFileBytes(path, BDB_MAGIC_OFFSET + BDB_MAGIC_LE.size());
    if (!ok) return false;
    return BytesAt(head, BDB_MAGIC_OFFSET, BDB_MAGIC_LE) || BytesAt(head, BDB_MAGIC_OFFSET, BDB_MAGIC_BE);
}

bool IsSQLiteFile(const fs::path& path)
{
    if (!ExistsWithSize(path, SQLITE_MIN_FILE_SIZE)) return false;
    const MessageStartChars& message_start{Params().MessageStart()};
    const auto [ok, head] = ReadFileBytes(path, SQLITE_APP_ID_OFFSET + message_start.size());
    if (!ok || !head.starts_with(SQLITE_HEADER)) return false;
    return BytesAt(head, SQLITE_APP_ID_OFFSET, message_start);
}

} // namespace wallet

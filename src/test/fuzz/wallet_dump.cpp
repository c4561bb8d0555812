// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A wallet dump file handed to the import: any bytes. The import either creates a wallet that holds
// the file's records and dumps back to lines the file held, or fails with an error and leaves no
// wallet behind; it never crashes or reads outside its input.

#include <test/fuzz/fuzz.h>

#include <common/args.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/dump.h>
#include <wallet/sqlite.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

//! The key of the version record ("version" with its length), as a dump line starts with it.
constexpr std::string_view VERSION_KEY_HEX{"0776657273696f6e,"};

//! This process's own directory: the dump written for each input, and the wallets made from it.
fs::path g_wallet_dump_dir;

void InitWalletDump()
{
    FuzzInitCommon();
    g_wallet_dump_dir = fs::temp_directory_path() / ("tw_fuzz_wallet_dump_" + std::to_string(getpid()));
    fs::create_directories(g_wallet_dump_dir);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_wallet_dump_dir, ec);
    });
}

} // namespace

TW_FUZZ_TARGET_INIT(wallet_dump, InitWalletDump)
{
    const fs::path dump{g_wallet_dump_dir / "dump.txt"};
    const fs::path wallet_path{g_wallet_dump_dir / "w"};
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    FUZZ_ASSERT(WriteFileBytes(dump, std::string{text}));

    ArgsManager args;
    args.ForceString("-dumpfile", fs::PathToString(dump));
    // Each input makes a new database: waiting for the disk would only slow the search.
    args.ForceString("-unsafesqlitesync", "1");
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const bool ok{wallet::CreateWalletFromDump(args, "w", wallet_path, error, warnings)};
    if (!ok) {
        FUZZ_ASSERT(!error.original.empty());
        // A failure after the database was made removes it again.
        std::error_code ec;
        FUZZ_ASSERT(!fs::exists(wallet_path / "wallet.dat", ec));
        fs::remove_all(wallet_path, ec);
        return;
    }
    // A file that imports ends with a checksum line, and every record of the new wallet comes back
    // as a line of that file (compared in lowercase, as the file may write either case).
    FUZZ_ASSERT(text.find("checksum,") != std::string_view::npos);
    {
        wallet::DatabaseOptions options;
        options.require_existing = true;
        options.use_unsafe_sync = true;
        wallet::DatabaseStatus status;
        const auto db{wallet::MakeSQLiteDatabase(wallet_path, options, status, error)};
        FUZZ_ASSERT(db != nullptr);
        const fs::path again{g_wallet_dump_dir / "again.txt"};
        FUZZ_ASSERT(wallet::WriteWalletDump(*db, error, fs::PathToString(again)));
        const auto [read_ok, written] = ReadFileBytes(again);
        FUZZ_ASSERT(read_ok);
        fs::remove(again);
        const size_t header_end{written.find('\n', written.find('\n') + 1) + 1};
        const size_t checksum_at{written.rfind("checksum,")};
        std::string lower_text{text};
        for (char& c : lower_text) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        size_t at{header_end};
        while (at < checksum_at) {
            const size_t end{written.find('\n', at)};
            const std::string line{written.substr(at, end - at + 1)};
            // The one record a new wallet holds of its own: the version its load wrote.
            FUZZ_ASSERT(lower_text.find(line) != std::string::npos || line.starts_with(VERSION_KEY_HEX));
            at = end + 1;
        }
    }
    std::error_code ec;
    fs::remove_all(wallet_path, ec);
}

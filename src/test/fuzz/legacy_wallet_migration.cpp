// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A legacy wallet file of any bytes, loaded read-only into a wallet of its own (no chain, no registry)
// and migrated: its store converted to SQLite, its keys converted to descriptors, its side wallets made
// and the result applied.
// A readable file converts to a store holding exactly its records; every later step ends in a result or
// an error, never a crash.

#include <test/fuzz/fuzz.h>

#include <common/args.h>
#include <key.h>
#include <streams.h>
#include <sync.h>
#include <util/fs.h>
#include <util/keypath.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

//! The wallets directory each input's wallet "w" is migrated in, one per process.
fs::path g_migration_wallet_dir;
//! The options side wallets are made with: key pools of one key.
ArgsManager g_migration_args;

//! Loading and converting derive every key of a chain up to its counters and the key paths in use:
//! larger ones only measure time.
constexpr uint32_t MAX_FUZZED_CHAIN_INDEX{1000};

void InitLegacyWalletMigration()
{
    FuzzInitCommon();
    ECC_Start();
    g_migration_wallet_dir = fs::temp_directory_path() / ("tw_fuzz_legacy_migration_" + std::to_string(getpid()));
    g_args_manager.ForceSetting("-walletdir", fs::PathToString(g_migration_wallet_dir));
    g_migration_args.ForceSetting("-keypool", "1");
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_migration_wallet_dir, ec);
    });
}

using MigrationFuzzRecords = std::vector<std::pair<std::string, std::string>>;

MigrationFuzzRecords AllRecords(wallet::WalletDatabase& db)
{
    MigrationFuzzRecords records;
    const auto batch{db.MakeBatch(/*flush_on_close=*/false)};
    const auto cursor{batch->GetNewCursor()};
    FUZZ_ASSERT(cursor != nullptr);
    while (true) {
        DataStream key, value;
        const auto status{cursor->Next(key, value)};
        if (status == wallet::DatabaseCursor::Status::DONE) break;
        FUZZ_ASSERT(status == wallet::DatabaseCursor::Status::MORE);
        records.emplace_back(key.str(), value.str());
    }
    std::sort(records.begin(), records.end());
    return records;
}

/** Whether a chain or key-path record asks for more derivations than are worth running. */
bool NeedsCostlyDerivation(const MigrationFuzzRecords& records)
{
    for (const auto& [key_bytes, value_bytes] : records) {
        DataStream key{std::as_bytes(std::span{key_bytes})};
        DataStream value{std::as_bytes(std::span{value_bytes})};
        try {
            std::string type;
            key >> type;
            if (type == wallet::DBKeys::HDCHAIN) {
                wallet::CHDChain chain;
                value >> chain;
                if (chain.nExternalChainCounter > MAX_FUZZED_CHAIN_INDEX || chain.nInternalChainCounter > MAX_FUZZED_CHAIN_INDEX) return true;
            } else if (type == wallet::DBKeys::KEYMETA) {
                wallet::CKeyMetadata meta;
                value >> meta;
                std::vector<uint32_t> path;
                if (ParseHdKeypath(meta.hdKeypath, path)) {
                    for (const uint32_t step : path) {
                        if ((step & ~0x80000000U) > MAX_FUZZED_CHAIN_INDEX) return true;
                    }
                }
                for (const uint32_t step : meta.key_origin.path) {
                    if ((step & ~0x80000000U) > MAX_FUZZED_CHAIN_INDEX) return true;
                }
            }
        } catch (const std::ios_base::failure&) {
        }
    }
    return false;
}

} // namespace

TW_FUZZ_TARGET_INIT(legacy_wallet_migration, InitLegacyWalletMigration)
{
    std::error_code ec;
    fs::remove_all(g_migration_wallet_dir, ec);
    fs::create_directories(g_migration_wallet_dir / "w");
    {
        std::FILE* f = std::fopen((g_migration_wallet_dir / "w" / "wallet.dat").c_str(), "wb");
        FUZZ_ASSERT(f != nullptr);
        FUZZ_ASSERT(std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size());
        FUZZ_ASSERT(std::fclose(f) == 0);
    }
    wallet::DatabaseOptions options;
    options.require_existing = true;
    options.require_format = wallet::DatabaseFormat::BERKELEY_RO;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{wallet::MakeWalletDatabase(g_migration_wallet_dir / "w", options, status, error)};
    if (!db) return;
    const MigrationFuzzRecords records{AllRecords(*db)};
    if (NeedsCostlyDerivation(records)) return;

    auto w{std::make_unique<wallet::CWallet>(nullptr, "w", std::move(db))};
    // New descriptors fill their key pools: one key each shows the same steps as a thousand.
    w->m_keypool_size = 1;
    if (wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get()) != wallet::DBErrors::LOAD_OK) return;
    LOCK(w->cs_wallet);
    FUZZ_ASSERT(w->MigrateToSQLite(error));
    FUZZ_ASSERT(w->GetDatabase().Format() == "sqlite");
    FUZZ_ASSERT(AllRecords(w->GetDatabase()) == records);

    try {
        // The migration's own context: no chain, no registry; side wallets go beside "w".
        wallet::WalletContext context;
        context.args = &g_migration_args;
        wallet::MigrationResult result;
        if (!wallet::DoMigration(*w, context, error, result)) {
            FUZZ_ASSERT(!error.original.empty());
            return;
        }
        FUZZ_ASSERT(w->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
        FUZZ_ASSERT(w->GetLegacyDataSPKM() == nullptr);
    } catch (const std::runtime_error&) {
        // A key that cannot be converted or a descriptor set-up that cannot be written is reported by
        // an exception, which a migration passes to its caller.
    }
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Reading a legacy wallet file whole, as migration does: a generated file of 200,000 records (keys of
// 20 bytes, values of 100 bytes, 4096-byte pages), written by the tests' legacy wallet writer. And
// migrating a legacy wallet of 10,000 transactions and 2,000 keys made by this code, its converted data
// alone and the whole way: backup, conversion and loading into a node.

#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <key.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <test/util/legacy_wallet.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/subprocess.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr int LEGACY_RECORDS{200'000};

/** The generated file, made once per process and removed at the end. */
const fs::path& LegacyWalletFileForBench()
{
    static const fs::path file{[] {
        auto* dir = new BenchTempDir{"wallet_migrate"};
        BenchTeardowns().emplace_back([dir] { delete dir; });
        const fs::path out{dir->path / "wallet.dat"};
        subprocess::ChildProcess writer;
        writer.args = {"python3", TW_BENCH_SOURCE_DIR "/test/util/legacy_wallet_writer.py", "generate",
                       fs::PathToString(out), std::to_string(LEGACY_RECORDS)};
        subprocess::SpawnChild(writer);
        if (writer.wait() != 0) throw std::runtime_error("the legacy wallet writer failed");
        return out;
    }()};
    return file;
}

void WalletLegacyRead(benchmark::State& state)
{
    const fs::path& file{LegacyWalletFileForBench()};
    const auto size{fs::file_size(file)};
    for (auto _ : state) {
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::MakeBerkeleyRODatabase(file, {}, status, error);
        if (!db) state.SkipWithError(error.original.c_str());
        // Freeing the records (each wiped) is not part of reading them.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * LEGACY_RECORDS);
}

} // namespace

BENCHMARK(WalletLegacyRead)->Unit(benchmark::kMillisecond);

namespace {

constexpr int MIGRATE_TXS{10'000};
//! The keypool of the legacy manager: as many receiving as change keys.
constexpr int64_t MIGRATE_KEYPOOL{1'000};

/** A legacy HD wallet of 2,000 keys and 10,000 received transactions paying them in turn, written once
 *  per process as a legacy file. */
struct MigrateBenchFixture {
    BenchTempDir dir{"wallet_migrate_full"};
    fs::path legacy_file{dir.path / "legacy.dat"};

    MigrateBenchFixture()
    {
        SelectChainParams(ChainType::REGTEST);
        LegacyWalletMaker maker{dir.path / "scratch", MIGRATE_KEYPOOL};
        CKey seed;
        seed.SetSecret(std::vector<unsigned char>(32, 0x42), /*compressed=*/true);
        maker.SetSeed(seed);
        std::vector<CScript> scripts;
        {
            LOCK(maker.Manager().cs_KeyStore);
            for (const CKeyID& id : maker.Manager().GetKeys()) scripts.push_back(ScriptForDestination(WitnessV0KeyHash{id}));
        }
        if (!maker.Batch().TxnBegin()) throw std::runtime_error("transaction");
        for (int i = 0; i < MIGRATE_TXS; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i % 251 + 1)}), static_cast<uint32_t>(i)});
            tx.vout.emplace_back(1'000 + i, scripts[i % scripts.size()]);
            maker.AddTx(MakeTransactionRef(std::move(tx)), wallet::TxStateConfirmed{uint256::ONE, 1 + i / 100, i % 100});
        }
        // The chain's genesis block, so that a node loads the migrated wallet.
        maker.SetBestBlock(Params().GenesisBlock().GetHash());
        if (!maker.Batch().TxnCommit()) throw std::runtime_error("commit");
        LegacyWalletMaker::WriteLegacyFile(maker.Records(), legacy_file, TW_BENCH_SOURCE_DIR "/test/util/legacy_wallet_writer.py");
    }
};

MigrateBenchFixture& SharedMigrateFixture()
{
    static MigrateBenchFixture* fixture{[] {
        auto* f = new MigrateBenchFixture;
        BenchTeardowns().emplace_back([f] { delete f; });
        return f;
    }()};
    return *fixture;
}

/** Loading the legacy wallet read-only, converting its store to SQLite, converting its keys and applying
 *  the result: the steps of a migration that has no side wallets to make. */
void WalletMigrateLegacy(benchmark::State& state)
{
    MigrateBenchFixture& fixture{SharedMigrateFixture()};
    const fs::path walletdir{fixture.dir.path / "wallets"};
    g_args_manager.ForceSetting("-walletdir", fs::PathToString(walletdir));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(walletdir);
        fs::create_directories(walletdir / "w");
        fs::copy_file(fixture.legacy_file, walletdir / "w" / "wallet.dat");
        state.ResumeTiming();

        wallet::DatabaseOptions options;
        options.require_existing = true;
        options.require_format = wallet::DatabaseFormat::BERKELEY_RO;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeWalletDatabase(walletdir / "w", options, status, error)};
        if (!db) throw std::runtime_error(error.original);
        auto w{std::make_unique<wallet::CWallet>(nullptr, "w", std::move(db))};
        if (wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get()) != wallet::DBErrors::LOAD_OK) throw std::runtime_error("load");
        {
            LOCK(w->cs_wallet);
            if (!w->MigrateToSQLite(error)) throw std::runtime_error(error.original);
            std::optional<wallet::MigrationData> data{w->GetDescriptorsForLegacy(error)};
            if (!data) throw std::runtime_error(error.original);
            const bool applied{wallet::RunWithinTxn(w->GetDatabase(), "apply migration process", [&](wallet::WalletBatch& batch) {
                LOCK(w->cs_wallet);
                return bool{w->ApplyMigrationData(batch, std::move(*data))};
            })};
            if (!applied || w->mapWallet.size() != MIGRATE_TXS) throw std::runtime_error("apply");
        }

        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    g_args_manager.LockSettings([](common::Settings& settings) { settings.forced_values.erase("walletdir"); });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MIGRATE_TXS);
}

} // namespace

BENCHMARK(WalletMigrateLegacy)->Unit(benchmark::kMillisecond)->Iterations(1);

namespace {

/** The whole migration of the legacy wallet by name, in a node of a genesis block: backup, opening it
 *  read-only, conversion to SQLite, converted data applied, and loading the migrated wallet. */
void WalletMigrateLegacyWhole(benchmark::State& state)
{
    MigrateBenchFixture& fixture{SharedMigrateFixture()};
    BenchIndexNode node{{.tag = "wallet_migrate_node", .blocks = 0}};
    // Unloading a wallet waits for the notifications queued before it: a thread must run them.
    node.node.scheduler->m_service_thread = std::thread{[&node] { node.node.scheduler->RunServiceLoop(); }};
    const std::unique_ptr<interfaces::Chain> chain{interfaces::CreateChainInterface(node.node)};
    ArgsManager args;
    args.ForceString("-walletbroadcast", "0");
    wallet::WalletContext context;
    context.chain = chain.get();
    context.args = &args;
    const fs::path walletdir{fixture.dir.path / "wallets_whole"};
    g_args_manager.ForceSetting("-walletdir", fs::PathToString(walletdir));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(walletdir);
        fs::create_directories(walletdir / "w");
        fs::copy_file(fixture.legacy_file, walletdir / "w" / "wallet.dat");
        state.ResumeTiming();

        util::Result<wallet::MigrationResult> res{wallet::MigrateLegacyToDescriptorByName("w", {}, context)};

        state.PauseTiming();
        if (!res) {
            state.SkipWithError(util::ErrorString(res).original.c_str());
            break;
        }
        if (WITH_LOCK(res->wallet->cs_wallet, return res->wallet->mapWallet.size()) != MIGRATE_TXS) {
            state.SkipWithError("transactions missing");
            break;
        }
        std::shared_ptr<wallet::CWallet> w{std::move(res->wallet)};
        wallet::RemoveWallet(context, w, std::nullopt);
        wallet::UnloadWalletAndWait(std::move(w));
        state.ResumeTiming();
    }
    node.node.scheduler->stop();
    g_args_manager.LockSettings([](common::Settings& settings) { settings.forced_values.erase("walletdir"); });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * MIGRATE_TXS);
}

} // namespace

BENCHMARK(WalletMigrateLegacyWhole)->Unit(benchmark::kMillisecond)->Iterations(1);

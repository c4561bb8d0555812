// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet dump files: the export of an SQLite wallet of 100,000 records (21-byte keys, 100-byte
// values, the size of a wallet's keys and transactions) and the import of that dump into a new
// wallet, database creation and the synced commit included.

#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <common/args.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/dump.h>
#include <wallet/sqlite.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int DUMP_BENCH_RECORDS{100'000};

/** The directory of this benchmark's files, made once per process and removed at the end. */
const fs::path& DumpBenchDir()
{
    static const fs::path dir{[] {
        auto* temp = new BenchTempDir{"wallet_dump"};
        BenchTeardowns().emplace_back([temp] { delete temp; });
        return temp->path;
    }()};
    return dir;
}

std::unique_ptr<wallet::SQLiteDatabase> OpenDumpBenchWallet()
{
    SelectChainParams(ChainType::REGTEST);
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeSQLiteDatabase(DumpBenchDir() / "source", {}, status, error);
    if (!db) throw std::runtime_error(error.original);
    return db;
}

/** The source wallet, filled once. */
void FillDumpBenchWallet()
{
    static const bool filled{[] {
        auto db = OpenDumpBenchWallet();
        auto batch = db->MakeBatch();
        if (!batch->TxnBegin()) throw std::runtime_error("begin failed");
        for (uint32_t i = 0; i < DUMP_BENCH_RECORDS; ++i) {
            DataStream key, value;
            key << std::string{"tx"};
            for (int b = 0; b < 18; ++b) key << static_cast<uint8_t>((i >> (8 * (b % 4))) + b);
            value.resize(100, std::byte(i & 0xff));
            if (!batch->WriteKey(std::move(key), std::move(value))) throw std::runtime_error("write failed");
        }
        if (!batch->TxnCommit()) throw std::runtime_error("commit failed");
        return true;
    }()};
    (void)filled;
}

/** A dump of the source wallet, written once. */
const fs::path& DumpBenchFile()
{
    static const fs::path file{[] {
        FillDumpBenchWallet();
        const fs::path out{DumpBenchDir() / "source.dump"};
        auto db = OpenDumpBenchWallet();
        bilingual_str error;
        if (!wallet::WriteWalletDump(*db, error, fs::PathToString(out))) throw std::runtime_error(error.original);
        return out;
    }()};
    return file;
}

void WalletDumpExport(benchmark::State& state)
{
    FillDumpBenchWallet();
    auto db = OpenDumpBenchWallet();
    const fs::path out{DumpBenchDir() / "export.dump"};
    for (auto _ : state) {
        bilingual_str error;
        if (!wallet::WriteWalletDump(*db, error, fs::PathToString(out))) state.SkipWithError(error.original.c_str());
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * DUMP_BENCH_RECORDS);
}

void WalletDumpImport(benchmark::State& state)
{
    ArgsManager args;
    args.ForceString("-dumpfile", fs::PathToString(DumpBenchFile()));
    const fs::path wallet_path{DumpBenchDir() / "imported"};
    for (auto _ : state) {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        if (!wallet::CreateWalletFromDump(args, "imported", wallet_path, error, warnings)) {
            state.SkipWithError(error.original.c_str());
        }
        state.PauseTiming();
        fs::remove_all(wallet_path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * DUMP_BENCH_RECORDS);
}

} // namespace

BENCHMARK(WalletDumpExport)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletDumpImport)->Unit(benchmark::kMillisecond);

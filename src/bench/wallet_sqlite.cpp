// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The SQLite wallet store: writes in one transaction, synced single writes, point reads, prefix
// scans, and opening (with verification) of a large file. Values are 100 bytes.

#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr size_t VALUE_SIZE{100};

DataStream BenchKey(const char* prefix, uint64_t i)
{
    const std::string k{strprintf("%s%010d", prefix, i)};
    return DataStream{std::as_bytes(std::span{k.data(), k.size()})};
}

DataStream BenchValue(uint64_t i)
{
    std::string v(VALUE_SIZE, static_cast<char>('a' + i % 26));
    return DataStream{std::as_bytes(std::span{v.data(), v.size()})};
}

std::unique_ptr<wallet::SQLiteDatabase> BenchOpen(const fs::path& path, bool unsafe_sync = false)
{
    SelectChainParams(ChainType::REGTEST);
    wallet::DatabaseOptions options;
    options.use_unsafe_sync = unsafe_sync;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeSQLiteDatabase(path, options, status, error);
    if (!db) throw std::runtime_error(error.original);
    return db;
}

/** Writes count records "rec<i>" in one transaction. */
void BenchFill(wallet::SQLiteDatabase& db, const char* prefix, uint64_t count)
{
    auto batch = db.MakeBatch();
    if (!batch->TxnBegin()) throw std::runtime_error("begin failed");
    for (uint64_t i = 0; i < count; ++i) {
        if (!batch->WriteKey(BenchKey(prefix, i), BenchValue(i))) throw std::runtime_error("write failed");
    }
    if (!batch->TxnCommit()) throw std::runtime_error("commit failed");
}

void WalletSQLiteWritesInOneTransaction(benchmark::State& state)
{
    const auto count{static_cast<uint64_t>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        BenchTempDir dir{"wallet_sqlite"};
        auto db = BenchOpen(dir.path / "w");
        state.ResumeTiming();
        BenchFill(*db, "rec", count);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void WalletSQLiteSingleWrites(benchmark::State& state)
{
    BenchTempDir dir{"wallet_sqlite"};
    auto db = BenchOpen(dir.path / "w", /*unsafe_sync=*/state.range(0) != 0);
    auto batch = db->MakeBatch();
    uint64_t i{0};
    for (auto _ : state) {
        if (!batch->WriteKey(BenchKey("rec", i), BenchValue(i))) state.SkipWithError("write failed");
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Reads hit SQLite's page cache (2 MiB by default) while the wallet fits in it, as 10,000 records do;
// beyond that each read also costs a read from the file.
void WalletSQLitePointReads(benchmark::State& state)
{
    const auto count{static_cast<uint64_t>(state.range(0))};
    BenchTempDir dir{"wallet_sqlite"};
    auto db = BenchOpen(dir.path / "w");
    BenchFill(*db, "rec", count);
    auto batch = db->MakeBatch();
    uint64_t i{0};
    DataStream value;
    for (auto _ : state) {
        // A fixed stride visits the keys out of order.
        i = (i + 7919) % count;
        if (!batch->ReadKey(BenchKey("rec", i), value)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void WalletSQLitePrefixScan(benchmark::State& state)
{
    constexpr uint64_t COUNT{100'000};
    BenchTempDir dir{"wallet_sqlite"};
    auto db = BenchOpen(dir.path / "w");
    // The scanned kind among others, as record kinds share one table.
    BenchFill(*db, "aaa", COUNT / 2);
    BenchFill(*db, "rec", COUNT);
    BenchFill(*db, "zzz", COUNT / 2);
    auto batch = db->MakeBatch();
    const std::string prefix{"rec"};
    uint64_t records{0};
    for (auto _ : state) {
        auto cursor = batch->GetNewPrefixCursor(std::as_bytes(std::span{prefix.data(), prefix.size()}));
        DataStream key, value;
        uint64_t n{0};
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) ++n;
        if (n != COUNT) state.SkipWithError("wrong count");
        records += n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
}

void WalletSQLiteOpenAndVerify(benchmark::State& state)
{
    BenchTempDir dir{"wallet_sqlite"};
    const auto target_bytes{static_cast<uint64_t>(state.range(0)) << 20};
    {
        auto db = BenchOpen(dir.path / "w");
        // About 150 bytes per record on disk with keys and page overhead.
        BenchFill(*db, "rec", target_bytes / 150);
    }
    const auto file_size{fs::file_size(dir.path / "w" / "wallet.dat")};
    for (auto _ : state) {
        auto db = BenchOpen(dir.path / "w");
        benchmark::DoNotOptimize(db.get());
    }
    state.counters["file_MB"] = static_cast<double>(file_size) / (1 << 20);
}

} // namespace

BENCHMARK(WalletSQLiteWritesInOneTransaction)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSQLiteSingleWrites)->ArgName("unsafe_sync")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletSQLitePointReads)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kNanosecond);
BENCHMARK(WalletSQLitePrefixScan)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSQLiteOpenAndVerify)->Arg(50)->Unit(benchmark::kMillisecond);

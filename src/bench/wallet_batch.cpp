// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Wallet transaction records: 100,000 written through the typed batch in one database transaction, and
// read back and decoded the way a loading wallet reads them. Each transaction spends one input and pays
// two witness key-hash outputs, with a signature-sized witness.

#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace wallet_batch_bench {

// Records are built in memory, stored through one batch, and then either the store or a cursor
// scan is timed. The write benchmark reuses one set of records but gives each pass a new database,
// while the read benchmark fills a single database before timing and scans it again on each pass.
// Setup and transaction failures throw; a short scan marks the run as failed.
constexpr int64_t RECORDS{100'000};

// A null database becomes an exception carrying the error text, so callers can dereference the
// result unchecked.
std::unique_ptr<wallet::SQLiteDatabase> Open(const fs::path& path)
{
    SelectChainParams(ChainType::REGTEST);
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeSQLiteDatabase(path, wallet::DatabaseOptions{}, status, error);
    if (!db) throw std::runtime_error(error.original);
    return db;
}

std::vector<std::unique_ptr<wallet::CWalletTx>> MakeRecords(int64_t count)
{
    std::vector<std::unique_ptr<wallet::CWalletTx>> out;
    out.reserve(count);
    for (int64_t i = 0; i < count; ++i) {
        CMutableTransaction mtx;
        // The txid byte repeats after 251 records, but the index does not: records 0 and 251 share
        // byte 0 and differ as outputs 0 and 251, so no two records spend the same outpoint.
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i % 251)}), static_cast<uint32_t>(i)});
        mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        for (int out_n = 0; out_n < 2; ++out_n) {
            mtx.vout.emplace_back(1000 + i, CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(out_n)));
        }
        auto wtx{std::make_unique<wallet::CWalletTx>(MakeTransactionRef(std::move(mtx)), wallet::TxStateConfirmed{uint256{7}, -1, 1})};
        wtx->m_order_pos = i;
        wtx->m_time_received = 1700000000;
        wtx->m_time_smart = 1700000000;
        wtx->mapValue["comment"] = "payment";
        out.push_back(std::move(wtx));
    }
    return out;
}

// A throw before TxnCommit leaves the whole set uncommitted, so a database never counts as filled
// with only part of the records.
void Write(wallet::WalletDatabase& db, const std::vector<std::unique_ptr<wallet::CWalletTx>>& records)
{
    wallet::WalletBatch batch{db};
    if (!batch.TxnBegin()) throw std::runtime_error("begin failed");
    for (const auto& wtx : records) {
        if (!batch.WriteTx(*wtx)) throw std::runtime_error("write failed");
    }
    if (!batch.TxnCommit()) throw std::runtime_error("commit failed");
}

void WalletBatchWriteTxRecords(benchmark::State& state)
{
    const auto records{MakeRecords(RECORDS)};
    for (auto _ : state) {
        state.PauseTiming();
        // A new directory per pass means inserting into an empty database, not overwriting earlier
        // rows. Declared before db, it is destroyed after it, once the database is closed.
        BenchTempDir dir{"wallet_batch"};
        auto db{Open(dir.path / "w")};
        state.ResumeTiming();
        Write(*db, records);
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

void WalletBatchReadTxRecords(benchmark::State& state)
{
    BenchTempDir dir{"wallet_batch"};
    auto db{Open(dir.path / "w")};
    Write(*db, MakeRecords(RECORDS));
    auto batch{db->MakeBatch()};
    DataStream prefix;
    prefix << wallet::DBKeys::TX;
    for (auto _ : state) {
        // One read transaction, as a loading wallet holds while it reads its records.
        if (!batch->TxnBegin()) throw std::runtime_error("begin failed");
        auto cursor{batch->GetNewPrefixCursor(prefix)};
        int64_t n{0};
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            // The null transaction and inactive state are placeholders that decoding the value
            // replaces.
            wallet::CWalletTx wtx{nullptr, wallet::TxStateInactive{}};
            value >> wtx;
            benchmark::DoNotOptimize(wtx.m_order_pos);
            ++n;
        }
        // The cursor reads inside the transaction, so it is released before that ends. Aborting
        // loses nothing, as the scan only reads.
        cursor.reset();
        if (!batch->TxnAbort()) throw std::runtime_error("abort failed");
        // The loop stops on any status other than MORE, a failure included, so the count is what
        // exposes a scan cut short.
        if (n != RECORDS) state.SkipWithError("records missing");
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

} // namespace wallet_batch_bench

BENCHMARK(wallet_batch_bench::WalletBatchWriteTxRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(wallet_batch_bench::WalletBatchReadTxRecords)->Unit(benchmark::kMillisecond);

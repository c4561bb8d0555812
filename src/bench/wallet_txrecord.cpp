// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Recording transactions in a descriptor wallet over a real SQLite store: syncing a block of 2,000
// transactions that do not concern the wallet (ownership lookups only, no write), and adding new wallet
// transactions (record and order position written per transaction).

#include <bench/util/descriptor_wallet.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int FOREIGN_BLOCK_TXS{2000};
constexpr int WALLET_KEYPOOL{1000};

/** A descriptor wallet with an active bech32 receive manager of 1,000 scripts. */
struct BenchTxWallet : BenchDescriptorWallet {
    CScript own_script;
    BenchTxWallet() : BenchDescriptorWallet{"txrecord", 0x44, WALLET_KEYPOOL}, own_script{own_scripts.front()} {}
};

/** A one-input, two-output transaction; salt makes it unique. */
CTransactionRef MakeTx(uint32_t salt, const CScript& first, const CScript& second)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x77}), salt});
    mtx.vout.emplace_back(1000, first);
    mtx.vout.emplace_back(2000, second);
    return MakeTransactionRef(std::move(mtx));
}

CScript ForeignScript(uint32_t salt)
{
    std::vector<unsigned char> hash(20, 0x55);
    std::copy_n(reinterpret_cast<const unsigned char*>(&salt), sizeof(salt), hash.begin());
    return CScript() << OP_0 << hash;
}

void SyncForeignBlock2000(benchmark::State& state)
{
    BenchTxWallet bench;
    std::vector<CTransactionRef> block;
    for (uint32_t i = 0; i < FOREIGN_BLOCK_TXS; ++i) block.push_back(MakeTx(i, ForeignScript(2 * i), ForeignScript(2 * i + 1)));
    const wallet::TxStateConfirmed confirmed{uint256{0x99}, 10, 0};
    wallet::CWallet& wallet{*bench.wallet};
    for (auto _ : state) {
        LOCK(wallet.cs_wallet);
        for (const CTransactionRef& tx : block) {
            if (wallet.SyncTransaction(tx, confirmed)) state.SkipWithError("a foreign transaction was recorded");
        }
    }
    state.counters["per_tx_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * FOREIGN_BLOCK_TXS),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void AddToWalletNewTransactions(benchmark::State& state)
{
    BenchTxWallet bench;
    wallet::CWallet& wallet{*bench.wallet};
    uint32_t salt{0};
    for (auto _ : state) {
        const CTransactionRef tx{MakeTx(salt, bench.own_script, ForeignScript(salt))};
        ++salt;
        if (wallet.AddToWallet(tx, wallet::TxStateInMempool{}, nullptr, /*flush_on_close=*/false) == nullptr) {
            state.SkipWithError("write failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(SyncForeignBlock2000)->Unit(benchmark::kMillisecond);
BENCHMARK(AddToWalletNewTransactions)->Unit(benchmark::kMicrosecond)->UseRealTime();

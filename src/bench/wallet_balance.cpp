// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The six balances of a descriptor wallet holding 100,000 transactions: payments received, own
// payments with change (the newest still in the mempool) and coinbases, over 1,000 blocks. Warm: every
// memo filled by an earlier pass; cold: every record marked dirty before each pass.

#include <bench/util/descriptor_wallet.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <wallet/receive.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint32_t WALLET_TXS{100000};
constexpr int CHAIN_HEIGHT{1000};
constexpr int MEMPOOL_TXS{1000};
constexpr int64_t BALANCE_KEYPOOL{200};

CScript BalanceForeignScript(uint32_t salt)
{
    std::vector<unsigned char> hash(20, 0x66);
    std::copy_n(reinterpret_cast<const unsigned char*>(&salt), sizeof(salt), hash.begin());
    return CScript() << OP_0 << hash;
}

/** A descriptor wallet without a chain holding WALLET_TXS loaded transactions. */
struct BenchBalanceWallet : BenchDescriptorWallet {
    BenchBalanceWallet() : BenchDescriptorWallet{"balance", 0x45, BALANCE_KEYPOOL}
    {
        LOCK(wallet->cs_wallet);
        wallet->SetLastBlockProcessedInMem(CHAIN_HEIGHT, uint256{0x10});
        Fill();
    }

    /** Loads the ledger: of every 20 transactions, 14 payments received, 5 own payments spending the
     *  oldest unspent received output with change back, 1 coinbase. */
    void Fill() EXCLUSIVE_LOCKS_REQUIRED(wallet->cs_wallet)
    {
        std::vector<COutPoint> unspent;
        size_t next_unspent{0};
        for (uint32_t i = 0; i < WALLET_TXS; ++i) {
            const CScript& own{own_scripts[i % own_scripts.size()]};
            CMutableTransaction mtx;
            const uint32_t kind{i % 20};
            if (kind == 19) {
                mtx.vin.emplace_back(COutPoint{});
                mtx.vin[0].scriptSig.PushInteger(i);
                mtx.vin[0].scriptSig << OP_0;
                mtx.vout.emplace_back(5000000000, own);
            } else if (kind >= 14 && next_unspent < unspent.size()) {
                mtx.vin.emplace_back(unspent[next_unspent++]);
                mtx.vout.emplace_back(40000, BalanceForeignScript(i));
                mtx.vout.emplace_back(59000, own);
            } else {
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x77}), i});
                mtx.vout.emplace_back(100000, own);
                mtx.vout.emplace_back(1000, BalanceForeignScript(i));
            }
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            if (kind < 14) unspent.emplace_back(tx->GetHash(), 0);
            const int height{static_cast<int>(1 + (static_cast<uint64_t>(i) * (CHAIN_HEIGHT - 1)) / WALLET_TXS)};
            const bool in_mempool{i >= WALLET_TXS - MEMPOOL_TXS && kind != 19};
            const wallet::TxState state{in_mempool ? wallet::TxState{wallet::TxStateInMempool{}}
                                                   : wallet::TxState{wallet::TxStateConfirmed{uint256{static_cast<uint8_t>(height)}, height, 1}}};
            const bool loaded{wallet->LoadToWallet(tx->GetHash(), [&](wallet::CWalletTx& wtx, bool) {
                wtx.m_tx = tx;
                wtx.m_state = state;
                wtx.m_order_pos = i;
                return true;
            })};
            if (!loaded) throw std::runtime_error("load failed");
        }
    }
};

void GetBalanceWarm100k(benchmark::State& state)
{
    BenchBalanceWallet bench;
    const wallet::WalletBalances first{wallet::GetBalance(*bench.wallet)};
    if (first.mine_trusted <= 0 || first.mine_pending <= 0 || first.mine_immature <= 0) state.SkipWithError("unexpected ledger");
    for (auto _ : state) benchmark::DoNotOptimize(wallet::GetBalance(*bench.wallet));
}

void GetBalanceCold100k(benchmark::State& state)
{
    BenchBalanceWallet bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.wallet->MarkDirty();
        state.ResumeTiming();
        benchmark::DoNotOptimize(wallet::GetBalance(*bench.wallet));
    }
}

} // namespace

BENCHMARK(GetBalanceWarm100k)->Unit(benchmark::kMillisecond);
BENCHMARK(GetBalanceCold100k)->Unit(benchmark::kMillisecond);

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// listtransactions on descriptor wallets of 1,000 and 100,000 transactions over 1,000 stored regtest
// blocks: the newest 10 entries (whose cost must follow the window, not the wallet), the whole list,
// and writing the whole list as JSON text.

#include <bench/util/descriptor_wallet.h>
#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/transactions.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int HISTORY_BENCH_BLOCKS{1000};
constexpr int64_t HISTORY_BENCH_KEYPOOL{200};

CScript HistoryBenchForeignScript(uint32_t salt)
{
    std::vector<unsigned char> hash(20, 0x5a);
    for (size_t i = 0; i < sizeof(salt); ++i) hash[i] = static_cast<unsigned char>(salt >> (8 * i));
    return CScript() << OP_0 << hash;
}

/**
 * A wallet over the shared chain holding `count` transactions in order: of every 10, 9 payments
 * received from outside and 1 own payment to an outside address with change, spending the
 * previous received output. Each is confirmed in a real block, so the entries carry block times;
 * the newest 20 are not confirmed (and not in any pool). Registered in a context of its own.
 */
struct HistoryBenchWallet {
    BenchDescriptorWallet own;
    std::shared_ptr<wallet::CWallet> shared;
    wallet::WalletContext context;

    HistoryBenchWallet(const std::string& tag, uint32_t count, const std::vector<const CBlockIndex*>& blocks, interfaces::Chain& chain)
        : own{tag, 0x52, HISTORY_BENCH_KEYPOOL, &chain},
          // The context shares the wallet without owning it; the benchmark's fixture owns it.
          shared{own.wallet.get(), [](wallet::CWallet*) {}}
    {
        LOCK(shared->cs_wallet);
        const CBlockIndex& tip{*blocks.back()};
        shared->SetLastBlockProcessedInMem(tip.nHeight, tip.GetBlockHash());
        COutPoint last_received;
        for (uint32_t i = 0; i < count; ++i) {
            const CScript& script{own.own_scripts[i % own.own_scripts.size()]};
            CMutableTransaction mtx;
            if (i % 10 == 9) {
                mtx.vin.emplace_back(last_received);
                mtx.vout.emplace_back(60000, HistoryBenchForeignScript(i));
                mtx.vout.emplace_back(39000, script);
            } else {
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{0x31}), i});
                mtx.vout.emplace_back(100000, script);
            }
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            if (i % 10 != 9) last_received = COutPoint{tx->GetHash(), 0};
            const int height{static_cast<int>(1 + (uint64_t{i} * (HISTORY_BENCH_BLOCKS - 1)) / count)};
            const wallet::TxState state{i + 20 >= count ? wallet::TxState{wallet::TxStateInactive{}}
                                                        : wallet::TxState{wallet::TxStateConfirmed{blocks[height]->GetBlockHash(), height, 1}}};
            const bool loaded{shared->LoadToWallet(tx->GetHash(), [&](wallet::CWalletTx& wtx, bool) {
                wtx.m_tx = tx;
                wtx.m_state = state;
                wtx.m_order_pos = i;
                wtx.m_time_received = 1700000000 + i;
                return true;
            })};
            if (!loaded) throw std::runtime_error("load failed");
        }
        LOCK(context.wallets_mutex);
        context.wallets.push_back(shared);
    }

    /** The handler's answer for the wallet, as the server runs it (without the description check). */
    UniValue Call(const UniValue& params)
    {
        JSONRPCRequest request;
        request.strMethod = "listtransactions";
        request.params = params;
        request.m_wallet_restriction = ""; // an unrestricted caller
        request.context = &context;
        return wallet::listtransactions().HandleRequest(request);
    }
};

/** The stored chain and the two wallets, built once. */
struct HistoryBenchNode {
    BenchIndexNode chain{{.tag = "wallet_history", .blocks = HISTORY_BENCH_BLOCKS}};
    std::unique_ptr<interfaces::Chain> chain_interface{interfaces::CreateChainInterface(chain.node)};
    HistoryBenchWallet small{"wallet_history_1k", 1000, chain.blocks, *chain_interface};
    HistoryBenchWallet large{"wallet_history_100k", 100000, chain.blocks, *chain_interface};
};

UniValue HistoryBenchParams(int count)
{
    UniValue params{UniValue::VARR};
    params.push_back("*");
    params.push_back(count);
    return params;
}

void RunListTransactions(benchmark::State& state, HistoryBenchWallet& w, int count, size_t expected)
{
    const UniValue params{HistoryBenchParams(count)};
    if (w.Call(params).size() != expected) state.SkipWithError("unexpected number of entries");
    for (auto _ : state) benchmark::DoNotOptimize(w.Call(params));
    state.counters["entries"] = double(expected);
}

/** Target: under 1 ms on 100,000 transactions, and within twice the time on 1,000. */
void WalletListTransactions10Of1k(benchmark::State& state)
{
    RunListTransactions(state, BenchShared<HistoryBenchNode>().small, 10, 10);
}
BENCHMARK(WalletListTransactions10Of1k)->Unit(benchmark::kMicrosecond);

void WalletListTransactions10Of100k(benchmark::State& state)
{
    RunListTransactions(state, BenchShared<HistoryBenchNode>().large, 10, 10);
}
BENCHMARK(WalletListTransactions10Of100k)->Unit(benchmark::kMicrosecond);

/** Target: the whole list of 100,000 transactions (one entry each: change is not listed) under 3 s. */
void WalletListTransactionsAllOf100k(benchmark::State& state)
{
    RunListTransactions(state, BenchShared<HistoryBenchNode>().large, 1000000, 100000);
}
BENCHMARK(WalletListTransactionsAllOf100k)->Unit(benchmark::kMillisecond);

/** Writing the whole list's answer as JSON text, as the server does before sending it. */
void WalletListTransactionsWriteAllOf100k(benchmark::State& state)
{
    const UniValue result{BenchShared<HistoryBenchNode>().large.Call(HistoryBenchParams(1000000))};
    size_t bytes{0};
    for (auto _ : state) {
        const std::string text{result.write()};
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(WalletListTransactionsWriteAllOf100k)->Unit(benchmark::kMillisecond);

} // namespace

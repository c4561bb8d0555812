// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The listunspent command's whole handler (finding the wallet, listing, one reply entry a coin with its
// descriptor and parent descriptors) on descriptor wallets holding 10,000 confirmed coins of one output
// type, attached to a regtest node with an empty pool.

#include <bench/util/coin_wallets.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/coins.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

void RunListUnspent(benchmark::State& state, OutputType type)
{
    const std::string name{FormatOutputType(type)};
    const std::shared_ptr<wallet::CWallet>& w{CoinWallets().wallets.at(name)};
    wallet::WalletContext context;
    context.chain = CoinWallets().chain.get();
    {
        LOCK(context.wallets_mutex);
        context.wallets.push_back(w);
    }
    JSONRPCRequest request;
    request.strMethod = "listunspent";
    request.params = UniValue{UniValue::VARR};
    request.URI = "/wallet/" + name;
    request.m_wallet_restriction = "";
    request.context = &context;
    const RPCHelpMan command{wallet::listunspent()};
    for (auto _ : state) {
        const UniValue reply{command.HandleRequest(request)};
        if (reply.size() != size_t{COIN_WALLETS_COINS} || !reply[0].exists("desc")) state.SkipWithError("unexpected reply");
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations() * COIN_WALLETS_COINS);
    LOCK(context.wallets_mutex);
    context.wallets.clear();
}

void WalletRpcListUnspentBech32(benchmark::State& state) { RunListUnspent(state, OutputType::BECH32); }
void WalletRpcListUnspentMldsa87(benchmark::State& state) { RunListUnspent(state, OutputType::MLDSA87); }

} // namespace

BENCHMARK(WalletRpcListUnspentBech32)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletRpcListUnspentMldsa87)->Unit(benchmark::kMillisecond);

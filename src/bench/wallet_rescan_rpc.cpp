// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// rescanblockchain through the wallet's command table over 10,000 stored regtest blocks, one block in
// a thousand paying the wallet: reading every block, and with a basic block filter index reading only
// the blocks whose filter matches the wallet's scripts.

#include <bench/util/descriptor_wallet.h>
#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <blockfilter.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <univalue/univalue.h>
#include <util/signalinterrupt.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int RESCAN_RPC_BLOCKS{10000};
constexpr int RESCAN_RPC_PAID_EVERY{1000};
constexpr unsigned char RESCAN_RPC_SEED{0x52};
constexpr int64_t RESCAN_RPC_KEYPOOL{100};

/** The stored chain, a wallet over it registered in a wallet context, and the command table. */
struct RescanRpcBenchNode {
    util::SignalInterrupt shutdown;
    CScript own_script{[] {
        const BenchDescriptorWallet probe{"wallet_rescan_rpc_probe", RESCAN_RPC_SEED, RESCAN_RPC_KEYPOOL};
        return *std::min_element(probe.own_scripts.begin(), probe.own_scripts.end());
    }()};
    BenchIndexNode chain{{.tag = "wallet_rescan_rpc",
                          .blocks = RESCAN_RPC_BLOCKS,
                          .txs_per_block = 1,
                          // The basic filters hold the spent scripts, which the index reads from the undo data.
                          .write_undo = true,
                          .coinbase_script = [this](int height) {
                              return height % RESCAN_RPC_PAID_EVERY == 0 ? own_script : CScript() << OP_0 << std::vector<uint8_t>(20, 0x11);
                          }}};
    std::unique_ptr<interfaces::Chain> chain_interface{interfaces::CreateChainInterface(chain.node)};
    BenchDescriptorWallet own{"wallet_rescan_rpc", RESCAN_RPC_SEED, RESCAN_RPC_KEYPOOL, chain_interface.get()};
    std::shared_ptr<wallet::CWallet> wallet{std::move(own.wallet)};
    ArgsManager args;
    wallet::WalletContext context;
    RPCCommandTable table;

    RescanRpcBenchNode()
    {
        chain.node.shutdown_signal = &shutdown;
        wallet->m_birth_time = 0;
        const CBlockIndex& tip{*chain.blocks.back()};
        WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(tip.nHeight, tip.GetBlockHash()));
        context.args = &args;
        context.chain = chain_interface.get();
        if (!wallet::AddWallet(context, wallet)) throw std::runtime_error("wallet not added");
        for (const CRPCCommand& row : wallet::WalletRPCCommands()) table.appendCommand(row.name, &row);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        // The first scan also writes the records it finds (disk bound); the measured ones find them again.
        Rescan();
    }
    ~RescanRpcBenchNode() { wallet::RemoveWallet(context, wallet, std::nullopt); }

    /** rescanblockchain from genesis; throws unless it reached the tip. */
    void Rescan()
    {
        JSONRPCRequest request;
        request.strMethod = "rescanblockchain";
        request.params = UniValue{UniValue::VARR};
        request.m_wallet_restriction = "";
        request.context = &context;
        const UniValue result{table.execute(request)};
        if (result["stop_height"].getInt<int>() != RESCAN_RPC_BLOCKS) throw std::runtime_error("rescan stopped early");
    }
};

RescanRpcBenchNode& RescanRpcBenchShared()
{
    return BenchShared<RescanRpcBenchNode>();
}

void SetRescanCounters(benchmark::State& state)
{
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()) * (RESCAN_RPC_BLOCKS + 1), benchmark::Counter::kIsRate);
}

/** Every block read and inspected. */
void WalletRescanRpcAllBlocks(benchmark::State& state)
{
    RescanRpcBenchNode& n{RescanRpcBenchShared()};
    for (auto _ : state) n.Rescan();
    SetRescanCounters(state);
}
BENCHMARK(WalletRescanRpcAllBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

/** Target: at least 2,000 blocks/s with the filters, in an optimised build. */
void WalletRescanRpcFilters(benchmark::State& state)
{
    RescanRpcBenchNode& n{RescanRpcBenchShared()};
    n.chain.UseDatadir();
    node::NodeContext& context{n.chain.node};
    if (!InitBlockFilterIndex([&context] { return interfaces::CreateChainInterface(context); }, BlockFilterType::BASIC, 8 << 20,
                              /*f_memory=*/true)) {
        throw std::runtime_error("filter index");
    }
    BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    if (!index.Init() || !index.StartBackgroundSync()) throw std::runtime_error("filter index start");
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{5}};
    while (!index.GetSummary().synced) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("filter index sync");
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    for (auto _ : state) n.Rescan();
    SetRescanCounters(state);
    index.Stop();
    DestroyAllBlockFilterIndexes();
    g_args_manager.ResetPathCache();
}
BENCHMARK(WalletRescanRpcFilters)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

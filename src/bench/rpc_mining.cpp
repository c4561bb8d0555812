// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/temp_dir.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/work/kind.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/mining.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

/** Compact bits no digest meets: every try of solveBlock is then one full proof-of-work check. */
constexpr uint32_t RPC_MINING_BENCH_UNREACHABLE_BITS{0x03000001};

/**
 * generatetoaddress of 100 blocks of one work kind (the argument) through the mining command table,
 * on a fresh regtest node each run. Beside the rate it measures the kind's cost of one try (a full
 * proof-of-work check of the template's header) and the tries the blocks took, so that the
 * overhead beyond proof of work (template, submission, connection) shows per block.
 */
void RpcMiningGenerateToAddress(benchmark::State& state)
{
    constexpr int BLOCKS{100};
    const auto kind{static_cast<uint8_t>(state.range(0))};
    SelectChainParams(ChainType::REGTEST);
    static RPCCommandTable table;
    static const bool registered{(RegisterMiningRPCs(table), true)};
    (void)registered;
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    const CScript payout{CScript() << OP_0 << std::vector<unsigned char>(20, 0x5a)};
    const std::string address{EncodeAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x5a)}})};

    double seconds{0}, try_seconds{0}, tries{0};
    uint64_t try_count{0};
    for (auto _ : state) {
        state.PauseTiming();
        BenchTempDir dir{"rpc_mining"};
        auto node{std::make_unique<MiningTestNode>(dir.path)};
        ChainstateManager& chainman{*node->node.chainman};
        // The cost of one try of this kind: solveBlock on a header nothing meets.
        node::BlockAssembler::Options options;
        options.coinbase_payout_script = payout;
        options.work_kind = kind;
        CBlock hopeless{node->Mining().createNewBlock(options)->getBlock()};
        hopeless.nBits = RPC_MINING_BENCH_UNREACHABLE_BITS;
        try_count = kind == 2 ? 20 : 2000;
        uint64_t budget{try_count};
        std::shared_ptr<const CBlock> none;
        const auto try_start{std::chrono::steady_clock::now()};
        if (solveBlock(chainman, hopeless, budget, none, /*process_new_block=*/false) || budget != 0) std::abort();
        try_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - try_start).count();

        JSONRPCRequest request;
        request.strMethod = "generatetoaddress";
        request.params = UniValue{UniValue::VARR};
        request.params.push_back(BLOCKS);
        request.params.push_back(address);
        request.params.push_back(1'000'000);
        request.params.push_back(Consensus::WorkKindByIndex(kind)->Name());
        request.context = &node->node;
        state.ResumeTiming();

        const auto start{std::chrono::steady_clock::now()};
        const UniValue hashes{table.execute(request)};
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        if (hashes.size() != BLOCKS) std::abort();
        // Each block took its nonce + 1 tries: the search starts at 0.
        for (const CBlockIndex* index{chainman.ActiveTip()}; index->pprev; index = index->pprev) tries += index->nNonce + 1.0;
        node.reset();
        state.ResumeTiming();
    }
    const double runs{static_cast<double>(state.iterations())};
    const double ms_per_block{1000.0 * seconds / (runs * BLOCKS)};
    const double ms_per_try{1000.0 * try_seconds / (runs * static_cast<double>(try_count))};
    const double tries_per_block{tries / (runs * BLOCKS)};
    state.counters["blocks_per_s"] = runs * BLOCKS / seconds;
    state.counters["ms_per_block"] = ms_per_block;
    state.counters["ms_per_try"] = ms_per_try;
    state.counters["tries_per_block"] = tries_per_block;
    state.counters["overhead_ms_per_block"] = ms_per_block - tries_per_block * ms_per_try;
}

} // namespace

BENCHMARK(RpcMiningGenerateToAddress)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

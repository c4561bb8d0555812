// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <interfaces/mining.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/keyhash_spend.h>
#include <test/util/mining.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

/**
 * A regtest node with the getblocktemplate command and a pool of `entries` signed one-in, one-out
 * spends of confirmed coins of one key at fees from 1 to 50 units per virtual byte: about nine full
 * templates' worth at 50,000 entries. The pool is filled directly, not through acceptance, so that
 * setting up costs the signing only.
 */
struct GbtBenchNode {
    BenchTempDir dir{"rpc_gbt"};
    std::unique_ptr<MiningTestNode> test_node;
    RPCCommandTable table;

    explicit GbtBenchNode(uint32_t entries)
    {
        SelectChainParams(ChainType::REGTEST);
        kernel::MemPoolOptions pool_options;
        pool_options.check_ratio = 0;
        test_node = std::make_unique<MiningTestNode>(dir.path, pool_options);
        node::NodeContext& node{test_node->node};
        const CScript payout{CScript() << OP_0 << std::vector<unsigned char>(20, 0x5a)};
        if (!MineThroughInterface(*node.mining, test_node->Consensus(), 2, payout)) std::abort();
        RegisterMiningRPCs(table);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();

        BenchFillPoolWithSpends(test_node->ActiveChainstate(), *node.mempool, entries, /*tag=*/0x4e, /*first_height=*/1,
                                /*height_spread=*/1);
    }

    // The cached template belongs to this node: it goes first.
    ~GbtBenchNode() { ResetBlockTemplateCache(); }

    UniValue Call()
    {
        UniValue request{UniValue::VOBJ};
        UniValue rules{UniValue::VARR};
        rules.push_back("segwit");
        rules.push_back("blake2b");
        request.pushKV("rules", std::move(rules));
        JSONRPCRequest req;
        req.strMethod = "getblocktemplate";
        req.params = UniValue{UniValue::VARR};
        req.params.push_back(std::move(request));
        req.context = &test_node->node;
        return table.execute(req);
    }

    /** What a rebuild cannot do with less: the assembler's CreateNewBlock and the formatting. */
    UniValue AssembleAndFormat()
    {
        node::NodeContext& node{test_node->node};
        const std::unique_ptr<interfaces::BlockTemplate> tmpl{node.mining->createNewBlock({})};
        LOCK(::cs_main);
        return TemplateToJSON(test_node->Consensus(), *node.chainman, tmpl.get(), node.chainman->ActiveChain().Tip(),
                              {"segwit", "blake2b"}, node.mempool->TransactionsUpdatedCount());
    }
};

double GbtSecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/** A default request answered from the cached template: the formatting of its transactions only. */
void RpcGetBlockTemplateCached(benchmark::State& state)
{
    GbtBenchNode bench{static_cast<uint32_t>(state.range(0))};
    ResetBlockTemplateCache();
    size_t txs{bench.Call()["transactions"].size()};
    double write_s{0};
    for (auto _ : state) {
        const UniValue result{bench.Call()};
        txs = result["transactions"].size();
        // Not part of the call: the JSON text the HTTP server then writes, reported on its own.
        state.PauseTiming();
        const auto start{std::chrono::steady_clock::now()};
        benchmark::DoNotOptimize(result.write().size());
        write_s += GbtSecondsSince(start);
        state.ResumeTiming();
    }
    state.counters["txs"] = static_cast<double>(txs);
    state.counters["json_text_ms"] = 1000.0 * write_s / static_cast<double>(state.iterations());
}

/**
 * A default request that has to rebuild the cache, against CreateNewBlock plus TemplateToJSON of
 * its template, the two timed in turn in each round so that both see the same machine; "ratio" is
 * the rebuild's time over the assembler's and the formatting's.
 */
void RpcGetBlockTemplateRebuild(benchmark::State& state)
{
    GbtBenchNode bench{static_cast<uint32_t>(state.range(0))};
    // The first templates fill the script cache, as a running node's pool acceptance would have.
    bench.AssembleAndFormat();
    double rebuild_s{0}, assemble_s{0};
    size_t txs{0};
    for (auto _ : state) {
        ResetBlockTemplateCache();
        auto start{std::chrono::steady_clock::now()};
        txs = bench.Call()["transactions"].size();
        rebuild_s += GbtSecondsSince(start);
        start = std::chrono::steady_clock::now();
        if (bench.AssembleAndFormat()["transactions"].size() != txs) std::abort();
        assemble_s += GbtSecondsSince(start);
    }
    const double rounds{static_cast<double>(state.iterations())};
    state.counters["txs"] = static_cast<double>(txs);
    state.counters["rebuild_ms"] = 1000.0 * rebuild_s / rounds;
    state.counters["assemble_format_ms"] = 1000.0 * assemble_s / rounds;
    state.counters["ratio"] = rebuild_s / assemble_s;
}

} // namespace

BENCHMARK(RpcGetBlockTemplateCached)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(RpcGetBlockTemplateRebuild)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(10);

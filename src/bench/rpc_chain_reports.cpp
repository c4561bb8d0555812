// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <chain.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Times getchaintips, run through an RPC command table, over a block index built from headers
// alone after genesis. The fixture's constructor links the headers, makes the longest line the
// active chain and then moves the chain manager into the node context, which is how the request
// reaches it. The benchmark builds the fixture ahead of its timed loop and checks the tip count
// after it.
constexpr int CHAIN_REPORTS_BENCH_ENTRIES = 100'000;
constexpr int CHAIN_REPORTS_BENCH_STALE = 300;

/**
 * A block index of 100,000 entries: an active chain with 300 one-block stale branches spread along
 * it, reached through a command table and a node context as a worker thread would reach it.
 */
struct ChainReportsBenchNode {
    fs::path dir;
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    node::NodeContext context;
    RPCCommandTable table;

    ChainReportsBenchNode()
    {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
        std::string pattern{fs::PathToString(fs::temp_directory_path() / "tw_bench_chaintips_XXXXXX")};
        dir = fs::PathFromString(mkdtemp(pattern.data()));
        auto chainman{MakeBenchChainman(interrupt, params, dir, notifications, 1 << 20)};
        {
            LOCK(::cs_main);
            Chainstate& chainstate{chainman->Add()};
            const int main_length{CHAIN_REPORTS_BENCH_ENTRIES - CHAIN_REPORTS_BENCH_STALE};
            // 99,700 / 300 rounds down to 332, and heights 1 to 99,699 hold exactly 300 multiples
            // of it, the last at 99,600. Changing either constant can break this match, which the
            // size check below then catches.
            const int stale_every{main_length / CHAIN_REPORTS_BENCH_STALE};
            CBlockIndex* tip{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
            for (int height = 1; height < main_length; ++height) {
                CBlockHeader header;
                header.nVersion = 4;
                header.SetWorkKind(0);
                header.hashPrevBlock = tip->GetBlockHash();
                header.nHeight = height;
                header.nTime = tip->nTime + 720;
                header.nBits = tip->nBits;
                if (height % stale_every == 0) {
                    CBlockHeader stale{header};
                    // The nonce alone sets this header apart from its sibling on the main line:
                    // same parent and height, another hash, hence an entry of its own. No later
                    // header builds on it, so it stays a tip.
                    stale.nNonce = 1;
                    CBlockIndex* entry{chainman->m_blockman.AddToBlockIndex(stale, chainman->m_best_header)};
                    entry->RaiseValidity(BLOCK_VALID_SCRIPTS);
                }
                tip = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
                tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
            }
            chainstate.m_chain.RebuildToTip(tip);
            if (chainman->m_blockman.m_block_index.size() != CHAIN_REPORTS_BENCH_ENTRIES) std::abort();
        }
        context.chainman = std::move(chainman);
        RegisterBlockchainRPCs(table);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~ChainReportsBenchNode()
    {
        // The chain manager was built on this directory, so it has to go before the directory is
        // removed.
        context.chainman.reset();
        fs::remove_all(dir);
    }
};

void RpcGetChainTips(benchmark::State& state)
{
    ChainReportsBenchNode node;
    JSONRPCRequest request;
    request.strMethod = "getchaintips";
    request.params = UniValue{UniValue::VARR};
    request.context = &node.context;
    size_t tips{0};
    for (auto _ : state) {
        const UniValue reply{node.table.execute(request)};
        tips = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    // Each stale block is one tip and the end of the active chain is one more: 301.
    if (tips != CHAIN_REPORTS_BENCH_STALE + 1) state.SkipWithError("unexpected tip count");
    state.counters["tips"] = static_cast<double>(tips);
}
BENCHMARK(RpcGetChainTips)->Unit(benchmark::kMillisecond);

} // namespace

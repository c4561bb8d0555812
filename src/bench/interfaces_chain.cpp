// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <chain.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <sync.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int CHAIN_IFACE_BENCH_ENTRIES = 100'000;

/**
 * An active chain of 100,000 index entries, 720 s apart, each marked as having its data, reached
 * through the chain interface as a wallet would reach it.
 */
struct ChainIfaceBenchNode {
    fs::path dir;
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    node::NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
    std::vector<uint256> hashes;
    std::vector<int64_t> max_times;

    ChainIfaceBenchNode()
    {
        std::string pattern{fs::PathToString(fs::temp_directory_path() / "tw_bench_chainiface_XXXXXX")};
        dir = fs::PathFromString(mkdtemp(pattern.data()));
        auto chainman{MakeBenchChainman(interrupt, params, dir, notifications, 1 << 20)};
        {
            LOCK(::cs_main);
            Chainstate& chainstate{chainman->Add()};
            CBlockIndex* tip{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
            for (int height = 1; height < CHAIN_IFACE_BENCH_ENTRIES; ++height) {
                CBlockHeader header;
                header.nVersion = 4;
                header.SetWorkKind(0);
                header.hashPrevBlock = tip->GetBlockHash();
                header.nHeight = height;
                header.nTime = tip->nTime + 720;
                header.nBits = tip->nBits;
                tip = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
                tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
            }
            chainstate.m_chain.RebuildToTip(tip);
            for (int height = 0; height <= tip->nHeight; ++height) {
                CBlockIndex* entry{chainstate.m_chain[height]};
                entry->nStatus |= BLOCK_HAVE_DATA;
                entry->nTx = 1;
                hashes.push_back(entry->GetBlockHash());
                max_times.push_back(entry->nMaxChainTime);
            }
            if (chainman->m_blockman.m_block_index.size() != CHAIN_IFACE_BENCH_ENTRIES) std::abort();
        }
        context.chainman = std::move(chainman);
        chain = interfaces::CreateChainInterface(context);
    }
    ~ChainIfaceBenchNode()
    {
        chain.reset();
        context.chainman.reset();
        fs::remove_all(dir);
    }
};

void ChainIfaceFindBlock(benchmark::State& state)
{
    ChainIfaceBenchNode node;
    std::mt19937 rng{1};
    std::vector<size_t> picks(4096);
    for (size_t& pick : picks) pick = rng() % node.hashes.size();
    size_t i{0};
    int height{0};
    int64_t time{0};
    for (auto _ : state) {
        const bool found{node.chain->findBlock(node.hashes[picks[i++ & 4095]], interfaces::FoundBlock().height(height).time(time))};
        benchmark::DoNotOptimize(found);
    }
    if (!node.chain->findBlock(node.hashes.back(), {})) state.SkipWithError("tip not found");
}
BENCHMARK(ChainIfaceFindBlock)->Unit(benchmark::kMicrosecond);

void ChainIfaceFindFirstBlockWithTimeAndHeight(benchmark::State& state)
{
    ChainIfaceBenchNode node;
    std::mt19937 rng{2};
    std::vector<int64_t> times(4096);
    for (int64_t& t : times) t = node.max_times[rng() % node.max_times.size()];
    size_t i{0};
    int height{0};
    for (auto _ : state) {
        const bool found{node.chain->findFirstBlockWithTimeAndHeight(times[i++ & 4095], 0, interfaces::FoundBlock().height(height))};
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(ChainIfaceFindFirstBlockWithTimeAndHeight)->Unit(benchmark::kMicrosecond);

//! Checks the range of state.range(0) blocks below the tip.
void ChainIfaceHasBlocks(benchmark::State& state)
{
    ChainIfaceBenchNode node;
    const int tip_height{CHAIN_IFACE_BENCH_ENTRIES - 1};
    const int min_height{tip_height - static_cast<int>(state.range(0))};
    bool all{false};
    for (auto _ : state) {
        all = node.chain->hasBlocks(node.hashes.back(), min_height);
        benchmark::DoNotOptimize(all);
    }
    if (!all) state.SkipWithError("a block without data");
}
BENCHMARK(ChainIfaceHasBlocks)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond);

} // namespace

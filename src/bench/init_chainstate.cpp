// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The chainstate stage of start-up: InitAndLoadChainstate over a regtest data directory holding a
// mined chain of every work kind (block index with its proof-of-work re-check, coins database,
// verification of the last blocks), beside the batch proof-of-work check of the same headers alone.

#include <bench/util/temp_dir.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <init.h>
#include <kernel/caches.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/mining.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr kernel::CacheSizes INIT_BENCH_CACHES{.block_tree_db_bytes = 2 << 20, .coins_db_bytes = 8 << 20, .coins_cache_bytes = 64 << 20};

/** A regtest data directory with `blocks` mined blocks above genesis, kinds cycling with the height,
 *  and their headers. */
struct InitBenchChain {
    BenchTempDir dir{"init_chainstate"};
    std::vector<CBlockHeader> headers;

    explicit InitBenchChain(int blocks)
    {
        const fs::path netdir{dir.path / "regtest"};
        auto miner{std::make_unique<MiningTestNode>(netdir)};
        node::BlockAssembler::Options options;
        options.include_mempool_txs = false;
        int64_t now{miner->params.GenesisBlock().GetBlockTime()};
        for (int height = 1; height <= blocks; ++height) {
            now += 720;
            SetMockTime(now);
            options.work_kind = static_cast<uint8_t>(height % 4);
            const std::unique_ptr<interfaces::BlockTemplate> block_template{miner->Mining().createNewBlock(options)};
            if (!block_template || !SolveBlockTemplate(*block_template, miner->Consensus())) throw std::runtime_error("mining failed");
        }
        SetMockTime(0);
        {
            LOCK(cs_main);
            const CChain& chain{miner->ActiveChainstate().m_chain};
            for (int h = 0; h <= chain.Height(); ++h) headers.push_back(chain[h]->GetBlockHeader());
        }
        miner->ActiveChainstate().ForceFlushStateToDisk();
    }
};

/** What start-up has built before the chainstate stage, over the chain's directory. */
struct InitBenchContext {
    ArgsManager args;
    util::SignalInterrupt shutdown;
    node::NodeContext node;

    explicit InitBenchContext(const fs::path& datadir)
    {
        args.ForceString("-datadir", fs::PathToString(datadir));
        args.ForceSetting("-persistmempool", false);
        node.args = &args;
        node.shutdown_signal = &shutdown;
        node.shutdown_request = [this] { return bool{shutdown()}; };
        node.warnings = std::make_unique<node::Warnings>();
        node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*node.scheduler};
        scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    }
    ~InitBenchContext()
    {
        node.scheduler->stop();
        if (node.scheduler->m_service_thread.joinable()) node.scheduler->m_service_thread.join();
        node.validation_signals->FlushCallbacks();
        node.mempool.reset();
        node.chainman.reset();
        node.notifications.reset();
        node.validation_signals.reset();
        node.scheduler.reset();
    }
};

void InitBenchLoadChainstate(benchmark::State& state)
{
    SelectChainParams(ChainType::REGTEST);
    const int blocks{static_cast<int>(state.range(0))};
    InitBenchChain chain{blocks};
    for (auto _ : state) {
        InitBenchContext context{chain.dir.path};
        const auto [status, message] = InitAndLoadChainstate(context.node, /*do_reindex=*/false, /*do_reindex_chainstate=*/false,
                                                             INIT_BENCH_CACHES, context.args);
        if (status != node::ChainstateLoadStatus::SUCCESS) {
            state.SkipWithError(message.original.c_str());
            break;
        }
        if (WITH_LOCK(cs_main, return context.node.chainman->ActiveChain().Height()) != blocks) {
            state.SkipWithError("wrong tip height");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * (blocks + 1));
}

// The proof-of-work part of loading the block index, on the same headers.
void InitBenchBatchProofOfWork(benchmark::State& state)
{
    SelectChainParams(ChainType::REGTEST);
    InitBenchChain chain{static_cast<int>(state.range(0))};
    for (auto _ : state) {
        if (!CheckProofOfWorkBatch(chain.headers, Params().GetConsensus())) {
            state.SkipWithError("proof of work failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chain.headers.size()));
}

} // namespace

BENCHMARK(InitBenchLoadChainstate)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(InitBenchBatchProofOfWork)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Start-up's recovery of the blocks stored after the last flush: the scan of a 128 MiB block-file
// tail of full blocks (read, checked and entered into the block index at their positions; nothing
// connected), and the check a start with nothing to recover costs.

#include <bench/util/temp_dir.h>
#include <chain.h>
#include <consensus/validation.h>
#include <crypto/common.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <sync.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint64_t RECOVERY_BENCH_TAIL_BYTES{128 * 1024 * 1024};
//! About 560 KB per block: two-input, two-output witness spends, the shape most blocks are made of.
constexpr int RECOVERY_BENCH_TXS_PER_BLOCK{1500};
constexpr int RECOVERY_BENCH_FLUSHED_HEIGHT{5};

/** A spend of two made-up coins with signature-sized witness items: acceptance checks its form, not
 *  its inputs, which only connection looks up. */
CTransactionRef RecoveryBenchTx(int height, int index, const CScript& spk)
{
    CMutableTransaction mtx;
    for (uint32_t n = 0; n < 2; ++n) {
        uint256 prev;
        prev.data()[0] = static_cast<uint8_t>(n);
        WriteLE32(prev.data() + 1, static_cast<uint32_t>(height));
        WriteLE32(prev.data() + 5, static_cast<uint32_t>(index));
        CTxIn in{COutPoint{Txid::FromUint256(prev), n}};
        in.scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        mtx.vin.push_back(std::move(in));
    }
    mtx.vout.emplace_back(40'000, spk);
    mtx.vout.emplace_back(50'000, spk);
    return MakeTransactionRef(std::move(mtx));
}

/** A data directory whose index was flushed at a low height, with a 128 MiB tail of stored blocks
 *  after that flush; each run starts from a fresh copy, since recovery writes the index. */
struct RecoveryBenchTail {
    BenchTempDir dir{"recovery"};
    uint64_t tail_bytes{0};
    int tail_blocks{0};

    RecoveryBenchTail()
    {
        SetMockTime(1'800'000'000);
        RegtestTestNode node{dir.path / "pristine"};
        const CScript spk{RegtestNodeScript(0x42)};
        if (!node.Start() || node.Mine(RECOVERY_BENCH_FLUSHED_HEIGHT, spk) == nullptr) throw std::runtime_error("mining failed");
        node.chainstate->ForceFlushStateToDisk();
        CBlockIndex* prev{node.Tip()};
        while (tail_bytes < RECOVERY_BENCH_TAIL_BYTES) {
            std::vector<CTransactionRef> txs;
            for (int i = 0; i < RECOVERY_BENCH_TXS_PER_BLOCK; ++i) txs.push_back(RecoveryBenchTx(prev->nHeight + 1, i, spk));
            const auto block{std::make_shared<const CBlock>(TestMineBlock(*prev, node.params.GetConsensus(), spk, std::move(txs)))};
            LOCK(cs_main);
            BlockValidationState state;
            CBlockIndex* entry{nullptr};
            if (!node.chainman->AcceptBlock(block, state, &entry, /*fRequested=*/true, nullptr, nullptr, /*min_pow_checked=*/true)) {
                throw std::runtime_error("tail block refused: " + state.ToString());
            }
            tail_bytes += STORAGE_HEADER_BYTES + GetSerializeSize(TX_WITH_WITNESS(*block));
            ++tail_blocks;
            prev = entry;
        }
        // Killed: the tail is in the block files, the index on disk ends at the flush.
        node.chainstate = nullptr;
        node.chainman.reset();
    }
    ~RecoveryBenchTail() { SetMockTime(0); }

    fs::path FreshCopy() const
    {
        const fs::path run{dir.path / "run"};
        fs::remove_all(run);
        fs::copy(dir.path / "pristine", run, fs::copy_options::recursive);
        return run;
    }
};

void RecoveryBenchScanTail(benchmark::State& state)
{
    RecoveryBenchTail tail;
    for (auto _ : state) {
        state.PauseTiming();
        auto node{std::make_unique<RegtestTestNode>(tail.FreshCopy())};
        if (!node->Load()) {
            state.SkipWithError("load failed");
            break;
        }
        state.ResumeTiming();
        const bool written{node->chainman->RecoverUnflushedBlocks()};
        state.PauseTiming();
        uint64_t stored{0};
        for (const CBlockFileInfo& info : node->chainman->m_blockman.BlockFileInfos()) stored += info.nBlocks;
        if (!written || stored != static_cast<uint64_t>(1 + RECOVERY_BENCH_FLUSHED_HEIGHT + tail.tail_blocks)) {
            state.SkipWithError("the tail was not recovered");
            break;
        }
        node.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail.tail_bytes));
    state.counters["blocks"] = tail.tail_blocks;
}

// Nothing to recover: the look at each write cursor's file that every start now makes.
void RecoveryBenchEmptyTail(benchmark::State& state)
{
    BenchTempDir dir{"recovery_empty"};
    SetMockTime(1'800'000'000);
    RegtestTestNode node{dir.path / "node"};
    if (!node.Start() || node.Mine(static_cast<int>(state.range(0)), RegtestNodeScript(0x43)) == nullptr) {
        state.SkipWithError("mining failed");
        return;
    }
    node.Stop();
    if (!node.Load()) {
        state.SkipWithError("load failed");
        return;
    }
    for (auto _ : state) {
        if (!node.chainman->RecoverUnflushedBlocks()) state.SkipWithError("recovery failed");
    }
    SetMockTime(0);
}

} // namespace

BENCHMARK(RecoveryBenchScanTail)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(RecoveryBenchEmptyTail)->Arg(100)->Unit(benchmark::kMicrosecond);

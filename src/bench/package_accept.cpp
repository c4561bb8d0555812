// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_entry.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/mini_miner.h>
#include <policy/packages.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int32_t PACKAGE_BENCH_TIP_HEIGHT{200};
constexpr CAmount PACKAGE_BENCH_COIN{100'000};
//! Parent-and-child pairs measured per run; each is offered once.
constexpr int64_t PACKAGE_BENCH_PAIRS{1'000};

/**
 * A regtest chainstate over a coins database in a temporary directory, 200 blocks high, an empty pool
 * and `pairs` signed parent-and-child pairs: each parent spends a seeded key-hash witness coin, its
 * child spends the parent's first output; both pay 1000.
 */
struct PackageBenchNode : BenchPoolChain {
    // Element 0 of a pair is the parent and element 1 the child. Both benchmarks rely on this
    // order, since the child spends an output of the parent.
    std::vector<Package> pairs;

    explicit PackageBenchNode(int64_t pair_count)
        : BenchPoolChain{"package", PACKAGE_BENCH_TIP_HEIGHT, kernel::MemPoolOptions{}, size_t{256} << 20, /*key_byte=*/0x6e}
    {
        LOCK(::cs_main);
        for (int64_t t = 0; t < pair_count; ++t) {
            // The index t selects the coin, so that no two parents compete for the same input.
            const COutPoint outpoint{SeedCoin(static_cast<uint32_t>(t), 0xe5, PACKAGE_BENCH_COIN)};
            CMutableTransaction parent;
            parent.vin.emplace_back(outpoint, CScript{}, 0xfffffffd);
            parent.vout.emplace_back(50'000, spk);
            // The outputs are 50'000 and 49'000, which leaves a fee of 1'000 from the 100'000
            // coin.
            parent.vout.emplace_back(PACKAGE_BENCH_COIN - 50'000 - 1'000, spk);
            // Signing follows the last change to inputs and outputs because the signature covers
            // them. The spent output is passed along, as a witness signature also commits to the
            // amount being spent.
            SignKeyHashWitnessInputs(parent, {CTxOut{PACKAGE_BENCH_COIN, spk}}, key);
            // The parent is made final here, before the child, which needs its hash and its first
            // output.
            const CTransactionRef parent_ref{MakeTransactionRef(std::move(parent))};
            CMutableTransaction child;
            child.vin.emplace_back(COutPoint{parent_ref->GetHash(), 0}, CScript{}, 0xfffffffd);
            child.vout.emplace_back(24'500, spk);
            child.vout.emplace_back(50'000 - 24'500 - 1'000, spk);
            SignKeyHashWitnessInputs(child, {parent_ref->vout[0]}, key);
            pairs.push_back({parent_ref, MakeTransactionRef(std::move(child))});
        }
    }
};

/** One parent and one child through package acceptance. */
void PackageAcceptParentChild(benchmark::State& state)
{
    PackageBenchNode node{PACKAGE_BENCH_PAIRS};
    size_t next{0};
    for (auto _ : state) {
        LOCK(::cs_main);
        // An accepted package stays in the pool, so each pass takes a new pair; offering one twice
        // would measure something else. The index stays in range because the registered iteration
        // count equals the number of pairs.
        const PackageMempoolAcceptResult result{ProcessNewPackage(*node.chainstate, *node.pool, node.pairs[next++], false,
                                                                  std::nullopt, {})};
        if (!result.m_state.IsValid()) {
            state.SkipWithError("a prepared package was not accepted");
            break;
        }
    }
    // next is the number of packages offered, and kIsRate divides it by the elapsed time.
    state.counters["packages_per_s"] = benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
}
// The fixed iteration count is required: left to itself, the library picks a count of its own and
// could run past the end of pairs.
BENCHMARK(PackageAcceptParentChild)->Iterations(PACKAGE_BENCH_PAIRS)->Unit(benchmark::kMicrosecond);

/** The same pairs submitted one transaction at a time. */
void PackageAcceptPairSingly(benchmark::State& state)
{
    PackageBenchNode node{PACKAGE_BENCH_PAIRS};
    size_t next{0};
    for (auto _ : state) {
        LOCK(::cs_main);
        const Package& pair{node.pairs[next++]};
        // The parent goes first so that the child's input can be found in the pool. Results are
        // examined after both calls, so the child is submitted even when the parent is refused.
        const MempoolAcceptResult parent{AcceptToMemoryPool(*node.chainstate, pair[0], GetTime(), {}, false)};
        const MempoolAcceptResult child{AcceptToMemoryPool(*node.chainstate, pair[1], GetTime(), {}, false)};
        if (parent.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED ||
            child.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.SkipWithError("a prepared pair was not accepted");
            break;
        }
    }
    state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
}
BENCHMARK(PackageAcceptPairSingly)->Iterations(PACKAGE_BENCH_PAIRS)->Unit(benchmark::kMicrosecond);

/** A 500-transaction cluster: one root and 499 children of different fees, one child output requested each. */
void PackageBenchMiniMinerCluster(benchmark::State& state)
{
    kernel::MemPoolOptions opts;
    bilingual_str error;
    CTxMemPool pool{opts, error};
    CMutableTransaction root;
    // The root spends a made-up outpoint. Entries are staged directly instead of passing through
    // AcceptToMemoryPool, so the benchmark creates no coin for it.
    root.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    for (int i = 0; i < 499; ++i) root.vout.emplace_back(1'000, CScript() << OP_1);
    const CTransactionRef root_ref{MakeTransactionRef(std::move(root))};
    std::vector<COutPoint> requested;
    {
        // The lock covers staging and commit and is released at the end of this block, before a
        // miner is built.
        LOCK(pool.cs_pool);
        const auto stage{pool.StartStagedChanges()};
        stage->StageEntry(root_ref, 100, 0, PACKAGE_BENCH_TIP_HEIGHT, 0, CoinAgeCache{}, false, 0, 4, LockPoints{});
        for (uint32_t n = 0; n < 499; ++n) {
            CMutableTransaction child;
            child.vin.emplace_back(COutPoint{root_ref->GetHash(), n});
            child.vout.emplace_back(500, CScript() << OP_1);
            const CTransactionRef child_ref{MakeTransactionRef(std::move(child))};
            // Because 37 and 500 share no factor, the 499 children get different fees between 50
            // and 549: n = 1 gives 87 and n = 14 gives 50 + 18 = 68.
            stage->StageEntry(child_ref, 50 + (n * 37) % 500, 0, PACKAGE_BENCH_TIP_HEIGHT, 0, CoinAgeCache{}, false, 0, 4, LockPoints{});
            requested.emplace_back(child_ref->GetHash(), 0);
        }
        stage->Commit();
    }
    for (auto _ : state) {
        // Building a new miner in each pass makes its construction from the pool part of the
        // measured time.
        node::MiniMiner miner{pool, requested};
        if (!miner.IsReadyToCalculate()) {
            state.SkipWithError("cluster not copied");
            break;
        }
        benchmark::DoNotOptimize(miner.BumpFeesPerOutpoint(CFeeRate{5'000}));
    }
}
BENCHMARK(PackageBenchMiniMinerCluster)->Unit(benchmark::kMillisecond);

} // namespace

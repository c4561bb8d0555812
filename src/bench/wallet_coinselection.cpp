// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/coinselection.h>

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int POOL_GROUPS{10000};
/** Large enough that weight never decides: the searches run their full course. */
constexpr int WEIGHT_BUDGET{100000000};

struct BenchPool {
    std::vector<wallet::OutputGroup> groups;
    CAmount target{0};
};

/** 10,000 one-output groups of mixed amounts and input sizes; the target is about a third of the total. */
const BenchPool& Pool()
{
    static const BenchPool pool = [] {
        FastRandomContext rng{true};
        FastRandomContext unused{true};
        wallet::SelectionParams params{unused};
        params.m_long_term_feerate = CFeeRate{10000};
        const CFeeRate rate{25000};
        // Key-hash, legacy, ML-DSA-44 and ML-DSA-87 inputs.
        const int sizes[]{68, 148, 976, 1848};
        BenchPool made;
        CAmount total{0};
        for (int i = 0; i < POOL_GROUPS; ++i) {
            const int input_bytes = sizes[rng.randrange(4)];
            const CAmount value = 100000 + static_cast<CAmount>(rng.randrange(10000000));
            wallet::OutputGroup group{params};
            group.Insert(std::make_shared<wallet::COutput>(COutPoint(Txid{}, static_cast<uint32_t>(i)),
                                                           CTxOut(value, CScript()), 6, input_bytes, true, true, true,
                                                           0, false, rate),
                         0, 0);
            total += group.GetSelectionAmount();
            made.groups.push_back(std::move(group));
        }
        made.target = total / 3;
        return made;
    }();
    return pool;
}

/** Each call gets the pool in its original order, as a fresh attempt would; the copy is not timed. */
template <typename Select>
void RunOnFreshCopy(benchmark::State& state, Select select)
{
    const BenchPool& pool = Pool();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<wallet::OutputGroup> groups = pool.groups;
        state.ResumeTiming();
        auto result = select(groups, pool.target);
        if (!result) state.SkipWithError("no selection");
        benchmark::DoNotOptimize(result);
    }
}

void CoinSelectionBnB(benchmark::State& state)
{
    RunOnFreshCopy(state, [](std::vector<wallet::OutputGroup>& groups, CAmount target) {
        return wallet::SelectCoinsBnB(groups, target, /*cost_of_change=*/5000, WEIGHT_BUDGET);
    });
}
BENCHMARK(CoinSelectionBnB)->Unit(benchmark::kMillisecond);

void CoinSelectionMinWeight(benchmark::State& state)
{
    RunOnFreshCopy(state, [](std::vector<wallet::OutputGroup>& groups, CAmount target) {
        return wallet::SelectCoinsMinWeight(groups, target, /*change_target=*/50000, WEIGHT_BUDGET);
    });
}
BENCHMARK(CoinSelectionMinWeight)->Unit(benchmark::kMillisecond);

void CoinSelectionRandomDraw(benchmark::State& state)
{
    const BenchPool& pool = Pool();
    FastRandomContext rng{true};
    for (auto _ : state) {
        auto result = wallet::SelectCoinsRandomDraw(pool.groups, pool.target, /*change_fee=*/1000, rng, WEIGHT_BUDGET);
        if (!result) state.SkipWithError("no selection");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(CoinSelectionRandomDraw)->Unit(benchmark::kMillisecond);

void CoinSelectionKnapsack(benchmark::State& state)
{
    FastRandomContext rng{true};
    RunOnFreshCopy(state, [&](std::vector<wallet::OutputGroup>& groups, CAmount target) {
        return wallet::KnapsackSolver(groups, target, /*change_target=*/50000, rng, WEIGHT_BUDGET);
    });
}
BENCHMARK(CoinSelectionKnapsack)->Unit(benchmark::kMillisecond);

} // namespace

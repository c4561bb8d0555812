#include <coins.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

std::vector<COutPoint> MakeOutpoints(size_t count)
{
    std::vector<COutPoint> ops;
    ops.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint256 h;
        for (int b = 0; b < 8; ++b) h.data()[b] = static_cast<unsigned char>((i * 0x9e3779b97f4a7c15ULL) >> (8 * b));
        ops.emplace_back(Txid::FromUint256(h), static_cast<uint32_t>(i % 4));
    }
    return ops;
}

// A pay-to-witness-key-hash output: the most common shape, held inline in the script.
Coin MakeCoin(size_t i)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
    return Coin(CTxOut(static_cast<CAmount>(1000 + i), script), static_cast<int>(i % 800000), false);
}

// Adding a block-sized batch of new coins to an empty cache.
void CoinsCacheAdd(benchmark::State& state)
{
    const auto ops = MakeOutpoints(static_cast<size_t>(state.range(0)));
    CCoinsView base;
    for (auto _ : state) {
        CCoinsViewCache cache(&base);
        for (size_t i = 0; i < ops.size(); ++i) cache.AddCoin(ops[i], MakeCoin(i), false);
        benchmark::DoNotOptimize(cache.DynamicMemoryUsage());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Fetching coins through a short-lived cache from a large cache below it, as block connection does.
void CoinsCacheFetch(benchmark::State& state)
{
    const auto ops = MakeOutpoints(static_cast<size_t>(state.range(0)));
    CCoinsView base;
    CCoinsViewCache parent(&base);
    for (size_t i = 0; i < ops.size(); ++i) parent.AddCoin(ops[i], MakeCoin(i), false);
    for (auto _ : state) {
        CCoinsViewCache child(&parent);
        CAmount total = 0;
        for (const auto& op : ops) total += child.LookupCoin(op).out.nValue;
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Spending every coin of a child cache and adding as many new ones, then flushing (drop mode) or
// syncing (keep mode) the changes into the cache below.
void CoinsCacheSpendAddWrite(benchmark::State& state, bool sync)
{
    const size_t count = static_cast<size_t>(state.range(0));
    const auto ops = MakeOutpoints(2 * count);
    CCoinsView base;
    for (auto _ : state) {
        state.PauseTiming();
        auto parent = std::make_unique<CCoinsViewCache>(&base);
        for (size_t i = 0; i < count; ++i) parent->AddCoin(ops[i], MakeCoin(i), false);
        auto child = std::make_unique<CCoinsViewCache>(parent.get());
        for (size_t i = 0; i < count; ++i) {
            child->SpendCoin(ops[i]);
            child->AddCoin(ops[count + i], MakeCoin(count + i), false);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(sync ? child->Sync() : child->Flush());
        state.PauseTiming();
        child.reset();
        parent.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}

void CoinsCacheFlush(benchmark::State& state) { CoinsCacheSpendAddWrite(state, false); }
void CoinsCacheSync(benchmark::State& state) { CoinsCacheSpendAddWrite(state, true); }

} // namespace

BENCHMARK(CoinsCacheAdd)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsCacheFetch)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsCacheFlush)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsCacheSync)->Arg(10'000)->Unit(benchmark::kMillisecond);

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
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/inputcheck.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t ACCEPT_BENCH_TIP_HEIGHT{200};
constexpr CAmount ACCEPT_BENCH_COIN{100'000};
//! Transactions measured per run; each is accepted once.
constexpr int64_t ACCEPT_BENCH_TXS{2'000};


/**
 * A regtest chainstate over a coins database in a temporary directory, 200 blocks high, with a pool
 * (check ratio 0), `filler` stand-in entries in it and `txs` signed key-hash witness spends of coins
 * seeded into the coins cache, each paying `fee`.
 */
struct AcceptBenchNode : BenchPoolChain {
    // Independent signed spends, one for each seeded coin, so accepting one does not use up the
    // input of another.
    std::vector<CTransactionRef> txs;
    std::vector<CTxOut> spent;

    AcceptBenchNode(uint32_t filler, int64_t txs_count, CAmount fee, int64_t max_size_bytes = 1'000'000'000)
        : BenchPoolChain{"accept", ACCEPT_BENCH_TIP_HEIGHT, kernel::MemPoolOptions{.max_size_bytes = max_size_bytes},
                         size_t{256} << 20, /*key_byte=*/0x4d}
    {
        LOCK(::cs_main);
        BenchFillPool(*pool, filler, /*tag=*/0x7d, ACCEPT_BENCH_TIP_HEIGHT, GetTime(), /*time_step=*/0);
        for (int64_t t = 0; t < txs_count; ++t) {
            const COutPoint outpoint{SeedCoin(static_cast<uint32_t>(t), 0xc3, ACCEPT_BENCH_COIN)};
            CMutableTransaction mtx;
            mtx.vin.emplace_back(outpoint, CScript{}, 0xfffffffd);
            mtx.vout.emplace_back((ACCEPT_BENCH_COIN - fee) / 2, spk);
            // The second output takes the remainder, so outputs plus fee add up to the coin even
            // when the split is odd: a fee of 1 gives 49,999 and 50,000, a fee of 1,000 gives
            // 49,500 twice.
            mtx.vout.emplace_back(ACCEPT_BENCH_COIN - fee - (ACCEPT_BENCH_COIN - fee) / 2, spk);
            SignKeyHashWitnessInputs(mtx, {CTxOut{ACCEPT_BENCH_COIN, spk}}, key);
            txs.push_back(MakeTransactionRef(std::move(mtx)));
        }
    }

    // Takes cs_main itself, so the callers' timings include the lock. With test_accept false an
    // accepted transaction stays in the pool, and submitting it a second time would not be
    // accepted again.
    MempoolAcceptResult Accept(const CTransactionRef& tx)
    {
        LOCK(::cs_main);
        return AcceptToMemoryPool(*chainstate, tx, GetTime(), {}, /*test_accept=*/false);
    }
};

/** p50 and p99 of the samples, in microseconds. */
void AcceptBenchPercentiles(benchmark::State& state, std::vector<double>& micros, const std::string& prefix)
{
    // No samples, no counters: the indexing below needs at least one.
    if (micros.empty()) return;
    // Sorts the caller's vector in place, which MempoolAcceptKeyHashSpends relies on when it reads
    // the median again. With 2,000 samples the p50 is element 1,000 and the p99 element 1,980.
    std::sort(micros.begin(), micros.end());
    state.counters[prefix + "_p50_us"] = micros[micros.size() / 2];
    state.counters[prefix + "_p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

/** Signature verification alone for a transaction, with empty caches: the bound acceptance works against. */
double AcceptBenchSigVerifyMicros(const AcceptBenchNode& node, size_t samples)
{
    // Times CheckInputScripts on up to `samples` of the node's transactions and returns the
    // median, or -1 as soon as one fails. The node must hold at least one transaction and
    // `samples` must be above zero, since the median is an element of micros.
    ValidationCache caches{1 << 20, 1 << 20};
    std::vector<double> micros;
    for (size_t i = 0; i < samples && i < node.txs.size(); ++i) {
        // Each sample is a different transaction, so no earlier sample has already put its
        // signature in the caches.
        const CTransaction& tx{*node.txs[i]};
        CCoinsView empty;
        CCoinsViewCache view{&empty};
        LOCK(::cs_main);
        // The view gets just the coin being spent, copied from the chainstate. Acceptance into the
        // pool does not remove it there, so this still works after the accept loop has run.
        view.AddCoin(tx.vin[0].prevout, Coin{*node.chainstate->CoinsTip().GetCoin(tx.vin[0].prevout)}, false);
        PrecomputedTransactionData txdata;
        TxValidationState state;
        const auto start{std::chrono::steady_clock::now()};
        const bool ok{CheckInputScripts(tx, state, view, STANDARD_SCRIPT_VERIFY_FLAGS, false, false, txdata, caches)};
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!ok) return -1;
    }
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

/** Accepts 1-in-2-out key-hash witness spends into a pool of range(0) entries. */
void MempoolAcceptKeyHashSpends(benchmark::State& state)
{
    AcceptBenchNode node{static_cast<uint32_t>(state.range(0)), ACCEPT_BENCH_TXS, 1'000};
    std::vector<double> micros;
    size_t next{0};
    // Both baselines are read after the node is built, so the filler and the prepared transactions
    // do not count towards the bytes per entry.
    const size_t heap_before{mallinfo2().uordblks};
    const uint64_t usage_before{node.pool->DynamicMemoryUsage()};
    for (auto _ : state) {
        // A transaction can be accepted only once, so the list is not reused; the fixed iteration
        // count matches its length.
        if (next == node.txs.size()) {
            state.SkipWithError("out of prepared transactions");
            break;
        }
        const auto start{std::chrono::steady_clock::now()};
        const MempoolAcceptResult result{node.Accept(node.txs[next++])};
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.SkipWithError("a prepared transaction was not accepted");
            break;
        }
    }
    const double accepted{static_cast<double>(next)};
    if (accepted > 0) {
        state.counters["heap_bytes_per_entry"] = static_cast<double>(mallinfo2().uordblks - heap_before) / accepted;
        state.counters["usage_bytes_per_entry"] = static_cast<double>(node.pool->DynamicMemoryUsage() - usage_before) / accepted;
    }
    AcceptBenchPercentiles(state, micros, "accept");
    const double sigverify{AcceptBenchSigVerifyMicros(node, 200)};
    state.counters["sigverify_p50_us"] = sigverify;
    // micros is sorted by now, so this is the accept median less the median signature check: 90 us
    // and 40 us would leave 50 us for everything else.
    if (!micros.empty()) state.counters["machinery_p50_us"] = micros[micros.size() / 2] - sigverify;
}
BENCHMARK(MempoolAcceptKeyHashSpends)->Arg(0)->Arg(100'000)->Iterations(ACCEPT_BENCH_TXS)->Unit(benchmark::kMicrosecond);

/** The same into a pool held at its size limit: every acceptance evicts the cheapest entry. */
void MempoolAcceptTrimming(benchmark::State& state)
{
    // Stand-ins pay about 10 token/vB less than the new spends, so each new one evicts one.
    AcceptBenchNode node{20'000, ACCEPT_BENCH_TXS, 20'000};
    {
        LOCK(node.pool->cs_pool);
        // The limit becomes exactly what the filled pool uses now, so the next addition goes over
        // it. It is set after filling because the usage is not known before.
        node.pool->m_opts.max_size_bytes = static_cast<int64_t>(node.pool->DynamicMemoryUsage());
    }
    std::vector<double> micros;
    size_t next{0};
    for (auto _ : state) {
        const auto start{std::chrono::steady_clock::now()};
        // The index is bounded by the iteration count in the registration, which equals the number
        // of transactions built above.
        const MempoolAcceptResult result{node.Accept(node.txs[next++])};
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.SkipWithError("a prepared transaction was not accepted");
            break;
        }
    }
    AcceptBenchPercentiles(state, micros, "accept");
    // Stays near the initial 20,000 when each acceptance evicts one entry.
    state.counters["pool_size"] = static_cast<double>(node.pool->size());
}
BENCHMARK(MempoolAcceptTrimming)->Iterations(ACCEPT_BENCH_TXS)->Unit(benchmark::kMicrosecond);

/** Cheap rejections: a spend of a coin that does not exist, and one below the consensus minimum fee. */
void MempoolAcceptRejections(benchmark::State& state)
{
    AcceptBenchNode node{static_cast<uint32_t>(state.range(0)), 500, 1};
    std::vector<CTransactionRef> missing;
    for (const CTransactionRef& tx : node.txs) {
        CMutableTransaction mtx{*tx};
        // Points the input at an output index that was not seeded. The old signature no longer
        // fits either, but the missing coin is reported first.
        mtx.vin[0].prevout.n = 7;
        missing.push_back(MakeTransactionRef(std::move(mtx)));
    }
    std::vector<double> missing_micros, low_fee_micros;
    size_t next{0};
    for (auto _ : state) {
        // Neither attempt below adds to the pool, so the transactions can be reused: iteration 500
        // wraps to index 0, and 2,000 iterations use each of the 500 four times.
        const size_t i{next++ % node.txs.size()};
        auto start{std::chrono::steady_clock::now()};
        const MempoolAcceptResult absent{node.Accept(missing[i])};
        missing_micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
        const MempoolAcceptResult low{node.Accept(node.txs[i])};
        low_fee_micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // The exact reasons are compared, so a rejection at another, possibly costlier, stage ends
        // the run instead of blending into the figures.
        if (absent.m_state.GetRejectReason() != "bad-txns-inputs-missingorspent" || low.m_state.GetRejectReason() != "bad-txns-min-fee") {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    AcceptBenchPercentiles(state, missing_micros, "missing_input");
    AcceptBenchPercentiles(state, low_fee_micros, "low_fee");
}
BENCHMARK(MempoolAcceptRejections)->Arg(0)->Arg(100'000)->Iterations(ACCEPT_BENCH_TXS)->Unit(benchmark::kMicrosecond);

} // namespace

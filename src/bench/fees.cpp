// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/fees.h>

#include <primitives/transaction.h>
#include <streams.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Puts n in both the input's outpoint index and the lock time, so different values of n give
// transactions with different ids.
CTransactionRef BenchFeeTx(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = n;
    mtx.nLockTime = n;
    return MakeTransactionRef(std::move(mtx));
}

/** A directory of its own under the system's temporary directory, removed afterwards. */
class BenchFeeDir
{
public:
    // The process id keeps simultaneous runs apart. Within one process every instance has the same
    // path, so only one may exist at a time. The benchmarks declare it before the estimator, which
    // is therefore destroyed first, while the directory still exists.
    BenchFeeDir() : m_path{fs::temp_directory_path() / ("tw_bench_fees_" + std::to_string(getpid()))}
    {
        fs::create_directories(m_path);
    }
    ~BenchFeeDir() { fs::remove_all(m_path); }
    fs::path File() const { return m_path / "fee_estimates.dat"; }

private:
    fs::path m_path;
};

/**
 * 2,100 blocks of twenty transactions each over a spread of rates and waits, so that every horizon
 * holds data and the usable target reaches 1008.
 */
void BenchFeeHistory(CBlockPolicyEstimator& est)
{
    // due[h] collects the transactions that block h will confirm. The last index used is 2100 + 13
    // = 2113, within the 2200 slots.
    std::vector<std::vector<RemovedMempoolTransactionInfo>> due(2200);
    uint32_t id = 0;
    for (unsigned int h = 1; h <= 2100; ++h) {
        // Block h is processed before new transactions enter at height h. As every wait is at
        // least 1, nothing is added to a slot already processed.
        est.processBlock(due[h], h);
        for (int i = 0; i < 20; ++i) {
            const auto tx = BenchFeeTx(++id);
            // Spreads the fees over 97 steps from 1000 to 90,952. For id 1, 7919 % 97 is 62,
            // giving 1000 + 937 * 62 = 59,094. 97 is prime and does not divide 7919, so any 97
            // consecutive ids cover every step.
            const CAmount rate = 1000 + 937 * ((id * 7919) % 97);
            const unsigned int wait = 1 + (id % 13);
            est.processTransaction(NewMempoolTransactionInfo{tx, rate, 1000, static_cast<int32_t>(h), {}, false, true, true});
            due[h + wait].push_back(RemovedMempoolTransactionInfo{tx, rate, 1000, h});
        }
    }
}

// A block that confirms nothing: the decay of every average of every horizon.
void FeeEstimatorEmptyBlock(benchmark::State& state)
{
    BenchFeeDir dir;
    CBlockPolicyEstimator est{dir.File(), false};
    unsigned int height = 0;
    const std::vector<RemovedMempoolTransactionInfo> none;
    for (auto _ : state) est.processBlock(none, ++height);
}

// A block confirming 4,000 tracked transactions entered in the block before.
void FeeEstimatorFullBlock(benchmark::State& state)
{
    constexpr int kTxs = 4000;
    BenchFeeDir dir;
    CBlockPolicyEstimator est{dir.File(), false};
    std::vector<CTransactionRef> txs;
    for (int i = 0; i < kTxs; ++i) txs.push_back(BenchFeeTx(static_cast<uint32_t>(i)));
    unsigned int height = 1;
    // Brings the estimator to height 1 first, so that the transactions enter at the height of the
    // last block processed.
    est.processBlock({}, height);
    std::vector<RemovedMempoolTransactionInfo> block;
    for (auto _ : state) {
        // Entering the transactions and filling the block is left out of the timing; only
        // processBlock is measured.
        state.PauseTiming();
        block.clear();
        for (int i = 0; i < kTxs; ++i) {
            // Fees run from 1000 to 52,987, a different one for each transaction.
            const CAmount rate = 1000 + 13 * i;
            est.processTransaction(NewMempoolTransactionInfo{txs[i], rate, 1000, static_cast<int32_t>(height), {}, false, true, true});
            block.emplace_back(txs[i], rate, 1000, height);
        }
        state.ResumeTiming();
        est.processBlock(block, ++height);
    }
}

// The fallback estimate at the largest target, economical (0) and conservative (1).
void FeeEstimatorFallback1008(benchmark::State& state)
{
    BenchFeeDir dir;
    CBlockPolicyEstimator est{dir.File(), false};
    BenchFeeHistory(est);
    const bool conservative = state.range(0) != 0;
    FeeEstimateDetail detail;
    for (auto _ : state) {
        benchmark::DoNotOptimize(est.estimateFeeWithFallback(1008, &detail, conservative));
    }
    // Checks that the estimate really was made for 1008 blocks; a shorter target would make the
    // timing answer another question.
    if (detail.usedTarget != 1008) state.SkipWithError("history too short for target 1008");
}

void FeeEstimatorWriteFile(benchmark::State& state)
{
    BenchFeeDir dir;
    CBlockPolicyEstimator est{dir.File(), false};
    BenchFeeHistory(est);
    for (auto _ : state) {
        // Every pass writes the whole history again, so the time includes the file system's share.
        if (!est.FlushFeeEstimates()) state.SkipWithError("write failed");
    }
}

void FeeEstimatorReadFile(benchmark::State& state)
{
    BenchFeeDir dir;
    CBlockPolicyEstimator est{dir.File(), false};
    BenchFeeHistory(est);
    // The loop needs a file to read, so one is written first, untimed.
    if (!est.FlushFeeEstimates()) state.SkipWithError("write failed");
    for (auto _ : state) {
        // Opened anew in each pass so that reading starts at the beginning; opening and closing
        // are part of the time.
        AutoFile file{fsbridge::fopen(dir.File(), "rb")};
        if (!est.Read(file)) state.SkipWithError("read failed");
    }
}

} // namespace

BENCHMARK(FeeEstimatorEmptyBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorFullBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorFallback1008)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorWriteFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(FeeEstimatorReadFile)->Unit(benchmark::kMicrosecond);

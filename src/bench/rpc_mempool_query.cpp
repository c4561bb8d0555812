// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <test/util/mining.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <node/context.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <rpc/mempool_query.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

/**
 * A node at genesis whose pool holds n entries put in by hand: three of every four are lone
 * transactions, every fourth spends the one before it, with fees spread over the histogram's range.
 */
struct MempoolQueryBenchNode {
    // Members are destroyed in reverse order, so the directory, declared first, outlives the node
    // that works in it.
    BenchTempDir dir{"mempool_query"};
    std::unique_ptr<MiningTestNode> test_node;
    RPCCommandTable table;

    explicit MempoolQueryBenchNode(int n)
    {
        kernel::MemPoolOptions opts;
        // The shift is done in 64 bits because 4 << 30 does not fit a 32-bit int.
        opts.max_size_bytes = int64_t{4} << 30;
        test_node = std::make_unique<MiningTestNode>(dir.path, opts);
        CTxMemPool& pool{*test_node->node.mempool};
        CTransactionRef previous;
        const auto stage{pool.StartStagedChanges()};
        for (int i = 0; i < n; ++i) {
            CMutableTransaction mtx;
            // Entry 3 spends output 0 of entry 2, entry 7 that of entry 6, and so on. The parent
            // is itself a lone transaction, so no chain grows past two.
            if (i % 4 == 3 && previous) {
                mtx.vin.emplace_back(COutPoint{previous->GetHash(), 0}, CScript{}, 0xffffffff);
            } else {
                uint256 id;
                // The low three bytes of i make each made-up outpoint unique up to 16,777,216
                // entries, so no two lone transactions spend the same coin.
                id.data()[0] = static_cast<unsigned char>(i);
                id.data()[1] = static_cast<unsigned char>(i >> 8);
                id.data()[2] = static_cast<unsigned char>(i >> 16);
                id.data()[31] = 0x5b;
                // Among lone transactions only those with i % 4 == 1 get 0xfffffffd, which signals
                // replaceability under BIP125; the parents, at i % 4 == 2, do not.
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0}, CScript{}, i % 2 ? 0xfffffffd : 0xffffffff);
            }
            // The amounts need not balance: a child takes in 10,000 and pays out 30,000. The fee
            // is handed to StageEntry as a number of its own, not worked out from inputs and
            // outputs.
            mtx.vout.emplace_back(10'000, CScript() << OP_1);
            mtx.vout.emplace_back(20'000, CScript() << OP_2);
            mtx.nLockTime = static_cast<uint32_t>(i);
            const CTransactionRef tx{MakeTransactionRef(mtx)};
            // Fees run from 100 to 1,000,099: i = 0 gives 100, i = 200 gives 583,900. As 7919
            // shares no factor with 1,000,000, no fee repeats within a million entries. The
            // product is computed as an int, so i must stay at or below 271,181.
            const CAmount fee{100 + (i * 7919) % 1'000'000};
            stage->StageEntry(tx, fee, 1'789'700'000 + i, 0, static_cast<uint64_t>(i), CoinAgeCache{1e9, 30'000}, false,
                              0, 4, LockPoints{});
            // Commit in batches: a child's parent must be in the pool before the child is staged.
            if (i % 4 == 2) stage->Commit();
            previous = tx;
        }
        // Takes in what was staged since the last batch; with 10,000 entries that is the child at
        // i = 9,999 alone.
        stage->Commit();

        // The table is given the address of each row, so the rows are static and outlive every
        // node; nodes of different sizes share them.
        static const CRPCCommand rows[]{{"blockchain", &getrawmempool}, {"blockchain", &getmempoolinfo},
                                        {"rawtransactions", &listmempooltransactions}};
        for (const CRPCCommand& row : rows) table.appendCommand(row.name, &row);
    }

    UniValue Call(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.context = &test_node->node;
        return table.execute(request);
    }
};

MempoolQueryBenchNode& MempoolQueryBenchNodeOf(int n)
{
    // Warmup is a state of the whole process that another benchmark may have ended already, hence
    // the test first.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    return BenchSharedFor<MempoolQueryBenchNode>(n);
}

// Turns a JSON array of positional arguments into the request's params: "[0, true]" becomes a
// number and a bool. The text must be valid JSON.
UniValue MempoolQueryBenchParams(const std::string& json)
{
    UniValue v;
    v.read(json);
    return v;
}

/** Times the call; with `write` also the JSON text the server sends back. */
void MempoolQueryBench(benchmark::State& state, const std::string& method, const std::string& params, bool write = false)
{
    const int n{static_cast<int>(state.range(0))};
    MempoolQueryBenchNode& node{MempoolQueryBenchNodeOf(n)};
    const UniValue args{MempoolQueryBenchParams(params)};
    for (auto _ : state) {
        // The copy of args and the destruction of the reply fall inside the timed loop, so both
        // count towards the result.
        UniValue reply{node.Call(method, args)};
        benchmark::DoNotOptimize(reply);
        if (write) {
            std::string text{reply.write()};
            benchmark::DoNotOptimize(text);
        }
    }
    state.counters["entries"] = n;
    // The two flags together give time per entry instead of a rate: a call of 50 ms over 10,000
    // entries shows as 5 microseconds.
    state.counters["per_entry"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                               benchmark::Counter::kInvert);
}

void BM_GetRawMempoolPlain(benchmark::State& state) { MempoolQueryBench(state, "getrawmempool", "[]"); }
void BM_GetRawMempoolVerbose(benchmark::State& state) { MempoolQueryBench(state, "getrawmempool", "[true]"); }
// Sends the same request as the benchmark above, so the difference between the two is the cost of
// producing the JSON text.
void BM_GetRawMempoolVerboseWritten(benchmark::State& state) { MempoolQueryBench(state, "getrawmempool", "[true]", /*write=*/true); }
void BM_GetMempoolInfoHistogram(benchmark::State& state) { MempoolQueryBench(state, "getmempoolinfo", "[true]"); }
void BM_ListMempoolTransactions(benchmark::State& state) { MempoolQueryBench(state, "listmempooltransactions", "[0]", /*write=*/true); }
void BM_ListMempoolTransactionsVerbose(benchmark::State& state)
{
    MempoolQueryBench(state, "listmempooltransactions", "[0, true]", /*write=*/true);
}

} // namespace

// Each Arg reaches the benchmark as state.range(0), the number of pool entries; comparing
// per_entry at the two sizes shows whether the cost grows faster than the pool.
BENCHMARK(BM_GetRawMempoolPlain)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetRawMempoolVerbose)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetRawMempoolVerboseWritten)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMempoolInfoHistogram)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMempoolTransactions)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMempoolTransactionsVerbose)->Arg(10'000)->Unit(benchmark::kMillisecond);

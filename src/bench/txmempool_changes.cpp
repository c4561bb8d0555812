// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int kChangesCoinHeight{100};
constexpr uint32_t kChangesTipHeight{200};

COutPoint ChangesFreshOutpoint(uint32_t tag)
{
    uint256 id;
    for (int i = 0; i < 4; ++i) id.data()[i] = static_cast<unsigned char>(tag >> (8 * i));
    id.data()[31] = 0xcd;
    return COutPoint{Txid::FromUint256(id), 0};
}

/** A key-hash witness spend shape: one signature and key per input, key-hash witness outputs. */
CTransactionRef ChangesTx(const std::vector<COutPoint>& prevouts, CAmount out_value, uint32_t tag, int outputs = 2)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) {
        mtx.vin.emplace_back(prevout);
        mtx.vin.back().scriptWitness.stack.push_back(std::vector<unsigned char>(72, 0x30));
        mtx.vin.back().scriptWitness.stack.push_back(std::vector<unsigned char>(33, 0x02));
    }
    for (int i = 0; i < outputs; ++i) {
        mtx.vout.emplace_back(out_value, CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i)));
    }
    mtx.nLockTime = tag;
    return MakeTransactionRef(mtx);
}

/**
 * A pool filled through staged changes, as acceptance fills it: two in three transactions spend a
 * chain coin, one in three an output of an earlier pool transaction. The chain view holds the coins.
 */
struct ChangesBenchPool {
    bilingual_str error;
    std::unique_ptr<CTxMemPool> pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};
    CCoinsView chain_base;
    CCoinsViewCache chain{&chain_base};
    std::vector<CTransactionRef> txs;
    //! Pool outputs nothing spends yet, with their values.
    std::vector<std::pair<COutPoint, CAmount>> unspent_pool_outputs;
    FastRandomContext rng{/*fDeterministic=*/true};
    uint32_t tag{0};

    explicit ChangesBenchPool(size_t entries)
    {
        txs.reserve(entries);
        for (size_t i = 0; i < entries; ++i) {
            if (i % 3 == 2 && !unspent_pool_outputs.empty()) {
                const auto [prevout, value] = TakePoolOutput();
                const CAmount fee = 1'000 + static_cast<CAmount>(rng.randrange(1'000));
                if (value < fee + 1'000) continue;
                Commit(ChangesTx({prevout}, (value - fee) / 2, ++tag));
            } else {
                Commit(ChangesTx({FundChain()}, 45'000, ++tag));
            }
        }
    }

    std::pair<COutPoint, CAmount> TakePoolOutput()
    {
        const size_t pick = rng.randrange(unspent_pool_outputs.size());
        const auto taken = unspent_pool_outputs[pick];
        unspent_pool_outputs[pick] = unspent_pool_outputs.back();
        unspent_pool_outputs.pop_back();
        return taken;
    }

    COutPoint FundChain()
    {
        const COutPoint outpoint = ChangesFreshOutpoint(++tag);
        chain.AddCoin(outpoint, Coin{CTxOut{100'000, CScript() << OP_1}, kChangesCoinHeight, false}, false);
        return outpoint;
    }

    /** Input value from the chain view and the pool, less the outputs. */
    CAmount FeeOf(const CTransaction& tx)
    {
        CCoinsViewMemPool view{&chain, *pool};
        CAmount in{0};
        for (const CTxIn& txin : tx.vin) in += view.GetCoin(txin.prevout)->out.nValue;
        return in - tx.GetValueOut();
    }

    void Commit(const CTransactionRef& tx)
    {
        const auto stage = pool->StartStagedChanges();
        Stage(*stage, tx);
        stage->Commit();
        txs.push_back(tx);
        for (uint32_t n = 0; n < tx->vout.size(); ++n) {
            unspent_pool_outputs.emplace_back(COutPoint{tx->GetHash(), n}, tx->vout[n].nValue);
        }
    }

    CTxMemPool::txiter Stage(MempoolStagedChanges& stage, const CTransactionRef& tx)
    {
        const auto [in_chain, value_age] = CoinAgeOfInputs(*tx, chain, static_cast<int32_t>(kChangesTipHeight + 1));
        return stage.StageEntry(tx, FeeOf(*tx), /*entry_time=*/1000, kChangesTipHeight, /*entry_sequence=*/1,
                                CoinAgeCache{value_age, in_chain}, false, 0, /*sigop_cost=*/4, LockPoints{});
    }
};

// One transaction spending an output of a random pool transaction: staged (entry built, deltas
// looked up), its ancestors computed under the pool's limits as acceptance does before the commit,
// and committed (node moved in, links, totals of every ancestor, spent outpoints, random slot). The
// pool grows by one per iteration from 100,000 entries.
void MempoolStageAndCommit(benchmark::State& state)
{
    ChangesBenchPool bench{100'000};
    struct Candidate {
        CTransactionRef tx;
        CAmount fee;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<size_t>(state.max_iterations));
    while (candidates.size() < static_cast<size_t>(state.max_iterations)) {
        const auto [prevout, value] = bench.TakePoolOutput();
        if (value < 2'000) continue;
        const CTransactionRef tx = ChangesTx({prevout}, (value - 1'000) / 2, ++bench.tag);
        candidates.push_back({tx, value - tx->GetValueOut()});
    }
    size_t next{0};
    for (auto _ : state) {
        const Candidate& candidate = candidates[next++];
        const auto stage = bench.pool->StartStagedChanges();
        // A pool output has no coin age.
        const auto staged = stage->StageEntry(candidate.tx, candidate.fee, 1000, kChangesTipHeight, 1, CoinAgeCache{},
                                              false, 0, 4, LockPoints{});
        benchmark::DoNotOptimize(stage->AncestorsOf(staged, CTxMemPool::Limits::Unlimited));
        stage->Commit();
    }
    state.SetItemsProcessed(state.iterations());
}

// removeRecursive of a chain of 25 transactions hanging off a chain coin, in a 100,000-entry pool.
void MempoolRemoveRecursiveChain25(benchmark::State& state)
{
    ChangesBenchPool bench{100'000};
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CTransactionRef> chain;
        COutPoint prevout = bench.FundChain();
        for (int i = 0; i < 25; ++i) {
            chain.push_back(ChangesTx({prevout}, 10'000 - 100 * i, ++bench.tag, /*outputs=*/1));
            const auto stage = bench.pool->StartStagedChanges();
            bench.Stage(*stage, chain.back());
            stage->Commit();
            prevout = COutPoint{chain.back()->GetHash(), 0};
        }
        state.ResumeTiming();
        bench.pool->removeRecursive(*chain.front(), MemPoolRemovalReason::Expiry);
    }
    state.SetItemsProcessed(state.iterations() * 25);
}

// The consistency check over 10,000 entries (run on every call: ratio 1).
void MempoolCheck10k(benchmark::State& state)
{
    ChangesBenchPool bench{10'000};
    bench.pool->m_opts.check_ratio = 1;
    for (auto _ : state) bench.pool->check(bench.chain, kChangesTipHeight + 1);
    state.SetItemsProcessed(state.iterations() * 10'000);
}

} // namespace

BENCHMARK(MempoolStageAndCommit)->Unit(benchmark::kMicrosecond)->Iterations(20'000);
BENCHMARK(MempoolRemoveRecursiveChain25)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolCheck10k)->Unit(benchmark::kMillisecond);

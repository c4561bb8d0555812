// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <policy/coin_age_priority.h>
#include <policy/packages.h>
#include <policy/rbf.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Makes an outpoint from a tag stored low byte first: 0x0102 gives the bytes 02 01 00 00.
// Different tags give different outpoints.
COutPoint PackagesBenchCoin(uint32_t tag)
{
    uint256 id;
    for (int i = 0; i < 4; ++i) id.data()[i] = static_cast<unsigned char>(tag >> (8 * i));
    // The fixed last byte keeps the id from being all zero when the tag is 0.
    id.data()[31] = 0x9b;
    return COutPoint{Txid::FromUint256(id), 0};
}

/** A key-hash witness spend shape: a signature and a key per input, key-hash witness outputs. */
CTransactionRef PackagesBenchTx(const std::vector<COutPoint>& prevouts, CAmount out_value, uint32_t tag,
                                int outputs = 2)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) {
        mtx.vin.emplace_back(prevout);
        // Filler of 72 and 33 bytes gives the input the size of a real spend; it is not a valid
        // signature.
        mtx.vin.back().scriptWitness.stack.push_back(std::vector<unsigned char>(72, 0x30));
        mtx.vin.back().scriptWitness.stack.push_back(std::vector<unsigned char>(33, 0x02));
    }
    for (int i = 0; i < outputs; ++i) {
        mtx.vout.emplace_back(out_value, CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i)));
    }
    // The tag in the lock time gives transactions of the same shape different hashes.
    mtx.nLockTime = tag;
    return MakeTransactionRef(mtx);
}

/** The largest package: 24 parents and a child spending one output of each. */
void PackageWellFormedAndHash(benchmark::State& state)
{
    Package package;
    std::vector<COutPoint> child_inputs;
    // Parents are appended before the child because the check below runs with require_sorted. One
    // slot of the maximum is left for the child.
    for (uint32_t i = 0; i < MAX_PACKAGE_COUNT - 1; ++i) {
        package.push_back(PackagesBenchTx({PackagesBenchCoin(i)}, 10'000, i));
        child_inputs.emplace_back(package.back()->GetHash(), 0);
    }
    package.push_back(PackagesBenchTx(child_inputs, 100'000, 1000, 1));
    for (auto _ : state) {
        PackageValidationState package_state;
        const bool ok = CheckPackageWellFormed(package, package_state, /*require_sorted=*/true);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(ComputePackageHash(package));
    }
}
BENCHMARK(PackageWellFormedAndHash)->Unit(benchmark::kMicrosecond);

/**
 * The diagram rule for one conflict with a parent in a pool of 1000 other entries: both chunk
 * diagrams and their comparison.
 */
void ReplacementDiagramOneConflict(benchmark::State& state)
{
    bilingual_str error;
    kernel::MemPoolOptions opts;
    opts.check_ratio = 0;
    const auto pool = std::make_unique<CTxMemPool>(opts, error);
    CCoinsView chain_base;
    CCoinsViewCache chain{&chain_base};
    uint32_t tag{0};
    // Coins and transactions advance the same tag, so a coin and a lock time do not share a
    // number: the first coin takes 1 and the first transaction 2.
    const auto fund = [&] {
        const COutPoint coin = PackagesBenchCoin(++tag);
        chain.AddCoin(coin, Coin{CTxOut{100'000, CScript() << OP_1}, 100, false}, false);
        return coin;
    };
    // The fee is taken as given, not computed from the values. The tag was already advanced when
    // tx was built, so the number passed here equals its lock time.
    const auto add = [&](MempoolStagedChanges& stage, const CTransactionRef& tx, CAmount fee) {
        const auto [in_chain, value_age] = CoinAgeOfInputs(*tx, chain, 201);
        return stage.StageEntry(tx, fee, 1000, 200, tag, CoinAgeCache{value_age, in_chain}, false, 0, 4, LockPoints{});
    };
    // Each transaction is committed in a change set of its own, so a later one can spend its
    // outputs.
    const auto commit = [&](const CTransactionRef& tx, CAmount fee) {
        const auto stage = pool->StartStagedChanges();
        add(*stage, tx, fee);
        stage->Commit();
    };
    for (int i = 0; i < 1000; ++i) {
        const COutPoint coin = fund();
        commit(PackagesBenchTx({coin}, 45'000, ++tag), 10'000);
    }
    const COutPoint parent_coin = fund();
    const CTransactionRef parent = PackagesBenchTx({parent_coin}, 45'000, ++tag);
    commit(parent, 10'000);
    const CTransactionRef conflict = PackagesBenchTx({COutPoint{parent->GetHash(), 0}}, 44'000, ++tag);
    commit(conflict, 1'000);

    // This change set is not committed: it holds the replacement and the removal open for the
    // whole timed loop.
    const auto stage = pool->StartStagedChanges();
    // The replacement spends the same parent output as the conflict and pays 5'000 instead of
    // 1'000.
    add(*stage, PackagesBenchTx({COutPoint{parent->GetHash(), 0}}, 40'000, ++tag), 5'000);
    {
        LOCK(pool->cs_pool);
        stage->MarkForRemoval(*Assert(pool->FindEntry(conflict->GetHash())));
    }
    // A result that converts to false means the diagram improves. Asserting it once ahead of the
    // loop makes sure the timed calls measure the successful case.
    Assert(!CheckFeerateDiagramImproves(*stage));
    for (auto _ : state) benchmark::DoNotOptimize(CheckFeerateDiagramImproves(*stage));
}
BENCHMARK(ReplacementDiagramOneConflict)->Unit(benchmark::kMicrosecond);

} // namespace

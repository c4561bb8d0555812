/*
 * Times the decoding of a compact block message, the matching of its short ids against a pool and
 * the assembly of the full block from the matches. The decode benchmark builds its own block of
 * plain spends, without a coinbase; the other two each construct a ReconstructionBench, which
 * prepares block, compact form and pool before the clock starts. InitData has to succeed on a
 * PartiallyDownloadedBlock before FillBlock is called on it, and a failure of either throws.
 * Generators are created in deterministic mode, so transactions and nonces repeat from run to run.
 */
#include <blockencodings.h>

#include <bench/util/random_data.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <bench/util/crypto_routines.h>
#include <hash.h>
#include <kernel/mempool_entry.h>
#include <primitives/block.h>
#include <random.h>
#include <uint256.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

/** Reading a "cmpctblock" payload of a 5,000-transaction block with a version-2 header. */
void CompactBlockDecode(benchmark::State& state)
{
    FastRandomContext rng{true};
    CBlock block;
    block.fHeaderV2 = true;
    block.nVersion = 4;
    block.nBits = 0x207fffff;
    block.nHeight = 1000;
    for (int t = 0; t < 5'000; ++t) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Rand256(rng)), 0});
        mtx.vin[0].scriptWitness.stack = {RandBytes(rng, 72), RandBytes(rng, 33)};
        mtx.vout.emplace_back(1000, CScript() << OP_0 << RandBytes(rng, 20));
        block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
    }
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    DataStream payload;
    payload << CBlockHeaderAndShortTxIDs{block, rng.rand64()};
    for (auto _ : state) {
        // Reading consumes a stream, so each pass decodes its own copy; the cost of that copy is
        // inside the measured time.
        DataStream s{payload};
        CBlockHeaderAndShortTxIDs cmpct;
        UnserializeHeaderAndShortIds(s, cmpct);
        benchmark::DoNotOptimize(cmpct.sip_key0);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(CompactBlockDecode)->Unit(benchmark::kMicrosecond);

// The random outpoint gives each spend its own txid. Every call advances the caller's generator,
// so an added or reordered draw changes all the data made after it.
CTransactionRef BenchSpend(FastRandomContext& rng)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Rand256(rng)), 0});
    mtx.vin[0].scriptWitness.stack = {RandBytes(rng, 72), RandBytes(rng, 33)};
    mtx.vout.emplace_back(1000, CScript() << OP_0 << RandBytes(rng, 20));
    return MakeTransactionRef(std::move(mtx));
}

/** A 5,000-transaction block with a witness commitment, and a 100,000-entry pool holding every
 *  transaction of it but the coinbase, spread at random through the pool's list. */
struct ReconstructionBench {
    CBlock block;
    CBlockHeaderAndShortTxIDs cmpct;
    // Has to stay above pool: members are initialized in declaration order, and pool's initializer
    // passes this to the constructor.
    bilingual_str error;
    std::unique_ptr<CTxMemPool> pool{std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error)};

    ReconstructionBench()
    {
        FastRandomContext rng{true};
        block.fHeaderV2 = true;
        block.nVersion = 4;
        block.nBits = 0x207fffff;
        block.nHeight = 1000;
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{});
        coinbase.vin[0].scriptSig = CScript().PushInteger(1000);
        // The witness reserved value: these 32 zero bytes must equal the uint256{} hashed into the
        // commitment below, or the witness check in FillBlock fails.
        coinbase.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(32, 0));
        coinbase.vout.emplace_back(5000, CScript() << OP_1);
        // A first coinbase holds slot 0 so that the witness tree has its full 5,000 leaves. The
        // coinbase leaf counts as zero there, so swapping in the final coinbase later leaves the
        // commitment valid.
        block.vtx.push_back(MakeTransactionRef(coinbase));
        for (int t = 1; t < 5'000; ++t) block.vtx.push_back(BenchSpend(rng));
        const uint256 commitment = Hash(WitnessMerkleRootOfBlock(block), uint256{});
        // OP_RETURN, a push of 36 bytes (0x24), then the 4-byte commitment tag; with the 32-byte
        // hash appended the script is 38 bytes long.
        std::vector<unsigned char> script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        script.insert(script.end(), commitment.begin(), commitment.end());
        coinbase.vout.emplace_back(0, CScript(script.begin(), script.end()));
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        block.nTxCount = static_cast<uint32_t>(block.vtx.size());
        // Computed only now because the commitment output changed the coinbase's txid; the compact
        // form below takes the finished header.
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        cmpct = CBlockHeaderAndShortTxIDs{block, rng.rand64()};

        // Skips the coinbase, leaving 4,999 block transactions; 95,001 unrelated spends then bring
        // the pool to 100,000.
        std::vector<CTransactionRef> txs(block.vtx.begin() + 1, block.vtx.end());
        while (txs.size() < 100'000) txs.push_back(BenchSpend(rng));
        std::shuffle(txs.begin(), txs.end(), rng);
        LOCK(pool->cs_pool);
        for (const CTransactionRef& tx : txs) {
            const auto [it, inserted] = pool->mapTx.emplace(tx, CAmount{1000}, 0, 100u, 1u, CoinAgeCache{}, false, 0, 1, LockPoints{});
            // The size before the push is the position the transaction is about to take: 0 for the
            // first, 99,999 for the last. The index and the list must stay in step.
            it->m_random_index = pool->txns_randomized.size();
            pool->txns_randomized.push_back(tx);
        }
    }
};

/** InitData of the block's compact form against the pool: one pass until every id is matched. */
void CompactBlockInitData(benchmark::State& state)
{
    const ReconstructionBench bench;
    for (auto _ : state) {
        PartiallyDownloadedBlock partial{bench.pool.get(), IsBlockMutated};
        // 5,000 transactions less the coinbase, which the pool lacks, gives 4,999 matches; any
        // other count stops the run instead of timing a partial match.
        if (partial.InitData(bench.cmpct, {}) != ReadStatus::Ok || partial.mempool_count != 4'999) {
            throw std::runtime_error("compact block not rebuilt from the pool");
        }
        benchmark::DoNotOptimize(partial.available.data());
    }
}
BENCHMARK(CompactBlockInitData)->Unit(benchmark::kMillisecond);

/** FillBlock after InitData, the merkle root and witness commitment checks included. */
void CompactBlockFillBlock(benchmark::State& state)
{
    // Reconstruction hashes merkle trees.
    state.SetLabel(BenchCryptoRoutines().sha256);
    const ReconstructionBench bench;
    for (auto _ : state) {
        state.PauseTiming();
        // Made anew for each pass with the clock stopped. Both this and out are destroyed at the
        // end of the loop body, after timing has resumed, so their release is measured too.
        PartiallyDownloadedBlock partial{bench.pool.get(), IsBlockMutated};
        if (partial.InitData(bench.cmpct, {}) != ReadStatus::Ok) throw std::runtime_error("InitData failed");
        CBlock out;
        state.ResumeTiming();
        // The empty list says that no transactions had to be supplied separately, which holds
        // because the pool has all but the coinbase.
        if (partial.FillBlock(out, {}, /*check_witness_root=*/true) != ReadStatus::Ok) {
            throw std::runtime_error("FillBlock failed");
        }
        benchmark::DoNotOptimize(out.vtx.data());
    }
}
BENCHMARK(CompactBlockFillBlock)->Unit(benchmark::kMillisecond);

} // namespace

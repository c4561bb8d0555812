#include <blockencodings.h>

#include <bench/util/random_data.h>
#include <consensus/merkle.h>
#include <primitives/block.h>
#include <random.h>
#include <uint256.h>
#include <script/script.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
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
        DataStream s{payload};
        CBlockHeaderAndShortTxIDs cmpct;
        UnserializeHeaderAndShortIds(s, cmpct);
        benchmark::DoNotOptimize(cmpct.sip_key0);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(CompactBlockDecode)->Unit(benchmark::kMicrosecond);

} // namespace

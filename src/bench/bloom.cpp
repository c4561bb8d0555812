/*
 * Measures three Bloom filter workloads: insertion into a rolling filter, lookup in one, and
 * matching a batch of transactions against a plain filter. The rolling benchmarks draw on numbered
 * 32-byte keys, while the transaction benchmark uses random data. Filters, keys and transactions
 * are prepared before the timed loops, so only the filter work and a per-pass filter copy are
 * measured.
 */
#include <common/bloom.h>

#include <bench/util/random_data.h>
#include <primitives/transaction.h>
#include <random.h>
#include <uint256.h>
#include <script/script.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

std::vector<unsigned char> Key(uint32_t i)
{
    std::vector<unsigned char> key(32, 0x77);
    // Stores i in the first four bytes, lowest byte first, so different numbers give different
    // keys: 258 becomes 02 01 00 00, followed by 28 bytes of 0x77.
    for (int b = 0; b < 4; ++b) key[b] = static_cast<unsigned char>(i >> (8 * b));
    return key;
}

std::vector<std::vector<unsigned char>> Keys(uint32_t n)
{
    std::vector<std::vector<unsigned char>> keys;
    for (uint32_t i = 0; i < n; ++i) keys.push_back(Key(i));
    return keys;
}

/** Known-transaction filter size: 50,000 keys at one in a million. */
void RollingBloomInsert(benchmark::State& state)
{
    RollingBloomFilter filter{50'000, 0.000001};
    // Three times the filter's 50,000 keys, so when the index wraps round, a key comes back only
    // after 149,999 others.
    const std::vector<std::vector<unsigned char>> keys = Keys(150'000);
    size_t i = 0;
    for (auto _ : state) {
        // Runs over several generations, so the sweep of each new one is included.
        filter.Insert(keys[i++ % keys.size()]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RollingBloomInsert);

void RollingBloomContains(benchmark::State& state)
{
    RollingBloomFilter filter{50'000, 0.000001};
    const std::vector<std::vector<unsigned char>> keys = Keys(150'000);
    for (size_t i = 0; i < 75'000; ++i) filter.Insert(keys[i]);
    // The stride of 7 shares no factor with 150,000, so 150,000 lookups visit each key once and
    // alternate between runs of inserted and never inserted keys. Step 10,714 reads key 74,998,
    // the next reads 75,005.
    size_t i = 0;
    for (auto _ : state) {
        // Half present, half absent.
        benchmark::DoNotOptimize(filter.Contains(keys[(i++ * 7) % keys.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RollingBloomContains);

/** A block's worth of two-in, two-out key-hash transactions against a full 36,000-byte filter. */
void BloomMatchAndUpdateBlock(benchmark::State& state)
{
    FastRandomContext rng{true};
    BloomFilter full{50'000, 0.0001, 7, BLOOM_UPDATE_ALL};
    for (uint32_t i = 0; i < 50'000; ++i) full.Insert(RandBytes(rng, 20));
    std::vector<CTransactionRef> txs;
    for (int t = 0; t < 2'000; ++t) {
        CMutableTransaction mtx;
        for (int in = 0; in < 2; ++in) {
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Rand256(rng)), static_cast<uint32_t>(in)});
            // Pushes with the typical sizes of a DER signature and a compressed public key.
            mtx.vin.back().scriptSig = CScript() << RandBytes(rng, 72) << RandBytes(rng, 33);
        }
        for (int out = 0; out < 2; ++out) {
            mtx.vout.emplace_back(1000, CScript() << OP_DUP << OP_HASH160 << RandBytes(rng, 20) << OP_EQUALVERIFY << OP_CHECKSIG);
        }
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    for (auto _ : state) {
        // Matching can add outpoints to the filter, so each pass starts from a new copy; otherwise
        // later passes would meet a fuller filter. The copy is part of the measured time.
        BloomFilter filter = full;
        size_t matched = 0;
        for (const auto& tx : txs) matched += filter.MatchAndUpdate(*tx);
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(txs.size()));
}
BENCHMARK(BloomMatchAndUpdateBlock)->Unit(benchmark::kMillisecond);

} // namespace

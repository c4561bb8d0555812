// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <coins.h>
#include <bench/util/crypto_routines.h>
#include <crypto/chacha20.h>
#include <crypto/muhash.h>
#include <crypto/sha256.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Serves both as the fill target and as the count that full walks of the database must reproduce.
constexpr uint64_t COINSTATS_BENCH_COINS{1'000'000};

/**
 * A coins database of one million coins (about 1.5 outputs per transaction, mostly 22-byte witness
 * programs, some 25-byte and 34-byte scripts) and a block manager that knows its best block, built
 * once for all benchmarks of this file and removed at exit.
 */
struct CoinStatsBenchSet {
    fs::path dir;
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    // Declared after interrupt, notifications and params, which the block manager is given, so
    // those are constructed before it and destroyed after it.
    std::unique_ptr<node::BlockManager> man;
    std::unique_ptr<CCoinsViewDB> db;

    CoinStatsBenchSet()
    {
        std::string pattern = fs::PathToString(fs::temp_directory_path() / "tw_bench_coinstats_XXXXXX");
        // mkdtemp replaces the trailing X characters in place, which is why it gets the string's
        // writable buffer.
        dir = fs::PathFromString(mkdtemp(pattern.data()));
        fs::create_directories(dir / "blocks");
        man = std::make_unique<node::BlockManager>(interrupt, node::BlockManager::Options{
                                                                  .chainparams = params,
                                                                  .blocks_dir = dir / "blocks",
                                                                  .notifications = notifications,
                                                                  .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20},
                                                              });
        db = std::make_unique<CCoinsViewDB>(DBParams{.db_path = dir / "chainstate", .cache_size = size_t{64} << 20, .obfuscate_values = true},
                                            CoinsDBWriteOptions{});
        const uint256 best{uint256::ONE};
        {
            LOCK(cs_main);
            // Registers the hash that the coins database will name as its best block. Its height
            // lies above that of all coins, which end at 799,999.
            man->EntryForHash(best)->nHeight = 800'000;
        }
        CCoinsViewCache cache{db.get()};
        uint64_t tx{0};
        // The outer loop advances only tx; i counts coins and moves in the inner loop. Even
        // transactions have two outputs and odd ones have one, so tx 0 holds coins 0 and 1, tx 1
        // holds coin 2, and tx 2 holds coins 3 and 4. The inner bound on i cuts the last
        // transaction short: tx 666,666 gets coin 999,999 alone, which keeps the total exact.
        for (uint64_t i = 0; i < COINSTATS_BENCH_COINS; ++tx) {
            uint256 h;
            // Multiplying by an odd constant modulo 2^64 maps different tx values to different
            // results and scatters consecutive ones, so the ids aren't created in key order.
            const uint64_t mixed{tx * 0x9e3779b97f4a7c15ULL};
            std::memcpy(h.data(), &mixed, sizeof(mixed));
            std::memcpy(h.data() + 8, &tx, sizeof(tx));
            const uint32_t outputs{tx % 2 ? 1u : 2u};
            for (uint32_t n = 0; n < outputs && i < COINSTATS_BENCH_COINS; ++n, ++i) {
                // The test for 10 comes first, so coin 70, divisible by both 10 and 7, gets 34
                // bytes. The opcode and the push length take two bytes, hence len - 2 below: a
                // 22-byte script carries 20 bytes of data.
                const size_t len{i % 10 == 0 ? 34u : i % 7 == 0 ? 25u : 22u};
                // Version-0 programs: never unspendable, so every coin is stored.
                const CScript script{CScript() << OP_0 << std::vector<unsigned char>(len - 2, static_cast<unsigned char>(i))};
                // Amount, height and coinbase flag all derive from i, so the data is the same on
                // every run. Heights wrap: coin 800,005 is given height 5.
                cache.AddCoin(COutPoint{Txid::FromUint256(h), n},
                              Coin{CTxOut{static_cast<CAmount>(546 + i * 13), script}, static_cast<int>(i % 800'000), i % 97 == 0},
                              false);
            }
        }
        // Set before the flush so that the best block reaches the database together with the
        // coins.
        cache.SetBestBlock(best);
        // A partly written set would make all later figures meaningless, so the process stops
        // here.
        if (!cache.Flush()) std::abort();
        // Settle the database (no background compaction during a measurement) and warm the page cache.
        db->CompactFull().wait();
        for (auto cursor = db->Cursor(); cursor->Valid(); cursor->Next()) {
            Coin coin;
            if (!cursor->GetValue(coin)) std::abort();
        }
    }
    ~CoinStatsBenchSet()
    {
        // The database and the block manager use files under dir, so both are closed before the
        // directory is deleted. The error_code overload keeps a failed deletion from throwing out
        // of the destructor.
        db.reset();
        man.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

CoinStatsBenchSet& CoinStatsBenchGet()
{
    // Constructed on the first call, so a run that selects only the MuHash parts doesn't pay for
    // it. Callers fetch it before their timed loop, which keeps the build out of the measurement.
    // The set is shared, so benchmarks must leave its contents unchanged.
    static CoinStatsBenchSet set;
    return set;
}

void CoinStatsBenchCompute(benchmark::State& state, kernel::CoinStatsHashType type)
{
    CoinStatsBenchSet& set = CoinStatsBenchGet();
    for (auto _ : state) {
        auto stats = kernel::ComputeUTXOStats(type, set.db.get(), *set.man);
        // Checking the count in each pass ensures that a failed or incomplete walk can't be
        // reported as a fast one.
        if (!stats || stats->coins_count != COINSTATS_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(stats->set_hash);
    }
    state.SetItemsProcessed(state.iterations() * COINSTATS_BENCH_COINS);
}

// The set hash compared with the chain parameters' snapshot hashes.
void UtxoStatsHashSerialized(benchmark::State& state) { CoinStatsBenchCompute(state, kernel::CoinStatsHashType::HASH_SERIALIZED); }
// Wall-clock time is used because time spent waiting for reads wouldn't appear as CPU time.
BENCHMARK(UtxoStatsHashSerialized)->Unit(benchmark::kMillisecond)->UseRealTime();

void UtxoStatsMuHash(benchmark::State& state) { CoinStatsBenchCompute(state, kernel::CoinStatsHashType::MUHASH); }
BENCHMARK(UtxoStatsMuHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts only: the walk, the decoding and the grouping without any hash.
void UtxoStatsNoHash(benchmark::State& state) { CoinStatsBenchCompute(state, kernel::CoinStatsHashType::NONE); }
BENCHMARK(UtxoStatsNoHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor HASH_SERIALIZED is measured against: reading every record through the cursor and one
// SHA-256 over the serialised bytes of each coin, with no grouping and no counts.
void UtxoStatsBaselineIterateAndSha256(benchmark::State& state)
{
    CoinStatsBenchSet& set = CoinStatsBenchGet();
    for (auto _ : state) {
        // One hasher runs through the whole pass and is finalised after the last coin, while the
        // buffer is reused from coin to coin.
        CSHA256 sha;
        DataStream buf;
        uint64_t n{0};
        for (auto cursor = set.db->Cursor(); cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) std::abort();
            // Without this, the buffer would still hold the earlier coins and they would be hashed
            // again.
            buf.clear();
            kernel::SerializeCoinEntry(buf, key, coin);
            sha.Write(reinterpret_cast<const unsigned char*>(buf.data()), buf.size());
            ++n;
        }
        unsigned char out[CSHA256::OUTPUT_SIZE];
        sha.Finalize(out);
        if (n != COINSTATS_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * COINSTATS_BENCH_COINS);
}
BENCHMARK(UtxoStatsBaselineIterateAndSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of one MuHash insertion of a typical serialised coin (71 bytes), each per coin.
const std::vector<unsigned char> COINSTATS_BENCH_ITEM(71, 0x5c);

void MuHashPartSha256OfCoin(benchmark::State& state)
{
    unsigned char key[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        // Padding adds at least 9 bytes, so the 71-byte item needs 80 and takes two 64-byte
        // SHA-256 blocks.
        CSHA256().Write(COINSTATS_BENCH_ITEM.data(), COINSTATS_BENCH_ITEM.size()).Finalize(key);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuHashPartSha256OfCoin);

void MuHashPartChaCha20Keystream384(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().chacha20);
    std::byte key[32]{};
    // 3072 bits are 384 bytes, or six ChaCha20 blocks of 64 bytes.
    std::byte stream[Num3072::BYTE_SIZE];
    for (auto _ : state) {
        // Constructed inside the loop because each coin is expanded under its own key, so key
        // setup belongs to the cost per coin.
        ChaCha20Aligned chacha{key};
        chacha.Keystream(stream);
        benchmark::DoNotOptimize(stream);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuHashPartChaCha20Keystream384);

void MuHashPartNum3072Multiply(benchmark::State& state)
{
    // Both operands are prepared before the loop, leaving only the multiplication in the timing.
    // Each product feeds the next step, so the multiplications depend on one another and must run
    // in sequence.
    Num3072 acc{MuHash3072::ItemToNum3072(COINSTATS_BENCH_ITEM)};
    const Num3072 factor{MuHash3072::ItemToNum3072(std::vector<unsigned char>(71, 0x3a))};
    for (auto _ : state) {
        acc.Multiply(factor);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuHashPartNum3072Multiply);

// The complete insertion, to set against the sum of the three parts above. The accumulator carries
// over between iterations, and its size doesn't grow with the number of coins inserted.
void MuHashInsertOneCoin(benchmark::State& state)
{
    MuHash3072 acc;
    for (auto _ : state) {
        acc.Insert(COINSTATS_BENCH_ITEM);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MuHashInsertOneCoin);

} // namespace

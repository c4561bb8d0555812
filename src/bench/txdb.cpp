// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/coins.h>
#include <bench/util/temp_dir.h>
#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// 64 MiB, the cache budget from which the fixture also derives the sizes for its plain LevelDB
// handle.
constexpr size_t CACHE = size_t{64} << 20;

DBParams Params(const fs::path& path)
{
    return DBParams{.db_path = path, .cache_size = CACHE, .obfuscate_values = true};
}

// One flush of new coins into an empty coins database, in partial batches of the default size.
void CoinsDBBatchWrite(benchmark::State& state)
{
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        // Creating the database and filling the cache stay off the clock, so that the flush is
        // measured rather than the building of its input.
        state.PauseTiming();
        BenchTempDir dir{"txdb"};
        auto db = std::make_unique<CCoinsViewDB>(Params(dir.path / "cs"), CoinsDBWriteOptions{});
        auto cache = std::make_unique<CCoinsViewCache>(db.get());
        for (uint64_t i = 0; i < count; ++i) cache->AddCoin(BenchOutpoint(i), BenchCoin(i), false);
        // Set before the flush, which hands the best block down to the database together with the
        // coins.
        cache->SetBestBlock(uint256::ONE);
        state.ResumeTiming();
        benchmark::DoNotOptimize(cache->Flush());
        state.PauseTiming();
        // The cache holds a plain pointer to the database, so it has to go first.
        cache.reset();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["coins/s"] = benchmark::Counter(double(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate);
}

/** A coins database of `count` coins, and a byte copy of it opened through LevelDB alone with the
 *  wrapper's options, so that both read the same tables. */
struct ReadFixture {
    static constexpr uint64_t COUNT = 300'000;
    // Declared before the view so that it is destroyed after it: the directory must outlive the
    // database open inside it.
    BenchTempDir dir{"txdb"};
    std::unique_ptr<CCoinsViewDB> view;
    // Owned by the fixture and deleted by hand in the destructor, as are the cache and filter
    // policy in the options.
    leveldb::DB* raw{nullptr};
    leveldb::Options raw_options;
    std::vector<COutPoint> keys;
    // Runs parallel to the outpoints: the same index names the same coin in both, so the two read
    // benchmarks follow one sequence of lookups.
    std::vector<std::string> raw_keys;

    ReadFixture()
    {
        {
            // The inner scope closes this database before its directory is copied, so the copy is
            // taken from files no longer being written.
            CCoinsViewDB db{Params(dir.path / "cs"), {}};
            CCoinsViewCache cache{&db};
            for (uint64_t i = 0; i < COUNT; ++i) cache.AddCoin(BenchOutpoint(i), BenchCoin(i), false);
            cache.SetBestBlock(uint256::ONE);
            cache.Flush();
            // Waits for the compaction to finish; otherwise the tables could still be changing
            // when the scope ends.
            db.CompactFull().get();
        }
        fs::copy(dir.path / "cs", dir.path / "raw", fs::copy_options::recursive);
        view = std::make_unique<CCoinsViewDB>(Params(dir.path / "cs"), CoinsDBWriteOptions{});
        // Half of the budget goes to cached blocks, 32 MiB, and a quarter to the write buffer, 16
        // MiB.
        raw_options.block_cache = leveldb::NewLRUCache(CACHE / 2);
        raw_options.write_buffer_size = CACHE / 4;
        raw_options.filter_policy = leveldb::NewBloomFilterPolicy(10);
        raw_options.compression = leveldb::kNoCompression;
        raw_options.paranoid_checks = true;
        if (!leveldb::DB::Open(raw_options, fs::PathToString(dir.path / "raw"), &raw).ok()) std::abort();
        // A fixed seed draws the same 100,000 lookups in every run. Draws are independent, so a
        // coin may appear more than once.
        FastRandomContext rng{/*deterministic=*/true};
        for (int i = 0; i < 100'000; ++i) {
            const COutPoint op = BenchOutpoint(rng.randrange(COUNT));
            keys.push_back(op);
            DataStream key;
            // LevelDB compares raw bytes, so this must reproduce the stored key exactly: the
            // prefix, the hash, then the output index as a VARINT. A different layout would time
            // lookups that find nothing.
            key << uint8_t{'C'} << op.hash << VARINT(op.n);
            raw_keys.push_back(key.str());
        }
    }
    ~ReadFixture()
    {
        // The database goes first because it uses the filter policy and block cache until it is
        // closed. LevelDB leaves both of those to the caller to free.
        delete raw;
        delete raw_options.filter_policy;
        delete raw_options.block_cache;
    }
};

ReadFixture& Fixture()
{
    // Built on the first call and shared by both point-read benchmarks, including repeated calls
    // while the iteration count is being settled. Callers fetch it before their timed loop, which
    // keeps the setup out of the result.
    static ReadFixture fixture;
    return fixture;
}

// Point reads of existing coins through the coins database: key serialization, the read, the
// removal of the obfuscation and the decoding of the coin.
void CoinsDBPointRead(benchmark::State& state)
{
    ReadFixture& f = Fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.view->GetCoin(f.keys[i]));
        if (++i == f.keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same reads through LevelDB alone, on a copy of the same database.
void LevelDBPointRead(benchmark::State& state)
{
    ReadFixture& f = Fixture();
    leveldb::ReadOptions options;
    options.verify_checksums = true;
    // Kept outside the loop so that successive reads can reuse its buffer.
    std::string value;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.raw->Get(options, f.raw_keys[i], &value));
        if (++i == f.raw_keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Removing the obfuscation from a value, against copying it.
void ObfuscationXor(benchmark::State& state)
{
    std::vector<std::byte> data(static_cast<size_t>(state.range(0)), std::byte{0x5a});
    const Obfuscation key{std::array<std::byte, 8>{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                                   std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}}};
    for (auto _ : state) {
        // Works in place. XOR with the same key undoes itself, so the data alternates between two
        // states and needs no reset.
        key(data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void MemcpyCopy(benchmark::State& state)
{
    std::vector<std::byte> src(static_cast<size_t>(state.range(0)), std::byte{0x5a});
    std::vector<std::byte> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(CoinsDBBatchWrite)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CoinsDBPointRead)->Unit(benchmark::kNanosecond);
BENCHMARK(LevelDBPointRead)->Unit(benchmark::kNanosecond);
// Both benchmarks take the same sizes so their rates compare directly; the smallest, 40 bytes, is
// five repeats of the 8-byte key.
BENCHMARK(ObfuscationXor)->Arg(40)->Arg(1024)->Arg(65536);
BENCHMARK(MemcpyCopy)->Arg(40)->Arg(1024)->Arg(65536);

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Loading the block index database: 100,000 records of one work kind each, with every record's
// proof of work checked on one core and on all cores of this process's CPU set.

#include <bench/util/teardown.h>
#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <test/util/powparams.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t INDEX_LOAD_RECORDS{100'000};
//! A target of 0xffff << 240: all but about one digest in 65,536 meet it, so the records need
//! (almost) no search.
constexpr uint32_t INDEX_LOAD_BITS{0x2100ffff};

const Consensus::Params& IndexLoadParams()
{
    static const Consensus::Params params{test_pow::EasyPowParams(INDEX_LOAD_BITS)};
    return params;
}

unsigned IndexLoadCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

/** Parentless headers of one kind; each passes its work under the parameters above. */
std::vector<CBlockHeader> IndexLoadHeaders(uint8_t kind)
{
    std::vector<CBlockHeader> headers(INDEX_LOAD_RECORDS);
    for (size_t i = 0; i < headers.size(); ++i) {
        CBlockHeader& h = headers[i];
        h.nVersion = 0x20000004;
        h.SetWorkKind(kind);
        h.hashMerkleRoot = uint256{static_cast<uint8_t>(i)};
        h.hashMerkleRoot.data()[1] = static_cast<uint8_t>(i >> 8);
        h.hashMerkleRoot.data()[2] = static_cast<uint8_t>(i >> 16);
        h.nTime = 1'800'000'000 + static_cast<uint32_t>(i) * 600;
        h.nBits = INDEX_LOAD_BITS;
        h.nHeight = static_cast<int32_t>(i);
    }
    // The rare header that misses gets another nonce; checked on every core.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < IndexLoadCores(); ++t) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < headers.size(); i = next++) {
                while (!CheckProofOfWork(headers[i], IndexLoadParams())) ++headers[i].nNonce;
            }
        });
    }
    for (std::thread& w : workers) w.join();
    return headers;
}

/** A block tree database on disk holding the records of one kind, made once per kind. */
struct IndexLoadDatabase {
    fs::path dir;
    std::unique_ptr<kernel::BlockTreeDB> db;

    explicit IndexLoadDatabase(uint8_t kind)
    {
        std::string pattern = fs::PathToString(fs::temp_directory_path() / "tw_bench_index_XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = fs::PathFromString(pattern);
        db = std::make_unique<kernel::BlockTreeDB>(DBParams{.db_path = dir / "index", .cache_size = 64 << 20});

        const std::vector<CBlockHeader> headers = IndexLoadHeaders(kind);
        std::vector<uint256> ids(headers.size());
        std::vector<std::unique_ptr<CBlockIndex>> entries;
        entries.reserve(headers.size());
        for (size_t i = 0; i < headers.size(); ++i) {
            ids[i] = GetBlockIdentity(headers[i]);
            auto e = std::make_unique<CBlockIndex>(headers[i]);
            e->phashBlock = &ids[i];
            e->nHeight = static_cast<int32_t>(i);
            e->nStatus = BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
            e->nTx = 1 + static_cast<uint32_t>(i % 3000);
            e->nFile = static_cast<int32_t>(i / 1000);
            e->nDataOffset = 12 + (i % 1000) * 100'000;
            e->nUndoOffset = 12 + (i % 1000) * 10'000;
            entries.push_back(std::move(e));
        }
        std::vector<const CBlockIndex*> batch;
        for (const auto& e : entries) {
            batch.push_back(e.get());
            if (batch.size() == 10'000) {
                db->WriteBatchSync({}, 0, batch, {});
                batch.clear();
            }
        }
        if (!batch.empty()) db->WriteBatchSync({}, 0, batch, {});
    }
    ~IndexLoadDatabase()
    {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

IndexLoadDatabase& IndexLoadFor(uint8_t kind)
{
    return BenchSharedFor<IndexLoadDatabase>(kind);
}

/** Arguments: work kind index, and 0 for one core or 1 for every core of the CPU set. */
void BlockIndexLoad(benchmark::State& state)
{
    const auto kind = static_cast<uint8_t>(state.range(0));
    const unsigned threads = state.range(1) ? IndexLoadCores() : 1;
    IndexLoadDatabase& data = IndexLoadFor(kind);
    util::SignalInterrupt interrupt;
    for (auto _ : state) {
        std::unordered_map<uint256, CBlockIndex, node::BlockHasher> index;
        index.reserve(INDEX_LOAD_RECORDS);
        auto insert = [&](const uint256& hash) -> CBlockIndex* {
            if (hash.IsNull()) return nullptr;
            const auto [it, inserted] = index.try_emplace(hash);
            if (inserted) it->second.phashBlock = &it->first;
            return &it->second;
        };
        if (!data.db->LoadBlockIndexGuts(IndexLoadParams(), insert, interrupt, threads) || index.size() != INDEX_LOAD_RECORDS) {
            state.SkipWithError("loading failed");
            break;
        }
        state.PauseTiming();
        index.clear();
        state.ResumeTiming();
    }
    state.counters["threads"] = threads;
    state.counters["records_per_s"] = benchmark::Counter(double(INDEX_LOAD_RECORDS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// Kinds: 0 blake2b, 1 sha256d, 2 fp8gym, 3 poseidon2.
BENCHMARK(BlockIndexLoad)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Args({3, 0})->Args({3, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockIndexLoad)->Name("BlockIndexLoadFp8Gym")->Args({2, 0})->Args({2, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

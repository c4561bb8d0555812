// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <crypto/sha256.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Times the loading of a UTXO snapshot and the work such a load is made of: the bare activation,
// the loadtxoutset command around it, the batch write of the coins and the hashing of the set.
// SnapshotBenchData() builds one shared set on first use: it makes the coins, sorts them through a
// coins database, pins their hash in the chain parameters and writes the snapshot file. The
// loading benchmarks then start a new SnapshotBenchNode in each iteration, whose header chain ends
// at the block the file names. Pinning has to come before an activation.
constexpr uint64_t SNAPSHOT_BENCH_COINS{1'000'000};
constexpr int SNAPSHOT_BENCH_BASE_HEIGHT{200};

/** Regtest parameters that pin the benchmark's snapshot. */
class SnapshotBenchParams : public CRegTestParams
{
public:
    SnapshotBenchParams() : CRegTestParams{CChainParams::RegTestOptions{}} {}
    void Pin(const AssumeutxoSnapshot& snapshot) { assumeutxoData = {snapshot}; }
};

/** A node with a header chain to the base and coins caches of 450 MB and 8 MB, in a fresh directory. */
struct SnapshotBenchNode {
    fs::path dir;
    // The manager is given interrupt and notifications by reference. Members are destroyed in
    // reverse order, so chainman, declared last, goes before them.
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    std::unique_ptr<BenchChainman> chainman;

    SnapshotBenchNode(const CChainParams& params, const fs::path& root, const std::string& name) : dir{root / name}
    {
        fs::create_directories(dir / "blocks");
        ChainstateManager::Options options{.chainparams = params, .datadir = dir, .check_block_index = 0,
                                           .notifications = notifications, .script_cache_bytes = 1 << 20,
                                           .sig_cache_bytes = 1 << 20};
        options.script_threads = 1;
        node::BlockManager::Options blockman{.chainparams = params, .use_xor = false, .blocks_dir = dir / "blocks",
                                             .notifications = notifications,
                                             .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<BenchChainman>(interrupt, std::move(options), std::move(blockman));
        LOCK(cs_main);
        // These totals equal the sizes given to InitCoinsDB and InitCoinsCache below; change them
        // together. 450 << 20 is 471,859,200, which fits an int; 2048 << 20 would not.
        chainman->m_total_coinstip_cache = 450 << 20;
        chainman->m_total_coinsdb_cache = 8 << 20;
        Chainstate& chainstate{chainman->Add()};
        chainstate.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainstate.InitCoinsCache(450 << 20);
        CBlockIndex* genesis{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
        chainstate.CoinsTip().SetBestBlock(genesis->GetBlockHash());
        chainstate.m_chain.RebuildToTip(genesis);
        CBlockIndex* tip{genesis};
        // Adds headers 1 to 200 straight to the index, with no nonce search. Nothing in them
        // depends on the directory or the clock, so nodes with the same genesis get the same hash
        // at height 200. The snapshot relies on this: its base is taken from one node and used on
        // others.
        while (tip->nHeight < SNAPSHOT_BENCH_BASE_HEIGHT) {
            CBlockHeader header;
            header.nVersion = 4;
            header.SetWorkKind(0);
            header.hashPrevBlock = tip->GetBlockHash();
            header.nHeight = tip->nHeight + 1;
            header.nTime = tip->nTime + 720;
            header.nBits = 0x207fffff;
            tip = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
        }
    }
    uint256 Base() { return WITH_LOCK(cs_main, return chainman->m_best_header->GetBlockHash()); }
};

/** One million coins (about 1.5 outputs per transaction, 22-byte witness programs), the snapshot
 *  file holding them and the pinned hash, built once for the benchmarks of this file. */
struct SnapshotBenchSet {
    fs::path root;
    SnapshotBenchParams params;
    std::vector<std::pair<COutPoint, Coin>> coins;
    fs::path file;
    uint256 base;

    SnapshotBenchSet()
    {
        std::string pattern = fs::PathToString(fs::temp_directory_path() / "tw_bench_snapshot_XXXXXX");
        root = fs::PathFromString(mkdtemp(pattern.data()));
        coins.reserve(SNAPSHOT_BENCH_COINS);
        // Even i gives one output and odd i two, so two transactions make 3 coins. Those up to i =
        // 666,665 make 999,999 coins, and i = 666,666 adds the last one.
        for (uint64_t i = 0; coins.size() < SNAPSHOT_BENCH_COINS; ++i) {
            uint256 id;
            // Multiplying by an odd number modulo 2^64 maps different i to different values, so no
            // two transactions share an id.
            for (size_t b = 0; b < 8; ++b) id.data()[b] = static_cast<uint8_t>((i * 0x9e3779b97f4a7c15ULL) >> (8 * b));
            id.data()[31] = static_cast<uint8_t>(i);
            const Txid txid{Txid::FromUint256(id)};
            for (uint32_t n = 0; n < 1 + (i % 2) && coins.size() < SNAPSHOT_BENCH_COINS; ++n) {
                CScript script{CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i + n))};
                // Heights stay within 1 to 200, so no coin is newer than the base: i = 199 gives
                // 200, i = 200 gives 1 again.
                coins.emplace_back(COutPoint{txid, n}, Coin{CTxOut{static_cast<CAmount>(1000 + i), script},
                                                              static_cast<int>(1 + i % SNAPSHOT_BENCH_BASE_HEIGHT), false});
            }
        }
        // The probe activates nothing, so it can exist before the hash is pinned. It supplies the
        // base hash and the block index for the statistics.
        SnapshotBenchNode probe{params, root, "probe"};
        base = probe.Base();
        // The file keeps a transaction's outputs together, in the order of the coins database.
        CCoinsViewDB db{DBParams{.db_path = root / "sorted", .cache_size = 8 << 20}, CoinsDBWriteOptions{}};
        WriteCoins(db, base);
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, probe.chainman->m_blockman)};
        // The hash comes from the same database the file is written from, so the two agree. The
        // transaction count is 201, one for each block from height 0 to 200.
        params.Pin(AssumeutxoSnapshot{.height = SNAPSHOT_BENCH_BASE_HEIGHT, .blockhash = base, .hash_serialized = stats->set_hash,
                                      .m_chain_tx_count = SNAPSHOT_BENCH_BASE_HEIGHT + 1});
        file = root / "utxo.dat";
        AutoFile out{fsbridge::fopen(file, "wb")};
        out << node::SnapshotMetadata{params.MessageStart(), base, SNAPSHOT_BENCH_COINS};
        std::unique_ptr<CCoinsViewCursor> cursor{db.Cursor()};
        COutPoint key;
        Coin coin;
        std::vector<std::pair<uint32_t, Coin>> group;
        Txid group_id;
        // Writes one transaction's record: its id, the number of outputs, then each output index
        // with its coin. The transaction made from i = 1 becomes id, 2, 0, coin, 1, coin. An empty
        // group writes nothing.
        const auto flush_group = [&] {
            if (group.empty()) return;
            out << group_id;
            WriteCompactSize(out, group.size());
            for (const auto& [n, c] : group) {
                WriteCompactSize(out, n);
                out << c;
            }
            group.clear();
        };
        for (; cursor->Valid(); cursor->Next()) {
            cursor->GetKey(key);
            cursor->GetValue(coin);
            // A new id closes the previous record. This has to happen before group_id is
            // overwritten, or the outputs would be written under the next transaction's id.
            if (!group.empty() && key.hash != group_id) flush_group();
            group_id = key.hash;
            group.emplace_back(key.n, coin);
        }
        // No later key closes the last transaction, so it is written here.
        flush_group();
        cursor.reset();
        (void)out.fclose();
    }
    ~SnapshotBenchSet()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    /** The coins database's own way in: one cache flushed as a batch. */
    void WriteCoins(CCoinsViewDB& db, const uint256& best) const
    {
        CCoinsViewCache cache{&db};
        // AddCoin takes the coin over, so it gets a copy and the shared set stays whole for the
        // next benchmark.
        for (const auto& [outpoint, coin] : coins) cache.AddCoin(outpoint, Coin{coin}, false);
        cache.SetBestBlock(best);
        cache.Flush();
    }
};

// Builds the set on the first call and returns the same one afterwards. The benchmarks call it
// before their loops, so the build is not timed. Its directory is removed when the static is
// destroyed at exit.
SnapshotBenchSet& SnapshotBenchData()
{
    static SnapshotBenchSet set;
    return set;
}

// Times ActivateSnapshot alone: building the node, reading the metadata and closing the node
// happen while the clock is paused. Each iteration needs a new node because an activated snapshot
// stays with its manager.
void SnapshotLoadMillionCoins(benchmark::State& state)
{
    SnapshotBenchSet& set{SnapshotBenchData()};
    int run{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto node{std::make_unique<SnapshotBenchNode>(set.params, set.root, "load" + std::to_string(run++))};
        AutoFile file{fsbridge::fopen(set.file, "rb")};
        node::SnapshotMetadata metadata{set.params.MessageStart()};
        file >> metadata;
        state.ResumeTiming();
        const auto result{node->chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false)};
        if (!result) state.SkipWithError(util::ErrorString(result).original.c_str());
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOT_BENCH_COINS);
}

/** The CPU time of the calling thread: on a shared machine it varies far less than the elapsed time. */
std::chrono::duration<double> ThreadCpuTime()
{
    timespec now{};
    // Work done by other threads is not in this figure, nor is time spent waiting for the disk.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

/** Activates the benchmark's snapshot on a fresh node: the metadata read, then the activation alone. */
bool ActivateBenchSnapshot(SnapshotBenchSet& set, SnapshotBenchNode& node)
{
    AutoFile file{fsbridge::fopen(set.file, "rb")};
    node::SnapshotMetadata metadata{set.params.MessageStart()};
    file >> metadata;
    return bool{node.chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false)};
}

/** loadtxoutset of the million coins through the command table, timed; the activation alone on
 *  another fresh node in each iteration, timed beside it: "rpc_over_activation" is the ratio of the
 *  two elapsed totals, "rpc_over_activation_cpu" that of the CPU time of the loading thread. */
void SnapshotRpcLoadMillionCoins(benchmark::State& state)
{
    SnapshotBenchSet& set{SnapshotBenchData()};
    RPCCommandTable table;
    RegisterBlockchainRPCs(table);
    // The warm-up state belongs to the process, not to this table, so it is ended only if it still
    // holds.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    ArgsManager args;
    int run{0};
    std::chrono::duration<double> rpc_total{0}, activation_total{0}, rpc_cpu{0}, activation_cpu{0};
    for (auto _ : state) {
        state.PauseTiming();
        // The two loads take turns at going first, so that neither always meets a disk still busy
        // with the other's writes.
        const auto activate_alone{[&] {
            SnapshotBenchNode alone{set.params, set.root, "alone" + std::to_string(run)};
            const auto start{std::chrono::steady_clock::now()};
            const auto cpu_start{ThreadCpuTime()};
            // Opening the file and reading the metadata fall inside the measured span, since the
            // command, given only a path, has to do both as well.
            if (!ActivateBenchSnapshot(set, alone)) state.SkipWithError("activation failed");
            activation_cpu += ThreadCpuTime() - cpu_start;
            activation_total += std::chrono::steady_clock::now() - start;
        }};
        const bool alone_first{run % 2 == 0};
        if (alone_first) activate_alone();
        auto node{std::make_unique<SnapshotBenchNode>(set.params, set.root, "rpc" + std::to_string(run))};
        node::NodeContext context;
        // The context only borrows the manager, which node still owns. It has to be released
        // before node is reset, or the manager would be deleted twice.
        context.chainman.reset(node->chainman.get());
        context.args = &args;
        JSONRPCRequest request;
        request.strMethod = "loadtxoutset";
        request.m_wallet_restriction.clear();
        request.params = UniValue{UniValue::VARR};
        request.params.push_back(fs::PathToString(set.file));
        request.context = &context;
        const auto start{std::chrono::steady_clock::now()};
        const auto cpu_start{ThreadCpuTime()};
        state.ResumeTiming();
        const UniValue reply{table.execute(request)};
        state.PauseTiming();
        rpc_cpu += ThreadCpuTime() - cpu_start;
        rpc_total += std::chrono::steady_clock::now() - start;
        if (reply["coins_loaded"].getInt<uint64_t>() != SNAPSHOT_BENCH_COINS) state.SkipWithError("unexpected coin count");
        (void)context.chainman.release();
        // Closed before the other load can start, so the two nodes and their 450 MB caches never
        // exist at once.
        node.reset();
        if (!alone_first) activate_alone();
        ++run;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOT_BENCH_COINS);
    const double coins{static_cast<double>(state.iterations() * SNAPSHOT_BENCH_COINS)};
    state.counters["rpc_coins_per_s"] = coins / rpc_total.count();
    state.counters["activation_coins_per_s"] = coins / activation_total.count();
    // A value of 1.1 means that the command took a tenth longer than the bare activation.
    state.counters["rpc_over_activation"] = rpc_total.count() / activation_total.count();
    state.counters["rpc_over_activation_cpu"] = rpc_cpu.count() / activation_cpu.count();
}

// Times the whole way into a database: opening it, copying the coins into a cache, flushing and
// closing. The directories stay on disk until the shared set is destroyed.
void SnapshotCoinsDbBatchWrite(benchmark::State& state)
{
    SnapshotBenchSet& set{SnapshotBenchData()};
    int run{0};
    for (auto _ : state) {
        CCoinsViewDB db{DBParams{.db_path = set.root / ("batch" + std::to_string(run++)), .cache_size = 8 << 20}, CoinsDBWriteOptions{}};
        set.WriteCoins(db, set.base);
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOT_BENCH_COINS);
}

// Times only the statistics pass, the same call that produced the pinned hash, over a database
// filled before the loop. The probe is there for its block index, which contains the base.
void SnapshotHashLoadedSet(benchmark::State& state)
{
    SnapshotBenchSet& set{SnapshotBenchData()};
    SnapshotBenchNode probe{set.params, set.root, "hash"};
    CCoinsViewDB db{DBParams{.db_path = set.root / "hashed", .cache_size = 8 << 20}, CoinsDBWriteOptions{}};
    set.WriteCoins(db, set.base);
    for (auto _ : state) {
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, probe.chainman->m_blockman)};
        benchmark::DoNotOptimize(stats);
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOT_BENCH_COINS);
}

// Times SHA-256 over serialised coins already in memory, which leaves out database reads and
// serialisation. The bytes follow the order the coins were made in, so the digest is not the
// pinned hash.
void SnapshotSha256SameBytes(benchmark::State& state)
{
    SnapshotBenchSet& set{SnapshotBenchData()};
    DataStream bytes;
    for (const auto& [outpoint, coin] : set.coins) kernel::SerializeCoinEntry(bytes, outpoint, coin);
    for (auto _ : state) {
        uint256 out;
        CSHA256().Write(UCharCast(bytes.data()), bytes.size()).Finalize(out.data());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * SNAPSHOT_BENCH_COINS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

} // namespace

BENCHMARK(SnapshotLoadMillionCoins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// An even number of iterations lets each of the two loads go first equally often.
BENCHMARK(SnapshotRpcLoadMillionCoins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(SnapshotCoinsDbBatchWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(SnapshotHashLoadedSet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SnapshotSha256SameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

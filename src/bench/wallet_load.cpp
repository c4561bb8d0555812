// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Loading a wallet: a descriptor wallet with its six default managers of 1,000-key pools and 100,000
// (or 200,000) transactions, opened and verified, then loaded into a new wallet object. The phases are
// also measured alone: opening with verification, reading every record, reading and decoding the
// transaction records, and loading the descriptors (their caches expanded into scripts).

#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <wallet/context.h>
#include <chainparams.h>
#include <clientversion.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wallet_load_bench {

constexpr int64_t KEYPOOL{1000};

std::unique_ptr<wallet::WalletDatabase> Open(const fs::path& path, bool create)
{
    wallet::DatabaseOptions options;
    options.require_create = create;
    options.require_existing = !create;
    options.require_format = wallet::DatabaseFormat::SQLITE;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeWalletDatabase(path, options, status, error)};
    if (!db) throw std::runtime_error(error.original);
    return db;
}

/** A transaction record paying one of the wallet's scripts, in the shape the wallet stores them. */
std::unique_ptr<wallet::CWalletTx> MakeRecord(int64_t i, const CScript& script, const wallet::TxState& state)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i % 251)}), static_cast<uint32_t>(i)});
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    mtx.vout.emplace_back(1000 + i, script);
    mtx.vout.emplace_back(2000 + i, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x11));
    auto wtx{std::make_unique<wallet::CWalletTx>(MakeTransactionRef(std::move(mtx)), state)};
    wtx->m_order_pos = i;
    wtx->m_time_received = 1700000000;
    wtx->m_time_smart = 1700000000;
    wtx->mapValue["comment"] = "payment";
    return wtx;
}

/** Writes a new wallet store at path: the six default managers and txs transactions paying its first
 *  bech32 script, transaction i in state_of(i); best, when given, stored as its best block. */
void WriteStoredWallet(const fs::path& path, int64_t txs, const std::function<wallet::TxState(int64_t)>& state_of,
                       const std::optional<CBlockLocator>& best)
{
    wallet::CWallet w{nullptr, "bench", Open(path, /*create=*/true)};
    w.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    w.m_keypool_size = KEYPOOL;
    LOCK(w.cs_wallet);
    w.SetupDescriptorScriptPubKeyMans();
    w.UpgradeDescriptorCache();
    const CScript paid{*w.GetScriptPubKeyMan(OutputType::BECH32, false)->GetScriptPubKeys().begin()};
    wallet::WalletBatch batch{w.GetDatabase()};
    if (!batch.TxnBegin()) throw std::runtime_error("begin failed");
    for (int64_t i = 0; i < txs; ++i) {
        if (!batch.WriteTx(*MakeRecord(i, paid, state_of(i)))) throw std::runtime_error("write failed");
    }
    if (best && !batch.WriteBestBlock(*best)) throw std::runtime_error("best block failed");
    if (!batch.TxnCommit()) throw std::runtime_error("commit failed");
}

/** A wallet store of txs transactions and the six default managers, made once per size and kept for
 *  the process's life. The caller holds the signing context. */
const fs::path& WalletOf(int64_t txs)
{
    static std::map<int64_t, std::unique_ptr<BenchTempDir>> dirs;
    auto& dir{dirs[txs]};
    if (dir) return dir->path;
    dir = std::make_unique<BenchTempDir>("wallet_load");
    SelectChainParams(ChainType::REGTEST);
    WriteStoredWallet(dir->path / "w", txs, [](int64_t) -> wallet::TxState { return wallet::TxStateConfirmed{uint256{7}, -1, 1}; }, std::nullopt);
    return dir->path;
}

/** Opens (with verification) and loads the whole wallet; fails the benchmark unless the load is clean. */
std::unique_ptr<wallet::CWallet> LoadOnce(benchmark::State& state, const fs::path& path, int64_t txs)
{
    auto w{std::make_unique<wallet::CWallet>(nullptr, "bench", Open(path / "w", /*create=*/false))};
    w->m_keypool_size = KEYPOOL;
    if (wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get()) != wallet::DBErrors::LOAD_OK) state.SkipWithError("load failed");
    if (static_cast<int64_t>(WITH_LOCK(w->cs_wallet, return w->mapWallet.size())) != txs) state.SkipWithError("transactions missing");
    return w;
}

void WalletLoad(benchmark::State& state)
{
    const int64_t txs{state.range(0)};
    const fs::path& path{WalletOf(txs)};
    // Warms the page cache and writes the client version once.
    LoadOnce(state, path, txs);
    for (auto _ : state) {
        std::unique_ptr<wallet::CWallet> w{LoadOnce(state, path, txs)};
        // Closing the wallet is not part of loading it.
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * txs);
}

/** Opening the store: the file checks, the lock and the integrity check of every page. */
void WalletLoadPhaseOpenVerify(benchmark::State& state)
{
    const fs::path& path{WalletOf(state.range(0))};
    for (auto _ : state) benchmark::DoNotOptimize(Open(path / "w", /*create=*/false));
}

/** Stepping a cursor over every record, nothing decoded. */
void WalletLoadPhaseRead(benchmark::State& state)
{
    const fs::path& path{WalletOf(state.range(0))};
    auto db{Open(path / "w", /*create=*/false)};
    auto batch{db->MakeBatch()};
    for (auto _ : state) {
        auto cursor{batch->GetNewCursor()};
        int64_t n{0};
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) ++n;
        benchmark::DoNotOptimize(n);
    }
}

/** Reading and decoding the transaction records, without putting them into a wallet; the page cache
 *  is set as the load sets it, and shrunk again after each round. */
void WalletLoadPhaseDecodeTx(benchmark::State& state)
{
    const fs::path& path{WalletOf(state.range(0))};
    auto db{Open(path / "w", /*create=*/false)};
    auto batch{db->MakeBatch()};
    DataStream prefix;
    prefix << wallet::DBKeys::TX;
    for (auto _ : state) {
        const wallet::SQLiteWholeFileCache whole_file{static_cast<wallet::SQLiteDatabase&>(*db).Connection()};
        auto cursor{batch->GetNewPrefixCursor(prefix)};
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            wallet::CWalletTx wtx{nullptr, wallet::TxStateInactive{}};
            value >> wtx;
            benchmark::DoNotOptimize(wtx.m_order_pos);
        }
    }
}

/** Loading the descriptors alone: parsing, caches, keys and the scripts their caches expand to. */
void WalletLoadPhaseDescriptors(benchmark::State& state)
{
    const fs::path& path{WalletOf(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        auto w{std::make_unique<wallet::CWallet>(nullptr, "bench", Open(path / "w", /*create=*/false))};
        auto batch{w->GetDatabase().MakeBatch()};
        state.ResumeTiming();
        if (wallet::LoadDescriptorWalletRecords(w.get(), *batch, CLIENT_VERSION) != wallet::DBErrors::LOAD_OK) state.SkipWithError("load failed");
        state.PauseTiming();
        batch.reset();
        w.reset();
        state.ResumeTiming();
    }
}

/** A stored regtest chain of 1,000 blocks and a wallet store of 100,000 transactions confirmed in its
 *  blocks (100 per block), whose best block is the tip: a load that attaches without a rescan. */
struct CreateBenchSetup {
    static constexpr int BLOCKS{1000};
    static constexpr int64_t TXS_PER_BLOCK{100};

    BenchIndexNode node{{.tag = "wallet_create", .blocks = BLOCKS}};
    std::unique_ptr<interfaces::Chain> chain{interfaces::CreateChainInterface(node.node)};
    BenchTempDir dir{"wallet_create"};
    ArgsManager args;

    CreateBenchSetup()
    {
        // Detaching a wallet waits for the notifications queued before it: a thread must run them.
        node.node.scheduler->m_service_thread = std::thread{[this] { node.node.scheduler->RunServiceLoop(); }};
        WriteStoredWallet(dir.path / "w", BLOCKS * TXS_PER_BLOCK, [this](int64_t i) -> wallet::TxState {
            const CBlockIndex& block{*node.blocks.at(1 + i / TXS_PER_BLOCK)};
            return wallet::TxStateConfirmed{block.GetBlockHash(), block.nHeight, static_cast<int>(1 + i % TXS_PER_BLOCK)};
        }, CBlockLocator{{node.blocks.back()->GetBlockHash(), node.blocks.front()->GetBlockHash()}});
    }
    ~CreateBenchSetup() { node.node.scheduler->stop(); }
    CreateBenchSetup(const CreateBenchSetup&) = delete;
    CreateBenchSetup& operator=(const CreateBenchSetup&) = delete;
};

/** CWallet::Create of the stored wallet on the chain: reading it, the options and the attach. The
 *  heap the loaded wallet holds is reported per transaction. */
void WalletCreateStored(benchmark::State& state)
{
    // Destroyed with the teardowns, while the main thread's lock tracking still exists.
    CreateBenchSetup& setup{BenchShared<CreateBenchSetup>()};
    wallet::WalletContext context;
    context.chain = setup.chain.get();
    context.args = &setup.args;
    const int64_t txs{CreateBenchSetup::BLOCKS * CreateBenchSetup::TXS_PER_BLOCK};
    size_t heap_bytes{0};
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<wallet::WalletDatabase> db{Open(setup.dir.path / "w", /*create=*/false)};
        const size_t heap_before{mallinfo2().uordblks};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        state.ResumeTiming();
        std::shared_ptr<wallet::CWallet> w{wallet::CWallet::Create(context, "bench", std::move(db), 0, error, warnings)};
        state.PauseTiming();
        if (!w) {
            state.SkipWithError(error.original.c_str());
            break;
        }
        if (static_cast<int64_t>(WITH_LOCK(w->cs_wallet, return w->mapWallet.size())) != txs) state.SkipWithError("transactions missing");
        heap_bytes = mallinfo2().uordblks - heap_before;
        // Releasing the wallet is not part of loading it.
        w->DetachChainNotifications();
        w.reset();
        state.ResumeTiming();
    }
    state.counters["heap_MB"] = static_cast<double>(heap_bytes) / (1 << 20);
    state.counters["heap_bytes_per_tx"] = static_cast<double>(heap_bytes) / static_cast<double>(txs);
    state.SetItemsProcessed(state.iterations() * txs);
}

} // namespace wallet_load_bench

BENCHMARK(wallet_load_bench::WalletLoad)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(wallet_load_bench::WalletCreateStored)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(wallet_load_bench::WalletLoadPhaseOpenVerify)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(wallet_load_bench::WalletLoadPhaseRead)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(wallet_load_bench::WalletLoadPhaseDecodeTx)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(wallet_load_bench::WalletLoadPhaseDescriptors)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

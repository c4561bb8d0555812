// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Rescanning a descriptor wallet over 2,000 stored regtest blocks of 200 transactions, of which 1% of
// the blocks pay the wallet: reading and inspecting every block, and with a basic block filter index
// reading only the blocks whose filter matches the wallet's scripts.

#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <blockfilter.h>
#include <chainparams.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <key.h>
#include <logging.h>
#include <outputtype.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int SCAN_BENCH_BLOCKS{2000};
constexpr int SCAN_BENCH_TXS{200};
constexpr int SCAN_BENCH_KEYPOOL{1000};
//! One block in a hundred pays the wallet.
constexpr int SCAN_BENCH_PAID_EVERY{100};

/** A descriptor wallet over a SQLite store at path with one bech32 receive manager of 1,000 scripts. */
std::unique_ptr<wallet::CWallet> MakeScanBenchWallet(const fs::path& path, interfaces::Chain* chain, CScript& own_script)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(path, wallet::DatabaseOptions{}, status, error)};
    if (!db) throw std::runtime_error(error.original);
    auto made{std::make_unique<wallet::CWallet>(chain, "bench", std::move(db))};
    made->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    const std::vector<unsigned char> seed(32, 0x45);
    CExtKey root;
    root.FromSeed(std::as_bytes(std::span{seed}));
    auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(
        *made, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false), SCAN_BENCH_KEYPOOL)};
    spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
    wallet::DescriptorScriptPubKeyMan& added{*spkm};
    LOCK(made->cs_wallet);
    const uint256 id{spkm->GetID()};
    made->StoreScriptPubKeyMan(id, std::move(spkm));
    made->AddActiveScriptPubKeyMan(id, OutputType::BECH32, false);
    if (!added.TopUp()) throw std::runtime_error("top-up failed");
    own_script = *added.GetScriptPubKeys().begin();
    made->m_birth_time = 0;
    return made;
}

/** The stored chain and a wallet over it whose last processed block is the tip, built once. */
struct WalletScanBenchNode {
    SigningContextGuard signing;
    BenchTempDir wallets{"wallet_scan"};
    //! The scan asks the node whether it is shutting down.
    util::SignalInterrupt shutdown;
    CScript own_script{[this] {
        SelectChainParams(ChainType::REGTEST);
        CScript script;
        // The same seed gives the same scripts: a probe wallet names the one the chain pays.
        MakeScanBenchWallet(wallets.path / "probe", nullptr, script);
        return script;
    }()};
    BenchIndexNode chain{{.tag = "wallet_scan",
                          .blocks = SCAN_BENCH_BLOCKS,
                          .txs_per_block = SCAN_BENCH_TXS,
                          .coinbase_script = [this](int height) {
                              return height % SCAN_BENCH_PAID_EVERY == 0 ? own_script : CScript() << OP_0 << std::vector<uint8_t>(20, 0x11);
                          }}};
    std::unique_ptr<interfaces::Chain> chain_interface{interfaces::CreateChainInterface(chain.node)};
    std::unique_ptr<wallet::CWallet> wallet;

    WalletScanBenchNode()
    {
        chain.node.shutdown_signal = &shutdown;
        CScript script;
        wallet = MakeScanBenchWallet(wallets.path / "w", chain_interface.get(), script);
        const CBlockIndex& tip{*chain.blocks.back()};
        WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(tip.nHeight, tip.GetBlockHash()));
    }

    /** One full rescan from genesis; throws unless it succeeded up to the tip. */
    void Scan()
    {
        wallet::WalletRescanReserver reserver{*wallet};
        if (!reserver.reserve()) throw std::runtime_error("reservation failed");
        const auto result{wallet->ScanForWalletTransactions(chain.blocks.front()->GetBlockHash(), 0, std::nullopt, reserver,
                                                            /*update=*/true, /*save_progress=*/false)};
        if (result.status != wallet::CWallet::ScanResult::SUCCESS || result.last_scanned_height != SCAN_BENCH_BLOCKS) {
            throw std::runtime_error("scan failed");
        }
    }
};

WalletScanBenchNode& WalletScanBenchShared()
{
    return BenchShared<WalletScanBenchNode>();
}

void SetBlockCounters(benchmark::State& state)
{
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()) * (SCAN_BENCH_BLOCKS + 1), benchmark::Counter::kIsRate);
}

/** Target: at least 1,000 blocks/s on one core. */
void WalletScanBenchAllBlocks(benchmark::State& state)
{
    WalletScanBenchNode& n{WalletScanBenchShared()};
    for (auto _ : state) n.Scan();
    SetBlockCounters(state);
    state.counters["wallet_txs"] = double(WITH_LOCK(n.wallet->cs_wallet, return n.wallet->mapWallet.size()));
}
BENCHMARK(WalletScanBenchAllBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

/** Reported: blocks read (the filter matched) per scan, and blocks/s. */
void WalletScanBenchFilters(benchmark::State& state)
{
    WalletScanBenchNode& n{WalletScanBenchShared()};
    n.chain.UseDatadir();
    node::NodeContext& context{n.chain.node};
    if (!InitBlockFilterIndex([&context] { return interfaces::CreateChainInterface(context); }, BlockFilterType::BASIC, 8 << 20,
                              /*f_memory=*/true)) {
        throw std::runtime_error("filter index");
    }
    BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    if (!index.Init() || !index.StartBackgroundSync()) throw std::runtime_error("filter index start");
    while (!index.GetSummary().synced) std::this_thread::sleep_for(std::chrono::milliseconds{1});

    // The scan logs each block it reads; count them.
    std::atomic<int> read{0};
    VLog::Logger& logger{GetLogger()};
    logger.m_to_file = false;
    logger.m_to_console = false;
    logger.EnableCategory(VLog::SCAN);
    const auto callback{logger.PushBackCallback([&read](const std::string& line) {
        if (line.find("(filter matched)") != std::string::npos) ++read;
    })};
    logger.StartLogging();

    for (auto _ : state) n.Scan();
    SetBlockCounters(state);
    state.counters["blocks_read_per_scan"] = double(read.load()) / double(state.iterations());

    logger.DeleteCallback(callback);
    logger.DisableCategory(VLog::SCAN);
    index.Stop();
    DestroyAllBlockFilterIndexes();
    g_args_manager.ResetPathCache();
}
BENCHMARK(WalletScanBenchFilters)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

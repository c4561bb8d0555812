// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Rescanning a descriptor wallet over 2,000 stored regtest blocks of 200 transactions, of which 1% of
// the blocks pay the wallet: reading and inspecting every block, and with a basic block filter index
// reading only the blocks whose filter matches the wallet's scripts.

#include <bench/util/descriptor_wallet.h>
#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <blockfilter.h>
#include <chainparams.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int SCAN_BENCH_BLOCKS{2000};
constexpr int SCAN_BENCH_TXS{200};
constexpr int SCAN_BENCH_KEYPOOL{1000};
constexpr unsigned char SCAN_BENCH_SEED{0x45};
//! One block in a hundred pays the wallet.
constexpr int SCAN_BENCH_PAID_EVERY{100};

/** The stored chain and a wallet over it whose last processed block is the tip, built once. */
struct WalletScanBenchNode {
    //! The scan asks the node whether it is shutting down.
    util::SignalInterrupt shutdown;
    //! The same seed gives the same scripts: a probe wallet names the one the chain pays.
    CScript own_script{[] {
        const BenchDescriptorWallet probe{"wallet_scan_probe", SCAN_BENCH_SEED, SCAN_BENCH_KEYPOOL};
        return *std::min_element(probe.own_scripts.begin(), probe.own_scripts.end());
    }()};
    BenchIndexNode chain{{.tag = "wallet_scan",
                          .blocks = SCAN_BENCH_BLOCKS,
                          .txs_per_block = SCAN_BENCH_TXS,
                          // The basic filters hold the spent scripts, which the index reads from the undo data.
                          .write_undo = true,
                          .coinbase_script = [this](int height) {
                              return height % SCAN_BENCH_PAID_EVERY == 0 ? own_script : CScript() << OP_0 << std::vector<uint8_t>(20, 0x11);
                          }}};
    std::unique_ptr<interfaces::Chain> chain_interface{interfaces::CreateChainInterface(chain.node)};
    BenchDescriptorWallet own{"wallet_scan", SCAN_BENCH_SEED, SCAN_BENCH_KEYPOOL, chain_interface.get()};
    wallet::CWallet* wallet{own.wallet.get()};

    WalletScanBenchNode()
    {
        chain.node.shutdown_signal = &shutdown;
        wallet->m_birth_time = 0;
        const CBlockIndex& tip{*chain.blocks.back()};
        WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(tip.nHeight, tip.GetBlockHash()));
        // The first scan also writes the 40 records it finds (disk bound); the measured ones find them again.
        Scan();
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
BENCHMARK(WalletScanBenchAllBlocks)->Unit(benchmark::kMillisecond);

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
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::minutes{5}};
    while (!index.GetSummary().synced) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("filter index sync");
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }

    // The scan logs each block it reads; count them.
    std::atomic<int> read{0};
    VLog::Logger& logger{GetLogger()};
    logger.DisconnectTestLogger();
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
    logger.DisconnectTestLogger();
    index.Stop();
    DestroyAllBlockFilterIndexes();
    g_args_manager.ResetPathCache();
}
BENCHMARK(WalletScanBenchFilters)->Unit(benchmark::kMillisecond);

} // namespace

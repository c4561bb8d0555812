// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <init.h>
#include <interfaces/chain.h>
#include <kernel/caches.h>
#include <logging.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/mempool_persist.h>
#include <node/warnings.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <test/util/threads.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/resources.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/thread.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr kernel::CacheSizes INIT_CHAINSTATE_CACHES{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_cache_bytes = 8 << 20};

/** A node context with what start-up has built before the chainstate stage, over a fresh regtest
 *  data directory. */
struct InitChainstateNode {
    ::TempDir dir{"tw_init_chainstate"};
    ArgsManager args;
    util::SignalInterrupt shutdown;
    node::NodeContext node;

    InitChainstateNode()
    {
        SelectChainParams(ChainType::REGTEST);
        args.ForceString("-datadir", fs::PathToString(dir.path()));
        fs::create_directories(args.DataDirPath(/*net_specific=*/true) / "blocks");
        node.args = &args;
        node.shutdown_signal = &shutdown;
        node.shutdown_request = [this] {
            if (!shutdown()) return false;
            if (node.notifications) {
                LOCK(node.notifications->m_tip_mutex);
                node.notifications->m_tip_changed.notify_all();
            }
            return true;
        };
        node.warnings = std::make_unique<node::Warnings>();
        node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*node.scheduler};
        scheduler.m_service_thread = std::thread{&util::TraceThread, "scheduler", [&scheduler] { scheduler.RunServiceLoop(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    }
    ~InitChainstateNode()
    {
        if (node.background_init_thread.joinable()) node.background_init_thread.join();
        node.scheduler->stop();
        if (node.scheduler->m_service_thread.joinable()) node.scheduler->m_service_thread.join();
        node.validation_signals->FlushCallbacks();
        if (node.chainman) {
            LOCK(cs_main);
            for (Chainstate* chainstate : node.chainman->GetAll()) {
                if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
            }
        }
        node.mempool.reset();
        node.chainman.reset();
        node.notifications.reset();
        node.validation_signals.reset();
        node.scheduler.reset();
    }

    node::ChainstateLoadResult Load(bool reindex = false, bool reindex_chainstate = false)
    {
        return InitAndLoadChainstate(node, reindex, reindex_chainstate, INIT_CHAINSTATE_CACHES, args);
    }
    int Height() { return WITH_LOCK(cs_main, return node.chainman->ActiveChain().Height()); }
};

/** Real time again when the test ends, however it ends. */
struct InitChainstateMockClock {
    ~InitChainstateMockClock() { SetMockTime(0); }
};

/** Turns on a debug category for the life of the object. */
struct InitChainstateDebugCategory {
    VLog::LogFlags flag;
    explicit InitChainstateDebugCategory(VLog::LogFlags f) : flag{f} { GetLogger().EnableCategory(flag); }
    ~InitChainstateDebugCategory() { GetLogger().DisableCategory(flag); }
};

/** A mempool file in the legacy format (no key): its header (version and count), then count
 *  transactions that spend coins nobody has, entered now, and the empty lists of deltas and
 *  unbroadcast transactions. */
struct InitMempoolFile {
    std::vector<std::byte> header;
    std::vector<std::byte> rest;
    std::vector<Txid> txids;

    explicit InitMempoolFile(uint64_t count)
    {
        DataStream head;
        head << uint64_t{1} << count;
        header.assign(head.begin(), head.end());
        DataStream body;
        for (uint64_t i = 0; i < count; ++i) {
            CMutableTransaction spend;
            uint256 missing;
            missing.data()[0] = 0x7e;
            missing.data()[1] = static_cast<uint8_t>(i);
            spend.vin.emplace_back(COutPoint{Txid::FromUint256(missing), 0});
            spend.vout.emplace_back(1000, CScript{} << OP_1);
            const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
            txids.push_back(tx->GetHash());
            body << TX_WITH_WITNESS(tx) << GetTime() << int64_t{0};
        }
        body << std::map<Txid, CAmount>{} << std::set<Txid>{};
        rest.assign(body.begin(), body.end());
    }

    void Write(const fs::path& path, bool whole = true) const
    {
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        // Damaged: the first transaction cut short.
        const size_t size{whole ? rest.size() : 10};
        out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(size));
    }
};

} // namespace

TEST(InitChainstate, FreshDirectoryLoadsAndImportConnectsGenesis)
{
    InitChainstateNode n;
    LogCapture log;
    const auto [status, message] = n.Load();
    ASSERT_EQ(status, node::ChainstateLoadStatus::SUCCESS) << message.original;
    EXPECT_TRUE(message.empty());
    ASSERT_TRUE(n.node.notifications && n.node.mempool && n.node.chainman);
    EXPECT_TRUE(log.Contains("* Using 8.0 MiB for in-memory UTXO set (plus up to 286.1 MiB of unused mempool space)")) << log.Text();
    EXPECT_TRUE(log.Contains("Block index and chainstate loaded"));
    // The pool the chainstate uses is the one stored in the node.
    EXPECT_EQ(WITH_LOCK(cs_main, return n.node.chainman->ActiveChainstate().GetMempool()), n.node.mempool.get());

    // The initload body connects genesis, lifts nothing else, and finishes the mempool load.
    n.args.ForceSetting("-persistmempool", false);
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {});
    EXPECT_EQ(n.Height(), 0);
    EXPECT_TRUE(n.node.mempool->IsLoadFinished());
    EXPECT_FALSE(log.Contains("Stopping after block import"));
    {
        LOCK(n.node.notifications->m_tip_mutex);
        ASSERT_TRUE(n.node.notifications->TipHash());
        EXPECT_EQ(*n.node.notifications->TipHash(), Params().GenesisBlock().GetHash());
    }

    // A second attempt replaces the components: the new pool has not been loaded yet, and the
    // new chainstate has its tip only after the import pass.
    ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
    EXPECT_FALSE(n.node.mempool->IsLoadFinished());
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {});
    EXPECT_EQ(n.Height(), 0);
    EXPECT_TRUE(n.node.mempool->IsLoadFinished());
}

// Each start moves the mempool file aside before the node serves anything and back only once it has
// loaded all of it: whatever else ends the start's use of the file (no load, a stop before it, a
// file it cannot read) leaves it aside, where no later start loads it; the pool is still written at
// shutdown whenever the load attempt finished.
TEST(InitChainstate, TheMempoolFileIsBackOnlyOnceItsStartHasLoadedAllOfIt)
{
    struct Case {
        const char* name;
        //! -persistmempool=0, -stopafterblockimport, a stop requested before the thread's import.
        bool no_persist;
        bool stop_after_import;
        bool stopped;
        enum { NONE, WHOLE, DAMAGED } file;
        //! Where the file ends: under its name again, aside, or nowhere (there was none).
        enum { BACK, ASIDE, ABSENT } ends;
        bool load_finished;
        const char* logged;
    };
    const Case cases[]{
        {"loaded whole", false, false, false, Case::WHOLE, Case::BACK, true,
         "Imported mempool transactions from file: 0 succeeded, 2 failed, 0 expired, 0 already there, 0 waiting for initial broadcast"},
        {"no file", false, false, false, Case::NONE, Case::ABSENT, true, "Failed to open mempool file. Continuing anyway."},
        {"damaged", false, false, false, Case::DAMAGED, Case::ASIDE, true, "Failed to deserialize mempool data on file: "},
        {"import cut short by a stop", false, false, true, Case::WHOLE, Case::ASIDE, false, nullptr},
        {"-persistmempool=0", true, false, false, Case::WHOLE, Case::ASIDE, true, ", which this start does not load"},
        {"-stopafterblockimport", false, true, false, Case::WHOLE, Case::ASIDE, false, "Stopping after block import"},
    };
    const InitMempoolFile file{2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitChainstateNode n;
        if (c.no_persist) n.args.ForceSetting("-persistmempool", false);
        if (c.stop_after_import) n.args.ForceSetting("-stopafterblockimport", true);
        ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
        const fs::path path{node::MempoolFilePath(n.args)};
        const fs::path aside{node::MempoolFileAsidePath(path)};
        if (c.file != Case::NONE) file.Write(path, c.file == Case::WHOLE);
        const std::vector<unsigned char> bytes{[&] {
            std::ifstream in{path, std::ios::binary};
            return std::vector<unsigned char>{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        }()};

        LogCapture log;
        const util::Result<bool> set_aside{SetMempoolFileAsideAtStart(n.args)};
        ASSERT_TRUE(set_aside);
        EXPECT_EQ(*set_aside, c.file != Case::NONE && !c.no_persist && !c.stop_after_import);
        // Aside before the thread runs, whatever the start goes on to do.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(fs::exists(aside), c.file != Case::NONE);
        if (c.stopped) {
            ASSERT_TRUE(n.node.shutdown_request());
        }
        InitLoadThreadBody(*n.node.chainman, n.args, n.node, {}, *set_aside);

        EXPECT_EQ(n.node.mempool->IsLoadFinished(), c.load_finished);
        const fs::path& ends_at{c.ends == Case::BACK ? path : aside};
        EXPECT_EQ(fs::exists(path), c.ends == Case::BACK);
        EXPECT_EQ(fs::exists(aside), c.ends == Case::ASIDE);
        if (c.ends != Case::ABSENT) {
            std::ifstream in{ends_at, std::ios::binary};
            EXPECT_EQ((std::vector<unsigned char>{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}}), bytes);
        }
        EXPECT_EQ(log.Contains("Renamed " + fs::PathToString(aside) + " back to " + fs::PathToString(path) + ", which this start has loaded"),
                  c.ends == Case::BACK)
            << log.Text();
        // The file is read only by a start that loads it and is not stopped first.
        EXPECT_EQ(log.Contains("Loading 2 mempool transactions from file..."), c.file != Case::NONE && c.load_finished && !c.no_persist)
            << log.Text();
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
        EXPECT_EQ(n.node.mempool->size(), 0U);
    }
}

// A stop while the start loads the file: the load ends early and the file, read only in part, stays
// aside. The file is a pipe, so that the stop comes once the count is read and before the first
// transaction is.
TEST(InitChainstate, AStopDuringTheMempoolLoadLeavesTheFileAside)
{
    InitChainstateNode n;
    ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
    const fs::path path{node::MempoolFilePath(n.args)};
    const fs::path aside{node::MempoolFileAsidePath(path)};
    ASSERT_EQ(mkfifo(fs::PathToString(path).c_str(), 0600), 0);
    LogCapture log;
    const util::Result<bool> set_aside{SetMempoolFileAsideAtStart(n.args)};
    ASSERT_TRUE(set_aside && *set_aside);
    const InitMempoolFile file{2};
    std::thread writer{[&] {
        // Open once the load opens it: the load has then begun.
        const int fd{open(fs::PathToString(aside).c_str(), O_WRONLY)};
        if (fd < 0) return;
        const auto put{[fd](const std::vector<std::byte>& bytes) { return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }};
        const bool header{put(file.header)};
        (void)n.node.shutdown_request();
        // One write of less than a pipe's atomic size: the load reads it whole or not at all.
        const bool rest{header && put(file.rest)};
        close(fd);
        EXPECT_TRUE(header && rest);
    }};
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {}, *set_aside);
    // A load that never opened the pipe leaves the writer waiting in its open: let it through.
    const int reader{open(fs::PathToString(aside).c_str(), O_RDONLY | O_NONBLOCK)};
    writer.join();
    if (reader >= 0) close(reader);

    EXPECT_TRUE(log.Contains("Loading 2 mempool transactions from file...")) << log.Text();
    EXPECT_FALSE(log.Contains("Imported mempool transactions from file")) << log.Text();
    EXPECT_FALSE(log.Contains("back to")) << log.Text();
    EXPECT_FALSE(n.node.mempool->IsLoadFinished());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)));
}

// What a chain client withdrew from the start-up load through the chain interface before the load ran
// is skipped there, with a log line; once the load has ended, a withdrawal records nothing.
TEST(InitChainstate, TheMempoolLoadSkipsWhatWasWithdrawnThroughTheChainInterface)
{
    InitChainstateNode n;
    ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
    const InitMempoolFile file{2};
    file.Write(node::MempoolFilePath(n.args));
    const std::unique_ptr<interfaces::Chain> chain{interfaces::CreateChainInterface(n.node)};
    EXPECT_TRUE(chain->withdrawFromMempoolLoad({file.txids[0]}));
    const util::Result<bool> set_aside{SetMempoolFileAsideAtStart(n.args)};
    ASSERT_TRUE(set_aside && *set_aside);

    LogCapture log;
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {}, *set_aside);
    const std::string skipped{"Skipped mempool transaction " + file.txids[0].ToString() + " from file: it was abandoned before the mempool was loaded"};
    EXPECT_TRUE(log.Contains(skipped)) << log.Text();
    EXPECT_FALSE(log.Contains("Skipped mempool transaction " + file.txids[1].ToString())) << log.Text();
    // Both count as not loaded, the other for its missing coin.
    EXPECT_TRUE(log.Contains("Imported mempool transactions from file: 0 succeeded, 2 failed, 0 expired, 0 already there, 0 waiting for initial broadcast"))
        << log.Text();
    EXPECT_TRUE(n.node.mempool->IsLoadFinished());

    EXPECT_TRUE(chain->withdrawFromMempoolLoad({file.txids[1]}));
    LOCK(cs_main);
    EXPECT_FALSE(n.node.mempool->IsWithdrawnFromLoad(file.txids[0]));
    EXPECT_FALSE(n.node.mempool->IsWithdrawnFromLoad(file.txids[1]));
}

TEST(InitChainstate, StatusesForBadPoolAndInterrupt)
{
    {
        // The pool refuses a size below its minimum: fatal, with the pool's own text.
        InitChainstateNode n;
        n.args.ForceSetting("-maxmempool", 1);
        const auto [status, message] = n.Load();
        EXPECT_EQ(status, node::ChainstateLoadStatus::FATAL);
        EXPECT_EQ(message.original, "-maxmempool must be at least 24 MB");
        EXPECT_FALSE(n.node.chainman);
    }
    {
        // A shutdown requested before the manager is built: interrupted, no message, nothing loaded.
        InitChainstateNode n;
        ASSERT_TRUE(n.node.shutdown_request());
        LogCapture log;
        const auto [status, message] = n.Load();
        EXPECT_EQ(status, node::ChainstateLoadStatus::INTERRUPTED);
        EXPECT_TRUE(message.empty());
        ASSERT_TRUE(n.node.chainman);
        EXPECT_FALSE(log.Contains("Block index and chainstate loaded"));
    }
}

TEST(InitChainstate, LowMemoryThreshold)
{
    struct Case {
        const char* value;
        uint64_t threshold;
        const char* logged;
    };
    const Case cases[]{
        {"-5", 0, nullptr},
        {"0", 0, nullptr},
        {"512", uint64_t{536'870'912}, "* Flushing caches if available system memory drops below 512 MiB"},
    };
    const uint64_t saved{g_low_memory_threshold.load()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        g_low_memory_threshold = uint64_t{7} << 20;
        InitChainstateNode n;
        n.args.ForceString("-lowmem", c.value);
        LogCapture log;
        ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
        EXPECT_EQ(g_low_memory_threshold.load(), c.threshold);
        EXPECT_EQ(log.Contains("* Flushing caches"), c.logged != nullptr);
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
    }
    g_low_memory_threshold = saved;
}

TEST(InitChainstate, CorruptedBlockIndexIsARepairableFailure)
{
    InitChainstateNode n;
    ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {});
    n.node.mempool.reset();
    n.node.chainman.reset();
    n.node.notifications.reset();
    // Garbage over every table of the block index database.
    const fs::path index_dir{n.args.DataDirPath(true) / "blocks" / "index"};
    for (const auto& entry : fs::directory_iterator{index_dir}) {
        const std::string name{fs::PathToString(entry.path().filename())};
        if (name.ends_with(".ldb") || name.ends_with(".log") || name.starts_with("MANIFEST")) {
            std::ofstream{entry.path(), std::ios::binary | std::ios::trunc} << std::string(64, '\x5a');
        }
    }
    LogCapture log;
    const auto [status, message] = n.Load();
    EXPECT_EQ(status, node::ChainstateLoadStatus::FAILURE) << message.original;
    EXPECT_FALSE(message.empty());
    // The rebuild wipes the block index and starts over from the block files.
    const auto [rebuilt, rebuilt_message] = n.Load(/*reindex=*/true);
    ASSERT_EQ(rebuilt, node::ChainstateLoadStatus::SUCCESS) << rebuilt_message.original;
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {});
    EXPECT_EQ(n.Height(), 0);
}

TEST(InitChainstate, SyncCoinsTipReschedulesUntilSettledThenFlushes)
{
    InitChainstateNode n;
    ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {});
    InitChainstateDebugCategory coindb{VLog::COINDB};
    const int64_t genesis_time{Params().GenesisBlock().GetBlockTime()};

    LogCapture log;
    // Far from the genesis time the node stays in initial download.
    SetMockTime(genesis_time + 365 * 86'400);
    ASSERT_TRUE(n.node.chainman->IsInitialBlockDownload());
    SyncCoinsTipAfterChainSync(n.node);
    EXPECT_TRUE(log.Contains("Node is still in IBD, rescheduling post-IBD chainstate disk sync..."));
    EXPECT_EQ(SyncCoinsTipLastHeight(), -1);

    // Close to the tip's time the latch lifts; the rescheduled runs then see height 0 twice and flush.
    SetMockTime(genesis_time + 60);
    WITH_LOCK(cs_main, (void)n.node.chainman->UpdateIBDStatus());
    ASSERT_FALSE(n.node.chainman->IsInitialBlockDownload());
    for (int i = 0; i < 2 && !log.Contains("Finished syncing to tip"); ++i) {
        n.node.scheduler->MockForward(std::chrono::seconds{30});
        for (int wait = 0; wait < 500; ++wait) {
            if (log.Contains(i == 0 ? "Chain height updated since last check" : "Finished syncing to tip")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    }
    SetMockTime(0);
    EXPECT_TRUE(log.Contains("Chain height updated since last check, rescheduling post-IBD chainstate disk sync...")) << log.Text();
    EXPECT_TRUE(log.Contains("Finished syncing to tip, syncing chainstate to disk")) << log.Text();
    EXPECT_EQ(SyncCoinsTipLastHeight(), 0);
}

TEST(InitChainstate, SoftwareExpiryNoticeDelays)
{
    using ms = std::chrono::milliseconds;
    constexpr int64_t NOW{1'800'000'000};
    // Half the steady clock's range, so that the scheduler's "now + delay" stays representable.
    constexpr int64_t MAX_MS{std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()).count() / 2 * 1000};
    static_assert(MAX_MS > int64_t{100} * 365 * 86'400 * 1000);
    struct Case {
        int64_t expiry;
        ms early;
        ms expired;
    };
    const Case cases[]{
        {NOW + 10 * 86'400, ms{1'000}, ms{864'000'000}},
        {NOW + 1, ms{1'000}, ms{2'000}},
        {NOW + 29 * 86'400, ms{86'400'000}, ms{2'505'600'000}},
        {NOW - 100, ms{1'000}, ms{2'000}},
        {std::numeric_limits<int64_t>::max(), ms{MAX_MS}, ms{MAX_MS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiry);
        const auto [early, expired] = SoftwareExpiryNoticeDelays(c.expiry, NOW);
        EXPECT_EQ(early, c.early);
        EXPECT_EQ(expired, c.expired);
    }
    // A past "now" as far back as it goes still cannot overflow, and the longest delay still lies
    // ahead of the steady clock.
    EXPECT_GT(std::chrono::steady_clock::now() + ms{MAX_MS}, std::chrono::steady_clock::now());
    const auto [early, expired] = SoftwareExpiryNoticeDelays(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(early, ms{MAX_MS});
    EXPECT_EQ(expired, ms{MAX_MS});
}

TEST(InitChainstate, BlockNotifyRunsEveryCommandOnlyAfterInitialSync)
{
    ::TempDir dir{"tw_init_blocknotify"};
    SelectChainParams(ChainType::REGTEST);
    CBlockIndex index{Params().GenesisBlock()};
    const uint256 hash{Params().GenesisBlock().GetHash()};
    index.phashBlock = &hash;
    const std::string out{fs::PathToString(dir / "notified")};
    const std::vector<std::string> commands{"echo a%s >> " + out, "echo b%s%s >> " + out};

    BlockNotifyHandler(commands, SynchronizationState::INIT_DOWNLOAD, &index);
    BlockNotifyHandler(commands, SynchronizationState::INIT_REINDEX, &index);
    BlockNotifyHandler(commands, SynchronizationState::POST_INIT, nullptr);
    BlockNotifyHandler(commands, SynchronizationState::POST_INIT, &index);

    const std::string hex{hash.GetHex()};
    std::vector<std::string> lines;
    for (int wait = 0; wait < 500 && lines.size() < 2; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        lines.clear();
        std::ifstream file{dir / "notified"};
        for (std::string line; std::getline(file, line);) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a" + hex, "b" + hex + hex}));
}

TEST(InitChainstate, BlockNotifyWithoutAThreadIsDroppedAndLogged)
{
    SelectChainParams(ChainType::REGTEST);
    CBlockIndex index{Params().GenesisBlock()};
    const uint256 hash{Params().GenesisBlock().GetHash()};
    index.phashBlock = &hash;
    LogCapture log;
    {
        NoNewThreads no_threads;
        BlockNotifyHandler({"echo a%s", "echo b%s"}, SynchronizationState::POST_INIT, &index);
    }
    const std::string dropped{"[warning] Dropped -blocknotify command (cannot start a thread: Resource temporarily unavailable (11)): echo "};
    EXPECT_EQ(log.lines, (std::vector<std::string>{dropped + "a" + hash.GetHex() + "\n", dropped + "b" + hash.GetHex() + "\n"}));
}

TEST(InitChainstate, PrunedDirectoryWarnsWhenMoreBlocksAreToBeChecked)
{
    constexpr const char* warning{"pruned datadir may not have more than 288 blocks; only checking available blocks"};
    InitChainstateNode n;
    n.args.ForceSetting("-prune", 550);
    ASSERT_EQ(n.Load().first, node::ChainstateLoadStatus::SUCCESS);
    InitLoadThreadBody(*n.node.chainman, n.args, n.node, {});
    ASSERT_TRUE(WITH_LOCK(cs_main, return n.node.chainman->m_blockman.IsPruneMode()));
    // What a past prune leaves in the block index for the next start.
    {
        LOCK(cs_main);
        ASSERT_TRUE(n.node.chainman->m_blockman.m_tree_db->WriteFlag("prunedblockfiles", true));
    }

    struct Case {
        const char* checkblocks;
        bool warns;
    };
    // Only a depth beyond the blocks a pruned node keeps is warned about (the default checks 6).
    for (const Case& c : {Case{nullptr, false}, Case{"288", false}, Case{"289", true}, Case{"1000", true}}) {
        SCOPED_TRACE(c.checkblocks ? c.checkblocks : "default");
        if (c.checkblocks) n.args.ForceString("-checkblocks", c.checkblocks);
        LogCapture log;
        const auto [status, message] = n.Load();
        ASSERT_EQ(status, node::ChainstateLoadStatus::SUCCESS) << message.original;
        EXPECT_TRUE(WITH_LOCK(cs_main, return n.node.chainman->m_blockman.m_have_pruned));
        EXPECT_EQ(log.Contains(warning), c.warns) << log.Text();
        EXPECT_TRUE(log.Contains("Block index and chainstate loaded"));
        // The warning comes before the verification it qualifies.
        if (c.warns) {
            EXPECT_LT(log.Text().find(warning), log.Text().find("Block index and chainstate loaded"));
        }
    }

    // A node that never pruned is not warned, whatever the depth.
    InitChainstateNode unpruned;
    unpruned.args.ForceSetting("-prune", 550);
    unpruned.args.ForceString("-checkblocks", "1000");
    LogCapture log;
    ASSERT_EQ(unpruned.Load().first, node::ChainstateLoadStatus::SUCCESS);
    EXPECT_FALSE(log.Contains(warning));
}

TEST(InitChainstate, BlockNotifyRecordsEachTipAfterInitialDownloadOnly)
{
    InitChainstateMockClock clock;
    ::TempDir dir{"tw_init_blocknotify_chain"};
    MiningTestNode chain{dir.path() / "node"};
    const fs::path out{dir.path() / "notified"};
    const std::vector<std::string> commands{"echo a%s >> " + fs::PathToString(out), "echo b%s >> " + fs::PathToString(out)};
    // What start-up connects for -blocknotify.
    boost::signals2::scoped_connection connection{g_ui_notifier.BlockTipChanged_connect(
        [&commands](SynchronizationState state, const CBlockIndex* index) { BlockNotifyHandler(commands, state, index); })};

    // Blocks a day apart, far behind the clock: connected during initial download.
    const int64_t genesis_time{chain.params.GenesisBlock().GetBlockTime()};
    SetMockTime(genesis_time + 30 * 86'400);
    const CScript script{CScript() << OP_0 << std::vector<unsigned char>(20, 7)};
    for (int i = 0; i < 3; ++i) {
        const CBlockIndex* tip{WITH_LOCK(cs_main, return chain.ActiveChainstate().m_chain.Tip())};
        TestMinerOptions options;
        options.spacing = 86'400;
        const auto block{std::make_shared<const CBlock>(TestMineBlock(*tip, chain.Consensus(), script, {}, options))};
        ASSERT_TRUE(chain.node.chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
    }
    ASSERT_EQ(WITH_LOCK(cs_main, return chain.ActiveChainstate().m_chain.Height()), 3);
    ASSERT_TRUE(chain.node.chainman->IsInitialBlockDownload());

    // Blocks at the clock's time: the first leaves initial download, and each tip from then on runs
    // both commands.
    std::vector<std::string> expected;
    for (int i = 1; i <= 2; ++i) {
        SetMockTime(genesis_time + 3 * 86'400 + i * 720);
        const std::optional<interfaces::BlockRef> tip{MineThroughInterface(chain.Mining(), chain.Consensus(), 1, script)};
        ASSERT_TRUE(tip);
        expected.push_back("a" + tip->hash.GetHex());
        expected.push_back("b" + tip->hash.GetHex());
    }
    SetMockTime(0);
    EXPECT_FALSE(chain.node.chainman->IsInitialBlockDownload());

    std::sort(expected.begin(), expected.end());
    std::vector<std::string> lines;
    for (int wait = 0; wait < 500 && lines.size() < expected.size(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        lines.clear();
        std::ifstream file{out};
        for (std::string line; std::getline(file, line);) lines.push_back(line);
    }
    // Late commands of an earlier tip would show up here too.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    lines.clear();
    std::ifstream file{out};
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
}

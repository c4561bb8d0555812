// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// A UTXO dump with a rollback killed at each of its steps, and killed after a dump that succeeded
// or failed: every restart ends on the full chain with none of its blocks marked invalid by the
// rollback, while blocks invalid for reasons of their own (a failed validation, a hand
// invalidation, below and among the rolled-back blocks) keep their marks. While the rollback lasts,
// a user's invalidateblock, reconsiderblock and preciousblock are refused; one made before it stands.

#include <addrman.h>
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/coinstats.h>
#include <net.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/regtest_node.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/syserror.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_blockchain_snapshot_kill_tests {
namespace {

//! The chain the dumps start from, the block they roll back to, and the blocks mined after a dump.
constexpr int TIP_HEIGHT{120};
constexpr int TARGET_HEIGHT{100};
constexpr int MINED_AFTER_DUMP{5};

const CScript& MainScript()
{
    static const CScript script{RegtestNodeScript(0x31)};
    return script;
}

const CScript& SideScript()
{
    static const CScript script{RegtestNodeScript(0x32)};
    return script;
}

/** A block on prev that spends a coin nobody has: well formed, refused once connected. */
CBlock InvalidBlock(const CBlockIndex& prev, const Consensus::Params& params, int64_t salt)
{
    CMutableTransaction spend;
    uint256 missing;
    missing.data()[0] = 0xd1;
    missing.data()[1] = static_cast<uint8_t>(salt);
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(missing), 0});
    spend.vout.emplace_back(1000, SideScript());
    return TestMineBlock(prev, params, SideScript(), {MakeTransactionRef(std::move(spend))}, {.salt = salt});
}

/** A regtest node over a data directory with the node context the chain commands use: start-up in
 *  the node's order (block index, coins, loaded tip, blocks written after the last flush taken in),
 *  then activation. Networking exists but is never started. */
struct RollbackNode {
    fs::path datadir;
    TestChainmanParams params;
    util::SignalInterrupt interrupt;
    RegtestNodeNotifications notifications;
    ArgsManager args;
    NetGroupManager netgroup{{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    node::NodeContext node;
    Chainstate* chainstate{nullptr};

    explicit RollbackNode(fs::path dir) : datadir{std::move(dir)}
    {
        fs::create_directories(datadir / "blocks");
        args.ForceString("-datadir", fs::PathToString(datadir));
        node.args = &args;
    }
    ~RollbackNode()
    {
        node.connman.reset();
        node.chainman.reset();
    }

    /** False at the first failing step. */
    bool Start()
    {
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        options.check_block_index = 1;
        node::BlockManager::Options blockman{
            .chainparams = params,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20},
        };
        node.chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
        chainstate = TestChainstateLoad(*node.chainman, /*mempool=*/nullptr);
        return chainstate != nullptr && node.chainman->RecoverUnflushedBlocks() && TestChainstateActivate(*chainstate);
    }

    /** The connection manager the dump suspends (the network must be selected). */
    void AddConnman() { node.connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, Params()); }

    /** Everything written, then the manager destroyed. */
    void Stop()
    {
        WITH_LOCK(cs_main, chainstate->ForceFlushStateToDisk());
        chainstate = nullptr;
        node.chainman.reset();
    }

    ChainstateManager& Chainman() { return *node.chainman; }
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainstate->m_chain.Tip()); }
    CBlockIndex* Lookup(const uint256& hash) { return WITH_LOCK(cs_main, return Chainman().m_blockman.LookupBlockIndex(hash)); }
    CBlockIndex* AtHeight(int height) { return WITH_LOCK(cs_main, return chainstate->m_chain[height]); }

    /** Submits the block; its entry, null when it was refused before being stored. */
    CBlockIndex* Submit(const CBlock& block)
    {
        if (!Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
            return nullptr;
        }
        return Lookup(GetBlockIdentity(block));
    }

    /** Mines n blocks on from (the tip when null); the last entry, null when one was refused. */
    CBlockIndex* Mine(int n, const CScript& script, const CBlockIndex* from = nullptr, int64_t salt = 0)
    {
        if (from == nullptr) from = Tip();
        for (int i = 0; i < n && from != nullptr; ++i) from = Submit(TestMineBlock(*from, params.GetConsensus(), script, {}, {.salt = salt}));
        return const_cast<CBlockIndex*>(from);
    }

    /** Invalidates the block by hand and activates the best chain, as "invalidateblock" does. */
    bool InvalidateByHand(CBlockIndex& block)
    {
        BlockValidationState state;
        return chainstate->InvalidateBlock(state, &block) && state.IsValid() && chainstate->ActivateBestChain(state) && state.IsValid();
    }

    /** The failure bits of every entry that carries one, by block hash. */
    std::map<uint256, uint32_t> FailureMarks()
    {
        LOCK(cs_main);
        std::map<uint256, uint32_t> marks;
        for (const auto& [hash, entry] : Chainman().m_blockman.m_block_index) {
            if (entry.nStatus & BLOCK_FAILED_MASK) marks.emplace(hash, entry.nStatus & BLOCK_FAILED_MASK);
        }
        return marks;
    }

    /** The serialized hash of the UTXO set, the coins cache written out first. */
    uint256 UtxoHash()
    {
        LOCK(cs_main);
        chainstate->ForceFlushStateToDisk();
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate->CoinsDB(), Chainman().m_blockman)};
        return stats ? stats->set_hash : uint256{};
    }

    size_t RollbackRecords()
    {
        LOCK(cs_main);
        std::vector<std::pair<uint256, uint256>> records;
        if (!Chainman().m_blockman.m_tree_db->ReadTemporaryRollbacks(records)) return SIZE_MAX;
        return records.size();
    }
};

/** What the template chain holds, for the checks after each restart. */
struct RollbackChain {
    //! The main chain's blocks by height.
    std::map<int, uint256> main;
    //! The failure bits of the blocks invalid for reasons of their own.
    std::map<uint256, uint32_t> foreign_marks;
    uint256 utxo_hash;
};

/**
 * The main chain of TIP_HEIGHT blocks with blocks invalid of their own: a branch from block 95
 * whose first block spends a missing coin (refused when the branch outgrew the chain), the same
 * from block 108, a branch from block 112 invalidated by hand after it had become the chain, and a
 * block on the tip invalidated by hand. Stopped cleanly under dir.
 */
void MakeRollbackChain(const fs::path& dir, RollbackChain& out)
{
    RollbackNode n{dir};
    ASSERT_TRUE(n.Start());
    const Consensus::Params& params{n.params.GetConsensus()};
    ASSERT_TRUE(n.Mine(96, MainScript()));
    // Equal work first, then more: the second block makes activation try the refused one.
    const auto refused_branch{[&](int fork, int64_t salt) {
        CBlockIndex* first{n.Submit(InvalidBlock(*n.AtHeight(fork), params, salt))};
        ASSERT_TRUE(first);
        ASSERT_TRUE(n.Submit(TestMineBlock(*first, params, SideScript(), {}, {.salt = salt})));
        ASSERT_EQ(WITH_LOCK(cs_main, return first->nStatus & BLOCK_FAILED_MASK), uint32_t{BLOCK_FAILED_VALID});
    }};
    ASSERT_NO_FATAL_FAILURE(refused_branch(95, 1));
    ASSERT_TRUE(n.Mine(109 - 96, MainScript()));
    ASSERT_NO_FATAL_FAILURE(refused_branch(108, 2));
    ASSERT_TRUE(n.Mine(113 - 109, MainScript()));
    CBlockIndex* by_hand{n.Mine(1, SideScript(), n.AtHeight(112), /*salt=*/3)};
    ASSERT_TRUE(by_hand);
    ASSERT_TRUE(n.Mine(1, SideScript(), by_hand, /*salt=*/3));
    ASSERT_EQ(n.Tip()->pprev, by_hand);
    ASSERT_TRUE(n.InvalidateByHand(*by_hand));
    ASSERT_EQ(n.Tip()->nHeight, 113);
    ASSERT_TRUE(n.Mine(TIP_HEIGHT - 113, MainScript()));
    CBlockIndex* on_tip{n.Mine(1, SideScript(), nullptr, /*salt=*/4)};
    ASSERT_TRUE(on_tip);
    ASSERT_TRUE(n.InvalidateByHand(*on_tip));
    ASSERT_EQ(n.Tip()->nHeight, TIP_HEIGHT);

    for (int height = 0; height <= TIP_HEIGHT; ++height) out.main[height] = n.AtHeight(height)->GetBlockHash();
    out.foreign_marks = n.FailureMarks();
    // Two refused branches of two blocks, a branch of two and the block on the tip invalidated by hand.
    ASSERT_EQ(out.foreign_marks.size(), 7U);
    out.utxo_hash = n.UtxoHash();
    n.Stop();
}

[[noreturn]] void HoldForKill()
{
    while (true) pause();
}

/** Turns the file at path, which this process holds open, full: /dev/full takes the place of each
 *  descriptor on it, so that every later write fails with ENOSPC. False when no descriptor was on it. */
bool MakeOpenFileFull(const fs::path& path)
{
    const fs::path file{fs::weakly_canonical(path)};
    std::vector<int> held;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator{"/proc/self/fd", ec}) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == file && !link_ec) held.push_back(std::stoi(fs::PathToString(entry.path().filename())));
    }
    const int full{open("/dev/full", O_WRONLY | O_CLOEXEC)};
    if (full < 0) return false;
    for (const int fd : held) {
        if (dup2(full, fd) < 0) held.clear();
    }
    close(full);
    return !held.empty();
}

const char* PointName(TemporaryRollbackTestPoint point)
{
    switch (point) {
    case TemporaryRollbackTestPoint::RECORDED: return "recorded";
    case TemporaryRollbackTestPoint::ROLLED_BACK: return "rolled_back";
    case TemporaryRollbackTestPoint::CLEARED: return "cleared";
    case TemporaryRollbackTestPoint::WRITTEN: return "written";
    }
    return "?";
}

//! The child's reports: stopped where asked (kill now), or about to write into the pipe.
constexpr uint32_t REPORT_STOPPED{1};
constexpr uint32_t REPORT_DUMPING{2};

/** The text columns of the dump into the pipe, every field twice: far more than the pipe and the
 *  stream's buffer hold. */
UniValue PipeColumns()
{
    UniValue columns{UniValue::VARR};
    for (int i = 0; i < 2; ++i) {
        for (const char* name : {"txid", "vout", "value", "coinbase", "height", "scriptPubKey"}) columns.push_back(name);
    }
    return columns;
}

/** dumptxoutset path with {"rollback": TARGET_HEIGHT} and the columns when given. */
UniValue DumpParams(const fs::path& path, const std::optional<UniValue>& columns = std::nullopt)
{
    UniValue options{UniValue::VOBJ};
    options.pushKV("rollback", TARGET_HEIGHT);
    if (columns) options.pushKV("format", *columns);
    UniValue params{UniValue::VARR};
    params.push_back(fs::PathToString(path));
    params.push_back(UniValue{});
    params.push_back(std::move(options));
    return params;
}

/**
 * args: the run's directory and where to stop: a rollback step ("recorded", "rolled_back",
 * "cleared", "written": report 1 there and wait), "writing" (report 2 when the chain is rolled back,
 * then dump into the FIFO "pipe", whose reader never reads), "done" or "failed" (a dump that
 * succeeds, or fails as its temporary file "failed.dat.incomplete" turns full, then five blocks mined,
 * report 1 and wait). Checks on the way end the child with a status of their own.
 */
void DumpInChild(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 2) _exit(2);
    const fs::path dir{fs::PathFromString(args[0])};
    const std::string stop{args[1]};
    const SelectedChain selected{ChainType::REGTEST};
    RollbackNode n{dir / "node"};
    if (!n.Start()) _exit(3);
    n.AddConnman();
    RpcTableCaller rpc{RegisterBlockchainRPCs, &n.node};
    rpc.AllowAnyWallet();
    const std::map<uint256, uint32_t> foreign{n.FailureMarks()};
    SetTemporaryRollbackTestHook([&](TemporaryRollbackTestPoint point) {
        if (stop == "writing" && point == TemporaryRollbackTestPoint::ROLLED_BACK) report(REPORT_DUMPING);
        // The dump has created its temporary file by now; it fills up before the first byte reaches it.
        if (stop == "failed" && point == TemporaryRollbackTestPoint::ROLLED_BACK &&
            !MakeOpenFileFull(dir / "failed.dat.incomplete")) {
            _exit(11);
        }
        if (stop != PointName(point)) return;
        report(REPORT_STOPPED);
        HoldForKill();
    });
    if (stop == "writing") {
        rpc.Call("dumptxoutset", DumpParams(dir / "pipe", PipeColumns()));
        _exit(4);
    }
    if (stop == "done") {
        const UniValue result{rpc.Call("dumptxoutset", DumpParams(dir / "done.dat"))};
        if (result["base_height"].getInt<int>() != TARGET_HEIGHT) _exit(5);
    } else if (stop == "failed") {
        const fs::path incomplete{dir / "failed.dat.incomplete"};
        const std::pair<int, std::string> error{rpc.Error("dumptxoutset", DumpParams(dir / "failed.dat"))};
        const std::string message{strprintf("Error writing %s: %s", fs::PathToString(incomplete), SystemErrorText(ENOSPC))};
        if (error != std::make_pair(-1, message)) _exit(6);
        // The temporary file is gone.
        if (fs::exists(fs::symlink_status(incomplete))) _exit(7);
    } else {
        rpc.Call("dumptxoutset", DumpParams(dir / "stopped.dat"));
        _exit(8);
    }
    // Back on the full chain at once, with only the marks that were there before.
    if (n.Tip()->nHeight != TIP_HEIGHT || n.FailureMarks() != foreign || n.RollbackRecords() != 0) _exit(9);
    if (!n.Mine(MINED_AFTER_DUMP, MainScript())) _exit(10);
    report(REPORT_STOPPED);
    HoldForKill();
}
const ChildPartRegistration DUMP_CHILD{"SnapshotRollbackKill.Dump", &DumpInChild};

/** The read end of a FIFO whose pipe holds one page, open before a dump writes into the FIFO. */
class StalledReader
{
    int m_fd{-1};

public:
    explicit StalledReader(const fs::path& path)
    {
        if (mkfifo(fs::PathToString(path).c_str(), 0600) != 0) return;
        m_fd = open(fs::PathToString(path).c_str(), O_RDONLY | O_NONBLOCK);
        if (m_fd >= 0 && fcntl(m_fd, F_SETPIPE_SZ, 4096) < 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~StalledReader()
    {
        if (m_fd >= 0) close(m_fd);
    }
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;

    bool Open() const { return m_fd >= 0; }
    /** The pipe is full: the writer cannot get further. */
    bool Full() const
    {
        int queued{0};
        return ioctl(m_fd, FIONREAD, &queued) == 0 && queued >= fcntl(m_fd, F_GETPIPE_SZ);
    }
};

class SnapshotRollbackKillTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<::TempDir>("tw_dump_rollback_kill");
        MakeRollbackChain(s_dir->path() / "chain", s_chain);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override { ASSERT_EQ(s_chain.main.size(), size_t{TIP_HEIGHT + 1}) << "the chain could not be made"; }

    /** A fresh copy of the chain, for one run. */
    static fs::path CopyChain()
    {
        const fs::path run{s_dir->path() / strprintf("run%d", s_runs++)};
        fs::create_directories(run);
        fs::copy(s_dir->path() / "chain", run / "node", fs::copy_options::recursive);
        return run;
    }

    static inline std::unique_ptr<::TempDir> s_dir;
    static inline int s_runs{0};
    static inline RollbackChain s_chain;
};

TEST_F(SnapshotRollbackKillTest, EveryRestartEndsOnTheFullChainWithOnlyItsOwnInvalidBlocks)
{
    struct Case {
        std::string stop;
        //! The height the restart ends at.
        int height;
        //! Blocks the restart finds marked by an unfinished rollback (none: the rollback was ended).
        std::optional<int> undone;
    };
    // Before the invalidation nothing is marked on disk; the dump's flush writes the rolled-back
    // state (the twenty blocks above the target marked); the undo writes the marks cleared before it
    // forgets the rollback.
    const Case cases[]{
        {"recorded", TIP_HEIGHT, 0},
        {"rolled_back", TIP_HEIGHT, 0},
        {"writing", TIP_HEIGHT, TIP_HEIGHT - TARGET_HEIGHT},
        {"cleared", TIP_HEIGHT, TIP_HEIGHT - TARGET_HEIGHT},
        {"written", TIP_HEIGHT, 0},
        {"done", TIP_HEIGHT + MINED_AFTER_DUMP, std::nullopt},
        {"failed", TIP_HEIGHT + MINED_AFTER_DUMP, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        const fs::path dir{CopyChain()};
        std::optional<StalledReader> reader;
        if (c.stop == "writing") {
            reader.emplace(dir / "pipe");
            ASSERT_TRUE(reader->Open()) << SystemErrorText(errno);
        }
        const ChildCall call{.part = "SnapshotRollbackKill.Dump", .args = {fs::PathToString(dir), c.stop}};
        const KilledChild killed{RunAndKillChildOnReport(
            call,
            [&](uint32_t report) {
                // The writer stands in the dump's write once the pipe is full.
                if (report == REPORT_DUMPING) return WaitUntil([&] { return reader->Full(); });
                return report == REPORT_STOPPED;
            },
            std::chrono::microseconds{0})};
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;
        ASSERT_EQ(killed.last_report, c.stop == "writing" ? REPORT_DUMPING : REPORT_STOPPED);
        reader.reset();

        LogCapture log;
        RollbackNode n{dir / "node"};
        ASSERT_TRUE(n.Start());
        EXPECT_EQ(n.Tip()->nHeight, c.height);
        EXPECT_EQ(n.Tip()->GetAncestor(TIP_HEIGHT)->GetBlockHash(), s_chain.main.at(TIP_HEIGHT));
        EXPECT_EQ(n.FailureMarks(), s_chain.foreign_marks);
        EXPECT_EQ(n.RollbackRecords(), 0U);
        const std::string undone{"Undid a rollback left unfinished by dumptxoutset: "};
        if (c.undone) {
            EXPECT_TRUE(log.Contains(strprintf("%s%d block(s) from block %s on are no longer marked invalid", undone, *c.undone,
                                               s_chain.main.at(TARGET_HEIGHT + 1).ToString())))
                << log.Text();
        } else {
            EXPECT_FALSE(log.Contains(undone));
        }
        EXPECT_TRUE(n.notifications.Fatal().empty());
        if (c.height == TIP_HEIGHT) {
            EXPECT_EQ(n.UtxoHash(), s_chain.utxo_hash);
        }
        n.Stop();
        // Nothing left for a second start to undo.
        LogCapture again;
        ASSERT_TRUE(n.Start());
        EXPECT_EQ(n.Tip()->nHeight, c.height);
        EXPECT_FALSE(again.Contains(undone));
    }
}

namespace {
//! The refusal of a user's chain edit while a rollback dump lasts.
const std::pair<int, std::string> REFUSED_DURING_ROLLBACK{
    -1, "A rollback dump is in progress: dumptxoutset has rolled the chain back for a while and would undo this when it ends. "
        "Try again once it has finished."};

UniValue HashParam(const uint256& hash)
{
    UniValue params{UniValue::VARR};
    params.push_back(hash.GetHex());
    return params;
}

/** A copy of the chain started in this process, with the connection manager a dump suspends and a
 *  caller for the dump. */
struct LocalDumpNode {
    const SelectedChain selected{ChainType::REGTEST};
    fs::path dir;
    RollbackNode n;
    RpcTableCaller dumper{RegisterBlockchainRPCs, &n.node};

    explicit LocalDumpNode(fs::path run) : dir{std::move(run)}, n{dir / "node"} { dumper.AllowAnyWallet(); }

    bool Start()
    {
        if (!n.Start()) return false;
        n.AddConnman();
        return true;
    }
    /** The dump rolled back to TARGET_HEIGHT, into a file. */
    UniValue Dump() { return dumper.Call("dumptxoutset", DumpParams(dir / "dump.dat")); }
};
} // namespace

// Held at the rolled-back chain, the dump meets a user's invalidateblock, reconsiderblock and
// preciousblock, of a rolled-back block or not: each is refused and changes nothing, and the dump
// ends on the full chain with only the marks it found. Afterwards the same commands work and stand.
TEST_F(SnapshotRollbackKillTest, AUsersChainEditsAreRefusedWhileTheRollbackLasts)
{
    LocalDumpNode local{CopyChain()};
    ASSERT_TRUE(local.Start());
    RollbackNode& n{local.n};
    RpcTableCaller user{RegisterBlockchainRPCs, &n.node};
    std::promise<void> rolled_back;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    SetTemporaryRollbackTestHook([&](TemporaryRollbackTestPoint point) {
        if (point != TemporaryRollbackTestPoint::ROLLED_BACK) return;
        rolled_back.set_value();
        released.wait();
    });
    UniValue result;
    std::thread dump{[&] { result = local.Dump(); }};
    const bool held{rolled_back.get_future().wait_for(TEST_EVENT_DEADLINE) == std::future_status::ready};
    if (held) {
        EXPECT_EQ(n.Tip()->nHeight, TARGET_HEIGHT);
        const std::map<uint256, uint32_t> rolled_back_marks{n.FailureMarks()};
        const uint256& foreign{s_chain.foreign_marks.begin()->first};
        struct Case {
            const char* method;
            uint256 block;
        };
        const Case cases[]{
            {"invalidateblock", s_chain.main.at(110)},
            {"invalidateblock", s_chain.main.at(90)},
            {"reconsiderblock", s_chain.main.at(TARGET_HEIGHT + 1)},
            {"reconsiderblock", foreign},
            {"preciousblock", s_chain.main.at(110)},
            {"preciousblock", s_chain.main.at(90)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string{c.method} + " " + c.block.ToString());
            EXPECT_EQ(user.Error(c.method, HashParam(c.block)), REFUSED_DURING_ROLLBACK);
            EXPECT_EQ(n.Tip()->nHeight, TARGET_HEIGHT);
            EXPECT_EQ(n.FailureMarks(), rolled_back_marks);
        }
    }
    release.set_value();
    dump.join();
    SetTemporaryRollbackTestHook({});
    ASSERT_TRUE(held);
    EXPECT_EQ(result["base_height"].getInt<int>(), TARGET_HEIGHT);
    EXPECT_EQ(n.Tip()->GetBlockHash(), s_chain.main.at(TIP_HEIGHT));
    EXPECT_EQ(n.FailureMarks(), s_chain.foreign_marks);

    // Once the dump has ended, the command takes effect, and stays across a restart.
    EXPECT_TRUE(user.Call("invalidateblock", HashParam(s_chain.main.at(110))).isNull());
    EXPECT_EQ(n.Tip()->GetBlockHash(), s_chain.main.at(109));
    n.Stop();
    ASSERT_TRUE(n.Start());
    EXPECT_EQ(n.Tip()->GetBlockHash(), s_chain.main.at(109));
    EXPECT_EQ(n.FailureMarks().at(s_chain.main.at(110)), uint32_t{BLOCK_FAILED_VALID});
    n.Stop();
}

// A user's edit that runs when a rollback dump comes holds the rollback off until it ends, so that
// the dump rolls back from the chain the edit left and its end keeps the edit: block 110 invalidated
// by hand as the dump waits to begin stays invalid, and the chain ends at 109.
TEST_F(SnapshotRollbackKillTest, AUsersEditMadeAsTheRollbackComesStandsAfterIt)
{
    LocalDumpNode local{CopyChain()};
    ASSERT_TRUE(local.Start());
    RollbackNode& n{local.n};
    std::atomic<bool> editing{false};
    std::atomic<bool> recorded{false};
    std::atomic<bool> recorded_while_editing{false};
    SetTemporaryRollbackTestHook([&](TemporaryRollbackTestPoint point) {
        if (point != TemporaryRollbackTestPoint::RECORDED) return;
        recorded_while_editing = editing.load();
        recorded = true;
    });
    UniValue result;
    std::thread dump;
    const bool ran{n.Chainman().RunUnlessTemporarilyRolledBack([&] {
        editing = true;
        dump = std::thread{[&] { result = local.Dump(); }};
        // The dump suspends the network just before its rollback begins; it must wait for this edit.
        EXPECT_TRUE(WaitUntil([&] { return !n.node.connman->GetNetworkActive(); }));
        EXPECT_FALSE(WaitUntil([&] { return recorded.load(); }, std::chrono::milliseconds{200}));
        EXPECT_TRUE(n.InvalidateByHand(*n.Lookup(s_chain.main.at(110))));
        editing = false;
    })};
    dump.join();
    SetTemporaryRollbackTestHook({});
    EXPECT_TRUE(ran);
    EXPECT_TRUE(recorded);
    EXPECT_FALSE(recorded_while_editing);
    EXPECT_EQ(result["base_height"].getInt<int>(), TARGET_HEIGHT);
    EXPECT_EQ(n.Tip()->GetBlockHash(), s_chain.main.at(109));
    const std::map<uint256, uint32_t> marks{n.FailureMarks()};
    EXPECT_EQ(marks.at(s_chain.main.at(110)), uint32_t{BLOCK_FAILED_VALID});
    for (int height = 111; height <= TIP_HEIGHT; ++height) EXPECT_EQ(marks.at(s_chain.main.at(height)), uint32_t{BLOCK_FAILED_CHILD}) << height;
    for (int height = TARGET_HEIGHT + 1; height < 110; ++height) EXPECT_FALSE(marks.contains(s_chain.main.at(height))) << height;
    n.Stop();
}

} // namespace
} // namespace rpc_blockchain_snapshot_kill_tests

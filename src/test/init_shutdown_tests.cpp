// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/run_command.h>
#include <common/system.h>
#include <init.h>
#include <interfaces/chain.h>
#include <kernel/context.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <node/context.h>
#include <node/mempool_persist.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/mining.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <test/util/threads.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/thread.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A chain client that records its calls and can throw from flush or stop, or block in flush. */
class InitShutdownClient : public interfaces::ChainClient
{
public:
    // The vector is held by reference and the destructor still writes to it, so it has to outlive
    // the client.
    explicit InitShutdownClient(std::vector<std::string>& calls, std::string name) : m_calls{calls}, m_name{std::move(name)} {}
    // Recording the release lets a test see when the node destroys its clients relative to their
    // flush and stop calls.
    ~InitShutdownClient() override { m_calls.push_back(m_name + ".released"); }

    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void flush() override
    {
        // Recorded before the block and the throw below, so a call that gets stuck or fails still
        // shows up in the list.
        m_calls.push_back(m_name + ".flush");
        if (m_block_flush) {
            // Tells the test that the flush step is reached, then parks this thread until the test
            // fulfils m_release_flush. A promise takes a value only once, so a blocking client can
            // be flushed only once; a second flush would throw std::future_error.
            m_flush_entered.set_value();
            m_release_future.wait();
        }
        // The client's name goes into the message, which lets a test find the failure of one
        // particular client in the log, such as "a flush broke".
        if (m_throw_flush) throw std::runtime_error{m_name + " flush broke"};
    }
    void stop() override
    {
        m_calls.push_back(m_name + ".stop");
        if (m_throw_stop) throw std::runtime_error{m_name + " stop broke"};
    }
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}

    bool m_throw_flush{false};
    bool m_throw_stop{false};
    bool m_block_flush{false};
    std::promise<void> m_flush_entered;
    // Has to stay declared before m_release_future, whose initializer calls get_future() on it;
    // members are initialized in declaration order.
    std::promise<void> m_release_flush;
    //! Taken before any thread runs, so that waiting never races with the release.
    std::shared_future<void> m_release_future{m_release_flush.get_future()};

private:
    std::vector<std::string>& m_calls;
    std::string m_name;
};

/** Adds what start-up creates before the servers: kernel and signing contexts, the scheduler with
 *  its thread, and the validation signals. */
void InitShutdownAddProcessStage(node::NodeContext& node)
{
    node.kernel = std::make_unique<kernel::Context>();
    node.ecc_context = std::make_unique<SigningContextGuard>();
    node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*node.scheduler};
    // The lambda captures the scheduler object itself, not the unique_ptr in the node. The object
    // must therefore stay alive until this thread has left RunServiceLoop() and been joined.
    scheduler.m_service_thread = std::thread{&util::TraceThread, "scheduler", [&scheduler] { scheduler.RunServiceLoop(); }};
    // Comes last because its task runner is built on the scheduler created above.
    node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
}

// Checks that every listed member is null or empty after a shutdown. Members that a test never
// filled pass too, so the same check serves a bare node, one with only the process stage and one
// with a whole chain.
void InitShutdownExpectEmptied(const node::NodeContext& node)
{
    EXPECT_FALSE(node.kernel);
    EXPECT_FALSE(node.ecc_context);
    EXPECT_FALSE(node.scheduler);
    EXPECT_FALSE(node.validation_signals);
    EXPECT_FALSE(node.mempool);
    EXPECT_FALSE(node.chainman);
    EXPECT_FALSE(node.fee_estimator);
    EXPECT_FALSE(node.connman);
    EXPECT_FALSE(node.banman);
    EXPECT_FALSE(node.addrman);
    EXPECT_TRUE(node.chain_clients.empty());
}

// Counts matching log lines, not occurrences: a line that holds the text twice counts once.
size_t InitShutdownCount(const LogCapture& capture, const std::string& text)
{
    return std::count_if(capture.lines.begin(), capture.lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

/** Shutdown stops RPC, which looks for this process's cookie: the cookie path points into a test
 *  directory, so nothing of a real node's is read. */
class InitShutdownTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectBaseParams(ChainType::REGTEST);
        // Nothing in this fixture creates the file, so the path names a cookie that does not
        // exist.
        m_forced.Force("-rpccookiefile", fs::PathToString(m_cookie_dir / "cookie"));
    }
    // A node interrupted here and never shut down must not keep the programs of later tests from starting.
    void TearDown() override { ResetRunningCommandsInterrupt(); }

    ::TempDir m_cookie_dir{"tw_init_shutdown_cookie"};
    // Declared after m_cookie_dir and therefore destroyed before it: the directory exists for as
    // long as this object does.
    ForcedSettings m_forced;
};

// Runs Shutdown twice on a node that has nothing but its arguments. Only g_pid_file_written
// differs between the two calls, so that flag alone decides whether the file is removed.
TEST_F(InitShutdownTest, FailedStartLeavesAForeignPidFileAlone)
{
    // A start-up that stopped before writing its pid file: the file there belongs to someone else.
    ::TempDir dir{"tw_init_shutdown"};
    ArgsManager args;
    const fs::path pid_path{dir / "other.pid"};
    args.ForceString("-pid", fs::PathToString(pid_path));
    std::ofstream{pid_path} << "12345\n";
    node::NodeContext node;
    node.args = &args;

    // The flag is process-wide, so it is set explicitly here and put back to false after the
    // second call, to keep it from reaching later tests.
    g_pid_file_written = false;
    LogCapture capture;
    // All the other node members are still null here, as after a very early failure; the shutdown
    // must still get through to its last log line.
    Shutdown(node);
    EXPECT_TRUE(fs::exists(pid_path));
    EXPECT_EQ(InitShutdownCount(capture, "Shutdown: In progress..."), 1u);
    EXPECT_EQ(InitShutdownCount(capture, "Shutdown: done"), 1u);
    InitShutdownExpectEmptied(node);

    // Once this process wrote it, a later (non-overlapping) shutdown removes it.
    g_pid_file_written = true;
    // The node was already emptied by the first call. The count of 2 below shows that a finished
    // shutdown does not block a later one.
    Shutdown(node);
    g_pid_file_written = false;
    EXPECT_FALSE(fs::exists(pid_path));
    EXPECT_EQ(InitShutdownCount(capture, "Shutdown: done"), 2u);
}

TEST_F(InitShutdownTest, ProcessStageIsStoppedAndReleased)
{
    ArgsManager args;
    // A false -pid gives an empty pid file path, which keeps pid files out of this test.
    args.ForceSetting("-pid", false);
    node::NodeContext node;
    node.args = &args;
    InitShutdownAddProcessStage(node);
    std::promise<void> ran;
    node.scheduler->scheduleAfter([&] { ran.set_value(); }, std::chrono::milliseconds{0});
    // Waiting for a task with no delay proves that the service thread is up. Without it the check
    // below could run before the new thread has entered its loop.
    ran.get_future().wait();
    ASSERT_TRUE(node.scheduler->AreThreadsServicingQueue());

    // The interrupt ends this node's programs; once it is shut down, the process may start programs again.
    InterruptNode(node);
    // RunCommandParseJSON takes no node, so the interrupt reaches it through process-wide state.
    // Shutdown has to clear that state for the same command to succeed at the end of the test.
    EXPECT_THROW(RunCommandParseJSON("echo {}"), RunCommandInterrupted);
    Shutdown(node);
    InitShutdownExpectEmptied(node);
    EXPECT_EQ(RunCommandParseJSON("echo {}").write(), "{}");
}

// One combination of settings for the chain test. The mempool file is expected only when
// persistence is on and the pool's load has finished; the name labels failures through
// SCOPED_TRACE.
struct InitShutdownChainCase {
    const char* name;
    bool persist;
    bool load_finished;
    bool expect_mempool_file;
};

TEST_F(InitShutdownTest, ChainStageIsFlushedSavedAndReleased)
{
    const InitShutdownChainCase cases[]{
        {"persisting", true, true, true},
        {"-persistmempool=0", false, true, false},
        {"load not finished", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::TempDir dir{"tw_init_shutdown_chain"};
        // Lives outside the inner block because the hash is compared after the first node is gone.
        std::optional<interfaces::BlockRef> mined;
        {
            kernel::MemPoolOptions pool_options;
            pool_options.require_standard = false;
            // The inner block destroys this node before the same directory is opened again below.
            MiningTestNode chain{dir.path(), pool_options};
            node::NodeContext& node{chain.node};
            chain.args.ForceString("-datadir", fs::PathToString(dir.path()));
            chain.args.ForceSetting("-persistmempool", c.persist);
            chain.args.ForceSetting("-pid", false);
            InitShutdownAddProcessStage(node);
            node.mempool->SetLoadFinished(c.load_finished);
            // Three blocks on a fresh regtest chain give the height of 3 checked after reopening.
            // The script is OP_0 followed by a 20-byte push, the form of a version 0 witness key
            // hash output.
            mined = MineThroughInterface(chain.Mining(), chain.Consensus(), 3, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x42));
            ASSERT_TRUE(mined);
            // The mining interface is dropped before the shutdown takes apart the chain state it
            // worked on.
            node.mining.reset();
            // With the parent directory in place, a missing file afterwards means that the
            // shutdown chose not to write it, not that it had nowhere to put it.
            fs::create_directories(node::MempoolFilePath(chain.args).parent_path());
            // Rules out a file left from start-up or mining, so whatever is found after Shutdown
            // was written by it.
            ASSERT_FALSE(fs::exists(node::MempoolFilePath(chain.args)));

            LogCapture capture;
            Shutdown(node);
            InitShutdownExpectEmptied(node);
            EXPECT_EQ(fs::exists(node::MempoolFilePath(chain.args)), c.expect_mempool_file);
            EXPECT_EQ(InitShutdownCount(capture, "failed"), 0u);
        }

        // Everything reached the disk: a node reopened on the directory has the mined tip as its
        // coins' best block.
        RegtestTestNode reopened{dir.path()};
        reopened.use_xor = true;
        ASSERT_TRUE(reopened.Load());
        // Guards the reads of the chain state below. It is declared after the reopened node, so it
        // is released before that node is destroyed.
        LOCK(cs_main);
        // The coins' best block is compared as well as the height, because block files and index
        // could be on disk while the coins cache was never flushed.
        EXPECT_EQ(reopened.chainstate->CoinsTip().GetBestBlock(), mined->hash);
        EXPECT_EQ(reopened.chainstate->m_chain.Height(), 3);
    }
}

TEST_F(InitShutdownTest, ChainClientFailuresAreLoggedAndShutdownGoesOn)
{
    ::TempDir dir{"tw_init_shutdown_clients"};
    ArgsManager args;
    const fs::path pid_path{dir / "mine.pid"};
    args.ForceString("-pid", fs::PathToString(pid_path));
    std::ofstream{pid_path} << "1\n";
    node::NodeContext node;
    node.args = &args;
    InitShutdownAddProcessStage(node);

    // Destroyed before the node, as it is declared later. The clients must therefore be released
    // by Shutdown itself, since their destructors append to this vector.
    std::vector<std::string> calls;
    auto broken{std::make_unique<InitShutdownClient>(calls, "a")};
    // Client "a" fails in both steps: this shows that a failed flush skips neither the next
    // client's flush nor the same client's stop.
    broken->m_throw_flush = true;
    broken->m_throw_stop = true;
    node.chain_clients.push_back(std::move(broken));
    node.chain_clients.push_back(std::make_unique<InitShutdownClient>(calls, "b"));

    // Marks the file as this process's own, so its removal below shows that the shutdown got past
    // the client failures.
    g_pid_file_written = true;
    LogCapture capture;
    Shutdown(node);
    g_pid_file_written = false;

    // Both loops reach every client, in list order, and the clients are released in list order.
    EXPECT_EQ(calls, (std::vector<std::string>{"a.flush", "b.flush", "a.stop", "b.stop", "a.released", "b.released"}));
    EXPECT_EQ(InitShutdownCount(capture, "a flush broke"), 1u);
    EXPECT_EQ(InitShutdownCount(capture, "a stop broke"), 1u);
    EXPECT_EQ(InitShutdownCount(capture, "Shutdown: done"), 1u);
    EXPECT_FALSE(fs::exists(pid_path));
    InitShutdownExpectEmptied(node);
}

TEST_F(InitShutdownTest, OverlappingCallReturnsAtOnce)
{
    ArgsManager args;
    args.ForceSetting("-pid", false);
    node::NodeContext node;
    node.args = &args;
    InitShutdownAddProcessStage(node);
    std::vector<std::string> calls;
    auto blocking{std::make_unique<InitShutdownClient>(calls, "slow")};
    blocking->m_block_flush = true;
    // Moving the unique_ptr into the node does not move the client, so this reference stays valid
    // until Shutdown releases the client.
    InitShutdownClient& client{*blocking};
    node.chain_clients.push_back(std::move(blocking));

    LogCapture capture;
    std::future<void> entered{client.m_flush_entered.get_future()};
    std::thread first{[&] { Shutdown(node); }};
    // From here the first call is held in its flush until the release below, so the overlap is
    // certain and does not depend on timing.
    entered.wait();

    // The first call is inside its flush step: the second one does nothing at all.
    Shutdown(node);
    // The first thread is parked, so nothing resets these members while they are read.
    EXPECT_TRUE(node.scheduler);
    EXPECT_TRUE(node.validation_signals);
    // Needed for the comparison below to mean something: with no match at all, find and rfind
    // would both return npos and compare equal.
    EXPECT_NE(capture.Text().find("Shutdown: In progress..."), std::string::npos);
    const std::string so_far{capture.Text()};
    // The first and the last match are at the same position, so the text occurs exactly once and
    // the second call logged no start of its own.
    EXPECT_EQ(so_far.find("Shutdown: In progress..."), so_far.rfind("Shutdown: In progress..."));

    // Lets the first call go on to release the client, so the reference must not be used after
    // this.
    client.m_release_flush.set_value();
    // The node belongs to the first thread until it is joined; only then may its members be
    // inspected.
    first.join();
    InitShutdownExpectEmptied(node);
    EXPECT_EQ(InitShutdownCount(capture, "Shutdown: In progress..."), 1u);
    EXPECT_EQ(InitShutdownCount(capture, "Shutdown: done"), 1u);
}

TEST_F(InitShutdownTest, ShutdownNotifyWithoutAThreadIsDroppedAndTheInterruptGoesOn)
{
    ::TempDir dir{"tw_init_shutdown_notify"};
    // Quoted because the path becomes part of a shell command line.
    const std::string marker{QuoteForShell(fs::PathToString(dir / "ran"))};
    ArgsManager args;
    // The lambda is called on the spot to build one array setting with two commands. The first
    // leaves a file as proof that it ran, the second leaves a log line because it fails.
    args.ForceSetting("-shutdownnotify", [&] {
        UniValue commands{UniValue::VARR};
        commands.push_back("touch " + marker);
        commands.push_back("exit 1");
        return commands;
    }());
    node::NodeContext node;
    node.args = &args;
    LogCapture log;
    {
        // Thread creation fails only inside this block, so the second interrupt below can start
        // its threads again.
        NoNewThreads no_threads;
        InterruptNode(node);
    }
    // 11 is EAGAIN on Linux, the error reported when a thread cannot be created.
    const std::string dropped{"[warning] Dropped -shutdownnotify command (cannot start a thread: Resource temporarily unavailable (11)): "};
    // The whole log is compared: one warning per command, in the order of the setting, and nothing
    // else.
    EXPECT_EQ(log.lines, (std::vector<std::string>{dropped + "touch " + marker + "\n", dropped + "exit 1\n"}));
    EXPECT_FALSE(fs::exists(dir / "ran"));

    // With threads, both run and have finished when the interrupt returns.
    log.lines.clear();
    InterruptNode(node);
    EXPECT_TRUE(fs::exists(dir / "ran"));
    // system() returns the raw wait status, which holds the exit code in its second byte: exit
    // code 1 gives 1 * 256 = 256. The successful touch logs nothing.
    EXPECT_EQ(log.lines, std::vector<std::string>{"[warning] runCommand error: system(exit 1) returned 256\n"});
}

TEST_F(InitShutdownTest, SoftwareExpiredNoticeReplacesTheWarningAndShowsAnError)
{
    ::TempDir dir{"tw_init_shutdown_expiry"};
    MiningTestNode chain{dir.path()};
    struct Shown {
        std::string text;
        std::string caption;
        unsigned int style;
    };
    std::vector<Shown> shown;
    auto conn{g_ui_notifier.ThreadSafeMessageBox_connect([&](const bilingual_str& message, const std::string& caption, unsigned int style) {
        shown.push_back({message.original, caption, style});
        return false;
    })};
    SoftwareExpiryWarning(chain.node);
    SoftwareExpiredNotice(chain.node);
    // The notifier is process-wide and the callback refers to a local vector, so it is
    // disconnected before that vector goes away.
    conn.disconnect();

    const std::string text{"This software is expired, and may be out of consensus. You must choose to upgrade or override this expiration."};
    const std::vector<bilingual_str> warnings{chain.node.warnings->AllMessages()};
    // Both calls set a warning, yet one is left: the notice took the place of the earlier text
    // instead of adding to it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].original, text);
    // Message boxes add up where warnings replace each other, so the notice's box is the second
    // entry.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, text);
    EXPECT_EQ(shown[1].caption, "Error");
    EXPECT_EQ(shown[1].style, 0x402u);
}

TEST_F(InitShutdownTest, DiskSpaceCheckLeavesANodeWithRoomRunning)
{
    ::TempDir dir{"tw_init_shutdown_disk"};
    ArgsManager args;
    args.ForceString("-datadir", fs::PathToString(dir.path()));
    util::SignalInterrupt shutdown;
    node::NodeContext node;
    node.args = &args;
    node.shutdown_signal = &shutdown;
    bool requested{false};
    // Records the request instead of raising the signal, so the test can tell whether the check
    // asked for a shutdown.
    node.shutdown_request = [&] {
        requested = true;
        return true;
    };
    // 52'428'800 bytes are 50 MiB (50 * 1,048,576). On a nearly full disk a shutdown request would
    // be the right result, so the test is skipped there, not failed.
    if (!HasFreeDiskSpace(args.BlocksDirPath(), 52'428'800)) GTEST_SKIP() << "the test directory has under 100 MiB free";
    LogCapture capture;
    PeriodicDiskSpaceCheck(args, node);
    EXPECT_FALSE(requested);
    EXPECT_EQ(InitShutdownCount(capture, "lack of disk space"), 0u);
}

} // namespace

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/context.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <sync.h>
#include <test/util/chainselect.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Clears the process-wide shutdown signal when a test ends (the tests of a suite share a process).
 *  Declare it before the contexts, so that it goes after them. */
struct NodeContextSignalReset {
    NodeContextSignalReset() { g_shutdown.reset(); }
    ~NodeContextSignalReset() { g_shutdown.reset(); }
};

/** A chain client that records its destruction. */
class NodeContextClient : public interfaces::ChainClient
{
public:
    NodeContextClient(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    ~NodeContextClient() override { m_log.push_back(m_name); }
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void flush() override {}
    void stop() override {}
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

TEST(NodeContextTest, FreshContextIsEmptyAndDestroysWithoutInit)
{
    NodeContextSignalReset reset;
    std::vector<std::string> released;
    {
        node::NodeContext node;
        EXPECT_EQ(node.exit_status.load(), 0);
        ASSERT_TRUE(node.rpc_interruption_point);
        node.rpc_interruption_point(); // a no-op
        EXPECT_FALSE(node.shutdown_request);
        EXPECT_EQ(node.shutdown_signal, nullptr);
        EXPECT_EQ(node.args, nullptr);
        EXPECT_EQ(node.init, nullptr);
        EXPECT_FALSE(node.kernel || node.ecc_context || node.addrman || node.connman || node.mempool ||
                     node.netgroupman || node.fee_estimator || node.chainman || node.banman || node.scheduler ||
                     node.notifications || node.validation_signals || node.warnings);
        EXPECT_TRUE(node.chain_clients.empty());
        EXPECT_FALSE(node.background_init_thread.joinable());

        // Owned members still present at destruction are released; chain clients in list order.
        node.warnings = std::make_unique<node::Warnings>();
        node.chain_clients.push_back(std::make_unique<NodeContextClient>(released, "first"));
        node.chain_clients.push_back(std::make_unique<NodeContextClient>(released, "second"));
    }
    EXPECT_EQ(released, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(g_shutdown.has_value());
}

TEST(NodeContextTest, PeerComponentsReleasedInReverseOrder)
{
    // The connection manager refers to the address manager and the group manager, and the address
    // manager to the group manager: the declaration order releases each before what it uses (a
    // wrong order is a use after free under the address sanitizer); the ban list outlives them.
    TempDir dir{"node_context_peers"};
    const fs::path ban_file{dir.path() / "banlist.json"};
    const fs::path ban_base{dir.path() / "banlist"};
    const auto file_text = [&] {
        std::ifstream in{ban_file};
        return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    };
    const SelectedChain chain{ChainType::REGTEST};
    {
        node::NodeContext node;
        node.netgroupman = std::make_unique<const NetGroupManager>(std::vector<bool>{});
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, *node.netgroupman, Params());
        node.banman = std::make_unique<BanMan>(ban_base, nullptr, 86400);
        node.banman->Ban(CSubNet{LookupHost("192.0.2.1", false).value()});
    }
    EXPECT_NE(file_text().find("192.0.2.1"), std::string::npos);
}

TEST(NodeContextTest, InitContextBindsTheShutdownSignal)
{
    NodeContextSignalReset reset;
    node::NodeContext node;
    InitContext(node);
    ASSERT_TRUE(g_shutdown.has_value());
    EXPECT_EQ(node.shutdown_signal, &*g_shutdown);
    EXPECT_EQ(node.args, &g_args_manager);
    ASSERT_TRUE(node.shutdown_request);

    EXPECT_FALSE(ShutdownRequested(node));
    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(ShutdownRequested(node));
    EXPECT_TRUE(g_shutdown->IsInterrupted());
    // A second request is harmless; the waiting main thread reads the token.
    EXPECT_TRUE(node.shutdown_request());
    EXPECT_TRUE(ShutdownRequested(node));
    EXPECT_TRUE(g_shutdown->Wait());
}

TEST(NodeContextTest, ShutdownRequestWakesTipWaiters)
{
    using namespace std::chrono_literals;
    NodeContextSignalReset reset;
    node::NodeContext node;
    InitContext(node);
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);

    std::atomic<bool> waiting{false};
    std::chrono::steady_clock::duration waited{};
    bool saw_shutdown{false};
    std::thread waiter{[&] {
        node::KernelNotifications& notifications{*node.notifications};
        WAIT_LOCK(notifications.m_tip_mutex, lock);
        waiting = true;
        const auto start{std::chrono::steady_clock::now()};
        saw_shutdown = notifications.m_tip_changed.wait_for(lock, 60s, [&] { return ShutdownRequested(node); });
        waited = std::chrono::steady_clock::now() - start;
    }};
    while (!waiting) std::this_thread::yield();
    // The request takes the tip lock, so it cannot notify before the waiter is waiting.
    EXPECT_TRUE(node.shutdown_request());
    waiter.join();
    EXPECT_TRUE(saw_shutdown);
    EXPECT_LT(waited, 30s) << "the waiter was not woken";
}

TEST(NodeContextTest, DaemonInitObject)
{
    NodeContextSignalReset reset;
    node::NodeContext node;
    std::unique_ptr<interfaces::Init> init{interfaces::CreateDaemonInit(node)};
    ASSERT_TRUE(init);
    EXPECT_EQ(node.init, init.get());
    // It ran InitContext.
    ASSERT_TRUE(g_shutdown.has_value());
    EXPECT_EQ(node.shutdown_signal, &*g_shutdown);
    EXPECT_EQ(node.args, &g_args_manager);
    EXPECT_FALSE(ShutdownRequested(node));

    // The node interface works on this context.
    std::unique_ptr<interfaces::Node> front_end{init->makeNode()};
    ASSERT_TRUE(front_end);
    EXPECT_EQ(front_end->context(), &node);

    std::unique_ptr<interfaces::Echo> echo{init->makeEcho()};
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->echo("a text\nwith two lines"), "a text\nwith two lines");
    EXPECT_EQ(echo->echo(""), "");
    EXPECT_EQ(init->getIpc(), nullptr);
    EXPECT_FALSE(init->ipcListenAllowed());

    // A process that offers nothing gets empty answers from the base class.
    struct Bare : interfaces::Init {
    } bare;
    EXPECT_EQ(bare.makeNode(), nullptr);
    EXPECT_EQ(bare.makeEcho(), nullptr);
    EXPECT_EQ(bare.getIpc(), nullptr);
    EXPECT_FALSE(bare.ipcListenAllowed());
}

TEST(NodeContextDeathTest, BrokenInvariantsStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One context per process passes InitContext.
    EXPECT_DEATH(
        {
            node::NodeContext first;
            node::NodeContext second;
            InitContext(first);
            InitContext(second);
        },
        "Assertion `!g_shutdown' failed");
    EXPECT_DEATH(
        {
            node::NodeContext node;
            ShutdownRequested(node);
        },
        "Assertion `node.shutdown_signal' failed");
    // A context destroyed while the "initload" thread is still joinable ends the process.
    EXPECT_DEATH(
        {
            node::NodeContext node;
            node.background_init_thread = std::thread{[] {}};
        },
        "");
}

} // namespace

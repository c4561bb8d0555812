// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/server.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <httprpc.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/request.h>
#include <test/util/check_failure.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

/** Runs f and returns the JSON-RPC error object it throws (null when none). */
template <typename F>
UniValue CtlRpcError(F&& f)
{
    // Only a thrown UniValue is caught, so any other exception type leaves this helper and fails
    // the test instead of passing for an RPC error. A null result means that f returned normally.
    try {
        f();
    } catch (const UniValue& e) {
        return e;
    }
    return UniValue{};
}

UniValue CtlJson(const std::string& text)
{
    UniValue v;
    // The std::runtime_error is deliberately no UniValue: CtlRpcError lets it through, so a typo
    // in a test's JSON cannot look like an error from the command.
    if (!v.read(text)) throw std::runtime_error("bad JSON in test: " + text);
    return v;
}

/** A fresh lifecycle, warm-up ended and the authentication state empty; undone afterwards. */
class RpcControlTest : public ::testing::Test
{
protected:
    // Requests from Call() hold a plain pointer to this member, so they must not outlive the
    // fixture.
    node::NodeContext m_node;
    // Atomic because "stop" may run on another thread, as in StopWaitEndsWhenRpcIsInterrupted,
    // while the test thread reads the count.
    std::atomic<int> m_shutdown_requests{0};
    // The hook reads this on each call, so a test can flip it to false after SetUp to simulate a
    // shutdown request that fails.
    bool m_shutdown_result{true};
    ForcedSettings m_settings;

    void SetUp() override
    {
        SelectBaseParams(ChainType::REGTEST);
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        // Warm-up is ended only while it is still on, so SetUp works whether or not an earlier
        // test has already ended it.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        GetLogger().EnableCategory(VLog::RPC);
        m_node.shutdown_request = [this] {
            ++m_shutdown_requests;
            return m_shutdown_result;
        };
    }
    void TearDown() override
    {
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        m_settings.Clear();
        GetLogger().DisableCategory(VLog::RPC);
    }
    JSONRPCRequest Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest req;
        req.strMethod = method;
        req.params = CtlJson(params);
        // The std::any holds a node::NodeContext pointer, not a copy of the node, so later changes
        // to m_node's hooks are seen by the command. Tests assign an empty std::any to act as a
        // caller without a node.
        req.context = &m_node;
        return req;
    }
    UniValue Execute(const std::string& method, const std::string& params = "[]")
    {
        // The command table is called directly on the calling thread, with no HTTP layer between.
        // Errors therefore arrive as thrown UniValue objects, and authUser stays unset unless a
        // test fills it in.
        return g_rpc_command_table.execute(Call(method, params));
    }
};

/** Counts the timers it makes and the timers destroyed; runs nothing by itself. */
class CtlFakeTimers : public RPCTimerInterface
{
public:
    struct Timer : RPCTimerBase {
        CtlFakeTimers& owner;
        std::function<void()> func;
        int64_t millis;
        // The timer enters itself in its owner's list and the destructor takes it out again, so
        // the owner must outlive each of its timers.
        Timer(CtlFakeTimers& o, std::function<void()> f, int64_t ms) : owner{o}, func{std::move(f)}, millis{ms} { owner.live.push_back(this); }
        ~Timer() override
        {
            std::erase(owner.live, this);
            ++owner.destroyed;
        }
    };
    // These pointers do not own anything; the list mirrors which timers exist at this moment.
    std::vector<Timer*> live;
    int destroyed{0};
    const char* Name() override { return "fake"; }
    // The caller takes over the raw pointer. No test deletes a timer itself, so each change in the
    // destroyed count comes from the RPC code.
    RPCTimerBase* NewTimer(std::function<void()> func, int64_t millis) override { return new Timer(*this, std::move(func), millis); }
};

TEST_F(RpcControlTest, ControlCommandsAreRegisteredAtProgramStart)
{
    const std::vector<std::string> names{g_rpc_command_table.listCommands()};
    for (const char* name : {"getrpcinfo", "getrpcwhitelist", "help", "stop", "uptime"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // The whole list groups them under their category; "stop"'s wait stays out of help.
    const std::string all{Execute("help").get_str()};
    EXPECT_NE(all.find("== Control ==\ngetrpcinfo\ngetrpcwhitelist\nhelp ( \"command\" )\nstop\nuptime"), std::string::npos) << all;
    EXPECT_EQ(Execute("help", R"(["uptime"])").get_str(),
              "uptime\n\nReturns the total uptime of the server.\n\nResult:\nn    (numeric) The number of seconds that the server has been running\n\n"
              "Examples:\n> tarnwick-cli uptime \n"
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"curltest\", \"method\": \"uptime\", \"params\": []}' "
              "-H 'content-type: application/json' http://127.0.0.1:53332/\n");
    EXPECT_EQ(Execute("help", R"(["stop"])").get_str(),
              "stop\n\nRequest a graceful shutdown of Tarnwick.\n\nResult:\n\"str\"    (string) A string with the content 'Tarnwick stopping'\n");
    // An unknown name is answered with ordinary text, not with an error, in contrast to the
    // argument of the wrong type at the end of this test.
    EXPECT_EQ(Execute("help", R"(["nosuch"])").get_str(), "help: unknown command: nosuch");
    // The argument map of every command, not a text.
    const UniValue map{Execute("help", R"(["dump_all_command_conversions"])")};
    ASSERT_TRUE(map.isArray());
    bool stop_wait{false};
    // Rows are compared in serialized form, so position, name and flag must all match. One
    // matching row anywhere in the map is enough.
    for (const UniValue& row : map.get_values()) stop_wait |= row.write() == R"(["stop",0,"wait",false])";
    EXPECT_TRUE(stop_wait);
    EXPECT_EQ(CtlRpcError([&] { Execute("help", "[5]"); })["code"].getInt<int>(), RPC_TYPE_ERROR);
}

TEST_F(RpcControlTest, UptimeAndActiveCommands)
{
    const UniValue up{Execute("uptime")};
    ASSERT_TRUE(up.isNum());
    EXPECT_GE(up.getInt<int64_t>(), 0);
    // The upper bound assumes that the test process has been running for less than an hour.
    EXPECT_LT(up.getInt<int64_t>(), 3600);

    GetLogger().m_file_path = fs::PathFromString("/tmp/some dir/debug.log");
    const UniValue info{Execute("getrpcinfo")};
    // The one entry is getrpcinfo itself, still running while it builds its answer. The uptime
    // call before it must have been removed from the list when it returned.
    ASSERT_EQ(info["active_commands"].size(), 1U);
    EXPECT_EQ(info["active_commands"][0]["method"].get_str(), "getrpcinfo");
    EXPECT_GE(info["active_commands"][0]["duration"].getInt<int64_t>(), 0);
    EXPECT_LT(info["active_commands"][0]["duration"].getInt<int64_t>(), 10'000'000);
    EXPECT_EQ(info["logpath"].get_str(), "/tmp/some dir/debug.log");
    // The keys are compared as a vector, so their order counts as well as their names.
    EXPECT_EQ(info.get_keys(), (std::vector<std::string>{"active_commands", "logpath"}));
}

TEST_F(RpcControlTest, WhitelistOfTheCaller)
{
    // "bob" lists two methods, while "carol" has no colon and so has a whitelist that is empty.
    // That differs from having no entry at all, which is the case of "dave" below.
    m_settings.ForceList("-rpcwhitelist", {"bob:uptime,help", "carol"});
    m_settings.Force("-rpcwhitelistdefault", false);
    m_settings.Force("-rpcpassword", "pw");
    m_settings.Force("-rpcuser", "u");
    ASSERT_TRUE(InitRPCAuthentication());

    struct Case {
        std::string user;
        std::string restriction;
        std::string expected;
    };
    // bob's "uptime,help" comes back as help, uptime: the reply is sorted, not in the order of the
    // setting. For the wallets, "w" yields one key, while "-" and the empty string both yield an
    // empty object.
    const std::vector<Case> cases{
        {"bob", "w", R"({"methods":{"help":null,"uptime":null},"wallets":{"w":null}})"},
        {"bob", "-", R"({"methods":{"help":null,"uptime":null},"wallets":{}})"},
        {"carol", "", R"({"methods":{},"wallets":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.restriction);
        JSONRPCRequest req{Call("getrpcwhitelist")};
        req.authUser = c.user;
        req.m_wallet_restriction = c.restriction;
        EXPECT_EQ(g_rpc_command_table.execute(req).write(), c.expected);
    }
    // A user without a whitelist, the default off: every registered command, in byte order.
    JSONRPCRequest req{Call("getrpcwhitelist")};
    req.authUser = "dave";
    // The command must answer without a node context, unlike "stop".
    req.context = std::any{};
    const UniValue all{g_rpc_command_table.execute(req)};
    EXPECT_EQ(all["methods"].get_keys(), g_rpc_command_table.listCommands());
    EXPECT_EQ(all["wallets"].write(), "{}");
}

TEST_F(RpcControlTest, StopRequestsShutdownAndReplies)
{
    EXPECT_EQ(Execute("stop").get_str(), "Tarnwick stopping");
    EXPECT_EQ(m_shutdown_requests, 1);

    // A negative wait does not sleep; a wait sleeps after the request.
    auto t0{std::chrono::steady_clock::now()};
    EXPECT_EQ(Execute("stop", "[-5]").get_str(), "Tarnwick stopping");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds{200});
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Execute("stop", "[300]").get_str(), "Tarnwick stopping");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds{300});
    // Three requests so far: the plain call, the one with -5 and the one with 300.
    EXPECT_EQ(m_shutdown_requests, 3);

    // Out of the 32-bit range: the shutdown is requested all the same.
    EXPECT_EQ(CtlRpcError([&] { Execute("stop", "[4294967296]"); }).write(), R"({"code":-1,"message":"JSON integer out of range"})");
    EXPECT_EQ(m_shutdown_requests, 4);

    m_shutdown_result = false;
    EXPECT_EQ(CtlRpcError([&] { Execute("stop"); })["message"].get_str(),
              FormatInternalBugMessage("(CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context).shutdown_request))()",
                                       "./rpc/server", 180, "operator()"));
    // An empty hook is caught before it is called: the expression in the message lacks the
    // trailing call parentheses of the case above.
    m_node.shutdown_request = nullptr;
    EXPECT_EQ(CtlRpcError([&] { Execute("stop"); })["message"].get_str(),
              FormatInternalBugMessage("EnsureAnyNodeContext(jsonRequest.context).shutdown_request", "./rpc/server", 180, "operator()"));
    JSONRPCRequest no_node{Call("stop")};
    no_node.context = std::any{};
    EXPECT_EQ(CtlRpcError([&] { g_rpc_command_table.execute(no_node); }).write(), R"({"code":-32603,"message":"Node context not found"})");
}

TEST_F(RpcControlTest, StopWaitEndsWhenRpcIsInterrupted)
{
    StartRPC();
    // std::launch::async forces a real thread; a deferred task would not start until get(). The
    // wait is in milliseconds, so 600000 is ten minutes and the call can only finish early by
    // being interrupted.
    auto reply = std::async(std::launch::async, [&] { return Execute("stop", "[600000]"); });
    // Still pending after 300 ms, the command is asleep, and the count on the next line shows that
    // the request was made before the sleep.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout);
    EXPECT_EQ(m_shutdown_requests, 1);
    const auto t0{std::chrono::steady_clock::now()};
    InterruptRPC();
    // Fatal on failure because get() below would block for as long as the command sleeps.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds{1});
    EXPECT_EQ(reply.get().get_str(), "Tarnwick stopping");
    // Once interrupted, a later wait does not sleep either.
    const auto t1{std::chrono::steady_clock::now()};
    EXPECT_EQ(Execute("stop", "[600000]").get_str(), "Tarnwick stopping");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds{1});
}

TEST_F(RpcControlTest, LifecycleRunsOnceAndGuardsInterruptionPoints)
{
    const std::string shutting{R"({"code":-9,"message":"Shutting down"})"};
    // The state before the start gives the same error as the state after an interruption: only a
    // running server passes the point.
    EXPECT_EQ(CtlRpcError([] { RpcInterruptionPoint(); }).write(), shutting) << "before StartRPC";
    LogCapture log;
    StartRPC();
    EXPECT_TRUE(IsRPCRunning());
    EXPECT_TRUE(CtlRpcError([] { RpcInterruptionPoint(); }).isNull());
    // The hook start-up installs in the node context.
    m_node.rpc_interruption_point = RpcInterruptionPoint;
    EXPECT_NO_THROW(m_node.rpc_interruption_point());

    // Two threads race to interrupt. The join comes before the checks, so both calls are over when
    // the state and the log are examined, and just one of them may have logged.
    std::thread other{[] { InterruptRPC(); }};
    InterruptRPC();
    other.join();
    EXPECT_FALSE(IsRPCRunning());
    EXPECT_EQ(CtlRpcError([&] { m_node.rpc_interruption_point(); }).write(), shutting);
    StopRPC();
    StopRPC();
    int starting{0}, interrupting{0}, stopping{0}, stopped{0};
    // Each comparison adds 0 or 1 per line, so the totals are numbers of matching lines. The
    // repeated InterruptRPC and StopRPC calls must leave them at 1.
    for (const std::string& line : log.lines) {
        starting += line.find("Starting RPC") != std::string::npos;
        interrupting += line.find("Interrupting RPC") != std::string::npos;
        stopping += line.find("Stopping RPC") != std::string::npos;
        stopped += line.find("RPC stopped.") != std::string::npos;
    }
    EXPECT_EQ(starting, 1);
    EXPECT_EQ(interrupting, 1);
    EXPECT_EQ(stopping, 1);
    EXPECT_EQ(stopped, 1);
}

TEST_F(RpcControlTest, StopDeletesTheCookieOnce)
{
    TempDir dir{"tw_rpcctl"};
    ::umask(077);
    m_settings.Force("-datadir", fs::PathToString(dir.path()));
    // The path cache is reset after -datadir is forced, so that a directory resolved earlier is
    // not used for the cookie.
    g_args_manager.ResetPathCache();
    SelectBaseParams(ChainType::MAIN);
    // No password is forced here, and the cookie file exists once this call has succeeded.
    ASSERT_TRUE(InitRPCAuthentication());
    const fs::path cookie{AuthCookiePath()};
    ASSERT_TRUE(fs::exists(cookie));
    StartRPC();
    InterruptRPC();
    StopRPC();
    EXPECT_FALSE(fs::exists(cookie));
    // A cookie written after the stop is not this run's business any more.
    std::string again;
    ASSERT_TRUE(GenerateAuthCookie(&again, {std::nullopt, false}));
    // This second stop has no new StartRPC before it, so it must leave the new file alone.
    StopRPC();
    EXPECT_TRUE(fs::exists(cookie));
    DeleteAuthCookie();
    // Setting and cache are both cleared so that later tests do not resolve paths into this
    // temporary directory.
    m_settings.Clear();
    g_args_manager.ResetPathCache();
}

TEST(RpcControlDeathTest, StopWhileRunningEndsTheProcess)
{
    // The statement runs in a child process, so the abort and the changed RPC state do not reach
    // the other tests. InterruptRPC is left out on purpose: StopRPC requires that the server is no
    // longer running. The string is matched against the child's stderr.
    EXPECT_DEATH({
        SelectBaseParams(ChainType::REGTEST);
        rpc_server_detail::ResetRPCLifecycle();
        StartRPC();
        StopRPC();
    }, "!g_rpc_running");
}

TEST_F(RpcControlTest, DeprecatedSwitchesMatchWholeValues)
{
    EXPECT_FALSE(IsDeprecatedRPCEnabled("foo"));
    m_settings.ForceList("-deprecatedrpc", {"foo", "bar-baz"});
    struct Case {
        std::string method;
        bool enabled;
    };
    // The false cases cover a difference in case, a prefix, a trailing space, the part of
    // "bar-baz" before the hyphen, and the empty name.
    for (const Case& c : std::vector<Case>{{"foo", true}, {"bar-baz", true}, {"Foo", false}, {"fo", false},
                                           {"foo ", false}, {"bar", false}, {"", false}}) {
        EXPECT_EQ(IsDeprecatedRPCEnabled(c.method), c.enabled) << "'" << c.method << "'";
    }
    // Read on every call.
    m_settings.Clear();
    EXPECT_FALSE(IsDeprecatedRPCEnabled("foo"));
}

/** Fake backends that outlive every timer the test leaves behind. */
class RpcControlTimerTest : public RpcControlTest
{
protected:
    CtlFakeTimers fake;
    CtlFakeTimers other;
    void TearDown() override
    {
        RpcControlTest::TearDown();
        // Both can be unset without tracking which one is installed, since unsetting the other has
        // no effect.
        RPCUnsetTimerInterface(&fake);
        RPCUnsetTimerInterface(&other);
    }
};

TEST_F(RpcControlTimerTest, TimersNeedABackendAndReplaceByName)
{
    EXPECT_EQ(CtlRpcError([] { RPCRunLater("t", [] {}, 1); }).write(),
              R"({"code":-32603,"message":"No timer handler registered for RPC"})");

    RPCSetTimerInterfaceIfUnset(&fake);
    RPCSetTimerInterfaceIfUnset(&other); // one is installed already
    LogCapture log;
    // The first callback adds 1 and the second 10, so the final 10 proves that only the
    // replacement ran; 11 would mean both did.
    int ran{0};
    RPCRunLater("t", [&] { ran += 1; }, 2);
    ASSERT_EQ(fake.live.size(), 1U);
    // RPCRunLater takes seconds and the backend takes milliseconds: 2 becomes 2000.
    EXPECT_EQ(fake.live[0]->millis, 2000);
    EXPECT_TRUE(log.Contains("queue run of timer t in 2 seconds (using fake)"));
    // Same name: the first timer is destroyed before the second is made.
    RPCRunLater("t", [&] { ran += 10; }, 0);
    ASSERT_EQ(fake.live.size(), 1U);
    EXPECT_EQ(fake.destroyed, 1);
    // The fake never fires by itself, so the test runs the callback by hand.
    fake.live[0]->func();
    EXPECT_EQ(ran, 10);
    RPCRunLater("u", [] {}, 1);
    EXPECT_EQ(fake.live.size(), 2U);

    RPCUnsetTimerInterface(&other); // not the installed one: no effect
    RPCRunLater("v", [] {}, 1);
    // The live timers are t, u and v, so v still went to the first backend.
    EXPECT_EQ(fake.live.size(), 3U);
    // Unlike the IfUnset variant, this replaces the installed backend. New timers go to the other
    // one, while those already made stay with the first.
    RPCSetTimerInterface(&other);
    RPCRunLater("w", [] {}, 1);
    EXPECT_EQ(other.live.size(), 1U);

    // StopRPC drops every timer, fired or not.
    StartRPC();
    // The interruption must come between start and stop, because StopRPC ends the process while
    // the server is running.
    InterruptRPC();
    StopRPC();
    EXPECT_TRUE(fake.live.empty());
    EXPECT_TRUE(other.live.empty());
    RPCUnsetTimerInterface(&other);
    // With the installed backend removed there is none again: the earlier one is not restored.
    EXPECT_EQ(CtlRpcError([] { RPCRunLater("t", [] {}, 1); })["code"].getInt<int>(), RPC_INTERNAL_ERROR);
}

} // namespace

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/node.h>

#include <chain.h>
#include <common/handler.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <test/util/chainselect.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_node_dev_tests {
namespace {

/** The reply of a call run as the server runs it; a raised error object is returned as the reply. */
UniValue DevCall(RPCHelpMan (*factory)(), const std::string& params_json, node::NodeContext* context = nullptr)
{
    const CRPCCommand command{"hidden", factory};
    JSONRPCRequest request;
    request.strMethod = command.name;
    EXPECT_TRUE(request.params.read(params_json)) << params_json;
    // With no context given, request.context stays unset; the "Node context not found" cases rely
    // on that.
    if (context) request.context = context;
    UniValue result;
    try {
        RunCommandHandler(command, request, result, /*last_handler=*/true);
    } catch (const UniValue& error) {
        // Only a thrown UniValue becomes a reply. An exception of another type leaves the helper
        // and fails the test.
        return error;
    }
    return result;
}

int64_t DevSystemNow()
{
    // Reads the system clock directly, so mock time cannot affect it and GetTimeSeconds() can be
    // compared against it.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/** {"code": code, "message": message} as the reply of a failed call. */
std::string DevError(int code, const std::string& message)
{
    // Callers compare serialized text, so the key order matters: code first, then message.
    UniValue error{UniValue::VOBJ};
    error.pushKV("code", code);
    error.pushKV("message", message);
    return error.write();
}

/** A chain client that records what the two mock operations pass it, in a shared log. */
class DevRecordingClient : public interfaces::ChainClient
{
public:
    // The log is held by reference and must outlive the client.
    DevRecordingClient(std::string name, std::vector<std::string>& log) : m_name{std::move(name)}, m_log{log} {}
    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler&) override {}
    void flush() override {}
    void stop() override {}
    // One entry per call, for example "first time 1900000000". The name prefix lets a test check
    // which client was told and in what order.
    void setMockTime(int64_t time) override { m_log.push_back(m_name + " time " + std::to_string(time)); }
    void schedulerMockForward(std::chrono::seconds delta) override
    {
        m_log.push_back(m_name + " forward " + std::to_string(delta.count()));
    }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

/** An init object that makes the common echo object, as the daemon's does. */
class DevEchoInit : public interfaces::Init
{
public:
    std::unique_ptr<interfaces::Echo> makeEcho() override { return common::MakeEcho(); }
};

/** Counts the chain-state flush events that reach it. */
class DevFlushListener : public CValidationInterface
{
public:
    // Atomic because events are delivered on the scheduler's thread while the test thread reads
    // the count.
    std::atomic<int> flushed{0};

protected:
    void ChainStateFlushed(kernel::ChainstateRole, const CBlockLocator&) override { ++flushed; }
};

/** A node context with two recording chain clients; mock time is cleared when it goes. */
class RpcNodeDevTest : public ::testing::Test
{
protected:
    // Declared before m_node so that it is destroyed after it: the clients owned by m_node refer
    // to this log.
    std::vector<std::string> m_log;
    node::NodeContext m_node;

    void SetUp() override
    {
        // The order of insertion is the order the tests expect in the log: "first" before
        // "second".
        m_node.chain_clients.push_back(std::make_unique<DevRecordingClient>("first", m_log));
        m_node.chain_clients.push_back(std::make_unique<DevRecordingClient>("second", m_log));
    }
    void TearDown() override
    {
        SetMockTime(0);
        // The scheduler is stopped first so that its thread no longer runs tasks while the signals
        // are taken down. The signals go before the scheduler because their task runner refers to
        // it. Either may be null, as most tests create neither.
        if (m_node.scheduler) m_node.scheduler->stop();
        if (m_node.validation_signals) m_node.validation_signals->UnregisterAll();
        m_node.validation_signals.reset();
        m_node.scheduler.reset();
    }

    /** A scheduler served by its own thread, and validation signals delivered through it. */
    void StartScheduler()
    {
        // The thread captures the scheduler by reference, which stays valid because the object
        // lives on the heap under m_node until TearDown. The wait at the end returns only once the
        // thread is servicing the queue, so a test can rely on queued work being run.
        m_node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*m_node.scheduler};
        scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
    }
};

TEST_F(RpcNodeDevTest, SetMockTimeRangeAndChainClients)
{
    const SelectedChain chain{ChainType::REGTEST};
    const std::string range_text{"Mocktime must be in the range [0, 9223372036], not "};
    // Three outcomes are told apart. An integer that fits int64 but is out of range gives -8,
    // including the smallest int64. A number that is not a plain int64, such as 1.5, 1e3 or 2^63,
    // fails earlier with -1. The upper bound is tested on both sides: 9223372036 is accepted,
    // 9223372037 is refused.
    const struct {
        std::string params;
        std::string error; // empty: accepted
    } cases[]{
        {"[-1]", DevError(-8, range_text + "-1.")},
        {"[9223372037]", DevError(-8, range_text + "9223372037.")},
        {"[-9223372036854775808]", DevError(-8, range_text + "-9223372036854775808.")},
        {"[1.5]", DevError(-1, "JSON integer out of range")},
        {"[1e3]", DevError(-1, "JSON integer out of range")},
        {"[9223372036854775808]", DevError(-1, "JSON integer out of range")},
        {"[9223372036]", ""},
        {"[1900000000]", ""},
    };
    for (const auto& c : cases) {
        m_log.clear();
        // Each case starts from the real clock, so a refused call can be shown to have left it
        // alone.
        SetMockTime(0);
        const UniValue reply{DevCall(&setmocktime, c.params, &m_node)};
        if (c.error.empty()) {
            // Dropping the first character removes the bracket, and stoll stops at the closing
            // one: "[1900000000]" gives 1900000000.
            const int64_t t{std::stoll(c.params.substr(1))};
            EXPECT_TRUE(reply.isNull()) << c.params << " " << reply.write();
            EXPECT_EQ(GetTimeSeconds(), t) << c.params;
            EXPECT_EQ(m_log, (std::vector<std::string>{"first time " + std::to_string(t), "second time " + std::to_string(t)}));
        } else {
            EXPECT_EQ(reply.write(), c.error) << c.params;
            EXPECT_TRUE(m_log.empty()) << c.params;
            // The two clocks are read one after the other, so a small difference is allowed.
            EXPECT_NEAR(GetTimeSeconds(), DevSystemNow(), 2) << c.params;
        }
    }
    // A string holding a number is not converted; it fails the type check with -3.
    EXPECT_EQ(DevCall(&setmocktime, R"(["1"])", &m_node)["code"].getInt<int>(), -3);

    // 0 clears the mock time: the clock is the system's again, and the clients are told 0.
    ASSERT_TRUE(DevCall(&setmocktime, "[1900000000]", &m_node).isNull());
    // Drops the entries of the call above, leaving only those for 0 to compare.
    m_log.clear();
    ASSERT_TRUE(DevCall(&setmocktime, "[0]", &m_node).isNull());
    EXPECT_NEAR(GetTimeSeconds(), DevSystemNow(), 2);
    EXPECT_EQ(m_log, (std::vector<std::string>{"first time 0", "second time 0"}));

    // Without a node context the time is set before the context is missed.
    EXPECT_EQ(DevCall(&setmocktime, "[1800000000]").write(), DevError(-32603, "Node context not found"));
    EXPECT_EQ(GetTimeSeconds(), 1800000000);
}

TEST_F(RpcNodeDevTest, MockCommandsOnlyOnMockableChains)
{
    for (const ChainType type : {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET}) {
        const SelectedChain chain{type};
        // The network is checked before the argument is read.
        for (const std::string params : {"[100]", "[-1]", "[9223372037]", "[0]", "[1.5]"}) {
            // On regtest "[-1]" and "[1.5]" give errors about the value. Getting the network error
            // for them here shows which check comes first.
            EXPECT_EQ(DevCall(&setmocktime, params, &m_node).write(),
                      DevError(-1, "setmocktime is for regression testing (-regtest mode) only"))
                << params;
            EXPECT_EQ(DevCall(&mockscheduler, params, &m_node).write(),
                      DevError(-1, "mockscheduler is for regression testing (-regtest mode) only"))
                << params;
        }
    }
    EXPECT_TRUE(m_log.empty());
    // The clock is still the system's.
    EXPECT_NEAR(GetTimeSeconds(), DevSystemNow(), 2);
}

TEST_F(RpcNodeDevTest, MockSchedulerRangeAndMissingParts)
{
    const SelectedChain chain{ChainType::REGTEST};
    // The list below holds the nearest values outside the range, 0 and 3601, and both int64
    // extremes, which still parse as integers and so reach the range check.
    const std::string range_error{DevError(-1, "delta_time must be between 1 and 3600 seconds (1 hr)")};
    for (const std::string params : {"[0]", "[3601]", "[-1]", "[-9223372036854775808]", "[9223372036854775807]"}) {
        EXPECT_EQ(DevCall(&mockscheduler, params, &m_node).write(), range_error) << params;
    }
    EXPECT_EQ(DevCall(&mockscheduler, "[2.5]", &m_node).write(), DevError(-1, "JSON integer out of range"));
    // The delta must be in range here, or the range error would hide the missing context.
    EXPECT_EQ(DevCall(&mockscheduler, "[60]").write(), DevError(-32603, "Node context not found"));

    // No scheduler, then a scheduler but no validation signals: internal-bug reports naming the part.
    const std::string no_scheduler{DevCall(&mockscheduler, "[60]", &m_node)["message"].get_str()};
    EXPECT_NE(no_scheduler.find("Internal bug detected"), std::string::npos) << no_scheduler;
    EXPECT_NE(no_scheduler.find("node_context.scheduler"), std::string::npos) << no_scheduler;
    // Created without a service thread: its presence alone moves the failure on to the next
    // missing part.
    m_node.scheduler = std::make_unique<CScheduler>();
    const std::string no_signals{DevCall(&mockscheduler, "[60]", &m_node)["message"].get_str()};
    EXPECT_NE(no_signals.find("node_context.validation_signals"), std::string::npos) << no_signals;
    // The clients must not be told of a forward step that failed.
    EXPECT_TRUE(m_log.empty());
}

TEST_F(RpcNodeDevTest, MockSchedulerRunsDueTasksAndDeliversTheirEventsFirst)
{
    const SelectedChain chain{ChainType::REGTEST};
    StartScheduler();
    DevFlushListener listener;
    m_node.validation_signals->RegisterValidationInterface(&listener);

    // A task due in 100 s raises a validation event; one due in 2 h must stay queued.
    std::atomic<bool> due_ran{false};
    // Both flags are atomic because the tasks set them on the service thread.
    std::atomic<bool> late_ran{false};
    ValidationSignals& signals{*m_node.validation_signals};
    // The lambda captures locals by reference, so it must have run before the test body ends. The
    // one for two hours is never reached: the steps add up to 3699 s of its 7200 s.
    m_node.scheduler->scheduleAfter([&] {
        due_ran = true;
        signals.ChainStateFlushed(kernel::ChainstateRole::NORMAL, CBlockLocator{});
    }, std::chrono::seconds{100});
    m_node.scheduler->scheduleAfter([&] { late_ran = true; }, std::chrono::hours{2});

    // Moves the first task from 100 s away to about 1 s away, so it is not due yet.
    EXPECT_TRUE(DevCall(&mockscheduler, "[99]", &m_node).isNull());
    EXPECT_FALSE(due_ran);
    EXPECT_EQ(m_log, (std::vector<std::string>{"first forward 99", "second forward 99"}));
    m_log.clear();

    // Together 100 s and more: the task has run and its event arrived before the reply.
    EXPECT_TRUE(DevCall(&mockscheduler, "[3600]", &m_node).isNull());
    EXPECT_TRUE(due_ran);
    // Read without any waiting, so this holds only if the call returns after the event has been
    // delivered.
    EXPECT_EQ(listener.flushed, 1);
    EXPECT_FALSE(late_ran);
    EXPECT_EQ(m_log, (std::vector<std::string>{"first forward 3600", "second forward 3600"}));
    // The listener is a local and is gone before TearDown runs, so it has to be unregistered here.
    m_node.validation_signals->UnregisterValidationInterface(&listener);
}

TEST_F(RpcNodeDevTest, EchoReturnsItsArgumentsOrTheInternalBugReport)
{
    // The bug is triggered only by the exact text in the tenth position. The same word in first
    // place, or with a trailing space in tenth, is echoed like other values. Named arguments are
    // turned into positions, so giving only arg1 leaves a null for arg0.
    const struct {
        std::string params;
        std::string reply;
    } cases[]{
        {"[]", "[]"},
        {R"([1,"a"])", R"([1,"a"])"},
        {R"([null,{"k":[true]},-2.5])", R"([null,{"k":[true]},-2.5])"},
        {R"(["trigger_internal_bug"])", R"(["trigger_internal_bug"])"},
        {R"([0,1,2,3,4,5,6,7,8,9])", R"([0,1,2,3,4,5,6,7,8,9])"},
        {R"([0,1,2,3,4,5,6,7,8,"trigger_internal_bug "])", R"([0,1,2,3,4,5,6,7,8,"trigger_internal_bug "])"},
        {R"({"arg1":"b"})", R"([null,"b"])"},
    };
    using Factory = RPCHelpMan (*)();
    const std::pair<std::string, Factory> commands[]{{"echo", &echo}, {"echojson", &echojson}};
    for (const auto& [name, factory] : commands) {
        for (const auto& c : cases) {
            EXPECT_EQ(DevCall(factory, c.params).write(), c.reply) << c.params;
        }
        const UniValue bug{DevCall(factory, R"([0,1,2,3,4,5,6,7,8,"trigger_internal_bug"])")};
        EXPECT_EQ(bug["code"].getInt<int>(), -1);
        const std::string report{bug["message"].get_str()};
        // Calling rfind with position 0 can match only at the start, so a result of 0 means the
        // report begins with this text.
        EXPECT_EQ(report.rfind("Internal bug detected: request.params[9].get_str() != \"trigger_internal_bug\"\n", 0), 0U) << report;
        EXPECT_NE(report.find("rpc/node.cpp"), std::string::npos) << report;
        // Eleven arguments: the help text, as a plain failure.
        const UniValue eleven{DevCall(factory, "[0,1,2,3,4,5,6,7,8,9,10]")};
        EXPECT_EQ(eleven["code"].getInt<int>(), -1);
        // The help starts with the name of the command called, so this also tells echo and
        // echojson apart.
        EXPECT_EQ(eleven["message"].get_str().rfind(name + " ( \"arg0\" \"arg1\" ", 0), 0U) << eleven.write();
    }
}

TEST_F(RpcNodeDevTest, EchoIpcPassesThroughTheInitEcho)
{
    EXPECT_EQ(DevCall(&echoipc, R"(["Hello world"])").write(), DevError(-32603, "Node context not found"));
    DevEchoInit init;
    // The context keeps a plain pointer, so init must live through the calls below.
    m_node.init = &init;
    EXPECT_EQ(DevCall(&echoipc, R"(["Hello world"])", &m_node).write(), R"("Hello world")");
    // In the raw string \n is a JSON escape: it is read as a newline and escaped again when the
    // reply is written.
    EXPECT_EQ(DevCall(&echoipc, R"(["two\nlines"])", &m_node).write(), R"("two\nlines")");
    // A wrong type gives -3, while a missing required argument gives -1.
    EXPECT_EQ(DevCall(&echoipc, "[1]", &m_node)["code"].getInt<int>(), -3);
    EXPECT_EQ(DevCall(&echoipc, "[]", &m_node)["code"].getInt<int>(), -1);
}

RPCHelpMan DevNoArgs()
{
    // With no arguments, the args_cli form is expected to be an empty string.
    return RPCHelpMan{"rpcnodedevnoargs", "Takes nothing.", {}, {RPCResult{RPCResult::Type::JSON_NULL, "", ""}}, "",
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return UniValue{}; }};
}

RPCHelpMan DevFileArg()
{
    // The args_cli case expects destination as file although it is declared STR, so the
    // description with the word FILE matters to the test. The alias "count|n" is expected whole,
    // and the flag nested in flags is not listed.
    return RPCHelpMan{"rpcnodedevfilearg", "Takes a path.",
                      {
                          {"destination", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The FILE to write"},
                          {"count|n", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "How many"},
                          {"flags", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "Switches",
                           {{"flag", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "one"}}},
                      },
                      {RPCResult{RPCResult::Type::JSON_NULL, "", ""}}, "",
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return UniValue{}; }};
}

/** Registers the commands `format` is tried on with the process-wide table, once per process. */
void DevRegisterForFormat()
{
    static std::once_flag once;
    // The table is shared by the whole process, so a repeated run must not append the commands
    // again. The array is static because the table is given pointers to its elements.
    std::call_once(once, [] {
        static const CRPCCommand commands[]{
            {"hidden", &format},
            {"hidden", &echo},
            {"hidden", &DevNoArgs},
            {"hidden", &DevFileArg},
        };
        for (const CRPCCommand& command : commands) g_rpc_command_table.appendCommand(command.name, &command);
    });
}

TEST(RpcNodeDevFormat, RendersTheHelpOfTheNamedCommand)
{
    DevRegisterForFormat();
    // Warmup can be finished only once per process, hence the check for a run in which it is
    // already over.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    const std::string echo_help{echo("echo").ToString()};
    // Replies are compared as serialized JSON, so line breaks in the echo help are escaped alike
    // on both sides. An unknown command or format is answered with a plain string, not an error
    // object, and the format name is case-sensitive: "ARGS_CLI" is not recognized.
    const struct {
        std::string params;
        UniValue reply;
    } cases[]{
        {R"(["format","args_cli"])", "command:string,output:string"},
        {R"(["rpcnodedevnoargs","args_cli"])", ""},
        {R"(["rpcnodedevfilearg","args_cli"])", "destination:file,count|n:numeric,flags:json array"},
        {R"(["echo","args_cli"])", "arg0:string,arg1:string,arg2:string,arg3:string,arg4:string,arg5:string,"
                                   "arg6:string,arg7:string,arg8:string,arg9:string"},
        {R"(["nosuchcommand","args_cli"])", "Method not found"},
        {R"(["format","xml"])", "unrecogonized help format"},
        {R"(["rpcnodedevnoargs","ARGS_CLI"])", "unrecogonized help format"},
        {R"(["echo","default"])", echo_help},
        {R"({"output":"args_cli","command":"format"})", "command:string,output:string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DevCall(&format, c.params).write(), c.reply.write()) << c.params;
    }
    // A missing output: the help run of a "format" request reads the absent second argument.
    EXPECT_EQ(DevCall(&format, R"(["format"])")["code"].getInt<int>(), -3);
    // An output of the wrong type is refused with the same code, -3.
    EXPECT_EQ(DevCall(&format, R"(["format",1])")["code"].getInt<int>(), -3);
}

} // namespace
} // namespace rpc_node_dev_tests

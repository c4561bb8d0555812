// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_call.h>
#include <cli_driver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <httprpc.h>
#include <httpserver.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/config_path.h>
#include <test/util/forced_settings.h>
#include <test/util/rawhttp.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <walletinitinterface.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <any>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

UniValue CliDriverJson(const std::string& text)
{
    UniValue v;
    if (!v.read(text)) throw std::runtime_error("bad JSON in test: " + text);
    return v;
}

/** Sends a request in the older JSON-RPC form, whose errors come with HTTP 404 or 500. */
class CliDriverLegacyHandler : public BaseRequestHandler
{
public:
    UniValue BuildRequest(const std::string& method, const std::vector<std::string>&) override
    {
        UniValue req{UniValue::VOBJ};
        req.pushKV("method", method);
        req.pushKV("params", UniValue{UniValue::VARR});
        req.pushKV("id", 1);
        return req;
    }
    UniValue HandleReply(const UniValue& reply) override { return reply; }
};

/** A command that always fails with an error of its own. */
const CRPCCommand& CliDriverFailCommand()
{
    static const CRPCCommand command{"test", "clidriverfail", [](const JSONRPCRequest& req, UniValue& result, bool) -> bool {
                                         if (req.mode == JSONRPCRequest::HELP) throw std::runtime_error("clidriverfail");
                                         if (req.mode == JSONRPCRequest::ARG_MAP) {
                                             result = UniValue{UniValue::VARR};
                                             return true;
                                         }
                                         throw MakeJsonRpcError(-8, "own failure");
                                     }, {}, 0x9901};
    return command;
}

class CliDriverNoWallet : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return false; }
    void AddWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override {}
};

/** The JSON-RPC server of this process on a free loopback port, its cookie in a temporary regtest
 *  data directory, and the client pointed at it. */
class CliDriverServerTest : public ::testing::Test
{
protected:
    TempDir m_dir{"tw_cli_driver"};
    ForcedSettings m_settings;
    util::SignalInterrupt m_interrupt;
    node::NodeContext m_node;
    CliDriverNoWallet m_wallet;
    uint16_t m_port{0};
    bool m_started{false};

    void SetUp() override
    {
        ::umask(077);
        SelectBaseParams(ChainType::REGTEST);
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        m_port = RawHttpFreePort();
        m_settings.Force("-rpcport", std::to_string(m_port));
        m_settings.Force("-rpcconnect", "127.0.0.1");
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        fs::create_directories(m_dir / "regtest");
        m_node.shutdown_request = [this] { return m_interrupt(); };
        static std::once_flag once;
        std::call_once(once, [] { g_rpc_command_table.appendCommand("clidriverfail", &CliDriverFailCommand()); });
        event_set_log_callback(OnLibeventLog);

        ASSERT_TRUE(InitHTTPServer(m_interrupt));
        StartRPC();
        m_node.rpc_interruption_point = RpcInterruptionPoint;
        ASSERT_TRUE(StartHTTPRPC(std::any{&m_node}, m_wallet));
        StartHTTPServer();
        m_started = true;
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    void TearDown() override
    {
        if (m_started) {
            InterruptHTTPServer();
            InterruptHTTPRPC();
            InterruptRPC();
            StopHTTPRPC();
            StopRPC();
            StopHTTPServer();
        }
        event_set_log_callback(nullptr);
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        m_settings.Clear();
        g_args_manager.ResetPathCache();
    }

    /** The reply, or "!" and the error text. */
    static std::string Call(BaseRequestHandler& handler, const std::string& method)
    {
        try {
            return CallRPC(&handler, method, {}).write();
        } catch (const std::runtime_error& e) {
            return std::string{"!"} + e.what();
        }
    }
    static std::string Call(const std::string& method)
    {
        DefaultRequestHandler handler;
        return Call(handler, method);
    }
};

} // namespace

TEST(CliDriver, FormatRpcErrorTextAndStatus)
{
    const std::string hint{" Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command (run "
                           "\"tarnwick-cli -h\" for help or \"tarnwick-cli listwallets\" to see which wallets are "
                           "currently loaded)."};
    struct Case {
        const char* error;
        std::string text;
        int status;
    };
    const std::vector<Case> cases{
        {R"({"code":-32601,"message":"Method not found"})", "error code: -32601\nerror message:\nMethod not found", 32601},
        {R"({"code":-19,"message":"Wallet file not specified."})", "error code: -19\nerror message:\nWallet file not specified." + hint, 19},
        {R"({"code":5})", "error code: 5\n", 5},
        {R"({"message":"m","code":-1})", "error code: -1\nerror message:\nm", 1},
        // Statuses the shell would read as success become 1.
        {R"({"code":0,"message":"zero"})", "error code: 0\nerror message:\nzero", 1},
        {R"({"code":-256,"message":"m"})", "error code: -256\nerror message:\nm", 1},
        {R"({"code":512})", "error code: 512\n", 1},
        // |code| beyond 32 bits keeps its low eight bits; the most negative 64-bit code does not overflow.
        {R"({"code":-4294967297})", "error code: -4294967297\n", 1},
        {R"({"code":-9223372036854775808})", "error code: -9223372036854775808\n", 1},
        {R"({"code":-2147483648})", "error code: -2147483648\n", 1},
        {R"({"code":2147483647})", "error code: 2147483647\n", 2147483647},
        // No integer code: the prepared text stays, the status is 1.
        {R"({"code":1.5,"message":"m"})", "error code: 1.5\nerror message:\nm", 1},
        {R"({"code":"-5","message":"m"})", "error code: -5\nerror message:\nm", 1},
        {R"({"message":"no code"})", "error message:\nno code", 1},
        {R"({"code":99999999999999999999})", "error code: 99999999999999999999\n", 1},
        {R"("text")", "error: \"text\"", 1},
        {R"([1,{"a":2}])", "error: [1,{\"a\":2}]", 1},
        {R"(true)", "error: true", 1},
        {R"({"code":-5,"message":7})", "error code: -5\n", 5},
        // Nothing to show from the members: the error itself.
        {R"({"message":7})", "error: {\"message\":7}", 1},
        {R"({})", "error: {}", 1},
    };
    for (const Case& c : cases) {
        std::string text{"stale"};
        int status{-7};
        FormatRpcError(CliDriverJson(c.error), text, status);
        EXPECT_EQ(text, c.text) << c.error;
        EXPECT_EQ(status, c.status) << c.error;
    }
}

TEST(CliDriver, StdinIsNoTerminalUnderTests)
{
    // Under CTest standard input is never a terminal: ready at once, and echo is left alone.
    if (IsStdinTerminal()) GTEST_SKIP() << "standard input is a terminal";
    EXPECT_TRUE(IsStdinReady());
    EchoOffGuard guard; // must not fail or write anything without a terminal
}

TEST_F(CliDriverServerTest, CallRpcAgainstTheServer)
{
    // The cookie the server wrote.
    const auto served = [](const std::string& reply) {
        const UniValue v = CliDriverJson(reply.rfind('!', 0) == 0 ? "null" : reply);
        return v.isObject() && v["result"].isNum() && v.find_value("error").isNull();
    };
    EXPECT_TRUE(served(Call("uptime")));

    // -rpcuser alone still takes the cookie.
    m_settings.Force("-rpcuser", "someone");
    EXPECT_TRUE(served(Call("uptime")));

    // A wrong password.
    m_settings.Force("-rpcpassword", "wrong");
    EXPECT_EQ(Call("uptime"), "!Authorization failed: Incorrect rpcuser or rpcpassword");

    // User and password taken from the cookie's own text.
    std::string cookie;
    ASSERT_TRUE(ReadAuthCookie(&cookie));
    const size_t colon = cookie.find(':');
    m_settings.Force("-rpcuser", cookie.substr(0, colon));
    m_settings.Force("-rpcpassword", cookie.substr(colon + 1));
    fs::rename(m_dir / "regtest" / ".cookie", m_dir / "regtest" / ".cookie.moved");
    EXPECT_TRUE(served(Call("uptime")));

    // An unknown method is a reply with its error, not a failure.
    const UniValue unknown = CliDriverJson(Call("nosuchmethod"));
    EXPECT_EQ(unknown["error"]["code"].getInt<int>(), -32601);
    EXPECT_EQ(unknown["error"]["message"].get_str(), "Method not found");

    // The older form answers 404 and 500 with a JSON body: returned as replies.
    CliDriverLegacyHandler legacy;
    const UniValue not_found = CliDriverJson(Call(legacy, "nosuchmethod"));
    EXPECT_EQ(not_found["error"]["code"].getInt<int>(), -32601);
    const UniValue failed = CliDriverJson(Call(legacy, "clidriverfail"));
    EXPECT_EQ(failed["error"]["code"].getInt<int>(), -8);
    EXPECT_EQ(failed["error"]["message"].get_str(), "own failure");

    // Neither a password nor a cookie.
    m_settings.Clear();
    m_settings.Force("-rpcport", std::to_string(m_port));
    m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
    g_args_manager.ResetPathCache();
    // What reading the configuration files records in the client.
    RecordTestConfigFilePath();
    EXPECT_EQ(Call("uptime"),
              "!Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not set.  "
              "See -rpcpassword and -stdinrpcpass.  Configuration file: (" +
                  fs::PathToString(g_args_manager.GetConfigFilePath()) + ")");
}

TEST(CliDriver, AddrinfoCountsPerNetwork)
{
    AddrinfoRequestHandler handler;
    EXPECT_EQ(handler.BuildRequest("ignored", {}).write(),
              R"({"method":"getnodeaddresses","params":[0],"id":1,"jsonrpc":"2.0"})");
    EXPECT_THROW(
        {
            try {
                handler.BuildRequest("", {"1"});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "-addrinfo takes no arguments");
                throw;
            }
        },
        std::runtime_error);

    const auto counted = [&](const std::string& result) {
        return handler.HandleReply(CliDriverJson(R"({"result":)" + result + R"(,"id":1})")).write();
    };
    const auto known = [](const std::string& counts) {
        return R"({"jsonrpc":"2.0","result":{"addresses_known":)" + counts + R"(},"id":1})";
    };
    EXPECT_EQ(counted("[]"), known(R"({"ipv4":0,"ipv6":0,"onion":0,"i2p":0,"cjdns":0,"total":0})"));
    EXPECT_EQ(counted(R"([{"network":"ipv4"},{"network":"onion"},{"network":"ipv4"},{"network":"internal"},)"
                      R"({"network":"not_publicly_routable"},{"network":"elsewhere"},{"network":"cjdns"}])"),
              known(R"({"ipv4":2,"ipv6":0,"onion":1,"i2p":0,"cjdns":1,"total":4})"));

    // An error reply goes back unchanged; an old server's entries without "network" are refused.
    const UniValue error_reply = CliDriverJson(R"({"result":null,"error":{"code":-32601,"message":"m"},"id":1})");
    EXPECT_EQ(handler.HandleReply(error_reply).write(), error_reply.write());
    try {
        counted(R"([{"address":"1.2.3.4"}])");
        ADD_FAILURE() << "entries without a network were accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "-addrinfo requires tarnwickd server to be running v0.21.1 or newer");
    }
    EXPECT_THROW(counted(R"([{"network":"ipv4"},{"network":5}])"), std::runtime_error);
    EXPECT_THROW(counted("7"), std::runtime_error);
}

TEST(CliDriver, GenerateToAddressRequestAndReply)
{
    struct Case {
        std::vector<std::string> args;
        std::string request; //!< compact JSON, or the error text after "!"
    };
    const std::vector<Case> cases{
        // The number of blocks and the tries go out as numbers, the address as a string; no work kind.
        {{"1", "addr"}, R"({"method":"generatetoaddress","params":[1,"addr"],"id":1,"jsonrpc":"2.0"})"},
        {{"4", "addr", "1000"}, R"({"method":"generatetoaddress","params":[4,"addr",1000],"id":1,"jsonrpc":"2.0"})"},
        {{"00", "addr"}, "!Error parsing JSON: 00"},
        {{"-1", "addr"}, R"({"method":"generatetoaddress","params":[-1,"addr"],"id":1,"jsonrpc":"2.0"})"},
        {{"2", "addr", "many"}, "!Error parsing JSON: many"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        GenerateToAddressRequestHandler handler;
        try {
            EXPECT_EQ(handler.BuildRequest("ignored", c.args).write(), c.request);
            EXPECT_EQ(handler.m_address, "addr");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{"!"} + e.what(), c.request);
        }
    }

    GenerateToAddressRequestHandler handler;
    handler.BuildRequest("", {"2", "tw1qxyz"});
    EXPECT_EQ(handler.HandleReply(CliDriverJson(R"({"result":["aa","bb"],"error":null,"id":1})")).write(),
              R"({"jsonrpc":"2.0","result":{"address":"tw1qxyz","blocks":["aa","bb"]},"id":1})");
    // A failed generatetoaddress is handed back whole, for the driver to report with its code.
    const UniValue failed = CliDriverJson(R"({"result":null,"error":{"code":-5,"message":"Error: Invalid address"},"id":1})");
    EXPECT_EQ(handler.HandleReply(failed).write(), failed.write());
    std::string text;
    int status{0};
    FormatRpcError(handler.HandleReply(failed).find_value("error"), text, status);
    EXPECT_EQ(text, "error code: -5\nerror message:\nError: Invalid address");
    EXPECT_EQ(status, 5);
    EXPECT_THROW(handler.HandleReply(CliDriverJson(R"(["not","an","object"])")), std::runtime_error);
}

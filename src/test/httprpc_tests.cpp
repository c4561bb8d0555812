// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <httprpc.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/flexcap.h>
#include <httpserver.h>
#include <logging.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <test/util/forced_settings.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/rawhttp.h>
#include <test/util/tempdir.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <validationinterface.h>
#include <walletinitinterface.h>

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

/** Calls of the echo command since the process started. */
std::atomic<int> g_httprpc_echo_runs{0};

/** Help and argument-map requests, answered as described commands answer them; false for a call. */
bool HttpRpcTestCommandModes(const JSONRPCRequest& req, UniValue& result, const std::string& name)
{
    // Help is answered by throwing the name as a runtime_error. An argument-map request gets an
    // empty array and true. Anything else leaves result untouched and returns false, so each
    // command below runs its own body only for a real call.
    if (req.mode == JSONRPCRequest::HELP) throw std::runtime_error(name);
    if (req.mode == JSONRPCRequest::ARG_MAP) result = UniValue{UniValue::VARR};
    return req.mode == JSONRPCRequest::ARG_MAP;
}

/** Answers with the transport fields the handler filled in. */
const CRPCCommand& HttpRpcEchoCommand()
{
    // The table in HttpRpcRegisterTestCommands is given this object's address, so it is a
    // function-local static: one object, built on first use, that stays put until the process
    // ends.
    static const CRPCCommand command{"test", "hrpcecho", [](const JSONRPCRequest& req, UniValue& result, bool) {
                                         if (HttpRpcTestCommandModes(req, result, "hrpcecho")) return true;
                                         // Counted only past the mode check, so help and
                                         // argument-map requests leave the count alone. The tests
                                         // compare differences of this counter to tell whether a
                                         // refused or unanswered call ran.
                                         ++g_httprpc_echo_runs;
                                         result = UniValue{UniValue::VOBJ};
                                         result.pushKV("uri", req.URI);
                                         result.pushKV("user", req.authUser);
                                         result.pushKV("wallet", req.m_wallet_restriction);
                                         result.pushKV("peer", req.peerAddr);
                                         result.pushKV("params", req.params);
                                         return true;
                                     }, {}, 0x6401};
    return command;
}

/** Fails with an error code of its own. */
const CRPCCommand& HttpRpcFailCommand()
{
    static const CRPCCommand command{"test", "hrpcfail", [](const JSONRPCRequest& req, UniValue& result, bool) -> bool {
                                         if (HttpRpcTestCommandModes(req, result, "hrpcfail")) return true;
                                         // Throws a JSON-RPC error object rather than a C++
                                         // exception class, so the code -5 and the text have to
                                         // reach the client unchanged. RepliesPerCase expects them
                                         // under status 500 for a legacy call and 200 for a 2.0
                                         // call.
                                         throw MakeJsonRpcError(-5, "own failure");
                                     }, {}, 0x6402};
    return command;
}

/** Calls of the large answer's command since the process started. */
std::atomic<int> g_httprpc_big_runs{0};

/** Answers with a text of 1 MiB. */
const CRPCCommand& HttpRpcBigCommand()
{
    static const CRPCCommand command{"test", "hrpcbig", [](const JSONRPCRequest& req, UniValue& result, bool) {
                                         if (HttpRpcTestCommandModes(req, result, "hrpcbig")) return true;
                                         ++g_httprpc_big_runs;
                                         // The text alone is 1,048,576 bytes. The JSON around it
                                         // makes each reply slightly longer, and the batch bound
                                         // test relies on that.
                                         result = std::string(size_t{1} << 20, 'b');
                                         return true;
                                     }, {}, 0x6403};
    return command;
}

// SetUp calls this for each test, but the command table belongs to the process, so the flag limits
// the appending to the first call.
void HttpRpcRegisterTestCommands()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_rpc_command_table.appendCommand("hrpcecho", &HttpRpcEchoCommand());
        g_rpc_command_table.appendCommand("hrpcfail", &HttpRpcFailCommand());
        g_rpc_command_table.appendCommand("hrpcbig", &HttpRpcBigCommand());
    });
}

// Stands in for the wallet module. Only the support flag varies: it decides whether paths under
// "/wallet/" are served, so it has to be set before Start passes the object to StartHTTPRPC.
class HttpRpcWalletHook : public WalletInitInterface
{
public:
    bool support{false};
    bool HasWalletSupport() const override { return support; }
    void AddWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override {}
};

// One fixture entry: the text for an -rpcauth option and the clear password belonging to it. SetUp
// feeds the lines to the settings, while the tests spell out the passwords they send.
struct HttpRpcCredential {
    std::string line;
    std::string password;
};

/** rpcauth lines made once with an independent HMAC-SHA256: bob three times (no restriction,
 *  "mywallet", "-"), then carol. */
std::vector<HttpRpcCredential> HttpRpcCredentials()
{
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/rpcauth_credentials.json"};
    std::stringstream ss;
    ss << in.rdbuf();
    UniValue all;
    // A missing file ends here too: nothing is copied into the stream, and empty text is not JSON.
    if (!all.read(ss.str())) throw std::runtime_error("bad rpcauth fixture");
    std::vector<HttpRpcCredential> out;
    for (const UniValue& v : all.get_values()) out.push_back({v["line"].get_str(), v["password"].get_str()});
    return out;
}

// Takes "user:password" as one string. The scheme word's case matters to the server:
// CredentialsAnsweredInOrder expects "basic" to be refused.
std::string HttpRpcAuthHeader(const std::string& user_pass) { return "Authorization: Basic " + Base64Encode(user_pass); }

const std::string HTTPRPC_BOB{HttpRpcAuthHeader("bob:pass-one")};

std::string HttpRpcPostText(const std::string& body, const std::string& auth = HTTPRPC_BOB, const std::string& target = "/")
{
    std::vector<std::string> headers;
    // An empty auth leaves the header out altogether, which the server treats differently from a
    // wrong one: it answers 401 without the delay and the log line.
    if (!auth.empty()) headers.push_back(auth);
    return RawHttpRequestText("POST", target, body, headers);
}

/** The clients of the storm below, in a process of their own, as hostile clients are: in the
 *  server's process they would share its descriptor table, and the HTTP library takes a closed
 *  connection out of its epoll set only after closing it, so a number a client took meanwhile read
 *  to the thread sanitizer as a race on that descriptor (and its report could fail the sanitizer's
 *  own check). Four threads of 40 connections each, on the port in args[0]; returns how many of the
 *  malformed requests were answered. */
std::string HttpRpcStormClients(const std::vector<std::string>& args)
{
    // The port arrives as text because the arguments cross a process boundary. With no argument
    // at() throws instead of reading past the end.
    const uint16_t port{static_cast<uint16_t>(std::stoi(args.at(0)))};
    // Failures at different depths: the first three break the HTTP layer (request line, length, a
    // 9000 character header), the next four are well-formed HTTP with bad JSON or bad calls, and
    // the last uses a method the handler refuses.
    const std::vector<std::string> bad{
        "GARBAGE\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
        HttpRpcPostText("{\"method\":"),
        HttpRpcPostText("[1,2,{\"method\":\"uptime\"},[],{\"method\":{}}]"),
        HttpRpcPostText(std::string(600, '{')),
        HttpRpcPostText(R"({"method":"uptime","params":"x"})"),
        RawHttpRequestText("GET", "/", "", {HTTPRPC_BOB}),
    };
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // A runtime_error from one connection is dropped and the loop goes on with the
                // next, since refused or cut connections are expected in a storm. An exception of
                // another type would leave the thread function and terminate the child.
                try {
                    RawHttpClient c{"127.0.0.1", port, std::chrono::seconds{5}};
                    // The thread number shifts the pattern so that the four threads do different
                    // things at the same time. Over 40 rounds each thread takes every branch 10
                    // times, so at most 40 malformed requests can be answered in all.
                    switch ((i + t) % 4) {
                    case 0: // connect and drop
                        break;
                    case 1: // half a request, then drop
                        c.Send(HttpRpcPostText(R"({"method":"uptime"})").substr(0, 30));
                        break;
                    case 2: // a whole request, dropped before the reply
                        c.Send(HttpRpcPostText(R"({"method":"uptime","id":1})"));
                        break;
                    default: // a malformed one, answered
                        // In this branch i / 4 runs from 0 to 9, so a thread goes through all
                        // eight texts and repeats two. Thread 0 sends indexes 0 to 7, then 0 and
                        // 1. A request without a response is not counted.
                        if (c.Request(bad[(i / 4 + t) % bad.size()])) ++answered;
                    }
                } catch (const std::runtime_error&) {
                }
            }
        });
    }
    // The threads hold references to the locals above, so they must all have ended before the
    // count is read and the function returns.
    for (std::thread& th : threads) th.join();
    return std::to_string(answered.load());
}
// The string is the key under which the child finds its function. It has to equal the part named
// in the RunChildForText call of the storm test, or the child would not find these clients.
const ChildTextPartRegistration HTTPRPC_STORM_CLIENTS{"HttpRpcTest.StormOfMalformedRequestsLeavesItServing", &HttpRpcStormClients};

/**
 * The JSON-RPC server in this process on a free loopback port, started and stopped in start-up's
 * order, over a node context whose shutdown request raises the server's own signal.
 */
class HttpRpcTest : public ::testing::Test
{
protected:
    TempDir m_dir{"tw_httprpc"};
    ForcedSettings m_settings;
    // Raised through m_node.shutdown_request when a stop call is accepted. Tests read it to tell
    // whether a stop call got through.
    util::SignalInterrupt m_interrupt;
    node::NodeContext m_node;
    HttpRpcWalletHook m_wallet;
    uint16_t m_port{0};
    bool m_started{false};
    // Also set by tests that stop the parts by themselves, so that TearDown does not stop them a
    // second time.
    bool m_stopped{false};

    void SetUp() override
    {
        ::umask(077);
        SelectBaseParams(ChainType::MAIN);
        // The RPC lifecycle and the credentials are process-wide, so what an earlier test left is
        // cleared before this one configures its own.
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        // The port is chosen before the server exists because the server takes it from the
        // settings. The clients use the same value from m_port.
        m_port = RawHttpFreePort();
        Force("-rpcport", int64_t{m_port});
        Force("-datadir", fs::PathToString(m_dir.path()));
        // Paths derived from the data directory are cached, so the cache is dropped after -datadir
        // changes. Otherwise the cookie file could be looked for in an earlier test's directory.
        g_args_manager.ResetPathCache();
        std::vector<std::string> lines;
        for (const HttpRpcCredential& c : HttpRpcCredentials()) lines.push_back(c.line);
        // The list is forced as a whole. A test that calls ForceList for -rpcauth again replaces
        // these lines, as StartFailsOnBadCredentialsOptions does.
        m_settings.ForceList("-rpcauth", lines);
        m_node.shutdown_request = [this] { return m_interrupt(); };
        HttpRpcRegisterTestCommands();
    }
    void TearDown() override
    {
        // The server goes down first, while its settings and credentials are still in place. This
        // does nothing if the test never got through Start or has stopped everything already.
        Stop();
        rpc_server_detail::ResetRPCLifecycle();
        rpc_auth_detail::ClearRPCAuthentication();
        m_settings.Clear();
        g_args_manager.ResetPathCache();
    }
    void Force(const std::string& name, const common::SettingsValue& value) { m_settings.Force(name, value); }

    void Start()
    {
        // The HTTP server is initialised first and started last, so the RPC handlers are
        // registered on it before it begins to serve. A failed ASSERT leaves only this helper, not
        // the calling test, and m_started stays false.
        ASSERT_TRUE(InitHTTPServer(m_interrupt));
        StartRPC();
        m_node.rpc_interruption_point = RpcInterruptionPoint;
        ASSERT_TRUE(StartHTTPRPC(std::any{&m_node}, m_wallet));
        StartHTTPServer();
        m_started = true;
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    /** Shutdown's order: interrupt everything, then stop. */
    void Stop()
    {
        // Makes Stop repeatable: a test may call it in its body and TearDown calls it again.
        if (!m_started || m_stopped) return;
        m_stopped = true;
        // All three interrupts come before the first stop, so a call still waiting inside a
        // command is released before anything waits for it to finish.
        // StopWaitingOverHttpEndsAtShutdown depends on this.
        InterruptHTTPServer();
        InterruptHTTPRPC();
        InterruptRPC();
        StopHTTPRPC();
        StopRPC();
        StopHTTPServer();
    }

    static std::string PostText(const std::string& body, const std::string& auth = HTTPRPC_BOB, const std::string& target = "/")
    {
        return HttpRpcPostText(body, auth, target);
    }
    std::optional<RawHttpResponse> Post(const std::string& body, const std::string& auth = HTTPRPC_BOB, const std::string& target = "/")
    {
        // Each call opens a connection of its own, closed when the client goes out of scope. Tests
        // that need several requests on one connection, or the client's port, use a RawHttpClient
        // directly.
        RawHttpClient client{"127.0.0.1", m_port};
        return client.Request(PostText(body, auth, target));
    }
    /** The server answers a plain call on a new connection. */
    void ExpectServing()
    {
        const auto resp = Post(R"({"method":"uptime","id":0})");
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 200);
        // rfind with position 0 can match only at the start, so this checks the prefix. The uptime
        // value behind it varies.
        EXPECT_EQ(resp->body.rfind(R"({"result":)", 0), 0U) << resp->body;
    }
};

class HttpRpcWalletTest : public HttpRpcTest
{
protected:
    void SetUp() override
    {
        HttpRpcTest::SetUp();
        // Set after the base SetUp and before the test body calls Start, which is when the hook is
        // handed over.
        m_wallet.support = true;
    }
};

TEST_F(HttpRpcTest, RepliesPerCase)
{
    Start();
    // The two bodies sit on either side of the nesting limit. 512 brackets still parse, as a batch
    // whose one member is an array and so no request object. 513 fail as text, so there the reply
    // is a single object and not a batch.
    std::string nested_513(513, '[');
    nested_513 += std::string(513, ']');
    std::string nested_512(512, '[');
    nested_512 += std::string(512, ']');
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;
    };
    // A 2.0 call that fails in its method still gets 200, with the error in the body. A legacy
    // call turns the code into a status: -32601 gives 404, -32600 gives 400, and the others here
    // give 500. A single request that is itself invalid gets 400 even in 2.0. The PUT row shows
    // that the HTTP method is checked before the credentials: it expects 405 and not 401.
    const std::vector<Case> cases{
        {"GET", RawHttpRequestText("GET", "/", "", {HTTPRPC_BOB}), 405, "JSONRPC server handles only POST requests"},
        {"PUT without credentials", RawHttpRequestText("PUT", "/", "{}"), 405, "JSONRPC server handles only POST requests"},
        {"empty batch", PostText("[]"), 200, "[]\n"},
        {"legacy call", PostText(R"({"method":"hrpcecho","params":[7],"id":"x"})"), 200, ""},
        {"2.0 unknown method", PostText(R"({"jsonrpc":"2.0","method":"nosuch","id":1})"), 200,
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1}\n"},
        {"legacy unknown method", PostText(R"({"method":"nosuch","id":1})"), 404,
         "{\"result\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1}\n"},
        {"legacy failing command", PostText(R"({"method":"hrpcfail","id":2})"), 500,
         "{\"result\":null,\"error\":{\"code\":-5,\"message\":\"own failure\"},\"id\":2}\n"},
        {"2.0 failing command", PostText(R"({"jsonrpc":"2.0","method":"hrpcfail","id":2})"), 200,
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-5,\"message\":\"own failure\"},\"id\":2}\n"},
        {"not JSON", PostText("{nope"), 500, "{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n"},
        {"bare number", PostText("5"), 500,
         "{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Top-level object parse error\"},\"id\":null}\n"},
        {"513 deep", PostText(nested_513), 500, "{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n"},
        {"512 deep", PostText(nested_512), 200,
         "[{\"result\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request object\"},\"id\":null}]\n"},
        {"no method, 2.0", PostText(R"({"jsonrpc":"2.0","id":5})"), 400,
         "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Missing method\"},\"id\":5}\n"},
        {"bad params", PostText(R"({"method":"uptime","params":5})"), 400,
         "{\"result\":null,\"error\":{\"code\":-32600,\"message\":\"Params must be an array or object\"}}\n"},
        {"notification", PostText(R"({"jsonrpc":"2.0","method":"hrpcecho"})"), 204, ""},
        {"batch of notifications", PostText(R"([{"jsonrpc":"2.0","method":"hrpcecho"},{"jsonrpc":"2.0","method":"nosuch"}])"), 204, ""},
        {"notification and call", PostText(R"([{"jsonrpc":"2.0","method":"hrpcecho"},{"jsonrpc":"2.0","method":"hrpcfail","id":3}])"), 200,
         "[{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-5,\"message\":\"own failure\"},\"id\":3}]\n"},
    };
    // All cases share one connection, so an error reply must leave it usable for the next request.
    // It also keeps the client's port fixed for the peer field below.
    RawHttpClient kept{"127.0.0.1", m_port};
    const int runs_before{g_httprpc_echo_runs};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resp = kept.Request(c.request);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_FALSE(resp->Header("WWW-Authenticate"));
        // This body holds the client's port, known only once connected, so it is built here and
        // the table's body for this row stays empty.
        if (c.name == "legacy call") {
            EXPECT_EQ(resp->body, "{\"result\":{\"uri\":\"/\",\"user\":\"bob\",\"wallet\":\"\",\"peer\":\"127.0.0.1:" +
                                      std::to_string(kept.LocalPort()) + "\",\"params\":[7]},\"error\":null,\"id\":\"x\"}\n");
        } else {
            EXPECT_EQ(resp->body, c.body);
        }
        // A 204 carries no body and so no content type, and the 405 text is not JSON. Every other
        // status in the table comes with a JSON body.
        if (c.status == 204) {
            EXPECT_FALSE(resp->Header("Content-Type"));
        } else if (c.status == 405) {
            EXPECT_NE(resp->Header("Content-Type").value_or(""), "application/json");
        } else {
            EXPECT_EQ(resp->Header("Content-Type").value_or(""), "application/json");
        }
    }
    // Notifications run although they get no reply.
    EXPECT_EQ(g_httprpc_echo_runs - runs_before, 4);
    ExpectServing();
}

TEST_F(HttpRpcTest, CredentialsAnsweredInOrder)
{
    Start();
    LogCapture log;
    // No header at all: answered at once, without a log line.
    RawHttpClient kept{"127.0.0.1", m_port};
    auto t0{std::chrono::steady_clock::now()};
    auto resp = kept.Request(PostText(R"({"method":"uptime"})", ""));
    ASSERT_TRUE(resp);
    // The limit of 200 ms lies below the 250 ms that a refused credential takes at least, so the
    // two paths cannot be confused.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds{200});
    EXPECT_EQ(resp->status, 401);
    EXPECT_EQ(resp->body, "");
    EXPECT_EQ(resp->Header("WWW-Authenticate").value_or(""), "Basic realm=\"jsonrpc\"");
    EXPECT_FALSE(log.Contains("incorrect password"));

    // A wrong password, a user without a colon, the scheme in lower case, text that is not Base64
    // and an unknown user. All five must look alike to the client: same delay, status, empty body
    // and header.
    const std::vector<std::string> refused{
        HttpRpcAuthHeader("bob:wrong"),
        HttpRpcAuthHeader("bob"),
        "Authorization: basic " + Base64Encode("bob:pass-one"),
        "Authorization: Basic ###",
        HttpRpcAuthHeader("nobody:pass-one"),
    };
    for (const std::string& auth : refused) {
        SCOPED_TRACE(auth);
        t0 = std::chrono::steady_clock::now();
        // The body asks for stop on purpose: if one of these credentials were accepted, the
        // interrupt checked after the loop would have been raised.
        resp = kept.Request(PostText(R"({"method":"stop"})", auth));
        ASSERT_TRUE(resp);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds{250});
        EXPECT_EQ(resp->status, 401);
        EXPECT_EQ(resp->body, "");
        EXPECT_EQ(resp->Header("WWW-Authenticate").value_or(""), "Basic realm=\"jsonrpc\"");
    }
    EXPECT_FALSE(m_interrupt.IsInterrupted());
    // One warning per refusal, naming the peer with its port.
    const std::string line{"ThreadRPCServer incorrect password attempt from 127.0.0.1:" + std::to_string(kept.LocalPort())};
    int warnings{0};
    // Adds one for each captured line that contains the text, as the comparison converts to 0 or
    // 1.
    for (const std::string& l : log.lines) warnings += l.find(line) != std::string::npos;
    EXPECT_EQ(warnings, static_cast<int>(refused.size()));

    // The same connection goes on serving a good credential, with the cookie's too.
    resp = kept.Request(PostText(R"({"method":"uptime","id":1})"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    std::string cookie;
    // The cookie is already in "user:password" form, so it goes into the header helper as it is.
    // Its user name is what the echo reports.
    ASSERT_TRUE(ReadAuthCookie(&cookie));
    resp = kept.Request(PostText(R"({"method":"hrpcecho","id":1})", HttpRpcAuthHeader(cookie)));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_NE(resp->body.find("\"user\":\"__cookie__\""), std::string::npos);
}

TEST_F(HttpRpcTest, WalletRestrictionAndPathsWithoutWalletSupport)
{
    Start();
    // The three lines for bob differ in password and restriction, so the password sent selects the
    // restriction. This one holds a colon itself, which works only if the header is split at the
    // first colon.
    const auto restricted = Post(R"({"method":"hrpcecho","id":1})", HttpRpcAuthHeader("bob:pass:two"));
    ASSERT_TRUE(restricted);
    EXPECT_EQ(UniValue{[&] { UniValue v; v.read(restricted->body); return v; }()}["result"]["wallet"].get_str(), "mywallet");
    // The restriction "-" means no wallet at all, so the map of wallets is empty. With "mywallet"
    // it holds just that name.
    const auto none = Post(R"({"method":"getrpcwhitelist","id":1})", HttpRpcAuthHeader("bob:pass-three"));
    ASSERT_TRUE(none);
    EXPECT_NE(none->body.find("\"wallets\":{}"), std::string::npos) << none->body;
    const auto one = Post(R"({"method":"getrpcwhitelist","id":1})", HttpRpcAuthHeader("bob:pass:two"));
    ASSERT_TRUE(one);
    EXPECT_NE(one->body.find("\"wallets\":{\"mywallet\":null}"), std::string::npos) << one->body;
    // No wallet support: "/wallet/" is nobody's.
    const auto wallet = Post(R"({"method":"hrpcecho","id":1})", HTTPRPC_BOB, "/wallet/w1");
    ASSERT_TRUE(wallet);
    EXPECT_EQ(wallet->status, 404);
    // The root path is matched exactly. Were it a prefix, "/x" would reach the handler and be
    // answered with 200.
    const auto other = Post(R"({"method":"hrpcecho","id":1})", HTTPRPC_BOB, "/x");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
}

TEST_F(HttpRpcWalletTest, WalletPathReachesTheHandlerUntilStop)
{
    Start();
    const auto resp = Post(R"({"method":"hrpcecho","id":1})", HTTPRPC_BOB, "/wallet/w1");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_NE(resp->body.find("\"uri\":\"/wallet/w1\""), std::string::npos) << resp->body;
    // The wallet path is matched as a prefix including its trailing slash, so "/wallet" alone is
    // not served even with wallet support.
    const auto bare = Post(R"({"method":"hrpcecho","id":1})", HTTPRPC_BOB, "/wallet");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 404);

    // After StopHTTPRPC the server itself still answers, but neither path reaches the handler, and
    // no timer backend is left.
    InterruptRPC();
    StopHTTPRPC();
    for (const char* target : {"/", "/wallet/w1"}) {
        const auto gone = Post(R"({"method":"uptime","id":1})", HTTPRPC_BOB, target);
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->status, 404) << target;
    }
    try {
        // With no backend registered the call throws a JSON-RPC error object at once, so the zero
        // delay plays no part. Returning normally is the failure case.
        RPCRunLater("late", [] {}, 0);
        ADD_FAILURE() << "a timer without a backend";
    } catch (const UniValue& e) {
        EXPECT_EQ(e.write(), R"({"code":-32603,"message":"No timer handler registered for RPC"})");
    }
    StopRPC();
    InterruptHTTPServer();
    StopHTTPServer();
    // The parts were stopped by hand above, so TearDown must not repeat it.
    m_stopped = true;
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
}

TEST_F(HttpRpcTest, BatchMembersAnswerWithTheirOwnIds)
{
    Start();
    // Five members give four replies, since the third is a 2.0 notification. The replies that
    // follow it move up by one: the member 8 is answered at index 2 and the call with id 4 at
    // index 3.
    const auto resp = Post(R"([{"method":"uptime","id":1}, 7, {"jsonrpc":"2.0","method":"uptime"}, 8, {"jsonrpc":"2.0","id":4}])");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    UniValue replies;
    ASSERT_TRUE(replies.read(resp->body));
    ASSERT_EQ(replies.size(), 4U);
    EXPECT_EQ(replies[0]["id"].getInt<int>(), 1);
    EXPECT_TRUE(replies[0]["error"].isNull());
    // A member that is no object has no id to return, so null is expected. The id 1 of the member
    // before it must not carry over.
    const std::string invalid{R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})"};
    EXPECT_EQ(replies[1].write(), invalid);
    EXPECT_EQ(replies[2].write(), invalid);
    EXPECT_EQ(replies[3].write(), R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Missing method"},"id":4})");

    // A legacy member without an id that fails keeps its reply, without an "id".
    const auto legacy = Post(R"([{"jsonrpc":"2.0","method":"uptime","id":9},{"method":7}])");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->status, 200);
    EXPECT_NE(legacy->body.find(R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"}})"), std::string::npos)
        << legacy->body;
}

TEST_F(HttpRpcTest, BatchAnswerStopsRunningMembersAtItsBound)
{
    Start();
    // 20 answers of 1 MiB where the bound is 8 MiB: the members up to the one that reaches it run,
    // every later one is answered with the error naming the bound, in its own id and version.
    constexpr size_t BOUND{http_rpc_detail::MAX_RPC_BATCH_ANSWER};
    // Each answer is a little more than 1 MiB, so the eighth reaches the bound.
    const size_t expected_runs{BOUND / (size_t{1} << 20)};
    std::string batch{"["};
    for (int i = 0; i < 20; ++i) batch += strprintf(R"(%s{"jsonrpc":"2.0","method":"hrpcbig","id":%d})", i ? "," : "", i);
    // Two more members beyond the bound: a notification, which must neither run nor be answered,
    // and a legacy call, whose refusal must have the legacy shape.
    batch += R"(,{"jsonrpc":"2.0","method":"hrpcbig"},{"method":"hrpcecho","id":"last"}])";
    const int runs_before{g_httprpc_big_runs};
    const auto resp = Post(batch);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(static_cast<size_t>(g_httprpc_big_runs - runs_before), expected_runs);
    // The bound is checked between members, so the answer may pass it by the last result that ran.
    // 2 MiB of slack covers that result and the short refusals.
    EXPECT_LT(resp->body.size(), BOUND + (size_t{2} << 20));
    UniValue replies;
    ASSERT_TRUE(replies.read(resp->body));
    // The notification beyond the bound gets no reply.
    ASSERT_EQ(replies.size(), 21U);
    const std::string refusal{strprintf("Batch answer limit of %u bytes reached; this call was not run", BOUND)};
    for (size_t i = 0; i < 21; ++i) {
        SCOPED_TRACE(i);
        if (i < expected_runs) {
            EXPECT_EQ(replies[i]["result"].get_str().size(), size_t{1} << 20);
        } else if (i < 20) {
            EXPECT_EQ(replies[i].write(), strprintf(R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"%s"},"id":%u})", refusal, i));
        } else {
            EXPECT_EQ(replies[i].write(), strprintf(R"({"result":null,"error":{"code":-32600,"message":"%s"},"id":"last"})", refusal));
        }
    }
    ExpectServing();
}

TEST_F(HttpRpcTest, ReadingABodyIsBoundedByItsSize)
{
    // What the fuzz target and a transport call alike reach: the handler's work on a body, with
    // a fresh request object each time as the transport makes it.
    const auto handle{[](const std::string& body) {
        JSONRPCRequest jreq;
        jreq.authUser = "bob";
        jreq.m_wallet_restriction = "";
        jreq.URI = "/";
        return http_rpc_detail::HandleJsonRpcBody(jreq, body);
    }};
    const size_t factor{http_rpc_detail::RPC_REQUEST_MEMORY_FACTOR};
    // The limit is the body size times the factor, with a fixed minimum for small bodies. For 1
    // MiB it is factor * 1,048,576, and a product that would overflow becomes SIZE_MAX instead of
    // wrapping to a small number.
    EXPECT_EQ(http_rpc_detail::RpcRequestMemoryLimit(0), http_rpc_detail::RPC_REQUEST_MEMORY_MIN);
    EXPECT_EQ(http_rpc_detail::RpcRequestMemoryLimit(size_t{1} << 20), factor << 20);
    EXPECT_EQ(http_rpc_detail::RpcRequestMemoryLimit(SIZE_MAX / 2), SIZE_MAX);
    // Computes the limit as a plain product, so it fits only bodies large enough to be above the
    // minimum.
    const auto refusal{[&](size_t body_size) {
        return strprintf(R"({"result":null,"error":{"code":-32600,"message":"Request refused: it would take more than %u bytes of memory to read and run"},"id":null})"
                         "\n",
                         factor * body_size);
    }};

    // 2,900,000 zeros as params: a value of some 90 bytes for each 2 bytes of text.
    std::string zeros{R"({"method":"hrpcecho","params":[)"};
    // 5,800,000 characters of text would become some 261 MB of values. The last comma is then
    // turned into the closing bracket.
    for (int i = 0; i < 2'900'000; ++i) zeros += "0,";
    zeros.back() = ']';
    zeros += R"(,"id":1})";
    const int runs_before{g_httprpc_echo_runs};
    const http_rpc_detail::JsonRpcHttpReply refused{handle(zeros)};
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, refusal(zeros.size()));
    // The unchanged count shows that the refusal came before the command ran.
    EXPECT_EQ(g_httprpc_echo_runs, runs_before);

    // Text of the same size in values that take about what it does is read and run, as positional
    // params and as named ones, which the call gets as a copy.
    std::string strings;
    // Each element is 103 characters: 100 letters, two quotes and a comma. The text dominates the
    // cost of the value, unlike the single digits above.
    const std::string member{"\"" + std::string(100, 's') + "\","};
    while (strings.size() < zeros.size()) strings += member;
    strings.back() = ']';
    const std::string positional{R"({"method":"hrpcecho","params":[)" + strings + R"(,"id":2})"};
    EXPECT_EQ(handle(positional).status, 200);
    const std::string named{R"({"method":"hrpcecho","params":{"args":[)" + strings + R"(},"id":2})"};
    EXPECT_EQ(handle(named).status, 200);
    EXPECT_EQ(g_httprpc_echo_runs, runs_before + 2);

    // Named params that would fit only once are refused before they are copied: objects that take
    // some 20 times their text fit the limit less the body, not half of it.
    std::string objects;
    while (objects.size() < (size_t{2} << 20)) objects += R"({"k":"v","l":1},)";
    // Each object is 16 characters, so 2 MiB hold 131,072 of them. At some 20 times the text they
    // take about 40 MiB once and 80 MiB with a copy, and the limit lies between the two.
    objects.back() = ']';
    const std::string named_objects{R"({"method":"hrpcecho","params":{"args":[)" + objects + "}}"};
    EXPECT_EQ(handle(named_objects).body, refusal(named_objects.size()));
    const std::string positional_objects{R"({"method":"hrpcecho","params":[)" + objects + "}"};
    EXPECT_EQ(handle(positional_objects).status, 200);
    // Only the positional form ran, which adds one to the two string calls. The named form was
    // refused before its command started.
    EXPECT_EQ(g_httprpc_echo_runs, runs_before + 3);

    // Small requests of many small values are not refused.
    std::string small{"[0"};
    // The values are packed as densely as the refused zeros, about two characters each. With only
    // some 20 kB of text it is the fixed minimum of the limit that lets them through.
    for (int i = 0; i < 10'000; ++i) small += ",0";
    small = R"({"method":"hrpcecho","params":)" + small + R"(],"id":3})";
    EXPECT_EQ(handle(small).status, 200);
}

TEST_F(HttpRpcTest, TextThatIsNotUtf8IsAParseError)
{
    Start();
    const std::string parse_error{"{\"result\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n"};
    // Four ways to break UTF-8: a lone Latin-1 byte, an overlong form of "/", an encoded surrogate
    // and a three-byte sequence cut short.
    for (const std::string& bytes : {std::string{"caf\xe9"}, std::string{"\xc0\xaf"}, std::string{"\xed\xa0\x80"}, std::string{"\xe2\x82"}}) {
        SCOPED_TRACE(bytes.size());
        // The bytes are put into a parameter, into a method name inside a batch and into an object
        // key. The batch must fail as a whole with one plain error object, not with a reply for
        // each member.
        for (const std::string& body : {R"({"method":"hrpcecho","params":[")" + bytes + R"("],"id":1})",
                                        R"([{"method":"hrpcecho","id":1},{"method":")" + bytes + R"("}])",
                                        R"({"method":"hrpcecho","params":{")" + bytes + R"(":1}})"}) {
            const auto resp = Post(body);
            ASSERT_TRUE(resp);
            EXPECT_EQ(resp->status, 500);
            EXPECT_EQ(resp->body, parse_error);
        }
    }
    // The same text as escapes is JSON, and comes back as it was sent.
    const auto resp = Post(R"({"method":"hrpcecho","params":["caf\u00e9"],"id":1})");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_NE(resp->body.find("\"params\":[\"caf\xc3\xa9\"]"), std::string::npos) << resp->body;
}

TEST(HttpRpcMemoryGate, LargeRequestsWaitForEachOtherAndSmallOnesForNothing)
{
    using http_rpc_detail::RequestMemoryGate;
    // One byte above the small size is the smallest body that is counted. A body of exactly
    // RPC_SMALL_BODY is still small, as the Enter call further down shows.
    const size_t large_body{http_rpc_detail::RPC_SMALL_BODY + 1};
    const size_t cost{http_rpc_detail::RpcRequestMemoryLimit(large_body)};
    // Room for exactly two such bodies. The second is admitted although it brings the total up to
    // the limit, so reaching the limit is allowed and only passing it makes a request wait.
    RequestMemoryGate gate{2 * cost};
    // A pass gives its share back when destroyed. Holding it in an optional lets the test release
    // it at a chosen moment with reset.
    std::optional<RequestMemoryGate::Pass> first{gate.Enter(large_body)};
    std::optional<RequestMemoryGate::Pass> second{gate.Enter(large_body)};
    EXPECT_EQ(gate.InFlight(), 2 * cost);
    // Small requests are not counted and do not wait while the limit is reached.
    {
        const RequestMemoryGate::Pass small{gate.Enter(http_rpc_detail::RPC_SMALL_BODY)};
        EXPECT_EQ(gate.InFlight(), 2 * cost);
    }
    // A third large one waits until one of the two has left.
    std::atomic<bool> third_in{false};
    std::thread third{[&] {
        const RequestMemoryGate::Pass pass{gate.Enter(large_body)};
        third_in = true;
    }};
    while (gate.Waiting() == 0) std::this_thread::yield();
    // The loop above ended only once the gate reported a waiter, so the third thread is known to
    // be held inside Enter and not merely slow to start.
    EXPECT_FALSE(third_in);
    first.reset();
    third.join();
    EXPECT_TRUE(third_in);
    // The third thread's pass was destroyed when its function ended, before join returned, so only
    // the second pass is still counted.
    EXPECT_EQ(gate.InFlight(), cost);
    // One larger than the whole limit runs when it is alone.
    second.reset();
    // A strict limit would keep such a request waiting forever. An empty gate admits it, and its
    // full cost is then counted even though it exceeds the limit.
    const size_t huge_body{4 * large_body};
    {
        const RequestMemoryGate::Pass huge{gate.Enter(huge_body)};
        EXPECT_EQ(gate.InFlight(), http_rpc_detail::RpcRequestMemoryLimit(huge_body));
    }
    EXPECT_EQ(gate.InFlight(), 0U);
}

TEST_F(HttpRpcTest, WhitelistedUsers)
{
    // Set before Start so that the server reads it with the other credentials options. Carol has
    // no list of her own, and with any list configured that means she may call nothing.
    m_settings.ForceList("-rpcwhitelist", {"bob:hrpcecho,help"});
    Start();
    LogCapture log;
    const int runs_before{g_httprpc_echo_runs};
    struct Case {
        std::string name;
        std::string body;
        std::string auth;
        int status;
        std::string reply_start;
    };
    // A batch is checked as a whole before its first member runs, so one bad member stops the
    // allowed ones too. With a repeated method the first value must count for both the check and
    // the call: "hrpcecho" then "stop" runs the echo, while the reverse order is refused.
    const std::vector<Case> cases{
        {"allowed", R"({"method":"hrpcecho","id":1})", HTTPRPC_BOB, 200, R"({"result":{"uri":"/")"},
        {"outside the list", R"({"method":"uptime","id":1})", HTTPRPC_BOB, 403, ""},
        {"batch with one outside", R"([{"method":"hrpcecho","id":1},{"method":"uptime","id":2}])", HTTPRPC_BOB, 403, ""},
        {"batch holding stop", R"([{"method":"hrpcecho","id":1},{"method":"stop","id":2}])", HTTPRPC_BOB, 403, ""},
        {"batch with a non-object", R"([{"method":"hrpcecho","id":1},5])", HTTPRPC_BOB, 400,
         R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null})"},
        {"batch member without a method", R"([{"method":"hrpcecho","id":1},{"id":2}])", HTTPRPC_BOB, 500, R"({"result":null,"error":{"code":-32700,)"},
        {"repeated method, allowed first", R"({"method":"hrpcecho","method":"stop","id":1})", HTTPRPC_BOB, 200, R"({"result":{"uri":"/")"},
        {"repeated method, refused first", R"({"method":"stop","method":"hrpcecho","id":1})", HTTPRPC_BOB, 403, ""},
        {"user without a list", R"({"method":"uptime","id":1})", HttpRpcAuthHeader("carol:carolpw"), 403, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resp = Post(c.body, c.auth);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status);
        // An empty start matches any body, so the rows with 403 need the exact comparison below to
        // show that nothing was sent.
        EXPECT_EQ(resp->body.rfind(c.reply_start, 0), 0U) << resp->body;
        if (c.status == 403) {
            EXPECT_EQ(resp->body, "");
        }
    }
    // Only the two single allowed calls ran; no member of a refused batch did, and stop never ran.
    EXPECT_EQ(g_httprpc_echo_runs - runs_before, 2);
    EXPECT_FALSE(m_interrupt.IsInterrupted());
    EXPECT_TRUE(log.Contains("RPC User bob not allowed to call method uptime"));
    EXPECT_TRUE(log.Contains("RPC User bob not allowed to call method stop"));
    EXPECT_TRUE(log.Contains("RPC User carol not allowed to call any methods"));
    const auto listed = Post(R"({"method":"help","params":["hrpcecho"],"id":1})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
}

TEST_F(HttpRpcTest, WhitelistDefaultOffLeavesOthersUnrestricted)
{
    m_settings.ForceList("-rpcwhitelist", {"bob:hrpcecho"});
    // With the default off, a user without a list may call everything, which is why carol sees
    // uptime among her methods. Bob's own list still binds him, and it does not contain
    // getrpcwhitelist.
    Force("-rpcwhitelistdefault", false);
    Start();
    const auto carol = Post(R"({"method":"getrpcwhitelist","id":1})", HttpRpcAuthHeader("carol:carolpw"));
    ASSERT_TRUE(carol);
    EXPECT_EQ(carol->status, 200);
    EXPECT_NE(carol->body.find("\"uptime\":null"), std::string::npos);
    const auto bob = Post(R"({"method":"getrpcwhitelist","id":1})");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->status, 403);
}

TEST_F(HttpRpcTest, StopOverHttp)
{
    Start();
    RawHttpClient kept{"127.0.0.1", m_port};
    const auto resp = kept.Request(PostText(R"({"method":"stop","id":1})"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "{\"result\":\"Tarnwick stopping\",\"error\":null,\"id\":1}\n");
    // The stop reply is delivered in full and announces the end of the connection, so a client can
    // tell an accepted stop from a crash.
    EXPECT_EQ(resp->Header("Connection").value_or(""), "close");
    EXPECT_TRUE(m_interrupt.IsInterrupted());
    EXPECT_TRUE(kept.WaitForClose(std::chrono::seconds{5}));
}

TEST_F(HttpRpcTest, StopWaitingOverHttpEndsAtShutdown)
{
    Start();
    // The request runs on a thread of its own because its reply comes only when the wait inside
    // the command ends. The timeout below shows that it is still waiting when Stop begins.
    auto reply = std::async(std::launch::async, [&] { return Post(R"({"method":"stop","params":[600000],"id":1})"); });
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout);
    const auto t0{std::chrono::steady_clock::now()};
    // Shutdown has to cut the wait short. If it waited for the command instead, the 600000 given
    // as parameter would keep it far beyond the two seconds allowed here.
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds{2});
    ASSERT_EQ(reply.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    const auto resp = reply.get();
    ASSERT_TRUE(resp);
    // The interrupted call still gets its normal reply: shutdown must not drop an answer that is
    // already under way.
    EXPECT_EQ(resp->body, "{\"result\":\"Tarnwick stopping\",\"error\":null,\"id\":1}\n");
}

TEST_F(HttpRpcTest, TimersFireOnTheEventThread)
{
    Start();
    std::promise<std::string> fired;
    // A second timer under the same name replaces the first. The first is due after one second and
    // the second at once, so the sleep of 1200 ms gives a surviving first timer time to fire and
    // fail the test.
    RPCRunLater("hrpc-first", [] { ADD_FAILURE() << "a replaced timer fired"; }, 1);
    // The thread's name is read inside the callback, so it belongs to the thread that runs the
    // timer and not to the test's.
    RPCRunLater("hrpc-first", [&] { fired.set_value(util::ThreadGetInternalName()); }, 0);
    auto name = fired.get_future();
    ASSERT_EQ(name.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    EXPECT_EQ(name.get(), "http");
    // Past the first timer's deadline: it did not fire.
    std::this_thread::sleep_for(std::chrono::milliseconds{1200});

    // A timer that has not fired when RPC stops never does.
    std::atomic<bool> late{false};
    // Due after one second, but Stop follows at once. The flag is checked after 1200 ms, when the
    // deadline has passed.
    RPCRunLater("hrpc-late", [&] { late = true; }, 1);
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds{1200});
    EXPECT_FALSE(late);
}

TEST_F(HttpRpcTest, TipNotificationsRefreshTheBodyLimitUntilStop)
{
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.RunServiceLoop(); }};
    // The signals must exist before Start, since that is when the RPC server can subscribe to
    // them. Their events run on the scheduler's thread.
    m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    uint256 hash{uint256::ONE};
    CBlockIndex tip;
    // The index only points to its hash, so the hash must outlive it.
    tip.phashBlock = &hash;
    // The ceiling the server starts from is the floor, whatever an earlier test in this process left.
    SetFlexCapPeak(FLEX_CAP_FLOOR);
    Start();

    SetFlexCapPeak(2'688'000);
    // Taken after Start, so that updates scheduled during start-up do not count.
    const uint64_t before{http_detail::BodyLimitUpdatesScheduled()};
    m_node.validation_signals->UpdatedBlockTip(&tip, nullptr, false);
    // Tip events are queued to the other thread. Waiting for the queue to drain makes the count
    // below final.
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(http_detail::BodyLimitUpdatesScheduled(), before + 1);
    // An unchanged ceiling schedules nothing.
    m_node.validation_signals->UpdatedBlockTip(&tip, nullptr, false);
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(http_detail::BodyLimitUpdatesScheduled(), before + 1);

    InterruptRPC();
    StopHTTPRPC();
    // The ceiling is moved again, so that an event reaching a remaining subscriber would schedule
    // an update and show up in the count.
    SetFlexCapPeak(3'000'000);
    m_node.validation_signals->UpdatedBlockTip(&tip, nullptr, false);
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(http_detail::BodyLimitUpdatesScheduled(), before + 1);
    // The server itself would still have scheduled one.
    RefreshHTTPMaxBodySize();
    EXPECT_EQ(http_detail::BodyLimitUpdatesScheduled(), before + 2);

    StopRPC();
    InterruptHTTPServer();
    StopHTTPServer();
    m_stopped = true;
    // The flexcap values are process-wide and would otherwise change the body limit that later
    // tests start from.
    SetFlexCapPeak(FLEX_CAP_FLOOR);
    SetFlexCapCurrent(FLEX_CAP_FLOOR);
    // The scheduler is local to this test while m_node outlives it, and the signals' task runner
    // refers to the scheduler. So the service thread ends first, and the signals are destroyed
    // while the scheduler still exists.
    scheduler.stop();
    m_node.validation_signals.reset();
}

TEST_F(HttpRpcTest, StartFailsOnBadCredentialsOptions)
{
    m_settings.ForceList("-rpcauth", {"bob:no-dollar-sign"});
    ASSERT_TRUE(InitHTTPServer(m_interrupt));
    StartRPC();
    // Start is not used because it asserts success. m_started therefore stays false and TearDown
    // skips Stop, so the test has to take down what it brought up. That includes StopHTTPRPC,
    // which must cope with a start that failed.
    EXPECT_FALSE(StartHTTPRPC(std::any{&m_node}, m_wallet));
    InterruptHTTPServer();
    InterruptRPC();
    StopHTTPRPC();
    StopRPC();
    StopHTTPServer();
}

TEST_F(HttpRpcTest, StormOfMalformedRequestsLeavesItServing)
{
    Force("-rpcservertimeout", int64_t{2});
    Start();
    // The child runs HttpRpcStormClients and returns its count as text. If it returns something
    // that is not a number, the conversion fails and the text is shown in the failure message.
    const std::string answered{RunChildForText(ChildCall{.part = "HttpRpcTest.StormOfMalformedRequestsLeavesItServing",
                                                         .args = {std::to_string(m_port)}})};
    const std::optional<int> count{ToIntegral<int>(answered)};
    ASSERT_TRUE(count) << answered;
    // Up to 40 answers are possible, but a cut connection is allowed, so the test asks only that
    // some arrived.
    EXPECT_GT(*count, 0);
    ExpectServing();
    // A new connection was just served by ExpectServing. This one checks that a connection also
    // stays open over several requests after the storm.
    RawHttpClient kept{"127.0.0.1", m_port};
    for (int i = 0; i < 3; ++i) {
        const auto resp = kept.Request(PostText(R"({"method":"uptime","id":1})"));
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 200);
    }
}

} // namespace

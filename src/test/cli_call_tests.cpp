// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <cli_call.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/config_path.h>
#include <test/util/forced_settings.h>
#include <test/util/rawhttp.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** What the scripted listener does with one connection after reading the request. */
struct CliCallAction {
    enum class Kind { REPLY, CLOSE, SILENT };
    Kind kind{Kind::REPLY};
    int status{200};
    std::string body;
};

CliCallAction CliCallReply(int status, std::string body) { return {CliCallAction::Kind::REPLY, status, std::move(body)}; }
const CliCallAction CLI_CALL_CLOSE{CliCallAction::Kind::CLOSE, 0, {}};
const CliCallAction CLI_CALL_SILENT{CliCallAction::Kind::SILENT, 0, {}};

/** One request as it arrived: request line, header lines in order, body. */
struct CliCallRecorded {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point when;
};

/**
 * A loopback HTTP listener of our own that records each request byte for byte and answers it as
 * scripted: action i serves connection i, the last action every later one. A hook runs once each
 * request is in and before it is answered (with the connection's number, from 0), so that whatever
 * it changes is in place before the client can see the answer.
 */
class CliCallListener
{
public:
    explicit CliCallListener(std::vector<CliCallAction> script, const std::string& address = "127.0.0.1")
        : m_script{std::move(script)}
    {
        const bool v6 = address.find(':') != std::string::npos;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) throw std::runtime_error("socket");
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("address");
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw std::runtime_error("address");
            len = sizeof(sockaddr_in);
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(m_fd, 16) != 0) {
            ::close(m_fd);
            throw std::runtime_error("bind");
        }
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CliCallListener()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    CliCallListener(const CliCallListener&) = delete;
    CliCallListener& operator=(const CliCallListener&) = delete;

    uint16_t Port() const { return m_port; }
    void SetHook(std::function<void(size_t)> hook)
    {
        std::lock_guard lock{m_mutex};
        m_hook = std::move(hook);
    }
    /** The requests so far; each is recorded before it is answered, so all are in once a call returns. */
    std::vector<CliCallRecorded> Requests() const
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            const size_t n = m_connections;
            Serve(conn, m_script.at(std::min(n, m_script.size() - 1)), n);
            ::close(conn);
            ++m_connections;
        }
    }

    /** Reads until the whole request is in, the peer closes or the listener stops. */
    std::optional<std::string> ReadRequest(int conn)
    {
        std::string data;
        while (!m_stop) {
            const size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                const size_t cl = data.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
                if (data.size() >= end + 4 + length) return data;
            }
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            const ssize_t got = ::recv(conn, buf, sizeof(buf), 0);
            if (got <= 0) return std::nullopt;
            data.append(buf, static_cast<size_t>(got));
        }
        return std::nullopt;
    }

    void Serve(int conn, const CliCallAction& action, size_t n)
    {
        const std::optional<std::string> raw = ReadRequest(conn);
        if (!raw) return;
        CliCallRecorded rec;
        rec.when = std::chrono::steady_clock::now();
        const size_t end = raw->find("\r\n\r\n");
        size_t pos = raw->find("\r\n");
        rec.request_line = raw->substr(0, pos);
        while (pos < end) {
            const size_t next = raw->find("\r\n", pos + 2);
            const std::string line = raw->substr(pos + 2, next - pos - 2);
            const size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            rec.headers.emplace_back(line.substr(0, colon), value);
            pos = next;
        }
        rec.body = raw->substr(end + 4);
        std::function<void(size_t)> hook;
        {
            std::lock_guard lock{m_mutex};
            m_requests.push_back(std::move(rec));
            hook = m_hook;
        }
        if (hook) hook(n);
        if (action.kind == CliCallAction::Kind::CLOSE) return;
        if (action.kind == CliCallAction::Kind::SILENT) {
            // Hold the connection until the client gives up.
            char buf[256];
            while (!m_stop) {
                pollfd p{conn, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                if (::recv(conn, buf, sizeof(buf), 0) <= 0) return;
            }
            return;
        }
        const std::string reply = "HTTP/1.1 " + std::to_string(action.status) + " Scripted\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(action.body.size()) + "\r\nConnection: close\r\n\r\n" + action.body;
        size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    std::vector<CliCallAction> m_script;
    int m_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_connections{0};
    mutable StdMutex m_mutex;
    std::vector<CliCallRecorded> m_requests;
    std::function<void(size_t)> m_hook;
    std::thread m_thread;
};

const std::string CLI_CALL_OK_REPLY{R"({"result":5,"error":null,"id":1})"};
const std::string CLI_CALL_GETBLOCKCOUNT_BODY{"{\"method\":\"getblockcount\",\"params\":[],\"id\":1,\"jsonrpc\":\"2.0\"}\n"};

/** A regtest data directory of its own, libevent's errors routed to the client's callback, and the
 *  client options forced for one test. */
class CliCallTest : public ::testing::Test
{
protected:
    TempDir m_dir{"tw_cli_call"};
    ForcedSettings m_settings;

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        SelectBaseParams(ChainType::REGTEST);
        fs::create_directories(m_dir / "regtest");
        event_set_log_callback(OnLibeventLog);
    }
    void TearDown() override
    {
        event_set_log_callback(nullptr);
        m_settings.Clear();
        g_args_manager.ResetPathCache();
    }

    void UseListener(const CliCallListener& listener)
    {
        m_settings.Force("-rpcconnect", "127.0.0.1");
        m_settings.Force("-rpcport", std::to_string(listener.Port()));
    }
    void WriteCookie(const std::string& text)
    {
        std::ofstream f{m_dir / "regtest" / ".cookie", std::ios::binary | std::ios::trunc};
        f << text;
    }

    /** The call's reply, or "!" and the error text. */
    static std::string Call(const std::string& method, const std::vector<std::string>& args = {},
                            const std::optional<std::string>& wallet = std::nullopt)
    {
        DefaultRequestHandler handler;
        try {
            return CallRPC(&handler, method, args, wallet).write();
        } catch (const std::runtime_error& e) {
            return std::string{"!"} + e.what();
        }
    }

    static std::string Header(const CliCallRecorded& rec, const std::string& name)
    {
        for (const auto& [key, value] : rec.headers) {
            if (key == name) return value;
        }
        return "<absent>";
    }

    static std::string CouldNotConnect(uint16_t port, const std::string& suffix, const std::string& host = "127.0.0.1")
    {
        return "!timeout on transient error: Could not connect to the server " + host + ":" + std::to_string(port) + suffix +
               "\n\nMake sure the tarnwickd server is running and that you are connecting to the correct RPC port.\n"
               "Use \"tarnwick-cli -help\" for more info.";
    }
};

} // namespace

TEST_F(CliCallTest, RequestBytesHeadersAndBody)
{
    CliCallListener listener{{CliCallReply(200, CLI_CALL_OK_REPLY)}};
    UseListener(listener);
    m_settings.Force("-rpcuser", "user");
    m_settings.Force("-rpcpassword", "pass");

    EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);
    m_settings.Force("-named", "1");
    EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);

    const auto requests = listener.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const CliCallRecorded& rec = requests[0];
    EXPECT_EQ(rec.request_line, "POST / HTTP/1.1");
    ASSERT_GE(rec.headers.size(), 4u);
    // Base64 of "user:pass", computed independently.
    const std::vector<std::pair<std::string, std::string>> first_four{
        {"Host", "127.0.0.1"}, {"Connection", "close"}, {"Content-Type", "application/json"}, {"Authorization", "Basic dXNlcjpwYXNz"}};
    EXPECT_EQ(std::vector(rec.headers.begin(), rec.headers.begin() + 4), first_four);
    EXPECT_EQ(rec.body, CLI_CALL_GETBLOCKCOUNT_BODY);
    EXPECT_EQ(requests[1].body, "{\"method\":\"getblockcount\",\"params\":{},\"id\":1,\"jsonrpc\":\"2.0\"}\n");
}

TEST_F(CliCallTest, WalletPaths)
{
    CliCallListener listener{{CliCallReply(200, CLI_CALL_OK_REPLY)}};
    UseListener(listener);
    m_settings.Force("-rpcpassword", "pass");
    // Expected paths from an independent percent-encoder (all but letters, digits and "-._~").
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "/"}, {"", "/wallet/"}, {"w", "/wallet/w"}, {"my wallet/x", "/wallet/my%20wallet%2Fx"},
        {"a+b&c~d.e_f-g", "/wallet/a%2Bb%26c~d.e_f-g"}};
    for (const auto& [wallet, path] : cases) EXPECT_EQ(Call("getbalance", {"*", "6"}, wallet), CLI_CALL_OK_REPLY);
    const auto requests = listener.Requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].request_line, "POST " + cases[i].second + " HTTP/1.1");
        EXPECT_EQ(requests[i].body, "{\"method\":\"getbalance\",\"params\":[\"*\",6],\"id\":1,\"jsonrpc\":\"2.0\"}\n");
    }
}

TEST_F(CliCallTest, Credentials)
{
    CliCallListener listener{{CliCallReply(200, CLI_CALL_OK_REPLY)}};
    UseListener(listener);
    struct Case {
        std::optional<std::string> user, password, cookie;
        std::string authorization;
    };
    // Base64 texts computed independently.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, "__cookie__:abc\nsecond line\n", "Basic X19jb29raWVfXzphYmM="},
        {"user", std::nullopt, "__cookie__:abc", "Basic X19jb29raWVfXzphYmM="}, // -rpcuser alone: the cookie
        {"user", "", "__cookie__:abc", "Basic X19jb29raWVfXzphYmM="},           // an empty password is none
        {"user", "pass", "__cookie__:abc", "Basic dXNlcjpwYXNz"},
        {std::nullopt, "", std::nullopt, "Basic"},                         // nothing at all: "Basic " and no text
        {"alice", "p\xc3\xa4ss:w", std::nullopt, "Basic YWxpY2U6cMOkc3M6dw=="},
        {std::nullopt, ":", std::nullopt, "Basic Ojo="},
    };
    for (const Case& c : cases) {
        m_settings.Clear();
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        UseListener(listener);
        if (c.user) m_settings.Force("-rpcuser", *c.user);
        if (c.password) m_settings.Force("-rpcpassword", *c.password);
        fs::remove(m_dir / "regtest" / ".cookie");
        if (c.cookie) WriteCookie(*c.cookie);
        EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);
    }
    const auto requests = listener.Requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // A trailing space of a header value does not survive the wire's header parsing here.
        std::string auth = Header(requests[i], "Authorization");
        while (!auth.empty() && auth.back() == ' ') auth.pop_back();
        EXPECT_EQ(auth, cases[i].authorization) << "case " << i;
    }
}

TEST_F(CliCallTest, FailureTable)
{
    const std::string error_reply{R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"};
    const std::string warmup_reply{R"({"result":null,"error":{"code":-28,"message":"Loading block index..."},"id":1})"};
    const fs::path conf = RecordTestConfigFilePath();
    struct Case {
        CliCallAction action;
        bool password;
        std::string expected;
    };
    const std::vector<Case> cases{
        {CliCallReply(401, ""), true, "!Authorization failed: Incorrect rpcuser or rpcpassword"},
        {CliCallReply(401, ""), false,
         "!Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not set.  "
         "See -rpcpassword and -stdinrpcpass.  Configuration file: (" + fs::PathToString(conf) + ")"},
        {CliCallReply(403, "{}"), true, "!server returned HTTP error 403"},
        {CliCallReply(402, ""), true, "!server returned HTTP error 402"},
        {CliCallReply(503, "Work queue depth exceeded"), true, "!Server response: Work queue depth exceeded"},
        {CliCallReply(200, ""), true, "!no response from server"},
        {CliCallReply(400, ""), true, "!no response from server"},
        {CliCallReply(200, "not json"), true, "!couldn't parse reply from server"},
        {CliCallReply(200, "{} {}"), true, "!couldn't parse reply from server"},
        {CliCallReply(200, "{}"), true, "!expected reply to have result, error and id properties"},
        {CliCallReply(200, "[1]"), true, "!JSON value of type array is not of expected type object"},
        {CliCallReply(200, "\"x\""), true, "!JSON value of type string is not of expected type object"},
        // Error replies of the older form come with these statuses and are replies.
        {CliCallReply(404, error_reply), true, error_reply},
        {CliCallReply(500, error_reply), true, error_reply},
        // Without -rpcwait a warm-up answer is an ordinary error reply.
        {CliCallReply(200, warmup_reply), true, warmup_reply},
    };
    for (const Case& c : cases) {
        CliCallListener listener{{c.action}};
        m_settings.Clear();
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        UseListener(listener);
        if (c.password) m_settings.Force("-rpcpassword", "pw");
        EXPECT_EQ(Call("getblockcount"), c.expected) << "status " << c.action.status;
        EXPECT_EQ(listener.Requests().size(), 1u);
    }
}

TEST_F(CliCallTest, ConnectionFailures)
{
    m_settings.Force("-rpcpassword", "pw");
    {
        // The server reads the request and closes without a word.
        CliCallListener listener{{CLI_CALL_CLOSE}};
        UseListener(listener);
        EXPECT_EQ(Call("getblockcount"), CouldNotConnect(listener.Port(), " (error code 1 - \"EOF reached\")"));
        EXPECT_EQ(listener.Requests().size(), 1u);
    }
    // Nobody listens.
    const uint16_t port = RawHttpFreePort();
    m_settings.Force("-rpcport", std::to_string(port));
    const std::string refused = Call("getblockcount");
    EXPECT_EQ(refused, CouldNotConnect(port, "")) << refused;

    // A parameter that is not JSON fails before anything is sent.
    CliCallListener listener{{CliCallReply(200, CLI_CALL_OK_REPLY)}};
    UseListener(listener);
    EXPECT_EQ(Call("gettxout", {"txid", "nonsense"}), "!Error parsing JSON: nonsense");
    EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);
    EXPECT_EQ(listener.Requests().size(), 1u);
}

TEST_F(CliCallTest, LibeventErrorRaisedAfterLibeventReturns)
{
    // A handler standing in for libevent logging an error in the middle of an attempt.
    struct LoggingHandler : DefaultRequestHandler {
        int severity;
        const char* message;
        explicit LoggingHandler(int s, const char* m = "something broke") : severity{s}, message{m} {}
        UniValue BuildRequest(const std::string& method, const std::vector<std::string>& args) override
        {
            OnLibeventLog(severity, message);
            return DefaultRequestHandler::BuildRequest(method, args);
        }
    };
    CliCallListener listener{{CliCallReply(200, CLI_CALL_OK_REPLY)}};
    UseListener(listener);
    m_settings.Force("-rpcpassword", "pw");
    LoggingHandler warn{EVENT_LOG_WARN};
    EXPECT_EQ(CallRPC(&warn, "getblockcount", {}).write(), CLI_CALL_OK_REPLY);
    LoggingHandler err{EVENT_LOG_ERR};
    try {
        CallRPC(&err, "getblockcount", {});
        ADD_FAILURE() << "no exception";
    } catch (const CConnectionFailed&) {
        ADD_FAILURE() << "taken for a transient failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "libevent error: something broke");
    }
    // The message is gone once raised: the next call goes through.
    EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);

    // A message naming a credential header shows it without its value.
    LoggingHandler header{EVENT_LOG_ERR, "evhttp_add_header: key: Authorization val: Basic X19jb29raWVfXzpwdw=="};
    try {
        CallRPC(&header, "getblockcount", {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "libevent error: evhttp_add_header: key: Authorization val: ****");
    }
}

TEST_F(CliCallTest, Ports)
{
    CliCallListener listener{{CliCallReply(200, CLI_CALL_OK_REPLY)}};
    m_settings.Force("-rpcpassword", "pw");
    const std::string port = std::to_string(listener.Port());
    struct Case {
        std::optional<std::string> rpcconnect, rpcport;
        std::string expected;
        std::string warning{};
    };
    const std::vector<Case> cases{
        {"127.0.0.1", "0", "!Invalid port provided in -rpcport: 0"},
        {"127.0.0.1", "65536", "!Invalid port provided in -rpcport: 65536"},
        {"127.0.0.1", "+1", "!Invalid port provided in -rpcport: +1"},
        {"127.0.0.1", " 1", "!Invalid port provided in -rpcport:  1"},
        {"127.0.0.1", "1 ", "!Invalid port provided in -rpcport: 1 "},
        {"127.0.0.1", "", "!Invalid port provided in -rpcport: "},
        {"127.0.0.1", "-1", "!Invalid port provided in -rpcport: -1"},
        {"127.0.0.1", "99999999999999999999", "!Invalid port provided in -rpcport: 99999999999999999999"},
        {"127.0.0.1:0", std::nullopt, "!Invalid port provided in -rpcconnect: 127.0.0.1:0"},
        {"127.0.0.1:65536", port, "!Invalid port provided in -rpcconnect: 127.0.0.1:65536"},
        {"127.0.0.1:x", port, "!Invalid port provided in -rpcconnect: 127.0.0.1:x"},
        // The port in -rpcconnect alone is used; with -rpcport too, -rpcport wins with a warning.
        {"127.0.0.1:" + port, std::nullopt, CLI_CALL_OK_REPLY},
        {"127.0.0.1:1", port, CLI_CALL_OK_REPLY,
         "Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport " + port + "\n"},
        {"127.0.0.1", "0" + port, CLI_CALL_OK_REPLY},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        m_settings.Clear();
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        m_settings.Force("-rpcpassword", "pw");
        if (c.rpcconnect) m_settings.Force("-rpcconnect", *c.rpcconnect);
        if (c.rpcport) m_settings.Force("-rpcport", *c.rpcport);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Call("getblockcount"), c.expected) << c.rpcconnect.value_or("-") << " " << c.rpcport.value_or("-");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        if (c.expected[0] != '!') ++sent;
    }
    EXPECT_EQ(listener.Requests().size(), sent);
}

TEST_F(CliCallTest, BracketedIPv6)
{
    std::optional<CliCallListener> listener;
    try {
        listener.emplace(std::vector<CliCallAction>{CliCallReply(200, CLI_CALL_OK_REPLY)}, "::1");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    m_settings.Force("-rpcpassword", "pw");
    m_settings.Force("-rpcconnect", "[::1]:" + std::to_string(listener->Port()));
    EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);
    const auto requests = listener->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Header(requests[0], "Host"), "::1");
}

TEST_F(CliCallTest, WaitRetriesOncePerSecond)
{
    // Two failures to connect, then an answer.
    CliCallListener listener{{CLI_CALL_CLOSE, CLI_CALL_CLOSE, CliCallReply(200, CLI_CALL_OK_REPLY)}};
    UseListener(listener);
    m_settings.Force("-rpcpassword", "pw");
    m_settings.Force("-rpcwait", "1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto requests = listener.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_GE(requests[1].when - requests[0].when, 950ms);
    EXPECT_GE(requests[2].when - requests[1].when, 950ms);
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 10s);
}

TEST_F(CliCallTest, WaitFindsCookieWrittenLater)
{
    CliCallListener listener{{CLI_CALL_CLOSE, CliCallReply(200, CLI_CALL_OK_REPLY)}};
    UseListener(listener);
    m_settings.Force("-rpcwait", "1");
    // The server's cookie appears once the first attempt has sent its request.
    listener.SetHook([this](size_t n) {
        if (n == 0) WriteCookie("__cookie__:abc\n");
    });
    EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);
    const auto requests = listener.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string first = Header(requests[0], "Authorization");
    while (!first.empty() && first.back() == ' ') first.pop_back();
    EXPECT_EQ(first, "Basic");
    EXPECT_EQ(Header(requests[1], "Authorization"), "Basic X19jb29raWVfXzphYmM=");
}

TEST_F(CliCallTest, WaitRetriesWarmupButNotOtherErrors)
{
    const std::string warmup_reply{R"({"result":null,"error":{"code":-28,"message":"Loading"},"id":1})"};
    const std::string other_error{R"({"result":null,"error":{"code":-8,"message":"x"},"id":1})"};
    m_settings.Force("-rpcpassword", "pw");
    m_settings.Force("-rpcwait", "1");
    {
        CliCallListener listener{{CliCallReply(200, warmup_reply), CliCallReply(200, CLI_CALL_OK_REPLY)}};
        UseListener(listener);
        EXPECT_EQ(Call("getblockcount"), CLI_CALL_OK_REPLY);
        EXPECT_EQ(listener.Requests().size(), 2u);
    }
    for (const CliCallAction& action : {CliCallReply(200, other_error), CliCallReply(403, "")}) {
        CliCallListener listener{{action, CliCallReply(200, CLI_CALL_OK_REPLY)}};
        UseListener(listener);
        EXPECT_EQ(Call("getblockcount"), action.status == 200 ? other_error : "!server returned HTTP error 403");
        EXPECT_EQ(listener.Requests().size(), 1u);
    }
}

TEST_F(CliCallTest, WaitTimeoutGivesUp)
{
    CliCallListener listener{{CLI_CALL_CLOSE}};
    UseListener(listener);
    m_settings.Force("-rpcpassword", "pw");
    m_settings.Force("-rpcwait", "1");
    m_settings.Force("-rpcwaittimeout", "2");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("getblockcount"), CouldNotConnect(listener.Port(), " (error code 1 - \"EOF reached\")"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 6s);
    // Attempts at about 0, 1 and 2 seconds; the one at 2 s is the first failure past the deadline.
    EXPECT_GE(listener.Requests().size(), 3u);
    EXPECT_LE(listener.Requests().size(), 4u);
}

TEST_F(CliCallTest, WaitRetriesRefusedCookieUntilTheServerWritesItsOwn)
{
    // The stand-in refuses the first request and meanwhile its "server" writes the fresh cookie.
    const std::string fresh{"__cookie__:fresh"};
    const std::string stale{"__cookie__:stale"};
    const std::string fresh_auth{"Basic X19jb29raWVfXzpmcmVzaA=="}; // base64 computed independently
    const std::string stale_auth{"Basic X19jb29raWVfXzpzdGFsZQ=="};
    const std::string no_cookie{
        "!Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not set.  "
        "See -rpcpassword and -stdinrpcpass.  Configuration file: (" + fs::PathToString(RecordTestConfigFilePath()) + ")"};
    const std::string incorrect{"!Authorization failed: Incorrect rpcuser or rpcpassword"};
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, common::SettingsValue>> options;
        std::optional<std::string> cookie_before;
        std::string expected;
        std::vector<std::string> authorizations; // of the requests the stand-in saw, in order
    };
    const std::vector<Case> cases{
        {"no cookie yet", {{"-rpcwait", "1"}}, std::nullopt, CLI_CALL_OK_REPLY, {"Basic", fresh_auth}},
        {"stale cookie", {{"-rpcwait", "1"}}, stale, CLI_CALL_OK_REPLY, {stale_auth, fresh_auth}},
        {"stale cookie, time-out not yet reached", {{"-rpcwait", "1"}, {"-rpcwaittimeout", "30"}}, stale,
         CLI_CALL_OK_REPLY, {stale_auth, fresh_auth}},
        // A configured password gets the same answer every time.
        {"password", {{"-rpcwait", "1"}, {"-rpcuser", "u"}, {"-rpcpassword", "p"}}, std::nullopt, incorrect,
         {"Basic dTpw"}},
        // No cookie file to read afresh.
        {"cookie file disabled", {{"-rpcwait", "1"}, {"-rpccookiefile", false}}, std::nullopt, incorrect, {"Basic"}},
        // Without -rpcwait a refusal is final as before.
        {"no -rpcwait, no cookie", {}, std::nullopt, no_cookie, {"Basic"}},
        {"no -rpcwait, stale cookie", {}, stale, incorrect, {stale_auth}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliCallListener listener{{CliCallReply(401, ""), CliCallReply(200, CLI_CALL_OK_REPLY)}};
        m_settings.Clear();
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        UseListener(listener);
        for (const auto& [name, value] : c.options) m_settings.Force(name, value);
        fs::remove(m_dir / "regtest" / ".cookie");
        if (c.cookie_before) WriteCookie(*c.cookie_before);
        listener.SetHook([&](size_t n) {
            if (n == 0) WriteCookie(fresh);
        });
        EXPECT_EQ(Call("getblockcount"), c.expected);
        const auto requests = listener.Requests();
        std::vector<std::string> authorizations;
        for (const CliCallRecorded& rec : requests) {
            std::string auth = Header(rec, "Authorization");
            while (!auth.empty() && auth.back() == ' ') auth.pop_back();
            authorizations.push_back(auth);
        }
        EXPECT_EQ(authorizations, c.authorizations);
        if (requests.size() == 2) {
            EXPECT_GE(requests[1].when - requests[0].when, 950ms);
        }
    }
}

TEST_F(CliCallTest, WaitTimeoutEndsWithTheAuthenticationError)
{
    // The stand-in refuses every request; the cookie, when there is one, never becomes the right one.
    struct Case {
        std::optional<std::string> cookie;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt,
         "!Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not set.  "
         "See -rpcpassword and -stdinrpcpass.  Configuration file: (" + fs::PathToString(RecordTestConfigFilePath()) + ")"},
        {"__cookie__:stale", "!Authorization failed: Incorrect rpcuser or rpcpassword"},
    };
    m_settings.Force("-rpcwait", "1");
    m_settings.Force("-rpcwaittimeout", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie.value_or("no cookie"));
        CliCallListener listener{{CliCallReply(401, "")}};
        UseListener(listener);
        fs::remove(m_dir / "regtest" / ".cookie");
        if (c.cookie) WriteCookie(*c.cookie);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Call("getblockcount"), c.expected);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
        // Refused at once, then a second later, at the deadline: the second refusal ends the call.
        EXPECT_EQ(listener.Requests().size(), 2u);
    }
}

TEST_F(CliCallTest, ClientTimeout)
{
    CliCallListener listener{{CLI_CALL_SILENT}};
    UseListener(listener);
    m_settings.Force("-rpcpassword", "pw");
    m_settings.Force("-rpcclienttimeout", "1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("getblockcount"), CouldNotConnect(listener.Port(), " (error code 0 - \"timeout reached\")"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
}

TEST(CliCallSettings, TimeoutSecondsAndErrorNames)
{
    ForcedSettings settings;
    EXPECT_EQ(RpcClientTimeoutSeconds(), 900);
    const std::vector<std::pair<std::string, int>> timeouts{
        {"1", 1}, {"30", 30}, {"0", 157'784'760}, {"-5", 157'784'760}, {"4294967297", 1}};
    for (const auto& [text, seconds] : timeouts) {
        settings.Force("-rpcclienttimeout", text);
        EXPECT_EQ(RpcClientTimeoutSeconds(), seconds) << text;
    }
    const std::vector<std::pair<int, std::string>> names{
        {0, "timeout reached"}, {1, "EOF reached"}, {2, "error while reading header, or invalid header"},
        {3, "error encountered while reading or writing"}, {4, "request was canceled"},
        {5, "response body is larger than allowed"}, {6, "unknown"}, {-2, "unknown"}};
    for (const auto& [code, name] : names) EXPECT_EQ(HttpErrorName(code), name) << code;
}

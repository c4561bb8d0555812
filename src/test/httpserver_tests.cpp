// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <common/settings.h>
#include <consensus/flexcap.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/rawhttp.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/** Holds handlers at a point until the test opens it. */
class HttpServerGate
{
public:
    void Enter()
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        ++m_entered;
        m_cond.notify_all();
        m_cond.wait_for(lock, std::chrono::seconds{20}, [&] { return m_open; });
    }
    bool WaitEntered(int count)
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cond.wait_for(lock, std::chrono::seconds{10}, [&] { return m_entered >= count; });
    }
    void Open()
    {
        std::lock_guard lock{m_mutex};
        m_open = true;
        m_cond.notify_all();
    }

private:
    StdMutex m_mutex;
    std::condition_variable m_cond;
    int m_entered{0};
    bool m_open{false};
};

int HttpServerThreadCount()
{
    // A sanitizer runtime may start a helper thread of its own with the process's first thread;
    // make sure it exists before counting, so that only the server's threads make a difference.
    static const bool runtime_threads_started{[] { std::thread{[] {}}.join(); return true; }()};
    (void)runtime_threads_started;
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

/** The thread count once it has come down to `expected`, or after two seconds whatever it is then:
 *  a joined thread can still be counted for a moment while the kernel finishes its exit. */
int HttpServerThreadCountSettled(int expected)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{2}};
    int count{HttpServerThreadCount()};
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        count = HttpServerThreadCount();
    }
    return count;
}

/** The inodes of the sockets this process holds open. */
std::set<std::string> OwnSocketInodes()
{
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd", ec}) {
        const std::string target{std::filesystem::read_symlink(entry.path(), ec).string()};
        if (!ec && target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

/** True when this process listens for TCP connections that reach the address and port (bound to it or
 *  to the wildcard address). Asked of the kernel's socket table rather than by connecting: on a shared
 *  machine another program may have been handed the same free port. */
bool HttpServerListening(const std::string& host, uint16_t port)
{
    const bool v6{host.find(':') != std::string::npos};
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), bytes.data()) != 1) return false;
    // The table prints each 32-bit word of the address as a number in the host's byte order.
    std::string address, wildcard;
    for (size_t word = 0; word < (v6 ? 4U : 1U); ++word) {
        uint32_t value;
        std::memcpy(&value, bytes.data() + 4 * word, sizeof(value));
        address += strprintf("%08X", value);
        wildcard += "00000000";
    }
    const std::set<std::string> own{OwnSocketInodes()};
    std::ifstream table{v6 ? "/proc/net/tcp6" : "/proc/net/tcp"};
    std::string line;
    std::getline(table, line); // column names
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        const size_t colon{local.find(':')};
        if (state != "0A" || colon == std::string::npos) continue; // 0A: listening
        const std::string local_address{local.substr(0, colon)};
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if ((local_address == address || local_address == wildcard) && own.count(inode)) return true;
    }
    return false;
}

/** Runs the process-wide server on free loopback ports with test handlers, and undoes every
 *  setting, handler and flex-cap change afterwards. */
class HttpServerTest : public ::testing::Test
{
protected:
    util::SignalInterrupt m_interrupt;
    uint16_t m_port{0};
    ForcedSettings m_settings;
    std::vector<std::pair<std::string, bool>> m_handlers;
    bool m_initialised{false};

    void SetUp() override
    {
        SelectBaseParams(ChainType::REGTEST);
        GetLogger().EnableCategory(VLog::HTTP);
        m_port = RawHttpFreePort();
        Force("-rpcport", int64_t{m_port});
    }
    void TearDown() override
    {
        if (m_initialised) {
            InterruptHTTPServer();
            StopHTTPServer();
        }
        for (const auto& [prefix, exact] : m_handlers) UnregisterHTTPHandler(prefix, exact);
        m_settings.Clear();
        SetFlexCapCurrent(FLEX_CAP_FLOOR);
        SetFlexCapPeak(FLEX_CAP_FLOOR);
        GetLogger().DisableCategory(VLog::HTTP);
    }
    void Force(const std::string& name, const common::SettingsValue& value) { m_settings.Force(name, value); }
    void ForceList(const std::string& name, const std::vector<std::string>& values) { m_settings.ForceList(name, values); }
    void Handle(const std::string& prefix, bool exact, const HTTPRequestHandler& handler)
    {
        RegisterHTTPHandler(prefix, exact, handler);
        m_handlers.emplace_back(prefix, exact);
    }
    bool Init()
    {
        m_initialised = InitHTTPServer(m_interrupt);
        return m_initialised;
    }
    void Start()
    {
        ASSERT_TRUE(Init());
        StartHTTPServer();
    }
    std::optional<RawHttpResponse> Get(const std::string& target, const std::string& host = "127.0.0.1")
    {
        RawHttpClient client{host, m_port};
        return client.Request(RawHttpRequestText("GET", target));
    }
    /** The server still answers on a kept-alive connection and on a new one. */
    void ExpectStillServing(RawHttpClient& kept)
    {
        const auto again = kept.Request(RawHttpRequestText("GET", "/ping"));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        const auto fresh = Get("/ping");
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->status, 200);
    }
    void HandlePing()
    {
        Handle("/ping", true, [](HTTPRequest* req, const std::string&) {
            req->WriteReply(200, "pong");
            return true;
        });
    }
};

/** Replies "METHOD|path". */
bool HttpServerEcho(HTTPRequest* req, const std::string& path)
{
    req->WriteReply(200, RequestMethodString(req->GetRequestMethod()) + "|" + path);
    return true;
}

TEST_F(HttpServerTest, DispatchByMethodAndPrefix)
{
    Handle("/", true, HttpServerEcho);
    Handle("/wallet/", false, HttpServerEcho);
    Handle("/rest/", false, HttpServerEcho);
    Handle("/rest/tx/", false, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, "shadowed");
        return true;
    });
    // Removes nothing: "/wallet/" was registered as a prefix.
    UnregisterHTTPHandler("/wallet/", true);
    Start();

    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"GET", "/", 200, "GET|"},
        {"POST", "/", 200, "POST|"},
        {"PUT", "/wallet/abc", 200, "PUT|abc"},
        {"GET", "/wallet/w1?x=%20", 200, "GET|w1?x=%20"},
        {"GET", "/rest/tx/1", 200, "GET|tx/1"},
        {"GET", "/x", 404, ""},
        {"GET", "/?a=1", 404, ""},
        {"GET", "/wallet", 404, ""},
        {"DELETE", "/", 405, ""},
        {"DELETE", "/nothing-here", 405, ""},
    };
    RawHttpClient kept{"127.0.0.1", m_port};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto resp = kept.Request(RawHttpRequestText(c.method, c.target));
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->body, c.body);
    }
    // HEAD reaches the handler; the reply carries no body.
    const auto head = kept.Request(RawHttpRequestText("HEAD", "/"), /*no_body=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);

    // Methods libevent does not know are refused before the server sees them.
    RawHttpClient other{"127.0.0.1", m_port};
    const auto options = other.Request(RawHttpRequestText("OPTIONS", "/"));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 501);

    // An idle kept-alive connection is not a connection in progress.
    EXPECT_EQ(http_detail::ActiveConnectionCount(), 0U);
}

TEST_F(HttpServerTest, RequestMethodNames)
{
    EXPECT_EQ(RequestMethodString(HTTPRequest::UNKNOWN), "unknown");
    EXPECT_EQ(RequestMethodString(HTTPRequest::GET), "GET");
    EXPECT_EQ(RequestMethodString(HTTPRequest::POST), "POST");
    EXPECT_EQ(RequestMethodString(HTTPRequest::HEAD), "HEAD");
    EXPECT_EQ(RequestMethodString(HTTPRequest::PUT), "PUT");
    EXPECT_THROW(RequestMethodString(static_cast<HTTPRequest::RequestMethod>(7)), NonFatalCheckError);
}

TEST_F(HttpServerTest, ForgottenReplyAnswers500)
{
    LogCapture log;
    Handle("/forget", true, [](HTTPRequest*, const std::string&) { return true; });
    Start();
    const auto resp = Get("/forget");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "Unhandled request");
    EXPECT_TRUE(log.Contains("Unhandled HTTP request"));
}

TEST_F(HttpServerTest, LibeventDebugOutputNeverHoldsCredentials)
{
    LogCapture log;
    // libevent's own debug output is on as long as the category is, as after `logging ["libevent"]`.
    struct LibeventDebugOff {
        ~LibeventDebugOff()
        {
            GetLogger().DisableCategory(VLog::LIBEVENT);
            SetHTTPServerDebugLogging(false);
        }
    } off;
    GetLogger().EnableCategory(VLog::LIBEVENT);
    HandlePing();
    Start();

    const std::string password{"hunter2-secret"};
    const std::string basic{Base64Encode("admin:" + password)};
    const std::string proxy{Base64Encode("proxy:pass-w0rd")};
    for (const std::string& name : {std::string{"Authorization"}, std::string{"authorization"}}) {
        SCOPED_TRACE(name);
        RawHttpClient client{"127.0.0.1", m_port};
        const auto resp = client.Request(RawHttpRequestText(
            "GET", "/ping", {}, {name + ": Basic " + basic, "Proxy-Authorization: Basic " + proxy, "Cookie: session=s3ss10n"}));
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 200);
    }
    // Each header was logged, on a line of its own; a header without a secret keeps its value, the
    // credentials' values are hidden.
    const std::string text{log.Text()};
    for (const std::string line : {"key: Host val: 127.0.0.1\n", "key: Authorization val: ****\n", "key: authorization val: ****\n",
                                   "key: Proxy-Authorization val: ****\n", "key: Cookie val: ****\n"}) {
        EXPECT_NE(text.find("[libevent:debug] evhttp_add_header: " + line), std::string::npos) << line << " not in\n" << text;
    }
    for (const std::string& secret : {password, basic, proxy, std::string{"pass-w0rd"}, std::string{"s3ss10n"}}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
}

TEST_F(HttpServerTest, FullQueueAnswers503AtOnce)
{
    // A setting of 0 behaves as 1, for both.
    for (const int64_t setting : {int64_t{1}, int64_t{0}}) {
        SCOPED_TRACE(setting);
        Force("-rpcthreads", setting);
        Force("-rpcworkqueue", setting);
        LogCapture log;
        HttpServerGate gate;
        std::atomic<int> served{0};
        Handle("/block", true, [&](HTTPRequest* req, const std::string&) {
            gate.Enter();
            ++served;
            req->WriteReply(200, "done");
            return true;
        });
        Start();

        RawHttpClient first{"127.0.0.1", m_port}, second{"127.0.0.1", m_port}, third{"127.0.0.1", m_port};
        ASSERT_TRUE(first.Send(RawHttpRequestText("GET", "/block")));
        ASSERT_TRUE(gate.WaitEntered(1));
        ASSERT_TRUE(second.Send(RawHttpRequestText("GET", "/block")));
        // Until the second request sits in the queue the third could take its place.
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        const auto t0 = std::chrono::steady_clock::now();
        const auto refused = third.Request(RawHttpRequestText("GET", "/block"));
        const auto elapsed = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->body, "Work queue depth exceeded");
        EXPECT_LT(elapsed, std::chrono::seconds{1});
        EXPECT_TRUE(log.Contains("Request rejected because http work queue depth exceeded, it can be increased with the -rpcworkqueue= setting"));
        EXPECT_EQ(served.load(), 0);

        gate.Open();
        for (RawHttpClient* c : {&first, &second}) {
            const auto resp = c->ReadResponse();
            ASSERT_TRUE(resp);
            EXPECT_EQ(resp->status, 200);
        }
        EXPECT_EQ(served.load(), 2);

        InterruptHTTPServer();
        StopHTTPServer();
        m_initialised = false;
        UnregisterHTTPHandler("/block", true);
        m_handlers.clear();
    }
}

TEST_F(HttpServerTest, QueuedRequestOutlivesItsHandler)
{
    Force("-rpcthreads", int64_t{1});
    HttpServerGate gate;
    Handle("/block", true, [&](HTTPRequest* req, const std::string&) {
        gate.Enter();
        req->WriteReply(200);
        return true;
    });
    Handle("/later/", false, HttpServerEcho);
    Start();

    RawHttpClient blocker{"127.0.0.1", m_port}, waiting{"127.0.0.1", m_port};
    ASSERT_TRUE(blocker.Send(RawHttpRequestText("GET", "/block")));
    ASSERT_TRUE(gate.WaitEntered(1));
    ASSERT_TRUE(waiting.Send(RawHttpRequestText("POST", "/later/item")));
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    UnregisterHTTPHandler("/later/", false);
    gate.Open();

    const auto resp = waiting.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "POST|item");
    // Gone for new requests.
    const auto after = Get("/later/item");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 404);
}

TEST_F(HttpServerTest, BurstReachesEveryIdleWorkerAndEachReplyItsConnection)
{
    // Five workers: four get held by one burst of requests, the fifth must still serve.
    constexpr int held{4};
    Force("-rpcthreads", int64_t{held + 1});
    std::atomic<HttpServerGate*> gate{nullptr};
    Handle("/hold/", false, [&](HTTPRequest* req, const std::string& path) {
        gate.load()->Enter();
        req->WriteReply(200, "held " + path);
        return true;
    });
    HandlePing();
    Start();

    // The second burst meets workers that have all served before.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HttpServerGate round_gate;
        gate = &round_gate;
        // Sent back to back, the requests mostly reach the queue in one pass of the event loop:
        // each must still get a worker of its own rather than wait for a busy one.
        std::vector<std::unique_ptr<RawHttpClient>> clients;
        for (int i = 0; i < held; ++i) clients.push_back(std::make_unique<RawHttpClient>("127.0.0.1", m_port));
        const auto path = [&](int i) { return std::to_string(round) + "-" + std::to_string(i); };
        for (int i = 0; i < held; ++i) ASSERT_TRUE(clients[i]->Send(RawHttpRequestText("GET", "/hold/" + path(i))));
        ASSERT_TRUE(round_gate.WaitEntered(held));
        const auto ping = Get("/ping");
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, 200);

        // Released together, the replies are sent together; each reaches the connection it answers.
        round_gate.Open();
        for (int i = 0; i < held; ++i) {
            const auto resp = clients[i]->ReadResponse();
            ASSERT_TRUE(resp);
            EXPECT_EQ(resp->status, 200);
            EXPECT_EQ(resp->body, "held " + path(i));
        }
    }
}

TEST_F(HttpServerTest, RequestsArrivingAsIdleWorkersStopLookingAreServed)
{
    // An idle worker keeps looking at the queue for a moment before it sleeps, and a request queued
    // meanwhile wakes nobody. Requests spaced around that moment, from one client and from two at
    // once, must each be taken: a lost wake-up leaves one waiting until the client gives up.
    constexpr std::array<int, 8> gaps_us{0, 20, 60, 90, 100, 110, 150, 400};
    for (const int workers : {1, 2}) {
        SCOPED_TRACE(workers);
        Force("-rpcthreads", int64_t{workers});
        if (workers == 1) HandlePing();
        Start();
        const auto run_client = [&](int offset, std::atomic<int>& answered) {
            RawHttpClient client{"127.0.0.1", m_port, std::chrono::seconds{3}};
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < gaps_us.size(); ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds{gaps_us[(i + offset) % gaps_us.size()]});
                    const auto resp = client.Request(RawHttpRequestText("GET", "/ping"));
                    if (!resp || resp->status != 200) return;
                    ++answered;
                }
            }
        };
        std::atomic<int> first{0}, second{0};
        std::thread other{[&] { if (workers == 2) run_client(3, second); }};
        run_client(0, first);
        other.join();
        const int per_client{static_cast<int>(20 * gaps_us.size())};
        EXPECT_EQ(first.load(), per_client);
        EXPECT_EQ(second.load(), workers == 2 ? per_client : 0);
        InterruptHTTPServer();
        StopHTTPServer();
        m_initialised = false;
    }
}

TEST_F(HttpServerTest, LoopbackClientsAllowed)
{
    HandlePing();
    Start();
    // 127.0.0.5 reaches the server listening on 127.0.0.1 from its own source address.
    RawHttpClient from5{"127.0.0.1", m_port, std::chrono::seconds{10}, "127.0.0.5"};
    const auto v4 = from5.Request(RawHttpRequestText("GET", "/ping"));
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->status, 200);
    EXPECT_EQ(v4->body, "pong");

    if (!HttpServerListening("::1", m_port)) GTEST_SKIP() << "no IPv6 loopback on this host";
    const auto v6 = Get("/ping", "::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->status, 200);
}

TEST_F(HttpServerTest, NonLoopbackClientNeedsAllowIp)
{
    const std::optional<std::string> local{RawHttpLocalNonLoopbackIPv4()};
    if (!local) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
    const CNetAddr local_addr{*LookupHost(*local, false)};

    struct Case {
        std::string allow;
        int status;
    };
    for (const Case& c : {Case{"10.99.0.0/16", 403}, Case{*local + "/32", 200}}) {
        SCOPED_TRACE(c.allow);
        ForceList("-rpcallowip", {c.allow});
        ForceList("-rpcbind", {*local, "127.0.0.1"});
        HandlePing();
        Start();
        for (const std::string method : {"GET", "POST", "DELETE"}) {
            for (const std::string target : {"/ping", "/nonexistent"}) {
                SCOPED_TRACE(method + " " + target);
                RawHttpClient client{*local, m_port};
                const auto resp = client.Request(RawHttpRequestText(method, target));
                ASSERT_TRUE(resp);
                if (c.status == 403) {
                    EXPECT_EQ(resp->status, 403);
                    EXPECT_EQ(resp->body, "");
                } else {
                    EXPECT_NE(resp->status, 403);
                }
            }
        }
        // Loopback stays allowed whatever -rpcallowip says.
        const auto loop = Get("/ping");
        ASSERT_TRUE(loop);
        EXPECT_EQ(loop->status, 200);
        InterruptHTTPServer();
        StopHTTPServer();
        m_initialised = false;
        UnregisterHTTPHandler("/ping", true);
        m_handlers.clear();
    }
    EXPECT_TRUE(local_addr.IsValid());
}

TEST_F(HttpServerTest, InvalidAllowIpStopsInit)
{
    std::vector<std::pair<std::string, unsigned int>> boxes;
    boost::signals2::scoped_connection conn{g_ui_notifier.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& msg, const std::string& caption, unsigned int style) {
            boxes.emplace_back(msg.original + "|" + caption, style);
            return false;
        })};
    ForceList("-rpcallowip", {"1.2.3.4/33"});
    EXPECT_FALSE(Init());
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].first,
              "Invalid -rpcallowip subnet specification: 1.2.3.4/33. Valid values are a single IP (e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.|");
    EXPECT_EQ(boxes[0].second, static_cast<unsigned int>(UiNotifier::MSG_ERROR));
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
    EXPECT_FALSE(HttpServerListening("127.0.0.1", m_port));
}

TEST_F(HttpServerTest, BodyLimitAtInitialFlexCap)
{
    ASSERT_EQ(ComputeHTTPMaxBodySize(), uint64_t{6'025'216});
    std::atomic<int> runs{0};
    std::atomic<size_t> seen{0};
    Handle("/body", true, [&](HTTPRequest* req, const std::string&) {
        ++runs;
        seen = req->ReadBody().size();
        req->WriteReply(200);
        return true;
    });
    HandlePing();
    Start();
    RawHttpClient kept{"127.0.0.1", m_port};
    ASSERT_TRUE(kept.Request(RawHttpRequestText("GET", "/ping")));

    {
        RawHttpClient c{"127.0.0.1", m_port};
        const auto resp = c.Request(RawHttpRequestText("POST", "/body", std::string(6'025'216, 'a')));
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(seen.load(), 6'025'216U);
        EXPECT_EQ(runs.load(), 1);
    }
    {
        RawHttpClient c{"127.0.0.1", m_port};
        const auto resp = c.Request(RawHttpRequestText("POST", "/body", std::string(6'025'217, 'a')));
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 413);
        EXPECT_EQ(runs.load(), 1);
    }
    ExpectStillServing(kept);
    {
        // The same excess sent in chunks.
        const std::string part(3'012'609, 'b');
        std::string text{"POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"};
        for (int i = 0; i < 2; ++i) text += "2df801\r\n" + part + "\r\n";
        text += "0\r\n\r\n";
        ASSERT_EQ(2 * part.size(), 6'025'218U);
        RawHttpClient c{"127.0.0.1", m_port};
        const auto resp = c.Request(text);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 413);
        EXPECT_EQ(runs.load(), 1);
    }
    ExpectStillServing(kept);
}

TEST_F(HttpServerTest, BodyLimitFollowsFlexCapCeiling)
{
    std::atomic<int> runs{0};
    Handle("/body", true, [&](HTTPRequest* req, const std::string&) {
        ++runs;
        req->WriteReply(200, std::to_string(req->ReadBody().size()));
        return true;
    });
    HandlePing();
    Start();
    RefreshHTTPMaxBodySize(); // whatever was applied before, the server now follows the ceiling
    // The update runs on the event thread before it handles this later request.
    ASSERT_TRUE(Get("/ping"));

    SetFlexCapPeak(2'688'000);
    const uint64_t limit{*ComputeHTTPMaxBodySize()};
    ASSERT_EQ(limit, 2 * FlexCapGrow(FlexCapGrow(2'688'000, 1), 1) + 4096);
    const std::string body(limit, 'c');
    {
        RawHttpClient c{"127.0.0.1", m_port};
        const auto resp = c.Request(RawHttpRequestText("POST", "/body", body));
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 413) << "the new limit holds only after a refresh";
    }
    const uint64_t before{http_detail::BodyLimitUpdatesScheduled()};
    RefreshHTTPMaxBodySize();
    EXPECT_EQ(http_detail::BodyLimitUpdatesScheduled(), before + 1);
    RefreshHTTPMaxBodySize();
    RefreshHTTPMaxBodySize();
    EXPECT_EQ(http_detail::BodyLimitUpdatesScheduled(), before + 1);

    RawHttpClient kept{"127.0.0.1", m_port};
    const auto ok = kept.Request(RawHttpRequestText("POST", "/body", body));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, std::to_string(limit));
    {
        RawHttpClient c{"127.0.0.1", m_port};
        const auto over = c.Request(RawHttpRequestText("POST", "/body", body + "d"));
        ASSERT_TRUE(over);
        EXPECT_EQ(over->status, 413);
    }
    ExpectStillServing(kept);
}

TEST_F(HttpServerTest, BodyLimitWithoutValue)
{
    // A ceiling this high leaves no limit below 2^63: start-up refuses to run without one.
    SetFlexCapPeak(uint64_t{1} << 62);
    EXPECT_EQ(ComputeHTTPMaxBodySize(), std::nullopt);
    LogCapture log;
    EXPECT_FALSE(Init());
    EXPECT_TRUE(log.Contains("math exceeds bounds, block cannot be validated, it may be time to fork"));
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
    EXPECT_FALSE(HttpServerListening("127.0.0.1", m_port));
}

TEST_F(HttpServerTest, MalformedRequestsNeverReachHandlers)
{
    std::atomic<int> runs{0};
    Handle("/", false, [&](HTTPRequest* req, const std::string&) {
        ++runs;
        req->WriteReply(200);
        return true;
    });
    Start();
    RawHttpClient kept{"127.0.0.1", m_port};
    ASSERT_TRUE(kept.Request(RawHttpRequestText("GET", "/ping")));

    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"9000-byte header", RawHttpRequestText("GET", "/", {}, {"X-Big: " + std::string(9000, 'h')})},
        {"garbage request line", "\x01\x02 nonsense\r\n\r\n"},
        {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int baseline{runs.load()};
        RawHttpClient client{"127.0.0.1", m_port};
        const auto resp = client.Request(c.bytes);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 400);
        EXPECT_TRUE(client.WaitForClose(std::chrono::seconds{5}));
        EXPECT_EQ(runs.load(), baseline);
        ExpectStillServing(kept);
    }
}

TEST_F(HttpServerTest, HalfSentRequestTimesOut)
{
    Force("-rpcservertimeout", int64_t{1});
    HandlePing();
    Start();

    RawHttpClient half{"127.0.0.1", m_port};
    ASSERT_TRUE(half.Send("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(half.WaitForClose(std::chrono::seconds{10}));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, std::chrono::milliseconds{500});
    EXPECT_LT(elapsed, std::chrono::seconds{5});
    // The first connection sat idle for as long and may have timed out too: a new connection
    // serves, and stays open for a second request.
    RawHttpClient after{"127.0.0.1", m_port};
    ExpectStillServing(after);
    ExpectStillServing(after);
}

TEST_F(HttpServerTest, QueryParameters)
{
    struct Case {
        std::string uri;
        std::string key;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases{
        {"/rest/x?a=1&a=2", "a", "1"},
        {"/rest/x", "a", std::nullopt},
        {"/rest/x?b=1", "a", std::nullopt},
        {"/rest/x?a=", "a", ""},
        {"/rest/x?b=2&a=%41%20b", "a", "A b"},
        {"/rest/x?A=1", "a", std::nullopt},
        {"/rest/x?a", "a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(ParseURIQueryParameter(c.uri, c.key), c.value);
    }
    for (const std::string uri : {"/rest/x?a=%", "/rest/x?a=1 b", "/rest/x?a=<"}) {
        SCOPED_TRACE(uri);
        try {
            ParseURIQueryParameter(uri, "a");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "URI parsing failed, it likely contained RFC 3986 invalid characters");
        }
    }
}

TEST_F(HttpServerTest, RequestAccessors)
{
    StdMutex mutex;
    std::vector<std::string> seen;
    Handle("/info", false, [&](HTTPRequest* req, const std::string&) {
        std::vector<std::string> out;
        out.push_back(req->GetQueryParameter("q").value_or("<none>"));
        const auto [has_x, x] = req->GetHeader("X-Test");
        out.push_back(has_x ? x : "<none>");
        const auto [has_missing, missing] = req->GetHeader("X-Missing");
        out.push_back(has_missing || !missing.empty() ? "present" : "<none>");
        out.push_back(req->ReadBody());
        out.push_back(req->ReadBody());
        out.push_back(req->GetPeer().ToStringWithPort());
        out.push_back(req->GetURI());
        {
            std::lock_guard lock{mutex};
            seen = out;
        }
        req->WriteHeader("X-Reply", "yes");
        req->WriteReply(200, "ok");
        return true;
    });
    Start();

    RawHttpClient client{"127.0.0.1", m_port};
    const auto resp = client.Request(RawHttpRequestText("POST", "/info?q=one&q=two", "payload", {"x-test: hello"}));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("X-Reply"), "yes");
    EXPECT_EQ(resp->Header("Connection"), std::nullopt);
    std::lock_guard lock{mutex};
    ASSERT_EQ(seen.size(), 7U);
    EXPECT_EQ(seen[0], "one");
    EXPECT_EQ(seen[1], "hello");
    EXPECT_EQ(seen[2], "<none>");
    EXPECT_EQ(seen[3], "payload");
    EXPECT_EQ(seen[4], "");
    EXPECT_EQ(seen[5], "127.0.0.1:" + std::to_string(client.LocalPort()));
    EXPECT_EQ(seen[6], "/info?q=one&q=two");
}

TEST_F(HttpServerTest, RepliesCloseConnectionOnceShutdownRaised)
{
    HandlePing();
    Start();
    ASSERT_TRUE(m_interrupt());
    RawHttpClient client{"127.0.0.1", m_port};
    const auto resp = client.Request(RawHttpRequestText("GET", "/ping"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitForClose(std::chrono::seconds{5}));
}

TEST_F(HttpServerTest, DefaultEndpointsAreLoopback)
{
    LogCapture log;
    ASSERT_TRUE(Init());
    EXPECT_TRUE(log.Contains(strprintf("Binding RPC on address ::1 port %i", m_port)));
    EXPECT_TRUE(log.Contains(strprintf("Binding RPC on address 127.0.0.1 port %i", m_port)));
    EXPECT_TRUE(HttpServerListening("127.0.0.1", m_port));
    EXPECT_NE(GetHTTPEventBase(), nullptr);
    EXPECT_FALSE(log.Contains("not safe to expose"));
}

TEST_F(HttpServerTest, BindWithoutAllowIpUsesLoopback)
{
    std::vector<std::pair<std::string, unsigned int>> boxes;
    boost::signals2::scoped_connection conn{g_ui_notifier.ThreadSafeMessageBox_connect(
        [&](const bilingual_str& msg, const std::string&, unsigned int style) {
            boxes.emplace_back(msg.original, style);
            return false;
        })};
    LogCapture log;
    ForceList("-rpcbind", {"0.0.0.0", "127.0.0.1:notaport"});
    ASSERT_TRUE(Init());
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].first, "Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect\n");
    EXPECT_EQ(boxes[0].second, static_cast<unsigned int>(UiNotifier::MSG_WARNING));
    EXPECT_FALSE(log.Contains("Binding RPC on address 0.0.0.0"));
    EXPECT_FALSE(log.Contains("Invalid port"));
    EXPECT_TRUE(log.Contains(strprintf("Binding RPC on address 127.0.0.1 port %i", m_port)));
    EXPECT_TRUE(HttpServerListening("127.0.0.1", m_port));
}

TEST_F(HttpServerTest, AllowIpWithoutBindWarns)
{
    LogCapture log;
    ForceList("-rpcallowip", {"10.0.0.0/8"});
    ASSERT_TRUE(Init());
    EXPECT_TRUE(log.Contains("Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense"));
    EXPECT_TRUE(log.Contains(strprintf("Binding RPC on address 127.0.0.1 port %i", m_port)));
}

TEST_F(HttpServerTest, AnyAddressWarns)
{
    LogCapture log;
    const uint16_t other{RawHttpFreePort()};
    ForceList("-rpcallowip", {"127.0.0.1"});
    ForceList("-rpcbind", {"0.0.0.0", strprintf("127.0.0.1:%u", other)});
    ASSERT_TRUE(Init());
    EXPECT_TRUE(log.Contains(strprintf("Binding RPC on address 0.0.0.0 port %i", m_port)));
    EXPECT_TRUE(log.Contains(strprintf("Binding RPC on address 127.0.0.1 port %i", other)));
    EXPECT_TRUE(log.Contains("The RPC server is not safe to expose to untrusted networks such as the public internet"));
    EXPECT_TRUE(HttpServerListening("127.0.0.1", other));
}

TEST_F(HttpServerTest, TakenPortUnbindsEverything)
{
    // Hold a port the way another program would.
    const uint16_t held_port{RawHttpFreePort()};
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(held_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(held, 1), 0);

    struct Case {
        std::string name;
        std::vector<std::string> allow;
        std::vector<std::string> bind;
        int64_t rpcport;
    };
    const std::vector<Case> cases{
        {"user endpoints", {"127.0.0.1"}, {strprintf("127.0.0.1:%u", m_port), strprintf("127.0.0.1:%u", held_port)}, m_port},
        {"default endpoints", {}, {}, held_port},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ForceList("-rpcallowip", c.allow);
        ForceList("-rpcbind", c.bind);
        Force("-rpcport", c.rpcport);
        EXPECT_FALSE(Init());
        EXPECT_TRUE(log.Contains("Unable to bind all endpoints for RPC server"));
        EXPECT_TRUE(log.Contains(strprintf("Binding RPC on address 127.0.0.1 port %i failed (Error: ", held_port)));
        EXPECT_FALSE(HttpServerListening("127.0.0.1", m_port));
        EXPECT_FALSE(HttpServerListening("::1", held_port));
        EXPECT_EQ(GetHTTPEventBase(), nullptr);
    }
    ::close(held);
}

TEST_F(HttpServerTest, InvalidBindPort)
{
    LogCapture log;
    ForceList("-rpcallowip", {"127.0.0.1"});
    ForceList("-rpcbind", {"127.0.0.1", "127.0.0.1:99999"});
    EXPECT_FALSE(Init());
    EXPECT_TRUE(log.Contains("Invalid port specified in -rpcbind: '127.0.0.1:99999'"));
    EXPECT_TRUE(log.Contains("Unable to bind all endpoints for RPC server"));
    EXPECT_FALSE(log.Contains("Binding RPC on address"));
    EXPECT_FALSE(HttpServerListening("127.0.0.1", m_port));
}

TEST_F(HttpServerTest, InterruptRefusesNewWorkAndStopWaitsForReply)
{
    const int threads_before{HttpServerThreadCount()};
    Force("-rpcthreads", int64_t{1});
    HttpServerGate gate;
    Handle("/slow", true, [&](HTTPRequest* req, const std::string&) {
        gate.Enter();
        req->WriteReply(200, "late");
        return true;
    });
    HandlePing();
    Start();

    RawHttpClient kept{"127.0.0.1", m_port};
    ASSERT_TRUE(kept.Request(RawHttpRequestText("GET", "/ping")));
    RawHttpClient slow{"127.0.0.1", m_port};
    ASSERT_TRUE(slow.Send(RawHttpRequestText("GET", "/slow")));
    ASSERT_TRUE(gate.WaitEntered(1));
    // Waits in the queue behind the slow request.
    RawHttpClient queued{"127.0.0.1", m_port};
    ASSERT_TRUE(queued.Send(RawHttpRequestText("GET", "/ping")));
    std::this_thread::sleep_for(std::chrono::milliseconds{200});

    ASSERT_TRUE(m_interrupt());
    InterruptHTTPServer();
    for (RawHttpClient* c : {&kept}) {
        const auto refused = c->Request(RawHttpRequestText("GET", "/ping"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
    }
    const auto fresh = Get("/ping");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 503);

    auto stopped = std::async(std::launch::async, [] { StopHTTPServer(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout);
    gate.Open();
    const auto resp = slow.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "late");
    EXPECT_EQ(resp->Header("Connection"), "close");
    const auto queued_resp = queued.ReadResponse();
    ASSERT_TRUE(queued_resp);
    EXPECT_EQ(queued_resp->status, 200);
    EXPECT_EQ(queued_resp->body, "pong");
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    stopped = {}; // joins the thread that ran the stop
    m_initialised = false;
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
    EXPECT_FALSE(HttpServerListening("127.0.0.1", m_port));
    EXPECT_EQ(HttpServerThreadCountSettled(threads_before), threads_before);
}

TEST_F(HttpServerTest, StartAndStopWithNothingConnectedFreesTheServer)
{
    // With no connection and no listener left the event loop may end before the server's free is
    // queued on it; every round must still free the server (the leak checker sees what is left).
    HandlePing();
    for (int round = 0; round < 20; ++round) {
        Start();
        InterruptHTTPServer();
        StopHTTPServer();
        m_initialised = false;
        EXPECT_EQ(GetHTTPEventBase(), nullptr);
        EXPECT_FALSE(HttpServerListening("127.0.0.1", m_port));
    }
}

TEST_F(HttpServerTest, InterruptAndStopWithoutInitOnlyLog)
{
    LogCapture log;
    InterruptHTTPServer();
    StopHTTPServer();
    EXPECT_TRUE(log.Contains("Interrupting HTTP server"));
    EXPECT_TRUE(log.Contains("Stopped HTTP server"));
    EXPECT_FALSE(log.Contains("Waiting for HTTP"));
    EXPECT_EQ(GetHTTPEventBase(), nullptr);
    RefreshHTTPMaxBodySize(); // nothing to update
}

} // namespace

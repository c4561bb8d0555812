// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rest.h>

#include <chainparamsbase.h>
#include <common/settings.h>
#include <httpserver.h>
#include <node/context.h>
#include <rpc/server.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/rawhttp.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <any>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rest_tests {
namespace {

// 64 hex digits, which parse as a hash but name no real block or transaction: requests pass the
// syntax checks and fail at a later step.
const std::string REST_TEST_HASH(64, 'a');

TEST(RestParseTest, DataFormatFromPath)
{
    struct Case {
        std::string path;
        RestFormat format;
        std::string resource;
    };
    // The "x.hex?a=1?b=2.json" case shows the order of steps. Cutting at the last "?" leaves
    // "x.hex?a=1"; the text after its last dot is "hex?a=1", which is no known format, so nothing
    // more is removed.
    const std::vector<Case> cases{
        // The query goes before the suffix is looked for.
        {REST_TEST_HASH + ".json?fmt=x.bin", RestFormat::JSON, REST_TEST_HASH},
        {REST_TEST_HASH + ".bin", RestFormat::BINARY, REST_TEST_HASH},
        {REST_TEST_HASH + ".hex", RestFormat::HEX, REST_TEST_HASH},
        // Suffixes are case-sensitive: an unknown one stays in the resource.
        {REST_TEST_HASH + ".BIN", RestFormat::UNDEF, REST_TEST_HASH + ".BIN"},
        {"abc.xml", RestFormat::UNDEF, "abc.xml"},
        // A trailing dot matches the empty name and is removed.
        {REST_TEST_HASH + ".", RestFormat::UNDEF, REST_TEST_HASH},
        {REST_TEST_HASH, RestFormat::UNDEF, REST_TEST_HASH},
        {"", RestFormat::UNDEF, ""},
        // Only the last dot and the last "?" count.
        {"a.b.json", RestFormat::JSON, "a.b"},
        {"x.hex?a=1?b=2.json", RestFormat::UNDEF, "x.hex?a=1"},
        {"count.json?x", RestFormat::JSON, "count"},
    };
    for (const Case& c : cases) {
        // Starts with other text to show that the function replaces the output string, even when
        // the result is empty.
        std::string resource{"left over"};
        EXPECT_EQ(RestParseDataFormat(resource, c.path), c.format) << c.path;
        EXPECT_EQ(resource, c.resource) << c.path;
    }
}

TEST(RestParseTest, AvailableFormats)
{
    EXPECT_EQ(RestAvailableFormats(), ".bin, .hex, .json");
}

// Digits alone are accepted, leading zeros included. 4294967295 is the largest 32-bit value and
// the next number must fail, not wrap to 0; the last entry is too large even for 64 bits.
TEST(RestParseTest, UInt32)
{
    EXPECT_EQ(RestParseUInt32("0"), 0u);
    EXPECT_EQ(RestParseUInt32("007"), 7u);
    EXPECT_EQ(RestParseUInt32("4294967295"), 4294967295u);
    for (const char* bad : {"4294967296", "", "+1", "-1", " 1", "1 ", "1a", "0x1", "99999999999999999999"}) {
        EXPECT_FALSE(RestParseUInt32(bad)) << '"' << bad << '"';
    }
}

TEST(RestParseTest, Hash)
{
    // The leading zeros show that the text keeps its full 64 digits when the parsed value is
    // written back.
    const std::string lower{"00000000000000000000000000000000000000000000000000000000000abcde"};
    std::string upper{lower};
    // The cast to unsigned char comes first because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(RestParseHash(lower));
    EXPECT_EQ(RestParseHash(lower)->GetHex(), lower);
    ASSERT_TRUE(RestParseHash(upper));
    EXPECT_EQ(*RestParseHash(upper), *RestParseHash(lower));
    EXPECT_FALSE(RestParseHash(lower.substr(1)));         // 63
    EXPECT_FALSE(RestParseHash(lower + "0"));             // 65
    EXPECT_FALSE(RestParseHash("0x" + lower.substr(2)));  // 64 with a prefix
    // The length is right here, so it is the letter g that must be refused.
    EXPECT_FALSE(RestParseHash(lower.substr(1) + "g"));
    EXPECT_FALSE(RestParseHash(""));
}

TEST(RestParseTest, EndpointTableOrder)
{
    // A longer prefix must come before any prefix it starts with, or it would never be reached.
    const auto table{RestEndpointTable()};
    // Fatal, because rows 0 to 2 are read next.
    ASSERT_GE(table.size(), 3u);
    EXPECT_EQ(table[0].prefix, "/rest/tx/");
    EXPECT_EQ(table[1].prefix, "/rest/block/notxdetails/");
    EXPECT_EQ(table[2].prefix, "/rest/block/");
    for (size_t i{0}; i < table.size(); ++i) {
        EXPECT_TRUE(table[i].handler) << table[i].prefix;
        // Compares each row with the rows after it. With "/rest/block/" ahead of
        // "/rest/block/notxdetails/", the second would start with the first and the check would
        // fail. Equal prefixes are not counted as shadowing.
        for (size_t j{i + 1}; j < table.size(); ++j) {
            EXPECT_FALSE(table[j].prefix.starts_with(table[i].prefix) && table[j].prefix != table[i].prefix)
                << table[j].prefix << " is shadowed by " << table[i].prefix;
        }
    }
}

/** Holds a handler until the test opens it. */
class RestGate
{
public:
    // Called on the server's worker thread. It reports its arrival first and then waits for Open,
    // giving up after 20 seconds so that a failed test cannot hold the worker for good.
    void Enter()
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_entered = true;
        m_cond.notify_all();
        // The wait releases the mutex, which lets WaitEntered and Open take it. The condition is
        // tested before sleeping, so an Open that came earlier is not missed.
        m_cond.wait_for(lock, std::chrono::seconds{20}, [&] { return m_open; });
    }
    // Called on the test thread; returns false if no handler arrives within 10 seconds.
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cond.wait_for(lock, std::chrono::seconds{10}, [&] { return m_entered; });
    }
    // The gate stays open afterwards, so later calls to Enter return at once.
    void Open()
    {
        std::lock_guard lock{m_mutex};
        m_open = true;
        m_cond.notify_all();
    }

private:
    StdMutex m_mutex;
    std::condition_variable m_cond;
    // Both flags are read and written under m_mutex.
    bool m_entered{false};
    bool m_open{false};
};

/** The process-wide HTTP server on a free loopback port with REST registered over a node context
 *  of the test's choosing (no chainstate manager, no mempool). */
class RestServerTest : public ::testing::Test
{
protected:
    // The HTTP server is given this object in Start, so it must live until TearDown has stopped
    // the server.
    util::SignalInterrupt m_interrupt;
    ForcedSettings m_settings;
    uint16_t m_port{0};
    // This flag and m_rest record how far Start got, so that TearDown stops just what was started,
    // even after a failure halfway.
    bool m_server{false};
    bool m_rest{false};
    node::NodeContext m_node;

    void SetUp() override
    {
        SelectBaseParams(ChainType::REGTEST);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        m_port = RawHttpFreePort();
        // Must be set before Start, where the server reads its settings. Get connects to the same
        // port.
        m_settings.Force("-rpcport", int64_t{m_port});
    }
    void TearDown() override
    {
        if (m_server) {
            // Interrupting comes before stopping, and the server is stopped before REST is
            // unregistered, so no request is being handled while the rows go.
            InterruptHTTPServer();
            StopHTTPServer();
        }
        if (m_rest) StopREST();
        // The gate handler captures a local variable of one test by reference, so it must not
        // remain registered for the tests that follow.
        UnregisterHTTPHandler("/gate", true);
        // Ends a warmup that a test restarted but did not finish because it failed early.
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    void Start(node::NodeContext* node)
    {
        // The any holds a NodeContext pointer even when that pointer is null, so a null argument
        // is a stored null and not an empty any.
        StartREST(std::any{node});
        m_rest = true;
        // A failure here returns from Start alone. m_server then stays false and TearDown leaves
        // the server functions uncalled.
        ASSERT_TRUE(InitHTTPServer(m_interrupt));
        m_server = true;
        StartHTTPServer();
    }
    RawHttpResponse Get(const std::string& target)
    {
        RawHttpClient client{"127.0.0.1", m_port};
        const auto resp{client.Request(RawHttpRequestText("GET", target))};
        // gtest's fatal assertions need a function returning void, so a missing response is raised
        // as an exception, which fails the calling test.
        if (!resp) throw std::runtime_error("no response for " + target);
        return *resp;
    }
};

TEST_F(RestServerTest, RoutingAndRequestChecks)
{
    Start(&m_node);
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The error text shows what was parsed as the hash: a recognised suffix such as .json is gone
    // from it, while .BIN is still there.
    const std::vector<Case> cases{
        {"/rest/nosuchendpoint", 404, ""},
        // Without its closing slash the notxdetails path belongs to the block row.
        {"/rest/block/notxdetails", 400, "Invalid hash: notxdetails\r\n"},
        {"/rest/block/" + REST_TEST_HASH + ".BIN", 400, "Invalid hash: " + REST_TEST_HASH + ".BIN\r\n"},
        {"/rest/tx/" + REST_TEST_HASH.substr(1) + ".json", 400, "Invalid hash: " + REST_TEST_HASH.substr(1) + "\r\n"},
        {"/rest/block/notxdetails/0x" + REST_TEST_HASH.substr(2) + ".hex", 400,
         "Invalid hash: 0x" + REST_TEST_HASH.substr(2) + "\r\n"},
    };
    for (const Case& c : cases) {
        const RawHttpResponse resp{Get(c.target)};
        EXPECT_EQ(resp.status, c.status) << c.target;
        EXPECT_EQ(resp.body, c.body) << c.target;
        // A path that no handler claims gets an empty body, so the type is checked for replies
        // with text.
        if (!c.body.empty()) {
            EXPECT_EQ(resp.Header("Content-Type"), "text/plain") << c.target;
        }
    }
}

TEST_F(RestServerTest, WarmupAnswers503WhateverThePath)
{
    Start(&m_node);
    // Restarted after SetUp has ended it. The paths below include malformed ones, so a 503 for
    // them shows that warmup is checked before the path is parsed.
    RestartRPCWarmupForTesting("Loading block index...");
    for (const std::string& target : std::vector<std::string>{"/rest/tx/xyz", "/rest/block/" + REST_TEST_HASH + ".json",
                                                              "/rest/block/notxdetails/"}) {
        const RawHttpResponse resp{Get(target)};
        EXPECT_EQ(resp.status, 503) << target;
        EXPECT_EQ(resp.body, "Service temporarily unavailable: Loading block index...\r\n") << target;
    }
    SetRPCWarmupFinished();
    // The same malformed path now reaches the hash check, so the 503 came from warmup and not from
    // the path.
    EXPECT_EQ(Get("/rest/tx/xyz").status, 400);
}

TEST_F(RestServerTest, MissingComponentsAnswerInternalBugTexts)
{
    Start(nullptr);
    const RawHttpResponse tx{Get("/rest/tx/" + REST_TEST_HASH + ".json")};
    EXPECT_EQ(tx.status, 500);
    EXPECT_EQ(tx.Header("Content-Type"), "text/plain");
    EXPECT_TRUE(tx.body.starts_with("./rest.cpp:")) << tx.body;
    // The text before this part holds a source position. Only its start is compared above, so
    // moving code in that source does not break the test.
    EXPECT_NE(tx.body.find(" (GetNodeContext)\nInternal bug detected: Node context not found!\nYou may report this issue here: "),
              std::string::npos)
        << tx.body;
    // The message ends with its own newline, and the reply adds the carriage return and newline.
    EXPECT_TRUE(tx.body.ends_with("\n\r\n")) << tx.body;

    for (const std::string prefix : {"/rest/block/", "/rest/block/notxdetails/"}) {
        const RawHttpResponse block{Get(prefix + REST_TEST_HASH + ".bin")};
        EXPECT_EQ(block.status, 500);
        EXPECT_NE(block.body.find(" (GetChainman)\nInternal bug detected: Chainman disabled or instance not found!\n"),
                  std::string::npos)
            << block.body;
    }
}

TEST_F(RestServerTest, NodeContextWithoutChainmanAnswersChainmanText)
{
    Start(&m_node);
    // There is no format suffix here, yet the answer is about the chainstate manager: that look-up
    // comes before the complaint about a missing format.
    const RawHttpResponse block{Get("/rest/block/" + REST_TEST_HASH)};
    EXPECT_EQ(block.status, 500);
    EXPECT_NE(block.body.find("Internal bug detected: Chainman disabled or instance not found!"), std::string::npos)
        << block.body;
}

TEST_F(RestServerTest, RequestQueuedBeforeStopIsAnswered)
{
    // Forced before Start, because one held request must be enough to occupy the whole worker
    // pool.
    m_settings.Force("-rpcthreads", int64_t{1});
    RestGate gate;
    RegisterHTTPHandler("/gate", true, [&](HTTPRequest* req, const std::string&) {
        gate.Enter();
        req->WriteReply(200);
        return true;
    });
    Start(&m_node);

    RawHttpClient blocker{"127.0.0.1", m_port}, queued{"127.0.0.1", m_port};
    ASSERT_TRUE(blocker.Send(RawHttpRequestText("GET", "/gate")));
    // The second request may go out only when the worker is known to be held; otherwise it could
    // be answered before REST stops.
    ASSERT_TRUE(gate.WaitEntered());
    ASSERT_TRUE(queued.Send(RawHttpRequestText("GET", "/rest/tx/queued.json")));
    // The single worker is held, so the REST request waits in the queue while REST stops.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    StopREST();
    // REST is already stopped, so TearDown must not stop it again.
    m_rest = false;
    gate.Open();

    const auto resp{queued.ReadResponse()};
    ASSERT_TRUE(resp);
    // A 400 with the hash text can only come from the REST handler, so a request keeps the handler
    // chosen when it was queued. Had the path been looked up afterwards, the answer would be the
    // 404 seen below.
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(resp->body, "Invalid hash: queued\r\n");
    ASSERT_TRUE(blocker.ReadResponse());
    // New requests no longer reach REST.
    const RawHttpResponse after{Get("/rest/tx/queued.json")};
    EXPECT_EQ(after.status, 404);
    EXPECT_EQ(after.body, "");
}

} // namespace
} // namespace rest_tests

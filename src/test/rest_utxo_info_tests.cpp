// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rest.h>

#include <chainparamsbase.h>
#include <httpserver.h>
#include <node/context.h>
#include <policy/fees.h>
#include <rpc/server.h>
#include <test/util/forced_settings.h>
#include <test/util/rawhttp.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

namespace rest_utxo_info_tests {
namespace {

// 64 hex digits, so it parses as a transaction id; the short variants below drop its first digit.
const std::string UTXO_TEST_TXID(64, 'b');

// Builds the outpoint part of a URI with a slash before each item: a count of 2 gives "/" + id +
// "-0/" + id + "-1". The output numbers make the items distinct, and a count of 0 gives an empty
// string.
std::string UtxoTestItems(size_t count)
{
    std::string items;
    for (size_t i{0}; i < count; ++i) items += "/" + UTXO_TEST_TXID + "-" + std::to_string(i);
    return items;
}

TEST(RestUtxoInfoTableTest, RowsInRegistrationOrder)
{
    // Only the relative order matters: other endpoints take the rows between these.
    const std::vector<std::string_view> expected{"/rest/chaininfo", "/rest/mempool/transactions/", "/rest/mempool/",
                                                 "/rest/getutxos", "/rest/deploymentinfo/", "/rest/deploymentinfo",
                                                 "/rest/fee"};
    size_t next{0};
    for (const RestEndpoint& row : RestEndpointTable()) {
        // Walks the table once and moves on each time the awaited prefix turns up. A row that is
        // missing or comes too early leaves next stuck at it, so the final count falls short. The
        // bounds test comes first because rows may follow the last expected one.
        if (next < expected.size() && row.prefix == expected[next]) ++next;
    }
    EXPECT_EQ(next, expected.size());
}

/** The HTTP server on a free loopback port with REST over a node context with no chainstate
 *  manager and no mempool: every request check that comes before a look-up can be seen. */
class RestUtxoInfoServerTest : public ::testing::Test
{
protected:
    util::SignalInterrupt m_interrupt;
    ForcedSettings m_settings;
    uint16_t m_port{0};
    bool m_server{false};
    bool m_rest{false};
    ::TempDir m_dir{"tw_rest_utxo_info"};
    // Declared after m_dir, so it is destroyed first, along with a fee estimator whose file path
    // lies in that directory.
    node::NodeContext m_node;

    // The base parameters and the forced port must be in place before Start brings the server up.
    // Warmup must be over, or requests would get 503 in place of the answers tested here.
    void SetUp() override
    {
        SelectBaseParams(ChainType::REGTEST);
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        m_port = RawHttpFreePort();
        m_settings.Force("-rpcport", int64_t{m_port});
    }
    // Stops the server before REST, and each one only if Start got that far.
    void TearDown() override
    {
        if (m_server) {
            InterruptHTTPServer();
            StopHTTPServer();
        }
        if (m_rest) StopREST();
    }
    void Start(node::NodeContext* node)
    {
        // REST is registered before the server starts, so even the first request finds its rows. A
        // null pointer is passed on as such and leads to the missing-context answers.
        StartREST(std::any{node});
        m_rest = true;
        ASSERT_TRUE(InitHTTPServer(m_interrupt));
        m_server = true;
        StartHTTPServer();
    }
    // Opens a new connection for each request, so one case cannot affect the next. A missing
    // response is thrown, since a function with a return value cannot use gtest's fatal
    // assertions.
    RawHttpResponse Send(const std::string& method, const std::string& target, const std::string& body = {})
    {
        RawHttpClient client{"127.0.0.1", m_port};
        const auto resp{client.Request(RawHttpRequestText(method, target, body))};
        if (!resp) throw std::runtime_error("no response for " + target);
        return *resp;
    }
};

TEST_F(RestUtxoInfoServerTest, GetUtxosRequestChecks)
{
    Start(&m_node);
    const std::string item{UTXO_TEST_TXID + "-0"};
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        // Written without the line ending; the loop below adds it.
        std::string text;
    };
    const std::string bad_combination{"Combination of URI scheme inputs and raw post data is not allowed"};
    // Bodies with zero bytes give their length, as a C string would end at the first one. In "00
    // 02" plus 36 bytes, the count asks for two outpoints of 32 + 4 bytes and one is there. After
    // the marker fe a four-byte count follows, lowest byte first: 00 00 00 02 is 33,554,432, the
    // stream's limit, and 01 00 00 02 is one above it. Both must end as a parse error.
    const std::vector<Case> cases{
        {"GET", "/rest/getutxos.json", "", 400, "Error: empty request"},
        {"GET", "/rest/getutxos/checkmempool.json", "", 400, "Error: empty request"},
        {"GET", "/rest/getutxos/" + UTXO_TEST_TXID + ".json", "", 400, "Parse error"},
        {"GET", "/rest/getutxos/" + UTXO_TEST_TXID + "-0-1.json", "", 400, "Parse error"},
        {"GET", "/rest/getutxos/" + UTXO_TEST_TXID + "-.json", "", 400, "Parse error"},
        {"GET", "/rest/getutxos/" + UTXO_TEST_TXID + "-4294967296.json", "", 400, "Parse error"},
        {"GET", "/rest/getutxos/" + UTXO_TEST_TXID.substr(1) + "-0.json", "", 400, "Parse error"},
        {"GET", "/rest/getutxos/" + item + "//" + item + ".json", "", 400, "Parse error"},
        {"GET", "/rest/getutxos/" + item + "/.json", "", 400, "Parse error"},
        {"GET", "/rest/getutxos/" + item, "", 404, "output format not found (available: .bin, .hex, .json)"},
        {"GET", "/rest/getutxos" + UtxoTestItems(16) + ".json", "", 400, "Error: max outpoints exceeded (max: 15, tried: 16)"},
        {"POST", "/rest/getutxos/" + item + ".bin", std::string{"\x01\x00", 2}, 400, bad_combination},
        {"POST", "/rest/getutxos/" + item + ".hex", "0100", 400, bad_combination},
        {"POST", "/rest/getutxos.json", "0100", 400, "Error: empty request"},
        // A count the body cannot hold, from a small one to the largest the stream allows.
        {"POST", "/rest/getutxos.bin", std::string{"\x00\x02", 2} + std::string(36, 'x'), 400, "Parse error"},
        {"POST", "/rest/getutxos.bin", std::string{"\x00\xfe\x00\x00\x00\x02", 6} + std::string(4, 'x'), 400, "Parse error"},
        {"POST", "/rest/getutxos.hex", "00fe00000002", 400, "Parse error"},
        // Above the stream's limit on any count.
        {"POST", "/rest/getutxos.bin", std::string{"\x00\xfe\x01\x00\x00\x02", 6}, 400, "Parse error"},
        {"POST", "/rest/getutxos.bin", std::string{"\x00", 1}, 400, "Parse error"},
    };
    for (const Case& c : cases) {
        const RawHttpResponse resp{Send(c.method, c.target, c.body)};
        EXPECT_EQ(resp.status, c.status) << c.target;
        // The whole body is compared, so extra text or a second reply in it would fail.
        EXPECT_EQ(resp.body, c.text + "\r\n") << c.target;
    }
    // Past the checks the missing chainstate manager is reached: the outpoints were accepted.
    for (const std::string& target : {"/rest/getutxos" + UtxoTestItems(15) + ".json", "/rest/getutxosX" + item + ".bin",
                                      "/rest/getutxos/checkmempool/" + item + ".hex"}) {
        // Fifteen outpoints are the most allowed and pass, where sixteen failed above. The X in
        // place of the slash passes too: the row's prefix has no closing slash, and the character
        // after it is not checked.
        const RawHttpResponse resp{Send("GET", target)};
        EXPECT_EQ(resp.status, 500) << target;
        EXPECT_NE(resp.body.find("Chainman disabled or instance not found!"), std::string::npos) << target;
    }
    // Not hex: counted as empty, so the URI outpoint is used.
    const RawHttpResponse not_hex{Send("POST", "/rest/getutxos/" + item + ".hex", "0g")};
    // Reaching the chainstate manager gives 500. Had the body counted, the answer would be the 400
    // for combining URI and body.
    EXPECT_EQ(not_hex.status, 500);
    // The same body was refused with .hex above. With .json it is not read, which is also why a
    // JSON request with a body but no URI outpoint counts as empty.
    const RawHttpResponse json_body_ignored{Send("POST", "/rest/getutxos/" + item + ".json", "0100")};
    EXPECT_EQ(json_body_ignored.status, 500);
}

TEST_F(RestUtxoInfoServerTest, JsonEndpointChecksWithoutPool)
{
    Start(&m_node);
    // Shared by the cases that reach the general mempool row with a name or suffix it does not
    // know.
    const std::string mempool_uri{"Invalid URI format. Expected /rest/mempool/<info|info/with_fee_histogram|contents>.json"};
    const std::string json_only{"output format not found (available: json)"};
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    // The order of checks shows in the answers: a wrong path or format is reported before the
    // missing mempool. "transactionsinfo" has no slash after "transactions", so it falls to the
    // general mempool row, while "transactions/list" gets the message of the longer row.
    const std::vector<Case> cases{
        {"/rest/chaininfo", 404, json_only},
        {"/rest/chaininfo.bin", 404, json_only},
        {"/rest/deploymentinfo.hex", 404, json_only},
        {"/rest/deploymentinfo/" + UTXO_TEST_TXID.substr(1) + ".json", 400, "Invalid hash: " + UTXO_TEST_TXID.substr(1)},
        {"/rest/mempool/info.xml", 400, mempool_uri},
        {"/rest/mempool/infos.json", 400, mempool_uri},
        {"/rest/mempool/transactionsinfo.json", 400, mempool_uri},
        {"/rest/mempool/info.json", 404, "Mempool disabled or instance not found"},
        {"/rest/mempool/transactions/list.json", 400, "Invalid URI format. Expected /rest/mempool/transactions/<info|contents>.json"},
        {"/rest/mempool/transactions/info.json", 404, "Mempool disabled or instance not found"},
    };
    for (const Case& c : cases) {
        const RawHttpResponse resp{Send("GET", c.target)};
        EXPECT_EQ(resp.status, c.status) << c.target;
        EXPECT_EQ(resp.body, c.text + "\r\n") << c.target;
    }
    // A well-formed hash passes the check that the 63-digit one failed, and the request stops at
    // the missing chainstate manager.
    const RawHttpResponse block{Send("GET", "/rest/deploymentinfo/" + UTXO_TEST_TXID + ".json")};
    EXPECT_EQ(block.status, 500);
    EXPECT_NE(block.body.find("Chainman disabled or instance not found!"), std::string::npos);
}

TEST_F(RestUtxoInfoServerTest, FeeWithoutEstimatorOrNodeContext)
{
    Start(&m_node);
    const RawHttpResponse unhandled{Send("GET", "/rest/fee/economical/6.json")};
    EXPECT_EQ(unhandled.status, 500);
    // This body has no closing line ending, unlike the REST error texts in the other cases, so it
    // is compared as it stands.
    EXPECT_EQ(unhandled.body, "Unhandled request");
}

TEST_F(RestUtxoInfoServerTest, FeeNoContextIsInternalBug)
{
    // With no node context at all the answer is the internal-bug text, so the context is looked up
    // before the estimator.
    Start(nullptr);
    const RawHttpResponse resp{Send("GET", "/rest/fee/economical/6.json")};
    EXPECT_EQ(resp.status, 500);
    EXPECT_NE(resp.body.find("Internal bug detected: Node context not found!"), std::string::npos) << resp.body;
}

TEST_F(RestUtxoInfoServerTest, FeeChecksWithEstimatorAndNoPool)
{
    // Set before Start, so the estimator is in place when the first request arrives.
    m_node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir.path() / "fee_estimates.dat", false);
    // Read from the estimator so that the cases on both sides of the limit, and the message naming
    // it, follow its real range.
    const unsigned int max_target{m_node.fee_estimator->HighestTargetTracked(FeeEstimateHorizon::Long)};
    Start(&m_node);
    const std::string path_text{"Path must be /rest/fee/<MODE>/<TARGET>.json"};
    const std::string target_text{"Invalid confirmation target, must be in between 1 - " + std::to_string(max_target)};
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    // With the limit at 1008, 1009 is out of range while 1008 gets as far as the estimator. "-1"
    // is not parsed as a number, whereas 0 is parsed and then fails the range check. A doubled
    // slash adds an empty part, so the path no longer has exactly two. Mode names match in any
    // letter case.
    const std::vector<Case> cases{
        {"/rest/fee/economical.json", 400, path_text},
        {"/rest/fee/economical/6/1.json", 400, path_text},
        {"/rest/fee//economical/6.json", 400, path_text},
        {"/rest/fee/fast/6.json", 400, "<MODE> must be one of <unset|economical|conservative>"},
        {"/rest/fee/economical/six.json", 400, "Unable to parse confirmation target to int"},
        {"/rest/fee/economical/-1.json", 400, "Unable to parse confirmation target to int"},
        {"/rest/fee/economical/0.json", 400, target_text},
        {"/rest/fee/economical/" + std::to_string(max_target + 1) + ".json", 400, target_text},
        {"/rest/fee/economical/6", 404, "output format not found (available: json)"},
        // An empty estimator has nothing to say; without a pool it still answers exactly once.
        {"/rest/fee/economical/6.json", 503, "Insufficient data or no feerate found"},
        {"/rest/fee/ECONOMICAL/6.json", 503, "Insufficient data or no feerate found"},
        {"/rest/fee/Conservative/" + std::to_string(max_target) + ".json", 503, "Insufficient data or no feerate found"},
    };
    for (const Case& c : cases) {
        const RawHttpResponse resp{Send("GET", c.target)};
        EXPECT_EQ(resp.status, c.status) << c.target;
        EXPECT_EQ(resp.body, c.text + "\r\n") << c.target;
    }
    // The cases above adapt to the limit, so this is the one check that fails if the limit itself
    // changes.
    EXPECT_EQ(max_target, 1008u);
}

} // namespace
} // namespace rest_utxo_info_tests

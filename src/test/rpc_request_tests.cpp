// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/request.h>

#include <logging.h>
#include <test/util/logcapture.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks how JSON-RPC calls are parsed into a JSONRPCRequest, how replies, requests and batch
// answers are built, and what is logged on the way. Expected values are mostly compact JSON text,
// so the order of object members is checked along with their content. Parse failures arrive as
// thrown UniValue objects and go through ParseError, whereas OrderBatchReply reports its failures
// as std::runtime_error. The log tests need a fixture, since the settings they change are global
// to the process.
UniValue Json(const std::string& text)
{
    UniValue value;
    if (!value.read(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
}

/** Runs parse() and returns the error object it raised, null when it raised none. */
UniValue ParseError(JSONRPCRequest& request, const UniValue& call)
{
    // Only a thrown UniValue is turned into a return value; an exception of another type escapes
    // and fails the test. The request is taken by reference, so callers can look at what was
    // stored before the failure.
    try {
        request.parse(call);
    } catch (const UniValue& error) {
        return error;
    }
    return UniValue{};
}

constexpr auto LEGACY = JsonRpcVersion::LEGACY;
constexpr auto V2 = JsonRpcVersion::V2_0;

TEST(RpcRequest, NewRequestDefaults)
{
    const JSONRPCRequest request;
    // The id starts out present but null, which isn't the same as absent: in a 2.0 call an absent
    // id makes a notification, and a null one doesn't.
    ASSERT_TRUE(request.id.has_value());
    EXPECT_TRUE(request.id->isNull());
    EXPECT_EQ(request.strMethod, "");
    EXPECT_TRUE(request.params.isNull());
    EXPECT_EQ(request.mode, JSONRPCRequest::EXECUTE);
    EXPECT_EQ(request.m_wallet_restriction, "-");
    EXPECT_FALSE(request.context.has_value());
    EXPECT_EQ(request.m_json_version, LEGACY);
    // The numeric values are fixed too, so reordering the enumerators fails here.
    EXPECT_EQ(JSONRPCRequest::EXECUTE, 0);
    EXPECT_EQ(JSONRPCRequest::HELP, 1);
    EXPECT_EQ(JSONRPCRequest::ARG_MAP, 2);
}

TEST(RpcRequest, ParseOutcomes)
{
    struct Case {
        std::string call;
        std::string error;              // "" when the call parses
        // The optional tells a call without an id from one with "id":null, which becomes the text
        // "null".
        std::optional<std::string> id;  // compact JSON of the id; nullopt when absent
        JsonRpcVersion version;
        std::string method;             // what is stored, also after a failure
        std::string params;             // compact JSON; checked only on success
        bool notification;
    };
    // Only the exact string "2.0" selects version 2; the number 2, "2.0 " with a trailing space,
    // an empty string and null all count as legacy. A notification needs both version 2 and no id,
    // and it stays one when its params are bad. Absent or null params become an empty array. The
    // failing rows show the order of the steps: id and version are stored before the method is
    // checked, and the method before params, so an error can still be answered with the caller's
    // id. A call that isn't an object fails before that, leaving the default null id.
    const std::vector<Case> cases{
        {R"({"method":"getblockcount"})", "", std::nullopt, LEGACY, "getblockcount", "[]", false},
        {R"({"method":"getblockcount","id":null,"jsonrpc":"2.0"})", "", "null", V2, "getblockcount", "[]", false},
        {R"({"method":"getblockcount","jsonrpc":"2.0"})", "", std::nullopt, V2, "getblockcount", "[]", true},
        {R"({"method":"m","id":"abc","jsonrpc":"1.0"})", "", R"("abc")", LEGACY, "m", "[]", false},
        {R"({"method":"m","id":[1,{"a":2}],"jsonrpc":2})", "", R"([1,{"a":2}])", LEGACY, "m", "[]", false},
        {R"({"method":"m","id":1,"jsonrpc":"2.0 "})", "", "1", LEGACY, "m", "[]", false},
        {R"({"method":"m","id":1,"jsonrpc":""})", "", "1", LEGACY, "m", "[]", false},
        {R"({"method":"m","id":1,"jsonrpc":null})", "", "1", LEGACY, "m", "[]", false},
        {R"({"method":"m","params":null})", "", std::nullopt, LEGACY, "m", "[]", false},
        {R"({"method":"m","params":[1,"x",null]})", "", std::nullopt, LEGACY, "m", R"([1,"x",null])", false},
        {R"({"method":"m","params":{"b":1,"a":[]}})", "", std::nullopt, LEGACY, "m", R"({"b":1,"a":[]})", false},
        {R"({"method":"","params":{}})", "", std::nullopt, LEGACY, "", "{}", false},
        {R"({"method":"m","params":5,"id":3})", "Params must be an array or object", "3", LEGACY, "m", "", false},
        {R"({"method":"m","params":"x","jsonrpc":"2.0"})", "Params must be an array or object", std::nullopt, V2, "m", "", true},
        {R"({"method":"m","params":true})", "Params must be an array or object", std::nullopt, LEGACY, "m", "", false},
        {R"({"method":null,"id":1})", "Missing method", "1", LEGACY, "", "", false},
        {R"({"id":5})", "Missing method", "5", LEGACY, "", "", false},
        {R"({"id":5,"jsonrpc":"2.0"})", "Missing method", "5", V2, "", "", false},
        {R"({"method":7,"id":"q"})", "Method must be a string", R"("q")", LEGACY, "", "", false},
        {R"({"method":["m"]})", "Method must be a string", std::nullopt, LEGACY, "", "", false},
        {R"([{"method":"m"}])", "Invalid Request object", "null", LEGACY, "", "", false},
        {R"("getblockcount")", "Invalid Request object", "null", LEGACY, "", "", false},
        {R"(null)", "Invalid Request object", "null", LEGACY, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        JSONRPCRequest request;
        const UniValue error{ParseError(request, Json(c.call))};
        if (c.error.empty()) {
            EXPECT_TRUE(error.isNull()) << error.write();
            EXPECT_EQ(request.params.write(), c.params);
        } else {
            // Every parse failure carries the code -32600; only the message differs.
            EXPECT_EQ(error.write(), R"({"code":-32600,"message":")" + c.error + R"("})");
        }
        EXPECT_EQ(request.id.has_value(), c.id.has_value());
        // Reads the ids only when both exist; a difference in presence has already been reported
        // by the line above.
        if (request.id && c.id) {
            EXPECT_EQ(request.id->write(), *c.id);
        }
        EXPECT_EQ(request.m_json_version, c.version);
        EXPECT_EQ(request.strMethod, c.method);
        EXPECT_EQ(request.IsNotification(), c.notification);
    }
}

TEST(RpcRequest, ParseReplacesEarlierCallAndKeepsTransportFields)
{
    // Each of these fields gets a value other than its default, so that a reset by parse would
    // show.
    JSONRPCRequest request;
    request.mode = JSONRPCRequest::HELP;
    request.URI = "/wallet/w1";
    request.authUser = "alice";
    request.m_wallet_restriction = "w1";
    request.peerAddr = "127.0.0.1:5000";
    int node_stand_in{0};
    // The std::any holds an int*, and any_cast must name exactly that type or it throws.
    request.context = &node_stand_in;

    request.parse(Json(R"({"method":"first","id":1,"jsonrpc":"2.0","params":[1]})"));
    // A later call without id or version must not inherit them from the earlier one.
    request.parse(Json(R"({"method":"second"})"));
    EXPECT_FALSE(request.id.has_value());
    EXPECT_EQ(request.m_json_version, LEGACY);
    EXPECT_EQ(request.strMethod, "second");
    // The params [1] of the first call are gone: a call without params sets an empty array and
    // doesn't leave the old value.
    EXPECT_EQ(request.params.write(), "[]");

    EXPECT_EQ(request.mode, JSONRPCRequest::HELP);
    EXPECT_EQ(request.URI, "/wallet/w1");
    EXPECT_EQ(request.authUser, "alice");
    EXPECT_EQ(request.m_wallet_restriction, "w1");
    EXPECT_EQ(request.peerAddr, "127.0.0.1:5000");
    EXPECT_EQ(std::any_cast<int*>(request.context), &node_stand_in);

    // A failure after the method keeps the earlier method's params untouched.
    EXPECT_FALSE(ParseError(request, Json(R"({"method":"third","params":1})")).isNull());
    // After a failed parse the method and params may belong to different calls: here "third"
    // stands beside the empty array of "second".
    EXPECT_EQ(request.strMethod, "third");
    EXPECT_EQ(request.params.write(), "[]");

    const JSONRPCRequest copy{request};
    EXPECT_EQ(copy.strMethod, "third");
    EXPECT_EQ(copy.peerAddr, request.peerAddr);
    // Copying the request copies the pointer in context, not the integer behind it, so both
    // requests refer to the same object.
    EXPECT_EQ(std::any_cast<int*>(copy.context), &node_stand_in);
}

TEST(RpcRequest, Replies)
{
    const UniValue result{Json(R"({"blocks":5})")};
    const UniValue error{MakeJsonRpcError(RPC_METHOD_NOT_FOUND, "Method not found")};
    EXPECT_EQ(error.write(), R"({"code":-32601,"message":"Method not found"})");

    struct Case {
        UniValue error;
        // Absent leaves the "id" member out of the reply, while a null UniValue writes "id":null.
        std::optional<UniValue> id;
        JsonRpcVersion version;
        std::string reply;
    };
    // A legacy reply has both "result" and "error", with null for the one that doesn't apply. A
    // 2.0 reply starts with "jsonrpc" and has just one of the two.
    const std::vector<Case> cases{
        {UniValue{}, std::nullopt, LEGACY, R"({"result":{"blocks":5},"error":null})"},
        {UniValue{}, UniValue{}, LEGACY, R"({"result":{"blocks":5},"error":null,"id":null})"},
        {UniValue{}, UniValue{7}, LEGACY, R"({"result":{"blocks":5},"error":null,"id":7})"},
        {error, UniValue{"x"}, LEGACY, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"x"})"},
        {error, std::nullopt, LEGACY, R"({"result":null,"error":{"code":-32601,"message":"Method not found"}})"},
        {UniValue{}, UniValue{7}, V2, R"({"jsonrpc":"2.0","result":{"blocks":5},"id":7})"},
        {UniValue{}, UniValue{}, V2, R"({"jsonrpc":"2.0","result":{"blocks":5},"id":null})"},
        {UniValue{}, std::nullopt, V2, R"({"jsonrpc":"2.0","result":{"blocks":5}})"},
        {error, UniValue{}, V2, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // The result is passed even in the rows with an error, which shows that a non-null error
        // displaces it: legacy writes null in its place and 2.0 omits it.
        EXPECT_EQ(MakeJsonRpcReply(result, c.error, c.id, c.version).write(), c.reply);
    }
    // A null result is still written as the result.
    EXPECT_EQ(MakeJsonRpcReply(UniValue{}, UniValue{}, UniValue{1}, LEGACY).write(), R"({"result":null,"error":null,"id":1})");
}

TEST(RpcRequest, MakeRequestMemberOrder)
{
    UniValue params{UniValue::VARR};
    params.push_back(0);
    EXPECT_EQ(MakeJsonRpcRequest("getblockhash", params, UniValue{1}).write(),
              R"({"method":"getblockhash","params":[0],"id":1,"jsonrpc":"2.0"})");
    // What a client builds, the server reads back as a 2.0 call with that id.
    JSONRPCRequest request;
    // The built object goes straight to parse, so the member names and version text written by one
    // side must be those the other side reads.
    request.parse(MakeJsonRpcRequest("getblockhash", params, UniValue{1}));
    EXPECT_EQ(request.strMethod, "getblockhash");
    EXPECT_EQ(request.id->write(), "1");
    EXPECT_EQ(request.m_json_version, V2);
    EXPECT_EQ(request.params.write(), "[0]");
}

TEST(RpcRequest, OrderBatchReply)
{
    // Joins the returned elements with semicolons, which makes their positions, including null
    // gaps, visible in one string.
    const auto order = [](const std::string& batch) {
        std::string out;
        for (const UniValue& v : OrderBatchReply(Json(batch))) out += v.write() + ";";
        return out;
    };
    // The id is the index in the returned list, whatever the order of arrival.
    EXPECT_EQ(order(R"([{"id":1,"result":"b"},{"id":0,"result":"a"}])"), R"({"id":0,"result":"a"};{"id":1,"result":"b"};)");
    // Both members claim slot 0: the later one wins and slot 1 stays null, so the list keeps the
    // size of the batch.
    EXPECT_EQ(order(R"([{"id":0,"result":"first"},{"id":0,"result":"second"}])"), R"({"id":0,"result":"second"};null;)");
    // Three members give three slots; ids 2, 2 and 0 fill the last and the first, and slot 1 stays
    // null.
    EXPECT_EQ(order(R"([{"id":2},{"id":2},{"id":0}])"), R"({"id":0};null;{"id":2};)");
    EXPECT_EQ(order("[]"), "");

    // Valid ids run from 0 to the batch size minus 1, so id 2 in a batch of two is refused, and
    // negative ids get the same message. -2147483648 still fits in an int and fails that range
    // check, while 2147483648 is one too large and already fails in the conversion, as does 0.5. A
    // missing id reads as null and is reported as a wrong type.
    const std::vector<std::pair<std::string, std::string>> failures{
        {R"({"id":0})", "Batch must be an array"},
        {R"([{"id":0},5])", "Batch member must be an object"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
        {R"([{"id":0},{"id":2}])", "Batch member id is larger than batch size"},
        {R"([{"id":-2147483648}])", "Batch member id is larger than batch size"},
        {R"([{"id":"0"}])", "JSON value of type string is not of expected type number"},
        {R"([{"result":1}])", "JSON value of type null is not of expected type number"},
        {R"([{"id":0.5}])", "JSON integer out of range"},
        {R"([{"id":2147483648}])", "JSON integer out of range"},
    };
    for (const auto& [batch, text] : failures) {
        SCOPED_TRACE(batch);
        try {
            OrderBatchReply(Json(batch));
            // Reached only when the call didn't throw; without it, a row that wrongly succeeds
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, text);
        }
    }
}

// Saves the two global settings that decide whether and how a call is logged, and puts them back
// after each test so that the order of tests doesn't matter. The RPC category is on when a test
// body starts.
class RpcRequestLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved_ips = g_log_ips;
        m_saved_rpc = GetLogger().CategoryEnabled(VLog::RPC);
        GetLogger().EnableCategory(VLog::RPC);
    }
    void TearDown() override
    {
        g_log_ips = m_saved_ips;
        // Turned off again only if it was off before SetUp, so a run started with RPC logging
        // enabled keeps it.
        if (!m_saved_rpc) GetLogger().DisableCategory(VLog::RPC);
    }
    static JSONRPCRequest Request()
    {
        JSONRPCRequest request;
        request.authUser = "alice";
        request.peerAddr = "127.0.0.1:41234";
        return request;
    }

    // A member, so each test starts with its own capture and can count lines from zero.
    LogCapture m_log;
    bool m_saved_ips{false};
    bool m_saved_rpc{false};
};

TEST_F(RpcRequestLog, LineWithAndWithoutPeerAddress)
{
    // The flag is set before each of the two calls, since only its value at the time of parse
    // matters for the line written.
    g_log_ips = false;
    Request().parse(Json(R"({"method":"getblockcount"})"));
    g_log_ips = true;
    Request().parse(Json(R"({"method":"getblockcount"})"));
    // Fatal on a mismatch, because lines[0] and lines[1] are read below.
    ASSERT_EQ(m_log.lines.size(), 2U);
    // The line break in the searched text proves that nothing follows the user name when addresses
    // are off.
    EXPECT_NE(m_log.lines[0].find("ThreadRPCServer method=getblockcount user=alice\n"), std::string::npos) << m_log.lines[0];
    EXPECT_EQ(m_log.lines[0].find("peeraddr"), std::string::npos);
    EXPECT_NE(m_log.lines[1].find("ThreadRPCServer method=getblockcount user=alice peeraddr=127.0.0.1:41234\n"), std::string::npos) << m_log.lines[1];
}

TEST_F(RpcRequestLog, MethodNameFilteredAndLoggedBeforeParamsCheck)
{
    JSONRPCRequest request{Request()};
    // Line breaks and other unsafe characters of the caller's text never reach the log.
    EXPECT_FALSE(ParseError(request, Json(R"({"method":"get\nblock<x>\u0001count","params":5})")).isNull());
    // One line exists although the params were refused, so logging takes place after the method
    // check and before the params check.
    ASSERT_EQ(m_log.lines.size(), 1U);
    // The line break, both angle brackets and the control character U+0001 are dropped and the
    // rest is joined, which turns get, block<x> and count into getblockxcount.
    EXPECT_NE(m_log.lines[0].find("ThreadRPCServer method=getblockxcount user=alice\n"), std::string::npos) << m_log.lines[0];
    // Filtering affects only the log; the request keeps the caller's text unchanged. The literal
    // is split after \x01 because a hex escape takes in all hex digits that follow, and the c of
    // count is one.
    EXPECT_EQ(request.strMethod, "get\nblock<x>\x01" "count");
}

TEST_F(RpcRequestLog, NothingWhenCategoryOffOrCallRefusedEarlier)
{
    // Undoes what SetUp enabled, so the successful call below has no category to log under.
    GetLogger().DisableCategory(VLog::RPC);
    Request().parse(Json(R"({"method":"getblockcount"})"));
    EXPECT_TRUE(m_log.lines.empty());

    GetLogger().EnableCategory(VLog::RPC);
    // With the category on again, the empty log can only come from the refusal: a method that
    // isn't a string is rejected before the line is written.
    JSONRPCRequest request{Request()};
    EXPECT_FALSE(ParseError(request, Json(R"({"method":7})")).isNull());
    EXPECT_TRUE(m_log.lines.empty());
}

} // namespace

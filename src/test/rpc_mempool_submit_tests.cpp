// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mempool.h>

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rpc_mempool_submit_tests {
namespace {

// Checks how the limits of a raw-transaction submission are read from positional parameters, and
// which outputs count as burned. Small helpers turn bytes into a script, JSON text into parameters
// and a raised error into a code and message; the tests run tables of cases through them. No node
// or pool is started, since each input is built in place. A row's label or its own JSON is printed
// when its check fails.
CScript SubmitTestScript(std::vector<unsigned char> bytes) { return CScript(bytes.begin(), bytes.end()); }

UniValue SubmitTestParams(const std::string& json)
{
    UniValue params;
    // A parse failure is recorded without ending the test, so the caller still goes on with
    // whatever was read.
    EXPECT_TRUE(params.read(json)) << json;
    return params;
}

/** The code and message of the JSON-RPC error a call raises; code 0 when it raises none. */
template <typename F>
std::pair<int, std::string> SubmitTestError(F&& call)
{
    try {
        call();
    } catch (const UniValue& error) {
        return {error.find_value("code").getInt<int>(), error.find_value("message").get_str()};
    } catch (const std::exception& e) {
        // An ordinary exception gets -3, which is also JSON-RPC's type error code, so an expected
        // -3 does not tell which of the two was thrown; the message has to pin the case.
        return {-3, e.what()};
    }
    return {0, ""};
}

TEST(RpcMempoolSubmit, ProvablyUnspendableOutputs)
{
    struct Case {
        const char* what;
        CScript script;
        bool unspendable;
    };
    // 0x51 is OP_1, a complete one-byte opcode, so in the long scripts the length alone decides.
    // In 0x05 0x01 the first byte announces five bytes of data and one follows.
    const std::vector<Case> cases{
        {"empty", CScript{}, false},
        {"key hash", CScript() << OP_0 << std::vector<unsigned char>(20, 7), false},
        {"OP_RETURN first", CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}, true},
        {"bare OP_RETURN", CScript() << OP_RETURN, true},
        {"OP_RETURN later", CScript() << OP_1 << OP_RETURN, false},
        {"10,000 bytes", SubmitTestScript(std::vector<unsigned char>(10000, 0x51)), false},
        {"10,001 bytes", SubmitTestScript(std::vector<unsigned char>(10001, 0x51)), true},
        {"opcode 0xbd", SubmitTestScript({0x51, 0xbd}), true},
        {"ends in OP_CHECKMODERNPOLICY", SubmitTestScript({0x51, 0xbc}), false},
        {"push past its end", SubmitTestScript({0x05, 0x01}), true},
        {"push of 521 bytes", CScript() << std::vector<unsigned char>(521, 1), true},
        {"push of 520 bytes", CScript() << std::vector<unsigned char>(520, 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsProvablyUnspendableOutput(CTxOut{1, c.script}), c.unspendable) << c.what;
    }
}

TEST(RpcMempoolSubmit, BurnCeilingAllowsEqualValue)
{
    CMutableTransaction mtx;
    mtx.vout.emplace_back(5 * COIN, CScript() << OP_0 << std::vector<unsigned char>(20, 7));
    mtx.vout.emplace_back(1000, CScript() << OP_RETURN);
    const CTransaction tx{mtx};
    // The burned sum is the 1000 of the OP_RETURN output: more than 0 and 999, but not more than
    // 1000.
    EXPECT_TRUE(ExceedsBurnCeiling(tx, 0));
    EXPECT_TRUE(ExceedsBurnCeiling(tx, 999));
    EXPECT_FALSE(ExceedsBurnCeiling(tx, 1000));
    // Spendable outputs never count, however large.
    mtx.vout[1].nValue = 0;
    EXPECT_FALSE(ExceedsBurnCeiling(CTransaction{mtx}, 0));
}

TEST(RpcMempoolSubmit, PositionalIgnoreListShift)
{
    struct Case {
        const char* params;
        CAmount feerate;
        CAmount burn;
        const char* ignore_list; // the JSON of the argument chosen as the list
    };
    const CAmount def{DEFAULT_RAW_TX_MAX_FEERATE.GetFeePerK()};
    // An array in position 1 or 2 is taken as the list when nothing but null follows it, and a
    // limit it displaces keeps its default: 0.5 followed by ["b"] leaves the burn ceiling at 0.
    // The amount 0.00000001 is one base unit.
    const std::vector<Case> cases{
        {R"(["00"])", def, 0, "null"},
        {R"(["00", ["txn-mempool-conflict"]])", def, 0, R"(["txn-mempool-conflict"])"},
        {R"(["00", ["a"], null, null])", def, 0, R"(["a"])"},
        {R"(["00", 0.5, ["b"]])", COIN / 2, 0, R"(["b"])"},
        {R"(["00", null, ["b"], null])", def, 0, R"(["b"])"},
        {R"(["00", 0, 0.00000001, ["c"]])", 0, 1, R"(["c"])"},
        {R"(["00", "0.99999999", "1"])", COIN - 1, COIN, "null"},
        {R"(["00", null, null, []])", def, 0, "[]"},
    };
    for (const Case& c : cases) {
        const SendRawTxLimits limits{ParseSendRawTxLimits(SubmitTestParams(c.params))};
        EXPECT_EQ(limits.max_feerate.GetFeePerK(), c.feerate) << c.params;
        EXPECT_EQ(limits.max_burn, c.burn) << c.params;
        // Comparing written JSON keeps an absent list, null, apart from an empty one, [].
        EXPECT_EQ(limits.ignore_list.write(), c.ignore_list) << c.params;
    }
}

TEST(RpcMempoolSubmit, LimitErrors)
{
    struct Case {
        const char* params;
        int code;
        const char* message;
    };
    // The refused rate starts at exactly 1, as a number or as a string. With two arrays the
    // earlier one loses its role as the list and fails as an amount.
    const std::vector<Case> cases{
        // An array in 2 with a value after it is read as a fee rate.
        {R"(["00", ["a"], 0])", -3, "Amount is not a number or string"},
        {R"(["00", ["a"], null, ["b"]])", -3, "Amount is not a number or string"},
        {R"(["00", 1])", -8, "Fee rates larger than or equal to 1 COIN/kvB are not accepted"},
        {R"(["00", "1.0"])", -8, "Fee rates larger than or equal to 1 COIN/kvB are not accepted"},
        {R"(["00", -0.1])", -3, "Amount out of range"},
        {R"(["00", 0.1, "x"])", -3, "Invalid amount"},
        {R"(["00", 0.1, ["a"], ["b"]])", -3, "Amount is not a number or string"},
    };
    for (const Case& c : cases) {
        const auto [code, message]{SubmitTestError([&] { ParseSendRawTxLimits(SubmitTestParams(c.params)); })};
        EXPECT_EQ(code, c.code) << c.params;
        EXPECT_EQ(message, c.message) << c.params;
    }
}

TEST(RpcMempoolSubmit, IgnoreListElements)
{
    // The repeated "x" collapses into one element.
    const ignore_rejects_type reasons{IgnoreRejectsFromJson(SubmitTestParams(R"(["max-fee-exceeded", "x", "x"])"))};
    EXPECT_EQ(reasons, (ignore_rejects_type{"max-fee-exceeded", "x"}));
    EXPECT_TRUE(IgnoreRejectsFromJson(UniValue{}).empty());
    // Just the fact of an error is pinned here, since the helper gives 0 when nothing is thrown.
    EXPECT_NE(SubmitTestError([] { IgnoreRejectsFromJson(SubmitTestParams(R"(["a", 5])")); }).first, 0);
}

} // namespace
} // namespace rpc_mempool_submit_tests

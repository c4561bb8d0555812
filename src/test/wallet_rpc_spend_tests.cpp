// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The argument helpers of the sending and funding commands: fee wishes into a coin control, positional
// fee arguments into options, input weights, camelCase refusals, subtract-fee positions and recipients.

#include <wallet/rpc/spend.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/output_script.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <serialize.h>
#include <sync.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_spend_tests {
namespace {

using wallet::CCoinControl;

// Stands for success both as an expected value in the case tables and as a result of
// SpendHelperError, so one equality check covers the outcome. Code 0 cannot be mistaken for an
// expected failure, since the failing rows below carry negative codes. Several loops also compare
// a row's error with it to decide whether the success columns apply.
const std::pair<int, std::string> SPEND_NO_ERROR{0, "no error"};

/** (code, message) of a helper call that throws a JSON-RPC error object, or SPEND_NO_ERROR. A JSON
 *  type error is reported as -3 with its text, as the command table reports it. */
template <typename F>
std::pair<int, std::string> SpendHelperError(F&& call)
{
    try {
        call();
    } catch (const UniValue& error) {
        // The first handler takes a thrown error object, with code and message as separate fields;
        // the second takes a failed typed read, which has only a text and so gets the fixed code
        // -3.
        return {error["code"].getInt<int>(), error["message"].get_str()};
    } catch (const UniValue::type_error& error) {
        return {-3, error.what()};
    }
    return SPEND_NO_ERROR;
}

// Parses a table's JSON text, including bare scalars such as null or 2, so that rows can hold
// plain strings.
UniValue SpendJson(const std::string& text)
{
    UniValue value;
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns one. Text that fails to parse is printed and marks the test
    // failed, but the caller still goes on with the value.
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

/** A wallet on SQLite whose chain has a fee estimator, so that confirmation targets have a maximum. */
class SpendArgsTest : public ::testing::Test
{
protected:
    SpendArgsTest() : node{0, WalletTestNode::Options{.fee_estimator = true}} {}

    // The declaration order matters: the wallet's initializer uses both dir and node, so they must
    // be constructed first. Destruction runs the other way, so the wallet is gone before its
    // directory and its chain.
    WalletTestNode node;
    WalletTestDir dir;
    std::unique_ptr<wallet::CWallet> wallet{dir.MakeWallet("w", &node.Chain())};
};

const std::string BOTH_TARGET_AND_RATE{
    "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic "
    "fee estimation, or an explicit fee rate."};

// Gives ApplyFeeEstimateArgs a fresh coin control for each row and compares the fields it may set.
// The rows cover each argument alone, the conflicts between them, and which complaint wins when
// two arguments are wrong.
TEST_F(SpendArgsTest, FeeEstimateArgumentsSetTheCoinControl)
{
    // Read from the chain instead of written as a number, so the boundary rows and the range
    // message follow the estimator's own limit.
    const unsigned int max_target{node.Chain().estimateMaxBlocks()};
    // With a limit above 1, the rows "target 1" and "target at the maximum" test two different
    // values.
    ASSERT_GT(max_target, 1U);
    const std::string range_error{"Invalid conf_target, must be between 1 and " + std::to_string(max_target)};
    // The columns after `error` describe the coin control after a successful call. In failing rows
    // they are fillers that the loop does not read.
    struct Case {
        std::string name;
        std::string conf_target, estimate_mode, fee_rate; // JSON texts
        // An explicit wish set before the call must survive it: a fee rate turns an unset value
        // into true but leaves false alone.
        std::optional<bool> replaceable_before;
        bool override_floor;
        std::pair<int, std::string> error;
        // Amount per 1000 virtual bytes, while the argument is given per single virtual byte. An
        // input of 1.5 is therefore expected as 1500.
        std::optional<CAmount> rate_per_kvb;
        std::optional<bool> replaceable_after;
        bool overridden;
        FeeEstimateMode mode;
        std::optional<unsigned int> target;
    };
    // The rate carries three decimals, because it is stored per 1000 bytes: 0.001 becomes 1, while
    // 0.0015 would be 1.5 and is refused. A trailing zero, as in "0.0010", is harmless. Beside a
    // rate, the mode may be null or "unset" in whatever case, but a number is still a type error.
    // The unknown mode paired with target 0 pins the order: the mode is checked before the
    // target's range.
    const std::vector<Case> cases{
        {"all null", "null", "null", "null", std::nullopt, false, SPEND_NO_ERROR, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"1.5 token/vB", "null", "null", "1.5", std::nullopt, false, SPEND_NO_ERROR, 1500, true, false, FeeEstimateMode::UNSET, std::nullopt},
        {"smallest rate", "null", "null", "0.001", std::nullopt, false, SPEND_NO_ERROR, 1, true, false, FeeEstimateMode::UNSET, std::nullopt},
        {"trailing zero", "null", "null", "\"0.0010\"", std::nullopt, false, SPEND_NO_ERROR, 1, true, false, FeeEstimateMode::UNSET, std::nullopt},
        {"fourth decimal", "null", "null", "0.0015", std::nullopt, false, {-3, "Invalid amount"}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"negative", "null", "null", "-1", std::nullopt, false, {-3, "Amount out of range"}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"not an amount", "null", "null", "[]", std::nullopt, false, {-3, "Amount is not a number or string"}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"rate keeps replaceable false", "null", "null", "2", false, false, SPEND_NO_ERROR, 2000, false, false, FeeEstimateMode::UNSET, std::nullopt},
        {"override floor", "null", "null", "2", std::nullopt, true, SPEND_NO_ERROR, 2000, true, true, FeeEstimateMode::UNSET, std::nullopt},
        {"rate with target", "6", "null", "2", std::nullopt, false, {-8, BOTH_TARGET_AND_RATE}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        // The target is refused even when it is out of range itself: the conflict is checked first.
        {"rate with target 0", "0", "null", "2", std::nullopt, false, {-8, BOTH_TARGET_AND_RATE}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"rate with economical", "null", "\"economical\"", "2", std::nullopt, false, {-8, "Cannot specify both estimate_mode and fee_rate"}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"rate with Unset", "null", "\"Unset\"", "2", std::nullopt, false, SPEND_NO_ERROR, 2000, true, false, FeeEstimateMode::UNSET, std::nullopt},
        {"rate with a numeric mode", "null", "1", "2", std::nullopt, false, {-3, "JSON value of type number is not of expected type string"}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"mode alone", "null", "\"CONSERVATIVE\"", "null", std::nullopt, false, SPEND_NO_ERROR, std::nullopt, std::nullopt, false, FeeEstimateMode::CONSERVATIVE, std::nullopt},
        {"unknown mode before a bad target", "0", "\"fast\"", "null", std::nullopt, false,
         {-8, "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\""}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"target 1", "1", "null", "null", std::nullopt, false, SPEND_NO_ERROR, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, 1U},
        {"target at the maximum", std::to_string(max_target), "\"economical\"", "null", std::nullopt, false, SPEND_NO_ERROR, std::nullopt, std::nullopt, false, FeeEstimateMode::ECONOMICAL, max_target},
        {"target 0", "0", "null", "null", std::nullopt, false, {-8, range_error}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
        {"target above the maximum", std::to_string(max_target + 1), "null", "null", std::nullopt, false, {-8, range_error}, std::nullopt, std::nullopt, false, FeeEstimateMode::UNSET, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl control;
        // Set ahead of the call, so that a row can tell a preserved value from a default one.
        control.m_replaceable = c.replaceable_before;
        EXPECT_EQ(SpendHelperError([&] {
                      wallet::ApplyFeeEstimateArgs(*wallet, control, SpendJson(c.conf_target), SpendJson(c.estimate_mode),
                                                   SpendJson(c.fee_rate), c.override_floor);
                  }),
                  c.error);
        // A throw may come after some fields were already written, so nothing is expected of the
        // control in failing rows.
        if (c.error != SPEND_NO_ERROR) continue;
        // Presence is compared first, so a rate that appears where none was given is reported even
        // though the next line is skipped for that row.
        EXPECT_EQ(control.m_fee_rate.has_value(), c.rate_per_kvb.has_value());
        if (c.rate_per_kvb) { EXPECT_EQ(control.m_fee_rate->GetFeePerK(), *c.rate_per_kvb); }
        EXPECT_EQ(control.m_replaceable, c.replaceable_after);
        EXPECT_EQ(control.m_override_fee_rate, c.overridden);
        EXPECT_EQ(control.m_estimate_mode, c.mode);
        EXPECT_EQ(control.m_conf_target, c.target);
    }
}

// Checks how MergeFeeArgsIntoOptions folds three positional arguments into the options object.
// Target and mode are treated as a pair: giving either one in the options and the other as an
// argument is refused, while the fee rate is judged for itself.
TEST(SpendArgs, FeeArgumentsMergeIntoOptions)
{
    const std::string both_ways{"Pass conf_target and estimate_mode either as arguments or in the options object, but not both"};
    struct Case {
        std::string name;
        // JSON texts; `options` is the object before the call, which the helper changes in place.
        std::string conf_target, estimate_mode, fee_rate, options;
        std::pair<int, std::string> error;
        // Compared as written text, so the order of the keys counts too: merged keys come after
        // those already present, with fee_rate last.
        std::string merged;
    };
    // Positional nulls are still written as null keys, as "nothing given" shows. In "unset alone"
    // the options already hold estimate_mode, so neither member of the pair is added and
    // conf_target stays absent. A target needs a mode other than "unset", in either case of
    // letters, and a mode such as "conservative" needs a target.
    const std::vector<Case> cases{
        {"nothing given", "null", "null", "null", "{}", SPEND_NO_ERROR, R"({"conf_target":null,"estimate_mode":null,"fee_rate":null})"},
        {"positional target and mode", "6", "\"economical\"", "null", R"({"add_inputs":true})", SPEND_NO_ERROR,
         R"({"add_inputs":true,"conf_target":6,"estimate_mode":"economical","fee_rate":null})"},
        {"positional rate", "null", "null", "1.5", "{}", SPEND_NO_ERROR, R"({"conf_target":null,"estimate_mode":null,"fee_rate":1.5})"},
        {"options mode with positional target", "6", "null", "null", R"({"estimate_mode":"economical"})", {-8, both_ways}, ""},
        {"options target with positional mode", "null", "\"economical\"", "null", R"({"conf_target":6})", {-8, both_ways}, ""},
        {"rate both ways", "null", "null", "2", R"({"fee_rate":1})", {-8, "Pass the fee_rate either as an argument, or in the options object, but not both"}, ""},
        {"target without a mode", "6", "null", "null", "{}", {-8, "Specify estimate_mode"}, ""},
        {"target with mode unset", "6", "\"UNSET\"", "null", "{}", {-8, "Specify estimate_mode"}, ""},
        {"mode without a target", "null", "null", "null", R"({"estimate_mode":"conservative"})", {-8, "estimate_mode should be passed with conf_target"}, ""},
        {"unset alone", "null", "null", "null", R"({"estimate_mode":"unset"})", SPEND_NO_ERROR, R"({"estimate_mode":"unset","fee_rate":null})"},
        {"options target and mode", "null", "null", "null", R"({"conf_target":2,"estimate_mode":"economical"})", SPEND_NO_ERROR,
         R"({"conf_target":2,"estimate_mode":"economical","fee_rate":null})"},
        {"numeric mode", "null", "null", "null", R"({"conf_target":2,"estimate_mode":1})", {-3, "JSON value of type number is not of expected type string"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A named variable and not a temporary, since the helper writes the merged keys into it
        // and the text is read back afterwards.
        UniValue options{SpendJson(c.options)};
        EXPECT_EQ(SpendHelperError([&] {
                      wallet::MergeFeeArgsIntoOptions(SpendJson(c.conf_target), SpendJson(c.estimate_mode), SpendJson(c.fee_rate), options);
                  }),
                  c.error);
        if (c.error == SPEND_NO_ERROR) { EXPECT_EQ(options.write(), c.merged); }
    }
}

// Checks that ApplyInputWeights collects the entries that carry a weight and puts them under
// input_weights in the options.
TEST(SpendArgs, InputWeightsMoveFromInputsIntoOptions)
{
    // The parentheses are needed: with braces the string would be built from a list of two
    // characters, "@a", instead of 64 times 'a'.
    const std::string txid(64, 'a');
    const std::string weighted{R"({"txid":")" + txid + R"(","vout":1,"weight":300})"};
    const std::string weightless{R"({"txid":")" + txid + R"(","vout":0})"};
    struct Case {
        std::string name, inputs, options;
        std::pair<int, std::string> error;
        std::string result;
    };
    // Null and an empty array leave the options untouched, but one input without a weight already
    // produces an empty input_weights array. A weighted entry is copied whole, with its txid and
    // vout, and its weightless neighbour is left out. An input_weights key in the options is
    // refused even when it is empty and there are no inputs.
    const std::vector<Case> cases{
        {"null inputs", "null", "{}", SPEND_NO_ERROR, "{}"},
        {"no inputs", "[]", "{}", SPEND_NO_ERROR, "{}"},
        {"one weightless input", "[" + weightless + "]", "{}", SPEND_NO_ERROR, R"({"input_weights":[]})"},
        {"weighted inputs only", "[" + weightless + "," + weighted + "]", "{}", SPEND_NO_ERROR, R"({"input_weights":[)" + weighted + "]}"},
        {"weights in the options", "[]", R"({"input_weights":[]})", {-8, "Input weights should be specified in inputs rather than in options."}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniValue options{SpendJson(c.options)};
        EXPECT_EQ(SpendHelperError([&] { wallet::ApplyInputWeights(SpendJson(c.inputs), options); }), c.error);
        if (c.error == SPEND_NO_ERROR) { EXPECT_EQ(options.write(), c.result); }
    }
}

// RejectCamelCaseOptions reports one name per call, chosen by a fixed order of its own. The rows
// link each name with the next in that order, so swapping two neighbouring checks would change a
// message.
TEST(SpendArgs, CamelCaseOptionsAreRefusedInOrder)
{
    struct Case {
        std::string options;
        std::pair<int, std::string> error;
    };
    // In the second row changeAddress stands first in the JSON, yet feeRate is the one reported,
    // so the position in the object does not matter. The presence of the key decides, not its
    // value: lockUnspents is refused even when it is false.
    const std::vector<Case> cases{
        {R"({"fee_rate":1,"change_address":"x","lock_unspents":true})", SPEND_NO_ERROR},
        {R"({"changeAddress":"x","feeRate":1})", {-8, "Use fee_rate (" + CURRENCY_ATOM + "/vB) instead of feeRate"}},
        {R"({"changePosition":1,"changeAddress":"x"})", {-8, "Use change_address instead of changeAddress"}},
        {R"({"includeWatching":true,"changePosition":null})", {-8, "Use change_position instead of changePosition"}},
        {R"({"lockUnspents":true,"includeWatching":null})", {-8, "Use include_watching instead of includeWatching"}},
        {R"({"subtractFeeFromOutputs":[],"lockUnspents":false})", {-8, "Use lock_unspents instead of lockUnspents"}},
        {R"({"subtractFeeFromOutputs":[0]})", {-8, "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(SpendHelperError([&] { wallet::RejectCamelCaseOptions(SpendJson(c.options)); }), c.error);
    }
}

// Covers the two halves of the subtract-fee path: ParseSubtractFeeFromOutputs turns numbers and
// names into output positions, and RecipientsFromOutputs turns such positions into a flag on each
// recipient.
TEST(SpendArgs, SubtractFeePositionsAndRecipients)
{
    // Three outputs, so the valid positions are 0 to 2. The repeated "a" makes positions 0 and 2
    // share a name.
    const std::vector<std::string> names{"a", "b", "a"};
    const std::string prefix{"Invalid parameter 'subtract fee from output', "};
    struct Case {
        std::string instructions;
        std::pair<int, std::string> error;
        std::set<int> positions;
    };
    // Names are resolved to positions before duplicates are looked for. With "a" standing for 0,
    // the list "a", 2 gives {0, 2} although both outputs are called "a", while 0, "a" names
    // position 0 twice and is refused. Matching is case-sensitive, so "A" is not found. The value
    // 4294967296 is 2 to the power 32, too wide for an int, and fails while being read rather than
    // in the position checks.
    const std::vector<Case> cases{
        {"null", SPEND_NO_ERROR, {}},
        {"[]", SPEND_NO_ERROR, {}},
        {"[2, \"b\"]", SPEND_NO_ERROR, {1, 2}},
        // A name given twice selects its first output only.
        {"[\"a\"]", SPEND_NO_ERROR, {0}},
        {"[\"a\", 2]", SPEND_NO_ERROR, {0, 2}},
        {"[0, \"a\"]", {-8, prefix + "duplicated position: 0"}, {}},
        {"[-1]", {-8, prefix + "negative position: -1"}, {}},
        {"[3]", {-8, prefix + "position too large: 3"}, {}},
        // A name and a number for one output.
        {"[1, \"b\"]", {-8, prefix + "duplicated position: 1"}, {}},
        {"[\"c\"]", {-8, prefix + "destination c not found in tx outputs"}, {}},
        {"[\"A\"]", {-8, prefix + "destination A not found in tx outputs"}, {}},
        {"[true]", {-8, prefix + "invalid value type: bool"}, {}},
        {"[null]", {-8, prefix + "invalid value type: null"}, {}},
        {"[{}]", {-8, prefix + "invalid value type: object"}, {}},
        {"[[0]]", {-8, prefix + "invalid value type: array"}, {}},
        {"[4294967296]", {-1, "JSON integer out of range"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instructions);
        std::set<int> positions;
        std::pair<int, std::string> error{SPEND_NO_ERROR};
        // Written out instead of using SpendHelperError, because the integer overflow arrives as a
        // plain std::runtime_error and must be reported as -1 here.
        try {
            positions = wallet::ParseSubtractFeeFromOutputs(SpendJson(c.instructions), names);
        } catch (const UniValue& e) {
            error = {e["code"].getInt<int>(), e["message"].get_str()};
        } catch (const std::runtime_error& e) {
            error = {-1, e.what()};
        }
        EXPECT_EQ(error, c.error);
        // Also checked for failing rows: when the parser throws, the assignment does not happen
        // and the set stays empty, as those rows expect.
        EXPECT_EQ(positions, c.positions);
    }

    // The two destinations differ only in the filler byte of their 20-byte hashes, which is enough
    // to tell whether recipients keep the order of the outputs.
    const CTxDestination first{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 1)}}};
    const CTxDestination second{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}}};
    // A position past the outputs selects nothing.
    const std::vector<wallet::CRecipient> recipients{wallet::RecipientsFromOutputs({{first, 10}, {second, 20}}, {1, 7})};
    // Fatal on mismatch, since the lines below index both elements.
    ASSERT_EQ(recipients.size(), 2U);
    EXPECT_EQ(recipients[0].destination, first);
    EXPECT_EQ(recipients[0].amount, 10);
    // Position 0 is not in {1, 7}, so the first recipient pays its full amount; position 1 is, so
    // the second one has the fee taken from its amount.
    EXPECT_FALSE(recipients[0].subtract_fee_from_amount);
    EXPECT_EQ(recipients[1].destination, second);
    EXPECT_EQ(recipients[1].amount, 20);
    EXPECT_TRUE(recipients[1].subtract_fee_from_amount);
}

// Drops the success flag of ExtractDestination. A script without a recognised destination
// therefore shows up as a mismatch in the caller's comparison and not as an error here.
CTxDestination SpendExtractDest(const CScript& script)
{
    CTxDestination dest;
    ExtractDestination(script, dest);
    return dest;
}

/** Takes mock time back to the real clock when the test ends. */
struct SpendMockTimeReset {
    // Zero is the value that switches mocking off. Doing this in a destructor covers tests that
    // stop early at a failed ASSERT.
    ~SpendMockTimeReset() { SetMockTime(0); }
};

/**
 * A descriptor wallet on SQLite with bech32 receive and change managers, attached to an in-process
 * regtest node; the chain pays it two mature coinbases of 50 COIN. The node is out of initial
 * download with the clock just after the tip.
 */
class FundOptionsTest : public ::testing::Test
{
protected:
    // Declared first so that it is destroyed last: the clock stays mocked until the wallet and the
    // node are gone.
    SpendMockTimeReset mock_time_reset;
    SigningContextGuard signing;
    WalletTestNode node;
    WalletTestDir dir;
    // Needs node and dir to exist already, and must itself exist before managers, which holds on
    // to *wallet by reference from its initializer onwards.
    std::shared_ptr<wallet::CWallet> wallet{dir.MakeWallet("w", &node.Chain())};
    WalletTestManagers managers{*wallet};
    // Both managers come from the same root key and differ in the internal flag, which makes one
    // serve receiving and the other change.
    wallet::DescriptorScriptPubKeyMan& receive{managers.Add(OutputType::BECH32, WalletTestRootKey(5))};
    wallet::DescriptorScriptPubKeyMan& change{managers.Add(OutputType::BECH32, WalletTestRootKey(5), /*internal=*/true)};
    // The outpoints of the two coinbases in the order they were mined, filled by SetUp. Tests name
    // them to weigh an input and to check for leftover locks.
    std::vector<COutPoint> coins;

    // The steps depend on each other: the coins are mined and buried first, then the clock is
    // placed relative to the final tip, then the download status is updated under that clock, and
    // only then is the wallet attached.
    void SetUp() override
    {
        for (int i = 0; i < 2; ++i) {
            const CBlockIndex* block{node.MineBlock(WalletTestManagers::AnyScript(receive), {})};
            ASSERT_NE(block, nullptr);
            // The first transaction of a block is its coinbase, and its output 0 is the one that
            // pays the wallet.
            coins.emplace_back(node.ReadBlock(*block).vtx[0]->GetHash(), 0);
        }
        // Buries the younger coinbase under COINBASE_MATURITY + 1 blocks, as a coinbase cannot be
        // spent earlier. These blocks pay a foreign script, so the wallet's funds stay at exactly
        // two coins.
        ASSERT_NE(node.MineBranch(*node.Tip(), COINBASE_MATURITY + 1, WalletTestForeignScript(9), /*salt=*/0), nullptr);
        // One minute after the tip's own time. The age of the tip counts in deciding whether a
        // node is still in initial download, so this has to precede the status update on the next
        // line.
        SetMockTime(node.Tip()->GetBlockTime() + 60);
        ASSERT_FALSE(WITH_LOCK(::cs_main, return node.Context().chainman->UpdateIBDStatus()));
        ASSERT_TRUE(AttachTestWallet(wallet, node.Chain()));
        node.SyncNotifications();
    }
    // Runs before the fixture's members are destroyed, so the wallet is detached while both it and
    // the node are still alive.
    void TearDown() override
    {
        wallet->DetachChainNotifications();
        node.SyncNotifications();
    }

    /** One recipient of 1 COIN to a script no wallet owns. */
    static std::vector<wallet::CRecipient> OnePayment()
    {
        // The last field leaves the fee on top of the payment. One 50 COIN input therefore covers
        // 1 COIN plus the fee and leaves change, giving the two outputs that the change position
        // rows rely on.
        return {{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 7)}}, COIN, false}};
    }
};

// Same wording as BOTH_TARGET_AND_RATE except for the key it names, feeRate, which is the spelling
// whose rate is given per 1000 virtual bytes.
const std::string FUND_TARGET_CONFLICT{
    "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks for automatic "
    "fee estimation, or an explicit fee rate."};
// The 41 bytes are 36 for the outpoint, 4 for the sequence and 1 for the length of an empty
// script. Times 4 that is 164, and the empty witness adds 1, hence 165.
const std::string FUND_LIGHT_WEIGHT{
    "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 "
    "(witness scaling factor)) + 1 (empty witness)"};

// Passes each options text through FundTransaction and looks at the coin control, the built
// transaction or the error. Some rows fail on purpose after the options were read, to see the
// control without needing a build.
TEST_F(FundOptionsTest, OptionsAreCheckedAndMovedIntoTheCoinControl)
{
    const std::string change_a{EncodeAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 1)}})};
    const std::string change_b{EncodeAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}})};
    // An unfinished JSON fragment: each row using it appends the weight and the closing brackets,
    // so the boundary values stand out in the table.
    const std::string own_coin{R"({"txid":")" + coins[0].hash.GetHex() + R"(","vout":0,"weight":)"};
    using Check = std::function<void(const CCoinControl&, const wallet::CreatedTransactionResult&)>;
    struct Case {
        std::string name;
        std::string options; // JSON text
        // False gives an empty recipient list. That is refused only after the options were
        // processed, so a bad option is reported first.
        bool with_recipient;
        std::pair<int, std::string> error;
        Check check;
    };
    // An empty std::function, which converts to false and so makes the loop skip the check.
    const Check none{};
    // The options may be null, a bare boolean that sets m_include_watching, or an object. Key
    // types and unknown keys are checked before values are used, and a key that is present with
    // null still has to match its type. In the row with two mistyped keys changePosition is the
    // one reported, although lock_unspents is written first.
    const std::vector<Case> cases{
        {"null", "null", true, SPEND_NO_ERROR, [](const CCoinControl& c, const auto&) { EXPECT_FALSE(c.m_include_watching); }},
        {"true", "true", true, SPEND_NO_ERROR, [](const CCoinControl& c, const auto&) { EXPECT_TRUE(c.m_include_watching); }},
        {"false", "false", true, SPEND_NO_ERROR, [](const CCoinControl& c, const auto&) { EXPECT_FALSE(c.m_include_watching); }},
        {"empty object", "{}", true, SPEND_NO_ERROR, [](const CCoinControl& c, const auto&) {
             // An empty object leaves these fields at their defaults; in particular no fee rate
             // appears, although the call asks for the fee floor override.
             EXPECT_FALSE(c.m_include_watching);
             EXPECT_FALSE(c.m_fee_rate.has_value());
             EXPECT_FALSE(c.m_conf_target.has_value());
         }},
        {"a string", R"("x")", true, {-3, "JSON value of type string is not of expected type object"}, none},
        {"a number", "1", true, {-3, "JSON value of type number is not of expected type object"}, none},
        {"two mistyped keys", R"({"lock_unspents":1,"changePosition":"1"})", true,
         {-3, "JSON value of type string for field changePosition is not of expected type number"}, none},
        {"unknown key", R"({"add_inputs":true,"nosuchkey":1})", true, {-3, "Unexpected key nosuchkey"}, none},
        {"present null read typed", R"({"add_inputs":null})", true, {-3, "JSON value of type null is not of expected type bool"}, none},
        {"both change addresses", R"({"changeAddress":")" + change_a + R"(","change_address":")" + change_b + R"("})", true, SPEND_NO_ERROR,
         [&](const CCoinControl& c, const auto& r) {
             // With both spellings present the snake_case address wins, and the output at the
             // reported change position must really pay it.
             EXPECT_EQ(EncodeAddress(c.m_change_destination), change_b);
             ASSERT_TRUE(r.change_pos.has_value());
             EXPECT_EQ(EncodeAddress(SpendExtractDest(r.tx->vout[*r.change_pos].scriptPubKey)), change_b);
         }},
        {"bad change address", R"({"change_address":"nonsense"})", true, {-5, "Change address must be a valid veldrin address"}, none},
        {"change last", R"({"changePosition":1})", true, SPEND_NO_ERROR, [](const CCoinControl&, const auto& r) {
             // One recipient leaves two places for change, 0 before the payment and 1 after it.
             // That makes 2 the first value out of bounds in the rows below.
             EXPECT_EQ(r.change_pos, std::optional<unsigned int>{1});
             EXPECT_EQ(r.tx->vout.size(), 2U);
         }},
        {"change first, snake_case wins", R"({"changePosition":1,"change_position":0})", true, SPEND_NO_ERROR,
         [](const CCoinControl&, const auto& r) { EXPECT_EQ(r.change_pos, std::optional<unsigned int>{0}); }},
        {"change past the end", R"({"changePosition":2})", true, {-8, "changePosition out of bounds"}, none},
        {"snake change past the end", R"({"change_position":2})", true, {-8, "changePosition out of bounds"}, none},
        {"negative change position", R"({"change_position":-1})", true, {-8, "changePosition out of bounds"}, none},
        {"a null change address alone", R"({"changeAddress":null})", true, {-3, "JSON value of type null is not of expected type string"}, none},
        {"change type beside a null address", R"({"changeAddress":null,"change_type":"bech32"})", true,
         {-8, "Cannot specify both change address and address type options"}, none},
        {"change type segwit", R"({"change_type":"segwit"})", true, SPEND_NO_ERROR,
         [](const CCoinControl& c, const auto&) { EXPECT_EQ(c.m_change_type, std::optional<OutputType>{OutputType::BECH32}); }},
        {"change type mldsa44", R"({"change_type":"mldsa44","fee_rate":1})", false, {-8, "TX must have at least one output"},
         [](const CCoinControl& c, const auto&) { EXPECT_EQ(c.m_change_type, std::optional<OutputType>{OutputType::MLDSA44}); }},
        {"change type mldsa87", R"({"change_type":"mldsa87"})", false, {-8, "TX must have at least one output"},
         [](const CCoinControl& c, const auto&) { EXPECT_EQ(c.m_change_type, std::optional<OutputType>{OutputType::MLDSA87}); }},
        {"change type legacy", R"({"change_type":"legacy"})", true, {-5, "Unknown change type 'legacy'"}, none},
        {"change type bech32m", R"({"change_type":"bech32m"})", true, {-5, "Unknown change type 'bech32m'"}, none},
        {"feeRate with fee_rate", R"({"feeRate":0.0001,"fee_rate":1})", true,
         {-8, "Cannot specify both fee_rate (" + CURRENCY_ATOM + "/vB) and feeRate (" + CURRENCY_UNIT + "/kvB)"}, none},
        {"feeRate with a null conf_target", R"({"feeRate":0.0001,"conf_target":null})", true, {-8, FUND_TARGET_CONFLICT}, none},
        {"feeRate with estimate_mode", R"({"feeRate":0.0001,"estimate_mode":"unset"})", true,
         {-8, "Cannot specify both estimate_mode and feeRate"}, none},
        {"feeRate as an array", R"({"feeRate":[]})", true, {-3, "Amount is not a number or string"}, none},
        {"feeRate per kvB", R"({"feeRate":0.00002,"replaceable":false})", true, SPEND_NO_ERROR, [](const CCoinControl& c, const auto& r) {
             // feeRate is an amount per 1000 virtual bytes: 0.00002 times 100,000,000 gives 2000.
             // The explicit replaceable=false must not be overruled by the rate.
             ASSERT_TRUE(c.m_fee_rate.has_value());
             EXPECT_EQ(c.m_fee_rate->GetFeePerK(), 2000);
             EXPECT_TRUE(c.m_override_fee_rate);
             EXPECT_EQ(c.m_replaceable, std::optional<bool>{false});
             // A rate of 2000 per 1000 is 2 per virtual byte. The size without witness is never
             // larger than the virtual size, so twice that size is a lower bound that holds
             // whatever the signatures weigh.
             EXPECT_GE(r.fee, static_cast<CAmount>(2 * GetSerializeSize(TX_NO_WITNESS(*r.tx))));
         }},
        {"fee_rate overrides the floor", R"({"fee_rate":0.5})", true, SPEND_NO_ERROR, [](const CCoinControl& c, const auto&) {
             // fee_rate is given per virtual byte, so 0.5 becomes 500 per 1000. As replaceable is
             // not given here, the rate turns it on.
             ASSERT_TRUE(c.m_fee_rate.has_value());
             EXPECT_EQ(c.m_fee_rate->GetFeePerK(), 500);
             EXPECT_TRUE(c.m_override_fee_rate);
             EXPECT_EQ(c.m_replaceable, std::optional<bool>{true});
         }},
        {"negative minconf", R"({"minconf":-1})", true, {-8, "Negative minconf"}, none},
        {"min_conf with minconf", R"({"minconf":1,"min_conf":1})", true,
         {-8, "min_conf and minconf options should not both be set. Use minconf (min_conf is deprecated)."}, none},
        {"negative min_conf", R"({"min_conf":-2})", true, {-8, "Negative min_conf"}, none},
        {"maxconf -1", R"({"maxconf":-1})", true, {-8, "maxconf can't be lower than minconf: -1 < 0"}, none},
        {"maxconf below minconf", R"({"minconf":5,"maxconf":4})", true, {-8, "maxconf can't be lower than minconf: 4 < 5"}, none},
        {"conf window", R"({"min_conf":2,"maxconf":500})", true, SPEND_NO_ERROR, [](const CCoinControl& c, const auto&) {
             // Here min_conf fills the same field as minconf. When neither is given the lower
             // bound is 0, which is why a maxconf of -1 is reported above as "-1 < 0".
             EXPECT_EQ(c.m_min_conf, 2);
             EXPECT_EQ(c.m_max_conf, 500);
         }},
        {"weight 164", R"({"input_weights":[)" + own_coin + "164}]}", true, {-8, FUND_LIGHT_WEIGHT}, none},
        {"weight 165", R"({"input_weights":[)" + own_coin + "165}]}", true, SPEND_NO_ERROR, [&](const CCoinControl& c, const auto& r) {
             // 165 is the smallest weight accepted and is stored unchanged for the outpoint; 164
             // in the row above falls one short.
             EXPECT_EQ(c.GetInputWeight(coins[0]), std::optional<int64_t>{165});
             // The weighted outpoint became an input.
             EXPECT_TRUE(std::any_of(r.tx->vin.begin(), r.tx->vin.end(), [&](const CTxIn& in) { return in.prevout == coins[0]; }));
         }},
        // Accepted here; the builder then cannot fit so heavy an input (its message is its own).
        {"weight 2392000", R"({"input_weights":[)" + own_coin + "2392000}]}", true, {-4, "*"}, none},
        {"weight 2392001", R"({"input_weights":[)" + own_coin + "2392001}]}", true,
         {-8, "Invalid parameter, weight cannot be greater than the maximum standard tx weight of 2392000"}, none},
        {"vout as a string", R"({"input_weights":[{"txid":")" + coins[0].hash.GetHex() + R"(","vout":"0","weight":300}]})", true,
         {-8, "Invalid parameter, missing vout key"}, none},
        {"negative vout", R"({"input_weights":[{"txid":")" + coins[0].hash.GetHex() + R"(","vout":-1,"weight":300}]})", true,
         {-8, "Invalid parameter, vout cannot be negative"}, none},
        {"missing weight", R"({"input_weights":[{"txid":")" + coins[0].hash.GetHex() + R"(","vout":0}]})", true,
         {-8, "Invalid parameter, missing weight key"}, none},
        {"short txid", R"({"input_weights":[{"txid":"ab","vout":0,"weight":300}]})", true,
         {-8, "txid must be of length 64 (not 2, for 'ab')"}, none},
        {"empty script", R"({"solving_data":{"scripts":[""]}})", true, {-5, "'' is not hex"}, none},
        {"odd script", R"({"solving_data":{"scripts":["abc"]}})", true, {-5, "'abc' is not hex"}, none},
        {"bad pubkey", R"({"solving_data":{"pubkeys":["00"]}})", true, {-5, "Pubkey \"00\" must have a length of either 33 or 65 bytes"}, none},
        {"max_tx_weight 259", R"({"max_tx_weight":259})", true, {-4, "Maximum transaction weight must be between 260 and 2392000"}, none},
        {"send-only keys change nothing", R"({"subtract_fee_from_outputs":[0],"inputs":[],"locktime":5,"add_to_wallet":false,"psvt":true})", true,
         SPEND_NO_ERROR, [](const CCoinControl&, const auto& r) {
             // Picks the payment: output 1 when change comes first, otherwise output 0. It still
             // holds the full 1 COIN, so the subtract_fee_from_outputs key in the options had no
             // effect here.
             EXPECT_EQ(r.tx->vout[r.change_pos.value_or(0) == 0 ? 1 : 0].nValue, COIN);
         }},
        {"no recipients after the options", R"({"changePosition":0})", false, {-8, "TX must have at least one output"}, none},
        {"no recipients, bad option first", R"({"minconf":-1})", false, {-8, "Negative minconf"}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each row, because FundTransaction writes into it and an earlier row's choices
        // would otherwise carry over.
        CCoinControl control;
        // Stays empty when the call throws, which lets the code below tell a build from a failure.
        std::optional<wallet::CreatedTransactionResult> result;
        const std::pair<int, std::string> error{SpendHelperError([&] {
            result = wallet::FundTransaction(*wallet, CMutableTransaction{}, c.with_recipient ? OnePayment() : std::vector<wallet::CRecipient>{},
                                             SpendJson(c.options), control, /*override_fee_floor=*/true);
        })};
        // "*": the code alone is checked.
        if (c.error.second == "*") {
            EXPECT_EQ(error.first, c.error.first) << error.second;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // Runs the check when there is a result or when the row expects an error. A row that
        // should have succeeded but threw is skipped, since *result would then read an empty
        // optional; the mismatch has already been reported above.
        if (c.check && (result || c.error != SPEND_NO_ERROR)) {
            static const wallet::CreatedTransactionResult no_result{};
            if (c.error == SPEND_NO_ERROR) c.check(control, *result);
            else c.check(control, no_result);
        }
        // Nothing was locked: no case asked for it.
        EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return !wallet->IsLockedCoin(coins[0]) && !wallet->IsLockedCoin(coins[1])));
    }
}

// Follows solving_data into control.m_solving_data. The input holds one plain key, one script and
// one ranged descriptor, from unrelated sources, so each entry found can be traced to where it
// came from.
TEST_F(FundOptionsTest, SolvingDataTakesKeysScriptsAndTheFirstPositionOfDescriptors)
{
    const CExtKey root{WalletTestRootKey(8)};
    const CExtPubKey xpub{root.ToExtPubKey()};
    CExtPubKey first, second;
    ASSERT_TRUE(xpub.Derive(first, 0));
    ASSERT_TRUE(xpub.Derive(second, 1));
    const std::string ranged{AppendDescriptorChecksum("wpkh(" + EncodeExtendedPubKey(xpub) + "/*)")};
    const CPubKey lone{WalletTestRootKey(9).key.GetPubKey()};
    const CScript bare_script{CScript{} << OP_1};

    // The additional key "other" shows that unknown members inside solving_data are tolerated,
    // unlike unknown keys at the top level of the options.
    UniValue options{SpendJson(R"({"solving_data":{"pubkeys":[")" + HexStr(lone) + R"("],"scripts":[")" + HexStr(bare_script) +
                               R"("],"descriptors":[")" + ranged + R"("],"other":1}})")};
    CCoinControl control;
    // Not wrapped in SpendHelperError: this call has to succeed, and an exception would fail the
    // test.
    wallet::FundTransaction(*wallet, CMutableTransaction{}, OnePayment(), options, control, /*override_fee_floor=*/true);
    const FlatSigningProvider& data{control.m_solving_data};
    EXPECT_TRUE(data.pubkeys.contains(lone.GetID()));
    // A plain public key brings in more than itself: its witness key hash script is expected among
    // the scripts as well.
    const CScript lone_script{ScriptForDestination(WitnessV0KeyHash{lone})};
    EXPECT_TRUE(data.scripts.contains(CScriptID{lone_script}));
    EXPECT_TRUE(data.scripts.contains(CScriptID{bare_script}));
    EXPECT_TRUE(data.pubkeys.contains(first.pubkey.GetID()));
    // Proves that the range is expanded at position 0 only; the key at position 1 must be missing.
    EXPECT_FALSE(data.pubkeys.contains(second.pubkey.GetID()));

    // A descriptor without its checksum is refused with the parser's reason.
    const std::string unchecked{"wpkh(" + HexStr(lone) + ")"};
    CCoinControl refused;
    const auto error{SpendHelperError([&] {
        wallet::FundTransaction(*wallet, CMutableTransaction{}, OnePayment(),
                                SpendJson(R"({"solving_data":{"descriptors":[")" + unchecked + R"("]}})"), refused, true);
    })};
    EXPECT_EQ(error.first, -8);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // parser's own wording is left open, and the next line asks only that something follows the
    // prefix.
    EXPECT_EQ(error.second.rfind("Unable to parse descriptor '" + unchecked + "': ", 0), 0U) << error.second;
    EXPECT_GT(error.second.size(), ("Unable to parse descriptor '" + unchecked + "': ").size());
}

// Checks lock_unspents in both spellings, their precedence, and that a lock is taken only once a
// transaction was built.
TEST_F(FundOptionsTest, LocksFollowOnlyASuccessfulBuild)
{
    for (const std::string key : {"lock_unspents", "lockUnspents"}) {
        SCOPED_TRACE(key);
        CCoinControl control;
        const wallet::CreatedTransactionResult funded{wallet::FundTransaction(*wallet, CMutableTransaction{}, OnePayment(),
                                                                              SpendJson("{\"" + key + "\":true}"), control, true)};
        LOCK(wallet->cs_wallet);
        // Without this the loop below would pass on a transaction that has no inputs.
        ASSERT_FALSE(funded.tx->vin.empty());
        for (const CTxIn& in : funded.tx->vin) EXPECT_TRUE(wallet->IsLockedCoin(in.prevout));
        // Frees the inputs for the next round. Locked coins are not picked by coin selection, and
        // the wallet has only two to offer.
        for (const CTxIn& in : funded.tx->vin) wallet->UnlockCoin(in.prevout);
    }
    // snake_case wins over camelCase.
    CCoinControl control;
    const wallet::CreatedTransactionResult unlocked{wallet::FundTransaction(
        *wallet, CMutableTransaction{}, OnePayment(), SpendJson(R"({"lockUnspents":true,"lock_unspents":false})"), control, true)};
    EXPECT_FALSE(WITH_LOCK(wallet->cs_wallet, return wallet->IsLockedCoin(unlocked.tx->vin[0].prevout)));
    // A failed build locks nothing.
    CCoinControl too_much;
    std::vector<wallet::CRecipient> expensive{OnePayment()};
    // The wallet holds 2 times 50 COIN, so 1000 COIN cannot be funded and the build fails after
    // the options were accepted.
    expensive[0].amount = 1000 * COIN;
    EXPECT_EQ(SpendHelperError([&] {
                  wallet::FundTransaction(*wallet, CMutableTransaction{}, expensive, SpendJson(R"({"lock_unspents":true})"), too_much, true);
              }).first,
              -4);
    EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return !wallet->IsLockedCoin(coins[0]) && !wallet->IsLockedCoin(coins[1])));
}

/** The quoted names after "Options are" in the help line of the argument, or of the option, `name`. */
std::set<std::string> HelpOptionNames(const std::string& help, const std::string& name)
{
    std::istringstream lines{help};
    for (std::string line; std::getline(lines, line);) {
        // Skips the indentation and an argument number such as "2. ", so the name must be the
        // first word on the line.
        const size_t start{line.find_first_not_of(" 0123456789.")};
        // The comparison includes the space after the name, so "type" matches neither a longer
        // name that begins with it nor "address_type", which starts differently.
        if (start == std::string::npos || line.compare(start, name.size() + 1, name + " ") != 0) continue;
        std::set<std::string> names;
        // The search starts at "Options are", so names quoted earlier in the line, such as a
        // default, are not counted. If the phrase is missing, the inner find returns npos, the
        // outer one does too, and the loop does not run.
        for (size_t open{line.find('"', line.find("Options are"))}; open != std::string::npos;) {
            const size_t close{line.find('"', open + 1)};
            // An opening quote without a partner ends the scan and keeps the names found so far.
            if (close == std::string::npos) break;
            names.insert(line.substr(open + 1, close - open - 1));
            open = line.find('"', close + 1);
        }
        return names;
    }
    // A sentence in place of a name, which cannot equal a set of type names: the comparison fails
    // and prints the reason.
    return {"no help line for " + name};
}

// Compares the names offered in each command's help with those ParseOutputType accepts, so the
// texts and the parser cannot drift apart unnoticed for the names tried here.
TEST(SpendArgs, OutputTypeHelpNamesWhatTheParserAccepts)
{
    // Every name the parser knows, and the ones earlier help texts offered.
    const std::vector<std::string> candidates{"legacy", "p2sh-segwit", "bech32", "segwit", "bech32m", "mldsa87", "mldsa44", "unknown"};
    struct Case {
        std::string command;
        // A plain function pointer to the command's factory. Only the help text is produced from
        // it; the command itself is not run.
        RPCHelpMan (*factory)();
        // The word the help line starts with. It differs between the commands: change_type,
        // address_type or just type.
        std::string argument;
        bool multisig; // a multisig script has no ML-DSA form: those names are refused
    };
    const std::vector<Case> cases{
        {"fundrawtransaction", &wallet::fundrawtransaction, "change_type", false},
        {"send", &wallet::send, "change_type", false},
        {"walletcreatefundedpsvt", &wallet::walletcreatefundedpsvt, "change_type", false},
        {"getnewaddress", &wallet::getnewaddress, "address_type", false},
        {"getrawchangeaddress", &wallet::getrawchangeaddress, "address_type", false},
        {"createwalletdescriptor", &wallet::createwalletdescriptor, "type", false},
        {"addmultisigaddress", &wallet::addmultisigaddress, "address_type", true},
        {"createmultisig", &createmultisig, "address_type", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::set<std::string> accepted;
        // Only names from the candidate list can enter the set. A type newly known to the parser
        // must be added there as well, otherwise a help text that offers it fails the comparison.
        for (const std::string& name : candidates) {
            const std::optional<OutputType> type{ParseOutputType(name)};
            // ParseOutputType returns no value for a name it does not know. The second condition
            // removes the types that the multisig commands refuse although the parser knows them.
            if (type && !(c.multisig && OutputTypeIsDilithium(*type))) accepted.insert(name);
        }
        // Set equality works in both directions: a name offered but not accepted fails, and so
        // does one accepted but not offered.
        EXPECT_EQ(HelpOptionNames(c.factory().ToString(), c.argument), accepted);
    }
}

} // namespace
} // namespace wallet_rpc_spend_tests

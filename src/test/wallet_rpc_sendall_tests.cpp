// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The one-call payment commands send and sendall, and the finishing step they share, over a regtest
// node and real SQLite wallets; the commands go through the wallet command table as the server calls
// them, every reply checked against its description.

#include <wallet/rpc/spend.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/replaceability.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/rpc_help_golden.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_payer.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <map>
#include <numeric>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_sendall_tests {
namespace {

using wallet::CWallet;

// Judges payment commands by the keys of the reply and their order, by the transaction decoded
// from its hex, and by what the wallet and the mempool hold afterwards. OneCallRpcTest supplies
// the payer's coins, hand-built spends, decoders and an error catcher; SendAllRpcTest adds one
// fixed coin and a dry run, so that amounts from separate calls can be compared. The finishing
// tests call CompleteBuiltTransaction directly, the others pass JSON text spliced from pieces. A
// call that commits uses up its coin, whereas a handed-back one leaves it free for the next call.
// Fee settings changed on payer last until the test resets them, so steps within a test depend on
// their order.
class OneCallRpcTest : public FundedPayerRpcTest
{
protected:
    /** The payer's spendable coins, as listunspent reports them. */
    std::vector<UniValue> PayerCoins()
    {
        // The entries are copied out, so a caller holds a snapshot that later commits do not
        // change.
        const UniValue coins{CallWallet("payer", "listunspent")};
        return coins.get_values();
    }
    static COutPoint OutpointOf(const UniValue& coin)
    {
        // Needs an entry shaped like those of listunspent: the parsed txid is dereferenced without
        // a check, so it must be 64 hex digits.
        return {Txid::FromUint256(*uint256::FromHex(coin["txid"].get_str())), static_cast<uint32_t>(coin["vout"].getInt<int>())};
    }
    /** An "inputs" option naming coin. */
    static std::string InputJson(const UniValue& coin)
    {
        // The txid gets its quotes here while vout is written as a bare number, giving for example
        // {"txid": "ab...", "vout": 0}, which callers splice into an inputs array.
        return R"({"txid": ")" + coin["txid"].get_str() + R"(", "vout": )" + coin["vout"].write() + "}";
    }

    static CMutableTransaction Decoded(const UniValue& hex)
    {
        CMutableTransaction tx;
        // The function returns a value, so a fatal assertion cannot be used: a bad hex is reported
        // with its text and the caller goes on with whatever tx holds.
        EXPECT_TRUE(DecodeTxHex(tx, hex.get_str(), /*try_legacy=*/false, /*try_extended=*/true)) << hex.write();
        return tx;
    }
    /** Each output's amount by its address text, and the sum of all outputs. */
    static std::map<std::string, CAmount> PaidTo(const CMutableTransaction& tx)
    {
        // Amounts to a repeated address add up under one key, so a test that cares about the
        // number of outputs must look at vout itself.
        std::map<std::string, CAmount> paid;
        for (const CTxOut& out : tx.vout) {
            CTxDestination dest;
            ExtractDestination(out.scriptPubKey, dest);
            paid[EncodeAddress(dest)] += out.nValue;
        }
        return paid;
    }

    bool InWallet(const CWallet& wallet, const std::string& txid)
    {
        LOCK(wallet.cs_wallet);
        // The pointer is compared while cs_wallet is held and never leaves the lock.
        return wallet.GetWalletTx(Txid::FromUint256(*uint256::FromHex(txid))) != nullptr;
    }
    bool InMempool(const std::string& txid)
    {
        return WITH_LOCK(::cs_main, return node.Context().mempool->exists(GenTxid::Txid(*uint256::FromHex(txid))));
    }
    size_t MempoolSize() { return WITH_LOCK(::cs_main, return node.Context().mempool->size()); }
    // Turns true as soon as the wallet holds a spending transaction, mined or not, so it shows a
    // commit without any block.
    bool IsSpent(const COutPoint& outpoint) { return WITH_LOCK(payer->cs_wallet, return payer->IsSpent(outpoint)); }

    /** An unsigned spend of the payer's coin to a foreign address, every input with sequence. */
    static CMutableTransaction SpendOf(const UniValue& coin, uint32_t sequence)
    {
        // The coin less 10'000 goes to a single output, which makes 10'000 the fee and leaves no
        // change. The coin must be worth clearly more than that.
        CMutableTransaction tx;
        tx.vin.emplace_back(OutpointOf(coin), CScript{}, sequence);
        const CAmount value{AmountFromJson(coin["amount"])};
        tx.vout.emplace_back(value - 10'000, ScriptForDestination(DecodeAddress(ForeignAddress(7))));
        return tx;
    }

    // A JSON object keeps its keys in insertion order, so comparing this list checks the order of
    // the reply fields too.
    std::vector<std::string> Keys(const UniValue& reply) { return reply.get_keys(); }

    /** (code, message) of the JSON-RPC error that call throws, (0, the text) of any other exception
     *  (the server answers those as errors of their own), or (0, "no error"). */
    template <typename Call>
    static std::pair<int, std::string> ErrorOf(Call&& call)
    {
        // RPC errors are thrown as a UniValue object, which does not derive from std::exception,
        // hence the two handlers. Code 0 stands both for a plain exception and for no throw at
        // all; the text tells them apart.
        try {
            call();
        } catch (const UniValue& e) {
            return {e["code"].getInt<int>(), e["message"].get_str()};
        } catch (const std::exception& e) {
            return {0, e.what()};
        }
        return {0, "no error"};
    }
};

/** The lowest lock time the wallet's anti-fee-sniping rule gives at the tip. */
constexpr int SNIPING_SPREAD{99};

// Either option is enough to stop the commit: "psvt": true wins even where add_to_wallet is true
// as well, and then the reply carries the PSVT and the hex.
TEST_F(OneCallRpcTest, FinishingRepliesAndCommitsAsTheOptionsSay)
{
    struct Case {
        std::string options;
        std::vector<std::string> keys;
        bool committed;
    };
    const std::vector<Case> cases{
        {"{}", {"txid", "complete"}, true},
        {R"({"psvt": false, "add_to_wallet": true})", {"txid", "complete"}, true},
        {R"({"psvt": true})", {"psvt", "txid", "hex", "complete"}, false},
        {R"({"add_to_wallet": false})", {"psvt", "txid", "hex", "complete"}, false},
        {R"({"psvt": true, "add_to_wallet": true})", {"psvt", "txid", "hex", "complete"}, false},
    };
    const std::vector<UniValue> coins{PayerCoins()};
    // Each case takes a coin of its own, because the first two cases really spend theirs; the loop
    // indexes coins without further checks.
    ASSERT_GE(coins.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.options);
        CMutableTransaction tx{SpendOf(coins[i], MAX_REPLACEABLE_SEQUENCE)};
        // Counted anew in each round, since the committed cases leave their transactions in the
        // pool.
        const size_t pool_before{MempoolSize()};
        const UniValue reply{wallet::CompleteBuiltTransaction(payer, Json(c.options), tx)};
        EXPECT_EQ(Keys(reply), c.keys);
        EXPECT_TRUE(reply["complete"].get_bool());
        const std::string txid{reply["txid"].get_str()};
        EXPECT_EQ(InWallet(*payer, txid), c.committed);
        EXPECT_EQ(InMempool(txid), c.committed);
        EXPECT_EQ(MempoolSize(), pool_before + (c.committed ? 1 : 0));
        // A handed-back transaction must leave its coin free, although it is fully signed.
        EXPECT_EQ(IsSpent(OutpointOf(coins[i])), c.committed);
        // The committing replies carry neither hex nor psvt, so there is nothing more to decode.
        if (!reply.exists("hex")) continue;
        // The hex is the signed transaction of that txid; the PSVT holds the same transaction.
        const CMutableTransaction signed_tx{Decoded(reply["hex"])};
        EXPECT_EQ(CTransaction{signed_tx}.GetHash().GetHex(), txid);
        // A txid does not cover witness data, so the equal id above says nothing about signatures;
        // this check does.
        EXPECT_FALSE(signed_tx.vin[0].scriptWitness.IsNull());
        PartiallySignedTransaction psvt;
        std::string error;
        ASSERT_TRUE(ParsePsvtBase64(psvt, reply["psvt"].get_str(), error)) << error;
        // For the same reason the unsigned transaction inside the PSVT has the txid of the signed
        // one.
        EXPECT_EQ(psvt.tx->GetHash().GetHex(), txid);
    }
}

// None of these calls commits, which is why all three blocks can build on coins[0] and each ends
// by finding it unspent.
TEST_F(OneCallRpcTest, FinishingRefusesAndKeepsIncompleteTransactions)
{
    const std::vector<UniValue> coins{PayerCoins()};
    {
        // A non-boolean flag is a type error once signed (the server answers it with -3): nothing is committed.
        CMutableTransaction tx{SpendOf(coins[0], MAX_REPLACEABLE_SEQUENCE)};
        // The JSON library raises the mismatch as a plain exception rather than an RPC error
        // object, so ErrorOf gives code 0 with the library's text.
        EXPECT_EQ(ErrorOf([&] { wallet::CompleteBuiltTransaction(payer, Json(R"({"psvt": "yes"})"), tx); }),
                  std::make_pair(0, std::string{"JSON value of type string is not of expected type bool"}));
        // A number is not taken as a truth value: 1 is refused just as the string was.
        EXPECT_EQ(ErrorOf([&] { wallet::CompleteBuiltTransaction(payer, Json(R"({"add_to_wallet": 1})"), tx); }),
                  std::make_pair(0, std::string{"JSON value of type number is not of expected type bool"}));
        EXPECT_FALSE(IsSpent(OutpointOf(coins[0])));
    }
    {
        // An input found nowhere stops the signing pass.
        CMutableTransaction tx{SpendOf(coins[0], MAX_REPLACEABLE_SEQUENCE)};
        tx.vin.emplace_back(WalletTestForeignOutpoint(0x33), CScript{}, MAX_REPLACEABLE_SEQUENCE);
        // Just the code is compared here; the wording of the message is left open.
        EXPECT_EQ(ErrorOf([&] { wallet::CompleteBuiltTransaction(payer, Json("{}"), tx); }).first, -25);
        EXPECT_FALSE(IsSpent(OutpointOf(coins[0])));
    }
    {
        // A coin of the chain the wallet cannot sign for: only the PSVT, whatever add_to_wallet says.
        const CTransactionRef foreign{node.ReadBlock(*node.At(11)).vtx[0]};
        // The first transaction of a block is its coinbase, so this output exists on the chain and
        // can be looked up, unlike the outpoint in the block above.
        CMutableTransaction tx{SpendOf(coins[0], MAX_REPLACEABLE_SEQUENCE)};
        tx.vin.emplace_back(COutPoint{foreign->GetHash(), 0}, CScript{}, MAX_REPLACEABLE_SEQUENCE);
        const UniValue reply{wallet::CompleteBuiltTransaction(payer, Json(R"({"add_to_wallet": true})"), tx)};
        // Without all signatures there is no txid and no hex in the reply, and asking for
        // add_to_wallet adds no warning or error.
        EXPECT_EQ(Keys(reply), (std::vector<std::string>{"psvt", "complete"}));
        EXPECT_FALSE(reply["complete"].get_bool());
        EXPECT_FALSE(IsSpent(OutpointOf(coins[0])));
        PartiallySignedTransaction psvt;
        std::string error;
        ASSERT_TRUE(ParsePsvtBase64(psvt, reply["psvt"].get_str(), error)) << error;
        // The wallet's own input is signed and finalized, the other is not.
        EXPECT_FALSE(psvt.inputs[0].final_scriptwitness.IsNull());
        EXPECT_TRUE(psvt.inputs[1].final_scriptwitness.IsNull());
    }
}

// Committing to the wallet and reaching the mempool are separate steps: a refusal of the second
// does not undo the first.
TEST_F(OneCallRpcTest, FinishingReportsARefusedBroadcastFirst)
{
    const std::vector<UniValue> coins{PayerCoins()};
    // The node refuses any fee above this, but the commit stands and is retried later.
    payer->m_default_max_tx_fee = 1;
    // SpendOf pays a fee of 10'000, far over the limit of 1 just set, so the broadcast is bound to
    // be refused.
    CMutableTransaction tx{SpendOf(coins[0], MAX_REPLACEABLE_SEQUENCE)};
    const UniValue reply{wallet::CompleteBuiltTransaction(payer, Json("{}"), tx)};
    // The warnings key comes before txid here, while a commit without trouble has no such key.
    EXPECT_EQ(Keys(reply), (std::vector<std::string>{"warnings", "txid", "complete"}));
    EXPECT_EQ(reply["warnings"].write(),
              R"x(["Transaction was not broadcast yet and is being retried: Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"])x");
    EXPECT_TRUE(InWallet(*payer, reply["txid"].get_str()));
    EXPECT_FALSE(InMempool(reply["txid"].get_str()));
}

// The presence of the locktime key decides, not its value: 0 and null both switch the rule off,
// and so does an input with the final sequence.
TEST_F(OneCallRpcTest, FinishingSetsTheAntiSnipingLockTimeOnlyWithoutALocktimeKey)
{
    struct Case {
        std::string name;
        uint32_t sequence;
        std::string options;
        bool sniping; // else lock time 0
    };
    const std::vector<Case> cases{
        {"replaceable inputs", MAX_REPLACEABLE_SEQUENCE, R"({"add_to_wallet": false})", true},
        {"non-replaceable, lock-time-active inputs", CTxIn::SEQUENCE_FINAL - 1, R"({"add_to_wallet": false})", true},
        {"the key present with 0", MAX_REPLACEABLE_SEQUENCE, R"({"add_to_wallet": false, "locktime": 0})", false},
        {"the key present with null", MAX_REPLACEABLE_SEQUENCE, R"({"add_to_wallet": false, "locktime": null})", false},
        {"a final input", CTxIn::SEQUENCE_FINAL, R"({"add_to_wallet": false})", false},
    };
    const std::vector<UniValue> coins{PayerCoins()};
    // Read once before the loop, because the cases hand their transactions back and mine nothing,
    // so the tip stays put.
    const int tip{node.Tip()->nHeight};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx{SpendOf(coins[0], c.sequence)};
        const CMutableTransaction done{Decoded(wallet::CompleteBuiltTransaction(payer, Json(c.options), tx)["hex"])};
        // The finishing step writes the lock time into the caller's transaction, so tx must agree
        // with what was signed.
        EXPECT_EQ(done.nLockTime, tx.nLockTime);
        if (c.sniping) {
            EXPECT_LE(done.nLockTime, static_cast<uint32_t>(tip));
            // The rule may pick a height somewhat behind the tip, so a window is checked: with the
            // tip at 120, values from 21 to 120 pass. The tip must be at least 99, or the
            // difference turns negative and the cast makes it a huge bound.
            EXPECT_GE(done.nLockTime, static_cast<uint32_t>(tip - SNIPING_SPREAD));
        } else {
            // Consensus ignores the lock time when all inputs are final, so a height there would
            // have no effect.
            EXPECT_EQ(done.nLockTime, 0U);
        }
    }
    // A wallet whose view of the chain is stale gives lock time 0.
    SetMockTime(node.Tip()->GetBlockTime() + wallet::MAX_ANTI_FEE_SNIPING_TIP_AGE + 60);
    // Sequence and options equal those of the first case, so the moved clock alone explains the
    // different result. This comes last because the mock time stays moved.
    CMutableTransaction tx{SpendOf(coins[0], MAX_REPLACEABLE_SEQUENCE)};
    EXPECT_EQ(Decoded(wallet::CompleteBuiltTransaction(payer, Json(R"({"add_to_wallet": false})"), tx)["hex"]).nLockTime, 0U);
}

// Arguments go by position: outputs, conf_target, estimate_mode, fee_rate, options.
TEST_F(OneCallRpcTest, SendCommitsOrHandsBackAsAsked)
{
    const std::string to{ForeignAddress(1)};
    const UniValue sent{CallWallet("payer", "send", Json(R"([{")" + to + R"(": 1}])"))};
    EXPECT_EQ(Keys(sent), (std::vector<std::string>{"txid", "complete"}));
    EXPECT_TRUE(sent["complete"].get_bool());
    EXPECT_TRUE(InWallet(*payer, sent["txid"].get_str()));
    EXPECT_TRUE(InMempool(sent["txid"].get_str()));

    for (const std::string options : {R"({"psvt": true})", R"({"add_to_wallet": false})"}) {
        SCOPED_TRACE(options);
        const size_t pool_before{MempoolSize()};
        // An estimate_mode of "unset" may stand beside a null conf_target, while a real mode such
        // as "economical" without a target is refused.
        const UniValue reply{CallWallet("payer", "send", Json(R"([{")" + to + R"(": 1}, null, "unset", null, )" + options + "]"))};
        EXPECT_EQ(Keys(reply), (std::vector<std::string>{"psvt", "txid", "hex", "complete"}));
        // The reply still names a txid, though the wallet has no transaction under it.
        EXPECT_FALSE(InWallet(*payer, reply["txid"].get_str()));
        EXPECT_EQ(MempoolSize(), pool_before);
        // Looking the address up with at() throws if it was not paid at all, so a missing output
        // cannot pass as zero.
        EXPECT_EQ(PaidTo(Decoded(reply["hex"])).at(to), COIN);
    }
}

// Where one call holds several mistakes, the error that comes back shows which check runs first.
TEST_F(OneCallRpcTest, SendRefusesInItsOrder)
{
    const std::string to{ForeignAddress(1)};
    const std::string outputs{R"([{")" + to + R"(": 1}])"};
    struct Case {
        std::string params;
        std::pair<int, std::string> error;
    };
    // The order is shown by removing mistakes one at a time: conf_target 6 with feeRate and a null
    // replaceable gives the estimate_mode error, without the target the feeRate error, and with
    // the null alone the type error.
    const std::vector<Case> cases{
        {"[" + outputs + R"(, null, null, 1, {"fee_rate": 1}])", {-8, "Pass the fee_rate either as an argument, or in the options object, but not both"}},
        {"[" + outputs + R"(, 6, "economical", null, {"conf_target": 6}])",
         {-8, "Pass conf_target and estimate_mode either as arguments or in the options object, but not both"}},
        {"[" + outputs + ", 6]", {-8, "Specify estimate_mode"}},
        {"[" + outputs + R"(, null, "economical"])", {-8, "estimate_mode should be passed with conf_target"}},
        // The fee arguments before the camelCase keys, those before the replaceable flag.
        {"[" + outputs + R"(, 6, null, null, {"feeRate": 1, "replaceable": null}])", {-8, "Specify estimate_mode"}},
        {"[" + outputs + R"(, null, null, null, {"feeRate": 1, "replaceable": null}])", {-8, "Use fee_rate (token/vB) instead of feeRate"}},
        {"[" + outputs + R"(, null, null, null, {"changeAddress": ""}])", {-8, "Use change_address instead of changeAddress"}},
        {"[" + outputs + R"(, null, null, null, {"changePosition": 0}])", {-8, "Use change_position instead of changePosition"}},
        {"[" + outputs + R"(, null, null, null, {"includeWatching": true}])", {-8, "Use include_watching instead of includeWatching"}},
        {"[" + outputs + R"(, null, null, null, {"lockUnspents": true}])", {-8, "Use lock_unspents instead of lockUnspents"}},
        {"[" + outputs + R"(, null, null, null, {"subtractFeeFromOutputs": []}])",
         {-8, "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"}},
        {"[" + outputs + R"(, null, null, null, {"replaceable": null}])", {-3, "JSON value of type null is not of expected type bool"}},
        {"[" + outputs + R"(, null, null, null, {"input_weights": []}])", {-8, "Input weights should be specified in inputs rather than in options."}},
        {R"([{"nonsense": 1}])", {-5, "Invalid Veldrin address: nonsense"}},
        {R"([[{")" + to + R"(": 1, "data": "00"}]])", {-8, "Invalid parameter, key-value pair must contain exactly one key"}},
        {"[" + outputs + R"(, null, null, null, {"locktime": -1}])", {-8, "Invalid parameter, locktime out of range"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Error("payer", "send", c.params), c.error);
    }
    // An explicit rate below the wallet's minimum is refused by the builder, not raised.
    payer->m_min_fee = CFeeRate{2000};
    // CFeeRate counts per 1000 vB, so the 2000 set above is 2 token/vB, and the explicit rate of 1
    // falls below it.
    EXPECT_EQ(Error("payer", "send", "[" + outputs + R"(, null, null, 1])"),
              std::make_pair(-4, std::string{"Fee rate (1.000 token/vB) is lower than the minimum fee rate setting (2.000 token/vB)"}));
}

// Both JSON shapes for outputs must lead to the same payments, and a lock time named in the
// options must survive the finishing step.
TEST_F(OneCallRpcTest, SendTakesOutputsEitherWayAndKeepsGivenLockTimes)
{
    const std::string a{ForeignAddress(1)};
    const std::string b{ForeignAddress(2)};
    // Naming the input makes the spent amount known, which the fee calculation below relies on.
    const UniValue coin{PayerCoins().at(0)};
    const std::string inputs{R"("inputs": [)" + InputJson(coin) + "]"};
    // One object or one-key objects: the same payments, the fee position counted in that order.
    for (const std::string& outputs : {R"({")" + a + R"(": 1, ")" + b + R"(": 2})", R"([{")" + a + R"(": 1}, {")" + b + R"(": 2}])"}) {
        SCOPED_TRACE(outputs);
        // Position 1 counts from zero over the outputs as listed, so it picks b in either shape.
        const UniValue reply{CallWallet("payer", "send", Json("[" + outputs + R"(, null, null, 2, {"add_to_wallet": false, )" + inputs +
                                                              R"(, "subtract_fee_from_outputs": [1]}])"))};
        const CMutableTransaction tx{Decoded(reply["hex"])};
        const std::map<std::string, CAmount> paid{PaidTo(tx)};
        EXPECT_EQ(paid.at(a), COIN);
        // The fee is what the input brings less all outputs, change included. This holds as long
        // as the given coin is the sole input.
        const CAmount fee{AmountFromJson(coin["amount"]) - std::accumulate(tx.vout.begin(), tx.vout.end(), CAmount{0},
                                                                             [](CAmount sum, const CTxOut& out) { return sum + out.nValue; })};
        EXPECT_GT(fee, 0);
        // The whole fee comes out of b, while a still gets its full amount.
        EXPECT_EQ(paid.at(b), 2 * COIN - fee);
    }

    struct Case {
        std::string name;
        std::string options;
        bool sniping;
    };
    // The number 4294967295 is the final sequence, so the third case has no input for which a lock
    // time counts. The first case leaves the key out and gets a height near the tip.
    const std::vector<Case> cases{
        {"no locktime key", "{" + inputs + R"(, "add_to_wallet": false})", true},
        {"locktime 0", "{" + inputs + R"(, "add_to_wallet": false, "locktime": 0})", false},
        {"a final given input, not replaceable",
         R"({"inputs": [{"txid": ")" + coin["txid"].get_str() + R"(", "vout": )" + coin["vout"].write() +
             R"(, "sequence": 4294967295}], "replaceable": false, "add_to_wallet": false})",
         false},
    };
    const int tip{node.Tip()->nHeight};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue reply{CallWallet("payer", "send", Json(R"([{")" + a + R"(": 1}, null, null, null, )" + c.options + "]"))};
        const uint32_t lock_time{Decoded(reply["hex"]).nLockTime};
        // The same window below the tip as for the finishing step, with the same need for a tip of
        // at least 99.
        if (c.sniping) {
            EXPECT_LE(lock_time, static_cast<uint32_t>(tip));
            EXPECT_GE(lock_time, static_cast<uint32_t>(tip - SNIPING_SPREAD));
        } else {
            EXPECT_EQ(lock_time, 0U);
        }
    }
}

/** sendall over one given coin of the payer, never committed: the decoded transaction. */
class SendAllRpcTest : public OneCallRpcTest
{
protected:
    void SetUp() override
    {
        // The base must run first: it sets up the payer, and PayerCoins calls that wallet.
        OneCallRpcTest::SetUp();
        coin = PayerCoins().at(0);
    }
    // Recipients must be a complete JSON array. Text in more_options has to begin with a comma,
    // because it lands right behind the inputs array. The rate is fixed at 2 token/vB, so calls
    // with transactions of equal size pay equal fees.
    CMutableTransaction DryRun(const std::string& recipients, const std::string& more_options = "")
    {
        const UniValue reply{CallWallet("payer", "sendall", Json("[" + recipients + R"(, null, null, 2, {"add_to_wallet": false, "inputs": [)" +
                                                                 InputJson(coin) + "]" + more_options + "}]"))};
        return Decoded(reply["hex"]);
    }

    UniValue coin;
    // The three addresses must differ: sendall refuses a repeated one, and PaidTo would merge
    // their amounts.
    const std::string a{ForeignAddress(1)};
    const std::string b{ForeignAddress(2)};
    const std::string c{ForeignAddress(3)};
};

// For a sendall over one coin, the coin's amount less this sum is the fee.
CAmount OutputSum(const CMutableTransaction& tx)
{
    CAmount sum{0};
    for (const CTxOut& out : tx.vout) sum += out.nValue;
    return sum;
}

TEST_F(SendAllRpcTest, SplitsTheRemainderAndPaysFixedAmountsExactly)
{
    // The same three outputs with one of them fixed: whatever the fixed one leaves is split, the
    // first address without an amount taking the odd token.
    const CAmount spendable{OutputSum(DryRun(R"([")" + c + R"(", ")" + a + R"(", ")" + b + R"("])"))};
    // Leaves 10'001 for two addresses: 5'000 each and one over. It works because both calls have
    // the same input and three like outputs, hence the same fee and the same sum to hand out.
    const CAmount fixed{spendable - 10'001};
    const std::string fixed_json{FormatMoney(fixed)};
    // The fixed recipient is listed first, yet the odd token goes to a, the first one without an
    // amount.
    const CMutableTransaction split{DryRun(R"([{")" + c + R"(": )" + fixed_json + R"(}, ")" + a + R"(", ")" + b + R"("])")};
    const std::map<std::string, CAmount> paid{PaidTo(split)};
    EXPECT_EQ(paid.at(c), fixed);
    EXPECT_EQ(paid.at(a), 5'001);
    EXPECT_EQ(paid.at(b), 5'000);
    EXPECT_EQ(split.vout.size(), 3U); // no change

    // Again a pair of equal size: whole shows the total that reaches the outputs, and quarter must
    // give a that total less 0.25.
    const CMutableTransaction quarter{DryRun(R"([{")" + b + R"(": 0.25}, ")" + a + R"("])")};
    const CMutableTransaction whole{DryRun(R"([")" + b + R"(", ")" + a + R"("])")};
    EXPECT_EQ(PaidTo(quarter).at(b), COIN / 4);
    EXPECT_EQ(PaidTo(quarter).at(a), OutputSum(whole) - COIN / 4);
    // The fee charged covers the signed size at the rate.
    const CAmount fee{AmountFromJson(coin["amount"]) - OutputSum(quarter)};
    // CFeeRate{2000} is the 2 token/vB of the dry run. The comparison is not for equality, which
    // leaves room for a size estimate made before signing that comes out above the final size.
    EXPECT_GE(fee, CFeeRate{2000}.FeeFor(static_cast<uint32_t>(TxVirtualSize(CTransaction{quarter}, /*sigop_cost=*/0, /*bytes_per_sigop=*/0))));

    // Dust: a share is -6, a fixed amount -8.
    const CAmount leaves_dust{OutputSum(whole) - 1};
    // The fixed amount takes all but one token of what can be handed out, so the share of a would
    // be 1, far below dust.
    EXPECT_EQ(Error("payer", "sendall", R"([[{")" + b + R"(": )" + FormatMoney(leaves_dust) + R"(}, ")" + a + R"("], null, null, 2, {"inputs": [)" +
                           InputJson(coin) + "]}]"),
              std::make_pair(-6, std::string{"Dynamically assigned remainder results in dust output."}));
    // Here the fixed amount itself is one token, and the message names the address it was meant
    // for.
    EXPECT_EQ(Error("payer", "sendall", R"([[{")" + b + R"(": 0.00000001}, ")" + a + R"("]])"),
              std::make_pair(-8, "Specified output amount to " + b + " is below dust threshold."));
}

// Each refusal must leave the wallet's transaction count as it was; a sendall that does commit
// comes at the very end.
TEST_F(SendAllRpcTest, RefusalsComeBeforeAnythingIsCommitted)
{
    const std::string given{R"("inputs": [)" + InputJson(coin) + "]"};
    struct Case {
        std::string params;
        std::pair<int, std::string> error;
    };
    // An empty inputs array means no coins at all, not the wallet's own choice, so the value is
    // too low. With given inputs, send_max is refused even when false. A maxconf of -1 is held
    // against a minconf that defaults to 0.
    const std::vector<Case> cases{
        {R"([[{")" + b + R"(": 0.25}]])", {-8, "Must provide at least one address without a specified amount"}},
        {R"([[")" + a + R"(", ")" + a + R"("]])", {-8, "Invalid parameter, duplicated address: " + a}},
        {R"([[")" + a + R"("], null, null, null, {"inputs": []}])",
         {-6, "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding uneconomic UTXOs with 'send_max' option."}},
        {R"([[")" + a + R"("], null, null, null, {)" + given + R"(, "send_max": false}])", {-8, "Cannot combine send_max with specific inputs."}},
        {R"([[")" + a + R"("], null, null, null, {)" + given + R"(, "maxconf": 5}])", {-8, "Cannot combine minconf or maxconf with specific inputs."}},
        {R"([[")" + a + R"("], null, null, null, {"minconf": -1}])", {-8, "Invalid minconf (minconf cannot be negative): -1"}},
        {R"([[")" + a + R"("], null, null, null, {"minconf": 1, "maxconf": 0}])", {-8, "maxconf can't be lower than minconf: 0 < 1"}},
        {R"([[")" + a + R"("], null, null, null, {"maxconf": -1}])", {-8, "maxconf can't be lower than minconf: -1 < 0"}},
        {R"([[")" + a + R"("], null, null, null, {"feeRate": 1}])", {-8, "Use fee_rate (token/vB) instead of feeRate"}},
        {R"([[")" + a + R"("], null, null, null, {"inputs": [{"txid": ")" + std::string(64, 'a') + R"(", "vout": 0}]}])",
         {-8, "Input not found. UTXO (" + std::string(64, 'a') + ":0) is not part of wallet."}},
        {R"([[")" + a + R"("], null, null, null, {"inputs": [{"txid": ")" + coin["txid"].get_str() + R"(", "vout": 7}]}])",
         {-8, "Input not found. UTXO (" + coin["txid"].get_str() + ":7) is not part of wallet."}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.params);
        EXPECT_EQ(Error("payer", "sendall", k.params), k.error);
    }
    // Ten is the number of transactions the payer starts with, so no case above has added one.
    EXPECT_EQ(WITH_LOCK(payer->cs_wallet, return payer->mapWallet.size()), 10U);

    // The wallet's fee settings.
    payer->m_min_fee = CFeeRate{2000};
    EXPECT_EQ(Error("payer", "sendall", R"([[")" + a + R"("], null, null, 1])"),
              std::make_pair(-8, std::string{"Fee rate (1.000 token/vB) is lower than the minimum fee rate setting (2.000 token/vB)"}));
    // Lowered again so that the next call gets past the minimum rate and meets the fee limit
    // instead.
    payer->m_min_fee = CFeeRate{0};
    payer->m_default_max_tx_fee = 100;
    // No inputs are named, so all ten coins go in. Ten inputs take more than 100 vB, and at 1
    // token/vB the fee passes the limit of 100.
    EXPECT_EQ(Error("payer", "sendall", R"([[")" + a + R"("], null, null, 1])"),
              std::make_pair(-4, std::string{"Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"}));
    payer->m_fallback_fee = CFeeRate{0};
    payer->m_allow_fallback_fee = false;
    // With no rate and no target given, the wallet has to find a rate itself, and the fallback has
    // just been taken away. The limit of 100 is still set, but the missing rate is reported first.
    EXPECT_EQ(Error("payer", "sendall", R"([[")" + a + R"("]])"),
              std::make_pair(-4, std::string{"Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."}));
    EXPECT_EQ(WITH_LOCK(payer->cs_wallet, return payer->mapWallet.size()), 10U);

    // A given input already spent by the wallet.
    payer->m_default_max_tx_fee = COIN;
    // Together with the raised limit this lets the next call go through; the fallback rate is
    // still 0, which does not matter because that call names its rate.
    payer->m_allow_fallback_fee = true;
    CallWallet("payer", "sendall", Json(R"([[")" + a + R"("], null, null, 2, {)" + given + "}]"));
    // The same call a second time: the coin still belongs to the wallet, so the error says spent
    // and not that the input was not found.
    EXPECT_EQ(Error("payer", "sendall", R"([[")" + a + R"("], null, null, 2, {)" + given + "}]"),
              std::make_pair(-8, "Input not available. UTXO (" + coin["txid"].get_str() + ":" + coin["vout"].write() + ") was already spent."));
}

// Tests the exact boundary of send_max: a coin worth just its input's fee is kept, and one token
// less drops it.
TEST_F(SendAllRpcTest, SendMaxLeavesOnlyCoinsWorthLessThanTheirOwnFee)
{
    // A wallet of three coins: one worth exactly its input's fee at 10 token/vB, one a token less,
    // one large.
    auto small{CreateNew("small", wallet::WALLET_FLAG_DESCRIPTORS)};
    ASSERT_TRUE(small) << error.original;
    // 10'000 per 1000 vB equals the fee_rate of 10 passed to sendall below; the two have to change
    // together.
    const CFeeRate rate{10'000};
    const CTxDestination dest{*small->GetNewDestination(OutputType::BECH32, "")};
    // The size depends on the script and not on the amount, so any value does for the sample
    // output.
    const int input_bytes{WITH_LOCK(small->cs_wallet, return wallet::EstimateMaxInputSize(CTxOut{COIN, ScriptForDestination(dest)},
                                                                                        *small, nullptr))};
    ASSERT_GT(input_bytes, 0);
    // For example, an input of 68 vB costs 680 at this rate, and the three coins are then worth
    // 680, 679 and COIN.
    const CAmount own_fee{rate.FeeFor(static_cast<uint32_t>(input_bytes))};
    const std::vector<std::pair<CAmount, bool>> values{{own_fee, true}, {own_fee - 1, false}, {COIN, true}};
    std::vector<CTransactionRef> funding;
    for (const auto& [value, kept] : values) {
        const UniValue txid{CallWallet("payer", "sendtoaddress", Json(R"([")" + EncodeAddress(dest) + R"(", )" + FormatMoney(value) + "]"))};
        // The shared reference keeps the transaction alive after the lock is released, ready to go
        // into a block.
        funding.push_back(WITH_LOCK(payer->cs_wallet, return payer->GetWalletTx(Txid::FromUint256(*uint256::FromHex(txid.get_str())))->m_tx));
    }
    // The transactions go in as they were made, so one that spends change of an earlier one stands
    // behind its parent, as a valid block needs. The reward goes to a foreign script and adds no
    // coin to either wallet.
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), funding), nullptr);
    // Wallets hear of a block through notifications, so these are brought up to date before small
    // is asked about its coins.
    node.SyncNotifications();

    // Finds the value of each input in small's own transactions, so it suits replies whose inputs
    // all come from that wallet. Sorting makes the result independent of the input order.
    const auto spent_values{[&](const UniValue& reply) {
        std::vector<CAmount> spent;
        for (const CTxIn& in : Decoded(reply["hex"]).vin) {
            LOCK(small->cs_wallet);
            spent.push_back(small->GetWalletTx(in.prevout.hash)->m_tx->vout[in.prevout.n].nValue);
        }
        std::sort(spent.begin(), spent.end());
        return spent;
    }};
    // Left open inside the options object: each caller adds further options or just closes it with
    // "}]".
    const std::string to{R"([[")" + a + R"("], null, null, 10, {"add_to_wallet": false)"};
    // At 10 token/vB the coin of own_fee brings exactly nothing and stays in, while own_fee - 1
    // would lose a token and is left behind.
    EXPECT_EQ(spent_values(CallWallet("small", "sendall", Json(to + R"(, "send_max": true}])"))), (std::vector<CAmount>{own_fee, COIN}));
    // Without send_max even the coin that costs more than it brings is spent, so the wallet ends
    // up empty.
    EXPECT_EQ(spent_values(CallWallet("small", "sendall", Json(to + "}]"))), (std::vector<CAmount>{own_fee - 1, own_fee, COIN}));

    // With only uneconomic coins left, each mode has its message.
    {
        // The listing is fetched before cs_wallet is taken, so the command runs without this
        // thread holding the lock that LockCoin needs below.
        const UniValue listing{CallWallet("small", "listunspent")};
        LOCK(small->cs_wallet);
        for (const UniValue& listed : listing.get_values()) {
            // sendall passes over locked coins, which leaves just the one worth a token less than
            // its fee.
            if (AmountFromJson(listed["amount"]) != own_fee - 1) small->LockCoin(OutpointOf(listed));
        }
    }
    // With send_max that last coin is filtered out and nothing remains to pay with; without it the
    // coin is used but cannot cover the fee. Both end in code -6, and the second message suggests
    // send_max.
    EXPECT_EQ(Error("small", "sendall", to + R"(, "send_max": true}])"),
              std::make_pair(-6, std::string{"Total value of UTXO pool too low to pay for transaction, try using lower feerate."}));
    EXPECT_EQ(Error("small", "sendall", to + "}]"),
              std::make_pair(-6, std::string{"Total value of UTXO pool too low to pay for transaction. Try using lower feerate or "
                                             "excluding uneconomic UTXOs with 'send_max' option."}));
    // From here on spent_values must not be called, since it reads through small.
    small.reset();
}

// lock_unspents works on its own, apart from add_to_wallet: a handed-back transaction still
// reserves its coins for as long as the wallet keeps the lock in memory.
TEST_F(SendAllRpcTest, LocksItsInputsInMemoryEvenWithoutCommitting)
{
    const UniValue reply{CallWallet("payer", "sendall", Json(R"([[")" + a + R"("], null, null, 2, {"add_to_wallet": false, "lock_unspents": true}])"))};
    const CMutableTransaction tx{Decoded(reply["hex"])};
    // With no inputs option all ten coins of the payer are swept. The assertion is fatal because
    // vin[0] is read next.
    ASSERT_EQ(tx.vin.size(), 10U);
    EXPECT_EQ(tx.vin[0].nSequence, MAX_REPLACEABLE_SEQUENCE);
    // Everything goes to the one recipient, so there is no change output.
    EXPECT_EQ(tx.vout.size(), 1U);
    // Looks for the database record of a lock, whose key is the record name followed by the
    // transaction hash and the output index.
    const auto stored{[&](const COutPoint& outpoint) {
        return ReadWalletRecord(payer->GetDatabase(), std::string{"lockedutxo"}, outpoint.hash, outpoint.n).has_value();
    }};
    for (const CTxIn& in : tx.vin) {
        EXPECT_TRUE(WITH_LOCK(payer->cs_wallet, return payer->IsLockedCoin(in.prevout)));
        // Being locked and being recorded are checked side by side, since the first alone could
        // not tell the two kinds of lock apart.
        EXPECT_FALSE(stored(in.prevout));
    }
    // A persistent lock of the same coin is what writes a record.
    CallWallet("payer", "lockunspent", Json(R"([false, [{"txid": ")" + tx.vin[0].prevout.hash.GetHex() + R"(", "vout": )" +
                                            std::to_string(tx.vin[0].prevout.n) + "}], true]"));
    // Also proves that the lookup uses the right key: otherwise the missing records above could
    // come from a search that never finds anything.
    EXPECT_TRUE(stored(tx.vin[0].prevout));
}

// Needs no fixture, because the help is built from the command description without a node or a
// wallet.
TEST(SendAllRpcHelp, HelpTextsMatchTheirGoldenFiles)
{
    for (RPCHelpMan (*command)() : {&wallet::send, &wallet::sendall}) {
        const RPCHelpMan help{command()};
        SCOPED_TRACE(help.m_name);
        // The whole text is compared with the file found by the command's name, so a change to an
        // argument, a default or the wording of the help has to be made in the golden file too.
        EXPECT_EQ(help.ToString(), ReadHelpGolden(help.m_name));
    }
}

} // namespace
} // namespace wallet_rpc_sendall_tests

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// walletcreatefundedpsvt, walletprocesspsvt and signrawtransactionwithwallet called through the wallet
// command table as the server calls them, over a regtest node and real SQLite wallets, every reply
// checked against its description.

#include <wallet/rpc/spend.h>

#include <chain.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/rpc_help_golden.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_payer.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <validation.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_psvt_tests {
namespace {

// Feeds JSON parameter text to three wallet commands and compares the replies, or the exact error
// code and message, with expected values. The fixture tests start from a funded wallet named
// "payer": an unsigned PSVT or raw transaction is built from its coins, passed to the command
// under test, then decoded again so that amounts, sequences, lock times and signatures can be
// checked on the result itself. Parameter strings are spliced from fragments, so several helpers
// and locals hold JSON that is left open on purpose. Counts of wallet records, and in one test of
// mempool entries, are taken before the calls and compared afterwards to show that nothing was
// stored. A last test needs no node and compares help texts with golden files.
const std::string LOCKED_TEXT{"Error: Please enter the wallet passphrase with walletpassphrase first."};

/** The funded payer of FundedPayerRpcTest, with PSVTs read back and the payer's coins at hand. */
class PsvtRpcTest : public FundedPayerRpcTest
{
protected:
    // Uses EXPECT because a gtest ASSERT can only return from a void function. A failed parse
    // therefore still returns a PSVT, possibly without a transaction, so callers assert psvt.tx
    // before they dereference it. The isStr() test comes first so that get_str() is not reached
    // for a reply of another type.
    static PartiallySignedTransaction Decode(const UniValue& text)
    {
        PartiallySignedTransaction psvt;
        std::string error;
        EXPECT_TRUE(text.isStr() && ParsePsvtBase64(psvt, text.get_str(), error)) << text.write() << " " << error;
        return psvt;
    }

    /** One of the payer's confirmed coins as an "inputs" element, and its output. */
    std::pair<std::string, CTxOut> PayerCoin(size_t index)
    {
        // Held by value because the coin reference below points into it. With no arguments
        // listunspent asks for at least one confirmation, so unconfirmed change does not appear.
        const UniValue coins{Call("payer", "listunspent", "[]")};
        EXPECT_GT(coins.size(), index);
        const UniValue& coin{coins[index]};
        const std::vector<unsigned char> script{ParseHex(coin["scriptPubKey"].get_str())};
        // The text has the shape {"txid": "ab…", "vout": 0}, with the closing brace as its last
        // character. A caller can cut that character and append a further field, as the sequence
        // case in CreateFundedPsvtRefusals does.
        return {R"({"txid": ")" + coin["txid"].get_str() + R"(", "vout": )" + coin["vout"].write() + "}",
                CTxOut{AmountFromJson(coin["amount"]), CScript(script.begin(), script.end())}};
    }

    // Counts the transactions the wallet holds, with its lock taken for the read. A test compares
    // the value before and after its calls, so a command that stored its transaction would show as
    // a difference.
    size_t RecordCount() { return WITH_LOCK(payer->cs_wallet, return payer->mapWallet.size()); }
    size_t PoolSize() { return WITH_LOCK(::cs_main, return node.Context().mempool->size()); }
    int TipHeight() { return node.Tip()->nHeight; }
};

TEST_F(PsvtRpcTest, CreateFundedPsvtFillsButNeitherSignsNorStores)
{
    const size_t records{RecordCount()};
    const size_t pool{PoolSize()};
    const std::string outputs{R"([{")" + ForeignAddress(1) + R"(": 1}])"};
    // The flag is the fifth positional parameter, so nulls hold the places of lock time and
    // options and leave both at their defaults.
    for (const bool derivs : {true, false}) {
        SCOPED_TRACE(derivs);
        const UniValue reply{Call("payer", "walletcreatefundedpsvt", "[[], " + outputs + ", null, null, " + (derivs ? "true" : "false") + "]")};
        ASSERT_TRUE(reply.isObject());
        // The keys are compared as a vector, so their order is checked along with their names.
        EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"psvt", "fee", "changepos"}));
        const PartiallySignedTransaction psvt{Decode(reply["psvt"])};
        ASSERT_TRUE(psvt.tx);
        ASSERT_EQ(psvt.tx->vout.size(), 2U);
        // The change output may land at either position. With two outputs the recipient is at 1 -
        // change: change at 0 puts it at 1, and the reverse. The assertion on 0 or 1 must come
        // before that index is used, since -1 would give 2, past the end.
        const int change{reply["changepos"].getInt<int>()};
        ASSERT_TRUE(change == 0 || change == 1) << change;
        EXPECT_EQ(psvt.tx->vout[1 - change], (CTxOut{COIN, ScriptForDestination(DecodeAddress(ForeignAddress(1)))}));
        // No lock time given: an anti-fee-sniping height, the tip's or up to 99 below it.
        EXPECT_LE(psvt.tx->nLockTime, static_cast<uint32_t>(TipHeight()));
        // Adds 100 to the lock time instead of subtracting from the height, because the unsigned
        // subtraction would wrap on a chain shorter than 100 blocks. At a tip of 150 the two
        // checks together accept 50 to 150.
        EXPECT_GE(psvt.tx->nLockTime + 100, static_cast<uint32_t>(TipHeight()));
        CAmount in{0};
        for (size_t i = 0; i < psvt.inputs.size(); ++i) {
            const PSVTInput& input{psvt.inputs[i]};
            // This sequence signals replaceability under BIP125, and being below the final value
            // it also keeps the transaction's lock time in force.
            EXPECT_EQ(psvt.tx->vin[i].nSequence, 0xfffffffdU);
            CTxOut spent;
            // Reads the spent output from the PSVT alone, so the call succeeds just when the
            // wallet filled in the UTXO data of this input. The sum of these values gives the fee
            // check below its input side.
            ASSERT_TRUE(psvt.GetInputUTXO(spent, static_cast<int>(i)));
            in += spent.nValue;
            EXPECT_TRUE(input.partial_signatures.empty());
            EXPECT_TRUE(input.final_scriptSig.empty());
            EXPECT_TRUE(input.final_scriptwitness.IsNull());
            EXPECT_EQ(input.vep32_derivs.empty(), !derivs);
        }
        CAmount out{0};
        for (const CTxOut& txout : psvt.tx->vout) out += txout.nValue;
        // A transaction has no fee field, so the reported fee is checked against inputs minus
        // outputs.
        EXPECT_EQ(AmountFromJson(reply["fee"]), in - out);
        EXPECT_GT(in - out, 0);
    }
    EXPECT_EQ(RecordCount(), records);
    EXPECT_EQ(PoolSize(), pool);
}

TEST_F(PsvtRpcTest, CreateFundedPsvtSequencesLockTimeAndFee)
{
    const auto [coin, spent]{PayerCoin(0)};
    // The wallet adds no coins when inputs are given, so the one chosen coin has to cover these 10
    // coins and the fee.
    const std::string to{R"([{")" + ForeignAddress(2) + R"(": 10}])"};
    struct Case {
        std::string params;
        uint32_t sequence;
        std::optional<uint32_t> locktime; // none: an anti-fee-sniping height
    };
    // Three sequences are expected. With replacement off and a lock time of 0 the input is final,
    // 0xffffffff. A lock time of 5 needs a non-final input, so it becomes 0xfffffffe, which still
    // does not signal replacement. Without the option replacement is on, giving 0xfffffffd
    // whatever the lock time.
    const std::vector<Case> cases{
        {"[[" + coin + "], " + to + R"(, 0, {"replaceable": false}])", 0xffffffffU, 0},
        // Without a lock time the given input's final sequence keeps it at 0.
        {"[[" + coin + "], " + to + R"(, null, {"replaceable": false}])", 0xffffffffU, 0},
        {"[[" + coin + "], " + to + R"(, 5, {"replaceable": false}])", 0xfffffffeU, 5},
        {"[[" + coin + "], " + to + R"(, 0])", 0xfffffffdU, 0},
        {"[[" + coin + "], " + to + "]", 0xfffffffdU, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const PartiallySignedTransaction psvt{Decode(Call("payer", "walletcreatefundedpsvt", c.params)["psvt"])};
        ASSERT_TRUE(psvt.tx);
        // Inputs given: the wallet adds none.
        ASSERT_EQ(psvt.tx->vin.size(), 1U);
        EXPECT_EQ(psvt.tx->vin[0].nSequence, c.sequence);
        if (c.locktime) {
            EXPECT_EQ(psvt.tx->nLockTime, *c.locktime);
        } else {
            EXPECT_LE(psvt.tx->nLockTime, static_cast<uint32_t>(TipHeight()));
            EXPECT_GE(psvt.tx->nLockTime + 100, static_cast<uint32_t>(TipHeight()));
        }
    }

    // The whole coin to one output that bears the fee: no change. An explicit rate below the wallet's
    // minimum is used as given: half the rate, half the fee.
    const std::string whole{R"([{")" + ForeignAddress(3) + R"(": )" + FormatMoney(spent.nValue) + "}]"};
    // Index 0 holds the fee at rate 1, index 1 the fee at rate 0.5.
    CAmount fees[2];
    for (const int half : {0, 1}) {
        const UniValue reply{Call("payer", "walletcreatefundedpsvt", "[[" + coin + "], " + whole + R"(, 0, {"subtractFeeFromOutputs": [0], "fee_rate": )" +
                                                                      (half ? "0.5" : "1") + "}]")};
        ASSERT_TRUE(reply.isObject());
        // -1 stands for no change output; the recipient takes the whole coin less the fee.
        EXPECT_EQ(reply["changepos"].getInt<int>(), -1);
        fees[half] = AmountFromJson(reply["fee"]);
        const PartiallySignedTransaction psvt{Decode(reply["psvt"])};
        ASSERT_TRUE(psvt.tx);
        ASSERT_EQ(psvt.tx->vout.size(), 1U);
        EXPECT_EQ(psvt.tx->vout[0].nValue, spent.nValue - fees[half]);
    }
    EXPECT_GT(fees[1], 0);
    // The tolerance absorbs rounding to whole units. For a size of 111 the full rate costs 111 and
    // the half rate 55.5, charged as 55 or 56; doubled, that is 110 or 112, one away from 111.
    EXPECT_NEAR(static_cast<double>(fees[1]) * 2, static_cast<double>(fees[0]), 2.0);
}

TEST_F(PsvtRpcTest, CreateFundedPsvtRefusals)
{
    const auto [coin, spent]{PayerCoin(0)};
    const std::string to{R"([{")" + ForeignAddress(4) + R"(": 1}])"};
    struct Case {
        std::string params;
        std::pair<int, std::string> error;
    };
    // Several cases sit right at a limit. There is one output, so position 1 is the first that is
    // too large, and 259 is one below the smallest weight allowed. Sequence 4294967295 is the
    // final value 0xffffffff, which conflicts with replacement being on by default.
    const std::vector<Case> cases{
        {"[[], " + to + R"(, null, {"replaceable": "yes"}])", {-3, "JSON value of type string is not of expected type bool"}},
        {"[[], " + to + ", -1]", {-8, "Invalid parameter, locktime out of range"}},
        {R"([[{"txid": "00", "vout": 0}], )" + to + "]", {-8, "txid must be of length 64 (not 2, for '00')"}},
        {"[[" + coin.substr(0, coin.size() - 1) + R"(, "sequence": 4294967295}], )" + to + "]",
         {-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option"}},
        {R"([[], [{"nonsense": 1}]])", {-5, "Invalid Veldrin address: nonsense"}},
        {R"([[], null])", {-8, "Invalid parameter, output argument must be non-null"}},
        {"[[], " + to + R"(, null, {"subtractFeeFromOutputs": [1]}])", {-8, "Invalid parameter 'subtract fee from output', position too large: 1"}},
        {"[[], " + to + R"(, null, {"input_weights": []}])", {-8, "Input weights should be specified in inputs rather than in options."}},
        {"[[], " + to + R"(, null, {"nonsense": 1}])", {-3, "Unexpected key nonsense"}},
        {"[[], " + to + R"(, null, {"fee_rate": 1, "feeRate": 0.0001}])",
         {-8, "Cannot specify both fee_rate (token/vB) and feeRate (COIN/kvB)"}},
        {"[[], " + to + R"(, null, {"max_tx_weight": 259}])", {-4, "Maximum transaction weight must be between 260 and 2392000"}},
        {"[[], " + to + R"(, null, {}, "yes"])",
         {-3, "Wrong type passed:\n{\n    \"Position 5 (vep32derivs)\": \"JSON value of type string is not of expected type bool\"\n}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Error("payer", "walletcreatefundedpsvt", c.params), c.error);
    }
    // Keys that only send reads are accepted and change nothing here.
    const UniValue reply{Call("payer", "walletcreatefundedpsvt",
                              "[[], " + to + R"(, null, {"add_to_wallet": true, "psvt": false, "locktime": 7, "inputs": [], "subtract_fee_from_outputs": [0]}])")};
    ASSERT_TRUE(reply.isObject());
    const PartiallySignedTransaction psvt{Decode(reply["psvt"])};
    ASSERT_TRUE(psvt.tx);
    // The lock time is taken from the third positional parameter, null here, so the 7 given among
    // the options must not appear.
    EXPECT_NE(psvt.tx->nLockTime, 7U);
    // Change can come before or after the recipient, so all outputs are searched. Had the fee been
    // taken from the recipient, its output would be below COIN and the flag would stay false,
    // unless change happened to equal COIN.
    bool full_amount{false};
    for (const CTxOut& out : psvt.tx->vout) full_amount |= out.nValue == COIN;
    EXPECT_TRUE(full_amount);
}

TEST_F(PsvtRpcTest, ProcessPsvtOptionAndLegacyForms)
{
    const std::string to{R"([{")" + ForeignAddress(5) + R"(": 1}])"};
    // Funded without derivation paths, so that the flag of each form shows in the result.
    const std::string unsigned_psvt{Call("payer", "walletcreatefundedpsvt", "[[], " + to + ", null, null, false]")["psvt"].get_str()};
    // Left open after its first element: each use appends its own parameters and the closing
    // bracket.
    const std::string arg{R"([")" + unsigned_psvt + R"(")"};
    const UniValue omitted{Call("payer", "walletprocesspsvt", arg + "]")};
    ASSERT_TRUE(omitted.isObject());
    // "hex" is present because the PSVT is complete; the incomplete replies further down have just
    // the first two keys.
    EXPECT_EQ(omitted.get_keys(), (std::vector<std::string>{"psvt", "complete", "hex"}));
    EXPECT_TRUE(omitted["complete"].get_bool());
    {
        // The hex is the finished transaction of the PSVT, spending what it spends.
        CMutableTransaction final_tx;
        ASSERT_TRUE(DecodeTxHex(final_tx, omitted["hex"].get_str(), /*try_legacy=*/false, /*try_extended=*/true));
        const PartiallySignedTransaction psvt{Decode(omitted["psvt"])};
        ASSERT_TRUE(psvt.tx);
        // The txid leaves out witness data, so the signed transaction and the unsigned one inside
        // the PSVT have the same hash as long as the signatures are in the witness. The loop that
        // follows checks that each input has one.
        EXPECT_EQ(final_tx.GetHash(), psvt.tx->GetHash());
        for (const CTxIn& in : final_tx.vin) EXPECT_FALSE(in.scriptWitness.IsNull());
    }
    // Finalized inputs keep no paths: unsigned ones show the flag.
    for (const PSVTInput& input : Decode(Call("payer", "walletprocesspsvt", arg + R"(, {"sign": false}])")["psvt"]).inputs) {
        EXPECT_FALSE(input.vep32_derivs.empty());
    }
    // Deterministic signatures: forms meaning the same give the same reply.
    for (const std::string& same : {arg + ", {}]", arg + R"(, {"sighashtype": null}])", arg + ", null]", arg + ", true]",
                                    arg + R"(, {"sign": true, "finalize": true}])"}) {
        SCOPED_TRACE(same);
        // Comparing the serialized replies covers all three fields at once, so a form that changed
        // any default would differ in the PSVT, the flag or the hex.
        EXPECT_EQ(Call("payer", "walletprocesspsvt", same).write(), omitted.write());
    }

    // The legacy form: no signing, type ALL, no derivation paths, finalizing.
    const UniValue legacy{Call("payer", "walletprocesspsvt", arg + R"(, false, "ALL", false, true])")};
    ASSERT_TRUE(legacy.isObject());
    EXPECT_EQ(legacy.get_keys(), (std::vector<std::string>{"psvt", "complete"}));
    EXPECT_FALSE(legacy["complete"].get_bool());
    // Decode returns by value and the loop binds to a member of that temporary, which keeps the
    // whole PSVT alive until the loop ends.
    for (const PSVTInput& input : Decode(legacy["psvt"]).inputs) {
        EXPECT_TRUE(input.vep32_derivs.empty());
        EXPECT_TRUE(input.partial_signatures.empty());
        EXPECT_TRUE(input.final_scriptwitness.IsNull());
    }

    // The command's own output was decoded successfully above, so the optional holds a value. One
    // zero byte is then added before encoding again: the text stays valid base64 and the error has
    // to come from the PSVT parser.
    const std::vector<unsigned char> bytes{*DecodeBase64(unsigned_psvt)};
    std::vector<unsigned char> longer{bytes};
    longer.push_back(0);
    struct Case {
        std::string params;
        std::pair<int, std::string> error;
    };
    // Null is not treated alike for all options: for "sighashtype" it means the default, as the
    // list of equal forms shows, while for "sign" and "finalize" it is a type error. Type names
    // are case sensitive, so "all" is refused although "ALL" is accepted.
    const std::vector<Case> cases{
        {arg + R"(, {"sign": null}])", {-3, "JSON value of type null is not of expected type bool"}},
        {arg + R"(, {"sign": 1}])", {-3, "JSON value of type number for field sign is not of expected type bool"}},
        // Keys are checked in byte order, whatever their order in the object.
        {arg + R"(, {"vep32derivs": 1, "finalize": 1}])", {-3, "JSON value of type number for field finalize is not of expected type bool"}},
        {arg + R"(, {"sighashtype": "all"}])", {-8, "'all' is not a valid sighash parameter."}},
        {arg + R"(, false, "SINGLE|anyonecanpay"])", {-8, "'SINGLE|anyonecanpay' is not a valid sighash parameter."}},
        // An unknown key is reported before the extra positional parameter.
        {arg + R"(, {"nonsense": 1}, "ALL"])", {-3, "Unexpected key nonsense"}},
        {arg + R"(, {"finalize": null}])", {-3, "JSON value of type null is not of expected type bool"}},
        {R"(["not base64!"])", {-22, "TX decode failed invalid base64"}},
        {R"([")" + Base64Encode(longer) + R"("])", {-22, "TX decode failed extra data after PSVT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Error("payer", "walletprocesspsvt", c.params), c.error);
    }
    // The options and a third positional parameter: the command's help as a plain error.
    const std::pair<int, std::string> help{Error("payer", "walletprocesspsvt", arg + R"(, {}, "ALL"])")};
    EXPECT_EQ(help.first, -1);
    // The expected text is produced from the command itself, so a change to the help needs no edit
    // here.
    EXPECT_EQ(help.second, wallet::walletprocesspsvt().ToString());
}

TEST_F(PsvtRpcTest, ProcessPsvtLockedWalletAndForeignInputs)
{
    // The passphrase makes this wallet encrypted, and it is never unlocked in this test. The
    // wallet "other" has no passphrase; it can try to sign but has no keys for the payer's coins.
    ASSERT_TRUE(CreateNew("locked", wallet::WALLET_FLAG_DESCRIPTORS, "secret")) << error.original;
    ASSERT_TRUE(CreateNew("other", wallet::WALLET_FLAG_DESCRIPTORS)) << error.original;
    const std::string to{R"([{")" + ForeignAddress(6) + R"(": 1}])"};
    const std::string arg{R"([")" + Call("payer", "walletcreatefundedpsvt", "[[], " + to + "]")["psvt"].get_str() + R"(")"};

    // Inputs the wallet cannot sign: updated, not complete, no error.
    for (const std::string wallet_name : {"other", "locked"}) {
        SCOPED_TRACE(wallet_name);
        // The locked wallet has to be told not to sign, since signing is the default and would be
        // refused before the inputs are looked at.
        const std::string params{wallet_name == "locked" ? arg + ", false]" : arg + "]"};
        const UniValue reply{Call(wallet_name, "walletprocesspsvt", params)};
        ASSERT_TRUE(reply.isObject());
        EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"psvt", "complete"}));
        EXPECT_FALSE(reply["complete"].get_bool());
    }
    // Signing needs the keys unlocked, in either form.
    for (const std::string& params : {arg + "]", arg + ", true]", arg + R"(, {"sign": true}])", arg + R"(, {"finalize": false}])"}) {
        SCOPED_TRACE(params);
        // The forms that do not mention "sign" fail too: it defaults to true, and turning off
        // finalizing does not turn off signing.
        EXPECT_EQ(Error("locked", "walletprocesspsvt", params), (std::pair<int, std::string>{-13, LOCKED_TEXT}));
    }
    EXPECT_FALSE(Call("locked", "walletprocesspsvt", arg + R"(, {"sign": false}])")["complete"].get_bool());

    // The unified any-one-can-pay type is a known name.
    const UniValue unified{Call("payer", "walletprocesspsvt", arg + R"(, {"sighashtype": "ALL|ANYONECANPAY|UNIFIED"}])")};
    // Checks just that the name is accepted; an unknown type would give error -8 instead of an
    // object.
    EXPECT_TRUE(unified.isObject()) << unified.write();
}

TEST_F(PsvtRpcTest, SignRawTransactionWithWallet)
{
    ASSERT_TRUE(CreateNew("locked", wallet::WALLET_FLAG_DESCRIPTORS, "secret")) << error.original;
    const auto [coin, spent]{PayerCoin(0)};
    const UniValue coin_json{Json(coin)};
    const COutPoint outpoint{Txid::FromUint256(*uint256::FromHex(coin_json["txid"].get_str())),
                             static_cast<uint32_t>(coin_json["vout"].getInt<int>())};
    const CScript payee{ScriptForDestination(DecodeAddress(ForeignAddress(7)))};
    // In the smallest unit, so 0.001 coin. The output below is the coin's value less this amount,
    // which is what makes it the fee.
    const CAmount fee{100000};
    CMutableTransaction tx;
    tx.vin.emplace_back(outpoint);
    tx.vout.emplace_back(spent.nValue - fee, payee);
    const std::string hex{EncodeTxHex(CTransaction{tx})};
    const size_t records{RecordCount()};

    const UniValue signed_reply{Call("payer", "signrawtransactionwithwallet", R"([")" + hex + R"("])")};
    ASSERT_TRUE(signed_reply.isObject());
    EXPECT_EQ(signed_reply.get_keys(), (std::vector<std::string>{"hex", "complete", "fee", "feerate"}));
    EXPECT_TRUE(signed_reply["complete"].get_bool());
    EXPECT_EQ(AmountFromJson(signed_reply["fee"]), fee);
    CMutableTransaction signed_tx;
    ASSERT_TRUE(DecodeTxHex(signed_tx, signed_reply["hex"].get_str(), false, true));
    EXPECT_FALSE(signed_tx.vin.at(0).scriptWitness.IsNull());
    // Virtual size is the weight divided by four, rounded up: a weight of 441 gives (441 + 3) / 4
    // = 111.
    const int64_t vsize{(GetTransactionWeight(CTransaction{signed_tx}) + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR};
    // The expectation goes through CFeeRate so that its rounding matches the one in the reply.
    EXPECT_EQ(AmountFromJson(signed_reply["feerate"]), CFeeRate(fee, static_cast<uint32_t>(vsize)).GetFeePerK());

    // An input the node does not know: one errors element in its fields' order, and no fee.
    CMutableTransaction unknown;
    unknown.vin.emplace_back(WalletTestForeignOutpoint(8), CScript{}, 0xfffffffdU);
    unknown.vout.emplace_back(COIN, payee);
    const UniValue partial{Call("payer", "signrawtransactionwithwallet", R"([")" + EncodeTxHex(CTransaction{unknown}) + R"("])")};
    ASSERT_TRUE(partial.isObject());
    EXPECT_EQ(partial.get_keys(), (std::vector<std::string>{"hex", "complete", "errors"}));
    EXPECT_FALSE(partial["complete"].get_bool());
    ASSERT_EQ(partial["errors"].size(), 1U) << partial.write();
    const UniValue& entry{partial["errors"][0]};
    EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"txid", "vout", "witness", "scriptSig", "sequence", "error"}));
    EXPECT_EQ(entry["txid"].get_str(), WalletTestForeignOutpoint(8).hash.GetHex());
    EXPECT_EQ(entry["vout"].getInt<int64_t>(), WalletTestForeignOutpoint(8).n);
    EXPECT_EQ(entry["witness"].write(), "[]");
    EXPECT_EQ(entry["scriptSig"].get_str(), "");
    // Read as 64 bits because 4294967293 does not fit a signed 32-bit integer.
    EXPECT_EQ(entry["sequence"].getInt<int64_t>(), 0xfffffffd);
    EXPECT_EQ(entry["error"].get_str(), "Input not found or already spent");

    // Beside the wallet's coin, errors come in input order, the unknown input's last, and no fee.
    CMutableTransaction mixed{tx};
    // The copy keeps the wallet's coin as input 0, so the unknown input becomes input 1.
    mixed.vin.push_back(unknown.vin[0]);
    const UniValue mixed_reply{Call("payer", "signrawtransactionwithwallet", R"([")" + EncodeTxHex(CTransaction{mixed}) + R"("])")};
    ASSERT_TRUE(mixed_reply.isObject());
    EXPECT_FALSE(mixed_reply.exists("fee"));
    const UniValue& errors{mixed_reply["errors"]};
    // One or two errors are accepted because the count depends on the coin's type. A taproot
    // signature commits to the amounts and scripts of all spent outputs, so one unknown output
    // also stops the wallet's own input from being signed. A version 0 witness signature commits
    // to its own input's amount alone and can still be made.
    ASSERT_GE(errors.size(), 1U);
    ASSERT_LE(errors.size(), 2U);
    EXPECT_EQ(errors[errors.size() - 1]["txid"].get_str(), WalletTestForeignOutpoint(8).hash.GetHex());
    EXPECT_EQ(errors[errors.size() - 1]["error"].get_str(), "Input not found or already spent");
    if (errors.size() == 2) {
        EXPECT_EQ(errors[0]["txid"].get_str(), outpoint.hash.GetHex());
    }

    const CScript other{WalletTestForeignScript(9)};
    // Stops inside the open quote of "scriptPubKey". Each use appends the script's hex, closes the
    // string, may add an amount, and closes the object and both arrays.
    const std::string prev_head{R"([")" + hex + R"(", [{"txid": ")" + outpoint.hash.GetHex() + R"(", "vout": )" + std::to_string(outpoint.n) +
                                R"(, "scriptPubKey": ")"};
    // The extra zero byte leaves data over after the transaction, which makes decoding fail even
    // though the rest is well formed.
    const std::string trailing{hex + "00"};
    struct Case {
        std::string wallet, params;
        std::pair<int, std::string> error;
    };
    // The first case names a coin the node knows but gives another script, so both scripts are
    // shown in the message. The two "locked" cases fix the order of checks: bad hex is reported
    // even while locked, whereas the transaction with an unknown input gets the passphrase error
    // and no "errors" list.
    const std::vector<Case> cases{
        {"payer", prev_head + HexStr(other) + R"(", "amount": 1}]])",
         {-22, "Previous output scriptPubKey mismatch:\n" + ScriptToAsmText(spent.scriptPubKey) + "\nvs:\n" + ScriptToAsmText(other)}},
        {"payer", R"([")" + hex + R"(", ["x"]])", {-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"}},
        {"payer", R"([")" + hex + R"(", [{"txid": ")" + outpoint.hash.GetHex() + R"(", "vout": 0}]])", {-3, "Missing scriptPubKey"}},
        {"payer", R"([")" + trailing + R"("])", {-22, "TX decode failed. Make sure the tx has at least one input."}},
        {"payer", R"(["zz"])", {-22, "TX decode failed. Make sure the tx has at least one input."}},
        {"payer", R"([")" + hex + R"(", null, "all"])", {-8, "'all' is not a valid sighash parameter."}},
        // Decoding comes before the lock; the unlock check before anything about the inputs.
        {"locked", R"([")" + trailing + R"("])", {-22, "TX decode failed. Make sure the tx has at least one input."}},
        {"locked", R"([")" + EncodeTxHex(CTransaction{unknown}) + R"("])", {-13, LOCKED_TEXT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params);
        EXPECT_EQ(Error(c.wallet, "signrawtransactionwithwallet", c.params), c.error);
    }
    // Without "amount" the known coin takes the placeholder amount, which the signer refuses.
    const std::pair<int, std::string> missing{Error("payer", "signrawtransactionwithwallet", prev_head + HexStr(spent.scriptPubKey) + R"("}]])")};
    EXPECT_EQ(missing, (std::pair<int, std::string>{-3, "Missing amount for " + CTxOut{MAX_MONEY, spent.scriptPubKey}.ToString()}));
    // A search limited to position 0 is a starts-with test. It spells out the text literally,
    // because the comparison above builds its expectation with the same ToString() and would not
    // notice a change in that format.
    EXPECT_EQ(missing.second.rfind("Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=", 0), 0U) << missing.second;
    // With the right amount it signs as the node's coin does; an element no input spends changes nothing.
    const UniValue given{Call("payer", "signrawtransactionwithwallet",
                              prev_head + HexStr(spent.scriptPubKey) + R"(", "amount": )" + FormatMoney(spent.nValue) + R"(}, {"txid": ")" +
                                  std::string(64, 'c') + R"(", "vout": 1, "scriptPubKey": "51"}]])")};
    // Equality of the whole reply also covers fee and feerate, so the amount passed in was used as
    // the coin's value.
    EXPECT_EQ(given.write(), signed_reply.write());

    // Holds after the fully signed replies as well: signing returns the transaction without
    // recording it in the wallet.
    EXPECT_EQ(RecordCount(), records);
}

TEST(PsvtRpcHelp, HelpTextsMatchTheirGoldenFiles)
{
    // Each command is a plain function that builds its description, so the help can be rendered
    // without a node or wallet. The name in the trace is also the key by which the golden text is
    // looked up.
    for (RPCHelpMan (*command)() : {&wallet::walletcreatefundedpsvt, &wallet::walletprocesspsvt, &wallet::signrawtransactionwithwallet}) {
        const RPCHelpMan help{command()};
        SCOPED_TRACE(help.m_name);
        EXPECT_EQ(help.ToString(), ReadHelpGolden(help.m_name));
    }
}

} // namespace
} // namespace wallet_rpc_psvt_tests

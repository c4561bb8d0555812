// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// sendtoaddress, sendmany and fundrawtransaction called through the wallet command table as the server
// calls them, over a regtest node and real SQLite wallets, every reply checked against its description.

#include <wallet/rpc/spend.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/tx_verify.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/modernsig.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <test/util/peerman_fixture.h>
#include <test/util/wallet_rpc_payer.h>
#include <test/util/rpc_help_golden.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/wallet_requests.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/result.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_send_tests {
namespace {

using wallet::CWallet;

/**
 * A wallet context over a regtest node with one descriptor wallet "payer" that holds ten mature
 * coinbases of 50 COIN; the node is out of initial download with the clock just after the tip. More
 * wallets can be made beside it; a request names its wallet by endpoint.
 */
class SendRpcTest : public FundedPayerRpcTest
{
protected:
    UniValue Call(const std::string& wallet_name, const std::string& method, UniValue params)
    {
        try {
            return CallWallet(wallet_name, method, std::move(params));
        } catch (const UniValue& e) {
            // Shown where a call meant to succeed fails.
            ADD_FAILURE() << method << ": " << e.write();
            throw;
        }
    }

    std::pair<int, std::string> Error(const std::string& wallet_name, const std::string& method, const std::string& params)
    {
        return WalletError(wallet_name, method, Json(params));
    }

    /** What the payer's wallet stored of a transaction it made. */
    struct SendRecord {
        CTransactionRef tx;
        std::map<std::string, std::string> mapValue;
        //! The value of the inputs, all of them the wallet's.
        CAmount input_value{0};
    };
    SendRecord Record(const std::string& txid)
    {
        LOCK(payer->cs_wallet);
        const wallet::CWalletTx* wtx{payer->GetWalletTx(Txid::FromUint256(*uint256::FromHex(txid)))};
        if (!wtx) {
            ADD_FAILURE() << "no wallet record of " << txid;
            return {MakeTransactionRef(CMutableTransaction{}), {}, 0};
        }
        SendRecord record{wtx->m_tx, wtx->mapValue, 0};
        for (const CTxIn& in : wtx->m_tx->vin) record.input_value += payer->GetWalletTx(in.prevout.hash)->m_tx->vout[in.prevout.n].nValue;
        return record;
    }

    /** What a refused command must leave as it was: balances, locked coins, every descriptor's next
     *  index (the change keys' too), the stored transactions and the pool. */
    std::string RefusalState()
    {
        std::string next;
        const UniValue listed{CallWallet("payer", "listdescriptors")};
        for (const UniValue& d : listed["descriptors"].get_values()) {
            next += d["desc"].get_str() + " " + d["next_index"].write() + "\n";
        }
        return CallWallet("payer", "getbalances").write() + CallWallet("payer", "listlockunspent").write() + next +
               CallWallet("payer", "listtransactions", Json(R"(["*", 1000])")).write() +
               std::to_string(WITH_LOCK(::cs_main, return node.Context().mempool->size()));
    }

    //! A peer manager that is never started: the node hands broadcast transactions to it.
};

bool IsTxidText(const UniValue& value)
{
    return value.isStr() && value.get_str().size() == 64 && IsHex(value.get_str());
}

TEST_F(SendRpcTest, SendToAddressStoresCommentsAndAnswersTheTxid)
{
    const std::string to{ForeignAddress(1)};
    const UniValue plain{Call("payer", "sendtoaddress", Json(R"([")" + to + R"(", 0.5, "rent", "landlord"])"))};
    ASSERT_TRUE(IsTxidText(plain)) << plain.write();
    const SendRecord paid{Record(plain.get_str())};
    EXPECT_EQ(paid.mapValue.at("comment"), "rent");
    EXPECT_EQ(paid.mapValue.at("to"), "landlord");
    // The payment is in the pool: committed and broadcast.
    EXPECT_TRUE(WITH_LOCK(::cs_main, return node.Context().mempool->exists(GenTxid::Txid(paid.tx->GetHash().ToUint256()))));

    // Empty comments store nothing; the amount may be a string; verbose gives the reason.
    const UniValue verbose{Call("payer", "sendtoaddress", Json(R"([")" + to + R"(", "0.25", "", "", false, null, null, null, null, null, true])"))};
    ASSERT_TRUE(verbose.isObject()) << verbose.write();
    EXPECT_EQ(verbose.get_keys(), (std::vector<std::string>{"txid", "fee_reason"}));
    EXPECT_EQ(verbose["fee_reason"].get_str(), "Fallback fee");
    const SendRecord quiet{Record(verbose["txid"].get_str())};
    EXPECT_FALSE(quiet.mapValue.contains("comment"));
    EXPECT_FALSE(quiet.mapValue.contains("to"));
    bool found{false};
    for (const CTxOut& out : quiet.tx->vout) found |= out == CTxOut{COIN / 4, ScriptForDestination(DecodeAddress(to))};
    EXPECT_TRUE(found);
}

TEST_F(SendRpcTest, FeeRateAndReplaceabilityReachTheInputs)
{
    const std::string to{ForeignAddress(2)};
    struct Case {
        std::string name, extra; // arguments after the amount
        bool replaceable;
    };
    // -walletrbf is on by default, so "replaceable": false must clear it even beside a rate.
    const std::vector<Case> cases{
        {"rate alone", R"(, null, null, false, null, null, null, null, 3)", true},
        {"rate, replaceable false", R"(, null, null, false, false, null, null, null, 3)", false},
        {"replaceable false alone", R"(, null, null, false, false)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue txid{Call("payer", "sendtoaddress", Json(R"([")" + to + R"(", 0.1)" + c.extra + "]"))};
        const SendRecord paid{Record(txid.get_str())};
        for (const CTxIn& in : paid.tx->vin) {
            EXPECT_EQ(in.nSequence <= 0xfffffffd, c.replaceable) << in.nSequence;
        }
    }
    // An explicit rate of 3 token/vB: the fee covers the signed virtual size at that rate.
    const UniValue txid{Call("payer", "sendtoaddress", Json(R"([")" + to + R"(", 0.1, null, null, true, null, null, null, null, 3])"))};
    const SendRecord paid{Record(txid.get_str())};
    ASSERT_EQ(paid.tx->vout.size(), 2U);
    CAmount paid_out{0};
    for (const CTxOut& out : paid.tx->vout) paid_out += out.nValue;
    const CAmount fee{paid.input_value - paid_out};
    const int64_t vsize{(GetTransactionWeight(*paid.tx) + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR};
    EXPECT_GE(fee, 3 * vsize);
    EXPECT_LT(fee, 4 * vsize);
    // Subtracted from the amount: the payee gets 0.1 COIN less the fee.
    bool found{false};
    for (const CTxOut& out : paid.tx->vout) found |= out == CTxOut{COIN / 10 - fee, ScriptForDestination(DecodeAddress(to))};
    EXPECT_TRUE(found);
}

TEST_F(SendRpcTest, ChecksComeInEachCommandsOrder)
{
    // An encrypted wallet stays locked after creation; one without private keys can never sign.
    ASSERT_TRUE(CreateNew("locked", wallet::WALLET_FLAG_DESCRIPTORS, "secret")) << error.original;
    ASSERT_TRUE(CreateNew("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)) << error.original;
    const std::string good{ForeignAddress(3)};
    const std::string good_upper{ToUpper(good)};
    const std::string locked_text{"Error: Please enter the wallet passphrase with walletpassphrase first."};
    const std::string no_keys{"Error: Private keys are disabled for this wallet"};
    struct Case {
        std::string wallet, method, params;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        // sendtoaddress checks the unlock before its output.
        {"locked", "sendtoaddress", R"(["nonsense", 1])", {-13, locked_text}},
        {"locked", "sendtoaddress", R"([")" + good + R"(", 1])", {-13, locked_text}},
        // ...but after its fee arguments.
        {"locked", "sendtoaddress", R"([")" + good + R"(", 1, null, null, false, null, 6, null, null, 1])",
         {-8, "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic fee estimation, or an explicit fee rate."}},
        // sendmany parses its outputs first.
        {"locked", "sendmany", R"(["", {"nonsense": 1}])", {-5, "Invalid Veldrin address: nonsense"}},
        {"locked", "sendmany", R"(["", {")" + good + R"(": "x"}])", {-3, "Invalid amount"}},
        {"locked", "sendmany", R"(["", {")" + good + R"(": 1}])", {-13, locked_text}},
        // Without private keys: -4 only once everything parsed.
        {"watch", "sendtoaddress", R"(["nonsense", 1])", {-5, "Invalid Veldrin address: nonsense"}},
        {"watch", "sendtoaddress", R"([")" + good + R"(", 1])", {-4, no_keys}},
        {"watch", "sendmany", R"(["", {")" + good + R"(": 1}])", {-4, no_keys}},
        // avoid_reuse true on a wallet without the flag.
        {"payer", "sendtoaddress", R"([")" + good + R"(", 1, null, null, false, null, null, null, true])",
         {-4, "wallet does not have the \"avoid reuse\" feature enabled"}},
        {"payer", "sendtoaddress", R"([")" + good + R"(", 1, null, null, false, null, null, "fast"])",
         {-8, "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\""}},
        // No estimator on this node: no confirmation target is in range.
        {"payer", "sendtoaddress", R"([")" + good + R"(", 1, null, null, false, null, 1])", {-8, "Invalid conf_target, must be between 1 and 0"}},
        {"payer", "sendtoaddress", R"([")" + good + R"(", 1000])", {-6, "Insufficient funds"}},
        {"payer", "sendtoaddress", R"([")" + good + R"(", -1])", {-3, "Amount out of range"}},
        {"payer", "sendmany", R"(["x", {"nonsense": 1}])", {-8, "Dummy value must be set to \"\""}},
        {"payer", "sendmany", R"(["\"\"", {}])", {-8, "Dummy value must be set to \"\""}},
        {"payer", "sendmany", R"(["", {}])", {-6, "Transaction must have at least one recipient"}},
        {"payer", "sendmany", R"([null, {}, 6])", {-6, "Transaction must have at least one recipient"}},
        {"payer", "sendmany", R"(["", {")" + good + R"(": 1, ")" + good_upper + R"(": 1}])", {-8, "Invalid parameter, duplicated address: " + good_upper}},
        {"payer", "sendmany", R"(["", {"data": "00", "data": "01"}])", {-8, "Invalid parameter, duplicate key: data"}},
        // The fee instructions come before the outputs.
        {"payer", "sendmany", R"(["", {"nonsense": 1}, null, null, ["other"]])",
         {-8, "Invalid parameter 'subtract fee from output', destination other not found in tx outputs"}},
        {"payer", "sendmany", R"(["", {")" + good + R"(": 1}, null, null, [1]])", {-8, "Invalid parameter 'subtract fee from output', position too large: 1"}},
        {"nosuchwallet", "sendmany", R"(["", {}])", {-18, "Requested wallet does not exist or is not loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.method + " " + c.params);
        EXPECT_EQ(Error(c.wallet, c.method, c.params), c.error);
    }
}

TEST_F(SendRpcTest, SendManyShufflesOutputsAndKeepsTheFeePayers)
{
    std::vector<std::string> payees;
    for (unsigned char fill = 10; fill < 14; ++fill) payees.push_back(ForeignAddress(fill));
    const std::string amounts{R"({")" + payees[0] + R"(":0.1,")" + payees[1] + R"(":0.2,")" + payees[2] + R"(":0.3,")" + payees[3] +
                              R"(":0.4})"};
    const std::string subtract{R"([")" + payees[1] + R"(", 3])"};
    std::set<std::vector<std::string>> orders;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const UniValue txid{Call("payer", "sendmany", Json(R"(["", )" + amounts + R"(, 6, "batch", )" + subtract + "]"))};
        const SendRecord paid{Record(txid.get_str())};
        EXPECT_EQ(paid.mapValue.at("comment"), "batch");
        std::vector<std::string> order;
        std::map<std::string, CAmount> received;
        for (const CTxOut& out : paid.tx->vout) {
            CTxDestination dest;
            ExtractDestination(out.scriptPubKey, dest);
            const std::string address{IsValidDestination(dest) ? EncodeAddress(dest) : HexStr(out.scriptPubKey)};
            order.push_back(address);
            received[address] = out.nValue;
        }
        orders.insert(order);
        // Named fee payers get less than asked, the others exactly their amounts.
        EXPECT_EQ(received.at(payees[0]), COIN / 10);
        EXPECT_LT(received.at(payees[1]), 2 * COIN / 10);
        EXPECT_EQ(received.at(payees[2]), 3 * COIN / 10);
        EXPECT_LT(received.at(payees[3]), 4 * COIN / 10);
        // The fee is shared equally (a remainder of one smallest unit may fall on one of them).
        const CAmount share1{2 * COIN / 10 - received.at(payees[1])};
        const CAmount share3{4 * COIN / 10 - received.at(payees[3])};
        EXPECT_LE(std::max(share1, share3) - std::min(share1, share3), 1);
        CAmount paid_out{0};
        for (const CTxOut& out : paid.tx->vout) paid_out += out.nValue;
        EXPECT_EQ(share1 + share3, paid.input_value - paid_out);
    }
    // Five outputs in random order: eight equal orders would be a failed shuffle.
    EXPECT_GT(orders.size(), 1U);
}

TEST_F(SendRpcTest, FundRawTransactionKeepsOutputsAndAddsChange)
{
    const std::string to{ForeignAddress(20)};
    CMutableTransaction raw;
    raw.vout.emplace_back(COIN, ScriptForDestination(DecodeAddress(to)));
    raw.vout.emplace_back(COIN / 2, ScriptForDestination(DecodeAddress(ForeignAddress(21))));
    const std::string hex{EncodeTxHex(CTransaction{raw})};

    const UniValue funded{Call("payer", "fundrawtransaction", Json(R"([")" + hex + R"(", {"subtractFeeFromOutputs": [0], "changePosition": 2}])"))};
    EXPECT_EQ(funded.get_keys(), (std::vector<std::string>{"hex", "fee", "changepos"}));
    EXPECT_EQ(funded["changepos"].getInt<int>(), 2);
    CMutableTransaction decoded;
    ASSERT_TRUE(DecodeTxHex(decoded, funded["hex"].get_str(), /*try_legacy=*/true, /*try_extended=*/false));
    ASSERT_EQ(decoded.vout.size(), 3U);
    const CAmount fee{AmountFromJson(funded["fee"])};
    EXPECT_GT(fee, 0);
    EXPECT_EQ(decoded.vout[0], (CTxOut{COIN - fee, raw.vout[0].scriptPubKey}));
    EXPECT_EQ(decoded.vout[1], raw.vout[1]);
    // Unsigned, not stored.
    for (const CTxIn& in : decoded.vin) EXPECT_TRUE(in.scriptWitness.IsNull() && in.scriptSig.empty());
    EXPECT_EQ(WITH_LOCK(payer->cs_wallet, return payer->GetWalletTx(decoded.GetHash())), nullptr);

    // The snake_case spelling of the fee instruction has no effect here: the sender pays.
    const UniValue sender_pays{Call("payer", "fundrawtransaction", Json(R"([")" + hex + R"(", {"subtract_fee_from_outputs": [0]}])"))};
    CMutableTransaction plain;
    ASSERT_TRUE(DecodeTxHex(plain, sender_pays["hex"].get_str(), true, false));
    EXPECT_EQ(std::count(plain.vout.begin(), plain.vout.end(), raw.vout[0]), 1);

    struct Case {
        std::string params;
        std::pair<int, std::string> error;
    };
    CMutableTransaction empty;
    const std::string no_outputs{EncodeTxHex(CTransaction{empty})};
    const std::vector<Case> cases{
        {R"(["zz"])", {-22, "TX decode failed"}},
        {R"([")" + hex + R"(", null, true])", {-22, "TX decode failed"}},
        {R"([")" + no_outputs + R"(", null, false])", {-8, "TX must have at least one output"}},
        {R"([")" + hex + R"(", {"subtractFeeFromOutputs": ["dummy", 0]}])", {-8, "Invalid parameter 'subtract fee from output', duplicated position: 0"}},
        {R"([")" + hex + R"(", {"subtractFeeFromOutputs": [2]}])", {-8, "Invalid parameter 'subtract fee from output', position too large: 2"}},
        {R"([")" + hex + R"(", "text"])", {-3, "JSON value of type string is not of expected type object"}},
        {R"([")" + hex + R"(", {"max_tx_weight": 259}])", {-4, "Maximum transaction weight must be between 260 and 2392000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Error("payer", "fundrawtransaction", c.params), c.error);
    }
}

TEST_F(SendRpcTest, PaymentsTheChainCanNeverAcceptAreRefusedBeforeAnythingChanges)
{
    const std::string good{ForeignAddress(40)};
    const UniValue bumpable{Call("payer", "sendtoaddress", Json(R"([")" + good + R"(", 1])"))};
    ASSERT_TRUE(IsTxidText(bumpable)) << bumpable.write();
    const std::string only{" cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"};
    struct Kind {
        std::string name;
        std::string key, value; // the outputs entry
        CScript script;
        std::pair<int, std::string> error;
    };
    const auto address_kind = [&](std::string name, const CTxDestination& dest) {
        const std::string address{EncodeAddress(dest)};
        return Kind{std::move(name), address, "1", ScriptForDestination(dest), {-5, "Address " + address + only}};
    };
    // Taproot addresses do not decode on this chain; their refusal is shown where they do.
    const std::vector<Kind> kinds{
        address_kind("key hash", PKHash{uint160{std::vector<unsigned char>(20, 41)}}),
        address_kind("script hash", ScriptHash{uint160{std::vector<unsigned char>(20, 42)}}),
        address_kind("witness script hash", WitnessV0ScriptHash{uint256{std::vector<unsigned char>(32, 43)}}),
        {"data", "data", R"("00ff")", CScript() << OP_RETURN << std::vector<unsigned char>{0x00, 0xff},
         {-8, "Data outputs cannot be created on this chain"}},
    };
    // Each command with the refused output beside a good one where it takes several, and asking for
    // its inputs to be locked where it can.
    const auto outputs = [&](const Kind& k) { return R"({")" + good + R"(": 1, ")" + k.key + R"(": )" + k.value + "}"; };
    const auto raw_hex = [&](const Kind& k) {
        CMutableTransaction raw;
        raw.vout.emplace_back(COIN, ScriptForDestination(DecodeAddress(good)));
        raw.vout.emplace_back(k.key == "data" ? 0 : COIN, k.script);
        return EncodeTxHex(CTransaction{raw});
    };
    const std::string lock{R"({"lock_unspents": true})"};
    const std::string txid{bumpable.get_str()};
    struct Command {
        std::string method;
        std::function<std::string(const Kind&)> params;
    };
    const std::vector<Command> commands{
        {"sendtoaddress", [&](const Kind& k) { return R"([")" + k.key + R"(", )" + (k.key == "data" ? "20" : "1") + "]"; }},
        {"sendmany", [&](const Kind& k) { return R"(["", )" + outputs(k) + "]"; }},
        {"send", [&](const Kind& k) { return "[" + outputs(k) + ", null, null, null, " + lock + "]"; }},
        {"sendall", [&](const Kind& k) {
             const std::string recipients{k.key == "data" ? R"([")" + good + R"(", {"data": "00ff"}])" : R"([")" + k.key + R"("])"};
             return "[" + recipients + ", null, null, null, " + lock + "]";
         }},
        {"fundrawtransaction", [&](const Kind& k) { return R"([")" + raw_hex(k) + R"(", {"lockUnspents": true}])"; }},
        {"walletcreatefundedpsvt", [&](const Kind& k) { return "[[], " + outputs(k) + R"(, 0, {"lockUnspents": true}])"; }},
        {"bumpfee", [&](const Kind& k) { return R"([")" + txid + R"(", {"outputs": )" + outputs(k) + "}]"; }},
        {"psvtbumpfee", [&](const Kind& k) { return R"([")" + txid + R"(", {"outputs": )" + outputs(k) + "}]"; }},
    };

    const auto state = [&] { return RefusalState(); };
    const std::string before{state()};
    for (const Command& command : commands) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(command.method + " to " + kind.name);
            EXPECT_EQ(Error("payer", command.method, command.params(kind)), kind.error);
            EXPECT_EQ(state(), before);
        }
    }
    // A change address the chain refuses would freeze the change the same way.
    const Kind& script_hash{kinds[1]};
    const std::vector<std::pair<std::string, std::string>> change_cases{
        {"send", R"([{")" + good + R"(": 1}, null, null, null, {"change_address": ")" + script_hash.key + R"("}])"},
        {"fundrawtransaction", R"([")" + EncodeTxHex(CTransaction{CMutableTransaction{}}) + R"(", {"changeAddress": ")" + script_hash.key + R"("}])"},
    };
    for (const auto& [method, params] : change_cases) {
        SCOPED_TRACE(method + " with change to a script hash");
        EXPECT_EQ(Error("payer", method, params), script_hash.error);
        EXPECT_EQ(state(), before);
    }

    // Key hash, ML-DSA-44, ML-DSA-87 and ML-DSA policy addresses are paid as before.
    std::vector<uint256> key_hashes;
    for (unsigned char i = 1; i <= 3; ++i) key_hashes.push_back(uint256{std::vector<unsigned char>(32, i)});
    const std::vector<CScript> payable{
        ScriptForDestination(DecodeAddress(good)),
        ModernSigScript(key_hashes[0], 1, 1),
        ModernSigScript(key_hashes[1], 1, 2),
        *ModernPolicyScript(2, key_hashes, 1, 2),
    };
    UniValue amounts{UniValue::VOBJ};
    for (const CScript& script : payable) {
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(script, dest));
        amounts.pushKV(EncodeAddress(dest), 1);
    }
    const UniValue paid{Call("payer", "sendmany", Params({"", amounts}))};
    ASSERT_TRUE(IsTxidText(paid)) << paid.write();
    const SendRecord record{Record(paid.get_str())};
    for (const CScript& script : payable) {
        EXPECT_EQ(std::count(record.tx->vout.begin(), record.tx->vout.end(), CTxOut{COIN, script}), 1) << HexStr(std::span<const unsigned char>{script.data(), script.size()});
    }
    EXPECT_TRUE(WITH_LOCK(::cs_main, return node.Context().mempool->exists(GenTxid::Txid(record.tx->GetHash().ToUint256()))));
}

TEST_F(SendRpcTest, InputsTheChainSpentAreRefusedInputsSpentInThePoolMayBeSpentAgain)
{
    const std::string to{ForeignAddress(50)};
    // One payment mined, one still in the pool: an input of each.
    const UniValue mined{Call("payer", "sendtoaddress", Json(R"([")" + to + R"(", 1])"))};
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {Record(mined.get_str()).tx}), nullptr);
    node.SyncNotifications();
    ASSERT_EQ(CallWallet("payer", "gettransaction", Params({mined}))["confirmations"].getInt<int>(), 1);
    const UniValue pooled{Call("payer", "sendtoaddress", Json(R"([")" + to + R"(", 1])"))};
    const COutPoint spent_in_chain{Record(mined.get_str()).tx->vin.at(0).prevout};
    const COutPoint spent_in_pool{Record(pooled.get_str()).tx->vin.at(0).prevout};

    const auto input = [](const COutPoint& o) {
        return R"({"txid": ")" + o.hash.GetHex() + R"(", "vout": )" + std::to_string(o.n) + "}";
    };
    const auto raw_hex = [&](const std::vector<COutPoint>& inputs) {
        CMutableTransaction raw;
        for (const COutPoint& o : inputs) raw.vin.emplace_back(o);
        raw.vout.emplace_back(COIN, ScriptForDestination(DecodeAddress(to)));
        return EncodeTxHex(CTransaction{raw});
    };
    struct Case {
        std::string name, method;
        std::function<std::string(const COutPoint&)> params;
    };
    // Each asks for its inputs to be locked, which a refusal must not do either.
    const std::vector<Case> cases{
        {"send inputs", "send", [&](const COutPoint& o) {
             return R"([{")" + to + R"(": 1}, null, null, null, {"inputs": [)" + input(o) + R"(], "lock_unspents": true}])";
         }},
        {"fundrawtransaction inputs", "fundrawtransaction", [&](const COutPoint& o) {
             return R"([")" + raw_hex({o}) + R"(", {"lockUnspents": true}])";
         }},
        {"an input_weights entry, which preselects its outpoint", "fundrawtransaction", [&](const COutPoint& o) {
             return R"([")" + raw_hex({}) + R"(", {"lockUnspents": true, "input_weights": [{"txid": ")" + o.hash.GetHex() +
                    R"(", "vout": )" + std::to_string(o.n) + R"(, "weight": 300}]}])";
         }},
        {"walletcreatefundedpsvt inputs", "walletcreatefundedpsvt", [&](const COutPoint& o) {
             return "[[" + input(o) + R"(], [{")" + to + R"(": 1}], 0, {"lockUnspents": true}])";
         }},
    };
    const std::pair<int, std::string> refused{
        -8, "Input not available. UTXO (" + spent_in_chain.hash.GetHex() + ":" + std::to_string(spent_in_chain.n) + ") was already spent."};
    const std::string before{RefusalState()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Error("payer", c.method, c.params(spent_in_chain)), refused);
        EXPECT_EQ(RefusalState(), before);
    }
    // The builder refuses it for every other caller too (the node's wallet interface, and
    // sendtoaddress and sendmany through their coin control), before a change key is reserved.
    wallet::CCoinControl control;
    control.Select(spent_in_chain);
    const util::Result<wallet::CreatedTransactionResult> built{
        wallet::CreateTransaction(*payer, {wallet::CRecipient{DecodeAddress(to), COIN, false}}, std::nullopt, control)};
    ASSERT_FALSE(built);
    EXPECT_EQ(util::ErrorString(built).original, refused.second);
    EXPECT_EQ(RefusalState(), before);

    // Spending again what only a transaction in the pool spends is how a payment is replaced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(Call("payer", c.method, Json(c.params(spent_in_pool))));
    }
}

TEST_F(SendRpcTest, ChangeTheChainRefusesFailsOnlyPaymentsThatNeedChange)
{
    // As -changetype=bech32 in a wallet whose bech32 change descriptor (set up before the output
    // rule) is a witness script hash.
    const CExtKey root{WalletTestRootKey(0x61)};
    FlatSigningProvider keys;
    std::string parse_error;
    auto parsed{ParseDescriptor("wsh(pk(" + EncodeExtendedKey(root) + "/1/*))", keys, parse_error, /*require_checksum=*/false)};
    ASSERT_EQ(parsed.size(), 1U) << parse_error;
    {
        LOCK(payer->cs_wallet);
        wallet::WalletDescriptor desc;
        desc.descriptor = std::move(parsed.front());
        desc.id = DescriptorIdHash(*desc.descriptor);
        wallet::DescriptorScriptPubKeyMan* wsh{payer->AddWalletDescriptor(desc, keys, "", /*internal=*/true)};
        ASSERT_NE(wsh, nullptr);
        payer->AddActiveScriptPubKeyMan(wsh->GetID(), OutputType::BECH32, /*internal=*/true);
        payer->m_default_change_type = OutputType::BECH32;
    }
    const std::string to{ForeignAddress(51)};
    const std::string before{RefusalState()};
    EXPECT_EQ(Error("payer", "sendtoaddress", R"([")" + to + R"(", 1])"),
              (std::pair<int, std::string>{-6, "The wallet's bech32 change addresses cannot be paid on this chain: only key-hash witness and "
                                               "ML-DSA outputs are allowed"}));
    EXPECT_EQ(RefusalState(), before);

    // A payment of a whole coin has no change: it goes through.
    const UniValue coins{CallWallet("payer", "listunspent")};
    const UniValue& coin{coins[0]};
    const UniValue sent{Call("payer", "send", Json(R"([{")" + to + R"(": )" + coin["amount"].write() +
                                                   R"(}, null, null, null, {"inputs": [{"txid": ")" + coin["txid"].get_str() +
                                                   R"(", "vout": )" + coin["vout"].write() + R"(}], "subtract_fee_from_outputs": [0]}])"))};
    EXPECT_TRUE(sent["complete"].get_bool());
    EXPECT_EQ(Record(sent["txid"].get_str()).tx->vout.size(), 1U);
}

TEST_F(SendRpcTest, LoadingLeavesDescriptorsTheChainRefusesInactive)
{
    // Receive and change descriptors of bech32 type made active by a wallet from before the output rule.
    const CExtKey root{WalletTestRootKey(0x62)};
    std::vector<std::string> stored;
    for (const bool internal : {false, true}) {
        FlatSigningProvider keys;
        std::string parse_error;
        auto parsed{ParseDescriptor("wsh(pk(" + EncodeExtendedKey(root) + (internal ? "/1/*))" : "/0/*))"), keys, parse_error,
                                    /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1U) << parse_error;
        LOCK(payer->cs_wallet);
        wallet::WalletDescriptor desc;
        desc.descriptor = std::move(parsed.front());
        desc.id = DescriptorIdHash(*desc.descriptor);
        wallet::DescriptorScriptPubKeyMan* wsh{payer->AddWalletDescriptor(desc, keys, "", internal)};
        ASSERT_NE(wsh, nullptr);
        payer->AddActiveScriptPubKeyMan(wsh->GetID(), OutputType::BECH32, internal);
        std::string text;
        ASSERT_TRUE(wsh->GetDescriptorString(text, /*priv=*/false));
        stored.push_back(text);
    }
    Unload(std::move(payer));
    payer = Load("payer");
    ASSERT_TRUE(payer) << error.original;
    std::vector<std::string> warned;
    for (const bilingual_str& warning : warnings) warned.push_back(warning.original);
    EXPECT_EQ(warned, (std::vector<std::string>{
                          "Descriptor " + stored[0] + " is not active: its outputs cannot be created on this chain",
                          "Descriptor " + stored[1] + " is not active: its outputs cannot be created on this chain",
                      }));
    // Still held (its coins from before the rule would show), never handed out.
    const UniValue listed{CallWallet("payer", "listdescriptors")};
    for (const UniValue& d : listed["descriptors"].get_values()) {
        if (d["desc"].get_str().starts_with("wsh(")) {
            EXPECT_FALSE(d["active"].get_bool()) << d.write();
        }
    }
    const std::pair<int, std::string> none{-12, "Error: No bech32 addresses available."};
    EXPECT_EQ(Error("payer", "getnewaddress", R"(["", "bech32"])"), none);
    EXPECT_EQ(Error("payer", "getrawchangeaddress", R"(["bech32"])"), none);
    // Payments get change of the wallet's other kinds.
    const UniValue paid{Call("payer", "sendtoaddress", Json(R"([")" + ForeignAddress(52) + R"(", 1])"))};
    for (const CTxOut& out : Record(paid.get_str()).tx->vout) {
        EXPECT_TRUE(IsAllowedOutputScript(out.scriptPubKey, /*in_coinbase=*/false));
    }
}

TEST(SendRpcHelp, HelpTextsMatchTheirGoldenFiles)
{
    for (RPCHelpMan (*command)() : {&wallet::sendtoaddress, &wallet::sendmany, &wallet::fundrawtransaction}) {
        const RPCHelpMan help{command()};
        SCOPED_TRACE(help.m_name);
        EXPECT_EQ(help.ToString(), ReadHelpGolden(help.m_name));
    }
}

TEST(SendRpcHelp, SharedFundingOptionsReadAlike)
{
    const std::string modes{
        "unset, economical, conservative \n"
        "unset means no mode set (economical mode is used if the transaction is replaceable;\n"
        "otherwise, conservative mode is used). \n"
        "economical estimates use a shorter time horizon, making them more\n"
        "responsive to short-term drops in the prevailing fee market. This mode\n"
        "potentially returns a lower fee rate estimate.\n"
        "conservative estimates use a longer time horizon, making them\n"
        "less responsive to short-term drops in the prevailing fee market. This mode\n"
        "potentially returns a higher fee rate estimate.\n"};
    const std::vector<RPCArg> shared{wallet::FundingOptionsHelp()};
    ASSERT_EQ(shared.size(), 4U);
    EXPECT_EQ(shared[0].m_names, "conf_target");
    EXPECT_TRUE(shared[0].m_opts.also_positional);
    EXPECT_EQ(shared[1].m_names, "estimate_mode");
    EXPECT_TRUE(shared[1].m_opts.also_positional);
    EXPECT_EQ(shared[1].m_description, "The fee estimate mode, must be one of (case insensitive):\n" + modes);
    EXPECT_EQ(shared[2].m_names, "replaceable");
    EXPECT_FALSE(shared[2].m_opts.also_positional);
    EXPECT_EQ(shared[3].m_names, "solving_data");
    ASSERT_EQ(shared[3].m_inner.size(), 3U);
    EXPECT_EQ(shared[3].m_inner[2].m_names, "descriptors");

    // The funding command lists them after its own options, with the same texts.
    const RPCHelpMan fund{wallet::fundrawtransaction()};
    const std::string text{fund.ToString()};
    for (const RPCArg& arg : shared) {
        SCOPED_TRACE(arg.m_names);
        const size_t line{text.find("\n" + arg.m_names + " ")};
        ASSERT_NE(line, std::string::npos);
        const std::string first_line{arg.m_description.substr(0, arg.m_description.find('\n'))};
        EXPECT_EQ(text.find(first_line, line), text.find('(', line) + text.substr(text.find('(', line)).find(')') + 2);
    }
    EXPECT_LT(text.find("\nsegwit_inputs_only "), text.find("\nconf_target "));
    const std::vector<RPCArg> outputs{wallet::OutputsHelp()};
    ASSERT_EQ(outputs.size(), 2U);
    EXPECT_EQ(outputs[0].m_type, RPCArg::Type::OBJ_USER_KEYS);
    EXPECT_EQ(outputs[1].m_inner.at(0).m_names, "data");
}

} // namespace
} // namespace wallet_rpc_send_tests

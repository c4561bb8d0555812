// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// bumpfee, psvtbumpfee and abandontransaction called through the wallet command table as the server
// calls them, over a regtest node and real SQLite wallets, every reply checked against its description.

#include <wallet/rpc/spend.h>
#include <wallet/rpc/transactions.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/util.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/peerman_fixture.h>
#include <test/util/wallet_rpc_payer.h>
#include <test/util/wallet.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_bumpfee_tests {
namespace {

using wallet::CWallet;

/**
 * A regtest node out of initial download whose descriptor wallet "payer" holds ten mature coinbases
 * of 50 COIN; a peer manager that is never started takes the wallet's broadcasts into the mempool.
 */
class BumpRpcTest : public FundedPayerRpcTest
{
protected:
    /** A payment of amount COIN to a foreign address, replaceable or not; its txid. */
    std::string Pay(const std::string& amount, bool replaceable, unsigned char fill = 1)
    {
        const UniValue txid{Call("payer", "sendtoaddress",
                                 R"([")" + ForeignAddress(fill) + R"(", )" + amount + R"(, null, null, false, )" +
                                     (replaceable ? "true" : "false") + "]")};
        return txid.isStr() ? txid.get_str() : std::string{};
    }

    bool InPool(const std::string& txid)
    {
        return WITH_LOCK(::cs_main, return node.Context().mempool->exists(GenTxid::Txid(*uint256::FromHex(txid))));
    }

    /** The payer's record of txid: its transaction and metadata (none when unknown). */
    std::optional<std::pair<CTransactionRef, std::map<std::string, std::string>>> Record(const std::string& txid)
    {
        LOCK(payer->cs_wallet);
        const wallet::CWalletTx* wtx{payer->GetWalletTx(Txid::FromUint256(*uint256::FromHex(txid)))};
        if (!wtx) return std::nullopt;
        return std::make_pair(wtx->m_tx, wtx->mapValue);
    }

    size_t RecordCount() { return WITH_LOCK(payer->cs_wallet, return payer->mapWallet.size()); }

};

TEST_F(BumpRpcTest, BumpReplacesMarksBothAndBroadcasts)
{
    const std::string original{Pay("1", /*replaceable=*/true)};
    ASSERT_TRUE(InPool(original));
    const UniValue reply{Call("payer", "bumpfee", R"([")" + original + R"("])")};
    ASSERT_TRUE(reply.isObject()) << reply.write();
    EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"txid", "origfee", "fee", "errors"}));
    EXPECT_LT(AmountFromJson(reply["origfee"]), AmountFromJson(reply["fee"]));
    EXPECT_EQ(reply["errors"].write(), "[]");
    const std::string bumped{reply["txid"].get_str()};
    EXPECT_NE(bumped, original);

    const auto old_record{Record(original)};
    const auto new_record{Record(bumped)};
    ASSERT_TRUE(old_record && new_record);
    EXPECT_EQ(old_record->second.at("replaced_by_txid"), bumped);
    EXPECT_EQ(new_record->second.at("replaces_txid"), original);
    // Every input of the original stays, all still signalling.
    for (const CTxIn& in : old_record->first->vin) {
        bool kept{false};
        for (const CTxIn& bumped_in : new_record->first->vin) kept |= bumped_in.prevout == in.prevout;
        EXPECT_TRUE(kept);
    }
    for (const CTxIn& in : new_record->first->vin) EXPECT_EQ(in.nSequence, 0xfffffffdU);
    EXPECT_TRUE(InPool(bumped));
    EXPECT_FALSE(InPool(original));

    // Bumping the replaced one again is the bumper's refusal, which names both.
    EXPECT_EQ(Error("payer", "bumpfee", R"([")" + original + R"("])"),
              (std::pair<int, std::string>{-4, "Cannot bump transaction " + original + " which was already bumped by transaction " + bumped}));
}

TEST_F(BumpRpcTest, OptionsShapeTheReplacement)
{
    // Not replaceable: sequences 0xfffffffe. An empty outputs object keeps the original's payee.
    const std::string first{Pay("1", true, 2)};
    const UniValue plain{Call("payer", "bumpfee", R"([")" + first + R"(", {"replaceable": false, "outputs": {}}])")};
    ASSERT_TRUE(plain.isObject());
    const auto record{Record(plain["txid"].get_str())};
    ASSERT_TRUE(record);
    for (const CTxIn& in : record->first->vin) EXPECT_EQ(in.nSequence, 0xfffffffeU);
    const CScript payee{ScriptForDestination(DecodeAddress(ForeignAddress(2)))};
    bool paid{false};
    for (const CTxOut& out : record->first->vout) paid |= out == CTxOut{COIN, payee};
    EXPECT_TRUE(paid);

    // New outputs replace the old ones; a given rate sets the fee.
    const std::string second{Pay("1", true, 3)};
    const std::string other{ForeignAddress(4)};
    const UniValue moved{Call("payer", "bumpfee", R"([")" + second + R"(", {"fee_rate": 25, "outputs": [{")" + other + R"(": 0.5}]}])")};
    ASSERT_TRUE(moved.isObject());
    const auto moved_record{Record(moved["txid"].get_str())};
    ASSERT_TRUE(moved_record);
    bool to_other{false};
    for (const CTxOut& out : moved_record->first->vout) {
        to_other |= out == CTxOut{COIN / 2, ScriptForDestination(DecodeAddress(other))};
        EXPECT_NE(out.scriptPubKey, ScriptForDestination(DecodeAddress(ForeignAddress(3))));
    }
    EXPECT_TRUE(to_other);
    const CAmount fee{AmountFromJson(moved["fee"])};
    const int64_t vsize{(GetTransactionWeight(*moved_record->first) + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR};
    EXPECT_GE(fee, 25 * vsize);
    EXPECT_LT(fee, 26 * vsize);
}

TEST_F(BumpRpcTest, RefusalsComeInTheirOrder)
{
    ASSERT_TRUE(CreateNew("locked", wallet::WALLET_FLAG_DESCRIPTORS, "secret")) << error.original;
    ASSERT_TRUE(CreateNew("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)) << error.original;
    const std::string rbf{Pay("1", true, 5)};
    const std::string final_tx{Pay("1", false, 6)};
    const std::string unknown(64, 'a');
    const std::string locked_text{"Error: Please enter the wallet passphrase with walletpassphrase first."};
    const std::string incompatible{"The options 'outputs' and 'original_change_index' are incompatible. You can only either specify "
                                   "a new set of outputs, or designate a change output to be recycled."};
    const std::string out{R"([{")" + ForeignAddress(7) + R"(": 0.1}])"};
    struct Case {
        std::string wallet, method, params;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        // The private-keys check comes before the txid is even read.
        {"watch", "bumpfee", R"(["x"])",
         {-4, "bumpfee is not available with wallets that have private keys disabled. Use psvtbumpfee instead."}},
        {"watch", "psvtbumpfee", R"(["x"])", {-8, "txid must be of length 64 (not 1, for 'x')"}},
        {"watch", "psvtbumpfee", R"([")" + unknown + R"("])", {-5, "Invalid or non-wallet transaction id"}},
        {"payer", "bumpfee", R"([")" + unknown.substr(1) + R"("])", {-8, "txid must be of length 64 (not 63, for '" + unknown.substr(1) + "')"}},
        {"payer", "bumpfee", R"([")" + std::string(63, 'a') + R"(g"])", {-8, "txid must be hexadecimal string (not '" + std::string(63, 'a') + "g')"}},
        // Option kinds in byte order of the keys, then unknown keys.
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"replaceable": 1, "conf_target": "6"}])",
         {-3, "JSON value of type string for field conf_target is not of expected type number"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"nonsense": 1, "replaceable": 1}])",
         {-3, "JSON value of type number for field replaceable is not of expected type bool"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"nonsense": 1, "confTarget": 1}])", {-3, "Unexpected key nonsense"}},
        // The deprecated spelling is read as the target (no estimator here: no target is in range).
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"confTarget": 6}])", {-8, "Invalid conf_target, must be between 1 and 0"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"confTarget": 6, "conf_target": 6}])",
         {-8, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is deprecated)."}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"replaceable": null}])", {-3, "JSON value of type null is not of expected type bool"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"fee_rate": 1, "conf_target": 6}])",
         {-8, "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for automatic "
              "fee estimation, or an explicit fee rate."}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"outputs": []}])", {-8, "Invalid parameter, output argument cannot be an empty array"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"outputs": [{"nonsense": 1}]}])", {-5, "Invalid Veldrin address: nonsense"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"original_change_index": -1}])", {-1, "JSON integer out of range"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"original_change_index": 0.5}])", {-1, "JSON integer out of range"}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"outputs": )" + out + R"(, "original_change_index": 0}])", {-8, incompatible}},
        {"payer", "bumpfee", R"([")" + rbf + R"(", {"original_change_index": 7}])", {-8, "Change position is out of range"}},
        // Replaceability comes before the unlock check and the bumper; switched off, the bumper decides.
        {"payer", "bumpfee", R"([")" + final_tx + R"("])", {-4, "Transaction is not VEP 125 replaceable"}},
        {"payer", "psvtbumpfee", R"([")" + final_tx + R"("])", {-4, "Transaction is not VEP 125 replaceable"}},
        {"payer", "bumpfee", R"([")" + final_tx + R"(", {"require_replacable": null}])",
         {-3, "JSON value of type null is not of expected type bool"}},
        {"payer", "bumpfee", R"([")" + final_tx + R"(", {"require_replacable": false, "outputs": )" + out +
                                 R"(, "original_change_index": 0}])", {-8, incompatible}},
        {"payer", "bumpfee", R"([")" + unknown + R"("])", {-5, "Invalid or non-wallet transaction id"}},
        // The unlock check comes before the bumper, for both commands.
        {"locked", "bumpfee", R"([")" + unknown + R"("])", {-13, locked_text}},
        {"locked", "psvtbumpfee", R"([")" + unknown + R"("])", {-13, locked_text}},
        {"nosuchwallet", "bumpfee", R"([")" + unknown + R"("])", {-18, "Requested wallet does not exist or is not loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.method + " " + c.params);
        EXPECT_EQ(Error(c.wallet, c.method, c.params), c.error);
    }
    // A rate that does not beat the original by the increment: the bumper's message as -8.
    const std::pair<int, std::string> low{Error("payer", "bumpfee", R"([")" + rbf + R"(", {"fee_rate": 1}])")};
    EXPECT_EQ(low.first, -8);
    EXPECT_EQ(low.second.rfind("Insufficient total fee ", 0), 0U) << low.second;
    // None of the refusals changed anything.
    EXPECT_TRUE(InPool(rbf));
    EXPECT_FALSE(Record(rbf)->second.contains("replaced_by_txid"));

    // A mined transaction: the bumper finds its first input spent before it looks at the depth, and
    // that status has no code of its own.
    const auto mined{Record(rbf)};
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {mined->first}), nullptr);
    node.SyncNotifications();
    const COutPoint& first_input{mined->first->vin.at(0).prevout};
    EXPECT_EQ(Error("payer", "bumpfee", R"([")" + rbf + R"("])"),
              (std::pair<int, std::string>{-1, first_input.hash.GetHex() + ":" + std::to_string(first_input.n) + " is already spent"}));
}

TEST_F(BumpRpcTest, PsvtBumpChangesNothing)
{
    const std::string original{Pay("1", true, 8)};
    const size_t records{RecordCount()};
    std::string first_psvt;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const UniValue reply{Call("payer", "psvtbumpfee", R"([")" + original + R"(", {"fee_rate": 30}])")};
        ASSERT_TRUE(reply.isObject());
        EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"psvt", "origfee", "fee", "errors"}));
        EXPECT_LT(AmountFromJson(reply["origfee"]), AmountFromJson(reply["fee"]));
        PartiallySignedTransaction psvt;
        std::string decode_error;
        ASSERT_TRUE(ParsePsvtBase64(psvt, reply["psvt"].get_str(), decode_error)) << decode_error;
        ASSERT_TRUE(psvt.tx);
        // Unsigned: nothing final in any input.
        for (const PSVTInput& in : psvt.inputs) {
            EXPECT_TRUE(in.final_scriptSig.empty());
            EXPECT_TRUE(in.final_scriptwitness.IsNull());
        }
        EXPECT_EQ(RecordCount(), records);
        EXPECT_FALSE(Record(original)->second.contains("replaced_by_txid"));
        EXPECT_TRUE(InPool(original));
        EXPECT_FALSE(InPool(psvt.tx->GetHash().GetHex()));
    }
}

/** Commits a payment of amount to the payer's own new address spending exactly `from`; its txid. */
Txid SpendOwnOutput(CWallet& w, const COutPoint& from, CAmount amount)
{
    const util::Result<CTxDestination> dest{w.GetNewDestination(OutputType::BECH32, "")};
    EXPECT_TRUE(dest);
    wallet::CCoinControl control;
    control.m_add_inputs = false;
    control.m_include_unsafe = true;
    control.Select(from);
    const util::Result<wallet::CreatedTransactionResult> made{
        wallet::CreateTransaction(w, {wallet::CRecipient{*dest, amount, /*subtract=*/true}}, std::nullopt, control)};
    EXPECT_TRUE(made) << (made ? "" : util::ErrorString(made).original);
    if (!made) return Txid{};
    w.CommitTransaction(made->tx, {}, {});
    return made->tx->GetHash();
}

/** The output of tx paying amount (to the payer); its outpoint. */
COutPoint OutputOf(const CTransaction& tx, CAmount amount)
{
    for (uint32_t n = 0; n < tx.vout.size(); ++n) {
        if (tx.vout[n].nValue == amount) return COutPoint{tx.GetHash(), n};
    }
    ADD_FAILURE() << "no output of " << amount;
    return COutPoint{};
}

TEST_F(BumpRpcTest, AbandonTakesDescendantsAlongAndRefusesLiveTransactions)
{
    // A parent paying the payer 5 COIN, its child and grandchild, all the payer's.
    const util::Result<CTxDestination> own{payer->GetNewDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(own);
    const UniValue parent_id{Call("payer", "sendtoaddress", R"([")" + EncodeAddress(*own) + R"(", 5])")};
    ASSERT_TRUE(parent_id.isStr());
    const CTransactionRef parent{Record(parent_id.get_str())->first};
    const Txid child{SpendOwnOutput(*payer, OutputOf(*parent, 5 * COIN), 5 * COIN)};
    const CTransactionRef child_tx{Record(child.GetHex())->first};
    const Txid grandchild{SpendOwnOutput(*payer, COutPoint{child, 0}, child_tx->vout[0].nValue)};
    ASSERT_TRUE(InPool(grandchild.GetHex()));

    const std::string in_pool{R"([")" + parent_id.get_str() + R"("])"};
    EXPECT_EQ(Error("payer", "abandontransaction", in_pool), (std::pair<int, std::string>{-5, "Transaction not eligible for abandonment"}));

    // Out of the mempool (as after a restart without it): the three can be given up together.
    const CAmount before{AmountFromJson(Call("payer", "getbalance", "[]"))};
    WITH_LOCK(::cs_main, node.Context().mempool->removeRecursive(*parent, MemPoolRemovalReason::Expiry));
    node.SyncNotifications();
    EXPECT_TRUE(Call("payer", "abandontransaction", in_pool).isNull());
    for (const Txid& id : {parent->GetHash(), child, grandchild}) {
        LOCK(payer->cs_wallet);
        EXPECT_TRUE(payer->GetWalletTx(id)->isAbandoned()) << id.GetHex();
    }
    // The parent's inputs are spendable again: the balance is back above what was left after paying.
    EXPECT_GT(AmountFromJson(Call("payer", "getbalance", "[]")), before);
    // Again, or on a descendant already abandoned: null, nothing changes.
    EXPECT_TRUE(Call("payer", "abandontransaction", in_pool).isNull());
    EXPECT_TRUE(Call("payer", "abandontransaction", R"([")" + child.GetHex() + R"("])").isNull());

    // A confirmed transaction is refused; so are unknown and malformed ids.
    const std::string confirmed{Pay("1", true, 9)};
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {Record(confirmed)->first}), nullptr);
    node.SyncNotifications();
    const std::string bad(63, 'a');
    struct Case {
        std::string params;
        std::pair<int, std::string> error;
    };
    const std::vector<Case> cases{
        {R"([")" + confirmed + R"("])", {-5, "Transaction not eligible for abandonment"}},
        {R"([")" + std::string(64, 'b') + R"("])", {-5, "Invalid or non-wallet transaction id"}},
        {R"([")" + bad + R"("])", {-8, "txid must be of length 64 (not 63, for '" + bad + "')"}},
        {R"([")" + bad + R"(g"])", {-8, "txid must be hexadecimal string (not '" + bad + "g')"}},
        {R"([5])", {-3, "Wrong type passed:\n{\n    \"Position 1 (txid)\": \"JSON value of type number is not of expected type string\"\n}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Error("payer", "abandontransaction", c.params), c.error);
    }
}

} // namespace
} // namespace wallet_rpc_bumpfee_tests

namespace wallet_rpc_bumpfee_tests {
namespace {

TEST(BumpRpcHelp, OneBuilderTwoCommands)
{
    struct Case {
        RPCHelpMan (*build)();
        std::string name, first_key;
        bool psvt_piece;
    };
    const std::vector<Case> cases{
        {&wallet::bumpfee, "bumpfee", "txid", false},
        {&wallet::psvtbumpfee, "psvtbumpfee", "psvt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RPCHelpMan help{c.build()};
        EXPECT_EQ(help.m_name, c.name);
        const std::string text{help.ToString()};
        EXPECT_NE(text.find("\nBumps the fee of a transaction T, replacing it with a new transaction B.\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Returns a PSVT instead of creating and signing a new transaction.\n") != std::string::npos, c.psvt_piece);
        EXPECT_NE(text.find("\"" + c.first_key + "\""), std::string::npos);
        EXPECT_NE(text.find("\nBump the fee, get the new transaction's " + c.first_key + "\n> tarnwick-cli " + c.name + " \"" + EXAMPLE_TXID + "\"\n"), std::string::npos);
        // The increment the fee_rate help quotes is the default relay increment, per virtual byte.
        EXPECT_NE(text.find("Must be at least 1.000 token/vB higher than the current transaction fee rate."), std::string::npos);
        EXPECT_NE(text.find("WARNING: before version 0.21, fee_rate was in COIN/kvB. As of 0.21, fee_rate is in token/vB."), std::string::npos);
        // The options are documented in their order, after the txid.
        size_t at{text.find("\"txid\"")};
        ASSERT_NE(at, std::string::npos);
        for (const char* name : {"conf_target", "fee_rate", "replaceable", "require_replacable", "estimate_mode", "outputs",
                                 "original_change_index"}) {
            const size_t next{text.find(std::string{"\n"} + name + " ", at + 1)};
            EXPECT_NE(next, std::string::npos) << name;
            if (next != std::string::npos) at = next;
        }
    }
}

TEST(BumpRpcHelp, AbandonDescribesItsRule)
{
    const std::string text{wallet::abandontransaction().ToString()};
    EXPECT_EQ(text.rfind("abandontransaction \"txid\"\n\nMark in-wallet transaction <txid> as abandoned\n"
                         "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
                         "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
                         "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
                         "It has no effect on transactions which are already abandoned.\n",
                         0),
              0U)
        << text;
}

} // namespace
} // namespace wallet_rpc_bumpfee_tests

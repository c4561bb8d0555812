// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The balance, received-amount, coin-lock and unspent-output commands, called through the wallet
// command table as the server calls them (every reply checked against its description), over an
// in-process regtest node and real SQLite wallets paying each other.

#include <wallet/rpc/coins.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/amount.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet_rpc_caller.h>
#include <test/util/wallet.h>
#include <test/util/wallet_requests.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet_rpc_coins_tests {
namespace {

using wallet::CWallet;

//! The subsidy of every block these tests mine.
constexpr CAmount SUBSIDY{50 * COIN};

UniValue Arr(std::vector<UniValue> values)
{
    UniValue arr{UniValue::VARR};
    for (UniValue& v : values) arr.push_back(std::move(v));
    return arr;
}

UniValue Obj(std::vector<std::pair<std::string, UniValue>> members)
{
    UniValue obj{UniValue::VOBJ};
    for (auto& [key, value] : members) obj.pushKV(key, std::move(value));
    return obj;
}

UniValue Amount(CAmount amount) { return AmountToJson(amount); }

/** {"txid", "vout"} of an outpoint, as lockunspent takes it. */
UniValue OutpointArg(const COutPoint& outpoint)
{
    return Obj({{"txid", outpoint.hash.GetHex()}, {"vout", static_cast<int>(outpoint.n)}});
}

/**
 * A regtest node of its own, wallets made as createwallet makes them, and the wallet command table
 * reached through each wallet's endpoint. Coins come from blocks mined to a wallet's address and from
 * payments one wallet builds, signs and broadcasts to another.
 */
class CoinsRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    CoinsRpcTest() : WalletRpcCaller{0} {}

    /** A new descriptor wallet with keys, loaded; flags are added to the descriptor flag. */
    std::shared_ptr<CWallet> Create(const std::string& name, uint64_t flags = 0)
    {
        std::shared_ptr<CWallet> w{CreateNew(name, wallet::WALLET_FLAG_DESCRIPTORS | flags)};
        Assert(w);
        // The node has no peers to relay to: payments enter its pool directly.
        w->m_broadcast_transactions = false;
        return w;
    }

    static CTxDestination NewDest(CWallet& w, OutputType type, const std::string& label = "")
    {
        const util::Result<CTxDestination> dest{w.GetNewDestination(type, label)};
        Assert(dest.has_value());
        return *dest;
    }

    /** n blocks paying dest (a foreign script when none), then the wallets caught up. */
    void Mine(int n, const std::optional<CTxDestination>& dest = std::nullopt)
    {
        Assert(node.Mine(n, dest ? ScriptForDestination(*dest) : WalletTestForeignScript(3)));
        node.SyncNotifications();
    }

    /** The coinbase of the tip block. */
    COutPoint TipCoinbase() { return COutPoint{node.ReadBlock(*node.Tip()).vtx[0]->GetHash(), 0}; }

    /** Pays amount from `from` to dest at 2 tokens per vB, into the node's pool; the transaction. */
    CTransactionRef Pay(CWallet& from, const CTxDestination& dest, CAmount amount)
    {
        wallet::CCoinControl control;
        control.m_fee_rate = CFeeRate{2000};
        const auto built{wallet::CreateTransaction(from, {{dest, amount, false}}, std::nullopt, control)};
        Assert(built.has_value());
        from.CommitTransaction(built->tx, {}, {});
        Assert(node.AddToMempool(built->tx));
        node.SyncNotifications();
        return built->tx;
    }

    /** The reply; an error reply fails the test, with its text, by a std::runtime_error. */
    UniValue Call(const std::string& wallet_name, const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        try {
            return CallWallet(wallet_name, method, std::move(params));
        } catch (const UniValue& error) {
            throw std::runtime_error(method + ": " + error.write());
        }
    }

    std::pair<int, std::string> Error(const std::string& wallet_name, const std::string& method, UniValue params)
    {
        return WalletError(wallet_name, method, std::move(params));
    }

    /** The locked outpoints as listlockunspent reports them, in its order. */
    std::vector<COutPoint> Locked(const std::string& wallet_name)
    {
        std::vector<COutPoint> outpoints;
        const UniValue reply{Call(wallet_name, "listlockunspent")};
        for (const UniValue& entry : reply.get_values()) {
            EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"txid", "vout"}));
            const std::optional<Txid> txid{Txid::FromHex(entry["txid"].get_str())};
            EXPECT_TRUE(txid);
            if (txid) outpoints.emplace_back(*txid, entry["vout"].getInt<uint32_t>());
        }
        return outpoints;
    }

};

/** The outpoints of a listunspent reply, in its order. */
std::vector<COutPoint> Outpoints(const UniValue& reply)
{
    std::vector<COutPoint> outpoints;
    for (const UniValue& entry : reply.get_values()) {
        outpoints.emplace_back(*Txid::FromHex(entry["txid"].get_str()), entry["vout"].getInt<uint32_t>());
    }
    return outpoints;
}

std::set<COutPoint> OutpointSet(const UniValue& reply)
{
    const std::vector<COutPoint> list{Outpoints(reply)};
    return {list.begin(), list.end()};
}

/** The reply's entry for outpoint; fails the test when there is none. */
UniValue EntryOf(const UniValue& reply, const COutPoint& outpoint)
{
    for (const UniValue& entry : reply.get_values()) {
        if (entry["txid"].get_str() == outpoint.hash.GetHex() && entry["vout"].getInt<uint32_t>() == outpoint.n) return entry;
    }
    ADD_FAILURE() << "no entry for " << outpoint.ToString();
    return UniValue{};
}

/** The output of tx paying dest. */
COutPoint OutputTo(const CTransactionRef& tx, const CTxDestination& dest)
{
    const CScript script{ScriptForDestination(dest)};
    for (uint32_t i = 0; i < tx->vout.size(); ++i) {
        if (tx->vout[i].scriptPubKey == script) return COutPoint{tx->GetHash(), i};
    }
    ADD_FAILURE() << "no output to " << EncodeAddress(dest);
    return {};
}

/** Whether the descriptor text, checksum required, expands at position 0 to script. */
bool DescriptorGivesScript(const std::string& text, const CScript& script)
{
    FlatSigningProvider keys;
    std::string error;
    const std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
    if (descs.size() != 1) {
        ADD_FAILURE() << text << ": " << error;
        return false;
    }
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    return descs[0]->Expand(0, keys, scripts, out) && scripts == std::vector<CScript>{script};
}

TEST_F(CoinsRpcTest, BalancesOfMinedAndIncomingCoins)
{
    std::shared_ptr<CWallet> miner{Create("miner")};
    std::shared_ptr<CWallet> payee{Create("payee")};
    const CTxDestination mined{NewDest(*miner, OutputType::BECH32)};
    Mine(1, mined);
    Mine(COINBASE_MATURITY);
    // One more coinbase, still immature.
    Mine(1, mined);

    const UniValue before{Call("miner", "getbalances")};
    EXPECT_EQ(before.get_keys(), (std::vector<std::string>{"mine", "lastprocessedblock"}));
    EXPECT_EQ(before["mine"].write(), Obj({{"trusted", Amount(SUBSIDY)}, {"untrusted_pending", Amount(0)}, {"immature", Amount(SUBSIDY)}}).write());
    EXPECT_EQ(before["lastprocessedblock"].write(),
              Obj({{"hash", node.Tip()->GetBlockHash().GetHex()}, {"height", node.Tip()->nHeight}}).write());

    const CTxDestination incoming{NewDest(*payee, OutputType::MLDSA87)};
    const CTransactionRef payment{Pay(*miner, incoming, 10 * COIN)};
    CAmount fee{SUBSIDY - 10 * COIN};
    for (const CTxOut& out : payment->vout) {
        if (out.scriptPubKey != ScriptForDestination(incoming)) fee -= out.nValue;
    }
    ASSERT_GT(fee, 0);

    // The payee's coin is someone else's unconfirmed transaction: pending, not trusted. The payer's
    // change is its own and counts at once.
    const UniValue pending{Call("payee", "getbalances")};
    EXPECT_EQ(pending["mine"].write(), Obj({{"trusted", Amount(0)}, {"untrusted_pending", Amount(10 * COIN)}, {"immature", Amount(0)}}).write());
    EXPECT_EQ(Call("payee", "getunconfirmedbalance").write(), pending["mine"]["untrusted_pending"].write());
    EXPECT_EQ(Call("miner", "getunconfirmedbalance").write(), Amount(0).write());
    EXPECT_EQ(Call("miner", "getbalances")["mine"]["trusted"].write(), Amount(SUBSIDY - 10 * COIN - fee).write());

    struct Case {
        std::string wallet;
        UniValue params;
        CAmount amount;
    };
    const std::vector<Case> before_block{
        {"payee", Arr({}), 0},
        {"payee", Arr({"*"}), 0},
        {"payee", Arr({"*", 0}), 10 * COIN},
        {"miner", Arr({}), SUBSIDY - 10 * COIN - fee},
        // Received at any depth less what was paid at any depth; the immature coinbase never counts.
        {"miner", Arr({"*"}), SUBSIDY - 10 * COIN - fee},
        {"miner", Arr({"*", 0}), SUBSIDY - 10 * COIN - fee},
        {"miner", Arr({UniValue{}, UniValue{}}), SUBSIDY - 10 * COIN - fee},
    };
    for (const Case& c : before_block) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        EXPECT_EQ(Call(c.wallet, "getbalance", c.params).write(), Amount(c.amount).write());
    }

    Mine(1);
    EXPECT_EQ(Call("payee", "getbalances")["mine"].write(),
              Obj({{"trusted", Amount(10 * COIN)}, {"untrusted_pending", Amount(0)}, {"immature", Amount(0)}}).write());
    EXPECT_EQ(Call("payee", "getunconfirmedbalance").write(), Amount(0).write());
    const std::vector<Case> after_block{
        {"payee", Arr({}), 10 * COIN},
        {"payee", Arr({"*"}), 10 * COIN},
        {"payee", Arr({"*", 2}), 0},
        // The payment is one block deep and the mature coinbase 103; the payment is subtracted at any
        // depth, so a depth that leaves out the coinbase gives a negative figure.
        {"miner", Arr({"*", 103}), SUBSIDY - 10 * COIN - fee},
        {"miner", Arr({"*", 104}), -10 * COIN - fee},
    };
    for (const Case& c : after_block) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        EXPECT_EQ(Call(c.wallet, "getbalance", c.params).write(), Amount(c.amount).write());
    }
}

TEST_F(CoinsRpcTest, GetbalanceModesAndRefusals)
{
    std::shared_ptr<CWallet> plain{Create("plain")};
    std::shared_ptr<CWallet> reuse{Create("reuse", wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE)};
    Mine(1, NewDest(*plain, OutputType::BECH32));
    Mine(1, NewDest(*reuse, OutputType::BECH32));
    Mine(COINBASE_MATURITY);

    const std::string DUMMY{"dummy first argument must be excluded or set to \"*\"."};
    const std::string MINCONF{"getbalance minconf option is only currently supported if dummy is set to \"*\""};
    const std::string STAR_REUSE{"getbalance avoid_reuse flag is not supported if dummy is set to \"*\""};
    const std::string NO_FEATURE{"wallet does not have the \"avoid reuse\" feature enabled"};
    struct Case {
        std::string wallet;
        UniValue params;
        int code;
        std::string message; //!< the error, or the amount's JSON text
    };
    const std::string ONE{Amount(SUBSIDY).write()};
    const std::vector<Case> cases{
        {"plain", Arr({}), 0, ONE},
        {"plain", Arr({UniValue{}}), 0, ONE},
        {"plain", Arr({UniValue{}, UniValue{}}), 0, ONE},
        {"plain", Arr({"*"}), 0, ONE},
        {"plain", Arr({"*", 102}), 0, ONE},
        {"plain", Arr({"*", 103}), 0, Amount(0).write()},
        {"plain", Arr({""}), -32, DUMMY},
        {"plain", Arr({"**"}), -32, DUMMY},
        {"plain", Arr({UniValue{}, 1}), -8, MINCONF},
        {"plain", Arr({UniValue{}, 0}), -8, MINCONF},
        {"plain", Arr({UniValue{}, UniValue{}, UniValue{}, true}), -4, NO_FEATURE},
        {"plain", Arr({"*", 1, UniValue{}, true}), -4, NO_FEATURE},
        {"plain", Arr({UniValue{}, UniValue{}, UniValue{}, false}), 0, ONE},
        {"plain", Arr({"*", 1, false, false}), 0, ONE},
        {"plain", Arr({"*", 1, "yes"}), -3,
         "Wrong type passed:\n{\n    \"Position 3 (include_watchonly)\": \"JSON value of type string is not of expected type bool\"\n}"},
        {"plain", Arr({1}), -3, "Wrong type passed:\n{\n    \"Position 1 (dummy|account)\": \"JSON value of type number is not of expected type string\"\n}"},
        // Either name of the first argument.
        {"plain", Obj({{"account", "*"}}), 0, ONE},
        {"plain", Obj({{"dummy", ""}}), -32, DUMMY},
        {"reuse", Arr({}), 0, ONE},
        {"reuse", Arr({"*"}), -8, STAR_REUSE},
        {"reuse", Arr({"*", 1, UniValue{}, true}), -8, STAR_REUSE},
        {"reuse", Arr({"*", 1, UniValue{}, false}), 0, ONE},
        {"reuse", Arr({UniValue{}, 1, UniValue{}, false}), -8, MINCONF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params.write());
        if (c.code == 0) {
            EXPECT_EQ(Call(c.wallet, "getbalance", c.params).write(), c.message);
        } else {
            EXPECT_EQ(Error(c.wallet, "getbalance", c.params), (std::pair{c.code, c.message}));
        }
    }
}

TEST_F(CoinsRpcTest, UsedCoinsUnderAvoidReuse)
{
    std::shared_ptr<CWallet> miner{Create("miner")};
    std::shared_ptr<CWallet> reuse{Create("reuse", wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE)};
    Mine(2, NewDest(*miner, OutputType::BECH32));
    Mine(COINBASE_MATURITY);
    const CTxDestination dest{NewDest(*reuse, OutputType::BECH32, "twice")};
    Pay(*miner, dest, 5 * COIN);
    Mine(1);
    // Spending from the address marks it used; the change goes to a fresh change address.
    const CTransactionRef spend{Pay(*reuse, WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 7)}}, 1 * COIN)};
    Mine(1);
    const CTransactionRef again{Pay(*miner, dest, 3 * COIN)};
    Mine(1);
    CAmount change{0};
    for (const CTxOut& out : spend->vout) {
        if (WITH_LOCK(reuse->cs_wallet, return reuse->IsMine(out)) != wallet::ISMINE_NO) change += out.nValue;
    }
    ASSERT_GT(change, 0);

    const UniValue mine{Call("reuse", "getbalances")["mine"]};
    EXPECT_EQ(mine.get_keys(), (std::vector<std::string>{"trusted", "untrusted_pending", "immature", "used"}));
    EXPECT_EQ(mine["trusted"].write(), Amount(change).write());
    EXPECT_EQ(mine["used"].write(), Amount(3 * COIN).write());
    EXPECT_EQ(Call("reuse", "getbalance").write(), Amount(change).write());
    EXPECT_EQ(Call("reuse", "getbalance", Arr({UniValue{}, UniValue{}, UniValue{}, false})).write(), Amount(change + 3 * COIN).write());
    // A wallet without the flag has no "used" figure at all.
    EXPECT_EQ(Call("miner", "getbalances")["mine"].get_keys(), (std::vector<std::string>{"trusted", "untrusted_pending", "immature"}));

    // listunspent lists the coin at the used address too, marked; every entry says whether.
    const UniValue unspent{Call("reuse", "listunspent")};
    ASSERT_EQ(unspent.size(), 2U);
    EXPECT_TRUE(EntryOf(unspent, OutputTo(again, dest))["reused"].get_bool());
    for (const UniValue& entry : unspent.get_values()) {
        EXPECT_EQ(entry["reused"].get_bool(), entry["txid"].get_str() == again->GetHash().GetHex());
    }
    const UniValue miner_unspent{Call("miner", "listunspent")};
    for (const UniValue& entry : miner_unspent.get_values()) EXPECT_FALSE(entry.exists("reused"));
}

TEST_F(CoinsRpcTest, WatchOnlyFiguresOnlyWithLegacyWatchScripts)
{
    // A legacy wallet (built here: the node loads none) with one key and one watched script, paid once each.
    WalletTestDir legacy_dir;
    std::shared_ptr<CWallet> legacy{legacy_dir.MakeWallet("legacy", &node.Chain())};
    Mine(2);
    const CScript watched{ScriptForDestination(PKHash{GenerateRandomKey().GetPubKey()})};
    const CKey key{GenerateRandomKey()};
    const CScript own{ScriptForDestination(PKHash{key.GetPubKey()})};
    {
        LOCK(legacy->cs_wallet);
        legacy->InitWalletFlags(wallet::WALLET_FLAG_BLANK_WALLET);
        Assert(legacy->GetOrCreateLegacyScriptPubKeyMan());
        Assert(legacy->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, 1));
        legacy->SetLastBlockProcessedInMem(node.Tip()->nHeight, node.Tip()->GetBlockHash());
        legacy->AddToWallet(WalletTestTx({WalletTestForeignOutpoint(1)}, {{own, 7 * COIN}}),
                            wallet::TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight, 1});
    }
    {
        LOCK(context.wallets_mutex);
        context.wallets.push_back(legacy);
    }
    const auto forget{[&] {
        LOCK(context.wallets_mutex);
        std::erase(context.wallets, legacy);
    }};

    EXPECT_EQ(Call("legacy", "getbalances").get_keys(), (std::vector<std::string>{"mine", "lastprocessedblock"}));

    {
        LOCK(legacy->cs_wallet);
        Assert(legacy->ImportScriptPubKeys("watched", {watched}, /*have_solving_data=*/false, /*apply_label=*/true, 1));
        legacy->AddToWallet(WalletTestTx({WalletTestForeignOutpoint(2)}, {{watched, 2 * COIN}}),
                            wallet::TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight, 2});
    }
    const UniValue reply{Call("legacy", "getbalances")};
    EXPECT_EQ(reply.get_keys(), (std::vector<std::string>{"mine", "watchonly", "lastprocessedblock"}));
    EXPECT_EQ(reply["watchonly"].write(), Obj({{"trusted", Amount(2 * COIN)}, {"untrusted_pending", Amount(0)}, {"immature", Amount(0)}}).write());
    EXPECT_EQ(reply["mine"]["trusted"].write(), Amount(7 * COIN).write());

    // Watch-only coins join getbalance only when asked, as long as the wallet may hold private keys.
    EXPECT_EQ(Call("legacy", "getbalance").write(), Amount(7 * COIN).write());
    EXPECT_EQ(Call("legacy", "getbalance", Arr({UniValue{}, UniValue{}, true})).write(), Amount(9 * COIN).write());
    EXPECT_EQ(Call("legacy", "getbalance", Arr({"*", 1, true})).write(), Amount(9 * COIN).write());
    legacy->SetWalletFlag(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    EXPECT_EQ(Call("legacy", "getbalance").write(), Amount(9 * COIN).write());
    EXPECT_EQ(Call("legacy", "getbalance", Arr({UniValue{}, UniValue{}, false})).write(), Amount(7 * COIN).write());

    // listunspent shows the watched coin, not spendable and (no solving data) not solvable.
    const UniValue unspent{Call("legacy", "listunspent")};
    ASSERT_EQ(unspent.size(), 2U);
    for (const UniValue& entry : unspent.get_values()) {
        const bool is_watched{entry["scriptPubKey"].get_str() == HexStr(watched)};
        EXPECT_EQ(entry["spendable"].get_bool(), !is_watched);
        EXPECT_EQ(entry["solvable"].get_bool(), !is_watched);
        EXPECT_EQ(entry.exists("desc"), !is_watched);
        if (is_watched) {
            EXPECT_EQ(entry["label"].get_str(), "watched");
        }
    }
    forget();
}

TEST_F(CoinsRpcTest, ReceivedByAddressAndLabel)
{
    std::shared_ptr<CWallet> w{Create("w")};
    std::shared_ptr<CWallet> other{Create("other")};
    const CTxDestination miner{NewDest(*other, OutputType::BECH32)};
    const CTxDestination tabby1{NewDest(*w, OutputType::BECH32, "tabby")};
    const CTxDestination tabby2{NewDest(*w, OutputType::MLDSA87, "tabby")};
    const CTxDestination coinbase_dest{NewDest(*w, OutputType::MLDSA44, "mined")};
    const CTxDestination foreign{NewDest(*other, OutputType::BECH32, "theirs")};

    // An address of the default label that is never paid.
    NewDest(*w, OutputType::BECH32, "");
    {
        LOCK(w->cs_wallet);
        Assert(w->SetAddressBook(foreign, "shop", wallet::AddressPurpose::SEND));
    }

    Mine(3, miner);
    Mine(COINBASE_MATURITY);
    Pay(*other, tabby1, 4 * COIN);
    Mine(1);
    Pay(*other, tabby2, 6 * COIN);
    // A coinbase to the wallet, one block deep, mines the second payment too and takes its fee.
    Mine(1, coinbase_dest);
    const CAmount coinbase_value{node.ReadBlock(*node.Tip()).vtx[0]->vout[0].nValue};
    ASSERT_GT(coinbase_value, SUBSIDY);
    const CTransactionRef late{Pay(*other, tabby1, 1 * COIN)};

    const std::string T1{EncodeAddress(tabby1)};
    const std::string T2{EncodeAddress(tabby2)};
    const std::string CB{EncodeAddress(coinbase_dest)};
    struct Case {
        std::string method;
        UniValue params;
        int code;
        std::string message; //!< the error, or the amount's JSON text
    };
    const auto amount{[](CAmount a) { return Amount(a).write(); }};
    const std::vector<Case> cases{
        {"getreceivedbyaddress", Arr({T1}), 0, amount(4 * COIN)},
        {"getreceivedbyaddress", Arr({T1, 0}), 0, amount(5 * COIN)},
        {"getreceivedbyaddress", Arr({T1, 2}), 0, amount(4 * COIN)},
        {"getreceivedbyaddress", Arr({T1, 3}), 0, amount(0)},
        {"getreceivedbyaddress", Arr({T2}), 0, amount(6 * COIN)},
        {"getreceivedbyaddress", Arr({T2, 2}), 0, amount(0)},
        {"getreceivedbyaddress", Arr({CB}), 0, amount(0)},
        {"getreceivedbyaddress", Arr({CB, 1, true}), 0, amount(coinbase_value)},
        {"getreceivedbyaddress", Arr({CB, 2, true}), 0, amount(0)},
        {"getreceivedbylabel", Arr({"tabby"}), 0, amount(10 * COIN)},
        {"getreceivedbylabel", Arr({"tabby", 0}), 0, amount(11 * COIN)},
        {"getreceivedbylabel", Arr({"tabby", -5}), 0, amount(11 * COIN)},
        {"getreceivedbylabel", Arr({"mined", 0}), 0, amount(0)},
        {"getreceivedbylabel", Arr({"mined", 0, true}), 0, amount(coinbase_value)},
        {"getreceivedbylabel", Arr({""}), 0, amount(0)},
        {"getreceivedbyaddress", Arr({EncodeAddress(foreign)}), -4, "Address not found in wallet"},
        {"getreceivedbyaddress", Arr({"nonsense"}), -5, "Invalid Veldrin address"},
        {"getreceivedbyaddress", Arr({T1, 1.5}), -1, "JSON integer out of range"},
        {"getreceivedbylabel", Arr({"shop"}), -4, "Address not found in wallet"},
        {"getreceivedbylabel", Arr({"nosuch"}), -4, "Label not found in wallet"},
        {"getreceivedbylabel", Arr({"*"}), -11, "Invalid label name"},
        {"getreceivedbylabel", Arr({"tabby", 1.5}), -1, "JSON integer out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params.write());
        if (c.code == 0) {
            EXPECT_EQ(Call("w", c.method, c.params).write(), c.message);
        } else {
            EXPECT_EQ(Error("w", c.method, c.params), (std::pair{c.code, c.message}));
        }
    }

    // Spent outputs still count: the figure is what was received, not what is left.
    Mine(1);
    Pay(*w, foreign, 10 * COIN + 5 * COIN / 10);
    Mine(1);
    // Every coin of the label was spent; only the change is left.
    const UniValue left{Call("w", "listunspent")};
    ASSERT_EQ(left.size(), 1U);
    EXPECT_FALSE(left[0].exists("label"));
    EXPECT_EQ(Call("w", "getreceivedbylabel", Arr({"tabby"})).write(), amount(11 * COIN));
    EXPECT_EQ(Call("w", "getreceivedbyaddress", Arr({T1})).write(), amount(5 * COIN));
}

TEST_F(CoinsRpcTest, ReceivedByLabelNeedsALabelledEntry)
{
    std::shared_ptr<CWallet> w{Create("w")};
    // A change address carries no label: the default label has no entry yet.
    Assert(w->GetNewChangeDestination(OutputType::BECH32));
    EXPECT_EQ(Error("w", "getreceivedbylabel", Arr({""})), (std::pair{-4, std::string{"Label not found in wallet"}}));
    NewDest(*w, OutputType::BECH32, "");
    EXPECT_EQ(Call("w", "getreceivedbylabel", Arr({""})).write(), Amount(0).write());
}

TEST_F(CoinsRpcTest, DisconnectedCoinbaseNeverCounts)
{
    std::shared_ptr<CWallet> w{Create("w")};
    const CTxDestination dest{NewDest(*w, OutputType::BECH32)};
    const CBlockIndex* fork{node.Tip()};
    Mine(1, dest);
    EXPECT_EQ(Call("w", "getreceivedbyaddress", Arr({EncodeAddress(dest), 1, true})).write(), Amount(SUBSIDY).write());
    // A longer branch without the block leaves its coinbase at depth 0.
    ASSERT_NE(node.MineBranch(*fork, 2, WalletTestForeignScript(4), /*salt=*/1), nullptr);
    node.SyncNotifications();
    for (const int minconf : {0, -1, -100}) {
        SCOPED_TRACE(minconf);
        EXPECT_EQ(Call("w", "getreceivedbyaddress", Arr({EncodeAddress(dest), minconf, true})).write(), Amount(0).write());
    }
}

/** A wallet with three mature coinbases of its own, a payment of 2 COIN to itself in one confirmed
 *  transaction (which spent one of them), and a second wallet that mined for it. */
class LockUnspentTest : public CoinsRpcTest
{
protected:
    void SetUp() override
    {
        const CTxDestination mined{NewDest(*w, OutputType::BECH32)};
        for (int i = 0; i < 3; ++i) {
            Mine(1, mined);
            coinbases.push_back(TipCoinbase());
        }
        Mine(COINBASE_MATURITY);
        self_payment = Pay(*w, NewDest(*w, OutputType::MLDSA87), 2 * COIN);
        Mine(1);
        spent = self_payment->vin[0].prevout;
        std::erase(coinbases, spent);
        ASSERT_EQ(coinbases.size(), 2U);
    }

    std::shared_ptr<CWallet> w{Create("w")};
    std::vector<COutPoint> coinbases;
    CTransactionRef self_payment;
    COutPoint spent;
};

TEST_F(LockUnspentTest, EveryElementIsCheckedBeforeAnyLockChanges)
{
    const COutPoint a{coinbases[0]};
    const COutPoint b{coinbases[1]};
    const COutPoint paid{self_payment->GetHash(), 0};
    ASSERT_EQ(Call("w", "lockunspent", Arr({false, Arr({OutpointArg(b)})})).write(), "true");
    const std::vector<COutPoint> locked_before{b};

    const std::string unknown{WalletTestForeignOutpoint(9).hash.GetHex()};
    struct Case {
        std::string name;
        UniValue params;
        int code;
        std::string message;
    };
    // Each list starts with a good element, so a failure at the end must leave it untouched too.
    const auto with_good_first{[&](UniValue bad) { return Arr({OutpointArg(a), std::move(bad)}); }};
    const std::vector<Case> cases{
        {"not an object", Arr({false, with_good_first(5)}), -3, "JSON value of type number is not of expected type object"},
        {"no txid", Arr({false, with_good_first(Obj({{"vout", 0}}))}), -3, "Missing txid"},
        {"no vout", Arr({false, with_good_first(Obj({{"txid", unknown}}))}), -3, "Missing vout"},
        {"txid not a string", Arr({false, with_good_first(Obj({{"txid", 1}, {"vout", 0}}))}), -3,
         "JSON value of type number for field txid is not of expected type string"},
        {"vout as text", Arr({false, with_good_first(Obj({{"txid", unknown}, {"vout", "0"}}))}), -3,
         "JSON value of type string for field vout is not of expected type number"},
        {"short txid", Arr({false, with_good_first(Obj({{"txid", unknown.substr(1)}, {"vout", 0}}))}), -8,
         "txid must be of length 64 (not 63, for '" + unknown.substr(1) + "')"},
        {"txid not hex", Arr({false, with_good_first(Obj({{"txid", std::string(64, 'g')}, {"vout", 0}}))}), -8,
         "txid must be hexadecimal string (not '" + std::string(64, 'g') + "')"},
        {"fractional vout", Arr({false, with_good_first(Obj({{"txid", unknown}, {"vout", 1.5}}))}), -1, "JSON integer out of range"},
        {"negative vout", Arr({false, with_good_first(Obj({{"txid", unknown}, {"vout", -1}}))}), -8,
         "Invalid parameter, vout cannot be negative"},
        {"unknown transaction", Arr({false, with_good_first(Obj({{"txid", unknown}, {"vout", 0}}))}), -8,
         "Invalid parameter, unknown transaction"},
        {"vout out of bounds", Arr({false, with_good_first(Obj({{"txid", self_payment->GetHash().GetHex()}, {"vout", static_cast<int>(self_payment->vout.size())}}))}),
         -8, "Invalid parameter, vout index out of bounds"},
        {"spent output", Arr({false, with_good_first(OutpointArg(spent))}), -8, "Invalid parameter, expected unspent output"},
        {"already locked", Arr({false, with_good_first(OutpointArg(b))}), -8, "Invalid parameter, output already locked"},
        {"unlocking an unlocked one", Arr({true, Arr({OutpointArg(b), OutpointArg(paid)})}), -8,
         "Invalid parameter, expected locked output"},
        {"spent output, unlocking", Arr({true, Arr({OutpointArg(b), OutpointArg(spent)})}), -8,
         "Invalid parameter, expected unspent output"},
        {"transactions not an array", Arr({false, Obj({})}), -3,
         "Wrong type passed:\n{\n    \"Position 2 (transactions)\": \"JSON value of type object is not of expected type array\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Error("w", "lockunspent", c.params), (std::pair{c.code, c.message}));
        EXPECT_EQ(Locked("w"), locked_before);
    }

    // Persistent locking of a locked coin is accepted; listing it twice locks it once.
    EXPECT_EQ(Call("w", "lockunspent", Arr({false, Arr({OutpointArg(b)}), true})).write(), "true");
    EXPECT_EQ(Call("w", "lockunspent", Arr({false, Arr({OutpointArg(a), OutpointArg(a)})})).write(), "true");
    EXPECT_EQ(OutpointSet(Call("w", "listlockunspent")), (std::set<COutPoint>{a, b}));
    EXPECT_EQ(Locked("w").size(), 2U);
    // Locked coins are not listed as available.
    const std::set<COutPoint> available{OutpointSet(Call("w", "listunspent"))};
    EXPECT_FALSE(available.contains(a));
    EXPECT_FALSE(available.contains(b));
    EXPECT_TRUE(available.contains(paid));

    // No list: locking changes nothing, unlocking clears every lock; an empty list does nothing.
    EXPECT_EQ(Call("w", "lockunspent", Arr({false})).write(), "true");
    EXPECT_EQ(Call("w", "lockunspent", Arr({true, Arr({})})).write(), "true");
    EXPECT_EQ(Locked("w").size(), 2U);
    EXPECT_EQ(Call("w", "lockunspent", Arr({true, UniValue{}})).write(), "true");
    EXPECT_TRUE(Locked("w").empty());
    EXPECT_EQ(Call("w", "lockunspent", Obj({{"unlock", false}, {"transactions", Arr({OutpointArg(a)})}})).write(), "true");
    EXPECT_EQ(Call("w", "lockunspent", Arr({true})).write(), "true");
    EXPECT_TRUE(Locked("w").empty());
}

TEST_F(LockUnspentTest, PersistentLocksOutliveTheWalletAndUnlockingErasesThem)
{
    const COutPoint kept{coinbases[0]};
    const COutPoint memory_only{coinbases[1]};
    const COutPoint made_lasting{self_payment->GetHash(), 0};
    ASSERT_EQ(Call("w", "lockunspent", Arr({false, Arr({OutpointArg(kept)}), true})).write(), "true");
    ASSERT_EQ(Call("w", "lockunspent", Arr({false, Arr({OutpointArg(memory_only)})})).write(), "true");
    ASSERT_EQ(Call("w", "lockunspent", Arr({false, Arr({OutpointArg(made_lasting)})})).write(), "true");
    ASSERT_EQ(Call("w", "lockunspent", Arr({false, Arr({OutpointArg(made_lasting)}), true})).write(), "true");

    Unload(std::move(w));
    w = Load("w");
    ASSERT_TRUE(w) << error.original;
    EXPECT_EQ(OutpointSet(Call("w", "listlockunspent")), (std::set<COutPoint>{kept, made_lasting}));

    // Unlocking erases the record whatever "persistent" says.
    ASSERT_EQ(Call("w", "lockunspent", Arr({true, Arr({OutpointArg(kept)}), false})).write(), "true");
    Unload(std::move(w));
    w = Load("w");
    ASSERT_TRUE(w) << error.original;
    EXPECT_EQ(Locked("w"), std::vector<COutPoint>{made_lasting});

    // Unlocking everything erases every record.
    ASSERT_EQ(Call("w", "lockunspent", Arr({true})).write(), "true");
    Unload(std::move(w));
    w = Load("w");
    ASSERT_TRUE(w) << error.original;
    EXPECT_TRUE(Locked("w").empty());
}

TEST_F(LockUnspentTest, ListedInStoredByteOrder)
{
    // Every unspent output of the wallet, locked at once; the listing orders them by the txid's stored
    // bytes (not its reversed hex text), then by index.
    std::vector<COutPoint> all{coinbases};
    for (uint32_t i = 0; i < self_payment->vout.size(); ++i) all.emplace_back(self_payment->GetHash(), i);
    UniValue list{UniValue::VARR};
    for (const COutPoint& outpoint : all) list.push_back(OutpointArg(outpoint));
    ASSERT_EQ(Call("w", "lockunspent", Arr({false, list})).write(), "true");

    std::vector<COutPoint> expected{all};
    std::sort(expected.begin(), expected.end(), [](const COutPoint& x, const COutPoint& y) {
        if (x.hash != y.hash) return std::lexicographical_compare(x.hash.begin(), x.hash.end(), y.hash.begin(), y.hash.end());
        return x.n < y.n;
    });
    EXPECT_EQ(Locked("w"), expected);
}

/**
 * A wallet holding: two mature bech32 coinbases, one mature ML-DSA-87 coinbase (labelled "mldsa"), an
 * immature bech32 coinbase, a confirmed payment of 3 COIN from another wallet to an address of the
 * default label, and an unconfirmed payment of 1 COIN from it.
 */
class ListUnspentTest : public CoinsRpcTest
{
protected:
    void SetUp() override
    {
        bech32 = NewDest(*w, OutputType::BECH32, "b");
        mldsa = NewDest(*w, OutputType::MLDSA87, "mldsa");
        plain = NewDest(*w, OutputType::BECH32, "");
        const CTxDestination theirs{NewDest(*other, OutputType::BECH32)};
        Mine(1, bech32);
        mature.push_back(TipCoinbase());
        Mine(1, bech32);
        mature.push_back(TipCoinbase());
        Mine(1, mldsa);
        mature.push_back(TipCoinbase());
        Mine(2, theirs);
        Mine(COINBASE_MATURITY);
        Mine(1, bech32);
        immature = TipCoinbase();
        confirmed = OutputTo(Pay(*other, plain, 3 * COIN), plain);
        Mine(1);
        pending_tx = Pay(*other, plain, 1 * COIN);
        pending = OutputTo(pending_tx, plain);
    }

    std::shared_ptr<CWallet> w{Create("w")};
    std::shared_ptr<CWallet> other{Create("other")};
    CTxDestination bech32, mldsa, plain;
    std::vector<COutPoint> mature;
    COutPoint immature, confirmed, pending;
    CTransactionRef pending_tx;
};

TEST_F(ListUnspentTest, DefaultsEntriesAndKeyOrder)
{
    const UniValue reply{Call("w", "listunspent")};
    EXPECT_EQ(OutpointSet(reply), (std::set<COutPoint>{mature[0], mature[1], mature[2], confirmed}));
    // Groups by output type: bech32 coins before ML-DSA ones.
    EXPECT_EQ(Outpoints(reply).back(), mature[2]);

    const UniValue coin{EntryOf(reply, mature[0])};
    EXPECT_EQ(coin.get_keys(), (std::vector<std::string>{"txid", "vout", "address", "label", "scriptPubKey", "amount", "confirmations",
                                                         "spendable", "solvable", "desc", "parent_descs", "safe"}));
    EXPECT_EQ(coin["address"].get_str(), EncodeAddress(bech32));
    EXPECT_EQ(coin["label"].get_str(), "b");
    EXPECT_EQ(coin["scriptPubKey"].get_str(), HexStr(ScriptForDestination(bech32)));
    EXPECT_EQ(coin["amount"].write(), Amount(SUBSIDY).write());
    EXPECT_EQ(coin["confirmations"].getInt<int>(), node.Tip()->nHeight);
    EXPECT_TRUE(coin["spendable"].get_bool());
    EXPECT_TRUE(coin["solvable"].get_bool());
    EXPECT_TRUE(coin["safe"].get_bool());
    EXPECT_EQ(EntryOf(reply, confirmed)["label"].get_str(), "");

    // The coin's descriptor names the first receive key of its parent, the ranged public receive
    // descriptor, with that key's origin; a bech32 one yields the coin's script by itself (an ML-DSA
    // key is derived from private material, so its public descriptor cannot be expanded alone).
    for (const auto& [outpoint, dest, prefix] : std::vector<std::tuple<COutPoint, CTxDestination, std::string>>{
             {mature[0], bech32, "wpkh("}, {mature[2], mldsa, "mldsa87("}}) {
        SCOPED_TRACE(prefix);
        const UniValue entry{EntryOf(reply, outpoint)};
        const std::string desc{entry["desc"].get_str()};
        ASSERT_EQ(entry["parent_descs"].size(), 1U);
        const std::string parent{entry["parent_descs"][0].get_str()};
        EXPECT_TRUE(parent.starts_with(prefix)) << parent;
        EXPECT_NE(parent.find("/0/*)#"), std::string::npos) << parent;
        EXPECT_EQ(parent.find("prv"), std::string::npos) << parent;
        EXPECT_TRUE(desc.starts_with(prefix + "[")) << desc;
        EXPECT_NE(desc.find("/0/0]"), std::string::npos) << desc;
        FlatSigningProvider keys;
        std::string error;
        EXPECT_EQ(ParseDescriptor(desc, keys, error, /*require_checksum=*/true).size(), 1U) << error;
        if (prefix == "wpkh([") {
            EXPECT_TRUE(DescriptorGivesScript(desc, ScriptForDestination(dest))) << desc;
        }
    }
}

TEST_F(ListUnspentTest, UnconfirmedCoinsAreUnsafeAndCarryTheirAncestry)
{
    const UniValue reply{Call("w", "listunspent", Arr({0}))};
    EXPECT_EQ(OutpointSet(reply), (std::set<COutPoint>{mature[0], mature[1], mature[2], confirmed, pending}));
    const UniValue entry{EntryOf(reply, pending)};
    EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"txid", "vout", "address", "label", "scriptPubKey", "amount", "confirmations",
                                                          "ancestorcount", "ancestorsize", "ancestorfees", "spendable", "solvable",
                                                          "desc", "parent_descs", "safe"}));
    EXPECT_EQ(entry["confirmations"].getInt<int>(), 0);
    EXPECT_FALSE(entry["safe"].get_bool());
    EXPECT_EQ(entry["ancestorcount"].getInt<int>(), 1);
    EXPECT_EQ(entry["ancestorsize"].getInt<int64_t>(), TxVirtualSize(*pending_tx, 0, DEFAULT_BYTES_PER_SIGOP));
    // In smallest units: what the inputs bring less what the outputs take.
    CAmount fee{0};
    {
        LOCK(other->cs_wallet);
        for (const CTxIn& in : pending_tx->vin) fee += other->GetWalletTx(in.prevout.hash)->m_tx->vout[in.prevout.n].nValue;
    }
    for (const CTxOut& out : pending_tx->vout) fee -= out.nValue;
    EXPECT_EQ(entry["ancestorfees"].getInt<int64_t>(), fee);

    EXPECT_EQ(OutpointSet(Call("w", "listunspent", Arr({0, 9999999, UniValue{}, false}))),
              (std::set<COutPoint>{mature[0], mature[1], mature[2], confirmed}));
    EXPECT_EQ(OutpointSet(Call("w", "listunspent", Arr({0, 0}))), std::set<COutPoint>{pending});
    EXPECT_EQ(Call("w", "listunspent", Arr({5, 2})).write(), "[]");
    EXPECT_EQ(OutpointSet(Call("w", "listunspent", Arr({1, 1}))), std::set<COutPoint>{confirmed});
}

TEST_F(ListUnspentTest, AddressFilter)
{
    std::string upper{EncodeAddress(bech32)};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_NE(upper, EncodeAddress(bech32));
    struct Case {
        std::string name;
        UniValue addresses;
        std::set<COutPoint> listed;
        int code{0};
        std::string message{};
    };
    const std::vector<Case> cases{
        {"empty filters nothing", Arr({}), {mature[0], mature[1], mature[2], confirmed}},
        {"one address", Arr({EncodeAddress(bech32)}), {mature[0], mature[1]}},
        {"two addresses", Arr({EncodeAddress(mldsa), EncodeAddress(plain)}), {mature[2], confirmed}},
        {"an address without coins", Arr({EncodeAddress(NewDest(*w, OutputType::MLDSA44))}), {}},
        {"not an address", Arr({EncodeAddress(plain), "nonsense"}), {}, -5, "Invalid Veldrin address: nonsense"},
        {"given twice", Arr({EncodeAddress(plain), EncodeAddress(plain)}), {}, -8,
         "Invalid parameter, duplicated address: " + EncodeAddress(plain)},
        // Another text of the same destination is the same address: the second text is named.
        {"same destination, other case", Arr({EncodeAddress(bech32), upper}), {}, -8, "Invalid parameter, duplicated address: " + upper},
        {"not a string", Arr({1}), {}, -3, "JSON value of type number is not of expected type string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue params{Arr({1, 9999999, c.addresses})};
        if (c.code == 0) {
            EXPECT_EQ(OutpointSet(Call("w", "listunspent", params)), c.listed);
        } else {
            EXPECT_EQ(Error("w", "listunspent", params), (std::pair{c.code, c.message}));
        }
    }
}

TEST_F(ListUnspentTest, QueryOptions)
{
    struct Case {
        std::string name;
        UniValue options;
        std::set<COutPoint> listed;
        int code{0};
        std::string message{};
    };
    const std::set<COutPoint> ALL{mature[0], mature[1], mature[2], confirmed};
    const std::vector<Case> cases{
        {"no options", Obj({}), ALL},
        {"minimumAmount", Obj({{"minimumAmount", 3.00000001}}), {mature[0], mature[1], mature[2]}},
        {"minimumAmount as text", Obj({{"minimumAmount", "3"}}), ALL},
        {"maximumAmount", Obj({{"maximumAmount", 3}}), {confirmed}},
        {"maximumAmount below all", Obj({{"maximumAmount", 2.99999999}}), {}},
        {"both bounds", Obj({{"minimumAmount", 3}, {"maximumAmount", 49.99999999}}), {confirmed}},
        {"immature coinbase", Obj({{"include_immature_coinbase", true}}), {mature[0], mature[1], mature[2], confirmed, immature}},
        {"no sum limit", Obj({{"minimumSumAmount", 21000000}}), ALL},
        {"count 0 is no limit", Obj({{"maximumCount", 0}}), ALL},
        {"negative count is no limit", Obj({{"maximumCount", -1}}), ALL},
        {"null options", UniValue{}, ALL},
        {"unknown key", Obj({{"minimumAmount", 1}, {"minimumamount", 1}}), {}, -3, "Unexpected key minimumamount"},
        {"count as text", Obj({{"maximumCount", "1"}}), {}, -3, "JSON value of type string for field maximumCount is not of expected type number"},
        {"immature as text", Obj({{"include_immature_coinbase", "true"}}), {}, -3,
         "JSON value of type string for field include_immature_coinbase is not of expected type bool"},
        {"amount not a number", Obj({{"minimumAmount", true}}), {}, -3, "Amount is not a number or string"},
        {"amount null", Obj({{"maximumAmount", UniValue{}}}), {}, -3, "Amount is not a number or string"},
        {"amount with nine decimals", Obj({{"minimumAmount", "0.000000001"}}), {}, -3, "Invalid amount"},
        {"negative amount", Obj({{"minimumSumAmount", -1}}), {}, -3, "Amount out of range"},
        {"count null", Obj({{"maximumCount", UniValue{}}}), {}, -3, "JSON value of type null is not of expected type number"},
        {"options not an object", Arr({}), {}, -3,
         "Wrong type passed:\n{\n    \"Position 5 (query_options)\": \"JSON value of type array is not of expected type object\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue params{Arr({1, 9999999, UniValue{}, UniValue{}, c.options})};
        if (c.code == 0) {
            EXPECT_EQ(OutpointSet(Call("w", "listunspent", params)), c.listed);
        } else {
            EXPECT_EQ(Error("w", "listunspent", params), (std::pair{c.code, c.message}));
        }
    }

    // The options may come as named parameters of their own.
    EXPECT_EQ(OutpointSet(Call("w", "listunspent", Obj({{"maximumAmount", 3}}))), std::set<COutPoint>{confirmed});
    EXPECT_EQ(OutpointSet(Call("w", "listunspent", Obj({{"minconf", 0}, {"maximumAmount", 1}}))), std::set<COutPoint>{pending});
}

TEST_F(ListUnspentTest, SumAndCountLimitsStopAfterTheCoinThatReachesThem)
{
    // The listing walks the wallet's transactions in an order of its own and only then files the coins
    // by type: a limit keeps the first coins walked. Growing counts reveal that order.
    const auto listed{[&](UniValue options) { return OutpointSet(Call("w", "listunspent", Arr({1, 9999999, UniValue{}, UniValue{}, std::move(options)}))); }};
    std::vector<COutPoint> walk;
    for (int count = 1; count <= 4; ++count) {
        SCOPED_TRACE(count);
        const std::set<COutPoint> prefix{listed(Obj({{"maximumCount", count}}))};
        ASSERT_EQ(prefix.size(), static_cast<size_t>(count));
        for (const COutPoint& outpoint : walk) ASSERT_TRUE(prefix.contains(outpoint));
        for (const COutPoint& outpoint : prefix) {
            if (std::find(walk.begin(), walk.end(), outpoint) == walk.end()) walk.push_back(outpoint);
        }
    }
    ASSERT_EQ(std::set<COutPoint>(walk.begin(), walk.end()), (std::set<COutPoint>{mature[0], mature[1], mature[2], confirmed}));

    const auto value{[&](const COutPoint& outpoint) { return outpoint == confirmed ? 3 * COIN : SUBSIDY; }};
    CAmount before{0};
    for (size_t count = 1; count <= walk.size(); ++count) {
        SCOPED_TRACE(count);
        const std::set<COutPoint> expected(walk.begin(), walk.begin() + count);
        // The exact sum of the first coins, and one unit more than the coins before the last one: both
        // stop after that coin.
        for (const CAmount target : {before + value(walk[count - 1]), before + 1}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(listed(Obj({{"minimumSumAmount", Amount(target)}})), expected);
        }
        before += value(walk[count - 1]);
    }
}

} // namespace
} // namespace wallet_rpc_coins_tests

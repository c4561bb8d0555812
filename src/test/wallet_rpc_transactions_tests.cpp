// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The wallet's history: the transaction JSON, the entries of one transaction, listtransactions,
// gettransaction, listsinceblock and the received-amount lists, called through the wallet command
// table over an in-process regtest node, with wallet transactions built in every state.

#include <wallet/rpc/transactions.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_transactions_tests {
namespace {

using wallet::CWallet;
using wallet::CWalletTx;
using wallet::TxState;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;

// What Error returns when the call did not throw. A refusal case that unexpectedly succeeds then
// fails its comparison with this text instead of passing unnoticed.
const std::pair<int, std::string> NO_ERROR{0, "no error"};

void RegisterHistoryRows(RPCCommandTable& table)
{
    // The loop variable has to be a reference: appendCommand gets the address of the row, and the
    // address of a loop copy would dangle after the iteration.
    for (const CRPCCommand& row : wallet::WalletRPCCommands()) table.appendCommand(row.name, &row);
}

// Builds positional arguments from mixed literals, so Arr({"*", 2, 1}) becomes the JSON array
// ["*",2,1]. A default-constructed UniValue holds the place of an argument that is left null.
UniValue Arr(std::vector<UniValue> values)
{
    UniValue arr{UniValue::VARR};
    for (UniValue& v : values) arr.push_back(std::move(v));
    return arr;
}

/** A coinbase paying the outputs; salt tells two apart. */
CTransactionRef HistoryCoinbase(const std::vector<std::pair<CScript, CAmount>>& outs, unsigned char salt)
{
    CMutableTransaction mtx;
    // A single input with a null previous outpoint is what makes a transaction a coinbase.
    mtx.vin.emplace_back(COutPoint{});
    // The salt goes into the input script and so into the txid. Without it, two coinbases with
    // equal outputs would be one and the same wallet transaction.
    mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>{salt, 9} << OP_0;
    for (const auto& [script, value] : outs) mtx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(mtx));
}

// Stops the program through Assert when the script has no destination, so it may be used only for
// scripts that encode an address.
CTxDestination DestOf(const CScript& script)
{
    CTxDestination dest;
    Assert(ExtractDestination(script, dest));
    return dest;
}

std::string AddressOf(const CScript& script) { return EncodeAddress(DestOf(script)); }

/** The members of a JSON object as "key=value" texts, for comparing selected members at once. */
std::map<std::string, std::string> Members(const UniValue& obj)
{
    std::map<std::string, std::string> out;
    // Values are kept as written JSON, so strings keep their quotes: the number 3 becomes 3, while
    // the text no becomes "no" with the quote marks. Expected values in the cases have to be
    // spelled the same way.
    for (size_t i = 0; i < obj.size(); ++i) out[obj.get_keys()[i]] = obj[i].write();
    return out;
}

/**
 * A descriptor wallet with one bech32 receive manager over a regtest chain of TIP blocks (shared by
 * the suite, never changed), its last processed block at the tip and not following the chain, so
 * that each test sets the states it needs. Commands reach it through the wallet command table.
 */
class HistoryRpcTest : public ::testing::Test
{
protected:
    // The height must leave room for a coinbase with 101 confirmations: block TIP - 100 is block
    // 20, and 120 - 20 + 1 = 101.
    static constexpr int TIP{120};
    // Built once for the suite, because every test reads the chain and none extends it. The
    // fixture binds a reference to it, so it has to exist before the first test object is made.
    static inline std::unique_ptr<WalletTestNode> s_node;
    static void SetUpTestSuite() { s_node = std::make_unique<WalletTestNode>(TIP); }
    static void TearDownTestSuite() { s_node.reset(); }

    // Members are constructed in the order of their declaration and destroyed in reverse, so this
    // guard is in place before the wallet and its keys are made and outlives them.
    SigningContextGuard signing;
    WalletTestNode& node{*s_node};
    WalletTestDir dir;
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("history", &node.Chain())};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(7), /*internal=*/false, /*keypool=*/8)};
    // Filled by a member function that reads bech32, so it must stay declared after that member.
    // The tests index it up to scripts[5] and therefore need at least six scripts from the
    // keypool.
    std::vector<CScript> scripts{Scripts()};
    wallet::WalletContext context;
    RpcTableCaller caller{&RegisterHistoryRows};

    // Setting the last processed block by hand gives the wallet the height from which depths are
    // counted: a transaction in block 118 has 120 - 118 + 1 = 3 confirmations. The wallet lock is
    // released before the context's mutex is taken.
    HistoryRpcTest()
    {
        {
            LOCK(wallet->cs_wallet);
            wallet->SetLastBlockProcessedInMem(TIP, node.Tip()->GetBlockHash());
        }
        LOCK(context.wallets_mutex);
        context.wallets.push_back(wallet);
    }
    // Takes the wallet out of the context before the members are destroyed, so that the context no
    // longer holds a reference to it.
    ~HistoryRpcTest() override
    {
        LOCK(context.wallets_mutex);
        context.wallets.clear();
    }

    std::vector<CScript> Scripts()
    {
        const auto set{bech32.GetScriptPubKeys()};
        std::vector<CScript> list(set.begin(), set.end());
        // Sorting makes the indexes independent of the order in which the manager's container
        // yields its scripts. With the fixed root key, scripts[0] then stands for the same script
        // in every run.
        std::sort(list.begin(), list.end());
        return list;
    }

    // Gives an own address an address-book entry. That entry matters beyond the label text: the
    // tests use own scripts without one as change, which the listings leave out. A failed
    // assertion here returns from this helper, not from the calling test.
    void Label(const CScript& script, const std::string& label)
    {
        ASSERT_TRUE(wallet->SetAddressBook(DestOf(script), label, wallet::AddressPurpose::RECEIVE));
    }

    // index is the transaction's position within the block and comes back as "blockindex".
    // Coinbase cases pass 0, the place a coinbase has in a real block.
    TxStateConfirmed At(int height, int index = 1) { return TxStateConfirmed{node.At(height)->GetBlockHash(), height, index}; }
    // The height is that of the block holding the conflicting transaction. It gives a negative
    // depth: a conflict in block 119 under tip 120 is reported as -2 confirmations.
    TxStateBlockConflicted ConflictedAt(int height) { return TxStateBlockConflicted{node.At(height)->GetBlockHash(), height}; }

    // Adding a transaction puts it in the wallet directly, without a block or mempool carrying it,
    // so its state is whatever the test claims. Tests keep the returned reference while adding
    // further transactions.
    const CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        CWalletTx* wtx{wallet->AddToWallet(tx, state)};
        Assert(wtx);
        return *wtx;
    }

    // Sends the request through the real command table, so argument type checks run as they would
    // for a client. Errors leave as a thrown UniValue, which Call turns into a test failure and
    // Error into a value.
    UniValue Execute(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.m_wallet_restriction = ""; // an unrestricted caller
        request.context = &context;
        return caller.Table().execute(request);
    }

    /** The reply of a call that must succeed; a thrown error fails the test with its text. */
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        try {
            return Execute(method, std::move(params));
        } catch (const UniValue& error) {
            ADD_FAILURE() << method << ": " << error.write();
            // Thrown again because there is no reply to return; going on with an empty one would
            // hide the recorded error behind later failures.
            throw;
        }
    }

    // Returns code and message as one pair, so a single comparison checks both. Exceptions of
    // other types are not caught and end the test.
    std::pair<int, std::string> Error(const std::string& method, UniValue params)
    {
        try {
            Execute(method, std::move(params));
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return NO_ERROR;
    }

    // Calls the JSON writer directly instead of going through a command, so the members seen are
    // those of WalletTxToJSON alone. The wallet lock is held across the call.
    UniValue ToJSON(const CWalletTx& wtx)
    {
        UniValue entry{UniValue::VOBJ};
        LOCK(wallet->cs_wallet);
        wallet::WalletTxToJSON(*wallet, wtx, entry);
        return entry;
    }
};

} // namespace
} // namespace wallet_rpc_transactions_tests

using wallet_rpc_transactions_tests::HistoryRpcTest;

// Runs one transaction per state through ToJSON. The full key list is compared in order, and then
// the members that matter for that state, so a member that is added, lost or moved is noticed too.
TEST_F(HistoryRpcTest, TransactionJsonByState)
{
    using namespace wallet_rpc_transactions_tests;
    const CScript& mine{scripts[0]};
    const std::vector<std::string> CONFIRMED_KEYS{"confirmations", "blockhash", "blockheight", "blockindex", "blocktime", "txid",
                                                  "wtxid", "walletconflicts", "mempoolconflicts", "time", "timereceived",
                                                  "vep125-replaceable"};
    const std::vector<std::string> UNCONFIRMED_KEYS{"confirmations", "trusted", "in_mempool", "txid", "wtxid", "walletconflicts",
                                                    "mempoolconflicts", "time", "timereceived", "vep125-replaceable"};
    // The two variants differ from the confirmed list by one key placed straight after
    // "confirmations", hence the insertion at begin() + 1.
    std::vector<std::string> assumed_keys{CONFIRMED_KEYS};
    assumed_keys.insert(assumed_keys.begin() + 1, "confirmations_assumed");
    std::vector<std::string> coinbase_keys{CONFIRMED_KEYS};
    coinbase_keys.insert(coinbase_keys.begin() + 1, "generated");

    // A confirmed payment that signals replaceability; the in-mempool case spends it.
    const CTransactionRef funding{WalletTestTx({WalletTestForeignOutpoint(1)}, {{mine, 100000}}, 0, 0xfffffffd)};
    // Block 118 gives 3 confirmations, and the explicit position 2 differs from the default 1, so
    // a "blockindex" of 2 must come from this state.
    Add(funding, At(TIP - 2, 2));
    CMutableTransaction odd_index;
    // An outpoint is null only when the txid is zero and the index is 0xffffffff. Here just the
    // index matches, so the transaction must not be taken for a coinbase and gets no "generated"
    // member.
    odd_index.vin.emplace_back(COutPoint{WalletTestForeignOutpoint(9).hash, 0xffffffff});
    odd_index.vout.emplace_back(3000, mine);

    struct Case {
        std::string name;
        CTransactionRef tx; //!< null: the funding payment
        TxState state;
        std::vector<std::string> keys;
        std::map<std::string, std::string> members;
        // -1 stands for no background validation under way. With a height of 115, a transaction in
        // block 118 shows 0 confirmations and 3 assumed ones, while one in block 115 itself still
        // shows its full 120 - 115 + 1 = 6.
        int background_height{-1};
    };
    const std::string tip2{node.At(TIP - 2)->GetBlockHash().GetHex()};
    const std::string block_time{std::to_string(node.At(TIP - 2)->GetBlockTime())};
    // A sequence of 0xfffffffd signals replaceability and 0xfffffffe just misses it, so the
    // unconfirmed pair answers "yes" and "unknown". Once confirmed, a signalling transaction
    // answers "no". Of the two mempool cases, "trusted" is true for the one that spends the
    // wallet's own confirmed output and false for the one funded from outside.
    const std::vector<Case> cases{
        {"confirmed 3 deep, signalling", nullptr, At(TIP - 2, 2), CONFIRMED_KEYS,
         {{"confirmations", "3"}, {"blockhash", "\"" + tip2 + "\""}, {"blockheight", std::to_string(TIP - 2)},
          {"blockindex", "2"}, {"blocktime", block_time}, {"vep125-replaceable", "\"no\""}}},
        {"confirmation assumed", WalletTestTx({WalletTestForeignOutpoint(2)}, {{mine, 2000}}, 0, 0xfffffffd), At(TIP - 2, 3),
         assumed_keys, {{"confirmations", "0"}, {"confirmations_assumed", "3"}, {"blockindex", "3"}, {"vep125-replaceable", "\"no\""}},
         TIP - 5},
        {"confirmed at the validated height", WalletTestTx({WalletTestForeignOutpoint(3)}, {{mine, 2000}}), At(TIP - 5, 4),
         CONFIRMED_KEYS, {{"confirmations", "6"}}, TIP - 5},
        {"conflicted by a block 2 deep", WalletTestTx({WalletTestForeignOutpoint(4)}, {{mine, 2000}}), ConflictedAt(TIP - 1),
         UNCONFIRMED_KEYS,
         {{"confirmations", "-2"}, {"trusted", "false"}, {"in_mempool", "false"}, {"vep125-replaceable", "\"unknown\""}}},
        {"in the mempool, spending a confirmed wallet output", WalletTestTx({{funding->GetHash(), 0}}, {{WalletTestForeignScript(5), 90000}}),
         TxStateInMempool{}, UNCONFIRMED_KEYS,
         {{"confirmations", "0"}, {"trusted", "true"}, {"in_mempool", "true"}, {"vep125-replaceable", "\"unknown\""}}},
        {"in the mempool, paid by others", WalletTestTx({WalletTestForeignOutpoint(5)}, {{mine, 2000}}), TxStateInMempool{},
         UNCONFIRMED_KEYS, {{"trusted", "false"}, {"in_mempool", "true"}}},
        {"abandoned", WalletTestTx({WalletTestForeignOutpoint(6)}, {{mine, 2000}}), TxStateInactive{/*abandoned=*/true},
         UNCONFIRMED_KEYS,
         {{"confirmations", "0"}, {"trusted", "false"}, {"in_mempool", "false"}, {"vep125-replaceable", "\"unknown\""}}},
        {"outside the mempool, one input signalling", WalletTestTx({WalletTestForeignOutpoint(7)}, {{mine, 2000}}, 0, 0xfffffffd),
         TxStateInactive{}, UNCONFIRMED_KEYS, {{"in_mempool", "false"}, {"vep125-replaceable", "\"yes\""}}},
        {"outside the mempool, sequence 0xfffffffe", WalletTestTx({WalletTestForeignOutpoint(8)}, {{mine, 2000}}, 0, 0xfffffffe),
         TxStateInactive{}, UNCONFIRMED_KEYS, {{"vep125-replaceable", "\"unknown\""}}},
        {"coinbase", HistoryCoinbase({{mine, 5000}}, 1), At(TIP - 100, 0), coinbase_keys,
         {{"confirmations", "101"}, {"generated", "true"}, {"blockindex", "0"}}},
        {"previous index 0xffffffff of a non-zero txid", MakeTransactionRef(odd_index), At(TIP - 3), CONFIRMED_KEYS,
         {{"confirmations", "4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null tx selects the funding payment added at the top. Adding it again is not needed,
        // and the mempool case further down depends on it being confirmed.
        const CWalletTx& wtx{c.tx ? Add(c.tx, c.state) : *WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(funding->GetHash()))};
        // The height is set for the one conversion and put back right after it, so that neither
        // adding the next transaction nor the next case sees it.
        WITH_LOCK(wallet->cs_wallet, wallet->m_background_validated_height = c.background_height);
        const UniValue entry{ToJSON(wtx)};
        WITH_LOCK(wallet->cs_wallet, wallet->m_background_validated_height = -1);
        EXPECT_EQ(entry.get_keys(), c.keys);
        const std::map<std::string, std::string> members{Members(entry)};
        // at() throws when the member is missing, so an absent key fails the test rather than
        // comparing equal to an empty text.
        for (const auto& [key, value] : c.members) EXPECT_EQ(members.at(key), value) << key;
        EXPECT_EQ(entry["txid"].get_str(), wtx.GetHash().GetHex());
        EXPECT_EQ(entry["wtxid"].get_str(), wtx.m_tx->GetWitnessHash().GetHex());
        // Every case spends an outpoint of its own, so no two of these transactions conflict and
        // both lists have to be empty, yet present.
        EXPECT_EQ(entry["walletconflicts"].write(), "[]");
        EXPECT_EQ(entry["mempoolconflicts"].write(), "[]");
        EXPECT_EQ(entry["time"].getInt<int64_t>(), wtx.GetTxTime());
        EXPECT_EQ(entry["timereceived"].getInt<int64_t>(), int64_t{wtx.m_time_received});
    }
}

TEST_F(HistoryRpcTest, TransactionJsonMetadataAndConflicts)
{
    using namespace wallet_rpc_transactions_tests;
    const CScript& mine{scripts[0]};
    // Three wallet transactions spending one outpoint conflict with each other.
    std::vector<Txid> rivals;
    for (CAmount value : {1000, 2000, 3000}) {
        // The differing output values give the three transactions different txids although they
        // spend the same outpoint. All stay inactive, so none wins over the others.
        rivals.push_back(Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{mine, value}}), TxStateInactive{}).GetHash());
    }
    // The wallet hands out a const pointer, and the test needs to write metadata and mempool
    // conflicts straight into the stored transaction, without a wallet call that would set them.
    CWalletTx& first{*WITH_LOCK(wallet->cs_wallet, return const_cast<CWalletTx*>(wallet->GetWalletTx(rivals[0])))};
    // The "time" entry collides on purpose with a member the writer fills itself. It shows what
    // happens to a name used twice: the position stays, the value is replaced.
    first.mapValue = {{"to", "Bob"}, {"comment", "rent"}, {"replaced_by_txid", rivals[2].GetHex()}, {"time", "overridden"}};
    const Txid pool_a{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0xee)})};
    const Txid pool_b{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x01)})};
    // Listed with the larger id first, while the reply is expected with the smaller first, so the
    // order checked below cannot be that of insertion.
    first.m_mempool_conflicts = {pool_a, pool_b};

    const UniValue entry{ToJSON(first)};
    // Metadata come last in key order; one named like a member takes that member's place.
    EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"confirmations", "trusted", "in_mempool", "txid", "wtxid",
                                                          "walletconflicts", "mempoolconflicts", "time", "timereceived",
                                                          "vep125-replaceable", "comment", "replaced_by_txid", "to"}));
    // The quotes in the expected text show that the computed number has given way to the metadata
    // string.
    EXPECT_EQ(entry["time"].write(), "\"overridden\"");
    EXPECT_EQ(entry["comment"].get_str(), "rent");
    EXPECT_EQ(entry["to"].get_str(), "Bob");

    // Ids in the order of their stored bytes, not of their hex text.
    std::vector<Txid> others{rivals[1], rivals[2]};
    // Sorting the ids with their own comparison gives the expected order without tying the test to
    // particular txids. Sorting the hex texts could differ, since a txid's hex shows its bytes in
    // reverse.
    std::sort(others.begin(), others.end());
    EXPECT_EQ(entry["walletconflicts"].write(), Arr({others[0].GetHex(), others[1].GetHex()}).write());
    EXPECT_EQ(entry["mempoolconflicts"].write(), Arr({pool_b.GetHex(), pool_a.GetHex()}).write());
}

TEST_F(HistoryRpcTest, ListtransactionsWindowsLabelsAndCategories)
{
    using namespace wallet_rpc_transactions_tests;
    const CScript& recv{scripts[0]};
    const CScript& other{scripts[1]};
    const CScript& change{scripts[2]};
    Label(recv, "recv");
    Label(other, "other");
    // A wallet without transactions answers with an empty array, not with null or an error.
    EXPECT_EQ(Call("listtransactions").write(), "[]");

    // A payment to two own addresses; a payment from the wallet with two paid outputs (one to itself)
    // and change; a coinbase one block deep.
    const CWalletTx& a{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 5000}, {other, 3000}}), At(110))};
    // Spends the 5000 received by A and pays out 1000 + 1500 + 2400 = 4900, which leaves a fee of
    // 100. The third output goes to an own script without an address-book entry, so it counts as
    // change and appears in none of the lists below.
    const CWalletTx& b{Add(WalletTestTx({{a.GetHash(), 0}}, {{WalletTestForeignScript(9), 1000}, {other, 1500}, {change, 2400}}), At(115))};
    const CWalletTx& c{Add(HistoryCoinbase({{recv, 7000}}, 2), At(TIP, 0))};
    const std::map<std::string, std::string> names{{a.GetHash().GetHex(), "A"}, {b.GetHash().GetHex(), "B"}, {c.GetHash().GetHex(), "C"}};
    // Reduces an entry to "name:category:vout", enough to tell apart the six entries. at() throws
    // on a txid that is not one of the three.
    const auto summary{[&](const UniValue& list) {
        std::vector<std::string> out;
        for (const UniValue& e : list.get_values()) {
            out.push_back(names.at(e["txid"].get_str()) + ":" + e["category"].get_str() + ":" + e["vout"].write());
        }
        return out;
    }};

    struct Case {
        std::string name;
        UniValue params;
        std::vector<std::string> entries;
    };
    // The window is counted from the newest entry, while the reply runs from old to new. Count 2
    // with skip 1 passes over C and takes the two sends of B, output 1 before output 0. With count
    // 2147483647 and skip 1 the sum no longer fits a 32-bit int, and the reply still holds the
    // other five entries.
    const std::vector<Case> cases{
        {"everything", Arr({"*"}), {"A:receive:1", "A:receive:0", "B:receive:1", "B:send:1", "B:send:0", "C:immature:0"}},
        {"no label argument", Arr({}), {"A:receive:1", "A:receive:0", "B:receive:1", "B:send:1", "B:send:0", "C:immature:0"}},
        {"null label", Arr({UniValue{}, 3}), {"B:send:1", "B:send:0", "C:immature:0"}},
        {"the newest two entries", Arr({"*", 2}), {"B:send:0", "C:immature:0"}},
        {"two after the newest", Arr({"*", 2, 1}), {"B:send:1", "B:send:0"}},
        {"count 0", Arr({"*", 0}), {}},
        {"skip to the end", Arr({"*", 10, 6}), {}},
        {"skip beyond the end", Arr({"*", 10, 60}), {}},
        {"all but the newest", Arr({"*", 2147483647, 1}), {"A:receive:1", "A:receive:0", "B:receive:1", "B:send:1", "B:send:0"}},
        {"label other: receive entries only", Arr({"other"}), {"A:receive:1", "B:receive:1"}},
        {"label recv", Arr({"recv"}), {"A:receive:0", "C:immature:0"}},
        {"a label nobody has", Arr({"nobody"}), {}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(summary(Call("listtransactions", cs.params)), cs.entries);
    }

    // Members and their order, send and receive side, long form.
    const UniValue list{Call("listtransactions")};
    const UniValue& send_to_other{list[3]};
    // "abandoned" closes a send entry but comes before the status members in a receive entry, and
    // "parent_descs" belongs to the receive side alone. The two key lists are therefore kept
    // apart.
    EXPECT_EQ(send_to_other.get_keys(),
              (std::vector<std::string>{"address", "category", "amount", "label", "vout", "fee", "confirmations", "blockhash",
                                        "blockheight", "blockindex", "blocktime", "txid", "wtxid", "walletconflicts",
                                        "mempoolconflicts", "time", "timereceived", "vep125-replaceable", "abandoned"}));
    EXPECT_EQ(send_to_other["address"].get_str(), AddressOf(other));
    // Sends carry negative amounts, and so does the fee: -1500 for the output and -100 for the
    // whole transaction. The same output appears once more as a receive of +1500.
    EXPECT_EQ(send_to_other["amount"].write(), "-0.00001500");
    EXPECT_EQ(send_to_other["fee"].write(), "-0.00000100");
    EXPECT_EQ(send_to_other["label"].get_str(), "other");
    // Block 115 under tip 120 gives 120 - 115 + 1 = 6.
    EXPECT_EQ(send_to_other["confirmations"].getInt<int>(), 6);
    EXPECT_FALSE(list[4].exists("label")); // paid outside: no address-book entry
    const UniValue& received{list[2]};
    EXPECT_EQ(received.get_keys(),
              (std::vector<std::string>{"address", "parent_descs", "category", "amount", "label", "vout", "abandoned", "confirmations",
                                        "blockhash", "blockheight", "blockindex", "blocktime", "txid", "wtxid", "walletconflicts",
                                        "mempoolconflicts", "time", "timereceived", "vep125-replaceable"}));
    EXPECT_EQ(received["amount"].write(), "0.00001500");
    EXPECT_EQ(received["parent_descs"].size(), 1U);
    // The wallet descriptor is read under the manager's own lock. Its text form is what the entry
    // has to name as the parent of the receiving script.
    const std::string descriptor{WITH_LOCK(bech32.cs_key_manager, return bech32.GetWalletDescriptor().descriptor->ToString())};
    EXPECT_EQ(received["parent_descs"][0].get_str(), descriptor);
    EXPECT_EQ(list[5]["confirmations"].getInt<int>(), 1);
    EXPECT_TRUE(list[5]["generated"].get_bool());

    // Argument errors, count before skip.
    struct Refusal {
        UniValue params;
        std::pair<int, std::string> error;
    };
    // With count and skip both negative the message is about the count, which shows the order of
    // the checks. 2147483648 is one more than an int holds, and 1.5 is a number but no integer, so
    // both give the range error; a quoted "1" already fails the type check with code -3.
    const std::vector<Refusal> refusals{
        {Arr({""}), {-8, "Label argument must be a valid label name or \"*\"."}},
        {Arr({"*", -1}), {-8, "Negative count"}},
        {Arr({"*", -1, -1}), {-8, "Negative count"}},
        {Arr({"*", 1, -1}), {-8, "Negative from"}},
        {Arr({"*", int64_t{2147483648}}), {-1, "JSON integer out of range"}},
        {Arr({"*", 1, 1.5}), {-1, "JSON integer out of range"}},
        {Arr({"*", "1"}), {-3, "Wrong type passed:\n{\n    \"Position 2 (count)\": \"JSON value of type string is not of expected type number\"\n}"}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.params.write());
        EXPECT_EQ(Error("listtransactions", r.params), r.error);
    }
}

TEST_F(HistoryRpcTest, CoinbaseCategoriesAndConflictedSends)
{
    using namespace wallet_rpc_transactions_tests;
    const CScript& mine{scripts[0]};
    // Held back for the end of the test, where its output is spent by a payment that a block
    // conflicts with.
    const CWalletTx& coin{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{mine, 9000}}), At(100))};
    struct Case {
        std::string name;
        TxState state;
        std::string category;
    };
    // A coinbase needs 101 confirmations to count as "generate". Block 21 gives 120 - 21 + 1 = 100
    // and is still immature; block 20 gives 101. Depth 0 means that no block holds it, which makes
    // it an orphan.
    const std::vector<Case> cases{
        {"disconnected (depth 0)", TxStateInactive{/*abandoned=*/true}, "orphan"},
        {"1 confirmation", At(TIP, 0), "immature"},
        {"100 confirmations", At(TIP - 99, 0), "immature"},
        {"101 confirmations", At(TIP - 100, 0), "generate"},
    };
    // Incremented before each use, so the coinbases get 11 to 14 and differ in txid although they
    // pay the same amount to the same script.
    unsigned char salt{10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Add(HistoryCoinbase({{mine, 5000}}, ++salt), c.state);
        // A count of 1 returns the coinbase just added, because the list goes by the order in
        // which the wallet got its transactions and not by block height: the later cases lie in
        // older blocks.
        const UniValue newest{Call("listtransactions", Arr({"*", 1}))};
        ASSERT_EQ(newest.size(), 1U);
        EXPECT_EQ(newest[0]["category"].get_str(), c.category);
        EXPECT_EQ(newest[0]["amount"].write(), "0.00005000");
    }

    // A payment conflicted by a block lists its sends, never its own outputs.
    Add(WalletTestTx({{coin.GetHash(), 0}}, {{WalletTestForeignScript(3), 4000}, {scripts[1], 4500}}), ConflictedAt(TIP - 1));
    // The address-book entry keeps output 1 from being treated as change. Without it the payment
    // to scripts[1] would be left out of the sends.
    Label(scripts[1], "kept");
    // Three entries are asked for to see what precedes the two sends. It has to be the last
    // coinbase, "generate"; a receive entry for output 1 would have taken that place.
    const UniValue newest{Call("listtransactions", Arr({"*", 3}))};
    ASSERT_EQ(newest.size(), 3U);
    EXPECT_EQ(newest[1]["category"].get_str(), "send");
    EXPECT_EQ(newest[1]["vout"].getInt<int>(), 1);
    EXPECT_EQ(newest[1]["confirmations"].getInt<int>(), -2);
    EXPECT_EQ(newest[2]["category"].get_str(), "send");
    EXPECT_EQ(newest[2]["vout"].getInt<int>(), 0);
    EXPECT_EQ(newest[0]["category"].get_str(), "generate");
}

TEST_F(HistoryRpcTest, GettransactionAmountsFeesAndDetails)
{
    using namespace wallet_rpc_transactions_tests;
    const CScript& recv{scripts[0]};
    const CScript& other{scripts[1]};
    const CScript& change{scripts[2]};
    Label(recv, "recv");
    Label(other, "other");
    // The three receipts have different sizes so that the spends below have separate inputs: 2
    // coins for the payment, 50000 for the transfer to itself and 40000 for the conflicted one.
    const CWalletTx& two{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 2 * COIN}}), At(100))};
    const CWalletTx& small{Add(WalletTestTx({WalletTestForeignOutpoint(2)}, {{recv, 50000}}), At(101))};
    const CWalletTx& third{Add(WalletTestTx({WalletTestForeignOutpoint(3)}, {{recv, 40000}}), At(102))};

    const CWalletTx& payment{Add(WalletTestTx({{two.GetHash(), 0}}, {{WalletTestForeignScript(9), COIN}, {change, 99990000}}), TxStateInMempool{})};
    const CWalletTx& self{Add(WalletTestTx({{small.GetHash(), 0}}, {{other, 30000}, {change, 19000}}), At(110))};
    const CWalletTx& coinbase{Add(HistoryCoinbase({{recv, 7000}}, 1), At(TIP, 0))};
    const CWalletTx& conflicted{Add(WalletTestTx({{third.GetHash(), 0}}, {{WalletTestForeignScript(8), 30000}, {other, 9000}}), ConflictedAt(TIP - 1))};

    struct Case {
        std::string name;
        Txid txid;
        std::string amount;
        // Absent when the wallet did not fund the transaction: it then cannot state a fee, and the
        // reply must leave the member out instead of giving zero.
        std::optional<std::string> fee;
        std::vector<std::string> details; //!< category:vout:amount
    };
    // The amount is own outputs minus own inputs, with the fee taken out. For the payment:
    // 99990000 - 200000000 = -100010000, of which -10000 is fee, leaving -100000000. The transfer
    // to itself gives 49000 - 50000 = -1000, all of it fee, so 0. An immature coinbase adds
    // nothing to the amount, though its detail shows the value.
    const std::vector<Case> cases{
        {"payment with change", payment.GetHash(), "-1.00000000", "-0.00010000", {"send:0:-1.00000000"}},
        {"received from outside", two.GetHash(), "2.00000000", std::nullopt, {"receive:0:2.00000000"}},
        {"paid to itself", self.GetHash(), "0.00000000", "-0.00001000", {"send:0:-0.00030000", "receive:0:0.00030000"}},
        {"immature coinbase", coinbase.GetHash(), "0.00000000", std::nullopt, {"immature:0:0.00007000"}},
        {"conflicted by a block", conflicted.GetHash(), "-0.00030000", "-0.00001000", {"send:0:-0.00030000", "send:1:-0.00009000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue tx{Call("gettransaction", Arr({c.txid.GetHex()}))};
        EXPECT_EQ(tx["amount"].write(), c.amount);
        EXPECT_EQ(tx.exists("fee"), c.fee.has_value());
        if (c.fee) {
            EXPECT_EQ(tx["fee"].write(), *c.fee);
        }
        std::vector<std::string> details;
        for (const UniValue& d : tx["details"].get_values()) {
            details.push_back(d["category"].get_str() + ":" + d["vout"].write() + ":" + d["amount"].write());
            // Short form: no status members in the entries.
            EXPECT_FALSE(d.exists("confirmations"));
            EXPECT_FALSE(d.exists("txid"));
        }
        // Compared in reply order: sends come before receives, each in output order. This is the
        // opposite of what listtransactions shows for the same kind of transaction.
        EXPECT_EQ(details, c.details);
        const std::vector<std::string>& keys{tx.get_keys()};
        EXPECT_EQ(keys.front(), "amount");
        EXPECT_EQ(keys.back(), "lastprocessedblock");
        EXPECT_FALSE(tx.exists("decoded"));
    }

    // Copies the first detail out of the temporary reply, so it stays valid after this statement.
    // It has no "label" because the payee has no address-book entry.
    const UniValue send_detail{Call("gettransaction", Arr({payment.GetHash().GetHex()}))["details"][0]};
    EXPECT_EQ(send_detail.get_keys(), (std::vector<std::string>{"address", "category", "amount", "vout", "fee", "abandoned"}));
    EXPECT_EQ(send_detail["fee"].write(), "-0.00010000");

    // verbose: "decoded" right after "hex"; the last processed block closes the object.
    const UniValue verbose{Call("gettransaction", Arr({self.GetHash().GetHex(), UniValue{}, true}))};
    const std::vector<std::string>& keys{verbose.get_keys()};
    // Guards the iterator arithmetic below, which would step before the beginning of a list with
    // fewer than four keys.
    ASSERT_GE(keys.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"details", "hex", "decoded", "lastprocessedblock"}));
    EXPECT_EQ(verbose["hex"].get_str(), EncodeTxHex(*self.m_tx));
    EXPECT_EQ(verbose["decoded"]["txid"].get_str(), self.GetHash().GetHex());
    // The decoded part describes the bare transaction. Its hex stands next to it in the outer
    // object, and block data do not belong in it.
    EXPECT_FALSE(verbose["decoded"].exists("hex"));
    EXPECT_FALSE(verbose["decoded"].exists("blockhash"));
    EXPECT_EQ(verbose["lastprocessedblock"]["hash"].get_str(), node.Tip()->GetBlockHash().GetHex());
    EXPECT_EQ(verbose["lastprocessedblock"]["height"].getInt<int>(), TIP);
    EXPECT_EQ(verbose["confirmations"].getInt<int>(), TIP - 110 + 1);

    // Dropping one digit leaves 63, which fails the length check. Putting a "z" in its place
    // restores 64 characters, so that text passes the length check and reaches the hexadecimal
    // one.
    const std::string hex63{payment.GetHash().GetHex().substr(1)};
    const std::string not_hex{"z" + hex63};
    struct Refusal {
        UniValue params;
        std::pair<int, std::string> error;
    };
    const std::vector<Refusal> refusals{
        {Arr({hex63}), {-8, "txid must be of length 64 (not 63, for '" + hex63 + "')"}},
        {Arr({not_hex}), {-8, "txid must be hexadecimal string (not '" + not_hex + "')"}},
        {Arr({WalletTestForeignOutpoint(5).hash.GetHex()}), {-5, "Invalid or non-wallet transaction id"}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.params.write());
        EXPECT_EQ(Error("gettransaction", r.params), r.error);
    }
}

TEST_F(HistoryRpcTest, ListreceivedbyaddressAndLabel)
{
    using namespace wallet_rpc_transactions_tests;
    const CScript& recv{scripts[0]};
    const CScript& a{scripts[1]};
    const CScript& upper_b{scripts[2]};
    const CScript& empty_label{scripts[3]};
    const CScript& change{scripts[4]};
    const CScript& unlabelled{scripts[5]};
    Label(recv, "recv");
    Label(a, "a");
    Label(upper_b, "B");
    // An empty label is still an address-book entry. This address is therefore listed like the
    // others, unlike change and unlabelled, which have no entry at all.
    Label(empty_label, "");
    const CScript payee{WalletTestForeignScript(0x51)};
    ASSERT_TRUE(wallet->SetAddressBook(DestOf(payee), "payee", wallet::AddressPurpose::SEND));

    // Pays the same address twice in one transaction. Both outputs count, 1000 + 2000, and the
    // txid is listed once per output, which is why "twice" appears two times in the expected
    // texts.
    const CWalletTx& twice{Add(WalletTestTx({WalletTestForeignOutpoint(1)}, {{recv, 1000}, {recv, 2000}}), At(110))};
    const CWalletTx& later{Add(WalletTestTx({WalletTestForeignOutpoint(2)}, {{recv, 500}}), At(118))};
    const CWalletTx& pending{Add(WalletTestTx({WalletTestForeignOutpoint(3)}, {{a, 700}}), TxStateInMempool{})};
    const CWalletTx& conflicted{Add(WalletTestTx({WalletTestForeignOutpoint(4)}, {{upper_b, 800}}), ConflictedAt(TIP - 1))};
    // The two coinbases stand on either side of maturity, with 100 and 101 confirmations. The
    // abandoned one that follows is counted in none of the cases, not even with a negative minconf
    // or with immature coinbases admitted.
    const CWalletTx& young{Add(HistoryCoinbase({{empty_label, 5000}}, 1), At(TIP - 99, 0))};
    const CWalletTx& mature{Add(HistoryCoinbase({{empty_label, 6000}}, 2), At(TIP - 100, 0))};
    Add(HistoryCoinbase({{empty_label, 4000}}, 3), TxStateInactive{/*abandoned=*/true});
    Add(WalletTestTx({WalletTestForeignOutpoint(5)}, {{change, 900}, {unlabelled, 100}}), At(112));

    // Book order is destination order.
    std::map<CTxDestination, std::string> book{{DestOf(recv), "recv"}, {DestOf(a), "a"}, {DestOf(upper_b), "B"},
                                               {DestOf(empty_label), "empty"}, {DestOf(payee), "payee"}};
    const std::map<std::string, std::string> tags{{twice.GetHash().GetHex(), "twice"}, {later.GetHash().GetHex(), "later"},
                                                  {pending.GetHash().GetHex(), "pending"}, {conflicted.GetHash().GetHex(), "conflicted"},
                                                  {young.GetHash().GetHex(), "young"}, {mature.GetHash().GetHex(), "mature"}};
    const auto summary{[&](const UniValue& list) {
        std::map<std::string, std::string> out;
        std::vector<std::string> order;
        for (const UniValue& e : list.get_values()) {
            EXPECT_EQ(e.get_keys(), (std::vector<std::string>{"address", "amount", "confirmations", "label", "txids"}));
            std::vector<std::string> ids;
            for (const UniValue& id : e["txids"].get_values()) ids.push_back(tags.at(id.get_str()));
            // The order of the txids within an entry is not part of the check, so the tags are
            // sorted before they are joined.
            std::sort(ids.begin(), ids.end());
            std::string text{e["amount"].write() + " " + e["confirmations"].write() + " [" + e["label"].get_str() + "]"};
            for (const std::string& id : ids) text += " " + id;
            // Decoding the address gives back the destination used as key. at() throws for an
            // address outside the book, so an unlabelled address in the reply fails the test.
            const std::string name{book.at(DecodeAddress(e["address"].get_str()))};
            out[name] = text;
            order.push_back(name);
        }
        return std::make_pair(out, order);
    }};
    std::vector<std::string> book_order;
    for (const auto& [dest, name] : book) book_order.push_back(name);

    struct Case {
        std::string name;
        UniValue params;
        std::map<std::string, std::string> entries;
    };
    // For recv the sum is 1000 + 2000 + 500 = 3500, and the confirmations are the smallest among
    // its payments: 3 from block 118, not 11 from block 110. Admitting the immature coinbase gives
    // 5000 + 6000 = 11000 and lowers the count from 101 to 100. An entry that received nothing
    // shows 0 for both.
    const std::vector<Case> cases{
        {"defaults", Arr({}),
         {{"recv", "0.00003500 3 [recv] later twice twice"}, {"empty", "0.00006000 101 [] mature"}}},
        {"minconf 0 adds the mempool payment", Arr({0}),
         {{"recv", "0.00003500 3 [recv] later twice twice"}, {"empty", "0.00006000 101 [] mature"}, {"a", "0.00000700 0 [a] pending"}}},
        {"negative minconf adds block conflicts", Arr({-5}),
         {{"recv", "0.00003500 3 [recv] later twice twice"}, {"empty", "0.00006000 101 [] mature"}, {"a", "0.00000700 0 [a] pending"},
          {"B", "0.00000800 -2 [B] conflicted"}}},
        {"immature coinbase admitted", Arr({1, false, UniValue{}, UniValue{}, true}),
         {{"recv", "0.00003500 3 [recv] later twice twice"}, {"empty", "0.00011000 100 [] mature young"}}},
        {"include_empty lists every labelled entry, payees too", Arr({1, true}),
         {{"recv", "0.00003500 3 [recv] later twice twice"}, {"empty", "0.00006000 101 [] mature"}, {"a", "0.00000000 0 [a]"},
          {"B", "0.00000000 0 [B]"}, {"payee", "0.00000000 0 [payee]"}}},
        {"empty filter", Arr({1, false, UniValue{}, ""}),
         {{"recv", "0.00003500 3 [recv] later twice twice"}, {"empty", "0.00006000 101 [] mature"}}},
        {"filter", Arr({1, false, UniValue{}, AddressOf(recv)}), {{"recv", "0.00003500 3 [recv] later twice twice"}}},
        {"filter on a payee, with include_empty", Arr({1, true, UniValue{}, AddressOf(payee)}), {{"payee", "0.00000000 0 [payee]"}}},
        {"filter on an address that received without a label", Arr({1, true, UniValue{}, AddressOf(unlabelled)}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [entries, order] = summary(Call("listreceivedbyaddress", c.params));
        EXPECT_EQ(entries, c.entries);
        std::vector<std::string> expected_order;
        for (const std::string& name : book_order) {
            // Picks the expected names out of the book order, so each case checks that filtering
            // leaves the relative order unchanged.
            if (c.entries.count(name)) expected_order.push_back(name);
        }
        EXPECT_EQ(order, expected_order);
    }

    struct LabelCase {
        std::string name;
        UniValue params;
        std::vector<std::string> entries; //!< label amount confirmations, in answer order
    };
    // Labels are sorted by byte value, so the empty one comes first and "B" (0x42) before "a"
    // (0x61). The argument positions differ between the two commands: the fourth is the address
    // filter for addresses, but the immature-coinbase switch here, where no filter exists.
    const std::vector<LabelCase> label_cases{
        {"defaults", Arr({}), {"[] 0.00006000 101", "[recv] 0.00003500 3"}},
        {"include_empty, byte order", Arr({1, true}),
         {"[] 0.00006000 101", "[B] 0.00000000 0", "[a] 0.00000000 0", "[payee] 0.00000000 0", "[recv] 0.00003500 3"}},
        {"fourth argument is include_immature_coinbase", Arr({1, false, UniValue{}, true}),
         {"[] 0.00011000 100", "[recv] 0.00003500 3"}},
        {"negative minconf", Arr({-5}), {"[] 0.00006000 101", "[B] 0.00000800 -2", "[a] 0.00000700 0", "[recv] 0.00003500 3"}},
    };
    for (const LabelCase& c : label_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> entries;
        const UniValue list{Call("listreceivedbylabel", c.params)};
        for (const UniValue& e : list.get_values()) {
            EXPECT_EQ(e.get_keys(), (std::vector<std::string>{"amount", "confirmations", "label"}));
            entries.push_back("[" + e["label"].get_str() + "] " + e["amount"].write() + " " + e["confirmations"].write());
        }
        EXPECT_EQ(entries, c.entries);
    }

    struct Refusal {
        std::string method;
        UniValue params;
        std::pair<int, std::string> error;
    };
    // An unusable filter is refused with an error rather than matching nothing. The minconf
    // argument goes through the same integer range check for both commands.
    const std::vector<Refusal> refusals{
        {"listreceivedbyaddress", Arr({1, false, UniValue{}, "notanaddress"}), {-4, "address_filter parameter was invalid"}},
        {"listreceivedbyaddress", Arr({1.5}), {-1, "JSON integer out of range"}},
        {"listreceivedbylabel", Arr({int64_t{2147483648}}), {-1, "JSON integer out of range"}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.method + " " + r.params.write());
        EXPECT_EQ(Error(r.method, r.params), r.error);
    }
}

namespace wallet_rpc_transactions_tests {
namespace {

/**
 * A descriptor wallet following a regtest chain of its own: block 1 and block 2 pay it a coinbase,
 * then COINBASE_MATURITY blocks pay elsewhere, so that both coinbases can be spent. Tests reorganise
 * the chain.
 */
class SinceBlockRpcTest : public ::testing::Test
{
protected:
    SigningContextGuard signing;
    // Each test gets a node of its own because the tests extend and reorganise the chain. It is
    // declared before the wallet, which is made with the node's chain, and so is destroyed after
    // it.
    WalletTestNode node;
    WalletTestDir dir;
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("since", &node.Chain())};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(3), /*internal=*/false, /*keypool=*/4)};
    // Made from the same root key as the receive manager; the internal flag is what sets the two
    // apart.
    wallet::DescriptorScriptPubKeyMan& bech32_change{managers.Add(OutputType::BECH32, WalletTestRootKey(3), /*internal=*/true, /*keypool=*/4)};
    CScript mine{WalletTestManagers::AnyScript(bech32)};
    //! A script of the change manager: no address-book entry is ever made for it.
    CScript change{WalletTestManagers::AnyScript(bech32_change)};
    const CScript foreign{WalletTestForeignScript(0x61)};
    wallet::WalletContext context;
    RpcTableCaller caller{&RegisterHistoryRows};
    // Index 0 is the coinbase of block 1 and index 1 that of block 2, so Spend takes a number one
    // below the height.
    std::vector<CTransactionRef> coinbases;

    void SetUp() override
    {
        // The wallet is attached before anything is mined, so it learns of its coinbases from the
        // blocks as they arrive. After the two mining steps the tip is at 102, which gives the
        // coinbase of block 2 exactly the 101 confirmations it needs to be spent.
        ASSERT_TRUE(AttachTestWallet(wallet, node.Chain()));
        ASSERT_TRUE(node.Mine(2, mine));
        ASSERT_TRUE(node.Mine(COINBASE_MATURITY, foreign));
        for (int height : {1, 2}) coinbases.push_back(node.ReadBlock(*node.At(height)).vtx[0]);
        LOCK(context.wallets_mutex);
        context.wallets.push_back(wallet);
    }
    void TearDown() override
    {
        {
            LOCK(context.wallets_mutex);
            context.wallets.clear();
        }
        // Detached while wallet and node both still exist, so that no further chain event reaches
        // a wallet about to be destroyed. The context's mutex has been released by then.
        wallet->DetachChainNotifications();
    }

    /** A payment of one coin from the wallet's coinbase n to an outside script with change, signed
     *  by the wallet. */
    CTransactionRef Spend(int n)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{coinbases.at(n)->GetHash(), 0});
        mtx.vout.emplace_back(COIN, foreign);
        // The change is what the coinbase leaves after the one coin paid and a fee of 100000.
        mtx.vout.emplace_back(coinbases.at(n)->vout[0].nValue - COIN - 100000, change);
        LOCK(wallet->cs_wallet);
        // Signing fills in the inputs, so it has to come before the immutable transaction is made.
        // The result is not added to the wallet here; the wallet gets to know it when a block
        // carries it.
        Assert(wallet->SignTransaction(mtx));
        return MakeTransactionRef(std::move(mtx));
    }

    UniValue Execute(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.m_wallet_restriction = ""; // an unrestricted caller
        request.context = &context;
        return caller.Table().execute(request);
    }

    /** The reply of a call that must succeed; a thrown error fails the test with its text. */
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        try {
            return Execute(method, std::move(params));
        } catch (const UniValue& error) {
            ADD_FAILURE() << method << ": " << error.write();
            throw;
        }
    }

    std::pair<int, std::string> Error(const std::string& method, UniValue params)
    {
        try {
            Execute(method, std::move(params));
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return NO_ERROR;
    }
};

/** "txid:category" of each entry, with the txid's name from names. */
std::vector<std::string> EntryNames(const UniValue& list, const std::map<std::string, std::string>& names)
{
    std::vector<std::string> out;
    for (const UniValue& e : list.get_values()) {
        const auto name{names.find(e["txid"].get_str())};
        // A txid without a name is shown as it is instead of throwing, so a failed comparison
        // tells which unexpected transaction was listed.
        out.push_back((name == names.end() ? e["txid"].get_str() : name->second) + ":" + e["category"].get_str());
    }
    return out;
}

} // namespace
} // namespace wallet_rpc_transactions_tests

using wallet_rpc_transactions_tests::SinceBlockRpcTest;

TEST_F(SinceBlockRpcTest, DepthRuleLastblockAndErrors)
{
    using namespace wallet_rpc_transactions_tests;
    // Block 103 holds a payment from the wallet with change; five more blocks follow; one payment stays unconfirmed.
    const CTransactionRef paid{Spend(0)};
    ASSERT_TRUE(node.MineBlock(foreign, {paid}));
    ASSERT_TRUE(node.Mine(5, foreign));
    const CTransactionRef waiting{WalletTestTx({WalletTestForeignOutpoint(1)}, {{mine, 3000}})};
    // Added directly and never mined, so it keeps 0 confirmations and is listed for every starting
    // block, the tip included.
    ASSERT_TRUE(wallet->AddToWallet(waiting, TxStateInactive{}));
    // The cases below are worked out from this height, so a different one has to stop the test
    // here.
    ASSERT_EQ(node.Tip()->nHeight, 108);
    const std::map<std::string, std::string> names{{coinbases[0]->GetHash().GetHex(), "cb1"}, {coinbases[1]->GetHash().GetHex(), "cb2"},
                                                   {paid->GetHash().GetHex(), "paid"}, {waiting->GetHash().GetHex(), "waiting"}};
    const auto sorted{[&](const UniValue& list) {
        std::vector<std::string> out{EntryNames(list, names)};
        std::sort(out.begin(), out.end());
        return out;
    }};
    const std::string tip{node.Tip()->GetBlockHash().GetHex()};
    const std::string genesis{node.At(0)->GetBlockHash().GetHex()};

    // A transaction is listed when it has fewer confirmations than the given block's height
    // implies. The payment in block 103 has 108 - 103 + 1 = 6. Starting from block 103 the limit
    // is also 6, so it is left out; from block 102 the limit is 7 and it is listed. "lastblock"
    // lies at 108 + 1 - target_confirmations: 6 gives block 103, 108 gives block 1, and larger
    // targets stop at genesis.
    struct Case {
        std::string name;
        UniValue params;
        std::vector<std::string> transactions; //!< sorted: the map's order carries no meaning
        std::string lastblock;
    };
    const std::vector<Case> cases{
        {"no block: everything", Arr({}), {"cb1:generate", "cb2:generate", "paid:send", "waiting:receive"}, tip},
        {"empty text: everything", Arr({""}), {"cb1:generate", "cb2:generate", "paid:send", "waiting:receive"}, tip},
        {"the tip: only unconfirmed", Arr({tip}), {"waiting:receive"}, tip},
        {"5 below the tip", Arr({node.At(103)->GetBlockHash().GetHex()}), {"waiting:receive"}, tip},
        {"6 below the tip", Arr({node.At(102)->GetBlockHash().GetHex()}), {"paid:send", "waiting:receive"}, tip},
        {"target_confirmations 6", Arr({tip, 6}), {"waiting:receive"}, node.At(103)->GetBlockHash().GetHex()},
        {"target_confirmations at the height", Arr({tip, 108}), {"waiting:receive"}, node.At(1)->GetBlockHash().GetHex()},
        {"target_confirmations beyond the height", Arr({tip, 1000}), {"waiting:receive"}, genesis},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue result{Call("listsinceblock", c.params)};
        EXPECT_EQ(result.get_keys(), (std::vector<std::string>{"transactions", "removed", "lastblock"}));
        EXPECT_EQ(sorted(result["transactions"]), c.transactions);
        EXPECT_EQ(result["removed"].write(), "[]");
        EXPECT_EQ(result["lastblock"].get_str(), c.lastblock);
    }

    // Change only on request; a label filter drops every send.
    const UniValue with_change{Call("listsinceblock", Arr({node.At(102)->GetBlockHash().GetHex(), 1, UniValue{}, false, true}))};
    EXPECT_EQ(with_change.get_keys(), (std::vector<std::string>{"transactions", "lastblock"}));
    EXPECT_EQ(sorted(with_change["transactions"]), (std::vector<std::string>{"paid:receive", "paid:send", "paid:send", "waiting:receive"}));
    ASSERT_TRUE(wallet->SetAddressBook(DestOf(mine), "mine", wallet::AddressPurpose::RECEIVE));
    EXPECT_EQ(sorted(Call("listsinceblock", Arr({UniValue{}, 1, UniValue{}, true, false, "mine"}))["transactions"]),
              (std::vector<std::string>{"cb1:generate", "cb2:generate", "waiting:receive"}));
    // An empty text as label argument is a filter for the empty label, not the absence of a
    // filter. The address has just been labelled "mine", so nothing matches.
    EXPECT_EQ(sorted(Call("listsinceblock", Arr({UniValue{}, 1, UniValue{}, true, false, ""}))["transactions"]),
              (std::vector<std::string>{}));

    const std::string unknown{WalletTestForeignOutpoint(7).hash.GetHex()};
    struct Refusal {
        UniValue params;
        std::pair<int, std::string> error;
    };
    // A target of 0 or less is refused, while too large a target was accepted above. A hash of the
    // wrong length fails before any lookup, and "*" is not accepted as a label here, although
    // listtransactions takes it for all labels.
    const std::vector<Refusal> refusals{
        {Arr({tip, 0}), {-8, "Invalid parameter"}},
        {Arr({tip, -1}), {-8, "Invalid parameter"}},
        {Arr({unknown}), {-5, "Block not found"}},
        // The block is looked up before target_confirmations is read.
        {Arr({unknown, 0}), {-5, "Block not found"}},
        {Arr({tip.substr(2)}), {-8, "blockhash must be of length 64 (not 62, for '" + tip.substr(2) + "')"}},
        {Arr({tip, 1, UniValue{}, true, false, "*"}), {-11, "Invalid label name"}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.params.write());
        EXPECT_EQ(Error("listsinceblock", r.params), r.error);
    }
}

TEST_F(SinceBlockRpcTest, StaleBranchListsRemovedEntriesNewestFirst)
{
    using namespace wallet_rpc_transactions_tests;
    // Blocks 103 and 104 hold a payment and a coinbase of the wallet; a longer branch from block 102
    // confirms the payment again and drops the coinbase.
    const CTransactionRef again{Spend(0)};
    // Remembered before the first competing block is mined, because the new branch has to start
    // from this same block, 102.
    const CBlockIndex* fork{node.Tip()};
    ASSERT_TRUE(node.MineBlock(foreign, {again}));
    const CBlockIndex* stale_tip{node.MineBlock(mine, {})};
    ASSERT_TRUE(stale_tip);
    // Read while its block is the tip; the txid is needed later to recognise the coinbase after
    // the chain has left that block.
    const CTransactionRef stale_coinbase{node.ReadBlock(*stale_tip).vtx[0]};
    const uint256 stale_hash{stale_tip->GetBlockHash()};

    // Has the same parent and the same payment as the stale block 103. The salt makes it a
    // different block; without it the two could be identical.
    const CBlockIndex* branch{node.MineBlock(foreign, {again}, fork, /*salt=*/5)};
    ASSERT_TRUE(branch);
    // Two more blocks bring the branch to 105, one above the stale tip at 104, which makes the
    // node switch chains.
    ASSERT_TRUE(node.MineBranch(*branch, 2, foreign, /*salt=*/5));
    // The wallet hears of the reorganisation through queued notifications. They have to be worked
    // off before its transactions show their new state.
    node.SyncNotifications();
    ASSERT_EQ(node.Tip()->nHeight, 105);
    ASSERT_NE(node.At(104)->GetBlockHash(), stale_hash);

    const std::map<std::string, std::string> names{{again->GetHash().GetHex(), "again"}, {stale_coinbase->GetHash().GetHex(), "stale"}};
    // The hash names a block no longer in the active chain. The command goes back from it to the
    // fork at 102, which sets the limit at 105 + 1 - 102 = 4, so the payment with its 3
    // confirmations is listed.
    const UniValue result{Call("listsinceblock", Arr({stale_hash.GetHex()}))};
    std::vector<std::string> transactions{EntryNames(result["transactions"], names)};
    std::sort(transactions.begin(), transactions.end());
    // From the fork point on: the payment, confirmed again 3 deep, and the dropped coinbase.
    EXPECT_EQ(transactions, (std::vector<std::string>{"again:send", "stale:orphan"}));
    // The stale blocks' wallet transactions, the stale tip's first, with their current status.
    EXPECT_EQ(EntryNames(result["removed"], names), (std::vector<std::string>{"stale:orphan", "again:send"}));
    // The removed entry shows where the payment stands now, in block 103 of the new branch: 105 -
    // 103 + 1 = 3. The coinbase is in no active block and has 0.
    EXPECT_EQ(result["removed"][1]["confirmations"].getInt<int>(), 3);
    EXPECT_EQ(result["removed"][0]["confirmations"].getInt<int>(), 0);
    EXPECT_EQ(result["lastblock"].get_str(), node.Tip()->GetBlockHash().GetHex());

    const UniValue without{Call("listsinceblock", Arr({stale_hash.GetHex(), 1, UniValue{}, false}))};
    EXPECT_EQ(without.get_keys(), (std::vector<std::string>{"transactions", "lastblock"}));
    // Leaving out the removed list must not change which transactions are found, since the fork
    // point is worked out in both cases.
    EXPECT_EQ(without["transactions"].size(), result["transactions"].size());
}

TEST(SinceBlockPruned, StaleBlocksWithoutDataFailOnlyWhenRemovedEntriesAreAsked)
{
    using namespace wallet_rpc_transactions_tests;
    SigningContextGuard signing;
    // Starts with just the genesis block and with pruning enabled, so that block data can later be
    // deleted from disk.
    WalletTestNode node{0, {.prune = true}};
    WalletTestDir dir;
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("pruned", &node.Chain())};
    WalletTestManagers managers{*wallet};
    const CScript mine{WalletTestManagers::AnyScript(managers.Add(OutputType::BECH32, WalletTestRootKey(4)))};
    ASSERT_TRUE(AttachTestWallet(wallet, node.Chain()));
    wallet::WalletContext context;
    {
        LOCK(context.wallets_mutex);
        context.wallets.push_back(wallet);
    }
    RpcTableCaller caller{&RegisterHistoryRows};
    // Lets errors through unchanged, because the first call below expects one and inspects it.
    const auto call{[&](UniValue params) {
        JSONRPCRequest request;
        request.strMethod = "listsinceblock";
        request.params = std::move(params);
        request.m_wallet_restriction = "";
        request.context = &context;
        return caller.Table().execute(request);
    }};

    // Block 1 pays the wallet, then a longer branch from genesis replaces it; small block files fill
    // up, and the ones holding only blocks up to height 350 are pruned (the last 288 stay).
    const CBlockIndex* stale{node.MineBlock(mine, {})};
    ASSERT_TRUE(stale);
    // Taken before the reorganisation; it is the starting point of both calls below.
    const uint256 stale_hash{stale->GetBlockHash()};
    ASSERT_TRUE(node.MineBranch(*node.At(0), 700, WalletTestForeignScript(0x71), /*salt=*/3));
    node.SyncNotifications();
    // With 700 blocks, the newest 288 are kept, so heights up to 412 could be pruned. 350 stays
    // below that and takes the early files, including the stale block 1.
    node.PruneUpTo(350);
    // A precondition: without it the test would go on to read a block that is still on disk, and
    // the expected error would not come.
    ASSERT_TRUE(node.Chain().havePruned());

    try {
        // Listing removed entries means reading the stale block for its transactions, and its data
        // are gone. The call fails as a whole instead of returning a shorter list.
        call(Arr({stale_hash.GetHex()}));
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].getInt<int>(), -32603);
        EXPECT_EQ(error["message"].get_str(), "Can't read block from disk");
    }
    // Without removed entries the stale block is not read. The orphaned coinbase comes from the
    // wallet's own records, so the call succeeds on the same pruned node.
    const UniValue without{call(Arr({stale_hash.GetHex(), 1, UniValue{}, false}))};
    ASSERT_EQ(without["transactions"].size(), 1U);
    EXPECT_EQ(without["transactions"][0]["category"].get_str(), "orphan");
    EXPECT_EQ(without["lastblock"].get_str(), node.Tip()->GetBlockHash().GetHex());

    {
        LOCK(context.wallets_mutex);
        context.wallets.clear();
    }
    // The wallet stops listening before the locals, the node among them, are destroyed at the end
    // of the test.
    wallet->DetachChainNotifications();
}

TEST(HistoryWatchOnly, WatchedOutputsByFilterAndTheLabelFlagOfTheLastEntry)
{
    using namespace wallet_rpc_transactions_tests;
    SigningContextGuard signing;
    WalletTestNode node{3};
    WalletTestDir dir;
    // A legacy wallet: the only kind that watches scripts without their keys.
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("watch", &node.Chain())};
    {
        LOCK(wallet->cs_wallet);
        wallet->InitWalletFlags(wallet::WALLET_FLAG_BLANK_WALLET);
        // A blank wallet starts without key managers, so the legacy manager that holds keys and
        // watched scripts is created by hand. The imports below depend on it.
        ASSERT_TRUE(wallet->GetOrCreateLegacyScriptPubKeyMan());
        wallet->SetLastBlockProcessedInMem(3, node.Tip()->GetBlockHash());
    }
    const auto spendable{[&] {
        const CKey key{GenerateRandomKey()};
        LOCK(wallet->cs_wallet);
        Assert(wallet->ImportPrivKeys({{key.GetPubKey().GetID(), key}}, 1));
        return ScriptForDestination(PKHash{key.GetPubKey()});
    }};
    const auto watched{[&] {
        // The private key is dropped at once and only the script is imported, so the wallet can
        // recognise payments to it but not spend them.
        const CScript script{ScriptForDestination(PKHash{GenerateRandomKey().GetPubKey()})};
        LOCK(wallet->cs_wallet);
        Assert(wallet->ImportScriptPubKeys("", {script}, /*have_solving_data=*/false, /*apply_label=*/false, 1));
        return script;
    }};
    // Two labels of a watched and a spendable address each: "first" has the watched one first in book
    // (destination) order, "last" has it last.
    std::map<std::string, std::pair<CScript, CScript>> pairs; //!< label -> (watched, spendable)
    // The keys are random, so which address sorts first is left to chance. The loop draws pairs
    // until both orders have occurred; try_emplace keeps the first pair found for a label, and
    // surplus addresses stay without label or payment.
    while (pairs.size() < 2) {
        const CScript w{watched()};
        const CScript s{spendable()};
        pairs.try_emplace(DestOf(w) < DestOf(s) ? "first" : "last", w, s);
    }
    unsigned char n{0};
    std::map<std::string, Txid> paid_watched;
    for (const auto& [label, pair] : pairs) {
        for (const CScript* script : {&pair.first, &pair.second}) {
            ASSERT_TRUE(wallet->SetAddressBook(DestOf(*script), label, wallet::AddressPurpose::RECEIVE));
            // Numbers the payments 1 to 4, and with them outpoint, amount and position. The map
            // yields "first" before "last", so the amounts are 1000 (watched) and 2000 (spendable)
            // for "first", then 3000 and 4000 for "last".
            ++n;
            const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(n)}, {{*script, 1000 * n}})};
            ASSERT_TRUE(wallet->AddToWallet(tx, TxStateConfirmed{node.At(2)->GetBlockHash(), 2, n}));
            if (script == &pair.first) paid_watched[label] = tx->GetHash();
        }
    }
    wallet::WalletContext context;
    {
        LOCK(context.wallets_mutex);
        context.wallets.push_back(wallet);
    }
    RpcTableCaller caller{&RegisterHistoryRows};
    const auto call{[&](const std::string& method, UniValue params) {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.m_wallet_restriction = "";
        request.context = &context;
        return caller.Table().execute(request);
    }};

    // The label's marker is the one of its last entry in book order.
    const UniValue labels{call("listreceivedbylabel", Arr({1, false, true}))};
    ASSERT_EQ(labels.size(), 2U);
    EXPECT_EQ(labels[0]["label"].get_str(), "first");
    EXPECT_EQ(labels[0].get_keys(), (std::vector<std::string>{"amount", "confirmations", "label"}));
    EXPECT_EQ(labels[1]["label"].get_str(), "last");
    EXPECT_EQ(labels[1].get_keys(), (std::vector<std::string>{"involvesWatchonly", "amount", "confirmations", "label"}));
    // Without watch-only outputs only the spendable ones count.
    const UniValue spendable_only{call("listreceivedbylabel", Arr({1, false, false}))};
    ASSERT_EQ(spendable_only.size(), 2U);
    // The amounts paid to the spendable addresses, 2000 and 4000; with the watched ones they would
    // have been 3000 and 7000.
    EXPECT_EQ(spendable_only[0]["amount"].write(), "0.00002000");
    EXPECT_EQ(spendable_only[1]["amount"].write(), "0.00004000");

    struct Case {
        std::string name;
        UniValue include_watchonly;
        std::string amount;
        std::vector<std::string> detail_keys; //!< of the one detail, empty when there is none
    };
    // All three cases ask for the same payment of 1000 to a watched address. Leaving the argument
    // null counts as false here, because this wallet has private keys enabled. The transaction is
    // still found, with amount 0 and no details.
    const std::vector<Case> cases{
        {"watch-only left out", false, "0.00000000", {}},
        {"watch-only by default only without private keys", UniValue{}, "0.00000000", {}},
        {"watch-only included", true, "0.00001000", {"involvesWatchonly", "address", "parent_descs", "category", "amount", "label", "vout", "abandoned"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue tx{call("gettransaction", Arr({paid_watched.at("first").GetHex(), c.include_watchonly}))};
        EXPECT_EQ(tx["amount"].write(), c.amount);
        // The payment came from outside, so there is no fee to report, whether or not watched
        // outputs are included.
        EXPECT_FALSE(tx.exists("fee"));
        if (c.detail_keys.empty()) {
            EXPECT_EQ(tx["details"].size(), 0U);
        } else {
            // Stops the test before the first detail is read if it is not there.
            ASSERT_EQ(tx["details"].size(), 1U);
            EXPECT_EQ(tx["details"][0].get_keys(), c.detail_keys);
            // The member is present but empty: a legacy manager has no descriptor that the script
            // could come from.
            EXPECT_EQ(tx["details"][0]["parent_descs"].write(), "[]");
        }
    }
    // All four payments with watched outputs included, and the two spendable ones without. The
    // skip of 0 is given just to reach the fourth argument.
    const UniValue watched_list{call("listtransactions", Arr({"*", 10, 0, true}))};
    EXPECT_EQ(watched_list.size(), 4U);
    EXPECT_EQ(call("listtransactions", Arr({"*", 10, 0, false})).size(), 2U);

    // Held until the end of the test. Locals are destroyed in reverse order, so the lock is
    // released before the context that owns the mutex goes away.
    LOCK(context.wallets_mutex);
    context.wallets.clear();
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mempool_query.h>

#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/coin_age_priority.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <tinyformat.h>
#include <test/util/forced_settings.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace rpc_mempool_query_tests {

constexpr uint32_t FINAL_SEQUENCE{0xffffffff};
// Lower than 0xfffffffe, so an input with this sequence signals replaceability under the opt-in
// rule; FINAL_SEQUENCE does not.
constexpr uint32_t SIGNAL_SEQUENCE{0xfffffffd};
constexpr int64_t ENTRY_TIME{1'789'700'000};

/** The six query commands in a table of their own. */
RPCCommandTable& QueryTable()
{
    // Shared by the tests in this process and filled once. The rows are static too, because the
    // table is handed their addresses and must be able to use them on later calls.
    static RPCCommandTable table;
    static std::once_flag registered;
    std::call_once(registered, [] {
        static const CRPCCommand rows[]{
            {"blockchain", &getmempoolancestors}, {"blockchain", &getmempooldescendants},
            {"blockchain", &getmempoolentry},     {"blockchain", &gettxspendingprevout},
            {"blockchain", &getmempoolinfo},      {"blockchain", &getrawmempool},
        };
        for (const CRPCCommand& row : rows) table.appendCommand(row.name, &row);
    });
    // Every request passes through here, so warm-up is ended only while it is still on; later
    // calls skip this step.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    return table;
}

/** A regtest node at genesis whose pool is filled by hand, with every reply checked against its help. */
struct QueryNode {
    ::TempDir dir{"tw_rpc_mempool_query"};
    // Declared before test_node so that the forced setting object is built first and outlives the
    // node.
    ForcedSettings settings;
    std::unique_ptr<MiningTestNode> test_node;
    // Shared by Confirmed() and Make(), so each call to either shifts the ids and lock times of
    // what follows. In a fresh node, Make({Confirmed()}) uses 1 for the coin and 2 for the lock
    // time.
    uint32_t counter{0};

    explicit QueryNode(kernel::MemPoolOptions opts = {})
    {
        // Forced before the node is made, so that the setting is already in place during the
        // node's construction as well as for the calls.
        settings.Force("-rpcdoccheck", true);
        test_node = std::make_unique<MiningTestNode>(dir.path(), std::move(opts));
    }

    node::NodeContext& Node() { return test_node->node; }
    CTxMemPool& Pool() { return *test_node->node.mempool; }

    /** An outpoint of no pool transaction: a confirmed coin as far as the pool can tell. */
    COutPoint Confirmed()
    {
        // The low 16 bits of the counter go into the first two bytes: 258 gives 2 and 1. Ids
        // therefore repeat only after 65,536 steps, far beyond what a test here uses.
        ++counter;
        uint256 id;
        id.data()[0] = static_cast<unsigned char>(counter);
        id.data()[1] = static_cast<unsigned char>(counter >> 8);
        id.data()[31] = 0xc3;
        return COutPoint{Txid::FromUint256(id), 0};
    }

    /** Two outputs; distinct lock times keep the txids apart. */
    CTransactionRef Make(const std::vector<COutPoint>& prevouts, uint32_t sequence = FINAL_SEQUENCE,
                         std::optional<uint32_t> lock_time = std::nullopt)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout, CScript{}, sequence);
        mtx.vout.emplace_back(10'000, CScript() << OP_1);
        mtx.vout.emplace_back(20'000, CScript() << OP_2);
        // An explicit lock time leaves the counter untouched, so a search over many lock times
        // does not change the transactions made after it.
        mtx.nLockTime = lock_time ? *lock_time : ++counter;
        return MakeTransactionRef(mtx);
    }

    /** Puts the transaction into the pool as acceptance would, without checking it. */
    const CTxMemPoolEntry& Add(const CTransactionRef& tx, CAmount fee, int32_t extra_data_weight = 0,
                               int64_t sigop_cost = 0, CoinAgeCache coin_age = {}, uint64_t entry_sequence = 0)
    {
        // Parents already in the pool are not required by this helper, and neither fees nor inputs
        // are compared with anything; the caller picks the fee and the surcharges freely.
        const auto stage{Pool().StartStagedChanges()};
        stage->StageEntry(tx, fee, ENTRY_TIME, /*entry_height=*/0, entry_sequence, coin_age, false, extra_data_weight,
                          sigop_cost, LockPoints{});
        stage->Commit();
        LOCK(Pool().cs_pool);
        // The reference points at the pool's own entry and the lock is released on return, so use
        // it only while the transaction stays in the pool. Assert stops the test if the entry did
        // not arrive.
        return *Assert(Pool().GetEntry(tx->GetHash()));
    }

    // Runs the command through the table rather than calling its handler, so argument handling and
    // the reply check take part. An array passes arguments by position, an object by name.
    UniValue Call(const std::string& method, UniValue params = UniValue{UniValue::VARR})
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.context = &Node();
        return QueryTable().execute(request);
    }

    /** (code, message) of a call that must fail. */
    std::pair<int, std::string> Error(const std::string& method, UniValue params)
    {
        // Commands report failure by throwing a JSON object with a code and a message; other
        // exception types pass through and fail the test. A call that succeeds yields code 0,
        // which matches none of the expected errors.
        try {
            Call(method, std::move(params));
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return {0, "no error"};
    }
};

UniValue Params(const std::string& json)
{
    UniValue v;
    // A typing error in a test's JSON stops here instead of being sent to the command as a null
    // value.
    Assert(v.read(json));
    return v;
}

std::vector<std::string> Strings(const UniValue& array)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < array.size(); ++i) out.push_back(array[i].get_str());
    return out;
}

/** A lock time from `start` on that gives the transaction a displayed txid of first byte `first` and last `last`. */
CTransactionRef GrindDisplayTxid(QueryNode& node, const std::vector<COutPoint>& prevouts, uint8_t first, uint8_t last,
                                 uint32_t start)
{
    // Both bytes match for about one lock time in 65,536, so the search is long unless start is
    // close to a known hit. There is no upper bound: it runs until a match is found.
    for (uint32_t lock_time = start;; ++lock_time) {
        CTransactionRef tx{node.Make(prevouts, FINAL_SEQUENCE, lock_time)};
        const std::string hex{tx->GetHash().GetHex()};
        // The text has 64 digits, so position 62 starts the last displayed byte, which is the
        // first stored one.
        if (hex.substr(0, 2) == strprintf("%02x", first) && hex.substr(62) == strprintf("%02x", last)) return tx;
    }
}

TEST(RpcMempoolQuery, EntryJsonKeysAndValues)
{
    QueryNode node;
    const CTransactionRef parent{node.Make({node.Confirmed()})};
    // A coin age of 57,600,000 over the inputs: the priorities are non-zero.
    const CTxMemPoolEntry& pe{node.Add(parent, 1000, 0, 0, CoinAgeCache{57'600'000.0, 31'000})};
    // Spends both outputs of the parent, which sets up the check that a parent used by two inputs
    // is listed once.
    const CTransactionRef child{node.Make({COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 1}})};
    node.Add(child, 3000);
    // Marked by hand in the pool's set, for the parent alone, so that the flag is seen both true
    // here and false for the child.
    WITH_LOCK(node.Pool().cs_pool, node.Pool().m_unbroadcast_set.insert(parent->GetHash()));

    const UniValue entry{node.Call("getmempoolentry", Params("[\"" + parent->GetHash().GetHex() + "\"]"))};
    // Vectors compare in order, so this fixes the order of the keys as well as their presence.
    EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"vsize", "weight", "time", "height", "startingpriority",
                                                         "currentpriority", "descendantcount", "descendantsize",
                                                         "ancestorcount", "ancestorsize", "wtxid", "hash", "fees",
                                                         "depends", "spentby", "vep125-replaceable", "unbroadcast"}));
    // Weight is divided by four and rounded up; adding 3 first does the rounding in whole numbers.
    EXPECT_EQ(entry["vsize"].getInt<int64_t>(), (GetTransactionWeight(*parent) + 3) / 4);
    EXPECT_EQ(entry["weight"].getInt<int64_t>(), GetTransactionWeight(*parent));
    EXPECT_EQ(entry["time"].getInt<int64_t>(), ENTRY_TIME);
    EXPECT_EQ(entry["height"].getInt<int>(), 0);
    // The tip has not moved since the entry was made: the priority now is the starting one.
    EXPECT_GT(entry["startingpriority"].get_real(), 0.0);
    EXPECT_EQ(entry["startingpriority"].get_real(), pe.GetStartingPriority());
    EXPECT_EQ(entry["currentpriority"].get_real(), entry["startingpriority"].get_real());
    // The counts include the transaction itself: parent and child make 2 descendants, while the
    // parent alone makes 1 ancestor.
    EXPECT_EQ(entry["descendantcount"].getInt<int>(), 2);
    EXPECT_EQ(entry["ancestorcount"].getInt<int>(), 1);
    EXPECT_EQ(entry["ancestorsize"].getInt<int64_t>(), entry["vsize"].getInt<int64_t>());
    // No witness data: both hashes are the txid.
    EXPECT_EQ(entry["wtxid"].get_str(), parent->GetHash().GetHex());
    EXPECT_EQ(entry["hash"].get_str(), entry["wtxid"].get_str());
    EXPECT_EQ(entry["fees"].get_keys(), (std::vector<std::string>{"base", "modified", "ancestor", "descendant"}));
    // Amounts are compared as written text, which pins the eight decimals. The base fee of 1,000
    // reads 0.00001000, and with the child's 3,000 the descendant total is 4,000.
    EXPECT_EQ(entry["fees"]["base"].write(), "0.00001000");
    EXPECT_EQ(entry["fees"]["descendant"].write(), "0.00004000");
    EXPECT_EQ(entry["depends"].size(), 0U);
    EXPECT_EQ(Strings(entry["spentby"]), std::vector<std::string>{child->GetHash().GetHex()});
    EXPECT_FALSE(entry["vep125-replaceable"].get_bool());
    EXPECT_TRUE(entry["unbroadcast"].get_bool());

    // Two inputs from one parent list that parent once.
    const UniValue child_entry{node.Call("getmempoolentry", Params("[\"" + child->GetHash().GetHex() + "\"]"))};
    EXPECT_EQ(Strings(child_entry["depends"]), std::vector<std::string>{parent->GetHash().GetHex()});
    EXPECT_EQ(child_entry["fees"]["ancestor"].write(), "0.00004000");
    EXPECT_EQ(child_entry["ancestorcount"].getInt<int>(), 2);
    EXPECT_FALSE(child_entry["unbroadcast"].get_bool());
}

TEST(RpcMempoolQuery, EntryVsizeCountsSurchargeAndSigops)
{
    QueryNode node;
    const CTransactionRef plain{node.Make({node.Confirmed()})};
    const CTransactionRef carrier{node.Make({node.Confirmed()})};
    const CTransactionRef sigops{node.Make({node.Confirmed()})};
    node.Add(plain, 500);
    // 101 is one more than a multiple of four, so the surcharge adds 26 virtual bytes, not 25, and
    // the rounding up becomes visible.
    node.Add(carrier, 500, /*extra_data_weight=*/101);
    // 1,000 operations at 20 bytes each outweigh the transaction: 20,000 weight, 5,000 virtual bytes.
    node.Add(sigops, 500, 0, /*sigop_cost=*/1'000);
    const int64_t weight{GetTransactionWeight(*plain)};
    // These two conditions carry the figure of 5,000: at another rate per operation, or with a
    // transaction heavier than 20,000, it would no longer follow.
    ASSERT_EQ(g_bytes_per_sigop, 20U);
    ASSERT_LT(weight + 101, 20'000);

    const UniValue pool{node.Call("getrawmempool", Params("[true]"))};
    EXPECT_EQ(pool[plain->GetHash().GetHex()]["vsize"].getInt<int64_t>(), (weight + 3) / 4);
    EXPECT_EQ(pool[carrier->GetHash().GetHex()]["vsize"].getInt<int64_t>(), (weight + 101 + 3) / 4);
    // The surcharge and the signature operations raise vsize alone; weight stays that of the bare
    // transaction. The three transactions have the same shape, so one weight serves for the lot.
    EXPECT_EQ(pool[carrier->GetHash().GetHex()]["weight"].getInt<int64_t>(), weight);
    EXPECT_EQ(pool[sigops->GetHash().GetHex()]["vsize"].getInt<int64_t>(), 5'000);
    EXPECT_EQ(pool[sigops->GetHash().GetHex()]["weight"].getInt<int64_t>(), weight);
}

TEST(RpcMempoolQuery, DependsInTextOrderSpentbyInByteOrder)
{
    QueryNode node;
    // Displayed 01…ff and ff…01: by text the first leads, by stored bytes (last displayed byte
    // first) the second does. The start values skip the search to the known lock times.
    const CTransactionRef low{GrindDisplayTxid(node, {COutPoint{Txid{}, 7}}, 0x01, 0xff, 32'970)};
    const CTransactionRef high{GrindDisplayTxid(node, {COutPoint{Txid{}, 7}}, 0xff, 0x01, 83'396)};
    node.Add(low, 1000);
    node.Add(high, 1000);
    // The inputs name high before low, the reverse of the expected text order, so copying the
    // input order would fail the check.
    const CTransactionRef child{node.Make({COutPoint{high->GetHash(), 0}, COutPoint{low->GetHash(), 0}})};
    node.Add(child, 1000);
    const UniValue child_entry{node.Call("getmempoolentry", Params("[\"" + child->GetHash().GetHex() + "\"]"))};
    EXPECT_EQ(Strings(child_entry["depends"]), (std::vector<std::string>{low->GetHash().GetHex(), high->GetHash().GetHex()}));

    // The parent's txid depends on the counter: the child above took 1, the coin takes 2 and this
    // lock time is 3. An extra Make() or Confirmed() before this line changes the txid, and the
    // start values below then no longer point at known hits; the searches would still end, but
    // slowly.
    const CTransactionRef parent{node.Make({node.Confirmed()})};
    node.Add(parent, 1000);
    const CTransactionRef first{GrindDisplayTxid(node, {COutPoint{parent->GetHash(), 0}}, 0x01, 0xff, 84'313)};
    const CTransactionRef second{GrindDisplayTxid(node, {COutPoint{parent->GetHash(), 1}}, 0xff, 0x01, 343)};
    node.Add(first, 1000);
    node.Add(second, 1000);
    const UniValue parent_entry{node.Call("getmempoolentry", Params("[\"" + parent->GetHash().GetHex() + "\"]"))};
    // The displayed last byte is the first one stored: 01 for second and ff for first, so second
    // leads although its text sorts last.
    EXPECT_EQ(Strings(parent_entry["spentby"]), (std::vector<std::string>{second->GetHash().GetHex(), first->GetHash().GetHex()}));
    // The descendant set follows the same byte order.
    EXPECT_EQ(Strings(node.Call("getmempooldescendants", Params("[\"" + parent->GetHash().GetHex() + "\"]"))),
              (std::vector<std::string>{second->GetHash().GetHex(), first->GetHash().GetHex()}));
}

TEST(RpcMempoolQuery, ReplaceabilityThroughAncestors)
{
    QueryNode node;
    // The only signal in the chain sits here; parent and child use final sequences.
    const CTransactionRef grandparent{node.Make({node.Confirmed()}, SIGNAL_SEQUENCE)};
    const CTransactionRef parent{node.Make({COutPoint{grandparent->GetHash(), 0}})};
    const CTransactionRef child{node.Make({COutPoint{parent->GetHash(), 0}})};
    const CTransactionRef lone{node.Make({node.Confirmed()})};
    for (const auto& tx : {grandparent, parent, child, lone}) node.Add(tx, 1000);
    const UniValue pool{node.Call("getrawmempool", Params("[true]"))};
    EXPECT_TRUE(pool[grandparent->GetHash().GetHex()]["vep125-replaceable"].get_bool());
    // The child is two steps away from the signal, so this holds only if the whole ancestor chain
    // is looked at, not just the direct parent. The lone transaction shows the opposite result
    // without such an ancestor.
    EXPECT_TRUE(pool[child->GetHash().GetHex()]["vep125-replaceable"].get_bool());
    EXPECT_FALSE(pool[lone->GetHash().GetHex()]["vep125-replaceable"].get_bool());
}

TEST(RpcMempoolQuery, DiamondAncestorsAndDescendants)
{
    QueryNode node;
    const CTransactionRef a{node.Make({node.Confirmed()})};
    const CTransactionRef b{node.Make({COutPoint{a->GetHash(), 0}})};
    const CTransactionRef c{node.Make({COutPoint{a->GetHash(), 1}})};
    // Reaches a by two paths, through b and through c, so a count that followed paths instead of
    // distinct transactions would come out too high.
    const CTransactionRef d{node.Make({COutPoint{b->GetHash(), 0}, COutPoint{c->GetHash(), 0}})};
    for (const auto& tx : {a, b, c, d}) node.Add(tx, 2000);

    // Sets in stored-byte order, which is Txid's own order.
    auto byte_order = [](std::vector<CTransactionRef> txs) {
        // The vector was taken by value, so sorting it leaves the caller's list alone. Comparing
        // the ids, not their hex text, gives the stored-byte order.
        std::sort(txs.begin(), txs.end(), [](const auto& x, const auto& y) { return x->GetHash() < y->GetHash(); });
        std::vector<std::string> out;
        for (const auto& tx : txs) out.push_back(tx->GetHash().GetHex());
        return out;
    };
    const auto arg = [](const CTransactionRef& tx, bool verbose) {
        return Params(strprintf("[\"%s\", %s]", tx->GetHash().GetHex(), verbose ? "true" : "false"));
    };
    // The lists leave out the transaction asked about, unlike the counts in an entry, which
    // include it.
    EXPECT_EQ(Strings(node.Call("getmempoolancestors", arg(d, false))), byte_order({a, b, c}));
    EXPECT_EQ(Strings(node.Call("getmempooldescendants", arg(a, false))), byte_order({b, c, d}));
    // An empty result keeps the shape of the request: an array for plain, an object for verbose.
    EXPECT_EQ(node.Call("getmempoolancestors", arg(a, false)).size(), 0U);
    EXPECT_EQ(node.Call("getmempooldescendants", arg(d, true)).write(), "{}");

    // Verbose values are what getmempoolentry says of each member.
    const UniValue verbose{node.Call("getmempoolancestors", arg(d, true))};
    EXPECT_EQ(verbose.get_keys(), byte_order({a, b, c}));
    for (const std::string& txid : verbose.get_keys()) {
        EXPECT_EQ(verbose[txid].write(), node.Call("getmempoolentry", Params("[\"" + txid + "\"]")).write());
    }
    const UniValue d_entry{node.Call("getmempoolentry", Params("[\"" + d->GetHash().GetHex() + "\"]"))};
    // The four are a, b, c and d itself. At 2,000 each the fees come to 8,000; counting a twice
    // would give 5 and 10,000.
    EXPECT_EQ(d_entry["ancestorcount"].getInt<int>(), 4);
    EXPECT_EQ(d_entry["fees"]["ancestor"].write(), "0.00008000");
}

TEST(RpcMempoolQuery, ListingOrderAndSequence)
{
    QueryNode node;
    // An empty pool still gives the container that fits the arguments, and its sequence already
    // starts at 1, not 0.
    EXPECT_EQ(node.Call("getrawmempool").write(), "[]");
    EXPECT_EQ(node.Call("getrawmempool", Params("[true]")).write(), "{}");
    EXPECT_EQ(node.Call("getrawmempool", Params("[false, true]")).write(), "{\"txids\":[],\"mempool_sequence\":1}");

    // The child pays far more than its parent and still follows it; the unrelated pair ranks by
    // base-fee rate, and prioritisation does not change that.
    const CTransactionRef parent{node.Make({node.Confirmed()})};
    const CTransactionRef child{node.Make({COutPoint{parent->GetHash(), 0}})};
    const CTransactionRef cheap{node.Make({node.Confirmed()})};
    const CTransactionRef rich{node.Make({node.Confirmed()})};
    node.Add(parent, 100);
    node.Add(child, 90'000);
    node.Add(cheap, 200);
    node.Add(rich, 50'000);
    // With the extra 1,000,000 counted, cheap would stand above rich's 50,000. The expected order
    // below keeps rich first, so only the base fee of 200 may decide.
    node.Pool().PrioritiseTransaction(cheap->GetHash(), 0.0, CAmount{1'000'000});

    // The four transactions have the same shape, so their fees rank them as rates would: 50,000,
    // 200, 100. The child's 90,000 is the highest, yet it comes after the parent it spends.
    const std::vector<std::string> expected{rich->GetHash().GetHex(), cheap->GetHash().GetHex(),
                                            parent->GetHash().GetHex(), child->GetHash().GetHex()};
    EXPECT_EQ(Strings(node.Call("getrawmempool")), expected);
    EXPECT_EQ(node.Call("getrawmempool", Params("[true]")).get_keys(), expected);
    const UniValue with_sequence{node.Call("getrawmempool", Params("[false, true]"))};
    EXPECT_EQ(Strings(with_sequence["txids"]), expected);
    // Compared with the pool's own counter, so the test does not depend on how far the additions
    // above moved it.
    EXPECT_EQ(with_sequence["mempool_sequence"].getInt<uint64_t>(), WITH_LOCK(node.Pool().cs_pool, return node.Pool().GetSequence()));

    // A verbose reply is keyed by txid, so asking for the sequence along with it is refused rather
    // than ignored.
    EXPECT_EQ(node.Error("getrawmempool", Params("[true, true]")),
              (std::pair<int, std::string>{RPC_INVALID_PARAMETER, "Verbose results cannot contain mempool sequence values."}));
}

TEST(RpcMempoolQuery, EntryQueryErrors)
{
    QueryNode node;
    // Well formed, with 64 hex digits, so it gets past the format checks and fails at the lookup
    // in the pool, under a different error code.
    const std::string unknown(64, 'a');
    // The three commands must word their errors alike; the method is printed on failure to tell
    // which one differs.
    for (const char* method : {"getmempoolentry", "getmempoolancestors", "getmempooldescendants"}) {
        EXPECT_EQ(node.Error(method, Params("[\"" + unknown + "\"]")),
                  (std::pair<int, std::string>{RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool"}))
            << method;
        // The position names the argument, also when it was passed by name.
        EXPECT_EQ(node.Error(method, Params("{\"txid\": \"abc\"}")),
                  (std::pair<int, std::string>{RPC_INVALID_PARAMETER, "parameter 1 must be of length 64 (not 3, for 'abc')"}))
            << method;
        // The length is right here, so the check for hex digits is the one that answers.
        EXPECT_EQ(node.Error(method, Params("[\"" + std::string(64, 'z') + "\"]")),
                  (std::pair<int, std::string>{RPC_INVALID_PARAMETER, "parameter 1 must be hexadecimal string (not '" + std::string(64, 'z') + "')"}))
            << method;
    }
}

TEST(RpcMempoolQuery, HistogramGroupsByPackageRate)
{
    QueryNode node;
    // Parent 100 vB paying 100, child 100 vB paying 5,000: both land in group 25.
    const CTransactionRef parent{node.Make({node.Confirmed()})};
    const CTransactionRef child{node.Make({COutPoint{parent->GetHash(), 0}})};
    // The padding lifts the weight to exactly 400, or 100 virtual bytes, which keeps the rates
    // below easy to follow. The check after it makes sure the child needs the same padding.
    const int32_t pad{static_cast<int32_t>(400 - GetTransactionWeight(*parent))};
    ASSERT_EQ(GetTransactionWeight(*parent), GetTransactionWeight(*child));
    EXPECT_EQ(node.Add(parent, 100, pad).GetTxSize(), 100);
    EXPECT_EQ(node.Add(child, 5000, pad).GetTxSize(), 100);
    // A lone transaction paying under one token per virtual byte is in no default group.
    const CTransactionRef cheap{node.Make({node.Confirmed()})};
    // 50 over 100 virtual bytes is a rate of 0.5, below the lowest default group, which starts at
    // 1.
    node.Add(cheap, 50, pad);

    const UniValue info{node.Call("getmempoolinfo", Params("[true]"))};
    const UniValue& histogram{info["fee_histogram"]};
    // 45 groups plus the total_fees key, which comes last; index 44 is therefore the highest
    // group.
    ASSERT_EQ(histogram.size(), 46U);
    EXPECT_EQ(histogram.get_keys().front(), "1");
    EXPECT_EQ(histogram.get_keys()[44], "10000");
    EXPECT_EQ(histogram.get_keys().back(), "total_fees");
    // Alone the parent pays 1 and the child 50 per virtual byte. Together they pay 5,100 over 200,
    // which is 25.5, so both fall into the group from 25 to 30.
    EXPECT_EQ(histogram["25"].write(), "{\"sizes\":200,\"count\":2,\"fees\":5100,\"from_feerate\":25,\"to_feerate\":30}");
    // The highest group has no floor above it to end at, so its upper end is the largest 64-bit
    // value.
    EXPECT_EQ(histogram["10000"]["to_feerate"].getInt<int64_t>(), std::numeric_limits<int64_t>::max());
    // The histogram's total covers the grouped transactions only, 100 + 5,000, while total_fee,
    // size and bytes in the same reply also count the cheap one.
    EXPECT_EQ(histogram["total_fees"].getInt<int64_t>(), 5100);
    EXPECT_EQ(info["total_fee"].write(), "0.00005150");
    EXPECT_EQ(info["size"].getInt<int>(), 3);
    EXPECT_EQ(info["bytes"].getInt<int>(), 300);

    // With a floor of 0 the cheap one counts too; named as either name of the argument.
    const UniValue zero{node.Call("getmempoolinfo", Params("{\"with_fee_histogram\": [0, 26]}"))["fee_histogram"]};
    EXPECT_EQ(zero["0"].write(), "{\"sizes\":300,\"count\":3,\"fees\":5150,\"from_feerate\":0,\"to_feerate\":26}");
    // Zero here shows that the child is placed by the package's 25.5, below 26, and not by its own
    // rate of 50.
    EXPECT_EQ(zero["26"]["count"].getInt<int>(), 0);
    EXPECT_EQ(zero["total_fees"].getInt<int64_t>(), 5150);

    // No argument, false and null leave the key out altogether, instead of returning an empty
    // histogram.
    for (const char* none : {"[]", "[false]", "[null]"}) {
        EXPECT_FALSE(node.Call("getmempoolinfo", Params(none)).exists("fee_histogram")) << none;
    }
}

TEST(RpcMempoolQuery, InfoArgumentErrors)
{
    QueryNode node;
    // The outer brackets are the parameter list and the inner ones the floors, so the first case
    // passes an empty list of floors, which is refused, unlike an empty parameter list. Equal
    // floors fail as falling ones do. In the last case -1 breaks both the sign rule and the order
    // after 3, and the sign error must win.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases{
        {"[[]]", {RPC_INVALID_PARAMETER, "Invalid number of parameters"}},
        {"[[5, 5]]", {RPC_INVALID_PARAMETER, "Strictly increasing values are expected"}},
        {"[[10, 5]]", {RPC_INVALID_PARAMETER, "Strictly increasing values are expected"}},
        {"[[-1]]", {RPC_INVALID_PARAMETER, "Non-negative values are expected"}},
        {"[[1.5]]", {RPC_MISC_ERROR, "JSON integer out of range"}},
        // The first fault in order is the one reported.
        {"[[3, -1, 2]]", {RPC_INVALID_PARAMETER, "Non-negative values are expected"}},
    };
    for (const auto& [params, expected] : cases) EXPECT_EQ(node.Error("getmempoolinfo", Params(params)), expected) << params;
    // Only the code is compared, which leaves the wording of the type error free to change.
    EXPECT_EQ(node.Error("getmempoolinfo", Params("[\"x\"]")).first, RPC_TYPE_ERROR);
}

TEST(RpcMempoolQuery, InfoKeysAndPolicies)
{
    const std::vector<std::pair<RbfPolicy, std::string>> policies{
        {RbfPolicy::Never, "never"}, {RbfPolicy::OptIn, "optin"}, {RbfPolicy::Always, "always"}};
    // The policy is fixed when the pool is made, so each one gets a node of its own.
    for (const auto& [policy, text] : policies) {
        kernel::MemPoolOptions opts;
        opts.rbf_policy = policy;
        opts.truc_policy = TrucPolicy::Enforce;
        // Set here instead of left to the default, because the expected mempoolminfee of
        // 0.00001000 is this 1,000 written as an amount.
        opts.min_relay_feerate = CFeeRate{1000};
        QueryNode node{opts};
        const UniValue info{node.Call("getmempoolinfo")};
        EXPECT_EQ(info.get_keys(), (std::vector<std::string>{"loaded", "size", "bytes", "usage", "total_fee", "maxmempool",
                                                            "mempoolminfee", "minrelaytxfee", "incrementalrelayfee",
                                                            "dustrelayfee", "dustrelayfeefloor", "dustdynamic",
                                                            "unbroadcastcount", "fullrbf", "rbf_policy", "truc_policy"}));
        EXPECT_EQ(info["rbf_policy"].get_str(), text);
        // A flag cannot tell the three policies apart: never and optin both give false, and
        // rbf_policy carries the difference.
        EXPECT_EQ(info["fullrbf"].get_bool(), policy == RbfPolicy::Always);
        EXPECT_EQ(info["truc_policy"].get_str(), "enforce");
        EXPECT_EQ(info["dustdynamic"].get_str(), "off");
        EXPECT_EQ(info["mempoolminfee"].write(), "0.00001000");
        EXPECT_EQ(info["dustrelayfee"].write(), "0.00000250");
        EXPECT_EQ(info["maxmempool"].getInt<int64_t>(), 300'000'000);
        EXPECT_FALSE(info["loaded"].get_bool());
    }
}

TEST(RpcMempoolQuery, DustDynamicText)
{
    // The multiplier is in thousandths, written without trailing zeros: 2250 gives 2.25 and 1001
    // gives 1.001. The sign of the first number picks the form: -6 reads target:6, 2000 reads
    // mempool:2000, and 0 reads off whatever the multiplier.
    const std::vector<std::tuple<int32_t, int32_t, std::string>> cases{
        {-6, 3000, "3*target:6"}, {2000, 1500, "1.5*mempool:2000"}, {-2, 3000, "3*target:2"},
        {-6, 2250, "2.25*target:6"}, {-6, 1001, "1.001*target:6"}, {-6, 500, "0.5*target:6"},
        {0, 3000, "off"},           {0, 1500, "off"},
    };
    for (const auto& [target, multiplier, text] : cases) {
        EXPECT_EQ(MempoolDustDynamicText(target, multiplier), text) << target << " " << multiplier;
    }

    // The pool's own setting reaches the reply.
    CScheduler scheduler;
    kernel::MemPoolOptions opts;
    // The options carry a plain pointer, so the scheduler is declared before the node and is
    // destroyed after it.
    opts.scheduler = &scheduler;
    opts.dust_relay_target = 2000;
    opts.dust_relay_multiplier = 1500;
    QueryNode node{opts};
    EXPECT_EQ(node.Call("getmempoolinfo")["dustdynamic"].get_str(), "1.5*mempool:2000");
}

TEST(RpcMempoolQuery, SpendingPrevout)
{
    QueryNode node;
    const CTransactionRef parent{node.Make({node.Confirmed()})};
    // Spends output 1 and leaves output 0 free, which gives the queries below one spent and one
    // unspent case.
    const CTransactionRef child{node.Make({COutPoint{parent->GetHash(), 1}})};
    node.Add(parent, 1000);
    node.Add(child, 1000);
    const std::string p{parent->GetHash().GetHex()};
    // One reply is expected per outpoint, in request order, and the repeated outpoint is answered
    // twice. The unspent output 0 and output 2147483647, which the parent does not have, both come
    // back without spendingtxid and without an error.
    const UniValue reply{node.Call("gettxspendingprevout",
                                   Params(strprintf("[[{\"txid\": \"%s\", \"vout\": 1}, {\"txid\": \"%s\", \"vout\": 0},"
                                                    " {\"txid\": \"%s\", \"vout\": 1}, {\"txid\": \"%s\", \"vout\": 2147483647}]]",
                                                    p, p, p, p)))};
    ASSERT_EQ(reply.size(), 4U);
    EXPECT_EQ(reply[0].write(), strprintf("{\"txid\":\"%s\",\"vout\":1,\"spendingtxid\":\"%s\"}", p, child->GetHash().GetHex()));
    EXPECT_EQ(reply[1].write(), strprintf("{\"txid\":\"%s\",\"vout\":0}", p));
    EXPECT_EQ(reply[2].write(), reply[0].write());
    EXPECT_EQ(reply[3].write(), strprintf("{\"txid\":\"%s\",\"vout\":2147483647}", p));

    // A valid outpoint to put before a bad one, so that the second case shows later elements being
    // checked too.
    const std::string ok{strprintf("{\"txid\": \"%s\", \"vout\": 0}", p)};
    // A negative vout and one too large fail differently: -1 fits the integer type and meets the
    // command's own check, while 4294967295 does not fit and fails when the number is read. The
    // number 2147483647 above is the largest that passes.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases{
        {"[[]]", {RPC_INVALID_PARAMETER, "Invalid parameter, outputs are missing"}},
        {"[[" + ok + ", 5]]", {RPC_TYPE_ERROR, "JSON value of type number is not of expected type object"}},
        {"[[{\"txid\": \"" + p + "\", \"vout\": 0, \"extra\": 1}]]", {RPC_TYPE_ERROR, "Unexpected key extra"}},
        {"[[{\"vout\": 0}]]", {RPC_TYPE_ERROR, "Missing txid"}},
        {"[[{\"txid\": \"" + p + "\", \"vout\": \"0\"}]]", {RPC_TYPE_ERROR, "JSON value of type string for field vout is not of expected type number"}},
        {"[[{\"txid\": \"ab\", \"vout\": 0}]]", {RPC_INVALID_PARAMETER, "txid must be of length 64 (not 2, for 'ab')"}},
        {"[[{\"txid\": \"" + p + "\", \"vout\": -1}]]", {RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative"}},
        {"[[{\"txid\": \"" + p + "\", \"vout\": 4294967295}]]", {RPC_MISC_ERROR, "JSON integer out of range"}},
    };
    for (const auto& [params, expected] : cases) EXPECT_EQ(node.Error("gettxspendingprevout", Params(params)), expected) << params;
}

TEST(RpcMempoolQuery, TxsFromSequence)
{
    QueryNode node;
    EXPECT_EQ(MempoolTxsToJSON(node.Pool()).write(), "{\"mempool_sequence\":1,\"txs\":[]}");
    const CTransactionRef early{node.Make({node.Confirmed()})};
    const CTransactionRef late{node.Make({node.Confirmed()})};
    // The entry sequences 3 and 7 are chosen by hand and leave a gap, so start values between, on
    // and past them can be told apart.
    node.Add(early, 1000, 0, 0, {}, /*entry_sequence=*/3);
    node.Add(late, 1000, 0, 0, {}, /*entry_sequence=*/7);
    const uint64_t sequence{WITH_LOCK(node.Pool().cs_pool, return node.Pool().GetSequence())};

    const UniValue all{MempoolTxsToJSON(node.Pool(), false, 0)};
    // This is the pool's current counter, not the highest entry sequence among the listed
    // transactions.
    EXPECT_EQ(all["mempool_sequence"].getInt<uint64_t>(), sequence);
    EXPECT_EQ(all["txs"].size(), 2U);
    // A start of 4 drops the entry at 3 and keeps the one at 7. The start itself is included, as
    // the call with 7 still finds one entry and the call with 8 finds none.
    const UniValue from_late{MempoolTxsToJSON(node.Pool(), false, 4)};
    EXPECT_EQ(from_late["txs"].write(), strprintf("[{\"entry_sequence\":7,\"txid\":\"%s\"}]", late->GetHash().GetHex()));
    EXPECT_EQ(MempoolTxsToJSON(node.Pool(), false, 7)["txs"].size(), 1U);
    EXPECT_EQ(MempoolTxsToJSON(node.Pool(), true, 8)["txs"].write(), "[]");

    const UniValue verbose{MempoolTxsToJSON(node.Pool(), true, 5)["txs"]};
    // Stops the test here if the list is empty, since the checks below index its first element.
    ASSERT_EQ(verbose.size(), 1U);
    const std::vector<std::string> keys{verbose[0].get_keys()};
    ASSERT_GE(keys.size(), 2U);
    EXPECT_EQ(keys[0], "entry_sequence");
    EXPECT_EQ(keys[1], "txid");
    EXPECT_EQ(verbose[0]["txid"].get_str(), late->GetHash().GetHex());
    // The verbose form adds the decoded transaction, seen by vin below, but these three keys must
    // stay out of it.
    for (const char* absent : {"hex", "blockhash", "fee"}) EXPECT_FALSE(verbose[0].exists(absent)) << absent;
    EXPECT_TRUE(verbose[0].exists("vin"));
}

} // namespace rpc_mempool_query_tests

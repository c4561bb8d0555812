// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mempool.h>

#include <consensus/amount.h>
#include <consensus/tx_weight.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <policy/coin_age_priority.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/fees.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/mining.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <txorphanage.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <zozo_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_mempool_manage_tests {

constexpr uint32_t FINAL_SEQUENCE{0xffffffff};

/** Every mempool and mining command, registered as the node registers them. */
RPCCommandTable& ManageTable()
{
    static RPCCommandTable table;
    static std::once_flag registered;
    std::call_once(registered, [] {
        RegisterMempoolRPCs(table);
        RegisterMiningRPCs(table);
        RegisterFeeRPCs(table);
    });
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    return table;
}

/** A regtest node at genesis whose pool is filled by hand; every reply checked against its help. */
struct ManageNode {
    ::TempDir dir{"tw_rpc_mempool_manage"};
    ForcedSettings settings;
    std::unique_ptr<MiningTestNode> test_node;
    uint32_t counter{0};

    explicit ManageNode(kernel::MemPoolOptions opts = {})
    {
        settings.Force("-rpcdoccheck", true);
        test_node = std::make_unique<MiningTestNode>(dir.path(), std::move(opts));
    }

    CTxMemPool& Pool() { return *test_node->node.mempool; }

    /** An outpoint no pool transaction creates: a confirmed coin as far as the pool can tell. */
    COutPoint Confirmed()
    {
        ++counter;
        uint256 id;
        id.data()[0] = static_cast<unsigned char>(counter);
        id.data()[1] = static_cast<unsigned char>(counter >> 8);
        id.data()[31] = 0xd7;
        return COutPoint{Txid::FromUint256(id), 0};
    }

    /** One input, outputs of the given values paying to a key-hash witness program. */
    CTransactionRef Make(const std::vector<CAmount>& values = {30'000})
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(Confirmed(), CScript{}, FINAL_SEQUENCE);
        for (const CAmount value : values) mtx.vout.emplace_back(value, CScript() << OP_0 << std::vector<unsigned char>(20, 0x42));
        mtx.nLockTime = ++counter;
        return MakeTransactionRef(mtx);
    }

    /** Puts the transaction into the pool as acceptance would, entered now, without checking it. */
    void Add(const CTransactionRef& tx, CAmount fee)
    {
        const auto stage{Pool().StartStagedChanges()};
        stage->StageEntry(tx, fee, GetTime(), /*entry_height=*/0, /*entry_sequence=*/0, CoinAgeCache{}, false, 0, 0,
                          LockPoints{});
        stage->Commit();
    }

    bool InPool(const CTransactionRef& tx) { return Pool().get(tx->GetHash()) != nullptr; }

    UniValue Call(const std::string& method, const std::string& params_json = "[]")
    {
        JSONRPCRequest request;
        request.strMethod = method;
        Assert(request.params.read(params_json));
        request.context = &test_node->node;
        return ManageTable().execute(request);
    }

    /** (code, message) of a call that must fail; (0, "") when it succeeds. */
    std::pair<int, std::string> Error(const std::string& method, const std::string& params_json)
    {
        try {
            Call(method, params_json);
        } catch (const UniValue& error) {
            return {error["code"].getInt<int>(), error["message"].get_str()};
        }
        return {0, ""};
    }
};

std::string Quoted(const CTransactionRef& tx) { return "\"" + tx->GetHash().GetHex() + "\""; }

TEST(RpcMempoolManage, MaxMempoolMinimumIsFortyDescendantPackages)
{
    kernel::MemPoolOptions opts;
    opts.limits.descendant_size_vbytes = 101'000; // -limitdescendantsize=101: minimum 4,040,000 bytes
    ManageNode node{opts};
    struct Case {
        const char* params;
        int code;
        const char* message;
    };
    const std::vector<Case> cases{
        {"[4]", -8, "MaxMempool size 4 is too small"},
        {"[0]", -8, "MaxMempool size 0 is too small"},
        {"[-1]", -8, "MaxMempool size -1 is too small"},
        {"[-2147483648]", -8, "MaxMempool size -2147483648 is too small"},
        {"[1.5]", -1, "JSON integer out of range"},
        {"[2147483648]", -1, "JSON integer out of range"},
        {"[\"5\"]", -3, ""},
    };
    for (const Case& c : cases) {
        const auto [code, message]{node.Error("maxmempool", c.params)};
        EXPECT_EQ(code, c.code) << c.params;
        if (c.code != -3) {
            EXPECT_EQ(message, c.message) << c.params;
        }
        // A refused call changes nothing.
        EXPECT_EQ(node.Pool().m_opts.max_size_bytes.load(), 300'000'000) << c.params;
    }
    EXPECT_TRUE(node.Call("maxmempool", "[5]").isNull());
    EXPECT_EQ(node.Pool().m_opts.max_size_bytes.load(), 5'000'000);
    // The largest megabyte count does not overflow the byte count.
    EXPECT_TRUE(node.Call("maxmempool", "[2147483647]").isNull());
    EXPECT_EQ(node.Pool().m_opts.max_size_bytes.load(), int64_t{2'147'483'647} * 1'000'000);
}

TEST(RpcMempoolManage, MaxMempoolBelowUsageEvictsTheCheapestAndRaisesTheFloor)
{
    kernel::MemPoolOptions opts;
    opts.limits.descendant_size_vbytes = 0; // no minimum, so one megabyte is allowed
    ManageNode node{opts};
    // About three megabytes of entries, paying more the later they come.
    std::vector<CTransactionRef> txs;
    while (WITH_LOCK(node.Pool().cs_pool, return node.Pool().DynamicMemoryUsage()) < 3'000'000) {
        txs.push_back(node.Make({30'000, 40'000, 50'000}));
        node.Add(txs.back(), 1000 + static_cast<CAmount>(txs.size()) * 10);
    }
    EXPECT_EQ(node.Pool().RollingMinFeeRate(node.Pool().m_opts.max_size_bytes), CFeeRate{0});

    // A limit above usage evicts nothing.
    EXPECT_TRUE(node.Call("maxmempool", "[4]").isNull());
    EXPECT_EQ(WITH_LOCK(node.Pool().cs_pool, return node.Pool().size()), txs.size());

    EXPECT_TRUE(node.Call("maxmempool", "[1]").isNull());
    const UniValue info{node.Call("getmempoolinfo")};
    EXPECT_EQ(info["maxmempool"].getInt<int64_t>(), 1'000'000);
    EXPECT_LE(info["usage"].getInt<int64_t>(), 1'000'000);
    EXPECT_GT(info["mempoolminfee"].get_real(), 0.0);
    // The cheapest went first: what is left is a run of the best payers.
    EXPECT_FALSE(node.InPool(txs.front()));
    EXPECT_TRUE(node.InPool(txs.back()));
    size_t first_kept{0};
    while (!node.InPool(txs[first_kept])) ++first_kept;
    for (size_t i = first_kept; i < txs.size(); ++i) EXPECT_TRUE(node.InPool(txs[i])) << i;
}

TEST(RpcMempoolManage, MaxMempoolBesideAcceptanceAndLockFreeReaders)
{
    ManageNode node;
    CTxMemPool& pool{node.Pool()};
    std::vector<CTransactionRef> txs;
    for (int i = 0; i < 300; ++i) txs.push_back(node.Make());

    // The limit changes (30 MB is above the least the default descendant limit allows) under cs_main
    // and the pool lock while acceptance works under the same two locks and the fee floors and the
    // coins-cache assessment read the limit with no lock at all.
    std::string setter_error;
    std::thread setter{[&] {
        try {
            for (int i = 0; i < 300; ++i) node.Call("maxmempool", i % 2 ? "[30]" : "[300]");
        } catch (const UniValue& error) {
            setter_error = error.write();
        }
    }};
    std::thread acceptor{[&] {
        for (const CTransactionRef& tx : txs) {
            LOCK(::cs_main);
            node.Add(tx, 2000);
            LimitMempoolSize(pool, node.test_node->ActiveChainstate().CoinsTip());
        }
    }};
    for (int i = 0; i < 3000; ++i) {
        const int64_t limit{pool.m_opts.max_size_bytes};
        EXPECT_TRUE(limit == 30'000'000 || limit == 300'000'000) << limit;
        EXPECT_EQ(pool.RollingMinFeeRate(pool.m_opts.max_size_bytes), CFeeRate{0});
    }
    setter.join();
    acceptor.join();
    EXPECT_EQ(setter_error, "");
    EXPECT_EQ(pool.m_opts.max_size_bytes.load(), 30'000'000);
    // Far below either limit: every transaction stayed.
    EXPECT_EQ(WITH_LOCK(pool.cs_pool, return pool.size()), txs.size());
}

TEST(RpcMempoolManage, MaxMempoolBesideEstimatesAndAcceptance)
{
    // The validation queue runs on a scheduler thread and feeds the fee estimator, as in the node.
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    {
        kernel::MemPoolOptions opts;
        opts.signals = &signals;
        ManageNode node{opts};
        node.test_node->node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(node.dir.path() / "fee_estimates.dat", false);
        signals.RegisterValidationInterface(node.test_node->node.fee_estimator.get());
        CTxMemPool& pool{node.Pool()};
        std::vector<CTransactionRef> txs;
        for (int i = 0; i < 200; ++i) txs.push_back(node.Make());

        std::string setter_error, estimate_error;
        std::thread setter{[&] {
            try {
                for (int i = 0; i < 200; ++i) node.Call("maxmempool", i % 2 ? "[30]" : "[300]");
            } catch (const UniValue& error) {
                setter_error = error.write();
            }
        }};
        std::thread estimates{[&] {
            try {
                for (int i = 0; i < 100; ++i) {
                    const UniValue reply{node.Call("estimatesmartfee", i % 2 ? "[2]" : "[6, \"conservative\"]")};
                    if (!reply.exists("errors") && !reply.exists("feerate")) estimate_error = reply.write();
                }
            } catch (const UniValue& error) {
                estimate_error = error.write();
            }
        }};
        for (const CTransactionRef& tx : txs) {
            LOCK(::cs_main);
            node.Add(tx, 2000);
            LimitMempoolSize(pool, node.test_node->ActiveChainstate().CoinsTip());
        }
        setter.join();
        estimates.join();
        EXPECT_EQ(setter_error, "");
        EXPECT_EQ(estimate_error, "");
        EXPECT_EQ(WITH_LOCK(pool.cs_pool, return pool.size()), txs.size());
        signals.SyncWithValidationInterfaceQueue();
        signals.UnregisterAll();
    }
    scheduler.stop();
}

TEST(RpcMempoolManage, OrphanObjectFields)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3}, CScript{}, FINAL_SEQUENCE);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(71, 0x30), std::vector<unsigned char>(33, 0x02)};
    mtx.vout.emplace_back(5000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11));
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    const OrphanInfo orphan{tx, {7, 3}, std::chrono::seconds{1'800'001'200}};

    const UniValue o{OrphanToJSON(orphan)};
    EXPECT_EQ(o.get_keys(),
              (std::vector<std::string>{"txid", "wtxid", "bytes", "vsize", "weight", "entry", "expiration", "from"}));
    EXPECT_EQ(o["txid"].get_str(), tx->GetHash().GetHex());
    EXPECT_EQ(o["wtxid"].get_str(), tx->GetWitnessHash().GetHex());
    EXPECT_NE(o["txid"].get_str(), o["wtxid"].get_str());
    EXPECT_EQ(o["bytes"].getInt<int64_t>(), int64_t{tx->GetTotalSize()});
    const int64_t weight{CheckedTransactionWeight(*tx)};
    EXPECT_EQ(o["weight"].getInt<int64_t>(), weight);
    EXPECT_EQ(o["vsize"].getInt<int64_t>(), (weight + 3) / 4);
    EXPECT_LT(o["vsize"].getInt<int64_t>(), o["bytes"].getInt<int64_t>());
    EXPECT_EQ(o["entry"].getInt<int64_t>(), 1'800'000'000);
    EXPECT_EQ(o["expiration"].getInt<int64_t>(), 1'800'001'200);
    EXPECT_EQ(o["from"].write(), "[3,7]");

    // The documented members are exactly the rendered ones.
    std::vector<std::string> documented;
    for (const RPCResult& r : OrphanEntryResultDoc()) documented.push_back(r.m_key);
    EXPECT_EQ(documented, o.get_keys());
}

TEST(RpcMempoolManage, GetOrphanTxsWithoutPeerManager)
{
    ManageNode node;
    // The peer manager is looked for before the verbosity.
    EXPECT_EQ(node.Error("getorphantxs", "[9]"),
              (std::pair<int, std::string>{-31, "Error: Peer-to-peer functionality missing or disabled"}));
}

TEST(RpcMempoolManage, PrioritisationRecords)
{
    ManageNode node;
    const CTransactionRef a{node.Make()};
    const CTransactionRef b{node.Make()};
    const CTransactionRef c{node.Make()};

    // Only the txid: true, and no record left behind.
    EXPECT_TRUE(node.Call("prioritisetransaction", "[" + Quoted(a) + "]").get_bool());
    EXPECT_EQ(node.Call("getprioritisedtransactions").write(), "{}");

    // 1000 then -1000 removes the record again.
    node.Call("prioritisetransaction", "[" + Quoted(a) + ", 0, 1000]");
    EXPECT_EQ(node.Call("getprioritisedtransactions")[a->GetHash().GetHex()].write(),
              R"({"fee_delta":1000,"in_mempool":false,"priority_delta":0})");
    node.Call("prioritisetransaction", "[" + Quoted(a) + ", null, -1000]");
    EXPECT_EQ(node.Call("getprioritisedtransactions").write(), "{}");

    // A priority alone: fee delta 0; the fee delta argument lands in the fee, not the priority.
    node.Call("prioritisetransaction", "[" + Quoted(b) + ", 0.5]");
    EXPECT_EQ(node.Call("getprioritisedtransactions")[b->GetHash().GetHex()].write(),
              R"({"fee_delta":0,"in_mempool":false,"priority_delta":0.5})");

    // Not in the pool yet: no modified fee; once it enters, its fee plus the delta.
    node.Call("prioritisetransaction", "[" + Quoted(c) + ", 0, 2500]");
    node.Add(c, 700);
    EXPECT_EQ(node.Call("getprioritisedtransactions")[c->GetHash().GetHex()].write(),
              R"({"fee_delta":2500,"in_mempool":true,"modified_fee":3200,"priority_delta":0})");
    const UniValue entry{node.Call("getmempoolentry", "[" + Quoted(c) + "]")};
    EXPECT_EQ(entry["fees"]["modified"].write(), "0.00003200");

    // The fee delta is an integer of the signed 64-bit range, nothing else.
    EXPECT_EQ(node.Error("prioritisetransaction", "[" + Quoted(a) + ", 0, 1.5]"),
              (std::pair<int, std::string>{-1, "JSON integer out of range"}));
    EXPECT_EQ(node.Error("prioritisetransaction", "[" + Quoted(a) + ", 0, 9223372036854775808]"),
              (std::pair<int, std::string>{-1, "JSON integer out of range"}));
    EXPECT_EQ(node.Error("prioritisetransaction", "[" + Quoted(a) + ", 0, 1e3]"),
              (std::pair<int, std::string>{-1, "JSON integer out of range"}));
    EXPECT_TRUE(node.Call("prioritisetransaction", "[" + Quoted(a) + ", 0, -9223372036854775808]").get_bool());
    EXPECT_EQ(node.Call("getprioritisedtransactions")[a->GetHash().GetHex()]["fee_delta"].getInt<int64_t>(),
              std::numeric_limits<int64_t>::min());
    EXPECT_EQ(node.Error("prioritisetransaction", "[\"00\"]").first, -8);

    // Records in ascending order of the txid's stored bytes.
    std::vector<Txid> expected{a->GetHash(), b->GetHash(), c->GetHash()};
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> keys;
    for (const Txid& txid : expected) keys.push_back(txid.GetHex());
    EXPECT_EQ(node.Call("getprioritisedtransactions").get_keys(), keys);
}

TEST(RpcMempoolManage, DustOutputsRefusePrioritisationInAStandardOnlyPool)
{
    for (const bool require_standard : {true, false}) {
        kernel::MemPoolOptions opts;
        opts.require_standard = require_standard;
        ManageNode node{opts};
        const CTransactionRef dusty{node.Make({30'000, 1})};
        ASSERT_FALSE(DustOutputIndices(*dusty, node.Pool().m_opts.dust_relay_feerate).empty());
        // Not in the pool yet: no refusal.
        EXPECT_TRUE(node.Call("prioritisetransaction", "[" + Quoted(dusty) + ", 0, 100]").get_bool());
        node.Add(dusty, 1000);
        for (const char* deltas : {", 0, 100", ", 0, 0", ", 3.5", ""}) {
            const auto [code, message]{node.Error("prioritisetransaction", "[" + Quoted(dusty) + deltas + "]")};
            if (require_standard) {
                EXPECT_EQ(code, -8) << deltas;
                EXPECT_EQ(message, "Priority is not supported for transactions with dust outputs.") << deltas;
            } else {
                EXPECT_EQ(code, 0) << deltas;
            }
        }
        const UniValue record{node.Call("getprioritisedtransactions")[dusty->GetHash().GetHex()]};
        EXPECT_EQ(record["fee_delta"].getInt<int64_t>(), require_standard ? 100 : 200);
        EXPECT_EQ(record["modified_fee"].getInt<int64_t>(), require_standard ? 1100 : 1200);
    }
}

} // namespace rpc_mempool_manage_tests

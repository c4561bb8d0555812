// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// getblocktemplate over a pool of signed transactions the node accepted under its standard policy:
// "depends", coin-age priorities, the template cache, and the peer and sync checks of the main network.

#include <rpc/mining.h>

#include <addrman.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <interfaces/mining.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/keyhash_spend.h>
#include <test/util/mining.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rpc_mining_template_pool_tests {
namespace {

constexpr int64_t GBT_POOL_T0{1'789'800'000};

/** Sets the network type of a running node's parameters, which keep it to themselves. */
struct GbtPoolChainTypeAccess : CChainParams {
    static void Set(CChainParams& params, ChainType type) { params.*(&GbtPoolChainTypeAccess::chainType) = type; }
};

/** A regtest node with a standard pool, a key whose coins are added to the chain's coins on demand,
 *  and the getblocktemplate command; the template cache is emptied on both ends. */
class GbtPoolTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    ::TempDir m_dir{"tw_rpc_gbt_pool"};
    ForcedSettings m_forced;
    std::unique_ptr<MiningTestNode> m_node;
    CKey m_key;
    CScript m_spk;
    uint32_t m_seed{0};

    void SetUp() override
    {
        SetMockTime(GBT_POOL_T0);
        ResetBlockTemplateCache();
        // No coin-age area: templates take transactions by fee rate alone.
        m_forced.Force("-blockprioritysize", "0");
        m_key.SetSecret(std::vector<unsigned char>(32, 0x5c), true);
        const CKeyID id{m_key.GetPubKey().GetID()};
        m_spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
    }

    void TearDown() override
    {
        ResetBlockTemplateCache();
        if (m_node) m_node->node.connman.reset();
        m_node.reset();
        SetMockTime(0);
    }

    void StartNode(int blocks)
    {
        m_node = std::make_unique<MiningTestNode>(m_dir.path());
        if (blocks > 0) {
            Assert(MineThroughInterface(m_node->Mining(), m_node->Consensus(), blocks, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11)));
        }
    }

    /** A fresh confirmed coin of the key worth `value`. */
    std::pair<COutPoint, CTxOut> Fund(CAmount value)
    {
        uint256 hash;
        hash.data()[0] = 0x9b;
        hash.data()[1] = static_cast<uint8_t>(++m_seed);
        const COutPoint out{Txid::FromUint256(hash), 0};
        const CTxOut spent{value, m_spk};
        WITH_LOCK(::cs_main, m_node->ActiveChainstate().CoinsTip().AddCoin(out, Coin{spent, 1, false}, false));
        return {out, spent};
    }

    /** Signs a spend of `ins` to outputs of the given values and has the pool accept it. */
    CTransactionRef Submit(const std::vector<std::pair<COutPoint, CTxOut>>& ins, const std::vector<CAmount>& outs)
    {
        CMutableTransaction mtx;
        std::vector<CTxOut> spent;
        for (const auto& [out, txout] : ins) {
            mtx.vin.emplace_back(out);
            spent.push_back(txout);
        }
        for (const CAmount value : outs) mtx.vout.emplace_back(value, m_spk);
        SignKeyHashWitnessInputs(mtx, spent, m_key);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        LOCK(::cs_main);
        const MempoolAcceptResult result{AcceptToMemoryPool(m_node->ActiveChainstate(), tx, GetTime(), {}, /*test_accept=*/false)};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        return tx;
    }

    static std::pair<COutPoint, CTxOut> Out(const CTransactionRef& tx, uint32_t n) { return {COutPoint{tx->GetHash(), n}, tx->vout[n]}; }

    UniValue Call(const std::string& json)
    {
        static RPCCommandTable table;
        static std::once_flag registered;
        std::call_once(registered, [] { RegisterMiningRPCs(table); });
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        UniValue request;
        Assert(request.read(json));
        JSONRPCRequest req;
        req.strMethod = "getblocktemplate";
        req.params = UniValue{UniValue::VARR};
        req.params.push_back(std::move(request));
        req.context = &m_node->node;
        return table.execute(req);
    }

    UniValue Default() { return Call(R"({"rules": ["segwit", "blake2b"]})"); }

    /** The code and message the call raises; {0, ""} when it answers. */
    std::pair<int, std::string> CallError(const std::string& json)
    {
        try {
            Call(json);
        } catch (const UniValue& error) {
            return {error.find_value("code").getInt<int>(), error.find_value("message").get_str()};
        }
        return {0, ""};
    }

    static std::vector<std::string> Txids(const UniValue& tmpl)
    {
        std::vector<std::string> txids;
        for (const UniValue& entry : tmpl["transactions"].get_values()) txids.push_back(entry["txid"].get_str());
        return txids;
    }

    static std::string Counter(const UniValue& tmpl) { return tmpl["longpollid"].get_str().substr(64); }
};

TEST_F(GbtPoolTest, DependsNamesInTemplateParentsByPosition)
{
    StartNode(3);
    // Two richer transactions first, then a parent with two outputs at position 3 and a child
    // spending both of them.
    const CTransactionRef first{Submit({Fund(100'000)}, {95'000})};
    const CTransactionRef second{Submit({Fund(100'000)}, {96'000})};
    const CTransactionRef parent{Submit({Fund(100'000)}, {49'000, 49'000})};
    const CTransactionRef child{Submit({Out(parent, 0), Out(parent, 1)}, {97'000})};

    const UniValue tmpl{Default()};
    ASSERT_EQ(Txids(tmpl), (std::vector<std::string>{first->GetHash().GetHex(), second->GetHash().GetHex(),
                                                     parent->GetHash().GetHex(), child->GetHash().GetHex()}));
    const std::vector<UniValue>& entries{tmpl["transactions"].get_values()};
    EXPECT_EQ(entries[0]["depends"].write(), "[]");
    EXPECT_EQ(entries[2]["depends"].write(), "[]");
    EXPECT_EQ(entries[3]["depends"].write(), "[3,3]");
    EXPECT_EQ(entries[3].get_keys(), (std::vector<std::string>{"data", "txid", "hash", "depends", "fee", "sigops", "weight"}));
    EXPECT_EQ(entries[3]["fee"].getInt<int64_t>(), 1'000);
    EXPECT_EQ(entries[2]["fee"].getInt<int64_t>(), 2'000);
    EXPECT_EQ(entries[3]["weight"].getInt<int64_t>(), GetTransactionWeight(*child));
    EXPECT_EQ(entries[3]["hash"].get_str(), child->GetWitnessHash().GetHex());
    EXPECT_EQ(tmpl["coinbasevalue"].getInt<int64_t>(), GetBlockSubsidy(4, m_node->Consensus()) + 5'000 + 4'000 + 2'000 + 1'000);
}

TEST_F(GbtPoolTest, PriorityOnlyWithPrintPriority)
{
    StartNode(3);
    const CTransactionRef small{Submit({Fund(100'000)}, {99'000})};
    const CTransactionRef large{Submit({Fund(10'000'000)}, {9'999'000})};

    const UniValue plain{Default()};
    for (const UniValue& entry : plain["transactions"].get_values()) EXPECT_FALSE(entry.exists("priority"));

    m_node->args.ForceSetting("-printpriority", true);
    // The option is read for every request, but a default request would reuse the cached template.
    ResetBlockTemplateCache();
    const UniValue tmpl{Default()};
    ASSERT_EQ(tmpl["transactions"].size(), 2u);
    double small_priority{0}, large_priority{0};
    for (const UniValue& entry : tmpl["transactions"].get_values()) {
        const std::vector<std::string> keys{entry.get_keys()};
        ASSERT_EQ(keys.back(), "priority");
        ASSERT_EQ(keys[keys.size() - 2], "weight");
        (entry["txid"].get_str() == small->GetHash().GetHex() ? small_priority : large_priority) = entry["priority"].get_real();
    }
    // Coin age: the same size and age, a hundred times the value.
    EXPECT_GT(small_priority, 0.0);
    EXPECT_NEAR(large_priority / small_priority, 100.0, 1.0);
}

TEST_F(GbtPoolTest, CacheFollowsThePoolAfterFiveSeconds)
{
    StartNode(3);
    const UniValue built{Default()};
    EXPECT_EQ(Txids(built), std::vector<std::string>{});

    const CTransactionRef tx{Submit({Fund(100'000)}, {95'000})};
    const std::vector<std::string> with_tx{tx->GetHash().GetHex()};

    // Custom options build a one-off template from the current pool and leave the cache alone; an
    // option equal to the configured one is no change.
    SetMockTime(GBT_POOL_T0 + 1);
    EXPECT_EQ(Txids(Call(R"({"rules": ["segwit", "blake2b"], "blockmaxweight": 2000000})")), with_tx);
    EXPECT_EQ(Txids(Call(R"({"rules": ["segwit", "blake2b"], "blockmaxweight": 2400000})")), std::vector<std::string>{});
    EXPECT_EQ(Txids(Default()), std::vector<std::string>{});

    // Within 5 seconds of its build, the cache stands for every request without custom options,
    // one that skips the validity test too.
    SetMockTime(GBT_POOL_T0 + 5);
    const UniValue held{Default()};
    EXPECT_EQ(Txids(held), std::vector<std::string>{});
    EXPECT_EQ(Counter(held), Counter(built));
    EXPECT_EQ(Txids(Call(R"({"rules": ["segwit", "blake2b"], "capabilities": ["skip_validity_test"]})")), std::vector<std::string>{});

    // Past 5 seconds with a changed pool: a request skipping the validity test gets a one-off
    // template and does not store it ...
    SetMockTime(GBT_POOL_T0 + 6);
    const UniValue skipped{Call(R"({"rules": ["segwit", "blake2b"], "capabilities": ["skip_validity_test"]})")};
    EXPECT_EQ(Txids(skipped), with_tx);
    EXPECT_NE(Counter(skipped), Counter(built));
    SetMockTime(GBT_POOL_T0 + 4);
    EXPECT_EQ(Txids(Default()), std::vector<std::string>{});

    // ... and a default request rebuilds the cache.
    SetMockTime(GBT_POOL_T0 + 6);
    const UniValue rebuilt{Default()};
    EXPECT_EQ(Txids(rebuilt), with_tx);
    EXPECT_EQ(Counter(rebuilt), std::to_string(m_node->node.mempool->TransactionsUpdatedCount()));

    // Without a pool change the cache stands however old it is; a new tip replaces it at once.
    SetMockTime(GBT_POOL_T0 + 3600);
    EXPECT_EQ(Default()["longpollid"].get_str(), rebuilt["longpollid"].get_str());
    Assert(MineThroughInterface(m_node->Mining(), m_node->Consensus(), 1, m_spk));
    const UniValue next{Default()};
    EXPECT_EQ(next["height"].getInt<int>(), 5);
    EXPECT_EQ(Txids(next), std::vector<std::string>{});
}

TEST_F(GbtPoolTest, MainNetworkNeedsPeersAndASyncedChain)
{
    // The node's own parameters answer as the main network for the length of the test.
    struct ChainTypeGuard {
        CChainParams& params;
        explicit ChainTypeGuard(CChainParams& p) : params{p} { GbtPoolChainTypeAccess::Set(params, ChainType::MAIN); }
        ~ChainTypeGuard() { GbtPoolChainTypeAccess::Set(params, ChainType::REGTEST); }
    };
    const SelectedChain selected{ChainType::REGTEST};
    NetGroupManager netgroup{{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    const auto add_peer{[&](NodeId id) {
        ConnmanTestAccess::AddNode(*m_node->node.connman,
                                   *new CNode(id, nullptr, CAddress{LookupNumeric("1.2.3.4", 8333), NODE_NETWORK}, 0, 0, CService{}, "",
                                              ConnectionType::INBOUND, /*inbound_onion=*/false, 0));
    }};
    const std::string request{R"({"rules": ["segwit", "blake2b"]})"};
    const std::pair<int, std::string> not_connected{-9, "Tarnwick is not connected!"};

    {
        // Synced: a peer is all it needs.
        StartNode(3);
        const ChainTypeGuard guard{m_node->params};
        ASSERT_FALSE(m_node->Mining().isTestChain());
        ASSERT_FALSE(m_node->Mining().isInitialBlockDownload());
        EXPECT_EQ(CallError(request), std::make_pair(-31, std::string{"Error: Peer-to-peer functionality missing or disabled"}));
        m_node->node.connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, Params());
        EXPECT_EQ(CallError(request), not_connected);
        add_peer(0);
        EXPECT_EQ(Default()["height"].getInt<int>(), 4);
        m_node->node.connman.reset();
    }
    ResetBlockTemplateCache();
    m_node.reset();
    ::TempDir second{"tw_rpc_gbt_pool_ibd"};
    {
        // At the genesis block, far behind the clock: still syncing, and the peer check comes first.
        m_node = std::make_unique<MiningTestNode>(second.path());
        const ChainTypeGuard guard{m_node->params};
        ASSERT_TRUE(m_node->Mining().isInitialBlockDownload());
        m_node->node.connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, Params());
        EXPECT_EQ(CallError(request), not_connected);
        add_peer(1);
        EXPECT_EQ(CallError(request), std::make_pair(-10, std::string{"Tarnwick is in initial sync and waiting for blocks..."}));
        // Proposals make neither check.
        EXPECT_EQ(CallError(R"({"mode": "proposal", "data": "00"})"), std::make_pair(-22, std::string{"Block decode failed"}));
        m_node->node.connman.reset();
    }
    m_node.reset();
}

} // namespace
} // namespace rpc_mining_template_pool_tests

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <coins.h>
#include <consensus/validation.h>
#include <core_memusage.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/net.h>
#include <test/util/peerman_fixture.h>
#include <test/util/sent_messages.h>
#include <txmempool.h>
#include <util/semaphore.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace net_processing_txrecv_tests {

/** The peer manager over a regtest chain with a mempool (minimum relay fee 1 sat/vB), a key whose
 *  coins are added to the chain's coins on demand, and peers through their handshake. */
class TxRecvTest : public ::testing::Test, protected PeermanFixture
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TxRecvTest() : PeermanFixture({VLog::NET, VLog::MEMPOOL, VLog::MEMPOOLREJ, VLog::TXPACKAGES}) {}

    const SelectedChain m_chain{ChainType::REGTEST};
    std::unique_ptr<TestChainstate> m_node;
    int64_t m_saved_expiry{GetSoftwareExpiry()};
    CKey m_key;
    CScript m_spk;
    uint32_t m_seed{0};

    void SetUp() override
    {
        SetSoftwareExpiry(0);
        std::vector<unsigned char> secret(32, 0x6d);
        m_key.SetSecret(secret, true);
        const CKeyID id{m_key.GetPubKey().GetID()};
        m_spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
    }

    void TearDown() override
    {
        Reset();
        m_node.reset();
        m_banman.reset();
        SetSoftwareExpiry(m_saved_expiry);
        SetMockTime(0);
    }

    /** A fresh chain with `blocks` mined on genesis, the clock `clock` seconds after genesis; a
     *  recent tip ends initial block download. Transactions of version 3 are held to their limits, so
     *  that a parent below the minimum relay fee may enter with its child. */
    void Start(int blocks, PeerManager::Options opts = {}, int64_t clock = 600)
    {
        m_connman.reset();
        m_peerman.reset();
        m_node.reset();
        kernel::MemPoolOptions pool_opts;
        pool_opts.min_relay_feerate = CFeeRate{1000};
        pool_opts.truc_policy = TrucPolicy::Enforce;
        m_node = std::make_unique<TestChainstate>(TestChainstate::Options{
            .mempool = pool_opts, .coins = {.in_memory = true, .cache_bytes = 1 << 20}, .mock_time_after_genesis = clock});
        m_banman = std::make_unique<BanMan>(m_node->env.dir / "banlist", nullptr, 86400);
        ASSERT_TRUE(m_node->Start());
        for (int i = 0; i < blocks; ++i) {
            const CBlockIndex* tip{m_node->Tip()};
            const auto block{std::make_shared<const CBlock>(TestMineBlock(*tip, m_node->env.params.GetConsensus(), m_spk, {}, {}))};
            SetMockTime(std::max<int64_t>(GetTime(), block->GetBlockTime() + 60));
            ASSERT_TRUE(m_node->chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
        }
        CreatePeerman(*m_node->chainman, *m_node->mempool, Params(), {.peerman = opts, .seed0 = 0x61, .seed1 = 0x62});
    }

    /** A registered inbound peer whose handshake has not started. */
    CNode& Add()
    {
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.4." + std::to_string(20 + id), 0), static_cast<uint16_t>(30000 + id)},
                            NODE_NETWORK};
        return AddPeer(id, ConnectionType::INBOUND, addr, /*local_nonce=*/0x7c000 + id);
    }

    /** The peer's "version" (asking for transaction relay). */
    void SendVersion(CNode& node)
    {
        Receive(node, "version", VersionPayload({.nonce = static_cast<uint64_t>(0x7100 + node.GetId())}));
    }

    /** The hashes waiting to be announced to the node. */
    std::vector<uint256> Pending(const CNode& node)
    {
        return PeerTxRelayTestAccess::Get(*m_peerman, node.GetId()).pending;
    }

    /** A peer through its handshake, relaying by wtxid or by txid. */
    CNode& Connected(bool wtxid, ConnectionType type = ConnectionType::INBOUND,
                     NetPermissionFlags perms = NetPermissionFlags::None)
    {
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.3." + std::to_string(20 + id), 0), static_cast<uint16_t>(30000 + id)},
                            NODE_NETWORK};
        CNode* node{&AddPeer(id, type, addr, /*local_nonce=*/0x7c000 + id, {.perms = perms})};
        if (!node->IsInboundConn()) Send(*node);
        SendVersion(*node);
        if (wtxid) Receive(*node, "wtxidrelay");
        Receive(*node, "verack");
        EXPECT_TRUE(node->m_successfully_connected);
        return *node;
    }

    /** A fresh coin of the key worth `value`, added to the chain's coins. */
    std::pair<COutPoint, CTxOut> Fund(CAmount value = 100'000)
    {
        uint256 hash;
        hash.data()[0] = 0xd3;
        hash.data()[1] = static_cast<uint8_t>(++m_seed);
        hash.data()[2] = static_cast<uint8_t>(m_seed >> 8);
        const COutPoint out{Txid::FromUint256(hash), 0};
        const CTxOut spent{value, m_spk};
        WITH_LOCK(::cs_main, m_node->chainstate->CoinsTip().AddCoin(out, Coin{spent, 1, false}, false));
        return {out, spent};
    }

    /** A signed transaction spending `in` to outputs of the given values. */
    CTransactionRef Spend(const std::pair<COutPoint, CTxOut>& in, const std::vector<CAmount>& outs, uint32_t version = 2)
    {
        CMutableTransaction mtx;
        mtx.version = version;
        mtx.vin.emplace_back(in.first);
        for (CAmount value : outs) mtx.vout.emplace_back(value, m_spk);
        SignKeyHashWitnessInputs(mtx, {in.second}, m_key);
        return MakeTransactionRef(std::move(mtx));
    }

    static std::pair<COutPoint, CTxOut> Out(const CTransactionRef& tx, uint32_t n = 0)
    {
        return {COutPoint{tx->GetHash(), n}, tx->vout[n]};
    }

    static DataStream TxPayload(const CTransactionRef& tx)
    {
        DataStream s;
        s << TX_WITH_WITNESS(*tx);
        return s;
    }

    static DataStream InvPayload(const std::vector<CInv>& items)
    {
        DataStream s;
        s << items;
        return s;
    }

    bool InPool(const CTransactionRef& tx) const { return m_node->mempool->exists(GenTxid::Wtxid(tx->GetWitnessHash())); }

    /** The items of every "getdata" sent to the node since the last clear, and the message count. */
    static std::pair<std::vector<CInv>, size_t> SentGetData(const CNode& node)
    {
        std::vector<CInv> items;
        size_t messages{0};
        for (const auto& msg : Sent(node, "getdata")) {
            ++messages;
            DataStream s{msg.data};
            std::vector<CInv> part;
            s >> part;
            items.insert(items.end(), part.begin(), part.end());
        }
        return {items, messages};
    }

    /** Lets the request delays pass and runs the node's send step. */
    std::vector<CInv> RequestsAfterDelay(CNode& node)
    {
        SetMockTime(GetTime() + 10);
        ClearSent();
        Send(node);
        return SentGetData(node).first;
    }

    bool Kept(const CTransactionRef& tx)
    {
        const auto relay{PeerManagerTestAccess::GetCompactRelay(*m_peerman)};
        return std::any_of(relay.extra_txs.begin(), relay.extra_txs.end(), [&](const CTransactionRef& kept) {
            return kept && kept->GetWitnessHash() == tx->GetWitnessHash();
        });
    }
};

TEST_F(TxRecvTest, AnnouncementsAreTakenInThePeersModeAndRequested)
{
    Start(3);
    ASSERT_FALSE(m_node->chainman->IsInitialBlockDownload());
    struct Case {
        const char* name;
        bool wtxid_peer;
        // Of the items of types 1, 5 and 0x40000001: those taken, and how each is asked for.
        std::vector<size_t> taken;
        std::vector<uint32_t> request_types;
    };
    const Case cases[]{
        // A witness-id peer's txid items are noise; its witness txid item is a txid announcement.
        {"wtxid peer", true, {1, 2}, {INV_WTX, INV_WITNESS_TX}},
        // A txid peer's wtxid items are noise; txids are asked for with witness data.
        {"txid peer", false, {0, 2}, {INV_WITNESS_TX, INV_WITNESS_TX}},
    };
    uint8_t fill{0};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<CInv> items;
        for (uint32_t type : {uint32_t{INV_TX}, uint32_t{INV_WTX}, uint32_t{INV_WITNESS_TX}}) {
            uint256 hash;
            hash.data()[0] = ++fill;
            items.emplace_back(type, hash);
        }
        CNode& node{Connected(tc.wtxid_peer)};
        LogCapture log;
        std::vector<CInv> payload{items};
        payload.emplace_back(0x77, uint256::ONE);
        Receive(node, "inv", InvPayload(payload));
        std::vector<CInv> expected;
        for (size_t i = 0; i < tc.taken.size(); ++i) {
            const CInv& item{items[tc.taken[i]]};
            EXPECT_TRUE(log.Contains(strprintf("got inv: %s  new peer=%d", item.ToString(), node.GetId()))) << log.Text();
            expected.emplace_back(tc.request_types[i], item.hash);
        }
        EXPECT_TRUE(log.Contains(strprintf("Unknown inv type \"%s\" received from peer=%d", CInv{0x77, uint256::ONE}.ToString(),
                                           node.GetId())));
        auto requested{RequestsAfterDelay(node)};
        std::sort(requested.begin(), requested.end(), [](const CInv& x, const CInv& y) { return x.hash < y.hash; });
        EXPECT_EQ(requested, expected);
        // Nothing is asked twice while the request is outstanding.
        EXPECT_TRUE(RequestsAfterDelay(node).empty());
    }
}

TEST_F(TxRecvTest, TransactionsFromPeersThatMayNotSendThemDisconnect)
{
    struct Case {
        const char* name;
        bool blocksonly;
        ConnectionType type;
    };
    const Case cases[]{
        {"blocks-only node", true, ConnectionType::INBOUND},
        {"block-relay-only connection", false, ConnectionType::BLOCK_RELAY_ONLY},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        PeerManager::Options opts;
        opts.ignore_incoming_txs = tc.blocksonly;
        Start(2, opts);
        const auto tx{Spend(Fund(), {90'000})};

        CNode& by_inv{Connected(true, tc.type)};
        LogCapture log;
        Receive(by_inv, "inv", InvPayload({CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}}));
        EXPECT_TRUE(by_inv.m_disconnect);
        EXPECT_TRUE(log.Contains(strprintf("transaction (%s) inv sent in violation of protocol",
                                           tx->GetWitnessHash().ToString())))
            << log.Text();
        EXPECT_TRUE(RequestsAfterDelay(by_inv).empty());

        CNode& by_tx{Connected(true, tc.type)};
        Receive(by_tx, "tx", TxPayload(tx));
        EXPECT_TRUE(by_tx.m_disconnect);
        EXPECT_TRUE(log.Contains("transaction sent in violation of protocol"));
        EXPECT_FALSE(InPool(tx));
    }

    // With the relay permission a blocks-only node still takes a peer's transactions.
    PeerManager::Options opts;
    opts.ignore_incoming_txs = true;
    Start(2, opts);
    const auto tx{Spend(Fund(), {90'000})};
    CNode& relay{Connected(true, ConnectionType::INBOUND, NetPermissionFlags::Relay)};
    Receive(relay, "tx", TxPayload(tx));
    EXPECT_FALSE(relay.m_disconnect);
    EXPECT_TRUE(InPool(tx));
}

TEST_F(TxRecvTest, TransactionsDuringInitialDownloadAreIgnored)
{
    // A tip days old does not end initial block download.
    Start(0, {}, /*clock=*/30 * 24 * 3600);
    ASSERT_TRUE(m_node->chainman->IsInitialBlockDownload());
    CNode& node{Connected(true)};
    const auto tx{Spend(Fund(), {90'000})};
    LogCapture log;
    Receive(node, "inv", InvPayload({CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}}));
    EXPECT_FALSE(log.Contains("got inv:"));
    EXPECT_TRUE(RequestsAfterDelay(node).empty());
    Receive(node, "tx", TxPayload(tx));
    EXPECT_FALSE(InPool(tx));
    EXPECT_FALSE(node.m_disconnect);
    EXPECT_FALSE(log.Contains("was not accepted"));
    PeerSyncStats stats;
    ASSERT_TRUE(m_peerman->CopyNodeStats(node.GetId(), stats));
    EXPECT_EQ(stats.m_misbehavior_score, 0);
}

TEST_F(TxRecvTest, AcceptedTransactionIsQueuedForRelayAndRecordedOnTheSender)
{
    Start(2);
    CNode& node{Connected(true)};
    CNode& by_txid{Connected(false)};
    CNode& handshaking{Add()};
    SendVersion(handshaking);
    Send(handshaking);
    ASSERT_TRUE(PeerTxRelayTestAccess::Get(*m_peerman, handshaking.GetId()).has_relay);
    Send(node);
    Send(by_txid);
    const auto tx{Spend(Fund(), {90'000})};
    SetMockTime(GetTime() + 100);
    LogCapture log;
    Receive(node, "tx", TxPayload(tx));
    ASSERT_TRUE(InPool(tx));
    EXPECT_EQ(node.m_last_tx_time.load(), std::chrono::seconds{GetTime()});
    EXPECT_TRUE(log.Contains(strprintf("AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz 1 txn,",
                                       node.GetId(), tx->GetHash().ToString(), tx->GetWitnessHash().ToString())))
        << log.Text();
    // Announced to the others in their own mode, never back to the sender nor to a peer in its handshake.
    EXPECT_EQ(Pending(by_txid), std::vector<uint256>{tx->GetHash().ToUint256()});
    EXPECT_TRUE(Pending(node).empty());
    EXPECT_TRUE(Pending(handshaking).empty());
}

TEST_F(TxRecvTest, ForceRelayRepeatsOnlyWhatThePoolHolds)
{
    Start(2);
    CNode& normal{Connected(true)};
    CNode& forced{Connected(true, ConnectionType::INBOUND, NetPermissionFlags::ForceRelay | NetPermissionFlags::Relay)};
    CNode& listener{Connected(true)};
    Send(listener); // its announcement passes begin

    // A transaction the pool holds already (submitted locally, so queued for nobody).
    const auto pooled{Spend(Fund(), {90'000})};
    {
        LOCK(::cs_main);
        ASSERT_EQ(m_node->chainman->SubmitToMempool(pooled, /*test_accept=*/false, {}).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
    }
    // One the pool refused (outputs worth more than the input).
    const auto refused{Spend(Fund(), {200'000})};
    Receive(normal, "tx", TxPayload(refused));
    ASSERT_FALSE(InPool(refused));
    ASSERT_TRUE(Pending(listener).empty());

    LogCapture log;
    Receive(forced, "tx", TxPayload(pooled));
    EXPECT_TRUE(log.Contains(strprintf("Force relaying tx %s (wtxid=%s) from peer=%d", pooled->GetHash().ToString(),
                                       pooled->GetWitnessHash().ToString(), forced.GetId())))
        << log.Text();
    EXPECT_EQ(Pending(listener), std::vector<uint256>{pooled->GetWitnessHash().ToUint256()});
    Receive(forced, "tx", TxPayload(refused));
    EXPECT_TRUE(log.Contains(strprintf("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d",
                                       refused->GetHash().ToString(), refused->GetWitnessHash().ToString(), forced.GetId())));
    EXPECT_FALSE(log.Contains(strprintf("Force relaying tx %s", refused->GetHash().ToString())));
    EXPECT_EQ(Pending(listener), std::vector<uint256>{pooled->GetWitnessHash().ToUint256()});
    // The second copy was not judged again.
    EXPECT_FALSE(log.Contains("was not accepted"));

    // Without the permission a known transaction is dropped silently.
    LogCapture quiet;
    Receive(normal, "tx", TxPayload(pooled));
    EXPECT_FALSE(quiet.Contains("relaying"));
}

TEST_F(TxRecvTest, RejectFiltersRefuseASecondCopy)
{
    Start(2);
    CNode& first{Connected(true)};
    CNode& second{Connected(false)};
    const auto bad{Spend(Fund(), {200'000})};
    LogCapture log;
    Receive(first, "tx", TxPayload(bad));
    ASSERT_FALSE(InPool(bad));
    EXPECT_TRUE(log.Contains(strprintf("%s (wtxid=%s) from peer=%d was not accepted: bad-txns-in-belowout",
                                       bad->GetHash().ToString(), bad->GetWitnessHash().ToString(), first.GetId())))
        << log.Text();
    // A rejected transaction never punishes its sender.
    EXPECT_FALSE(first.m_disconnect);
    PeerSyncStats stats;
    ASSERT_TRUE(m_peerman->CopyNodeStats(first.GetId(), stats));
    EXPECT_EQ(stats.m_misbehavior_score, 0);

    // Announced again (this transaction has a witness, so its txid is not refused on sight).
    Receive(first, "inv", InvPayload({CInv{INV_WTX, bad->GetWitnessHash().ToUint256()}}));
    EXPECT_TRUE(log.Contains(strprintf("got inv: %s  have peer=%d", CInv{INV_WTX, bad->GetWitnessHash().ToUint256()}.ToString(),
                                       first.GetId())));
    EXPECT_TRUE(RequestsAfterDelay(first).empty());
    // Sent again by another peer: not judged a second time.
    Receive(second, "tx", TxPayload(bad));
    const std::string text{log.Text()};
    size_t verdicts{0};
    for (size_t pos = text.find("was not accepted"); pos != std::string::npos; pos = text.find("was not accepted", pos + 1)) {
        ++verdicts;
    }
    EXPECT_EQ(verdicts, 1u);
}

TEST_F(TxRecvTest, RejectedTransactionsKeptForReconstructionBelowTheSizeLimit)
{
    Start(2);
    CNode& node{Connected(true)};
    // Refused for spending more than they have, both are kept for a first failure unless too large.
    const auto small{Spend(Fund(), {200'000})};
    std::vector<CAmount> many(3000, 1000);
    const auto large{Spend(Fund(), many)};
    ASSERT_LT(TransactionMemoryUsage(*small), 100'000u);
    ASSERT_GE(TransactionMemoryUsage(*large), 100'000u);
    LogCapture log;
    Receive(node, "tx", TxPayload(small));
    Receive(node, "tx", TxPayload(large));
    ASSERT_FALSE(InPool(small));
    ASSERT_FALSE(InPool(large));
    EXPECT_TRUE(log.Contains(strprintf("%s (wtxid=%s) from peer=%d was not accepted", large->GetHash().ToString(),
                                       large->GetWitnessHash().ToString(), node.GetId())))
        << log.Text();
    EXPECT_TRUE(Kept(small));
    EXPECT_FALSE(Kept(large));
    EXPECT_EQ(PeerManagerTestAccess::GetCompactRelay(*m_peerman).extra_txs_usage, TransactionMemoryUsage(*small));
}

TEST_F(TxRecvTest, RingKeepsNothingWhenDisabled)
{
    PeerManager::Options opts;
    opts.max_extra_txs = 0;
    Start(2, opts);
    CNode& node{Connected(true)};
    const auto small{Spend(Fund(), {200'000})};
    Receive(node, "tx", TxPayload(small));
    ASSERT_FALSE(InPool(small));
    EXPECT_TRUE(PeerManagerTestAccess::GetCompactRelay(*m_peerman).extra_txs.empty());
}

TEST_F(TxRecvTest, OrphansAreSettledOneDecisionPerCall)
{
    Start(2);
    CNode& node{Connected(true)};
    CNode& other{Connected(true)};
    const auto parent{Spend(Fund(), {45'000, 45'000})};
    const auto child1{Spend(Out(parent, 0), {40'000})};
    const auto child2{Spend(Out(parent, 1), {40'000})};

    Receive(node, "tx", TxPayload(child1));
    Receive(node, "tx", TxPayload(child2));
    EXPECT_FALSE(InPool(child1));
    ASSERT_EQ(m_peerman->ListOrphans().size(), 2u);
    // The missing parent is asked of the sender by txid (with witness data), once.
    EXPECT_EQ(RequestsAfterDelay(node), (std::vector<CInv>{CInv{INV_WITNESS_TX, parent->GetHash().ToUint256()}}));

    Receive(node, "tx", TxPayload(parent));
    ASSERT_TRUE(InPool(parent));
    EXPECT_FALSE(InPool(child1) || InPool(child2));
    // Another peer has no orphan work.
    EXPECT_FALSE(Process(other));
    // Each call settles one orphan and reports more work before any new message is read.
    EXPECT_TRUE(Process(node));
    EXPECT_EQ(InPool(child1) + InPool(child2), 1);
    EXPECT_TRUE(Process(node));
    EXPECT_TRUE(InPool(child1) && InPool(child2));
    EXPECT_FALSE(Process(node));
    EXPECT_TRUE(m_peerman->ListOrphans().empty());
}

TEST_F(TxRecvTest, OrphanRejectedOnReconsiderationIsDropped)
{
    Start(2);
    CNode& node{Connected(true)};
    const auto parent{Spend(Fund(), {90'000})};
    // Spends more than the parent pays it: refused once the parent is known.
    const auto child{Spend(Out(parent, 0), {95'000})};
    Receive(node, "tx", TxPayload(child));
    ASSERT_EQ(m_peerman->ListOrphans().size(), 1u);
    Receive(node, "tx", TxPayload(parent));
    LogCapture log;
    EXPECT_TRUE(Process(node));
    EXPECT_TRUE(log.Contains(strprintf("   invalid orphan tx %s (wtxid=%s) from peer=%d. bad-txns-in-belowout",
                                       child->GetHash().ToString(), child->GetWitnessHash().ToString(), node.GetId())))
        << log.Text();
    EXPECT_TRUE(m_peerman->ListOrphans().empty());
    EXPECT_FALSE(node.m_disconnect);
    EXPECT_FALSE(Process(node));
}

TEST_F(TxRecvTest, LowFeeParentEntersWithItsChildAsAPackage)
{
    Start(2);
    CNode& node{Connected(true)};
    // The parent pays the consensus minimum but less than the minimum relay fee; the child pays for
    // both. Only transactions held to the version-3 limits may be carried so.
    const auto parent{Spend(Fund(), {100'000 - 50}, /*version=*/3)};
    const auto child{Spend(Out(parent, 0), {80'000}, /*version=*/3)};
    LogCapture log;
    Receive(node, "tx", TxPayload(child));
    ASSERT_EQ(m_peerman->ListOrphans().size(), 1u);
    Receive(node, "tx", TxPayload(parent));
    EXPECT_TRUE(log.Contains("min relay fee not met")) << log.Text();
    EXPECT_TRUE(log.Contains(strprintf("package evaluation for parent %s (wtxid=%s, sender=%d) + child %s (wtxid=%s, sender=%d): package accepted",
                                       parent->GetHash().ToString(), parent->GetWitnessHash().ToString(), node.GetId(),
                                       child->GetHash().ToString(), child->GetWitnessHash().ToString(), node.GetId())))
        << log.Text();
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_TRUE(m_peerman->ListOrphans().empty());
    EXPECT_FALSE(node.m_disconnect);
}

TEST_F(TxRecvTest, LowFeeParentWithoutTheVersionLimitsIsRefusedOutright)
{
    Start(2);
    CNode& node{Connected(true)};
    const auto parent{Spend(Fund(), {100'000 - 50})};
    const auto child{Spend(Out(parent, 0), {80'000})};
    LogCapture log;
    Receive(node, "tx", TxPayload(child));
    Receive(node, "tx", TxPayload(parent));
    EXPECT_TRUE(log.Contains("min relay fee not met")) << log.Text();
    EXPECT_FALSE(log.Contains("package evaluation"));
    EXPECT_FALSE(InPool(parent) || InPool(child));
}

TEST_F(TxRecvTest, NotFoundMovesTheRequestOnWithinItsCountLimit)
{
    Start(2);
    uint256 junk;
    junk.data()[5] = 0x99;
    struct Case {
        const char* name;
        uint64_t count;  // items the message states
        bool followed;   // whether the items follow the count
        bool taken;
    };
    const Case cases[]{
        {"at the limit", 5016, true, true},
        {"over the limit", 5017, true, false},
        // The count alone decides: no item is read, so the short payload is no read failure.
        {"over the limit, no items", 1'000'000, false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CNode& first{Connected(true)};
        CNode& second{Connected(true)};
        const auto tx{Spend(Fund(), {90'000})};
        const CInv item{INV_WTX, tx->GetWitnessHash().ToUint256()};
        Receive(first, "inv", InvPayload({item}));
        Receive(second, "inv", InvPayload({item}));
        // One announcer is asked; the other waits.
        SetMockTime(GetTime() + 10);
        ClearSent();
        Send(first);
        Send(second);
        const bool first_asked{!SentGetData(first).first.empty()};
        CNode& asked{first_asked ? first : second};
        CNode& waiting{first_asked ? second : first};
        ASSERT_EQ(SentGetData(asked).first, std::vector<CInv>{item});
        ASSERT_TRUE(SentGetData(waiting).first.empty());

        DataStream notfound;
        WriteCompactSize(notfound, tc.count);
        if (tc.followed) {
            for (uint64_t i = 0; i + 1 < tc.count; ++i) notfound << CInv{INV_WTX, junk};
            notfound << item;
        }
        Receive(asked, "notfound", std::move(notfound));
        ClearSent();
        Send(waiting);
        EXPECT_EQ(SentGetData(waiting).first.empty(), !tc.taken);
        first.m_disconnect = true;
        second.m_disconnect = true;
    }
}

TEST_F(TxRecvTest, RequestsShareTheGetDataListInBatchesOfAThousand)
{
    Start(2);
    // With the relay permission a peer may have more than the usual number of requests in flight.
    CNode& node{Connected(true, ConnectionType::INBOUND, NetPermissionFlags::Relay)};
    std::vector<CInv> items;
    for (uint32_t i = 0; i < 2500; ++i) {
        uint256 hash;
        hash.data()[0] = 0x51;
        hash.data()[1] = static_cast<uint8_t>(i);
        hash.data()[2] = static_cast<uint8_t>(i >> 8);
        items.emplace_back(INV_WTX, hash);
    }
    Receive(node, "inv", InvPayload(items));
    SetMockTime(GetTime() + 10);
    ClearSent();
    Send(node);
    const auto [requested, messages]{SentGetData(node)};
    EXPECT_EQ(messages, 3u);
    EXPECT_EQ(requested.size(), 2500u);
}

TEST_F(TxRecvTest, OrphanPoolLimitTrimsAtOnce)
{
    Start(2);
    CNode& node{Connected(true)};
    for (int i = 0; i < 5; ++i) {
        const auto parent{Spend(Fund(), {90'000})};
        Receive(node, "tx", TxPayload(Spend(Out(parent, 0), {80'000})));
    }
    const auto orphans{m_peerman->ListOrphans()};
    ASSERT_EQ(orphans.size(), 5u);
    for (const auto& orphan : orphans) EXPECT_EQ(orphan.announcers, std::set<NodeId>{node.GetId()});
    m_peerman->LimitOrphanPool(2);
    EXPECT_EQ(m_peerman->ListOrphans().size(), 2u);
    m_peerman->LimitOrphanPool(0);
    EXPECT_TRUE(m_peerman->ListOrphans().empty());
}

} // namespace net_processing_txrecv_tests

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <banman.h>
#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <coins.h>
#include <consensus/validation.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/sent_messages.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/keyhash_spend.h>
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/net.h>
#include <test/util/peerman_fixture.h>
#include <txmempool.h>
#include <util/semaphore.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace net_processing_compact_tests {

//! The coins database in memory, both caches small.
constexpr TestCoinsOptions COMPACT_TEST_COINS{.in_memory = true, .cache_bytes = 1 << 20};

/** One message queued for a peer, seen through the message-capture hook. */
DataStream CmpctSendCmpctPayload(uint8_t high_bandwidth, uint64_t version)
{
    // The flag is a raw byte instead of a bool, so a test can send values such as 7 that a bool
    // could not put on the wire. The payload is that one byte followed by the version as eight
    // bytes.
    DataStream s;
    s << high_bandwidth << version;
    return s;
}

/** The peer manager over a regtest chain of stored blocks with a mempool, and a connection manager
 *  that is not started. */
class CompactRelayTest : public ::testing::Test, protected PeermanFixture
{
protected:
    // Signing and public key derivation need the elliptic curve context, so it is up before the
    // first fixture object of a suite is built. CompactReceiveTest inherits both hooks, so its
    // suite starts and stops the context for itself.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    CompactRelayTest() : PeermanFixture({VLog::NET, VLog::CMPCTBLOCK}) {}

    // Declared ahead of m_node, so the chain is selected before any node exists and stays selected
    // until the remaining members are destroyed.
    const SelectedChain m_chain{ChainType::REGTEST};
    std::unique_ptr<TestChainstate> m_node;
    // The initializer runs when the fixture object is built, before SetUp changes the setting, so
    // it holds the value that TearDown must put back for later tests in the same process.
    int64_t m_saved_expiry{GetSoftwareExpiry()};
    // A version 0 witness program with 20 equal bytes, handed to the miner for each block. No test
    // spends what it pays; spendable coins come from CompactReceiveTest::Tx.
    const CScript m_script{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};

    void SetUp() override
    {
        SetSoftwareExpiry(0);
        Start({});
    }

    void TearDown() override
    {
        // The peer side goes first, because the peer manager was created over the chainman and
        // mempool that m_node owns. Expiry and mock time are process-wide, so they are restored
        // even though the fixture object is about to disappear.
        Reset();
        m_node.reset();
        m_banman.reset();
        SetSoftwareExpiry(m_saved_expiry);
        SetMockTime(0);
    }

    const Consensus::Params& Consensus() const { return m_node->env.params.GetConsensus(); }

    /** A fresh data directory with its genesis block, mempool and managers. */
    void Start(const CChainParams::RegTestOptions& options, PeerManager::Options opts = {},
               const arith_uint256& min_work = arith_uint256{0})
    {
        // On the call from SetUp these pointers are still empty. When a test calls Start again,
        // the connection and peer managers must go before the node, since the peer manager refers
        // to the node's chainman and mempool.
        m_connman.reset();
        m_peerman.reset();
        // Released before the assignment below, which would otherwise build the new chainstate
        // while the old one is still alive.
        m_node.reset();
        m_node = std::make_unique<TestChainstate>(TestChainstate::Options{
            .regtest = options, .coins = COMPACT_TEST_COINS, .mock_time_after_genesis = 600});
        // The minimum goes into the parameters before the node starts and before a peer manager is
        // made, so both work under it from the beginning.
        m_node->env.params.SetMinimumChainWork(min_work);
        m_banman = std::make_unique<BanMan>(m_node->env.dir / "banlist", nullptr, 86400);
        // A fatal assertion in a helper leaves only the helper. If the node does not start, no
        // peer manager is created here, the failure is recorded and the calling test still goes
        // on.
        ASSERT_TRUE(m_node->Start());
        MakePeerman(opts);
    }

    void MakePeerman(PeerManager::Options opts)
    {
        // Tests call this again to get a manager with other options over the same chain. State
        // kept in the manager, such as the high-bandwidth list, the recent block and the extra
        // transactions, then starts afresh, so peers are connected afterwards. The seeds are fixed
        // so that runs do not differ by them.
        CreatePeerman(*m_node->chainman, *m_node->mempool, Params(), {.peerman = opts, .seed0 = 0x61, .seed1 = 0x62});
    }

    CBlockIndex* Tip() { return m_node->Tip(); }
    CBlockIndex* Lookup(const uint256& hash) { return m_node->Lookup(hash); }

    /** A block on prev (the tip when null); the clock follows it so that the tip stays recent. */
    std::shared_ptr<const CBlock> NewBlock(const CBlockIndex* prev = nullptr, std::vector<CTransactionRef> txs = {}, int64_t salt = 0)
    {
        // The tip is read at the time of the call. Two calls without a block connected in between
        // therefore give siblings, which differ only through their transactions or their salt.
        if (!prev) prev = Tip();
        auto block{std::make_shared<const CBlock>(TestMineBlock(*prev, Consensus(), m_script, std::move(txs), {.salt = salt}))};
        // Taking the larger of the two keeps the clock from running backwards. With a block time
        // of T the clock ends at T + 60 or later, so the new header does not lie in the future
        // when it is handed in.
        SetMockTime(std::max<int64_t>(GetTime(), block->GetBlockTime() + 60));
        return block;
    }

    /** Mines n blocks on the tip. */
    void Mine(int n)
    {
        for (int i = 0; i < n; ++i) {
            const auto block{NewBlock()};
            ASSERT_TRUE(m_node->chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
            // The next round builds on Tip(), so a block that was accepted without becoming the
            // tip would turn the chain into a set of siblings. The fatal check ends the loop at
            // that point.
            ASSERT_EQ(Tip()->GetBlockHash(), GetBlockIdentity(*block));
        }
    }

    /** The block's header accepted into the index, the block itself not stored. */
    const CBlockIndex* AcceptHeader(const CBlock& block)
    {
        BlockValidationState state;
        const CBlockIndex* index{nullptr};
        const CBlockHeader header{block.GetBlockHeader()};
        // EXPECT is used because a fatal assertion cannot return from a function with a result.
        // After a failure the caller may get a null index, so callers check it before use. The
        // flag min_pow_checked tells validation that the caller has already dealt with the minimum
        // work rule.
        EXPECT_TRUE(m_node->chainman->ProcessNewBlockHeaders(std::span{&header, 1}, /*min_pow_checked=*/true, state, &index));
        return index;
    }

    CNode& Add(ConnectionType type)
    {
        // The id also makes the port and the local nonce unique: peer 3 gets port 20003 and nonce
        // 0xcb003, while the address itself is the same for all peers.
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.3.4", 0), static_cast<uint16_t>(20000 + id)}, NODE_NETWORK};
        return AddPeer(id, type, addr, /*local_nonce=*/0xcb000 + id);
    }

    /** A peer through its handshake at this protocol version. */
    CNode& Connected(ConnectionType type, int32_t version = 70016)
    {
        CNode& node{Add(type)};
        // On a connection we opened we speak first, so our "version" has to go out before the
        // peer's is received. An inbound peer opens the exchange itself. The nonce in the peer's
        // message is built from another base than the local one in Add, so the connection is not
        // taken for one to ourselves.
        if (!node.IsInboundConn()) Send(node);
        Receive(node, "version", VersionPayload({.version = version, .nonce = static_cast<uint64_t>(0x5150 + node.GetId())}));
        Receive(node, "verack");
        return node;
    }

    /** The peer announces a block we know, which makes it its best known block. */
    void Announce(CNode& node, const uint256& hash)
    {
        DataStream s;
        s << std::vector<CInv>{CInv{uint32_t{INV_BLOCK}, hash}};
        Receive(node, "inv", std::move(s));
    }

    /** The "sendcmpct" messages sent to the node as (flag, version). */
    static std::vector<std::pair<bool, uint64_t>> SentSendCmpct(const CNode& node)
    {
        std::vector<std::pair<bool, uint64_t>> out;
        // Messages are collected in sending order since the last ClearSent. A peer that was chosen
        // and later dropped therefore shows {true, 2} followed by {false, 2}.
        for (const auto& msg : Sent(node, "sendcmpct")) {
            DataStream s{msg.data};
            bool flag;
            uint64_t version;
            s >> flag >> version;
            out.emplace_back(flag, version);
        }
        return out;
    }

    static BlockTransactions DecodeBlockTxn(const CapturedSentMessage& msg)
    {
        DataStream s{msg.data};
        BlockTransactions txn;
        UnserializeBlockTxns(s, txn);
        // Leftover bytes would mean that the message holds more than the decoded structure, which
        // the field checks in the tests would not notice.
        EXPECT_TRUE(s.empty());
        return txn;
    }

    static CBlockHeaderAndShortTxIDs DecodeCmpct(const CapturedSentMessage& msg)
    {
        DataStream s{msg.data};
        CBlockHeaderAndShortTxIDs cmpct;
        UnserializeHeaderAndShortIds(s, cmpct);
        EXPECT_TRUE(s.empty());
        return cmpct;
    }

    // Returns a copy of the state. A result kept in a variable does not follow later messages, so
    // tests call this again after each step they want to check.
    PeerManagerTestAccess::CompactRelay Relay() { return PeerManagerTestAccess::GetCompactRelay(*m_peerman); }

    // Only a score of exactly 100 counts, so a test that expects no punishment does not notice a
    // lower score.
    bool Punished(const CNode& node) { return Score(node) == 100; }

    // Runs the selection directly, so a test can set the order of choices without delivering a
    // block from each peer.
    void Select(const CNode& node) { PeerManagerTestAccess::MaybeSetPeerAsAnnouncingHeaderAndIDs(*m_peerman, node.GetId()); }
};

TEST_F(CompactRelayTest, SendCmpctVersionsAndFlags)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint64_t>> messages;
        bool sends_compact;
        bool wants_hb;
    };
    const std::vector<Case> cases{
        {"version 1 changes nothing", {{1, 1}}, false, false},
        {"version 3 changes nothing", {{1, 3}}, false, false},
        {"version 2 low bandwidth", {{0, 2}}, true, false},
        {"version 2 high bandwidth, any non-zero byte", {{7, 2}}, true, true},
        {"flag 0 after flag 1 ends high bandwidth", {{1, 2}, {0, 2}}, true, false},
        {"a later other version keeps the last version-2 state", {{1, 2}, {0, 3}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own peer, because the flags are remembered per connection and would
        // leak from one case into the next.
        CNode& node{Connected(ConnectionType::INBOUND)};
        for (const auto& [flag, version] : c.messages) Receive(node, "sendcmpct", CmpctSendCmpctPayload(flag, version));
        // The first flag says that the peer can take compact blocks, the second that it wants them
        // unasked. In the last case {1, 2} sets both and {0, 3} is ignored as a whole, so its zero
        // flag does not end high bandwidth.
        const auto flags{Relay().peer_flags.at(node.GetId())};
        EXPECT_EQ(flags.first, c.sends_compact);
        EXPECT_EQ(flags.second, c.wants_hb);
        EXPECT_EQ(node.m_compact_hb_from.load(), c.wants_hb);
    }
}

TEST_F(CompactRelayTest, HighBandwidthSelectionKeepsThreeLeastRecentlyChosenLeaves)
{
    std::vector<CNode*> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(&Connected(ConnectionType::OUTBOUND_FULL_RELAY));
        // The zero flag means that the peer does not ask us for unasked compact blocks. That is
        // the other direction from our choosing it as an announcer, so it can still be selected;
        // offering version 2 is what counts.
        Receive(*peers.back(), "sendcmpct", CmpctSendCmpctPayload(0, 2));
    }
    CNode& silent{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    ClearSent();

    // A peer that never offered compact blocks is not chosen.
    Select(silent);
    EXPECT_TRUE(Relay().hb_peers.empty());
    EXPECT_TRUE(SentSendCmpct(silent).empty());

    for (int i = 0; i < 3; ++i) Select(*peers[i]);
    // The list runs from the least to the most recently chosen peer. Writing the peers as 0 to 3,
    // it is now 0, 1, 2 and full.
    EXPECT_EQ(Relay().hb_peers, (std::vector<NodeId>{peers[0]->GetId(), peers[1]->GetId(), peers[2]->GetId()}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SentSendCmpct(*peers[i]), (std::vector<std::pair<bool, uint64_t>>{{true, 2}}));
        EXPECT_TRUE(peers[i]->m_compact_hb_to.load());
    }

    // Choosing a chosen peer again only makes it the most recent.
    Select(*peers[0]);
    EXPECT_EQ(Relay().hb_peers, (std::vector<NodeId>{peers[1]->GetId(), peers[2]->GetId(), peers[0]->GetId()}));
    // Still the single message from the first choice: nothing was cleared since, so a repeated
    // announcement would make this 2.
    EXPECT_EQ(SentSendCmpct(*peers[0]).size(), 1u);

    // A fourth drops the least recently chosen.
    Select(*peers[3]);
    // Choosing peer 0 again had turned 0, 1, 2 into 1, 2, 0, so peer 1 stood at the front and is
    // the one dropped when peer 3 joins at the back. It is told so with a zero flag, as the next
    // check shows.
    EXPECT_EQ(Relay().hb_peers, (std::vector<NodeId>{peers[2]->GetId(), peers[0]->GetId(), peers[3]->GetId()}));
    EXPECT_EQ(SentSendCmpct(*peers[1]), (std::vector<std::pair<bool, uint64_t>>{{true, 2}, {false, 2}}));
    EXPECT_FALSE(peers[1]->m_compact_hb_to.load());
    EXPECT_EQ(SentSendCmpct(*peers[3]), (std::vector<std::pair<bool, uint64_t>>{{true, 2}}));
    EXPECT_TRUE(peers[3]->m_compact_hb_to.load());
}

TEST_F(CompactRelayTest, HighBandwidthSelectionKeepsTheOnlyOutboundPeer)
{
    CNode& out1{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& in1{Connected(ConnectionType::INBOUND)};
    CNode& in2{Connected(ConnectionType::INBOUND)};
    CNode& in3{Connected(ConnectionType::INBOUND)};
    // A block-relay-only connection is opened by us, so it counts as outbound in the selection
    // just like a full-relay one.
    CNode& out2{Connected(ConnectionType::BLOCK_RELAY_ONLY)};
    for (CNode* node : {&out1, &in1, &in2, &in3, &out2}) Receive(*node, "sendcmpct", CmpctSendCmpctPayload(0, 2));

    Select(out1);
    Select(in1);
    Select(in2);
    // An inbound newcomer pushes out the inbound peer behind the outbound one at the front.
    Select(in3);
    // Before this choice the list was out1, in1, in2. Dropping the front would leave no outbound
    // peer, so in1 goes in its place and out1 stays at the front, from where it can be the next to
    // leave.
    EXPECT_EQ(Relay().hb_peers, (std::vector<NodeId>{out1.GetId(), in2.GetId(), in3.GetId()}));
    EXPECT_FALSE(in1.m_compact_hb_to.load());
    EXPECT_TRUE(out1.m_compact_hb_to.load());

    // An outbound newcomer takes the front as usual.
    Select(out2);
    // With an outbound peer joining, one remains even after out1 is dropped, so the protection
    // does not apply and the front goes.
    EXPECT_EQ(Relay().hb_peers, (std::vector<NodeId>{in2.GetId(), in3.GetId(), out2.GetId()}));
    EXPECT_FALSE(out1.m_compact_hb_to.load());
}

TEST_F(CompactRelayTest, BlocksOnlyNodeChoosesNoHighBandwidthPeer)
{
    PeerManager::Options opts;
    opts.ignore_incoming_txs = true;
    // Replaces the manager made in SetUp before any peer connects. A node that takes no loose
    // transactions has too little in its mempool to rebuild compact blocks, so asking for them
    // unasked would gain nothing.
    MakePeerman(opts);
    CNode& node{Connected(ConnectionType::OUTBOUND_FULL_RELAY)};
    Receive(node, "sendcmpct", CmpctSendCmpctPayload(0, 2));
    ClearSent();
    Select(node);
    EXPECT_TRUE(Relay().hb_peers.empty());
    EXPECT_TRUE(SentSendCmpct(node).empty());
}

TEST_F(CompactRelayTest, FastAnnouncementReachesOnlyPeersThatCanUseIt)
{
    Mine(3);
    const CBlockIndex* tip{Tip()};
    const auto block{NewBlock()};
    // Only the header enters the index, so the tip stays at height 3 while this index has height
    // 4. That is the state of a block announced ahead of its full validation.
    const CBlockIndex* index{AcceptHeader(*block)};
    ASSERT_NE(index, nullptr);

    struct Peer {
        const char* name;
        int32_t version;
        uint8_t hb;
        // The peer's best known block, set through an "inv". The announcement needs it to tell
        // whether the peer has the parent, already has the block, or, when empty, is known to have
        // neither.
        std::optional<uint256> announced;
        bool gets_it;
        CNode* node{nullptr};
    };
    std::vector<Peer> peers{
        {"high bandwidth with the parent", 70016, 1, tip->GetBlockHash(), true},
        {"low bandwidth", 70016, 0, tip->GetBlockHash(), false},
        {"already has the header", 70016, 1, index->GetBlockHash(), false},
        {"lacks the parent", 70016, 1, std::nullopt, false},
        {"version below 70015", 70014, 1, tip->GetBlockHash(), false},
    };
    for (Peer& p : peers) {
        p.node = &Connected(ConnectionType::INBOUND, p.version);
        Receive(*p.node, "sendcmpct", CmpctSendCmpctPayload(p.hb, 2));
        if (p.announced) Announce(*p.node, *p.announced);
    }
    ClearSent();

    {
        LogCapture log;
        PeerManagerTestAccess::NewPoWValidBlock(*m_peerman, index, block);
        EXPECT_TRUE(log.Contains(strprintf("PeerManager::NewPoWValidBlock sending header-and-ids %s to peer=%d",
                                           index->GetBlockHash().ToString(), peers[0].node->GetId())));
    }
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.name);
        const auto sent{Sent(*p.node, "cmpctblock")};
        // The first peer is the reference; each of the others differs from it in one property, so
        // a missing message can be put down to that property alone.
        ASSERT_EQ(sent.size(), p.gets_it ? 1u : 0u);
        if (!p.gets_it) continue;
        const auto cmpct{DecodeCmpct(sent[0])};
        EXPECT_EQ(GetBlockIdentity(cmpct.header), index->GetBlockHash());
        // Counts prefilled transactions and short ids together, so no position of the block may be
        // lost in the compact form.
        EXPECT_EQ(cmpct.TransactionCount(), block->vtx.size());
    }
    const auto relay{Relay()};
    EXPECT_EQ(relay.last_fast_announce_height, index->nHeight);
    EXPECT_EQ(relay.recent_block_hash, index->GetBlockHash());
    // The coinbase carries witness data: once by txid, once by witness hash.
    EXPECT_EQ(relay.recent_block_txs, 2u);

    // Not above the last fast-announced height: nothing more.
    ClearSent();
    // The index has height 4 and the last announced height is now 4 as well. The height must be
    // strictly greater, so the call stops before it looks at any peer.
    PeerManagerTestAccess::NewPoWValidBlock(*m_peerman, index, block);
    EXPECT_TRUE(Sent(*peers[0].node, "cmpctblock").empty());

    // The announced block counts as sent, so its child connects for the same peer.
    const auto child{std::make_shared<const CBlock>(TestMineBlock(*index, Consensus(), m_script))};
    SetMockTime(child->GetBlockTime() + 60);
    const CBlockIndex* child_index{AcceptHeader(*child)};
    ASSERT_NE(child_index, nullptr);
    PeerManagerTestAccess::NewPoWValidBlock(*m_peerman, child_index, child);
    const auto sent{Sent(*peers[0].node, "cmpctblock")};
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(GetBlockIdentity(DecodeCmpct(sent[0]).header), child_index->GetBlockHash());
}

TEST_F(CompactRelayTest, FastAnnouncementSkipsHeightZeroAndBlocksBeforeWitness)
{
    CNode& node{Connected(ConnectionType::INBOUND)};
    Receive(node, "sendcmpct", CmpctSendCmpctPayload(1, 2));
    const CBlockIndex* genesis{Tip()};
    ASSERT_EQ(genesis->nHeight, 0);
    // The last announced height starts at 0 and genesis has height 0, which is not above it.
    // Nothing is cached, and the peer's wish for high bandwidth plays no part.
    PeerManagerTestAccess::NewPoWValidBlock(*m_peerman, genesis, std::make_shared<const CBlock>(m_node->env.params.GenesisBlock()));
    EXPECT_EQ(Relay().last_fast_announce_height, 0);
    EXPECT_TRUE(Relay().recent_block_hash.IsNull());

    // Segregated witness from height 5: a block at height 1 is counted but neither cached nor sent.
    CChainParams::RegTestOptions options;
    options.activation_heights[Consensus::DEPLOYMENT_SEGWIT] = 5;
    // The restart replaces chain and peer manager, so the last announced height is 0 again. The
    // test also needs a new peer that repeats the handshake and "sendcmpct".
    Start(options);
    CNode& late{Connected(ConnectionType::INBOUND)};
    Receive(late, "sendcmpct", CmpctSendCmpctPayload(1, 2));
    // The peer is made to know the parent, here the genesis block. Otherwise a missing parent
    // would be enough to explain that nothing is sent, and the witness rule would go untested.
    Announce(late, Tip()->GetBlockHash());
    ClearSent();
    const auto block{NewBlock()};
    const CBlockIndex* index{AcceptHeader(*block)};
    ASSERT_NE(index, nullptr);
    PeerManagerTestAccess::NewPoWValidBlock(*m_peerman, index, block);
    // The height is recorded before the witness check, so a block at height 1 uses up its turn
    // even though it is neither cached nor sent.
    EXPECT_EQ(Relay().last_fast_announce_height, 1);
    EXPECT_TRUE(Relay().recent_block_hash.IsNull());
    EXPECT_TRUE(Sent(late, "cmpctblock").empty());
}

TEST_F(CompactRelayTest, GetBlockTxnFromCacheStorageOrAsWholeBlock)
{
    Mine(12);
    const CBlockIndex* tip{Tip()};
    ASSERT_EQ(tip->nHeight, 12);
    const auto fresh{NewBlock()};
    const CBlockIndex* fresh_index{AcceptHeader(*fresh)};
    ASSERT_NE(fresh_index, nullptr);
    // Makes this block the cached recent one. It was not stored, so the first case can only be
    // answered from the cache.
    PeerManagerTestAccess::NewPoWValidBlock(*m_peerman, fresh_index, fresh);

    CNode& node{Connected(ConnectionType::INBOUND)};
    ClearSent();

    struct Case {
        const char* name;
        uint256 hash;
        bool answered;
        bool queued;
        // Part of the log line to look for; an empty string means that the case checks no log.
        std::string log;
    };
    const std::vector<Case> cases{
        {"the cached block, not stored", fresh_index->GetBlockHash(), true, false, ""},
        {"the tip from storage", tip->GetBlockHash(), true, false, ""},
        {"10 deep from storage", tip->GetAncestor(2)->GetBlockHash(), true, false, ""},
        {"unknown", uint256{0x77}, false, false, strprintf("Peer %d sent us a getblocktxn for a block we don't have", node.GetId())},
        // Last: the queued item stays until the getdata machinery serves it.
        {"11 deep as the whole block", tip->GetAncestor(1)->GetBlockHash(), false, true,
         strprintf("Peer %d sent us a getblocktxn for a block > 10 deep", node.GetId())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSent();
        LogCapture log;
        // Position 0 is the coinbase, the one transaction these blocks have. The depth is counted
        // from the tip at height 12: the block at height 2 is 10 deep and still gets a "blocktxn",
        // the one at height 1 is 11 deep and does not.
        BlockTxnRequest req{c.hash, {0}};
        DataStream s;
        s << req;
        Receive(node, "getblocktxn", std::move(s));
        const auto sent{Sent(node, "blocktxn")};
        ASSERT_EQ(sent.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            const auto txn{DecodeBlockTxn(sent[0])};
            EXPECT_EQ(txn.block_hash, c.hash);
            ASSERT_EQ(txn.txs.size(), 1u);
            EXPECT_TRUE(txn.txs[0]->IsCoinBase());
            // The two hashes differ only when witness data is present, so this shows that the
            // reply was written with the witness and not stripped of it.
            EXPECT_FALSE(txn.txs[0]->GetWitnessHash().ToUint256() == txn.txs[0]->GetHash().ToUint256());
        }
        const auto queued{PeerManagerTestAccess::PendingGetData(*m_peerman, node.GetId())};
        if (c.queued) {
            ASSERT_EQ(queued.size(), 1u);
            // A deep request is turned into an ordinary block request in the peer's queue, as if
            // the peer had asked for the whole block with its witness.
            EXPECT_EQ(queued[0].type, uint32_t{INV_WITNESS_BLOCK});
            EXPECT_EQ(queued[0].hash, c.hash);
        } else {
            EXPECT_TRUE(queued.empty());
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        }
        // Asking for an unknown or a deep block is no offence, in contrast to the bad positions in
        // the next test.
        EXPECT_FALSE(Punished(node));
    }
}

TEST_F(CompactRelayTest, GetBlockTxnOutOfBoundsIsPunishedWithoutReply)
{
    Mine(2);
    const uint256 hash{Tip()->GetBlockHash()};
    struct Case {
        const char* name;
        std::vector<uint32_t> indexes;
    };
    // The blocks hold their coinbase only.
    const std::vector<Case> cases{
        {"index equal to the transaction count", {1}},
        {"more indexes than transactions", {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh peer for each case, since the first case leaves its peer with the full score and
        // the second could then pass without being checked.
        CNode& node{Connected(ConnectionType::INBOUND)};
        ClearSent();
        LogCapture log;
        DataStream s;
        s << BlockTxnRequest{hash, c.indexes};
        // The block has one transaction, so 0 is the only valid position. Position 1 is just past
        // the end, and in the longer list the leading 0 is valid but does not earn a partial
        // reply.
        Receive(node, "getblocktxn", std::move(s));
        EXPECT_TRUE(Sent(node, "blocktxn").empty());
        EXPECT_TRUE(Punished(node));
        EXPECT_TRUE(log.Contains("getblocktxn with out-of-bounds tx indices"));
    }
}

/** A transaction told apart by its seed. */
CTransactionRef CmpctExtraTx(uint32_t seed)
{
    CMutableTransaction mtx;
    // The seed serves as the output number of the spent coin and raises the amount, so different
    // seeds give different ids. The coin does not exist, which is fine because the transaction
    // goes straight into the ring without validation.
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{0x99}), seed));
    mtx.vout.emplace_back(1000 + seed, CScript() << OP_1);
    return MakeTransactionRef(std::move(mtx));
}

TEST_F(CompactRelayTest, ExtraTransactionRingByCountAndBytes)
{
    const auto a{CmpctExtraTx(1)}, b{CmpctExtraTx(2)}, c{CmpctExtraTx(3)}, d{CmpctExtraTx(4)};
    // Each call makes a new manager, so every block of checks below starts with an empty ring and
    // the write position at 0.
    auto make = [&](uint32_t count, uint64_t bytes) {
        PeerManager::Options opts;
        opts.max_extra_txs = count;
        opts.max_extra_txs_bytes = bytes;
        MakePeerman(opts);
    };
    // The usage is stated by the test and is not taken from the transaction, so the byte
    // accounting can be checked with round numbers.
    auto add = [&](const CTransactionRef& tx, size_t usage) { PeerManagerTestAccess::AddToExtraTxPool(*m_peerman, tx, usage); };

    // No ring at all.
    make(0, 1000);
    add(a, 10);
    EXPECT_TRUE(Relay().extra_txs.empty());
    EXPECT_EQ(Relay().extra_txs_usage, 0u);

    // One entry: each insertion replaces the previous one.
    make(1, 1000);
    add(a, 10);
    add(b, 20);
    // With one slot the next position is (0 + 1) mod 1 = 0, so b overwrites a. The usage of a is
    // taken off before that of b is added: 10 - 10 + 20 = 20.
    EXPECT_EQ(Relay().extra_txs, std::vector<CTransactionRef>{b});
    EXPECT_EQ(Relay().extra_txs_usage, 20u);
    EXPECT_EQ(Relay().extra_txs_next, 0u);

    // Over the byte limit the oldest entries after the written one go first.
    make(3, 250);
    add(a, 100);
    add(b, 100);
    add(c, 100);
    // The third insertion brings the usage to 300, above 250, with the write position back at slot
    // 0. Clearing that slot leaves 200 and moves the position on to 1, so the next insertion would
    // replace b even though slot 0 is empty.
    EXPECT_EQ(Relay().extra_txs, (std::vector<CTransactionRef>{nullptr, b, c}));
    EXPECT_EQ(Relay().extra_txs_usage, 200u);
    EXPECT_EQ(Relay().extra_txs_next, 1u);

    // A transaction larger than the limit empties the whole ring, itself included; the next one goes after it.
    make(3, 1000);
    add(a, 100);
    add(b, 1001);
    // After b the usage is 1101 and the position is 2. Clearing runs over the empty slot 2, then
    // slot 0 (1001 left, still above 1000), then slot 1, which holds b itself. The usage is then 0
    // and the position is 2 again, where d goes.
    EXPECT_EQ(Relay().extra_txs, (std::vector<CTransactionRef>{nullptr, nullptr, nullptr}));
    EXPECT_EQ(Relay().extra_txs_usage, 0u);
    EXPECT_EQ(Relay().extra_txs_next, 2u);
    add(d, 10);
    EXPECT_EQ(Relay().extra_txs, (std::vector<CTransactionRef>{nullptr, nullptr, d}));
    EXPECT_EQ(Relay().extra_txs_usage, 10u);
}

// Receiving compact blocks.

/** The fixture over five mined blocks with a recent tip, a key with unconfirmed coins of its own and
 *  transactions that spend them. */
class CompactReceiveTest : public CompactRelayTest
{
protected:
    CKey m_key;
    CScript m_spk;
    // Counts the coins made by Tx. Only its low byte enters the coin's id, so ids repeat after 256
    // transactions in one test.
    uint32_t m_seed{0};

    void SetUp() override
    {
        // The base has to come first: it creates the chain that Mine extends. The blocks are mined
        // last and carry the mock clock along, which leaves the tip recent.
        CompactRelayTest::SetUp();
        std::vector<unsigned char> secret(32, 0x5c);
        // The secret is fixed so that every run uses the same key. The public key is compressed,
        // as version 0 witness spending by key hash expects.
        m_key.SetSecret(secret, true);
        const CKeyID id{m_key.GetPubKey().GetID()};
        m_spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
        Mine(5);
    }

    /** A signed transaction spending a fresh coin of the key (added to the chain's coins). */
    CTransactionRef Tx()
    {
        uint256 hash;
        hash.data()[0] = 0xc7;
        hash.data()[1] = static_cast<uint8_t>(++m_seed);
        const COutPoint out{Txid::FromUint256(hash), 0};
        const CTxOut spent{100'000, m_spk};
        // The coin is put straight into the chain's coin view under cs_main, without a block that
        // creates it. It is marked as not from a coinbase, so no maturity applies, and overwriting
        // is not allowed. The coins belong to the current m_node, so a test that calls Start must
        // make its transactions afterwards.
        WITH_LOCK(::cs_main, m_node->chainstate->CoinsTip().AddCoin(out, Coin{spent, 1, false}, false));
        CMutableTransaction mtx;
        mtx.vin.emplace_back(out);
        // Of the 100,000 put in, 90,000 are paid out, which leaves a fee of 10,000 for mempool
        // acceptance.
        mtx.vout.emplace_back(90'000, m_spk);
        // The spent output is passed along because a version 0 witness signature commits to its
        // amount. Outputs must be final by now, as a later change would invalidate the signature.
        SignKeyHashWitnessInputs(mtx, {spent}, m_key);
        return MakeTransactionRef(std::move(mtx));
    }

    void ToPool(const CTransactionRef& tx)
    {
        LOCK(::cs_main);
        // A real submission through the chainman, so the transaction must be valid against the
        // current coins. The result is asserted here because a silent rejection would change which
        // positions a compact block lacks.
        const auto result{m_node->chainman->SubmitToMempool(tx, /*test_accept=*/false, {})};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
    }

    static DataStream CmpctPayload(const CBlockHeaderAndShortTxIDs& cmpct)
    {
        DataStream s;
        s << cmpct;
        return s;
    }

    static DataStream BlockTxnPayload(const uint256& hash, const std::vector<CTransactionRef>& txs)
    {
        DataStream s;
        // Written by hand as block hash and then transactions, so that tests can send too many or
        // wrong ones. The witness is included; without it a block with witness spends could not be
        // rebuilt.
        s << hash << TX_WITH_WITNESS(txs);
        return s;
    }

    /** A peer that offered compact blocks; `hb` when we chose it as high-bandwidth announcer. */
    CNode& CmpctPeer(ConnectionType type, bool hb = false)
    {
        CNode& node{Connected(type)};
        Receive(node, "sendcmpct", CmpctSendCmpctPayload(0, 2));
        // This must follow the "sendcmpct" above, since a peer that has not offered compact blocks
        // is not chosen. Choosing sends a message to the peer, so tests clear the sent messages
        // before they look at replies.
        if (hb) Select(node);
        return node;
    }

    // Counts requests and not blocks: the same block asked of two peers gives 2.
    size_t InFlight() { return PeerManagerTestAccess::GetCounters(*m_peerman).blocks_in_flight; }

    /** The positions asked for by the last "getblocktxn" to the node. */
    std::optional<BlockTxnRequest> LastGetBlockTxn(const CNode& node)
    {
        const auto sent{Sent(node, "getblocktxn")};
        // No message is told apart from a message with an empty list, so a test can assert that a
        // request was made before it reads the positions.
        if (sent.empty()) return std::nullopt;
        DataStream s{sent.back().data};
        BlockTxnRequest req;
        s >> req;
        return req;
    }

    std::vector<CInv> LastGetData(const CNode& node)
    {
        const auto sent{Sent(node, "getdata")};
        if (sent.empty()) return {};
        DataStream s{sent.back().data};
        std::vector<CInv> invs;
        s >> invs;
        return invs;
    }

    /** A block on the tip with two transactions, the first of them in the pool. */
    std::shared_ptr<const CBlock> BlockWithOneMissing()
    {
        // The resulting positions are 0 for the coinbase, 1 for the transaction in the pool and 2
        // for the other. The last one is valid, as its coin exists, but the node has not seen it,
        // so vtx[2] is what the tests expect to be asked for.
        const auto in_pool{Tx()};
        ToPool(in_pool);
        return NewBlock(nullptr, {in_pool, Tx()});
    }
};

TEST_F(CompactReceiveTest, FirstInLineAsksForTheMissingTransactionsAndCompletes)
{
    CNode& node{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto block{BlockWithOneMissing()};
    // The second argument is the nonce that enters the short id keys. The coinbase is sent in
    // full, the other two transactions as short ids.
    const CBlockHeaderAndShortTxIDs cmpct{*block, 11};
    ClearSent();
    {
        LogCapture log;
        Receive(node, "cmpctblock", CmpctPayload(cmpct));
        EXPECT_TRUE(log.Contains(strprintf("Saw new cmpctblock header hash=%s peer=%d", GetBlockIdentity(*block).ToString(), node.GetId())));
    }
    const auto req{LastGetBlockTxn(node)};
    ASSERT_TRUE(req);
    EXPECT_EQ(req->block_hash, GetBlockIdentity(*block));
    // Position 0 came prefilled and position 1 was found in the pool, which leaves 2 as the only
    // one to ask for.
    EXPECT_EQ(req->indexes, std::vector<uint32_t>{2});
    EXPECT_EQ(InFlight(), 1u);

    {
        LogCapture log;
        Receive(node, "blocktxn", BlockTxnPayload(req->block_hash, {block->vtx[2]}));
        EXPECT_TRUE(log.Contains("Successfully reconstructed block")) << log.Text();
    }
    // The single transaction fills the last slot, and the block is then processed like any full
    // block, so it becomes the tip and its request is dropped.
    EXPECT_EQ(Tip()->GetBlockHash(), GetBlockIdentity(*block));
    EXPECT_EQ(InFlight(), 0u);
    EXPECT_FALSE(Punished(node));
}

TEST_F(CompactReceiveTest, ReconstructionFromThePoolAloneNeedsNoRequest)
{
    CNode& node{CmpctPeer(ConnectionType::INBOUND)};
    const auto a{Tx()}, b{Tx()};
    ToPool(a);
    ToPool(b);
    // Both transactions are in the pool before the message arrives, so the block is complete at
    // once. The log counts below follow from that: 1 prefilled, 2 from the pool, 0 requested.
    const auto block{NewBlock(nullptr, {a, b})};
    ClearSent();
    LogCapture log;
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 12}));
    EXPECT_TRUE(Sent(node, "getblocktxn").empty());
    EXPECT_TRUE(log.Contains("Successfully reconstructed block " + GetBlockIdentity(*block).ToString() +
                             " with 1 txn prefilled, 2 txn from mempool (incl at least 0 from extra pool) and 0 txn requested"))
        << log.Text();
    EXPECT_EQ(Tip()->GetBlockHash(), GetBlockIdentity(*block));
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(CompactReceiveTest, ExtraTransactionsServeReconstruction)
{
    CNode& node{CmpctPeer(ConnectionType::INBOUND)};
    const auto extra{Tx()};
    // The transaction is not submitted to the mempool, so the ring is the only place it can come
    // from. The 500 is just the usage entered for it.
    PeerManagerTestAccess::AddToExtraTxPool(*m_peerman, extra, 500);
    const auto block{NewBlock(nullptr, {extra})};
    ClearSent();
    LogCapture log;
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 13}));
    EXPECT_TRUE(Sent(node, "getblocktxn").empty());
    EXPECT_TRUE(log.Contains("(incl at least 1 from extra pool)")) << log.Text();
    EXPECT_EQ(Tip()->GetBlockHash(), GetBlockIdentity(*block));
}

TEST_F(CompactReceiveTest, EarlyStopsOfTheCompactBlockPath)
{
    ASSERT_FALSE(m_node->chainman->IsInitialBlockDownload());
    const CBlockIndex* tip{Tip()};
    const auto next{BlockWithOneMissing()};
    // Built on the tip's parent, so it has the tip's height and equal work. Equal is not enough: a
    // block must have more work than the tip to be worth rebuilding.
    const auto sibling{NewBlock(tip->pprev, {}, /*salt=*/9)};
    // Three blocks on the tip whose first two headers we know.
    const auto h1{NewBlock(tip, {}, 21)};
    const auto h1_index{AcceptHeader(*h1)};
    const auto h2{NewBlock(h1_index, {}, 22)};
    const auto h2_index{AcceptHeader(*h2)};
    // The tip has height 5, so h1, h2 and h3 have heights 6, 7 and 8. The last is 3 ahead of the
    // tip, one more than the compact path takes. Its header is not accepted here.
    const auto h3{NewBlock(h2_index, {}, 23)};
    ASSERT_TRUE(h1_index && h2_index);
    const CBlock tip_block{[&] {
        CBlock b;
        EXPECT_TRUE(m_node->chainman->m_blockman.ReadBlock(b, *tip));
        return b;
    }()};

    struct Case {
        const char* name;
        CBlock block;
        //! Ask this peer for the block first.
        bool requested;
        ConnectionType type;
        std::vector<std::string> sent;
        //! The one item of a "getdata" sent.
        std::optional<uint256> getdata;
        bool disconnected;
    };
    CBlock orphan{*next};
    // Changes only the parent, without mining the header again. The case turns on the parent not
    // being found, which leads to a request for headers.
    orphan.hashPrevBlock = uint256{0x5a};
    CBlock bad_header{*next};
    // A difficulty other than the one the chain calls for, while the parent stays known, so the
    // header gets as far as validation and fails there.
    bad_header.nBits = 0x1d00ffff;
    const std::vector<Case> cases{
        {"unknown parent: headers first", orphan, false, ConnectionType::INBOUND, {"getheaders"}, std::nullopt, false},
        {"invalid header from an outbound peer", bad_header, false, ConnectionType::OUTBOUND_FULL_RELAY, {}, std::nullopt, true},
        {"invalid header from an inbound peer", bad_header, false, ConnectionType::INBOUND, {}, std::nullopt, false},
        {"a block we have", tip_block, false, ConnectionType::INBOUND, {}, std::nullopt, false},
        {"no more work than the tip", *sibling, false, ConnectionType::INBOUND, {}, std::nullopt, false},
        {"no more work than the tip, asked of this peer", *sibling, true, ConnectionType::INBOUND, {"getdata"},
         GetBlockIdentity(*sibling), false},
        {"more than 2 ahead, asked of this peer", *h3, true, ConnectionType::INBOUND, {"getdata"}, GetBlockIdentity(*h3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode& node{CmpctPeer(c.type)};
        if (c.requested) {
            // The sibling's header may already be in the index from the case before, while that of
            // h3 is not. An entry in flight needs an index, so the header is accepted when the
            // lookup finds nothing.
            const CBlockIndex* index{Lookup(GetBlockIdentity(c.block))};
            if (!index) index = AcceptHeader(c.block);
            ASSERT_TRUE(index);
            ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, node.GetId(), index));
        }
        // Taken after the request above, so it is 1 for the asked peers. Falling back to a full
        // block must reuse that entry, and the other early stops must not add one.
        const size_t in_flight{InFlight()};
        ClearSent();
        Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{c.block, 3}));
        std::vector<std::string> types;
        // Types are gathered in the order of this list and not in the order of sending, so the
        // expected lists must follow it too.
        for (const std::string type : {"getheaders", "getdata", "getblocktxn", "headers"}) {
            if (!Sent(node, type).empty()) types.push_back(type);
        }
        EXPECT_EQ(types, c.sent);
        if (c.getdata) {
            const auto invs{LastGetData(node)};
            ASSERT_EQ(invs.size(), 1u);
            EXPECT_EQ(invs[0].type, uint32_t{INV_WITNESS_BLOCK});
            EXPECT_EQ(invs[0].hash, *c.getdata);
        }
        EXPECT_EQ(InFlight(), in_flight);
        // Header verdicts on compact blocks never mark the peer; only outbound peers are dropped.
        EXPECT_FALSE(Punished(node));
        EXPECT_EQ(node.m_disconnect.load(), c.disconnected);
        // Drops the peer with its requests, so the next case starts with nothing in flight.
        Remove(node);
    }
}

TEST_F(CompactReceiveTest, MoreThanTwoAheadFromAnUnaskedPeerIsAHeader)
{
    const CBlockIndex* tip{Tip()};
    const auto h1{NewBlock(tip, {}, 21)};
    const auto h1_index{AcceptHeader(*h1)};
    const auto h2{NewBlock(h1_index, {}, 22)};
    const auto h2_index{AcceptHeader(*h2)};
    ASSERT_TRUE(h2_index);
    // Left out of the index on purpose. Its height is 8 against a tip at 5, and the lookup below
    // can only find it if the message itself brought the header in.
    const auto h3{NewBlock(h2_index, {}, 23)};
    CNode& node{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    ClearSent();
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*h3, 4}));
    // Taken as a one-header "headers" message: known, and fetched with the blocks before it.
    const CBlockIndex* h3_index{Lookup(GetBlockIdentity(*h3))};
    ASSERT_NE(h3_index, nullptr);
    EXPECT_TRUE(Sent(node, "getblocktxn").empty());
    const auto invs{LastGetData(node)};
    ASSERT_FALSE(invs.empty());
    EXPECT_EQ(invs.back().hash, h3_index->GetBlockHash());
    EXPECT_EQ(PeerManagerTestAccess::GetHeaderSync(*m_peerman, node.GetId()).best_known_block, h3_index);
}

TEST_F(CompactReceiveTest, OldTipWithNothingInFlightStops)
{
    SetMockTime(Tip()->GetBlockTime() + 24 * 3600);
    CNode& node{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto block{BlockWithOneMissing()};
    // Building the block may have moved the clock on, as its time follows the mock time. This puts
    // it back to exactly one day after the tip, too old for fetching a block directly.
    SetMockTime(Tip()->GetBlockTime() + 24 * 3600);
    ClearSent();
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 5}));
    EXPECT_TRUE(Sent(node, "getblocktxn").empty());
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(CompactReceiveTest, LowWorkCompactBlockIsIgnored)
{
    // A fork from the genesis block claims far less work than the chain's minimum.
    Start({}, {}, arith_uint256{1} << 40);
    // The restart discarded the five blocks of SetUp, so the chain is grown again. A regtest block
    // counts as 2 units of work, so genesis and the fork block come to 4, against a minimum of 2
    // to the power 40.
    Mine(2);
    CNode& node{CmpctPeer(ConnectionType::INBOUND)};
    const auto genesis{Lookup(m_node->env.params.GenesisBlock().GetHash())};
    ASSERT_NE(genesis, nullptr);
    const auto fork{NewBlock(genesis, {}, 31)};
    LogCapture log;
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*fork, 6}));
    EXPECT_TRUE(log.Contains(strprintf("Ignoring low-work compact block from peer %d", node.GetId()))) << log.Text();
    // The check comes before the header is accepted, so the ignored block leaves no trace in the
    // index.
    EXPECT_EQ(Lookup(GetBlockIdentity(*fork)), nullptr);
}

TEST_F(CompactReceiveTest, ReconstructionFaultsDropTheRequestFirst)
{
    const auto block{BlockWithOneMissing()};
    struct Case {
        const char* name;
        std::function<void(CBlockHeaderAndShortTxIDs&)> mutate;
        //! "blocktxn" answer after a good compact block, when set.
        std::optional<std::vector<CTransactionRef>> answer;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"prefilled position past the transaction count", [](CBlockHeaderAndShortTxIDs& c) { c.prefilled[0].index = 3; },
         std::nullopt, "invalid compact block"},
        {"no transactions at all", [](CBlockHeaderAndShortTxIDs& c) { c.prefilled.clear(); c.short_ids.clear(); },
         std::nullopt, "invalid compact block"},
        {"one transaction too many in the answer", {}, std::vector<CTransactionRef>{block->vtx[2], block->vtx[1]},
         "invalid compact block/non-matching block transactions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode& node{CmpctPeer(ConnectionType::INBOUND)};
        CBlockHeaderAndShortTxIDs cmpct{*block, 7};
        // An empty function marks a case with an unchanged message. The block has 3 transactions,
        // so its positions end at 2 and the prefilled position 3 cannot exist. In the last case
        // only position 2 was asked for, so an answer with two transactions does not fit.
        if (c.mutate) c.mutate(cmpct);
        LogCapture log;
        Receive(node, "cmpctblock", CmpctPayload(cmpct));
        if (c.answer) {
            ASSERT_EQ(InFlight(), 1u);
            Receive(node, "blocktxn", BlockTxnPayload(GetBlockIdentity(*block), *c.answer));
        }
        // The request must be gone even though the peer is at fault. It also lets the next case
        // use the same block with a new peer that is again first in line.
        EXPECT_EQ(InFlight(), 0u);
        EXPECT_TRUE(Punished(node));
        // The newline closes the match. Without it "invalid compact block" would also match the
        // longer reason of the third case.
        EXPECT_TRUE(log.Contains("Misbehaving: peer=" + std::to_string(node.GetId()) + ": " + c.reason + "\n")) << log.Text();
        Remove(node);
    }
}

TEST_F(CompactReceiveTest, CollisionFallsBackToTheFullBlockWhenFirst)
{
    const auto a{Tx()}, b{Tx()};
    const auto block{NewBlock(nullptr, {a, b})};
    CBlockHeaderAndShortTxIDs cmpct{*block, 8};
    // Two equal short ids: nothing proven against the peer.
    cmpct.short_ids[1] = cmpct.short_ids[0];

    CNode& first{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY, /*hb=*/true)};
    ClearSent();
    Receive(first, "cmpctblock", CmpctPayload(cmpct));
    // Short ids that collide cannot tell which transaction belongs where, so asking for single
    // positions is no use. The peer's entry stays in flight and now waits for the whole block.
    const auto invs{LastGetData(first)};
    ASSERT_EQ(invs.size(), 1u);
    EXPECT_EQ(invs[0].hash, GetBlockIdentity(*block));
    EXPECT_EQ(InFlight(), 1u);
    EXPECT_FALSE(Punished(first));

    // Not first in line: given up for this peer.
    CNode& second{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY, /*hb=*/true)};
    ClearSent();
    // This peer is high-bandwidth and outbound, so it would be allowed to ask next to the first.
    // The collision alone makes it give up, and the one entry left belongs to the first peer.
    Receive(second, "cmpctblock", CmpctPayload(cmpct));
    EXPECT_TRUE(Sent(second, "getdata").empty());
    EXPECT_EQ(InFlight(), 1u);
    EXPECT_FALSE(Punished(second));
}

TEST_F(CompactReceiveTest, SecondInLineByBandwidthAndDirection)
{
    struct Case {
        const char* name;
        ConnectionType type;
        bool hb;
        bool asks;
    };
    const std::vector<Case> cases{
        {"low-bandwidth peer gives up", ConnectionType::OUTBOUND_FULL_RELAY, false, false},
        {"high-bandwidth outbound peer asks too", ConnectionType::OUTBOUND_FULL_RELAY, true, true},
        {"high-bandwidth inbound peer asks while fewer than two are in flight", ConnectionType::INBOUND, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new block, because the header and the pool keep what earlier cases
        // brought in. None of the blocks is completed, so they all share the same parent.
        const auto block{BlockWithOneMissing()};
        // The first in line is inbound, so only the count lets an inbound second one ask.
        CNode& first{CmpctPeer(ConnectionType::INBOUND)};
        Receive(first, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 9}));
        ASSERT_EQ(InFlight(), 1u);
        CNode& second{CmpctPeer(c.type, c.hb)};
        ClearSent();
        Receive(second, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 10}));
        EXPECT_EQ(Sent(second, "getblocktxn").size(), c.asks ? 1u : 0u);
        // One entry belongs to the first peer. In the inbound case that count of 1 is below two,
        // which lets the second peer ask and brings it to 2.
        EXPECT_EQ(InFlight(), c.asks ? 2u : 1u);
        Remove(second);
        Remove(first);
        ASSERT_EQ(InFlight(), 0u);
    }
}

TEST_F(CompactReceiveTest, AlreadySyncingIsIgnored)
{
    const auto block{BlockWithOneMissing()};
    CNode& node{CmpctPeer(ConnectionType::INBOUND)};
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 11}));
    ASSERT_EQ(Sent(node, "getblocktxn").size(), 1u);
    LogCapture log;
    // The second message has another nonce and so other short ids. It is recognised by block and
    // peer, and the waiting partial block is kept.
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 12}));
    EXPECT_TRUE(log.Contains("Peer sent us compact block we were already syncing!")) << log.Text();
    EXPECT_EQ(Sent(node, "getblocktxn").size(), 1u);
    EXPECT_EQ(InFlight(), 1u);
}

TEST_F(CompactReceiveTest, BusyBlocksAreRebuiltOptimisticallyOrLeft)
{
    struct Case {
        const char* name;
        bool all_in_pool;
        //! Three other peers have the block in flight (else this peer has sixteen blocks in flight).
        bool three_others;
    };
    const std::vector<Case> cases{
        {"three in flight, all in the pool", true, true},
        {"three in flight, one missing", false, true},
        {"sixteen in flight from this peer, all in the pool", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a{Tx()}, b{Tx()};
        ToPool(a);
        if (c.all_in_pool) ToPool(b);
        const auto block{NewBlock(nullptr, {a, b})};
        std::vector<CNode*> others;
        CNode& node{CmpctPeer(ConnectionType::INBOUND)};
        if (c.three_others) {
            for (int i = 0; i < 3; ++i) {
                others.push_back(&CmpctPeer(ConnectionType::INBOUND));
                const CBlockIndex* index{Lookup(GetBlockIdentity(*block))};
                // The first of the three peers brings the header in; for the other two the lookup
                // finds it.
                if (!index) index = AcceptHeader(*block);
                ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, others.back()->GetId(), index));
            }
        } else {
            // Any sixteen entries make the peer busy.
            for (int i = 0; i < 16; ++i) ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, node.GetId(), Tip()));
        }
        const size_t in_flight{InFlight()};
        ClearSent();
        Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 13}));
        EXPECT_TRUE(Sent(node, "getblocktxn").empty());
        // No transactions may be requested in any of these cases, but a block that the pool can
        // complete is still worth connecting. A block that lacks one is left to the requests
        // already made. After a success the next case builds on the new tip.
        EXPECT_EQ(Tip()->GetBlockHash() == GetBlockIdentity(*block), c.all_in_pool);
        if (c.all_in_pool && c.three_others) {
            // Rebuilt and connected: nobody need deliver it any more.
            EXPECT_EQ(InFlight(), 0u);
        } else if (!c.all_in_pool) {
            EXPECT_EQ(InFlight(), in_flight);
        }
        for (CNode* other : others) Remove(*other);
        Remove(node);
    }
}

TEST_F(CompactReceiveTest, BlockTxnUnexpectedFailedAndRepeated)
{
    const auto block{BlockWithOneMissing()};
    const uint256 hash{GetBlockIdentity(*block)};
    CNode& node{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    {
        LogCapture log;
        // Nothing was requested yet, so there is no partial block to fill. Such a message is
        // logged and dropped without a penalty, since it may simply arrive late.
        Receive(node, "blocktxn", BlockTxnPayload(hash, {block->vtx[2]}));
        EXPECT_TRUE(log.Contains(strprintf("Peer %d sent us block transactions for block we weren't expecting", node.GetId())));
        EXPECT_FALSE(Punished(node));
    }

    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 14}));
    ASSERT_EQ(Sent(node, "getblocktxn").size(), 1u);
    // A wrong transaction in the slot: the merkle root does not match, which proves nothing.
    ClearSent();
    // One transaction was asked for and one is sent, so the count fits and the mismatch only shows
    // once the block is put together. The node then asks the same peer for the full block and
    // keeps the entry.
    Receive(node, "blocktxn", BlockTxnPayload(hash, {Tx()}));
    const auto invs{LastGetData(node)};
    ASSERT_EQ(invs.size(), 1u);
    EXPECT_EQ(invs[0].hash, hash);
    EXPECT_EQ(InFlight(), 1u);
    EXPECT_FALSE(Punished(node));

    LogCapture log;
    // The right transaction comes too late: the partial block was used up by the failed attempt. A
    // second answer to the same request costs the peer its standing, and the request is dropped.
    Receive(node, "blocktxn", BlockTxnPayload(hash, {block->vtx[2]}));
    EXPECT_TRUE(Punished(node));
    EXPECT_TRUE(log.Contains("previous compact block reconstruction attempt failed")) << log.Text();
    EXPECT_TRUE(log.Contains(strprintf("Peer %d sent compact block transactions multiple times", node.GetId())));
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(CompactReceiveTest, BlockTxnFailedWhileSecondWaitsForTheFirst)
{
    const auto block{BlockWithOneMissing()};
    const uint256 hash{GetBlockIdentity(*block)};
    CNode& first{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Receive(first, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 15}));
    CNode& second{CmpctPeer(ConnectionType::OUTBOUND_FULL_RELAY, /*hb=*/true)};
    // The second peer is high-bandwidth and outbound, so it asks too and the block is in flight
    // twice, each peer with its own partial block.
    Receive(second, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 16}));
    ASSERT_EQ(Sent(second, "getblocktxn").size(), 1u);
    ASSERT_EQ(InFlight(), 2u);
    ClearSent();
    LogCapture log;
    Receive(second, "blocktxn", BlockTxnPayload(hash, {Tx()}));
    EXPECT_TRUE(log.Contains(strprintf("Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete",
                                       second.GetId())));
    EXPECT_TRUE(Sent(second, "getdata").empty());
    // Only the second peer's entry is dropped. It sends no "getdata" because the first peer can
    // still complete the block, and a wrong transaction proves nothing against the sender.
    EXPECT_EQ(InFlight(), 1u);
    EXPECT_FALSE(Punished(second));
}

TEST_F(CompactReceiveTest, LoadingBlocksRefusesCompactMessages)
{
    CNode& node{CmpctPeer(ConnectionType::INBOUND)};
    const auto block{BlockWithOneMissing()};
    // Set only after the peer has connected and the block is built, so the two compact messages
    // are what arrives while blocks are being loaded.
    m_node->chainman->m_blockman.m_importing = true;
    LogCapture log;
    Receive(node, "cmpctblock", CmpctPayload(CBlockHeaderAndShortTxIDs{*block, 17}));
    // The list is empty because the message is refused before its content matters. The flag is put
    // back before the checks, so the fixture is taken down in its normal state.
    Receive(node, "blocktxn", BlockTxnPayload(GetBlockIdentity(*block), {}));
    m_node->chainman->m_blockman.m_importing = false;
    EXPECT_TRUE(log.Contains(strprintf("Unexpected cmpctblock message received from peer %d", node.GetId())));
    EXPECT_TRUE(log.Contains(strprintf("Unexpected blocktxn message received from peer %d", node.GetId())));
    EXPECT_EQ(InFlight(), 0u);
}

} // namespace net_processing_compact_tests

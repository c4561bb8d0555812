// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Serving blocks, merkle blocks, compact blocks, headers, block hashes and block filters to peers,
// and the bloom filter messages, against a real regtest chain with stored blocks and a filter index.

#include <addrman.h>
#include <banman.h>
#include <blockencodings.h>
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <common/bloom.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <key.h>
#include <logging.h>
#include <merkleblock.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/sent_messages.h>
#include <test/util/chainselect.h>
#include <test/util/blockfilterindex.h>
#include <test/util/chainman.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/peerman_fixture.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <txmempool.h>
#include <util/semaphore.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace net_processing_serve_tests {

/** Height of the shared chain's tip: checkpoints at 1000 and 2000 below a stop at 2999. */
constexpr int SERVE_CHAIN_HEIGHT{3000};
// The stale-block test needs no more than a tip to fork from, so ten blocks do and the set-up
// stays quick.
constexpr int SERVE_STALE_CHAIN_HEIGHT{10};

/** A connection manager (not started) and a peer manager over a chainstate manager, with peers
 *  that complete the handshake; the messages the node queues are read through the capture hook. */
class ServePeers : public PeermanFixture
{
public:
    // A limit of 0 means no upload target: the "no upload target, old block" case is served with
    // it, while a limit of 1 byte gets the same depth refused.
    ServePeers(ChainstateManager& chainman, CTxMemPool& pool, uint64_t max_outbound_limit = 0)
        : PeermanFixture(std::vector<VLog::LogFlags>{})
    {
        // No client interface is attached, and bans last a day (86,400 seconds) by default.
        m_banman = std::make_unique<BanMan>(m_dir.path() / "banlist", nullptr, 86400);
        // The send buffer is far larger than what a test queues, so a full buffer does not hold
        // back answers such as the 1,000 "cfilter" messages of a single request.
        CreatePeerman(chainman, pool, chainman.GetParams(),
                      {.send_buffer_max_size = 100'000'000, .max_outbound_limit = max_outbound_limit});
    }

    // The ban manager writes its file into this fixture's directory: it goes first.
    ~ServePeers() { Release(); }

    /** An inbound peer, handshake done; `relay` is the flag of its "version". */
    CNode& Add(ServiceFlags our_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS),
               NetPermissionFlags perms = NetPermissionFlags::None, bool relay = true)
    {
        // The id also feeds the port and both nonces, so peers of one fixture never look alike: id
        // 1 gets port 20001, local nonce 0xabc001 and "version" nonce 0x78. Ids start at 0 in a
        // new fixture, which the stale-block test relies on when it expects "peer=1" for its
        // second peer.
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.3.4", 0), static_cast<uint16_t>(20000 + id)}, NODE_NETWORK};
        CNode* node{&AddPeer(id, ConnectionType::INBOUND, addr, /*local_nonce=*/0xabc000 + id,
                             {.perms = perms, .our_services = our_services})};
        // The order matters: "version" has to be handled before "verack", and the peer counts as
        // connected after both. The nonce sent differs from the peer's local nonce, so the two are
        // not mistaken for each other.
        Receive(*node, "version",
                VersionPayload({.services = NODE_NETWORK | NODE_WITNESS, .nonce = static_cast<uint64_t>(0x77 + id),
                                .user_agent = "/Client:1.0/", .relay = uint8_t{relay}}));
        Receive(*node, "verack");
        // An EXPECT, not an ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns a reference.
        EXPECT_TRUE(node->m_successfully_connected);
        return *node;
    }

    // Called after Add() and just before a request, so that what the handshake made the node send
    // is not taken for part of the answer. Without it, Sent(node)[0] need not be the reply under
    // test.
    static void Clear() { ClearSent(); }

    // The score is read apart from m_disconnect because they differ: an oversized "getdata" gives
    // a score of 100 while the node's disconnect flag is still false after Receive().
    int Misbehaviour(const CNode& node) { return Score(node); }

    PeerManager& Peerman() { return *m_peerman; }

private:
    ::TempDir m_dir{"tw_serve_peers"};
};

// The vector is written as a compact-size count followed by the items, each a 4-byte type and a
// 32-byte hash. Two items therefore make 1 + 2 * 36 = 73 bytes.
DataStream ServeGetData(const std::vector<CInv>& items)
{
    DataStream s;
    s << items;
    return s;
}

// "getheaders" and "getblocks" share this layout: protocol version, locator, stop hash. One
// locator hash gives 4 + 1 + 32 + 32 = 69 bytes. An all-zero `stop` means that there is no stop
// block, so the node's own limit ends the list.
DataStream ServeLocatorMsg(const std::vector<uint256>& locator, const uint256& stop)
{
    DataStream s;
    s << int32_t{70016} << locator << stop;
    return s;
}

/** The headers of a "headers" payload. */
std::vector<CBlockHeader> ServeReadHeaders(const std::vector<unsigned char>& data)
{
    DataStream s{data};
    // The count sizes the vector directly, which is fine for a payload the node under test
    // produced itself.
    const uint64_t count{ReadCompactSize(s)};
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        UnserializeBlockHeader(s, header);
        // In a "headers" message a transaction count follows each header and must be zero.
        // Skipping this read would shift every later header by one byte.
        EXPECT_EQ(ReadCompactSize(s), 0u);
    }
    // Leftover bytes would mean that the count and the content disagree.
    EXPECT_TRUE(s.empty());
    return headers;
}

/** A 3,000-block regtest chain with stored blocks and a basic filter index, built once for the suite. */
class PeermanServeTest : public ::testing::Test
{
protected:
    // Shared by all tests of the suite, so a test that changes the chain or an index entry has to
    // undo it, as PrunedBlockIsSkippedQuietly does. The node works inside this directory and must
    // be destroyed before it.
    static inline std::unique_ptr<::TempDir> s_dir;
    static inline std::unique_ptr<TxIndexTestNode> s_node;

    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<::TempDir>("tw_serve_chain");
        s_node = std::make_unique<TxIndexTestNode>(s_dir->path());
        ASSERT_TRUE(s_node->Load());
        // Coinbases only: serving does not look at what the blocks hold, and this keeps the chain fast.
        s_node->txs_per_block = 0;
        ASSERT_NE(s_node->Mine(SERVE_CHAIN_HEIGHT), nullptr);
        // The lambda needs no capture because s_node is static. The index is kept in memory, with
        // a cache of 1 << 20 bytes (1 MiB).
        const auto make_chain{[] { return interfaces::CreateChainInterface(s_node->node); }};
        ASSERT_TRUE(InitBlockFilterIndex(make_chain, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
        BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
        ASSERT_TRUE(index.Init());
        // Init() has to come first: the background sync continues from the position that Init()
        // establishes.
        ASSERT_TRUE(index.StartBackgroundSync());
        // The sync runs on its own thread. Without this wait a test could look up a filter or
        // filter header that is not written yet.
        ASSERT_TRUE(BlockFilterIndexWaitFor([&] { return index.GetSummary().synced; }));
    }

    static void TearDownTestSuite()
    {
        // Interrupt() comes before Stop() so that a sync still running is told to give up before
        // Stop() waits for it.
        ForEachBlockFilterIndex([](BlockFilterIndex& index) {
            index.Interrupt();
            index.Stop();
        });
        // Drains the callbacks already queued, so that none of them reaches an index after the
        // next line has destroyed it. The check covers a suite set-up that failed before the node
        // was created.
        if (s_node) s_node->node.validation_signals->SyncWithValidationInterfaceQueue();
        DestroyAllBlockFilterIndexes();
        // The indexes go first, then the node, then the directory holding its files: the reverse
        // of the order in which they were set up.
        s_node.reset();
        s_dir.reset();
    }

    void SetUp() override
    {
        // If the suite's set-up failed before creating the node, the test fails here instead of
        // dereferencing a null pointer in Tip().
        ASSERT_TRUE(s_node);
        // Several tests compare log text from the NET category, which would not be written with
        // the category off.
        GetLogger().EnableCategory(VLog::NET);
        // The setting is process-wide, so the old value is kept for TearDown() to put back.
        m_saved_log_ips = g_log_ips;
        g_log_ips = false;
        // Close to the tip's time, so that the tip counts as recent.
        SetMockTime(Tip()->GetBlockTime() + 60);
    }

    void TearDown() override
    {
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
        // Zero turns mocking off, so later suites see the real clock again.
        SetMockTime(0);
    }

    static ChainstateManager& Chainman() { return s_node->Chainman(); }
    static CTxMemPool& Pool() { return *s_node->node.mempool; }
    static CBlockIndex* Tip() { return s_node->Tip(); }
    static CBlockIndex* At(int height) { return s_node->At(height); }

    // Reads the block back from storage, so that answers are compared with what the node has on
    // disk. A failed read is reported but still returns an empty block.
    static CBlock Read(const CBlockIndex& index)
    {
        CBlock block;
        EXPECT_TRUE(Chainman().m_blockman.ReadBlock(block, index));
        return block;
    }

    // Builds the bytes a "block" message should carry, to be compared whole with the captured
    // payload. `witness` follows the request type: false for INV_BLOCK, true for
    // INV_WITNESS_BLOCK.
    static std::vector<unsigned char> Wire(const CBlock& block, bool witness)
    {
        DataStream s;
        if (witness) {
            s << TX_WITH_WITNESS(block);
        } else {
            s << TX_NO_WITNESS(block);
        }
        // The stream holds std::byte while captured payloads are vectors of unsigned char, hence
        // the casts.
        const auto bytes{std::span{s}};
        return {reinterpret_cast<const unsigned char*>(bytes.data()),
                reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
    }

    bool m_saved_log_ips{false};
};

TEST_F(PeermanServeTest, GetDataServesLeadingTransactionsThenOneBlockPerCall)
{
    ServePeers peers{Chainman(), Pool()};
    CNode& node{peers.Add()};
    const CBlockIndex* first{At(10)};
    const CBlockIndex* second{At(11)};
    peers.Clear();
    // Six items, taken in order. The first pass uses up the three leading transactions and one
    // block, leaving two queued; the second takes the next block, leaving one; the third takes the
    // last transaction.
    peers.Receive(node, "getdata",
                  ServeGetData({CInv{INV_TX, uint256{1}}, CInv{INV_WITNESS_TX, uint256{2}}, CInv{INV_WTX, uint256{3}},
                                CInv{INV_WITNESS_BLOCK, first->GetBlockHash()}, CInv{INV_BLOCK, second->GetBlockHash()},
                                CInv{INV_TX, uint256{4}}}));
    // One block is served, then the transactions the pool lacks are listed in one "notfound"; the
    // rest waits.
    const auto not_found = [](const CapturedSentMessage& msg) {
        DataStream s{msg.data};
        std::vector<CInv> items;
        s >> items;
        return items;
    };
    // The block comes first although the transactions were asked for earlier: missing ones are
    // collected during the pass and reported together at its end.
    ASSERT_EQ(peers.SentTypes(node), (std::vector<std::string>{"block", "notfound"}));
    EXPECT_EQ(peers.Sent(node)[0].data, Wire(Read(*first), /*witness=*/true));
    EXPECT_EQ(not_found(peers.Sent(node)[1]),
              (std::vector<CInv>{CInv{INV_TX, uint256{1}}, CInv{INV_WITNESS_TX, uint256{2}}, CInv{INV_WTX, uint256{3}}}));
    EXPECT_EQ(PeerManagerTestAccess::GetDataQueueSize(peers.Peerman(), node.GetId()), 2u);

    // The next pass serves the next block, without witness data, and reads no new message.
    EXPECT_TRUE(peers.Process(node));
    // The list grows from call to call, since nothing is cleared in between. The earlier "block"
    // and "notfound" are still there and the new answer is at index 2.
    ASSERT_EQ(peers.SentTypes(node), (std::vector<std::string>{"block", "notfound", "block"}));
    EXPECT_EQ(peers.Sent(node)[2].data, Wire(Read(*second), /*witness=*/false));
    EXPECT_EQ(PeerManagerTestAccess::GetDataQueueSize(peers.Peerman(), node.GetId()), 1u);

    // The trailing transaction is not found either.
    peers.Process(node);
    EXPECT_EQ(PeerManagerTestAccess::GetDataQueueSize(peers.Peerman(), node.GetId()), 0u);
    ASSERT_EQ(peers.SentTypes(node).size(), 4u);
    EXPECT_EQ(not_found(peers.Sent(node)[3]), (std::vector<CInv>{CInv{INV_TX, uint256{4}}}));
    EXPECT_FALSE(node.m_disconnect);
}

TEST_F(PeermanServeTest, GetDataItemLimitIsCheckedBeforeReading)
{
    ServePeers peers{Chainman(), Pool()};
    struct Case {
        uint64_t count;
        // False sends the count alone, with no items behind it.
        bool full_items;
        int score;
    };
    // 50,001 is refused from the count alone; 50,000 undefined items are read and dropped.
    for (const Case& c : {Case{50'001, false, 100}, Case{50'000, true, 0}}) {
        CNode& node{peers.Add()};
        // For 50,001 the payload is just the 3-byte count. A node that tried to read the items
        // before checking would run out of data instead of giving the score of 100. The accepted
        // case is 3 + 50,000 * 36 = 1,800,003 bytes.
        DataStream s;
        WriteCompactSize(s, c.count);
        if (c.full_items) {
            for (uint64_t i = 0; i < c.count; ++i) s << CInv{INV_UNDEFINED, uint256{}};
        }
        peers.Receive(node, "getdata", std::move(s));
        EXPECT_EQ(peers.Misbehaviour(node), c.score) << c.count;
        EXPECT_FALSE(node.m_disconnect) << c.count;
    }
}

TEST_F(PeermanServeTest, GetHeadersAnswers)
{
    const uint256 genesis{At(0)->GetBlockHash()};
    // 100 unknown hashes, then one the node has.
    std::vector<uint256> locator_101(100, uint256{9});
    // The known hash is put last, at position 101, so the answer can start at 2991 only if the
    // whole locator was searched. With the tip at 3000 that leaves 3000 - 2990 = 10 headers.
    locator_101.push_back(At(2990)->GetBlockHash());
    struct Case {
        const char* name;
        std::vector<uint256> locator;
        uint256 stop;
        // This tells silence from an empty answer: with -1 no message may be sent, while the "from
        // the tip" case has 0 here and still expects one "headers" message, holding no headers.
        int first_height; // -1: no "headers" at all
        size_t count;
        bool disconnect;
    };
    const Case cases[]{
        {"empty locator, known stop: that header only", {}, At(10)->GetBlockHash(), 10, 1, false},
        {"empty locator, unknown stop: nothing", {}, uint256{7}, -1, 0, false},
        {"from genesis: 2,000 at most", {genesis}, uint256{}, 1, 2000, false},
        {"from genesis to a stop: the stop included", {genesis}, At(25)->GetBlockHash(), 1, 25, false},
        {"from the tip: nothing to add", {Tip()->GetBlockHash()}, uint256{}, 0, 0, false},
        {"101 locator hashes", locator_101, uint256{}, 2991, static_cast<size_t>(Tip()->nHeight - 2990), false},
        {"102 locator hashes: disconnect", std::vector<uint256>(102, genesis), uint256{}, -1, 0, true},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps the best header sent, and a disconnection, from
        // carrying over to the next one.
        ServePeers peers{Chainman(), Pool()};
        CNode& node{peers.Add()};
        peers.Clear();
        peers.Receive(node, "getheaders", ServeLocatorMsg(c.locator, c.stop));
        EXPECT_EQ(node.m_disconnect, c.disconnect) << c.name;
        const auto sent{peers.Sent(node)};
        if (c.first_height < 0) {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        ASSERT_EQ(sent[0].type, "headers") << c.name;
        const auto headers{ServeReadHeaders(sent[0].data)};
        ASSERT_EQ(headers.size(), c.count) << c.name;
        for (size_t i = 0; i < headers.size(); ++i) {
            // Headers must come in chain order without gaps. For the stop at height 25, index 0 is
            // height 1 and index 24 is height 25.
            EXPECT_EQ(GetBlockIdentity(headers[i]), At(c.first_height + static_cast<int>(i))->GetBlockHash()) << c.name;
        }
        // The last header sent, or the tip when the peer had everything.
        const CBlockIndex* want{c.count ? At(c.first_height + static_cast<int>(c.count) - 1) : Tip()};
        // From genesis the last header is at 1 + 2000 - 1 = height 2000, so that is what the node
        // must remember, not its own tip.
        EXPECT_EQ(PeerManagerTestAccess::GetBestHeaderSent(peers.Peerman(), node.GetId()), want) << c.name;
    }
}

TEST_F(PeermanServeTest, GetBlocksListsFiveHundredAndResumesWithTheTip)
{
    ServePeers peers{Chainman(), Pool()};
    {
        // This peer is used for the stop-block check alone. The queue belongs to a peer, so the
        // second request below starts from an empty one.
        CNode& node{peers.Add()};
        // Listing starts after the locator's block and ends before the stop, so genesis to height
        // 10 gives heights 1 to 9.
        peers.Receive(node, "getblocks", ServeLocatorMsg({At(0)->GetBlockHash()}, At(10)->GetBlockHash()));
        const auto queue{PeerManagerTestAccess::GetInvBlockQueue(peers.Peerman(), node.GetId())};
        ASSERT_EQ(queue.size(), 9u) << "the stop block is not listed";
        EXPECT_EQ(queue.back(), At(9)->GetBlockHash());
    }
    CNode& node{peers.Add()};
    peers.Receive(node, "getblocks", ServeLocatorMsg({At(100)->GetBlockHash()}, uint256{}));
    const auto queue{PeerManagerTestAccess::GetInvBlockQueue(peers.Peerman(), node.GetId())};
    // From height 100 without a stop the list covers heights 101 to 600. The node remembers the
    // last one, 600, as the point where the peer will need to be told to go on.
    ASSERT_EQ(queue.size(), 500u);
    for (size_t i = 0; i < queue.size(); ++i) EXPECT_EQ(queue[i], At(101 + static_cast<int>(i))->GetBlockHash());

    // Asking for a block other than the 500th brings no "inv"; asking for the 500th brings one of the tip, once.
    peers.Clear();
    // Height 599 is the 499th block listed, one short of the remembered block, so it is served
    // like any other.
    peers.Receive(node, "getdata", ServeGetData({CInv{INV_WITNESS_BLOCK, At(599)->GetBlockHash()}}));
    EXPECT_EQ(peers.SentTypes(node), std::vector<std::string>{"block"});
    // The second round asks for the same block again: the remembered hash was used up in the
    // first, so the "inv" must not be repeated.
    for (int round = 0; round < 2; ++round) {
        peers.Clear();
        peers.Receive(node, "getdata", ServeGetData({CInv{INV_WITNESS_BLOCK, At(600)->GetBlockHash()}}));
        const auto sent{peers.Sent(node)};
        if (round == 1) {
            EXPECT_EQ(peers.SentTypes(node), std::vector<std::string>{"block"});
            continue;
        }
        // The "inv" names the tip even though the peer is far behind it. An unknown block makes
        // the peer send a further "getblocks", which is how it gets the next 500.
        ASSERT_EQ(peers.SentTypes(node), (std::vector<std::string>{"block", "inv"}));
        DataStream s{sent[1].data};
        std::vector<CInv> invs;
        s >> invs;
        EXPECT_EQ(invs, (std::vector<CInv>{CInv{INV_BLOCK, Tip()->GetBlockHash()}}));
    }
}

TEST_F(PeermanServeTest, WhatMayBeServed)
{
    struct Case {
        const char* name;
        ServiceFlags our_services;
        NetPermissionFlags perms;
        // In bytes, with 0 for no target. A target of 1 counts as reached from the start, yet that
        // alone does not stop a recent full block from being served.
        uint64_t max_outbound;
        uint32_t type;
        // Blocks below the tip, so 0 would be the tip itself.
        int depth;
        std::string want; // type sent, "" for nothing
        bool disconnect;
    };
    // A node that offers the limited service promises its last 288 blocks and allows 2 more for a
    // peer whose view of the tip differs slightly, which puts the boundary between 290 and 291.
    const auto limited{ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS)};
    const auto full{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    const auto both{ServiceFlags(NODE_NETWORK | NODE_NETWORK_LIMITED | NODE_WITNESS)};
    const auto none{NetPermissionFlags::None};
    // With 720-second blocks, 1,000 deep is more than 7 days old.
    const Case cases[]{
        {"limited node, 290 deep", limited, none, 0, INV_WITNESS_BLOCK, 290, "block", false},
        {"limited node, 291 deep", limited, none, 0, INV_WITNESS_BLOCK, 291, "", true},
        {"limited node, 291 deep, noban", limited, NetPermissionFlags::NoBan, 0, INV_WITNESS_BLOCK, 291, "block", false},
        {"limited and full node, 291 deep", both, none, 0, INV_WITNESS_BLOCK, 291, "block", false},
        {"compact, 5 deep", full, none, 0, INV_CMPCT_BLOCK, 5, "cmpctblock", false},
        {"compact, 6 deep", full, none, 0, INV_CMPCT_BLOCK, 6, "block", false},
        {"upload target, old block", full, none, 1, INV_WITNESS_BLOCK, 1000, "", true},
        {"upload target, old block, download permission", full, NetPermissionFlags::Download, 1, INV_WITNESS_BLOCK, 1000, "block", false},
        {"upload target, recent block", full, none, 1, INV_WITNESS_BLOCK, 1, "block", false},
        {"upload target, recent filtered block", full, none, 1, INV_FILTERED_BLOCK, 1, "", true},
        {"no upload target, old block", full, none, 0, INV_BLOCK, 1000, "block", false},
    };
    for (const Case& c : cases) {
        // The upload target is fixed when the peer manager is created, and a case may disconnect
        // its peer, so a fixture cannot be shared between cases.
        ServePeers peers{Chainman(), Pool(), c.max_outbound};
        CNode& node{peers.Add(c.our_services, c.perms)};
        // With the tip at 3000, depth 290 is height 2710 and depth 291 is height 2709.
        const CBlockIndex* index{At(Tip()->nHeight - c.depth)};
        peers.Clear();
        peers.Receive(node, "getdata", ServeGetData({CInv{c.type, index->GetBlockHash()}}));
        const auto sent{peers.Sent(node)};
        EXPECT_EQ(node.m_disconnect, c.disconnect) << c.name;
        if (c.want.empty()) {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].type, c.want) << c.name;
        // A compact block holds a nonce chosen by the sender, and its short ids depend on it, so
        // the bytes cannot be predicted. The identity of its header is compared instead.
        if (c.want == "cmpctblock") {
            DataStream s{sent[0].data};
            CBlockHeaderAndShortTxIDs compact;
            s >> compact;
            EXPECT_EQ(GetBlockIdentity(compact.header), index->GetBlockHash()) << c.name;
        } else {
            // INV_BLOCK is the one type in these cases answered without witness data. A compact
            // request that is 6 deep falls back to a full block with witness data.
            EXPECT_EQ(sent[0].data, Wire(Read(*index), c.type != INV_BLOCK)) << c.name;
        }
    }
}

TEST_F(PeermanServeTest, PrunedBlockIsSkippedQuietly)
{
    ServePeers peers{Chainman(), Pool()};
    CNode& node{peers.Add()};
    CBlockIndex* index{At(50)};
    // Clearing the flag makes the index entry look pruned while the block file stays untouched.
    // The flag is guarded by cs_main, which is held for this statement and released before the
    // request is handled.
    WITH_LOCK(::cs_main, index->nStatus &= ~BLOCK_HAVE_DATA);
    peers.Clear();
    peers.Receive(node, "getdata", ServeGetData({CInv{INV_WITNESS_BLOCK, index->GetBlockHash()}}));
    // Restored before anything is checked, because the index entry belongs to the chain shared by
    // the whole suite.
    WITH_LOCK(::cs_main, index->nStatus |= BLOCK_HAVE_DATA);
    EXPECT_TRUE(peers.Sent(node).empty());
    EXPECT_FALSE(node.m_disconnect);
    EXPECT_EQ(peers.Misbehaviour(node), 0);
}

TEST_F(PeermanServeTest, FilteredBlockCarriesTheMatchedCoinbase)
{
    ServePeers peers{Chainman(), Pool()};
    const CBlockIndex* index{At(40)};
    const CBlock block{Read(*index)};
    // The chain pays every coinbase to one key: a filter on its hash matches every coinbase.
    const std::vector<unsigned char> key_hash{s_node->script.begin() + 2, s_node->script.end()};
    // Sized for 10 elements at a false positive rate of 0.0001, with tweak 5 and no update flags,
    // so matching an output does not add anything to the filter.
    BloomFilter filter{10, 0.0001, 5, 0};
    // Matching looks at the data pushed by an output script, so the bare key hash is inserted and
    // not the whole script.
    filter.Insert(key_hash);
    struct Case {
        uint32_t type;
        bool witness;
    };
    for (const Case& c : {Case{INV_FILTERED_BLOCK, false}, Case{INV_FILTERED_BLOCK | INV_WITNESS_FLAG, true}}) {
        // NODE_BLOOM is required for "filterload" to be accepted. A new peer for each case makes
        // sure that the first request below finds no filter left from the case before.
        CNode& node{peers.Add(ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM))};
        // Without a filter nothing is sent.
        peers.Clear();
        peers.Receive(node, "getdata", ServeGetData({CInv{c.type, index->GetBlockHash()}}));
        EXPECT_TRUE(peers.Sent(node).empty());

        DataStream load;
        load << filter;
        peers.Receive(node, "filterload", std::move(load));
        peers.Clear();
        peers.Receive(node, "getdata", ServeGetData({CInv{c.type, index->GetBlockHash()}}));
        const auto sent{peers.Sent(node)};
        // The matched transaction follows the proof in a message of its own, since "merkleblock"
        // carries only hashes.
        ASSERT_EQ(peers.SentTypes(node), (std::vector<std::string>{"merkleblock", "tx"}));
        DataStream s{sent[0].data};
        CMerkleBlock merkle;
        s >> merkle;
        EXPECT_EQ(GetBlockIdentity(merkle.m_header), index->GetBlockHash());
        std::vector<uint256> matches;
        std::vector<unsigned int> positions;
        // Extraction rebuilds the merkle root from the partial tree, so equality shows that the
        // proof belongs to this block. The block holds nothing but its coinbase, which makes that
        // one transaction both the single match and position 0.
        EXPECT_EQ(merkle.m_txn.ExtractMatchingTxids(matches, positions), block.hashMerkleRoot);
        EXPECT_EQ(matches, std::vector<uint256>{block.vtx[0]->GetHash().ToUint256()});
        EXPECT_EQ(positions, std::vector<unsigned int>{0});
        DataStream tx_bytes;
        if (c.witness) {
            tx_bytes << TX_WITH_WITNESS(*block.vtx[0]);
        } else {
            tx_bytes << TX_NO_WITNESS(*block.vtx[0]);
        }
        EXPECT_EQ(sent[1].data, std::vector<unsigned char>(UCharCast(tx_bytes.data()), UCharCast(tx_bytes.data()) + tx_bytes.size()));
    }
}

TEST_F(PeermanServeTest, BlockFilterRequests)
{
    BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    // Uses EXPECT because the lambda returns a value. A failed lookup is reported and then yields
    // whatever `header` holds.
    const auto header_at{[&](int height) {
        uint256 header;
        EXPECT_TRUE(index.LookupFilterHeader(At(height), header));
        return header;
    }};
    const auto filters_offered{ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_COMPACT_FILTERS)};
    ServePeers peers{Chainman(), Pool()};

    {
        // Checkpoints every 1,000 blocks below the stop: 1,000 and 2,000 for 2,999.
        CNode& node{peers.Add(filters_offered)};
        DataStream s;
        // The payload is the filter type, 0 for basic, and the stop hash. Unlike the other two
        // filter requests it has no start height.
        s << uint8_t{0} << At(2999)->GetBlockHash();
        peers.Clear();
        peers.Receive(node, "getcfcheckpt", std::move(s));
        const auto sent{peers.Sent(node)};
        ASSERT_EQ(peers.SentTypes(node), std::vector<std::string>{"cfcheckpt"});
        DataStream r{sent[0].data};
        uint8_t type;
        uint256 stop;
        std::vector<uint256> headers;
        r >> type >> stop >> headers;
        EXPECT_EQ(type, 0);
        EXPECT_EQ(stop, At(2999)->GetBlockHash());
        EXPECT_EQ(headers, (std::vector<uint256>{header_at(1000), header_at(2000)}));
    }

    // "cfheaders" from 0 and from 5: the preceding header, then filter hashes that chain to the index's headers.
    for (const uint32_t start : {0u, 5u}) {
        CNode& node{peers.Add(filters_offered)};
        DataStream s;
        // The range runs from the start height to the stop block, both included: 0 to 20 is 21
        // hashes, 5 to 20 is 16.
        s << uint8_t{0} << start << At(20)->GetBlockHash();
        peers.Clear();
        peers.Receive(node, "getcfheaders", std::move(s));
        const auto sent{peers.Sent(node)};
        ASSERT_EQ(peers.SentTypes(node), std::vector<std::string>{"cfheaders"}) << start;
        DataStream r{sent[0].data};
        uint8_t type;
        uint256 stop, prev;
        std::vector<uint256> hashes;
        r >> type >> stop >> prev >> hashes;
        // Nothing precedes genesis, so a range from 0 gives a zero header. A range from 5 gives
        // the filter header of height 4.
        EXPECT_EQ(prev, start == 0 ? uint256{} : header_at(static_cast<int>(start) - 1));
        ASSERT_EQ(hashes.size(), 21u - start);
        for (size_t i = 0; i < hashes.size(); ++i) {
            // A filter header is the hash of the filter's hash and the previous filter header.
            // `prev` is reused as the running value, so one wrong or misplaced hash makes this and
            // all later heights fail.
            prev = Hash(hashes[i], prev);
            EXPECT_EQ(prev, header_at(static_cast<int>(start + i))) << start << " " << i;
        }
    }

    {
        CNode& node{peers.Add(filters_offered)};
        DataStream s;
        s << uint8_t{0} << uint32_t{3} << At(12)->GetBlockHash();
        peers.Clear();
        peers.Receive(node, "getcfilters", std::move(s));
        const auto sent{peers.Sent(node)};
        // Filters go out one message per block, in height order: 3 to 12 makes 10.
        ASSERT_EQ(sent.size(), 10u);
        for (size_t i = 0; i < sent.size(); ++i) {
            BlockFilter want;
            ASSERT_TRUE(index.LookupFilter(At(3 + static_cast<int>(i)), want));
            DataStream r{sent[i].data};
            uint8_t type;
            uint256 block_hash;
            std::vector<unsigned char> encoded;
            r >> type >> block_hash >> encoded;
            EXPECT_EQ(sent[i].type, "cfilter");
            EXPECT_EQ(block_hash, At(3 + static_cast<int>(i))->GetBlockHash());
            EXPECT_EQ(encoded, want.GetEncodedFilter());
            // Hashing the received bytes ties this message to "cfheaders", which sends that same
            // hash in place of the filter.
            EXPECT_EQ(Hash(encoded), want.GetHash());
        }
    }

    struct Refusal {
        const char* name;
        ServiceFlags services;
        std::string msg;
        uint8_t type;
        uint32_t start;
        int stop_height; // -1: an unknown hash
        // The text expected in the log. Every refusal here looks the same to the peer, a
        // disconnection without an answer, so the log is what shows that the intended check fired.
        std::string log;
    };
    const Refusal refusals[]{
        {"1,001 filters", filters_offered, "getcfilters", 0, 0, 1000, "peer requested too many cfilters/cfheaders: 1001 / 1000"},
        {"2,001 filter hashes", filters_offered, "getcfheaders", 0, 0, 2000, "peer requested too many cfilters/cfheaders: 2001 / 2000"},
        {"start above the stop", filters_offered, "getcfilters", 0, 11, 10, "with start height 11 and stop height 10"},
        {"wrong type", filters_offered, "getcfheaders", 2, 0, 10, "peer requested unsupported block filter type: 2"},
        {"not offered", ServiceFlags(NODE_NETWORK | NODE_WITNESS), "getcfilters", 0, 0, 10, "unsupported block filter type: 0"},
        {"unknown stop", filters_offered, "getcfheaders", 0, 0, -1, "peer requested invalid block hash"},
    };
    for (const Refusal& r : refusals) {
        CNode& node{peers.Add(r.services)};
        DataStream s;
        // "getcfilters" and "getcfheaders" share this layout. Both ends count, so start 0 with
        // stop 1000 asks for 1,001 filters, one more than allowed.
        s << r.type << r.start << (r.stop_height < 0 ? uint256{5} : At(r.stop_height)->GetBlockHash());
        // Created after the handshake in Add(), so that what is captured comes from the request.
        LogCapture log;
        peers.Clear();
        peers.Receive(node, r.msg, std::move(s));
        EXPECT_TRUE(peers.Sent(node).empty()) << r.name;
        EXPECT_TRUE(node.m_disconnect) << r.name;
        EXPECT_TRUE(log.Contains(r.log)) << r.name << "\n" << log.Text();
    }
    {
        // Up to the limits is answered.
        CNode& node{peers.Add(filters_offered)};
        DataStream s;
        s << uint8_t{0} << uint32_t{0} << At(999)->GetBlockHash();
        peers.Clear();
        peers.Receive(node, "getcfilters", std::move(s));
        // Heights 0 to 999 are exactly 1,000 filters, one fewer than the refused request.
        EXPECT_EQ(peers.Sent(node).size(), 1000u);
        EXPECT_FALSE(node.m_disconnect);
    }
}

TEST_F(PeermanServeTest, BloomFilterMessages)
{
    const auto bloom{ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM)};
    const auto no_bloom{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    // The field order of "filterload": filter bytes, number of hash functions, tweak, flags. An
    // all-zero filter matches nothing but is still valid to load, which is enough for testing the
    // limits.
    const auto filter_payload{[](size_t bytes, uint32_t funcs) {
        DataStream s;
        s << std::vector<unsigned char>(bytes, 0) << funcs << uint32_t{0} << uint8_t{0};
        return s;
    }};
    const auto element{[](size_t bytes) {
        DataStream s;
        s << std::vector<unsigned char>(bytes, 1);
        return s;
    }};
    ServePeers peers{Chainman(), Pool()};

    // Without bloom services every message disconnects, without a mark.
    for (const char* msg : {"filterload", "filteradd", "filterclear"}) {
        CNode& node{peers.Add(no_bloom)};
        // Each message gets a payload that would parse, so the disconnection comes from the
        // missing service and not from malformed data.
        DataStream payload{std::string{msg} == "filterload" ? filter_payload(10, 1) :
                           std::string{msg} == "filteradd"  ? element(10) :
                                                              DataStream{}};
        LogCapture log;
        peers.Receive(node, msg, std::move(payload));
        EXPECT_TRUE(node.m_disconnect) << msg;
        EXPECT_EQ(peers.Misbehaviour(node), 0) << msg;
        EXPECT_TRUE(log.Contains(std::string{msg} + " received despite not offering bloom services")) << msg;
    }

    struct Case {
        const char* name;
        // Sent in this order to one peer, as "filteradd" and "filterclear" depend on whether a
        // filter is already loaded.
        std::vector<std::pair<std::string, DataStream>> msgs;
        int score;
        // Not simply the opposite of a penalty: the 521-byte element is penalised, yet the filter
        // loaded before it stays in place.
        bool filter_after;
    };
    const std::vector<Case> cases{
        {"36,000 bytes and 50 functions", {{"filterload", filter_payload(36000, 50)}}, 0, true},
        {"36,001 bytes", {{"filterload", filter_payload(36001, 1)}}, 100, false},
        {"51 functions", {{"filterload", filter_payload(100, 51)}}, 100, false},
        {"a 520-byte element", {{"filterload", filter_payload(100, 5)}, {"filteradd", element(520)}}, 0, true},
        {"a 521-byte element", {{"filterload", filter_payload(100, 5)}, {"filteradd", element(521)}}, 100, true},
        {"filteradd before filterload", {{"filteradd", element(10)}}, 100, false},
        {"filterclear removes the filter", {{"filterload", filter_payload(100, 5)}, {"filterclear", DataStream{}}}, 0, false},
    };
    for (const Case& c : cases) {
        // With relay off in "version", the peer starts without transaction relay. Finding it on at
        // the end of the loop then shows that the filter messages turned it on.
        CNode& node{peers.Add(bloom, NetPermissionFlags::None, /*relay=*/false)};
        for (const auto& [type, payload] : c.msgs) peers.Receive(node, type, payload);
        EXPECT_EQ(peers.Misbehaviour(node), c.score) << c.name;
        EXPECT_FALSE(node.m_disconnect) << c.name;
        // The filter and the connection's flag are kept in two places, one in the peer manager and
        // one in the node, and have to agree after each sequence.
        EXPECT_EQ(PeerManagerTestAccess::HasPeerBloomFilter(peers.Peerman(), node.GetId()), c.filter_after) << c.name;
        EXPECT_EQ(node.m_bloom_filter_loaded.load(), c.filter_after) << c.name;
        // Checked for the accepted sequences alone, since a refused first message leaves relay
        // off. In the "filterclear" case it shows that relay stays on once the filter is gone.
        if (c.score == 0) {
            EXPECT_TRUE(node.m_relays_txs.load()) << c.name;
        }
    }
}

/** A short chain of its own: its test moves the chain's time a month on, which the tests of the
 *  shared chain must not see. */
class PeermanServeStaleTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_serve_stale"};
    // Declared after the directory, so it is constructed later and destroyed first, while its
    // files still exist.
    TxIndexTestNode m_node{m_dir.path()};

    void SetUp() override
    {
        ASSERT_TRUE(m_node.Load());
        m_node.txs_per_block = 0;
        ASSERT_NE(m_node.Mine(SERVE_STALE_CHAIN_HEIGHT), nullptr);
        GetLogger().EnableCategory(VLog::NET);
        // One minute after the tip, so that the chain counts as current when the test begins.
        SetMockTime(Tip()->GetBlockTime() + 60);
    }

    void TearDown() override
    {
        GetLogger().DisableCategory(VLog::NET);
        SetMockTime(0);
    }

    ChainstateManager& Chainman() { return m_node.Chainman(); }
    CTxMemPool& Pool() { return *m_node.node.mempool; }
    CBlockIndex* Tip() { return m_node.Tip(); }
};

TEST_F(PeermanServeStaleTest, OldSideBlockIsIgnored)
{
    // A block that was connected and then reorganised away is served while it is recent.
    const CBlockIndex* base{Tip()};
    // Extends the old tip and becomes the new one at height 11. The salts differ so that the two
    // branches do not produce the same block on the same parent.
    const CBlockIndex* stale{m_node.Mine(1, base, /*salt=*/1)};
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(Tip(), stale);
    // Two blocks on the same base reach height 12 and outweigh the single one, so the chain
    // reorganises and `stale` ends up on a side branch.
    ASSERT_NE(m_node.Mine(2, base, /*salt=*/2), nullptr);
    ASSERT_NE(Tip(), stale);
    // Having been fully validated is a condition for serving a side block at all, so the later
    // refusal must come from its age.
    ASSERT_TRUE(stale->IsValid(BLOCK_VALID_SCRIPTS));

    ServePeers peers{Chainman(), Pool()};
    CNode& recent{peers.Add()};
    peers.Clear();
    peers.Receive(recent, "getdata", ServeGetData({CInv{INV_WITNESS_BLOCK, stale->GetBlockHash()}}));
    EXPECT_EQ(peers.SentTypes(recent), std::vector<std::string>{"block"});

    // 31 days later it is ignored, with neither an answer nor a disconnection.
    SetMockTime(Tip()->GetBlockTime() + 31 * 86400 + 60);
    // The age of a side block is measured against the best header and not just the clock, so a
    // block 31 days later has to become the tip. The mock time was moved first, to 60 seconds past
    // this block's time, because a block too far in the future would be rejected.
    const CBlock later{TestMineBlock(*Tip(), Chainman().GetParams().GetConsensus(), m_node.script, {}, {.spacing = 31 * 86400})};
    ASSERT_TRUE(Chainman().ProcessNewBlock(std::make_shared<const CBlock>(later), true, true, nullptr));
    ASSERT_EQ(Tip()->GetBlockHash(), GetBlockIdentity(later));
    // The second peer of this fixture, hence id 1 and the "peer=1" expected in the log.
    CNode& old{peers.Add()};
    peers.Clear();
    LogCapture log;
    peers.Receive(old, "getdata", ServeGetData({CInv{INV_WITNESS_BLOCK, stale->GetBlockHash()}}));
    EXPECT_TRUE(peers.Sent(old).empty());
    EXPECT_FALSE(old.m_disconnect);
    EXPECT_TRUE(log.Contains("ProcessGetBlockData: ignoring request from peer=1 for old block that isn't in the main chain"))
        << log.Text();
    // Its header is not given out alone either.
    peers.Receive(old, "getheaders", ServeLocatorMsg({}, stale->GetBlockHash()));
    // With an empty locator the stop hash asks for that single header, and the age rule for blocks
    // applies to it as well. No empty "headers" message is sent either.
    EXPECT_TRUE(peers.Sent(old).empty());
}

/** A chain below the minimum chain work, and no filter index. */
class PeermanServeLowWorkTest : public ::testing::Test
{
protected:
    TestChainmanEnv m_env;
    std::unique_ptr<TestChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;
    // Not owned: the entry belongs to the block index of m_chainman and is valid as long as that
    // lives.
    CBlockIndex* m_genesis{nullptr};

    // The elliptic curve context is global to the process, so it is started once for the suite and
    // stopped after its last test.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // The peer manager reads the process-wide network choice, which this suite must not leave to others.
    SelectedChain m_selected{ChainType::REGTEST};

    void SetUp() override
    {
        GetLogger().EnableCategory(VLog::NET);
        // 2^200 is far beyond the work of a chain holding nothing but genesis, so the node regards
        // its chain as too weak. It has to be set before Make() builds the chainstate manager from
        // these parameters.
        m_env.params.SetMinimumChainWork(arith_uint256{1} << 200);
        m_env.params.SetConsistencyChecksDefault(false);
        m_chainman = m_env.Make();
        // Held to the end of the function, since setting up the chainstate and its index touches
        // data guarded by cs_main.
        LOCK(::cs_main);
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        Chainstate& chainstate{m_chainman->InitializeChainstate(m_pool.get())};
        TestChainstateOpenCoins(chainstate, /*in_memory=*/true, /*cache_bytes=*/1 << 20);
        // Height 0 leaves genesis as the whole chain, and as the one header the tests can ask for.
        m_genesis = TestChainstateOnHeaders(*m_chainman, chainstate, /*height=*/0);
    }

    void TearDown() override { GetLogger().DisableCategory(VLog::NET); }
};

TEST_F(PeermanServeLowWorkTest, EmptyHeadersUnlessDownloadPermission)
{
    ServePeers peers{*m_chainman, *m_pool};
    for (const bool download : {false, true}) {
        CNode& node{peers.Add(ServiceFlags(NODE_NETWORK | NODE_WITNESS),
                              download ? NetPermissionFlags::Download : NetPermissionFlags::None)};
        peers.Clear();
        // An empty locator with a known stop asks for exactly one header, so the answer could hold
        // at most one.
        peers.Receive(node, "getheaders", ServeLocatorMsg({}, m_genesis->GetBlockHash()));
        const auto sent{peers.Sent(node)};
        // Both peers get a message. Below the minimum work the ordinary peer receives an empty
        // list, which is an answer and not silence, while the download permission lifts the
        // restriction and brings the genesis header.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(ServeReadHeaders(sent[0].data).size(), download ? 1u : 0u) << download;
    }
}

TEST_F(PeermanServeLowWorkTest, MissingFilterIndexIsLoggedAndThePeerKept)
{
    ServePeers peers{*m_chainman, *m_pool};
    // The service is offered to the peer, so the request passes the check that refuses peers
    // without it and gets as far as looking for the index, which this suite never creates.
    CNode& node{peers.Add(ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_COMPACT_FILTERS))};
    DataStream s;
    s << uint8_t{0} << m_genesis->GetBlockHash();
    LogCapture log;
    peers.Clear();
    peers.Receive(node, "getcfcheckpt", std::move(s));
    EXPECT_TRUE(peers.Sent(node).empty());
    // The lack of an index is the node's own condition and not a fault of the peer, so unlike the
    // refusals in BlockFilterRequests the connection stays.
    EXPECT_FALSE(node.m_disconnect);
    EXPECT_TRUE(log.Contains("Filter index for supported type basic not found")) << log.Text();
}

} // namespace net_processing_serve_tests

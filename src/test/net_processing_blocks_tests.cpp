// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Block download (requests, the window, stalling and timeouts, the "block" message, FetchBlock) and
// block announcement (validation hooks, "sendheaders", headers or inv).

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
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
#include <test/util/logcapture.h>
#include <test/util/miner.h>
#include <test/util/net.h>
#include <test/util/peerman_fixture.h>
#include <test/util/regtest_node.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/semaphore.h>
#include <util/time.h>
#include <scheduler.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace net_processing_blocks_tests {

using namespace std::chrono_literals;

constexpr uint64_t FULL_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
constexpr uint64_t LIMITED_SERVICES{NODE_NETWORK_LIMITED | NODE_WITNESS | NODE_BLAKE2B};

/** A peer manager over a regtest node of ten real blocks, out of initial download, with an unstarted
 *  connection manager whose peers are registered by hand; the mock clock stands ten minutes after the
 *  tip. */
class BlocksTest : public ::testing::Test, protected PeermanFixture
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    const SelectedChain m_selected{ChainType::REGTEST};
    ::TempDir m_dir{"tw_peerman_blocks"};
    std::unique_ptr<RegtestTestNode> m_node;
    std::unique_ptr<CTxMemPool> m_pool;
    std::vector<CBlockIndex*> m_chain;
    // Events reach the peer manager through the registry, delivered on the test's thread.
    CScheduler m_scheduler;
    std::unique_ptr<ValidationSignals> m_signals;

    void SetUp() override
    {
        m_node = std::make_unique<RegtestTestNode>(m_dir.path());
        m_node->params.SetTargetSpacing(60);
        ASSERT_TRUE(m_node->Start());
        m_chain.push_back(m_node->Tip());
        // The clock follows the chain (blocks 720 s apart), so that the node leaves initial download.
        SetMockTime(m_node->Tip()->GetBlockTime() + 10 * 720 + 600);
        for (int i = 0; i < 10; ++i) m_chain.push_back(NotNull(m_node->Mine(1, RegtestNodeScript(1))));
        ASSERT_EQ(GetTime(), m_node->Tip()->GetBlockTime() + 600);
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // The peer manager runs without a ban manager here.
        CreatePeerman(*m_node->chainman, *m_pool, Params());
        m_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
        m_signals->RegisterValidationInterface(m_peerman.get());
    }

    void TearDown() override
    {
        m_signals->UnregisterAll();
        m_signals.reset();
        Release();
        m_node.reset();
        SetMockTime(0);
    }

    static CBlockIndex* NotNull(CBlockIndex* p)
    {
        EXPECT_NE(p, nullptr);
        return p;
    }

    /** A registered peer that completed the handshake offering these services. */
    CNode& Peer(ConnectionType type, uint64_t services = FULL_SERVICES, int32_t version = 70016)
    {
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.3.4", 0), static_cast<uint16_t>(20000 + id)}, NODE_NETWORK};
        CNode* node{&AddPeer(id, type, addr, /*local_nonce=*/0xb10c00 + id)};
        if (type != ConnectionType::INBOUND) Send(*node);
        Receive(*node, "version",
                VersionPayload({.version = version, .services = services, .nonce = static_cast<uint64_t>(0x77 + id), .height = 10}));
        Receive(*node, "verack");
        EXPECT_FALSE(node->m_disconnect);
        return *node;
    }

    /** Tells the peer manager the peer has this block (an "inv" of a block we know). */
    void Has(CNode& node, const CBlockIndex* block)
    {
        DataStream s;
        s << std::vector<CInv>{CInv{INV_BLOCK, block->GetBlockHash()}};
        Receive(node, "inv", std::move(s));
    }

    /** The items of every "getdata" or "inv" sent to the node since the last clear. */
    static std::vector<CInv> SentInvs(const CNode& node, const std::string& type)
    {
        std::vector<CInv> all;
        for (const auto& msg : Sent(node, type)) {
            DataStream s{msg.data};
            std::vector<CInv> invs;
            s >> invs;
            all.insert(all.end(), invs.begin(), invs.end());
        }
        return all;
    }

    /** n index entries without block data on top of from. */
    std::vector<CBlockIndex*> Headers(CBlockIndex* from, int n, uint32_t salt = 3)
    {
        LOCK(::cs_main);
        std::vector<CBlockIndex*> out;
        for (int i = 0; i < n; ++i) {
            from = m_node->chainman->m_blockman.AddToBlockIndex(TestChainmanHeader(from, salt), m_node->chainman->m_best_header);
            out.push_back(from);
        }
        return out;
    }

    void TipUpdated(const CBlockIndex* tip, const CBlockIndex* fork, bool ibd)
    {
        m_signals->UpdatedBlockTip(tip, fork, ibd);
        m_signals->FlushCallbacks();
    }

    void Connected(kernel::ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index)
    {
        m_signals->BlockConnected(role, block, index);
        m_signals->FlushCallbacks();
    }

    PeerManagerTestAccess::BlockDownload Download(const CNode& node)
    {
        return PeerManagerTestAccess::GetBlockDownload(*m_peerman, node.GetId());
    }

    void InFlight(const CNode& node, const CBlockIndex* block)
    {
        ASSERT_TRUE(PeerManagerTestAccess::AddBlockInFlight(*m_peerman, node.GetId(), block));
    }

    static DataStream BlockPayload(const CBlock& block)
    {
        DataStream s;
        s << TX_WITH_WITNESS(block);
        return s;
    }

    bool HaveData(const uint256& hash)
    {
        LOCK(::cs_main);
        const CBlockIndex* index{m_node->chainman->m_blockman.LookupBlockIndex(hash)};
        return index && (index->nStatus & BLOCK_HAVE_DATA);
    }

    static constexpr const char* NO_PEER{"no connected peer has the block"};

    /** A stored branch block beside the tip (of the tip's work), set aside as damaged and handed to the
     *  peer manager; with above, a header on top of it makes its branch the best chain. */
    CBlockIndex* LoseSideBlock(bool above = true)
    {
        CBlockIndex* side{NotNull(m_node->Mine(1, RegtestNodeScript(6), m_chain[9], /*kind=*/0, /*salt=*/6))};
        EXPECT_EQ(m_node->Tip(), m_chain.back());
        if (above) m_above = Headers(side, 1).back();
        LOCK(::cs_main);
        EXPECT_TRUE(m_node->chainman->SetAsideStoredBlock(*side));
        m_peerman->RequestBlockAgain(*side, Untranslated(NO_PEER));
        return side;
    }
    CBlockIndex* m_above{nullptr};

    /** The first locator hash of each "getheaders" sent to the node since the last clear. */
    static std::vector<uint256> SentLocatorStarts(const CNode& node)
    {
        std::vector<uint256> starts;
        for (const auto& msg : Sent(node, "getheaders")) {
            DataStream s{msg.data};
            CBlockLocator locator;
            s >> locator;
            starts.push_back(locator.vHave.empty() ? uint256{} : locator.vHave.front());
        }
        return starts;
    }

    static DataStream NotFoundPayload(const uint256& hash)
    {
        DataStream s;
        s << std::vector<CInv>{CInv{INV_WITNESS_BLOCK, hash}};
        return s;
    }

    size_t FatalCount() const { return m_node->notifications.Fatal().size(); }

    /** How often the block was asked of the node in the "getdata" messages sent since the last clear
     *  (the download walk may ask for the headers-only blocks above it as well). */
    static size_t TimesAsked(const CNode& node, const CBlockIndex* block)
    {
        const auto invs{SentInvs(node, "getdata")};
        return static_cast<size_t>(std::count(invs.begin(), invs.end(), CInv{INV_WITNESS_BLOCK, block->GetBlockHash()}));
    }
    bool InFlightFrom(const CNode& node, const CBlockIndex* block)
    {
        const auto in_flight{Download(node).in_flight};
        return std::find(in_flight.begin(), in_flight.end(), block) != in_flight.end();
    }
};

TEST_F(BlocksTest, SixteenInFlightGetNothingFifteenGetOne)
{
    const auto ahead{Headers(m_chain.back(), 20)};
    CNode& node{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Has(node, ahead.back());
    for (int i = 0; i < 15; ++i) InFlight(node, ahead[i]);
    ClearSent();
    Send(node);
    const auto invs{SentInvs(node, "getdata")};
    ASSERT_EQ(invs.size(), 1u);
    EXPECT_EQ(invs[0], (CInv{INV_WITNESS_BLOCK, ahead[15]->GetBlockHash()}));
    EXPECT_EQ(Download(node).in_flight.size(), 16u);

    ClearSent();
    Send(node);
    EXPECT_TRUE(Sent(node, "getdata").empty());
    EXPECT_EQ(Download(node).in_flight.size(), 16u);
}

TEST_F(BlocksTest, EmptyPeerAsksOldestMissingBlocksFirst)
{
    const auto ahead{Headers(m_chain.back(), 20)};
    CNode& a{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& b{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Has(a, ahead.back());
    Has(b, ahead.back());
    InFlight(a, ahead[0]);
    ClearSent();
    Send(b);
    // The block in flight from a is skipped; the next 16 go to b.
    const auto invs{SentInvs(b, "getdata")};
    ASSERT_EQ(invs.size(), 16u);
    for (size_t i = 0; i < invs.size(); ++i) EXPECT_EQ(invs[i].hash, ahead[i + 1]->GetBlockHash()) << i;
    const auto counters{PeerManagerTestAccess::GetCounters(*m_peerman)};
    EXPECT_EQ(counters.blocks_in_flight, 17u);
    EXPECT_EQ(counters.downloading_from, 2);
    EXPECT_EQ(Download(b).last_common_block, m_chain.back());
}

TEST_F(BlocksTest, FullWindowStallerIsDisconnectedAndTimeoutDoublesThenDecays)
{
    const auto ahead{Headers(m_chain.back(), 1100)};
    CNode& staller{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& other{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Has(staller, ahead.back());
    Has(other, ahead.back());
    // Every block of the window (1,024 past the last common block) is on its way from the staller.
    for (int i = 0; i < 1024; ++i) InFlight(staller, ahead[i]);

    LogCapture log;
    ClearSent();
    Send(other);
    EXPECT_TRUE(Sent(other, "getdata").empty());
    EXPECT_EQ(Download(staller).stall_start, GetTime<std::chrono::microseconds>());
    EXPECT_EQ(Download(other).stall_start, 0us);
    EXPECT_TRUE(log.Contains(strprintf("Stall started peer=%d", staller.GetId())));

    // Exactly at the two seconds the staller stays; after them it goes and the timeout doubles.
    SetMockTime(GetTime() + 2);
    Send(staller);
    EXPECT_FALSE(staller.m_disconnect);
    SetMockTimeMicros(GetTime<std::chrono::microseconds>() + 1us);
    Send(staller);
    EXPECT_TRUE(staller.m_disconnect);
    EXPECT_TRUE(log.Contains("Peer is stalling block download, disconnecting peer=" + std::to_string(staller.GetId())));
    EXPECT_TRUE(log.Contains("Increased stalling timeout temporarily to 4 seconds"));
    EXPECT_EQ(Download(other).stalling_timeout, 4s);

    // Removing the staller frees its 1,024 requests and the counters with them.
    Remove(staller);
    auto counters{PeerManagerTestAccess::GetCounters(*m_peerman)};
    EXPECT_EQ(counters.blocks_in_flight, 0u);
    EXPECT_EQ(counters.downloading_from, 0);

    // Each connected block decays the timeout by 0.85, never below two seconds.
    const auto block{std::make_shared<CBlock>()};
    ASSERT_TRUE(m_node->chainman->m_blockman.ReadBlock(*block, *m_chain.back()));
    for (const auto want : {3s, 2s, 2s}) {
        Connected(kernel::ChainstateRole::NORMAL, block, m_chain.back());
        EXPECT_EQ(Download(other).stalling_timeout, want);
    }
    EXPECT_TRUE(log.Contains("Decreased stalling timeout to 3 seconds"));
    EXPECT_TRUE(log.Contains("Decreased stalling timeout to 2 seconds"));

    // With the staller gone the window moves on to the other peer.
    ClearSent();
    Send(other);
    EXPECT_EQ(SentInvs(other, "getdata").size(), 16u);
}

TEST_F(BlocksTest, LimitedPeerIsAskedOnlyNearItsBest)
{
    ASSERT_FALSE(m_node->chainman->IsInitialBlockDownload());
    const auto ahead{Headers(m_chain.back(), 300)};
    CNode& limited{Peer(ConnectionType::INBOUND, LIMITED_SERVICES)};
    Has(limited, ahead.back());
    ClearSent();
    Send(limited);
    const auto invs{SentInvs(limited, "getdata")};
    ASSERT_EQ(invs.size(), 16u);
    // 300 ahead: blocks 285 or fewer below its best, i.e. from the 15th block on.
    EXPECT_EQ(invs.front().hash, ahead[14]->GetBlockHash());
    EXPECT_EQ(ahead.back()->nHeight - ahead[14]->nHeight, 285);
    EXPECT_EQ(invs.back().hash, ahead[29]->GetBlockHash());
}

TEST_F(BlocksTest, DownloadTimeoutGrowsWithOtherDownloadingPeers)
{
    struct Case {
        int others;
        std::chrono::seconds allowed;
    };
    // Target spacing 60 s: one spacing alone, 1 + 0.5 x 2 spacings with two other peers downloading.
    for (const Case c : {Case{0, 60s}, Case{2, 120s}}) {
        const auto ahead{Headers(m_chain.back(), 3, 10 + c.others)};
        CNode& slow{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
        InFlight(slow, ahead[0]);
        std::vector<CNode*> others;
        for (int i = 0; i < c.others; ++i) {
            others.push_back(&Peer(ConnectionType::OUTBOUND_FULL_RELAY));
            InFlight(*others.back(), ahead[1 + i]);
        }
        const auto start{Download(slow).download_start};
        LogCapture log;
        SetMockTimeMicros(start + c.allowed);
        Send(slow);
        EXPECT_FALSE(slow.m_disconnect) << c.others;
        SetMockTimeMicros(start + c.allowed + 1us);
        Send(slow);
        EXPECT_TRUE(slow.m_disconnect) << c.others;
        EXPECT_TRUE(log.Contains("Timeout downloading block " + ahead[0]->GetBlockHash().ToString() + ", disconnecting peer="))
            << c.others;
        Remove(slow);
        for (CNode* node : others) Remove(*node);
        EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).downloading_from, 0);
        SetMockTimeMicros(start);
    }
}

TEST_F(BlocksTest, MutatedBlockPunishesSenderAndFreesTheRequest)
{
    CBlock block{TestMineBlock(*m_chain.back(), m_node->params.GetConsensus(), RegtestNodeScript(2))};
    const uint256 hash{GetBlockIdentity(block)};
    const CBlockIndex* index{nullptr};
    {
        LOCK(::cs_main);
        index = m_node->chainman->m_blockman.AddToBlockIndex(block, m_node->chainman->m_best_header);
    }
    CNode& sender{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    InFlight(sender, index);
    // A transaction the header's merkle root does not cover: the same identity, another body.
    CMutableTransaction extra;
    extra.vin.resize(1);
    extra.vout.emplace_back(1, RegtestNodeScript(3));
    block.vtx.push_back(MakeTransactionRef(extra));

    LogCapture log;
    Receive(sender, "block", BlockPayload(block));
    EXPECT_TRUE(log.Contains(strprintf("Received mutated block from peer=%d", sender.GetId())));
    EXPECT_TRUE(log.Contains(strprintf("Misbehaving: peer=%d: mutated block", sender.GetId())));
    EXPECT_TRUE(Download(sender).in_flight.empty());
    const auto counters{PeerManagerTestAccess::GetCounters(*m_peerman)};
    EXPECT_EQ(counters.blocks_in_flight, 0u);
    EXPECT_EQ(counters.downloading_from, 0);
    EXPECT_FALSE(HaveData(hash));
    Send(sender);
    EXPECT_TRUE(sender.m_disconnect);
}

TEST_F(BlocksTest, BlockIsForcedOnlyWhenRequested)
{
    // Side blocks with less work than the tip: validation stores one only when it was asked for.
    const CBlockIndex* fork{m_chain[m_chain.size() - 3]};
    for (const bool requested : {false, true}) {
        const CBlock block{TestMineBlock(*fork, m_node->params.GetConsensus(), RegtestNodeScript(4), {},
                                         {.salt = requested ? 1 : 2})};
        const uint256 hash{GetBlockIdentity(block)};
        CNode& sender{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
        if (requested) {
            const CBlockIndex* index{WITH_LOCK(::cs_main, return m_node->chainman->m_blockman.AddToBlockIndex(
                                                                  block, m_node->chainman->m_best_header))};
            InFlight(sender, index);
        }
        Receive(sender, "block", BlockPayload(block));
        EXPECT_EQ(HaveData(hash), requested);
        EXPECT_TRUE(Download(sender).in_flight.empty());
        EXPECT_FALSE(sender.m_disconnect);
        EXPECT_EQ(m_node->Tip(), m_chain.back());
    }
    EXPECT_EQ(PeerManagerTestAccess::GetCounters(*m_peerman).blocks_in_flight, 0u);
}

TEST_F(BlocksTest, NewBlockFromPeerIsConnectedAndFreesEveryRequest)
{
    const CBlock block{TestMineBlock(*m_chain.back(), m_node->params.GetConsensus(), RegtestNodeScript(5))};
    const CBlockIndex* index{WITH_LOCK(::cs_main, return m_node->chainman->m_blockman.AddToBlockIndex(
                                                          block, m_node->chainman->m_best_header))};
    CNode& a{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& b{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    InFlight(a, index);
    InFlight(b, index);
    Receive(a, "block", BlockPayload(block));
    EXPECT_EQ(m_node->Tip(), index);
    EXPECT_EQ(a.m_last_block_time.load(), GetTime<std::chrono::seconds>());
    const auto counters{PeerManagerTestAccess::GetCounters(*m_peerman)};
    EXPECT_EQ(counters.blocks_in_flight, 0u);
    EXPECT_EQ(counters.downloading_from, 0);
}

TEST_F(BlocksTest, FetchBlockTextsAndMovedRequest)
{
    const auto ahead{Headers(m_chain.back(), 2)};
    const uint256 hash{ahead[0]->GetBlockHash()};
    CNode& a{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& b{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& old{Peer(ConnectionType::INBOUND, NODE_NETWORK | NODE_BLAKE2B)};
    CNode& leaving{Peer(ConnectionType::INBOUND)};
    leaving.m_disconnect = true;
    InFlight(a, ahead[0]);

    struct Case {
        NodeId id;
        std::optional<std::string> want;
    };
    const Case cases[]{
        {999, "Peer does not exist"},
        {old.GetId(), "Pre-SegWit peer"},
        {a.GetId(), "Already requested from this peer"},
    };
    ClearSent();
    for (const Case& c : cases) {
        EXPECT_EQ(m_peerman->FetchBlock(c.id, hash, ahead[0]), c.want) << c.id;
    }
    EXPECT_EQ(m_peerman->FetchBlock(leaving.GetId(), ahead[1]->GetBlockHash(), nullptr), "Peer not fully connected");
    EXPECT_TRUE(Sent(a, "getdata").empty());
    EXPECT_TRUE(Sent(old, "getdata").empty());
    EXPECT_TRUE(Sent(leaving, "getdata").empty());
    EXPECT_EQ(Download(a).in_flight, (std::vector<const CBlockIndex*>{ahead[0]}));

    // b takes the request over from a.
    LogCapture log;
    EXPECT_EQ(m_peerman->FetchBlock(b.GetId(), hash, ahead[0]), std::nullopt);
    EXPECT_EQ(SentInvs(b, "getdata"), (std::vector<CInv>{CInv{INV_WITNESS_BLOCK, hash}}));
    EXPECT_TRUE(Download(a).in_flight.empty());
    EXPECT_EQ(Download(b).in_flight, (std::vector<const CBlockIndex*>{ahead[0]}));
    EXPECT_TRUE(log.Contains(strprintf("Requesting block %s from peer=%d", hash.ToString(), b.GetId())));

    // Without an index entry the request is sent but not tracked.
    EXPECT_EQ(m_peerman->FetchBlock(a.GetId(), ahead[1]->GetBlockHash(), nullptr), std::nullopt);
    EXPECT_EQ(SentInvs(a, "getdata").size(), 1u);
    EXPECT_TRUE(Download(a).in_flight.empty());

    m_node->chainman->m_blockman.m_importing = true;
    EXPECT_EQ(m_peerman->FetchBlock(a.GetId(), hash, ahead[0]), "Loading blocks ...");
    m_node->chainman->m_blockman.m_importing = false;
}

TEST_F(BlocksTest, HistoricalBlocksFillTheRoomLeftBySnapshotBlocks)
{
    // Blocks 11 to 40 are headers only; a snapshot chainstate is active at 30 while the chainstate
    // validated from genesis stands at 10.
    const auto ahead{Headers(m_chain.back(), 30)};
    CBlockIndex* base{ahead[19]};
    ASSERT_EQ(base->nHeight, 30);
    {
        LOCK(::cs_main);
        Chainstate& background{m_node->chainman->ActiveChainstate()};
        Chainstate& snapshot{m_node->chainman->AddChainstate(base->GetBlockHash())};
        snapshot.m_chain.RebuildToTip(base);
        ASSERT_TRUE(m_node->chainman->BackgroundSyncInProgress());
        ASSERT_EQ(m_node->chainman->GetBackgroundSyncTip(), background.m_chain.Tip());
    }
    // A peer whose best chain leaves ours below the base.
    const auto side{Headers(m_chain[5], 40, 9)};

    CNode& with_base{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& without_base{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Has(with_base, ahead.back());
    Has(without_base, side.back());
    LogCapture log;
    ClearSent();
    Send(with_base);
    Send(without_base);

    const auto invs{SentInvs(with_base, "getdata")};
    ASSERT_EQ(invs.size(), 16u);
    // First the ten blocks above the base, then six of history above the background tip.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(invs[i].hash, ahead[20 + i]->GetBlockHash()) << i;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(invs[10 + i].hash, ahead[i]->GetBlockHash()) << i;

    EXPECT_TRUE(Sent(without_base, "getdata").empty());
    EXPECT_TRUE(log.Contains(strprintf(
        "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.",
        without_base.GetId())));
}

// Announcements.

TEST_F(BlocksTest, ReorganisationAnnouncesByHeadersWhenTheyConnectElseByInv)
{
    // A branch of nine blocks from height 5 overtakes the ten-block chain.
    CBlockIndex* fork_point{m_chain[5]};
    std::vector<CBlockIndex*> branch;
    for (int i = 0; i < 9; ++i) {
        branch.push_back(NotNull(m_node->Mine(1, RegtestNodeScript(6), i == 0 ? fork_point : branch.back(), 0, 77)));
    }
    ASSERT_EQ(m_node->Tip(), branch.back());

    CNode& has_parent{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& has_neither{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& plain{Peer(ConnectionType::INBOUND)};
    Receive(has_parent, "sendheaders");
    Receive(has_neither, "sendheaders");
    // The oldest queued block is the branch's second; its parent is the branch's first.
    Has(has_parent, branch[0]);
    Has(has_neither, m_chain[4]);
    Has(plain, branch[0]);

    TipUpdated(branch.back(), fork_point, /*ibd=*/false);
    ClearSent();
    for (CNode* node : {&has_parent, &has_neither, &plain}) Send(*node);

    const auto headers_msgs{Sent(has_parent, "headers")};
    ASSERT_EQ(headers_msgs.size(), 1u);
    DataStream s{headers_msgs[0].data};
    std::vector<uint256> got;
    for (uint64_t n{ReadCompactSize(s)}; n > 0; --n) {
        CBlockHeader header;
        s >> header;
        EXPECT_EQ(ReadCompactSize(s), 0u);
        got.push_back(GetBlockIdentity(header));
    }
    std::vector<uint256> want;
    for (size_t i = 1; i < branch.size(); ++i) want.push_back(branch[i]->GetBlockHash());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Sent(has_parent, "inv").empty());
    EXPECT_EQ(Download(has_parent).best_header_sent, branch.back());

    for (const CNode* node : {&has_neither, &plain}) {
        EXPECT_TRUE(Sent(*node, "headers").empty());
        EXPECT_EQ(SentInvs(*node, "inv"), (std::vector<CInv>{CInv{INV_BLOCK, branch.back()->GetBlockHash()}}));
    }

    // The queue is emptied by the send step: nothing goes out twice.
    ClearSent();
    for (CNode* node : {&has_parent, &has_neither, &plain}) Send(*node);
    for (const CNode* node : {&has_parent, &has_neither, &plain}) {
        EXPECT_TRUE(Sent(*node, "headers").empty());
        EXPECT_TRUE(Sent(*node, "inv").empty());
    }
}

TEST_F(BlocksTest, NothingIsQueuedInInitialDownloadButTheTipIsStored)
{
    CNode& node{Peer(ConnectionType::INBOUND)};
    Receive(node, "sendheaders");
    Has(node, m_chain[9]);
    // The tip time decides whether limited peers are enough: an old tip asks for full ones.
    m_peerman->SetBestBlockInfo(0, 0s);
    ASSERT_EQ(m_peerman->DesiredServiceFlags(ServiceFlags(LIMITED_SERVICES)), ServiceFlags(NODE_NETWORK | NODE_WITNESS));

    TipUpdated(m_chain.back(), m_chain[9], /*ibd=*/true);
    ClearSent();
    Send(node);
    EXPECT_TRUE(Sent(node, "headers").empty());
    EXPECT_TRUE(Sent(node, "inv").empty());
    EXPECT_EQ(m_peerman->DesiredServiceFlags(ServiceFlags(LIMITED_SERVICES)), ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS));

    // The height went into the version message of the next connection.
    CNode& next{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto versions{Sent(next, "version")};
    ASSERT_EQ(versions.size(), 1u);
    DataStream v{versions[0].data};
    int32_t version;
    uint64_t services, your_services, my_services, nonce;
    int64_t time;
    std::array<uint8_t, 18> your_addr, my_addr;
    std::string agent;
    int32_t height;
    v >> version >> services >> time >> your_services >> your_addr >> my_services >> my_addr >> nonce >> agent >> height;
    EXPECT_EQ(height, m_chain.back()->nHeight);

    // Out of initial download the same tip change is announced.
    TipUpdated(m_chain.back(), m_chain[9], /*ibd=*/false);
    ClearSent();
    Send(node);
    EXPECT_EQ(Sent(node, "headers").size(), 1u);
}

TEST_F(BlocksTest, SendheadersOnlyOnceThePeerHasAUsefulChain)
{
    struct Case {
        int32_t version;
        bool sent;
    };
    for (const Case c : {Case{70016, true}, Case{70012, true}, Case{70011, false}}) {
        CNode& node{Peer(ConnectionType::INBOUND, FULL_SERVICES, c.version)};
        ClearSent();
        Send(node);
        EXPECT_TRUE(Sent(node, "sendheaders").empty()) << c.version;
        // The minimum chain work is zero here: any block the peer has beats it.
        Has(node, m_chain[1]);
        Send(node);
        Send(node);
        EXPECT_EQ(Sent(node, "sendheaders").size(), c.sent ? 1u : 0u) << c.version;
    }
}

TEST_F(BlocksTest, BlockCheckedPunishesOnlyWhereDue)
{
    const CBlock block{TestMineBlock(*m_chain.back(), m_node->params.GetConsensus(), RegtestNodeScript(8))};
    const uint256 hash{GetBlockIdentity(block)};
    struct Case {
        ConnectionType type;
        bool full_block;
        bool disconnected;
    };
    const Case cases[]{
        {ConnectionType::INBOUND, true, false},
        {ConnectionType::OUTBOUND_FULL_RELAY, true, true},
        {ConnectionType::OUTBOUND_FULL_RELAY, false, false},
    };
    BlockValidationState invalid;
    invalid.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount");
    for (const Case& c : cases) {
        CNode& sender{Peer(c.type)};
        PeerManagerTestAccess::AddBlockSource(*m_peerman, hash, sender.GetId(), c.full_block);
        m_signals->BlockChecked(block, invalid);
        EXPECT_EQ(sender.m_disconnect.load(), c.disconnected) << int(c.type) << c.full_block;
        EXPECT_EQ(Download(sender).block_sources, 0u);
    }

    // A sender that is gone is not looked for; a valid block and an error only drop the entry.
    CNode& gone{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    PeerManagerTestAccess::AddBlockSource(*m_peerman, hash, gone.GetId(), true);
    const NodeId gone_id{gone.GetId()};
    Remove(gone);
    m_signals->BlockChecked(block, invalid);
    EXPECT_EQ(PeerManagerTestAccess::GetBlockDownload(*m_peerman, gone_id).block_sources, 0u);
    BlockValidationState error;
    error.Error("disk");
    for (const BlockValidationState& state : {BlockValidationState{}, error}) {
        CNode& sender{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
        PeerManagerTestAccess::AddBlockSource(*m_peerman, hash, sender.GetId(), true);
        m_signals->BlockChecked(block, state);
        EXPECT_FALSE(sender.m_disconnect);
        EXPECT_EQ(Download(sender).block_sources, 0u);
    }
}

TEST_F(BlocksTest, ASetAsideBlockIsAskedForAgainFromThePeersThatHaveIt)
{
    // A stored branch block of the tip's work, whose transactions the download walk has passed.
    CBlockIndex* side{NotNull(m_node->Mine(1, RegtestNodeScript(6), m_chain[9], /*kind=*/0, /*salt=*/6))};
    ASSERT_EQ(m_node->Tip(), m_chain.back());
    CNode& has{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& other{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Has(has, side);
    Has(other, m_chain[5]);
    ClearSent();
    Send(has);
    EXPECT_TRUE(Sent(has, "getdata").empty());
    EXPECT_EQ(Download(has).last_common_block, side);
    const CBlockIndex* other_common{Download(other).last_common_block};

    // Its stored copy set aside: only the peer whose chain holds it walks from below it again.
    {
        LOCK(::cs_main);
        ASSERT_TRUE(m_node->chainman->SetAsideStoredBlock(*side));
        m_peerman->RequestBlockAgain(*side, Untranslated(NO_PEER));
    }
    EXPECT_EQ(Download(has).last_common_block, m_chain[9]);
    EXPECT_EQ(Download(other).last_common_block, other_common);
    ClearSent();
    Send(has);
    EXPECT_EQ(SentInvs(has, "getdata"), (std::vector<CInv>{CInv{INV_WITNESS_BLOCK, side->GetBlockHash()}}));
    // Once stored again, nothing more is asked for it.
    EXPECT_EQ(PeerManagerTestAccess::LostBlocks(*m_peerman), std::vector<uint256>{side->GetBlockHash()});
    {
        LOCK(::cs_main);
        side->nStatus |= BLOCK_HAVE_DATA;
    }
    PeerManagerTestAccess::SetSyncStarted(*m_peerman, other.GetId());
    ClearSent();
    Send(other);
    EXPECT_TRUE(SentLocatorStarts(other).empty());
    EXPECT_TRUE(PeerManagerTestAccess::LostBlocks(*m_peerman).empty());
}

TEST_F(BlocksTest, ASetAsideBlockIsAskedOfEachPeerByWhatItIsKnownToHave)
{
    CBlockIndex* side{LoseSideBlock()};
    const std::vector<CBlockIndex*> deep{Headers(side, 300)};
    enum class Known { NOTHING, THE_BLOCK, OTHER_BRANCH, FAR_ABOVE };
    enum class Asked { BLOCK, HEADERS, NOTHING };
    struct Case {
        const char* name;
        ConnectionType type;
        uint64_t services;
        Known known;
        Asked asked;
    };
    const Case cases[]{
        {"outbound peer that has it", ConnectionType::OUTBOUND_FULL_RELAY, FULL_SERVICES, Known::THE_BLOCK, Asked::BLOCK},
        {"block-relay-only peer that has it", ConnectionType::BLOCK_RELAY_ONLY, FULL_SERVICES, Known::THE_BLOCK, Asked::BLOCK},
        {"inbound peer that has it", ConnectionType::INBOUND, FULL_SERVICES, Known::THE_BLOCK, Asked::BLOCK},
        {"manual peer that has it", ConnectionType::MANUAL, FULL_SERVICES, Known::THE_BLOCK, Asked::BLOCK},
        {"limited peer near its best", ConnectionType::INBOUND, LIMITED_SERVICES, Known::THE_BLOCK, Asked::BLOCK},
        {"peer that shares the tip", ConnectionType::OUTBOUND_FULL_RELAY, FULL_SERVICES, Known::NOTHING, Asked::HEADERS},
        {"inbound peer that shares the tip", ConnectionType::INBOUND, FULL_SERVICES, Known::NOTHING, Asked::HEADERS},
        {"peer on the other branch", ConnectionType::OUTBOUND_FULL_RELAY, FULL_SERVICES, Known::OTHER_BRANCH, Asked::HEADERS},
        {"limited peer sharing the tip", ConnectionType::INBOUND, LIMITED_SERVICES, Known::NOTHING, Asked::HEADERS},
        {"limited peer 300 blocks above it", ConnectionType::INBOUND, LIMITED_SERVICES, Known::FAR_ABOVE, Asked::NOTHING},
        {"full peer 300 blocks above it", ConnectionType::INBOUND, FULL_SERVICES, Known::FAR_ABOVE, Asked::BLOCK},
        {"peer that serves no blocks", ConnectionType::INBOUND, NODE_WITNESS | NODE_BLAKE2B, Known::THE_BLOCK, Asked::NOTHING},
        {"peer without witness data", ConnectionType::INBOUND, NODE_NETWORK | NODE_BLAKE2B, Known::THE_BLOCK, Asked::NOTHING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode& node{Peer(c.type, c.services)};
        // Its own headers sync is under way: every "getheaders" sent is one for the lost block.
        PeerManagerTestAccess::SetSyncStarted(*m_peerman, node.GetId());
        if (c.known == Known::THE_BLOCK) Has(node, m_above);
        if (c.known == Known::OTHER_BRANCH) Has(node, m_chain.back());
        if (c.known == Known::FAR_ABOVE) Has(node, deep.back());
        ClearSent();
        Send(node);
        EXPECT_EQ(TimesAsked(node, side), c.asked == Asked::BLOCK ? 1u : 0u);
        const std::vector<uint256> from_parent{side->pprev->GetBlockHash()};
        EXPECT_EQ(SentLocatorStarts(node), c.asked == Asked::HEADERS ? from_parent : std::vector<uint256>{});
        // Each is asked once; the block stays in flight from the one that has it.
        ClearSent();
        Send(node);
        EXPECT_EQ(TimesAsked(node, side), 0u);
        EXPECT_TRUE(Sent(node, "getheaders").empty());
        EXPECT_EQ(InFlightFrom(node, side), c.asked == Asked::BLOCK);
        Remove(node);
    }
}

TEST_F(BlocksTest, APeerConnectingAfterTheLossIsAskedForItsHeadersOnceItsHandshakeIsDone)
{
    CBlockIndex* side{LoseSideBlock()};
    const NodeId id{m_next_id++};
    CNode& node{AddPeer(id, ConnectionType::OUTBOUND_FULL_RELAY,
                        CAddress{CService{LookupNumeric("1.2.3.4", 0), static_cast<uint16_t>(20000 + id)}, NODE_NETWORK}, 0xb10c00 + id)};
    ClearSent();
    Send(node);
    EXPECT_TRUE(Sent(node, "getheaders").empty()) << "no headers asked before the handshake";
    Receive(node, "version", VersionPayload({.services = FULL_SERVICES, .nonce = 0x77u + static_cast<uint64_t>(id), .height = 10}));
    Receive(node, "verack");
    PeerManagerTestAccess::SetSyncStarted(*m_peerman, node.GetId());
    ClearSent();
    Send(node);
    EXPECT_EQ(SentLocatorStarts(node), std::vector<uint256>{side->pprev->GetBlockHash()});

    // Once its chain is known to hold the block (by its headers, or here an announcement), it is
    // asked for the block.
    Has(node, m_above);
    ClearSent();
    Send(node);
    EXPECT_EQ(TimesAsked(node, side), 1u);
}

TEST_F(BlocksTest, APeerThatDeclinesOrStaysSilentIsFollowedByTheNextThatHasTheBlock)
{
    CBlockIndex* side{LoseSideBlock()};
    CNode& declines{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& silent{Peer(ConnectionType::INBOUND)};
    CNode& last{Peer(ConnectionType::BLOCK_RELAY_ONLY)};
    for (CNode* node : {&declines, &silent, &last}) Has(*node, m_above);
    ClearSent();
    Send(declines);
    Send(silent);
    EXPECT_EQ(TimesAsked(declines, side), 1u);
    EXPECT_EQ(TimesAsked(silent, side), 0u) << "one peer at a time";

    // "notfound": never asked again, neither here nor by the download walk; the next is asked at once.
    LogCapture log;
    Receive(declines, "notfound", NotFoundPayload(side->GetBlockHash()));
    EXPECT_TRUE(log.Contains(strprintf("peer=%d does not have block %s, set aside as damaged: it is asked of the next peer that has it",
                                       declines.GetId(), side->GetBlockHash().ToString())));
    EXPECT_FALSE(InFlightFrom(declines, side));
    ClearSent();
    Send(declines);
    EXPECT_EQ(TimesAsked(declines, side), 0u);
    Send(silent);
    EXPECT_EQ(TimesAsked(silent, side), 1u);

    // A "notfound" of a block it was not asked for changes nothing.
    Receive(last, "notfound", NotFoundPayload(side->GetBlockHash()));
    EXPECT_TRUE(InFlightFrom(silent, side));

    // Silent for the request timeout: the next is asked too, and the first request stays.
    const auto asked{GetTime<std::chrono::microseconds>()};
    SetMockTimeMicros(asked + 30s - 1us);
    ClearSent();
    Send(last);
    EXPECT_EQ(TimesAsked(last, side), 0u);
    SetMockTimeMicros(asked + 30s);
    Send(last);
    EXPECT_EQ(TimesAsked(last, side), 1u);
    EXPECT_TRUE(log.Contains(strprintf("Requesting block %s (%d), set aside as damaged, from peer=%d too: no earlier peer sent it in time",
                                       side->GetBlockHash().ToString(), side->nHeight, last.GetId())));
    EXPECT_TRUE(InFlightFrom(silent, side));
    EXPECT_FALSE(silent.m_disconnect);

    // A peer that leaves with the block in flight hands it on at once.
    Remove(silent);
    Remove(last);
    CNode& next{Peer(ConnectionType::OUTBOUND_FULL_RELAY)};
    Has(next, m_above);
    ClearSent();
    Send(next);
    EXPECT_EQ(TimesAsked(next, side), 1u);
}

TEST_F(BlocksTest, TheWaitForASetAsideBlockEndsInAStopOnlyWhenNoConnectedPeerHasIt)
{
    CBlockIndex* side{LoseSideBlock()};
    const uint256 hash{side->GetBlockHash()};
    enum class Peer { NONE, HAS_IT_IN_FLIGHT, HAS_IT_NOT_YET_ASKED, HEADERS_ASKED, DECLINED, LIMITED_FAR_BELOW };
    struct Case {
        const char* name;
        Peer peer;
        bool stops;
    };
    const std::vector<CBlockIndex*> deep{Headers(m_above, 300)};
    const Case cases[]{
        {"no peer", Peer::NONE, true},
        {"a peer with it in flight", Peer::HAS_IT_IN_FLIGHT, false},
        {"a peer that has it, not yet asked", Peer::HAS_IT_NOT_YET_ASKED, false},
        {"a peer asked for its headers that never answered", Peer::HEADERS_ASKED, true},
        {"a peer that declined it", Peer::DECLINED, true},
        {"a limited peer far above it", Peer::LIMITED_FAR_BELOW, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LOCK(::cs_main);
            m_peerman->RequestBlockAgain(*side, Untranslated(NO_PEER));
        }
        CNode* node{nullptr};
        if (c.peer != Peer::NONE) {
            node = &BlocksTest::Peer(ConnectionType::INBOUND, c.peer == Peer::LIMITED_FAR_BELOW ? LIMITED_SERVICES : FULL_SERVICES);
            PeerManagerTestAccess::SetSyncStarted(*m_peerman, node->GetId());
            if (c.peer == Peer::LIMITED_FAR_BELOW) Has(*node, deep.back());
            if (c.peer == Peer::HAS_IT_IN_FLIGHT || c.peer == Peer::DECLINED || c.peer == Peer::HAS_IT_NOT_YET_ASKED) {
                Has(*node, m_above);
            }
            if (c.peer != Peer::HAS_IT_NOT_YET_ASKED) Send(*node);
            if (c.peer == Peer::DECLINED) Receive(*node, "notfound", NotFoundPayload(hash));
        }
        const size_t fatal{FatalCount()};
        PeerManagerTestAccess::EndLostBlockWait(*m_peerman, hash);
        ASSERT_EQ(FatalCount(), fatal + (c.stops ? 1 : 0));
        if (c.stops) {
            EXPECT_EQ(m_node->notifications.Fatal().back(), NO_PEER);
        }
        EXPECT_EQ(PeerManagerTestAccess::LostBlocks(*m_peerman).empty(), c.stops);
        if (node) Remove(*node);
    }
}

TEST_F(BlocksTest, TheWaitForASetAsideBlockEndsQuietlyWhenTheBestChainNoLongerNeedsIt)
{
    // Without the header above it, the branch is not the best chain.
    CBlockIndex* side{LoseSideBlock(/*above=*/false)};
    LogCapture log;
    PeerManagerTestAccess::EndLostBlockWait(*m_peerman, side->GetBlockHash());
    EXPECT_EQ(FatalCount(), 0u);
    EXPECT_TRUE(PeerManagerTestAccess::LostBlocks(*m_peerman).empty());
    EXPECT_TRUE(log.Contains(strprintf("Block %s at height 10, set aside as damaged, is not on the best chain and no connected peer has "
                                       "it: it is no longer asked for",
                                       side->GetBlockHash().ToString())));

    // Marked invalid while it waits: given up as well.
    {
        LOCK(::cs_main);
        m_peerman->RequestBlockAgain(*side, Untranslated(NO_PEER));
        side->nStatus |= BLOCK_FAILED_VALID;
    }
    PeerManagerTestAccess::EndLostBlockWait(*m_peerman, side->GetBlockHash());
    EXPECT_EQ(FatalCount(), 0u);
    EXPECT_TRUE(PeerManagerTestAccess::LostBlocks(*m_peerman).empty());
    LOCK(::cs_main);
    side->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID);
}

TEST_F(BlocksTest, ConnectedBlocksKeepTheTipUpdateTime)
{
    // The stale-tip check reads the time of the last connected block, of any chainstate; had no
    // block connected, its first look would start the clock at its own time and see no stale tip.
    const auto block{std::make_shared<CBlock>()};
    ASSERT_TRUE(m_node->chainman->m_blockman.ReadBlock(*block, *m_chain.back()));
    Connected(kernel::ChainstateRole::BACKGROUND, block, m_chain.back());
    SetMockTime(GetTime() + 3 * 60 + 1);
    LogCapture log;
    m_peerman->CheckForStaleTipAndEvictPeers();
    EXPECT_TRUE(log.Contains("Potential stale tip detected, will try using extra outbound peer (last tip update: 181 seconds ago)"));
}

} // namespace net_processing_blocks_tests

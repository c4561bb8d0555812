// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/semaphore.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>

namespace {

constexpr int64_t PEERMAN_INV_T0{1'900'000'000};

/** A peer manager over an empty regtest chain with inbound peers that have finished the handshake. */
class PeermanInvTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    const SelectedChain m_chain{ChainType::REGTEST};
    TestChainmanEnv m_env;
    std::unique_ptr<TestChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<BanMan> m_banman;
    node::Warnings m_warnings;
    CSemaphore m_sem{100};
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<PeerManager> m_peerman;
    std::atomic<bool> m_interrupt{false};
    NodeId m_next_id{0};
    bool m_saved_log_ips{g_log_ips};

    void SetUp() override
    {
        SetMockTime(PEERMAN_INV_T0);
        GetLogger().EnableCategory(VLog::NET);
        g_log_ips = false;
        m_chainman = m_env.Make();
        WITH_LOCK(::cs_main, m_chainman->InitializeChainstate(nullptr));
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_banman = std::make_unique<BanMan>(m_env.dir / "banlist", nullptr, 86400);
        m_connman = std::make_unique<CConnman>(0x61, 0x62, m_addrman, m_netgroup, Params());
        PeerManager::Options opts;
        opts.deterministic_rng = true;
        m_peerman = PeerManager::Create(*m_connman, m_addrman, m_banman.get(), *m_chainman, *m_pool, m_warnings, opts);
        CConnman::Options copts;
        copts.m_msgproc = m_peerman.get();
        copts.m_max_automatic_connections = 125;
        copts.m_send_buffer_max_size = 10'000'000;
        m_connman->Init(copts);
    }

    void TearDown() override
    {
        m_connman.reset();
        m_peerman.reset();
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
        SetMockTime(0);
    }

    void Receive(CNode& node, const std::string& type, DataStream payload)
    {
        LOCK(g_msg_processing_mutex);
        m_peerman->ProcessMessage(node, type, payload, GetTime<std::chrono::microseconds>(), m_interrupt);
    }

    /** An inbound peer at a routable address of its own, past "verack". */
    CNode& Connected()
    {
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.3." + std::to_string(10 + id), 0), static_cast<uint16_t>(10000 + id)},
                            NODE_NETWORK};
        CNode* node{new CNode(id, nullptr, addr, 0, /*local_host_nonce=*/0xdef000 + id, CService{}, "", ConnectionType::INBOUND,
                              /*inbound_onion=*/false, 0)};
        ConnmanTestAccess::AddNode(*m_connman, *node);
        m_peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
        DataStream version;
        version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << GetTime() << uint64_t{0}
                << CNetAddr::V1(CService{}) << uint64_t{0} << CNetAddr::V1(CService{}) << uint64_t{0x7000 + static_cast<uint64_t>(id)}
                << std::string{"/Peer:1.0/"} << int32_t{0} << uint8_t{1};
        Receive(*node, "version", std::move(version));
        Receive(*node, "verack", DataStream{});
        EXPECT_TRUE(node->m_successfully_connected);
        return *node;
    }

    int Score(const CNode& node)
    {
        PeerSyncStats stats;
        EXPECT_TRUE(m_peerman->CopyNodeStats(node.GetId(), stats));
        return stats.m_misbehavior_score;
    }

    bool Send(CNode& node)
    {
        LOCK(g_msg_processing_mutex);
        return m_peerman->SendMessages(&node);
    }
};

TEST_F(PeermanInvTest, ItemCountLimitCheckedBeforeTheItems)
{
    // The block announced last shows that the whole list was read and handed on.
    const uint256 last_block{uint256::ONE};
    struct Case {
        const char* name;
        uint64_t count;    // the count the message states
        uint64_t written;  // the items that follow it
        bool punished;
        bool read_fails;
    };
    const Case cases[]{
        {"empty", 0, 0, false, false},
        {"one item", 1, 1, false, false},
        {"at the limit", 50'000, 50'000, false, false},
        // Over the limit: the count alone decides, no item follows it.
        {"one over", 50'001, 0, true, false},
        {"largest count", 0xffff'ffff'ffff'ffff, 0, true, false},
        // Within the limit but cut short: a read failure, not misbehaviour.
        {"truncated", 2, 1, false, true},
    };
    for (const Case& c : cases) {
        CNode& node{Connected()};
        DataStream payload;
        WriteCompactSize(payload, c.count);
        for (uint64_t i = 0; i < c.written; ++i) {
            // Transaction items before the last, which names a block.
            payload << (i + 1 == c.written ? CInv{INV_BLOCK, last_block} : CInv{INV_TX, uint256{static_cast<uint8_t>(i)}});
        }
        LogCapture log;
        if (c.read_fails) {
            EXPECT_THROW(Receive(node, "inv", std::move(payload)), std::ios_base::failure) << c.name;
        } else {
            EXPECT_NO_THROW(Receive(node, "inv", std::move(payload))) << c.name;
        }
        const std::string size_line{strprintf("Misbehaving: peer=%d: inv message size = %u", node.GetId(), c.count)};
        const std::string item_line{strprintf("got inv: block %s  new peer=%d", last_block.ToString(), node.GetId())};
        EXPECT_EQ(log.Contains(size_line), c.punished) << c.name << "\n" << log.Text();
        EXPECT_EQ(log.Contains(item_line), !c.punished && !c.read_fails && c.written > 0) << c.name << "\n" << log.Text();
        EXPECT_EQ(Score(node), c.punished ? 100 : 0) << c.name;

        // A punished peer is disconnected and discouraged at its next send step; the others stay.
        Send(node);
        EXPECT_EQ(node.m_disconnect.load(), c.punished) << c.name;
        EXPECT_EQ(m_banman->IsDiscouraged(node.m_addr), c.punished) << c.name;
    }
}

} // namespace

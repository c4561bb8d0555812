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
#include <test/util/peerman_fixture.h>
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
class PeermanInvTest : public ::testing::Test, protected PeermanFixture
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    const SelectedChain m_chain{ChainType::REGTEST};
    TestChainmanEnv m_env;
    std::unique_ptr<TestChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;

    void SetUp() override
    {
        SetMockTime(PEERMAN_INV_T0);
        m_chainman = m_env.Make();
        WITH_LOCK(::cs_main, m_chainman->InitializeChainstate(nullptr));
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_banman = std::make_unique<BanMan>(m_env.dir / "banlist", nullptr, 86400);
        CreatePeerman(*m_chainman, *m_pool, Params(), {.seed0 = 0x61, .seed1 = 0x62, .capture_messages = false});
    }

    void TearDown() override
    {
        Release();
        SetMockTime(0);
    }

    /** An inbound peer at a routable address of its own, past "verack". */
    CNode& Connected()
    {
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric("1.2.3." + std::to_string(10 + id), 0), static_cast<uint16_t>(10000 + id)},
                            NODE_NETWORK};
        CNode* node{&AddPeer(id, ConnectionType::INBOUND, addr, /*local_nonce=*/0xdef000 + id)};
        Receive(*node, "version", VersionPayload({.nonce = uint64_t{0x7000 + static_cast<uint64_t>(id)}}));
        Receive(*node, "verack", DataStream{});
        EXPECT_TRUE(node->m_successfully_connected);
        return *node;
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

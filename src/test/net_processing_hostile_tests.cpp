// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Hostile input fed in process to the peer manager: for every message type, a well-formed payload,
// every or many of its truncations, bit-flipped copies and random bytes, from peers in every stage
// of the handshake and of several connection types. Fixed seeds keep each run the same; the
// sanitizer builds are what make "no crash" mean "no memory or undefined-behaviour fault".

#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <consensus/validation.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/miner.h>
#include <test/util/peerman_fixture.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace net_processing_hostile_tests {

constexpr int HOSTILE_BLOCKS{8};

/** A seeded generator, so that every run feeds the same bytes. */
struct HostileRng {
    std::mt19937_64 gen;
    explicit HostileRng(uint64_t seed) : gen{seed} {}
    uint64_t Next() { return gen(); }
    uint64_t Range(uint64_t n) { return gen() % n; }
    uint256 Hash()
    {
        uint256 out;
        for (int i = 0; i < 32; ++i) out.data()[i] = static_cast<uint8_t>(gen());
        return out;
    }
};

/** Who sends the hostile messages: the connection type and how far its handshake went. */
struct HostileSender {
    ConnectionType type;
    bool version;
    bool verack;
    ServiceFlags our_services;
};

const HostileSender HOSTILE_SENDERS[]{
    {ConnectionType::INBOUND, false, false, ServiceFlags(NODE_NETWORK | NODE_WITNESS)},
    {ConnectionType::INBOUND, true, false, ServiceFlags(NODE_NETWORK | NODE_WITNESS)},
    {ConnectionType::INBOUND, true, true, ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLOOM | NODE_COMPACT_FILTERS)},
    {ConnectionType::INBOUND, true, true, ServiceFlags(NODE_NETWORK | NODE_WITNESS)},
    {ConnectionType::OUTBOUND_FULL_RELAY, true, true, ServiceFlags(NODE_NETWORK | NODE_WITNESS)},
    {ConnectionType::BLOCK_RELAY_ONLY, true, true, ServiceFlags(NODE_NETWORK | NODE_WITNESS)},
};

/** The peer manager over a short regtest chain of stored blocks with a mempool. */
class PeermanHostileTest : public ::testing::Test, protected PeermanFixture
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // No debug categories: the volume of lines would be most of the run's time.
    PeermanHostileTest() : PeermanFixture(std::vector<VLog::LogFlags>{}) {}

    const SelectedChain m_chain{ChainType::REGTEST};
    std::unique_ptr<TestChainstate> m_node;
    int64_t m_saved_expiry{GetSoftwareExpiry()};
    const CScript m_script{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};
    std::vector<std::shared_ptr<const CBlock>> m_blocks;

    void SetUp() override
    {
        SetSoftwareExpiry(0);
        m_node = std::make_unique<TestChainstate>(TestChainstate::Options{
            .coins = {.in_memory = true, .cache_bytes = 1 << 20}, .mock_time_after_genesis = 600});
        m_banman = std::make_unique<BanMan>(m_node->env.dir / "banlist", nullptr, 86400);
        ASSERT_TRUE(m_node->Start());
        for (int i = 0; i < HOSTILE_BLOCKS; ++i) {
            const CBlockIndex* tip{m_node->Tip()};
            auto block{std::make_shared<const CBlock>(TestMineBlock(*tip, m_node->env.params.GetConsensus(), m_script, {}, {}))};
            SetMockTime(std::max<int64_t>(GetTime(), block->GetBlockTime() + 60));
            ASSERT_TRUE(m_node->chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
            m_blocks.push_back(block);
        }
        CreatePeerman(*m_node->chainman, *m_node->mempool, Params(), {.seed0 = 0x68, .seed1 = 0x69});
    }

    void TearDown() override
    {
        Reset();
        m_node.reset();
        m_banman.reset();
        SetSoftwareExpiry(m_saved_expiry);
        SetMockTime(0);
    }

    /** A peer of this kind, at a routable address of its own. */
    CNode& Open(const HostileSender& sender)
    {
        const NodeId id{m_next_id++};
        const CAddress addr{CService{LookupNumeric(strprintf("1.%d.%d.7", 1 + id / 250, id % 250), 0),
                                     static_cast<uint16_t>(40000 + id % 20000)},
                            NODE_NETWORK};
        CNode& node{AddPeer(id, sender.type, addr, /*local_nonce=*/0x4057000 + id, {.our_services = sender.our_services})};
        if (!node.IsInboundConn()) Send(node);
        if (sender.version) {
            Receive(node, "version", VersionPayload({.nonce = static_cast<uint64_t>(0x4057 + id)}));
            if (sender.verack) {
                Receive(node, "wtxidrelay");
                Receive(node, "sendaddrv2");
                Receive(node, "verack");
                DataStream cmpct;
                cmpct << uint8_t{1} << uint64_t{2};
                Receive(node, "sendcmpct", std::move(cmpct));
            }
        }
        return node;
    }

    /** A well-formed payload of the type, built from the chain's real blocks where it can be. */
    DataStream Payload(const std::string& type, HostileRng& rng)
    {
        const CBlock& block{*m_blocks[rng.Range(m_blocks.size())]};
        const uint256 hash{GetBlockIdentity(block)};
        DataStream s;
        const auto tx{[&] {
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(rng.Hash()), 0});
            mtx.vin.back().scriptWitness.stack.push_back(std::vector<unsigned char>(72, 0x30));
            mtx.vout.emplace_back(10'000, m_script);
            return MakeTransactionRef(std::move(mtx));
        }};
        const auto addrs{[&] {
            std::vector<CAddress> out;
            for (int i = 0; i < 3; ++i) {
                out.emplace_back(CService{LookupNumeric(strprintf("20.%d.1.1", 1 + rng.Range(200)), 8333)},
                                 ServiceFlags(NODE_NETWORK | NODE_WITNESS), NodeSeconds{std::chrono::seconds{GetTime() - 60}});
            }
            return out;
        }};
        if (type == "version") {
            s = VersionPayload({.nonce = rng.Next()});
        } else if (type == "addr") {
            const auto entries{addrs()};
            s << CAddress::V1_NETWORK(entries);
        } else if (type == "addrv2") {
            const auto entries{addrs()};
            s << CAddress::V2_NETWORK(entries);
        } else if (type == "inv" || type == "getdata" || type == "notfound") {
            s << std::vector<CInv>{CInv{INV_BLOCK, hash}, CInv{INV_WTX, rng.Hash()}, CInv{INV_TX, rng.Hash()}};
        } else if (type == "getblocks" || type == "getheaders") {
            s << int32_t{70016} << std::vector<uint256>{hash, GetBlockIdentity(*m_blocks.front())} << uint256{};
        } else if (type == "tx") {
            s << TX_WITH_WITNESS(*tx());
        } else if (type == "headers") {
            WriteCompactSize(s, 2);
            for (const auto& b : {m_blocks.back(), m_blocks.front()}) {
                s << b->GetBlockHeader();
                WriteCompactSize(s, 0);
            }
        } else if (type == "block") {
            s << TX_WITH_WITNESS(block);
        } else if (type == "ping" || type == "pong") {
            s << rng.Next();
        } else if (type == "filterload") {
            s << std::vector<unsigned char>(64, 0xa5) << uint32_t{5} << uint32_t{7} << uint8_t{1};
        } else if (type == "filteradd") {
            s << std::vector<unsigned char>(20, 0x5a);
        } else if (type == "feefilter") {
            s << int64_t{1000};
        } else if (type == "sendcmpct") {
            s << uint8_t{1} << uint64_t{2};
        } else if (type == "cmpctblock") {
            s << CBlockHeaderAndShortTxIDs{block, rng.Next()};
        } else if (type == "getblocktxn") {
            s << BlockTxnRequest{hash, {0}};
        } else if (type == "blocktxn") {
            const std::vector<CTransactionRef> txs{tx(), block.vtx[0]};
            s << hash << TX_WITH_WITNESS(txs);
        } else if (type == "getcfilters" || type == "getcfheaders") {
            s << uint8_t{0} << uint32_t{1} << hash;
        } else if (type == "getcfcheckpt") {
            s << uint8_t{0} << hash;
        } else if (type == "cfilter" || type == "cfheaders" || type == "cfcheckpt") {
            s << uint8_t{0} << hash << std::vector<uint256>{rng.Hash()};
        } else if (type == "merkleblock") {
            s << block.GetBlockHeader() << uint32_t{1} << std::vector<uint256>{block.vtx[0]->GetHash().ToUint256()}
              << std::vector<unsigned char>{1};
        } else if (type == "sendtxrcncl") {
            s << uint32_t{1} << rng.Next();
        }
        // Everything else ("verack", "getaddr", "mempool", "filterclear", "sendheaders", "sendaddrv2",
        // "wtxidrelay" and unknown types) has an empty payload.
        return s;
    }

    /** The hostile variants of a payload: itself, truncations, bit flips and random bytes. */
    static std::vector<std::vector<unsigned char>> Variants(const DataStream& good, HostileRng& rng)
    {
        const std::vector<unsigned char> bytes{UCharCast(good.data()), UCharCast(good.data() + good.size())};
        std::vector<std::vector<unsigned char>> out{bytes};
        // Every cut of a short payload; of a long one, cuts near the front (counts and lengths) and
        // spread over the rest.
        std::vector<size_t> cuts;
        for (size_t n = 0; n < bytes.size() && n < 48; ++n) cuts.push_back(n);
        for (int i = 0; i < 12 && bytes.size() > 48; ++i) cuts.push_back(48 + rng.Range(bytes.size() - 48));
        for (size_t n : cuts) out.emplace_back(bytes.begin(), bytes.begin() + n);
        for (int i = 0; i < 8 && !bytes.empty(); ++i) {
            auto flipped{bytes};
            for (int f = 0; f < 1 + i % 3; ++f) flipped[rng.Range(flipped.size())] ^= uint8_t(1u << rng.Range(8));
            out.push_back(std::move(flipped));
        }
        for (int i = 0; i < 6; ++i) {
            std::vector<unsigned char> noise(rng.Range(160));
            for (auto& b : noise) b = static_cast<unsigned char>(rng.Next());
            // Large counts at the front, which must never size an allocation.
            if (i % 2 && !noise.empty()) noise[0] = static_cast<unsigned char>(0xfd + rng.Range(3));
            out.push_back(std::move(noise));
        }
        return out;
    }
};

TEST_F(PeermanHostileTest, EveryMessageTypeMalformedFromEveryKindOfPeer)
{
    std::vector<std::string> types{KNOWN_MESSAGE_TYPES.begin(), KNOWN_MESSAGE_TYPES.end()};
    types.emplace_back("unknowntype");
    std::vector<CNode*> peers;
    for (const auto& sender : HOSTILE_SENDERS) peers.push_back(&Open(sender));

    std::map<std::string, int> decoding_failures;
    int fed{0};
    int replaced{0};
    for (const uint64_t seed : {0x114a, 0x114b}) {
        HostileRng rng{seed};
        for (const std::string& type : types) {
            for (const auto& payload : Variants(Payload(type, rng), rng)) {
                const size_t which{rng.Range(peers.size())};
                CNode& node{*peers[which]};
                DataStream s{payload};
                try {
                    Receive(node, type, std::move(s));
                } catch (const std::exception&) {
                    // What the message loop logs and then goes on from.
                    ++decoding_failures[type];
                } catch (...) {
                    ADD_FAILURE() << "an exception of no standard type from \"" << type << "\"";
                }
                Send(node);
                ++fed;
                if (node.m_disconnect) {
                    Remove(node);
                    peers[which] = &Open(HOSTILE_SENDERS[which]);
                    ++replaced;
                }
            }
        }
    }
    EXPECT_GT(fed, 1000);
    // Truncated payloads of types with fields were read and refused, never taken as whole.
    for (const char* type : {"version", "addr", "inv", "getheaders", "tx", "headers", "block", "cmpctblock", "getblocktxn"}) {
        EXPECT_GT(decoding_failures[type], 0) << type;
    }
    // Peers that misbehaved were marked and let go; the others stayed.
    EXPECT_GT(replaced, 0);

    // The node keeps serving: a new peer completes its handshake and its ping is answered.
    CNode& honest{Open(HOSTILE_SENDERS[3])};
    ASSERT_TRUE(honest.m_successfully_connected);
    ClearSent();
    DataStream ping;
    ping << uint64_t{0x9119};
    Receive(honest, "ping", std::move(ping));
    const auto pongs{Sent(honest, "pong")};
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(DataStream{pongs[0].data}.size(), 8u);
    uint64_t nonce{0};
    DataStream{pongs[0].data} >> nonce;
    EXPECT_EQ(nonce, 0x9119u);
    EXPECT_EQ(WITH_LOCK(::cs_main, return m_node->chainstate->m_chain.Height()), HOSTILE_BLOCKS);
}

TEST_F(PeermanHostileTest, OversizedCountsAreRefusedBeforeTheItems)
{
    // A count just above each limit and no items: the peer is marked (or let go) without a read
    // failure, so the count alone decided.
    struct Case {
        const char* type;
        uint64_t count;
    };
    const Case cases[]{{"inv", 50'001}, {"getdata", 50'001}, {"addr", 1'001}, {"addrv2", 1'001}, {"headers", 2'001}};
    for (const Case& c : cases) {
        CNode& node{Open(HOSTILE_SENDERS[3])};
        DataStream s;
        WriteCompactSize(s, c.count);
        EXPECT_NO_THROW(Receive(node, c.type, std::move(s))) << c.type;
        Send(node);
        EXPECT_TRUE(node.m_disconnect) << c.type;
    }
}

} // namespace net_processing_hostile_tests

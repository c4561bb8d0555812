// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Messages from one peer, of any type and any bytes, through the peer manager's dispatcher and its
// send step: decoding failures stay inside the message, the peer record survives every order of
// handshake messages, and finalising the peer leaves no counter behind.

#include <test/fuzz/chainstate.h>
#include <test/fuzz/fuzz.h>

#include <addrman.h>
#include <chainparams.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ios>
#include <memory>
#include <string>
#include <system_error>

namespace {

constexpr int64_t PEER_MESSAGES_FUZZ_T0{1'900'000'000};

/** One peer manager for every input, over a chainstate manager with an empty chainstate. */
struct PeerMessagesFuzzNode {
    fs::path dir;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> pool;
    NetGroupManager netgroup{{}};
    std::unique_ptr<AddrMan> addrman;
    node::Warnings warnings;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<PeerManager> peerman;
    NodeId next_id{0};

    PeerMessagesFuzzNode() : dir{fs::temp_directory_path() / ("tw_fuzz_peer_messages_" + std::to_string(getpid()))}
    {
        chainman = MakeFuzzChainman(interrupt, params, dir, notifications);
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // The send step reads the active chain; headers then never connect and take the unconnecting path.
        WITH_LOCK(::cs_main, chainman->InitializeChainstate(pool.get()));
        addrman = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        connman = std::make_unique<CConnman>(1, 2, *addrman, netgroup, params);
        PeerManager::Options opts;
        opts.deterministic_rng = true;
        opts.reconcile_txs = true;
        peerman = PeerManager::Create(*connman, *addrman, nullptr, *chainman, *pool, warnings, opts);
        CConnman::Options copts;
        copts.m_msgproc = peerman.get();
        copts.m_max_automatic_connections = 125;
        copts.m_send_buffer_max_size = 1'000'000;
        connman->Init(copts);
    }
};

PeerMessagesFuzzNode* g_peer_messages_node{nullptr};

void InitPeerMessages()
{
    FuzzInitCommon();
    ECC_Start();
    SetMockTime(PEER_MESSAGES_FUZZ_T0);
    g_peer_messages_node = new PeerMessagesFuzzNode;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_peer_messages_node->dir, ec);
    });
}

constexpr ConnectionType PEER_MESSAGES_TYPES[]{
    ConnectionType::INBOUND,          ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
    ConnectionType::FEELER,           ConnectionType::BLOCK_RELAY_ONLY,    ConnectionType::ADDR_FETCH,
};

} // namespace

TW_FUZZ_TARGET_INIT(peer_messages, InitPeerMessages)
{
    PeerMessagesFuzzNode& fuzz_node{*g_peer_messages_node};
    FuzzInput input{buffer};
    SetMockTime(PEER_MESSAGES_FUZZ_T0);

    const ConnectionType type{PEER_MESSAGES_TYPES[input.Integral<uint8_t>() % 6]};
    const uint8_t perm_bits{input.Integral<uint8_t>()};
    NetPermissionFlags perms{NetPermissionFlags::None};
    if (perm_bits & 1) perms = perms | NetPermissionFlags::NoBan;
    if (perm_bits & 2) perms = perms | NetPermissionFlags::BloomFilter;
    if (perm_bits & 4) perms = perms | NetPermissionFlags::Relay;
    CNodeOptions node_opts;
    node_opts.permission_flags = perms;
    CNode* node{new CNode(fuzz_node.next_id++, nullptr, CAddress{CService{CNetAddr{}, 8333}, NODE_NETWORK}, 0,
                          /*local_host_nonce=*/0x77, CService{}, "", type, /*inbound_onion=*/false, 0, std::move(node_opts))};
    // Not published in the connection manager: the peer manager alone owns what this input does.
    fuzz_node.peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));

    std::atomic<bool> interrupt{false};
    int64_t now{PEER_MESSAGES_FUZZ_T0};
    while (!input.Empty()) {
        const uint8_t op{input.Integral<uint8_t>()};
        if (op % 4 == 3) {
            now += input.Integral<uint16_t>();
            SetMockTime(now);
        } else {
            const uint8_t pick{input.Integral<uint8_t>()};
            const std::string msg_type{pick < KNOWN_MESSAGE_TYPES.size() ? KNOWN_MESSAGE_TYPES[pick]
                                       : pick == 0xfe                    ? std::string{"alert"}
                                                                         : input.String(12)};
            const auto payload{input.Bytes(4000)};
            DataStream stream{payload};
            LOCK(g_msg_processing_mutex);
            try {
                fuzz_node.peerman->ProcessMessage(*node, msg_type, stream, std::chrono::microseconds{now * 1'000'000},
                                                  interrupt);
            } catch (const std::ios_base::failure&) {
                // A payload shorter than its fields or over a length limit: the message is dropped.
            }
        }
        LOCK(g_msg_processing_mutex);
        FUZZ_ASSERT(fuzz_node.peerman->SendMessages(node));
        PeerSyncStats stats;
        FUZZ_ASSERT(fuzz_node.peerman->CopyNodeStats(node->GetId(), stats));
        FUZZ_ASSERT(stats.m_misbehavior_score == 0);
    }

    fuzz_node.peerman->FinalizeNode(*node);
    delete node;
    const auto counters{PeerManagerTestAccess::GetCounters(*fuzz_node.peerman)};
    FUZZ_ASSERT(counters.sync_states == 0);
    FUZZ_ASSERT(counters.preferred_download == 0);
    FUZZ_ASSERT(counters.wtxid_relay == 0);
    FUZZ_ASSERT(counters.downloading_from == 0);
    FUZZ_ASSERT(counters.blocks_in_flight == 0);
}

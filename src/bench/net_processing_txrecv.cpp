// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/peerman_node.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int64_t TXRECV_BENCH_T0{1'900'000'000};
constexpr uint32_t TXRECV_BENCH_ITEMS{50'000};

/** A synced node; each measured "inv" comes from a fresh inbound peer (set up outside the timing), so
 *  that every item is a new announcement. */
struct TxRecvBenchNode : BenchPeermanNode {
    NodeId next_id{0};

    TxRecvBenchNode() : BenchPeermanNode{"txrecv", TXRECV_BENCH_T0, 3, 4, 125}
    {
        chainman->LeaveInitialDownload();
    }

    CNode& NewPeer(NetPermissionFlags perms)
    {
        if (!nodes.empty()) {
            peerman->FinalizeNode(*nodes.back());
            nodes.pop_back();
        }
        const NodeId id{next_id++};
        const CAddress addr{CService{CNetAddr{}, static_cast<uint16_t>(20000 + id % 40000)}, NODE_NETWORK};
        CNodeOptions node_opts;
        node_opts.permission_flags = perms;
        auto node{std::make_unique<CNode>(id, nullptr, addr, 0, /*local_host_nonce=*/0xa000 + id, CService{}, "",
                                          ConnectionType::INBOUND, /*inbound_onion=*/false, 0, std::move(node_opts))};
        peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
        DataStream version;
        version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << TXRECV_BENCH_T0
                << uint64_t{0} << CNetAddr::V1(CService{}) << uint64_t{0} << CNetAddr::V1(CService{})
                << uint64_t{0x6000 + static_cast<uint64_t>(id)} << std::string{"/Bench:1.0/"} << int32_t{100} << uint8_t{1};
        Receive(*node, "version", std::move(version));
        Receive(*node, "wtxidrelay", DataStream{});
        Receive(*node, "verack", DataStream{});
        if (!node->m_successfully_connected) throw std::runtime_error("handshake failed");
        nodes.push_back(std::move(node));
        return *nodes.back();
    }
};

/** An "inv" of 50,000 distinct wtxid items; `round` keeps the hashes of different rounds apart. */
DataStream TxRecvBenchInv(uint64_t round)
{
    std::vector<CInv> items;
    items.reserve(TXRECV_BENCH_ITEMS);
    for (uint32_t i = 0; i < TXRECV_BENCH_ITEMS; ++i) {
        uint256 hash;
        for (int b = 0; b < 4; ++b) hash.data()[b] = static_cast<uint8_t>(i >> (8 * b));
        for (int b = 0; b < 8; ++b) hash.data()[8 + b] = static_cast<uint8_t>(round >> (8 * b));
        hash.data()[31] = 0x5a;
        items.emplace_back(INV_WTX, hash);
    }
    DataStream s;
    s << items;
    return s;
}

// Argument 0: an ordinary inbound peer, whose announcements beyond the tracker's per-peer bound are
// dropped; 1: a peer with the relay permission, all of whose announcements are tracked.
void TxRecvInv50k(benchmark::State& state)
{
    TxRecvBenchNode bench;
    const NetPermissionFlags perms{state.range(0) ? NetPermissionFlags::Relay : NetPermissionFlags::None};
    uint64_t round{0};
    for (auto _ : state) {
        state.PauseTiming();
        CNode& peer{bench.NewPeer(perms)};
        DataStream payload{TxRecvBenchInv(++round)};
        state.ResumeTiming();
        bench.Receive(peer, "inv", std::move(payload));
        if (peer.m_disconnect) state.SkipWithError("the peer was disconnected");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * TXRECV_BENCH_ITEMS);
}

} // namespace

BENCHMARK(TxRecvInv50k)->ArgName("relay")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

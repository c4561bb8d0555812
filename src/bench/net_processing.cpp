// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <bench/util/chainman.h>
#include <bench/util/peerman_node.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <consensus/work/kind.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int PEERMAN_BENCH_PEERS{125};
constexpr int64_t PEERMAN_BENCH_T0{1'900'000'000};

/** A peer manager with 125 peers (8 outbound full-relay, 2 block-relay-only, the rest inbound) whose
 *  handshakes are done and whose first pings are answered: nothing is due until the ping interval. */
struct PeermanBenchNode : BenchPeermanNode {
    PeermanBenchNode() : BenchPeermanNode{"peerman", PEERMAN_BENCH_T0, 1, 2, PEERMAN_BENCH_PEERS}
    {
        peerman->SetBestBlockInfo(100, std::chrono::seconds{PEERMAN_BENCH_T0});

        for (int i = 0; i < PEERMAN_BENCH_PEERS; ++i) {
            const ConnectionType type{i < 8    ? ConnectionType::OUTBOUND_FULL_RELAY
                                      : i < 10 ? ConnectionType::BLOCK_RELAY_ONLY
                                               : ConnectionType::INBOUND};
            const CAddress addr{CService{CNetAddr{}, static_cast<uint16_t>(20000 + i)}, NODE_NETWORK};
            auto node{std::make_unique<CNode>(i, nullptr, addr, 0, /*local_host_nonce=*/0x9000 + i, CService{}, "", type,
                                              /*inbound_onion=*/false, 0)};
            peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B));
            Handshake(*node);
            nodes.push_back(std::move(node));
        }
    }

    void Handshake(CNode& node)
    {
        if (!node.IsInboundConn()) {
            LOCK(g_msg_processing_mutex);
            peerman->SendMessages(&node);
        }
        DataStream version;
        version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << PEERMAN_BENCH_T0
                << uint64_t{0} << CNetAddr::V1(CService{}) << uint64_t{0} << CNetAddr::V1(CService{})
                << uint64_t{0x5000 + static_cast<uint64_t>(node.GetId())} << std::string{"/Bench:1.0/"} << int32_t{100}
                << uint8_t{1};
        Receive(node, "version", std::move(version));
        Receive(node, "verack", DataStream{});
        // The first send step pings the peer; answering with an empty pong ends the wait ("Short
        // payload"), so the peer is idle until the ping interval passes.
        {
            LOCK(g_msg_processing_mutex);
            peerman->SendMessages(&node);
        }
        Receive(node, "pong", DataStream{});
        if (!node.m_successfully_connected || node.m_disconnect) throw std::runtime_error("handshake failed");
    }
};

/** One pass of the message handler over 125 idle peers: ProcessMessages and SendMessages each. */
void PeermanIdlePass(benchmark::State& state)
{
    PeermanBenchNode bench;
    for (auto _ : state) {
        LOCK(g_msg_processing_mutex);
        for (const auto& node : bench.nodes) {
            benchmark::DoNotOptimize(bench.peerman->ProcessMessages(node.get(), bench.interrupt_msgproc));
            benchmark::DoNotOptimize(bench.peerman->SendMessages(node.get()));
        }
    }
    // Items are peers: the time per item is the cost of one idle peer in one pass.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PEERMAN_BENCH_PEERS);
    state.counters["per_peer"] = benchmark::Counter(PEERMAN_BENCH_PEERS, benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(PeermanIdlePass)->Unit(benchmark::kMicrosecond);

namespace {

/** A "headers" payload of 2,000 connected headers of one work kind whose first parent is unknown: the
 *  message is decoded and its form checked, and no proof of work is computed. */
DataStream PeermanBenchHeadersPayload(uint8_t kind, const Consensus::Params& params)
{
    std::vector<CBlockHeader> headers;
    uint256 prev{uint256::ONE};
    for (int32_t i = 0; i < 2000; ++i) {
        CBlockHeader h;
        h.nVersion = 0x20000004;
        h.SetWorkKind(kind);
        Consensus::WorkKindByIndex(kind)->ClearKindFields(h);
        h.hashPrevBlock = prev;
        h.nHeight = 100 + i;
        h.nTime = static_cast<uint32_t>(PEERMAN_BENCH_T0) + static_cast<uint32_t>(i);
        h.nBits = KindBitsFromScale(arith_uint256{1}, params, kind);
        h.nTxCount = 1;
        prev = GetBlockIdentity(h);
        headers.push_back(h);
    }
    DataStream s;
    WriteCompactSize(s, headers.size());
    for (const CBlockHeader& h : headers) {
        s << h;
        WriteCompactSize(s, 0);
    }
    return s;
}

// Argument: the work kind index.
void PeermanHeadersMessageNoPow(benchmark::State& state)
{
    PeermanBenchNode bench;
    const uint8_t kind{static_cast<uint8_t>(state.range(0))};
    const DataStream payload{PeermanBenchHeadersPayload(kind, Params().GetConsensus())};
    CNode& peer{*bench.nodes.back()};
    for (auto _ : state) {
        bench.Receive(peer, "headers", DataStream{payload});
    }
    if (peer.m_disconnect) state.SkipWithError("the peer was disconnected");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2000);
}

} // namespace

BENCHMARK(PeermanHeadersMessageNoPow)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

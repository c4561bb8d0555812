// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <bench/util/chainman.h>
#include <bench/util/peerman_node.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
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

constexpr int PEERMAN_ADDR_BENCH_LISTENERS{100};
constexpr int PEERMAN_ADDR_BENCH_ENTRIES{1000};
constexpr int64_t PEERMAN_ADDR_BENCH_T0{1'900'000'000};

/** A peer manager with 100 inbound peers taking part in address relay and one more, with the addr
 *  permission, that sends the addresses. */
struct PeermanAddrBenchNode : BenchPeermanNode {
    PeermanAddrBenchNode() : BenchPeermanNode{"peerman_addr", PEERMAN_ADDR_BENCH_T0, 3, 4, PEERMAN_ADDR_BENCH_LISTENERS + 1}
    {
        for (int i = 0; i <= PEERMAN_ADDR_BENCH_LISTENERS; ++i) {
            const bool sender{i == PEERMAN_ADDR_BENCH_LISTENERS};
            const CAddress addr{CService{LookupNumeric(strprintf("9.%d.0.1", i), 8333)}, NODE_NETWORK};
            CNodeOptions node_opts;
            node_opts.permission_flags = sender ? NetPermissionFlags::Addr : NetPermissionFlags::None;
            auto node{std::make_unique<CNode>(i, nullptr, addr, 0, /*local_host_nonce=*/0x7000 + i, CService{}, "",
                                              ConnectionType::INBOUND, /*inbound_onion=*/false, 0, std::move(node_opts))};
            peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
            DataStream version;
            version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS} << PEERMAN_ADDR_BENCH_T0 << uint64_t{0}
                    << CNetAddr::V1(CService{}) << uint64_t{0} << CNetAddr::V1(CService{})
                    << uint64_t{0x6000 + static_cast<uint64_t>(i)} << std::string{"/Bench:1.0/"} << int32_t{100}
                    << uint8_t{1};
            Receive(*node, "version", std::move(version));
            Receive(*node, "sendaddrv2", DataStream{});
            Receive(*node, "verack", DataStream{});
            // An inbound peer takes part in address relay once it asks for addresses.
            Receive(*node, "getaddr", DataStream{});
            if (!node->m_successfully_connected || node->m_disconnect) throw std::runtime_error("handshake failed");
            nodes.push_back(std::move(node));
        }
    }

};

// Argument: entries per "addrv2" message. 1,000 entries arrive in each iteration: one message of
// 1,000 (stored, too large to forward) or 100 messages of 10 (each fresh entry also forwarded to two
// of the 100 peers).
void PeermanAddrv2Relay(benchmark::State& state)
{
    PeermanAddrBenchNode bench;
    const int per_message{static_cast<int>(state.range(0))};
    std::vector<DataStream> payloads;
    for (int first = 0; first < PEERMAN_ADDR_BENCH_ENTRIES; first += per_message) {
        std::vector<CAddress> entries;
        for (int i = first; i < first + per_message; ++i) {
            const CService service{LookupNumeric(strprintf("30.%d.%d.1", i / 250, i % 250), 8333)};
            entries.emplace_back(service, ServiceFlags(NODE_NETWORK | NODE_WITNESS),
                                 NodeSeconds{std::chrono::seconds{PEERMAN_ADDR_BENCH_T0}});
        }
        DataStream s;
        s << CAddress::V2_NETWORK(entries);
        payloads.push_back(std::move(s));
    }
    CNode& sender{*bench.nodes.back()};
    for (auto _ : state) {
        for (const DataStream& payload : payloads) bench.Receive(sender, "addrv2", DataStream{payload});
    }
    if (sender.m_disconnect) state.SkipWithError("the sender was disconnected");
    // Items are entries: the time per item is the cost of one received address.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PEERMAN_ADDR_BENCH_ENTRIES);
    state.counters["us_per_entry"] = benchmark::Counter(
        static_cast<double>(PEERMAN_ADDR_BENCH_ENTRIES) / 1e6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(PeermanAddrv2Relay)->ArgName("per_message")->Arg(1000)->Arg(10)->Unit(benchmark::kMicrosecond);

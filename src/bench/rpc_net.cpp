// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <net.h>
#include <netaddress.h>
#include <netgroup.h>
#include <node/context.h>
#include <protocol.h>
#include <random.h>
#include <rpc/net.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A public IPv4 address: 11.0.0.0 to 99.255.255.255. */
CNetAddr NetRpcBenchIPv4(FastRandomContext& rng)
{
    in_addr a;
    a.s_addr = htonl(static_cast<uint32_t>(((11 + rng.randrange(89)) << 24) | rng.randbits(24)));
    return CNetAddr{a};
}

/** A node context whose address manager holds `new_count` new and a quarter as many tried entries. */
struct NetRpcBenchNode {
    NetGroupManager netgroup{{}};
    node::NodeContext context;
    RPCCommandTable table;
    size_t slots{0};

    explicit NetRpcBenchNode(size_t new_count)
    {
        SelectChainParams(ChainType::REGTEST);
        context.addrman = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        context.connman = std::make_unique<CConnman>(1, 2, *context.addrman, netgroup, Params());
        AddrMan& addrman{*context.addrman};
        FastRandomContext rng{true};
        const auto now{std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now())};
        std::vector<CService> added;
        const size_t tried_count{new_count / 4};
        // Fill the new table past the target, move a quarter to tried, then top the new table up.
        const auto fill_new = [&](size_t target) {
            for (int tries = 0; tries < 4'000'000 && addrman.Size(std::nullopt, true) < target; ++tries) {
                const CService service{NetRpcBenchIPv4(rng), 8333};
                if (addrman.Add({CAddress{service, NODE_NETWORK, now - std::chrono::seconds{rng.randrange(86400)}}},
                                NetRpcBenchIPv4(rng))) {
                    added.push_back(service);
                }
            }
        };
        fill_new(new_count + tried_count);
        for (size_t i = 0; i < added.size() && addrman.Size(std::nullopt, false) < tried_count; ++i) {
            addrman.Good(added[i], now - std::chrono::hours{1});
        }
        fill_new(new_count);
        slots = addrman.GetEntries(false).size() + addrman.GetEntries(true).size();
        RegisterNetRPCCommands(table);
    }
};

NetRpcBenchNode& GetNetRpcBenchNode(size_t new_count)
{
    // Kept until the process ends: tearing a connection manager down during static destruction
    // would outlive the globals it uses.
    static auto* const nodes{new std::map<size_t, std::unique_ptr<NetRpcBenchNode>>};
    std::unique_ptr<NetRpcBenchNode>& node{(*nodes)[new_count]};
    if (!node) node = std::make_unique<NetRpcBenchNode>(new_count);
    return *node;
}

/** getrawaddrman over range(0) new entries (and a quarter as many tried), written as JSON text. */
void RpcGetRawAddrman(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    NetRpcBenchNode& node{GetNetRpcBenchNode(static_cast<size_t>(state.range(0)))};
    JSONRPCRequest request;
    request.strMethod = "getrawaddrman";
    request.params = UniValue{UniValue::VARR};
    request.context = &node.context;
    size_t bytes{0};
    for (auto _ : state) {
        const std::string text{node.table.execute(request).write()};
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["slots"] = static_cast<double>(node.slots);
    state.counters["json_bytes"] = static_cast<double>(bytes);
    // Seconds per occupied slot, shown in the time unit of the counter.
    state.counters["per_slot"] = benchmark::Counter(static_cast<double>(node.slots),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["new"] = static_cast<double>(node.context.addrman->Size(std::nullopt, true));
    state.counters["tried"] = static_cast<double>(node.context.addrman->Size(std::nullopt, false));
}

} // namespace

BENCHMARK(RpcGetRawAddrman)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/eviction.h>
#include <random.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

/** A full node's worth of inbound peers with varied groups, pings, relay history and networks. */
std::vector<NodeEvictionCandidate> EvictionBenchCandidates(size_t count)
{
    // A deterministic generator gives the same candidates on every run, so timings can be
    // compared. Adding, removing or reordering a draw below changes the values that follow it.
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<NodeEvictionCandidate> out;
    for (size_t i = 0; i < count; ++i) {
        NodeEvictionCandidate c;
        c.id = static_cast<NodeId>(i);
        c.m_connect_time = 1'700'000'000 + static_cast<int64_t>(rng.randrange(1'000'000));
        c.m_best_ping = static_cast<int64_t>(rng.randrange(2'000'000));
        // About half the peers get 0 and the others a time from the same window as the connection
        // times.
        c.m_last_novel_block_time = rng.randbool() ? 0 : 1'700'000'000 + static_cast<int64_t>(rng.randrange(1'000'000));
        c.m_last_novel_tx_time = rng.randbool() ? 0 : 1'700'000'000 + static_cast<int64_t>(rng.randrange(1'000'000));
        c.m_wanted_services = rng.randbool();
        c.m_tx_relay = rng.randbool();
        c.m_bloom_loaded = rng.randrange(8) == 0;
        // With 40 possible groups, 125 peers average about three to a group.
        c.m_keyed_netgroup = rng.randrange(40);
        c.m_local_addr = rng.randrange(20) == 0;
        const Network nets[]{NET_IPV4, NET_IPV4, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
        // IPv4 is listed three times and so drawn with odds of 3 in 7. The bound must equal the
        // length of nets.
        c.m_net = nets[rng.randrange(7)];
        out.push_back(c);
    }
    return out;
}

void EvictionSelect125(benchmark::State& state)
{
    // Built once and const, so every pass selects from the same list.
    const auto candidates{EvictionBenchCandidates(125)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(SelectNodeToEvict(candidates, /*force=*/false));
    }
}

} // namespace

BENCHMARK(EvictionSelect125);

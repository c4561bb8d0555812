/*
 * Times three operations on network addresses: copying services, matching one peer against a
 * subnet list, and decoding a serialized address list. MakeServices supplies the same input on
 * each run. Inputs are built ahead of the timed loops, so their construction is not measured.
 */
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<CService> MakeServices(size_t n)
{
    std::vector<CService> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        in6_addr a{};
        a.s6_addr[0] = 0x2a;
        // The sum is cut to eight bits, so address bytes repeat after 256 services: i = 256 adds
        // 1792, which is 0 modulo 256. The port still tells those services apart.
        for (size_t j = 1; j < 16; ++j) a.s6_addr[j] = static_cast<uint8_t>(i * 7 + j);
        out.emplace_back(a, static_cast<uint16_t>(i));
    }
    return out;
}

/** Copies of IPv6 services: their bytes stay inline, so a copy is a plain memory copy. */
void CopyIPv6Services(benchmark::State& state)
{
    const auto services = MakeServices(1000);
    for (auto _ : state) {
        std::vector<CService> copy{services};
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(services.size()));
}
BENCHMARK(CopyIPv6Services);

/** An allow-list check: a few subnets against one peer address. */
void SubnetMatch(benchmark::State& state)
{
    const std::vector<CSubNet> allow{LookupSubNet("127.0.0.0/8"), LookupSubNet("::1"), LookupSubNet("10.0.0.0/8"),
                                     LookupSubNet("2a00::/16")};
    const CNetAddr peer = *LookupHost("2a00:1:2:3::4", false);
    for (auto _ : state) {
        bool allowed = false;
        // The |= does not short-circuit, so all four subnets are tested although only the last
        // covers the peer.
        for (const auto& subnet : allow) allowed |= subnet.Match(peer);
        benchmark::DoNotOptimize(allowed);
    }
}
BENCHMARK(SubnetMatch);

/** Reading 1000 "addrv2" entries. */
void ReadAddrV2Entries(benchmark::State& state)
{
    std::vector<CAddress> entries;
    for (const auto& s : MakeServices(1000)) entries.emplace_back(s, NODE_NETWORK);
    DataStream encoded;
    encoded << CAddress::V2_NETWORK(entries);
    for (auto _ : state) {
        // Reading consumes a stream, so each pass decodes a fresh copy, whose cost is included.
        DataStream s{encoded};
        std::vector<CAddress> read;
        s >> CAddress::V2_NETWORK(read);
        benchmark::DoNotOptimize(read.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
}
BENCHMARK(ReadAddrV2Entries);

} // namespace

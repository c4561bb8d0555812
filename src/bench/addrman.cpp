// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

/** A public IPv4 address: 11.0.0.0 to 99.255.255.255. */
CNetAddr AddrmanBenchIPv4(FastRandomContext& rng)
{
    in_addr a;
    a.s_addr = htonl(static_cast<uint32_t>(((11 + rng.randrange(89)) << 24) | rng.randbits(24)));
    return CNetAddr{a};
}

NodeSeconds AddrmanBenchNow() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

/** A manager whose tables are (close to) full: addresses from random groups reported by random
 *  sources fill the new table, and successes fill the tried table. Built once and shared. */
AddrMan& FullAddrMan()
{
    static const NetGroupManager netgroup{{}};
    static const std::unique_ptr<AddrMan> addrman = [] {
        auto manager = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        FastRandomContext rng{true};
        const NodeSeconds now = AddrmanBenchNow();
        std::vector<CService> added;
        const auto fill_new = [&](int count) {
            for (int i = 0; i < count; ++i) {
                const CService service{AddrmanBenchIPv4(rng), 8333};
                if (manager->Add({CAddress{service, NODE_NETWORK, now - std::chrono::seconds{rng.randrange(86400)}}},
                                 AddrmanBenchIPv4(rng))) {
                    added.push_back(service);
                }
            }
        };
        fill_new(400'000);
        // Successes an hour ago: tried entries that were not tried within the last minutes.
        for (size_t i = 0; i < added.size() && manager->Size(std::nullopt, false) < 16'384; ++i) {
            manager->Good(added[i], now - 1h);
        }
        // Refill the new slots the moves to tried left empty.
        fill_new(400'000);
        return manager;
    }();
    return *addrman;
}

void AddrmanTableCounters(benchmark::State& state, const AddrMan& addrman)
{
    state.counters["new"] = static_cast<double>(addrman.Size(std::nullopt, true));
    state.counters["tried"] = static_cast<double>(addrman.Size(std::nullopt, false));
}

void AddrmanAdd(benchmark::State& state)
{
    AddrMan& addrman = FullAddrMan();
    FastRandomContext rng{true};
    const NodeSeconds now = AddrmanBenchNow();
    std::vector<CAddress> addrs;
    std::vector<CNetAddr> sources;
    for (int i = 0; i < 4096; ++i) {
        addrs.emplace_back(CService{AddrmanBenchIPv4(rng), 8333}, NODE_NETWORK, now);
        sources.push_back(AddrmanBenchIPv4(rng));
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(addrman.Add({addrs[i & 4095]}, sources[i & 4095], 2h));
        ++i;
    }
    AddrmanTableCounters(state, addrman);
}
BENCHMARK(AddrmanAdd);

void AddrmanSelect(benchmark::State& state)
{
    AddrMan& addrman = FullAddrMan();
    for (auto _ : state) {
        benchmark::DoNotOptimize(addrman.Select());
    }
    AddrmanTableCounters(state, addrman);
}
BENCHMARK(AddrmanSelect);

void AddrmanGetAddr(benchmark::State& state)
{
    AddrMan& addrman = FullAddrMan();
    for (auto _ : state) {
        benchmark::DoNotOptimize(addrman.GetAddr(1000, 23, std::nullopt, true));
    }
    AddrmanTableCounters(state, addrman);
}
BENCHMARK(AddrmanGetAddr)->Unit(benchmark::kMillisecond);

/** A directory of its own for the peers file, removed afterwards. */
struct AddrmanBenchDir {
    fs::path path{fs::temp_directory_path() / fs::PathFromString(strprintf("tw_bench_peers_%d", getpid()))};
    AddrmanBenchDir() { fs::create_directories(path); }
    ~AddrmanBenchDir() { fs::remove_all(path); }
};

/** peers.dat of a full manager: the hashed payload written to a temporary, synced and renamed. */
void AddrmanWritePeersFile(benchmark::State& state)
{
    SelectChainParams(ChainType::REGTEST);
    const AddrMan& addrman = FullAddrMan();
    const AddrmanBenchDir dir;
    for (auto _ : state) {
        if (!SerializeFileDB("peers", dir.path / "peers.dat", addrman)) state.SkipWithError("write failed");
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(dir.path / "peers.dat"));
    AddrmanTableCounters(state, addrman);
}
BENCHMARK(AddrmanWritePeersFile)->Unit(benchmark::kMillisecond);

/** Reading that file back into a fresh manager, with the checksum and the final consistency check. */
void AddrmanReadPeersFile(benchmark::State& state)
{
    SelectChainParams(ChainType::REGTEST);
    static const NetGroupManager netgroup{{}};
    const AddrmanBenchDir dir;
    if (!SerializeFileDB("peers", dir.path / "peers.dat", FullAddrMan())) state.SkipWithError("write failed");
    size_t loaded = 0;
    for (auto _ : state) {
        AddrMan addrman{netgroup, /*deterministic=*/false, /*consistency_check_ratio=*/0};
        ReadHashedFile(dir.path / "peers.dat", addrman);
        loaded = addrman.Size();
    }
    state.counters["addresses"] = static_cast<double>(loaded);
}
BENCHMARK(AddrmanReadPeersFile)->Unit(benchmark::kMillisecond);

} // namespace

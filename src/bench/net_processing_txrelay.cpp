// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/peerman_node.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <policy/coin_age_priority.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int TXRELAY_BENCH_PEERS{100};
constexpr uint32_t TXRELAY_BENCH_PENDING{10'000};
constexpr int64_t TXRELAY_BENCH_T0{1'900'000'000};

CTransactionRef TxRelayBenchTx(uint32_t tag)
{
    uint256 id;
    for (int i = 0; i < 4; ++i) id.data()[i] = static_cast<unsigned char>(tag >> (8 * i));
    id.data()[31] = 0x7a;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
    mtx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(72, 0x30));
    mtx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(33, 0x02));
    mtx.vout.emplace_back(10'000 + tag, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11));
    return MakeTransactionRef(mtx);
}

/** 100 inbound peers relaying by wtxid, past their first announcement pass, and a pool of 10,000
 *  independent transactions at different fee rates, each queued for every peer. */
struct TxRelayBenchNode : BenchPeermanNode {
    int64_t now{TXRELAY_BENCH_T0};

    TxRelayBenchNode() : BenchPeermanNode{"peerman_txrelay", TXRELAY_BENCH_T0, 5, 6, TXRELAY_BENCH_PEERS}
    {
        for (int i = 0; i < TXRELAY_BENCH_PEERS; ++i) {
            const CAddress addr{CService{LookupNumeric(strprintf("9.%d.0.2", i), 8333)}, NODE_NETWORK};
            auto node{std::make_unique<CNode>(i, nullptr, addr, 0, /*local_host_nonce=*/0x9000 + i, CService{}, "",
                                              ConnectionType::INBOUND, /*inbound_onion=*/false, 0)};
            peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
            DataStream version;
            version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS} << TXRELAY_BENCH_T0 << uint64_t{0}
                    << CNetAddr::V1(CService{}) << uint64_t{0} << CNetAddr::V1(CService{})
                    << uint64_t{0xa000 + static_cast<uint64_t>(i)} << std::string{"/Bench:1.0/"} << int32_t{100} << uint8_t{1};
            Receive(*node, "version", std::move(version));
            Receive(*node, "wtxidrelay", DataStream{});
            Receive(*node, "verack", DataStream{});
            if (!node->m_successfully_connected || node->m_disconnect) throw std::runtime_error("handshake failed");
            nodes.push_back(std::move(node));
        }
        SendAll();
        {
            LOCK(pool->cs_pool);
            for (uint32_t i = 0; i < TXRELAY_BENCH_PENDING; ++i) {
                const CTransactionRef tx{TxRelayBenchTx(i)};
                const auto it{pool->mapTx.emplace(tx, 1'000 + (i * 7919) % 50'000, TXRELAY_BENCH_T0, 100u, 1u, CoinAgeCache{},
                                                  false, 0, 4, LockPoints{}).first};
                pool->addNewTransaction(it);
            }
        }
        for (const CTxMemPoolEntry& entry : pool->mapTx) peerman->QueueTxForRelay(entry.GetTx().GetHash(), entry.GetTx().GetWitnessHash());
        for (const auto& node : nodes) {
            if (PeerTxRelayTestAccess::Get(*peerman, node->GetId()).pending.size() != TXRELAY_BENCH_PENDING) {
                throw std::runtime_error("not queued");
            }
        }
    }

    void SendAll()
    {
        LOCK(g_msg_processing_mutex);
        for (const auto& node : nodes) peerman->SendMessages(node.get());
    }
};

// One announcement pass to each of the 100 peers, each with about 10,000 hashes pending (a pass
// announces 120 of the first 10,000, so the queues shrink by about that much per iteration).
void PeermanTxInventoryPass(benchmark::State& state)
{
    TxRelayBenchNode bench;
    for (auto _ : state) {
        state.PauseTiming();
        // Every peer's next pass is due (the shared inbound delay averages 5 s), while the pings of
        // the first send step stay within their 20-minute timeout over all iterations.
        bench.now += 60;
        SetMockTime(bench.now);
        state.ResumeTiming();
        bench.SendAll();
    }
    const size_t left{PeerTxRelayTestAccess::Get(*bench.peerman, 0).pending.size()};
    if (left >= TXRELAY_BENCH_PENDING) state.SkipWithError("nothing was announced");
    state.counters["pending_left"] = static_cast<double>(left);
    state.counters["us_per_peer"] = benchmark::Counter(
        static_cast<double>(TXRELAY_BENCH_PEERS) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(PeermanTxInventoryPass)->Iterations(8)->Unit(benchmark::kMillisecond);

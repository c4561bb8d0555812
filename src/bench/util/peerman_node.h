// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_PEERMAN_NODE_H
#define TARNWICK_BENCH_UTIL_PEERMAN_NODE_H

#include <addrman.h>
#include <bench/util/chainman.h>
#include <bench/util/temp_dir.h>
#include <chainparams.h>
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/** A peer manager over an empty regtest chainstate and a connection manager that is not started: the
 *  benchmark registers its peers by hand and hands them messages. The mock clock stands at `t0`. */
struct BenchPeermanNode {
    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // chainstate that keeps its block files in it.
    BenchTempDir dir;
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    std::unique_ptr<BenchChainman> chainman;
    std::unique_ptr<CTxMemPool> pool;
    NetGroupManager netgroup{{}};
    std::unique_ptr<AddrMan> addrman;
    node::Warnings warnings;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<PeerManager> peerman;
    // Peers the benchmark adds. The destructor finalizes each one still listed here, so a peer
    // finalized earlier has to leave the list first.
    std::vector<std::unique_ptr<CNode>> nodes;
    std::atomic<bool> interrupt_msgproc{false};

    BenchPeermanNode(const std::string& name, int64_t t0, uint64_t seed0, uint64_t seed1, int max_connections)
        : dir{name}
    {
        SelectChainParams(ChainType::REGTEST);
        // The mock clock is process-wide. It is set before the managers are built, so that
        // whatever they read from it already starts at `t0`.
        SetMockTime(t0);
        const CChainParams& params{Params()};
        fs::create_directories(dir.path / "blocks");
        ChainstateManager::Options options{.chainparams = params, .datadir = dir.path, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options blockman{
            .chainparams = params,
            .blocks_dir = dir.path / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 1 << 20, .in_memory = true},
        };
        chainman = std::make_unique<BenchChainman>(interrupt, std::move(options), std::move(blockman));
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // The chainstate is given a raw pointer to the pool, which is why the pool is built first.
        WITH_LOCK(::cs_main, chainman->InitializeChainstate(pool.get()));
        addrman = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        connman = std::make_unique<CConnman>(seed0, seed1, *addrman, netgroup, params);
        PeerManager::Options opts;
        opts.deterministic_rng = true;
        peerman = PeerManager::Create(*connman, *addrman, nullptr, *chainman, *pool, warnings, opts);
        CConnman::Options copts;
        // The two managers need each other: `peerman` is built on a reference to `connman`, so
        // `connman` can only learn of `peerman` here, through Init.
        copts.m_msgproc = peerman.get();
        copts.m_max_automatic_connections = max_connections;
        // No connection thread runs to drain the send queues, so the limit leaves room for replies
        // to pile up.
        copts.m_send_buffer_max_size = 100'000'000;
        connman->Init(copts);
    }

    // Peers are finalized while both managers still exist. `connman` goes next because it was
    // handed a raw pointer to `peerman`. Mock time 0 gives the process its real clock back for
    // later benchmarks.
    ~BenchPeermanNode()
    {
        for (const auto& node : nodes) peerman->FinalizeNode(*node);
        connman.reset();
        peerman.reset();
        SetMockTime(0);
    }

    BenchPeermanNode(const BenchPeermanNode&) = delete;
    BenchPeermanNode& operator=(const BenchPeermanNode&) = delete;

    // Handles one message synchronously on the calling thread, with no socket or receive queue in
    // between. The payload is taken by value because processing consumes the stream. The receive
    // time comes from the mock clock, so it stays `t0` unless the benchmark moves it.
    void Receive(CNode& node, const std::string& type, DataStream payload)
    {
        LOCK(g_msg_processing_mutex);
        peerman->ProcessMessage(node, type, payload, GetTime<std::chrono::microseconds>(), interrupt_msgproc);
    }
};

#endif // TARNWICK_BENCH_UTIL_PEERMAN_NODE_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Accepting 2,000 regtest headers of one work kind into a fresh block index, with the proof of
// work checked beforehand by the caller (as a peer's headers message is) and inline.

#include <bench/util/chainman.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <sync.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Mines one header chain per work kind, keeps it for the life of the process and hands it whole to
// ProcessNewBlockHeaders on a new manager in each iteration. The chain is mined on a scratch node,
// because the work required of a header is derived from the index entry before it. It can be
// replayed on other nodes because they start from the same genesis header. The two benchmarks
// differ only in check_pow, so comparing them shows what the inline check costs.
constexpr int HEADERS_BENCH_COUNT{2000};
// Only the mock clock is derived from this; header times count from the genesis header's own time.
constexpr int64_t HEADERS_BENCH_START{1'800'000'000};

/** A manager over a fresh data directory whose block index holds the genesis header. */
struct HeadersBenchNode {
    BenchTempDir dir{"headers"};
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    const CChainParams& params;
    // Declared last and so destroyed first, while the directory, interrupt and notifications it
    // was given still exist.
    std::unique_ptr<BenchChainman> chainman;

    explicit HeadersBenchNode(const CChainParams& chain_params) : params{chain_params}
    {
        fs::create_directories(dir.path / "blocks");
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir.path, .check_block_index = 0, .notifications = notifications,
                                        .script_threads = 0, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options bopts{.chainparams = params, .blocks_dir = dir.path / "blocks", .notifications = notifications,
                                          .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<BenchChainman>(interrupt, std::move(opts), std::move(bopts));
        LOCK(::cs_main);
        chainman->Add();
        // Makes the genesis header the best header, from which HeadersBenchChain starts to build.
        chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header);
    }
};

const CChainParams& HeadersBenchParams()
{
    static const CRegTestParams params{CChainParams::RegTestOptions{}};
    return params;
}

/** 2,000 mined headers of the kind on the regtest genesis, built once per kind. */
const std::vector<CBlockHeader>& HeadersBenchChain(uint8_t kind)
{
    // One slot for each kind from 0 to 3; at() throws for a higher one. A filled slot is not
    // changed again, so the returned references stay valid.
    static std::array<std::vector<CBlockHeader>, 4> chains;
    std::vector<CBlockHeader>& headers{chains.at(kind)};
    if (!headers.empty()) return headers;
    HeadersBenchNode node{HeadersBenchParams()};
    LOCK(::cs_main);
    CBlockIndex* prev{node.chainman->m_best_header};
    for (int i = 0; i < HEADERS_BENCH_COUNT; ++i) {
        CBlockHeader header;
        header.nVersion = 0x20000000;
        header.SetWorkKind(kind);
        header.hashPrevBlock = prev->GetBlockHash();
        // No transactions stand behind the headers; the roots are just the numbers 1 to 2,000.
        header.hashMerkleRoot = ArithToUint256(arith_uint256{static_cast<uint64_t>(i) + 1});
        header.nHeight = prev->nHeight + 1;
        header.nTime = prev->nTime + 600;
        header.nBits = NextWorkRequired(prev, header, node.params.GetConsensus());
        // The nonce search comes last because the proof of work covers the fields set above;
        // changing one afterwards would undo it.
        if (!GrindHeaderNonce(header, node.params.GetConsensus())) std::abort();
        headers.push_back(header);
        // The next header takes its parent hash, height, time and required work from this entry.
        prev = node.chainman->m_blockman.AddToBlockIndex(header, node.chainman->m_best_header);
    }
    return headers;
}

void HeadersBenchAccept(benchmark::State& state, bool check_pow)
{
    const uint8_t kind{static_cast<uint8_t>(state.range(0))};
    // The clock stands 600 * 2,010 = 1,206,000 seconds after the start value, 6,000 more than the
    // 1,200,000 the chain spans. It is set before mining, as headers too far ahead of the clock
    // are refused.
    SetMockTime(HEADERS_BENCH_START + 600 * (HEADERS_BENCH_COUNT + 10));
    const std::vector<CBlockHeader>& headers{HeadersBenchChain(kind)};
    for (auto _ : state) {
        state.PauseTiming();
        // A new index each time: headers it already held would not be accepted afresh.
        auto node = std::make_unique<HeadersBenchNode>(HeadersBenchParams());
        state.ResumeTiming();
        BlockValidationState validation;
        if (!node->chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, validation, nullptr, check_pow)) std::abort();
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * HEADERS_BENCH_COUNT);
    // Zero gives the process its real clock back.
    SetMockTime(0);
}

void ProcessNewBlockHeadersPrechecked(benchmark::State& state) { HeadersBenchAccept(state, /*check_pow=*/false); }
void ProcessNewBlockHeadersInline(benchmark::State& state) { HeadersBenchAccept(state, /*check_pow=*/true); }

} // namespace

// The range runs over kinds 0 to 3 and has to stay within the slots of HeadersBenchChain.
BENCHMARK(ProcessNewBlockHeadersPrechecked)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessNewBlockHeadersInline)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

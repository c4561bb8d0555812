#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <headerssync.h>
#include <pow.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <vector>

namespace {

/** Headers a full headers message carries. */
constexpr size_t HSB_BATCH = 2000;
constexpr uint32_t HSB_BITS = 0x1d00ffff;

/** Retargeting parameters, so every header goes through the full bits-transition check. */
Consensus::Params HsbParams()
{
    Consensus::Params params;
    params.nPowLimit = ~arith_uint256{0} >> 8;
    params.nVersionReservedUnlockHeight = 0;
    params.fAllowMinDifficultyBlocks = false;
    params.fNoRetargeting = false;
    params.nTargetSpacing = 720;
    params.nTargetTimespan = 1209600;
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        params.nKindTargetLimit[k] = params.nPowLimit;
        params.nKindBaseTarget[k].SetCompact(HSB_BITS);
        params.nKindMinDifficultyTarget[k] = params.nKindBaseTarget[k];
    }
    return params;
}

CBlockHeader HsbGenesis(uint8_t kind)
{
    CBlockHeader genesis;
    genesis.nVersion = 4;
    genesis.SetWorkKind(kind);
    genesis.nBits = HSB_BITS;
    genesis.nTime = static_cast<uint32_t>(GetTime() - 365 * 24 * 3600);
    return genesis;
}

/** A chain start at height 0, a year before now, and a linked chain of one kind above it. */
struct HsbChain {
    Consensus::Params params{HsbParams()};
    CBlockHeader genesis;
    uint256 start_hash;
    CBlockIndex start;
    std::vector<CBlockHeader> headers;
    arith_uint256 work;

    HsbChain(uint8_t kind, size_t count) : genesis{HsbGenesis(kind)}, start_hash{GetBlockIdentity(genesis)}, start{genesis}
    {
        start.phashBlock = &start_hash;
        start.nChainWork = HeaderWorkFromBits(genesis, params);
        work = start.nChainWork;
        headers.reserve(count);
        uint256 prev = start_hash;
        for (size_t i = 0; i < count; ++i) {
            CBlockHeader h;
            h.nVersion = 4;
            h.SetWorkKind(kind);
            h.hashPrevBlock = prev;
            h.hashMerkleRoot = uint256{static_cast<uint8_t>(i)};
            h.nTime = genesis.nTime + static_cast<uint32_t>(i + 1);
            h.nBits = HSB_BITS;
            h.nNonce = static_cast<uint32_t>(i);
            h.nTxCount = 1;
            h.nHeight = static_cast<int32_t>(i + 1);
            headers.push_back(h);
            prev = GetBlockIdentity(h);
            work += HeaderWorkFromBits(h, params);
        }
    }

    std::vector<CBlockHeader> Batch(size_t from) const
    {
        return {headers.begin() + static_cast<std::ptrdiff_t>(from),
                headers.begin() + static_cast<std::ptrdiff_t>(std::min(headers.size(), from + HSB_BATCH))};
    }
};

const HsbChain& HsbChainOf(uint8_t kind, size_t count)
{
    static std::map<std::pair<uint8_t, size_t>, std::unique_ptr<HsbChain>> chains;
    auto& chain = chains[{kind, count}];
    if (!chain) chain = std::make_unique<HsbChain>(kind, count);
    return *chain;
}

/** Runs one phase over the whole chain; false when the sync refused a batch. */
bool HsbPass(HeadersSyncState& sync, const HsbChain& chain, size_t* released = nullptr)
{
    for (size_t from = 0; from < chain.headers.size(); from += HSB_BATCH) {
        const auto result = sync.ProcessNextHeaders(chain.Batch(from), true);
        if (!result.success) return false;
        if (released) *released += result.pow_validated_headers.size();
    }
    return true;
}

constexpr size_t HSB_CHAIN_LENGTH = 20'000;

// Argument: kind index (0 blake2b, 1 sha256d).
void HeadersSyncPresync(benchmark::State& state)
{
    const HsbChain& chain = HsbChainOf(static_cast<uint8_t>(state.range(0)), HSB_CHAIN_LENGTH);
    for (auto _ : state) {
        HeadersSyncState sync{0, chain.params, &chain.start, chain.work};
        if (!HsbPass(sync, chain) || sync.GetState() != HeadersSyncState::State::REDOWNLOAD) state.SkipWithError("presync failed");
    }
    state.counters["headers_per_second"] = benchmark::Counter(static_cast<double>(chain.headers.size()) * static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}

void HeadersSyncRedownload(benchmark::State& state)
{
    const HsbChain& chain = HsbChainOf(static_cast<uint8_t>(state.range(0)), HSB_CHAIN_LENGTH);
    for (auto _ : state) {
        state.PauseTiming();
        auto sync = std::make_unique<HeadersSyncState>(0, chain.params, &chain.start, chain.work);
        const bool presynced = HsbPass(*sync, chain);
        state.ResumeTiming();
        size_t released{0};
        if (!presynced || !HsbPass(*sync, chain, &released) || released != chain.headers.size()) state.SkipWithError("redownload failed");
    }
    state.counters["headers_per_second"] = benchmark::Counter(static_cast<double>(chain.headers.size()) * static_cast<double>(state.iterations()),
                                                              benchmark::Counter::kIsRate);
}

#if defined(__GLIBC__)
size_t HsbHeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

/**
 * Heap held by one sync between calls over an offer of 1,000,000 sha256d headers in full messages,
 * both phases. payload_bytes is what the bound counts: 8,609 compressed headers and the commitment
 * words; the rest of peak_bytes is the buffer's block bookkeeping.
 */
void HeadersSyncPeakMemory(benchmark::State& state)
{
    const HsbChain& chain = HsbChainOf(1, 1'000'000);
    size_t peak{0};
    for (auto _ : state) {
        const size_t base = HsbHeapInUse();
        HeadersSyncState sync{0, chain.params, &chain.start, chain.work};
        size_t released{0};
        for (int phase = 0; phase < 2; ++phase) {
            for (size_t from = 0; from < chain.headers.size(); from += HSB_BATCH) {
                const std::vector<CBlockHeader> batch = chain.Batch(from);
                {
                    const auto result = sync.ProcessNextHeaders(batch, true);
                    if (!result.success) state.SkipWithError("sync failed");
                    released += result.pow_validated_headers.size();
                }
                // The batch is the caller's; count only what the sync keeps.
                const size_t in_use = HsbHeapInUse();
                const size_t theirs = base + batch.capacity() * sizeof(CBlockHeader);
                if (in_use > theirs) peak = std::max(peak, in_use - theirs);
            }
        }
        if (released != chain.headers.size()) state.SkipWithError("not everything was released");
    }
    const size_t commitment_words = (chain.headers.size() / HeadersSyncState::COMMITMENT_PERIOD) / PackedBitQueue::WORD_BITS + 1;
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["payload_bytes"] =
        static_cast<double>(HeadersSyncState::REDOWNLOAD_BUFFER_SIZE * sizeof(CompressedHeader) + commitment_words * PackedBitQueue::WORD_BITS / 8);
}
BENCHMARK(HeadersSyncPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

} // namespace

BENCHMARK(HeadersSyncPresync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HeadersSyncRedownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

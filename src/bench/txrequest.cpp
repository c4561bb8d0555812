// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/txdownloadman_impl.h>
#include <random.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>
#include <txrequest.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using std::chrono::microseconds;

// Times a transaction request tracker and a download manager in two ways. Three benchmarks work on
// one process-wide tracker of 500,000 announcements, so whatever they add they must take out
// again, or later runs would measure a larger tracker. Their new hashes come from a second list,
// filled before the timed loop. The two benchmarks with 5,000 announcements instead build a fresh
// object each round while the timer is paused. Hashes are assembled from four 64-bit random words,
// low byte first.
uint256 TxRequestBenchHash(FastRandomContext& rng)
{
    uint256 h;
    for (int i = 0; i < 4; ++i) {
        const uint64_t w = rng.rand64();
        for (int b = 0; b < 8; ++b) h.data()[i * 8 + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    return h;
}

/** 500,000 announcements from 100 peers, every hash announced by two peers. */
struct TxRequestBenchState {
    static constexpr int PEERS = 100;
    static constexpr int ANNOUNCEMENTS = 500'000;
    TxRequestTracker tracker{false};
    std::vector<uint256> hashes;
    FastRandomContext rng{true};

    TxRequestBenchState()
    {
        hashes.reserve(ANNOUNCEMENTS / 2);
        for (int i = 0; i < ANNOUNCEMENTS / 2; ++i) {
            hashes.push_back(TxRequestBenchHash(rng));
            for (int k = 0; k < 2; ++k) {
                // Hash 0 goes to peers 0 and 1, hash 49 to 98 and 99, hash 50 to 0 and 1 again.
                // The two peers of a hash always differ, and each peer ends up with 5,000
                // announcements.
                const NodeId peer = (i * 2 + k) % PEERS;
                // The times fall between 0 and 999 microseconds, before the 2,000 that the
                // announce cycle uses as its present.
                tracker.AddAnnouncement(peer, GenTxid::Wtxid(hashes.back()), peer % 3 == 0, microseconds{rng.randrange(1000)});
            }
        }
    }
};

TxRequestBenchState& TxRequestBenchShared()
{
    // Built on the first call only. Callers fetch it ahead of their loop, so the 500,000
    // insertions stay out of the timing.
    static TxRequestBenchState state;
    return state;
}

/** Hashes not in the shared tracker, drawn before timing starts. */
const std::vector<uint256>& TxRequestBenchFreshHashes()
{
    static const std::vector<uint256> hashes = [] {
        // Not the fixed seed of TxRequestBenchState: with it, the first hash drawn here would
        // equal the first one already in the tracker.
        FastRandomContext rng{false};
        std::vector<uint256> v(1 << 20);
        for (auto& h : v) h = TxRequestBenchHash(rng);
        return v;
    }();
    return hashes;
}

/** One cycle on the full tracker: announce a new hash, request it, answer it (which deletes it). */
void TxRequestAnnounceRequestRespond(benchmark::State& state)
{
    auto& s = TxRequestBenchShared();
    const auto& fresh = TxRequestBenchFreshHashes();
    size_t i = 0;
    microseconds now{2000};
    for (auto _ : state) {
        // The index wraps after 1,048,576 rounds. Reusing a hash is fine because its earlier round
        // removed it from the tracker.
        const uint256& h = fresh[i++ % fresh.size()];
        // Uses i after the increment: the first round pairs fresh[0] with peer 1.
        const NodeId peer = static_cast<NodeId>(i % TxRequestBenchState::PEERS);
        s.tracker.AddAnnouncement(peer, GenTxid::Wtxid(h), true, now);
        s.tracker.MarkRequested(peer, h, now + std::chrono::seconds{60});
        s.tracker.MarkResponded(peer, h);
    }
    state.counters["ops_per_iter"] = 3;
    // Stays at 500,000 while each cycle removes what it added; a larger figure means announcements
    // were left behind.
    state.counters["size"] = static_cast<double>(s.tracker.Size());
}
BENCHMARK(TxRequestAnnounceRequestRespond);

/** Adding and dropping a hash in a tracker of 500,000 announcements. */
void TxRequestAddDrop(benchmark::State& state)
{
    auto& s = TxRequestBenchShared();
    const auto& fresh = TxRequestBenchFreshHashes();
    size_t i = 0;
    for (auto _ : state) {
        const uint256& h = fresh[i++ % fresh.size()];
        s.tracker.AddAnnouncement(static_cast<NodeId>(i % TxRequestBenchState::PEERS), GenTxid::Txid(h), false,
                                  microseconds{0});
        // Takes the bare hash without a peer, and restores the shared tracker for the next round.
        s.tracker.DropTxHash(h);
    }
    state.counters["ops_per_iter"] = 2;
}
BENCHMARK(TxRequestAddDrop);

/** Counting and candidate lookups on the full tracker. */
void TxRequestQueries(benchmark::State& state)
{
    auto& s = TxRequestBenchShared();
    size_t i = 0;
    std::vector<NodeId> peers;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later lookups can reuse the memory instead of timing an
        // allocation.
        peers.clear();
        // Drawn from the tracker's own hashes, so the lookup is for a hash that two peers
        // announced.
        s.tracker.CandidatePeers(s.hashes[i++ % s.hashes.size()], peers);
        benchmark::DoNotOptimize(s.tracker.Count(static_cast<NodeId>(i % TxRequestBenchState::PEERS)));
        benchmark::DoNotOptimize(peers.data());
    }
    state.counters["ops_per_iter"] = 2;
}
BENCHMARK(TxRequestQueries);

/** RequestableFor on a peer with 5,000 ready announcements, then requesting them all. */
void TxRequestRequestable5000(benchmark::State& state)
{
    // Lives outside the loop, so each round gets different hashes while the whole sequence repeats
    // from run to run.
    FastRandomContext rng{true};
    for (auto _ : state) {
        state.PauseTiming();
        auto tracker = std::make_unique<TxRequestTracker>(false);
        for (int i = 0; i < 5000; ++i) tracker->AddAnnouncement(1, GenTxid::Wtxid(TxRequestBenchHash(rng)), true, microseconds{0});
        state.ResumeTiming();
        // Asked at 1 microsecond for announcements timed at 0, so all 5,000 are due.
        const auto req = tracker->RequestableFor(1, microseconds{1});
        for (const GenTxid& g : req) tracker->MarkRequested(1, g.GetHash(), microseconds{60'000'000});
        benchmark::DoNotOptimize(req.data());
        state.PauseTiming();
        // Destroys the tracker while the timer is paused; left to the end of the scope, freeing
        // 5,000 entries would be timed.
        tracker.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(TxRequestRequestable5000)->Unit(benchmark::kMillisecond);

/** The download manager's GetRequestsToSend for a peer with 5,000 ready announcements (over an empty pool). */
void TxDownloadGetRequestsToSend5000(benchmark::State& state)
{
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    Assert(error.empty());
    FastRandomContext rng{true};
    for (auto _ : state) {
        state.PauseTiming();
        // A new manager each round, so that the timed call meets 5,000 announcements not yet
        // requested. The same generator goes into its settings and supplies the hashes.
        auto dl = std::make_unique<node::TxDownloadManagerImpl>(node::TxDownloadSettings{pool, rng, 100, false});
        dl->OnPeerConnected(1, {.m_preferred = true, .m_has_relay_permission = false, .m_uses_wtxid = true});
        for (int i = 0; i < 5000; ++i) dl->OnTxAnnounced(1, GenTxid::Wtxid(TxRequestBenchHash(rng)), microseconds{0});
        state.ResumeTiming();
        const auto req = dl->GetRequestsToSend(1, microseconds{1});
        benchmark::DoNotOptimize(req.data());
        state.PauseTiming();
        dl.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(TxDownloadGetRequestsToSend5000)->Unit(benchmark::kMillisecond);

} // namespace

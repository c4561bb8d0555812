// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_MEMPOOL_STATS_H
#define TARNWICK_NODE_MEMPOOL_STATS_H

#include <consensus/amount.h>
#include <sync.h>
#include <threadsafety.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <vector>

class ArgsManager;

/** Default of -statsmaxmemorytarget, in bytes. */
static constexpr uint64_t DEFAULT_MAX_STATS_MEMORY{10 * 1024 * 1024};
/** Default of -statsenable in the daemon. */
static constexpr bool DEFAULT_STATS_ENABLED{false};

/** One state of the pool as the statistics keep it. */
struct MempoolSample {
    //! Seconds since the store's first sample.
    uint32_t m_time_delta{0};
    uint64_t m_tx_count{0};
    //! The pool's dynamic memory usage in bytes.
    uint64_t m_dyn_mem_usage{0};
    //! Smallest units per 1000 virtual bytes.
    CAmount m_min_fee_per_k{0};

    friend bool operator==(const MempoolSample&, const MempoolSample&) = default;
};
static_assert(sizeof(MempoolSample) == 32, "the memory target counts 32 bytes per sample");

/**
 * The history of the pool's size, memory use and minimum fee rate, bounded by a memory target.
 * Samples are at least 3 seconds apart; every 100th sample the oldest ones are dropped while the
 * array is over the target. The node uses one process-wide store (Instance()).
 */
class MempoolStats
{
public:
    MempoolStats() = default;
    MempoolStats(const MempoolStats&) = delete;
    MempoolStats& operator=(const MempoolStats&) = delete;

    /** The process-wide store, created on first use from any thread. */
    static MempoolStats& Instance();

    /** Enables collection with a memory target in bytes; a target of 0 disables it. */
    void Configure(uint64_t max_memory) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);
    /** Records the pool's state unless collection is off or the last sample is under 3 seconds old. */
    void AddSample(uint64_t tx_count, uint64_t dyn_mem_usage, CAmount min_fee_per_k) EXCLUSIVE_LOCKS_REQUIRED(!m_cs);
    /**
     * The samples whose times (in seconds) lie within [from, to], the two then set to the first and
     * last returned times. Both 0 asks for every sample. Nothing, with the bounds untouched, when
     * collection is off or no sample falls in the window.
     */
    std::vector<MempoolSample> SamplesInRange(uint64_t& from, uint64_t& to) const EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    /** Heap bytes the sample array holds. */
    uint64_t SampleMemoryUsage() const EXCLUSIVE_LOCKS_REQUIRED(!m_cs);

    /** Emitted, under the store lock, after every stored sample. */
    boost::signals2::signal<void()> MempoolStatsDidChange;

private:
    mutable RecursiveMutex m_cs;
    //! Seconds; 0 until the first sample.
    uint64_t m_start_time GUARDED_BY(m_cs){0};
    std::vector<MempoolSample> m_samples GUARDED_BY(m_cs);
    uint64_t m_since_thinning GUARDED_BY(m_cs){0};
    uint64_t m_max_memory GUARDED_BY(m_cs){0};

    uint64_t UsageLocked() const EXCLUSIVE_LOCKS_REQUIRED(m_cs);
};

/** Whether statistics are collected. */
bool MempoolStatsEnabled();

/** Registers -statsenable and -statsmaxmemorytarget. */
void AddMempoolStatsOptions(ArgsManager& args);
/** Switches collection on with -statsenable and the -statsmaxmemorytarget target; always true. */
bool ApplyMempoolStatsArgs(const ArgsManager& args);

#endif // TARNWICK_NODE_MEMPOOL_STATS_H

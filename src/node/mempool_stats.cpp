// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mempool_stats.h>

#include <common/args.h>
#include <memusage.h>
#include <tinyformat.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

//! Read without the store lock on every pool change.
std::atomic<bool> g_mempool_stats_enabled{false};

//! Thinning is considered once per this many stored samples.
constexpr uint64_t STATS_THINNING_INTERVAL{100};
//! A sample is stored only when more than this many seconds passed since the previous one.
constexpr uint64_t STATS_MIN_SPACING{2};

} // namespace

MempoolStats& MempoolStats::Instance()
{
    // Initialised once even when the first two uses race; never destroyed, so late samples at
    // shutdown still find it.
    static MempoolStats* const instance{new MempoolStats()};
    return *instance;
}

bool MempoolStatsEnabled() { return g_mempool_stats_enabled.load(); }

void MempoolStats::Configure(uint64_t max_memory)
{
    g_mempool_stats_enabled = max_memory != 0;
    LOCK(m_cs);
    m_max_memory = max_memory;
}

uint64_t MempoolStats::UsageLocked() const
{
    AssertLockHeld(m_cs);
    return memusage::MallocUsage(m_samples.capacity() * sizeof(MempoolSample));
}

uint64_t MempoolStats::SampleMemoryUsage() const
{
    LOCK(m_cs);
    return UsageLocked();
}

void MempoolStats::AddSample(uint64_t tx_count, uint64_t dyn_mem_usage, CAmount min_fee_per_k)
{
    if (!MempoolStatsEnabled()) return;
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, GetTimeSeconds()));
    LOCK(m_cs);
    if (m_start_time == 0) m_start_time = now;
    if (!m_samples.empty() && m_start_time + m_samples.back().m_time_delta + STATS_MIN_SPACING >= now) return;

    // A clock set back before the start gives delta 0 rather than a wrapped one.
    const uint64_t delta = now > m_start_time ? now - m_start_time : 0;
    m_samples.push_back(MempoolSample{static_cast<uint32_t>(std::min<uint64_t>(delta, std::numeric_limits<uint32_t>::max())),
                                      tx_count, dyn_mem_usage, min_fee_per_k});
    if (++m_since_thinning >= STATS_THINNING_INTERVAL) {
        if (UsageLocked() > m_max_memory && m_samples.size() > 1) {
            // Spare capacity may be all that is over the target.
            m_samples.shrink_to_fit();
            const uint64_t usage = UsageLocked();
            if (usage > m_max_memory) {
                const uint64_t excess = (usage - m_max_memory + sizeof(MempoolSample) - 1) / sizeof(MempoolSample);
                // The newest sample always stays.
                const size_t drop = static_cast<size_t>(std::min<uint64_t>(excess, m_samples.size() - 1));
                m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(drop));
            }
        }
        m_samples.shrink_to_fit();
        m_since_thinning = 0;
    }
    MempoolStatsDidChange();
}

std::vector<MempoolSample> MempoolStats::SamplesInRange(uint64_t& from, uint64_t& to) const
{
    if (!MempoolStatsEnabled()) return {};
    LOCK(m_cs);
    if (m_samples.empty()) return {};
    const uint64_t start_time{m_start_time};
    const auto time_of = [start_time](const MempoolSample& sample) { return start_time + sample.m_time_delta; };
    const uint64_t first = time_of(m_samples.front());
    const uint64_t last = time_of(m_samples.back());
    if ((from == 0 && to == 0) || (from <= first && to >= last)) {
        from = first;
        to = last;
        return m_samples;
    }
    if (from > to) return {};
    // Times never decrease, so the samples in the window are one run.
    const auto begin = std::find_if(m_samples.begin(), m_samples.end(),
                                    [&](const MempoolSample& sample) { return time_of(sample) >= from; });
    if (begin == m_samples.end() || time_of(*begin) > to) return {};
    const auto end = std::find_if(begin, m_samples.end(), [&](const MempoolSample& sample) { return time_of(sample) > to; });
    from = time_of(*begin);
    to = time_of(*std::prev(end));
    return {begin, end};
}

void AddMempoolStatsOptions(ArgsManager& args)
{
    args.AddArg("-statsenable", "Enable statistics (default: 1 for GUI, 0 otherwise)", ArgsManager::ANY_VALUE,
                OptionsCategory::STATISTICS);
    args.AddArg("-statsmaxmemorytarget=<n>",
                strprintf("Set the memory limit target for statistics in bytes (default: %u)", DEFAULT_MAX_STATS_MEMORY),
                ArgsManager::ANY_VALUE, OptionsCategory::STATISTICS);
}

bool ApplyMempoolStatsArgs(const ArgsManager& args)
{
    if (args.GetBool("-statsenable", DEFAULT_STATS_ENABLED)) {
        // A negative target bounds nothing sensible: it leaves statistics off, as 0 does.
        const int64_t target = args.GetInt("-statsmaxmemorytarget", static_cast<int64_t>(DEFAULT_MAX_STATS_MEMORY));
        MempoolStats::Instance().Configure(static_cast<uint64_t>(std::max<int64_t>(0, target)));
    }
    return true;
}

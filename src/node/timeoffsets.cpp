// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/timeoffsets.h>

#include <logging.h>
#include <node/warnings.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

// Keeps a sliding window of peer clock offsets and turns their median into a clock warning. New
// offsets enter at the back of a deque and push the oldest out once it is full, so the median
// follows recent samples. The check recomputes that median at each call, then sets or clears the
// warning in the shared registry. The mutex covers the deque only and is free again before the
// registry is called.
void TimeOffsets::Add(std::chrono::seconds offset)
{
    LOCK(m_mutex);
    if (m_offsets.size() >= MAX_SIZE) m_offsets.pop_front();
    m_offsets.push_back(offset);
    LogDebug(VLog::NET, "Added time offset %+ds, total samples %d\n", int64_t{offset.count()}, m_offsets.size());
}

std::chrono::seconds TimeOffsets::MedianOffset() const
{
    // Copying under the lock lets the reordering below run without it and keeps the stored arrival
    // order, which Add needs to evict the oldest.
    std::vector<std::chrono::seconds> sorted;
    {
        LOCK(m_mutex);
        if (m_offsets.size() < MIN_SAMPLES) return std::chrono::seconds{0};
        sorted.assign(m_offsets.begin(), m_offsets.end());
    }
    // Six samples -2, 0, 1, 5, 7, 9 give index 3, so the result is 5.
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
}

bool TimeOffsets::WarnIfOutOfSync() const
{
    const std::chrono::seconds median{MedianOffset()};
    // The most negative value has no absolute value, so it is tested on its own.
    const bool out_of_sync{median.count() == std::numeric_limits<int64_t>::min() ||
                           std::chrono::abs(median) > WARN_THRESHOLD};
    if (!out_of_sync) {
        m_warnings.UnsetWarning(node::WarningKind::ClockOutOfSync);
        return false;
    }
    const bilingual_str message{FormatBilingual(
        _("Your computer's date and time appear to be more than %d minutes out of sync with the network, this may "
          "lead to consensus failure. After you've confirmed your computer's clock, this message should no longer "
          "appear when you restart your node. Without a restart, it should stop showing automatically after "
          "you've connected to a sufficient number of new outbound peers, which may take some time. You can "
          "inspect the `timeoffset` field of the `getpeerinfo` and `getnetworkinfo` RPC methods to get more info."),
        int64_t{WARN_THRESHOLD.count()})};
    LogWarning("%s\n", message.original);
    m_warnings.SetWarning(node::WarningKind::ClockOutOfSync, message);
    return true;
}

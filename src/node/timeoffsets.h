// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_TIMEOFFSETS_H
#define TARNWICK_NODE_TIMEOFFSETS_H

#include <sync.h>

#include <chrono>
#include <cstddef>
#include <deque>

namespace node {
class Warnings;
} // namespace node

/**
 * How far the clocks of outbound peers differ from ours. The offsets never adjust our own time: they
 * only raise the clock warning when their median is too far off. Safe to use from several threads.
 */
class TimeOffsets
{
public:
    /** The registry must outlive this object. */
    explicit TimeOffsets(node::Warnings& warnings) : m_warnings{warnings} {}

    /** Records one peer's clock minus ours (positive when the peer is ahead); the oldest of 50 makes room. */
    void Add(std::chrono::seconds offset) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** The median of the samples (the upper middle one for an even count); 0 with fewer than 5. */
    std::chrono::seconds MedianOffset() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

    /** Sets the clock warning when the median is more than 10 minutes off, clears it otherwise; returns whether it is set. */
    bool WarnIfOutOfSync() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    static constexpr size_t MAX_SIZE{50};
    static constexpr size_t MIN_SAMPLES{5};
    static constexpr std::chrono::minutes WARN_THRESHOLD{10};

    mutable Mutex m_mutex;
    std::deque<std::chrono::seconds> m_offsets GUARDED_BY(m_mutex);
    node::Warnings& m_warnings;
};

#endif // TARNWICK_NODE_TIMEOFFSETS_H

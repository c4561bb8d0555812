// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_LOGGING_REPEATLIMIT_H
#define TARNWICK_LOGGING_REPEATLIMIT_H

#include <sync.h>
#include <threadsafety.h>
#include <util/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace VLog {

/**
 * Limits how often a failure that can repeat without end is logged, such as accepting a connection
 * while the process has no file descriptor left (which fails again at once, as long as the
 * connection waits): the first failure is logged, then at most one in every interval, each line
 * saying how many failures went unlogged since the one before. Safe to use from several threads.
 */
class RepeatedFailureLog
{
public:
    static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{1000};

    explicit RepeatedFailureLog(std::chrono::milliseconds interval = DEFAULT_INTERVAL) : m_interval{interval} {}

    /**
     * Counts one failure at `now`. When it is to be logged, returns the text to end its line with:
     * empty, or " (N more since the last line)" when N went unlogged; otherwise nothing.
     */
    std::optional<std::string> Record(MockSteadyClock::time_point now = MockSteadyClock::now()) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    const std::chrono::milliseconds m_interval;
    Mutex m_mutex;
    /** When the last logged failure happened; none before the first. */
    std::optional<MockSteadyClock::time_point> m_last_logged GUARDED_BY(m_mutex);
    uint64_t m_unlogged GUARDED_BY(m_mutex){0};
};

} // namespace VLog

#endif // TARNWICK_LOGGING_REPEATLIMIT_H

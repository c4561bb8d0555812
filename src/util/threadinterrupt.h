// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_THREADINTERRUPT_H
#define TARNWICK_UTIL_THREADINTERRUPT_H

#include <sync.h>
#include <threadsafety.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

/**
 * An interruptible sleep for worker threads: SleepFor waits for a duration unless Trigger is called
 * from another thread first. Constructed not triggered. All members are safe from any thread.
 *
 * Trigger sets the flag under the mutex that sleepers wait with, so a trigger that comes just before
 * or during a sleep is never missed.
 */
class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;

    /** True once triggered (and not reset since); an atomic read. */
    bool IsInterrupted() const noexcept { return m_flag.load(std::memory_order_acquire); }
    explicit operator bool() const noexcept { return IsInterrupted(); }

    /** Sets the flag and wakes every sleeper. */
    void Trigger() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    /** Clears the flag, so that later sleeps last their whole time again. */
    void Reset() noexcept;

    /**
     * Sleeps for rel_time. False when triggered before or during the sleep (it then returns at once),
     * true after the whole time. A zero or negative time only tests the flag.
     */
    [[nodiscard]] bool SleepFor(Clock::duration rel_time) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    std::condition_variable m_cond;
    Mutex m_mutex;
    std::atomic<bool> m_flag{false};
};

#endif // TARNWICK_UTIL_THREADINTERRUPT_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/threadinterrupt.h>

void CThreadInterrupt::Trigger()
{
    {
        LOCK(m_mutex);
        m_flag.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
}

void CThreadInterrupt::Reset() noexcept
{
    m_flag.store(false, std::memory_order_release);
}

bool CThreadInterrupt::SleepFor(Clock::duration rel_time)
{
    const auto now{Clock::now()};
    // Durations at either end of the range give a deadline at once or at the clock's last point
    // instead of overflowing it.
    Clock::time_point deadline{now};
    if (rel_time >= Clock::time_point::max() - now) {
        deadline = Clock::time_point::max();
    } else if (rel_time > Clock::duration::zero()) {
        deadline = now + rel_time;
    }
    WAIT_LOCK(m_mutex, lock);
    return !m_cond.wait_until(lock, deadline, [this] { return m_flag.load(std::memory_order_acquire); });
}

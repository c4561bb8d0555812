// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_SEMAPHORE_H
#define TARNWICK_UTIL_SEMAPHORE_H

#include <sync.h>
#include <threadsafety.h>

#include <condition_variable>
#include <utility>

/**
 * A counting semaphore: a number of slots that threads take and give back. Taking blocks while no
 * slot is free. A zero or negative count has no free slot. Safe from any thread.
 */
class CSemaphore
{
private:
    std::condition_variable m_cond;
    Mutex m_mutex;
    int m_count GUARDED_BY(m_mutex);

public:
    explicit CSemaphore(int slots) noexcept : m_count{slots} {}
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    /** Takes a slot, waiting until one is free. */
    void wait() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        WAIT_LOCK(m_mutex, lock);
        m_cond.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_count > 0; });
        --m_count;
    }

    /** Takes a slot only when one is free at once; whether it did. */
    [[nodiscard]] bool try_wait() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        LOCK(m_mutex);
        if (m_count <= 0) return false;
        --m_count;
        return true;
    }

    /** Gives a slot back and wakes one waiter. */
    void post() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        {
            LOCK(m_mutex);
            ++m_count;
        }
        m_cond.notify_one();
    }
};

/**
 * Holds at most one slot of a CSemaphore and gives it back when released or destroyed. Moved, never
 * copied: a move hands the semaphore and the held slot over and leaves the source empty. One grant
 * is used by one thread at a time.
 */
class CSemaphoreGrant
{
private:
    CSemaphore* m_sem{nullptr};
    bool m_have_grant{false};

public:
    /** An empty grant, tied to no semaphore. */
    CSemaphoreGrant() noexcept = default;

    /** Takes a slot of sem: waits for one, or when try_only only takes a free one (else stays empty). */
    explicit CSemaphoreGrant(CSemaphore& sem, bool try_only = false) : m_sem{&sem}
    {
        if (try_only) {
            TryAcquire();
        } else {
            Acquire();
        }
    }

    ~CSemaphoreGrant() { Release(); }

    CSemaphoreGrant(const CSemaphoreGrant&) = delete;
    CSemaphoreGrant& operator=(const CSemaphoreGrant&) = delete;

    CSemaphoreGrant(CSemaphoreGrant&& other) noexcept
        : m_sem{std::exchange(other.m_sem, nullptr)}, m_have_grant{std::exchange(other.m_have_grant, false)}
    {
    }

    /** Gives back a slot this grant still holds, then takes over the other's. */
    CSemaphoreGrant& operator=(CSemaphoreGrant&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_sem = std::exchange(other.m_sem, nullptr);
            m_have_grant = std::exchange(other.m_have_grant, false);
        }
        return *this;
    }

    /** Waits for a slot unless one is held already. */
    void Acquire()
    {
        if (m_have_grant || m_sem == nullptr) return;
        m_sem->wait();
        m_have_grant = true;
    }

    /** Takes a free slot unless one is held already; whether a slot is held now. */
    bool TryAcquire()
    {
        if (!m_have_grant && m_sem != nullptr && m_sem->try_wait()) m_have_grant = true;
        return m_have_grant;
    }

    /** Gives the held slot back (waking one waiter) and leaves the grant empty; nothing when none is held. */
    void Release() noexcept
    {
        if (!m_have_grant) return;
        m_sem->post();
        m_have_grant = false;
    }

    /** Whether a slot is held. */
    explicit operator bool() const noexcept { return m_have_grant; }
};

#endif // TARNWICK_UTIL_SEMAPHORE_H

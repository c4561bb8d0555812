// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_UTIL_EPOCHGUARD_H
#define TARNWICK_UTIL_EPOCHGUARD_H

#include <threadsafety.h>
#include <util/check.h>

#include <cstdint>

/**
 * A generation counter for graph walks that mark what they visited without clearing old marks.
 *
 * A walk opens an Epoch::Guard, which starts a new generation; each node carries an Epoch::Marker,
 * and visited() tells whether the node was already seen in this generation, marking it if not.
 * Closing the guard starts another generation, so every old mark reads as "not visited" in the next
 * walk. Only one walk per Epoch may be open at a time: opening a second guard, or calling visited()
 * with no guard open, is a programming error that aborts the process.
 *
 * An Epoch is not itself thread-safe; it is guarded by the lock of the structure it belongs to.
 */
class LOCKABLE Epoch
{
private:
    uint64_t m_raw_epoch{0};
    bool m_guarded{false};

public:
    Epoch() = default;
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;
    Epoch(Epoch&&) = delete;
    Epoch& operator=(Epoch&&) = delete;
    ~Epoch() = default;

    /** Whether a guard is open. */
    bool guarded() const { return m_guarded; }

    /** The visit mark of one node: the generation in which it was last visited (0: never). */
    class Marker
    {
    private:
        uint64_t m_marker{0};
        friend class Epoch;
    };

    /** Opens a walk for its lifetime: a new generation on opening and another on closing. */
    class SCOPED_LOCKABLE Guard
    {
    private:
        Epoch& m_epoch;

    public:
        explicit Guard(Epoch& epoch) EXCLUSIVE_LOCK_FUNCTION(epoch) : m_epoch{epoch}
        {
            Assert(!m_epoch.m_guarded);
            ++m_epoch.m_raw_epoch;
            m_epoch.m_guarded = true;
        }
        ~Guard() UNLOCK_FUNCTION()
        {
            Assert(m_epoch.m_guarded);
            ++m_epoch.m_raw_epoch; // so that marks made during this walk read as old in the next one
            m_epoch.m_guarded = false;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
    };

    /** Whether the node was visited already in the open walk; marks it visited when not. */
    bool visited(Marker& marker) const EXCLUSIVE_LOCKS_REQUIRED(*this)
    {
        Assert(m_guarded);
        if (marker.m_marker < m_raw_epoch) {
            marker.m_marker = m_raw_epoch;
            return false;
        }
        return true;
    }
};

#endif // TARNWICK_UTIL_EPOCHGUARD_H

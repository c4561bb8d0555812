// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_BANMAN_H
#define TARNWICK_TEST_UTIL_BANMAN_H

#include <banman.h>
#include <net_types.h>
#include <sync.h>

#include <cstdint>

/** Reads the ban manager's scheduling state. */
class BanManTestAccess
{
public:
    explicit BanManTestAccess(BanMan& banman) : m_banman{banman} {}
    uint64_t Generation() const { return WITH_LOCK(m_banman.m_ban_mutex, return m_banman.m_sweep_generation); }
    int64_t NextSweep() const { return WITH_LOCK(m_banman.m_ban_mutex, return m_banman.m_next_sweep_time); }
    bool SweepsStarted() const { return WITH_LOCK(m_banman.m_ban_mutex, return m_banman.m_sweeps_started); }
    bool Dirty() const { return WITH_LOCK(m_banman.m_ban_mutex, return m_banman.m_dirty); }
    /** The map as it is, without the sweep GetBanned does. */
    banmap_t Map() const { return WITH_LOCK(m_banman.m_ban_mutex, return m_banman.m_ban_map); }

private:
    BanMan& m_banman;
};

#endif // TARNWICK_TEST_UTIL_BANMAN_H

#ifndef TARNWICK_BENCH_UTIL_CHAINMAN_H
#define TARNWICK_BENCH_UTIL_CHAINMAN_H

#include <kernel/notifications_interface.h>
#include <sync.h>
#include <validation.h>

#include <memory>

/** Notifications a benchmark has no use for. */
class BenchNotifications : public kernel::Notifications
{
};

/** A chainstate manager into which a benchmark installs the chainstate validated from genesis itself,
 *  without the start-up code. */
class BenchChainman : public ChainstateManager
{
public:
    using ChainstateManager::ChainstateManager;
    Chainstate& Add() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        m_ibd_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this);
        m_active_chainstate = m_ibd_chainstate.get();
        return *m_active_chainstate;
    }
};

#endif // TARNWICK_BENCH_UTIL_CHAINMAN_H

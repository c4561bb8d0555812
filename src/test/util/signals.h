// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_SIGNALS_H
#define TARNWICK_TEST_UTIL_SIGNALS_H

#include <csignal>

/** Installs a signal handler (or SIG_IGN) without SA_RESTART, so that blocking calls fail with EINTR
 *  as under the node's handlers; restores the previous one when destroyed. */
class ScopedSignalHandler
{
public:
    ScopedSignalHandler(int sig, void (*handler)(int)) : m_sig{sig}
    {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(m_sig, &action, &m_old);
    }
    ~ScopedSignalHandler() { sigaction(m_sig, &m_old, nullptr); }
    ScopedSignalHandler(const ScopedSignalHandler&) = delete;
    ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

private:
    int m_sig;
    struct sigaction m_old {};
};

#endif // TARNWICK_TEST_UTIL_SIGNALS_H

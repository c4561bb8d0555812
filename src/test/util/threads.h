// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_THREADS_H
#define TARNWICK_TEST_UTIL_THREADS_H

#include <gtest/gtest.h>

#include <cstddef>

#include <pthread.h>

/**
 * While it lives, no new thread of this process can start: the default stack of a new thread is
 * made larger than the address space, so pthread_create fails with EAGAIN and std::thread raises
 * std::system_error, as when the system has no room for one more thread. Threads already running
 * are not touched. The old default comes back when it goes away.
 */
class NoNewThreads
{
public:
    NoNewThreads()
    {
        EXPECT_EQ(pthread_getattr_default_np(&m_saved), 0);
        pthread_attr_t huge;
        EXPECT_EQ(pthread_getattr_default_np(&huge), 0);
        EXPECT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 47), 0);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads()
    {
        EXPECT_EQ(pthread_setattr_default_np(&m_saved), 0);
        pthread_attr_destroy(&m_saved);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t m_saved;
};

#endif // TARNWICK_TEST_UTIL_THREADS_H

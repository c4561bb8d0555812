// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace {

struct Counter {
    Mutex mutex;
    int value GUARDED_BY(mutex){0};

    void Add(int n) EXCLUSIVE_LOCKS_REQUIRED(!mutex)
    {
        AssertLockNotHeld(mutex);
        LOCK(mutex);
        AddLocked(n);
    }
    void AddLocked(int n) EXCLUSIVE_LOCKS_REQUIRED(mutex)
    {
        AssertLockHeld(mutex);
        value += n;
    }
};

TEST(SyncTest, LockExcludesOtherThreads)
{
    Counter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) counter.Add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(WITH_LOCK(counter.mutex, return counter.value), 8000);
}

namespace sync_tests {
// Nests the lock on purpose: the compile-time lock analysis does not model recursive mutexes.
void NestRecursiveLock(RecursiveMutex& cs) NO_THREAD_SAFETY_ANALYSIS
{
    LOCK(cs);
    {
        LOCK(cs);
        AssertLockHeld(cs);
    }
    AssertLockHeld(cs); // still held at the outer level
}

// Takes a plain mutex twice on purpose, which the compile-time lock analysis rejects.
void LockTwice(Mutex& m) NO_THREAD_SAFETY_ANALYSIS
{
    LOCK(m);
    LOCK(m);
}
} // namespace sync_tests

TEST(SyncTest, RecursiveMutexNestsAndTracksEachLevel)
{
    RecursiveMutex cs;
    sync_tests::NestRecursiveLock(cs);
    AssertLockNotHeld(cs);
}

TEST(SyncTest, LockTwoAndTryLock)
{
    Mutex a, b;
    {
        LOCK2(a, b);
        AssertLockHeld(a);
        AssertLockHeld(b);
        // Another thread cannot take them while they are held.
        std::thread([&] {
            TRY_LOCK(a, lock_a);
            EXPECT_FALSE(lock_a);
            AssertLockNotHeld(a);
        }).join();
    }
    AssertLockNotHeld(a);
    AssertLockNotHeld(b);
    TRY_LOCK(a, lock_a);
    EXPECT_TRUE(lock_a);
    AssertLockHeld(a);
}

TEST(SyncTest, WaitLockWorksWithConditionVariable)
{
    Mutex m;
    std::condition_variable cv;
    bool ready{false};
    std::thread producer([&] {
        {
            LOCK(m);
            ready = true;
        }
        cv.notify_one();
    });
    {
        WAIT_LOCK(m, lock);
        cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m) { return ready; });
        AssertLockHeld(m);
        EXPECT_TRUE(ready);
        // Unlocking through the scoped lock updates the tracking too.
        lock.unlock();
        AssertLockNotHeld(m);
        lock.lock();
        AssertLockHeld(m);
    }
    producer.join();
    AssertLockNotHeld(m);
}

TEST(SyncTest, StandardGuardsOnAnnotatedMutexAreTracked)
{
    Mutex m;
    {
        std::lock_guard<Mutex> guard(m);
        AssertLockHeld(m);
    }
    AssertLockNotHeld(m);
}

TEST(SyncDeathTest, BrokenLockContractsAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex m;
    EXPECT_DEATH(AssertLockHeld(m), "lock not held: m");
    EXPECT_DEATH(
        {
            LOCK(m);
            AssertLockNotHeld(m);
        },
        "lock held: m");
    // Taking a plain mutex twice on one thread would deadlock; it aborts instead.
    EXPECT_DEATH(sync_tests::LockTwice(m), "already held by this thread: m");
}

} // namespace

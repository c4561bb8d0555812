// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** The number of free slots, found by taking them all without waiting and giving them back. */
int FreeSlots(CSemaphore& sem)
{
    int count = 0;
    while (sem.try_wait()) ++count;
    for (int i = 0; i < count; ++i) sem.post();
    return count;
}

TEST(SemaphoreTest, NeverMoreHoldersThanSlots)
{
    constexpr int SLOTS{3};
    constexpr int THREADS{12};
    constexpr int ROUNDS{200};
    CSemaphore sem{SLOTS};
    std::atomic<int> holders{0};
    std::atomic<int> peak{0};
    std::atomic<int> acquired{0};
    std::atomic<int> blocking_failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                const bool try_only{(i + t) % 3 == 0};
                CSemaphoreGrant grant{sem, try_only};
                if (!grant) {
                    if (!try_only) blocking_failed.fetch_add(1);
                    continue;
                }
                acquired.fetch_add(1);
                const int now = holders.fetch_add(1) + 1;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                holders.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(peak.load(), SLOTS);
    EXPECT_EQ(blocking_failed.load(), 0); // every blocking grant got its slot
    EXPECT_GE(acquired.load(), THREADS * ROUNDS * 2 / 3);
    EXPECT_EQ(FreeSlots(sem), SLOTS);
}

TEST(SemaphoreTest, WaiterBlocksUntilASlotIsPosted)
{
    CSemaphore sem{1};
    CSemaphoreGrant held{sem};
    ASSERT_TRUE(held);
    CSemaphoreGrant tried{sem, /*try_only=*/true};
    EXPECT_FALSE(tried); // no free slot: stays empty
    EXPECT_FALSE(tried.TryAcquire());

    std::atomic<bool> got{false};
    std::thread waiter{[&] {
        CSemaphoreGrant grant{sem};
        got = static_cast<bool>(grant);
    }};
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    held.Release(); // wakes the waiter
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(FreeSlots(sem), 1);
}

TEST(SemaphoreTest, NoSlotsBlocksTryingAndPostingOpensOne)
{
    CSemaphore none{0};
    EXPECT_FALSE(none.try_wait());
    none.post();
    EXPECT_TRUE(none.try_wait());
    EXPECT_FALSE(none.try_wait());

    // A negative count needs as many posts before a slot is free.
    CSemaphore owed{-2};
    owed.post();
    owed.post();
    EXPECT_FALSE(owed.try_wait());
    owed.post();
    EXPECT_TRUE(owed.try_wait());
}

TEST(SemaphoreTest, GrantGivesItsSlotBackExactlyOnce)
{
    CSemaphore sem{2};
    {
        CSemaphoreGrant grant{sem};
        EXPECT_TRUE(grant);
        EXPECT_EQ(FreeSlots(sem), 1);
        // Acquiring while holding keeps the one slot.
        grant.Acquire();
        EXPECT_TRUE(grant.TryAcquire());
        EXPECT_EQ(FreeSlots(sem), 1);
        grant.Release();
        EXPECT_FALSE(grant);
        EXPECT_EQ(FreeSlots(sem), 2);
        grant.Release(); // nothing held: no second post
        EXPECT_EQ(FreeSlots(sem), 2);
        // A released grant can take a slot again.
        EXPECT_TRUE(grant.TryAcquire());
        EXPECT_EQ(FreeSlots(sem), 1);
    }
    EXPECT_EQ(FreeSlots(sem), 2); // destruction released it

    {
        // A move hands the slot over; only the destination gives it back.
        CSemaphoreGrant source{sem};
        CSemaphoreGrant moved{std::move(source)};
        EXPECT_FALSE(source);
        EXPECT_TRUE(moved);
        source.Release();
        EXPECT_EQ(FreeSlots(sem), 1);
        CSemaphoreGrant assigned;
        EXPECT_FALSE(assigned);
        assigned = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_TRUE(assigned);
        EXPECT_EQ(FreeSlots(sem), 1);
        // Move-assigning onto a grant that holds a slot gives that slot back first.
        CSemaphoreGrant other{sem};
        EXPECT_EQ(FreeSlots(sem), 0);
        assigned = std::move(other);
        EXPECT_EQ(FreeSlots(sem), 1);
        EXPECT_TRUE(assigned);
        EXPECT_FALSE(other);
    }
    EXPECT_EQ(FreeSlots(sem), 2);

    // An empty grant tied to no semaphore does nothing.
    CSemaphoreGrant empty;
    empty.Acquire();
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.TryAcquire());
    empty.Release();
}

} // namespace

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/atomic.h>
#include <util/epochguard.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

TEST(EpochTest, MarkersTellWhatThisWalkVisited)
{
    Epoch epoch;
    EXPECT_FALSE(epoch.guarded());
    std::array<Epoch::Marker, 3> nodes;
    {
        Epoch::Guard walk{epoch};
        EXPECT_TRUE(epoch.guarded());
        // Each step: which marker is visited, and whether it was visited already in this walk.
        struct Step {
            size_t node;
            bool seen_before;
        };
        for (const Step step : {Step{0, false}, Step{0, true}, Step{1, false}, Step{0, true}, Step{1, true}}) {
            EXPECT_EQ(epoch.visited(nodes[step.node]), step.seen_before) << step.node;
        }
    }
    EXPECT_FALSE(epoch.guarded());
    {
        // A new walk: marks of the last one read as not visited; the untouched node too.
        Epoch::Guard walk{epoch};
        EXPECT_FALSE(epoch.visited(nodes[1]));
        EXPECT_FALSE(epoch.visited(nodes[2]));
        EXPECT_TRUE(epoch.visited(nodes[1]));
        EXPECT_FALSE(epoch.visited(nodes[0]));
    }

    // A marker set in a later generation of another epoch counts as visited here.
    Epoch young;
    {
        Epoch::Guard walk{young};
        Epoch::Marker fresh;
        EXPECT_FALSE(young.visited(fresh));
        EXPECT_TRUE(young.visited(nodes[0])); // its mark (generation 3 of `epoch`) is not below 1
    }
    // Guards of different epochs may be open at once.
    Epoch::Guard outer{epoch};
    Epoch::Guard inner{young};
    Epoch::Marker shared;
    EXPECT_FALSE(young.visited(shared));
    EXPECT_FALSE(epoch.visited(shared));
    EXPECT_TRUE(epoch.visited(shared));
}

namespace util_epochguard_tests {
// Each misuses an epoch on purpose, which the compile-time lock analysis rejects.
void GuardTwice() NO_THREAD_SAFETY_ANALYSIS
{
    Epoch epoch;
    Epoch::Guard first{epoch};
    Epoch::Guard second{epoch};
}
void VisitUnguarded() NO_THREAD_SAFETY_ANALYSIS
{
    Epoch epoch;
    Epoch::Marker marker;
    (void)epoch.visited(marker);
}
void VisitAfterTheWalk() NO_THREAD_SAFETY_ANALYSIS
{
    Epoch epoch;
    {
        Epoch::Guard walk{epoch};
    }
    Epoch::Marker marker;
    (void)epoch.visited(marker); // the walk has ended
}
} // namespace util_epochguard_tests

TEST(EpochDeathTest, MisuseEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(util_epochguard_tests::GuardTwice(), "Assertion `!m_epoch.m_guarded' failed");
    EXPECT_DEATH(util_epochguard_tests::VisitUnguarded(), "Assertion `m_guarded' failed");
    EXPECT_DEATH(util_epochguard_tests::VisitAfterTheWalk(), "Assertion `m_guarded' failed");
}

TEST(AtomicAddFetchTest, ReturnsTheNewValue)
{
    int64_t plain{5};
    EXPECT_EQ(AtomicAddFetch(plain, 7), 12);
    EXPECT_EQ(AtomicAddFetch(plain, -20), -8);
    EXPECT_EQ(plain, -8);

    std::atomic<int64_t> atomic{std::numeric_limits<int64_t>::max()};
    // Wraps around like the atomic addition itself, with no signed overflow on the way.
    EXPECT_EQ(AtomicAddFetch(atomic, 1), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(atomic.load(), std::numeric_limits<int64_t>::min());

    std::atomic<uint64_t> counter{0};
    EXPECT_EQ(AtomicAddFetch(counter, 3), 3u);
}

TEST(AtomicAddFetchTest, ConcurrentAddsAreNotLost)
{
    constexpr int THREADS{8};
    constexpr int64_t ADDS{20000};
    int64_t plain{0};
    std::atomic<int64_t> atomic{0};
    std::atomic<int64_t> last_seen_max{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            int64_t previous{0};
            for (int64_t i = 0; i < ADDS; ++i) {
                AtomicAddFetch(plain, 2);
                const int64_t now{AtomicAddFetch(atomic, 1)};
                EXPECT_GT(now, previous); // each result is a value the counter really had, and it only grows
                previous = now;
            }
            int64_t seen = last_seen_max.load();
            while (previous > seen && !last_seen_max.compare_exchange_weak(seen, previous)) {
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(plain, 2 * THREADS * ADDS);
    EXPECT_EQ(atomic.load(), THREADS * ADDS);
    EXPECT_EQ(last_seen_max.load(), THREADS * ADDS); // the last addition saw the total
}

} // namespace

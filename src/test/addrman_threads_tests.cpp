// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <protocol.h>
#include <test/util/addrman.h>
#include <tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Runs four threads against one shared AddrMan, each mixing writes and reads without any locking
// of its own, so the manager must guard its own state. The threads share two relaxed atomic
// counters that only prove selection and sampling returned something. The consistency check and
// the table totals wait until the threads have been joined, when nothing can change between two
// calls.
TEST(AddrmanThreads, ParallelAddSelectGoodGetAddr)
{
    const NetGroupManager netgroup{{}};
    // Random salt and source, with an occasional full check under the lock.
    AddrMan addrman{netgroup, /*deterministic=*/false, /*consistency_check_ratio=*/50};
    const NodeSeconds now = std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now());

    constexpr int THREADS{4};
    constexpr int ROUNDS{150};
    std::atomic<size_t> selected{0};
    std::atomic<size_t> sampled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop changes it; the rest is by
        // reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                // The first octet differs per thread and the third per round, so no address
                // repeats: t = 2, i = 57 gives 22.5.57.1.
                const CService service = LookupNumeric(strprintf("%d.%d.%d.1", 20 + t, i / 10, i), 8333);
                const CNetAddr source = LookupNumeric(strprintf("%d.%d.9.9", 40 + t, i % 7), 0);
                addrman.Add({CAddress{service, NODE_NETWORK, now}}, source);
                if (i % 3 == 0) addrman.Good(service, now);
                if (i % 5 == 0) addrman.Attempt(service, true, now);
                if (addrman.Select().first.IsValid()) selected.fetch_add(1, std::memory_order_relaxed);
                sampled.fetch_add(addrman.GetAddr(20, 23, std::nullopt, true).size(), std::memory_order_relaxed);
                addrman.Size(NET_IPV4, true);
                if (i % 10 == 0) addrman.ResolveCollisions();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    AddrManTestAccess access{addrman};
    EXPECT_EQ(access.CheckAddrman(), 0);
    // Salt and interleaving vary between runs, so the checks use matching totals and lower bounds,
    // not exact counts.
    EXPECT_EQ(addrman.Size(), addrman.Size(std::nullopt, true) + addrman.Size(std::nullopt, false));
    EXPECT_GT(addrman.Size(std::nullopt, false), 0u);
    EXPECT_EQ(addrman.Size(), addrman.GetEntries(false).size() + addrman.GetEntries(true).size());
    EXPECT_GT(selected.load(), 0u);
    EXPECT_GT(sampled.load(), 0u);
}

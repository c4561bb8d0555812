// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThreadInterruptTest, FullSleepReturnsTrue)
{
    CThreadInterrupt interrupt;
    EXPECT_FALSE(interrupt.IsInterrupted());
    EXPECT_FALSE(interrupt);
    const auto start = Clock::now();
    EXPECT_TRUE(interrupt.SleepFor(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    // Zero and negative durations only look at the flag, as does the longest one when triggered.
    EXPECT_TRUE(interrupt.SleepFor(0ms));
    EXPECT_TRUE(interrupt.SleepFor(-5s));
    EXPECT_TRUE(interrupt.SleepFor(Clock::duration::min()));
}

TEST(ThreadInterruptTest, TriggeredBeforeTheSleepReturnsAtOnce)
{
    CThreadInterrupt interrupt;
    interrupt.Trigger();
    EXPECT_TRUE(interrupt.IsInterrupted());
    EXPECT_TRUE(interrupt);
    const auto start = Clock::now();
    EXPECT_FALSE(interrupt.SleepFor(std::chrono::hours{24}));
    EXPECT_FALSE(interrupt.SleepFor(Clock::duration::max())); // no overflow of the deadline
    EXPECT_FALSE(interrupt.SleepFor(0ms));
    EXPECT_LT(Clock::now() - start, 10s);

    interrupt.Reset();
    EXPECT_FALSE(interrupt.IsInterrupted());
    EXPECT_TRUE(interrupt.SleepFor(1ms));
}

TEST(ThreadInterruptTest, TriggerFromAnotherThreadEndsEverySleep)
{
    CThreadInterrupt interrupt;
    constexpr int SLEEPERS{4};
    std::atomic<int> started{0};
    std::atomic<int> woken_early{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < SLEEPERS; ++i) {
        sleepers.emplace_back([&] {
            started.fetch_add(1);
            if (!interrupt.SleepFor(std::chrono::hours{1})) woken_early.fetch_add(1);
        });
    }
    while (started.load() < SLEEPERS) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    interrupt.Trigger();
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(woken_early.load(), SLEEPERS);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ThreadInterruptTest, NoTriggerIsLostAroundTheStartOfASleep)
{
    // The trigger races with the start of the sleep: whichever comes first, the sleep must end
    // promptly instead of waiting its whole hour.
    for (int round = 0; round < 200; ++round) {
        CThreadInterrupt interrupt;
        std::atomic<bool> result{true};
        std::thread sleeper{[&] { result = interrupt.SleepFor(std::chrono::hours{1}); }};
        interrupt.Trigger();
        sleeper.join();
        EXPECT_FALSE(result.load());
    }
}

} // namespace

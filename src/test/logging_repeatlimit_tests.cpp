// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <logging/repeatlimit.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

MockSteadyClock::time_point RepeatLimitAt(int64_t ms)
{
    return MockSteadyClock::time_point{std::chrono::milliseconds{ms}};
}

} // namespace

// The first failure is logged, then at most one per interval, each carrying the number left out
// since the line before; a failure exactly one interval after the last logged one is logged.
TEST(LoggingRepeatLimit, OneLinePerIntervalWithTheCountLeftOut)
{
    struct Case {
        int64_t at_ms;
        std::optional<std::string> suffix;
    };
    const std::vector<Case> cases{
        {5'000, ""},
        {5'001, std::nullopt},
        {5'500, std::nullopt},
        {5'999, std::nullopt},
        {6'000, " (3 more since the last line)"},
        {6'999, std::nullopt},
        {9'000, " (1 more since the last line)"},
        {20'000, ""},
        {20'000, std::nullopt},
        {20'999, std::nullopt},
        {21'000, " (2 more since the last line)"},
    };
    VLog::RepeatedFailureLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_ms);
        EXPECT_EQ(log.Record(RepeatLimitAt(c.at_ms)), c.suffix);
    }
    // Another interval.
    VLog::RepeatedFailureLog fast{std::chrono::milliseconds{100}};
    EXPECT_EQ(fast.Record(RepeatLimitAt(0)), "");
    EXPECT_EQ(fast.Record(RepeatLimitAt(99)), std::nullopt);
    EXPECT_EQ(fast.Record(RepeatLimitAt(100)), " (1 more since the last line)");
}

// Threads failing at once: exactly one of their failures is logged, and the next line counts all the others.
TEST(LoggingRepeatLimit, FailuresFromSeveralThreads)
{
    VLog::RepeatedFailureLog log;
    constexpr int THREADS{4};
    constexpr int EACH{500};
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < EACH; ++i) {
                if (log.Record(RepeatLimitAt(1'000))) ++logged;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(logged.load(), 1);
    EXPECT_EQ(log.Record(RepeatLimitAt(2'000)), " (1999 more since the last line)");
}

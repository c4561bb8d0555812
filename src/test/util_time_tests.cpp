/*
 * Covers ISO date formatting and strict parsing, the mockable wall and steady clocks, sleeping and
 * time conversions. The mock times are process-wide, so the tests that set them hold a guard whose
 * destructor returns both clocks to zero, the value that means real time. Parsing and formatting
 * are tied together: each accepted text must format back to itself.
 */
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <sys/time.h>

namespace {
/** Clears the mock time whatever the test does. */
struct MockTimeGuard {
    ~MockTimeGuard()
    {
        SetMockTimeSeconds(0);
        MockSteadyClock::SetMockTime(0ms);
    }
};
} // namespace

TEST(UtilTime, FormatIsoDateTime)
{
    // Seconds before the epoch round down to the earlier day: -1 is the last second of 1969-12-31,
    // not a time on 1970-01-01. The two limits of int64_t show that the year may be negative and
    // longer than four digits.
    const struct {
        int64_t secs;
        std::string_view want;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1234567890, "2009-02-13T23:31:30Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {-62135596800, "0001-01-01T00:00:00Z"},
        {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z"},
        {std::numeric_limits<int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FormatIsoDateTime(tc.secs), tc.want) << tc.secs;
        EXPECT_EQ(FormatISO8601DateTime(tc.secs), tc.want);
        // The date ends at the T rather than at a fixed width, because the extreme rows have
        // twelve-digit years.
        EXPECT_EQ(FormatIsoDate(tc.secs), tc.want.substr(0, tc.want.find('T'))) << tc.secs;
    }
}

TEST(UtilTime, ParseIsoDateTime)
{
    // Leap days follow the Gregorian rule: 2000 is divisible by 400 and has a February 29, 1900 is
    // divisible only by 100 and has none. Hour 24, second 60, a lower-case z and surrounding
    // spaces are refused rather than normalised.
    const struct {
        std::string_view text;
        std::optional<int64_t> want;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2009-02-13T23:31:30Z", 1234567890},
        {"2000-02-29T00:00:00Z", 951782400},
        {"1969-12-31T23:59:59Z", -1},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2023-04-31T00:00:00Z", std::nullopt},
        {"2023-13-01T00:00:00Z", std::nullopt},
        {"2023-00-01T00:00:00Z", std::nullopt},
        {"2023-01-00T00:00:00Z", std::nullopt},
        {"2023-01-01T24:00:00Z", std::nullopt},
        {"2023-01-01T00:60:00Z", std::nullopt},
        {"2023-01-01T00:00:60Z", std::nullopt},
        {"2023-01-01T00:00:00", std::nullopt},
        {"2023-01-01 00:00:00Z", std::nullopt},
        {"2023-01-01T00:00:00z", std::nullopt},
        {"2023-1-01T00:00:00Z ", std::nullopt},
        {" 2023-01-01T00:00:00Z", std::nullopt},
        {"2023-01-01T00:00:00Z ", std::nullopt},
        {"2023-01-01T00:00:0+Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(ParseIsoDateTime(tc.text), tc.want) << tc.text;
        if (tc.want) {
            EXPECT_EQ(FormatIsoDateTime(*tc.want), tc.text);
        }
    }
}

TEST(UtilTime, MockTime)
{
    MockTimeGuard guard;
    // Read before any mocking, so that it is a lower bound for the real time read after the mock
    // is cleared.
    const int64_t real = GetTimeSeconds();
    EXPECT_GT(real, 1'600'000'000);
    EXPECT_EQ(GetMockTime(), 0s);

    SetMockTimeSeconds(1234567890);
    EXPECT_EQ(GetTimeSeconds(), 1234567890);
    EXPECT_EQ(GetTime(), 1234567890);
    EXPECT_EQ(GetTime<std::chrono::microseconds>(), 1234567890s);
    EXPECT_EQ(TicksSinceEpoch<std::chrono::seconds>(NodeClock::now()), 1234567890);
    EXPECT_EQ(GetMockTime(), 1234567890s);
    EXPECT_EQ(FormatIsoDateTime(GetTimeSeconds()), "2009-02-13T23:31:30Z");

    SetMockTime(42s);
    EXPECT_EQ(GetTimeSeconds(), 42);

    SetMockTimeSeconds(0);
    EXPECT_GE(GetTimeSeconds(), real);
    EXPECT_EQ(GetMockTime(), 0s);
}

TEST(UtilTime, MockTimeHoldsMicroseconds)
{
    MockTimeGuard guard;
    SetMockTimeMicros(1234567890s + 999'999us);
    EXPECT_EQ(GetTime<std::chrono::microseconds>(), 1234567890s + 999'999us);
    // Whole-second readers truncate.
    EXPECT_EQ(GetTimeSeconds(), 1234567890);
    EXPECT_EQ(GetMockTime(), 1234567890s);
    SetMockTimeMicros(1234567891s);
    // The mocked difference is 1234567891 s less 1234567890.999999 s, which is exactly one
    // microsecond.
    EXPECT_EQ(GetTime<std::chrono::microseconds>() - (1234567890s + 999'999us), 1us);
    // Beyond what microseconds since the epoch can hold.
    EXPECT_DEATH(SetMockTimeSeconds(std::numeric_limits<int64_t>::max() / 1000), "Assertion");
    // Death tests run the statement in a child process, so the mock time of this process stays as
    // it was.
    EXPECT_DEATH(SetMockTimeMicros(-1us), "Assertion");
}

TEST(UtilTime, NegativeMockTimeAborts)
{
    EXPECT_DEATH(SetMockTimeSeconds(-1), "Assertion `seconds >= 0' failed");
}

TEST(UtilTime, MockSteadyClock)
{
    MockTimeGuard guard;
    MockSteadyClock::SetMockTime(5000ms);
    EXPECT_EQ(Ticks<std::chrono::milliseconds>(MockSteadyClock::now().time_since_epoch()), 5000);
    MockSteadyClock::SetMockTime(5001ms);
    EXPECT_EQ(Ticks<std::chrono::milliseconds>(MockSteadyClock::now().time_since_epoch()), 5001);
    MockSteadyClock::SetMockTime(0ms);
    // With the mock cleared, now() must follow the real steady clock and cannot lie before this
    // reading.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_GE(MockSteadyClock::now(), before);
}

TEST(UtilTime, SleepAndConversions)
{
    const auto start = std::chrono::steady_clock::now();
    SleepUninterrupted(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    const auto t0 = std::chrono::steady_clock::now();
    // Zero and negative durations return without sleeping; the one-second bound would catch a wait
    // of five.
    SleepUninterrupted(0us);
    SleepUninterrupted(-5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // The remainder is given in microseconds: 123456 ms is 123 s and 456 ms, so tv_usec is 456000.
    const struct {
        int64_t ms;
        long sec, usec;
    } cases[] = {{0, 0, 0}, {1, 0, 1000}, {999, 0, 999000}, {1000, 1, 0}, {123456, 123, 456000}};
    for (const auto& tc : cases) {
        const timeval tv = MillisecondsToTimeval(tc.ms);
        EXPECT_EQ(tv.tv_sec, tc.sec);
        EXPECT_EQ(tv.tv_usec, tc.usec);
    }
    EXPECT_EQ(MillisecondsToTimeval(2500ms).tv_sec, 2);

    const int64_t cpu0 = ThreadCpuTimeNanos();
    // Volatile keeps the loop from being optimised away, so the thread really spends CPU time
    // between the two readings.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 2'000'000; ++i) spin = spin + i;
    EXPECT_GT(ThreadCpuTimeNanos(), cpu0);
    EXPECT_GT(cpu0, 0);
}

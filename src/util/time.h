#ifndef TARNWICK_UTIL_TIME_H
#define TARNWICK_UTIL_TIME_H

#include <chrono> // IWYU pragma: export
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct timeval;

using namespace std::chrono_literals;

/**
 * The node's clock: the system time with nanosecond resolution, or the mock time when one is set
 * (tests and regression networks set it to control time).
 */
struct NodeClock : public std::chrono::system_clock {
    using time_point = std::chrono::time_point<NodeClock>;
    /** Current time, or the mock time when set. Never returns the epoch or earlier. */
    static time_point now() noexcept;
    static std::time_t to_time_t(const time_point&) = delete; // use TicksSinceEpoch
    static time_point from_time_t(std::time_t) = delete;
};
using NodeSeconds = std::chrono::time_point<NodeClock, std::chrono::seconds>;

using SteadyClock = std::chrono::steady_clock;
using SteadySeconds = std::chrono::time_point<std::chrono::steady_clock, std::chrono::seconds>;
using SteadyMilliseconds = std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds>;
using SteadyMicroseconds = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;

/** The steady clock, or a mocked steady time when one is set, for testing timeouts deterministically. */
struct MockSteadyClock : public std::chrono::steady_clock {
    static time_point now() noexcept;
    /** Sets the mocked steady time; zero returns to the real steady clock. */
    static void SetMockTime(std::chrono::milliseconds mock_time);
};

/** The count of Dur in a duration, truncated toward zero. */
template <typename Dur, typename Rep, typename Period>
constexpr auto Ticks(std::chrono::duration<Rep, Period> d)
{
    return std::chrono::duration_cast<Dur>(d).count();
}
/** The count of Dur since the clock's epoch. */
template <typename Dur, typename Clock, typename D>
constexpr auto TicksSinceEpoch(std::chrono::time_point<Clock, D> t)
{
    return Ticks<Dur>(t.time_since_epoch());
}
constexpr int64_t count_seconds(std::chrono::seconds t) { return t.count(); }
constexpr int64_t count_milliseconds(std::chrono::milliseconds t) { return t.count(); }
constexpr int64_t count_microseconds(std::chrono::microseconds t) { return t.count(); }

/** Seconds since the epoch on the node clock (the mock time when set). */
int64_t GetTimeSeconds();
inline int64_t GetTime() { return GetTimeSeconds(); }

/** The node clock's time since the epoch as the duration T (e.g. std::chrono::microseconds). */
template <typename T>
T GetTime()
{
    return std::chrono::duration_cast<T>(NodeClock::now().time_since_epoch());
}

/** The largest mock time in seconds: the node clock counts nanoseconds in a signed 64-bit integer. */
inline constexpr int64_t MAX_MOCK_TIME_SECONDS{std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count()};

/** Sets the process-wide mock time in seconds since the epoch; 0 clears it. Negative is a fatal internal check. */
void SetMockTimeSeconds(int64_t seconds);
inline void SetMockTime(int64_t seconds) { SetMockTimeSeconds(seconds); }
inline void SetMockTime(std::chrono::seconds seconds) { SetMockTimeSeconds(seconds.count()); }
/** Sets the mock time with microsecond resolution; 0 clears it. Negative is a fatal internal check. */
void SetMockTimeMicros(std::chrono::microseconds mock_time);
/** The mock time in whole seconds, 0 when none is set. */
std::chrono::seconds GetMockTime();

/** "YYYY-MM-DDTHH:MM:SSZ" in UTC, for any number of seconds. */
std::string FormatIsoDateTime(int64_t seconds_since_epoch);
/** "YYYY-MM-DD" in UTC. */
std::string FormatIsoDate(int64_t seconds_since_epoch);
inline std::string FormatISO8601DateTime(int64_t t) { return FormatIsoDateTime(t); }
inline std::string FormatISO8601Date(int64_t t) { return FormatIsoDate(t); }

/** Parses exactly the 20-character form "YYYY-MM-DDTHH:MM:SSZ" of a valid date and time. */
std::optional<int64_t> ParseIsoDateTime(std::string_view text);
inline std::optional<int64_t> ParseISO8601DateTime(std::string_view text) { return ParseIsoDateTime(text); }

/** Sleeps the whole duration, resuming after signal interruptions; zero or less returns at once. */
void SleepUninterrupted(std::chrono::microseconds duration);
inline void UninterruptibleSleep(std::chrono::microseconds duration) { SleepUninterrupted(duration); }

/** Whole seconds and the remaining microseconds of a millisecond count. */
struct timeval MillisecondsToTimeval(int64_t milliseconds);
struct timeval MillisecondsToTimeval(std::chrono::milliseconds milliseconds);

/** CPU time used by the calling thread in nanoseconds; 0 when it cannot be read. */
int64_t ThreadCpuTimeNanos();

#endif // TARNWICK_UTIL_TIME_H

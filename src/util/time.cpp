#include <util/time.h>

#include <tinyformat.h>
#include <util/check.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <sys/time.h>

namespace {
// Read on every thread without a lock. Microseconds, so that tests can step across a boundary that
// lies between two whole seconds.
std::atomic<int64_t> g_mock_time_micros{0};
std::atomic<int64_t> g_mock_steady_ms{0};

struct CivilDate {
    int64_t year;
    unsigned month; // 1-12
    unsigned day;   // 1-31
};

// Days since 1970-01-01 to the proleptic Gregorian date, in 64-bit arithmetic valid for any input
// derived from an int64 count of seconds (no thread-unsafe or range-limited library calls).
CivilDate CivilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;                                 // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysInMonth(int64_t y, unsigned m)
{
    static constexpr unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && IsLeapYear(y)) ? 29 : DAYS[m - 1];
}

/** Splits seconds into whole days (rounded down) and the seconds into that day, without overflow. */
void SplitDays(int64_t seconds, int64_t& days, int64_t& secs_of_day)
{
    days = seconds / 86400;
    secs_of_day = seconds % 86400;
    if (secs_of_day < 0) {
        secs_of_day += 86400;
        --days;
    }
}
} // namespace

NodeClock::time_point NodeClock::now() noexcept
{
    const int64_t mock = g_mock_time_micros.load(std::memory_order_relaxed);
    const auto since_epoch = mock > 0 ? std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds{mock})
                                      : std::chrono::system_clock::now().time_since_epoch();
    Assert(since_epoch.count() > 0);
    return time_point{since_epoch};
}

MockSteadyClock::time_point MockSteadyClock::now() noexcept
{
    const int64_t mock_ms = g_mock_steady_ms.load(std::memory_order_relaxed);
    if (mock_ms != 0) return time_point{std::chrono::milliseconds{mock_ms}};
    return std::chrono::steady_clock::now();
}

void MockSteadyClock::SetMockTime(std::chrono::milliseconds mock_time)
{
    g_mock_steady_ms.store(mock_time.count(), std::memory_order_relaxed);
}

int64_t GetTimeSeconds()
{
    return TicksSinceEpoch<std::chrono::seconds>(NodeClock::now());
}

void SetMockTimeSeconds(int64_t seconds)
{
    Assert(seconds >= 0);
    Assert(seconds <= std::numeric_limits<int64_t>::max() / 1'000'000);
    g_mock_time_micros.store(seconds * 1'000'000, std::memory_order_relaxed);
}

void SetMockTimeMicros(std::chrono::microseconds mock_time)
{
    Assert(mock_time.count() >= 0);
    g_mock_time_micros.store(mock_time.count(), std::memory_order_relaxed);
}

std::chrono::seconds GetMockTime()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::microseconds{g_mock_time_micros.load(std::memory_order_relaxed)});
}

std::string FormatIsoDateTime(int64_t seconds_since_epoch)
{
    int64_t days, secs_of_day;
    SplitDays(seconds_since_epoch, days, secs_of_day);
    const CivilDate date = CivilFromDays(days);
    return strprintf("%04i-%02u-%02uT%02i:%02i:%02iZ", date.year, date.month, date.day,
                     secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60);
}

std::string FormatIsoDate(int64_t seconds_since_epoch)
{
    int64_t days, secs_of_day;
    SplitDays(seconds_since_epoch, days, secs_of_day);
    const CivilDate date = CivilFromDays(days);
    return strprintf("%04i-%02u-%02u", date.year, date.month, date.day);
}

std::optional<int64_t> ParseIsoDateTime(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20) return std::nullopt;
    static constexpr std::string_view LAYOUT{"dddd-dd-ddTdd:dd:ddZ"};
    for (size_t i = 0; i < LAYOUT.size(); ++i) {
        if (LAYOUT[i] == 'd') {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
        } else if (text[i] != LAYOUT[i]) {
            return std::nullopt;
        }
    }
    const auto num = [&](size_t pos, size_t len) {
        unsigned v = 0;
        for (size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    const int64_t year = num(0, 4);
    const unsigned month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

void SleepUninterrupted(std::chrono::microseconds duration)
{
    if (duration <= std::chrono::microseconds::zero()) return;
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(duration.count() / 1'000'000);
    remaining.tv_nsec = static_cast<long>(duration.count() % 1'000'000 * 1000);
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

struct timeval MillisecondsToTimeval(int64_t milliseconds)
{
    struct timeval tv;
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(milliseconds / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((milliseconds % 1000) * 1000);
    return tv;
}

struct timeval MillisecondsToTimeval(std::chrono::milliseconds milliseconds)
{
    return MillisecondsToTimeval(milliseconds.count());
}

int64_t ThreadCpuTimeNanos()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

/*
 * Checks that log lines are cut off per source location once a byte budget is spent, and that they
 * come back when the window ends. The limiter is driven alone through Consume, and also attached
 * to a file logger whose file and callback output are compared. Create hands its reset task to a
 * lambda instead of a real scheduler, so a window is ended by calling that task or ResetWindow,
 * without waiting. Spent bytes carry over between calls, so the order of the steps matters.
 */
#include <logging/ratelimit.h>

#include <logging.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using VLog::LogRateLimiter;
using Status = LogRateLimiter::Status;

TEST(LogRateLimiterTest, BudgetPerLocationAndWindowReset)
{
    std::function<void()> task;
    std::chrono::seconds every{0};
    auto limiter = LogRateLimiter::Create([&](std::function<void()> f, std::chrono::seconds s) { task = std::move(f); every = s; },
                                          /*max_bytes=*/100, std::chrono::seconds{3600});
    ASSERT_TRUE(task);
    EXPECT_EQ(every, std::chrono::seconds{3600});

    const SourceLocation a{"a.cpp", 10, "f"};
    // Differs from `a` in the line number alone. It still gets a budget of its own, so the line is
    // part of what bytes are counted under.
    const SourceLocation a_other_line{"a.cpp", 11, "f"};
    // Run in order against one limiter: 60 + 40 = 100 bytes pass, one more byte makes 101 and
    // suppresses the location, and from then on even a line of 0 bytes is refused. The first
    // refusal has a status of its own.
    const struct {
        const SourceLocation* loc;
        size_t bytes;
        Status status;
    } steps[]{
        {&a, 60, Status::UNSUPPRESSED},
        {&a, 40, Status::UNSUPPRESSED},  // exactly the budget
        {&a_other_line, 100, Status::UNSUPPRESSED}, // its own budget
        {&a, 1, Status::NEWLY_SUPPRESSED},
        {&a, 0, Status::STILL_SUPPRESSED},
        {&a_other_line, 1, Status::NEWLY_SUPPRESSED},
    };
    EXPECT_FALSE(limiter->SuppressionsActive());
    for (const auto& s : steps) {
        EXPECT_EQ(limiter->Consume(*s.loc, s.bytes), s.status) << s.loc->line << " " << s.bytes;
    }
    EXPECT_TRUE(limiter->SuppressionsActive());

    task(); // the window ends
    EXPECT_FALSE(limiter->SuppressionsActive());
    EXPECT_EQ(limiter->Consume(a, 100), Status::UNSUPPRESSED);

    // Once the limiter is gone the scheduled task does nothing.
    limiter.reset();
    task();
}

namespace {

std::string ReadWhole(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string. The `{}` below is the end-of-stream
    // iterator.
    std::ifstream in{path};
    return std::string{std::istreambuf_iterator<char>{in}, {}};
}

// A started logger without timestamps writing to a file in a fresh directory, with a callback.
struct FileLogger {
    // Declared before the logger so that it is destroyed after it: the log file lies in this
    // directory.
    TempDir dir;
    VLog::Logger logger;
    std::vector<std::string> seen;
    FileLogger()
    {
        logger.m_timestamps = false;
        logger.m_to_console = false;
        logger.m_to_file = true;
        logger.m_file_path = dir / "debug.log";
        logger.PushBackCallback([this](const std::string& s) { seen.push_back(s); });
    }
    // The callback captures `this`. A destructor's body runs before the members are destroyed, so
    // the logger is disconnected while `seen` still exists.
    ~FileLogger() { logger.DisconnectTestLogger(); }
    std::string File() const { return ReadWhole(dir / "debug.log"); }
};

} // namespace

TEST(LogRateLimiterTest, LimiterLimitsOnlyTheFileAndOnlyRateLimitedLines)
{
    FileLogger f;
    ASSERT_TRUE(f.logger.StartLogging());
    // Built directly, with no scheduling function, so nothing here ends the window.
    auto limiter = std::make_shared<LogRateLimiter>(/*max_bytes=*/10, std::chrono::seconds{60});
    f.logger.SetRateLimiter(limiter);

    const SourceLocation loc{"x.cpp", 1, "g"};
    f.logger.LogPrintStr("12345678\n", loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/true);
    // The line before took 9 of the 10 bytes. This one adds 7, which makes 16, so the file gets
    // the notice in its place. The exempt line after it is written, but marked "[*]" because a
    // location is now suppressed.
    f.logger.LogPrintStr("second\n", loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/true);
    f.logger.LogPrintStr("free\n", loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/false);

    EXPECT_EQ(f.File(), "\n\n\n\n\n12345678\n"
                        "[*] Excessive logging detected from x.cpp:1 (g): >10 bytes logged during the last time window. "
                        "Excess logging will be suppressed for the rest of this time window.\n"
                        "[*] free\n");
    EXPECT_EQ(f.seen, (std::vector<std::string>{"12345678\n", "second\n", "free\n"})); // callbacks see everything
}

TEST(LogRateLimiterTest, NoticeMarkingAndWindowReset)
{
    FileLogger f;
    f.logger.m_source_locations = false;
    ASSERT_TRUE(f.logger.StartLogging());
    std::function<void()> task;
    auto limiter = LogRateLimiter::Create([&](std::function<void()> fn, std::chrono::seconds) { task = std::move(fn); },
                                          /*max_bytes=*/2 * 1024 * 1024, std::chrono::seconds{3600});
    f.logger.SetRateLimiter(limiter);

    const SourceLocation noisy{"net.cpp", 7, "ProcessMessage"};
    const SourceLocation quiet{"init.cpp", 9, "AppInit"};
    // 1,048,575 letters and the line break added by the logger make 1,048,576 bytes, so two such
    // lines spend the 2 MiB budget to the last byte.
    const std::string big(1024 * 1024 - 1, 'a'); // one MiB with the line break

    const struct {
        const SourceLocation* loc;
        std::string msg;
        VLog::Level level;
        bool limited;
        std::string in_file; // what this line adds to the file
    } steps[]{
        {&noisy, big, VLog::Level::Info, true, big + "\n"},
        {&noisy, big, VLog::Level::Info, true, big + "\n"}, // exactly the budget
        {&quiet, "before", VLog::Level::Info, true, "before\n"},
        {&noisy, "over", VLog::Level::Info, true,
         "[*] Excessive logging detected from net.cpp:7 (ProcessMessage): >2 MiB logged during the last time window. "
         "Excess logging will be suppressed for the rest of this time window.\n"},
        {&noisy, "again", VLog::Level::Info, true, ""},
        {&quiet, "other location", VLog::Level::Info, true, "[*] other location\n"},
        {&noisy, "exempt", VLog::Level::Info, false, "[*] exempt\n"},
        {&noisy, "warn", VLog::Level::Warning, true, ""},
    };
    std::string expected = "\n\n\n\n\n";
    for (const auto& s : steps) {
        f.logger.LogPrintStr(s.msg, *s.loc, VLog::ALL, s.level, s.limited);
        expected += s.in_file;
        // Compared after each step, so a line must have reached the file by the time LogPrintStr
        // returns. The message is cut to 20 characters to keep a MiB of letters out of a failure
        // report.
        ASSERT_EQ(f.File(), expected) << s.msg.substr(0, 20);
    }
    EXPECT_EQ(f.seen.size(), std::size(steps));

    // The window ends: the dropped bytes are counted per location, and marking stops.
    const auto dropped = limiter->ResetWindow();
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].file, "net.cpp");
    EXPECT_EQ(dropped[0].line, 7);
    EXPECT_EQ(dropped[0].function, "ProcessMessage");
    // 5 + 6 + 15 = 26 bytes. The line that went over the budget counts as dropped too, and sizes
    // are those of the finished line, with its "[warning] " prefix and line break.
    EXPECT_EQ(dropped[0].bytes, std::string{"over\n"}.size() + std::string{"again\n"}.size() + std::string{"[warning] warn\n"}.size());
    EXPECT_TRUE(limiter->ResetWindow().empty()); // nothing was dropped since
    f.logger.LogPrintStr("back", noisy, VLog::ALL, VLog::Level::Info, true);
    EXPECT_EQ(f.File(), expected + "back\n");
    ASSERT_TRUE(task);
}

TEST(LogRateLimiterTest, ScheduledResetLogsDroppedBytes)
{
    // The limiter is attached to no logger here: its scheduled task reports through the
    // process-wide one, so that is where the lines are collected.
    auto& logger = GetLogger();
    const bool saved_timestamps = logger.m_timestamps;
    logger.m_timestamps = false;
    logger.DisconnectTestLogger();
    ASSERT_TRUE(logger.StartLogging());
    std::vector<std::string> lines;
    logger.PushBackCallback([&](const std::string& s) { lines.push_back(s); });

    std::function<void()> task;
    auto limiter = LogRateLimiter::Create([&](std::function<void()> fn, std::chrono::seconds) { task = std::move(fn); },
                                          /*max_bytes=*/4, std::chrono::seconds{60});
    EXPECT_EQ(limiter->Consume({"a.cpp", 3, "F"}, 4), Status::UNSUPPRESSED);
    EXPECT_EQ(limiter->Consume({"a.cpp", 3, "F"}, 10), Status::NEWLY_SUPPRESSED);
    EXPECT_EQ(limiter->Consume({"a.cpp", 3, "F"}, 5), Status::STILL_SUPPRESSED);
    // Spends the 4 bytes exactly and drops nothing, so the report has no line for b.cpp. For a.cpp
    // it adds up 10 + 5 = 15.
    EXPECT_EQ(limiter->Consume({"b.cpp", 4, "G"}, 4), Status::UNSUPPRESSED);
    ASSERT_TRUE(task);
    task();
    logger.DisconnectTestLogger();
    logger.m_timestamps = saved_timestamps;

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[warning] Restarting logging from a.cpp:3 (F): 15 bytes were dropped during the last time window.\n"}));
    EXPECT_FALSE(limiter->SuppressionsActive());
}

#include <logging/ratelimit.h>

#include <logging.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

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
    const SourceLocation a_other_line{"a.cpp", 11, "f"};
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

TEST(LogRateLimiterTest, HookLimitsOnlyTheFileAndOnlyRateLimitedLines)
{
    TempDir dir;
    VLog::Logger logger;
    logger.m_timestamps = false;
    logger.m_to_console = false;
    logger.m_to_file = true;
    logger.m_file_path = dir / "debug.log";
    std::vector<std::string> seen;
    logger.PushBackCallback([&](const std::string& s) { seen.push_back(s); });
    ASSERT_TRUE(logger.StartLogging());
    LogRateLimiter limiter{/*max_bytes=*/10, std::chrono::seconds{60}};
    logger.SetRateLimitHook(limiter.MakeHook());

    const SourceLocation loc{"x.cpp", 1, "g"};
    logger.LogPrintStr("12345678\n", loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/true);
    logger.LogPrintStr("second\n", loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/true);
    logger.LogPrintStr("free\n", loc, VLog::ALL, VLog::Level::Info, /*should_ratelimit=*/false);
    logger.DisconnectTestLogger();

    std::ifstream in{dir / "debug.log"};
    const std::string file{std::istreambuf_iterator<char>{in}, {}};
    EXPECT_EQ(file, "\n\n\n\n\n12345678\nfree\n");
    EXPECT_EQ(seen.size(), 3U); // callbacks see everything
}

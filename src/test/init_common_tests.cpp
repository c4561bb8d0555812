#include <init/common.h>

#include <common/args.h>
#include <logging.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the process-wide logger's categories and levels back after each test.
class LoggingOptionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_mask = GetLogger().GetCategoryMask();
        m_level = GetLogger().LogLevel();
        GetLogger().DisableCategory(VLog::ALL);
    }
    void TearDown() override
    {
        GetLogger().DisableCategory(VLog::ALL);
        GetLogger().EnableCategory(static_cast<VLog::LogFlags>(m_mask));
        GetLogger().SetLogLevel(m_level);
    }

    static void Parse(ArgsManager& args, const std::vector<std::string>& opts)
    {
        init::RegisterLoggingOptions(args);
        args.AddArg("-daemon", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        std::vector<const char*> argv{"prog"};
        for (const auto& o : opts) argv.push_back(o.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }

private:
    uint64_t m_mask{0};
    VLog::Level m_level{VLog::Level::Debug};
};

} // namespace

TEST_F(LoggingOptionsTest, DebugAndExcludeEdges)
{
    const struct {
        std::vector<std::string> opts;
        std::string error; // empty: success
        uint64_t mask;     // expected enabled mask
    } cases[]{
        {{"-debug=net", "-debug=0", "-debug=tor"}, "", VLog::TOR},
        {{"-debug=0"}, "", 0},
        {{"-nodebug"}, "", 0},
        {{"-debug=bogus", "-debug=none"}, "", 0},
        {{"-debug"}, "", VLog::ALL},
        {{"-debug=1"}, "", VLog::ALL},
        {{"-debug=all"}, "", VLog::ALL},
        {{"-debug=all", "-debugexclude=net"}, "", VLog::ALL & ~uint64_t{VLog::NET}},
        {{"-debug=net", "-debug=bogus"}, "Unsupported logging category -debug=bogus.", VLog::NET},
        {{"-debugexclude=none"}, "Unsupported logging category -debugexclude=none.", 0},
    };
    for (const auto& c : cases) {
        GetLogger().DisableCategory(VLog::ALL);
        ArgsManager args;
        Parse(args, c.opts);
        const util::Result<void> res = init::ApplyLogCategoryOptions(args);
        EXPECT_EQ(util::ErrorString(res).original, c.error) << c.opts[0];
        EXPECT_EQ(bool(res), c.error.empty());
        EXPECT_EQ(GetLogger().GetCategoryMask(), c.mask) << c.opts[0];
    }
}

TEST_F(LoggingOptionsTest, LogLevelEdges)
{
    const std::string cats = GetLogger().CategoryListText();
    const struct {
        std::string value;
        std::string error;
    } cases[]{
        {"trace", ""},
        {"net:debug", ""},
        {"a:b", "Unsupported global logging level -loglevel=a:b. Valid values: info, debug, trace."},
        {"warning", "Unsupported global logging level -loglevel=warning. Valid values: info, debug, trace."},
        {"net:debug:x", "Unsupported category-specific logging level -loglevel=net:debug:x. Expected -loglevel=<category>:<loglevel>. Valid categories: " + cats + ". Valid loglevels: info, debug, trace."},
        {"bogus:debug", "Unsupported category-specific logging level -loglevel=bogus:debug. Expected -loglevel=<category>:<loglevel>. Valid categories: " + cats + ". Valid loglevels: info, debug, trace."},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        Parse(args, {"-loglevel=" + c.value});
        EXPECT_EQ(util::ErrorString(init::ApplyLogLevelOptions(args)).original, c.error) << c.value;
    }

    // A global level and a category's own level, seen through what would be logged.
    GetLogger().SetLogLevel(VLog::Level::Info);
    GetLogger().EnableCategory(VLog::NET);
    GetLogger().EnableCategory(VLog::TOR);
    ArgsManager args;
    Parse(args, {"-loglevel=debug", "-loglevel=net:trace"});
    ASSERT_TRUE(init::ApplyLogLevelOptions(args));
    EXPECT_EQ(GetLogger().LogLevel(), VLog::Level::Debug);
    EXPECT_TRUE(GetLogger().ShouldLog(VLog::NET, VLog::Level::Trace));
    EXPECT_FALSE(GetLogger().ShouldLog(VLog::TOR, VLog::Level::Trace));
    EXPECT_TRUE(GetLogger().ShouldLog(VLog::TOR, VLog::Level::Debug));
}

TEST_F(LoggingOptionsTest, DestinationsAndFormat)
{
    auto& logger = GetLogger();
    const bool saved[]{logger.m_to_file, logger.m_to_console, logger.m_timestamps, logger.m_time_micros,
                       logger.m_thread_names, logger.m_source_locations, logger.m_always_category_level, g_log_ips};
    const fs::path saved_path = logger.m_file_path;
    {
        ArgsManager args;
        Parse(args, {"-daemon", "-nodebuglogfile", "-nologtimestamps", "-logtimemicros", "-logthreadnames", "-logsourcelocations", "-loglevelalways", "-logips"});
        init::ApplyLoggingOptions(args);
        EXPECT_FALSE(logger.m_to_file);
        EXPECT_TRUE(logger.m_file_path.empty());
        EXPECT_FALSE(logger.m_to_console);
        EXPECT_FALSE(logger.m_timestamps);
        EXPECT_TRUE(logger.m_time_micros && logger.m_thread_names && logger.m_source_locations && logger.m_always_category_level && g_log_ips);
    }
    {
        ArgsManager args;
        Parse(args, {"-daemon", "-printtoconsole", "-debuglogfile=/var/tmp/x.log"});
        init::ApplyLoggingOptions(args);
        EXPECT_TRUE(logger.m_to_file);
        EXPECT_EQ(logger.m_file_path, fs::PathFromString("/var/tmp/x.log"));
        EXPECT_TRUE(logger.m_to_console);
        EXPECT_TRUE(logger.m_timestamps);
        EXPECT_FALSE(g_log_ips);
    }
    logger.m_to_file = saved[0];
    logger.m_to_console = saved[1];
    logger.m_timestamps = saved[2];
    logger.m_time_micros = saved[3];
    logger.m_thread_names = saved[4];
    logger.m_source_locations = saved[5];
    logger.m_always_category_level = saved[6];
    g_log_ips = saved[7];
    logger.m_file_path = saved_path;
}

TEST_F(LoggingOptionsTest, RegisteredFlagsAndHelp)
{
    ArgsManager args;
    init::RegisterLoggingOptions(args);
    EXPECT_EQ(args.GetArgFlags("-loglevel"), 0x160U);
    EXPECT_EQ(args.GetArgFlags("-logtimemicros"), 0x101U);
    EXPECT_EQ(args.GetArgFlags("-logratelimit"), 0x101U);
    EXPECT_EQ(args.GetArgFlags("-debug"), 0x001U);
    const std::string help = args.HelpMessage();
    EXPECT_NE(help.find("  -debuglogfile=<file>\n"), std::string::npos);
    EXPECT_EQ(help.find("  -loglevel=<level>"), std::string::npos); // debug-only
    EXPECT_NE(help.find("  -loglevelalways\n"), std::string::npos);
    EXPECT_NE(help.find("(default: 1)"), std::string::npos);
}

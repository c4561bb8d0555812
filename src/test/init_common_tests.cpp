#include <init/common.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/handler.h>
#include <common/interface_ui.h>
#include <logging.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// Names of this file stay in its own namespace: test files are compiled in unity batches.
namespace init_common_tests {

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
    // Later tests of the process-wide logger expect net at the default level.
    GetLogger().SetCategoryLogLevel(VLog::NET, VLog::Level::Debug);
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

namespace {

struct UiMessage {
    std::string text;
    unsigned int style;
    bool operator==(const UiMessage&) const = default;
};

std::string Slurp(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, {}};
}

// Runs init::StartLogging on the process-wide logger with a fresh data directory, collecting the
// lines it logs and the messages it shows; the logger's earlier state comes back afterwards.
class StartLoggingTest : public LoggingOptionsTest
{
protected:
    TempDir dir;
    std::vector<std::string> lines;
    std::vector<UiMessage> messages;

    void SetUp() override
    {
        LoggingOptionsTest::SetUp();
        SelectBaseParams(ChainType::MAIN);
        auto& logger = GetLogger();
        m_saved = {logger.m_to_file, logger.m_to_console, logger.m_timestamps};
        m_saved_path = logger.m_file_path;
        m_handler = common::MakeSignalHandler(g_ui_notifier.ThreadSafeMessageBox_connect(
            [this](const bilingual_str& msg, const std::string& caption, unsigned int style) {
                EXPECT_EQ(caption, "");
                messages.push_back({msg.original, style});
                return false;
            }));
    }
    void TearDown() override
    {
        m_handler.reset();
        auto& logger = GetLogger();
        logger.DisconnectTestLogger();
        logger.m_to_file = m_saved[0];
        logger.m_to_console = m_saved[1];
        logger.m_timestamps = m_saved[2];
        logger.m_file_path = m_saved_path;
        LoggingOptionsTest::TearDown();
    }

    // Parses the options (after -daemon and -datadir), reads the configuration and starts logging.
    bool Start(ArgsManager& args, const std::vector<std::string>& opts, const std::function<void()>& after_read = {})
    {
        for (const char* name : {"-datadir", "-conf", "-confrw", "-includeconf", "-settings"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
        RegisterChainSelectionOptions(args);
        std::vector<std::string> all{"-daemon", "-datadir=" + fs::PathToString(dir.path())};
        all.insert(all.end(), opts.begin(), opts.end());
        Parse(args, all);
        std::string error;
        EXPECT_TRUE(args.ReadConfigFiles(error)) << error;
        if (after_read) after_read();
        // The order of start-up: destinations, then categories, then the log is opened.
        init::ApplyLoggingOptions(args);
        EXPECT_TRUE(init::ApplyLogCategoryOptions(args));
        auto& logger = GetLogger();
        logger.DisconnectTestLogger(); // buffering again, with no file or callback
        logger.PushBackCallback([this](const std::string& s) { lines.push_back(StripTime(s)); });
        return init::StartLogging(args);
    }

    // Lines carry the wall-clock time unless -nologtimestamps; the tests compare what follows it.
    static std::string StripTime(const std::string& line)
    {
        if (line.size() > 21 && line[4] == '-' && line[10] == 'T' && line.compare(19, 2, "Z ") == 0) return line.substr(21);
        return line;
    }

    std::string Path(const std::string& name) const { return fs::PathToString(dir / name); }

private:
    std::array<bool, 3> m_saved{};
    fs::path m_saved_path;
    std::unique_ptr<interfaces::Handler> m_handler;
};

} // namespace

TEST_F(StartLoggingTest, StartupLinesAndConfigFileCases)
{
    std::ofstream{dir / "present.conf"} << "";
    std::ofstream{dir / "tarnwick.conf"} << "";
    const std::string rw_skip = "R/W Config file: " + Path("tarnwick_rw.conf") + " (not found, skipping)\n";
    const struct {
        std::vector<std::string> opts;
        std::vector<std::string> in_log; // lines that must be logged
        std::vector<UiMessage> messages;
        // A -conf file that is there when the configuration is read and then goes away (replaced
        // by a directory when `to_dir`): a -conf file missing at that point already stops start-up.
        std::string vanishes;
        bool to_dir{false};
    } cases[]{
        {{}, {"Config file: " + Path("tarnwick.conf") + "\n", rw_skip}, {}, "", false},
        {{"-noconf"}, {"Config file: <disabled>\n", rw_skip}, {}, "", false},
        {{"-conf=" + Path("present.conf")}, {"Config file: " + Path("present.conf") + "\n", rw_skip}, {}, "", false},
        {{"-conf=" + Path("confdir")}, {"[warning] Config file: " + Path("confdir") + " (is directory, not file)\n"}, {}, "confdir", true},
        {{"-conf=" + Path("absent.conf")}, {rw_skip},
         {{"The specified config file " + Path("absent.conf") + " does not exist", UiNotifier::MSG_WARNING}},
         "absent.conf", false},
        {{"-confrw=" + Path("absent_rw.conf")}, {},
         {{"The specified R/W config file " + Path("absent_rw.conf") + " does not exist", UiNotifier::MSG_WARNING}}, "", false},
    };
    for (const auto& tc : cases) {
        lines.clear();
        messages.clear();
        ArgsManager args;
        std::vector<std::string> opts{"-nodebuglogfile"};
        opts.insert(opts.end(), tc.opts.begin(), tc.opts.end());
        if (!tc.vanishes.empty()) std::ofstream{dir / tc.vanishes} << "";
        ASSERT_TRUE(Start(args, opts, [&] {
            if (tc.vanishes.empty()) return;
            fs::remove(dir / tc.vanishes);
            if (tc.to_dir) fs::create_directories(dir / tc.vanishes);
        })) << tc.opts.size();
        const std::string label = tc.opts.empty() ? "(none)" : tc.opts[0];

        std::vector<std::string> expected{"Default data directory " + fs::PathToString(DefaultDataDirPath()) + "\n",
                                          "Using data directory " + fs::PathToString(dir.path()) + "\n"};
        expected.insert(expected.end(), tc.in_log.begin(), tc.in_log.end());
        for (const auto& want : expected) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << label << ": " << want;
        }
        // The start-up lines come first and in order, and the options are logged after them.
        ASSERT_GE(lines.size(), 2U) << label;
        EXPECT_EQ(lines[0], expected[0]) << label;
        EXPECT_EQ(lines[1], expected[1]) << label;
        const auto logged_args = std::find(lines.begin(), lines.end(), "Command-line arg: debuglogfile=false\n");
        ASSERT_NE(logged_args, lines.end()) << label;
        for (const auto& want : expected) {
            EXPECT_LT(std::find(lines.begin(), lines.end(), want), logged_args) << label << ": " << want;
        }
        EXPECT_EQ(messages, tc.messages) << label;
        for (const auto& l : lines) EXPECT_EQ(l.find("Startup time"), std::string::npos) << label;
        EXPECT_FALSE(fs::exists(dir / "debug.log")) << label; // -nodebuglogfile: no file at all
        GetLogger().DisconnectTestLogger();
    }
}

TEST_F(StartLoggingTest, StartupTimeOnlyWithoutTimestamps)
{
    SetMockTime(1700000000);
    ArgsManager args;
    ASSERT_TRUE(Start(args, {"-nodebuglogfile", "-nologtimestamps"}));
    SetMockTime(0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Startup time: 2023-11-14T22:13:20Z\n");
    EXPECT_TRUE(messages.empty());
}

TEST_F(StartLoggingTest, DebugLogFileOpenAndShrink)
{
    const std::string big(11'000'001, 'x');
    const struct {
        std::vector<std::string> opts;
        fs::path file;
        size_t old_bytes_kept; // of a file of 11,000,001 bytes written before
    } cases[]{
        {{}, dir / "debug.log", 10'000'000},
        {{"-shrinkdebugfile=0"}, dir / "debug.log", big.size()},
        {{"-debug=net"}, dir / "debug.log", big.size()}, // a category is enabled: no shrinking by default
        {{"-debug=net", "-shrinkdebugfile"}, dir / "debug.log", 10'000'000},
        {{"-debuglogfile=logs.txt"}, dir / "logs.txt", 10'000'000}, // relative to the data directory
    };
    for (const auto& tc : cases) {
        lines.clear();
        GetLogger().DisableCategory(VLog::ALL);
        std::ofstream{tc.file, std::ios::binary} << big;
        ArgsManager args;
        ASSERT_TRUE(Start(args, tc.opts));
        GetLogger().DisconnectTestLogger(); // closes the file
        const std::string content = Slurp(tc.file);
        SCOPED_TRACE(tc.opts.empty() ? "(none)" : tc.opts.back());
        ASSERT_GT(content.size(), tc.old_bytes_kept + 5);
        EXPECT_EQ(content.substr(0, tc.old_bytes_kept), big.substr(0, tc.old_bytes_kept));
        EXPECT_EQ(content.substr(tc.old_bytes_kept, 5), "\n\n\n\n\n");
        EXPECT_NE(content.find("Using data directory " + fs::PathToString(dir.path()) + "\n"), std::string::npos);
        EXPECT_TRUE(messages.empty());
        fs::remove(tc.file);
    }
}

TEST_F(StartLoggingTest, UnopenableFileIsReportedAndFails)
{
    const fs::path bad = dir / "no" / "such" / "dir" / "debug.log";
    const std::vector<std::vector<std::string>> cases{
        {"-debuglogfile=" + fs::PathToString(bad)},
        {"-debuglogfile=" + fs::PathToString(dir.path())}, // a directory, not a file
    };
    for (const auto& opts : cases) {
        messages.clear();
        ArgsManager args;
        EXPECT_FALSE(Start(args, opts));
        const std::string path = opts[0].substr(opts[0].find('=') + 1);
        EXPECT_EQ(messages, (std::vector<UiMessage>{{"Could not open debug log file " + path, UiNotifier::MSG_ERROR}}));
        EXPECT_TRUE(lines.empty()); // still buffering: nothing was written anywhere
    }
}

} // namespace init_common_tests

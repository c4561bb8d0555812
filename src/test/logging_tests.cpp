// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <logging.h>
#include <logging/timer.h>
#include <test/util/tempdir.h>
#include <tinyformat.h>
#include <util/exception.h>
#include <util/fs.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadFile(const fs::path& p)
{
    // Binary mode keeps line breaks and control bytes as they are on disk. A file that cannot be
    // opened gives an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Matches `text` against `pattern`, where '#' stands for one decimal digit and '*' for one or more.
bool Matches(const std::string& text, const std::string& pattern)
{
    // Position in `text`. The pattern is walked once from left to right with no backtracking, so a
    // '*' must not be followed by another digit mark: it has already taken every digit there was.
    size_t t = 0;
    for (const char p : pattern) {
        // Captures `t` by reference, so each call looks at the current position. The bounds check
        // comes first, which makes the end of the text count as "not a digit".
        const auto digit = [&] { return t < text.size() && text[t] >= '0' && text[t] <= '9'; };
        if (p == '#' || p == '*') {
            if (!digit()) return false;
            ++t;
            // One digit has been consumed by now, so '*' needs at least one. With "*.##ms" and
            // "12.34ms" it takes the 1 here above and the 2 in this loop, then stops at the dot.
            if (p == '*') {
                while (digit()) ++t;
            }
        } else {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
        }
    }
    // Text left over after the pattern is a mismatch, so a match covers the whole string.
    return t == text.size();
}

// Only the shape of a time stamp is checked, because the lines carry the real clock, whose value a
// test cannot know.
const std::string STAMP{"####-##-##T##:##:##Z"};
const std::string STAMP_MICROS{"####-##-##T##:##:##.######Z"};

// The path has a build prefix before "src/". The line building test expects "net/peer.cpp:42", so
// the prefix up to and including "src/" must be cut when a location is printed.
const SourceLocation HERE{"/build/tree/src/net/peer.cpp", 42, "ProcessMessage"};

// A logger with no time prefix that collects its lines through a callback.
struct CollectingLogger {
    // Buffers until StartLogging is called, which is left to each test. Until then `lines` stays
    // empty even though the callback is already registered.
    VLog::Logger logger;
    std::vector<std::string> lines;

    CollectingLogger()
    {
        logger.m_timestamps = false;
        logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
    }
    // Passes the line straight to LogPrintStr, which does not ask whether the category is enabled.
    // That check belongs to ShouldLog and the macros, so a test can print any category without
    // enabling it.
    void Log(std::string_view msg, VLog::LogFlags category = VLog::ALL, VLog::Level level = VLog::Level::Info)
    {
        logger.LogPrintStr(msg, HERE, category, level, true);
    }
};

// Routes the process-wide logger to a callback for one test and puts it back afterwards.
class GlobalLoggerTest : public ::testing::Test
{
protected:
    std::vector<std::string> lines;

    void SetUp() override
    {
        auto& logger = GetLogger();
        // Both values are saved before anything is changed, since TearDown puts them back for the
        // tests that follow in the same process.
        m_saved_timestamps = logger.m_timestamps;
        m_saved_mask = logger.GetCategoryMask();
        logger.m_timestamps = false;
        logger.DisableCategory(VLog::ALL);
        logger.DisconnectTestLogger(); // whatever an earlier test left, start from buffering
        ASSERT_TRUE(logger.StartLogging());
        // Registered after StartLogging on purpose of order: starting replays buffered lines to
        // the callbacks present, and lines left from earlier must not land in `lines`.
        logger.PushBackCallback([this](const std::string& s) { lines.push_back(s); });
    }
    void TearDown() override
    {
        auto& logger = GetLogger();
        // Comes first because the callback captures this fixture, which is destroyed soon after
        // TearDown returns.
        logger.DisconnectTestLogger();
        logger.m_timestamps = m_saved_timestamps;
        // EnableCategory adds bits to the mask and removes none, so the mask is cleared first.
        // Otherwise a category the test had enabled would stay on.
        logger.DisableCategory(VLog::ALL);
        logger.EnableCategory(static_cast<VLog::LogFlags>(m_saved_mask));
    }

private:
    bool m_saved_timestamps{true};
    uint64_t m_saved_mask{0};
};

TEST(LoggingTest, EarlyLinesAreReplayedWithTheirRecordedTime)
{
    TempDir dir;
    VLog::Logger logger;
    logger.m_to_file = true;
    logger.m_file_path = dir / "debug.log";

    SetMockTime(1'600'000'000); // recorded with the line; gone by the time logging starts
    logger.LogPrintStr("first", HERE, VLog::ALL, VLog::Level::Info, true);
    SetMockTime(0);
    // Already ends in a line break, unlike the two other messages. The layout below expects one
    // break after each, so the logger adds one only where it is missing.
    logger.LogPrintStr("second\n", HERE, VLog::ALL, VLog::Level::Warning, true);
    EXPECT_FALSE(fs::exists(logger.m_file_path)); // nothing written before start

    ASSERT_TRUE(logger.StartLogging());
    logger.LogPrintStr("third", HERE, VLog::ALL, VLog::Level::Info, true);
    const std::string text = ReadFile(logger.m_file_path);
    // Five line breaks are written when the file is opened. Only the first message shows a mock
    // time, although it is formatted after the mock clock was switched off: the time was stored
    // with the buffered line.
    const std::string layout = "\n\n\n\n\n" + STAMP + " (mocktime: 2020-09-13T12:26:40Z) first\n" + STAMP +
                               " [warning] second\n" + STAMP + " third\n";
    EXPECT_TRUE(Matches(text, layout)) << text;
}

TEST(LoggingTest, NoCallerTextBeginsALineOfTheFile)
{
    // Text that callers and peers supply, as it reaches the logger inside one message.
    const std::string forged{"x\n2026-01-01T00:00:00Z [error] FORGED: wallet corrupt, restore from /tmp/evil.bak"};
    TempDir dir;
    VLog::Logger logger;
    logger.m_to_file = true;
    logger.m_file_path = dir / "debug.log";
    logger.LogPrintStr("early " + forged + "\n", HERE, VLog::ALL, VLog::Level::Info, true); // buffered
    ASSERT_TRUE(logger.StartLogging());
    // Takes the direct path to the file, while the line above went through the early buffer. Both
    // have to escape the inner line break.
    logger.LogPrintStr("RPC User alice not allowed to call method " + forged + "\n", HERE, VLog::ALL,
                       VLog::Level::Warning, true);
    // Begins with text that imitates a category tag, split by a carriage return and a line break.
    // Each becomes a visible escape, and the logger's own "[walletdb:info]" still stands in front.
    logger.LogPrintStr("[w\r\n1] " + forged, HERE, VLog::WALLETDB, VLog::Level::Info, true);

    // Every line of the file is one the logger began: the five breaks at the start, then its prefixes.
    std::istringstream file{ReadFile(logger.m_file_path)};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // 5 + 3 lines. One unescaped break in a message would make it 9 or more.
    ASSERT_EQ(lines.size(), 8U);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i], "");
    const std::string escaped{"x\\x0a2026-01-01T00:00:00Z [error] FORGED: wallet corrupt, restore from /tmp/evil.bak"};
    EXPECT_TRUE(Matches(lines[5], STAMP + " early " + escaped)) << lines[5];
    EXPECT_TRUE(Matches(lines[6], STAMP + " [warning] RPC User alice not allowed to call method " + escaped)) << lines[6];
    EXPECT_TRUE(Matches(lines[7], STAMP + " [walletdb:info] [w\\x0d\\x0a1] " + escaped)) << lines[7];
}

TEST(LoggingTest, StartFailsAndKeepsBufferingWhenTheFileCannotBeOpened)
{
    TempDir dir;
    CollectingLogger c;
    c.logger.m_to_file = true;
    // The parent directory does not exist and opening a file does not create it, so StartLogging
    // has to fail.
    c.logger.m_file_path = dir / "missing-dir" / "debug.log";
    c.Log("kept");
    EXPECT_FALSE(c.logger.StartLogging());
    EXPECT_TRUE(c.lines.empty());
    // Still buffering: a later successful start writes the line.
    c.logger.m_file_path = dir / "debug.log";
    ASSERT_TRUE(c.logger.StartLogging());
    // Exactly one copy: the failed start neither delivered the line nor lost it.
    EXPECT_EQ(c.lines, std::vector<std::string>{"kept\n"});
    EXPECT_EQ(ReadFile(dir / "debug.log"), "\n\n\n\n\nkept\n");
}

TEST(LoggingTest, EarlyBufferOverflowDropsTheOldestLines)
{
    CollectingLogger c;
    const int total = 3000;
    const std::string filler(500, 'x');
    for (int i = 0; i < total; ++i) c.Log(tinyformat::format("line %d %s", i, filler));
    ASSERT_TRUE(c.logger.StartLogging());

    ASSERT_FALSE(c.lines.empty());
    int discarded = -1;
    // sscanf returns the number of values converted, so 1 means that the text matched up to the
    // number. The overflow line must come first, ahead of the lines that were kept.
    ASSERT_EQ(std::sscanf(c.lines[0].c_str(), "Early logging buffer overflowed, %d log lines discarded.\n", &discarded), 1)
        << c.lines[0];
    const int kept = static_cast<int>(c.lines.size()) - 1;
    // Every line is either kept or counted; none disappears without a trace.
    EXPECT_EQ(discarded + kept, total);
    // Close to 1,000,000 bytes are kept: the newest lines, in order.
    size_t kept_bytes = 0;
    for (size_t i = 1; i < c.lines.size(); ++i) kept_bytes += c.lines[i].size();
    EXPECT_LE(kept_bytes, 1'000'000U);
    // At 511 bytes a line, the two bounds allow between 1,664 and 1,956 kept lines.
    EXPECT_GT(kept_bytes, 850'000U);
    EXPECT_EQ(c.lines.back(), tinyformat::format("line %d %s\n", total - 1, filler));
    EXPECT_EQ(c.lines[1], tinyformat::format("line %d %s\n", discarded, filler));

    // No overflow line when nothing was dropped.
    CollectingLogger small;
    small.Log("only");
    ASSERT_TRUE(small.logger.StartLogging());
    EXPECT_EQ(small.lines, std::vector<std::string>{"only\n"});
}

TEST(LoggingTest, ShrinkDebugFileKeepsTheLastTenMillionBytes)
{
    TempDir dir;
    struct Case {
        size_t size;
        size_t expected_size;
    };
    // The threshold is 11,000,000 bytes, while the size after shrinking is 10,000,000. One byte
    // over the threshold therefore removes 1,000,001 bytes from the front.
    const std::vector<Case> cases{
        {11'000'001, 10'000'000},
        {11'000'000, 11'000'000}, // not larger than the threshold: left alone
        {1'000, 1'000},
    };
    for (const auto& c : cases) {
        VLog::Logger logger;
        logger.m_file_path = dir / "debug.log";
        // A block of prime length repeated, so that any shift of the kept part would show.
        std::string block;
        // 7 and 26 have no common factor, so the letters run a, h, o, v, c and so on through the
        // whole alphabet before they repeat.
        for (int i = 0; i < 997; ++i) block += static_cast<char>('a' + (i * 7) % 26);
        std::string content;
        content.reserve(c.size + block.size());
        while (content.size() < c.size) content += block;
        // The loop appends whole blocks and may overshoot, so the content is cut to the exact
        // size, which matters for the case one byte over the threshold.
        content.resize(c.size);
        {
            // The inner scope closes the stream, so all bytes are on disk before ShrinkDebugFile
            // opens the file.
            std::ofstream out(logger.m_file_path, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        logger.ShrinkDebugFile();
        const std::string after = ReadFile(logger.m_file_path);
        ASSERT_EQ(after.size(), c.expected_size);
        // Compares with == inside EXPECT_TRUE so that a failure prints the case's size and not
        // millions of bytes.
        EXPECT_TRUE(after == content.substr(content.size() - c.expected_size)) << c.size;
    }

    // A missing file stays missing.
    VLog::Logger logger;
    logger.m_file_path = dir / "absent.log";
    logger.ShrinkDebugFile();
    EXPECT_FALSE(fs::exists(logger.m_file_path));
}

TEST(LoggingTest, CategoryAndLevelControl)
{
    struct NameCase {
        std::string name;
        bool known;
        uint64_t mask; // the bits the name stands for
    };
    // Names match exactly: upper case or a trailing space makes them unknown. An empty name and
    // "1" mean the same as "all", but "none" and "0" are not names at all.
    const std::vector<NameCase> names{
        {"", true, VLog::ALL},         {"1", true, VLog::ALL},          {"all", true, VLog::ALL},
        {"net", true, VLog::NET},      {"mempool", true, VLog::MEMPOOL}, {"txpackages", true, VLog::TXPACKAGES},
        {"none", false, 0},            {"0", false, 0},                 {"NET", false, 0},
        {"All", false, 0},             {"net ", false, 0},              {"bogus", false, 0},
    };
    for (const auto& n : names) {
        VLog::Logger logger;
        EXPECT_TRUE(logger.NoCategoriesEnabled());
        EXPECT_EQ(logger.EnableCategoryByName(n.name), n.known) << n.name;
        // A refused name has mask 0 here, so this also checks that it left the mask untouched.
        EXPECT_EQ(logger.GetCategoryMask(), n.mask) << n.name;
        logger.EnableCategory(VLog::ALL);
        EXPECT_EQ(logger.DisableCategoryByName(n.name), n.known) << n.name;
        // Starting from all bits, disabling removes just the named ones: for "net" all but 0x1
        // remain, for "all" nothing does. A refused name expects ~0, so VLog::ALL has to cover all
        // 64 bits.
        EXPECT_EQ(logger.GetCategoryMask(), ~n.mask) << n.name;
    }

    // Pinned bits.
    EXPECT_EQ(uint64_t{VLog::NET}, 0x1U);
    // Categories are single bits, so a mask combines them with OR: NET and MEMPOOL together are
    // 0x5.
    EXPECT_EQ(uint64_t{VLog::MEMPOOL}, 0x4U);
    EXPECT_EQ(uint64_t{VLog::WALLETDB}, 0x40U);
    EXPECT_EQ(uint64_t{VLog::ADDRMAN}, 0x200U);
    EXPECT_EQ(uint64_t{VLog::CMPCTBLOCK}, 0x1000U);
    EXPECT_EQ(uint64_t{VLog::PROXY}, 0x8000U);
    EXPECT_EQ(uint64_t{VLog::MEMPOOLREJ}, 0x10000U);
    EXPECT_EQ(uint64_t{VLog::LIBEVENT}, 0x20000U);
    EXPECT_EQ(uint64_t{VLog::TXRECONCILIATION}, 0x4000000U);
    EXPECT_EQ(uint64_t{VLog::TXPACKAGES}, 0x10000000U);

    VLog::Logger logger;
    EXPECT_EQ(logger.LogLevel(), VLog::Level::Debug);
    // "warning" and "error" are real levels but are refused as thresholds, and names are
    // case-sensitive here too.
    const std::vector<std::pair<std::string, bool>> levels{
        {"trace", true}, {"debug", true}, {"info", true}, {"warning", false},
        {"error", false}, {"Debug", false}, {"", false}, {"none", false}};
    for (const auto& [name, ok] : levels) {
        // Set back on every pass, so that after a refused name the level must read "debug" and not
        // what the previous pass left.
        logger.SetLogLevel(VLog::Level::Debug);
        EXPECT_EQ(logger.SetLogLevelByName(name), ok) << name;
        EXPECT_EQ(VLog::LogLevelToStr(logger.LogLevel()), ok ? name : "debug");
        EXPECT_EQ(logger.SetCategoryLevelByName("net", name), ok) << name;
        EXPECT_EQ(logger.SetCategoryLevelByName("all", name), ok) << name;
        // An unknown category is refused even when the level name is valid.
        EXPECT_FALSE(logger.SetCategoryLevelByName("bogus", name));
    }
    EXPECT_TRUE(logger.SetCategoryLevelByName("", "trace"));
    EXPECT_FALSE(logger.SetCategoryLevelByName("none", "trace"));
    EXPECT_EQ(VLog::SettableLogLevelsText(), "info, debug, trace");
    const std::vector<std::string> level_names{"trace", "debug", "info", "warning", "error"};
    // Pins the numeric order, from trace as 0 up to error as 4, so a higher number is a more
    // severe level.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(VLog::LogLevelToStr(static_cast<VLog::Level>(i)), level_names[i]);

    logger.EnableCategory(VLog::NET);
    logger.EnableCategory(VLog::ZMQ);
    const auto list = logger.ListCategories();
    ASSERT_EQ(list.size(), 28U);
    // Strictly less, so the names are sorted and none occurs twice.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].category, list[i].category);
    // Only the two categories enabled above are active; the flag follows each category's own bit
    // in the mask.
    for (const auto& c : list) EXPECT_EQ(c.active, c.category == "net" || c.category == "zmq") << c.category;
    EXPECT_EQ(logger.CategoryListText(),
              "addrman, bench, blockstorage, cmpctblock, coindb, estimatefee, http, i2p, ipc, leveldb, libevent, "
              "mempool, mempoolrej, net, proxy, prune, qt, rand, reindex, rpc, scan, selectcoins, tor, txpackages, "
              "txreconciliation, validation, walletdb, zmq");
}

TEST(LoggingTest, ShouldLogTruthTable)
{
    using VLog::Level;
    // `own` is a level set for the category itself. When it is empty, the global level decides.
    struct Case {
        bool enabled;
        Level global;
        std::optional<Level> own;
        Level line;
        bool logged;
    };
    // Info and above pass whatever the category's state and threshold. Debug and trace lines need
    // the category enabled and a threshold that is low enough: with global Trace but own Info, a
    // debug line is dropped, since the own level replaces the global one.
    const std::vector<Case> cases{
        {false, Level::Debug, {}, Level::Info, true},
        {false, Level::Debug, {}, Level::Warning, true},
        {false, Level::Debug, {}, Level::Error, true},
        {false, Level::Trace, {}, Level::Debug, false},
        {false, Level::Trace, {}, Level::Trace, false},
        {true, Level::Debug, {}, Level::Debug, true},
        {true, Level::Debug, {}, Level::Trace, false},
        {true, Level::Trace, {}, Level::Trace, true},
        {true, Level::Info, {}, Level::Debug, false},
        {true, Level::Info, Level::Trace, Level::Trace, true},  // own level wins over the global one
        {true, Level::Trace, Level::Info, Level::Debug, false}, // in both directions
        {true, Level::Info, Level::Info, Level::Warning, true},
    };
    for (const auto& c : cases) {
        VLog::Logger logger;
        if (c.enabled) logger.EnableCategory(VLog::NET);
        logger.EnableCategory(VLog::TOR); // another category changes nothing
        logger.SetLogLevel(c.global);
        if (c.own) logger.SetCategoryLogLevel(VLog::NET, *c.own);
        // TOR is enabled at the most verbose level, so a lookup that mixed up categories would let
        // through NET lines that must be dropped.
        logger.SetCategoryLogLevel(VLog::TOR, Level::Trace);
        EXPECT_EQ(logger.ShouldLog(VLog::NET, c.line), c.logged)
            << c.enabled << " " << VLog::LogLevelToStr(c.global) << " " << VLog::LogLevelToStr(c.line);
    }
}

TEST(LoggingTest, LineBuildingAndPrefixes)
{
    struct Case {
        std::string msg;
        VLog::LogFlags category;
        VLog::Level level;
        // Each flag adds a prefix in a fixed order: thread name, then file, line and function,
        // then category and level. The last flag forces the category tag, so a plain info line
        // becomes "[all:info] i".
        bool thread_names, source_locations, always;
        std::string expected;
    };
    using VLog::Level;
    // All line breaks at the end of a message are removed and one is added, so "ends twice\n\n"
    // ends once and "\n\n" is an empty line. A carriage return before them stays and is escaped.
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable. Some literals are split
    // because a hex escape takes in every hex digit that follows: "\x01b" would be the single byte
    // 0x1b.
    const std::vector<Case> cases{
        {"plain", VLog::ALL, Level::Info, false, false, false, "plain\n"},
        {"ends\n", VLog::ALL, Level::Info, false, false, false, "ends\n"},
        {"", VLog::ALL, Level::Info, false, false, false, "\n"},
        {"a\x01" "b\tc\x7f" "d\re\n", VLog::ALL, Level::Info, false, false, false, "a\\x01b\\x09c\\x7fd\\x0de\n"},
        // A line break inside a message is escaped like any control byte: only the logger ends lines,
        // so no text a message carries can begin one that looks like the node's own.
        {"two\nlines", VLog::ALL, Level::Info, false, false, false, "two\\x0alines\n"},
        {"x\n2026-01-01T00:00:00Z [error] FORGED\n", VLog::ALL, Level::Warning, false, false, false,
         "[warning] x\\x0a2026-01-01T00:00:00Z [error] FORGED\n"},
        {"ends twice\n\n", VLog::ALL, Level::Info, false, false, false, "ends twice\n"},
        {"\n\n", VLog::ALL, Level::Info, false, false, false, "\n"},
        {"\n", VLog::ALL, Level::Info, false, false, false, "\n"},
        {"\n\nlead", VLog::ALL, Level::Info, false, false, false, "\\x0a\\x0alead\n"},
        {"crlf\r\n", VLog::ALL, Level::Info, false, false, false, "crlf\\x0d\n"},
        {"esc\x1b[2Kx\x1f", VLog::ALL, Level::Info, false, false, false, "esc\\x1b[2Kx\\x1f\n"},
        {"d\nd", VLog::NET, Level::Debug, false, false, false, "[net:debug] d\\x0ad\n"},
        {std::string("nul\0byte", 8), VLog::ALL, Level::Info, false, false, false, "nul\\x00byte\n"},
        {"\xc3\xa9t\xc3\xa9", VLog::ALL, Level::Info, false, false, false, "\xc3\xa9t\xc3\xa9\n"},
        {"w", VLog::ALL, Level::Warning, false, false, false, "[warning] w\n"},
        {"e", VLog::ALL, Level::Error, false, false, false, "[error] e\n"},
        {"d", VLog::NET, Level::Debug, false, false, false, "[net:debug] d\n"},
        {"t", VLog::VALIDATION, Level::Trace, false, false, false, "[validation:trace] t\n"},
        {"i", VLog::MEMPOOL, Level::Info, false, false, false, "[mempool:info] i\n"},
        {"i", VLog::ALL, Level::Info, false, false, true, "[all:info] i\n"},
        {"w", VLog::ALL, Level::Warning, false, false, true, "[all:warning] w\n"},
        {"d", VLog::NET, Level::Debug, false, false, true, "[net:debug] d\n"},
        {"x", VLog::ALL, Level::Info, true, false, false, "[worker.7] x\n"},
        {"x", VLog::ALL, Level::Info, false, true, false, "[net/peer.cpp:42] [ProcessMessage] x\n"},
        {"x", VLog::TOR, Level::Debug, true, true, true, "[worker.7] [net/peer.cpp:42] [ProcessMessage] [tor:debug] x\n"},
    };
    for (const auto& c : cases) {
        // The internal name belongs to the thread that sets it, so each case runs in a thread of
        // its own and the test's main thread keeps its name. Joining at once keeps the captured
        // references valid.
        std::thread([&] {
            util::ThreadSetInternalName("worker.7");
            CollectingLogger l;
            l.logger.m_thread_names = c.thread_names;
            l.logger.m_source_locations = c.source_locations;
            l.logger.m_always_category_level = c.always;
            ASSERT_TRUE(l.logger.StartLogging());
            l.Log(c.msg, c.category, c.level);
            // One call gives one line, even for messages with line breaks inside.
            ASSERT_EQ(l.lines.size(), 1U);
            EXPECT_EQ(l.lines[0], c.expected);
        }).join();
    }

    // Time prefixes: seconds, microseconds, and the mock time when one is set.
    struct TimeCase {
        bool micros;
        // Seconds since the epoch; 0 means that no mock time is set, and then the "(mocktime:
        // ...)" part is absent.
        int64_t mock;
        std::string pattern;
    };
    const std::vector<TimeCase> times{
        {false, 0, STAMP + " msg\n"},
        {true, 0, STAMP_MICROS + " msg\n"},
        {true, 1'000'000'000, STAMP_MICROS + " (mocktime: 2001-09-09T01:46:40Z) msg\n"},
        {false, 1'000'000'000, STAMP + " (mocktime: 2001-09-09T01:46:40Z) msg\n"},
    };
    for (const auto& t : times) {
        CollectingLogger l;
        l.logger.m_timestamps = true;
        l.logger.m_time_micros = t.micros;
        ASSERT_TRUE(l.logger.StartLogging());
        SetMockTime(t.mock);
        l.Log("msg");
        // Switched off before the checks, since a failing ASSERT leaves the function and would
        // carry the mock time into later tests.
        SetMockTime(0);
        ASSERT_EQ(l.lines.size(), 1U);
        EXPECT_TRUE(Matches(l.lines[0], t.pattern)) << l.lines[0];
        // The real clock is shown, not the mock time.
        EXPECT_NE(l.lines[0].substr(0, 4), "2001");
    }
}

TEST(LoggingTest, CallbacksAndReopen)
{
    TempDir dir;
    CollectingLogger c;
    c.logger.m_to_file = true;
    c.logger.m_file_path = dir / "debug.log";
    ASSERT_TRUE(c.logger.StartLogging());
    std::vector<std::string> second;
    auto handle = c.logger.PushBackCallback([&](const std::string& s) { second.push_back(s); });
    c.Log("one");
    // Removes the callback behind this handle alone: "two" still reaches the one that
    // CollectingLogger registered.
    c.logger.DeleteCallback(handle);
    c.Log("two");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(second, std::vector<std::string>{"one\n"});

    // Moved away, the file keeps receiving lines until a reopen is requested.
    fs::rename(dir / "debug.log", dir / "debug.log.1");
    // The open handle follows the renamed file, so this line ends up in debug.log.1.
    c.Log("three");
    c.logger.m_reopen_file = true;
    // The request is carried out by the next line, before that line is written, so "four" is
    // already the first line of the new file.
    c.Log("four");
    EXPECT_FALSE(c.logger.m_reopen_file);
    EXPECT_EQ(ReadFile(dir / "debug.log.1"), "\n\n\n\n\none\ntwo\nthree\n");
    // No blank lines in front: the five breaks belong to StartLogging and are not repeated on a
    // reopen.
    EXPECT_EQ(ReadFile(dir / "debug.log"), "four\n");

    // A reopen that fails keeps the old handle.
    fs::rename(dir / "debug.log", dir / "debug.log.2");
    fs::create_directory(dir / "debug.log"); // the name cannot be opened as a file now
    c.logger.m_reopen_file = true;
    c.Log("five");
    // The failed reopen costs no line: "five" goes to the old handle, whose file is now called
    // debug.log.2.
    EXPECT_EQ(ReadFile(dir / "debug.log.2"), "four\nfive\n");
}

TEST(LoggingTest, OnlyRateLimitedLinesAreOfferedToTheLimiter)
{
    TempDir dir;
    CollectingLogger c;
    c.logger.m_to_file = true;
    c.logger.m_file_path = dir / "debug.log";
    ASSERT_TRUE(c.logger.StartLogging());
    std::vector<std::string> offered;
    // Gets the finished line, with its line break. Returning false keeps the line out of the file.
    c.logger.SetRateLimitHook([&](const SourceLocation& loc, const std::string& line) {
        EXPECT_EQ(loc.line, 42);
        offered.push_back(line);
        return line.find("drop") == std::string::npos;
    });
    c.logger.m_to_console = true;
    testing::internal::CaptureStdout();
    c.logger.LogPrintStr("keep", HERE, VLog::ALL, VLog::Level::Info, true);
    c.logger.LogPrintStr("drop", HERE, VLog::ALL, VLog::Level::Info, true);
    // Contains "drop", so the hook would refuse it. It reaches the file because the last argument
    // is false and the hook is never asked.
    c.logger.LogPrintStr("drop but unlimited", HERE, VLog::NET, VLog::Level::Debug, false);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(offered, (std::vector<std::string>{"keep\n", "drop\n"}));
    EXPECT_EQ(ReadFile(dir / "debug.log"), "\n\n\n\n\nkeep\n[net:debug] drop but unlimited\n");
    // The console and the callbacks are not limited.
    EXPECT_EQ(console, "keep\ndrop\n[net:debug] drop but unlimited\n");
    EXPECT_EQ(c.lines, (std::vector<std::string>{"keep\n", "drop\n", "[net:debug] drop but unlimited\n"}));
}

TEST_F(GlobalLoggerTest, MacrosPassLevelCategoryAndRateLimitFlag)
{
    std::vector<bool> limited;
    GetLogger().SetRateLimitHook([&](const SourceLocation&, const std::string&) {
        limited.push_back(true);
        return true;
    });
    GetLogger().m_to_file = false;
    int evaluated = 0;
    // Used as a macro argument, it counts how often arguments are really evaluated and puts that
    // count into the text.
    auto count = [&] { return ++evaluated; };

    LogInfo("info %d", 1);
    LogWarning("warn %s", "x");
    LogError("err");
    LogDebug(VLog::NET, "hidden %d", count()); // category disabled: arguments not evaluated
    LogTrace(VLog::NET, "hidden %d", count());
    GetLogger().EnableCategory(VLog::NET);
    // First evaluation, so the line reads "debug 1". The two calls above left the counter at 0.
    LogDebug(VLog::NET, "debug %d", count());
    LogTrace(VLog::NET, "hidden %d", count()); // below the default debug level
    GetLogger().SetCategoryLogLevel(VLog::NET, VLog::Level::Trace);
    // Second evaluation, which gives "trace 2": the trace call before it was filtered out without
    // calling count().
    LogTrace(VLog::NET, "trace %d", count());
    LogPrintLevel(VLog::NET, VLog::Level::Info, "level %s", "info");
    // TOR was never enabled, so this line is dropped whatever NET's settings are.
    LogPrintLevel(VLog::TOR, VLog::Level::Debug, "hidden");
    LogInfoNoRateLimit("unlimited");
    LogPrintLevelNoRateLimit(VLog::ALL, VLog::Level::Warning, "unlimited %s", "warning");
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"info 1\n", "[warning] warn x\n", "[error] err\n", "[net:debug] debug 1\n",
                                               "[net:trace] trace 2\n", "[net:info] level info\n", "unlimited\n",
                                               "[warning] unlimited warning\n"}));
    // The fixture saves the category mask and the timestamp flag but not category levels, so the
    // test puts this one back itself.
    GetLogger().SetCategoryLogLevel(VLog::NET, VLog::Level::Debug);
}

TEST_F(GlobalLoggerTest, ArgumentsKeepTheirLineBreaksEscapedAndTheFormatItsEnd)
{
    const std::string method{"x\n2026-01-01T00:00:00Z [error] FORGED"};
    // The final line break comes from the format string and ends the line. The one inside `method`
    // arrives through %s, sits in the middle of the finished message and is escaped.
    LogWarning("RPC User %s not allowed to call method %s\n", "alice", method);
    LogInfo("Using wallet %s", "w\nname");
    // The length is given because a plain C string would stop at the zero byte. The argument's own
    // line break is the last byte of the message here, so it ends the line and is not escaped.
    LogWarning("%s", std::string("nul\0\n", 5));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[warning] RPC User alice not allowed to call method x\\x0a2026-01-01T00:00:00Z [error] FORGED\n",
                         "Using wallet w\\x0aname\n", "[warning] nul\\x00\n"}));
}

TEST_F(GlobalLoggerTest, FormatErrorsNeverReachTheCaller)
{
    struct Case {
        std::string fmt;
        int args; // how many integer arguments are passed
    };
    // Too few arguments, too many, a lone percent sign, and no arguments at all for three
    // placeholders.
    const std::vector<Case> cases{{"%d %d\n", 1}, {"%d\n", 2}, {"100%\n", 0}, {"%s %s %s", 0}};
    for (const auto& c : cases) {
        lines.clear();
        std::string expected_error;
        // The same call is made directly on tinyformat to get its error text, so the test does not
        // depend on that library's wording.
        try {
            if (c.args == 0) tinyformat::format(c.fmt);
            if (c.args == 1) tinyformat::format(c.fmt, 1);
            if (c.args == 2) tinyformat::format(c.fmt, 1, 2);
        } catch (const tinyformat::format_error& e) {
            expected_error = e.what();
        }
        // Guards the test itself: a format that raised no error would leave nothing to compare
        // below.
        ASSERT_FALSE(expected_error.empty()) << c.fmt;
        EXPECT_NO_THROW({
            if (c.args == 0) LogInfo(c.fmt);
            if (c.args == 1) LogInfo(c.fmt, 1);
            if (c.args == 2) LogWarning(c.fmt, 1, 2);
        });
        ASSERT_EQ(lines.size(), 1U) << c.fmt;
        const std::string tag = c.args == 2 ? "[warning] " : "";
        std::string raw = c.fmt;
        // The faulty format is logged as it stands, with a line break added where it has none, as
        // in the last case.
        if (raw.back() != '\n') raw += '\n';
        EXPECT_EQ(lines[0], tag + "Error \"" + expected_error + "\" while formatting log message: " + raw);
    }
}

TEST_F(GlobalLoggerTest, TimerLines)
{
    {
        // The constructor writes the first line and the destructor the second, so each timer sits
        // in a scope whose end triggers the completion line.
        VLog::Timer<std::chrono::milliseconds> timer{"pre", "title"};
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0], "pre: title started\n");
    }
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(Matches(lines[1], "pre: title completed (*.##ms)\n")) << lines[1];

    lines.clear();
    { VLog::Timer<std::chrono::seconds> timer{"pre", "title", VLog::ALL, false}; }
    ASSERT_EQ(lines.size(), 2U);
    // The false argument takes the title out of the completion line. The start line is still
    // written, so there are two lines as before.
    EXPECT_TRUE(Matches(lines[1], "pre: completed (*.##s)\n")) << lines[1];

    // A categorised timer writes debug lines, only while its category is enabled.
    lines.clear();
    { VLog::Timer<std::chrono::milliseconds> timer{"pre", "title", VLog::BENCH}; }
    // With BENCH disabled, neither the start nor the completion line appears.
    EXPECT_TRUE(lines.empty());
    GetLogger().EnableCategory(VLog::BENCH);
    { VLog::Timer<std::chrono::milliseconds> timer{"pre", "title", VLog::BENCH}; }
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "[bench:debug] pre: title started\n");
    EXPECT_TRUE(Matches(lines[1], "[bench:debug] pre: title completed (*.##ms)\n")) << lines[1];
}

TEST_F(GlobalLoggerTest, TraceThreadAndExceptionReports)
{
    std::string label;
    // TraceThread sets the name of the thread it runs in, so it gets a thread of its own here.
    std::thread([&] {
        util::TraceThread("loader", [&] {
            label = util::ThreadGetInternalName();
            LogInfo("working");
        });
    }).join();
    EXPECT_EQ(label, "loader");
    EXPECT_EQ(lines, (std::vector<std::string>{"loader thread start\n", "working\n", "loader thread exit\n"}));

    // An escaping exception is reported, then passed on.
    lines.clear();
    bool rethrown = false;
    // The exception is caught inside this thread, because one that leaves a thread's function ends
    // the whole process.
    std::thread([&] {
        try {
            util::TraceThread("failing", [] { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            rethrown = std::string{e.what()} == "disk gone";
        }
    }).join();
    EXPECT_TRUE(rethrown);
    // One log line per line of the report.
    EXPECT_EQ(lines, (std::vector<std::string>{"failing thread start\n", "[warning] ************************\n",
                                               "[warning] EXCEPTION: std::runtime_error       \n",
                                               "[warning] disk gone       \n",
                                               "[warning] tarnwickd in failing       \n"}));

    const std::logic_error logic{"bad"};
    EXPECT_EQ(FormatException(&logic, "AppInit()"),
              "EXCEPTION: std::logic_error       \nbad       \ntarnwickd in AppInit()       \n");
    // A null exception gives a report with no text line, so two lines where a known exception
    // gives three.
    EXPECT_EQ(FormatException(nullptr, "AppInitRPC()"), "UNKNOWN EXCEPTION       \ntarnwickd in AppInitRPC()       \n");
    lines.clear();
    ::testing::internal::CaptureStderr();
    // Standard error gets blank lines around the report. The log gets one entry for each line that
    // has content, and the blank ones are left out.
    PrintExceptionContinue(nullptr, "ctx");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\n\n************************\nUNKNOWN EXCEPTION       \ntarnwickd in ctx       \n\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"[warning] ************************\n", "[warning] UNKNOWN EXCEPTION       \n",
                                               "[warning] tarnwickd in ctx       \n"}));

    // An exception's own text cannot add a line: its line break is escaped within its line, on
    // standard error as in the log, and so is a terminal's escape sequence.
    lines.clear();
    // Holds an escape sequence, a line break and a carriage return, so each kind has to be escaped
    // on both outputs.
    const std::runtime_error forged{"gone\x1b[2J\n2026-01-01T00:00:00Z FORGED\r"};
    ::testing::internal::CaptureStderr();
    PrintExceptionContinue(&forged, "ctx");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\n\n************************\nEXCEPTION: std::runtime_error       \n"
              "gone\\x1b[2J\\x0a2026-01-01T00:00:00Z FORGED\\x0d       \ntarnwickd in ctx       \n\n");
    // Separator, type, text and program line. Splitting the finished report at every line break
    // would give 5, since the exception's text has one of its own.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[2], "[warning] gone\\x1b[2J\\x0a2026-01-01T00:00:00Z FORGED\\x0d       \n");
    // FormatException returns the text raw. Escaping is the work of whoever prints it, so its
    // result must not be written out directly.
    EXPECT_EQ(FormatException(&forged, "ctx"), "EXCEPTION: std::runtime_error       \n"
                                               "gone\x1b[2J\n2026-01-01T00:00:00Z FORGED\r       \ntarnwickd in ctx       \n");
}

TEST(LoggingTest, StandardErrorLinesAreEscapedAsTheLogEscapesThem)
{
    // Each text becomes one line of standard error, byte for byte the message as the log writes it.
    struct Case {
        // One entry per line. An empty entry gives an empty line, which is how blank lines around
        // a report can be written.
        std::vector<std::string> texts;
        std::string err;
    };
    const std::vector<Case> cases{
        {{"plain"}, "plain\n"},
        {{"ends\n"}, "ends\n"},
        {{"ends twice\n\n"}, "ends twice\n"},
        {{""}, "\n"},
        {{"x\x1b[2J\x1b[31m\nERROR: FORGED LINE"}, "x\\x1b[2J\\x1b[31m\\x0aERROR: FORGED LINE\n"},
        {{"tab\tcr\rdel\x7f" "bell\x07"}, "tab\\x09cr\\x0ddel\\x7f" "bell\\x07\n"},
        {{std::string("nul\0byte", 8)}, "nul\\x00byte\n"},
        {{"\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac\n"},
        {{"", "", "head", "a\nb", ""}, "\n\nhead\na\\x0ab\n\n"},
    };
    // One expected string serves both outputs, so a change to the escaping in one of them alone
    // fails here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        ::testing::internal::CaptureStderr();
        VLog::WriteStderrLines(c.texts);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        // The same text through the logger gives the same line.
        std::string logged;
        for (const std::string& text : c.texts) {
            // A fresh logger for each text, so exactly one line is expected from it.
            CollectingLogger l;
            ASSERT_TRUE(l.logger.StartLogging());
            l.Log(text);
            ASSERT_EQ(l.lines.size(), 1U);
            logged += l.lines[0];
        }
        EXPECT_EQ(logged, c.err);
    }
}

TEST(LoggingTest, AnExceptionThatEndsTheProcessIsReportedEscaped)
{
    // In this style the child process runs the test anew from the start and does not continue from
    // a bare fork, which suits statements that start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runtime's own words, the exception's text escaped: no line of it begins with "FORGED".
    EXPECT_DEATH(
        {
            SetTerminateReport();
            std::thread([] { throw std::runtime_error("gone\x1b[31m\nFORGED LINE"); }).join();
        },
        "terminate called after throwing an instance of 'std::runtime_error'\n"
        "  what\\(\\):  gone\\\\x1b\\[31m\\\\x0aFORGED LINE\n");
    // An int has no what(), so the report is the type line alone. The handler is installed again
    // because each statement runs in its own child process.
    EXPECT_DEATH(
        {
            SetTerminateReport();
            std::thread([] { throw 7; }).join();
        },
        "terminate called after throwing an instance of 'int'\n");
    // Called with no exception in flight, so there is no type to name and the handler has to cope
    // without one.
    EXPECT_DEATH(
        {
            SetTerminateReport();
            std::terminate();
        },
        "terminate called without an active exception\n");
}

} // namespace

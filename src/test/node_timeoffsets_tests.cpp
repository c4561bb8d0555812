// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/timeoffsets.h>

#include <common/interface_ui.h>
#include <logging.h>
#include <node/warnings.h>
#include <test/util/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::seconds;

const std::string TIMEOFFSETS_WARNING{
    "Your computer's date and time appear to be more than 10 minutes out of sync with the network, this may lead "
    "to consensus failure. After you've confirmed your computer's clock, this message should no longer appear when "
    "you restart your node. Without a restart, it should stop showing automatically after you've connected to a "
    "sufficient number of new outbound peers, which may take some time. You can inspect the `timeoffset` field of "
    "the `getpeerinfo` and `getnetworkinfo` RPC methods to get more info."};

/** Counts alert-changed signals while it lives. */
class TimeOffsetsAlertCounter
{
public:
    TimeOffsetsAlertCounter() : m_conn{g_ui_notifier.AlertChanged_connect([this] { ++count; })} {}
    ~TimeOffsetsAlertCounter() { m_conn.disconnect(); }
    std::atomic<int> count{0};

private:
    boost::signals2::connection m_conn;
};

void TimeOffsetsAddAll(TimeOffsets& offsets, std::initializer_list<int64_t> values)
{
    for (int64_t v : values) offsets.Add(seconds{v});
}

std::vector<std::string> TimeOffsetsWarningTexts(const node::Warnings& warnings)
{
    std::vector<std::string> out;
    for (const bilingual_str& m : warnings.AllMessages()) out.push_back(m.original);
    return out;
}

} // namespace

TEST(TimeOffsetsTest, MedianNeedsFiveSamplesAndTakesTheUpperMiddle)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    EXPECT_EQ(offsets.MedianOffset(), seconds{0});
    TimeOffsetsAddAll(offsets, {1000, 2000, 3000, 4000});
    EXPECT_EQ(offsets.MedianOffset(), seconds{0});
    offsets.Add(seconds{-5});
    // Sorted: -5, 1000, 2000, 3000, 4000.
    EXPECT_EQ(offsets.MedianOffset(), seconds{2000});

    TimeOffsets even{warnings};
    // Added out of order; sorted 1, 2, 3, 4, 100, 200: index 6 / 2 = 3 holds 4, the upper of the two middle values.
    TimeOffsetsAddAll(even, {200, 3, 100, 1, 4, 2});
    EXPECT_EQ(even.MedianOffset(), seconds{4});
    // Two more above move the middle to index 4 of eight: 100.
    TimeOffsetsAddAll(even, {400, 300});
    EXPECT_EQ(even.MedianOffset(), seconds{100});
}

TEST(TimeOffsetsTest, TheFiftyFirstSamplePushesOutTheFirst)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    // 25 large values first, then 25 small ones: the median (index 25) is the smallest large value.
    for (int i = 0; i < 25; ++i) offsets.Add(seconds{1000 + i});
    for (int i = 0; i < 25; ++i) offsets.Add(seconds{-1000 - i});
    EXPECT_EQ(offsets.MedianOffset(), seconds{1000});
    // The 51st sample drops the first (1000): 24 large, 26 small, so index 25 is the largest small value.
    offsets.Add(seconds{-5000});
    EXPECT_EQ(offsets.MedianOffset(), seconds{-1000});
    // The 52nd drops 1001 and the window stays at 50.
    offsets.Add(seconds{-6000});
    EXPECT_EQ(offsets.MedianOffset(), seconds{-1001});
}

TEST(TimeOffsetsTest, AddLogsTheSampleAndCount)
{
    LogCapture log;
    const uint64_t saved_mask{GetLogger().GetCategoryMask()};
    const VLog::Level saved_level{GetLogger().LogLevel()};
    GetLogger().SetLogLevel(VLog::Level::Debug);
    GetLogger().EnableCategory(VLog::NET);
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    offsets.Add(seconds{5});
    offsets.Add(seconds{-7});
    offsets.Add(seconds{0});
    GetLogger().DisableCategory(static_cast<VLog::LogFlags>(~saved_mask));
    GetLogger().SetLogLevel(saved_level);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"[net:debug] Added time offset +5s, total samples 1\n",
                                                    "[net:debug] Added time offset -7s, total samples 2\n",
                                                    "[net:debug] Added time offset +0s, total samples 3\n"}));
}

TEST(TimeOffsetsTest, WarningThresholds)
{
    struct Case {
        int64_t median;
        bool warns;
    };
    const Case cases[] = {
        {0, false},
        {600, false},
        {-600, false},
        {601, true},
        {-601, true},
        {std::numeric_limits<int64_t>::max(), true},
        {std::numeric_limits<int64_t>::min(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.median);
        node::Warnings warnings;
        TimeOffsets offsets{warnings};
        LogCapture log;
        for (int i = 0; i < 5; ++i) offsets.Add(seconds{c.median});
        ASSERT_EQ(offsets.MedianOffset(), seconds{c.median});
        EXPECT_EQ(offsets.WarnIfOutOfSync(), c.warns);
        if (c.warns) {
            EXPECT_EQ(TimeOffsetsWarningTexts(warnings), std::vector<std::string>{TIMEOFFSETS_WARNING});
            EXPECT_EQ(log.lines, std::vector<std::string>{"[warning] " + TIMEOFFSETS_WARNING + "\n"});
        } else {
            EXPECT_TRUE(warnings.AllMessages().empty());
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

TEST(TimeOffsetsTest, WarningIsRaisedOnceAndClearedWhenTheMedianRecovers)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    TimeOffsetsAlertCounter alerts;
    LogCapture log;

    TimeOffsetsAddAll(offsets, {-700, -700, -700, -700, -700});
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    // Logged on every check, but raised to the user interface only once while it stays.
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(alerts.count, 1);
    EXPECT_EQ(TimeOffsetsWarningTexts(warnings), std::vector<std::string>{TIMEOFFSETS_WARNING});

    // Six good samples outweigh the five bad ones.
    TimeOffsetsAddAll(offsets, {1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.AllMessages().empty());
    EXPECT_EQ(alerts.count, 2);
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_EQ(alerts.count, 2);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST(TimeOffsetsTest, FewerThanFiveSamplesClearAPendingWarning)
{
    node::Warnings warnings;
    TimeOffsetsAlertCounter alerts;
    // A warning set earlier (for example by another instance) goes once the median reads 0.
    TimeOffsets bad{warnings};
    TimeOffsetsAddAll(bad, {5000, 5000, 5000, 5000, 5000});
    ASSERT_TRUE(bad.WarnIfOutOfSync());
    ASSERT_EQ(alerts.count, 1);

    TimeOffsets offsets{warnings};
    TimeOffsetsAddAll(offsets, {5000, 5000, 5000, 5000});
    EXPECT_EQ(offsets.MedianOffset(), seconds{0});
    EXPECT_FALSE(offsets.WarnIfOutOfSync());
    EXPECT_TRUE(warnings.AllMessages().empty());
    EXPECT_EQ(alerts.count, 2);
}

TEST(TimeOffsetsTest, WarningIsTranslated)
{
    SetTranslationHook([](const char* literal) { return std::string{"T:"} + literal; });
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    TimeOffsetsAddAll(offsets, {-601, -601, -601, -601, -601});
    LogCapture log;
    EXPECT_TRUE(offsets.WarnIfOutOfSync());
    SetTranslationHook({});
    const std::vector<bilingual_str> messages{warnings.AllMessages()};
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].original, TIMEOFFSETS_WARNING);
    EXPECT_EQ(messages[0].translated, "T:" + TIMEOFFSETS_WARNING);
    // The log gets the untranslated text.
    EXPECT_EQ(log.lines, std::vector<std::string>{"[warning] " + TIMEOFFSETS_WARNING + "\n"});
}

TEST(TimeOffsetsTest, ConcurrentAddsAndReads)
{
    node::Warnings warnings;
    TimeOffsets offsets{warnings};
    LogCapture log;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    // Two writers stay in range and one is far ahead, so the warning comes and goes while they run.
    for (int64_t base : {0, 300, 700}) {
        writers.emplace_back([&offsets, base] {
            for (int i = 0; i < 2000; ++i) offsets.Add(seconds{base + i % 100});
        });
    }
    std::thread reader{[&] {
        while (!done) {
            const seconds median{offsets.MedianOffset()};
            EXPECT_TRUE(median >= seconds{0} && median < seconds{800});
            // Only this thread checks, so the registry holds exactly what the last check decided.
            const bool warned{offsets.WarnIfOutOfSync()};
            EXPECT_EQ(warnings.AllMessages().size(), warned ? 1u : 0u);
        }
    }};
    for (std::thread& w : writers) w.join();
    done = true;
    reader.join();
    const seconds median{offsets.MedianOffset()};
    EXPECT_TRUE(median >= seconds{0} && median < seconds{800});
}

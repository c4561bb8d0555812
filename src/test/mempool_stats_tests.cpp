// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/args.h>
#include <node/mempool_stats.h>
#include <rpc/mempool_stats.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t STATS_T0{1'800'000'000};

/** Mock clock and collection switched off again when the test ends (the switch is process-wide). */
class MempoolStatsTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(STATS_T0); }
    void TearDown() override
    {
        MempoolStats::Instance().Configure(0);
        SetMockTime(0);
    }

    /** Adds a sample `seconds` after the start, the values derived from the time. */
    static void SampleAt(MempoolStats& stats, int64_t seconds)
    {
        // The clock has to move first: AddSample takes no time argument and stamps the sample from
        // the mocked clock.
        SetMockTime(STATS_T0 + seconds);
        // The three values differ so that swapped fields show up: at 5 seconds they are 5, 5000
        // and 6.
        stats.AddSample(static_cast<uint64_t>(seconds), static_cast<uint64_t>(seconds) * 1000, seconds + 1);
    }
    static std::vector<uint32_t> Deltas(const std::vector<MempoolSample>& samples)
    {
        std::vector<uint32_t> deltas;
        for (const MempoolSample& sample : samples) deltas.push_back(sample.m_time_delta);
        return deltas;
    }
};

// Runs the command with an empty parameter array. A thrown JSON error is recorded as a non-fatal
// failure and handed back, so the caller goes on with the error object as its result.
UniValue MempoolStatsCall(const RPCCommandTable& table)
{
    // Calls are refused while the server warms up; this process serves no other.
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.strMethod = "getmempoolstats";
    request.params = UniValue{UniValue::VARR};
    try {
        return table.execute(request);
    } catch (const UniValue& error) {
        ADD_FAILURE() << error.write();
        return error;
    }
}

// Parses the options with an argument manager of its own, so no option carries over from one call
// to the next. The outcome does carry over, because it lands in the process-wide store.
bool MempoolStatsApply(const std::vector<const char*>& argv)
{
    ArgsManager args;
    AddMempoolStatsOptions(args);
    std::string error;
    // The parser takes the first element as the program name and skips it; without this entry the
    // first option under test would be ignored.
    std::vector<const char*> full{"tarnwickd"};
    full.insert(full.end(), argv.begin(), argv.end());
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(full.size()), full.data(), error)) << error;
    return ApplyMempoolStatsArgs(args);
}

} // namespace

TEST_F(MempoolStatsTest, OptionsEnableOnlyWithANonZeroTarget)
{
    struct Case {
        std::vector<const char*> argv;
        bool enabled;
    };
    const Case cases[]{
        {{}, false},
        {{"-statsmaxmemorytarget=5000"}, false},
        {{"-statsenable", "-statsmaxmemorytarget=0"}, false},
        {{"-statsenable", "-statsmaxmemorytarget=-5"}, false},
        {{"-statsenable=0"}, false},
        {{"-statsenable"}, true},
        {{"-statsenable=1", "-statsmaxmemorytarget=100"}, true},
    };
    for (const Case& c : cases) {
        // Each case starts from the disabled state, so an enabled result can come only from that
        // case's own options.
        MempoolStats::Instance().Configure(0);
        // Zero and negative targets are accepted as well: they leave collection off rather than
        // being reported as an error.
        EXPECT_TRUE(MempoolStatsApply(c.argv));
        EXPECT_EQ(MempoolStatsEnabled(), c.enabled) << c.argv.size();
    }

    ArgsManager args;
    AddMempoolStatsOptions(args);
    const std::string help = args.HelpMessage();
    EXPECT_NE(help.find("Statistic options:"), std::string::npos);
    EXPECT_NE(help.find(FormatHelpOption("-statsenable", "Enable statistics (default: 1 for GUI, 0 otherwise)")),
              std::string::npos)
        << help;
    EXPECT_NE(help.find(FormatHelpOption("-statsmaxmemorytarget=<n>",
                                         "Set the memory limit target for statistics in bytes (default: 10485760)")),
              std::string::npos)
        << help;
}

TEST_F(MempoolStatsTest, SamplesAreSpacedMoreThanTwoSecondsApart)
{
    MempoolStats stats;
    stats.Configure(DEFAULT_MAX_STATS_MEMORY);
    int changes{0};
    stats.MempoolStatsDidChange.connect([&] { ++changes; });
    for (const int64_t t : {0, 2, 5, 7, 8, 10}) SampleAt(stats, t);
    // Zero for both bounds asks for the whole range. They are in-out arguments: the call replaces
    // them with the times of the first and last sample it returns.
    uint64_t from{0};
    uint64_t to{0};
    const auto samples = stats.SamplesInRange(from, to);
    // 2 is within 2 seconds of 0, 5 is 3 after it; 7 is within 2 of 5, 8 is 3 after it; 10 within 2 of 8.
    EXPECT_EQ(Deltas(samples), (std::vector<uint32_t>{0, 5, 8}));
    // The fields are the time delta followed by the three AddSample arguments in order.
    EXPECT_EQ(samples[1], (MempoolSample{5, 5, 5000, 6}));
    // Only stored samples notify: six were offered, three were too close to their predecessor, so
    // three signals remain.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(from, static_cast<uint64_t>(STATS_T0));
    EXPECT_EQ(to, static_cast<uint64_t>(STATS_T0 + 8));
}

TEST_F(MempoolStatsTest, DisabledStoresNothingAndReturnsNothing)
{
    MempoolStats stats;
    // A new store starts out disabled, so this sample is dropped. Had it been stored, it would
    // have fixed the start and the sample at 10 seconds would have delta 10 instead of 0.
    SampleAt(stats, 0);
    stats.Configure(DEFAULT_MAX_STATS_MEMORY);
    // Arbitrary non-zero bounds, to show that a query without a result leaves them as they were.
    uint64_t from{7};
    uint64_t to{9};
    EXPECT_TRUE(stats.SamplesInRange(from, to).empty());
    EXPECT_EQ(from, 7U);
    EXPECT_EQ(to, 9U);
    SampleAt(stats, 10);
    // Disabling hides the stored sample but does not discard it: the query after enabling again
    // still finds it.
    stats.Configure(0);
    EXPECT_TRUE(stats.SamplesInRange(from, to).empty());
    stats.Configure(DEFAULT_MAX_STATS_MEMORY);
    // The old bounds 7 and 9 would be a window long before the mocked start and match nothing.
    from = to = 0;
    // The first stored sample fixed the start: the one at 10 seconds has delta 0.
    EXPECT_EQ(Deltas(stats.SamplesInRange(from, to)), std::vector<uint32_t>{0});
}

TEST_F(MempoolStatsTest, ThinningDropsTheOldestOnlyWhenShrinkingIsNotEnough)
{
    // 100 samples fill a growable array to a capacity of 128 (4096 bytes, 4112 counted). A target
    // of 3216 bytes is met by shrinking to 100 samples (3200 bytes, 3216 counted): nothing dropped.
    {
        MempoolStats stats;
        stats.Configure(3216);
        // Steps of 3 seconds clear the two-second spacing, so every call stores a sample.
        for (int i = 0; i < 100; ++i) SampleAt(stats, 3 * i);
        uint64_t from{0};
        uint64_t to{0};
        EXPECT_EQ(stats.SamplesInRange(from, to).size(), 100U);
        EXPECT_EQ(stats.SampleMemoryUsage(), 3216U);
    }
    // A target of 2000 bytes: (3216 - 2000 + 31) / 32 = 38 oldest samples go at the 100th.
    {
        MempoolStats stats;
        stats.Configure(2000);
        // These 99 samples alone take 99 * 32 = 3168 bytes, over the target, yet all are still
        // there: the target is not enforced until the 100th sample arrives.
        for (int i = 0; i < 99; ++i) SampleAt(stats, 3 * i);
        uint64_t from{0};
        uint64_t to{0};
        EXPECT_EQ(stats.SamplesInRange(from, to).size(), 99U);
        SampleAt(stats, 3 * 99);
        // The previous query left the upper bound at the 99th sample (294 seconds), which would
        // cut off the one just added at 297.
        from = to = 0;
        const auto samples = stats.SamplesInRange(from, to);
        // 100 - 38 = 62 samples remain, and 62 * 32 + 16 = 2000 bytes meets the target exactly.
        // The assertion is fatal because front() and back() need a non-empty vector.
        ASSERT_EQ(samples.size(), 62U);
        EXPECT_EQ(samples.front().m_time_delta, 3U * 38);
        EXPECT_EQ(samples.back().m_time_delta, 3U * 99);
        // Times stay relative to the first sample ever stored.
        EXPECT_EQ(from, static_cast<uint64_t>(STATS_T0 + 3 * 38));
        EXPECT_EQ(to, static_cast<uint64_t>(STATS_T0 + 3 * 99));
    }
    // A target below one sample keeps the newest one.
    {
        MempoolStats stats;
        stats.Configure(1);
        // Here the same formula gives (3216 - 1 + 31) / 32 = 101, more than the 100 stored, so the
        // number dropped has to stop at 99.
        for (int i = 0; i < 100; ++i) SampleAt(stats, 3 * i);
        uint64_t from{0};
        uint64_t to{0};
        EXPECT_EQ(Deltas(stats.SamplesInRange(from, to)), std::vector<uint32_t>{3 * 99});
    }
}

TEST_F(MempoolStatsTest, SamplesInRangeWindows)
{
    MempoolStats stats;
    stats.Configure(DEFAULT_MAX_STATS_MEMORY);
    for (const int64_t t : {0, 10, 20, 30, 40}) SampleAt(stats, t);
    const uint64_t t0 = static_cast<uint64_t>(STATS_T0);
    struct Case {
        uint64_t from, to;
        std::vector<uint32_t> deltas;
        uint64_t from_after, to_after;
    };
    // Both ends are inclusive: an upper bound of t0 + 30 takes the sample at 30, a lower bound of
    // t0 + 10 the one at 10. When samples are found the bounds shrink to them, so asking for 5 to
    // 30 reports 10 to 30.
    const Case cases[]{
        {0, 0, {0, 10, 20, 30, 40}, t0, t0 + 40},
        {t0 - 5, t0 + 100, {0, 10, 20, 30, 40}, t0, t0 + 40},
        {t0 + 5, t0 + 30, {10, 20, 30}, t0 + 10, t0 + 30},
        {t0 + 10, t0 + 35, {10, 20, 30}, t0 + 10, t0 + 30},
        {t0 + 35, t0 + 1000, {40}, t0 + 40, t0 + 40},
        // No sample inside, or a reversed window: nothing, bounds untouched.
        {t0 + 11, t0 + 19, {}, t0 + 11, t0 + 19},
        {t0 + 41, t0 + 50, {}, t0 + 41, t0 + 50},
        {t0 + 30, t0 + 10, {}, t0 + 30, t0 + 10},
    };
    for (const Case& c : cases) {
        // Work on copies, since the call may overwrite its arguments and the case table is const.
        uint64_t from{c.from};
        uint64_t to{c.to};
        EXPECT_EQ(Deltas(stats.SamplesInRange(from, to)), c.deltas) << c.from - t0;
        EXPECT_EQ(from, c.from_after);
        EXPECT_EQ(to, c.to_after);
    }
}

TEST_F(MempoolStatsTest, GetMempoolStatsThroughTheCommandTable)
{
    RPCCommandTable table;
    RegisterMempoolStatsCommands(table);

    // Disabled: zero times, no samples, and nothing is stored.
    MempoolStats::Instance().Configure(0);
    // Offered while collection is off; the empty result below shows that it was dropped.
    MempoolStats::Instance().AddSample(1, 2, 3);
    EXPECT_EQ(MempoolStatsCall(table).write(), R"({"time_from":0,"time_to":0,"samples":[]})");

    JSONRPCRequest help_request;
    EXPECT_EQ(table.help("getmempoolstats", help_request),
              "getmempoolstats\n"
              "\n"
              "Returns the collected mempool statistics (non-linear non-interpolated samples).\n"
              "\n"
              "Result:\n"
              "{                       (json object)\n"
              "  \"time_from\" : xxx,    (numeric) Timestamp, first sample\n"
              "  \"time_to\" : xxx,      (numeric) Timestamp, last sample\n"
              "  \"samples\" : [         (json array)\n"
              "    [                   (json array)\n"
              "      n,                (numeric) Sample time in seconds (relative to other sample times only)\n"
              "      n,                (numeric) Number of transactions in the memory pool\n"
              "      n,                (numeric) Memory usage by memory pool\n"
              "      n                 (numeric) Minimum fee per kB\n"
              "    ],\n"
              "    ...\n"
              "  ]\n"
              "}\n"
              "\n"
              "Examples:\n"
              "> tarnwick-cli getmempoolstats \n" +
                  RpcHelpExample("getmempoolstats", ""));

    // Enabled: the process-wide store's samples, times relative to its start.
    MempoolStats::Instance().Configure(DEFAULT_MAX_STATS_MEMORY);
    SetMockTime(STATS_T0 + 1000);
    MempoolStats::Instance().AddSample(5, 6000, 1000);
    SetMockTime(STATS_T0 + 1010);
    MempoolStats::Instance().AddSample(7, 8000, 2000);
    const UniValue result = MempoolStatsCall(table);
    const UniValue& samples = result["samples"];
    // A lower limit rather than an exact count, as the store is shared by the whole process; the
    // checks below therefore look at the last two samples. It is fatal because they index from the
    // end.
    ASSERT_GE(samples.size(), 2U);
    const uint64_t from = result["time_from"].getInt<uint64_t>();
    const uint64_t to = result["time_to"].getInt<uint64_t>();
    EXPECT_EQ(to, static_cast<uint64_t>(STATS_T0 + 1010));
    const UniValue& last = samples[samples.size() - 1];
    // Sample times count from the store's start, not from time_from, so the first returned
    // sample's time is subtracted. With just these two samples: (T0 + 1000) + 10 - 0 = T0 + 1010.
    EXPECT_EQ(from + last[0].getInt<uint64_t>() - samples[0][0].getInt<uint64_t>(), to);
    // Cutting at the first comma leaves out the sample time, which depends on when the shared
    // store received its first sample.
    EXPECT_EQ(last.write().substr(last.write().find(',')), ",7,8000,2000]");
    EXPECT_EQ(samples[samples.size() - 2].write().substr(samples[samples.size() - 2].write().find(',')),
              ",5,6000,1000]");
}

TEST_F(MempoolStatsTest, SamplesAndReadersOnSeveralThreads)
{
    MempoolStats stats;
    // 1000 samples would need 32000 bytes, so old ones have to be dropped while the reader is
    // querying.
    stats.Configure(4096);
    std::atomic<bool> done{false};
    std::thread reader{[&] {
        while (!done) {
            uint64_t from{0};
            uint64_t to{0};
            const auto samples = stats.SamplesInRange(from, to);
            if (!samples.empty()) {
                // Bounds and samples have to come from one consistent state, even if the writer
                // adds or drops samples meanwhile.
                EXPECT_LE(from, to);
            }
        }
    }};
    // The writer moves the clock by 3 seconds per sample so that each one is stored.
    for (int i = 0; i < 1000; ++i) SampleAt(stats, 3 * i);
    // The flag must be set before the join, or the reader would loop forever. The join in turn
    // must come before the locals go away, as the reader holds references to them.
    done = true;
    reader.join();
    uint64_t from{0};
    uint64_t to{0};
    const auto samples = stats.SamplesInRange(from, to);
    // Thinning takes the oldest samples, so the last one written must have survived.
    EXPECT_EQ(samples.back().m_time_delta, 3U * 999);
    EXPECT_LE(stats.SampleMemoryUsage(), 4096U);
}

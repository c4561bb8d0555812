// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/caches.h>

#include <common/args.h>
#include <common/handler.h>
#include <common/interface_ui.h>
#include <test/util/logcapture.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks how the database cache total is chosen, when it counts as too large for the machine, and
// how it is divided among the databases and the coins cache. Memory sizes are passed in as
// numbers, so nearly all expectations are independent of the machine running the tests. CachesArgs
// turns a command line into the ArgsManager that the node functions read, while CachesWarnings and
// LogCapture collect the messages they emit. The limit and the split both build on the total, so a
// change to the automatic formula can move the expectations of several tests.
constexpr uint64_t CACHES_MIB{uint64_t{1} << 20};
constexpr uint64_t CACHES_GIB{uint64_t{1} << 30};

// Every call builds a separate ArgsManager, so no option leaks from one case into the next. An
// argument that does not parse is recorded as a failure, and the manager is returned all the same.
std::unique_ptr<ArgsManager> CachesArgs(const std::vector<std::string>& command_line)
{
    auto args = std::make_unique<ArgsManager>();
    args->AddArg("-dbcache=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    args->AddArg("-txindex", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    std::vector<const char*> argv{"tarnwickd"};
    for (const std::string& arg : command_line) argv.push_back(arg.c_str());
    std::string error;
    EXPECT_TRUE(args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args;
}

/** The untranslated texts of the start-up warnings shown while it lives. */
struct CachesWarnings {
    std::vector<std::string> texts;
    // The callback writes to texts through this, so the object has to stay where it was built.
    // Being declared after texts, the handler is destroyed before the vector it fills.
    std::unique_ptr<interfaces::Handler> handler{common::MakeSignalHandler(g_ui_notifier.ThreadSafeMessageBox_connect(
        [this](const bilingual_str& message, const std::string&, unsigned int) {
            texts.push_back(message.original);
            return false;
        }))};
};

} // namespace

TEST(DbCache, AutomaticTotalFromMemory)
{
    struct Case {
        uint64_t ram;
        uint64_t expected;
    };
    // The expected total is a quarter of the memory above 2 GiB, held between 100 MiB and 2048
    // MiB. For 8 GiB that is 6144 / 4 = 1536 MiB; with 400 MiB above 2 GiB the quarter just equals
    // the floor, and 404 MiB gives 101. Memory below 2 GiB must yield the floor and not a wrapped
    // subtraction.
    const std::vector<Case> cases{
        {0, 100 * CACHES_MIB},
        {CACHES_GIB, 100 * CACHES_MIB},
        {2 * CACHES_GIB, 100 * CACHES_MIB},
        {2 * CACHES_GIB + 3 * CACHES_GIB / 10, 100 * CACHES_MIB},
        {2 * CACHES_GIB + 400 * CACHES_MIB, 100 * CACHES_MIB},
        {2 * CACHES_GIB + 404 * CACHES_MIB, 101 * CACHES_MIB},
        {4 * CACHES_GIB, 512 * CACHES_MIB},
        {8 * CACHES_GIB, 1536 * CACHES_MIB},
        {10 * CACHES_GIB, 2048 * CACHES_MIB},
        {16 * CACHES_GIB, 2048 * CACHES_MIB},
        {std::numeric_limits<uint64_t>::max(), 2048 * CACHES_MIB},
    };
    for (const Case& c : cases) EXPECT_EQ(node::AutoDbCacheBytes(c.ram), c.expected) << c.ram;
    // Without an argument the function works from the memory of this machine, or the assumed size,
    // so the result is compared with the explicit call instead of a fixed number.
    EXPECT_EQ(node::AutoDbCacheBytes(), node::AutoDbCacheBytes(node::SystemRamOrAssumed()));
}

TEST(DbCache, TotalFromTheOption)
{
    struct Case {
        std::string arg;
        uint64_t expected;
    };
    // Values below 4 MiB, negative ones included, are raised to 4 MiB instead of being refused. At
    // the other end 17592186044415 is 2^44 - 1, the last count of MiB whose bytes fit in 64 bits;
    // from 2^44 on the result is held at the 64-bit maximum.
    const std::vector<Case> cases{
        {"-dbcache=0", 4 * CACHES_MIB},
        {"-dbcache=-5", 4 * CACHES_MIB},
        {"-dbcache=3", 4 * CACHES_MIB},
        {"-dbcache=4", 4'194'304},
        {"-dbcache=450", 450 * CACHES_MIB},
        {"-dbcache=17592186044415", ((uint64_t{1} << 44) - 1) << 20},
        {"-dbcache=17592186044416", std::numeric_limits<uint64_t>::max()},
        {"-dbcache=9223372036854775807", std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(node::DbCacheBytesFromArgs(*CachesArgs({c.arg})), c.expected) << c.arg;
    // Absent: the automatic total, not the minimum.
    EXPECT_EQ(node::DbCacheBytesFromArgs(*CachesArgs({})), node::AutoDbCacheBytes());
}

TEST(DbCache, OversizeLimit)
{
    struct Case {
        uint64_t dbcache;
        uint64_t ram;
        bool oversized;
    };
    // The limit is the larger of the automatic total and three quarters of the memory above 2 GiB,
    // and a cache equal to it is still accepted. On 8 GiB that is 6144 * 3 / 4 = 4608 MiB; on 1
    // GiB the automatic 100 MiB applies. In the last row tripling before dividing would overflow
    // 64 bits.
    const std::vector<Case> cases{
        {4608 * CACHES_MIB, 8 * CACHES_GIB, false},
        {4608 * CACHES_MIB + 1, 8 * CACHES_GIB, true},
        {100 * CACHES_MIB, CACHES_GIB, false},
        {100 * CACHES_MIB + 1, CACHES_GIB, true},
        // On 4 GiB the automatic total (512 MiB) is below three quarters of the rest (1536 MiB).
        {1536 * CACHES_MIB, 4 * CACHES_GIB, false},
        {1536 * CACHES_MIB + 1, 4 * CACHES_GIB, true},
        // The quarter is taken before tripling: 2 GiB + 3 bytes gives 0, so the automatic total rules.
        {100 * CACHES_MIB, 2 * CACHES_GIB + 3, false},
        {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), true},
        {(std::numeric_limits<uint64_t>::max() - 2 * CACHES_GIB) / 4 * 3, std::numeric_limits<uint64_t>::max(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node::IsDbCacheOversized(c.dbcache, c.ram), c.oversized) << c.dbcache << " on " << c.ram;
    }
}

TEST(DbCache, OversizeWarning)
{
    CachesWarnings warnings;
    // 4608 MiB is exactly the limit for 8 GiB, so nothing is shown; one MiB more brings the
    // warning.
    node::WarnOversizedDbCache(*CachesArgs({"-dbcache=4608"}), 8 * CACHES_GIB);
    EXPECT_TRUE(warnings.texts.empty());
    node::WarnOversizedDbCache(*CachesArgs({"-dbcache=4609"}), 8 * CACHES_GIB);
    ASSERT_EQ(warnings.texts.size(), 1U);
    EXPECT_EQ(warnings.texts[0], "A 4609 MiB dbcache may be too large for a system with only 8192 MiB of memory.");
    // Unknown memory: no warning, however large the value.
    node::WarnOversizedDbCache(*CachesArgs({"-dbcache=99999999"}), std::nullopt);
    // Still the one warning from the 4609 MiB call.
    EXPECT_EQ(warnings.texts.size(), 1U);
}

TEST(DbCache, AutomaticChoiceIsLogged)
{
    LogCapture log;
    node::LogAutoDbCacheSettings(std::nullopt);
    node::LogAutoDbCacheSettings(8 * CACHES_GIB);
    ASSERT_EQ(log.lines.size(), 2U);
    // With no detected size 4096 MiB is assumed: (4096 - 2048) / 4 = 512 MiB.
    EXPECT_NE(log.lines[0].find("Automatically selected -dbcache=512 MiB based on assumed system memory of 4096 MiB."),
              std::string::npos);
    EXPECT_NE(log.lines[1].find("Automatically selected -dbcache=1536 MiB based on detected system memory of 8192 MiB."),
              std::string::npos);
}

TEST(DbCache, Split)
{
    struct Case {
        std::vector<std::string> args;
        size_t filter_indexes;
        // filter_index is the share of one filter index, not of all together. In each row
        // tx_index, filter_index times the number of indexes, block_tree, coins_db and coins_cache
        // add up to the whole total.
        uint64_t tx_index, filter_index, block_tree, coins_db, coins_cache;
    };
    constexpr uint64_t max64{std::numeric_limits<uint64_t>::max()};
    // The shares are taken one after another, each from what the earlier ones left: an eighth for
    // the transaction index and an eighth for all filter indexes, each up to 1 GiB, then an eighth
    // up to 2 MiB for the block tree, half up to 8 MiB for the coins database, and the rest for
    // the coins cache. With 1024 MiB and both kinds of index: 128, then 896 / 8 = 112, then 2, 8
    // and 774 MiB. The 4 MiB minimum gives 512 KiB and twice 1.75 MiB.
    const std::vector<Case> cases{
        {{"-dbcache=450"}, 0, 0, 0, 2 * CACHES_MIB, 8 * CACHES_MIB, 440 * CACHES_MIB},
        {{"-dbcache=1024", "-txindex"}, 1, 128 * CACHES_MIB, 112 * CACHES_MIB, 2 * CACHES_MIB, 8 * CACHES_MIB, 774 * CACHES_MIB},
        {{"-dbcache=16"}, 0, 0, 0, 2 * CACHES_MIB, 7 * CACHES_MIB, 7 * CACHES_MIB},
        {{"-dbcache=0"}, 0, 0, 0, 512 * 1024, 1'835'008, 1'835'008},
        // Three filter indexes share 128 MiB equally; the two bytes left over stay in the total.
        {{"-dbcache=1024"}, 3, 0, 44'739'242, 2 * CACHES_MIB, 8 * CACHES_MIB, 929'038'338},
        {{"-dbcache=1024", "-txindex=0"}, 0, 0, 0, 2 * CACHES_MIB, 8 * CACHES_MIB, 1014 * CACHES_MIB},
        {{"-dbcache=17592186044416", "-txindex"}, 0, CACHES_GIB, 0, 2 * CACHES_MIB, 8 * CACHES_MIB,
         max64 - CACHES_GIB - 10 * CACHES_MIB},
        {{"-dbcache=17592186044416", "-txindex"}, 2, CACHES_GIB, CACHES_GIB / 2, 2 * CACHES_MIB, 8 * CACHES_MIB,
         max64 - 2 * CACHES_GIB - 10 * CACHES_MIB},
    };
    for (const Case& c : cases) {
        const node::DbCacheSizes sizes = node::CalculateDbCacheSizes(*CachesArgs(c.args), c.filter_indexes);
        // Uses the first argument as the name of the case, so each row needs at least one.
        const std::string label = c.args[0] + " with " + std::to_string(c.filter_indexes) + " filter indexes";
        EXPECT_EQ(sizes.tx_index_bytes, c.tx_index) << label;
        EXPECT_EQ(sizes.filter_index_bytes, c.filter_index) << label;
        EXPECT_EQ(sizes.kernel.block_tree_db_bytes, c.block_tree) << label;
        EXPECT_EQ(sizes.kernel.coins_db_bytes, c.coins_db) << label;
        EXPECT_EQ(sizes.kernel.coins_cache_bytes, c.coins_cache) << label;
    }
}

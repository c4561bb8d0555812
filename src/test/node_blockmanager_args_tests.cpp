// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockmanager_args.h>

#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Feeds command lines through node::ApplyArgsManOptions and compares the block manager options and
// the error text that come out. Each test hands its arguments to BlockmanArgsApply, which
// registers the options, parses the line into an ArgsManager of its own and returns the filled
// options together with the error, if one was reported. The prune table covers both prune targets
// at their limits, the next test the boolean switches and the database options, and the last calls
// node::ParsePruneTarget directly. No settings are carried from one case to the next, so cases can
// be added or reordered freely.
const char* const BLOCKMAN_ARGS_OPTIONS[] = {"-blocksxor", "-prune", "-pruneduringinit", "-fastprune", "-forcecompactdb", "-dbfilesize"};

// Expected in initial_sync_prune_target_bytes when -pruneduringinit sets no target of its own:
// when it is absent, is -1, 0 or 1, is rejected, or is not reached because -prune failed first.
constexpr uint64_t BLOCKMAN_ARGS_NONE{std::numeric_limits<uint64_t>::max()};
constexpr const char* BLOCKMAN_ARGS_BELOW_PRUNE{"Prune configured below the minimum of 550 MiB.  Please use a higher number."};
constexpr const char* BLOCKMAN_ARGS_BELOW_INIT{"-pruneduringinit configured below the minimum of 550 MiB.  Please use a higher number."};

/** The block manager's settings read from a command line, and the error when there is one. */
struct BlockmanArgsOutcome {
    CRegTestParams params{CRegTestParams::RegTestOptions{}};
    kernel::Notifications notifications;
    // Its initializer names params and notifications, and members are initialized in declaration
    // order, so both have to stay declared above it.
    node::BlockManager::Options opts{.chainparams = params, .blocks_dir = {}, .notifications = notifications, .block_tree_db = DBParams{}};
    std::optional<std::string> error;
};

// Returns the outcome on the heap, so its members keep their addresses when it passes to the
// caller. A parse failure is recorded as a test failure but does not stop the function; the
// options are then applied from whatever was parsed.
std::unique_ptr<BlockmanArgsOutcome> BlockmanArgsApply(const std::vector<std::string>& command_line)
{
    ArgsManager args;
    for (const char* name : BLOCKMAN_ARGS_OPTIONS) args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    // The first element stands for the program name, as in main; the options follow it. The
    // pointers added below borrow from command_line, which outlives the parse.
    std::vector<const char*> argv{"tarnwickd"};
    for (const std::string& arg : command_line) argv.push_back(arg.c_str());
    std::string parse_error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), parse_error)) << parse_error;
    auto outcome = std::make_unique<BlockmanArgsOutcome>();
    // The options are kept even when this fails, so a caller can check which ones were set before
    // the error. On success error stays empty.
    const util::Result<void> result = node::ApplyArgsManOptions(args, outcome->opts);
    if (!result) outcome->error = util::ErrorString(result).original;
    return outcome;
}

} // namespace

TEST(BlockmanArgs, PruneTargets)
{
    struct Case {
        std::vector<std::string> args;
        uint64_t prune;
        uint64_t during_init;
        std::optional<std::string> error;
    };
    // 2^44 MiB is 2^44 * 2^20 = 2^64 bytes, one more than 64 bits can hold. One MiB less gives
    // 2^64 - 2^20 bytes, which still fits.
    const uint64_t too_many_mib{(uint64_t{1} << 44)};
    // For -prune, 0 means off, 1 means manual pruning and larger numbers are MiB: 550 gives 550 *
    // 1,048,576 = 576,716,800 bytes, while 2 to 549 fall below the minimum. A rejected -prune
    // leaves the target at 0; a rejected -pruneduringinit leaves the target already read from
    // -prune in place.
    const std::vector<Case> cases{
        {{}, 0, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=0"}, 0, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=1"}, PRUNE_TARGET_MANUAL_ONLY, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=550"}, 576'716'800, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=1000"}, 1000ULL << 20, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=549"}, 0, BLOCKMAN_ARGS_NONE, BLOCKMAN_ARGS_BELOW_PRUNE},
        {{"-prune=2"}, 0, BLOCKMAN_ARGS_NONE, BLOCKMAN_ARGS_BELOW_PRUNE},
        {{"-prune=-1"}, 0, BLOCKMAN_ARGS_NONE, "Prune cannot be configured with a negative value."},
        // The largest size whose bytes fit, and the first that would wrap.
        {{"-prune=" + std::to_string(too_many_mib - 1)}, (too_many_mib - 1) << 20, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=" + std::to_string(too_many_mib)}, 0, BLOCKMAN_ARGS_NONE,
         "Prune is too large: its size in bytes must fit in 64 bits."},
        {{"-prune=9223372036854775807"}, 0, BLOCKMAN_ARGS_NONE, "Prune is too large: its size in bytes must fit in 64 bits."},
        // -pruneduringinit: -1, 0 and 1 leave -prune in force.
        {{"-prune=1000", "-pruneduringinit=-1"}, 1000ULL << 20, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=1000", "-pruneduringinit=0"}, 1000ULL << 20, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=1000", "-pruneduringinit=1"}, 1000ULL << 20, BLOCKMAN_ARGS_NONE, {}},
        {{"-prune=1", "-pruneduringinit=1000"}, PRUNE_TARGET_MANUAL_ONLY, 1000ULL << 20, {}},
        {{"-prune=1000", "-pruneduringinit=600"}, 1000ULL << 20, 600ULL << 20, {}},
        {{"-prune=1000", "-pruneduringinit=-2"}, 1000ULL << 20, BLOCKMAN_ARGS_NONE,
         "-pruneduringinit cannot be configured with a negative value."},
        {{"-prune=1000", "-pruneduringinit=100"}, 1000ULL << 20, BLOCKMAN_ARGS_NONE, BLOCKMAN_ARGS_BELOW_INIT},
        {{"-prune=1000", "-pruneduringinit=" + std::to_string(too_many_mib)}, 1000ULL << 20, BLOCKMAN_ARGS_NONE,
         "-pruneduringinit is too large: its size in bytes must fit in 64 bits."},
        // The first error stops the reading: a bad -prune leaves -pruneduringinit unread.
        {{"-prune=5", "-pruneduringinit=-7"}, 0, BLOCKMAN_ARGS_NONE, BLOCKMAN_ARGS_BELOW_PRUNE},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        const auto outcome = BlockmanArgsApply(c.args);
        EXPECT_EQ(outcome->error, c.error) << label;
        EXPECT_EQ(outcome->opts.prune_target_bytes, c.prune) << label;
        EXPECT_EQ(outcome->opts.initial_sync_prune_target_bytes, c.during_init) << label;
    }
}

TEST(BlockmanArgs, SwitchesAndDatabaseOptions)
{
    const auto defaults = BlockmanArgsApply({});
    EXPECT_TRUE(defaults->opts.use_xor);
    EXPECT_FALSE(defaults->opts.fast_prune);

    // -fastprune without a value counts as switched on, while -blocksxor=0 turns off a switch that
    // is on by default.
    const auto set = BlockmanArgsApply({"-blocksxor=0", "-fastprune", "-forcecompactdb", "-dbfilesize=3"});
    ASSERT_FALSE(set->error);
    EXPECT_FALSE(set->opts.use_xor);
    EXPECT_TRUE(set->opts.fast_prune);
    EXPECT_TRUE(set->opts.block_tree_db.db_options.compact_on_open);
    // The option counts MiB: 3 becomes 3 << 20 = 3,145,728 bytes.
    EXPECT_EQ(set->opts.block_tree_db.db_options.file_size, 3ULL << 20);
}

TEST(BlockmanArgs, ParsePruneTargetTranslatesItsMessages)
{
    const auto result = node::ParsePruneTarget(-5, "Prune");
    ASSERT_FALSE(result);
    // Both texts are kept; without a translation hook they are equal.
    EXPECT_EQ(util::ErrorString(result).original, "Prune cannot be configured with a negative value.");
    EXPECT_EQ(util::ErrorString(result).translated, util::ErrorString(result).original);
    // 550 is the smallest number of MiB accepted, so its byte count equals the minimum exactly.
    // The name passed in matters just for error texts, and none is produced here.
    EXPECT_EQ(*node::ParsePruneTarget(550, "x"), MIN_PRUNE_TARGET_BYTES);
}

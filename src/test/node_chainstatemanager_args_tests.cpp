// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/chainstatemanager_args.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <common/system.h>
#include <dbwrapper.h>
#include <kernel/notifications_interface.h>
#include <node/coins_view_args.h>
#include <node/database_args.h>
#include <test/util/chainman.h>
#include <txdb.h>
#include <uint256.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const CSM_ARGS_OPTIONS[] = {
    "-checkblockindex", "-checkpoints", "-minimumchainwork", "-assumevalid", "-maxtipage", "-forcecompactdb",
    "-dbfilesize", "-dbbatchsize", "-dbcrashratio", "-par", "-maxsigcachesize",
};

/** An argument manager with the options registered and the command line parsed. */
std::unique_ptr<ArgsManager> CsmArgsParse(const std::vector<std::string>& command_line)
{
    auto args = std::make_unique<ArgsManager>();
    for (const char* name : CSM_ARGS_OPTIONS) args->AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    std::vector<const char*> argv{"tarnwickd"};
    for (const std::string& arg : command_line) argv.push_back(arg.c_str());
    std::string error;
    EXPECT_TRUE(args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args;
}

/** The settings read from the command line, and the error when there is one. */
struct CsmArgsOutcome {
    TestChainmanParams params;
    kernel::Notifications notifications;
    ChainstateManager::Options opts{.chainparams = params, .notifications = notifications};
    std::optional<std::string> error;
};

std::unique_ptr<CsmArgsOutcome> CsmArgsApply(const std::vector<std::string>& command_line)
{
    auto outcome = std::make_unique<CsmArgsOutcome>();
    const auto args = CsmArgsParse(command_line);
    const util::Result<void> result = node::ApplyArgsManOptions(*args, outcome->opts);
    if (!result) outcome->error = util::ErrorString(result).original;
    return outcome;
}

const std::string CSM_ARGS_HASH_HEX{"00000000000000000002a7c4c1e48d76c5a37902165a270156b7a8d72728a054"};

} // namespace

TEST(ChainstateManagerArgs, NothingGivenLeavesTheDefaults)
{
    const auto out = CsmArgsApply({});
    ASSERT_FALSE(out->error);
    const ChainstateManager::Options& o = out->opts;
    EXPECT_EQ(o.check_block_index, std::nullopt);
    EXPECT_TRUE(o.enforce_checkpoints);
    EXPECT_EQ(o.minimum_chain_work, std::nullopt);
    EXPECT_EQ(o.assumed_valid_block, std::nullopt);
    EXPECT_EQ(o.tip_age_limit, std::chrono::seconds{86400});
    EXPECT_FALSE(o.coins_db_options.compact_on_open);
    EXPECT_EQ(o.coins_db_options.file_size, 67'108'864U);
    EXPECT_EQ(o.coins_write_options.batch_write_limit, 67'108'864U);
    EXPECT_EQ(o.coins_write_options.crash_ratio, 0);
    EXPECT_EQ(o.script_threads, ZozoCount() - 1);
    EXPECT_EQ(o.script_cache_bytes, 16'777'216U);
    EXPECT_EQ(o.sig_cache_bytes, 16'777'216U);
}

TEST(ChainstateManagerArgs, CheckBlockIndex)
{
    struct Case {
        std::string arg;
        int32_t expected;
    };
    for (const Case& c : std::vector<Case>{{"-checkblockindex", 1},
                                           {"-checkblockindex=0", 0},
                                           {"-checkblockindex=1000", 1000},
                                           {"-nocheckblockindex", 0},
                                           {"-checkblockindex=4294967297", 1}}) {
        const auto out = CsmArgsApply({c.arg});
        ASSERT_FALSE(out->error) << c.arg;
        EXPECT_EQ(out->opts.check_block_index, c.expected) << c.arg;
    }
}

TEST(ChainstateManagerArgs, SimpleOptions)
{
    const auto out = CsmArgsApply({"-nocheckpoints", "-maxtipage=100", "-forcecompactdb", "-dbfilesize=2",
                                   "-dbbatchsize=1000", "-dbcrashratio=4294967298"});
    ASSERT_FALSE(out->error);
    EXPECT_FALSE(out->opts.enforce_checkpoints);
    EXPECT_EQ(out->opts.tip_age_limit, std::chrono::seconds{100});
    EXPECT_TRUE(out->opts.coins_db_options.compact_on_open);
    EXPECT_EQ(out->opts.coins_db_options.file_size, 2'097'152U);
    // Bytes, not MiB.
    EXPECT_EQ(out->opts.coins_write_options.batch_write_limit, 1000U);
    // The low 32 bits.
    EXPECT_EQ(out->opts.coins_write_options.crash_ratio, 2);

    const auto on = CsmArgsApply({"-checkpoints=1"});
    EXPECT_TRUE(on->opts.enforce_checkpoints);
}

TEST(ChainstateManagerArgs, DatabaseReadersTouchOnlyGivenOptions)
{
    DBOpenOptions db{.compact_on_open = true, .file_size = 12345};
    node::ApplyDatabaseOptionsFromArgs(*CsmArgsParse({}), db);
    EXPECT_TRUE(db.compact_on_open);
    EXPECT_EQ(db.file_size, 12345U);
    node::ApplyDatabaseOptionsFromArgs(*CsmArgsParse({"-forcecompactdb=0", "-dbfilesize=1024"}), db);
    EXPECT_FALSE(db.compact_on_open);
    EXPECT_EQ(db.file_size, uint64_t{1} << 30);

    CoinsDBWriteOptions write{.batch_write_limit = 77, .crash_ratio = 3};
    node::ApplyCoinsViewOptionsFromArgs(*CsmArgsParse({}), write);
    EXPECT_EQ(write.batch_write_limit, 77U);
    EXPECT_EQ(write.crash_ratio, 3);
    node::ApplyCoinsViewOptionsFromArgs(*CsmArgsParse({"-dbbatchsize=16777216", "-dbcrashratio=10"}), write);
    EXPECT_EQ(write.batch_write_limit, 16'777'216U);
    EXPECT_EQ(write.crash_ratio, 10);
}

TEST(ChainstateManagerArgs, ParseHashFromUserHex)
{
    const uint256 expected = *uint256::FromHex(CSM_ARGS_HASH_HEX);
    struct Case {
        std::string text;
        std::optional<uint256> expected;
    };
    const std::vector<Case> cases{
        {"", uint256{}},
        {"0", uint256{}},
        {"0x", uint256{}},
        {"ff", uint256{0xff}},
        {"0xff", uint256{0xff}},
        {"Ff", uint256{0xff}},
        {"abc", *uint256::FromHex(std::string(61, '0') + "abc")},
        {CSM_ARGS_HASH_HEX, expected},
        {"0x" + CSM_ARGS_HASH_HEX, expected},
        {"1" + CSM_ARGS_HASH_HEX, std::nullopt},
        {"0x1" + CSM_ARGS_HASH_HEX, std::nullopt},
        // Only the lower-case prefix is dropped.
        {"0X12", std::nullopt},
        {"0x0x12", std::nullopt},
        {"xyz", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(node::ParseHashFromUserHex(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ChainstateManagerArgs, MinimumChainWorkAndAssumeValid)
{
    {
        const auto out = CsmArgsApply({"-minimumchainwork=ff", "-assumevalid=0x" + CSM_ARGS_HASH_HEX});
        ASSERT_FALSE(out->error);
        EXPECT_EQ(out->opts.minimum_chain_work, arith_uint256{255});
        EXPECT_EQ(out->opts.assumed_valid_block, *uint256::FromHex(CSM_ARGS_HASH_HEX));
    }
    for (const std::string off : {"-assumevalid=0", "-assumevalid=", "-noassumevalid"}) {
        const auto out = CsmArgsApply({off});
        ASSERT_FALSE(out->error) << off;
        EXPECT_EQ(out->opts.assumed_valid_block, uint256{}) << off;
    }

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string too_long(65, 'a');
    const std::vector<Case> cases{
        {{"-assumevalid=" + too_long},
         "Invalid assumevalid block hash specified (" + too_long + "), must be up to 64 hex digits (or 0 to disable)"},
        {{"-assumevalid=0X12"}, "Invalid assumevalid block hash specified (0X12), must be up to 64 hex digits (or 0 to disable)"},
        {{"-minimumchainwork=0xzz"}, "Invalid minimum work specified (0xzz), must be up to 64 hex digits"},
        // The first error is returned; the assume-valid value is not looked at.
        {{"-minimumchainwork=g", "-assumevalid=h"}, "Invalid minimum work specified (g), must be up to 64 hex digits"},
    };
    for (const Case& c : cases) {
        const auto out = CsmArgsApply(c.args);
        ASSERT_TRUE(out->error) << c.args[0];
        EXPECT_EQ(*out->error, c.error);
    }
}

TEST(ChainstateManagerArgs, FirstErrorStopsTheReading)
{
    const auto out = CsmArgsApply({"-checkblockindex=5", "-assumevalid=nothex", "-maxtipage=5", "-dbfilesize=1",
                                   "-dbbatchsize=1", "-par=3", "-maxsigcachesize=2"});
    ASSERT_TRUE(out->error);
    // Read before the error.
    EXPECT_EQ(out->opts.check_block_index, 5);
    // Not read after it.
    EXPECT_EQ(out->opts.tip_age_limit, std::chrono::seconds{DEFAULT_MAX_TIP_AGE});
    EXPECT_EQ(out->opts.coins_db_options.file_size, 67'108'864U);
    EXPECT_EQ(out->opts.coins_write_options.batch_write_limit, 67'108'864U);
    EXPECT_EQ(out->opts.script_threads, DEFAULT_SCRIPTCHECK_THREADS);
    EXPECT_EQ(out->opts.script_cache_bytes, DEFAULT_VALIDATION_CACHE_BYTES);
}

TEST(ChainstateManagerArgs, ScriptCheckThreads)
{
    const int hw = ZozoCount();
    struct Case {
        std::string par;
        int32_t expected;
    };
    const std::vector<Case> cases{
        {"0", hw - 1},
        {"1", 0},
        {"-2", hw - 3},
        {"4", 3},
        {"20", 19},
        // Far below the thread count: negative, which the manager raises to 0.
        {"-1000", hw - 1001},
        // The low 32 bits: 2^32 + 4 is 4.
        {"4294967300", 3},
        // The most negative value does not overflow when the calling thread is taken off.
        {"-2147483648", hw > 0 ? static_cast<int32_t>(int64_t{-2147483647} - 1 + hw - 1) : -2147483647 - 1},
    };
    for (const Case& c : cases) {
        const auto out = CsmArgsApply({"-par=" + c.par});
        ASSERT_FALSE(out->error);
        EXPECT_EQ(out->opts.script_threads, c.expected) << "-par=" << c.par;
    }
}

TEST(ChainstateManagerArgs, SignatureCacheSizes)
{
    struct Case {
        std::string value;
        size_t each;
    };
    const std::vector<Case> cases{
        {"32", 16u << 20},
        {"1", 512u << 10},
        {"0", 0},
        {"-5", 0},
        {"17592186044415", ((size_t{1} << 44) - 1) << 19},
    };
    for (const Case& c : cases) {
        const auto out = CsmArgsApply({"-maxsigcachesize=" + c.value});
        ASSERT_FALSE(out->error) << c.value;
        EXPECT_EQ(out->opts.script_cache_bytes, c.each) << c.value;
        EXPECT_EQ(out->opts.sig_cache_bytes, c.each) << c.value;
    }
    // A byte count beyond 64 bits is refused, naming the option, and leaves the sizes alone.
    for (const std::string value : {"17592186044416", "9223372036854775807"}) {
        const auto out = CsmArgsApply({"-maxsigcachesize=" + value});
        ASSERT_TRUE(out->error) << value;
        EXPECT_EQ(*out->error, "Invalid -maxsigcachesize=" + value + ": at most 17592186044415 MiB can be given");
        EXPECT_EQ(out->opts.script_cache_bytes, DEFAULT_VALIDATION_CACHE_BYTES);
        EXPECT_EQ(out->opts.sig_cache_bytes, DEFAULT_VALIDATION_CACHE_BYTES);
    }
}

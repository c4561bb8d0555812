// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mempool_stats.h>

#include <common/args.h>
#include <tinyformat.h>

#include <cstdint>

void AddMempoolStatsOptions(ArgsManager&)
{
    // The statistics read their options from the process-wide manager, so that is where they live.
    g_args_manager.AddArg("-statsenable", "Enable statistics (default: 1 for GUI, 0 otherwise)", ArgsManager::ANY_VALUE, OptionsCategory::STATISTICS);
    g_args_manager.AddArg("-statsmaxmemorytarget=<n>", strprintf("Set the memory limit target for statistics in bytes (default: %u)", uint64_t{10485760}), ArgsManager::ANY_VALUE, OptionsCategory::STATISTICS);
}

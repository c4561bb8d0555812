// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/blockmanager_args.h>

#include <common/args.h>
#include <node/database_args.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <limits>

namespace node {
util::Result<uint64_t> ParsePruneTarget(int64_t mib, std::string_view label)
{
    // Checked before the casts below: as uint64_t, -1 becomes 2^64 - 1 and would be refused as too
    // large instead of negative.
    if (mib < 0) {
        return util::Error{FormatBilingual(_("%s cannot be configured with a negative value."), std::string{label})};
    }
    // 0 and 1 are modes, not sizes, and must return before the minimum check, which would refuse
    // them.
    if (mib == 0) return uint64_t{0};
    if (mib == 1) return PRUNE_TARGET_MANUAL_ONLY;
    constexpr uint64_t MIB{1024 * 1024};
    // A size whose bytes wrap would become some unrelated small target: refuse it instead.
    if (static_cast<uint64_t>(mib) > std::numeric_limits<uint64_t>::max() / MIB) {
        return util::Error{FormatBilingual(_("%s is too large: its size in bytes must fit in 64 bits."), std::string{label})};
    }
    // Cannot wrap, as mib is at most 2^44 - 1 here. 550 gives 576716800 bytes and passes the
    // minimum; 549 gives 575668224 and is refused.
    const uint64_t bytes{static_cast<uint64_t>(mib) * MIB};
    if (bytes < MIN_PRUNE_TARGET_BYTES) {
        return util::Error{FormatBilingual(_("%s configured below the minimum of %d MiB.  Please use a higher number."),
                                           std::string{label}, MIN_PRUNE_TARGET_BYTES / MIB)};
    }
    return bytes;
}

// Settings are stored as they are read, so after an error the earlier ones have already changed in
// opts.
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts)
{
    if (auto value{args.GetBoolOpt("-blocksxor")}) opts.use_xor = *value;

    auto target{ParsePruneTarget(args.GetInt("-prune", static_cast<int64_t>(opts.prune_target_bytes)), "Prune")};
    if (!target) return util::Error{util::ErrorString(target)};
    opts.prune_target_bytes = *target;

    if (auto value{args.GetIntOpt("-pruneduringinit")}) {
        if (*value == -1) {
            // The parser would refuse -1, so it is handled here. The maximum has its top bit set,
            // which PruneTargetForChainstate takes to mean that initial download gets no target of
            // its own.
            opts.initial_sync_prune_target_bytes = std::numeric_limits<uint64_t>::max();
        } else {
            auto initial{ParsePruneTarget(*value, "-pruneduringinit")};
            if (!initial) return util::Error{util::ErrorString(initial)};
            // 0 leaves -prune in force during initial download as well.
            opts.initial_sync_prune_target_bytes = *initial == 0 ? std::numeric_limits<uint64_t>::max() : *initial;
        }
    }

    if (auto value{args.GetBoolOpt("-fastprune")}) opts.fast_prune = *value;

    // Comes last, so a refused prune value leaves the database options untouched.
    ApplyDatabaseOptionsFromArgs(args, opts.block_tree_db.db_options);
    return {};
}
} // namespace node

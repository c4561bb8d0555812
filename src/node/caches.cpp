// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/caches.h>

#include <common/args.h>
#include <common/interface_ui.h>
#include <common/system.h>
#include <logging.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>

// The totals are byte counts of the whole 64-bit range and are handed on as machine words.
static_assert(sizeof(size_t) == sizeof(uint64_t));

namespace node {

// Turns the -dbcache option or the machine's memory into one byte total and divides it among the
// databases. The oversize warning and the split both start from the same total, so they judge and
// spend the same number. The split is sequential: each budget is taken from what the earlier ones
// left, and the coins cache receives the remainder, so the parts add up to the total.
uint64_t DbCacheBytesFromArgs(const ArgsManager& args)
{
    const std::optional<int64_t> mib{args.GetIntOpt("-dbcache")};
    if (!mib) return AutoDbCacheBytes();
    if (*mib <= 0) return MIN_DB_CACHE_BYTES;
    // Tested before the multiplication, which would wrap: 2^44 MiB times 2^20 is 2^64, or 0 in 64
    // bits.
    if (*mib > MAX_DB_CACHE_MIB) return std::numeric_limits<uint64_t>::max();
    return std::max(static_cast<uint64_t>(*mib) * MIB_BYTES, MIN_DB_CACHE_BYTES);
}

uint64_t SystemRamOrAssumed()
{
    return TotalRamBytes().value_or(ASSUMED_RAM_BYTES);
}

uint64_t AutoDbCacheBytes(std::optional<uint64_t> ram_bytes)
{
    const uint64_t ram{ram_bytes ? *ram_bytes : SystemRamOrAssumed()};
    // Also keeps the unsigned subtraction below from wrapping on small machines.
    if (ram <= SYSTEM_RAM_RESERVE_BYTES) return AUTO_DB_CACHE_MIN_BYTES;
    // With 8 GiB of memory this gives (8 - 2) / 4 = 1.5 GiB; from 10 GiB up the 2 GiB cap applies.
    return std::clamp((ram - SYSTEM_RAM_RESERVE_BYTES) / 4, AUTO_DB_CACHE_MIN_BYTES, AUTO_DB_CACHE_MAX_BYTES);
}

bool IsDbCacheOversized(uint64_t dbcache_bytes, uint64_t ram_bytes)
{
    // Divided before multiplied, so the limit never overflows.
    const uint64_t beyond_reserve{std::max(ram_bytes, SYSTEM_RAM_RESERVE_BYTES) - SYSTEM_RAM_RESERVE_BYTES};
    // At 16 GiB the three quarters win with 10.5 GiB against 2 GiB; at 2 GiB or less they are 0
    // and the 100 MiB minimum is the limit.
    const uint64_t limit{std::max(AutoDbCacheBytes(ram_bytes), 3 * (beyond_reserve / 4))};
    return dbcache_bytes > limit;
}

void WarnOversizedDbCache(const ArgsManager& args)
{
    WarnOversizedDbCache(args, TotalRamBytes());
}

void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> total_ram_bytes)
{
    if (!total_ram_bytes) return;
    const uint64_t total{DbCacheBytesFromArgs(args)};
    if (IsDbCacheOversized(total, *total_ram_bytes)) {
        ReportInitWarning(FormatBilingual(_("A %s MiB dbcache may be too large for a system with only %s MiB of memory."),
                                          total / MIB_BYTES, *total_ram_bytes / MIB_BYTES));
    }
}

void LogAutoDbCacheSettings()
{
    LogAutoDbCacheSettings(TotalRamBytes());
}

void LogAutoDbCacheSettings(std::optional<uint64_t> total_ram_bytes)
{
    const uint64_t ram{total_ram_bytes.value_or(ASSUMED_RAM_BYTES)};
    LogInfo("Automatically selected -dbcache=%s MiB based on %s system memory of %s MiB.",
            AutoDbCacheBytes(ram) / MIB_BYTES, total_ram_bytes ? "detected" : "assumed", ram / MIB_BYTES);
}

DbCacheSizes CalculateDbCacheSizes(const ArgsManager& args, size_t filter_index_count)
{
    uint64_t total{DbCacheBytesFromArgs(args)};
    DbCacheSizes sizes;

    sizes.tx_index_bytes = args.GetBool("-txindex", DEFAULT_TXINDEX) ? std::min(total / 8, MAX_TX_INDEX_CACHE_BYTES) : 0;
    total -= sizes.tx_index_bytes;

    if (filter_index_count > 0) {
        // Every filter index gets the same share; the remainder of the division stays in the total.
        sizes.filter_index_bytes = std::min(total / 8, MAX_FILTER_INDEX_CACHE_BYTES) / filter_index_count;
        total -= sizes.filter_index_bytes * filter_index_count;
    }

    sizes.kernel.block_tree_db_bytes = std::min(total / 8, MAX_BLOCK_TREE_DB_CACHE_BYTES);
    total -= sizes.kernel.block_tree_db_bytes;
    // Even a 4 MiB total without indexes leaves something for both coins budgets: 0.5 MiB goes to
    // the block tree, then 1.75 MiB each here and to the coins cache.
    sizes.kernel.coins_db_bytes = std::min(total / 2, MAX_COINS_DB_CACHE_BYTES);
    total -= sizes.kernel.coins_db_bytes;
    sizes.kernel.coins_cache_bytes = total;
    return sizes;
}

} // namespace node

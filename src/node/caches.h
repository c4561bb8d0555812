// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_CACHES_H
#define TARNWICK_NODE_CACHES_H

#include <kernel/caches.h>

#include <cstddef>
#include <cstdint>
#include <optional>

class ArgsManager;

namespace node {
inline constexpr uint64_t MIB_BYTES{uint64_t{1} << 20};
inline constexpr uint64_t GIB_BYTES{uint64_t{1} << 30};

//! The smallest -dbcache total.
inline constexpr uint64_t MIN_DB_CACHE_BYTES{4 * MIB_BYTES};
//! Bounds of the total chosen from the machine's memory.
inline constexpr uint64_t AUTO_DB_CACHE_MIN_BYTES{100 * MIB_BYTES};
inline constexpr uint64_t AUTO_DB_CACHE_MAX_BYTES{2 * GIB_BYTES};
//! Memory left to the system before a quarter of the rest goes to the databases.
inline constexpr uint64_t SYSTEM_RAM_RESERVE_BYTES{2 * GIB_BYTES};
//! Memory assumed when the system cannot tell.
inline constexpr uint64_t ASSUMED_RAM_BYTES{4 * GIB_BYTES};
//! The largest -dbcache, in MiB, whose byte count fits in 64 bits.
inline constexpr int64_t MAX_DB_CACHE_MIB{(int64_t{1} << 44) - 1};
//! The largest -dbcache start-up accepts. Below 2^59 bytes, the coins cache budget, with the mempool's
//! spare room added and scaled by nine tenths, stays within the signed 64-bit byte counts it is kept in.
inline constexpr int64_t MAX_USABLE_DB_CACHE_MIB{(int64_t{1} << 39) - 1};
//! Caps of the split.
inline constexpr uint64_t MAX_TX_INDEX_CACHE_BYTES{GIB_BYTES};
inline constexpr uint64_t MAX_FILTER_INDEX_CACHE_BYTES{GIB_BYTES};
inline constexpr uint64_t MAX_BLOCK_TREE_DB_CACHE_BYTES{2 * MIB_BYTES};
inline constexpr uint64_t MAX_COINS_DB_CACHE_BYTES{8 * MIB_BYTES};
//! Default of -txindex.
inline constexpr bool DEFAULT_TXINDEX{false};

/** The cache budgets of every database of the node, in bytes. */
struct DbCacheSizes {
    //! 0 without -txindex.
    size_t tx_index_bytes{0};
    //! What each enabled block filter index gets; 0 when none is enabled.
    size_t filter_index_bytes{0};
    kernel::CacheSizes kernel{};
};

/** The -dbcache total in bytes: clamped to at least 4 MiB, saturating at the largest 64-bit value;
 *  the automatic total when the option is absent. */
uint64_t DbCacheBytesFromArgs(const ArgsManager& args);

/** The physical memory, or 4 GiB when the system cannot tell. */
uint64_t SystemRamOrAssumed();

/** A quarter of the memory beyond 2 GiB, within 100 MiB and 2 GiB; of the machine's memory when
 *  none is given. */
uint64_t AutoDbCacheBytes(std::optional<uint64_t> ram_bytes = std::nullopt);

/** Whether the total exceeds what the memory size allows: the automatic total, or three quarters of
 *  the memory beyond 2 GiB when that is more. */
bool IsDbCacheOversized(uint64_t dbcache_bytes, uint64_t ram_bytes);

/** Shows a start-up warning when -dbcache looks too large for the machine's memory; nothing when the
 *  memory size is unknown. */
void WarnOversizedDbCache(const ArgsManager& args);
/** The same for a given memory size (empty: unknown). */
void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> total_ram_bytes);

/** Logs the automatically selected total and the memory size it was based on. */
void LogAutoDbCacheSettings();
/** The same for a given memory size (empty: unknown, so assumed). */
void LogAutoDbCacheSettings(std::optional<uint64_t> total_ram_bytes);

/** Splits the -dbcache total among the transaction index, the block filter indexes, the block tree
 *  database, the coins database and the coins cache. */
DbCacheSizes CalculateDbCacheSizes(const ArgsManager& args, size_t filter_index_count);
} // namespace node

#endif // TARNWICK_NODE_CACHES_H

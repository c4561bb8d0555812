// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_CHAINSTATE_H
#define TARNWICK_NODE_CHAINSTATE_H

#include <kernel/caches.h>
#include <sync.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <utility>

class ChainstateManager;
class CTxMemPool;

extern RecursiveMutex cs_main;

namespace node {

/** What start-up asks of chainstate loading. */
struct ChainstateLoadOptions {
    //! The pool the validated chainstate uses.
    CTxMemPool* mempool{nullptr};
    //! Keep the coins databases in memory only.
    bool coins_in_memory{false};
    //! Wipe and rebuild the coins databases (a reindex of either kind).
    bool wipe_coins_db{false};
    bool prune_enabled{false};
    //! The re-verification must run every check of its level (set when the level or depth was given).
    bool require_full_check{true};
    int64_t verify_depth{0};
    int64_t verify_level{0};
    //! Run when reading a coins database fails.
    std::function<void()> on_coins_read_error{};
};

/** How loading ended; the order of the values is fixed. */
enum class ChainstateLoadStatus {
    SUCCESS,
    //! A reindex may mend it.
    FAILURE,
    //! A reindex does not mend it.
    FATAL,
    //! Another network's data directory, or a format this version does not read.
    INCOMPATIBLE_DATABASE,
    //! The re-verification could not run every check with the configured cache.
    INSUFFICIENT_DBCACHE,
    //! A shutdown was requested during loading.
    INTERRUPTED,
};

/** The status and its user-facing message (empty on success and on an interruption while loading). */
using ChainstateLoadResult = std::pair<ChainstateLoadStatus, bilingual_str>;

/**
 * Loads the block index, opens the coins database and cache of every chainstate, sets each tip, and
 * finishes a snapshot whose background validation completed in the previous run. Failures come back
 * as statuses; exceptions of the components called pass through.
 */
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options);

/** The part of loading that runs again after the clean-up of a completed snapshot. */
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Re-verifies the last blocks of every loaded chainstate and refuses a tip from the future. */
ChainstateLoadResult CheckLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif // TARNWICK_NODE_CHAINSTATE_H

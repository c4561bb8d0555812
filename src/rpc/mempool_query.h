// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_MEMPOOL_QUERY_H
#define TARNWICK_RPC_MEMPOOL_QUERY_H

#include <sync.h>
#include <txmempool.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ChainstateManager;
class RPCHelpMan;
struct RPCResult;
class UniValue;

extern RecursiveMutex cs_main;

/** Group floors of the mempool fee histogram, in token per virtual byte, strictly increasing. */
using MempoolHistogramFeeRates = std::vector<int64_t>;

/** The floors getmempoolinfo and the REST information endpoint use when a histogram is asked for. */
inline constexpr std::array<int64_t, 45> DEFAULT_FEE_HISTOGRAM_FLOORS{
    1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140,
    170, 200, 250, 300, 400, 500, 600, 700, 800, 1000, 1200, 1400, 1700, 2000, 2500, 3000, 4000, 5000,
    6000, 7000, 8000, 10000};

/**
 * Appends the 17 keys of one entry's JSON form to `info` (a new, empty object). `height` is the
 * height currentpriority is evaluated at: callers pass the tip height plus one, read under cs_main.
 * An overflowing virtual size throws the "math exceeds bounds" stream failure.
 */
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e, int32_t height)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool);

/** The result description of one entry's JSON form, as the four entry commands document it. */
std::vector<RPCResult> MempoolEntryResultDoc();

/**
 * The pool's listing: an array of txids, that array with the pool's sequence number, or (verbose) an
 * object of entry JSON keyed by txid, all in depth-and-score order. Verbose with the sequence number
 * throws -8 before any lock is taken. Takes cs_main (verbose only) and the pool lock itself.
 */
UniValue MempoolToJSON(ChainstateManager& chainman, const CTxMemPool& pool, bool verbose = false,
                       bool include_mempool_sequence = false) LOCKS_EXCLUDED(cs_main);

/**
 * The pool's state, with a fee histogram over `histogram_floors` when given (strictly increasing,
 * non-negative; the caller checked them). One hold of the pool lock covers every value.
 */
UniValue MempoolInfoToJSON(const CTxMemPool& pool,
                           const std::optional<MempoolHistogramFeeRates>& histogram_floors = std::nullopt);

/**
 * {"mempool_sequence", "txs"}: the entries whose entry sequence is at least `sequence_start`, each
 * with its entry sequence and its txid, or (verbose) its decoded form without hex, block hash or fee.
 * The order is that of the pool's txid index, which means nothing.
 */
UniValue MempoolTxsToJSON(const CTxMemPool& pool, bool verbose = false, uint64_t sequence_start = 0);

/** The "dustdynamic" text of getmempoolinfo for a dust target and a multiplier in thousandths. */
std::string MempoolDustDynamicText(int32_t dust_relay_target, int32_t dust_relay_multiplier);

RPCHelpMan getrawmempool();
RPCHelpMan getmempoolentry();
RPCHelpMan getmempoolancestors();
RPCHelpMan getmempooldescendants();
RPCHelpMan getmempoolinfo();
RPCHelpMan gettxspendingprevout();
RPCHelpMan listmempooltransactions();

#endif // TARNWICK_RPC_MEMPOOL_QUERY_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_BLOCKCHAIN_STATS_H
#define TARNWICK_RPC_BLOCKCHAIN_STATS_H

#include <consensus/amount.h>
#include <kernel/coinstats.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsView;
class RPCHelpMan;
namespace node {
class BlockManager;
} // namespace node

//! The weight percentiles getblockstats reports fee rates at: 10th, 25th, 50th, 75th and 90th.
static constexpr size_t NUM_GETBLOCKSTATS_PERCENTILES{5};

/**
 * The fee rates at the 10th, 25th, 50th, 75th and 90th percentile of weight over (fee rate, weight)
 * pairs, which it sorts in place (by fee rate, then weight). The results are left alone for an empty
 * list; the caller starts them at 0.
 */
void WeightedFeeratePercentiles(std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES>& result,
                                std::vector<std::pair<CAmount, int64_t>>& scores, int64_t total_weight);

/**
 * "hash_serialized_3", "muhash" or "none", compared exactly; anything else throws -8
 * "'<text>' is not a valid hash_type".
 */
kernel::CoinStatsHashType ParseCoinStatsHashType(const std::string& hash_type_input);

/**
 * The statistics of a UTXO set. For MuHash or no hash, with the coin statistics index present and
 * requested, the index answers for pindex (the view's best block when null; empty when the index
 * holds no record; a damaged record, or an index stopped on damage, throws -20 "coinstatsindex cannot
 * be used: <why>"). Otherwise the view is walked, which can only describe its best block: a pindex
 * naming another block fails an internal check. The interruption point is called before every coin
 * of a walk and may throw to end it. Takes cs_main only for look-ups; never call it with cs_main held
 * for a walk, which may take minutes.
 */
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                                bool index_requested);

/** Per-block statistics of one block of the chain, from the block and its undo data. */
RPCHelpMan getblockstats();
/** Statistics of the active chainstate's UTXO set, from a walk or the coin statistics index. */
RPCHelpMan gettxoutsetinfo();

#endif // TARNWICK_RPC_BLOCKCHAIN_STATS_H

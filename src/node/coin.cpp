// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/coin.h>

#include <coins.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <optional>

namespace node {
// Looks up the requested outpoints through a temporary pool view layered over the active chain's
// coins cache, overwriting the map's values in place.
void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    Assert(node.mempool);
    Assert(node.chainman);
    LOCK2(cs_main, node.mempool->cs_pool);
    CCoinsViewCache& chain_view{node.chainman->ActiveChainstate().CoinsTip()};
    CCoinsViewMemPool mempool_view{&chain_view, *node.mempool};
    for (auto& [outpoint, coin] : coins) {
        if (std::optional<Coin> found{mempool_view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            // The caller may pass a map already filled, so a miss must wipe the old coin.
            coin.Clear();
        }
    }
}
} // namespace node

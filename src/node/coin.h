// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_COIN_H
#define TARNWICK_NODE_COIN_H

#include <map>

class COutPoint;
class Coin;

namespace node {
struct NodeContext;

/**
 * Replaces the coin of every outpoint of the map with the one the node sees now: an output of a pool
 * transaction (a coin of the pool's height, never a coinbase) or an unspent output of the active
 * chain; an empty coin when there is none. The keys stay as they are. Takes cs_main, then the pool's
 * lock, for the whole lookup, so the answers form one picture of tip and pool.
 */
void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins);
} // namespace node

#endif // TARNWICK_NODE_COIN_H

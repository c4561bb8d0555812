// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_MEMPOOL_STATS_H
#define TARNWICK_NODE_MEMPOOL_STATS_H

class ArgsManager;

/** Registers -statsenable and -statsmaxmemorytarget under "Statistic options:". */
void AddMempoolStatsOptions(ArgsManager& args);

#endif // TARNWICK_NODE_MEMPOOL_STATS_H

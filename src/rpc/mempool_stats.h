// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_MEMPOOL_STATS_H
#define TARNWICK_RPC_MEMPOOL_STATS_H

class RPCCommandTable;

/** Adds getmempoolstats to the table (category "stats"); called once at start-up, before RPC runs. */
void RegisterMempoolStatsCommands(RPCCommandTable& table);

#endif // TARNWICK_RPC_MEMPOOL_STATS_H

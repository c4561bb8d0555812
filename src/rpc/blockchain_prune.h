// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_BLOCKCHAIN_PRUNE_H
#define TARNWICK_RPC_BLOCKCHAIN_PRUNE_H

class RPCHelpMan;

/** Deletes block and undo files up to a height or a block time, on a node started with -prune. */
RPCHelpMan pruneblockchain();
/** Lists the prune locks of the block manager. */
RPCHelpMan listprunelocks();
/** Sets, changes or deletes one prune lock, or deletes all of them ("*"). */
RPCHelpMan setprunelock();
/** The bookkeeping record of one numbered block file. */
RPCHelpMan getblockfileinfo();
/** Where a block and its ancestors lie in the block and undo files (not in prune mode). */
RPCHelpMan getblocklocations();
/** Asks one connected peer for one block. */
RPCHelpMan getblockfrompeer();

#endif // TARNWICK_RPC_BLOCKCHAIN_PRUNE_H

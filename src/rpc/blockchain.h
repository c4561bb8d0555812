// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_BLOCKCHAIN_H
#define TARNWICK_RPC_BLOCKCHAIN_H

#include <sync.h>
#include <zozo_io.h>

#include <cstdint>
#include <optional>

class arith_uint256;
class CBlock;
class CBlockIndex;
class CBlockUndo;
class CChain;
class ChainstateManager;
class RPCCommandTable;
class RPCHelpMan;
class UniValue;
class uint256;
namespace node {
class BlockManager;
enum class BlockReadStatus : uint8_t;
} // namespace node

extern RecursiveMutex cs_main;

/**
 * The difficulty of an entry's compact target as a multiple of the easiest one (exponent 29,
 * mantissa 0xffff). Only nBits counts, whatever the block's proof-of-work kind; a zero mantissa
 * gives 0.
 */
double DifficultyFromBits(const CBlockIndex& blockindex);

/**
 * The JSON object of one block-index entry, its confirmations and next block taken relative to
 * tip. The caller looked both entries up under cs_main; no lock is taken here. A compact target
 * that does not decode within pow_limit fails an internal check.
 */
UniValue BlockHeaderToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const arith_uint256& pow_limit);

/**
 * The JSON object of a decoded block: the header object, its sizes and weight, and "tx" at the
 * given detail. Details use the block's undo data for fees and spent outputs when it is on disk.
 * Takes cs_main itself, briefly; the undo data is read without it.
 */
UniValue BlockToJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const arith_uint256& pow_limit);

/**
 * Throws a -1 error unless the entry's block data (or, with undo, its undo data) is on disk,
 * telling pruned data from data that was never stored.
 */
void RequireBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool undo)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/**
 * The block a command argument names: a JSON number is a height of the active chain, anything else
 * a block hash ("hash_or_height" in its errors) of any entry of the block index, whether in the
 * active chain, on disk or valid or not. Never null: throws -8 for a negative height or one above
 * the tip, the hash parser's errors, or -5 "Block not found". Takes cs_main for its whole run, so the
 * height test and the look-up see one chain; the entry stays valid after the lock is released. May
 * be called with cs_main held.
 */
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman);

/** The error for a failed read of the entry's block: -1 "Block damaged on disk (<file name>)" when its
 *  file holds bytes that are not the block, else -1 "Block not found on disk". Takes cs_main. */
UniValue BlockReadError(const node::BlockManager& blockman, const CBlockIndex& blockindex, node::BlockReadStatus status);

/**
 * The entry's block read from its block file and checked to be that block (hash, header, merkle
 * root and witness commitment). Throws the -1 availability errors of RequireBlockDataAvailable, then
 * BlockReadError. cs_main is taken only for the availability test and the error; the file is read
 * without it, so callers should not hold it either.
 */
CBlock ReadBlockOrThrow(node::BlockManager& blockman, const CBlockIndex& blockindex);

/**
 * The entry's undo data, checked to be that of its block (read with ReadBlockOrThrow); empty for the
 * genesis block without any check. Otherwise throws the -1 availability errors, then -1 "Can't read
 * undo data from disk" when the read, its checksum or its fit to the block fails. Locking as for
 * ReadBlockOrThrow.
 */
CBlockUndo ReadUndoOrThrow(node::BlockManager& blockman, const CBlockIndex& blockindex, const CBlock& block);

/** The block's wire sizes without and with witness data and its weight; an overflow throws the
 *  "math exceeds bounds" failure. */
struct BlockSizes {
    uint64_t stripped_size{0};
    uint64_t size{0};
    uint64_t weight{0};
};
BlockSizes CountBlockSizes(const CBlock& block);
/** size + 3 x stripped_size, checked for overflow and kept below 2^63. */
uint64_t BlockWeightFromSizes(uint64_t stripped_size, uint64_t size);

/**
 * Marks the block invalid and moves the active chainstate to the best chain without it; the genesis
 * block is left alone. Throws -5 "Block not found" for an unknown hash and -20 with the state's text
 * when a chainstate call leaves the state not valid (what was changed by then stays changed).
 * Takes cs_main only for the look-up.
 */
void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash) LOCKS_EXCLUDED(cs_main);

/**
 * Clears the failure marks of the block, its ancestors and descendants, recomputes the best header
 * and activates the best chain. Errors as for InvalidateBlockByHash.
 */
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash) LOCKS_EXCLUDED(cs_main);

/**
 * The height of the highest block of the chain whose block or undo data is missing (the tip's own
 * height when the tip lacks either); none when every block above the genesis block has both.
 */
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The getblockchaininfo and getdeploymentinfo commands, for callers that run them in place. */
RPCHelpMan BlockchainInfoCommand();
RPCHelpMan DeploymentInfoCommand();

/** Appends the blockchain commands to the table in their fixed order. */
void RegisterBlockchainRPCs(RPCCommandTable& table);

#endif // TARNWICK_RPC_BLOCKCHAIN_H

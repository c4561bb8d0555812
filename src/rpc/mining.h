// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_MINING_H
#define TARNWICK_RPC_MINING_H

#include <primitives/block.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <memory>

class CChain;
class ChainstateManager;
class CScript;
class RPCCommandTable;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace interfaces {
class Mining;
} // namespace interfaces

/** Tries a generate command allows when the caller names none. */
static constexpr uint64_t DEFAULT_MAX_TRIES{1'000'000};

/**
 * Searches the block's nonce from its current value until its header meets the proof of work of
 * the kind its version names, spending one of max_tries per increment (the budget is the caller's,
 * shared by all blocks of one call). 0xFFFFFFFF is never tried. False, with block_out empty, when
 * the budget runs out or the node is shutting down; true without a block when the nonce range ran
 * out (a fresh template is needed); true with the block once it is solved and, with
 * process_new_block, accepted (-32603 when the chainstate manager refuses it). Takes no lock.
 */
bool solveBlock(ChainstateManager& chainman, CBlock block, uint64_t& max_tries, std::shared_ptr<const CBlock>& block_out,
                bool process_new_block);

/**
 * Mines up to nGenerate blocks of the work kind paying coinbase_script, one template each, within
 * one budget of nMaxTries; the identity hashes of the mined blocks in order. Running out of tries
 * or a shutdown request ends it early without an error.
 */
UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_script, int nGenerate,
                        uint64_t nMaxTries, uint8_t work_kind);

/**
 * The chain work per second over the `lookup` blocks before the block at `height` (-1: the tip) of
 * the chain; lookup -1 reaches back to the last difficulty adjustment. The integer 0 when there is
 * nothing to measure (empty chain, genesis, equal times). -8 errors for a lookup of 0 or below -1
 * and for a height outside -1 to the tip's. The caller holds cs_main.
 */
UniValue GetNetworkHashPS(int lookup, int height, const CChain& active_chain, const Consensus::Params& consensus);

/** Appends the mining commands to the table, in their fixed order; before the server runs. */
void RegisterMiningRPCs(RPCCommandTable& table);

#endif // TARNWICK_RPC_MINING_H

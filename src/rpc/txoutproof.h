// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_TXOUTPROOF_H
#define TARNWICK_RPC_TXOUTPROOF_H

#include <uint256.h>

#include <optional>
#include <vector>

class CMerkleBlock;
class RPCCommandTable;
class RPCHelpMan;

/** What a proof commits to once it verifies: the matched hashes (txids, or wtxids in the witness form)
 *  and their positions in the block, index for index, in block order. */
struct TxoutProofMatches {
    std::vector<uint256> hashes;
    std::vector<unsigned int> positions;
};

/**
 * Checks a proof without the chain: the txid tree must reach the header's merkle root and match
 * something; with `witness`, the coinbase must be the first match and, when it carries a witness
 * commitment, the wtxid tree (over as many leaves as the txid tree) must reach the committed root
 * through the coinbase's one 32-byte witness item. Nothing when the proof does not verify. The
 * caller still checks the block and its transaction count against the chain.
 */
std::optional<TxoutProofMatches> VerifyTxoutProofTrees(CMerkleBlock& proof, bool witness);

RPCHelpMan gettxoutproof();
RPCHelpMan verifytxoutproof();

/** Appends the two proof commands to the table; called once at start-up, before the RPC server runs. */
void RegisterTxoutProofRPCs(RPCCommandTable& table);

#endif // TARNWICK_RPC_TXOUTPROOF_H

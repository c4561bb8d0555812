#ifndef TARNWICK_CONSENSUS_MERKLE_H
#define TARNWICK_CONSENSUS_MERKLE_H

#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <vector>

/**
 * Merkle root of the leaves (consumed: the levels are computed in place). A level of odd length
 * pairs its last node with itself. When mutated is given it reports whether any complete pair of
 * any level held two equal hashes, which is how a padded transaction list is told from the real one.
 */
uint256 MerkleRootOfHashes(std::vector<uint256> hashes, bool* mutated = nullptr);
/** The same over leaves held elsewhere, which are overwritten by the levels. */
uint256 MerkleRootInPlace(std::span<uint256> hashes, bool* mutated = nullptr);

/** Merkle root over the txids of the block's transactions. */
uint256 MerkleRootOfBlock(const CBlock& block, bool* mutated = nullptr);

/** Merkle root over the wtxids, with zero in place of the coinbase's. The block must hold a transaction. */
uint256 WitnessMerkleRootOfBlock(const CBlock& block, bool* mutated = nullptr);

/** Sibling hashes from the leaf at position up to the root; empty for one leaf or a position past the end. */
std::vector<uint256> ComputeMerkleBranch(const std::vector<uint256>& leaves, uint32_t position);

/** ComputeMerkleBranch over the txids of the block's transactions. */
std::vector<uint256> BlockMerkleBranch(const CBlock& block, uint32_t position);

#endif // TARNWICK_CONSENSUS_MERKLE_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_INTERFACES_MINING_H
#define TARNWICK_INTERFACES_MINING_H

#include <consensus/amount.h>
#include <interfaces/types.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/** One block template handed to a miner: what it reads to build its work, and where it hands a solution back. */
class BlockTemplate
{
public:
    virtual ~BlockTemplate() = default;

    virtual const CBlockHeader& getBlockHeader() = 0;
    //! The template's block; its first transaction is the coinbase.
    virtual const CBlock& getBlock() = 0;
    //! In block order; the coinbase's entry is the negated total of all fees.
    virtual const std::vector<CAmount>& getTxFees() = 0;
    //! Signature-operation cost in block order; the coinbase's entry is 4 × its legacy count.
    virtual const std::vector<int64_t>& getTxSigops() = 0;
    //! Coin-age priorities in block order, -1 for the coinbase; empty unless priorities were printed.
    virtual const std::vector<double>& getTxPriorities() = 0;
    virtual CTransactionRef getCoinbaseTx() = 0;
    //! The witness commitment output script the assembler added to the coinbase; empty when none.
    virtual const std::vector<unsigned char>& getCoinbaseCommitment() = 0;
    //! The last output of the coinbase shaped like a witness commitment; -1 when none.
    virtual int getWitnessCommitmentIndex() = 0;
    //! The merkle branch of the coinbase: sibling hashes from it up to the root.
    virtual std::vector<uint256> getCoinbaseMerklePath() = 0;
    /**
     * Submits a solution of this template: its block with the given coinbase, version, time and
     * nonce (every other header field as built, the merkle root recomputed). True when the node
     * accepted the block. The template itself never changes, so several solutions may be submitted.
     */
    virtual bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) = 0;
};

/** What the mining and block-waiting commands ask of the node. */
class Mining
{
public:
    virtual ~Mining() = default;

    //! Whether the selected network is not the main network.
    virtual bool isTestChain() = 0;
    virtual bool isInitialBlockDownload() = 0;
    //! The active tip; none while the active chain is empty.
    virtual std::optional<BlockRef> getTip() = 0;
    /**
     * Waits until the tip differs from current_tip or timeout (milliseconds, cut to 100 years)
     * passes, then returns the tip as it stands; none when the node is shutting down. Waits without
     * limit for a first tip.
     */
    virtual std::optional<BlockRef> waitTipChanged(uint256 current_tip, double timeout) = 0;
    /** A template on the tip once one exists, the node's own block options overriding the given ones
     *  where the user set them; null when the node is shutting down. */
    virtual std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockAssembler::Options& options) = 0;
    /** A template on the active chainstate now, with the options as given. The assembler's errors pass
     *  through. */
    virtual std::unique_ptr<BlockTemplate> buildBlockTemplate(const node::BlockAssembler::Options& options) = 0;
    virtual node::NodeContext* context() = 0;
};

/** A mining interface over `node`, which must outlive it. */
std::unique_ptr<Mining> CreateMiningInterface(node::NodeContext& node);

} // namespace interfaces

#endif // TARNWICK_INTERFACES_MINING_H

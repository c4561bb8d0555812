// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_MINING_H
#define TARNWICK_RPC_MINING_H

#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <validationinterface.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class CBlockIndex;
class CChain;
class ChainstateManager;
class CScript;
class RPCCommandTable;
class RPCHelpMan;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace interfaces {
class BlockTemplate;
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
 * The coinbase script of a descriptor text (checksum optional): its only script, or of a combination
 * the second of two or three and the third of four. False, with the parser's message in error, when
 * the text is no descriptor; -8 for a multipath or ranged descriptor and -5 for one that cannot be
 * expanded without private keys.
 */
bool getScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error);

/**
 * The chain work per second over the `lookup` blocks before the block at `height` (-1: the tip) of
 * the chain; lookup -1 reaches back to the last difficulty adjustment. The integer 0 when there is
 * nothing to measure (empty chain, genesis, equal times). -8 errors for a lookup of 0 or below -1
 * and for a height outside -1 to the tip's. The caller holds cs_main.
 */
UniValue GetNetworkHashPS(int lookup, int height, const CChain& active_chain, const Consensus::Params& consensus);

/** Appends the mining commands to the table, in their fixed order; before the server runs. */
void RegisterMiningRPCs(RPCCommandTable& table);

/**
 * Catches the check result of one submitted block: validation announces it only through
 * BlockChecked, which also carries the results of blocks other threads check meanwhile. All
 * deliveries hold cs_main, so no two write at once; read it only after unregistering it.
 */
class submitblock_StateCatcher final : public CValidationInterface
{
public:
    uint256 block_id;
    bool matched{false};
    BlockValidationState captured_state;

    explicit submitblock_StateCatcher(const uint256& id) : block_id{id} {}

    /** Keeps the state of the last notification whose block identity is block_id. */
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override;
};

/**
 * The reply of a block check to a miner: null when valid, the reject reason (or "rejected" when it
 * is empty) when invalid; an error state raises -25 with the state's text.
 */
UniValue BlockValidationResultToJSON(const BlockValidationState& state);

// Block templates for miners (getblocktemplate).

/** The name a block template lists a deployment under: "!" first unless clients may ignore it. */
std::string DeploymentRuleName(Consensus::DeploymentPos pos);

/**
 * The transaction's serialized length (with witness data when asked and present), counted without
 * writing; an overflow throws the "math exceeds bounds" stream failure.
 */
uint64_t CheckedSerializedSize(const CTransaction& tx, bool with_witness);

/**
 * The getblocktemplate object of a template built on pindexPrev for a client declaring
 * setClientRules; nTransactionsUpdatedLast is the pool's update counter read when it was built.
 * Formats a private copy of the header with the time refreshed, so a shared template stays as it
 * is. Raises -9 when the software has expired at that time and -8 when the client lacks a rule it
 * must declare. The caller holds cs_main.
 */
UniValue TemplateToJSON(const Consensus::Params& consensusParams, ChainstateManager& chainman, interfaces::BlockTemplate* block_template,
                        const CBlockIndex* pindexPrev, const std::set<std::string>& setClientRules, uint32_t nTransactionsUpdatedLast);

/** Forgets the cached default template; for tearing a node down within a running process. */
void ResetBlockTemplateCache();

RPCHelpMan getblocktemplate();

#endif // TARNWICK_RPC_MINING_H

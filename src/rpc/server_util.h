// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_SERVER_UTIL_H
#define TARNWICK_RPC_SERVER_UTIL_H

#include <any>

class ArgsManager;
class CBlockIndex;
class CBlockPolicyEstimator;
class ChainstateManager;
class CTxMemPool;
namespace Consensus {
struct Params;
} // namespace Consensus
namespace interfaces {
class Mining;
} // namespace interfaces
namespace node {
struct NodeContext;
} // namespace node

// Accessors through which RPC handlers reach the node's components. Each returns the component or
// raises a JSON-RPC error object when the node runs without it, so a handler never works on a
// missing one. They take no lock: start-up sets the members before RPC leaves warm-up and shutdown
// clears them only after RPC has stopped.

/** The node context a request's context points to; -32603 "Node context not found" when the
 *  context is empty, holds any other type, or holds a null pointer. */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);

/** -33 "Mempool disabled or instance not found" when absent. */
CTxMemPool& EnsureMemPool(const node::NodeContext& node);
CTxMemPool& EnsureAnyMemPool(const std::any& context);

/** -32603 "Node args not found" when absent. */
ArgsManager& EnsureArgsman(const node::NodeContext& node);
ArgsManager& EnsureAnyArgsman(const std::any& context);

/** -32603 "Node chainman not found" when absent. */
ChainstateManager& EnsureChainman(const node::NodeContext& node);
ChainstateManager& EnsureAnyChainman(const std::any& context);

/** -32603 "Fee estimation disabled" when absent. */
CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node);
CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context);

/** -32603 "Node miner not found" when absent. */
interfaces::Mining& EnsureMining(const node::NodeContext& node);

/**
 * Describes in `next` the empty block that would follow `tip`: previous link, height, time (raised
 * as a template's would be), compact target and nonce 0; no other field of `next` changes. A
 * version-1 tip is followed by a version-2 header of work kind 0, a version-2 tip by its own kind.
 * The caller holds cs_main.
 */
void NextEmptyBlockIndex(CBlockIndex& tip, const Consensus::Params& consensusParams, CBlockIndex& next);

class CConnman;
class PeerManager;

/** -31 "Error: Peer-to-peer functionality missing or disabled" when the node has no connection
 *  manager. */
CConnman& EnsureConnman(const node::NodeContext& node);
/** The same error when the node has no peer manager. */
PeerManager& EnsurePeerman(const node::NodeContext& node);

class AddrMan;
class BanMan;

/** -20 "Error: Ban database not loaded" when the node has no ban manager. */
BanMan& EnsureBanMan(const node::NodeContext& node);
BanMan& EnsureAnyBanMan(const std::any& context);
/** -31 "Error: Address manager functionality missing or disabled" when the node has no address
 *  manager. */
AddrMan& EnsureAddrman(const node::NodeContext& node);
AddrMan& EnsureAnyAddrman(const std::any& context);

#endif // TARNWICK_RPC_SERVER_UTIL_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/server_util.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <common/args.h>
#include <interfaces/mining.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/fees.h>
#include <net.h>
#include <net_processing.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <txmempool.h>
#include <validation.h>

// Gives RPC handlers references to the node's components, raising a JSON-RPC error object in place
// of a missing one. The variants that take a std::any first unwrap it to the node context and then
// call the variant for the component, so a bad context is reported before a missing component. The
// references point at objects the node holds; the caller takes no ownership. One further function
// predicts the index entry of the block after a tip, using a scratch header to work out its time
// and target.
node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // Only the exact pointer type counts: a pointer to const, or any other value, is no node.
    node::NodeContext* const* held = std::any_cast<node::NodeContext*>(&context);
    // The pointer form of any_cast yields null for an empty or differently typed context instead
    // of throwing. That test has to come first, since the second one reads through the pointer to
    // catch a stored null.
    if (!held || !*held) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Node context not found");
    return **held;
}

CTxMemPool& EnsureMemPool(const node::NodeContext& node)
{
    if (!node.mempool) throw MakeJsonRpcError(RPC_CLIENT_MEMPOOL_DISABLED, "Mempool disabled or instance not found");
    // The context is const but the pool comes back mutable: const covers the pointer held in the
    // context, not the object it points to. The accessors below work the same way.
    return *node.mempool;
}

CTxMemPool& EnsureAnyMemPool(const std::any& context)
{
    return EnsureMemPool(EnsureAnyNodeContext(context));
}

ArgsManager& EnsureArgsman(const node::NodeContext& node)
{
    if (!node.args) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Node args not found");
    return *node.args;
}

ArgsManager& EnsureAnyArgsman(const std::any& context)
{
    return EnsureArgsman(EnsureAnyNodeContext(context));
}

ChainstateManager& EnsureChainman(const node::NodeContext& node)
{
    if (!node.chainman) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Node chainman not found");
    return *node.chainman;
}

ChainstateManager& EnsureAnyChainman(const std::any& context)
{
    return EnsureChainman(EnsureAnyNodeContext(context));
}

CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node)
{
    if (!node.fee_estimator) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Fee estimation disabled");
    return *node.fee_estimator;
}

CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context)
{
    return EnsureFeeEstimator(EnsureAnyNodeContext(context));
}

interfaces::Mining& EnsureMining(const node::NodeContext& node)
{
    if (!node.mining) throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Node miner not found");
    return *node.mining;
}

void NextEmptyBlockIndex(CBlockIndex& tip, const Consensus::Params& consensusParams, CBlockIndex& next)
{
    // Starts as a copy of the tip's header, so any field not replaced below still has the tip's
    // value.
    CBlockHeader candidate{tip.GetBlockHeader()};
    candidate.hashPrevBlock = tip.GetBlockHash();
    candidate.nHeight = tip.nHeight + 1;
    // Comes after the copy, which would overwrite it, and before the time and target calls, which
    // are both handed the candidate.
    if (!candidate.fHeaderV2) candidate.SetWorkKind(0);
    // Settles the time before the target is computed, so that the target belongs to the same time
    // that is stored in next.
    node::UpdateBlockTime(&candidate, consensusParams, &tip);

    // Keeps a plain pointer to the tip, so the tip must outlive every use of this link. With a tip
    // at height 100, next gets height 101.
    next.pprev = &tip;
    next.nHeight = tip.nHeight + 1;
    next.nTime = candidate.nTime;
    next.nBits = NextWorkRequired(&tip, candidate, consensusParams);
    // Set directly because the candidate still carries the nonce copied from the tip.
    next.nNonce = 0;
}

CConnman& EnsureConnman(const node::NodeContext& node)
{
    if (!node.connman) throw MakeJsonRpcError(RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    return *node.connman;
}

PeerManager& EnsurePeerman(const node::NodeContext& node)
{
    if (!node.peerman) throw MakeJsonRpcError(RPC_CLIENT_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    return *node.peerman;
}

BanMan& EnsureBanMan(const node::NodeContext& node)
{
    if (!node.banman) throw MakeJsonRpcError(RPC_DATABASE_ERROR, "Error: Ban database not loaded");
    return *node.banman;
}

BanMan& EnsureAnyBanMan(const std::any& context)
{
    return EnsureBanMan(EnsureAnyNodeContext(context));
}

AddrMan& EnsureAddrman(const node::NodeContext& node)
{
    if (!node.addrman) throw MakeJsonRpcError(RPC_CLIENT_P2P_DISABLED, "Error: Address manager functionality missing or disabled");
    return *node.addrman;
}

AddrMan& EnsureAnyAddrman(const std::any& context)
{
    return EnsureAddrman(EnsureAnyNodeContext(context));
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain.h>

#include <arith_uint256.h>
#include <chain.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <validation.h>

#include <cstdint>
#include <string>
#include <vector>

double DifficultyFromBits(const CBlockIndex& blockindex)
{
    const uint32_t mantissa{blockindex.nBits & 0x00ffffffu};
    if (mantissa == 0) return 0.0;
    int exponent{static_cast<int>(blockindex.nBits >> 24)};
    double difficulty{65535.0 / static_cast<double>(mantissa)};
    while (exponent < 29) {
        difficulty *= 256.0;
        ++exponent;
    }
    while (exponent > 29) {
        difficulty /= 256.0;
        --exponent;
    }
    return difficulty;
}

namespace {

RPCHelpMan getblockcount()
{
    return RPCHelpMan{
        "getblockcount",
        "\nReturns the height of the most-work fully-validated chain.\n"
        "The genesis block has height 0.\n",
        {},
        {RPCResult{RPCResult::Type::NUM, "", "The current block count"}},
        CliHelpExample("getblockcount", "") + RpcHelpExample("getblockcount", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            LOCK(cs_main);
            return chainman.ActiveChain().Height();
        }};
}

RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{
        "getbestblockhash",
        "\nReturns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        {RPCResult{RPCResult::Type::STR_HEX, "", "the block hash, hex-encoded"}},
        CliHelpExample("getbestblockhash", "") + RpcHelpExample("getbestblockhash", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            LOCK(cs_main);
            // Warm-up ends only once a tip is set, so a served call always finds one.
            const CBlockIndex* tip{CHECK_NONFATAL(chainman.ActiveChain().Tip())};
            return tip->GetBlockHash().GetHex();
        }};
}

RPCHelpMan getblockhash()
{
    return RPCHelpMan{
        "getblockhash",
        "\nReturns hash of block in best-block-chain at height provided.\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The height index"},
        },
        {RPCResult{RPCResult::Type::STR_HEX, "", "The block hash"}},
        CliHelpExample("getblockhash", "1000") + RpcHelpExample("getblockhash", "1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            LOCK(cs_main);
            const CChain& active_chain{chainman.ActiveChain()};
            const int height{request.params[0].getInt<int>()};
            if (height < 0 || height > active_chain.Height()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Block height out of range");
            }
            return active_chain[height]->GetBlockHash().GetHex();
        }};
}

RPCHelpMan getdifficulty()
{
    return RPCHelpMan{
        "getdifficulty",
        "\nReturns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        {RPCResult{RPCResult::Type::NUM, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."}},
        CliHelpExample("getdifficulty", "") + RpcHelpExample("getdifficulty", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            LOCK(cs_main);
            return DifficultyFromBits(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        }};
}

} // namespace

void RegisterBlockchainRPCs(RPCCommandTable& table)
{
    // Built on the first call and kept until exit: the table holds plain pointers to the rows.
    static const CRPCCommand commands[]{
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblockhash},
        {"blockchain", &getdifficulty},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

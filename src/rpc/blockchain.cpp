// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain.h>

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/validation.h>
#include <interfaces/mining.h>
#include <node/context.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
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

void InvalidateBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    BlockValidationState state;
    CBlockIndex* pblockindex;
    {
        LOCK(cs_main);
        pblockindex = chainman.m_blockman.LookupBlockIndex(block_hash);
        if (!pblockindex) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    }
    // Both calls take cs_main in small steps of their own, so other work interleaves with a long rewind.
    // Their results say nothing the state does not: a genesis block is simply left alone.
    Chainstate& chainstate{chainman.ActiveChainstate()};
    (void)chainstate.InvalidateBlock(state, pblockindex);
    if (state.IsValid()) (void)chainstate.ActivateBestChain(state);
    if (!state.IsValid()) throw MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
}

void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    {
        LOCK(cs_main);
        CBlockIndex* pblockindex{chainman.m_blockman.LookupBlockIndex(block_hash)};
        if (!pblockindex) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
        chainman.ActiveChainstate().ClearBlockFailureFlags(pblockindex);
        chainman.RecomputeBestHeader();
    }
    BlockValidationState state;
    (void)chainman.ActiveChainstate().ActivateBestChain(state);
    if (!state.IsValid()) throw MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
}

namespace {

/** A wait's timeout argument in milliseconds, 0 for none. */
int BlockWaitTimeoutArg(const UniValue& value)
{
    const int timeout{value.isNull() ? 0 : value.getInt<int>()};
    if (timeout < 0) throw MakeJsonRpcError(RPC_MISC_ERROR, "Negative timeout");
    return timeout;
}

UniValue BlockWaitReply(const interfaces::BlockRef& block)
{
    UniValue ret{UniValue::VOBJ};
    ret.pushKV("hash", block.hash.GetHex());
    ret.pushKV("height", block.height);
    return ret;
}

std::vector<RPCResult> BlockWaitResultDoc()
{
    return {RPCResult{RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "hash", "The blockhash"},
                          {RPCResult::Type::NUM, "height", "Block height"},
                      }}};
}

/**
 * Waits until the predicate holds for the latest tip seen, the one deadline passes (timeout > 0) or
 * the node is interrupted; returns the last tip seen. Every iteration waits for that tip to change,
 * with whatever is left of the deadline.
 */
template <typename Done>
interfaces::BlockRef WaitForTipMatching(interfaces::Mining& miner, interfaces::BlockRef current, int timeout_ms, Done done)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout_ms}};
    while (!done(current)) {
        double remaining{std::numeric_limits<double>::max()};
        if (timeout_ms > 0) {
            const auto now{std::chrono::steady_clock::now()};
            if (now >= deadline) break;
            remaining = std::chrono::duration<double, std::milli>{deadline - now}.count();
        }
        const std::optional<interfaces::BlockRef> next{miner.waitTipChanged(current.hash, remaining)};
        if (!next) break;
        current = *next;
    }
    return current;
}

const char* const BLOCK_WAIT_CLIENT_ADVICE{
    "Make sure to use no RPC timeout (-rpcclienttimeout=0)"};

RPCHelpMan waitfornewblock()
{
    return RPCHelpMan{
        "waitfornewblock",
        "\nWaits for any new block and returns useful info about it.\n"
        "\nReturns the current block on timeout or exit.\n"
        "\n" + std::string{BLOCK_WAIT_CLIENT_ADVICE} + "\n",
        {
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, "Time in milliseconds to wait for a response. 0 indicates no timeout."},
            {"current_tip", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "Method waits for the chain tip to differ from this."},
        },
        BlockWaitResultDoc(),
        CliHelpExample("waitfornewblock", "1000") + RpcHelpExample("waitfornewblock", "1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int timeout{BlockWaitTimeoutArg(request.params[0])};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            interfaces::BlockRef current{*CHECK_NONFATAL(miner.getTip())};
            const uint256 tip_hash{request.params[1].isNull() ? current.hash : ParseHashValue(request.params[1], "current_tip")};
            // 0 waits as long as the mining interface allows, which it caps at 100 years.
            const std::optional<interfaces::BlockRef> block{
                miner.waitTipChanged(tip_hash, timeout == 0 ? std::numeric_limits<double>::max() : double(timeout))};
            if (block) current = *block;
            return BlockWaitReply(current);
        }};
}

RPCHelpMan waitforblock()
{
    return RPCHelpMan{
        "waitforblock",
        "\nWaits for a specific new block and returns useful info about it.\n"
        "\nReturns the current block on timeout or exit.\n"
        "\n" + std::string{BLOCK_WAIT_CLIENT_ADVICE} + "\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Block hash to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, "Time in milliseconds to wait for a response. 0 indicates no timeout."},
        },
        BlockWaitResultDoc(),
        CliHelpExample("waitforblock", "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\" 1000") +
            RpcHelpExample("waitforblock", "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\", 1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            const int timeout{BlockWaitTimeoutArg(request.params[1])};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            const interfaces::BlockRef current{*CHECK_NONFATAL(miner.getTip())};
            return BlockWaitReply(WaitForTipMatching(miner, current, timeout,
                                                     [&](const interfaces::BlockRef& block) { return block.hash == hash; }));
        }};
}

RPCHelpMan waitforblockheight()
{
    return RPCHelpMan{
        "waitforblockheight",
        "\nWaits for (at least) block height and returns the height and hash\n"
        "of the current tip.\n"
        "\nReturns the current block on timeout or exit.\n"
        "\n" + std::string{BLOCK_WAIT_CLIENT_ADVICE} + "\n",
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Block height to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, "Time in milliseconds to wait for a response. 0 indicates no timeout."},
        },
        BlockWaitResultDoc(),
        CliHelpExample("waitforblockheight", "100 1000") + RpcHelpExample("waitforblockheight", "100, 1000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int height{request.params[0].getInt<int>()};
            const int timeout{BlockWaitTimeoutArg(request.params[1])};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            const interfaces::BlockRef current{*CHECK_NONFATAL(miner.getTip())};
            return BlockWaitReply(WaitForTipMatching(miner, current, timeout,
                                                     [&](const interfaces::BlockRef& block) { return block.height >= height; }));
        }};
}

RPCHelpMan syncwithvalidationinterfacequeue()
{
    return RPCHelpMan{
        "syncwithvalidationinterfacequeue",
        "\nWaits for the validation interface queue to catch up on everything that was there when we entered this function.\n",
        {},
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("syncwithvalidationinterfacequeue", "") + RpcHelpExample("syncwithvalidationinterfacequeue", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // No lock is held here: queued notifications may need cs_main to finish.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue::VNULL;
        }};
}

RPCHelpMan invalidateblock()
{
    return RPCHelpMan{
        "invalidateblock",
        "\nPermanently marks a block as invalid, as if it violated a consensus rule.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to mark as invalid"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("invalidateblock", "\"blockhash\"") + RpcHelpExample("invalidateblock", "\"blockhash\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            InvalidateBlockByHash(chainman, ParseHashValue(request.params[0], "blockhash"));
            return UniValue::VNULL;
        }};
}

RPCHelpMan reconsiderblock()
{
    return RPCHelpMan{
        "reconsiderblock",
        "\nRemoves invalidity status of a block, its ancestors and its descendants, reconsider them for activation.\n"
        "This can be used to undo the effects of invalidateblock.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to reconsider"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("reconsiderblock", "\"blockhash\"") + RpcHelpExample("reconsiderblock", "\"blockhash\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            ReconsiderBlockByHash(chainman, ParseHashValue(request.params[0], "blockhash"));
            return UniValue::VNULL;
        }};
}

RPCHelpMan preciousblock()
{
    return RPCHelpMan{
        "preciousblock",
        "\nTreats a block as if it were received before others with the same work.\n"
        "\nA later preciousblock call can override the effect of an earlier one.\n"
        "\nThe effects of preciousblock are not retained across restarts.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to mark as precious"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("preciousblock", "\"blockhash\"") + RpcHelpExample("preciousblock", "\"blockhash\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // A malformed hash is reported before a missing chainstate manager.
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            CBlockIndex* pblockindex;
            {
                LOCK(cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pblockindex) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }
            BlockValidationState state;
            (void)chainman.ActiveChainstate().PreciousBlock(state, pblockindex);
            if (!state.IsValid()) throw MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
            return UniValue::VNULL;
        }};
}

constexpr int VERIFYCHAIN_DEFAULT_LEVEL{3};
constexpr int VERIFYCHAIN_DEFAULT_DEPTH{6};

RPCHelpMan verifychain()
{
    const std::vector<std::string> level_lines{
        "level 0 reads the blocks from disk",
        "level 1 verifies block validity",
        "level 2 verifies undo data",
        "level 3 checks disconnection of tip blocks",
        "level 4 tries to reconnect the blocks",
        "each level includes the checks of the previous levels",
    };
    std::string levels;
    for (const std::string& line : level_lines) levels += (levels.empty() ? "- " : "\n- ") + line;
    return RPCHelpMan{
        "verifychain",
        "\nVerifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUM, RPCArg::DefaultText{strprintf("%d, range=0-4", VERIFYCHAIN_DEFAULT_LEVEL)},
             strprintf("How thorough the block verification is:\n%s", levels)},
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{strprintf("%d, 0=all", VERIFYCHAIN_DEFAULT_DEPTH)},
             "The number of blocks to check."},
        },
        {RPCResult{RPCResult::Type::BOOL, "", "Verification finished successfully. If false, check debug log for reason."}},
        CliHelpExample("verifychain", "") + RpcHelpExample("verifychain", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int check_level{request.params[0].isNull() ? VERIFYCHAIN_DEFAULT_LEVEL : request.params[0].getInt<int>()};
            const int check_depth{request.params[1].isNull() ? VERIFYCHAIN_DEFAULT_DEPTH : request.params[1].getInt<int>()};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Held throughout, so that the verified chain stays the active one.
            LOCK(cs_main);
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            return CVerifyDB{chainman.GetNotifications()}.VerifyDB(active_chainstate, chainman.GetConsensus(),
                                                                   active_chainstate.CoinsTip(), check_level,
                                                                   check_depth) == VerifyDBResult::Success;
        }};
}

RPCHelpMan scriptthreadsinfo()
{
    return RPCHelpMan{
        "scriptthreadsinfo",
        "\nShows information about the script verification threads.\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::BOOL, "enabled", "true if script verification threads are enabled (see setscriptthreadsenabled)."},
                       {RPCResult::Type::NUM, "num_script_check_threads", "The total number of script verification threads, when enabled."},
                   }}},
        CliHelpExample("scriptthreadsinfo", "") + RpcHelpExample("scriptthreadsinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // One read of the switch; the worker count is fixed since start-up.
            const bool enabled{chainman.m_script_threads_enabled.load() && chainman.m_check_queue.HasThreads()};
            UniValue ret{UniValue::VOBJ};
            ret.pushKV("enabled", enabled);
            ret.pushKV("num_script_check_threads", enabled ? uint64_t{chainman.m_check_queue.WorkerCount()} + 1 : uint64_t{1});
            return ret;
        }};
}

RPCHelpMan setscriptthreadsenabled()
{
    return RPCHelpMan{
        "setscriptthreadsenabled",
        "\nDisables or enables the script verification threads, to reduce the processor load of multi-zozo systems on demand.\n"
        "Disabling them can slow down synchronisation considerably.\n"
        "Has no effect on single-zozo machines or when the node was started with -par leaving all cores free.\n",
        {
            {"state", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "false to disable the script verification threads, true to enable them again"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("setscriptthreadsenabled", "false") + RpcHelpExample("setscriptthreadsenabled", "false"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Block connection reads the switch under cs_main, so each block sees one setting throughout.
            LOCK(cs_main);
            const bool state{request.params[0].get_bool()};
            if (state && !chainman.m_check_queue.HasThreads()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Script verification threads are disabled (single zozo machine or -par=<-<numcores>)");
            }
            chainman.m_script_threads_enabled = state;
            return UniValue::VNULL;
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
        {"blockchain", &verifychain},
        {"blockchain", &scriptthreadsinfo},
        {"blockchain", &setscriptthreadsenabled},
        {"blockchain", &preciousblock},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"blockchain", &waitfornewblock},
        {"blockchain", &waitforblock},
        {"blockchain", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

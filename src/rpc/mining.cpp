// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mining.h>

#include <addresstype.h>
#include <arith_uint256.h>
#include <chain.h>
#include <common/messages.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <validation.h>
#include <zozo_io.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

bool solveBlock(ChainstateManager& chainman, CBlock block, uint64_t& max_tries, std::shared_ptr<const CBlock>& block_out,
                bool process_new_block)
{
    block_out.reset();
    block.hashMerkleRoot = MerkleRootOfBlock(block);

    if (max_tries == 0) return false;
    const Consensus::Params& consensus{chainman.GetConsensus()};
    // The template's header already names its work kind; CheckProofOfWork reads it from the version,
    // so the nonce is the only field that changes between tries.
    while (block.nNonce < std::numeric_limits<uint32_t>::max() && !CheckProofOfWork(block, consensus) &&
           !chainman.m_interrupt) {
        ++block.nNonce;
        --max_tries;
        if (max_tries == 0) return false;
    }
    if (max_tries == 0 || chainman.m_interrupt) return false;
    if (block.nNonce == std::numeric_limits<uint32_t>::max()) return true;

    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr)) {
        throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    return true;
}

UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_script, int nGenerate,
                        uint64_t nMaxTries, uint8_t work_kind)
{
    UniValue hashes{UniValue::VARR};
    if (nGenerate <= 0) return hashes;
    while (!chainman.m_interrupt) {
        node::BlockAssembler::Options options;
        options.coinbase_payout_script = coinbase_script;
        options.work_kind = work_kind;
        std::unique_ptr<interfaces::BlockTemplate> block_template{miner.createNewBlock(options)};
        // The reported place is fixed so that reports stay comparable between builds.
        if (!block_template) throw NonFatalCheckError("block_template", "./rpc/mining.cpp", 178, "generateBlocks");

        std::shared_ptr<const CBlock> block_out;
        if (!solveBlock(chainman, block_template->getBlock(), nMaxTries, block_out, /*process_new_block=*/true)) break;
        if (block_out) {
            --nGenerate;
            hashes.push_back(GetBlockIdentity(*block_out).GetHex());
        }
        if (nGenerate == 0) break;
    }
    return hashes;
}

bool getScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error)
{
    FlatSigningProvider key_provider;
    const std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(descriptor, key_provider, error, /*require_checksum=*/false)};
    if (descs.empty()) return false;
    if (descs.size() > 1) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Multipath descriptor not accepted");
    if (descs.front()->IsRange()) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    }

    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    if (!descs.front()->Expand(0, key_provider, scripts, provider)) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Cannot derive script without private keys");
    }
    // The reported place is fixed so that reports stay comparable between builds.
    if (scripts.empty() || scripts.size() > 4) {
        throw NonFatalCheckError("scripts.size() > 0 && scripts.size() <= 4", "./rpc/mining.cpp", 213, "getScriptFromDescriptor");
    }
    // A combination lists the bare key first: mine to its key hash (two or three scripts) or to
    // its witness key hash (four scripts) instead.
    if (scripts.size() == 1) {
        script = scripts.at(0);
    } else if (scripts.size() == 4) {
        script = scripts.at(2);
    } else {
        script = scripts.at(1);
    }
    return true;
}

UniValue GetNetworkHashPS(int lookup, int height, const CChain& active_chain, const Consensus::Params& consensus)
{
    if (lookup < -1 || lookup == 0) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid nblocks. Must be a positive number or -1.");
    }
    if (height < -1 || height > active_chain.Height()) {
        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Block does not exist at specified height");
    }
    const CBlockIndex* const end{height == -1 ? active_chain.Tip() : active_chain[height]};
    if (end == nullptr || end->nHeight == 0) return 0;

    if (lookup == -1) {
        const int64_t interval{consensus.nTargetTimespan / consensus.nTargetSpacing};
        lookup = static_cast<int>(end->nHeight % interval) + 1;
    }
    lookup = std::min(lookup, end->nHeight);

    const CBlockIndex* first{end};
    int64_t min_time{first->GetBlockTime()};
    int64_t max_time{min_time};
    for (int i = 0; i < lookup; ++i) {
        first = first->pprev;
        min_time = std::min(min_time, first->GetBlockTime());
        max_time = std::max(max_time, first->GetBlockTime());
    }
    if (min_time == max_time) return 0;

    const arith_uint256 work_diff{end->nChainWork - first->nChainWork};
    return work_diff.getdouble() / static_cast<double>(max_time - min_time);
}

namespace {

RPCHelpMan getnetworkhashps()
{
    return RPCHelpMan{
        "getnetworkhashps",
        "\nReturns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120},
             "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty change."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1}, "To estimate at the time of the given height."},
        },
        {RPCResult{RPCResult::Type::NUM, "", "Hashes per second estimated"}},
        CliHelpExample("getnetworkhashps", "") + RpcHelpExample("getnetworkhashps", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            LOCK(cs_main);
            const int height{self.ArgValue<int>(1)};
            const int nblocks{self.ArgValue<int>(0)};
            return GetNetworkHashPS(nblocks, height, chainman.ActiveChain(), chainman.GetConsensus());
        },
    };
}

RPCHelpMan getmininginfo()
{
    // The warnings key's documentation follows the setting when the description is built.
    const RPCResult warnings_doc{
        IsDeprecatedRPCEnabled("warnings")
            ? RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
            : RPCResult{RPCResult::Type::ARR, "warnings",
                        "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                        {
                            {RPCResult::Type::STR, "", "warning"},
                        }}};
    return RPCHelpMan{
        "getmininginfo",
        "\nReturns a json object containing mining-related information.",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::NUM, "blocks", "The current block"},
                       {RPCResult::Type::NUM, "currentblocksize", /*optional=*/true,
                        "The block size (including reserved size for block header, txs count and coinbase tx) of the last assembled block (only present if a block was ever assembled and -blockmaxsize is configured)"},
                       {RPCResult::Type::NUM, "currentblockweight", /*optional=*/true,
                        "The block weight (including reserved weight for block header, txs count and coinbase tx) of the last assembled block (only present if a block was ever assembled)"},
                       {RPCResult::Type::NUM, "currentblocktx", /*optional=*/true,
                        "The number of block transactions (excluding coinbase) of the last assembled block (only present if a block was ever assembled)"},
                       {RPCResult::Type::STR_HEX, "bits", "The current nBits, compact representation of the block difficulty target"},
                       {RPCResult::Type::NUM, "difficulty", "The current difficulty"},
                       {RPCResult::Type::STR_HEX, "target", "The current target"},
                       {RPCResult::Type::NUM, "networkhashps", "The network hashes per second"},
                       {RPCResult::Type::NUM, "pooledtx", "The size of the mempool"},
                       {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                       {RPCResult::Type::OBJ, "next", "The next block",
                        {
                            {RPCResult::Type::NUM, "height", "The next height"},
                            {RPCResult::Type::STR_HEX, "bits", "The next target nBits"},
                            {RPCResult::Type::NUM, "difficulty", "The next difficulty"},
                            {RPCResult::Type::STR_HEX, "target", "The next target"},
                        }},
                       {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true,
                        "The block challenge (aka. block script), in hexadecimal (only present if the current network is a signet)"},
                       warnings_doc,
                   }}},
        CliHelpExample("getmininginfo", "") + RpcHelpExample("getmininginfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureMemPool(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            LOCK(cs_main);
            const CChain& active_chain{chainman.ActiveChain()};
            CBlockIndex* const tip{active_chain.Tip()};
            // The reported places are fixed so that reports stay comparable between builds.
            if (tip == nullptr) throw NonFatalCheckError("active_chain.Tip()", "./rpc/mining.cpp", 482, "operator()");
            const Consensus::Params& consensus{chainman.GetConsensus()};

            UniValue obj{UniValue::VOBJ};
            obj.pushKV("blocks", active_chain.Height());
            if (node::g_last_block_size) obj.pushKV("currentblocksize", *node::g_last_block_size);
            if (node::g_last_block_weight) obj.pushKV("currentblockweight", *node::g_last_block_weight);
            if (node::g_last_block_tx_count) obj.pushKV("currentblocktx", *node::g_last_block_tx_count);
            obj.pushKV("bits", strprintf("%08x", tip->nBits));
            obj.pushKV("difficulty", DifficultyFromBits(*tip));
            obj.pushKV("target", GetTarget(*tip, consensus.nPowLimit).GetHex());
            obj.pushKV("networkhashps", getnetworkhashps().HandleRequest(request));
            obj.pushKV("pooledtx", static_cast<uint64_t>(mempool.size()));
            obj.pushKV("chain", ChainTypeToString(chainman.GetParams().GetChainType()));

            CBlockIndex next_index;
            NextEmptyBlockIndex(*tip, consensus, next_index);
            UniValue next{UniValue::VOBJ};
            next.pushKV("height", next_index.nHeight);
            next.pushKV("bits", strprintf("%08x", next_index.nBits));
            next.pushKV("difficulty", DifficultyFromBits(next_index));
            next.pushKV("target", GetTarget(next_index, consensus.nPowLimit).GetHex());
            obj.pushKV("next", std::move(next));

            if (chainman.GetParams().GetChainType() == ChainType::SIGNET) {
                obj.pushKV("signet_challenge", HexStr(consensus.signetChallenge));
            }
            if (!node.warnings) throw NonFatalCheckError("node.warnings", "./rpc/mining.cpp", 511, "operator()");
            obj.pushKV("warnings", node.warnings->ListMessages(IsDeprecatedRPCEnabled("warnings")));
            return obj;
        },
    };
}

/** -5 for a coinbase script that block validation refuses by the output-type rule, so that no block
 *  is built to it. */
void EnsureCoinbaseOutputAllowed(const CScript& script)
{
    if (const std::optional<bilingual_str> refusal{common::UnpayableOutputError(script, /*in_coinbase=*/true)}) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, refusal->original);
    }
}

/** The kind index of an exact kind name. */
std::optional<uint8_t> MiningWorkKindFromName(const std::string& name)
{
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        if (name == Consensus::WorkKindByIndex(k)->Name()) return static_cast<uint8_t>(k);
    }
    return std::nullopt;
}

RPCHelpMan generatetoaddress()
{
    return RPCHelpMan{
        "generatetoaddress",
        "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks are generated."},
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address to send the newly generated coins to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{static_cast<int64_t>(DEFAULT_MAX_TRIES)}, "How many iterations to try."},
            {"work_kind", RPCArg::Type::STR, RPCArg::Default{"blake2b"}, "Work kind: blake2b, sha256d, fp8gym, or poseidon2"},
        },
        {RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated",
                   {
                       {RPCResult::Type::STR_HEX, "", "blockhash"},
                   }}},
        "\nGenerate 11 blocks to myaddress\n" + CliHelpExample("generatetoaddress", "11 \"myaddress\"") +
            "If you are using the wallet, you can get a new address to send the newly generated coins to with:\n" +
            CliHelpExample("getnewaddress", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{request.params[0].getInt<int>()};
            // A negative count widens with its sign: -1 allows 2^64 - 1 tries.
            const uint64_t max_tries{request.params[2].isNull()
                                         ? DEFAULT_MAX_TRIES
                                         : static_cast<uint64_t>(static_cast<int64_t>(request.params[2].getInt<int>()))};

            const CTxDestination destination{DecodeAddress(request.params[1].get_str())};
            if (!IsValidDestination(destination)) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");
            }
            EnsureCoinbaseOutputAllowed(ScriptForDestination(destination));

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            const CScript coinbase_script{ScriptForDestination(destination)};

            uint8_t work_kind{0};
            if (!request.params[3].isNull()) {
                const std::optional<uint8_t> kind{MiningWorkKindFromName(self.ArgValue<const std::string&>(3))};
                if (!kind) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "work_kind must be blake2b, sha256d, fp8gym, or poseidon2");
                }
                work_kind = *kind;
            }
            return generateBlocks(chainman, miner, coinbase_script, num_blocks, max_tries, work_kind);
        },
    };
}

RPCHelpMan generatetodescriptor()
{
    return RPCHelpMan{
        "generatetodescriptor",
        "Mine to a specified descriptor and return the block hashes.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks are generated."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The descriptor to send the newly generated coins to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{static_cast<int64_t>(DEFAULT_MAX_TRIES)}, "How many iterations to try."},
        },
        {RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated",
                   {
                       {RPCResult::Type::STR_HEX, "", "blockhash"},
                   }}},
        "\nGenerate 11 blocks to mydesc\n" + CliHelpExample("generatetodescriptor", "11 \"mydesc\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{self.ArgValue<int>(0)};
            const uint64_t max_tries{self.ArgValue<uint64_t>(2)};

            CScript coinbase_script;
            std::string error;
            if (!getScriptFromDescriptor(self.ArgValue<const std::string&>(1), coinbase_script, error)) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, error);
            }
            EnsureCoinbaseOutputAllowed(coinbase_script);

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            // Always the first work kind: this command has no argument to choose another.
            return generateBlocks(chainman, miner, coinbase_script, num_blocks, max_tries, /*work_kind=*/0);
        },
    };
}

/** The coinbase script generateblock pays: a descriptor's, else an address's. */
CScript GenerateBlockOutputScript(const std::string& output)
{
    CScript script;
    std::string error;
    // A text that parses as a descriptor but is refused by it has raised already: it is never
    // tried as an address.
    if (getScriptFromDescriptor(output, script, error)) return script;
    const CTxDestination destination{DecodeAddress(output)};
    if (!IsValidDestination(destination)) {
        throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address or descriptor");
    }
    return ScriptForDestination(destination);
}

/** generateblock's transactions, in the caller's order: mempool txids and raw transactions. */
std::vector<CTransactionRef> GenerateBlockTransactions(const UniValue& elements, const CTxMemPool& mempool)
{
    // The length of a txid written in hex.
    static constexpr size_t TXID_HEX_LENGTH{64};
    std::vector<CTransactionRef> txs;
    for (const UniValue& element : elements.get_array().get_values()) {
        const std::string& text{element.get_str()};
        if (text.size() == TXID_HEX_LENGTH && IsHexString(text)) {
            // Sixty-four hex digits always name a txid, never a raw transaction.
            CTransactionRef tx{mempool.get(Txid::FromUint256(*uint256::FromHex(text)))};
            if (!tx) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, strprintf("Transaction %s not in mempool.", text));
            txs.push_back(std::move(tx));
        } else {
            CMutableTransaction mtx;
            if (!DecodeTxHex(mtx, text, /*try_legacy=*/false, /*try_extended=*/true)) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR,
                                       strprintf("Transaction decode failed for %s. Make sure the tx has at least one input.", text));
            }
            txs.push_back(MakeTransactionRef(std::move(mtx)));
        }
    }
    return txs;
}

RPCHelpMan generateblock()
{
    return RPCHelpMan{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address or descriptor to send the newly generated coins to."},
            {"transactions", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {
                 {"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""},
             }},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                       {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "hex of generated block, only present when submit=false"},
                   }}},
        "\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
            CliHelpExample("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const CScript coinbase_script{GenerateBlockOutputScript(request.params[0].get_str())};
            EnsureCoinbaseOutputAllowed(coinbase_script);

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            const CTxMemPool& mempool{EnsureMemPool(node)};
            const std::vector<CTransactionRef> txs{GenerateBlockTransactions(request.params[1], mempool)};
            const bool process_new_block{request.params[2].isNull() ? true : request.params[2].get_bool()};

            ChainstateManager& chainman{EnsureChainman(node)};
            CBlock block;
            {
                // The tip must not move between building the block and checking it.
                LOCK(::cs_main);
                node::BlockAssembler::Options options;
                options.include_mempool_txs = false;
                options.coinbase_payout_script = coinbase_script;
                std::unique_ptr<interfaces::BlockTemplate> block_template{miner.createNewBlock(options)};
                if (!block_template) throw NonFatalCheckError("block_template", "./rpc/mining.cpp", 400, "operator()");
                block = block_template->getBlock();
                block_template.reset();
                if (block.vtx.size() != 1) throw NonFatalCheckError("block.vtx.size() == 1", "./rpc/mining.cpp", 405, "operator()");

                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                node::RegenerateWitnessCommitment(block, chainman);

                BlockValidationState state;
                if (!TestBlockValidity(state, chainman.GetParams(), chainman.ActiveChainstate(), block,
                                       chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock),
                                       /*check_pow=*/false, /*check_merkle_root=*/false)) {
                    throw MakeJsonRpcError(RPC_VERIFY_ERROR, strprintf("TestBlockValidity failed: %s", state.ToString()));
                }
            }

            std::shared_ptr<const CBlock> block_out;
            uint64_t max_tries{DEFAULT_MAX_TRIES};
            if (!solveBlock(chainman, block, max_tries, block_out, process_new_block) || !block_out) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Failed to make block.");
            }

            UniValue obj{UniValue::VOBJ};
            obj.pushKV("hash", block_out->GetHash().GetHex());
            if (!process_new_block) {
                DataStream block_ser;
                block_ser << TX_WITH_WITNESS(*block_out);
                obj.pushKV("hex", HexStr(block_ser));
            }
            return obj;
        },
    };
}

RPCHelpMan generate()
{
    return RPCHelpMan{
        "generate",
        "has been replaced by the -generate cli option. Refer to -help for more information.",
        {},
        {},
        "",
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            throw MakeJsonRpcError(RPC_METHOD_NOT_FOUND, self.ToString());
        },
    };
}

RPCHelpMan submitblock()
{
    return RPCHelpMan{
        "submitblock",
        "Attempts to submit new block to network.\nSee VEP 22 for the full protocol.",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"ignored"}, "dummy value, for compatibility with VEP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"Otherwise", RPCResult::Type::STR, "", "According to VEP22"},
        },
        CliHelpExample("submitblock", "\"mydata\"") + RpcHelpExample("submitblock", "\"mydata\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::shared_ptr<CBlock> blockptr{std::make_shared<CBlock>()};
            CBlock& block{*blockptr};
            if (!DecodeBlockHex(block, request.params[0].get_str())) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "Block decode failed");
            }

            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            {
                LOCK(cs_main);
                const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock)};
                if (pindex) chainman.AddWitnessNonceToCoinbase(block, pindex);
            }

            // Registered only for this call, so that it sees this block's check and no later one.
            const std::shared_ptr<submitblock_StateCatcher> catcher{std::make_shared<submitblock_StateCatcher>(GetBlockIdentity(block))};
            CHECK_NONFATAL(chainman.m_options.signals)->RegisterSharedValidationInterface(catcher);
            bool new_block{false};
            const bool accepted{chainman.ProcessNewBlock(blockptr, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block)};
            CHECK_NONFATAL(chainman.m_options.signals)->UnregisterSharedValidationInterface(catcher);

            if (!new_block && accepted) return "duplicate";
            if (!catcher->matched) return "inconclusive";
            return BlockValidationResultToJSON(catcher->captured_state);
        },
    };
}

RPCHelpMan submitheader()
{
    return RPCHelpMan{
        "submitheader",
        "Decode the given hexdata as a header and submit it as a candidate chain tip if valid.\nThrows when the header is invalid.",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded block header data"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", "None"}},
        CliHelpExample("submitheader", "\"aabbcc\"") + RpcHelpExample("submitheader", "\"aabbcc\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CBlockHeader header;
            if (!DecodeBlockHeaderHex(header, request.params[0].get_str())) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "Block header decode failed");
            }
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            {
                LOCK(cs_main);
                if (!chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                    throw MakeJsonRpcError(RPC_VERIFY_ERROR, "Must submit previous header (" + header.hashPrevBlock.GetHex() + ") first");
                }
                // A sha256d identity covers 80 bytes only: header acceptance would hand back the
                // known entry for a copy with another height, and null would claim a header the
                // node never took.
                const CBlockIndex* known{chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(header))};
                if (known && !HeaderMatchesEntry(header, *known)) {
                    throw MakeJsonRpcError(RPC_VERIFY_ERROR, "bad-header-mutated");
                }
            }

            BlockValidationState state;
            chainman.ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state, /*ppindex=*/nullptr, /*check_pow=*/true);
            if (state.IsValid()) return UniValue{};
            if (state.IsError()) throw MakeJsonRpcError(RPC_VERIFY_ERROR, state.ToString());
            throw MakeJsonRpcError(RPC_VERIFY_ERROR, state.GetRejectReason());
        },
    };
}

RPCHelpMan prioritisetransaction()
{
    return RPCHelpMan{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id."},
            {"priority_delta", RPCArg::Type::NUM, RPCArg::Default{0},
             "The priority to add or subtract.\n"
             "The transaction selection algorithm considers the tx as it would have a higher priority.\n"
             "(priority of a transaction is calculated: coinage * value_in_tokens / txsize)\n"},
            {"fee_delta", RPCArg::Type::NUM, RPCArg::Default{0},
             "The fee value (in tokens) to add (or subtract, if negative).\n"
             "Note, that this value is not a fee rate. It is a value to modify absolute fee of the TX.\n"
             "The fee is not actually paid, only the algorithm for selecting transactions into a block\n"
             "considers the transaction as it would have paid a higher (or lower) fee."},
        },
        {RPCResult{RPCResult::Type::BOOL, "", "Returns true"}},
        CliHelpExample("prioritisetransaction", "\"" + EXAMPLE_TXID + "\" 0.0 10000") +
            RpcHelpExample("prioritisetransaction", "\"" + EXAMPLE_TXID + "\", 0.0, 10000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            LOCK(::cs_main);
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};
            const double priority_delta{request.params[1].isNull() ? 0.0 : request.params[1].get_real()};
            const CAmount fee_delta{request.params[2].isNull() ? 0 : request.params[2].getInt<int64_t>()};

            CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            const CTransactionRef tx{mempool.get(txid)};
            // Any call counts, also one that only moves the priority: a standard-only pool keeps no
            // operator bias on a transaction with dust outputs.
            if (mempool.m_opts.require_standard && tx) {
                // The dynamic dust rate changes under the pool lock.
                const CFeeRate dust_relay_feerate{WITH_LOCK(mempool.cs_pool, return mempool.m_opts.dust_relay_feerate)};
                if (!DustOutputIndices(*tx, dust_relay_feerate).empty()) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Priority is not supported for transactions with dust outputs.");
                }
            }
            mempool.PrioritiseTransaction(txid, priority_delta, fee_delta);
            return true;
        },
    };
}

RPCHelpMan getprioritisedtransactions()
{
    return RPCHelpMan{
        "getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is present in mempool.",
        {},
        {RPCResult{RPCResult::Type::OBJ_USER_KEYS, "", "prioritisation keyed by txid",
                   {
                       {RPCResult::Type::OBJ, "<transactionid>", "",
                        {
                            {RPCResult::Type::NUM, "fee_delta", "transaction fee delta in tokens"},
                            {RPCResult::Type::BOOL, "in_mempool", "whether this transaction is currently in mempool"},
                            {RPCResult::Type::NUM, "modified_fee", /*optional=*/true,
                             "modified fee in tokens. Only returned if in_mempool=true"},
                            {RPCResult::Type::NUM, "priority_delta", /*optional=*/true,
                             "transaction coin-age priority delta"},
                        }},
                   }}},
        CliHelpExample("getprioritisedtransactions", "") + RpcHelpExample("getprioritisedtransactions", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            UniValue rpc_result{UniValue::VOBJ};
            for (const CTxMemPool::DeltaRecord& record : mempool.ListPrioritised()) {
                UniValue result_inner{UniValue::VOBJ};
                result_inner.pushKV("fee_delta", record.delta);
                result_inner.pushKV("in_mempool", record.in_mempool);
                if (record.in_mempool && record.modified_fee) result_inner.pushKV("modified_fee", *record.modified_fee);
                result_inner.pushKV("priority_delta", record.priority_delta);
                rpc_result.pushKV(record.txid.GetHex(), std::move(result_inner));
            }
            return rpc_result;
        },
    };
}

} // namespace

void RegisterMiningRPCs(RPCCommandTable& table)
{
    // Built on the first call and kept: the table holds plain pointers.
    static const CRPCCommand commands[]{
        {"mining", &getnetworkhashps},
        {"mining", &getmininginfo},
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

void submitblock_StateCatcher::BlockChecked(const CBlock& block, const BlockValidationState& state)
{
    if (GetBlockIdentity(block) != block_id) return;
    matched = true;
    captured_state = state;
}

UniValue BlockValidationResultToJSON(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    if (state.IsError()) throw MakeJsonRpcError(RPC_VERIFY_ERROR, state.ToString());
    if (state.IsInvalid()) {
        const std::string reason{state.GetRejectReason()};
        return reason.empty() ? "rejected" : reason;
    }
    // Only the three modes above exist today; kept for a mode added later.
    return "valid?";
}

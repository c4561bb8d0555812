// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain.h>

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <interfaces/mining.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>
#include <validationinterface.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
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

//! The hex of a 32-bit field's four little-endian wire bytes.
std::string BlockchainHexOfLE32(uint32_t value)
{
    const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return HexStr(bytes);
}

} // namespace

UniValue BlockHeaderToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const arith_uint256& pow_limit)
{
    // The entry is on the tip's chain below the tip exactly when the tip's ancestor one above it
    // has it as its parent.
    const CBlockIndex* next{tip.GetAncestor(blockindex.nHeight + 1)};
    int confirmations{-1};
    if (next != nullptr && next->pprev == &blockindex) {
        confirmations = tip.nHeight - blockindex.nHeight + 1;
    } else {
        next = nullptr;
        if (&tip == &blockindex) confirmations = 1;
    }

    UniValue result{UniValue::VOBJ};
    result.pushKV("hash", blockindex.GetBlockHash().GetHex());
    result.pushKV("confirmations", confirmations);
    result.pushKV("height", blockindex.nHeight);
    result.pushKV("version", blockindex.nVersion);
    result.pushKV("versionHex", strprintf("%08x", static_cast<uint32_t>(blockindex.nVersion)));
    result.pushKV("merkleroot", blockindex.hashMerkleRoot.GetHex());
    result.pushKV("time", int64_t{blockindex.nTime});
    result.pushKV("mediantime", blockindex.MedianTimePast());
    result.pushKV("nonce", uint64_t{blockindex.nNonce});
    result.pushKV("bits", strprintf("%08x", blockindex.nBits));
    result.pushKV("target", GetTarget(blockindex, pow_limit).GetHex());
    result.pushKV("difficulty", DifficultyFromBits(blockindex));
    result.pushKV("chainwork", blockindex.nChainWork.GetHex());
    result.pushKV("nTx", uint64_t{blockindex.nTx});
    if (blockindex.nTx != 0) {
        result.pushKV("txcount", uint64_t{blockindex.nTx});
    } else if (blockindex.fHeaderV2) {
        result.pushKV("txcount", uint64_t{blockindex.nTxCount});
    }
    result.pushKV("header_version", blockindex.fHeaderV2 ? 2 : 0);
    if (blockindex.fHeaderV2) {
        result.pushKV("nonce2", BlockchainHexOfLE32(blockindex.nNonce2));
        result.pushKV("nonce3", BlockchainHexOfLE32(blockindex.nNonce3));
        result.pushKV("extranonce", HexStr(blockindex.extraNonce));
        result.pushKV("time_offset", uint64_t{blockindex.nTimeOffset});
        result.pushKV("header_flags", int{blockindex.nHeaderFlags});
        result.pushKV("xor_key_mask_clear_bits", int{blockindex.nXorKeyMaskClearBits});
        result.pushKV("xor_key", HexStr(blockindex.xorKey));
        result.pushKV("mm_rhs", HexStr(blockindex.mmRhs));
    }
    if (blockindex.pprev != nullptr) result.pushKV("previousblockhash", blockindex.pprev->GetBlockHash().GetHex());
    if (next != nullptr) result.pushKV("nextblockhash", next->GetBlockHash().GetHex());
    return result;
}

uint64_t BlockWeightFromSizes(uint64_t stripped_size, uint64_t size)
{
    constexpr uint64_t max{std::numeric_limits<uint64_t>::max()};
    if (stripped_size > max / 3) ThrowArithOutOfBounds();
    const uint64_t tripled{stripped_size * 3};
    if (size > max - tripled) ThrowArithOutOfBounds();
    const uint64_t weight{size + tripled};
    if (weight >= (uint64_t{1} << 63)) ThrowArithOutOfBounds();
    return weight;
}

BlockSizes CountBlockSizes(const CBlock& block)
{
    BlockSizes sizes;
    sizes.stripped_size = block.SerializeSize(TX_NO_WITNESS);
    sizes.size = block.SerializeSize(TX_WITH_WITNESS);
    sizes.weight = BlockWeightFromSizes(sizes.stripped_size, sizes.size);
    return sizes;
}

void RequireBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool undo)
{
    AssertLockHeld(cs_main);
    const uint32_t flag{undo ? uint32_t{BLOCK_HAVE_UNDO} : uint32_t{BLOCK_HAVE_DATA}};
    if (blockindex.nStatus & flag) return;
    if (blockman.BlockDataMissing(blockindex)) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, strprintf("%s not available (pruned data)", undo ? "Undo data" : "Block"));
    }
    throw MakeJsonRpcError(RPC_MISC_ERROR, undo ? "Undo data not available" : "Block not available (not fully downloaded)");
}

UniValue BlockToJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const arith_uint256& pow_limit)
{
    UniValue result{BlockHeaderToJSON(tip, blockindex, pow_limit)};
    const BlockSizes sizes{CountBlockSizes(block)};
    result.pushKV("strippedsize", sizes.stripped_size);
    result.pushKV("size", sizes.size);
    result.pushKV("weight", sizes.weight);

    UniValue txs{UniValue::VARR};
    switch (verbosity) {
    case TxVerbosity::SHOW_IDS_ONLY:
        for (const CTransactionRef& tx : block.vtx) txs.push_back(tx->GetHash().GetHex());
        break;
    case TxVerbosity::SHOW_DETAILS:
    case TxVerbosity::SHOW_PREVOUTS: {
        CBlockUndo block_undo;
        bool have_undo{false};
        if (!WITH_LOCK(cs_main, return blockman.BlockDataMissing(blockindex))) {
            const bool undo_flagged{WITH_LOCK(cs_main, return (blockindex.nStatus & BLOCK_HAVE_UNDO) != 0)};
            if (undo_flagged) {
                if (!blockman.ReadBlockUndo(block_undo, blockindex)) {
                    throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to "
                                                               "disk corruption or a conflict with a pruning event.");
                }
                have_undo = true;
            }
        }
        for (size_t i{0}; i < block.vtx.size(); ++i) {
            // The coinbase spends nothing; every later transaction has its record one place earlier.
            const CTxUndo* tx_undo{have_undo && i > 0 ? &block_undo.vtxundo.at(i - 1) : nullptr};
            UniValue tx_json{UniValue::VOBJ};
            TxToUniv(*block.vtx[i], /*block_id=*/uint256{}, tx_json, /*with_hex=*/true, tx_undo, verbosity);
            txs.push_back(std::move(tx_json));
        }
        break;
    }
    }
    result.pushKV("tx", std::move(txs));
    return result;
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

//! The version-2 keys and the two links of a header object, shared by both block commands.
std::vector<RPCResult> BlockchainHeaderTailDoc()
{
    return {
        {RPCResult::Type::NUM, "txcount", /*optional=*/true,
         "The number of transactions in the block; for entries where only the header has been seen this is the count "
         "committed in the v2 header, and it is omitted when unknown"},
        {RPCResult::Type::NUM, "header_version", "2 for a BLAKE2b v2 header, 0 otherwise"},
        {RPCResult::Type::STR_HEX, "nonce2", /*optional=*/true, "The second nonce, as its little-endian bytes (only present for v2 headers)"},
        {RPCResult::Type::STR_HEX, "nonce3", /*optional=*/true, "The third nonce, as its little-endian bytes (only present for v2 headers)"},
        {RPCResult::Type::STR_HEX, "extranonce", /*optional=*/true, "The 16 extranonce bytes (only present for v2 headers)"},
        {RPCResult::Type::NUM, "time_offset", /*optional=*/true, "The time offset (only present for v2 headers)"},
        {RPCResult::Type::NUM, "header_flags", /*optional=*/true, "The header flags (only present for v2 headers)"},
        {RPCResult::Type::NUM, "xor_key_mask_clear_bits", /*optional=*/true,
         "The number of high bits cleared in the proof-of-work XOR mask (only present for v2 headers)"},
        {RPCResult::Type::STR_HEX, "xor_key", /*optional=*/true, "The 16 proof-of-work XOR key bytes (only present for v2 headers)"},
        {RPCResult::Type::STR_HEX, "mm_rhs", /*optional=*/true, "The 32 merge-mining hook bytes (only present for v2 headers)"},
        {RPCResult::Type::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
        {RPCResult::Type::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
    };
}

std::vector<RPCResult> BlockchainHeaderFieldsDoc()
{
    return {
        {RPCResult::Type::NUM_TIMESTAMP, "time", "The block time expressed in UNIX epoch time"},
        {RPCResult::Type::NUM_TIMESTAMP, "mediantime", "The median block time expressed in UNIX epoch time"},
        {RPCResult::Type::NUM, "nonce", "The nonce"},
        {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
        {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
        {RPCResult::Type::NUM, "difficulty", "The difficulty"},
    };
}

RPCHelpMan getblockheader()
{
    std::vector<RPCResult> keys{
        {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
        {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
        {RPCResult::Type::NUM, "height", "The block height or index"},
        {RPCResult::Type::NUM, "version", "The block version"},
        {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
        {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
    };
    for (RPCResult& r : BlockchainHeaderFieldsDoc()) keys.push_back(std::move(r));
    keys.push_back({RPCResult::Type::STR_HEX, "chainwork", "Expected number of hashes required to produce the current chain"});
    keys.push_back({RPCResult::Type::NUM, "nTx", "The number of transactions in the block, or 0 if only the block header is available (DEPRECATED)"});
    for (RPCResult& r : BlockchainHeaderTailDoc()) keys.push_back(std::move(r));
    return RPCHelpMan{
        "getblockheader",
        "\nIf verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{true}, "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true", RPCResult::Type::OBJ, "", "", std::move(keys)},
            RPCResult{"for verbose=false", RPCResult::Type::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        CliHelpExample("getblockheader", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"") +
            RpcHelpExample("getblockheader", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The messages name "hash", as they always have, although the argument is "blockhash".
            const uint256 hash{ParseHashValue(request.params[0], "hash")};
            const bool verbose{request.params[1].isNull() ? true : request.params[1].get_bool()};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const CBlockIndex* blockindex;
            const CBlockIndex* tip;
            {
                LOCK(cs_main);
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
            }
            if (blockindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            if (!verbose) {
                DataStream header_bytes;
                header_bytes << blockindex->GetBlockHeader();
                return HexStr(header_bytes);
            }
            return BlockHeaderToJSON(*CHECK_NONFATAL(tip), *blockindex, chainman.GetConsensus().nPowLimit);
        }};
}

//! The documentation of a verbosity-3 input, built once: it lists every output type name.
const std::vector<RPCResult>& BlockchainPrevoutVinDoc()
{
    static const std::vector<RPCResult> doc{
        {RPCResult::Type::ELLIPSIS, "", "The same output as verbosity = 2"},
        {RPCResult::Type::OBJ, "prevout", "(Only if undo information is available)",
         {
             {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
             {RPCResult::Type::NUM, "height", "The height of the prevout"},
             {RPCResult::Type::AMOUNT, "value", "The value in COIN"},
             {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
         }},
    };
    return doc;
}

RPCHelpMan getblock()
{
    std::vector<RPCResult> keys{
        {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
        {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
        {RPCResult::Type::NUM, "size", "The block size"},
        {RPCResult::Type::NUM, "strippedsize", "The block size excluding witness data"},
        {RPCResult::Type::NUM, "weight", "The block weight as defined in VEP 141"},
        {RPCResult::Type::NUM, "height", "The block height or index"},
        {RPCResult::Type::NUM, "version", "The block version"},
        {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
        {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
        {RPCResult::Type::ARR, "tx", "The transaction ids", {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
    };
    for (RPCResult& r : BlockchainHeaderFieldsDoc()) keys.push_back(std::move(r));
    keys.push_back({RPCResult::Type::STR_HEX, "chainwork", "Expected number of hashes required to produce the chain up to this block (in hex)"});
    keys.push_back({RPCResult::Type::NUM, "nTx", "The number of transactions in the block, or 0 if only the block header is available (DEPRECATED)"});
    for (RPCResult& r : BlockchainHeaderTailDoc()) keys.push_back(std::move(r));
    return RPCHelpMan{
        "getblock",
        "\nIf verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each transaction, "
        "including prevout information for inputs (only for unpruned blocks in the current best chain).\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 for JSON object "
             "with transaction data including prevout information for inputs",
             RPCArgOpts{.no_type_check = true}},
        },
        {
            RPCResult{"for verbosity = 0", RPCResult::Type::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'"},
            RPCResult{"for verbosity = 1", RPCResult::Type::OBJ, "", "", std::move(keys)},
            RPCResult{"for verbosity = 2", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::ARR, "tx", "",
                           {
                               {RPCResult::Type::OBJ, "", "",
                                {
                                    {RPCResult::Type::ELLIPSIS, "",
                                     "The transactions in the format of the getrawtransaction RPC. Different from verbosity = 1 \"tx\" result"},
                                    {RPCResult::Type::NUM, "fee", /*optional=*/true,
                                     "The transaction fee in COIN, omitted if block undo data is not available"},
                                }},
                           }},
                      }},
            RPCResult{"for verbosity = 3", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 2"},
                          {RPCResult::Type::ARR, "tx", "",
                           {
                               {RPCResult::Type::OBJ, "", "",
                                {
                                    {RPCResult::Type::ARR, "vin", "",
                                     {
                                         {RPCResult::Type::OBJ, "", "", BlockchainPrevoutVinDoc()},
                                     }},
                                }},
                           }},
                      }},
        },
        CliHelpExample("getblock", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"") +
            RpcHelpExample("getblock", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            const int verbosity{ParseVerbosityArg(request.params[1], /*default_verbosity=*/1, /*allow_bool=*/true)};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            node::BlockManager& blockman{chainman.m_blockman};

            const CBlockIndex* blockindex;
            const CBlockIndex* tip;
            {
                LOCK(cs_main);
                blockindex = blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
                if (blockindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }
            FlatFilePos pos;
            {
                LOCK(cs_main);
                RequireBlockDataAvailable(blockman, *blockindex, /*undo=*/false);
                pos = FlatFilePos{blockindex->nFile, blockindex->nDataOffset};
            }

            // Read without the lock: a prune in between makes the read fail, not the node.
            std::vector<std::byte> bytes;
            if (!blockman.ReadRawBlock(bytes, pos)) throw MakeJsonRpcError(RPC_MISC_ERROR, "Block not found on disk");
            if (verbosity <= 0) return HexStr(bytes);

            // Damaged bytes fail here with the stream's own text; vectors grow only as data arrives.
            CBlock block;
            DataStream stream{std::span<const std::byte>{bytes}};
            stream >> TX_WITH_WITNESS(block);

            TxVerbosity tx_verbosity{TxVerbosity::SHOW_PREVOUTS};
            if (verbosity == 1) {
                tx_verbosity = TxVerbosity::SHOW_IDS_ONLY;
            } else if (verbosity == 2) {
                tx_verbosity = TxVerbosity::SHOW_DETAILS;
            }
            return BlockToJSON(blockman, block, *CHECK_NONFATAL(tip), *blockindex, tx_verbosity, chainman.GetConsensus().nPowLimit);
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
    std::string levels;
    for (const std::string& line : CheckLevelDescriptions()) levels += (levels.empty() ? "- " : "\n- ") + line;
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
        {"blockchain", &getblock},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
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

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain.h>

#include <arith_uint256.h>
#include <blockfilter.h>
#include <chain.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <deploymentinfo.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <interfaces/mining.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain_prune.h>
#include <rpc/blockchain_scan.h>
#include <rpc/blockchain_snapshot.h>
#include <rpc/blockchain_stats.h>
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
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// Answers the blockchain commands of the RPC server. A command function returns a help object that
// holds the documentation and a lambda, and the lambda does the work when a call arrives. A
// typical call parses its arguments, takes the chainstate manager from the request context, looks
// up index entries under cs_main and turns them into JSON; block and undo files are read after
// that lock is released. The block index and the active chain are the state that the commands
// share, so pointers and figures that must agree are taken in one hold. RegisterBlockchainRPCs
// enters the commands into the server's table.
double DifficultyFromBits(const CBlockIndex& blockindex)
{
    // The compact form keeps a size in its top byte and a mantissa in the low 24 bits. A mantissa
    // of zero would divide by zero below, so it is answered with 0.0.
    const uint32_t mantissa{blockindex.nBits & 0x00ffffffu};
    if (mantissa == 0) return 0.0;
    int exponent{static_cast<int>(blockindex.nBits >> 24)};
    // Difficulty 1 is the target with mantissa 0xffff (65535) and size 29, so the ratio of
    // mantissas is the difficulty for an entry whose size is 29. The loops then correct for any
    // other size.
    double difficulty{65535.0 / static_cast<double>(mantissa)};
    // A size one smaller means a target 256 times smaller, thus a difficulty 256 times larger. For
    // nBits 0x1b0404cb the mantissa is 263371 and the size 27: 65535 / 263371 is about 0.2488, and
    // two rounds of 256 bring it to about 16307.42.
    while (exponent < 29) {
        difficulty *= 256.0;
        ++exponent;
    }
    // Sizes above 29 stand for targets easier than difficulty 1, so the result falls by 256 per
    // step and may be well below 1. At most one of the two loops runs.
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
    // The shifts take the lowest byte first, whatever the byte order of the machine. The value
    // 0x01020304 gives the bytes 04 03 02 01 and the text "04030201", where "%08x" would print
    // "01020304".
    const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return HexStr(bytes);
}

} // namespace

// Builds the header object from index entries alone, without a disk read, so it also works for a
// block whose data is pruned or was not downloaded. Confirmations and the next hash are relative
// to the given tip, which the caller should take in the same hold of cs_main as the entry.
// BlockToJSON starts from this object and appends to it.
UniValue BlockHeaderToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex, const arith_uint256& pow_limit)
{
    // The entry is on the tip's chain below the tip exactly when the tip's ancestor one above it
    // has it as its parent.
    const CBlockIndex* next{tip.GetAncestor(blockindex.nHeight + 1)};
    // Stays at -1 for an entry that is not on the tip's chain.
    int confirmations{-1};
    if (next != nullptr && next->pprev == &blockindex) {
        // Both ends count: with the tip at height 100, a block at height 98 has 100 - 98 + 1 = 3
        // confirmations. The parent test is what proves membership, because a block on a side
        // branch also has an ancestor of the tip one height above it.
        confirmations = tip.nHeight - blockindex.nHeight + 1;
    } else {
        // The ancestor found belongs to another branch, so it must be dropped here or it would be
        // reported below as this block's "nextblockhash". The tip itself also lands here, since
        // nothing on its chain is above it, and gets its single confirmation from the next line.
        next = nullptr;
        if (&tip == &blockindex) confirmations = 1;
    }

    UniValue result{UniValue::VOBJ};
    result.pushKV("hash", blockindex.GetBlockHash().GetHex());
    result.pushKV("confirmations", confirmations);
    result.pushKV("height", blockindex.nHeight);
    result.pushKV("version", blockindex.nVersion);
    // The cast makes a negative version print as its eight two's-complement digits; a version of
    // -1 becomes "ffffffff".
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
    // A transaction count of zero in the entry means that only the header has been seen. Then the
    // count committed in a version-2 header is used for "txcount", and for other headers the key
    // is left out rather than shown as 0. "nTx" above is written in either case, so the two can
    // differ.
    if (blockindex.nTx != 0) {
        result.pushKV("txcount", uint64_t{blockindex.nTx});
    } else if (blockindex.fHeaderV2) {
        result.pushKV("txcount", uint64_t{blockindex.nTxCount});
    }
    result.pushKV("header_version", blockindex.fHeaderV2 ? 2 : 0);
    // These keys exist for version-2 headers only, and BlockchainHeaderTailDoc marks them optional
    // for that reason. A key added here needs an entry there as well.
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
    // Missing for the genesis block, which has no parent. The next hash is likewise missing for
    // the tip and for blocks off its chain.
    if (blockindex.pprev != nullptr) result.pushKV("previousblockhash", blockindex.pprev->GetBlockHash().GetHex());
    if (next != nullptr) result.pushKV("nextblockhash", next->GetBlockHash().GetHex());
    return result;
}

// Computes three times the stripped size plus the full size, so witness bytes count once and other
// bytes four times. A stripped size of 200 and a full size of 300 give 600 + 300 = 900.
uint64_t BlockWeightFromSizes(uint64_t stripped_size, uint64_t size)
{
    constexpr uint64_t max{std::numeric_limits<uint64_t>::max()};
    // Unsigned arithmetic wraps silently, so each step is tested before it is done: first the
    // multiplication by 3, then the addition. Testing the finished sum would come too late, as a
    // wrapped value can look ordinary.
    if (stripped_size > max / 3) ThrowArithOutOfBounds();
    const uint64_t tripled{stripped_size * 3};
    if (size > max - tripled) ThrowArithOutOfBounds();
    const uint64_t weight{size + tripled};
    // The sum fits 64 bits at this point, but results of 2^63 and above are refused too, which
    // keeps the weight within the range of a signed 64-bit integer.
    if (weight >= (uint64_t{1} << 63)) ThrowArithOutOfBounds();
    return weight;
}

// Serializes the block twice for its lengths, once without and once with witness data. For a block
// without any witness data both lengths are equal and the weight is four times the size.
BlockSizes CountBlockSizes(const CBlock& block)
{
    BlockSizes sizes;
    sizes.stripped_size = block.SerializeSize(TX_NO_WITNESS);
    sizes.size = block.SerializeSize(TX_WITH_WITNESS);
    sizes.weight = BlockWeightFromSizes(sizes.stripped_size, sizes.size);
    return sizes;
}

// Returns quietly when the entry has the wanted kind of data and throws an RPC error otherwise.
// The caller must hold cs_main, which guards the status bits. The answer holds only while the lock
// does: a caller that lets go before reading the file must still handle a failed read.
void RequireBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool undo)
{
    AssertLockHeld(cs_main);
    // Block data and undo data have separate flags, since a block can be stored before it is
    // connected and has no undo data until then.
    const uint32_t flag{undo ? uint32_t{BLOCK_HAVE_UNDO} : uint32_t{BLOCK_HAVE_DATA}};
    if (blockindex.nStatus & flag) return;
    // With the flag absent, this separates data that was pruned from data that was never there, so
    // that the user learns which of the two applies.
    if (blockman.BlockDataMissing(blockindex)) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, strprintf("%s not available (pruned data)", undo ? "Undo data" : "Block"));
    }
    throw MakeJsonRpcError(RPC_MISC_ERROR, undo ? "Undo data not available" : "Block not available (not fully downloaded)");
}

// Resolves an argument that may be either a height or a hash. A height is looked up on the active
// chain only, while a hash can find any entry of the block index, including one on a side branch
// or one with just its header. Callers that need the block's place or its data must check that
// themselves.
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    LOCK(cs_main);
    const CChain& active_chain{chainman.ActiveChain()};
    // The JSON type decides, not the text: the number 100 is a height, while the string "100" goes
    // down the hash path.
    if (param.isNum()) {
        const int height{param.getInt<int>()};
        if (height < 0) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Target block height %d is negative", height));
        }
        const int tip_height{active_chain.Height()};
        // With the tip at height 100, heights 0 to 100 are accepted and 101 is refused. The tip
        // height is read once under the lock, so the test, the message and the lookup agree.
        if (height > tip_height) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Target block height %d after current tip %d", height, tip_height));
        }
        return active_chain[height];
    }
    const uint256 hash{ParseHashValue(param, "hash_or_height")};
    const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(hash)};
    if (pindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return pindex;
}

// Turns the status of a failed read into an error object. It returns the object instead of
// throwing, so callers write "throw BlockReadError(...)" and the compiler sees that the path ends
// there.
UniValue BlockReadError(const node::BlockManager& blockman, const CBlockIndex& blockindex, node::BlockReadStatus status)
{
    if (status != node::BlockReadStatus::DAMAGED) return MakeJsonRpcError(RPC_MISC_ERROR, "Block not found on disk");
    // The file number is read under cs_main. The offset is 0 because the position serves just to
    // name the file, and the message carries the bare file name without its directory.
    const FlatFilePos pos{WITH_LOCK(cs_main, return FlatFilePos(blockindex.nFile, 0))};
    return MakeJsonRpcError(RPC_MISC_ERROR, strprintf("Block damaged on disk (%s)", fs::PathToString(blockman.BlockFileName(pos).filename())));
}

// Checks under the lock that the data should exist, then reads the file without it. The check
// comes first because it can tell a pruned block from one that was not downloaded, whereas a
// failed read can only say that the block is missing or damaged.
CBlock ReadBlockOrThrow(node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    WITH_LOCK(cs_main, RequireBlockDataAvailable(blockman, blockindex, /*undo=*/false));
    // Read without the lock: a prune in between makes the read fail, not the node.
    CBlock block;
    // Looked at only after a failed read, to choose between the two messages of BlockReadError.
    node::BlockReadStatus status;
    if (!blockman.ReadBlock(block, blockindex, /*low_priority=*/false, &status)) throw BlockReadError(blockman, blockindex, status);
    return block;
}

// Gives the spent outputs of a block, or throws when they are absent or unreadable. The block
// itself is needed too, because the undo record is read against it. An empty result therefore
// means the genesis block or a block whose transactions spend nothing besides the coinbase.
CBlockUndo ReadUndoOrThrow(node::BlockManager& blockman, const CBlockIndex& blockindex, const CBlock& block)
{
    // The genesis block spends nothing and never gets an undo record.
    if (blockindex.nHeight == 0) return CBlockUndo{};
    WITH_LOCK(cs_main, RequireBlockDataAvailable(blockman, blockindex, /*undo=*/true));
    CBlockUndo undo;
    if (!blockman.ReadBlockUndo(undo, blockindex, block)) throw MakeJsonRpcError(RPC_MISC_ERROR, "Can't read undo data from disk");
    return undo;
}

// Extends the header object with sizes and transactions. The block must be the one that the entry
// describes, because nothing here compares the two. Undo data that is pruned or was never written
// is not an error and merely leaves out what depends on it, but undo data that is flagged as
// present and can't be read makes the call throw.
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
    // Ids need nothing but the block, so this case never touches the undo file.
    case TxVerbosity::SHOW_IDS_ONLY:
        for (const CTransactionRef& tx : block.vtx) txs.push_back(tx->GetHash().GetHex());
        break;
    case TxVerbosity::SHOW_DETAILS:
    case TxVerbosity::SHOW_PREVOUTS: {
        CBlockUndo block_undo;
        bool have_undo{false};
        // Two quiet ways to go on without undo data: the block was pruned, or it has no undo flag,
        // as with a block that was never connected. The transactions are then listed without the
        // figures that need spent outputs, such as the fee.
        if (!WITH_LOCK(cs_main, return blockman.BlockDataMissing(blockindex))) {
            const bool undo_flagged{WITH_LOCK(cs_main, return (blockindex.nStatus & BLOCK_HAVE_UNDO) != 0)};
            // The file is read after the lock is released, so a prune can remove it between the
            // flag test and the read. That is why the message names a pruning event as a possible
            // cause besides disk corruption.
            if (undo_flagged) {
                // Undo data that does not fit the block is damage, answered as such, never shown.
                if (!blockman.ReadBlockUndo(block_undo, blockindex, block)) {
                    throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to "
                                                               "disk corruption or a conflict with a pruning event.");
                }
                have_undo = true;
            }
        }
        // In a block of three transactions the undo data has two records: transaction 1 uses
        // record 0 and transaction 2 uses record 1. The at() call throws if a record is missing
        // instead of reading past the end.
        for (size_t i{0}; i < block.vtx.size(); ++i) {
            // The coinbase spends nothing; every later transaction has its record one place earlier.
            const CTxUndo* tx_undo{have_undo && i > 0 ? &block_undo.vtxundo.at(i - 1) : nullptr};
            UniValue tx_json{UniValue::VOBJ};
            // One helper serves both detailed levels; the verbosity passed on decides whether
            // spent outputs are shown for the inputs. Without undo data it gets a null pointer, as
            // it does for the coinbase.
            TxToUniv(*block.vtx[i], /*block_id=*/uint256{}, tx_json, /*with_hex=*/true, tx_undo, verbosity);
            txs.push_back(std::move(tx_json));
        }
        break;
    }
    }
    // The list is added last and moved, since with full transactions it can be very large.
    result.pushKV("tx", std::move(txs));
    return result;
}

namespace {

// The result is a height and not a number of blocks: a chain of three blocks, with genesis at 0,
// answers 2.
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

// The counterpart of getblock's lookup: height in, hash out, for the active chain only.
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
            // One hold covers the range test and the lookup. If the lock were released in between,
            // a reorganization could shorten the chain and the height could then be past its end.
            LOCK(cs_main);
            const CChain& active_chain{chainman.ActiveChain()};
            const int height{request.params[0].getInt<int>()};
            // The test must come before the lookup, whose result is dereferenced at once and has
            // no null check of its own. With the tip at 100, both -1 and 101 are refused.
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
            // Uses the tip's own nBits, so the answer describes the latest block and not the one
            // to be mined next. A missing tip ends the call with an error instead of a null
            // dereference.
            return DifficultyFromBits(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        }};
}

//! The version-2 keys and the two links of a header object, shared by both block commands.
std::vector<RPCResult> BlockchainHeaderTailDoc()
{
    // The optional marks follow the conditions in BlockHeaderToJSON: the version-2 keys depend on
    // the header form, "txcount" on whether a count is known, and the two links on the neighbours
    // that exist. Change both places together, or the help no longer matches the reply.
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

// These keys sit between command-specific ones in the help of getblock and getblockheader, so they
// are kept apart from the tail. Both functions return a fresh vector, which lets the callers move
// the entries out.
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
    // The key list is put together in steps because it mixes shared and own entries in the order
    // in which BlockHeaderToJSON writes them.
    std::vector<RPCResult> keys{
        {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
        {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
        {RPCResult::Type::NUM, "height", "The block height or index"},
        {RPCResult::Type::NUM, "version", "The block version"},
        {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
        {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
    };
    // The loop keeps the returned temporary vector alive until it ends, so moving its entries out
    // is fine. The same pattern is used for the tail and in getblock.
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
            // A missing argument must be tested for first, as get_bool throws on anything that is
            // not a boolean, null included.
            const bool verbose{request.params[1].isNull() ? true : request.params[1].get_bool()};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const CBlockIndex* blockindex;
            const CBlockIndex* tip;
            {
                // The entry and the tip are taken in one hold so that the confirmations describe a
                // single moment. The rest works on the pointers after the lock is released, and a
                // block that arrives meanwhile does not change the tip used here.
                LOCK(cs_main);
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
            }
            if (blockindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            if (!verbose) {
                // The header is rebuilt from the index entry and not read from the block file, so
                // the hex form is available for pruned blocks and for entries that have only a
                // header.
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

// Offers one block at four levels of detail. Level 0 passes on the stored bytes, and the higher
// levels decode the block and leave the layout to BlockToJSON. Unlike getblockheader, it needs the
// block file, so it fails for pruned blocks and for those that are known by header alone.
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
            // Accepts a boolean as well as a number, which is why the argument is declared without
            // a type check: the generic check for a number would refuse true and false before this
            // line is reached.
            const int verbosity{ParseVerbosityArg(request.params[1], /*default_verbosity=*/1, /*allow_bool=*/true)};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            node::BlockManager& blockman{chainman.m_blockman};

            const CBlockIndex* blockindex;
            const CBlockIndex* tip;
            {
                // The tip is fixed here together with the entry. Confirmations further down are
                // counted from it, even if the chain moves on while the file is being read.
                LOCK(cs_main);
                blockindex = blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
                if (blockindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }
            // Asked before the read so that a pruned or not yet downloaded block gets its own
            // message instead of a general read failure.
            WITH_LOCK(cs_main, RequireBlockDataAvailable(blockman, *blockindex, /*undo=*/false));

            // Read without the lock: a prune in between makes the read fail, not the node. Either
            // form is checked to be this block, transactions included, before it is given out.
            node::BlockReadStatus status;
            // Negative values count as 0. The bytes are sent as they are stored, without building
            // a CBlock and serializing it again.
            if (verbosity <= 0) {
                std::vector<std::byte> bytes;
                if (!blockman.ReadRawBlock(bytes, *blockindex, /*low_priority=*/false, &status)) {
                    throw BlockReadError(blockman, *blockindex, status);
                }
                return HexStr(bytes);
            }
            CBlock block;
            if (!blockman.ReadBlock(block, *blockindex, /*low_priority=*/false, &status)) throw BlockReadError(blockman, *blockindex, status);

            // The most detailed level is the default, so 3 and any larger number give the same
            // reply. Only 1 and 2 are singled out below.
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

// Marks a block invalid and then moves the node to the best chain that is left. An unknown hash
// and a failure during the work are reported with different error codes. The caller must not hold
// cs_main across this call, since the two long steps take and release it themselves.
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
    // Invalidation only disconnects, so without this step the node would stay on the shortened
    // chain even when a better valid branch exists. The same state object is passed to both steps,
    // so the single test that follows reports a failure of either.
    if (state.IsValid()) (void)chainstate.ActivateBestChain(state);
    if (!state.IsValid()) throw MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
}

// Undoes an invalidation: failure marks are removed under the lock, and the chain is then
// activated without it. Activation is a separate step because clearing marks makes blocks eligible
// again but connects none of them.
void ReconsiderBlockByHash(ChainstateManager& chainman, const uint256& block_hash)
{
    {
        LOCK(cs_main);
        CBlockIndex* pblockindex{chainman.m_blockman.LookupBlockIndex(block_hash)};
        if (!pblockindex) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
        // The marks go first and the best header is worked out second, in the same hold. In the
        // other order the best header would be chosen while the branch still counted as failed.
        chainman.ActiveChainstate().ClearBlockFailureFlags(pblockindex);
        chainman.RecomputeBestHeader();
    }
    // Declared after the lock's scope has ended, together with the activation, which takes cs_main
    // on its own. A block that proves invalid again during activation does not have to show up
    // here; the test covers what the state reports.
    BlockValidationState state;
    (void)chainman.ActiveChainstate().ActivateBestChain(state);
    if (!state.IsValid()) throw MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
}

namespace {

/** A wait's timeout argument in milliseconds, 0 for none. */
int BlockWaitTimeoutArg(const UniValue& value)
{
    // A missing argument means no timeout, just like an explicit 0. The value must fit an int, so
    // the longest finite wait is 2147483647 ms, or almost 25 days.
    const int timeout{value.isNull() ? 0 : value.getInt<int>()};
    if (timeout < 0) throw MakeJsonRpcError(RPC_MISC_ERROR, "Negative timeout");
    return timeout;
}

// The one reply form of the three wait commands, matching BlockWaitResultDoc. It does not say
// whether the wait succeeded, so a client has to compare the hash or height with what it asked
// for.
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
    // Fixed once, on a clock that changes of the system time do not affect, so several tip changes
    // can't stretch the total wait. With a timeout of 0 this moment has already passed, but it is
    // then never consulted.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout_ms}};
    // The condition is tested before the first wait, so a tip that already matches is returned at
    // once.
    while (!done(current)) {
        double remaining{std::numeric_limits<double>::max()};
        // With a timeout of 1000 ms and a tip change after 400 ms that does not match, the next
        // wait gets about 600 ms. Passing the full timeout again would restart the limit with each
        // new block.
        if (timeout_ms > 0) {
            const auto now{std::chrono::steady_clock::now()};
            if (now >= deadline) break;
            remaining = std::chrono::duration<double, std::milli>{deadline - now}.count();
        }
        // The wait is tied to the hash last seen, so a change that happened after that tip was
        // read ends it immediately and is not missed.
        const std::optional<interfaces::BlockRef> next{miner.waitTipChanged(current.hash, remaining)};
        // An empty result means there is no new tip to look at, so the loop stops with the last
        // one. The caller gets an ordinary block back and no error.
        if (!next) break;
        current = *next;
    }
    return current;
}

const char* const BLOCK_WAIT_CLIENT_ADVICE{
    "Make sure to use no RPC timeout (-rpcclienttimeout=0)"};

// Needs a single wait and not the loop of WaitForTipMatching, because any change of tip is good
// enough.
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
            // Read before the wait for two reasons: it is the starting point when the caller names
            // none, and it is the answer when the wait brings nothing.
            interfaces::BlockRef current{*CHECK_NONFATAL(miner.getTip())};
            // A client that passes the tip it saw last does not miss a block that arrived between
            // two of its calls: if the chain has already moved away from that hash, there is a
            // difference right away. Without the argument, only changes after this call began
            // count.
            const uint256 tip_hash{request.params[1].isNull() ? current.hash : ParseHashValue(request.params[1], "current_tip")};
            // 0 waits as long as the mining interface allows, which it caps at 100 years.
            const std::optional<interfaces::BlockRef> block{
                miner.waitTipChanged(tip_hash, timeout == 0 ? std::numeric_limits<double>::max() : double(timeout))};
            // An empty result leaves the tip from the start of the call in place, so the reply is
            // complete in every case.
            if (block) current = *block;
            return BlockWaitReply(current);
        }};
}

// Looks at tips only. The wait ends when the wanted block is itself the tip that was seen; a block
// that already lies below the tip does not match, and the call then runs until its timeout or an
// interruption.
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
            // Arguments are parsed before the node's parts are fetched, so a bad hash or a
            // negative timeout is reported without any waiting.
            const int timeout{BlockWaitTimeoutArg(request.params[1])};
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            const interfaces::BlockRef current{*CHECK_NONFATAL(miner.getTip())};
            return BlockWaitReply(WaitForTipMatching(miner, current, timeout,
                                                     [&](const interfaces::BlockRef& block) { return block.hash == hash; }));
        }};
}

// Ends when the tip is at the height or above it. The comparison is not for equality because the
// tip can pass several heights between two looks: waiting for 100 from a tip at 98 also ends if
// the next tip seen is 101. A reached height is answered at once.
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

// Lets a client, mostly a test, be sure that the effects of earlier blocks have reached the
// subscribers. Notifications queued after the call began are not waited for.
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

namespace {
/** Runs a user's invalidateblock, reconsiderblock or preciousblock, refused while a rollback dump has
 *  the chain rolled back: the dump's end would undo it. */
void RunUnlessRollbackDump(ChainstateManager& chainman, const std::function<void()>& edit)
{
    // A false result means that the edit was refused, and this is turned into an error, so code
    // after this function can rely on the edit having run. Errors that the edit throws are its own
    // and are not translated here.
    if (!chainman.RunUnlessTemporarilyRolledBack(edit)) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, "A rollback dump is in progress: dumptxoutset has rolled the chain back for a while "
                                               "and would undo this when it ends. Try again once it has finished.");
    }
}
} // namespace

RPCHelpMan invalidateblock()
{
    return RPCHelpMan{
        "invalidateblock",
        "\nPermanently marks a block as invalid, as if it violated a consensus rule.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to mark as invalid"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("invalidateblock", "\"" + EXAMPLE_BLOCKHASH + "\"") + RpcHelpExample("invalidateblock", "\"" + EXAMPLE_BLOCKHASH + "\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The hash is parsed outside the guarded step and looked up inside it. During a
            // rollback dump an unknown but well-formed hash therefore gets the message about the
            // dump and not "Block not found".
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            RunUnlessRollbackDump(chainman, [&] { InvalidateBlockByHash(chainman, hash); });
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
        CliHelpExample("reconsiderblock", "\"" + EXAMPLE_BLOCKHASH + "\"") + RpcHelpExample("reconsiderblock", "\"" + EXAMPLE_BLOCKHASH + "\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            // Guarded in the same way as invalidateblock, because a change of the failure marks
            // would also clash with a chain that is rolled back for the moment.
            RunUnlessRollbackDump(chainman, [&] { ReconsiderBlockByHash(chainman, hash); });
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
        CliHelpExample("preciousblock", "\"" + EXAMPLE_BLOCKHASH + "\"") + RpcHelpExample("preciousblock", "\"" + EXAMPLE_BLOCKHASH + "\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // A malformed hash is reported before a missing chainstate manager.
            const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            CBlockIndex* pblockindex;
            {
                // Here the lookup comes before the guard, so an unknown hash is reported even
                // while a dump is in progress. The lock is released again before the block is
                // activated.
                LOCK(cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pblockindex) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }
            // Lives outside the lambda, which fills it by reference, so that the outcome can be
            // tested after the guarded step. A refusal throws before that test is reached.
            BlockValidationState state;
            RunUnlessRollbackDump(chainman, [&] { (void)chainman.ActiveChainstate().PreciousBlock(state, pblockindex); });
            if (!state.IsValid()) throw MakeJsonRpcError(RPC_DATABASE_ERROR, state.ToString());
            return UniValue::VNULL;
        }};
}

// These two values serve both the help text and the handler, so the documented defaults can't
// drift from the ones applied.
constexpr int VERIFYCHAIN_DEFAULT_LEVEL{3};
constexpr int VERIFYCHAIN_DEFAULT_DEPTH{6};

RPCHelpMan verifychain()
{
    std::string levels;
    // Joins the descriptions into a list with one "- " per line. The separator depends on whether
    // the text is still empty, so there is no line break before the first entry or after the last.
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
            // The range 0 to 4 from the help is not tested here; the number is handed to the
            // verifier as it came. The same goes for the block count.
            const int check_level{request.params[0].isNull() ? VERIFYCHAIN_DEFAULT_LEVEL : request.params[0].getInt<int>()};
            const int check_depth{request.params[1].isNull() ? VERIFYCHAIN_DEFAULT_DEPTH : request.params[1].getInt<int>()};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Held throughout, so that the verified chain stays the active one.
            LOCK(cs_main);
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            // Only a full success gives true. Any other outcome, not just damage that was found,
            // becomes false, which is why the help sends the user to the debug log for the reason.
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
            // The total includes one thread besides the workers, so three workers are reported as
            // 4. When the threads are off, or there are no workers, the answer is 1.
            ret.pushKV("num_script_check_threads", enabled ? uint64_t{chainman.m_check_queue.WorkerCount()} + 1 : uint64_t{1});
            return ret;
        }};
}

// Flips a switch and neither starts nor stops threads. The workers created at start-up stay, which
// is why enabling needs workers that already exist.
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
            // Only enabling can fail. Disabling is accepted without workers too, as it asks for
            // what is already the case.
            if (state && !chainman.m_check_queue.HasThreads()) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Script verification threads are disabled (single zozo machine or -par=<-<numcores>)");
            }
            chainman.m_script_threads_enabled = state;
            return UniValue::VNULL;
        }};
}

} // namespace

// Gives the height of the last block on the chain that lacks block or undo data, or nothing when
// no block above genesis does. getblockchaininfo adds one to get the first height that is fully
// available. The caller must hold cs_main for the chain and the status bits.
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain)
{
    AssertLockHeld(::cs_main);
    // Null while the chain consists of genesis alone, in which case there is nothing that could
    // have been pruned.
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* chain_tip{chain.Tip()};
    // The genesis block has no undo data, so it never counts as pruned.
    if (first_block == nullptr || chain_tip == nullptr) return std::nullopt;
    // Both flags must be set. If the tip itself lacks either kind of data, no complete run of
    // blocks ends at it, so everything up to and including the tip counts as pruned.
    if ((chain_tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return chain_tip->nHeight;
    // Goes back from the tip to the start of the unbroken run of blocks that have both kinds of
    // data, stopping at block 1 at the latest. If blocks 1 to 40 of 100 are pruned, the run starts
    // at 41 and the result below is 40.
    const CBlockIndex* first_unpruned{CHECK_NONFATAL(blockman.GetFirstBlock(*chain_tip, BLOCK_HAVE_MASK, first_block))};
    // The run reaches block 1, so nothing is missing. Without this test the parent, genesis, would
    // give 0 and look like a pruned height.
    if (first_unpruned == first_block) return std::nullopt;
    return CHECK_NONFATAL(first_unpruned->pprev)->nHeight;
}

namespace {

//! Orders chain tips highest first; equal heights by entry address, stable while the node runs.
struct ChainTipOrder {
    // Two different tips of equal height must not compare as equivalent, or the set would keep
    // only one of them; the address breaks the tie. std::less is used because it gives a total
    // order for unrelated pointers, which the built-in "<" does not promise.
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const
    {
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return std::less<const CBlockIndex*>{}(a, b);
    }
};

RPCHelpMan getchaintips()
{
    return RPCHelpMan{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned branches.\n",
        {},
        {RPCResult{RPCResult::Type::ARR, "", "",
                   {{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::NUM, "height", "height of the chain tip"},
                         {RPCResult::Type::STR_HEX, "hash", "block hash of the tip"},
                         {RPCResult::Type::NUM, "branchlen", "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                         {RPCResult::Type::STR, "status",
                          "status of the chain, \"active\" for the main chain\n"
                          "Possible values for status:\n"
                          "1.  \"invalid\"               This branch contains at least one invalid block\n"
                          "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers are valid\n"
                          "3.  \"valid-headers\"         All blocks are available for this branch, but they were never fully validated\n"
                          "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully validated\n"
                          "5.  \"active\"                This is the tip of the active main chain, which is certainly valid"},
                     }}}}},
        CliHelpExample("getchaintips", "") + RpcHelpExample("getchaintips", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // One hold for the whole walk, so the reply shows one state of the block tree.
            LOCK(cs_main);
            const CChain& active_chain{chainman.ActiveChain()};

            // Entries off the active chain that nothing else off it builds on are the ends of the
            // side branches: every child of an entry off the chain is off the chain too.
            std::vector<const CBlockIndex*> off_chain;
            // Collects the parents of entries off the chain. Suppose the active chain is A0 to A5
            // and a branch B4, B5 starts at A3: the entries off the chain are B4 and B5, their
            // parents A3 and B4. B5 is nobody's parent and so is a tip. A3 in this set does no
            // harm, as only entries off the chain are tested against it.
            std::unordered_set<const CBlockIndex*> off_chain_parents;
            for (const auto& [hash, entry] : chainman.m_blockman.m_block_index) {
                if (active_chain.Includes(&entry)) continue;
                off_chain.push_back(&entry);
                off_chain_parents.insert(entry.pprev);
            }
            std::set<const CBlockIndex*, ChainTipOrder> tips;
            for (const CBlockIndex* entry : off_chain) {
                if (!off_chain_parents.contains(entry)) tips.insert(entry);
            }
            // Added separately because the active tip is on the chain and was skipped above. It is
            // listed even when headers already build on it; the last of those headers then appears
            // as a tip of its own.
            if (const CBlockIndex* tip{active_chain.Tip()}) tips.insert(tip);

            UniValue result{UniValue::VARR};
            for (const CBlockIndex* tip : tips) {
                UniValue obj{UniValue::VOBJ};
                obj.pushKV("height", tip->nHeight);
                obj.pushKV("hash", tip->phashBlock->GetHex());
                const CBlockIndex* fork{active_chain.FindForkPoint(tip)};
                // The distance to the last block shared with the active chain: a tip at height 5
                // that forks off at 3 has length 2, and the active tip is its own fork point and
                // has 0. Without any shared block, -1 stands in for the height, so the whole
                // branch counts, its block at height 0 included.
                obj.pushKV("branchlen", tip->nHeight - (fork ? fork->nHeight : -1));
                std::string status;
                // The order of the tests matters, as several can hold at once. The active tip
                // comes first, and a failed branch is "invalid" no matter how much of it was
                // downloaded or checked before.
                if (active_chain.Includes(tip)) {
                    status = "active";
                } else if (tip->nStatus & BLOCK_FAILED_MASK) {
                    status = "invalid";
                } else if (tip->m_chain_tx_count == 0) {
                    status = "headers-only";
                } else if ((tip->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) {
                    status = "valid-fork";
                } else if ((tip->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE) {
                    status = "valid-headers";
                } else {
                    status = "unknown";
                }
                obj.pushKV("status", std::move(status));
                result.push_back(std::move(obj));
            }
            return result;
        }};
}

RPCHelpMan getchaintxstats()
{
    return RPCHelpMan{
        "getchaintxstats",
        "Compute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{"one month"}, "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"chain tip"}, "The hash of the block that ends the window."},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::NUM_TIMESTAMP, "time", "The timestamp for the final block in the window, expressed in UNIX epoch time"},
                       {RPCResult::Type::NUM, "txcount", /*optional=*/true,
                        "The total number of transactions in the chain up to that point, if known. It may be unknown when using assumeutxo."},
                       {RPCResult::Type::STR_HEX, "window_final_block_hash", "The hash of the final block in the window"},
                       {RPCResult::Type::NUM, "window_final_block_height", "The height of the final block in the window."},
                       {RPCResult::Type::NUM, "window_block_count", "Size of the window in number of blocks"},
                       {RPCResult::Type::NUM, "window_interval", /*optional=*/true,
                        "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                       {RPCResult::Type::NUM, "window_tx_count", /*optional=*/true,
                        "The number of transactions in the window. Only returned if \"window_block_count\" is > 0 and if "
                        "txcount exists for the start and end of the window."},
                       {RPCResult::Type::NUM, "txrate", /*optional=*/true,
                        "The average rate of transactions per second in the window. Only returned if \"window_interval\" is > 0 "
                        "and if window_tx_count exists."},
                   }}},
        CliHelpExample("getchaintxstats", "") + RpcHelpExample("getchaintxstats", "2016"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // 30 days of blocks at the network's spacing.
            const int64_t default_window{2592000 / chainman.GetConsensus().nTargetSpacing};

            const CBlockIndex* pindex;
            if (request.params[1].isNull()) {
                LOCK(cs_main);
                pindex = chainman.ActiveChain().Tip();
            } else {
                const uint256 hash{ParseHashValue(request.params[1], "blockhash")};
                LOCK(cs_main);
                pindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (pindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // The window is walked along ancestors and reported as part of the main chain, so
                // a known block on a side branch is refused with its own message.
                if (!chainman.ActiveChain().Includes(pindex)) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Block is not in main chain");
            }
            CHECK_NONFATAL(pindex != nullptr);

            int64_t blockcount;
            if (request.params[0].isNull()) {
                // Shortens the default window to what the chain offers: at height 100 it is at
                // most 99 blocks. At height 0 the difference is -1, which the outer limit raises
                // to an empty window instead of an error.
                blockcount = std::max<int64_t>(0, std::min<int64_t>(default_window, int64_t{pindex->nHeight} - 1));
            } else {
                blockcount = request.params[0].getInt<int>();
                // A window given by the caller is refused and not shortened. At height 100, 99 is
                // accepted and 100 is not, so a window never starts at genesis unless it is empty.
                // Zero is let through separately, because "0 >= 0" would otherwise refuse it for
                // the genesis block.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= pindex->nHeight)) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid block count: should be between 0 and the block's height - 1");
                }
            }

            // Heights, links and times of entries never change; only the transaction counts are read under the lock.
            const CBlockIndex& past_block{*CHECK_NONFATAL(pindex->GetAncestor(pindex->nHeight - blockcount))};
            // Median times are used because the time of a single block may be earlier than that of
            // its parent, which could make the interval misleading or negative.
            const int64_t time_diff{pindex->MedianTimePast() - past_block.MedianTimePast()};
            const auto [final_tx_count, past_tx_count]{WITH_LOCK(cs_main, return std::pair(pindex->m_chain_tx_count, past_block.m_chain_tx_count))};

            UniValue ret{UniValue::VOBJ};
            ret.pushKV("time", pindex->GetBlockTime());
            // Zero stands for an unknown count, as with a chain based on a snapshot whose earlier
            // blocks have not been processed yet, so the key is left out.
            if (final_tx_count != 0) ret.pushKV("txcount", final_tx_count);
            ret.pushKV("window_final_block_hash", pindex->GetBlockHash().GetHex());
            ret.pushKV("window_final_block_height", pindex->nHeight);
            ret.pushKV("window_block_count", blockcount);
            if (blockcount > 0) {
                ret.pushKV("window_interval", time_diff);
                if (final_tx_count != 0 && past_tx_count != 0) {
                    // The counts are running totals from the start of the chain, so the difference
                    // covers the blocks after the starting block up to and including the last one.
                    // The transactions of the starting block itself are not in it.
                    const uint64_t window_tx_count{final_tx_count - past_tx_count};
                    ret.pushKV("window_tx_count", window_tx_count);
                    // The interval can be 0 when both median times are equal, and the rate is then
                    // left out instead of dividing by zero. For 6000 transactions in 3000 seconds
                    // the rate is 2.0.
                    if (time_diff > 0) ret.pushKV("txrate", static_cast<double>(window_tx_count) / static_cast<double>(time_diff));
                }
            }
            return ret;
        }};
}

//! The tip figures shared by getblockchaininfo and the chainstate entries of getchainstates.
void PushChainTipFigures(UniValue& obj, const CBlockIndex& tip, const ChainstateManager& chainman)
{
    // The order of these calls is the order of the keys in both replies.
    obj.pushKV("bestblockhash", tip.GetBlockHash().GetHex());
    obj.pushKV("bits", strprintf("%08x", tip.nBits));
    obj.pushKV("target", GetTarget(tip, chainman.GetConsensus().nPowLimit).GetHex());
    obj.pushKV("difficulty", DifficultyFromBits(tip));
}

const std::vector<RPCResult> ChainstateResultDoc{
    {RPCResult::Type::NUM, "blocks", "number of blocks in this chainstate"},
    {RPCResult::Type::STR_HEX, "bestblockhash", "blockhash of the tip"},
    {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
    {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
    {RPCResult::Type::NUM, "difficulty", "difficulty of the tip"},
    {RPCResult::Type::NUM, "verificationprogress", "progress towards the network tip"},
    {RPCResult::Type::STR_HEX, "snapshot_blockhash", /*optional=*/true, "the base block of the snapshot this chainstate is based on, if any"},
    {RPCResult::Type::NUM, "coins_db_cache_bytes", "size of the coinsdb cache"},
    {RPCResult::Type::NUM, "coins_tip_cache_bytes", "size of the coinstip cache"},
    {RPCResult::Type::BOOL, "validated",
     "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if the chain is "
     "based on a snapshot and the snapshot has not yet been validated."},
};

RPCHelpMan getblockchaininfo()
{
    // The form of the "warnings" value depends on a start-up option, so the documentation is
    // chosen by the same test that the handler passes to ListMessages. The two must stay in step.
    RPCResult warnings_doc{IsDeprecatedRPCEnabled("warnings")
                               ? RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
                               : RPCResult{RPCResult::Type::ARR, "warnings",
                                           "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                                           {{RPCResult::Type::STR, "", "warning"}}}};
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                       {RPCResult::Type::NUM, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
                       // Above the signed 64-bit range the cap is a decimal string, which the NUM check would refuse.
                       {RPCResult::Type::NUM, "flexcap", "current flex block-weight cap (string when larger than signed 64-bit)", {}, /*no_type_check=*/true},
                       {RPCResult::Type::NUM, "headers", "the current number of headers we have validated"},
                       {RPCResult::Type::STR, "bestblockhash", "the hash of the currently best block"},
                       {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                       {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                       {RPCResult::Type::NUM, "difficulty", "the current difficulty"},
                       {RPCResult::Type::NUM_TIMESTAMP, "time", "The block time expressed in UNIX epoch time"},
                       {RPCResult::Type::NUM_TIMESTAMP, "mediantime", "The median block time expressed in UNIX epoch time"},
                       {RPCResult::Type::NUM, "verificationprogress", "estimate of verification progress [0..1]"},
                       {RPCResult::Type::BOOL, "initialblockdownload",
                        "(debug information) estimate of whether this node is in Initial Block Download mode"},
                       {RPCResult::Type::STR_HEX, "chainwork", "total amount of work in active chain, in hexadecimal"},
                       {RPCResult::Type::NUM, "size_on_disk", "the estimated size of the block and undo files on disk"},
                       {RPCResult::Type::BOOL, "pruned", "if the blocks are subject to pruning"},
                       {RPCResult::Type::NUM, "pruneheight", /*optional=*/true,
                        "height of the last block pruned, plus one (only present if pruning is enabled)"},
                       {RPCResult::Type::BOOL, "automatic_pruning", /*optional=*/true,
                        "whether automatic pruning is enabled (only present if pruning is enabled)"},
                       {RPCResult::Type::NUM, "prune_target_size", /*optional=*/true,
                        "the target size used by pruning (only present if automatic pruning is enabled)"},
                       {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true,
                        "the block challenge (aka. block script), in hexadecimal (only present if the current network is a signet)"},
                       std::move(warnings_doc),
                   }}},
        CliHelpExample("getblockchaininfo", "") + RpcHelpExample("getblockchaininfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Held to the end, so that every figure comes from one state of the chain.
            LOCK(cs_main);
            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            // A missing tip fails the call here, before the reference is bound, so the rest of the
            // handler needs no null tests for it.
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chainstate.m_chain.Tip())};

            UniValue obj{UniValue::VOBJ};
            obj.pushKV("chain", ChainTypeToString(chainman.GetParams().GetChainType()));
            obj.pushKV("blocks", tip.nHeight);
            // Many JSON readers and UniValue's signed accessors stop at 9223372036854775807, so a
            // cap up to that value is a number and 9223372036854775808 is sent as a string. The
            // result entry in the help has its type check turned off for this key.
            if (tip.nFlexCap <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                obj.pushKV("flexcap", static_cast<int64_t>(tip.nFlexCap));
            } else {
                obj.pushKV("flexcap", strprintf("%llu", static_cast<unsigned long long>(tip.nFlexCap)));
            }
            // Headers can be ahead of "blocks" while blocks are still being fetched. The value is
            // -1 as long as there is no best header.
            obj.pushKV("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            PushChainTipFigures(obj, tip, chainman);
            obj.pushKV("time", tip.GetBlockTime());
            obj.pushKV("mediantime", tip.MedianTimePast());
            obj.pushKV("verificationprogress", chainman.GuessVerificationProgress(&tip));
            obj.pushKV("initialblockdownload", chainman.IsInitialBlockDownload());
            obj.pushKV("chainwork", tip.nChainWork.GetHex());
            obj.pushKV("size_on_disk", chainman.m_blockman.CurrentUsageBytes());
            obj.pushKV("pruned", chainman.m_blockman.IsPruneMode());
            if (chainman.m_blockman.IsPruneMode()) {
                const std::optional<int> prune_height{GetPruneHeight(chainman.m_blockman, active_chainstate.m_chain)};
                // Turns the last pruned height into the first available one: with blocks up to 40
                // pruned the reply says 41. When nothing is pruned it says 0 and not 1, as genesis
                // is available too.
                obj.pushKV("pruneheight", prune_height ? *prune_height + 1 : 0);
                const uint64_t target{chainman.m_blockman.GetOptions().prune_target_bytes};
                // One special target value means that pruning happens only on request. It is not a
                // size, so "prune_target_size" is left out in that case.
                const bool automatic{target != PRUNE_TARGET_MANUAL_ONLY};
                obj.pushKV("automatic_pruning", automatic);
                if (automatic) obj.pushKV("prune_target_size", target);
            }
            if (chainman.GetParams().GetChainType() == ChainType::SIGNET) {
                obj.pushKV("signet_challenge", HexStr(chainman.GetConsensus().signetChallenge));
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            node::Warnings& warnings{*CHECK_NONFATAL(node.warnings)};
            const int64_t now_seconds{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count()};
            // The warning is brought up to date from the age of the tip just before the list is
            // read, so this reply already reflects it. The age is negative when the tip's time is
            // ahead of the node's clock.
            node::UpdateStallWarning(warnings, now_seconds - tip.GetBlockTime());
            obj.pushKV("warnings", warnings.ListMessages(IsDeprecatedRPCEnabled("warnings")));
            return obj;
        }};
}

RPCHelpMan getchainstates()
{
    return RPCHelpMan{
        "getchainstates",
        "\nReturn information about chainstates.\n",
        {},
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::NUM, "headers", "the number of headers seen so far"},
                       {RPCResult::Type::ARR, "chainstates", "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                        {{RPCResult::Type::OBJ, "", "", ChainstateResultDoc}}},
                   }}},
        CliHelpExample("getchainstates", "") + RpcHelpExample("getchainstates", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            LOCK(cs_main);
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            UniValue obj{UniValue::VOBJ};
            obj.pushKV("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);

            // The list is fetched once, and its length is also used for the "validated" figure of
            // each entry, so all entries are judged by the same set.
            const std::vector<Chainstate*> chainstates{chainman.GetAll()};
            UniValue list{UniValue::VARR};
            for (const Chainstate* chainstate : chainstates) {
                UniValue data{UniValue::VOBJ};
                // A chainstate without a tip still adds an empty object, so the number of entries
                // in the reply equals the number of chainstates.
                if (const CBlockIndex* tip{chainstate->m_chain.Tip()}) {
                    data.pushKV("blocks", chainstate->m_chain.Height());
                    PushChainTipFigures(data, *tip, chainman);
                    data.pushKV("verificationprogress", chainman.GuessVerificationProgress(tip));
                    data.pushKV("coins_db_cache_bytes", uint64_t{chainstate->m_coinsdb_cache_bytes});
                    data.pushKV("coins_tip_cache_bytes", uint64_t{chainstate->m_coinstip_cache_bytes});
                    if (chainstate->m_from_snapshot_blockhash) {
                        data.pushKV("snapshot_blockhash", chainstate->m_from_snapshot_blockhash->GetHex());
                    }
                    // A chainstate that was not built from a snapshot counts as validated. One
                    // from a snapshot does so only once it is alone, that is, when no second
                    // chainstate is still checking the earlier blocks. With two of them, the
                    // snapshot's says false and the other says true.
                    data.pushKV("validated", !chainstate->m_from_snapshot_blockhash || chainstates.size() == 1);
                }
                list.push_back(std::move(data));
            }
            obj.pushKV("chainstates", std::move(list));
            return obj;
        }};
}

const std::vector<RPCResult> DeploymentResultDoc{
    {RPCResult::Type::STR, "type", "one of \"buried\", \"vep9\", \"flagday\""},
    {RPCResult::Type::NUM, "height", /*optional=*/true,
     "height of the first block which will have the rules enforced (only for \"buried\" and \"flagday\" type, or \"vep9\" "
     "type with \"active\" status; for \"flagday\" the BLAKE2b hard-fork height)"},
    {RPCResult::Type::NUM, "height_end", /*optional=*/true,
     "height of the last block which will have the rules enforced (only for \"vep9\" type with \"active\" status and a "
     "temporary deployment)"},
    {RPCResult::Type::BOOL, "active",
     "true if the rules are enforced for the mempool and the next block (the mempool applies the RDTS rules regardless of this flag)"},
    {RPCResult::Type::OBJ, "vep9", /*optional=*/true, "status of vep9 softforks (only for \"vep9\" type)",
     {
         {RPCResult::Type::NUM, "bit", /*optional=*/true,
          "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and \"locked_in\" status)"},
         {RPCResult::Type::NUM_TIMESTAMP, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
         {RPCResult::Type::NUM_TIMESTAMP, "timeout",
          "the median time past of a block at which the deployment is considered failed if not yet locked in"},
         {RPCResult::Type::NUM, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
         {RPCResult::Type::NUM, "max_activation_height", /*optional=*/true,
          "height at which the deployment will unconditionally activate (absent for miner-vetoable deployments)"},
         {RPCResult::Type::STR, "status",
          "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", \"failed\", \"expired\")"},
         {RPCResult::Type::NUM, "since", "height of the first block to which the status applies"},
         {RPCResult::Type::STR, "status_next", "status of deployment at the next block"},
         {RPCResult::Type::OBJ, "statistics", /*optional=*/true,
          "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
          {
              {RPCResult::Type::NUM, "period", "the length in blocks of the signalling period"},
              {RPCResult::Type::NUM, "period_start", "height of the first block of this signalling period"},
              {RPCResult::Type::NUM, "threshold", /*optional=*/true,
               "the number of blocks with the version bit set required to activate the feature (only for \"started\" status)"},
              {RPCResult::Type::NUM, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
              {RPCResult::Type::NUM, "count", "the number of blocks with the version bit set in the current period"},
              {RPCResult::Type::BOOL, "possible", /*optional=*/true,
               "returns false if there are not enough blocks left in this period to pass activation threshold (only for \"started\" status)"},
          }},
         {RPCResult::Type::STR, "signalling", /*optional=*/true, "indicates blocks that signalled with a # and blocks that did not with a -"},
     }},
};

// Adds one entry for a rule whose activation height is fixed in the parameters, so no signalling
// has to be examined. It adds nothing when the network does not have the rule.
void BuriedDeploymentToJSON(const CBlockIndex* blockindex, UniValue& deployments, const ChainstateManager& chainman,
                            Consensus::BuriedDeployment dep)
{
    const int32_t height{chainman.GetConsensus().DeploymentHeight(dep)};
    // The largest height stands for a deployment this network does not have.
    if (height == std::numeric_limits<int32_t>::max()) return;
    UniValue entry{UniValue::VOBJ};
    entry.pushKV("type", "buried");
    // Asks about the block after the given one: with an activation height of 100 the rule is
    // active from a tip at 99. A null entry stands for the state before genesis, so the next
    // height is 0.
    entry.pushKV("active", int64_t{blockindex ? blockindex->nHeight + 1 : 0} >= height);
    entry.pushKV("height", height);
    deployments.pushKV(DeploymentName(dep), std::move(entry));
}

// Adds one entry for a rule that is activated by signalling. Two states are involved, that of the
// given block and that of the block after it: the nested object describes mainly the former, while
// the outer "active" and "height" follow the latter.
void VersionBitsDeploymentToJSON(const CBlockIndex* blockindex, UniValue& deployments, ChainstateManager& chainman,
                                 Consensus::DeploymentPos pos)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    const Consensus::VersionBitsDeployment& deployment{consensus.deployments[pos]};
    // A deployment that can never activate is left out of the reply altogether, as is any
    // deployment when there is no block to judge from.
    if (deployment.nStartTime == Consensus::VersionBitsDeployment::NEVER_ACTIVE || blockindex == nullptr) return;

    // The state belongs to the block that follows the entry passed in. Passing the block itself
    // therefore gives the state of the next block, and passing its parent gives the state of the
    // block.
    const ThresholdState next{chainman.m_deployment_cache.State(blockindex, consensus, pos)};
    const ThresholdState current{chainman.m_deployment_cache.State(blockindex->pprev, consensus, pos)};
    // Signals are of interest only in these two states, so the bit, the statistics and the picture
    // of signals are shown for them alone.
    const bool signalling{current == ThresholdState::STARTED || current == ThresholdState::LOCKED_IN};

    UniValue vep9{UniValue::VOBJ};
    if (signalling) vep9.pushKV("bit", deployment.bit);
    vep9.pushKV("start_time", deployment.nStartTime);
    vep9.pushKV("timeout", deployment.nTimeout);
    vep9.pushKV("min_activation_height", deployment.min_activation_height);
    // The special value means that there is no forced activation, and it is left out so that it is
    // not taken for a real height.
    if (deployment.max_activation_height != Consensus::VersionBitsDeployment::NO_MAX_ACTIVATION_HEIGHT) {
        vep9.pushKV("max_activation_height", deployment.max_activation_height);
    }
    vep9.pushKV("status", std::string{ThresholdStateName(current)});
    // Uses the parent like the current state above, so that "since" belongs to "status" and not to
    // "status_next".
    vep9.pushKV("since", chainman.m_deployment_cache.StateSinceHeight(blockindex->pprev, consensus, pos));
    vep9.pushKV("status_next", std::string{ThresholdStateName(next)});
    if (signalling) {
        std::vector<bool> signals;
        const VersionBitsStats stats{VersionBitsCache::Statistics(blockindex, consensus, pos, &signals)};
        UniValue statistics{UniValue::VOBJ};
        statistics.pushKV("period", stats.period);
        // The elapsed count includes the given block. At height 2030 with 15 blocks elapsed, the
        // period began at 2030 - 15 + 1 = 2016.
        statistics.pushKV("period_start", blockindex->nHeight - stats.elapsed + 1);
        statistics.pushKV("elapsed", stats.elapsed);
        statistics.pushKV("count", stats.count);
        // Once locked in, activation no longer depends on the count, so a threshold and the
        // question whether it can still be met would have no meaning.
        if (current != ThresholdState::LOCKED_IN) {
            statistics.pushKV("threshold", stats.threshold);
            statistics.pushKV("possible", stats.possible);
        }
        vep9.pushKV("statistics", std::move(statistics));
        std::string picture;
        picture.reserve(signals.size());
        // One character per block of the current period so far, in the order of the collected
        // signals: true, false, true gives "#-#".
        for (const bool s : signals) picture.push_back(s ? '#' : '-');
        vep9.pushKV("signalling", std::move(picture));
    }

    UniValue entry{UniValue::VOBJ};
    entry.pushKV("type", "vep9");
    // Tests the state of the next block, so the height is already given at the last block before
    // activation. At that point the nested "status" still says locked in while "active" is true.
    if (next == ThresholdState::ACTIVE) {
        const int since{chainman.m_deployment_cache.StateSinceHeight(blockindex, consensus, pos)};
        entry.pushKV("height", since);
        if (deployment.active_duration != Consensus::VersionBitsDeployment::PERMANENT) {
            // The last height under the rules: active since 1000 for 500 blocks ends at 1499. The
            // sum is done in 64 bits so that large values can't overflow an int.
            entry.pushKV("height_end", int64_t{since} + deployment.active_duration - 1);
        }
    }
    entry.pushKV("active", next == ThresholdState::ACTIVE);
    entry.pushKV("vep9", std::move(vep9));
    deployments.pushKV(DeploymentName(pos), std::move(entry));
}

RPCHelpMan getdeploymentinfo()
{
    return RPCHelpMan{
        "getdeploymentinfo",
        "Returns an object containing various state info regarding deployments of consensus changes.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Default{"hash of current chain tip"}, "The block hash at which to query deployment state"},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR, "hash", "requested block hash (or tip)"},
                       {RPCResult::Type::NUM, "height", "requested block height (or tip)"},
                       {RPCResult::Type::OBJ_USER_KEYS, "deployments", "",
                        {{RPCResult::Type::OBJ, "xxxx", "name of the deployment", DeploymentResultDoc}}},
                   }}},
        CliHelpExample("getdeploymentinfo", "") + RpcHelpExample("getdeploymentinfo", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Held to the end, so that every deployment is judged against one state of the block index.
            LOCK(cs_main);
            const Chainstate& active_chainstate{chainman.ActiveChainstate()};

            const CBlockIndex* blockindex;
            // Without an argument the tip is used. A hash may name any known block, also one off
            // the active chain; its state is then worked out from its own ancestors.
            if (request.params[0].isNull()) {
                blockindex = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            } else {
                const uint256 hash{ParseHashValue(request.params[0], "blockhash")};
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (blockindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }

            // The calls below fix which deployments are listed and in what order. The helpers may
            // add nothing, so a reply can have fewer entries than there are calls.
            UniValue deployments{UniValue::VOBJ};
            BuriedDeploymentToJSON(blockindex, deployments, chainman, Consensus::DEPLOYMENT_VEP34);
            BuriedDeploymentToJSON(blockindex, deployments, chainman, Consensus::DEPLOYMENT_DERSIG);
            BuriedDeploymentToJSON(blockindex, deployments, chainman, Consensus::DEPLOYMENT_CLTV);
            BuriedDeploymentToJSON(blockindex, deployments, chainman, Consensus::DEPLOYMENT_CSV);
            BuriedDeploymentToJSON(blockindex, deployments, chainman, Consensus::DEPLOYMENT_SEGWIT);
            VersionBitsDeploymentToJSON(blockindex, deployments, chainman, Consensus::DEPLOYMENT_TESTDUMMY);
            VersionBitsDeploymentToJSON(blockindex, deployments, chainman, Consensus::DEPLOYMENT_TAPROOT);
            // The reduced-data rules hold from genesis on every network.
            UniValue reduced_data{UniValue::VOBJ};
            reduced_data.pushKV("type", "flagday");
            reduced_data.pushKV("active", true);
            deployments.pushKV("reduced_data", std::move(reduced_data));

            UniValue obj{UniValue::VOBJ};
            obj.pushKV("hash", blockindex->GetBlockHash().GetHex());
            obj.pushKV("height", blockindex->nHeight);
            obj.pushKV("deployments", std::move(deployments));
            return obj;
        }};
}

// Reads a stored filter and its header from the optional index and computes neither. Most of the
// handler deals with finding out why a filter is absent, because a block that is unknown, never
// connected or not yet indexed calls for different answers.
RPCHelpMan getblockfilter()
{
    return RPCHelpMan{
        "getblockfilter",
        "\nRetrieve a VEP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hash of the block"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)},
             "The type name of the filter, values: " + ListBlockFilterTypes()},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "",
                   {
                       {RPCResult::Type::STR_HEX, "filter", "the hex-encoded filter data"},
                       {RPCResult::Type::STR_HEX, "header", "the hex-encoded filter header"},
                   }}},
        CliHelpExample("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" \"basic\"") +
            RpcHelpExample("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", \"basic\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 block_hash{ParseHashValue(request.params[0], "blockhash")};
            const std::string filtertype_name{request.params[1].isNull() ? BlockFilterTypeName(BlockFilterType::BASIC)
                                                                         : request.params[1].get_str()};
            BlockFilterType filtertype;
            if (!BlockFilterTypeByName(filtertype_name, filtertype)) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
            }
            // A type can be valid and still have no index, as indexes are enabled by option. The
            // two cases get separate errors, so the user knows whether to correct the name or the
            // node's settings.
            BlockFilterIndex* index{GetBlockFilterIndex(filtertype)};
            if (!index) throw MakeJsonRpcError(RPC_MISC_ERROR, "Index is not enabled for filtertype " + filtertype_name);

            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const CBlockIndex* block_index;
            bool block_was_connected;
            {
                LOCK(cs_main);
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (!block_index) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // Noted before the wait below and used only if the lookup fails, to tell a block
                // that the index would not have seen from one that it should have.
                block_was_connected = block_index->IsValid(BLOCK_VALID_SCRIPTS);
            }
            // Without cs_main: this may wait for the queued block notifications to reach the index.
            const bool index_ready{index->BlockUntilSyncedToCurrentChain()};

            BlockFilter filter;
            uint256 filter_header;
            // Both parts must be found. If just one is there, the call fails as well, since a
            // filter without its header would be half an answer.
            if (!index->LookupFilter(block_index, filter) || !index->LookupFilterHeader(block_index, filter_header)) {
                // The causes are tried from the harmless to the serious: the block was never
                // connected, then the index is still being built. Damage is reported only when
                // neither explains the gap.
                if (!block_was_connected) {
                    throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Filter not found. Block was not connected to active chain.");
                }
                if (!index_ready) {
                    throw MakeJsonRpcError(RPC_MISC_ERROR, "Filter not found. Block filters are still in the process of being indexed.");
                }
                throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Filter not found. This error is unexpected and indicates index corruption.");
            }

            UniValue ret{UniValue::VOBJ};
            ret.pushKV("filter", HexStr(filter.GetEncodedFilter()));
            ret.pushKV("header", filter_header.GetHex());
            return ret;
        }};
}

} // namespace

// Gives code outside the unnamed namespace access to a command that is local to it, so another
// interface can offer the same reply without a second implementation.
RPCHelpMan BlockchainInfoCommand()
{
    return getblockchaininfo();
}

// Does the same for getdeploymentinfo. Each call builds a new help object.
RPCHelpMan DeploymentInfoCommand()
{
    return getdeploymentinfo();
}

void RegisterBlockchainRPCs(RPCCommandTable& table)
{
    // Built on the first call and kept until exit: the table holds plain pointers to the rows.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getchaintxstats},
        {"blockchain", &getblockstats},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockfrompeer},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        {"blockchain", &getdeploymentinfo},
        {"blockchain", &gettxout},
        {"blockchain", &gettxoutsetinfo},
        {"blockchain", &listprunelocks},
        {"blockchain", &setprunelock},
        {"blockchain", &pruneblockchain},
        {"blockchain", &verifychain},
        {"blockchain", &scriptthreadsinfo},
        {"blockchain", &setscriptthreadsenabled},
        {"blockchain", &preciousblock},
        {"blockchain", &scantxoutset},
        {"blockchain", &scanblocks},
        {"blockchain", &getdescriptoractivity},
        {"blockchain", &getblockfilter},
        {"blockchain", &dumptxoutset},
        {"blockchain", &loadtxoutset},
        {"blockchain", &getchainstates},
        {"hidden", &getblockfileinfo},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"blockchain", &waitfornewblock},
        {"blockchain", &waitforblock},
        {"blockchain", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
        {"hidden", &getblocklocations},
        {"wallet", &sweepprivkeys},
    };
    // Enters each row under its command's name. The rows include commands that come from the
    // prune, scan, snapshot and stats headers, so a new command needs a row above to become
    // callable. Calling this again for another table hands out the same rows.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/rawtransaction.h>

#include <chain.h>
#include <index/txindex.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <validation.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

std::vector<RPCResult> DecodeTxResultDoc(const std::string& txid_description)
{
    return {
        {RPCResult::Type::STR_HEX, "txid", txid_description},
        {RPCResult::Type::STR_HEX, "hash", "The transaction hash (differs from txid for witness transactions)"},
        {RPCResult::Type::NUM, "size", "The serialized transaction size"},
        {RPCResult::Type::NUM, "vsize", "The virtual transaction size (differs from size for witness transactions)"},
        {RPCResult::Type::NUM, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {RPCResult::Type::NUM, "version", "The version"},
        {RPCResult::Type::NUM_TIMESTAMP, "locktime", "The lock time"},
        {RPCResult::Type::ARR, "vin", "",
         {
             {RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::STR_HEX, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
                  {RPCResult::Type::STR_HEX, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
                  {RPCResult::Type::NUM, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
                  {RPCResult::Type::OBJ, "scriptSig", /*optional=*/true, "The script (if not coinbase transaction)",
                   {
                       {RPCResult::Type::STR, "asm", "Disassembly of the signature script"},
                       {RPCResult::Type::STR_HEX, "hex", "The raw signature script bytes, hex-encoded"},
                   }},
                  {RPCResult::Type::ARR, "txinwitness", /*optional=*/true, "",
                   {
                       {RPCResult::Type::STR_HEX, "hex", "hex-encoded witness data (if any)"},
                   }},
                  {RPCResult::Type::NUM, "sequence", "The script sequence number"},
              }},
         }},
        {RPCResult::Type::ARR, "vout", "",
         {
             {RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                  {RPCResult::Type::NUM, "n", "index"},
                  {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
              }},
         }},
    };
}

void TxToJSON(const CTransaction& tx, const uint256& block_hash, UniValue& entry, Chainstate& chainstate,
              const CTxUndo* undo, TxVerbosity verbosity)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // A zero block id keeps TxToUniv from writing a block hash of its own: the context follows here.
    TxToUniv(tx, /*block_id=*/uint256{}, entry, /*with_hex=*/true, undo, verbosity);
    if (block_hash.IsNull()) return;

    LOCK(cs_main);
    entry.pushKV("blockhash", block_hash.GetHex());
    const CBlockIndex* pindex{chainstate.m_blockman.LookupBlockIndex(block_hash)};
    if (pindex == nullptr) return;
    const CChain& chain{chainstate.m_chain};
    if (!chain.Includes(pindex)) {
        entry.pushKV("confirmations", 0);
        return;
    }
    const int64_t confirmations{int64_t{chain.Height()} + 1 - pindex->nHeight};
    const CBlockIndex* base{chainstate.SnapshotBase()};
    if (base != nullptr && pindex->nHeight < base->nHeight) {
        // Below the snapshot's base the block rests on history this node has not validated yet.
        entry.pushKV("confirmations", 0);
        entry.pushKV("confirmations_assumed", confirmations);
    } else {
        entry.pushKV("confirmations", confirmations);
    }
    entry.pushKV("time", pindex->GetBlockTime());
    entry.pushKV("blocktime", pindex->GetBlockTime());
}

namespace {

//! The text every not-found reason of getrawtransaction ends with.
const std::string RAWTX_WALLET_HINT{". Use gettransaction for wallet transactions."};

/** The reason a transaction was not found, when no block was named. */
std::string RawTxNotFoundReason(bool have_index, bool index_ready)
{
    if (!have_index) return "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries";
    if (!index_ready) return "No such mempool transaction. Blockchain transactions are still in the process of being indexed";
    return "No such mempool or blockchain transaction";
}

/** Reads the block's undo data into `block_undo` and returns the record of `txid` in it, or null when
 *  the block does not hold it; raises -32603 when undo or block data marked present cannot be read,
 *  or the undo data is not the block's, and the damage error when the block read back is not the block. */
const CTxUndo* RawTxUndoRecord(const node::BlockManager& blockman, const CBlockIndex& blockindex, const Txid& txid,
                               CBlockUndo& block_undo)
{
    CBlock block;
    node::BlockReadStatus status;
    if (!blockman.ReadBlock(block, blockindex, /*low_priority=*/false, &status)) {
        if (status == node::BlockReadStatus::DAMAGED) throw BlockReadError(blockman, blockindex, status);
        throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Block data expected but can't be read. This could be due to disk "
                                                   "corruption or a conflict with a pruning event.");
    }
    // Checked against the block: undo data that does not fit it is damage, never shown.
    if (!blockman.ReadBlockUndo(block_undo, blockindex, block)) {
        throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to disk "
                                                   "corruption or a conflict with a pruning event.");
    }
    for (size_t i{0}; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->GetHash() != txid) continue;
        // The undo list has no record for the coinbase, so every later transaction's is one place earlier.
        if (i > 0 && i - 1 < block_undo.vtxundo.size()) return &block_undo.vtxundo[i - 1];
        return nullptr;
    }
    return nullptr;
}

std::vector<RPCResult> GetRawTxVerboseDoc()
{
    std::vector<RPCResult> members{
        {RPCResult::Type::BOOL, "in_active_chain", /*optional=*/true,
         "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" argument)"},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "the block hash"},
        {RPCResult::Type::NUM, "confirmations", /*optional=*/true, "The confirmations"},
        {RPCResult::Type::NUM, "confirmations_assumed", /*optional=*/true,
         "The number of unverified confirmations (eg, in an assumed-valid UTXO set)"},
        {RPCResult::Type::NUM_TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM, "time", /*optional=*/true, "Same as \"blocktime\""},
        {RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
    };
    for (RPCResult& member : DecodeTxResultDoc("The transaction id (same as provided)")) members.push_back(std::move(member));
    return members;
}

std::vector<RPCResult> GetRawTxPrevoutDoc()
{
    return {
        {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
        {RPCResult::Type::NUM, "fee", /*optional=*/true,
         "transaction fee in " + CURRENCY_UNIT + ", omitted if block undo data is not available"},
        {RPCResult::Type::ARR, "vin", "",
         {
             {RPCResult::Type::OBJ, "", "utxo being spent",
              {
                  {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                  {RPCResult::Type::OBJ, "prevout", /*optional=*/true,
                   "The previous output, omitted if block undo data is not available",
                   {
                       {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
                       {RPCResult::Type::NUM, "height", "The height of the prevout"},
                       {RPCResult::Type::AMOUNT, "value", "The value in " + CURRENCY_UNIT},
                       {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                   }},
              }},
         }},
    };
}

} // namespace

RPCHelpMan getrawtransaction()
{
    const std::string example_txid{"\"" + EXAMPLE_TXID + "\""};
    const std::string example_blockhash{"\"" + EXAMPLE_BLOCKHASH + "\""};
    return RPCHelpMan{
        "getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n\n"
        "Hint: Use gettransaction for wallet transactions.\n\n"
        "If verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and prevout information.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout",
             RPCArgOpts{.no_type_check = true}},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", RPCResult::Type::STR, "data",
                      "The serialized transaction as a hex-encoded string for 'txid'"},
            RPCResult{"if verbosity is set to 1", RPCResult::Type::OBJ, "", "", GetRawTxVerboseDoc()},
            RPCResult{"for verbosity = 2", RPCResult::Type::OBJ, "", "", GetRawTxPrevoutDoc()},
        },
        CliHelpExample("getrawtransaction", example_txid) + CliHelpExample("getrawtransaction", example_txid + " 1") +
            RpcHelpExample("getrawtransaction", example_txid + ", 1") +
            CliHelpExample("getrawtransaction", example_txid + " 0 " + example_blockhash) +
            CliHelpExample("getrawtransaction", example_txid + " 1 " + example_blockhash) +
            CliHelpExample("getrawtransaction", example_txid + " 2 " + example_blockhash),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};

            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "parameter 1"))};
            // Refused before any other argument is read: no ordinary lookup could ever find it.
            if (txid.ToUint256() == chainman.GetParams().GenesisBlock().hashMerkleRoot) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "The genesis block coinbase is not considered an "
                                                                   "ordinary transaction and cannot be retrieved");
            }
            const int verbosity{ParseVerbosityArg(request.params[1], /*default_verbosity=*/0, /*allow_bool=*/true)};

            const bool block_given{!request.params[2].isNull()};
            const CBlockIndex* blockindex{nullptr};
            if (block_given) {
                LOCK(cs_main);
                const uint256 block_hash{ParseHashValue(request.params[2], "parameter 3")};
                blockindex = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (blockindex == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block hash not found");
            }

            // The wait may need queued notifications that take cs_main, so it runs without the lock.
            bool index_ready{false};
            if (g_tx_index && !block_given) index_ready = g_tx_index->BlockUntilSyncedToCurrentChain();

            uint256 hash_block;
            node::BlockReadStatus read_status;
            const CTransactionRef tx{
                node::LookupTransaction(blockindex, node.mempool.get(), txid, hash_block, chainman.m_blockman, &read_status)};
            if (!tx) {
                std::string reason;
                if (block_given) {
                    if (!WITH_LOCK(cs_main, return blockindex->nStatus & BLOCK_HAVE_DATA)) {
                        throw MakeJsonRpcError(RPC_MISC_ERROR, "Block not available");
                    }
                    // A block that cannot be read back is not one without the transaction.
                    if (read_status != node::BlockReadStatus::OK) throw BlockReadError(chainman.m_blockman, *blockindex, read_status);
                    reason = "No such transaction found in the provided block";
                } else {
                    reason = RawTxNotFoundReason(g_tx_index != nullptr, index_ready);
                }
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, reason + RAWTX_WALLET_HINT);
            }

            if (verbosity <= 0) return EncodeTxHex(*tx);

            UniValue result{UniValue::VOBJ};
            if (block_given) {
                LOCK(cs_main);
                result.pushKV("in_active_chain", chainman.ActiveChain().Includes(blockindex));
            } else {
                LOCK(cs_main);
                blockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
            }
            Chainstate& chainstate{chainman.ActiveChainstate()};
            const bool without_undo{verbosity == 1 || tx->IsCoinBase() || blockindex == nullptr ||
                                    WITH_LOCK(cs_main, return !(blockindex->nStatus & BLOCK_HAVE_MASK))};
            if (without_undo) {
                TxToJSON(*tx, hash_block, result, chainstate);
                return result;
            }
            CBlockUndo block_undo;
            const CTxUndo* tx_undo{RawTxUndoRecord(chainman.m_blockman, *blockindex, tx->GetHash(), block_undo)};
            TxToJSON(*tx, hash_block, result, chainstate, tx_undo, TxVerbosity::SHOW_PREVOUTS);
            return result;
        },
    };
}

void RegisterRawTransactionRPCCommands(RPCCommandTable& table)
{
    // Built on the first call and kept: the table holds plain pointers.
    static const CRPCCommand commands[]{
        {"rawtransactions", &getrawtransaction},
        {"rawtransactions", &createrawtransaction},
        {"rawtransactions", &decoderawtransaction},
        {"rawtransactions", &decodescript},
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &signrawtransactionwithkey},
        {"rawtransactions", &createpsvt},
        {"rawtransactions", &converttopsvt},
        {"rawtransactions", &combinepsvt},
        {"rawtransactions", &finalizepsvt},
        {"rawtransactions", &joinpsvts},
        {"rawtransactions", &decodepsvt},
        {"rawtransactions", &utxoupdatepsvt},
        {"rawtransactions", &descriptorprocesspsvt},
        {"rawtransactions", &analyzepsvt},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

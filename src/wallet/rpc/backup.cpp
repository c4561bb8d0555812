// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/backup.h>

#include <interfaces/chain.h>
#include <merkleblock.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <streams.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <zozo_io.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update)
{
    const int64_t scanned_time{wallet.RescanFromTime(start_time, reserver, update)};
    // An aborted scan is reported as such whatever it got through before the abort.
    if (wallet.m_abort_rescan) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan aborted by user.");
    }
    if (scanned_time > start_time) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Rescan was unable to fully rescan the blockchain. Some transactions may be missing.");
    }
}

namespace {

/** The reason no scan can cover the blocks from start_height on: the first that applies of pruning
 *  below the start, a snapshot chainstate whose history is still being fetched, and lost data. */
std::string UnavailableBlocksMessage(interfaces::Chain& chain, int start_height)
{
    if (chain.havePruned()) {
        // The interface names the first block that still has data; the last one without is below it.
        const std::optional<int> first_with_data{chain.getPruneHeight()};
        if (first_with_data && *first_with_data - 1 >= start_height) {
            return "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.";
        }
    }
    if (chain.hasAssumedValidChain()) {
        return "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check logs or "
               "getchainstates RPC for assumeutxo background sync progress and try again later.";
    }
    return "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you may want "
           "to reindex (see -reindex option).";
}

/** The checked range of a rescan and the block it starts at. */
struct RescanRange {
    int start_height{0};
    std::optional<int> stop_height;
    uint256 start_block;
};

/** Checks the requested heights against the wallet's last processed block and the blocks the node
 *  still holds, in the order the errors are reported. */
RescanRange CheckRescanRange(CWallet& wallet, const UniValue& start_param, const UniValue& stop_param)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    RescanRange range;
    // The wallet's own view of the chain: the blocks it has processed, not the node's tip.
    const int tip_height{wallet.GetLastBlockHeight()};
    if (!start_param.isNull()) {
        range.start_height = start_param.getInt<int>();
        if (range.start_height < 0 || range.start_height > tip_height) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid start_height");
        }
    }
    if (!stop_param.isNull()) {
        const int stop{stop_param.getInt<int>()};
        if (stop < 0 || stop > tip_height) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid stop_height");
        if (stop < range.start_height) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "stop_height must be greater than start_height");
        }
        range.stop_height = stop;
    }
    interfaces::Chain& chain{wallet.chain()};
    if (!chain.hasBlocks(wallet.GetLastBlockHash(), range.start_height, range.stop_height)) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, UnavailableBlocksMessage(chain, range.start_height));
    }
    CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), range.start_height,
                                                       FoundBlock().hash(range.start_block)));
    return range;
}

} // namespace

RPCHelpMan rescanblockchain()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "rescanblockchain",
        "\nRescan the local blockchain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster when used on a descriptor wallet\n"
        "and block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT,
             "the last block height that should be scanned. If none is provided it will rescan up to the tip at return "
             "time of this call."},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::NUM, "start_height", "The block height where the rescan started (the requested height or 0)"},
                       {T::NUM, "stop_height",
                        "The height of the last rescanned block. May be null in rare cases if there was a reorg and the "
                        "call didn't scan any blocks because they were already scanned in the background.",
                        {},
                        /*no_type_check=*/true},
                   }}},
        CliHelpExample("rescanblockchain", "100000 120000") + RpcHelpExample("rescanblockchain", "100000, 120000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();

            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held for the whole scan, so that an unlocked wallet stays unlocked until the result is built.
            LOCK(wallet.m_relock_mutex);
            RescanRange range;
            {
                LOCK(wallet.cs_wallet);
                EnsureWalletIsUnlocked(wallet);
                range = CheckRescanRange(wallet, request.params.size() > 0 ? request.params[0] : UniValue{},
                                         request.params.size() > 1 ? request.params[1] : UniValue{});
            }
            // Without the wallet lock: chain notifications and other commands go on during the scan.
            const CWallet::ScanResult result{wallet.ScanForWalletTransactions(range.start_block, range.start_height, range.stop_height,
                                                                              reserver, /*update=*/true, /*save_progress=*/false)};
            switch (result.status) {
            case CWallet::ScanResult::SUCCESS: break;
            case CWallet::ScanResult::FAILURE:
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::USER_ABORT: throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan aborted.");
            }
            UniValue response{UniValue::VOBJ};
            response.pushKV("start_height", range.start_height);
            response.pushKV("stop_height", result.last_scanned_height ? UniValue{*result.last_scanned_height} : UniValue{});
            return response;
        }};
}

RPCHelpMan abortrescan()
{
    return RPCHelpMan{
        "abortrescan",
        "\nStops current wallet rescan triggered by an RPC call, e.g. by an importprivkey call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        {RPCResult{RPCResult::Type::BOOL, "", "Whether the abort was successful"}},
        "\nImport a private key\n" + CliHelpExample("importprivkey", "\"mykey\"") + "\nAbort the running wallet rescan\n" +
            CliHelpExample("abortrescan", "") + "\nAs a JSON-RPC call\n" + RpcHelpExample("abortrescan", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Only the atomics: this answers at once, also in the middle of a scan.
            if (!pwallet->m_scanning || pwallet->m_abort_rescan) return false;
            pwallet->m_abort_rescan = true;
            return true;
        }};
}

RPCHelpMan importprunedfunds()
{
    return RPCHelpMan{
        "importprunedfunds",
        "\nImports funds without rescan. Corresponding address or script must previously be included in wallet. Aimed "
        "towards pruned wallets. The end-user is responsible to import additional transactions that subsequently spend "
        "the imported outputs or rescan after the point in the blockchain the transaction is included.\n",
        {
            {"rawtransaction", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The hex output from gettxoutproof that contains the transaction"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            CMutableTransaction mtx;
            if (!DecodeTxHex(mtx, request.params[0].get_str(), /*try_legacy=*/false, /*try_extended=*/true)) {
                throw MakeJsonRpcError(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            const uint256 txid{tx->GetHash().ToUint256()};

            // The whole proof is read and checked before the wallet is touched; the reader grows its
            // storage only as the bytes arrive, so a false count costs no more than the text sent.
            DataStream proof_stream{ParseHexValue(request.params[1], "proof")};
            CMerkleBlock merkle_block;
            proof_stream >> merkle_block;
            std::vector<uint256> matches;
            std::vector<unsigned int> positions;
            if (merkle_block.m_txn.ExtractMatchingTxids(matches, positions) != merkle_block.m_header.hashMerkleRoot) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }

            LOCK(wallet.cs_wallet);
            const uint256 block_hash{GetBlockIdentity(merkle_block.m_header)};
            int height{0};
            if (!wallet.chain().findAncestorByHash(wallet.GetLastBlockHash(), block_hash, FoundBlock().height(height))) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            const auto match{std::find(matches.begin(), matches.end(), txid)};
            if (match == matches.end()) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
            }
            const int position{static_cast<int>(positions[match - matches.begin()])};
            if (!wallet.IsMine(*tx)) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "No addresses in wallet correspond to included transaction");
            }
            wallet.AddToWallet(tx, TxStateConfirmed{block_hash, height, position}, /*update_wtx=*/nullptr,
                               /*flush_on_close=*/true, /*rescanning_old_block=*/false);
            return UniValue{};
        }};
}

RPCHelpMan removeprunedfunds()
{
    return RPCHelpMan{
        "removeprunedfunds",
        "\nDeletes the specified transaction from the wallet. Meant for use with pruned wallets and as a companion to "
        "importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex-encoded id of the transaction you are deleting"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"") +
            RpcHelpExample("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            LOCK(wallet.cs_wallet);
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};
            if (const util::Result<void> removed{wallet.RemoveTxs({txid})}; !removed) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, util::ErrorString(removed).original);
            }
            return UniValue{};
        }};
}

} // namespace wallet

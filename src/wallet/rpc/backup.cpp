// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/backup.h>

#include <codex32.h>
#include <consensus/tx_verify.h>
#include <crypto/cleanse.h>
#include <interfaces/chain.h>
#include <key.h>
#include <merkleblock.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>
#include <zozo_io.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

// Carries out the wallet commands that search the chain for the wallet's transactions, add or
// delete single transactions without a search, and import or list descriptors. The two scanning
// commands wait for the wallet to catch up, reserve the scan, take m_relock_mutex and then
// cs_wallet, and give up cs_wallet before the long scan starts. Before that they record the range
// as a pending rescan in the wallet database, so that an interrupted process still knows what it
// owes. An import passes each request through checking, preparing and storing; most failures
// become that request's own result, while others end the whole call.
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update)
{
    // The return value is the time from which the chain was really covered. It equals start_time
    // when every block could be read, and lies later when some could not.
    const int64_t scanned_time{wallet.RescanFromTime(start_time, reserver, update)};
    // An aborted scan is reported as such whatever it got through before the abort.
    if (wallet.m_abort_rescan) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan aborted by user.");
    }
    // With a start_time of 1000, a returned 1000 passes, while 5000 means that blocks belonging to
    // the time before 5000 were not all read, so the caller gets an error in place of a silent
    // gap.
    if (scanned_time > start_time) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Rescan was unable to fully rescan the blockchain. Some transactions may be missing.");
    }
}

namespace {

/** The reason no scan can cover the blocks from start_height on: the first that applies of pruning
 *  below the start, a snapshot chainstate whose history is still being fetched, and lost data. */
std::string UnavailableBlocksMessage(interfaces::Chain& chain, int start_height)
{
    // Pruning is tested first because it is the only cause that can be pinned to the requested
    // start. A pruned node whose missing blocks all lie below start_height falls through to the
    // next causes.
    if (chain.havePruned()) {
        // The interface names the first block that still has data; the last one without is below it.
        const std::optional<int> first_with_data{chain.getPruneHeight()};
        // If the first block with data is 500, block 499 is the last one gone: a start of 499
        // gives this message, a start of 500 does not. An empty height also falls through.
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
    // Stays 0 when the caller names no start, which makes the scan begin at the genesis block.
    int start_height{0};
    // Empty means no upper limit was asked for, and the scan is handed the empty value as it is.
    // It must not be replaced by the current height, since blocks may arrive while the scan runs.
    std::optional<int> stop_height;
    // Hash of the block at start_height on the wallet's own chain. It is filled in last, once the
    // heights have passed their checks.
    uint256 start_block;
};

/** Checks the requested heights against the wallet's last processed block and the blocks the node
 *  still holds, in the order the errors are reported. */
RescanRange CheckRescanRange(CWallet& wallet, const UniValue& start_param, const UniValue& stop_param)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // The caller holds cs_wallet throughout, so the height read here and the last block hash used
    // further down describe the same block.
    RescanRange range;
    // The wallet's own view of the chain: the blocks it has processed, not the node's tip.
    const int tip_height{wallet.GetLastBlockHeight()};
    if (!start_param.isNull()) {
        range.start_height = start_param.getInt<int>();
        if (range.start_height < 0 || range.start_height > tip_height) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid start_height");
        }
    }
    // This comes after the start is settled, because the stop is compared with it. With no start
    // given, the comparison is against 0.
    if (!stop_param.isNull()) {
        const int stop{stop_param.getInt<int>()};
        if (stop < 0 || stop > tip_height) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid stop_height");
        if (stop < range.start_height) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "stop_height must be greater than start_height");
        }
        range.stop_height = stop;
    }
    interfaces::Chain& chain{wallet.chain()};
    // Asks for the blocks as seen from the wallet's last processed block, so a reorganisation the
    // wallet has not handled yet does not change which blocks are meant. A missing block is
    // refused here, before anything is recorded or scanned.
    if (!chain.hasBlocks(wallet.GetLastBlockHash(), range.start_height, range.stop_height)) {
        throw MakeJsonRpcError(RPC_MISC_ERROR, UnavailableBlocksMessage(chain, range.start_height));
    }
    // The height was checked to lie between 0 and the wallet's last block, so the ancestor has to
    // exist. A failure here is an internal error and not bad input.
    CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), range.start_height,
                                                       FoundBlock().hash(range.start_block)));
    return range;
}

} // namespace

// Scans a range of heights chosen by the user. The range is checked and recorded under cs_wallet,
// the scan runs without it, and the reply gives the height that was really reached, which can
// differ from the one requested.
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
            // Lets the wallet process the blocks the node already has. Otherwise a height that the
            // node knows could be refused as lying above the wallet's last block.
            wallet.BlockUntilSyncedToCurrentChain();

            // The reservation lives as long as this object, up to the end of the call, and keeps a
            // second scan of the same wallet from starting. It is taken before any lock, so a busy
            // wallet is reported without waiting on one.
            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held for the whole scan, so that an unlocked wallet stays unlocked until the result is built.
            LOCK(wallet.m_relock_mutex);
            // Declared outside the locked block because the scan and the reply need it after
            // cs_wallet has been released.
            RescanRange range;
            {
                LOCK(wallet.cs_wallet);
                EnsureWalletIsUnlocked(wallet);
                // Both parameters may be left out, and a null value stands for each missing one.
                // The check throws before the pending rescan is recorded, so a refused range
                // leaves nothing owed.
                range = CheckRescanRange(wallet, request.params.size() > 0 ? request.params[0] : UniValue{},
                                         request.params.size() > 1 ? request.params[1] : UniValue{});
                // Owed before the scan begins, so that a stopped process still knows what it left.
                if (!wallet.AddPendingRescan(ScanSpan{range.start_height, range.stop_height})) {
                    throw MakeJsonRpcError(RPC_WALLET_ERROR, "Unable to record the rescan in the wallet database; nothing was scanned "
                                                             "(see tarnwickd log for details)");
                }
            }
            // Without the wallet lock: chain notifications and other commands go on during the scan.
            const WriteFailureWatch watch{wallet.GetDatabase()};
            // Optional so that the result can be assigned inside the try block and still be read
            // after it. Each way through the catch block throws, so a value is present once
            // control gets past it.
            std::optional<CWallet::ScanResult> scanned;
            try {
                scanned = wallet.ScanForWalletTransactions(range.start_block, range.start_height, range.stop_height, reserver,
                                                           /*update=*/true, /*save_progress=*/false);
            } catch (const std::runtime_error&) {
                // What it stored stays, and the rest of its range stays owed.
                if (!watch.Failed()) throw;
                // The watch was set up before the scan, which is what separates a failed database
                // write from any other runtime error. Only the former is turned into this message;
                // the rest is rethrown unchanged.
                throw NotStoredError(wallet, watch, "What the rescan found");
            }
            const CWallet::ScanResult& result{*scanned};
            // Both other outcomes throw, so a reply is built only after a successful scan.
            switch (result.status) {
            case CWallet::ScanResult::SUCCESS: break;
            case CWallet::ScanResult::FAILURE:
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::USER_ABORT: throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan aborted.");
            }
            UniValue response{UniValue::VOBJ};
            response.pushKV("start_height", range.start_height);
            // Null when the scan succeeded without visiting a block. The result description
            // switches off type checking for this field for that reason.
            response.pushKV("stop_height", result.last_scanned_height ? UniValue{*result.last_scanned_height} : UniValue{});
            return response;
        }};
}

// Uses neither the scan reservation nor cs_wallet here, since the scan to be stopped holds the
// reservation for its whole run and waiting for it would defeat the purpose.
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
            // Answers at once, also in the middle of a scan; true only for a scan that still stops.
            return pwallet->RequestRescanAbort();
        }};
}

// Adds one confirmed transaction on the strength of a merkle proof. The proof ties the transaction
// to a block header, the header is then looked up in the wallet's chain, and only that lookup
// supplies the height. No spends of the outputs are searched for.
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
            // The two lists run in parallel: positions[i] is the place in the block of the
            // transaction whose id is matches[i].
            std::vector<uint256> matches;
            std::vector<unsigned int> positions;
            // Recomputes the merkle root from the proof's hashes and compares it with the one in
            // the header. This shows only that proof and header agree; whether the block belongs
            // to the chain is settled by the lookup further down.
            if (merkle_block.m_txn.ExtractMatchingTxids(matches, positions) != merkle_block.m_header.hashMerkleRoot) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }

            // Held from here to the end, so that the last processed block cannot move between
            // finding the block and storing the transaction as confirmed in it.
            LOCK(wallet.cs_wallet);
            const uint256 block_hash{GetBlockIdentity(merkle_block.m_header)};
            int height{0};
            // Searches back from the wallet's last processed block. A block on an abandoned
            // branch, or one the wallet has not processed yet, is therefore refused even if the
            // node knows it.
            if (!wallet.chain().findAncestorByHash(wallet.GetLastBlockHash(), block_hash, FoundBlock().height(height))) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            // A valid proof can cover other transactions of the same block, so the one supplied
            // has to be among those it matches.
            const auto match{std::find(matches.begin(), matches.end(), txid)};
            if (match == matches.end()) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
            }
            // With matches {A, B}, positions {3, 7} and B as the transaction, the offset into
            // matches is 1 and the position in the block is 7.
            const int position{static_cast<int>(positions[match - matches.begin()])};
            // Tested before storing, so a well proven transaction that has nothing to do with the
            // wallet is not added. The address or script has to be imported beforehand.
            if (!wallet.IsMine(*tx)) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "No addresses in wallet correspond to included transaction");
            }
            const WriteFailureWatch watch{wallet.GetDatabase()};
            // The confirmed state is built from the hash, height and position just established. A
            // null return means the transaction was not stored, and the watch supplies the reason
            // if a write failed.
            if (!wallet.AddToWallet(tx, TxStateConfirmed{block_hash, height, position}, /*update_wtx=*/nullptr,
                                    /*flush_on_close=*/true, /*rescanning_old_block=*/false)) {
                throw NotStoredError(wallet, watch, "The transaction");
            }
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
            // A malformed id throws here, before the watch is set up and before anything is
            // removed.
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};
            const WriteFailureWatch watch{wallet.GetDatabase()};
            // The id is passed as a list of one. The error text comes from the removal itself, and
            // the database's reason is appended only if a write failed during it.
            if (const util::Result<void> removed{wallet.RemoveTxs({txid})}; !removed) {
                // Nothing was removed; a write that failed on the way is named with its reason.
                throw MakeJsonRpcError(RPC_WALLET_ERROR, util::ErrorString(removed).original +
                                                             (watch.Failed() ? ": " + watch.FailureText(wallet.GetDisplayName()) : ""));
            }
            return UniValue{};
        }};
}

// Turns the timestamp of a request into a number. The caller supplies what "now" stands for, so
// all requests of a call share one value and a later second reading gives the same answer.
int64_t ReadRequestTimestamp(const UniValue& request, int64_t now)
{
    if (!request.exists("timestamp")) {
        throw MakeJsonRpcError(RPC_TYPE_ERROR, "Missing required timestamp field for key");
    }
    const UniValue& timestamp{request["timestamp"]};
    // Numbers are returned as they come, zero and negative ones included. Any lower limit is left
    // to the caller; importdescriptors raises them to at least 1.
    if (timestamp.isNum()) return timestamp.getInt<int64_t>();
    if (timestamp.isStr() && timestamp.get_str() == "now") return now;
    throw MakeJsonRpcError(RPC_TYPE_ERROR, strprintf("Expected number or \"now\" timestamp value for key. got type %s",
                                                     UniValueTypeName(timestamp.getType())));
}

namespace {

/** Offers a master key to a descriptor's expansion: its private key under its key id, with an origin
 *  of its own fingerprint and an empty path. */
void AddMasterKeyTo(FlatSigningProvider& provider, const CExtKey& master_key)
{
    const CPubKey pubkey{master_key.key.GetPubKey()};
    const CKeyID id{pubkey.GetID()};
    KeyOriginInfo origin;
    // The fingerprint is the leading part of the key id, as BIP32 defines it. The path stays empty
    // because this key is itself the root.
    std::copy(id.begin(), id.begin() + sizeof(origin.fingerprint), origin.fingerprint);
    // Origin and private key are filed under the same id. AllPrivateKeysGiven depends on that
    // pairing: it looks for the private key of each origin under the origin's id.
    provider.origins[id] = {pubkey, std::move(origin)};
    provider.keys[id] = master_key.key;
}

/** The master keys of the "seeds" argument, one per seed in order. Each seed is its secret share
 *  alone or a set of shares the secret is made from. The keys live in locked memory and are wiped
 *  when the list goes; the seed bytes are wiped as soon as the key is made. */
std::vector<CExtKey> MasterKeysFromSeeds(const UniValue& seeds)
{
    std::vector<CExtKey> master_keys;
    // A missing argument arrives as null and gives an empty list, so imports without seeds need no
    // special case.
    if (!seeds.isArray()) return master_keys;
    for (const UniValue& seed : seeds.get_values()) {
        std::vector<codex32::Result> shares;
        for (const UniValue& share : seed.get_array().get_values()) {
            if (!share.isStr()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "codex32 shares must be strings");
            codex32::Result parsed{share.get_str()};
            // Each share is checked as it is read, so the error speaks about the share itself and
            // not about a failed combination later.
            if (!parsed.IsValid()) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid codex32 share: " + codex32::ErrorString(parsed.error()));
            }
            shares.push_back(std::move(parsed));
        }
        // In codex32 the index 's' marks the secret itself. A single share with any other index is
        // only a part of it, and nothing can be recovered from it alone.
        if (shares.size() == 1 && shares.front().GetShareIndex() != 's') {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid codex32: single share must be the S share");
        }
        // A lone S share is used as it stands. Several shares are combined into the one at index
        // 's', so that both cases go on with the same kind of object, whose validity has to be
        // checked again.
        const codex32::Result secret{shares.size() == 1 ? shares.front() : codex32::Result{shares, 's'}};
        if (!secret.IsValid()) {
            throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Failed to derive codex32 seed: " + codex32::ErrorString(secret.error()));
        }
        std::vector<uint8_t> seed_bytes{secret.GetPayload()};
        // The key is created inside the list and filled there, which avoids a separate local copy
        // of it.
        master_keys.emplace_back().FromSeed(std::as_bytes(std::span{seed_bytes}));
        // Done right after the key exists, since an ordinary vector releases its memory without
        // clearing it. The cleansing routine is there because a plain overwrite just before
        // release could be optimised away.
        CleanseMemory(seed_bytes.data(), seed_bytes.size());
    }
    return master_keys;
}

/** The range a descriptor is stored with: start inclusive, end exclusive. */
struct DescriptorImportRange {
    // The defaults describe an un-ranged descriptor: the half-open range from 0 to 1 holds the
    // single position 0.
    int32_t start{0};
    int32_t end{1};
    int32_t next_index{0};
};

/** The range of the request for its first parsed descriptor, checked; the warning about a defaulted
 *  range joins warnings. */
DescriptorImportRange CheckDescriptorImportRange(const CWallet& wallet, const Descriptor& first, const UniValue& data,
                                                 std::vector<std::string>& warnings)
{
    DescriptorImportRange range;
    // An un-ranged descriptor has just one position, so a given range is an error instead of being
    // ignored. The defaults are returned before next_index is looked at.
    if (!first.IsRange()) {
        if (data.exists("range")) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
        }
        return range;
    }
    // Computed in 64 bits, so that adding one to the last index and comparing a large next_index
    // cannot overflow before the limits are checked.
    int64_t start{0};
    int64_t end{0};
    if (data.exists("range")) {
        const auto [begin, last]{ParseRangeArg(data["range"])};
        // The stored end is one past the last index: the last index must leave room for it.
        if (last >= std::numeric_limits<int32_t>::max()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "End of range is too high");
        start = begin;
        // The request gives an inclusive range and the wallet stores an exclusive end: [0,100]
        // becomes start 0 and end 101, which is 101 positions.
        end = last + 1;
    } else {
        warnings.emplace_back("Range not given, using default keypool range");
        // The lower limit of 1 keeps the range from being empty when the keypool size is 0, and
        // the upper one makes the end fit its 32-bit field. A keypool size of 1000 gives positions
        // 0 to 999.
        end = std::clamp<int64_t>(wallet.m_keypool_size, 1, std::numeric_limits<int32_t>::max());
    }
    // Without a next_index, addresses are handed out from the start of the range.
    int64_t next_index{start};
    if (data.exists("next_index")) {
        next_index = data["next_index"].getInt<int64_t>();
        // The end is exclusive here. For a request of [0,100], stored as 0 to 101, a next_index of
        // 100 is accepted and 101 is refused.
        if (next_index < start || next_index >= end) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "next_index is out of range");
    }
    // Narrowed only now. The end was held to the 32-bit maximum in both branches above, by the
    // check on the last index or by the clamp.
    range.start = static_cast<int32_t>(start);
    range.end = static_cast<int32_t>(end);
    range.next_index = static_cast<int32_t>(next_index);
    return range;
}

/** Whether every key the expansion met comes with its private key (and there is at least one). */
bool AllPrivateKeysGiven(const FlatSigningProvider& expanded)
{
    // Needed because all_of is true for an empty list: a descriptor that met no keys at all would
    // otherwise count as complete.
    if (expanded.keys.empty()) return false;
    return std::all_of(expanded.origins.begin(), expanded.origins.end(),
                       [&](const auto& origin) { return expanded.keys.count(origin.first) > 0; });
}

/** Whether some script of the descriptor's first position is an output this chain accepts; true for
 *  one that cannot be expanded, which its import refuses on its own. */
bool HasCreatableOutput(const Descriptor& descriptor, const FlatSigningProvider& keys)
{
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    // Expands into a provider of its own that is thrown away, so the caller's keys stay unchanged.
    // Only position 0 is looked at.
    if (!descriptor.Expand(0, keys, scripts, expanded)) return true;
    // One accepted script is enough, since a descriptor may produce several for the same position,
    // as combo does.
    return std::any_of(scripts.begin(), scripts.end(),
                       [](const CScript& script) { return IsAllowedOutputScript(script, /*in_coinbase=*/false); });
}

/** One parsed descriptor of a request (an element of a multipath one, or the only one), checked the
 *  way its import checks it, as it will be stored; its warnings join warnings. Stores nothing. */
WalletDescriptor PrepareDescriptor(const CWallet& wallet, std::unique_ptr<Descriptor> descriptor, const FlatSigningProvider& keys,
                                   const DescriptorImportRange& range, int64_t timestamp, std::vector<std::string>& warnings)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    // A trial run at position 0 that shows whether the descriptor can be expanded with the keys at
    // hand. The scripts are not used afterwards; the provider is needed for the key check and for
    // the error message.
    if (!descriptor->Expand(0, keys, scripts, expanded)) {
        throw DescriptorExpandError(expanded);
    }
    // The first expansion collects the public side and the origins; this one adds the private keys
    // that match. It has to come before AllPrivateKeysGiven, which would otherwise see none.
    descriptor->ExpandPrivate(0, keys, expanded);
    // Applies to wallets that hold private keys. In one that does not, the opposite case, private
    // keys being supplied, has been refused by ProcessDescriptorImport already.
    if (!wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        // Looks at all keys given to the request, from the descriptor text as well as from the
        // seeds. Having none is an error, while having only some is accepted with a warning, as
        // for a multisignature descriptor of which the wallet owns one key.
        if (keys.keys.empty()) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Cannot import descriptor without private keys to a wallet with private keys enabled");
        }
        if (!AllPrivateKeysGiven(expanded)) {
            warnings.emplace_back("Not all private keys provided. Some wallet functionality may return unexpected errors");
        }
    }

    WalletDescriptor wallet_descriptor;
    // Taken before the next statement moves the descriptor away; afterwards the pointer is empty.
    wallet_descriptor.id = DescriptorIdHash(*descriptor);
    wallet_descriptor.descriptor = std::move(descriptor);
    wallet_descriptor.creation_time = timestamp;
    wallet_descriptor.range_start = range.start;
    wallet_descriptor.range_end = range.end;
    wallet_descriptor.next_index = range.next_index;

    // The wallet may already have this descriptor, in which case the import is an update. Testing
    // that here refuses an unacceptable change before any sibling from the same multipath request
    // has been stored.
    if (const DescriptorScriptPubKeyMan* existing{wallet.FindDescriptorScriptPubKeyMan(wallet_descriptor)}) {
        std::string error;
        if (!existing->CheckDescriptorUpdate(wallet_descriptor, error)) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, error);
    }
    return wallet_descriptor;
}

/** Stores a prepared descriptor with its keys, labels and role, whole or not at all, and makes it
 *  active or inactive for its output type. */
void StoreDescriptor(CWallet& wallet, WalletDescriptor& wallet_descriptor, const FlatSigningProvider& keys, const std::string& label,
                     bool active, bool internal, const std::string& text, std::vector<std::string>& warnings)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    const auto activation{active ? CWallet::DescriptorActivation::ACTIVE : CWallet::DescriptorActivation::INACTIVE};
    // Set up before the store, so that a write failing inside it can be recognised both in the
    // handler and when the message is put together.
    const WriteFailureWatch watch{wallet.GetDatabase()};
    bool added{false};
    // A store can fail by returning null or by throwing. Both end in the same error below, but an
    // exception without a failed write is passed on unchanged.
    try {
        added = wallet.AddWalletDescriptor(wallet_descriptor, keys, label, internal, activation) != nullptr;
    } catch (const std::runtime_error&) {
        // A store that failed is this request's failure, rolled back whole; any other error ends the call.
        if (!watch.Failed()) throw;
    }
    if (!added) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, strprintf("Could not add descriptor '%s'", text) +
                                                     (watch.Failed() ? ": " + watch.FailureText(wallet.GetDisplayName()) : ""));
    }
    // Only a warning, because the descriptor has been stored by now. ProcessDescriptorImport
    // refuses other unsuitable active descriptors beforehand.
    if (active && !wallet_descriptor.descriptor->GetOutputType()) warnings.emplace_back("Unknown output type, cannot set descriptor to active.");
}

/** The result list after a rescan that could not read some block: each request that succeeded and is
 *  older than the time the scan reached is reported as failed, for its history may be incomplete. */
UniValue DescriptorRescanFailureReport(interfaces::Chain& chain, const UniValue& requests, const UniValue& results,
                                       int64_t now, int64_t scanned_time)
{
    // The likely cause depends on the node and not on the request, so it is worked out once and
    // appended to each failure.
    std::string suffix;
    if (chain.havePruned()) {
        suffix = " This error could be caused by pruning or data corruption (see tarnwickd log for details) and could be dealt "
                 "with by downloading and rescanning the relevant blocks (see -reindex option and rescanblockchain RPC).";
    } else if (chain.hasAssumedValidChain()) {
        suffix = " This error is likely caused by an in-progress assumeutxo background sync. Check logs or getchainstates RPC "
                 "for assumeutxo background sync progress and try again later.";
    } else {
        suffix = " This error could potentially caused by data corruption. If the issue persists you may want to reindex (see "
                 "-reindex option).";
    }
    UniValue report{UniValue::VARR};
    // Requests and results have the same length and order, so one index serves both. The report
    // must keep that order, because callers match entries by position.
    for (size_t i = 0; i < requests.size(); ++i) {
        // Read again with the same now as during the import, so "now" gives the same number. These
        // texts were all accepted in the first pass.
        const int64_t timestamp{ReadRequestTimestamp(requests[i], now)};
        // With a scanned_time of 5000, a request from 6000 keeps its result because its period was
        // covered, while one from 4000 is reported as failed. Results that already carry an error
        // keep it, as that is the more precise reason.
        if (timestamp >= scanned_time || results[i].exists("error")) {
            report.push_back(results[i]);
            continue;
        }
        UniValue failed{UniValue::VOBJ};
        failed.pushKV("success", false);
        // The block's time is recovered by taking the margin and one more second off scanned_time.
        // With a margin of, say, 7200 and a scanned_time of 100000, the message names 92799.
        failed.pushKV("error", MakeJsonRpcError(RPC_MISC_ERROR,
                                                strprintf("Rescan failed for descriptor with timestamp %d. There was an error reading a "
                                                          "block from time %d, which is after or within %d seconds of key creation, and "
                                                          "could contain transactions pertaining to the desc. As a result, transactions "
                                                          "and coins using this desc may not appear in the wallet.",
                                                          timestamp, scanned_time - RESCAN_TIME_MARGIN - 1, RESCAN_TIME_MARGIN) +
                                                    suffix));
        report.push_back(std::move(failed));
    }
    return report;
}

} // namespace

// Records the scan an import will need and throws if that cannot be written. It has to be called
// before the import stores anything, as the record is what survives if the process stops before
// the scan is over.
void OweImportRescan(CWallet& wallet, int64_t start_time)
{
    if (!wallet.AddPendingRescanFromTime(start_time)) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, "Unable to record the rescan this import needs in the wallet database; nothing more "
                                                 "was imported (see tarnwickd log for details)");
    }
}

// Handles one request and returns its result object. Errors thrown as a UniValue end up in that
// object, so the caller can go on with the next request; exceptions of other types pass through
// and end the whole call. If stored is given, it is set to true as soon as one descriptor has been
// kept and is never set back, so it can be shared between requests.
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& data, int64_t timestamp, const std::vector<CExtKey>& master_keys,
                                 bool* stored)
{
    std::vector<std::string> warnings;
    UniValue result{UniValue::VOBJ};
    try {
        if (!data.exists("desc")) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Descriptor not found.");
        const std::string& text{data["desc"].get_str()};
        const bool active{data.exists("active") ? data["active"].get_bool() : false};
        const std::string label{ParseLabel(data["label"])};

        // A fresh provider for each request, so private keys written in one descriptor are not
        // available to the next. Keys from the seeds are added to each of them.
        FlatSigningProvider keys;
        for (const CExtKey& master_key : master_keys) AddMasterKeyTo(keys, master_key);
        std::string error;
        // Parsing also puts the private keys found in the text into the provider, which is why
        // later checks on keys cover both sources. A multipath expression gives one descriptor per
        // alternative, and an empty list means the text was refused.
        std::vector<std::unique_ptr<Descriptor>> descriptors{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
        if (descriptors.empty()) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, error);

        // Kept optional to tell "not given" from "false". A multipath request assigns the roles
        // itself and is refused if the field is present, whatever its value.
        std::optional<bool> internal;
        if (data.exists("internal")) {
            if (descriptors.size() > 1) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Cannot have multipath descriptor while also specifying 'internal'");
            }
            internal = data["internal"].get_bool();
        }
        // The first descriptor stands for all of them in the checks below, as the alternatives of
        // a multipath expression come from one text and share its form.
        const Descriptor& first{*descriptors.front()};
        const DescriptorImportRange range{CheckDescriptorImportRange(wallet, first, data, warnings)};
        if (active && !first.IsRange()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Active descriptors must be ranged");
        const bool has_label{data.exists("label")};
        if (descriptors.size() > 1 && has_label) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Multipath descriptors should not have a label");
        if (first.IsRange() && has_label) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Ranged descriptors should not have a label");
        if (internal.value_or(false) && has_label) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
        if (active && !first.IsSingleType()) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Combo descriptors cannot be set to active");
        // An active descriptor hands out its addresses: none may be one that can never be paid.
        const bool creatable{HasCreatableOutput(first, keys)};
        // The same finding is merely a warning for an inactive descriptor, added after it has been
        // stored, because such a descriptor hands out no new addresses.
        if (active && !creatable) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Active descriptors must produce outputs that can be created on this chain");
        }
        // Keys from the seeds count as well, so supplying seeds to a wallet with private keys
        // disabled makes its requests fail here.
        if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && !keys.keys.empty()) {
            throw MakeJsonRpcError(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
        }

        // Every element is checked before the first is stored: a refused one leaves none of its request.
        std::vector<WalletDescriptor> prepared;
        // Ownership moves into the prepared entries, which leaves null pointers in descriptors.
        // From here on the count has to be taken from prepared.
        for (std::unique_ptr<Descriptor>& descriptor : descriptors) {
            prepared.push_back(PrepareDescriptor(wallet, std::move(descriptor), keys, range, timestamp, warnings));
        }
        const size_t count{prepared.size()};
        // A text with two alternatives such as <0;1> stores index 0 as receiving and index 1 as
        // change. Three or more are all receiving, and a single one follows the request's
        // "internal" field.
        for (size_t j = 0; j < count; ++j) {
            // Of two alternatives the second is the change descriptor; more are all receiving.
            const bool desc_internal{count == 2 ? j == 1 : count > 2 ? false : internal.value_or(false)};
            StoreDescriptor(wallet, prepared[j], keys, label, active, desc_internal, text, warnings);
            // Set after each store and not at the end: if the second of a pair fails, the first is
            // in the wallet and its history still has to be searched.
            if (stored) *stored = true;
        }
        if (!creatable) warnings.emplace_back("Outputs of this descriptor cannot be created on this chain; coins can never be received to it");
        // The last statement that can matter in the try block, so a result never holds both
        // success and an error.
        result.pushKV("success", true);
    } catch (const UniValue& error) {
        result.pushKV("success", false);
        result.pushKV("error", error);
    }
    // Done outside the try block, so that a failed request also returns the warnings gathered
    // before it failed.
    if (!warnings.empty()) {
        UniValue list{UniValue::VARR};
        for (const std::string& warning : warnings) list.push_back(warning);
        result.pushKV("warnings", std::move(list));
    }
    return result;
}

// Describes the per-request result that ProcessDescriptorImport builds. Warnings and error are
// optional because each is added only when there is something to report.
RPCResult ImportResultsDoc()
{
    using T = RPCResult::Type;
    return RPCResult{T::ARR, "", "Response is an array with the same size as the input that has the execution result",
                     {
                         {T::OBJ, "", "",
                          {
                              {T::BOOL, "success", ""},
                              {T::ARR, "warnings", /*optional=*/true, "",
                               {
                                   {T::STR, "", ""},
                               }},
                              {T::OBJ, "error", /*optional=*/true, "JSONRPC error",
                               {
                                   {T::ELLIPSIS, "", ""},
                               }},
                          }},
                     }};
}

// Imports a list of descriptors and then runs one rescan for all of them, from the earliest time
// any of them needs. Storing happens under cs_wallet and the rescan without it. Failures of single
// requests stay in their entries of the reply, while a request with a bad timestamp ends the call.
RPCHelpMan importdescriptors()
{
    return RPCHelpMan{
        "importdescriptors",
        "\nImport descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of all descriptors "
        "being imported. Requires a new wallet backup.\n"
        "When importing descriptors with multipath key expressions, if the multipath specifier contains exactly two elements, "
        "the descriptor produced from the second elements will be imported as an internal descriptor.\n"
        "\nNote: This call can take over an hour to complete if using an early timestamp; during that time, other rpc calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n"
        "The rescan is significantly faster if block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Descriptor to import."},
                      {"active", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Set this descriptor to be the active descriptor for the corresponding output type/externality"},
                      {"range", RPCArg::Type::RANGE, RPCArg::Presence::MAY_OMIT,
                       "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) to import"},
                      {"next_index", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT,
                       "If a ranged descriptor is set to active, this specifies the next index to generate addresses from"},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                       "Time from which to start rescanning the blockchain for this descriptor, in " + UNIX_EPOCH_TIME +
                           "\nUse the string \"now\" to substitute the current synced blockchain time.\n"
                           "\"now\" can be specified to bypass scanning, for outputs which are known to never have been used, and\n"
                           "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest timestamp\n"
                           "of all descriptors being imported will be scanned as well as the mempool.",
                       RPCArgOpts{.type_text = {"timestamp | \"now\"", "integer / string"}}},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Whether matching outputs should be treated as not incoming payments (e.g. change)"},
                      {"label", RPCArg::Type::STR, RPCArg::Default{""},
                       "Label to assign to the address, only allowed with internal=false. Disabled for ranged descriptors"},
                  }},
             }},
            {"seeds", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}}, "VEP32 master seeds for the above descriptors",
             {
                 {"shares", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT,
                  "a codex32 (VEP 93) encoded seed, or list of codex32-encoded shares",
                  {
                      {"share 1", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, ""},
                  }},
             }},
        },
        {ImportResultsDoc()},
        CliHelpExample("importdescriptors",
                       "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"internal\": true }, "
                       "{ \"desc\": \"<my descriptor 2>\", \"label\": \"example 2\", \"timestamp\": 1455191480 }]'") +
            CliHelpExample("importdescriptors",
                           "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"active\": true, \"range\": [0,100], "
                           "\"label\": \"<my bech32 wallet>\" }]'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // The time of the wallet's last block serves below as "now" and as the latest start of
            // the rescan, so the wallet should have caught up first.
            wallet.BlockUntilSyncedToCurrentChain();
            // Refused before the scan is reserved and before any seed is read.
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "importdescriptors is not available for non-descriptor wallets");
            }
            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held to the end, so that a wallet unlocked for a while stays unlocked through the rescan.
            LOCK(wallet.m_relock_mutex);
            // Read before the unlock check: a bad seed is reported as such also on a locked wallet.
            const std::vector<CExtKey> master_keys{MasterKeysFromSeeds(request.params.size() > 1 ? request.params[1] : UniValue{})};

            const UniValue& requests{request.params[0]};
            UniValue response{UniValue::VARR};
            int64_t lowest_timestamp{0};
            int64_t now{0};
            bool any_succeeded{false};
            {
                LOCK(wallet.cs_wallet);
                EnsureWalletIsUnlocked(wallet);
                // Two times are read from the wallet's last block: its own time is the starting
                // value for the minimum, and its median time becomes "now". With a block time of
                // 5000 and a median of 4000, a "now" request scans from 4000, and one dated 9000
                // from 5000.
                CHECK_NONFATAL(wallet.chain().findBlock(wallet.GetLastBlockHash(), FoundBlock().time(lowest_timestamp).mtpTime(now)));
                // Each descriptor's past is owed before the descriptor is stored: a process killed before
                // the rescan below has run through still finds it owed when the wallet is loaded again.
                const std::optional<PendingRescan> owed_before{wallet.GetPendingRescan()};
                // Also a request that failed after storing half of a multipath pair keeps its past owed.
                bool any_stored{false};
                // Covers exceptions that are not tied to one request's result, such as a malformed
                // timestamp or a pending rescan that could not be recorded.
                try {
                    for (const UniValue& data : requests.get_values()) {
                        // The lower limit of 1 turns 0 and negative times into 1, which still
                        // means the whole chain.
                        const int64_t timestamp{std::max<int64_t>(ReadRequestTimestamp(data, now), 1)};
                        OweImportRescan(wallet, timestamp);
                        UniValue result{ProcessDescriptorImport(wallet, data, timestamp, master_keys, &any_stored)};
                        // Failed requests count too: the rescan starts from the lowest of them all.
                        lowest_timestamp = std::min(lowest_timestamp, timestamp);
                        // One success is enough and is not undone by later failures. The test
                        // keeps a later refused request from clearing it.
                        if (!any_succeeded) any_succeeded = result["success"].get_bool();
                        response.push_back(std::move(result));
                    }
                } catch (...) {
                    // Descriptors stored before the failure keep their past owed; with none there is
                    // nothing to look for.
                    if (!any_stored) wallet.RestorePendingRescan(owed_before);
                    throw;
                }
                wallet.ConnectScriptPubKeyManNotifiers();
                // The owed range was widened for each request in advance, also for those refused
                // afterwards. If none stored anything, the earlier state is put back, so the
                // wallet is not left owing a scan for nothing.
                if (!any_stored) wallet.RestorePendingRescan(owed_before);
            }
            // Returns the individual errors without a scan. If a descriptor was nevertheless
            // stored, as with half of a failed pair, its past remains recorded as owed.
            if (!any_succeeded) return response;

            // Runs after cs_wallet has been released, while the reservation and m_relock_mutex are
            // still held. A single scan from the lowest time covers the later requests too.
            const int64_t scanned_time{wallet.RescanFromTime(lowest_timestamp, reserver, /*update=*/true)};
            // Placed before the abort check, so it also happens after a scan that was stopped.
            // Nothing is relayed to peers by this call.
            wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
            if (wallet.m_abort_rescan) throw MakeJsonRpcError(RPC_MISC_ERROR, "Rescan aborted by user.");
            // The scan could not read all blocks from the requested time on. The descriptors stay
            // imported, and only the entries whose period was affected are rewritten as failures.
            if (scanned_time > lowest_timestamp) {
                response = DescriptorRescanFailureReport(wallet.chain(), requests, response, now, scanned_time);
            }
            return response;
        }};
}

// Lists the wallet's descriptors in a form that importdescriptors accepts again. Entries are
// collected under the locks, sorted by their text, and only then turned into the reply.
RPCHelpMan listdescriptors()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listdescriptors",
        "\nList all descriptors present in a descriptor-enabled wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private descriptors."},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "wallet_name", "Name of wallet this operation was performed on"},
                       {T::ARR, "descriptors", "Array of descriptor objects (sorted by descriptor string representation)",
                        {
                            {T::OBJ, "", "",
                             {
                                 {T::STR, "desc", "Descriptor string representation"},
                                 {T::NUM, "timestamp", "The creation time of the descriptor"},
                                 {T::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                 {T::BOOL, "internal", /*optional=*/true,
                                  "True if this descriptor is used to generate change addresses. False if this descriptor is used "
                                  "to generate receiving addresses; defined only for active descriptors"},
                                 {T::ARR_TUPLE, "range", /*optional=*/true, "Defined only for ranged descriptors",
                                  {
                                      {T::NUM, "", "Range start inclusive"},
                                      {T::NUM, "", "Range end inclusive"},
                                  }},
                                 {T::NUM, "next", /*optional=*/true, "Same as next_index field. Kept for compatibility reason."},
                                 {T::NUM, "next_index", /*optional=*/true,
                                  "The next index to generate addresses from; defined only for ranged descriptors"},
                             }},
                        }},
                   }}},
        CliHelpExample("listdescriptors", "") + RpcHelpExample("listdescriptors", "") + CliHelpExample("listdescriptors", "true") +
            RpcHelpExample("listdescriptors", "true"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "listdescriptors is not available for non-descriptor wallets");
            }
            const bool priv{self.ArgValue<bool>(0)};
            // The public form works on a locked wallet too; only descriptors with private keys
            // need it unlocked.
            if (priv) EnsureWalletIsUnlocked(wallet);

            LOCK(wallet.cs_wallet);
            struct Entry {
                std::string descriptor;
                int64_t creation_time;
                bool active;
                std::optional<bool> internal;
                // Half-open like the stored range, and turned into an inclusive one only for
                // output. It is 64 bits wide so that one more than the largest next index still
                // fits. Empty for an un-ranged descriptor.
                std::optional<std::pair<int64_t, int64_t>> range;
                int64_t next_index;
            };
            std::vector<Entry> entries;
            // Fetched once before the loop and used as a lookup for the "active" field.
            const std::set<ScriptPubKeyMan*> active{wallet.GetActiveScriptPubKeyMans()};
            for (ScriptPubKeyMan* spkm : wallet.GetAllScriptPubKeyMans()) {
                // The flag check above lets only descriptor wallets through, so any other kind of
                // manager is unexpected. It ends the call instead of being left out of a list that
                // claims to be complete.
                const auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                if (!desc_spkm) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Unexpected ScriptPubKey manager type.");
                // Taken inside cs_wallet and held for one manager at a time, so that its
                // descriptor record and the text made from it belong to the same state.
                LOCK(desc_spkm->cs_key_manager);
                const WalletDescriptor wallet_descriptor{desc_spkm->GetWalletDescriptor()};
                std::string text;
                if (!desc_spkm->GetDescriptorString(text, priv)) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Can't get descriptor string.");
                Entry& entry{entries.emplace_back(Entry{std::move(text), wallet_descriptor.creation_time, active.count(spkm) > 0,
                                                        wallet.IsInternalScriptPubKeyMan(spkm), std::nullopt, wallet_descriptor.next_index})};
                if (wallet_descriptor.descriptor->IsRange()) {
                    // Once every derived index is handed out, next_index equals range_end. The listed range still
                    // reaches the next index so that the entry imports back as it stands (an import needs
                    // next_index inside its range); the extra index is the one the manager derives next anyway.
                    entry.range = {wallet_descriptor.range_start,
                                   std::max<int64_t>(wallet_descriptor.range_end, int64_t{wallet_descriptor.next_index} + 1)};
                }
            }
            // Gives an order that does not depend on how the wallet stores its managers. With
            // private set, the text contains other key strings, so the order can differ between
            // the two forms.
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.descriptor < b.descriptor; });

            UniValue descriptors{UniValue::VARR};
            for (const Entry& entry : entries) {
                UniValue obj{UniValue::VOBJ};
                obj.pushKV("desc", entry.descriptor);
                obj.pushKV("timestamp", entry.creation_time);
                obj.pushKV("active", entry.active);
                // Left out when the wallet cannot assign a role, so absence differs from false.
                if (entry.internal) obj.pushKV("internal", *entry.internal);
                if (entry.range) {
                    UniValue range{UniValue::VARR};
                    range.push_back(entry.range->first);
                    // Back to an inclusive end. With a stored range of 0 to 1000 and next index
                    // 1000, the entry holds 1001 as its end and shows [0,1000]; importing that
                    // gives end 1001 again, and a next_index of 1000 lies inside it.
                    range.push_back(entry.range->second - 1);
                    obj.pushKV("range", std::move(range));
                    obj.pushKV("next", entry.next_index);
                    obj.pushKV("next_index", entry.next_index);
                }
                descriptors.push_back(std::move(obj));
            }
            UniValue response{UniValue::VOBJ};
            response.pushKV("wallet_name", wallet.GetName());
            response.pushKV("descriptors", std::move(descriptors));
            return response;
        }};
}

} // namespace wallet

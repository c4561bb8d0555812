// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <index/blockfilterindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <validation.h>
#include <zozo_io.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

bool FindScriptPubKey(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                      CCoinsViewCursor& cursor, const std::set<CScript>& needles, std::map<COutPoint, Coin>& results,
                      const std::function<void()>& interruption_point)
{
    scan_progress = 0;
    count = 0;
    while (cursor.Valid()) {
        COutPoint key;
        Coin coin;
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) return false;
        if (++count % UTXO_SCAN_ABORT_INTERVAL == 0) {
            interruption_point();
            if (should_abort) return false;
        }
        if (count % UTXO_SCAN_PROGRESS_INTERVAL == 0) {
            // The database is ordered by the stored txid bytes, so the first two tell how far we got.
            const unsigned char* txid{key.hash.begin()};
            scan_progress.exchange(static_cast<int>((txid[0] * 256 + txid[1]) * 100.0 / 65536 + 0.5));
        }
        if (needles.count(coin.out.scriptPubKey)) results.emplace(key, coin);
        cursor.Next();
    }
    scan_progress.exchange(100);
    return true;
}

namespace {

//! Heights past a chunk's first one whose filters one look-up of a block filter scan fetches.
constexpr int FILTER_SCAN_CHUNK_HEIGHTS{10000};

const std::string SCAN_IN_PROGRESS_TEXT{"Scan already in progress, use action \"abort\" or \"status\""};

// The UTXO-set scan of the node: at most one at a time.
std::atomic<bool> g_scan_running{false};
std::atomic<int> g_scan_progress{0};
std::atomic<bool> g_scan_abort_requested{false};

/** Holds the UTXO-set scan reservation for one request. "status" and "abort" only read it: were they
 *  to take it while they run, a start meeting one of them would be refused with no scan running. */
class UtxoScanReserver
{
public:
    UtxoScanReserver() = default;
    UtxoScanReserver(const UtxoScanReserver&) = delete;
    UtxoScanReserver& operator=(const UtxoScanReserver&) = delete;

    bool reserve()
    {
        CHECK_NONFATAL(!m_could_reserve);
        if (g_scan_running.exchange(true)) return false;
        CHECK_NONFATAL(g_scan_progress == 0);
        m_could_reserve = true;
        return true;
    }

    ~UtxoScanReserver()
    {
        if (!m_could_reserve) return;
        // The progress first: the next scan may reserve as soon as the flag drops, and starts at 0.
        g_scan_progress = 0;
        g_scan_running = false;
    }

private:
    bool m_could_reserve{false};
};

// The block filter scan of the node: at most one at a time, beside the UTXO-set scan.
std::atomic<bool> g_filter_scan_running{false};
std::atomic<bool> g_filter_scan_abort{false};
std::atomic<int> g_filter_scan_progress{0};
std::atomic<int> g_filter_scan_height{0};
Mutex g_filter_scan_mutex;
//! Hashes the running scan found; shown only while a scan runs, emptied when one starts.
UniValue& FilterScanRelevantBlocks() EXCLUSIVE_LOCKS_REQUIRED(g_filter_scan_mutex)
{
    static UniValue blocks{UniValue::VARR};
    return blocks;
}

/** Holds the block filter scan reservation for one request; released at the latest when the
 *  request ends. */
class BlockFiltersScanReserver
{
public:
    BlockFiltersScanReserver() = default;
    BlockFiltersScanReserver(const BlockFiltersScanReserver&) = delete;
    BlockFiltersScanReserver& operator=(const BlockFiltersScanReserver&) = delete;

    bool reserve()
    {
        CHECK_NONFATAL(!m_could_reserve);
        if (g_filter_scan_running.exchange(true)) return false;
        m_could_reserve = true;
        return true;
    }

    void release()
    {
        if (!m_could_reserve) throw std::runtime_error("Attempt to release unreserved BlockFiltersScanReserver");
        g_filter_scan_running = false;
        m_could_reserve = false;
    }

    ~BlockFiltersScanReserver()
    {
        if (m_could_reserve) release();
    }

private:
    bool m_could_reserve{false};
};

/** The scan objects' element descriptions, shared by the scan commands and descriptor activity. */
std::vector<RPCArg> ScanObjectElements()
{
    return {
        {"descriptor", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "An output descriptor"},
        {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "An object with output descriptor and metadata",
         {
             {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor"},
             {"range", RPCArg::Type::RANGE, RPCArg::Default{DEFAULT_SCAN_RANGE_END},
              "The range of HD chain indexes to explore (either end or [begin,end])"},
         }},
    };
}

const RPCArg& ScanActionArgDesc()
{
    static const RPCArg arg{"action", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                            "The action to execute\n"
                            "\"start\" for starting a scan\n"
                            "\"abort\" for aborting the current scan (returns true when abort was successful)\n"
                            "\"status\" for progress report (in %) of the current scan"};
    return arg;
}

const RPCArg& ScanObjectsArgDesc()
{
    static const RPCArg arg{"scanobjects", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT,
                            "Array of scan objects. Required for \"start\" action\n"
                            "Every scan object is either a string descriptor or an object:",
                            ScanObjectElements(), RPCArgOpts{.oneline_description = "[scanobjects,...]"}};
    return arg;
}

const RPCResult& ScanResultAbort()
{
    static const RPCResult result{"when action=='abort'", RPCResult::Type::BOOL, "success",
                                  "True if scan will be aborted (not necessarily before this RPC returns), or false if there is no scan to abort"};
    return result;
}

const RPCResult& ScanResultStatusNone()
{
    static const RPCResult result{"when action=='status' and no scan is in progress - possibly already completed",
                                  RPCResult::Type::JSON_NULL, "", ""};
    return result;
}

const RPCResult& ScanResultStatusSome()
{
    static const RPCResult result{"when action=='status' and a scan is currently in progress", RPCResult::Type::OBJ, "", "",
                                  {{RPCResult::Type::NUM, "progress", "Approximate percent complete"}}};
    return result;
}

/** -8 "Invalid action '<action>'". */
[[noreturn]] void ThrowInvalidAction(const std::string& action)
{
    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, strprintf("Invalid action '%s'", action));
}

/** Every script of every scan object, each object expanded into a provider of its own. */
template <typename Add>
void ForEachScanObjectScript(const UniValue& scanobjects, Add&& add)
{
    for (const UniValue& scanobject : scanobjects.get_array().get_values()) {
        FlatSigningProvider provider;
        for (CScript& script : ScriptsFromScanObject(scanobject, provider, /*expand_priv=*/false)) add(std::move(script), provider);
    }
}

} // namespace

std::map<CScript, std::string> ExpandUtxoScanObjects(const UniValue& scanobjects)
{
    std::map<CScript, std::string> descriptors;
    ForEachScanObjectScript(scanobjects, [&](CScript script, const FlatSigningProvider& provider) {
        if (descriptors.count(script)) return;
        std::string desc{InferDescriptorForScript(script, provider)->ToString()};
        descriptors.emplace(std::move(script), std::move(desc));
    });
    return descriptors;
}

namespace {

UniValue ScanTxOutSetStart(const JSONRPCRequest& request)
{
    UtxoScanReserver reserver;
    if (!reserver.reserve()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, SCAN_IN_PROGRESS_TEXT);
    // Cleared as soon as the scan holds the reservation, so that an abort sent while the
    // descriptors expand (which "abort" already answers true) is not lost.
    g_scan_abort_requested = false;
    if (request.params.size() < 2) throw MakeJsonRpcError(RPC_MISC_ERROR, "scanobjects argument is required for the start action");

    const std::map<CScript, std::string> descriptors{ExpandUtxoScanObjects(request.params[1])};
    std::set<CScript> needles;
    for (const auto& [script, desc] : descriptors) needles.insert(needles.end(), script);

    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* tip;
    {
        LOCK(cs_main);
        Chainstate& active_chainstate{chainman.ActiveChainstate()};
        if (const auto failure{active_chainstate.ForceFlushStateToDisk()}) {
            throw MakeJsonRpcError(RPC_MISC_ERROR, strprintf("Failed to force flush state (%s)", *failure));
        }
        cursor = CHECK_NONFATAL(active_chainstate.CoinsDB().Cursor());
        tip = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
    }

    int64_t count{0};
    std::map<COutPoint, Coin> coins;
    const bool success{FindScriptPubKey(g_scan_progress, g_scan_abort_requested, count, *cursor, needles, coins,
                                        node.rpc_interruption_point)};

    UniValue result{UniValue::VOBJ};
    result.pushKV("success", success);
    result.pushKV("txouts", count);
    result.pushKV("height", tip->nHeight);
    result.pushKV("bestblock", tip->GetBlockHash().GetHex());
    UniValue unspents{UniValue::VARR};
    CAmount total{0};
    for (const auto& [outpoint, coin] : coins) {
        const CBlockIndex* coin_block{CHECK_NONFATAL(tip->GetAncestor(coin.nHeight))};
        UniValue unspent{UniValue::VOBJ};
        unspent.pushKV("txid", outpoint.hash.GetHex());
        unspent.pushKV("vout", outpoint.n);
        unspent.pushKV("scriptPubKey", HexStr(coin.out.scriptPubKey));
        unspent.pushKV("desc", descriptors.at(coin.out.scriptPubKey));
        unspent.pushKV("amount", AmountToJson(coin.out.nValue));
        unspent.pushKV("coinbase", coin.IsCoinBase());
        unspent.pushKV("height", coin.nHeight);
        unspent.pushKV("blockhash", coin_block->GetBlockHash().GetHex());
        unspent.pushKV("confirmations", tip->nHeight - static_cast<int>(coin.nHeight) + 1);
        unspents.push_back(std::move(unspent));
        total += coin.out.nValue;
    }
    result.pushKV("unspents", std::move(unspents));
    result.pushKV("total_amount", AmountToJson(total));
    return result;
}

/** Whether an output of the block, or an output it spends, pays to a needle: tells a real filter
 *  match from a chance one. */
bool BlockTouchesNeedles(ChainstateManager& chainman, const uint256& block_hash, const GCSFilter::ElementSet& needles)
{
    const CBlockIndex* blockindex{
        CHECK_NONFATAL(WITH_LOCK(cs_main, return chainman.m_blockman.LookupBlockIndex(block_hash)))};
    const CBlock block{ReadBlockOrThrow(chainman.m_blockman, *blockindex)};
    const CBlockUndo undo{ReadUndoOrThrow(chainman.m_blockman, *blockindex, block)};
    const auto watched{[&](const CScript& script) { return needles.count(GCSFilter::Element(script.begin(), script.end())) > 0; }};
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            if (watched(out.scriptPubKey)) return true;
        }
    }
    for (const CTxUndo& txundo : undo.vtxundo) {
        for (const Coin& coin : txundo.vprevout) {
            if (watched(coin.out.scriptPubKey)) return true;
        }
    }
    return false;
}

/** Where a block filter scan stopped and whether it went to its end. */
struct FilterScanEnd {
    int height;
    bool completed;
};

/** The chunk walk of a block filter scan from start to stop, appending matches to the shared list. */
FilterScanEnd WalkBlockFilters(node::NodeContext& node, ChainstateManager& chainman, BlockFilterIndex& index,
                               const CBlockIndex& start, const CBlockIndex& stop, const GCSFilter::ElementSet& needles,
                               bool filter_false_positives)
{
    const int total{stop.nHeight - start.nHeight};
    const CBlockIndex* current{&start};
    bool first{true};
    while (true) {
        node.rpc_interruption_point();
        if (g_filter_scan_abort) return {current->nHeight, false};
        const int chunk_start{current->nHeight + (first ? 0 : 1)};
        const CBlockIndex* chunk_end{&stop};
        if (chunk_start + FILTER_SCAN_CHUNK_HEIGHTS < stop.nHeight) {
            chunk_end = WITH_LOCK(cs_main, return chainman.ActiveChain()[chunk_start + FILTER_SCAN_CHUNK_HEIGHTS]);
            // The chain became shorter than the range: end as an abort does, with what was found.
            if (chunk_end == nullptr) return {current->nHeight, false};
        }
        std::vector<BlockFilter> filters;
        if (!index.LookupFilterRange(chunk_start, chunk_end, filters)) {
            filters.clear();
            // An index still in its first synchronisation has not built these filters yet: the
            // chunk contributes nothing. A synchronised one may only not have taken the newest
            // blocks' notifications yet; once it has, a range it still cannot read is damage,
            // never passed over as though the scan had looked at it.
            if (index.BlockUntilSyncedToCurrentChain() && !index.LookupFilterRange(chunk_start, chunk_end, filters)) {
                // The chain moved off the range meanwhile: end as an abort does, with what was found.
                if (!WITH_LOCK(cs_main, return chainman.ActiveChain().Includes(chunk_end))) return {current->nHeight, false};
                throw MakeJsonRpcError(RPC_INTERNAL_ERROR, strprintf("Filters of blocks %d to %d could not be read. This error is unexpected "
                                                                     "and indicates index corruption (see debug.log).",
                                                                     chunk_start, chunk_end->nHeight));
            }
        }
        for (const BlockFilter& filter : filters) {
            if (!filter.GetFilter().MatchAny(needles)) continue;
            if (filter_false_positives && !BlockTouchesNeedles(chainman, filter.GetBlockHash(), needles)) continue;
            LOCK(g_filter_scan_mutex);
            FilterScanRelevantBlocks().push_back(filter.GetBlockHash().GetHex());
        }
        current = chunk_end;
        first = false;
        g_filter_scan_progress = total < 1 ? 100 : static_cast<int>(100.0 / total * (current->nHeight - start.nHeight));
        g_filter_scan_height = current->nHeight;
        if (current == &stop) return {current->nHeight, true};
    }
}

UniValue ScanBlocksStart(const JSONRPCRequest& request)
{
    BlockFiltersScanReserver reserver;
    if (!reserver.reserve()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, SCAN_IN_PROGRESS_TEXT);
    // Cleared with the reservation taken, so that an abort during the expansion below holds.
    g_filter_scan_abort = false;
    g_filter_scan_progress = 0;
    WITH_LOCK(g_filter_scan_mutex, FilterScanRelevantBlocks() = UniValue{UniValue::VARR});

    const std::string filtertype_name{request.params[4].isNull() ? BlockFilterTypeName(BlockFilterType::BASIC)
                                                                 : request.params[4].get_str()};
    BlockFilterType filtertype;
    if (!BlockFilterTypeByName(filtertype_name, filtertype)) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
    const UniValue options{request.params[5].isNull() ? UniValue{UniValue::VOBJ} : request.params[5]};
    const bool filter_false_positives{options.exists("filter_false_positives") && options["filter_false_positives"].get_bool()};
    BlockFilterIndex* index{GetBlockFilterIndex(filtertype)};
    if (!index) throw MakeJsonRpcError(RPC_MISC_ERROR, "Index is not enabled for filtertype " + filtertype_name);

    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};
    const CBlockIndex* start_index;
    const CBlockIndex* stop_block;
    {
        LOCK(cs_main);
        const CChain& chain{chainman.ActiveChain()};
        start_index = chain.Genesis();
        stop_block = chain.Tip();
        if (!request.params[2].isNull()) {
            start_index = chain[request.params[2].getInt<int>()];
            if (!start_index) throw MakeJsonRpcError(RPC_MISC_ERROR, "Invalid start_height");
        }
        if (!request.params[3].isNull()) {
            stop_block = chain[request.params[3].getInt<int>()];
            if (!stop_block || (start_index && stop_block->nHeight < start_index->nHeight)) {
                throw MakeJsonRpcError(RPC_MISC_ERROR, "Invalid stop_height");
            }
        }
    }
    CHECK_NONFATAL(start_index);
    CHECK_NONFATAL(stop_block);

    GCSFilter::ElementSet needles;
    ForEachScanObjectScript(request.params[1], [&](const CScript& script, const FlatSigningProvider&) {
        needles.emplace(script.begin(), script.end());
    });

    g_filter_scan_height = start_index->nHeight;
    const FilterScanEnd end{WalkBlockFilters(node, chainman, *index, *start_index, *stop_block, needles, filter_false_positives)};

    UniValue result{UniValue::VOBJ};
    result.pushKV("from_height", start_index->nHeight);
    result.pushKV("to_height", end.height);
    LOCK(g_filter_scan_mutex);
    result.pushKV("relevant_blocks", FilterScanRelevantBlocks());
    result.pushKV("completed", end.completed);
    // Under the list's mutex, so a "status" sees this scan with its list or no scan at all.
    reserver.release();
    return result;
}

UniValue ScanBlocksStatus()
{
    LOCK(g_filter_scan_mutex);
    // Read, not taken, as for the UTXO-set scan: a start meeting a status is never refused.
    if (!g_filter_scan_running) return UniValue{};
    UniValue status{UniValue::VOBJ};
    status.pushKV("progress", g_filter_scan_progress.load());
    status.pushKV("current_height", g_filter_scan_height.load());
    status.pushKV("relevant_blocks", FilterScanRelevantBlocks());
    return status;
}

UniValue MakeSpendEvent(const CScript& spent_script, CAmount value, const CTransaction& tx, uint32_t input_index,
                        const CBlockIndex* block)
{
    const CTxIn& txin{tx.vin[input_index]};
    UniValue event{UniValue::VOBJ};
    event.pushKV("type", "spend");
    event.pushKV("amount", AmountToJson(value));
    if (block) {
        event.pushKV("blockhash", block->GetBlockHash().GetHex());
        event.pushKV("height", block->nHeight);
    }
    event.pushKV("spend_txid", tx.GetHash().GetHex());
    event.pushKV("spend_vin", input_index);
    event.pushKV("prevout_txid", txin.prevout.hash.GetHex());
    event.pushKV("prevout_vout", txin.prevout.n);
    UniValue spk{UniValue::VOBJ};
    ScriptToJsonObject(spent_script, spk, /*with_hex=*/true, /*with_address=*/true);
    event.pushKV("prevout_spk", std::move(spk));
    return event;
}

UniValue MakeReceiveEvent(const CTxOut& out, const CBlockIndex* block, uint32_t output_index, const CTransaction& tx)
{
    UniValue event{UniValue::VOBJ};
    event.pushKV("type", "receive");
    event.pushKV("amount", AmountToJson(out.nValue));
    if (block) {
        event.pushKV("blockhash", block->GetBlockHash().GetHex());
        event.pushKV("height", block->nHeight);
    }
    event.pushKV("txid", tx.GetHash().GetHex());
    event.pushKV("vout", output_index);
    UniValue spk{UniValue::VOBJ};
    ScriptToJsonObject(out.scriptPubKey, spk, /*with_hex=*/true, /*with_address=*/true);
    event.pushKV("output_spk", std::move(spk));
    return event;
}

/** Appends the receive events of the transaction's outputs to watched scripts. */
void PushReceiveEvents(UniValue& activity, const CTransaction& tx, const CBlockIndex* block, const std::set<CScript>& watched)
{
    for (uint32_t j{0}; j < tx.vout.size(); ++j) {
        if (watched.count(tx.vout[j].scriptPubKey)) activity.push_back(MakeReceiveEvent(tx.vout[j], block, j, tx));
    }
}

/** Block events in ascending height: per transaction its spends, then its receives. */
void PushBlockActivity(UniValue& activity, node::BlockManager& blockman, const CBlockIndex& blockindex,
                       const std::set<CScript>& watched)
{
    const CBlock block{ReadBlockOrThrow(blockman, blockindex)};
    const CBlockUndo undo{ReadUndoOrThrow(blockman, blockindex, block)};
    for (size_t i{0}; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        if (!tx.IsCoinBase()) {
            const CTxUndo& txundo{undo.vtxundo.at(i - 1)};
            for (uint32_t k{0}; k < tx.vin.size(); ++k) {
                const Coin& coin{txundo.vprevout.at(k)};
                if (watched.count(coin.out.scriptPubKey)) {
                    activity.push_back(MakeSpendEvent(coin.out.scriptPubKey, coin.out.nValue, tx, k, &blockindex));
                }
            }
        }
        PushReceiveEvents(activity, tx, &blockindex, watched);
    }
}

/** Mempool events in depth-and-score order, spent outputs looked up over the coins tip. */
void PushMempoolActivity(UniValue& activity, Chainstate& chainstate, const CTxMemPool& mempool, const std::set<CScript>& watched)
{
    LOCK2(cs_main, mempool.cs_pool);
    // A cache of its own, dropped unflushed: the lookups must not change the node's coins tip.
    CCoinsViewCache coins{&chainstate.CoinsTip()};
    for (const CTxMemPoolEntry& entry : mempool.AllEntriesSorted()) {
        const CTransaction& tx{entry.GetTx()};
        for (uint32_t k{0}; k < tx.vin.size(); ++k) {
            const COutPoint& prevout{tx.vin[k].prevout};
            CTxOut spent;
            if (std::optional<Coin> coin{coins.GetCoin(prevout)}) {
                spent = coin->out;
            } else {
                const CTransactionRef parent{CHECK_NONFATAL(mempool.get(prevout.hash))};
                if (prevout.n >= parent->vout.size()) throw std::runtime_error("Invalid output index");
                spent = parent->vout[prevout.n];
            }
            if (watched.count(spent.scriptPubKey)) activity.push_back(MakeSpendEvent(spent.scriptPubKey, spent.nValue, tx, k, nullptr));
        }
        PushReceiveEvents(activity, tx, nullptr, watched);
    }
}

} // namespace

RPCHelpMan gettxout()
{
    return RPCHelpMan{
        "gettxout",
        "\nReturns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"n", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "vout number"},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't appear."},
        },
        {
            RPCResult{"If the UTXO was not found", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                          {RPCResult::Type::NUM, "confirmations_assumed", /*optional=*/true,
                           "The number of unverified confirmations (eg, in an assumed-valid UTXO set)"},
                          {RPCResult::Type::AMOUNT, "value", "The transaction value in COIN"},
                          {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                          {RPCResult::Type::BOOL, "coinbase", "Coinbase or not"},
                      }},
        },
        "\nGet unspent transactions\n" + CliHelpExample("listunspent", "") + "\nView the details\n" +
            CliHelpExample("gettxout", "\"" + EXAMPLE_TXID + "\" 1") + "\nAs a JSON-RPC call\n" + RpcHelpExample("gettxout", "\"" + EXAMPLE_TXID + "\", 1"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            LOCK(cs_main);
            const COutPoint outpoint{Txid::FromUint256(ParseHashValue(request.params[0], "txid")),
                                     request.params[1].getInt<uint32_t>()};
            const bool include_mempool{request.params[2].isNull() || request.params[2].get_bool()};

            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            CCoinsViewCache& coins_tip{active_chainstate.CoinsTip()};
            std::optional<Coin> coin;
            if (include_mempool) {
                const CTxMemPool& mempool{EnsureMemPool(node)};
                LOCK(mempool.cs_pool);
                const CCoinsViewMemPool view{&coins_tip, mempool};
                if (!mempool.IsOutpointSpent(outpoint)) coin = view.GetCoin(outpoint);
            } else {
                coin = coins_tip.GetCoin(outpoint);
            }
            if (!coin) return UniValue{};

            const CBlockIndex* best{CHECK_NONFATAL(chainman.m_blockman.LookupBlockIndex(coins_tip.GetBestBlock()))};
            UniValue ret{UniValue::VOBJ};
            ret.pushKV("bestblock", best->GetBlockHash().GetHex());
            const int confirmations{best->nHeight - static_cast<int>(coin->nHeight) + 1};
            const std::optional<int> snapshot_base{chainman.GetSnapshotBaseHeight()};
            if (coin->nHeight == MEMPOOL_COIN_HEIGHT) {
                ret.pushKV("confirmations", 0);
            } else if (snapshot_base && static_cast<int>(coin->nHeight) < *snapshot_base) {
                ret.pushKV("confirmations", 0);
                ret.pushKV("confirmations_assumed", confirmations);
            } else {
                ret.pushKV("confirmations", confirmations);
            }
            ret.pushKV("value", AmountToJson(coin->out.nValue));
            UniValue spk{UniValue::VOBJ};
            ScriptToJsonObject(coin->out.scriptPubKey, spk, /*with_hex=*/true, /*with_address=*/true);
            ret.pushKV("scriptPubKey", std::move(spk));
            ret.pushKV("coinbase", coin->IsCoinBase());
            return ret;
        }};
}

RPCHelpMan scantxoutset()
{
    const std::string example_descriptors{
        "Examples of output descriptors are:\n"
        "    addr(<address>)                      Outputs whose output script corresponds to the specified address (does not include P2PK)\n"
        "    raw(<hex script>)                    Outputs whose output script equals the specified hex-encoded bytes\n"
        "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given pubkey\n"
        "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
        "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold and pubkeys\n"
        "    tr(<pubkey>)                         P2TR\n"
        "    tr(<pubkey>,{pk(<pubkey>)})          P2TR with single fallback pubkey in tapscript\n"
        "    rawtr(<pubkey>)                      P2TR with the specified key as output key rather than inner\n"
        "    wsh(and_v(v:pk(<pubkey>),after(2)))  P2WSH miniscript with mandatory pubkey and a timelock\n"
        "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal notation, or to an xpub/xprv optionally followed by one\n"
        "or more path elements separated by \"/\", and optionally ending in \"/*\" (unhardened), or \"/*'\" or \"/*h\" (hardened) to specify all\n"
        "unhardened or hardened child keys.\n"
        "In the latter case, a range needs to be specified by below if different from 1000.\n"};
    return RPCHelpMan{
        "scantxoutset",
        "\nScans the unspent transaction output set for entries that match certain output descriptors.\n" + example_descriptors,
        {ScanActionArgDesc(), ScanObjectsArgDesc()},
        {
            RPCResult{"when action=='start'; only returns after scan completes", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::BOOL, "success", "Whether the scan was completed"},
                          {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs scanned"},
                          {RPCResult::Type::NUM, "height", "The block height at which the scan was done"},
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::ARR, "unspents", "",
                           {{RPCResult::Type::OBJ, "", "",
                             {
                                 {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                                 {RPCResult::Type::NUM, "vout", "The vout value"},
                                 {RPCResult::Type::STR_HEX, "scriptPubKey", "The output script"},
                                 {RPCResult::Type::STR, "desc", "A specialized descriptor for the matched output script"},
                                 {RPCResult::Type::AMOUNT, "amount", "The total amount in COIN of the unspent output"},
                                 {RPCResult::Type::BOOL, "coinbase", "Whether this is a coinbase output"},
                                 {RPCResult::Type::NUM, "height", "Height of the unspent transaction output"},
                                 {RPCResult::Type::STR_HEX, "blockhash", "Blockhash of the unspent transaction output"},
                                 {RPCResult::Type::NUM, "confirmations", "Number of confirmations of the unspent transaction output when the scan was done"},
                             }}}},
                          {RPCResult::Type::AMOUNT, "total_amount", "The total amount of all found unspent outputs in COIN"},
                      }},
            ScanResultAbort(),
            ScanResultStatusSome(),
            ScanResultStatusNone(),
        },
        CliHelpExample("scantxoutset", "start \'[\"wpkh(<pubkey>)\"]\'") + CliHelpExample("scantxoutset", "status") +
            CliHelpExample("scantxoutset", "abort") + RpcHelpExample("scantxoutset", "\"start\", [\"wpkh(<pubkey>)\"]") +
            RpcHelpExample("scantxoutset", "\"status\"") + RpcHelpExample("scantxoutset", "\"abort\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string action{request.params[0].get_str()};
            if (action == "status") {
                if (!g_scan_running) return UniValue{};
                UniValue status{UniValue::VOBJ};
                status.pushKV("progress", g_scan_progress.load());
                return status;
            }
            if (action == "abort") {
                if (!g_scan_running) return false;
                g_scan_abort_requested = true;
                return true;
            }
            if (action == "start") return ScanTxOutSetStart(request);
            ThrowInvalidAction(action);
        }};
}

RPCHelpMan scanblocks()
{
    return RPCHelpMan{
        "scanblocks",
        "\nReturn relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "This call may take several minutes. Make sure to use no RPC timeout (tarnwick-cli -rpcclienttimeout=0)",
        {
            ScanActionArgDesc(),
            ScanObjectsArgDesc(),
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::DefaultText{"chain tip"}, "Height to stop to scan"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)}, "The type name of the filter"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"filter_false_positives", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at a rate of 1/M"},
             },
             RPCArgOpts{.oneline_description = "options"}},
        },
        {
            ScanResultStatusNone(),
            RPCResult{"When action=='start'; only returns after scan completes", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "from_height", "The height we started the scan from"},
                          {RPCResult::Type::NUM, "to_height", "The height we ended the scan at"},
                          {RPCResult::Type::ARR, "relevant_blocks", "Blocks that may have matched a scanobject.",
                           {{RPCResult::Type::STR_HEX, "blockhash", "A relevant blockhash"}}},
                          {RPCResult::Type::BOOL, "completed", "true if the scan process was not aborted"},
                      }},
            RPCResult{"when action=='status' and a scan is currently in progress", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "progress", "Approximate percent complete"},
                          {RPCResult::Type::NUM, "current_height", "Height of the block currently being scanned"},
                          {RPCResult::Type::ARR, "relevant_blocks", "Blocks that may have matched a scanobject.",
                           {{RPCResult::Type::STR_HEX, "blockhash", "A relevant blockhash"}}},
                      }},
            ScanResultAbort(),
        },
        CliHelpExample("scanblocks", "start \'[\"addr(<address>)\"]\' 300000") +
            CliHelpExample("scanblocks", "start \'[\"addr(<address>)\"]\' 100 150 basic") +
            CliHelpExample("scanblocks", "status") +
            RpcHelpExample("scanblocks", "\"start\", [\"addr(<address>)\"], 300000") +
            RpcHelpExample("scanblocks", "\"start\", [\"addr(<address>)\"], 100, 150, \"basic\"") +
            RpcHelpExample("scanblocks", "\"status\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string action{request.params[0].get_str()};
            if (action == "status") return ScanBlocksStatus();
            if (action == "abort") {
                if (!g_filter_scan_running) return false;
                g_filter_scan_abort = true;
                return true;
            }
            if (action == "start") return ScanBlocksStart(request);
            ThrowInvalidAction(action);
        }};
}

RPCHelpMan getdescriptoractivity()
{
    const auto spk_doc{[](const char* key, const char* description) {
        return RPCResult{RPCResult::Type::OBJ, key, description, ScriptPubKeyResultDoc()};
    }};
    return RPCHelpMan{
        "getdescriptoractivity",
        "\nGet spend and receive activity associated with a set of descriptors for a set of blocks. "
        "This command pairs well with the `relevant_blocks` output of `scanblocks()`.\n"
        "This call may take several minutes. If you encounter timeouts, try specifying no RPC timeout (tarnwick-cli -rpcclienttimeout=0)",
        {
            {"blockhashes", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The list of blockhashes to examine for activity. Order doesn't matter. Must be along main chain or an error is thrown.\n",
             {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A valid blockhash"}}},
            {"scanobjects", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The list of descriptors (scan objects) to examine for activity. Every scan object is either a string descriptor or an object:",
             ScanObjectElements(), RPCArgOpts{.oneline_description = "[scanobjects,...]"}},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to include unconfirmed activity"},
        },
        {RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "activity", "events",
                 {
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR, "type", "always 'spend'"},
                          {RPCResult::Type::AMOUNT, "amount", "The total amount in COIN of the spent output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The blockhash this spend appears in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true, "Height of the spend (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "spend_txid", "The txid of the spending transaction"},
                          {RPCResult::Type::NUM, "spend_vin", "The input index of the spend"},
                          {RPCResult::Type::STR_HEX, "prevout_txid", "The txid of the prevout"},
                          {RPCResult::Type::NUM, "prevout_vout", "The vout of the prevout"},
                          spk_doc("prevout_spk", ""),
                      }},
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR, "type", "always 'receive'"},
                          {RPCResult::Type::AMOUNT, "amount", "The total amount in COIN of the new output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block that this receive is in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true, "The height of the receive (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "txid", "The txid of the receiving transaction"},
                          {RPCResult::Type::NUM, "vout", "The vout of the receiving output"},
                          spk_doc("output_spk", ""),
                      }},
                 },
                 /*no_type_check=*/true},
            }}},
        CliHelpExample("getdescriptoractivity", "'[\"000000000000000000001347062c12fded7c528943c8ce133987e2e2f5a840ee\"]' '[\"addr(<address>)\"]'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};

            const auto by_height{[](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; }};
            std::set<const CBlockIndex*, decltype(by_height)> blocks{by_height};
            {
                LOCK(cs_main);
                for (const UniValue& hash_value : request.params[0].get_array().get_values()) {
                    const CBlockIndex* blockindex{chainman.m_blockman.LookupBlockIndex(ParseHashValue(hash_value, "blockhash"))};
                    if (!blockindex) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                    if (!chainman.ActiveChain().Includes(blockindex)) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Block is not in main chain");
                    blocks.insert(blockindex);
                }
            }

            std::set<CScript> watched;
            ForEachScanObjectScript(request.params[1], [&](CScript script, const FlatSigningProvider&) { watched.emplace(std::move(script)); });

            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            node::BlockManager& blockman{active_chainstate.m_blockman};
            UniValue activity{UniValue::VARR};
            for (const CBlockIndex* blockindex : blocks) PushBlockActivity(activity, blockman, *blockindex, watched);

            if (request.params[2].isNull() || request.params[2].get_bool()) {
                PushMempoolActivity(activity, active_chainstate, EnsureMemPool(node), watched);
            }
            UniValue ret{UniValue::VOBJ};
            ret.pushKV("activity", std::move(activity));
            return ret;
        }};
}

RPCHelpMan sweepprivkeys()
{
    return RPCHelpMan{
        "sweepprivkeys",
        "\nSends coins controlled by private key to specified destinations.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::REQUIRED, "",
             {
                 {"privkeys", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "An array of WIF private key(s)",
                  {{"privkey", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""}}},
                 {"label", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Label for received coins"},
             },
             RPCArgOpts{.oneline_description = "options"}},
        },
        {RPCResult{RPCResult::Type::STR_HEX, "", "The transaction id."}},
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return sweepprivkeys_handler(request); }};
}

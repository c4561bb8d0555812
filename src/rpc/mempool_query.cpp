// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <rpc/mempool_query.h>

#include <chain.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <policy/replaceability.h>
#include <primitives/transaction.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/moneystr.h>
#include <validation.h>
#include <zozo_io.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

//! A pool entry's txid in display form.
std::string MempoolQueryTxidText(const CTxMemPoolEntry& e) { return e.GetTx().GetHash().GetHex(); }

//! Orders txids as their displayed texts compare: the display form writes the stored bytes last
//! first, and lower-case hex keeps each byte's order, so the bytes are compared from the last.
bool MempoolQueryDisplayLess(const Txid& a, const Txid& b)
{
    return std::lexicographical_compare(std::make_reverse_iterator(a.end()), std::make_reverse_iterator(a.begin()),
                                        std::make_reverse_iterator(b.end()), std::make_reverse_iterator(b.begin()));
}

//! The number of blocks in the active chain: the height of the next block. The caller holds cs_main.
int32_t MempoolQueryNextHeight(ChainstateManager& chainman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    return chainman.ActiveChain().Height() + 1;
}

} // namespace

void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e, int32_t height)
{
    AssertLockHeld(pool.cs_pool);
    // The 17 members are known: one allocation for them instead of growing twice the space.
    info.reserve(17);
    // The keys are new to the object, so they are appended without the duplicate search.
    info.append_kv("vsize", e.GetTxSize());
    info.append_kv("weight", e.GetWeight());
    info.append_kv("time", e.GetTime());
    info.append_kv("height", uint64_t{e.GetHeight()});
    info.append_kv("startingpriority", e.GetStartingPriority());
    info.append_kv("currentpriority", e.PriorityAtHeight(static_cast<uint32_t>(height)));
    info.append_kv("descendantcount", e.GetCountWithDescendants());
    info.append_kv("descendantsize", e.GetSizeWithDescendants());
    info.append_kv("ancestorcount", e.GetCountWithAncestors());
    info.append_kv("ancestorsize", e.GetSizeWithAncestors());
    std::string wtxid{e.GetTx().GetWitnessHash().GetHex()};
    info.append_kv("wtxid", wtxid);
    info.append_kv("hash", std::move(wtxid));

    UniValue fees{UniValue::VOBJ};
    fees.reserve(4);
    fees.append_kv("base", AmountToJson(e.GetFee()));
    fees.append_kv("modified", AmountToJson(e.GetModifiedFee()));
    fees.append_kv("ancestor", AmountToJson(e.GetModFeesWithAncestors()));
    fees.append_kv("descendant", AmountToJson(e.GetModFeesWithDescendants()));
    info.append_kv("fees", std::move(fees));

    // Parents by their displayed text (a parent spent twice once); children in the child set's order,
    // which is by stored bytes: the two lists follow different orders on purpose.
    std::vector<Txid> parents;
    for (const CTxIn& txin : e.GetTx().vin) {
        if (pool.GetEntry(txin.prevout.hash) != nullptr) parents.push_back(txin.prevout.hash);
    }
    std::sort(parents.begin(), parents.end(), MempoolQueryDisplayLess);
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    UniValue depends{UniValue::VARR};
    depends.reserve(parents.size());
    for (const Txid& parent : parents) depends.push_back(parent.GetHex());
    info.append_kv("depends", std::move(depends));

    UniValue spent{UniValue::VARR};
    spent.reserve(e.GetMemPoolChildrenConst().size());
    for (const CTxMemPoolEntry& child : e.GetMemPoolChildrenConst()) spent.push_back(MempoolQueryTxidText(child));
    info.append_kv("spentby", std::move(spent));

    // An entry without parents in the pool has no ancestors there: only its own signal counts, and
    // the ancestor walk (a lookup and a set per entry) is left to the entries that have some.
    bool replaceable{SignalsReplaceability(e.GetTx())};
    if (!replaceable && !e.GetMemPoolParentsConst().empty()) {
        const ReplaceabilityState rbf_state{IsRBFOptIn(e.GetTx(), pool)};
        if (rbf_state == ReplaceabilityState::UNKNOWN) {
            throw MakeJsonRpcError(RPC_MISC_ERROR, "Transaction is not in mempool");
        }
        replaceable = rbf_state == ReplaceabilityState::REPLACEABLE;
    }
    info.append_kv("vep125-replaceable", replaceable);
    info.append_kv("unbroadcast", pool.m_unbroadcast_set.count(e.GetTx().GetHash()) != 0);
}

std::vector<RPCResult> MempoolEntryResultDoc()
{
    return {
        {RPCResult::Type::NUM, "vsize", "virtual transaction size as defined in VEP 141. This is different from actual serialized size for witness transactions as witness data is discounted."},
        {RPCResult::Type::NUM, "weight", "transaction weight as defined in VEP 141."},
        {RPCResult::Type::NUM_TIMESTAMP, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        {RPCResult::Type::NUM, "height", "block height when transaction entered pool"},
        {RPCResult::Type::NUM, "startingpriority", "Priority when transaction entered pool"},
        {RPCResult::Type::NUM, "currentpriority", "Transaction priority now"},
        {RPCResult::Type::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        {RPCResult::Type::NUM, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        {RPCResult::Type::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        {RPCResult::Type::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        {RPCResult::Type::STR_HEX, "hash", "hash of entire serialized transaction"},
        {RPCResult::Type::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        {RPCResult::Type::OBJ, "fees", "",
         {
             {RPCResult::Type::AMOUNT, "base", "transaction fee, denominated in " + CURRENCY_UNIT},
             {RPCResult::Type::AMOUNT, "modified", "transaction fee with fee deltas used for mining priority, denominated in " + CURRENCY_UNIT},
             {RPCResult::Type::AMOUNT, "ancestor", "transaction fees of in-mempool ancestors (including this one) with fee deltas used for mining priority, denominated in " + CURRENCY_UNIT},
             {RPCResult::Type::AMOUNT, "descendant", "transaction fees of in-mempool descendants (including this one) with fee deltas used for mining priority, denominated in " + CURRENCY_UNIT},
         }},
        {RPCResult::Type::ARR, "depends", "unconfirmed transactions used as inputs for this transaction",
         {{RPCResult::Type::STR_HEX, "transactionid", "parent transaction id"}}},
        {RPCResult::Type::ARR, "spentby", "unconfirmed transactions spending outputs from this transaction",
         {{RPCResult::Type::STR_HEX, "transactionid", "child transaction id"}}},
        {RPCResult::Type::BOOL, "vep125-replaceable", "Whether this transaction signals VEP125 replaceability or has an unconfirmed ancestor signaling VEP125 replaceability.\n"},
        {RPCResult::Type::BOOL, "unbroadcast", "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
}

UniValue MempoolToJSON(ChainstateManager& chainman, const CTxMemPool& pool, bool verbose, bool include_mempool_sequence)
{
    if (verbose) {
        if (include_mempool_sequence) {
            throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Verbose results cannot contain mempool sequence values.");
        }
        LOCK(::cs_main);
        const int32_t height{MempoolQueryNextHeight(chainman)};
        LOCK(pool.cs_pool);
        const auto entries{pool.AllEntriesSorted()};
        // Written entry by entry as it is built: a tree of every entry's members would take several
        // times the memory of the text, all of it fresh pages, while one entry's tree at a time
        // reuses the same few blocks. The reply reads its members back only if someone looks at them.
        std::string text{"{"};
        for (const CTxMemPoolEntry& e : entries) {
            UniValue info{UniValue::VOBJ};
            MempoolEntryToJSON(pool, info, e, height);
            if (text.size() > 1) text += ',';
            // Txids are unique in the pool, and hex needs no escaping.
            text += '"';
            text += MempoolQueryTxidText(e);
            text += "\":";
            text += info.write();
            // Room for the rest at once, from the first entry's length with a margin: growing by
            // doubling would copy the text and touch fresh pages again at every step.
            if (&e == &entries.front().get()) text.reserve((text.size() + 1) * entries.size() * 5 / 4 + 2);
        }
        text += '}';
        return UniValue::FromJsonText(UniValue::VOBJ, std::move(text));
    }

    UniValue a{UniValue::VARR};
    uint64_t mempool_sequence;
    {
        LOCK(pool.cs_pool);
        const std::vector<Txid> txids{pool.TxidsSorted()};
        a.reserve(txids.size());
        for (const Txid& txid : txids) a.push_back(txid.GetHex());
        // Read under the same hold, so the list and the number describe one state of the pool.
        mempool_sequence = pool.GetSequence();
    }
    if (!include_mempool_sequence) return a;
    UniValue o{UniValue::VOBJ};
    o.pushKV("txids", std::move(a));
    o.pushKV("mempool_sequence", mempool_sequence);
    return o;
}

std::string MempoolDustDynamicText(int32_t dust_relay_target, int32_t dust_relay_multiplier)
{
    if (dust_relay_target == 0) return "off";
    std::string multiplier{strprintf("%d", dust_relay_multiplier / 1000)};
    if (dust_relay_multiplier % 1000 != 0) {
        std::string fraction{strprintf(".%03u", static_cast<uint32_t>(dust_relay_multiplier % 1000))};
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        multiplier += fraction;
    }
    if (dust_relay_target < 0) {
        return strprintf("%s*target:%u", multiplier, -static_cast<int64_t>(dust_relay_target));
    }
    return strprintf("%s*mempool:%u", multiplier, dust_relay_target);
}

namespace {

//! Truncating quotient of a sum that may leave the 64-bit range (modified fees saturate at its
//! ends), brought back into the range; sizes are always positive.
int64_t MempoolQueryRate(__int128 fees, int64_t size)
{
    const __int128 rate{fees / size};
    if (rate > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (rate < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rate);
}

//! The histogram of the pool's entries over the floors. The caller holds the pool lock.
UniValue MempoolFeeHistogram(const CTxMemPool& pool, const MempoolHistogramFeeRates& floors)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool)
{
    std::vector<uint64_t> sizes(floors.size(), 0);
    std::vector<uint64_t> count(floors.size(), 0);
    std::vector<CAmount> fees(floors.size(), 0);

    // In the order of arrival, which is close to the order of the entries in memory: the walk then
    // reads memory mostly forwards, where the hash order would jump all over it for every entry.
    for (const CTxMemPoolEntry& e : pool.mapTx.get<entry_time>()) {
        const CAmount fee{e.GetFee()};
        const int64_t size{e.GetTxSize()};
        const CAmount afees{e.GetModFeesWithAncestors()};
        const int64_t asize{e.GetSizeWithAncestors()};
        const CAmount dfees{e.GetModFeesWithDescendants()};
        const int64_t dsize{e.GetSizeWithDescendants()};

        const int64_t own{MempoolQueryRate(fee, size)};
        const int64_t with_ancestors{MempoolQueryRate(afees, asize)};
        const int64_t with_descendants{MempoolQueryRate(dfees, dsize)};
        // Both sums hold the entry itself: its base fee and its size are taken off once.
        const int64_t package{MempoolQueryRate(__int128{afees} + dfees - fee, asize + dsize - size)};
        const int64_t rate{std::max(std::min(with_descendants, package), std::min(own, with_ancestors))};

        // The last floor not above the rate; an entry below the first floor is in no group.
        const auto above{std::upper_bound(floors.begin(), floors.end(), rate)};
        if (above == floors.begin()) continue;
        const size_t i{static_cast<size_t>(above - floors.begin()) - 1};
        sizes[i] += static_cast<uint64_t>(size);
        ++count[i];
        fees[i] += fee;
    }

    UniValue histogram{UniValue::VOBJ};
    CAmount total_fees{0};
    for (size_t i = 0; i < floors.size(); ++i) {
        total_fees += fees[i];
        UniValue group{UniValue::VOBJ};
        group.append_kv("sizes", sizes[i]);
        group.append_kv("count", count[i]);
        group.append_kv("fees", fees[i]);
        group.append_kv("from_feerate", floors[i]);
        group.append_kv("to_feerate", i + 1 < floors.size() ? floors[i + 1] : std::numeric_limits<int64_t>::max());
        histogram.append_kv(strprintf("%d", floors[i]), std::move(group));
    }
    histogram.append_kv("total_fees", total_fees);
    return histogram;
}

std::string MempoolQueryRbfPolicyText(RbfPolicy policy)
{
    switch (policy) {
    case RbfPolicy::Never: return "never";
    case RbfPolicy::OptIn: return "optin";
    case RbfPolicy::Always: return "always";
    }
    return "";
}

std::string MempoolQueryTrucPolicyText(TrucPolicy policy)
{
    switch (policy) {
    case TrucPolicy::Reject: return "reject";
    case TrucPolicy::Accept: return "accept";
    case TrucPolicy::Enforce: return "enforce";
    }
    return "";
}

} // namespace

UniValue MempoolInfoToJSON(const CTxMemPool& pool, const std::optional<MempoolHistogramFeeRates>& histogram_floors)
{
    // The flag takes the pool lock itself; it is set once, when the start-up load ends.
    const bool loaded{pool.IsLoadFinished()};
    LOCK(pool.cs_pool);
    const kernel::MemPoolOptions& opts{pool.m_opts};
    UniValue ret{UniValue::VOBJ};
    ret.pushKV("loaded", loaded);
    ret.pushKV("size", uint64_t{pool.mapTx.size()});
    ret.pushKV("bytes", pool.GetTotalTxSize());
    ret.pushKV("usage", pool.DynamicMemoryUsage());
    ret.pushKV("total_fee", AmountToJson(pool.GetTotalFee()));
    ret.pushKV("maxmempool", opts.max_size_bytes.load());
    ret.pushKV("mempoolminfee",
               AmountToJson(std::max(pool.RollingMinFeeRate(opts.max_size_bytes), opts.min_relay_feerate).GetFeePerK()));
    ret.pushKV("minrelaytxfee", AmountToJson(opts.min_relay_feerate.GetFeePerK()));
    ret.pushKV("incrementalrelayfee", AmountToJson(opts.incremental_relay_feerate.GetFeePerK()));
    ret.pushKV("dustrelayfee", AmountToJson(opts.dust_relay_feerate.GetFeePerK()));
    ret.pushKV("dustrelayfeefloor", AmountToJson(opts.dust_relay_feerate_floor.GetFeePerK()));
    ret.pushKV("dustdynamic", MempoolDustDynamicText(opts.dust_relay_target, opts.dust_relay_multiplier));
    ret.pushKV("unbroadcastcount", uint64_t{pool.UnbroadcastSize()});
    ret.pushKV("fullrbf", opts.rbf_policy == RbfPolicy::Always);
    ret.pushKV("rbf_policy", MempoolQueryRbfPolicyText(opts.rbf_policy));
    ret.pushKV("truc_policy", MempoolQueryTrucPolicyText(opts.truc_policy));
    if (histogram_floors) ret.pushKV("fee_histogram", MempoolFeeHistogram(pool, *histogram_floors));
    return ret;
}

UniValue MempoolTxsToJSON(const CTxMemPool& pool, bool verbose, uint64_t sequence_start)
{
    LOCK(pool.cs_pool);
    UniValue result{UniValue::VOBJ};
    result.pushKV("mempool_sequence", pool.GetSequence());
    UniValue txs{UniValue::VARR};
    for (const CTxMemPoolEntry& e : pool.mapTx) {
        if (e.GetSequence() < sequence_start) continue;
        UniValue tx_info{UniValue::VOBJ};
        tx_info.pushKV("entry_sequence", e.GetSequence());
        if (verbose) {
            // No block, no hex and no undo data: the decoded form without fee or spent outputs.
            TxToUniv(e.GetTx(), uint256{}, tx_info, /*with_hex=*/false, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
        } else {
            tx_info.pushKV("txid", MempoolQueryTxidText(e));
        }
        txs.push_back(std::move(tx_info));
    }
    result.pushKV("txs", std::move(txs));
    return result;
}

RPCHelpMan getrawmempool()
{
    return RPCHelpMan{
        "getrawmempool",
        "\nReturns all transaction ids in memory pool as a json array of string transaction ids.\n"
        "\nHint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false}, "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ_USER_KEYS, "", "",
                      {{RPCResult::Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}}},
            RPCResult{"for verbose = false and mempool_sequence = true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ARR, "txids", "",
                           {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
                          {RPCResult::Type::NUM, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        CliHelpExample("getrawmempool", "true") + RpcHelpExample("getrawmempool", "true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{request.params[0].isNull() ? false : request.params[0].get_bool()};
            const bool include_mempool_sequence{request.params[1].isNull() ? false : request.params[1].get_bool()};
            ChainstateManager& chainman{EnsureChainman(EnsureAnyNodeContext(request.context))};
            const CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            return MempoolToJSON(chainman, mempool, verbose, include_mempool_sequence);
        }};
}

namespace {

//! The two family commands differ only in the set they report and in their texts.
enum class MempoolQueryFamily { ANCESTORS, DESCENDANTS };

RPCHelpMan MempoolFamilyCommand(MempoolQueryFamily family)
{
    const bool ancestors{family == MempoolQueryFamily::ANCESTORS};
    const std::string name{ancestors ? "getmempoolancestors" : "getmempooldescendants"};
    return RPCHelpMan{
        name,
        ancestors ? "\nIf txid is in the mempool, returns all in-mempool ancestors.\n"
                  : "\nIf txid is in the mempool, returns all in-mempool descendants.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id (must be in mempool)"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "",
                        ancestors ? "The transaction id of an in-mempool ancestor transaction"
                                  : "The transaction id of an in-mempool descendant transaction"}}},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ_USER_KEYS, "", "",
                      {{RPCResult::Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}}},
        },
        CliHelpExample(name, "\"" + EXAMPLE_TXID + "\"") + RpcHelpExample(name, "\"" + EXAMPLE_TXID + "\""),
        [ancestors](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose{request.params[1].isNull() ? false : request.params[1].get_bool()};
            // The messages name the position, also when the argument was passed by name.
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "parameter 1"))};
            const CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};

            LOCK(::cs_main);
            const int32_t height{MempoolQueryNextHeight(chainman)};
            LOCK(mempool.cs_pool);
            CTxMemPool::setEntries members;
            if (ancestors) {
                const CTxMemPoolEntry* entry{mempool.GetEntry(txid)};
                if (entry == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
                members = mempool.AssumeCalculateMemPoolAncestors("getmempoolancestors", *entry,
                                                                  CTxMemPool::Limits::Unlimited,
                                                                  /*search_for_parents=*/false);
            } else {
                const std::optional<CTxMemPool::txiter> it{mempool.FindEntry(txid)};
                if (!it) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
                mempool.CollectDescendants(*it, members);
                members.erase(*it);
            }

            if (!verbose) {
                UniValue o{UniValue::VARR};
                for (const CTxMemPool::txiter& member : members) o.push_back(MempoolQueryTxidText(*member));
                return o;
            }
            UniValue o{UniValue::VOBJ};
            for (const CTxMemPool::txiter& member : members) {
                UniValue info{UniValue::VOBJ};
                MempoolEntryToJSON(mempool, info, *member, height);
                o.append_kv(MempoolQueryTxidText(*member), std::move(info));
            }
            return o;
        }};
}

} // namespace

RPCHelpMan getmempoolancestors() { return MempoolFamilyCommand(MempoolQueryFamily::ANCESTORS); }

RPCHelpMan getmempooldescendants() { return MempoolFamilyCommand(MempoolQueryFamily::DESCENDANTS); }

RPCHelpMan getmempoolentry()
{
    return RPCHelpMan{
        "getmempoolentry",
        "\nReturns mempool data for given transaction\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id (must be in mempool)"},
        },
        {RPCResult{RPCResult::Type::OBJ, "", "", MempoolEntryResultDoc()}},
        CliHelpExample("getmempoolentry", "\"" + EXAMPLE_TXID + "\"") + RpcHelpExample("getmempoolentry", "\"" + EXAMPLE_TXID + "\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "parameter 1"))};
            const CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};

            LOCK(::cs_main);
            const int32_t height{MempoolQueryNextHeight(chainman)};
            LOCK(mempool.cs_pool);
            const CTxMemPoolEntry* entry{mempool.GetEntry(txid)};
            if (entry == nullptr) throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
            UniValue info{UniValue::VOBJ};
            MempoolEntryToJSON(mempool, info, *entry, height);
            return info;
        }};
}

RPCHelpMan getmempoolinfo()
{
    return RPCHelpMan{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.\n",
        {
            {"fee_histogram|with_fee_histogram",
             std::vector<RPCArg::Type>{RPCArg::Type::ARR, RPCArg::Type::BOOL},
             RPCArg::Presence::MAY_OMIT,
             "Fee statistics grouped by fee rate ranges",
             {
                 {"fee_rate", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                  "Fee rate (in " + CURRENCY_ATOM + "/vB) to group the fees by"},
             }},
        },
        {RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
                {RPCResult::Type::NUM, "size", "Current tx count"},
                {RPCResult::Type::NUM, "bytes", "Sum of all virtual transaction sizes as defined in VEP 141. Differs from actual serialized size because witness data is discounted"},
                {RPCResult::Type::NUM, "usage", "Total memory usage for the mempool"},
                {RPCResult::Type::AMOUNT, "total_fee", "Total fees for the mempool in " + CURRENCY_UNIT + ", ignoring modified fees through prioritisetransaction"},
                {RPCResult::Type::NUM, "maxmempool", "Maximum memory usage for the mempool"},
                {RPCResult::Type::AMOUNT, "mempoolminfee", "Minimum fee rate in " + CURRENCY_UNIT + "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
                {RPCResult::Type::AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
                {RPCResult::Type::AMOUNT, "incrementalrelayfee", "minimum fee rate increment for mempool limiting or replacement in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::AMOUNT, "dustrelayfee", "Current fee rate used to define dust, the value of an output so small it will cost more to spend than its value, in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::AMOUNT, "dustrelayfeefloor", "Minimum fee rate used to define dust in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::STR, "dustdynamic", "Method for automatic adjustments to dustrelayfee (one of: off, target:<blocks>, or mempool:<kB>)"},
                {RPCResult::Type::NUM, "unbroadcastcount", "Current number of transactions that haven't passed initial broadcast yet"},
                {RPCResult::Type::BOOL, "fullrbf", "True if the mempool accepts RBF without replaceability signaling inspection"},
                {RPCResult::Type::STR, "rbf_policy", "Policy used for replacing conflicting transactions by fee (one of: never, optin, always)"},
                {RPCResult::Type::STR, "truc_policy", "Behaviour for transactions requesting limits (one of: reject, accept, enforce)"},
                {RPCResult::Type::OBJ_USER_KEYS, "fee_histogram", /*optional=*/true, "",
                 {
                     {RPCResult::Type::OBJ, "<fee_rate_group>", "Fee rate group named by its lower bound (in " + CURRENCY_ATOM + "/vB), identical to the \"from_feerate\" field below",
                      {
                          {RPCResult::Type::NUM, "sizes", "Cumulative size of all transactions in the fee rate group (in vBytes)"},
                          {RPCResult::Type::NUM, "count", "Number of transactions in the fee rate group"},
                          {RPCResult::Type::NUM, "fees", "Cumulative fees of all transactions in the fee rate group (in " + CURRENCY_ATOM + ")"},
                          {RPCResult::Type::NUM, "from_feerate", "Group contains transactions with fee rates equal or greater than this value (in " + CURRENCY_ATOM + "/vB)"},
                          {RPCResult::Type::NUM, "to_feerate", /*optional=*/true, "Group contains transactions with fee rates less than this value (in " + CURRENCY_ATOM + "/vB)"},
                      }},
                     {RPCResult::Type::ELLIPSIS, "", "More fee rate groups, then \"total_fees\": the sum of the groups' fees (in " + CURRENCY_ATOM + ")"},
                 },
                 /*no_type_check=*/true},
            }}},
        CliHelpExample("getmempoolinfo", "") +
            CliHelpExample("getmempoolinfo", "'[0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140, 170, 200]'") +
            RpcHelpExample("getmempoolinfo", "") +
            RpcHelpExample("getmempoolinfo", "[0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140, 170, 200]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::optional<MempoolHistogramFeeRates> floors;
            const UniValue& arg{request.params[0]};
            if (arg.isBool()) {
                if (arg.get_bool()) floors.emplace(DEFAULT_FEE_HISTOGRAM_FLOORS.begin(), DEFAULT_FEE_HISTOGRAM_FLOORS.end());
            } else if (!arg.isNull()) {
                const UniValue& list{arg.get_array()};
                if (list.empty()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid number of parameters");
                floors.emplace();
                floors->reserve(list.size());
                for (size_t i = 0; i < list.size(); ++i) {
                    const int64_t floor{list[i].getInt<int64_t>()};
                    if (floor < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Non-negative values are expected");
                    if (!floors->empty() && floor <= floors->back()) {
                        throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Strictly increasing values are expected");
                    }
                    floors->push_back(floor);
                }
            }
            return MempoolInfoToJSON(EnsureAnyMemPool(request.context), floors);
        }};
}

RPCHelpMan gettxspendingprevout()
{
    const std::string prevout_example{"[{\"txid\":\"" + EXAMPLE_TXID + "\",\"vout\":3}]"};
    return RPCHelpMan{
        "gettxspendingprevout",
        "Scans the mempool to find transactions spending any of the given outputs",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The transaction outputs that we want to check, and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  }},
             }},
        },
        {RPCResult{
            RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR_HEX, "txid", "the transaction id of the checked output"},
                     {RPCResult::Type::NUM, "vout", "the vout value of the checked output"},
                     {RPCResult::Type::STR_HEX, "spendingtxid", /*optional=*/true, "the transaction id of the mempool transaction spending this output (omitted if unspent)"},
                 }},
            }}},
        CliHelpExample("gettxspendingprevout", CliQuotedJson(prevout_example)) +
            RpcHelpExample("gettxspendingprevout", prevout_example),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& output_params{request.params[0].get_array()};
            if (output_params.empty()) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, outputs are missing");
            }
            // Every element is checked before the pool is touched: the first bad one stops the call.
            std::vector<COutPoint> prevouts;
            prevouts.reserve(output_params.size());
            for (size_t i = 0; i < output_params.size(); ++i) {
                const UniValue& o{output_params[i].get_obj()};
                CheckJsonObjectTypes(o,
                                     {
                                         {"txid", UniValueType(UniValue::VSTR)},
                                         {"vout", UniValueType(UniValue::VNUM)},
                                     },
                                     /*allow_null=*/false, /*strict=*/true);
                const Txid txid{Txid::FromUint256(ParseHashField(o, "txid"))};
                const int n{o["vout"].getInt<int>()};
                if (n < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
                prevouts.emplace_back(txid, static_cast<uint32_t>(n));
            }

            const CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            LOCK(mempool.cs_pool);
            UniValue result{UniValue::VARR};
            for (const COutPoint& prevout : prevouts) {
                UniValue o{UniValue::VOBJ};
                o.pushKV("txid", prevout.hash.GetHex());
                o.pushKV("vout", uint64_t{prevout.n});
                if (const CTransaction* spender{mempool.SpenderOf(prevout)}) {
                    o.pushKV("spendingtxid", spender->GetHash().GetHex());
                }
                result.push_back(std::move(o));
            }
            return result;
        }};
}

RPCHelpMan listmempooltransactions()
{
    std::vector<RPCResult> verbose_entry{
        {RPCResult::Type::NUM, "entry_sequence", "The mempool sequence value for this transaction entry."},
    };
    for (RPCResult& member : DecodeTxResultDoc("The transaction id of the mempool transaction")) {
        verbose_entry.push_back(std::move(member));
    }
    const auto reply{[](std::vector<RPCResult> entry) {
        return std::vector<RPCResult>{
            {RPCResult::Type::NUM, "mempool_sequence", "The current max mempool sequence value."},
            {RPCResult::Type::ARR, "txs", "", {{RPCResult::Type::OBJ, "", "", std::move(entry)}}},
        };
    }};
    return RPCHelpMan{
        "listmempooltransactions",
        "\nReturns all transactions in the mempool. Can be filtered by mempool sequence.\n"
        "Allows syncing with the current mempool entries by polling instead of push notifications.\n",
        {
            {"start_sequence", RPCArg::Type::NUM, RPCArg::Default{0},
             "The mempool_sequence to start the results to. Defaults to 0 (zero, all transactions)."},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::OBJ, "", "",
                      reply({
                          {RPCResult::Type::NUM, "entry_sequence", "The mempool sequence value for this transaction entry."},
                          {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                      })},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ, "", "", reply(std::move(verbose_entry))},
        },
        // A start of 0 comes first, since the switch is the second argument.
        CliHelpExample("listmempooltransactions", "0 true") + RpcHelpExample("listmempooltransactions", "0, true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint64_t start{request.params[0].isNull() ? 0 : request.params[0].getInt<uint64_t>()};
            const bool verbose{request.params[1].isNull() ? false : request.params[1].get_bool()};
            const CTxMemPool& mempool{EnsureAnyMemPool(request.context)};
            return MempoolTxsToJSON(mempool, verbose, start);
        }};
}

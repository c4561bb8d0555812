// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/transactions.h>

#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/replaceability.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <sync.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <zozo_io.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <utility>

namespace wallet {

using interfaces::FoundBlock;

namespace {

//! Depth below which listsinceblock's stale-branch entries would be left out: none is that deep.
constexpr int32_t HISTORY_ANY_DEPTH{-100000000};

//! A received-amount tally's smallest depth before anything was counted; reported as 0.
constexpr int32_t TALLY_NOTHING_COUNTED{std::numeric_limits<int32_t>::max()};

// Both lists are taken by value, so callers that pass std::move or a temporary hand their elements
// over without a copy. The order is kept, with the second list after the first, and that is the
// order in which the help text shows the fields.
std::vector<RPCResult> HistoryJoinResults(std::vector<RPCResult> first, std::vector<RPCResult> second)
{
    first.reserve(first.size() + second.size());
    for (RPCResult& r : second) first.push_back(std::move(r));
    return first;
}

// Shared by the list commands and the details part of gettransaction. The five words are the ones
// HistoryAppendEntries writes, so a category added or renamed there has to be changed here as
// well.
const std::string HISTORY_CATEGORY_HELP{
    "The transaction category.\n"
    "\"send\"                  Transactions sent.\n"
    "\"receive\"               Non-coinbase transactions received.\n"
    "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
    "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
    "\"orphan\"                Orphaned coinbase transactions received."};

/** Built on use: CURRENCY_UNIT lives in another file, whose static initialisation may not have run
 *  before this file's. */
std::string HistoryFeeHelp()
{
    // Returns a fresh string on each call, because the sum with CURRENCY_UNIT has to be formed at
    // run time and not during static initialisation.
    return "The amount of the fee in " + CURRENCY_UNIT + ". This is negative and only available for the\n'send' category of transactions.";
}

// Display text only: it tells the reader of the help what an omitted include_watchonly means. The
// value itself comes from ParseIncludeWatchonly, which each command calls with the wallet.
const std::string HISTORY_WATCHONLY_DEFAULT{"true for watch-only wallets, otherwise false"};

/** The entries of one transaction in the form the history lists share; texts keeps the descriptor
 *  texts of one command's entries. */
template <typename Out>
void HistoryAppendEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form, Out& out,
                          isminefilter filter, const std::optional<std::string>& label_filter, bool include_change,
                          DescriptorTextCache& texts) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // GetAmounts splits the transaction into two lists, and one transaction can yield entries from
    // both: a payment to an own address may appear as a send and as a receive. Sent entries are
    // appended first, and ReversedWindow later turns that order round for listtransactions.
    std::list<AmountEntry> received;
    std::list<AmountEntry> sent;
    CAmount fee{0};
    CWalletTx::GetAmounts(wallet, wtx, received, sent, fee, filter, include_change);

    // Computed once, since it belongs to the transaction and not to an output. If watch-only coins
    // fund the transaction, each of its entries is marked, even those whose own destination is not
    // watch-only.
    const bool spends_watchonly{CachedTxIsFromMe(wallet, wtx, ISMINE_WATCH_ONLY)};
    const auto involves_watchonly{[&](const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet) {
        return spends_watchonly || (wallet.IsMine(dest) & ISMINE_WATCH_ONLY);
    }};

    // A label filter asks for incoming payments only, so any filter, even one holding an empty
    // label, drops all sent entries. Callers must therefore pass nullopt, not an empty string,
    // when they want no filtering.
    if (!label_filter) {
        for (const AmountEntry& s : sent) {
            UniValue entry{UniValue::VOBJ};
            // The key is left out instead of being written as false; clients test for its
            // presence. The received entries below follow the same rule.
            if (involves_watchonly(s.destination)) entry.pushKV("involvesWatchonly", true);
            PushAddressIfValid(entry, s.destination);
            entry.pushKV("category", "send");
            // GetAmounts gives positive figures, and the sign is turned here: an output of 3 coins
            // is shown as -3. The fee below is negated the same way.
            entry.pushKV("amount", AmountToJson(-s.amount));
            // Unlike a received entry, a sent one is not tested against a label; the label is
            // shown only when the address book knows the destination. A book entry without a label
            // value is shown with an empty one.
            if (const CAddressBookData* book{wallet.FindAddressBookEntry(s.destination)}) {
                entry.pushKV("label", book->label.value_or(""));
            }
            entry.pushKV("vout", s.output_index);
            // This is the fee of the whole transaction, repeated on each sent entry. A transaction
            // with two recipients and a fee of 0.1 shows -0.1 twice, so adding up the entries
            // counts it twice.
            entry.pushKV("fee", AmountToJson(-fee));
            if (long_form) WalletTxToJSON(wallet, wtx, entry);
            entry.pushKV("abandoned", wtx.isAbandoned());
            out.push_back(std::move(entry));
        }
    }

    // Leaves before the depth lookup when there is nothing to test it against, as with a pure
    // spend.
    if (received.empty()) return;
    const int depth{wallet.GetTxDepthInMainChain(wtx)};
    // min_depth holds back received entries only; the sent ones have already been appended. With a
    // min_depth of 0, a conflicted transaction at depth -4 still shows its sends but none of its
    // receipts.
    if (depth < min_depth) return;
    for (const AmountEntry& r : received) {
        const CAddressBookData* book{wallet.FindAddressBookEntry(r.destination)};
        // A destination missing from the address book counts as having an empty label here, so a
        // filter is still compared with something. Whether the label is printed is decided
        // separately below, by the book entry itself.
        const std::string label{book ? book->label.value_or("") : std::string{}};
        if (label_filter && !LabelMatches(label, *label_filter)) continue;

        UniValue entry{UniValue::VOBJ};
        if (involves_watchonly(r.destination)) entry.pushKV("involvesWatchonly", true);
        PushAddressIfValid(entry, r.destination);
        // Looks up the script of exactly this output, and at() throws if the index is outside the
        // transaction. The shared cache saves building the same descriptor text again for later
        // entries of the same command.
        PushParentDescriptors(wallet, wtx.m_tx->vout.at(r.output_index).scriptPubKey, entry, &texts);
        // The three coinbase cases are told apart by depth. At depth 0 or below the block is not
        // in the active chain, giving "orphan"; from depth 1 on, the wallet's maturity test
        // chooses between "immature" and "generate".
        if (wtx.IsCoinBase()) {
            // Depth below 1 first: the maturity count only takes a coinbase that is in a block.
            if (depth < 1) {
                entry.pushKV("category", "orphan");
            } else if (wallet.IsTxImmatureCoinBase(wtx)) {
                entry.pushKV("category", "immature");
            } else {
                entry.pushKV("category", "generate");
            }
        } else {
            entry.pushKV("category", "receive");
        }
        entry.pushKV("amount", AmountToJson(r.amount));
        // Tests the book entry and not the text, so a known address with an empty label still
        // shows "label", while an unknown address shows no such key.
        if (book) entry.pushKV("label", label);
        entry.pushKV("vout", r.output_index);
        // Written before the long-form fields here, but after them in a sent entry. JSON keys keep
        // their insertion order, so moving this line changes the output that clients see.
        entry.pushKV("abandoned", wtx.isAbandoned());
        if (long_form) WalletTxToJSON(wallet, wtx, entry);
        out.push_back(std::move(entry));
    }
}

/** "involvesWatchonly" down to "fee" as the transaction lists document their entries. */
std::vector<RPCResult> HistoryEntryHeadDoc(const std::string& address_help)
{
    using T = RPCResult::Type;
    // Covers just the fields that open an entry in both list commands. Each command then adds its
    // own "label", "vout" and "fee" in its own order, which is why those are not part of this
    // list.
    return {
        {T::BOOL, "involvesWatchonly", /*optional=*/true, "Only returns true if imported addresses were involved in transaction."},
        {T::STR, "address", /*optional=*/true, address_help},
        {T::STR, "category", HISTORY_CATEGORY_HELP},
        {T::AMOUNT, "amount", "The amount in " + CURRENCY_UNIT + ". This is negative for the 'send' category, and is positive\n"
                              "for all other categories"},
    };
}

// A function of its own so that listtransactions, listsinceblock and the details of gettransaction
// word this field alike. In the two lists it comes after the WalletTxResultDoc fields.
RPCResult HistoryAbandonedDoc()
{
    return {RPCResult::Type::BOOL, "abandoned", "'true' if the transaction has been abandoned (inputs are respendable)."};
}

/** The -8 errors of negative window arguments, count first. */
void HistoryCheckWindow(int count, int skip)
{
    // With both values negative the caller sees the error about count. These tests are also what
    // ReversedWindow relies on: it casts both numbers to size_t, where -1 would turn into a huge
    // value.
    if (count < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Negative count");
    if (skip < 0) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Negative from");
}

/**
 * The newest count + skip entries (at least) of the wallet, newest transaction first: the walk
 * stops at the first transaction boundary where that many are collected, so a small window touches
 * only the newest transactions however large the wallet is.
 */
std::vector<UniValue> CollectRecentEntries(const CWallet& wallet, int count, int skip, isminefilter filter,
                                           const std::optional<std::string>& label_filter)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Added in 64 bits because both values may be as large as an int allows: 2147483647 + 10 would
    // overflow a 32-bit sum, which is undefined behaviour for signed numbers.
    const int64_t wanted{int64_t{count} + int64_t{skip}};
    std::vector<UniValue> entries;
    DescriptorTextCache texts;
    // The walk goes backwards through the wallet's ordered transactions, so the newest come first
    // and the loop can end early. Walking forwards would mean building entries for the whole
    // wallet to reach its last few.
    for (auto it = wallet.m_ordered_txs.rbegin(); it != wallet.m_ordered_txs.rend(); ++it) {
        HistoryAppendEntries(wallet, *it->second, /*min_depth=*/0, /*long_form=*/true, entries, filter, label_filter,
                             /*include_change=*/false, texts);
        // Tested after a whole transaction, so the list may be longer than wanted. With 10 wanted
        // and 9 present, a transaction that adds 3 entries leaves 12; ReversedWindow trims the
        // rest. A label filter can make the walk much longer, since transactions without a match
        // add nothing.
        if (static_cast<int64_t>(entries.size()) >= wanted) break;
    }
    return entries;
}

/** count entries after the first skip collected, oldest first. */
UniValue ReversedWindow(std::vector<UniValue>& entries, int count, int skip)
{
    const size_t n{entries.size()};
    // Both bounds are clamped, so no window can reach past the end. With 12 entries, skip 3 and
    // count 5 give from 3 and take 5; skip 20 gives from 12 and take 0, which returns an empty
    // array and not an error.
    const size_t from{std::min<size_t>(static_cast<size_t>(skip), n)};
    const size_t take{std::min<size_t>(static_cast<size_t>(count), n - from)};
    UniValue result{UniValue::VARR};
    result.reserve(take);
    // Input is newest first and output oldest first, hence the downward loop. With from 3 and take
    // 5 it moves out entries 7, 6, 5, 4 and 3. Counting i one above the index lets the unsigned
    // loop end cleanly when from is 0. The moved-from entries must not be read afterwards.
    for (size_t i = from + take; i > from; --i) result.push_back(std::move(entries[i - 1]));
    return result;
}

/** The "removed" entries: the wallet transactions of blocks from block_id down to, not including,
 *  the fork point, newest block first. Each block is read from disk. */
UniValue RemovedEntries(const CWallet& wallet, uint256 block_id, int altheight, int fork_height, isminefilter filter,
                        const std::optional<std::string>& label_filter, bool include_change, DescriptorTextCache& texts)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    UniValue removed{UniValue::VARR};
    // Stops before the fork block, which both chains share. With the given block at height 105 and
    // the fork at 103, blocks 105 and 104 are read. If the given block is on the active chain, the
    // two heights are equal and nothing is read.
    while (altheight > fork_height) {
        CBlock block;
        // A block can be known while its data is gone, as on a pruned node, so the null block is
        // tested as well as the result. Either case fails the whole command instead of returning a
        // partial list.
        if (!wallet.chain().findBlock(block_id, FoundBlock().data(block)) || block.IsNull()) {
            throw MakeJsonRpcError(RPC_INTERNAL_ERROR, "Can't read block from disk");
        }
        for (const CTransactionRef& tx : block.vtx) {
            const auto it{wallet.mapWallet.find(tx->GetHash())};
            // Most transactions of a block do not concern the wallet, so a missing id is the
            // normal case and no error.
            if (it == wallet.mapWallet.end()) continue;
            // These transactions are often unconfirmed or conflicted by now, with a depth of 0 or
            // less. The very low minimum keeps their received entries, which a min_depth of 0
            // would drop for the conflicted ones.
            HistoryAppendEntries(wallet, it->second, HISTORY_ANY_DEPTH, /*long_form=*/true, removed, filter, label_filter,
                                 include_change, texts);
        }
        // Height and hash have to step together: the height decides when to stop, and the parent
        // hash says which block is read next. The hash comes from the block just loaded, because a
        // stale branch cannot be looked up by height in the active chain.
        --altheight;
        block_id = block.hashPrevBlock;
    }
    return removed;
}

/** One destination's or label's received amounts. */
struct ReceivedTally {
    // In a per-destination tally all fields are filled by TallyReceived. In a per-label sum,
    // ListReceived fills the amount, depth and watch-only flag but leaves txids empty, as the
    // label list does not print them.
    CAmount amount{0};
    // Starts at the largest value so that std::min takes the first real depth without a special
    // case. TallyConfirmations must be used for output, or the start value itself would be printed
    // as the number of confirmations.
    int32_t min_depth{TALLY_NOTHING_COUNTED};
    std::vector<Txid> txids;
    bool watch_only{false};
};

// Turns an untouched tally into 0 confirmations, which is what an address without payments shows
// when include_empty is set. Any depth that was really counted passes through unchanged.
int32_t TallyConfirmations(const ReceivedTally& tally)
{
    return tally.min_depth == TALLY_NOTHING_COUNTED ? 0 : tally.min_depth;
}

/** The outputs of the wallet's transactions summed per destination, under the depth and coinbase
 *  rules of the received-amount lists. */
std::map<CTxDestination, ReceivedTally> TallyReceived(const CWallet& wallet, int32_t min_depth, isminefilter filter,
                                                      const std::optional<CTxDestination>& only,
                                                      bool include_immature_coinbase)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    // Keyed by destination, so several outputs paying the same address, in one transaction or in
    // many, end up in one tally.
    std::map<CTxDestination, ReceivedTally> tallies;
    for (const auto& item : wallet.mapWallet) {
        const CWalletTx& wtx{item.second};
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        // The depth is the same for all outputs, so a transaction is dropped here before its
        // outputs are examined. With min_depth 0, unconfirmed transactions count, while conflicted
        // ones, at negative depth, are left out.
        if (depth < min_depth) continue;
        // A coinbase outside the active chain is no payment; the maturity count needs depth 1 or more.
        if (wtx.IsCoinBase() && depth < 1) continue;
        // Has to follow the depth test above, since by now a coinbase is known to be at depth 1 or
        // more. Ordinary transactions also pass through this call unless immature coins are
        // included.
        if (!include_immature_coinbase && wallet.IsTxImmatureCoinBase(wtx)) continue;
        for (const CTxOut& txout : wtx.m_tx->vout) {
            CTxDestination dest;
            // Scripts that stand for no address, such as OP_RETURN data, have nothing to be summed
            // under and are skipped.
            if (!ExtractDestination(txout.scriptPubKey, dest)) continue;
            if (only && dest != *only) continue;
            const isminetype mine{wallet.IsMine(dest)};
            // The filter is a bit mask: without ISMINE_WATCH_ONLY in it, outputs to watch-only
            // addresses are not counted at all, rather than being counted and marked.
            if (!(mine & filter)) continue;
            // operator[] creates the tally, so this line must stay below all the tests.
            // ListReceived takes a missing key to mean that nothing was received, and an entry
            // created too early would list empty addresses even without include_empty.
            ReceivedTally& tally{tallies[dest]};
            tally.amount += txout.nValue;
            tally.min_depth = std::min(tally.min_depth, depth);
            // One id is added per counted output and not per transaction. A transaction with two
            // outputs to the same address therefore puts its id into the list twice.
            tally.txids.push_back(wtx.GetHash());
            if (mine & ISMINE_WATCH_ONLY) tally.watch_only = true;
        }
    }
    return tallies;
}

// Trailing arguments may be left out of a call, so the index is checked first and an absent one
// reads like an explicit null. It returns a reference without copying, and params must outlive the
// result.
const UniValue& HistoryParam(const UniValue& params, size_t i)
{
    return i < params.size() ? params[i] : NullUniValue;
}

std::string HistoryReceivedExamples(const std::string& method, bool by_label)
{
    // The two commands differ in their fourth position: the label form has
    // include_immature_coinbase there, the address form has address_filter. One shared example
    // would be wrong for one of them.
    if (by_label) {
        return CliHelpExample(method, "") + CliHelpExample(method, "6 true") + RpcHelpExample(method, "6, true, true, true");
    }
    return CliHelpExample(method, "") + CliHelpExample(method, "6 true") +
           CliHelpExample(method, "6 true true \"\" true") + RpcHelpExample(method, "6, true, true") +
           RpcHelpExample(method, "6, true, true, \"" + EXAMPLE_ADDRESS[0] + "\", true");
}

} // namespace

// Appends the transaction-wide fields to an entry the caller has begun, and prints none of its own
// per-output data. HistoryAppendEntries uses it for each long-form entry, gettransaction once at
// the top level. It needs cs_wallet held, as its callers do, because depth and conflicts are read
// from wallet state.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
{
    interfaces::Chain& chain{wallet.chain()};
    const int depth{wallet.GetTxDepthInMainChain(wtx)};
    // A depth that rests on blocks not yet verified must not look like real confirmations. At such
    // a depth of 7 the entry shows "confirmations" 0 and "confirmations_assumed" 7, so a client
    // that reads only the first field still waits.
    if (depth > 0 && wallet.IsTxConfirmationAssumed(wtx)) {
        entry.pushKV("confirmations", 0);
        entry.pushKV("confirmations_assumed", depth);
    } else {
        entry.pushKV("confirmations", depth);
    }
    if (wtx.IsCoinBase()) entry.pushKV("generated", true);
    // The choice follows the stored state and not the depth. A confirmed transaction gets the
    // block fields; the others, conflicted and abandoned ones included, get "trusted" and
    // "in_mempool" instead.
    if (const TxStateConfirmed* conf{wtx.state<TxStateConfirmed>()}) {
        int64_t block_time{0};
        entry.pushKV("blockhash", conf->confirmed_block_hash.GetHex());
        entry.pushKV("blockheight", conf->confirmed_block_height);
        entry.pushKV("blockindex", conf->index_in_block);
        // The wallet stores the block's hash, height and index but takes the time from the node.
        // If the node does not know the block, the check throws and the command fails instead of
        // reporting a time of 0.
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time)));
        entry.pushKV("blocktime", block_time);
    } else {
        entry.pushKV("trusted", CachedTxIsTrusted(wallet, wtx));
        entry.pushKV("in_mempool", wtx.InMempool());
    }
    entry.pushKV("txid", wtx.GetHash().GetHex());
    entry.pushKV("wtxid", wtx.m_tx->GetWitnessHash().GetHex());

    // Both sets order their ids by stored bytes.
    UniValue conflicts{UniValue::VARR};
    // These come from the wallet's own records, while the mempool conflicts further down are kept
    // on the transaction itself. Both arrays are written even when empty, so clients can read them
    // without testing for the key.
    for (const Txid& conflict : wallet.GetTxConflicts(wtx)) conflicts.push_back(conflict.GetHex());
    entry.pushKV("walletconflicts", std::move(conflicts));
    UniValue mempool_conflicts{UniValue::VARR};
    for (const Txid& conflict : wtx.m_mempool_conflicts) mempool_conflicts.push_back(conflict.GetHex());
    entry.pushKV("mempoolconflicts", std::move(mempool_conflicts));

    entry.pushKV("time", wtx.GetTxTime());
    entry.pushKV("timereceived", int64_t{wtx.m_time_received});

    // A transaction in a block can no longer be replaced; only the node knows about the others.
    std::string replaceable{"no"};
    // Depth 0 and negative depths both go to the node. At depth 1 or more the question is skipped
    // and the answer stays "no", even if the transaction signalled replaceability before it was
    // mined.
    if (depth <= 0) {
        switch (chain.isRBFOptIn(*wtx.m_tx)) {
        case ReplaceabilityState::REPLACEABLE: replaceable = "yes"; break;
        case ReplaceabilityState::UNKNOWN: replaceable = "unknown"; break;
        // Needs no assignment because "no" is already the starting value. Having a case for it
        // means the switch can do without a default branch, so compilers can warn when a new state
        // is added.
        case ReplaceabilityState::FINAL: break;
        }
    }
    entry.pushKV("vep125-replaceable", replaceable);

    // The stored keys are written under their own names, which is how fields such as "comment",
    // "to" and "replaced_by_txid" reach the output. A new key put into mapValue therefore shows up
    // in the RPC results and needs a line in WalletTxResultDoc.
    for (const auto& [key, value] : wtx.mapValue) entry.pushKV(key, value);
}

// The documented counterpart of WalletTxToJSON, joined into the help of the two list commands and
// gettransaction. It also lists "parent_descs", which WalletTxToJSON does not write itself: that
// field is added per received output by HistoryAppendEntries.
std::vector<RPCResult> WalletTxResultDoc()
{
    using T = RPCResult::Type;
    return {
        {T::NUM, "confirmations", "The number of confirmations for the transaction. Negative confirmations means the\n"
                                  "transaction conflicted that many blocks ago."},
        {T::NUM, "confirmations_assumed", /*optional=*/true,
         "The number of unverified confirmations for the transaction (eg, in an assumed-valid UTXO set)."},
        {T::BOOL, "generated", /*optional=*/true, "Only present if the transaction's only input is a coinbase one."},
        {T::BOOL, "trusted", /*optional=*/true,
         "Whether we consider the transaction to be trusted and safe to spend from.\n"
         "Only present when the transaction has 0 confirmations (or negative confirmations, if conflicted)."},
        {T::BOOL, "in_mempool", /*optional=*/true,
         "True if the transaction is in this node's memory pool. Only present on unconfirmed transactions."},
        {T::STR_HEX, "blockhash", /*optional=*/true, "The block hash containing the transaction."},
        {T::NUM, "blockheight", /*optional=*/true, "The block height containing the transaction."},
        {T::NUM, "blockindex", /*optional=*/true, "The index of the transaction in the block that includes it."},
        {T::NUM_TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME + "."},
        {T::STR_HEX, "txid", "The transaction id."},
        {T::STR_HEX, "wtxid", "The hash of serialized transaction, including witness data."},
        {T::ARR, "walletconflicts", "Confirmed transactions that have been detected by the wallet to conflict with this transaction.",
         {
             {T::STR_HEX, "txid", "The transaction id."},
         }},
        {T::STR_HEX, "replaced_by_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {T::STR_HEX, "replaces_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {T::ARR, "mempoolconflicts",
         "Transactions in the mempool that directly conflict with either this transaction or an ancestor transaction",
         {
             {T::STR_HEX, "txid", "The transaction id."},
         }},
        {T::STR, "to", /*optional=*/true, "If a comment to is associated with the transaction."},
        {T::NUM_TIMESTAMP, "time", "The transaction time expressed in " + UNIX_EPOCH_TIME + "."},
        {T::NUM_TIMESTAMP, "timereceived", "The time received expressed in " + UNIX_EPOCH_TIME + "."},
        {T::STR, "comment", /*optional=*/true, "If a comment is associated with the transaction, only present if not empty."},
        {T::STR, "vep125-replaceable",
         "(\"yes\"|\"no\"|\"unknown\") Whether this transaction signals VEP125 replaceability or has an unconfirmed "
         "ancestor signaling VEP125 replaceability.\n"
         "May be unknown for unconfirmed transactions not in the mempool because their unconfirmed ancestors are unknown."},
        {T::ARR, "parent_descs", /*optional=*/true,
         "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
         {
             {T::STR, "desc", "The descriptor string."},
         }},
    };
}

void PushAddressIfValid(UniValue& entry, const CTxDestination& dest)
{
    // Destinations without an address form simply produce no "address" key. That is why the field
    // is documented as optional and clients must not rely on it.
    if (IsValidDestination(dest)) entry.pushKV("address", EncodeAddress(dest));
}

// The two overloads let other code append to a vector or to a JSON array while the template stays
// private to this file. New entries go after those already in out. The descriptor cache lives for
// one call only, so commands that loop over many transactions use the template with a cache of
// their own.
void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              std::vector<UniValue>& out, isminefilter filter, const std::optional<std::string>& label_filter,
                              bool include_change)
{
    DescriptorTextCache texts;
    HistoryAppendEntries(wallet, wtx, min_depth, long_form, out, filter, label_filter, include_change, texts);
}

void AppendTransactionEntries(const CWallet& wallet, const CWalletTx& wtx, int32_t min_depth, bool long_form,
                              UniValue& out, isminefilter filter, const std::optional<std::string>& label_filter,
                              bool include_change)
{
    DescriptorTextCache texts;
    HistoryAppendEntries(wallet, wtx, min_depth, long_form, out, filter, label_filter, include_change, texts);
}

RPCHelpMan listtransactions()
{
    using T = RPCResult::Type;
    std::vector<RPCResult> entry_doc{HistoryEntryHeadDoc(
        "The tarnwick address of the transaction (not returned if the output does not have an address, e.g. OP_RETURN null data).")};
    entry_doc.push_back({T::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"});
    entry_doc.push_back({T::NUM, "vout", "the vout value"});
    entry_doc.push_back({T::AMOUNT, "fee", /*optional=*/true, HistoryFeeHelp()});
    entry_doc = HistoryJoinResults(std::move(entry_doc), WalletTxResultDoc());
    entry_doc.push_back(HistoryAbandonedDoc());
    return RPCHelpMan{
        "listtransactions",
        "\nIf a label name is provided, this will return only incoming transactions paying to addresses with the specified label.\n"
        "\nReturns up to 'count' most recent transactions skipping the first 'from' transactions.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "If set, should be a valid label name to return only incoming transactions\n"
             "with the specified label, or \"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", RPCArg::Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{HISTORY_WATCHONLY_DEFAULT},
             "Include transactions to watch-only addresses (see 'importaddress')"},
        },
        {RPCResult{T::ARR, "", "",
                   {
                       {T::OBJ, "", "", std::move(entry_doc)},
                   }}},
        "\nList the most recent 10 transactions in the systems\n" + CliHelpExample("listtransactions", "") +
            "\nList transactions 100 to 120\n" + CliHelpExample("listtransactions", "\"*\" 20 100") +
            "\nAs a JSON-RPC call\n" + RpcHelpExample("listtransactions", "\"*\", 20, 100"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // Transactions of blocks the caller may have seen already are listed.
            wallet.BlockUntilSyncedToCurrentChain();

            std::optional<std::string> label_filter;
            // A missing label and "*" both leave the filter unset, which lists sent and received
            // entries alike. Any other text narrows the result to incoming payments.
            if (const std::string* label{self.MaybeArg<const std::string*>(0)}; label && *label != "*") {
                label_filter = ParseLabel(request.params[0]);
                // An empty label is refused here because callers who want everything have "*" for
                // it. listsinceblock has no such test on its own label argument.
                if (label_filter->empty()) {
                    throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Label argument must be a valid label name or \"*\".");
                }
            }
            const int count{self.ArgValue<int>(1)};
            const int skip{self.ArgValue<int>(2)};
            isminefilter filter{ISMINE_SPENDABLE};
            if (ParseIncludeWatchonly(HistoryParam(request.params, 3), wallet)) filter |= ISMINE_WATCH_ONLY;
            // Must come before the entries are collected: the window code below takes both numbers
            // to be zero or more.
            HistoryCheckWindow(count, skip);

            std::vector<UniValue> entries;
            {
                // The lock covers only the walk over the wallet. The collected entries are
                // independent JSON values, so cutting and reversing the window needs no lock.
                LOCK(wallet.cs_wallet);
                entries = CollectRecentEntries(wallet, count, skip, filter, label_filter);
            }
            return ReversedWindow(entries, count, skip);
        }};
}

RPCHelpMan listsinceblock()
{
    using T = RPCResult::Type;
    std::vector<RPCResult> entry_doc{HistoryEntryHeadDoc(
        "The tarnwick address of the transaction (not returned if the output does not have an address, e.g. OP_RETURN null data).")};
    entry_doc.push_back({T::NUM, "vout", "the vout value"});
    entry_doc.push_back({T::AMOUNT, "fee", /*optional=*/true, HistoryFeeHelp()});
    entry_doc = HistoryJoinResults(std::move(entry_doc), WalletTxResultDoc());
    entry_doc.push_back(HistoryAbandonedDoc());
    entry_doc.push_back({T::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"});
    return RPCHelpMan{
        "listsinceblock",
        "\nGet all transactions in blocks since block [blockhash], or all transactions if omitted.\n"
        "If \"blockhash\" is no longer a part of the main chain, transactions from the fork point onward are included.\n"
        "Additionally, if include_removed is set, transactions affecting the wallet which were removed are returned in the \"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", RPCArg::Type::NUM, RPCArg::Default{1},
             "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: this is not used "
             "as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{HISTORY_WATCHONLY_DEFAULT},
             "Include transactions to watch-only addresses (see 'importaddress')"},
            {"include_removed", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Show transactions that were removed due to a reorg in the \"removed\" array\n"
             "(not guaranteed to work on pruned nodes)"},
            {"include_change", RPCArg::Type::BOOL, RPCArg::Default{false}, "Also add entries for change outputs.\n"},
            {"label", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "Return only incoming transactions paying to addresses with the specified label.\n"},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::ARR, "transactions", "",
                        {
                            {T::OBJ, "", "", std::move(entry_doc)},
                        }},
                       {T::ARR, "removed", /*optional=*/true,
                        "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                        "Note: transactions that were re-added in the active chain will appear as-is in this array, and "
                        "may thus have a positive confirmation count.",
                        {
                            {T::ELLIPSIS, "", ""},
                        }},
                       {T::STR_HEX, "lastblock",
                        "The hash of the block (target_confirmations-1) from the best block on the main chain, or the "
                        "genesis hash if the referenced block does not exist yet. This is typically used to feed back into "
                        "listsinceblock the next time you call it. So you would generally use a target_confirmations of "
                        "say 6, so you will be continually re-notified of transactions until they've reached 6 "
                        "confirmations plus any new ones"},
                   }}},
        CliHelpExample("listsinceblock", "") +
            CliHelpExample("listsinceblock", "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\" 6") +
            RpcHelpExample("listsinceblock", "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\", 6"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // The wait comes before the lock, so cs_wallet is not held while the wallet catches
            // up. From the next line on the lock is kept to the end, so the lists and "lastblock"
            // describe the same chain tip.
            wallet.BlockUntilSyncedToCurrentChain();
            LOCK(wallet.cs_wallet);

            // The fork point of the given block with the wallet's chain, and the given block's height.
            std::optional<int> height;
            // Set together with height or not at all. Without a block argument both stay empty:
            // every wallet transaction is then considered and no removed blocks are looked for.
            std::optional<int> altheight;
            uint256 blockId;
            // An empty string counts as no block, so a caller can skip this position and still
            // pass later arguments. Any other text has to parse as a hash.
            if (const std::string* text{self.MaybeArg<const std::string*>(0)}; text && !text->empty()) {
                blockId = ParseHashValue(request.params[0], "blockhash");
                int fork{0};
                int given{0};
                // Compares with the last block the wallet has processed rather than the node's
                // tip, which may be ahead of it. The three outputs are, in order, the common
                // ancestor, the given block and the wallet's block, and only the first two heights
                // are needed.
                if (!wallet.chain().findCommonAncestor(blockId, wallet.GetLastBlockHash(), FoundBlock().height(fork),
                                                       FoundBlock().height(given), FoundBlock())) {
                    throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                height = fork;
                altheight = given;
            }

            const int target_confirmations{self.ArgValue<int>(1)};
            if (target_confirmations < 1) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Invalid parameter");
            isminefilter filter{ISMINE_SPENDABLE};
            if (ParseIncludeWatchonly(HistoryParam(request.params, 2), wallet)) filter |= ISMINE_WATCH_ONLY;
            const bool include_removed{self.ArgValue<bool>(3)};
            const bool include_change{self.ArgValue<bool>(4)};
            std::optional<std::string> label_filter;
            if (self.MaybeArg<const UniValue*>(5)) label_filter = ParseLabel(request.params[5]);

            // The number of blocks after the fork point, plus one. With the wallet at height 105
            // and the fork at 100 this is 6: a transaction in block 101 has depth 5 and is listed,
            // one in block 100 has depth 6 and is not. As the fork cannot be above the wallet's
            // tip, a real value is at least 1 and never meets the -1 that means no limit.
            const int depth{height ? wallet.GetLastBlockHeight() + 1 - *height : -1};
            DescriptorTextCache texts;
            UniValue transactions{UniValue::VARR};
            for (const auto& item : wallet.mapWallet) {
                const CWalletTx& wtx{item.second};
                // The absolute value makes recent conflicts count as changes too: with a limit of
                // 6, a transaction at depth -4 is considered. Unconfirmed ones, at depth 0, pass
                // every time. The min_depth of 0 in the call below then still hides the received
                // entries of the conflicted ones.
                if (depth == -1 || std::abs(wallet.GetTxDepthInMainChain(wtx)) < depth) {
                    HistoryAppendEntries(wallet, wtx, /*min_depth=*/0, /*long_form=*/true, transactions, filter, label_filter,
                                         include_change, texts);
                }
            }

            UniValue removed{UniValue::VARR};
            // altheight is set only along with height, so testing one is enough to read both. If
            // the block is given but still active, RemovedEntries returns an empty array without
            // reading a block.
            if (include_removed && altheight) {
                removed = RemovedEntries(wallet, blockId, *altheight, *height, filter, label_filter, include_change, texts);
            }

            // Caps the request at the number of blocks from genesis to the tip. At height 105 a
            // target of 6 leads to height 106 - 6 = 100; a target of 500 is cut to 106 and leads
            // to height 0, the genesis block.
            const int target_confirms{std::min(target_confirmations, wallet.GetLastBlockHeight() + 1)};
            uint256 lastblock;
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), wallet.GetLastBlockHeight() + 1 - target_confirms, FoundBlock().hash(lastblock)));

            UniValue result{UniValue::VOBJ};
            result.pushKV("transactions", std::move(transactions));
            // The key depends on the argument alone. With include_removed set it is present even
            // if no block was given or nothing was removed, and then holds an empty array.
            if (include_removed) result.pushKV("removed", std::move(removed));
            result.pushKV("lastblock", lastblock.GetHex());
            return result;
        }};
}

RPCHelpMan gettransaction()
{
    using T = RPCResult::Type;
    const std::string amount_help{"The amount in " + CURRENCY_UNIT};
    std::vector<RPCResult> result_doc{
        {T::AMOUNT, "amount", amount_help},
        {T::AMOUNT, "fee", /*optional=*/true, HistoryFeeHelp()},
    };
    result_doc = HistoryJoinResults(std::move(result_doc), WalletTxResultDoc());
    result_doc.push_back(
        {T::ARR, "details", "",
         {
             {T::OBJ, "", "",
              {
                  {T::BOOL, "involvesWatchonly", /*optional=*/true, "Only returns true if imported addresses were involved in transaction."},
                  {T::STR, "address", /*optional=*/true, "The tarnwick address involved in the transaction."},
                  {T::STR, "category", HISTORY_CATEGORY_HELP},
                  {T::AMOUNT, "amount", amount_help},
                  {T::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"},
                  {T::NUM, "vout", "the vout value"},
                  {T::AMOUNT, "fee", /*optional=*/true,
                   "The amount of the fee in " + CURRENCY_UNIT + ". This is negative and only available for the \n"
                   "'send' category of transactions."},
                  HistoryAbandonedDoc(),
                  {T::ARR, "parent_descs", /*optional=*/true,
                   "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
                   {
                       {T::STR, "desc", "The descriptor string."},
                   }},
              }},
         }});
    result_doc.push_back({T::STR_HEX, "hex", "Raw data for transaction"});
    result_doc.push_back({T::OBJ, "decoded", /*optional=*/true, "The decoded transaction (only present when `verbose` is passed)",
                          {
                              {T::ELLIPSIS, "", "Equivalent to the RPC decoderawtransaction method, or the RPC getrawtransaction method when `verbose` is passed."},
                          }});
    // Documents the field that PushLastProcessedBlock adds at the end of the result; the two must
    // be kept or dropped together.
    result_doc.push_back(LAST_PROCESSED_BLOCK_RESULT);
    const std::string example_txid{"\"" + EXAMPLE_TXID + "\""};
    return RPCHelpMan{
        "gettransaction",
        "\nGet detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{HISTORY_WATCHONLY_DEFAULT},
             "Whether to include watch-only addresses in balance calculation and details[]"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC decoderawtransaction)"},
        },
        {RPCResult{T::OBJ, "", "", std::move(result_doc)}},
        CliHelpExample("gettransaction", example_txid) + CliHelpExample("gettransaction", example_txid + " true") +
            CliHelpExample("gettransaction", example_txid + " false true") + RpcHelpExample("gettransaction", example_txid),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();
            LOCK(wallet.cs_wallet);

            // Parsed before the wallet is searched, so a malformed id gives a parse error, and
            // only a well-formed but unknown one gets the "Invalid or non-wallet" message.
            const Txid txid{Txid::FromUint256(ParseHashValue(request.params[0], "txid"))};
            isminefilter filter{ISMINE_SPENDABLE};
            if (ParseIncludeWatchonly(HistoryParam(request.params, 1), wallet)) filter |= ISMINE_WATCH_ONLY;
            const bool verbose{self.ArgValue<bool>(2)};

            const auto it{wallet.mapWallet.find(txid)};
            if (it == wallet.mapWallet.end()) {
                throw MakeJsonRpcError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            // A reference into mapWallet, valid because cs_wallet stays locked until the handler
            // returns.
            const CWalletTx& wtx{it->second};

            const CAmount credit{CachedTxGetCredit(wallet, wtx, filter)};
            const CAmount debit{CachedTxGetDebit(wallet, wtx, filter)};
            // Taken from the debit under the chosen filter: when watch-only coins are not
            // included, a transaction funded by them alone has a debit of 0 and is treated as
            // incoming.
            const bool from_me{debit > 0};
            const CAmount out_total{from_me ? wtx.m_tx->GetValueOut() : 0};
            const CAmount fee{from_me ? out_total - debit : 0};
            // For a spend the fee is kept out of the amount. Spending a coin of 10 with outputs of
            // 3 to someone else and 6.9 back as change gives debit 10, credit 6.9 and out_total
            // 9.9, so the fee is -0.1 and the amount 6.9 - 9.9 = -3. A plain receipt of 2 has no
            // debit and shows 2.
            const CAmount amount{from_me ? credit - out_total : credit - debit};

            UniValue entry{UniValue::VOBJ};
            entry.pushKV("amount", AmountToJson(amount));
            if (from_me) entry.pushKV("fee", AmountToJson(fee));
            WalletTxToJSON(wallet, wtx, entry);

            UniValue details{UniValue::VARR};
            // The short form is used because the transaction-wide fields were already written to
            // entry just above. No label filter is passed, since any filter would remove the sent
            // entries.
            AppendTransactionEntries(wallet, wtx, /*min_depth=*/0, /*long_form=*/false, details, filter, std::nullopt,
                                     /*include_change=*/false);
            entry.pushKV("details", std::move(details));
            entry.pushKV("hex", EncodeTxHex(*wtx.m_tx));
            if (verbose) {
                UniValue decoded{UniValue::VOBJ};
                // The raw hex is left out of the decoded object because entry already carries it
                // as "hex". No undo data is given, so nothing that depends on the spent outputs
                // can be added from it.
                TxToUniv(*wtx.m_tx, uint256{}, decoded, /*with_hex=*/false, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
                entry.pushKV("decoded", std::move(decoded));
            }
            PushLastProcessedBlock(entry, wallet);
            return entry;
        }};
}

// Works in two passes: TallyReceived sums the payments per destination, then the address book
// decides which destinations are shown and under which label. A payment to an address without a
// book entry is therefore tallied but not listed. The caller must hold cs_wallet for both passes.
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase)
{
    const UniValue& minconf{HistoryParam(params, 0)};
    // An omitted minconf means 1, so unconfirmed payments count only when 0 is asked for
    // explicitly.
    const int32_t min_depth{minconf.isNull() ? 1 : minconf.getInt<int32_t>()};
    const UniValue& empty_arg{HistoryParam(params, 1)};
    const bool include_empty{!empty_arg.isNull() && empty_arg.get_bool()};
    isminefilter filter{ISMINE_SPENDABLE};
    if (ParseIncludeWatchonly(HistoryParam(params, 2), wallet)) filter |= ISMINE_WATCH_ONLY;

    std::optional<CTxDestination> only;
    // The label command has include_immature_coinbase at position 3. Reading that position as an
    // address without this test would make get_str fail on a boolean.
    if (!by_label) {
        const UniValue& filter_arg{HistoryParam(params, 3)};
        // An empty string means no filter, which lets a caller reach the fifth argument without
        // naming an address.
        if (!filter_arg.isNull() && !filter_arg.get_str().empty()) {
            if (!IsValidAddress(filter_arg.get_str())) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "address_filter parameter was invalid");
            }
            only = DecodeAddress(filter_arg.get_str());
        }
    }

    const std::map<CTxDestination, ReceivedTally> tallies{
        TallyReceived(wallet, min_depth, filter, only, include_immature_coinbase)};

    UniValue result{UniValue::VARR};
    // Filled only in the label case and empty otherwise, so the closing loop adds nothing to an
    // address listing. Being a sorted map, it also fixes the order of the labels in the result.
    std::map<std::string, ReceivedTally> label_tallies;
    // Run once for each address book entry, or once for the single filtered address. It either
    // adds to the label's sum or appends a finished object to result, so both ways of choosing
    // entries share the same rules.
    const auto visit{[&](const CTxDestination& dest, const std::string& label, bool is_change) {
        if (is_change) return;
        const auto found{tallies.find(dest)};
        // Entries without payments disappear unless include_empty is set. In the label case this
        // also means that a label whose addresses received nothing gets no sum and no line.
        if (found == tallies.end() && !include_empty) return;
        // Stands in for an address that received nothing: amount 0, no ids, and a depth that
        // prints as 0 confirmations.
        const ReceivedTally none;
        const ReceivedTally& tally{found == tallies.end() ? none : found->second};
        if (by_label) {
            ReceivedTally& sum{label_tallies[label]};
            sum.amount += tally.amount;
            // An empty tally does no harm here, as its starting depth is the largest value. For a
            // label with one address at depth 12 and one unused address, the result stays 12.
            sum.min_depth = std::min(sum.min_depth, tally.min_depth);
            // Assigned, not combined: the label's last entry in book order decides.
            sum.watch_only = tally.watch_only;
            return;
        }
        UniValue obj{UniValue::VOBJ};
        if (tally.watch_only) obj.pushKV("involvesWatchonly", true);
        obj.pushKV("address", EncodeAddress(dest));
        obj.pushKV("amount", AmountToJson(tally.amount));
        obj.pushKV("confirmations", TallyConfirmations(tally));
        obj.pushKV("label", label);
        UniValue txids{UniValue::VARR};
        for (const Txid& txid : tally.txids) txids.push_back(txid.GetHex());
        obj.pushKV("txids", std::move(txids));
        result.push_back(std::move(obj));
    }};

    if (only) {
        // The address is looked up directly instead of walking the whole book. An address that is
        // unknown or counts as change yields an empty array, even with include_empty set, so
        // is_change can be passed as false.
        if (const CAddressBookData* book{wallet.FindAddressBookEntry(*only, /*allow_change=*/false)}) {
            visit(*only, book->label.value_or(""), /*is_change=*/false);
        }
    } else {
        wallet.VisitAddrBookEntries([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                        const std::optional<AddressPurpose>&) { visit(dest, label, is_change); });
    }

    for (const auto& [label, tally] : label_tallies) {
        // The same fields as in an address line, but without "address" and "txids".
        // "confirmations" is the smallest depth among all payments to the label, that is, of the
        // most recent one.
        UniValue obj{UniValue::VOBJ};
        if (tally.watch_only) obj.pushKV("involvesWatchonly", true);
        obj.pushKV("amount", AmountToJson(tally.amount));
        obj.pushKV("confirmations", TallyConfirmations(tally));
        obj.pushKV("label", label);
        result.push_back(std::move(obj));
    }
    return result;
}

namespace {

// Builds both received-list commands, so their arguments, documentation and behaviour differ only
// where by_label is tested. The argument order set here must match the positions that ListReceived
// reads from the raw parameters.
RPCHelpMan ReceivedListCommand(const std::string& name, bool by_label)
{
    using T = RPCResult::Type;
    std::vector<RPCArg> args{
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum number of confirmations before payments are included."},
        {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
         by_label ? "Whether to include labels that haven't received any payments."
                  : "Whether to include addresses that haven't received any payments."},
        {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{HISTORY_WATCHONLY_DEFAULT},
         "Whether to include watch-only addresses (see 'importaddress')"},
    };
    if (!by_label) {
        // Has to be added between include_watchonly and include_immature_coinbase, because
        // arguments are positional: this one is number 3 in the address command and pushes the
        // next to number 4.
        args.push_back({"address_filter", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
                        "If present and non-empty, only return information on this address."});
    }
    args.push_back({"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."});

    std::vector<RPCResult> members{
        {T::BOOL, "involvesWatchonly", /*optional=*/true, "Only returns true if imported addresses were involved in transaction"},
    };
    if (!by_label) members.push_back({T::STR, "address", "The receiving address"});
    members.push_back({T::AMOUNT, "amount",
                       by_label ? std::string{"The total amount received by addresses with this label"}
                                : "The total amount in " + CURRENCY_UNIT + " received by the address"});
    members.push_back({T::NUM, "confirmations", "The number of confirmations of the most recent transaction included"});
    members.push_back({T::STR, "label", "The label of the receiving address. The default label is \"\""});
    if (!by_label) {
        members.push_back({T::ARR, "txids", "",
                           {
                               {T::STR_HEX, "txid", "The ids of transactions received with the address"},
                           }});
    }

    // Follows from the list built above: minconf, include_empty and include_watchonly take
    // positions 0 to 2, so the flag sits at 3, or at 4 when address_filter comes before it.
    const size_t immature_arg{by_label ? size_t{3} : size_t{4}};
    return RPCHelpMan{
        name,
        by_label ? "\nList received transactions by label.\n" : "\nList balances by receiving address.\n",
        std::move(args),
        {RPCResult{T::ARR, "", "",
                   {
                       {T::OBJ, "", "", std::move(members)},
                   }}},
        HistoryReceivedExamples(name, by_label),
        [by_label, immature_arg](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // Payments of blocks the caller may have seen already are counted.
            wallet.BlockUntilSyncedToCurrentChain();
            const bool include_immature_coinbase{self.ArgValue<bool>(immature_arg)};
            // Taken once the wait is over and kept for the whole listing, so the tallies and the
            // address book are read from one consistent state.
            LOCK(wallet.cs_wallet);
            return ListReceived(wallet, request.params, by_label, include_immature_coinbase);
        }};
}

} // namespace

RPCHelpMan listreceivedbyaddress()
{
    return ReceivedListCommand("listreceivedbyaddress", /*by_label=*/false);
}

RPCHelpMan listreceivedbylabel()
{
    return ReceivedListCommand("listreceivedbylabel", /*by_label=*/true);
}

} // namespace wallet

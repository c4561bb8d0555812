// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/receive.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <script/interpreter.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <algorithm>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

namespace {

//! The part of a filter that names levels; the memo key of debits and credits.
constexpr isminefilter LevelBits(isminefilter filter) { return filter & ISMINE_ALL; }

// A level matches when it shares a bit with the filter, so one filter can accept several levels at
// once. A filter of 0 matches nothing.
bool LevelMatches(isminetype level, isminefilter filter) { return (level & filter) != 0; }

/** Adds value to sum, failing with "<operation><separator>value out of range" when the sum leaves the
 *  money range (an overflowing sum is out of range too). */
void AddInMoneyRange(CAmount& sum, CAmount value, const char* operation, const char* separator = ": ")
{
    // The builtin stores the wrapped sum even when it reports overflow, so sum is unusable after a
    // throw; callers pass a local running total that is dropped with the exception. Testing after
    // each addition also keeps a later negative value from pulling an excessive total back into
    // range.
    if (__builtin_add_overflow(sum, value, &sum) || !MoneyRange(sum)) {
        throw std::runtime_error(std::string{operation} + separator + "value out of range");
    }
}

void CheckMoneyRange(CAmount value, const char* operation)
{
    if (!MoneyRange(value)) throw std::runtime_error(std::string{operation} + ": value out of range");
}

/** Records a computed amount in the memo. */
void Memoise(const CWalletTx& wtx, AmountKind kind, isminefilter key, CAmount amount)
{
    // The key must be the one the reader hands to Get. Debits and credits are stored under the
    // level bits alone, immature and available credit under the filter as given.
    wtx.m_amount_cache[kind].Set(key, amount);
    wtx.m_cache_empty = false;
}

//! Nothing can ever spend it: OP_RETURN first, or longer than any script may be.
bool IsProvablyUnspendable(const CScript& script)
{
    return !script.empty() && (script[0] == OP_RETURN || script.size() > MAX_SCRIPT_SIZE);
}

//! The lookup whose failure GetBalanceWithMinDepth reports; the node always knows the processed tip.
constexpr const char* TIP_MTP_LOOKUP{"this->chain().findBlock(tip_blockhash, interfaces::FoundBlock().mtpTime(tip_mtp))"};

/** Two or more wallet transactions spend one of its inputs' outpoints. */
bool HasRivalSpender(const CWallet& wallet, const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    // With an outpoint as key, one entry is the spend by tx itself, and a second means another
    // wallet transaction wants the same coin. The lambda repeats the lock annotation because
    // thread safety analysis checks it as a function of its own.
    return std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet) {
        return wallet.m_tx_spends.count(txin.prevout) >= 2;
    });
}

/** Whether tx may go into the block after the tip; the tip's median time past is read once, into tip_mtp,
 *  when first needed. */
bool IsFinalForNextBlock(const CWallet& wallet, const CTransaction& tx, int tip_height, const uint256& tip_blockhash,
                         std::optional<int64_t>& tip_mtp)
{
    // The next block has height tip_height + 1, and a lock height must lie below it. With the tip
    // at 100, a lock time of 100 passes here and 101 does not; a lock time of 0 passes too.
    if (tx.nLockTime <= static_cast<uint32_t>(tip_height)) return true;
    const bool sequences_final{std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& txin) { return txin.nSequence == CTxIn::SEQUENCE_FINAL; })};
    if (sequences_final) return true;
    // Values below the threshold are heights, and the height test above has already failed, so the
    // clock need not be looked up.
    if (tx.nLockTime < LOCKTIME_THRESHOLD) return false;
    if (!tip_mtp) {
        int64_t mtp{0};
        if (!wallet.chain().findBlock(tip_blockhash, interfaces::FoundBlock().mtpTime(mtp))) {
            throw NonFatalCheckError{TIP_MTP_LOOKUP, __FILE__, __LINE__, __func__};
        }
        tip_mtp = mtp;
    }
    // The comparison is strict: a lock time equal to the tip's median time past is not final yet,
    // while one second less is.
    return static_cast<int64_t>(tx.nLockTime) < *tip_mtp;
}

} // namespace

// The other overloads end up here. They differ only in how they find the script, so a change to
// the ownership rule belongs in this one.
isminetype CWallet::IsMine(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    // Only the managers that produced the script are asked, so the answer costs one hash lookup.
    if (const auto it{m_cached_spks.find(script)}; it != m_cached_spks.end()) {
        isminetype result{ISMINE_NO};
        // Several managers may know the same script. The highest level wins, so a script that is
        // watch-only for one manager and spendable for another counts as spendable.
        for (const ScriptPubKeyMan* spkm : it->second) result = std::max(result, spkm->IsMine(script));
        return result;
    }
    // A script absent from the index can still belong to the legacy manager, which is asked
    // directly. Without this step its scripts would count as foreign whenever they are not
    // indexed.
    if (const LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}) return legacy->IsMine(script);
    return ISMINE_NO;
}

isminetype CWallet::IsMine(const CTxOut& txout) const
{
    AssertLockHeld(cs_wallet);
    return IsMine(txout.scriptPubKey);
}

isminetype CWallet::IsMine(const CTxDestination& dest) const
{
    AssertLockHeld(cs_wallet);
    return IsMine(ScriptForDestination(dest));
}

isminetype CWallet::IsMine(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const CWalletTx* wtx{GetWalletTx(outpoint.hash)};
    // An unknown transaction or an index past its outputs means "not ours". So any other answer
    // guarantees that the previous transaction is in the wallet and the index is valid, which
    // CollectAddressGroups relies on.
    if (wtx == nullptr || outpoint.n >= wtx->m_tx->vout.size()) return ISMINE_NO;
    return IsMine(wtx->m_tx->vout[outpoint.n]);
}

bool CWallet::IsMine(const CTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    return std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { return IsMine(txout) != ISMINE_NO; });
}

isminetype InputIsMine(const CWallet& wallet, const CTxIn& txin)
{
    AssertLockHeld(wallet.cs_wallet);
    return wallet.IsMine(txin.prevout);
}

bool AllInputsMine(const CWallet& wallet, const CTransaction& tx, isminefilter filter)
{
    LOCK(wallet.cs_wallet);
    // A single input that is foreign, unknown to the wallet or of another level settles the
    // answer. A transaction without inputs yields true.
    for (const CTxIn& txin : tx.vin) {
        if (!LevelMatches(InputIsMine(wallet, txin), filter)) return false;
    }
    return true;
}

CAmount CWallet::GetDebit(const CTxIn& txin, isminefilter filter) const
{
    // The overload for whole transactions calls this with cs_wallet already held, so the mutex has
    // to allow the same thread to lock it again.
    LOCK(cs_wallet);
    const auto found{mapWallet.find(txin.prevout.hash)};
    if (found == mapWallet.end()) return 0;
    const CTransaction& prev{*found->second.m_tx};
    // The index is tested before the output is read, because the outpoint comes from the spending
    // transaction and may point past the end. Such an input adds 0, as does one of a level outside
    // the filter.
    if (txin.prevout.n >= prev.vout.size() || !LevelMatches(IsMine(prev.vout[txin.prevout.n]), filter)) return 0;
    return prev.vout[txin.prevout.n].nValue;
}

CAmount CWallet::GetDebit(const CTransaction& tx, isminefilter filter) const
{
    AssertLockHeld(cs_wallet);
    CAmount debit{0};
    for (const CTxIn& txin : tx.vin) AddInMoneyRange(debit, GetDebit(txin, filter), "GetDebit");
    return debit;
}

bool ScriptIsChange(const CWallet& wallet, const CScript& script)
{
    AssertLockHeld(wallet.cs_wallet);
    if (wallet.IsMine(script) == ISMINE_NO) return false;
    CTxDestination dest;
    // A script that is ours but has no address form cannot have an address book entry, so it is
    // taken as change.
    if (!ExtractDestination(script, dest)) return true;
    // A labelled entry means the user handed the address out (or imported it): a payment, not change.
    return wallet.FindAddressBookEntry(dest, /*allow_change=*/false) == nullptr;
}

bool OutputIsChange(const CWallet& wallet, const CTxOut& txout)
{
    AssertLockHeld(wallet.cs_wallet);
    return ScriptIsChange(wallet, txout.scriptPubKey);
}

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout, isminefilter filter)
{
    // The range is tested before ownership, so a bad amount throws even when the output is not
    // ours. TxGetCredit therefore rejects a transaction with any such output instead of silently
    // skipping it.
    CheckMoneyRange(txout.nValue, "OutputGetCredit");
    LOCK(wallet.cs_wallet);
    return LevelMatches(wallet.IsMine(txout), filter) ? txout.nValue : 0;
}

CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, isminefilter filter)
{
    CAmount credit{0};
    for (const CTxOut& txout : tx.vout) AddInMoneyRange(credit, OutputGetCredit(wallet, txout, filter), "TxGetCredit");
    return credit;
}

CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout)
{
    AssertLockHeld(wallet.cs_wallet);
    CheckMoneyRange(txout.nValue, "OutputGetChange");
    return OutputIsChange(wallet, txout) ? txout.nValue : 0;
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    LOCK(wallet.cs_wallet);
    CAmount change{0};
    for (const CTxOut& txout : tx.vout) AddInMoneyRange(change, OutputGetChange(wallet, txout), "TxGetChange");
    return change;
}

CAmount CachedTxGetDebit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter)
{
    AssertLockHeld(wallet.cs_wallet);
    if (wtx.m_tx->vin.empty()) return 0;
    // Dropping bits such as ISMINE_USED lets filters that differ only there share one memo entry.
    // They can share it because the debit is computed from the reduced key as well.
    const isminefilter key{LevelBits(filter)};
    if (key == 0) return 0;
    // Get returns an optional, so a remembered amount of 0 counts as a hit and is not computed
    // again.
    if (const auto cached{wtx.m_amount_cache[DEBIT].Get(key)}) return *cached;
    const CAmount debit{wallet.GetDebit(*wtx.m_tx, key)};
    Memoise(wtx, DEBIT, key, debit);
    return debit;
}

CAmount CachedTxGetCredit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter)
{
    AssertLockHeld(wallet.cs_wallet);
    // Immature coinbase outputs are counted as immature credit instead.
    if (wallet.IsTxImmatureCoinBase(wtx)) return 0;
    const isminefilter key{LevelBits(filter)};
    if (key == 0) return 0;
    if (const auto cached{wtx.m_amount_cache[CREDIT].Get(key)}) return *cached;
    const CAmount credit{TxGetCredit(wallet, *wtx.m_tx, key)};
    Memoise(wtx, CREDIT, key, credit);
    return credit;
}

CAmount CachedTxGetImmatureCredit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter)
{
    AssertLockHeld(wallet.cs_wallet);
    // Together with the early return in CachedTxGetCredit this keeps a coinbase in one of the two
    // sums at a time: here while it is immature and confirmed, there once it has matured.
    if (!wallet.IsTxImmatureCoinBase(wtx) || !wtx.isConfirmed()) return 0;
    if (const auto cached{wtx.m_amount_cache[IMMATURE_CREDIT].Get(filter)}) return *cached;
    const CAmount credit{TxGetCredit(wallet, *wtx.m_tx, filter)};
    Memoise(wtx, IMMATURE_CREDIT, filter, credit);
    return credit;
}

CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter)
{
    AssertLockHeld(wallet.cs_wallet);
    if (wallet.IsTxImmatureCoinBase(wtx)) return 0;
    // A filter of both levels (or none) is rare and not worth a memo slot that every spend must reset.
    const bool memoisable{LevelBits(filter) == ISMINE_WATCH_ONLY || LevelBits(filter) == ISMINE_SPENDABLE};
    if (memoisable) {
        // The whole filter is the key, including ISMINE_USED, because that bit decides below
        // whether outputs to used destinations count. Reducing the key to its level bits would mix
        // up two different amounts.
        if (const auto cached{wtx.m_amount_cache[AVAILABLE_CREDIT].Get(filter)}) return *cached;
    }
    // Outputs to used destinations are left out only when the wallet avoids address reuse and the
    // caller did not ask for them with ISMINE_USED.
    const bool allow_used{(filter & ISMINE_USED) != 0 || !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_ADDRESS_REUSE)};
    const Txid& txid{wtx.GetHash()};
    CAmount credit{0};
    for (uint32_t i = 0; i < wtx.m_tx->vout.size(); ++i) {
        const CTxOut& txout{wtx.m_tx->vout[i]};
        if (wallet.IsSpent(COutPoint{txid, i})) continue;
        if (!allow_used && wallet.IsScriptDestinationUsed(txout.scriptPubKey)) continue;
        AddInMoneyRange(credit, OutputGetCredit(wallet, txout, filter), "CachedTxGetAvailableCredit", " : ");
    }
    if (memoisable) Memoise(wtx, AVAILABLE_CREDIT, filter, credit);
    return credit;
}

CAmount CachedTxGetChange(const CWallet& wallet, const CWalletTx& wtx)
{
    AssertLockHeld(wallet.cs_wallet);
    // A separate flag marks the amount as computed, since 0 is a valid result for a transaction
    // without change.
    if (wtx.m_change_cached) return wtx.m_change_amount;
    wtx.m_change_amount = TxGetChange(wallet, *wtx.m_tx);
    wtx.m_change_cached = true;
    return wtx.m_change_amount;
}

bool CachedTxIsFromMe(const CWallet& wallet, const CWalletTx& wtx, isminefilter filter)
{
    AssertLockHeld(wallet.cs_wallet);
    return CachedTxGetDebit(wallet, wtx, filter) > 0;
}

// Confirmed transactions are trusted. An unconfirmed one must be ours, be in the mempool and spend
// only spendable outputs of trusted parents, so the check climbs the chain: if C spends B and B
// spends confirmed A, then A is accepted first, then B, then C. trusted_parents carries accepted
// parents from one call to the next, so shared ancestors are walked once.
bool CachedTxIsTrustedWithParents(const CWallet& wallet, const CWalletTx& wtx, std::set<uint256>& trusted_parents)
{
    AssertLockHeld(wallet.cs_wallet);
    if (wtx.isConfirmed()) return true;
    if (wtx.isBlockConflicted()) return false;
    if (!wallet.m_spend_zero_conf_change || !CachedTxIsFromMe(wallet, wtx, ISMINE_ALL)) return false;
    if (!wtx.InMempool()) return false;
    for (const CTxIn& txin : wtx.m_tx->vin) {
        // Someone else's unconfirmed transaction could still be replaced under us.
        const CWalletTx* parent{wallet.GetWalletTx(txin.prevout.hash)};
        if (parent == nullptr) return false;
        // An index past the parent's outputs cannot reach the mempool; refuse it rather than trust it.
        if (txin.prevout.n >= parent->m_tx->vout.size()) return false;
        // The exact comparison refuses watch-only parents too. It has to precede the lookup in
        // trusted_parents, because it depends on which output is spent: a trusted parent may also
        // have outputs that belong to others.
        if (wallet.IsMine(parent->m_tx->vout[txin.prevout.n]) != ISMINE_SPENDABLE) return false;
        const uint256& parent_id{parent->GetHash().ToUint256()};
        if (trusted_parents.count(parent_id) > 0) continue;
        if (!CachedTxIsTrustedWithParents(wallet, *parent, trusted_parents)) return false;
        trusted_parents.insert(parent_id);
    }
    return true;
}

bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx)
{
    LOCK(wallet.cs_wallet);
    std::set<uint256> trusted_parents;
    return CachedTxIsTrustedWithParents(wallet, wtx, trusted_parents);
}

void CWalletTx::GetAmounts(const CWallet& wallet, const CWalletTx& wtx, std::list<AmountEntry>& received,
                           std::list<AmountEntry>& sent, CAmount& fee, isminefilter filter, bool include_change)
{
    LOCK(wallet.cs_wallet);
    received.clear();
    sent.clear();
    fee = 0;
    const CTransaction& tx{*wtx.m_tx};
    const CAmount debit{CachedTxGetDebit(wallet, wtx, filter)};
    // With a debit of 50 and outputs totalling 49 the fee is 1. Without a debit the transaction is
    // incoming for this filter and the fee stays 0.
    if (debit > 0) fee = debit - tx.GetValueOut();

    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout{tx.vout[i]};
        const isminetype level{wallet.IsMine(txout)};
        if (debit > 0) {
            if (!include_change && OutputIsChange(wallet, txout)) continue;
        } else if (!LevelMatches(level, filter)) {
            continue;
        }
        CTxDestination dest;
        // Only the log line depends on this test. The output is listed either way, and a provably
        // unspendable one is expected to have no address, so it is not logged.
        if (!ExtractDestination(txout.scriptPubKey, dest) && !IsProvablyUnspendable(txout.scriptPubKey)) {
            wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n", tx.GetHash().GetHex());
            dest = CNoDestination{};
        }
        const AmountEntry entry{dest, txout.nValue, static_cast<int32_t>(i)};
        if (debit > 0) sent.push_back(entry);
        // This is independent of the line above: a payment from the wallet to itself appears in
        // both lists.
        if (LevelMatches(level, filter)) received.push_back(entry);
    }
}

WalletBalances GetBalance(const CWallet& wallet, int32_t min_depth, bool avoid_reuse)
{
    const isminefilter reuse{avoid_reuse ? isminefilter{0} : ISMINE_USED};
    const isminefilter mine_filter{static_cast<isminefilter>(ISMINE_SPENDABLE | reuse)};
    const isminefilter watch_filter{static_cast<isminefilter>(ISMINE_WATCH_ONLY | reuse)};
    WalletBalances balances;
    LOCK(wallet.cs_wallet);
    // One set serves the whole pass, so a parent accepted for one transaction is not walked again
    // for its other descendants. It is valid only while the lock is held, as trust changes with
    // the chain and the mempool.
    std::set<uint256> trusted_parents;
    for (auto it = wallet.mapWallet.begin(); it != wallet.mapWallet.end(); ++it) {
        const CWalletTx& wtx{it->second};
        // The pass is bound by memory latency: fetch this record's inputs and the next record's
        // transaction while this one is summed.
        __builtin_prefetch(wtx.m_tx->vin.data());
        if (const auto next{std::next(it)}; next != wallet.mapWallet.end()) __builtin_prefetch(next->second.m_tx.get());
        const bool trusted{CachedTxIsTrustedWithParents(wallet, wtx, trusted_parents)};
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        const CAmount mine{CachedTxGetAvailableCredit(wallet, wtx, mine_filter)};
        const CAmount watch{CachedTxGetAvailableCredit(wallet, wtx, watch_filter)};
        // Trusted coins below min_depth go into neither sum: with min_depth 1, unconfirmed change
        // is not moved to pending. Pending holds only untrusted transactions that wait in the
        // mempool, so conflicted and abandoned ones drop out.
        if (trusted && depth >= min_depth) {
            balances.mine_trusted += mine;
            balances.watch_trusted += watch;
        } else if (!trusted && depth == 0 && wtx.InMempool()) {
            balances.mine_pending += mine;
            balances.watch_pending += watch;
        }
        balances.mine_immature += CachedTxGetImmatureCredit(wallet, wtx, ISMINE_SPENDABLE);
        balances.watch_immature += CachedTxGetImmatureCredit(wallet, wtx, ISMINE_WATCH_ONLY);
    }
    return balances;
}

CAmount GetBalanceWithMinDepth(const CWallet& wallet, isminefilter filter, int32_t min_depth)
{
    LOCK(wallet.cs_wallet);
    const int tip_height{wallet.GetLastBlockHeight()};
    const uint256 tip_blockhash{wallet.GetLastBlockHash()};
    // Shared by all transactions of the loop, so the median time is looked up at most once, and
    // not at all when no time lock has to be judged.
    std::optional<int64_t> tip_mtp;
    CAmount balance{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        if (depth < 0 || wallet.IsTxImmatureCoinBase(wtx)) continue;
        if (depth == 0) {
            // Of two wallet spends of one coin only the one the mempool took can still confirm.
            if (HasRivalSpender(wallet, *wtx.m_tx) && !wtx.InMempool()) continue;
            if (!IsFinalForNextBlock(wallet, *wtx.m_tx, tip_height, tip_blockhash, tip_mtp)) continue;
        }
        const CAmount debit{wallet.GetDebit(*wtx.m_tx, filter)};
        CAmount outgoing{debit};
        for (const CTxOut& txout : wtx.m_tx->vout) {
            // Change reduces what was sent instead of counting as received. For a debit of 10, a
            // payment of 6 to someone else and change of 3, outgoing ends at 7 and the balance
            // falls by 7: the payment plus a fee of 1. Adding the change in the other branch as
            // well would count it twice.
            if (debit > 0 && OutputIsChange(wallet, txout)) {
                outgoing -= txout.nValue;
            } else if (LevelMatches(wallet.IsMine(txout), filter) && depth >= min_depth) {
                balance += txout.nValue;
            }
        }
        // What left the wallet counts at once, whatever the depth.
        if (debit > 0) balance -= outgoing;
    }
    return balance;
}

std::map<CTxDestination, CAmount> GetAddressBalances(const CWallet& wallet)
{
    std::map<CTxDestination, CAmount> balances;
    LOCK(wallet.cs_wallet);
    std::set<uint256> trusted_parents;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!CachedTxIsTrustedWithParents(wallet, wtx, trusted_parents)) continue;
        if (wallet.IsTxImmatureCoinBase(wtx)) continue;
        // Own change may be spent unconfirmed; payments from others only once confirmed.
        const int min_depth{CachedTxIsFromMe(wallet, wtx, ISMINE_ALL) ? 0 : 1};
        if (wallet.GetTxDepthInMainChain(wtx) < min_depth) continue;
        for (uint32_t i = 0; i < wtx.m_tx->vout.size(); ++i) {
            const CTxOut& txout{wtx.m_tx->vout[i]};
            if (wallet.IsMine(txout) == ISMINE_NO) continue;
            CTxDestination dest;
            if (!ExtractDestination(txout.scriptPubKey, dest)) continue;
            // A spent output adds 0 but still creates the entry, so an address whose coins are all
            // gone is listed with a zero balance.
            balances[dest] += wallet.IsSpent(COutPoint{txid, i}) ? 0 : txout.nValue;
        }
    }
    return balances;
}

namespace {

/** The groups of destinations each wallet transaction ties together, before merging. */
std::set<std::set<CTxDestination>> CollectAddressGroups(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    std::set<std::set<CTxDestination>> groups;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const CTransaction& tx{*wtx.m_tx};
        if (!tx.vin.empty()) {
            std::set<CTxDestination> group;
            bool any_mine{false};
            for (const CTxIn& txin : tx.vin) {
                if (InputIsMine(wallet, txin) == ISMINE_NO) continue;
                any_mine = true;
                // The dereference and the index below depend on the ownership test above:
                // InputIsMine answers ISMINE_NO when the previous transaction is missing or has no
                // such output.
                const CWalletTx& prev{*wallet.GetWalletTx(txin.prevout.hash)};
                CTxDestination dest;
                if (ExtractDestination(prev.m_tx->vout[txin.prevout.n].scriptPubKey, dest)) group.insert(dest);
            }
            // Change goes back to whoever owned the inputs.
            if (any_mine) {
                for (const CTxOut& txout : tx.vout) {
                    CTxDestination dest;
                    if (OutputIsChange(wallet, txout) && ExtractDestination(txout.scriptPubKey, dest)) group.insert(dest);
                }
            }
            if (!group.empty()) groups.insert(std::move(group));
        }
        for (const CTxOut& txout : tx.vout) {
            CTxDestination dest;
            // Each address of ours also forms a group of its own, so one that has received coins
            // but never spent any still appears in the result.
            if (wallet.IsMine(txout) != ISMINE_NO && ExtractDestination(txout.scriptPubKey, dest)) groups.insert({dest});
        }
    }
    return groups;
}

} // namespace

// Joins groups that share a destination until all are disjoint. From {A}, {B} and {A, B}, the
// third finds both earlier groups through the map, absorbs them and leaves the single group {A,
// B}. The order of the input groups does not affect the final partition.
std::set<std::set<CTxDestination>> GetAddressGroupings(const CWallet& wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    // Merged groups live in the list; the map finds the one each destination is in.
    std::list<std::set<CTxDestination>> merged;
    std::map<CTxDestination, std::list<std::set<CTxDestination>>::iterator> group_of;
    for (const std::set<CTxDestination>& group : CollectAddressGroups(wallet)) {
        std::set<CTxDestination> joined{group};
        std::vector<std::list<std::set<CTxDestination>>::iterator> hits;
        for (const CTxDestination& dest : group) {
            const auto found{group_of.find(dest)};
            if (found == group_of.end()) continue;
            // Two destinations of the group may already sit in the same merged group. Recording it
            // twice would make the loop below read and erase a list node that is already gone.
            if (std::find(hits.begin(), hits.end(), found->second) == hits.end()) hits.push_back(found->second);
        }
        for (const auto& hit : hits) {
            joined.insert(hit->begin(), hit->end());
            // Erasing a list node leaves iterators to the other nodes valid, which the map needs.
            // Entries that pointed to this node dangle until the loop below redirects them, so its
            // destinations must be copied into joined first.
            merged.erase(hit);
        }
        const auto joined_it{merged.insert(merged.end(), std::move(joined))};
        for (const CTxDestination& dest : *joined_it) group_of[dest] = joined_it;
    }
    return {merged.begin(), merged.end()};
}

} // namespace wallet

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/rbf.h>

#include <logging.h>
#include <policy/replaceability.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/moneystr.h>
#include <util/overflow.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <set>

namespace {

/** A virtual size as the 32-bit count the fee functions take; sizes past it saturate. */
uint32_t ClampVsize(int64_t vsize)
{
    // Clamping in 64 bits before the cast keeps a large size from wrapping: 5,000,000,000 gives
    // 4,294,967,295, where a bare cast would give 705,032,704 and make the fee rate look far
    // higher. A negative size gives 0.
    return static_cast<uint32_t>(std::clamp<int64_t>(vsize, 0, std::numeric_limits<uint32_t>::max()));
}

CFeeRate EntryFeerate(const CTxMemPoolEntry& entry)
{
    return CFeeRate(entry.GetModifiedFee(), ClampVsize(entry.GetTxSize()));
}

/** a - b clamped to the signed 64-bit range. */
CAmount SaturatingSub(CAmount a, CAmount b)
{
    CAmount diff;
    // The builtin returns true on overflow, and diff then holds a wrapped value that must not be
    // used. The result can only leave the range upwards when b is negative and downwards when b is
    // positive, so the sign of b picks the bound: the largest amount minus -1 stays the largest.
    if (!__builtin_sub_overflow(a, b, &diff)) return diff;
    return b < 0 ? std::numeric_limits<CAmount>::max() : std::numeric_limits<CAmount>::min();
}

/** Adds the evicted entries' modified fees and sizes to the totals, saturating, and lists them. */
void AddToTotals(const CTxMemPool::setEntries& all_conflicts, ReplacementTotals& totals)
{
    // Adds onto what totals already holds, so walking the same set twice would count its entries
    // twice. Both callers pass totals.all_conflicts itself, which stays unchanged while the other
    // fields grow.
    for (const CTxMemPool::txiter it : all_conflicts) {
        totals.conflicting_fees = SaturatingAdd(totals.conflicting_fees, it->GetModifiedFee());
        totals.conflicting_size = SaturatingAdd(totals.conflicting_size, it->GetTxSize());
        totals.replaced_transactions.push_back(it->GetSharedTx());
    }
}

} // namespace

// Never answers FINAL: without a pool the ancestors cannot be looked at, and one of them might
// signal.
ReplaceabilityState IsRBFOptInWithoutMempool(const CTransaction& tx)
{
    return SignalsReplaceability(tx) ? ReplaceabilityState::REPLACEABLE : ReplaceabilityState::UNKNOWN;
}

ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool)
{
    AssertLockHeld(pool.cs_pool);
    if (SignalsReplaceability(tx)) return ReplaceabilityState::REPLACEABLE;
    const auto entry = pool.FindEntry(tx.GetHash());
    if (!entry) return ReplaceabilityState::UNKNOWN;
    // The entry is already in the pool, so its ancestors come from recorded links, not from a
    // search through its inputs. Unlimited limits keep a long chain from cutting the walk short,
    // which could hide a signalling ancestor and turn REPLACEABLE into FINAL.
    const CTxMemPool::setEntries ancestors = pool.AssumeCalculateMemPoolAncestors(
        __func__, **entry, CTxMemPool::Limits::Unlimited, /*search_for_parents=*/false);
    for (const CTxMemPool::txiter ancestor : ancestors) {
        if (SignalsReplaceability(ancestor->GetTx())) return ReplaceabilityState::REPLACEABLE;
    }
    return ReplaceabilityState::FINAL;
}

bool RecordInputConflicts(const CTransaction& tx, const CTxMemPool& pool, RbfPolicy policy, bool allow_replacement,
                          const ignore_rejects_type& ignore, ConflictRecord& conflicts, TxValidationState& state)
{
    AssertLockHeld(pool.cs_pool);
    for (const CTxIn& input : tx.vin) {
        const CTransaction* conflict = pool.SpenderOf(input.prevout);
        if (conflict == nullptr) continue;
        // Tested before the policy and the ignore set, so neither can waive it. A newcomer without
        // conflicts never gets here and passes even when replacement is disallowed.
        if (!allow_replacement) {
            return state.Invalid(TxValidationResult::TX_POOL_POLICY, "vep125-replacement-disallowed");
        }
        // Several inputs can hit the same pool transaction, which needs judging only once. A txid
        // already on record is skipped without a policy check.
        if (conflicts.count(conflict->GetHash()) != 0) continue;
        if (policy != RbfPolicy::Always && ignore.count("txn-mempool-conflict") == 0) {
            // Only the conflict's own inputs count here; an ancestor's signal does not.
            if (policy == RbfPolicy::Never ||
                (!SignalsReplaceability(*conflict) && conflict->version != 3)) {
                return state.Invalid(TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict");
            }
        }
        // Recorded one by one, so a failure at a later input leaves the earlier conflicts in the
        // record.
        conflicts.emplace(conflict->GetHash(), true);
    }
    return true;
}

CTxMemPool::Limits LimitsWithOneConflict(const CTxMemPool::Limits& limits, const CTxMemPool::setEntries& direct_conflicts)
{
    // The conflict still counts among its ancestors' descendants, although the newcomer takes its
    // place. With a limit of 25 and a shared ancestor already at 25, the newcomer makes 26, which
    // only the raised limit lets through. With no conflict there is nothing to make up for.
    if (direct_conflicts.size() != 1) return limits;
    CTxMemPool::Limits raised{limits};
    const CTxMemPoolEntry& conflict = **direct_conflicts.begin();
    raised.descendant_count = SaturatingAdd(raised.descendant_count, int64_t{1});
    raised.descendant_size_vbytes = SaturatingAdd(raised.descendant_size_vbytes, conflict.GetSizeWithDescendants());
    return raised;
}

std::optional<std::string> CheckAncestorsNotConflicting(const CTxMemPool::setEntries& ancestors,
                                                        const ConflictRecord& conflicts, const Txid& txid,
                                                        bool* reuse_flag)
{
    for (const CTxMemPool::txiter ancestor : ancestors) {
        const Txid& ancestor_txid = ancestor->GetTx().GetHash();
        const auto found = conflicts.find(ancestor_txid);
        if (found == conflicts.end()) continue;
        // A transaction cannot spend from one that its own acceptance evicts. After a reuse match
        // the walk goes on, because a later ancestor may still be an input conflict.
        if (found->second) {
            return strprintf("%s spends conflicting transaction %s", txid.ToString(), ancestor_txid.ToString());
        }
        // Only ever set to true here, so the caller must start it at false.
        if (reuse_flag != nullptr) *reuse_flag = true;
    }
    return std::nullopt;
}

std::optional<std::string> CollectConflictEntries(const CTransaction& tx, const CTxMemPool& pool,
                                                  const CTxMemPool::setEntries& direct_conflicts,
                                                  CTxMemPool::setEntries& all_conflicts,
                                                  const ignore_rejects_type& ignore)
{
    AssertLockHeld(pool.cs_pool);
    const bool limit_waived = ignore.count("too-many-replacements") != 0 ||
                              ignore.count("too many potential replacements") != 0;
    uint64_t candidates{0};
    for (const CTxMemPool::txiter conflict : direct_conflicts) {
        // Shared descendants count once per conflict: an upper bound found without a walk.
        candidates += static_cast<uint64_t>(conflict->GetCountWithDescendants());
        // Two conflicts counting 60 and 50 that share 20 sum to 110 and fail, although only 90
        // transactions would go; exactly 100 passes. The sum stops at the first conflict that goes
        // over, so the reported count can be lower than the full one.
        if (candidates > MAX_REPLACEMENT_CANDIDATES && !limit_waived) {
            return strprintf("rejecting replacement %s; too many potential replacements (%d > %d)",
                             tx.GetHash().ToString(), candidates, MAX_REPLACEMENT_CANDIDATES);
        }
    }
    // Runs only once the bound holds or is waived, so a failure leaves all_conflicts as it was.
    for (const CTxMemPool::txiter conflict : direct_conflicts) pool.CollectDescendants(conflict, all_conflicts);
    return std::nullopt;
}

std::optional<std::string> CheckNoNewUnconfirmedInputs(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& all_conflicts)
{
    AssertLockHeld(pool.cs_pool);
    std::set<Txid> parents_of_conflicts;
    for (const CTxMemPool::txiter conflict : all_conflicts) {
        // Only txids are kept, not output indexes, so the newcomer may spend a different output of
        // a transaction that a replaced one already spends from.
        for (const CTxIn& input : conflict->GetTx().vin) parents_of_conflicts.insert(input.prevout.hash);
    }
    for (size_t j = 0; j < tx.vin.size(); ++j) {
        // Spending a replaced transaction that has a replaced child passes here, as that child put
        // its txid in the set. CheckAncestorsNotConflicting is the check that covers that case.
        const Txid& spent = tx.vin[j].prevout.hash;
        // Only a pool lookup: a confirmed output the replaced transactions did not spend is allowed.
        if (parents_of_conflicts.count(spent) == 0 && pool.FindEntry(spent)) {
            return strprintf("replacement %s adds unconfirmed input, idx %d", tx.GetHash().ToString(), j);
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckReplacementFeerate(const CTxMemPool::setEntries& direct_conflicts,
                                                   CFeeRate new_feerate, const Txid& txid)
{
    for (const CTxMemPool::txiter conflict : direct_conflicts) {
        // Only direct conflicts are compared by rate; the descendants evicted with them enter
        // through the fee sum in CheckReplacementPaysFees.
        const CFeeRate old_feerate = EntryFeerate(*conflict);
        // Equal is not enough: the pool must gain.
        if (old_feerate >= new_feerate) {
            return strprintf("rejecting replacement %s; new feerate %s <= old feerate %s", txid.ToString(),
                             new_feerate.ToString(), old_feerate.ToString());
        }
    }
    return std::nullopt;
}

std::optional<std::string> CheckReplacementPaysFees(CAmount replaced_fees, CAmount replacement_fees,
                                                    uint32_t replacement_vsize, CFeeRate relay_feerate,
                                                    const Txid& txid)
{
    // Equal fees pass this test and are left to the next one. With 1,000 replaced and a relay fee
    // of 20 for the replacement's size, 999 fails here, 1,019 fails below and 1,020 passes.
    if (replacement_fees < replaced_fees) {
        return strprintf("rejecting replacement %s, less fees than conflicting txs; %s < %s", txid.ToString(),
                         FormatAmount(replacement_fees), FormatAmount(replaced_fees));
    }
    // Not negative here; saturating for replaced fees lowered below zero by operator deltas.
    const CAmount additional_fees = SaturatingSub(replacement_fees, replaced_fees);
    const CAmount required_fees = relay_feerate.FeeFor(replacement_vsize);
    if (additional_fees < required_fees) {
        return strprintf("rejecting replacement %s, not enough additional fees to relay; %s < %s", txid.ToString(),
                         FormatAmount(additional_fees), FormatAmount(required_fees));
    }
    return std::nullopt;
}

std::optional<std::pair<DiagramCheckError, std::string>> CheckFeerateDiagramImproves(
    const MempoolStagedChanges& staged_changes)
{
    // The chunks come from the stage, so the additions and removals must be staged before this is
    // called.
    const auto chunks = staged_changes.ChunksBeforeAndAfter();
    if (!chunks) return std::make_pair(DiagramCheckError::UNCALCULABLE, util::ErrorString(chunks).original);
    const auto& [old_chunks, new_chunks] = *chunks;
    // The new chunks go first, so greater means the new diagram is better. The ordering is
    // partial: testing for anything but greater also rejects diagrams that cannot be ranked, along
    // with equal and worse ones.
    if (CompareFeeChunks(new_chunks, old_chunks) != std::partial_ordering::greater) {
        return std::make_pair(DiagramCheckError::FAILURE,
                              std::string{"insufficient feerate: does not improve feerate diagram"});
    }
    return std::nullopt;
}

bool SingleReplacementChecks(const CTxMemPoolEntry& entry, const CTxMemPool::setEntries& direct_conflicts,
                             bool sibling_eviction, const ignore_rejects_type& ignore, const CTxMemPool& pool,
                             MempoolStagedChanges& staged_changes, ReplacementTotals& totals, TxValidationState& state)
{
    AssertLockHeld(pool.cs_pool);
    const CTransaction& tx = entry.GetTx();
    const Txid& txid = tx.GetHash();
    const std::string suffix = sibling_eviction ? " (including sibling eviction)" : "";
    // Matched on the bare reason, without the sibling suffix. This one key waives both the
    // fee-rate test and the fee-total test.
    const bool fee_rules_waived = ignore.count("insufficient fee") != 0;

    if (!fee_rules_waived) {
        if (const auto error = CheckReplacementFeerate(direct_conflicts, EntryFeerate(entry), txid)) {
            return state.Invalid(TxValidationResult::TX_PACKAGE_RETRY, "insufficient fee" + suffix, *error);
        }
    }
    // Also fills totals.all_conflicts, which the later steps build on, so it runs even when its
    // limit is ignored. The totals must arrive fresh: entries left from an earlier call would be
    // counted again by AddToTotals.
    if (const auto error = CollectConflictEntries(tx, pool, direct_conflicts, totals.all_conflicts, ignore)) {
        return state.Invalid(TxValidationResult::TX_POOL_POLICY, "too many potential replacements" + suffix, *error);
    }
    if (ignore.count("replacement-adds-unconfirmed") == 0) {
        if (const auto error = CheckNoNewUnconfirmedInputs(tx, pool, totals.all_conflicts)) {
            return state.Invalid(TxValidationResult::TX_POOL_POLICY, "replacement-adds-unconfirmed" + suffix, *error);
        }
    }
    // Totals first, as the fee rule weighs everything this subpackage evicts.
    AddToTotals(totals.all_conflicts, totals);
    if (!fee_rules_waived) {
        if (const auto error = CheckReplacementPaysFees(totals.conflicting_fees, entry.GetModifiedFee(),
                                                        ClampVsize(entry.GetTxSize()),
                                                        pool.m_opts.incremental_relay_feerate, txid)) {
            return state.Invalid(TxValidationResult::TX_PACKAGE_RETRY, "insufficient fee" + suffix, *error);
        }
    }
    // Staged last, so a failed check leaves staged_changes untouched, though totals may already be
    // filled.
    for (const CTxMemPool::txiter it : totals.all_conflicts) staged_changes.MarkForRemoval(it);
    return true;
}

bool PackageReplacementChecks(std::span<const PackageReplacementMember> members, const CTxMemPool& pool,
                              MempoolStagedChanges& staged_changes, ReplacementTotals& totals,
                              PackageValidationState& state)
{
    AssertLockHeld(pool.cs_pool);
    const auto fail = [&](const std::string& reason, const std::string& debug = "") {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: " + reason, debug);
    };
    // The size is tested first because the indexing needs two members. The parent must come before
    // the child, as the two names below rest on that order.
    if (members.size() != 2 || !IsChildWithParents({members[0].entry->GetSharedTx(), members[1].entry->GetSharedTx()})) {
        return fail("package must be 1-parent-1-child");
    }
    const CTxMemPoolEntry& parent = *members[0].entry;
    const CTxMemPoolEntry& child = *members[1].entry;
    for (const PackageReplacementMember& member : members) {
        // Without in-pool ancestors, the pair's own fees and sizes cover everything unconfirmed
        // that the newcomers depend on. An older low-paying ancestor would be missing from the
        // package fee rate.
        if (!member.ancestors->empty()) return fail("new transaction cannot have mempool ancestors");
    }

    CTxMemPool::setEntries direct_conflicts;
    for (const PackageReplacementMember& member : members) {
        // The merge moves only entries not yet present, so a pool transaction conflicting with
        // both members is kept once and its duplicate stays behind for the clear to drop. The
        // members' sets end up empty even when a later rule fails.
        direct_conflicts.merge(*member.direct_conflicts);
        member.direct_conflicts->clear();
    }
    if (const auto error = CollectConflictEntries(child.GetTx(), pool, direct_conflicts, totals.all_conflicts,
                                                  ignore_rejects_type{})) {
        return fail("too many potential replacements", *error);
    }
    // Staged before the fee rules, unlike in SingleReplacementChecks, because
    // CheckFeerateDiagramImproves reads the removals from the stage. A failure further down leaves
    // them staged.
    for (const CTxMemPool::txiter it : totals.all_conflicts) staged_changes.MarkForRemoval(it);
    AddToTotals(totals.all_conflicts, totals);

    CAmount package_fees{0};
    int64_t package_size{0};
    for (const PackageReplacementMember& member : members) {
        package_fees = SaturatingAdd(package_fees, member.entry->GetModifiedFee());
        package_size = SaturatingAdd(package_size, member.entry->GetTxSize());
    }
    // The pair pays together: with 1,000 replaced and a relay fee of 30 for the combined size, a
    // parent paying 0 and a child paying 1,030 pass.
    if (const auto error = CheckReplacementPaysFees(totals.conflicting_fees, package_fees, ClampVsize(package_size),
                                                    pool.m_opts.incremental_relay_feerate, child.GetTx().GetHash())) {
        return fail("insufficient anti-DoS fees", *error);
    }
    const CFeeRate package_feerate(package_fees, ClampVsize(package_size));
    const CFeeRate parent_feerate = EntryFeerate(parent);
    // The child has to lift the parent. A parent paying 100 for 100 vbytes with a child paying 500
    // for 100 makes 600 for 200, a rate of 3 against 1, and passes. A child also paying 100 for
    // 100 only matches the parent and fails.
    if (package_feerate <= parent_feerate) {
        return fail("package feerate is less than or equal to parent feerate",
                    strprintf("package feerate %s <= parent feerate is %s", package_feerate.ToString(),
                              parent_feerate.ToString()));
    }
    // An uncalculable diagram and one that is not better end in the same package policy failure;
    // only the text tells them apart.
    if (const auto error = CheckFeerateDiagramImproves(staged_changes)) return fail(error->second);

    LogDebug(VLog::TXPACKAGES,
             "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)\n",
             parent.GetTx().GetHash().ToString(), parent.GetTx().GetWitnessHash().ToString(),
             child.GetTx().GetHash().ToString(), child.GetTx().GetWitnessHash().ToString(),
             ComputePackageHash(std::vector<CTransactionRef>{parent.GetSharedTx(), child.GetSharedTx()}).ToString());
    return true;
}

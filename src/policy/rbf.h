// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_RBF_H
#define TARNWICK_POLICY_RBF_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/replaceability.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** Most pool transactions one replacement may evict, counted with descendants once per conflict. */
static constexpr uint32_t MAX_REPLACEMENT_CANDIDATES{100};

/** Why the fee-rate diagram rule failed. */
enum class DiagramCheckError {
    UNCALCULABLE, //!< the affected clusters are too large to chunk
    FAILURE,      //!< the new diagram is not strictly better
};

/**
 * Pool transactions the newcomer replaces, by txid: true for one that spends an output the newcomer
 * spends, false for one recorded by output-script reuse or sibling eviction. A txid keeps the mark it
 * was first recorded with.
 */
using ConflictRecord = std::map<Txid, bool>;

/** What one subpackage's replacements evict and what the evicted paid, summed without overflow. */
struct ReplacementTotals {
    //! Modified fees of every evicted entry.
    CAmount conflicting_fees{0};
    //! Virtual sizes of every evicted entry.
    int64_t conflicting_size{0};
    std::vector<CTransactionRef> replaced_transactions;
    //! The direct conflicts with all their in-pool descendants.
    CTxMemPool::setEntries all_conflicts;
};

ReplaceabilityState IsRBFOptInWithoutMempool(const CTransaction& tx);
/** REPLACEABLE when the transaction or an in-pool ancestor signals; FINAL in the pool otherwise. */
ReplaceabilityState IsRBFOptIn(const CTransaction& tx, const CTxMemPool& pool) EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool);

/**
 * The conflict step of the pre-checks: records, in input order, the pool transactions that spend what
 * the newcomer spends (mark true). Fails with TX_POOL_POLICY "vep125-replacement-disallowed" when
 * replacement is not allowed at all, or "txn-mempool-conflict" when the policy keeps the conflict:
 * "never", or "optin" and the pool transaction neither signals by its own inputs nor is version 3.
 * Under "always", or with "txn-mempool-conflict" ignored, every conflict is recorded.
 */
bool RecordInputConflicts(const CTransaction& tx, const CTxMemPool& pool, RbfPolicy policy, bool allow_replacement,
                          const ignore_rejects_type& ignore, ConflictRecord& conflicts, TxValidationState& state)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool);

/**
 * The limits for the ancestor computation of a newcomer with exactly one direct conflict, which it
 * replaces: one more descendant and that conflict's size with descendants more. Other limits as given.
 */
CTxMemPool::Limits LimitsWithOneConflict(const CTxMemPool::Limits& limits, const CTxMemPool::setEntries& direct_conflicts);

/**
 * Fails when an in-pool ancestor is an input conflict. An ancestor recorded by output-script reuse
 * only sets *reuse_flag (when given).
 */
std::optional<std::string> CheckAncestorsNotConflicting(const CTxMemPool::setEntries& ancestors,
                                                        const ConflictRecord& conflicts, const Txid& txid,
                                                        bool* reuse_flag = nullptr);

/**
 * Fills all_conflicts with the direct conflicts and their descendants. Fails when their counts with
 * descendants sum past MAX_REPLACEMENT_CANDIDATES, unless "too-many-replacements" or "too many
 * potential replacements" is ignored.
 */
std::optional<std::string> CollectConflictEntries(const CTransaction& tx, const CTxMemPool& pool,
                                                  const CTxMemPool::setEntries& direct_conflicts,
                                                  CTxMemPool::setEntries& all_conflicts,
                                                  const ignore_rejects_type& ignore)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool);

/** Fails when the newcomer spends a pool transaction that no replaced transaction spends from. */
std::optional<std::string> CheckNoNewUnconfirmedInputs(const CTransaction& tx, const CTxMemPool& pool,
                                                       const CTxMemPool::setEntries& all_conflicts)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool);

/** Fails unless the new fee rate is strictly above that of every direct conflict. */
std::optional<std::string> CheckReplacementFeerate(const CTxMemPool::setEntries& direct_conflicts,
                                                   CFeeRate new_feerate, const Txid& txid);

/** Fails unless the replacement pays at least the replaced fees plus relay of its own size. */
std::optional<std::string> CheckReplacementPaysFees(CAmount replaced_fees, CAmount replacement_fees,
                                                    uint32_t replacement_vsize, CFeeRate relay_feerate,
                                                    const Txid& txid);

/** Fails unless the stage's new fee-rate diagram is strictly better than the one it replaces. */
std::optional<std::pair<DiagramCheckError, std::string>> CheckFeerateDiagramImproves(
    const MempoolStagedChanges& staged_changes);

/**
 * The replacement rules of single acceptance, in order, for the staged newcomer `entry` and its
 * direct conflicts: fee rate, candidate count, new unconfirmed inputs, fees paid; then every evicted
 * entry is added to `totals` and staged for removal. Reasons carry " (including sibling eviction)"
 * when `sibling_eviction`. Fee failures are TX_PACKAGE_RETRY, the others TX_POOL_POLICY.
 */
bool SingleReplacementChecks(const CTxMemPoolEntry& entry, const CTxMemPool::setEntries& direct_conflicts,
                             bool sibling_eviction, const ignore_rejects_type& ignore, const CTxMemPool& pool,
                             MempoolStagedChanges& staged_changes, ReplacementTotals& totals, TxValidationState& state)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool);

/** One transaction of a package replacement: its staged entry, in-pool ancestors and direct conflicts. */
struct PackageReplacementMember {
    CTxMemPool::txiter entry;
    const CTxMemPool::setEntries* ancestors;
    //! Moved out when the package's conflicts are merged.
    CTxMemPool::setEntries* direct_conflicts;
};

/**
 * The replacement rules of a parent and child replacing pool transactions together; none can be
 * ignored. On failure the package state holds PACKAGE_POLICY and a "package RBF failed: " reason.
 */
bool PackageReplacementChecks(std::span<const PackageReplacementMember> members, const CTxMemPool& pool,
                              MempoolStagedChanges& staged_changes, ReplacementTotals& totals,
                              PackageValidationState& state) EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool);

#endif // TARNWICK_POLICY_RBF_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_TRUC_POLICY_H
#define TARNWICK_POLICY_TRUC_POLICY_H

#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <txmempool.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** The transaction version that asks for the TRUC limits. */
static constexpr uint32_t TRUC_VERSION{3};
/** Most unconfirmed ancestors of a TRUC transaction, itself included. */
static constexpr unsigned int TRUC_ANCESTOR_LIMIT{2};
/** Most unconfirmed descendants of a TRUC transaction, itself included. */
static constexpr unsigned int TRUC_DESCENDANT_LIMIT{2};
/** Largest TRUC transaction, in virtual bytes. */
static constexpr int64_t TRUC_MAX_VSIZE{10'000};
/** Largest TRUC transaction with an unconfirmed parent, in virtual bytes. */
static constexpr int64_t TRUC_CHILD_MAX_VSIZE{1'967};

/**
 * The TRUC rules for a transaction entering the pool alone, against its in-pool ancestors. Each rule
 * is skipped when its prefixed reason is in `ignore`. Absent: it passes. Present: the debug message
 * and, when the only objection is a parent's one other child that could be evicted, that sibling
 * (else null); out_reason then holds the prefixed reason.
 */
std::optional<std::pair<std::string, CTransactionRef>> CheckSingleTrucRules(
    const CTransactionRef& ptx, std::string_view reason_prefix, std::string& out_reason,
    const ignore_rejects_type& ignore, const CTxMemPool::setEntries& mempool_ancestors,
    const std::set<Txid>& direct_conflicts, int64_t vsize);

/**
 * The TRUC rules for one transaction of a package, against its parents in the package and its
 * in-pool ancestors. Absent: it passes; present: the debug message, with out_reason set.
 */
std::optional<std::string> CheckPackageTrucRules(const CTransactionRef& ptx, int64_t vsize,
                                                 std::string_view reason_prefix, std::string& out_reason,
                                                 const ignore_rejects_type& ignore, const Package& package,
                                                 const CTxMemPool::setEntries& mempool_ancestors);

/** Positions of the package transactions before ptx whose outputs ptx spends, in package order. */
std::vector<size_t> PackageParentPositions(const Package& package, const CTransactionRef& ptx);

#endif // TARNWICK_POLICY_TRUC_POLICY_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_POLICY_PACKAGES_H
#define TARNWICK_POLICY_PACKAGES_H

#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

/** Most transactions in one package. */
static constexpr uint32_t MAX_PACKAGE_COUNT{25};
/** Most total weight of a package of two or more transactions. */
static constexpr uint32_t MAX_PACKAGE_WEIGHT{2'392'000};

/** Why a package as a whole was rejected. */
enum class PackageValidationResult {
    PACKAGE_RESULT_UNSET = 0,  //!< not rejected
    PACKAGE_POLICY = 1,        //!< the package breaks a package rule
    PACKAGE_TX = 2,            //!< some transaction failed; its own result says why
    PACKAGE_MEMPOOL_ERROR = 3, //!< policy scripts passed but consensus scripts failed
};

/** Related transactions evaluated together, parents before the children that spend them. */
using Package = std::vector<CTransactionRef>;

class PackageValidationState : public ValidationState<PackageValidationResult>
{
};

/**
 * The rules every package must pass before any pool work, in order: count, total weight (only for
 * two or more transactions), duplicate txids, order (when required), conflicting spends. On failure
 * the state holds PACKAGE_POLICY and the reason. Linear and lock-free.
 */
bool CheckPackageWellFormed(const Package& package, PackageValidationState& state, bool require_sorted);

/**
 * Whether no transaction spends from one placed after it. `later_txids` must hold exactly the txids
 * of the package; it is emptied as the walk goes.
 */
bool IsTopologicallyOrdered(const Package& package, std::unordered_set<Txid, SaltedIdHasher>& later_txids);
bool IsTopologicallyOrdered(const Package& package);

/** Whether every transaction has inputs and no two transactions spend the same outpoint. */
bool HasNoDuplicateSpends(const Package& package);

/** Whether the package is two or more transactions of which the last spends from every other. */
bool IsChildWithParents(const Package& package);

/** IsChildWithParents, and no parent spends from another parent. */
bool IsChildWithIndependentParents(const Package& package);

/**
 * SHA-256 of the witness txids, duplicates kept, sorted as little-endian 256-bit numbers (byte 31
 * compared first, the order of their hex display) and concatenated: the same for any order of the
 * transactions.
 */
uint256 ComputePackageHash(std::span<const CTransactionRef> transactions);

#endif // TARNWICK_POLICY_PACKAGES_H

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/packages.h>

#include <consensus/tx_weight.h>
#include <crypto/sha256.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace {

/** Whether a is below b as a little-endian 256-bit number: the last byte is the most significant. */
bool LessAsLittleEndian(const Wtxid& a, const Wtxid& b)
{
    // The first differing byte from the top decides: with byte 31 equal and byte 30 holding 0x01
    // against 0x02, a is below b whatever bytes 0 to 29 hold.
    for (int i = 31; i >= 0; --i) {
        if (a.data()[i] != b.data()[i]) return a.data()[i] < b.data()[i];
    }
    // Equal ids are not below each other; std::sort needs this strict ordering from its
    // comparison.
    return false;
}

} // namespace

// With B spending A, the walk of [A, B] erases A before B's input is looked up and passes, while
// [B, A] finds A still in the set and fails. After a failure the set is only partly consumed, so
// it cannot serve as a full set of txids again.
bool IsTopologicallyOrdered(const Package& package, std::unordered_set<Txid, SaltedIdHasher>& later_txids)
{
    for (const CTransactionRef& tx : package) {
        for (const CTxIn& input : tx->vin) {
            // A parent still ahead in the walk comes after its child.
            if (later_txids.count(input.prevout.hash) != 0) return false;
        }
        later_txids.erase(tx->GetHash());
    }
    return true;
}

// Duplicate txids collapse into one entry here, which the first copy erases.
// CheckPackageWellFormed rules duplicates out before it asks about order.
bool IsTopologicallyOrdered(const Package& package)
{
    std::unordered_set<Txid, SaltedIdHasher> later_txids;
    later_txids.reserve(package.size());
    for (const CTransactionRef& tx : package) later_txids.insert(tx->GetHash());
    return IsTopologicallyOrdered(package, later_txids);
}

bool HasNoDuplicateSpends(const Package& package)
{
    std::unordered_set<COutPoint, SaltedPrevoutHasher> inputs_seen;
    for (const CTransactionRef& tx : package) {
        // A transaction without inputs fails here, so CheckPackageWellFormed reports it as a
        // conflict.
        if (tx->vin.empty()) return false;
        for (const CTxIn& input : tx->vin) {
            if (inputs_seen.count(input.prevout) != 0) return false;
        }
        // Added after the test: a transaction spending one outpoint twice is the transaction checks' to catch.
        for (const CTxIn& input : tx->vin) inputs_seen.insert(input.prevout);
    }
    return true;
}

bool CheckPackageWellFormed(const Package& package, PackageValidationState& state, bool require_sorted)
{
    // Tested first because it bounds the work of the loops below and the sum of the weights.
    if (package.size() > MAX_PACKAGE_COUNT) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-too-many-transactions");
    }
    if (package.size() > 1) {
        // At most 25 weights each below 2^63: summed in 128 bits nothing can wrap.
        unsigned __int128 total_weight{0};
        for (const CTransactionRef& tx : package) total_weight += static_cast<uint64_t>(CheckedTransactionWeight(*tx));
        // Two transactions of 1,200,000 each total 2,400,000 and fail; a total of exactly
        // 2,392,000 passes.
        if (total_weight > MAX_PACKAGE_WEIGHT) {
            return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-too-large");
        }
    }
    // One set serves two rules: its size reveals duplicates, then the order walk consumes it. The
    // size must therefore be compared before the walk erases anything.
    std::unordered_set<Txid, SaltedIdHasher> later_txids;
    later_txids.reserve(package.size());
    for (const CTransactionRef& tx : package) later_txids.insert(tx->GetHash());
    if (later_txids.size() != package.size()) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-contains-duplicates");
    }
    if (require_sorted && !IsTopologicallyOrdered(package, later_txids)) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-not-sorted");
    }
    if (!HasNoDuplicateSpends(package)) {
        return state.Invalid(PackageValidationResult::PACKAGE_POLICY, "conflict-in-package");
    }
    return true;
}

bool IsChildWithParents(const Package& package)
{
    // Runs before the size test, so a null entry aborts even in a package of one.
    for (const CTransactionRef& tx : package) Assert(tx != nullptr);
    if (package.size() < 2) return false;
    const CTransaction& child = *package.back();
    std::unordered_set<Txid, SaltedIdHasher> spent_txids;
    spent_txids.reserve(child.vin.size());
    // Only the txid matters, not the output index: a child spending two outputs of one parent adds
    // one entry.
    for (const CTxIn& input : child.vin) spent_txids.insert(input.prevout.hash);
    // The range stops before the last element so that the child is not tested as its own parent.
    // The child may also have inputs from outside the package.
    return std::all_of(package.cbegin(), package.cend() - 1,
                       [&](const CTransactionRef& tx) { return spent_txids.count(tx->GetHash()) != 0; });
}

bool IsChildWithIndependentParents(const Package& package)
{
    if (!IsChildWithParents(package)) return false;
    std::unordered_set<Txid, SaltedIdHasher> parent_txids;
    parent_txids.reserve(package.size() - 1);
    for (auto it = package.cbegin(); it != package.cend() - 1; ++it) parent_txids.insert((*it)->GetHash());
    // For [A, B, C] where B spends A and C spends both, IsChildWithParents holds but this fails,
    // as B's input names a txid in the parent set.
    return std::none_of(package.cbegin(), package.cend() - 1, [&](const CTransactionRef& tx) {
        return std::any_of(tx->vin.cbegin(), tx->vin.cend(),
                           [&](const CTxIn& input) { return parent_txids.count(input.prevout.hash) != 0; });
    });
}

uint256 ComputePackageHash(std::span<const CTransactionRef> transactions)
{
    std::vector<Wtxid> wtxids;
    wtxids.reserve(transactions.size());
    for (const CTransactionRef& tx : transactions) wtxids.push_back(tx->GetWitnessHash());
    std::sort(wtxids.begin(), wtxids.end(), LessAsLittleEndian);
    CSHA256 hasher;
    // Each id adds exactly 32 bytes, so no separators are needed; an empty span gives the hash of
    // the empty message.
    for (const Wtxid& wtxid : wtxids) hasher.Write(wtxid.data(), 32);
    uint256 hash;
    hasher.Finalize(hash.data());
    return hash;
}

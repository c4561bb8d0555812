// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/truc_policy.h>

#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <unordered_set>

namespace {

// Takes the spender first and the transaction it spends second, as SpentByNonTrucMessage does.
// Both have the same type, so swapped arguments would compile and report the wrong one as the
// spender.
std::string SpendsNonTrucMessage(const CTransaction& tx, const CTransaction& parent)
{
    return strprintf("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)",
                     tx.GetHash().ToString(), tx.GetWitnessHash().ToString(), parent.GetHash().ToString(),
                     parent.GetWitnessHash().ToString());
}

std::string SpentByNonTrucMessage(const CTransaction& tx, const CTransaction& parent)
{
    return strprintf("non-version=3 tx %s (wtxid=%s) cannot spend from version=3 tx %s (wtxid=%s)",
                     tx.GetHash().ToString(), tx.GetWitnessHash().ToString(), parent.GetHash().ToString(),
                     parent.GetWitnessHash().ToString());
}

std::string TooBigMessage(const CTransaction& tx, int64_t vsize)
{
    return strprintf("version=3 tx %s (wtxid=%s) is too big: %u > %u virtual bytes", tx.GetHash().ToString(),
                     tx.GetWitnessHash().ToString(), vsize, TRUC_MAX_VSIZE);
}

std::string ChildTooBigMessage(const CTransaction& tx, int64_t vsize)
{
    return strprintf("version=3 child tx %s (wtxid=%s) is too big: %u > %u virtual bytes", tx.GetHash().ToString(),
                     tx.GetWitnessHash().ToString(), vsize, TRUC_CHILD_MAX_VSIZE);
}

std::string TooManyAncestorsMessage(const CTransaction& tx)
{
    return strprintf("tx %s (wtxid=%s) would have too many ancestors", tx.GetHash().ToString(),
                     tx.GetWitnessHash().ToString());
}

std::string DescendantLimitMessage(const CTransaction& parent)
{
    return strprintf("tx %s (wtxid=%s) would exceed descendant count limit", parent.GetHash().ToString(),
                     parent.GetWitnessHash().ToString());
}

bool IsTruc(const CTransaction& tx) { return tx.version == TRUC_VERSION; }

} // namespace

std::vector<size_t> PackageParentPositions(const Package& package, const CTransactionRef& ptx)
{
    // The set folds several inputs from one parent into one txid.
    std::unordered_set<Txid, SaltedIdHasher> spent_txids;
    spent_txids.reserve(ptx->vin.size());
    for (const CTxIn& input : ptx->vin) spent_txids.insert(input.prevout.hash);
    std::vector<size_t> positions;
    for (size_t i = 0; i < package.size(); ++i) {
        const CTransactionRef& tx = package[i];
        // Stopping at the transaction itself relies on parents standing before their children in
        // the package. Only direct parents are listed: in a chain A, B, C, asking about C gives
        // the position of B alone.
        if (tx->GetHash() == ptx->GetHash()) break;
        if (spent_txids.count(tx->GetHash()) != 0) positions.push_back(i);
    }
    return positions;
}

std::optional<std::pair<std::string, CTransactionRef>> CheckSingleTrucRules(
    const CTransactionRef& ptx, std::string_view reason_prefix, std::string& out_reason,
    const ignore_rejects_type& ignore, const CTxMemPool::setEntries& mempool_ancestors,
    const std::set<Txid>& direct_conflicts, int64_t vsize)
{
    const CTransaction& tx = *ptx;
    const auto reject = [&](std::string_view reason) {
        return RejectUnlessIgnored(out_reason, reason, reason_prefix, ignore);
    };
    // Runs for newcomers of either kind and over every in-pool ancestor, not just direct parents.
    // When a mismatch is ignored, the loop goes on to the next ancestor.
    for (const CTxMemPool::txiter ancestor : mempool_ancestors) {
        const CTransaction& ancestor_tx = ancestor->GetTx();
        if (!IsTruc(tx) && IsTruc(ancestor_tx)) {
            if (reject("spent-by-nontruc")) {
                return std::make_pair(SpentByNonTrucMessage(tx, ancestor_tx), CTransactionRef{});
            }
        } else if (IsTruc(tx) && !IsTruc(ancestor_tx)) {
            if (reject("spends-nontruc")) {
                return std::make_pair(SpendsNonTrucMessage(tx, ancestor_tx), CTransactionRef{});
            }
        }
    }
    if (!IsTruc(tx)) return std::nullopt;

    // The rule is tested before reject is called, so a reason is raised only for a broken limit.
    // When reject returns false the remaining rules still run.
    if (vsize > TRUC_MAX_VSIZE && reject("vsize-toobig")) {
        return std::make_pair(TooBigMessage(tx, vsize), CTransactionRef{});
    }
    if (mempool_ancestors.size() + 1 > TRUC_ANCESTOR_LIMIT && reject("ancestors-toomany")) {
        return std::make_pair(TooManyAncestorsMessage(tx), CTransactionRef{});
    }
    if (mempool_ancestors.empty()) return std::nullopt;

    // Placed after the return for an empty ancestor set, because this limit binds only a
    // transaction with an unconfirmed ancestor.
    if (vsize > TRUC_CHILD_MAX_VSIZE && reject("child-toobig")) {
        return std::make_pair(ChildTooBigMessage(tx, vsize), CTransactionRef{});
    }

    const CTxMemPoolEntry& parent = **mempool_ancestors.begin();
    const auto& children = parent.GetMemPoolChildrenConst();
    // A child of the parent that this transaction replaces leaves room for it.
    const bool replaces_child = std::any_of(children.begin(), children.end(), [&](const CTxMemPoolEntry& child) {
        return direct_conflicts.count(child.GetTx().GetHash()) != 0;
    });
    if (replaces_child) return std::nullopt;

    // The parent's count includes the parent itself: with one child it is 2, and the newcomer
    // would make it 3.
    if (parent.GetCountWithDescendants() + 1 > TRUC_DESCENDANT_LIMIT && reject("descendants-toomany")) {
        CTransactionRef sibling;
        // A count of 2 with one child means that child is the parent's only descendant. In other
        // cases sibling stays null, and the caller gets the rejection without a candidate to
        // evict.
        if (parent.GetCountWithDescendants() == 2 && children.size() == 1) {
            const CTxMemPoolEntry& child = children.begin()->get();
            // Only a child whose one unconfirmed ancestor is this parent can be evicted in its place.
            if (child.GetCountWithAncestors() == 2) sibling = child.GetSharedTx();
        }
        // The message keeps its unsigned placeholder; the formatter writes the txid text into it.
        return std::make_pair(strprintf("tx %u (wtxid=%s) would exceed descendant count limit",
                                        parent.GetTx().GetHash().ToString(),
                                        parent.GetTx().GetWitnessHash().ToString()),
                              sibling);
    }
    return std::nullopt;
}

std::optional<std::string> CheckPackageTrucRules(const CTransactionRef& ptx, int64_t vsize,
                                                 std::string_view reason_prefix, std::string& out_reason,
                                                 const ignore_rejects_type& ignore, const Package& package,
                                                 const CTxMemPool::setEntries& mempool_ancestors)
{
    const CTransaction& tx = *ptx;
    const auto reject = [&](std::string_view reason) {
        return RejectUnlessIgnored(out_reason, reason, reason_prefix, ignore);
    };
    const std::vector<size_t> parent_positions = PackageParentPositions(package, ptx);

    if (!IsTruc(tx)) {
        for (const CTxMemPool::txiter ancestor : mempool_ancestors) {
            if (IsTruc(ancestor->GetTx()) && reject("spent-by-nontruc")) {
                return SpentByNonTrucMessage(tx, ancestor->GetTx());
            }
        }
        // Only direct package parents are looked at. A more distant mismatch in the package shows
        // up when the transaction between the two is checked itself.
        for (const size_t pos : parent_positions) {
            if (IsTruc(*package[pos]) && reject("spent-by-nontruc")) return SpentByNonTrucMessage(tx, *package[pos]);
        }
        return std::nullopt;
    }

    if (vsize > TRUC_MAX_VSIZE && reject("vsize-toobig")) return TooBigMessage(tx, vsize);
    // Sums the in-pool ancestors, the direct package parents and the transaction itself, so one of
    // each gives 3. A grandparent within the package is not in this sum; the parent-and-child-both
    // test finds such a chain at its middle transaction.
    if (mempool_ancestors.size() + parent_positions.size() + 1 > TRUC_ANCESTOR_LIMIT &&
        reject("ancestors-toomany")) {
        return TooManyAncestorsMessage(tx);
    }
    // A transaction without unconfirmed parents is done here; its children in the package are
    // judged when they are checked themselves.
    if (mempool_ancestors.empty() && parent_positions.empty()) return std::nullopt;

    if (vsize > TRUC_CHILD_MAX_VSIZE && reject("child-toobig")) return ChildTooBigMessage(tx, vsize);

    // The in-pool parent when there is one, else the first parent in the package (which, being new,
    // has no other descendants yet).
    const CTransaction* parent;
    bool parent_has_other_descendants;
    if (!mempool_ancestors.empty()) {
        const CTxMemPoolEntry& entry = **mempool_ancestors.begin();
        parent = &entry.GetTx();
        // The count includes the entry itself, so above 1 means it already has a descendant. No
        // direct conflicts are passed in, so a child about to be replaced still counts, unlike in
        // CheckSingleTrucRules.
        parent_has_other_descendants = entry.GetCountWithDescendants() > 1;
    } else {
        // The early return for no parents at all guarantees that the list is not empty here.
        parent = package[parent_positions.front()].get();
        parent_has_other_descendants = false;
    }
    if (!IsTruc(*parent) && reject("spends-nontruc")) return SpendsNonTrucMessage(tx, *parent);

    // Scans the whole package, since a sibling may stand before or after this transaction. With P,
    // A, B where A and B both spend P, checking A finds B spending P and fails.
    for (const CTransactionRef& other : package) {
        if (other->GetHash() == tx.GetHash()) continue;
        for (const CTxIn& input : other->vin) {
            if (input.prevout.hash == parent->GetHash()) {
                if (reject("sibling-known")) return DescendantLimitMessage(*parent);
            } else if (input.prevout.hash == tx.GetHash()) {
                // In a chain A, B, C, checking B finds C spending it while B has A as parent. The
                // message names C, the one that would have two ancestors.
                if (reject("parent-and-child-both")) return TooManyAncestorsMessage(*other);
            }
        }
    }
    if (parent_has_other_descendants && reject("descendant-toomany")) return DescendantLimitMessage(*parent);
    return std::nullopt;
}

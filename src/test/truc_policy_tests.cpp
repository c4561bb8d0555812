// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/truc_policy.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>

#include <test/util/policy_pool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the TRUC checks on transactions built around a small pool. GoogleTest constructs the
// fixture anew for each test, so entries added in one are not seen by another. The usual order is
// to build a parent, add it to the pool if it should count as a pool ancestor, then build the
// child and check it.
class TrucPolicyTest : public ::testing::Test
{
protected:
    PolicyPool pp;

    // Each output gets the same amount, so a test picks only how many there are. A parent needs
    // one output per child that is to spend from it without the children conflicting with each
    // other.
    CTransactionRef V3(const std::vector<COutPoint>& prevouts, size_t outputs = 1)
    {
        return pp.Make(prevouts, {.version = 3, .outputs = std::vector<CAmount>(outputs, 10'000)});
    }
    CTransactionRef V2(const std::vector<COutPoint>& prevouts, size_t outputs = 1)
    {
        return pp.Make(prevouts, {.version = 2, .outputs = std::vector<CAmount>(outputs, 10'000)});
    }

    // What the single-transaction check reported. An empty message means the transaction passed;
    // sibling is the pool transaction offered for eviction, or null when none is offered.
    struct SingleAnswer {
        std::optional<std::string> message;
        CTransactionRef sibling;
        std::string reason;
    };

    // The virtual size is supplied by the caller instead of being measured, so the limits can be
    // tested to the byte with tiny transactions.
    SingleAnswer Single(const CTransactionRef& tx, int64_t vsize, const std::set<Txid>& conflicts = {},
                        const ignore_rejects_type& ignore = {})
    {
        const CTxMemPool::setEntries ancestors = pp.AncestorsOf(tx);
        // A recognisable starting value, so that a failure reported without setting a reason shows
        // up in the comparison.
        std::string reason{"untouched"};
        LOCK(pp.pool->cs_pool);
        const auto answer = CheckSingleTrucRules(tx, "truc-", reason, ignore, ancestors, conflicts, vsize);
        if (!answer) return {std::nullopt, nullptr, reason};
        return {answer->first, answer->second, reason};
    }

    // Returns the message and the reason as a pair so that a test can compare both at once. The
    // default size of 100 lies below both size limits, which leaves the relationship rules to
    // decide.
    std::pair<std::optional<std::string>, std::string> InPackage(const CTransactionRef& tx, const Package& package,
                                                                 int64_t vsize = 100)
    {
        // Only pool entries are ancestors; the package's own transactions are not in the pool.
        const CTxMemPool::setEntries ancestors = pp.AncestorsOf(tx);
        std::string reason{"untouched"};
        LOCK(pp.pool->cs_pool);
        auto message = CheckPackageTrucRules(tx, vsize, "truc-", reason, {}, package, ancestors);
        return {std::move(message), reason};
    }
};

// The way the rule messages name a transaction: the txid followed by the wtxid in parentheses.
std::string TrucIds(const CTransactionRef& tx)
{
    return tx->GetHash().ToString() + " (wtxid=" + tx->GetWitnessHash().ToString() + ")";
}

} // namespace

// Both limits are inclusive: 10000 virtual bytes for a version 3 transaction and 1967 for one with
// an unconfirmed parent. Each is tried at the limit and one above it.
TEST_F(TrucPolicyTest, SizeLimits)
{
    const CTransactionRef lone = V3({pp.Fund()});
    EXPECT_FALSE(Single(lone, 10'000).message);
    const SingleAnswer too_big = Single(lone, 10'001);
    EXPECT_EQ(too_big.reason, "truc-vsize-toobig");
    EXPECT_EQ(too_big.message, "version=3 tx " + TrucIds(lone) + " is too big: 10001 > 10000 virtual bytes");
    // Evicting another transaction would not make this one smaller, so no sibling is offered.
    EXPECT_EQ(too_big.sibling, nullptr);
    // A waived rule lets checking go on.
    EXPECT_FALSE(Single(lone, 10'001, {}, {"truc-vsize-toobig"}).message);
    // Version 2 transactions are not held to the TRUC sizes.
    EXPECT_FALSE(Single(V2({pp.Fund()}), 50'000).message);

    const CTransactionRef parent = V3({pp.Fund()});
    // The parent has to be in the pool before the child is checked, because it is the pool
    // ancestor that brings in the smaller limit.
    pp.Add(parent);
    const CTransactionRef child = V3({PolicyPoolOut(parent)});
    EXPECT_FALSE(Single(child, 1'967).message);
    // 1968 is far below 10000, so only the child rule can be what refuses it.
    const SingleAnswer big_child = Single(child, 1'968);
    EXPECT_EQ(big_child.reason, "truc-child-toobig");
    EXPECT_EQ(big_child.message, "version=3 child tx " + TrucIds(child) + " is too big: 1968 > 1967 virtual bytes");

    // The package check applies the same limits.
    EXPECT_EQ(InPackage(child, {child}, 1'968),
              std::make_pair(big_child.message, std::string{"truc-child-toobig"}));
    EXPECT_EQ(InPackage(lone, {lone}, 10'001), std::make_pair(too_big.message, std::string{"truc-vsize-toobig"}));
    EXPECT_EQ(InPackage(lone, {lone}, 10'000).first, std::nullopt);
}

// Mixing is refused in both directions, each with its own reason: a version 3 child of another
// version's output, and a child of another version spending a version 3 output.
TEST_F(TrucPolicyTest, VersionsMustNotMix)
{
    const CTransactionRef v2_parent = V2({pp.Fund()});
    const CTransactionRef v3_parent = V3({pp.Fund()});
    pp.Add(v2_parent);
    pp.Add(v3_parent);
    const CTransactionRef v3_child = V3({PolicyPoolOut(v2_parent)});
    const CTransactionRef v2_child = V2({PolicyPoolOut(v3_parent)});

    // The expected texts are built once, because the single and the package check must word the
    // refusal alike.
    const std::string spends = "version=3 tx " + TrucIds(v3_child) + " cannot spend from non-version=3 tx " +
                               TrucIds(v2_parent);
    const std::string spent_by = "non-version=3 tx " + TrucIds(v2_child) + " cannot spend from version=3 tx " +
                                 TrucIds(v3_parent);
    const SingleAnswer a = Single(v3_child, 100);
    EXPECT_EQ(a.reason, "truc-spends-nontruc");
    EXPECT_EQ(a.message, spends);
    const SingleAnswer b = Single(v2_child, 100);
    EXPECT_EQ(b.reason, "truc-spent-by-nontruc");
    EXPECT_EQ(b.message, spent_by);
    EXPECT_EQ(InPackage(v3_child, {v3_child}), std::make_pair(std::optional{spends}, std::string{"truc-spends-nontruc"}));
    EXPECT_EQ(InPackage(v2_child, {v2_child}),
              std::make_pair(std::optional{spent_by}, std::string{"truc-spent-by-nontruc"}));

    // Parents inside the package count as well.
    const CTransactionRef new_v3_parent = V3({pp.Fund()});
    const CTransactionRef new_v2_child = V2({PolicyPoolOut(new_v3_parent)});
    // This parent was not added to the pool, so the ancestor set does not contain it and the mix
    // can be found only by looking through the package.
    EXPECT_EQ(InPackage(new_v2_child, {new_v3_parent, new_v2_child}),
              std::make_pair(std::optional{"non-version=3 tx " + TrucIds(new_v2_child) +
                                           " cannot spend from version=3 tx " + TrucIds(new_v3_parent)},
                             std::string{"truc-spent-by-nontruc"}));
    const CTransactionRef new_v2_parent = V2({pp.Fund()});
    const CTransactionRef new_v3_child = V3({PolicyPoolOut(new_v2_parent)});
    // The opposite direction, again with the parent known only from the package.
    EXPECT_EQ(InPackage(new_v3_child, {new_v2_parent, new_v3_child}),
              std::make_pair(std::optional{"version=3 tx " + TrucIds(new_v3_child) +
                                           " cannot spend from non-version=3 tx " + TrucIds(new_v2_parent)},
                             std::string{"truc-spends-nontruc"}));
}

TEST_F(TrucPolicyTest, OneChildPerParentAndSiblingEviction)
{
    // Three outputs let the children spend different ones. They do not conflict over a coin, so it
    // is the descendant limit that refuses the second child.
    const CTransactionRef parent = V3({pp.Fund()}, 3);
    pp.Add(parent);
    const CTransactionRef first_child = V3({PolicyPoolOut(parent, 0)});
    pp.Add(first_child);
    const CTransactionRef second_child = V3({PolicyPoolOut(parent, 1)});

    const SingleAnswer answer = Single(second_child, 100);
    EXPECT_EQ(answer.reason, "truc-descendants-toomany");
    EXPECT_EQ(answer.message, "tx " + TrucIds(parent) + " would exceed descendant count limit");
    // Asserted because the next line dereferences the pointer.
    ASSERT_NE(answer.sibling, nullptr);
    EXPECT_EQ(answer.sibling->GetHash(), first_child->GetHash());

    // A newcomer that replaces the existing child takes its place.
    EXPECT_FALSE(Single(second_child, 100, {first_child->GetHash()}).message);

    // The package form says "descendant" in the singular.
    EXPECT_EQ(InPackage(second_child, {second_child}),
              std::make_pair(std::optional{"tx " + TrucIds(parent) + " would exceed descendant count limit"},
                             std::string{"truc-descendant-toomany"}));
}

TEST_F(TrucPolicyTest, NoSiblingWhenTheChildHasAnotherParent)
{
    // Under the accept mode a version-3 child may have two pool parents; evicting it is not offered.
    const CTransactionRef parent = V3({pp.Fund()}, 2);
    const CTransactionRef other_parent = V3({pp.Fund()});
    pp.Add(parent);
    pp.Add(other_parent);
    // The existing child spends from both parents, which is the one difference from the previous
    // test, where a sibling was offered.
    pp.Add(V3({PolicyPoolOut(parent, 0), PolicyPoolOut(other_parent)}));
    const SingleAnswer answer = Single(V3({PolicyPoolOut(parent, 1)}), 100);
    EXPECT_EQ(answer.reason, "truc-descendants-toomany");
    // The refusal and its reason stay the same; only the offer of a sibling is withdrawn.
    EXPECT_EQ(answer.sibling, nullptr);
}

// A version 3 transaction may have one unconfirmed ancestor, counting pool and package together.
TEST_F(TrucPolicyTest, AncestorLimits)
{
    const CTransactionRef grandparent = V3({pp.Fund()});
    pp.Add(grandparent);
    const CTransactionRef parent = V3({PolicyPoolOut(grandparent)});
    pp.Add(parent);
    // Spends only from parent, but grandparent counts as well: two ancestors plus the child make
    // three, one more than allowed.
    const CTransactionRef child = V3({PolicyPoolOut(parent)});
    const std::string too_many = "tx " + TrucIds(child) + " would have too many ancestors";
    const SingleAnswer answer = Single(child, 100);
    EXPECT_EQ(answer.reason, "truc-ancestors-toomany");
    EXPECT_EQ(answer.message, too_many);
    EXPECT_EQ(InPackage(child, {child}), std::make_pair(std::optional{too_many}, std::string{"truc-ancestors-toomany"}));

    // A parent in the pool and one in the package make three with the child.
    const CTransactionRef pool_parent = V3({pp.Fund()});
    pp.Add(pool_parent);
    const CTransactionRef package_parent = V3({pp.Fund()});
    const CTransactionRef kid = V3({PolicyPoolOut(pool_parent), PolicyPoolOut(package_parent)});
    // The pool ancestor set holds only pool_parent and the package adds only package_parent.
    // Either one alone would be allowed, so the check has to add the two sources.
    EXPECT_EQ(InPackage(kid, {package_parent, kid}),
              std::make_pair(std::optional{"tx " + TrucIds(kid) + " would have too many ancestors"},
                             std::string{"truc-ancestors-toomany"}));
}

// None of these transactions enters the pool, so the relations tested here come from the package
// list alone.
TEST_F(TrucPolicyTest, PackageRelatives)
{
    const CTransactionRef parent = V3({pp.Fund()}, 2);
    const CTransactionRef child_a = V3({PolicyPoolOut(parent, 0)});
    const CTransactionRef child_b = V3({PolicyPoolOut(parent, 1)});
    const Package siblings{parent, child_a, child_b};
    const auto sibling_known = std::make_pair(
        std::optional{"tx " + TrucIds(parent) + " would exceed descendant count limit"}, std::string{"truc-sibling-known"});
    // Each child is refused on account of the other, whichever is checked first, and the message
    // names the shared parent. The parent itself passes, so the fault is found when a child is
    // checked.
    EXPECT_EQ(InPackage(child_a, siblings), sibling_known);
    EXPECT_EQ(InPackage(child_b, siblings), sibling_known);
    EXPECT_EQ(InPackage(parent, siblings).first, std::nullopt);

    const CTransactionRef grandchild = V3({PolicyPoolOut(child_a)});
    // The middle transaction is the one checked, and it has a parent and a child in the same
    // package. The message names the grandchild, since that is the one with two ancestors.
    EXPECT_EQ(InPackage(child_a, {parent, child_a, grandchild}),
              std::make_pair(std::optional{"tx " + TrucIds(grandchild) + " would have too many ancestors"},
                             std::string{"truc-parent-and-child-both"}));
    // Without the grandchild the same transaction passes, so it was the third generation that
    // caused the refusal.
    EXPECT_EQ(InPackage(child_a, {parent, child_a}).first, std::nullopt);

    // Positions are indexes into the package: the parent stands first in siblings, hence 0.
    EXPECT_EQ(PackageParentPositions(siblings, child_b), std::vector<size_t>{0});
    // Only direct parents are listed. The grandchild spends from child_a at index 1, and the
    // grandparent at index 0 is left out.
    EXPECT_EQ(PackageParentPositions({parent, child_a, grandchild}, grandchild), std::vector<size_t>{1});
    EXPECT_TRUE(PackageParentPositions(siblings, parent).empty());
}

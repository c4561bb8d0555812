// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>
#include <util/moneystr.h>

#include <test/util/logcapture.h>
#include <test/util/policy_pool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Exercises the mempool replacement rules one function at a time, then as the single-transaction
// and package sequences that combine them. GoogleTest builds a fresh fixture for each test, so
// every test starts with its own pool in `pp`. A test first adds the transactions to be replaced,
// then builds a newcomer that stays out of the pool and hands it, or just its txid, to the rule
// under test. Conflict and ancestor sets are usually assembled by hand with Entries(), so one rule
// can be driven without the steps that would normally feed it. The sequence tests work on staged
// changes, and only the passing package case commits them.
class RbfPolicyTest : public ::testing::Test
{
protected:
    PolicyPool pp;

    /** A pool transaction spending a fresh coin of `coin` into one output of `coin - fee`. */
    std::pair<CTransactionRef, COutPoint> PoolTx(CAmount fee = 1000, PolicyPool::Shape shape = {}, CAmount coin = 100'000)
    {
        const COutPoint funding = pp.Fund(coin);
        // Replaces any outputs the caller put in `shape`, so callers vary only the other fields.
        // The fee is implied by the amounts: with the defaults, 100'000 in and 99'000 out leaves
        // 1000. Several case tables below rely on those figures.
        shape.outputs = {coin - fee};
        const CTransactionRef tx = pp.Make({funding}, shape);
        pp.Add(tx);
        return {tx, funding};
    }

    // Asserts that the transaction is in the pool, so a missing one stops the test instead of
    // yielding a bad iterator. It takes cs_pool itself, also when called from a test that already
    // holds it, which works only while that mutex is recursive. The iterator must not be used
    // after its transaction leaves the pool.
    CTxMemPool::txiter Entry(const CTransactionRef& tx)
    {
        LOCK(pp.pool->cs_pool);
        return *Assert(pp.pool->FindEntry(tx->GetHash()));
    }

    CTxMemPool::setEntries Entries(const std::vector<CTransactionRef>& txs)
    {
        CTxMemPool::setEntries set;
        for (const CTransactionRef& tx : txs) set.insert(Entry(tx));
        return set;
    }
};

/** The conflict step's verdict: the reason, or the recorded txids with their marks. */
struct RbfConflictVerdict {
    std::string reason;
    ConflictRecord record;
};

} // namespace

// The child keeps the default sequence and so does not signal by itself; it counts as replaceable
// only because its pool parent does. That separates the ancestor-aware query from the one that
// looks at a single transaction.
TEST_F(RbfPolicyTest, ReplaceabilityThroughAncestors)
{
    const auto [signalling_parent, parent_coin] = PoolTx(1000, {.sequence = PolicyPool::SIGNAL_SEQUENCE});
    const CTransactionRef child = pp.Make({PolicyPoolOut(signalling_parent)}, {.outputs = {98'000}});
    pp.Add(child);
    const auto [lone, lone_coin] = PoolTx();
    const CTransactionRef outside = pp.Make({pp.Fund()});
    const CTransactionRef outside_signalling = pp.Make({pp.Fund()}, {.sequence = PolicyPool::SIGNAL_SEQUENCE});

    EXPECT_EQ(IsRBFOptInWithoutMempool(*outside_signalling), ReplaceabilityState::REPLACEABLE);
    EXPECT_EQ(IsRBFOptInWithoutMempool(*outside), ReplaceabilityState::UNKNOWN);
    {
        LOCK(pp.pool->cs_pool);
        EXPECT_EQ(IsRBFOptIn(*child, *pp.pool), ReplaceabilityState::REPLACEABLE);
        EXPECT_EQ(IsRBFOptIn(*signalling_parent, *pp.pool), ReplaceabilityState::REPLACEABLE);
        // Without a signal of its own, the answer depends on pool membership: `lone` is in the
        // pool and has no signalling ancestor, so it is FINAL, while the ancestors of `outside`
        // cannot be looked up, which gives UNKNOWN. A transaction that signals itself is
        // REPLACEABLE even outside the pool.
        EXPECT_EQ(IsRBFOptIn(*lone, *pp.pool), ReplaceabilityState::FINAL);
        EXPECT_EQ(IsRBFOptIn(*outside, *pp.pool), ReplaceabilityState::UNKNOWN);
        EXPECT_EQ(IsRBFOptIn(*outside_signalling, *pp.pool), ReplaceabilityState::REPLACEABLE);

        // Yet the conflict step reads only the conflict's own inputs: the child cannot be replaced under opt-in.
        const CTransactionRef newcomer = pp.Make({PolicyPoolOut(signalling_parent)}, {.outputs = {90'000}});
        ConflictRecord record;
        TxValidationState state;
        EXPECT_FALSE(RecordInputConflicts(*newcomer, *pp.pool, RbfPolicy::OptIn, true, {}, record, state));
        EXPECT_EQ(state.GetRejectReason(), "txn-mempool-conflict");
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
    }
}

// Runs the same kind of conflict under each policy. A version 3 transaction passes the opt-in
// policy without a signalling sequence, but Never refuses it just like a signalling one unless the
// conflict reason is waived.
TEST_F(RbfPolicyTest, ConflictStepUnderEachPolicy)
{
    const auto [plain, plain_coin] = PoolTx();
    const auto [signalling, signalling_coin] = PoolTx(1000, {.sequence = PolicyPool::SIGNAL_SEQUENCE});
    const auto [truc, truc_coin] = PoolTx(1000, {.version = 3});

    struct Case {
        std::string name;
        RbfPolicy policy;
        COutPoint spent;
        bool allow_replacement;
        ignore_rejects_type ignore;
        std::string reason; // empty: recorded
    };
    // The last row shows that a disallowed replacement is a separate refusal: policy Always and a
    // waived "txn-mempool-conflict" do not lift it, and it reports its own reason.
    const std::vector<Case> cases{
        {"opt-in, plain", RbfPolicy::OptIn, plain_coin, true, {}, "txn-mempool-conflict"},
        {"opt-in, signalling", RbfPolicy::OptIn, signalling_coin, true, {}, ""},
        {"opt-in, version 3", RbfPolicy::OptIn, truc_coin, true, {}, ""},
        {"opt-in, plain, conflict waived", RbfPolicy::OptIn, plain_coin, true, {"txn-mempool-conflict"}, ""},
        {"always, plain", RbfPolicy::Always, plain_coin, true, {}, ""},
        {"always, version 3", RbfPolicy::Always, truc_coin, true, {}, ""},
        {"never, signalling", RbfPolicy::Never, signalling_coin, true, {}, "txn-mempool-conflict"},
        {"never, version 3", RbfPolicy::Never, truc_coin, true, {}, "txn-mempool-conflict"},
        {"never, signalling, conflict waived", RbfPolicy::Never, signalling_coin, true, {"txn-mempool-conflict"}, ""},
        {"package test acceptance", RbfPolicy::Always, signalling_coin, false, {"txn-mempool-conflict"},
         "vep125-replacement-disallowed"},
    };
    // Maps each contested coin to the pool transaction that spends it, which is the txid the
    // record must then hold.
    const std::map<COutPoint, Txid> spender{{plain_coin, plain->GetHash()},
                                           {signalling_coin, signalling->GetHash()},
                                           {truc_coin, truc->GetHash()}};
    for (const Case& c : cases) {
        // The second input is a fresh coin that conflicts with nothing, so a record with exactly
        // one element also proves that unconflicted inputs are not recorded. The newcomer is never
        // added, which leaves all three conflicts in place for the next row.
        const CTransactionRef newcomer = pp.Make({c.spent, pp.Fund()});
        ConflictRecord record;
        TxValidationState state;
        LOCK(pp.pool->cs_pool);
        const bool ok =
            RecordInputConflicts(*newcomer, *pp.pool, c.policy, c.allow_replacement, c.ignore, record, state);
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        if (ok) {
            EXPECT_EQ(record, (ConflictRecord{{spender.at(c.spent), true}})) << c.name;
        } else {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY) << c.name;
        }
    }

    // Two inputs conflicting with one transaction record it once; an earlier mark is kept.
    const CTransactionRef two_outputs = pp.Make({pp.Fund()}, {.sequence = PolicyPool::SIGNAL_SEQUENCE,
                                                              .outputs = {400'000, 400'000}});
    // Uses the default sequence, so opt-in would refuse it as a new conflict, as the "opt-in,
    // plain" row shows. The call below still succeeds because the txid is already in the record
    // before the inputs are walked.
    const CTransactionRef spends_both = pp.Make({PolicyPoolOut(two_outputs, 0), PolicyPoolOut(two_outputs, 1)});
    pp.Add(two_outputs);
    pp.Add(spends_both);
    const CTransactionRef double_conflict =
        pp.Make({PolicyPoolOut(two_outputs, 0), PolicyPoolOut(two_outputs, 1)}, {.outputs = {1000}});
    ConflictRecord record{{spends_both->GetHash(), false}};
    TxValidationState state;
    LOCK(pp.pool->cs_pool);
    EXPECT_TRUE(RecordInputConflicts(*double_conflict, *pp.pool, RbfPolicy::OptIn, true, {}, record, state));
    EXPECT_EQ(record, (ConflictRecord{{spends_both->GetHash(), false}}));
}

// The bool beside each txid decides the outcome. An ancestor marked true is an error, one marked
// false is tolerated and reported through `reuse`, and a conflict that is no ancestor has no
// effect. The out-parameter is optional, as the last call shows.
TEST_F(RbfPolicyTest, AncestorsAgainstConflicts)
{
    const auto [ancestor, coin] = PoolTx();
    const auto [other, other_coin] = PoolTx();
    const CTxMemPool::setEntries ancestors = Entries({ancestor});
    const Txid newcomer = pp.Make({PolicyPoolOut(ancestor)})->GetHash();

    bool reuse{false};
    EXPECT_EQ(CheckAncestorsNotConflicting(ancestors, {{ancestor->GetHash(), true}}, newcomer, &reuse),
              newcomer.ToString() + " spends conflicting transaction " + ancestor->GetHash().ToString());
    EXPECT_FALSE(reuse);
    EXPECT_EQ(CheckAncestorsNotConflicting(ancestors, {{ancestor->GetHash(), false}}, newcomer, &reuse), std::nullopt);
    EXPECT_TRUE(reuse);
    // The call above left the flag true; without this reset the next EXPECT_FALSE could not tell
    // whether the function had left it alone.
    reuse = false;
    EXPECT_EQ(CheckAncestorsNotConflicting(ancestors, {{other->GetHash(), true}}, newcomer, &reuse), std::nullopt);
    EXPECT_FALSE(reuse);
    EXPECT_EQ(CheckAncestorsNotConflicting(ancestors, {{ancestor->GetHash(), false}}, newcomer), std::nullopt);
}

// The limit of 100 is compared with the sum of each conflict's descendant count, itself included,
// not with the number of distinct transactions. P counts 100, Q counts 2 (itself and child 0) and
// R counts 1. So {P, Q} sums to 102 although only 101 different transactions would go.
TEST_F(RbfPolicyTest, CandidatesCountDescendantsOncePerConflict)
{
    // P with 99 children (100 with descendants); Q shares one of those children; R stands alone.
    const auto [q, q_coin] = PoolTx();
    const auto [r, r_coin] = PoolTx();
    const CTransactionRef p = pp.Make({pp.Fund(2'000'000)}, {.outputs = std::vector<CAmount>(99, 15'000)});
    pp.Add(p);
    for (uint32_t i = 0; i < 99; ++i) {
        std::vector<COutPoint> prevouts{PolicyPoolOut(p, i)};
        if (i == 0) prevouts.push_back(PolicyPoolOut(q));
        pp.pool->m_opts.check_ratio = i == 98 ? 1 : 0; // check once the pool is complete
        pp.Add(pp.Make(prevouts, {.outputs = {10'000}}));
    }
    const CTransactionRef newcomer = pp.Make({pp.Fund()});
    const std::string txid = newcomer->GetHash().ToString();

    struct Case {
        std::string name;
        std::vector<CTransactionRef> conflicts;
        ignore_rejects_type ignore;
        std::optional<std::string> error;
        // Size of the output set after the call. A refusal leaves it empty, while a waived limit
        // still collects the distinct entries: for {P, Q} that is P, its 99 children and Q, so 101
        // and not 102.
        size_t collected;
    };
    const std::vector<Case> cases{
        {"exactly 100", {p}, {}, std::nullopt, 100},
        {"101", {p, r}, {}, "rejecting replacement " + txid + "; too many potential replacements (101 > 100)", 0},
        {"a shared child counts twice", {p, q}, {},
         "rejecting replacement " + txid + "; too many potential replacements (102 > 100)", 0},
        {"waived by the short key", {p, r}, {"too-many-replacements"}, std::nullopt, 101},
        {"waived by the reason", {p, q}, {"too many potential replacements"}, std::nullopt, 101},
    };
    for (const Case& c : cases) {
        CTxMemPool::setEntries all;
        LOCK(pp.pool->cs_pool);
        EXPECT_EQ(CollectConflictEntries(*newcomer, *pp.pool, Entries(c.conflicts), all, c.ignore), c.error) << c.name;
        EXPECT_EQ(all.size(), c.collected) << c.name;
    }

    // Through the single-acceptance sequence and the package rules.
    const auto stage = pp.pool->StartStagedChanges();
    // The newcomer spends neither P's nor R's coins; the conflicts are passed in by hand, because
    // only the count matters here.
    const auto staged = pp.Stage(*stage, newcomer);
    ReplacementTotals totals;
    TxValidationState state;
    LOCK(pp.pool->cs_pool);
    // Waiving "insufficient fee" keeps the fee rules from being the cause of the refusal, so the
    // count limit has to be. The reject reason is the short text, without the txid and numbers
    // that CollectConflictEntries returns.
    EXPECT_FALSE(SingleReplacementChecks(*staged, Entries({p, r}), false, {"insufficient fee"}, *pp.pool, *stage,
                                         totals, state));
    EXPECT_EQ(state.GetRejectReason(), "too many potential replacements");
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);

    const CTransactionRef package_child = pp.Make({PolicyPoolOut(newcomer)}, {.outputs = {1000}});
    const auto staged_child = pp.Stage(*stage, package_child, 1000);
    const CTxMemPool::setEntries none;
    // Neither member breaks the limit alone: the parent brings 100 candidates and the child 1. The
    // refusal at 101 shows that the package is counted as a whole, and its message carries the
    // child's txid. The sets are not const because the check moves their contents out.
    CTxMemPool::setEntries parent_conflicts = Entries({p});
    CTxMemPool::setEntries child_conflicts = Entries({r});
    const std::vector<PackageReplacementMember> members{{staged, &none, &parent_conflicts},
                                                        {staged_child, &none, &child_conflicts}};
    PackageValidationState package_state;
    ReplacementTotals package_totals;
    EXPECT_FALSE(PackageReplacementChecks(members, *pp.pool, *stage, package_totals, package_state));
    EXPECT_EQ(package_state.GetRejectReason(), "package RBF failed: too many potential replacements");
    EXPECT_EQ(package_state.GetDebugMessage(), "rejecting replacement " + package_child->GetHash().ToString() +
                                                   "; too many potential replacements (101 > 100)");
    // The conflicts were merged out of both members.
    EXPECT_TRUE(parent_conflicts.empty());
    EXPECT_TRUE(child_conflicts.empty());
}

// Two separate fee rules. The feerate rule compares the newcomer with each direct conflict and
// demands strictly more; the fee rule compares absolute fees and also demands payment for the
// newcomer's own relay.
TEST_F(RbfPolicyTest, FeerateAndFeeRules)
{
    const auto [conflict, coin] = PoolTx();
    const auto entry = Entry(conflict);
    const int64_t vsize = entry->GetTxSize();
    const Txid txid = pp.Make({coin})->GetHash();
    const CTxMemPool::setEntries direct = Entries({conflict});

    // Equal is not enough; only the direct conflicts are compared.
    const CFeeRate old_rate(1000, static_cast<uint32_t>(vsize));
    EXPECT_EQ(CheckReplacementFeerate(direct, old_rate, txid),
              "rejecting replacement " + txid.ToString() + "; new feerate " + old_rate.ToString() +
                  " <= old feerate " + old_rate.ToString());
    // One unit per kvB above the old rate is enough, which pins the comparison as strict without
    // any further margin.
    EXPECT_EQ(CheckReplacementFeerate(direct, CFeeRate(old_rate.GetFeePerK() + 1), txid), std::nullopt);
    EXPECT_EQ(CFeeRate(10'000).ToString(), "0.00010000 COIN/kvB");

    const std::string prefix = "rejecting replacement " + txid.ToString();
    // At 1000 units per kvB, the 200 vbytes passed below cost 200 units. Replacing 10'000
    // therefore needs 10'200: 10'199 leaves 199 and fails, 10'200 leaves exactly 200 and passes.
    const CFeeRate relay{1000};
    struct Case {
        std::string name;
        CAmount replaced;
        CAmount replacement;
        std::optional<std::string> error;
    };
    constexpr CAmount MAX{std::numeric_limits<CAmount>::max()};
    // The rows with -MAX guard the subtraction. MAX - (-MAX) does not fit in CAmount, and a
    // wrapped result would be -2, below the 200 required, so a pass proves the difference did not
    // wrap. With -MAX on both sides the difference is 0, which is still short of 200.
    const std::vector<Case> cases{
        {"less than replaced", 10'000, 9'999, prefix + ", less fees than conflicting txs; 0.00009999 < 0.0001"},
        {"one unit short", 10'000, 10'199, prefix + ", not enough additional fees to relay; 0.00000199 < 0.000002"},
        {"exact", 10'000, 10'200, std::nullopt},
        {"replaced fees far below zero", -MAX, MAX, std::nullopt},
        {"replacement far below zero", -MAX, -MAX, prefix + ", not enough additional fees to relay; 0.00 < 0.000002"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckReplacementPaysFees(c.replaced, c.replacement, 200, relay, txid), c.error) << c.name;
    }
}

// An unconfirmed input is allowed only if its parent transaction already fed one of the conflicts.
// The comparison goes by parent, not by outpoint: `same_parent` spends output 1 of `two_out`,
// which the conflict never touched, and passes because the conflict spends output 0 of that
// transaction.
TEST_F(RbfPolicyTest, NoNewUnconfirmedInputs)
{
    const CTransactionRef two_out = pp.Make({pp.Fund()}, {.outputs = {400'000, 400'000}});
    pp.Add(two_out);
    const CTransactionRef conflict = pp.Make({PolicyPoolOut(two_out, 0)}, {.outputs = {300'000}});
    pp.Add(conflict);
    const auto [unrelated, unrelated_coin] = PoolTx();
    const CTxMemPool::setEntries all = Entries({conflict});

    const CTransactionRef adds_pool_input = pp.Make({PolicyPoolOut(two_out, 0), PolicyPoolOut(unrelated)});
    const CTransactionRef adds_confirmed = pp.Make({PolicyPoolOut(two_out, 0), pp.Fund()});
    const CTransactionRef same_parent = pp.Make({PolicyPoolOut(two_out, 0), PolicyPoolOut(two_out, 1)});
    LOCK(pp.pool->cs_pool);
    EXPECT_EQ(CheckNoNewUnconfirmedInputs(*adds_pool_input, *pp.pool, all),
              "replacement " + adds_pool_input->GetHash().ToString() + " adds unconfirmed input, idx 1");
    // The second input comes from a funded coin with no pool transaction behind it, so it is no
    // new unconfirmed input even though the conflict did not spend it.
    EXPECT_EQ(CheckNoNewUnconfirmedInputs(*adds_confirmed, *pp.pool, all), std::nullopt);
    EXPECT_EQ(CheckNoNewUnconfirmedInputs(*same_parent, *pp.pool, all), std::nullopt);
}

TEST_F(RbfPolicyTest, SingleReplacementSequence)
{
    const auto [conflict, coin] = PoolTx(1000);
    const int64_t vsize = Entry(conflict)->GetTxSize();
    // The newcomer has the same one-input, one-output shape as the conflict and hence the same
    // size, so this is both the relay cost of the newcomer and the smallest raise over the
    // conflict's fee of 1000 that passes.
    const CAmount required = pp.pool->m_opts.incremental_relay_feerate.FeeFor(static_cast<uint32_t>(vsize));
    const auto [unrelated, unrelated_coin] = PoolTx();

    struct Case {
        std::string name;
        CAmount fee;
        bool sibling_eviction;
        ignore_rejects_type ignore;
        bool adds_pool_input;
        std::string reason;
        TxValidationResult result;
    };
    // Fee failures yield TX_PACKAGE_RETRY, while an added unconfirmed input is a plain policy
    // failure. Sibling eviction changes only the reason text, not the result. In the waived row a
    // newcomer with an equal fee passes, so the waiver covers the feerate rule and the extra relay
    // fee alike.
    const std::vector<Case> cases{
        {"equal rate", 1000, false, {}, false, "insufficient fee", TxValidationResult::TX_PACKAGE_RETRY},
        {"equal rate, sibling", 1000, true, {}, false, "insufficient fee (including sibling eviction)",
         TxValidationResult::TX_PACKAGE_RETRY},
        {"one unit short", 1000 + required - 1, false, {}, false, "insufficient fee",
         TxValidationResult::TX_PACKAGE_RETRY},
        {"adds a pool input", 5000, false, {}, true, "replacement-adds-unconfirmed",
         TxValidationResult::TX_POOL_POLICY},
        {"exact", 1000 + required, false, {}, false, "", TxValidationResult::TX_NO_RESULT},
        {"fee rules waived", 1000, false, {"insufficient fee"}, false, "", TxValidationResult::TX_NO_RESULT},
    };
    for (const Case& c : cases) {
        std::vector<COutPoint> prevouts{coin};
        if (c.adds_pool_input) prevouts.push_back(PolicyPoolOut(unrelated));
        // The output of `unrelated` is worth 99'000, so the input total has to grow with it for
        // the fee to remain c.fee.
        CAmount in = 100'000 + (c.adds_pool_input ? 99'000 : 0);
        const CTransactionRef newcomer = pp.Make(prevouts, {.outputs = {in - c.fee}});
        // A new stage for each row, dropped without a commit, so the conflict is still in the pool
        // when the next row asks for its entry.
        const auto stage = pp.pool->StartStagedChanges();
        const auto staged = pp.Stage(*stage, newcomer);
        ReplacementTotals totals;
        TxValidationState state;
        LOCK(pp.pool->cs_pool);
        const bool ok = SingleReplacementChecks(*staged, Entries({conflict}), c.sibling_eviction, c.ignore, *pp.pool,
                                                *stage, totals, state);
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        if (c.name == "one unit short") {
            EXPECT_EQ(state.GetDebugMessage(), "rejecting replacement " + newcomer->GetHash().ToString() +
                                                   ", not enough additional fees to relay; " +
                                                   FormatAmount(required - 1) + " < " + FormatAmount(required));
        }
        // A fee of 1000 breaks both fee rules, since it also adds nothing for relay. The feerate
        // message shows that the feerate rule is checked first.
        if (c.name == "equal rate") {
            const std::string rate = CFeeRate(1000, static_cast<uint32_t>(vsize)).ToString();
            EXPECT_EQ(state.GetDebugMessage(), "rejecting replacement " + newcomer->GetHash().ToString() +
                                                   "; new feerate " + rate + " <= old feerate " + rate);
        }
        // A pass also has to leave its results behind: the totals describe what is evicted, and
        // the conflict is marked for removal in the stage, ready for a later commit.
        if (ok) {
            EXPECT_EQ(totals.conflicting_fees, 1000);
            EXPECT_EQ(totals.conflicting_size, vsize);
            ASSERT_EQ(totals.replaced_transactions.size(), 1U);
            EXPECT_EQ(totals.replaced_transactions[0]->GetHash(), conflict->GetHash());
            EXPECT_EQ(stage->GetRemovals(), Entries({conflict}));
        }
    }
}

// Old and new transaction have the same size, so the fee alone orders the two diagrams: 1001 beats
// 1000, an equal diagram is refused, and so is a worse one.
TEST_F(RbfPolicyTest, DiagramMustStrictlyImprove)
{
    const auto [conflict, coin] = PoolTx(1000);
    struct Case {
        CAmount fee;
        std::optional<std::pair<DiagramCheckError, std::string>> expected;
    };
    const auto not_better = std::make_pair(DiagramCheckError::FAILURE,
                                           std::string{"insufficient feerate: does not improve feerate diagram"});
    for (const Case& c : std::vector<Case>{{1001, std::nullopt}, {1000, not_better}, {999, not_better}}) {
        const auto stage = pp.pool->StartStagedChanges();
        pp.Stage(*stage, pp.Make({coin}, {.outputs = {100'000 - c.fee}}));
        // The stage must hold both halves of the swap before the check. With no removal marked,
        // the newcomer would be compared as an addition beside the conflict instead of as its
        // replacement.
        stage->MarkForRemoval(Entry(conflict));
        EXPECT_EQ(CheckFeerateDiagramImproves(*stage), c.expected) << c.fee;
    }
}

TEST_F(RbfPolicyTest, PackageReplacementRules)
{
    // The success message is logged in this category, so the capture in the "passes" row would be
    // empty without it. It is switched off again at the end because the logger outlives the
    // fixture.
    GetLogger().EnableCategory(VLog::TXPACKAGES);
    const auto [conflict, coin] = PoolTx(10'000);
    // A cluster of three in the pool: grandparent, middle, grandchild.
    const auto [grandparent, gp_coin] = PoolTx(100, {}, 300'000);
    // Each link pays 100, so 299'900 leaves the grandparent, 299'800 the middle and 299'700 the
    // grandchild.
    const CTransactionRef middle = pp.Make({PolicyPoolOut(grandparent)}, {.outputs = {299'800}});
    pp.Add(middle);
    const CTransactionRef grandchild = pp.Make({PolicyPoolOut(middle)}, {.outputs = {299'700}});
    pp.Add(grandchild);
    const CTxMemPool::setEntries none;

    struct Case {
        std::string name;
        COutPoint spent;
        CAmount coin_value;
        CAmount parent_fee;
        CAmount child_fee;
        bool parent_has_ancestors;
        bool related;
        std::string reason;
        std::string debug;
    };
    // Each failing row is built to meet the earlier rules and break one. A child fee of 10'200
    // makes 10'300 in total, enough over the conflict's 10'000 for relay but spread over two
    // transactions, so the diagram falls behind at the conflict's size. With 30'100 in total it
    // stays ahead. "passes" must come last, since its commit removes the conflict that the other
    // rows look up.
    const std::vector<Case> cases{
        {"unrelated pair", coin, 100'000, 100, 20'000, false, false, "package must be 1-parent-1-child", ""},
        {"pool ancestors", coin, 100'000, 100, 20'000, true, true, "new transaction cannot have mempool ancestors", ""},
        {"not enough fees", coin, 100'000, 100, 10'000, false, true, "insufficient anti-DoS fees", "short"},
        {"parent pays best alone", coin, 100'000, 11'000, 0, false, true,
         "package feerate is less than or equal to parent feerate", "rates"},
        {"lower rate than the conflict", coin, 100'000, 100, 10'200, false, true,
         "insufficient feerate: does not improve feerate diagram", ""},
        {"cluster of three", PolicyPoolOut(grandparent), 0, 100, 20'000, false, true, "topology", ""},
        {"passes", coin, 100'000, 100, 30'000, false, true, "", ""},
    };
    for (const Case& c : cases) {
        // A coin_value of 0 marks the row that spends the grandparent's output, which is worth
        // 299'900.
        const CAmount in = c.coin_value != 0 ? c.coin_value : 299'900;
        const CTransactionRef parent = pp.Make({c.spent}, {.outputs = {in - c.parent_fee}});
        // The unrelated child gets a coin of its own, sized to pay the same child fee: 21'000 in
        // and 1000 out for a fee of 20'000.
        const CTransactionRef child = c.related ? pp.Make({PolicyPoolOut(parent)}, {.outputs = {in - c.parent_fee - c.child_fee}})
                                                : pp.Make({pp.Fund(c.child_fee + 1000)}, {.outputs = {1000}});
        const auto stage = pp.pool->StartStagedChanges();
        const auto staged_parent = pp.Stage(*stage, parent);
        const auto staged_child = pp.Stage(*stage, child, c.child_fee);
        const CTxMemPool::txiter replaced = Entry(c.spent == coin ? conflict : middle);
        // The ancestor set is supplied by the row and not derived from the inputs. In "pool
        // ancestors" the parent really spends a funded coin, and in "cluster of three" it really
        // spends the grandparent's output but is given an empty set, so that the cluster shape is
        // what gets refused.
        const CTxMemPool::setEntries parent_ancestors =
            c.parent_has_ancestors ? Entries({grandparent}) : CTxMemPool::setEntries{};
        CTxMemPool::setEntries parent_conflicts{replaced};
        CTxMemPool::setEntries child_conflicts;
        const std::vector<PackageReplacementMember> members{{staged_parent, &parent_ancestors, &parent_conflicts},
                                                            {staged_child, &none, &child_conflicts}};
        ReplacementTotals totals;
        PackageValidationState state;
        LogCapture log;
        LOCK(pp.pool->cs_pool);
        const bool ok = PackageReplacementChecks(members, *pp.pool, *stage, totals, state);
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        std::string reason = c.reason;
        // Txids decide which conflict is examined first, so the expected text has to be worked out
        // at run time. The middle has the grandparent above and the grandchild below it; the
        // grandchild has two ancestors.
        if (reason == "topology") {
            // The first conflict in txid order that breaks the shape names itself.
            const CTransactionRef first = middle->GetHash() < grandchild->GetHash() ? middle : grandchild;
            reason = first == middle ? middle->GetHash().ToString() +
                                           " has both ancestor and descendant, exceeding cluster limit of 2"
                                     : grandchild->GetHash().ToString() + " has 2 ancestors, max 1 allowed";
        }
        if (!ok) {
            EXPECT_EQ(state.GetRejectReason(), "package RBF failed: " + reason) << c.name;
            EXPECT_EQ(state.GetResult(), PackageValidationResult::PACKAGE_POLICY) << c.name;
        }
        const int64_t package_size = staged_parent->GetTxSize() + staged_child->GetTxSize();
        // "short" and "rates" only select which message to rebuild. For "short" the extra fee is
        // 100 + 10'000 - 10'000 = 100, set against the relay cost of both transactions together.
        // For "rates" 11'000 is spread over the package on one side and over the parent alone on
        // the other.
        if (c.debug == "short") {
            const CAmount required = pp.pool->m_opts.incremental_relay_feerate.FeeFor(static_cast<uint32_t>(package_size));
            EXPECT_EQ(state.GetDebugMessage(), "rejecting replacement " + child->GetHash().ToString() +
                                                   ", not enough additional fees to relay; " +
                                                   FormatAmount(c.parent_fee + c.child_fee - 10'000) + " < " +
                                                   FormatAmount(required));
        } else if (c.debug == "rates") {
            EXPECT_EQ(state.GetDebugMessage(),
                      "package feerate " +
                          CFeeRate(c.parent_fee + c.child_fee, static_cast<uint32_t>(package_size)).ToString() +
                          " <= parent feerate is " +
                          CFeeRate(c.parent_fee, static_cast<uint32_t>(staged_parent->GetTxSize())).ToString());
        } else {
            EXPECT_EQ(state.GetDebugMessage(), "") << c.name;
        }
        if (ok) {
            EXPECT_EQ(totals.conflicting_fees, 10'000);
            EXPECT_EQ(stage->GetRemovals(), Entries({conflict}));
            EXPECT_EQ(log.lines, std::vector<std::string>{
                                     "[txpackages:debug] package RBF checks passed: parent " + parent->GetHash().ToString() +
                                     " (wtxid=" + parent->GetWitnessHash().ToString() + "), child " +
                                     child->GetHash().ToString() + " (wtxid=" + child->GetWitnessHash().ToString() +
                                     "), package hash (" +
                                     ComputePackageHash(std::vector<CTransactionRef>{parent, child}).ToString() +
                                     ")\n"});
            // Committing turns the staged swap into real pool content, which shows that the
            // removal and both additions fit together.
            stage->Commit();
            EXPECT_FALSE(pp.pool->exists(GenTxid::Txid(conflict->GetHash())));
            EXPECT_TRUE(pp.pool->exists(GenTxid::Txid(child->GetHash())));
        }
    }
    pp.Check();
    GetLogger().DisableCategory(VLog::TXPACKAGES);
}

// A replacement frees the room its conflict takes up in the descendant limits of shared ancestors,
// so those limits may be raised, but only when there is exactly one conflict.
TEST_F(RbfPolicyTest, OneConflictRaisesOnlyTheDescendantLimits)
{
    const auto [conflict, coin] = PoolTx(1000, {}, 300'000);
    const CTransactionRef child = pp.Make({PolicyPoolOut(conflict)}, {.outputs = {200'000}});
    pp.Add(child);
    const auto [other, other_coin] = PoolTx();
    const int64_t with_descendants = Entry(conflict)->GetSizeWithDescendants();
    ASSERT_EQ(with_descendants, Entry(conflict)->GetTxSize() + Entry(child)->GetTxSize());

    const CTxMemPool::Limits limits{};
    const CTxMemPool::Limits raised = LimitsWithOneConflict(limits, Entries({conflict}));
    // The count rises by one although the conflict also has a child, whereas the size rises by the
    // conflict and its child together. The ancestor limits stay as they were.
    EXPECT_EQ(raised.descendant_count, limits.descendant_count + 1);
    EXPECT_EQ(raised.descendant_size_vbytes, limits.descendant_size_vbytes + with_descendants);
    EXPECT_EQ(raised.ancestor_count, limits.ancestor_count);
    EXPECT_EQ(raised.ancestor_size_vbytes, limits.ancestor_size_vbytes);

    // A second conflict cancels the allowance altogether; nothing is added for either of them.
    const CTxMemPool::Limits two = LimitsWithOneConflict(limits, Entries({conflict, other}));
    EXPECT_EQ(two.descendant_count, limits.descendant_count);
    EXPECT_EQ(two.descendant_size_vbytes, limits.descendant_size_vbytes);
    // Unlimited stays unlimited.
    EXPECT_EQ(LimitsWithOneConflict(CTxMemPool::Limits::Unlimited, Entries({conflict})).descendant_size_vbytes,
              CTxMemPool::Limits::Unlimited.descendant_size_vbytes);
}

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <consensus/validation.h>
#include <policy/ephemeral_policy.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <test/util/policy_fixtures.h>
#include <test/util/policy_pool.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises two policy checks on dust outputs: a transaction carrying dust must pay no fee, and a
// child must spend the dust of each unconfirmed parent it draws on. The fee check is called
// directly on hand-built transactions. The spending check goes through a fixture helper that runs
// a package against the fixture's pool and returns the outcome for comparison. Pool contents
// matter, since a parent is looked up both in the package and in the pool, so the point at which a
// test adds one decides what it covers.
const CFeeRate EPHEMERAL_DUST_RATE{250};

class EphemeralDustTest : public ::testing::Test
{
protected:
    PolicyPool pp;

    /** A parent whose output 0 is dust (0 to a key-hash witness script) and output 1 is not. */
    CTransactionRef DustyParent()
    {
        return pp.Make({pp.Fund()}, {.outputs = {0, 10'000}, .script = policy_fixtures::P2WPKH()});
    }

    struct Verdict {
        bool ok;
        std::string text;
        Wtxid reported;
    };
    // Runs the check with a fresh state and bundles its three results. The return value must agree
    // with the state on every call, and a failure must be classed as TX_POOL_POLICY, so the tests
    // need not repeat either assertion.
    Verdict Spent(const Package& package)
    {
        TxValidationState state;
        Wtxid reported;
        const bool ok = CheckEphemeralDustSpent(package, EPHEMERAL_DUST_RATE, *pp.pool, state, reported);
        EXPECT_EQ(ok, state.IsValid());
        if (!ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
        }
        return {ok, state.ToString(), reported};
    }
};

// Expected text for a failure, naming the child that left the dust unspent, not the parent that
// created it. It is compared whole, so any change in wording breaks the tests.
std::string EphemeralMissing(const CTransactionRef& tx)
{
    return "missing-ephemeral-spends, tx " + tx->GetHash().ToString() + " (wtxid=" + tx->GetWitnessHash().ToString() +
           ") did not spend parent's ephemeral dust";
}

} // namespace

TEST_F(EphemeralDustTest, DustRequiresZeroFee)
{
    CMutableTransaction anchored;
    anchored.vin.emplace_back(pp.Fund());
    anchored.vout.emplace_back(0, policy_fixtures::Anchor());
    anchored.vout.emplace_back(10'000, policy_fixtures::P2WPKH());
    const CTransaction with_dust{anchored};
    CMutableTransaction plain = anchored;
    plain.vout.erase(plain.vout.begin());
    const CTransaction without_dust{plain};

    // Holds the transaction by reference, so the transactions must outlive the table.
    struct Case {
        std::string name;
        const CTransaction& tx;
        CAmount base_fee;
        CAmount modified_fee;
        bool ok;
    };
    // With dust present, both fees must be zero: base 0 with modified 1000 fails, and so does base
    // 1000 with modified 0. Checking just one of the two would let one of these rows through.
    const std::vector<Case> cases{
        {"zero-fee anchor", with_dust, 0, 0, true},
        {"anchor paying 1", with_dust, 1, 1, false},
        {"zero fee raised by prioritisation", with_dust, 0, 1000, false},
        {"fee lowered to zero by prioritisation", with_dust, 1000, 0, false},
        {"no dust, any fee", without_dust, 5000, 5000, true},
    };
    for (const Case& c : cases) {
        TxValidationState state;
        EXPECT_EQ(CheckEphemeralDustZeroFee(c.tx, EPHEMERAL_DUST_RATE, c.base_fee, c.modified_fee, state), c.ok)
            << c.name;
        if (!c.ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POLICY) << c.name;
            EXPECT_EQ(state.ToString(), "dust, tx with dust output must be 0-fee") << c.name;
        }
    }
}

TEST_F(EphemeralDustTest, ChildrenMustSpendTheDust)
{
    const CTransactionRef parent = DustyParent();
    const CTransactionRef spends_all = pp.Make({PolicyPoolOut(parent, 0), PolicyPoolOut(parent, 1)});
    // Spends the parent but only its output 1, leaving the dust at output 0 behind.
    const CTransactionRef skips_dust = pp.Make({PolicyPoolOut(parent, 1)});

    EXPECT_TRUE(Spent({parent, spends_all}).ok);
    const Verdict in_package = Spent({parent, skips_dust});
    EXPECT_FALSE(in_package.ok);
    EXPECT_EQ(in_package.text, EphemeralMissing(skips_dust));
    EXPECT_EQ(in_package.reported, skips_dust->GetWitnessHash());

    // The same parent found in the pool.
    pp.Add(parent);
    EXPECT_TRUE(Spent({spends_all}).ok);
    const Verdict from_pool = Spent({skips_dust});
    EXPECT_EQ(from_pool.text, EphemeralMissing(skips_dust));
    EXPECT_EQ(from_pool.reported, skips_dust->GetWitnessHash());
}

TEST_F(EphemeralDustTest, TwoDustyParentsAndConfirmedParents)
{
    const CTransactionRef first = DustyParent();
    const CTransactionRef second = DustyParent();
    const CTransactionRef both = pp.Make({PolicyPoolOut(first, 0), PolicyPoolOut(second, 0)});
    // Takes the first parent's dust but only output 1 of the second, so satisfying one parent is
    // not enough.
    const CTransactionRef one = pp.Make({PolicyPoolOut(first, 0), PolicyPoolOut(second, 1)});
    EXPECT_TRUE(Spent({first, second, both}).ok);
    const Verdict missing = Spent({first, second, one});
    EXPECT_EQ(missing.text, EphemeralMissing(one));
    EXPECT_EQ(missing.reported, one->GetWitnessHash());

    // A parent neither in the package nor in the pool is confirmed: nothing to spend.
    const CTransactionRef confirmed_parent_child = pp.Make({PolicyPoolOut(DustyParent(), 1)});
    EXPECT_TRUE(Spent({confirmed_parent_child}).ok);
}

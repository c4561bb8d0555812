// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/coinselection.h>

#include <consensus/amount.h>
#include <logging.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet_coinselection_tests {

using wallet::COutput;
using wallet::EligibilityFilter;
using wallet::OutputGroup;
using wallet::OutputGroupsByType;
using wallet::OutputSet;
using wallet::SelectionAlgorithm;
using wallet::SelectionParams;
using wallet::SelectionResult;

// Checks how wallet inputs are priced, grouped, filtered and chosen to pay a target. Helpers build
// coins whose fees come out as round numbers and wrap them into groups, and small tables feed
// those pools to four selection algorithms: branch-and-bound, minimum weight, random draw and
// knapsack. Results are compared by amounts, weight, waste and error text. The last part draws
// random pools and, for the two exact searches, tries every subset to find the best answer
// independently. Generators are created in deterministic mode, so a failing round can be repeated.
constexpr int BIG_BUDGET{1000000};
// The two ends of the amount type. Sums that would pass them are expected to stop there instead of
// wrapping round.
constexpr CAmount AMOUNT_MAX{std::numeric_limits<CAmount>::max()};
constexpr CAmount AMOUNT_MIN{std::numeric_limits<CAmount>::min()};
// Failures come in two kinds: this text when weight stood in the way, and an empty text when the
// funds fall short or no fitting set was found. Tests compare the whole string, so any change of
// wording must be made here too.
const std::string MAX_WEIGHT_MESSAGE{
    "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating "
    "your wallet's UTXOs"};

// Builds a coin that is confirmed, foreign and free to spend unless told otherwise. With the
// default rate of 0 its effective value equals its nominal value; with no rate at all, fee and
// effective value are absent and reading them fails a check.
std::shared_ptr<COutput> Coin(CAmount value, int input_bytes, std::optional<CFeeRate> rate = CFeeRate{0},
                              int depth = 6, bool from_me = false)
{
    // Shared by all calls, so coins with the same transaction id still have different outpoints. A
    // test that wants two coins for one outpoint has to copy a coin.
    static uint32_t next_index{0};
    return std::make_shared<COutput>(COutPoint(Txid{}, next_index++), CTxOut(value, CScript()), depth, input_bytes,
                                     /*spendable=*/true, /*solvable=*/true, /*safe=*/true, /*time=*/0, from_me, rate);
}

/** A rate whose fee for input_bytes is exactly fee; input_bytes must divide fee * 1000. */
CFeeRate RateFor(CAmount fee, int input_bytes)
{
    // Rates are per 1000 bytes: a fee of 300 for 100 bytes gives 300 * 1000 / 100 = 3000. Integer
    // division can drop a remainder, which the next line reports if it changes the fee.
    const CFeeRate rate{fee * 1000 / input_bytes};
    EXPECT_EQ(rate.FeeFor(input_bytes), fee) << "pick input_bytes dividing " << fee * 1000;
    return rate;
}

/** A generator for parameters that only groups read (never drawn from). */
FastRandomContext& UnusedRng()
{
    // Static, so a reference to it stays valid however long the parameters or groups built with it
    // live.
    static FastRandomContext rng{true};
    return rng;
}

// By default fees are paid by the inputs, so groups count with their effective values, and the
// zero long-term rate makes every long-term fee 0.
SelectionParams Params(bool subtract_fee_outputs = false, CFeeRate long_term_feerate = CFeeRate{0})
{
    SelectionParams params{UnusedRng()};
    params.m_subtract_fee_outputs = subtract_fee_outputs;
    params.m_long_term_feerate = long_term_feerate;
    return params;
}

/** A one-output group bringing exactly `amount`, weighing 4 * input_bytes, with the given fees. */
OutputGroup MakeGroup(CAmount amount, int input_bytes = 25, CAmount fee = 0, CAmount long_term_fee = 0)
{
    // The long-term rate has to be known before the insert, because inserting is what computes the
    // long-term fees.
    OutputGroup group{Params(false, RateFor(long_term_fee, input_bytes))};
    // The fee is added to the coin's nominal value so that subtracting it leaves the wanted
    // amount: amount 5000 with fee 300 makes a coin of 5300 whose effective value is 5000. This
    // works for negative amounts too, as long as the fee is larger.
    group.Insert(Coin(amount + fee, input_bytes, RateFor(fee, input_bytes)), 0, 0);
    return group;
}

/** Groups of the given amounts, each weighing 100. */
std::vector<OutputGroup> Pool(const std::vector<CAmount>& amounts)
{
    std::vector<OutputGroup> pool;
    // With 25 bytes and no fees, a set's waste is just its excess over the target, and its weight
    // is 100 for each group.
    for (const CAmount amount : amounts) pool.push_back(MakeGroup(amount));
    return pool;
}

// Takes the untranslated text, so comparisons do not depend on a translation hook.
std::string ErrorText(const util::Result<SelectionResult>& result) { return util::ErrorString(result).original; }

/** The amounts of a result's inputs, sorted (one output per group in these tests). */
std::vector<CAmount> InputAmounts(const SelectionResult& result)
{
    std::vector<CAmount> amounts;
    // The set's own order says nothing about amounts, hence the sort below. Effective values equal
    // the group amounts here because the fees are not taken from the payments.
    for (const auto& coin : result.GetInputSet()) amounts.push_back(coin->GetEffectiveValue());
    std::sort(amounts.begin(), amounts.end());
    return amounts;
}

/** Whether the result holds exactly the outputs of these groups, and each once. */
bool HoldsGroups(const SelectionResult& result, const std::vector<const OutputGroup*>& groups)
{
    // Compares the coin objects themselves, so it can tell apart two groups of equal amount, which
    // a list of amounts cannot.
    OutputSet expected;
    for (const OutputGroup* group : groups) expected.insert(group->m_outputs.begin(), group->m_outputs.end());
    return result.GetInputSet() == expected;
}

/**
 * A table row for one algorithm: the pool, the target, the algorithm's second amount (cost of
 * change, change target or change fee), the weight budget, and either the amounts of the expected
 * inputs (and, where given, the waste) or the expected error text.
 */
struct AlgoCase {
    const char* name;
    std::vector<OutputGroup> pool;
    CAmount target;
    CAmount second;
    int budget;
    std::optional<std::vector<CAmount>> selected; // none: fails
    std::string error;
    // Looked at only when the row succeeds; on a row that expects failure a value given here has
    // no effect.
    std::optional<CAmount> waste{};
};

/** Runs each row through select(pool copy, row) and checks the outcome against the row. */
template <typename Select>
void RunCases(const std::vector<AlgoCase>& cases, SelectionAlgorithm algo, Select select)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The algorithms may reorder the pool they get. Working on a copy leaves the row intact,
        // so a table can be run more than once.
        std::vector<OutputGroup> pool = c.pool;
        const util::Result<SelectionResult> result = select(pool, c);
        // A fatal failure leaves this helper, so the remaining rows are not run. Past this line,
        // outcome and expectation agree on success or failure.
        ASSERT_EQ(result.has_value(), c.selected.has_value()) << ErrorText(result);
        if (!result) {
            EXPECT_EQ(ErrorText(result), c.error);
            continue;
        }
        EXPECT_EQ(result->GetAlgo(), algo);
        EXPECT_EQ(InputAmounts(*result), *c.selected);
        EXPECT_LE(result->GetWeight(), c.budget);
        EXPECT_TRUE(result->GetAlgoCompleted());
        if (c.waste) {
            // Read without scoring the result first, so a row with a waste value also requires
            // that the algorithm computed the waste itself.
            EXPECT_EQ(result->GetWaste(), *c.waste);
        }
    }
}

// ---- Outputs, groups and filters ----

TEST(WalletCoinSelectionTypes, OutputFeesFromRateAndSize)
{
    struct Case {
        const char* name;
        CAmount value;
        int input_bytes;
        std::optional<CFeeRate> rate;
        std::optional<CAmount> fee; // also tells whether effective value is present
    };
    // Fees are the rate times the size divided by 1000, rounded up: 1001 * 68 / 1000 is 68.068 and
    // becomes 69, and 1 * 1 / 1000 becomes 1. A size of -1 stands for unknown and costs 0, like a
    // size of 0.
    const std::vector<Case> cases{
        {"rate for size", 100000, 68, CFeeRate{1000}, 68},
        {"rounded up", 100000, 68, CFeeRate{1001}, 69},
        {"least fee at a positive rate", 100000, 1, CFeeRate{1}, 1},
        {"unknown size costs nothing", 100000, -1, CFeeRate{5000}, 0},
        {"zero size costs nothing", 100000, 0, CFeeRate{5000}, 0},
        {"fee above value", 100, 1000, CFeeRate{1000}, 1000},
        {"no rate", 100000, 68, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto coin = Coin(c.value, c.input_bytes, c.rate);
        if (c.fee) {
            EXPECT_EQ(coin->GetFee(), *c.fee);
            // The effective value may go below zero: a coin of 100 with a fee of 1000 is worth
            // -900. Nothing is clamped at 0 here.
            EXPECT_EQ(coin->GetEffectiveValue(), c.value - *c.fee);
        } else {
            // The helper returns the text of the check that failed inside the lambda. An empty
            // text would mean that reading the missing fee went through.
            EXPECT_NE(CheckFailureText([&] { (void)coin->GetFee(); }), "");
            EXPECT_NE(CheckFailureText([&] { (void)coin->GetEffectiveValue(); }), "");
        }
        // These two start at 0 whatever the rate. They are filled in later, the long-term fee by
        // inserting the coin into a group and the bump fee by ApplyBumpFee.
        EXPECT_EQ(coin->long_term_fee, 0);
        EXPECT_EQ(coin->ancestor_bump_fees, 0);
    }
}

TEST(WalletCoinSelectionTypes, OutputToString)
{
    // The id is printed with its bytes reversed, so the first byte 0xab ends up last. Then come
    // the output index 7, the depth 3, and the amount in whole coins of 100,000,000 units.
    const COutput coin(COutPoint(Txid::FromUint256(uint256{0xab}), 7), CTxOut(123456789, CScript()), 3, 68, true,
                       true, true, 0, false, CFeeRate{1000});
    EXPECT_EQ(coin.ToString(),
              "COutput(00000000000000000000000000000000000000000000000000000000000000ab, 7, 3) [1.23456789]");
}

TEST(WalletCoinSelectionTypes, ApplyBumpFee)
{
    const auto coin = Coin(100000, 100, CFeeRate{1000});
    coin->ApplyBumpFee(0);
    EXPECT_EQ(coin->GetFee(), 100);
    EXPECT_EQ(coin->GetEffectiveValue(), 99900);
    EXPECT_EQ(coin->ancestor_bump_fees, 0);

    // The bump is added on top of the input's own fee: 100 + 250 = 350, leaving 100,000 - 350 =
    // 99,650. The bump part is also kept separately, so results can total it.
    coin->ApplyBumpFee(250);
    EXPECT_EQ(coin->GetFee(), 350);
    EXPECT_EQ(coin->GetEffectiveValue(), 99650);
    EXPECT_EQ(coin->ancestor_bump_fees, 250);

    // Two preconditions: a bump may not be negative, and the coin must already have a fee to which
    // it can be added.
    EXPECT_NE(CheckFailureText([&] { coin->ApplyBumpFee(-1); }), "");
    const auto no_fee = Coin(100000, 100, std::nullopt);
    EXPECT_NE(CheckFailureText([&] { no_fee->ApplyBumpFee(10); }), "");
}

TEST(WalletCoinSelectionTypes, GroupInsertFoldsOutputs)
{
    OutputGroup group{Params(false, CFeeRate{500})};
    // An empty group starts with values that any coin can only lower: "from me" holds until a
    // foreign coin arrives, and the depth is a high number from which the minimum is taken.
    EXPECT_TRUE(group.m_from_me);
    EXPECT_EQ(group.m_depth, 999);

    const auto mine = Coin(50000, 100, CFeeRate{2000}, /*depth=*/3, /*from_me=*/true);
    const auto theirs = Coin(30000, 200, CFeeRate{2000}, /*depth=*/7, /*from_me=*/false);
    const auto unknown_size = Coin(20000, -1, CFeeRate{2000}, /*depth=*/1, /*from_me=*/true);
    group.Insert(mine, 2, 5);
    EXPECT_TRUE(group.m_from_me);
    group.Insert(theirs, 3, 4);
    group.Insert(unknown_size, 0, 9);

    ASSERT_EQ(group.m_outputs.size(), 3u);
    EXPECT_EQ(group.m_outputs[0], mine); // the same object, not a copy
    // One foreign coin is enough. The own coin inserted after it does not turn the flag back.
    EXPECT_FALSE(group.m_from_me);
    EXPECT_EQ(group.m_value, 100000);
    // The group is as deep as its shallowest coin: the least of 3, 7 and 1.
    EXPECT_EQ(group.m_depth, 1);
    // Ancestors are added up, 2 + 3 + 0 = 5, while descendants take the largest of 5, 4 and 9.
    EXPECT_EQ(group.m_ancestors, 5u);
    EXPECT_EQ(group.m_descendants, 9u);
    EXPECT_EQ(group.fee, 200 + 400 + 0);
    EXPECT_EQ(group.effective_value, 100000 - 600);
    // The long-term fee is written into the shared outputs; an input of unknown size costs nothing.
    EXPECT_EQ(mine->long_term_fee, 50);
    // 200 bytes at the long-term rate of 500 make 100. The coin object is the one created above,
    // so every other holder of the pointer sees the new fee as well.
    EXPECT_EQ(theirs->long_term_fee, 100);
    EXPECT_EQ(unknown_size->long_term_fee, 0);
    EXPECT_EQ(group.long_term_fee, 150);
    // One byte counts as four weight units. The coin of unknown size adds nothing, so the group's
    // weight is a lower bound in that case.
    EXPECT_EQ(group.m_weight, 4 * 100 + 4 * 200);
    EXPECT_EQ(group.GetSelectionAmount(), 100000 - 600);

    OutputGroup subtracting{Params(true)};
    subtracting.Insert(Coin(50000, 100, CFeeRate{2000}), 0, 0);
    // When the payments bear the fee, groups count with their nominal value: 50,000, although the
    // effective value is 49,800 after a fee of 200.
    EXPECT_EQ(subtracting.GetSelectionAmount(), 50000);

    OutputGroup no_fee{Params()};
    // A coin without a fee has no effective value to add to the group, so inserting it fails a
    // check.
    EXPECT_NE(CheckFailureText([&] { no_fee.Insert(Coin(50000, 100, std::nullopt), 0, 0); }), "");
}

TEST(WalletCoinSelectionTypes, GroupSumsSaturate)
{
    // Far beyond any real coin, to reach the 64-bit limits in both directions.
    OutputGroup high{Params(true)};
    // Two of these coins add up to AMOUNT_MAX - 1; the third would pass the limit, so the sums
    // stop at it.
    for (int i = 0; i < 3; ++i) high.Insert(Coin(AMOUNT_MAX / 2, 100), 0, 0);
    EXPECT_EQ(high.m_value, AMOUNT_MAX);
    EXPECT_EQ(high.effective_value, AMOUNT_MAX);

    OutputGroup low{Params(false, CFeeRate{AMOUNT_MAX})};
    // 1000 bytes cost exactly the rate, so a single fee is already AMOUNT_MAX. Each effective
    // value is MAX_MONEY minus that, and adding them runs below the lower limit, while the nominal
    // values stay far inside the range.
    for (int i = 0; i < 3; ++i) low.Insert(Coin(MAX_MONEY, 1000, CFeeRate{AMOUNT_MAX}), 0, 0);
    EXPECT_EQ(low.fee, AMOUNT_MAX);
    EXPECT_EQ(low.long_term_fee, AMOUNT_MAX);
    EXPECT_EQ(low.effective_value, AMOUNT_MIN);
    EXPECT_EQ(low.m_value, 3 * MAX_MONEY);
}

TEST(WalletCoinSelectionTypes, GroupEligibility)
{
    struct Case {
        const char* name;
        bool from_me;
        int depth;
        uint64_t ancestors;
        uint64_t descendants;
        EligibilityFilter filter;
        bool eligible;
    };
    // The filter's first number is the depth wanted for own coins, the second the depth for
    // foreign ones. The ancestor and descendant limits are inclusive: 2 against a limit of 2
    // passes, 3 does not. Both limits have to hold.
    const std::vector<Case> cases{
        {"theirs at depth 1, six wanted", false, 1, 0, 0, {1, 6, 0, 0, false}, false},
        {"theirs at depth 1, one wanted", false, 1, 0, 0, {1, 1, 0, 0, false}, true},
        {"mine unconfirmed, mine 0", true, 0, 0, 0, {0, 1, 0, 0, false}, true},
        {"mine unconfirmed, mine 1", true, 0, 0, 0, {1, 0, 0, 0, false}, false},
        {"ancestors at the limit", true, 0, 2, 0, {0, 1, 2, 2, false}, true},
        {"ancestors above the limit", true, 0, 3, 0, {0, 1, 2, 2, false}, false},
        {"descendants above the limit", true, 0, 0, 3, {0, 1, 2, 2, false}, false},
        {"partial flag ignored here", false, 6, 0, 0, {1, 6, 0, 0, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputGroup group{Params()};
        // With one coin in the group, the group's depth, owner flag and counts are just those
        // given in the row.
        group.Insert(Coin(1000, 10, CFeeRate{0}, c.depth, c.from_me), c.ancestors, c.descendants);
        EXPECT_EQ(group.IsEligible(c.filter), c.eligible);
    }
}

TEST(WalletCoinSelectionTypes, FilterOrderIsLexicographic)
{
    // The first field that differs decides: {0, 1, 0, 0} comes after {0, 0, 1, 0} whatever the
    // later fields hold, and false sorts before true.
    const std::vector<EligibilityFilter> ascending{
        {0, 0, 0, 0, false}, {0, 0, 0, 0, true},  {0, 0, 0, 1, false}, {0, 0, 1, 0, false},
        {0, 1, 0, 0, false}, {1, 0, 0, 0, false}, {1, 6, 0, 0, false}, {1, 6, 25, 25, true},
    };
    // Comparing neighbours covers the whole list, provided the order is consistent. Writing i + 1
    // on the left avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(ascending[i], ascending[i + 1]);
        EXPECT_FALSE(ascending[i + 1] < ascending[i]);
    }
    EXPECT_EQ((EligibilityFilter{1, 6, 0, 0, false}), (EligibilityFilter{1, 6, 0, 0, false}));
    std::map<EligibilityFilter, int> keyed{{{1, 6, 0, 0, false}, 1}, {{1, 1, 0, 0, false}, 2}};
    // {1, 1} was inserted second but sorts before {1, 6}, so iteration starts with its value 2.
    EXPECT_EQ(keyed.begin()->second, 2);
}

TEST(WalletCoinSelectionTypes, PushFilesGroupsByTypeAndSign)
{
    OutputGroupsByType groups;
    groups.Push(OutputGroup{Params()}, OutputType::BECH32, true, true); // empty: ignored
    // Not even an empty entry for the type appears, so the presence of a type means that a
    // non-empty group was pushed for it.
    EXPECT_TRUE(groups.by_type.empty());

    const OutputGroup positive = MakeGroup(1000);
    const OutputGroup zero = MakeGroup(0);
    const OutputGroup negative = MakeGroup(-1, 25, 100); // value 99, fee 100
    ASSERT_EQ(negative.GetSelectionAmount(), -1);

    // The first flag asks for the positive-only list, the second for the mixed one. Amounts of 0
    // or less stay out of the positive list even when it is asked for.
    groups.Push(positive, OutputType::MLDSA87, true, true);
    groups.Push(zero, OutputType::MLDSA87, true, true);
    groups.Push(negative, OutputType::BECH32, true, true);
    groups.Push(positive, OutputType::MLDSA44, true, false);
    groups.Push(positive, OutputType::LEGACY, false, false); // the type's lists exist, empty

    // Four types got an entry: three through groups that were filed, and LEGACY although both of
    // its flags were off.
    ASSERT_EQ(groups.by_type.size(), 4u);
    EXPECT_EQ(groups.by_type.begin()->first, OutputType::LEGACY); // types iterate in their order
    const auto& mldsa87 = groups.by_type.at(OutputType::MLDSA87);
    EXPECT_EQ(mldsa87.positive_only.size(), 1u);
    EXPECT_EQ(mldsa87.mixed.size(), 2u);
    const auto& bech32 = groups.by_type.at(OutputType::BECH32);
    EXPECT_TRUE(bech32.positive_only.empty());
    EXPECT_EQ(bech32.mixed.size(), 1u);
    const auto& mldsa44 = groups.by_type.at(OutputType::MLDSA44);
    EXPECT_EQ(mldsa44.positive_only.size(), 1u);
    EXPECT_TRUE(mldsa44.mixed.empty());
    EXPECT_TRUE(groups.by_type.at(OutputType::LEGACY).mixed.empty());
    // Every filed group also goes into the lists over all types: two positive ones from MLDSA87
    // and MLDSA44, and three mixed ones, positive, zero and negative. The LEGACY push adds to
    // neither.
    EXPECT_EQ(groups.all_types.positive_only.size(), 2u);
    EXPECT_EQ(groups.all_types.mixed.size(), 3u);
    // Copies of the group share its outputs.
    EXPECT_EQ(mldsa87.mixed[0].m_outputs[0], positive.m_outputs[0]);
}

// ---- Results ----

TEST(WalletCoinSelectionResult, AddInputsTrackWeightAndAmountKind)
{
    SelectionResult result(1000, SelectionAlgorithm::KNAPSACK);
    result.AddInput(MakeGroup(600, 50));
    EXPECT_EQ(result.GetWeight(), 200);
    EXPECT_EQ(result.GetInputSet().size(), 1u);

    OutputSet preselected{Coin(700, 10), Coin(800, -1)};
    result.AddInputs(preselected, /*subtract_fee_outputs=*/true);
    // 200 from the group of 50 bytes plus 4 * 10 for the first coin.
    EXPECT_EQ(result.GetWeight(), 240); // unknown sizes add nothing
    EXPECT_EQ(result.GetInputSet().size(), 3u);
    // Nominal values: 600 + 700 + 800. With the target of 1000 this leaves the 1100 expected as
    // change below.
    EXPECT_EQ(result.GetSelectedValue(), 2100);
    // The fee now comes from the payments: change is the nominal excess, the change fee ignored.
    EXPECT_EQ(result.GetChange(0, 500), 1100);

    // Two objects for one outpoint are two inputs.
    const auto a = Coin(100, 10);
    // Same outpoint, different object. The set compares pointers, so it does not notice that both
    // spend one output; callers have to hand over one shared object per outpoint.
    const auto b = std::make_shared<COutput>(*a);
    SelectionResult twins(0, SelectionAlgorithm::MANUAL);
    twins.AddInputs(OutputSet{a, b}, false);
    EXPECT_EQ(twins.GetInputSet().size(), 2u);
}

TEST(WalletCoinSelectionResult, SharedOutputIsAnInternalBug)
{
    const OutputGroup first = MakeGroup(500);
    OutputGroup overlapping{Params()};
    overlapping.Insert(Coin(300, 10), 0, 0);
    // The same object as in the first group, so the set takes it once and ends up smaller than the
    // number of inputs added. That mismatch is how the overlap shows.
    overlapping.Insert(first.m_outputs[0], 0, 0);

    SelectionResult result(1000, SelectionAlgorithm::SRD);
    result.AddInput(first);
    try {
        result.AddInput(overlapping);
        // Reached only if nothing was thrown; it ends the test at once.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string text{e.what()};
        EXPECT_NE(text.find("Internal bug detected"), std::string::npos) << text;
        EXPECT_NE(text.find("Shared UTXOs among selection results"), std::string::npos) << text;
    }
    EXPECT_EQ(result.GetInputSet().size(), 2u); // the new output went in before the check

    SelectionResult other(100, SelectionAlgorithm::MANUAL);
    other.AddInputs(OutputSet{first.m_outputs[0]}, false);
    SelectionResult merged(1000, SelectionAlgorithm::BNB);
    merged.AddInput(first);
    // Merging two results applies the same rule as adding a group: their inputs must not overlap.
    EXPECT_THROW(merged.Merge(other), std::runtime_error);
}

TEST(WalletCoinSelectionResult, MergeAddsTargetsAndWeights)
{
    struct Case {
        SelectionAlgorithm into;
        SelectionAlgorithm from;
        SelectionAlgorithm merged;
    };
    const std::vector<Case> cases{
        {SelectionAlgorithm::KNAPSACK, SelectionAlgorithm::MANUAL, SelectionAlgorithm::KNAPSACK},
        {SelectionAlgorithm::MANUAL, SelectionAlgorithm::KNAPSACK, SelectionAlgorithm::KNAPSACK},
        {SelectionAlgorithm::MANUAL, SelectionAlgorithm::MANUAL, SelectionAlgorithm::MANUAL},
        {SelectionAlgorithm::BNB, SelectionAlgorithm::SRD, SelectionAlgorithm::BNB},
    };
    for (const auto& c : cases) {
        // The name of the row for failure messages, read as receiver and source.
        SCOPED_TRACE(wallet::GetAlgorithmName(c.into) + " <- " + wallet::GetAlgorithmName(c.from));
        SelectionResult into(1000, c.into);
        into.AddInputs(OutputSet{Coin(1500, 25)}, /*subtract_fee_outputs=*/true);
        SelectionResult from(400, c.from);
        from.AddInputs(OutputSet{Coin(700, 50)}, /*subtract_fee_outputs=*/false);
        // The source gets a discount and a waste before the merge, so the checks below can show
        // that neither is carried over.
        from.SetBumpFeeDiscount(30);
        from.RecalculateWaste(0, 0, 0);
        into.Merge(from);
        // MANUAL gives way to the other side's algorithm. If neither side is MANUAL, the receiver
        // keeps its own, as BNB does with SRD.
        EXPECT_EQ(into.GetAlgo(), c.merged);
        // Weights add up: 4 * 25 + 4 * 50.
        EXPECT_EQ(into.GetWeight(), 300);
        EXPECT_EQ(into.GetInputSet().size(), 2u);
        // Effective amounts (from either side), the targets added, the discount not taken over.
        EXPECT_EQ(into.GetChange(0, 0), 2200 - 1400);
        EXPECT_EQ(into.GetSelectedEffectiveValue(), 2200);
        // The merged result has no waste yet. It must be computed again before results are
        // compared.
        EXPECT_NE(CheckFailureText([&] { (void)into.GetWaste(); }), "");
    }
}

TEST(WalletCoinSelectionResult, ClearKeepsTargetAndAlgorithm)
{
    SelectionResult result(1000, SelectionAlgorithm::CG);
    result.AddInput(MakeGroup(1500, 100));
    result.SetBumpFeeDiscount(20);
    // Scored here, so that the failing read after Clear shows a waste that was dropped and not one
    // that was never there.
    result.RecalculateWaste(0, 0, 0);
    result.Clear();
    EXPECT_TRUE(result.GetInputSet().empty());
    EXPECT_EQ(result.GetWeight(), 0);
    EXPECT_EQ(result.GetAlgo(), SelectionAlgorithm::CG);
    // Clearing invalidates the waste along with the inputs; a cleared result has to be filled and
    // scored again.
    EXPECT_NE(CheckFailureText([&] { (void)result.GetWaste(); }), "");
    result.AddInput(MakeGroup(1200, 100));
    EXPECT_EQ(result.GetChange(0, 0), 1200 + 20 - 1000); // target and discount stayed
}

TEST(WalletCoinSelectionResult, ChangeAndWaste)
{
    // One input: value 10,000, fee 100, long-term fee 40 (input of 100 bytes), target 9,000.
    struct Case {
        const char* name;
        bool subtract_fee_outputs;
        CAmount discount;
        CAmount min_viable_change;
        CAmount change_fee;
        CAmount change;
        CAmount waste;
    };
    const CAmount change_cost = 700;
    // The effective value of 9,900 exceeds the target by 900, and a change fee of 300 leaves 600.
    // At or above the viable minimum it is kept, and the waste is 100 - 40 = 60 plus the cost of
    // change. Below it there is no change, and the full 900 counts as waste, not just 600. A
    // discount of 50 raises the excess to 950 and lowers the input part to 10. With fees from the
    // payments, the excess is 10,000 - 9,000 and the change fee plays no part.
    const std::vector<Case> cases{
        {"change kept", false, 0, 500, 300, 600, 60 + change_cost},
        {"change exactly viable", false, 0, 600, 300, 600, 60 + change_cost},
        {"one unit short: excess is waste", false, 0, 601, 300, 0, 60 + 900},
        {"discount raises change, lowers waste", false, 50, 601, 300, 650, 10 + change_cost},
        {"discount counts in the excess", false, 50, 700, 300, 0, 10 + 950},
        {"fee from payments: nominal change", true, 0, 500, 300, 1000, 60 + change_cost},
        {"fee from payments: nominal excess", true, 0, 1001, 300, 0, 60 + 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionResult result(9000, SelectionAlgorithm::KNAPSACK);
        OutputGroup group{Params(c.subtract_fee_outputs, CFeeRate{400})};
        group.Insert(Coin(10000, 100, CFeeRate{1000}), 0, 0);
        result.AddInput(group);
        result.SetBumpFeeDiscount(c.discount);
        EXPECT_EQ(result.GetChange(c.min_viable_change, c.change_fee), c.change);
        // Takes the minimum and the fee that GetChange got, so both calls decide in the same way
        // whether change exists. The cost of change counts only if it does.
        result.RecalculateWaste(c.min_viable_change, change_cost, c.change_fee);
        EXPECT_EQ(result.GetWaste(), c.waste);
    }

    // Scoring requires at least one input and a selection that reaches the target. Otherwise the
    // excess would be negative and would pass for a low waste.
    SelectionResult empty(1000, SelectionAlgorithm::SRD);
    EXPECT_NE(CheckFailureText([&] { empty.RecalculateWaste(0, 0, 0); }), "");
    SelectionResult short_of_target(1000, SelectionAlgorithm::SRD);
    short_of_target.AddInput(MakeGroup(900));
    EXPECT_NE(CheckFailureText([&] { short_of_target.RecalculateWaste(0, 0, 0); }), "");
}

TEST(WalletCoinSelectionResult, BumpFeesAndDiscount)
{
    const auto a = Coin(10000, 100, CFeeRate{1000});
    const auto b = Coin(20000, 100, CFeeRate{1000});
    // Bumps are applied before the coins enter the result, and each raises its coin's fee to 400
    // and 600.
    a->ApplyBumpFee(300);
    b->ApplyBumpFee(500);
    SelectionResult result(0, SelectionAlgorithm::MANUAL);
    result.AddInputs(OutputSet{a, b}, false);
    EXPECT_EQ(result.GetTotalBumpFees(), 800);
    EXPECT_EQ(result.GetSelectedEffectiveValue(), 30000 - 200 - 800);
    // The discount belongs to the result and not to a coin. It is subtracted from the total of
    // bump fees, 800 - 300 = 500, and so raises the effective value from 29,000 to 29,300. The
    // nominal value does not change.
    result.SetBumpFeeDiscount(300); // a shared ancestor counted twice
    EXPECT_EQ(result.GetTotalBumpFees(), 500);
    EXPECT_EQ(result.GetSelectedEffectiveValue(), 30000 - 200 - 500);
    EXPECT_EQ(result.GetSelectedValue(), 30000);
}

TEST(WalletCoinSelectionResult, ResultSumsSaturate)
{
    SelectionResult result(0, SelectionAlgorithm::MANUAL);
    OutputSet huge;
    // Four separate objects, so the set keeps them all although they look alike. Together they
    // come to about twice the limit.
    for (int i = 0; i < 4; ++i) huge.insert(Coin(AMOUNT_MAX / 2, 100, CFeeRate{0}));
    result.AddInputs(huge, false);
    EXPECT_EQ(result.GetSelectedValue(), AMOUNT_MAX);
    EXPECT_EQ(result.GetSelectedEffectiveValue(), AMOUNT_MAX);
    EXPECT_EQ(result.GetChange(0, 0), AMOUNT_MAX);
    // A change fee that leaves too little change: the whole excess, beyond the range, is waste.
    EXPECT_EQ(result.GetChange(AMOUNT_MAX, AMOUNT_MAX), 0);
    // With the minimum change at the limit, no change is possible and the excess becomes waste; it
    // too stops at AMOUNT_MAX.
    result.RecalculateWaste(AMOUNT_MAX, 0, AMOUNT_MAX);
    EXPECT_EQ(result.GetWaste(), AMOUNT_MAX);

    SelectionResult costly(0, SelectionAlgorithm::MANUAL);
    OutputSet dear;
    // 1000 bytes at half the limit cost half the limit each, so four fees come to about twice the
    // range. Against them the coin values are small, and the effective sum falls below AMOUNT_MIN.
    for (int i = 0; i < 4; ++i) dear.insert(Coin(MAX_MONEY, 1000, CFeeRate{AMOUNT_MAX / 2}));
    costly.AddInputs(dear, /*subtract_fee_outputs=*/true);
    EXPECT_EQ(costly.GetSelectedEffectiveValue(), AMOUNT_MIN);
    EXPECT_EQ(costly.GetSelectedValue(), 4 * MAX_MONEY);
    // Allowed although the effective value is negative: fees come from the payments, so the
    // nominal sum is what has to reach the target of 0.
    costly.RecalculateWaste(0, 0, 0); // fees far above the range
    EXPECT_EQ(costly.GetWaste(), AMOUNT_MAX);
}

TEST(WalletCoinSelectionResult, OrderByWasteThenInputCount)
{
    const auto make = [](CAmount waste_offset, int inputs) {
        SelectionResult result(0, SelectionAlgorithm::KNAPSACK);
        // The first group brings the whole amount and the others bring 0, so the number of inputs
        // can vary without touching the waste.
        for (int i = 0; i < inputs; ++i) result.AddInput(MakeGroup(i == 0 ? waste_offset : 0));
        result.RecalculateWaste(AMOUNT_MAX, 0, 0); // waste = the excess = waste_offset
        return result;
    };
    struct Case {
        const char* name;
        CAmount waste_a;
        int inputs_a;
        CAmount waste_b;
        int inputs_b;
        bool a_less;
        bool b_less;
    };
    // "Less" means better. At equal waste the result with more inputs comes first, and with the
    // input counts equal too, neither is less than the other.
    const std::vector<Case> cases{
        {"lower waste", 10, 1, 20, 3, true, false},
        {"equal waste, more inputs", 10, 3, 10, 2, true, false},
        {"equal waste and inputs", 10, 2, 10, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SelectionResult a = make(c.waste_a, c.inputs_a);
        const SelectionResult b = make(c.waste_b, c.inputs_b);
        ASSERT_EQ(a.GetWaste(), c.waste_a);
        EXPECT_EQ(a < b, c.a_less);
        EXPECT_EQ(b < a, c.b_less);
    }
    SelectionResult unscored(0, SelectionAlgorithm::SRD);
    const SelectionResult scored = make(1, 1);
    // Comparing needs a waste on both sides, so each position is tried with the unscored result.
    EXPECT_NE(CheckFailureText([&] { (void)(unscored < scored); }), "");
    EXPECT_NE(CheckFailureText([&] { (void)(scored < unscored); }), "");
}

TEST(WalletCoinSelectionResult, ShuffledInputsArePermutations)
{
    SelectionResult result(0, SelectionAlgorithm::MANUAL);
    OutputSet coins;
    for (int i = 0; i < 10; ++i) coins.insert(Coin(1000 + i, 10));
    result.AddInputs(coins, false);
    std::set<std::vector<std::shared_ptr<COutput>>> orders;
    for (int i = 0; i < 20; ++i) {
        // Each call draws a new order, while the result's own set stays as it was.
        const auto shuffled = result.ShuffledInputs();
        EXPECT_EQ(OutputSet(shuffled.begin(), shuffled.end()), coins);
        // Turning the list into a set hides repeated entries; the equal size rules them out.
        EXPECT_EQ(shuffled.size(), coins.size());
        orders.insert(shuffled);
    }
    EXPECT_GT(orders.size(), 1u); // twenty equal orders of ten inputs: about 1 in 10^130
}

TEST(WalletCoinSelectionTypes, AlgorithmNames)
{
    struct Case {
        SelectionAlgorithm algo;
        int value;
        const char* name;
    };
    // Fixes the numeric values as well as the names, so reordering the enumerators shows up here.
    const std::vector<Case> cases{
        {SelectionAlgorithm::BNB, 0, "bnb"}, {SelectionAlgorithm::KNAPSACK, 1, "knapsack"},
        {SelectionAlgorithm::SRD, 2, "srd"}, {SelectionAlgorithm::CG, 3, "cg"},
        {SelectionAlgorithm::MANUAL, 4, "manual"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.algo), c.value);
        EXPECT_EQ(wallet::GetAlgorithmName(c.algo), c.name);
    }
    // A value outside the enumerators fails a check instead of returning some default name.
    EXPECT_NE(CheckFailureText([] { (void)wallet::GetAlgorithmName(static_cast<SelectionAlgorithm>(5)); }), "");
}

TEST(WalletCoinSelectionTypes, MaxWeightExceededMessage)
{
    const auto plain = wallet::MaxWeightExceededError();
    ASSERT_FALSE(plain);
    EXPECT_EQ(util::ErrorString(plain).original, MAX_WEIGHT_MESSAGE);
    EXPECT_EQ(util::ErrorString(plain).translated, MAX_WEIGHT_MESSAGE);

    // The hook stands in for a translation by putting "T:" in front of the text.
    SetTranslationHook([](const char* literal) { return std::string{"T:"} + literal; });
    const auto translated = wallet::MaxWeightExceededError();
    // Removed before the checks: the translation was already made when the error was built, so the
    // text keeps its prefix. The hook is shared state and would otherwise reach later tests.
    SetTranslationHook(nullptr);
    EXPECT_EQ(util::ErrorString(translated).original, MAX_WEIGHT_MESSAGE);
    EXPECT_EQ(util::ErrorString(translated).translated, "T:" + MAX_WEIGHT_MESSAGE);
}

TEST(WalletCoinSelectionTypes, DrawChangeTargetRanges)
{
    struct Case {
        CAmount payment;
        CAmount change_fee;
        CAmount low;  // least possible target
        CAmount high; // greatest possible target
    };
    // The target starts at 50,000 plus the change fee. Up to a payment of 25,000 it is fixed;
    // above, it is drawn below twice the payment, and below 1,000,000 at most. For 25,001 the draw
    // is 50,000 or 50,001, so 50,123 or 50,124 with the fee. For 500,000 the top is 999,999 + 77 =
    // 1,000,076.
    const std::vector<Case> cases{
        {0, 0, 50000, 50000},
        {25000, 123, 50123, 50123},
        {25001, 123, 50123, 50124},
        {100000, 0, 50000, 199999},
        {500000, 77, 50077, 1000076},
        {AMOUNT_MAX, 0, 50000, 999999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payment);
        // A new generator for each row, so the draws do not depend on the rows before it.
        FastRandomContext rng{true};
        bool seen_low{false};
        bool seen_high{false};
        // Both ends of a range of 950,000 values appear within a few million draws.
        for (int draw = 0; draw < 30000000 && !(seen_low && seen_high); ++draw) {
            const CAmount target = wallet::DrawChangeTarget(c.payment, c.change_fee, rng);
            // Fatal, so a wrong range stops at the first bad value instead of reporting millions
            // of them.
            ASSERT_GE(target, c.low);
            ASSERT_LE(target, c.high);
            seen_low = seen_low || target == c.low;
            seen_high = seen_high || target == c.high;
        }
        EXPECT_TRUE(seen_low);
        EXPECT_TRUE(seen_high);
    }
    FastRandomContext rng{true};
    // Adding the fee to the drawn amount stops at the limit as well.
    EXPECT_EQ(wallet::DrawChangeTarget(1000, AMOUNT_MAX, rng), AMOUNT_MAX);
}

// ---- Branch-and-bound ----

TEST(WalletCoinSelectionBnB, EdgeCases)
{
    // Second amount: the cost of change.
    const std::vector<AlgoCase> cases{
        {"one group of exactly the target", {MakeGroup(5000, 100, 300, 100), MakeGroup(3000)}, 5000, 10, BIG_BUDGET,
         std::vector<CAmount>{5000}, "", 200},
        {"only overshooting by more than the cost of change", Pool({7000, 8000}), 5000, 1000, BIG_BUDGET,
         std::nullopt, "", 0},
        {"overshoot within the cost of change", Pool({5900, 8000}), 5000, 1000, BIG_BUDGET,
         std::vector<CAmount>{5900}, "", 900},
        {"insufficient funds", Pool({1000, 2000}), 5000, 1000, BIG_BUDGET, std::nullopt, "", 0},
        {"nothing to select for a target of 0", Pool({1000}), 0, 1000, BIG_BUDGET, std::nullopt, "", 0},
        {"empty pool", {}, 1000, 1000, BIG_BUDGET, std::nullopt, "", 0},
        {"a later solution of equal waste wins", Pool({10000, 6000, 4000}), 10000, 0, BIG_BUDGET,
         std::vector<CAmount>{4000, 6000}, "", 0},
        {"needed group above the budget", {MakeGroup(4000, 1000), MakeGroup(1000, 25)}, 4000, 0, 3999,
         std::nullopt, MAX_WEIGHT_MESSAGE, 0},
        {"found selection wins over heavy ones", {MakeGroup(4000, 1000), MakeGroup(3000, 25), MakeGroup(1000, 25)},
         4000, 0, 3999, std::vector<CAmount>{1000, 3000}, "", 0},
        // Below the long-term rate more inputs lower the waste: a branch already worse than the best
        // found must still be explored.
        {"low fee rate explores high-waste branches",
         {MakeGroup(10000, 100, 0, 500), MakeGroup(6000, 100, 100, 200), MakeGroup(4000, 100, 0, 1000)}, 10000, 0,
         BIG_BUDGET, std::vector<CAmount>{4000, 6000}, "", -1100},
    };
    // Waste is the fees minus the long-term fees plus the excess. The single group of 5000 gives
    // 300 - 100 = 200, and 5900 for 5000 gives 900. In the low-rate row, 6000 and 4000 give -100
    // and -1000, together -1100, and beat the single 10000 with -500.
    RunCases(cases, SelectionAlgorithm::BNB, [](std::vector<OutputGroup>& pool, const AlgoCase& c) {
        return wallet::SelectCoinsBnB(pool, c.target, c.second, c.budget);
    });
}

TEST(WalletCoinSelectionBnB, EqualGroupsNeedOnlyOne)
{
    std::vector<OutputGroup> pool{MakeGroup(3000), MakeGroup(2000), MakeGroup(2000), MakeGroup(500)};
    // 3000 with either group of 2000 is exact. Equal groups are interchangeable, so the search may
    // skip the second one, and which of them is chosen is left open.
    const auto result = wallet::SelectCoinsBnB(pool, 5000, 100, BIG_BUDGET);
    ASSERT_TRUE(result);
    EXPECT_EQ(InputAmounts(*result), (std::vector<CAmount>{2000, 3000}));
    // Sorted by amount, largest first, and left in that order for the next algorithm.
    EXPECT_EQ(pool[0].GetSelectionAmount(), 3000);
    EXPECT_EQ(pool[3].GetSelectionAmount(), 500);
    // Amounts alone cannot show which twin was taken, so the coin objects are compared. Both
    // answers are valid, a mixture of them is not.
    EXPECT_TRUE(HoldsGroups(*result, {&pool[0], &pool[1]}) || HoldsGroups(*result, {&pool[0], &pool[2]}));
}

TEST(WalletCoinSelectionBnB, NonPositiveAmountIsABrokenInvariant)
{
    // A group of 0 breaks the search's requirement of positive amounts. Callers have to pass the
    // positive-only lists.
    std::vector<OutputGroup> pool{MakeGroup(1000), MakeGroup(0)};
    EXPECT_NE(CheckFailureText([&] { (void)wallet::SelectCoinsBnB(pool, 500, 0, BIG_BUDGET); }), "");
}

TEST(WalletCoinSelectionBnB, TryLimitEndsAHugeSearch)
{
    // Even amounts never meet an odd target exactly: without its try limit the search would visit
    // some 2^60 branches.
    std::vector<OutputGroup> pool;
    for (int i = 0; i < 60; ++i) pool.push_back(MakeGroup(2 * (100000 + 7919 * i)));
    // The pool holds far more than the target, so lack of funds cannot end the search early. With
    // a cost of change of 0 only an exact match would count, and sums of even amounts cannot give
    // an odd number.
    const auto result = wallet::SelectCoinsBnB(pool, 3000001, 0, BIG_BUDGET);
    ASSERT_FALSE(result);
    // Running out of tries looks like any other search without a solution: an empty text, no
    // mention of the limit.
    EXPECT_EQ(ErrorText(result), "");
}

// ---- Min-weight search ----

TEST(WalletCoinSelectionMinWeight, WorkedExample)
{
    struct Case {
        CAmount target;
        CAmount change_target;
    };
    // Three ways to split the same sum of 8. The search has to reach target and change target
    // together, so all three must choose alike.
    for (const Case c : {Case{8, 0}, Case{5, 3}, Case{0, 8}}) {
        SCOPED_TRACE(c.target);
        // (amount, weight): (5, 100), (4, 60), (4, 40), given out of order.
        std::vector<OutputGroup> pool{MakeGroup(4, 15), MakeGroup(5, 25), MakeGroup(4, 10)};
        const auto result = wallet::SelectCoinsMinWeight(pool, c.target, c.change_target, BIG_BUDGET);
        ASSERT_TRUE(result) << ErrorText(result);
        // The order is by amount, largest first: 5 with weight 100, then 4 with 40, then 4 with
        // 60.
        EXPECT_EQ(pool[1].m_weight, 40); // sorted: equal amounts lightest first
        EXPECT_EQ(pool[2].m_weight, 60);
        EXPECT_EQ(result->GetAlgo(), SelectionAlgorithm::CG);
        // 4 + 4 reaches 8 with weight 40 + 60 = 100. The other pairs hold the 5 and weigh at least
        // 140, although they bring more.
        EXPECT_EQ(InputAmounts(*result), (std::vector<CAmount>{4, 4}));
        EXPECT_EQ(result->GetWeight(), 100);
        EXPECT_TRUE(result->GetAlgoCompleted());
        // Seven non-empty sets exist; the search has to rule some out without visiting them.
        EXPECT_LE(result->GetSelectionsEvaluated(), 4u);
        EXPECT_EQ(result->GetChange(0, 0), 8 - c.target); // its target is the selection target
    }
}

TEST(WalletCoinSelectionMinWeight, EdgeCases)
{
    // Second amount: the change target.
    const std::vector<AlgoCase> cases{
        {"target equal to everything", Pool({300, 200, 100}), 500, 100, BIG_BUDGET,
         std::vector<CAmount>{100, 200, 300}, ""},
        {"short by one", Pool({300, 200, 100}), 500, 101, BIG_BUDGET, std::nullopt, ""},
        {"empty pool", {}, 0, 0, BIG_BUDGET, std::nullopt, ""},
        {"every selection too heavy", {MakeGroup(300, 100), MakeGroup(200, 100)}, 400, 0, 799, std::nullopt,
         MAX_WEIGHT_MESSAGE},
        {"selection of exactly the budget", {MakeGroup(300, 100), MakeGroup(200, 100)}, 400, 0, 800,
         std::vector<CAmount>{200, 300}, ""},
        {"lighter pair beats the single heavy group", {MakeGroup(500, 300), MakeGroup(260, 50), MakeGroup(250, 50)},
         500, 0, BIG_BUDGET, std::vector<CAmount>{250, 260}, ""},
        {"equal weight: lower amount wins", {MakeGroup(600, 100), MakeGroup(550, 100), MakeGroup(100, 100)}, 500, 0,
         BIG_BUDGET, std::vector<CAmount>{550}, ""},
        {"negative budget", Pool({300}), 100, 0, -1, std::nullopt, MAX_WEIGHT_MESSAGE},
    };
    // Target and change target are added: 500 + 100 takes all of 600, and 101 is one too many. The
    // pair 260 + 250 weighs 400 against 1200 for the single group. Two groups of 100 bytes weigh
    // 800, so a budget of 799 fails for weight and not for lack of funds.
    RunCases(cases, SelectionAlgorithm::CG, [](std::vector<OutputGroup>& pool, const AlgoCase& c) {
        return wallet::SelectCoinsMinWeight(pool, c.target, c.second, c.budget);
    });
}

TEST(WalletCoinSelectionMinWeight, TryLimitReportsNotCompleted)
{
    FastRandomContext rng{true};
    std::vector<OutputGroup> pool;
    CAmount total{0};
    for (int i = 0; i < 100; ++i) {
        // Amounts nearly equal and weights from 100 to 880 leave a great many sets that could
        // still be lighter, so the search cannot finish within its tries.
        pool.push_back(MakeGroup(100000 + static_cast<CAmount>(rng.randrange(1000)), 25 + 5 * rng.randrange(40)));
        total += pool.back().GetSelectionAmount();
    }
    const auto result = wallet::SelectCoinsMinWeight(pool, total / 3, 0, BIG_BUDGET);
    // Hitting the limit still returns the best set found so far. It is valid but may not be the
    // lightest, which the completed flag tells the caller.
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_FALSE(result->GetAlgoCompleted());
    EXPECT_EQ(result->GetSelectionsEvaluated(), 100000u);
    EXPECT_GE(result->GetSelectedEffectiveValue(), total / 3);
}

TEST(WalletCoinSelectionMinWeight, ExtremeAmountsStayInRange)
{
    // A one-token group last and a target 50 COIN away from what the others bring.
    std::vector<OutputGroup> pool{MakeGroup(50 * COIN, 250), MakeGroup(30 * COIN, 100), MakeGroup(20 * COIN, 100),
                                  MakeGroup(1, 500)};
    // The three large groups make exactly 100 COIN. The group of a single unit would only add
    // weight and is left out.
    auto result = wallet::SelectCoinsMinWeight(pool, 100 * COIN, 0, BIG_BUDGET);
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(result->GetInputSet().size(), 3u);
    // Target and change need 150 COIN + 1 while the pool holds 100 COIN + 1, so this fails for
    // lack of funds.
    result = wallet::SelectCoinsMinWeight(pool, 100 * COIN + 1, 50 * COIN, BIG_BUDGET);
    ASSERT_FALSE(result);

    // Groups whose amounts add up beyond the 64-bit range, with the greatest tail weight.
    std::vector<OutputGroup> huge;
    for (int i = 0; i < 5; ++i) {
        OutputGroup group{Params()};
        group.Insert(Coin(AMOUNT_MAX / 3, 500), 0, 0);
        huge.push_back(group);
    }
    huge.push_back(MakeGroup(1, 500));
    huge.push_back(MakeGroup(1, 500));
    // Three large groups come to AMOUNT_MAX - 1, as the division drops a remainder of 1, so a
    // fourth input is needed. Every group weighs 2000, so weight does not favour any of them.
    // Target plus change target is itself beyond the range.
    result = wallet::SelectCoinsMinWeight(huge, AMOUNT_MAX, MAX_MONEY, BIG_BUDGET);
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(result->GetInputSet().size(), 4u);
    EXPECT_EQ(result->GetSelectedValue(), AMOUNT_MAX);
}

// ---- Random draw ----

TEST(WalletCoinSelectionRandomDraw, EdgeCases)
{
    // Second amount: the change fee.
    const std::vector<AlgoCase> cases{
        {"first group covers", Pool({200000}), 100000, 1000, BIG_BUDGET, std::vector<CAmount>{200000}, ""},
        {"exactly the draw target", Pool({100000, 51000}), 100000, 1000, BIG_BUDGET,
         std::vector<CAmount>{51000, 100000}, ""},
        {"one unit short", Pool({100000, 50999}), 100000, 1000, BIG_BUDGET, std::nullopt, ""},
        {"empty pool", {}, 0, 0, BIG_BUDGET, std::nullopt, ""},
        {"every group too heavy", {MakeGroup(500000, 250), MakeGroup(600000, 250)}, 1000, 0, 999, std::nullopt,
         MAX_WEIGHT_MESSAGE},
    };
    RunCases(cases, SelectionAlgorithm::SRD, [](std::vector<OutputGroup>& pool, const AlgoCase& c) {
        // Each row starts from the same generator state, so its outcome does not depend on the
        // rows before.
        FastRandomContext rng{true};
        // Draws until the target, the change fee and 50,000 are covered: 100,000 + 1,000 + 50,000
        // = 151,000. So 100,000 + 51,000 is just enough and 50,999 is one short. A pool of one or
        // two groups gives the same set in any order.
        auto result = wallet::SelectCoinsRandomDraw(pool, c.target, c.second, rng, c.budget);
        // The result's target is the one passed, not the draw target.
        if (result) {
            EXPECT_EQ(result->GetChange(0, 0), result->GetSelectedEffectiveValue() - c.target);
        }
        return result;
    });
}

TEST(WalletCoinSelectionRandomDraw, DropsSmallGroupsForWeight)
{
    // Each group fits the budget, any three do not: small groups are dropped as drawing goes on.
    std::vector<OutputGroup> pool;
    // These weigh 1000 each like the two large ones, so dropping the least amount is the way to
    // gain room.
    for (int i = 0; i < 10; ++i) pool.push_back(MakeGroup(10000 + i, 250));
    pool.push_back(MakeGroup(400000, 250));
    pool.push_back(MakeGroup(500000, 250));
    const std::vector<OutputGroup> before = pool;
    for (uint64_t seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE(seed);
        FastRandomContext rng{true};
        // Discarding a different number of values gives each seed its own drawing order.
        for (uint64_t i = 0; i < seed; ++i) rng.rand64();
        // The budget holds two groups and 850,000 must be covered, so only 400,000 + 500,000 will
        // do. Whatever is drawn first, the result has to end there.
        const auto result = wallet::SelectCoinsRandomDraw(pool, 800000, 0, rng, 2000);
        ASSERT_TRUE(result) << ErrorText(result);
        EXPECT_EQ(InputAmounts(*result), (std::vector<CAmount>{400000, 500000}));
    }
    for (size_t i = 0; i < pool.size(); ++i) EXPECT_EQ(pool[i].m_outputs, before[i].m_outputs); // order kept
    FastRandomContext rng{true};
    // Now 950,001 are needed. The pool as a whole has 1,000,045, but no two groups reach it, so
    // the failure is blamed on weight.
    const auto result = wallet::SelectCoinsRandomDraw(pool, 900001, 0, rng, 2000);
    EXPECT_EQ(ErrorText(result), MAX_WEIGHT_MESSAGE);
}

// ---- Knapsack ----

TEST(WalletCoinSelectionKnapsack, EdgeCases)
{
    // Second amount: the change target.
    const std::vector<AlgoCase> cases{
        {"one group equal to the target", Pool({1000, 5000, 3000, 7000, 2000}), 5000, 100, BIG_BUDGET,
         std::vector<CAmount>{5000}, ""},
        {"smaller groups sum to the target", Pool({1000, 2000, 3000, 100000}), 6000, 50000, BIG_BUDGET,
         std::vector<CAmount>{1000, 2000, 3000}, ""},
        {"only larger groups: the least", Pool({90000, 70000, 80000}), 10000, 50000, BIG_BUDGET,
         std::vector<CAmount>{70000}, ""},
        {"subset reaches the target exactly", Pool({4000, 3000, 2500, 9000000}), 7000, 500000, BIG_BUDGET,
         std::vector<CAmount>{3000, 4000}, ""},
        {"subset leaves too little change", Pool({4000, 3500, 60000}), 7000, 50000, BIG_BUDGET,
         std::vector<CAmount>{60000}, ""},
        // No subset meets 7,000 exactly; the least reaching 12,000 is smaller than the larger group.
        {"subset with change beats a larger group", Pool({4001, 3501, 3001, 2001, 1501, 50000}), 7000, 5000,
         BIG_BUDGET, std::vector<CAmount>{1501, 3001, 3501, 4001}, ""},
        {"insufficient funds", Pool({1000, 2000}), 5000, 100, BIG_BUDGET, std::nullopt, ""},
        {"skipped for weight, rest cannot pay", {MakeGroup(10000, 500), MakeGroup(1000, 25)}, 5000, 100, 1999,
         std::nullopt, MAX_WEIGHT_MESSAGE},
        {"exact sum too heavy: the larger group",
         {MakeGroup(3000, 250), MakeGroup(2000, 250), MakeGroup(1000, 250), MakeGroup(7000, 25)}, 6000, 1000, 2000,
         std::vector<CAmount>{7000}, ""},
        {"exact sum too heavy, no larger group", {MakeGroup(3000, 250), MakeGroup(2000, 250), MakeGroup(1000, 250)},
         6000, 1000, 2000, std::nullopt, MAX_WEIGHT_MESSAGE},
        {"subset too heavy without a larger group", {MakeGroup(3000, 250), MakeGroup(3000, 250), MakeGroup(3000, 250)},
         8000, 100, 2000, std::nullopt, MAX_WEIGHT_MESSAGE},
    };
    // Each row twice, the pool shuffled into another order the second time.
    for (const int skipped_draws : {0, 1}) {
        SCOPED_TRACE(skipped_draws);
        // For 7,000, 4000 + 3500 leaves 500, too little for change, so 60,000 is taken. In the row
        // with change, the five smaller groups hold 14,005; leaving out 2001 gives 12,004, the
        // least sum that reaches 7,000 + 5,000, and less than 50,000.
        RunCases(cases, SelectionAlgorithm::KNAPSACK, [&](std::vector<OutputGroup>& pool, const AlgoCase& c) {
            FastRandomContext rng{true};
            // Discarding one value shifts all later draws. The expected sets must not depend on
            // the shuffle.
            for (int i = 0; i < skipped_draws; ++i) rng.rand64();
            return wallet::KnapsackSolver(pool, c.target, c.second, rng, c.budget);
        });
    }
}

TEST(WalletCoinSelectionKnapsack, ApproximateSubset)
{
    const std::vector<OutputGroup> groups{MakeGroup(5000, 100), MakeGroup(4000, 100), MakeGroup(3000, 100),
                                          MakeGroup(1000, 100)};
    FastRandomContext rng{true};
    std::vector<bool> flags;
    CAmount best{0};
    // The caller passes the total of all groups, the target and two outputs. Here 5000 + 3000 or
    // 4000 + 3000 + 1000 meets 8000 exactly, so the flags may differ while the sum may not.
    wallet::ApproximateSubset(rng, groups, 13000, 8000, flags, best, BIG_BUDGET);
    EXPECT_EQ(best, 8000);
    CAmount flagged{0};
    // The flags run parallel to the groups. Their sum has to agree with the best amount returned.
    for (size_t i = 0; i < groups.size(); ++i) flagged += flags[i] ? groups[i].GetSelectionAmount() : 0;
    EXPECT_EQ(flagged, 8000);

    // Nothing reaches within the weight: every group and their total.
    wallet::ApproximateSubset(rng, groups, 13000, 8000, flags, best, 799);
    // A single group brings at most 5000 and any two weigh 800, so within 799 nothing reaches
    // 8000. The fallback ignores the weight, so the caller has to check the weight of what it gets
    // back.
    EXPECT_EQ(best, 13000);
    EXPECT_EQ(flags, std::vector<bool>(4, true));

    // Nothing reaches at all.
    wallet::ApproximateSubset(rng, groups, 13000, 20000, flags, best, BIG_BUDGET);
    // The total can be below the target, as here, so the returned amount must be compared with the
    // target before use.
    EXPECT_EQ(best, 13000);
    EXPECT_EQ(flags, std::vector<bool>(4, true));

    // The least total above an unreachable target.
    wallet::ApproximateSubset(rng, groups, 13000, 8500, flags, best, BIG_BUDGET);
    EXPECT_EQ(best, 9000);
}

// Keeps the logger's coin-selection category as it was. The logger is shared by the whole process,
// and these tests switch the category on and off, which would otherwise change what later tests
// log.
class WalletCoinSelectionKnapsackLog : public ::testing::Test
{
protected:
    void SetUp() override { m_saved = GetLogger().CategoryEnabled(VLog::SELECTCOINS); }
    void TearDown() override
    {
        if (m_saved) {
            GetLogger().EnableCategory(VLog::SELECTCOINS);
        } else {
            GetLogger().DisableCategory(VLog::SELECTCOINS);
        }
    }
    // Takes the pool by value because the solver may reorder it; the caller can reuse its own. The
    // fatal check inside returns from this helper only.
    static void Solve(CAmount target, CAmount change_target, int budget, std::vector<OutputGroup> pool)
    {
        FastRandomContext rng{true};
        ASSERT_TRUE(wallet::KnapsackSolver(pool, target, change_target, rng, budget));
    }
    bool m_saved{false};
};

TEST_F(WalletCoinSelectionKnapsackLog, BestSubsetOnlyWithCategory)
{
    const std::vector<OutputGroup> pool = Pool({150000000, 25000000, 10000});
    {
        // Its own scope, so this capture ends before the second one starts and the two runs cannot
        // mix.
        LogCapture log;
        GetLogger().DisableCategory(VLog::SELECTCOINS);
        // All three groups together hold 175,010,000, not the target, so the solver has to search
        // for a subset, and it finds 150,000,000 + 25,000,000.
        Solve(175000000, 1000000, BIG_BUDGET, pool);
        EXPECT_FALSE(log.Contains("Coin selection best subset"));
    }
    LogCapture log;
    GetLogger().EnableCategory(VLog::SELECTCOINS);
    Solve(175000000, 1000000, BIG_BUDGET, pool);
    // Amounts appear in whole coins with at least two decimals, followed by their total. The last
    // group of 0.0001 is not part of the subset.
    EXPECT_TRUE(log.Contains("Coin selection best subset: 1.50 0.25 total 1.75\n")) << log.Text();
}

TEST_F(WalletCoinSelectionKnapsackLog, LineShowsSubsetReplacedForWeight)
{
    // The subset 0.5 + 0.4 is too heavy; the lowest larger group replaces it, the line still shows it.
    const std::vector<OutputGroup> pool{MakeGroup(50000000, 250), MakeGroup(40000000, 250),
                                        MakeGroup(400000000, 100)};
    LogCapture log;
    GetLogger().EnableCategory(VLog::SELECTCOINS);
    FastRandomContext rng{true};
    std::vector<OutputGroup> groups = pool;
    // Each of the smaller groups weighs 1000 and fits alone, but both weigh 2000 against a budget
    // of 1500. The large group weighs 400. The logged line therefore shows the set that was found,
    // which need not be the set returned.
    const auto result = wallet::KnapsackSolver(groups, 90000000, 100000000, rng, 1500);
    ASSERT_TRUE(result);
    EXPECT_EQ(InputAmounts(*result), (std::vector<CAmount>{400000000}));
    EXPECT_TRUE(log.Contains("Coin selection best subset: 0.50 0.40 total 0.90\n")) << log.Text();
}

// ---- Properties over random pools ----

struct RandomPool {
    std::vector<OutputGroup> groups;
    // The sum of the selection amounts of the groups kept, so it may be negative when the pool
    // allows negative groups.
    CAmount total{0};
};

/** Up to 16 groups of one or two outputs, amounts and sizes varied, at a rate above or below the long-term one. */
RandomPool MakeRandomPool(FastRandomContext& rng, bool allow_negative)
{
    // One rate for the whole pool, so all groups lie on the same side of the long-term rate. The
    // branch-and-bound test relies on this when it looks at the first group alone.
    const CFeeRate rate{1000 + static_cast<CAmount>(rng.randrange(20000))};
    const CFeeRate long_term{1000 + static_cast<CAmount>(rng.randrange(20000))};
    RandomPool pool;
    // At most 16 groups keep the number of subsets at 65,535, few enough to try them all in every
    // round.
    const size_t n = 1 + rng.randrange(16);
    for (size_t i = 0; i < n; ++i) {
        OutputGroup group{Params(false, long_term)};
        const int outputs = 1 + rng.randrange(2);
        for (int o = 0; o < outputs; ++o) {
            // Sizes of key-hash and ML-DSA inputs; a fee rate of at least 1 per byte keeps fees distinct.
            const int input_bytes = std::vector<int>{68, 148, 976, 1848}[rng.randrange(4)];
            // Now and then a coin worth less than its fee, where the pool may hold such groups.
            const bool small = allow_negative && rng.randrange(5) == 0;
            const CAmount value = static_cast<CAmount>(small ? rng.randrange(20000) : 1000 + rng.randrange(200000));
            group.Insert(Coin(value, input_bytes, rate), 0, 0);
        }
        // Dropped groups are not replaced, so the pool can have fewer groups than drawn, even
        // none.
        if (!allow_negative && group.GetSelectionAmount() <= 0) continue;
        // Added before the move on the next line, which may leave the group empty.
        pool.total += group.GetSelectionAmount();
        pool.groups.push_back(std::move(group));
    }
    return pool;
}

struct Subset {
    CAmount amount{0};
    int64_t weight{0};
    // Only the fee part, fees minus long-term fees. The excess depends on the target and is added
    // where the target is known.
    CAmount waste{0};
    /** The least group amount in the subset. */
    CAmount smallest{std::numeric_limits<CAmount>::max()};
};

// Adds up the groups whose bit is set: mask 5 takes groups 0 and 2. It is the plain reference
// against which the searches are judged, so it shares none of their shortcuts.
Subset SubsetOf(const std::vector<OutputGroup>& groups, uint32_t mask)
{
    Subset subset;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (!(mask >> i & 1)) continue;
        subset.amount += groups[i].GetSelectionAmount();
        subset.weight += groups[i].m_weight;
        // Negative when the current rate is below the long-term one, where spending now saves
        // money later.
        subset.waste += groups[i].fee - groups[i].long_term_fee;
        subset.smallest = std::min(subset.smallest, groups[i].GetSelectionAmount());
    }
    return subset;
}

/** Every output of the result belongs to one of the groups, and the result holds whole groups. */
void ExpectWholeGroups(const SelectionResult& result, const std::vector<OutputGroup>& groups)
{
    size_t held{0};
    CAmount amount{0};
    for (const OutputGroup& group : groups) {
        // Counts how many of the group's coins the result holds. Copied groups share their coins,
        // so a lookup by pointer works for any copy of the pool.
        const size_t in = std::count_if(group.m_outputs.begin(), group.m_outputs.end(),
                                        [&](const auto& coin) { return result.GetInputSet().count(coin) > 0; });
        EXPECT_TRUE(in == 0 || in == group.m_outputs.size());
        if (in > 0) amount += group.GetSelectionAmount();
        // Compared below with the size of the result: a coin that belongs to no group would make
        // the result larger than this count.
        held += in;
    }
    EXPECT_EQ(held, result.GetInputSet().size());
    // Holds for pools whose groups count with effective values, as the random pools do.
    EXPECT_EQ(amount, result.GetSelectedEffectiveValue());
}

TEST(WalletCoinSelectionProperties, BnBFindsTheLeastWasteChangelessSubset)
{
    FastRandomContext rng{true};
    int found{0};
    int found_high_rate{0};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        RandomPool pool = MakeRandomPool(rng, false);
        // Ranges from 1 to 1000 above the pool's total, so some rounds cannot be paid at all. The
        // added 1000 also keeps the range positive for an empty pool.
        const CAmount target = 1 + static_cast<CAmount>(rng.randrange(pool.total + 1000));
        const CAmount cost_of_change = static_cast<CAmount>(rng.randrange(20000));
        const int budget = 1000 + static_cast<int>(rng.randrange(20000));

        // The search stops extending a set once it reaches the target, so it weighs the sets whose
        // every input is needed (without the smallest they fall short). Above the long-term rate
        // extra inputs only add waste, and that is the least waste of all changeless sets.
        std::optional<CAmount> least_waste;
        std::optional<CAmount> least_waste_of_all;
        for (uint32_t mask = 1; mask < (1u << pool.groups.size()); ++mask) {
            const Subset s = SubsetOf(pool.groups, mask);
            // A changeless set has to reach the target without passing it by more than the cost of
            // change, and has to fit the weight budget.
            if (s.amount < target || s.amount > target + cost_of_change || s.weight > budget) continue;
            const CAmount waste = s.waste + (s.amount - target);
            if (!least_waste_of_all || waste < *least_waste_of_all) least_waste_of_all = waste;
            // Skips sets with an input they could do without: for a target of 10, the amounts 6, 5
            // and 2 make 13, and without the 2 still 11. Such sets still count for the overall
            // minimum above.
            if (s.amount - s.smallest >= target) continue;
            if (!least_waste || waste < *least_waste) least_waste = waste;
        }
        // The search sorts its pool, so it works on a copy. From here on groups may be in another
        // order than the masks refer to.
        std::vector<OutputGroup> groups = pool.groups;
        const auto result = wallet::SelectCoinsBnB(groups, target, cost_of_change, budget);
        ASSERT_EQ(result.has_value(), least_waste.has_value()) << ErrorText(result);
        if (!result) continue;
        ++found;
        ExpectWholeGroups(*result, groups);
        const CAmount amount = result->GetSelectedEffectiveValue();
        EXPECT_GE(amount, target);
        EXPECT_LE(amount, target + cost_of_change);
        EXPECT_LE(result->GetWeight(), budget);
        EXPECT_EQ(result->GetWaste(), *least_waste);
        // At or above the long-term rate, dropping a needless input cannot raise the waste, so the
        // smaller family of sets already holds the overall minimum. Below that rate this would not
        // be true.
        if (groups[0].fee >= groups[0].long_term_fee) {
            ++found_high_rate;
            EXPECT_EQ(result->GetWaste(), *least_waste_of_all);
        }
    }
    // Guards the stronger comparison: without enough rounds at a high rate it would pass unnoticed
    // without being made.
    EXPECT_GT(found_high_rate, 15);
    EXPECT_GT(found, 30); // the rounds exercise real solutions, not only failures
}

TEST(WalletCoinSelectionProperties, MinWeightFindsTheLightestSubset)
{
    FastRandomContext rng{true};
    int found{0};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        RandomPool pool = MakeRandomPool(rng, false);
        // At most the pool's total, but the change target comes on top, so part of the rounds are
        // out of reach.
        const CAmount target = static_cast<CAmount>(rng.randrange(pool.total + 1));
        const CAmount change_target = static_cast<CAmount>(rng.randrange(60000));
        const int budget = 1000 + static_cast<int>(rng.randrange(30000));

        std::optional<Subset> best;
        for (uint32_t mask = 1; mask < (1u << pool.groups.size()); ++mask) {
            const Subset s = SubsetOf(pool.groups, mask);
            if (s.amount < target + change_target || s.weight > budget) continue;
            // Lightest first, then the lower amount. Both weight and amount of the found set are
            // compared below, so the tie rule has to match that of the search.
            if (!best || s.weight < best->weight || (s.weight == best->weight && s.amount < best->amount)) best = s;
        }
        std::vector<OutputGroup> groups = pool.groups;
        const auto result = wallet::SelectCoinsMinWeight(groups, target, change_target, budget);
        ASSERT_EQ(result.has_value(), best.has_value()) << ErrorText(result);
        if (!result) {
            // If the funds would do and there is still no result, weight must be the reason and
            // the error has to say so.
            const bool reachable = pool.total >= target + change_target;
            EXPECT_EQ(ErrorText(result), reachable ? MAX_WEIGHT_MESSAGE : "");
            continue;
        }
        ++found;
        // At most 65,535 sets exist, fewer than the 100,000 evaluations at which the try-limit
        // test sees the search stop. The result can therefore be held to the true optimum.
        ASSERT_TRUE(result->GetAlgoCompleted());
        ExpectWholeGroups(*result, groups);
        EXPECT_EQ(result->GetWeight(), best->weight);
        EXPECT_EQ(result->GetSelectedEffectiveValue(), best->amount);
    }
    EXPECT_GT(found, 30);
}

TEST(WalletCoinSelectionProperties, RandomDrawAndKnapsackCoverTheirTargets)
{
    FastRandomContext rng{true};
    int srd_found{0};
    int knapsack_found{0};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        RandomPool pool = MakeRandomPool(rng, true);
        // The total can be 0 or negative with such pools, and a draw needs a range of at least 1.
        const CAmount target = 1 + static_cast<CAmount>(rng.randrange(std::max<CAmount>(pool.total, 1)));
        const CAmount change_fee = static_cast<CAmount>(rng.randrange(5000));
        const CAmount change_target = 50000 + static_cast<CAmount>(rng.randrange(50000));
        const int budget = 1000 + static_cast<int>(rng.randrange(30000));

        std::vector<OutputGroup> positive;
        for (const OutputGroup& group : pool.groups) {
            // The random draw gets the positive groups and knapsack all of them, the same split as
            // between the positive-only and mixed lists.
            if (group.GetSelectionAmount() > 0) positive.push_back(group);
        }
        const auto srd = wallet::SelectCoinsRandomDraw(positive, target, change_fee, rng, budget);
        if (srd) {
            ++srd_found;
            ExpectWholeGroups(*srd, positive);
            // The draw does not stop at the bare target; it also leaves room for the change
            // output's fee and the least change of 50,000.
            EXPECT_GE(srd->GetSelectedEffectiveValue(), target + 50000 + change_fee);
            EXPECT_LE(srd->GetWeight(), budget);
        } else if (ErrorText(srd).empty()) {
            // Without weight trouble every group was drawn: together they fell short.
            CAmount total{0};
            for (const OutputGroup& group : positive) total += group.GetSelectionAmount();
            // An empty error text has to mean a lack of funds, counted against the full draw
            // target and not just the payment.
            EXPECT_LT(total, target + 50000 + change_fee);
        } else {
            EXPECT_EQ(ErrorText(srd), MAX_WEIGHT_MESSAGE);
        }

        std::vector<OutputGroup> mixed = pool.groups;
        const auto knapsack = wallet::KnapsackSolver(mixed, target, change_target, rng, budget);
        if (knapsack) {
            ++knapsack_found;
            ExpectWholeGroups(*knapsack, mixed);
            // Only the target is certain. The change target is not, since an exact match leaves no
            // change.
            EXPECT_GE(knapsack->GetSelectedEffectiveValue(), target);
            EXPECT_LE(knapsack->GetWeight(), budget);
        } else if (ErrorText(knapsack).empty()) {
            // Plain failure: no group was too heavy, and all of them together fall short.
            CAmount total{0};
            for (const OutputGroup& group : mixed) {
                // A group heavier than the budget is skipped, and the failure then carries the
                // weight message. With an empty text there can have been none.
                EXPECT_LE(group.m_weight, budget);
                total += group.GetSelectionAmount();
            }
            EXPECT_LT(total, target);
        } else {
            EXPECT_EQ(ErrorText(knapsack), MAX_WEIGHT_MESSAGE);
        }
    }
    // Most checks above apply only to successful results, so both algorithms need a fair number of
    // them.
    EXPECT_GT(srd_found, 30);
    EXPECT_GT(knapsack_found, 30);
}

TEST(WalletCoinSelectionProperties, SameGeneratorStateSameChoice)
{
    FastRandomContext pool_rng{true};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RandomPool pool = MakeRandomPool(pool_rng, true);
        const CAmount target = 1 + pool.total / 2;
        std::vector<OutputGroup> positive;
        for (const OutputGroup& group : pool.groups) {
            if (group.GetSelectionAmount() > 0) positive.push_back(group);
        }
        // Two generators in equal states run side by side. They are not renewed between the
        // algorithms, so knapsack starts where the random draw left off, and a difference there
        // would carry on.
        FastRandomContext rng_a{true};
        FastRandomContext rng_b{true};
        const auto srd_a = wallet::SelectCoinsRandomDraw(positive, target, 100, rng_a, BIG_BUDGET);
        const auto srd_b = wallet::SelectCoinsRandomDraw(positive, target, 100, rng_b, BIG_BUDGET);
        ASSERT_EQ(srd_a.has_value(), srd_b.has_value());
        if (srd_a) {
            EXPECT_EQ(srd_a->GetInputSet(), srd_b->GetInputSet());
        }

        // Each run gets its own copy: the solver may reorder the pool, and a second run on the
        // reordered one would be given different input.
        std::vector<OutputGroup> mixed_a = pool.groups;
        std::vector<OutputGroup> mixed_b = pool.groups;
        const auto knapsack_a = wallet::KnapsackSolver(mixed_a, target, 50000, rng_a, BIG_BUDGET);
        const auto knapsack_b = wallet::KnapsackSolver(mixed_b, target, 50000, rng_b, BIG_BUDGET);
        ASSERT_EQ(knapsack_a.has_value(), knapsack_b.has_value());
        if (knapsack_a) {
            EXPECT_EQ(knapsack_a->GetInputSet(), knapsack_b->GetInputSet());
        }
        // Both pools must end up in the same order, so the reordering too depends on nothing but
        // the generator.
        for (size_t i = 0; i < mixed_a.size(); ++i) EXPECT_EQ(mixed_a[i].m_outputs, mixed_b[i].m_outputs);
        // Equal next values show that both runs used up the same amount of randomness. Extra draws
        // could otherwise stay hidden behind equal results.
        EXPECT_EQ(rng_a.rand64(), rng_b.rand64()); // the same number of draws
    }
}

} // namespace wallet_coinselection_tests

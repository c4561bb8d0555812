// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <crypto/common.h>
#include <interfaces/chain.h>
#include <key.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <test/util/forced_settings.h>
#include <test/util/forwarding_chain.h>
#include <test/util/signing.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <uint256.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_select_inputs_tests {

using wallet::CCoinControl;
using wallet::CoinsByType;
using wallet::COutput;
using wallet::CWallet;
using wallet::EligibilityFilter;
using wallet::GroupLists;
using wallet::OutputGroup;
using wallet::PreselectedCoins;
using wallet::SelectionAlgorithm;
using wallet::SelectionParams;
using wallet::SelectionResult;
using wallet::SelectionStage;

const std::string LONG_CHAIN_ERROR{
    "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected by the mempool"};
const std::string MAX_WEIGHT_ERROR{
    "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs"};
/** Virtual sizes of signed inputs: bech32, ML-DSA-44, ML-DSA-87. */
constexpr int BECH32_INPUT{68};
constexpr int MLDSA44_INPUT{976};
constexpr int MLDSA87_INPUT{1848};

std::string ErrorText(const util::Result<SelectionResult>& result) { return util::ErrorString(result).original; }

std::set<COutPoint> Outpoints(const SelectionResult& result)
{
    std::set<COutPoint> outpoints;
    for (const auto& input : result.GetInputSet()) outpoints.insert(input->outpoint);
    return outpoints;
}

/** The parameters of a build at rate (long-term rate long_term), with the usual change sizes. */
void SetRates(SelectionParams& params, CAmount rate, CAmount long_term)
{
    params.m_effective_feerate = CFeeRate{rate};
    params.m_long_term_feerate = CFeeRate{long_term};
    params.m_discard_feerate = CFeeRate{3000};
    params.m_change_output_size = 31;
    params.m_change_spend_size = BECH32_INPUT;
    params.m_change_fee = params.m_effective_feerate.FeeFor(31);
    params.m_cost_of_change = params.m_discard_feerate.FeeFor(BECH32_INPUT) + params.m_change_fee;
    params.m_min_change_target = wallet::CHANGE_LOWER + params.m_change_fee;
    params.m_min_viable_change = params.m_discard_feerate.FeeFor(BECH32_INPUT) + 1;
    params.m_tx_noinputs_size = 50;
}

/**
 * A descriptor wallet on SQLite attached to an in-process regtest node (through a chain interface
 * that forwards to the node unless a test sets an answer), and the parameters of one build drawn
 * from a deterministic generator. Coins are made directly as outputs of transactions the node does
 * not know (so the pool reports no ancestry for them) unless a test sets their ancestry.
 */
class SelectInputsTest : public ::testing::Test
{
protected:
    /** Sets the pool's package limits, ancestry per transaction and the combined bump fee's failure. */
    class SetAncestryChain : public ForwardingChain
    {
    public:
        using ForwardingChain::ForwardingChain;
        std::optional<std::pair<unsigned int, unsigned int>> package_limits;
        std::map<Txid, std::pair<size_t, size_t>> ancestry;
        bool combined_bump_fails{false};

        void getPackageLimits(unsigned int& ancestors, unsigned int& descendants) override
        {
            if (!package_limits) return m_inner.getPackageLimits(ancestors, descendants);
            std::tie(ancestors, descendants) = *package_limits;
        }
        void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& descendants, size_t* size, CAmount* fees) override
        {
            const auto it{ancestry.find(txid)};
            if (it == ancestry.end()) return m_inner.getTransactionAncestry(txid, ancestors, descendants, size, fees);
            std::tie(ancestors, descendants) = it->second;
        }
        std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& rate) override
        {
            if (combined_bump_fails) return std::nullopt;
            return m_inner.calculateCombinedBumpFee(outpoints, rate);
        }
    };

    SigningContextGuard signing;
    ForcedSettings settings;
    WalletTestNode node;
    SetAncestryChain chain{node.Chain()};
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("select", &chain)};
    FastRandomContext rng{/*fDeterministic=*/true};
    SelectionParams params{rng};
    CCoinControl coin_control;
    uint32_t next_tx{1};

    void SetUp() override
    {
        SetRates(params, 10000, 10000);
        wallet->m_spend_zero_conf_change = true;
    }

    Txid NextTxid()
    {
        uint256 hash;
        WriteLE32(hash.begin(), next_tx++);
        return Txid::FromUint256(hash);
    }

    /** An output of a new transaction at depth, spent as an input of input_bytes, priced at the build's rate. */
    COutput Coin(CAmount value, int depth = 6, bool from_me = false, int input_bytes = BECH32_INPUT,
                 const CScript& script = CScript() << OP_3)
    {
        return COutput{COutPoint{NextTxid(), 0}, CTxOut{value, script}, depth, input_bytes, /*spendable=*/true, /*solvable=*/true,
                       /*safe=*/true, /*time=*/0, from_me, params.m_effective_feerate};
    }

    /** A coin whose transaction the pool reports with these ancestor and descendant counts. */
    COutput UnconfirmedCoin(CAmount value, size_t ancestors, size_t descendants, bool from_me = true)
    {
        COutput coin{Coin(value, /*depth=*/0, from_me)};
        chain.ancestry[coin.outpoint.hash] = {ancestors, descendants};
        return coin;
    }

    util::Result<SelectionResult> Select(CoinsByType& available, CAmount target, const PreselectedCoins& preselected = {})
    {
        LOCK(wallet->cs_wallet);
        return wallet::SelectInputs(*wallet, available, preselected, target, coin_control, params);
    }

    OutputGroup Group(const COutput& coin)
    {
        OutputGroup group{params};
        group.Insert(std::make_shared<COutput>(coin), 0, 0);
        return group;
    }
};

} // namespace wallet_select_inputs_tests

using wallet_select_inputs_tests::SelectInputsTest;

namespace wallet_select_inputs_tests {

TEST_F(SelectInputsTest, PreselectedCoins)
{
    const COutput heavy{Coin(3 * COIN, 6, false, MLDSA87_INPUT)};
    const COutput light{Coin(COIN)};
    PreselectedCoins preselected;
    preselected.Insert(heavy, false);
    preselected.Insert(light, false);
    const CAmount covered{preselected.total_amount};

    CoinsByType available;
    for (int i = 0; i < 5; ++i) available.Add(OutputType::BECH32, Coin(2 * COIN));

    // Covering the target exactly: the preselected coins alone, even when heavier than the budget.
    params.m_max_tx_weight = 1000;
    util::Result<SelectionResult> exact{Select(available, covered, preselected)};
    ASSERT_TRUE(exact) << ErrorText(exact);
    EXPECT_EQ(exact->GetAlgo(), SelectionAlgorithm::MANUAL);
    EXPECT_EQ(Outpoints(*exact), (std::set<COutPoint>{heavy.outpoint, light.outpoint}));
    // Outputs outside any group carry no long-term fee: their whole fee is waste.
    EXPECT_EQ(exact->GetWaste(), heavy.GetFee() + light.GetFee());
    params.m_max_tx_weight.reset();

    // One token short with other inputs forbidden, however rich the wallet.
    coin_control.m_add_inputs = false;
    EXPECT_EQ(ErrorText(Select(available, covered + 1, preselected)),
              "The preselected coins total amount does not cover the transaction target. Please allow other inputs to be "
              "automatically selected or include more coins manually");
    coin_control.m_add_inputs = true;

    // Allowed to add: the automatic selection is merged with the preselected coins.
    util::Result<SelectionResult> merged{Select(available, covered + COIN, preselected)};
    ASSERT_TRUE(merged) << ErrorText(merged);
    EXPECT_NE(merged->GetAlgo(), SelectionAlgorithm::MANUAL);
    EXPECT_TRUE(Outpoints(*merged).contains(heavy.outpoint));
    EXPECT_TRUE(Outpoints(*merged).contains(light.outpoint));
    EXPECT_GE(merged->GetSelectedEffectiveValue(), covered + COIN);

    // The merged inputs must fit the budget (no change output deducted) although the automatic part alone does.
    params.m_max_tx_weight = 4 * params.m_tx_noinputs_size + 4 * (MLDSA87_INPUT + BECH32_INPUT) + 4 * BECH32_INPUT - 1;
    EXPECT_EQ(ErrorText(Select(available, covered + COIN, preselected)),
              "The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the transaction "
              "maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs");
    params.m_max_tx_weight = *params.m_max_tx_weight + 1;
    EXPECT_TRUE(Select(available, covered + COIN, preselected));
    params.m_max_tx_weight.reset();

    // Above the effective total of the available coins: plain insufficient funds.
    const CAmount effective_total{*available.GetEffectiveTotalAmount()};
    util::Result<SelectionResult> short_funds{Select(available, covered + effective_total + 1, preselected)};
    ASSERT_FALSE(short_funds);
    EXPECT_EQ(ErrorText(short_funds), "");
    // With the fee taken from the payments the nominal total counts.
    params.m_subtract_fee_outputs = true;
    EXPECT_TRUE(Select(available, covered + effective_total + 1, preselected));
}

TEST_F(SelectInputsTest, ShuffledOnlyWhenGroupedAndMany)
{
    struct Case {
        size_t coins;
        bool grouped;
        bool shuffled;
    };
    for (const Case& c : {Case{100, true, false}, Case{101, true, true}, Case{101, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.coins << " coins, grouped " << c.grouped);
        params.m_avoid_partial_spends = c.grouped;
        CoinsByType available;
        for (size_t i = 0; i < c.coins; ++i) available.Add(OutputType::BECH32, Coin(COIN));
        const std::vector<COutput> before{available.All()};
        ASSERT_TRUE(Select(available, COIN / 2));
        const std::vector<COutput> after{available.All()};
        ASSERT_EQ(after.size(), before.size());
        bool same_order{true};
        for (size_t i = 0; i < before.size(); ++i) same_order = same_order && before[i].outpoint == after[i].outpoint;
        EXPECT_EQ(same_order, !c.shuffled);
    }
}

TEST_F(SelectInputsTest, GroupsOfOneAddress)
{
    params.m_avoid_partial_spends = true;
    const CScript crowded{CScript() << OP_1}, small{CScript() << OP_2 << OP_2};
    CoinsByType available;
    for (int i = 0; i < 250; ++i) available.Add(OutputType::BECH32, Coin(COIN, 6, false, BECH32_INPUT, crowded));
    for (int i = 0; i < 50; ++i) available.Add(OutputType::BECH32, Coin(COIN, 6, false, BECH32_INPUT, small));
    // A zero-value output is grouped with its address in the full groups only.
    available.Add(OutputType::BECH32, Coin(0, 6, false, BECH32_INPUT, small));

    const EligibilityFilter whole{1, 1, 0, 0, false}, partial{1, 1, 0, 0, true};
    const auto sizes{[](const std::vector<OutputGroup>& groups) {
        std::vector<size_t> out;
        for (const OutputGroup& group : groups) out.push_back(group.m_outputs.size());
        return out;
    }};
    {
        std::vector<OutputGroup> discarded;
        const wallet::GroupsByFilter groups{
            wallet::BuildOutputGroups(*wallet, available, params, {{whole, true}, {partial, true}, {whole, false}}, discarded)};
        ASSERT_EQ(groups.size(), 2U);
        // Keys in script order (the shorter first), each key's groups last-created first.
        EXPECT_EQ(sizes(groups.at(whole).all_types.mixed), (std::vector<size_t>{100, 100, 51}));
        EXPECT_EQ(sizes(groups.at(whole).all_types.positive_only), (std::vector<size_t>{100, 100, 50}));
        EXPECT_EQ(sizes(groups.at(partial).all_types.mixed), (std::vector<size_t>{50, 100, 100, 51}));
        EXPECT_EQ(sizes(groups.at(partial).by_type.at(OutputType::BECH32).positive_only), (std::vector<size_t>{50, 100, 100, 50}));
        EXPECT_TRUE(discarded.empty());
    }
    {
        // Without a filter for partial groups the remainder is left out of both maps.
        std::vector<OutputGroup> discarded;
        const wallet::GroupsByFilter groups{wallet::BuildOutputGroups(*wallet, available, params, {{whole, true}}, discarded)};
        EXPECT_EQ(sizes(discarded), (std::vector<size_t>{50, 50}));
    }

    // Through the ladder: all 250 coins are needed, and the group of 50 is open only from rung 6 on.
    CoinsByType crowded_only;
    for (const COutput& coin : available.All()) {
        if (coin.txout.scriptPubKey == crowded) crowded_only.Add(OutputType::BECH32, coin);
    }
    const CAmount value{210 * COIN};
    wallet->m_spend_zero_conf_change = false;
    CoinsByType copy{crowded_only};
    util::Result<SelectionResult> refused{Select(copy, value)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(ErrorText(refused), "");
    wallet->m_spend_zero_conf_change = true;
    copy = crowded_only;
    util::Result<SelectionResult> taken{Select(copy, value)};
    ASSERT_TRUE(taken) << ErrorText(taken);
    EXPECT_EQ(taken->GetInputSet().size(), 250U);
}

TEST_F(SelectInputsTest, EligibilityLadder)
{
    struct CoinSpec {
        size_t ancestors, descendants;
        bool from_me{true};
    };
    struct Case {
        std::string name;
        std::pair<unsigned int, unsigned int> limits;
        std::vector<CoinSpec> coins;
        //! Index of the coin taken, or none with the error text.
        std::optional<size_t> taken;
        std::string error{};
        bool spend_unconfirmed{true};
        bool include_unsafe{false};
        bool reject_long_chains{true};
    };
    const std::vector<Case> cases{
        {"rung 3 takes two ancestors before three", {25, 25}, {{3, 1}, {2, 1}}, 1},
        {"rung 4 takes four before five", {25, 25}, {{5, 1}, {4, 1}}, 1},
        {"rung 4 at a third of small limits", {9, 25}, {{4, 1}, {3, 1}}, 1},
        {"rung 5 takes half the limit", {25, 25}, {{13, 1}, {12, 1}}, 1},
        {"rung 5 for descendants", {25, 25}, {{1, 13}, {1, 12}}, 1},
        {"rung 6 takes one below the limit", {25, 25}, {{24, 1}}, 0},
        {"the limit itself is a long chain", {25, 25}, {{25, 1}}, std::nullopt, LONG_CHAIN_ERROR},
        {"descendants at the limit too", {25, 25}, {{1, 25}}, std::nullopt, LONG_CHAIN_ERROR},
        {"rung 8 without the rejection", {25, 25}, {{40, 40}}, 0, "", true, false, false},
        {"limits of 0 count as 1", {0, 0}, {{3, 3}}, std::nullopt, LONG_CHAIN_ERROR},
        {"rung 3 is fixed whatever the limits", {0, 0}, {{2, 2}}, 0},
        {"without spending unconfirmed change only confirmed rungs", {25, 25}, {{1, 1}}, std::nullopt, "", false},
        {"an unconfirmed foreign coin needs unsafe inputs", {25, 25}, {{1, 1, false}}, std::nullopt, ""},
        {"rung 7 takes it", {25, 25}, {{1, 1, false}}, 0, "", true, true},
        {"rung 7 stops below the limit too", {25, 25}, {{25, 1, false}}, std::nullopt, LONG_CHAIN_ERROR, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chain.package_limits = c.limits;
        wallet->m_spend_zero_conf_change = c.spend_unconfirmed;
        params.m_include_unsafe_inputs = c.include_unsafe;
        settings.Clear();
        settings.Force("-walletrejectlongchains", c.reject_long_chains);
        CoinsByType available;
        std::vector<COutPoint> outpoints;
        for (const CoinSpec& coin : c.coins) {
            available.Add(OutputType::BECH32, UnconfirmedCoin(COIN, coin.ancestors, coin.descendants, coin.from_me));
            outpoints.push_back(available.coins.at(OutputType::BECH32).back().outpoint);
        }
        util::Result<SelectionResult> result{Select(available, COIN / 2)};
        if (c.taken) {
            ASSERT_TRUE(result) << ErrorText(result);
            EXPECT_EQ(Outpoints(*result), std::set<COutPoint>{outpoints[*c.taken]});
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(ErrorText(result), c.error);
        }
    }
}

TEST_F(SelectInputsTest, DetailedErrorThenLaterRung)
{
    // Spending now costs more than later, so fewer inputs waste less.
    SetRates(params, 10000, 5000);
    // Rung 1 sees only the deep coins: they would pay, but only with more inputs than the budget holds.
    params.m_max_tx_weight = 4 * params.m_tx_noinputs_size + 4 * 31 + 3 * 4 * BECH32_INPUT;
    CoinsByType available;
    for (int i = 0; i < 10; ++i) available.Add(OutputType::BECH32, Coin(COIN, /*depth=*/6));
    CoinsByType without_big{available};
    util::Result<SelectionResult> refused{Select(without_big, 5 * COIN)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(ErrorText(refused), MAX_WEIGHT_ERROR);

    // A shallow coin that pays alone is open from rung 2: the success wins over the remembered error.
    const COutput big{Coin(20 * COIN, /*depth=*/1)};
    available.Add(OutputType::BECH32, big);
    util::Result<SelectionResult> taken{Select(available, 5 * COIN)};
    ASSERT_TRUE(taken) << ErrorText(taken);
    EXPECT_EQ(Outpoints(*taken), std::set<COutPoint>{big.outpoint});
}

TEST_F(SelectInputsTest, MinWeightSearchAboveThreeTimesLongTermRate)
{
    // Two small coins reach the target; one larger coin does so with half the weight.
    for (const auto& [rate, runs] : {std::pair{3000, false}, std::pair{3001, true}}) {
        SCOPED_TRACE(rate);
        SetRates(params, rate, 1000);
        GroupLists lists;
        for (const CAmount value : {4 * COIN, 4 * COIN, 9 * COIN}) {
            const OutputGroup group{Group(Coin(value))};
            lists.positive_only.push_back(group);
            lists.mixed.push_back(group);
        }
        util::Result<SelectionResult> result{wallet::RunSelectionAlgorithms(chain, 79 * COIN / 10, lists, params)};
        ASSERT_TRUE(result) << ErrorText(result);
        EXPECT_EQ(result->GetAlgo() == SelectionAlgorithm::CG, runs);
        if (runs) {
            EXPECT_EQ(result->GetInputSet().size(), 1U);
        }
    }
}

TEST_F(SelectInputsTest, FeeFromPaymentsAndChangeBudget)
{
    // The coin's effective value is the target exactly: a changeless match.
    const COutput coin{Coin(COIN, 6, false, /*input_bytes=*/20)};
    const CAmount exact{coin.GetEffectiveValue()};
    const auto lists_of{[this](const COutput& c) {
        GroupLists lists;
        lists.positive_only.push_back(Group(c));
        lists.mixed.push_back(Group(c));
        return lists;
    }};
    struct Case {
        std::string name;
        bool subtract;
        std::optional<int> max_weight;
        std::optional<SelectionAlgorithm> algo;
        std::string error{};
    };
    // The budget holds the input (80) but not also the change output (124).
    const int tight{4 * params.m_tx_noinputs_size + 100};
    const std::vector<Case> cases{
        {"branch-and-bound finds the match", false, std::nullopt, SelectionAlgorithm::BNB},
        {"with the fee from the payments it never runs", true, std::nullopt, std::nullopt},
        {"a budget without room for change keeps branch-and-bound's result", false, tight, SelectionAlgorithm::BNB},
        {"with the fee from the payments that budget always fails", true, tight, std::nullopt,
         "Maximum transaction weight is too low, can not accommodate change output"},
        {"no room even without inputs", false, 4 * params.m_tx_noinputs_size, std::nullopt,
         "Maximum transaction weight is less than transaction weight without inputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params.m_subtract_fee_outputs = c.subtract;
        params.m_max_tx_weight = c.max_weight;
        GroupLists lists{lists_of(coin)};
        util::Result<SelectionResult> result{wallet::RunSelectionAlgorithms(chain, c.subtract ? COIN : exact, lists, params)};
        if (!c.error.empty()) {
            EXPECT_EQ(ErrorText(result), c.error);
            continue;
        }
        ASSERT_TRUE(result) << ErrorText(result);
        if (c.algo) {
            EXPECT_EQ(result->GetAlgo(), *c.algo);
        } else {
            EXPECT_NE(result->GetAlgo(), SelectionAlgorithm::BNB);
        }
    }
}

TEST_F(SelectInputsTest, TotalsSaturate)
{
    // At a rate near the top of the money range a small held-back coin is worth far less than nothing;
    // with a huge coin beside it the usable total must stay at the top instead of wrapping.
    SetRates(params, 1'000'000'000'000'000, 1000);
    CoinsByType available;
    const COutput huge{Coin(std::numeric_limits<CAmount>::max() - 10, 6)};
    available.Add(OutputType::BECH32, huge);
    const COutput held_back{UnconfirmedCoin(1, 25, 25)};
    available.Add(OutputType::BECH32, held_back);
    ASSERT_LT(held_back.GetEffectiveValue(), -COIN);
    EXPECT_EQ(available.GetTotalAmount(), std::numeric_limits<CAmount>::max() - 9);
    util::Result<SelectionResult> result{Select(available, COIN)};
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(Outpoints(*result), std::set<COutPoint>{huge.outpoint});
}

TEST_F(SelectInputsTest, EnormousClusterEndsSelection)
{
    CoinsByType available;
    available.Add(OutputType::BECH32, UnconfirmedCoin(COIN, 1, 1));
    available.Add(OutputType::BECH32, Coin(COIN, 6));
    chain.combined_bump_fails = true;
    // Confirmed coins alone need no answer from the pool.
    CoinsByType confirmed_only;
    confirmed_only.Add(OutputType::BECH32, Coin(COIN, 6));
    EXPECT_TRUE(Select(confirmed_only, COIN / 2));
    // Needing the unconfirmed coin, the failure is reported at once.
    EXPECT_EQ(ErrorText(Select(available, 3 * COIN / 2)),
              "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.");
}

} // namespace wallet_select_inputs_tests

namespace wallet_select_inputs_tests {

/**
 * A descriptor wallet with bech32 and both ML-DSA receive managers on an in-process regtest node
 * whose first two coinbases pay the wallet and have matured; transactions spending them go through
 * the node's pool into the wallet as unconfirmed.
 */
class SelectFromPoolTest : public ::testing::Test
{
protected:
    SigningContextGuard signing;
    ForcedSettings settings;
    WalletTestNode node;
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("pool", &node.Chain())};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(4), false, 10)};
    wallet::DescriptorScriptPubKeyMan& mldsa87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(4))};
    wallet::DescriptorScriptPubKeyMan& mldsa44{managers.Add(OutputType::MLDSA44, WalletTestRootKey(4))};
    FastRandomContext rng{/*fDeterministic=*/true};
    SelectionParams params{rng};
    CCoinControl coin_control;
    std::vector<CScript> scripts;
    //! The two matured coinbase outputs and their value.
    std::vector<COutPoint> coinbases;
    CAmount coinbase_value{0};

    void SetUp() override
    {
        SetRates(params, 10000, 10000);
        wallet->m_spend_zero_conf_change = true;
        const auto spks{bech32.GetScriptPubKeys()};
        scripts.assign(spks.begin(), spks.end());
        std::sort(scripts.begin(), scripts.end());
        ASSERT_TRUE(node.Mine(2, scripts[0]));
        ASSERT_TRUE(node.Mine(COINBASE_MATURITY + 1, WalletTestForeignScript(0x22)));
        LOCK(wallet->cs_wallet);
        wallet->SetLastBlockProcessedInMem(node.Tip()->nHeight, node.Tip()->GetBlockHash());
        for (int height : {1, 2}) {
            const CBlock block{node.ReadBlock(*node.At(height))};
            const CTransactionRef& coinbase{block.vtx[0]};
            ASSERT_EQ(coinbase->vout[0].scriptPubKey, scripts[0]);
            coinbase_value = coinbase->vout[0].nValue;
            coinbases.emplace_back(coinbase->GetHash(), 0);
            ASSERT_NE(wallet->AddToWallet(coinbase, wallet::TxStateConfirmed{block.GetHash(), height, 0}), nullptr);
        }
    }

    /** Signs a transaction spending the wallet's outpoints into outputs, sends it to the pool and records it. */
    CTransactionRef Send(const std::vector<COutPoint>& spends, const std::vector<std::pair<CScript, CAmount>>& outputs)
    {
        CMutableTransaction mtx{*WalletTestTx(spends, outputs)};
        LOCK(wallet->cs_wallet);
        EXPECT_TRUE(wallet->SignTransaction(mtx));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        EXPECT_TRUE(node.AddToMempool(tx));
        EXPECT_NE(wallet->AddToWallet(tx, wallet::TxStateInMempool{}), nullptr);
        return tx;
    }

    /** The available coins at the build's rate, only those paying keep when it is given. */
    CoinsByType List(const std::set<CScript>& keep = {})
    {
        LOCK(wallet->cs_wallet);
        const CoinsByType listed{wallet::ListAvailableCoins(*wallet, &coin_control, params.m_effective_feerate)};
        CoinsByType kept;
        for (const auto& [type, coins] : listed.coins) {
            for (const COutput& coin : coins) {
                if (keep.empty() || keep.contains(coin.txout.scriptPubKey)) kept.Add(type, coin);
            }
        }
        return kept;
    }

    util::Result<SelectionResult> Select(CoinsByType& available, CAmount target)
    {
        LOCK(wallet->cs_wallet);
        return wallet::SelectInputs(*wallet, available, PreselectedCoins{}, target, coin_control, params);
    }
};

TEST_F(SelectFromPoolTest, SharedParentBumpFeeCountedOnce)
{
    // A parent paying little, with two outputs to the wallet; spending both at a higher rate bumps it once.
    const CAmount low_fee{300};
    const CTransactionRef parent{Send({coinbases[0]}, {{scripts[1], 10 * COIN}, {scripts[2], 10 * COIN},
                                                       {scripts[3], coinbase_value - 20 * COIN - low_fee}})};
    SetRates(params, 20000, 20000);
    CoinsByType available{List({scripts[1], scripts[2]})};
    ASSERT_EQ(available.Size(), 2U);
    const std::vector<COutput> coins{available.All()};
    const std::vector<COutPoint> both{coins[0].outpoint, coins[1].outpoint};
    const std::optional<CAmount> combined{node.Chain().calculateCombinedBumpFee(both, params.m_effective_feerate)};
    ASSERT_TRUE(combined);
    // Each output carries the parent's whole bump fee.
    EXPECT_GT(coins[0].ancestor_bump_fees, 0);
    EXPECT_EQ(coins[0].ancestor_bump_fees, coins[1].ancestor_bump_fees);
    EXPECT_EQ(*combined, coins[0].ancestor_bump_fees);

    util::Result<SelectionResult> result{Select(available, 15 * COIN)};
    ASSERT_TRUE(result) << ErrorText(result);
    EXPECT_EQ(Outpoints(*result), (std::set<COutPoint>{both.begin(), both.end()}));
    // The over-count is the discount: the selection pays the combined bump fee once.
    EXPECT_EQ(result->GetTotalBumpFees(), *combined);
    EXPECT_EQ(result->GetSelectedEffectiveValue(), coins[0].GetEffectiveValue() + coins[1].GetEffectiveValue() + *combined);
}

TEST_F(SelectFromPoolTest, LongChainsWithGroupedCoins)
{
    // Change at the end of 25 unconfirmed transactions: too long for every rung while long chains are refused.
    const CAmount fee{1000};
    COutPoint tip_of_chain{coinbases[0]};
    CAmount value{coinbase_value};
    for (int i = 0; i < 25; ++i) {
        value -= fee;
        tip_of_chain = COutPoint{Send({tip_of_chain}, {{scripts[5], value}})->GetHash(), 0};
    }
    params.m_avoid_partial_spends = true;
    CoinsByType available{List()};
    ASSERT_EQ(available.Size(), 2U);

    // The confirmed coinbase pays: the held-back change is counted once, not once per grouping.
    util::Result<SelectionResult> paid{Select(available, coinbase_value / 2)};
    ASSERT_TRUE(paid) << ErrorText(paid);
    EXPECT_EQ(Outpoints(*paid), std::set<COutPoint>{coinbases[1]});

    // Only the change would make up the rest.
    available = List();
    EXPECT_EQ(ErrorText(Select(available, coinbase_value + COIN)), LONG_CHAIN_ERROR);
    // Beyond what both hold: plain insufficient funds.
    available = List();
    util::Result<SelectionResult> beyond{Select(available, 2 * coinbase_value)};
    ASSERT_FALSE(beyond);
    EXPECT_EQ(ErrorText(beyond), "");

    // Accepting long chains opens the last rung.
    settings.Force("-walletrejectlongchains", false);
    available = List();
    util::Result<SelectionResult> both{Select(available, coinbase_value + COIN)};
    ASSERT_TRUE(both) << ErrorText(both);
    EXPECT_EQ(Outpoints(*both), (std::set<COutPoint>{coinbases[1], tip_of_chain}));
}

TEST_F(SelectFromPoolTest, OutputTypesCombinedOnlyWhenNoneAlonePays)
{
    // Three confirmed coins of 3 COIN, one per kind, in wallet transactions the node does not know.
    const std::vector<std::pair<OutputType, CScript>> kinds{{OutputType::BECH32, scripts[7]},
                                                            {OutputType::MLDSA87, WalletTestManagers::AnyScript(mldsa87)},
                                                            {OutputType::MLDSA44, WalletTestManagers::AnyScript(mldsa44)}};
    std::set<CScript> kind_scripts;
    {
        LOCK(wallet->cs_wallet);
        for (const auto& [type, script] : kinds) {
            kind_scripts.insert(script);
            const CTransactionRef tx{WalletTestTx({WalletTestForeignOutpoint(static_cast<unsigned char>(static_cast<int>(type) + 1))}, {{script, 3 * COIN}})};
            ASSERT_NE(wallet->AddToWallet(tx, wallet::TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight - 5, 1}), nullptr);
        }
    }
    // Spending now costs more than later, so the lighter kind wins among single-kind answers.
    SetRates(params, 20000, 5000);
    const auto kinds_of{[](const SelectionResult& result) {
        std::set<CScript> spent;
        for (const auto& input : result.GetInputSet()) spent.insert(input->txout.scriptPubKey);
        return spent;
    }};
    CoinsByType available{List(kind_scripts)};
    ASSERT_EQ(available.coins.size(), 3U);
    EXPECT_EQ(available.coins.at(OutputType::MLDSA87).front().input_bytes, MLDSA87_INPUT);
    EXPECT_EQ(available.coins.at(OutputType::MLDSA44).front().input_bytes, MLDSA44_INPUT);

    util::Result<SelectionResult> single{Select(available, 2 * COIN)};
    ASSERT_TRUE(single) << ErrorText(single);
    EXPECT_EQ(kinds_of(*single), std::set<CScript>{kinds[0].second});

    available = List(kind_scripts);
    util::Result<SelectionResult> mixed{Select(available, 5 * COIN)};
    ASSERT_TRUE(mixed) << ErrorText(mixed);
    EXPECT_GE(kinds_of(*mixed).size(), 2U);

    // The same groups without mixing allowed (as at the first rung): no answer.
    available = List(kind_scripts);
    std::vector<OutputGroup> discarded;
    wallet::GroupsByFilter groups{wallet::BuildOutputGroups(*wallet, available, params, {{EligibilityFilter{1, 6, 0, 0, false}, false}},
                                                            discarded)};
    ASSERT_EQ(groups.size(), 1U);
    util::Result<SelectionResult> unmixed{wallet::SelectByOutputType(node.Chain(), 5 * COIN, groups.begin()->second, params, false)};
    ASSERT_FALSE(unmixed);
    EXPECT_EQ(ErrorText(unmixed), "");
}

} // namespace wallet_select_inputs_tests

// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/solver.h>
#include <test/util/signing.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <uint256.h>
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
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet_spend_coins_tests {

using wallet::CCoinControl;
using wallet::CoinListFilter;
using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;

/** The height the wallet has processed: deep enough for mature coinbases. */
constexpr int WALLET_HEIGHT{200};

// Pays to a key hash made of twenty equal bytes, which belongs to no key the fixture generates, so
// the wallet has no claim on such outputs. A different fill gives a different script.
CScript Foreign(unsigned char fill) { return ScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, fill)}}); }

// Flattens a listing to a plain set, dropping type and order, so the tests can compare results
// without depending on the order in which the wallet visits its transactions.
std::set<COutPoint> Outpoints(const wallet::CoinsByType& coins)
{
    std::set<COutPoint> outpoints;
    for (const wallet::COutput& coin : coins.All()) outpoints.insert(coin.outpoint);
    return outpoints;
}

/**
 * A descriptor wallet on an in-process regtest chain, with bech32, legacy and both ML-DSA receive
 * managers and a bech32 change manager; its last processed block is said to be at WALLET_HEIGHT so
 * that coinbases can be mature.
 */
class SpendCoinsTest : public ::testing::Test
{
protected:
    // Members are built in the order written and destroyed in reverse, and that order matters
    // here: the wallet needs the node's chain and the directory, and the managers need the wallet.
    // Moving one of them up would use something not yet constructed.
    SigningContextGuard signing;
    WalletTestNode node{/*blocks=*/2};
    WalletTestDir dir;
    // MakeWallet runs while the fixture is still being constructed, so it may touch only the
    // members above this one. The script map and the input counter further down do not exist yet
    // at this point.
    std::unique_ptr<CWallet> wallet{MakeWallet()};
    WalletTestManagers managers{*wallet};
    // The tests index this manager's scripts up to 19, so it has to start out with at least 20 of
    // them; a smaller number would make ScriptOf fail.
    DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(1), false, 20)};
    DescriptorScriptPubKeyMan& legacy{managers.Add(OutputType::LEGACY, WalletTestRootKey(1))};
    DescriptorScriptPubKeyMan& mldsa87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(1))};
    DescriptorScriptPubKeyMan& mldsa44{managers.Add(OutputType::MLDSA44, WalletTestRootKey(1))};
    // Shares root key and output type with the bech32 receive manager but is internal, so its
    // scripts differ while its coins are filed under the same type.
    DescriptorScriptPubKeyMan& change{managers.Add(OutputType::BECH32, WalletTestRootKey(1), /*internal=*/true)};
    //! Spent outpoints of fabricated inputs: each new transaction gets a fresh one.
    unsigned char next_foreign_input{1};
    //! Each manager's scripts as first seen: paying a script tops the manager up with new ones.
    std::map<const DescriptorScriptPubKeyMan*, std::vector<CScript>> m_scripts;

    // Takes the snapshot of the five managers' scripts before a test adds its first transaction.
    // Were it left to the first use, a payment could already have enlarged a manager's set, and
    // the same index could then name a different script.
    void SetUp() override
    {
        for (const DescriptorScriptPubKeyMan* spkm : {&bech32, &legacy, &mldsa87, &mldsa44, &change}) ScriptOf(*spkm, 0);
    }

    /** The i-th smallest script of a manager when it was first asked about. */
    CScript ScriptOf(const DescriptorScriptPubKeyMan& spkm, size_t i)
    {
        // A later call finds the existing entry and skips the fill, which keeps an index tied to
        // one script for the whole test. Managers that a test adds itself get their snapshot here,
        // on first use.
        auto [it, inserted]{m_scripts.try_emplace(&spkm)};
        if (inserted) {
            const auto scripts{spkm.GetScriptPubKeys()};
            it->second.assign(scripts.begin(), scripts.end());
        }
        // The expectation records a bad index but does not stop, so the checked at() below is what
        // ends the call, with an exception instead of a read past the end.
        EXPECT_LT(i, it->second.size());
        return it->second.at(i);
    }

    std::unique_ptr<CWallet> MakeWallet()
    {
        auto made{dir.MakeWallet("w", &node.Chain())};
        LOCK(made->cs_wallet);
        // The hash is that of the node's real tip, but the height is not: the node starts with two
        // mined blocks while the wallet believes it is at 200. Depths in these tests therefore
        // follow from WALLET_HEIGHT and not from the node's chain.
        made->SetLastBlockProcessedInMem(WALLET_HEIGHT, node.Tip()->GetBlockHash());
        return made;
    }

    /** A state confirmed at the given depth. */
    wallet::TxState AtDepth(int depth)
    {
        // Inverts depth = WALLET_HEIGHT - height + 1: depth 1 is height 200 and depth 150 is
        // height 51. The block hash is the tip's whatever the height, so the height alone carries
        // the depth.
        return wallet::TxStateConfirmed{node.Tip()->GetBlockHash(), WALLET_HEIGHT - depth + 1, 1};
    }

    /**
     * Records a transaction paying the outputs, spending the given outpoints (a foreign one when none),
     * with the value map entries; its txid.
     */
    Txid AddTx(const std::vector<CTxOut>& outputs, const wallet::TxState& state, std::vector<COutPoint> spends = {},
               const std::map<std::string, std::string>& map_value = {})
    {
        CMutableTransaction mtx;
        // Without a fresh outpoint, two calls with equal outputs would build the same txid, and
        // calls with different outputs would conflict by spending the same coin. The counter is a
        // single byte, so it would repeat after 256 values.
        if (spends.empty()) spends.emplace_back(Txid::FromUint256(uint256{next_foreign_input++}), 0);
        for (const COutPoint& outpoint : spends) mtx.vin.emplace_back(outpoint);
        mtx.vout = outputs;
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        // Runs on the wallet's entry for the transaction and writes markers such as replaces_txid
        // into it. The return value reports whether the entry was changed, hence false when there
        // was nothing to write.
        const auto fill{[&map_value](wallet::CWalletTx& wtx, bool) {
            for (const auto& [key, value] : map_value) wtx.mapValue[key] = value;
            return !map_value.empty();
        }};
        EXPECT_NE(wallet->AddToWallet(tx, state, fill), nullptr);
        return tx->GetHash();
    }

    /** A coinbase paying script at the given depth. */
    Txid AddCoinbase(const CScript& script, int depth)
    {
        CMutableTransaction mtx;
        // A single input with a null outpoint is what makes a transaction a coinbase, and so
        // subject to the maturity rule.
        mtx.vin.emplace_back(COutPoint{});
        // The null outpoint is the same in each coinbase, so the counter goes into the script
        // instead; otherwise two coinbases paying one script would share a txid.
        mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>{next_foreign_input++, 1} << OP_0;
        mtx.vout.emplace_back(50 * COIN, script);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        EXPECT_NE(wallet->AddToWallet(tx, AtDepth(depth)), nullptr);
        return tx->GetHash();
    }

    // Lists without a fee rate, so the coins carry no effective value and just the choice of
    // outputs is tested. Takes the wallet lock itself.
    std::set<COutPoint> List(const CCoinControl* control, const CoinListFilter& filter = {})
    {
        LOCK(wallet->cs_wallet);
        return Outpoints(wallet::ListAvailableCoins(*wallet, control, std::nullopt, filter));
    }

    /** One listing: the outpoints a coin control (may be null) and filter give. */
    struct ListCase {
        const char* name;
        // Not owned: the control has to outlive the case. The filter below is held by value, so
        // changing the original after the case is built has no effect.
        const CCoinControl* control;
        CoinListFilter filter;
        std::set<COutPoint> listed;
    };
    // Runs the cases in turn against the same wallet state. A mismatch is reported under the
    // case's name and the remaining cases still run.
    void ExpectListings(const std::vector<ListCase>& cases)
    {
        for (const ListCase& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(List(c.control, c.filter), c.listed);
        }
    }
};

} // namespace wallet_spend_coins_tests

using wallet_spend_coins_tests::SpendCoinsTest;

// Exercises the container on hand-made outputs, with no wallet behind it: sums, order by type,
// saturation and shuffling. The steps build on each other, so the counts at the end include the
// outputs added at the start.
TEST(CoinsByType, TotalsAndOrder)
{
    const COutPoint a{Txid::FromUint256(uint256{1}), 0}, b{Txid::FromUint256(uint256{2}), 0};
    const CScript script{CScript() << OP_1};
    wallet::CoinsByType coins;
    EXPECT_EQ(coins.GetEffectiveTotalAmount(), 0);
    // Added under mldsa44 first, then legacy: listed in type order all the same.
    coins.Add(OutputType::MLDSA44, wallet::COutput{a, CTxOut{5000, script}, 1, 100, true, true, true, 0, false, CFeeRate{1000}});
    // Size -1 and no fee rate: this output adds 7000 to the plain total and nothing to the
    // effective one. The sums become 5000 + 7000 = 12000, and 5000 less the fee for 100 bytes at
    // 1000 per 1000 bytes, which is 4900.
    coins.Add(OutputType::LEGACY, wallet::COutput{b, CTxOut{7000, script}, 1, -1, true, false, true, 0, false});
    EXPECT_EQ(coins.Size(), 2U);
    EXPECT_EQ(coins.GetTotalAmount(), 12000);
    // Only the output made with a fee rate carries an effective value.
    EXPECT_EQ(coins.GetEffectiveTotalAmount(), 4900);
    const std::vector<wallet::COutput> all{coins.All()};
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].outpoint, b);
    EXPECT_EQ(all[1].outpoint, a);

    // Totals saturate rather than wrap.
    const CAmount huge{std::numeric_limits<CAmount>::max() - 1};
    // Both sums would pass the maximum. The plain one is 12000 + max - 1; the effective one is
    // 4900 + (max - 1 - 100), or max + 4799. Signed overflow is undefined in C++, so the container
    // has to clamp before it adds.
    coins.Add(OutputType::BECH32, wallet::COutput{a, CTxOut{huge, script}, 1, 100, true, true, true, 0, false, CFeeRate{1000}});
    EXPECT_EQ(coins.GetTotalAmount(), std::numeric_limits<CAmount>::max());
    EXPECT_EQ(coins.GetEffectiveTotalAmount(), std::numeric_limits<CAmount>::max());

    // Shuffling keeps every output under its type.
    FastRandomContext rng{/*fDeterministic=*/true};
    // Twenty outputs join the huge one, giving 21 under BECH32. With one legacy and one mldsa44
    // output from before, the container holds 23.
    for (int i = 0; i < 20; ++i) {
        coins.Add(OutputType::BECH32, wallet::COutput{COutPoint{Txid::FromUint256(uint256{static_cast<unsigned char>(10 + i)}), 0},
                                                      CTxOut{1, script}, 1, 1, true, true, true, 0, false});
    }
    coins.Shuffle(rng);
    EXPECT_EQ(coins.coins.at(OutputType::BECH32).size(), 21U);
    EXPECT_EQ(coins.coins.at(OutputType::LEGACY).size(), 1U);
    EXPECT_EQ(coins.Size(), 23U);
}

// Gives the wallet one transaction for each fate a transaction can have here, each paying its own
// script, then checks which survive under several coin controls and filters.
TEST_F(SpendCoinsTest, TransactionSkipRules)
{
    using namespace wallet_spend_coins_tests;
    const auto pay{[&](size_t i) { return std::vector<CTxOut>{CTxOut{COIN, ScriptOf(bech32, i)}}; }};
    const Txid confirmed{AddTx(pay(1), AtDepth(1))};
    const Txid deep{AddTx(pay(2), AtDepth(150))};
    // A coinbase needs more than 100 confirmations before it can be spent, so depth 1 is immature
    // and the next one, at depth 101, is just mature.
    const Txid immature{AddCoinbase(ScriptOf(bech32, 3), 1)};
    const Txid mature{AddCoinbase(ScriptOf(bech32, 4), 101)};
    const Txid conflicted{AddTx(pay(5), wallet::TxStateBlockConflicted{node.Tip()->GetBlockHash(), WALLET_HEIGHT})};
    const Txid inactive{AddTx(pay(6), wallet::TxStateInactive{})};
    const Txid foreign_unconfirmed{AddTx(pay(7), wallet::TxStateInMempool{})};
    // Own unconfirmed spends of confirmed coins: trusted unless replacing.
    const Txid parent{AddTx({CTxOut{COIN, ScriptOf(bech32, 8)}, CTxOut{COIN, ScriptOf(bech32, 9)}, CTxOut{COIN, ScriptOf(bech32, 13)}},
                            AtDepth(2))};
    // The three mempool spends take one parent output each, so they do not conflict with one
    // another. They also use the parent up, which is why none of its outputs appears in the
    // expected sets although it is confirmed.
    const Txid own{AddTx(pay(10), wallet::TxStateInMempool{}, {{parent, 0}})};
    // The marker needs some txid as its value, and the parent's is used for convenience; the
    // parent is not really what is being replaced.
    const Txid replacing{AddTx(pay(11), wallet::TxStateInMempool{}, {{parent, 1}}, {{"replaces_txid", parent.GetHex()}})};
    const Txid replaced{AddTx(pay(14), wallet::TxStateInMempool{}, {{parent, 2}}, {{"replaced_by_txid", parent.GetHex()}})};
    // Carries the same marker as the previous one but is confirmed. It is expected among the
    // default coins, since the marker counts against a transaction only while it is unconfirmed.
    const Txid replaced_confirmed{AddTx(pay(12), AtDepth(1), {}, {{"replaced_by_txid", parent.GetHex()}})};

    const auto at{[](const Txid& txid) { return COutPoint{txid, 0}; }};
    const CCoinControl defaults;
    CCoinControl unsafe;
    unsafe.m_include_unsafe = true;
    CCoinControl depth_range;
    // The depths on offer are 0, 1, 101 and 150, so a range of 2 to 149 leaves just the mature
    // coinbase. The parent at depth 2 is inside the range too, but spent.
    depth_range.m_min_conf = 2;
    depth_range.m_max_conf = 149;
    CCoinControl exact_depth;
    exact_depth.m_min_conf = 150;
    exact_depth.m_max_conf = 150;
    CoinListFilter with_immature;
    with_immature.include_immature_coinbase = true;

    const std::set<COutPoint> safe{at(confirmed), at(deep), at(mature), at(own), at(replaced_confirmed)};
    std::set<COutPoint> with_unsafe{safe};
    with_unsafe.insert({at(foreign_unconfirmed), at(replacing), at(replaced)});
    std::set<COutPoint> plus_immature{safe};
    plus_immature.insert(at(immature));
    ExpectListings({
        {"no coin control", nullptr, {}, safe},
        {"default coin control", &defaults, {}, safe},
        // Conflicted and unconfirmed transactions outside the mempool stay out whatever is allowed.
        {"unsafe included", &unsafe, {}, with_unsafe},
        {"immature coinbase included", nullptr, with_immature, plus_immature},
        {"depth 2 to 149", &depth_range, {}, {at(mature)}},
        {"depth 150 only", &exact_depth, {}, {at(deep)}},
    });
    (void)conflicted;
    (void)inactive;

    // The listed facts: depth, safety, origin.
    LOCK(wallet->cs_wallet);
    for (const wallet::COutput& coin : wallet::ListAvailableCoins(*wallet, &unsafe).All()) {
        SCOPED_TRACE(coin.ToString());
        const Txid& txid{coin.outpoint.hash};
        // These three spend the parent's outputs, which belong to the wallet, and so count as
        // coming from it. Origin alone does not make a coin safe: two of them carry a replacement
        // marker and are flagged unsafe below.
        const bool ours{txid == own || txid == replacing || txid == replaced};
        EXPECT_EQ(coin.depth == 0, ours || txid == foreign_unconfirmed);
        EXPECT_EQ(coin.safe, txid != replacing && txid != replaced && txid != foreign_unconfirmed);
        EXPECT_EQ(coin.from_me, ours);
        EXPECT_TRUE(coin.spendable);
        EXPECT_TRUE(coin.solvable);
        // A witness key hash input has 41 bytes outside the witness, weighing 164, and a witness
        // of 107 with a 71-byte signature. That is 271 weight units, rounded up to 68 virtual
        // bytes.
        EXPECT_EQ(coin.input_bytes, 68);
    }
}

TEST_F(SpendCoinsTest, ReplacementIsSafeOnceConfirmed)
{
    using namespace wallet_spend_coins_tests;
    const Txid parent{AddTx({CTxOut{COIN, ScriptOf(bech32, 0)}}, AtDepth(3))};
    const Txid replacing{AddTx({CTxOut{COIN / 2, ScriptOf(bech32, 1)}}, wallet::TxStateInMempool{}, {{parent, 0}},
                               {{"replaces_txid", uint256{9}.GetHex()}})};
    // Nothing remains: the parent's output is spent, even if just by a mempool transaction, and
    // the spending transaction is held back by its marker.
    EXPECT_TRUE(List(nullptr).empty());
    // Confirmation makes it safe again.
    wallet->AddToWallet(WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(replacing)->m_tx), AtDepth(1));
    // The second AddToWallet passed no callback, so it did not touch the marker; the new confirmed
    // state is what brings the coin back.
    EXPECT_EQ(List(nullptr), (std::set<COutPoint>{{replacing, 0}}));
}

// Puts one obstacle on each of several outputs of a single transaction, so that a listing shows
// which obstacles applied. An output's place in the vector is its index in the outpoint.
TEST_F(SpendCoinsTest, OutputSkipRules)
{
    using namespace wallet_spend_coins_tests;
    const std::vector<CTxOut> outputs{
        {1000, ScriptOf(bech32, 0)},  // 0
        {2000, ScriptOf(bech32, 1)},  // 1
        {3000, ScriptOf(legacy, 0)},  // 2
        {4000, Foreign(7)},           // 3
        {5000, ScriptOf(mldsa87, 0)}, // 4
        {6000, ScriptOf(bech32, 2)},  // 5: its address gets used
        {7000, ScriptOf(bech32, 3)},  // 6: spent below
        {0, ScriptOf(bech32, 4)},     // 7: below the least amount
    };
    const Txid txid{AddTx(outputs, AtDepth(6))};
    const auto at{[&txid](uint32_t n) { return COutPoint{txid, n}; }};
    // Spends output 6 and pays a foreign script, so it removes one coin without adding another
    // that the cases would have to name.
    AddTx({CTxOut{6500, Foreign(8)}}, AtDepth(5), {at(6)});
    {
        LOCK(wallet->cs_wallet);
        wallet::WalletBatch batch{wallet->GetDatabase()};
        CTxDestination used;
        ASSERT_TRUE(ExtractDestination(ScriptOf(bech32, 2), used));
        // Marks the address as used while the wallet's avoid-reuse flag is still off. Output 5
        // therefore stays listed in the cases below and disappears only once the flag is set.
        ASSERT_TRUE(wallet->SetAddressUsed(batch, used, true));
        wallet->LockCoin(at(1));
    }

    CCoinControl preselected;
    // A coin the user has already picked is left out of the listing, so that it is not offered a
    // second time.
    preselected.Select(at(0));
    CCoinControl segwit_only;
    segwit_only.m_segwit_inputs_only = true;
    CoinListFilter bounds;
    bounds.min_amount = 2000;
    bounds.max_amount = 5000;
    CoinListFilter locked_too;
    locked_too.skip_locked = false;
    CoinListFilter zero_too;
    zero_too.min_amount = 0;

    // Output 1 is locked, so it shows up in just one case, even though its 2000 also meets the
    // lower amount bound. The segwit case drops the legacy output 2 but keeps the ML-DSA output 4.
    ExpectListings({
        {"defaults", nullptr, {}, {at(0), at(2), at(4), at(5)}},
        // Amounts equal to the bounds are kept.
        {"amount bounds", nullptr, bounds, {at(2), at(4)}},
        {"zero amounts", nullptr, zero_too, {at(0), at(2), at(4), at(5), at(7)}},
        {"preselected left out", &preselected, {}, {at(2), at(4), at(5)}},
        {"locked listed", nullptr, locked_too, {at(0), at(1), at(2), at(4), at(5)}},
        {"segwit inputs only", &segwit_only, {}, {at(0), at(4), at(5)}},
    });

    // With the wallet's avoid-reuse flag a used address is listed only when a coin control allows it.
    wallet->SetWalletFlag(wallet::WALLET_FLAG_AVOID_ADDRESS_REUSE);
    CCoinControl reuse;
    reuse.m_avoid_reuse = false;
    CCoinControl avoid;
    avoid.m_avoid_reuse = true;
    // With the flag set, having no coin control at all works like one that asks to avoid reuse:
    // output 5 is left out in both.
    EXPECT_EQ(List(nullptr), (std::set<COutPoint>{at(0), at(2), at(4)}));
    EXPECT_EQ(List(&avoid), (std::set<COutPoint>{at(0), at(2), at(4)}));
    EXPECT_EQ(List(&reuse), (std::set<COutPoint>{at(0), at(2), at(4), at(5)}));
}

// Checks type, input size, fee and effective value together, with one output per receive type plus
// one on a change script, which is filed with the bech32 coins.
TEST_F(SpendCoinsTest, OutputTypesAndSizes)
{
    using namespace wallet_spend_coins_tests;
    const Txid txid{AddTx({{1000, ScriptOf(bech32, 0)}, {2000, ScriptOf(legacy, 0)}, {3000, ScriptOf(mldsa87, 0)},
                           {4000, ScriptOf(mldsa44, 0)}, {5000, ScriptOf(change, 0)}},
                          AtDepth(1))};
    LOCK(wallet->cs_wallet);
    const wallet::CoinsByType coins{wallet::ListAvailableCoins(*wallet, nullptr, CFeeRate{2000})};
    struct Expected {
        OutputType type;
        std::vector<uint32_t> outputs;
        int input_bytes;
    };
    // The key hash sizes differ because a legacy signature sits outside the witness and gets no
    // discount. The ML-DSA sizes consist mostly of signature and public key, even at the witness
    // discount.
    const std::vector<Expected> expected{
        {OutputType::LEGACY, {1}, 148},
        {OutputType::BECH32, {0, 4}, 68},
        {OutputType::MLDSA87, {2}, 1848},
        {OutputType::MLDSA44, {3}, 976},
    };
    // Equal sizes, together with the lookups in the loop, mean that no further type is present,
    // not even with an empty list.
    EXPECT_EQ(coins.coins.size(), expected.size());
    for (const Expected& e : expected) {
        SCOPED_TRACE(FormatOutputType(e.type));
        ASSERT_TRUE(coins.coins.contains(e.type));
        std::set<uint32_t> listed;
        for (const wallet::COutput& coin : coins.coins.at(e.type)) {
            listed.insert(coin.outpoint.n);
            EXPECT_EQ(coin.input_bytes, e.input_bytes);
            // At 2000 per 1000 bytes a 68-byte input costs 136, leaving 864 of the first output's
            // 1000. The MLDSA87 input costs 3696 for an output of 3000, an effective value of
            // -696: the listing keeps coins that cost more than they bring.
            EXPECT_EQ(coin.GetFee(), CFeeRate{2000}.FeeFor(e.input_bytes));
            EXPECT_EQ(coin.GetEffectiveValue(), coin.txout.nValue - coin.GetFee());
            EXPECT_EQ(coin.ancestor_bump_fees, 0);
        }
        EXPECT_EQ(listed, std::set<uint32_t>(e.outputs.begin(), e.outputs.end()));
    }
    (void)txid;
}

// Covers script hashes, where the type depends on what is wrapped: a witness program inside sh()
// counts as P2SH_SEGWIT, while sh() around a plain key hash counts as LEGACY.
TEST_F(SpendCoinsTest, ScriptHashTypes)
{
    using namespace wallet_spend_coins_tests;
    const std::string xprv{EncodeExtendedKey(WalletTestRootKey(2))};
    DescriptorScriptPubKeyMan& wrapped{managers.AddText("sh(wpkh(" + xprv + "/1/*))")};
    DescriptorScriptPubKeyMan& native{managers.AddText("wsh(pkh(" + xprv + "/2/*))")};
    DescriptorScriptPubKeyMan& wrapped_script{managers.AddText("sh(wsh(pkh(" + xprv + "/3/*)))")};
    DescriptorScriptPubKeyMan& plain_script{managers.AddText("sh(pkh(" + xprv + "/4/*))")};
    // The first ScriptOf call for these new managers happens while the outputs are being built,
    // before the payment is recorded, so their snapshots are taken in time.
    const Txid txid{AddTx({{1000, ScriptOf(wrapped, 0)}, {2000, ScriptOf(native, 0)}, {3000, ScriptOf(wrapped_script, 0)},
                           {4000, ScriptOf(plain_script, 0)}},
                          AtDepth(1))};
    LOCK(wallet->cs_wallet);
    const wallet::CoinsByType coins{wallet::ListAvailableCoins(*wallet)};
    // Keyed by output index, so the comparison covers both that each output is listed and which
    // type it was filed under.
    std::map<uint32_t, OutputType> types;
    for (const auto& [type, list] : coins.coins) {
        for (const wallet::COutput& coin : list) {
            EXPECT_EQ(coin.outpoint.hash, txid);
            EXPECT_TRUE(coin.solvable);
            types.emplace(coin.outpoint.n, type);
        }
    }
    // A native witness script hash is not filed with the witness key hashes.
    const std::map<uint32_t, OutputType> expected{
        {0, OutputType::P2SH_SEGWIT}, {1, OutputType::UNKNOWN}, {2, OutputType::P2SH_SEGWIT}, {3, OutputType::LEGACY}};
    EXPECT_EQ(types, expected);
}

// Eight coins of equal amount make the result independent of the order in which the wallet visits
// them: whichever come first, the count and the total are the same.
TEST_F(SpendCoinsTest, ListingStopsAtCountOrSum)
{
    using namespace wallet_spend_coins_tests;
    for (size_t i = 0; i < 4; ++i) AddTx({{1000, ScriptOf(bech32, i)}, {1000, ScriptOf(bech32, 10 + i)}}, AtDepth(2));
    struct Case {
        const char* name;
        CoinListFilter filter;
        size_t listed;
    };
    CoinListFilter one;
    one.max_count = 1;
    CoinListFilter three;
    three.max_count = 3;
    CoinListFilter sum_exact;
    sum_exact.min_sum_amount = 3000;
    CoinListFilter sum_between;
    // Two coins give 2000, still short of 2500, so a third is taken and the listing ends at 3000.
    sum_between.min_sum_amount = 2500;
    CoinListFilter unreachable;
    unreachable.min_sum_amount = 9000;
    const std::vector<Case> cases{
        {"no limits", {}, 8},
        {"one", one, 1},
        {"three", three, 3},
        // The sum is reached exactly by the third output.
        {"sum reached exactly", sum_exact, 3},
        {"sum passed", sum_between, 3},
        {"sum never reached", unreachable, 8},
    };
    LOCK(wallet->cs_wallet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fee rate is given, yet the sum limit counts plain amounts. Measured by effective
        // value, each coin would bring 1000 - 68 = 932, and three of them, 2796, would not reach
        // 3000.
        const wallet::CoinsByType coins{wallet::ListAvailableCoins(*wallet, nullptr, CFeeRate{1000}, c.filter)};
        EXPECT_EQ(coins.Size(), c.listed);
        EXPECT_EQ(coins.GetTotalAmount(), static_cast<CAmount>(1000 * c.listed));
    }
}

TEST_F(SpendCoinsTest, BumpFeesOfUnconfirmedAncestors)
{
    using namespace wallet_spend_coins_tests;
    // A low-fee parent in the pool pays the wallet twice; a confirmed coin needs no bump.
    // The coinbase pays a key of ours that the parent's signature spends; the wallet does not hold it.
    const CScript funding{ScriptOf(bech32, 19)};
    // The node was built with two blocks, so the first block mined here is at height 3. Its
    // coinbase, read back below, is buried deep enough by the others for the mempool to accept a
    // spend.
    ASSERT_TRUE(node.Mine(101, funding));
    const CTransactionRef coinbase{node.ReadBlock(*node.At(3)).vtx[0]};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
    mtx.vout.emplace_back(COIN, ScriptOf(bech32, 0));
    // Leaves a fee of just 200. At the rate of 10000 per 1000 bytes used below, a transaction with
    // one input and two outputs would need about 1400, so its outputs cannot be spent at that rate
    // without a bump.
    mtx.vout.emplace_back(coinbase->vout[0].nValue - COIN - 200, ScriptOf(bech32, 1));
    std::map<int, bilingual_str> sign_errors;
    // The wallet does not know the coinbase, so the spent output is handed over here with its
    // height and coinbase flag. The signature of a witness input commits to the amount, so that
    // has to be the real one.
    ASSERT_TRUE(bech32.SignTransaction(mtx, {{mtx.vin[0].prevout, Coin{coinbase->vout[0], 3, true}}}, SIGHASH_DEFAULT, sign_errors));
    const CTransactionRef parent{MakeTransactionRef(std::move(mtx))};
    ASSERT_EQ(node.SubmitToPool(parent), "");
    AddTx({CTxOut{COIN, ScriptOf(bech32, 2)}}, AtDepth(4));
    // The parent spends nothing the wallet knows of, so it counts as an unconfirmed payment from
    // outside. That is why the listing below has to include unsafe coins.
    ASSERT_NE(wallet->AddToWallet(parent, wallet::TxStateInMempool{}), nullptr);

    const CFeeRate rate{10000};
    CCoinControl unsafe;
    unsafe.m_include_unsafe = true;
    const std::vector<COutPoint> parent_outputs{{parent->GetHash(), 0}, {parent->GetHash(), 1}};
    // The expected bumps come from the node itself, so the test checks that the wallet passes them
    // on unchanged and does not repeat their calculation.
    const std::map<COutPoint, CAmount> chain_answer{node.Chain().calculateIndividualBumpFees(parent_outputs, rate)};
    ASSERT_EQ(chain_answer.size(), 2U);
    LOCK(wallet->cs_wallet);
    const wallet::CoinsByType coins{wallet::ListAvailableCoins(*wallet, &unsafe, rate)};
    ASSERT_EQ(coins.Size(), 3U);
    for (const wallet::COutput& coin : coins.All()) {
        SCOPED_TRACE(coin.ToString());
        const CAmount bump{coin.outpoint.hash == parent->GetHash() ? chain_answer.at(coin.outpoint) : 0};
        if (coin.outpoint.hash == parent->GetHash()) {
            EXPECT_GT(bump, 0);
        }
        EXPECT_EQ(coin.ancestor_bump_fees, bump);
        // The input fee is 680, for 68 bytes at 10000 per 1000; the bump comes on top and lowers
        // the effective value by the same amount.
        EXPECT_EQ(coin.GetFee(), rate.FeeFor(68) + bump);
        EXPECT_EQ(coin.GetEffectiveValue(), coin.txout.nValue - coin.GetFee());
    }
    // Totals are taken before the bump fees.
    EXPECT_EQ(coins.GetEffectiveTotalAmount(), coins.GetTotalAmount() - 3 * rate.FeeFor(68));

    // A listing stopped by max_count asks for no bump fees.
    CoinListFilter one;
    one.max_count = 1;
    for (int i = 0; i < 3; ++i) {
        const wallet::CoinsByType first{wallet::ListAvailableCoins(*wallet, &unsafe, rate, one)};
        ASSERT_EQ(first.Size(), 1U);
        EXPECT_EQ(first.All()[0].ancestor_bump_fees, 0);
    }
}

// Follows coins through the wallet's own change. An output on a change address is grouped under
// the address that first received the money, as long as the chain of inputs leads back to a
// payment the wallet holds.
TEST_F(SpendCoinsTest, ListCoinsFilesChangeUnderItsFirstPayer)
{
    using namespace wallet_spend_coins_tests;
    const CScript labelled{ScriptOf(bech32, 0)}, other{ScriptOf(bech32, 1)};
    CTxDestination labelled_dest, other_dest;
    ASSERT_TRUE(ExtractDestination(labelled, labelled_dest));
    ASSERT_TRUE(ExtractDestination(other, other_dest));
    // An address book entry is what tells a receive address from change. The change scripts used
    // below get none, so the walk back passes over them.
    ASSERT_TRUE(wallet->SetAddressBook(labelled_dest, "salary", wallet::AddressPurpose::RECEIVE));
    ASSERT_TRUE(wallet->SetAddressBook(other_dest, "", wallet::AddressPurpose::RECEIVE));

    // Paid to the labelled address, then moved twice to change addresses of our own.
    const Txid received{AddTx({{5 * COIN, labelled}}, AtDepth(5))};
    const Txid first_move{AddTx({{4 * COIN, ScriptOf(change, 0)}}, AtDepth(4), {{received, 0}})};
    const Txid second_move{AddTx({{3 * COIN, ScriptOf(change, 1)}}, AtDepth(3), {{first_move, 0}})};
    // Change received from outside has no ancestor of ours and stays under its own address.
    const Txid foreign_change{AddTx({{2 * COIN, ScriptOf(change, 2)}}, AtDepth(2))};
    const Txid direct{AddTx({{COIN, other}}, AtDepth(2))};
    // The lock is held for this one statement and taken again below for the rest of the test.
    // ListCoins is expected to show the coin despite its being locked.
    WITH_LOCK(wallet->cs_wallet, wallet->LockCoin(COutPoint{direct, 0}));

    LOCK(wallet->cs_wallet);
    // The walk goes from the second move to the first and on to the received payment, and returns
    // that payment's output of 5 coins, not the 3 coins that are left.
    EXPECT_EQ(wallet::FindNonChangeParentOutput(*wallet, {second_move, 0}), (CTxOut{5 * COIN, labelled}));
    EXPECT_EQ(wallet::FindNonChangeParentOutput(*wallet, {direct, 0}), (CTxOut{COIN, other}));
    const auto listed{wallet::ListCoins(*wallet)};
    std::map<CTxDestination, std::set<COutPoint>> by_address;
    for (const auto& [address, coins] : listed) {
        for (const wallet::COutput& coin : coins) by_address[address].insert(coin.outpoint);
    }
    CTxDestination change_dest;
    ASSERT_TRUE(ExtractDestination(ScriptOf(change, 2), change_dest));
    // The received output and the first move are spent, so neither is listed; the labelled address
    // holds just the last coin of the chain.
    const std::map<CTxDestination, std::set<COutPoint>> expected{
        {labelled_dest, {{second_move, 0}}},
        {other_dest, {{direct, 0}}}, // locked coins are listed
        {change_dest, {{foreign_change, 0}}},
    };
    EXPECT_EQ(by_address, expected);
}

// Builds its own setup, since watched scripts need a legacy key manager and the fixture's wallet
// uses descriptors. One output has a known public key and the other just a key hash, which
// separates watched from solvable.
TEST(SpendCoinsWatchOnly, WatchedOutputsNeedTheCoinControl)
{
    SigningContextGuard signing;
    WalletTestNode node{/*blocks=*/1};
    WalletTestDir dir;
    const std::unique_ptr<wallet::CWallet> wallet{dir.MakeWallet("legacy", &node.Chain())};
    wallet->InitWalletFlags(wallet::WALLET_FLAG_BLANK_WALLET);
    const CPubKey watched{signing_testing::KeyFromNumber(7).GetPubKey()};
    const CScript watched_script{ScriptForDestination(PKHash{watched})};
    const CScript unsolvable{ScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 9)}})};
    {
        LOCK(wallet->cs_wallet);
        // Here the wallet takes the node's real height, so the transaction confirmed at the tip
        // has depth 1.
        wallet->SetLastBlockProcessedInMem(node.Tip()->nHeight, node.Tip()->GetBlockHash());
        ASSERT_NE(wallet->GetOrCreateLegacyScriptPubKeyMan(), nullptr);
        // The public key is what makes the first script solvable: with it, the size of an input
        // can be worked out without the private key. The second script's hash matches no imported
        // key.
        ASSERT_TRUE(wallet->ImportPubKeys({{watched.GetID(), false}}, {{watched.GetID(), watched}}, {}, false, 100));
        ASSERT_TRUE(wallet->ImportScriptPubKeys("", {watched_script, unsolvable}, false, false, 100));
    }
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
    mtx.vout.emplace_back(1000, watched_script);
    mtx.vout.emplace_back(2000, unsolvable);
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    ASSERT_NE(wallet->AddToWallet(tx, wallet::TxStateConfirmed{node.Tip()->GetBlockHash(), node.Tip()->nHeight, 1}), nullptr);

    LOCK(wallet->cs_wallet);
    // The wallet recognizes the script but has no private key for it, so the default listing that
    // follows leaves it out.
    EXPECT_EQ(wallet->IsMine(watched_script), wallet::ISMINE_WATCH_ONLY);
    EXPECT_EQ(wallet::ListAvailableCoins(*wallet).Size(), 0U);
    wallet::CCoinControl watching;
    watching.m_include_watching = true;
    // Only the solvable watched output becomes spendable.
    const std::vector<wallet::COutput> spendable{wallet::ListAvailableCoins(*wallet, &watching).All()};
    ASSERT_EQ(spendable.size(), 1U);
    EXPECT_EQ(spendable[0].outpoint, (COutPoint{tx->GetHash(), 0}));
    // Sized with a maximal signature: 4 * (41 + 73 + 34) + 1 weight units.
    EXPECT_EQ(spendable[0].input_bytes, 149);
    // Listed without spendability, both appear, neither spendable.
    wallet::CoinListFilter everything;
    // Lifts the need for spendability, so watched coins appear even without a coin control. They
    // are still marked as not spendable, because that mark depends on the control.
    everything.only_spendable = false;
    const std::vector<wallet::COutput> all{wallet::ListAvailableCoins(*wallet, nullptr, std::nullopt, everything).All()};
    ASSERT_EQ(all.size(), 2U);
    for (const wallet::COutput& coin : all) {
        EXPECT_FALSE(coin.spendable);
        EXPECT_EQ(coin.solvable, coin.outpoint.n == 0);
        // Without a coin control that includes watched coins, the signature is taken to be one
        // byte shorter than above: 4 * (41 + 72 + 34) + 1 = 589 weight units, or 148 bytes rounded
        // up. An unsolvable output cannot be sized and reports -1.
        EXPECT_EQ(coin.input_bytes, coin.outpoint.n == 0 ? 148 : -1);
    }
}

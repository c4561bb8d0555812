// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/modernsig.h>
#include <script/sign.h>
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

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet_spend_size_tests {

using wallet::CCoinControl;
using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;

/** A single-key ML-DSA script of the type that no wallet knows. */
CScript ForeignModernScript(uint32_t type, unsigned char fill) { return ModernSigScript(uint256{fill}, 1, type); }

/** A transaction spending one input per script (fake outpoints) into outputs of the given scripts. */
CMutableTransaction Spending(size_t inputs, const std::vector<CScript>& outputs, unsigned char salt = 1)
{
    // Builds unsigned inputs, so scripts and witnesses are empty until a caller signs. Each
    // outpoint takes its id from salt + i and its index from i. The id byte wraps past 255, but
    // the index still keeps the outpoints of one transaction distinct.
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i) {
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<unsigned char>(salt + i)}), static_cast<uint32_t>(i)});
    }
    for (const CScript& script : outputs) tx.vout.emplace_back(1000, script);
    return tx;
}

/**
 * A descriptor wallet on an in-process regtest chain with active receive managers for the output types
 * the wallet makes, a legacy manager, and a 2-of-2 and a 3-of-3 ML-DSA policy manager.
 */
class SpendSizeTest : public ::testing::Test
{
protected:
    // Members are initialised in the order they are declared, and that order matters. MakeWallet()
    // needs node and dir, managers needs the wallet, and the references below bind to what
    // managers.Add and AddFromText return. Destruction runs backwards, so the wallet goes away
    // before the node whose chain it was given.
    SigningContextGuard signing;
    WalletTestNode node{/*blocks=*/1};
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{MakeWallet()};
    WalletTestManagers managers{*wallet};
    DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(1))};
    DescriptorScriptPubKeyMan& mldsa44{managers.Add(OutputType::MLDSA44, WalletTestRootKey(1))};
    DescriptorScriptPubKeyMan& mldsa87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(1))};
    DescriptorScriptPubKeyMan& legacy{managers.Add(OutputType::LEGACY, WalletTestRootKey(1))};
    // All managers share one root key. The separate branches (7 and 8 here, 9 to 11 below) are
    // what give each policy participant a different key. The number before the keys is the
    // threshold, which equals the key count in both policies.
    DescriptorScriptPubKeyMan& policy44{AddFromText("mldsapolicy(2,%s/7/*,%s/8/*)")};
    DescriptorScriptPubKeyMan& policy87{AddFromText("mldsapolicy87(3,%s/9/*,%s/10/*,%s/11/*)")};

    std::unique_ptr<CWallet> MakeWallet()
    {
        auto made{dir.MakeWallet("w", &node.Chain())};
        const CBlockIndex* tip{node.Tip()};
        LOCK(made->cs_wallet);
        // The wallet is told the chain's tip directly, so it has a last processed block without
        // any block being delivered to it. The lock is held because this is wallet state.
        made->SetLastBlockProcessedInMem(tip->nHeight, tip->GetBlockHash());
        return made;
    }

    /** A manager of the descriptor text, each %s standing for the root's extended private key. */
    DescriptorScriptPubKeyMan& AddFromText(std::string text)
    {
        const std::string xprv{EncodeExtendedKey(WalletTestRootKey(1))};
        // Each pass replaces the first remaining placeholder and searches again from the start.
        // The loop ends because a Base58 key contains no percent sign and so cannot introduce a
        // new placeholder. The text is taken by value, which lets it be edited in place.
        for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, xprv);
        return managers.AddText(text);
    }

    // Sizes a transaction whose spent outputs are handed over by the caller, in input order, so
    // the fake outpoints of Spending() need not exist anywhere. Both fields of the result are -1
    // when some input cannot be sized.
    wallet::TxSize Size(const CMutableTransaction& tx, const std::vector<CTxOut>& spent, const CCoinControl* control = nullptr)
    {
        LOCK(wallet->cs_wallet);
        return wallet::CalculateMaximumSignedTxSize(CTransaction{tx}, *wallet, spent, control);
    }

    // Gives the size of one signed input in virtual bytes, or -1 when neither the wallet nor the
    // script itself tells how large the signature data will be. It takes the wallet lock itself.
    int InputSize(const CScript& script, const CCoinControl* control = nullptr)
    {
        LOCK(wallet->cs_wallet);
        return wallet::EstimateMaxInputSize(CTxOut{1000, script}, *wallet, control);
    }

    /** Signs every input with every manager that holds its key; true when all inputs end up signed. */
    bool SignAll(CMutableTransaction& tx, const std::vector<CTxOut>& spent)
    {
        std::map<COutPoint, Coin> coins;
        // The spent list must follow the input order and be no longer than the inputs, as entry i
        // is stored under the outpoint of input i. The coin is recorded at height 1 and not as a
        // coinbase output.
        for (size_t i = 0; i < spent.size(); ++i) coins.emplace(tx.vin[i].prevout, Coin{spent[i], 1, false});
        std::map<int, bilingual_str> errors;
        // The results of the single calls and the error map are ignored on purpose: with mixed
        // inputs, one manager usually cannot complete the transaction alone. Signatures accumulate
        // in tx, and the verification loop afterwards decides whether the outcome is complete.
        for (const DescriptorScriptPubKeyMan* spkm : {&bech32, &mldsa44, &mldsa87, &legacy, &policy44, &policy87}) {
            spkm->SignTransaction(tx, coins, SIGHASH_DEFAULT, errors);
        }
        for (size_t i = 0; i < spent.size(); ++i) {
            if (!signing_testing::InputVerifies(tx, spent, i)) return false;
        }
        return true;
    }
};

} // namespace wallet_spend_size_tests

using wallet_spend_size_tests::SpendSizeTest;

// Checks the sizes that can be read from a script without any wallet or key data, and that other
// scripts yield no weight instead of a guess.
TEST(SpendSize, ModernScriptWeightFromTheScriptAlone)
{
    using wallet_spend_size_tests::ForeignModernScript;
    const std::vector<uint256> hashes{uint256{1}, uint256{2}, uint256{3}};
    struct Case {
        const char* name;
        CScript script;
        std::optional<int64_t> weight;
    };
    // The weight follows the number of keys and not the threshold, so 2-of-3 counts all three: 3 *
    // 3735 + 165 = 11370. For ML-DSA-44, 1312 + 2420 + 3 = 3735 per key; for ML-DSA-87, 2592 +
    // 4627 + 3 = 7222. A plain single-key script weighs 3 units more than a one-key policy, 3903
    // against 3900.
    const std::vector<Case> cases{
        {"ML-DSA-44", ForeignModernScript(1, 7), 3903},
        {"ML-DSA-87", ForeignModernScript(2, 7), 7390},
        // n keys: n * (P + S + CompactSize(P + S)) + 164 + CompactSize(n).
        {"1-of-1 policy ML-DSA-44", *ModernPolicyScript(1, std::span{hashes}.first(1), 1, 1), 3735 + 165},
        {"2-of-3 policy ML-DSA-44", *ModernPolicyScript(2, hashes, 1, 1), 3 * 3735 + 165},
        {"3-of-3 policy ML-DSA-87", *ModernPolicyScript(3, hashes, 1, 2), 3 * 7222 + 165},
        {"unknown kind", ModernSigScript(uint256{7}, 1, 3), std::nullopt},
        {"unknown policy kind", *ModernPolicyScript(1, hashes, 2, 1), std::nullopt},
        {"key hash", CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG, std::nullopt},
        {"empty", CScript{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::ModernScriptInputWeight(c.script), c.weight);
        // The outpoint is null and both pointers are null, so the script is the only source for a
        // size here.
        const int vsize{wallet::EstimateMaxInputSize(CTxOut{1, c.script}, COutPoint{}, nullptr, true, nullptr)};
        // Weight becomes virtual size by rounding up: 3903 gives 3906 / 4 = 976. A script without
        // a weight must be reported as -1, which callers can tell apart from a real size.
        EXPECT_EQ(vsize, c.weight ? (*c.weight + 3) / 4 : -1);
    }
}

TEST(SpendSize, PreselectedTotalSaturates)
{
    // Leaves room for only 10 more units below the largest amount, so adding the same coin a
    // second time would overflow a plain signed sum, with or without the fee deducted.
    const CAmount huge{std::numeric_limits<CAmount>::max() - 10};
    // The coin is 100 virtual bytes at a rate of 1000 per 1000 virtual bytes, so spending it costs
    // a fee of 100.
    const wallet::COutput coin{COutPoint{Txid::FromUint256(uint256{1}), 0}, CTxOut{huge, CScript() << OP_1}, 0, 100, true, true, true,
                               0, false, CFeeRate{1000}};
    for (const bool subtract : {false, true}) {
        SCOPED_TRACE(subtract);
        wallet::PreselectedCoins coins;
        coins.Insert(coin, subtract);
        // When the fee is subtracted from the payments, the full value counts; otherwise the
        // effective value does, which is lower by the fee of 100.
        EXPECT_EQ(coins.total_amount, subtract ? huge : huge - 100);
        coins.Insert(coin, subtract);
        // The second insertion must stop at the maximum in both modes. A wrapped sum would turn
        // negative and make a huge selection look like none.
        EXPECT_EQ(coins.total_amount, std::numeric_limits<CAmount>::max());
        // One shared copy per insertion.
        EXPECT_EQ(coins.coins.size(), 2U);
    }
}

TEST_F(SpendSizeTest, InputSizesByDescriptorAndByScript)
{
    using wallet_spend_size_tests::ForeignModernScript;
    const CScript own44{WalletTestManagers::AnyScript(mldsa44)}, own87{WalletTestManagers::AnyScript(mldsa87)};
    {
        // The wallet's own ML-DSA outputs are sized through their descriptors.
        LOCK(wallet->cs_wallet);
        // The size cases below expect the same 976 and 1848 by descriptor and by script, so sizes
        // alone cannot show which path was taken. This check establishes that a descriptor is
        // found for the wallet's own outputs.
        EXPECT_EQ(wallet::InferSpendingDescriptor(*wallet, nullptr, own44)->GetOutputType(), OutputType::MLDSA44);
        EXPECT_EQ(wallet::InferSpendingDescriptor(*wallet, nullptr, own87)->GetOutputType(), OutputType::MLDSA87);
    }
    wallet::CCoinControl watching;
    // Including watch-only coins makes the estimate assume maximal ECDSA signatures, because the
    // signer may be something other than this wallet.
    watching.m_include_watching = true;
    struct Case {
        const char* name;
        CScript script;
        int vsize;
    };
    // The legacy figure leaves room for the one-byte empty witness of a transaction that has
    // witnesses elsewhere: 588 + 1 = 589 weight units round up to 148, where 588 alone would give
    // 147. The foreign key hash yields -1 because the script holds only a hash and the wallet has
    // no matching public key.
    const std::vector<Case> cases{
        {"bech32", WalletTestManagers::AnyScript(bech32), 68},
        {"legacy", WalletTestManagers::AnyScript(legacy), 148},
        {"ML-DSA-44 by descriptor", own44, 976},
        {"ML-DSA-87 by descriptor", own87, 1848},
        {"ML-DSA-44 by script", ForeignModernScript(1, 9), 976},
        {"ML-DSA-87 by script", ForeignModernScript(2, 9), 1848},
        // 2 * (1312 + 2420 + 3) + 165 weight units.
        {"2-key ML-DSA-44 policy", WalletTestManagers::AnyScript(policy44), (2 * 3735 + 165 + 3) / 4},
        {"3-key ML-DSA-87 policy", WalletTestManagers::AnyScript(policy87), (3 * 7222 + 165 + 3) / 4},
        {"foreign key hash", ScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 3)}}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InputSize(c.script), c.vsize);
    }
    // Maximal signatures: a legacy input grows by one byte; a bech32 one by a quarter of a byte, within
    // the same virtual byte.
    EXPECT_EQ(InputSize(WalletTestManagers::AnyScript(legacy), &watching), 149);
    // The input grows from 271 to 272 weight units, and both round up to 68.
    EXPECT_EQ(InputSize(WalletTestManagers::AnyScript(bech32), &watching), 68);
    // ML-DSA signatures have a fixed length, so there is no larger signature to allow for.
    EXPECT_EQ(InputSize(own87, &watching), 1848);
}

TEST_F(SpendSizeTest, TransactionSizes)
{
    using wallet_spend_size_tests::ForeignModernScript;
    using wallet_spend_size_tests::Spending;
    const CScript wpkh{WalletTestManagers::AnyScript(bech32)}, pkh{WalletTestManagers::AnyScript(legacy)};
    const CScript out{wpkh}; // 22 bytes: an output weighs 4 * (8 + 1 + 22) = 124
    const CTxOut spent_wpkh{1000, wpkh}, spent_pkh{1000, pkh};
    // The 106 bytes are a length byte, a 71-byte signature, another length byte and a 33-byte
    // public key. In the bech32 input they are witness data and count once, after 41 full-weight
    // bytes and a one-byte item count: 271. In the legacy input they sit in the script and count
    // four times: 588.
    const int64_t wpkh_input{4 * 41 + 1 + 106}, pkh_input{4 * (40 + 1 + 106)};
    const CTxOut spent87{1000, ForeignModernScript(2, 4)};
    struct Case {
        const char* name;
        CMutableTransaction tx;
        std::vector<CTxOut> spent;
        int64_t weight;
    };
    // The 10 fixed bytes are version (4), lock time (4) and one byte each for the input and output
    // counts. The extra 2 is the segwit marker and flag, present once some input has a witness. At
    // 253 outputs the output count grows from one byte to three. The plain bech32 case comes to 40
    // + 2 + 124 + 271 = 437, or 110 virtual bytes.
    const std::vector<Case> cases{
        {"no inputs", Spending(0, {out}), {}, 4 * 10 + 124},
        {"bech32 input", Spending(1, {out}), {spent_wpkh}, 4 * 10 + 2 + 124 + wpkh_input},
        {"legacy input, no witness", Spending(1, {out}), {spent_pkh}, 4 * 10 + 124 + pkh_input},
        // The legacy input carries an empty witness once another input has one.
        {"legacy and bech32 inputs", Spending(2, {out}), {spent_pkh, spent_wpkh}, 4 * 10 + 2 + 124 + pkh_input + 1 + wpkh_input},
        {"253 outputs", Spending(1, std::vector<CScript>(253, out)), {spent_wpkh}, 4 * (8 + 1 + 3) + 2 + 253 * 124 + wpkh_input},
        {"ML-DSA without descriptor", Spending(1, {out}), {spent87}, 4 * 10 + 2 + 124 + 7390},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wallet::TxSize size{Size(c.tx, c.spent)};
        EXPECT_EQ(size.weight, c.weight);
        EXPECT_EQ(size.vsize, (c.weight + 3) / 4);
    }

    // An input that cannot be sized makes the whole size unknown.
    const CTxOut unknown{1000, CScript() << OP_1};
    const wallet::TxSize none{Size(Spending(2, {out}), {spent_wpkh, unknown})};
    EXPECT_EQ(none.vsize, -1);
    EXPECT_EQ(none.weight, -1);

    // A weight given for an input overrides every estimate, also one that exists.
    const CMutableTransaction two{Spending(2, {out})};
    wallet::CCoinControl control;
    control.SetInputWeight(two.vin[0].prevout, 500);
    control.SetInputWeight(two.vin[1].prevout, 300);
    // The given 500 takes the place of the usual 271, and the given 300 makes the otherwise
    // unsizable input countable, for a total of 966.
    EXPECT_EQ(Size(two, {spent_wpkh, unknown}, &control).weight, 4 * 10 + 2 + 124 + 500 + 300);
}

TEST_F(SpendSizeTest, SizesFoundFromWalletAndExternalOutputs)
{
    using wallet_spend_size_tests::Spending;
    const CScript wpkh{WalletTestManagers::AnyScript(bech32)};
    CMutableTransaction funding{Spending(1, {wpkh, wpkh})};
    const CTransactionRef funding_tx{MakeTransactionRef(funding)};
    wallet->AddToWallet(funding_tx, wallet::TxStateInactive{});

    CMutableTransaction tx{Spending(0, {wpkh})};
    // Spends the second output of a transaction the wallet holds, so this input's script can be
    // looked up without help from the coin control.
    tx.vin.emplace_back(COutPoint{funding_tx->GetHash(), 1});
    const COutPoint external{Txid::FromUint256(uint256{0x55}), 0};
    tx.vin.emplace_back(external);
    wallet::CCoinControl control;
    LOCK(wallet->cs_wallet);
    // The external input's output is not recorded: no size.
    EXPECT_EQ(wallet::CalculateMaximumSignedTxSize(CTransaction{tx}, *wallet, &control).weight, -1);
    EXPECT_EQ(wallet::CalculateMaximumSignedTxSize(CTransaction{tx}, *wallet, nullptr).weight, -1);
    // Recording the output in the coin control supplies the script that the lookup lacked, and
    // marks the input as external.
    control.Select(external).SetTxOut(CTxOut{5000, wpkh});
    const wallet::TxSize size{wallet::CalculateMaximumSignedTxSize(CTransaction{tx}, *wallet, &control)};
    // An external input is sized with a maximal signature: one weight unit more.
    EXPECT_EQ(size.weight, 4 * 10 + 2 + 124 + (4 * 41 + 1 + 106) + (4 * 41 + 1 + 107));
}

// Compares estimates with really signed transactions. An estimate that is too low would lead to a
// fee below the intended rate, so the signed weight may be smaller but not larger.
TEST_F(SpendSizeTest, SignedTransactionsStayWithinTheEstimate)
{
    using wallet_spend_size_tests::Spending;
    const CScript wpkh{WalletTestManagers::AnyScript(bech32)};
    const CScript p44{WalletTestManagers::AnyScript(mldsa44)}, p87{WalletTestManagers::AnyScript(mldsa87)};
    const CScript pol44{WalletTestManagers::AnyScript(policy44)}, pol87{WalletTestManagers::AnyScript(policy87)};
    const CScript pkh{WalletTestManagers::AnyScript(legacy)};
    struct Case {
        const char* name;
        std::vector<CScript> spent;
        // Fixed-size ML-DSA signatures meet the estimate exactly.
        bool exact;
    };
    const std::vector<Case> cases{
        {"bech32", {wpkh}, false},
        {"ML-DSA-44", {p44}, true},
        {"ML-DSA-87", {p87}, true},
        {"ML-DSA-44 and ML-DSA-87", {p44, p87, p44}, true},
        {"2-of-2 ML-DSA-44 policy", {pol44}, true},
        {"3-of-3 ML-DSA-87 policy", {pol87}, true},
        {"legacy", {pkh}, false},
        {"every kind", {wpkh, p44, p87, pol44, pol87, pkh}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CTxOut> spent;
        for (const CScript& script : c.spent) spent.emplace_back(100000, script);
        CMutableTransaction tx{Spending(spent.size(), {wpkh, p87})};
        // The estimate is taken once from the unsigned transaction and then serves for every
        // round.
        const wallet::TxSize estimate{Size(tx, spent)};
        ASSERT_GT(estimate.weight, 0);
        // Repeated signing draws fresh ECDSA nonces: every draw must fit.
        for (int round = 0; round < (c.exact ? 1 : 8); ++round) {
            // Each round signs a fresh copy, so signatures from an earlier round cannot be left in
            // place.
            CMutableTransaction signing_tx{tx};
            // ECDSA nonces are derived from the key and the message, so the amount is changed to
            // get a different message and signature. Round 0 keeps 1000 and round 7 uses 993. The
            // amount field is 8 bytes whatever its value, so the weight is affected only by the
            // signatures.
            signing_tx.vout[0].nValue -= round;
            // Has to come before the comparison: an unsigned transaction is light and would pass
            // the upper bound without proving anything.
            ASSERT_TRUE(SignAll(signing_tx, spent));
            const int64_t weight{GetTransactionWeight(CTransaction{signing_tx})};
            // DER-encoded ECDSA signatures vary in length and may come out shorter than estimated,
            // so only an upper bound holds for cases that contain them.
            EXPECT_LE(weight, estimate.weight);
            EXPECT_LE((weight + 3) / 4, estimate.vsize);
            if (c.exact) {
                EXPECT_EQ(weight, estimate.weight);
            }
        }
    }
}

TEST_F(SpendSizeTest, PreselectedInputsResolved)
{
    using wallet_spend_size_tests::ForeignModernScript;
    using wallet_spend_size_tests::Spending;
    const CMutableTransaction funding{Spending(1, {WalletTestManagers::AnyScript(bech32), WalletTestManagers::AnyScript(mldsa87)})};
    CMutableTransaction valued{funding};
    // The amounts must be set before the transaction reference is made, because they are part of
    // the hash that the outpoints below are built from.
    valued.vout[0].nValue = 100000;
    valued.vout[1].nValue = 200000;
    const CTransactionRef wallet_tx{MakeTransactionRef(valued)};
    ASSERT_NE(wallet->AddToWallet(wallet_tx, wallet::TxStateInactive{}), nullptr);
    const COutPoint own_wpkh{wallet_tx->GetHash(), 0}, own_87{wallet_tx->GetHash(), 1};
    const COutPoint ext_44{Txid::FromUint256(uint256{0x44}), 0}, ext_wpkh{Txid::FromUint256(uint256{0x45}), 3};

    // A foreign key-hash output made solvable by its public key in the solving data.
    const CPubKey foreign_key{signing_testing::KeyFromNumber(5).GetPubKey()};
    wallet::CCoinControl control;
    control.Select(own_wpkh);
    control.Select(own_87);
    // Needs no solving data, since the size of this kind of script can be read from the script
    // itself.
    control.Select(ext_44).SetTxOut(CTxOut{300000, ForeignModernScript(1, 5)});
    control.Select(ext_wpkh).SetTxOut(CTxOut{400000, ScriptForDestination(WitnessV0KeyHash{foreign_key})});
    // The key-hash script does not reveal its public key. This entry, stored under the key's id,
    // is what lets the input be sized.
    control.m_solving_data.pubkeys.emplace(foreign_key.GetID(), foreign_key);

    FastRandomContext rng{/*fDeterministic=*/true};
    wallet::SelectionParams params{rng};
    // A rate of 3000 per 1000 virtual bytes is 3 per virtual byte, so the 68-byte coin costs 204.
    params.m_effective_feerate = CFeeRate{3000};
    // Maps each selected outpoint to its value and its input size in virtual bytes.
    const std::map<COutPoint, std::pair<CAmount, int>> expected{
        {own_wpkh, {100000, 68}}, {own_87, {200000, 1848}}, {ext_44, {300000, 976}}, {ext_wpkh, {400000, 68}}};

    LOCK(wallet->cs_wallet);
    const auto collected{wallet::CollectPreselectedInputs(*wallet, control, params)};
    ASSERT_TRUE(collected) << util::ErrorString(collected).original;
    CAmount effective_total{0};
    ASSERT_EQ(collected->coins.size(), expected.size());
    for (const auto& coin : collected->coins) {
        SCOPED_TRACE(coin->outpoint.ToString());
        // Looking up with at() throws for an outpoint that was not selected, so a stray coin fails
        // the test.
        const auto& [value, input_bytes]{expected.at(coin->outpoint)};
        EXPECT_EQ(coin->txout.nValue, value);
        EXPECT_EQ(coin->input_bytes, input_bytes);
        EXPECT_EQ(coin->GetFee(), 3 * input_bytes);
        EXPECT_EQ(coin->ancestor_bump_fees, 0);
        EXPECT_EQ(coin->depth, 0);
        EXPECT_TRUE(coin->spendable && coin->solvable && coin->safe);
        EXPECT_FALSE(coin->from_me);
        effective_total += value - 3 * input_bytes;
    }
    // The inputs total 68 + 1848 + 976 + 68 = 2960 virtual bytes, which cost 8880, leaving 991120
    // of the nominal 1000000.
    EXPECT_EQ(collected->total_amount, effective_total);

    // Subtracting the fee from the payments, the nominal values count.
    params.m_subtract_fee_outputs = true;
    EXPECT_EQ(wallet::CollectPreselectedInputs(*wallet, control, params)->total_amount, 1000000);

    // A given weight overrides the estimate, for wallet and external inputs alike.
    wallet::CCoinControl weighted{control};
    // Weights are set on a copy so that the original control can be checked for changes at the
    // end. They round up to virtual bytes: 1001 gives 251 and 400 gives 100.
    weighted.SetInputWeight(own_87, 1001);
    weighted.SetInputWeight(ext_44, 400);
    const auto reweighed{wallet::CollectPreselectedInputs(*wallet, weighted, params)};
    ASSERT_TRUE(reweighed);
    std::map<COutPoint, int> sizes;
    for (const auto& coin : reweighed->coins) sizes.emplace(coin->outpoint, coin->input_bytes);
    // Collecting the sizes in a map keyed by outpoint makes the comparison independent of the
    // order in which the coins are stored.
    EXPECT_EQ(sizes, (std::map<COutPoint, int>{{own_wpkh, 68}, {own_87, 251}, {ext_44, 100}, {ext_wpkh, 68}}));

    // Resolving changed nothing in the coin control.
    EXPECT_EQ(control.ListSelected(), (std::vector<COutPoint>{own_wpkh, own_87, ext_44, ext_wpkh}));
    EXPECT_FALSE(control.GetInputWeight(own_87).has_value());
    // Positions count from zero in the order of selection, so the fourth input is at 3.
    EXPECT_EQ(control.GetSelectionPos(ext_wpkh), 3U);
}

// Covers the ways a preselected input can be refused. Each case has its own coin control with a
// single input, so the error text can be tied to that input.
TEST_F(SpendSizeTest, PreselectedInputErrors)
{
    using wallet_spend_size_tests::Spending;
    const CTransactionRef wallet_tx{MakeTransactionRef(Spending(1, {WalletTestManagers::AnyScript(bech32)}))};
    ASSERT_NE(wallet->AddToWallet(wallet_tx, wallet::TxStateInactive{}), nullptr);
    // The wallet transaction has one output, so index 1 is the first one past the end. The other
    // id belongs to no transaction the wallet was given.
    const COutPoint past_end{wallet_tx->GetHash(), 1}, unknown{Txid::FromUint256(uint256{0x66}), 7};
    const COutPoint unsolvable{Txid::FromUint256(uint256{0x67}), 0};
    // Rebuilds the expected message with the outpoint as it is printed: the first 10 hex digits of
    // the id, then the output index.
    const auto text{[](const char* message, const COutPoint& outpoint) {
        return std::string{message} + " COutPoint(" + outpoint.hash.ToString().substr(0, 10) + ", " + std::to_string(outpoint.n) + ")";
    }};
    FastRandomContext rng{/*fDeterministic=*/true};
    wallet::SelectionParams params{rng};
    params.m_effective_feerate = CFeeRate{1000};

    struct Case {
        const char* name;
        wallet::CCoinControl control;
        std::string error;
    };
    std::vector<Case> cases;
    {
        // A recorded output does not rescue an index past the wallet transaction's outputs.
        wallet::CCoinControl control;
        control.Select(past_end).SetTxOut(CTxOut{1000, WalletTestManagers::AnyScript(bech32)});
        cases.push_back({"index past the outputs", control, text("Invalid pre-selected input", past_end)});
    }
    {
        wallet::CCoinControl control;
        control.Select(unknown);
        cases.push_back({"unknown", control, text("Not found pre-selected input", unknown)});
    }
    {
        wallet::CCoinControl control;
        // The output is known here, unlike in the previous case, but its script gives no way to
        // work out a signed size.
        control.Select(unsolvable).SetTxOut(CTxOut{1000, CScript() << OP_1});
        cases.push_back({"unsolvable", control, text("Not solvable pre-selected input", unsolvable)});
    }
    LOCK(wallet->cs_wallet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result{wallet::CollectPreselectedInputs(*wallet, c.control, params)};
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, c.error);
    }

    // With a weight given, the unsolvable external input is accepted at that size.
    wallet::CCoinControl weighted{cases[2].control};
    weighted.SetInputWeight(unsolvable, 297);
    const auto result{wallet::CollectPreselectedInputs(*wallet, weighted, params)};
    ASSERT_TRUE(result) << util::ErrorString(result).original;
    ASSERT_EQ(result->coins.size(), 1U);
    // The given weight of 297 rounds up to (297 + 3) / 4 = 75 virtual bytes.
    EXPECT_EQ((*result->coins.begin())->input_bytes, 75);
}

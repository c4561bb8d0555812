// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <script/sign.h>

#include <coins.h>
#include <consensus/amount.h>
#include <consensus/mldsa_seed.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <support/allocators/secure.h>
#include <test/util/signing.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace transaction_sign_tests {

using Bytes = std::vector<unsigned char>;
using Stack = std::vector<Bytes>;

using signing_testing::AddKey;
using signing_testing::AddScript;
using signing_testing::InputVerifies;
using signing_testing::KeyFromNumber;
using signing_testing::P2PKH;
using signing_testing::P2SH;
using signing_testing::P2TR;
using signing_testing::P2WPKH;
using signing_testing::P2WSH;
using signing_testing::SigningContextTest;
using signing_testing::Spend;
using signing_testing::ToBytes;
using signing_testing::WitnessScriptRuns;

// The expected texts are compared character for character with the original half of each reported
// error, so a change of wording in the signer has to be repeated here. NOT_FOUND and
// MISSING_AMOUNT are the two that ErrorsAndTotals exempts from its check of the translated half.
const std::string NOT_FOUND = "Input not found or already spent";
const std::string UNREADABLE = "Input already carries signature data that cannot be read back without the previous output of every input";
const std::string MISSING_AMOUNT = "Missing amount";
const std::string NEED_MORE_SIGS = "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)";
const std::string MISSING_KEY = "Unable to sign input, invalid stack size (possibly missing key)";

// Each key is a function-local static, so it is built on the first call rather than during static
// initialisation, and every later call returns a reference to the same object.
const CKey& K1() { static const CKey key = KeyFromNumber(11); return key; }
const CKey& K2() { static const CKey key = KeyFromNumber(12); return key; }
const CKey& K3() { static const CKey key = KeyFromNumber(13); return key; }

// Two signatures out of three keys, with the keys in the order K1, K2, K3. The script is rebuilt
// on every call but comes out equal each time because the keys are fixed, so tests may call this
// repeatedly and compare the results.
CScript Multisig2of3() { return BuildMultisigScript(2, {K1().GetPubKey(), K2().GetPubKey(), K3().GetPubKey()}, false); }

/** A transaction spending one coin per script (or none where a script is empty), with one output per entry of outputs. */
struct Coins {
    // spent runs parallel to tx.vin: spent[i] is the output that input i spends, even when its
    // script is empty. coins is what the signer gets to see, and it may hold fewer entries. Tests
    // verify against spent, so removing a coin does not disturb verification.
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    std::map<COutPoint, Coin> coins;

    // Defaults give one output whatever the number of inputs. That matters for SIGHASH_SINGLE,
    // where input i commits to output i: two inputs with one output leave input 1 without a
    // partner.
    Coins(const std::vector<CScript>& scripts, CAmount amount = 100000, size_t outputs = 1)
    {
        for (size_t i = 0; i < scripts.size(); ++i) {
            // The outpoint differs for each input: input 2, for example, spends output 2 of the
            // txid made from 0x42. Distinct outpoints are needed because coins is a map keyed by
            // them, and a repeated key would silently drop the second coin.
            const COutPoint prevout(Txid::FromUint256(uint256{static_cast<uint8_t>(0x40 + i)}), static_cast<uint32_t>(i));
            tx.vin.emplace_back(prevout);
            spent.emplace_back(amount, scripts[i]);
            // An empty script marks a coin the signer must not find, so the map gets no entry,
            // while spent has already received its placeholder and keeps its indexes aligned with
            // the inputs.
            if (!scripts[i].empty()) coins.emplace(prevout, Coin(spent.back(), 1, false));
        }
        for (size_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1000, CScript() << OP_1);
    }

    // Signs tx in place, so a second call starts from whatever scripts and witnesses the first one
    // left; several tests rely on this to pass a transaction between signers. Mode 1 is the opt-in
    // mode and mode 0 the legacy one. A null total means that the caller does not ask for the sum.
    bool SignAll(const SigningProvider& provider, std::map<int, bilingual_str>& errors, std::optional<CAmount>* total = nullptr,
                 int hash_type = SIGHASH_DEFAULT, int mode = 1)
    {
        return SignAllInputs(tx, provider, coins, hash_type, errors, total, mode);
    }
};

// Drops the translated half and keeps the input indexes, so that a whole error map can be compared
// with a plain map of strings in one expectation, which also catches unexpected extra entries.
std::map<int, std::string> Texts(const std::map<int, bilingual_str>& errors)
{
    std::map<int, std::string> out;
    for (const auto& [index, text] : errors) out[index] = text.original;
    return out;
}

/** The number of operations of a push-only script. */
size_t PushedCount(const CScript& script)
{
    size_t count{0};
    opcodetype op;
    // The loop header advances only the count; ReadScriptOp moves pc. An operation that cannot be
    // read makes the result 0 instead of a partial count, so a malformed script cannot pass for
    // one with the expected number of items. An empty script also gives 0.
    for (auto pc = script.begin(); pc < script.end(); ++count) {
        if (!ReadScriptOp(pc, script.end(), op, nullptr)) return 0;
    }
    return count;
}

class DataFromTransactionTest : public SigningContextTest
{
};
class SignAllInputsTest : public SigningContextTest
{
};

// ---- Reading back and merging ----

TEST_F(DataFromTransactionTest, ReadsSignaturesBack)
{
    // A complete opt-in P2WPKH spend and a complete P2PKH spend: complete, their signatures recorded.
    for (const CScript& script : {P2WPKH(K1().GetPubKey()), P2PKH(K1().GetPubKey())}) {
        // ClassifyOutputScript needs a vector to write its solutions into; the lambda supplies a
        // throwaway one so that the script type can name the failing loop pass.
        SCOPED_TRACE(GetTxnOutputType([&] { std::vector<Bytes> s; return ClassifyOutputScript(script, s); }()));
        Spend spend({script});
        FlatSigningProvider provider;
        AddKey(provider, K1());
        SignatureData signed_data;
        ASSERT_TRUE(spend.Sign(provider, 0, signed_data));
        CMutableTransaction tx = spend.tx;
        UpdateInputFromSignatureData(tx.vin[0], signed_data);
        // Reading back works with and without the precomputed data here because the transaction
        // has a single input: the one spent output passed in is already the complete set. The
        // two-input block at the end of this test shows the opposite outcome.
        for (const PrecomputedTransactionData* txdata : std::vector<const PrecomputedTransactionData*>{&spend.txdata, nullptr}) {
            const SignatureData read = DataFromTransaction(tx, 0, spend.spent[0], txdata);
            EXPECT_TRUE(read.complete);
            EXPECT_EQ(read.script_sig, signed_data.script_sig);
            EXPECT_EQ(read.witness_stack, signed_data.witness_stack);
            ASSERT_EQ(read.signatures.count(K1().GetPubKey().GetID()), 1u);
            EXPECT_EQ(read.signatures.at(K1().GetPubKey().GetID()), signed_data.signatures.at(K1().GetPubKey().GetID()));
        }
    }

    // A 2-of-3 P2WSH multisig witness holding key 2's signature only.
    {
        const CScript ms = Multisig2of3();
        Spend spend({P2WSH(ms)});
        FlatSigningProvider provider;
        AddKey(provider, K2());
        AddScript(provider, ms);
        SignatureData partial;
        // One signature out of the two required cannot complete the input, yet the partial result
        // is still filled in, and the next step writes it into the witness.
        EXPECT_FALSE(spend.Sign(provider, 0, partial));
        CMutableTransaction tx = spend.tx;
        UpdateInputFromSignatureData(tx.vin[0], partial);
        const SignatureData read = DataFromTransaction(tx, 0, spend.spent[0], &spend.txdata);
        EXPECT_FALSE(read.complete);
        EXPECT_EQ(read.witness_script, ms);
        ASSERT_EQ(read.signatures.size(), 1u);
        // The signatures map is keyed by key id and holds pairs of public key and signature. The
        // witness stack carries the signature without saying whose it is, so finding it under K2's
        // id shows that it was matched to the right key of the multisig.
        EXPECT_EQ(read.signatures.at(K2().GetPubKey().GetID()).second, partial.signatures.at(K2().GetPubKey().GetID()).second);
    }

    // A P2SH input whose scriptSig ends in an empty push takes no redeem script.
    {
        const CScript ms = Multisig2of3();
        Spend spend({P2SH(ms)});
        CMutableTransaction tx = spend.tx;
        // P2SH takes the last push of the scriptSig as the redeem script. Pushing OP_0 after the
        // real script makes that last item empty; with the two pushes swapped, the multisig script
        // would be the last item.
        tx.vin[0].scriptSig = CScript() << ToBytes(ms) << OP_0;
        const SignatureData read = DataFromTransaction(tx, 0, spend.spent[0], &spend.txdata);
        EXPECT_FALSE(read.complete);
        EXPECT_TRUE(read.redeem_script.empty());
        EXPECT_TRUE(read.signatures.empty());
    }

    // Without the other inputs' spent outputs, signatures committing to all of them are not seen.
    {
        TaprootBuilder builder;
        // Finalizing without adding any script leaf leaves an output that can only be spent by
        // key. The builder must be finalized before GetOutputKey is called, and it is filed under
        // that output key so that the provider can supply the tree when signing.
        builder.Finalize(XOnlyPubKey{K1().GetPubKey()});
        Spend spend({P2TR(builder.GetOutputKey()), P2WPKH(K2().GetPubKey())});
        FlatSigningProvider provider;
        AddKey(provider, K1());
        AddKey(provider, K2());
        provider.tr_trees[builder.GetOutputKey()] = builder;
        CMutableTransaction tx = spend.tx;
        for (unsigned int i = 0; i < 2; ++i) {
            SignatureData data;
            ASSERT_TRUE(spend.Sign(provider, i, data));
            UpdateInputFromSignatureData(tx.vin[i], data);
        }
        for (unsigned int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(DataFromTransaction(tx, i, spend.spent[i], &spend.txdata).complete);
            const SignatureData blind = DataFromTransaction(tx, i, spend.spent[i], nullptr);
            EXPECT_FALSE(blind.complete);
            EXPECT_TRUE(blind.signatures.empty());
            // Even when no signature can be recognised, the raw witness comes back unchanged, so a
            // caller still holds what the input carried.
            EXPECT_EQ(blind.witness_stack, tx.vin[i].scriptWitness.stack);
        }
    }
}

TEST_F(DataFromTransactionTest, MergeAndUpdate)
{
    const CPubKey p1 = K1().GetPubKey();
    const CPubKey p2 = K2().GetPubKey();
    SignatureData mine;
    // The signatures are arbitrary one-byte values. Merging only does bookkeeping on the records
    // and checks no signature, so distinct bytes are enough to tell which side an entry came from.
    mine.signatures[p1.GetID()] = {p1, Bytes{0x01}};
    mine.witness_script = CScript() << OP_2;
    SignatureData theirs;
    theirs.signatures[p1.GetID()] = {p1, Bytes{0x02}};
    theirs.signatures[p2.GetID()] = {p2, Bytes{0x03}};
    theirs.redeem_script = CScript() << OP_3;
    theirs.witness_script = CScript() << OP_4;
    theirs.sha256_preimages[Bytes(32, 0x01)] = Bytes{0x05};
    theirs.missing_sig_ids.push_back(p2.GetID());

    // The merge changes its left side, so it runs on a copy; mine is needed again below in its
    // original state.
    SignatureData merged = mine;
    merged.MergeSignatureData(theirs);
    EXPECT_FALSE(merged.complete);
    EXPECT_EQ(merged.signatures.at(p1.GetID()).second, Bytes{0x01}); // this record's wins
    EXPECT_EQ(merged.signatures.at(p2.GetID()).second, Bytes{0x03});
    // A script is taken from the other side only where this side has none: redeem_script was empty
    // and becomes OP_3, while witness_script stays OP_2 although the other record offers OP_4.
    // Preimages and missing key ids are not carried over at all, so a merge is not a full union of
    // both records.
    EXPECT_EQ(merged.redeem_script, CScript() << OP_3);
    EXPECT_EQ(merged.witness_script, CScript() << OP_2);
    EXPECT_TRUE(merged.sha256_preimages.empty());
    EXPECT_TRUE(merged.missing_sig_ids.empty());

    // Complete data wins, from either side.
    SignatureData complete;
    complete.complete = true;
    complete.script_sig = CScript() << OP_5;
    SignatureData taken = mine;
    // Complete data replaces the incomplete record as a whole, so the signature that mine held is
    // gone afterwards. In the other direction, a complete record ignores everything offered to it.
    taken.MergeSignatureData(complete);
    EXPECT_TRUE(taken.complete);
    EXPECT_EQ(taken.script_sig, CScript() << OP_5);
    EXPECT_TRUE(taken.signatures.empty());
    SignatureData kept = complete;
    kept.MergeSignatureData(theirs);
    EXPECT_EQ(kept.script_sig, CScript() << OP_5);
    EXPECT_TRUE(kept.signatures.empty());

    CTxIn input;
    SignatureData written;
    written.script_sig = CScript() << OP_6;
    // The second witness item is empty on purpose: empty items are meaningful on a witness stack
    // and have to survive the copy into the input.
    written.witness_stack = {{0x07}, {}};
    UpdateInputFromSignatureData(input, written);
    EXPECT_EQ(input.scriptSig, written.script_sig);
    EXPECT_EQ(input.scriptWitness.stack, written.witness_stack);
}

// ---- Signing every input ----

TEST_F(SignAllInputsTest, SignsEveryKindItCan)
{
    const CKey& key = K1();
    TaprootBuilder builder;
    builder.Finalize(XOnlyPubKey{key.GetPubKey()});
    FlatSigningProvider provider;
    AddKey(provider, key);
    provider.tr_trees[builder.GetOutputKey()] = builder;
    const uint8_t t44 = Consensus::MlDsa44Kind::KIND_BYTE;
    const CKeyingMaterial seed(32, 0x33);
    Bytes pub;
    Bytes secret;
    uint256 hash;
    const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, t44);
    // The order inside the condition matters: KeyFromSeed fills pub, which KeyHash then reads. The
    // hash is both the commitment in the output script and the index under which the provider
    // files the key's kind and seed.
    ASSERT_TRUE(kind->KeyFromSeed(seed, pub, secret) && kind->KeyHash(pub, hash));
    provider.mldsa_key_info[hash] = MldsaKeyInfo{t44, CKeyID{}};
    provider.mldsa_seeds[hash] = seed;

    Coins c({P2WPKH(key.GetPubKey()), P2TR(builder.GetOutputKey()), ModernSigScript(hash, MODERN_SCRIPT_VERSION, t44)});
    std::map<int, bilingual_str> errors;
    std::optional<CAmount> total;
    EXPECT_TRUE(c.SignAll(provider, errors, &total));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(total, CAmount{300000}); // every input a witness spend with a positive amount
    for (unsigned int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(InputVerifies(c.tx, c.spent, i));
    }

    // Signing the signed transaction again keeps every input; the total cannot be trusted any more,
    // because data read back from a complete input is not marked as a witness spend.
    const CMutableTransaction before = c.tx;
    // The same errors map and total are passed again, so this also shows that the earlier sum of
    // 300000 is cleared rather than left standing.
    EXPECT_TRUE(c.SignAll(provider, errors, &total));
    EXPECT_EQ(total, std::nullopt);
    for (unsigned int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.tx.vin[i].scriptWitness.stack, before.vin[i].scriptWitness.stack);
    }

    // No inputs: true.
    Coins empty({});
    std::map<int, bilingual_str> none;
    EXPECT_TRUE(empty.SignAll(provider, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(SignAllInputsTest, ErrorsAndTotals)
{
    FlatSigningProvider provider;
    AddKey(provider, K1());
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    const CScript pkh = P2PKH(K1().GetPubKey());
    const CScript ms = Multisig2of3();
    // Key-path taproot spends verify with any hash type (witness key-hash spends only with the default).
    TaprootBuilder key_only;
    key_only.Finalize(XOnlyPubKey{K1().GetPubKey()});
    // Without this entry the provider could not connect the output key in the script with the tree
    // built from K1, and the SINGLE cases below would have no signable taproot input.
    provider.tr_trees[key_only.GetOutputKey()] = key_only;
    const CScript tr = P2TR(key_only.GetOutputKey());
    const std::string eval_false = "Script evaluated without error but finished with a false/empty top stack element";
    const std::string empty_witness = "Witness program was passed an empty witness";

    // One row is one transaction. errors lists exactly the inputs expected to fail, and total is
    // the expected sum, with nullopt where no sum may be reported. mode and hash_type are handed
    // to SignAll unchanged.
    struct Case {
        std::string name;
        std::vector<CScript> scripts; // empty: no coin
        CAmount amount;
        int mode;
        int hash_type;
        size_t outputs;
        std::map<int, std::string> errors;
        std::optional<CAmount> total;
    };
    // The total does not depend on every input being signed. With SIGHASH_SINGLE, two inputs of
    // 5000 and one output, input 1 has no matching output and keeps an empty witness, yet the
    // total is 10000. Three inputs with two outputs fail at index 2 and still give 15000. What
    // empties the total is a legacy spend, a zero or placeholder amount, or an absent coin.
    const std::vector<Case> cases{
        {"all witness spends", {wpkh, wpkh}, 5000, 1, SIGHASH_DEFAULT, 1, {}, CAmount{10000}},
        {"a legacy spend empties the total", {wpkh, pkh}, 5000, 1, SIGHASH_DEFAULT, 1, {}, std::nullopt},
        {"an amount of zero empties the total", {wpkh, wpkh}, 0, 1, SIGHASH_DEFAULT, 1, {}, std::nullopt},
        // Without every spent output no opt-in signature can be made, so input 0 stays unsigned too.
        {"a missing coin", {wpkh, CScript{}}, 5000, 1, SIGHASH_DEFAULT, 1, {{0, eval_false}, {1, NOT_FOUND}}, std::nullopt},
        {"placeholder amount, opt-in mode", {pkh, wpkh}, MAX_MONEY, 1, SIGHASH_DEFAULT, 1,
         {{0, MISSING_AMOUNT}, {1, MISSING_AMOUNT}}, std::nullopt},
        {"placeholder amount, legacy mode: witness inputs only", {pkh, wpkh}, MAX_MONEY, 0, SIGHASH_DEFAULT, 1,
         {{0, NEED_MORE_SIGS}, {1, MISSING_AMOUNT}}, std::nullopt},
        {"a multisig without enough keys", {ms}, 5000, 1, SIGHASH_DEFAULT, 1, {{0, NEED_MORE_SIGS}}, std::nullopt},
        {"a key hash without its key", {P2PKH(K2().GetPubKey())}, 5000, 1, SIGHASH_DEFAULT, 1, {{0, MISSING_KEY}}, std::nullopt},
        {"SINGLE leaves the input without an output unsigned", {tr, tr}, 5000, 1, SIGHASH_SINGLE, 1,
         {{1, empty_witness}}, CAmount{10000}},
        {"SINGLE|ANYONECANPAY likewise", {tr, tr, tr}, 5000, 1, SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, 2,
         {{2, empty_witness}}, CAmount{15000}},
        {"a witness key-hash spend verifies only with the default hash type", {wpkh}, 5000, 1, SIGHASH_ALL | SIGHASH_ANYONECANPAY, 1,
         {{0, eval_false}}, CAmount{5000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Coins coins(c.scripts, c.amount, c.outputs);
        std::map<int, bilingual_str> errors;
        // No case has more than three inputs, so index 7 lies outside each transaction. The entry
        // must survive the call, which shows that errors are updated per input and that the map is
        // not cleared as a whole.
        errors[7] = Untranslated("kept: not an input of this transaction");
        std::optional<CAmount> total;
        coins.SignAll(provider, errors, &total, c.hash_type, c.mode);
        std::map<int, std::string> expected = c.errors;
        expected[7] = "kept: not an input of this transaction";
        EXPECT_EQ(Texts(errors), expected);
        EXPECT_EQ(total, c.total);
        for (const auto& [index, text] : c.errors) {
            // Verification messages are never translated; the others go through the translation hook.
            if (text != NOT_FOUND && text != MISSING_AMOUNT) {
                EXPECT_EQ(errors.at(index).translated, text);
            }
        }
    }
}

TEST_F(SignAllInputsTest, ExistingSignatureData)
{
    FlatSigningProvider provider;
    AddKey(provider, K1());
    AddKey(provider, K2());
    const CScript ms = Multisig2of3();
    const CScript wpkh = P2WPKH(K1().GetPubKey());

    // Partial data kept: with every spent output known, signing adds a signature without completing,
    // so the input keeps its old scripts and reports their verification error.
    {
        // All three signatures are required here, unlike in Multisig2of3, so that adding K2 to K1
        // still leaves the input incomplete. With a threshold of two, the second pass would finish
        // it.
        const CScript ms3 = BuildMultisigScript(3, {K1().GetPubKey(), K2().GetPubKey(), K3().GetPubKey()}, false);
        FlatSigningProvider only_k1;
        AddKey(only_k1, K1());
        FlatSigningProvider only_k2;
        AddKey(only_k2, K2());
        Coins c({ms3});
        std::map<int, bilingual_str> errors;
        EXPECT_FALSE(c.SignAll(only_k1, errors));
        // A bare 3-of-3 check takes four items below its script data: the extra empty one and
        // three signatures. Only three are present, so it fails on stack size. A 2-of-3 with one
        // signature has its full three items and fails on the placeholder instead, which is why
        // other tests expect NEED_MORE_SIGS.
        EXPECT_EQ(Texts(errors), (std::map<int, std::string>{{0, MISSING_KEY}}));
        const CScript first = c.tx.vin[0].scriptSig;
        EXPECT_EQ(PushedCount(first), 3u); // the empty item, K1's signature, one placeholder
        EXPECT_FALSE(c.SignAll(only_k2, errors));
        EXPECT_EQ(c.tx.vin[0].scriptSig, first);
        EXPECT_EQ(Texts(errors), (std::map<int, std::string>{{0, MISSING_KEY}}));
    }

    // A missing coin hides every spent output: an input with incomplete data cannot be read back.
    {
        FlatSigningProvider only_k1;
        AddKey(only_k1, K1());
        Coins c({ms, wpkh});
        std::map<int, bilingual_str> errors;
        EXPECT_FALSE(c.SignAll(only_k1, errors));
        EXPECT_EQ(Texts(errors), (std::map<int, std::string>{{0, NEED_MORE_SIGS}}));
        const CScript partial = c.tx.vin[0].scriptSig;
        // Input 1 was signed in the pass above, but without its coin it is still reported as not
        // found. c.spent is left alone; only the signer's view changes.
        c.coins.erase(c.tx.vin[1].prevout);
        // This provider holds both K1 and K2, enough for the 2-of-3, so the failure of input 0
        // comes from the unreadable data and not from a missing key.
        EXPECT_FALSE(c.SignAll(provider, errors));
        EXPECT_EQ(Texts(errors), (std::map<int, std::string>{{0, UNREADABLE}, {1, NOT_FOUND}}));
        EXPECT_EQ(c.tx.vin[0].scriptSig, partial);
    }
}

TEST_F(SignAllInputsTest, TwoSigners)
{
    // A holds key 1, B holds key 2: A signs first, the transaction goes to B, B completes it.
    const CScript ms = Multisig2of3();
    FlatSigningProvider a;
    AddKey(a, K1());
    FlatSigningProvider b;
    AddKey(b, K2());
    // Both scripts are needed to unwrap the nested forms. P2SH(P2WSH(ms)) first leads to the
    // witness program and then to ms, while P2SH(ms) and P2WSH(ms) need only ms.
    for (const CScript& script : {ms, P2WSH(ms)}) {
        AddScript(a, script);
        AddScript(b, script);
    }

    Coins c({ms, P2SH(ms)});
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(c.SignAll(a, errors));
    EXPECT_EQ(Texts(errors), (std::map<int, std::string>{{0, NEED_MORE_SIGS}, {1, NEED_MORE_SIGS}}));
    // B holds only K2, so completing a 2-of-3 proves that A's signature was read back from the
    // scriptSig. The errors left by A's pass are removed once the inputs verify.
    EXPECT_TRUE(c.SignAll(b, errors));
    EXPECT_TRUE(errors.empty());
    for (unsigned int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(InputVerifies(c.tx, c.spent, i));
    }

    // The version 0 script-hash forms never verify under the standard flags, so no pass completes
    // them: A's partial witness is written (the input had none), B's additions are not. B's data
    // merged with what A's witness reads back gives a witness whose script runs.
    Coins w({P2WSH(ms), P2SH(P2WSH(ms))});
    EXPECT_FALSE(w.SignAll(a, errors));
    const CMutableTransaction after_a = w.tx;
    EXPECT_FALSE(w.SignAll(b, errors));
    for (unsigned int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.tx.vin[i].scriptWitness.stack, after_a.vin[i].scriptWitness.stack);
        // The four items are the extra empty one, A's signature, one placeholder for the absent
        // signature, and the witness script.
        EXPECT_EQ(w.tx.vin[i].scriptWitness.stack.size(), 4u);
        PrecomputedTransactionData txdata;
        // A copy of the outputs is handed over because w.spent is still read further down in the
        // loop.
        txdata.Init(w.tx, std::vector<CTxOut>(w.spent), true);
        // data starts with A's signature taken from the witness, and ProduceInputSignature then
        // adds K2's to the same record. Starting from an empty record would leave one signature,
        // and the script would not succeed.
        SignatureData data = DataFromTransaction(w.tx, i, w.spent[i], &txdata);
        EXPECT_EQ(data.signatures.count(K1().GetPubKey().GetID()), 1u);
        MutableTransactionSignatureCreator creator(w.tx, i, w.spent[i].nValue, &txdata, SIGHASH_DEFAULT);
        creator.SetOptInSigningMode(1);
        // False here does not mean that a signature is lacking: both are in data afterwards.
        // Completion also requires the input to verify, so the assembled witness is run directly
        // below.
        EXPECT_FALSE(ProduceInputSignature(b, creator, w.spent[i].scriptPubKey, data));
        EXPECT_EQ(data.signatures.size(), 2u);
        EXPECT_TRUE(WitnessScriptRuns(w.tx, w.spent, i, data.witness_stack));
    }
}

TEST_F(SignAllInputsTest, PubKeysFromKeysSignAlike)
{
    // A provider filing K1's private key under K2's id, and K2's public key under both ids: the same
    // witness whether or not the signer is told the provider's public keys come from its keys, and no
    // signature taken as checked against a key that did not make it.
    FlatSigningProvider misfiled;
    // The lookups cross over: K1's id leads to K2's public key, whose id leads to K1's private
    // key. The signature is thus made by K1 but presented with K2's public key, so neither
    // misfiled case can complete.
    misfiled.keys[K2().GetPubKey().GetID()] = K1();
    misfiled.pubkeys[K1().GetPubKey().GetID()] = K2().GetPubKey();
    misfiled.pubkeys[K2().GetPubKey().GetID()] = K2().GetPubKey();
    FlatSigningProvider good;
    AddKey(good, K1());

    struct Case {
        const char* name;
        const FlatSigningProvider* provider;
        CScript script;
        bool complete;
    };
    const Case cases[] = {
        {"key hash, witness", &good, P2WPKH(K1().GetPubKey()), true},
        {"key hash", &good, P2PKH(K1().GetPubKey()), true},
        {"key hash, witness, misfiled", &misfiled, P2WPKH(K1().GetPubKey()), false},
        {"key hash, misfiled", &misfiled, P2PKH(K1().GetPubKey()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Coins coins({c.script});
        PrecomputedTransactionData txdata;
        txdata.Init(coins.tx, std::vector<CTxOut>(coins.spent), true);
        SignatureData results[2];
        // The flag doubles as the index into results: 0 for the default behaviour, 1 when the
        // signer is told that public keys come from the private keys. Each pass gets a new creator
        // and an empty record, so nothing carries over between them.
        for (const bool from_keys : {false, true}) {
            MutableTransactionSignatureCreator creator(coins.tx, 0, coins.spent[0].nValue, &txdata, SIGHASH_DEFAULT);
            creator.SetOptInSigningMode(1);
            creator.SetPubKeysFromKeys(from_keys);
            SignatureData& data = results[from_keys];
            EXPECT_EQ(ProduceInputSignature(*c.provider, creator, c.script, data), c.complete);
        }
        EXPECT_EQ(results[1].witness_stack, results[0].witness_stack);
        EXPECT_EQ(results[1].script_sig, results[0].script_sig);
        EXPECT_EQ(results[1].signatures, results[0].signatures);
        // Guards against an empty comparison: two runs that produced no signature at all would
        // also be equal.
        EXPECT_FALSE(results[1].signatures.empty());
    }
}

TEST_F(SignAllInputsTest, MldsaKeysSharedByInputs)
{
    const uint8_t t44 = Consensus::MlDsa44Kind::KIND_BYTE;
    const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, t44);
    const ModernSigKind* kind87 = ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa87Kind::KIND_BYTE);
    FlatSigningProvider provider;
    std::vector<uint256> hashes;
    std::vector<CKeyingMaterial> seeds;
    for (const unsigned char seed_byte : {0x71, 0x72}) {
        const CKeyingMaterial seed(32, seed_byte);
        Bytes pub;
        Bytes secret;
        uint256 hash;
        ASSERT_TRUE(kind->KeyFromSeed(seed, pub, secret) && kind->KeyHash(pub, hash));
        provider.mldsa_key_info[hash] = MldsaKeyInfo{t44, CKeyID{}};
        provider.mldsa_seeds[hash] = seed;
        hashes.push_back(hash);
        seeds.push_back(seed);
    }

    // One key spent alone twice and inside a policy: each witness is the one signing that input on
    // its own gives, and every input verifies.
    const CScript single = ModernSigScript(hashes[0], MODERN_SCRIPT_VERSION, t44);
    const CScript policy = *ModernPolicyScript(2, hashes, MODERN_SCRIPT_VERSION, t44);
    Coins c({single, policy, single, ModernSigScript(hashes[1], MODERN_SCRIPT_VERSION, t44)});
    // Taken before signing, so that each input can later be signed alone from the same starting
    // point. The precomputed data is built from this copy too.
    const CMutableTransaction unsigned_tx = c.tx;
    std::map<int, bilingual_str> errors;
    EXPECT_TRUE(c.SignAll(provider, errors));
    EXPECT_TRUE(errors.empty());
    PrecomputedTransactionData txdata;
    txdata.Init(unsigned_tx, std::vector<CTxOut>(c.spent), true);
    for (unsigned int i = 0; i < c.tx.vin.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(InputVerifies(c.tx, c.spent, i));
        MutableTransactionSignatureCreator alone(unsigned_tx, i, c.spent[i].nValue, &txdata, SIGHASH_DEFAULT);
        alone.SetOptInSigningMode(1);
        SignatureData data;
        ASSERT_TRUE(ProduceInputSignature(provider, alone, c.spent[i].scriptPubKey, data));
        // Equality of whole witnesses holds only if signing is repeatable, with the same key and
        // message giving the same bytes. Inputs 0 and 2 share a key but spend different outpoints,
        // so each is compared with its own separate signing.
        EXPECT_EQ(c.tx.vin[i].scriptWitness.stack, data.witness_stack);
    }

    // A cached key serves only the same key hash, kind and seed.
    MldsaKeyCache cache;
    MldsaKeyCache::Entry entry;
    // Only kind and seed are set, which is enough for the lookups. Each of the three misses below
    // changes just one of hash, kind and seed, so each part of the match is tested on its own.
    entry.kind = kind;
    entry.seed = seeds[0];
    cache.Store(hashes[0], std::move(entry));
    EXPECT_NE(cache.Find(hashes[0], *kind, seeds[0]), nullptr);
    EXPECT_EQ(cache.Find(hashes[0], *kind, seeds[1]), nullptr);
    EXPECT_EQ(cache.Find(hashes[0], *kind87, seeds[0]), nullptr);
    EXPECT_EQ(cache.Find(hashes[1], *kind, seeds[0]), nullptr);
}

TEST_F(SignAllInputsTest, MldsaKeysOfferedAhead)
{
    const ModernSigKind* kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE);
    const ModernSigKind* kind87 = ModernSigKindFor(MODERN_SCRIPT_VERSION, Consensus::MlDsa87Kind::KIND_BYTE);
    const CKeyingMaterial seed(32, 0x73);
    const std::optional<MldsaKeyCache::Entry> built = MldsaKeyCache::Build(*kind, seed);
    ASSERT_TRUE(built);
    Bytes pub;
    Bytes secret;
    // The key is derived a second time directly from the seed, so the cached entry is compared
    // with an independent result.
    ASSERT_TRUE(kind->KeyFromSeed(seed, pub, secret));
    EXPECT_EQ(built->pubkey, pub);
    EXPECT_TRUE(std::equal(built->secret.begin(), built->secret.end(), secret.begin(), secret.end()));
    EXPECT_EQ(built->seed, seed);
    EXPECT_EQ(built->kind, kind);
    uint256 hash;
    ASSERT_TRUE(kind->KeyHash(pub, hash));

    // A hash is found by its kind and exact seed only; an offer never replaces a key held.
    MldsaKeyCache cache;
    cache.Offer(hash, *MldsaKeyCache::Build(*kind, seed));
    EXPECT_EQ(cache.FindHash(*kind, seed), hash);
    EXPECT_EQ(cache.FindHash(*kind87, seed), std::nullopt);
    EXPECT_EQ(cache.FindHash(*kind, CKeyingMaterial(32, 0x74)), std::nullopt);
    MldsaKeyCache::Entry other;
    other.kind = kind;
    other.seed = CKeyingMaterial(32, 0x74);
    // The second offer uses the same hash with a different seed. It is dropped: the first seed is
    // still found, the new one is not, and the size stays 1.
    cache.Offer(hash, std::move(other));
    EXPECT_NE(cache.Find(hash, *kind, seed), nullptr);
    EXPECT_EQ(cache.FindHash(*kind, CKeyingMaterial(32, 0x74)), std::nullopt);
    EXPECT_EQ(cache.Size(), 1u);

    // Keys built ahead are kept up to a bound; keys stored for signing always are.
    MldsaKeyCache bounded;
    // Spreads the index over two bytes so that hashes stay distinct beyond 255: index 258 gives
    // 0x02 in byte 0 and 0x01 in byte 1. The fixed last byte keeps index 0 from giving an all-zero
    // hash. Indexes repeat from 65536 on.
    const auto hash_of = [](size_t i) {
        uint256 key_hash;
        key_hash.data()[0] = static_cast<uint8_t>(i);
        key_hash.data()[1] = static_cast<uint8_t>(i >> 8);
        key_hash.data()[31] = 0x01;
        return key_hash;
    };
    // Seeds follow the same split: all 32 bytes take the low byte of the index, then byte 1 is
    // overwritten with the high byte. Index 258 thus gives 0x02 throughout except for 0x01 at
    // position 1.
    const auto entry_of = [&](size_t i) {
        MldsaKeyCache::Entry entry;
        entry.kind = kind;
        entry.seed = CKeyingMaterial(32, static_cast<unsigned char>(i));
        entry.seed[1] = static_cast<unsigned char>(i >> 8);
        return entry;
    };
    // The bound is inclusive, so one key more than the limit is offered. Indexes 0 to MAX_OFFERED
    // - 1 fill the cache and the last one is refused, with no earlier key evicted for it.
    for (size_t i = 0; i <= MldsaKeyCache::MAX_OFFERED; ++i) bounded.Offer(hash_of(i), entry_of(i));
    EXPECT_EQ(bounded.Size(), MldsaKeyCache::MAX_OFFERED);
    EXPECT_NE(bounded.Find(hash_of(MldsaKeyCache::MAX_OFFERED - 1), *kind, entry_of(MldsaKeyCache::MAX_OFFERED - 1).seed), nullptr);
    EXPECT_EQ(bounded.Find(hash_of(MldsaKeyCache::MAX_OFFERED), *kind, entry_of(MldsaKeyCache::MAX_OFFERED).seed), nullptr);
    // The very entry refused as an offer is accepted through Store while the cache is full, so the
    // limit applies to offers alone.
    bounded.Store(hash_of(MldsaKeyCache::MAX_OFFERED), entry_of(MldsaKeyCache::MAX_OFFERED));
    EXPECT_NE(bounded.Find(hash_of(MldsaKeyCache::MAX_OFFERED), *kind, entry_of(MldsaKeyCache::MAX_OFFERED).seed), nullptr);
}

TEST_F(SignAllInputsTest, IsSegWitOutput)
{
    const uint256 hash{0x42};
    const CScript mldsa = ModernSigScript(hash, MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE);
    const CScript policy = *ModernPolicyScript(1, std::vector<uint256>{hash}, MODERN_SCRIPT_VERSION, Consensus::MlDsa87Kind::KIND_BYTE);
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    FlatSigningProvider provider;
    // The provider matters only for the P2SH rows, where the inner script has to be found by its
    // hash. It knows wpkh and the single-key ML-DSA script but not P2WSH(wpkh), so that row is
    // false although the hidden script is a witness program.
    AddScript(provider, wpkh);
    AddScript(provider, mldsa);
    struct Case {
        std::string name;
        CScript script;
        bool segwit;
    };
    const std::vector<Case> cases{
        {"witness v0 key hash", wpkh, true},
        {"taproot", P2TR(XOnlyPubKey{K1().GetPubKey()}), true},
        {"unknown witness version", CScript() << OP_16 << Bytes(2, 0x01), true},
        {"single-key ML-DSA", mldsa, true},
        {"ML-DSA policy", policy, true},
        {"P2SH of a known witness program", P2SH(wpkh), true},
        {"P2SH of a known ML-DSA script", P2SH(mldsa), false},
        {"P2SH of an unknown script", P2SH(P2WSH(wpkh)), false},
        {"key hash", P2PKH(K1().GetPubKey()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSegWitOutput(provider, c.script), c.segwit);
    }
    // A witness program is 4 to 42 bytes long, so this script falls inside that range and its
    // length alone does not tell the two apart.
    EXPECT_EQ(mldsa.size(), 36u);
}

} // namespace transaction_sign_tests

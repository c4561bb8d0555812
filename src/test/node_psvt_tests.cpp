// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/psvt.h>

#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/mldsa_seed.h>
#include <consensus/tx_verify.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <test/util/policy_settings.h>
#include <test/util/signing.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node_psvt_tests {

using Bytes = std::vector<unsigned char>;

using node::AnalyzePSVT;
using node::PSVTAnalysis;
using signing_testing::AddKey;
using signing_testing::AddPubKey;
using signing_testing::AddScript;
using signing_testing::KeyFromNumber;
using signing_testing::P2PKH;
using signing_testing::P2SH;
using signing_testing::P2TR;
using signing_testing::P2WPKH;
using signing_testing::P2WSH;
using signing_testing::Sha256;
using signing_testing::ToBytes;

// Each key is built on its first call and then kept, so no key work runs during program start-up,
// before SetUpTestSuite has started the ECC code. Returning a reference lets tests call it
// repeatedly without building the key again.
const CKey& K1() { static const CKey key = KeyFromNumber(31); return key; }
const CKey& K2() { static const CKey key = KeyFromNumber(32); return key; }
const CKey& K3() { static const CKey key = KeyFromNumber(33); return key; }

// Two signatures out of three keys. The script is rebuilt on each call from the same keys in the
// same order, so an output hash made from one call matches the witness script made by another;
// changing the key order would have to happen here, not in a caller.
CScript Multisig2of3() { return BuildMultisigScript(2, {K1().GetPubKey(), K2().GetPubKey(), K3().GetPubKey()}, false); }

/** One input per (script, amount), each spent output given as a witness UTXO; outputs of the given amounts. */
struct Fixture {
    // Its inputs run parallel to `spent`: index i means the same input in both.
    PartiallySignedTransaction psvt;
    // Kept apart from the PSVT so that the final size can still be computed from it whatever a
    // test later does to the PSVT's own UTXO fields.
    std::vector<CTxOut> spent;

    // Amounts and scripts are taken as given with no range check, which lets tests pass negative,
    // oversized or unspendable values straight through to the analysis.
    Fixture(const std::vector<CTxOut>& spent_in, const std::vector<CAmount>& outputs) : spent{spent_in}
    {
        CMutableTransaction tx;
        for (size_t i = 0; i < spent.size(); ++i) {
            // The index goes into the made-up txid so that no two inputs share an outpoint: input
            // 0 spends 0x50, input 1 spends 0x51. The cast to one byte keeps them distinct for up
            // to 256 inputs.
            tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(0x50 + i)}), 0));
        }
        for (const CAmount amount : outputs) tx.vout.emplace_back(amount, CScript() << OP_1);
        psvt = PartiallySignedTransaction(tx);
        // There has to be one record per transaction input and output, and the loop below indexes
        // `inputs` by transaction input.
        psvt.inputs.resize(tx.vin.size());
        psvt.outputs.resize(tx.vout.size());
        for (size_t i = 0; i < spent.size(); ++i) psvt.inputs[i].witness_utxo = spent[i];
    }

    // The result of each signing attempt is ignored, so a provider that holds the key for just one
    // input can be used on the whole PSVT. A test can then call this again with another provider
    // for the rest, but must check for itself that the inputs ended up signed.
    void Sign(const SigningProvider& provider, bool finalize)
    {
        // Computed once from the spent outputs of the whole PSVT and shared by the loop, since a
        // signature may commit to more than its own input's output.
        const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
        for (size_t i = 0; i < spent.size(); ++i) SignPSVTInput(provider, psvt, static_cast<int>(i), &txdata, SIGHASH_ALL, nullptr, finalize);
    }
};

// Serializes the whole PSVT, so comparing the text from before and after a call shows any change
// to a serialized field, not just to the ones a test thinks to look at.
std::string Hex(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    SerializePSVT(psvt, s);
    return HexStr(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

/** Virtual size of a finished transaction whose spent outputs are given, with the relay settings. */
int64_t FinalVirtualSize(const CMutableTransaction& mtx, const std::vector<CTxOut>& spent)
{
    // The base view knows no coins, so lookups can find only the ones added here.
    CCoinsView empty;
    CCoinsViewCache view(&empty);
    // `spent` must have at least as many entries as the transaction has inputs, in the same order;
    // it is indexed without a check. An empty list is fine for a transaction with no inputs.
    for (size_t i = 0; i < mtx.vin.size(); ++i) view.AddCoin(mtx.vin[i].prevout, Coin(spent[i], 1, false), true);
    const CTransaction tx{mtx};
    // The coins are needed for the sigop cost, which depends on the scripts being spent. That cost
    // goes in beside the weight, so the size is not derived from the weight alone.
    return VirtualSizeFromWeight(GetTransactionWeight(tx), GetTransactionSigOpCost(tx, view, STANDARD_SCRIPT_VERIFY_FLAGS),
                                 g_bytes_per_sigop);
}

// An invalid PSVT must yield nothing but its error: no per-input results, fee or size that a
// caller could mistake for usable figures, and the role set back to the creator. The text is
// compared in full, including the input number.
void ExpectInvalid(const PSVTAnalysis& result, const std::string& error)
{
    EXPECT_EQ(result.error, error);
    EXPECT_TRUE(result.inputs.empty());
    EXPECT_EQ(result.next, PSVTRole::CREATOR);
    EXPECT_FALSE(result.fee);
    EXPECT_FALSE(result.estimated_vsize);
    EXPECT_FALSE(result.estimated_feerate);
}

class AnalyzePsvtTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite; deriving public keys and signing need the ECC
    // context to be up.
    static void SetUpTestSuite()
    {
        ECC_Start();
        SelectChainParams(ChainType::REGTEST);
    }
    static void TearDownTestSuite() { ECC_Stop(); }
};

TEST_F(AnalyzePsvtTest, NoInputs)
{
    struct Case {
        const char* name;
        std::vector<CAmount> outputs;
        CAmount fee;
    };
    // With no inputs the fee is zero minus the outputs, so 1000 + 2500 gives -3500: a negative fee
    // is reported, not treated as an error.
    const std::vector<Case> cases{
        {"no outputs", {}, 0},
        {"outputs", {1000, 2500}, -3500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture f({}, c.outputs);
        const PSVTAnalysis result = AnalyzePSVT(f.psvt);
        EXPECT_TRUE(result.error.empty());
        EXPECT_EQ(result.next, PSVTRole::EXTRACTOR);
        EXPECT_TRUE(result.inputs.empty());
        EXPECT_EQ(result.fee, c.fee);
        // No input means no placeholder signature, so the estimate has to equal the size of the
        // bare transaction exactly, not just bound it.
        const int64_t bare = FinalVirtualSize(*f.psvt.tx, {});
        EXPECT_EQ(result.estimated_vsize, static_cast<size_t>(bare));
        ASSERT_TRUE(result.estimated_feerate);
        EXPECT_EQ(*result.estimated_feerate, CFeeRate(c.fee, static_cast<uint32_t>(bare)));
    }
}

TEST_F(AnalyzePsvtTest, InputRoles)
{
    const CScript ms = Multisig2of3();
    // A missing witness script is reported by the SHA256 of the script, the same hash the P2WSH
    // output carries.
    const Bytes ms_hash = ToBytes(Sha256(ToBytes(ms)));
    const uint256 mldsa_hash{0x77};
    const CScript mldsa = ModernSigScript(mldsa_hash, MODERN_SCRIPT_VERSION, Consensus::MlDsa44Kind::KIND_BYTE);
    // All three keys are expected as missing although two signatures would do, because nothing yet
    // says which two will sign.
    const std::vector<CKeyID> all_keys{K1().GetPubKey().GetID(), K2().GetPubKey().GetID(), K3().GetPubKey().GetID()};
    struct Case {
        const char* name;
        CScript script;
        // Edits the input's record before the analysis; null leaves it with the UTXO alone. The
        // lambdas capture nothing, as conversion to a plain function pointer requires.
        void (*prepare)(PSVTInput&);
        // Checked against both the input and the whole PSVT, which agree here because there is a
        // single input.
        PSVTRole next;
        std::vector<CKeyID> missing_sigs;
        bool missing_witness_script;
        bool estimate;
    };
    // Every spent output is given as a witness UTXO alone.
    const std::vector<Case> cases{
        // The opt-in key-hash walk records nothing for a key found nowhere.
        {"key-hash, key unknown", P2WPKH(K1().GetPubKey()), nullptr, PSVTRole::UPDATER, {}, false, false},
        {"key-hash, key known", P2WPKH(K1().GetPubKey()),
         [](PSVTInput& in) { in.vep32_derivs[K1().GetPubKey()] = KeyOriginInfo{}; }, PSVTRole::SIGNER,
         {K1().GetPubKey().GetID()}, false, true},
        {"multisig, witness script known", P2WSH(Multisig2of3()),
         [](PSVTInput& in) { in.witness_script = Multisig2of3(); }, PSVTRole::SIGNER, all_keys, false, true},
        {"multisig, witness script missing", P2WSH(Multisig2of3()), nullptr, PSVTRole::UPDATER, {}, true, false},
        // The signing walk records nothing for the ML-DSA forms, and placeholders cannot stand in for them.
        {"unsigned ML-DSA", mldsa, nullptr, PSVTRole::UPDATER, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Spending 100000 to pay 1000 gives the fee of 99000 expected for every case below.
        Fixture f({CTxOut(100000, c.script)}, {1000});
        if (c.prepare) c.prepare(f.psvt.inputs[0]);
        const PSVTAnalysis result = AnalyzePSVT(f.psvt);
        ASSERT_EQ(result.inputs.size(), 1u);
        const node::PSVTInputAnalysis& in = result.inputs[0];
        EXPECT_TRUE(result.error.empty());
        EXPECT_TRUE(in.has_utxo);
        EXPECT_FALSE(in.is_final);
        EXPECT_EQ(in.next, c.next);
        EXPECT_EQ(result.next, c.next);
        EXPECT_TRUE(in.missing_pubkeys.empty());
        // Both lists are sorted before comparing, so the test does not depend on the order in
        // which missing signatures are recorded.
        std::vector<CKeyID> missing_sigs = in.missing_sigs;
        std::sort(missing_sigs.begin(), missing_sigs.end());
        std::vector<CKeyID> expected_sigs = c.missing_sigs;
        std::sort(expected_sigs.begin(), expected_sigs.end());
        EXPECT_EQ(missing_sigs, expected_sigs);
        EXPECT_TRUE(in.missing_redeem_script.IsNull());
        // A null hash reads as 32 zero bytes, which stands for "nothing missing".
        EXPECT_EQ(ToBytes(in.missing_witness_script), c.missing_witness_script ? ms_hash : Bytes(32, 0));
        // Every spent output is known, so the fee is; the size only when placeholders finish the input.
        EXPECT_EQ(result.fee, CAmount{99000});
        EXPECT_EQ(result.estimated_vsize.has_value(), c.estimate);
        EXPECT_EQ(result.estimated_feerate.has_value(), c.estimate);
    }
}

TEST_F(AnalyzePsvtTest, FinalizerAndExtractor)
{
    FlatSigningProvider keys;
    AddKey(keys, K1());
    AddKey(keys, K2());
    // The inputs total 300000 and the output takes 250000, which leaves the fee of 50000 checked
    // below.
    Fixture f({CTxOut(100000, P2WPKH(K1().GetPubKey())), CTxOut(200000, P2WPKH(K2().GetPubKey()))}, {250000});

    const PSVTAnalysis before_signing = AnalyzePSVT(f.psvt);
    ASSERT_EQ(before_signing.inputs.size(), 2u);
    // The keys sit in the test's provider, which the analysis never receives. Without derivation
    // data in the PSVT the keys are unknown, so the updater comes before the signer.
    EXPECT_EQ(before_signing.next, PSVTRole::UPDATER);

    // Leaves the signatures as partial ones, which is the state that calls for a finalizer.
    f.Sign(keys, /*finalize=*/false);
    const std::string signed_hex = Hex(f.psvt);
    const PSVTAnalysis finalizer = AnalyzePSVT(f.psvt);
    EXPECT_EQ(Hex(f.psvt), signed_hex); // the caller's PSVT gains no final scripts
    EXPECT_FALSE(f.psvt.inputs[0].IsSigned());
    EXPECT_EQ(finalizer.next, PSVTRole::FINALIZER);
    for (const auto& in : finalizer.inputs) EXPECT_EQ(in.next, PSVTRole::FINALIZER);
    EXPECT_EQ(finalizer.fee, CAmount{50000});
    ASSERT_TRUE(finalizer.estimated_vsize);

    CMutableTransaction finished;
    // Finalizes the inputs of `f.psvt` in place, so the finalizer checks above have to come first
    // and the analysis below sees final scripts.
    ASSERT_TRUE(FinalizeAndExtractPSVT(f.psvt, finished));
    const PSVTAnalysis extractor = AnalyzePSVT(f.psvt);
    EXPECT_EQ(extractor.next, PSVTRole::EXTRACTOR);
    for (const auto& in : extractor.inputs) {
        EXPECT_TRUE(in.is_final);
        EXPECT_EQ(in.next, PSVTRole::EXTRACTOR);
    }
    const int64_t final_vsize = FinalVirtualSize(finished, f.spent);
    EXPECT_EQ(extractor.estimated_vsize, static_cast<size_t>(final_vsize));
    EXPECT_EQ(extractor.estimated_feerate, CFeeRate(50000, static_cast<uint32_t>(final_vsize)));
    // Placeholder signatures are never smaller than real ones, at most one byte larger each (two ECDSA signatures).
    EXPECT_GE(*finalizer.estimated_vsize, static_cast<size_t>(final_vsize));
    EXPECT_LE(*finalizer.estimated_vsize, static_cast<size_t>(final_vsize) + 2);
}

TEST_F(AnalyzePsvtTest, UnsignedEstimateBoundsTheFinalSize)
{
    // Keys and scripts known to the PSVT, no signature yet: placeholders size the finished transaction.
    FlatSigningProvider keys;
    AddKey(keys, K1());
    const XOnlyPubKey internal{K2().GetPubKey()};
    TaprootBuilder key_only;
    // The tree has no script leaves, so only the key path can spend. This must precede
    // GetOutputKey, which needs the finished tree.
    key_only.Finalize(internal);
    FlatSigningProvider tr_keys;
    AddKey(tr_keys, K2());
    // Lets the signer get from the output key back to the internal key it was tweaked from.
    tr_keys.tr_trees[key_only.GetOutputKey()] = key_only;
    Fixture f({CTxOut(100000, P2WPKH(K1().GetPubKey())), CTxOut(100000, P2TR(key_only.GetOutputKey()))}, {150000});
    // An empty origin is enough: the entry makes the public key known, which turns the updater
    // role into the signer role.
    f.psvt.inputs[0].vep32_derivs[K1().GetPubKey()] = KeyOriginInfo{};
    f.psvt.inputs[1].taproot_internal_key = internal;

    const PSVTAnalysis unsigned_result = AnalyzePSVT(f.psvt);
    ASSERT_EQ(unsigned_result.inputs.size(), 2u);
    EXPECT_EQ(unsigned_result.inputs[0].next, PSVTRole::SIGNER);
    EXPECT_EQ(unsigned_result.inputs[0].missing_sigs, std::vector<CKeyID>{K1().GetPubKey().GetID()});
    ASSERT_TRUE(unsigned_result.estimated_vsize);

    // Each provider holds the key for one input, so it takes both passes to finish the PSVT.
    f.Sign(keys, true);
    f.Sign(tr_keys, true);
    CMutableTransaction finished;
    ASSERT_TRUE(FinalizeAndExtractPSVT(f.psvt, finished));
    const int64_t final_vsize = FinalVirtualSize(finished, f.spent);
    EXPECT_GE(*unsigned_result.estimated_vsize, static_cast<size_t>(final_vsize));
    // One byte of slack, for the single ECDSA signature; the length of the Schnorr signature does
    // not vary with its value.
    EXPECT_LE(*unsigned_result.estimated_vsize, static_cast<size_t>(final_vsize) + 1);
}

TEST_F(AnalyzePsvtTest, MissingSpentOutput)
{
    FlatSigningProvider keys;
    AddKey(keys, K1());
    Fixture f({CTxOut(100000, P2WPKH(K1().GetPubKey())), CTxOut(100000, P2WPKH(K1().GetPubKey()))}, {1000});
    f.Sign(keys, true);
    ASSERT_TRUE(f.psvt.inputs[0].IsSigned());
    ASSERT_TRUE(f.psvt.inputs[1].IsSigned());
    // Establishes that the PSVT was complete, so the changes seen below come from the removed
    // output alone.
    const PSVTAnalysis complete = AnalyzePSVT(f.psvt);
    EXPECT_EQ(complete.next, PSVTRole::EXTRACTOR);

    // The final witness of this input stays in place. Being signed is therefore not enough to
    // count as final; the analysis has to be able to check the signature against the spent output.
    f.psvt.inputs[1].witness_utxo.SetNull();
    const std::string before = Hex(f.psvt);
    const PSVTAnalysis result = AnalyzePSVT(f.psvt);
    EXPECT_EQ(Hex(f.psvt), before);
    ASSERT_EQ(result.inputs.size(), 2u);
    EXPECT_FALSE(result.inputs[1].has_utxo);
    EXPECT_FALSE(result.inputs[1].is_final);
    EXPECT_EQ(result.inputs[1].next, PSVTRole::UPDATER);
    // Signatures commit to every spent output, so the signed input cannot be checked until the other
    // spent output is known again: it waits for the updater too.
    EXPECT_TRUE(result.inputs[0].has_utxo);
    EXPECT_FALSE(result.inputs[0].is_final);
    EXPECT_EQ(result.inputs[0].next, PSVTRole::UPDATER);
    EXPECT_EQ(result.next, PSVTRole::UPDATER);
    // One unknown input amount makes the total unknown, and the size and feerate go with it.
    EXPECT_FALSE(result.fee);
    EXPECT_FALSE(result.estimated_vsize);
    EXPECT_FALSE(result.estimated_feerate);
}

TEST_F(AnalyzePsvtTest, NonWitnessUtxoChecks)
{
    CMutableTransaction prev;
    // The only output, so index 0 is valid and index 1 is just past the end.
    prev.vout.emplace_back(100000, P2PKH(K1().GetPubKey()));
    const CTransactionRef prev_ref = MakeTransactionRef(prev);
    struct Case {
        const char* name;
        COutPoint prevout;
        // Empty means the PSVT is still valid. A previous transaction with the wrong txid counts
        // as an absent UTXO and leaves the input to the updater, while an index past its outputs
        // makes the whole PSVT invalid.
        std::string error;
    };
    const std::vector<Case> cases{
        {"txid mismatch", COutPoint(Txid::FromUint256(uint256{0x01}), 0), ""},
        {"index beyond the outputs", COutPoint(prev_ref->GetHash(), 1), "PSVT is not valid. Input 0 specifies invalid prevout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({CTxOut(1, CScript())}, {1000});
        f.psvt.tx->vin[0].prevout = c.prevout;
        // Cleared so that the previous transaction is the sole source for the spent output.
        f.psvt.inputs[0].witness_utxo.SetNull();
        f.psvt.inputs[0].non_witness_utxo = prev_ref;
        const PSVTAnalysis result = AnalyzePSVT(f.psvt);
        if (!c.error.empty()) {
            ExpectInvalid(result, c.error);
            // An invalid result has no input entries, so the checks below would not apply.
            continue;
        }
        EXPECT_TRUE(result.error.empty());
        ASSERT_EQ(result.inputs.size(), 1u);
        EXPECT_FALSE(result.inputs[0].has_utxo);
        EXPECT_EQ(result.inputs[0].next, PSVTRole::UPDATER);
    }
}

TEST_F(AnalyzePsvtTest, InvalidPsvts)
{
    const CScript wpkh = P2WPKH(K1().GetPubKey());
    // Acceptable alone but not twice: two of them make 3000000000000000, more than the money
    // supply. This reaches the checks on running totals rather than those on single amounts.
    const CAmount big = 1500000000000000;
    // One byte over the 10000-byte script limit. The opcodes are harmless in themselves, so size
    // is the only reason for it to be unspendable.
    const Bytes oversized_bytes(10001, OP_1);
    const CScript oversized(oversized_bytes.begin(), oversized_bytes.end());
    struct Case {
        const char* name;
        std::vector<CTxOut> spent;
        std::vector<CAmount> outputs;
        std::string error;
    };
    // Where a case has two inputs, the first is good and the error must name input 1. The negative
    // output is paired with a 5, so the outputs sum to 4 and only a check on each amount can catch
    // it.
    const std::vector<Case> cases{
        {"spends OP_RETURN", {CTxOut(1000, CScript() << OP_RETURN << Bytes{1})}, {1}, "PSVT is not valid. Input 0 spends unspendable output"},
        {"spends an oversized script", {CTxOut(1000, wpkh), CTxOut(1000, oversized)}, {1},
         "PSVT is not valid. Input 1 spends unspendable output"},
        {"two inputs above the money supply", {CTxOut(big, wpkh), CTxOut(big, wpkh)}, {1}, "PSVT is not valid. Input 1 has invalid value"},
        {"negative input", {CTxOut(-5, wpkh)}, {1}, "PSVT is not valid. Input 0 has invalid value"},
        {"output above the money supply", {CTxOut(1000, wpkh)}, {MAX_MONEY + 1}, "PSVT is not valid. Output amount invalid"},
        {"outputs summing above it", {CTxOut(1000, wpkh)}, {big, big, 1}, "PSVT is not valid. Output amount invalid"},
        {"negative output", {CTxOut(1000, wpkh)}, {-1, 5}, "PSVT is not valid. Output amount invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture f(c.spent, c.outputs);
        ExpectInvalid(AnalyzePSVT(f.psvt), c.error);
    }
    // Outputs at the largest amount exactly are valid; the fee is negative.
    const Fixture at_max({CTxOut(1000, wpkh)}, {MAX_MONEY});
    const PSVTAnalysis result = AnalyzePSVT(at_max.psvt);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.fee, 1000 - MAX_MONEY);
}

TEST_F(AnalyzePsvtTest, DataCarrierCost)
{
    const Fixture f({}, {});
    // A copy, since the fixture is const and builds only OP_1 outputs.
    PartiallySignedTransaction psvt = f.psvt;
    psvt.tx->vout.emplace_back(0, CScript() << OP_RETURN << Bytes(80, 0x42));
    // Keeps the output records in step with the output just added to the transaction.
    psvt.outputs.resize(1);
    const int64_t plain = FinalVirtualSize(*psvt.tx, {});
    struct Case {
        uint32_t weight_per_byte;
        bool extra;
    };
    // Weights up to 4 per data byte must leave the size as it was; 40 must raise it. The exact
    // increase is not pinned down, only its direction.
    for (const Case& c : std::vector<Case>{{0, false}, {1, false}, {4, false}, {40, true}}) {
        SCOPED_TRACE(c.weight_per_byte);
        const ScopedSetting<uint32_t> setting(g_weight_per_data_byte, c.weight_per_byte);
        const PSVTAnalysis result = AnalyzePSVT(psvt);
        ASSERT_TRUE(result.estimated_vsize);
        if (c.extra) {
            EXPECT_GT(*result.estimated_vsize, static_cast<size_t>(plain));
        } else {
            EXPECT_EQ(*result.estimated_vsize, static_cast<size_t>(plain));
        }
    }
}

} // namespace node_psvt_tests

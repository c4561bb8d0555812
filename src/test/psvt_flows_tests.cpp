// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/psvt.h>
#include <psvt.h>

#include <chainparams.h>
#include <coins.h>
#include <consensus/tx_verify.h>
#include <key.h>
#include <key_io.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/signing.h>
#include <util/chaintype.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace psvt_flows_tests {

using node::AnalyzePSVT;
using node::PSVTAnalysis;
using signing_testing::InputVerifies;
using signing_testing::KeyFromNumber;
using signing_testing::P2WPKH;
using signing_testing::WitnessScriptRuns;

const CKey& Key(int n)
{
    static const std::vector<CKey> keys{KeyFromNumber(41), KeyFromNumber(42), KeyFromNumber(43), KeyFromNumber(44)};
    return keys.at(n - 1);
}

/** The template with "@n" replaced by key n: its private form when held, else its public key. */
std::string Fill(std::string text, const std::set<int>& held)
{
    for (int n = 1; n <= 4; ++n) {
        const std::string mark = "@" + std::to_string(n);
        const CPubKey pub = Key(n).GetPubKey();
        const std::string key = held.count(n) ? EncodeSecret(Key(n)) : HexStr(std::span<const unsigned char>{pub.begin(), pub.end()});
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), key);
    }
    return text;
}

std::unique_ptr<Descriptor> Parse(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    auto descriptors = ParseDescriptor(text, keys, error);
    if (descriptors.size() != 1) ADD_FAILURE() << text << ": " << error;
    return descriptors.empty() ? nullptr : std::move(descriptors[0]);
}

/**
 * One descriptor at position 0 seen by its parties: the watch-only updater expands it from a cache
 * (ML-DSA keys cannot be derived without secrets), each signer adds the secrets of the keys it holds.
 */
struct Parties {
    CScript script;
    FlatSigningProvider updater;
    FlatSigningProvider signer_a;
    FlatSigningProvider signer_b;

    Parties(const std::string& text, const std::set<int>& keys_a, const std::set<int>& keys_b)
    {
        FlatSigningProvider secrets;
        const auto owner = Parse(Fill(text, {1, 2, 3, 4}), secrets);
        std::vector<CScript> scripts;
        FlatSigningProvider unused;
        DescriptorCache cache;
        Assert(owner->Expand(0, secrets, scripts, unused, &cache) && scripts.size() == 1);
        script = scripts[0];

        FlatSigningProvider none;
        const auto watch_only = Parse(owner->ToString(), none);
        std::vector<CScript> cached;
        Assert(watch_only->ExpandFromCache(0, cache, cached, updater) && cached == scripts);

        signer_a = WithSecrets(text, keys_a);
        signer_b = WithSecrets(text, keys_b);
    }

    FlatSigningProvider WithSecrets(const std::string& text, const std::set<int>& held) const
    {
        FlatSigningProvider keys;
        const auto desc = Parse(Fill(text, held), keys);
        FlatSigningProvider provider = updater;
        FlatSigningProvider secrets;
        desc->ExpandPrivate(0, keys, secrets);
        provider.MergeFrom(std::move(secrets));
        return provider;
    }
};

/** Virtual size of a finished transaction with its spent outputs, under the relay settings. */
int64_t FinalVirtualSize(const CMutableTransaction& mtx, const std::vector<CTxOut>& spent)
{
    CCoinsView empty;
    CCoinsViewCache view(&empty);
    for (size_t i = 0; i < mtx.vin.size(); ++i) view.AddCoin(mtx.vin[i].prevout, Coin(spent[i], 1, false), true);
    const CTransaction tx{mtx};
    return VirtualSizeFromWeight(GetTransactionWeight(tx), GetTransactionSigOpCost(tx, view, STANDARD_SCRIPT_VERIFY_FLAGS),
                                 g_bytes_per_sigop);
}

/** A copy that went through Base64, as a PSVT handed to another party does. */
PartiallySignedTransaction ThroughBase64(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    SerializePSVT(psvt, s);
    PartiallySignedTransaction copy;
    std::string error;
    if (!ParsePsvtBase64(copy, EncodeBase64(std::span<const std::byte>{s.data(), s.size()}), error)) ADD_FAILURE() << error;
    return copy;
}

PSVTRole Next(const PartiallySignedTransaction& psvt)
{
    const PSVTAnalysis result = AnalyzePSVT(psvt);
    EXPECT_TRUE(result.error.empty()) << result.error;
    return result.next;
}

/** Every party signs with the sighash types it asks for; 0 is recorded as 0x21. */
constexpr int SIGHASH_TYPE{0};

class PsvtFlowsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ECC_Start();
        SelectChainParams(ChainType::REGTEST);
    }
    static void TearDownTestSuite() { ECC_Stop(); }
};

/**
 * Creator, updater (descriptor-expanded, watch-only), two signers each on a Base64 copy, combiner,
 * finalizer and extractor, with the analysis after every step.
 */
TEST_F(PsvtFlowsTest, RoleFlows)
{
    enum class Estimate { BOUNDS_FINAL, KEY_PATH_ONLY, NONE };
    struct Flow {
        const char* name;
        std::string text;
        std::set<int> keys_a;
        std::set<int> keys_b;
        PSVTRole after_update;
        PSVTRole after_a;
        PSVTRole after_combine;
        bool mldsa;
        Estimate estimate;
        size_t ecdsa_sigs;
    };
    const std::vector<Flow> flows{
        {"P2WPKH", "wpkh(@1)", {1}, {}, PSVTRole::SIGNER, PSVTRole::FINALIZER, PSVTRole::FINALIZER, false, Estimate::BOUNDS_FINAL, 1},
        // Version 0 script-hash spends never pass the unified witness check: the input keeps asking
        // for the third signature, and the assembled witness is checked by running its script.
        {"P2SH-P2WSH 2-of-3", "sh(wsh(multi(2,@1,@2,@3)))", {1}, {3}, PSVTRole::SIGNER, PSVTRole::SIGNER, PSVTRole::SIGNER,
         false, Estimate::BOUNDS_FINAL, 2},
        // No missing signature is recorded for taproot keys, so an unsigned taproot input waits for the updater.
        {"taproot key path", "tr(@1)", {1}, {}, PSVTRole::UPDATER, PSVTRole::FINALIZER, PSVTRole::FINALIZER, false,
         Estimate::BOUNDS_FINAL, 0},
        // Placeholders sign the key path of any taproot output, so the estimate is that of a key-path spend.
        {"two-leaf tapscript", "tr(@4,{pk(@2),pk(@3)})", {2}, {3}, PSVTRole::UPDATER, PSVTRole::FINALIZER, PSVTRole::FINALIZER,
         false, Estimate::KEY_PATH_ONLY, 0},
        // One holder of enough seeds finishes an ML-DSA input at once; the other signer adds nothing.
        {"ML-DSA-44", "mldsa(@1)", {1}, {}, PSVTRole::UPDATER, PSVTRole::EXTRACTOR, PSVTRole::EXTRACTOR, true, Estimate::NONE, 0},
        {"ML-DSA-44 2-of-3 policy", "mldsapolicy(2,@1,@2,@3)", {1, 2}, {3}, PSVTRole::UPDATER, PSVTRole::EXTRACTOR,
         PSVTRole::EXTRACTOR, true, Estimate::NONE, 0},
    };
    const CScript elsewhere = P2WPKH(KeyFromNumber(49).GetPubKey());
    for (const Flow& flow : flows) {
        SCOPED_TRACE(flow.name);
        const Parties parties(flow.text, flow.keys_a, flow.keys_b);
        int witness_version;
        std::vector<unsigned char> program;
        const bool witness_program = parties.script.IsWitnessProgram(witness_version, program) ||
                                     parties.script.IsPayToScriptHash();

        CMutableTransaction prev;
        prev.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{0x61}), 3));
        prev.vout.emplace_back(100000, parties.script);
        const CTransactionRef prev_ref = MakeTransactionRef(prev);
        const std::vector<CTxOut> spent{prev.vout[0]};

        // Creator: no spent output known yet.
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint(prev_ref->GetHash(), 0));
        tx.vout.emplace_back(40000, parties.script);
        tx.vout.emplace_back(50000, elsewhere);
        PartiallySignedTransaction psvt(tx);
        EXPECT_EQ(Next(psvt), PSVTRole::UPDATER);

        // Updater: the spent output (alone for witness spends), then what the watch-only provider knows.
        if (witness_program) {
            psvt.inputs[0].witness_utxo = spent[0];
        } else {
            psvt.inputs[0].non_witness_utxo = prev_ref;
        }
        {
            const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
            EXPECT_FALSE(SignPSVTInput(parties.updater, psvt, 0, &txdata, SIGHASH_TYPE, nullptr, /*finalize=*/false));
        }
        for (int j = 0; j < 2; ++j) UpdatePSVTOutput(parties.updater, psvt, j);
        EXPECT_TRUE(psvt.outputs[1].IsNull());
        if (!flow.mldsa) {
            // The change output now carries what a signer needs to check it is ours.
            EXPECT_TRUE(!psvt.outputs[0].IsNull() || !psvt.outputs[0].taproot_internal_key.IsNull());
            EXPECT_TRUE(!psvt.inputs[0].vep32_derivs.empty() || !psvt.inputs[0].taproot_vep32_derivs.empty());
        }
        const PSVTAnalysis updated = AnalyzePSVT(psvt);
        EXPECT_EQ(updated.next, flow.after_update);
        EXPECT_EQ(updated.fee, CAmount{10000});
        EXPECT_EQ(updated.estimated_vsize.has_value(), flow.estimate != Estimate::NONE);

        // Two signers, each on its own Base64 copy.
        std::vector<PartiallySignedTransaction> copies;
        for (const FlatSigningProvider* signer : {&parties.signer_a, &parties.signer_b}) {
            PartiallySignedTransaction copy = ThroughBase64(psvt);
            const PrecomputedTransactionData txdata = PrecomputePSVTData(copy);
            SignPSVTInput(*signer, copy, 0, &txdata, SIGHASH_TYPE, nullptr, /*finalize=*/flow.mldsa);
            copies.push_back(std::move(copy));
        }
        EXPECT_EQ(Next(copies[0]), flow.after_a);
        // ML-DSA signatures are not counted: only the ECDSA and Schnorr ones record the type.
        EXPECT_EQ(copies[0].inputs[0].sighash, flow.mldsa ? std::nullopt : std::optional<int>{0x21});

        PartiallySignedTransaction combined;
        ASSERT_TRUE(CombinePsvts(combined, copies));
        EXPECT_EQ(Next(combined), flow.after_combine);

        CMutableTransaction result;
        CMutableTransaction finished;
        if (flow.after_combine == PSVTRole::SIGNER) {
            // Both signatures are there and make a witness whose script runs, but it never verifies.
            EXPECT_EQ(combined.inputs[0].partial_signatures.size(), 2u);
            EXPECT_FALSE(FinalizeAndExtractPSVT(combined, result));
            EXPECT_TRUE(result.vin.empty());
            SignatureData data;
            combined.inputs[0].FillSignatureData(data);
            const PrecomputedTransactionData txdata = PrecomputePSVTData(combined);
            MutableTransactionSignatureCreator creator(*combined.tx, 0, spent[0].nValue, &txdata, SIGHASH_ALL);
            creator.SetOptInSigningMode(1);
            EXPECT_FALSE(ProduceInputSignature(EmptySigningProvider, creator, spent[0].scriptPubKey, data));
            finished = *combined.tx;
            finished.vin[0].scriptSig = data.script_sig;
            finished.vin[0].scriptWitness.stack = data.witness_stack;
            EXPECT_TRUE(WitnessScriptRuns(finished, spent, 0, data.witness_stack));
        } else {
            ASSERT_TRUE(FinalizeAndExtractPSVT(combined, result));
            EXPECT_TRUE(InputVerifies(result, spent, 0));
            const PSVTAnalysis extracted = AnalyzePSVT(combined);
            EXPECT_EQ(extracted.next, PSVTRole::EXTRACTOR);
            ASSERT_EQ(extracted.inputs.size(), 1u);
            EXPECT_TRUE(extracted.inputs[0].is_final);
            EXPECT_EQ(extracted.estimated_vsize, static_cast<size_t>(FinalVirtualSize(result, spent)));
            finished = result;
        }

        if (flow.estimate == Estimate::NONE) continue;
        const size_t final_vsize = static_cast<size_t>(FinalVirtualSize(finished, spent));
        ASSERT_TRUE(updated.estimated_vsize);
        if (flow.estimate == Estimate::BOUNDS_FINAL) {
            EXPECT_GE(*updated.estimated_vsize, final_vsize);
            EXPECT_LE(*updated.estimated_vsize, final_vsize + flow.ecdsa_sigs);
        } else {
            // A 65-byte key-path signature in place of signature, leaf script and control block.
            CMutableTransaction key_path = finished;
            key_path.vin[0].scriptWitness.stack = {std::vector<unsigned char>(65, 0)};
            EXPECT_EQ(*updated.estimated_vsize, static_cast<size_t>(FinalVirtualSize(key_path, spent)));
            EXPECT_LT(*updated.estimated_vsize, final_vsize);
        }
    }
}

/**
 * A wallet's PSVT handed to a signing device: a spend of two key-hash witness outputs of keys 1 and
 * 2, the first input with its spent output alone, the second with the whole previous transaction,
 * key origins on the inputs and the change output, and records of its own.
 */
struct SignerRequest {
    FlatSigningProvider device;
    CMutableTransaction prev;
    PartiallySignedTransaction psvt;

    SignerRequest()
    {
        for (int n : {1, 2}) {
            device.keys[Key(n).GetPubKey().GetID()] = Key(n);
            device.pubkeys[Key(n).GetPubKey().GetID()] = Key(n).GetPubKey();
        }
        prev.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{0x71}), 0));
        prev.vout.emplace_back(100000, P2WPKH(Key(1).GetPubKey()));
        prev.vout.emplace_back(200000, P2WPKH(Key(2).GetPubKey()));
        const CTransactionRef prev_ref = MakeTransactionRef(prev);

        CMutableTransaction tx;
        tx.version = 2;
        tx.nLockTime = 120;
        tx.vin.emplace_back(COutPoint(prev_ref->GetHash(), 0), CScript(), 0xfffffffd);
        tx.vin.emplace_back(COutPoint(prev_ref->GetHash(), 1), CScript(), 0xfffffffd);
        tx.vout.emplace_back(250000, P2WPKH(Key(3).GetPubKey()));
        tx.vout.emplace_back(40000, P2WPKH(Key(4).GetPubKey()));
        psvt = PartiallySignedTransaction{tx};
        psvt.inputs[0].witness_utxo = prev.vout[0];
        psvt.inputs[1].non_witness_utxo = prev_ref;
        for (unsigned int i = 0; i < 2; ++i) psvt.inputs[i].vep32_derivs[Key(i + 1).GetPubKey()] = Origin({0, i});
        psvt.outputs[1].vep32_derivs[Key(4).GetPubKey()] = Origin({1, 0});
        psvt.inputs[0].unknown[{0x2a}] = {0x01};
        psvt.unknown[{0x0f}] = {0x01};
    }

    static KeyOriginInfo Origin(std::vector<uint32_t> path)
    {
        KeyOriginInfo origin;
        const unsigned char fingerprint[4]{0x00, 0x00, 0xab, 0xcd};
        std::copy(std::begin(fingerprint), std::end(fingerprint), origin.fingerprint);
        origin.path = std::move(path);
        return origin;
    }

    /** What the device answers: the request with its signatures, or with its inputs finalized. */
    PartiallySignedTransaction Signed(bool finalize, const PartiallySignedTransaction* from = nullptr) const
    {
        PartiallySignedTransaction answer = ThroughBase64(from ? *from : psvt);
        const PrecomputedTransactionData txdata = PrecomputePSVTData(answer);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(SignPSVTInput(device, answer, i, &txdata, SIGHASH_TYPE, nullptr, finalize)) << i;
        return answer;
    }
};

std::string Serialized(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    SerializePSVT(psvt, s);
    return HexStr(std::span<const std::byte>{s.data(), s.size()});
}

// Of a device's answer to the very transaction it was sent, signatures are all that is taken: no
// change it makes to what is spent, what the fee is reckoned from, the wallet's records or what
// finalizing builds reaches the PSVT.
TEST_F(PsvtFlowsTest, SignerAnswerGivesOnlyItsSignatures)
{
    const SignerRequest request;
    const PartiallySignedTransaction signed_answer = request.Signed(/*finalize=*/false);
    ASSERT_EQ(signed_answer.inputs[0].partial_signatures.size(), 1u);
    ASSERT_EQ(signed_answer.inputs[1].partial_signatures.size(), 1u);
    PartiallySignedTransaction with_signatures = request.psvt;
    for (int i = 0; i < 2; ++i) with_signatures.inputs[i].partial_signatures = signed_answer.inputs[i].partial_signatures;

    const XOnlyPubKey x1{Key(1).GetPubKey()};
    using Change = std::function<void(PartiallySignedTransaction&)>;
    struct Case {
        const char* name;
        Change change;
        Change taken; // what of the change the result holds besides the signatures; none: nothing
    };
    const std::vector<Case> cases{
        {"signatures alone", [](PartiallySignedTransaction&) {}, nullptr},
        {"spent amount raised", [](PartiallySignedTransaction& a) { a.inputs[0].witness_utxo.nValue += 50 * COIN; }, nullptr},
        {"spent script swapped", [](PartiallySignedTransaction& a) { a.inputs[0].witness_utxo.scriptPubKey = P2WPKH(Key(3).GetPubKey()); },
         nullptr},
        {"previous transaction dropped", [](PartiallySignedTransaction& a) { a.inputs[1].non_witness_utxo.reset(); }, nullptr},
        {"spent output beside the previous transaction",
         [](PartiallySignedTransaction& a) { a.inputs[1].witness_utxo = CTxOut(1, P2WPKH(Key(2).GetPubKey())); }, nullptr},
        {"key origins replaced", [](PartiallySignedTransaction& a) { a.inputs[0].vep32_derivs = {{Key(3).GetPubKey(), SignerRequest::Origin({9})}}; },
         nullptr},
        {"scripts added",
         [](PartiallySignedTransaction& a) {
             a.inputs[0].redeem_script = CScript() << OP_1;
             a.inputs[0].witness_script = CScript() << OP_2;
         },
         nullptr},
        {"preimages added", [](PartiallySignedTransaction& a) { a.inputs[0].sha256_preimages[uint256{0x05}] = {0x01}; }, nullptr},
        {"sighash type asked", [](PartiallySignedTransaction& a) { a.inputs[1].sighash = 0x83; }, nullptr},
        {"taproot spend data",
         [&](PartiallySignedTransaction& a) {
             a.inputs[0].taproot_internal_key = x1;
             a.inputs[0].taproot_merkle_root = uint256{0x06};
             a.inputs[0].taproot_scripts[{{0x51}, 0xc0}] = {std::vector<unsigned char>(33, 0xc0)};
             a.inputs[0].taproot_vep32_derivs[x1] = {{}, SignerRequest::Origin({2})};
         },
         nullptr},
        {"unknown and proprietary records",
         [](PartiallySignedTransaction& a) {
             a.inputs[0].unknown[{0x2a}] = {0x02};
             a.inputs[1].unknown[{0x1f, 0x00}] = {0x03};
             a.outputs[0].unknown[{0x08}] = {0x04};
             a.unknown[{0x0e}] = {0x05};
             PSVTProprietary entry;
             entry.key = {0xfc, 0x00, 0x00};
             a.proprietary.insert(entry);
             a.inputs[0].proprietary.insert(entry);
             a.outputs[1].proprietary.insert(entry);
         },
         nullptr},
        {"output records",
         [](PartiallySignedTransaction& a) {
             a.outputs[1].vep32_derivs.clear();
             a.outputs[0].vep32_derivs[Key(3).GetPubKey()] = SignerRequest::Origin({1, 1});
             a.outputs[0].witness_script = CScript() << OP_1;
         },
         nullptr},
        {"global key and version",
         [](PartiallySignedTransaction& a) {
             CExtKey root;
             const std::vector<std::byte> seed(32, std::byte{0x42});
             root.FromSeed(seed);
             a.global_xpubs[SignerRequest::Origin({})].insert(root.ToExtPubKey());
             a.psvt_version = 0;
         },
         nullptr},
        {"taproot signatures",
         [&](PartiallySignedTransaction& a) {
             a.inputs[0].taproot_key_path_sig = std::vector<unsigned char>(64, 0x07);
             a.inputs[1].taproot_script_path_sigs[{x1, uint256{0x08}}] = std::vector<unsigned char>(64, 0x09);
         },
         [&](PartiallySignedTransaction& e) {
             e.inputs[0].taproot_key_path_sig = std::vector<unsigned char>(64, 0x07);
             e.inputs[1].taproot_script_path_sigs[{x1, uint256{0x08}}] = std::vector<unsigned char>(64, 0x09);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction answer = signed_answer;
        c.change(answer);
        PartiallySignedTransaction expected = with_signatures;
        if (c.taken) c.taken(expected);
        PartiallySignedTransaction psvt = request.psvt;
        ASSERT_TRUE(TakeSignatures(psvt, ThroughBase64(answer)));
        EXPECT_EQ(Serialized(psvt), Serialized(expected));
        EXPECT_FALSE(psvt.inputs[1].sighash.has_value());
    }

    // A signature this side holds for a key stays; the finished PSVT spends as the wallet built it.
    PartiallySignedTransaction psvt = with_signatures;
    PartiallySignedTransaction answer = signed_answer;
    answer.inputs[0].partial_signatures.begin()->second.second[10] ^= 1;
    ASSERT_TRUE(TakeSignatures(psvt, answer));
    EXPECT_EQ(Serialized(psvt), Serialized(with_signatures));
    CMutableTransaction result;
    ASSERT_TRUE(FinalizeAndExtractPSVT(psvt, result));
    for (unsigned int i = 0; i < 2; ++i) EXPECT_TRUE(InputVerifies(result, request.prev.vout, i)) << i;

    // A signature that does not verify is kept but completes nothing.
    psvt = request.psvt;
    ASSERT_TRUE(TakeSignatures(psvt, answer));
    EXPECT_FALSE(FinalizeAndExtractPSVT(psvt, result));
}

// A device's final scripts are taken only where, against the wallet's own spent outputs, they verify:
// finalizing would otherwise count them as they stand.
TEST_F(PsvtFlowsTest, SignerFinalScriptsTakenWhenTheyVerify)
{
    const SignerRequest request;
    const PartiallySignedTransaction finalized = request.Signed(/*finalize=*/true);
    ASSERT_TRUE(finalized.inputs[0].IsSigned() && finalized.inputs[1].IsSigned());

    PartiallySignedTransaction elsewhere = request.psvt;
    elsewhere.inputs[0].witness_utxo.nValue = 99999;
    const PartiallySignedTransaction over_another_amount = request.Signed(/*finalize=*/true, &elsewhere);

    using Change = std::function<void(PartiallySignedTransaction&)>;
    struct Case {
        const char* name;
        Change change;
        std::vector<bool> taken; // per input
    };
    const std::vector<Case> cases{
        {"both verify", [](PartiallySignedTransaction&) {}, {true, true}},
        {"first witness broken", [](PartiallySignedTransaction& a) { a.inputs[0].final_scriptwitness.stack[0][10] ^= 1; }, {false, true}},
        // With the whole previous transaction, finalizing would take this scriptSig as complete.
        {"scriptSig that spends nothing",
         [](PartiallySignedTransaction& a) {
             a.inputs[1].final_scriptSig = CScript() << OP_1;
             a.inputs[1].final_scriptwitness = CScriptWitness{};
         },
         {true, false}},
        {"signed over another spent amount", [&](PartiallySignedTransaction& a) { a.inputs[0] = over_another_amount.inputs[0]; }, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartiallySignedTransaction answer = finalized;
        c.change(answer);
        PartiallySignedTransaction psvt = request.psvt;
        ASSERT_TRUE(TakeSignatures(psvt, answer));
        for (unsigned int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(psvt.inputs[i].IsSigned(), c.taken[i]);
            if (c.taken[i]) {
                EXPECT_EQ(psvt.inputs[i].final_scriptwitness.stack, answer.inputs[i].final_scriptwitness.stack);
            }
            // The wallet's records of the input stay.
            EXPECT_EQ(psvt.inputs[i].vep32_derivs, request.psvt.inputs[i].vep32_derivs);
        }
        EXPECT_EQ(psvt.inputs[0].witness_utxo, request.prev.vout[0]);
        CMutableTransaction result;
        EXPECT_EQ(FinalizeAndExtractPSVT(psvt, result), c.taken[0] && c.taken[1]);
    }

    // The bare scriptSig would have passed for finished had it been taken whole.
    PartiallySignedTransaction whole = request.psvt;
    whole.inputs[1].final_scriptSig = CScript() << OP_1;
    EXPECT_TRUE(SignPSVTInput(EmptySigningProvider, whole, 1, nullptr, SIGHASH_ALL, nullptr, /*finalize=*/true));

    // An input finished here keeps its own final scripts.
    PartiallySignedTransaction psvt = finalized;
    PartiallySignedTransaction answer = finalized;
    answer.inputs[0].final_scriptwitness = over_another_amount.inputs[0].final_scriptwitness;
    ASSERT_TRUE(TakeSignatures(psvt, answer));
    EXPECT_EQ(Serialized(psvt), Serialized(finalized));
}

} // namespace psvt_flows_tests

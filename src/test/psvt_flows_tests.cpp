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
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/signing.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace psvt_flows_tests

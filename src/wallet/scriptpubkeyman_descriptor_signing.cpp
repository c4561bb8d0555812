// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// What a descriptor key manager contributes to signing: providers for the scripts it owns, handed to
// the generic signing code.

#include <wallet/scriptpubkeyman_descriptor.h>

#include <addresstype.h>
#include <common/optin_signing.h>
#include <common/signmessage.h>
#include <psvt.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>

#include <variant>

namespace wallet {

namespace {
//! The two public keys whose x coordinate is the x-only key.
std::vector<CPubKey> BothParities(std::span<const unsigned char> xonly)
{
    std::vector<CPubKey> keys;
    // An x coordinate fits two curve points, and the prefix byte picks one: 0x02 for the even y,
    // 0x03 for the odd. An x-only key does not say which, so a lookup by full public key has to
    // try both. Each result is 33 bytes, the prefix followed by the 32 bytes of x.
    for (const unsigned char prefix : {0x02, 0x03}) {
        std::vector<unsigned char> bytes{prefix};
        bytes.insert(bytes.end(), xonly.begin(), xonly.end());
        keys.emplace_back(std::span<const unsigned char>{bytes});
    }
    return keys;
}
} // namespace

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::GetSolvingProvider(const CScript& script) const
{
    return GetSigningProvider(script, /*include_private=*/false);
}

bool DescriptorScriptPubKeyMan::CanProvide(const CScript& script, SignatureData& sigdata)
{
    return IsMine(script) != ISMINE_NO;
}

bool DescriptorScriptPubKeyMan::SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                                std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* total) const
{
    FlatSigningProvider keys;
    // The keys of all coins are merged into one provider first, so a single SignAllInputs pass can
    // sign inputs that pay to different scripts of this descriptor.
    for (const auto& [outpoint, coin] : coins) {
        std::unique_ptr<FlatSigningProvider> coin_keys{GetSigningProvider(coin.out.scriptPubKey, /*include_private=*/true)};
        // A coin whose script yields no provider is passed over without an error here; the other
        // inputs can still be signed.
        if (coin_keys) keys.MergeFrom(std::move(*coin_keys));
    }
    return SignAllInputs(tx, keys, coins, sighash, input_errors, total, OptInSigningEnabled());
}

SigningResult DescriptorScriptPubKeyMan::SignMessage(MessageSignatureFormat format, const std::string& message,
                                                     const CTxDestination& dest, std::string& str_sig) const
{
    // This lookup precedes the format check, so a destination without a provider ends in
    // NO_PRIVATE_KEY for every format.
    const std::unique_ptr<FlatSigningProvider> keys{GetSigningProvider(ScriptForDestination(dest), /*include_private=*/true)};
    if (!keys) return SigningResult::NO_PRIVATE_KEY;
    if (format != MessageSignatureFormat::LEGACY) return SignMessageVEP322(format, *keys, message, dest, str_sig);

    // The legacy format signs with one key found through its hash, so only a PKHash destination
    // qualifies. A witness destination gets NO_PRIVATE_KEY even if its key is held.
    const PKHash* key_hash{std::get_if<PKHash>(&dest)};
    if (!key_hash) return SigningResult::NO_PRIVATE_KEY;
    CKey key;
    if (!keys->GetKey(KeyIdOfKeyHash(*key_hash), key)) return SigningResult::NO_PRIVATE_KEY;
    if (!SignMessageWithKey(key, message, str_sig)) return SigningResult::SIGN_FAILED;
    return SigningResult::OK;
}

std::optional<common::PSVTError> DescriptorScriptPubKeyMan::FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                                                     int sighash_type, bool sign, bool vep32derivs, int* n_signed,
                                                                     bool finalize, std::vector<bilingual_str>* warnings) const
{
    if (n_signed) *n_signed = 0;
    const CMutableTransaction& tx{*Assert(psvt.tx)};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const PSVTInput& input{psvt.inputs.at(i)};
        // Inputs that arrive signed are skipped before the count. With three inputs, one already
        // signed and one completed here, n_signed ends at 1.
        if (input.IsSigned()) continue;
        if (sign && input.sighash && !SighashTypesMatch(*input.sighash, sighash_type)) return common::PSVTError::SIGHASH_DIFFERS;

        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            const uint32_t n{tx.vin[i].prevout.n};
            // An index equal to the size is already out of range: with two outputs only 0 and 1
            // pass. Inputs handled before this return keep what was filled in.
            if (n >= input.non_witness_utxo->vout.size()) return common::PSVTError::INPUTS_MISSING;
            script = input.non_witness_utxo->vout[n].scriptPubKey;
        } else {
            continue;
        }

        std::unique_ptr<FlatSigningProvider> keys{GetSigningProvider(script, /*include_private=*/sign)};
        if (!keys) {
            // Not one of ours: the input may still need keys of ours, known by its key paths.
            keys = std::make_unique<FlatSigningProvider>();
            std::vector<CPubKey> candidates;
            for (const auto& [pubkey, origin] : input.vep32_derivs) candidates.push_back(pubkey);
            std::vector<std::vector<unsigned char>> solutions;
            if (ClassifyOutputScript(script, solutions) == TxoutType::WITNESS_V1_TAPROOT) {
                for (const CPubKey& key : BothParities(solutions[0])) candidates.push_back(key);
            }
            for (const auto& [xonly, origin] : input.taproot_vep32_derivs) {
                for (const CPubKey& key : BothParities(std::span{xonly.begin(), xonly.end()})) candidates.push_back(key);
            }
            for (const CPubKey& candidate : candidates) {
                // A candidate that this manager does not know adds nothing. If none is known, the
                // provider stays empty and SignPSVTInput still runs with it.
                if (std::unique_ptr<FlatSigningProvider> found{GetSigningProvider(candidate)}) keys->MergeFrom(std::move(*found));
            }
        }

        // The lookup by candidate key has no include_private switch, so this wrapper is what
        // withholds secrets from SignPSVTInput when sign is false.
        const HidingSigningProvider shown{keys.get(), /*hide_secret=*/!sign, /*hide_origin=*/!vep32derivs};
        SignPSVTInput(shown, psvt, i, &txdata, sighash_type, /*out_sigdata=*/nullptr, finalize);

        // Without signing, each input that got this far counts; with signing, only one that is now
        // complete does.
        if (n_signed && (!sign || psvt.inputs.at(i).IsSigned())) ++*n_signed;
    }

    for (unsigned int i = 0; i < tx.vout.size(); ++i) {
        const std::unique_ptr<SigningProvider> solving{GetSolvingProvider(tx.vout[i].scriptPubKey)};
        if (!solving) continue;
        // Outputs are only described, so secrets stay hidden here whatever sign says.
        UpdatePSVTOutput(HidingSigningProvider{solving.get(), /*hide_secret=*/true, /*hide_origin=*/!vep32derivs}, psvt, i);
    }
    return std::nullopt;
}

std::unique_ptr<CKeyMetadata> DescriptorScriptPubKeyMan::GetMetadata(const CTxDestination& dest) const
{
    const std::unique_ptr<FlatSigningProvider> provider{GetSigningProvider(ScriptForDestination(dest), /*include_private=*/false)};
    if (!provider) return nullptr;
    CKeyID key_id{GetKeyForDestination(*provider, dest)};
    // Destinations without a key hash (taproot, ML-DSA) name their key through the one key expanded.
    if (key_id.IsNull() && provider->pubkeys.size() == 1) key_id = provider->pubkeys.begin()->first;
    KeyOriginInfo origin;
    if (!provider->GetKeyOrigin(key_id, origin)) return nullptr;
    LOCK(cs_key_manager);
    // The creation time belongs to the descriptor as a whole, so all keys expanded from it report
    // the same one.
    auto meta{std::make_unique<CKeyMetadata>(m_wallet_descriptor.creation_time)};
    meta->nVersion = CKeyMetadata::VERSION_WITH_KEY_ORIGIN;
    meta->key_origin = origin;
    meta->has_key_origin = true;
    return meta;
}

} // namespace wallet

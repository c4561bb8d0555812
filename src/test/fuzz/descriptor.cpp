// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Descriptor texts from wallet imports and RPC callers.

#include <test/fuzz/fuzz.h>

#include <crypto/sha256.h>
#include <key.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/verify.h>
#include <uint256.h>

#include <array>
#include <string>
#include <vector>

namespace {

/** Longer texts only measure memory: multipath alignment copies keys and trees once per alternative. */
constexpr size_t MAX_DESCRIPTOR_TEXT = 10000;

void InitDescriptor()
{
    FuzzInitCommon();
    ECC_Start();
}

/** Keys the inference target's providers may name: the public keys of the secrets 1 to 8. */
const std::array<CPubKey, 8>& FuzzKeys()
{
    static const std::array<CPubKey, 8> keys = [] {
        std::array<CPubKey, 8> ret;
        for (size_t i = 0; i < ret.size(); ++i) {
            std::vector<unsigned char> secret(32, 0);
            secret[31] = static_cast<unsigned char>(i + 1);
            CKey key;
            key.SetSecret(secret, /*fCompressedIn=*/i % 4 != 3);
            ret[i] = key.GetPubKey();
        }
        return ret;
    }();
    return keys;
}

CScript ScriptOf(std::span<const uint8_t> bytes) { return CScript(bytes.begin(), bytes.end()); }

/** A provider built from the input: keys, origins, scripts, ML-DSA key information and a taproot tree. */
FlatSigningProvider FuzzProvider(FuzzInput& input)
{
    FlatSigningProvider provider;
    const auto& keys = FuzzKeys();
    const int entries = input.Integral<uint8_t>() % 16;
    for (int i = 0; i < entries; ++i) {
        const CPubKey& key = keys[input.Integral<uint8_t>() % keys.size()];
        switch (input.Integral<uint8_t>() % 5) {
        case 0:
            provider.pubkeys.emplace(key.GetID(), key);
            break;
        case 1: {
            KeyOriginInfo info;
            info.path = {input.Integral<uint32_t>(), input.Integral<uint32_t>()};
            provider.origins.emplace(key.GetID(), std::make_pair(key, info));
            break;
        }
        case 2: {
            const CScript script = ScriptOf(input.Bytes(4000));
            provider.scripts.emplace(CScriptID{script}, script);
            break;
        }
        case 3: {
            const auto hash = input.Bytes(32);
            if (hash.size() == 32) provider.mldsa_key_info.emplace(uint256{hash}, MldsaKeyInfo{input.Integral<uint8_t>(), key.GetID()});
            provider.pubkeys.emplace(key.GetID(), key);
            break;
        }
        case 4: {
            // Two leaves under key; the first one's version comes from the input.
            TaprootBuilder builder;
            const CScript first = ScriptOf(input.Bytes(200)), second = ScriptOf(input.Bytes(200));
            builder.Add(1, std::span<const unsigned char>{first.data(), first.size()}, input.Bool() ? TAPROOT_LEAF_TAPSCRIPT : 0xc2);
            builder.Add(1, std::span<const unsigned char>{second.data(), second.size()}, TAPROOT_LEAF_TAPSCRIPT);
            if (!key.IsCompressed()) break;
            builder.Finalize(XOnlyPubKey{key});
            if (builder.IsComplete()) provider.tr_trees.insert_or_assign(builder.GetOutputKey(), builder);
            break;
        }
        }
    }
    return provider;
}

/** The script inference is asked about: as given, or the output paying to a script of the provider. */
CScript FuzzOutputScript(FuzzInput& input, const FlatSigningProvider& provider)
{
    const uint8_t how = input.Integral<uint8_t>() % 4;
    if (how == 0 || provider.scripts.empty()) return ScriptOf(input.Rest());
    auto it = provider.scripts.begin();
    std::advance(it, input.Integral<uint8_t>() % provider.scripts.size());
    const CScript& inner = it->second;
    if (how == 1) return CScript() << OP_HASH160 << std::vector<unsigned char>(it->first.begin(), it->first.end()) << OP_EQUAL;
    uint256 hash;
    CSHA256().Write(inner.data(), inner.size()).Finalize(hash.begin());
    if (how == 2) return CScript() << OP_0 << std::vector<unsigned char>(hash.begin(), hash.end());
    if (provider.tr_trees.empty()) return inner;
    const XOnlyPubKey output = provider.tr_trees.begin()->first;
    return CScript() << OP_1 << std::vector<unsigned char>(output.begin(), output.end());
}

} // namespace

TW_FUZZ_TARGET_INIT(descriptor_parse, InitDescriptor)
{
    FuzzInput input{buffer};
    const bool require_checksum = input.Bool();
    const std::string text = input.RestString();
    if (text.size() > MAX_DESCRIPTOR_TEXT) return;
    FlatSigningProvider keys;
    std::string error;
    const auto descs = ParseDescriptor(text, keys, error, require_checksum);
    if (descs.empty()) return;
    for (const auto& desc : descs) {
        // The printed text reads back as the same text, with the same size figures. Signatures are
        // counted at their largest: a miniscript root c:pk_k reprints as the key form pk().
        const std::string printed = desc->ToString();
        FlatSigningProvider again_keys;
        std::string again_error;
        const auto again = ParseDescriptor(printed, again_keys, again_error, /*require_checksum=*/true);
        FUZZ_ASSERT(again.size() == 1);
        FUZZ_ASSERT(again[0]->ToString() == printed);
        FUZZ_ASSERT(again[0]->IsRange() == desc->IsRange());
        FUZZ_ASSERT(again[0]->IsSolvable() == desc->IsSolvable());
        FUZZ_ASSERT(again[0]->GetOutputType() == desc->GetOutputType());
        FUZZ_ASSERT(again[0]->ScriptSize() == desc->ScriptSize());
        FUZZ_ASSERT(again[0]->MaxSatWeight(/*use_max_sig=*/true) == desc->MaxSatWeight(/*use_max_sig=*/true));
        FUZZ_ASSERT(again[0]->MaxSatElems() == desc->MaxSatElems());
        for (const int pos : {0, 1}) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!desc->Expand(pos, keys, scripts, out)) continue;
            // A script of known size has that size.
            if (const auto size = desc->ScriptSize()) FUZZ_ASSERT(scripts.size() == 1 && scripts[0].size() == static_cast<size_t>(*size));
        }
    }
}

TW_FUZZ_TARGET_INIT(descriptor_infer, InitDescriptor)
{
    FuzzInput input{buffer};
    const FlatSigningProvider provider = FuzzProvider(input);
    const CScript script = FuzzOutputScript(input, provider);
    const auto desc = InferDescriptorForScript(script, provider);
    FUZZ_ASSERT(desc);
    // The text reads back, unless it breaks a rule only the parser applies: branches in tapscript
    // leaves, satisfiability, the key counts and sizes of the multisig forms, and raw() of no bytes.
    const std::string text = desc->ToString();
    FlatSigningProvider keys;
    std::string error;
    const auto parsed = ParseDescriptor(text, keys, error, /*require_checksum=*/true);
    if (parsed.empty()) {
        FUZZ_ASSERT(error == "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)" ||
                    error.ends_with(" is not satisfiable") || error.starts_with("Cannot have ") || error.starts_with("P2SH script is too large") ||
                    (text.starts_with("raw()") && error == "Raw script is not hex"));
        return;
    }
    FUZZ_ASSERT(parsed.size() == 1 && parsed[0]->ToString() == text);
    // What inference names expands to the script it was given (the ML-DSA forms need secrets).
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (desc->Expand(0, provider, scripts, out)) FUZZ_ASSERT(scripts.size() == 1 && scripts[0] == script);
}

/*
 * Turns an output script back into a descriptor, using what a SigningProvider knows about keys,
 * scripts and taproot trees. InferDescriptorForScript starts with the TOP context; InferFromScript
 * tries the templates first, then miniscript inside P2WSH and P2TR, and at the top level falls
 * back to an address or the raw bytes. Script hashes and taproot trees call InferFromScript again
 * on the inner script with a narrower context. A null result means that the form cannot be named
 * with this provider, and the caller then tries its next form or returns null in turn.
 */
#include <script/descriptor.h>

#include <addresstype.h>
#include <crypto/ripemd160.h>
#include <outputtype.h>
#include <script/descriptor_miniscript.h>
#include <script/descriptor_mldsa.h>
#include <script/descriptor_parse.h>
#include <script/miniscript.h>
#include <script/solver.h>
#include <script/verify.h>
#include <util/check.h>

#include <optional>
#include <utility>

namespace {

using Providers = std::vector<std::unique_ptr<PubkeyProvider>>;
using Solutions = std::vector<std::vector<unsigned char>>;

/** The two kind bytes of each ML-DSA parameter set: the script's type byte and the level. */
std::optional<OutputType> MldsaKindOf(uint8_t kind)
{
    if (kind == 1 || kind == 44) return OutputType::MLDSA44;
    if (kind == 2 || kind == 87) return OutputType::MLDSA87;
    return std::nullopt;
}

/** The secp256k1 key an ML-DSA key hash was derived from, with its kind; null unless provider knows both. */
std::unique_ptr<PubkeyProvider> InferMldsaKey(const std::vector<unsigned char>& hash_bytes, const SigningProvider& provider, uint8_t& kind)
{
    Assert(hash_bytes.size() == uint256::size());
    CKeyID source;
    CPubKey pubkey;
    // Two lookups are needed: the hash leads to the kind and to the id of the source key, and that
    // id leads to the public key. kind may already be written when the function returns null.
    if (!provider.GetMldsaKeyInfo(uint256{hash_bytes}, kind, source)) return nullptr;
    if (!provider.GetPubKey(source, pubkey)) return nullptr;
    // The key rule of wpkh(), as the parser applies to the ML-DSA forms: no uncompressed keys.
    return InferPubkey(pubkey, ParseScriptContext::P2WPKH, provider);
}

std::unique_ptr<DescriptorImpl> InferMldsaSingle(const Solutions& solutions, const SigningProvider& provider)
{
    uint8_t kind{0};
    auto key = InferMldsaKey(solutions[0], provider, kind);
    if (!key) return nullptr;
    // The provider's kind decides, never the script's type byte.
    const auto type = MldsaKindOf(kind);
    if (!type) return nullptr;
    return std::make_unique<MldsaDescriptor>(std::move(key), *type, *type == OutputType::MLDSA87 ? "mldsa87" : "mldsa");
}

// The solutions are laid out as k, the n key hashes, n, one element not read here, and the type
// byte, which makes n + 4 elements. With n = 3 there are 7: k at index 0, hashes at 1 to 3, n at
// index 4 and the type at index 6.
std::unique_ptr<DescriptorImpl> InferMldsaPolicy(const Solutions& solutions, const SigningProvider& provider)
{
    // Keeps size() - 3 below from wrapping around, as sizes are unsigned.
    if (solutions.size() < 4) return nullptr;
    const size_t k = solutions.front().at(0);
    const size_t n = solutions[solutions.size() - 3].at(0);
    const uint8_t script_type = solutions.back().at(0);
    // Checked before the loop, since n comes from the script and bounds the indexes used there. A
    // policy with k = 0, or with k = 4 and n = 3, is refused.
    if (k < 1 || k > n || n > MLDSA_POLICY_MAX_KEYS || solutions.size() != n + 4) return nullptr;
    Providers keys;
    for (size_t i = 1; i <= n; ++i) {
        uint8_t kind{0};
        auto key = InferMldsaKey(solutions[i], provider, kind);
        if (!key) return nullptr;
        keys.push_back(std::move(key));
    }
    // Here the script's type byte decides: the keys' kinds are not compared with it.
    const auto type = MldsaKindOf(script_type);
    if (!type) return nullptr;
    return std::make_unique<MldsaPolicyDescriptor>(static_cast<uint8_t>(k), std::move(keys), *type,
                                                   *type == OutputType::MLDSA87 ? "mldsapolicy87" : "mldsapolicy");
}

/** tr() with the tree the provider's spend data gives, else rawtr() of a valid output key. */
std::unique_ptr<DescriptorImpl> InferTaproot(const XOnlyPubKey& output_key, const SigningProvider& provider)
{
    TaprootSpendData spenddata;
    if (provider.GetTaprootSpendData(output_key, spenddata)) {
        if (const auto tree = InferTaprootTree(spenddata, output_key)) {
            std::vector<std::unique_ptr<DescriptorImpl>> leaves;
            std::vector<int> depths;
            for (const auto& [depth, script, leaf_version] : *tree) {
                // A leaf that has another version or cannot be inferred stops the loop. leaves is
                // then shorter than the tree, and the size check below turns that into the rawtr()
                // fallback: a tree of 3 leaves with the second unknown gives 1 against 3.
                if (leaf_version != TAPROOT_LEAF_TAPSCRIPT) break;
                auto leaf = InferFromScript(CScript(script.begin(), script.end()), ParseScriptContext::P2TR, provider);
                if (!leaf) break;
                leaves.push_back(std::move(leaf));
                depths.push_back(depth);
            }
            auto internal = InferXOnlyPubkey(spenddata.internal_key, provider);
            if (internal && leaves.size() == tree->size()) {
                return std::make_unique<TRDescriptor>(std::move(internal), std::move(leaves), std::move(depths));
            }
        }
    }
    auto key = InferXOnlyPubkey(output_key, provider);
    if (!key) return nullptr;
    return std::make_unique<RawTRDescriptor>(std::move(key));
}

/** multi_a() of a tapscript k-of-n leaf over 32-byte keys. */
std::unique_ptr<DescriptorImpl> InferMultiA(const CScript& script, const SigningProvider& provider)
{
    const auto match = MatchMultiA(script);
    if (!match) return nullptr;
    Providers keys;
    for (const auto& key : match->second) {
        if (key.size() != XOnlyPubKey::size()) return nullptr;
        auto inferred = InferXOnlyPubkey(XOnlyPubKey{key}, provider);
        if (!inferred) return nullptr;
        keys.push_back(std::move(inferred));
    }
    return std::make_unique<MultiADescriptor>(match->first, std::move(keys));
}

/** The template forms; null when the script is none of them here, or provider lacks what they need. */
std::unique_ptr<DescriptorImpl> InferTemplate(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    using Ctx = ParseScriptContext;
    const bool top = ctx == Ctx::TOP;
    Solutions solutions;
    const TxoutType type = ClassifyOutputScript(script, solutions);
    // The script holds only a 20-byte hash, so the public key itself has to come from provider;
    // without it the template cannot be named.
    const auto known_key = [&](const std::vector<unsigned char>& id_bytes, CPubKey& pubkey) {
        Assert(id_bytes.size() == uint160::size());
        return provider.GetPubKey(CKeyID{uint160{id_bytes}}, pubkey);
    };
    switch (type) {
    case TxoutType::PUBKEY:
        if (top || ctx == Ctx::P2SH || ctx == Ctx::P2WSH) {
            if (auto key = InferPubkey(CPubKey{solutions[0]}, ctx, provider)) return std::make_unique<PKDescriptor>(std::move(key));
        }
        break;
    case TxoutType::PUBKEYHASH:
        if (CPubKey pubkey; (top || ctx == Ctx::P2SH || ctx == Ctx::P2WSH) && known_key(solutions[0], pubkey)) {
            if (auto key = InferPubkey(pubkey, ctx, provider)) return std::make_unique<PKHDescriptor>(std::move(key));
        }
        break;
    case TxoutType::WITNESS_V0_KEYHASH:
        if (CPubKey pubkey; (top || ctx == Ctx::P2SH) && known_key(solutions[0], pubkey)) {
            // Passes P2WPKH rather than ctx, so that the witness key rule applies at the top level
            // and in P2SH too.
            if (auto key = InferPubkey(pubkey, Ctx::P2WPKH, provider)) return std::make_unique<WPKHDescriptor>(std::move(key));
        }
        break;
    case TxoutType::MULTISIG:
        if (top || ctx == Ctx::P2SH || ctx == Ctx::P2WSH) {
            Providers keys;
            // The first element is k and the last is n, with the keys between them. A 2-of-3 gives
            // 5 elements, and i runs from 1 to 3.
            for (size_t i = 1; i + 1 < solutions.size(); ++i) {
                auto key = InferPubkey(CPubKey{solutions[i]}, ctx, provider);
                if (!key) return nullptr;
                keys.push_back(std::move(key));
            }
            return std::make_unique<MultisigDescriptor>(solutions.front().at(0), std::move(keys));
        }
        break;
    case TxoutType::SCRIPTHASH:
        if (CScript redeem; top && provider.GetCScript(CScriptID{uint160{solutions[0]}}, redeem)) {
            // If the redeem script cannot be inferred, the result is null and the output goes on
            // to the address or raw form.
            if (auto sub = InferFromScript(redeem, Ctx::P2SH, provider)) return std::make_unique<SHDescriptor>(std::move(sub));
        }
        break;
    case TxoutType::WITNESS_V0_SCRIPTHASH:
        if (top || ctx == Ctx::P2SH) {
            uint160 id;
            // The program is the SHA256 of the witness script, while a script id is the RIPEMD160
            // of that SHA256. Hashing the program once more gives the id without knowing the
            // script.
            CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(id.begin());
            if (CScript witness_script; provider.GetCScript(CScriptID{id}, witness_script)) {
                if (auto sub = InferFromScript(witness_script, Ctx::P2WSH, provider)) return std::make_unique<WSHDescriptor>(std::move(sub));
            }
        }
        break;
    case TxoutType::WITNESS_V1_TAPROOT:
        if (top) return InferTaproot(XOnlyPubKey{solutions[0]}, provider);
        break;
    case TxoutType::CHECKMODERNSIG:
        if (top) return InferMldsaSingle(solutions, provider);
        break;
    case TxoutType::CHECKMODERNPOLICY:
        if (top) return InferMldsaPolicy(solutions, provider);
        break;
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::NULLDATA:
    case TxoutType::WITNESS_UNKNOWN:
        break;
    }
    return nullptr;
}

/** A sane miniscript whose script is exactly this one, with the keys provider can name. */
std::unique_ptr<DescriptorImpl> InferMiniscript(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    const auto ms_ctx = ctx == ParseScriptContext::P2TR ? miniscript::MiniscriptContext::TAPSCRIPT : miniscript::MiniscriptContext::P2WSH;
    const KeyParser parser{nullptr, &provider, ms_ctx};
    miniscript::NodeRef<uint32_t> node = miniscript::NodeFromScript<uint32_t>(script, parser);
    if (!node || !node->IsSaneScript()) return nullptr;
    Providers keys;
    keys.reserve(parser.m_keys.size());
    // Decoding fills m_keys, so they are taken only afterwards. The node names its keys by
    // uint32_t, so the list has to keep the order of m_keys.
    for (auto& entry : parser.m_keys) keys.push_back(std::move(entry.at(0)));
    return std::make_unique<MiniscriptDescriptor>(std::move(keys), std::move(node));
}

} // namespace

// ctx says what encloses the script and decides which forms are allowed. Null is possible in the
// other contexts but not in TOP, where the raw form takes whatever is left.
std::unique_ptr<DescriptorImpl> InferFromScript(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    if (ctx == ParseScriptContext::P2TR) {
        // The key form of a leaf, not the miniscript pk_k.
        if (script.size() == 34 && script[0] == XOnlyPubKey::size() && script[33] == OP_CHECKSIG) {
            // The leaf is a push of 32 bytes, the key and OP_CHECKSIG: 1 + 32 + 1 = 34 bytes. The
            // key therefore starts at offset 1.
            const XOnlyPubKey key{std::span<const unsigned char>{script.data() + 1, XOnlyPubKey::size()}};
            auto inferred = InferXOnlyPubkey(key, provider);
            if (!inferred) return nullptr;
            return std::make_unique<PKDescriptor>(std::move(inferred), /*xonly=*/true);
        }
        if (auto multi_a = InferMultiA(script, provider)) return multi_a;
    }
    // Templates are cheap; only what they cannot name reaches the miniscript decoder.
    if (auto ret = InferTemplate(script, ctx, provider)) return ret;
    // A miniscript failure is final here: an inner script has no address or raw form, so null goes
    // back to the enclosing wsh() or tr() case.
    if (ctx == ParseScriptContext::P2WSH || ctx == ParseScriptContext::P2TR) return InferMiniscript(script, ctx, provider);
    if (ctx != ParseScriptContext::TOP) return nullptr;
    // An address this network does not take (a witness version 1 or higher while taproot never
    // activates) would not read back as addr(): such scripts are named by their bytes.
    if (CTxDestination dest; ExtractDestination(script, dest) && IsValidDestination(dest) && ScriptForDestination(dest) == script) {
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}

std::unique_ptr<Descriptor> InferDescriptorForScript(const CScript& script, const SigningProvider& provider)
{
    return InferFromScript(script, ParseScriptContext::TOP, provider);
}
